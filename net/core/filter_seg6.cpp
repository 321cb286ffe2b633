// The tunnel push of lightweight-tunnel input programs (type 10): a program may put a Segment
// Routing header on the packet it sees, as a new outer IPv6 header (encapsulation) or inside
// the packet's own IPv6 header chain (inline), and the packet is routed again towards the
// header's first segment. The transmit form refuses (the route is chosen by then).
#include <net/filter_packet.h>
#include <net/filter_route.h>
#include <net/ipv6.h>
#include <net/seg6.h>
#include <net/seg6_local.h>
#include <uapi/varnu/seg6_iptunnel.h>
#include <varnu/errno.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

u64 int_result(int v) { return u64(s64(v)); }

}  // namespace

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
