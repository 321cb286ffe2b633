/* IPv4 multicast routing: the options, ioctls and records a routing daemon uses on its raw
 * IGMP control socket, and the upcall messages it reads there. Counts, indexes and flags are in
 * host byte order, addresses in network order. Shared with usr/. */
#ifndef _UAPI_VARNU_MROUTE_H
#define _UAPI_VARNU_MROUTE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Socket options at level 0 (IP) of a raw socket of protocol 2 (IGMP). */
#define MROUTE_OPT_BASE 200
#define MROUTE_OPT_START 200
#define MROUTE_OPT_STOP 201
#define MROUTE_OPT_ADD_VIF 202
#define MROUTE_OPT_DEL_VIF 203
#define MROUTE_OPT_ADD_ROUTE 204
#define MROUTE_OPT_DEL_ROUTE 205
#define MROUTE_OPT_VERSION 206
#define MROUTE_OPT_ASSERT 207
#define MROUTE_OPT_PIM 208
#define MROUTE_OPT_TABLE 209
#define MROUTE_OPT_ADD_PROXY_ROUTE 210
#define MROUTE_OPT_DEL_PROXY_ROUTE 211
#define MROUTE_OPT_FLUSH 212
#define MROUTE_OPT_MAX 212

#define MROUTE_VERSION 0x305

/* Ioctls of the same sockets. */
#define MROUTE_IOC_VIF_COUNTERS 0x89E0
#define MROUTE_IOC_SG_COUNTERS 0x89E1

#define MROUTE_MAX_VIFS 32

/* Interface flags. */
#define VIF_FLAG_TUNNEL 0x1
#define VIF_FLAG_BY_IFINDEX 0x8
#define VIF_FLAG_STATIC 0x8000

/* Flush flags of MROUTE_OPT_FLUSH. */
#define MR_FLUSH_ROUTES 1
#define MR_FLUSH_STATIC_ROUTES 2
#define MR_FLUSH_VIFS 4
#define MR_FLUSH_STATIC_VIFS 8

/* Upcall types. */
#define MR_UPCALL_NOCACHE 1
#define MR_UPCALL_WRONGVIF 2

/* MROUTE_OPT_ADD_VIF / MROUTE_OPT_DEL_VIF: 16 bytes. */
struct ipmr_vif_request {
    unsigned short vif_index;
    unsigned char flags;
    unsigned char threshold;
    unsigned int rate_limit;
    union {
        unsigned int local_addr; /* network order */
        int ifindex;             /* with VIF_FLAG_BY_IFINDEX */
    };
    unsigned int remote_addr; /* network order; tunnels only */
};

/* The cache-entry options: 60 bytes. The counters and expiry are not read. */
struct ipmr_route_request {
    unsigned int origin; /* network order */
    unsigned int group;  /* network order */
    unsigned short parent;
    unsigned char ttls[MROUTE_MAX_VIFS];
    unsigned short pad;
    unsigned int packets;
    unsigned int bytes;
    unsigned int wrong_if;
    int expire;
};

/* MROUTE_IOC_VIF_COUNTERS: 20 bytes. */
struct mr_vif_counters_request {
    unsigned short vif_index;
    unsigned short pad;
    unsigned int packets_in;
    unsigned int packets_out;
    unsigned int bytes_in;
    unsigned int bytes_out;
};

/* MROUTE_IOC_SG_COUNTERS: 20 bytes. */
struct ipmr_sg_counters_request {
    unsigned int source; /* network order */
    unsigned int group;  /* network order */
    unsigned int packets;
    unsigned int bytes;
    unsigned int wrong_if;
};

/* The first 20 bytes of an upcall, laid over the copied IPv4 header. */
struct ipmr_upcall_msg {
    unsigned char header[8]; /* version/length, TOS, total length (the message's), id, fragment */
    unsigned char type;      /* MR_UPCALL_* */
    unsigned char zero;
    unsigned char vif_index;
    unsigned char unused;
    unsigned int source; /* network order */
    unsigned int group;  /* network order */
};

/* Route netlink: the multicast family, its groups, the route attributes of an entry beyond
 * those of in_route.h, and the link-dump attributes of a table and of its interfaces. */
#define RTNL_FAMILY_IPMR 128
#define RTGROUP_IPV4_MROUTE 6
#define RTGROUP_IPV4_MROUTE_REPORT 30
#define RTA_MFC_STATS 17 /* packets, bytes, wrong-interface count: 64 bits each */
#define RTA_EXPIRES 23   /* 64 bits, hundredths of a second since last use */
#define RTA_PAD 24
#define RTM_F_OFFLOADED_ENTRY 0x8
#define RTM_F_UNRESOLVED 0x20
#define RTPROT_MROUTED 17

/* Cache reports: every upcall, to group 30, after a one-byte family header. */
#define RTM_NEWCACHEREPORT_TYPE 96
#define IPMRA_CREPORT_MSGTYPE 1 /* u8: the upcall type */
#define IPMRA_CREPORT_VIF_ID 2  /* u32 */
#define IPMRA_CREPORT_SRC_ADDR 3
#define IPMRA_CREPORT_DST_ADDR 4
#define IPMRA_CREPORT_PKT 5 /* the upcall's bytes after its first 20 */

#define IPMRA_TABLE_ID 1
#define IPMRA_TABLE_CACHE_RES_QUEUE_LEN 2
#define IPMRA_TABLE_MROUTE_REG_VIF_NUM 3
#define IPMRA_TABLE_MROUTE_DO_ASSERT 4
#define IPMRA_TABLE_MROUTE_DO_PIM 5
#define IPMRA_TABLE_VIFS 6
#define IPMRA_TABLE_MROUTE_DO_WRVIFWHOLE 7

#define IPMRA_VIF 1
#define IPMRA_VIFA_IFINDEX 1
#define IPMRA_VIFA_VIF_ID 2
#define IPMRA_VIFA_FLAGS 3
#define IPMRA_VIFA_BYTES_IN 4
#define IPMRA_VIFA_BYTES_OUT 5
#define IPMRA_VIFA_PACKETS_IN 6
#define IPMRA_VIFA_PACKETS_OUT 7
#define IPMRA_VIFA_LOCAL_ADDR 8
#define IPMRA_VIFA_REMOTE_ADDR 9
#define IPMRA_VIFA_PAD 10

#ifdef __cplusplus
}
#endif

#endif
