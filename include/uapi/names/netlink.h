/* Netlink by its conventional names: the protocol numbers, the socket address, and the message
 * header, error record and their helpers under the names user programs compile against. The
 * records are netlink.h's of varnu/; the names here only alias them. */
#ifndef _UAPI_NAMES_NETLINK_H
#define _UAPI_NAMES_NETLINK_H

#include <varnu/netlink.h>
#include "types.h"

#define NETLINK_ROUTE NL_PROTO_ROUTE
#define NETLINK_USERSOCK NL_PROTO_USERSOCK
#define NETLINK_SOCK_DIAG NL_PROTO_SOCK_DIAG
#define NETLINK_NFLOG NL_PROTO_NFLOG
#define NETLINK_XFRM NL_PROTO_XFRM
#define NETLINK_FIB_LOOKUP NL_PROTO_FIB_LOOKUP
#define NETLINK_NETFILTER NL_PROTO_NETFILTER
#define NETLINK_KOBJECT_UEVENT NL_PROTO_KOBJECT_UEVENT
#define NETLINK_GENERIC NL_PROTO_GENERIC

/* struct nl_address with the port id under its conventional field name. */
struct sockaddr_nl {
    unsigned short nl_family;
    unsigned short nl_pad;
    unsigned int nl_pid;
    unsigned int nl_groups;
};

/* The message header and the error record are ours, field for field. */
#define nlmsghdr nl_msghdr
#define nlmsgerr nl_msgerr

/* Socket options of level 270. */
#define SOL_NETLINK NL_SOCKET_LEVEL
#define NETLINK_ADD_MEMBERSHIP NLO_JOIN_GROUP
#define NETLINK_DROP_MEMBERSHIP NLO_LEAVE_GROUP
#define NETLINK_PKTINFO NLO_GROUP_INFO
#define NETLINK_BROADCAST_ERROR NLO_BROADCAST_ERRORS
#define NETLINK_NO_ENOBUFS NLO_NO_OVERRUN_ERRORS
#define NETLINK_LISTEN_ALL_NSID NLO_ALL_NAMESPACES
#define NETLINK_LIST_MEMBERSHIPS NLO_LIST_GROUPS
#define NETLINK_CAP_ACK NLO_TRIM_ACKS
#define NETLINK_EXT_ACK NLO_EXTENDED_ACKS
#define NETLINK_GET_STRICT_CHK NLO_STRICT_GETS

/* The attribute header. */
#define nlattr nl_attr
#define NLA_F_NESTED NLA_F_NESTED_BIT
#define NLA_F_NET_BYTEORDER NLA_F_BYTE_ORDER_BIT

#endif
