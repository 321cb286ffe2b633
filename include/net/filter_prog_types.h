// Program types of networking programs loaded through the bpf system call
// (net/core/filter_prog_types.cpp): what the verifier may let a program of each type call and
// touch in its context, how context accesses become accesses of the kernel's records, and the
// types' test runs. The socket filter (type 1) here; traffic control (3, 4), XDP (6) and the
// lightweight tunnels (10, 11, 12, 19) in net/core/filter_net_types.cpp.
#pragma once

#include <uapi/varnu/bpf.h>
#include <varnu/bpf_verifier.h>

namespace varnu {

// The buffer context (the user record programs of the buffer types are compiled against):
// its size and offsets.
constexpr int SKB_CTX_SIZE = sizeof(::skb_context);
constexpr int SKB_CTX_LEN = offsetof(::skb_context, len);
constexpr int SKB_CTX_PKT_TYPE = offsetof(::skb_context, pkt_type);
constexpr int SKB_CTX_MARK = offsetof(::skb_context, mark);
constexpr int SKB_CTX_QUEUE_MAPPING = offsetof(::skb_context, queue_mapping);
constexpr int SKB_CTX_PROTOCOL = offsetof(::skb_context, protocol);
constexpr int SKB_CTX_VLAN_PRESENT = offsetof(::skb_context, vlan_present);
constexpr int SKB_CTX_VLAN_TCI = offsetof(::skb_context, vlan_tci);
constexpr int SKB_CTX_VLAN_PROTO = offsetof(::skb_context, vlan_proto);
constexpr int SKB_CTX_PRIORITY = offsetof(::skb_context, priority);
constexpr int SKB_CTX_INGRESS_IFINDEX = offsetof(::skb_context, rx_device_index);
constexpr int SKB_CTX_IFINDEX = offsetof(::skb_context, device_index);
constexpr int SKB_CTX_TC_INDEX = offsetof(::skb_context, tc_index);
constexpr int SKB_CTX_CB = offsetof(::skb_context, cb);
constexpr int SKB_CTX_CB_END = SKB_CTX_CB + sizeof(::skb_context::cb);
constexpr int SKB_CTX_HASH = offsetof(::skb_context, hash);
constexpr int SKB_CTX_TC_CLASSID = offsetof(::skb_context, tc_classid);
constexpr int SKB_CTX_DATA = offsetof(::skb_context, data);
constexpr int SKB_CTX_DATA_END = offsetof(::skb_context, data_end);
constexpr int SKB_CTX_NAPI_ID = offsetof(::skb_context, napi_id);
constexpr int SKB_CTX_FAMILY = offsetof(::skb_context, family);
// The socket's addresses: IPv4 remote and local, then IPv6 remote and local, each read whole.
constexpr int SKB_CTX_REMOTE_IP4 = offsetof(::skb_context, peer_addr4);
constexpr int SKB_CTX_LOCAL_IP4 = offsetof(::skb_context, local_addr4);
constexpr int SKB_CTX_REMOTE_IP6 = offsetof(::skb_context, peer_addr6);
constexpr int SKB_CTX_LOCAL_IP6 = offsetof(::skb_context, local_addr6);
constexpr int SKB_CTX_LOCAL_IP6_END = SKB_CTX_LOCAL_IP6 + sizeof(::skb_context::local_addr6);
constexpr int SKB_CTX_REMOTE_PORT = offsetof(::skb_context, peer_port);
constexpr int SKB_CTX_LOCAL_PORT = offsetof(::skb_context, local_port);
constexpr int SKB_CTX_DATA_META = offsetof(::skb_context, meta_start);
constexpr int SKB_CTX_FLOW_KEYS = offsetof(::skb_context, flow_keys);
constexpr int SKB_CTX_TSTAMP = offsetof(::skb_context, tstamp);
constexpr int SKB_CTX_WIRE_LEN = offsetof(::skb_context, wire_len);
constexpr int SKB_CTX_GSO_SEGS = offsetof(::skb_context, gso_segs);
constexpr int SKB_CTX_SK = offsetof(::skb_context, sk);
static_assert(SKB_CTX_SIZE == 176 && SKB_CTX_SK == 168 && SKB_CTX_CB == 48 && SKB_CTX_DATA == 76 && SKB_CTX_TSTAMP == 152);

// What the context rewrites of the networking types share: whether [off, off + size) lies in
// [start, end), the load width of the kernel records' own pointers, and the size code of a
// width in bytes.
constexpr bool ctx_in_range(int off, int size, int start, int end) { return off >= start && off + size <= end; }
constexpr u8 BPF_SZ_PTR = sizeof(void*) == 8 ? BPF_SZ_DW : BPF_SZ_W;
constexpr u8 bpf_size_code(unsigned bytes)
{
    return bytes == 1 ? BPF_SZ_B : bytes == 2 ? BPF_SZ_H : bytes == 4 ? BPF_SZ_W : BPF_SZ_DW;
}

// Helpers every networking type offers: the map helpers, time, random numbers, the processor
// id (`raw_cpu`: the raw form), the tail call, the NUMA node, and the BPF spin lock for a
// loader with CAPABILITY_SYS_ADMIN. Null for any other number.
[[nodiscard]] const bpf_func_proto* base_helper_set(s32 func_id, const bpf_prog* prog, bool raw_cpu);
// Type 1: the base set and the buffer helpers a socket filter may call.
[[nodiscard]] const bpf_func_proto* socket_filter_helper_set(s32 func_id, const bpf_prog* prog);
// The common rules of the buffer context (offsets, alignment, widths, narrow reads).
[[nodiscard]] bool skb_is_valid_access(int off, int size, ctx_access_type type, const bpf_prog* prog,
                                       ctx_access_info* info);
// Type 1's own rules on top: read-only fields, the writable control-buffer words, and the
// fields a socket filter may not see at all.
[[nodiscard]] bool socket_filter_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog,
                                           ctx_access_info* info);
// Rewrites one buffer-context access into loads and stores of the socket buffer: the count of
// instructions written into insn_buf; *target_size is the bytes of the field that a narrower
// load reads.
u32 skb_ctx_convert(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog* prog,
                    u32* target_size);

extern const bpf_verifier_ops socket_filter_verifier_ops;  // type 1

// The XDP context (type 6): 20 bytes, every field 4 bytes wide.
constexpr int XDP_CTX_SIZE = sizeof(::xdp_context);
constexpr int XDP_CTX_DATA = offsetof(::xdp_context, data);
constexpr int XDP_CTX_DATA_END = offsetof(::xdp_context, data_end);
constexpr int XDP_CTX_DATA_META = offsetof(::xdp_context, meta_start);
constexpr int XDP_CTX_INGRESS_IFINDEX = offsetof(::xdp_context, rx_device_index);
constexpr int XDP_CTX_RX_QUEUE_INDEX = offsetof(::xdp_context, rx_queue_index);
static_assert(XDP_CTX_SIZE == 20 && XDP_CTX_RX_QUEUE_INDEX == 16);

// Prologues: none (types that may write packet data but need nothing first), and the one
// that un-shares a cloned buffer before a program writes its data directly, answering
// `drop_verdict` when that fails (11 instructions, the program's first repeated).
u32 empty_prologue(bpf_insn* insn_buf, bool direct_write, const bpf_prog* prog);
u32 skb_unclone_prologue(bpf_insn* insn_buf, bool direct_write, const bpf_prog* prog, s32 drop_verdict);
u32 tc_prologue(bpf_insn* insn_buf, bool direct_write, const bpf_prog* prog);

[[nodiscard]] const bpf_func_proto* tc_helper_set(s32 func_id, const bpf_prog* prog);
[[nodiscard]] bool tc_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog, ctx_access_info* info);
u32 tc_ctx_convert(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog* prog, u32* target_size);
[[nodiscard]] const bpf_func_proto* xdp_helper_set(s32 func_id, const bpf_prog* prog);
[[nodiscard]] bool xdp_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog, ctx_access_info* info);
u32 xdp_ctx_convert(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog* prog, u32* target_size);
[[nodiscard]] const bpf_func_proto* lwt_in_helper_set(s32 func_id, const bpf_prog* prog);
[[nodiscard]] const bpf_func_proto* lwt_out_helper_set(s32 func_id, const bpf_prog* prog);
[[nodiscard]] const bpf_func_proto* lwt_xmit_helper_set(s32 func_id, const bpf_prog* prog);
[[nodiscard]] const bpf_func_proto* lwt_seg6_helper_set(s32 func_id, const bpf_prog* prog);
[[nodiscard]] bool lwt_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog, ctx_access_info* info);

// The socket-operations context (type 13, net/core/filter_sock_ops.cpp).
constexpr int SOCK_OPS_CTX_SIZE = sizeof(::sock_ops_context);
static_assert(SOCK_OPS_CTX_SIZE == 192);
[[nodiscard]] const bpf_func_proto* sock_ops_helper_set(s32 func_id, const bpf_prog* prog);
[[nodiscard]] bool sock_ops_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog,
                                      ctx_access_info* info);
u32 sock_ops_ctx_convert(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog* prog,
                         u32* target_size);

extern const bpf_verifier_ops tc_verifier_ops;        // types 3 and 4
extern const bpf_verifier_ops xdp_verifier_ops;       // type 6
extern const bpf_verifier_ops lwt_in_verifier_ops;    // type 10
extern const bpf_verifier_ops lwt_out_verifier_ops;   // type 11
extern const bpf_verifier_ops lwt_xmit_verifier_ops;  // type 12
extern const bpf_verifier_ops lwt_seg6_verifier_ops;  // type 19
extern const bpf_verifier_ops sock_ops_verifier_ops;  // type 13

// The test run of XDP programs (type 6) in the program-type table's slot.
[[nodiscard]] int xdp_test_run_op(bpf_prog* prog, const ::bpf_attr* kattr, ::bpf_attr __user* uattr);

// The test run of the buffer types (types 1, 3, 4, 8, 10, 11, 12, 19) in the shape of the
// program-type table's slot: the test part of the kernel's and the user's attribute records.
[[nodiscard]] int skb_test_run_op(bpf_prog* prog, const ::bpf_attr* kattr, ::bpf_attr __user* uattr);

}  // namespace varnu
