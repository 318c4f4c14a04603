/* Shared layer of the simulated engine, our stand-in libkyi.so.
 *
 * Every engine call of the stand-in does three things, in this order:
 *   1. journal: it appends an entry (a map of named values) that records the call's name,
 *      the id of the handle and copies of the arguments and records it was given;
 *   2. answer: if a test has steered an answer for the call, it follows that answer
 *      (status, error text, bytes of the records it fills, counts, lengths...);
 *   3. otherwise it behaves as a small in-memory engine would.
 * Tests steer and read all of this through the Lua module kyisim (steer.cpp). While a
 * recorded session is replayed (replay.cpp), the session's answer then replaces what 2
 * or 3 handed back.
 *
 * Memory the engine hands back by pointer (texts, arrays, data blocks) comes from
 * sim::guarded(): it ends right before an inaccessible page, so a reader that runs past
 * it crashes under test instead of passing silently.
 *
 * Lua errors are longjmps: no function keeps an object with a destructor alive across a
 * Lua call that can raise, and nothing allocates before it may raise unless the
 * allocation is owned by a guard on the Lua stack. A longjmp runs no destructor, so in
 * the steering module this covers Value, std::string and std::vector alike: it checks
 * the shape of what Lua hands it on the Lua stack first, builds C++ values only
 * afterwards, in frames that raise nothing, and raises from a frame that owns no C++
 * object. The engine side below never calls Lua; a control or builder that cannot
 * honour its arguments says so with refuse() and returns, and the steering module
 * raises once it is back. */
#ifndef KYI_SIM_H
#define KYI_SIM_H

#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

#include "kyi_engine.h"
#include "../record/session.h"

namespace sim {

/* A steering or journal value: an integer, a byte string, a list or a map. Lua numbers
 * become integers (truncated), booleans 0 or 1, strings bytes, tables lists (when they
 * have array items or are empty) or maps; kyisim refuses tables that are both, and
 * tables nested more than 16 deep, before it builds a Value. A SINK is the journal entry of fast mode: the
 * setters below drop what is given to it. */
struct Value {
    enum Kind { NIL, INT, BYTES, LIST, MAP, SINK } kind = NIL;
    int64_t i = 0;
    std::string s;
    std::vector<Value> list;
    std::vector<std::pair<std::string, Value>> map;

    Value() = default;
    static Value integer(int64_t v);
    static Value bytes(const void *p, size_t n);
    static Value bytes(const std::string &b);
    static Value new_map();
    static Value new_list();

    /* map access; a missing key is NULL */
    const Value *get(const char *key) const;
    bool has(const char *key) const { return get(key) != nullptr; }
    int64_t integer_or(const char *key, int64_t fallback) const;
    const std::string *bytes_of(const char *key) const;    /* NULL unless BYTES */
    const std::vector<Value> *list_of(const char *key) const; /* NULL unless LIST */
    /* map update (replaces an existing key) */
    Value &set(const char *key, Value v);
    Value &set(const char *key, int64_t v) { return set(key, integer(v)); }
    Value &set_bytes(const char *key, const void *p, size_t n) {
        return kind == SINK ? *this : set(key, bytes(p, n));
    }
    Value &set_text(const char *key, const char *text); /* NULL text: not set */
    void push(Value v) { list.push_back(std::move(v)); }
};

/* The engine handle. */
}  // namespace sim

struct kyi_handle {
    uint32_t id;
    int kind;               /* sim::OPEN_* */
    std::string name;       /* guest name */
    uint16_t port;
    std::string error;      /* last error text of this handle */
    bool open;
};

namespace sim {

enum { OPEN_DEFAULT, OPEN_NULL, OPEN_POSIX, OPEN_GUEST };

/* Journal entry for a call (fields "call" and, with a handle, "handle" are set); add the
 * arguments to the returned map. With journaling off (fast mode) a sink is returned:
 * nothing is copied and nothing is kept. */
Value &journal(const char *call, kyi_handle_t *h = nullptr);

/* Fast canned mode, for benchmarks: with journaling off, the standing answer of a call is
 * canned. A unit may prepare what it hands back from that answer once (records, blocks
 * in guarded_kept memory) and hand the same back on every call while the epoch stays the
 * same. canned(call, &epoch) is the standing answer when journaling is off and no
 * one-shot answer is queued for the call, else NULL; the epoch changes whenever answers
 * are set, pushed or reset, or journaling is switched. */
const Value *canned(const char *call, uint64_t *epoch);

/* Observer of engine calls: called with the call's name at the start of every call that
 * journals (NULL: none). Benchmarks use it to watch the caller's Lua stack. */
using CallProbe = void (*)(const char *call);
void set_call_probe(CallProbe fn);

/* The answer a test steered for this call: a one-shot answer pushed for it (taken off its
 * queue) or else its standing answer; NULL when none, so the default engine acts. */
const Value *answer(const char *call);

/* Applies the common keys of an answer and returns the status to return:
 *   "status" (default 0) and "error" (the handle's new error text, or the text of a
 *   call without handle when h is NULL). */
int answer_status(kyi_handle_t *h, const Value &a);

/* Copies the answer's bytes under key into out (size bytes): the given bytes from offset
 * 0, cut to size, the rest zero. Returns false (out untouched) when the key is absent. */
bool answer_record(const Value &a, const char *key, void *out, size_t size);

/* Records a failure on h (or on the handle-less error when h is NULL); returns status. */
int fail(kyi_handle_t *h, const char *text, int status = -1);

/* Is h a handle that is open? */
bool live(kyi_handle_t *h);
/* Every call that takes a handle starts with this: false (and a count in "bad_handle",
 * see handle_counts) when h is not an open handle; the call then fails with -1. */
bool enter(kyi_handle_t *h);

/* Engine-owned memory ending right before an inaccessible page. Blocks live until the
 * engine is reset or many newer blocks have been handed out. */
void *guarded(size_t n);
const void *guarded_copy(const void *p, size_t n);
const char *guarded_text(const std::string &text); /* with its zero byte */
/* The same, but never unmapped to make room for newer blocks: for canned answers that
 * are handed out many times. Unmapped when the engine is reset. */
void *guarded_kept(size_t n);
/* A block handed out with a length that is the engine's word: claimed bytes (at least
 * n), the n given bytes first and zeros after them, the inaccessible page right after
 * the claimed length. A reader that keeps to the claimed length reads zeros; one that
 * runs past it crashes. kept: from guarded_kept. */
const void *guarded_claimed(const void *p, size_t n, size_t claimed, bool kept = false);

/* Whether the journal is kept (off in fast mode). */
bool journaling();

/* Each source unit of the stand-in registers a function that puts its default engine
 * state back (reset) and may register named controls that tests call through
 * kyisim.control(name, args) to feed its default engine (queue a log record, add an
 * interface...). A control returns a value that goes back to Lua. */
using ResetFn = void (*)();
using ControlFn = Value (*)(const Value &args);
struct OnReset { explicit OnReset(ResetFn fn); };
struct Control { Control(const char *name, ControlFn fn); };

/* Record builders (build.cpp and the units): each turns a map of named fields into the
 * bytes of one engine record (or queues it, where a control does that), and kyisim
 * offers it as sim.<name>(fields). */
using BuildFn = Value (*)(const Value &fields);
struct Builder { Builder(const char *name, BuildFn fn); };
using BuilderVisit = void (*)(const char *name, void *ctx);
void each_builder(BuilderVisit fn, void *ctx);
bool call_builder(const char *name, const Value &fields, Value *result);

/* The keys an answer of a call takes beyond the common "status" and "error", as one
 * space-separated list, a key of a nested table named with the keys above it
 * ("entries.pid": a list's items take the list's name); registered beside the call.
 * kyisim refuses an answer with any other key. answer_keys is "" for a call that
 * registered none, and NULL for one registered with NO_ANSWER: a call that reads no
 * answer at all (steered by a control instead), to which kyisim refuses one. */
#define NO_ANSWER nullptr
struct AnswerKeys { AnswerKeys(const char *call, const char *keys); };
const char *answer_keys(const char *call);

/* Noting of the keys looked up (Value::get and everything built on it): while a list is
 * given, each key looked up in any Value is appended to it; NULL stops. kyisim notes
 * what a control or builder reads, and a field it was given but never looked up is an
 * unknown field: so every control and builder is checked, one registered later too. */
void note_keys(std::vector<std::string> *log);
/* The names of every registered control, space-separated (for the nearest name). */
std::string control_names();

/* A control or builder that cannot honour its arguments calls refuse() (printf-style)
 * and returns any value; kyisim then raises "kyisim: <name>: <text>". refusal() is the
 * text of the last refusal since clear_refusal(), or NULL. */
void refuse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const char *refusal();
void clear_refusal();

/* Entry points of the steering module (steer.cpp). boot puts the engine in its default
 * state once (the first engine call or the loading of kyisim does it); reset_all does it
 * again every time. */
void boot();
void reset_all();
void push_answer(const std::string &call, Value a);
void set_answer(const std::string &call, Value a);  /* NIL value: remove */
const std::vector<Value> &journal_entries();
void clear_journal();
void set_journaling(bool on);
bool call_control(const std::string &name, const Value &args, Value *result);
Value handle_counts();   /* opened, closed, live, bad_handle */

/* filter variable definitions handed out by tb_get_filter_var_defs */
void set_var_defs(const Value &defs);   /* a list of {name=, value=}, or NIL for null */

/* ---- replay of a recorded session (replay.cpp) ----
 * Every engine call starts with SIM_REPLAY(call, its arguments...). While a session is
 * replayed the call is matched against it, then runs as usual (it journals, the default
 * engine acts), then the session's answer replaces what it did; see replay.cpp. */
bool replaying();
bool replay_enter(const char *call, const int64_t *v, int n);
int replay_leave(int r);
kyi_handle_t *replay_leave(kyi_handle_t *r);
char *replay_leave(char *r);
const void *replay_leave(const void *r);
void replay_leave();
/* mode "strict" (or NULL) or "calls"; false with the reason in err */
bool replay_load(const char *data, size_t n, const char *mode, char *err, size_t errsize);
bool replay_load_file(const char *path, const char *mode, char *err, size_t errsize);
void replay_end();
/* {calls, matched, remaining, diverged = 0 | {...}}, and cut = line when the session's
 * last line is cut off */
const Value &replay_report();
const char *replay_cut_text();  /* what a cut last line is said with, or null */
/* Lowers the bytes one line's hex may stand for (1 GiB): the fuzz harness, whose
 * allocations past 32 MB fail, sets it lower. */
void replay_limit_line_bytes(size_t n);

/* Session files read through the replay's loader, for tools/kyirec.lua (through
 * kyisim.session): the same checks, the same messages. */
struct SessionError {
    size_t line;                 /* 0: the file, not a line */
    char text[400];
};
struct SessionFile;
SessionFile *session_open(const char *path, SessionError *err);   /* null: see err */
void session_close(SessionFile *f);
/* {calls, version, secrets, engine, start, ended = text?, cut = line?} */
const Value &session_info(SessionFile *f);
/* entry i (from 1), its bytes decoded; valid until the next call; null past the end */
const Value *session_entry(SessionFile *f, size_t i);

class Replay {
public:
    template <class... A> explicit Replay(const char *call, A... a) {
        int64_t v[] = {kyirec::arg_value(a)..., 0};
        on_ = replaying() && replay_enter(call, v, (int)sizeof...(A));
    }
    explicit operator bool() const { return on_; }
    template <class R> R leave(R r) { return replay_leave(r); }
    void leave() { replay_leave(); }

private:
    bool on_;
};

#define SIM_REPLAY(call, ...) \
    if (sim::Replay replay_{#call __VA_OPT__(,) __VA_ARGS__}) return replay_.leave(call(__VA_ARGS__))

}  // namespace sim

#endif
