// The loopback device "lo" of every network namespace, which hands each frame it is given
// straight back to the receive path, and the initial namespace's "blackhole_dev", which drops
// everything (routes whose device went away point at it).
#include <net/dst.h>
#include <net/errqueue.h>
#include <net/net_namespace.h>
#include <net/sch_generic.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/init.h>
#include <varnu/inet_utils.h>
#include <varnu/irqflags.h>
#include <varnu/netdev_path.h>
#include <varnu/ethtool.h>
#include <varnu/netdevice.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>

namespace varnu {

net_device* blackhole_netdev;

namespace {

// Frames and bytes looped back (one processor: one instance, read with interrupts off).
struct loopback_stats {
    u64 packets;
    u64 bytes;
};

loopback_stats* lo_stats(net_device* dev)
{
    return static_cast<loopback_stats*>(netdev_private(dev));
}

// The frame leaves its socket and keeps a route entry of its own.
void lo_detach(skbuff* skb)
{
    if (skb->destructor) {
        skb->destructor(skb);
        skb->destructor = nullptr;
    }
    skb->sk = nullptr;
    if (skb->dst_ref & 1ul) {
        dst* d = skb_dst(skb);
        skb->dst_ref = d && dst_hold_safe(d) ? reinterpret_cast<unsigned long>(d) : 0;
    }
}

int loopback_xmit(skbuff* skb, net_device* dev)
{
    // The frame is as good as on the wire: the sender's stamp is taken before it loses its
    // owner.
    skb_tx_timestamp(skb);
    lo_detach(skb);
    skb->hdr.proto = eth_type_trans(skb, dev);
    unsigned len = skb->len;
    if (netif_rx(skb) == NET_RX_SUCCESS) {
        loopback_stats* st = lo_stats(dev);
        st->packets++;
        st->bytes += len;
    }
    return DEV_XMIT_SENT;
}

void loopback_get_stats64(net_device* dev, device_stats64* stats)
{
    unsigned long flags = local_irq_save();
    u64 packets = lo_stats(dev)->packets;
    u64 bytes = lo_stats(dev)->bytes;
    local_irq_restore(flags);
    stats->rx_packets = packets;
    stats->tx_packets = packets;
    stats->rx_bytes = bytes;
    stats->tx_bytes = bytes;
}

const netdev_driver_ops loopback_ops = {
    .init = nullptr,
    .uninit = nullptr,
    .open = nullptr,
    .stop = nullptr,
    .start_xmit = loopback_xmit,
    .features_check = nullptr,
    .select_queue = nullptr,
    .change_rx_flags = nullptr,
    .set_rx_mode = nullptr,
    .set_mac_address = eth_mac_addr,
    .validate_addr = nullptr,
    .do_ioctl = nullptr,
    .set_config = nullptr,
    .change_mtu = nullptr,
    .neigh_setup = nullptr,
    .tx_timeout = nullptr,
    .get_stats64 = loopback_get_stats64,
};

constexpr u64 LO_HW_FEATURES = DEV_FEAT_TSO | DEV_FEAT_TSO_ECN | DEV_FEAT_TSO_MANGLEID |
                               DEV_FEAT_TSO6 | DEV_FEAT_GSO_SCTP;
constexpr u64 LO_FEATURES = LO_HW_FEATURES | DEV_FEAT_SG | DEV_FEAT_HW_CSUM | DEV_FEAT_HIGHDMA |
                            DEV_FEAT_FRAGLIST | DEV_FEAT_VLAN_CHALLENGED | DEV_FEAT_LLTX |
                            DEV_FEAT_NETNS_LOCAL | DEV_FEAT_SCTP_CRC | DEV_FEAT_RXCSUM |
                            DEV_FEAT_LOOPBACK;

// What both devices share; the loopback device adds its MTU and link header.
void gen_lo_setup(net_device* dev, unsigned mtu, const netdev_driver_ops* ops,
                  const varnu::header_ops* hdr_ops)
{
    dev->mtu = mtu;
    dev->hard_header_len = 14;
    dev->min_header_len = 14;
    dev->addr_len = 6;
    dev->tx_queue_len = 0;  // no queue
    dev->type = HWTYPE_LOOPBACK;
    dev->flags = IFACE_LOOPBACK;
    dev->private_flags |= DEV_PRIV_NO_QUEUE;
    dev->private_flags &= ~(DEV_PRIV_XMIT_DST_RELEASE | DEV_PRIV_XMIT_DST_RELEASE_PERM);
    dev->changeable_features = LO_HW_FEATURES;
    dev->features = LO_FEATURES;
    dev->header_ops = hdr_ops;
    dev->ops = ops;
}

// The link of the loopback device is always up.
const ethtool_device_ops loopback_ethtool_ops = {
    .query_link_up = ethtool_op_get_link,
};

void loopback_setup(net_device* dev)
{
    gen_lo_setup(dev, 65536, &loopback_ops, &eth_header_ops);
    dev->ethtool_ops = &loopback_ethtool_ops;
    dev->free_on_unregister = true;
}

int loopback_net_init(net_namespace* n)
{
    net_device* dev = alloc_netdev(sizeof(loopback_stats), "lo", NAME_ASSIGN_UNKNOWN, loopback_setup);
    if (!dev)
        return -ENOMEM;
    dev->namespace_ = n;
    int err = register_netdev(dev);
    if (err) {
        free_netdev(dev);
        if (n == &init_net)
            panic("loopback: Failed to register netdevice: %d\n", err);
        return err;
    }
    BUG_ON(dev->ifindex != 1);
    n->loopback_dev = dev;
    return 0;
}

pernet_ops loopback_net_ops = {
    .list = {},
    .init = loopback_net_init,
    .pre_exit = nullptr,
    .exit = nullptr,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

// ---- the blackhole device ----

int blackhole_netdev_xmit(skbuff* skb, net_device*)
{
    kfree_skb(skb);
    if (net_ratelimit())
        printk(KERN_WARNING "%s(): Dropping skb.\n", "blackhole_netdev_xmit");
    return DEV_XMIT_SENT;
}

const netdev_driver_ops blackhole_netdev_ops = {
    .init = nullptr,
    .uninit = nullptr,
    .open = nullptr,
    .stop = nullptr,
    .start_xmit = blackhole_netdev_xmit,
};

void blackhole_netdev_setup(net_device* dev)
{
    gen_lo_setup(dev, 68, &blackhole_netdev_ops, nullptr);
}

}  // namespace

int loopback_register_ops()
{
    return register_pernet_device(&loopback_net_ops);
}

int blackhole_netdev_init()
{
    blackhole_netdev = alloc_netdev(0, "blackhole_dev", NAME_ASSIGN_UNKNOWN, blackhole_netdev_setup);
    if (!blackhole_netdev)
        return -ENOMEM;
    rtnl_lock();
    netdev_init_qdiscs(blackhole_netdev);
    dev_activate(blackhole_netdev);
    rtnl_unlock();
    blackhole_netdev->flags |= IFACE_UP | IFACE_RUNNING;
    blackhole_netdev->namespace_ = &init_net;
    return 0;
}

}  // namespace varnu
