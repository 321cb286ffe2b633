// Upper-layer protocols of TCP: named modules that a user attaches to a TCP socket with a
// socket option, which then take over parts of the socket's operations.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct proto;
struct skbuff;
struct sock;

constexpr unsigned TCP_ULP_NAME_MAX = 16;
constexpr unsigned TCP_ULP_BUF_MAX = 2048;  // the text of "tcp_available_ulp"

struct tcp_ulp_desc {
    list_head list;  // in the registry, read under RCU
    int (*init)(sock* sk);
    void (*update)(sock* sk, proto* p, void (*write_space)(sock* sk));
    void (*release)(sock* sk);  // optional
    int (*diag_fill)(sock* sk, skbuff* skb);
    size_t (*diag_size)(const sock* sk);
    char name[TCP_ULP_NAME_MAX];
    module* owner;
};

// 0, or -EEXIST when a protocol of that name is registered.
[[nodiscard]] int tcp_register_ulp(tcp_ulp_desc* ulp);
// Returns after a grace period: no reader still sees the descriptor.
void tcp_unregister_ulp(tcp_ulp_desc* ulp);
// With the socket lock held: 0, -ENOENT, -EEXIST, or the protocol's init result.
[[nodiscard]] int tcp_ulp_attach(sock* sk, const char* name);
void tcp_ulp_release(sock* sk);
// The registered names separated by blanks, cut at `size` and zero-terminated.
void tcp_ulp_list_names(char* buf, size_t size);

}  // namespace varnu
