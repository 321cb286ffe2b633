// Network devices as socket buffers see them.
//
// PLACEHOLDER for the device core (net/core/dev_placeholder.cpp): only the fields and calls
// that the buffer code needs — the device's name, index, private flags and feature set, the
// NAPI context's device, the GRO control block, the any-context free, the hardware-checksum
// fault report, the network-protocol look-up and the by-name look-up (no device is registered
// yet, so that one finds nothing).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct net;
struct skbuff;

// Device feature bits (a 64-bit set).
constexpr u64 DEV_FEAT_SG = 1ull << 0;
constexpr u64 DEV_FEAT_IP_CSUM = 1ull << 1;
constexpr u64 DEV_FEAT_HW_CSUM = 1ull << 3;
constexpr u64 DEV_FEAT_IPV6_CSUM = 1ull << 4;
constexpr u64 DEV_FEAT_GSO_PARTIAL = 1ull << 28;
constexpr u64 DEV_FEAT_FCOE_CRC = 1ull << 34;
constexpr unsigned DEV_FEAT_GSO_SHIFT = 16;
// The device segments every type of `gso_type` itself.
constexpr bool dev_can_segment(u64 features, u32 gso_type)
{
    u64 want = u64(gso_type) << DEV_FEAT_GSO_SHIFT;
    return (features & want) == want;
}

// private_flags: the device wants no IP alignment of receive buffers.
constexpr u32 DEV_PRIV_NO_IP_ALIGN = 1u << 31;

struct net_device {
    char name[16];
    int ifindex;
    u32 private_flags;
    u64 features;
};

struct napi_context {
    net_device* dev;
};

// The GRO control block, kept at the start of a held or arriving buffer's control area.
struct napi_gro_cb {
    skbuff* last;  // the held buffer's last chain member, or the buffer itself
    int data_offset;
    u16 flush;
    u16 count;
    u8 same_flow;
    u8 free;  // 1: free record and head; 2: free the record only (head stolen)
};
constexpr u8 GRO_FREE = 1;
constexpr u8 GRO_FREE_STOLEN_HEAD = 2;
napi_gro_cb* gro_cb(skbuff* skb);

// Frees a buffer from any context, as consumed.
void dev_consume_skb_any(skbuff* skb);
// Reports a device whose complete checksum proved wrong.
void netdev_rx_csum_fault(net_device* dev, skbuff* skb);
// The network protocol of a frame (host order), looking through VLAN tags; 0 when unknown.
u16 skb_network_protocol(skbuff* skb, int* depth);
// A device of the namespace by name (not referenced); null when there is none.
net_device* __dev_get_by_name(net* n, const char* name);

}  // namespace varnu
