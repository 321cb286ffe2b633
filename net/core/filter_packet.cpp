// Packet helpers of networking programs: stores into packet bytes and the checksum fixes that
// go with them, the flow hash and packet type, VLAN tags and the geometry of a socket buffer,
// the clone-and-redirect, the ECN mark, and the adjustments of an XDP buffer.
//
// They run inside programs, under RCU with preemption off, and never sleep: allocations are
// atomic. After any change of a buffer's data pointers the cached packet pointers that the
// buffer context exposes are recomputed, so that the program sees the new geometry (the
// verifier forgets its packet pointers after these calls: helper_changes_packet_data).
// The tunnel key, IPsec state and control-group helpers are net/core/filter_tunnel.cpp's.
#include <net/filter_packet.h>
#include <net/filter_stream_types.h>
#include <net/xdp.h>
#include <net/flow_dissector.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/if_ether.h>
#include <varnu/inet_utils.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u32 HELPER_MAX_OFF = 0xffff;
constexpr u64 STORE_RECOMPUTE_CSUM = 1;
constexpr u64 STORE_INVALIDATE_HASH = 2;
constexpr u64 CSUM_SIZE_MASK = 0xf;
constexpr u64 L4_PSEUDO_HDR = 0x10;
constexpr u64 L4_MARK_MANGLED_0 = 0x20;
constexpr u64 L4_MANGLED_FORCE = 0x40;
constexpr u16 CSUM_MANGLED_0 = 0xffff;
constexpr unsigned XDP_FRAME_RECORD = sizeof(xdp_frame);
constexpr unsigned XDP_META_MAX = 32;
constexpr unsigned VLAN_DEPTH_MAX = 8;
constexpr unsigned PKT_TYPE_OTHERHOST = 3;

skbuff* arg_skb(u64 v) { return reinterpret_cast<skbuff*>(uintptr_t(v)); }
xdp_buff* arg_xdp(u64 v) { return reinterpret_cast<xdp_buff*>(uintptr_t(v)); }
template <typename T>
T* arg_ptr(u64 v) { return reinterpret_cast<T*>(uintptr_t(v)); }
u64 int_result(int v) { return u64(s64(v)); }

constexpr bpf_func_proto record(bpf_helper_fn entry, bpf_result_kind result, bpf_arg_kind a1,
                                bpf_arg_kind a2 = ARG_NONE, bpf_arg_kind a3 = ARG_NONE, bpf_arg_kind a4 = ARG_NONE,
                                bpf_arg_kind a5 = ARG_NONE, bool packet_access = false)
{
    return bpf_func_proto{entry, packet_access, result, {a1, a2, a3, a4, a5}};
}

// Makes the first `len` bytes private and linear, then recomputes the program's pointers.
int try_make_writable(skbuff* skb, u32 len)
{
    const int err = skb_ensure_writable(skb, int(len));
    bpf_compute_data_pointers(skb);
    return err;
}

// Takes bytes out of (or adds them to) a complete checksum; a chunk at an odd offset from
// the data has its bytes in the other halves of the 16-bit words.
void rcsum_sub(skbuff* skb, const u8* p, u32 len)
{
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        skb->hdr.csum = csum_block_add_copy(skb->hdr.csum, ~csum_partial(p, len, 0), size_t(p - skb->data));
}
void rcsum_add(skbuff* skb, const u8* p, u32 len)
{
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        skb->hdr.csum = csum_block_add_copy(skb->hdr.csum, csum_partial(p, len, 0), size_t(p - skb->data));
}

// An RFC 1624 update of a 16-bit checksum field by a sum difference. Sums see the packet's
// 16-bit words as big-endian numbers; the values compared (from, to) are packet bytes.
void csum_field_update(u16* field, u32 diff)
{
    const u16 old = get_unaligned_be16(field);
    put_unaligned_be16(csum_fold(csum_add(u32(u16(~old)), diff)), field);
}
u32 diff16(u16 from, u16 to)
{
    const u16 words[2] = {u16(~from), to};
    return csum_partial(words, sizeof(words), 0);
}
u32 diff32(u32 from, u32 to)
{
    const u32 words[2] = {~from, to};
    return csum_partial(words, sizeof(words), 0);
}

void clear_hash(skbuff* skb)
{
    skb->hdr.hash = 0;
    skb->hdr.hash_l4 = 0;
    skb->hdr.hash_sw = 0;
}

// The smallest length change_tail may cut a buffer to: its headers, and with a partial
// checksum the end of the checksum field.
u32 min_tail_len(const skbuff* skb)
{
    u32 min_len = skb_transport_header_was_set(skb) ? u32(skb_transport_header(skb) - skb->data)
                                                    : u32(skb_network_header(skb) - skb->data);
    if (skb->hdr.ip_summed == CSUM_PARTIAL) {
        const u32 csum_end = u32(skb_checksum_start_offset(skb) + skb->hdr.csum_at + 2);
        if (csum_end > min_len)
            min_len = csum_end;
    }
    return min_len;
}

}  // namespace

void bpf_compute_data_pointers(skbuff* skb)
{
    u8* end = skb->data + skb_headlen(skb);
    u8* meta = skb->data;  // socket buffers carry no metadata area
    memcpy(skb->control + BPF_SKB_CB_DATA_END_AT, &end, sizeof(end));
    memcpy(skb->control + SKB_CB_DATA_META_AT, &meta, sizeof(meta));
}

// ---- bytes and checksums ----

u64 bpf_skb_store_bytes(u64 ctx, u64 offset, u64 from, u64 len, u64 flags)
{
    skbuff* skb = arg_skb(ctx);
    if (flags & ~(STORE_RECOMPUTE_CSUM | STORE_INVALIDATE_HASH))
        return int_result(-EINVAL);
    if (offset > HELPER_MAX_OFF)
        return int_result(-EFAULT);
    if (try_make_writable(skb, u32(offset + len)))
        return int_result(-EFAULT);
    u8* p = skb->data + offset;
    if (flags & STORE_RECOMPUTE_CSUM)
        rcsum_sub(skb, p, u32(len));
    memcpy(p, arg_ptr<const void>(from), size_t(len));
    if (flags & STORE_RECOMPUTE_CSUM)
        rcsum_add(skb, p, u32(len));
    if (flags & STORE_INVALIDATE_HASH)
        clear_hash(skb);
    return 0;
}

namespace {

// The 16-bit checksum field at an even offset, made writable; null when it cannot be.
u16* csum_field_at(skbuff* skb, u64 offset)
{
    if (offset > HELPER_MAX_OFF || (offset & 1) || try_make_writable(skb, u32(offset) + 2))
        return nullptr;
    return reinterpret_cast<u16*>(skb->data + offset);
}

}  // namespace

u64 bpf_l3_csum_replace(u64 ctx, u64 offset, u64 from, u64 to, u64 flags)
{
    if (flags & ~CSUM_SIZE_MASK)
        return int_result(-EINVAL);
    u16* field = csum_field_at(arg_skb(ctx), offset);
    if (!field)
        return int_result(-EFAULT);
    switch (flags & CSUM_SIZE_MASK) {
    case 0:
        if (from)
            return int_result(-EINVAL);
        csum_field_update(field, u32(to));
        return 0;
    case 2: csum_field_update(field, diff16(u16(from), u16(to))); return 0;
    case 4: csum_field_update(field, diff32(u32(from), u32(to))); return 0;
    default: return int_result(-EINVAL);
    }
}

u64 bpf_l4_csum_replace(u64 ctx, u64 offset, u64 from, u64 to, u64 flags)
{
    skbuff* skb = arg_skb(ctx);
    const bool pseudo = flags & L4_PSEUDO_HDR;
    const bool mangled_0 = flags & L4_MARK_MANGLED_0;
    const bool force = flags & L4_MANGLED_FORCE;
    if (flags & ~(CSUM_SIZE_MASK | L4_PSEUDO_HDR | L4_MARK_MANGLED_0 | L4_MANGLED_FORCE))
        return int_result(-EINVAL);
    u16* field = csum_field_at(skb, offset);
    if (!field)
        return int_result(-EFAULT);
    u16 now;
    memcpy(&now, field, 2);
    // A zero checksum means "none" (UDP over IPv4): it stays 0 unless forced.
    if (mangled_0 && !force && !now)
        return 0;
    switch (flags & CSUM_SIZE_MASK) {
    case 0:
        if (from)
            return int_result(-EINVAL);
        inet_proto_csum_replace_by_diff(field, skb, u32(to), pseudo);
        break;
    case 2: inet_proto_csum_replace_by_diff(field, skb, diff16(u16(from), u16(to)), pseudo); break;
    case 4: inet_proto_csum_replace4(field, skb, u32(from), u32(to), pseudo); break;
    default: return int_result(-EINVAL);
    }
    memcpy(&now, field, 2);
    if (mangled_0 && !now) {
        now = CSUM_MANGLED_0;
        memcpy(field, &now, 2);
    }
    return 0;
}

u64 bpf_csum_diff(u64 from, u64 from_size, u64 to, u64 to_size, u64 seed)
{
    // One processor: one scratch buffer.
    static u32 scratch[CSUM_DIFF_MAX / 4];
    const u64 total = from_size + to_size;
    if ((from_size | to_size) & 3 || total > CSUM_DIFF_MAX)
        return int_result(-EINVAL);
    u32 n = 0;
    const u8* f = arg_ptr<const u8>(from);
    const u8* t = arg_ptr<const u8>(to);
    for (u64 i = 0; i < from_size; i += 4) {
        u32 w;
        memcpy(&w, f + i, 4);
        scratch[n++] = ~w;
    }
    for (u64 i = 0; i < to_size; i += 4)
        memcpy(&scratch[n++], t + i, 4);
    return csum_partial(scratch, size_t(total), u32(seed));
}

u64 bpf_csum_update(u64 ctx, u64 csum, u64, u64, u64)
{
    skbuff* skb = arg_skb(ctx);
    if (skb->hdr.ip_summed != CSUM_COMPLETE)
        return int_result(-ENOTSUPP);
    skb->hdr.csum = csum_add(skb->hdr.csum, u32(csum));
    return skb->hdr.csum;
}

// ---- hash and metadata ----

u64 bpf_get_hash_recalc(u64 ctx, u64, u64, u64, u64)
{
    skbuff* skb = arg_skb(ctx);
    if (!skb->hdr.hash_l4 && !skb->hdr.hash_sw)
        __skb_get_hash(skb);
    return skb->hdr.hash;
}

u64 bpf_set_hash_invalid(u64 ctx, u64, u64, u64, u64)
{
    clear_hash(arg_skb(ctx));
    return 0;
}

u64 bpf_set_hash(u64 ctx, u64 hash, u64, u64, u64)
{
    skbuff* skb = arg_skb(ctx);
    skb->hdr.hash = u32(hash);
    skb->hdr.hash_l4 = 1;
    skb->hdr.hash_sw = 1;
    return 0;
}

// No network classifier cgroups here: every buffer is in the root class.
u64 bpf_get_cgroup_classid(u64, u64, u64, u64, u64) { return 0; }

// Routes carry no realm in this system (no route classification): always 0.
u64 bpf_get_route_realm(u64, u64, u64, u64, u64) { return 0; }

u64 bpf_skb_change_type(u64 ctx, u64 type, u64, u64, u64)
{
    skbuff* skb = arg_skb(ctx);
    // Only between host, broadcast, multicast and other-host; the loopback and outgoing
    // types are the kernel's own.
    if (skb->hdr.pkttype > PKT_TYPE_OTHERHOST || type > PKT_TYPE_OTHERHOST)
        return int_result(-EINVAL);
    skb->hdr.pkttype = u8(type);
    return 0;
}

// ---- VLAN and geometry ----

u64 bpf_skb_vlan_push(u64 ctx, u64 proto, u64 tci, u64, u64)
{
    skbuff* skb = arg_skb(ctx);
    u16 tpid = u16(proto);
    if (tpid != cpu_to_be16(ETH_TYPE_8021AD))
        tpid = cpu_to_be16(ETH_TYPE_8021Q);
    const int err = skb_vlan_push(skb, tpid, u16(tci));
    bpf_compute_data_pointers(skb);
    return int_result(err);
}

u64 bpf_skb_vlan_pop(u64 ctx, u64, u64, u64, u64)
{
    skbuff* skb = arg_skb(ctx);
    const int err = skb_vlan_pop(skb);
    bpf_compute_data_pointers(skb);
    return int_result(err);
}

namespace {

int pull_data(skbuff* skb, u64 len)
{
    return skb_ensure_writable(skb, int(len ? u32(len) : skb_headlen(skb)));
}

int change_tail(skbuff* skb, u64 new_len_arg, u64 flags)
{
    if (flags || new_len_arg > SKB_MAX_ALLOWED_LEN || new_len_arg < min_tail_len(skb))
        return -EINVAL;
    if (skb->hdr.encapsulated)
        return -ENOTSUPP;
    const u32 new_len = u32(new_len_arg);
    int err = 0;
    if (skb_cloned(skb) || skb_is_nonlinear(skb) || new_len > skb->len + skb_tailroom(skb)) {
        const u32 grow = new_len > skb->len ? new_len - skb->len : 0;
        err = pskb_expand_head(skb, 0, grow > skb_tailroom(skb) ? grow - skb_tailroom(skb) : 0, GFP_ATOMIC);
        if (!err)
            err = skb_linearize(skb);
    }
    if (!err) {
        if (new_len > skb->len) {
            // The length first: skb_put moves skb->len, and argument order is unspecified.
            const u32 grow = new_len - skb->len;
            memset(skb_put(skb, grow), 0, grow);
        } else if (new_len < skb->len)
            err = pskb_trim_rcsum_slow(skb, new_len);
    }
    if (!err && skb_is_gso(skb)) {
        skb_shinfo(skb)->gso_size = 0;
        skb_shinfo(skb)->gso_segs = 0;
        skb_shinfo(skb)->gso_type = 0;
    }
    return err;
}

int change_head(skbuff* skb, u64 head_room_arg, u64 flags)
{
    const u64 new_len = u64(skb->len) + head_room_arg;
    if (flags || new_len > 0xffffffffull || (new_len > SKB_MAX_ALLOWED_LEN && !skb_is_gso(skb)))
        return -EINVAL;
    const u32 head_room = u32(head_room_arg);
    int err = 0;
    if (skb_headroom(skb) < head_room || skb_cloned(skb))
        err = pskb_expand_head(skb, head_room > skb_headroom(skb) ? head_room - skb_headroom(skb) : 0, 0, GFP_ATOMIC);
    if (!err) {
        memset(skb_push(skb, head_room), 0, head_room);
        skb_reset_mac_header(skb);
        skb->link_hdr_len = 0;
    }
    return err;
}

// The stream parser's programs see only the data end (they have no metadata pointer).
void sk_skb_compute_data_end(skbuff* skb)
{
    u8* end = skb->data + skb_headlen(skb);
    memcpy(skb->control + BPF_SKB_CB_DATA_END_AT, &end, sizeof(end));
}

// One geometry change, then the recomputation of the form that called it.
template <int (*change)(skbuff*, u64, u64), void (*recompute)(skbuff*)>
u64 geometry_helper(u64 ctx, u64 a, u64 b, u64, u64)
{
    skbuff* skb = arg_skb(ctx);
    const int err = change(skb, a, b);
    recompute(skb);
    return int_result(err);
}

int pull_data_form(skbuff* skb, u64 len, u64) { return pull_data(skb, len); }

}  // namespace

u64 bpf_skb_pull_data(u64 ctx, u64 len, u64 a, u64 b, u64 c)
{
    return geometry_helper<pull_data_form, bpf_compute_data_pointers>(ctx, len, a, b, c);
}
u64 bpf_skb_change_tail(u64 ctx, u64 new_len, u64 flags, u64 a, u64 b)
{
    return geometry_helper<change_tail, bpf_compute_data_pointers>(ctx, new_len, flags, a, b);
}
u64 bpf_skb_change_head(u64 ctx, u64 head_room, u64 flags, u64 a, u64 b)
{
    return geometry_helper<change_head, bpf_compute_data_pointers>(ctx, head_room, flags, a, b);
}
u64 sk_skb_pull_data(u64 ctx, u64 len, u64 a, u64 b, u64 c)
{
    return geometry_helper<pull_data_form, sk_skb_compute_data_end>(ctx, len, a, b, c);
}
u64 sk_skb_change_tail(u64 ctx, u64 new_len, u64 flags, u64 a, u64 b)
{
    return geometry_helper<change_tail, sk_skb_compute_data_end>(ctx, new_len, flags, a, b);
}
u64 sk_skb_change_head(u64 ctx, u64 head_room, u64 flags, u64 a, u64 b)
{
    return geometry_helper<change_head, sk_skb_compute_data_end>(ctx, head_room, flags, a, b);
}


// ---- protocol and room ----

namespace {

constexpr u64 ROOM_FIXED_GSO = ADJ_ROOM_FIXED_GSO;
constexpr u64 ROOM_ENCAP_L3_MASK = ADJ_ROOM_ENCAP_L3_IPV4 | ADJ_ROOM_ENCAP_L3_IPV6;
constexpr u64 ROOM_ENCAP_L4_MASK = ADJ_ROOM_ENCAP_L4_GRE | ADJ_ROOM_ENCAP_L4_UDP;
constexpr u64 ROOM_ENCAP_L2_MASK = ADJ_ROOM_ENCAP_L2(0xff);
constexpr u64 ROOM_ENCAP_MASK = ROOM_ENCAP_L3_MASK | ROOM_ENCAP_L4_MASK | ROOM_ENCAP_L2_MASK;
constexpr u32 ROOM_MODE_NET = ADJ_ROOM_NET;
constexpr u32 ROOM_MODE_MAC = ADJ_ROOM_MAC;
constexpr s64 ROOM_MAX_DIFF = 4095;
constexpr u32 IPV4_HLEN = 20;
constexpr u32 IPV6_HLEN = 40;
// The segmentation kinds of tunnels (bit i is device feature bit i + 16).
constexpr u32 GSO_GRE = u32(DEV_FEAT_GSO_GRE >> 16);
constexpr u32 GSO_UDP_TUNNEL = u32(DEV_FEAT_GSO_UDP_TUNNEL >> 16);

void set_off(u16* field, long by) { *field = u16(long(*field) + by); }

}  // namespace

// Inserts `len` zeroed bytes `off` bytes into the data: the bytes before them move down,
// and so do the link and network headers. The headroom is there (the caller made it).
void skb_room_push(skbuff* skb, u32 off, u32 len)
{
    (void)skb_push(skb, len);
    memmove(skb->data, skb->data + len, off);
    memset(skb->data + off, 0, len);
    set_off(&skb->hdr.mac_off, -long(len));
    set_off(&skb->hdr.net_off, -long(len));
}

// Removes `len` bytes `off` bytes into the data: the bytes before them move up.
void skb_room_pop(skbuff* skb, u32 off, u32 len)
{
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        rcsum_sub(skb, skb->data + off, len);
    memmove(skb->data + len, skb->data, off);
    (void)skb_pull(skb, len);
    set_off(&skb->hdr.mac_off, long(len));
    set_off(&skb->hdr.net_off, long(len));
}

namespace {

// A GSO buffer may change its room when it is TCP, or UDP with a fixed segment size.
int room_gso_ok(const skbuff* skb, u64 flags)
{
    if (!skb_is_gso(skb))
        return 0;
    const u32 type = skb_shinfo(skb)->gso_type;
    if (type & (GSO_TCPV4 | GSO_TCPV6))
        return 0;
    if ((type & GSO_UDP_L4) && (flags & ROOM_FIXED_GSO))
        return 0;
    return -ENOTSUPP;
}

int make_headroom(skbuff* skb, u32 need)
{
    const u32 have = skb_headroom(skb);
    if (have >= need && !skb_cloned(skb))
        return 0;
    const u32 missing = have >= need ? 0 : ((need - have) + 63) & ~63u;
    return pskb_expand_head(skb, missing, 0, GFP_ATOMIC);
}

}  // namespace

u64 bpf_skb_change_proto(u64 ctx, u64 proto, u64 flags, u64, u64)
{
    skbuff* skb = arg_skb(ctx);
    if (flags)
        return int_result(-EINVAL);
    const u16 from = skb->hdr.proto, to = u16(proto);
    const u16 v4 = cpu_to_be16(ETH_TYPE_IPV4), v6 = cpu_to_be16(ETH_TYPE_IPV6);
    if (!((from == v4 && to == v6) || (from == v6 && to == v4)))
        return int_result(-ENOTSUPP);
    // Segmented buffers only of the types whose segmentation follows the new header.
    if (skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & ~(GSO_TCPV4 | GSO_TCPV6 | GSO_UNTRUSTED)))
        return int_result(-ENOTSUPP);
    const u32 off = u32(skb_network_header(skb) - skb->data);
    const u32 diff = IPV6_HLEN - IPV4_HLEN;
    int err;
    if (to == v6) {
        err = make_headroom(skb, diff);
        if (!err) {
            skb_room_push(skb, off, diff);
            if (skb_is_gso(skb))
                skb_shinfo(skb)->gso_type = (skb_shinfo(skb)->gso_type & ~GSO_TCPV4) | GSO_TCPV6 | GSO_UNTRUSTED;
        }
    } else {
        err = skb_ensure_writable(skb, int(off + IPV6_HLEN));
        if (!err && skb_headlen(skb) < off + IPV6_HLEN)
            err = -EINVAL;
        if (!err) {
            skb_room_pop(skb, off, diff);
            if (skb_is_gso(skb))
                skb_shinfo(skb)->gso_type = (skb_shinfo(skb)->gso_type & ~GSO_TCPV6) | GSO_TCPV4 | GSO_UNTRUSTED;
        }
    }
    if (!err) {
        skb->hdr.proto = to;
        if (skb_is_gso(skb))
            skb_shinfo(skb)->gso_segs = 0;
    }
    bpf_compute_data_pointers(skb);
    return int_result(err);
}

namespace {

// The checks of an encapsulating room insertion, before anything moves.
int room_encap_ok(const skbuff* skb, u32 len, u64 flags)
{
    if ((flags & ROOM_ENCAP_L3_MASK) == ROOM_ENCAP_L3_MASK || (flags & ROOM_ENCAP_L4_MASK) == ROOM_ENCAP_L4_MASK)
        return -EINVAL;
    if (skb->hdr.encapsulated)
        return -EALREADY;
    if ((flags >> 56) > len)
        return -EINVAL;
    return 0;
}

// After the room [room_at, room_at + len) of the data was pushed: the old packet becomes the
// inner one. Its network header starts where the room ends (the inner link header, of the
// length the flags give, just before it), its transport header is where it was. The outer
// transport header (the GRE or UDP header when there is one, else the inner packet) follows
// the outer IP header at once.
void room_encap(skbuff* skb, u32 room_at, u32 len, u64 flags, u32 inner_trans_at)
{
    const u32 data_off = u32(skb->data - skb->head);
    const u32 inner_mac_len = u32(flags >> 56);
    // Without a family flag the outer header is of the packet's own family.
    const bool outer_v6 = (flags & ROOM_ENCAP_L3_MASK) ? bool(flags & ADJ_ROOM_ENCAP_L3_IPV6)
                                                       : skb->hdr.proto == cpu_to_be16(ETH_TYPE_IPV6);
    skb->hdr.inner_proto = skb->hdr.proto;
    skb->hdr.inner_is_ipproto = 0;
    skb->hdr.inner_net_off = u16(data_off + room_at + len);
    skb->hdr.inner_mac_off = u16(data_off + room_at + len - inner_mac_len);
    skb->hdr.inner_trans_off = u16(data_off + inner_trans_at);
    skb->hdr.encapsulated = 1;
    skb->hdr.trans_off = u16(skb->hdr.net_off + (outer_v6 ? IPV6_HLEN : IPV4_HLEN));
    skb->hdr.proto = cpu_to_be16(outer_v6 ? ETH_TYPE_IPV6 : ETH_TYPE_IPV4);
    if (skb_is_gso(skb)) {
        u32 tunnel = GSO_UNTRUSTED;
        if (flags & ADJ_ROOM_ENCAP_L4_UDP)
            tunnel |= GSO_UDP_TUNNEL;
        else if (flags & ADJ_ROOM_ENCAP_L4_GRE)
            tunnel |= GSO_GRE;
        else
            tunnel |= outer_v6 ? GSO_IPXIP6 : GSO_IPIP4;
        skb_shinfo(skb)->gso_type |= tunnel;
    }
}

}  // namespace

u64 bpf_skb_adjust_room(u64 ctx, u64 len_diff_arg, u64 mode, u64 flags, u64)
{
    skbuff* skb = arg_skb(ctx);
    const s64 len_diff = s64(s32(len_diff_arg));
    if (flags & ~(ROOM_FIXED_GSO | ROOM_ENCAP_MASK))
        return int_result(-EINVAL);
    if (len_diff > ROOM_MAX_DIFF || len_diff < -ROOM_MAX_DIFF)
        return int_result(-EFAULT);
    u32 net_len;
    if (skb->hdr.proto == cpu_to_be16(ETH_TYPE_IPV4))
        net_len = IPV4_HLEN;
    else if (skb->hdr.proto == cpu_to_be16(ETH_TYPE_IPV6))
        net_len = IPV6_HLEN;
    else
        return int_result(-ENOTSUPP);
    if (mode != ROOM_MODE_NET && mode != ROOM_MODE_MAC)
        return int_result(-ENOTSUPP);
    const u32 off = u32(skb_network_header(skb) - skb->data) + (mode == ROOM_MODE_NET ? net_len : 0);
    int err = room_gso_ok(skb, flags);
    if (err)
        return int_result(err);
    if (len_diff < 0) {
        const u32 len = u32(-len_diff);
        // Taking room away cannot encapsulate.
        if (flags & ~ROOM_FIXED_GSO)
            return int_result(-EINVAL);
        if (skb_headlen(skb) < off || skb_headlen(skb) - off < len + net_len)
            return int_result(-ENOTSUPP);
        err = skb_ensure_writable(skb, int(skb_headlen(skb)));
        if (!err) {
            skb_room_pop(skb, off, len);
            if (skb_is_gso(skb) && !(flags & ROOM_FIXED_GSO))
                skb_shinfo(skb)->gso_size = u16(skb_shinfo(skb)->gso_size + len);
        }
    } else if (len_diff > 0) {
        const u32 len = u32(len_diff);
        if (skb->len + len > SKB_MAX_ALLOWED_LEN && !skb_is_gso(skb))
            return int_result(-ENOTSUPP);
        const bool encap = flags & ROOM_ENCAP_MASK;
        if (encap && (err = room_encap_ok(skb, len, flags)))
            return int_result(err);
        // Where the inner transport header will be, from the data (offsets from the data
        // survive a new head; the bytes from the room on move back by its length).
        const int trans = skb_transport_header_was_set(skb) ? skb_transport_offset(skb) : -1;
        const u32 inner_trans = trans >= int(off) ? u32(trans) + len : off + len;
        err = make_headroom(skb, len);
        if (!err) {
            skb_room_push(skb, off, len);
            if (encap)
                room_encap(skb, off, len, flags, inner_trans);
            if (skb_is_gso(skb) && !(flags & ROOM_FIXED_GSO))
                skb_shinfo(skb)->gso_size = u16(skb_shinfo(skb)->gso_size - len);
        }
    }
    if (!err && skb_is_gso(skb)) {
        skb_shinfo(skb)->gso_type |= GSO_UNTRUSTED;
        skb_shinfo(skb)->gso_segs = 0;
    }
    bpf_compute_data_pointers(skb);
    return int_result(err);
}

// ---- redirect ----

u64 bpf_clone_redirect(u64 ctx, u64 ifindex, u64 flags, u64, u64)
{
    skbuff* skb = arg_skb(ctx);
    if (flags & ~u64(BPF_REDIRECT_INGRESS))
        return int_result(-EINVAL);
    net_device* dev = dev_get_by_index_rcu(netdev_namespace(skb->dev), int(ifindex));
    if (!dev)
        return int_result(-EINVAL);
    skbuff* clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone)
        return int_result(-ENOMEM);
    // The clone shares the data: the program's own buffer must stay writable for it.
    if (try_make_writable(skb, skb_headlen(skb))) {
        kfree_skb(clone);
        return int_result(-ENOMEM);
    }
    return int_result(skb_redirect_send(clone, dev, u32(flags)));
}

// ---- ECN ----

u64 bpf_skb_ecn_set_ce(u64 ctx, u64, u64, u64, u64)
{
    skbuff* skb = arg_skb(ctx);
    u16 proto = skb->hdr.proto;
    u32 off = u32(skb_network_header(skb) - skb->data);
    for (unsigned depth = 0; depth < VLAN_DEPTH_MAX; depth++) {
        if (proto != cpu_to_be16(ETH_TYPE_8021Q) && proto != cpu_to_be16(ETH_TYPE_8021AD))
            break;
        if (off + 4 > skb_headlen(skb))
            return 0;
        memcpy(&proto, skb->data + off + 2, 2);
        off += 4;
    }
    const u32 need = proto == cpu_to_be16(ETH_TYPE_IPV4) ? 20 : proto == cpu_to_be16(ETH_TYPE_IPV6) ? 40 : 0;
    if (!need || off + need > skb_headlen(skb))
        return 0;
    if (skb_cloned(skb) && skb_ensure_writable(skb, int(off + need)))
        return 0;
    u8* h = skb->data + off;
    if (need == 20) {
        const u8 ecn = h[1] & 3;
        if (ecn == 3)
            return 1;
        if (!ecn)
            return 0;  // not ECN-capable
        u16 before;
        memcpy(&before, h, 2);
        h[1] |= 3;
        u16 after;
        memcpy(&after, h, 2);
        csum_field_update(reinterpret_cast<u16*>(h + 10), diff16(before, after));
        return 1;
    }
    const u8 ecn = (h[1] >> 4) & 3;
    if (ecn == 3)
        return 1;
    if (!ecn)
        return 0;
    u32 before;
    memcpy(&before, h, 4);
    h[1] |= 0x30;
    u32 after;
    memcpy(&after, h, 4);
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        skb->hdr.csum = csum_add(csum_sub(skb->hdr.csum, csum_partial(&before, 4, 0)), csum_partial(&after, 4, 0));
    return 1;
}

// ---- XDP buffers ----

u64 bpf_xdp_adjust_head(u64 ctx, u64 offset_arg, u64, u64, u64)
{
    xdp_buff* xdp = arg_xdp(ctx);
    auto* data = static_cast<u8*>(xdp->data);
    auto* meta = static_cast<u8*>(xdp->data_meta);
    const long metalen = meta > data ? 0 : data - meta;
    const long offset = long(s32(offset_arg));
    auto* hard = static_cast<u8*>(xdp->data_hard_start);
    auto* end = static_cast<u8*>(xdp->data_end);
    // Room for the frame record and the metadata below the data, and an Ethernet header.
    if (offset < (hard + XDP_FRAME_RECORD + metalen) - data || offset > (end - ETH_HEADER_LEN) - data)
        return int_result(-EINVAL);
    if (metalen) {
        memmove(meta + offset, meta, size_t(metalen));
        xdp->data_meta = meta + offset;
    }
    xdp->data = data + offset;
    return 0;
}

u64 bpf_xdp_adjust_meta(u64 ctx, u64 offset_arg, u64, u64, u64)
{
    xdp_buff* xdp = arg_xdp(ctx);
    auto* data = static_cast<u8*>(xdp->data);
    auto* meta = static_cast<u8*>(xdp->data_meta);
    if (meta > data)
        return int_result(-ENOTSUPP);
    const long offset = long(s32(offset_arg));
    auto* hard = static_cast<u8*>(xdp->data_hard_start);
    if (offset < (hard + XDP_FRAME_RECORD) - meta || offset > data - meta)
        return int_result(-EINVAL);
    const long metalen = data - (meta + offset);
    if ((metalen & 3) || metalen > long(XDP_META_MAX))
        return int_result(-EACCES);
    xdp->data_meta = meta + offset;
    return 0;
}

u64 bpf_xdp_adjust_tail(u64 ctx, u64 offset_arg, u64, u64, u64)
{
    xdp_buff* xdp = arg_xdp(ctx);
    const long offset = long(s32(offset_arg));
    auto* data = static_cast<u8*>(xdp->data);
    auto* end = static_cast<u8*>(xdp->data_end);
    // Only shrinking, and an Ethernet header stays.
    if (offset >= 0 || (end - data) + offset < long(ETH_HEADER_LEN))
        return int_result(-EINVAL);
    xdp->data_end = end + offset;
    return 0;
}

u64 bpf_xdp_event_output(u64 ctx, u64 map, u64 flags, u64 data, u64 size)
{
    const xdp_buff* xdp = arg_xdp(ctx);
    const u64 append = flags >> 32;
    if (append > 0xfffff)
        return int_result(-EINVAL);
    if (append > u64(static_cast<u8*>(xdp->data_end) - static_cast<u8*>(xdp->data)))
        return int_result(-EFAULT);
    return bpf_event_output(map, flags, data, size, append);
}

// ---- records ----

const bpf_func_proto bpf_skb_store_bytes_proto =
    record(bpf_skb_store_bytes, RET_INT, ARG_CTX, ARG_ANY, ARG_MEM, ARG_SIZE, ARG_ANY);
const bpf_func_proto bpf_l3_csum_replace_proto =
    record(bpf_l3_csum_replace, RET_INT, ARG_CTX, ARG_ANY, ARG_ANY, ARG_ANY, ARG_ANY);
const bpf_func_proto bpf_l4_csum_replace_proto =
    record(bpf_l4_csum_replace, RET_INT, ARG_CTX, ARG_ANY, ARG_ANY, ARG_ANY, ARG_ANY);
const bpf_func_proto bpf_csum_diff_proto = record(bpf_csum_diff, RET_INT, ARG_MEM_OR_NULL, ARG_SIZE_OR_ZERO,
                                                  ARG_MEM_OR_NULL, ARG_SIZE_OR_ZERO, ARG_ANY, true);
const bpf_func_proto bpf_csum_update_proto = record(bpf_csum_update, RET_INT, ARG_CTX, ARG_ANY);
const bpf_func_proto bpf_get_hash_recalc_proto = record(bpf_get_hash_recalc, RET_INT, ARG_CTX);
const bpf_func_proto bpf_set_hash_invalid_proto = record(bpf_set_hash_invalid, RET_INT, ARG_CTX);
const bpf_func_proto bpf_set_hash_proto = record(bpf_set_hash, RET_INT, ARG_CTX, ARG_ANY);
const bpf_func_proto bpf_get_cgroup_classid_proto = record(bpf_get_cgroup_classid, RET_INT, ARG_CTX);
const bpf_func_proto bpf_get_route_realm_proto = record(bpf_get_route_realm, RET_INT, ARG_CTX);
const bpf_func_proto bpf_skb_change_type_proto = record(bpf_skb_change_type, RET_INT, ARG_CTX, ARG_ANY);
const bpf_func_proto bpf_skb_vlan_push_proto = record(bpf_skb_vlan_push, RET_INT, ARG_CTX, ARG_ANY, ARG_ANY);
const bpf_func_proto bpf_skb_vlan_pop_proto = record(bpf_skb_vlan_pop, RET_INT, ARG_CTX);
const bpf_func_proto bpf_skb_pull_data_proto = record(bpf_skb_pull_data, RET_INT, ARG_CTX, ARG_ANY);
const bpf_func_proto bpf_skb_change_tail_proto = record(bpf_skb_change_tail, RET_INT, ARG_CTX, ARG_ANY, ARG_ANY);
const bpf_func_proto bpf_skb_change_head_proto = record(bpf_skb_change_head, RET_INT, ARG_CTX, ARG_ANY, ARG_ANY);
const bpf_func_proto sk_skb_pull_data_proto = record(sk_skb_pull_data, RET_INT, ARG_CTX, ARG_ANY);
const bpf_func_proto sk_skb_change_tail_proto = record(sk_skb_change_tail, RET_INT, ARG_CTX, ARG_ANY, ARG_ANY);
const bpf_func_proto sk_skb_change_head_proto = record(sk_skb_change_head, RET_INT, ARG_CTX, ARG_ANY, ARG_ANY);
const bpf_func_proto bpf_skb_change_proto_proto = record(bpf_skb_change_proto, RET_INT, ARG_CTX, ARG_ANY, ARG_ANY);
const bpf_func_proto bpf_skb_adjust_room_proto =
    record(bpf_skb_adjust_room, RET_INT, ARG_CTX, ARG_ANY, ARG_ANY, ARG_ANY);
const bpf_func_proto bpf_clone_redirect_proto = record(bpf_clone_redirect, RET_INT, ARG_CTX, ARG_ANY, ARG_ANY);
const bpf_func_proto bpf_skb_ecn_set_ce_proto = record(bpf_skb_ecn_set_ce, RET_INT, ARG_CTX);
const bpf_func_proto bpf_xdp_adjust_head_proto = record(bpf_xdp_adjust_head, RET_INT, ARG_CTX, ARG_ANY);
const bpf_func_proto bpf_xdp_adjust_meta_proto = record(bpf_xdp_adjust_meta, RET_INT, ARG_CTX, ARG_ANY);
const bpf_func_proto bpf_xdp_adjust_tail_proto = record(bpf_xdp_adjust_tail, RET_INT, ARG_CTX, ARG_ANY);
const bpf_func_proto bpf_xdp_event_output_proto =
    record(bpf_xdp_event_output, RET_INT, ARG_CTX, ARG_MAP_PTR, ARG_ANY, ARG_MEM, ARG_SIZE_OR_ZERO);
const bpf_func_proto bpf_skb_redirect_proto = record(bpf_skb_redirect, RET_INT, ARG_ANY, ARG_ANY);
const bpf_func_proto bpf_xdp_redirect_proto = record(bpf_xdp_redirect, RET_INT, ARG_ANY, ARG_ANY);
const bpf_func_proto bpf_xdp_redirect_map_proto =
    record(bpf_xdp_redirect_map, RET_INT, ARG_MAP_PTR, ARG_ANY, ARG_ANY);

}  // namespace varnu
