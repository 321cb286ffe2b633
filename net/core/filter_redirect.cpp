// Redirects of networking programs. A program does not redirect a packet itself: its helper
// records the target in the per-CPU redirect state and returns a verdict, and the code that
// ran the program carries the redirect out: xdp_do_redirect for native XDP in drivers,
// xdp_do_generic_redirect for generic XDP, skb_run_pending_redirect after a classifier.
//
// Programs and consumers run with preemption off in softirq context, so the state needs no
// lock; only flush_map is shared with the destruction of its map (a compare-and-swap there),
// which is why every field is read and written single-copy.
#include <net/xdp.h>
#include <varnu/atomic.h>
#include <varnu/bpf.h>
#include <varnu/bpf_xdp.h>
#include <varnu/bug.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <net/errqueue.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

// One processor: one record.
bpf_redirect_info redirect_info;
// The unusable-verdict warning is printed once per boot.
bool xdp_action_warned;

constexpr u32 XDP_FRAME_SLACK = 4;  // one VLAN tag beyond MTU and link header
constexpr unsigned REDIRECT_RECURSION_LIMIT = 8;

// Device types that carry no link-layer header on transmit.
bool dev_is_mac_header_xmit(const net_device* dev)
{
    switch (dev->type) {
    case 519:    // IP over InfiniBand-style tunnels without a header
    case 768:    // IP-in-IP
    case 769:    // IPv6-in-IPv6
    case 776:    // IPv6-in-IPv4
    case 778:    // GRE over IP
    case 779:    // IPv6 GRE
    case 65534:  // no header at all
    case 65535:
        return false;
    default:
        return true;
    }
}

u32 xdp_len(const xdp_buff* xdp) { return u32(static_cast<u8*>(xdp->data_end) - static_cast<u8*>(xdp->data)); }

int fwd_len_ok(const net_device* dev, u32 len)
{
    if (!(dev->flags & IFACE_UP))
        return -ENETDOWN;
    if (len > dev->mtu + dev->hard_header_len + XDP_FRAME_SLACK)
        return -EMSGSIZE;
    return 0;
}

void clear_pending(bpf_redirect_info* ri)
{
    WRITE_ONCE(ri->target_index, 0u);
    WRITE_ONCE(ri->target_entry, static_cast<void*>(nullptr));
    WRITE_ONCE(ri->pending_map, static_cast<bpf_map*>(nullptr));
}

int redirect_egress(skbuff* skb, net_device* dev)
{
    if (unlikely(softnet.xmit_depth > REDIRECT_RECURSION_LIMIT)) {
        if (net_ratelimit())
            printk(KERN_CRIT "bpf: recursion limit reached on datapath, buggy bpf program?\n");
        kfree_skb(skb);
        return -ENETDOWN;
    }
    skb->dev = dev;
    skb->stamp = 0;
    softnet.xmit_depth++;
    const int ret = dev_queue_xmit(skb);
    softnet.xmit_depth--;
    return ret;
}

int redirect_ingress(skbuff* skb, net_device* dev)
{
    if (dev_is_mac_header_xmit(dev))
        return dev_forward_skb(dev, skb);
    // The zero-copy case: user pages must not reach another receiver.
    if (skb_rx_unpin_user_frags(skb, GFP_ATOMIC)) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    if (!is_skb_forwardable(dev, skb)) {
        atomic_inc(&dev->rx_dropped);
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    skb_scrub_packet(skb, netdev_namespace(skb->dev) != netdev_namespace(dev));
    skb->dev = dev;
    return netif_rx(skb);
}

}  // namespace

bpf_redirect_info* this_cpu_redirect_info() { return &redirect_info; }

void bpf_redirect_map_forget(bpf_map* map)
{
    bpf_redirect_info* ri = this_cpu_redirect_info();
    // A flush naming the map would use it after its free.
    bpf_map* expected = map;
    (void)try_cmpxchg(&ri->flush_map, &expected, static_cast<bpf_map*>(nullptr));
}

u64 bpf_xdp_redirect(u64 ifindex, u64 flags, u64, u64, u64)
{
    if (unlikely(flags))
        return XDP_ABORTED;
    bpf_redirect_info* ri = this_cpu_redirect_info();
    WRITE_ONCE(ri->redirect_flags, 0u);
    WRITE_ONCE(ri->target_index, u32(ifindex));
    WRITE_ONCE(ri->target_entry, static_cast<void*>(nullptr));
    WRITE_ONCE(ri->pending_map, static_cast<bpf_map*>(nullptr));
    return XDP_REDIRECT;
}

u64 bpf_skb_redirect(u64 ifindex, u64 flags, u64, u64, u64)
{
    if (unlikely(flags & ~u64(BPF_REDIRECT_INGRESS)))
        return TC_VERDICT_SHOT;
    bpf_redirect_info* ri = this_cpu_redirect_info();
    WRITE_ONCE(ri->redirect_flags, u32(flags));
    WRITE_ONCE(ri->target_index, u32(ifindex));
    return TC_VERDICT_REDIRECT;
}

u64 bpf_xdp_redirect_map(u64 map_arg, u64 key, u64 flags, u64, u64)
{
    // The two low bits name the verdict when the key finds nothing.
    if (unlikely(flags > 3))
        return XDP_ABORTED;
    auto* map = reinterpret_cast<bpf_map*>(uintptr_t(map_arg));
    void* entry = nullptr;
    switch (map->map_type) {
    case BPF_MAPTYPE_DEVMAP: entry = dev_map_lookup_entry(map, u32(key)); break;
    case BPF_MAPTYPE_DEVMAP_HASH: entry = dev_map_hash_lookup_entry(map, u32(key)); break;
    case BPF_MAPTYPE_CPUMAP: entry = cpu_map_lookup_entry(map, u32(key)); break;
    default: break;
    }
    bpf_redirect_info* ri = this_cpu_redirect_info();
    WRITE_ONCE(ri->target_entry, entry);
    if (unlikely(!entry)) {
        WRITE_ONCE(ri->pending_map, static_cast<bpf_map*>(nullptr));
        return flags;
    }
    WRITE_ONCE(ri->redirect_flags, u32(flags));
    WRITE_ONCE(ri->target_index, u32(key));
    WRITE_ONCE(ri->pending_map, map);
    return XDP_REDIRECT;
}

void xdp_do_flush_map()
{
    bpf_redirect_info* ri = this_cpu_redirect_info();
    bpf_map* map = READ_ONCE(ri->flush_map);
    if (!map)
        return;
    WRITE_ONCE(ri->flush_map, static_cast<bpf_map*>(nullptr));
    switch (map->map_type) {
    case BPF_MAPTYPE_DEVMAP:
    case BPF_MAPTYPE_DEVMAP_HASH: dev_map_flush_queues(map); break;
    case BPF_MAPTYPE_CPUMAP: cpu_map_flush_queues(map); break;
    default: break;
    }
}

int xdp_do_redirect(net_device* dev, xdp_buff* xdp, bpf_prog*)
{
    bpf_redirect_info* ri = this_cpu_redirect_info();
    bpf_map* map = READ_ONCE(ri->pending_map);
    if (map) {
        void* entry = READ_ONCE(ri->target_entry);
        clear_pending(ri);
        bpf_map* flush = READ_ONCE(ri->flush_map);
        if (flush && flush != map)
            xdp_do_flush_map();
        int err;
        switch (map->map_type) {
        case BPF_MAPTYPE_DEVMAP:
        case BPF_MAPTYPE_DEVMAP_HASH:
            err = dev_map_enqueue_frame(static_cast<bpf_dtab_netdev*>(entry), xdp, dev);
            break;
        case BPF_MAPTYPE_CPUMAP:
            err = cpu_map_enqueue_frame(static_cast<bpf_cpu_map_entry*>(entry), xdp, dev);
            break;
        case BPF_MAPTYPE_XSKMAP: err = -EOPNOTSUPP; break;
        default: err = -EBADRQC; break;
        }
        if (err)
            return err;
        WRITE_ONCE(ri->flush_map, map);
        return 0;
    }
    const u32 index = READ_ONCE(ri->target_index);
    WRITE_ONCE(ri->target_index, 0u);
    net_device* fwd = dev_get_by_index_rcu(netdev_namespace(dev), int(index));
    if (unlikely(!fwd))
        return -EINVAL;
    if (!fwd->ops || !fwd->ops->xdp_xmit)
        return -EOPNOTSUPP;
    if (int err = fwd_len_ok(fwd, xdp_len(xdp)))
        return err;
    xdp_frame* xdpf = convert_to_xdp_frame(xdp);
    if (unlikely(!xdpf))
        return -EOVERFLOW;
    void* frames[1] = {xdpf};
    const int sent = fwd->ops->xdp_xmit(fwd, 1, frames, XDP_XMIT_FLUSH);
    return sent <= 0 ? sent : 0;
}

int xdp_do_generic_redirect(net_device* dev, skbuff* skb, xdp_buff*, bpf_prog* prog)
{
    bpf_redirect_info* ri = this_cpu_redirect_info();
    bpf_map* map = READ_ONCE(ri->pending_map);
    if (map) {
        void* entry = READ_ONCE(ri->target_entry);
        clear_pending(ri);
        switch (map->map_type) {
        case BPF_MAPTYPE_DEVMAP:
        case BPF_MAPTYPE_DEVMAP_HASH:
            return dev_map_redirect_skb(static_cast<bpf_dtab_netdev*>(entry), skb, prog);
        case BPF_MAPTYPE_XSKMAP: return -ENOTSUPP;
        default: return -EBADRQC;
        }
    }
    const u32 index = READ_ONCE(ri->target_index);
    WRITE_ONCE(ri->target_index, 0u);
    net_device* fwd = dev_get_by_index_rcu(netdev_namespace(dev), int(index));
    if (unlikely(!fwd))
        return -EINVAL;
    if (int err = fwd_len_ok(fwd, skb->len))
        return err;
    skb->dev = fwd;
    generic_xdp_tx(skb, prog);
    return 0;
}

int skb_redirect_send(skbuff* skb, net_device* dev, u32 flags)
{
    if (!dev_is_mac_header_xmit(dev)) {
        // Headerless devices: the frame starts at the network header.
        const unsigned mac = unsigned(skb_network_header(skb) - skb->data);
        if (mac)
            (void)skb_pull_rcsum(skb, mac);
        skb_reset_mac_header(skb);
        skb->link_hdr_len = 0;
    } else {
        if (!skb_mac_header_was_set(skb) || skb_mac_header(skb) >= skb_network_header(skb)) {
            kfree_skb(skb);
            return -ERANGE;
        }
        // The classifier saw the buffer pulled to its network header: give the link header back.
        if (skb->data > skb_mac_header(skb)) {
            const unsigned push = unsigned(skb->data - skb_mac_header(skb));
            (void)skb_push(skb, push);
            if (skb->hdr.ip_summed == CSUM_COMPLETE)
                skb->hdr.csum = csum_add(skb->hdr.csum, csum_partial(skb->data, push, 0));
        }
    }
    return flags & BPF_REDIRECT_INGRESS ? redirect_ingress(skb, dev) : redirect_egress(skb, dev);
}

int skb_run_pending_redirect(skbuff* skb)
{
    bpf_redirect_info* ri = this_cpu_redirect_info();
    const u32 index = READ_ONCE(ri->target_index);
    const u32 flags = READ_ONCE(ri->redirect_flags);
    WRITE_ONCE(ri->target_index, 0u);
    net_device* dev = dev_get_by_index_rcu(netdev_namespace(skb->dev), int(index));
    if (unlikely(!dev)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return skb_redirect_send(skb, dev, flags);
}

void bpf_warn_invalid_xdp_action(u32 act)
{
    if (xdp_action_warned)
        return;
    xdp_action_warned = true;
    printk(KERN_WARNING "%s XDP return value %u, expect packet loss!\n",
           act <= XDP_REDIRECT ? "Driver unsupported" : "Illegal", act);
}

}  // namespace varnu
