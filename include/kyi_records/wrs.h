/* Records of web reputation: URL events, the rating record, web telemetry records, and
 * the kyi_ioctl request codes that fetch URL events and telemetry. Shared by kyi.so and
 * the simulated engine. Integers are little-endian unless a field says otherwise. */
#ifndef KYI_RECORDS_WRS_H
#define KYI_RECORDS_WRS_H

#include <stddef.h>
#include <stdint.h>

/* kyi_ioctl request codes */
constexpr uint32_t KYI_IOCTL_URL_EVENT_V1 = 0x6E47007A;   /* next URL event, version 1 */
constexpr uint32_t KYI_IOCTL_URL_EVENT_V2 = 0x7647007A;   /* next URL event, version 2 */
constexpr uint32_t KYI_IOCTL_WRS_TELEMETRY = 0x8147007A;  /* pending web telemetry */

/* Output buffer of both ioctl requests: one URL event, or a batch of telemetry records. */
constexpr uint32_t KYI_WRS_BUFFER_SIZE = 8192;

/* URL event flags (version 1 knows the first five). */
constexpr uint32_t KYI_URL_METHOD_POST = 0x01;
constexpr uint32_t KYI_URL_METHOD_GET = 0x02;
constexpr uint32_t KYI_URL_IP_V6 = 0x04;
constexpr uint32_t KYI_URL_IS_PROXY = 0x08;
constexpr uint32_t KYI_URL_IS_HTTPS = 0x10;
constexpr uint32_t KYI_URL_IS_SNI = 0x20;

/* URL event, version 2: this header, then the text part: the URI, a separator byte, the
 * host, a separator byte, and the user agent and the referer (each with a separator
 * byte) when their lengths are not 0. */
struct kyi_url_event_v2 {
    uint32_t event_type;        /* 2 */
    uint32_t msg_size;
    uint8_t unused1[4];
    uint32_t req_id;
    uint32_t pid;
    uint8_t port[2];            /* network byte order */
    uint8_t unused2[2];
    uint32_t ipv4;              /* host order, most significant byte first in the text */
    uint8_t ipv6[16];           /* network byte order */
    uint32_t host_len;
    uint32_t uri_len;
    uint32_t user_agent_len;
    uint32_t referer_len;
    uint8_t unused3[32];
    uint32_t flags;             /* KYI_URL_* */
};
static_assert(offsetof(kyi_url_event_v2, msg_size) == 4, "URL event v2 layout");
static_assert(offsetof(kyi_url_event_v2, req_id) == 12, "URL event v2 layout");
static_assert(offsetof(kyi_url_event_v2, pid) == 16, "URL event v2 layout");
static_assert(offsetof(kyi_url_event_v2, port) == 20, "URL event v2 layout");
static_assert(offsetof(kyi_url_event_v2, ipv4) == 24, "URL event v2 layout");
static_assert(offsetof(kyi_url_event_v2, ipv6) == 28, "URL event v2 layout");
static_assert(offsetof(kyi_url_event_v2, host_len) == 44, "URL event v2 layout");
static_assert(offsetof(kyi_url_event_v2, uri_len) == 48, "URL event v2 layout");
static_assert(offsetof(kyi_url_event_v2, user_agent_len) == 52, "URL event v2 layout");
static_assert(offsetof(kyi_url_event_v2, referer_len) == 56, "URL event v2 layout");
static_assert(offsetof(kyi_url_event_v2, flags) == 92, "URL event v2 layout");
static_assert(sizeof(kyi_url_event_v2) == 96, "URL event v2 header size");

/* URL event, version 1: this header, then the URI, a separator byte, the host and a
 * separator byte. */
struct kyi_url_event_v1 {
    uint32_t event_type;        /* 1 */
    uint32_t msg_size;
    uint8_t unused1[4];
    uint32_t req_id;
    uint8_t port[2];            /* network byte order */
    uint8_t unused2[2];
    uint32_t ipv4;
    uint8_t ipv6[16];
    uint32_t host_len;
    uint32_t uri_len;
    uint32_t flags;             /* KYI_URL_*, without KYI_URL_IS_SNI */
};
static_assert(offsetof(kyi_url_event_v1, req_id) == 12, "URL event v1 layout");
static_assert(offsetof(kyi_url_event_v1, port) == 16, "URL event v1 layout");
static_assert(offsetof(kyi_url_event_v1, ipv4) == 20, "URL event v1 layout");
static_assert(offsetof(kyi_url_event_v1, ipv6) == 24, "URL event v1 layout");
static_assert(offsetof(kyi_url_event_v1, host_len) == 40, "URL event v1 layout");
static_assert(offsetof(kyi_url_event_v1, uri_len) == 44, "URL event v1 layout");
static_assert(offsetof(kyi_url_event_v1, flags) == 48, "URL event v1 layout");
static_assert(sizeof(kyi_url_event_v1) == 52, "URL event v1 header size");

/* Rating record handed to kyi_wrs_rate; the engine may change it. */
struct kyi_wrs_rating {
    uint32_t req_id;
    uint32_t rating;
    uint8_t flags;              /* KYI_RATING_* */
    char cfg_link[128];         /* at most 127 bytes, always zero-terminated */
    uint8_t unused[3];
};
static_assert(offsetof(kyi_wrs_rating, rating) == 4, "rating record layout");
static_assert(offsetof(kyi_wrs_rating, flags) == 8, "rating record layout");
static_assert(offsetof(kyi_wrs_rating, cfg_link) == 9, "rating record layout");
static_assert(sizeof(kyi_wrs_rating) == 140, "rating record size");

constexpr uint8_t KYI_RATING_BLOCK = 0x01;
constexpr uint8_t KYI_RATING_LOCALE = 0x02;
constexpr unsigned KYI_RATING_EXTRA_SHIFT = 2;   /* two bits from argument 7 */
constexpr uint8_t KYI_RATING_EXTRA_MASK = 0x0C;
constexpr uint8_t KYI_RATING_FLAG8 = 0x10;       /* argument 8 */

/* Page buffer of kyi_wrs_getpage. */
constexpr uint32_t KYI_WRS_PAGE_SIZE = 2048;

/* Telemetry record: this header, then the URI, a separator byte, the domain and a
 * separator byte. The record occupies body_len + 8 bytes; records follow each other
 * without alignment, so the module reads fields at these offsets, never through the
 * struct. */
struct kyi_wrs_telemetry {
    uint8_t unused1[4];
    uint32_t body_len;          /* record size minus 8 */
    uint32_t uri_len;
    uint32_t domain_len;
    uint32_t pid;
    uint8_t unused2[4];
    uint64_t request_time;
    uint8_t unused3[32];
    uint16_t request;           /* KYI_TELEMETRY_* below */
    uint8_t unused4[6];
};
static_assert(offsetof(kyi_wrs_telemetry, body_len) == 4, "telemetry record layout");
static_assert(offsetof(kyi_wrs_telemetry, uri_len) == 8, "telemetry record layout");
static_assert(offsetof(kyi_wrs_telemetry, domain_len) == 12, "telemetry record layout");
static_assert(offsetof(kyi_wrs_telemetry, pid) == 16, "telemetry record layout");
static_assert(offsetof(kyi_wrs_telemetry, request_time) == 24, "telemetry record layout");
static_assert(offsetof(kyi_wrs_telemetry, request) == 64, "telemetry record layout");
static_assert(sizeof(kyi_wrs_telemetry) == 72, "telemetry record header size");

constexpr uint32_t KYI_TELEMETRY_HEAD = 8;            /* bytes not counted in body_len */
constexpr uint16_t KYI_TELEMETRY_METHOD_MASK = 0x1F;  /* method code, 0 to 31 */
constexpr uint16_t KYI_TELEMETRY_BLOCKED = 0x20;
constexpr unsigned KYI_TELEMETRY_STATUS_SHIFT = 6;    /* HTTP status code, 0 to 1023 */

#endif
