/* Neighbour messages by their conventional names: the neighbour header, its attributes, cache
 * information, states and flags. The records are varnu/neighbour.h's. */
#ifndef _UAPI_NAMES_NEIGHBOUR_H
#define _UAPI_NAMES_NEIGHBOUR_H

#include <varnu/neighbour.h>
#include "types.h"

/* struct nbr_msg with its conventional field names. */
struct ndmsg {
    __u8 ndm_family;
    __u8 ndm_pad1;
    __u16 ndm_pad2;
    __s32 ndm_ifindex;
    __u16 ndm_state;
    __u8 ndm_flags;
    __u8 ndm_type;
};
#define NDA_RTA(r) ((struct rtattr*)(((char*)(r)) + NLMSG_ALIGN(sizeof(struct ndmsg))))
#define NDA_PAYLOAD(n) NLMSG_PAYLOAD(n, sizeof(struct ndmsg))

#define NDA_UNSPEC 0
#define NDA_DST NBRA_DST
#define NDA_LLADDR NBRA_LLADDR
#define NDA_CACHEINFO NBRA_CACHEINFO
#define NDA_PROBES NBRA_PROBES
#define NDA_VLAN NBRA_VLAN
#define NDA_PORT NBRA_PORT
#define NDA_VNI NBRA_VNI
#define NDA_IFINDEX NBRA_IFINDEX
#define NDA_MASTER NBRA_MASTER
#define NDA_LINK_NETNSID NBRA_LINK_NETNSID
#define NDA_SRC_VNI NBRA_SRC_VNI
#define NDA_PROTOCOL NBRA_PROTOCOL
#define NDA_MAX NBRA_MAX

/* struct nbr_cacheinfo with its conventional field names (ages in hundredths of a second). */
struct nda_cacheinfo {
    __u32 ndm_confirmed;
    __u32 ndm_used;
    __u32 ndm_updated;
    __u32 ndm_refcnt;
};

/* Entry states (one bit each) and flags. */
#define NUD_NONE 0x00
#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_DELAY 0x08
#define NUD_PROBE 0x10
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40
#define NUD_PERMANENT 0x80
#define NTF_USE 0x01
#define NTF_PROXY 0x08
#define NTF_EXT_LEARNED 0x10
#define NTF_ROUTER 0x80

#endif
