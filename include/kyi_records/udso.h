/* Records of suspicious objects and file hashes: the suspicious-object record handed to
 * kyi_set_udso, the object count record kyi_get_udso fills, the file-hash list and its
 * clear record, and the fields of a hash event (a log entry record) that are decoded. */
#ifndef KYI_RECORDS_UDSO_H
#define KYI_RECORDS_UDSO_H

#include <stddef.h>
#include <stdint.h>

#include "kyi_records/logs.h"

/* object type codes */
enum {
    KYI_UDSO_IPV4 = 1,
    KYI_UDSO_IPV6 = 2,
    KYI_UDSO_DOMAIN = 3,
};

/* record flags */
enum {
    KYI_UDSO_END = 0,          /* end-of-list record */
    KYI_UDSO_CLEAR = 4,        /* clear record */
    KYI_UDSO_ENTRY = 8,        /* entry record, plus a subtype bit */
    KYI_UDSO_SUB_UDSO = 1,
    KYI_UDSO_SUB_VASO = 2,
};

#define KYI_UDSO_RULE_NONE 0xFFFFFFFFu     /* ruleId when none (or 0) is given */
#define KYI_UDSO_EXPIRY_NEVER 0xFFFFFFFFu  /* expiredUtcTime -1, stored as 0 */

/* Header of a suspicious-object record. An entry record is followed by length bytes of
 * object data and a zero byte (36 + length + 1 bytes in all); the clear and end-of-list
 * records are the header alone, offsets 12 to 35 zero. */
struct kyi_udso_record {
    uint32_t one;               /* always 1 */
    uint32_t flags;             /* KYI_UDSO_END, _CLEAR, or _ENTRY plus a subtype bit */
    uint32_t type;              /* KYI_UDSO_IPV4, _IPV6, _DOMAIN */
    uint32_t action;
    uint32_t rule_id;
    uint32_t expired_utc_time;
    uint32_t risk_level;
    uint32_t reserved;          /* zero */
    uint32_t length;            /* object data bytes, without the zero byte after them */
};
static_assert(offsetof(kyi_udso_record, flags) == 4, "suspicious-object record layout");
static_assert(offsetof(kyi_udso_record, type) == 8, "suspicious-object record layout");
static_assert(offsetof(kyi_udso_record, action) == 12, "suspicious-object record layout");
static_assert(offsetof(kyi_udso_record, rule_id) == 16, "suspicious-object record layout");
static_assert(offsetof(kyi_udso_record, expired_utc_time) == 20, "suspicious-object record layout");
static_assert(offsetof(kyi_udso_record, risk_level) == 24, "suspicious-object record layout");
static_assert(offsetof(kyi_udso_record, reserved) == 28, "suspicious-object record layout");
static_assert(offsetof(kyi_udso_record, length) == 32, "suspicious-object record layout");
static_assert(sizeof(kyi_udso_record) == 36, "suspicious-object record size");

/* Filled by kyi_get_udso; the counts are valid only when the filled length is 12. */
struct kyi_udso_counts {
    uint32_t ipv4;
    uint32_t ipv6;
    uint32_t domain;
};
static_assert(offsetof(kyi_udso_counts, ipv6) == 4, "object count record layout");
static_assert(offsetof(kyi_udso_counts, domain) == 8, "object count record layout");
static_assert(sizeof(kyi_udso_counts) == 12, "object count record size");

/* A file-hash list starts with a 32-bit version word; only version 1 exists. The rest
 * is the engine's format. The clear record is the version word and 28 zero bytes. */
#define KYI_FILE_HASH_VERSION 1u
struct kyi_file_hash_clear {
    uint32_t version;
    uint8_t zero[28];
};
static_assert(sizeof(kyi_file_hash_clear) == 32, "file-hash clear record size");

/* A hash event is a log entry record; it must reach at least to the end of the process
 * id, the last field decoded. */
#define KYI_HASH_EVENT_MIN_SIZE (offsetof(kyi_log_entry, pid) + sizeof(uint32_t))
static_assert(KYI_HASH_EVENT_MIN_SIZE == 212, "hash event size");

/* A hash event action that only detected: the value 6, or one of these bits. */
#define KYI_HASH_ACTION_DETECT 6
#define KYI_HASH_ACTION_DETECT_BITS 0x0180u

#endif
