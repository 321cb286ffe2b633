// IPv4's layer of segmentation offload and receive aggregation: the IPv4 header is checked
// and rewritten here, the transport's offload callbacks do the rest. The same code serves an
// IPv4 header carried inside IPv4 (protocol 4).
#include <net/ip.h>
#include <net/ip_offload.h>
#include <net/ip_output.h>
#include <net/protocol.h>
#include <net/udp_offload.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/if_ether.h>
#include <varnu/errno.h>
#include <varnu/list.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The count is raised before it is compared, so the header that brings cb->nesting to 15 is
// flushed instead of passed on. Each level is a further nested call, and the limit bounds the
// stack they take.
constexpr unsigned GRO_NESTING_LIMIT = 15;

// Replaces a 16-bit field covered by a header checksum, adjusting the checksum in place.
// Ones'-complement sums do not care about byte order, so both are taken as stored.
void csum_replace16(u16* check, u16 old_value, u16 new_value)
{
    // HC' = ~(~HC + ~m + m'). With check 0x1234 and a field going from 0x0028 to 0x0050: 0xedcb +
    // 0xffd7 + 0x0050 = 0x1edf2, folded to 0xedf3, inverted to 0x120c.
    u32 sum = csum_add(csum_add(u16(~*check), u16(~old_value)), new_value);
    *check = csum_fold(sum);
}

// Call under rcu_read_lock and use the result only until the unlock; null means no offload for
// that protocol.
const inet_offload* offload_of(u8 protocol) { return rcu_dereference(inet_offloads[protocol]); }

}  // namespace

// Recursive for IP in IP: each level pulls its header, lets the next protocol cut the packet, then
// repairs its own header in every segment. Inner levels finish first. Returns the segment list, an
// error pointer, or null when the callback produced no segments.
skbuff* inet_gso_segment(skbuff* skb, u64 features)
{
    skb_reset_network_header(skb);
    // Kept relative to the MAC header, because the same distance finds this header again in each
    // segment.
    int nhoff = int(skb_network_header(skb) - skb_mac_header(skb));
    if (!pskb_may_pull(skb, IPV4_HDR_LEN))
        return ERR_PTR<skbuff>(-EINVAL);
    ipv4_hdr* iph = ip_hdr(skb);
    unsigned ihl = iph->ihl() * 4;
    if (ihl < IPV4_HDR_LEN)
        return ERR_PTR<skbuff>(-EINVAL);
    u16 id = be16_to_cpu(iph->id);
    u8 protocol = iph->protocol;
    if (!pskb_may_pull(skb, ihl))
        return ERR_PTR<skbuff>(-EINVAL);
    skb_pull(skb, ihl);

    // Read before this level adds its own length, so it is true only when an outer header has
    // already been counted.
    bool encap = skb_gso_cb(skb)->encap_level > 0;
    if (encap)
        features &= skb->dev->encap_features;
    skb_gso_cb(skb)->encap_level += int(ihl);
    skb_reset_transport_header(skb);

    bool udp_frag = false;
    bool fixed_id = false;
    // An outer header of an encapsulated packet keeps its own rules: the inner level decides.
    if (!skb->hdr.encapsulated || encap) {
        u32 type = skb_shinfo(skb)->gso_type;
        udp_frag = (type & GSO_UDP_FRAG) != 0;
        fixed_id = (type & GSO_FIXED_ID) != 0;
        // Without DF a datagram may be fragmented on its way, and reassembly tells datagrams apart
        // by their id; repeating one id is acceptable only with DF set.
        if (fixed_id && !(ip_hdr(skb)->frag_off & cpu_to_be16(IP_DF)))
            return ERR_PTR<skbuff>(-EPROTONOSUPPORT);
    }

    skbuff* segs = ERR_PTR<skbuff>(-EPROTONOSUPPORT);
    rcu_read_lock();
    const inet_offload* ops = offload_of(protocol);
    if (ops && ops->gso_segment)
        segs = ops->gso_segment(skb, features);
    rcu_read_unlock();
    // A nested level has moved net_off to its own header; the unsegmented packet gets this level's
    // back.
    if (!segs)
        skb->hdr.net_off = u16(skb_mac_header(skb) + nhoff - skb->head);
    if (IS_ERR_OR_NULL(segs))
        return segs;

    bool partial = (skb_shinfo(segs)->gso_type & GSO_PARTIAL) != 0;
    unsigned offset = 0;
    for (skbuff* seg = segs; seg; seg = seg->next) {
        auto* h = reinterpret_cast<ipv4_hdr*>(skb_mac_header(seg) + nhoff);
        unsigned tot_len;
        if (udp_frag) {
            // Offsets count 8-byte units: with nhoff 14, a 20-byte header and a first segment of
            // 1514 bytes, the payload is 1480 and the second fragment carries 185. The id is left
            // alone, since all fragments must share it.
            u16 frag = u16(offset >> 3);
            if (seg->next)
                frag |= IP_MF;
            h->frag_off = cpu_to_be16(frag);
            offset += seg->len - unsigned(nhoff) - ihl;
            tot_len = seg->len - unsigned(nhoff);
        } else if (skb_is_gso(seg)) {
            if (!fixed_id) {
                h->id = cpu_to_be16(id);
                // This segment will be cut again, so it reserves one id per final packet: id 100
                // with gso_segs 4 makes the next segment start at 104.
                id = u16(id + skb_shinfo(seg)->gso_segs);
            }
            if (partial)
                tot_len = skb_shinfo(seg)->gso_size + unsigned(skb_gso_cb(seg)->mac_offset) +
                          unsigned(seg->data - reinterpret_cast<u8*>(h));
            else
                tot_len = seg->len - unsigned(nhoff);
        } else {
            if (!fixed_id)
                h->id = cpu_to_be16(id++);
            tot_len = seg->len - unsigned(nhoff);
        }
        h->tot_len = cpu_to_be16(u16(tot_len));
        // Must follow the writes to id, frag_off and tot_len, which the checksum covers.
        ip_send_check(reinterpret_cast<u8*>(h));
        if (encap) {
            // Saved before net_off is overwritten below; the outer level, running later, then
            // points net_off at its own header.
            seg->hdr.inner_mac_off = seg->hdr.mac_off;
            seg->hdr.inner_net_off = seg->hdr.net_off;
            seg->hdr.inner_trans_off = seg->hdr.trans_off;
        }
        seg->hdr.net_off = u16(reinterpret_cast<u8*>(h) - seg->head);
        seg->link_hdr_len = u16(seg->hdr.net_off - seg->hdr.mac_off);
    }
    return segs;
}

skbuff* inet_gro_receive(list_head* held, skbuff* skb)
{
    gro_control_block* cb = gro_cb(skb);
    // Starts as 1 so that every early exit marks the packet as not to be held for merging.
    u16 flush = 1;
    skbuff* pp = nullptr;
    unsigned off = unsigned(skb_gro_offset(skb));
    const auto* iph = static_cast<const ipv4_hdr*>(skb_gro_header(skb, IPV4_HDR_LEN));
    if (!iph) {
        cb->flush |= flush;
        return nullptr;
    }

    rcu_read_lock();
    const inet_offload* ops = offload_of(iph->protocol);
    // Only 0x45, a header without options, goes on; the fixed IPV4_HDR_LEN steps here and in
    // inet_gro_complete depend on it.
    if (!ops || !ops->gro_receive || iph->ver_ihl != 0x45 || ip_is_fragment(iph) ||
        ip_fast_csum(iph, 5) != 0)
        goto out;

    {
        // Non-zero when the length field does not match what is left, when the version and
        // header-length byte differs, or when fragment bits other than DF are set.
        u32 w0, w1;
        memcpy(&w0, iph, 4);
        memcpy(&w1, reinterpret_cast<const u8*>(iph) + 4, 4);
        w0 = be32_to_cpu(w0);
        w1 = be32_to_cpu(w1) & ~u32(IP_DF);
        // The cast keeps the low halves: total length against bytes left, and the fragment field.
        // A length of 40 with 46 bytes left gives 6, so a padded frame is flushed. The id, in the
        // upper half of w1, drops out.
        flush = u16((w0 ^ skb_gro_len(skb)) | w1);
        u16 id = be16_to_cpu(iph->id);
        bool df = (iph->frag_off & cpu_to_be16(IP_DF)) != 0;

        for (list_head* l = held->next; l != held; l = l->next) {
            skbuff* p = skb_of_list_link(l);
            gro_control_block* pcb = gro_cb(p);
            if (!pcb->same_flow)
                continue;
            const auto* ph = reinterpret_cast<const ipv4_hdr*>(p->data + off);
            if (ph->protocol != iph->protocol || ph->saddr != iph->saddr || ph->daddr != iph->daddr) {
                // A different flow only stops being a candidate; differences found below leave it
                // in the flow but flush it.
                pcb->same_flow = 0;
                continue;
            }
            pcb->flush |= u16((ph->ttl ^ iph->ttl) | (ph->tos ^ iph->tos) |
                              ((ph->frag_off ^ iph->frag_off) & cpu_to_be16(IP_DF)));
            pcb->flush |= flush;
            u16 id_delta = u16(id - be16_to_cpu(ph->id));
            // A held packet of 3 segments with id 100 expects 103 next: the delta equals count and
            // becomes 0, anything else 0xffff. When both headers have DF the raw delta is kept for
            // the transport to judge.
            if (!(pcb->id_atomic && df))
                id_delta = id_delta != pcb->count ? 0xffff : 0;
            // Still the value left by an enclosing header, hence the assignment to it only after
            // the loop. If that header had DF its id verdict is replaced, otherwise both verdicts
            // are combined.
            if (cb->id_atomic)
                pcb->flush_id = id_delta;
            else
                pcb->flush_id |= id_delta;
        }
        cb->id_atomic = df;
        cb->flush |= flush;
        skb_set_network_header(skb, int(off));
        skb_gro_pull(skb, IPV4_HDR_LEN);
        skb_set_transport_header(skb, int(skb_gro_offset(skb)));
        if (++cb->nesting >= GRO_NESTING_LIMIT) {
            flush = 1;
            goto out;
        }
        pp = ops->gro_receive(held, skb);
        // The verdict already went into cb->flush before the transport ran; clearing it keeps the
        // exit path from adding to the transport's decision.
        flush = 0;
    }
out:
    rcu_read_unlock();
    cb->flush |= flush;
    return pp;
}

int inet_gro_complete(skbuff* skb, int nhoff)
{
    auto* iph = reinterpret_cast<ipv4_hdr*>(skb->data + nhoff);
    if (skb->hdr.encapsulated) {
        skb->hdr.inner_proto = cpu_to_be16(ETH_TYPE_IPV4);
        skb->hdr.inner_net_off = u16(reinterpret_cast<u8*>(iph) - skb->head);
    }
    u16 new_len = cpu_to_be16(u16(skb->len - unsigned(nhoff)));
    // Needs the old tot_len, so it precedes the store.
    csum_replace16(&iph->check, iph->tot_len, new_len);
    iph->tot_len = new_len;

    int err = -ENOSYS;
    rcu_read_lock();
    const inet_offload* ops = offload_of(iph->protocol);
    if (WARN_ON_ONCE(!ops || !ops->gro_complete))
        goto out;
    err = ops->gro_complete(skb, nhoff + int(IPV4_HDR_LEN));
out:
    rcu_read_unlock();
    return err;
}

skbuff* ipip_offload_gso_segment(skbuff* skb, u64 features)
{
    if (!(skb_shinfo(skb)->gso_type & GSO_IPIP4))
        return ERR_PTR<skbuff>(-EINVAL);
    return inet_gso_segment(skb, features);
}

skbuff* ipip_offload_gro_receive(list_head* held, skbuff* skb)
{
    gro_control_block* cb = gro_cb(skb);
    // One level of IP in IP is aggregated; a tunnel inside the tunnel travels up as it came.
    if (cb->encap_seen) {
        cb->flush = 1;
        return nullptr;
    }
    // Set before descending, so that a second IP-in-IP header comes back here and is refused.
    cb->encap_seen = 1;
    return inet_gro_receive(held, skb);
}

int ipip_offload_gro_complete(skbuff* skb, int nhoff)
{
    // Set first, because inet_gro_complete records the inner offsets only when it sees this flag.
    skb->hdr.encapsulated = 1;
    skb_shinfo(skb)->gso_type |= GSO_IPIP4;
    return inet_gro_complete(skb, nhoff);
}

protocol_offload ipv4_packet_offload = {
    .type = cpu_to_be16(ETH_TYPE_IPV4),
    .priority = 0,
    .gso_segment = inet_gso_segment,
    .gro_receive = inet_gro_receive,
    .gro_complete = inet_gro_complete,
    .list = {},
};

const inet_offload ipip_inet_offload = {
    .gso_segment = ipip_offload_gso_segment,
    .gro_receive = ipip_offload_gro_receive,
    .gro_complete = ipip_offload_gro_complete,
    .flags = 0,
};

int ipv4_offload_init()
{
    udp_offload_init();
    if (inet_add_offload(&ipip_inet_offload, IPPROTO_IPIP) < 0)
        pr_crit("IPv4: %s: Cannot add IPIP protocol offload\n", "ipv4_offload_init");
    // Registered last, so the UDP and IPIP callbacks are set up before packets can arrive through
    // this entry. A failed IPIP registration is logged and does not stop it.
    dev_add_offload(&ipv4_packet_offload);
    return 0;
}

}  // namespace varnu
