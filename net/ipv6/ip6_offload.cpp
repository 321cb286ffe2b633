// IPv6's layer of segmentation offload and receive aggregation: the fixed header and the
// extension headers are checked and rewritten here, the transport's offload records in
// inet6_offloads do the rest. The same code serves IPv6 carried in IPv6 and in IPv4.
// TCP's record is installed here with the others; UDP's by the family's start-up.
#include <net/ip_offload.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ip6_output.h>
#include <net/protocol.h>
#include <net/tcp_offload.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/if_ether.h>
#include <varnu/init.h>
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

// Each IP header that receive enters adds one to the packet's nesting count: fourteen pass to the
// next layer, and the fifteenth ends the walk with a flush.
constexpr unsigned GRO_NESTING_LIMIT = 15;

const inet_offload* offload6_of(u8 protocol) { return rcu_dereference(inet6_offloads[protocol]); }

// Hop-by-hop options count without a record. Any other header counts only while its record carries
// the flag, so a walk stops at the first transport, tunnel or unregistered header.
bool offload_exthdr(u8 nexthdr)
{
    if (nexthdr == NEXTHDR_HOP)
        return true;
    const inet_offload* ops = offload6_of(nexthdr);
    return ops && (ops->flags & INET6_OFFLOAD_EXTHDR);
}

}  // namespace

// Pulls the extension headers at the data (their first 8 bytes, then all of each): the
// next-header value reached. A header that cannot be made linear ends the walk.
u8 ipv6_gso_skip_exthdrs(skbuff* skb, u8 nexthdr)
{
    while (offload_exthdr(nexthdr)) {
        // After a failed pull the value returned still names the header left at the data. For a
        // routing or destination header that leads to a record without gso_segment, so the caller
        // ends with -EPROTONOSUPPORT.
        if (!pskb_may_pull(skb, 8))
            break;
        // The length byte counts units of eight bytes beyond the first eight: 0 means 8 bytes, 2
        // means 24.
        unsigned len = (unsigned(skb->data[1]) + 1) << 3;
        if (!pskb_may_pull(skb, len))
            break;
        // Read before the pull, which moves the data past this header.
        nexthdr = skb->data[0];
        skb_pull(skb, len);
    }
    return nexthdr;
}

// Expects the data at the IPv6 header. Returns the list of segments, null, or an error pointer.
// For a tunnel it runs once per IPv6 layer: the inner call returns finished segments, and the
// outer call then writes its own header in each of them.
skbuff* ipv6_gso_segment_fn(skbuff* skb, u64 features)
{
    skb_reset_network_header(skb);
    // Kept as a distance from the link header, not as a pointer, because it must find this header
    // in every segment, each with its own buffer.
    int nhoff = int(skb_network_header(skb) - skb_mac_header(skb));
    if (!pskb_may_pull(skb, IPV6_HDR_LEN))
        return ERR_PTR<skbuff>(-EINVAL);
    // Must be read before this layer adds its own 40 bytes below. The outermost layer sees 0; an
    // IPv6 header inside it sees 40 or more and limits itself to what the device can do for
    // encapsulated packets.
    bool encap = skb_gso_cb(skb)->encap_level > 0;
    if (encap)
        features &= skb->dev->encap_features;
    skb_gso_cb(skb)->encap_level += int(IPV6_HDR_LEN);
    u8 nexthdr = ipv6_hdr_of(skb)->nexthdr;
    skb_pull(skb, IPV6_HDR_LEN);
    nexthdr = ipv6_gso_skip_exthdrs(skb, nexthdr);
    skb_reset_transport_header(skb);
    unsigned hdrs = unsigned(skb->data - skb_network_header(skb));

    // Here the segments are IP fragments of one datagram, each with a fragment header to fill in.
    // An outer UDP header of an encapsulated packet is excluded, and only the inner layer does
    // this work.
    bool udp_frag = nexthdr == NEXTHDR_UDP && (skb_shinfo(skb)->gso_type & GSO_UDP_FRAG) &&
                    (!skb->hdr.encapsulated || encap);
    skbuff* segs = ERR_PTR<skbuff>(-EPROTONOSUPPORT);
    rcu_read_lock();
    const inet_offload* ops = offload6_of(nexthdr);
    if (ops && ops->gso_segment)
        segs = ops->gso_segment(skb, features);
    rcu_read_unlock();
    // With null there are no segments and the packet itself goes on. An inner IP layer may have
    // moved the network header to its own, so this layer's position is put back.
    if (!segs)
        skb->hdr.net_off = u16(skb_mac_header(skb) + nhoff - skb->head);
    if (IS_ERR_OR_NULL(segs))
        return segs;

    bool partial = (skb_shinfo(segs)->gso_type & GSO_PARTIAL) != 0;
    unsigned offset = 0;
    for (skbuff* seg = segs; seg; seg = seg->next) {
        u8* nh = skb_mac_header(seg) + nhoff;
        seg->hdr.net_off = u16(nh - seg->head);
        auto* h = reinterpret_cast<ipv6_hdr*>(nh);
        // An ordinary segment of 1514 bytes with the header at 14 gets 1514 - 14 - 40 = 1460. A
        // segment that is still GSO under partial offload is longer than what goes on the wire, so
        // its length is built from gso_size instead.
        unsigned payload = (skb_is_gso(seg) && partial)
                               ? skb_shinfo(seg)->gso_size + unsigned(skb_gso_cb(seg)->mac_offset) +
                                     unsigned(seg->data - nh) - IPV6_HDR_LEN
                               : seg->len - unsigned(nhoff) - IPV6_HDR_LEN;
        h->payload_len = cpu_to_be16(u16(payload));
        if (udp_frag) {
            u8* prevhdr;
            int fh = ip6_find_1stfragopt(seg, &prevhdr);
            if (fh < 0) {
                // The caller receives only the error, so the whole list has to be freed here.
                kfree_skb_list(segs);
                return ERR_PTR<skbuff>(fh);
            }
            u8* frag = nh + fh;
            // The field holds the offset in units of eight above three low bits, so a byte offset
            // that is a multiple of eight can be stored as it is. Without extension headers, a
            // first payload of 1456 carries 1448 bytes of data, and the second fragment writes
            // 1448, or 1449 when more follow.
            put_unaligned_be16(u16(offset | (seg->next ? IPV6_FRAG_MORE : 0)), frag + 2);
            offset += payload - IPV6_FRAG_HDR_LEN;
        }
        if (encap) {
            // Saved now because the outer layer, which resumes after this call, overwrites the
            // network offset with its own.
            seg->hdr.inner_mac_off = seg->hdr.mac_off;
            seg->hdr.inner_net_off = seg->hdr.net_off;
            seg->hdr.inner_trans_off = u16(seg->hdr.net_off + hdrs);
        }
        seg->link_hdr_len = u16(seg->hdr.net_off - seg->hdr.mac_off);
    }
    return segs;
}

skbuff* ipv6_gro_receive_fn(list_head* held, skbuff* skb)
{
    gro_control_block* cb = gro_cb(skb);
    // Starts at 1 so that each early exit marks the packet as not to be merged.
    u16 flush = 1;
    skbuff* pp = nullptr;
    unsigned off = unsigned(skb_gro_offset(skb));
    const auto* iph = static_cast<const ipv6_hdr*>(skb_gro_header(skb, IPV6_HDR_LEN));
    if (!iph) {
        cb->flush |= flush;
        return nullptr;
    }
    skb_set_network_header(skb, int(off));
    skb_gro_pull(skb, IPV6_HDR_LEN);
    u8 proto = iph->nexthdr;

    rcu_read_lock();
    const inet_offload* ops = offload6_of(proto);
    if (!ops || !ops->gro_receive) {
        // Step over extension headers to the record that aggregates.
        while (offload_exthdr(proto)) {
            const u8* eh = static_cast<const u8*>(skb_gro_header(skb, 8));
            if (!eh)
                goto out;
            unsigned len = (unsigned(eh[1]) + 1) << 3;
            if (!skb_gro_header(skb, len))
                goto out;
            proto = eh[0];
            skb_gro_pull(skb, len);
        }
        ops = offload6_of(proto);
        if (!ops || !ops->gro_receive)
            goto out;
        iph = reinterpret_cast<const ipv6_hdr*>(skb_network_header(skb));
    }
    skb_set_transport_header(skb, skb_gro_offset(skb));
    {
        unsigned nlen = unsigned(skb_gro_offset(skb)) - off;
        // The payload length must match the bytes present. With one 8-byte extension header nlen
        // is 48, and 1440 bytes left need 1440 + 48 - 40 = 1448. Padding or a cut packet fails
        // this and flushes.
        flush = u16(be16_to_cpu(iph->payload_len) != skb_gro_len(skb) + nlen - IPV6_HDR_LEN);
        for (list_head* l = held->next; l != held; l = l->next) {
            skbuff* p = skb_of_list_link(l);
            gro_control_block* pcb = gro_cb(p);
            if (!pcb->same_flow)
                continue;
            const auto* ph = reinterpret_cast<const ipv6_hdr*>(p->data + off);
            // Version and flow label, the addresses, next header with hop limit.
            u32 first = get_unaligned<u32>(iph) ^ get_unaligned<u32>(ph);
            // The 32 bytes cover both addresses, which lie side by side. Extension headers must
            // match byte for byte, since a merged packet keeps a single copy of them.
            if ((first & cpu_to_be32(0xf00fffff)) || memcmp(&ph->saddr, &iph->saddr, 32) ||
                get_unaligned<u16>(&ph->nexthdr) != get_unaligned<u16>(&iph->nexthdr) ||
                (nlen > IPV6_HDR_LEN &&
                 memcmp(reinterpret_cast<const u8*>(ph) + IPV6_HDR_LEN, reinterpret_cast<const u8*>(iph) + IPV6_HDR_LEN,
                        nlen - IPV6_HDR_LEN))) {
                pcb->same_flow = 0;
                continue;
            }
            // A different traffic class flushes the held packet rather than merging.
            pcb->flush |= u16((first & cpu_to_be32(0x0ff00000)) != 0);
            pcb->flush |= flush;
            // The fixed header has no identification to compare, so a verdict left by an outer
            // IPv4 header must not count against this flow.
            pcb->flush_id = 0;
        }
        cb->id_atomic = 1;
        cb->flush |= flush;
        if (++cb->nesting >= GRO_NESTING_LIMIT) {
            flush = 1;
            goto out;
        }
        pp = ops->gro_receive(held, skb);
        // The length verdict is already in the control block; clearing the local keeps the exit
        // below from forcing a flush on a packet that passed.
        flush = 0;
    }
out:
    rcu_read_unlock();
    cb->flush |= flush;
    return pp;
}

int ipv6_gro_complete_fn(skbuff* skb, int nhoff)
{
    auto* iph = reinterpret_cast<ipv6_hdr*>(skb->data + nhoff);
    // tunnel_gro_complete sets this flag before it calls the inner layer, so the outer header,
    // completed earlier, does not record itself as the inner one.
    if (skb->hdr.encapsulated) {
        skb->hdr.inner_proto = cpu_to_be16(ETH_TYPE_IPV6);
        skb->hdr.inner_net_off = u16(reinterpret_cast<u8*>(iph) - skb->head);
    }
    // Two merged segments of 1460 bytes behind a link header of 14 give 2974 - 14 - 40 = 2920.
    iph->payload_len = cpu_to_be16(u16(skb->len - unsigned(nhoff) - IPV6_HDR_LEN));
    // Past the extension headers that receive stepped over.
    int off = nhoff + int(IPV6_HDR_LEN);
    u8 proto = iph->nexthdr;
    // Returned when the walk ends at a protocol with no gro_complete.
    int err = -ENOSYS;
    rcu_read_lock();
    while (offload_exthdr(proto) && !(offload6_of(proto) && offload6_of(proto)->gro_complete)) {
        const u8* eh = skb->data + off;
        proto = eh[0];
        off += int((unsigned(eh[1]) + 1) << 3);
    }
    if (const inet_offload* ops = offload6_of(proto); ops && ops->gro_complete)
        err = ops->gro_complete(skb, off);
    rcu_read_unlock();
    return err;
}

namespace {

// The tunnel wrappers refuse a packet whose GSO type lacks their tunnel's bit, whatever its next
// header says.
skbuff* sit_gso_segment(skbuff* skb, u64 features)
{
    if (!(skb_shinfo(skb)->gso_type & GSO_IPIP4))
        return ERR_PTR<skbuff>(-EINVAL);
    return ipv6_gso_segment_fn(skb, features);
}

skbuff* ip6ip6_gso_segment(skbuff* skb, u64 features)
{
    if (!(skb_shinfo(skb)->gso_type & GSO_IPXIP6))
        return ERR_PTR<skbuff>(-EINVAL);
    return ipv6_gso_segment_fn(skb, features);
}

skbuff* ip4ip6_gso_segment(skbuff* skb, u64 features)
{
    if (!(skb_shinfo(skb)->gso_type & GSO_IPXIP6))
        return ERR_PTR<skbuff>(-EINVAL);
    return inet_gso_segment(skb, features);
}

// One level of tunnel is aggregated; a tunnel inside it travels up as it came.
template <skbuff* (*inner)(list_head*, skbuff*)>
skbuff* tunnel_gro_receive(list_head* held, skbuff* skb)
{
    gro_control_block* cb = gro_cb(skb);
    // The mark is set before the inner call because that call can reach another tunnel record.
    // With IPv6 in IPv6 in IPv6, the second tunnel header finds it and flushes.
    if (cb->encap_seen) {
        cb->flush = 1;
        return nullptr;
    }
    cb->encap_seen = 1;
    return inner(held, skb);
}

// The flag and the type bit go in before the inner completion, which tests the flag. The bit is
// the one the matching segment wrapper demands, so a merged packet can be cut again later.
template <int (*inner)(skbuff*, int), u32 gso_bit>
int tunnel_gro_complete(skbuff* skb, int nhoff)
{
    skb->hdr.encapsulated = 1;
    skb_shinfo(skb)->gso_type |= gso_bit;
    return inner(skb, nhoff);
}

// These two records have no handlers: the flag alone lets the walks step over their headers.
const inet_offload rthdr_offload = {.flags = INET6_OFFLOAD_EXTHDR};
const inet_offload dstopt_offload = {.flags = INET6_OFFLOAD_EXTHDR};

const inet_offload sit_offload = {
    .gso_segment = sit_gso_segment,
    .gro_receive = tunnel_gro_receive<ipv6_gro_receive_fn>,
    .gro_complete = tunnel_gro_complete<ipv6_gro_complete_fn, GSO_IPIP4>,
};
const inet_offload ip6ip6_offload = {
    .gso_segment = ip6ip6_gso_segment,
    .gro_receive = tunnel_gro_receive<ipv6_gro_receive_fn>,
    .gro_complete = tunnel_gro_complete<ipv6_gro_complete_fn, GSO_IPXIP6>,
};
// The bit follows the outer header, so IPv4 in IPv6 shares it with IPv6 in IPv6 while the inner
// work goes to IPv4's functions.
const inet_offload ip4ip6_offload = {
    .gso_segment = ip4ip6_gso_segment,
    .gro_receive = tunnel_gro_receive<inet_gro_receive>,
    .gro_complete = tunnel_gro_complete<inet_gro_complete, GSO_IPXIP6>,
};

protocol_offload ipv6_pkt_offload_rec = {
    .type = cpu_to_be16(ETH_TYPE_IPV6),
    .priority = 0,
    .gso_segment = ipv6_gso_segment_fn,
    .gro_receive = ipv6_gro_receive_fn,
    .gro_complete = ipv6_gro_complete_fn,
    .list = {},
};

}  // namespace

// Failures do not stop start-up: the result is always 0, and a protocol whose record is absent
// goes without offload.
int ipv6_offload_init()
{
    if (inet6_add_offload(&tcpv6_offload, NEXTHDR_TCP) < 0)
        pr_crit("%s: Cannot add TCP protocol offload\n", "ipv6_offload_init");
    if (inet6_add_offload(&rthdr_offload, NEXTHDR_ROUTING) < 0) {
        pr_crit("%s: Cannot add EXTHDRS protocol offload\n", "ipv6_offload_init");
    } else if (inet6_add_offload(&dstopt_offload, NEXTHDR_DEST) < 0) {
        // The two extension header records are installed as a pair or not at all.
        inet6_del_offload(&rthdr_offload, NEXTHDR_ROUTING);
        pr_crit("%s: Cannot add EXTHDRS protocol offload\n", "ipv6_offload_init");
    }
    dev_add_offload(&ipv6_pkt_offload_rec);
    (void)inet_add_offload(&sit_offload, NEXTHDR_IPV6);
    (void)inet6_add_offload(&ip6ip6_offload, NEXTHDR_IPV6);
    (void)inet6_add_offload(&ip4ip6_offload, 4);
    return 0;
}
fs_initcall(ipv6_offload_init);

}  // namespace varnu
