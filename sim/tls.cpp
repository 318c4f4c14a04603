/* Simulated engine: tls calls (default engine not built yet: they fail unless steered). */
#include "sim.h"

using namespace sim;

extern "C" {

int kyi_get_ssl_request(kyi_handle_t *h, void *request, const void **data, uint32_t *data_length) {
    journal("kyi_get_ssl_request", h);
    (void)request;
    (void)data;
    (void)data_length;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_get_ssl_request")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_ssl_response(kyi_handle_t *h, const void *response, uint32_t length) {
    journal("kyi_ssl_response", h);
    (void)response;
    (void)length;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_ssl_response")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_ssl_master_secret(kyi_handle_t *h, void *record, uint32_t length, void *out8) {
    journal("kyi_ssl_master_secret", h);
    (void)record;
    (void)length;
    (void)out8;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_ssl_master_secret")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_set_ssl_app_ctrl(kyi_handle_t *h, const void *record, uint32_t length) {
    journal("kyi_set_ssl_app_ctrl", h);
    (void)record;
    (void)length;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_ssl_app_ctrl")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_get_ssl_app_ctrl(kyi_handle_t *h, void *buffer, uint32_t length, uint32_t *out) {
    journal("kyi_get_ssl_app_ctrl", h);
    (void)buffer;
    (void)length;
    (void)out;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_get_ssl_app_ctrl")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_get_conntrack_metrics(kyi_handle_t *h, void *buffer, uint32_t length, uint32_t *reply_length) {
    journal("kyi_get_conntrack_metrics", h);
    (void)buffer;
    (void)length;
    (void)reply_length;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_get_conntrack_metrics")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

}  // extern "C"
