/* The bridge multicast database over routing netlink (family 7): the message types, the
 * 8-byte message header, the 28-byte entry record and the attribute numbers of requests,
 * dumps and notifications. Shared with usr/. */
#ifndef _UAPI_VARNU_BRIDGE_MDB_H
#define _UAPI_VARNU_BRIDGE_MDB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTM_MDB_NEW 84
#define RTM_MDB_DEL 85
#define RTM_MDB_GET 86 /* dump only */

/* The routing-netlink group every database change is announced to. */
#define RTGROUP_MDB 26

struct br_mdb_msg_hdr {
    uint8_t family; /* 7 in requests and notifications, 0 in dump replies */
    uint8_t reserved1;
    uint16_t reserved2;
    uint32_t ifindex; /* the bridge */
};

/* Integers in host order; the address and the protocol in network order. */
struct br_mdb_record {
    uint32_t ifindex; /* a port's device, or the bridge for its own membership */
    uint8_t state;    /* BR_MDB_STATE_* */
    uint8_t flags;    /* BR_MDB_FLAG_* */
    uint16_t vid;
    uint8_t addr[16]; /* IPv4: the first 4 bytes, the rest 0 */
    uint16_t proto;   /* EtherType 0x0800 or 0x86DD */
    uint16_t pad;
};

#define BR_MDB_STATE_TEMPORARY 0
#define BR_MDB_STATE_PERMANENT 1

#define BR_MDB_FLAG_OFFLOADED 0x01
#define BR_MDB_FLAG_FAST_LEAVE 0x02

/* Requests (84, 85): one record. */
#define BR_MDB_ATTR_REQ_ENTRY 1
#define BR_MDB_ATTR_REQ_MAX 1

/* Dumps and notifications: the group entries and the router ports. */
#define BR_MDB_ATTR_GROUPS 1 /* nested: BR_MDB_ATTR_GROUP items */
#define BR_MDB_ATTR_ROUTERS 2 /* nested */

#define BR_MDB_ATTR_GROUP 1 /* nested: BR_MDB_ATTR_GROUP_ITEM items */
#define BR_MDB_ATTR_GROUP_ITEM 1 /* nested: a record, then (dumps) BR_MDB_ATTR_ITEM_TIMER */
#define BR_MDB_ATTR_ITEM_TIMER 1 /* u32, hundredths of a second left */

/* Router ports in dumps: one nest per port, its index (4 bytes without an attribute header),
 * then the timer and the mode. */
#define BR_MDB_ATTR_ROUTER_PORT 1
#define BR_MDB_ATTR_ROUTER_TIMER 1 /* u32, hundredths of a second left */
#define BR_MDB_ATTR_ROUTER_MODE 2 /* u8 */
/* Router notifications: the port's index (0 for none). */
#define BR_MDB_ATTR_ROUTER_IFINDEX 1

#ifdef __cplusplus
}
#endif

#endif
