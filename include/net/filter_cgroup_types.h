// Program types of programs attached to control groups (net/core/filter_cgroup_types.cpp):
// packets (type 8, the buffer context), sockets (type 9, the socket context) and socket
// addresses (type 18, the socket-address context over sock_addr_hook_state). Each gives the
// verifier its helper set, its access rules and its context conversion.
#pragma once

#include <uapi/varnu/bpf.h>
#include <varnu/bpf.h>
#include <varnu/bpf_verifier.h>

namespace varnu {

// The socket context (type 9) and the full-socket view have the same 76 bytes.
constexpr int SOCK_CTX_SIZE = sizeof(::sock_context);
static_assert(SOCK_CTX_SIZE == 76);
// The socket-address context (type 18).
constexpr int SOCK_ADDR_CTX_SIZE = sizeof(::sock_addr_context);
static_assert(SOCK_ADDR_CTX_SIZE == 72);

// Type 8.
[[nodiscard]] const bpf_func_proto* cgroup_skb_helper_set(s32 func_id, const bpf_prog* prog);
[[nodiscard]] bool cgroup_skb_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog,
                                        ctx_access_info* info);
// Type 9: the attach type decides which of the bound device, mark, priority, local address
// and local port a program may touch.
[[nodiscard]] const bpf_func_proto* cgroup_sock_helper_set(s32 func_id, const bpf_prog* prog);
[[nodiscard]] bool cgroup_sock_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog,
                                         ctx_access_info* info);
// Type 18: the user's address fields of the family of the attach type, read and written.
[[nodiscard]] const bpf_func_proto* sock_addr_helper_set(s32 func_id, const bpf_prog* prog);
[[nodiscard]] bool sock_addr_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog,
                                       ctx_access_info* info);
u32 sock_addr_ctx_convert(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog* prog,
                          u32* target_size);

extern const bpf_verifier_ops cgroup_skb_verifier_ops;   // type 8
extern const bpf_verifier_ops cgroup_sock_verifier_ops;  // type 9
extern const bpf_verifier_ops sock_addr_verifier_ops;    // type 18
extern const bpf_prog_ops cgroup_skb_prog_ops;           // buffer test run
extern const bpf_prog_ops cgroup_sock_prog_ops;          // no test run (types 9 and 18)

}  // namespace varnu
