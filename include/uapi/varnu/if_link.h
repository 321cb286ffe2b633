/* The attributes of link messages (the link header of rtnetlink.h, then these), the nested
 * link-information, XDP, virtual-function and port attributes, the device-map record and the
 * event codes of link notifications. Integers are in host byte order. Shared with usr/. */
#ifndef _UAPI_VARNU_IF_LINK_H
#define _UAPI_VARNU_IF_LINK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Link attributes. */
#define LINK_ATTR_ADDRESS 1
#define LINK_ATTR_BROADCAST 2
#define LINK_ATTR_NAME 3
#define LINK_ATTR_MTU 4
#define LINK_ATTR_LINK 5          /* index of the lower device */
#define LINK_ATTR_QDISC 6
#define LINK_ATTR_COUNTERS32 7         /* 24 counters of 32 bits */
#define LINK_ATTR_MASTER 10
#define LINK_ATTR_PROTOCOL_INFO 12  /* nested: a family's own block in its link messages */
#define LINK_ATTR_TX_QUEUE_LEN 13
#define LINK_ATTR_DEVICE_MAP 14          /* struct link_device_map */
#define LINK_ATTR_WEIGHT 15
#define LINK_ATTR_OPER_STATE 16
#define LINK_ATTR_LINK_MODE 17
#define LINK_ATTR_LINK_INFO 18     /* nested LINK_INFO_* */
#define LINK_ATTR_NETNS_BY_PID 19
#define LINK_ATTR_ALIAS 20
#define LINK_ATTR_VF_COUNT 21
#define LINK_ATTR_VF_LIST 22
#define LINK_ATTR_COUNTERS64 23      /* 24 counters of 64 bits */
#define LINK_ATTR_VF_PORTS 24
#define LINK_ATTR_OWN_PORT 25
#define LINK_ATTR_FAMILY_DATA 26
#define LINK_ATTR_GROUP 27
#define LINK_ATTR_NETNS_BY_FD 28
#define LINK_ATTR_FILTER_MASK 29     /* extended filter mask */
#define LINK_ATTR_PROMISC_COUNT 30
#define LINK_ATTR_TX_QUEUES 31
#define LINK_ATTR_RX_QUEUES 32
#define LINK_ATTR_CARRIER 33
#define LINK_ATTR_PORT_ID 34
#define LINK_ATTR_CARRIER_CHANGE_COUNT 35
#define LINK_ATTR_SWITCH_ID 36
#define LINK_ATTR_LINK_NS_ID 37
#define LINK_ATTR_PORT_NAME 38
#define LINK_ATTR_PROTO_DOWN 39
#define LINK_ATTR_SEGMENT_COUNT_LIMIT 40
#define LINK_ATTR_SEGMENT_SIZE_LIMIT 41
#define LINK_ATTR_PADDING 42
#define LINK_ATTR_XDP 43          /* nested LINK_XDP_* */
#define LINK_ATTR_EVENT 44
#define LINK_ATTR_NEW_NS_ID 45
#define LINK_ATTR_TARGET_NS_ID 46
#define LINK_ATTR_CARRIER_UP_COUNT 47
#define LINK_ATTR_CARRIER_DOWN_COUNT 48
#define LINK_ATTR_NEW_INDEX 49
#define LINK_ATTR_MIN_MTU 50
#define LINK_ATTR_MAX_MTU 51
#define LINK_ATTR_MAX 51

/* Bit of the extended filter mask: virtual-function information. */
#define LINK_FILTER_VF 1u
#define LINK_FILTER_SKIP_STATS 8u /* leave the counters out of the family blocks */

/* Nested in LINK_ATTR_LINK_INFO. */
#define LINK_INFO_KIND 1
#define LINK_INFO_DATA 2
#define LINK_INFO_XSTATS 3
#define LINK_INFO_SLAVE_KIND 4
#define LINK_INFO_SLAVE_DATA 5
#define LINK_INFO_MAX 5
#define LINK_KIND_MAX_LEN 60      /* kind buffer, NUL included */
#define LINK_TYPE_DATA_MAX 50     /* highest type-data attribute a link type may have */
#define LINK_SLAVE_DATA_MAX 36

/* Nested in LINK_ATTR_XDP. */
#define LINK_XDP_PROG_FD 1
#define LINK_XDP_MODE 2
#define LINK_XDP_FLAGS 3
#define LINK_XDP_PROG_ID 4
#define LINK_XDP_DRIVER_PROG_ID 5
#define LINK_XDP_GENERIC_PROG_ID 6
#define LINK_XDP_OFFLOAD_PROG_ID 7
#define LINK_XDP_MAX 7
#define LINK_XDP_MODE_NONE 0
#define LINK_XDP_MODE_DRIVER 1
#define LINK_XDP_MODE_GENERIC 2
#define LINK_XDP_MODE_OFFLOAD 3
#define LINK_XDP_MODE_SEVERAL 4
#define LINK_XDP_FLAGS_MASK 0xfu
#define LINK_XDP_FLAG_MODE_BITS 0xeu

/* Virtual functions: LINK_ATTR_VF_LIST holds LINK_VF_INFO nests of these. */
#define LINK_VF_INFO 1
#define LINK_VF_ADDRESS 1
#define LINK_VF_VLAN 2
#define LINK_VF_MAX_RATE 3
#define LINK_VF_SPOOF_CHECK 4
#define LINK_VF_LINK_STATE 5
#define LINK_VF_RATE 6
#define LINK_VF_RSS_QUERY 7
#define LINK_VF_STATS 8
#define LINK_VF_TRUST 9
#define LINK_VF_NODE_GUID 10
#define LINK_VF_PORT_GUID 11
#define LINK_VF_VLAN_LIST 12
#define LINK_VF_BROADCAST 13
#define LINK_VF_MAX 13
#define LINK_VF_VLAN_ENTRY 1

/* Ports: LINK_ATTR_VF_PORTS holds LINK_VF_PORT nests of these; LINK_ATTR_OWN_PORT too. */
#define LINK_VF_PORT 1
#define LINK_PORT_VF 1
#define LINK_PORT_PROFILE 2
#define LINK_PORT_VSI_TYPE 3
#define LINK_PORT_INSTANCE_UUID 4
#define LINK_PORT_HOST_UUID 5
#define LINK_PORT_REQUEST 6
#define LINK_PORT_RESPONSE 7
#define LINK_PORT_MAX 7

/* LINK_ATTR_DEVICE_MAP, 32 bytes. */
struct link_device_map {
    unsigned long long mem_start;
    unsigned long long mem_end;
    unsigned long long base_addr;
    unsigned short irq;
    unsigned char dma;
    unsigned char port;
    unsigned char pad[4];
};

/* LINK_ATTR_EVENT codes. */
#define LINK_EVENT_NONE 0
#define LINK_EVENT_REBOOT 1
#define LINK_EVENT_FEATURES 2
#define LINK_EVENT_BONDING_FAILOVER 3
#define LINK_EVENT_NOTIFY_PEERS 4
#define LINK_EVENT_IGMP_RESEND 5
#define LINK_EVENT_BONDING_OPTIONS 6

/* Operational states (LINK_ATTR_OPER_STATE). */
#define LINK_OPER_UNKNOWN 0
#define LINK_OPER_DOWN 2
#define LINK_OPER_DORMANT 5
#define LINK_OPER_UP 6

#ifdef __cplusplus
}
#endif

#endif
