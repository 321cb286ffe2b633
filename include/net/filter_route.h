// Routing and tunnel helpers of networking programs (net/core/filter_route.cpp and
// filter_seg6.cpp): the forwarding lookup in its XDP and buffer forms, the
// lightweight-tunnel push and the segment-routing helpers. Every entry takes five 64-bit arguments, the program's context
// first.
#pragma once

#include <uapi/varnu/bpf_route.h>
#include <varnu/bpf.h>

namespace varnu {

// The forwarding lookup (context, params, length, flags): one of the FIB_LOOKUP_RET_* codes,
// or -EINVAL (length below 64, unknown flags), -EAFNOSUPPORT (family), -ENODEV (ifindex).
u64 bpf_xdp_fib_lookup(u64 ctx, u64 params, u64 len, u64 flags, u64);
u64 bpf_skb_fib_lookup(u64 skb, u64 params, u64 len, u64 flags, u64);

extern const bpf_func_proto bpf_xdp_fib_lookup_proto;
extern const bpf_func_proto bpf_skb_fib_lookup_proto;

// The tunnel push of input programs (context, type, header, length): type LWT_ENCAP_SEG6 or
// LWT_ENCAP_SEG6_INLINE with a well-formed Segment Routing header of exactly `length` bytes
// (else -EINVAL); the header's error, or the new route's error value (0 for a usable route).
u64 bpf_lwt_in_push_encap(u64 ctx, u64 type, u64 hdr, u64 len, u64);
extern const bpf_func_proto bpf_lwt_in_push_encap_proto;

// Segment-routing helpers of type 19, over the processor's program state (net/seg6_local.h):
// -EINVAL without a header. Stores (context, offset, from, len) reach only the header's flags,
// tag and TLV area (-EFAULT); the resize (context, offset, delta) only the TLV area (-EFAULT);
// the behaviours (context, action, param, len) are End.X (2, a 16-byte next hop), End.T (3)
// and End.DT6 (7, a 4-byte table id), End.B6 (9) and End.B6.Encaps (10, a header): -EBADMSG
// for a header that fails its check, -EINVAL for any other action or parameter length.
u64 bpf_lwt_seg6_store_bytes(u64 ctx, u64 offset, u64 from, u64 len, u64);
u64 bpf_lwt_seg6_adjust_srh(u64 ctx, u64 offset, u64 delta, u64, u64);
u64 bpf_lwt_seg6_action(u64 ctx, u64 action, u64 param, u64 len, u64);
extern const bpf_func_proto bpf_lwt_seg6_store_bytes_proto;
extern const bpf_func_proto bpf_lwt_seg6_adjust_srh_proto;
extern const bpf_func_proto bpf_lwt_seg6_action_proto;

}  // namespace varnu
