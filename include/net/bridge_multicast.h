// What the bridge's multicast snooping tells other kernel code (drivers and protocols on a
// bridge port): whether snooping is on, whether the bridge is a multicast router, whether a
// querier is heard, and the groups joined behind the other ports.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct net_device;

// Zero the whole record before filling it: it is compared as 20 bytes.
struct br_group_addr {
    union {
        u8 raw[16];
        u32 ip4;  // network order, then 12 zero bytes
        u8 ip6[16];
    } dst;
    u16 proto;  // EtherType, host order: ETH_TYPE_IPV4 or ETH_TYPE_IPV6
    u16 vid;    // 0 without VLAN
};
static_assert(sizeof(br_group_addr) == 20);

// One group of br_multicast_list_adjacent's list; the caller frees each with kfree.
struct br_mc_group_item {
    list_head list;
    br_group_addr addr;
};

// `brdev` is a bridge device.
bool br_multicast_enabled(const net_device* brdev);
bool br_multicast_router(const net_device* brdev);
// `dev` is any device; false unless it is a bridge port. `proto`: an EtherType, host order.
bool br_multicast_has_querier_anywhere(const net_device* dev, int proto);
bool br_multicast_has_querier_adjacent(const net_device* dev, int proto);
// Appends the groups of every other port of the bridge; the number added.
int br_multicast_list_adjacent(net_device* dev, list_head* out);

}  // namespace varnu
