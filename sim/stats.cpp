/* Simulated engine: stats calls (default engine not built yet: they fail unless steered). */
#include "sim.h"

using namespace sim;

extern "C" {

int kyi_get_stats(kyi_handle_t *h, void *block, uint32_t size) {
    journal("kyi_get_stats", h);
    (void)block;
    (void)size;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_get_stats")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

void tb_iter_stats(const struct tb_callback *cb, const void *block, int flag) {
    journal("tb_iter_stats");
    (void)cb;
    (void)block;
    (void)flag;
}

void tb_iter_memory_stats(const struct tb_callback *cb, const void *block) {
    journal("tb_iter_memory_stats");
    (void)cb;
    (void)block;
}

}  // extern "C"
