// The transmit path: queue selection, the hand-off to the queue's discipline or, for devices
// without a queue, straight to the driver; on the way the buffer is made to fit the device
// (VLAN tag written into the frame, software segmentation, linearising, checksumming).
// The transmit softirq runs scheduled disciplines and frees the buffers that drivers released
// in interrupt context.
//
// Everything here runs with bottom halves disabled (which is also the RCU read section); a
// queue's transmit lock records its owner so that a driver re-entering the transmit of its own
// queue is caught as a dead loop. The softnet lists are changed with interrupts off.
#include <net/dst.h>
#include <net/sch_generic.h>
#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/crc32.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <net/flow_dissector.h>
#include <varnu/hardirq.h>
#include <varnu/inet_utils.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/lock_guard.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

namespace varnu {

namespace {

constexpr unsigned VLAN_HLEN = 4;
constexpr unsigned XMIT_RECURSION_LIMIT = 8;
constexpr u64 GSO_FEATURE_MASK = DEV_FEAT_GSO_MASK;
constexpr u64 CSUM_FEATURE_MASK = DEV_FEAT_IP_CSUM | DEV_FEAT_HW_CSUM | DEV_FEAT_IPV6_CSUM;

atomic_t egress_needed = ATOMIC_INIT(0);

bool proto_is_vlan(u16 be) { return be == cpu_to_be16(ETH_TYPE_8021Q) || be == cpu_to_be16(ETH_TYPE_8021AD); }
bool txq_bit(const netdev_tx_queue* q, unsigned b) { return test_bit(b, &q->state); }
bool txq_frozen_or_stopped(const netdev_tx_queue* q)
{
    // Both bits in one read of the state word.
    return READ_ONCE(q->state) & ((1ul << TXQ_STATE_DRV_XOFF) | (1ul << TXQ_STATE_FROZEN));
}

void txq_lock(netdev_tx_queue* q)
{
    spin_lock(&q->xmit_lock);
    q->lock_owner_cpu = 0;
}
void txq_unlock(netdev_tx_queue* q)
{
    q->lock_owner_cpu = -1;
    spin_unlock(&q->xmit_lock);
}

// The headers of a GSO buffer's further segments, added to its accounted length; out of
// line, as most buffers are not GSO ones.
__noinline void qdisc_pkt_len_gso(skbuff* skb)
{
    skbuff_shared_info* sh = skb_shinfo(skb);
    u32 hdr_len = u32(skb_transport_header(skb) - skb_mac_header(skb));
    u32 gso_segs = sh->gso_segs;
    int toff = skb_transport_offset(skb);
    if (sh->gso_type & (GSO_TCPV4 | GSO_TCPV6)) {
        u8 th[20];
        if (skb_copy_bits(skb, toff, th, 20))
            return;
        hdr_len += u32(th[12] >> 4) * 4;
    } else {
        u8 uh[8];
        if (skb_copy_bits(skb, toff, uh, 8))
            return;
        hdr_len += 8;
    }
    if (sh->gso_type & GSO_UNTRUSTED)
        gso_segs = (skb->len - hdr_len + sh->gso_size - 1) / sh->gso_size;
    qdisc_cb(skb)->pkt_len += (gso_segs - 1) * hdr_len;
}

// The length the queueing layer accounts: every segment's headers count.
void qdisc_pkt_len_init(skbuff* skb)
{
    skbuff_shared_info* sh = skb_shinfo(skb);
    qdisc_cb(skb)->pkt_len = skb->len;
    if (sh->gso_size && skb_transport_header_was_set(skb))
        qdisc_pkt_len_gso(skb);
}

// The checksum features of one protocol, with "ip-generic" granting both families.
bool can_checksum_protocol(u64 features, u16 proto_be)
{
    u16 proto = be16_to_cpu(proto_be);
    if (proto == ETH_TYPE_FCOE)
        return features & DEV_FEAT_FCOE_CRC;
    if (features & DEV_FEAT_HW_CSUM)
        return true;
    if (proto == ETH_TYPE_IPV4)
        return features & DEV_FEAT_IP_CSUM;
    if (proto == ETH_TYPE_IPV6)
        return features & DEV_FEAT_IPV6_CSUM;
    return false;
}

u64 intersect_features(u64 f1, u64 f2)
{
    if ((f1 ^ f2) & DEV_FEAT_HW_CSUM) {
        if (f1 & DEV_FEAT_HW_CSUM)
            f1 |= DEV_FEAT_IP_CSUM | DEV_FEAT_IPV6_CSUM;
        else
            f2 |= DEV_FEAT_IP_CSUM | DEV_FEAT_IPV6_CSUM;
    }
    return f1 & f2;
}

u64 dflt_features_check(skbuff* skb, u64 features)
{
    bool multi = false;
    if (skb->hdr.vlan_tagged && proto_is_vlan(skb->hdr.proto)) {
        multi = true;
    } else if (proto_is_vlan(skb->hdr.proto)) {
        u8 inner[2];
        multi = !skb_copy_bits(skb, 16, inner, 2) && proto_is_vlan(get_unaligned<u16>(inner));
    }
    if (multi)
        features &= DEV_FEAT_SG | DEV_FEAT_HW_CSUM | DEV_FEAT_HIGHDMA | DEV_FEAT_FRAGLIST | DEV_FEAT_HW_VLAN_CTAG_TX |
                    DEV_FEAT_HW_VLAN_STAG_TX;
    return features;
}

u64 gso_features_check(const skbuff* skb, net_device* dev, u64 features)
{
    const skbuff_shared_info* sh = skb_shinfo(skb);
    if (sh->gso_segs > dev->gso_segs_limit)
        return features & ~GSO_FEATURE_MASK;
    if (!(sh->gso_type & GSO_PARTIAL))
        features &= ~dev->partial_gso_features;
    if (sh->gso_type & GSO_TCPV4) {
        const u8* iph = skb->hdr.encapsulated ? skb->head + skb->hdr.inner_net_off : skb_network_header(skb);
        if (!(get_unaligned_be16(iph + 6) & 0x4000))
            features &= ~DEV_FEAT_TSO_MANGLEID;
    }
    return features;
}

void skb_warn_bad_offload(const skbuff* skb)
{
    if (!net_ratelimit())
        return;
    const char* name = "";
    if (skb->dev)
        name = netdev_driver_name_of(skb->dev)[0] ? netdev_driver_name_of(skb->dev) : skb->dev->name;
    u64 feats = skb->dev ? skb->dev->features : 0;
    u64 caps = 0;
    WARN(1, "%s: caps=(%pNF, %pNF)\n", name, &feats, &caps);
}

// Writes an accelerated tag into the frame for a device that cannot insert it.
skbuff* vlan_insert_in_frame(skbuff* skb)
{
    if (skb_vlan_tag_to_frame(skb)) {
        kfree_skb(skb);
        return nullptr;
    }
    return skb;
}


// Turns a borrowed route into a counted one, or drops it when it is already being freed.
void skb_route_force(skbuff* skb)
{
    if (!(skb->dst_ref & 1))
        return;
    dst* d = reinterpret_cast<dst*>(skb->dst_ref & ~1ul);
    skb->dst_ref = dst_hold_safe(d) ? reinterpret_cast<unsigned long>(d) : 0;
}

bool skb_needs_linearize(skbuff* skb, u64 features)
{
    return skb_is_nonlinear(skb) && ((skb_has_frag_chain(skb) && !(features & DEV_FEAT_FRAGLIST)) ||
                                     (skb_shinfo(skb)->nr_frags && !(features & DEV_FEAT_SG)));
}

bool skb_needs_gso(skbuff* skb, u64 features)
{
    if (!skb_is_gso(skb))
        return false;
    return !dev_can_segment(features, skb_shinfo(skb)->gso_type) ||
           (skb_has_frag_chain(skb) && !(features & DEV_FEAT_FRAGLIST)) ||
           (skb->hdr.ip_summed != CSUM_PARTIAL && skb->hdr.ip_summed != CSUM_UNNECESSARY);
}

skbuff* validate_xmit_one(skbuff* skb, net_device* dev, bool* again)
{
    u64 features = skb_features_on(skb, dev);
    if (skb->hdr.vlan_tagged) {
        bool ctag = skb->hdr.vlan_tpid == cpu_to_be16(ETH_TYPE_8021Q);
        if (!(features & (ctag ? DEV_FEAT_HW_VLAN_CTAG_TX : DEV_FEAT_HW_VLAN_STAG_TX))) {
            skb = vlan_insert_in_frame(skb);
            if (!skb)
                goto out_null;
        }
    }
    if (skb_needs_gso(skb, features)) {
        skbuff* segs = __skb_gso_segment(skb, features, true);
        if (IS_ERR(segs))
            goto out_kfree;
        if (segs) {
            consume_skb(skb);
            skb = segs;
        }
    } else {
        if (skb_needs_linearize(skb, features) && skb_linearize(skb))
            goto out_kfree;
        if (skb->hdr.ip_summed == CSUM_PARTIAL) {
            if (skb->hdr.encapsulated)
                skb->hdr.inner_trans_off = skb->hdr.csum_from;
            else
                skb->hdr.trans_off = skb->hdr.csum_from;
            if (skb_csum_hwoffload_help(skb, features))
                goto out_kfree;
        }
    }
    return skb;
out_kfree:
    kfree_skb(skb);
out_null:
    atomic_inc(&dev->tx_dropped);
    return nullptr;
}

int xmit_one(skbuff* skb, net_device* dev, netdev_tx_queue* txq, bool more)
{
    if (dev_nit_active(dev))
        dev_queue_xmit_nit(skb, dev);
    if (dev->tx_mangle_hook) {
        skb = dev->tx_mangle_hook(dev, skb);
        if (!skb)
            return DEV_XMIT_SENT;
    }
    softnet.xmit_batch_more = more;
    int rc = dev->ops->start_xmit(skb, dev);
    softnet.xmit_batch_more = 0;
    if (rc == DEV_XMIT_SENT && txq->lock_owner_cpu != -1)
        txq->last_tx_jiffies = jiffies;
    return rc;
}

}  // namespace

void net_inc_egress_queue() { atomic_inc(&egress_needed); }
void net_dec_egress_queue() { atomic_dec(&egress_needed); }

u16 skb_protocol_below_vlan(skbuff* skb, int* depth)
{
    u16 type = skb->hdr.proto;
    int at = int(skb->link_hdr_len);
    if (type == cpu_to_be16(ETH_TYPE_TEB)) {
        u8 eth[14];
        if (skb_copy_bits(skb, 0, eth, 14))
            return 0;
        type = get_unaligned<u16>(eth + 12);
    }
    if (proto_is_vlan(type)) {
        if (at && at < int(VLAN_HLEN)) {
            WARN_ON_ONCE(1);
            return 0;
        }
        // The tag's control word follows the type field that named it.
        if (!at)
            at = 14;
        for (unsigned n = 0; proto_is_vlan(type); n++) {
            u8 tag[4];
            if (n == 7 || skb_copy_bits(skb, at, tag, 4))
                return 0;
            type = get_unaligned<u16>(tag + 2);
            at += int(VLAN_HLEN);
        }
    }
    if (depth)
        *depth = at;
    return type;
}

u16 skb_network_protocol(skbuff* skb, int* depth)
{
    u16 type = be16_to_cpu(skb->hdr.proto);
    int mac = skb_mac_header_was_set(skb) ? int(skb->hdr.mac_off) - int(skb_headroom(skb)) : 0;
    int at = mac + skb->link_hdr_len;
    // Each tag is 4 bytes whose last two name the next type.
    for (unsigned n = 0; type == ETH_TYPE_8021Q || type == ETH_TYPE_8021AD; n++) {
        u8 tag[4];
        if (n == 7 || skb_copy_bits(skb, at, tag, 4))
            return 0;
        type = u16(tag[2] << 8 | tag[3]);
        at += 4;
    }
    if (depth)
        *depth = at;
    return type;
}

u64 passthru_features_check(skbuff*, net_device*, u64 features) { return features; }

u64 netif_skb_features(skbuff* skb)
{
    return skb_features_on(skb, skb->dev);
}

u64 skb_features_on(skbuff* skb, net_device* dev)
{
    u64 features = dev->features;
    if (skb_is_gso(skb))
        features = gso_features_check(skb, dev, features);
    if (skb->hdr.encapsulated)
        features &= dev->encap_features;
    if (skb->hdr.vlan_tagged || proto_is_vlan(skb->hdr.proto))
        features = intersect_features(features, dev->vlan_inherited_features | DEV_FEAT_HW_VLAN_CTAG_TX |
                                                    DEV_FEAT_HW_VLAN_STAG_TX);
    if (dev->ops->features_check)
        features &= dev->ops->features_check(skb, dev, features);
    else
        features &= dflt_features_check(skb, features);
    u16 type = skb_protocol_below_vlan(skb, nullptr);
    if (type == cpu_to_be16(ETH_TYPE_MPLS_UC) || type == cpu_to_be16(ETH_TYPE_MPLS_MC))
        features &= dev->mpls_offload_features;
    if (skb->hdr.ip_summed != CSUM_NONE && !can_checksum_protocol(features, type))
        features &= ~(CSUM_FEATURE_MASK | GSO_FEATURE_MASK);
    return features;
}

int skb_checksum_help(skbuff* skb)
{
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        goto out_set_summed;
    if (skb_is_gso(skb)) {
        skb_warn_bad_offload(skb);
        return -EINVAL;
    }
    if ((skb_shinfo(skb)->txflags & TXF_SHARED_FRAG) && skb_linearize(skb))
        return -ENOMEM;
    {
        u32 start = skb_checksum_start_offset(skb);
        u32 at = start + skb->hdr.csum_at;
        BUG_ON(start >= skb_headlen(skb));
        BUG_ON(at + 2 > skb_headlen(skb));
        if (skb_header_cloned(skb)) {
            int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
            if (err)
                return err;
        }
        u16 sum = csum_fold(skb_checksum(skb, int(start), int(skb->len - start), 0));
        put_unaligned_be16(sum ? sum : 0xffff, skb->data + at);
    }
out_set_summed:
    skb->hdr.ip_summed = CSUM_NONE;
    return 0;
}

int skb_crc32c_checksum_help(skbuff* skb)
{
    if (skb->hdr.ip_summed != CSUM_PARTIAL || skb_is_gso(skb))
        return 0;
    if ((skb_shinfo(skb)->txflags & TXF_SHARED_FRAG) && skb_linearize(skb))
        return -ENOMEM;
    u32 start = skb_checksum_start_offset(skb);
    u32 at = start + 8;
    if (at + 4 > skb_headlen(skb)) {
        WARN_ON_ONCE(1);
        return -EINVAL;
    }
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
        return -ENOMEM;
    u32 crc = ~__skb_checksum(skb, int(start), int(skb->len - start), ~0u, crc32c_csum_ops);
    put_unaligned(cpu_to_le32(crc), reinterpret_cast<u32*>(skb->data + at));
    skb->hdr.ip_summed = CSUM_NONE;
    skb->hdr.csum_crc32c = 0;
    return 0;
}

int skb_csum_hwoffload_help(skbuff* skb, u64 features)
{
    if (skb->hdr.csum_crc32c)
        return (features & DEV_FEAT_SCTP_CRC) ? 0 : skb_crc32c_checksum_help(skb);
    return (features & CSUM_FEATURE_MASK) ? 0 : skb_checksum_help(skb);
}

skbuff* skb_mac_gso_segment(skbuff* skb, u64 features)
{
    int vlan_depth = int(skb->link_hdr_len);
    u16 type = skb_protocol_below_vlan(skb, &vlan_depth);
    if (!type)
        return ERR_PTR<skbuff>(-EINVAL);
    skb_pull(skb, unsigned(vlan_depth));
    skb_reset_network_header(skb);
    protocol_offload* po = gso_find_segment_by_type(type);
    skbuff* segs = po ? po->gso_segment(skb, features) : ERR_PTR<skbuff>(-EPROTONOSUPPORT);
    // The segments carry their own headers; the original gets its link header back.
    skb_push(skb, unsigned(skb->data - skb_mac_header(skb)));
    return segs;
}

skbuff* __skb_gso_segment(skbuff* skb, u64 features, bool tx_path)
{
    bool fix = tx_path ? (skb->hdr.ip_summed != CSUM_PARTIAL && skb->hdr.ip_summed != CSUM_UNNECESSARY)
                       : skb->hdr.ip_summed == CSUM_NONE;
    if (fix) {
        int err = skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, GFP_ATOMIC) : 0;
        if (err)
            return ERR_PTR<skbuff>(err);
    }
    if ((features & DEV_FEAT_GSO_PARTIAL) &&
        !dev_can_segment(features | DEV_FEAT_GSO_ROBUST | skb->dev->partial_gso_features, skb_shinfo(skb)->gso_type))
        features &= ~DEV_FEAT_GSO_PARTIAL;
    skb_gso_cb(skb)->mac_offset = int(skb_headroom(skb));
    skb_gso_cb(skb)->encap_level = 0;
    skb_reset_mac_header(skb);
    skb->link_hdr_len = u16(skb->hdr.net_off - skb->hdr.mac_off);
    skbuff* segs = skb_mac_gso_segment(skb, features);
    if (fix && !IS_ERR(segs))
        skb_warn_bad_offload(skb);
    return segs;
}

skbuff* validate_xmit_partial(skbuff* skb, net_device* dev, bool* again)
{
    // On a device that sums any protocol, with no tag, no encapsulation, no CRC32c and no
    // check of the driver's own, the features leave an IP packet's sum to the device, and the
    // buffer's transport header is where the sum starts.
    u16 proto = skb->hdr.proto;
    if (skb->hdr.vlan_tagged || skb->hdr.encapsulated || skb->hdr.csum_crc32c ||
        !(dev->features & DEV_FEAT_HW_CSUM) || dev->ops->features_check ||
        (proto != cpu_to_be16(ETH_TYPE_IPV4) && proto != cpu_to_be16(ETH_TYPE_IPV6)))
        return validate_xmit_list(skb, dev, again);
    skb->prev = nullptr;
    skb->hdr.trans_off = skb->hdr.csum_from;
    return skb;
}

skbuff* validate_xmit_tag_into_frame(skbuff* skb, net_device* dev)
{
    if (vlan_insert_in_frame(skb))
        return skb;
    atomic_inc(&dev->tx_dropped);
    return nullptr;
}

skbuff* validate_xmit_list(skbuff* skb, net_device* dev, bool* again)
{
    skbuff* head = nullptr;
    skbuff* tail = nullptr;
    while (skb) {
        skbuff* next = skb->next;
        skb->next = nullptr;
        skb->prev = nullptr;
        skb = validate_xmit_one(skb, dev, again);
        if (skb) {
            if (!head)
                head = skb;
            else
                tail->next = skb;
            // A segment list replaces its buffer: find its end.
            tail = skb;
            while (tail->next)
                tail = tail->next;
        }
        skb = next;
    }
    return head;
}

namespace {

// A list of buffers (segments) to the driver one by one, stopping at the first the driver
// did not take or when it stopped the queue with more to send.
__noinline skbuff* dev_xmit_list_to_driver(skbuff* first, net_device* dev, netdev_tx_queue* txq, int* ret)
{
    skbuff* skb = first;
    int rc = DEV_XMIT_SENT;
    while (skb) {
        skbuff* next = skb->next;
        skb->next = nullptr;
        rc = xmit_one(skb, dev, txq, next != nullptr);
        if (!dev_xmit_complete(rc)) {
            skb->next = next;
            goto out;
        }
        skb = next;
        if (txq_bit(txq, TXQ_STATE_DRV_XOFF) && skb) {
            rc = DEV_XMIT_BUSY;
            break;
        }
    }
out:
    *ret = rc;
    return skb;
}

}  // namespace

namespace {

__always_inline skbuff* xmit_to_driver(skbuff* first, net_device* dev, netdev_tx_queue* txq, int* ret)
{
    // The usual case is one buffer: no list to walk, none left over unless the driver refused it.
    if (!first || first->next)
        return dev_xmit_list_to_driver(first, dev, txq, ret);
    int rc = xmit_one(first, dev, txq, false);
    *ret = rc;
    return dev_xmit_complete(rc) ? nullptr : first;
}

}  // namespace

skbuff* dev_xmit_to_driver(skbuff* first, net_device* dev, netdev_tx_queue* txq, int* ret)
{
    return xmit_to_driver(first, dev, txq, ret);
}

void dev_queue_xmit_nit(skbuff* skb, net_device* dev)
{
    packet_handler* last = nullptr;
    skbuff* skb2 = nullptr;
    rcu_read_lock();
    for (list_head* lists[2] = {&ptype_all, &dev->all_taps}; list_head* head : lists) {
        for (packet_handler* pt : list_entries_rcu(head, &packet_handler::list)) {
            if (pt->ignore_outgoing)
                continue;
            if (skb->sk && (pt->id_match ? pt->id_match(pt, skb->sk) : pt->owner_socket == skb->sk))
                continue;
            if (last) {
                atomic_inc(&skb2->refs);
                last->func(skb2, skb->dev, last, nullptr);
                last = pt;
                continue;
            }
            skb2 = skb_clone(skb, GFP_ATOMIC);
            if (!skb2)
                goto out_unlock;
            skb2->stamp = 0;
            skb_reset_mac_header(skb2);
            if (skb2->hdr.net_off < skb_headroom(skb2) || skb_network_header(skb2) > skb2->tail) {
                if (net_ratelimit())
                    pr_crit("protocol %04x is buggy, dev %s\n", be16_to_cpu(skb2->hdr.proto), dev->name);
                skb_reset_network_header(skb2);
            }
            skb2->hdr.trans_off = skb2->hdr.net_off;
            skb2->hdr.pkttype = PKT_OUTGOING;
            last = pt;
        }
    }
    if (last)
        last->func(skb2, skb->dev, last, nullptr);
out_unlock:
    rcu_read_unlock();
}

u16 dev_pick_tx_zero(net_device*, skbuff*, net_device*) { return 0; }
u16 dev_pick_tx_cpu_id(net_device*, skbuff*, net_device*) { return 0; }

u16 netdev_pick_tx(net_device* dev, skbuff* skb, net_device* sb_dev)
{
    if (!sb_dev)
        sb_dev = dev;
    u16 qoffset = 0, qcount = u16(dev->real_num_tx_queues);
    if (dev->tc_count) {
        u8 tc = dev->priority_to_tc[skb->hdr.priority & 15];
        qoffset = sb_dev->tc_queue_ranges[tc].offset;
        qcount = sb_dev->tc_queue_ranges[tc].count;
        if (!qcount) {
            if (net_ratelimit())
                pr_warn("%s: invalid qcount, qoffset %u for tc %u\n", dev->name, qoffset, tc);
            qoffset = 0;
            qcount = u16(dev->real_num_tx_queues);
        }
    }
    if (skb->queue_index) {
        u16 h = u16(skb->queue_index - 1);
        if (h >= qoffset)
            h = u16(h - qoffset);
        while (h >= qcount)
            h = u16(h - qcount);
        return u16(h + qoffset);
    }
    if (!skb->hdr.hash)
        __skb_get_hash(skb);
    return u16(qoffset + ((u64(skb->hdr.hash) * qcount) >> 32));
}

netdev_tx_queue* netdev_select_tx_queue(net_device* dev, skbuff* skb, net_device* sb_dev)
{
    // Most devices have the one queue: nothing to choose.
    if (dev->real_num_tx_queues == 1) {
        skb->queue_index = 0;
        return dev->tx_queues;
    }
    int index = dev->ops->select_queue ? dev->ops->select_queue(dev, skb, sb_dev) : netdev_pick_tx(dev, skb, sb_dev);
    if (unsigned(index) >= dev->real_num_tx_queues) {
        if (net_ratelimit())
            pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, index,
                    int(dev->real_num_tx_queues));
        index = 0;
    }
    skb->queue_index = u16(index);
    return &dev->tx_queues[index];
}

namespace {

// Why a device without a queue did not take a frame.
enum class no_queue_refusal { down, dead_loop, asked_to_queue };

// The frame a device without a queue did not take: counted and freed (bottom halves off).
__noinline int xmit_no_queue_refused(skbuff* skb, net_device* dev, no_queue_refusal why)
{
    if (why != no_queue_refusal::down && net_ratelimit()) {
        if (why == no_queue_refusal::dead_loop)
            pr_crit("Dead loop on virtual device %s, fix it urgently!\n", dev->name);
        else
            pr_crit("Virtual device %s asks to queue packet!\n", dev->name);
    }
    atomic_inc(&dev->tx_dropped);
    kfree_skb_list(skb);
    return -ENETDOWN;
}

// To the driver of a device without a queue, one frame or a list.
__always_inline skbuff* no_queue_to_driver(skbuff* skb, net_device* dev, netdev_tx_queue* txq, int* rc)
{
    softnet.xmit_depth++;
    skb = xmit_to_driver(skb, dev, txq, rc);
    softnet.xmit_depth--;
    return skb;
}

// The frame checked against the device's features and handed to its driver, under the
// queue's transmit lock when the driver needs it.
template <bool locked>
__always_inline int no_queue_xmit(skbuff* skb, net_device* dev, netdev_tx_queue* txq)
{
    bool again = false;
    skb = validate_xmit_skb_list(skb, dev, &again);
    if (!skb)
        return -ENOMEM;
    int rc;
    if (locked)
        txq_lock(txq);
    if (!txq_frozen_or_stopped(txq)) {
        skb = no_queue_to_driver(skb, dev, txq, &rc);
        if (dev_xmit_complete(rc)) {
            if (locked)
                txq_unlock(txq);
            return rc;
        }
    }
    if (locked)
        txq_unlock(txq);
    return xmit_no_queue_refused(skb, dev, no_queue_refusal::asked_to_queue);
}

// Out of line, so that the lock-free transmit of loopback and the tunnels keeps a small frame.
__noinline int no_queue_xmit_locked(skbuff* skb, net_device* dev, netdev_tx_queue* txq)
{
    return no_queue_xmit<true>(skb, dev, txq);
}

// The transmission with bottom halves disabled (the caller's, or its entry point's), the
// link header in place: the queue's discipline, or the driver of a device without a queue.
// In line in its entry points: every transmission of the stack comes through here.
__always_inline int queue_xmit_bh_off(skbuff* skb, net_device* sb_dev)
{
    net_device* dev = skb->dev;
    skb->hdr.tc_flags &= ~SKB_TC_AT_INGRESS;
    if (dev->private_flags & DEV_PRIV_XMIT_DST_RELEASE)
        skb_dst_drop(skb);
    else
        skb_route_force(skb);

    netdev_tx_queue* txq = netdev_select_tx_queue(dev, skb, sb_dev);
    Qdisc* q = rcu_dereference(txq->qdisc);
    if (q && q->enqueue) {
        // Only a discipline reads the queueing length.
        qdisc_pkt_len_init(skb);
        return qdisc_xmit_skb(skb, q, dev, txq);
    }
    // No queue: loopback, tunnels and other virtual devices go straight to the driver.
    if (!(dev->flags & IFACE_UP))
        return xmit_no_queue_refused(skb, dev, no_queue_refusal::down);
    if (txq->lock_owner_cpu == 0 || softnet.xmit_depth > XMIT_RECURSION_LIMIT)
        return xmit_no_queue_refused(skb, dev, no_queue_refusal::dead_loop);
    if (!(dev->features & DEV_FEAT_LLTX))
        return no_queue_xmit_locked(skb, dev, txq);
    return no_queue_xmit<false>(skb, dev, txq);
}

__always_inline int __dev_queue_xmit(skbuff* skb, net_device* sb_dev)
{
    skb_reset_mac_header(skb);
    local_bh_disable();
    int rc = queue_xmit_bh_off(skb, sb_dev);
    local_bh_enable();
    return rc;
}

}  // namespace

int dev_queue_xmit(skbuff* skb) { return __dev_queue_xmit(skb, nullptr); }
int dev_queue_xmit_accel(skbuff* skb, net_device* sb_dev) { return __dev_queue_xmit(skb, sb_dev); }

int dev_queue_xmit_bh_off(skbuff* skb)
{
    skb_reset_mac_header(skb);
    return queue_xmit_bh_off(skb, nullptr);
}

int dev_direct_xmit(skbuff* skb, u16 queue_id)
{
    net_device* dev = skb->dev;
    int ret = DEV_XMIT_BUSY;
    if (!netdev_started(dev) || !netdev_has_carrier(dev))
        goto drop;
    {
        skbuff* orig = skb;
        bool again = false;
        skb = validate_xmit_skb_list(skb, dev, &again);
        if (skb != orig)
            goto drop;
    }
    skb->queue_index = queue_id;
    {
        netdev_tx_queue* txq = &dev->tx_queues[queue_id];
        bool lockless = dev->features & DEV_FEAT_LLTX;
        local_bh_disable();
        softnet.xmit_depth++;
        if (!lockless)
            txq_lock(txq);
        if (!txq_frozen_or_stopped(txq))
            ret = xmit_one(skb, dev, txq, false);
        if (!lockless)
            txq_unlock(txq);
        softnet.xmit_depth--;
        local_bh_enable();
    }
    if (!dev_xmit_complete(ret))
        kfree_skb(skb);
    return ret;
drop:
    atomic_inc(&dev->tx_dropped);
    kfree_skb_list(skb);
    return NET_XMIT_DROP;
}

int dev_loopback_xmit(net_namespace*, sock*, skbuff* skb)
{
    skb_reset_mac_header(skb);
    skb_pull(skb, unsigned(skb_network_offset(skb)));
    skb->hdr.pkttype = PKT_LOOPBACK;
    if (skb->hdr.ip_summed == CSUM_NONE)
        skb->hdr.ip_summed = CSUM_UNNECESSARY;
    WARN_ON(!skb->dst_ref);
    skb_route_force(skb);
    netif_rx_ni(skb);
    return 0;
}

void __netif_schedule(Qdisc* q)
{
    if (test_and_set_bit(QDISC_STATE_SCHED, &q->state))
        return;
    irq_save_guard irq;
    q->next_sched = nullptr;
    // A tail never set (the zeroed state before start-up) is the empty list's.
    Qdisc** tail = softnet.qdisc_run_tail ? softnet.qdisc_run_tail : &softnet.qdisc_run_list;
    *tail = q;
    softnet.qdisc_run_tail = &q->next_sched;
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
}

void netif_schedule_queue(netdev_tx_queue* txq)
{
    if (!txq_bit(txq, TXQ_STATE_DRV_XOFF) && !txq_bit(txq, TXQ_STATE_STACK_XOFF))
        if (Qdisc* q = rcu_dereference(txq->qdisc))
            __netif_schedule(q);
}

void netif_tx_wake_queue(netdev_tx_queue* txq)
{
    if (test_and_clear_bit(TXQ_STATE_DRV_XOFF, &txq->state))
        if (Qdisc* q = rcu_dereference(txq->qdisc))
            __netif_schedule(q);
}

void netif_tx_stop_all_queues(net_device* dev)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++)
        set_bit(TXQ_STATE_DRV_XOFF, &dev->tx_queues[i].state);
}

void netif_device_detach(net_device* dev)
{
    if (test_and_clear_bit(DEV_STATE_PRESENT, &dev->state) && netdev_started(dev))
        netif_tx_stop_all_queues(dev);
}

void netif_device_attach(net_device* dev)
{
    if (!test_and_set_bit(DEV_STATE_PRESENT, &dev->state) && netdev_started(dev)) {
        for (unsigned i = 0; i < dev->num_tx_queues; i++)
            netif_tx_wake_queue(&dev->tx_queues[i]);
        __netdev_watchdog_up(dev);
    }
}

void __dev_kfree_skb_irq(skbuff* skb, skb_free_reason reason)
{
    if (!skb)
        return;
    if (atomic_read(&skb->refs) == 1)
        atomic_set(&skb->refs, 0);
    else if (!atomic_dec_and_test(&skb->refs))
        return;
    *reinterpret_cast<skb_free_reason*>(skb->control) = reason;
    irq_save_guard irq;
    skb->next = softnet.irq_free_list;
    softnet.irq_free_list = skb;
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
}

void dev_consume_skb_any(skbuff* skb) { __dev_kfree_skb_any(skb, skb_free_reason::consumed); }

void __dev_kfree_skb_any(skbuff* skb, skb_free_reason reason)
{
    if (in_irq() || irqs_disabled())
        __dev_kfree_skb_irq(skb, reason);
    else if (reason == skb_free_reason::dropped)
        kfree_skb(skb);
    else
        consume_skb(skb);
}

void net_tx_action()
{
    if (softnet.irq_free_list) {
        local_irq_disable();
        skbuff* clist = softnet.irq_free_list;
        softnet.irq_free_list = nullptr;
        local_irq_enable();
        while (clist) {
            skbuff* skb = clist;
            clist = clist->next;
            WARN_ON(atomic_read(&skb->refs));
            // The count was taken to zero by the interrupt-time free: the record is ours.
            atomic_set(&skb->refs, 1);
            if (skb->fclone_state != FCLONE_UNAVAILABLE)
                __kfree_skb(skb);
            else
                napi_defer_free(skb);
        }
        napi_skb_cache_flush();
    }
    if (softnet.qdisc_run_list) {
        local_irq_disable();
        Qdisc* head = softnet.qdisc_run_list;
        softnet.qdisc_run_list = nullptr;
        softnet.qdisc_run_tail = &softnet.qdisc_run_list;
        local_irq_enable();
        while (head) {
            Qdisc* q = head;
            head = head->next_sched;
            if ((q->flags & QDISC_F_NOLOCK) && (q->state & (1ul << QDISC_STATE_DEACTIVATED))) {
                clear_bit(QDISC_STATE_SCHED, &q->state);
                continue;
            }
            clear_bit(QDISC_STATE_SCHED, &q->state);
            qdisc_run(q);
        }
    }
}

int netif_set_real_num_tx_queues(net_device* dev, unsigned n)
{
    if (n < 1 || n > dev->num_tx_queues)
        return -EINVAL;
    if (dev->reg_state == DEV_REG_REGISTERED || dev->reg_state == DEV_REG_UNREGISTERING) {
        ASSERT_RTNL();
        if (dev->tc_count > 0) {
            auto& r0 = dev->tc_queue_ranges[0];
            if (unsigned(r0.offset) + r0.count > n) {
                pr_warn("Number of in use tx queues changed invalidating tc mappings. Priority traffic "
                        "classification disabled!\n");
                dev->tc_count = 0;
            } else {
                for (int i = 1; i < 16; i++) {
                    auto& r = dev->tc_queue_ranges[dev->priority_to_tc[i]];
                    if (unsigned(r.offset) + r.count > n) {
                        pr_warn("Number of in use tx queues changed. Priority %i to tc mapping %i is no longer "
                                "valid. Setting map to 0\n",
                                i, int(dev->priority_to_tc[i]));
                        dev->priority_to_tc[i] = 0;
                    }
                }
            }
        }
        netdev_qdisc_real_num_tx_changed(dev, n);
        unsigned old = dev->real_num_tx_queues;
        if (dev->queues_kset) {
            int err = tx_queue_update_kobjects(dev, old, n);
            if (err)
                return err;
            dev->tx_queue_objects = n;
        }
        dev->real_num_tx_queues = n;
        if (n < old) {
            synchronize_net();
            for (unsigned i = n; i < old; i++)
                netdev_reset_queue_qdisc(&dev->tx_queues[i]);
        }
        return 0;
    }
    dev->real_num_tx_queues = n;
    return 0;
}

int netif_set_real_num_rx_queues(net_device* dev, unsigned n)
{
    if (n < 1 || n > dev->num_rx_queues)
        return -EINVAL;
    dev->real_num_rx_queues = n;
    return 0;
}

void netdev_unbind_sb_channel(net_device* dev, net_device* sb_dev)
{
    memset(sb_dev->tc_queue_ranges, 0, sizeof(sb_dev->tc_queue_ranges));
    memset(sb_dev->priority_to_tc, 0, sizeof(sb_dev->priority_to_tc));
    for (unsigned i = 0; i < dev->num_tx_queues; i++)
        if (dev->tx_queues[i].channel_dev == sb_dev)
            dev->tx_queues[i].channel_dev = nullptr;
}

namespace {
void unbind_all_sb_channels(net_device* dev)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++)
        if (net_device* sb = dev->tx_queues[i].channel_dev)
            netdev_unbind_sb_channel(dev, sb);
}
}  // namespace

int netdev_set_num_tc(net_device* dev, u8 num_tc)
{
    if (num_tc > 16)
        return -EINVAL;
    unbind_all_sb_channels(dev);
    dev->tc_count = num_tc;
    return 0;
}

void netdev_reset_tc(net_device* dev)
{
    unbind_all_sb_channels(dev);
    dev->tc_count = 0;
    memset(dev->tc_queue_ranges, 0, sizeof(dev->tc_queue_ranges));
    memset(dev->priority_to_tc, 0, sizeof(dev->priority_to_tc));
}

int netdev_set_tc_queue(net_device* dev, u8 tc, u16 count, u16 offset)
{
    if (tc >= dev->tc_count)
        return -EINVAL;
    dev->tc_queue_ranges[tc].count = count;
    dev->tc_queue_ranges[tc].offset = offset;
    return 0;
}

int netdev_bind_sb_channel_queue(net_device* dev, net_device* sb_dev, u8 tc, u16 count, u16 offset)
{
    if (sb_dev->tc_count >= 0 || tc >= dev->tc_count || unsigned(offset) + count > dev->real_num_tx_queues)
        return -EINVAL;
    sb_dev->tc_queue_ranges[tc].count = count;
    sb_dev->tc_queue_ranges[tc].offset = offset;
    for (unsigned i = offset; i < unsigned(offset) + count; i++)
        dev->tx_queues[i].channel_dev = sb_dev;
    return 0;
}

int netdev_set_sb_channel(net_device* dev, u16 channel)
{
    if (dev->num_tx_queues > 1)
        return -ENODEV;
    if (channel >= 0x8000)
        return -EINVAL;
    dev->tc_count = s16(-int(channel));
    return 0;
}

int netdev_txq_to_tc(net_device* dev, unsigned txq)
{
    if (dev->tc_count <= 0)
        return 0;
    for (int i = 0; i < dev->tc_count; i++) {
        auto& r = dev->tc_queue_ranges[i];
        if (txq >= r.offset && txq < unsigned(r.offset) + r.count)
            return i;
    }
    return -1;
}

int netif_get_num_default_rss_queues() { return 1; }

}  // namespace varnu
