/* Simulated engine: wrs calls (default engine not built yet: they fail unless steered). */
#include "sim.h"

using namespace sim;

extern "C" {

int kyi_ioctl(kyi_handle_t *h, uint32_t code, const void *in, uint32_t in_len, void *out, uint32_t out_len, uint32_t *returned) {
    journal("kyi_ioctl", h);
    (void)code;
    (void)in;
    (void)in_len;
    (void)out;
    (void)out_len;
    (void)returned;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_ioctl")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_wrs_rate(kyi_handle_t *h, void *rating) {
    journal("kyi_wrs_rate", h);
    (void)rating;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_wrs_rate")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_wrs_getpage(kyi_handle_t *h, const char *name, uint8_t type, char *buffer, uint32_t size) {
    journal("kyi_wrs_getpage", h);
    (void)name;
    (void)type;
    (void)buffer;
    (void)size;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_wrs_getpage")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_wrs_setpage(kyi_handle_t *h, const char *name, uint8_t type, const char *text) {
    journal("kyi_wrs_setpage", h);
    (void)name;
    (void)type;
    (void)text;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_wrs_setpage")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

}  // extern "C"
