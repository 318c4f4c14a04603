/* Harnesses for answers that come from the engine: the simulated engine answers each
 * call with the fuzzer's bytes through its steered answers, as far as a real engine
 * could lie. Records, counts, lengths, returned lengths, statuses and error texts are
 * the fuzzer's to choose; memory the engine hands out by pointer is allocated by the
 * simulated engine in guarded memory of the length the answer reports (a pointer and
 * its length are the engine's one description of its own memory, which the module has
 * no way to check), so a read past it crashes.
 *
 * Every answer starts with a flags byte saying which keys it has; make_corpus.lua
 * writes the seeds in the same format. */
#include "harness.h"

namespace fz {
namespace {

using sim::Value;

void method(lua_State *L, const char *name) {
    push_handle(L);
    lua_getfield(L, -1, name);
    lua_insert(L, -2);
}

Value bytes(Input &in, size_t max) { return Value::bytes(in.blob(max)); }

/* Queues plans, then calls h:name() with no further argument. */
void run_plain(Input &in, lua_State *L, const char *name, const CallPlan *plans, size_t n) {
    plan_answers(in, plans, n);
    method(L, name);
    call(L, 1);
}

#define PLANS(p) p, sizeof p / sizeof *p

/* ---- event_get, get_wrs_telemetric: kyi_ioctl ---- */

/* flags: status, error; bit 2 "record" (up to the 8192-byte buffer and past it), bit 3
 * "fill", bit 4 "returned" (any 32-bit value). */
Value ioctl_answer(Input &in) {
    Value a = Value::new_map();
    uint8_t flags = in.u8();
    common_keys(in, a, flags);
    if (flags & 4) a.set("record", bytes(in, 8300));
    if (flags & 8) a.set("fill", in.u8());
    if (flags & 16) a.set("returned", in.u32());
    return a;
}

const CallPlan ioctl_plans[] = {
    {"kyi_ioctl", ioctl_answer, 1, failure()},
    {"kyi_get_error", error_answer, 1, Value()},
};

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
    plan_answers(in, PLANS(ioctl_plans));
    call(L, 2);
}

void run_get_wrs_telemetric(Input &in, lua_State *L) {
    run_plain(in, L, "get_wrs_telemetric", PLANS(ioctl_plans));
}

/* ---- get_ssl_app_control ---- */

/* flags: status, error; bit 2 "record" (the reply from offset 0; pid lists, rule
 * replies, status bytes and port counts all come from it). */
Value app_ctrl_answer(Input &in) {
    Value a = Value::new_map();
    uint8_t flags = in.u8();
    common_keys(in, a, flags);
    if (flags & 4) a.set("record", bytes(in, 2048));
    return a;
}

const CallPlan app_ctrl_plans[] = {
    {"kyi_get_ssl_app_ctrl", app_ctrl_answer, 24, failure()},
};

void run_get_ssl_app_control(Input &in, lua_State *L) {
    run_plain(in, L, "get_ssl_app_control", PLANS(app_ctrl_plans));
}

/* ---- get_conn_metrics ---- */

/* flags: status, error; bit 2 "record", bit 3 "count", bit 4 "reply_length", both
 * 16-bit values unless bit 5 asks for 32-bit ones (an engine announcing millions of
 * connections makes the module build a table for each: slow, and the same code). */
Value conn_answer(Input &in) {
    Value a = Value::new_map();
    uint8_t flags = in.u8();
    common_keys(in, a, flags);
    bool wide = (flags & 32) != 0;
    if (flags & 4) a.set("record", bytes(in, 1100));
    if (flags & 8) a.set("count", wide ? in.u32() : in.u16());
    if (flags & 16) a.set("reply_length", wide ? in.u32() : in.u16());
    return a;
}

const CallPlan conn_plans[] = {
    {"kyi_get_conntrack_metrics", conn_answer, 2, failure()},
};

void run_get_conn_metrics(Input &in, lua_State *L) {
    run_plain(in, L, "get_conn_metrics", PLANS(conn_plans));
}

/* ---- get_ssl_request ---- */

/* flags: status, error; bit 2 "record", bit 3 "data", bit 4 "data_null", bit 5
 * "data_length": any value when no data lies behind the pointer, else at most the data's
 * size. */
Value ssl_request_answer(Input &in) {
    Value a = Value::new_map();
    uint8_t flags = in.u8();
    common_keys(in, a, flags);
    if (flags & 4) a.set("record", bytes(in, 120));
    size_t data = 0;
    bool has_data = (flags & 8) != 0 && (flags & 16) == 0;
    if (flags & 8) {
        std::string d = in.blob(600);
        data = d.size();
        a.set("data", Value::bytes(d));
    }
    if (flags & 16) a.set("data_null", 1);
    if (flags & 32) {
        uint32_t n = in.u32();
        a.set("data_length", has_data ? n % (data + 1) : n);
    }
    return a;
}

const CallPlan ssl_request_plans[] = {
    {"kyi_get_ssl_request", ssl_request_answer, 1, failure()},
    {"kyi_get_error", error_answer, 1, Value()},
};

void run_get_ssl_request(Input &in, lua_State *L) {
    run_plain(in, L, "get_ssl_request", PLANS(ssl_request_plans));
}

/* ---- ifconfig ---- */

/* flags: status, error; bit 2 "record" (the 4740-byte list), bit 3 "count". */
Value ifconfig_answer(Input &in) {
    Value a = Value::new_map();
    uint8_t flags = in.u8();
    common_keys(in, a, flags);
    if (flags & 4) a.set("record", bytes(in, 4800));
    if (flags & 8) a.set("count", in.u16());
    return a;
}

const CallPlan ifconfig_plans[] = {
    {"kyi_ifconfig", ifconfig_answer, 1, failure()},
    {"kyi_get_error", error_answer, 1, Value()},
};

void run_ifconfig(Input &in, lua_State *L) { run_plain(in, L, "ifconfig", PLANS(ifconfig_plans)); }

/* ---- list_config ---- */

/* flags: status, error; bit 2 "record" (the 440-byte entry array), bit 3 "count". */
Value list_config_answer(Input &in) {
    Value a = Value::new_map();
    uint8_t flags = in.u8();
    common_keys(in, a, flags);
    if (flags & 4) a.set("record", bytes(in, 480));
    if (flags & 8) a.set("count", in.u32());
    return a;
}

const CallPlan list_config_plans[] = {
    {"kyi_list_config", list_config_answer, 1, failure()},
    {"kyi_get_error", error_answer, 1, Value()},
};

void run_list_config(Input &in, lua_State *L) {
    run_plain(in, L, "list_config", PLANS(list_config_plans));
}

/* ---- get_log ---- */

/* flags: status, error; bit 2 "record" (the 288-byte entry; the engine writes the block
 * pointers and lengths into it), bit 3 data blocks, bit 4 data part, bit 5 "pid",
 * "flags" and "value". Data blocks: a byte of blocks given, a byte of null pointers, a
 * byte of lengths given, then each given block; a length is any 16-bit value for a block
 * without memory behind it, else at most the block's size. The data part: its bytes, a
 * null flag and a length given in the same way. */
Value log_answer(Input &in) {
    Value a = Value::new_map();
    uint8_t flags = in.u8();
    common_keys(in, a, flags);
    if (flags & 4) a.set("record", bytes(in, 300));
    if (flags & 8) {
        uint8_t given = in.u8(), nulls = in.u8(), lengths = in.u8();
        Value blocks = Value::new_list(), null_list = Value::new_list(), len_list = Value::new_list();
        for (int i = 0; i < 5; i++) {
            size_t size = 0;
            bool memory = (given >> i & 1) && !(nulls >> i & 1);
            if (given >> i & 1) {
                std::string b = in.blob(600);
                size = b.size();
                blocks.push(Value::bytes(b));
            } else {
                blocks.push(Value::integer(0));   /* not a block */
            }
            null_list.push(Value::integer(nulls >> i & 1));
            if (lengths >> i & 1) {
                uint16_t n = in.u16();
                len_list.push(Value::integer(memory ? n % (size + 1) : n));
            } else {
                len_list.push(Value::integer(-1));
            }
        }
        a.set("blocks", blocks).set("nulls", null_list).set("lengths", len_list);
    }
    if (flags & 16) {
        uint8_t d = in.u8();
        size_t size = 0;
        if (d & 1) {
            std::string b = in.blob(600);
            size = b.size();
            a.set("data", Value::bytes(b));
        }
        if (d & 2) a.set("data_null", 1);
        if (d & 4) {
            uint32_t n = in.u32();
            a.set("data_length", (d & 3) == 1 ? n % (size + 1) : n);
        }
    }
    if (flags & 32) {
        a.set("pid", in.u32());
        a.set("flags", in.u16());
        a.set("value", in.u32());
    }
    return a;
}

const CallPlan log_plans[] = {
    {"kyi_get_log", log_answer, 1, failure()},
    {"kyi_get_error", error_answer, 1, Value()},
};

void run_get_log(Input &in, lua_State *L) { run_plain(in, L, "get_log", PLANS(log_plans)); }

/* ---- version ---- */

/* flags: status, error; bit 2 "record" (the 112 bytes; the engine writes the revision
 * pointer over the last 8), bit 3 "revision", bit 4 "revision_null". */
Value version_answer(Input &in) {
    Value a = Value::new_map();
    uint8_t flags = in.u8();
    common_keys(in, a, flags);
    if (flags & 4) a.set("record", bytes(in, 120));
    if (flags & 8) a.set("revision", bytes(in, 300));
    if (flags & 16) a.set("revision_null", 1);
    return a;
}

const CallPlan version_plans[] = {
    {"kyi_get_version", version_answer, 1, failure()},
    {"kyi_get_error", error_answer, 1, Value()},
};

void run_version(Input &in, lua_State *L) { run_plain(in, L, "version", PLANS(version_plans)); }

/* ---- get_trace ---- */

/* flags: status, error; bit 2 "record" (raw bytes, 1024 without a zero byte possible),
 * bit 3 "text". */
Value trace_answer(Input &in) {
    Value a = Value::new_map();
    uint8_t flags = in.u8();
    common_keys(in, a, flags);
    if (flags & 4) a.set("record", bytes(in, 1100));
    if (flags & 8) a.set("text", bytes(in, 1100));
    return a;
}

const CallPlan trace_plans[] = {
    {"kyi_get_trace_config", trace_answer, 1, failure()},
    {"kyi_get_error", error_answer, 1, Value()},
};

void run_get_trace(Input &in, lua_State *L) { run_plain(in, L, "get_trace", PLANS(trace_plans)); }

/* ---- wrs_getpage ---- */

/* flags: status, error; bit 2 "text" (up to and past the 2048-byte buffer, no zero
 * byte added). */
Value page_answer(Input &in) {
    Value a = Value::new_map();
    uint8_t flags = in.u8();
    common_keys(in, a, flags);
    if (flags & 4) a.set("text", bytes(in, 2100));
    return a;
}

const CallPlan page_plans[] = {
    {"kyi_wrs_getpage", page_answer, 1, failure()},
    {"kyi_get_error", error_answer, 1, Value()},
};

void push_page_name(Input &in, lua_State *L) { push_string_or_other(in, L, 64); }

void run_wrs_getpage(Input &in, lua_State *L) {
    method(L, "wrs_getpage");
    push_page_name(in, L);
    push_number_or_other(in, L);
    plan_answers(in, PLANS(page_plans));
    call(L, 3);
}

/* ---- get_scan_metrics ---- */

/* flags: status, error; bit 2 "record" (the 192-byte query), bit 3 "flags", bit 4
 * "values", bit 5 "entries" (counts past what the record holds). */
Value scan_answer(Input &in) {
    Value a = Value::new_map();
    uint8_t flags = in.u8();
    common_keys(in, a, flags);
    if (flags & 4) a.set("record", bytes(in, 200));
    if (flags & 8) a.set("flags", in.u32());
    if (flags & 16) a.set("values", in.u32());
    if (flags & 32) a.set("entries", in.u32());
    return a;
}

const CallPlan scan_plans[] = {
    {"kyi_get_scan_metrics", scan_answer, 1, failure()},
};

const char *const direction_words[] = {
    "single_port_tcp_in", "single_port_tcp_out", "single_port_tcp_", "", "single",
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
    plan_answers(in, PLANS(scan_plans));
    call(L, 3);
}

/* ---- get_metrics ---- */

/* flags: status, error; bit 2 "fill" = 0 (the data areas left as the module wrote
 * them), bit 3 "patch": up to three pieces of bytes written into the block, over the
 * layout stamp too. The area pointers (offsets 40 to 63) are the module's and only the
 * engine's own walkers follow them, so no patch covers them. */
Value stats_answer(Input &in) {
    Value a = Value::new_map();
    uint8_t flags = in.u8();
    common_keys(in, a, flags);
    if (flags & 4) a.set("fill", 0);
    if (flags & 8) {
        Value patch = Value::new_list();
        for (unsigned n = in.u8() % 4; n > 0; n--) {
            uint32_t off = in.u16() % 6408;
            std::string b = in.blob(64);
            if (off >= 40 && off < 64) off += 24;
            else if (off < 40 && off + b.size() > 40) b.resize(40 - off);
            Value p = Value::new_map();
            p.set("offset", off).set("bytes", Value::bytes(b));
            patch.push(p);
        }
        a.set("patch", patch);
    }
    return a;
}

const CallPlan stats_plans[] = {
    {"kyi_get_stats", stats_answer, 1, failure()},
};

/* The engine's counters and pools, all of them from the input: names (long ones, ones
 * with ": " and empty ones included), values, detail flags, pool counts (negative ones
 * too). */
void feed_stats(Input &in) {
    sim::Value result;
    {
        Value counters = Value::new_list();
        for (unsigned n = in.u8() % 12; n > 0; n--) {
            Value c = Value::new_map();
            c.set("name", bytes(in, 300));
            c.set("value", (int64_t)in.u64());
            c.set("detail", in.u8() & 1);
            counters.push(c);
        }
        sim::call_control("stats_counters", counters, &result);
    }
    {
        Value pools = Value::new_list();
        for (unsigned n = in.u8() % 8; n > 0; n--) {
            Value p = Value::new_map();
            p.set("name", bytes(in, 300));
            p.set("count", (int64_t)(int32_t)in.u32());
            p.set("bytes_per_buf", (int64_t)in.u64());
            p.set("total_buffers", (int64_t)in.u64());
            p.set("total_bytes", (int64_t)in.u64());
            p.set("buffers", (int64_t)in.u64());
            p.set("alloc_failures", (int64_t)in.u64());
            pools.push(p);
        }
        sim::call_control("stats_pools", pools, &result);
    }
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
    plan_answers(in, PLANS(stats_plans));
    call(L, nargs);
}

/* ---- blp_query_driver_status ---- */

/* Both calls (size query and block query) answer from here. flags: bit 0 "status"
 * (nonzero is success in this family), bit 1 "error", bit 2 "length" (a small one or
 * any 64-bit value), bit 3 "text" (no zero byte added, cut to the block). */
Value blp_status_answer(Input &in) {
    Value a = Value::new_map();
    uint8_t flags = in.u8();
    common_keys(in, a, flags);
    if (flags & 4) {
        uint8_t wide = in.u8();
        a.set("length", wide & 1 ? (int64_t)in.u64() : (int64_t)in.u16());
    }
    if (flags & 8) a.set("text", bytes(in, 700));
    return a;
}

Value blp_failure() {
    Value a = Value::new_map();
    a.set("status", 0);
    return a;
}

const CallPlan blp_plans[] = {
    {"BlpQueryDriverStatus", blp_status_answer, 2, blp_failure()},
    {"kyi_get_error", error_answer, 1, Value()},
};

void run_blp_query_driver_status(Input &in, lua_State *L) {
    plan_answers(in, PLANS(blp_plans));
    push_module(L);
    lua_getfield(L, -1, "blp_query_driver_status");
    call(L, 0);
}

}  // namespace

void run_replay_session(Input &in, lua_State *L);   /* replay_targets.cpp */

const Harness engine_harnesses[] = {
    {"event_get", run_event_get},
    {"get_wrs_telemetric", run_get_wrs_telemetric},
    {"get_ssl_app_control", run_get_ssl_app_control},
    {"get_conn_metrics", run_get_conn_metrics},
    {"get_ssl_request", run_get_ssl_request},
    {"ifconfig", run_ifconfig},
    {"list_config", run_list_config},
    {"get_log", run_get_log},
    {"version", run_version},
    {"get_trace", run_get_trace},
    {"wrs_getpage", run_wrs_getpage},
    {"get_scan_metrics", run_get_scan_metrics},
    {"get_metrics", run_get_metrics},
    {"blp_query_driver_status", run_blp_query_driver_status},
    {"replay_session", run_replay_session},
};
const size_t engine_harness_count = sizeof engine_harnesses / sizeof *engine_harnesses;

}  // namespace fz
