/* Routing netlink (netlink protocol 0): the message types, the multicast groups, the
 * attribute header and the fixed headers that begin link and statistics messages, and the
 * route attributes the kernel's helpers write. Every field is in host byte order. Shared
 * with usr/. */
#ifndef _UAPI_VARNU_RTNETLINK_H
#define _UAPI_VARNU_RTNETLINK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Message types 16 to 107, grouped in fours: (type - 16) % 4 is 0 new, 1 delete, 2 get,
 * 3 set or other. */
#define RTM_FIRST_TYPE 16
#define RTM_NEWLINK 16
#define RTM_DELLINK 17
#define RTM_GETLINK 18
#define RTM_SETLINK_REQ 19 /* change an existing link */
#define RTM_NEWADDR 20
#define RTM_DELADDR 21
#define RTM_GETADDR 22
#define RTM_NEWROUTE 24
#define RTM_DELROUTE 25
#define RTM_GETROUTE 26
#define RTM_NEWNEIGH 28
#define RTM_DELNEIGH 29
#define RTM_GETNEIGH 30
#define RTM_QUERYNEIGH RTM_GETNEIGH /* get one entry; dump all */
#define RTM_NEWPREFIX 52 /* a router-advertised prefix (notification only) */
#define RTM_GETMULTICAST 58 /* dump of multicast memberships */
#define RTM_GETANYCAST 62   /* dump of anycast memberships */
#define RTM_NEWNDUSEROPT 68 /* a router advertisement's user option (notification only) */
#define RTM_NETCONF_NEW 80
#define RTM_NETCONF_GET 82 /* network-configuration query */
#define NSID_MSG_NEW 88 /* assign a namespace id; every reply and notification */
#define NSID_MSG_DEL 89 /* an id forgotten (notification only) */
#define NSID_MSG_GET 90 /* report an id, or dump them */
#define RTM_STATS_NEW 92   /* statistics answer */
#define RTM_STATS_GET 94   /* statistics query */
#define RTM_LAST_TYPE 107
#define RTM_TYPE_COUNT (RTM_LAST_TYPE - RTM_FIRST_TYPE + 1)

#define RTM_KIND_NEW 0
#define RTM_KIND_DEL 1
#define RTM_KIND_GET 2
#define RTM_KIND_SET 3

/* Multicast groups 1 to 32. */
#define RTGROUP_LINK 1
#define RTGROUP_ND_USEROPT 20
#define RTNL_GROUP_NSID 28
#define RTGROUP_IPV4_MROUTE_REPORT 30
#define RTGROUP_IPV6_MROUTE_REPORT 31
#define RTGROUP_COUNT 32

/* Flag of a dump answer: a filter given in the request was applied. */
#define NLM_F_FILTERED 0x20

/* An attribute: a 4-byte header (length, header included; type), the payload padded to 4. */
struct rt_attr {
    unsigned short len;
    unsigned short type;
};
#define RT_ATTR_ROUND 4
#define RT_ATTR_ALIGN(len) (((len) + RT_ATTR_ROUND - 1) & ~(RT_ATTR_ROUND - 1))
#define RT_ATTR_HEADER_LEN ((int)RT_ATTR_ALIGN(sizeof(struct rt_attr)))
#define RT_ATTR_SPACE(len) RT_ATTR_ALIGN(RT_ATTR_HEADER_LEN + (len))
#define RT_ATTR_PAYLOAD(a) ((void*)((char*)(a) + RT_ATTR_HEADER_LEN))

/* The family header some requests carry alone. */
struct rt_family_header {
    unsigned char family;
};

/* Attributes of namespace-id messages (after a family byte padded to 4). */
#define NSID_ATTR_ID 1      /* s32: the id (-1: none) */
#define NSID_ATTR_PID 2     /* u32: a process naming the peer */
#define NSID_ATTR_FD 3      /* u32: a namespace file naming the peer */
#define NSID_ATTR_TARGET 4  /* s32: the id of the namespace to report in */
#define NSID_ATTR_CURRENT 5 /* s32: the peer's id in the requester's namespace (replies) */
#define NSID_ATTR_MAX 5

/* The link header, 16 bytes: the payload start of every link message. */
struct rtnl_link_header {
    unsigned char family;
    unsigned char pad;
    unsigned short type;  /* link-layer hardware type */
    int index;
    unsigned int flags;   /* interface flags */
    unsigned int change;  /* in notifications: the flag bits that changed */
};

/* The statistics header, 12 bytes: the payload start of statistics messages. */
struct rtnl_stats_header {
    unsigned char family;
    unsigned char pad1;
    unsigned short pad2;
    unsigned int index;
    unsigned int filter_mask;
};

/* Statistics attributes (bit n - 1 of the filter mask selects attribute n). */
#define STATS_ATTR_LINK_64 1
#define STATS_ATTR_LINK_XSTATS 2
#define STATS_ATTR_LINK_XSTATS_SLAVE 3
#define STATS_ATTR_LINK_OFFLOAD_XSTATS 4
#define STATS_ATTR_AF_SPEC 5
#define STATS_ATTR_MAX 5
#define STATS_FILTER_BIT(attr) (1u << ((attr) - 1))
#define STATS_OFFLOAD_CPU_HIT 1

/* Route attributes written by the shared helpers. */
#define RTA_METRICS 8
#define RTA_CACHEINFO 12
#define ROUTE_METRIC_COUNT 17
#define ROUTE_METRIC_CC_ALGO 16   /* attribute of the congestion-control name */
#define ROUTE_METRIC_FEATURES 12  /* attribute of the feature bits (low 4 written) */

/* Attribute RTA_CACHEINFO, 32 bytes. Times in clock ticks; expiry negative when past. */
struct route_cache_info {
    unsigned int client_refs;
    unsigned int since_use;
    int expiry;
    unsigned int error;
    unsigned int use_count;
    unsigned int id;
    unsigned int reserved[2]; /* 0 */
};

#ifdef __cplusplus
}
#endif

#endif
