// What the netlink socket files share: the socket record, the protocol table and its lock.
#pragma once

#include <net/af_netlink.h>
#include <net/sock.h>
#include <uapi/varnu/netlink.h>
#include <varnu/rhashtable.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

// nl_sock::flags.
constexpr u32 NL_SOCK_KERNEL = 0x01;
constexpr u32 NL_SOCK_GROUP_INFO = 0x02;
constexpr u32 NL_SOCK_BROADCAST_ERRORS = 0x04;
constexpr u32 NL_SOCK_NO_OVERRUN_ERRORS = 0x08;
constexpr u32 NL_SOCK_ALL_NAMESPACES = 0x10;
constexpr u32 NL_SOCK_TRIM_ACKS = 0x20;
constexpr u32 NL_SOCK_EXTENDED_ACKS = 0x40;
constexpr u32 NL_SOCK_STRICT_GETS = 0x80;

// nl_sock::state bits.
constexpr unsigned NL_CONGESTED_BIT = 0;

// The largest buffer a dump is built in: 32 KiB less the shared-information area.
constexpr u32 NL_MAX_RECV_LEN = 32768 - 256;
// The dump result while a dump has not finished.
constexpr int NL_DUMP_UNFINISHED = 2147483647;

// The user ABI's options, their level, the control messages and the address record are
// include/uapi/varnu/netlink.h's (::nl_address).
using ::nl_address;
static_assert(sizeof(nl_address) == 12);

// The key of the port tables; padding zeroed so that the bytes compare.
struct nl_port_key {
    net_namespace* net;
    u32 portid;
    u32 zero;
};

struct nl_sock {
    sock sk;
    u32 portid;
    u32 dst_portid;
    u32 dst_group;
    u32 flags;
    u32 subscriptions;
    u32 ngroups;
    u32* groups;  // bit g-1 of word (g-1)/32 for group g
    unsigned long state;
    u32 max_recvmsg_len;
    wait_queue_head wait;
    bool bound;
    bool cb_running;
    int dump_done_errno;
    nl_callback cb;
    mutex* cb_mutex;
    mutex cb_def_mutex;
    void (*netlink_rcv)(skbuff* skb);
    int (*netlink_bind)(net_namespace* net, int group);
    void (*netlink_unbind)(net_namespace* net, int group);
    module* owner;
    nl_port_key key;
    rht_entry_link node;
    list_head mc_node;  // in the protocol's multicast list while subscribed
    rcu_head rcu;
    work_item work;
};

inline nl_sock* nl_sk(const sock* sk) { return reinterpret_cast<nl_sock*>(const_cast<sock*>(sk)); }
inline bool nl_is_kernel(const sock* sk) { return nl_sk(sk)->flags & NL_SOCK_KERNEL; }

struct nl_listeners {
    rcu_head rcu;
    u32 masks[];
};

struct nl_table_entry {
    rhashtable hash;
    list_head mc_list;
    nl_listeners* listeners;
    unsigned flags;
    unsigned groups;
    mutex* cb_mutex;
    module* owner;
    int (*bind)(net_namespace* net, int group);
    void (*unbind)(net_namespace* net, int group);
    bool (*compare)(net_namespace* net, sock* sk);
    int registered;
};

extern nl_table_entry* nl_table;
extern const rht_params nl_port_params;
extern proto netlink_proto;
extern const socket_ops netlink_ops;

// Readers and the writer of the protocol table (group state, listener masks, entries).
void netlink_table_grab();
void netlink_table_ungrab();
void netlink_lock_table();
void netlink_unlock_table();

inline u32 nl_words(u32 groups) { return (groups + 31) / 32; }
inline bool nl_group_member(const nl_sock* nlk, u32 group)
{
    return group && group <= nlk->ngroups && nlk->groups &&
           (nlk->groups[(group - 1) / 32] >> ((group - 1) % 32) & 1);
}

// Shared between the socket and the request files.
[[nodiscard]] sock* netlink_lookup(net_namespace* net, int protocol, u32 portid);  // referenced
[[nodiscard]] int netlink_bind_port(sock* sk, net_namespace* net, u32 portid);
[[nodiscard]] int netlink_sock_setup(net_namespace* net, socket* so, mutex* cb_mutex, int protocol, int kern);
void netlink_queue_to_socket(sock* sk, skbuff* skb);
void netlink_note_overrun(sock* sk);
int netlink_dump_step(sock* sk);
void netlink_tap_deliver(net_namespace* net, skbuff* skb);
void netlink_release_kernel_entry(sock* sk);
void netlink_update_listener_masks(sock* sk);
void netlink_dump_abandon(nl_sock* nlk);  // teardown of a running dump
[[nodiscard]] int netlink_request_start();  // /proc/net/netlink and the tap lists
int netlink_socket_start();  // the protocol record and the table

// Generic netlink's count of sockets being released, and its wait.
extern atomic_t genl_sk_destructing_cnt;
extern wait_queue_head genl_sk_destructing_waitq;

}  // namespace varnu
