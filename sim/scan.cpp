/* Simulated engine: scan monitoring and the scan port limits.
 *
 * The default engine keeps the last accepted monitoring record (the first bitmap holds
 * the ports monitored inbound, the second those monitored outbound) and, per direction
 * and port, the metrics a query returns (zero unless a test feeds them). The scan port
 * limits are two port sets and the "all" switch; "clear" empties the sets before the
 * record's ports are added.
 *
 * Controls:
 *   scan_feed {direction=1|2, port=, values={...}, flags=}   metrics of a port
 *   scan_monitored {}     -> {first={ports}, second={ports}} the monitored ports
 *   scan_limits {}        -> {first={ports}, second={ports}, all=0|1, records=n}
 */
#include <string.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "kyi_records/scan.h"
#include "sim.h"

using namespace sim;

namespace {

struct Metrics {
    uint32_t flags = 0;
    std::vector<int64_t> values;
};

kyi_port_bitmaps g_monitor;                                   /* last accepted record */
std::map<std::pair<uint32_t, uint16_t>, Metrics> g_metrics;   /* (direction, port) */
std::set<uint16_t> g_limit_first, g_limit_second;
bool g_limit_all;
int64_t g_limit_records;

void reset_scan() {
    memset(&g_monitor, 0, sizeof g_monitor);
    g_metrics.clear();
    g_limit_first.clear();
    g_limit_second.clear();
    g_limit_all = false;
    g_limit_records = 0;
}
OnReset r(reset_scan);

Value port_list(const uint32_t *bitmap) {
    Value v = Value::new_list();
    for (uint32_t p = 0; p < KYI_PORT_COUNT; p++)
        if (port_bitmap_has(bitmap, (uint16_t)p)) v.push(Value::integer(p));
    return v;
}

Value port_list(const std::set<uint16_t> &ports) {
    Value v = Value::new_list();
    for (uint16_t p : ports) v.push(Value::integer(p));
    return v;
}

Value feed(const Value &args) {
    Metrics &m = g_metrics[{(uint32_t)args.integer_or("direction", KYI_SCAN_TCP_IN),
                            (uint16_t)args.integer_or("port", 0)}];
    m.flags = (uint32_t)args.integer_or("flags", 0);
    m.values.clear();
    if (const std::vector<Value> *vals = args.list_of("values"))
        for (const Value &x : *vals) m.values.push_back(x.i);
    return Value();
}
Control c_feed("scan_feed", feed);

Value monitored(const Value &) {
    Value v = Value::new_map();
    v.set("first", port_list(g_monitor.first));
    v.set("second", port_list(g_monitor.second));
    return v;
}
Control c_monitored("scan_monitored", monitored);

Value limits(const Value &) {
    Value v = Value::new_map();
    v.set("first", port_list(g_limit_first));
    v.set("second", port_list(g_limit_second));
    v.set("all", g_limit_all ? 1 : 0);
    v.set("records", g_limit_records);
    return v;
}
Control c_limits("scan_limits", limits);

}  // namespace

extern "C" {

/* Answer keys: "status", "error". */
int kyi_set_scan_monitoring(kyi_handle_t *h, const void *port_bitmaps) {
    SIM_REPLAY(kyi_set_scan_monitoring, h, port_bitmaps);
    Value &j = journal("kyi_set_scan_monitoring", h);
    j.set_bytes("record", port_bitmaps, sizeof(kyi_port_bitmaps));
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_scan_monitoring")) return answer_status(h, *a);
    const kyi_port_bitmaps *rec = (const kyi_port_bitmaps *)port_bitmaps;
    if (rec->one != 1) return fail(h, "scan monitoring record of an unknown version");
    if (rec->flags != 0) return fail(h, "scan monitoring flags are not supported");
    memcpy(&g_monitor, rec, sizeof g_monitor);
    return 0;
}

static AnswerKeys kyi_get_scan_metrics_keys("kyi_get_scan_metrics", "record flags values entries");
/* Answer keys: "status", "error", "record" (bytes copied over the whole query, the rest
 * zero), then "flags", "values" and "entries" (integers stored at offsets 4, 12 and 20,
 * so a test can announce counts past what the record holds). */
int kyi_get_scan_metrics(kyi_handle_t *h, void *query, uint32_t length) {
    SIM_REPLAY(kyi_get_scan_metrics, h, query, length);
    Value &j = journal("kyi_get_scan_metrics", h);
    j.set("length", length);
    size_t n = length < sizeof(kyi_scan_metrics_query) ? length : sizeof(kyi_scan_metrics_query);
    j.set_bytes("record", query, n);
    if (!enter(h)) return -1;
    kyi_scan_metrics_query *q = (kyi_scan_metrics_query *)query;
    if (const Value *a = answer("kyi_get_scan_metrics")) {
        int status = answer_status(h, *a);
        answer_record(*a, "record", q, n);
        if (n == sizeof *q) {
            if (a->has("flags")) q->flags = (uint32_t)a->integer_or("flags", 0);
            if (a->has("values")) q->values_per_entry = (uint32_t)a->integer_or("values", 0);
            if (a->has("entries")) q->entry_count = (uint32_t)a->integer_or("entries", 0);
        }
        return status;
    }
    if (n != sizeof *q || q->one != 1) return fail(h, "scan metrics query of an unknown version");
    if (q->flags != KYI_SCAN_TCP_IN && q->flags != KYI_SCAN_TCP_OUT)
        return fail(h, "scan metrics direction is not supported");
    const uint32_t *bitmap = q->flags == KYI_SCAN_TCP_IN ? g_monitor.first : g_monitor.second;
    uint32_t want = q->values_per_entry;
    q->values_per_entry = 0;
    q->entry_count = 0;
    if (!port_bitmap_has(bitmap, q->port)) return 0;    /* not monitored: no entry */
    kyi_scan_metrics_entry &e = q->entries[0];
    memset(&e, 0, sizeof e);
    e.dst_port = q->port;
    auto it = g_metrics.find({q->flags, q->port});
    uint32_t filled = want < KYI_SCAN_METRIC_VALUES ? want : KYI_SCAN_METRIC_VALUES;
    if (it != g_metrics.end()) {
        e.flags = it->second.flags;
        for (uint32_t k = 0; k < filled && k < it->second.values.size(); k++)
            e.values[k] = it->second.values[k];
    }
    q->values_per_entry = filled;
    q->entry_count = 1;
    return 0;
}

/* Answer keys: "status", "error". */
int kyi_set_scan_limit_ports(kyi_handle_t *h, const void *port_bitmaps) {
    SIM_REPLAY(kyi_set_scan_limit_ports, h, port_bitmaps);
    Value &j = journal("kyi_set_scan_limit_ports", h);
    j.set_bytes("record", port_bitmaps, sizeof(kyi_port_bitmaps));
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_scan_limit_ports")) return answer_status(h, *a);
    const kyi_port_bitmaps *rec = (const kyi_port_bitmaps *)port_bitmaps;
    if (rec->one != 1) return fail(h, "scan limit record of an unknown version");
    if ((rec->flags & ~(uint32_t)(KYI_SCAN_LIMIT_CLEAR | KYI_SCAN_LIMIT_ALL)) != 0)
        return fail(h, "unknown scan limit flags");
    if (rec->flags & KYI_SCAN_LIMIT_CLEAR) {
        g_limit_first.clear();
        g_limit_second.clear();
    }
    g_limit_all = (rec->flags & KYI_SCAN_LIMIT_ALL) != 0;
    for (uint32_t p = 0; p < KYI_PORT_COUNT; p++) {
        if (port_bitmap_has(rec->first, (uint16_t)p)) g_limit_first.insert((uint16_t)p);
        if (port_bitmap_has(rec->second, (uint16_t)p)) g_limit_second.insert((uint16_t)p);
    }
    g_limit_records++;
    return 0;
}

}  // extern "C"
