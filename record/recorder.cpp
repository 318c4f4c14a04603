/* The recording engine library: a libkyi.so that forwards every engine call to the real
 * library and appends each call to a session file (format in session.h and
 * docs/recording.md).
 *
 *   KYI_RECORD_ENGINE     full path of the real library (dlopen, local binding)
 *   KYI_RECORD_FILE       the session file to create (mode 0600; an existing file is
 *                         refused, so that sessions never mix and no file that others can
 *                         read is written to); %p in it stands for the process id, so
 *                         that processes the agent starts record sessions of their own
 *   KYI_RECORD_MAX_BYTES  size limit of the session in bytes, digits only (default
 *                         256 MiB); past it recording ends with a last line that says
 *                         so, calls are still forwarded
 *   KYI_RECORD_SECRETS=1  keep key material; by default it is written as zero bytes
 *   KYI_RECORD_VERSION    the session format version to write: 2 (the default, runs of
 *                         zero bytes and of printable bytes written compactly) or 1
 *
 * The real library is loaded at the first call. When it cannot be (no KYI_RECORD_ENGINE,
 * dlopen fails, a call is missing) one line goes to standard error and every call fails
 * the way the engine reports failure: opens return null, statuses are -1 (0 for the
 * driver data calls, where nonzero is success) and the error calls return why.
 *
 * Each entry is built in memory while the call runs and written with one write() under a
 * lock, which also hands out the sequence numbers and the ordinals of opened handles: the
 * file holds whole lines in the order of their numbers, whatever the threads. A write
 * that fails ends recording (write_all); a child forked without exec records nothing
 * (recording()).
 *
 * The library marks itself with the symbol kyi_recorder, which no engine exports: a
 * KYI_RECORD_ENGINE that names a recorder (this one, a link to it or a copy) is refused
 * by what it is, whatever its path. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <unordered_map>

#include "kyi_engine.h"
#include "session.h"

using namespace kyirec;

namespace {

/* ---- the real library ---- */

void *g_fn[CALL_COUNT];
/* why calls fail; empty when the library is loaded. Room for a whole path: the text goes
 * whole to standard error, and is cut only where a caller's buffer is shorter. */
char g_failure[PATH_MAX + 256];
pthread_once_t g_once = PTHREAD_ONCE_INIT;

/* ---- the session ---- */

int g_fd = -1;
bool g_forked;                     /* set in a child forked without exec: it records nothing */
bool g_secrets;                    /* KYI_RECORD_SECRETS=1 */
int g_version = KYI_SESSION_VERSION_RUNS;
uint64_t g_max_bytes = 256ull << 20;
uint64_t g_written;                /* bytes of the whole lines written */
uint64_t g_seq;
/* the session is open and below its size limit: read before each call, and again under
 * g_lock when the entry is written */
std::atomic<bool> g_on;
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;   /* file, sequence, handles */
std::unordered_map<const void *, int64_t> g_handles;
int64_t g_next_handle = 1;

/* Room kept for the line that ends a session at its size limit. */
enum { END_LINE_ROOM = 128 };

void fail_load(const char *fmt, const char *a, const char *b) {
    snprintf(g_failure, sizeof g_failure, fmt, a, b);
    fprintf(stderr, "kyi recorder: %s\n", g_failure);
}

void put_json_text(std::string &s, const char *p, size_t n) {
    s += '"';
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)p[i];
        if (c == '"' || c == '\\') { s += '\\'; s += (char)c; }
        else if (c < 0x20 || c >= 0x7f) {
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", c);
            s += u;
        } else s += (char)c;
    }
    s += '"';
}

/* Writes whole lines; a short write is continued (O_APPEND keeps the pieces together
 * for a regular file, and the lock keeps other entries out). A write that fails (a full
 * disk, an I/O error) ends recording: the part of the line that was written is cut off
 * again where the file allows it, so that the session ends with its last whole line,
 * and the file is closed. Calls are still forwarded. */
bool write_all(const char *line, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(g_fd, line + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int why = n < 0 ? errno : EIO;
            if (ftruncate(g_fd, (off_t)g_written) != 0) { /* the part stays: a truncated line */ }
            close(g_fd);
            g_fd = -1;
            g_on = false;
            fprintf(stderr, "kyi recorder: cannot write to the session: %s; recording ends\n",
                    strerror(why));
            return false;
        }
        done += (size_t)n;
    }
    g_written += size;
    return true;
}

/* KYI_RECORD_FILE with %p replaced by the process id (and %% by %). */
std::string session_path(const char *name) {
    std::string path;
    for (const char *p = name; *p != '\0'; p++) {
        if (p[0] == '%' && p[1] == 'p') { path += std::to_string((long)getpid()); p++; }
        else if (p[0] == '%' && p[1] == '%') { path += '%'; p++; }
        else path += *p;
    }
    return path;
}

/* A number of bytes: digits only (no sign, no space), no wider than 64 bits. */
bool parse_size(const char *text, uint64_t *v) {
    if (*text == '\0') return false;
    uint64_t x = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') return false;
        unsigned d = (unsigned)(*p - '0');
        if (x > (UINT64_MAX - d) / 10) return false;
        x = x * 10 + d;
    }
    *v = x;
    return true;
}

/* In a child forked without exec: it shares the file but not the counters. */
void forked() { g_forked = true; }

/* Reads the variables, makes the header line and creates the file. A variable that is
 * wrong, or a size limit that leaves no room for the header and the line that ends a
 * session, is refused with one line on standard error before any file is made: calls are
 * forwarded but not recorded. */
void open_session(const char *engine) {
    const char *name = getenv("KYI_RECORD_FILE");
    if (name == nullptr || *name == '\0') {
        fprintf(stderr, "kyi recorder: KYI_RECORD_FILE is not set; calls are not recorded\n");
        return;
    }
    if (const char *max = getenv("KYI_RECORD_MAX_BYTES"); max != nullptr && !parse_size(max, &g_max_bytes)) {
        fprintf(stderr, "kyi recorder: KYI_RECORD_MAX_BYTES is not a number of bytes (digits "
                "only); calls are not recorded\n");
        return;
    }
    if (const char *version = getenv("KYI_RECORD_VERSION")) {
        if (strcmp(version, "1") != 0 && strcmp(version, "2") != 0) {
            fprintf(stderr, "kyi recorder: KYI_RECORD_VERSION is neither 1 nor 2; calls are not "
                    "recorded\n");
            return;
        }
        g_version = version[0] - '0';
    }
    const char *secrets = getenv("KYI_RECORD_SECRETS");
    g_secrets = secrets != nullptr && strcmp(secrets, "1") == 0;
    char start[32];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(start, sizeof start, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string line = "{\"format\":\"" KYI_SESSION_FORMAT "\",\"version\":";
    line += std::to_string(g_version);
    line += ",\"engine\":";
    put_json_text(line, engine, strlen(engine));
    line += ",\"start\":\"";
    line += start;
    line += "\",\"secrets\":\"";
    line += g_secrets ? "kept" : "zeroed";
    line += "\"}\n";
    if (line.size() + END_LINE_ROOM > g_max_bytes) {
        fprintf(stderr, "kyi recorder: KYI_RECORD_MAX_BYTES is below the %zu bytes a session "
                "needs; calls are not recorded\n", line.size() + END_LINE_ROOM);
        return;
    }
    std::string file = session_path(name);
    const char *path = file.c_str();
    g_fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (g_fd < 0) {
        fprintf(stderr, "kyi recorder: cannot create %s: %s; calls are not recorded\n", path,
                strerror(errno));
        return;
    }
    pthread_atfork(nullptr, nullptr, forked);
    if (write_all(line.data(), line.size())) g_on = true;
}

void load() {
    const char *path = getenv("KYI_RECORD_ENGINE");
    if (path == nullptr || *path == '\0') {
        fail_load("KYI_RECORD_ENGINE names no engine library%s%s", "", "");
        return;
    }
    /* A bare name would be searched for, and would find this library first; a relative
     * path would be found from whatever the working directory is. */
    if (path[0] != '/') {
        fail_load("KYI_RECORD_ENGINE must be the full path of the engine library, not '%s'%s",
                  path, "");
        return;
    }
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char *why = dlerror();
        fail_load("cannot load %s: %s", path, why != nullptr ? why : "unknown error");
        return;
    }
    /* Forwarding to a recorder would never reach an engine (and to this one, never end). */
    if (dlsym(lib, "kyi_recorder") != nullptr) {
        fail_load("%s is a recording library, not the engine%s", path, "");
        return;
    }
    for (int i = 0; i < CALL_COUNT; i++) {
        g_fn[i] = dlsym(lib, calls[i].name);
        if (g_fn[i] == nullptr) {
            fail_load("%s lacks %s", path, calls[i].name);
            return;
        }
    }
    open_session(path);
}

void *engine(int id) {
    pthread_once(&g_once, load);
    return g_failure[0] == '\0' ? g_fn[id] : nullptr;
}

/* ---- building entries ---- */

int64_t handle_ordinal(int64_t h) {
    if (h == 0) return 0;
    pthread_mutex_lock(&g_lock);
    auto it = g_handles.find((const void *)(uintptr_t)h);
    int64_t ord = it != g_handles.end() ? it->second : -1;
    pthread_mutex_unlock(&g_lock);
    return ord;
}

/* The ordinal of a handle an open returned; called under g_lock when its entry gets its
 * sequence number, so that handles are numbered in the order of the entries. */
int64_t new_handle(int64_t h) {
    if (h == 0) return 0;
    int64_t ord = g_next_handle++;
    g_handles[(const void *)(uintptr_t)h] = ord;   /* an address used again is a new handle */
    return ord;
}

constexpr char hexdigits[] = "0123456789abcdef";

/* The two hex digits of every byte, for one copy a byte. */
struct HexPairs {
    char at[512];
    constexpr HexPairs() : at() {
        for (int i = 0; i < 256; i++) {
            at[2 * i] = hexdigits[i >> 4];
            at[2 * i + 1] = hexdigits[i & 15];
        }
    }
};
constexpr HexPairs hex_pairs;

char *put_decimal(char *o, uint64_t x) {
    char d[20];
    int n = 0;
    do { d[n++] = (char)('0' + x % 10); x /= 10; } while (x != 0);
    while (n > 0) *o++ = d[--n];
    return o;
}

/* The bytes a literal run of version 2 holds as themselves: printable, and nothing JSON
 * would escape or that ends the run. A table, for one look a byte. */
struct LiteralBytes {
    bool ok[256];
    constexpr LiteralBytes() : ok() {
        for (int c = 0x20; c <= 0x7e; c++) ok[c] = c != '\'' && c != '"' && c != '\\';
    }
};
constexpr LiteralBytes literal_bytes;
const uint64_t LITERAL_MIN = 4;   /* shorter runs cost as much as their pairs, or more */

/* Bytes as a quoted hex string. From version 2 on a run of 3 or more zero bytes is
 * written as "(N)", and a run of LITERAL_MIN or more literal bytes as 'text': the texts of
 * URL events and log records cost a byte a byte instead of two, and stay readable. The
 * string grows a piece at a time, by room for the pairs of at most HEX_PIECE bytes and
 * for one run ("(N)" is at most 22 bytes), and is cut to what was written: no size
 * computed from a caller's length can wrap, a long run of zeros takes no room for its
 * pairs, and a literal run is cut where the piece's room ends. */
const uint64_t HEX_PIECE = 4096;
const size_t HEX_RUN_ROOM = 24;
static_assert(2 * (LITERAL_MIN - 1) < HEX_RUN_ROOM,
              "the pairs of a short literal run fit past stop");

void put_hex(std::string &s, const uint8_t *b, uint64_t n) {
    s += '"';
    bool runs = g_version >= KYI_SESSION_VERSION_RUNS;
    for (uint64_t i = 0; i < n;) {
        size_t at = s.size();
        uint64_t piece = n - i < HEX_PIECE ? n - i : HEX_PIECE;
        s.resize(at + 2 * piece + HEX_RUN_ROOM);
        char *o = &s[at], *stop = o + 2 * piece;
        while (i < n && o < stop) {
            if (!runs || (b[i] != 0 && !literal_bytes.ok[b[i]])) {
                memcpy(o, hex_pairs.at + 2 * b[i], 2);
                o += 2;
                i++;
                continue;
            }
            if (b[i] != 0) {
                /* k at most the room left before stop: the run and its quotes end within
                 * stop + 2, and fewer than LITERAL_MIN pairs within stop + 6 */
                uint64_t room = (uint64_t)(stop - o), k = 1;
                while (i + k < n && k < room && literal_bytes.ok[b[i + k]]) k++;
                /* too little room for a run that goes on: it starts the next piece, so
                 * that a text is one run wherever it falls (a fresh piece has room for
                 * LITERAL_MIN bytes or for all that is left) */
                if (k < LITERAL_MIN && k == room && i + k < n && literal_bytes.ok[b[i + k]]) break;
                if (k >= LITERAL_MIN) {
                    *o++ = '\'';
                    memcpy(o, b + i, k);
                    o += k;
                    *o++ = '\'';
                } else {
                    for (uint64_t e = 0; e < k; e++, o += 2)
                        memcpy(o, hex_pairs.at + 2 * b[i + e], 2);
                }
                i += k;
                continue;
            }
            uint64_t j = i + 1, word;
            while (j + 8 <= n && (memcpy(&word, b + j, 8), word == 0)) j += 8;
            while (j < n && b[j] == 0) j++;
            if (j - i >= 3) {
                *o++ = '(';
                o = put_decimal(o, j - i);
                *o++ = ')';
            } else {
                for (; i < j; i++) { *o++ = '0'; *o++ = '0'; }
            }
            i = j;
        }
        s.resize((size_t)(o - s.data()));
    }
    s += '"';
}

/* A text handed over without a length: its bytes up to the zero byte, never more than
 * KYI_SESSION_TEXT_MAX, as a hex string; null as null. */
void put_text_hex(std::string &s, const char *t) {
    if (t == nullptr) s += "null";
    else put_hex(s, (const uint8_t *)t, strnlen(t, KYI_SESSION_TEXT_MAX));
}

/* One call's entry, built as one line while the call runs: the parts (args, in, out,
 * ptr, cb) are written in that order, each opened at its first key. The sequence number
 * is known only when the line is written: the line starts with room for it (SEQ_ROOM
 * bytes), and "{"seq":N" is put at the end of that room. */
enum { SEQ_ROOM = 32 };

/* The parts of an entry, in the order they are written. */
enum Part : uint8_t { NO_PART, ARGS, IN_PART, OUT_PART, PTR_PART, CB };
const struct { const char *open; char close; } part_text[] = {
    {"", 0}, {",\"args\":{", '}'}, {",\"in\":{", '}'}, {",\"out\":{", '}'}, {",\"ptr\":{", '}'},
    {",\"cb\":[", ']'},
};

struct Entry {
    const Call &c;
    const int64_t *v;
    uint64_t size[MAX_ARGS];    /* record sizes, taken on the way in */
    std::string line;
    std::string masked;         /* the masked record's bytes, masks applied, */
    uint8_t masked_small[512];  /* or here when they fit (the log entry, the version record) */
    Part part = NO_PART;        /* the part open in line */
    uint32_t secret_in = 0;     /* entry count of the session secret record handed in */
    bool ok = false;            /* the call succeeded (set before the way out is taken) */

    /* h: the handle's ordinal, for a call with a handle */
    Entry(int id, const int64_t *values, int64_t h) : c(calls[id]), v(values) {
        line.reserve(512);
        line.assign(SEQ_ROOM, ' ');
        line += ",\"call\":\"";
        line += c.name;
        line += '"';
        if (c.args[0].kind == HANDLE) {
            line += ",\"h\":";
            put_decimal_int(h);
        }
    }

    void put_decimal_int(int64_t x) {
        if (x < 0) { line += '-'; x = -(x + 1); put_unsigned((uint64_t)x + 1); return; }
        put_unsigned((uint64_t)x);
    }
    void put_unsigned(uint64_t x) {
        char d[24];
        line.append(d, (size_t)(put_decimal(d, x) - d));
    }
    /* Opens part p (closing the one before) or goes on in it. */
    void open(Part p) {
        if (part == p) { line += ','; return; }
        if (part != NO_PART) line += part_text[part].close;
        line += part_text[p].open;
        part = p;
    }
    /* "name": in part in_part, with one append (names are short) */
    void key(Part in_part, const char *name) {
        open(in_part);
        char k[64];
        size_t n = strnlen(name, sizeof k - 3);
        k[0] = '"';
        memcpy(k + 1, name, n);
        memcpy(k + 1 + n, "\":", 2);
        line.append(k, n + 3);
    }
    /* Bytes as hex. The bytes of argument arg's record, when it is the one the call's
     * masks describe, are written with their addresses as zeros, and their secrets as
     * zeros unless they are kept; any other bytes (arg NO_RECORD: data behind pointers,
     * blocks, texts) as they are. */
    void put_bytes(Part in_part, const char *name, const void *p, uint64_t n, int arg,
                   bool is_out) {
        key(in_part, name);
        if (p == nullptr) { line += "null"; return; }
        const uint8_t *b = (const uint8_t *)p;
        if (arg != NO_RECORD && arg == masked_arg(c)) b = mask(b, n, is_out);
        put_hex(line, b, n);
    }
    /* The masked record's bytes with its masks applied. On the way out of a call that
     * failed the secrets are masked by the entries handed in, whole: the engine wrote no
     * results over them. */
    const uint8_t *mask(const uint8_t *b, uint64_t n, bool is_out) {
        uint8_t *m = masked_small;
        if (n > sizeof masked_small) {
            masked.resize(n);
            m = (uint8_t *)&masked[0];
        }
        memcpy(m, b, n);
        for (const AddressRange &r : address_ranges(c, is_out))
            if (r.from < n) memset(m + r.from, 0, (n < r.to ? n : r.to) - r.from);
        if (!is_out) secret_in = secret_count(b, n);
        if (has_secrets(c) && !g_secrets) {
            bool results = is_out && ok;
            uint64_t count = results ? secret_entries_out(secret_in, b, n) : secret_in;
            for (uint64_t i = 0; i < n; i++)
                if (secret_byte(c, results, count, n, i)) m[i] = 0;
        }
        return m;
    }
    void put_text(Part in_part, const char *name, const char *t) {
        key(in_part, name);
        put_text_hex(line, t);
    }
    void put_count(Part in_part, const Arg &a, const void *p) {
        key(in_part, a.name);
        if (p == nullptr) line += "null";
        else put_unsigned(read_count(a, (int64_t)(uintptr_t)p));
    }

    /* Before the call: arguments, records handed in, sizes of records to be filled. */
    void before() {
        int n = arg_count(c);
        for (int i = 0; i < n; i++)
            if (c.args[i].kind == INT) { key(ARGS, c.args[i].name); put_decimal_int(v[i]); }
        for (int i = 0; i < n; i++) {
            const Arg &a = c.args[i];
            void *p = (void *)(uintptr_t)v[i];
            switch (a.kind) {
            case TEXT: put_text(IN_PART, a.name, (const char *)p); break;
            case IN: case INOUT:
                size[i] = record_size(c, i, v);
                put_bytes(IN_PART, a.name, p, size[i], i, false);
                break;
            case OUT: size[i] = record_size(c, i, v); break;
            case INOUT_COUNT: put_count(IN_PART, a, p); break;
            default: break;
            }
        }
    }

    /* After the call: what the engine wrote and what it points to (only on success,
     * when the module reads it). */
    void after(bool succeeded) {
        ok = succeeded;
        int n = arg_count(c);
        for (int i = 0; i < n; i++) {
            const Arg &a = c.args[i];
            void *p = (void *)(uintptr_t)v[i];
            if (a.kind == OUT || a.kind == INOUT) put_bytes(OUT_PART, a.name, p, size[i], i, true);
            else if (a.kind == COUNT || a.kind == INOUT_COUNT) put_count(OUT_PART, a, p);
        }
        for (int i = 0; i < n; i++) {
            const Arg &a = c.args[i];
            if (a.kind != PTR) continue;
            void *p = (void *)(uintptr_t)v[i];
            const void *at = p != nullptr ? *(const void *const *)p : nullptr;
            int64_t count = v[a.size_arg];
            uint64_t bytes = count != 0 ? read_count(c.args[a.size_arg], count) : 0;
            put_bytes(PTR_PART, a.name, ok ? at : nullptr, bytes, NO_RECORD, true);
        }
        if ((c.flags & F_VERSION) && v[1] != 0) {
            const char *rev = nullptr;
            if (ok)
                memcpy(&rev, (const char *)(uintptr_t)v[1] + KYI_VERSION_REVISION_AT, sizeof rev);
            put_text(PTR_PART, "revision", rev);
        }
        if ((c.flags & F_LOG) && v[1] != 0) {
            const uint8_t *rec = (const uint8_t *)(uintptr_t)v[1];
            for (const LogBlock &b : log_blocks) {
                const void *at;
                uint16_t bytes;
                memcpy(&at, rec + b.ptr, sizeof at);
                memcpy(&bytes, rec + b.length, 2);
                put_bytes(PTR_PART, b.name, ok ? at : nullptr, bytes, NO_RECORD, true);
            }
        }
    }

    /* Error texts, after after(): the text is in the buffer (ret is its offset there) or
     * the library's own (ret "own", the text under ptr), or the pointer is null. */
    std::string text_result(const char *r, int buf_arg) {
        const char *buf = (const char *)(uintptr_t)v[buf_arg];
        uint64_t n = size[buf_arg];
        if (r == nullptr) return "null";
        if (buf != nullptr && r >= buf && (uint64_t)(r - buf) < n) return std::to_string(r - buf);
        put_text(PTR_PART, "text", r);
        return "\"own\"";
    }

    std::string defs_result(const void *r) {
        if (r == nullptr) return "null";
        key(PTR_PART, "defs");
        line += '[';
        const uint8_t *e = (const uint8_t *)r;
        for (int i = 0; i < KYI_SESSION_VAR_DEFS_MAX; i++, e += KYI_VAR_DEF_SIZE) {
            const char *name;
            memcpy(&name, e + KYI_VAR_DEF_NAME_AT, sizeof name);
            uint8_t entry[KYI_VAR_DEF_SIZE];
            memcpy(entry, e, sizeof entry);
            memset(entry + KYI_VAR_DEF_NAME_AT, 0, sizeof name);
            line += i != 0 ? ",{\"entry\":" : "{\"entry\":";
            put_hex(line, entry, sizeof entry);
            line += ",\"name\":";
            put_text_hex(line, name);
            line += '}';
            if (name == nullptr) break;
        }
        line += ']';
        return "\"defs\"";
    }

    /* Closes the parts and writes the line with its sequence number. The result of an
     * open is the handle it returned (opened), numbered here. */
    void write(const std::string &ret, int64_t opened = 0) {
        if (part != NO_PART) line += part_text[part].close;
        if (g_forked) return;   /* a thread of the parent may have held g_lock at the fork */
        pthread_mutex_lock(&g_lock);
        if (g_on.load(std::memory_order_relaxed)) {
            if (c.ret == R_HANDLE) {
                line += ",\"ret\":";
                put_decimal_int(new_handle(opened));
            } else if (!ret.empty()) {
                line += ",\"ret\":";
                line += ret;
            }
            line += "}\n";
            char seq[24];
            size_t seq_len = (size_t)(put_decimal(seq, ++g_seq) - seq);
            size_t head = 7 + seq_len;   /* {"seq":N */
            if (g_written + head + line.size() - SEQ_ROOM + END_LINE_ROOM > g_max_bytes) {
                std::string end = "{\"end\":\"size limit\",\"max_bytes\":" +
                                  std::to_string(g_max_bytes) + ",\"seq\":" +
                                  std::string(seq, seq_len) + "}\n";
                write_all(end.data(), end.size());
                g_on = false;
            } else {
                char *at = &line[SEQ_ROOM - head];
                memcpy(at, "{\"seq\":", 7);
                memcpy(at + 7, seq, seq_len);
                write_all(at, line.size() - (SEQ_ROOM - head));
            }
        }
        pthread_mutex_unlock(&g_lock);
    }
};

/* Recording is on in the process that opened the session: a child forked without exec
 * shares the file but not the counters, and records nothing (its calls are forwarded). */
bool recording() { return !g_forked && g_on.load(std::memory_order_relaxed); }

/* ---- callbacks of the iteration calls ----
 * The caller's callback runs between two appends to the entry. Should it not return (a
 * Lua error raised from it unwinds by longjmp), the entry is never written and its
 * buffers are lost with it: nothing is locked while it runs. */

struct Relay {
    const tb_callback *user;
    Entry *e;
};

/* Opens the next callback's list: [name as hex, or null */
void put_cb_name(Entry &e, const char *name) {
    e.open(CB);
    e.line += '[';
    put_text_hex(e.line, name);
}

void relay_stats(void *unused, const char *name, uint64_t value, void *context) {
    Relay *r = (Relay *)context;
    put_cb_name(*r->e, name);
    r->e->line += ',';
    r->e->put_unsigned(value);
    r->e->line += ']';
    ((tb_stats_fn)r->user->fn)(unused, name, value, r->user->context);
}

void relay_memory(int32_t count, const char *name, uint64_t per_buffer, const uint64_t values[4],
                  void *context) {
    Relay *r = (Relay *)context;
    Entry &e = *r->e;
    e.open(CB);
    e.line += '[';
    e.put_decimal_int(count);
    e.line += ',';
    put_text_hex(e.line, name);
    e.line += ',';
    e.put_unsigned(per_buffer);
    e.line += ",[";
    for (int i = 0; i < 4; i++) {
        if (i != 0) e.line += ',';
        if (values != nullptr) e.put_unsigned(values[i]);
        else e.line += "null";
    }
    e.line += "]]";
    ((tb_memory_stats_fn)r->user->fn)(count, name, per_buffer, values, r->user->context);
}

/* ---- forwarding ---- */

/* The failure of a call when the real library is missing. */
template <class R> R failed(int id, const int64_t *v) {
    const Call &c = calls[id];
    if constexpr (std::is_void_v<R>) {
        return;
    } else if constexpr (std::is_pointer_v<R>) {
        if (c.ret != R_TEXT) return nullptr;
        int buf_arg = c.args[0].kind == HANDLE ? 1 : 0;
        char *buf = (char *)(uintptr_t)v[buf_arg];
        uint32_t size = (uint32_t)v[buf_arg + 1];
        if (buf == nullptr || size == 0) return nullptr;
        snprintf(buf, size, "kyi recorder: %s", g_failure);
        return (R)buf;
    } else {
        return (c.flags & F_ZERO_FAILS) ? 0 : -1;
    }
}

template <class R, class... A> R forward(int id, A... a) {
    using Fn = R (*)(A...);
    /* spare zeros after the arguments: failed() reads the text buffer and its size at
     * fixed places (v[0..2]); GCC cannot see that a call without arguments never gets
     * there, and warns */
    int64_t v[] = {arg_value(a)..., 0, 0, 0};
    Fn fn = (Fn)engine(id);
    if (fn == nullptr) return failed<R>(id, v);
    if (!recording()) return fn(a...);
    const Call &c = calls[id];
    Entry e(id, v, c.args[0].kind == HANDLE ? handle_ordinal(v[0]) : 0);
    e.before();
    if constexpr (std::is_void_v<R>) {
        fn(a...);
        e.after(true);
        e.write("");
    } else {
        R r = fn(a...);
        std::string ret;
        int64_t opened = 0;
        if constexpr (std::is_pointer_v<R>) {
            e.after(true);
            if (c.ret == R_HANDLE) opened = arg_value(r);
            else if (c.ret == R_TEXT)
                ret = e.text_result((const char *)r, c.args[0].kind == HANDLE ? 1 : 0);
            else ret = e.defs_result((const void *)r);
        } else {
            ret = std::to_string(r);
            e.after((c.flags & F_ZERO_FAILS) ? r != 0 : r == 0);
        }
        e.write(ret, opened);
        return r;
    }
}

template <class... A> void iterate(int id, void *relay, const tb_callback *cb, A... a) {
    using Fn = void (*)(const tb_callback *, A...);
    int64_t v[] = {arg_value(cb), arg_value(a)..., 0};
    Fn fn = (Fn)engine(id);
    if (fn == nullptr) return;
    if (!recording() || cb == nullptr || cb->fn == nullptr) {
        forward<void>(id, cb, a...);
        return;
    }
    Entry e(id, v, 0);
    Relay r = {cb, &e};
    tb_callback mine = {relay, &r};
    e.before();
    fn(&mine, a...);
    e.after(true);
    e.write("");
}

}  // namespace

/* ---- the engine calls ---- */

#define FWD(call, ...) forward<decltype(call(__VA_ARGS__))>(C_##call __VA_OPT__(,) __VA_ARGS__)

extern "C" {

/* What marks a recorder (see load()). */
__attribute__((visibility("default"))) extern const char kyi_recorder[];
const char kyi_recorder[] = "kyi recording engine library";

kyi_handle_t *kyi_open(void) { return FWD(kyi_open); }
kyi_handle_t *kyi_open_null(void) { return FWD(kyi_open_null); }
kyi_handle_t *kyi_open_posix(void) { return FWD(kyi_open_posix); }
kyi_handle_t *kyi_open_guest(const char *name, uint16_t port) {
    return FWD(kyi_open_guest, name, port);
}
int kyi_close(kyi_handle_t *h) { return FWD(kyi_close, h); }
char *kyi_get_error(kyi_handle_t *h, char *buf, uint32_t size) {
    return FWD(kyi_get_error, h, buf, size);
}
char *kyi_default_get_error(char *buf, uint32_t size) {
    return FWD(kyi_default_get_error, buf, size);
}
int kyi_get_version(kyi_handle_t *h, void *rec) { return FWD(kyi_get_version, h, rec); }
const void *tb_get_filter_var_defs(void) { return FWD(tb_get_filter_var_defs); }

int kyi_ioctl(kyi_handle_t *h, uint32_t code, const void *in, uint32_t in_len, void *out,
              uint32_t out_len, uint32_t *returned) {
    return FWD(kyi_ioctl, h, code, in, in_len, out, out_len, returned);
}

int kyi_load_config(kyi_handle_t *h, const void *b, uint32_t n) {
    return FWD(kyi_load_config, h, b, n);
}
int kyi_list_config(kyi_handle_t *h, void *e, uint32_t *count) {
    return FWD(kyi_list_config, h, e, count);
}
int kyi_clear_config(kyi_handle_t *h) { return FWD(kyi_clear_config, h); }
int kyi_set_table(kyi_handle_t *h, void *e) { return FWD(kyi_set_table, h, e); }
int kyi_get_table(kyi_handle_t *h, void *e) { return FWD(kyi_get_table, h, e); }
int kyi_set_var(kyi_handle_t *h, uint32_t n, uint32_t value) {
    return FWD(kyi_set_var, h, n, value);
}
int kyi_get_var(kyi_handle_t *h, uint32_t n, void *area) { return FWD(kyi_get_var, h, n, area); }
int kyi_set_trace_config(kyi_handle_t *h, char *t) { return FWD(kyi_set_trace_config, h, t); }
int kyi_get_trace_config(kyi_handle_t *h, char *t) { return FWD(kyi_get_trace_config, h, t); }

int kyi_set_tz(kyi_handle_t *h, int32_t tz) { return FWD(kyi_set_tz, h, tz); }
int kyi_set_vcuuid(kyi_handle_t *h, const char *text) { return FWD(kyi_set_vcuuid, h, text); }
int kyi_create_nsxt_filter(kyi_handle_t *h) { return FWD(kyi_create_nsxt_filter, h); }
int kyi_run_maintenance(kyi_handle_t *h) { return FWD(kyi_run_maintenance, h); }
int kyi_driver_available(kyi_handle_t *h) { return FWD(kyi_driver_available, h); }
int kyi_agent_life_info(kyi_handle_t *h, int32_t value) {
    return FWD(kyi_agent_life_info, h, value);
}
int kyi_vm_offline(kyi_handle_t *h) { return FWD(kyi_vm_offline, h); }
int kyi_cluster_update(kyi_handle_t *h, int64_t n, void *r) {
    return FWD(kyi_cluster_update, h, n, r);
}
int kyi_cluster_remove(kyi_handle_t *h, int64_t n, void *r) {
    return FWD(kyi_cluster_remove, h, n, r);
}

int kyi_ifconfig(kyi_handle_t *h, void *list) { return FWD(kyi_ifconfig, h, list); }
int kyi_set_application_isolation(kyi_handle_t *h, const void *r, uint32_t n) {
    return FWD(kyi_set_application_isolation, h, r, n);
}

int kyi_log_available(kyi_handle_t *h) { return FWD(kyi_log_available, h); }
int kyi_get_log(kyi_handle_t *h, void *e, const void **data, uint32_t *n) {
    return FWD(kyi_get_log, h, e, data, n);
}
int kyi_flush_logs(kyi_handle_t *h) { return FWD(kyi_flush_logs, h); }
int kyi_revoke_getlog(kyi_handle_t *h) { return FWD(kyi_revoke_getlog, h); }

int kyi_wrs_rate(kyi_handle_t *h, void *rating) { return FWD(kyi_wrs_rate, h, rating); }
int kyi_wrs_getpage(kyi_handle_t *h, const char *name, uint8_t type, char *buf, uint32_t size) {
    return FWD(kyi_wrs_getpage, h, name, type, buf, size);
}
int kyi_wrs_setpage(kyi_handle_t *h, const char *name, uint8_t type, const char *text) {
    return FWD(kyi_wrs_setpage, h, name, type, text);
}

int kyi_get_ssl_request(kyi_handle_t *h, void *r, const void **data, uint32_t *n) {
    return FWD(kyi_get_ssl_request, h, r, data, n);
}
int kyi_ssl_response(kyi_handle_t *h, const void *r, uint32_t n) {
    return FWD(kyi_ssl_response, h, r, n);
}
int kyi_ssl_master_secret(kyi_handle_t *h, void *r, uint32_t n, void *out8) {
    return FWD(kyi_ssl_master_secret, h, r, n, out8);
}
int kyi_set_ssl_app_ctrl(kyi_handle_t *h, const void *r, uint32_t n) {
    return FWD(kyi_set_ssl_app_ctrl, h, r, n);
}
int kyi_get_ssl_app_ctrl(kyi_handle_t *h, void *b, uint32_t n, uint32_t *out) {
    return FWD(kyi_get_ssl_app_ctrl, h, b, n, out);
}
int kyi_get_conntrack_metrics(kyi_handle_t *h, void *b, uint32_t n, uint32_t *reply) {
    return FWD(kyi_get_conntrack_metrics, h, b, n, reply);
}

int kyi_get_stats(kyi_handle_t *h, void *block, uint32_t size) {
    return FWD(kyi_get_stats, h, block, size);
}
void tb_iter_stats(const struct tb_callback *cb, const void *block, int flag) {
    iterate(C_tb_iter_stats, (void *)relay_stats, cb, block, flag);
}
void tb_iter_memory_stats(const struct tb_callback *cb, const void *block) {
    iterate(C_tb_iter_memory_stats, (void *)relay_memory, cb, block);
}

int kyi_set_udso(kyi_handle_t *h, const void *r, uint32_t n) { return FWD(kyi_set_udso, h, r, n); }
int kyi_get_udso(kyi_handle_t *h, void *counts, uint32_t *filled) {
    return FWD(kyi_get_udso, h, counts, filled);
}
int kyi_set_file_hash(kyi_handle_t *h, const void *d, uint32_t n) {
    return FWD(kyi_set_file_hash, h, d, n);
}

int kyi_set_scan_monitoring(kyi_handle_t *h, const void *b) {
    return FWD(kyi_set_scan_monitoring, h, b);
}
int kyi_get_scan_metrics(kyi_handle_t *h, void *q, uint32_t n) {
    return FWD(kyi_get_scan_metrics, h, q, n);
}
int kyi_set_scan_limit_ports(kyi_handle_t *h, const void *b) {
    return FWD(kyi_set_scan_limit_ports, h, b);
}

int BlpGetDriverData(int code, int32_t *value) { return FWD(BlpGetDriverData, code, value); }
int BlpSetDriverData(int code, const void *value, uint32_t size) {
    return FWD(BlpSetDriverData, code, value, size);
}
int BlpAddFailureCountFile(void) { return FWD(BlpAddFailureCountFile); }
int BlpQueryDriverStatus(char *block, uint64_t *length) {
    return FWD(BlpQueryDriverStatus, block, length);
}

}  // extern "C"
