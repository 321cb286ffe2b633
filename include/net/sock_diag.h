// The socket-diagnostics registry (net/core/sock_diag.cpp): the netlink protocol 4 kernel
// socket of every namespace, one handler per socket family that answers its dumps and
// destroy requests, the destroy reports multicast to listeners, and the helpers the
// handlers build their answers with.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

#include <uapi/varnu/sock_diag.h>

namespace varnu {

struct net_namespace;
struct nlmsg_header;
struct skbuff;
struct sock;

struct diag_family_handler {
    u8 family;
    int (*dump)(skbuff* skb, nlmsg_header* nlh);
    int (*get_info)(skbuff* skb, sock* sk);
    int (*destroy)(skbuff* skb, nlmsg_header* nlh);
};

using diag_inet_compat_fn = int (*)(skbuff* skb, nlmsg_header* nlh);

[[nodiscard]] int sock_diag_register(const diag_family_handler* h);
void sock_diag_unregister(const diag_family_handler* h);
void sock_diag_register_inet_compat(diag_inet_compat_fn fn);
void sock_diag_unregister_inet_compat(diag_inet_compat_fn fn);

// Cookies: both words 0xFFFFFFFF mean "none given"; else -ESTALE unless they are the
// socket's.
[[nodiscard]] int sock_diag_check_cookie(sock* sk, const u32 cookie[2]);
void sock_diag_save_cookie(sock* sk, u32 cookie[2]);
[[nodiscard]] int sock_diag_put_meminfo(sock* sk, skbuff* skb, int attrtype);
[[nodiscard]] int sock_diag_put_filterinfo(bool may_report, sock* sk, skbuff* skb, int attrtype);
[[nodiscard]] int sock_diag_destroy(sock* sk, int err);
[[nodiscard]] int sock_load_diag_module(int family, int protocol);

// The namespace's diagnostics socket (null before the registry started in it).
[[nodiscard]] sock* sock_diag_socket(const net_namespace* net);
// The destroy group of a socket (0: not one that is reported).
[[nodiscard]] unsigned sock_diag_destroy_group(const sock* sk);
// Set for good by the first request (bind or join) of a destroy group in any namespace: until
// then no diagnostics socket can have a destroy listener, and a dying socket is freed without
// looking further. Joins are the only way into a group and every one asks the family's bind
// first, which sets this before the group's listener bit can be set.
extern bool sock_diag_destroy_joined;
// The full test behind sock_diag_has_destroy_listeners.
[[nodiscard]] bool sock_diag_destroy_listeners_check(const sock* sk);
// Whether a dying socket is to be reported: a user TCP or UDP socket whose namespace's
// diagnostics socket has listeners in its group.
[[nodiscard]] inline bool sock_diag_has_destroy_listeners(const sock* sk)
{
    return READ_ONCE(sock_diag_destroy_joined) && sock_diag_destroy_listeners_check(sk);
}
// Reports a dying socket to the listeners and then destroys it (any context).
void diag_report_destroy(sock* sk);

// Start-up: the "sock_diag_events" workqueue and the per-namespace sockets.
[[nodiscard]] int sock_diag_start();

}  // namespace varnu
