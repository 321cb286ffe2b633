/* The forwarding lookup's parameter record, flags and result codes, and the numbers of the
 * lightweight-tunnel and segment-routing helpers, as programs compiled against them see them.
 * Every multi-byte field is big-endian like all memory here. Shared with usr/. */
#ifndef _UAPI_VARNU_BPF_ROUTE_H
#define _UAPI_VARNU_BPF_ROUTE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forwarding lookup parameters (64 bytes), read and written by bpf_fib_lookup. */
struct fib_lookup_params {
    unsigned char family;      /* 0: 2 IPv4, 10 IPv6 */
    unsigned char l4_protocol; /* 1 */
    unsigned short sport;      /* 2, network order */
    unsigned short dport;      /* 4, network order */
    unsigned short tot_len;    /* 6: from the network header; 0 skips the buffer form's MTU check */
    unsigned int ifindex;      /* 8: in the receiving (or with FIB_LOOKUP_OUTPUT the sending)
                                  device, out the egress device */
    union {                    /* 12 */
        unsigned char tos;     /* IPv4, masked with 0x1c for the lookup */
        unsigned int flowinfo; /* IPv6 */
        unsigned int metric;   /* out: the route's metric */
    };
    union {                    /* 16..31 */
        unsigned int ipv4_src;
        unsigned int ipv6_src[4];
    };
    union {                    /* 32..47: out, the next hop */
        unsigned int ipv4_dst;
        unsigned int ipv6_dst[4];
    };
    unsigned short vlan_proto; /* 48, 0 on success */
    unsigned short vlan_tci;   /* 50, 0 on success */
    unsigned char smac[6];     /* 52..57 */
    unsigned char dmac[6];     /* 58..63 */
};

#define FIB_LOOKUP_PARAMS_SIZE 64

/* Flags. */
#define FIB_LOOKUP_DIRECT 0x1 /* the main table (254) only */
#define FIB_LOOKUP_OUTPUT 0x2 /* ifindex is the sending device */

/* Result codes. */
#define FIB_LOOKUP_RET_SUCCESS 0
#define FIB_LOOKUP_RET_BLACKHOLE 1
#define FIB_LOOKUP_RET_UNREACHABLE 2
#define FIB_LOOKUP_RET_PROHIBIT 3
#define FIB_LOOKUP_RET_NOT_FWDED 4
#define FIB_LOOKUP_RET_FWD_DISABLED 5
#define FIB_LOOKUP_RET_UNSUPP_LWT 6
#define FIB_LOOKUP_RET_NO_NEIGH 7
#define FIB_LOOKUP_RET_FRAG_NEEDED 8

/* bpf_lwt_push_encap's encapsulation types. */
#define LWT_ENCAP_SEG6 0
#define LWT_ENCAP_SEG6_INLINE 1

#ifdef __cplusplus
}
#endif

#endif
