/* IPv6 multicast routing: the records a routing daemon passes to the options and ioctls of
 * its raw ICMPv6 control socket (level 41, the option and ioctl numbers of mroute.h), and the
 * upcall messages it reads there. Counts, indexes and flags are in host byte order. Shared
 * with usr/. */
#ifndef _UAPI_VARNU_MROUTE6_H
#define _UAPI_VARNU_MROUTE6_H

#include "mroute.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MROUTE6_MAX_MIFS 32

/* An IPv6 socket address as these records carry it: 28 bytes. */
struct mr6_sockaddr {
    unsigned short family;
    unsigned short port;
    unsigned int flowinfo;
    unsigned char addr[16];
    unsigned int scope_id;
};

/* MROUTE_OPT_ADD_VIF: 12 bytes. Interfaces are named by device index only; flags must be 0. */
struct ip6mr_mif_request {
    unsigned short mif_index;
    unsigned char flags;
    unsigned char threshold;
    unsigned short ifindex;
    unsigned short pad;
    unsigned int rate_limit;
};

/* The output-interface set of an entry: bit i of word 0 marks interface i. */
struct mr6_if_set {
    unsigned int bits[8];
};

/* The cache-entry options: 92 bytes. */
struct ip6mr_route_request {
    struct mr6_sockaddr origin;
    struct mr6_sockaddr group;
    unsigned short parent;
    unsigned short pad;
    struct mr6_if_set ifset;
};

/* MROUTE_IOC_SG_COUNTERS on an IPv6 socket: 68 bytes. */
struct ip6mr_sg_counters_request {
    struct mr6_sockaddr source;
    struct mr6_sockaddr group;
    unsigned int packets;
    unsigned int bytes;
    unsigned int wrong_if;
};

/* An upcall: the packet's 40-byte IPv6 header, then this record. */
struct ip6mr_upcall_msg {
    unsigned char zero;
    unsigned char type; /* MR_UPCALL_* */
    unsigned short mif_index;
    unsigned int pad;
    unsigned char source[16];
    unsigned char group[16];
};

/* Route netlink: the IPv6 multicast family and its groups. */
#define RTNL_FAMILY_IP6MR 129
#define RTGROUP_IPV6_MROUTE 10
#define RTGROUP_IPV6_MROUTE_REPORT 31

/* Cache reports (message type RTM_NEWCACHEREPORT_TYPE, family header 129). */
#define IP6MRA_CREPORT_MSGTYPE 1 /* u8 */
#define IP6MRA_CREPORT_MIF_ID 2  /* u32 */
#define IP6MRA_CREPORT_SRC_ADDR 3
#define IP6MRA_CREPORT_DST_ADDR 4
#define IP6MRA_CREPORT_PKT 5 /* the upcall record after the copied IPv6 header */

#ifdef __cplusplus
}
#endif

#endif
