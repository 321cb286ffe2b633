// The IPv4 protocol and offload tables: 256 slots each, indexed by the IP protocol number,
// telling reception, ICMP error delivery and segmentation offload which transport handles a
// protocol (net/ipv4/protocol.cpp).
//
// Slots hold pointers to constant records that are never copied. Writers change a slot only
// by compare-and-exchange; readers load a slot once under RCU and use that record for the
// whole operation; removal waits for the network stack's grace period, after which the
// record's code may go.
#pragma once

#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/netdev_path.h>
#include <varnu/types.h>

namespace varnu {

struct skbuff;

struct inet_protocol {
    int (*early_demux)(skbuff* skb);          // the routine in force (the receive path calls it)
    int (*early_demux_handler)(skbuff* skb);  // the protocol's own, copied in by its demux setting
    // Consumes a local packet whose data starts at the transport header: 0 or positive when
    // done, a negative protocol number to have it delivered again as that protocol.
    int (*handler)(skbuff* skb);
    int (*err_handler)(skbuff* skb, u32 info);
    // The flags word: its three most significant bits, in this order (the image lays the
    // first bit-field in the most significant bit).
    u32 no_policy : 1;   // no IPsec input policy check, no conntrack release on delivery
    u32 netns_ok : 1;    // works in every namespace: required to be installed
    u32 icmp_strict_tag_validation : 1;
    u32 : 29;
};

// Shared with the IPv6 offload table.
struct inet_offload {
    skbuff* (*gso_segment)(skbuff* skb, u64 features);
    skbuff* (*gro_receive)(list_head* held, skbuff* skb);
    int (*gro_complete)(skbuff* skb, int nhoff);
    u32 flags;
};

// The transports' offload code meets the family through its pseudo-header: the folded,
// complemented checksum of the packet's addresses, `len`, `proto` and `sum` (0 when a
// received segment whose data sum to `sum` checks out; complemented again, the sum a
// partial-checksum field holds).
using l4_pseudo_check_fn = u16 (*)(const skbuff* skb, unsigned len, u8 proto, u32 sum);
// The two families' own, over the addresses of the packet's network header
// (net/ipv4/tcp_offload.cpp, net/ipv6/tcpv6_offload.cpp).
u16 ipv4_l4_pseudo_check(const skbuff* skb, unsigned len, u8 proto, u32 sum);
u16 ipv6_l4_pseudo_check(const skbuff* skb, unsigned len, u8 proto, u32 sum);

constexpr unsigned MAX_INET_PROTOS = 256;

// The slot operations of every such table (IPv4's and IPv6's). Installs `rec` only into an
// empty slot, so that a racing second installer cannot replace a record readers already use:
// 0, or -1 when the slot is taken.
template <typename R>
int protocol_slot_install(const R** table, const R* rec, unsigned char protocol)
{
    const R* none = nullptr;
    return cmpxchg(&table[protocol], none, rec) == nullptr ? 0 : -1;
}
// Clears the slot only if it still holds `rec` (0, else -1); waits for readers in both cases,
// so that the caller may free whatever it stopped using.
template <typename R>
int protocol_slot_remove(const R** table, const R* rec, unsigned char protocol)
{
    int ret = cmpxchg(&table[protocol], rec, static_cast<const R*>(nullptr)) == rec ? 0 : -1;
    synchronize_net();
    return ret;
}

extern const inet_protocol* inet_protos[MAX_INET_PROTOS];  // RCU
extern const inet_offload* inet_offloads[MAX_INET_PROTOS];  // RCU

// 0; -1 when another record holds the slot (left as it was); -EINVAL for a record without
// netns_ok.
[[nodiscard]] int inet_add_protocol(const inet_protocol* prot, unsigned char protocol);
// 0 when `prot` was installed and is now gone, else -1. Waits for readers either way.
int inet_del_protocol(const inet_protocol* prot, unsigned char protocol);
[[nodiscard]] int inet_add_offload(const inet_offload* prot, unsigned char protocol);
int inet_del_offload(const inet_offload* prot, unsigned char protocol);

}  // namespace varnu
