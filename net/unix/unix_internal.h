// What the Unix-domain family's files share among themselves.
#pragma once

#include <net/af_unix.h>

namespace varnu {

struct net_namespace;
struct sysctl_header;
struct seq_operations;

// Per-namespace settings.
struct unix_net {
    int max_dgram_qlen;
    sysctl_header* sysctl;
};

extern proto unix_proto;
// The lines of /proc/net/unix.
extern const seq_operations unix_seq_ops;
[[nodiscard]] unix_net* unix_net_of(const net_namespace* net);

[[nodiscard]] int unix_create(net_namespace* net, socket* so, int protocol, int kern);
// A new record: for a socket object, or an embryo of `type` when `so` is none.
[[nodiscard]] sock* unix_create1(net_namespace* net, socket* so, int kern, int type);
void unix_release_sock(sock* sk, bool embryo);
[[nodiscard]] sock* unix_find_peer(net_namespace* net, const sockaddr_un* sunname, int len, int type,
                                   unsigned hash, int* error);
// A received buffer's sender credentials into a receive cookie (a pid reference taken).
void unix_cb_to_cookie(control_cookie* cookie, skbuff* skb);
// A send buffer of `header_len` linear and `data_len` paged bytes charged to the socket;
// waits for send-buffer room unless `noblock`.
[[nodiscard]] skbuff* unix_alloc_send_buffer(sock* sk, unsigned long header_len, unsigned long data_len,
                                             bool noblock, int* errcode);

}  // namespace varnu
