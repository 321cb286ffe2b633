// Packet helpers of networking programs (net/core/filter_packet.cpp): stores into packet
// bytes, checksum fixes, hash and metadata, VLAN and geometry changes of socket buffers, the
// redirect helpers' records, and the XDP buffer adjustments. Every entry takes five 64-bit
// arguments; those on a socket buffer take it (the program's context) first.
#pragma once

#include <varnu/bpf.h>
#include <varnu/bpf_cgroup.h>

namespace varnu {

struct skbuff;

// Where the traffic-control context's metadata start lives in the control block: the four
// bytes below the data end on the 32-bit core; a 64-bit build keeps it behind the data end.
constexpr unsigned SKB_CB_DATA_META_AT = sizeof(void*) == 4 ? BPF_SKB_CB_DATA_END_AT - 4 : BPF_SKB_CB_DATA_END_AT + 8;
static_assert(SKB_CB_DATA_META_AT + sizeof(void*) <= 48);
// The class id that classifiers leave in the control block (bytes 6 and 7).
constexpr unsigned SKB_CB_TC_CLASSID_AT = 6;
// The most a helper lets a buffer grow to without segmentation.
constexpr u32 SKB_MAX_ALLOWED_LEN = 0x3f00;
// Bytes the checksum-difference helper may take in all.
constexpr u32 CSUM_DIFF_MAX = 512;

// Recomputes the packet pointers a program sees (the data end and metadata start kept in
// the control block) after the buffer's data moved.
void bpf_compute_data_pointers(skbuff* skb);

// Room for (or out of) a buffer's data `off` bytes in: `len` zeroed bytes inserted, or `len`
// bytes removed, with the bytes before them and the link and network headers moved; a
// complete checksum loses what is removed. The caller made the headroom (push) or the data
// private and linear (pop).
void skb_room_push(skbuff* skb, u32 off, u32 len);
void skb_room_pop(skbuff* skb, u32 off, u32 len);

// The helpers and their records.
u64 bpf_skb_store_bytes(u64, u64, u64, u64, u64);
u64 bpf_l3_csum_replace(u64, u64, u64, u64, u64);
u64 bpf_l4_csum_replace(u64, u64, u64, u64, u64);
u64 bpf_csum_diff(u64, u64, u64, u64, u64);
u64 bpf_csum_update(u64, u64, u64, u64, u64);
u64 bpf_get_hash_recalc(u64, u64, u64, u64, u64);
u64 bpf_set_hash_invalid(u64, u64, u64, u64, u64);
u64 bpf_set_hash(u64, u64, u64, u64, u64);
u64 bpf_get_cgroup_classid(u64, u64, u64, u64, u64);
u64 bpf_get_route_realm(u64, u64, u64, u64, u64);
u64 bpf_skb_change_type(u64, u64, u64, u64, u64);
u64 bpf_skb_vlan_push(u64, u64, u64, u64, u64);
u64 bpf_skb_vlan_pop(u64, u64, u64, u64, u64);
u64 bpf_skb_pull_data(u64, u64, u64, u64, u64);
u64 bpf_skb_change_tail(u64, u64, u64, u64, u64);
u64 bpf_skb_change_head(u64, u64, u64, u64, u64);
u64 bpf_skb_change_proto(u64, u64, u64, u64, u64);
u64 bpf_skb_adjust_room(u64, u64, u64, u64, u64);
u64 bpf_clone_redirect(u64, u64, u64, u64, u64);
u64 bpf_skb_ecn_set_ce(u64, u64, u64, u64, u64);
u64 bpf_xdp_adjust_head(u64, u64, u64, u64, u64);
u64 bpf_xdp_adjust_meta(u64, u64, u64, u64, u64);
u64 bpf_xdp_adjust_tail(u64, u64, u64, u64, u64);
u64 bpf_xdp_event_output(u64, u64, u64, u64, u64);

extern const bpf_func_proto bpf_skb_store_bytes_proto;
extern const bpf_func_proto bpf_l3_csum_replace_proto;
extern const bpf_func_proto bpf_l4_csum_replace_proto;
extern const bpf_func_proto bpf_csum_diff_proto;
extern const bpf_func_proto bpf_csum_update_proto;
extern const bpf_func_proto bpf_get_hash_recalc_proto;
extern const bpf_func_proto bpf_set_hash_invalid_proto;
extern const bpf_func_proto bpf_set_hash_proto;
extern const bpf_func_proto bpf_get_cgroup_classid_proto;
extern const bpf_func_proto bpf_get_route_realm_proto;
extern const bpf_func_proto bpf_skb_change_type_proto;
extern const bpf_func_proto bpf_skb_vlan_push_proto;
extern const bpf_func_proto bpf_skb_vlan_pop_proto;
extern const bpf_func_proto bpf_skb_pull_data_proto;
extern const bpf_func_proto bpf_skb_change_tail_proto;
extern const bpf_func_proto bpf_skb_change_head_proto;
extern const bpf_func_proto bpf_skb_change_proto_proto;
extern const bpf_func_proto bpf_skb_adjust_room_proto;
extern const bpf_func_proto bpf_clone_redirect_proto;
extern const bpf_func_proto bpf_skb_ecn_set_ce_proto;
extern const bpf_func_proto bpf_xdp_adjust_head_proto;
extern const bpf_func_proto bpf_xdp_adjust_meta_proto;
extern const bpf_func_proto bpf_xdp_adjust_tail_proto;
extern const bpf_func_proto bpf_xdp_event_output_proto;

// The redirect helpers' records (the entries are net/core/filter_redirect.cpp's).
extern const bpf_func_proto bpf_skb_redirect_proto;
extern const bpf_func_proto bpf_xdp_redirect_proto;
extern const bpf_func_proto bpf_xdp_redirect_map_proto;

}  // namespace varnu
