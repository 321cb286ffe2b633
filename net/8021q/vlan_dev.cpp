// The VLAN device itself: setup and init from its lower device, open and stop with the
// lower device's address lists, transmit with the tag, the link-layer header operations,
// the priority maps and flags, statistics and the ethtool view.
//
// Transmit runs without the device's transmit lock, concurrently with configuration: the
// egress map is read without locks, so an entry is complete before it is linked. All other
// operations run under RTNL.
#include <net/net_namespace.h>
#include <net/sch_generic.h>
#include <uapi/varnu/sockios.h>
#include <varnu/byteorder.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/ethtool.h>
#include <varnu/irqflags.h>
#include <varnu/netdev_path.h>
#include <varnu/percpu.h>
#include <varnu/phy.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "vlan.h"

namespace varnu {

namespace {

constexpr int IOCTL_MII_GET_PHY = 0x8947;
constexpr int IOCTL_MII_GET_REG = 0x8948;
constexpr int IOCTL_MII_SET_REG = 0x8949;
constexpr int IOCTL_HW_TSTAMP_SET = 0x89b0;
constexpr int IOCTL_HW_TSTAMP_GET = 0x89b1;

// Features a VLAN device offers over any lower device: checksums, scatter-gather, fragment
// lists, software segmentation, high DMA, SCTP CRC and FCoE.
constexpr u64 VLAN_HW_FEATURES = 0x4ffd0069ull | (0x1cull << 32);
// What fix_features keeps of the request whatever the lower device does.
constexpr u64 VLAN_SOFT_FEATURES = 0x401d4800ull;
constexpr u64 VLAN_OFFLOAD_FEATURES = DEV_FEAT_HW_VLAN_CTAG_TX | DEV_FEAT_HW_VLAN_CTAG_RX |
                                      DEV_FEAT_HW_VLAN_CTAG_FILTER | DEV_FEAT_HW_VLAN_STAG_TX |
                                      DEV_FEAT_HW_VLAN_STAG_RX | DEV_FEAT_HW_VLAN_STAG_FILTER;
constexpr u64 FCOE_FEATURES = DEV_FEAT_FCOE_CRC | DEV_FEAT_FCOE_MTU | DEV_FEAT_FSO;
constexpr u64 CSUM_FEATURES = DEV_FEAT_IP_CSUM | DEV_FEAT_HW_CSUM | DEV_FEAT_IPV6_CSUM;
constexpr u64 GSO_TUNNEL_FEATURES = DEV_FEAT_GSO_GRE | DEV_FEAT_GSO_GRE_CSUM | DEV_FEAT_GSO_IPXIP4 |
                                    DEV_FEAT_GSO_IPXIP6 | DEV_FEAT_GSO_UDP_TUNNEL |
                                    DEV_FEAT_GSO_UDP_TUNNEL_CSUM;

vlan_dev_state* st(const net_device* dev) { return vlan_dev_state_of(dev); }

u16 tx_tci(const net_device* dev, const skbuff* skb)
{
    return u16(st(dev)->vlan_id | vlan_egress_tag_bits(dev, skb->hdr.priority));
}

int vlan_hdr_create(skbuff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr, unsigned len)
{
    vlan_dev_state* vs = st(dev);
    bool pushed = false;
    if (!(vs->flags & VLAN_FLAG_REORDER_HDR)) {
        u8* vh = skb_push(skb, VLAN_HLEN);
        put_unaligned_be16(tx_tci(dev, skb), vh);
        // 802.3 and 802.2 frames carry their length where the type would be.
        put_unaligned_be16(type == ETH_TYPE_8023 || type == ETH_TYPE_8022 ? u16(len) : type, vh + 2);
        skb->hdr.proto = vs->proto;
        type = be16_to_cpu(vs->proto);
        len += VLAN_HLEN;
        pushed = true;
    }
    if (!saddr)
        saddr = dev->dev_addr;
    net_device* lower = vs->lower;
    if (!lower->header_ops || !lower->header_ops->create)
        return 0;
    int rc = lower->header_ops->create(skb, lower, type, daddr, saddr, len);
    if (rc > 0 && pushed)
        rc += int(VLAN_HLEN);
    return rc;
}

int vlan_hdr_create_passthru(skbuff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr,
                             unsigned len)
{
    net_device* lower = st(dev)->lower;
    if (!saddr)
        saddr = dev->dev_addr;
    if (!lower->header_ops || !lower->header_ops->create)
        return 0;
    return lower->header_ops->create(skb, lower, type, daddr, saddr, len);
}

const header_ops vlan_hdr_ops = {
    .create = vlan_hdr_create,
    .parse = eth_header_parse,
    .cache = nullptr,
    .cache_update = nullptr,
    .validate = nullptr,
    .parse_protocol = nullptr,
};

const header_ops vlan_hdr_ops_passthru = {
    .create = vlan_hdr_create_passthru,
    .parse = eth_header_parse,
    .cache = nullptr,
    .cache_update = nullptr,
    .validate = nullptr,
    .parse_protocol = nullptr,
};

// DEVTYPE of the device's uevent.
const device_kind vlan_device_kind = {
    .name = "vlan",
};

int vlan_ndev_init(net_device* dev)
{
    vlan_dev_state* vs = st(dev);
    net_device* lower = vs->lower;
    netif_carrier_off(dev);
    dev->flags = lower->flags & ~(IFACE_UP | IFACE_PROMISC | IFACE_ALLMULTI | IFACE_MASTER | IFACE_SLAVE);
    constexpr unsigned long link_bits = (1ul << DEV_STATE_NOCARRIER) | (1ul << DEV_STATE_DORMANT);
    dev->state = (dev->state & ~link_bits) | (lower->state & link_bits) | (1ul << DEV_STATE_PRESENT);
    if (vs->flags & VLAN_FLAG_BRIDGE_BINDING)
        dev->state |= 1ul << DEV_STATE_NOCARRIER;
    dev->changeable_features = VLAN_HW_FEATURES;
    dev->features |= VLAN_HW_FEATURES | DEV_FEAT_LLTX;
    dev->gso_size_limit = lower->gso_size_limit;
    dev->gso_segs_limit = lower->gso_segs_limit;
    if (dev->features & VLAN_OFFLOAD_FEATURES)
        netdev_warn(lower, "VLAN features are set incorrectly.  Q-in-Q configurations may not work correctly.\n");
    dev->vlan_inherited_features = lower->vlan_inherited_features & ~FCOE_FEATURES;
    dev->encap_features = vlan_tnl_features(lower);
    dev->mpls_offload_features = lower->mpls_offload_features;
    dev->dev_id = lower->dev_id;
    if (is_zero_ether_addr(dev->dev_addr)) {
        ether_addr_copy(dev->dev_addr, lower->dev_addr);
        dev->addr_assign_type = ADDR_ASSIGN_STOLEN;
    }
    if (is_zero_ether_addr(dev->broadcast))
        memcpy(dev->broadcast, lower->broadcast, dev->addr_len);
    dev->extra_headroom = lower->extra_headroom;
    if (vlan_hw_offload_capable(lower->features, vs->proto)) {
        dev->header_ops = &vlan_hdr_ops_passthru;
        dev->hard_header_len = lower->hard_header_len;
    } else {
        dev->header_ops = &vlan_hdr_ops;
        dev->hard_header_len = u16(lower->hard_header_len + VLAN_HLEN);
    }
    dev->device.type = &vlan_device_kind;
    vs->counters = alloc_percpu<vlan_dev_counters>();
    if (!vs->counters)
        return -ENOMEM;
    dev_ref_get(lower);
    return 0;
}

void vlan_ndev_uninit(net_device* dev) { vlan_egress_map_free(dev); }

void vlan_ndev_free(net_device* dev)
{
    vlan_dev_state* vs = st(dev);
    free_percpu(vs->counters);
    vs->counters = nullptr;
    if (vs->lower)
        dev_ref_put(vs->lower);
    vs->lower = nullptr;
}

int vlan_ndev_open(net_device* dev)
{
    vlan_dev_state* vs = st(dev);
    net_device* lower = vs->lower;
    int err = 0;
    bool added_uc = false, added_allmulti = false;
    if (!(lower->flags & IFACE_UP) && !(vs->flags & VLAN_FLAG_LOOSE_BINDING))
        return -ENETDOWN;
    if (!ether_addr_equal(dev->dev_addr, lower->dev_addr)) {
        if (dev->addr_assign_type == ADDR_ASSIGN_STOLEN) {
            (void)vlan_inherit_lower_addr(dev, lower);
        } else {
            err = dev_uc_add(lower, dev->dev_addr);
            if (err)
                goto out;
            added_uc = true;
        }
    }
    if (dev->flags & IFACE_ALLMULTI) {
        err = dev_set_allmulti(lower, 1);
        if (err)
            goto undo;
        added_allmulti = true;
    }
    if (dev->flags & IFACE_PROMISC) {
        err = dev_set_promiscuity(lower, 1);
        if (err)
            goto undo;
    }
    ether_addr_copy(vs->lower_addr, lower->dev_addr);
    if (netdev_has_carrier(lower) && !(vs->flags & VLAN_FLAG_BRIDGE_BINDING))
        netif_carrier_on(dev);
    return 0;
undo:
    if (added_allmulti)
        (void)dev_set_allmulti(lower, -1);
    if (added_uc)
        (void)dev_uc_del(lower, dev->dev_addr);
out:
    netif_carrier_off(dev);
    return err;
}

int vlan_ndev_stop(net_device* dev)
{
    vlan_dev_state* vs = st(dev);
    net_device* lower = vs->lower;
    dev_mc_unsync(lower, dev);
    dev_uc_unsync(lower, dev);
    if (dev->flags & IFACE_ALLMULTI)
        (void)dev_set_allmulti(lower, -1);
    if (dev->flags & IFACE_PROMISC)
        (void)dev_set_promiscuity(lower, -1);
    if (!ether_addr_equal(dev->dev_addr, lower->dev_addr))
        (void)dev_uc_del(lower, dev->dev_addr);
    if (!(vs->flags & VLAN_FLAG_BRIDGE_BINDING))
        netif_carrier_off(dev);
    return 0;
}

int vlan_ndev_xmit(skbuff* skb, net_device* dev)
{
    vlan_dev_state* vs = st(dev);
    // A frame whose header vlan_hdr_create built with the tag already carries it (only
    // without reorder header).
    if ((vs->flags & VLAN_FLAG_REORDER_HDR) || skb_headlen(skb) < ETH_HEADER_LEN ||
        get_unaligned<u16>(skb->data + 12) != vs->proto) {
        skb->hdr.vlan_tpid = vs->proto;
        skb->hdr.vlan_tag = tx_tci(dev, skb);
        skb->hdr.vlan_tagged = 1;
    }
    skb->dev = vs->lower;
    unsigned len = skb->len;
    int ret = dev_queue_xmit(skb);
    vlan_dev_counters* c = this_cpu_ptr(vs->counters);
    if (likely(ret == NET_XMIT_SUCCESS || ret == NET_XMIT_CN)) {
        c->tx_packets++;
        c->tx_bytes += len;
    } else {
        c->tx_dropped++;
    }
    return ret;
}

void vlan_ndev_rx_flags_changed(net_device* dev, int change)
{
    net_device* lower = st(dev)->lower;
    if (!(dev->flags & IFACE_UP))
        return;
    if (change & int(IFACE_ALLMULTI))
        (void)dev_set_allmulti(lower, (dev->flags & IFACE_ALLMULTI) ? 1 : -1);
    if (change & int(IFACE_PROMISC))
        (void)dev_set_promiscuity(lower, (dev->flags & IFACE_PROMISC) ? 1 : -1);
}

void vlan_ndev_sync_rx_mode(net_device* dev)
{
    net_device* lower = st(dev)->lower;
    (void)dev_mc_sync(lower, dev);
    (void)dev_uc_sync(lower, dev);
}

int vlan_ndev_set_mac(net_device* dev, void* p)
{
    net_device* lower = st(dev)->lower;
    const u8* addr = reinterpret_cast<const u8*>(static_cast<const sockaddr*>(p)->sa_data);
    if (!is_valid_ether_addr(addr))
        return -EADDRNOTAVAIL;
    if (dev->flags & IFACE_UP) {
        if (!ether_addr_equal(addr, lower->dev_addr))
            if (int err = dev_uc_add(lower, addr))
                return err;
        if (!ether_addr_equal(dev->dev_addr, lower->dev_addr))
            (void)dev_uc_del(lower, dev->dev_addr);
    }
    ether_addr_copy(dev->dev_addr, addr);
    return 0;
}

int vlan_ndev_ioctl(net_device* dev, void* p, int cmd)
{
    net_device* lower = st(dev)->lower;
    auto* ifr = static_cast<netif_request*>(p);
    switch (cmd) {
    case IOCTL_HW_TSTAMP_SET:
        if (netdev_namespace(dev) != &init_net)
            return -EOPNOTSUPP;
        [[fallthrough]];
    case IOCTL_MII_GET_PHY:
    case IOCTL_MII_GET_REG:
    case IOCTL_MII_SET_REG:
    case IOCTL_HW_TSTAMP_GET: {
        if (!lower || !lower->ops->do_ioctl)
            return -EOPNOTSUPP;
        netif_request copy = *ifr;
        (void)strscpy(copy.name, lower->name, sizeof(copy.name));
        int err = lower->ops->do_ioctl(lower, &copy, cmd);
        if (!err)
            ifr->u = copy.u;
        return err;
    }
    default:
        return -EOPNOTSUPP;
    }
}

int vlan_ndev_change_mtu(net_device* dev, int new_mtu)
{
    if (unsigned(new_mtu) > vlan_mtu_limit(st(dev)->lower))
        return -ERANGE;
    dev->mtu = unsigned(new_mtu);
    return 0;
}

int vlan_ndev_neigh_setup(net_device* dev, void* parms)
{
    net_device* lower = st(dev)->lower;
    if (lower && lower->ops->neigh_setup)
        return lower->ops->neigh_setup(lower, parms);
    return 0;
}

int vlan_ndev_get_iflink(const net_device* dev) { return st(dev)->lower->ifindex; }

void vlan_ndev_get_stats64(net_device* dev, device_stats64* stats)
{
    vlan_dev_state* vs = st(dev);
    u32 rx_errors = 0, tx_dropped = 0;
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        const vlan_dev_counters* c = per_cpu_ptr(vs->counters, cpu);
        irq_save_guard irq;
        stats->rx_packets += c->rx_packets;
        stats->rx_bytes += c->rx_bytes;
        stats->multicast += c->rx_multicast;
        stats->tx_packets += c->tx_packets;
        stats->tx_bytes += c->tx_bytes;
        rx_errors += c->rx_errors;
        tx_dropped += c->tx_dropped;
    }
    stats->rx_errors = rx_errors;
    stats->tx_dropped = tx_dropped;
}

// Intersection where a generic checksum on one side stands for IPv4 and IPv6 on the other.
u64 intersect_csum(u64 a, u64 b)
{
    constexpr u64 ipx = DEV_FEAT_IP_CSUM | DEV_FEAT_IPV6_CSUM;
    if ((a & DEV_FEAT_HW_CSUM) && !(b & DEV_FEAT_HW_CSUM) && (b & ipx))
        a = (a & ~DEV_FEAT_HW_CSUM) | ipx;
    else if ((b & DEV_FEAT_HW_CSUM) && !(a & DEV_FEAT_HW_CSUM) && (a & ipx))
        b = (b & ~DEV_FEAT_HW_CSUM) | ipx;
    return a & b;
}

u64 vlan_ndev_fix_features(net_device* dev, u64 features)
{
    net_device* lower = st(dev)->lower;
    u64 requested = features;
    u64 lower_set = intersect_csum(lower->vlan_inherited_features | DEV_FEAT_RXCSUM, lower->features);
    if (lower_set & (DEV_FEAT_IP_CSUM | DEV_FEAT_IPV6_CSUM))
        lower_set |= DEV_FEAT_HW_CSUM;
    features = intersect_csum(features, lower_set);
    features |= requested & VLAN_SOFT_FEATURES;
    features |= DEV_FEAT_LLTX;
    return features;
}

int vlan_ndev_flow_offload_path(netdev_path_ctx* ctx, void* path)
{
    auto* p = static_cast<flow_offload_path*>(path);
    if (p->flags & FLOW_OFFLOAD_PATH_VLAN)
        return -EEXIST;
    vlan_dev_state* vs = st(ctx->dev);
    p->flags |= FLOW_OFFLOAD_PATH_VLAN;
    p->vlan_proto = vs->proto;
    p->vlan_id = vs->vlan_id;
    p->dev = vs->lower;
    ctx->dev = vs->lower;
    if (!vs->lower->ops->flow_offload_check)
        return 0;
    return vs->lower->ops->flow_offload_check(ctx, path);
}

void vlan_ethtool_drvinfo(net_device*, ethtool_driver_info_rec* info)
{
    (void)strscpy(info->driver, VLAN_DRIVER_NAME, sizeof(info->driver));
    (void)strscpy(info->version, VLAN_DRIVER_VERSION, sizeof(info->version));
    (void)strscpy(info->firmware_version, "N/A", sizeof(info->firmware_version));
}

int vlan_ethtool_link_ksettings(net_device* dev, ethtool_link_settings_record* ls)
{
    return __ethtool_get_link_ksettings(st(dev)->lower, ls);
}

int vlan_ethtool_ts_info(net_device* dev, ethtool_ts_info_rec* ts)
{
    net_device* lower = st(dev)->lower;
    // A PHY that stamps frames itself answers for the link; else the lower device does.
    if (const phy_device* phy = lower->phydev; phy && phy->drv && phy->drv->timestamp_info)
        return phy->drv->timestamp_info(lower->phydev, ts);
    if (lower->ethtool_ops && lower->ethtool_ops->query_timestamping)
        return lower->ethtool_ops->query_timestamping(lower, ts);
    ts->capabilities = ETHTOOL_TS_SOFTWARE_RX | ETHTOOL_TS_SOFTWARE_REPORT;
    ts->clock_index = -1;
    return 0;
}

u32 vlan_ethtool_get_link(net_device* dev) { return ethtool_op_get_link(dev); }

const ethtool_device_ops vlan_ndev_ethtool_ops = [] {
    ethtool_device_ops o{};
    o.query_driver_info = vlan_ethtool_drvinfo;
    o.query_link_up = vlan_ethtool_get_link;
    o.query_timestamping = vlan_ethtool_ts_info;
    o.query_link_settings = vlan_ethtool_link_ksettings;
    return o;
}();

}  // namespace

const netdev_driver_ops vlan_ndev_ops = [] {
    netdev_driver_ops o{};
    o.init = vlan_ndev_init;
    o.uninit = vlan_ndev_uninit;
    o.open = vlan_ndev_open;
    o.stop = vlan_ndev_stop;
    o.start_xmit = vlan_ndev_xmit;
    o.change_rx_flags = vlan_ndev_rx_flags_changed;
    o.set_rx_mode = vlan_ndev_sync_rx_mode;
    o.set_mac_address = vlan_ndev_set_mac;
    o.validate_addr = eth_validate_addr;
    o.do_ioctl = vlan_ndev_ioctl;
    o.change_mtu = vlan_ndev_change_mtu;
    o.neigh_setup = vlan_ndev_neigh_setup;
    o.get_stats64 = vlan_ndev_get_stats64;
    o.fix_features = vlan_ndev_fix_features;
    o.flow_offload_check = vlan_ndev_flow_offload_path;
    o.get_iflink = vlan_ndev_get_iflink;
    return o;
}();

bool vlan_hw_offload_capable(u64 features, u16 proto)
{
    if (proto == cpu_to_be16(ETH_TYPE_8021Q))
        return features & DEV_FEAT_HW_VLAN_CTAG_TX;
    if (proto == cpu_to_be16(ETH_TYPE_8021AD_VLAN))
        return features & DEV_FEAT_HW_VLAN_STAG_TX;
    return false;
}

u64 vlan_tnl_features(const net_device* lower)
{
    u64 ret = lower->encap_features & (CSUM_FEATURES | DEV_FEAT_GSO_MASK);
    if ((ret & GSO_TUNNEL_FEATURES) && (ret & CSUM_FEATURES))
        return (ret & ~CSUM_FEATURES) | DEV_FEAT_HW_CSUM;
    return 0;
}

unsigned vlan_mtu_limit(const net_device* lower)
{
    unsigned limit = lower->mtu;
    if (lower->private_flags & DEV_PRIV_VLAN_MTU_REDUCED)
        limit -= VLAN_HLEN;
    return limit;
}

void vlan_ndev_setup(net_device* dev)
{
    ether_setup(dev);
    dev->private_flags |= DEV_PRIV_802_1Q_VLAN | DEV_PRIV_NO_QUEUE | DEV_PRIV_UNICAST_FLT;
    dev->private_flags &= ~(DEV_PRIV_TX_SKB_SHARING | DEV_PRIV_XMIT_DST_RELEASE | DEV_PRIV_XMIT_DST_RELEASE_PERM);
    dev->tx_queue_len = 0;
    dev->ops = &vlan_ndev_ops;
    dev->free_on_unregister = true;
    dev->private_release = vlan_ndev_free;
    dev->ethtool_ops = &vlan_ndev_ethtool_ops;
    dev->min_mtu = 0;
    dev->max_mtu = 65535;
    memset(dev->broadcast, 0, sizeof(dev->broadcast));
}

void vlan_ingress_map_set(net_device* dev, u32 skb_prio, u32 vlan_prio)
{
    vlan_dev_state* vs = st(dev);
    u32& slot = vs->ingress_map[vlan_prio & 7];
    if (slot && !skb_prio)
        vs->ingress_map_count--;
    else if (!slot && skb_prio)
        vs->ingress_map_count++;
    slot = skb_prio;
}

int vlan_egress_map_set(net_device* dev, u32 skb_prio, u32 vlan_prio)
{
    vlan_dev_state* vs = st(dev);
    u16 bits = u16((vlan_prio << VLAN_PRIO_SHIFT) & VLAN_PRIO_MASK);
    vlan_egress_map_entry** head = &vs->egress_map[skb_prio & 0xf];
    for (vlan_egress_map_entry* e = *head; e; e = e->next) {
        if (e->skb_priority != skb_prio)
            continue;
        if (e->tag_bits && !bits)
            vs->egress_map_count--;
        else if (!e->tag_bits && bits)
            vs->egress_map_count++;
        WRITE_ONCE(e->tag_bits, bits);
        return 0;
    }
    auto* e = static_cast<vlan_egress_map_entry*>(kmalloc(sizeof(vlan_egress_map_entry), GFP_KERNEL));
    if (!e)
        return -ENOBUFS;
    e->skb_priority = skb_prio;
    e->tag_bits = bits;
    e->next = *head;
    // Transmit walks the chain without locks: the entry is complete before it is seen.
    smp_store_release(head, e);
    if (bits)
        vs->egress_map_count++;
    return 0;
}

void vlan_egress_map_free(net_device* dev)
{
    vlan_dev_state* vs = st(dev);
    for (vlan_egress_map_entry*& head : vs->egress_map) {
        while (vlan_egress_map_entry* e = head) {
            head = e->next;
            kfree(e);
        }
    }
    vs->egress_map_count = 0;
}

int vlan_flags_change(net_device* dev, u32 flags, u32 mask)
{
    if (mask & ~VLAN_FLAGS_ALL)
        return -EINVAL;
    vlan_dev_state* vs = st(dev);
    vs->flags = u16((vs->flags & ~mask) | (flags & mask));
    return 0;
}

void vlan_lower_name_copy(const net_device* dev, char* out)
{
    (void)strscpy(out, st(dev)->lower->name, 24);
}

bool vlan_inherit_lower_addr(net_device* dev, net_device* lower)
{
    if (dev->addr_assign_type != ADDR_ASSIGN_STOLEN)
        return false;
    ether_addr_copy(dev->dev_addr, lower->dev_addr);
    (void)call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return true;
}

}  // namespace varnu
