/* Simulated engine: web reputation. The default engine keeps a queue of URL events
 * (built in either record version when the module asks), the events handed out that
 * await a rating, the ratings by request id, the telemetry of the rated requests and a
 * page store. After a reset it holds three URL events and two pages.
 *
 * Controls:
 *   wrs_event {host=, uri=, user_agent=, referer=, ip=, port=, pid=, flags=, req_id=,
 *              msg_size=}   queue a URL event; ip is IPv4 or IPv6 text (an IPv6 address
 *              also sets flag 0x04); flags default to 0x02 (GET); req_id defaults to the
 *              next free id, msg_size to the record's size. Returns the request id.
 *   wrs_clear_events {}     drop the queued events; returns how many there were.
 *   wrs_telemetry {uri=, domain=, pid=, method=, status=, blocked=, time=}
 *              queue a telemetry record; returns the number of records pending.
 *   wrs_rating {req_id=}    the rating stored for a request id, or nil:
 *              {rating=, flags=, cfg_link=}.
 */
#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "kyi_records/wrs.h"
#include "sim.h"

using namespace sim;

namespace {

struct UrlEvent {
    uint32_t req_id = 0, pid = 0, ipv4 = 0, flags = 0, msg_size = 0;
    bool msg_size_set = false;
    uint16_t port = 0;
    uint8_t ipv6[16] = {};
    std::string host, uri, user_agent, referer;
};

struct Rating {
    uint32_t rating;
    uint8_t flags;
    std::string cfg_link;
};

std::deque<UrlEvent> g_events;              /* queued, not yet handed out */
std::map<uint32_t, UrlEvent> g_handed;      /* handed out, by request id */
std::map<uint32_t, Rating> g_ratings;
std::deque<std::string> g_telemetry;        /* whole telemetry records, oldest first */
std::map<std::pair<std::string, int>, std::string> g_pages;
uint32_t g_next_id;
uint64_t g_clock;                           /* request time of the next telemetry record */

std::string text_arg(const Value &args, const char *key, const char *fallback = "") {
    const std::string *s = args.bytes_of(key);
    return s != nullptr ? *s : std::string(fallback);
}

void put_net_port(uint8_t out[2], uint16_t port) {
    out[0] = (uint8_t)(port >> 8);
    out[1] = (uint8_t)port;
}

/* Text part: URI, host, then user agent and referer when not empty, each followed by a
 * zero separator. */
void append_texts(std::string &rec, const UrlEvent &e, bool v2) {
    rec += e.uri; rec += '\0';
    rec += e.host; rec += '\0';
    if (!v2) return;
    if (!e.user_agent.empty()) { rec += e.user_agent; rec += '\0'; }
    if (!e.referer.empty()) { rec += e.referer; rec += '\0'; }
}

std::string event_record(const UrlEvent &e, bool v2) {
    std::string rec;
    if (v2) {
        kyi_url_event_v2 r;
        memset(&r, 0, sizeof r);
        r.event_type = 2;
        r.req_id = e.req_id;
        r.pid = e.pid;
        put_net_port(r.port, e.port);
        r.ipv4 = e.ipv4;
        memcpy(r.ipv6, e.ipv6, sizeof r.ipv6);
        r.host_len = (uint32_t)e.host.size();
        r.uri_len = (uint32_t)e.uri.size();
        r.user_agent_len = (uint32_t)e.user_agent.size();
        r.referer_len = (uint32_t)e.referer.size();
        r.flags = e.flags;
        rec.assign((const char *)&r, sizeof r);
    } else {
        kyi_url_event_v1 r;
        memset(&r, 0, sizeof r);
        r.event_type = 1;
        r.req_id = e.req_id;
        put_net_port(r.port, e.port);
        r.ipv4 = e.ipv4;
        memcpy(r.ipv6, e.ipv6, sizeof r.ipv6);
        r.host_len = (uint32_t)e.host.size();
        r.uri_len = (uint32_t)e.uri.size();
        r.flags = e.flags & ~KYI_URL_IS_SNI;
        rec.assign((const char *)&r, sizeof r);
    }
    append_texts(rec, e, v2);
    uint32_t msg_size = e.msg_size_set ? e.msg_size : (uint32_t)rec.size();
    memcpy(&rec[offsetof(kyi_url_event_v2, msg_size)], &msg_size, sizeof msg_size);
    return rec;
}

/* A telemetry record, padded to a multiple of 4 bytes (the body length covers the
 * padding, so readers must follow it rather than the text lengths). */
std::string telemetry_record(const std::string &uri, const std::string &domain, uint32_t pid,
                             unsigned method, unsigned status, bool blocked, uint64_t time) {
    kyi_wrs_telemetry t;
    memset(&t, 0, sizeof t);
    t.uri_len = (uint32_t)uri.size();
    t.domain_len = (uint32_t)domain.size();
    t.pid = pid;
    t.request_time = time;
    t.request = (uint16_t)((method & KYI_TELEMETRY_METHOD_MASK) |
                           (blocked ? KYI_TELEMETRY_BLOCKED : 0) |
                           (status << KYI_TELEMETRY_STATUS_SHIFT));
    std::string rec((const char *)&t, sizeof t);
    rec += uri; rec += '\0';
    rec += domain; rec += '\0';
    rec.resize((rec.size() + 3) / 4 * 4, '\0');
    uint32_t body = (uint32_t)rec.size() - KYI_TELEMETRY_HEAD;
    memcpy(&rec[offsetof(kyi_wrs_telemetry, body_len)], &body, sizeof body);
    return rec;
}

/* Method code of a rated request, as the engine's telemetry names it. */
unsigned method_code(const UrlEvent &e) {
    if (e.flags & KYI_URL_METHOD_POST) return 12;   /* POST */
    if (e.flags & KYI_URL_METHOD_GET) return 2;     /* GET */
    if ((e.flags & KYI_URL_IS_HTTPS) && e.uri.empty()) return 10;   /* CONNECT */
    return 21;                                      /* Others */
}

/* The fields an event is made of; uri is the key the control takes, url the module's. */
UrlEvent event_from(const Value &args, uint32_t req_id) {
    UrlEvent e;
    e.req_id = (uint32_t)args.integer_or("req_id", req_id);
    e.host = text_arg(args, "host", "www.example.com");
    e.uri = text_arg(args, args.has("url") ? "url" : "uri", "/");
    e.user_agent = text_arg(args, "user_agent");
    e.referer = text_arg(args, "referer");
    e.flags = (uint32_t)args.integer_or("flags", KYI_URL_METHOD_GET);
    e.port = (uint16_t)args.integer_or("port", e.flags & KYI_URL_IS_HTTPS ? 443 : 80);
    e.pid = (uint32_t)args.integer_or("pid", 4242);
    e.msg_size_set = args.has("msg_size");
    e.msg_size = (uint32_t)args.integer_or("msg_size", 0);
    std::string ip = text_arg(args, "ip", "192.0.2.10");
    uint8_t a4[4];
    if (inet_pton(AF_INET6, ip.c_str(), e.ipv6) == 1) {
        e.flags |= KYI_URL_IP_V6;
    } else if (inet_pton(AF_INET, ip.c_str(), a4) == 1) {
        e.ipv4 = (uint32_t)a4[0] << 24 | (uint32_t)a4[1] << 16 | (uint32_t)a4[2] << 8 | a4[3];
    } else {
        refuse("ip: '%s' is neither an IPv4 nor an IPv6 address", ip.c_str());
    }
    return e;
}

/* An event the module cannot take in its buffer would fail every fetch and block the
 * events behind it for good: it is refused at queue time. Version 2 is the larger. */
uint32_t queue_event(const Value &args) {
    UrlEvent e = event_from(args, g_next_id);
    size_t size = event_record(e, true).size();
    if (size > KYI_WRS_BUFFER_SIZE)
        refuse("the event's record is %zu bytes, the module's buffer holds %u", size,
               (unsigned)KYI_WRS_BUFFER_SIZE);
    if (refusal() != nullptr) return 0;
    if (e.req_id >= g_next_id) g_next_id = e.req_id + 1;
    g_events.push_back(e);
    return e.req_id;
}

Value control_event(const Value &args) { return Value::integer(queue_event(args)); }

/* Builder url_event. Fields: the names of h:event_get (event_type, msg_size, req_id,
 * domain_len, uri_len, method_post, method_get, ip_v6, is_proxy, is_https, is_sni, port,
 * pid, url, host, ip, user_agent, referer), flags (the whole flags word, instead of the
 * flag names) and version (1 or 2, default 2). event_type, msg_size, domain_len and
 * uri_len default to the record's own values; given, they may lie. Defaults as for
 * control wrs_event, request id 1001. */
Value build_url_event(const Value &f) {
    static const struct { const char *key; uint32_t bit; } flag_names[] = {
        {"method_post", KYI_URL_METHOD_POST}, {"method_get", KYI_URL_METHOD_GET},
        {"ip_v6", KYI_URL_IP_V6}, {"is_proxy", KYI_URL_IS_PROXY},
        {"is_https", KYI_URL_IS_HTTPS}, {"is_sni", KYI_URL_IS_SNI},
    };
    Value args = f;
    if (!f.has("flags")) {
        uint32_t flags = 0;
        bool named = false;
        for (const auto &n : flag_names) {
            named = named || f.has(n.key);
            if (f.integer_or(n.key, 0) != 0) flags |= n.bit;
        }
        args.set("flags", named ? flags : KYI_URL_METHOD_GET);
    }
    int64_t version = f.integer_or("version", 2);
    if (version != 1 && version != 2) refuse("version: %lld, not 1 or 2", (long long)version);
    UrlEvent e = event_from(args, 1001);
    std::string rec = event_record(e, version == 2);
    uint32_t type = (uint32_t)f.integer_or("event_type", version);
    uint32_t host_len = (uint32_t)f.integer_or("domain_len", (int64_t)e.host.size());
    uint32_t uri_len = (uint32_t)f.integer_or("uri_len", (int64_t)e.uri.size());
    size_t host_at = version == 2 ? offsetof(kyi_url_event_v2, host_len) : offsetof(kyi_url_event_v1, host_len);
    size_t uri_at = version == 2 ? offsetof(kyi_url_event_v2, uri_len) : offsetof(kyi_url_event_v1, uri_len);
    memcpy(&rec[0], &type, 4);
    memcpy(&rec[host_at], &host_len, 4);
    memcpy(&rec[uri_at], &uri_len, 4);
    return Value::bytes(rec);
}
Builder g_b1("url_event", build_url_event);

/* Builder telemetry. Fields: the names of h:get_wrs_telemetric (method: a name such as
 * "GET" or a code 0 to 31; uri, domain, pid, status_code, request_time; action "Block"
 * or "Pass") and body_len (instead of the record's own). One record, padded to 4 bytes;
 * records are concatenated for the answer key "record" of kyi_ioctl. */
Value build_telemetry(const Value &f) {
    static const char *const methods[] = {"", "", "GET", "", "", "", "HEAD", "", "", "",
        "CONNECT", "", "POST", "", "", "", "", "OPTIONS", "PUT", "DELETE", "TRACE", "Others"};
    unsigned method = 2;
    if (const std::string *m = f.bytes_of("method")) {
        method = 32;
        for (unsigned i = 0; i < sizeof methods / sizeof methods[0]; i++)
            if (!m->empty() && *m == methods[i]) method = i;
        if (method == 32) refuse("method: '%s' is not a method name", m->c_str());
    } else {
        method = (unsigned)f.integer_or("method", 2);
    }
    std::string action = text_arg(f, "action", "Pass");
    if (action != "Pass" && action != "Block") refuse("action: '%s', not Block or Pass", action.c_str());
    std::string rec = telemetry_record(text_arg(f, "uri", "/"), text_arg(f, "domain", "www.example.com"),
        (uint32_t)f.integer_or("pid", 4242), method, (unsigned)f.integer_or("status_code", 200),
        action == "Block", (uint64_t)f.integer_or("request_time", 1700000001000LL));
    if (f.has("body_len")) {
        uint32_t body = (uint32_t)f.integer_or("body_len", 0);
        memcpy(&rec[offsetof(kyi_wrs_telemetry, body_len)], &body, sizeof body);
    }
    return Value::bytes(rec);
}
Builder g_b2("telemetry", build_telemetry);

/* Builder rating. Fields: the names of h:wrs_rate's record (req_id, rating, block,
 * locale, cfg_link), and flags (the whole flags byte, instead of block and locale). The
 * 140-byte rating record as the module hands it to kyi_wrs_rate, to compare with the
 * journal. */
Value build_rating(const Value &f) {
    kyi_wrs_rating r;
    memset(&r, 0, sizeof r);
    r.req_id = (uint32_t)f.integer_or("req_id", 0);
    r.rating = (uint32_t)f.integer_or("rating", 0);
    uint8_t flags = (f.integer_or("block", 0) != 0 ? KYI_RATING_BLOCK : 0) |
                    (f.integer_or("locale", 0) != 0 ? KYI_RATING_LOCALE : 0);
    r.flags = (uint8_t)f.integer_or("flags", flags);
    std::string link = text_arg(f, "cfg_link");
    if (link.size() >= sizeof r.cfg_link)
        refuse("cfg_link: %zu bytes, the record holds %zu", link.size(), sizeof r.cfg_link - 1);
    memcpy(r.cfg_link, link.data(), std::min(link.size(), sizeof r.cfg_link - 1));
    return Value::bytes(&r, sizeof r);
}
Builder g_b3("rating", build_rating);

Value control_clear_events(const Value &) {
    int64_t n = (int64_t)g_events.size();
    g_events.clear();
    return Value::integer(n);
}

Value control_telemetry(const Value &args) {
    g_telemetry.push_back(telemetry_record(
        text_arg(args, "uri", "/"), text_arg(args, "domain", "www.example.com"),
        (uint32_t)args.integer_or("pid", 4242), (unsigned)args.integer_or("method", 2),
        (unsigned)args.integer_or("status", 200), args.integer_or("blocked", 0) != 0,
        (uint64_t)args.integer_or("time", (int64_t)(g_clock += 1000))));
    return Value::integer((int64_t)g_telemetry.size());
}

Value control_rating(const Value &args) {
    auto it = g_ratings.find((uint32_t)args.integer_or("req_id", -1));
    if (it == g_ratings.end()) return Value();
    Value v = Value::new_map();
    v.set("rating", it->second.rating).set("flags", it->second.flags);
    v.set_bytes("cfg_link", it->second.cfg_link.data(), it->second.cfg_link.size());
    return v;
}

void reset_wrs() {
    g_events.clear();
    g_handed.clear();
    g_ratings.clear();
    g_telemetry.clear();
    g_pages.clear();
    g_next_id = 1001;
    g_clock = 1700000000000ULL;   /* milliseconds */

    Value a = Value::new_map();
    a.set_text("host", "www.example.com").set_text("uri", "/index.html");
    a.set_text("ip", "192.0.2.10").set("pid", 1200);
    a.set_text("user_agent", "Mozilla/5.0 (X11; Linux x86_64)");
    a.set_text("referer", "http://www.example.org/");
    queue_event(a);
    Value b = Value::new_map();
    b.set_text("host", "shop.example.net").set_text("uri", "/checkout");
    b.set_text("ip", "198.51.100.7").set("port", 8443).set("pid", 1300);
    b.set("flags", KYI_URL_METHOD_POST | KYI_URL_IS_PROXY | KYI_URL_IS_HTTPS);
    b.set_text("user_agent", "curl/8.5.0");
    queue_event(b);
    Value c = Value::new_map();
    c.set_text("host", "malware.example.test").set_text("uri", "");
    c.set_text("ip", "2001:db8::25").set("pid", 1400);
    c.set("flags", KYI_URL_IS_HTTPS | KYI_URL_IS_SNI);
    queue_event(c);

    g_pages[{"block", 0}] = "<html><body>This page is blocked.</body></html>";
    g_pages[{"warning", 1}] = "<html><body>This page may be dangerous.</body></html>";
}

OnReset g_reset(reset_wrs);
Control g_c1("wrs_event", control_event);
Control g_c2("wrs_clear_events", control_clear_events);
Control g_c3("wrs_telemetry", control_telemetry);
Control g_c4("wrs_rating", control_rating);

int next_event(kyi_handle_t *h, bool v2, void *out, uint32_t out_len) {
    if (g_events.empty()) return fail(h, "no URL event queued");
    std::string rec = event_record(g_events.front(), v2);
    if (rec.size() > out_len) return fail(h, "URL event does not fit the buffer");
    memcpy(out, rec.data(), rec.size());
    g_handed[g_events.front().req_id] = g_events.front();
    g_events.pop_front();
    return 0;
}

int take_telemetry(void *out, uint32_t out_len, uint32_t *returned) {
    uint32_t n = 0;
    while (!g_telemetry.empty() && g_telemetry.front().size() <= out_len - n) {
        memcpy((char *)out + n, g_telemetry.front().data(), g_telemetry.front().size());
        n += (uint32_t)g_telemetry.front().size();
        g_telemetry.pop_front();
    }
    if (returned != nullptr) *returned = n;
    return 0;
}

}  // namespace

extern "C" {

static AnswerKeys kyi_ioctl_keys("kyi_ioctl", "record fill returned");
/* Answer keys: "status", "error"; "record" (bytes written at the start of out, cut to
 * out_len; the rest of out is zeroed, or filled with the byte "fill" when given; without
 * "record" and "fill" out is left as it is); "returned" (the value stored in *returned,
 * any 32-bit value, above out_len included; by default the number of record bytes
 * written). In fast mode (no journal) a "record" without "fill" is written alone, the rest
 * of out is left as it is: a driver copies out the event, not the whole buffer. */
int kyi_ioctl(kyi_handle_t *h, uint32_t code, const void *in, uint32_t in_len, void *out, uint32_t out_len, uint32_t *returned) {
    SIM_REPLAY(kyi_ioctl, h, code, in, in_len, out, out_len, returned);
    Value &j = journal("kyi_ioctl", h);
    j.set("code", code).set("in_null", in == nullptr).set("in_len", in_len);
    j.set("out_len", out_len).set("returned_null", returned == nullptr);
    if (returned != nullptr) j.set("returned_in", *returned);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_ioctl")) {
        const std::string *rec = a->bytes_of("record");
        size_t n = rec == nullptr ? 0 : rec->size() < out_len ? rec->size() : out_len;
        if (a->has("fill")) memset(out, (int)a->integer_or("fill", 0), out_len);
        else if (rec != nullptr && journaling()) memset(out, 0, out_len);
        if (rec != nullptr) memcpy(out, rec->data(), n);
        if (returned != nullptr) *returned = (uint32_t)a->integer_or("returned", (int64_t)n);
        return answer_status(h, *a);
    }
    switch (code) {
    case KYI_IOCTL_URL_EVENT_V1: return next_event(h, false, out, out_len);
    case KYI_IOCTL_URL_EVENT_V2: return next_event(h, true, out, out_len);
    case KYI_IOCTL_WRS_TELEMETRY: return take_telemetry(out, out_len, returned);
    default: return fail(h, "unknown request code");
    }
}

static AnswerKeys kyi_wrs_rate_keys("kyi_wrs_rate", "record");
/* Answer keys: "status", "error"; "record" (bytes written over the rating record after
 * the call, cut to 140, the rest zeroed). Default: stores the rating of a request id
 * that was handed out in a URL event (a second rating replaces the first); the first
 * rating of a request adds its telemetry record. Unknown ids fail. */
int kyi_wrs_rate(kyi_handle_t *h, void *rating) {
    SIM_REPLAY(kyi_wrs_rate, h, rating);
    Value &j = journal("kyi_wrs_rate", h);
    j.set_bytes("record", rating, sizeof(kyi_wrs_rating));
    if (!enter(h)) return -1;
    kyi_wrs_rating *r = (kyi_wrs_rating *)rating;
    if (const Value *a = answer("kyi_wrs_rate")) {
        answer_record(*a, "record", r, sizeof *r);
        return answer_status(h, *a);
    }
    auto it = g_handed.find(r->req_id);
    if (it == g_handed.end()) return fail(h, "unknown request id");
    bool first = g_ratings.count(r->req_id) == 0;
    g_ratings[r->req_id] = {r->rating, r->flags, std::string(r->cfg_link, strnlen(r->cfg_link, sizeof r->cfg_link))};
    if (first) {
        const UrlEvent &e = it->second;
        bool blocked = (r->flags & KYI_RATING_BLOCK) != 0;
        g_telemetry.push_back(telemetry_record(e.uri, e.host, e.pid, method_code(e),
                                               blocked ? 403 : 200, blocked, g_clock += 1000));
    }
    return 0;
}

static AnswerKeys kyi_wrs_getpage_keys("kyi_wrs_getpage", "text");
/* Page calls report their failures as failures without a handle.
 * Answer keys: "status", "error"; "text" (bytes copied into the buffer as they are,
 * cut to size, no zero byte added, the rest of the buffer untouched). */
int kyi_wrs_getpage(kyi_handle_t *h, const char *name, uint8_t type, char *buffer, uint32_t size) {
    SIM_REPLAY(kyi_wrs_getpage, h, name, type, buffer, size);
    Value &j = journal("kyi_wrs_getpage", h);
    j.set_text("name", name).set("type", type).set("size", size);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_wrs_getpage")) {
        if (const std::string *t = a->bytes_of("text"))
            memcpy(buffer, t->data(), t->size() < size ? t->size() : size);
        return answer_status(nullptr, *a);
    }
    auto it = g_pages.find({name, type});
    if (it == g_pages.end()) return fail(nullptr, "no such page");
    if (it->second.size() >= size) return fail(nullptr, "page does not fit the buffer");
    memcpy(buffer, it->second.c_str(), it->second.size() + 1);
    return 0;
}

/* Answer keys: "status", "error". Default: stores the page under its name and type. */
int kyi_wrs_setpage(kyi_handle_t *h, const char *name, uint8_t type, const char *text) {
    SIM_REPLAY(kyi_wrs_setpage, h, name, type, text);
    Value &j = journal("kyi_wrs_setpage", h);
    j.set_text("name", name).set("type", type).set_text("text", text);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_wrs_setpage")) return answer_status(nullptr, *a);
    if (name[0] == '\0') return fail(nullptr, "page name is empty");
    g_pages[{name, type}] = text;
    return 0;
}

}  // extern "C"
