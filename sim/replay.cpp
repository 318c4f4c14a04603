/* Replay of a recorded session (record/session.h) in the simulated engine, and the one
 * loader of session files (kyisim.replay and tools/kyirec.lua both read through it).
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
 * A session is untrusted input: every line is checked when it is loaded (JSON, the type
 * and width of every value, hex, record sizes against the call's arguments, lengths
 * against the bytes), so that the replay never writes more than the caller's buffers
 * hold. The session keeps the file's text and where each entry's line is; an entry is
 * parsed again, with its bytes decoded, when a call is answered from it. So the memory a
 * session takes is the file and a few words per entry, whatever its values are, and a
 * run of zero bytes written short (format version 2) is only expanded for the call
 * that gets it. A literal run ('text', version 2) decodes to no more bytes than it has.
 *
 * JSON is read with RapidJSON's SAX reader (Debian's rapidjson-dev, header-only): it
 * streams a line into the small value tree below without a document of its own, so a
 * line costs about twice its size at most; it validates UTF-8, and it hands numbers over
 * as their text, which is converted here exactly (64-bit, refused when out of range).
 * Being header-only it adds nothing the simulated libkyi.so needs at run time. */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#ifndef KYI_NO_RAPIDJSON
#include <rapidjson/reader.h>
#endif

#include "sim.h"

using namespace kyirec;

namespace sim {
namespace {

/* ---- JSON ---- */

/* Limits of what one line may hold. The format's objects have a dozen keys at most, its
 * longest lists are the variable definitions (4096) and the callbacks of one iteration.
 * A line's values are parsed into a tree (about a hundred bytes a value), one line at a
 * time: the limits bound that tree. */
enum {
    JSON_DEPTH = 8,                      /* lists and objects inside the line's object */
    JSON_KEYS = 32,                      /* keys of one object */
    JSON_ITEMS = 16384,                  /* items of one list */
    // Containers count as well as what they hold, keys do not: {"a":[1,2]} costs four values, the
    // object, the list and two numbers.
    JSON_LINE_VALUES = 65536,            /* values of one line */
};
enum : size_t {
    REPLAY_MAX_BYTES = (size_t)1 << 30,  /* sessions past 1 GiB are refused */
    /* bytes the hex strings of one line stand for at most: a run of zeros "(N)" of
     * format version 2 is bounded by it, so that no size wraps and a few bytes of a
     * hostile file make no entry larger than a whole session file may be */
    REPLAY_LINE_BYTES = (size_t)1 << 30,
};

/* Integers above INT64_MAX (unsigned 64-bit counters) keep their bits in i and are
 * marked by this text in s, so that a width check can tell them from negatives. */
const char BIG[] = "u64";
bool big(const Value &v) { return v.kind == Value::INT && v.s == BIG; }

size_t g_line_bytes = REPLAY_LINE_BYTES;   /* replay_limit_line_bytes */

#ifndef KYI_NO_RAPIDJSON
/* Builds a line's value tree from the reader's events. Numbers come as their text
 * (kParseNumbersAsStringsFlag): only integers are taken, converted exactly. Booleans
 * are refused: the format has none, and a boolean is no number. */
struct Tree : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Tree> {
    Value root;
    Value *stack[JSON_DEPTH + 2];
    int depth = 0;
    size_t values_left = JSON_LINE_VALUES;
    const char *error = nullptr;

    bool fail(const char *why) {
        if (error == nullptr) error = why;
        return false;
    }
    /* where the next value goes */
    Value *slot() {
        if (values_left == 0) return fail("more than 65536 values on one line"), nullptr;
        values_left--;
        if (depth == 0) return &root;
        Value *top = stack[depth - 1];
        if (top->kind == Value::MAP) return &top->map.back().second;
        if (top->list.size() == JSON_ITEMS) return fail("too many items in a list"), nullptr;
        top->list.emplace_back();
        return &top->list.back();
    }
    bool Null() {
        Value *v = slot();
        if (v != nullptr) *v = Value();
        return v != nullptr;
    }
    bool Bool(bool) { return fail("true or false where the format has none"); }
    bool RawNumber(const char *t, rapidjson::SizeType n, bool) {
        Value *v = slot();
        if (v == nullptr) return false;
        bool neg = n > 0 && t[0] == '-';
        uint64_t x = 0;
        for (rapidjson::SizeType i = neg ? 1 : 0; i < n; i++) {
            if (t[i] < '0' || t[i] > '9') return fail("numbers are integers");
            unsigned d = (unsigned)(t[i] - '0');
            if (x > (UINT64_MAX - d) / 10) return fail("number out of range");
            x = x * 10 + d;
        }
        if (neg && x > (uint64_t)INT64_MAX + 1) return fail("number out of range");
        *v = Value::integer(neg ? (int64_t)(0 - x) : (int64_t)x);
        if (!neg && x > (uint64_t)INT64_MAX) v->s = BIG;
        return true;
    }
    /* A string's characters are bytes: the recorder writes a byte past 0x7e as \u00XX,
     * so the characters U+0080 to U+00FF (which the reader hands over as UTF-8, checked)
     * are one byte each, and a higher one is refused. */
    bool String(const char *s, rapidjson::SizeType n, bool) {
        Value *v = slot();
        if (v == nullptr) return false;
        *v = Value::bytes(s, n);
        if (first_high_byte(s, n) == nullptr) return true;   /* plain ASCII: as it stands */
        std::string &b = v->s;
        b.clear();
        for (rapidjson::SizeType i = 0; i < n; i++) {
            unsigned char c = (unsigned char)s[i];
            if (c < 0x80) b += (char)c;
            else if ((c == 0xc2 || c == 0xc3) && i + 1 < n)
                b += (char)(((c & 3) << 6) | ((unsigned char)s[++i] & 0x3f));
            else return fail("a character past one byte (U+0100 or above) in a string");
        }
        return true;
    }
    static const char *first_high_byte(const char *s, size_t n) {
        for (size_t i = 0; i < n; i++)
            if ((unsigned char)s[i] >= 0x80) return s + i;
        return nullptr;
    }
    bool open(Value fresh) {
        if (depth > JSON_DEPTH) return fail("nested too deeply");
        Value *v = slot();
        if (v == nullptr) return false;
        *v = std::move(fresh);
        stack[depth++] = v;
        return true;
    }
    bool StartObject() { return open(Value::new_map()); }
    bool StartArray() { return open(Value::new_list()); }
    bool Key(const char *s, rapidjson::SizeType n, bool) {
        Value *top = stack[depth - 1];
        /* few keys: the duplicate check stays cheap */
        if (top->map.size() == JSON_KEYS) return fail("too many keys in an object");
        for (const auto &kv : top->map)
            if (kv.first.size() == n && memcmp(kv.first.data(), s, n) == 0)
                return fail("a key is given twice");
        top->map.emplace_back(std::string(s, n), Value());
        return true;
    }
    bool EndObject(rapidjson::SizeType) { depth--; return true; }
    bool EndArray(rapidjson::SizeType) { depth--; return true; }
};

/* What the reader found wrong, in the words of a session's reader. */
const char *json_error(rapidjson::ParseErrorCode code, const char *at, const char *end) {
    using namespace rapidjson;
    if (at < end && (unsigned char)*at < 0x20 && *at != '\t' && *at != '\r')
        return "a control byte that is not escaped";
    switch (code) {
    case kParseErrorDocumentEmpty: return "an empty line";
    case kParseErrorDocumentRootNotSingular: return "bytes after the object";
    case kParseErrorObjectMissName: return "a key was expected";
    case kParseErrorObjectMissColon: return "':' was expected";
    case kParseErrorObjectMissCommaOrCurlyBracket: return "',' or '}' was expected";
    case kParseErrorArrayMissCommaOrSquareBracket: return "',' or ']' was expected";
    case kParseErrorStringUnicodeEscapeInvalidHex: return "bad \\u escape";
    case kParseErrorStringUnicodeSurrogateInvalid: return "bad \\u escape (surrogate)";
    case kParseErrorStringEscapeInvalid: return "bad escape in a string";
    case kParseErrorStringMissQuotationMark: return "unterminated string";
    case kParseErrorStringInvalidEncoding: return "a string that is not UTF-8";
    case kParseErrorNumberTooBig:
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent: return "bad number";
    default: return "a value was expected";
    }
}

/* Parses the line [p, end) into t.root; false with the reason in t.error. The line is
 * parsed in place, in a copy: the reader then needs no stack of its own (its stack in
 * rapidjson 1.1.0 starts as a null pointer that it adds to, which the sanitizers
 * refuse), and strings are handed over where they are. The reader stops at a zero
 * byte; its UTF-8 check takes all the continuation bytes a lead byte announces before it
 * looks at them, so a lead byte at the end of the line reads up to three bytes past
 * it: the copy ends with four zero bytes (no continuation byte, so that sequence is
 * refused). */
bool parse_line(const char *p, const char *end, Tree &t) {
    constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag |
                               rapidjson::kParseNumbersAsStringsFlag;
    size_t n = (size_t)(end - p);
    std::string copy;
    copy.reserve(n + 4);
    copy.append(p, n).append(4, '\0');
    rapidjson::InsituStringStream in(&copy[0]);
    rapidjson::Reader reader;
    rapidjson::ParseResult r = reader.Parse<flags>(in, t);
    if (!r) {
        if (t.error == nullptr) t.error = json_error(r.Code(), p + r.Offset(), end);
        return false;
    }
    /* the reader stops at a zero byte as at the end of its input */
    if (in.Tell() != n) return t.fail("bytes after the object");
    return true;
}
#else
/* Built without RapidJSON (the tests need it, a build of the module alone does not):
 * no session loads. */
struct Tree {
    Value root;
    const char *error = nullptr;
};

bool parse_line(const char *, const char *, Tree &t) {
    t.error = "this simulated engine was built without RapidJSON: it reads no sessions";
    return false;
}
#endif

/* ---- the session ---- */

/* What a cut last line is said with, by kyisim.replay and tools/kyirec.lua alike. */
const char CUT_TEXT[] = "the last line is cut off (no end of line): it is left out, the entries "
                        "before it are whole";

struct Line {
    size_t at;                       /* offset of the entry's line in the text */
    uint32_t length;                 /* without its end of line */
    int16_t id;                      /* call */
};

struct Session {
    std::string text;                /* the file */
    std::vector<Line> entries;
    int version = 0;
    bool zeroed = true;              /* secrets were written as zeros */
    std::string engine, start;       /* of the header */
    std::string ended;               /* why recording ended ({"end":...}), or empty */
    size_t cut = 0;                  /* the line that is cut off, or 0 */
    bool strict = true;
    bool on = false;
    /* progress */
    size_t next = 0;                 /* strict: next entry */
    std::vector<size_t> next_of;     /* calls: next entry of each call */
    std::vector<bool> used;
    int64_t calls = 0, matched = 0, consumed = 0;
    Value entry;                     /* the entry of the call in progress, decoded */
    /* callback lists in use: they stay while the callbacks run (a callback may make
     * calls that are answered from other entries) and are dropped by the call that made
     * them, or with the session when a callback raised */
    std::list<Value> running;
    /* divergence */
    bool diverged = false;
    int64_t div_seq = 0;
    std::string div_expected, div_got, div_detail, div_text;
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

/* The range of an integer field: its C type in include/kyi_engine.h. */
struct Range {
    int64_t lo;
    uint64_t hi;
};
constexpr Range U8{0, UINT8_MAX}, U16{0, UINT16_MAX}, U32{0, UINT32_MAX}, I32{INT32_MIN, INT32_MAX},
    I64{INT64_MIN, INT64_MAX}, U64{0, UINT64_MAX};

/* Integer arguments are 32-bit unsigned but these. */
Range arg_range(const Call &c, const Arg &a) {
    static const struct { int call; const char *name; Range r; } other[] = {
        {C_kyi_open_guest, "port", U16},      {C_kyi_set_tz, "tz", I32},
        {C_kyi_agent_life_info, "value", I32}, {C_kyi_cluster_update, "length", I64},
        {C_kyi_cluster_remove, "length", I64}, {C_kyi_wrs_getpage, "type", U8},
        {C_kyi_wrs_setpage, "type", U8},      {C_tb_iter_stats, "flag", I32},
        {C_BlpGetDriverData, "code", I32},    {C_BlpSetDriverData, "code", I32},
    };
    for (const auto &o : other)
        if (&calls[o.call] == &c && strcmp(o.name, a.name) == 0) return o.r;
    return U32;
}

bool in_range(const Value &v, Range r) {
    if (big(v)) return r.hi == UINT64_MAX;
    return v.i >= r.lo && (v.i < 0 || (uint64_t)v.i <= r.hi);
}

int hex_digit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* Reads k bytes at offset off of checked hex text (runs of zeros and literal runs
 * included). */
void hex_read(const std::string &h, uint64_t off, uint8_t *out, size_t k) {
    memset(out, 0, k);
    uint64_t at = 0;
    for (size_t i = 0; i < h.size() && at < off + k;) {
        if (h[i] == '\'') {
            for (i++; h[i] != '\''; i++, at++)
                if (at >= off && at < off + k) out[at - off] = (uint8_t)h[i];
            i++;
            continue;
        }
        if (h[i] == '(') {
            uint64_t n = 0;
            for (i++; h[i] != ')'; i++) n = n * 10 + (uint64_t)(h[i] - '0');
            i++;
            at += n;    /* zeros: out is zeroed already */
            continue;
        }
        if (at >= off) out[at - off] = (uint8_t)(hex_digit(h[i]) * 16 + hex_digit(h[i + 1]));
        i += 2;
        at++;
    }
}

struct Loader {
    SessionError *err;
    size_t line = 0;
    int version = 0;
    bool decode = false;             /* turn hex into bytes (else check it and count) */
    uint64_t line_bytes = 0;         /* decoded so far on this line */

    bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        err->line = line;
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(err->text, sizeof err->text, fmt, ap);
        va_end(ap);
        return false;
    }

    /* Checks the lowercase hex of v (null stays null) and sets v->i to its byte count;
     * decoding, v->s becomes the bytes. Format version 2 writes a run of N zero bytes as
     * "(N)" and a run of printable bytes as 'text'. */
    bool hex(Value *v, const char *what, const char *name) {
        if (v->kind == Value::NIL) return true;
        if (v->kind != Value::BYTES) return fail("%s %s: hex bytes or null expected", what, name);
        const std::string &h = v->s;
        uint64_t n = 0;
        for (size_t i = 0; i < h.size();) {
            if (h[i] == '\'') {
                if (version < KYI_SESSION_VERSION_RUNS)
                    return fail("%s %s: ' in a version 1 session", what, name);
                size_t j = i + 1;
                while (j < h.size() && h[j] >= 0x20 && h[j] <= 0x7e && h[j] != '\'') j++;
                if (j >= h.size() || h[j] != '\'' || j == i + 1)
                    return fail("%s %s: bad literal run at offset %llu", what, name,
                                (unsigned long long)n);
                /* no wrap: a literal run is no longer than the line that holds it */
                n += j - i - 1;
                i = j + 1;
                continue;
            }
            if (h[i] == '(') {
                if (version < KYI_SESSION_VERSION_RUNS)
                    return fail("%s %s: '(' in a version 1 session", what, name);
                size_t j = i + 1;
                uint64_t run = 0;
                if (j >= h.size() || h[j] < '1' || h[j] > '9')
                    return fail("%s %s: bad run of zero bytes at offset %llu", what, name,
                                (unsigned long long)n);
                uint64_t used = line_bytes + n;   /* hex pairs may have taken it past the bound */
                for (; j < h.size() && h[j] >= '0' && h[j] <= '9'; j++) {
                    run = run * 10 + (uint64_t)(h[j] - '0');
                    if (used > g_line_bytes || run > g_line_bytes - used)
                        return fail("%s %s: more than %zu MiB of bytes on one line", what, name,
                                    g_line_bytes >> 20);
                }
                if (j >= h.size() || h[j] != ')')
                    return fail("%s %s: bad run of zero bytes at offset %llu", what, name,
                                (unsigned long long)n);
                n += run;
                i = j + 1;
                continue;
            }
            if (i + 1 >= h.size()) return fail("%s %s: odd number of hex digits", what, name);
            if (hex_digit(h[i]) < 0 || hex_digit(h[i + 1]) < 0)
                return fail("%s %s: bad hex at offset %llu", what, name, (unsigned long long)n);
            i += 2;
            n++;
        }
        line_bytes += n;
        if (decode) {
            std::string b(n, '\0');
            hex_read(h, 0, (uint8_t *)&b[0], n);
            v->s.swap(b);
        }
        v->i = (int64_t)n;
        return true;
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

    bool integer(const Value *v, const char *what, const char *name, bool null_ok,
                 Range r = I64) {
        if (v == nullptr) return fail("%s %s is missing", what, name);
        if (null_ok && v->kind == Value::NIL) return true;
        if (v->kind != Value::INT) return fail("%s %s: integer expected", what, name);
        if (!in_range(*v, r)) return fail("%s %s: out of range", what, name);
        return true;
    }

    bool bytes_of_size(Value *v, const char *what, const char *name, uint64_t size) {
        if (v == nullptr) return fail("%s %s is missing", what, name);
        if (!hex(v, what, name)) return false;
        if (v->kind == Value::BYTES && (uint64_t)v->i != size)
            return fail("%s %s: %llu bytes where the call's arguments say %llu", what, name,
                        (unsigned long long)v->i, (unsigned long long)size);
        return true;
    }

    bool keys(const Value &e, const Call &c);
    bool header(Value &v, Session &s);
    bool end_line(const Value &v);
    bool entry(Value &e, int64_t seq, int *id_out);
    bool callbacks(Value &e, const Call &c);
    bool result(Value &e, const Call &c);
};

/* Is name a key the call's entry may have under part? */
bool known(const Call &c, const char *part, const std::string &name) {
    for (int i = 0; i < MAX_ARGS && c.args[i].kind != NONE; i++) {
        const Arg &a = c.args[i];
        if (name != a.name) continue;
        Kind k = a.kind;
        if (!strcmp(part, "args")) return k == INT;
        if (!strcmp(part, "in")) return k == TEXT || k == IN || k == INOUT || k == INOUT_COUNT;
        if (!strcmp(part, "out")) return k == OUT || k == INOUT || k == COUNT || k == INOUT_COUNT;
        if (!strcmp(part, "ptr")) return k == PTR;
    }
    if (strcmp(part, "ptr") != 0) return false;
    if ((c.flags & F_VERSION) && name == "revision") return true;
    if (c.flags & F_LOG)
        for (const LogBlock &b : log_blocks)
            if (name == b.name) return true;
    return (c.ret == R_TEXT && name == "text") || (c.ret == R_VAR_DEFS && name == "defs");
}

/* Only the keys the call's entry has: an unknown one is a session of another engine or a
 * damaged one, and would otherwise go unchecked. */
bool Loader::keys(const Value &e, const Call &c) {
    for (const auto &kv : e.map) {
        const std::string &k = kv.first;
        if (k == "seq" || k == "call") continue;
        if (k == "h" && c.args[0].kind == HANDLE) continue;
        if (k == "ret" && c.ret != R_VOID) continue;
        if (k == "cb" && (c.flags & (F_ITER | F_ITER_MEMORY))) continue;
        if (k == "args" || k == "in" || k == "out" || k == "ptr") {
            if (kv.second.kind != Value::MAP) return fail("%s: object expected", k.c_str());
            for (const auto &f : kv.second.map)
                if (!known(c, k.c_str(), f.first))
                    return fail("%s.%.64s: not a key of %s", k.c_str(), f.first.c_str(), c.name);
            continue;
        }
        return fail("%.64s: not a key of %s", k.c_str(), c.name);
    }
    return true;
}

bool Loader::header(Value &v, Session &s) {
    const std::string *f = v.bytes_of("format"), *sec = v.bytes_of("secrets");
    if (v.kind != Value::MAP || f == nullptr || *f != KYI_SESSION_FORMAT)
        return fail("not a kyi session (no format \"" KYI_SESSION_FORMAT "\")");
    const Value *ver = v.get("version");
    if (ver == nullptr || ver->kind != Value::INT ||
        (ver->i != KYI_SESSION_VERSION && ver->i != KYI_SESSION_VERSION_RUNS))
        return fail("session version %s is not 1 or 2",
                    ver == nullptr || ver->kind != Value::INT ? "?" : std::to_string(ver->i).c_str());
    if (sec == nullptr || (*sec != "zeroed" && *sec != "kept"))
        return fail("secrets must be \"zeroed\" or \"kept\"");
    for (const auto &kv : v.map) {
        const std::string &k = kv.first;
        if (k == "format" || k == "version" || k == "secrets") continue;
        if (k != "engine" && k != "start") return fail("%.64s: not a key of the header", k.c_str());
        if (kv.second.kind != Value::BYTES) return fail("%s: a string expected", k.c_str());
    }
    version = (int)ver->i;
    s.version = version;
    s.zeroed = *sec == "zeroed";
    if (const std::string *e = v.bytes_of("engine")) s.engine = *e;
    if (const std::string *t = v.bytes_of("start")) s.start = *t;
    return true;
}

/* {"end":"size limit","max_bytes":N,"seq":N}: the line that ends a recording. */
bool Loader::end_line(const Value &v) {
    for (const auto &kv : v.map) {
        const std::string &k = kv.first;
        const Value &x = kv.second;
        if (k != "end" && k != "max_bytes" && k != "seq")
            return fail("end line: %.64s: not a key of the end line", k.c_str());
        bool ok = k == "end"         ? x.kind == Value::BYTES
                  : k == "max_bytes" ? x.kind == Value::INT && in_range(x, U64)
                                     : x.kind == Value::INT && !big(x) && x.i > 0;
        if (!ok) return fail("end line: %s has the wrong type", k.c_str());
    }
    return true;
}

bool Loader::entry(Value &e, int64_t seq, int *id_out) {
    if (e.kind != Value::MAP) return fail("an object was expected");
    const Value *sv = e.get("seq");
    if (sv == nullptr || sv->kind != Value::INT || big(*sv) || sv->i != seq)
        return fail("sequence number %lld expected", (long long)seq);
    const std::string *name = e.bytes_of("call");
    if (name == nullptr) return fail("no call name");
    int id = call_id(name->data(), name->size());
    if (id < 0) return fail("unknown call '%.64s'", name->c_str());
    const Call &c = calls[id];
    if (!keys(e, c)) return false;
    if (c.args[0].kind == HANDLE && !integer(e.get("h"), "handle", "h", false, {-1, INT64_MAX}))
        return false;
    int64_t v[MAX_ARGS] = {0};   /* the recorded values that size records */
    for (int i = 0; i < MAX_ARGS && c.args[i].kind != NONE; i++) {
        const Arg &a = c.args[i];
        Range width = a.size == 8 ? U64 : U32;
        if (a.kind == INT) {
            Value *x = field(e, "args", a.name);
            if (!integer(x, "argument", a.name, false, arg_range(c, a))) return false;
            v[i] = x->i;
        } else if (a.kind == INOUT_COUNT) {
            Value *x = field(e, "in", a.name);
            if (!integer(x, "count", a.name, true, width) ||
                !integer(field(e, "out", a.name), "count", a.name, true, width))
                return false;
            v[i] = x->kind == Value::INT ? x->i : -1;
        } else if (a.kind == COUNT) {
            if (!integer(field(e, "out", a.name), "count", a.name, true, width)) return false;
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
            size = n != nullptr && n->kind == Value::INT ? (uint64_t)n->i : 0;
            Value *x = field(e, "ptr", a.name);
            if (x == nullptr) return fail("pointer %s is missing", a.name);
            if (!bytes_of_size(x, "pointer", a.name, size)) return false;
            continue;
        }
        /* a negative cluster length or a null count: none */
        if (a.size_arg < 0) size = a.size;
        else size = v[a.size_arg] < 0 ? 0 : (uint64_t)v[a.size_arg];
        if (a.size_arg >= 0 && size > UINT64_MAX / a.size)
            return fail("record %s: size out of range", a.name);
        if (a.size_arg >= 0) size *= a.size;
        if ((a.kind == IN || a.kind == INOUT) &&
            !bytes_of_size(field(e, "in", a.name), "record", a.name, size))
            return false;
        if ((a.kind == OUT || a.kind == INOUT) &&
            !bytes_of_size(field(e, "out", a.name), "record", a.name, size))
            return false;
    }
    if (c.flags & F_VERSION) {
        Value *x = field(e, "ptr", "revision");
        if (x == nullptr) return fail("pointer revision is missing");
        if (!hex(x, "pointer", "revision")) return false;
    }
    if (c.flags & F_LOG) {
        const Value *rec = field(e, "out", "log_entry");
        for (const LogBlock &b : log_blocks) {
            Value *x = field(e, "ptr", b.name);
            if (x == nullptr) return fail("pointer %s is missing", b.name);
            if (x->kind == Value::NIL) continue;
            uint16_t n = 0;
            if (rec != nullptr && rec->kind == Value::BYTES) {
                if (decode) memcpy(&n, rec->s.data() + b.length, 2);
                else hex_read(rec->s, b.length, (uint8_t *)&n, 2);
            }
            if (!bytes_of_size(x, "pointer", b.name, n)) return false;
        }
    }
    if (!callbacks(e, c) || !result(e, c)) return false;
    *id_out = id;
    return true;
}

bool Loader::callbacks(Value &e, const Call &c) {
    Value *cb = nullptr;
    for (auto &kv : e.map)
        if (kv.first == "cb") cb = &kv.second;
    if (cb == nullptr) return true;
    if (cb->kind != Value::LIST) return fail("cb: a list expected");
    bool memory = (c.flags & F_ITER_MEMORY) != 0;
    for (Value &item : cb->list) {
        size_t want = memory ? 4 : 2;
        if (item.kind != Value::LIST || item.list.size() != want)
            return fail("cb: a list of %zu expected", want);
        std::vector<Value> &f = item.list;
        if (!hex(&f[memory ? 1 : 0], "callback", "name")) return false;
        if (memory) {
            if (f[0].kind != Value::INT || !in_range(f[0], I32) || f[2].kind != Value::INT ||
                !in_range(f[2], U64) || f[3].kind != Value::LIST || f[3].list.size() != 4)
                return fail("cb: count, name, bytes per buffer and four values expected");
            for (const Value &x : f[3].list)
                if (x.kind != Value::INT || !in_range(x, U64))
                    return fail("cb: integer values expected");
        } else if (f[1].kind != Value::INT || !in_range(f[1], U64)) {
            return fail("cb: integer value expected");
        }
    }
    return true;
}

bool Loader::result(Value &e, const Call &c) {
    const Value *r = e.get("ret");
    if (c.ret == R_VOID) return true;
    if (r == nullptr) return fail("no result");
    switch (c.ret) {
    case R_INT: return integer(r, "result", "ret", false, I32);
    case R_HANDLE:
        return (r->kind == Value::INT && !big(*r) && r->i >= 0) ||
               fail("result: handle ordinal expected");
    case R_TEXT: {
        if (r->kind == Value::NIL) return true;
        int buf = c.args[0].kind == HANDLE ? 1 : 0;
        if (r->kind == Value::INT) {
            const Value *b = field(e, "out", c.args[buf].name);
            uint64_t n = b != nullptr && b->kind == Value::BYTES ? (uint64_t)b->i : 0;
            return (!big(*r) && r->i >= 0 && (uint64_t)r->i < n) ||
                   fail("result: offset past the buffer");
        }
        Value *t = field(e, "ptr", "text");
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
                else if (kv.first == "name") name = &kv.second;
                else return fail("defs: %.64s is not a key of a definition", kv.first.c_str());
            }
            if (!bytes_of_size(entry, "defs", "entry", KYI_VAR_DEF_SIZE) ||
                entry->kind == Value::NIL || name == nullptr || !hex(name, "defs", "name"))
                return fail("defs: entry of 24 bytes and name expected");
            if ((name->kind == Value::NIL) != (i + 1 == d->list.size()))
                return fail("defs: only the last definition has a null name");
        }
        return true;
    }
    default: return true;
    }
}

/* Parses and checks one line (line number n, [p, end)) into v. */
bool read_line(Loader &ld, size_t n, const char *p, const char *end, Value &v) {
    ld.line = n;
    ld.line_bytes = 0;
    Tree t;
    if (!parse_line(p, end, t)) return ld.fail("%s", t.error);
    v = std::move(t.root);
    return true;
}

/* Loads a session from its text (taken over) into s; false with the reason in err. A
 * last line without its end of line was cut off when it was written (the agent was
 * killed in the middle of a write): the entries before it load, and s.cut says where. */
bool load_text(std::string &text, Session &s, SessionError *err) {
    Loader ld{err};
    s.text.swap(text);
    const char *base = s.text.data(), *p = base, *end = base + s.text.size();
    bool ended = false;
    size_t n = 0;
    while (p < end) {
        n++;
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        if (nl == nullptr) {
            ld.line = n;
            if (n == 1) return ld.fail("the header is cut off (no end of line)");
            if (ended) return ld.fail("entry after the end of the session");
            s.cut = n;
            break;
        }
        if (ended) return ld.line = n, ld.fail("entry after the end of the session");
        Value v;
        if (!read_line(ld, n, p, nl, v)) return false;
        if (n == 1) {
            if (!ld.header(v, s)) return false;
        } else if (v.kind == Value::MAP && v.has("end")) {
            if (!ld.end_line(v)) return false;
            s.ended = *v.bytes_of("end");
            ended = true;
        } else {
            int id;
            if (!ld.entry(v, (int64_t)s.entries.size() + 1, &id)) return false;
            if ((size_t)(nl - p) > UINT32_MAX) return ld.fail("line too long");
            s.entries.push_back(Line{(size_t)(p - base), (uint32_t)(nl - p), (int16_t)id});
        }
        p = nl + 1;
    }
    if (n == 0) return ld.line = 0, ld.fail("empty session");
    return true;
}

/* Parses entry i of a loaded session again, its bytes decoded, into out. It was checked
 * when it was loaded: this cannot fail. */
void decode_entry(const Session &s, size_t i, Value &out) {
    SessionError err;
    Loader ld{&err};
    ld.version = s.version;
    ld.decode = true;
    const char *p = s.text.data() + s.entries[i].at;
    int id;
    if (read_line(ld, i + 2, p, p + s.entries[i].length, out)) ld.entry(out, (int64_t)i + 1, &id);
}

bool read_file(const char *path, std::string &text, SessionError *err) {
    err->line = 0;
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        snprintf(err->text, sizeof err->text, "cannot open %s: %s", path, strerror(errno));
        return false;
    }
    /* sized up front: a string grown by appending would take up to three times the file
     * while it moves */
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
        if ((uint64_t)st.st_size > REPLAY_MAX_BYTES) {
            fclose(f);
            snprintf(err->text, sizeof err->text, "%s is larger than %zu MiB", path,
                     (size_t)REPLAY_MAX_BYTES >> 20);
            return false;
        }
        text.reserve((size_t)st.st_size);
    }
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (text.size() + n > REPLAY_MAX_BYTES) {
            fclose(f);
            snprintf(err->text, sizeof err->text, "%s is larger than %zu MiB", path,
                     (size_t)REPLAY_MAX_BYTES >> 20);
            return false;
        }
        text.append(chunk, n);
    }
    bool bad = ferror(f) != 0;
    fclose(f);
    if (bad) {
        snprintf(err->text, sizeof err->text, "cannot read %s", path);
        return false;
    }
    return true;
}

bool start_replay(std::string &text, bool strict, SessionError *err) {
    Session s;
    if (!load_text(text, s, err)) return false;
    s.strict = strict;
    s.next_of.assign(CALL_COUNT, 0);
    s.used.assign(s.entries.size(), false);
    s.on = true;
    g = std::move(s);
    return true;
}

void format_error(const SessionError &e, char *out, size_t size) {
    if (e.line > 0) snprintf(out, size, "kyisim.replay: line %zu: %s", e.line, e.text);
    else snprintf(out, size, "kyisim.replay: %s", e.text);
}

/* ---- matching ---- */

const Value *part(const Value &e, const char *p, const char *name) {
    // The result is null when the part or the name is missing. Callers that use it without a test
    // rely on Loader::entry having required that field.
    const Value *m = e.get(p);
    return m != nullptr ? m->get(name) : nullptr;
}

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
    if (detail[0] == '\0' && g.cut != 0 && strcmp(expected, "end of session") == 0)
        /* short: the module's error buffers are about 100 bytes */
        snprintf(text, sizeof text,
                 "replay diverged at call %lld: expected end of session (cut off at line %zu), got %s",
                 (long long)g.calls, g.cut, got);
    else if (detail[0] == '\0')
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
        if (g.entries[at].id != id)
            return diverge(calls[g.entries[at].id].name, c.name, nullptr), nullptr;
    } else {
        at = g.next_of[id];
        while (at < g.entries.size() && (g.entries[at].id != id || g.used[at])) at++;
        g.next_of[id] = at;
        if (at >= g.entries.size()) return diverge("end of session", c.name, nullptr), nullptr;
    }
    decode_entry(g, at, g.entry);
    if (!matches(g.entry, c, g_cur.v)) return nullptr;
    g.used[at] = true;
    g.next = at + 1;
    g.next_of[id] = at + 1;
    g.matched++;
    g.consumed++;
    return &g.entry;
}

/* ---- answering ---- */

int failure_status(const Call &c) { return (c.flags & F_ZERO_FAILS) ? 0 : -1; }

/* The entry's call succeeded: the recorder kept the results inside secret areas (each
 * entry's result code and connection count) only then. */
bool succeeded(const Call &c, const Value &e) {
    const Value *r = e.get("ret");
    if (r == nullptr || r->kind != Value::INT) return false;
    return (c.flags & F_ZERO_FAILS) ? r->i != 0 : r->i == 0;
}

/* Writes the recorded bytes into the caller's record, leaving addresses (and secrets
 * that were not recorded) as the caller has them. Sizes agree: the arguments matched.
 * in is the record as it was handed in (null for an OUT record): its count says which
 * secrets the recorder masked on the way out; ok: the call succeeded, so that the
 * results in the secret areas are the session's (after a failure the caller keeps its
 * bytes there, as the engine left them). */
void put_record(const Call &c, const Value *in, const std::string &rec, void *p, uint64_t n,
                bool ok) {
    uint8_t *out = (uint8_t *)p;
    const uint8_t *r = (const uint8_t *)rec.data();
    if (n > rec.size()) n = rec.size();
    uint32_t in_count = in != nullptr && in->kind == Value::BYTES ? secret_count(in->s.data(), in->s.size()) : 0;
    uint64_t count = secret_entries_out(in_count, r, n);
    for (uint64_t i = 0; i < n; i++) {
        if (address_byte(c, true, i)) continue;
        if (g.zeroed && has_secrets(c) && secret_byte(c, ok, count, n, i)) continue;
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
            put_record(c, a.kind == INOUT ? part(e, "in", a.name) : nullptr, x->s, p, g_cur.size[i],
                       succeeded(c, e));
        else if (a.kind == COUNT || a.kind == INOUT_COUNT) write_count(a, v[i], (uint64_t)x->i);
        else if (a.kind == PTR) *(const void **)p = guarded_bytes(x);
    }
    if ((c.flags & F_VERSION) && v[1] != 0) {
        const Value *r = part(e, "ptr", "revision");
        const char *text = r != nullptr && r->kind == Value::BYTES ? guarded_text(r->s) : nullptr;
        memcpy((char *)(uintptr_t)v[1] + KYI_VERSION_REVISION_AT, &text, sizeof text);
    }
    if ((c.flags & F_LOG) && v[1] != 0) {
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
void make_callbacks(Value &e, const Call &c, const int64_t *v) {
    const tb_callback *cb = (const tb_callback *)(uintptr_t)v[0];
    Value *found = nullptr;
    for (auto &kv : e.map)
        if (kv.first == "cb") found = &kv.second;
    if (cb == nullptr || cb->fn == nullptr || found == nullptr) return;
    /* The entry is decoded anew for the next call, and a callback may make one: the list
     * moves where that does not reach it. */
    g.running.emplace_back(std::move(*found));
    auto held = std::prev(g.running.end());
    for (const Value &item : held->list) {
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
    g.running.erase(held);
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
    put_outputs(*e, c, g_cur.v);
    make_callbacks(g.entry, c, g_cur.v);
}

void replay_end() { end_replay(); }

/* The mode of a replay ("strict", the default, or "calls"); the replay running is ended
 * once the mode is known good. */
static bool begin_load(const char *mode, bool *strict, char *err, size_t errsize) {
    *strict = mode == nullptr || strcmp(mode, "strict") == 0;
    if (!*strict && strcmp(mode, "calls") != 0) {
        snprintf(err, errsize, "kyisim.replay: mode must be \"strict\" or \"calls\"");
        return false;
    }
    end_replay();
    return true;
}

bool replay_load(const char *data, size_t n, const char *mode, char *err, size_t errsize) {
    bool strict;
    if (!begin_load(mode, &strict, err, errsize)) return false;
    std::string text(data, n);
    SessionError e;
    if (start_replay(text, strict, &e)) return true;
    format_error(e, err, errsize);
    return false;
}

void replay_limit_line_bytes(size_t n) { g_line_bytes = n < REPLAY_LINE_BYTES ? n : REPLAY_LINE_BYTES; }

const char *replay_cut_text() { return g.cut != 0 ? CUT_TEXT : nullptr; }

bool replay_load_file(const char *path, const char *mode, char *err, size_t errsize) {
    bool strict;
    if (!begin_load(mode, &strict, err, errsize)) return false;
    std::string text;
    SessionError e;
    if (read_file(path, text, &e) && start_replay(text, strict, &e)) return true;
    format_error(e, err, errsize);
    return false;
}

const Value &replay_report() {
    static Value report;
    report = Value::new_map();
    report.set("calls", g.calls).set("matched", g.matched);
    report.set("remaining", (int64_t)g.entries.size() - g.consumed);
    if (g.cut != 0) report.set("cut", (int64_t)g.cut);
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

/* ---- session files, for tools/kyirec.lua ---- */

struct SessionFile {
    Session s;
    Value entry;
};

SessionFile *session_open(const char *path, SessionError *err) {
    std::string text;
    if (!read_file(path, text, err)) return nullptr;
    SessionFile *f = new SessionFile;
    if (load_text(text, f->s, err)) return f;
    delete f;
    return nullptr;
}

void session_close(SessionFile *f) { delete f; }

const Value &session_info(SessionFile *f) {
    const Session &s = f->s;
    f->entry = Value::new_map();
    f->entry.set("calls", (int64_t)s.entries.size()).set("version", s.version);
    f->entry.set("secrets", Value::bytes(s.zeroed ? "zeroed" : "kept"));
    f->entry.set("engine", Value::bytes(s.engine)).set("start", Value::bytes(s.start));
    if (!s.ended.empty()) f->entry.set("ended", Value::bytes(s.ended));
    if (s.cut != 0) f->entry.set("cut", (int64_t)s.cut).set("cut_text", Value::bytes(CUT_TEXT));
    return f->entry;
}

const Value *session_entry(SessionFile *f, size_t i) {
    if (i < 1 || i > f->s.entries.size()) return nullptr;
    decode_entry(f->s, i - 1, f->entry);
    return &f->entry;
}

}  // namespace sim
