/* The log entry record: 288 bytes that kyi_get_log fills, returned by get_log as a string
 * and decoded by logparse and parse_hashevent.
 *
 * Integers are in host byte order (little-endian on the target); the captured packet
 * bytes from offset 126 (Ethernet header, then the IP header from 140) are in network
 * byte order. All fields sit at their natural alignment, so the struct has no padding and
 * can be filled from a byte string with one memcpy. A reader of a shorter string (a hash
 * event is only required to hold 212 bytes) loads single fields at their offsetof. */
#ifndef KYI_RECORDS_LOGS_H
#define KYI_RECORDS_LOGS_H

#include <stddef.h>
#include <stdint.h>

#define KYI_LOG_ENTRY_SIZE 288       /* the whole record */
#define KYI_LOG_ENTRY_CORE_SIZE 224  /* the log entry size the record must declare */
#define KYI_LOG_NOTE_MAX 16          /* capacity of the note field */
#define KYI_LOG_BLOCKS 5             /* data blocks 1 to 5 */

/* entry flags (field flags) */
#define KYI_LOG_FLAG_IGNORE 0x0040u
#define KYI_LOG_FLAG_SSL 0x0200u
#define KYI_LOG_FLAG_MERGED 0x0400u

/* address flags (field addr_flags) */
#define KYI_LOG_ADDR_IPV4 0x0010u
#define KYI_LOG_ADDR_IPV6 0x0020u

/* interface type: bits 0 to 2 of field iftype */
#define KYI_LOG_IFTYPE_MASK 0x07u

struct kyi_log_entry {
    uint8_t head[32];            /*   0 not read */
    uint32_t record_size;        /*  32 record size; + 16 must equal 224 + the part lengths */
    uint32_t unused1;            /*  36 */
    uint32_t entry_size;         /*  40 log entry size, must be 224 */
    int16_t action;              /*  44 */
    int16_t status;              /*  46 */
    uint32_t id;                 /*  48 */
    uint8_t unused2[8];          /*  52 */
    uint16_t pos;                /*  60 */
    uint16_t addr_flags;         /*  62 KYI_LOG_ADDR_* */
    uint8_t unused3[16];         /*  64 */
    uint16_t note_length;        /*  80 at most 16 */
    uint16_t block1_length;      /*  82 */
    uint8_t note[16];            /*  84 the first note_length bytes are the note */
    uint16_t part6_length;       /* 100 sixth variable part, only in the size check */
    uint8_t unused4[6];          /* 102 */
    uint16_t flags;              /* 108 KYI_LOG_FLAG_* */
    uint8_t unused5[10];         /* 110 */
    uint32_t count;              /* 120 */
    uint16_t policy_id;          /* 124 */
    /* captured packet: Ethernet header, then IP header from 140 */
    uint8_t dmac[6];             /* 126 destination MAC */
    uint8_t smac[6];             /* 132 source MAC */
    uint8_t ether_type[2];       /* 138 */
    uint8_t ip_head[12];         /* 140 IP header up to the IPv4 addresses */
    uint8_t sip[4];              /* 152 IPv4 source address */
    uint8_t dip[4];              /* 156 IPv4 destination address */
    uint8_t ip6_src_tail[4];     /* 160 last bytes of the IPv6 source address */
    uint8_t dip6[16];            /* 164 IPv6 destination address */
    uint8_t packet_tail[20];     /* 180 */
    /* variable parts in engine memory; only get_log follows the pointers */
    const void *block1;          /* 200 length in block1_length */
    uint32_t pid;                /* 208 process id */
    uint32_t unused6;            /* 212 */
    const void *block2;          /* 216 */
    uint16_t block2_length;      /* 224 */
    uint8_t unused7[6];          /* 226 */
    const void *block3;          /* 232 */
    uint16_t block3_length;      /* 240 */
    uint8_t iftype;              /* 242 bits 0 to 2: interface type */
    uint8_t unused8[13];         /* 243 */
    const void *block4;          /* 256 */
    uint16_t block4_length;      /* 264 */
    uint8_t unused9[6];          /* 266 */
    const void *block5;          /* 272 */
    uint16_t block5_length;      /* 280 */
    uint8_t unused10[2];         /* 282 */
    uint32_t value;              /* 284 returned as the ninth result of get_log */
};

#define KYI_LOG_AT(field, off) \
    static_assert(offsetof(kyi_log_entry, field) == (off), "log entry layout: " #field)
KYI_LOG_AT(head, 0);
KYI_LOG_AT(record_size, 32);
KYI_LOG_AT(unused1, 36);
KYI_LOG_AT(entry_size, 40);
KYI_LOG_AT(action, 44);
KYI_LOG_AT(status, 46);
KYI_LOG_AT(id, 48);
KYI_LOG_AT(unused2, 52);
KYI_LOG_AT(pos, 60);
KYI_LOG_AT(addr_flags, 62);
KYI_LOG_AT(unused3, 64);
KYI_LOG_AT(note_length, 80);
KYI_LOG_AT(block1_length, 82);
KYI_LOG_AT(note, 84);
KYI_LOG_AT(part6_length, 100);
KYI_LOG_AT(unused4, 102);
KYI_LOG_AT(flags, 108);
KYI_LOG_AT(unused5, 110);
KYI_LOG_AT(count, 120);
KYI_LOG_AT(policy_id, 124);
KYI_LOG_AT(dmac, 126);
KYI_LOG_AT(smac, 132);
KYI_LOG_AT(ether_type, 138);
KYI_LOG_AT(ip_head, 140);
KYI_LOG_AT(sip, 152);
KYI_LOG_AT(dip, 156);
KYI_LOG_AT(ip6_src_tail, 160);
KYI_LOG_AT(dip6, 164);
KYI_LOG_AT(packet_tail, 180);
KYI_LOG_AT(block1, 200);
KYI_LOG_AT(pid, 208);
KYI_LOG_AT(unused6, 212);
KYI_LOG_AT(block2, 216);
KYI_LOG_AT(block2_length, 224);
KYI_LOG_AT(unused7, 226);
KYI_LOG_AT(block3, 232);
KYI_LOG_AT(block3_length, 240);
KYI_LOG_AT(iftype, 242);
KYI_LOG_AT(unused8, 243);
KYI_LOG_AT(block4, 256);
KYI_LOG_AT(block4_length, 264);
KYI_LOG_AT(unused9, 266);
KYI_LOG_AT(block5, 272);
KYI_LOG_AT(block5_length, 280);
KYI_LOG_AT(unused10, 282);
KYI_LOG_AT(value, 284);
#undef KYI_LOG_AT
static_assert(sizeof(kyi_log_entry) == KYI_LOG_ENTRY_SIZE, "log entry size");
static_assert(sizeof(((kyi_log_entry *)0)->note) == KYI_LOG_NOTE_MAX, "log note size");

#endif
