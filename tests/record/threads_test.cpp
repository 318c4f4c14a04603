/* The recorder under calls from many threads: every call is one whole line, and the
 * lines are in the order of their sequence numbers. The recorder is loaded with dlopen
 * in front of a do-nothing engine (fake_engine.cpp). */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kyi_engine.h"

namespace {

TEST(RecorderThreads, EveryCallIsOneWholeLineInSequence) {
    char path[] = "/tmp/kyi-threads-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(path);   /* the recorder creates it */
    setenv("KYI_RECORD_ENGINE", KYI_FAKE_ENGINE, 1);
    setenv("KYI_RECORD_FILE", path, 1);
    void *lib = dlopen(KYI_RECORDER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto open = (kyi_handle_t * (*)(void)) dlsym(lib, "kyi_open");
    auto set_var = (int (*)(kyi_handle_t *, uint32_t, uint32_t))dlsym(lib, "kyi_set_var");
    auto load = (int (*)(kyi_handle_t *, const void *, uint32_t))dlsym(lib, "kyi_load_config");
    ASSERT_TRUE(open && set_var && load);
    kyi_handle_t *h = open();

    enum { THREADS = 8, CALLS = 500 };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([=] {
            std::string bytes(300 + t, (char)('a' + t));
            for (int i = 0; i < CALLS; i++) {
                if (i % 2) set_var(h, (uint32_t)t, (uint32_t)i);
                else load(h, bytes.data(), (uint32_t)bytes.size());
            }
        });
    }
    for (auto &t : threads) t.join();

    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line.rfind("{\"format\":\"kyi-session\"", 0), 0u);
    long seq = 0;
    while (std::getline(in, line)) {
        seq++;
        std::string head = "{\"seq\":" + std::to_string(seq) + ",\"call\":\"kyi_";
        ASSERT_EQ(line.rfind(head, 0), 0u) << line;
        ASSERT_EQ(line.back(), '}') << line;
        if (seq == 1) continue;
        bool var = line.find("\"call\":\"kyi_set_var\",\"h\":1,\"args\":{\"number\":") !=
            std::string::npos;
        bool config = line.find("\"call\":\"kyi_load_config\",\"h\":1,\"args\":{\"length\":") !=
            std::string::npos;
        EXPECT_TRUE(var || config) << line;
    }
    EXPECT_EQ(seq, 1 + THREADS * CALLS);
    unlink(path);
}

}  // namespace
