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

// What the ping code needs of IPv6, filled by the IPv6 family at start-up; until then (and
// after ping6_unregister) stubs that answer "no IPv6".
struct in6_addr;
struct net_device;
struct pingv6_ops_table {
    int (*ipv6_recv_error)(sock* sk, msg_header* msg, int len, int* addr_len);
    void (*recv_common_cmsgs)(sock* sk, msg_header* msg, skbuff* skb);
    void (*recv_specific_cmsgs)(sock* sk, msg_header* msg, skbuff* skb);
    int (*icmpv6_err_convert)(u8 type, u8 code, int* err);
    void (*ipv6_icmp_error)(sock* sk, skbuff* skb, int err, u16 port, u32 info, u8* payload);
    int (*ipv6_chk_addr)(net_namespace* net, const in6_addr* addr, const net_device* dev, int strict);
};
extern pingv6_ops_table pingv6_ops;
// The stubs' table, which ping6_unregister puts back.
void pingv6_ops_reset();

void* ping_seq_start(seq_file* seq, s64* pos, unsigned short family);
// The walk's heading token, the bucket of the socket being shown and the size of an open
// file's private block, for the families' show functions.
inline void* const PING_SEQ_HEADING = reinterpret_cast<void*>(1);
int ping_seq_bucket(seq_file* seq);
unsigned ping_seq_private_size();
void* ping_seq_next(seq_file* seq, void* v, s64* pos);
void ping_seq_stop(seq_file* seq, void* v);

}  // namespace varnu
