/* Replay of a recorded session (record/session.h) in the simulated engine.
 *
 * kyisim.replay(path [, mode]) loads a session; from then on every engine call of the
 * stand-in is answered from it. Each call starts with SIM_REPLAY (sim.h), which brings
 * it here twice: replay_enter, before the call, matches the call against the session
 * (the next entry in "strict" mode, the next entry of the same name in "calls" mode) and
 * compares the handle ordinal, the arguments and the bytes handed in; then the call runs
 * as usual, so that it journals and the default engine acts; then replay_leave writes
 * the session's answer over what the default engine did: the bytes of every record it
 * fills, counts, data behind pointers (in guarded memory), callbacks, the result.
 *
 * A call that does not match stops the replay: it and every call after it fail as an
 * engine error whose text says where and how the script diverged (the error calls
 * return that text).
 *
 * A session is untrusted input: it is checked whole when it is loaded (types, hex,
 * record sizes against the call's arguments, lengths against the bytes), so that the
 * replay never writes more than the caller's buffers hold. */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "sim.h"

using namespace kyirec;

namespace sim {
namespace {

/* ---- JSON ---- */

/* Limits of what a session may hold. A parsed value costs about a hundred bytes, some
 * fifty times the two bytes of "0," that make one: the counts are bounded so that a
 * hostile session cannot make the loader take more than a few hundred MiB (a recorded
 * call takes 10 to 20 values: some 100,000 calls fit). The format's
 * objects have a dozen keys at most, its longest lists are the variable definitions
 * (4096) and the callbacks of one iteration. */
enum {
    // Depth is counted from 0 at the object of a line, so depth 8 is accepted and depth 9 refused.
    // The deepest form the loader reads is a memory callback: entry 0, cb 1, item 2, list of four
    // values 3, integers 4. The limit also bounds the recursion of Parser::value.
    JSON_DEPTH = 8,
    JSON_KEYS = 32,                      /* keys of one object */
    JSON_ITEMS = 16384,                  /* items of one list */
    // Containers count as well as what they hold, keys do not: {"a":[1,2]} costs four values, the
    // object, the list and two numbers.
    JSON_LINE_VALUES = 65536,            /* values of one line */
};
enum : size_t {
    REPLAY_MAX_BYTES = (size_t)1 << 30,  /* sessions past 1 GiB are refused */
    REPLAY_MAX_VALUES = (size_t)1 << 21, /* values of a whole session */
};

struct Parser {
    // The text is not zero-terminated for the parser: each read through p is preceded by a check
    // against end, which load_text sets to the newline of the current line.
    const char *p, *end;
    size_t values_left;              /* of the line and of the session, whichever is less */
    const char *error = nullptr;
    // load_text recognises this error by its address, not its text, so running out of values must
    // be reported through this very constant.
    static constexpr const char *too_many = "too many values";

    // Keeps the first reason only, since the outer levels of the recursion may fail again on the
    // way out. It returns false so that callers can report and return in one expression.
    bool fail(const char *why) { if (error == nullptr) error = why; return false; }
    void space() { while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) p++; }
    bool eat(char c) {
        space();
        if (p < end && *p == c) { p++; return true; }
        return false;
    }

    // Yields raw bytes and does not check UTF-8: bytes from 0x80 up are copied as they are. The
    // text is appended to out, so out has to start empty.
    bool string(std::string &out) {
        if (!eat('"')) return fail("a string was expected");
        while (p < end && *p != '"') {
            unsigned char c = (unsigned char)*p++;
            if (c < 0x20) return fail("control byte in a string");
            if (c != '\\') { out += (char)c; continue; }
            // A backslash as the last byte leaves the loop with p at end, and the check below
            // reports the string as unterminated.
            if (p >= end) break;
            char e = *p++;
            switch (e) {
            case '"': case '\\': case '/': out += e; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (end - p < 4) return fail("cut \\u escape");
                unsigned u = 0;
                for (int i = 0; i < 4; i++) {
                    char h = *p++;
                    int d = h >= '0' && h <= '9'   ? h - '0'
                            : h >= 'a' && h <= 'f' ? h - 'a' + 10
                            : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                   : -1;
                    if (d < 0) return fail("bad \\u escape");
                    u = u * 16 + (unsigned)d;
                }
                if (u > 0xff) return fail("\\u escape past one byte");
                out += (char)u;
                break;
            }
            default: return fail("bad escape in a string");
            }
        }
        if (p >= end) return fail("unterminated string");
        p++;
        return true;
    }

    bool number(Value &v) {
        bool neg = p < end && *p == '-';
        if (neg) p++;
        if (p >= end || *p < '0' || *p > '9') return fail("bad number");
        uint64_t x = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            unsigned d = (unsigned)(*p++ - '0');
            // Tests whether x * 10 + d still fits before computing it. With x =
            // 1844674407370955161 the digit 5 passes and gives UINT64_MAX, while the digit 6
            // lowers the bound to 1844674407370955160 and is refused.
            if (x > (UINT64_MAX - d) / 10) return fail("number out of range");
            x = x * 10 + d;
        }
        if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return fail("numbers are integers");
        // A negative number may have the magnitude 2^63, one more than INT64_MAX, so that
        // INT64_MIN can be read. The subtraction below is done in unsigned arithmetic, where
        // negating that magnitude does not overflow.
        if (neg && x > (uint64_t)INT64_MAX + 1) return fail("number out of range");
        /* unsigned 64-bit values (counters) keep their bits */
        v = Value::integer(neg ? (int64_t)(0 - x) : (int64_t)x);
        return true;
    }

    // Compares only the letters of the word. What follows is left to the caller: in "nullx" the x
    // is refused as neither a separator nor the end of the line.
    bool literal(const char *word) {
        size_t n = strlen(word);
        if ((size_t)(end - p) < n || memcmp(p, word, n) != 0) return fail("bad literal");
        p += n;
        return true;
    }

    // Parses one value at p into v and leaves p just behind it. On failure v may be half filled,
    // so the caller must drop the whole line.
    bool value(Value &v, int depth) {
        if (depth > JSON_DEPTH) return fail("nested too deeply");
        // The value is paid for before it is built, so a long list stops at the limit instead of
        // being refused after the memory was taken.
        if (values_left == 0) return fail(too_many);
        values_left--;
        space();
        if (p >= end) return fail("a value was expected");
        switch (*p) {
        case '"': v = Value::bytes("", 0); return string(v.s);
        case 'n': v = Value(); return literal("null");
        case 't': v = Value::integer(1); return literal("true");
        case 'f': v = Value::integer(0); return literal("false");
        case '[':
            p++;
            v = Value::new_list();
            if (eat(']')) return true;
            do {
                if (v.list.size() == JSON_ITEMS) return fail("too many items in a list");
                // The item is created first and parsed in place. The reference stays valid during
                // the recursion because only the item grows then, not this list. A trailing comma,
                // as in [1,], fails because the recursion finds ] where a value must start.
                v.list.emplace_back();
                if (!value(v.list.back(), depth + 1)) return false;
            } while (eat(','));
            return eat(']') || fail("',' or ']' was expected");
        case '{':
            p++;
            v = Value::new_map();
            if (eat('}')) return true;
            do {
                /* few keys: the duplicate check below stays cheap */
                if (v.map.size() == JSON_KEYS) return fail("too many keys in an object");
                std::string key;
                if (!string(key)) return false;
                if (!eat(':')) return fail("':' was expected");
                // Duplicates must not get through: Loader::field takes the first match while
                // Loader::callbacks keeps the last, so with two equal keys the value that was
                // checked need not be the one used later.
                if (v.has(key.c_str())) return fail("a key is given twice");
                v.map.emplace_back(std::move(key), Value());
                if (!value(v.map.back().second, depth + 1)) return false;
            } while (eat(','));
            return eat('}') || fail("',' or '}' was expected");
        default: return number(v);
        }
    }
};

/* ---- the session ---- */

struct Session {
    // Runs parallel to ids and used: index i in all three is the same recorded call, whose
    // sequence number is i + 1.
    std::vector<Value> entries;      /* hex already decoded into bytes */
    std::vector<int> ids;            /* call of each entry */
    // Relaxes both directions: same_bytes skips secret bytes when comparing, and put_record leaves
    // them as the caller's record has them.
    bool zeroed = true;              /* secrets were written as zeros */
    bool strict = true;
    bool on = false;
    /* progress */
    size_t next = 0;                 /* strict: next entry */
    // Indexed by call id. Each value is where the search for that call's next entry starts, so
    // entries already passed are not scanned again.
    std::vector<size_t> next_of;     /* calls: next entry of each call */
    std::vector<bool> used;
    // calls counts every call brought to the replay, also those after a divergence; the other two
    // grow only when an entry is used.
    int64_t calls = 0, matched = 0, consumed = 0;
    /* divergence */
    bool diverged = false;
    int64_t div_seq = 0;
    std::string div_expected, div_got, div_detail, div_text;
    // Handles are compared by ordinal because their addresses differ from those of the recorded
    // run. If a new handle gets the address of an earlier one, its ordinal replaces the old one.
    std::unordered_map<const void *, int64_t> handles;   /* stand-in handle -> ordinal */
};

Session g;

/* The call in progress: replay_enter hands it to replay_leave. */
struct Current {
    // Set from replay_enter until leave_entry. While it is set replaying() is false, so engine
    // calls made inside the call in progress are not taken for calls of the script.
    bool nested = false;
    int id = -1;
    int64_t v[MAX_ARGS + 1];
    // Taken before the call runs: a size can depend on an in/out count in the caller's memory,
    // which the simulated engine may have changed by the time the answer is written.
    uint64_t size[MAX_ARGS];         /* record sizes when the call was made */
    const Value *entry = nullptr;    /* null: the call diverged (or came after) */
} g_cur;

/* ---- loading ---- */

struct Loader {
    char *err;
    size_t errsize;
    size_t line = 0;

    // The message is appended behind the line prefix. snprintf returns the length it wanted, so
    // when the prefix alone fills the buffer nothing is appended. The attribute counts the
    // implicit this as argument 1, hence 2 and 3.
    bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        int n = snprintf(err, errsize, "kyisim.replay: line %zu: ", line);
        va_list ap;
        va_start(ap, fmt);
        if (n >= 0 && (size_t)n < errsize) vsnprintf(err + n, errsize - (size_t)n, fmt, ap);
        va_end(ap);
        return false;
    }

    /* Decodes the lowercase hex of v in place; null stays null. */
    bool hex(Value *v, const char *what, const char *name) {
        // Run this exactly once per value, since it replaces the digits by the bytes: "4142"
        // becomes "AB", and a second pass would then refuse "AB" because capitals are not
        // accepted.
        if (v->kind == Value::NIL) return true;
        if (v->kind != Value::BYTES) return fail("%s %s: hex bytes or null expected", what, name);
        const std::string &h = v->s;
        if (h.size() % 2 != 0) return fail("%s %s: odd number of hex digits", what, name);
        std::string b(h.size() / 2, '\0');
        for (size_t i = 0; i < b.size(); i++) {
            int hi = digit(h[2 * i]), lo = digit(h[2 * i + 1]);
            if (hi < 0 || lo < 0) return fail("%s %s: bad hex at offset %zu", what, name, i);
            b[i] = (char)(hi * 16 + lo);
        }
        v->s.swap(b);
        return true;
    }
    static int digit(char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    }

    // Gives a pointer that can be written through, as hex decodes in place. The result is null
    // when the part is absent, is not an object or lacks the name; the callers turn that into an
    // error.
    Value *field(Value &m, const char *part, const char *name) {
        for (auto &kv : m.map)
            if (kv.first == part && kv.second.kind == Value::MAP)
                for (auto &f : kv.second.map)
                    if (f.first == name) return &f.second;
        return nullptr;
    }

    bool integer(const Value *v, const char *what, const char *name, bool null_ok) {
        if (v == nullptr) return fail("%s %s is missing", what, name);
        if (v->kind == Value::INT || (null_ok && v->kind == Value::NIL)) return true;
        return fail("%s %s: integer expected", what, name);
    }

    // The size is compared after decoding, in bytes and not digits. A null value passes whatever
    // the size, so a caller that needs bytes has to test for null itself, as the check of the
    // definitions does.
    bool bytes_of_size(Value *v, const char *what, const char *name, uint64_t size) {
        if (v == nullptr) return fail("%s %s is missing", what, name);
        if (!hex(v, what, name)) return false;
        if (v->kind == Value::BYTES && v->s.size() != size)
            return fail("%s %s: %zu bytes where the call's arguments say %llu", what, name,
                        v->s.size(), (unsigned long long)size);
        return true;
    }

    bool entry(Value &e, int64_t seq, int *id_out);
    bool callbacks(Value &e, const Call &c);
    bool result(Value &e, const Call &c);
};

// Works in two passes. The first collects the integers and counts that size records, the second
// checks the records against them, so a record may stand before its size in the argument list.
// What passes here is later read by matches and put_outputs without further tests, so a check
// dropped here must be added there.
bool Loader::entry(Value &e, int64_t seq, int *id_out) {
    if (e.kind != Value::MAP) return fail("an object was expected");
    // Numbers run from 1 without gaps, so a line that was removed, repeated or moved is noticed at
    // load time.
    if (e.integer_or("seq", -1) != seq)
        return fail("sequence number %lld expected", (long long)seq);
    const std::string *name = e.bytes_of("call");
    if (name == nullptr) return fail("no call name");
    int id = call_id(name->data(), name->size());
    if (id < 0) return fail("unknown call '%.64s'", name->c_str());
    const Call &c = calls[id];
    if (c.args[0].kind == HANDLE && !integer(e.get("h"), "handle", "h", false)) return false;
    for (const char *part : {"args", "in", "out", "ptr"}) {
        const Value *m = e.get(part);
        if (m != nullptr && m->kind != Value::MAP) return fail("%s: object expected", part);
    }
    int64_t v[MAX_ARGS] = {0};   /* the recorded values that size records */
    for (int i = 0; i < MAX_ARGS && c.args[i].kind != NONE; i++) {
        const Arg &a = c.args[i];
        if (a.kind == INT) {
            Value *x = field(e, "args", a.name);
            if (!integer(x, "argument", a.name, false)) return false;
            v[i] = x->i;
        } else if (a.kind == INOUT_COUNT) {
            Value *x = field(e, "in", a.name);
            if (!integer(x, "count", a.name, true) ||
                !integer(field(e, "out", a.name), "count", a.name, true))
                return false;
            // A null count has no number. It is kept as -1, which the second pass turns into a
            // record size of 0.
            v[i] = x->kind == Value::INT ? x->i : -1;
        } else if (a.kind == COUNT) {
            if (!integer(field(e, "out", a.name), "count", a.name, true)) return false;
        } else if (a.kind == TEXT) {
            Value *x = field(e, "in", a.name);
            if (x == nullptr) return fail("text %s is missing", a.name);
            if (!hex(x, "text", a.name)) return false;
        }
    }
    for (int i = 0; i < MAX_ARGS && c.args[i].kind != NONE; i++) {
        const Arg &a = c.args[i];
        if (a.kind != IN && a.kind != OUT && a.kind != INOUT && a.kind != PTR) continue;
        uint64_t size;
        if (a.kind == PTR) {
            const Value *n = field(e, "out", c.args[a.size_arg].name);
            // Data behind a pointer is sized by the count the call gave back, hence "out". A
            // negative count becomes a huge unsigned size that no byte string can match, so only a
            // null pointer passes with it.
            size = n != nullptr && n->kind == Value::INT ? (uint64_t)n->i : 0;
            Value *x = field(e, "ptr", a.name);
            if (x == nullptr) return fail("pointer %s is missing", a.name);
            if (!bytes_of_size(x, "pointer", a.name, size)) return false;
            continue;
        }
        if (a.size_arg < 0) size = a.size;
        else if (c.args[a.size_arg].kind == INT)
            size = v[a.size_arg] < 0 ? 0 : (uint64_t)v[a.size_arg];
        else size = v[a.size_arg] < 0 ? 0 : (uint64_t)v[a.size_arg];
        // Without this check the product could wrap around to a small number, and a short byte
        // string would pass for a huge record. When there is a size argument, a.size is the size
        // of one element: a count of 3 with elements of 24 bytes requires 72 bytes, or 144 hex
        // digits.
        if (a.size_arg >= 0 && size > UINT64_MAX / a.size)
            return fail("record %s: size out of range", a.name);
        if (a.size_arg >= 0) size *= a.size;
        // An in/out record must be present in both directions, and with the same size, because the
        // size follows from what the caller handed in and not from the count returned.
        if ((a.kind == IN || a.kind == INOUT) &&
            !bytes_of_size(field(e, "in", a.name), "record", a.name, size))
            return false;
        if ((a.kind == OUT || a.kind == INOUT) &&
            !bytes_of_size(field(e, "out", a.name), "record", a.name, size))
            return false;
    }
    if (c.flags & F_VERSION) {
        Value *x = field(e, "ptr", "revision");
        if (x == nullptr || !hex(x, "pointer", "revision"))
            return x != nullptr || fail("pointer revision is missing");
    }
    if (c.flags & F_LOG) {
        // Has to come after the loop above, which decoded log_entry: the two-byte lengths are read
        // from the bytes of the record, and would be nonsense if taken from its hex digits.
        const Value *rec = field(e, "out", "log_entry");
        for (const LogBlock &b : log_blocks) {
            Value *x = field(e, "ptr", b.name);
            if (x == nullptr) return fail("pointer %s is missing", b.name);
            if (x->kind == Value::NIL) { if (!hex(x, "pointer", b.name)) return false; continue; }
            uint16_t n = 0;
            if (rec != nullptr && rec->kind == Value::BYTES)
                memcpy(&n, rec->s.data() + b.length, 2);
            if (!bytes_of_size(x, "pointer", b.name, n)) return false;
        }
    }
    // The result is checked last because a text offset is compared with the size of the output
    // buffer. Before decoding, the buffer's hex would be twice as long and let offsets past its
    // end through.
    if (!callbacks(e, c) || !result(e, c)) return false;
    *id_out = id;
    return true;
}

// Checks the two item shapes that make_callbacks indexes blindly: [name, value] for F_ITER and
// [count, name, bytes, [four values]] for F_ITER_MEMORY. A missing cb is accepted and means that
// no callback is made.
bool Loader::callbacks(Value &e, const Call &c) {
    Value *cb = nullptr;
    for (auto &kv : e.map)
        if (kv.first == "cb") cb = &kv.second;
    if (cb == nullptr) return true;
    if (!(c.flags & (F_ITER | F_ITER_MEMORY)) || cb->kind != Value::LIST)
        return fail("cb: unexpected");
    for (Value &item : cb->list) {
        bool memory = (c.flags & F_ITER_MEMORY) != 0;
        size_t want = memory ? 4 : 2;
        if (item.kind != Value::LIST || item.list.size() != want)
            return fail("cb: a list of %zu expected", want);
        std::vector<Value> &f = item.list;
        if (!hex(&f[memory ? 1 : 0], "callback", "name")) return false;
        if (memory) {
            if (f[0].kind != Value::INT || f[2].kind != Value::INT || f[3].kind != Value::LIST ||
                f[3].list.size() != 4)
                return fail("cb: count, name, bytes per buffer and four values expected");
            for (const Value &x : f[3].list)
                if (x.kind != Value::INT) return fail("cb: integer values expected");
        } else if (f[1].kind != Value::INT) {
            return fail("cb: integer value expected");
        }
    }
    return true;
}

// The form of ret depends on the kind of result: a plain integer, a handle ordinal, an offset into
// the caller's buffer, or the markers "own" and "defs", which point to content kept under ptr. The
// markers are compared as they stand and are not hex.
bool Loader::result(Value &e, const Call &c) {
    const Value *r = e.get("ret");
    if (c.ret == R_VOID) return true;
    if (r == nullptr) return fail("no result");
    switch (c.ret) {
    case R_INT: return integer(r, "result", "ret", false);
    case R_HANDLE:
        return (r->kind == Value::INT && r->i >= 0) || fail("result: handle ordinal expected");
    case R_TEXT: {
        if (r->kind == Value::NIL) return true;
        int buf = c.args[0].kind == HANDLE ? 1 : 0;
        if (r->kind == Value::INT) {
            const Value *b = field(e, "out", c.args[buf].name);
            size_t n = b != nullptr && b->kind == Value::BYTES ? b->s.size() : 0;
            // The offset must lie strictly inside the buffer: with 100 recorded bytes, 0 to 99
            // pass. text_result adds it to the caller's buffer without another check.
            return (r->i >= 0 && (uint64_t)r->i < n) || fail("result: offset past the buffer");
        }
        Value *t = field(e, "ptr", "text");
        // The text is not in the caller's buffer here, so it must come with the entry; a null text
        // is refused because text_result reads it unconditionally.
        if (r->kind != Value::BYTES || r->s != "own" || t == nullptr || t->kind != Value::BYTES)
            return fail("result: an offset, \"own\" with a text, or null expected");
        return hex(t, "pointer", "text");
    }
    case R_VAR_DEFS: {
        if (r->kind == Value::NIL) return true;
        Value *d = field(e, "ptr", "defs");
        if (r->kind != Value::BYTES || r->s != "defs" || d == nullptr || d->kind != Value::LIST ||
            d->list.empty() || d->list.size() > KYI_SESSION_VAR_DEFS_MAX)
            return fail("result: \"defs\" with a list of definitions, or null expected");
        for (size_t i = 0; i < d->list.size(); i++) {
            Value &item = d->list[i];
            if (item.kind != Value::MAP) return fail("defs: objects expected");
            Value *entry = nullptr, *name = nullptr;
            for (auto &kv : item.map) {
                if (kv.first == "entry") entry = &kv.second;
                if (kv.first == "name") name = &kv.second;
            }
            if (!bytes_of_size(entry, "defs", "entry", KYI_VAR_DEF_SIZE) ||
                entry->kind == Value::NIL || name == nullptr || !hex(name, "defs", "name"))
                return fail("defs: entry of 24 bytes and name expected");
            // The null name ends the list for whoever walks it, so it must be on the last
            // definition and on no other: with three definitions, the first two have names and the
            // third has none.
            if ((name->kind == Value::NIL) != (i + 1 == d->list.size()))
                return fail("defs: only the last definition has a null name");
        }
        return true;
    }
    default: return true;
    }
}

// Everything is built in a local session and moved into g at the very end, so an error on a late
// line never leaves a half-loaded session active.
bool load_text(const char *data, size_t n, bool strict, char *err, size_t errsize) {
    Session s;
    s.strict = strict;
    Loader ld{err, errsize};
    const char *p = data, *end = data + n;
    bool ended = false;
    size_t values = REPLAY_MAX_VALUES;   /* left for the session */
    while (p < end) {
        ld.line++;
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        // Every line needs its newline, including the last, so that a file cut in the middle of a
        // line is noticed even if the rest happens to parse.
        if (nl == nullptr) return ld.fail("truncated: the last line has no end");
        if (ended) return ld.fail("entry after the end of the session");
        // Remembers which of the two limits the parser was given, so that the message names the
        // right one and the subtraction below starts from the right number.
        bool line_bound = values > JSON_LINE_VALUES;
        Parser ps{p, nl, line_bound ? (size_t)JSON_LINE_VALUES : values};
        Value v;
        if (!ps.value(v, 0)) {
            if (ps.error != Parser::too_many) return ld.fail("%s", ps.error);
            if (line_bound) return ld.fail("more than %d values on one line", (int)JSON_LINE_VALUES);
            return ld.fail("more than %zu values in the session", (size_t)REPLAY_MAX_VALUES);
        }
        // Takes off what this line used, which is its starting budget minus what is left of it.
        // With 100000 values left the line gets 65536; if it ends with 65521 it used 15, and 99985
        // remain.
        values -= (line_bound ? (size_t)JSON_LINE_VALUES : values) - ps.values_left;
        ps.space();
        if (ps.p != nl) return ld.fail("bytes after the object");
        p = nl + 1;
        if (ld.line == 1) {
            const std::string *f = v.bytes_of("format"), *sec = v.bytes_of("secrets");
            if (v.kind != Value::MAP || f == nullptr || *f != KYI_SESSION_FORMAT)
                return ld.fail("not a kyi session (no format \"" KYI_SESSION_FORMAT "\")");
            if (v.integer_or("version", -1) != KYI_SESSION_VERSION)
                return ld.fail("session version %lld is not %d",
                               (long long)v.integer_or("version", -1), KYI_SESSION_VERSION);
            if (sec == nullptr || (*sec != "zeroed" && *sec != "kept"))
                return ld.fail("secrets must be \"zeroed\" or \"kept\"");
            s.zeroed = *sec == "zeroed";
            continue;
        }
        if (v.kind == Value::MAP && v.has("end")) { ended = true; continue; }
        int id;
        if (!ld.entry(v, (int64_t)s.entries.size() + 1, &id)) return false;
        s.entries.push_back(std::move(v));
        s.ids.push_back(id);
    }
    if (ld.line == 0) return ld.fail("empty session");
    s.next_of.assign(CALL_COUNT, 0);
    s.used.assign(s.entries.size(), false);
    s.on = true;
    g = std::move(s);
    return true;
}

/* ---- matching ---- */

const Value *part(const Value &e, const char *p, const char *name) {
    // The result is null when the part or the name is missing. Callers that use it without a test
    // rely on Loader::entry having required that field.
    const Value *m = e.get(p);
    return m != nullptr ? m->get(name) : nullptr;
}

// Records the divergence in pieces for replay_report and as one text for the error calls, for
// example "replay diverged at call 7: kyi_get_log: handle 2, expected 1". The format attribute
// needs this separate declaration because GCC does not take it on a function definition.
void diverge(const char *expected, const char *got, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void diverge(const char *expected, const char *got, const char *fmt, ...) {
    char detail[256] = "";
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(detail, sizeof detail, fmt, ap);
        va_end(ap);
    }
    g.diverged = true;
    g.div_seq = g.calls;
    g.div_expected = expected;
    g.div_got = got;
    g.div_detail = detail;
    char text[512];
    if (detail[0] == '\0')
        snprintf(text, sizeof text, "replay diverged at call %lld: expected %s, got %s",
                 (long long)g.calls, expected, got);
    else
        snprintf(text, sizeof text, "replay diverged at call %lld: %s: %s", (long long)g.calls, got,
                 detail);
    g.div_text = text;
    fail(nullptr, text);
}

int64_t ordinal(int64_t h) {
    // The null handle has the fixed ordinal 0. A handle that this replay did not register gives
    // -1.
    if (h == 0) return 0;
    auto it = g.handles.find((const void *)(uintptr_t)h);
    return it != g.handles.end() ? it->second : -1;
}

/* Compares the bytes handed in with the recorded ones: addresses never count, zeroed
 * secrets compare equal to anything. Writes the first difference into why. */
bool same_bytes(const Call &c, const std::string &rec, const uint8_t *p, uint64_t n, char *why,
                size_t size) {
    // Must come first: the comparisons below read n bytes from both sides.
    if (n != rec.size()) {
        snprintf(why, size, "has %llu bytes, expected %zu", (unsigned long long)n, rec.size());
        return false;
    }
    if (memcmp(rec.data(), p, n) == 0) return true;
    const uint8_t *r = (const uint8_t *)rec.data();
    for (uint64_t i = 0; i < n; i++) {
        if (r[i] == p[i] || address_byte(c, false, i)) continue;
        // How many secrets there are is taken from the recorded bytes and not from the caller's,
        // so what the script passes cannot widen the part that is skipped.
        if (g.zeroed && has_secrets(c) && secret_byte(c, false, secret_count(r, n), n, i)) continue;
        snprintf(why, size, "differs at offset %llu (expected %02x, got %02x)",
                 (unsigned long long)i, r[i], p[i]);
        return false;
    }
    return true;
}

/* Does the call match the entry? On a difference the replay diverges. */
bool matches(const Value &e, const Call &c, const int64_t *v) {
    if (c.args[0].kind == HANDLE) {
        int64_t want = e.integer_or("h", -1), got = ordinal(v[0]);
        if (want != got) {
            diverge(c.name, c.name, "handle %lld, expected %lld", (long long)got, (long long)want);
            return false;
        }
    }
    char why[160];
    for (int i = 0; i < MAX_ARGS && c.args[i].kind != NONE; i++) {
        const Arg &a = c.args[i];
        const void *p = (const void *)(uintptr_t)v[i];
        if (a.kind == INT) {
            int64_t want = part(e, "args", a.name)->i;
            if (want != v[i]) {
                diverge(c.name, c.name, "argument %s is %lld, expected %lld", a.name,
                        (long long)v[i], (long long)want);
                return false;
            }
            continue;
        }
        if (a.kind == INOUT_COUNT) {
            const Value *want = part(e, "in", a.name);
            bool null = want->kind == Value::NIL;
            // Both sides must agree on null before the count is read, since reading goes through
            // the caller's pointer.
            if (null != (p == nullptr) || (!null && (int64_t)read_count(a, v[i]) != want->i)) {
                diverge(c.name, c.name, "count %s differs", a.name);
                return false;
            }
            continue;
        }
        // Pure outputs are not compared: what they hold before the call says nothing about the
        // script. put_outputs deals with the case where only one side passed a null pointer.
        if (a.kind != TEXT && a.kind != IN && a.kind != INOUT) continue;
        const Value *want = part(e, "in", a.name);
        if ((want->kind == Value::NIL) != (p == nullptr)) {
            diverge(c.name, c.name, "%s %s null", a.name, p == nullptr ? "is" : "is not");
            return false;
        }
        if (p == nullptr) continue;
        // A text has no recorded size argument, so its length is measured, at most up to the
        // session's text limit. A record is measured from the arguments of this call.
        uint64_t n =
            a.kind == TEXT ? strnlen((const char *)p, KYI_SESSION_TEXT_MAX) : record_size(c, i, v);
        if (!same_bytes(c, want->s, (const uint8_t *)p, n, why, sizeof why)) {
            diverge(c.name, c.name, "%s %s", a.name, why);
            return false;
        }
    }
    return true;
}

/* The entry the call is answered from, or null when it diverges. */
const Value *next_entry(int id) {
    const Call &c = calls[id];
    size_t at;
    if (g.strict) {
        if (g.next >= g.entries.size()) return diverge("end of session", c.name, nullptr), nullptr;
        at = g.next;
        if (g.ids[at] != id) return diverge(calls[g.ids[at]].name, c.name, nullptr), nullptr;
    } else {
        // Each call name advances on its own. With the entries A, B, A, a script may call B first:
        // that uses entry 1, and the next A still starts its search at entry 0.
        at = g.next_of[id];
        while (at < g.entries.size() && (g.ids[at] != id || g.used[at])) at++;
        g.next_of[id] = at;
        if (at >= g.entries.size()) return diverge("end of session", c.name, nullptr), nullptr;
    }
    // The entry is marked as used only after it matched, so the one that caused a divergence still
    // counts as remaining in the report.
    if (!matches(g.entries[at], c, g_cur.v)) return nullptr;
    g.used[at] = true;
    g.next = at + 1;
    g.next_of[id] = at + 1;
    g.matched++;
    g.consumed++;
    return &g.entries[at];
}

/* ---- answering ---- */

int failure_status(const Call &c) { return (c.flags & F_ZERO_FAILS) ? 0 : -1; }

/* Writes the recorded bytes into the caller's record, leaving addresses (and secrets
 * that were not recorded) as the caller has them. Sizes agree: the arguments matched.
 * in is the record as it was handed in (null for an OUT record): its count says which
 * secrets the recorder masked on the way out. */
void put_record(const Call &c, const Value *in, const std::string &rec, void *p, uint64_t n) {
    uint8_t *out = (uint8_t *)p;
    const uint8_t *r = (const uint8_t *)rec.data();
    if (n > rec.size()) n = rec.size();
    uint32_t in_count = in != nullptr && in->kind == Value::BYTES ? secret_count(in->s.data(), in->s.size()) : 0;
    uint64_t count = secret_entries_out(in_count, r, n);
    for (uint64_t i = 0; i < n; i++) {
        // Recorded addresses mean nothing in this process. The pointers inside version and log
        // records are filled in by put_outputs, after the record bytes.
        if (address_byte(c, true, i)) continue;
        if (g.zeroed && has_secrets(c) && secret_byte(c, true, count, n, i)) continue;
        out[i] = r[i];
    }
}

/* A record or count the session has as null (the pointer was null on the host) while the
 * caller hands one: it is zeroed, addresses left as the caller has them. Whatever the
 * simulated engine wrote there must not stay: its lengths would not fit the data the
 * session puts behind the pointers. */
void zero_output(const Call &c, const Arg &a, void *p, uint64_t n) {
    // Counts need their own path: their size in g_cur is 0, so the loop below would write nothing.
    if (a.kind == COUNT || a.kind == INOUT_COUNT) { write_count(a, (int64_t)(uintptr_t)p, 0); return; }
    for (uint64_t i = 0; i < n; i++)
        if (!address_byte(c, true, i)) ((uint8_t *)p)[i] = 0;
}

const void *guarded_bytes(const Value *b) {
    return b == nullptr || b->kind != Value::BYTES ? nullptr
                                                   : guarded_copy(b->s.data(), b->s.size());
}

void put_outputs(const Value &e, const Call &c, const int64_t *v) {
    for (int i = 0; i < MAX_ARGS && c.args[i].kind != NONE; i++) {
        const Arg &a = c.args[i];
        void *p = (void *)(uintptr_t)v[i];
        // A null pointer means the caller did not ask for that output, so there is nowhere to
        // write, whatever the session holds.
        if (p == nullptr || a.kind == HANDLE || a.kind == INT || a.kind == TEXT || a.kind == IN ||
            a.kind == CALLBACK)
            continue;
        const Value *x = part(e, a.kind == PTR ? "ptr" : "out", a.name);
        if (x == nullptr || x->kind == Value::NIL) {
            if (a.kind == PTR) *(const void **)p = nullptr;
            else zero_output(c, a, p, g_cur.size[i]);
            continue;
        }
        if (a.kind == OUT || a.kind == INOUT)
            put_record(c, a.kind == INOUT ? part(e, "in", a.name) : nullptr, x->s, p, g_cur.size[i]);
        else if (a.kind == COUNT || a.kind == INOUT_COUNT) write_count(a, v[i], (uint64_t)x->i);
        else if (a.kind == PTR) *(const void **)p = guarded_bytes(x);
    }
    // The pointers inside a record are written after the loop, as put_record and zero_output leave
    // address bytes alone. Until then they still hold what the simulated engine wrote.
    if ((c.flags & F_VERSION) && v[1] != 0) {
        const Value *r = part(e, "ptr", "revision");
        const char *text = r != nullptr && r->kind == Value::BYTES ? guarded_text(r->s) : nullptr;
        memcpy((char *)(uintptr_t)v[1] + KYI_VERSION_REVISION_AT, &text, sizeof text);
    }
    if ((c.flags & F_LOG) && v[1] != 0) {
        // Every block pointer is overwritten, also with null, so no pointer to the simulated
        // engine's own data stays next to a recorded length.
        for (const LogBlock &b : log_blocks) {
            const void *at = guarded_bytes(part(e, "ptr", b.name));
            memcpy((char *)(uintptr_t)v[1] + b.ptr, &at, sizeof at);
        }
    }
}

char *text_result(const Value &e, const Call &c, const int64_t *v) {
    const Value *r = e.get("ret");
    // The buffer is the first argument after the handle, if the call takes one. The session holds
    // an offset and not an address, so the result is computed from the buffer of this run.
    char *buf = (char *)(uintptr_t)v[c.args[0].kind == HANDLE ? 1 : 0];
    if (r->kind == Value::NIL) return nullptr;
    if (r->kind == Value::INT) return buf != nullptr ? buf + r->i : nullptr;
    return const_cast<char *>(guarded_text(part(e, "ptr", "text")->s));
}

const void *defs_result(const Value &e) {
    const Value *d = part(e, "ptr", "defs");
    if (e.get("ret")->kind == Value::NIL || d == nullptr) return nullptr;
    size_t n = d->list.size();
    // Room for exactly the recorded definitions, the terminating one included, so nothing readable
    // is promised behind the null name.
    uint8_t *arr = (uint8_t *)guarded(n * KYI_VAR_DEF_SIZE);
    if (arr == nullptr) return nullptr;
    for (size_t i = 0; i < n; i++) {
        const Value &item = d->list[i];
        memcpy(arr + i * KYI_VAR_DEF_SIZE, item.bytes_of("entry")->data(), KYI_VAR_DEF_SIZE);
        const std::string *name = item.bytes_of("name");
        const char *text = name != nullptr ? guarded_text(*name) : nullptr;
        // Replaces the name address that was copied with the recorded entry by a pointer valid in
        // this process. The last definition gets null here, which ends the list.
        memcpy(arr + i * KYI_VAR_DEF_SIZE + KYI_VAR_DEF_NAME_AT, &text, sizeof text);
    }
    return arr;
}

/* The recorded callbacks. They may call into Lua, which may raise: nothing here owns
 * memory across them. */
void make_callbacks(const Value &e, const Call &c, const int64_t *v) {
    const tb_callback *cb = (const tb_callback *)(uintptr_t)v[0];
    const Value *list = e.get("cb");
    if (cb == nullptr || cb->fn == nullptr || list == nullptr) return;
    for (const Value &item : list->list) {
        const std::vector<Value> &f = item.list;
        if (c.flags & F_ITER) {
            const char *name = f[0].kind == Value::BYTES ? guarded_text(f[0].s) : nullptr;
            ((tb_stats_fn)cb->fn)((void *)(uintptr_t)v[1], name, (uint64_t)f[1].i, cb->context);
        } else {
            const char *name = f[1].kind == Value::BYTES ? guarded_text(f[1].s) : nullptr;
            uint64_t values[4];
            for (int k = 0; k < 4; k++) values[k] = (uint64_t)f[3].list[k].i;
            ((tb_memory_stats_fn)cb->fn)((int32_t)f[0].i, name, (uint64_t)f[2].i, values,
                                         cb->context);
        }
    }
}

// Moving a fresh session in clears the entries, the progress, the divergence and the handle map
// together, so a field added to Session is reset as well.
void end_replay() {
    Session empty;
    g = std::move(empty);
    g_cur.nested = false;
}

OnReset reset_replay(end_replay);

/* Takes the call in progress off g_cur: its entry, or null after a divergence. */
const Value *leave_entry() {
    // From here on replaying() is true again, so this has to happen on every way out of a replayed
    // call, also after a divergence.
    g_cur.nested = false;
    return g_cur.entry;
}

}  // namespace

bool replaying() { return g.on && !g_cur.nested; }

bool replay_enter(const char *call, const int64_t *v, int n) {
    int id = call_id(call, strlen(call));
    // Returns before anything is changed when the name is not in the call table or there are too
    // many arguments for g_cur; true means that g_cur is set up and a replay_leave must follow.
    if (id < 0 || n > MAX_ARGS) return false;
    g_cur.nested = true;
    g_cur.id = id;
    // The table may list more arguments than were passed. Zeroing makes the rest read as 0 or
    // null, which put_outputs skips.
    memset(g_cur.v, 0, sizeof g_cur.v);
    memcpy(g_cur.v, v, (size_t)n * sizeof *v);
    const Call &c = calls[id];
    for (int i = 0; i < n; i++) {
        Kind k = c.args[i].kind;
        g_cur.size[i] = k == IN || k == OUT || k == INOUT ? record_size(c, i, g_cur.v) : 0;
    }
    g_cur.entry = nullptr;
    // Counted before matching, so the first call is number 1 in the divergence text. Once the
    // replay has diverged the entry stays null and next_entry is not asked again, which keeps the
    // details of the first divergence.
    g.calls++;
    if (g.diverged) return true;
    g_cur.entry = next_entry(id);
    return true;
}

// The overloads are chosen by the result type of the call. This one drops the simulated engine's
// own status: the session's answer counts, or the call's failure status after a divergence.
int replay_leave(int r) {
    (void)r;
    const Call &c = calls[g_cur.id];
    const Value *e = leave_entry();
    if (e == nullptr) return failure_status(c);
    put_outputs(*e, c, g_cur.v);
    return (int)e->get("ret")->i;
}

kyi_handle_t *replay_leave(kyi_handle_t *r) {
    const Call &c = calls[g_cur.id];
    const Value *e = leave_entry();
    if (e == nullptr) return nullptr;
    int64_t ord = e->get("ret")->i;
    // Ordinal 0 is a recorded open that failed, so the script sees a failure even if the simulated
    // engine opened a handle.
    if (ord == 0) return nullptr;
    // The session can only give an ordinal. A usable handle has to come from the simulated engine,
    // and without one the later calls on it could not be run.
    if (r == nullptr) {
        diverge(c.name, c.name, "the simulated engine opened no handle");
        return nullptr;
    }
    g.handles[r] = ord;
    return r;
}

char *replay_leave(char *r) {
    (void)r;
    const Call &c = calls[g_cur.id];
    const Value *e = leave_entry();
    int buf_arg = c.args[0].kind == HANDLE ? 1 : 0;
    // The error calls show the divergence here. The argument after the buffer is taken as its
    // size, and snprintf cuts the text to fit: a size of 16 leaves "replay diverged" and the
    // ending zero.
    if (e == nullptr) {
        char *buf = (char *)(uintptr_t)g_cur.v[buf_arg];
        uint32_t size = (uint32_t)g_cur.v[buf_arg + 1];
        if (buf == nullptr || size == 0) return nullptr;
        snprintf(buf, size, "%s", g.div_text.c_str());
        return buf;
    }
    put_outputs(*e, c, g_cur.v);
    return text_result(*e, c, g_cur.v);
}

const void *replay_leave(const void *r) {
    (void)r;
    const Value *e = leave_entry();
    return e != nullptr ? defs_result(*e) : nullptr;
}

void replay_leave() {
    const Call &c = calls[g_cur.id];
    const Value *e = leave_entry();
    if (e == nullptr) return;
    // The outputs are in place before the first callback runs. After a divergence neither is done.
    put_outputs(*e, c, g_cur.v);
    make_callbacks(*e, c, g_cur.v);
}

void replay_end() { end_replay(); }

bool replay_load(const char *data, size_t n, const char *mode, char *err, size_t errsize) {
    bool strict = mode == nullptr || strcmp(mode, "strict") == 0;
    if (!strict && strcmp(mode, "calls") != 0) {
        snprintf(err, errsize, "kyisim.replay: mode must be \"strict\" or \"calls\"");
        return false;
    }
    // The old session ends before the new one is parsed, so a failed load leaves no replay active.
    // A wrong mode returns earlier and leaves a running replay as it is.
    end_replay();
    return load_text(data, n, strict, err, errsize);
}

bool replay_load_file(const char *path, const char *mode, char *err, size_t errsize) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        snprintf(err, errsize, "kyisim.replay: cannot open %s: %s", path, strerror(errno));
        return false;
    }
    std::string text;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        // Checked before the chunk is added, so the text in memory never exceeds the limit,
        // whatever size the file claims to have.
        if (text.size() + n > REPLAY_MAX_BYTES) {
            fclose(f);
            snprintf(err, errsize, "kyisim.replay: %s is larger than %zu MiB", path,
                     (size_t)REPLAY_MAX_BYTES >> 20);
            return false;
        }
        text.append(chunk, n);
    }
    // fread returns 0 both at the end of the file and on an error, so only ferror tells them
    // apart, and it must be asked before the file is closed.
    bool bad = ferror(f) != 0;
    fclose(f);
    if (bad) {
        snprintf(err, errsize, "kyisim.replay: cannot read %s", path);
        return false;
    }
    return replay_load(text.data(), text.size(), mode, err, errsize);
}

const Value &replay_report() {
    // The caller gets a reference to this one object, so the next call overwrites the report an
    // earlier call returned.
    static Value report;
    report = Value::new_map();
    report.set("calls", g.calls).set("matched", g.matched);
    // Entries not yet used: 10 loaded and 4 used leave 6. In "calls" mode these may lie anywhere
    // in the session, not only at its end.
    report.set("remaining", (int64_t)g.entries.size() - g.consumed);
    if (!g.diverged) {
        report.set("diverged", 0);   /* false in Lua: see steer.cpp */
        return report;
    }
    Value d = Value::new_map();
    d.set("seq", g.div_seq);
    d.set("expected", Value::bytes(g.div_expected));
    d.set("got", Value::bytes(g.div_got));
    d.set("detail", Value::bytes(g.div_detail));
    report.set("diverged", std::move(d));
    return report;
}

}  // namespace sim
