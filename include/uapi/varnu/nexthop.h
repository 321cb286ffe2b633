/* Nexthop objects over routing netlink: the message types, the notification group, the
 * 8-byte header after the netlink header, its attributes and the group member record.
 * Integers are in host byte order. Shared with usr/. */
#ifndef _UAPI_VARNU_NEXTHOP_H
#define _UAPI_VARNU_NEXTHOP_H

#ifdef __cplusplus
extern "C" {
#endif

#define RTM_NEWNEXTHOP 104
#define RTM_DELNEXTHOP 105
#define RTM_GETNEXTHOP 106

/* Multicast group of nexthop notifications. */
#define RTGROUP_NEXTHOP 32

/* The header of every nexthop message, 8 bytes. */
struct nexthop_msg_header {
    unsigned char family;   /* 0 (groups), 2 or 10 */
    unsigned char scope;    /* 0 in requests; the path's scope in answers */
    unsigned char protocol; /* who installed the object */
    unsigned char reserved; /* 0 */
    unsigned int flags;     /* NEXTHOP_FLAG_*: only onlink may be requested */
};

#define NEXTHOP_FLAG_DEAD 0x01
#define NEXTHOP_FLAG_PERVASIVE 0x02
#define NEXTHOP_FLAG_ONLINK 0x04
#define NEXTHOP_FLAG_OFFLOAD 0x08
#define NEXTHOP_FLAG_LINKDOWN 0x10

/* Attributes. */
#define NEXTHOP_ATTR_ID 1          /* u32: object id, never 0 */
#define NEXTHOP_ATTR_GROUP 2       /* array of struct nexthop_grp */
#define NEXTHOP_ATTR_GROUP_TYPE 3  /* u16: NEXTHOP_GROUP_MPATH */
#define NEXTHOP_ATTR_BLACKHOLE 4   /* flag */
#define NEXTHOP_ATTR_OIF 5         /* u32: device index */
#define NEXTHOP_ATTR_GATEWAY 6     /* 4-byte IPv4 or 16-byte IPv6 address */
#define NEXTHOP_ATTR_ENCAP_TYPE 7  /* u16 */
#define NEXTHOP_ATTR_ENCAP 8       /* nested */
#define NEXTHOP_ATTR_GROUPS 9      /* flag: dump only groups */
#define NEXTHOP_ATTR_MASTER 10     /* u32: dump filter by master device index */
#define NEXTHOP_ATTR_MAX 10

#define NEXTHOP_GROUP_MPATH 0

/* A member of a group, 8 bytes. */
struct nexthop_grp {
    unsigned int id;
    unsigned char weight;    /* weight - 1 */
    unsigned char reserved1; /* 0 */
    unsigned short reserved2; /* 0 */
};

#ifdef __cplusplus
}
#endif

#endif
