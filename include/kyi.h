/* The C functions that kyi.so exports: the Lua entry and two helpers for other code
 * loaded into the agent. */
#ifndef KYI_H
#define KYI_H

#include <sys/socket.h>   /* socklen_t */

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

#if defined(__GNUC__)
#define KYI_EXPORT __attribute__((visibility("default")))
#else
#define KYI_EXPORT
#endif

/* Entry called by require "kyi": builds the handle metatable, returns the module table. */
KYI_EXPORT int luaopen_kyi(struct lua_State *L);

/* Writes the text form of an AF_INET (4-byte) or AF_INET6 (16-byte) address into dst.
 * Returns dst, or NULL with errno EAFNOSUPPORT (97) for another family and ENOSPC (28)
 * when size cannot hold the text and its zero byte; nothing is written on failure.
 * The rest of dst after the text is zero-filled. Stateless and thread-safe. */
KYI_EXPORT const char *inet_ntop_(int af, const void *src, char *dst, socklen_t size);

/* Pushes one table made from a statistics block filled by kyi_get_stats: the result
 * table, or the error table {error_code = -10001} when what the engine's iteration
 * reported could not be copied. Lua errors (memory errors) are raised only after the
 * iteration has returned, never from inside it. */
KYI_EXPORT void kyi_lua_stats_to_metrics(struct lua_State *L, const void *block, int flag);

#ifdef __cplusplus
}
#endif

#endif
