// UDP's offload entry (protocol 17): software segmentation of large UDP packets (datagram
// segmentation, old-style fragmentation, tunnels) and receive aggregation for the sockets
// that ask for it. Checksums are kept in host order and stored in network order.
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/sock.h>
#include <net/udp.h>
#include <net/udp_offload.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/err.h>
#include <varnu/export.h>
#include <varnu/errno.h>
#include <varnu/if_ether.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

// On transmit, the GSO type decides whether a packet is cut as a tunnel, into separate datagrams
// or into IP fragments, and the lengths and checksums of the pieces are then rewritten. On
// receive, a packet's checksum is verified and its socket looked up; the socket's settings choose
// between merging plain datagrams and handing the payload to its tunnel callback. Completion looks
// the socket up again, writes the merged length and marks the packet with a GSO type, so that it
// can be cut up again later. Checksum fields carry the pseudo-header sum while the rest is left to
// the device.
constexpr u32 GSO_UDP_TUNNEL = 0x400;
constexpr u32 GSO_UDP_TUNNEL_CSUM = 0x800;
constexpr u32 GSO_TUNNEL_REMCSUM = 0x2000;
constexpr u64 FEAT_IP_CSUM = 0x2;
constexpr u64 FEAT_HW_CSUM = 0x8;
constexpr u64 FEAT_IPV6_CSUM = 0x10;
// The three checksum features above combined: 0x2 | 0x8 | 0x10.
constexpr u64 FEAT_CSUM_MASK = 0x1a;
constexpr u16 UDP_GRO_MAX_SEGS = 64;
constexpr unsigned GRO_NESTING_LIMIT = 15;

// 16-bit ones'-complement arithmetic on checksum fields.
u16 csum16_add(u16 a, u16 b)
{
    u32 s = u32(a) + b;
    // The carry is added back in: 0xffff + 0x0002 = 0x10001 becomes 0x0002. One fold is enough, as
    // the largest sum, 0x1fffe, folds to 0xffff.
    return u16((s & 0xffff) + (s >> 16));
}
// Subtracting is adding the complement, which lets a length be swapped inside a sum without
// summing the rest again.
u16 csum16_sub(u16 a, u16 b) { return csum16_add(a, u16(~b)); }

u16 check_of(const udp_header* uh) { return be16_to_cpu(uh->check); }

// The checksum of a segment from the UDP header to its end, seeded with `seed`.
u16 segment_checksum(skbuff* seg, u32 seed)
{
    // The check field lies within the summed range, so callers zero it first.
    int off = skb_transport_offset(seg);
    u16 c = csum_fold(skb_checksum(seg, off, int(seg->len) - off, seed));
    // Zero in a UDP header means that no checksum was sent, so a computed zero goes out as its
    // equal, 0xffff.
    return c ? c : 0xffff;
}

// Step 7 of datagram segmentation for one segment: its length, its adjusted checksum, and
// either the partial sum left for the device or the whole checksum.
void finish_segment(skbuff* seg, udp_header* uh, u16 new_len, u16 check, bool remcsum)
{
    uh->len = cpu_to_be16(new_len);
    uh->check = cpu_to_be16(check);
    if (seg->hdr.ip_summed == CSUM_PARTIAL) {
        if (!remcsum) {
            // Once the field is filled in, the bytes from the UDP header on sum to the complement
            // of the pseudo-header sum, so that value is noted along with where it starts.
            skb_gso_cb(seg)->csum = u16(~check);
            skb_gso_cb(seg)->csum_start = u16(skb_transport_header(seg) - seg->head);
        }
    } else {
        // The field holds the pseudo-header sum for the segment's length: the seed of its
        // whole checksum.
        uh->check = 0;
        uh->check = cpu_to_be16(segment_checksum(seg, check));
    }
}

}  // namespace

skbuff* __udp_gso_segment(skbuff* gso_skb, u64 features)
{
    unsigned mss = skb_shinfo(gso_skb)->gso_size;
    // The header is still counted in len here. With a gso_size of 1000, a length of 1008 is
    // refused and 1009 gives two segments.
    if (gso_skb->len <= UDP_HEADER_LEN + mss)
        return ERR_PTR<skbuff>(-EINVAL);
    udp_header* guh = udp_hdr(gso_skb);
    // Moves the header out of the data so that only payload is cut; each segment gets its own copy
    // of the header, patched below.
    skb_pull(gso_skb, UDP_HEADER_LEN);

    sock* sk = gso_skb->sk;
    bool copy_dtor = gso_skb->destructor == sock_wfree;
    // The socket's send-memory charge is handed over to the segments, so the original must not
    // release it as well. If segmentation fails, the destructor is put back.
    if (copy_dtor)
        gso_skb->destructor = nullptr;

    skbuff* segs = skb_segment(gso_skb, features);
    if (IS_ERR_OR_NULL(segs)) {
        if (copy_dtor)
            gso_skb->destructor = sock_wfree;
        return segs;
    }

    // With partial GSO a segment still holds several datagrams, so its payload is a multiple: 1000
    // bytes times 4 makes 4000, and new_len 4008.
    if (skb_is_gso(segs))
        mss *= skb_shinfo(segs)->gso_segs;
    skb_shinfo(segs)->ts_key = skb_shinfo(gso_skb)->ts_key;
    skb_shinfo(segs)->txflags |= skb_shinfo(gso_skb)->txflags & 0x43;

    bool remcsum = (skb_shinfo(gso_skb)->gso_type & GSO_TUNNEL_REMCSUM) != 0;
    u16 new_len = u16(UDP_HEADER_LEN + mss);
    // Takes the old length out of the pseudo-header sum and puts the segment's in. For 2500
    // payload bytes cut at 1000, 2508 is replaced by 1008.
    u16 check = csum16_add(csum16_sub(check_of(guh), be16_to_cpu(guh->len)), new_len);
    long sum_truesize = 0;

    skbuff* seg = segs;
    for (;;) {
        // Done before the test for the last segment, so that one is charged to the socket too.
        if (copy_dtor) {
            seg->destructor = sock_wfree;
            seg->sk = sk;
            sum_truesize += long(seg->true_size);
        }
        udp_header* uh = udp_hdr(seg);
        if (!seg->next)
            break;
        finish_segment(seg, uh, new_len, check, remcsum);
        seg = seg->next;
    }
    // The last segment may be shorter: its own length and a checksum adjusted for it.
    udp_header* uh = udp_hdr(seg);
    // Counts the linear bytes from the UDP header on plus the paged ones: 508 for the last 500 of
    // 2500 payload bytes.
    u16 last_len = u16(unsigned(seg->tail - skb_transport_header(seg)) + seg->paged_len);
    // This segment's header is still an unpatched copy, so the length to take out is read from it.
    u16 last_check = csum16_add(csum16_sub(check_of(uh), be16_to_cpu(uh->len)), last_len);
    finish_segment(seg, uh, last_len, last_check, remcsum);

    if (copy_dtor) {
        // Each segment will uncharge its own true_size, while the socket was charged only for the
        // original's. Segments of 5000 in total from an original of 3000 need 2000 more.
        long delta = sum_truesize - long(gso_skb->true_size);
        if (delta >= 0) {
            refcount_add(unsigned(delta), &sk->sk_wmem_alloc);
        } else {
            // A subtraction that empties the count would leave the socket freed under us.
            WARN_ON_ONCE(refcount_sub_and_test(unsigned(-delta), &sk->sk_wmem_alloc));
        }
    }
    return segs;
}
EXPORT_SYMBOL(__udp_gso_segment);

// Strips the outer headers, lets the inner protocol's handler cut the packet, then puts the outer
// headers back in front of each segment with a new length and checksum.
skbuff* skb_udp_tunnel_segment(skbuff* skb, u64 features, bool is_ipv6)
{
    skbuff* (*inner)(skbuff*, u64) = nullptr;
    const inet_offload* ops = nullptr;
    // The tunnel carries either a bare IP protocol, whose offload entry is looked up by number, or
    // a frame that goes through the general segmentation by Ethernet type.
    if (skb->hdr.inner_is_ipproto) {
        const u8 proto = u8(skb->hdr.inner_proto & 0xff);
        ops = is_ipv6 ? rcu_dereference(inet6_offloads[proto]) : rcu_dereference(inet_offloads[proto]);
        if (!ops || !ops->gso_segment)
            return ERR_PTR<skbuff>(-EINVAL);
        inner = ops->gso_segment;
    } else {
        inner = skb_mac_gso_segment;
    }

    // Runs from the outer UDP header to the inner link header: 16 bytes for VXLAN, 8 of UDP and 8
    // of its own.
    int tnl_hlen = int(skb->hdr.inner_mac_off) - int(skb->hdr.trans_off);
    if (tnl_hlen < int(UDP_HEADER_LEN) || !pskb_may_pull(skb, unsigned(tnl_hlen)))
        return ERR_PTR<skbuff>(-EINVAL);
    // The outer values are saved because the fields are about to describe the inner packet. They
    // go back into each segment, or into the original on failure.
    u16 protocol = skb->hdr.proto;
    u16 mac_off = skb->hdr.mac_off;
    u16 net_off = skb->hdr.net_off;
    u16 trans_off = skb->hdr.trans_off;
    u16 mac_len = skb->link_hdr_len;
    int udp_offset = int(skb->hdr.trans_off) - int(skb->hdr.mac_off);
    // Covers all the outer headers. Ethernet, IPv4 without options, UDP and VXLAN make 14 + 20 + 8
    // + 8 = 50, with udp_offset at 34.
    int outer_hlen = int(skb->hdr.inner_mac_off) - int(skb->hdr.mac_off);

    // Taken only after pskb_may_pull, which may move the header to new memory.
    udp_header* uh = udp_hdr(skb);
    bool gso_partial_in = (skb_shinfo(skb)->gso_type & GSO_PARTIAL) != 0;
    // The pseudo-header sum without its length: each segment adds its own.
    u32 partial = csum_add(check_of(uh), ~(gso_partial_in ? u32(be16_to_cpu(uh->len)) : skb->len));

    // From here the packet has to look like a plain inner one, or the inner handler could take it
    // for a tunnel again.
    skb->hdr.encapsulated = 0;
    skb_gso_cb(skb)->encap_level = 0;
    skb_pull(skb, unsigned(tnl_hlen));
    skb_reset_mac_header(skb);
    skb->hdr.net_off = skb->hdr.inner_net_off;
    skb->hdr.trans_off = skb->hdr.inner_trans_off;
    skb->link_hdr_len = u16(skb->hdr.inner_net_off - skb->hdr.inner_mac_off);
    skb->hdr.proto = skb->hdr.inner_is_ipproto ? skb->hdr.proto : skb->hdr.inner_proto;

    bool need_csum = (skb_shinfo(skb)->gso_type & GSO_UDP_TUNNEL_CSUM) != 0;
    skb->hdr.encap_csum = need_csum;
    bool remcsum = (skb_shinfo(skb)->gso_type & GSO_TUNNEL_REMCSUM) != 0;
    skb->hdr.remote_csum = remcsum;
    bool ipsec = false;  // no transforms ahead of a tunnel's segments yet
    u64 dev_features = skb->dev ? skb->dev->features : 0;
    bool offload_csum = need_csum && !ipsec &&
                        ((dev_features & FEAT_HW_CSUM) || (dev_features & (is_ipv6 ? FEAT_IPV6_CSUM : FEAT_IP_CSUM)));
    // Limits the inner handler to what the device can do inside a tunnel; without a device nothing
    // is left.
    features &= skb->dev ? skb->dev->encap_features : 0;
    if (remcsum) {
        features &= ~FEAT_CSUM_MASK;
        if (!need_csum || offload_csum)
            features |= FEAT_HW_CSUM;
    }

    skbuff* segs = inner(skb, features);
    // The caller gets the packet back with its data pointer and header offsets on the outer
    // headers again.
    if (IS_ERR_OR_NULL(segs)) {
        skb->hdr.proto = protocol;
        skb->hdr.encapsulated = 1;
        skb_push(skb, unsigned(tnl_hlen));
        skb->hdr.mac_off = mac_off;
        skb->hdr.net_off = net_off;
        skb->hdr.trans_off = trans_off;
        skb->link_hdr_len = mac_len;
        return segs;
    }

    bool gso_partial = (skb_shinfo(segs)->gso_type & GSO_PARTIAL) != 0;
    for (skbuff* seg = segs; seg; seg = seg->next) {
        if (remcsum)
            offload_csum = false;
        // The offsets still point at the inner headers here. They must be copied before the outer
        // ones overwrite them below, so that the device can find the inner checksum.
        if (seg->hdr.ip_summed == CSUM_PARTIAL) {
            seg->hdr.inner_mac_off = seg->hdr.mac_off;
            seg->hdr.inner_net_off = seg->hdr.net_off;
            seg->hdr.inner_trans_off = seg->hdr.trans_off;
            seg->hdr.encapsulated = 1;
        }
        seg->link_hdr_len = mac_len;
        seg->hdr.proto = protocol;
        // The outer headers already stand in front of the data; of the UDP header, only the length
        // and checksum are rewritten.
        skb_push(seg, unsigned(outer_hlen));
        skb_reset_mac_header(seg);
        skb_set_network_header(seg, mac_len);
        skb_set_transport_header(seg, udp_offset);
        udp_header* suh = udp_hdr(seg);
        u32 len;
        // A segment that is still a GSO packet stands for several datagrams, so its length is
        // worked out from gso_size for just one of them.
        if (gso_partial && skb_is_gso(seg))
            len = skb_shinfo(seg)->gso_size + u32(skb_gso_cb(seg)->mac_offset) -
                  u32(reinterpret_cast<u8*>(suh) - seg->head);
        else
            len = seg->len - u32(udp_offset);
        suh->len = cpu_to_be16(u16(len));
        if (!need_csum)
            continue;
        // csum_fold returns a complement, so complementing again leaves the plain sum of the
        // pseudo-header with this segment's length.
        u16 check = u16(~csum_fold(csum_add(partial, len)));
        suh->check = cpu_to_be16(check);
        if (seg->hdr.encapsulated || !offload_csum) {
            suh->check = 0;
            suh->check = cpu_to_be16(segment_checksum(seg, u16(~check)));
        } else {
            seg->hdr.ip_summed = CSUM_PARTIAL;
            seg->hdr.csum_from = u16(reinterpret_cast<u8*>(suh) - seg->head);
            // The check field follows the two ports and the length, two bytes each.
            seg->hdr.csum_at = 6;
        }
    }
    return segs;
}
EXPORT_SYMBOL(skb_udp_tunnel_segment);

// Returns the segments or an error. A null result with *fragment set means that the caller must
// cut the packet itself, using the features as changed here.
skbuff* udp_gso_segment_common(skbuff* skb, u64* features, bool is_ipv6, l4_pseudo_check_fn check,
                               bool* fragment)
{
    *fragment = false;
    u32 type = skb_shinfo(skb)->gso_type;
    // Tested first because a tunnel packet's type may also carry bits describing the datagrams
    // inside it.
    if (skb->hdr.encapsulated && (type & (GSO_UDP_TUNNEL | GSO_UDP_TUNNEL_CSUM)))
        return skb_udp_tunnel_segment(skb, *features, is_ipv6);
    if (!(type & (GSO_UDP_FRAG | GSO_UDP_L4)))
        return ERR_PTR<skbuff>(-EINVAL);
    if (!pskb_may_pull(skb, UDP_HEADER_LEN))
        return ERR_PTR<skbuff>(-EINVAL);
    if (type & GSO_UDP_L4)
        return __udp_gso_segment(skb, *features);

    // Old-style fragmentation: one datagram cut into IP fragments, so its checksum is
    // computed whole here and the pieces are not summed again.
    if (skb->len <= skb_shinfo(skb)->gso_size)
        return ERR_PTR<skbuff>(-EINVAL);
    udp_header* uh = udp_hdr(skb);
    // The old value must not enter the sum taken over the whole datagram next.
    uh->check = 0;
    u16 c = check(skb, skb->len, IPPROTO_UDP, skb_checksum(skb, 0, int(skb->len), 0));
    uh->check = cpu_to_be16(c ? c : 0xffff);
    skb->hdr.ip_summed = CSUM_UNNECESSARY;
    // The sum is already in the packet, so checksum support can be claimed without leaving the
    // device any work. This is not done while an outer checksum is pending.
    if (!skb->hdr.encap_csum)
        *features |= FEAT_HW_CSUM;
    *fragment = true;
    return nullptr;
}

skbuff* udp_v4_gso_segment(skbuff* skb, u64 features)
{
    bool fragment;
    skbuff* segs = udp_gso_segment_common(skb, &features, false, ipv4_l4_pseudo_check, &fragment);
    return fragment ? skb_segment(skb, features) : segs;
}

// A returned packet is one from the held list that should be completed now. Setting flush keeps
// the new packet itself from being held for merging.
skbuff* udp_gro_receive(list_head* held, skbuff* skb, udp_header* uh, udp_lookup_fn lookup)
{
    gro_control_block* cb = gro_cb(skb);
    // The lookup takes no reference, so the socket is valid only within the caller's RCU read
    // section.
    sock* sk = lookup(skb, uh->source, uh->dest);
    if (!sk) {
        cb->flush = 1;
        return nullptr;
    }
    udp_sock* up = udp_sk(sk);

    if (up->gro_wanted) {
        if (++cb->nesting >= GRO_NESTING_LIMIT || !uh->check) {
            cb->flush = 1;
            return nullptr;
        }
        unsigned ulen = be16_to_cpu(uh->len);
        // An empty datagram, or one whose length differs from the bytes present, such as a padded
        // one, is not merged.
        if (ulen <= UDP_HEADER_LEN || ulen != skb_gro_len(skb)) {
            cb->flush = 1;
            return nullptr;
        }
        skb_gro_pull(skb, UDP_HEADER_LEN);
        // The sum still covers the UDP header just pulled, so the header's share is taken out.
        if (cb->csum_valid)
            cb->csum = csum_add(cb->csum, ~csum_partial(uh, UDP_HEADER_LEN, 0));
        // The offset has moved past the header, so this steps back to find the same header in the
        // held packets.
        unsigned off = unsigned(skb_gro_offset(skb)) - UDP_HEADER_LEN;
        for (list_head* l = held->next; l != held; l = l->next) {
            skbuff* p = skb_of_list_link(l);
            if (!gro_cb(p)->same_flow)
                continue;
            const auto* puh = reinterpret_cast<const udp_header*>(p->data + off);
            if (puh->source != uh->source || puh->dest != uh->dest) {
                gro_cb(p)->same_flow = 0;
                continue;
            }
            // Header lengths are rewritten only on completion, so this is still the first
            // datagram's. After 1008, another 1008 goes on merging, 508 is merged and ends it, and
            // 1208 ends it unmerged.
            unsigned plen = be16_to_cpu(puh->len);
            // A shorter packet is merged and ends the aggregate; a longer one ends it unmerged.
            bool merged = ulen <= plen && skb_gro_receive(p, skb) == 0;
            // Reaching the segment limit or failing to merge also sends the held packet on.
            if (merged && ulen == plen && gro_cb(p)->count < UDP_GRO_MAX_SEGS)
                return nullptr;
            return p;
        }
        return nullptr;
    }

    u16 flush = 1;
    skbuff* pp = nullptr;
    // Only one tunnel level is aggregated, and a nonzero checksum must be verified already or left
    // to the device.
    if (cb->encap_seen || (uh->check && skb->hdr.ip_summed != CSUM_PARTIAL && !cb->csum_levels && !cb->csum_valid) ||
        !up->encap_gro_receive)
        goto out;
    cb->encap_seen = 1;
    flush = 0;
    {
        unsigned off = unsigned(skb_gro_offset(skb));
        for (list_head* l = held->next; l != held; l = l->next) {
            skbuff* p = skb_of_list_link(l);
            if (!gro_cb(p)->same_flow)
                continue;
            const auto* puh = reinterpret_cast<const udp_header*>(p->data + off);
            // Packets with and without a checksum are kept apart, since completion picks one
            // tunnel type for the whole aggregate from a single header.
            if (puh->source != uh->source || puh->dest != uh->dest || !puh->check != !uh->check)
                gro_cb(p)->same_flow = 0;
        }
    }
    skb_gro_pull(skb, UDP_HEADER_LEN);
    if (cb->csum_valid)
        cb->csum = csum_add(cb->csum, ~csum_partial(uh, UDP_HEADER_LEN, 0));
    if (++cb->nesting >= GRO_NESTING_LIMIT) {
        flush = 1;
        goto out;
    }
    pp = up->encap_gro_receive(sk, held, skb);
out:
    cb->flush |= flush;
    return pp;
}
EXPORT_SYMBOL(udp_gro_receive);

skbuff* udp_gro_receive_checked(list_head* held, skbuff* skb, l4_pseudo_check_fn check, udp_lookup_fn lookup)
{
    gro_control_block* cb = gro_cb(skb);
    auto* uh = static_cast<udp_header*>(skb_gro_header(skb, UDP_HEADER_LEN));
    // The key keeps the socket lookup from being paid for while no socket has asked for
    // encapsulation or aggregation.
    if (!uh || !static_key_enabled(&udp_encap_needed)) {
        cb->flush = 1;
        return nullptr;
    }
    if (!cb->flush && uh->check && skb->hdr.ip_summed != CSUM_UNNECESSARY) {
        // Verified over the GRO area with the family's pseudo-header; the data's sum is kept
        // as a complete checksum for the later layers.
        u32 sum = skb_checksum(skb, skb_gro_offset(skb), int(skb_gro_len(skb)), 0);
        // A correct checksum folds to zero. On a mismatch the packet is just not merged and goes
        // on up the stack alone.
        if (check(skb, skb_gro_len(skb), IPPROTO_UDP, sum) != 0) {
            cb->flush = 1;
            return nullptr;
        }
        cb->csum = sum;
        cb->csum_valid = 1;
    }
    return udp_gro_receive(held, skb, uh, lookup);
}

skbuff* udp_v4_gro_receive(list_head* held, skbuff* skb)
{
    return udp_gro_receive_checked(held, skb, ipv4_l4_pseudo_check, udp4_lib_lookup_skb);
}

int udp_gro_complete(skbuff* skb, int nhoff, udp_lookup_fn lookup)
{
    auto* uh = reinterpret_cast<udp_header*>(skb->data + nhoff);
    // Covers everything from the UDP header to the end of the merged packet, replacing the first
    // datagram's length.
    uh->len = cpu_to_be16(u16(skb->len - unsigned(nhoff)));
    int err = -ENOSYS;
    rcu_read_lock();
    // The socket found on receive may be gone or changed by now; without a fitting one the result
    // is -ENOSYS.
    sock* sk = lookup(skb, uh->source, uh->dest);
    if (sk && udp_sk(sk)->gro_wanted) {
        // The merged packet is described as a large send: the field holds a pseudo-header sum, and
        // __udp_gso_segment can cut it apart again.
        skb->hdr.ip_summed = CSUM_PARTIAL;
        skb->hdr.csum_from = u16(reinterpret_cast<u8*>(uh) - skb->head);
        skb->hdr.csum_at = 6;
        skb_shinfo(skb)->gso_segs = gro_cb(skb)->count;
        skb_shinfo(skb)->gso_type |= GSO_UDP_L4;
        if (skb->hdr.encapsulated)
            skb->hdr.inner_trans_off = skb->hdr.trans_off;
        err = 0;
    } else if (sk && udp_sk(sk)->encap_gro_complete) {
        skb_shinfo(skb)->gso_type = uh->check ? GSO_UDP_TUNNEL_CSUM : GSO_UDP_TUNNEL;
        // Set before the callback, so that inner completion can tell it is inside a tunnel and
        // record the inner offsets, as the branch above does.
        skb->hdr.encapsulated = 1;
        err = udp_sk(sk)->encap_gro_complete(sk, skb, nhoff + int(UDP_HEADER_LEN));
    }
    rcu_read_unlock();
    if (skb->hdr.remote_csum)
        skb_shinfo(skb)->gso_type |= GSO_TUNNEL_REMCSUM;
    return err;
}
EXPORT_SYMBOL(udp_gro_complete);

int udp_gro_complete_checked(skbuff* skb, int nhoff, l4_pseudo_check_fn check, udp_lookup_fn lookup)
{
    auto* uh = reinterpret_cast<udp_header*>(skb->data + nhoff);
    // With a data sum of zero, check returns the complement of the pseudo-header sum, and
    // complementing that gives the sum itself for the merged length. A zero field stays zero,
    // meaning no checksum.
    if (uh->check)
        uh->check = cpu_to_be16(u16(~check(skb, skb->len - unsigned(nhoff), IPPROTO_UDP, 0)));
    return udp_gro_complete(skb, nhoff, lookup);
}

int udp_v4_gro_complete(skbuff* skb, int nhoff)
{
    return udp_gro_complete_checked(skb, nhoff, ipv4_l4_pseudo_check, udp4_lib_lookup_skb);
}

const inet_offload udp_offload = {
    .gso_segment = udp_v4_gso_segment,
    .gro_receive = udp_v4_gro_receive,
    .gro_complete = udp_v4_gro_complete,
    .flags = 0,
};

int udp_offload_init()
{
    if (inet_add_offload(&udp_offload, IPPROTO_UDP) < 0) {
        pr_crit("IPv4: %s: Cannot add UDP protocol offload\n", "ipv4_offload_init");
        return -1;
    }
    return 0;
}

}  // namespace varnu
