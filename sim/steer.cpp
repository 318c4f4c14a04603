/* kyisim: the Lua module through which tests (and script authors' tests) steer the
 * simulated engine and read its journal. It ships beside the stand-in libkyi.so and is
 * linked against it; kyi.so never refers to it.
 *
 *   sim.reset()                  default engine, empty journal, no steered answers
 *   sim.push(call, answer)       one-shot answer for the next call of that name (FIFO)
 *   sim.set(call, answer | nil)  standing answer for every call of that name
 *   sim.journal([call])          list of journal entries, all or of one call name
 *   sim.clear_journal()
 *   sim.fast(on)                 journaling off (true) or on (false)
 *   sim.control(name, args)      feed a subsystem's default engine; returns its result
 *   sim.handles()                {opened=, closed=, live=, bad_handle=}
 *   sim.var_defs(list | nil)     filter variable definitions for the next require "kyi"
 *   sim.<builder>(fields)        bytes of one engine record (build.cpp and the units)
 *   sim.<control>(args)          the controls that queue, by name (queue_controls)
 *   sim.replay(path [, mode])    answer every call from a recorded session ("strict"
 *                                or "calls"); raises when the session is unreadable;
 *                                true, and a note when its last line is cut off
 *   sim.replay_report()          {calls=, matched=, remaining=, diverged=false | {...}},
 *                                and cut = line when the last line is cut off
 *   sim.session(path)            a session file checked by the same loader: s:info(),
 *                                s:entry(i), s:close(); or nil, what is wrong, the line
 *
 * Tables handed in are lists or maps, nested at most MAX_DEPTH deep; anything else is
 * refused with an error before a C++ value is built (see check_value). Every name in
 * them, and every call name, is checked too (see "names" below).
 */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "kyi_compat.h"

#include "sim.h"

using sim::Value;

/* Lua values become sim::Value in two passes, because a Lua error is a longjmp that
 * would skip the destructors of the C++ values under construction (leaking them, or
 * freeing half-built vectors twice):
 *   check_value  raises on a shape the engine cannot take and reserves the stack slots
 *                the conversion needs; it owns no C++ object;
 *   to_value     builds the C++ value; it calls only Lua functions that cannot raise
 *                (type tests, raw reads, lua_next over a table that is not changed).
 * Nesting is limited to MAX_DEPTH tables (the outermost is level 1), and a table is
 * either a list (items 1..n) or a map (string keys), never both. */
enum { MAX_DEPTH = 16 };

static void check_value(lua_State *L, int idx, int depth, const char *what,
                        const char *keys = NULL, const char *prefix = "");
static bool word_in(const char *words, const char *name);
static bool has_prefix(const char *words, const char *prefix);
static const char *unknown(const char *kind, const char *name, const char *accepted);

/* keys: the names a map in the table may use (a space-separated list), or NULL for any;
 * a key of a nested map is named with the keys above it, "entries.pid" (list items take
 * their list's name). prefix: the names above this table, each followed by a dot. */
static void check_table(lua_State *L, int idx, int depth, const char *what, const char *keys,
                        const char *prefix) {
    if (depth > MAX_DEPTH)
        luaL_error(L, "kyisim: %s: tables nested more than %d deep", what, (int)MAX_DEPTH);
    luaL_checkstack(L, 4, "kyisim: table nesting");
    size_t n = lua_rawlen(L, idx);
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
        int key = lua_type(L, -2);
        lua_Number k = key == LUA_TNUMBER ? lua_tonumber(L, -2) : 0;
        bool position = k >= 1 && k <= (lua_Number)n && k == (lua_Number)(size_t)k;
        if (n > 0 && key == LUA_TSTRING)
            luaL_error(L, "kyisim: %s: a table mixes list items and named fields", what);
        if (n == 0 ? key != LUA_TSTRING : !position)
            luaL_error(L, "kyisim: %s: a table key is neither a name nor a list position", what);
        char path[128];   /* prefix and this key: its name in keys, and its fields' prefix */
        if (key == LUA_TSTRING && keys != NULL) {
            const char *name = lua_tostring(L, -2);
            /* room is kept for the dot; a path too long for it is no word of keys */
            int len = snprintf(path, sizeof path - 1, "%s%s", prefix, name);
            if (len < 0 || (size_t)len >= sizeof path - 1 || !word_in(keys, path))
                luaL_error(L, "kyisim: %s: %s", what, unknown("key", name, keys));
            path[len] = '.';
            path[len + 1] = '\0';
            if (!has_prefix(keys, path)) snprintf(path, sizeof path, "%s", prefix);
        } else {
            snprintf(path, sizeof path, "%s", prefix);   /* list items: the list's fields */
        }
        check_value(L, lua_gettop(L), depth, what, keys, path);
        lua_pop(L, 1);
    }
}

static void check_value(lua_State *L, int idx, int depth, const char *what, const char *keys,
                        const char *prefix) {
    if (lua_type(L, idx) == LUA_TTABLE)
        check_table(L, lua_absindex(L, idx), depth + 1, what, keys, prefix);
}

/* ---- names ----
 * Every name a test gives the kit is checked, so that a misspelt call, answer key or
 * field fails the test instead of being taken silently:
 *   call names   (push, set, journal): the engine calls the stand-in answers;
 *   answer keys  (push, set): "status", "error" and the keys the call registered beside
 *                its code (sim::AnswerKeys), at every level of the answer;
 *   fields       (controls, builders): the keys the control or builder looked up while it
 *                ran (sim::note_keys). A field given but never looked up is unknown, so a
 *                control or builder registered later is checked with no code of its own;
 *                the fields that lie (lengths, counts, sizes) are looked up like others.
 * The messages are "kyisim: <where>: unknown <call|key|field> '<name>'", then the
 * accepted names, or the nearest one when there are many. They are built in static
 * buffers: no C++ object is alive where they are raised. */

/* The next word of a space-separated list at *p (advanced past it); false at its end. */
static bool next_word(const char **p, const char **word, size_t *len) {
    while (**p == ' ') (*p)++;
    if (**p == '\0') return false;
    *word = *p;
    while (**p != ' ' && **p != '\0') (*p)++;
    *len = (size_t)(*p - *word);
    return true;
}

/* Whether a word of words starts with prefix. */
static bool has_prefix(const char *words, const char *prefix) {
    size_t n = strlen(prefix), len;
    const char *w;
    while (next_word(&words, &w, &len))
        if (len > n && memcmp(w, prefix, n) == 0) return true;
    return false;
}

static bool word_in(const char *words, const char *name) {
    size_t n = strlen(name), len;
    const char *w;
    while (next_word(&words, &w, &len))
        if (len == n && memcmp(w, name, n) == 0) return true;
    return false;
}

/* Edit distance of two names, the longer cut to 63 bytes (names are short). */
static size_t distance(const char *a, size_t na, const char *b, size_t nb) {
    enum { MAX = 63 };
    size_t row[MAX + 1];
    if (na > MAX) na = MAX;
    if (nb > MAX) nb = MAX;
    for (size_t j = 0; j <= nb; j++) row[j] = j;
    for (size_t i = 1; i <= na; i++) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= nb; j++) {
            size_t up = row[j];
            size_t best = diag + (a[i - 1] != b[j - 1]);
            if (up + 1 < best) best = up + 1;
            if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
            row[j] = best;
            diag = up;
        }
    }
    return row[nb];
}

static char g_unknown[480];

/* "unknown <kind> '<name>' (accepted: ...)" or "(nearest: '...')" in a static buffer. */
/* The note after an unknown name, into out (room bytes): " (it takes none)", the
 * accepted names, or the nearest of many. */
static void accepted_note(char *out, size_t room, const char *name, const char *accepted) {
    enum { LIST_AT_MOST = 12 };
    size_t count = 0, len, best = (size_t)-1, n = strlen(name);
    const char *p = accepted, *w, *nearest = NULL;
    size_t nearest_len = 0;
    while (next_word(&p, &w, &len)) {
        count++;
        size_t d = distance(name, n, w, len);
        if (d < best) best = d, nearest = w, nearest_len = len;
    }
    if (count == 0) snprintf(out, room, " (it takes none)");
    else if (count > LIST_AT_MOST)
        snprintf(out, room, " (nearest: '%.*s')", (int)nearest_len, nearest);
    else {
        int k = snprintf(out, room, " (accepted:");
        p = accepted;
        while (k >= 0 && (size_t)k < room && next_word(&p, &w, &len))
            k += snprintf(out + k, room - (size_t)k, " %.*s", (int)len, w);
        if (k >= 0 && (size_t)k < room) snprintf(out + k, room - (size_t)k, ")");
    }
}

static const char *unknown(const char *kind, const char *name, const char *accepted) {
    int at = snprintf(g_unknown, sizeof g_unknown, "unknown %s '%s'", kind, name);
    if (at < 0 || (size_t)at >= sizeof g_unknown) return g_unknown;
    accepted_note(g_unknown + at, sizeof g_unknown - (size_t)at, name, accepted);
    return g_unknown;
}

/* The engine calls, space-separated; built when kyisim is loaded. kyi_default_get_error
 * is not among them: the stand-in journals and answers it as kyi_get_error. */
static std::string g_calls;

static void load_call_names() {
    if (!g_calls.empty()) return;
    for (const kyirec::Call &c : kyirec::calls)
        if (strcmp(c.name, "kyi_default_get_error") != 0) g_calls.append(" ").append(c.name);
}

/* Raises unless call names an engine call. */
static void check_call(lua_State *L, const char *where, const char *call) {
    if (!word_in(g_calls.c_str(), call))
        luaL_error(L, "kyisim: %s: %s%s", where, unknown("call", call, g_calls.c_str()),
                   strcmp(call, "kyi_default_get_error") == 0
                       ? "; the simulated engine answers it as kyi_get_error" : "");
}

/* The keys an answer of call may take, and the place named in its errors. */
static char g_answer_keys[1024], g_where[160];

static void check_answer(lua_State *L, const char *where, const char *call, int idx) {
    check_call(L, where, call);
    const char *keys = sim::answer_keys(call);
    if (keys == NO_ANSWER)
        luaL_error(L, "kyisim: %s: %s takes no answer (its controls steer it)", where, call);
    snprintf(g_answer_keys, sizeof g_answer_keys, "status error %s", keys);
    snprintf(g_where, sizeof g_where, "%s %s", where, call);
    check_value(L, idx, 0, where);                   /* its shape first */
    check_value(L, idx, 0, g_where, g_answer_keys);
}

/* After a control or builder ran: refuses (sim::refuse) the first field of args, at any
 * level, that it never looked up. A control that refused may have stopped reading, so
 * its refusal stands. Raises nothing. */
static bool find_unread(const Value &v, const std::string &looked, const char **name) {
    if (v.kind == Value::LIST) {
        for (const Value &item : v.list)
            if (find_unread(item, looked, name)) return true;
    } else if (v.kind == Value::MAP) {
        for (const auto &kv : v.map) {
            if (!word_in(looked.c_str(), kv.first.c_str())) return (*name = kv.first.c_str()), true;
            if (find_unread(kv.second, looked, name)) return true;
        }
    }
    return false;
}

static void check_fields(const Value &args, std::vector<std::string> &looked) {
    if (sim::refusal() != nullptr) return;
    std::sort(looked.begin(), looked.end());
    looked.erase(std::unique(looked.begin(), looked.end()), looked.end());
    std::string words;
    for (const std::string &k : looked) words.append(" ").append(k);
    const char *name;
    if (find_unread(args, words, &name)) sim::refuse("%s", unknown("field", name, words.c_str()));
}

static Value to_value(lua_State *L, int idx);

static Value table_value(lua_State *L, int idx) {
    size_t n = lua_rawlen(L, idx);
    if (n > 0) {
        Value v = Value::new_list();
        v.list.reserve(n);
        for (size_t i = 1; i <= n; i++) {
            lua_rawgeti(L, idx, (int)i);
            v.push(to_value(L, -1));
            lua_pop(L, 1);
        }
        return v;
    }
    Value v = Value::new_map();
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
        v.set(lua_tostring(L, -2), to_value(L, -1));   /* a string key: no conversion */
        lua_pop(L, 1);
    }
    return v;
}

static Value to_value(lua_State *L, int idx) {
    idx = lua_absindex(L, idx);
    switch (lua_type(L, idx)) {
    case LUA_TNUMBER: {
        double d = lua_tonumber(L, idx);
        if (d != d) return Value::integer(0);   /* NaN has no integer: converting it is undefined */
        if (d >= 9223372036854775808.0)
            return Value::integer(d >= 18446744073709551616.0 ? -1 : (int64_t)(uint64_t)d);
        if (d < -9223372036854775808.0) return Value::integer(INT64_MIN);
        return Value::integer((int64_t)d);
    }
    case LUA_TBOOLEAN: return Value::integer(lua_toboolean(L, idx));
    case LUA_TSTRING: {
        size_t n;
        const char *s = lua_tolstring(L, idx, &n);
        return Value::bytes(s, n);
    }
    case LUA_TTABLE: return table_value(L, idx);
    default: return Value();
    }
}

static void push_value(lua_State *L, const Value &v) {
    luaL_checkstack(L, 4, "kyisim");
    switch (v.kind) {
    case Value::INT: kyiL_push_i64(L, v.i); break;
    case Value::BYTES: lua_pushlstring(L, v.s.data(), v.s.size()); break;
    case Value::LIST:
        lua_createtable(L, (int)v.list.size(), 0);
        for (size_t i = 0; i < v.list.size(); i++) {
            push_value(L, v.list[i]);
            lua_rawseti(L, -2, (int)i + 1);
        }
        break;
    case Value::MAP:
        lua_createtable(L, 0, (int)v.map.size());
        for (const auto &kv : v.map) {
            push_value(L, kv.second);
            lua_setfield(L, -2, kv.first.c_str());
        }
        break;
    default: lua_pushnil(L);
    }
}

static int s_reset(lua_State *L) {
    (void)L;
    sim::reset_all();
    return 0;
}

static int s_push(lua_State *L) {
    const char *call = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    check_answer(L, "push", call, 2);
    sim::push_answer(call, to_value(L, 2));
    return 0;
}

static int s_set(lua_State *L) {
    const char *call = luaL_checkstring(L, 1);
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TTABLE);
    check_answer(L, "set", call, 2);
    sim::set_answer(call, to_value(L, 2));
    return 0;
}

/* What a control or builder gave back, kept here between the call and its push so that
 * no C++ value is live in a frame that raises; replaced by the next call. */
static Value g_out;

static int s_journal(lua_State *L) {
    const char *call = luaL_optstring(L, 1, NULL);
    if (call != NULL) check_call(L, "journal", call);
    const std::vector<Value> &entries = sim::journal_entries();
    lua_newtable(L);
    int n = 0;
    for (const Value &e : entries) {
        if (call != NULL) {
            const std::string *name = e.bytes_of("call");
            if (name == nullptr || name->compare(call) != 0) continue;
        }
        push_value(L, e);
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

static int s_clear_journal(lua_State *L) {
    (void)L;
    sim::clear_journal();
    return 0;
}

static int s_fast(lua_State *L) {
    sim::set_journaling(!lua_toboolean(L, 1));
    return 0;
}

/* Runs control or builder name with the (checked) table at idx, or an empty map; the
 * result goes to g_out, and an unknown field is refused (check_fields). Raises nothing:
 * returns false for an unknown name. */
static bool run(lua_State *L, const char *name, int idx, bool builder) {
    Value args = lua_isnoneornil(L, idx) ? Value::new_map() : to_value(L, idx);
    sim::clear_refusal();
    std::vector<std::string> looked;
    sim::note_keys(&looked);
    bool found = builder ? sim::call_builder(name, args, &g_out) : sim::call_control(name, args, &g_out);
    sim::note_keys(nullptr);
    if (found) check_fields(args, looked);
    return found;
}

/* The nearest control name, for the error of an unknown one; in a static buffer. */
static char g_nearest[128];
static const char *nearest_control(const char *name) {
    std::string names = sim::control_names();
    accepted_note(g_nearest, sizeof g_nearest, name, names.c_str());
    return g_nearest;
}

/* Checks the arguments at idx, runs name and pushes its result, or raises. */
static int run_and_push(lua_State *L, const char *name, int idx, bool builder) {
    check_value(L, idx, 0, name);
    if (!run(L, name, idx, builder))
        return luaL_error(L, "kyisim: no control named '%s'%s", name, nearest_control(name));
    if (const char *why = sim::refusal()) return luaL_error(L, "kyisim: %s: %s", name, why);
    push_value(L, g_out);
    return 1;
}

static int s_control(lua_State *L) {
    return run_and_push(L, luaL_checkstring(L, 1), 2, false);
}

/* sim.<builder>(fields) and sim.<control>(args): the name is upvalue 1. */
static int s_builder(lua_State *L) {
    if (!lua_isnoneornil(L, 1)) luaL_checktype(L, 1, LUA_TTABLE);
    return run_and_push(L, lua_tostring(L, lua_upvalueindex(1)), 1, true);
}

static int s_queue(lua_State *L) {
    if (!lua_isnoneornil(L, 1)) luaL_checktype(L, 1, LUA_TTABLE);
    return run_and_push(L, lua_tostring(L, lua_upvalueindex(1)), 1, false);
}

static int s_handles(lua_State *L) {
    g_out = sim::handle_counts();
    push_value(L, g_out);
    return 1;
}

static int s_var_defs(lua_State *L) {
    if (!lua_isnoneornil(L, 1)) luaL_checktype(L, 1, LUA_TTABLE);
    check_value(L, 1, 0, "var_defs");
    check_value(L, 1, 0, "var_defs", "name value");
    Value defs = to_value(L, 1);
    if (defs.kind == Value::MAP && defs.map.empty()) defs = Value::new_list();
    sim::set_var_defs(defs);
    return 0;
}

static int s_replay(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    static const char *const modes[] = {"strict", "calls", NULL};
    const char *mode = modes[luaL_checkoption(L, 2, "strict", modes)];
    char err[512];
    if (!sim::replay_load_file(path, mode, err, sizeof err)) return luaL_error(L, "%s", err);
    lua_pushboolean(L, 1);
    const char *cut = sim::replay_cut_text();
    if (cut == NULL) return 1;
    /* a cut last line is said once, here (and in replay_report().cut) */
    lua_pushfstring(L, "kyisim.replay: line %d: %s",
                    (int)sim::replay_report().get("cut")->i, cut);
    return 2;
}

/* sim.session(path): a session file read through the replay's loader, for
 * tools/kyirec.lua. An object with :info(), :entry(i) and :close(), or nil, the loader's
 * text and its line (0: the file). The loaded session (the whole file text) is owned by
 * the userdata, and freed by :close() or the collector, whichever comes first. */
static const char SESSION_MT[] = "kyisim.session";

static sim::SessionFile *check_session(lua_State *L) {
    sim::SessionFile **f = (sim::SessionFile **)luaL_checkudata(L, 1, SESSION_MT);
    if (*f == NULL) luaL_error(L, "kyisim: the session is closed");
    return *f;
}

static int s_session_gc(lua_State *L) {
    sim::SessionFile **f = (sim::SessionFile **)luaL_checkudata(L, 1, SESSION_MT);
    sim::session_close(*f);
    *f = NULL;
    return 0;
}

static int s_session_info(lua_State *L) {
    push_value(L, sim::session_info(check_session(L)));   /* owned by the session */
    return 1;
}

static int s_session_entry(lua_State *L) {
    sim::SessionFile *f = check_session(L);
    lua_Integer i = luaL_checkinteger(L, 2);
    const Value *e = i >= 1 ? sim::session_entry(f, (size_t)i) : NULL;
    if (e == NULL) return 0;
    push_value(L, *e);   /* owned by the session */
    return 1;
}

static int s_session(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    sim::SessionFile **f = (sim::SessionFile **)lua_newuserdata(L, sizeof *f);
    *f = NULL;
    luaL_getmetatable(L, SESSION_MT);
    lua_setmetatable(L, -2);
    sim::SessionError err;   /* plain: nothing to release on a raise */
    *f = sim::session_open(path, &err);
    if (*f != NULL) return 1;
    lua_pushnil(L);
    lua_pushstring(L, err.text);
    lua_pushinteger(L, (lua_Integer)err.line);
    return 3;
}

static const luaL_Reg session_methods[] = {
    {"info", s_session_info},
    {"entry", s_session_entry},
    {"close", s_session_gc},   /* a second close, or the collector after it, does nothing */
    {NULL, NULL}
};

static int s_replay_report(lua_State *L) {
    const Value &report = sim::replay_report();   /* static: nothing to release on a raise */
    push_value(L, report);
    if (report.get("diverged")->kind != Value::MAP) {
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "diverged");
    }
    return 1;
}

static const luaL_Reg steer[] = {
    {"reset", s_reset},
    {"push", s_push},
    {"set", s_set},
    {"journal", s_journal},
    {"clear_journal", s_clear_journal},
    {"fast", s_fast},
    {"control", s_control},
    {"handles", s_handles},
    {"var_defs", s_var_defs},
    {"replay", s_replay},
    {"replay_report", s_replay_report},
    {"session", s_session},
    {NULL, NULL}
};

/* Controls that queue what the engine hands out, offered as sim.<name>(args) too. */
static const char *const queue_controls[] = {
    "wrs_event", "wrs_telemetry", "tls_request", "tls_conn", "stats_counters", "stats_pools",
    "config_interfaces", "scan_feed",
};

static void add_function(lua_State *L, const char *name, lua_CFunction fn) {
    lua_pushstring(L, name);
    lua_pushcclosure(L, fn, 1);
    lua_setfield(L, -2, name);
}

/* sim.<builder> for every registered builder (the library table is on the stack top).
 * each_builder hands out names one by one; nothing here can raise but memory errors,
 * and the registry owns the names. */
static void add_builder(const char *name, void *L) { add_function((lua_State *)L, name, s_builder); }

extern "C" __attribute__((visibility("default"))) int luaopen_kyisim(lua_State *L) {
    sim::boot();
    load_call_names();
    if (luaL_newmetatable(L, SESSION_MT)) {
        luaL_newlib(L, session_methods);
        lua_setfield(L, -2, "__index");
        lua_pushcfunction(L, s_session_gc);
        lua_setfield(L, -2, "__gc");
    }
    lua_pop(L, 1);
    luaL_newlib(L, steer);
    for (const char *name : queue_controls) add_function(L, name, s_queue);
    sim::each_builder(add_builder, L);
    return 1;
}
