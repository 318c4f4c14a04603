/* Simulated engine: logs calls (default engine not built yet: they fail unless steered). */
#include "sim.h"

using namespace sim;

extern "C" {

int kyi_log_available(kyi_handle_t *h) {
    journal("kyi_log_available", h);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_log_available")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_get_log(kyi_handle_t *h, void *log_entry, const void **data, uint32_t *data_length) {
    journal("kyi_get_log", h);
    (void)log_entry;
    (void)data;
    (void)data_length;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_get_log")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_flush_logs(kyi_handle_t *h) {
    journal("kyi_flush_logs", h);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_flush_logs")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_revoke_getlog(kyi_handle_t *h) {
    journal("kyi_revoke_getlog", h);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_revoke_getlog")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

}  // extern "C"
