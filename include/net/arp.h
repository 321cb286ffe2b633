// ARP: the IPv4 neighbour table `arp_tbl` on the neighbour engine, the requests and replies it
// sends, the receive path of EtherType 0x0806 (answers for local addresses and, as a proxy, for
// others; table updates from what it hears), the three ARP-table ioctls, /proc/net/arp and the
// device events that touch the table.
//
// Contexts: reception, solicitation, error reports and proxy re-processing run in bottom-half
// context; the ioctls run in process context under RTNL, as do device events. Entries are read
// and changed only through the neighbour layer, which locks each entry.
#pragma once

#include <net/neighbour.h>
#include <uapi/varnu/if_arp.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct dst;
struct net_device;
struct net_namespace;
struct notifier_block;
struct packet_handler;
struct pernet_ops;
struct sock;
struct skbuff;
struct seq_operations;

// The IPv4 neighbour table: neighbour table number 0, keys of 4 bytes (network order).
extern neigh_table arp_tbl;

extern const neigh_resolver_ops arp_direct_neigh_ops;
extern const neigh_resolver_ops arp_generic_neigh_ops;
extern const neigh_resolver_ops arp_cached_neigh_ops;

extern packet_handler arp_packet_handler;
extern pernet_ops arp_pernet_ops;
extern notifier_block arp_netdev_notifier;
extern const seq_operations arp_proc_seq_ops;

// The bytes of an ARP packet on a device of `type` with `hln`-byte addresses.
constexpr unsigned arp_packet_len(u16 type, unsigned hln)
{
    return type == ARP_HW_IEEE1394 ? 8 + hln + 8 : 8 + 2 * (hln + 4);
}

// The fixed head of an ARP packet (network order); the addresses follow.
struct arp_header {
    u16 hw_type;
    u16 proto_type;
    u8 hw_len;
    u8 proto_len;
    u16 op;
};
static_assert(sizeof(arp_header) == 8);

// Builds a packet of operation `type`, link protocol `ptype` (host order): null on failure.
// IPv4 addresses in network order; a null src_hw is the device address, a null dest_hw the
// device broadcast address, a null target_hw zeros.
[[nodiscard]] skbuff* arp_create(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw,
                                 const u8* src_hw, const u8* target_hw);
// Sends a built packet through the ARP output hook.
void arp_xmit(skbuff* skb);
int arp_xmit_continue(net_namespace* net, sock* sk, skbuff* skb);
// Builds and sends; a route, when given, is referenced and travels with the packet.
void arp_send_with_dst(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw,
                       const u8* src_hw, const u8* target_hw, dst* route);
// The same without a route; nothing on a device with the no-ARP flag.
void arp_send(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw,
              const u8* src_hw, const u8* target_hw);

// The link-layer address of multicast group `addr` on `dev` into `hw_out`: 0, or -EINVAL when
// the device type has no mapping and `dir` is 0.
[[nodiscard]] int arp_multicast_map(u32 addr, u8* hw_out, const net_device* dev, int dir);

// The ARP-table ioctls (NETIOC_DEL_ARP, NETIOC_GET_ARP, NETIOC_SET_ARP) of a PF_INET socket.
[[nodiscard]] int arp_ioctl_request(net_namespace* net, unsigned cmd, void __user* arg);

// Forgets every entry of a device going down.
void arp_device_down(net_device* dev);
int arp_netdev_notify(notifier_block* nb, unsigned long event, void* info);

// The table's callbacks.
u32 arp_neigh_hash(const void* key, const net_device* dev, const u32* hash_rnd);
// arp_neigh_hash of a key already in a register: the IPv4 output's lookup computes it in line.
inline u32 arp_hash_of(u32 key, const net_device* dev, const u32* hash_rnd)
{
    return (key ^ u32(reinterpret_cast<uintptr_t>(dev))) * hash_rnd[0];
}
bool arp_neigh_key_match(const neighbour* n, const void* key);
int arp_key_is_multicast(const void* key);
int arp_neigh_construct(neighbour* n);
void arp_proxy_requeue(skbuff* skb);
void arp_solicit_neigh(neighbour* n, skbuff* skb);
void arp_report_unresolved(neighbour* n, skbuff* skb);

// Reception: 0 consumed, 1 dropped.
int arp_receive(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev);
int arp_handle_packet(net_namespace* net, sock* sk, skbuff* skb);

// /proc/net/arp of a namespace.
[[nodiscard]] int arp_proc_net_init(net_namespace* net);
void arp_proc_net_exit(net_namespace* net);

// Start-up, in this order: the table as neighbour table 0, the packet handler, the
// per-namespace operations, the default parameters' sysctl directory, the device notifier.
[[nodiscard]] int arp_init();

}  // namespace varnu
