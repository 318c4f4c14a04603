/* A do-nothing engine library for the recorder's thread test: every call succeeds and
 * touches no shared state but a counter, so that many threads may call it at once (the
 * simulated engine is single-threaded). Opens hand out one fixed handle, but for
 * kyi_open_posix, which hands out a new address each time. kyi_ssl_master_secret
 * hands the session secret record back with a count of 0 and the rest as it was: an
 * engine that lowers the count. */
#include <string.h>

#include <atomic>

#include "kyi_engine.h"

// Nothing here reads or writes this int. Only its address matters, as a non-null handle that every
// thread can share without locking.
static int g_handle;
#define HANDLE ((kyi_handle_t *)&g_handle)
// Handles are addresses inside this array and its bytes are never used, so its size sets how many
// distinct handles there can be: 1 << 16 is 65536. The thread test opens 8 * 500 / 50 = 80.
static char g_posix[1 << 16];
// Atomic, so two threads opening at the same moment still draw different numbers.
static std::atomic<unsigned> g_posix_next;

extern "C" {
kyi_handle_t *kyi_open(void) { return HANDLE; }
kyi_handle_t *kyi_open_null(void) { return HANDLE; }
kyi_handle_t *kyi_open_posix(void) {
    // The increment yields the old value, the remainder is taken next and the base added last: the
    // first call returns g_posix + 0, the 81st g_posix + 80. The remainder keeps the pointer
    // inside the array, so call 65537 gets the first address again.
    return (kyi_handle_t *)(g_posix + g_posix_next++ % sizeof g_posix);
}
kyi_handle_t *kyi_open_guest(const char *, uint16_t) { return HANDLE; }
int kyi_close(kyi_handle_t *) { return 0; }
// With a size of 0 the buffer is left untouched, since there is no room even for the terminator.
// The result is the caller's own pointer, so nothing has to be freed.
char *kyi_get_error(kyi_handle_t *, char *buf, uint32_t size) { if (size) buf[0] = 0; return buf; }
char *kyi_default_get_error(char *buf, uint32_t size) { if (size) buf[0] = 0; return buf; }
int kyi_get_version(kyi_handle_t *, void *) { return 0; }
const void *tb_get_filter_var_defs(void) { return nullptr; }
int kyi_ioctl(kyi_handle_t *, uint32_t, const void *, uint32_t, void *, uint32_t, uint32_t *) { return 0; }
int kyi_load_config(kyi_handle_t *, const void *, uint32_t) { return 0; }
// The count is written without a null check, so callers must pass a valid pointer.
int kyi_list_config(kyi_handle_t *, void *, uint32_t *count) { *count = 0; return 0; }
int kyi_clear_config(kyi_handle_t *) { return 0; }
int kyi_set_table(kyi_handle_t *, void *) { return 0; }
int kyi_get_table(kyi_handle_t *, void *) { return 0; }
int kyi_set_var(kyi_handle_t *, uint32_t, uint32_t) { return 0; }
int kyi_get_var(kyi_handle_t *, uint32_t, void *) { return 0; }
int kyi_set_trace_config(kyi_handle_t *, char *) { return 0; }
int kyi_get_trace_config(kyi_handle_t *, char *) { return 0; }
int kyi_set_tz(kyi_handle_t *, int32_t) { return 0; }
int kyi_set_vcuuid(kyi_handle_t *, const char *) { return 0; }
int kyi_create_nsxt_filter(kyi_handle_t *) { return 0; }
int kyi_run_maintenance(kyi_handle_t *) { return 0; }
int kyi_driver_available(kyi_handle_t *) { return 1; }
int kyi_agent_life_info(kyi_handle_t *, int32_t) { return 1; }
int kyi_vm_offline(kyi_handle_t *) { return 0; }
int kyi_cluster_update(kyi_handle_t *, int64_t, void *) { return 1; }
int kyi_cluster_remove(kyi_handle_t *, int64_t, void *) { return 1; }
int kyi_ifconfig(kyi_handle_t *, void *) { return 0; }
int kyi_set_application_isolation(kyi_handle_t *, const void *, uint32_t) { return 0; }
int kyi_log_available(kyi_handle_t *) { return 0; }
// Neither output is written along with the -1, so a caller must not use the data pointer or length
// after this call.
int kyi_get_log(kyi_handle_t *, void *, const void **, uint32_t *) { return -1; }
int kyi_flush_logs(kyi_handle_t *) { return 0; }
int kyi_revoke_getlog(kyi_handle_t *) { return 0; }
int kyi_wrs_rate(kyi_handle_t *, void *) { return 0; }
int kyi_wrs_getpage(kyi_handle_t *, const char *, uint8_t, char *, uint32_t) { return 0; }
int kyi_wrs_setpage(kyi_handle_t *, const char *, uint8_t, const char *) { return 0; }
int kyi_get_ssl_request(kyi_handle_t *, void *, const void **, uint32_t *) { return -1; }
int kyi_ssl_response(kyi_handle_t *, const void *, uint32_t) { return 0; }
int kyi_ssl_master_secret(kyi_handle_t *, void *r, uint32_t n, void *) {
    // Clears bytes 4 to 7 in place, and only if the record is long enough to hold them. For the
    // test's 460-byte record with a count of 1, the count becomes 0 while the first four bytes and
    // the 0xab bytes from offset 8 on stay.
    if (n >= 8) memset((char *)r + 4, 0, 4);
    return 0;
}
int kyi_set_ssl_app_ctrl(kyi_handle_t *, const void *, uint32_t) { return 0; }
int kyi_get_ssl_app_ctrl(kyi_handle_t *, void *, uint32_t, uint32_t *) { return 0; }
int kyi_get_conntrack_metrics(kyi_handle_t *, void *, uint32_t, uint32_t *) { return 0; }
int kyi_get_stats(kyi_handle_t *, void *, uint32_t) { return 0; }
// The callback is never invoked, so a caller gathers no counters.
void tb_iter_stats(const struct tb_callback *, const void *, int) {}
void tb_iter_memory_stats(const struct tb_callback *, const void *) {}
int kyi_set_udso(kyi_handle_t *, const void *, uint32_t) { return 0; }
int kyi_get_udso(kyi_handle_t *, void *, uint32_t *) { return 0; }
int kyi_set_file_hash(kyi_handle_t *, const void *, uint32_t) { return 0; }
int kyi_set_scan_monitoring(kyi_handle_t *, const void *) { return 0; }
int kyi_get_scan_metrics(kyi_handle_t *, void *, uint32_t) { return 0; }
int kyi_set_scan_limit_ports(kyi_handle_t *, const void *) { return 0; }
// Returns 1 where most kyi_ calls above return 0.
int BlpGetDriverData(int, int32_t *value) { *value = 0; return 1; }
int BlpSetDriverData(int, const void *, uint32_t) { return 1; }
int BlpAddFailureCountFile(void) { return 1; }
int BlpQueryDriverStatus(char *, uint64_t *length) { *length = 0; return 1; }
}
