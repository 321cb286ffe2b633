// Socket buffers, the algorithms protocols share over them: one's-complement sums over any
// byte range (linear part, fragments, chain), verification of received sums, partial
// checksums for offload, software segmentation into MSS pieces, the GRO merge, VLAN tag push
// and pop, and the extension block.
//
// Sums here are unfolded 32-bit one's-complement accumulators (see <varnu/checksum.h>); a
// block whose sum is added at an odd position has its bytes in the other halves of the
// 16-bit words, so its sum is turned by 8 bits first.
#include <net/errqueue.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/mmzone.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "skbuff_internal.h"

namespace varnu {

// Backs the blocks that skb_ext_add and ext_unshare allocate and that __skb_ext_put frees. It has
// to exist before the first extension is added to a buffer.
kmem_cache* skbuff_ext_cache;
// Room for the header chunk and every extension (96 bytes on the image).
const unsigned skb_ext_block_size = 8 * (1 + 4 + (sizeof(xfrm_security_path) + 7) / 8);
IMAGE_LAYOUT_ASSERT(8 * (1 + 4 + (sizeof(xfrm_security_path) + 7) / 8) == 96);

namespace {

u32 csum_partial_op(const void* block, int len, u32 sum) { return csum_partial(block, size_t(len), sum); }
// The length of the second block goes unused: for a one's-complement sum only the parity of its
// position matters. A block at offset 3 has its sum turned, one at offset 4 is added as it is.
u32 csum_combine_op(u32 sum, u32 sum2, int offset, int) { return csum_block_add_copy(sum, sum2, size_t(offset)); }

// Yields 0 whatever the input, so a crc32c request made through the stub table ends in a log line
// and a meaningless sum rather than a call through a null pointer.
u32 warn_crc32c_csum_update(const void*, int, u32)
{
    // The function runs once per block of a walk, so an unlimited message could flood the log from
    // a single packet.
    if (net_ratelimit())
        pr_warn("skbuff: %s: attempt to compute crc32c without libcrc32c.ko\n", "warn_crc32c_csum_update");
    return 0;
}

u32 warn_crc32c_csum_combine(u32, u32, int, int)
{
    if (net_ratelimit())
        pr_warn("skbuff: %s: attempt to compute crc32c without libcrc32c.ko\n", "warn_crc32c_csum_combine");
    return 0;
}

const csum_ops crc32c_stub_ops = {warn_crc32c_csum_update, warn_crc32c_csum_combine};

}  // namespace

const csum_ops default_csum_ops = {csum_partial_op, csum_combine_op};
// Starts at the warning stubs, so code that passes this pointer to __skb_checksum has functions to
// call even before a real crc32c table is assigned.
const csum_ops* crc32c_csum_ops = &crc32c_stub_ops;

// Sums the range through any csum_ops table, block by block as skb_walk finds them. A range the
// walk cannot complete is a caller's bug and stops at BUG_ON. With 5 linear bytes followed by a
// fragment, the fragment is summed from 0 and combined at position 5, an odd one, so its bytes end
// up in the right halves of the words.
u32 __skb_checksum(const skbuff* skb, int offset, int len, u32 sum, const csum_ops* ops)
{
    // The first block continues the caller's sum; every later one is summed alone and
    // combined at its position.
    BUG_ON(skb_walk(skb, offset, len, 0, [&](const u8* block, int n, int pos) {
        if (!pos)
            sum = ops->update(block, n, sum);
        else
            sum = ops->combine(sum, ops->update(block, n, 0), pos, n);
    }));
    return sum;
}

u32 skb_checksum(const skbuff* skb, int offset, int len, u32 sum)
{
    return __skb_checksum(skb, offset, len, sum, &default_csum_ops);
}

// Copies and sums in one pass over the bytes. `to` must have room for `len` bytes, and as with
// __skb_checksum the range must lie inside the packet.
u32 skb_copy_and_csum_bits(const skbuff* skb, int offset, u8* to, int len, u32 sum)
{
    BUG_ON(skb_walk(skb, offset, len, 0, [&](const u8* block, int n, int pos) {
        // The position serves both as the destination offset and as the test for the first block:
        // the caller's sum enters there once, and later blocks start from 0 so that they can be
        // turned on their own before they are added.
        u32 s2 = csum_partial_copy_generic(block, to + pos, size_t(n), pos ? 0 : sum, nullptr, nullptr);
        sum = pos ? csum_block_add_copy(sum, s2, size_t(pos)) : s2;
    }));
    return sum;
}

// Writes the whole packet to `to` and finishes a partial checksum on the way. Bytes before the
// checksum start are copied without summing; the rest goes through the summing copy. Without a
// partial checksum the split falls at the end of the linear part and the resulting sum is dropped.
void skb_copy_and_csum_dev(const skbuff* skb, u8* to)
{
    bool partial = skb->hdr.ip_summed == CSUM_PARTIAL;
    u32 cs = partial ? skb_checksum_start_offset(skb) : skb_headlen(skb);
    // The memcpy below reads from `data`, so the checksum start must lie in the linear part.
    BUG_ON(cs > skb_headlen(skb));
    memcpy(to, skb->data, cs);
    u32 sum = 0;
    if (cs != skb->len)
        sum = skb_copy_and_csum_bits(skb, int(cs), to + cs, int(skb->len - cs), 0);
    // The checksum field still held its seed while it was summed, so the folded result already
    // accounts for the pseudo header. It is written to the copy; the buffer's own field keeps the
    // seed.
    if (partial)
        put_unaligned_be16(csum_fold(sum), to + cs + skb->hdr.csum_at);
}

// Verifies the first `len` bytes against the seed in hdr.csum; 0 means the sum is right. As `len`
// may be less than the packet, hdr.csum and ip_summed stay as they are, unlike in
// __skb_checksum_complete.
u16 __skb_checksum_complete_head(skbuff* skb, int len)
{
    u16 r = csum_fold(skb_checksum(skb, 0, len, skb->hdr.csum));
    if (!r && skb->hdr.ip_summed == CSUM_COMPLETE && !skb->hdr.csum_complete_sw)
        netdev_rx_csum_fault(skb->dev, skb);
    // Other holders of a shared buffer may be reading the record, so the verdict is stored only
    // when nobody else holds it. The caller gets it as the return value either way.
    if (!skb_shared(skb))
        skb->hdr.csum_valid = !r;
    return r;
}

// Sums the whole packet in software and adds what hdr.csum already holds; a correct packet gives
// all ones, which csum_fold turns into 0.
u16 __skb_checksum_complete(skbuff* skb)
{
    u32 s = skb_checksum(skb, 0, int(skb->len), 0);
    u16 r = csum_fold(csum_add(skb->hdr.csum, s));
    // The software sum says valid where the device's complete sum did not: the device is wrong.
    if (!r && skb->hdr.ip_summed == CSUM_COMPLETE && !skb->hdr.csum_complete_sw)
        netdev_rx_csum_fault(skb->dev, skb);
    if (!skb_shared(skb)) {
        // What is kept is the plain sum of the data, without the earlier contents of hdr.csum, so
        // later pulls and trims can subtract from it. The csum_complete_sw mark tells later checks
        // that the sum came from software, and a good result is then not reported as a device
        // fault.
        skb->hdr.csum = s;
        skb->hdr.ip_summed = CSUM_COMPLETE;
        skb->hdr.csum_complete_sw = 1;
        skb->hdr.csum_valid = !r;
    }
    return r;
}

// Asks for the sum from `start` (counted from `data`) to the end, to be stored `off` bytes further
// on. On false the buffer is unchanged.
bool skb_partial_csum_set(skbuff* skb, u16 start, u16 off)
{
    u32 headroom = skb_headroom(skb);
    u32 from = headroom + start;
    u32 headlen = skb_headlen(skb);
    // Positions are stored as 16-bit offsets from `head`, hence the first test. The second comes
    // before the subtraction in the third, which would wrap otherwise. For start 34 and off 16 the
    // linear part must hold 34 + 16 + 2 = 52 bytes.
    if (from > 0xffff || start > headlen || u32(off) + 2 > headlen - start) {
        if (net_ratelimit())
            pr_warn("skbuff: bad partial csum: csum=%u/%u headroom=%u headlen=%u\n", start, off, headroom, headlen);
        return false;
    }
    skb->hdr.ip_summed = CSUM_PARTIAL;
    skb->hdr.csum_from = u16(from);
    skb->hdr.csum_at = off;
    skb->hdr.trans_off = u16(from);
    return true;
}

u8* skb_pull_rcsum_slow(skbuff* skb, unsigned len)
{
    BUG_ON(len > skb->len);
    // skb_pull's steps, in line: its length test cannot fail after the one above.
    u8* old = skb->data;
    skb->len -= len;
    // The pull moves `data` within the linear part only; if fewer bytes remain than the paged
    // ones, it would have run past that part.
    BUG_ON(skb->len < skb->paged_len);
    u8* data = skb->data += len;
    // A complete sum covers the bytes from `data` on, so the pulled ones are taken out. A partial
    // checksum whose start now lies before `data` has no place left in the packet, and its request
    // is dropped.
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        skb->hdr.csum = csum_sub(skb->hdr.csum, csum_partial(old, len, 0));
    else if (skb->hdr.ip_summed == CSUM_PARTIAL && skb->head + skb->hdr.csum_from < skb->data)
        skb->hdr.ip_summed = CSUM_NONE;
    return data;
}

// Shortens the packet to `len` bytes while keeping its checksum state true. A length not below the
// present one changes nothing and returns 0.
int pskb_trim_rcsum_slow(skbuff* skb, unsigned len)
{
    if (len >= skb->len)
        return 0;
    if (skb->hdr.ip_summed == CSUM_COMPLETE) {
        u32 delta = skb_checksum(skb, int(len), int(skb->len - len), 0);
        // The cut tail was summed as if it began at an even position. When 64 bytes are cut to 61,
        // the tail begins at an odd one, so its sum is turned by 8 bits before it is subtracted.
        if (len & 1)
            delta = (delta >> 8) | (delta << 24);
        skb->hdr.csum = csum_sub(skb->hdr.csum, delta);
    } else if (skb->hdr.ip_summed == CSUM_PARTIAL) {
        u32 hdlen = len < skb_headlen(skb) ? len : skb_headlen(skb);
        // End of the checksum field, counted from `data`. With csum_from 98, headroom 64 and
        // csum_at 16 it is 34 + 16 + 2 = 52: a trim to 52 bytes passes, one to 50 would cut into
        // the field and is refused.
        int field_end = int(skb->hdr.csum_from) - int(skb_headroom(skb)) + skb->hdr.csum_at + 2;
        if (field_end > int(hdlen))
            return -EINVAL;
    }
    return ___pskb_trim(skb, len);
}

// Partial checksums from peers that leave them to us (virtual and paravirtual drivers). The
// headers are outside input: every field is read only after it was made linear, and lengths
// that point outside the packet end the walk with -EPROTO.

namespace {

// Makes at least `len` bytes linear, taking up to `max` when the buffer has them.
int skb_pull_header_max(skbuff* skb, unsigned len, unsigned max)
{
    if (skb_headlen(skb) >= len)
        return 0;
    if (max > skb->len)
        max = skb->len;
    if (max > skb_headlen(skb) && !__pskb_pull_tail(skb, int(max - skb_headlen(skb))))
        return -ENOMEM;
    return skb_headlen(skb) < len ? -EPROTO : 0;
}

// Sets the partial checksum of the transport header at `off` (from `data`): the field, or an
// error pointer.
u8* skb_csum_setup_l4(skbuff* skb, u8 protocol, unsigned off)
{
    unsigned min, max, field;
    // A TCP header takes 20 to 60 bytes with its checksum at 16, a UDP header 8 bytes with its
    // checksum at 6. Other protocols are refused before the buffer is touched.
    if (protocol == 6) {
        min = 20, max = 60, field = 16;
    } else if (protocol == 17) {
        min = max = 8, field = 6;
    } else {
        return ERR_PTR<u8>(-EPROTO);
    }
    if (int err = skb_pull_header_max(skb, off + min, off + max))
        return ERR_PTR<u8>(err);
    // The range test must come before the cast, which would otherwise turn a large offset into a
    // small one that looks valid.
    if (off > 0xffff || !skb_partial_csum_set(skb, u16(off), u16(field)))
        return ERR_PTR<u8>(-EPROTO);
    return skb->data + off + field;
}

// Checks the IPv4 header, hands the transport header to skb_csum_setup_l4 and, if asked, writes a
// fresh pseudo-header sum as the seed.
int checksum_setup_ipv4(skbuff* skb, bool recalculate)
{
    int noff = skb_network_offset(skb);
    if (noff < 0)
        return -EPROTO;
    unsigned off = unsigned(noff);
    // 20 bytes are needed now. Taking up to 128 usually spares a second pull, because the longest
    // IP header and the longest TCP header make 60 + 60 = 120.
    if (int err = skb_pull_header_max(skb, off + 20, off + 128))
        return err;
    const u8* ip = skb->data + off;
    if (get_unaligned_be16(ip + 6) & 0x3fff)
        return -EPROTO;  // a fragment: the transport header may not be here
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. Values
    // under 5 would place the transport header inside the fixed IP header.
    unsigned ihl = (ip[0] & 0xf) * 4u;
    if (ihl < 20 || off + ihl > skb->len)
        return -EPROTO;
    u8 protocol = ip[9];
    u8* field = skb_csum_setup_l4(skb, protocol, off + ihl);
    if (IS_ERR(field))
        return int(PTR_ERR(field));
    if (recalculate) {
        // Setting up the transport header may have pulled data and moved the head, so the address
        // is computed again.
        ip = skb->data + off;
        // Source and destination address, a zero byte, the protocol and the transport length. The
        // length comes from the buffer rather than from the IP header.
        u8 pseudo[12];
        memcpy(pseudo, ip + 12, 8);
        pseudo[8] = 0;
        pseudo[9] = protocol;
        put_unaligned_be16(u16(skb->len - off - ihl), pseudo + 10);
        // csum_fold inverts its result and the ~ undoes that: the field must hold the uninverted
        // sum, which is added in when the transport bytes are summed later.
        put_unaligned_be16(u16(~csum_fold(csum_partial(pseudo, sizeof(pseudo), 0))), field);
    }
    return 0;
}

// Follows the extension headers to the transport header and then does what the IPv4 version does.
// The walk ends with -EPROTO when it passes the payload length the header states, and `pos` is the
// offset of the header being looked at.
int checksum_setup_ipv6(skbuff* skb, bool recalculate)
{
    int noff = skb_network_offset(skb);
    if (noff < 0)
        return -EPROTO;
    unsigned off = unsigned(noff);
    if (int err = skb_pull_header_max(skb, off + 40, off + 256))
        return err;
    unsigned payload_end = off + 40 + get_unaligned_be16(skb->data + off + 4);
    u8 next = skb->data[off + 6];
    unsigned pos = off + 40;
    bool fragment = false, done = false;
    // A turn either ends the walk or moves `pos` by at least 8 bytes, so a chain of headers made
    // to point at odd places still comes to an end.
    while (pos <= payload_end && !done) {
        unsigned need;
        switch (next) {
        case 0:
        case 43:
        case 60:
            // `need` is how much of the header must be linear to read its length, and it also
            // selects the length formula below.
            need = 2;
            break;
        case 51:
            need = 12;
            break;
        case 44:
            need = 8;
            break;
        default:
            done = true;
            continue;
        }
        if (int err = skb_pull_header_max(skb, pos + need, off + 256))
            return err;
        const u8* h = skb->data + pos;
        next = h[0];
        // The length byte counts 8-byte units beyond the first for these headers, so 0 means 8
        // bytes. For type 51 it counts 4-byte units less 2, so 4 means 24 bytes.
        if (need == 2)
            pos += (h[1] + 1u) * 8;
        else if (need == 12)
            pos += (h[1] + 2u) * 4;
        else {
            // The mask keeps the fragment offset and the more-fragments bit. A fragment header
            // with both zero describes a whole packet and is passed over.
            if (get_unaligned_be16(h + 2) & 0xfff9)
                fragment = true;
            pos += 8;
        }
    }
    if (!done || fragment)
        return -EPROTO;
    u8* field = skb_csum_setup_l4(skb, next, pos);
    if (IS_ERR(field))
        return int(PTR_ERR(field));
    if (recalculate) {
        const u8* ip = skb->data + off;
        // The transport length runs from `pos`, which leaves the extension headers out of the
        // pseudo header.
        put_unaligned_be16(u16(~csum_ipv6_magic(ip + 8, ip + 24, skb->len - pos, next, 0)), field);
    }
    return 0;
}

}  // namespace

// Chooses the parser by hdr.proto; any protocol but IPv4 and IPv6 gets -EPROTO with the buffer
// untouched. With `recalculate` the checksum field is overwritten with a new seed, otherwise the
// one in the packet is relied on.
int skb_checksum_setup(skbuff* skb, bool recalculate)
{
    switch (be16_to_cpu(skb->hdr.proto)) {
    case 0x0800:
        return checksum_setup_ipv4(skb, recalculate);
    case 0x86dd:
        return checksum_setup_ipv6(skb, recalculate);
    default:
        return -EPROTO;
    }
}

// Runs `check` on exactly `transport_len` bytes from the transport header. The result is `skb`
// itself if nothing follows those bytes, else a trimmed clone that the caller must free as well.
// Null means too short, out of memory or a failed check; `skb` is not freed then.
skbuff* skb_checksum_trimmed(skbuff* skb, unsigned transport_len, u16 (*check)(skbuff*))
{
    int toff = skb_transport_offset(skb);
    if (toff < 0)
        return nullptr;
    unsigned offset = unsigned(toff);
    unsigned len = offset + transport_len;
    if (skb->len < len)
        return nullptr;
    skbuff* n = skb;
    if (skb->len > len) {
        n = skb_clone(skb, GFP_ATOMIC);
        if (!n)
            return nullptr;
        if (pskb_trim_rcsum_slow(n, len))
            goto fail;
    }
    if (!pskb_may_pull(n, offset))
        goto fail;
    // `check` finds `data` at the transport header, and a complete sum that covers just the bytes
    // from there on.
    skb_pull_rcsum(n, offset);
    {
        u16 r = check(n);
        // Back to where the caller left `data`, with the pulled bytes in a complete sum again.
        skb_push(n, offset);
        if (n->hdr.ip_summed == CSUM_COMPLETE)
            n->hdr.csum = csum_add(n->hdr.csum, csum_partial(n->data, offset, 0));
        if (r)
            goto fail;
    }
    return n;
fail:
    if (n != skb)
        kfree_skb(n);
    return nullptr;
}

// GSO length checks.

namespace {
// The upper four bits of byte 12 count 32-bit words: 0x50 gives 20 bytes.
unsigned tcp_hdrlen_at(const u8* th) { return unsigned(th[12] >> 4) * 4; }
}  // namespace

// Length of one full segment from the outer transport header on. For a tunnel that is the distance
// to the inner transport header, plus the inner TCP header: 50 + 20 + 1400 = 1470. A GSO type not
// tested here contributes no header bytes.
unsigned skb_gso_seglen(const skbuff* skb)
{
    const skbuff_shared_info* sh = skb_shinfo(skb);
    unsigned hdr_len = 0;
    bool tcp = sh->gso_type & (GSO_TCPV4 | GSO_TCPV6);
    if (skb->hdr.encapsulated) {
        hdr_len = unsigned(skb->hdr.inner_trans_off - skb->hdr.trans_off);
        if (tcp)
            hdr_len += tcp_hdrlen_at(skb->head + skb->hdr.inner_trans_off);
    } else if (tcp) {
        hdr_len = tcp_hdrlen_at(skb_transport_header(skb));
    } else if (sh->gso_type & GSO_SCTP) {
        hdr_len = 12;
    } else if (sh->gso_type & GSO_UDP_L4) {
        hdr_len = 8;
    }
    return hdr_len + sh->gso_size;
}

namespace {
bool gso_len_fits(const skbuff* skb, unsigned seg, unsigned max)
{
    const skbuff_shared_info* sh = skb_shinfo(skb);
    if (sh->gso_size != GSO_SIZE_BY_FRAGS)
        return seg <= max;
    // gso_size held the marker instead of a length, so taking it off leaves the header bytes
    // alone. Each chain member is then measured with them: 32 bytes of headers and a member of
    // 1400 make 1432, which fits 1500.
    seg -= GSO_SIZE_BY_FRAGS;
    for (const skbuff* m = sh->frag_chain; m; m = m->next)
        if (seg + skb_headlen(m) > max)
            return false;
    return true;
}
}  // namespace

// Adds the bytes from the network header to the transport header, so the comparison is with a
// whole network packet.
bool skb_gso_validate_network_len(const skbuff* skb, unsigned mtu)
{
    return gso_len_fits(skb, skb_gso_seglen(skb) + skb->hdr.trans_off - skb->hdr.net_off, mtu);
}

// The same test counted from the link header, for limits that include it.
bool skb_gso_validate_mac_len(const skbuff* skb, unsigned len)
{
    return gso_len_fits(skb, skb_gso_seglen(skb) + skb->hdr.trans_off - skb->hdr.mac_off, len);
}

// Segmentation.
//
// The payload of the head (after the doffset header bytes) is a sequence of pieces: the head's
// own linear payload, its fragments, then for every chain member its linear part and its
// fragments. A segment takes the bytes [offset, offset + len) of that sequence. With
// scatter-gather the head's linear payload is copied into the segment and every later piece is
// shared as a page fragment; a piece that cannot be shared (a chain member's heap head) makes
// that one segment a plain copy.

namespace {

// One stretch of payload as for_each_piece reports it. `pg` and `off` mean something only when
// `shareable` is set; other pieces have to be copied through the head's own offsets.
struct seg_piece {
    page* pg;  // null for the head's own linear payload and for heap heads
    u32 off;   // offset in the page
    u32 size;
    bool shareable;
    bool own_linear;  // the head's own linear payload
};

// Calls fn for every piece of the payload in order, with its position; stops when fn returns false.
template <typename F>
void for_each_piece(skbuff* head, u32 doffset, F fn)
{
    u32 pos = 0;
    u32 headlen = skb_headlen(head);
    if (headlen > doffset) {
        if (!fn(pos, seg_piece{nullptr, 0, headlen - doffset, false, true}))
            return;
        pos += headlen - doffset;
    }
    auto frags = [&](skbuff* s) -> bool {
        skbuff_shared_info* sh = skb_shinfo(s);
        for (unsigned i = 0; i < sh->nr_frags; i++) {
            skb_frag* f = &sh->frags[i];
            // Empty fragments are not reported, so callers can count the pieces they get as
            // fragments to fill.
            if (f->frag_size && !fn(pos, seg_piece{f->frag_page, f->frag_off, f->frag_size, true, false}))
                return false;
            pos += f->frag_size;
        }
        return true;
    };
    if (!frags(head))
        return;
    for (skbuff* m = skb_shinfo(head)->frag_chain; m; m = m->next) {
        u32 hl = skb_headlen(m);
        if (hl) {
            seg_piece piece = {nullptr, 0, hl, false, false};
            if (m->head_is_frag) {
                // The offset is taken from the start of the compound page, so it may exceed the
                // size of a single page.
                piece.pg = compound_head(virt_to_page(m->data));
                piece.off = u32(m->data - static_cast<u8*>(page_address(piece.pg)));
                piece.shareable = true;
            }
            if (!fn(pos, piece))
                return;
            pos += hl;
        }
        if (!frags(m))
            return;
    }
}

// Bytes of the payload that the head itself holds (linear payload and fragments).
u32 head_own_payload(const skbuff* head, u32 doffset)
{
    u32 headlen = skb_headlen(head);
    return (headlen > doffset ? headlen - doffset : 0) + skb_pagelen_frags(head);
}

// DEV_FEAT_HW_CSUM covers any protocol here except 0x8906, which has its own feature bit and is
// tested first for that reason.
bool dev_can_checksum(u64 features, u16 proto)
{
    if (proto == 0x8906)
        return features & DEV_FEAT_FCOE_CRC;
    if (features & DEV_FEAT_HW_CSUM)
        return true;
    if (proto == 0x0800)
        return features & DEV_FEAT_IP_CSUM;
    if (proto == 0x86dd)
        return features & DEV_FEAT_IPV6_CSUM;
    return false;
}

// The chain's members can each go out as one segment of n real ones.
bool chain_suits_partial(skbuff* head, u32 doffset, u64 features)
{
    skbuff* first = skb_shinfo(head)->frag_chain;
    if (!first || !dev_can_segment(features, skb_shinfo(head)->gso_type))
        return false;
    u32 chain_total = 0;
    for (skbuff* m = first; m; m = m->next) {
        // The last member may be shorter or longer than the first; the ones before it must match
        // it in length.
        if (m->next && m->len != first->len)
            return false;
        // A heap head cannot be lent as a page fragment, so a member with one rules the split out.
        if (skb_headlen(m) && !m->head_is_frag)
            return false;
        chain_total += m->len;
    }
    // What the head holds itself must be as long as the first member: 14480 bytes in the head suit
    // members of 14480, 14480 and 5000.
    return head->len - doffset - chain_total == first->len;
}

}  // namespace

// Builds a list of new buffers that repeat the headers and share or copy successive payload
// ranges. Failures come back as error pointers after the segments built so far are freed; `head`
// itself is not freed on any path.
skbuff* skb_segment(skbuff* head, u64 features)
{
    skbuff_shared_info* hsh = skb_shinfo(head);
    u32 mss = hsh->gso_size;
    if (!mss || !skb_mac_header_was_set(head) || skb_mac_header(head) > head->data)
        return ERR_PTR<skbuff>(-EINVAL);
    u32 doffset = u32(head->data - skb_mac_header(head));
    // Counts the bytes between the position stored earlier in the control block and the present
    // link header. They are outer headers that each segment must repeat.
    int tnl_hlen = int(head->hdr.mac_off) - skb_gso_cb(head)->mac_offset;
    // The tunnel headers lie before the link header, inside the head.
    if (tnl_hlen < 0 || u32(tnl_hlen) > skb_headroom(head) - doffset)
        return ERR_PTR<skbuff>(-EINVAL);
    bool sg = features & DEV_FEAT_SG;
    skbuff* first_member = hsh->frag_chain;
    if (first_member && skb_headlen(first_member) && !first_member->head_is_frag && (hsh->gso_type & GSO_UNTRUSTED) &&
        mss != GSO_SIZE_BY_FRAGS && mss != skb_headlen(head))
        sg = false;

    // From here `data` is at the link header and payload byte n is at doffset + n. Only the path
    // for an unknown protocol moves it back.
    skb_push(head, doffset);
    u16 proto = skb_network_protocol(head, nullptr);
    if (!proto) {
        skb_pull(head, doffset);
        return ERR_PTR<skbuff>(-EINVAL);
    }
    bool csum = dev_can_checksum(features, proto);
    u32 headroom = skb_headroom(head);
    u32 payload = head->len - doffset;

    u32 partial_segs = 0;
    // The size of one real segment, kept because `mss` may be multiplied below.
    u32 orig_mss = mss;
    if (sg && csum && mss != GSO_SIZE_BY_FRAGS &&
        ((features & DEV_FEAT_GSO_PARTIAL) || chain_suits_partial(head, doffset, features))) {
        partial_segs = payload / mss;
        if (partial_segs > 1)
            mss *= partial_segs;
        else
            partial_segs = 0;
    }

    skbuff* segs = nullptr;
    skbuff* tail = nullptr;
    int err = 0;
    u32 own = head_own_payload(head, doffset);
    skbuff* member = first_member;  // for one segment per chain member
    u32 member_start = own;
    for (u32 offset = 0; offset < payload;) {
        u32 len;
        if (mss == GSO_SIZE_BY_FRAGS) {
            if (offset < own) {
                len = own - offset;
            } else {
                // Offsets only grow, so the search goes on from the member found last time instead
                // of starting over.
                while (member && member_start + member->len <= offset) {
                    member_start += member->len;
                    member = member->next;
                }
                len = member ? member->len : payload - offset;
            }
        } else {
            // A payload of 3000 with an mss of 1448 gives segments of 1448, 1448 and 104 bytes.
            len = payload - offset < mss ? payload - offset : mss;
        }
        // A zero length would leave `offset` where it is, and the loop would not end.
        if (!len) {
            err = -EINVAL;
            break;
        }

        // What the segment needs: linear bytes copied from the head, then shared pieces.
        u32 hsize = 0, nfrags = 0;
        bool share = sg;
        if (share) {
            // The first pass only measures, because the linear size must be known before the
            // allocation. With 1000 linear payload bytes and an mss of 1448, the first segment
            // gets hsize 1000 and one fragment for the other 448.
            for_each_piece(head, doffset, [&](u32 pos, const seg_piece& p) {
                if (pos >= offset + len)
                    return false;
                if (pos + p.size <= offset)
                    return true;
                if (p.own_linear)
                    hsize += (pos + p.size < offset + len ? pos + p.size : offset + len) - (pos > offset ? pos : offset);
                else if (!p.shareable)
                    share = false;
                else
                    nfrags++;
                return true;
            });
            if (share && nfrags > MAX_FRAGS) {
                if (net_ratelimit())
                    pr_warn("skbuff: skb_segment: too many frags: %u %u\n", offset, mss);
                err = -EINVAL;
                break;
            }
        }
        // A segment that cannot share takes its whole payload into the linear part.
        if (!share)
            hsize = len;

        skbuff* seg = __alloc_skb(headroom + doffset + hsize, GFP_ATOMIC, head->from_reserves ? ALLOC_RX : 0, -1);
        if (!seg) {
            err = -ENOMEM;
            break;
        }
        skb_reserve_room(seg, headroom);
        skb_put(seg, doffset);
        skb_copy_meta(seg, head);
        seg->link_hdr_len = u16(seg->hdr.net_off - seg->hdr.mac_off);
        // Header bytes, starting with the tunnel headers before the link header.
        memcpy(seg->data - tnl_hlen, head->data - tnl_hlen, doffset + u32(tnl_hlen));
        // The segment joins the list before it is filled, so an error further down frees it
        // together with the others.
        if (!tail)
            segs = seg;
        else
            tail->next = seg;
        tail = seg;

        if (!share) {
            u8* to = skb_put(seg, len);
            if (!csum) {
                u32 sum = skb_copy_and_csum_bits(head, int(doffset + offset), to, int(len), 0);
                if (!seg->hdr.remote_csum)
                    seg->hdr.ip_summed = CSUM_NONE;
                // The payload sum and the place where it starts stay in the control block, so a
                // later step can add the header sum without reading the payload again.
                skb_gso_cb(seg)->csum = sum;
                skb_gso_cb(seg)->csum_start = u16(skb_headroom(seg) + doffset);
            } else if (skb_copy_bits(head, int(doffset + offset), to, int(len))) {
                err = -EINVAL;
                break;
            }
        } else {
            skbuff_shared_info* ssh = skb_shinfo(seg);
            ssh->txflags |= hsh->txflags & TXF_SHARED_FRAG;
            // A segment lending the head's user pages reports to its record; pages that no
            // socket answers for are copied first.
            if (skb_unpin_user_frags(head, GFP_ATOMIC) || skb_zc_share(seg, head, GFP_ATOMIC)) {
                err = -EIO;
                break;
            }
            if (hsize)
                BUG_ON(skb_copy_bits(head, int(doffset + offset), skb_put(seg, hsize), int(hsize)));
            // The second pass fills the fragments, clipping the pieces at both ends of the
            // segment. For the range 1448 to 2896 and a piece at position 1000, the fragment
            // starts 448 bytes into that piece.
            for_each_piece(head, doffset, [&](u32 pos, const seg_piece& p) {
                if (pos >= offset + len)
                    return false;
                if (pos + p.size <= offset || p.own_linear)
                    return true;
                u32 from = pos > offset ? pos : offset;
                u32 to = pos + p.size < offset + len ? pos + p.size : offset + len;
                skb_frag* f = &ssh->frags[ssh->nr_frags++];
                *f = {p.pg, to - from, p.off + (from - pos)};
                // The segment takes a reference of its own, as the head still holds the page too.
                skb_frag_ref(f);
                seg->len += to - from;
                seg->paged_len += to - from;
                seg->true_size += to - from;
                return true;
            });
            // The device cannot finish the checksum, so the shared payload is copied into the
            // linear part and summed there.
            if (!csum) {
                if (skb_linearize(seg)) {
                    err = -ENOMEM;
                    break;
                }
                if (!seg->hdr.remote_csum)
                    seg->hdr.ip_summed = CSUM_NONE;
                skb_gso_cb(seg)->csum = skb_checksum(seg, int(doffset), int(seg->len - doffset), 0);
                skb_gso_cb(seg)->csum_start = u16(skb_headroom(seg) + doffset);
            }
        }
        offset += len;
    }
    if (err) {
        kfree_skb_list(segs);
        return ERR_PTR<skbuff>(err);
    }
    if (!segs)
        return ERR_PTR<skbuff>(-EINVAL);
    // The first segment's `prev` points to the last one, which spares a caller a walk to the end
    // of the list.
    segs->prev = tail;

    if (partial_segs) {
        u32 type = hsh->gso_type & ~GSO_UNTRUSTED;
        if (features & DEV_FEAT_GSO_PARTIAL)
            type |= GSO_PARTIAL;
        for (skbuff* s = segs; s; s = s->next) {
            skbuff_shared_info* ssh = skb_shinfo(s);
            ssh->gso_size = u16(orig_mss);
            ssh->gso_segs = u16(partial_segs);
            ssh->gso_type = type;
            skb_gso_cb(s)->mac_offset = int(skb_headroom(s) + doffset);
        }
        u32 last_payload = tail->len - doffset;
        // A remainder of at most one mss is an ordinary packet, marked by gso_size 0. A larger one
        // gets its own count, rounded up: 3000 bytes at 1448 give 3.
        if (last_payload <= orig_mss)
            skb_shinfo(tail)->gso_size = 0;
        else if (tail != segs)
            skb_shinfo(tail)->gso_segs = u16((last_payload + orig_mss - 1) / orig_mss);
    }

    // The last segment leaves last: it carries the socket's write-memory charge.
    if (head->destructor == sock_wfree) {
        // The true sizes change places along with the owner, so the amount given back when the
        // last segment is freed equals the amount charged for `head`.
        unsigned ts = tail->true_size;
        tail->true_size = head->true_size;
        head->true_size = ts;
        tail->destructor = head->destructor;
        head->destructor = nullptr;
        sock* sk = tail->sk;
        tail->sk = head->sk;
        head->sk = sk;
    }
    return segs;
}

// GRO.

int skb_gro_receive(skbuff* held, skbuff* skb)
{
    gro_control_block* pcb = gro_cb(held);
    gro_control_block* cb = gro_cb(skb);
    // New fragments go to the end of the data: into the last chained member if there is one, else
    // into `held` itself.
    skbuff* lp = pcb->last ? pcb->last : held;
    u32 offset = u32(cb->data_offset);
    u32 headlen = skb_headlen(skb);
    if (offset > skb->len)
        return -E2BIG;
    u32 len = skb->len - offset;
    // The merged length must stay below 65536: 65000 + 535 passes, 65000 + 536 does not.
    if (held->len + len >= 65536 || cb->flush)
        return -E2BIG;
    skbuff_shared_info* lsh = skb_shinfo(lp);
    skbuff_shared_info* sh = skb_shinfo(skb);
    u32 delta;
    if (headlen <= offset) {
        if (lsh->nr_frags + 0u + sh->nr_frags > MAX_FRAGS)
            goto chain;
        // Header bytes that lie in the first fragment are cut from its front. With an empty linear
        // part and an offset of 54, the fragment loses 54 bytes.
        u32 eat = offset - headlen;
        unsigned at = lsh->nr_frags;
        for (unsigned i = 0; i < sh->nr_frags; i++)
            lsh->frags[at + i] = sh->frags[i];
        if (sh->nr_frags) {
            lsh->frags[at].frag_off += eat;
            lsh->frags[at].frag_size -= eat;
        }
        lsh->nr_frags = u8(at + sh->nr_frags);
        // The page references moved with the fragments; clearing the count keeps `skb` from
        // dropping them when it is freed.
        sh->nr_frags = 0;
        // Only the charge for the paged data moves to `held`. The record and the linear head stay
        // with `skb` until that is freed.
        delta = skb->true_size - (unsigned(skb->end - skb->head) + RECORD_CHARGE + SHINFO_RESERVE);
        skb->true_size -= skb->paged_len;
        skb->len -= skb->paged_len;
        skb->paged_len = 0;
        cb->free = GRO_FREE;
        goto done;
    }
    if (skb->head_is_frag) {
        if (lsh->nr_frags + 1u + sh->nr_frags > MAX_FRAGS)
            goto chain;
        page* p = compound_head(virt_to_page(skb->head));
        u8* base = static_cast<u8*>(page_address(p));
        unsigned at = lsh->nr_frags;
        // The linear payload becomes a fragment of the page behind the head. The page reference
        // goes with it, and GRO_FREE_STOLEN_HEAD says that the head no longer belongs to `skb`.
        lsh->frags[at] = {p, headlen - offset, u32(skb->data + offset - base)};
        for (unsigned i = 0; i < sh->nr_frags; i++)
            lsh->frags[at + 1 + i] = sh->frags[i];
        lsh->nr_frags = u8(at + 1 + sh->nr_frags);
        sh->nr_frags = 0;
        delta = skb->true_size - RECORD_CHARGE;
        cb->free = GRO_FREE_STOLEN_HEAD;
        goto done;
    }
// Used when the fragments do not fit or the head is not a page. The whole buffer becomes a chain
// member, stripped of its headers, and its full charge moves to `held`.
chain:
    delta = skb->true_size;
    if (offset > headlen) {
        u32 eat = offset - headlen;
        sh->frags[0].frag_off += eat;
        sh->frags[0].frag_size -= eat;
        skb->paged_len -= eat;
        skb->len -= eat;
        offset = headlen;
    }
    skb_pull(skb, offset);
    if (!pcb->last || pcb->last == held)
        skb_shinfo(held)->frag_chain = skb;
    else
        pcb->last->next = skb;
    pcb->last = skb;
    skb->payload_only = 1;
    // One reference in the low 16 bits and one in the high 16 bits, matching payload_only: this
    // holder has given up its claim to the header bytes.
    atomic_set(&sh->data_refs, 1 + 65536);
    // The new member already counts its own bytes, so the totals below must change in `held`
    // alone.
    lp = held;
done:
    pcb->count++;
    held->paged_len += len;
    held->len += len;
    held->true_size += delta;
    // Fragments added to a chain member lengthen that member as well as the packet, so both
    // records are updated.
    if (lp != held) {
        lp->paged_len += len;
        lp->len += len;
        lp->true_size += delta;
    }
    cb->same_flow = 1;
    return 0;
}

// VLAN tags.

namespace {
constexpr u16 ETH_VLAN_8021Q = 0x8100;
constexpr u16 ETH_VLAN_8021AD = 0x88a8;
bool is_vlan_type(u16 type_be) { return type_be == cpu_to_be16(ETH_VLAN_8021Q) || type_be == cpu_to_be16(ETH_VLAN_8021AD); }

// Room for `n` more header bytes in a head whose header nobody else sees.
int cow_head(skbuff* skb, unsigned n)
{
    unsigned hr = skb_headroom(skb);
    // Missing room is rounded up to a multiple of 64: asking for 4 bytes where 2 are free adds 64.
    // With enough room the head is still copied if its header is shared.
    unsigned delta = hr < n ? ((n - hr) + 63) & ~63u : 0;
    if (delta || skb_header_cloned(skb))
        return pskb_expand_head(skb, int(delta), 0, GFP_ATOMIC);
    return 0;
}

void set_proto_after_tag(skbuff* skb, const u8* type_at)
{
    u16 type = get_unaligned_be16(type_at);
    // Values from 0x0600 up are a protocol, lower ones an IEEE 802.3 length. For a length the next
    // two bytes decide between 0x0001 and 0x0004, so four bytes must be readable at `type_at`.
    if (type >= 0x0600)
        skb->hdr.proto = cpu_to_be16(type);
    else
        skb->hdr.proto = cpu_to_be16(get_unaligned_be16(type_at + 2) == 0xffff ? 0x0001 : 0x0004);
}
}  // namespace

// Writes the tag from the record into the frame behind the two addresses, at bytes 12 to 15.
// `data` must be at the link header, since the position is counted from there.
int skb_vlan_tag_to_frame(skbuff* skb)
{
    int offset = int(skb->data - skb_mac_header(skb));
    if (WARN_ONCE(offset, "skb_vlan_push got skb with skb->data not at mac header (offset %d)\n", offset))
        return -EINVAL;
    if (cow_head(skb, 4))
        return -ENOMEM;
    // cow_head made the room: the addresses move down over it, all read before any is written.
    u8* d = skb->data - 4;
    u32 w0 = get_unaligned<u32>(d + 4), w1 = get_unaligned<u32>(d + 8), w2 = get_unaligned<u32>(d + 12);
    put_unaligned(w0, d);
    put_unaligned(w1, d + 4);
    put_unaligned(w2, d + 8);
    // The TPID is stored in network order and copied as it is; the tag value is in host order and
    // is converted.
    memcpy(d + 12, &skb->hdr.vlan_tpid, 2);
    put_unaligned_be16(skb->hdr.vlan_tag, d + 14);
    skb->data = d;
    skb->len += 4;
    skb->hdr.mac_off = u16(skb->hdr.mac_off - 4);
    // The frame's type field now announces a tag, and the former type sits behind it.
    skb->hdr.proto = skb->hdr.vlan_tpid;
    skb->link_hdr_len = u16(skb->link_hdr_len + 4);
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        skb->hdr.csum = csum_add(skb->hdr.csum, csum_partial(d + 12, 4, 0));
    skb->hdr.vlan_tagged = 0;
    skb->hdr.vlan_tag = 0;
    return 0;
}

// The record has room for one tag. A tag already there goes into the frame first and becomes the
// inner one; the new tag stays in the record as the outer one.
int skb_vlan_push(skbuff* skb, u16 tpid, u16 tci)
{
    if (skb->hdr.vlan_tagged) {
        int err = skb_vlan_tag_to_frame(skb);
        if (err)
            return err;
    }
    skb->hdr.vlan_tpid = cpu_to_be16(tpid);
    skb->hdr.vlan_tag = tci;
    skb->hdr.vlan_tagged = 1;
    return 0;
}

int __skb_vlan_pop(skbuff* skb, u16* tci)
{
    int offset = int(skb->data - skb_mac_header(skb));
    if (WARN_ONCE(offset, "__skb_vlan_pop got skb with skb->data not at mac header (offset %d)\n", offset))
        return -EINVAL;
    // 14 bytes of Ethernet header and 4 of tag are read or moved, so they must be linear and
    // private.
    int err = skb_ensure_writable(skb, 18);
    if (err)
        return err;
    // The tag must be subtracted while it is still at byte 12; the memmove below overwrites it
    // with the addresses.
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        skb->hdr.csum = csum_sub(skb->hdr.csum, csum_partial(skb->data + 12, 4, 0));
    else if (skb->hdr.ip_summed == CSUM_PARTIAL && skb->head + skb->hdr.csum_from < skb->data + 4)
        skb->hdr.ip_summed = CSUM_NONE;
    *tci = get_unaligned_be16(skb->data + 14);
    memmove(skb->data + 4, skb->data, 12);
    skb_pull(skb, 4);
    set_proto_after_tag(skb, skb->data + 12);
    skb->hdr.mac_off = u16(skb->hdr.mac_off + 4);
    // A network header that pointed at the removed tag is moved behind the 14-byte link header;
    // one already further on stays put.
    if (skb->hdr.net_off < skb->hdr.mac_off + 14)
        skb_set_network_header(skb, 14);
    skb->link_hdr_len = u16(skb->hdr.net_off - skb->hdr.mac_off);
    return 0;
}

// Removes the outermost tag, from the record if it is there, else from the frame. A further tag in
// the frame is then moved into the record. A frame without a tag is left alone and returns 0.
int skb_vlan_pop(skbuff* skb)
{
    u16 tci;
    if (skb->hdr.vlan_tagged) {
        skb->hdr.vlan_tagged = 0;
        skb->hdr.vlan_tpid = 0;
        skb->hdr.vlan_tag = 0;
    } else {
        if (!is_vlan_type(skb->hdr.proto))
            return 0;
        if (int err = __skb_vlan_pop(skb, &tci))
            return err;
    }
    if (!is_vlan_type(skb->hdr.proto))
        return 0;
    u16 outer = skb->hdr.proto;
    if (int err = __skb_vlan_pop(skb, &tci))
        return err;
    skb->hdr.vlan_tpid = outer;
    skb->hdr.vlan_tag = tci;
    skb->hdr.vlan_tagged = 1;
    return 0;
}

// Moves the outer tag from the data into the record. The caller's reference is used up: go on with
// the returned pointer, which may be a clone, and treat null as a buffer already released.
skbuff* skb_vlan_untag(skbuff* skb)
{
    if (skb->hdr.vlan_tagged)
        return skb;
    if (skb_shared(skb)) {
        skbuff* n = skb_clone(skb, GFP_ATOMIC);
        consume_skb(skb);
        if (!n)
            return nullptr;
        skb = n;
    }
    // Four bytes are the tag value and the inner type; two more may be read by set_proto_after_tag
    // when that type is a length.
    if (!pskb_may_pull(skb, 6) || !skb_mac_header_was_set(skb) || skb_mac_header(skb) + 12 > skb->data)
        goto drop;
    skb->hdr.vlan_tpid = skb->hdr.proto;
    skb->hdr.vlan_tag = get_unaligned_be16(skb->data);
    skb->hdr.vlan_tagged = 1;
    skb_pull_rcsum(skb, 4);
    set_proto_after_tag(skb, skb->data - 2);
    if (skb_header_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
        goto drop;
    {
        // The addresses move up over the tag; the inner type already sits before `data`.
        u8* mac = skb_mac_header(skb);
        // With 18 bytes between the link header and `data`, 12 move, which are the two addresses.
        // XDP metadata lies directly before them and moves along.
        unsigned moved = unsigned(skb->data - mac) - 6;
        unsigned meta = skb_shinfo(skb)->xdp_meta_len;
        memmove(mac + 4 - meta, mac - meta, moved + meta);
        skb->hdr.mac_off = u16(skb->hdr.mac_off + 4);
        skb_reset_network_header(skb);
        skb_reset_transport_header(skb);
        skb->link_hdr_len = u16(skb->hdr.net_off - skb->hdr.mac_off);
    }
    return skb;
drop:
    kfree_skb(skb);
    return nullptr;
}

// MPLS label stack entries: 32-bit big-endian words after the link header; TTL in the low 8
// bits. Values and protocols are in network order.

namespace {
bool is_mpls_type(u16 type_be) { return type_be == cpu_to_be16(0x8847) || type_be == cpu_to_be16(0x8848); }

// Rewrites a 16-bit (or 32-bit) header word, keeping a complete sum true.
void rewrite_word(skbuff* skb, u8* at, const void* value, size_t n)
{
    // The sum is adjusted before the memcpy, while the old bytes can still be read.
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        skb->hdr.csum = csum_add(csum_sub(skb->hdr.csum, csum_partial(at, n, 0)), csum_partial(value, n, 0));
    memcpy(at, value, n);
}

// The link header's Ethernet type field, at `type_field`, becomes `type` (network order).
void skb_set_eth_type(skbuff* skb, u8* type_field, u16 type) { rewrite_word(skb, type_field, &type, 2); }
}  // namespace

// Inserts a label entry between the link header of `mac_len` bytes and the network header. `data`
// must be at the link header. Buffers already marked as encapsulated are refused.
int skb_mpls_push(skbuff* skb, u32 lse, u16 proto, int mac_len, bool ethernet)
{
    if (!is_mpls_type(proto) || skb->hdr.encapsulated || mac_len < 0)
        return -EINVAL;
    if (cow_head(skb, 4))
        return -ENOMEM;
    // Only the first label records the inner protocol and position, so a second push does not
    // replace them with those of a label. The offset is counted from `head` and stays true,
    // because the bytes behind the link header do not move.
    if (!skb->hdr.inner_proto) {
        skb->hdr.inner_net_off = u16(skb->data - skb->head + mac_len);
        skb->hdr.inner_proto = skb->hdr.proto;
        skb->hdr.inner_is_ipproto = 0;
    }
    skb_push(skb, 4);
    memmove(skb->data, skb->data + 4, size_t(mac_len));
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, mac_len);
    skb->link_hdr_len = u16(mac_len);
    memcpy(skb->data + mac_len, &lse, 4);
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        skb->hdr.csum = csum_add(skb->hdr.csum, csum_partial(skb->data + mac_len, 4, 0));
    if (ethernet && mac_len >= 14)
        skb_set_eth_type(skb, skb->data + 12, proto);
    skb->hdr.proto = proto;
    return 0;
}

// Closes the gap of 4 bytes by moving the link header up. A packet that is not MPLS returns 0
// unchanged; the caller names the protocol that follows, as the label does not tell it.
int skb_mpls_pop(skbuff* skb, u16 next_proto, int mac_len, bool ethernet)
{
    if (!is_mpls_type(skb->hdr.proto))
        return 0;
    if (mac_len < 0)
        return -EINVAL;
    if (int err = skb_ensure_writable(skb, mac_len + 4))
        return err;
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        skb->hdr.csum = csum_sub(skb->hdr.csum, csum_partial(skb->data + mac_len, 4, 0));
    memmove(skb->data + 4, skb->data, size_t(mac_len));
    skb_pull(skb, 4);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, mac_len);
    // The type field is the two bytes right before the label, so VLAN tags are stepped over: with
    // a mac_len of 18 it is at 16.
    if (ethernet && mac_len >= 14)
        skb_set_eth_type(skb, skb->data + mac_len - 2, next_proto);
    skb->hdr.proto = next_proto;
    return 0;
}

// Replaces the top label entry; `lse` is in network order.
int skb_mpls_update_lse(skbuff* skb, u32 lse)
{
    if (!is_mpls_type(skb->hdr.proto))
        return -EINVAL;
    if (int err = skb_ensure_writable(skb, skb->link_hdr_len + 4))
        return err;
    rewrite_word(skb, skb->data + skb->link_hdr_len, &lse, 4);
    return 0;
}

int skb_mpls_dec_ttl(skbuff* skb)
{
    if (!is_mpls_type(skb->hdr.proto))
        return -EINVAL;
    if (!pskb_may_pull(skb, skb->link_hdr_len + 4u))
        return -ENOMEM;
    u32 lse = get_unaligned_be32(skb->data + skb->link_hdr_len);
    // A TTL of 0 must not wrap to 255: an entry that has run out stays out.
    if ((lse & 0xff) <= 1)
        return -EINVAL;
    // The TTL is at least 2 here, so the subtraction does not borrow from the bits above it: 64
    // becomes 63 and the label stays as it was.
    u32 next = cpu_to_be32(lse - 1);
    return skb_mpls_update_lse(skb, next);
}

// Extensions.

namespace {
// Rounds up to 8-byte chunks: 56 bytes take 7 chunks, 57 take 8.
constexpr u8 chunks_of(size_t bytes) { return u8((bytes + 7) / 8); }
// Bridge-netfilter state takes 32 bytes; the security path its record (56 bytes on the image).
constexpr u8 ext_chunks[SKB_EXT_NUM] = {4, chunks_of(sizeof(xfrm_security_path))};
IMAGE_LAYOUT_ASSERT(ext_chunks[SKB_EXT_SEC_PATH] == 7);

xfrm_security_path* ext_security_path(skb_ext* ext)
{
    // Chunk 0 is the block's own header, so an offset of 0 can stand for an extension that was
    // never added.
    if (!ext->offset[SKB_EXT_SEC_PATH])
        return nullptr;
    return reinterpret_cast<xfrm_security_path*>(reinterpret_cast<char*>(ext) + ext->offset[SKB_EXT_SEC_PATH] * 8);
}

void security_path_release(xfrm_security_path* sp)
{
    for (u32 i = 0; i < sp->len; i++)
        xfrm_state_put(sp->xvec[i]);
    // With the count at 0, a later release of the same block does not put the states a second
    // time.
    sp->len = 0;
}

// A block this buffer alone holds: the same one when nobody shares it, else a private copy.
skb_ext* ext_unshare(skb_ext* old)
{
    if (atomic_read(&old->refcnt) == 1)
        return old;
    auto* n = static_cast<skb_ext*>(kmem_cache_alloc(skbuff_ext_cache, GFP_ATOMIC));
    if (!n)
        return nullptr;
    memcpy(n, old, old->chunks * 8u);
    atomic_set(&n->refcnt, 1);
    // The copy names the same states, so it takes references of its own. This must come before the
    // old block is put, which could drop the last ones.
    if (xfrm_security_path* sp = ext_security_path(n))
        for (u32 i = 0; i < sp->len; i++)
            xfrm_state_hold(sp->xvec[i]);
    __skb_ext_put(old);
    return n;
}
}  // namespace

// Returns the area of extension `id` in a block that this buffer alone holds. Null means the
// allocation failed, and the buffer then keeps the extensions it had.
void* skb_ext_add(skbuff* skb, unsigned id)
{
    skb_ext* ext;
    u8 at;
    if (skb->ext_present) {
        ext = ext_unshare(skb->ext);
        if (!ext)
            return nullptr;
        skb->ext = ext;
        if (skb->ext_present & (1u << id))
            return reinterpret_cast<char*>(ext) + ext->offset[id] * 8;
        at = ext->chunks;
    } else {
        ext = static_cast<skb_ext*>(kmem_cache_alloc(skbuff_ext_cache, GFP_ATOMIC));
        if (!ext)
            return nullptr;
        atomic_set(&ext->refcnt, 1);
        memset(ext->offset, 0, sizeof(ext->offset));
        // The first area starts behind the header chunk.
        at = 1;
    }
    ext->offset[id] = at;
    ext->chunks = u8(at + ext_chunks[id]);
    char* area = reinterpret_cast<char*>(ext) + at * 8;
    // Cache objects come with old contents, so a new area is cleared; for the security path this
    // sets its state count to 0.
    memset(area, 0, ext_chunks[id] * 8u);
    skb->ext = ext;
    skb->ext_present |= u8(1u << id);
    return area;
}

// Clears this buffer's bit and gives up the block once no extension is left. A block that stays
// lets go of its states at once, but only if nobody else holds it, since other holders still use
// them.
void __skb_ext_del(skbuff* skb, unsigned id)
{
    skb_ext* ext = skb->ext;
    skb->ext_present &= u8(~(1u << id));
    if (!skb->ext_present) {
        skb->ext = nullptr;
        __skb_ext_put(ext);
        return;
    }
    if (id == SKB_EXT_SEC_PATH && atomic_read(&ext->refcnt) == 1)
        if (xfrm_security_path* sp = ext_security_path(ext))
            security_path_release(sp);
}

void __skb_ext_put(skb_ext* ext)
{
    // A holder that sees a count of 1 is the only one, and no one else can raise it, so the atomic
    // decrement is skipped.
    if (atomic_read(&ext->refcnt) != 1 && !atomic_dec_and_test(&ext->refcnt))
        return;
    if (xfrm_security_path* sp = ext_security_path(ext))
        security_path_release(sp);
    kmem_cache_free(skbuff_ext_cache, ext);
}

}  // namespace varnu
