// simeth: see simeth.h. The transmit of one end is the peer's "interrupt": the frame goes on
// the peer's receive queue (or first on this end's wire while a delay holds it) and the peer's
// NAPI context is scheduled; the peer's poll classifies each frame with the Ethernet type
// parser and feeds it to GRO. The driver owns a frame from start_xmit on, so it strips what
// only made sense on the sending side (socket owner, route, namespace-local marks) before the
// peer sees it.
#include "simeth.h"

#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <varnu/debugfs.h>
#include <varnu/err.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/jiffies.h>
#include <varnu/lock_guard.h>
#include <varnu/netdev_path.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u64 SIMETH_CSUM = DEV_FEAT_HW_CSUM;
constexpr u64 SIMETH_TSO = DEV_FEAT_TSO | DEV_FEAT_TSO6;
constexpr u64 SIMETH_SG = DEV_FEAT_SG | DEV_FEAT_FRAGLIST;

simeth_priv* priv_of(net_device* dev) { return static_cast<simeth_priv*>(netdev_private(dev)); }

// Puts a frame on the peer's receive queue and raises the peer's "interrupt".
void deliver_to_peer(simeth_priv* p, skbuff* skb)
{
    net_device* peer = p->peer;
    simeth_priv* pp = priv_of(peer);
    if (!netdev_started(peer) || !netdev_has_carrier(p->dev)) {
        p->stats.wire_drops++;
        kfree_skb(skb);
        return;
    }
    skb->dev = peer;
    {
        irq_save_guard irq;
        skb_queue_tail(&pp->rx_queue, skb);
    }
    napi_schedule(&pp->napi);
}

void put_on_wire(simeth_priv* p, skbuff* skb)
{
    if (!p->knobs.reorder) {
        deliver_to_peer(p, skb);
        return;
    }
    // Pairs swap places: the first waits for the second, which overtakes it.
    if (!p->held) {
        p->held = skb;
        return;
    }
    skbuff* first = p->held;
    p->held = nullptr;
    deliver_to_peer(p, skb);
    deliver_to_peer(p, first);
}

void wire_timer_fn(wheel_timer* t)
{
    simeth_priv* p = from_timer(t, &simeth_priv::wire_timer);
    for (;;) {
        skbuff* skb = p->wire.next;
        if (skb == reinterpret_cast<skbuff*>(&p->wire))
            return;
        unsigned long due = *reinterpret_cast<unsigned long*>(skb->control);
        if (time_before(jiffies, due)) {
            mod_timer(&p->wire_timer, due);
            return;
        }
        skb_unlink(skb, &p->wire);
        put_on_wire(p, skb);
    }
}

int simeth_xmit(skbuff* skb, net_device* dev)
{
    simeth_priv* p = priv_of(dev);
    netdev_tx_queue* txq = netdev_get_tx_queue(dev, skb->queue_index);
    if (p->knobs.stall) {
        // A hung transmitter: the frame stays with the stack.
        set_bit(TXQ_STATE_DRV_XOFF, &txq->state);
        return DEV_XMIT_BUSY;
    }
    u32 n = ++p->stats.tx_frames;
    dev->stats.tx_packets++;
    dev->stats.tx_bytes += skb->len;
    // What the sender attached does not cross the wire.
    skb_scrub_packet(skb, true);
    if (p->wire_tap) {
        p->wire_tap(dev, skb);
        return DEV_XMIT_SENT;
    }
    if (p->knobs.drop_every && n % p->knobs.drop_every == 0) {
        p->stats.wire_drops++;
        consume_skb(skb);
        return DEV_XMIT_SENT;
    }
    if (p->knobs.dup_every && n % p->knobs.dup_every == 0) {
        if (skbuff* copy = skb_copy(skb, GFP_ATOMIC))
            put_on_wire(p, copy);
    }
    if (p->knobs.delay) {
        *reinterpret_cast<unsigned long*>(skb->control) = jiffies + p->knobs.delay;
        skb_queue_tail(&p->wire, skb);
        if (!timer_pending(&p->wire_timer))
            mod_timer(&p->wire_timer, jiffies + p->knobs.delay);
        return DEV_XMIT_SENT;
    }
    put_on_wire(p, skb);
    return DEV_XMIT_SENT;
}

int simeth_poll(napi_context* napi, int budget)
{
    simeth_priv* p = container_of(napi, &simeth_priv::napi);
    int work = 0;
    p->stats.polls++;
    while (work < budget) {
        skbuff* skb;
        {
            irq_save_guard irq;
            skb = skb_dequeue(&p->rx_queue);
        }
        if (!skb)
            break;
        p->dev->stats.rx_packets++;
        p->dev->stats.rx_bytes += skb->len;
        skb->hdr.proto = eth_type_trans(skb, p->dev);
        p->stats.rx_frames++;
        napi_gro_receive(napi, skb);
        work++;
    }
    if (u32(work) > p->stats.max_poll_work)
        p->stats.max_poll_work = u32(work);
    if (work < budget)
        napi_complete_done(napi, work);
    return work;
}

int simeth_open(net_device* dev)
{
    napi_enable(&priv_of(dev)->napi);
    netif_carrier_on(dev);
    return 0;
}

int simeth_stop(net_device* dev)
{
    simeth_priv* p = priv_of(dev);
    napi_disable(&p->napi);
    del_timer_sync(&p->wire_timer);
    skb_queue_purge(&p->rx_queue);
    skb_queue_purge(&p->wire);
    if (p->held) {
        kfree_skb(p->held);
        p->held = nullptr;
    }
    return 0;
}

// The watchdog found a queue stopped too long: a stalled end stays stalled (the case says
// when it recovers), but the call is counted.
void simeth_tx_timeout(net_device* dev, unsigned)
{
    priv_of(dev)->stats.tx_timeouts++;
}

int simeth_change_carrier(net_device* dev, bool on)
{
    if (on)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

void* simeth_get_devlink_port(net_device* dev) { return priv_of(dev)->dl_port; }

const netdev_driver_ops simeth_ops = {
    .open = simeth_open,
    .stop = simeth_stop,
    .start_xmit = simeth_xmit,
    .set_mac_address = eth_mac_addr,
    .tx_timeout = simeth_tx_timeout,
    .change_carrier = simeth_change_carrier,
    .get_devlink_port = simeth_get_devlink_port,
};

void simeth_release(net_device* dev) { netif_napi_del(&priv_of(dev)->napi); }

// What makes a record one end of the wire.
void simeth_init_end(net_device* dev, int weight)
{
    simeth_priv* p = priv_of(dev);
    *p = {};
    p->dev = dev;
    p->weight = weight;
    skb_list_init(&p->rx_queue);
    skb_list_init(&p->wire);
    timer_setup(&p->wire_timer, wire_timer_fn, 0);
    dev->ops = &simeth_ops;
    dev->features |= DEV_FEAT_GRO | SIMETH_CSUM | SIMETH_TSO | SIMETH_SG;
    dev->changeable_features = dev->features;
    dev->vlan_inherited_features = dev->features;
    // Locally administered, unique per end: 02:53:4d:00:nn:nn.
    static u16 next_addr;
    ++next_addr;
    const u8 addr[6] = {0x02, 0x53, 0x4d, 0x00, u8(next_addr >> 8), u8(next_addr)};
    memcpy(dev->dev_addr, addr, sizeof(addr));
    netif_napi_add(dev, &p->napi, simeth_poll, weight);
    simeth_ethtool_init(dev);
}

net_device* simeth_new(net_namespace* n, int weight)
{
    net_device* dev = alloc_netdev(sizeof(simeth_priv), "sim%d", NAME_ASSIGN_ENUM, ether_setup);
    if (!dev)
        return nullptr;
    if (n)
        dev->namespace_ = n;
    simeth_init_end(dev, weight);
    dev->private_release = simeth_release;
    dev->free_on_unregister = true;
    return dev;
}

void simeth_free(net_device* dev)
{
    simeth_release(dev);
    free_netdev(dev);
}

dentry* simeth_debugfs_root;

void simeth_knobs_add(net_device* dev)
{
    if (!simeth_debugfs_root)
        simeth_debugfs_root = debugfs_create_dir("simeth", nullptr);
    simeth_priv* p = priv_of(dev);
    // Ends in different namespaces may share a name: a serial number keeps them apart.
    static unsigned serial;
    char name[32];
    snprintf(name, sizeof(name), "%u-%s", serial++, dev->name);
    dentry* d = debugfs_create_dir(name, simeth_debugfs_root);
    if (IS_ERR_OR_NULL(d))
        return;
    p->knobs_dir = d;
    debugfs_create_u32("drop_every", 0644, d, &p->knobs.drop_every);
    debugfs_create_u32("dup_every", 0644, d, &p->knobs.dup_every);
    debugfs_create_u32("delay", 0644, d, &p->knobs.delay);
    debugfs_create_bool("reorder", 0644, d, &p->knobs.reorder);
    debugfs_create_bool("stall", 0644, d, &p->knobs.stall);
    debugfs_create_u32("info_pad", 0644, d, &p->knobs.info_pad);
    debugfs_create_u32("tx_frames", 0444, d, &p->stats.tx_frames);
    debugfs_create_u32("rx_frames", 0444, d, &p->stats.rx_frames);
    debugfs_create_u32("wire_drops", 0444, d, &p->stats.wire_drops);
}

}  // namespace

simeth_priv* simeth_of(net_device* dev) { return priv_of(dev); }

void simeth_wire_deliver(net_device* dev, skbuff* skb) { deliver_to_peer(priv_of(dev), skb); }

void simeth_attach(net_device* a, net_device* b, int weight)
{
    simeth_init_end(a, weight);
    simeth_init_end(b, weight);
    priv_of(a)->peer = b;
    priv_of(b)->peer = a;
}

int simeth_create(simeth_pair* pair, net_namespace* na, net_namespace* nb, int weight)
{
    *pair = {};
    net_device* a = simeth_new(na, weight);
    net_device* b = a ? simeth_new(nb, weight) : nullptr;
    if (!b) {
        if (a)
            simeth_free(a);
        return -ENOMEM;
    }
    priv_of(a)->peer = b;
    priv_of(b)->peer = a;
    rtnl_lock();
    int err = register_netdevice(a);
    if (!err) {
        err = register_netdevice(b);
        if (err)
            unregister_netdevice(a);
    }
    if (!err) {
        err = dev_open(a, nullptr);
        if (!err)
            err = dev_open(b, nullptr);
        if (err) {
            unregister_netdevice(a);
            unregister_netdevice(b);
        }
    }
    rtnl_unlock();
    if (err)
        return err;
    pair->a = a;
    pair->b = b;
    simeth_knobs_add(a);
    simeth_knobs_add(b);
    return 0;
}

void simeth_destroy(simeth_pair* pair)
{
    if (!pair->a)
        return;
    for (net_device* d : {pair->a, pair->b}) {
        if (priv_of(d)->knobs_dir)
            debugfs_remove_recursive(priv_of(d)->knobs_dir);
        priv_of(d)->knobs_dir = nullptr;
    }
    rtnl_lock();
    unregister_netdevice(pair->a);
    unregister_netdevice(pair->b);
    rtnl_unlock();
    *pair = {};
}

void simeth_set_carrier(net_device* dev, bool on)
{
    if (on)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
}

void simeth_set_offloads(net_device* dev, bool csum, bool tso, bool sg)
{
    u64 f = dev->features & ~(SIMETH_CSUM | SIMETH_TSO | SIMETH_SG);
    if (csum)
        f |= SIMETH_CSUM;
    if (tso)
        f |= SIMETH_TSO;
    if (sg)
        f |= SIMETH_SG;
    dev->features = f;
}

int simeth_set_mtu(net_device* dev, unsigned mtu)
{
    rtnl_lock();
    int err = dev_set_mtu(dev, int(mtu));
    rtnl_unlock();
    return err;
}

void simeth_flush_wire(net_device* dev)
{
    simeth_priv* p = priv_of(dev);
    del_timer_sync(&p->wire_timer);
    while (skbuff* skb = skb_dequeue(&p->wire))
        put_on_wire(p, skb);
    if (skbuff* held = p->held) {
        p->held = nullptr;
        deliver_to_peer(p, held);
    }
}

// ---- the link type ----

namespace {

extern rtnl_link_type_ops simeth_link_ops;

constexpr nla_policy_entry simeth_data_policy[SIMETH_INFO_FILL + 1] = {
    {},
    nla_policy_of(NLA_KIND_U32),
    nla_policy_of(NLA_KIND_BINARY),
};

void simeth_link_setup(net_device* dev)
{
    ether_setup(dev);
}

int simeth_new_link(net_namespace* src, net_device* dev, nla_header** tb, nla_header** data, nl_ext_ack* extack)
{
    simeth_init_end(dev, 64);
    dev->private_release = simeth_release;
    if (data && data[SIMETH_INFO_PAD])
        priv_of(dev)->knobs.info_pad = nla_read_u32(data[SIMETH_INFO_PAD]);
    net_device* peer = simeth_new(netdev_namespace(dev), 64);
    if (!peer)
        return -ENOMEM;
    peer->link_type_ops = &simeth_link_ops;
    priv_of(dev)->peer = peer;
    priv_of(peer)->peer = dev;
    int err = register_netdevice(dev);
    if (err) {
        simeth_free(peer);
        return err;
    }
    err = register_netdevice(peer);
    if (err) {
        simeth_free(peer);
        priv_of(dev)->peer = nullptr;
        unregister_netdevice(dev);
        return err;
    }
    err = dev_open(peer, extack);
    if (err)
        return err;
    simeth_knobs_add(dev);
    simeth_knobs_add(peer);
    return 0;
}

void simeth_delete_link(net_device* dev, list_head* head)
{
    simeth_priv* p = priv_of(dev);
    net_device* peer = p->peer;
    for (net_device* d : {dev, peer}) {
        if (!d)
            continue;
        if (priv_of(d)->knobs_dir)
            debugfs_remove_recursive(priv_of(d)->knobs_dir);
        priv_of(d)->knobs_dir = nullptr;
    }
    unregister_netdevice_queue(dev, head);
    if (peer && peer->reg_state == DEV_REG_REGISTERED && list_empty(&peer->unregister_link))
        unregister_netdevice_queue(peer, head);
}

// One attribute carries the padding, so it stays below an attribute's 16-bit length.
constexpr u32 SIMETH_INFO_PAD_MAX = 65000;

u32 info_pad_of(const net_device* dev)
{
    u32 pad = static_cast<const simeth_priv*>(netdev_private(dev))->knobs.info_pad;
    return pad < SIMETH_INFO_PAD_MAX ? pad : SIMETH_INFO_PAD_MAX;
}

size_t simeth_data_size(const net_device* dev)
{
    return size_t(nla_space(int(info_pad_of(dev))));
}

int simeth_fill_data(skbuff* skb, const net_device* dev)
{
    u32 pad = info_pad_of(dev);
    if (!pad)
        return 0;
    nla_header* a = nla_reserve(skb, SIMETH_INFO_FILL, int(pad));
    if (!a)
        return -EMSGSIZE;
    memset(nla_payload(a), 0x5a, pad);
    return 0;
}

rtnl_link_type_ops simeth_link_ops = {
    .kind = "simeth",
    .priv_size = sizeof(simeth_priv),
    .setup = simeth_link_setup,
    .data_max = SIMETH_INFO_FILL,
    .data_policy = simeth_data_policy,
    .new_link = simeth_new_link,
    .delete_link = simeth_delete_link,
    .data_size = simeth_data_size,
    .fill_data = simeth_fill_data,
};

}  // namespace

int simeth_link_register()
{
    return rtnl_link_register(&simeth_link_ops);
}

void simeth_link_unregister()
{
    rtnl_link_unregister(&simeth_link_ops);
}

}  // namespace varnu
