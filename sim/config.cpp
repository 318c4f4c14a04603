/* Simulated engine: config calls (default engine not built yet: they fail unless steered). */
#include "sim.h"

using namespace sim;

extern "C" {

int kyi_load_config(kyi_handle_t *h, const void *bytes, uint32_t length) {
    journal("kyi_load_config", h);
    (void)bytes;
    (void)length;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_load_config")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_list_config(kyi_handle_t *h, void *entries, uint32_t *count) {
    journal("kyi_list_config", h);
    (void)entries;
    (void)count;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_list_config")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_clear_config(kyi_handle_t *h) {
    journal("kyi_clear_config", h);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_clear_config")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_set_table(kyi_handle_t *h, void *table_entry) {
    journal("kyi_set_table", h);
    (void)table_entry;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_table")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_get_table(kyi_handle_t *h, void *table_entry) {
    journal("kyi_get_table", h);
    (void)table_entry;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_get_table")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_set_var(kyi_handle_t *h, uint32_t number, uint32_t value) {
    journal("kyi_set_var", h);
    (void)number;
    (void)value;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_var")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_get_var(kyi_handle_t *h, uint32_t number, void *value_area) {
    journal("kyi_get_var", h);
    (void)number;
    (void)value_area;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_get_var")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_set_trace_config(kyi_handle_t *h, char *trace) {
    journal("kyi_set_trace_config", h);
    (void)trace;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_trace_config")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_get_trace_config(kyi_handle_t *h, char *trace) {
    journal("kyi_get_trace_config", h);
    (void)trace;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_get_trace_config")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_set_tz(kyi_handle_t *h, int32_t tz) {
    journal("kyi_set_tz", h);
    (void)tz;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_tz")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_set_vcuuid(kyi_handle_t *h, const char *text) {
    journal("kyi_set_vcuuid", h);
    (void)text;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_vcuuid")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_create_nsxt_filter(kyi_handle_t *h) {
    journal("kyi_create_nsxt_filter", h);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_create_nsxt_filter")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_run_maintenance(kyi_handle_t *h) {
    journal("kyi_run_maintenance", h);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_run_maintenance")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_driver_available(kyi_handle_t *h) {
    journal("kyi_driver_available", h);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_driver_available")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_agent_life_info(kyi_handle_t *h, int32_t value) {
    journal("kyi_agent_life_info", h);
    (void)value;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_agent_life_info")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_vm_offline(kyi_handle_t *h) {
    journal("kyi_vm_offline", h);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_vm_offline")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_cluster_update(kyi_handle_t *h, int64_t length, void *record) {
    journal("kyi_cluster_update", h);
    (void)length;
    (void)record;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_cluster_update")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_cluster_remove(kyi_handle_t *h, int64_t length, void *record) {
    journal("kyi_cluster_remove", h);
    (void)length;
    (void)record;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_cluster_remove")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_ifconfig(kyi_handle_t *h, void *interface_list) {
    journal("kyi_ifconfig", h);
    (void)interface_list;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_ifconfig")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

int kyi_set_application_isolation(kyi_handle_t *h, const void *record, uint32_t length) {
    journal("kyi_set_application_isolation", h);
    (void)record;
    (void)length;
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_application_isolation")) return answer_status(h, *a);
    return fail(h, "not simulated");
}

}  // extern "C"
