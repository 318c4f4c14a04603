/* Every pointer and record argument of every call in the recorder's table, through the
 * recorder in front of an engine that writes the byte 0xa5 everywhere (pattern_engine.cpp),
 * with records of 0xa5 handed in: the session must hold 0xa5 in every byte but a record's
 * own address and secret bytes, which are listed here on their own. */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "../../record/session.h"

using namespace kyirec;

namespace {

struct Range { uint64_t from, to; };

/* The bytes that must be zero in part ("in", "out", "ptr") key of call, for a record
 * of n bytes. */
std::vector<Range> masked(const std::string &call, const std::string &part, const std::string &key, uint64_t n) {
    if (call == "kyi_get_version" && part == "out" && key == "record") return {{104, 112}};
    if (call == "kyi_get_log" && part == "out" && key == "log_entry")
        return {{200, 208}, {216, 224}, {232, 240}, {256, 264}, {272, 280}};
    if ((call == "kyi_get_stats" || call == "tb_iter_stats" || call == "tb_iter_memory_stats") &&
        key == "block" && part != "ptr")
        return {{40, 64}};
    if (call == "kyi_ssl_response" && key == "response") return {{80, n - 8}};
    if (call == "kyi_ssl_master_secret" && key == "record") {
        std::vector<Range> r;   /* the secret areas; on the way out after the two results */
        for (uint64_t at = 8; at + 452 <= n; at += 452) r.push_back({at + (part == "out" ? 76 : 68), at + 452});
        return r;
    }
    if (call == "tb_get_filter_var_defs" && key == "entry") return {{KYI_VAR_DEF_NAME_AT, KYI_VAR_DEF_SIZE}};
    return {};
}

TEST(RecorderMasks, OnlyARecordsOwnAddressAndSecretBytesAreMasked) {
    char path[32] = "/tmp/kyi-masks-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(path);
    setenv("KYI_RECORD_ENGINE", KYI_PATTERN_ENGINE, 1);
    setenv("KYI_RECORD_FILE", path, 1);
    setenv("KYI_RECORD_VERSION", "1", 1);   /* hex pairs: every byte is seen */
    void *lib = dlopen(KYI_RECORDER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using Generic = int64_t (*)(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
    void *handle = ((void *(*)())dlsym(lib, "kyi_open"))();
    /* sizes: 8 + 2 entries of the session secret record for every integer argument */
    const int64_t size = 8 + 2 * 452;
    std::vector<std::vector<uint8_t>> buffers;
    std::string text(300, (char)0xa5);
    struct { void *fn; void *context; } cb = {(void *)+[] {}, nullptr};
    for (int id = 0; id < CALL_COUNT; id++) {
        const Call &c = calls[id];
        int64_t v[MAX_ARGS] = {};
        uint64_t counts[MAX_ARGS] = {};
        const void *ptrs[MAX_ARGS] = {};
        for (int i = 0; i < arg_count(c); i++) {
            switch (c.args[i].kind) {
            case HANDLE: v[i] = (int64_t)(uintptr_t)handle; break;
            case INT: v[i] = size; break;
            case TEXT: v[i] = (int64_t)(uintptr_t)text.c_str(); break;
            case IN: case OUT: case INOUT:
                buffers.emplace_back(1 << 16, 0xa5);
                v[i] = (int64_t)(uintptr_t)buffers.back().data();
                break;
            case COUNT: v[i] = (int64_t)(uintptr_t)&counts[i]; break;
            case INOUT_COUNT: counts[i] = 2; v[i] = (int64_t)(uintptr_t)&counts[i]; break;
            case PTR: v[i] = (int64_t)(uintptr_t)&ptrs[i]; break;
            case CALLBACK: v[i] = (int64_t)(uintptr_t)&cb; break;
            default: break;
            }
        }
        Generic f = (Generic)dlsym(lib, c.name);
        ASSERT_NE(f, nullptr) << c.name;
        f(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    }

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    unlink(path);
    ASSERT_EQ(lines.size(), (size_t)CALL_COUNT + 2);   /* format line, kyi_open, the calls */
    int checked = 0;
    for (size_t l = 2; l < lines.size(); l++) {
        const std::string &line = lines[l];
        size_t at = line.find("\"call\":\"") + 8;
        std::string call = line.substr(at, line.find('"', at) - at), part;
        /* every "key":{ opens a part, every "key":"hex" is checked (std::regex would
         * recurse once a byte) */
        for (size_t i = 0; i < line.size(); i++) {
            if (line[i] != '"') continue;
            size_t end = line.find('"', i + 1);
            std::string key = line.substr(i + 1, end - i - 1);
            if (line.compare(end, 3, "\":{") == 0) { part = key; i = end; continue; }
            if (line.compare(end, 3, "\":\"") != 0) { i = end; continue; }
            size_t close = line.find('"', end + 3);
            std::string bytes = line.substr(end + 3, close - end - 3);
            i = close;
            if (bytes.empty() || bytes.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
            uint64_t n = bytes.size() / 2;
            std::string want;
            for (uint64_t k = 0; k < n; k++) want += "a5";
            for (const Range &r : masked(call, part, key, n))
                for (uint64_t k = r.from; k < r.to && k < n; k++) want.replace(2 * k, 2, "00");
            EXPECT_EQ(bytes, want) << call << " " << part << "." << key;
            checked++;
        }
    }
    EXPECT_GT(checked, CALL_COUNT);
}

}  // namespace
