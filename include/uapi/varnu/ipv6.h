/* IPv6 on the wire and in the IPv6 part of link messages: the fixed 40-byte header, the
 * generic extension header that options headers share, the routing and fragment headers,
 * the option types the stack knows, the records of the level-41 socket options and control
 * messages (their numbers are in6.h's), and the indexes of the per-device settings array and the
 * IPv6 block's attributes in link messages. Multi-byte wire fields are in network order.
 *
 * The headers name addresses as struct in6_addr and struct sockaddr_in6: in user space the C library's, inside the
 * kernel the one of varnu/socket.h (include it first). Shared with usr/. */
#ifndef _UAPI_VARNU_IPV6_H
#define _UAPI_VARNU_IPV6_H

#ifdef __cplusplus
namespace varnu {
#endif

#define IPV6_VERSION 6
#define IPV6_MIN_MTU 1280
#define IPV6_HDR_LEN 40
#define IPV6_MAX_PAYLOAD 65535
/* The IPv6 header's version and traffic-class nibbles and the 20-bit flow label share its
 * first word: version(4) | traffic class(8) | flow label(20). */
struct ipv6_hdr {
    unsigned int ver_tc_flow;
    unsigned short payload_len;
    unsigned char nexthdr;
    unsigned char hop_limit;
    struct in6_addr saddr;
    struct in6_addr daddr;
};

/* The first two bytes of every options header (hop-by-hop, destination options) and of the
 * routing header: the next header and the length in 8-byte units not counting the first 8.
 * The TLVs (or the routing data) follow. */
struct ipv6_opt_hdr {
    unsigned char nexthdr;
    unsigned char hdrlen;
};
#define IPV6_OPT_HDR_LEN(h) (((unsigned)(h)->hdrlen + 1) << 3)

/* Option TLV types; the two high bits of the type say what a receiver that does not know it
 * does: 00 skip, 01 discard, 10 discard and send a parameter problem, 11 the same unless the
 * destination is multicast. Bit 0x20 marks data that may change en route. */
#define IPV6_TLV_PAD1 0
#define IPV6_TLV_PADN 1
#define IPV6_TLV_ROUTER_ALERT 5
#define IPV6_TLV_CALIPSO 7
#define IPV6_TLV_JUMBO 194
#define IPV6_TLV_HOME_ADDRESS 201
#define IPV6_TLV_ACTION(type) (((type) >> 6) & 3)
#define IPV6_TLV_ACTION_SKIP 0
#define IPV6_TLV_ACTION_DISCARD 1
#define IPV6_TLV_ACTION_ICMP 2
#define IPV6_TLV_ACTION_ICMP_UNICAST 3

/* The router-alert values of the hop-by-hop option. */
#define IPV6_ROUTER_ALERT_MLD 0
#define IPV6_ROUTER_ALERT_RSVP 1
#define IPV6_ROUTER_ALERT_ACTIVE_NET 2

/* The routing header's common four bytes; the type's data follows. */
struct ipv6_rt_hdr {
    unsigned char nexthdr;
    unsigned char hdrlen;
    unsigned char type;
    unsigned char segments_left;
};
#define IPV6_RT_TYPE_0 0      /* source route: refused */
#define IPV6_RT_TYPE_2 2      /* mobility: one home address */
#define IPV6_RT_TYPE_SEGMENT 4 /* Segment Routing header */

/* Routing header type 0: 4 reserved bytes, then the addresses. */
struct ipv6_rt0_hdr {
    struct ipv6_rt_hdr rt_hdr;
    unsigned int reserved;
    struct in6_addr addr[];
};

/* Routing header type 2: 4 reserved bytes and exactly one address (hdrlen 2, segments 1). */
struct ipv6_rt2_hdr {
    struct ipv6_rt_hdr rt_hdr;
    unsigned int reserved;
    struct in6_addr addr;
};

/* The fragment header: offset in 8-byte units in the top 13 bits of frag_off, two reserved
 * bits, then the more-fragments bit. */
struct ipv6_frag_hdr {
    unsigned char nexthdr;
    unsigned char reserved;
    unsigned short frag_off;
    unsigned int identification;
};
#define IPV6_FRAG_HDR_LEN 8
#define IPV6_FRAG_OFFSET_MASK 0xfff8 /* host order */
#define IPV6_FRAG_MORE 0x0001

/* The per-device settings array of the IPv6 link block (attribute 2): index of each value.
 * Indexes that name no setting are sent as 0. */
enum {
    IPV6_SETTING_FORWARDING = 0,
    IPV6_SETTING_HOP_LIMIT = 1,
    IPV6_SETTING_MTU = 2,
    IPV6_SETTING_ACCEPT_RA = 3,
    IPV6_SETTING_ACCEPT_REDIRECTS = 4,
    IPV6_SETTING_AUTOCONF = 5,
    IPV6_SETTING_DAD_TRANSMITS = 6,
    IPV6_SETTING_ROUTER_SOLICITATIONS = 7,
    IPV6_SETTING_ROUTER_SOLICITATION_INTERVAL = 8, /* ms */
    IPV6_SETTING_ROUTER_SOLICITATION_DELAY = 9,    /* ms */
    IPV6_SETTING_USE_TEMPADDR = 10,
    IPV6_SETTING_TEMP_VALID_LFT = 11,
    IPV6_SETTING_TEMP_PREFERED_LFT = 12,
    IPV6_SETTING_REGEN_MAX_RETRY = 13,
    IPV6_SETTING_MAX_DESYNC_FACTOR = 14,
    IPV6_SETTING_MAX_ADDRESSES = 15,
    IPV6_SETTING_FORCE_MLD_VERSION = 16,
    IPV6_SETTING_ACCEPT_RA_DEFRTR = 17,
    IPV6_SETTING_ACCEPT_RA_PINFO = 18,
    IPV6_SETTING_PROXY_NDP = 22,
    IPV6_SETTING_ACCEPT_SOURCE_ROUTE = 24,
    IPV6_SETTING_MC_FORWARDING = 25,
    IPV6_SETTING_DISABLE_IPV6 = 26,
    IPV6_SETTING_ACCEPT_DAD = 27,
    IPV6_SETTING_FORCE_TLLAO = 28,
    IPV6_SETTING_NDISC_NOTIFY = 29,
    IPV6_SETTING_MLDV1_UNSOLICITED_REPORT_INTERVAL = 30, /* ms */
    IPV6_SETTING_MLDV2_UNSOLICITED_REPORT_INTERVAL = 31, /* ms */
    IPV6_SETTING_SUPPRESS_FRAG_NDISC = 32,
    IPV6_SETTING_ACCEPT_RA_FROM_LOCAL = 33,
    IPV6_SETTING_ACCEPT_RA_MTU = 35,
    IPV6_SETTING_USE_OIF_ADDRS_ONLY = 37,
    IPV6_SETTING_ACCEPT_RA_MIN_HOP_LIMIT = 38,
    IPV6_SETTING_IGNORE_ROUTES_WITH_LINKDOWN = 39,
    IPV6_SETTING_DROP_UNICAST_IN_L2_MULTICAST = 40,
    IPV6_SETTING_DROP_UNSOLICITED_NA = 41,
    IPV6_SETTING_KEEP_ADDR_ON_DOWN = 42,
    IPV6_SETTING_ROUTER_SOLICITATION_MAX_INTERVAL = 43, /* ms */
    IPV6_SETTING_SEG6_ENABLED = 44,
    IPV6_SETTING_ENHANCED_DAD = 46,
    IPV6_SETTING_ADDR_GEN_MODE = 47,
    IPV6_SETTING_DISABLE_POLICY = 48,
    IPV6_SETTING_NDISC_TCLASS = 50,
    IPV6_SETTING_COUNT = 51,
};

/* Attributes of the IPv6 block of a link message (family 10 nested in the link's
 * address-family attribute). */
enum {
    IPV6_LINK_ATTR_FLAGS = 1,      /* u32: the device's state flags */
    IPV6_LINK_ATTR_CONF = 2,       /* s32[IPV6_SETTING_COUNT] */
    IPV6_LINK_ATTR_STATS = 3,      /* u64[37]: element 0 is the count */
    IPV6_LINK_ATTR_MCAST = 4,      /* unused */
    IPV6_LINK_ATTR_CACHEINFO = 5,  /* struct ipv6_link_cacheinfo */
    IPV6_LINK_ATTR_ICMP6STATS = 6, /* u64[6]: element 0 is the count */
    IPV6_LINK_ATTR_TOKEN = 7,      /* struct in6_addr */
    IPV6_LINK_ATTR_ADDR_GEN_MODE = 8, /* u8 */
    IPV6_LINK_ATTR_MAX = 8,
};

struct ipv6_link_cacheinfo {
    unsigned int max_reasm_len;  /* 65535 */
    unsigned int tstamp;         /* hundredths of a second of the last change */
    unsigned int reachable_time; /* ms */
    unsigned int retrans_time;   /* ms */
};

/* Address generation modes ("addr_gen_mode" and IPV6_LINK_ATTR_ADDR_GEN_MODE). */
enum {
    IPV6_ADDR_GEN_MODE_EUI64 = 0,
    IPV6_ADDR_GEN_MODE_NONE = 1,
    IPV6_ADDR_GEN_MODE_STABLE_PRIVACY = 2,
    IPV6_ADDR_GEN_MODE_RANDOM = 3,
};

/* IPV6_PKTINFO (20 bytes): the source (send) or destination (receive) and the interface. */
struct in6_pktinfo {
    struct in6_addr addr;
    int ifindex;
};

/* IPV6_PATHMTU (32 bytes): the destination as a family-10 socket address and its path MTU. */
struct ip6_mtu_report {
    struct sockaddr_in6 addr;
    unsigned int mtu;
};

/* IPV6_FLOWLABEL_REQUEST (32 bytes); extension headers may follow as control messages. */
struct in6_flowlabel_request {
    struct in6_addr dst;
    unsigned int label;      /* network order, low 20 bits */
    unsigned char action;    /* IPV6_FL_A_* */
    unsigned char share;     /* IPV6_FL_S_* */
    unsigned short flags;    /* IPV6_FL_F_* */
    unsigned short expires;  /* seconds */
    unsigned short linger;   /* seconds */
    unsigned int pad;
};

#ifdef __cplusplus
}
#endif

#endif
