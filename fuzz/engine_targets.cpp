/* Harnesses for answers that come from the engine: the simulated engine answers each
 * call with the fuzzer's bytes through its steered answers, as far as a real engine
 * could lie. Records, counts, lengths, returned lengths, statuses and error texts are
 * the fuzzer's to choose; memory the engine hands out by pointer is allocated by the
 * simulated engine in guarded memory of the length the answer reports (a pointer and
 * its length are the engine's one description of its own memory, which the module has
 * no way to check), so a read past it crashes.
 *
 * The calls each harness steers and the layout of their answers are in inputs.def. */
#include "harness.h"

namespace fz {
namespace {

using sim::Value;

void method(lua_State *L, const char *name) {
    push_handle(L);
    lua_getfield(L, -1, name);
    lua_insert(L, -2);
}

/* Queues the answers, then calls h:name() with no further argument. */
void run_plain(Input &in, lua_State *L, const char *name) {
    plan_answers(in);
    method(L, name);
    call(L, 1);
}

/* A map key to change in place. */
Value *key_of(Value &a, const char *key) {
    for (auto &kv : a.map)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

/* get_ssl_request, get_log: data_length is any value when no data lies behind the
 * pointer, else at most the data's size. */
void clamp_data_length(Value &a) {
    Value *n = key_of(a, "data_length");
    const std::string *data = a.bytes_of("data");
    if (n == nullptr || data == nullptr || a.has("data_null")) return;
    n->i = (uint32_t)n->i % (data->size() + 1);
}

/* ---- event_get, get_wrs_telemetric: kyi_ioctl ---- */

/* The version argument: absent, 1, 2, their text forms, or numbers that are neither. */
void push_event_version(Input &in, lua_State *L) {
    switch (in.u8() % 8) {
    case 0: lua_pushnil(L); break;
    case 1: lua_pushinteger(L, 1); break;
    case 2: lua_pushinteger(L, 2); break;
    case 3: lua_pushliteral(L, "1"); break;
    case 4: lua_pushnumber(L, 1.5); break;
    case 5: lua_pushnumber(L, 4294967297.0); break;
    case 6: lua_pushnumber(L, -4294967295.0); break;
    default: push_value(in, L); break;
    }
}

void run_event_get(Input &in, lua_State *L) {
    method(L, "event_get");
    push_event_version(in, L);
    plan_answers(in);
    call(L, 2);
}

void run_get_wrs_telemetric(Input &in, lua_State *L) { run_plain(in, L, "get_wrs_telemetric"); }

/* ---- calls without arguments ---- */

void run_get_ssl_app_control(Input &in, lua_State *L) {
    run_plain(in, L, "get_ssl_app_control");
}
void run_get_conn_metrics(Input &in, lua_State *L) { run_plain(in, L, "get_conn_metrics"); }
void run_get_ssl_request(Input &in, lua_State *L) { run_plain(in, L, "get_ssl_request"); }
void run_ifconfig(Input &in, lua_State *L) { run_plain(in, L, "ifconfig"); }
void run_list_config(Input &in, lua_State *L) { run_plain(in, L, "list_config"); }
void run_get_log(Input &in, lua_State *L) { run_plain(in, L, "get_log"); }
void run_version(Input &in, lua_State *L) { run_plain(in, L, "version"); }
void run_get_trace(Input &in, lua_State *L) { run_plain(in, L, "get_trace"); }

/* ---- wrs_getpage ---- */

void push_page_name(Input &in, lua_State *L) { push_string_or_other(in, L, 64); }

void run_wrs_getpage(Input &in, lua_State *L) {
    method(L, "wrs_getpage");
    push_page_name(in, L);
    push_number_or_other(in, L);
    plan_answers(in);
    call(L, 3);
}

/* ---- get_scan_metrics ---- */

const char *const direction_words[] = {
#define DIRECTION(text) text,
#include "inputs.def"
};

void push_direction(Input &in, lua_State *L) {
    uint8_t sel = in.u8();
    if (sel & 0x80) push_value(in, L);
    else lua_pushstring(L, direction_words[sel % (sizeof direction_words / sizeof *direction_words)]);
}

void run_get_scan_metrics(Input &in, lua_State *L) {
    method(L, "get_scan_metrics");
    if (in.u8() & 1) {
        push_value(in, L);
    } else {
        int n = in.u8() % 4;
        lua_createtable(L, n, 0);
        for (int i = 1; i <= n; i++) {
            push_direction(in, L);
            lua_rawseti(L, -2, i);
        }
    }
    push_number_or_other(in, L);
    plan_answers(in);
    call(L, 3);
}

/* ---- get_metrics ---- */

/* The area pointers of the block (offsets 40 to 63) are the module's and only the
 * engine's own walkers follow them, so no patch covers them: offsets wrap at the
 * block's 6408 bytes, one in the pointers moves past them, a piece that would run into
 * them is cut. */
void keep_patches_off_pointers(Value &a) {
    Value *patch = key_of(a, "patch");
    if (patch == nullptr) return;
    for (Value &p : patch->list) {
        Value *off = key_of(p, "offset"), *b = key_of(p, "bytes");
        off->i %= 6408;
        if (off->i >= 40 && off->i < 64) off->i += 24;
        else if (off->i < 40 && off->i + b->s.size() > 40) b->s.resize((size_t)(40 - off->i));
    }
}

/* The engine's counters and pools, all of them from the input. */
void feed_stats(Input &in) {
    Value feed = read_layout(in, "metrics_feed"), result;
    sim::call_control("stats_counters", *feed.get("counters"), &result);
    sim::call_control("stats_pools", *feed.get("pools"), &result);
}

void run_get_metrics(Input &in, lua_State *L) {
    method(L, "get_metrics");
    int nargs = 1;
    switch (in.u8() % 4) {
    case 0: break;
    case 1: lua_pushboolean(L, 1); nargs++; break;
    case 2: lua_pushboolean(L, 0); nargs++; break;
    default: push_value(in, L); nargs++; break;
    }
    feed_stats(in);
    plan_answers(in);
    call(L, nargs);
}

/* ---- blp_query_driver_status ---- */

void run_blp_query_driver_status(Input &in, lua_State *L) {
    plan_answers(in);
    push_module(L);
    lua_getfield(L, -1, "blp_query_driver_status");
    call(L, 0);
}

}  // namespace

void run_replay_session(Input &in, lua_State *L);   /* replay_targets.cpp */

const Harness engine_harnesses[] = {
    {"event_get", run_event_get, nullptr},
    {"get_wrs_telemetric", run_get_wrs_telemetric, nullptr},
    {"get_ssl_app_control", run_get_ssl_app_control, nullptr},
    {"get_conn_metrics", run_get_conn_metrics, nullptr},
    {"get_ssl_request", run_get_ssl_request, clamp_data_length},
    {"ifconfig", run_ifconfig, nullptr},
    {"list_config", run_list_config, nullptr},
    {"get_log", run_get_log, clamp_data_length},
    {"version", run_version, nullptr},
    {"get_trace", run_get_trace, nullptr},
    {"wrs_getpage", run_wrs_getpage, nullptr},
    {"get_scan_metrics", run_get_scan_metrics, nullptr},
    {"get_metrics", run_get_metrics, keep_patches_off_pointers},
    {"blp_query_driver_status", run_blp_query_driver_status, nullptr},
    {"replay_session", run_replay_session, nullptr},
};
const size_t engine_harness_count = sizeof engine_harnesses / sizeof *engine_harnesses;

}  // namespace fz
