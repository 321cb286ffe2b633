// The PF_INET family's own start-up pieces, shared by af_inet.cpp and its tests: the socket
// switch lists, the family record and the per-namespace defaults and counter blocks.
#pragma once

#include <net/inet_sock.h>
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

// The per-namespace part: socket defaults, then the counter blocks' initial values.
void inet_net_defaults_init(net_namespace* net);
[[nodiscard]] int inet_mib_net_init(net_namespace* net);
void inet_mib_net_exit(net_namespace* net);

// MERGE: IGMP's socket interface (net/ipv4/igmp.cpp), declared here until its header lands;
// the merge replaces this block with that header.
struct ipv4_mc_request {
    u32 group;           // network order
    u32 interface_addr;  // 0: any
    s32 ifindex;         // 0: any
};
struct ipv4_mc_source_request {
    u32 group;
    u32 interface_addr;
    u32 source;
};
struct ip_msfilter;
struct group_filter;
int ip_mc_join_group(sock* sk, ipv4_mc_request* request);
int ipv4_mc_socket_join_with_mode(sock* sk, ipv4_mc_request* request, unsigned mode);
int ip_mc_leave_group(sock* sk, ipv4_mc_request* request);
int ipv4_mc_socket_source(int add, int mode, sock* sk, ipv4_mc_source_request* request, int ifindex);
int ipv4_mc_socket_set_filter(sock* sk, ip_msfilter* filter, int ifindex);
int ipv4_mc_socket_get_filter(sock* sk, ip_msfilter* filter, void __user* value, int __user* length);
int ipv4_mc_socket_get_group_filter(sock* sk, group_filter* filter, void __user* value, int __user* length);
void ipv4_mc_socket_drop_all(sock* sk);

}  // namespace varnu
