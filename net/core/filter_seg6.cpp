// The tunnel push of lightweight-tunnel input programs (type 10): a program may put a Segment
// Routing header on the packet it sees, as a new outer IPv6 header (encapsulation) or inside
// the packet's own IPv6 header chain (inline), and the packet is routed again towards the
// header's first segment. The transmit form refuses (the route is chosen by then).
//
// The segment-routing helpers of type 19 work on the header the processor's program state
// records: they write its flags, tag and TLV area, grow or shrink that area, and end the
// program's work with one of the local behaviours. The state's length (the header's length
// byte in bytes: past the first 8) follows every resize; the header's own length byte is
// fixed, and the header checked, before a behaviour uses it.
#include <net/filter_packet.h>
#include <net/filter_route.h>
#include <net/ipv6.h>
#include <net/seg6.h>
#include <net/seg6_local.h>
#include <uapi/varnu/seg6_iptunnel.h>
#include <net/ip_output.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/seg6_local.h>
#include <varnu/errno.h>
#include <varnu/string.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

u64 int_result(int v) { return u64(s64(v)); }

// The header's offset from the packet's data.
u32 srh_offset(const skbuff* skb, const seg6_program_srh_state* st)
{
    return u32(reinterpret_cast<const u8*>(st->srh) - skb->data);
}
// Where the TLV area starts, from the header's start.
u32 tlv_start(const ipv6_sr_hdr* srh) { return SEG6_HDR_FIXED_LEN + 16u * (u32(srh->first_segment) + 1); }

}  // namespace

u64 bpf_lwt_seg6_store_bytes(u64 ctx, u64 offset, u64 from, u64 len, u64)
{
    auto* skb = reinterpret_cast<skbuff*>(uintptr_t(ctx));
    seg6_program_srh_state* st = seg6_program_srh_state_this_cpu();
    if (!st->srh)
        return int_result(-EINVAL);
    if (offset > skb->len || len > skb->len - offset)
        return int_result(-EFAULT);
    const u64 at = srh_offset(skb, st);
    const bool fixed = offset >= at + 5 && offset + len <= at + SEG6_HDR_FIXED_LEN;  // flags and tag
    const bool tlvs = offset >= at + tlv_start(st->srh) && offset + len <= at + SEG6_HDR_FIXED_LEN + st->hdrlen;
    if (!fixed && !tlvs)
        return int_result(-EFAULT);
    if (skb_ensure_writable(skb, int(offset + len)))
        return int_result(-EFAULT);
    memcpy(skb->data + offset, reinterpret_cast<const void*>(uintptr_t(from)), len);
    bpf_compute_data_pointers(skb);
    seg6_srh_state_update(skb);
    // New TLVs must be checked again before a behaviour trusts the header.
    if (tlvs)
        st->valid = false;
    return 0;
}

u64 bpf_lwt_seg6_adjust_srh(u64 ctx, u64 offset, u64 delta_arg, u64, u64)
{
    auto* skb = reinterpret_cast<skbuff*>(uintptr_t(ctx));
    seg6_program_srh_state* st = seg6_program_srh_state_this_cpu();
    if (!st->srh)
        return int_result(-EINVAL);
    const s32 delta = s32(delta_arg);
    const u64 at = srh_offset(skb, st);
    const u64 end = at + SEG6_HDR_FIXED_LEN + st->hdrlen;
    if (offset < at + tlv_start(st->srh) || offset > end)
        return int_result(-EFAULT);
    if (delta < 0 && offset + u64(-s64(delta)) > end)
        return int_result(-EFAULT);
    // The length byte counts 8-byte units past the first 8: at most 255 of them.
    const s64 new_len = s64(st->hdrlen) + delta;
    if (new_len > 255 * 8 || s64(skb->len) + delta < s64(sizeof(ipv6_hdr)))
        return int_result(-EINVAL);
    const u32 keep = u32(offset);  // the bytes in front of the change, headers included
    if (delta > 0) {
        if (skb_make_writable_headroom(skb, u32(delta)) || skb_ensure_writable(skb, int(keep)))
            return int_result(-ENOMEM);
        skb_push(skb, u32(delta));
        memmove(skb->data, skb->data + delta, keep);
        memset(skb->data + keep, 0, u32(delta));
    } else if (delta < 0) {
        const u32 cut = u32(-delta);
        if (skb_ensure_writable(skb, int(keep + cut)))
            return int_result(-ENOMEM);
        memmove(skb->data + cut, skb->data, keep);
        skb_pull(skb, cut);
    }
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, int(sizeof(ipv6_hdr)));
    ipv6_hdr_of(skb)->payload_len = cpu_to_be16(u16(skb->len - sizeof(ipv6_hdr)));
    bpf_compute_data_pointers(skb);
    seg6_srh_state_update(skb);
    st->hdrlen = u16(new_len);
    st->valid = false;
    return 0;
}

u64 bpf_lwt_seg6_action(u64 ctx, u64 action, u64 param_arg, u64 len, u64)
{
    auto* skb = reinterpret_cast<skbuff*>(uintptr_t(ctx));
    const void* param = reinterpret_cast<const void*>(uintptr_t(param_arg));
    switch (action) {
    case SEG6_BEHAVIOUR_END_X:
    case SEG6_BEHAVIOUR_END_T:
    case SEG6_BEHAVIOUR_END_DT6: {
        const u64 want = action == SEG6_BEHAVIOUR_END_X ? 16 : 4;
        if (len != want)
            return int_result(-EINVAL);
        if (!seg6_program_srh_valid(skb))
            return int_result(-EBADMSG);
        int err;
        if (action == SEG6_BEHAVIOUR_END_X) {
            err = seg6_route_to_nexthop(skb, static_cast<const in6_addr*>(param), 0);
        } else if (action == SEG6_BEHAVIOUR_END_T) {
            err = seg6_route_to_nexthop(skb, nullptr, *static_cast<const u32*>(param));
        } else {
            if (!seg6_local_decap(skb, IPPROTO_IPV6))
                return int_result(-EBADMSG);
            err = seg6_route_to_nexthop(skb, nullptr, *static_cast<const u32*>(param));
        }
        bpf_compute_data_pointers(skb);
        seg6_srh_state_update(skb);
        return int_result(err);
    }
    case SEG6_BEHAVIOUR_END_B6:
    case SEG6_BEHAVIOUR_END_B6_ENCAP: {
        if (!seg6_program_srh_valid(skb))
            return int_result(-EBADMSG);
        const auto* srh = static_cast<const ipv6_sr_hdr*>(param);
        if (len < sizeof(ipv6_sr_hdr) || !seg6_check_srh(srh, int(len)))
            return int_result(-EBADMSG);
        int err = seg6_push_header(skb, srh, action == SEG6_BEHAVIOUR_END_B6 ? SEG6_MODE_INLINE : SEG6_MODE_ENCAP);
        bpf_compute_data_pointers(skb);
        seg6_srh_state_update(skb);
        return int_result(err ? err : seg6_route_to_nexthop(skb, nullptr, 0));
    }
    default:
        return int_result(-EINVAL);
    }
}

const bpf_func_proto bpf_lwt_seg6_store_bytes_proto = {bpf_lwt_seg6_store_bytes, false, RET_INT,
                                                       {ARG_CTX, ARG_ANY, ARG_MEM, ARG_SIZE, ARG_NONE}};
const bpf_func_proto bpf_lwt_seg6_adjust_srh_proto = {bpf_lwt_seg6_adjust_srh, false, RET_INT,
                                                      {ARG_CTX, ARG_ANY, ARG_ANY, ARG_NONE, ARG_NONE}};
const bpf_func_proto bpf_lwt_seg6_action_proto = {bpf_lwt_seg6_action, false, RET_INT,
                                                  {ARG_CTX, ARG_ANY, ARG_MEM, ARG_SIZE, ARG_NONE}};

u64 bpf_lwt_in_push_encap(u64 ctx, u64 type, u64 hdr, u64 len, u64)
{
    auto* skb = reinterpret_cast<skbuff*>(uintptr_t(ctx));
    if (type != LWT_ENCAP_SEG6 && type != LWT_ENCAP_SEG6_INLINE)
        return int_result(-EINVAL);
    const auto* srh = reinterpret_cast<const ipv6_sr_hdr*>(uintptr_t(hdr));
    // The verifier bounds len by the program's memory; the header must fill it exactly.
    if (len < sizeof(ipv6_sr_hdr) || !seg6_check_srh(srh, int(len)))
        return int_result(-EINVAL);
    int err = seg6_push_header(skb, srh, type == LWT_ENCAP_SEG6 ? SEG6_MODE_ENCAP : SEG6_MODE_INLINE);
    bpf_compute_data_pointers(skb);
    if (err)
        return int_result(err);
    return int_result(seg6_route_to_nexthop(skb, nullptr, 0));
}

const bpf_func_proto bpf_lwt_in_push_encap_proto = {bpf_lwt_in_push_encap, false, RET_INT,
                                                    {ARG_CTX, ARG_ANY, ARG_MEM, ARG_SIZE, ARG_NONE}};

}  // namespace varnu
