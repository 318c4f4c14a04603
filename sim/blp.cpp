/* Simulated engine: blp calls (default engine not built yet: they fail unless steered). */
#include "sim.h"

using namespace sim;

extern "C" {

int BlpGetDriverData(int code, int32_t *value) {
    journal("BlpGetDriverData");
    (void)code;
    (void)value;
    if (const Value *a = answer("BlpGetDriverData")) return answer_status(nullptr, *a);
    return 0;
}

int BlpSetDriverData(int code, const void *value, uint32_t size) {
    journal("BlpSetDriverData");
    (void)code;
    (void)value;
    (void)size;
    if (const Value *a = answer("BlpSetDriverData")) return answer_status(nullptr, *a);
    return 0;
}

int BlpAddFailureCountFile(void) {
    journal("BlpAddFailureCountFile");
    if (const Value *a = answer("BlpAddFailureCountFile")) return answer_status(nullptr, *a);
    return 0;
}

int BlpQueryDriverStatus(char *block, uint64_t *length) {
    journal("BlpQueryDriverStatus");
    (void)block;
    (void)length;
    if (const Value *a = answer("BlpQueryDriverStatus")) return answer_status(nullptr, *a);
    return 0;
}

}  // extern "C"
