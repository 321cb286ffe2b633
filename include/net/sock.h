// The protocol-independent half of every socket (`sock`), the transport protocol record
// (`proto`), the socket lock with its backlog, memory accounting against the protocol's
// limits, the generic options and the datagram helpers (net/core/sock*.cpp, datagram.cpp).
#pragma once

#include <varnu/atomic.h>
#include <varnu/atomic64.h>
#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/net.h>
#include <varnu/page_frag.h>
#include <varnu/rbtree.h>
#include <varnu/refcount.h>
#include <varnu/seqlock.h>
#include <varnu/skbuff.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/uidgid.h>
#include <varnu/wait.h>

namespace varnu {

struct cred;
struct dst;
struct kmem_cache;
struct pid;
struct proto;
struct request_sock_methods;
struct timewait_sock_methods;
struct user_namespace;

// Protocol states the socket layer itself looks at.
enum : u8 {
    TCP_ESTABLISHED = 1,
    TCP_SYN_SENT = 2,
    TCP_SYN_RECV = 3,
    TCP_FIN_WAIT1 = 4,
    TCP_TIME_WAIT = 6,
    TCP_CLOSE = 7,
    TCP_CLOSE_WAIT = 8,
    TCP_LAST_ACK = 9,
    TCP_LISTEN = 10,
    TCP_CLOSING = 11,
    TCP_NEW_SYN_RECV = 12,
};

// `sk_flags` bits.
enum sock_flag_bit : unsigned {
    SOCK_DEAD = 0,
    SOCK_DONE = 1,
    SOCK_URGINLINE = 2,
    SOCK_KEEPOPEN = 3,
    SOCK_LINGER = 4,
    SOCK_QUEUE_SHRUNK = 5,  // the write queue shrank since the last write-space wakeup
    SOCK_BROADCAST = 6,
    SOCK_TIMESTAMP = 7,
    SOCK_ZAPPED = 8,
    SOCK_USE_WRITE_QUEUE = 9,
    SOCK_DBG = 10,
    SOCK_RCVTSTAMP = 11,
    SOCK_RCVTSTAMPNS = 12,
    SOCK_LOCALROUTE = 13,
    SOCK_MEMALLOC = 15,
    SOCK_TIMESTAMPING_RX_SOFTWARE = 16,
    SOCK_FASYNC = 17,
    SOCK_RXQ_OVFL = 18,
    SOCK_ZEROCOPY = 19,
    SOCK_WIFI_STATUS = 20,
    SOCK_NOFCS = 21,
    SOCK_FILTER_LOCKED = 22,
    SOCK_SELECT_ERR_QUEUE = 23,
    SOCK_RCU_FREE = 24,
    SOCK_TXTIME = 25,
    SOCK_TSTAMP_NEW = 27,
};

// `sk_pacing_status`: who spaces the socket's packets out, if anyone.
constexpr u32 SK_PACING_OFF = 0;
constexpr u32 SK_PACING_BY_TCP = 1;  // TCP's own pace timer
constexpr u32 SK_PACING_BY_QDISC = 2;  // a pacing queueing discipline below TCP

// `sk_userlocks` bits.
constexpr unsigned SOCK_SNDBUF_LOCK = 1;
constexpr unsigned SOCK_RCVBUF_LOCK = 2;
constexpr unsigned SOCK_BINDADDR_LOCK = 4;
constexpr unsigned SOCK_BINDPORT_LOCK = 8;

// `sk_shutdown` bits.
constexpr u8 RCV_SHUTDOWN = 1;
constexpr u8 SEND_SHUTDOWN = 2;
constexpr u8 SHUTDOWN_MASK = 3;

constexpr long MAX_SCHEDULE_TIMEOUT_TICKS = 2147483647;  // "wait for ever"
// A signal ended a wait: restart the call when it had no time-out.
inline long sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT_TICKS ? -ERESTARTSYS : -EINTR; }
constexpr s64 SK_DEFAULT_STAMP = -1000000000LL;
// The smallest true size of a buffer with 2048 data bytes, and the buffer minimums from it.
constexpr int SKB_TRUESIZE_2K = 2240;
constexpr int SOCK_MIN_SNDBUF = 2 * SKB_TRUESIZE_2K;
constexpr int SOCK_MIN_RCVBUF = SKB_TRUESIZE_2K;
constexpr int SK_MEM_QUANTUM = 4096;
constexpr int SK_MEM_SEND = 0;
constexpr int SK_MEM_RECV = 1;
constexpr int PROTO_INUSE_NR = 64;

// The core settings the socket layer reads ("net/core").
extern int sysctl_wmem_max;
extern int sysctl_rmem_max;
extern int sysctl_wmem_default;
extern int sysctl_rmem_default;
extern int sysctl_optmem_max;
extern unsigned sysctl_net_busy_read;

struct socket_lock {
    spinlock slock;
    int owned;
    wait_queue_head wq;
};

struct sk_backlog_list {
    atomic_t rmem_alloc;
    int len;
    skbuff* head;
    skbuff* tail;
};

struct sock {
    // The part that request and time-wait sockets share.
    u32 sk_daddr;
    u32 sk_rcv_saddr;
    u32 sk_hash;
    u16 sk_dport;
    u16 sk_num;
    u16 sk_family;
    u8 sk_state;
    u8 sk_reuse : 4;
    u8 sk_reuseport : 1;
    u8 sk_ipv6only : 1;
    u8 sk_net_refcnt : 1;
    u8 sk_reuse_spare : 1;
    s32 sk_bound_dev_if;
    hlist_link sk_bind_node;
    proto* sk_prot;
    net_namespace* sk_net;
    u8 sk_v6_daddr[16];
    u8 sk_v6_rcv_saddr[16];
    atomic64 sk_cookie;
    unsigned long sk_flags;
    hlist_link sk_node;
    u16 sk_tx_queue_mapping;
    s32 sk_incoming_cpu;
    refcount_t sk_refcnt;
    u32 sk_rx_hash;
    // The rest.
    socket_lock sk_lock;
    atomic_t sk_drops;
    s32 sk_rcvlowat;
    skb_list sk_error_queue;
    skbuff* sk_rx_skb_cache;
    skb_list sk_receive_queue;
    sk_backlog_list sk_backlog;
    s32 sk_forward_alloc;
    u32 sk_ll_usec;
    u32 sk_napi_id;
    s32 sk_rcvbuf;
    void* sk_filter;
    socket_wq* sk_wq;
    void* sk_policy[2];
    dst* sk_rx_dst;
    dst* sk_dst_cache;
    atomic_t sk_omem_alloc;
    s32 sk_sndbuf;
    s32 sk_wmem_queued;
    refcount_t sk_wmem_alloc;
    u32 sk_tsq_flags;
    skbuff* sk_send_head;
    skbuff* sk_tx_skb_cache;
    skb_list sk_write_queue;
    rb_root tcp_rtx_queue;  // TCP: sent, not yet acknowledged buffers by seq_start
    s32 sk_peek_off;
    s32 sk_write_pending;
    u32 sk_dst_pending_confirm;
    u32 sk_pacing_status;  // SK_PACING_*
    long sk_sndtimeo;
    wheel_timer sk_timer;
    u32 sk_priority;
    u32 sk_mark;
    u32 sk_pacing_rate;
    u32 sk_max_pacing_rate;
    sk_page_frag sk_frag;
    u64 sk_route_caps;
    u64 sk_route_nocaps;
    u64 sk_route_forced_caps;
    s32 sk_gso_type;
    u32 sk_gso_max_size;
    gfp_t sk_allocation;
    u32 sk_txhash;
    // The flag word, most significant bit first.
    u32 sk_flag_spare : 1;
    u32 sk_kern_sock : 1;
    u32 sk_no_check_tx : 1;
    u32 sk_no_check_rx : 1;
    u32 sk_userlocks : 4;
    u32 sk_protocol : 8;
    u32 sk_type : 16;
    u16 sk_gso_max_segs;
    u8 sk_pacing_shift;
    u32 sk_lingertime;
    proto* sk_prot_creator;
    spinlock sk_callback_lock;  // the reader-writer lock of one processor
    s32 sk_err;
    s32 sk_err_soft;
    u32 sk_ack_backlog;
    u32 sk_max_ack_backlog;
    kuid_t sk_uid;
    pid* sk_peer_pid;
    const cred* sk_peer_cred;
    long sk_rcvtimeo;
    s64 sk_stamp;
    seqcount_t sk_stamp_seq;
    u16 sk_tsflags;
    u8 sk_shutdown;
    u32 sk_tskey;
    atomic_t sk_zckey;
    u8 sk_clockid;
    u8 sk_txtime_deadline_mode : 1;
    u8 sk_txtime_report_errors : 1;
    u8 sk_txtime_unused : 6;
    socket* sk_socket;
    void* sk_user_data;
    u64 sk_cgrp_data;
    void* sk_memcg;
    void (*sk_state_change)(sock* sk);
    void (*sk_data_ready)(sock* sk);
    void (*sk_write_space)(sock* sk);
    void (*sk_error_report)(sock* sk);
    int (*sk_backlog_rcv)(sock* sk, skbuff* skb);
    void (*sk_destruct)(sock* sk);
    void* sk_reuseport_cb;
    void* sk_bpf_storage;
    rcu_head sk_rcu;
};

// The common header alone: the leading fields of `sock`, in the same places, as request and
// TIME-WAIT sockets begin with it so that one lookup table holds all three kinds. Three words
// mean something else in those records: the flag word holds the request's listener or the
// TIME-WAIT record's accounting row, the incoming-processor and receive-hash words hold TCP
// values of the minisockets.
struct sock_common {
    u32 sk_daddr;
    u32 sk_rcv_saddr;
    u32 sk_hash;
    u16 sk_dport;
    u16 sk_num;
    u16 sk_family;
    u8 sk_state;
    u8 sk_reuse : 4;
    u8 sk_reuseport : 1;
    u8 sk_ipv6only : 1;
    u8 sk_net_refcnt : 1;
    u8 sk_reuse_spare : 1;
    s32 sk_bound_dev_if;
    hlist_link sk_bind_node;
    proto* sk_prot;
    net_namespace* sk_net;
    u8 sk_v6_daddr[16];
    u8 sk_v6_rcv_saddr[16];
    atomic64 sk_cookie;
    union {
        unsigned long sk_flags;
        sock* rsk_listener;   // request: the listener it holds a reference on, or null
        void* tw_death_row;   // TIME-WAIT: the namespace's inet_timewait_row
    };
    hlist_link sk_node;
    u16 sk_tx_queue_mapping;
    union {
        s32 sk_incoming_cpu;
        u32 rsk_rcv_wnd;      // request: the receive window offered
        u32 tw_rcv_next;      // TCP TIME-WAIT: next sequence expected
    };
    refcount_t sk_refcnt;
    union {
        u32 sk_rx_hash;
        u32 rsk_window_clamp; // request: the window clamp
        u32 tw_snd_next;      // TCP TIME-WAIT: next sequence to send
    };
};

#define VARNU_SOCK_COMMON_SAME(f) static_assert(offsetof(sock_common, f) == offsetof(sock, f))
VARNU_SOCK_COMMON_SAME(sk_daddr);
VARNU_SOCK_COMMON_SAME(sk_bound_dev_if);
VARNU_SOCK_COMMON_SAME(sk_bind_node);
VARNU_SOCK_COMMON_SAME(sk_prot);
VARNU_SOCK_COMMON_SAME(sk_net);
VARNU_SOCK_COMMON_SAME(sk_cookie);
VARNU_SOCK_COMMON_SAME(sk_flags);
VARNU_SOCK_COMMON_SAME(sk_node);
VARNU_SOCK_COMMON_SAME(sk_incoming_cpu);
VARNU_SOCK_COMMON_SAME(sk_refcnt);
VARNU_SOCK_COMMON_SAME(sk_rx_hash);
#undef VARNU_SOCK_COMMON_SAME
// The header's words end at byte 108; the record is padded to its 8-byte alignment.
IMAGE_LAYOUT_ASSERT(offsetof(sock, sk_rx_hash) + sizeof(u32) == 108);
IMAGE_LAYOUT_ASSERT(sizeof(sock_common) == 112);

inline sock_common* sk_common(sock* sk) { return reinterpret_cast<sock_common*>(sk); }
inline const sock_common* sk_common(const sock* sk) { return reinterpret_cast<const sock_common*>(sk); }

struct proto {
    void (*close)(sock* sk, long timeout);
    int (*pre_connect)(sock* sk, sockaddr* addr, int len);
    int (*connect)(sock* sk, sockaddr* addr, int len);
    int (*disconnect)(sock* sk, int flags);
    sock* (*accept)(sock* sk, int flags, int* err, bool kern);
    int (*ioctl)(sock* sk, int cmd, unsigned long arg);
    int (*init)(sock* sk);
    void (*destroy)(sock* sk);
    void (*shutdown)(sock* sk, int how);
    int (*setsockopt)(sock* sk, int level, int optname, char __user* optval, unsigned optlen);
    int (*getsockopt)(sock* sk, int level, int optname, char __user* optval, int __user* optlen);
    void (*keepalive)(sock* sk, int valbool);
    int (*sendmsg)(sock* sk, msg_header* m, size_t len);
    int (*recvmsg)(sock* sk, msg_header* m, size_t len, int noblock, int flags, int* addr_len);
    int (*sendpage)(sock* sk, page* p, int offset, size_t size, int flags);
    int (*bind)(sock* sk, sockaddr* addr, int len);
    int (*backlog_rcv)(sock* sk, skbuff* skb);
    void (*release_cb)(sock* sk);
    int (*hash)(sock* sk);
    void (*unhash)(sock* sk);
    void (*rehash)(sock* sk);
    int (*get_port)(sock* sk, unsigned short snum);
    unsigned inuse_idx;
    bool (*stream_memory_free)(const sock* sk, int wake);
    bool (*stream_memory_read)(const sock* sk);
    void (*enter_memory_pressure)(sock* sk);
    void (*leave_memory_pressure)(sock* sk);
    atomic_long_t* memory_allocated;
    s64* sockets_allocated;  // one processor: a plain counter
    unsigned long* memory_pressure;
    long* sysctl_mem;
    int* sysctl_wmem;
    int* sysctl_rmem;
    u32 sysctl_wmem_offset;
    u32 sysctl_rmem_offset;
    int max_header;
    bool no_autobind;
    kmem_cache* slab;
    unsigned obj_size;
    unsigned ipv6_state_offset;  // an IPv6 protocol's: where its socket object holds the IPv6 state
    unsigned long slab_flags;
    unsigned useroffset;
    unsigned usersize;
    s64* orphan_count;
    request_sock_methods* rsk_prot;
    timewait_sock_methods* twsk_prot;
    void* h;
    module* owner;
    char name[32];
    list_head node;
    int (*diag_destroy)(sock* sk, int err);
};

// Allocation and lifetime (net/core/sock.cpp).
[[nodiscard]] sock* sk_alloc(net_namespace* net, int family, gfp_t priority, proto* prot, int kern);
void sock_init_data(socket* so, sock* sk);
[[nodiscard]] sock* sk_clone_lock(const sock* sk, gfp_t priority);
void sk_free_unlock_clone(sock* sk);
void sk_free(sock* sk);
// The last write reference went: reported to destroy listeners, or destroyed at once.
void __sk_free(sock* sk);
// Frees the record (after a grace period for sockets that ask for one).
void sk_destruct(sock* sk);
void sk_common_release(sock* sk);
void sock_efree(skbuff* skb);
inline void sock_hold(sock* sk) { refcount_inc(&sk->sk_refcnt); }
inline void __sock_put(sock* sk) { refcount_dec(&sk->sk_refcnt); }
inline void sock_put(sock* sk)
{
    if (refcount_dec_and_test(&sk->sk_refcnt))
        sk_free(sk);
}
inline net_namespace* sock_net(const sock* sk) { return sk->sk_net; }

// Flags.
inline bool sock_flag(const sock* sk, sock_flag_bit bit) { return test_bit(bit, &sk->sk_flags); }
inline void sock_set_flag(sock* sk, sock_flag_bit bit) { set_bit(bit, &sk->sk_flags); }
inline void sock_reset_flag(sock* sk, sock_flag_bit bit) { clear_bit(bit, &sk->sk_flags); }
inline void sock_valbool_flag(sock* sk, sock_flag_bit bit, int on)
{
    if (on)
        sock_set_flag(sk, bit);
    else
        sock_reset_flag(sk, bit);
}
inline int sock_error(sock* sk)
{
    if (!READ_ONCE(sk->sk_err))
        return 0;
    return -xchg(&sk->sk_err, 0);
}
inline bool sk_has_account(const sock* sk) { return sk->sk_prot->memory_allocated != nullptr; }
inline int sk_rmem_alloc_get(const sock* sk) { return atomic_read(&sk->sk_backlog.rmem_alloc); }
inline int sk_wmem_alloc_get(const sock* sk) { return int(refcount_read(&sk->sk_wmem_alloc)) - 1; }

// The socket lock.
void lock_sock_nested(sock* sk, int subclass);
inline void lock_sock(sock* sk) { lock_sock_nested(sk, 0); }
void release_sock(sock* sk);
[[nodiscard]] bool lock_sock_fast(sock* sk);
inline void unlock_sock_fast(sock* sk, bool slow)
{
    if (slow)
        release_sock(sk);
    else
        spin_unlock_bh(&sk->sk_lock.slock);
}
inline bool sock_owned_by_user(const sock* sk) { return sk->sk_lock.owned != 0; }
// The spinning half of the socket lock, from softirq context (or with bottom halves off):
// the plain lock, which the receive path's own spin_lock and spin_unlock pair with.
inline void bh_lock_sock(sock* sk) { spin_lock(&sk->sk_lock.slock); }
inline void bh_unlock_sock(sock* sk) { spin_unlock(&sk->sk_lock.slock); }
// The listen backlog: connections accepted by the protocol and waiting for accept.
inline bool sk_acceptq_is_full(const sock* sk) { return READ_ONCE(sk->sk_ack_backlog) > READ_ONCE(sk->sk_max_ack_backlog); }
void sk_flush_backlog(sock* sk);
int __sk_backlog_rcv(sock* sk, skbuff* skb);
// Appends to the backlog (spinning lock held, socket owned): -ENOBUFS over `limit` bytes.
[[nodiscard]] int sk_add_backlog(sock* sk, skbuff* skb, unsigned limit);
// The receive of softirq context: delivers now or, while a task owns the socket, backlogs.
int sk_receive_skb(sock* sk, skbuff* skb);
[[nodiscard]] int sk_wait_data(sock* sk, long* timeo, const skbuff* skb);
void sk_reset_timer(sock* sk, wheel_timer* timer, unsigned long expires);
void sk_stop_timer(sock* sk, wheel_timer* timer);

// Other operations.
[[nodiscard]] kuid_t sock_i_uid(sock* sk);
[[nodiscard]] unsigned long sock_i_ino(sock* sk);
[[nodiscard]] bool sk_ns_capable(const sock* sk, user_namespace* ns, int cap);
[[nodiscard]] bool sk_capable(const sock* sk, int cap);
[[nodiscard]] bool sk_net_capable(const sock* sk, int cap);
void sk_send_sigurg(sock* sk);
void sk_set_memalloc(sock* sk);
void sk_clear_memalloc(sock* sk);
int sk_set_peek_off(sock* sk, int val);
u64 sock_cookie_assign(sock* sk);
void sk_get_meminfo(const sock* sk, u32* meminfo);
void sock_timestamp_on(sock* sk, sock_flag_bit flag);
void sock_timestamp_off(sock* sk, unsigned long mask);
// The get-timestamp ioctls of the families' operations tables: the time of the last packet
// read (now, when it came without one), in microseconds or nanoseconds, in the 32-bit or the
// 64-bit pair; -ENOENT before the first packet.
[[nodiscard]] int sock_gettstamp(socket* so, void __user* userstamp, bool timeval, bool time32);
void sk_dst_reset(sock* sk);

// The default callbacks.
void sock_def_wakeup(sock* sk);
void sock_def_readable(sock* sk);
void sock_def_write_space(sock* sk);
void sock_def_error_report(sock* sk);
void sock_def_destruct(sock* sk);

// Defaults of the socket-call operations.
int sock_no_bind(socket* so, sockaddr* addr, int len);
int sock_no_connect(socket* so, sockaddr* addr, int len, int flags);
int sock_no_socketpair(socket* a, socket* b);
int sock_no_accept(socket* so, socket* newsock, int flags, bool kern);
int sock_no_getname(socket* so, sockaddr* addr, int peer);
int sock_no_ioctl(socket* so, unsigned cmd, unsigned long arg);
int sock_no_listen(socket* so, int backlog);
int sock_no_shutdown(socket* so, int how);
int sock_no_setsockopt(socket* so, int level, int optname, char __user* optval, unsigned optlen);
int sock_no_getsockopt(socket* so, int level, int optname, char __user* optval, int __user* optlen);
int sock_no_sendmsg(socket* so, msg_header* m, size_t len);
int sock_no_sendmsg_locked(sock* sk, msg_header* m, size_t len);
int sock_no_recvmsg(socket* so, msg_header* m, size_t len, int flags);
int sock_no_mmap(filp* file, socket* so, vm_area_struct* vma);
ssize_t sock_no_sendpage(socket* so, page* p, int offset, size_t size, int flags);
int sock_no_sendpage_locked(sock* sk, page* p, int offset, size_t size, int flags);
int sock_common_setsockopt(socket* so, int level, int optname, char __user* optval, unsigned optlen);
int sock_common_getsockopt(socket* so, int level, int optname, char __user* optval, int __user* optlen);
int sock_common_recvmsg(socket* so, msg_header* m, size_t size, int flags);

// Buffer ownership.
extern atomic_t memalloc_socks;
inline bool sk_memalloc_socks() { return atomic_read(&memalloc_socks) != 0; }
// Returns a buffer's write-memory charge to its socket.
void sock_wfree(skbuff* skb);
// Drops the socket reference that early demultiplexing took.
void sock_edemux(skbuff* skb);
// Charges a buffer to the socket's send memory (write destructor) or receive memory.
void skb_set_owner_w(skbuff* skb, sock* sk);
// skb_set_owner_w's charge for a full socket and a buffer that has no owner yet.
inline void skb_charge_send_memory(skbuff* skb, sock* sk)
{
    skb->sk = sk;
    skb->destructor = sock_wfree;
    if (u32 hash = READ_ONCE(sk->sk_txhash)) {
        skb->hdr.hash = hash;
        skb->hdr.hash_l4 = 1;
        skb->hdr.hash_sw = 0;
    }
    refcount_add(skb->true_size, &sk->sk_wmem_alloc);
}
void skb_set_owner_r(skbuff* skb, sock* sk);
void sock_rfree(skbuff* skb);
inline void skb_orphan(skbuff* skb)
{
    if (skb->destructor) {
        skb->destructor(skb);
        skb->destructor = nullptr;
    }
    skb->sk = nullptr;
}
// Option memory (-ENOBUFS past "optmem_max" in the callers).
[[nodiscard]] void* sock_kmalloc(sock* sk, int size, gfp_t priority);
void sock_kfree_s(sock* sk, void* mem, int size);
void sock_kzfree_s(sock* sk, void* mem, int size);
// What a buffer costs beyond its data: the record and the shared information.
constexpr unsigned SKB_OVERHEAD = RECORD_CHARGE + SHINFO_RESERVE;
// Time-wait and request sockets share only the common part.
inline bool sk_fullsock(const sock* sk) { return sk->sk_state != TCP_TIME_WAIT && sk->sk_state != TCP_NEW_SYN_RECV; }

// Charging, send buffers and receive queueing (net/core/sock_charge.cpp).
// The whole charge at once, without waking writers.
void __sock_wfree(skbuff* skb);
// A send buffer charged to the socket: null when the send memory is full, unless forced.
[[nodiscard]] skbuff* sock_wmalloc(sock* sk, unsigned long size, int force, gfp_t priority);
// An option buffer charged to the option memory: null past "optmem_max".
[[nodiscard]] skbuff* sock_omalloc(sock* sk, unsigned long size, gfp_t priority);
void sock_ofree(skbuff* skb);
// Waits for send room (up to the send time-out, none when `noblock`), then a buffer of
// `header_len` linear and `data_len` paged bytes: null with *errcode set on failure.
[[nodiscard]] skbuff* sock_alloc_send_pskb(sock* sk, unsigned long header_len, unsigned long data_len, int noblock,
                                           int* errcode, int max_page_order);
[[nodiscard]] skbuff* sock_alloc_send_skb(sock* sk, unsigned long size, int noblock, int* errcode);
// Gives a buffer's send charge back early while keeping the socket alive under it.
void skb_orphan_partial(skbuff* skb);
// The drop count a receive queue noted in a buffer (the control area's last word).
inline u8* skb_drop_count_slot(skbuff* skb) { return reinterpret_cast<u8*>(skb->control) + 44; }
// Notes in a buffer about to be queued the socket's drop count when the socket reports
// overflows, else 0, so that a later switch of the option never reads a stale word.
inline void sock_note_drop_count(const sock* sk, skbuff* skb)
{
    const u32 drops = sock_flag(sk, SOCK_RXQ_OVFL) ? u32(atomic_read(&sk->sk_drops)) : 0;
    __builtin_memcpy(skb_drop_count_slot(skb), &drops, sizeof(drops));
}
void sock_recv_ts_and_drops(msg_header* m, sock* sk, skbuff* skb);
// sock_recv_ts_and_drops with its test in line: a reader that asked for no stamp, status or
// drop count, given a buffer with no stamp of any kind that brings the time the last one
// brought, has nothing to do (the tests of the steps, each of which would do nothing). The
// three option bits are one test of the flags word.
inline void sock_recv_ts_and_drops_inline(msg_header* m, sock* sk, skbuff* skb)
{
    constexpr unsigned long asked = (1ul << SOCK_RCVTSTAMP) | (1ul << SOCK_WIFI_STATUS) | (1ul << SOCK_RXQ_OVFL);
    constexpr u16 report_rx_software = 0x8;  // SO_STAMP_RX_SOFTWARE of sk_tsflags
    if (!(READ_ONCE(sk->sk_flags) & asked) && !(sk->sk_tsflags & report_rx_software) && !skb->stamp &&
        !skb_shinfo(skb)->hw_stamp && READ_ONCE(sk->sk_stamp) == 0)
        return;
    sock_recv_ts_and_drops(m, sk, skb);
}
[[nodiscard]] int __sock_queue_rcv_skb(sock* sk, skbuff* skb);
// The receive of a protocol in softirq context: the filter (trimming to `trim_cap`), then to
// the protocol now or, while a task owns the socket, to the backlog. With `refcounted` the
// caller's reference is dropped.
int __sk_receive_skb(sock* sk, skbuff* skb, int nested, unsigned trim_cap, bool refcounted);
// Room for `size` more bytes in the fragment, refilling it when needed.
[[nodiscard]] bool skb_page_frag_refill(unsigned size, sk_page_frag* pfrag, gfp_t gfp);
[[nodiscard]] bool sk_page_frag_refill(sock* sk, sk_page_frag* pfrag);
// The cached route while it is still valid for `cookie` (the caller owns the socket), or
// null with the cache cleared.
[[nodiscard]] dst* __sk_dst_check(sock* sk, u32 cookie);
// The same from any context, the route referenced.
[[nodiscard]] dst* sk_dst_check(sock* sk, u32 cookie);
// Installs a route as the cached one and takes the device's offloads from it.
void sk_setup_caps(sock* sk, dst* d);
// Whether the socket's multicast sends loop back to local members: never from inside a
// device's transmit, always without a socket, else the IPv4 or IPv6 socket's own setting.
[[nodiscard]] bool sk_mc_loop(const sock* sk);

// The protocol registry and memory accounting (net/core/sock_mem.cpp).
[[nodiscard]] int proto_register(proto* prot, int alloc_slab);
void proto_unregister(proto* prot);
void sock_prot_inuse_add(net_namespace* net, const proto* prot, int val);
[[nodiscard]] int sock_prot_inuse_get(net_namespace* net, const proto* prot);
[[nodiscard]] int sock_inuse_get(net_namespace* net);
void sock_inuse_add(net_namespace* net, int val);
[[nodiscard]] int sock_inuse_start();
[[nodiscard]] int __sk_mem_schedule(sock* sk, int size, int kind);
[[nodiscard]] int __sk_mem_raise_allocated(sock* sk, int size, int amt, int kind);
void __sk_mem_reduce_allocated(sock* sk, int amount);
void __sk_mem_reclaim(sock* sk, int amount);
void sk_stream_moderate_sndbuf(sock* sk);
void sk_enter_memory_pressure(sock* sk);
void sk_leave_memory_pressure(sock* sk);
inline long sk_memory_allocated(const sock* sk) { return atomic_read(sk->sk_prot->memory_allocated); }
// Whether the socket's memory cgroup reports socket-memory pressure.
bool sk_memcg_under_pressure(const sock* sk);
inline bool sk_under_memory_pressure(const sock* sk)
{
    if (!sk->sk_prot->memory_pressure)
        return false;
    return sk_memcg_under_pressure(sk) || *sk->sk_prot->memory_pressure;
}
inline int sk_mem_pages(int amt) { return (amt + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM; }
inline bool sk_rmem_schedule(sock* sk, skbuff* skb, int size)
{
    if (!sk_has_account(sk))
        return true;
    return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_RECV) ||
           skb->from_reserves;
}
inline bool sk_wmem_schedule(sock* sk, int size)
{
    if (!sk_has_account(sk))
        return true;
    return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}
inline void sk_mem_charge(sock* sk, int size)
{
    if (sk_has_account(sk))
        sk->sk_forward_alloc -= size;
}
inline void sk_mem_uncharge(sock* sk, int size)
{
    if (sk_has_account(sk))
        sk->sk_forward_alloc += size;
}
inline void sk_mem_reclaim(sock* sk)
{
    if (sk_has_account(sk) && sk->sk_forward_alloc >= SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk, sk->sk_forward_alloc);
}
// /proc/net/protocols of one namespace, into a buffer: the bytes written.
size_t proto_seq_render(net_namespace* net, char* buf, size_t size);
[[nodiscard]] int proto_list_start();

// Generic options (net/core/sock_opt.cpp).
[[nodiscard]] int sock_setsockopt(socket* so, int level, int optname, char __user* optval, unsigned optlen);
[[nodiscard]] int sock_getsockopt(socket* so, int level, int optname, char __user* optval, int __user* optlen);

// Datagram helpers (net/core/datagram.cpp).
// Busy polling's end test with the socket as napi_busy_loop's argument: data came in, or the
// socket's busy-poll time (sk_ll_usec) has passed since `start`.
[[nodiscard]] bool sk_busy_loop_end(void* sk, unsigned long start);
[[nodiscard]] skbuff* skb_recv_datagram(sock* sk, unsigned flags, int noblock, int* err);
[[nodiscard]] skbuff* __skb_recv_datagram(sock* sk, unsigned flags, void (*destructor)(sock*, skbuff*),
                                          int* off, int* err);
[[nodiscard]] skbuff* __skb_try_recv_datagram(sock* sk, unsigned flags, void (*destructor)(sock*, skbuff*),
                                              int* off, int* err, skbuff** last);
[[nodiscard]] skbuff* skb_queue_take_or_peek(sock* sk, skb_list* queue, unsigned flags,
                                             void (*destructor)(sock*, skbuff*), int* off, int* err,
                                             skbuff** last);
[[nodiscard]] int __skb_wait_for_more_packets(sock* sk, int* err, long* timeo, const skbuff* skb);
void skb_free_datagram(sock* sk, skbuff* skb);
void __skb_free_datagram_locked(sock* sk, skbuff* skb, int len);
int skb_kill_datagram(sock* sk, skbuff* skb, unsigned flags);
int __sk_queue_drop_skb(sock* sk, skb_list* queue, skbuff* skb, unsigned flags, void (*destructor)(sock*, skbuff*));
[[nodiscard]] int skb_copy_datagram_iter(const skbuff* skb, int offset, iov_iter* to, int len);
[[nodiscard]] int skb_copy_datagram_from_iter(skbuff* skb, int offset, iov_iter* from, int len);
// Attaches up to `length` bytes of the iterator's user pages to the buffer's fragments without
// copying, charged to a stream `sk` or else to the buffer's owner: 0, -EMSGSIZE when the
// fragments ran out, -EFAULT.
[[nodiscard]] int __zerocopy_sg_from_iter(sock* sk, skbuff* skb, iov_iter* from, size_t length);
// Copies what follows `hlen` header bytes while checking the datagram's sum: -EINVAL (the
// iterator where it was) for a bad sum, -EFAULT for a fault.
[[nodiscard]] int skb_copy_and_csum_datagram_msg(skbuff* skb, int hlen, msg_header* msg);
unsigned datagram_poll(filp* file, socket* so, poll_table* wait);
int sk_stream_error(sock* sk, int flags, int err);

// Stream helpers (net/core/stream.cpp). The waits run with the socket owned and give the lock
// up while they sleep.
void sk_stream_write_space(sock* sk);
[[nodiscard]] int sk_stream_wait_connect(sock* sk, long* timeo_p);
void sk_stream_wait_close(sock* sk, long timeout);
[[nodiscard]] int sk_stream_wait_memory(sock* sk, long* timeo_p);
void sk_stream_kill_queues(sock* sk);
// Queues a buffer on the receive queue, charged to the socket: 0, -ENOMEM over the receive
// buffer, -ENOBUFS when accounting refuses.
[[nodiscard]] int sock_queue_rcv_skb(sock* sk, skbuff* skb);

}  // namespace varnu
