/* The IPv6 family as user space sees it: the next-header numbers of the extension headers and
 * of ICMPv6, the flow-information masks of the first header word, the address-scope numbers,
 * the 24-byte request of the address ioctls, the routing-netlink groups of the family, and
 * the socket options of level 41 (IPPROTO_IPV6) with the records they and the control
 * messages of that level carry. The address records themselves (in6_addr, sockaddr_in6) come
 * with the C library's headers in user space and with the kernel's socket.h inside. Shared
 * with usr/: a program that takes the C library's option names need not include this. */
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

/* The request of the address ioctls of family 10 sockets (0x8916 add, 0x8936 delete, 0x8918
 * set a tunnel device's destination): the address (16 bytes, network order), the prefix
 * length and the interface index. */
#define IN6_IOC_ADD_ADDRESS 0x8916
#define IN6_IOC_DELETE_ADDRESS 0x8936
#define IN6_IOC_SET_DESTINATION 0x8918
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

/* Socket options of level 41 (IPPROTO_IPV6); the control messages of that level use the same
 * numbers as their types. 42 to 48 are the MCAST_* requests of in.h. */
#define IPV6_SWITCH_TO_IPV4 1
#define IPV6_RFC2292_PKTINFO 2
#define IPV6_RFC2292_HOPOPTS 3
#define IPV6_RFC2292_DSTOPTS 4
#define IPV6_RFC2292_RTHDR 5
#define IPV6_RFC2292_PKTOPTIONS 6
#define IPV6_CHECKSUM 7          /* raw sockets */
#define IPV6_RFC2292_HOPLIMIT 8
#define IPV6_RXFLOW 11           /* receive the flow word (control message 11) */
#define IPV6_UNICAST_HOPS 16
#define IPV6_MULTICAST_IF 17
#define IPV6_MULTICAST_HOPS 18
#define IPV6_MULTICAST_LOOP 19
#define IPV6_JOIN_GROUP 20
#define IPV6_LEAVE_GROUP 21
#define IPV6_RA_DELIVERY 22      /* router-alert packets of one selector to a raw socket */
#define IPV6_PMTU_MODE 23        /* IPV6_PMTU_* */
#define IPV6_FRAG_SIZE 24
#define IPV6_ERRQUEUE 25         /* extended errors; also the error control message */
#define IPV6_V6ONLY 26
#define IPV6_ANYCAST_ADD 27
#define IPV6_ANYCAST_DROP 28
#define IPV6_MCAST_ALL_GROUPS 29
#define IPV6_RA_ISOLATE 30
#define IPV6_FLOWLABEL_REQUEST 32 /* struct in6_flowlabel_request */
#define IPV6_TAKE_FLOWINFO 33    /* take the flow label of connect's and send's address */
#define IPV6_POLICY_PFKEY 34
#define IPV6_POLICY_NETLINK 35
#define IPV6_HDRINCL 36          /* raw sockets: the caller writes the IPv6 header */
#define IPV6_RECVPKTINFO 49
#define IPV6_PKTINFO 50          /* struct in6_pktinfo */
#define IPV6_RECVHOPLIMIT 51
#define IPV6_HOPLIMIT 52         /* control message: the hop limit, an int */
#define IPV6_RECVHOPOPTS 53
#define IPV6_HOPOPTS 54
#define IPV6_RTHDRDSTOPTS 55
#define IPV6_RECVRTHDR 56
#define IPV6_RTHDR 57
#define IPV6_RECVDSTOPTS 58
#define IPV6_DSTOPTS 59
#define IPV6_RECVPATHMTU 60
#define IPV6_PATHMTU 61          /* struct ip6_mtu_report */
#define IPV6_DONTFRAG 62
#define IPV6_RECVTCLASS 66
#define IPV6_TCLASS 67
#define IPV6_AUTO_LABEL 70
#define IPV6_ADDR_PREFERENCES 72 /* IPV6_PREFER_SRC_* */
#define IPV6_HOPLIMIT_FLOOR 73
#define IPV6_RECV_ORIG_DEST 74
#define IPV6_TPROXY 75
#define IPV6_UCAST_OUT_IF 76
#define IPV6_RECV_REASM_SIZE 77
#define IPV6_NONLOCAL_BIND 78

/* IPV6_PMTU_MODE values: 0 never probe, 1 per route, 2 always set don't-fragment, 3 probe,
 * 4 interface MTU, 5 interface MTU and omit the route's. */
#define IPV6_PMTU_DONT 0
#define IPV6_PMTU_WANT 1
#define IPV6_PMTU_DO 2
#define IPV6_PMTU_PROBE 3
#define IPV6_PMTU_INTERFACE 4
#define IPV6_PMTU_OMIT 5

/* IPV6_ADDR_PREFERENCES: one of each group. */
#define IPV6_PREFER_SRC_TMP 0x0001
#define IPV6_PREFER_SRC_PUBLIC 0x0002
#define IPV6_PREFER_SRC_PUBTMP_DEFAULT 0x0100
#define IPV6_PREFER_SRC_COA 0x0004
#define IPV6_PREFER_SRC_HOME 0x0400
#define IPV6_PREFER_SRC_CGA 0x0008
#define IPV6_PREFER_SRC_NONCGA 0x0800

/* The records of IPV6_PKTINFO, IPV6_PATHMTU and IPV6_FLOWLABEL_REQUEST are in ipv6.h. */
#define IPV6_FL_A_GET 0
#define IPV6_FL_A_PUT 1
#define IPV6_FL_A_RENEW 2
#define IPV6_FL_F_CREATE 1
#define IPV6_FL_F_EXCL 2
#define IPV6_FL_F_REFLECT 4
#define IPV6_FL_F_REMOTE 8
#define IPV6_FL_S_NONE 0
#define IPV6_FL_S_EXCL 1
#define IPV6_FL_S_PROCESS 2
#define IPV6_FL_S_USER 3
#define IPV6_FL_S_ANY 255

#ifdef __cplusplus
}
#endif

#endif
