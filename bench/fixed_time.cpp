/* kyibench_time.so, preloaded into the counting passes of scripts/bench.sh only: time()
 * returns one fixed moment, 1700000000 (2023-11-14 22:13:20 UTC) plus the number in
 * KYI_BENCH_SEED when it is set. Lua 5.2 makes its string hash seed from the time of day
 * and a few addresses; under valgrind the addresses are the same in every run, so with
 * the time fixed too every string and table lands in the same place in every run, and a
 * call's instruction count is the same in every run of the same seed (with the time of
 * day it moves by up to several per cent from one second to the next, as hash
 * collisions come and go). bench.sh counts under several seeds and reports the spread. */
#include <stdlib.h>
#include <time.h>

extern "C" __attribute__((visibility("default"))) time_t time(time_t *t) {
    const char *seed = getenv("KYI_BENCH_SEED");
    const time_t moment = 1700000000 + (seed != nullptr ? atol(seed) : 0);
    if (t != nullptr) *t = moment;
    return moment;
}
