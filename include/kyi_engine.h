/* Declarations of the engine library libkyi.so, as kyi.so is built against them.
 * The library is closed; these declarations are its binary interface and must not
 * change without the library changing with them. Record layouts are in kyi_records/. */
#ifndef KYI_ENGINE_H
#define KYI_ENGINE_H

#include <stdint.h>
#include <sys/socket.h>   /* socklen_t */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kyi_handle kyi_handle_t;           /* opaque engine handle */

/* open, close, errors, version, variable definitions */
kyi_handle_t *kyi_open(void);
kyi_handle_t *kyi_open_null(void);
kyi_handle_t *kyi_open_posix(void);
kyi_handle_t *kyi_open_guest(const char *name, uint16_t port);
int   kyi_close(kyi_handle_t *h);
char *kyi_get_error(kyi_handle_t *h, char *buf, uint32_t size);   /* h may be NULL */
char *kyi_default_get_error(char *buf, uint32_t size);
int   kyi_get_version(kyi_handle_t *h, void *version_record);      /* 112 bytes */
const void *tb_get_filter_var_defs(void);                          /* 24-byte entries */

/* raw control call; the module passes in = NULL, in_len = 0 */
int kyi_ioctl(kyi_handle_t *h, uint32_t code, const void *in, uint32_t in_len,
              void *out, uint32_t out_len, uint32_t *returned);    /* returned may be NULL */

/* configuration, tables, variables, trace */
int kyi_load_config(kyi_handle_t *h, const void *bytes, uint32_t length);
int kyi_list_config(kyi_handle_t *h, void *entries, uint32_t *count);
int kyi_clear_config(kyi_handle_t *h);
int kyi_set_table(kyi_handle_t *h, void *table_entry);             /* 300 bytes */
int kyi_get_table(kyi_handle_t *h, void *table_entry);
int kyi_set_var(kyi_handle_t *h, uint32_t number, uint32_t value);
int kyi_get_var(kyi_handle_t *h, uint32_t number, void *value_area); /* 8 bytes */
int kyi_set_trace_config(kyi_handle_t *h, char *trace);            /* 1024 bytes */
int kyi_get_trace_config(kyi_handle_t *h, char *trace);

/* control commands: status calls */
int kyi_set_tz(kyi_handle_t *h, int32_t tz);
int kyi_set_vcuuid(kyi_handle_t *h, const char *text);
int kyi_create_nsxt_filter(kyi_handle_t *h);
int kyi_run_maintenance(kyi_handle_t *h);
/* control commands: results read as truth values */
int kyi_driver_available(kyi_handle_t *h);
int kyi_agent_life_info(kyi_handle_t *h, int32_t value);
int kyi_vm_offline(kyi_handle_t *h);                               /* < 0: not supported */
int kyi_cluster_update(kyi_handle_t *h, int64_t length, void *record);
int kyi_cluster_remove(kyi_handle_t *h, int64_t length, void *record);

/* interfaces, application isolation */
int kyi_ifconfig(kyi_handle_t *h, void *interface_list);           /* 4740 bytes */
int kyi_set_application_isolation(kyi_handle_t *h, const void *record, uint32_t length);

/* logs */
int kyi_log_available(kyi_handle_t *h);                            /* truth value */
int kyi_get_log(kyi_handle_t *h, void *log_entry,                  /* 288 bytes */
                const void **data, uint32_t *data_length);
int kyi_flush_logs(kyi_handle_t *h);
int kyi_revoke_getlog(kyi_handle_t *h);

/* web reputation */
int kyi_wrs_rate(kyi_handle_t *h, void *rating);                   /* 140 bytes */
int kyi_wrs_getpage(kyi_handle_t *h, const char *name, uint8_t type,
                    char *buffer, uint32_t size);
int kyi_wrs_setpage(kyi_handle_t *h, const char *name, uint8_t type, const char *text);

/* TLS inspection */
int kyi_get_ssl_request(kyi_handle_t *h, void *request,            /* 96 bytes lent */
                        const void **data, uint32_t *data_length);
int kyi_ssl_response(kyi_handle_t *h, const void *response, uint32_t length);
int kyi_ssl_master_secret(kyi_handle_t *h, void *record, uint32_t length, void *out8);
int kyi_set_ssl_app_ctrl(kyi_handle_t *h, const void *record, uint32_t length);
int kyi_get_ssl_app_ctrl(kyi_handle_t *h, void *buffer, uint32_t length, uint32_t *out);
int kyi_get_conntrack_metrics(kyi_handle_t *h, void *buffer, uint32_t length,
                              uint32_t *reply_length);

/* statistics */
typedef void (*tb_stats_fn)(void *unused, const char *name, uint64_t value, void *context);
typedef void (*tb_memory_stats_fn)(int32_t count, const char *name, uint64_t bytes_per_buffer,
                                   const uint64_t values[4], void *context);
struct tb_callback { void *fn; void *context; };    /* fn: one of the two types above */
int  kyi_get_stats(kyi_handle_t *h, void *block, uint32_t size);   /* 6408 bytes */
void tb_iter_stats(const struct tb_callback *cb, const void *block, int flag);
void tb_iter_memory_stats(const struct tb_callback *cb, const void *block);

/* suspicious objects, file hashes */
int kyi_set_udso(kyi_handle_t *h, const void *record, uint32_t length);
int kyi_get_udso(kyi_handle_t *h, void *counts, uint32_t *filled); /* 12 bytes */
int kyi_set_file_hash(kyi_handle_t *h, const void *data, uint32_t length);

/* scan monitoring and limits */
int kyi_set_scan_monitoring(kyi_handle_t *h, const void *port_bitmaps);   /* 16392 bytes */
int kyi_get_scan_metrics(kyi_handle_t *h, void *query, uint32_t length);  /* 192 bytes */
int kyi_set_scan_limit_ports(kyi_handle_t *h, const void *port_bitmaps);

/* driver failure-count protection: nonzero is success */
int BlpGetDriverData(int code, int32_t *value);
int BlpSetDriverData(int code, const void *value, uint32_t size);  /* value: int64_t, size 8 */
int BlpAddFailureCountFile(void);
int BlpQueryDriverStatus(char *block, uint64_t *length);

#ifdef __cplusplus
}
#endif

#endif
