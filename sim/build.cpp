/* Simulated engine: record builders, and the refusals of controls and builders.
 *
 * A builder turns a map of named fields into the bytes of one engine record, laid out
 * through the same structs (the headers in include/kyi_records) that the module reads,
 * so the two cannot disagree silently. Field names are those of the module's decoded results;
 * every field has a default, so a test names only what it checks. Fields that lie
 * (lengths, counts, sizes) can be given too, to build records the module must refuse.
 * kyisim offers each builder as sim.<name>(fields). Builders of records that only one
 * subsystem's engine knows live in that unit (wrs.cpp, tls.cpp).
 *
 * Builders here:
 *   log_entry   the 288-byte log entry record (IPv4 or IPv6 packet)
 *   log_push    builds a log entry from its fields and queues it (control log_push)
 *   hash_event  a log entry record as parse_hashevent reads it
 *   interface_list, config_list, udso_counts, udso_entry (also the end-of-list and
 *   clear records), scan_metrics
 */
#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>

#include "kyi_records/config.h"
#include "kyi_records/logs.h"
#include "kyi_records/scan.h"
#include "kyi_records/udso.h"
#include "sim.h"

namespace sim {

/* ---- registry and refusals ---- */

static std::map<std::string, BuildFn> &builders() {
    static std::map<std::string, BuildFn> m;
    return m;
}

Builder::Builder(const char *name, BuildFn fn) { builders()[name] = fn; }

void each_builder(BuilderVisit fn, void *ctx) {
    for (const auto &b : builders()) fn(b.first.c_str(), ctx);
}

bool call_builder(const char *name, const Value &fields, Value *result) {
    boot();
    auto it = builders().find(name);
    if (it == builders().end()) return false;
    *result = it->second(fields);
    return true;
}

static char g_refusal[256];
static bool g_refused;

void refuse(const char *fmt, ...) {
    if (g_refused) return;   /* the first reason is the one reported */
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_refusal, sizeof g_refusal, fmt, ap);
    va_end(ap);
    g_refused = true;
}

const char *refusal() { return g_refused ? g_refusal : nullptr; }
void clear_refusal() { g_refused = false; }

}  // namespace sim

using namespace sim;

namespace {

/* ---- field helpers ---- */

std::string text_or(const Value &f, const char *key, const char *fallback) {
    const std::string *s = f.bytes_of(key);
    return s != nullptr ? *s : std::string(fallback);
}

/* A text into a fixed field, cut to its width, the rest zero. */
void put_text(void *field, size_t width, const std::string &s) {
    memset(field, 0, width);
    memcpy(field, s.data(), s.size() < width ? s.size() : width);
}

bool flag_field(const Value &f, const char *key) { return f.integer_or(key, 0) != 0; }

/* "52-54-00-ab-cd-ef" or "52:54:00:ab:cd:ef" into six bytes. */
void put_mac(uint8_t out[6], const Value &f, const char *key, const char *fallback) {
    std::string s = text_or(f, key, fallback);
    unsigned b[6];
    char sep[5];
    if (sscanf(s.c_str(), "%2x%c%2x%c%2x%c%2x%c%2x%c%2x", &b[0], &sep[0], &b[1], &sep[1],
               &b[2], &sep[2], &b[3], &sep[3], &b[4], &sep[4], &b[5]) != 11) {
        refuse("%s: '%s' is not a MAC address (xx-xx-xx-xx-xx-xx)", key, s.c_str());
        return;
    }
    for (int i = 0; i < 6; i++) out[i] = (uint8_t)b[i];
}

/* An address text: 4 bytes for IPv4, 16 for IPv6 (*v6 set), network byte order. */
void parse_ip(uint8_t out[16], bool *v6, const Value &f, const char *key, const char *fallback) {
    std::string s = text_or(f, key, fallback);
    memset(out, 0, 16);
    *v6 = inet_pton(AF_INET6, s.c_str(), out) == 1;
    if (!*v6 && inet_pton(AF_INET, s.c_str(), out) != 1)
        refuse("%s: '%s' is neither an IPv4 nor an IPv6 address", key, s.c_str());
}

/* ---- log entries ---- */

const uint8_t ipv4_head[12] = {0x45, 0x00, 0x00, 0x34, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x06, 0, 0};
const uint8_t ipv6_head[8] = {0x60, 0x00, 0x00, 0x00, 0x00, 0x08, 0x3a, 0xff};

/* Sum of the data block lengths a log record will carry: "lengths" where given, else
 * the size of each of "blocks". */
uint32_t block_lengths(const Value &f) {
    const std::vector<Value> *blocks = f.list_of("blocks");
    const std::vector<Value> *lengths = f.list_of("lengths");
    uint32_t sum = 0;
    for (size_t i = 0; i < KYI_LOG_BLOCKS; i++) {
        if (lengths != nullptr && i < lengths->size() && (*lengths)[i].kind == Value::INT)
            sum += (uint16_t)(*lengths)[i].i;
        else if (blocks != nullptr && i < blocks->size())
            sum += (uint16_t)(*blocks)[i].s.size();
    }
    return sum;
}

/* Fields: the names of h:logparse (ignore, ssl, merged, policyId, interfaceType, action,
 * status, id, count, pos, note, pid, smac, dmac, sip, dip), sip and dip in IPv4 or IPv6
 * text (IPv6: an IPv6 header, address flag IPv6), and value, flags (the whole flags
 * word, instead of ignore/ssl/merged), part6_length. The record size matches the part
 * lengths (blocks/lengths, as log_push takes them) unless record_size is given;
 * entry_size and note_length may be given to build a record that lies. Defaults: the
 * engine's own entry, a blocked ssh connection. */
Value log_entry(const Value &f) {
    kyi_log_entry e;
    memset(&e, 0, sizeof e);
    e.entry_size = (uint32_t)f.integer_or("entry_size", KYI_LOG_ENTRY_CORE_SIZE);
    e.action = (int16_t)f.integer_or("action", 2);
    e.status = (int16_t)f.integer_or("status", 1);
    e.id = (uint32_t)f.integer_or("id", 40001);
    e.pos = (uint16_t)f.integer_or("pos", 12);
    std::string note = text_or(f, "note", "block ssh");
    if (note.size() > KYI_LOG_NOTE_MAX && !f.has("note_length"))
        refuse("note: %zu bytes, the record holds %d", note.size(), KYI_LOG_NOTE_MAX);
    put_text(e.note, sizeof e.note, note);
    e.note_length = (uint16_t)f.integer_or("note_length", (int64_t)note.size());
    e.part6_length = (uint16_t)f.integer_or("part6_length", 0);
    uint16_t flags = (flag_field(f, "ignore") ? KYI_LOG_FLAG_IGNORE : 0) |
                     (flag_field(f, "ssl") ? KYI_LOG_FLAG_SSL : 0) |
                     (flag_field(f, "merged") ? KYI_LOG_FLAG_MERGED : 0);
    e.flags = (uint16_t)f.integer_or("flags", flags);
    e.count = (uint32_t)f.integer_or("count", 1);
    e.policy_id = (uint16_t)f.integer_or("policyId", 1007);
    put_mac(e.dmac, f, "dmac", "00-1a-2b-3c-4d-5e");
    put_mac(e.smac, f, "smac", "52-54-00-ab-cd-ef");
    uint8_t sip[16], dip[16];
    bool sip6, dip6;
    parse_ip(sip, &sip6, f, "sip", "192.168.0.10");
    parse_ip(dip, &dip6, f, "dip", "10.0.0.5");
    if (sip6 != dip6) refuse("sip and dip: one IPv4 and one IPv6 address");
    uint8_t *packet = e.ip_head;   /* the IP header, from offset 140 */
    if (dip6) {
        e.addr_flags = KYI_LOG_ADDR_IPV6;
        e.ether_type[0] = 0x86, e.ether_type[1] = 0xdd;
        memcpy(packet, ipv6_head, sizeof ipv6_head);
        memcpy(packet + 8, sip, 16);                 /* offset 148 */
        memcpy(e.dip6, dip, 16);                     /* offset 164 */
    } else {
        e.addr_flags = KYI_LOG_ADDR_IPV4;
        e.ether_type[0] = 0x08, e.ether_type[1] = 0x00;
        memcpy(packet, ipv4_head, sizeof ipv4_head);
        memcpy(e.sip, sip, 4);
        memcpy(e.dip, dip, 4);
    }
    e.pid = (uint32_t)f.integer_or("pid", 812);
    e.iftype = (uint8_t)f.integer_or("interfaceType", 1);
    e.value = (uint32_t)f.integer_or("value", 3);
    int64_t parts = (int64_t)KYI_LOG_ENTRY_CORE_SIZE + block_lengths(f) + e.part6_length - 16;
    e.record_size = (uint32_t)f.integer_or("record_size", parts);
    return Value::bytes(&e, sizeof e);
}
Builder b_log_entry("log_entry", log_entry);

/* Queues a log record: the fields of log_entry build its entry (unless "record" holds
 * bytes already), and the keys of a log record (blocks, nulls, lengths, data, data_null,
 * data_length, raw, pending) go to control log_push with it. */
Value log_push(const Value &f) {
    Value args = f;
    if (!f.has("record")) args.set("record", log_entry(f));
    if (refusal() != nullptr) return Value();   /* nothing queued */
    Value count;
    call_control("log_push", args, &count);
    return count;
}
Builder b_log_push("log_push", log_push);

/* Fields: the names of kyi.parse_hashevent: ip (IPv4 or IPv6 text, the entry's
 * destination), detectOnly (1: action 6), pid; and action, to give the action word
 * itself. The rest is a log entry's default. */
Value hash_event(const Value &f) {
    Value e = Value::new_map();
    std::string ip = text_or(f, "ip", "203.0.113.9");
    bool v6 = ip.find(':') != std::string::npos;
    e.set("dip", Value::bytes(ip)).set("sip", Value::bytes(v6 ? "::1" : "127.0.0.1"));
    e.set("action", f.integer_or("action", flag_field(f, "detectOnly") ? KYI_HASH_ACTION_DETECT : 2));
    e.set("pid", f.integer_or("pid", 812));
    return log_entry(e);
}
Builder b_hash_event("hash_event", hash_event);

/* ---- configuration and control ---- */

/* Fields: interfaces, a list of {id=, mac=, name=, mac_length=} (h:ifconfig's names;
 * mac is bytes, mac_length defaults to #mac), and count (default: the list's length).
 * The whole 4740-byte list, for the answer key "record" of kyi_ifconfig. */
Value interface_list(const Value &f) {
    kyi_interface_list l;
    memset(&l, 0, sizeof l);
    const std::vector<Value> *items = f.list_of("interfaces");
    size_t n = items != nullptr ? items->size() : 0;
    if (n > KYI_INTERFACE_CAPACITY) refuse("interfaces: %zu, the list holds %d", n, KYI_INTERFACE_CAPACITY);
    for (size_t i = 0; i < n && i < KYI_INTERFACE_CAPACITY; i++) {
        const Value &it = (*items)[i];
        kyi_interface_entry &e = l.entries[i];
        std::string mac = text_or(it, "mac", ""), name = text_or(it, "name", "");
        if (mac.size() > sizeof e.mac) refuse("mac: %zu bytes, an entry holds %zu", mac.size(), sizeof e.mac);
        if (name.size() >= sizeof e.name)
            refuse("name: %zu bytes, an entry holds %zu", name.size(), sizeof e.name - 1);
        e.id = (uint32_t)it.integer_or("id", (int64_t)i + 1);
        put_text(e.mac, sizeof e.mac, mac);
        e.mac_length = (uint32_t)it.integer_or("mac_length", (int64_t)mac.size());
        put_text(e.name, sizeof e.name - 1, name);
    }
    l.count = (uint16_t)f.integer_or("count", (int64_t)n);
    return Value::bytes(&l, sizeof l);
}
Builder b_interface_list("interface_list", interface_list);

/* Fields: configs, a list of {sequence=, length=, loadtime=, cleartime=, packet_rules=,
 * payload_rules=, name=} (h:list_config's names). The entry array, for the answer key
 * "record" of kyi_list_config. */
Value config_list(const Value &f) {
    const std::vector<Value> *items = f.list_of("configs");
    size_t n = items != nullptr ? items->size() : 0;
    if (n > KYI_CONFIG_CAPACITY) refuse("configs: %zu, the list holds %d", n, KYI_CONFIG_CAPACITY);
    std::string out;
    for (size_t i = 0; i < n && i < KYI_CONFIG_CAPACITY; i++) {
        const Value &it = (*items)[i];
        kyi_config_entry e;
        memset(&e, 0, sizeof e);
        std::string name = text_or(it, "name", "");
        if (name.size() > sizeof e.name)
            refuse("name: %zu bytes, an entry holds %zu", name.size(), sizeof e.name);
        e.sequence = (uint32_t)it.integer_or("sequence", (int64_t)i + 1);
        e.length = (uint32_t)it.integer_or("length", 0);
        e.loadtime = (uint32_t)it.integer_or("loadtime", 0);
        e.cleartime = (uint32_t)it.integer_or("cleartime", 0);
        e.packet_rules = (uint32_t)it.integer_or("packet_rules", 0);
        e.payload_rules = (uint32_t)it.integer_or("payload_rules", 0);
        put_text(e.name, sizeof e.name, name);
        out.append((const char *)&e, sizeof e);
    }
    return Value::bytes(out);
}
Builder b_config_list("config_list", config_list);

/* ---- suspicious objects ---- */

/* Fields: ipv4, ipv6, domain (h:get_udso's names). The 12-byte count record. */
Value udso_counts(const Value &f) {
    kyi_udso_counts c;
    c.ipv4 = (uint32_t)f.integer_or("ipv4", 0);
    c.ipv6 = (uint32_t)f.integer_or("ipv6", 0);
    c.domain = (uint32_t)f.integer_or("domain", 0);
    return Value::bytes(&c, sizeof c);
}
Builder b_udso_counts("udso_counts", udso_counts);

/* Fields: type ("ipv4", "ipv6", "domain"); kind: "entry" (the default), "end" (the
 * end-of-list record) or "clear" (the clear record); and of an entry of h:set_udso
 * subtype ("udso" or "vaso"), action, ruleId, expiredUtcTime, riskLevel, data. The
 * record as the module hands it to kyi_set_udso, to compare with the journal: an entry
 * (flags 8 plus the subtype bit, 1 udso or 2 vaso) with its data and a zero byte, or the
 * bare header of an end-of-list (flags 0) or clear (flags 4) record. */
Value udso_entry(const Value &f) {
    static const char *const types[] = {"ipv4", "ipv6", "domain"};
    std::string type = text_or(f, "type", "ipv4"), kind = text_or(f, "kind", "entry");
    kyi_udso_record r;
    memset(&r, 0, sizeof r);
    r.one = 1;
    for (uint32_t i = 0; i < 3; i++)
        if (type == types[i]) r.type = KYI_UDSO_IPV4 + i;
    if (r.type == 0) refuse("type: '%s' is not ipv4, ipv6 or domain", type.c_str());
    if (kind == "end" || kind == "clear") {
        r.flags = kind == "end" ? KYI_UDSO_END : KYI_UDSO_CLEAR;
        return Value::bytes(&r, sizeof r);
    }
    if (kind != "entry") refuse("kind: '%s' is not entry, end or clear", kind.c_str());
    std::string data = text_or(f, "data", "");
    r.flags = KYI_UDSO_ENTRY | (text_or(f, "subtype", "udso") == "vaso" ? KYI_UDSO_SUB_VASO : KYI_UDSO_SUB_UDSO);
    r.action = (uint32_t)f.integer_or("action", 0);
    int64_t rule = f.integer_or("ruleId", 0);
    r.rule_id = rule == 0 ? KYI_UDSO_RULE_NONE : (uint32_t)rule;
    int64_t expiry = f.integer_or("expiredUtcTime", -1);
    r.expired_utc_time = expiry == -1 ? 0 : (uint32_t)expiry;
    r.risk_level = (uint32_t)f.integer_or("riskLevel", 0);
    r.length = (uint32_t)data.size();
    std::string out((const char *)&r, sizeof r);
    out += data;
    out += '\0';
    return Value::bytes(out);
}
Builder b_udso_entry("udso_entry", udso_entry);

/* ---- scan metrics ---- */

/* Fields: flags (the direction word as the engine leaves it, default 1), port,
 * values_per_entry (default: the values of the first entry), entry_count (default: the
 * entries given), entries: a list of {dst_port=, flags=, values = {...}} (h:get_scan_metrics'
 * names). The whole query record, for the answer key "record" of kyi_get_scan_metrics. */
Value scan_metrics(const Value &f) {
    kyi_scan_metrics_query q;
    memset(&q, 0, sizeof q);
    q.one = 1;
    q.flags = (uint32_t)f.integer_or("flags", KYI_SCAN_TCP_IN);
    q.port = (uint16_t)f.integer_or("port", 0);
    const std::vector<Value> *items = f.list_of("entries");
    size_t n = items != nullptr ? items->size() : 0;
    if (n > KYI_SCAN_METRIC_ENTRIES) refuse("entries: %zu, the record holds %d", n, KYI_SCAN_METRIC_ENTRIES);
    size_t nvalues = 0;
    for (size_t i = 0; i < n && i < KYI_SCAN_METRIC_ENTRIES; i++) {
        const Value &it = (*items)[i];
        kyi_scan_metrics_entry &e = q.entries[i];
        e.dst_port = (uint16_t)it.integer_or("dst_port", q.port);
        e.flags = (uint32_t)it.integer_or("flags", 0);
        const std::vector<Value> *values = it.list_of("values");
        size_t m = values != nullptr ? values->size() : 0;
        if (m > KYI_SCAN_METRIC_VALUES) refuse("values: %zu, an entry holds %d", m, KYI_SCAN_METRIC_VALUES);
        for (size_t j = 0; j < m && j < KYI_SCAN_METRIC_VALUES; j++) e.values[j] = (*values)[j].i;
        if (i == 0) nvalues = m;
    }
    q.values_per_entry = (uint32_t)f.integer_or("values_per_entry", (int64_t)nvalues);
    q.entry_count = (uint32_t)f.integer_or("entry_count", (int64_t)n);
    return Value::bytes(&q, sizeof q);
}
Builder b_scan_metrics("scan_metrics", scan_metrics);

}  // namespace
