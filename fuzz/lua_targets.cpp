/* Harnesses for bytes and values that come from Lua: the records a script hands to
 * logparse and parse_hashevent, the lists of set_udso, set_file_hash and
 * ssl_master_secret, built from the fuzzer's bytes (with the engine's statuses for the
 * calls they make). Their layouts are in inputs.def. */
#include "harness.h"

#include <string.h>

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

/* ---- table arguments ---- */

void push_fields(Input &in, lua_State *L, const char *table);

void push_udso_subtype(Input &in, lua_State *L) {
    uint8_t sel = in.u8();
    if (sel < 0x40) lua_pushliteral(L, "udso");
    else if (sel < 0x80) lua_pushliteral(L, "vaso");
    else if (sel < 0xc0) push_blob(in, L, 8);
    else push_value(in, L);
}

void push_udso_data(Input &in, lua_State *L) { push_string_or_other(in, L, 300); }
void push_random(Input &in, lua_State *L) { push_string_or_other(in, L, 40); }
void push_lib_text(Input &in, lua_State *L) { push_string_or_other(in, L, 24); }
void push_secret_bytes(Input &in, lua_State *L) { push_string_or_other(in, L, 72); }
void push_secret(Input &in, lua_State *L) { push_fields(in, L, "secret"); }

struct Field {
    const char *table, *key;
    void (*push)(Input &, lua_State *);
};

const Field fields[] = {
#define FIELD(table, key, push) {#table, #key, push},
#include "inputs.def"
};

/* A table argument (FIELD lines of inputs.def): a table of its fields, each present or
 * not, proper or not, or any other value. */
void push_fields(Input &in, lua_State *L, const char *table) {
    if (in.u8() & 0x80) {
        push_value(in, L);
        return;
    }
    int n = 0;
    for (const Field &f : fields) n += strcmp(f.table, table) == 0;
    lua_createtable(L, 0, n);
    for (const Field &f : fields)
        if (strcmp(f.table, table) == 0) field(in, L, f.key, f.push);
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

/* ---- set_file_hash ---- */

void run_set_file_hash(Input &in, lua_State *L) {
    plan_answers(in);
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

struct Word {
    const char *text;
    size_t length;
};

const Word udso_words[] = {
#define UDSO_WORD(text) {text, sizeof text - 1},
#include "inputs.def"
};

/* An option: a keyword or part of one, random bytes, or any other value. */
void push_udso_option(Input &in, lua_State *L) {
    uint8_t sel = in.u8();
    if (sel & 0x80) push_value(in, L);
    else if (sel & 0x40) push_blob(in, L, 16);
    else {
        const Word &w = udso_words[sel % (sizeof udso_words / sizeof *udso_words)];
        lua_pushlstring(L, w.text, w.length);
    }
}

void push_udso_entry(Input &in, lua_State *L) { push_fields(in, L, "udso_entry"); }

void run_set_udso(Input &in, lua_State *L) {
    plan_answers(in);
    method(L, "set_udso");
    uint8_t shape = in.u8();
    if (shape & 1) push_value(in, L);
    else push_list(in, L, 6, push_udso_option);
    if (shape & 2) push_value(in, L);
    else push_list(in, L, 12, push_udso_entry);
    call(L, 3);
}

/* ---- ssl_master_secret ---- */

void push_secret_entry(Input &in, lua_State *L) { push_fields(in, L, "secret_entry"); }

void run_ssl_master_secret(Input &in, lua_State *L) {
    plan_answers(in);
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
    {"logparse", run_logparse, nullptr},
    {"parse_hashevent", run_parse_hashevent, nullptr},
    {"set_udso", run_set_udso, nullptr},
    {"set_file_hash", run_set_file_hash, nullptr},
    {"ssl_master_secret", run_ssl_master_secret, nullptr},
};
const size_t lua_harness_count = sizeof lua_harnesses / sizeof *lua_harnesses;

}  // namespace fz
