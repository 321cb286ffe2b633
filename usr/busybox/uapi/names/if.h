/* The toolbox's interface names and request records by their conventional name: the C
 * library's <net/if.h> (IFNAMSIZ, struct ifreq, the interface flags). Kept with the toolbox,
 * not in include/uapi. */
#ifndef _UAPI_NAMES_IF_H
#define _UAPI_NAMES_IF_H

#include <net/if.h>

#endif
