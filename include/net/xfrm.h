// IPsec security associations: the association record, its selector, lifetimes and replay
// state, the records that transform types and the families plug in, and the association
// database's operations (net/xfrm/xfrm_state.cpp, xfrm_state_find.cpp, xfrm_replay.cpp).
//
// Locks: the namespace's association database lock (`xfrm.state_lock`, bottom halves off)
// guards the list and the three tables; an association's own `lock` guards its replay state,
// counters and lifetimes. The database lock is never taken while holding an association's
// lock except in the order association → database (SPI allocation, update, deletion).
#pragma once

#include <varnu/atomic.h>
#include <varnu/hrtimer.h>
#include <varnu/list.h>
#include <varnu/refcount.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/types.h>

namespace varnu {

struct net_namespace;
struct net_device;
struct module;
struct page;
struct skbuff;
struct sock;
struct xfrm_state;
struct xfrm_template;  // a policy's template (include/net/xfrm_policy.h)
struct xfrm_policy;
union xfrm_flow;        // a flow key of either family (include/net/xfrm_policy.h)

// An address of either family, in network order: IPv4 uses `a4` only.
union xfrm_address {
    u32 a4;
    u32 a6[4];
    u8 bytes[16];
};

// A lookup mark m matches when (m & m_mask) == v.
struct xfrm_mark {
    u32 v;
    u32 m;
};

// Ports and masks in network order.
struct xfrm_selector {
    xfrm_address daddr, saddr;
    u16 dport, dport_mask, sport, sport_mask;
    u16 family;
    u8 prefixlen_d, prefixlen_s, proto;
    int ifindex;
    u32 user;
};

// Byte and packet limits of all-ones mean none; expiry limits of 0 mean none (seconds).
struct xfrm_lifetime_limits {
    u64 soft_byte_limit, hard_byte_limit, soft_packet_limit, hard_packet_limit;
    u64 soft_add_expires_seconds, hard_add_expires_seconds;
    u64 soft_use_expires_seconds, hard_use_expires_seconds;
};

// add_time and use_time in wall-clock seconds.
struct xfrm_lifetime_current {
    u64 bytes, packets, add_time, use_time;
};

struct xfrm_sa_id {
    xfrm_address daddr;
    u32 spi;  // network order; 0 = none yet
    u8 proto;
};

// The legacy replay state; bit d of `bitmap` stands for sequence `seq` - d.
struct xfrm_replay_state {
    u32 oseq;
    u32 seq;
    u32 bitmap;
};

// The bitmap (and extended-sequence) replay state: `bmp_len` words follow the header. The
// bitmap is circular: sequence `seq` sits at bit (seq - 1) mod replay_window.
struct xfrm_replay_state_esn {
    u32 bmp_len;
    u32 oseq;
    u32 seq;
    u32 oseq_hi;
    u32 seq_hi;
    u32 replay_window;
    u32 bmp[];
};

inline unsigned xfrm_replay_state_esn_len(const xfrm_replay_state_esn* r)
{
    return unsigned(sizeof(xfrm_replay_state_esn) + r->bmp_len * sizeof(u32));
}

// One of the three read-only replay tables (legacy, bitmap, extended sequence numbers).
struct xfrm_replay_ops {
    void (*advance)(xfrm_state* x, u32 seq);
    int (*check)(xfrm_state* x, skbuff* skb, u32 seq);
    int (*recheck)(xfrm_state* x, skbuff* skb, u32 seq);
    void (*notify)(xfrm_state* x, int event);
    int (*overflow)(xfrm_state* x, skbuff* skb);
};

// Events handed to a replay table's notify.
constexpr int XFRM_REPLAY_UPDATE = 16;   // counters moved
constexpr int XFRM_REPLAY_TIMEOUT = 32;  // the replay timer fired

// The key managers' multicast group that hears replay and lifetime counter events.
constexpr u32 XFRM_GROUP_COUNTERS = 5;

// walk.state
constexpr u8 XFRM_STATE_VOID = 0;
constexpr u8 XFRM_STATE_ACQ = 1;  // larval, while key managers negotiate
constexpr u8 XFRM_STATE_VALID = 2;
constexpr u8 XFRM_STATE_ERROR = 3;
constexpr u8 XFRM_STATE_EXPIRED = 4;
constexpr u8 XFRM_STATE_DEAD = 5;

// props.mode
constexpr u8 XFRM_MODE_TRANSPORT = 0;
constexpr u8 XFRM_MODE_TUNNEL = 1;
constexpr u8 XFRM_MODE_ROUTEOPTIMIZATION = 2;
constexpr u8 XFRM_MODE_IN_TRIGGER = 3;
constexpr u8 XFRM_MODE_BEET = 4;

// props.flags (the others belong to transform types and key managers)
constexpr u8 XFRM_STATE_NOECN = 0x01;
constexpr u8 XFRM_STATE_DECAP_DSCP = 0x02;
constexpr u8 XFRM_STATE_NOPMTUDISC = 0x04;
constexpr u8 XFRM_STATE_WILDRECV = 0x08;
constexpr u8 XFRM_STATE_ICMP = 0x10;  // ICMP errors about our own traffic may come through it
constexpr u8 XFRM_STATE_ESN = 0x80;

// event_flags
constexpr u32 XFRM_EVENT_DEFERRED = 1;   // a replay notification waits for the replay timer
constexpr u32 XFRM_EVENT_SOFT_ARMED = 2; // the soft add-expiry is armed in the lifetime timer

// Protocol selectors of flushes and walks: 0 every protocol, this one ESP, AH and IPComp.
constexpr u8 IPSEC_PROTO_ANY = 255;

// A byte or packet limit that never comes.
constexpr u64 XFRM_INF = ~u64(0);

// The largest bucket count of the association tables.
constexpr unsigned XFRM_STATE_MAX_BUCKETS = 0x100000;

// A mode descriptor: mode number, family, flags.
struct xfrm_mode {
    u8 encap;
    u8 family;
    u8 flags;
};
constexpr u8 XFRM_MODE_FLAG_TUNNEL = 1;

// A transform type, provided by a module.
struct xfrm_type {
    const char* description;
    module* owner;
    u8 proto;
    u8 flags;
    int (*init_state)(xfrm_state* x);
    void (*destructor)(xfrm_state* x);
    int (*input)(xfrm_state* x, skbuff* skb);
    int (*output)(xfrm_state* x, skbuff* skb);
    int (*reject)(xfrm_state* x, skbuff* skb, const xfrm_flow* fl);
    int (*hdr_offset)(xfrm_state* x, skbuff* skb, u8** prevhdr);
};
constexpr u8 XFRM_TYPE_NON_FRAGMENT = 1;
constexpr u8 XFRM_TYPE_REPLAY_PROT = 2;

struct xfrm_type_offload {
    const char* description;
    module* owner;
    u8 proto;
    void (*encap)(xfrm_state* x, skbuff* skb);
    int (*input_tail)(xfrm_state* x, skbuff* skb);
};

// The per-family state operations record (the IPv4 and IPv6 IPsec code provide one each).
struct xfrm_state_afinfo {
    u8 family;
    u8 proto;
    const xfrm_type_offload* type_offload_esp;
    const xfrm_type* type_esp;
    const xfrm_type* type_ipip;
    const xfrm_type* type_ipip6;
    const xfrm_type* type_comp;
    const xfrm_type* type_ah;
    const xfrm_type* type_routing;
    const xfrm_type* type_dstopts;
    int (*output)(net_namespace* net, sock* sk, skbuff* skb);
    int (*output_finish)(sock* sk, skbuff* skb);
    int (*extract_input)(xfrm_state* x, skbuff* skb);
    int (*extract_output)(xfrm_state* x, skbuff* skb);
    int (*transport_finish)(skbuff* skb, int async);
    void (*local_error)(skbuff* skb, u32 mtu);
};

// The UDP encapsulation template of an association (ports in network order).
struct xfrm_encap_tmpl {
    u16 encap_type;
    u16 encap_sport;
    u16 encap_dport;
    xfrm_address encap_oa;  // the peer's address before address translation
};

// Algorithm descriptions: what key managers fill and transform types read. The association
// owns them and frees them with itself.
struct xfrm_algo;
struct xfrm_algo_auth;
struct xfrm_algo_aead;

// The association's place in its namespace's list. A dump's walker sits in the same list
// with the same leading fields and state dead, so that scans skip it.
struct xfrm_state_walk {
    list_head list;
    u8 state;
    u8 dying;  // 1 once a soft limit was reported
    u8 proto;  // walker use only
    u32 acq_seq;
    struct xfrm_addr_filter* filter;  // walker use only
};

struct xfrm_addr_filter {
    xfrm_address saddr;
    xfrm_address daddr;
    u16 family;
    u8 splen;
    u8 dplen;
};

// A resumable dump of the association list.
struct xfrm_state_walker {
    xfrm_state_walk walk;  // walk.state is always XFRM_STATE_DEAD
    u32 count;             // entries delivered so far
};

struct xfrm_state_offload {
    net_device* dev;
    unsigned long offload_handle;  // the offloading driver's
    u8 flags;
};

struct xfrm_page_fragment {
    page* p;
    unsigned offset;
};

struct xfrm_stats {
    u32 replay_window;  // packets outside the replay window
    u32 replay;         // replayed packets
    u32 integrity_failed;
};

struct xfrm_state_props {
    u32 reqid;
    u8 mode;
    u8 replay_window;  // the legacy window, at most 32
    u8 aalgo, ealgo, calgo;
    u8 flags;
    u16 family;
    xfrm_address saddr;
    int header_len;
    int trailer_len;
    u32 extra_flags;
    xfrm_mark smark;
};

struct xfrm_state {
    net_namespace* net;
    hlist_link dst_link;  // by destination; the garbage list's link once dead
    hlist_link src_link;
    hlist_link spi_link;  // only while the SPI is non-zero
    refcount_t refcount;
    spinlock lock;  // bottom halves off: replay state, counters, lifetimes, timers
    xfrm_sa_id id;
    xfrm_selector selector;
    xfrm_mark mark;
    u32 if_id;
    u32 tfc_pad;
    u32 genid;
    xfrm_state_walk walk;
    xfrm_state_props props;
    xfrm_lifetime_limits lifetime;
    xfrm_algo_auth* auth_alg;
    xfrm_algo* enc_alg;
    xfrm_algo* comp_alg;
    xfrm_algo_aead* aead_alg;
    const char* iv_generator;
    xfrm_encap_tmpl* encap;
    xfrm_address* care_of_addr;
    xfrm_state* tunnel;
    atomic_t tunnel_users;  // non-zero: held by the system itself
    xfrm_replay_state replay;
    xfrm_replay_state_esn* replay_esn;
    xfrm_replay_state last_notified_replay;
    xfrm_replay_state_esn* last_notified_replay_esn;
    const xfrm_replay_ops* replay_ops;
    u32 event_flags;
    u32 replay_max_age;   // jiffies
    u32 replay_max_diff;
    wheel_timer replay_timer;
    xfrm_stats stats;
    xfrm_lifetime_current curlft;
    hrtimer lifetime_timer;
    xfrm_state_offload offload;
    s32 saved_soft_timeout;
    u64 last_used;
    xfrm_page_fragment page_fragment;
    const xfrm_type* type;
    xfrm_mode inner_mode;
    xfrm_mode inner_mode_other_family;
    xfrm_mode outer_mode;
    const xfrm_type_offload* type_offload;
    void* security;  // never set
    void* type_data;
};

// What xfrm_sad_getinfo reports.
struct xfrm_sad_info {
    u32 count;
    u32 buckets;
    u32 max_buckets;
};

// References. The last put destroys the association through the garbage work.
void __xfrm_state_destroy(xfrm_state* x, bool sync);
inline void xfrm_state_hold(xfrm_state* x) { refcount_inc(&x->refcount); }
[[nodiscard]] inline bool xfrm_state_hold_rcu(xfrm_state* x) { return refcount_inc_not_zero(&x->refcount); }
void xfrm_state_put(xfrm_state* x);
// The last reference released at once, after a grace period (process context).
void xfrm_state_put_sync(xfrm_state* x);

inline bool xfrm_state_kern(const xfrm_state* x) { return atomic_read(&x->tunnel_users) != 0; }
// ESP, AH, IPComp, or the selector for all three.
inline bool xfrm_id_proto_match(u8 proto, u8 userproto)
{
    return proto == userproto ||
           (userproto == IPSEC_PROTO_ANY && (proto == 50 || proto == 51 || proto == 108));
}
inline bool xfrm_mark_match(const xfrm_mark* mark, u32 m) { return (m & mark->m) == mark->v; }

// The association database (net/xfrm/xfrm_state.cpp).
[[nodiscard]] int xfrm_state_init(net_namespace* net);
void xfrm_state_fini(net_namespace* net);
[[nodiscard]] xfrm_state* xfrm_state_alloc(net_namespace* net);
void xfrm_state_free(xfrm_state* x);
void xfrm_state_insert(xfrm_state* x);
[[nodiscard]] int xfrm_state_add(xfrm_state* x);
[[nodiscard]] int xfrm_state_update(xfrm_state* x);
xfrm_state* xfrm_state_lookup(net_namespace* net, u32 mark, const xfrm_address* daddr, u32 spi, u8 proto,
                              u16 family);
xfrm_state* xfrm_state_lookup_byaddr(net_namespace* net, u32 mark, const xfrm_address* daddr,
                                     const xfrm_address* saddr, u8 proto, u16 family);
xfrm_state* xfrm_state_lookup_byspi(net_namespace* net, u32 spi, u16 family);
xfrm_state* xfrm_stateonly_find(net_namespace* net, u32 mark, u32 if_id, const xfrm_address* daddr,
                                const xfrm_address* saddr, u16 family, u8 mode, u8 proto, u32 reqid);
[[nodiscard]] int verify_spi_info(u8 proto, u32 min, u32 max);
[[nodiscard]] int xfrm_alloc_spi(xfrm_state* x, u32 low, u32 high);
int xfrm_state_delete(xfrm_state* x);
int __xfrm_state_delete(xfrm_state* x);
int xfrm_state_flush(net_namespace* net, u8 proto, bool task_valid, bool sync);
int xfrm_dev_state_flush(net_namespace* net, net_device* dev, bool task_valid);
void xfrm_state_delete_tunnel(xfrm_state* x);
void xfrm_state_walk_init(xfrm_state_walker* walk, u8 proto, xfrm_addr_filter* filter);
int xfrm_state_walk(net_namespace* net, xfrm_state_walker* walk,
                    int (*func)(xfrm_state* x, int count, void* data), void* data);
void xfrm_state_walk_done(xfrm_state_walker* walk, net_namespace* net);
u32 xfrm_state_mtu(xfrm_state* x, int mtu);
void xfrm_sad_getinfo(net_namespace* net, xfrm_sad_info* si);
void xfrm_flush_gc();

// The output lookup, larval associations and lifetimes (net/xfrm/xfrm_state_find.cpp).
// `family` is the flow's.
xfrm_state* xfrm_state_find(const xfrm_address* daddr, const xfrm_address* saddr, const xfrm_flow* fl,
                            const xfrm_template* tmpl, xfrm_policy* pol, int* err, u16 family, u32 if_id);
xfrm_state* xfrm_find_acq(net_namespace* net, const xfrm_mark* mark, u8 mode, u32 reqid, u32 if_id, u8 proto,
                          const xfrm_address* daddr, const xfrm_address* saddr, bool create, u16 family);
xfrm_state* xfrm_find_acq_byseq(net_namespace* net, u32 mark, u32 seq);
u32 xfrm_get_acqseq();
[[nodiscard]] int xfrm_state_check_expire(xfrm_state* x);

// Anti-replay (net/xfrm/xfrm_replay.cpp).
[[nodiscard]] int xfrm_init_replay(xfrm_state* x);
u32 xfrm_replay_seqhi(xfrm_state* x, u32 seq);

}  // namespace varnu
