// A Lua allocator for the memory-error tests: it fails every allocation that grows
// memory from the countdown's end on, until the test disarms it.
#ifndef KYI_TEST_FAILING_ALLOC_H
#define KYI_TEST_FAILING_ALLOC_H

#include <stdlib.h>

struct Failing {
    long countdown = 0;   // 0: disarmed
    bool failing = false;
};

inline void *failing_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    Failing *f = (Failing *)ud;
    if (nsize == 0) {
        free(ptr);
        return nullptr;
    }
    size_t old = ptr != nullptr ? osize : 0;
    if (nsize > old && f->countdown > 0 && --f->countdown == 0) f->failing = true;
    if (nsize > old && f->failing) return nullptr;
    return realloc(ptr, nsize);
}

#endif
