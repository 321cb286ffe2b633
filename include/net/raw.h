// Raw IPv4 sockets: the table they hash into by protocol, delivery of local packets and of
// the ICMP errors quoting their protocol, and the `proto` the PF_INET family registers.
#pragma once

#include <net/inet_sock.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct net_namespace;
struct seq_file;
struct seq_operations;
struct skbuff;
struct sock;
struct user_namespace;

// The buckets of raw sockets, by protocol number & 0xff. Delivery only reads them; the lock
// is taken with bottom halves off by writers and readers alike.
constexpr unsigned RAW_HTABLE_SIZE = 256;
struct raw_hashinfo {
    spinlock lock;
    hlist_head ht[RAW_HTABLE_SIZE];
};
extern raw_hashinfo raw_v4_hashinfo;

// A raw socket: the IPv4 socket, the ICMP types it does not want (bit t for type t < 32) and
// the multicast routing table it controls or configures (0: the default table). Only
// `icmp_filter` is copied to and from user memory directly.
struct raw_sock {
    inet_sock inet;
    u32 icmp_filter;
    u32 ipmr_table;
};
inline raw_sock* raw_sk(sock* sk) { return reinterpret_cast<raw_sock*>(sk); }

extern proto raw_prot;
// The socket table, at IPv4 start-up; then the per-namespace /proc/net/raw (and its removal).
void raw_start_up();
[[nodiscard]] int raw_proc_init();
void raw_proc_exit();

// The first socket from `sk` on that matches, or null. Protocol numbers live in sk_num.
sock* __raw_v4_lookup(net_namespace* net, sock* sk, unsigned short num, u32 raddr, u32 laddr, int dif, int sdif);

// Offers a local packet (data at the transport header) to the raw sockets of `protocol`:
// 1 when at least one matched, whether or not it took a copy, else 0. The packet stays the
// caller's.
int raw_deliver_local(skbuff* skb, int protocol);
// Queues the packet on the socket (consumed in every case): 0 or a negative error.
int raw_receive_one(sock* sk, skbuff* skb);
// An ICMP error quoting `protocol`, data at the quoted IPv4 header.
void raw_deliver_icmp_error(skbuff* skb, int protocol, u32 info);

// The local-out continuation of header-included packets, both families': the route's output.
int raw_dst_output_call(net_namespace* ns, sock* sk, skbuff* skb);

// A raw option's value out to the caller, both families': min(asked, size) bytes and that
// length; a negative asked length is -EINVAL, a fault -EFAULT.
int raw_option_copy_out(char __user* optval, int __user* optlen, const void* value, int size);

// The queue queries of both families: the first datagram's length (0x4004667F) and the
// write memory in use (0x40047473), as 32-bit integers; -ENOIOCTLCMD for other commands.
int raw_queue_ioctl(sock* sk, int cmd, unsigned long arg);

int raw_hash_sk(sock* sk);
void raw_unhash_sk(sock* sk);
int raw_abort(sock* sk, int err);

// The /proc listing of a table, both families': the file's entry data names the table; the
// first record shown is the header line (RAW_SEQ_HEADER).
struct raw_iter_state {
    net_namespace* net;  // first, as the net files want
    int bucket;
};
inline void* const RAW_SEQ_HEADER = reinterpret_cast<void*>(1);
void* raw_seq_start(seq_file* seq, s64* pos);
void* raw_seq_next(seq_file* seq, void* v, s64* pos);
void raw_seq_stop(seq_file* seq, void* v);
// The user namespace the file's reader sees user ids in.
user_namespace* raw_seq_reader_ns(seq_file* seq);
// The bucket of the record shown last.
[[nodiscard]] int raw_seq_bucket(seq_file* seq);
// A namespace's listing file of a table (mode 0444), and its removal; nothing without /proc.
[[nodiscard]] int raw_proc_net_init(net_namespace* n, const char* name, const seq_operations* ops, raw_hashinfo* h);
void raw_proc_net_exit(net_namespace* n, const char* name);


}  // namespace varnu
