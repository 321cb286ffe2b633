// Ping sockets: ICMP echo through an ordinary datagram socket. The kernel owns the echo
// identifier; each socket holds one, as a UDP socket holds a port, so that replies and
// errors find their way back.
#pragma once

#include <net/inet_sock.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct group_info;
struct msg_header;
struct net_namespace;
struct seq_file;
struct skbuff;
struct sock;

// Sockets by identifier: chain (identifier + namespace hash mix) & 63, shared by all namespaces.
constexpr unsigned PING_HTABLE_SIZE = 64;
struct ping_table {
    spinlock lock;  // taken with bottom halves off: replies are delivered in the receive softirq
    hlist_head hash[PING_HTABLE_SIZE];
};
extern ping_table ping_socket_table;

extern proto ping_prot;
// The socket table, at IPv4 start-up; then the per-namespace /proc/net/icmp (and its removal).
void ping_start_up();
[[nodiscard]] int ping_proc_init();
void ping_proc_unregister();

int ping_get_port(sock* sk, unsigned short ident);
int ping_hash(sock* sk);
void ping_unhash(sock* sk);
int ping_init_sock(sock* sk);
void ping_close(sock* sk, long timeout);
int ping_bind(sock* sk, sockaddr* uaddr, int addr_len);
int ping_common_sendmsg(int family, msg_header* msg, size_t len, void* user_icmph, size_t icmph_len);
int ping_getfrag(void* from, char* to, int offset, int fraglen, int odd, skbuff* skb);
int ping_recvmsg(sock* sk, msg_header* msg, size_t len, int noblock, int flags, int* addr_len);
int ping_queue_rcv_skb(sock* sk, skbuff* skb);
// An echo reply (data after the ICMP header): true when a socket queued a copy. The packet
// stays the caller's.
bool ping_rcv(skbuff* skb);
// An ICMP error whose quoted ICMP header is `offset` bytes into the packet's data.
void ping_err(skbuff* skb, int offset, u32 info);
// Whether `gid` or one of `groups` lies in [low, high] (unsigned, both ends inclusive).
bool ping_group_admits(kgid_t low, kgid_t high, kgid_t gid, const group_info* groups);

void* ping_seq_start(seq_file* seq, s64* pos, unsigned short family);
void* ping_seq_next(seq_file* seq, void* v, s64* pos);
void ping_seq_stop(seq_file* seq, void* v);

}  // namespace varnu
