/* Route encapsulations: the types a route's RTA_ENCAP_TYPE names and the attributes inside
 * RTA_ENCAP for the IPv4 and IPv6 tunnel kinds (types 2 and 4). */
#ifndef _UAPI_VARNU_LWTUNNEL_H
#define _UAPI_VARNU_LWTUNNEL_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ROUTE_ENCAP_NONE = 0,
    ROUTE_ENCAP_MPLS = 1,
    ROUTE_ENCAP_IP = 2,
    ROUTE_ENCAP_ILA = 3,
    ROUTE_ENCAP_IP6 = 4,
    ROUTE_ENCAP_SEG6 = 5,
    ROUTE_ENCAP_BPF = 6,
    ROUTE_ENCAP_SEG6_LOCAL = 7
};

/* Inside RTA_ENCAP of types 2 and 4 (addresses 4 bytes for type 2, 16 for type 4). */
enum {
    TUNNEL_ENCAP_ID = 1,    /* 64-bit tunnel id, network order */
    TUNNEL_ENCAP_DST = 2,
    TUNNEL_ENCAP_SRC = 3,
    TUNNEL_ENCAP_TTL = 4,   /* 8-bit; hop limit for type 4 */
    TUNNEL_ENCAP_TOS = 5,   /* 8-bit; traffic class for type 4 */
    TUNNEL_ENCAP_FLAGS = 6, /* 16-bit */
    TUNNEL_ENCAP_PAD = 7
};

#ifdef __cplusplus
}
#endif

#endif
