/* IPv6 route flags as netlink, /proc/net/ipv6_route and the route ioctls carry them, and the
 * record of the two IPv6 route ioctls (SIOCADDRT, SIOCDELRT on an IPv6 socket). Shared with
 * usr/. */
#ifndef _UAPI_VARNU_IPV6_ROUTE_H
#define _UAPI_VARNU_IPV6_ROUTE_H

#ifdef __cplusplus
extern "C" {
#endif

#define RTF_UP 0x00000001
#define RTF_GATEWAY 0x00000002
#define RTF_HOST 0x00000004
#define RTF_DYNAMIC 0x00000010
#define RTF_MODIFIED 0x00000020
#define RTF_REJECT 0x00000200
#define RTF_DEFAULT 0x00010000
#define RTF_ALLONLINK 0x00020000
#define RTF_ADDRCONF 0x00040000
#define RTF_PREFIX_RT 0x00080000
#define RTF_ANYCAST 0x00100000
#define RTF_NONEXTHOP 0x00200000
#define RTF_EXPIRES 0x00400000
#define RTF_ROUTEINFO 0x00800000
#define RTF_CACHE 0x01000000
#define RTF_FLOW 0x02000000
#define RTF_POLICY 0x04000000
#define RTF_PREF_MASK 0x18000000
#define RTF_PCPU 0x40000000
#define RTF_LOCAL 0x80000000

/* Router preference in the two RTF_PREF_MASK bits (and in RTA_PREF). */
#define ICMPV6_ROUTER_PREF_LOW 0x3
#define ICMPV6_ROUTER_PREF_MEDIUM 0x0
#define ICMPV6_ROUTER_PREF_HIGH 0x1
#define ICMPV6_ROUTER_PREF_INVALID 0x2
#define RTF_PREF(pref) ((pref) << 27)

#define RTGROUP_IPV6_ROUTE 11

#define RTA_PREF 20
#define RTA_EXPIRES 23

/* The route ioctl record, 72 bytes, host byte order. */
struct ip6_route_ioctl_record {
    unsigned char rtmsg_dst[16];
    unsigned char rtmsg_src[16];
    unsigned char rtmsg_gateway[16];
    unsigned int rtmsg_type;
    unsigned short rtmsg_dst_len;
    unsigned short rtmsg_src_len;
    unsigned int rtmsg_metric;
    unsigned int rtmsg_info; /* expiry in clock ticks */
    unsigned int rtmsg_flags;
    int rtmsg_ifindex;
};

#ifdef __cplusplus
}
#endif

#endif
