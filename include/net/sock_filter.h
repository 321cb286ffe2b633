// A socket's attached filter (net/core/sock_filter.cpp): the record the socket's filter pointer
// names, attaching and detaching through the socket options, and running it on receive.
#pragma once

#include <varnu/filter.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>

namespace varnu {

struct sock;
struct skbuff;

// One per attachment; a socket clone shares it with one more reference.
struct sk_attached_filter {
    refcount_t refcnt;
    rcu_head rcu;
    bpf_prog* prog;
};

// The bytes a program of `len` converted instructions is charged: (len + 5) * 8, at least 40.
constexpr unsigned filter_prog_size(unsigned len) { return (len + 5) * 8 > 40 ? (len + 5) * 8 : 40; }

// Builds a program from a user's classic instructions: -EPERM when the socket's filter is
// locked, -EINVAL for a bad count, a null pointer or a copy failure, -ENOMEM, or what the
// check returns.
[[nodiscard]] bpf_prog* sk_classic_filter_from_user(const classic_prog_kdesc* desc, sock* sk);
// Attaches (or replaces) the socket's filter: 0, or the error with the old filter kept.
[[nodiscard]] int sk_attach_filter(const classic_prog_kdesc* desc, sock* sk);
// Attaches (or replaces) the socket's filter with the socket-filter program (type 1) of the
// bpf descriptor `fd`: 0, -EPERM when locked, the descriptor lookup's error, or -ENOMEM with
// the old filter kept and the program's reference dropped.
[[nodiscard]] int sk_attach_loaded_prog(int fd, sock* sk);
// 0, -EPERM when locked, -ENOENT without a filter.
[[nodiscard]] int sk_detach_filter(sock* sk);
// Drops the filter of a socket being freed, lock or not.
void sk_filter_release_all(sock* sk);
// Lets a clone share `filter`: false (nothing taken) when it is going or the charge is refused.
[[nodiscard]] bool sk_filter_share_with_clone(sock* clone, void* filter);
// Reads the classic source back: count 0 asks for the instruction count; -EACCES without a
// saved copy, -EINVAL when `count` is too small, -EFAULT; else the instruction count.
[[nodiscard]] int sk_filter_copy_out(sock* sk, ::classic_insn __user* ubuf, unsigned count);
// Runs the filter on a received buffer: 0 (kept, trimmed to the larger of the result and
// `cap`), -EPERM when the program drops it, -ENOMEM for a reserve buffer, or the trim's error.
[[nodiscard]] int sk_filter_trim_cap(sock* sk, skbuff* skb, unsigned cap);
inline int sk_filter(sock* sk, skbuff* skb) { return sk_filter_trim_cap(sk, skb, 1); }
// The program's result on `skb` (the bytes to keep), or `snaplen` without a filter.
[[nodiscard]] unsigned sk_filter_run(sock* sk, skbuff* skb, unsigned snaplen);

}  // namespace varnu
