/* Records of TLS inspection: key requests and responses, session secrets, per-process
 * scan and bypass rules (setting and reading) and per-connection metrics. Shared by the
 * module and the simulated engine. Host byte order throughout. */
#ifndef KYI_RECORDS_TLS_H
#define KYI_RECORDS_TLS_H

#include <stddef.h>
#include <stdint.h>

/* ---- key requests and responses ---- */

#define KYI_SSL_LOOKUP_KEY_SIZE 72

/* Filled by kyi_get_ssl_request; the module lends this many bytes. */
struct kyi_ssl_request {
    uint32_t pre_master_len;
    uint32_t key_id;
    uint8_t lookup_key[KYI_SSL_LOOKUP_KEY_SIZE];
    uint32_t algorithm_id;      /* 0 none, 1 rsa, 2 diffie_hellman, 3 fortezza */
    uint8_t major;
    uint8_t minor;
    uint8_t unused1[2];
    uint32_t data_pos;          /* a position within the request data */
    uint8_t unused2[4];
};
static_assert(offsetof(kyi_ssl_request, key_id) == 4, "key request layout");
static_assert(offsetof(kyi_ssl_request, lookup_key) == 8, "key request layout");
static_assert(offsetof(kyi_ssl_request, algorithm_id) == 80, "key request layout");
static_assert(offsetof(kyi_ssl_request, major) == 84, "key request layout");
static_assert(offsetof(kyi_ssl_request, minor) == 85, "key request layout");
static_assert(offsetof(kyi_ssl_request, data_pos) == 88, "key request layout");
static_assert(sizeof(kyi_ssl_request) == 96, "key request size");

/* Key response record: this head, the n response bytes, then 8 zero bytes. */
struct kyi_ssl_response_head {
    uint32_t length;            /* n */
    uint32_t zero;
    uint8_t lookup_key[KYI_SSL_LOOKUP_KEY_SIZE];
};
static_assert(offsetof(kyi_ssl_response_head, lookup_key) == 8, "key response layout");
static_assert(sizeof(kyi_ssl_response_head) == 80, "key response head size");
#define KYI_SSL_RESPONSE_TAIL 8
#define KYI_SSL_RESPONSE_FIXED (sizeof(kyi_ssl_response_head) + KYI_SSL_RESPONSE_TAIL)  /* 88 */

/* ---- session secrets ---- */

/* Session secret record: this header and count entries of kyi_secret_entry. */
struct kyi_secret_header {
    uint16_t one;               /* always 1 */
    uint16_t zero;
    uint32_t count;
};
static_assert(offsetof(kyi_secret_header, count) == 4, "secret header layout");
static_assert(sizeof(kyi_secret_header) == 8, "secret header size");

#define KYI_SECRET_RANDOM_SIZE 32
#define KYI_SECRET_LIB_SIZE 16
#define KYI_SECRET_AREA_SIZE 384
#define KYI_SECRET_TLS12_SIZE 48     /* the master secret */
#define KYI_SECRET_TLS13_SLOT 64     /* each of the six TLS 1.3 slots */
#define KYI_SECRET_TLS13_SLOTS 6

struct kyi_secret_entry {
    uint8_t major;
    uint8_t minor;
    uint8_t crandom[KYI_SECRET_RANDOM_SIZE];
    char lib_name[KYI_SECRET_LIB_SIZE];     /* no terminating zero when full */
    char lib_ver[KYI_SECRET_LIB_SIZE];
    uint8_t zero[2];
    /* On input the secrets (TLS 1.2: the master secret; TLS 1.3: six 64-byte slots); on
     * return from the engine the session's result code and connection count, both
     * signed 32-bit, at offsets KYI_SECRET_CODE and KYI_SECRET_CONNCNT of the area. */
    uint8_t secret[KYI_SECRET_AREA_SIZE];
};
static_assert(offsetof(kyi_secret_entry, crandom) == 2, "secret entry layout");
static_assert(offsetof(kyi_secret_entry, lib_name) == 34, "secret entry layout");
static_assert(offsetof(kyi_secret_entry, lib_ver) == 50, "secret entry layout");
static_assert(offsetof(kyi_secret_entry, secret) == 68, "secret entry layout");
static_assert(sizeof(kyi_secret_entry) == 452, "secret entry size");
static_assert(KYI_SECRET_TLS13_SLOT * KYI_SECRET_TLS13_SLOTS == KYI_SECRET_AREA_SIZE,
              "six TLS 1.3 slots fill the secret area");
#define KYI_SECRET_CODE 0
#define KYI_SECRET_CONNCNT 4

/* TLS 1.3 slots of the secret area, in key-schedule order. */
enum {
    KYI_TLS13_CETS,     /* client early traffic secret */
    KYI_TLS13_CHTS,     /* client handshake traffic secret */
    KYI_TLS13_SHTS,     /* server handshake traffic secret */
    KYI_TLS13_CTS0,     /* first client application traffic secret */
    KYI_TLS13_STS0,     /* first server application traffic secret */
    KYI_TLS13_XS        /* exporter master secret */
};

/* ---- application control, setting ---- */

#define KYI_APP_CTRL_MAX 255        /* entries per record */

struct kyi_app_ctrl_header {
    uint32_t one;               /* always 1 */
    uint32_t count;
};
static_assert(sizeof(kyi_app_ctrl_header) == 8, "application control header size");

struct kyi_app_ctrl_entry {
    uint32_t action;            /* KYI_APP_* */
    uint32_t flags;             /* KYI_APP_FLAG_* */
    uint32_t pid;
    uint16_t dstport;
    uint16_t zero;
};
static_assert(offsetof(kyi_app_ctrl_entry, flags) == 4, "application control entry layout");
static_assert(offsetof(kyi_app_ctrl_entry, pid) == 8, "application control entry layout");
static_assert(offsetof(kyi_app_ctrl_entry, dstport) == 12, "application control entry layout");
static_assert(sizeof(kyi_app_ctrl_entry) == 16, "application control entry size");

enum {
    KYI_APP_ADD_SCAN, KYI_APP_ADD_BYPASS, KYI_APP_DEL_SCAN, KYI_APP_DEL_BYPASS,
    KYI_APP_CLEANUP_BYPASS, KYI_APP_CLEANUP_SCAN, KYI_APP_CLEANUP_ALL
};
#define KYI_APP_FLAG_ALLPORT 1u
#define KYI_APP_FLAG_INBOUND 2u
#define KYI_APP_FLAG_OUTBOUND 4u

/* ---- application control, reading ---- */

#define KYI_APP_QUERY_PIDS 0
#define KYI_APP_QUERY_RULES 1

/* Pid list record: this header, then room pids of 4 bytes; 4 x (room + 4) bytes. */
struct kyi_pid_list_header {
    uint32_t one;               /* always 1 */
    uint32_t kind;              /* KYI_APP_QUERY_PIDS */
    uint32_t count;             /* pids in this reply */
    uint32_t total;             /* pids the engine has; above count when the reply was cut */
};
static_assert(offsetof(kyi_pid_list_header, count) == 8, "pid list layout");
static_assert(offsetof(kyi_pid_list_header, total) == 12, "pid list layout");
static_assert(sizeof(kyi_pid_list_header) == 16, "pid list header size");
#define KYI_PID_LIST_ROOM 100       /* pids of the first request */

/* Pid rule record: this fixed part, then the ports, 2 bytes each, in the order outbound
 * bypass, outbound scan, inbound bypass, inbound scan. */
struct kyi_pid_rules {
    uint32_t one;               /* always 1 */
    uint32_t kind;              /* KYI_APP_QUERY_RULES */
    uint32_t pid;
    uint8_t status;             /* KYI_RULES_* bits */
    uint8_t unused1[3];
    uint8_t out_flags;          /* KYI_DIR_* bits */
    uint8_t unused2[3];
    uint32_t out_bypass;        /* port counts */
    uint32_t out_scan;
    uint8_t in_flags;
    uint8_t unused3[3];
    uint32_t in_bypass;
    uint32_t in_scan;
};
static_assert(offsetof(kyi_pid_rules, pid) == 8, "pid rule layout");
static_assert(offsetof(kyi_pid_rules, status) == 12, "pid rule layout");
static_assert(offsetof(kyi_pid_rules, out_flags) == 16, "pid rule layout");
static_assert(offsetof(kyi_pid_rules, out_bypass) == 20, "pid rule layout");
static_assert(offsetof(kyi_pid_rules, out_scan) == 24, "pid rule layout");
static_assert(offsetof(kyi_pid_rules, in_flags) == 28, "pid rule layout");
static_assert(offsetof(kyi_pid_rules, in_bypass) == 32, "pid rule layout");
static_assert(offsetof(kyi_pid_rules, in_scan) == 36, "pid rule layout");
static_assert(sizeof(kyi_pid_rules) == 40, "pid rule fixed part size");
#define KYI_PID_RULES_ROOM 100      /* ports of the first request: 240 bytes */

#define KYI_RULES_SKIP 1u           /* no rules to report for this pid */
#define KYI_RULES_ASK_AGAIN 2u      /* the ports did not fit: ask with room for them all */

#define KYI_DIR_BYPASS_ALL 1u
#define KYI_DIR_SCAN_ALL 2u
#define KYI_DIR_BYPASS_REVERSED 4u
#define KYI_DIR_SCAN_REVERSED 8u

/* ---- connection metrics ---- */

struct kyi_conn_header {
    uint16_t one;               /* always 1 */
    uint16_t reserved;
    uint32_t room;              /* entries the module offers: 0 in the probe */
    uint32_t count;             /* the probe's answer: entries the engine has */
};
static_assert(offsetof(kyi_conn_header, room) == 4, "connection metrics header layout");
static_assert(offsetof(kyi_conn_header, count) == 8, "connection metrics header layout");
static_assert(sizeof(kyi_conn_header) == 12, "connection metrics header size");

#define KYI_CONN_TEXT_SIZE 16

struct kyi_conn_entry {
    uint32_t pid;
    uint16_t dst_port;
    uint16_t tls_version;
    uint16_t cipher;
    uint16_t flags;
    char alpn[KYI_CONN_TEXT_SIZE];          /* zero-ended or full */
    char lib_name[KYI_CONN_TEXT_SIZE];
    char lib_ver[KYI_CONN_TEXT_SIZE];
    uint32_t count;
};
static_assert(offsetof(kyi_conn_entry, dst_port) == 4, "connection entry layout");
static_assert(offsetof(kyi_conn_entry, tls_version) == 6, "connection entry layout");
static_assert(offsetof(kyi_conn_entry, cipher) == 8, "connection entry layout");
static_assert(offsetof(kyi_conn_entry, flags) == 10, "connection entry layout");
static_assert(offsetof(kyi_conn_entry, alpn) == 12, "connection entry layout");
static_assert(offsetof(kyi_conn_entry, lib_name) == 28, "connection entry layout");
static_assert(offsetof(kyi_conn_entry, lib_ver) == 44, "connection entry layout");
static_assert(offsetof(kyi_conn_entry, count) == 60, "connection entry layout");
static_assert(sizeof(kyi_conn_entry) == 64, "connection entry size");
#define KYI_CONN_PROBE_SIZE (sizeof(kyi_conn_header) + sizeof(kyi_conn_entry))  /* 76 */

#endif
