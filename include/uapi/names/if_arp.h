/* Link-layer hardware types and the ARP records by their conventional names: the C library's
 * <net/if_arp.h> carries them, beside varnu/if_arp.h's request numbers. */
#ifndef _UAPI_NAMES_IF_ARP_H
#define _UAPI_NAMES_IF_ARP_H

#include <net/if_arp.h>
#include <varnu/if_arp.h>

#endif
