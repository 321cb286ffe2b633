// Program types of networking programs loaded through the bpf system call
// (net/core/filter_prog_types.cpp): what the verifier may let a program of each type call and
// touch in its context, how context accesses become accesses of the kernel's records, and the
// types' test runs. Built so far: the socket filter (type 1).
#pragma once

#include <uapi/varnu/bpf.h>
#include <varnu/bpf_verifier.h>

namespace varnu {

// The buffer context's size (the user record programs of the buffer types are compiled against).
constexpr int SKB_CTX_SIZE = 176;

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

// The test run of the buffer types (types 1, 3, 4, 8, 10, 11, 12, 19) in the shape of the
// program-type table's slot: the test part of the kernel's and the user's attribute records.
[[nodiscard]] int skb_test_run_op(bpf_prog* prog, const ::bpf_attr* kattr, ::bpf_attr __user* uattr);

}  // namespace varnu
