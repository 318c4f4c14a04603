/* Records of scan monitoring and the scan port limits: the port bitmap record and the
 * scan metrics query record. */
#ifndef KYI_RECORDS_SCAN_H
#define KYI_RECORDS_SCAN_H

#include <stddef.h>
#include <stdint.h>

/* One bit per port 0 to 65535: port p is bit p % 32 of word p / 32, words in host byte
 * order (byte p / 8, bit p % 8 on the little-endian target). */
#define KYI_PORT_COUNT 65536u
#define KYI_PORT_WORDS (KYI_PORT_COUNT / 32)

static inline void port_bitmap_set(uint32_t *bitmap, uint16_t port) {
    bitmap[port / 32] |= UINT32_C(1) << (port % 32);
}
static inline bool port_bitmap_has(const uint32_t *bitmap, uint16_t port) {
    return (bitmap[port / 32] >> (port % 32)) & 1u;
}

/* Handed to kyi_set_scan_monitoring and kyi_set_scan_limit_ports (no length passed). */
struct kyi_port_bitmaps {
    uint32_t one;                       /* always 1 */
    uint32_t flags;                     /* 0 for monitoring; KYI_SCAN_LIMIT_* for limits */
    uint32_t first[KYI_PORT_WORDS];
    uint32_t second[KYI_PORT_WORDS];
};
static_assert(offsetof(kyi_port_bitmaps, flags) == 4, "port bitmap record layout");
static_assert(offsetof(kyi_port_bitmaps, first) == 8, "port bitmap record layout");
static_assert(offsetof(kyi_port_bitmaps, second) == 8200, "port bitmap record layout");
static_assert(sizeof(kyi_port_bitmaps) == 16392, "port bitmap record size");

/* Option flags of set_scan_metrics (none of them is supported by the engine yet). */
enum {
    KYI_SCAN_ALL_TCP = 1,
    KYI_SCAN_APPEND = 2,
    KYI_SCAN_CLEANUP = 4,
};

/* Flags word of the scan port limits. */
enum {
    KYI_SCAN_LIMIT_CLEAR = 1,
    KYI_SCAN_LIMIT_ALL = 2,
};

/* Direction flags of a scan metrics query. */
enum {
    KYI_SCAN_TCP_IN = 1,
    KYI_SCAN_TCP_OUT = 2,
};

#define KYI_SCAN_METRIC_VALUES 10       /* values asked for per entry */
#define KYI_SCAN_METRIC_ENTRIES 1       /* entries the query record holds */

/* One entry of scan metrics, 128 bytes. */
struct kyi_scan_metrics_entry {
    uint16_t dst_port;
    uint16_t unused1;
    uint32_t flags;
    int64_t values[KYI_SCAN_METRIC_VALUES];
    uint8_t unused2[40];
};
static_assert(offsetof(kyi_scan_metrics_entry, flags) == 4, "scan metrics entry layout");
static_assert(offsetof(kyi_scan_metrics_entry, values) == 8, "scan metrics entry layout");
static_assert(sizeof(kyi_scan_metrics_entry) == 128, "scan metrics entry size");

/* Handed to kyi_get_scan_metrics with its size; the engine fills the counts and entry. */
struct alignas(64) kyi_scan_metrics_query {
    uint32_t one;                       /* always 1 */
    uint32_t flags;                     /* in: direction; out: as the engine leaves it */
    uint16_t port;
    uint16_t unused1;
    uint32_t values_per_entry;          /* in: values asked for; out: values filled */
    uint32_t unused2;
    uint32_t entry_count;               /* in: entries asked for; out: entries filled */
    uint8_t unused3[40];
    kyi_scan_metrics_entry entries[KYI_SCAN_METRIC_ENTRIES];
};
static_assert(offsetof(kyi_scan_metrics_query, flags) == 4, "scan metrics query layout");
static_assert(offsetof(kyi_scan_metrics_query, port) == 8, "scan metrics query layout");
static_assert(offsetof(kyi_scan_metrics_query, values_per_entry) == 12, "scan metrics query layout");
static_assert(offsetof(kyi_scan_metrics_query, entry_count) == 20, "scan metrics query layout");
static_assert(offsetof(kyi_scan_metrics_query, entries) == 64, "scan metrics query layout");
static_assert(sizeof(kyi_scan_metrics_query) == 192, "scan metrics query size");
static_assert(alignof(kyi_scan_metrics_query) == 64, "scan metrics query alignment");

#endif
