/* Entry of one fuzzer binary: KYI_FUZZ_HARNESS names the harness it runs. */
#include <stdio.h>
#include <stdlib.h>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const fz::Harness *harness = fz::find_harness(KYI_FUZZ_HARNESS);
    if (harness == nullptr) {
        fprintf(stderr, "fuzz: no harness named %s\n", KYI_FUZZ_HARNESS);
        abort();
    }
    fz::run_input(*harness, data, size);
    return 0;
}
