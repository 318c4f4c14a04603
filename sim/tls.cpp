/* Simulated engine: TLS inspection.
 *
 * The default engine keeps
 *   - a queue of key requests; a request handed out waits for its answer under its
 *     lookup key, and the answers are recorded by lookup key;
 *   - per-session results (result code, connection count) for secrets handed over,
 *     by client random; unknown sessions get code 0 and no connections;
 *   - a per-process rule store that kyi_set_ssl_app_ctrl changes and
 *     kyi_get_ssl_app_ctrl reads, including its cut pid lists and ask-again replies;
 *   - per-connection metrics.
 * It starts (and is reset to) a small demo: one pending RSA key request and two tracked
 * connections, so an unsteered agent has something to show. Tests start from
 * control "tls_clear".
 *
 * Secrets handed over are journaled (so tests can check the bytes) and never printed.
 *
 * Controls:
 *   tls_clear                      empty every store
 *   tls_request {preMasterLen=, keyId=, lookupKey=, algorithmId=, major=, minor=,
 *                data_pos=, data=}  queue a key request; returns the queue length
 *   tls_response {lookupKey=}      the answer recorded for that lookup key, or nil
 *   tls_session {crandom=, code=, conncnt=}   result for secrets of that session
 *   tls_rule {pid=, out_flags=, in_flags=, out_bypass={ports}, out_scan=, in_bypass=,
 *             in_scan=}            set one pid's rules as they are (reversed flags too)
 *   tls_rules                      the rule store: a list of maps shaped as tls_rule
 *   tls_conn {pid=, dst_port=, tls_version=, cipher=, flags=, alpn=, lib_name=,
 *             lib_ver=, count=}    track one connection
 */
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>

#include "kyi_records/tls.h"
#include "sim.h"

using namespace sim;

namespace {

struct KeyRequest {
    kyi_ssl_request rec;
    std::string data;
};

struct Rules {
    uint8_t out_flags = 0, in_flags = 0;
    std::vector<uint16_t> out_bypass, out_scan, in_bypass, in_scan;

    bool empty() const {
        return out_flags == 0 && in_flags == 0 && out_bypass.empty() && out_scan.empty() &&
               in_bypass.empty() && in_scan.empty();
    }
    size_t ports() const {
        return out_bypass.size() + out_scan.size() + in_bypass.size() + in_scan.size();
    }
};

struct SessionResult {
    int32_t code;
    int32_t conncnt;
};

std::deque<KeyRequest> g_requests;
std::vector<std::string> g_issued;                   /* lookup keys awaiting an answer */
std::map<std::string, std::string> g_responses;      /* lookup key -> answer */
std::map<std::string, SessionResult> g_sessions;     /* client random -> result */
std::map<uint32_t, Rules> g_rules;                   /* pid -> rules */
std::vector<kyi_conn_entry> g_conns;

void fixed_bytes(void *field, size_t width, const std::string *b) {
    memset(field, 0, width);
    if (b != nullptr) memcpy(field, b->data(), std::min(width, b->size()));
}

KeyRequest make_request(const Value &a) {
    KeyRequest r;
    memset(&r.rec, 0, sizeof r.rec);
    r.rec.pre_master_len = (uint32_t)a.integer_or("preMasterLen", 0);
    r.rec.key_id = (uint32_t)a.integer_or("keyId", 0);
    fixed_bytes(r.rec.lookup_key, sizeof r.rec.lookup_key, a.bytes_of("lookupKey"));
    r.rec.algorithm_id = (uint32_t)a.integer_or("algorithmId", 0);
    r.rec.major = (uint8_t)a.integer_or("major", 3);
    r.rec.minor = (uint8_t)a.integer_or("minor", 3);
    r.rec.data_pos = (uint32_t)a.integer_or("data_pos", 0);
    if (const std::string *d = a.bytes_of("data")) r.data = *d;
    return r;
}

kyi_conn_entry make_conn(const Value &a) {
    kyi_conn_entry e;
    memset(&e, 0, sizeof e);
    e.pid = (uint32_t)a.integer_or("pid", 0);
    e.dst_port = (uint16_t)a.integer_or("dst_port", 0);
    e.tls_version = (uint16_t)a.integer_or("tls_version", 0);
    e.cipher = (uint16_t)a.integer_or("cipher", 0);
    e.flags = (uint16_t)a.integer_or("flags", 0);
    fixed_bytes(e.alpn, sizeof e.alpn, a.bytes_of("alpn"));
    fixed_bytes(e.lib_name, sizeof e.lib_name, a.bytes_of("lib_name"));
    fixed_bytes(e.lib_ver, sizeof e.lib_ver, a.bytes_of("lib_ver"));
    e.count = (uint32_t)a.integer_or("count", 0);
    return e;
}

void clear_all() {
    g_requests.clear();
    g_issued.clear();
    g_responses.clear();
    g_sessions.clear();
    g_rules.clear();
    g_conns.clear();
}

void demo_state() {
    clear_all();
    Value req = Value::new_map();
    std::string key(KYI_SSL_LOOKUP_KEY_SIZE, '\0'), data(256, '\0');
    for (size_t i = 0; i < key.size(); i++) key[i] = (char)(i + 1);
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7 + 3);
    req.set("preMasterLen", 48).set("keyId", 7).set("algorithmId", 1);
    req.set("major", 3).set("minor", 3);
    req.set("lookupKey", Value::bytes(key)).set("data", Value::bytes(data));
    g_requests.push_back(make_request(req));
    Value c = Value::new_map();
    c.set("pid", 1201).set("dst_port", 443).set("tls_version", 0x0304).set("cipher", 0x1301);
    c.set("flags", 1).set_text("alpn", "h2").set_text("lib_name", "simtls");
    c.set_text("lib_ver", "3.1.4").set("count", 12);
    g_conns.push_back(make_conn(c));
    c.set("pid", 1377).set("dst_port", 8443).set("tls_version", 0x0303).set("cipher", 0xc02f);
    c.set("flags", 0).set_text("alpn", "http/1.1").set("count", 3);
    g_conns.push_back(make_conn(c));
}

OnReset reset_tls(demo_state);

std::vector<uint16_t> port_list(const Value &a, const char *key) {
    std::vector<uint16_t> ports;
    if (const std::vector<Value> *l = a.list_of(key))
        for (const Value &v : *l) ports.push_back((uint16_t)v.i);
    return ports;
}

Value port_value(const std::vector<uint16_t> &ports) {
    Value l = Value::new_list();
    for (uint16_t p : ports) l.push(Value::integer(p));
    return l;
}

Control c_clear("tls_clear", [](const Value &) { clear_all(); return Value(); });

Control c_request("tls_request", [](const Value &a) {
    g_requests.push_back(make_request(a));
    return Value::integer((int64_t)g_requests.size());
});

Control c_response("tls_response", [](const Value &a) {
    const std::string *key = a.bytes_of("lookupKey");
    if (key == nullptr) return Value();
    auto it = g_responses.find(*key);
    return it == g_responses.end() ? Value() : Value::bytes(it->second);
});

Control c_session("tls_session", [](const Value &a) {
    const std::string *crandom = a.bytes_of("crandom");
    if (crandom != nullptr)
        g_sessions[*crandom] = {(int32_t)a.integer_or("code", 0), (int32_t)a.integer_or("conncnt", 0)};
    return Value();
});

Control c_rule("tls_rule", [](const Value &a) {
    Rules r;
    r.out_flags = (uint8_t)a.integer_or("out_flags", 0);
    r.in_flags = (uint8_t)a.integer_or("in_flags", 0);
    r.out_bypass = port_list(a, "out_bypass");
    r.out_scan = port_list(a, "out_scan");
    r.in_bypass = port_list(a, "in_bypass");
    r.in_scan = port_list(a, "in_scan");
    g_rules[(uint32_t)a.integer_or("pid", 0)] = r;
    return Value();
});

Control c_rules("tls_rules", [](const Value &) {
    Value list = Value::new_list();
    for (const auto &pr : g_rules) {
        const Rules &r = pr.second;
        Value m = Value::new_map();
        m.set("pid", pr.first).set("out_flags", r.out_flags).set("in_flags", r.in_flags);
        m.set("out_bypass", port_value(r.out_bypass)).set("out_scan", port_value(r.out_scan));
        m.set("in_bypass", port_value(r.in_bypass)).set("in_scan", port_value(r.in_scan));
        list.push(std::move(m));
    }
    return list;
});

Control c_conn("tls_conn", [](const Value &a) {
    g_conns.push_back(make_conn(a));
    return Value::integer((int64_t)g_conns.size());
});

/* ---- builders ---- */

/* Builder key_request. Fields: the names of h:get_ssl_request (preMasterLen, keyId,
 * lookupKey, algorithmId, major, minor, data_pos), as control tls_request takes them.
 * The 96-byte request record, for the answer key "record" of kyi_get_ssl_request (the
 * data goes in the answer's "data"). */
Builder b_request("key_request", [](const Value &f) {
    KeyRequest r = make_request(f);
    return Value::bytes(&r.rec, sizeof r.rec);
});

/* Builder session_results. Fields: results, a list of {code=, conncnt=} (the names of
 * h:ssl_master_secret's results), one per session, and count (default: the list's
 * length). The session secret record as the engine hands it back: the header and one
 * entry per session with its code and connection count, for the answer key "record"
 * of kyi_ssl_master_secret. */
Builder b_results("session_results", [](const Value &f) {
    const std::vector<Value> *l = f.list_of("results");
    size_t n = l != nullptr ? l->size() : 0;
    kyi_secret_header head = {1, 0, (uint32_t)f.integer_or("count", (int64_t)n)};
    std::string out((const char *)&head, sizeof head);
    for (size_t i = 0; i < n; i++) {
        kyi_secret_entry e;
        memset(&e, 0, sizeof e);
        int32_t code = (int32_t)(*l)[i].integer_or("code", 0);
        int32_t conncnt = (int32_t)(*l)[i].integer_or("conncnt", 0);
        memcpy(e.secret + KYI_SECRET_CODE, &code, 4);
        memcpy(e.secret + KYI_SECRET_CONNCNT, &conncnt, 4);
        out.append((const char *)&e, sizeof e);
    }
    return Value::bytes(out);
});

/* Builder conn_metrics. Fields: entries, a list of the tables of h:get_conn_metrics
 * (pid, dst_port, tls_version, cipher, flags, alpn, lib_name, lib_ver, count), room and
 * count (the header's; count defaults to the entries given). The reply record, for the
 * answer key "record" of kyi_get_conntrack_metrics. */
Builder b_conns("conn_metrics", [](const Value &f) {
    const std::vector<Value> *l = f.list_of("entries");
    size_t n = l != nullptr ? l->size() : 0;
    kyi_conn_header head = {1, 0, (uint32_t)f.integer_or("room", (int64_t)n),
                            (uint32_t)f.integer_or("count", (int64_t)n)};
    std::string out((const char *)&head, sizeof head);
    for (size_t i = 0; i < n; i++) {
        kyi_conn_entry e = make_conn((*l)[i]);
        out.append((const char *)&e, sizeof e);
    }
    return Value::bytes(out);
});

/* Builder pid_list. Fields: pids (a list), count (default: the pids given) and total
 * (default: count; above it, the module asks again with room for all). The reply to the
 * pid list query of kyi_get_ssl_app_ctrl. */
Builder b_pids("pid_list", [](const Value &f) {
    const std::vector<Value> *l = f.list_of("pids");
    size_t n = l != nullptr ? l->size() : 0;
    int64_t count = f.integer_or("count", (int64_t)n);
    kyi_pid_list_header head = {1, KYI_APP_QUERY_PIDS, (uint32_t)count,
                                (uint32_t)f.integer_or("total", count)};
    std::string out((const char *)&head, sizeof head);
    for (size_t i = 0; i < n; i++) {
        uint32_t pid = (uint32_t)(*l)[i].i;
        out.append((const char *)&pid, 4);
    }
    return Value::bytes(out);
});

/* Builder pid_rules. Fields: pid, status (1 skip, 2 ask again), out_flags and in_flags
 * (1 bypass all, 2 scan all, 4 bypass reversed, 8 scan reversed), and the port lists
 * outbound_bypass, outbound_scan, inbound_bypass, inbound_scan (h:get_ssl_app_ctrl's
 * names). The reply to one rules query of kyi_get_ssl_app_ctrl. */
Builder b_rules("pid_rules", [](const Value &f) {
    static const char *const lists[] = {"outbound_bypass", "outbound_scan", "inbound_bypass", "inbound_scan"};
    kyi_pid_rules r;
    memset(&r, 0, sizeof r);
    r.one = 1;
    r.kind = KYI_APP_QUERY_RULES;
    r.pid = (uint32_t)f.integer_or("pid", 0);
    r.status = (uint8_t)f.integer_or("status", 0);
    r.out_flags = (uint8_t)f.integer_or("out_flags", 0);
    r.in_flags = (uint8_t)f.integer_or("in_flags", 0);
    std::vector<uint16_t> ports[4];
    for (int i = 0; i < 4; i++) ports[i] = port_list(f, lists[i]);
    r.out_bypass = (uint32_t)ports[0].size();
    r.out_scan = (uint32_t)ports[1].size();
    r.in_bypass = (uint32_t)ports[2].size();
    r.in_scan = (uint32_t)ports[3].size();
    std::string out((const char *)&r, sizeof r);
    for (const auto &side : ports)
        for (uint16_t p : side) out.append((const char *)&p, 2);
    return Value::bytes(out);
});

/* ---- the rule store ---- */

void add_port(std::vector<uint16_t> &ports, uint16_t port) {
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
}

void del_port(std::vector<uint16_t> &ports, uint16_t port) {
    ports.erase(std::remove(ports.begin(), ports.end(), port), ports.end());
}

/* One direction of a pid's rules. */
struct Side {
    uint8_t &flags;
    std::vector<uint16_t> &bypass, &scan;
};

void apply_side(Side s, uint32_t action, bool allport, uint16_t port) {
    switch (action) {
    case KYI_APP_ADD_SCAN:
        if (allport) s.flags |= KYI_DIR_SCAN_ALL; else add_port(s.scan, port);
        break;
    case KYI_APP_ADD_BYPASS:
        if (allport) s.flags |= KYI_DIR_BYPASS_ALL; else add_port(s.bypass, port);
        break;
    case KYI_APP_DEL_SCAN:
        if (allport) s.flags &= (uint8_t)~KYI_DIR_SCAN_ALL; else del_port(s.scan, port);
        break;
    case KYI_APP_DEL_BYPASS:
        if (allport) s.flags &= (uint8_t)~KYI_DIR_BYPASS_ALL; else del_port(s.bypass, port);
        break;
    default: {
        bool bypass = action != KYI_APP_CLEANUP_SCAN, scan = action != KYI_APP_CLEANUP_BYPASS;
        if (bypass) {
            s.flags &= (uint8_t)~(KYI_DIR_BYPASS_ALL | KYI_DIR_BYPASS_REVERSED);
            s.bypass.clear();
        }
        if (scan) {
            s.flags &= (uint8_t)~(KYI_DIR_SCAN_ALL | KYI_DIR_SCAN_REVERSED);
            s.scan.clear();
        }
    }
    }
}

void apply_rules(Rules &r, const kyi_app_ctrl_entry &e) {
    bool allport = (e.flags & KYI_APP_FLAG_ALLPORT) != 0;
    if (e.flags & KYI_APP_FLAG_OUTBOUND)
        apply_side({r.out_flags, r.out_bypass, r.out_scan}, e.action, allport, e.dstport);
    if (e.flags & KYI_APP_FLAG_INBOUND)
        apply_side({r.in_flags, r.in_bypass, r.in_scan}, e.action, allport, e.dstport);
}

void apply_entry(const kyi_app_ctrl_entry &e) {
    if (e.action >= KYI_APP_CLEANUP_BYPASS && e.pid == 0) {
        for (auto &pr : g_rules) apply_rules(pr.second, e);    /* cleanup of every pid */
    } else {
        apply_rules(g_rules[e.pid], e);
    }
    for (auto it = g_rules.begin(); it != g_rules.end();)
        it = it->second.empty() ? g_rules.erase(it) : std::next(it);
}

uint8_t *put_ports(uint8_t *p, const std::vector<uint16_t> &ports) {
    for (uint16_t port : ports) { memcpy(p, &port, 2); p += 2; }
    return p;
}

}  // namespace

extern "C" {

static AnswerKeys kyi_get_ssl_request_keys("kyi_get_ssl_request", "record data data_null data_length");
/* Answer keys: "record" (bytes of the 96-byte request record, the rest zero), "data"
 * (request data, put in guarded memory; pointer and length set), "data_null" = 1 (null
 * data pointer), "data_length" (the length reported, whatever the data; with "data",
 * a longer length hands out a block that long: the data, then zeros). Without any of
 * the three data keys, the data pointer and length are left as the module set them.
 * Journal: "data_null" and "data_length" as the module set them before the call. */
int kyi_get_ssl_request(kyi_handle_t *h, void *request, const void **data, uint32_t *data_length) {
    SIM_REPLAY(kyi_get_ssl_request, h, request, data, data_length);
    Value &j = journal("kyi_get_ssl_request", h);
    j.set("data_null", *data == nullptr ? 1 : 0).set("data_length", *data_length);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_get_ssl_request")) {
        answer_record(*a, "record", request, sizeof(kyi_ssl_request));
        if (a->has("data_length")) *data_length = (uint32_t)a->integer_or("data_length", 0);
        if (const std::string *d = a->bytes_of("data")) {
            if (!a->has("data_length")) *data_length = (uint32_t)d->size();
            *data = guarded_claimed(d->data(), d->size(), *data_length);
        }
        if (a->integer_or("data_null", 0) != 0) *data = nullptr;
        return answer_status(h, *a);
    }
    if (g_requests.empty()) return fail(h, "no key request pending");
    KeyRequest r = std::move(g_requests.front());
    g_requests.pop_front();
    memcpy(request, &r.rec, sizeof r.rec);
    *data = r.data.empty() ? nullptr : guarded_copy(r.data.data(), r.data.size());
    *data_length = (uint32_t)r.data.size();
    g_issued.emplace_back((const char *)r.rec.lookup_key, sizeof r.rec.lookup_key);
    return 0;
}

/* Answer keys: the common ones. Journal: "length", "record" (all length bytes). */
int kyi_ssl_response(kyi_handle_t *h, const void *response, uint32_t length) {
    SIM_REPLAY(kyi_ssl_response, h, response, length);
    Value &j = journal("kyi_ssl_response", h);
    j.set("length", length).set_bytes("record", response, length);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_ssl_response")) return answer_status(h, *a);
    const kyi_ssl_response_head *head = (const kyi_ssl_response_head *)response;
    if (length < KYI_SSL_RESPONSE_FIXED || head->length != length - KYI_SSL_RESPONSE_FIXED)
        return fail(h, "malformed key response");
    std::string key((const char *)head->lookup_key, sizeof head->lookup_key);
    auto it = std::find(g_issued.begin(), g_issued.end(), key);
    if (it == g_issued.end()) return fail(h, "no key request with this lookup key");
    g_issued.erase(it);
    g_responses[key] = std::string((const char *)(head + 1), head->length);
    return 0;
}

static AnswerKeys kyi_ssl_master_secret_keys("kyi_ssl_master_secret",
    "results results.code results.conncnt record out8");
/* Answer keys: "results" (a list of {code=, conncnt=} written into the entries in order;
 * entries past the list get 0 and 0), "record" (bytes written over the record after
 * that, cut to its length, the rest zeroed), "out8" (written to the 8-byte
 * variable).
 * Journal: "length", "record" (all length bytes, secrets included: never printed). */
int kyi_ssl_master_secret(kyi_handle_t *h, void *record, uint32_t length, void *out8) {
    SIM_REPLAY(kyi_ssl_master_secret, h, record, length, out8);
    Value &j = journal("kyi_ssl_master_secret", h);
    j.set("length", length).set_bytes("record", record, length);
    if (!enter(h)) return -1;
    const Value *a = answer("kyi_ssl_master_secret");
    if (a != nullptr && a->integer_or("status", 0) != 0) return answer_status(h, *a);
    const kyi_secret_header *head = (const kyi_secret_header *)record;
    if (length < sizeof *head || head->one != 1 ||
        length != sizeof *head + (uint64_t)head->count * sizeof(kyi_secret_entry))
        return fail(h, "malformed session secret record");
    kyi_secret_entry *entries = (kyi_secret_entry *)(head + 1);
    const std::vector<Value> *results = a != nullptr ? a->list_of("results") : nullptr;
    for (uint32_t i = 0; i < head->count; i++) {
        kyi_secret_entry &e = entries[i];
        SessionResult r = {0, 0};
        if (a != nullptr) {
            if (results != nullptr && i < results->size())
                r = {(int32_t)(*results)[i].integer_or("code", 0),
                     (int32_t)(*results)[i].integer_or("conncnt", 0)};
        } else if (e.major != 3 || e.minor > 4) {
            r = {-22, 0};
        } else {
            auto it = g_sessions.find(std::string((const char *)e.crandom, sizeof e.crandom));
            if (it != g_sessions.end()) r = it->second;
        }
        memcpy(e.secret + KYI_SECRET_CODE, &r.code, 4);
        memcpy(e.secret + KYI_SECRET_CONNCNT, &r.conncnt, 4);
    }
    if (a != nullptr) answer_record(*a, "record", record, length);   /* over the results */
    uint64_t out = a != nullptr ? (uint64_t)a->integer_or("out8", 0) : head->count;
    memcpy(out8, &out, 8);
    return a != nullptr ? answer_status(h, *a) : 0;
}

/* Answer keys: the common ones. Journal: "length", "record". */
int kyi_set_ssl_app_ctrl(kyi_handle_t *h, const void *record, uint32_t length) {
    SIM_REPLAY(kyi_set_ssl_app_ctrl, h, record, length);
    Value &j = journal("kyi_set_ssl_app_ctrl", h);
    j.set("length", length).set_bytes("record", record, length);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_ssl_app_ctrl")) return answer_status(h, *a);
    const kyi_app_ctrl_header *head = (const kyi_app_ctrl_header *)record;
    if (length < sizeof *head || head->one != 1 ||
        length != sizeof *head + (uint64_t)head->count * sizeof(kyi_app_ctrl_entry))
        return fail(h, "malformed application control record");
    const kyi_app_ctrl_entry *entries = (const kyi_app_ctrl_entry *)(head + 1);
    for (uint32_t i = 0; i < head->count; i++)
        if (entries[i].action > KYI_APP_CLEANUP_ALL) return fail(h, "unknown action");
    for (uint32_t i = 0; i < head->count; i++) apply_entry(entries[i]);
    return 0;
}

static AnswerKeys kyi_get_ssl_app_ctrl_keys("kyi_get_ssl_app_ctrl", "record");
/* Answer keys: "record" (the reply's bytes from offset 0, cut to the buffer, the rest
 * zero). Journal: "length", "kind" and, for rule queries, "pid". */
int kyi_get_ssl_app_ctrl(kyi_handle_t *h, void *buffer, uint32_t length, uint32_t *out) {
    SIM_REPLAY(kyi_get_ssl_app_ctrl, h, buffer, length, out);
    Value &j = journal("kyi_get_ssl_app_ctrl", h);
    j.set("length", length);
    const uint8_t *b = (const uint8_t *)buffer;
    if (length >= 4) j.set("one", *(const uint32_t *)b);
    if (length >= 8) j.set("kind", *(const uint32_t *)(b + 4));
    if (length >= 12 && *(const uint32_t *)(b + 4) == KYI_APP_QUERY_RULES)
        j.set("pid", *(const uint32_t *)(b + 8));
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_get_ssl_app_ctrl")) {
        answer_record(*a, "record", buffer, length);
        return answer_status(h, *a);
    }
    if (length < sizeof(kyi_pid_list_header) || *(const uint32_t *)b != 1)
        return fail(h, "malformed application control query");
    uint32_t kind = *(const uint32_t *)(b + 4);
    if (kind == KYI_APP_QUERY_PIDS) {
        kyi_pid_list_header *list = (kyi_pid_list_header *)buffer;
        size_t room = (length - sizeof *list) / 4;
        uint32_t *pids = (uint32_t *)(list + 1);
        uint32_t n = 0;
        for (auto it = g_rules.begin(); it != g_rules.end() && n < room; ++it) pids[n++] = it->first;
        list->count = n;
        list->total = (uint32_t)g_rules.size();
        if (out != nullptr) *out = (uint32_t)(sizeof *list + 4 * n);
        return 0;
    }
    if (kind != KYI_APP_QUERY_RULES || length < sizeof(kyi_pid_rules))
        return fail(h, "malformed application control query");
    kyi_pid_rules *r = (kyi_pid_rules *)buffer;
    memset((uint8_t *)buffer + offsetof(kyi_pid_rules, status), 0,
           sizeof *r - offsetof(kyi_pid_rules, status));
    auto it = g_rules.find(r->pid);
    if (it == g_rules.end()) {
        r->status = KYI_RULES_SKIP;
        if (out != nullptr) *out = sizeof *r;
        return 0;
    }
    const Rules &rules = it->second;
    r->out_flags = rules.out_flags;
    r->in_flags = rules.in_flags;
    r->out_bypass = (uint32_t)rules.out_bypass.size();
    r->out_scan = (uint32_t)rules.out_scan.size();
    r->in_bypass = (uint32_t)rules.in_bypass.size();
    r->in_scan = (uint32_t)rules.in_scan.size();
    if (rules.ports() > (length - sizeof *r) / 2) {
        r->status = KYI_RULES_ASK_AGAIN;
        if (out != nullptr) *out = sizeof *r;
        return 0;
    }
    uint8_t *p = (uint8_t *)(r + 1);
    p = put_ports(p, rules.out_bypass);
    p = put_ports(p, rules.out_scan);
    p = put_ports(p, rules.in_bypass);
    p = put_ports(p, rules.in_scan);
    if (out != nullptr) *out = (uint32_t)(p - (uint8_t *)buffer);
    return 0;
}

static AnswerKeys kyi_get_conntrack_metrics_keys("kyi_get_conntrack_metrics",
    "record count entries entries.pid entries.dst_port entries.tls_version entries.cipher "
    "entries.flags entries.alpn entries.lib_name entries.lib_ver reply_length");
/* Answer keys: "record" (bytes from offset 0, cut to the buffer, the rest zero), "count"
 * (written at offset 8), "entries" (a list of maps shaped as control tls_conn, written
 * from offset 12 as far as the buffer holds them), "reply_length" (reported whatever was
 * written; without it the reply length is left as it was). Journal: "length", "header" (the first
 * 12 bytes the module handed), "reply_length" (its value before the call). */
int kyi_get_conntrack_metrics(kyi_handle_t *h, void *buffer, uint32_t length, uint32_t *reply_length) {
    SIM_REPLAY(kyi_get_conntrack_metrics, h, buffer, length, reply_length);
    Value &j = journal("kyi_get_conntrack_metrics", h);
    j.set("length", length);
    j.set_bytes("header", buffer, std::min<size_t>(length, sizeof(kyi_conn_header)));
    if (reply_length != nullptr) j.set("reply_length", *reply_length);
    if (!enter(h)) return -1;
    kyi_conn_header *head = (kyi_conn_header *)buffer;
    kyi_conn_entry *entries = (kyi_conn_entry *)(head + 1);
    size_t fits = length < sizeof *head ? 0 : (length - sizeof *head) / sizeof(kyi_conn_entry);
    if (const Value *a = answer("kyi_get_conntrack_metrics")) {
        answer_record(*a, "record", buffer, length);
        size_t n = 0;
        if (const std::vector<Value> *l = a->list_of("entries"))
            for (; n < l->size() && n < fits; n++) entries[n] = make_conn((*l)[n]);
        if (a->has("count") && length >= sizeof *head) head->count = (uint32_t)a->integer_or("count", 0);
        if (reply_length != nullptr && a->has("reply_length"))
            *reply_length = (uint32_t)a->integer_or("reply_length", 0);
        return answer_status(h, *a);
    }
    if (length < sizeof *head || head->one != 1) return fail(h, "malformed metrics request");
    size_t n = 0;
    if (head->room == 0) {
        head->count = (uint32_t)g_conns.size();
    } else {
        n = std::min({(size_t)head->room, fits, g_conns.size()});
        std::copy(g_conns.begin(), g_conns.begin() + (ptrdiff_t)n, entries);
        head->count = (uint32_t)n;
    }
    if (reply_length != nullptr) *reply_length = (uint32_t)(sizeof *head + n * sizeof *entries);
    return 0;
}

}  // extern "C"
