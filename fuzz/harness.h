/* Shared layer of the fuzz harnesses.
 *
 * A harness turns the fuzzer's bytes into what reaches the module: Lua arguments built
 * from them, and answers of the simulated engine built from them (record bytes, counts,
 * lengths, returned lengths, statuses, error texts). It then calls one module function
 * in a protected call. Lua errors raised by the module are expected outcomes; a crash, a
 * sanitizer report, a leak or a closed handle handed to the engine is a finding.
 *
 * The input is read from the front by Input. Every reader returns zeros once the bytes
 * run out, so any input is a valid one. Its layout is described once, in inputs.def:
 * the harnesses read by it and fuzz/make_corpus.lua writes the seeds by it. */
#ifndef KYI_FUZZ_HARNESS_H
#define KYI_FUZZ_HARNESS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <lua.hpp>

#include "sim.h"

namespace fz {

/* The fuzzer's bytes, read from the front. Integers are little-endian. */
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    size_t left() const { return (size_t)(end_ - p_); }
    /* Whether a reader asked for more bytes than were left. */
    bool overran() const { return overran_; }
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    double f64();
    /* A length-prefixed byte string: a 16-bit length, cut to max and to what is left. */
    std::string blob(size_t max);
    /* The rest of the input. */
    std::string rest();

private:
    const uint8_t *p_, *end_;
    bool overran_ = false;
};

/* ---- records of the input ---- */

/* Reads a record of the layout given (inputs.def) into a map; aborts when the layout is
 * not described there. */
sim::Value read_layout(Input &in, const char *layout);

/* Reads and queues the answers of the engine calls that the harness running steers
 * (PLAN lines of inputs.def), in their order. */
void plan_answers(Input &in);

/* ---- Lua side ---- */

/* The Lua state with the module loaded and an open handle; both live for the whole run
 * (the handle is opened again when an input closed it). */
lua_State *state();
/* Pushes the module table / the handle. */
void push_module(lua_State *L);
void push_handle(lua_State *L);

/* Calls the function on the stack below nargs arguments in protected mode; its results
 * and any error are dropped. */
void call(lua_State *L, int nargs);

/* Pushes a Lua value chosen by the input (VALUE lines of inputs.def): nil, a boolean, integers, floats (infinities,
 * NaN), strings, numeric strings, tables (nested up to depth), a function, a foreign
 * userdata or the handle itself. */
void push_value(Input &in, lua_State *L, int depth = 2);

/* Pushes a string from the input (a blob of up to max bytes) or, when the selector byte
 * says so, any other value: the value a field should hold, or a misuse of it. */
void push_string_or_other(Input &in, lua_State *L, size_t max);
void push_number_or_other(Input &in, lua_State *L);

/* Gives the table on the stack top a metatable, when the input asks for one, whose
 * __index does what the input says when the module reads a field that the table lacks:
 * returns a value, raises an error, runs a full collection, or closes the handle. */
void maybe_metatable(Input &in, lua_State *L);

/* Sets field key of the table on the stack top from the input: absent, or a value made
 * by push (a string or number in its proper form, or something else). */
void field(Input &in, lua_State *L, const char *key, void (*push)(Input &, lua_State *));

/* ---- harnesses ---- */

struct Harness {
    const char *name;
    void (*run)(Input &in, lua_State *L);
    /* What the harness makes of each answer beyond its layout (NULL: nothing). */
    void (*finish)(sim::Value &answer);
};

extern const Harness lua_harnesses[];
extern const size_t lua_harness_count;
extern const Harness engine_harnesses[];
extern const size_t engine_harness_count;

/* Runs one input through the harness: the call, then the checks that follow every
 * input, then the engine back to the state the next input expects. Harnesses leave the
 * default engine's state alone (every call they steer keeps a standing answer once its
 * queued ones are used up, and controls they call are given their whole state), so
 * clearing what the input steered is enough: a full reset per input would cost more
 * than the call itself.
 *
 * With KYI_FUZZ_CHECK_SEEDS set in the environment, an input that the harness has not
 * read to its last byte when it calls the module, or whose reads ran past its end,
 * aborts: a seed that does not match its layout (scripts/fuzz.sh runs every seed so). */
void run_input(const Harness &h, const uint8_t *data, size_t size);
const Harness *find_harness(const char *name);

}  // namespace fz

#endif
