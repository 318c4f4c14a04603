/* Simulated engine: driver failure-count protection (BLP).
 *
 * The default engine keeps the failure count, the four settings and the driver status
 * text. The BLP calls return nonzero for success, so in their steered answers "status"
 * defaults to 1 (a steered failure is status = 0); "error" sets the text that
 * kyi_default_get_error hands out next.
 *
 * Control:
 *   blp_state {count=, threshold=, enabled=, auto_reset=, status_code=, text=}
 *     sets the given items and returns them all (text: the driver status text)
 */
#include <string.h>

#include <string>

#include "kyi_records/blp.h"
#include "sim.h"

using namespace sim;

namespace {

int32_t g_count;
int64_t g_threshold, g_enabled, g_auto_reset, g_status_code;
std::string g_status_text;

void reset_blp() {
    g_count = 0;
    g_threshold = 5;
    g_enabled = 1;
    g_auto_reset = 3600;
    g_status_code = 0;
    g_status_text = "driver loaded, failure-count protection active";
}
OnReset r(reset_blp);
struct Boot { Boot() { reset_blp(); } } g_boot;   /* the state before any reset */

int64_t *setting(int code) {
    switch (code) {
    case KYI_BLP_FAILURE_COUNT_THRESHOLD: return &g_threshold;
    case KYI_BLP_ENABLED: return &g_enabled;
    case KYI_BLP_AUTO_RESET_SECOND: return &g_auto_reset;
    case KYI_BLP_STATUS_CODE: return &g_status_code;
    default: return nullptr;
    }
}

Value state(const Value &args) {
    g_count = (int32_t)args.integer_or("count", g_count);
    g_threshold = args.integer_or("threshold", g_threshold);
    g_enabled = args.integer_or("enabled", g_enabled);
    g_auto_reset = args.integer_or("auto_reset", g_auto_reset);
    g_status_code = args.integer_or("status_code", g_status_code);
    if (const std::string *t = args.bytes_of("text")) g_status_text = *t;
    Value v = Value::new_map();
    v.set("count", g_count).set("threshold", g_threshold).set("enabled", g_enabled);
    v.set("auto_reset", g_auto_reset).set("status_code", g_status_code);
    v.set_bytes("text", g_status_text.data(), g_status_text.size());
    return v;
}
Control c_state("blp_state", state);

/* The steered result of a BLP call: "status", default 1 (success). */
int steered(const Value &a) {
    answer_status(nullptr, a);
    return (int)a.integer_or("status", 1);
}

}  // namespace

extern "C" {

static AnswerKeys BlpGetDriverData_keys("BlpGetDriverData", "value");
/* Answer keys: "status", "error", "value" (stored into *value; absent: left as it is). */
int BlpGetDriverData(int code, int32_t *value) {
    SIM_REPLAY(BlpGetDriverData, code, value);
    Value &j = journal("BlpGetDriverData");
    j.set("code", code);
    j.set("value_in", *value);
    if (const Value *a = answer("BlpGetDriverData")) {
        if (a->has("value")) *value = (int32_t)a->integer_or("value", 0);
        return steered(*a);
    }
    if (code == KYI_BLP_FAILURE_COUNT) {
        *value = g_count;
        return 1;
    }
    int64_t *s = setting(code);
    if (s == nullptr) return fail(nullptr, "unknown driver data item", 0);
    *value = (int32_t)*s;
    return 1;
}

/* Answer keys: "status", "error". */
int BlpSetDriverData(int code, const void *value, uint32_t size) {
    SIM_REPLAY(BlpSetDriverData, code, value, size);
    Value &j = journal("BlpSetDriverData");
    j.set("code", code);
    j.set("size", size);
    j.set_bytes("value", value, size);
    if (size == sizeof(kyi_blp_written)) {
        kyi_blp_written v;
        memcpy(&v, value, sizeof v);
        j.set("number", v);
    }
    if (const Value *a = answer("BlpSetDriverData")) return steered(*a);
    if (size != sizeof(kyi_blp_written)) return fail(nullptr, "driver data value of a wrong size", 0);
    kyi_blp_written v;
    memcpy(&v, value, sizeof v);
    if (code == KYI_BLP_RESET_FAILURE_COUNT) {
        if (v != 0) return fail(nullptr, "the failure count is reset to 0 only", 0);
        g_count = 0;
        return 1;
    }
    int64_t *s = setting(code);
    if (s == nullptr) return fail(nullptr, "driver data item is not writable", 0);
    if (code == KYI_BLP_ENABLED && v != 0 && v != 1) return fail(nullptr, "BLPEnabled is 0 or 1", 0);
    if ((code == KYI_BLP_FAILURE_COUNT_THRESHOLD || code == KYI_BLP_AUTO_RESET_SECOND)
        && (v < 0 || v > INT32_MAX))
        return fail(nullptr, "driver data value out of range", 0);
    *s = v;
    return 1;
}

/* Answer keys: "status", "error". */
int BlpAddFailureCountFile(void) {
    SIM_REPLAY(BlpAddFailureCountFile);
    journal("BlpAddFailureCountFile");
    if (const Value *a = answer("BlpAddFailureCountFile")) return steered(*a);
    if (g_count < INT32_MAX) g_count++;
    return 1;
}

static AnswerKeys BlpQueryDriverStatus_keys("BlpQueryDriverStatus", "length text");
/* Called first with a null block to learn the size, then with a block of that size.
 * Answer keys (one answer per call): "status", "error", "length" (stored into *length),
 * "text" (bytes written into the block as they are, no zero byte added, cut to the
 * length the call was given). */
int BlpQueryDriverStatus(char *block, uint64_t *length) {
    SIM_REPLAY(BlpQueryDriverStatus, block, length);
    Value &j = journal("BlpQueryDriverStatus");
    j.set("block_null", block == nullptr ? 1 : 0);
    j.set("length_in", length != nullptr ? (int64_t)*length : -1);
    if (length == nullptr) return fail(nullptr, "no length given", 0);
    uint64_t room = *length;
    if (const Value *a = answer("BlpQueryDriverStatus")) {
        if (const std::string *t = a->bytes_of("text"); t != nullptr && block != nullptr)
            memcpy(block, t->data(), t->size() < room ? t->size() : (size_t)room);
        if (a->has("length")) *length = (uint64_t)a->integer_or("length", 0);
        return steered(*a);
    }
    uint64_t need = g_status_text.size() + 1;
    if (block == nullptr) {
        *length = need;
        return 1;
    }
    if (room < need) return fail(nullptr, "status block too small", 0);
    memcpy(block, g_status_text.c_str(), need);
    return 1;
}

}  // extern "C"
