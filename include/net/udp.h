// UDP and UDP-Lite over IPv4: the socket record, the two-hash socket table and its lookup
// (net/ipv4/udp.cpp), the receive path and receive-memory accounting (udp_receive.cpp), the
// send path and corking (udp_send.cpp), reading, poll, ioctl and ICMP errors (udp_read.cpp),
// the options, destruction and /proc/net/udp (udp_options.cpp), UDP-Lite (udplite.cpp).
//
// Table rules: a socket sits on two chains of its protocol's table, the port chain (its
// `sk_node`) and the address-and-port chain (its `sk_bind_node`). Writers change both under
// the port slot's lock with bottom halves off; lookups walk only address-and-port chains
// under RCU and take no reference, which is why UDP sockets are freed after a grace period.
#pragma once

#include <net/inet_sock.h>
#include <net/ip.h>
#include <uapi/varnu/udp.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/jump_label.h>
#include <varnu/skbuff.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct filp;
struct in_device;
struct inet_protocol;
struct pernet_ops;
struct net_device;
struct poll_table;
struct seq_file;
struct seq_operations;

constexpr int UDP_HEADER_LEN = 8;
constexpr unsigned UDP_PORT_SCAN_LIMIT = 10;  // a port chain longer than this is not scanned
constexpr u32 UDP_PORTS_ALL = 65536;          // walk state: no slot held

// `udp_sock::lite_flags`.
constexpr u8 UDPLITE_SOCK = 0x01;
constexpr u8 UDPLITE_SEND_COVERAGE_SET = 0x02;
constexpr u8 UDPLITE_RECV_COVERAGE_SET = 0x04;

// Receive-aggregation segmentation type of a UDP datagram aggregate.
constexpr u32 UDP_GSO_TYPE = GSO_UDP_L4;

// The route of an unconnected socket's last IPv4 send and the key it was looked up with: a
// sender that sends to one destination again takes it instead of a full lookup, for as long
// as the route is current (whatever the lookup depends on retires the route when it
// changes). Held: one reference, dropped when the socket goes or another route replaces it.
struct udp_route_memo {
    dst* route;  // null: none
    int oif;
    u32 mark;
    kuid_t uid;
    u32 saddr;
    u32 daddr;
    u16 sport;
    u16 dport;
    u8 tos;
    u8 flags;
    u32 out_saddr;  // the source address the lookup chose
    u32 out_daddr;
};

struct udp_sock {
    inet_sock inet;
    s32 cork_family;   // 0: nothing corked; else the family of the corked datagram
    u32 cork_option;   // UDP_OPT_CORK is set
    u8 encap_kind;
    // From the most significant bit (the image lays the first bit-field there).
    u8 no_csum6_tx : 1;
    u8 no_csum6_rx : 1;
    u8 encap_active : 1;  // this socket raised udp_encap_needed
    u8 gro_wanted : 1;
    u8 : 4;
    u16 cork_length;      // the corked datagram's length so far, header included
    u16 segment_size;     // send segment size, 0: off
    u16 lite_send_coverage;
    u16 lite_recv_coverage;
    u8 lite_flags;        // UDPLITE_*
    // Set by a tunnel that owns the socket.
    int (*encap_receive)(sock* sk, skbuff* skb);
    int (*encap_error_lookup)(sock* sk, skbuff* skb);
    void (*encap_release)(sock* sk);
    skbuff* (*encap_gro_receive)(sock* sk, list_head* head, skbuff* skb);
    int (*encap_gro_complete)(sock* sk, skbuff* skb, int nhoff);
    skb_list read_queue;       // what readers consume; refilled from the receive queue in bulk
    s32 unreleased_memory;     // consumed by readers, not yet returned to the accounting
    udp_route_memo route_memo; // the last unconnected IPv4 send's route
};

inline udp_sock* udp_sk(sock* sk) { return reinterpret_cast<udp_sock*>(sk); }
inline const udp_sock* udp_sk(const sock* sk) { return reinterpret_cast<const udp_sock*>(sk); }
inline bool udp_is_lite(const sock* sk) { return (udp_sk(sk)->lite_flags & UDPLITE_SOCK) != 0; }

// One slot of a table: a chain and the number of sockets on it. The slot's lock is the
// bottom-half disabling of this single processor.
struct udp_slot {
    hlist_head head;
    s32 count;
};

struct udp_socket_table {
    udp_slot* port_slots;
    udp_slot* addr_slots;  // follows the port slots in the same allocation
    u32 mask;              // slots - 1
    u32 log;               // log2 of the number of slots
};

extern udp_socket_table udp_table;
extern udp_socket_table udplite_table;
extern proto udp_prot;
extern proto udplite_prot;
extern static_key udp_encap_needed;
extern atomic_long_t udp_memory_allocated;
extern long sysctl_udp_mem[3];

// The socket's two 16-bit hashes in `sk_hash`: the port hash above, the address-and-port
// hash below.
inline u16 udp_port_hash(const sock* sk) { return u16(sk->sk_hash >> 16); }
inline u16 udp_addr_hash(const sock* sk) { return u16(sk->sk_hash); }
inline void udp_set_port_hash(sock* sk, u16 h) { sk->sk_hash = (u32(h) << 16) | (sk->sk_hash & 0xffff); }
inline void udp_set_addr_hash(sock* sk, u16 h) { sk->sk_hash = (sk->sk_hash & 0xffff0000u) | h; }
inline bool udp_hashed(const sock* sk) { return !hlist_unlinked(&sk->sk_node); }

// The per-packet receive state, after the IPv4 part of the control area.
struct udp_skb_cb {
    u16 csum_coverage;    // bytes the checksum covers
    u8 partial_coverage;  // UDP-Lite: less than the whole datagram
};
static_assert(sizeof(ipv4_skb_cb) + sizeof(udp_skb_cb) <= 44);  // the drop count sits at 44
inline udp_skb_cb* udp_cb(skbuff* skb) { return reinterpret_cast<udp_skb_cb*>(skb->control + sizeof(ipv4_skb_cb)); }

inline udp_header* udp_hdr(const skbuff* skb) { return reinterpret_cast<udp_header*>(skb_transport_header(skb)); }

// The IPv4 pseudo-header (addresses in network order, length and protocol) added to `sum`:
// a partial sum, not folded.
inline u32 udp_pseudo_sum(u32 saddr, u32 daddr, u32 length, u8 protocol, u32 sum)
{
    sum = csum_add(sum, be32_to_cpu(saddr));
    sum = csum_add(sum, be32_to_cpu(daddr));
    return csum_add(sum, length + protocol);
}
inline bool udp_addr_multicast(u32 addr) { return (be32_to_cpu(addr) & 0xf0000000u) == 0xe0000000u; }

// Moves every packet of `from` to the end of `to`.
void udp_queue_splice_tail(skb_list* from, skb_list* to);


// ---- the table (udp.cpp) ----
// Allocates a table of `slots` slots per hash (rounded to a power of two within 256..65536;
// 0: from "uhash_entries=" or the memory size) and reports its size.
[[nodiscard]] int udp_table_init(udp_socket_table* table, unsigned long slots, const char* name);
void udp_table_free(udp_socket_table* table);
unsigned long udp_hash_entries_setting();  // "uhash_entries=", 0 when not given
int uhash_entries_option(char* text);
u32 udp_net_hash_mix(const net_namespace* net);
u32 udp_addr_port_hash(const net_namespace* net, u32 addr, unsigned port);
inline udp_slot* udp_port_slot(const udp_socket_table* t, const net_namespace* net, unsigned port)
{
    return &t->port_slots[(port + udp_net_hash_mix(net)) & t->mask];
}
inline udp_slot* udp_addr_slot(const udp_socket_table* t, u32 hash) { return &t->addr_slots[hash & t->mask]; }
inline udp_socket_table* udp_table_of(const sock* sk)
{
    return static_cast<udp_socket_table*>(sk->sk_prot->h);
}

[[nodiscard]] int udp_lib_get_port(sock* sk, unsigned short port, unsigned wildcard_hash);
[[nodiscard]] int udp_v4_bind_port(sock* sk, unsigned short port);
void udp_lib_unhash(sock* sk);
void udp_lib_rehash(sock* sk, u16 new_hash);
void udp_rehash_for_address(sock* sk);
[[noreturn]] int udp_hash_unsupported(sock* sk);
sock* __udp4_lib_lookup(net_namespace* net, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif, int sdif,
                        udp_socket_table* table, skbuff* skb);
sock* udp4_lib_lookup_skb(skbuff* skb, u16 sport, u16 dport);
sock* udp4_lib_lookup(net_namespace* net, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif);
int __udp_disconnect(sock* sk, int flags);
int udp_disconnect(sock* sk, int flags);
int udp_abort(sock* sk, int err);
int udp_pre_connect(sock* sk, sockaddr* address, int length);
// The wire hash of a reuse group's flow.
u32 udp_flow_hash(const net_namespace* net, u32 laddr, u16 lport, u32 faddr, u16 fport);

// ---- receive (udp_receive.cpp) ----
int udp_input(skbuff* skb, udp_socket_table* table, int protocol);
// The receive checksum state of a datagram (coverage, device sums, short packets checked at
// once) given the pseudo-header `pseudo` of its family (a partial sum): 0, or 1 for a bad
// checksum or coverage.
int udp_checksum_init_pseudo(skbuff* skb, udp_header* uh, int protocol, u32 pseudo);
int udp_v4_input(skbuff* skb);
int udp_early_demux(skbuff* skb);
int udp_deliver_unicast(sock* sk, skbuff* skb, udp_header* uh);
// Multicast and broadcast fan-out, both families: the port chain of `hnum`, or when it holds
// more sockets than are scanned, the address-and-port chains of `addr_hash` and then
// `wildcard_hash`. Each socket `match` admits gets a clone, the first the packet itself; with
// none the packet is freed and IgnoredMulti counted in `counters`. Always 0.
int udp_mcast_fanout(net_namespace* net, skbuff* skb, udp_socket_table* table, unsigned short hnum, u32 addr_hash,
                     u32 wildcard_hash, bool (*match)(const sock* sk, const void* key), const void* key, u32* counters);
int udp_deliver_to_socket(sock* sk, skbuff* skb);
int udp_deliver_one(sock* sk, skbuff* skb);
int __udp_enqueue_schedule_skb(sock* sk, skbuff* skb);
void udp_release_rx_memory(sock* sk, int size, int partial, bool queue_locked);
void udp_skb_destructor(sock* sk, skbuff* skb);
void udp_skb_release_locked(sock* sk, skbuff* skb);
bool udp_sk_rx_dst_set(sock* sk, dst* route);
int udp_init_sock(sock* sk);
void udp_destruct_sock(sock* sk);
// The true size a queued packet keeps in its scratch word.
inline u32 udp_skb_truesize(const skbuff* skb) { return u32(skb->dev_scratch) & 0x7fffffffu; }
inline bool udp_skb_stateless(const skbuff* skb) { return (u32(skb->dev_scratch) & 0x80000000u) != 0; }
// Verifies what is still unverified of a received datagram's checksum: 0 when good.
u16 udp_checksum_complete(skbuff* skb);
inline bool udp_skb_csum_unnecessary(const skbuff* skb)
{
    // A partial checksum (looped back) counts as checked wherever it starts.
    return skb_csum_unnecessary(skb) || skb->hdr.csum_valid;
}

// ---- send (udp_send.cpp) ----
int udp_sendmsg(sock* sk, msg_header* message, size_t length);
int udp_send_page(sock* sk, page* pg, int offset, size_t size, int flags);
int udp_push_pending_frames(sock* sk);
void udp_flush_pending_frames(sock* sk);
int udp_transmit_datagram(skbuff* skb, ipv4_flow* fl, ip_cork* cork);
int udp_cmsg_send(sock* sk, msg_header* message, u16* segment_size);
void udp4_hwcsum(skbuff* skb, u32 saddr, u32 daddr);
void udp_set_csum(bool no_checksum, skbuff* skb, u32 saddr, u32 daddr, int length);
int udplite_copy_fragment(void* source, char* to, int offset, int length, int odd, skbuff* skb);
// Fills the header and checksum of a built datagram (the part of udp_transmit_datagram before
// the hand-off): 0, or an error with the packet left to the caller.
int udp_finish_datagram(skbuff* skb, ipv4_flow* fl, ip_cork* cork);

// ---- reading, poll, ioctl, ICMP errors (udp_read.cpp) ----
int udp_receive_message(sock* sk, msg_header* message, size_t length, int noblock, int flags, int* address_length);
// The read both families share: the next datagram copied out (checksum errors dropped and
// counted, the next one tried), then `fill_source` gives the source address and control
// messages of the family.
using udp_fill_source_fn = void (*)(sock* sk, msg_header* message, skbuff* skb, int offset, int* address_length);
int udp_read_datagram(sock* sk, msg_header* message, size_t length, int noblock, int flags, int* address_length,
                      udp_fill_source_fn fill_source);
skbuff* __skb_recv_udp(sock* sk, unsigned flags, int noblock, int* offset, int* err);
void skb_consume_udp(sock* sk, skbuff* skb, int length);
skbuff* udp_first_packet_locked(sock* sk, skb_list* queue, unsigned* total);
int udp_first_packet_length(sock* sk);
unsigned udp_poll(filp* file, socket* so, poll_table* wait);
int udp_ioctl(sock* sk, int cmd, unsigned long arg);
int udp_icmp_error(skbuff* skb, u32 info, udp_socket_table* table);
int udp_v4_icmp_error(skbuff* skb, u32 info);

// ---- options, destruction, /proc (udp_options.cpp) ----
int udp_lib_setsockopt(sock* sk, int level, int option, char __user* value, unsigned length,
                       int (*push_pending)(sock* sk));
int udp_lib_getsockopt(sock* sk, int level, int option, char __user* value, int __user* length);
int udp_option_set(sock* sk, int level, int option, char __user* value, unsigned length);
int udp_option_get(sock* sk, int level, int option, char __user* value, int __user* length);
void udp_encap_enable();
void udp_sock_destroy(sock* sk);
void udp_close_socket(sock* sk, long timeout);
u32 udp_flow_hashrnd();
void udp_net_mem_defaults_init(net_namespace* net);

// The /proc walk: which family and table a file shows.
struct udp_seq_afinfo {
    u16 family;
    udp_socket_table* table;
};
// The open file's state; the namespace comes first, as the /proc/net files want.
struct udp_iter_state {
    net_namespace* net;
    u32 bucket;
    const udp_seq_afinfo* afinfo;  // null: taken from the file's entry at start
};
void* udp_seq_start(seq_file* m, s64* pos);
void* udp_seq_next(seq_file* m, void* v, s64* pos);
void udp_seq_stop(seq_file* m, void* v);
int udp_proc_show(seq_file* m, void* v);
extern const seq_operations udp_seq_ops;
extern const udp_seq_afinfo udp4_seq_afinfo;
extern const udp_seq_afinfo udplite4_seq_afinfo;
int udp_proc_net_init(net_namespace* net);
void udp_proc_net_exit(net_namespace* net);
// The per-namespace /proc/net/udp operations: 0 or a negative error.
[[nodiscard]] int udp_proc_register();
void udp_proc_unregister();

// ---- UDP-Lite (udplite.cpp) ----
int udplite_input(skbuff* skb);
int udplite_icmp_error(skbuff* skb, u32 info);
int udplite_sock_init(sock* sk);
void udplite_close_socket(sock* sk, long timeout);
[[noreturn]] int udplite_hash_unsupported(sock* sk);
int udplite_proc_net_init(net_namespace* net);
void udplite_proc_net_exit(net_namespace* net);
// Receive coverage of a UDP-Lite packet (checksum initialisation): 0, or 1 for a checksum
// error.
int udplite_checksum_init(skbuff* skb, udp_header* uh);
// The checksum of a UDP-Lite datagram being sent, over its coverage.
u16 udplite_csum_outgoing(sock* sk, skbuff* skb, u32 saddr, u32 daddr);
// The part both families share: the coverage set in the header, the sum of the covered bytes
// returned and the datagram's length in *length.
u32 udplite_coverage_sum(sock* sk, skbuff* skb, int* length);

// ---- start-up ----
// udp_start_up: the UDP table (sized from "uhash_entries="), the memory limits and the
// per-namespace settings. udplite_start_up: UDP-Lite's table, its protocol, handler of 136,
// switch row and /proc files. Each 0 or a negative error. UDP's protocol record, handler of 17,
// switch row and /proc operations are registered by the family's start-up (udp_prot,
// udp_protocol, udp_protosw, udp_proc_register).
[[nodiscard]] int udp_start_up();
[[nodiscard]] int udplite_start_up();
extern const inet_protocol udp_protocol;
extern const inet_protocol udplite_protocol;
extern inet_protosw_entry udp_protosw;
extern inet_protosw_entry udplite_protosw;

}  // namespace varnu
