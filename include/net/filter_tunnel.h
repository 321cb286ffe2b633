// Helpers of networking programs that read or set what travels beside a packet
// (net/core/filter_tunnel.cpp): the tunnel key and options of its metadata route, one IPsec
// state of its security path, and the control groups of its socket. Every entry takes five
// 64-bit arguments; the first is the buffer (the program's context).
#pragma once

#include <uapi/varnu/bpf.h>
#include <varnu/bpf.h>

namespace varnu {

struct metadata_entry;

// Option bytes the shared tunnel route holds.
constexpr unsigned TUNNEL_OPTIONS_MAX = 255;

static_assert(sizeof(::tunnel_key_record) == TUNNEL_KEY_RECORD_SIZE);
static_assert(sizeof(::xfrm_state_record) == XFRM_STATE_RECORD_SIZE);

u64 bpf_skb_get_tunnel_key(u64 skb, u64 to, u64 size, u64 flags, u64);
u64 bpf_skb_set_tunnel_key(u64 skb, u64 from, u64 size, u64 flags, u64);
u64 bpf_skb_get_tunnel_opt(u64 skb, u64 to, u64 size, u64, u64);
u64 bpf_skb_set_tunnel_opt(u64 skb, u64 from, u64 size, u64, u64);
u64 bpf_skb_get_xfrm_state(u64 skb, u64 index, u64 to, u64 size, u64 flags);
u64 bpf_skb_cgroup_id(u64 skb, u64, u64, u64, u64);
u64 bpf_skb_ancestor_cgroup_id(u64 skb, u64 level, u64, u64, u64);
u64 bpf_skb_under_cgroup(u64 skb, u64 map, u64 index, u64, u64);

extern const bpf_func_proto bpf_skb_get_tunnel_key_proto;
extern const bpf_func_proto bpf_skb_get_tunnel_opt_proto;
extern const bpf_func_proto bpf_skb_get_xfrm_state_proto;
extern const bpf_func_proto bpf_skb_cgroup_id_proto;
extern const bpf_func_proto bpf_skb_ancestor_cgroup_id_proto;
extern const bpf_func_proto bpf_skb_under_cgroup_proto;

// The setting helpers' records, offered only once the shared per-CPU tunnel route exists:
// the first ask creates it (room for 255 option bytes); null when that fails, and then the
// helper is not offered.
[[nodiscard]] const bpf_func_proto* bpf_set_tunnel_key_helper();
[[nodiscard]] const bpf_func_proto* bpf_set_tunnel_opt_helper();
// The shared route (the per-CPU set), or null before the first ask.
[[nodiscard]] metadata_entry* bpf_tunnel_metadata_route();

}  // namespace varnu
