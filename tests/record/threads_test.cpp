/* The recorder in one process: calls from many threads, handle ordinals, key material
 * under an engine that lowers the count, a forked child. The recorder is loaded with
 * dlopen in front of a do-nothing engine (fake_engine.cpp); it records one session per
 * process, which the tests below share in the order they are written. */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kyi_engine.h"

namespace {

struct Recorder {
    char path[32] = "/tmp/kyi-threads-XXXXXX";
    void *lib = nullptr;

    Recorder() {
        int fd = mkstemp(path);
        if (fd >= 0) close(fd);
        unlink(path);   /* the recorder creates it */
        setenv("KYI_RECORD_ENGINE", KYI_FAKE_ENGINE, 1);
        setenv("KYI_RECORD_FILE", path, 1);
        lib = dlopen(KYI_RECORDER, RTLD_NOW | RTLD_LOCAL);
    }
    ~Recorder() { unlink(path); }
    template <class F> F fn(const char *name) { return lib ? (F)dlsym(lib, name) : nullptr; }
    /* The session's lines, literal runs ('text') and runs of zero bytes ("(N)") written
     * out as hex pairs. */
    std::vector<std::string> lines() const {
        std::ifstream in(path);
        std::vector<std::string> l;
        for (std::string line; std::getline(in, line);) {
            std::string hex;
            for (size_t i = 0; i < line.size(); i++) {
                if (line[i] == '\'') {
                    static const char digits[] = "0123456789abcdef";
                    for (i++; i < line.size() && line[i] != '\''; i++) {
                        hex += digits[(unsigned char)line[i] >> 4];
                        hex += digits[(unsigned char)line[i] & 15];
                    }
                    continue;
                }
                size_t end = line[i] == '(' ? line.find(')', i) : std::string::npos;
                if (end == std::string::npos) { hex += line[i]; continue; }
                for (unsigned long n = strtoul(line.c_str() + i + 1, nullptr, 10); n > 0; n--) hex += "00";
                i = end;
            }
            l.push_back(hex);
        }
        return l;
    }
};

Recorder &rec() {
    static Recorder r;
    return r;
}

using OpenFn = kyi_handle_t *(*)(void);
using SetVarFn = int (*)(kyi_handle_t *, uint32_t, uint32_t);

TEST(Recorder, EveryCallIsOneWholeLineInSequence) {
    ASSERT_NE(rec().lib, nullptr) << dlerror();
    auto open = rec().fn<OpenFn>("kyi_open");
    auto open_posix = rec().fn<OpenFn>("kyi_open_posix");
    auto set_var = rec().fn<SetVarFn>("kyi_set_var");
    auto load = rec().fn<int (*)(kyi_handle_t *, const void *, uint32_t)>("kyi_load_config");
    ASSERT_TRUE(open && open_posix && set_var && load);
    kyi_handle_t *h = open();

    enum { THREADS = 8, CALLS = 500 };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([=] {
            std::string bytes(300 + t, (char)('a' + t));
            for (int i = 0; i < CALLS; i++) {
                if (i % 50 == 0) open_posix();
                else if (i % 2) set_var(h, (uint32_t)t, (uint32_t)i);
                else load(h, bytes.data(), (uint32_t)bytes.size());
            }
        });
    }
    for (auto &t : threads) t.join();

    struct stat st;
    ASSERT_EQ(stat(rec().path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> l = rec().lines();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0].rfind("{\"format\":\"kyi-session\"", 0), 0u);
    long opened = 1;   /* kyi_open above */
    for (size_t seq = 1; seq < l.size(); seq++) {
        const std::string &line = l[seq];
        std::string head = "{\"seq\":" + std::to_string(seq) + ",\"call\":\"kyi_";
        ASSERT_EQ(line.rfind(head, 0), 0u) << line;
        ASSERT_EQ(line.back(), '}') << line;
        if (seq == 1) continue;
        /* handles are numbered in the order of the entries */
        if (line.find("\"call\":\"kyi_open_posix\"") != std::string::npos) {
            EXPECT_NE(line.find(",\"ret\":" + std::to_string(++opened) + "}"), std::string::npos)
                << line;
            continue;
        }
        bool var = line.find("\"call\":\"kyi_set_var\",\"h\":1,\"args\":{\"number\":") !=
            std::string::npos;
        bool config = line.find("\"call\":\"kyi_load_config\",\"h\":1,\"args\":{\"length\":") !=
            std::string::npos;
        EXPECT_TRUE(var || config) << line;
    }
    EXPECT_EQ(l.size(), 2u + THREADS * CALLS);
    EXPECT_EQ(opened, 1 + THREADS * CALLS / 50);
}

/* The engine writes a count of 0 over the record's count of 1: the secrets of the
 * entry handed in stay masked on the way out. */
TEST(Recorder, MasksSecretsByTheCountHandedIn) {
    auto open = rec().fn<OpenFn>("kyi_open");
    auto secret = rec().fn<int (*)(kyi_handle_t *, void *, uint32_t, void *)>("kyi_ssl_master_secret");
    ASSERT_TRUE(open && secret);
    unsigned char record[8 + 452];
    memset(record, 0xab, sizeof record);
    uint16_t one = 1, zero = 0;
    uint32_t count = 1;
    memcpy(record, &one, 2);
    memcpy(record + 2, &zero, 2);
    memcpy(record + 4, &count, 4);
    uint64_t out8 = 0;
    ASSERT_EQ(secret(open(), record, sizeof record, &out8), 0);
    std::string line = rec().lines().back();
    ASSERT_NE(line.find("\"call\":\"kyi_ssl_master_secret\""), std::string::npos) << line;
    /* in: the 68 bytes before the entry's secret area are no secret; out: every byte
     * past the header is masked, as the counts disagree */
    std::string ab;
    for (int i = 0; i < 69; i++) ab += "ab";
    EXPECT_NE(line.find(ab.substr(0, 2 * 68) + "00"), std::string::npos) << line;
    EXPECT_EQ(line.find(ab), std::string::npos) << line;
}

/* A child forked without exec records nothing; the parent goes on in sequence. */
TEST(Recorder, AForkedChildRecordsNothing) {
    auto open = rec().fn<OpenFn>("kyi_open");
    auto set_var = rec().fn<SetVarFn>("kyi_set_var");
    ASSERT_TRUE(open && set_var);
    kyi_handle_t *h = open();
    size_t before = rec().lines().size();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int r = set_var(h, 99, 99) == 0 && set_var(h, 99, 98) == 0 ? 0 : 1;   /* forwarded */
        _exit(r);
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(set_var(h, 7, 7), 0);
    std::vector<std::string> l = rec().lines();
    ASSERT_EQ(l.size(), before + 1);
    EXPECT_EQ(l.back().rfind("{\"seq\":" + std::to_string(before) + ",\"call\":\"kyi_set_var\"", 0), 0u)
        << l.back();
    EXPECT_NE(l.back().find("\"number\":7"), std::string::npos);
}

}  // namespace
