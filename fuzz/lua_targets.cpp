/* Harnesses for bytes and values that come from Lua: the records a script hands to
 * logparse and parse_hashevent, the lists of set_udso, set_file_hash and
 * ssl_master_secret, built from the fuzzer's bytes (with the engine's statuses for the
 * calls they make). */
#include "harness.h"

namespace fz {
namespace {

/* Pushes h:name's function and the handle; the caller pushes the arguments. */
void method(lua_State *L, const char *name) {
    push_handle(L);
    lua_getfield(L, -1, name);
    lua_insert(L, -2);
}

void push_blob(Input &in, lua_State *L, size_t max) {
    std::string s = in.blob(max);
    lua_pushlstring(L, s.data(), s.size());
}

/* ---- logparse, parse_hashevent: the record is the whole input ---- */

void run_logparse(Input &in, lua_State *L) {
    method(L, "logparse");
    std::string rec = in.rest();
    lua_pushlstring(L, rec.data(), rec.size());
    call(L, 2);
}

void run_parse_hashevent(Input &in, lua_State *L) {
    push_module(L);
    lua_getfield(L, -1, "parse_hashevent");
    std::string rec = in.rest();
    lua_pushlstring(L, rec.data(), rec.size());
    call(L, 1);
}

/* ---- set_file_hash ---- */

/* Answer flags: status, error. The module reads nothing else of these calls. */
sim::Value status_answer(Input &in) {
    sim::Value a = sim::Value::new_map();
    common_keys(in, a, in.u8());
    return a;
}

/* Once the queued answers are used up, the calls succeed. */
sim::Value success() {
    sim::Value a = sim::Value::new_map();
    a.set("status", 0);
    return a;
}

const CallPlan file_hash_plan[] = {
    {"kyi_set_file_hash", status_answer, 1, success()},
    {"kyi_get_error", error_answer, 1, sim::Value()},
};

void run_set_file_hash(Input &in, lua_State *L) {
    plan_answers(in, file_hash_plan, sizeof file_hash_plan / sizeof *file_hash_plan);
    method(L, "set_file_hash");
    int nargs = 1;
    switch (in.u8() % 3) {
    case 0: {
        std::string list = in.rest();
        lua_pushlstring(L, list.data(), list.size());
        nargs++;
        break;
    }
    case 1: push_value(in, L); nargs++; break;
    default: break;   /* no argument */
    }
    call(L, nargs);
}

/* ---- set_udso ---- */

const CallPlan udso_plan[] = {
    {"kyi_set_udso", status_answer, 16, success()},
    {"kyi_get_error", error_answer, 1, sim::Value()},
};

const char *const udso_words[] = {
    "ipv4", "ipv6", "domain", "more", "cleanup", "", "ip", "i", "d", "m", "c",
    "ipv4x", "domains", "more\0x", "cleanup ",
};
const size_t udso_word_lengths[] = {4, 4, 6, 4, 7, 0, 2, 1, 1, 1, 1, 5, 7, 6, 8};
static_assert(sizeof udso_words / sizeof *udso_words ==
              sizeof udso_word_lengths / sizeof *udso_word_lengths, "udso words");

/* An option: a keyword or part of one, random bytes, or any other value. */
void push_udso_option(Input &in, lua_State *L) {
    uint8_t sel = in.u8();
    if (sel & 0x80) push_value(in, L);
    else if (sel & 0x40) push_blob(in, L, 16);
    else {
        size_t k = sel % (sizeof udso_words / sizeof *udso_words);
        lua_pushlstring(L, udso_words[k], udso_word_lengths[k]);
    }
}

void push_udso_subtype(Input &in, lua_State *L) {
    uint8_t sel = in.u8();
    if (sel < 0x40) lua_pushliteral(L, "udso");
    else if (sel < 0x80) lua_pushliteral(L, "vaso");
    else if (sel < 0xc0) push_blob(in, L, 8);
    else push_value(in, L);
}

void push_udso_data(Input &in, lua_State *L) { push_string_or_other(in, L, 300); }

/* One entry: a table of the entry's fields (each present or not, proper or not), or any
 * other value. */
void push_udso_entry(Input &in, lua_State *L) {
    if (in.u8() & 0x80) {
        push_value(in, L);
        return;
    }
    lua_createtable(L, 0, 6);
    field(in, L, "subtype", push_udso_subtype);
    field(in, L, "action", push_number_or_other);
    field(in, L, "ruleId", push_number_or_other);
    field(in, L, "expiredUtcTime", push_number_or_other);
    field(in, L, "riskLevel", push_number_or_other);
    field(in, L, "data", push_udso_data);
    maybe_metatable(in, L);
}

/* A list of n elements made by push, n taken modulo max + 1. */
void push_list(Input &in, lua_State *L, unsigned max, void (*push)(Input &, lua_State *)) {
    int n = (int)(in.u8() % (max + 1));
    lua_createtable(L, n, 0);
    for (int i = 1; i <= n; i++) {
        push(in, L);
        lua_rawseti(L, -2, i);
    }
}

void run_set_udso(Input &in, lua_State *L) {
    plan_answers(in, udso_plan, sizeof udso_plan / sizeof *udso_plan);
    method(L, "set_udso");
    uint8_t shape = in.u8();
    if (shape & 1) push_value(in, L);
    else push_list(in, L, 6, push_udso_option);
    if (shape & 2) push_value(in, L);
    else push_list(in, L, 12, push_udso_entry);
    call(L, 3);
}

/* ---- ssl_master_secret ---- */

/* Answer flags: status, error; bit 2 "results" (up to 7 {code=, conncnt=}), bit 3
 * "out8". */
sim::Value secret_answer(Input &in) {
    sim::Value a = sim::Value::new_map();
    uint8_t flags = in.u8();
    common_keys(in, a, flags);
    if (flags & 4) {
        sim::Value results = sim::Value::new_list();
        for (unsigned n = in.u8() % 8; n > 0; n--) {
            sim::Value r = sim::Value::new_map();
            r.set("code", (int64_t)(int32_t)in.u32());
            r.set("conncnt", (int64_t)(int32_t)in.u32());
            results.push(r);
        }
        a.set("results", results);
    }
    if (flags & 8) a.set("out8", (int64_t)in.u64());
    return a;
}

const CallPlan secret_plan[] = {
    {"kyi_ssl_master_secret", secret_answer, 1, sim::Value()},
    {"kyi_get_error", error_answer, 1, sim::Value()},
};

void push_random(Input &in, lua_State *L) { push_string_or_other(in, L, 40); }
void push_lib_text(Input &in, lua_State *L) { push_string_or_other(in, L, 24); }
void push_secret_bytes(Input &in, lua_State *L) { push_string_or_other(in, L, 72); }

const char *const tls13_keys[] = {
    "tls13SecretChts", "tls13SecretShts", "tls13SecretCts0",
    "tls13SecretSts0", "tls13SecretCets", "tls13SecretXs",
};

void push_secret(Input &in, lua_State *L) {
    if (in.u8() & 0x80) {
        push_value(in, L);
        return;
    }
    lua_createtable(L, 0, 7);
    field(in, L, "tls12SecretMk", push_secret_bytes);
    for (const char *k : tls13_keys) field(in, L, k, push_secret_bytes);
    maybe_metatable(in, L);
}

void push_secret_entry(Input &in, lua_State *L) {
    if (in.u8() & 0x80) {
        push_value(in, L);
        return;
    }
    lua_createtable(L, 0, 6);
    field(in, L, "major", push_number_or_other);
    field(in, L, "minor", push_number_or_other);
    field(in, L, "crandom", push_random);
    field(in, L, "libName", push_lib_text);
    field(in, L, "libVer", push_lib_text);
    field(in, L, "secret", push_secret);
    maybe_metatable(in, L);
}

void run_ssl_master_secret(Input &in, lua_State *L) {
    plan_answers(in, secret_plan, sizeof secret_plan / sizeof *secret_plan);
    method(L, "ssl_master_secret");
    uint8_t shape = in.u8();
    if (shape & 1) {
        push_value(in, L);
    } else if (shape & 2) {
        /* A list whose raw length is large, its only element the last one: up to 4096
         * entries, or more than 74240, whose record (452 bytes an entry) is past what an
         * allocation may take in the fuzz runs (32 MB). */
        int n = shape & 4 ? 74240 + in.u16() : 1 + in.u16() % 4096;
        lua_createtable(L, n, 0);
        push_secret_entry(in, L);
        lua_rawseti(L, -2, n);
    } else {
        push_list(in, L, 5, push_secret_entry);
    }
    call(L, 2);
}

}  // namespace

const Harness lua_harnesses[] = {
    {"logparse", run_logparse},
    {"parse_hashevent", run_parse_hashevent},
    {"set_udso", run_set_udso},
    {"set_file_hash", run_set_file_hash},
    {"ssl_master_secret", run_ssl_master_secret},
};
const size_t lua_harness_count = sizeof lua_harnesses / sizeof *lua_harnesses;

}  // namespace fz
