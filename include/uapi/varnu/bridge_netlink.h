/* Routing-netlink messages of the Ethernet bridge (family 7): the attributes of the link type
 * "bridge" and of its ports, the VLAN records of bridge link messages, the bridge-link flags
 * and the flags of forwarding-database entries, the extended-statistics records. Integers are
 * in host byte order. Shared with usr/. */
#ifndef _UAPI_VARNU_BRIDGE_NETLINK_H
#define _UAPI_VARNU_BRIDGE_NETLINK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forwarding-database flags of the neighbour header: which table the request addresses. */
#define FDB_NTF_SELF 0x02   /* the device's own table */
#define FDB_NTF_MASTER 0x04 /* the bridge's table */

/* Inside LINK_ATTR_FAMILY_DATA of bridge link messages. */
#define BRIDGE_LINK_FLAGS 0 /* 16 bits: BRIDGE_LINK_F_* */
#define BRIDGE_LINK_MODE 1  /* 16 bits */
#define BRIDGE_LINK_VLAN_INFO 2   /* struct bridge_vlan_record */
#define BRIDGE_LINK_VLAN_TUNNEL 3 /* nested BRIDGE_TUNNEL_* */
#define BRIDGE_LINK_F_MASTER 0x1
#define BRIDGE_LINK_F_SELF 0x2
#define BRIDGE_MODE_UNDEFINED 0xffff

/* Tunnel records (BRIDGE_LINK_VLAN_TUNNEL). */
#define BRIDGE_TUNNEL_ID 1    /* 32 bits */
#define BRIDGE_TUNNEL_VID 2   /* 16 bits */
#define BRIDGE_TUNNEL_FLAGS 3 /* 16 bits */

/* One VLAN of a bridge link message. */
struct bridge_vlan_record {
    unsigned short flags; /* BRIDGE_VLAN_INFO_* */
    unsigned short vid;
};
#define BRIDGE_VLAN_INFO_MASTER 0x1
#define BRIDGE_VLAN_INFO_PVID 0x2
#define BRIDGE_VLAN_INFO_UNTAGGED 0x4
#define BRIDGE_VLAN_INFO_RANGE_BEGIN 0x8
#define BRIDGE_VLAN_INFO_RANGE_END 0x10
#define BRIDGE_VLAN_INFO_BRENTRY 0x20

/* Filter-mask bits (LINK_ATTR_FILTER_MASK) asking for VLANs. */
#define LINK_FILTER_BRVLAN 2u
#define LINK_FILTER_BRVLAN_COMPRESSED 4u

/* Attributes of the link type "bridge" (LINK_INFO_DATA). Times are in hundredths of a second. */
#define BRLINK_FORWARD_DELAY 1
#define BRLINK_HELLO_TIME 2
#define BRLINK_MAX_AGE 3
#define BRLINK_AGEING_TIME 4
#define BRLINK_STP_STATE 5
#define BRLINK_PRIORITY 6
#define BRLINK_VLAN_FILTERING 7
#define BRLINK_VLAN_PROTOCOL 8
#define BRLINK_GROUP_FWD_MASK 9
#define BRLINK_ROOT_ID 10 /* struct bridge_id_record */
#define BRLINK_BRIDGE_ID 11
#define BRLINK_ROOT_PORT 12
#define BRLINK_ROOT_PATH_COST 13
#define BRLINK_TOPOLOGY_CHANGE 14
#define BRLINK_TOPOLOGY_CHANGE_DETECTED 15
#define BRLINK_HELLO_TIMER 16
#define BRLINK_TCN_TIMER 17
#define BRLINK_TOPOLOGY_CHANGE_TIMER 18
#define BRLINK_GC_TIMER 19
#define BRLINK_GROUP_ADDR 20
#define BRLINK_FLUSH 21
#define BRLINK_MCAST_ROUTER 22
#define BRLINK_MCAST_SNOOPING 23
#define BRLINK_MCAST_QUERY_USE_IFADDR 24
#define BRLINK_MCAST_QUERIER 25
#define BRLINK_MCAST_HASH_ELASTICITY 26
#define BRLINK_MCAST_HASH_MAX 27
#define BRLINK_MCAST_LAST_MEMBER_COUNT 28
#define BRLINK_MCAST_STARTUP_QUERY_COUNT 29
#define BRLINK_MCAST_LAST_MEMBER_INTERVAL 30
#define BRLINK_MCAST_MEMBERSHIP_INTERVAL 31
#define BRLINK_MCAST_QUERIER_INTERVAL 32
#define BRLINK_MCAST_QUERY_INTERVAL 33
#define BRLINK_MCAST_QUERY_RESPONSE_INTERVAL 34
#define BRLINK_MCAST_STARTUP_QUERY_INTERVAL 35
#define BRLINK_NF_CALL_IPTABLES 36
#define BRLINK_NF_CALL_IP6TABLES 37
#define BRLINK_NF_CALL_ARPTABLES 38
#define BRLINK_VLAN_DEFAULT_PVID 39
#define BRLINK_PAD 40
#define BRLINK_VLAN_STATS_ENABLED 41
#define BRLINK_MCAST_STATS_ENABLED 42
#define BRLINK_MCAST_IGMP_VERSION 43
#define BRLINK_MCAST_MLD_VERSION 44
#define BRLINK_VLAN_STATS_PER_PORT 45
#define BRLINK_MULTI_BOOLOPT 46 /* struct bridge_boolopt_record */
#define BRLINK_MAX 46

/* Attributes of a bridge port (LINK_INFO_SLAVE_DATA, LINK_ATTR_PROTOCOL_INFO). */
#define BRPORT_STATE 1
#define BRPORT_PRIORITY 2
#define BRPORT_COST 3
#define BRPORT_MODE 4 /* hairpin */
#define BRPORT_GUARD 5
#define BRPORT_PROTECT 6
#define BRPORT_FAST_LEAVE 7
#define BRPORT_LEARNING 8
#define BRPORT_UNICAST_FLOOD 9
#define BRPORT_PROXYARP 10
#define BRPORT_LEARNING_SYNC 11
#define BRPORT_PROXYARP_WIFI 12
#define BRPORT_ROOT_ID 13
#define BRPORT_BRIDGE_ID 14
#define BRPORT_DESIGNATED_PORT 15
#define BRPORT_DESIGNATED_COST 16
#define BRPORT_ID 17
#define BRPORT_NO 18
#define BRPORT_TOPOLOGY_CHANGE_ACK 19
#define BRPORT_CONFIG_PENDING 20
#define BRPORT_MESSAGE_AGE_TIMER 21
#define BRPORT_FORWARD_DELAY_TIMER 22
#define BRPORT_HOLD_TIMER 23
#define BRPORT_FLUSH 24
#define BRPORT_MULTICAST_ROUTER 25
#define BRPORT_PAD 26
#define BRPORT_MCAST_FLOOD 27
#define BRPORT_MCAST_TO_UCAST 28
#define BRPORT_VLAN_TUNNEL 29
#define BRPORT_BCAST_FLOOD 30
#define BRPORT_GROUP_FWD_MASK 31
#define BRPORT_NEIGH_SUPPRESS 32
#define BRPORT_ISOLATED 33
#define BRPORT_BACKUP_PORT 34
#define BRPORT_MAX 34

/* Bridge ids as link attributes carry them. */
struct bridge_id_record {
    unsigned char prio[2];
    unsigned char addr[6];
};

/* BRLINK_MULTI_BOOLOPT. */
struct bridge_boolopt_record {
    unsigned int optval;
    unsigned int optmask;
};

/* Extended statistics of bridges and ports (LINK_INFO_XSTATS, STATS_ATTR_LINK_XSTATS*). */
#define BRIDGE_XSTATS_VLAN 1  /* struct bridge_vlan_xstats */
#define BRIDGE_XSTATS_MCAST 2 /* the 240-byte multicast counters */
#define BRIDGE_XSTATS_PAD 3
#define LINK_XSTATS_TYPE_BRIDGE 1

struct bridge_vlan_xstats {
    unsigned long long rx_bytes;
    unsigned long long rx_packets;
    unsigned long long tx_bytes;
    unsigned long long tx_packets;
    unsigned short vid;
    unsigned short flags;
    unsigned int pad2;
};

#ifdef __cplusplus
}
#endif

#endif
