// GRE's segmentation and aggregation (IP protocol 47): the GRE header is taken off, the
// inner packet goes through its own link-level offload, and the header goes back on each
// result.
#include <net/ip_tunnels.h>
#include <net/protocol.h>
#include <uapi/varnu/in.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Cuts oversized GRE packets into segments and merges incoming ones, acting as a layer around the
// inner protocol's own handlers. Segmentation makes the packet look like its inner packet, has
// that cut, then restores the outer offsets on every segment, or on the original if cutting fails.
// On the merging side, receive checks whether a packet matches a held flow, and complete later
// marks the merged packet as GRE. State passes through the packet's header fields and control
// blocks.
constexpr u16 GRE_CSUM = 0x8000;
constexpr u16 GRE_KEY = 0x2000;
constexpr unsigned GRE_BASE_LEN = 4;
constexpr u32 GSO_GRE = 0x40;
constexpr u32 GSO_GRE_CSUM = 0x80;
constexpr unsigned GRO_NESTING_LIMIT = 15;

// Takes the flags in host order: 0x2000 gives 8 bytes and 0xA000 gives 12. Other bits add nothing,
// so receive turns them away before calling this.
unsigned gre_header_len(u16 flags)
{
    unsigned len = GRE_BASE_LEN;
    if (flags & GRE_CSUM)
        len += 4;
    if (flags & GRE_KEY)
        len += 4;
    return len;
}

}  // namespace

skbuff* gre_offload_segment(skbuff* skb, u64 features)
{
    if (!skb->hdr.encapsulated)
        return ERR_PTR<skbuff>(-EINVAL);
    int tnl_hlen = int(skb->hdr.inner_mac_off) - int(skb->hdr.trans_off);
    if (tnl_hlen < int(GRE_BASE_LEN) || !pskb_may_pull(skb, unsigned(tnl_hlen)))
        return ERR_PTR<skbuff>(-EINVAL);

    // The outer headers, from the link header to the inner one, and what is restored later.
    u16 protocol = skb->hdr.proto;
    u16 mac_len = skb->link_hdr_len;
    int outer_hlen = int(skb->hdr.inner_mac_off) - int(skb->hdr.mac_off);
    // With the link header at 64, GRE at 98 and the inner packet at 106, tnl_hlen is 8, outer_hlen
    // 42 and gre_offset 34.
    int gre_offset = outer_hlen - tnl_hlen;
    u16 mac_off = skb->hdr.mac_off;
    u16 net_off = skb->hdr.net_off;
    u16 trans_off = skb->hdr.trans_off;

    skb->hdr.encapsulated = 0;
    skb_gso_cb(skb)->encap_level = 0;
    skb_pull(skb, unsigned(tnl_hlen));
    skb_reset_mac_header(skb);
    skb->hdr.net_off = skb->hdr.inner_net_off;
    skb->link_hdr_len = u16(skb->hdr.inner_net_off - skb->hdr.inner_mac_off);
    skb->hdr.proto = skb->hdr.inner_proto;

    bool need_csum = (skb_shinfo(skb)->gso_type & GSO_GRE_CSUM) != 0;
    bool recompute = skb->hdr.csum_crc32c;
    skb->hdr.encap_csum = need_csum;
    features &= skb->dev ? skb->dev->encap_features : 0;

    skbuff* segs = skb_mac_gso_segment(skb, features);
    // Null and errors alike leave the caller with the original packet, so the fields that place
    // its headers are put back.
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

    bool partial = (skb_shinfo(segs)->gso_type & GSO_PARTIAL) != 0;
    for (skbuff* seg = segs; seg; seg = seg->next) {
        // The inner checksum is still pending here, and finishing it takes the inner offsets. They
        // must be saved before the push, as the calls below overwrite them with the outer ones.
        if (seg->hdr.ip_summed == CSUM_PARTIAL) {
            seg->hdr.inner_mac_off = seg->hdr.mac_off;
            seg->hdr.inner_net_off = seg->hdr.net_off;
            seg->hdr.inner_trans_off = seg->hdr.trans_off;
            seg->hdr.encapsulated = 1;
        }
        seg->link_hdr_len = mac_len;
        seg->hdr.proto = protocol;
        skb_push(seg, unsigned(outer_hlen));
        skb_reset_mac_header(seg);
        skb_set_network_header(seg, mac_len);
        skb_set_transport_header(seg, gre_offset);
        if (!need_csum)
            continue;

        u8* greh = skb_transport_header(seg);
        u16 csum = 0;
        if (partial && skb_is_gso(seg)) {
            u32 adj = seg->len + skb_headroom(seg) - u32(skb_gso_cb(seg)->mac_offset) - skb_shinfo(seg)->gso_size;
            csum = u16(~csum_fold(adj));
        }
        // The checksum field is itself part of the sum, so it needs a known value first: zero, or
        // the length correction for a segment that is still GSO.
        put_unaligned_be16(csum, greh + 4);
        put_unaligned_be16(0, greh + 6);
        // A CRC32c is not a ones' complement sum, so it cannot be folded in and the whole range
        // from the GRE header is summed.
        if (recompute && !skb_is_gso(seg)) {
            u32 sum = skb_checksum(seg, gre_offset, int(seg->len) - gre_offset, 0);
            seg->hdr.ip_summed = CSUM_NONE;
            put_unaligned_be16(csum_fold(sum), greh + 4);
        } else {
            // The pending sum covers the GRE header up to the checksum start: fold it in and
            // let the remaining partial sum start at the GRE header.
            int start = int(skb_checksum_start_offset(seg));
            u32 sum = skb_checksum(seg, gre_offset, start - gre_offset, skb_gso_cb(seg)->csum);
            put_unaligned_be16(csum_fold(sum), greh + 4);
            skb_gso_cb(seg)->csum = 0;
            skb_gso_cb(seg)->csum_start = u16(greh - seg->head);
        }
    }
    return segs;
}

skbuff* gre_offload_gro_receive(list_head* held, skbuff* skb)
{
    gro_control_block* cb = gro_cb(skb);
    skbuff* pp = nullptr;
    // Early exits leave this at 1. It is ORed in at the end, so a flush asked for by an earlier
    // layer survives.
    u16 flush = 1;
    if (cb->encap_seen)
        goto out;
    cb->encap_seen = 1;

    {
        unsigned off = unsigned(skb_gro_offset(skb));
        const u8* greh = static_cast<const u8*>(skb_gro_header(skb, GRE_BASE_LEN));
        if (!greh)
            goto out;
        u16 flags = get_unaligned_be16(greh);
        // Version, sequence numbers and routing flush; only the checksum and key sections
        // are understood.
        if (flags & ~(GRE_CSUM | GRE_KEY))
            goto out;
        if ((flags & GRE_CSUM) && cb->via_fou)
            goto out;
        u16 type = get_unaligned<u16>(greh + 2);

        // Held until the inner handler has returned, so every exit from here on must release it.
        rcu_read_lock();
        protocol_offload* po = gro_find_receive_by_type(type);
        if (!po) {
            rcu_read_unlock();
            goto out;
        }
        unsigned hlen = gre_header_len(flags);
        greh = static_cast<const u8*>(skb_gro_header(skb, hlen));
        if (!greh) {
            rcu_read_unlock();
            goto out;
        }
        if ((flags & GRE_CSUM) && !cb->flush) {
            if (__skb_gro_checksum_complete(skb) != 0) {
                rcu_read_unlock();
                goto out;
            }
        }

        // This loop can only clear a match, not make one. The key is the last 4 bytes: with both
        // sections hlen is 12 and the key sits at bytes 8 to 11.
        for (list_head* l = held->next; l != held; l = l->next) {
            skbuff* p = skb_of_list_link(l);
            if (!gro_cb(p)->same_flow)
                continue;
            const u8* ph = p->data + off;
            // Same flags and inner type; the same key when keyed (the sections before
            // the key are the same length since the flags are equal).
            if (get_unaligned<u16>(ph) != get_unaligned<u16>(greh) ||
                get_unaligned<u16>(ph + 2) != get_unaligned<u16>(greh + 2) ||
                ((flags & GRE_KEY) && memcmp(ph + hlen - 4, greh + hlen - 4, 4))) {
                gro_cb(p)->same_flow = 0;
            }
        }

        skb_gro_pull(skb, hlen);
        // Adding the complement subtracts the header, so the running sum covers just what the
        // inner handler still sees.
        if (cb->csum_valid)
            cb->csum = csum_add(cb->csum, ~csum_partial(greh, hlen, 0));
        // A count of 14 goes on and 15 is refused, which bounds the recursion through nested
        // handlers.
        if (++cb->nesting >= GRO_NESTING_LIMIT) {
            rcu_read_unlock();
            goto out;
        }
        pp = po->gro_receive(held, skb);
        rcu_read_unlock();
        flush = 0;
    }
out:
    cb->flush |= flush;
    return pp;
}

int gre_offload_gro_complete(skbuff* skb, int nhoff)
{
    const u8* greh = skb->data + nhoff;
    skb->hdr.encapsulated = 1;
    // Plain assignment drops earlier bits, so it has to come before the inner handler, which may
    // add its own.
    skb_shinfo(skb)->gso_type = GSO_GRE;
    u16 type = get_unaligned<u16>(greh + 2);
    int hlen = int(gre_header_len(get_unaligned_be16(greh)));
    int err = -ENOENT;
    rcu_read_lock();
    protocol_offload* po = gro_find_complete_by_type(type);
    if (po)
        err = po->gro_complete(skb, nhoff + hlen);
    rcu_read_unlock();
    // nhoff counts from data but this field counts from head: with data at 64, nhoff 34 and an
    // 8-byte header it becomes 106. It is set even when no handler was found.
    skb->hdr.inner_mac_off = u16(skb->data + nhoff + hlen - skb->head);
    return err;
}

const inet_offload gre_offload_handler = {
    .gso_segment = gre_offload_segment,
    .gro_receive = gre_offload_gro_receive,
    .gro_complete = gre_offload_gro_complete,
    .flags = 0,
};

// The IPv6 offload table comes with IPv6; until then GRE's handler serves IPv4 alone.
int gre_offload_init()
{
    // The caller gets -EAGAIN whatever error the registration returned.
    if (inet_add_offload(&gre_offload_handler, IPPROTO_GRE) < 0) {
        pr_err("%s: can't add protocol offload\n", "gre_offload_init");
        return -EAGAIN;
    }
    return 0;
}

}  // namespace varnu

namespace varnu {
namespace {
int gre_offload_start() { return gre_offload_init(); }
}  // namespace
device_initcall(gre_offload_start);
}  // namespace varnu
