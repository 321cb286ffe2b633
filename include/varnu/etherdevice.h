// Ethernet devices: the link-header operations record and its Ethernet instance, the receive
// classifier every Ethernet driver calls, the Ethernet defaults of a device, its allocators
// and the MAC-address helpers.
#pragma once

#include <varnu/byteorder.h>
#include <varnu/if_ether.h>
#include <varnu/string.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct list_head;
struct protocol_offload;
struct net_device;
struct neighbour;
struct header_cache;
struct skbuff;
struct sockaddr;

// One per link type; a device points to its record through `header_ops`.
struct header_ops {
    // Pushes and fills the link header: its length, or minus its length while the destination
    // is still missing. `type` is in host order.
    int (*create)(skbuff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr, unsigned len);
    int (*parse)(const skbuff* skb, u8* haddr);
    // Fills a neighbour's cached header: 0, or -1 when this type cannot be cached. `type` is in
    // network order.
    int (*cache)(const neighbour* neigh, header_cache* hh, u16 type);
    void (*cache_update)(header_cache* hh, const net_device* dev, const u8* haddr);
    bool (*validate)(const char* ll_header, unsigned len);
    u16 (*parse_protocol)(const skbuff* skb);
};

extern const header_ops eth_header_ops;

u16 eth_type_trans(skbuff* skb, net_device* dev);
// Start-up: the Ethernet GRO offload.
int eth_offload_start();
int eth_header(skbuff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr, unsigned len);
int eth_header_parse(const skbuff* skb, u8* haddr);
int eth_header_cache(const neighbour* neigh, header_cache* hh, u16 type);
void eth_header_cache_update(header_cache* hh, const net_device* dev, const u8* haddr);
u16 eth_header_parse_protocol(const skbuff* skb);

[[nodiscard]] int eth_prepare_mac_addr_change(net_device* dev, const void* addr);
void eth_commit_mac_addr_change(net_device* dev, const void* addr);
[[nodiscard]] int eth_mac_addr(net_device* dev, void* addr);
[[nodiscard]] int eth_validate_addr(net_device* dev);
int eth_change_mtu(net_device* dev, int new_mtu);
void ether_setup(net_device* dev);
[[nodiscard]] net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned txqs, unsigned rxqs);
[[nodiscard]] inline net_device* alloc_etherdev(int sizeof_priv)
{
    return alloc_etherdev_mqs(sizeof_priv, 1, 1);
}
[[nodiscard]] net_device* devm_alloc_etherdev_mqs(device* owner, int sizeof_priv, unsigned txqs, unsigned rxqs);
int sysfs_format_mac(char* buf, const u8* addr, int len);
unsigned eth_get_headlen(const net_device* dev, const void* data, unsigned len);

// GRO of frames carried inside another packet (transparent Ethernet bridging).
skbuff* eth_gro_receive(list_head* held, skbuff* skb);
int eth_gro_complete(skbuff* skb, int nhoff);
extern protocol_offload eth_packet_offload;

inline bool is_multicast_ether_addr(const u8* addr)
{
    return addr[0] & 0x01;
}
inline bool is_zero_ether_addr(const u8* addr)
{
    return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}
inline bool is_broadcast_ether_addr(const u8* addr)
{
    return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}
inline bool is_valid_ether_addr(const u8* addr)
{
    return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}
inline bool ether_addr_equal(const u8* a, const u8* b)
{
    // A word and a half-word from each side, at whatever alignment the header has: every
    // received frame's destination is compared here, and a call of memcmp costs more.
    u32 high = get_unaligned<u32>(a) ^ get_unaligned<u32>(b);
    u16 low = u16(get_unaligned<u16>(a + 4) ^ get_unaligned<u16>(b + 4));
    return (high | low) == 0;
}
inline void ether_addr_copy(u8* dst, const u8* src)
{
    memcpy(dst, src, ETH_ADDR_LEN);
}
// Whether `a` and `b` differ anywhere outside the bits set in `mask` (6 bytes each).
inline bool ether_addr_differs_masked(const u8* a, const u8* b, const u8* mask)
{
    for (unsigned i = 0; i < ETH_ADDR_LEN; i += 2) {
        u16 diff = u16(get_unaligned<u16>(a + i) ^ get_unaligned<u16>(b + i));
        if (diff & u16(~get_unaligned<u16>(mask + i)))
            return true;
    }
    return false;
}

// The device's "mac-address" NVMEM cell: 0 with the six bytes copied out, the cell's error,
// or -EINVAL when the cell is not six bytes of a usable address.
[[nodiscard]] int nvmem_get_mac_address(device* dev, void* addrbuf);
// A driver's station address: the device tree's for the device's node (of_get_mac_address),
// else the platform's; 0 with the six bytes copied out, or -ENODEV when neither has one.
[[nodiscard]] int eth_platform_get_mac_address(device* dev, u8* mac_addr);

}  // namespace varnu
