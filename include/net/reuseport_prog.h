// Reuseport selection programs (program type 21, net/core/reuseport_prog.cpp): a program
// attached to a port-reuse group picks, for each new connection or datagram, the member that
// gets it, by naming a slot of a reuseport socket array with bpf_sk_select_reuseport.
#pragma once

#include <uapi/varnu/bpf.h>
#include <varnu/bpf_verifier.h>
#include <varnu/types.h>

namespace varnu {

struct bpf_prog;
struct classic_prog_kdesc;
struct reuseport_group;
struct skbuff;
struct sock;

// What a selection program's context points to while it runs; the user's 40-byte context
// record is rewritten into loads of this one.
struct sk_reuseport_kern {
    skbuff* skb;
    sock* sk;
    sock* selected_sk;
    void* data_end;  // end of the buffer's linear data
    u32 hash;
    u32 reuseport_id;  // the group's id, 0 when it has none
    u32 bind_inany;
    u32 ip_protocol;  // the socket's protocol number
};

constexpr int REUSEPORT_CTX_SIZE = sizeof(::reuseport_context);
static_assert(REUSEPORT_CTX_SIZE == 40);

[[nodiscard]] const bpf_func_proto* reuseport_helper_set(s32 func_id, const bpf_prog* prog);
[[nodiscard]] bool reuseport_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog,
                                       ctx_access_info* info);
u32 reuseport_ctx_convert(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog* prog,
                          u32* target_size);

extern const bpf_verifier_ops reuseport_verifier_ops;  // type 21
extern const bpf_prog_ops reuseport_prog_ops;

// The reuseport forms of the byte readers (context: sk_reuseport_kern) and the selection.
u64 sk_reuseport_load_bytes(u64 ctx, u64 offset, u64 to, u64 len, u64);
u64 sk_reuseport_load_bytes_relative(u64 ctx, u64 offset, u64 to, u64 len, u64 start_header);
// -ENOENT (no socket in the slot, or the group has no id), -EPROTOTYPE, -EAFNOSUPPORT or
// -EBADFD for a socket of another group; 0 with the socket selected.
u64 bpf_sk_select_reuseport(u64 ctx, u64 map, u64 key, u64 flags, u64);

// Runs the selection program `prog` of `group` for `skb` (of flow hash `hash`) arriving at
// `sk`: the socket the program selected when it passed, else null.
[[nodiscard]] sock* reuseport_prog_run(const reuseport_group* group, sock* sk, const bpf_prog* prog,
                                       skbuff* skb, u32 hash);
// Releases a group's program: a loaded selection program loses a reference, a socket filter
// goes the filter's way; nothing for null.
void reuseport_prog_release(bpf_prog* prog);

// Attaches a program to the port-reuse group of `sk` from user classic instructions, or from
// the bpf descriptor `fd` (a socket filter, else a selection program): 0, -EPERM when the
// socket's filter is locked, -ENOMEM over the option-memory limit, -ENOTSUPP for a selection
// program on a socket that is not TCP or UDP over IPv4 or IPv6, or the group's error.
[[nodiscard]] int sk_reuseport_attach_classic(const classic_prog_kdesc* desc, sock* sk);
[[nodiscard]] int sk_reuseport_attach_loaded(int fd, sock* sk);

}  // namespace varnu
