// The bridge device: its setup and default values, device and ethtool operations, creation and
// removal. The bridge record is the device's private area; everything here that changes it
// runs under RTNL (configuration) or the bridge lock (the address and the bridge id).
#include "br_private.h"

#include <net/net_namespace.h>
#include <uapi/varnu/sockios.h>
#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/cpumask.h>
#include <varnu/etherdevice.h>
#include <varnu/ethtool.h>
#include <varnu/if_ether.h>
#include <varnu/jiffies.h>
#include <varnu/netdev_path.h>
#include <varnu/percpu.h>
#include <varnu/random.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr unsigned BR_MAX_MTU = 65535;
constexpr int BR_METRIC_MTU = 2;  // the MTU metric's number (slot 1)

// The fake route's metrics: all zero but the MTU. Never written (the route's metrics stay
// read-only: its copy-on-write gives nothing).
const u32 br_fake_metrics[DST_METRIC_COUNT] = {0, 1500};
static_assert(BR_METRIC_MTU - 1 == 1);

u32* br_fake_cow_metrics(dst*, unsigned long) { return nullptr; }
void br_fake_update_pmtu(dst*, sock*, skbuff*, u32, bool) {}
void br_fake_redirect(dst*, sock*, skbuff*) {}
neighbour* br_fake_neigh_lookup(const dst*, skbuff*, const void*) { return nullptr; }

dst_family_ops br_fake_dst_ops = {
    .family = 2,  // IPv4
    .path_mtu = br_fake_route_mtu,
    .cow_metrics = br_fake_cow_metrics,
    .pmtu_changed = br_fake_update_pmtu,
    .redirect_seen = br_fake_redirect,
    .next_hop_lookup = br_fake_neigh_lookup,
};

// The route lives inside the bridge record: it holds no reference on the device and is never
// counted among the family's entries.
void br_fake_route_init(br_bridge* br)
{
    dst* d = &br->fake_rtable.dst;
    atomic_set(&d->refcnt, 1);
    d->netdev = br->dev;
    d->family_ops = &br_fake_dst_ops;
    d->metrics_word = reinterpret_cast<unsigned long>(br_fake_metrics) | DST_METRICS_READ_ONLY;
    d->flags = DST_NO_TRANSFORM | DST_FAKE_ROUTE;
    d->input_fn = dst_discard_in;
    d->output_fn = dst_discard_out;
}

// Offers a value to a metric of the fake route: a read-only block is first copied through the
// family, which for the fake route refuses, so the shared block never changes.
void br_fake_route_metric_set(br_bridge* br, int metric, u32 value)
{
    dst* d = &br->fake_rtable.dst;
    u32* m = dst_metrics_ptr(d);
    if (dst_metrics_read_only(d))
        m = d->family_ops->cow_metrics(d, d->metrics_word);
    if (m)
        m[metric - 1] = value;
}

void br_txq_start(net_device* dev)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++)
        clear_bit(TXQ_STATE_DRV_XOFF, &dev->tx_queues[i].state);
}

int br_netdev_init(net_device* dev)
{
    br_bridge* br = br_from_dev(dev);
    br->stats = alloc_percpu<br_cpu_counters>();
    if (!br->stats)
        return -ENOMEM;
    int err = br_fdb_table_setup(br);
    if (err)
        goto free_stats;
    err = br_mcast_hash_init(br);
    if (err)
        goto free_fdb;
    err = br_vlan_master_init(br);
    if (err)
        goto free_mdb;
    err = br_mcast_counters_init(br);
    if (err)
        goto free_vlan;
    return 0;

free_vlan:
    br_vlan_master_flush(br);
free_mdb:
    br_mcast_hash_fini(br);
free_fdb:
    br_fdb_table_teardown(br);
free_stats:
    free_percpu(br->stats);
    br->stats = nullptr;
    return err;
}

void br_netdev_uninit(net_device* dev)
{
    br_bridge* br = br_from_dev(dev);
    br_mcast_bridge_flush(br);
    br_mcast_counters_fini(br);
    br_vlan_master_flush(br);
    br_mcast_hash_fini(br);
    br_fdb_table_teardown(br);
    free_percpu(br->stats);
    br->stats = nullptr;
}

int br_netdev_open(net_device* dev)
{
    br_bridge* br = br_from_dev(dev);
    netdev_update_features(dev);
    br_txq_start(dev);
    br_stp_bridge_enable(br);
    br_mcast_bridge_open(br);
    if (br_opt_get(br, BROPT_MULTICAST_SNOOPING))
        br_mcast_snoopers_join(br);
    return 0;
}

int br_netdev_stop(net_device* dev)
{
    br_bridge* br = br_from_dev(dev);
    br_stp_bridge_disable(br);
    br_mcast_bridge_stop(br);
    if (br_opt_get(br, BROPT_MULTICAST_SNOOPING))
        br_mcast_snoopers_leave(br);
    netif_tx_stop_all_queues(dev);
    return 0;
}

void br_netdev_rx_flags(net_device* dev, int change)
{
    if (change & int(IFACE_PROMISC))
        br_promisc_recompute(br_from_dev(dev));
}

// The bridge's forwarding does not depend on the address filters of its own device.
void br_netdev_rx_mode(net_device*) {}

int br_netdev_set_mac(net_device* dev, void* p)
{
    const u8* addr = static_cast<const netif_hwaddr*>(p)->data;
    if (!is_valid_ether_addr(addr))
        return -EADDRNOTAVAIL;
    // Before registration the forwarding database does not exist yet.
    if (dev->reg_state != DEV_REG_REGISTERED)
        return -EBUSY;
    br_bridge* br = br_from_dev(dev);
    spin_lock_bh_guard g(&br->lock);
    if (!ether_addr_equal(dev->dev_addr, addr))
        br_stp_bridge_addr_change(br, addr);
    return 0;
}

int br_netdev_set_mtu(net_device* dev, int new_mtu)
{
    br_bridge* br = br_from_dev(dev);
    dev->mtu = unsigned(new_mtu);
    br_option_set(br, BROPT_MTU_SET_BY_USER, true);
    br_fake_route_metric_set(br, BR_METRIC_MTU, u32(new_mtu));
    return 0;
}

void br_netdev_stats64(net_device* dev, device_stats64* stats)
{
    br_bridge* br = br_from_dev(dev);
    netdev_stats_to_stats64(stats, &dev->stats);
    u64 rx_packets = 0, rx_bytes = 0, tx_packets = 0, tx_bytes = 0;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        const br_cpu_counters* c = per_cpu_ptr(br->stats, cpu);
        u64 rxp, rxb, txp, txb;
        unsigned start;
        do {
            start = read_seqcount_begin(&c->syncp);
            rxp = c->rx_packets;
            rxb = c->rx_bytes;
            txp = c->tx_packets;
            txb = c->tx_bytes;
        } while (read_seqcount_retry(&c->syncp, start));
        rx_packets += rxp;
        rx_bytes += rxb;
        tx_packets += txp;
        tx_bytes += txb;
    }
    stats->rx_packets = rx_packets;
    stats->rx_bytes = rx_bytes;
    stats->tx_packets = tx_packets;
    stats->tx_bytes = tx_bytes;
}

int br_netdev_add_slave(net_device* dev, net_device* slave, nl_ext_ack* extack)
{
    return br_port_enslave(dev, slave, extack);
}

int br_netdev_del_slave(net_device* dev, net_device* slave)
{
    return br_port_release(dev, slave);
}

void br_ethtool_drvinfo(net_device*, ethtool_driver_info_rec* info)
{
    (void)strscpy(info->driver, "bridge", sizeof(info->driver));
    (void)strscpy(info->version, "2.3", sizeof(info->version));
    (void)strscpy(info->firmware_version, "N/A", sizeof(info->firmware_version));
    (void)strscpy(info->bus_name, "N/A", sizeof(info->bus_name));
}

const ethtool_device_ops br_ethtool_ops = {
    .query_driver_info = br_ethtool_drvinfo,
    .query_link_up = ethtool_op_get_link,
};

const device_kind br_device_kind = {
    .name = "bridge",
};

// Everything the device layer may offload for the bridge's ports.
constexpr u64 BR_COMMON_FEATURES = DEV_FEAT_SG | DEV_FEAT_HW_CSUM | DEV_FEAT_HIGHDMA | DEV_FEAT_FRAGLIST |
                                   DEV_FEAT_GSO_MASK;
constexpr u64 BR_FEATURES = BR_COMMON_FEATURES | DEV_FEAT_LLTX | DEV_FEAT_NETNS_LOCAL |
                            DEV_FEAT_HW_VLAN_CTAG_TX | DEV_FEAT_HW_VLAN_STAG_TX;
constexpr u64 BR_HW_FEATURES = BR_FEATURES & ~(DEV_FEAT_LLTX | DEV_FEAT_NETNS_LOCAL);

// The forwarding path through the bridge: to the port behind the destination address.
int br_netdev_flow_offload_path(netdev_path_ctx* ctx, void* path)
{
    if (!(ctx->flags & BR_PATH_ADDRS_VALID))
        return -EINVAL;
    br_bridge* br = br_from_dev(ctx->dev);
    rcu_read_lock();
    bridge_fdb_entry* f = br_fdb_lookup(br, ctx->daddr, ctx->vlan_id);
    bridge_port* dst = f ? READ_ONCE(f->dst) : nullptr;
    if (!dst) {
        rcu_read_unlock();
        return -ENOENT;
    }
    net_device* pdev = dst->dev;
    rcu_read_unlock();
    ctx->dev = pdev;
    if (!pdev->ops || !pdev->ops->flow_offload_check)
        return 0;
    return pdev->ops->flow_offload_check(ctx, path);
}

}  // namespace

void br_fake_route_counter_reset()
{
    br_fake_dst_ops.entry_count = 0;
}

unsigned br_fake_route_mtu(const dst* d)
{
    return d->netdev->mtu;
}

const netdev_driver_ops br_netdev_ops = {
    .init = br_netdev_init,
    .uninit = br_netdev_uninit,
    .open = br_netdev_open,
    .stop = br_netdev_stop,
    .start_xmit = br_netdev_xmit,
    .features_check = passthru_features_check,
    .change_rx_flags = br_netdev_rx_flags,
    .set_rx_mode = br_netdev_rx_mode,
    .set_mac_address = br_netdev_set_mac,
    .do_ioctl = br_netdev_ioctl,
    .change_mtu = br_netdev_set_mtu,
    .get_stats64 = br_netdev_stats64,
    .add_slave = br_netdev_add_slave,
    .del_slave = br_netdev_del_slave,
    .fix_features = br_features_fold,
    .fdb_add = br_fdb_neigh_add,
    .fdb_del = br_fdb_neigh_del,
    .fdb_dump = br_fdb_neigh_dump,
    .fdb_get = br_fdb_neigh_get,
    .bridge_setlink = br_bridge_setlink,
    .bridge_getlink = br_bridge_getlink,
    .bridge_dellink = br_bridge_dellink,
    .flow_offload_check = br_netdev_flow_offload_path,
};

void br_setup_netdev(net_device* dev)
{
    br_bridge* br = br_from_dev(dev);

    u8 addr[BR_ADDR_LEN];
    get_random_bytes(addr, sizeof(addr));
    addr[0] &= 0xfe;  // not multicast
    addr[0] |= 0x02;  // locally administered

    ether_setup(dev);
    memcpy(dev->dev_addr, addr, BR_ADDR_LEN);
    dev->addr_assign_type = ADDR_ASSIGN_RANDOM;
    dev->ops = &br_netdev_ops;
    dev->ethtool_ops = &br_ethtool_ops;
    dev->device.type = &br_device_kind;
    dev->private_flags |= DEV_PRIV_EBRIDGE | DEV_PRIV_NO_QUEUE;
    dev->max_mtu = BR_MAX_MTU;
    // The carrier follows the ports: on while one of them forwards, so none at first.
    set_bit(DEV_STATE_NOCARRIER, &dev->state);
    dev->free_on_unregister = true;  // the private area goes with the device

    dev->features = BR_FEATURES;
    dev->changeable_features = BR_HW_FEATURES;
    dev->vlan_inherited_features = BR_COMMON_FEATURES;

    list_init(&br->port_list);
    br->dev = dev;
    spin_lock_init(&br->lock);
    spin_lock_init(&br->hash_lock);
    br->root_id.prio[0] = 0x80;
    br->root_id.prio[1] = 0x00;
    br->bridge_id.prio[0] = 0x80;
    br->bridge_id.prio[1] = 0x00;
    // The ids keep a zero address until the first port comes.
    memset(br->root_id.addr, 0, BR_ADDR_LEN);
    memset(br->bridge_id.addr, 0, BR_ADDR_LEN);
    br->topology_change_detected = 0;
    br->root_path_cost = 0;
    static constexpr u8 stp_group[BR_ADDR_LEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
    memcpy(br->group_addr, stp_group, BR_ADDR_LEN);
    br->group_fwd_mask = 0;
    hlist_init(&br->fdb_list);
    br->max_age = br->bridge_max_age = 20 * HZ;
    br->hello_time = br->bridge_hello_time = 2 * HZ;
    br->forward_delay = br->bridge_forward_delay = 15 * HZ;
    br->ageing_time = br->bridge_ageing_time = 300 * HZ;

    br_fake_route_init(br);
    br_stp_timers_init(br);
    br_mcast_bridge_init(br);
    INIT_DELAYED_WORK(&br->gc_work, br_fdb_expire_work);
}

int br_bridge_create(net_namespace* ns, const char* name)
{
    net_device* dev = alloc_netdev(sizeof(br_bridge), name, NAME_ASSIGN_UNKNOWN, br_setup_netdev);
    if (!dev)
        return -ENOMEM;
    dev->namespace_ = ns;
    dev->link_type_ops = &br_link_type_ops;
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    if (err)
        free_netdev(dev);
    return err;
}

void br_bridge_destroy(net_device* dev, list_head* head)
{
    br_bridge* br = br_from_dev(dev);
    for (bridge_port* p : list_entries_safe(&br->port_list, &bridge_port::list))
        br_port_teardown(p);
    br_neigh_suppress_recompute(br);
    br_fdb_delete_port_entries(br, nullptr, 0, true);
    cancel_delayed_work_sync(&br->gc_work);
    br_sysfs_bridge_remove(dev);
    unregister_netdevice_queue(dev, head);
}

int br_bridge_remove_by_name(net_namespace* ns, const char* name)
{
    rtnl_lock();
    int err = 0;
    net_device* dev = __dev_get_by_name(ns, name);
    if (!dev)
        err = -ENXIO;
    else if (!netif_is_bridge_master(dev))
        err = -EPERM;
    else if (dev->flags & IFACE_UP)
        err = -EBUSY;
    else
        br_bridge_destroy(dev, nullptr);
    rtnl_unlock();
    return err;
}

}  // namespace varnu
