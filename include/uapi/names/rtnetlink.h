/* Routing netlink by its conventional names: the message types, the attribute header and its
 * helpers, the route message with its types, scopes, protocols, tables, attributes and metrics,
 * the notification groups as bit masks, and the fixed headers of the other messages (through
 * if_link.h, if_addr.h and neighbour.h of this directory). The records are varnu/'s. */
#ifndef _UAPI_NAMES_RTNETLINK_H
#define _UAPI_NAMES_RTNETLINK_H

#include <varnu/rtnetlink.h>
#include <varnu/in_route.h>
#include <varnu/fib_rules.h>
#include <varnu/pkt_sched.h>
#include "netlink.h"
#include "if_link.h"
#include "if_addr.h"
#include "neighbour.h"

/* Message types that varnu/ names otherwise. */
#define RTM_BASE RTM_FIRST_TYPE
#define RTM_SETLINK RTM_SETLINK_REQ
#define RTM_NEWRULE RTM_RULE_ADD
#define RTM_DELRULE RTM_RULE_DEL
#define RTM_GETRULE RTM_RULE_QUERY
#define RTM_NEWNEIGHTBL RTM_NEWNEIGHTABLE
#define RTM_GETNEIGHTBL RTM_QUERYNEIGHTABLE
#define RTM_SETNEIGHTBL RTM_SETNEIGHTABLE
#define RTM_NEWNETCONF RTM_NETCONF_NEW
#define RTM_DELNETCONF RTM_NETCONF_DEL
#define RTM_GETNETCONF RTM_NETCONF_GET
#define RTM_NEWNSID NSID_MSG_NEW
#define RTM_DELNSID NSID_MSG_DEL
#define RTM_GETNSID NSID_MSG_GET
#define RTM_NEWSTATS RTM_STATS_NEW
#define RTM_GETSTATS RTM_STATS_GET
#define RTM_MAX RTM_LAST_TYPE

/* The attribute header (struct rt_attr with its conventional field names) and its walk. */
struct rtattr {
    unsigned short rta_len;
    unsigned short rta_type;
};
#define RTA_ALIGNTO 4U
#define RTA_ALIGN(len) (((len) + RTA_ALIGNTO - 1) & ~(RTA_ALIGNTO - 1))
#define RTA_OK(rta, len)                                                                           \
    ((len) >= (int)sizeof(struct rtattr) && (rta)->rta_len >= sizeof(struct rtattr) &&            \
     (rta)->rta_len <= (len))
#define RTA_NEXT(rta, attrlen)                                                                     \
    ((attrlen) -= RTA_ALIGN((rta)->rta_len),                                                       \
     (struct rtattr*)(((char*)(rta)) + RTA_ALIGN((rta)->rta_len)))
#define RTA_LENGTH(len) (RTA_ALIGN(sizeof(struct rtattr)) + (len))
#define RTA_SPACE(len) RTA_ALIGN(RTA_LENGTH(len))
#define RTA_DATA(rta) ((void*)(((char*)(rta)) + RTA_LENGTH(0)))
#define RTA_PAYLOAD(rta) ((int)((rta)->rta_len) - RTA_LENGTH(0))

/* The family header of dump requests. */
struct rtgenmsg {
    unsigned char rtgen_family;
};

/* The route message header (struct rt_route_header), also the header of rule messages. */
struct rtmsg {
    unsigned char rtm_family;
    unsigned char rtm_dst_len;
    unsigned char rtm_src_len;
    unsigned char rtm_tos;
    unsigned char rtm_table;
    unsigned char rtm_protocol;
    unsigned char rtm_scope;
    unsigned char rtm_type;
    unsigned int rtm_flags;
};
#define RTM_RTA(r) ((struct rtattr*)(((char*)(r)) + NLMSG_ALIGN(sizeof(struct rtmsg))))
#define RTM_PAYLOAD(n) NLMSG_PAYLOAD(n, sizeof(struct rtmsg))
#define NLMSG_PAYLOAD(nlh, len) ((nlh)->nlmsg_len - NLMSG_SPACE((len)))

#define RT_TABLE_COMPAT 252
#define RT_TABLE_MAX 0xFFFFFFFFu

/* One RTA_MULTIPATH element (struct rt_nexthop_header). */
struct rtnexthop {
    unsigned short rtnh_len;
    unsigned char rtnh_flags;
    unsigned char rtnh_hops;
    int rtnh_ifindex;
};
#define RTNH_ALIGNTO 4
#define RTNH_ALIGN(len) (((len) + RTNH_ALIGNTO - 1) & ~(RTNH_ALIGNTO - 1))
#define RTNH_OK(rtnh, len) ((rtnh)->rtnh_len >= sizeof(struct rtnexthop) && ((int)(rtnh)->rtnh_len) <= (len))
#define RTNH_NEXT(rtnh) ((struct rtnexthop*)(((char*)(rtnh)) + RTNH_ALIGN((rtnh)->rtnh_len)))
#define RTNH_LENGTH(len) (RTNH_ALIGN(sizeof(struct rtnexthop)) + (len))
#define RTNH_SPACE(len) RTNH_ALIGN(RTNH_LENGTH(len))
#define RTNH_DATA(rtnh) ((struct rtattr*)(((char*)(rtnh)) + RTNH_LENGTH(0)))

/* RTA_CACHEINFO (struct route_cache_info). */
struct rta_cacheinfo {
    __u32 rta_clntref;
    __u32 rta_lastuse;
    __s32 rta_expires;
    __u32 rta_error;
    __u32 rta_used;
    __u32 rta_id;
    __u32 rta_ts;
    __u32 rta_tsage;
};

/* Route metrics: the attribute types nested in RTA_METRICS. */
#define RTAX_UNSPEC 0
#define RTAX_LOCK 1
#define RTAX_MTU 2
#define RTAX_WINDOW 3
#define RTAX_ADVMSS 8
#define RTAX_HOPLIMIT 10
#define RTAX_INITCWND 11
#define RTAX_FEATURES ROUTE_METRIC_FEATURES
#define RTAX_RTO_MIN 13
#define RTAX_INITRWND 14
#define RTAX_QUICKACK 15
#define RTAX_CC_ALGO ROUTE_METRIC_CC_ALGO
#define RTAX_MAX ROUTE_METRIC_COUNT

/* Notification groups, and the bit of each in the socket address's group mask. */
#define RTNLGRP_NONE 0
#define RTNLGRP_LINK RTGROUP_LINK
#define RTNLGRP_NEIGH RTGROUP_NEIGH
#define RTNLGRP_TC RTGROUP_TC
#define RTNLGRP_IPV4_IFADDR RTGROUP_IPV4_ADDRESS
#define RTNLGRP_IPV4_ROUTE RTGROUP_IPV4_ROUTE
#define RTNLGRP_IPV4_NETCONF RTGROUP_IPV4_NETCONF
#define RTNLGRP_NSID RTNL_GROUP_NSID
#define RTMGRP_LINK (1u << (RTNLGRP_LINK - 1))
#define RTMGRP_NEIGH (1u << (RTNLGRP_NEIGH - 1))
#define RTMGRP_TC (1u << (RTNLGRP_TC - 1))
#define RTMGRP_IPV4_IFADDR (1u << (RTNLGRP_IPV4_IFADDR - 1))
#define RTMGRP_IPV4_ROUTE (1u << (RTNLGRP_IPV4_ROUTE - 1))

/* The traffic-control message header (varnu/pkt_sched.h's struct tcmsg) and its attributes. */
#define TCA_RTA(r) ((struct rtattr*)(((char*)(r)) + NLMSG_ALIGN(sizeof(struct tcmsg))))
#define TCA_PAYLOAD(n) NLMSG_PAYLOAD(n, sizeof(struct tcmsg))

#endif
