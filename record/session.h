/* The session file of the recording engine library and the calls it describes.
 *
 * A session is JSON Lines: a first line that names the format, then one object per engine
 * call, in the order the calls were made (see docs/recording.md). The recorder
 * (record/recorder.cpp) writes it and the simulated engine's replay (sim/replay.cpp)
 * reads it; both learn what each argument of each call is from the one table below, so
 * the two agree on every call's entry.
 *
 * An argument is one of:
 *   HANDLE       the engine handle, written as its ordinal ("h"; first handle opened is 1,
 *                null is 0, one never opened -1)
 *   INT          an integer, written under "args"
 *   TEXT         a zero-terminated text handed to the engine, under "in" (null: null)
 *   IN           a record the engine reads: its bytes under "in", taken before the call
 *   OUT          a record the engine writes: its bytes under "out", taken after the call
 *   INOUT        both
 *   COUNT        a 4- or 8-byte integer the engine writes, under "out"
 *   INOUT_COUNT  a 4- or 8-byte integer read and written, under "in" and "out"
 *   PTR          a pointer the engine writes (const void **): the bytes it points to, as
 *                many as the COUNT argument size_arg says, under "ptr"
 *   CALLBACK     a struct tb_callback: the calls made through it, under "cb"
 * The size of a record is size (bytes) when size_arg is negative, else size times the
 * value of argument size_arg: an INT's value, or an INOUT_COUNT's value on the way in. */
#ifndef KYI_RECORD_SESSION_H
#define KYI_RECORD_SESSION_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

namespace kyirec {

#define KYI_SESSION_FORMAT "kyi-session"
#define KYI_SESSION_VERSION 1
/* Version 2, which the recorder writes by default: as version 1, but in any hex byte
 * string a run of N zero bytes may be written as "(N)" (N in decimal, 1 <= N, no leading
 * zero), and a run of printable bytes as themselves between single quotes ('text', at
 * least one byte from 0x20 to 0x7e, none a single quote). The recorder writes every run
 * of 3 or more zero bytes so, and every run of 4 or more printable bytes other than
 * ', " and \ (which JSON would escape). */
#define KYI_SESSION_VERSION_RUNS 2
/* Texts the engine hands back without a length (revision, error and variable names)
 * are read up to their zero byte, never further than this. */
#define KYI_SESSION_TEXT_MAX 65536
/* Entries of the variable definition array read at most (the last one has a null name). */
#define KYI_SESSION_VAR_DEFS_MAX 4096

enum Kind : uint8_t { NONE, HANDLE, INT, TEXT, IN, OUT, INOUT, COUNT, INOUT_COUNT, PTR, CALLBACK };
enum Ret : uint8_t { R_INT, R_VOID, R_HANDLE, R_TEXT, R_VAR_DEFS };
/* Calls whose records need more than the table says. */
enum Flag : uint8_t {
    F_NONE = 0,
    F_ZERO_FAILS = 1,   /* nonzero is success: a failure returns 0 (the driver data calls) */
    F_VERSION = 2,      /* version record: revision text behind the pointer at 104 */
    F_LOG = 4,          /* log entry: five data blocks behind pointers */
    F_STATS = 8,        /* statistics block: the module's area pointers at 40 */
    F_SECRETS = 16,     /* session secret record: the secret areas */
    F_RESPONSE = 32,    /* key response record: the response data */
    F_ITER = 64,        /* tb_iter_stats callbacks */
    F_ITER_MEMORY = 128 /* tb_iter_memory_stats callbacks */
};

struct Arg {
    const char *name;
    Kind kind;
    int8_t size_arg;
    uint32_t size;      /* bytes, or bytes per unit of size_arg; COUNT: width */
};

enum { MAX_ARGS = 7 };

struct Call {
    const char *name;
    Ret ret;
    uint8_t flags;
    Arg args[MAX_ARGS];
};

#define KYI_S_H {"handle", HANDLE, -1, 0}
#define KYI_S_I(n) {n, INT, -1, 0}
#define KYI_S_T(n) {n, TEXT, -1, 0}
#define KYI_S_REC(n, kind, size) {n, kind, -1, size}
#define KYI_S_SIZED(n, kind, arg, unit) {n, kind, arg, unit}
#define KYI_S_N(n, width) {n, COUNT, -1, width}
#define KYI_UNWRAP(...) __VA_ARGS__

/* name, result, flags, arguments */
#define KYI_SESSION_CALLS(X) \
    X(kyi_open, R_HANDLE, F_NONE, ()) \
    X(kyi_open_null, R_HANDLE, F_NONE, ()) \
    X(kyi_open_posix, R_HANDLE, F_NONE, ()) \
    X(kyi_open_guest, R_HANDLE, F_NONE, (KYI_S_T("name"), KYI_S_I("port"))) \
    X(kyi_close, R_INT, F_NONE, (KYI_S_H)) \
    X(kyi_get_error, R_TEXT, F_NONE, (KYI_S_H, KYI_S_SIZED("buf", OUT, 2, 1), KYI_S_I("size"))) \
    X(kyi_default_get_error, R_TEXT, F_NONE, (KYI_S_SIZED("buf", OUT, 1, 1), KYI_S_I("size"))) \
    X(kyi_get_version, R_INT, F_VERSION, (KYI_S_H, KYI_S_REC("record", OUT, 112))) \
    X(tb_get_filter_var_defs, R_VAR_DEFS, F_NONE, ()) \
    X(kyi_ioctl, R_INT, F_NONE, (KYI_S_H, KYI_S_I("code"), KYI_S_SIZED("in", IN, 3, 1), KYI_S_I("in_len"), \
                                  KYI_S_SIZED("out", OUT, 5, 1), KYI_S_I("out_len"), KYI_S_N("returned", 4))) \
    X(kyi_load_config, R_INT, F_NONE, (KYI_S_H, KYI_S_SIZED("bytes", IN, 2, 1), KYI_S_I("length"))) \
    X(kyi_list_config, R_INT, F_NONE, (KYI_S_H, KYI_S_SIZED("entries", OUT, 2, 44), \
                                        {"count", INOUT_COUNT, -1, 4})) \
    X(kyi_clear_config, R_INT, F_NONE, (KYI_S_H)) \
    X(kyi_set_table, R_INT, F_NONE, (KYI_S_H, KYI_S_REC("table_entry", INOUT, 300))) \
    X(kyi_get_table, R_INT, F_NONE, (KYI_S_H, KYI_S_REC("table_entry", INOUT, 300))) \
    X(kyi_set_var, R_INT, F_NONE, (KYI_S_H, KYI_S_I("number"), KYI_S_I("value"))) \
    X(kyi_get_var, R_INT, F_NONE, (KYI_S_H, KYI_S_I("number"), KYI_S_REC("value_area", OUT, 8))) \
    X(kyi_set_trace_config, R_INT, F_NONE, (KYI_S_H, KYI_S_REC("trace", IN, 1024))) \
    X(kyi_get_trace_config, R_INT, F_NONE, (KYI_S_H, KYI_S_REC("trace", OUT, 1024))) \
    X(kyi_set_tz, R_INT, F_NONE, (KYI_S_H, KYI_S_I("tz"))) \
    X(kyi_set_vcuuid, R_INT, F_NONE, (KYI_S_H, KYI_S_T("text"))) \
    X(kyi_create_nsxt_filter, R_INT, F_NONE, (KYI_S_H)) \
    X(kyi_run_maintenance, R_INT, F_NONE, (KYI_S_H)) \
    X(kyi_driver_available, R_INT, F_NONE, (KYI_S_H)) \
    X(kyi_agent_life_info, R_INT, F_NONE, (KYI_S_H, KYI_S_I("value"))) \
    X(kyi_vm_offline, R_INT, F_NONE, (KYI_S_H)) \
    X(kyi_cluster_update, R_INT, F_NONE, (KYI_S_H, KYI_S_I("length"), KYI_S_SIZED("record", IN, 1, 1))) \
    X(kyi_cluster_remove, R_INT, F_NONE, (KYI_S_H, KYI_S_I("length"), KYI_S_SIZED("record", IN, 1, 1))) \
    X(kyi_ifconfig, R_INT, F_NONE, (KYI_S_H, KYI_S_REC("interface_list", OUT, 4740))) \
    X(kyi_set_application_isolation, R_INT, F_NONE, (KYI_S_H, KYI_S_SIZED("record", IN, 2, 1), KYI_S_I("length"))) \
    X(kyi_log_available, R_INT, F_NONE, (KYI_S_H)) \
    X(kyi_get_log, R_INT, F_LOG, (KYI_S_H, KYI_S_REC("log_entry", OUT, 288), {"data", PTR, 3, 1}, \
                                   KYI_S_N("data_length", 4))) \
    X(kyi_flush_logs, R_INT, F_NONE, (KYI_S_H)) \
    X(kyi_revoke_getlog, R_INT, F_NONE, (KYI_S_H)) \
    X(kyi_wrs_rate, R_INT, F_NONE, (KYI_S_H, KYI_S_REC("rating", INOUT, 140))) \
    X(kyi_wrs_getpage, R_INT, F_NONE, (KYI_S_H, KYI_S_T("name"), KYI_S_I("type"), \
                                        KYI_S_SIZED("buffer", OUT, 4, 1), KYI_S_I("size"))) \
    X(kyi_wrs_setpage, R_INT, F_NONE, (KYI_S_H, KYI_S_T("name"), KYI_S_I("type"), KYI_S_T("text"))) \
    X(kyi_get_ssl_request, R_INT, F_NONE, (KYI_S_H, KYI_S_REC("request", OUT, 96), {"data", PTR, 3, 1}, \
                                            KYI_S_N("data_length", 4))) \
    X(kyi_ssl_response, R_INT, F_RESPONSE, (KYI_S_H, KYI_S_SIZED("response", IN, 2, 1), KYI_S_I("length"))) \
    X(kyi_ssl_master_secret, R_INT, F_SECRETS, (KYI_S_H, KYI_S_SIZED("record", INOUT, 2, 1), KYI_S_I("length"), \
                                                 KYI_S_REC("out8", OUT, 8))) \
    X(kyi_set_ssl_app_ctrl, R_INT, F_NONE, (KYI_S_H, KYI_S_SIZED("record", IN, 2, 1), KYI_S_I("length"))) \
    X(kyi_get_ssl_app_ctrl, R_INT, F_NONE, (KYI_S_H, KYI_S_SIZED("buffer", INOUT, 2, 1), KYI_S_I("length"), \
                                             KYI_S_N("out", 4))) \
    X(kyi_get_conntrack_metrics, R_INT, F_NONE, (KYI_S_H, KYI_S_SIZED("buffer", INOUT, 2, 1), KYI_S_I("length"), \
                                                  KYI_S_N("reply_length", 4))) \
    X(kyi_get_stats, R_INT, F_STATS, (KYI_S_H, KYI_S_SIZED("block", INOUT, 2, 1), KYI_S_I("size"))) \
    X(tb_iter_stats, R_VOID, F_STATS | F_ITER, ({"cb", CALLBACK, -1, 0}, KYI_S_REC("block", IN, 6408), \
                                                KYI_S_I("flag"))) \
    X(tb_iter_memory_stats, R_VOID, F_STATS | F_ITER_MEMORY, ({"cb", CALLBACK, -1, 0}, \
                                                             KYI_S_REC("block", IN, 6408))) \
    X(kyi_set_udso, R_INT, F_NONE, (KYI_S_H, KYI_S_SIZED("record", IN, 2, 1), KYI_S_I("length"))) \
    X(kyi_get_udso, R_INT, F_NONE, (KYI_S_H, KYI_S_REC("counts", OUT, 12), KYI_S_N("filled", 4))) \
    X(kyi_set_file_hash, R_INT, F_NONE, (KYI_S_H, KYI_S_SIZED("data", IN, 2, 1), KYI_S_I("length"))) \
    X(kyi_set_scan_monitoring, R_INT, F_NONE, (KYI_S_H, KYI_S_REC("port_bitmaps", IN, 16392))) \
    X(kyi_get_scan_metrics, R_INT, F_NONE, (KYI_S_H, KYI_S_SIZED("query", INOUT, 2, 1), KYI_S_I("length"))) \
    X(kyi_set_scan_limit_ports, R_INT, F_NONE, (KYI_S_H, KYI_S_REC("port_bitmaps", IN, 16392))) \
    X(BlpGetDriverData, R_INT, F_ZERO_FAILS, (KYI_S_I("code"), KYI_S_N("value", 4))) \
    X(BlpSetDriverData, R_INT, F_ZERO_FAILS, (KYI_S_I("code"), KYI_S_SIZED("value", IN, 2, 1), KYI_S_I("size"))) \
    X(BlpAddFailureCountFile, R_INT, F_ZERO_FAILS, ()) \
    X(BlpQueryDriverStatus, R_INT, F_ZERO_FAILS, (KYI_S_SIZED("block", OUT, 1, 1), \
                                                  {"length", INOUT_COUNT, -1, 8}))

#define KYI_SESSION_ENUM(name, ret, flags, args) C_##name,
enum CallId { KYI_SESSION_CALLS(KYI_SESSION_ENUM) CALL_COUNT };
#undef KYI_SESSION_ENUM

#define KYI_SESSION_ROW(name, ret, flags, args) {#name, ret, flags, {KYI_UNWRAP args}},
inline constexpr Call calls[CALL_COUNT] = {KYI_SESSION_CALLS(KYI_SESSION_ROW)};
#undef KYI_SESSION_ROW
#undef KYI_S_H
#undef KYI_S_I
#undef KYI_S_T
#undef KYI_S_REC
#undef KYI_S_SIZED
#undef KYI_S_N

inline int call_id(const char *name, size_t n) {
    for (int i = 0; i < CALL_COUNT; i++)
        if (strlen(calls[i].name) == n && memcmp(calls[i].name, name, n) == 0) return i;
    return -1;
}

inline int arg_count(const Call &c) {
    int n = 0;
    while (n < MAX_ARGS && c.args[n].kind != NONE) n++;
    return n;
}

/* An argument as the recorder and the replay hold it: integers as they are (signed ones
 * sign-extended), pointers as their address. */
template <class T> inline int64_t arg_value(T a) {
    if constexpr (std::is_pointer_v<T>) return (int64_t)(uintptr_t)a;
    else return (int64_t)a;
}

/* Reads a COUNT or INOUT_COUNT through its pointer (v is its address, not null). */
inline uint64_t read_count(const Arg &a, int64_t v) {
    if (a.size == 8) { uint64_t x; memcpy(&x, (const void *)(uintptr_t)v, 8); return x; }
    uint32_t x;
    memcpy(&x, (const void *)(uintptr_t)v, 4);
    return x;
}

inline void write_count(const Arg &a, int64_t v, uint64_t value) {
    if (a.size == 8) { memcpy((void *)(uintptr_t)v, &value, 8); return; }
    uint32_t x = (uint32_t)value;
    memcpy((void *)(uintptr_t)v, &x, 4);
}

/* Size of an IN, OUT or INOUT record on the way in, from the call's arguments. A negative
 * size (cluster lengths are signed) is taken as 0; sizes never wrap. */
inline uint64_t record_size(const Call &c, int i, const int64_t *v) {
    const Arg &a = c.args[i];
    if (a.size_arg < 0) return a.size;
    const Arg &by = c.args[a.size_arg];
    uint64_t units;
    if (by.kind == INT) units = v[a.size_arg] < 0 ? 0 : (uint64_t)v[a.size_arg];
    else units = v[a.size_arg] != 0 ? read_count(by, v[a.size_arg]) : 0;
    if (units > UINT64_MAX / (a.size == 0 ? 1 : a.size)) return UINT64_MAX;
    return units * a.size;
}

/* ---- parts of records the table cannot describe ---- */

/* The record a call's masks describe: the version record, the log entry, the statistics
 * block, the session secret record or the key response record, each the call's first
 * IN, OUT or INOUT argument; -1 for a call without masks. The masks below apply to that
 * record's bytes only: never to another record of the call (the 8-byte out8 of
 * kyi_ssl_master_secret), nor to the data, blocks or texts behind the engine's pointers. */
constexpr int NO_RECORD = -1;
constexpr int masked_arg(const Call &c) {
    if (!(c.flags & (F_VERSION | F_LOG | F_STATS | F_SECRETS | F_RESPONSE))) return NO_RECORD;
    for (int i = 0; i < MAX_ARGS; i++)
        if (c.args[i].kind == IN || c.args[i].kind == OUT || c.args[i].kind == INOUT) return i;
    return NO_RECORD;
}

/* Bytes of the masked record that hold addresses (the engine's pointers in the version
 * record and the log entry, the module's area pointers in the statistics block), as
 * ranges [from, to): written as zeros, left out of comparisons and never written back by
 * the replay. The bytes behind the engine's pointers are recorded on their own. */
struct AddressRange { uint32_t from, to; };
struct AddressRanges {
    const AddressRange *first;
    size_t n;
    const AddressRange *begin() const { return first; }
    const AddressRange *end() const { return first + n; }
};
inline constexpr AddressRange version_addresses[] = {{104, 112}};
inline constexpr AddressRange log_addresses[] = {{200, 208}, {216, 224}, {232, 240}, {256, 264}, {272, 280}};
inline constexpr AddressRange stats_addresses[] = {{40, 64}};
/* out: the record as the engine left it (the version record and the log entry hold
 * addresses only then) */
inline AddressRanges address_ranges(const Call &c, bool out) {
    if ((c.flags & F_VERSION) && out) return {version_addresses, 1};
    if ((c.flags & F_LOG) && out) return {log_addresses, 5};
    if (c.flags & F_STATS) return {stats_addresses, 1};
    return {nullptr, 0};
}
inline bool address_byte(const Call &c, bool out, uint64_t i) {
    for (const AddressRange &r : address_ranges(c, out))
        if (i >= r.from && i < r.to) return true;
    return false;
}

/* Entry count of a session secret record, from its header (0 when it has none). */
inline uint32_t secret_count(const void *rec, uint64_t n) {
    uint32_t count = 0;
    if (n >= 8) memcpy(&count, (const uint8_t *)rec + 4, 4);
    return count;
}

/* On the way out the entries are those handed in: the engine may write another count in
 * the header, and a lower one must not uncover the secrets past it. When the counts
 * disagree every byte past the header is masked (SECRETS_ALL). */
constexpr uint64_t SECRETS_ALL = UINT64_MAX;
inline uint64_t secret_entries_out(uint32_t in_count, const void *out, uint64_t n) {
    return secret_count(out, n) == in_count ? in_count : SECRETS_ALL;
}

/* Bytes of the masked record that hold key material: the secret areas of the first
 * count entries of the session secret record and the response data of the key response
 * record (between the 80-byte head and the 8-byte tail). n is the record's size.
 * results: the record as a successful call left it, where the engine has written each
 * entry's result code and connection count over the first 8 bytes of its secret area;
 * those two are kept. Anywhere else (on the way in, and on the way out of a call that
 * failed, where those 8 bytes may still hold the secret handed in) the whole area is key
 * material. */
inline bool secret_byte(const Call &c, bool results, uint64_t count, uint64_t n, uint64_t i) {
    if (c.flags & F_RESPONSE) return n >= 88 && i >= 80 && i < n - 8;
    if (!(c.flags & F_SECRETS) || n < 8 || i < 8) return false;
    if (count == SECRETS_ALL) return true;
    uint64_t entry = (i - 8) / 452, at = (i - 8) % 452;
    if (entry >= count) return false;
    return at >= (results ? 68u + 8u : 68u);
}

inline bool has_secrets(const Call &c) { return (c.flags & (F_SECRETS | F_RESPONSE)) != 0; }

/* The log entry's data blocks: offset of the pointer and of its 16-bit length. */
struct LogBlock { const char *name; uint32_t ptr, length; };
inline constexpr LogBlock log_blocks[] = {
    {"block1", 200, 82}, {"block2", 216, 224}, {"block3", 232, 240},
    {"block4", 256, 264}, {"block5", 272, 280},
};
#define KYI_VERSION_REVISION_AT 104
#define KYI_VAR_DEF_SIZE 24
#define KYI_VAR_DEF_NAME_AT 16

}  // namespace kyirec

#endif
