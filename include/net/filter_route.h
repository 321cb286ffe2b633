// Routing, tunnel and message helpers of networking programs (net/core/filter_route.cpp,
// filter_seg6.cpp, filter_msg.cpp): the forwarding lookup in its XDP and buffer forms, the
// lightweight-tunnel push and the segment-routing helpers. Every entry takes five 64-bit
// arguments, the program's context first.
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

}  // namespace varnu
