/* Records of configuration and control: the configuration list, the table entry, the
 * variable value area, the trace buffer, the cluster records, the interface list and the
 * application isolation record. Shared by kyi.so and the simulated engine. */
#ifndef KYI_RECORDS_CONFIG_H
#define KYI_RECORDS_CONFIG_H

#include <stddef.h>
#include <stdint.h>

/* ---- configuration list: kyi_list_config fills up to KYI_CONFIG_CAPACITY entries ---- */

#define KYI_CONFIG_CAPACITY 10

struct kyi_config_entry {
    uint32_t sequence;
    uint32_t length;
    uint32_t loadtime;
    uint32_t cleartime;
    uint32_t packet_rules;
    uint32_t payload_rules;
    char name[20];              /* name bytes, reported whole */
};
static_assert(offsetof(kyi_config_entry, sequence) == 0, "configuration entry layout");
static_assert(offsetof(kyi_config_entry, cleartime) == 12, "configuration entry layout");
static_assert(offsetof(kyi_config_entry, payload_rules) == 20, "configuration entry layout");
static_assert(offsetof(kyi_config_entry, name) == 24, "configuration entry layout");
static_assert(sizeof(kyi_config_entry) == 44, "configuration entry size");
static_assert(sizeof(kyi_config_entry) * KYI_CONFIG_CAPACITY == 440, "configuration list size");

/* ---- table entry: kyi_set_table and kyi_get_table ---- */

#define KYI_TABLE_FLAG_NO_VALUE 0x01   /* bit 0 of the flags: the value reads as 0 */

struct kyi_table_entry {
    uint32_t zero;              /* 0 for kyi_set_table */
    char table[256];            /* table name, zero-terminated */
    char key[32];               /* key, zero-terminated */
    uint32_t value;
    uint32_t flags;             /* filled by kyi_get_table */
};
static_assert(offsetof(kyi_table_entry, table) == 4, "table entry layout");
static_assert(offsetof(kyi_table_entry, key) == 260, "table entry layout");
static_assert(offsetof(kyi_table_entry, value) == 292, "table entry layout");
static_assert(offsetof(kyi_table_entry, flags) == 296, "table entry layout");
static_assert(sizeof(kyi_table_entry) == 300, "table entry size");

/* ---- variable value area: kyi_get_var fills it ---- */

struct kyi_var_value {
    uint32_t unused;
    uint32_t value;
};
static_assert(offsetof(kyi_var_value, value) == 4, "variable value layout");
static_assert(sizeof(kyi_var_value) == 8, "variable value size");

/* ---- trace buffer: kyi_set_trace_config and kyi_get_trace_config ---- */

#define KYI_TRACE_SIZE 1024         /* a zero-terminated text of at most 1023 bytes */

/* ---- cluster records: a 4-byte kind, then count fixed entries ---- */

#define KYI_CLUSTER_HEADER_SIZE 4
#define KYI_CLUSTER_UPDATE_KIND 5
#define KYI_CLUSTER_REMOVE_KIND 6

struct kyi_cluster_update_entry {
    char key[17];               /* the width of a MAC address as text */
    char key_end;               /* always zero */
    char value[36];             /* the width of a UUID as text */
    char value_end;             /* always zero */
};
static_assert(offsetof(kyi_cluster_update_entry, value) == 18, "cluster update entry layout");
static_assert(sizeof(kyi_cluster_update_entry) == 55, "cluster update entry size");

struct kyi_cluster_remove_entry {
    char key[36];
    char key_end;               /* always zero */
};
static_assert(sizeof(kyi_cluster_remove_entry) == 37, "cluster remove entry size");

/* ---- interface list: kyi_ifconfig fills it ---- */

#define KYI_INTERFACE_CAPACITY 32

struct kyi_interface_entry {
    uint32_t id;
    uint8_t mac[8];
    uint32_t mac_length;        /* valid bytes of mac */
    char name[132];             /* zero-terminated */
};
static_assert(offsetof(kyi_interface_entry, mac) == 4, "interface entry layout");
static_assert(offsetof(kyi_interface_entry, mac_length) == 12, "interface entry layout");
static_assert(offsetof(kyi_interface_entry, name) == 16, "interface entry layout");
static_assert(sizeof(kyi_interface_entry) == 148, "interface entry size");

struct kyi_interface_list {
    uint16_t count;
    uint16_t unused;
    kyi_interface_entry entries[KYI_INTERFACE_CAPACITY];
};
static_assert(offsetof(kyi_interface_list, entries) == 4, "interface list layout");
static_assert(sizeof(kyi_interface_list) == 4740, "interface list size");

/* ---- interface bypass ---- */

#define KYI_INTERFACE_BYPASS_VAR 120            /* engine variable that takes the mask */
#define KYI_MAC_LIST_PREFIX "MAC_EXCLUSIVE_LIST="
#define KYI_MAC_SIZE 6                           /* bytes of an excluded address */

/* ---- application isolation record: the header, then n unsigned 32-bit pids ---- */

#define KYI_APP_ISOLATION_MAX_PIDS 255

struct kyi_app_isolation_header {
    uint8_t magic0;             /* 0x01 */
    uint8_t magic1;             /* 0x03 */
    uint8_t checks;             /* KYI_CHECK_* bits */
    uint8_t count;              /* number of pids */
};
static_assert(sizeof(kyi_app_isolation_header) == 4, "application isolation header size");

#define KYI_APP_ISOLATION_MAGIC0 0x01
#define KYI_APP_ISOLATION_MAGIC1 0x03
#define KYI_CHECK_TCP_IN 0x01
#define KYI_CHECK_TCP_OUT 0x02
#define KYI_CHECK_UDP_IN 0x04
#define KYI_CHECK_UDP_OUT 0x08

#endif
