/* The IPv6 family as user space sees it: the next-header numbers of the extension headers and
 * of ICMPv6, the flow-information masks of the first header word, the address-scope numbers,
 * the 24-byte request of the address ioctls, and the routing-netlink groups of the family.
 * The address records themselves (in6_addr, sockaddr_in6) come with the C library's headers
 * in user space and with the kernel's socket.h inside. Shared with usr/. */
#ifndef _UAPI_VARNU_IN6_H
#define _UAPI_VARNU_IN6_H

#ifdef __cplusplus
extern "C" {
#endif

/* Next-header values (the header's next-header byte and every extension header's first byte)
 * beyond the transports of in.h. */
#define IPPROTO_HOPOPTS 0   /* hop-by-hop options */
#define IPPROTO_ROUTING 43  /* routing header */
#define IPPROTO_FRAGMENT 44 /* fragment header */
#define IPPROTO_ICMPV6 58
#define IPPROTO_NONE 59     /* no next header */
#define IPPROTO_DSTOPTS 60  /* destination options */
#define IPPROTO_MH 135      /* mobility header */

/* The first 32-bit word of the header (network order on the wire, these masks in host order):
 * version 4 bits, traffic class 8 bits, flow label 20 bits. */
#define IPV6_FLOWINFO_FLOWLABEL 0x000fffffu
#define IPV6_FLOWINFO_PRIORITY 0x0ff00000u
#define IPV6_FLOWINFO_MASK 0x0fffffffu

/* Address scopes: multicast addresses carry theirs in the low nibble of the second byte. */
#define IPV6_SCOPE_INTERFACE_LOCAL 0x1
#define IPV6_SCOPE_LINK_LOCAL 0x2
#define IPV6_SCOPE_ADMIN_LOCAL 0x4
#define IPV6_SCOPE_SITE_LOCAL 0x5
#define IPV6_SCOPE_ORG_LOCAL 0x8
#define IPV6_SCOPE_GLOBAL 0xe

/* The request of the address ioctls of family 10 sockets (0x8916 add, 0x8936 delete): the
 * address (16 bytes, network order), the prefix length and the interface index. */
#define IN6_IOC_ADD_ADDRESS 0x8916
#define IN6_IOC_DELETE_ADDRESS 0x8936
struct in6_address_request {
    unsigned char address[16];
    unsigned int prefix_length;
    int ifindex;
};

/* Routing-netlink multicast groups of family 10. */
#define RTGROUP_IPV6_ADDRESS 9
#define RTGROUP_IPV6_MROUTE 10
#define RTGROUP_IPV6_ROUTE 11
#define RTGROUP_IPV6_IFINFO 12
#define RTGROUP_IPV6_PREFIX 18
#define RTGROUP_IPV6_RULE 19
#define RTGROUP_ND_USEROPT 20
#define RTGROUP_IPV6_NETCONF 25

#ifdef __cplusplus
}
#endif

#endif
