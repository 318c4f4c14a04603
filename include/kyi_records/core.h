/* Records of the module core: the version record and the filter variable definition. */
#ifndef KYI_RECORDS_CORE_H
#define KYI_RECORDS_CORE_H

#include <stddef.h>
#include <stdint.h>

/* Filled by kyi_get_version. */
struct kyi_version_record {
    char version[104];          /* engine version text, zero-terminated */
    const char *revision;       /* engine revision text, owned by the library */
};
static_assert(offsetof(kyi_version_record, version) == 0, "version record layout");
static_assert(offsetof(kyi_version_record, revision) == 104, "version record layout");
static_assert(sizeof(kyi_version_record) == 112, "version record size");

/* One entry of the array tb_get_filter_var_defs returns; a null name ends the array. */
struct kyi_var_def {
    int32_t value;
    uint8_t unused[12];
    const char *name;
};
static_assert(offsetof(kyi_var_def, value) == 0, "variable definition layout");
static_assert(offsetof(kyi_var_def, name) == 16, "variable definition layout");
static_assert(sizeof(kyi_var_def) == 24, "variable definition size");

/* First 48 bytes of a configuration file. */
struct kyi_config_header {
    uint32_t revision;
    uint32_t unused1;
    uint32_t major;
    uint32_t minor;
    uint32_t sp;
    uint32_t build;
    uint8_t unused2[24];
};
static_assert(offsetof(kyi_config_header, major) == 8, "configuration header layout");
static_assert(offsetof(kyi_config_header, build) == 20, "configuration header layout");
static_assert(sizeof(kyi_config_header) == 48, "configuration header size");

#endif
