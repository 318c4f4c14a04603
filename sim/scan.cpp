/* Simulated engine: scan calls (default engine not built yet: they fail unless steered). */
#include "sim.h"

using namespace sim;

extern "C" {

int kyi_set_scan_monitoring(kyi_handle_t *h, const void *port_bitmaps) {
    journal("kyi_set_scan_monitoring", h);
    (void)port_bitmaps;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_scan_monitoring")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_get_scan_metrics(kyi_handle_t *h, void *query, uint32_t length) {
    journal("kyi_get_scan_metrics", h);
    (void)query;
    (void)length;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_get_scan_metrics")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_set_scan_limit_ports(kyi_handle_t *h, const void *port_bitmaps) {
    journal("kyi_set_scan_limit_ports", h);
    (void)port_bitmaps;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_scan_limit_ports")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

}  // extern "C"
