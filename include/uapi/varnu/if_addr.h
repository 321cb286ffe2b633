/* IPv4 interface addresses and per-device configuration over routing netlink: the address
 * message's fixed header and attributes, its cache information, the address flags, the
 * netconf message's header and attributes, the IPv4 link-information attribute and the
 * multicast groups these messages are announced on. Fields are in host byte order, addresses
 * in network order. Shared with usr/. */
#ifndef _UAPI_VARNU_IF_ADDR_H
#define _UAPI_VARNU_IF_ADDR_H

#ifdef __cplusplus
extern "C" {
#endif

/* The 8-byte header of RTM_NEWADDR, RTM_DELADDR and RTM_GETADDR. */
struct inet_addr_msg {
    unsigned char family;        /* 2 */
    unsigned char prefix_length;
    unsigned char flags;         /* the low 8 bits of the address flags */
    unsigned char scope;         /* 0 universe, 200 site, 253 link, 254 host */
    unsigned int index;          /* interface index */
};

/* Address attributes. */
#define IFA_UNSPEC 0
#define IFA_ADDRESS 1   /* peer or prefix address, 4 bytes */
#define IFA_LOCAL 2     /* local address, 4 bytes */
#define IFA_LABEL 3     /* string of at most 15 characters */
#define IFA_BROADCAST 4 /* 4 bytes */
#define IFA_ANYCAST 5   /* ignored */
#define IFA_CACHEINFO 6 /* struct inet_addr_cacheinfo */
#define IFA_MULTICAST 7 /* ignored */
#define IFA_ALL_FLAGS 8 /* u32: all 32 address flags */
#define IFA_METRIC 9    /* u32: metric of the prefix route */
#define IFA_NSID 10     /* s32: target namespace id of a dump */
#define IFA_ATTR_MAX 10

/* IFA_CACHEINFO: lifetimes in seconds, stamps in hundredths of a second since boot. */
struct inet_addr_cacheinfo {
    unsigned int preferred;
    unsigned int valid;
    unsigned int created;
    unsigned int updated;
};

/* Address flags. */
#define ADDRESS_SECONDARY 0x01
#define ADDRESS_DEPRECATED 0x20
#define ADDRESS_PERMANENT 0x80
#define ADDRESS_NOPREFIXROUTE 0x200
#define ADDRESS_MCAUTOJOIN 0x400

/* A lifetime of this many seconds never runs out. */
#define ADDRESS_LIFETIME_INFINITE 0xFFFFFFFFu

/* Address scopes. */
#define ADDRESS_SCOPE_UNIVERSE 0
#define ADDRESS_SCOPE_SITE 200
#define ADDRESS_SCOPE_LINK 253
#define ADDRESS_SCOPE_HOST 254

/* Netconf messages: a 4-byte header (family, 3 bytes padding), then 4-byte signed values. */
#define RTM_NETCONF_DEL 81
struct netconf_msg {
    unsigned char family;
    unsigned char pad[3];
};
#define NETCONF_ATTR_IFINDEX 1
#define NETCONF_ATTR_FORWARDING 2
#define NETCONF_ATTR_RP_FILTER 3
#define NETCONF_ATTR_MC_FORWARDING 4
#define NETCONF_ATTR_PROXY_NEIGH 5
#define NETCONF_ATTR_IGNORE_LINKDOWN 6
#define NETCONF_ATTR_INPUT 7
#define NETCONF_ATTR_BC_FORWARDING 8
#define NETCONF_ATTR_MAX 8
/* The interface index of a namespace's "all" and "default" blocks. */
#define NETCONF_INDEX_ALL (-1)
#define NETCONF_INDEX_DEFAULT (-2)

/* The IPv4 part of a link message: one attribute holding the 32 configuration values. */
#define IPV4_LINK_ATTR_CONF 1
#define IPV4_CONF_COUNT 32

/* The address ioctls on an interface request (0x8914, setting the flags, comes with them for
 * an alias name). */
#define NETIOC_GET_ADDRESS 0x8915
#define NETIOC_SET_ADDRESS 0x8916
#define NETIOC_GET_PEER_ADDRESS 0x8917
#define NETIOC_SET_PEER_ADDRESS 0x8918
#define NETIOC_GET_BROADCAST 0x8919
#define NETIOC_SET_BROADCAST 0x891A
#define NETIOC_GET_NETMASK 0x891B
#define NETIOC_SET_NETMASK 0x891C

/* Routing-netlink multicast groups of these messages. */
#define RTGROUP_IPV4_ADDRESS 5
#define RTGROUP_IPV4_NETCONF 24

#ifdef __cplusplus
}
#endif

#endif
