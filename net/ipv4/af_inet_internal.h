// The PF_INET family's own start-up pieces, shared by af_inet.cpp and its tests: the socket
// switch lists, the family record and the per-namespace defaults and counter blocks.
#pragma once

#include <net/igmp.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <varnu/net.h>

namespace varnu {

constexpr int INET_PROTOSW_TYPES = 11;  // socket types 0..10 have a list

// Empties the 11 type lists; entries registered before are forgotten.
void inet_protosw_init();
extern const proto_family inet_family_record;
extern const socket_ops inet_stream_ops;

int inet_stream_connect(socket* sock, sockaddr* address, int length, int flags);
int __inet_stream_connect(socket* sock, sockaddr* address, int length, int flags, bool from_sendmsg);
int inet_accept(socket* sock, socket* new_sock, int flags, bool kern);
int inet_listen(socket* sock, int backlog);
ssize_t inet_sendpage(socket* sock, page* pg, int offset, size_t size, int flags);
void inet_sk_store_state(sock* sk, int state);
int inet_sk_rebuild_header(sock* sk);
// A SYN-SENT connect's new source address after its route went away (the "ip_dynaddr" setting).
int inet_sk_reselect_saddr(sock* sk);

// The per-namespace part: socket defaults, then the counter blocks' initial values.
void inet_net_defaults_init(net_namespace* net);
[[nodiscard]] int inet_mib_net_init(net_namespace* net);
void inet_mib_net_exit(net_namespace* net);
// Both as one registration of per-namespace operations (IPv4's start-up registers it).
extern pernet_ops inet_net_ops;

}  // namespace varnu
