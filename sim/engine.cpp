/* Simulated engine: the shared machinery (journal, steered answers, guarded memory,
 * reset and control registries) and the core calls (open, close, errors, version,
 * filter variable definitions). */
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <unordered_set>

#include "kyi_records/core.h"
#include "sim.h"

namespace sim {

/* ---- values ---- */

Value Value::integer(int64_t v) { Value x; x.kind = INT; x.i = v; return x; }
Value Value::bytes(const void *p, size_t n) {
    Value x; x.kind = BYTES; x.s.assign((const char *)p, n); return x;
}
Value Value::bytes(const std::string &b) { Value x; x.kind = BYTES; x.s = b; return x; }
Value Value::new_map() { Value x; x.kind = MAP; return x; }
Value Value::new_list() { Value x; x.kind = LIST; return x; }

static std::vector<std::string> *g_noted;   /* see note_keys */
void note_keys(std::vector<std::string> *log) { g_noted = log; }

const Value *Value::get(const char *key) const {
    if (g_noted != nullptr) g_noted->emplace_back(key);
    for (const auto &kv : map)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

int64_t Value::integer_or(const char *key, int64_t fallback) const {
    const Value *v = get(key);
    return v != nullptr && v->kind == INT ? v->i : fallback;
}

const std::string *Value::bytes_of(const char *key) const {
    const Value *v = get(key);
    return v != nullptr && v->kind == BYTES ? &v->s : nullptr;
}

const std::vector<Value> *Value::list_of(const char *key) const {
    static const std::vector<Value> none;
    const Value *v = get(key);
    if (v == nullptr) return nullptr;
    if (v->kind == LIST) return &v->list;
    if (v->kind == MAP && v->map.empty()) return &none;
    return nullptr;
}

Value &Value::set(const char *key, Value v) {
    if (kind == SINK) return *this;
    kind = MAP;
    for (auto &kv : map)
        if (kv.first == key) { kv.second = std::move(v); return *this; }
    map.emplace_back(key, std::move(v));
    return *this;
}

Value &Value::set_text(const char *key, const char *text) {
    if (text != nullptr && kind != SINK) set_bytes(key, text, strlen(text));
    return *this;
}

/* ---- registries ---- */

static std::vector<ResetFn> &reset_fns() { static std::vector<ResetFn> v; return v; }
static std::map<std::string, ControlFn> &controls() { static std::map<std::string, ControlFn> m; return m; }

OnReset::OnReset(ResetFn fn) { reset_fns().push_back(fn); }
Control::Control(const char *name, ControlFn fn) { controls()[name] = fn; }

static std::map<std::string, const char *, std::less<>> &answer_key_lists() {
    static std::map<std::string, const char *, std::less<>> m;
    return m;
}
AnswerKeys::AnswerKeys(const char *call, const char *keys) { answer_key_lists()[call] = keys; }
const char *answer_keys(const char *call) {
    auto it = answer_key_lists().find(call);
    return it != answer_key_lists().end() ? it->second : "";
}

std::string control_names() {
    std::string out;
    for (const auto &c : controls()) out.append(out.empty() ? "" : " ").append(c.first);
    return out;
}

bool call_control(const std::string &name, const Value &args, Value *result) {
    boot();
    auto it = controls().find(name);
    if (it == controls().end()) return false;
    *result = it->second(args);
    return true;
}

/* The engine starts in its default state: every unit's reset runs before the first call
 * or control reaches the engine (not during static initialisation, whose order across
 * units is unspecified). */
static bool g_booted;
void boot() {
    if (g_booted) return;
    g_booted = true;
    reset_all();
}

/* ---- journal ---- */

static std::vector<Value> g_journal;
static bool g_journaling = true;
static uint64_t g_epoch;   /* see canned() */
static CallProbe g_probe;

bool journaling() { return g_journaling; }
void set_journaling(bool on) { g_journaling = on; g_epoch++; }
const std::vector<Value> &journal_entries() { return g_journal; }
void clear_journal() { g_journal.clear(); }
void set_call_probe(CallProbe fn) { g_probe = fn; }

static void release_lent();

Value &journal(const char *call, kyi_handle_t *h) {
    boot();
    release_lent();
    if (g_probe != nullptr) g_probe(call);
    if (!g_journaling) {
        static Value sink;
        sink.kind = Value::SINK;
        return sink;
    }
    Value entry = Value::new_map();
    entry.set("call", Value::bytes(call, strlen(call)));
    if (h != nullptr) entry.set("handle", live(h) ? (int64_t)h->id : -1);
    g_journal.push_back(std::move(entry));
    return g_journal.back();
}

/* ---- steered answers ---- */

/* std::less<>: a call name is looked up without building a string */
static std::map<std::string, std::deque<Value>, std::less<>> g_pushed;
static std::map<std::string, Value, std::less<>> g_standing;
static std::map<std::string, Value, std::less<>> g_taken;   /* the one-shot answer of the current call */

void push_answer(const std::string &call, Value a) {
    g_pushed[call].push_back(std::move(a));
    g_epoch++;
}

void set_answer(const std::string &call, Value a) {
    if (a.kind == Value::NIL) g_standing.erase(call);
    else g_standing[call] = std::move(a);
    g_epoch++;
}

const Value *canned(const char *call, uint64_t *epoch) {
    if (g_journaling || g_standing.empty()) return nullptr;
    auto q = g_pushed.find(call);
    if (q != g_pushed.end() && !q->second.empty()) return nullptr;
    auto s = g_standing.find(call);
    if (s == g_standing.end()) return nullptr;
    *epoch = g_epoch;
    return &s->second;
}

const Value *answer(const char *call) {
    if (g_pushed.empty() && g_standing.empty()) return nullptr;
    auto q = g_pushed.find(call);
    if (q != g_pushed.end() && !q->second.empty()) {
        Value &slot = g_taken[q->first];
        slot = std::move(q->second.front());
        q->second.pop_front();
        return &slot;
    }
    auto s = g_standing.find(call);
    return s != g_standing.end() ? &s->second : nullptr;
}

static std::string g_error = "no error";   /* error of calls made without a handle */

int answer_status(kyi_handle_t *h, const Value &a) {
    if (const std::string *e = a.bytes_of("error")) {
        if (h != nullptr && live(h)) h->error = *e;
        else g_error = *e;
    }
    return (int)a.integer_or("status", 0);
}

bool answer_record(const Value &a, const char *key, void *out, size_t size) {
    const std::string *b = a.bytes_of(key);
    if (b == nullptr) return false;
    size_t n = b->size() < size ? b->size() : size;
    memcpy(out, b->data(), n);
    memset((char *)out + n, 0, size - n);
    return true;
}

int fail(kyi_handle_t *h, const char *text, int status) {
    if (h != nullptr && live(h)) h->error = text;
    else g_error = text;
    return status;
}

/* ---- guarded memory ---- */

struct Mapping { void *base; size_t length; };
static std::deque<Mapping> g_mappings;
static std::deque<Mapping> g_kept;   /* guarded_kept: until the next reset */
static std::deque<Mapping> g_var_def_maps;   /* filter variable definitions: never unmapped */
enum { KEEP_MAPPINGS = 512 };

static void unmap_oldest(std::deque<Mapping> &maps) {
    munmap(maps.front().base, maps.front().length);
    maps.pop_front();
}

static void *map_guarded(size_t n, std::deque<Mapping> &maps) {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t body = (n + page - 1) / page * page;
    if (body == 0) body = page;
    size_t length = body + page;
    void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    mprotect((char *)base + body, page, PROT_NONE);
    maps.push_back({base, length});
    return (char *)base + body - n;
}

/* Control release_lent (true/false): while on, what the engine lends in guarded memory
 * is released at the very next engine call, as a library that reuses its buffers at
 * once would do: its bytes are overwritten with LENT_POISON (the block stays mapped, so
 * a late read shows as wrong bytes instead of a crash). The filter variable definitions
 * are then lent afresh on each call, as any other block. */
enum { LENT_POISON = 0x7E };   /* '~' */
static bool g_release_lent;
static std::vector<std::pair<void *, size_t>> g_lent;   /* lent since the last call */

static void release_lent() {
    if (g_lent.empty()) return;   /* off, or nothing lent since: guarded() has trimmed */
    for (const auto &b : g_lent) memset(b.first, LENT_POISON, b.second);
    g_lent.clear();
    while (g_mappings.size() > KEEP_MAPPINGS) unmap_oldest(g_mappings);
}

static Value release_lent_control(const Value &args) {
    if (args.kind != Value::INT || (args.i != 0 && args.i != 1)) {
        refuse("takes true or false");
        return Value();
    }
    release_lent();
    g_release_lent = args.i != 0;
    return Value();
}
static Control c_release_lent("release_lent", release_lent_control);

void *guarded(size_t n) {
    void *p = map_guarded(n, g_mappings);
    if (g_release_lent) {
        /* kept mapped until released, however many blocks the call hands out */
        if (p != nullptr) g_lent.emplace_back(p, n);
        return p;
    }
    while (g_mappings.size() > KEEP_MAPPINGS) unmap_oldest(g_mappings);
    return p;
}

void *guarded_kept(size_t n) { return map_guarded(n, g_kept); }

const void *guarded_claimed(const void *p, size_t n, size_t claimed, bool kept) {
    size_t size = claimed > n ? claimed : n;
    void *q = kept ? guarded_kept(size) : guarded(size);
    /* a claim too large to map: the bytes alone, the inaccessible page right after them,
     * so that a module reading the claimed length still crashes instead of getting NULL */
    if (q == nullptr && size > n) q = kept ? guarded_kept(n) : guarded(n);
    if (q == nullptr) return nullptr;
    if (n != 0) memcpy(q, p, n);   /* the rest is zero: every block is a fresh mapping */
    return q;
}

const void *guarded_copy(const void *p, size_t n) { return guarded_claimed(p, n, n, false); }

const char *guarded_text(const std::string &text) {
    char *q = (char *)guarded(text.size() + 1);
    if (q == nullptr) return nullptr;
    memcpy(q, text.data(), text.size());
    q[text.size()] = '\0';
    return q;
}

/* ---- handles ---- */

/* Handles are never freed while the process runs: a module that closes a handle twice,
 * or uses it after closing, is seen in the journal instead of corrupting memory. */
static std::vector<std::unique_ptr<kyi_handle>> g_handles;
static std::unordered_set<const kyi_handle *> g_live;
static int64_t g_opened, g_closed, g_bad;

bool live(kyi_handle_t *h) { return h != nullptr && g_live.count(h) != 0; }

bool enter(kyi_handle_t *h) {
    if (live(h)) return true;
    g_bad++;
    fail(nullptr, "handle is not open");
    return false;
}

Value handle_counts() {
    Value v = Value::new_map();
    v.set("opened", g_opened).set("closed", g_closed);
    v.set("live", (int64_t)g_live.size()).set("bad_handle", g_bad);
    return v;
}

static kyi_handle_t *open_handle(const char *call, int kind, const char *name, uint16_t port) {
    Value &j = journal(call);
    if (name != nullptr) j.set_text("name", name);
    if (kind == OPEN_GUEST) j.set("port", port);
    if (const Value *a = answer(call)) {
        if (answer_status(nullptr, *a) != 0 || a->integer_or("fail", 0) != 0) return nullptr;
    }
    if (kind == OPEN_GUEST && (name == nullptr || name[0] == '\0'))
        return (fail(nullptr, "guest name is empty"), nullptr);
    auto h = std::make_unique<kyi_handle>();
    h->id = (uint32_t)g_handles.size() + 1;
    h->kind = kind;
    h->name = name != nullptr ? name : "";
    h->port = port;
    h->error = "no error";
    h->open = true;
    kyi_handle *p = h.get();
    g_handles.push_back(std::move(h));
    g_live.insert(p);
    g_opened++;
    j.set("result", (int64_t)p->id);
    return p;
}

/* ---- filter variable definitions ---- */

/* The definitions stay valid for the life of the library, as the real library's do: the
 * array and each name are guarded blocks of their own that are never unmapped, nor
 * recycled with the blocks of other calls. A reset that asks for the definitions in force
 * again keeps the ones it has, so resets map nothing new. */
static kyi_var_def *g_var_defs;   /* guarded array, or null */
static bool g_var_defs_null;
static std::string g_var_defs_key;   /* the definitions of g_var_defs, as one string */

static const char *var_def_text(const std::string &text) {
    char *q = (char *)map_guarded(text.size() + 1, g_var_def_maps);
    if (q == nullptr) return nullptr;
    memcpy(q, text.data(), text.size());
    q[text.size()] = '\0';
    return q;
}

void set_var_defs(const Value &defs) {
    g_var_defs_null = defs.kind == Value::NIL;
    if (g_var_defs_null) return;
    const std::vector<Value> &items = defs.list;
    std::string key;
    for (const Value &item : items) {
        const std::string *name = item.bytes_of("name");
        int32_t value = (int32_t)item.integer_or("value", 0);
        uint64_t length = name != nullptr ? name->size() : UINT64_MAX;
        key.append((const char *)&value, sizeof value).append((const char *)&length, sizeof length);
        if (name != nullptr) key.append(*name);
    }
    if (g_var_defs != nullptr && key == g_var_defs_key) return;
    size_t size = (items.size() + 1) * sizeof(kyi_var_def);
    kyi_var_def *arr = (kyi_var_def *)map_guarded(size, g_var_def_maps);
    if (arr == nullptr) return;
    memset(arr, 0, size);
    for (size_t i = 0; i < items.size(); i++) {
        arr[i].value = (int32_t)items[i].integer_or("value", 0);
        const std::string *name = items[i].bytes_of("name");
        arr[i].name = var_def_text(name != nullptr ? *name : std::string());
    }
    g_var_defs = arr;
    g_var_defs_key = key;
}

static void default_var_defs() {
    Value defs = Value::new_list();
    const struct { const char *name; int value; } table[] = {
        {"VAR_TRACE_LEVEL", 1}, {"VAR_LOG_RATE", 7}, {"VAR_FRAGMENT_TIMEOUT", 12},
        {"VAR_SYN_FLOOD_LIMIT", 33}, {"VAR_INTERFACE_BYPASS", 120},
    };
    for (const auto &d : table) {
        Value e = Value::new_map();
        e.set_text("name", d.name).set("value", d.value);
        defs.push(std::move(e));
    }
    set_var_defs(defs);
}

/* ---- reset ---- */

static std::string g_version;
static std::string g_revision;

static void reset_core() {
    g_opened = g_closed = g_bad = 0;   /* handles still open stay open */
    g_journal.clear();
    g_pushed.clear();
    g_standing.clear();
    g_taken.clear();
    g_journaling = true;
    g_epoch++;
    while (!g_kept.empty()) unmap_oldest(g_kept);
    g_error = "no error";
    g_release_lent = false;
    release_lent();
    g_version = "6.2.0.1045";
    g_revision = "sim-r4471";
    default_var_defs();
}

void reset_all() {
    g_booted = true;
    reset_core();
    for (ResetFn fn : reset_fns()) fn();
}

}  // namespace sim

using namespace sim;

/* ---- core calls ---- */

extern "C" {

static AnswerKeys kyi_open_keys("kyi_open", "fail");
kyi_handle_t *kyi_open(void) {
    SIM_REPLAY(kyi_open);
    return open_handle("kyi_open", OPEN_DEFAULT, nullptr, 0);
}
static AnswerKeys kyi_open_null_keys("kyi_open_null", "fail");
kyi_handle_t *kyi_open_null(void) {
    SIM_REPLAY(kyi_open_null);
    return open_handle("kyi_open_null", OPEN_NULL, nullptr, 0);
}
static AnswerKeys kyi_open_posix_keys("kyi_open_posix", "fail");
kyi_handle_t *kyi_open_posix(void) {
    SIM_REPLAY(kyi_open_posix);
    return open_handle("kyi_open_posix", OPEN_POSIX, nullptr, 0);
}
static AnswerKeys kyi_open_guest_keys("kyi_open_guest", "fail");
kyi_handle_t *kyi_open_guest(const char *name, uint16_t port) {
    SIM_REPLAY(kyi_open_guest, name, port);
    return open_handle("kyi_open_guest", OPEN_GUEST, name, port);
}

int kyi_close(kyi_handle_t *h) {
    SIM_REPLAY(kyi_close, h);
    journal("kyi_close", h);
    if (!live(h)) {
        g_bad++;
        return fail(nullptr, "close of a handle that is not open");
    }
    g_live.erase(h);
    h->open = false;
    g_closed++;
    if (const Value *a = answer("kyi_close")) return answer_status(nullptr, *a);
    return 0;
}

static AnswerKeys kyi_get_error_keys("kyi_get_error", "text null own");
/* Answer keys: "text" (bytes written into buf as they are, no zero byte added, cut to
 * size), "null" = 1 (return NULL), "own" (return a text of the library's own instead of
 * buf: these bytes and a zero byte in guarded memory; buf is left as it is). */
char *kyi_get_error(kyi_handle_t *h, char *buf, uint32_t size) {
    SIM_REPLAY(kyi_get_error, h, buf, size);
    Value &j = journal("kyi_get_error", h);
    j.set("size", size);
    if (const Value *a = answer("kyi_get_error")) {
        if (a->integer_or("null", 0) != 0) return nullptr;
        if (const std::string *own = a->bytes_of("own")) return const_cast<char *>(guarded_text(*own));
        if (answer_record(*a, "text", buf, size)) {
            const std::string *t = a->bytes_of("text");
            if (t->size() < size) memset(buf + t->size(), 0, size - t->size());
            return buf;
        }
    }
    const std::string &text = h != nullptr && live(h) ? h->error : g_error;
    if (size == 0) return buf;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buf, text.data(), n);
    buf[n] = '\0';
    return buf;
}

char *kyi_default_get_error(char *buf, uint32_t size) {
    SIM_REPLAY(kyi_default_get_error, buf, size);
    return kyi_get_error(nullptr, buf, size);
}

static AnswerKeys kyi_get_version_keys("kyi_get_version", "record revision revision_null");
/* Answer keys: "record" (the 112 bytes), "revision" (text put in guarded memory and its
 * pointer stored at offset 104), "revision_null" = 1. */
int kyi_get_version(kyi_handle_t *h, void *version_record) {
    SIM_REPLAY(kyi_get_version, h, version_record);
    journal("kyi_get_version", h);
    if (!enter(h)) return -1;
    kyi_version_record *rec = (kyi_version_record *)version_record;
    if (const Value *a = answer("kyi_get_version")) {
        int status = answer_status(h, *a);
        if (!answer_record(*a, "record", rec, sizeof *rec)) {
            memset(rec, 0, sizeof *rec);
            memcpy(rec->version, g_version.data(), g_version.size());
        }
        const std::string *r = a->bytes_of("revision");
        rec->revision = guarded_text(r != nullptr ? *r : g_revision);
        if (a->integer_or("revision_null", 0) != 0) rec->revision = nullptr;
        return status;
    }
    memset(rec, 0, sizeof *rec);
    memcpy(rec->version, g_version.data(), g_version.size());
    rec->revision = guarded_text(g_revision);
    return 0;
}

static AnswerKeys tb_get_filter_var_defs_keys("tb_get_filter_var_defs", NO_ANSWER);   /* var_defs */
const void *tb_get_filter_var_defs(void) {
    SIM_REPLAY(tb_get_filter_var_defs);
    journal("tb_get_filter_var_defs");
    if (g_var_defs_null) return nullptr;
    if (!g_release_lent || g_var_defs == nullptr) return g_var_defs;
    size_t n = 0;
    while (g_var_defs[n].name != nullptr) n++;
    kyi_var_def *arr = (kyi_var_def *)guarded((n + 1) * sizeof *arr);
    if (arr == nullptr) return nullptr;
    memset(arr, 0, (n + 1) * sizeof *arr);
    for (size_t i = 0; i < n; i++) {
        arr[i].value = g_var_defs[i].value;
        arr[i].name = guarded_text(g_var_defs[i].name);
    }
    return arr;
}

}  // extern "C"
