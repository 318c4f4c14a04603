/* Simulated engine: configuration and control calls.
 *
 * The default engine keeps a configuration store (the last KYI_CONFIG_CAPACITY
 * configurations loaded, with sequence numbers and times from a simulated clock), engine
 * tables and variables by name and number, the trace text, the settings of the control
 * commands, the cluster entries, a few network interfaces and the isolated processes.
 *
 * Controls (sim.control):
 *   "config_interfaces" {{id=, mac=, name=, mac_length=}, ...}
 *        replaces the interface list (mac_length defaults to #mac); returns the count
 *   "config_set" {driver_available=, agent_life_info=, vm_offline=, clock=}
 *        the default results of the truth-value calls, the clock (seconds)
 *   "config_state" returns {configs=, tz=, vcuuid=, trace=, maintenance=, nsxt=,
 *        clusters={key=value...}, checks=, pids={...}}
 *
 * Steered answers always accept "status" and "error"; the further keys of each call are
 * listed above it. */
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "kyi_records/config.h"
#include "sim.h"

using namespace sim;

namespace {

struct Config {
    uint32_t sequence;
    std::string bytes;
    uint32_t loadtime;
    uint32_t cleartime;
    uint32_t packet_rules;
    uint32_t payload_rules;
    std::string name;
};

struct Interface {
    uint32_t id;
    std::string mac;
    uint32_t mac_length;
    std::string name;
};

std::vector<Config> g_configs;
uint32_t g_next_sequence;
uint32_t g_clock;
std::map<std::pair<std::string, std::string>, uint32_t> g_tables;
std::map<uint32_t, uint32_t> g_vars;
std::string g_trace;
int32_t g_tz;
std::string g_vcuuid;
int64_t g_maintenance, g_nsxt;
int g_driver_available, g_agent_life, g_vm_offline;
std::map<std::string, std::string> g_clusters;
std::vector<Interface> g_interfaces;
uint8_t g_checks;
std::vector<uint32_t> g_pids;

std::string mac_bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

void reset_config() {
    g_configs.clear();
    g_next_sequence = 1;
    g_clock = 1700000000;
    g_tables.clear();
    /* the variables of the default filter variable definitions */
    g_vars = {{1, 0}, {7, 100}, {12, 60}, {33, 1000}, {KYI_INTERFACE_BYPASS_VAR, 0}};
    g_trace.clear();
    g_tz = 0;
    g_vcuuid.clear();
    g_maintenance = g_nsxt = 0;
    g_driver_available = g_agent_life = g_vm_offline = 1;
    g_clusters.clear();
    g_interfaces = {
        {1, mac_bytes({0, 0, 0, 0, 0, 0}), 6, "lo"},
        {2, mac_bytes({0x52, 0x54, 0x00, 0x4b, 0x59, 0x01}), 6, "eth0"},
        {3, mac_bytes({0x52, 0x54, 0x00, 0x4b, 0x59, 0x02}), 6, "eth1"},
    };
    g_checks = 0;
    g_pids.clear();
}
OnReset g_reset(reset_config);

std::string field_text(const char *field, size_t width) { return std::string(field, strnlen(field, width)); }

uint32_t count_lines(const std::string &text, const char *start) {
    uint32_t n = 0;
    size_t len = strlen(start);
    for (size_t pos = 0; pos < text.size();) {
        if (text.compare(pos, len, start) == 0) n++;
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return n;
}

/* the integer result of a truth-value call that was steered: "result" (default 0) */
int steered_result(kyi_handle_t *h, const Value &a) {
    answer_status(h, a);
    return (int)a.integer_or("result", 0);
}

std::vector<Interface> parse_interfaces(const std::vector<Value> &items) {
    std::vector<Interface> out;
    for (const Value &v : items) {
        Interface i;
        i.id = (uint32_t)v.integer_or("id", 0);
        const std::string *mac = v.bytes_of("mac");
        i.mac = mac != nullptr ? *mac : std::string();
        i.mac_length = (uint32_t)v.integer_or("mac_length", (int64_t)i.mac.size());
        const std::string *name = v.bytes_of("name");
        i.name = name != nullptr ? *name : std::string();
        out.push_back(i);
    }
    return out;
}

void write_interfaces(kyi_interface_list *list, const std::vector<Interface> &from) {
    size_t n = from.size() < KYI_INTERFACE_CAPACITY ? from.size() : KYI_INTERFACE_CAPACITY;
    for (size_t i = 0; i < n; i++) {
        const Interface &in = from[i];
        kyi_interface_entry *e = &list->entries[i];
        memset(e, 0, sizeof *e);
        e->id = in.id;
        memcpy(e->mac, in.mac.data(), in.mac.size() < sizeof e->mac ? in.mac.size() : sizeof e->mac);
        e->mac_length = in.mac_length;
        memcpy(e->name, in.name.data(), in.name.size() < sizeof e->name ? in.name.size() : sizeof e->name);
    }
    list->count = (uint16_t)n;
}

Value interfaces_control(const Value &args) {
    g_interfaces = parse_interfaces(args.list);
    return Value::integer((int64_t)g_interfaces.size());
}
Control g_interfaces_control("config_interfaces", interfaces_control);

Value set_control(const Value &args) {
    g_driver_available = (int)args.integer_or("driver_available", g_driver_available);
    g_agent_life = (int)args.integer_or("agent_life_info", g_agent_life);
    g_vm_offline = (int)args.integer_or("vm_offline", g_vm_offline);
    g_clock = (uint32_t)args.integer_or("clock", g_clock);
    return Value();
}
Control g_set_control("config_set", set_control);

Value state_control(const Value &) {
    Value v = Value::new_map();
    v.set("configs", (int64_t)g_configs.size()).set("tz", g_tz);
    v.set("vcuuid", Value::bytes(g_vcuuid)).set("trace", Value::bytes(g_trace));
    v.set("maintenance", g_maintenance).set("nsxt", g_nsxt);
    Value clusters = Value::new_map();
    for (const auto &kv : g_clusters) clusters.set(kv.first.c_str(), Value::bytes(kv.second));
    v.set("clusters", clusters);
    Value pids = Value::new_list();
    for (uint32_t p : g_pids) pids.push(Value::integer(p));
    v.set("checks", g_checks).set("pids", pids);
    return v;
}
Control g_state_control("config_state", state_control);

}  // namespace

extern "C" {

/* ---- configuration ---- */

/* Journal: "length", "bytes". The default engine refuses an empty configuration. */
int kyi_load_config(kyi_handle_t *h, const void *bytes, uint32_t length) {
    SIM_REPLAY(kyi_load_config, h, bytes, length);
    Value &j = journal("kyi_load_config", h);
    j.set("length", length);
    if (bytes != nullptr) j.set_bytes("bytes", bytes, length);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_load_config")) return answer_status(h, *a);
    if (length == 0) return fail(h, "configuration is empty");
    Config c;
    c.sequence = g_next_sequence++;
    c.bytes.assign((const char *)bytes, length);
    c.loadtime = ++g_clock;
    c.cleartime = 0;
    c.packet_rules = count_lines(c.bytes, "packet");
    c.payload_rules = count_lines(c.bytes, "payload");
    c.name = "config-" + std::to_string(c.sequence);
    if (!g_configs.empty()) g_configs.back().cleartime = c.loadtime;   /* superseded */
    g_configs.push_back(c);
    if (g_configs.size() > KYI_CONFIG_CAPACITY) g_configs.erase(g_configs.begin());
    return 0;
}

static AnswerKeys kyi_list_config_keys("kyi_list_config", "record count");
/* Journal: "capacity" (the count on entry). Answer keys: "record" (bytes of the entry
 * array, cut to capacity entries), "count" (written back as it is, default the number of
 * whole entries in "record" within the capacity). */
int kyi_list_config(kyi_handle_t *h, void *entries, uint32_t *count) {
    SIM_REPLAY(kyi_list_config, h, entries, count);
    Value &j = journal("kyi_list_config", h);
    j.set("capacity", *count);
    if (!enter(h)) return -1;
    size_t capacity = *count;
    if (const Value *a = answer("kyi_list_config")) {
        int status = answer_status(h, *a);
        answer_record(*a, "record", entries, capacity * sizeof(kyi_config_entry));
        const std::string *r = a->bytes_of("record");
        size_t whole = r != nullptr ? r->size() / sizeof(kyi_config_entry) : 0;
        *count = (uint32_t)a->integer_or("count", (int64_t)(whole < capacity ? whole : capacity));
        return status;
    }
    size_t n = g_configs.size() < capacity ? g_configs.size() : capacity;
    kyi_config_entry *out = (kyi_config_entry *)entries;
    for (size_t i = 0; i < n; i++) {
        const Config &c = g_configs[i];
        memset(&out[i], 0, sizeof out[i]);
        out[i].sequence = c.sequence;
        out[i].length = (uint32_t)c.bytes.size();
        out[i].loadtime = c.loadtime;
        out[i].cleartime = c.cleartime;
        out[i].packet_rules = c.packet_rules;
        out[i].payload_rules = c.payload_rules;
        memcpy(out[i].name, c.name.data(), c.name.size() < sizeof out[i].name ? c.name.size() : sizeof out[i].name);
    }
    *count = (uint32_t)n;
    return 0;
}

int kyi_clear_config(kyi_handle_t *h) {
    SIM_REPLAY(kyi_clear_config, h);
    journal("kyi_clear_config", h);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_clear_config")) return answer_status(h, *a);
    g_configs.clear();
    ++g_clock;
    return 0;
}

/* ---- tables, variables, trace ---- */

/* Journal: "record" (the 300 bytes), "table", "key", "value". The default engine
 * refuses an empty table name. */
int kyi_set_table(kyi_handle_t *h, void *table_entry) {
    SIM_REPLAY(kyi_set_table, h, table_entry);
    const kyi_table_entry *rec = (const kyi_table_entry *)table_entry;
    Value &j = journal("kyi_set_table", h);
    j.set_bytes("record", rec, sizeof *rec);
    std::string table = field_text(rec->table, sizeof rec->table);
    std::string key = field_text(rec->key, sizeof rec->key);
    j.set("table", Value::bytes(table)).set("key", Value::bytes(key)).set("value", rec->value);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_table")) return answer_status(h, *a);
    if (table.empty()) return fail(h, "table name is empty");
    g_tables[{table, key}] = rec->value;
    return 0;
}

static AnswerKeys kyi_get_table_keys("kyi_get_table", "record value flags");
/* Journal: "record", "table", "key". Answer keys: "record" (the 300 bytes written back),
 * then "value" and "flags" into their fields. The default engine answers a key it does
 * not hold with flag bit 0 set (and a value field of all ones). */
int kyi_get_table(kyi_handle_t *h, void *table_entry) {
    SIM_REPLAY(kyi_get_table, h, table_entry);
    kyi_table_entry *rec = (kyi_table_entry *)table_entry;
    Value &j = journal("kyi_get_table", h);
    j.set_bytes("record", rec, sizeof *rec);
    std::string table = field_text(rec->table, sizeof rec->table);
    std::string key = field_text(rec->key, sizeof rec->key);
    j.set("table", Value::bytes(table)).set("key", Value::bytes(key));
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_get_table")) {
        int status = answer_status(h, *a);
        answer_record(*a, "record", rec, sizeof *rec);
        rec->value = (uint32_t)a->integer_or("value", rec->value);
        rec->flags = (uint32_t)a->integer_or("flags", rec->flags);
        return status;
    }
    auto it = g_tables.find({table, key});
    rec->value = it != g_tables.end() ? it->second : UINT32_MAX;
    rec->flags = it != g_tables.end() ? 0 : KYI_TABLE_FLAG_NO_VALUE;
    return 0;
}

/* Journal: "number", "value". */
int kyi_set_var(kyi_handle_t *h, uint32_t number, uint32_t value) {
    SIM_REPLAY(kyi_set_var, h, number, value);
    Value &j = journal("kyi_set_var", h);
    j.set("number", number).set("value", value);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_var")) return answer_status(h, *a);
    g_vars[number] = value;
    return 0;
}

static AnswerKeys kyi_get_var_keys("kyi_get_var", "record value");
/* Journal: "number". Answer keys: "record" (the 8 bytes), then "value" (the word at
 * offset 4). The default engine fails for a variable it does not know; it puts the
 * number into the first word. */
int kyi_get_var(kyi_handle_t *h, uint32_t number, void *value_area) {
    SIM_REPLAY(kyi_get_var, h, number, value_area);
    kyi_var_value *area = (kyi_var_value *)value_area;
    Value &j = journal("kyi_get_var", h);
    j.set("number", number);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_get_var")) {
        int status = answer_status(h, *a);
        answer_record(*a, "record", area, sizeof *area);
        area->value = (uint32_t)a->integer_or("value", area->value);
        return status;
    }
    auto it = g_vars.find(number);
    if (it == g_vars.end()) return fail(h, ("unknown variable " + std::to_string(number)).c_str());
    area->unused = number;
    area->value = it->second;
    return 0;
}

/* Journal: "record" (the 1024 bytes), "text" (up to the first zero byte). */
int kyi_set_trace_config(kyi_handle_t *h, char *trace) {
    SIM_REPLAY(kyi_set_trace_config, h, trace);
    Value &j = journal("kyi_set_trace_config", h);
    j.set_bytes("record", trace, KYI_TRACE_SIZE);
    std::string text = field_text(trace, KYI_TRACE_SIZE);
    j.set("text", Value::bytes(text));
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_trace_config")) return answer_status(h, *a);
    g_trace = text;
    return 0;
}

static AnswerKeys kyi_get_trace_config_keys("kyi_get_trace_config", "record text");
/* Answer keys: "record" (bytes written as they are, from offset 0; the rest of the
 * buffer is left untouched, so 1024 bytes without a zero byte are possible), "text"
 * (written with its zero byte, cut to 1023). Neither: nothing is written. */
int kyi_get_trace_config(kyi_handle_t *h, char *trace) {
    SIM_REPLAY(kyi_get_trace_config, h, trace);
    journal("kyi_get_trace_config", h);
    if (!enter(h)) return -1;
    const std::string *text = &g_trace;
    if (const Value *a = answer("kyi_get_trace_config")) {
        int status = answer_status(h, *a);
        if (const std::string *r = a->bytes_of("record"))
            memcpy(trace, r->data(), r->size() < KYI_TRACE_SIZE ? r->size() : KYI_TRACE_SIZE);
        text = a->bytes_of("text");
        if (text == nullptr) return status;
    }
    size_t n = text->size() < KYI_TRACE_SIZE - 1 ? text->size() : KYI_TRACE_SIZE - 1;
    memcpy(trace, text->data(), n);
    trace[n] = '\0';
    return 0;
}

/* ---- control commands ---- */

/* Journal: "tz". */
int kyi_set_tz(kyi_handle_t *h, int32_t tz) {
    SIM_REPLAY(kyi_set_tz, h, tz);
    Value &j = journal("kyi_set_tz", h);
    j.set("tz", tz);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_tz")) return answer_status(h, *a);
    g_tz = tz;
    return 0;
}

/* Journal: "text". */
int kyi_set_vcuuid(kyi_handle_t *h, const char *text) {
    SIM_REPLAY(kyi_set_vcuuid, h, text);
    Value &j = journal("kyi_set_vcuuid", h);
    j.set_text("text", text);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_vcuuid")) return answer_status(h, *a);
    g_vcuuid = text;
    return 0;
}

int kyi_create_nsxt_filter(kyi_handle_t *h) {
    SIM_REPLAY(kyi_create_nsxt_filter, h);
    journal("kyi_create_nsxt_filter", h);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_create_nsxt_filter")) return answer_status(h, *a);
    g_nsxt++;
    return 0;
}

int kyi_run_maintenance(kyi_handle_t *h) {
    SIM_REPLAY(kyi_run_maintenance, h);
    journal("kyi_run_maintenance", h);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_run_maintenance")) return answer_status(h, *a);
    g_maintenance++;
    return 0;
}

static AnswerKeys kyi_driver_available_keys("kyi_driver_available", "result");
/* The truth-value calls take the answer key "result" (the integer returned, default 0). */
int kyi_driver_available(kyi_handle_t *h) {
    SIM_REPLAY(kyi_driver_available, h);
    journal("kyi_driver_available", h);
    if (!enter(h)) return 0;
    if (const Value *a = answer("kyi_driver_available")) return steered_result(h, *a);
    return g_driver_available;
}

static AnswerKeys kyi_agent_life_info_keys("kyi_agent_life_info", "result");
/* Journal: "value". */
int kyi_agent_life_info(kyi_handle_t *h, int32_t value) {
    SIM_REPLAY(kyi_agent_life_info, h, value);
    Value &j = journal("kyi_agent_life_info", h);
    j.set("value", value);
    if (!enter(h)) return 0;
    if (const Value *a = answer("kyi_agent_life_info")) return steered_result(h, *a);
    return g_agent_life;
}

static AnswerKeys kyi_vm_offline_keys("kyi_vm_offline", "result");
int kyi_vm_offline(kyi_handle_t *h) {
    SIM_REPLAY(kyi_vm_offline, h);
    journal("kyi_vm_offline", h);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_vm_offline")) return steered_result(h, *a);
    return g_vm_offline;
}

/* Journal of both cluster calls: "length", "record" (length bytes, when length is at
 * least the 4-byte kind). The default engine returns 0 for a record whose kind or length
 * does not fit the call, else 1. */
static bool cluster_record(const char *call, kyi_handle_t *h, int64_t length, const void *record,
                           uint32_t kind, size_t each) {
    Value &j = journal(call, h);
    j.set("length", length);
    if (length < KYI_CLUSTER_HEADER_SIZE) return false;
    j.set_bytes("record", record, (size_t)length);
    uint32_t got;
    memcpy(&got, record, sizeof got);
    return got == kind && (length - KYI_CLUSTER_HEADER_SIZE) % (int64_t)each == 0;
}

static AnswerKeys kyi_cluster_update_keys("kyi_cluster_update", "result");
int kyi_cluster_update(kyi_handle_t *h, int64_t length, void *record) {
    SIM_REPLAY(kyi_cluster_update, h, length, record);
    bool ok = cluster_record("kyi_cluster_update", h, length, record, KYI_CLUSTER_UPDATE_KIND,
                             sizeof(kyi_cluster_update_entry));
    if (!enter(h)) return 0;
    if (const Value *a = answer("kyi_cluster_update")) return steered_result(h, *a);
    if (!ok) return 0;
    const kyi_cluster_update_entry *e =
        (const kyi_cluster_update_entry *)((const char *)record + KYI_CLUSTER_HEADER_SIZE);
    size_t n = (size_t)(length - KYI_CLUSTER_HEADER_SIZE) / sizeof *e;
    for (size_t i = 0; i < n; i++)
        if (e[i].key[0] != '\0')
            g_clusters[field_text(e[i].key, sizeof e[i].key)] = field_text(e[i].value, sizeof e[i].value);
    return 1;
}

static AnswerKeys kyi_cluster_remove_keys("kyi_cluster_remove", "result");
int kyi_cluster_remove(kyi_handle_t *h, int64_t length, void *record) {
    SIM_REPLAY(kyi_cluster_remove, h, length, record);
    bool ok = cluster_record("kyi_cluster_remove", h, length, record, KYI_CLUSTER_REMOVE_KIND,
                             sizeof(kyi_cluster_remove_entry));
    if (!enter(h)) return 0;
    if (const Value *a = answer("kyi_cluster_remove")) return steered_result(h, *a);
    if (!ok) return 0;
    const kyi_cluster_remove_entry *e =
        (const kyi_cluster_remove_entry *)((const char *)record + KYI_CLUSTER_HEADER_SIZE);
    size_t n = (size_t)(length - KYI_CLUSTER_HEADER_SIZE) / sizeof *e;
    for (size_t i = 0; i < n; i++) g_clusters.erase(field_text(e[i].key, sizeof e[i].key));
    return 1;
}

/* ---- interfaces, application isolation ---- */

static AnswerKeys kyi_ifconfig_keys("kyi_ifconfig",
    "record interfaces interfaces.id interfaces.mac interfaces.mac_length interfaces.name count");
/* Answer keys: "record" (raw bytes of the 4740-byte list), then "interfaces" (a list of
 * {id=, mac=, name=, mac_length=} written as entries, up to the list's capacity, setting
 * the count), then "count" (written at offset 0 as it is, up to 65535). */
int kyi_ifconfig(kyi_handle_t *h, void *interface_list) {
    SIM_REPLAY(kyi_ifconfig, h, interface_list);
    journal("kyi_ifconfig", h);
    if (!enter(h)) return -1;
    kyi_interface_list *list = (kyi_interface_list *)interface_list;
    const Value *a = answer("kyi_ifconfig");
    if (a == nullptr) {
        write_interfaces(list, g_interfaces);
        return 0;
    }
    int status = answer_status(h, *a);
    answer_record(*a, "record", list, sizeof *list);
    if (const std::vector<Value> *items = a->list_of("interfaces"))
        write_interfaces(list, parse_interfaces(*items));
    if (a->has("count")) list->count = (uint16_t)a->integer_or("count", 0);
    return status;
}

/* Journal: "record" (length bytes), "length". The default engine refuses a record whose
 * header or length is wrong, else it keeps the checks and the pids. */
int kyi_set_application_isolation(kyi_handle_t *h, const void *record, uint32_t length) {
    SIM_REPLAY(kyi_set_application_isolation, h, record, length);
    Value &j = journal("kyi_set_application_isolation", h);
    j.set("length", length);
    j.set_bytes("record", record, length);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_application_isolation")) return answer_status(h, *a);
    kyi_app_isolation_header hdr;
    if (length < sizeof hdr) return fail(h, "isolation record too short");
    memcpy(&hdr, record, sizeof hdr);
    if (hdr.magic0 != KYI_APP_ISOLATION_MAGIC0 || hdr.magic1 != KYI_APP_ISOLATION_MAGIC1 ||
        length != sizeof hdr + 4u * hdr.count)
        return fail(h, "malformed isolation record");
    g_checks = hdr.checks;
    g_pids.resize(hdr.count);
    if (hdr.count != 0) memcpy(g_pids.data(), (const char *)record + sizeof hdr, 4u * hdr.count);
    return 0;
}

}  // extern "C"
