/* 802.1Q links by their conventional names: the attributes of a VLAN link's type data, its
 * flags record and the mapping attribute of its priority maps. */
#ifndef _UAPI_NAMES_IF_VLAN_H
#define _UAPI_NAMES_IF_VLAN_H

#include "types.h"

#define IFLA_VLAN_UNSPEC 0
#define IFLA_VLAN_ID 1          /* 16 bits */
#define IFLA_VLAN_FLAGS 2       /* struct ifla_vlan_flags */
#define IFLA_VLAN_EGRESS_QOS 3  /* nested IFLA_VLAN_QOS_MAPPING */
#define IFLA_VLAN_INGRESS_QOS 4 /* nested IFLA_VLAN_QOS_MAPPING */
#define IFLA_VLAN_PROTOCOL 5    /* 16 bits, network order */
#define IFLA_VLAN_MAX 5

struct ifla_vlan_flags {
    __u32 flags;
    __u32 mask; /* only these bits of flags change; none above 0x1f */
};

#define IFLA_VLAN_QOS_MAPPING 1
struct ifla_vlan_qos_mapping {
    __u32 from;
    __u32 to;
};

#define VLAN_FLAG_REORDER_HDR 0x1

#endif
