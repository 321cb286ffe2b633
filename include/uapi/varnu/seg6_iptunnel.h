/* Segment Routing encapsulation routes (route encapsulation type 5): the attribute inside
 * RTA_ENCAP and the record it carries. Shared with usr/. */
#ifndef _UAPI_VARNU_SEG6_IPTUNNEL_H
#define _UAPI_VARNU_SEG6_IPTUNNEL_H

enum {
    SEG6_TUNNEL_ATTR_UNSPEC = 0,
    SEG6_TUNNEL_ATTR_INFO = 1, /* struct seg6_tunnel_encap */
};
#define SEG6_TUNNEL_ATTR_MAX 1

enum {
    SEG6_MODE_INLINE = 0,  /* insert the header into the packet's own chain (IPv6 routes) */
    SEG6_MODE_ENCAP = 1,   /* new outer IPv6 header around an IPv6 or IPv4 packet */
    SEG6_MODE_L2ENCAP = 2, /* new outer IPv6 header around the whole link-layer frame */
};

/* The mode in host order, then a Segment Routing header (struct ipv6_sr_hdr of
 * uapi/varnu/seg6.h) exactly as long as its hdrlen field says. */
struct seg6_tunnel_encap {
    int mode;
    unsigned char srh[];
};
#define SEG6_TUNNEL_ENCAP_MIN (4 + 24)

#endif
