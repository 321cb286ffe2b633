/* The toolbox's link-layer types and ARP records by their conventional names: the C library's
 * <net/if_arp.h>, beside include/uapi's request numbers. Kept with the toolbox, not in include/uapi. */
#ifndef _UAPI_NAMES_IF_ARP_H
#define _UAPI_NAMES_IF_ARP_H

#include <net/if_arp.h>
#include <varnu/if_arp.h>

#endif
