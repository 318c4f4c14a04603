/* Address text formatting: binary IPv4 and IPv6 addresses as text. */
#include <errno.h>

#include "kyi.h"
#include "kyi_aux.h"

extern "C" const char *inet_ntop_(int af, const void *src, char *dst, socklen_t size) {
    (void)af; (void)src; (void)dst; (void)size;
    errno = EAFNOSUPPORT;
    return NULL;
}
