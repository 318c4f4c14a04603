/* Harness for the session loader of the simulated engine's replay (sim/replay.cpp): the
 * input is a session file, as hostile as it gets. It is loaded; when the loader takes
 * it, the engine calls that read what a replay writes back are made directly, and every
 * byte handed back is read (records, counts, data behind pointers, texts, variable
 * definitions, callback names), so that an answer bigger than the caller's buffer or
 * than the memory behind a pointer crashes under the sanitizers.
 *
 * Input: a mode byte (bit 0: "calls", else "strict"), then the session's bytes (format
 * version 1 or 2, whole or with a cut last line). The seeds (make_corpus.lua) are mostly
 * in "calls" mode, where each call takes the next entry of
 * its name, so that any order of the entries reaches the answers. */
#include <string.h>

#include "harness.h"
#include "kyi_records/core.h"
#include "kyi_records/logs.h"
#include "kyi_records/stats.h"

namespace fz {
namespace {

volatile uint8_t g_sink;

void touch(const void *p, size_t n) {
    const volatile uint8_t *b = (const volatile uint8_t *)p;
    for (size_t i = 0; p != nullptr && i < n; i++) g_sink = g_sink ^ b[i];
}

void touch_text(const char *t) {
    if (t != nullptr) touch(t, strlen(t) + 1);
}

void on_stat(void *, const char *name, uint64_t value, void *) {
    touch_text(name);
    g_sink ^= (uint8_t)value;
}
void on_memory(int32_t, const char *name, uint64_t, const uint64_t values[4], void *) {
    touch_text(name);
    touch(values, 4 * sizeof *values);
}

/* The calls whose answers carry the most: each reads all it gets back. Without a handle
 * from the session nothing is called (the stand-in would count a call on a handle that
 * is not open, which the harness takes for a finding of the module's). */
void drive() {
    kyi_handle_t *h = kyi_open();
    if (h == nullptr) return;
    const uint8_t *defs = (const uint8_t *)tb_get_filter_var_defs();
    for (int i = 0; defs != nullptr && i < KYI_SESSION_VAR_DEFS_MAX; i++) {
        const kyi_var_def *d = (const kyi_var_def *)(defs + i * sizeof(kyi_var_def));
        if (d->name == nullptr) break;
        touch_text(d->name);
    }
    kyi_version_record v;
    memset(&v, 0, sizeof v);
    if (kyi_get_version(h, &v) == 0) touch_text(v.revision);
    uint8_t entry[KYI_LOG_ENTRY_SIZE];
    const void *data = nullptr;
    uint32_t length = 0;
    memset(entry, 0, sizeof entry);
    if (kyi_get_log(h, entry, &data, &length) == 0) {
        touch(data, length);
        for (const kyirec::LogBlock &b : kyirec::log_blocks) {
            const void *at;
            uint16_t n;
            memcpy(&at, entry + b.ptr, sizeof at);
            memcpy(&n, entry + b.length, 2);
            touch(at, n);
        }
    }
    uint8_t request[96];
    data = nullptr;
    length = 0;
    if (kyi_get_ssl_request(h, request, &data, &length) == 0) touch(data, length);
    uint8_t list[440];
    uint32_t count = 10;
    kyi_list_config(h, list, &count);
    uint8_t block[KYI_STATS_BLOCK_SIZE];
    memset(block, 0, sizeof block);
    kyi_get_stats(h, block, sizeof block);
    tb_callback cb = {(void *)on_stat, nullptr};
    tb_iter_stats(&cb, block, 1);
    tb_callback mem = {(void *)on_memory, nullptr};
    tb_iter_memory_stats(&mem, block);
    uint64_t status_length = 0;
    BlpQueryDriverStatus(nullptr, &status_length);
    char buf[100];
    char *text = kyi_get_error(h, buf, sizeof buf);
    if (text != nullptr && (text < buf || text >= buf + sizeof buf)) touch_text(text);
    text = kyi_default_get_error(buf, sizeof buf);
    if (text != nullptr && (text < buf || text >= buf + sizeof buf)) touch_text(text);
    kyi_close(h);
}

void run_replay_session_input(Input &in, lua_State *) {
    /* a run of zeros "(N)" of format version 2 makes a record of N bytes out of a few:
     * bounded below the harness's allocation limit (scripts/fuzz.sh) */
    sim::replay_limit_line_bytes((size_t)16 << 20);
    const char *mode = (in.u8() & 1) ? "calls" : "strict";
    std::string session = in.rest();
    char err[512];
    if (sim::replay_load(session.data(), session.size(), mode, err, sizeof err)) drive();
    sim::replay_end();
}

}  // namespace

void run_replay_session(Input &in, lua_State *L) { run_replay_session_input(in, L); }

}  // namespace fz
