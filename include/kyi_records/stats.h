/* Records of the engine statistics: the statistics block that kyi_get_stats fills.
 *
 * The module writes the 64-byte header; the engine fills the three data areas the
 * header points to. Only the engine's iteration functions (tb_iter_stats,
 * tb_iter_memory_stats) read the areas, so their layout is the engine's own. */
#ifndef KYI_RECORDS_STATS_H
#define KYI_RECORDS_STATS_H

#include <stddef.h>
#include <stdint.h>

#define KYI_STATS_BLOCK_SIZE 6408u

/* The header values the module writes: its own version 12.6.0.6443, one number per
 * word, then the layout stamp the engine must leave in place. */
enum {
    KYI_STATS_VERSION_MAJOR = 12,
    KYI_STATS_VERSION_MINOR = 6,
    KYI_STATS_VERSION_SP = 0,
    KYI_STATS_VERSION_BUILD = 6443,
    KYI_STATS_HEADER_ONE = 1,
    KYI_STATS_STAMP_0 = 0x0113,
    KYI_STATS_STAMP_1 = 0x001E,
    KYI_STATS_STAMP_2 = 1,
    KYI_STATS_STAMP_3 = 0x0020,   /* written, not checked afterwards */
};

/* The three data areas: offsets in the block and sizes in bytes. */
enum {
    KYI_STATS_AREA1_OFFSET = 64,   KYI_STATS_AREA1_SIZE = 1664,
    KYI_STATS_AREA2_OFFSET = 1728, KYI_STATS_AREA2_SIZE = 240,
    KYI_STATS_AREA3_OFFSET = 1968, KYI_STATS_AREA3_SIZE = 4440,
};

struct kyi_stats_header {
    uint32_t version[4];        /* 12, 6, 0, 6443 */
    uint32_t one;               /* 1 */
    uint32_t header_size;       /* 64 */
    uint16_t stamp[3];          /* 0x0113, 0x001E, 1: checked after the engine call */
    uint16_t stamp_extra;       /* 0x0020, not checked */
    uint8_t reserved[8];        /* zero */
    void *area[3];              /* the three data areas inside the block */
};
static_assert(offsetof(kyi_stats_header, one) == 16, "statistics header layout");
static_assert(offsetof(kyi_stats_header, header_size) == 20, "statistics header layout");
static_assert(offsetof(kyi_stats_header, stamp) == 24, "statistics header layout");
static_assert(offsetof(kyi_stats_header, stamp_extra) == 30, "statistics header layout");
static_assert(offsetof(kyi_stats_header, reserved) == 32, "statistics header layout");
static_assert(offsetof(kyi_stats_header, area) == 40, "statistics header layout");
static_assert(sizeof(kyi_stats_header) == KYI_STATS_AREA1_OFFSET, "statistics header size");
static_assert(KYI_STATS_AREA1_OFFSET + KYI_STATS_AREA1_SIZE == KYI_STATS_AREA2_OFFSET &&
              KYI_STATS_AREA2_OFFSET + KYI_STATS_AREA2_SIZE == KYI_STATS_AREA3_OFFSET &&
              KYI_STATS_AREA3_OFFSET + KYI_STATS_AREA3_SIZE == KYI_STATS_BLOCK_SIZE,
              "statistics block areas");

/* Writes the header the module hands over at the start of block (KYI_STATS_BLOCK_SIZE
 * bytes): the version, the stamp and the addresses of the three areas inside block. */
static inline void stats_block_header_init(void *block) {
    kyi_stats_header *hdr = (kyi_stats_header *)block;
    hdr->version[0] = KYI_STATS_VERSION_MAJOR;
    hdr->version[1] = KYI_STATS_VERSION_MINOR;
    hdr->version[2] = KYI_STATS_VERSION_SP;
    hdr->version[3] = KYI_STATS_VERSION_BUILD;
    hdr->one = KYI_STATS_HEADER_ONE;
    hdr->header_size = sizeof *hdr;
    hdr->stamp[0] = KYI_STATS_STAMP_0;
    hdr->stamp[1] = KYI_STATS_STAMP_1;
    hdr->stamp[2] = KYI_STATS_STAMP_2;
    hdr->stamp_extra = KYI_STATS_STAMP_3;
    hdr->area[0] = (char *)block + KYI_STATS_AREA1_OFFSET;
    hdr->area[1] = (char *)block + KYI_STATS_AREA2_OFFSET;
    hdr->area[2] = (char *)block + KYI_STATS_AREA3_OFFSET;
}

/* A counter name is cut to this many bytes before it becomes a Lua key. */
#define KYI_STATS_NAME_MAX 255

/* The four values the memory statistics callback receives, by index. */
enum {
    KYI_POOL_TOTAL_BUFFERS = 0,
    KYI_POOL_TOTAL_BYTES = 1,
    KYI_POOL_BUFFERS = 2,
    KYI_POOL_ALLOC_FAILURES = 3,
};

#endif
