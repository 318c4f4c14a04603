/* Simulated engine: udso calls (default engine not built yet: they fail unless steered). */
#include "sim.h"

using namespace sim;

extern "C" {

int kyi_set_udso(kyi_handle_t *h, const void *record, uint32_t length) {
    journal("kyi_set_udso", h);
    (void)record;
    (void)length;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_udso")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_get_udso(kyi_handle_t *h, void *counts, uint32_t *filled) {
    journal("kyi_get_udso", h);
    (void)counts;
    (void)filled;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_get_udso")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_set_file_hash(kyi_handle_t *h, const void *data, uint32_t length) {
    journal("kyi_set_file_hash", h);
    (void)data;
    (void)length;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_file_hash")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

}  // extern "C"
