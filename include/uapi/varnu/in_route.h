/* Route messages of IPv4 (and the route-message numbers shared with other families): the
 * message header, the route types, scopes, protocols, table ids and attributes. */
#ifndef _UAPI_VARNU_IN_ROUTE_H
#define _UAPI_VARNU_IN_ROUTE_H

#include "rtnetlink.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Notification group of IPv4 route changes. */
#define RTGROUP_IPV4_ROUTE 7

/* The route message header, 12 bytes: the payload start of RTM_NEWROUTE/DELROUTE/GETROUTE. */
struct rt_route_header {
    unsigned char family;
    unsigned char dst_len;
    unsigned char src_len;
    unsigned char tos;
    unsigned char table;    /* the table id when below 256, else RTA_TABLE holds it */
    unsigned char protocol; /* RTPROT_* */
    unsigned char scope;    /* RT_SCOPE_* */
    unsigned char type;     /* RTN_* */
    unsigned int flags;     /* RTM_F_* and the nexthop flags RTNH_F_* */
};

/* Route types. */
#define RTN_UNSPEC 0
#define RTN_UNICAST 1
#define RTN_LOCAL 2
#define RTN_BROADCAST 3
#define RTN_ANYCAST 4
#define RTN_MULTICAST 5
#define RTN_BLACKHOLE 6
#define RTN_UNREACHABLE 7
#define RTN_PROHIBIT 8
#define RTN_THROW 9
#define RTN_NAT 10
#define RTN_XRESOLVE 11
#define RTN_POLICY_FAILED 12
#define RTN_MAX 12

/* Scopes: how far a route or address reaches; a larger number is narrower. */
#define RT_SCOPE_UNIVERSE 0
#define RT_SCOPE_SITE 200
#define RT_SCOPE_LINK 253
#define RT_SCOPE_HOST 254
#define RT_SCOPE_NOWHERE 255

/* Who installed a route. */
#define RTPROT_UNSPEC 0
#define RTPROT_REDIRECT 1
#define RTPROT_KERNEL 2
#define RTPROT_BOOT 3
#define RTPROT_STATIC 4

/* Table ids. */
#define RT_TABLE_UNSPEC 0
#define RT_TABLE_DEFAULT 253
#define RT_TABLE_MAIN 254
#define RT_TABLE_LOCAL 255

/* Nexthop flags (the low byte of the route flags). */
#define RTNH_F_DEAD 0x01
#define RTNH_F_PERVASIVE 0x02
#define RTNH_F_ONLINK 0x04
#define RTNH_F_OFFLOAD 0x08
#define RTNH_F_LINKDOWN 0x10
#define RTNH_COMPARE_MASK (RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_OFFLOAD)

/* Route message flags. */
#define RTM_F_NOTIFY 0x100
#define RTM_F_CLONED 0x200
#define RTM_F_EQUALIZE 0x400
#define RTM_F_PREFIX 0x800
#define RTM_F_LOOKUP_TABLE 0x1000
#define RTM_F_FIB_MATCH 0x2000

/* Route attributes (RTA_METRICS 8 and RTA_CACHEINFO 12 are in rtnetlink.h). */
#define RTA_UNSPEC 0
#define RTA_DST 1
#define RTA_SRC 2
#define RTA_IIF 3
#define RTA_OIF 4
#define RTA_GATEWAY 5
#define RTA_PRIORITY 6
#define RTA_PREFSRC 7
#define RTA_MULTIPATH 9
#define RTA_FLOW 11
#define RTA_TABLE 15
#define RTA_MARK 16
#define RTA_VIA 18
#define RTA_ENCAP_TYPE 21
#define RTA_ENCAP 22
#define RTA_UID 25
#define RTA_IP_PROTO 27
#define RTA_SPORT 28
#define RTA_DPORT 29
#define RTA_NH_ID 30
#define RTA_MAX 30

/* One element of an RTA_MULTIPATH stream, 8 bytes, followed by its attributes. */
struct rt_nexthop_header {
    unsigned short len; /* header included */
    unsigned char flags;
    unsigned char hops; /* weight - 1 */
    int ifindex;
};

#ifdef __cplusplus
}
#endif

#endif
