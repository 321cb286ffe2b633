// Neighbour tables: per protocol, a hash of the directly reachable hosts (key: protocol address
// on one device) with their link-layer addresses and resolution states, the parameter sets,
// garbage collection, proxy entries, and the state machine with the output functions.
//
// Locks, outermost first: the table lock (table fields, hash chains, gc_list, proxy buckets),
// then an entry's lock (its state, timer, probes, pending queue, flags). An entry's lock is
// dropped around every call out (solicit, report_unreachable, the output of queued packets),
// which may come back to the same entry; gc_list changes take the table lock only after the
// entry lock is released. On this single processor either lock only keeps bottom halves away.
// Lookups walk the chains under RCU and take references with increment-unless-zero.
#pragma once

#include <varnu/atomic.h>
#include <varnu/bottom_half.h>
#include <varnu/jiffies.h>
#include <varnu/list.h>
#include <varnu/lock_guard.h>
#include <varnu/rcupdate.h>
#include <varnu/seqlock.h>
#include <varnu/skbuff.h>
#include <varnu/timer.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct net_device;
struct net_namespace;
struct seq_file;
struct nl_ext_ack;
struct neigh_table;
struct neighbour;
struct proc_dir_entry;

// A write lock of the table or an entry.
struct neigh_rwlock {
    u8 unused;
};
inline void neigh_write_lock(neigh_rwlock*)
{
    local_bh_disable();
}
inline void neigh_write_unlock(neigh_rwlock*)
{
    local_bh_enable();
}
using neigh_write_guard = lock_guard<neigh_write_lock, neigh_write_unlock>;

// Resolution states: exactly one is set at a time (0 meaning none).
constexpr u8 NUD_BLANK = 0x00;
constexpr u8 NUD_RESOLVING = 0x01;
constexpr u8 NUD_CONFIRMED = 0x02;
constexpr u8 NUD_UNCONFIRMED = 0x04;
constexpr u8 NUD_DELAYED = 0x08;
constexpr u8 NUD_PROBING = 0x10;
constexpr u8 NUD_UNRESOLVED = 0x20;
constexpr u8 NUD_NO_RESOLVE = 0x40;
constexpr u8 NUD_PERMANENT = 0x80;
constexpr u8 NUD_TIMED = NUD_RESOLVING | NUD_CONFIRMED | NUD_DELAYED | NUD_PROBING;
constexpr u8 NUD_USABLE = 0xde;
constexpr u8 NUD_LIVE = NUD_CONFIRMED | NUD_NO_RESOLVE | NUD_PERMANENT;
static_assert(NUD_TIMED == 0x1b && NUD_LIVE == 0xc2);

// Neighbour flags (the netlink neighbour flag values).
constexpr u8 NTF_USE = 0x01;
constexpr u8 NTF_PROXIED = 0x08;
constexpr u8 NTF_EXTERNAL = 0x10;
constexpr u8 NTF_IS_ROUTER = 0x80;

// neigh_update flags.
constexpr u32 NEIGH_UPDATE_OVERRIDE = 0x00000001;
constexpr u32 NEIGH_UPDATE_WEAK_OVERRIDE = 0x00000002;
constexpr u32 NEIGH_UPDATE_OVERRIDE_ROUTER = 0x00000004;
constexpr u32 NEIGH_UPDATE_USE = 0x10000000;
constexpr u32 NEIGH_UPDATE_EXT_LEARNED = 0x20000000;
constexpr u32 NEIGH_UPDATE_ROUTER = 0x40000000;
constexpr u32 NEIGH_UPDATE_ADMIN = 0x80000000;

// Parameter values of a set, by index.
enum neigh_var : unsigned {
    NEIGH_VAR_MCAST_SOLICIT,
    NEIGH_VAR_UCAST_SOLICIT,
    NEIGH_VAR_APP_SOLICIT,
    NEIGH_VAR_MCAST_RESOLICIT,
    NEIGH_VAR_RETRANS_TIME,
    NEIGH_VAR_BASE_REACHABLE_TIME,
    NEIGH_VAR_DELAY_FIRST_PROBE_TIME,
    NEIGH_VAR_GC_STALE_TIME,
    NEIGH_VAR_UNRES_QLEN_BYTES,
    NEIGH_VAR_PROXY_QLEN,
    NEIGH_VAR_ANYCAST_DELAY,
    NEIGH_VAR_PROXY_DELAY,
    NEIGH_VAR_LOCKTIME,
    NEIGH_VAR_COUNT
};

// The true size of a buffer holding one full Ethernet frame: queue limits convert between
// packets and bytes with it.
constexpr int NEIGH_FRAME_TRUESIZE = 1962;

// The smallest resolution timeout (half a second).
constexpr unsigned long NEIGH_MIN_TIMER = 125;
// A forced collection runs again only this long after the last one (5 s).
constexpr unsigned long NEIGH_FORCED_GC_INTERVAL = 1250;

struct neigh_params {
    net_namespace* netns;
    net_device* netdev;  // null for the table's default set; counted
    list_head link;      // in the table's params_list
    int (*setup_hook)(neighbour* n);
    neigh_table* table;
    void* sysctl_header;
    int retired;
    atomic_t refcount;  // the set, plus one per entry using it
    rcu_head rcu;
    int reachable_time;
    int values[NEIGH_VAR_COUNT];
    u32 values_set;
};

inline int neigh_var(const neigh_params* p, neigh_var v)
{
    return p->values[v];
}
// Marks every value as set explicitly.
inline void neigh_params_set_all(neigh_params* p) { p->values_set = (1u << NEIGH_VAR_COUNT) - 1; }
// Stores a value and marks it as set explicitly (so a default's change no longer reaches it).
void neigh_params_set(neigh_params* p, enum neigh_var v, int value);

struct neigh_statistics {
    u32 allocs;
    u32 destroys;
    u32 hash_grows;
    u32 res_failed;
    u32 lookups;
    u32 hits;
    u32 rcv_probes_mcast;
    u32 rcv_probes_ucast;
    u32 periodic_gc_runs;
    u32 forced_gc_runs;
    u32 unresolved_discards;
    u32 table_fulls;
};

constexpr unsigned HEADER_CACHE_DATA = 128;

// A cached link-layer header, right-aligned in 16-byte blocks from the start of `data`.
struct header_cache {
    u32 hdr_len;  // 0: nothing cached
    seqcount_t hdr_seq;
    alignas(8) u8 data[HEADER_CACHE_DATA];
};

struct neigh_resolver_ops {
    int family;
    void (*solicit)(neighbour* n, skbuff* skb);
    void (*report_unreachable)(neighbour* n, skbuff* skb);
    int (*slow_output)(neighbour* n, skbuff* skb);
    int (*fast_output)(neighbour* n, skbuff* skb);
};

constexpr unsigned NEIGH_LLADDR_MAX = 32;

struct neighbour {
    neighbour* hash_next;  // RCU
    neigh_table* table;
    neigh_params* params;  // counted
    unsigned long confirmed_at;
    unsigned long updated_at;
    neigh_rwlock lock;
    atomic_t refcount;  // the hash table's own reference is the first
    u32 queued_bytes;
    skb_list pending;
    wheel_timer timer;
    unsigned long used_at;
    atomic_t probes;
    u8 ntf_flags;
    u8 state;
    u8 addr_type;
    u8 unlinked;
    u8 origin;
    seqcount_t lladdr_seq;
    alignas(8) u8 lladdr[NEIGH_LLADDR_MAX];
    header_cache hdr_cache;
    int (*output_fn)(neighbour* n, skbuff* skb);
    const neigh_resolver_ops* resolver_ops;
    list_head gc_link;
    rcu_head rcu;
    net_device* netdev;  // counted
    alignas(8) u8 key[];  // key_len bytes, then the device's neighbour-private area
};

struct neigh_hash_table {
    neighbour** buckets;  // RCU pointers
    unsigned shift;
    u32 hash_rnd[4];
    rcu_head rcu;
};

struct proxy_neighbour {
    proxy_neighbour* next;
    net_namespace* netns;
    net_device* netdev;  // null: any device; counted
    u8 flags;
    u8 origin;
    alignas(4) u8 key[];
};

constexpr unsigned PNEIGH_HASH_SIZE = 16;

struct neigh_table {
    int family;
    unsigned entry_size;
    unsigned key_len;
    u16 protocol;  // network order
    u32 (*hash)(const void* key, const net_device* dev, const u32* hash_rnd);
    bool (*key_equal)(const neighbour* n, const void* key);
    int (*constructor)(neighbour* n);
    int (*proxy_constructor)(proxy_neighbour* pn);
    void (*proxy_destructor)(proxy_neighbour* pn);
    void (*proxy_redo)(skbuff* skb);
    int (*is_multicast)(const void* key);
    bool (*allow_add)(const net_device* dev, void* extack);
    const char* id;
    neigh_params params;
    list_head params_list;
    int gc_interval;
    int gc_thresh1;
    int gc_thresh2;
    int gc_thresh3;
    unsigned long last_flush;
    delayed_work_item gc_work;
    wheel_timer proxy_timer;
    skb_list proxy_queue;
    atomic_t entries;
    atomic_t gc_entries;
    list_head gc_list;
    neigh_rwlock lock;
    unsigned long last_rand;
    neigh_statistics* stats;  // per-CPU
    neigh_hash_table* hash_table;  // RCU
    proxy_neighbour** proxy_buckets;
    proc_dir_entry* stats_file;
};

// Registry slots.
constexpr int NEIGH_ARP_TABLE = 0;
constexpr int NEIGH_ND_TABLE = 1;
constexpr int NEIGH_DN_TABLE = 2;
constexpr int NEIGH_NR_TABLES = 3;
constexpr int NEIGH_LINK_TABLE = NEIGH_NR_TABLES;  // neigh_xmit: the caller gives the address

// Control data of a queued proxy packet.
struct neigh_proxy_cb {
    unsigned long sched_next;
    u32 flags;  // bit 0: queued by this host
};
inline neigh_proxy_cb* neigh_proxy_cb_of(skbuff* skb)
{
    return reinterpret_cast<neigh_proxy_cb*>(skb->control);
}

inline void neigh_hold(neighbour* n)
{
    atomic_inc(&n->refcount);
}
void neigh_destroy(neighbour* n);
inline void neigh_release(neighbour* n)
{
    if (atomic_dec_and_test(&n->refcount))
        neigh_destroy(n);
}
inline void* neighbour_priv(const neighbour* n)
{
    return const_cast<u8*>(n->key) + n->table->key_len;
}

void neigh_table_init(int index, neigh_table* tbl);
int neigh_table_clear(int index, neigh_table* tbl);
// The registry of tables, by slot: set by neigh_table_init, cleared by neigh_table_clear.
// Read in line, as every transmitted IPv4 packet asks it for the ARP table.
extern neigh_table* neigh_tables[NEIGH_NR_TABLES];
inline neigh_table* neigh_table_of(int index)
{
    return index >= 0 && index < NEIGH_NR_TABLES ? READ_ONCE(neigh_tables[index]) : nullptr;
}
[[nodiscard]] neighbour* neigh_lookup(neigh_table* tbl, const void* key, net_device* dev);
// The entry for key and device without taking a reference: for senders that hold RCU (and
// bottom halves off) until they are done with it.
[[nodiscard]] neighbour* __neigh_lookup_noref(neigh_table* tbl, const void* key, const net_device* dev);
[[nodiscard]] neighbour* neigh_lookup_nodev(neigh_table* tbl, net_namespace* ns, const void* key);
[[nodiscard]] neighbour* __neigh_create(neigh_table* tbl, const void* key, net_device* dev, bool want_ref);
[[nodiscard]] neighbour* neigh_create_entry(neigh_table* tbl, const void* key, net_device* dev, u8 flags,
                                            bool exempt_from_gc, bool want_ref);
[[nodiscard]] inline neighbour* neigh_create(neigh_table* tbl, const void* key, net_device* dev)
{
    return __neigh_create(tbl, key, dev, true);
}
[[nodiscard]] neigh_params* neigh_parms_alloc(net_device* dev, neigh_table* tbl);
void neigh_parms_release(neigh_table* tbl, neigh_params* params);
unsigned long neigh_rand_reach_time(unsigned long base);
void neigh_for_each(neigh_table* tbl, void (*cb)(neighbour*, void*), void* cookie);
void __neigh_for_each_release(neigh_table* tbl, int (*cb)(neighbour*));
void neigh_changeaddr(neigh_table* tbl, net_device* dev);
int neigh_ifdown(neigh_table* tbl, net_device* dev);
int neigh_carrier_down(neigh_table* tbl, net_device* dev);
// Removes one entry if only the table holds it: true when it did.
bool neigh_unlink_from_table(neighbour* n, neigh_table* tbl);
// Runs one pass of the periodic collection now.
void neigh_periodic_work(work_item* work);
int neigh_blackhole(neighbour* n, skbuff* skb);

[[nodiscard]] proxy_neighbour* pneigh_lookup(neigh_table* tbl, net_namespace* ns, const void* key, net_device* dev,
                                             bool create);
[[nodiscard]] proxy_neighbour* __pneigh_lookup(neigh_table* tbl, net_namespace* ns, const void* key,
                                               net_device* dev);
int pneigh_delete(neigh_table* tbl, net_namespace* ns, const void* key, net_device* dev);

// The walk behind a protocol's /proc file of a table: the namespace's entries, then (unless
// NEIGH_SEQ_NEIGH_ONLY) its proxy entries. The state is the file's private block (the
// namespace first); start disables bottom halves and enters RCU until stop.
constexpr unsigned NEIGH_SEQ_NEIGH_ONLY = 0x1;
constexpr unsigned NEIGH_SEQ_IS_PNEIGH = 0x2;   // the walk is in the proxy entries
constexpr unsigned NEIGH_SEQ_SKIP_NOARP = 0x4;  // leave out entries whose state is only NUD_NO_RESOLVE
struct neigh_seq_state {
    net_namespace* net;
    neigh_table* tbl;
    neigh_hash_table* nht;  // the hash table of this read
    // The protocol's view of an entry: the element to show for it, or none to leave it out.
    void* (*neigh_sub_iter)(neigh_seq_state* state, neighbour* n);
    unsigned bucket;
    unsigned flags;
    void* entry;  // within a read: the entry or proxy entry of the element last returned
    // Where a read may resume: the bucket whose first listed element has number resume_pos,
    // in the hash table resume_nht (none: from the head of the walk).
    const neigh_hash_table* resume_nht;
    s64 resume_pos;
    unsigned resume_bucket;
    unsigned resume_flags;
};
[[nodiscard]] void* neigh_seq_start(seq_file* seq, s64* pos, neigh_table* tbl, unsigned flags);
void* neigh_seq_next(seq_file* seq, void* v, s64* pos);
void neigh_seq_stop(seq_file* seq, void* v);

// The state machine and output.
int neigh_update(neighbour* n, const u8* lladdr, u8 new_state, u32 flags, u32 msg_pid);
// The same with an error report: the reason of a refused update, for the requester.
int neigh_update_full(neighbour* n, const u8* lladdr, u8 new_state, u32 flags, u32 msg_pid, nl_ext_ack* extack);
int __neigh_event_send(neighbour* n, skbuff* skb);
inline int neigh_output_gate(neighbour* n, skbuff* skb)
{
    unsigned long now = jiffies;
    if (READ_ONCE(n->used_at) != now)
        WRITE_ONCE(n->used_at, now);
    if (READ_ONCE(n->state) & (NUD_LIVE | NUD_DELAYED | NUD_PROBING))
        return 0;
    return __neigh_event_send(n, skb);
}
// Puts the entry's cached link-layer header in front of `skb`, whose data starts at its
// network header: true when it did. False, with the packet untouched, when nothing is cached,
// when the header is longer than one 16-byte block or when the packet lacks the room for the
// block: the caller then builds the header through the device. The whole block is copied (a
// constant size), again if the header changed meanwhile.
__always_inline bool neigh_push_cached_header(neighbour* n, skbuff* skb)
{
    header_cache* hh = &n->hdr_cache;
    unsigned hh_len;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&hh->hdr_seq);
        hh_len = READ_ONCE(hh->hdr_len);
        if (!hh_len || hh_len > 16 || skb_headroom(skb) < 16)
            return false;
        __builtin_memcpy(skb->data - 16, hh->data, 16);
    } while (read_seqcount_retry(&hh->hdr_seq, seq));
    skb->data -= hh_len;
    skb->len += hh_len;
    return true;
}
int neigh_resolve_output(neighbour* n, skbuff* skb);
int neigh_connected_output(neighbour* n, skbuff* skb);
int neigh_direct_output(neighbour* n, skbuff* skb);
void __neigh_set_probe_once(neighbour* n);
[[nodiscard]] neighbour* neigh_event_ns(neigh_table* tbl, const u8* lladdr, const void* saddr, net_device* dev);
void neigh_app_ns(neighbour* n);
int neigh_xmit(int index, net_device* dev, const void* addr, skbuff* skb);
void pneigh_enqueue(neigh_table* tbl, neigh_params* p, skbuff* skb);

// Routing netlink's neighbour and table messages: the start-up step that registers them.
int neigh_start();

// The sysctl directory "net/<family>/neigh/<device or default>" of a parameter set; `handler`,
// when given, is the protocol's handler of the retransmit and base-reachable entries.
struct sysctl_table;
using neigh_sysctl_handler = int (*)(const sysctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos);
[[nodiscard]] int neigh_sysctl_register(net_device* dev, neigh_params* p, neigh_sysctl_handler handler);
void neigh_sysctl_unregister(neigh_params* p);
// What a protocol's handler passes its entries on to: the value as it is, in seconds, in
// milliseconds (each marks the value as set after a write); and the set and device (null for
// the default set) an entry belongs to.
int neigh_proc_dointvec(const sysctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos);
int neigh_proc_dointvec_jiffies(const sysctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos);
int neigh_proc_dointvec_ms_jiffies(const sysctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos);
neigh_params* neigh_sysctl_params(const sysctl_table* t);
net_device* neigh_sysctl_device(const sysctl_table* t);

// Copies the link-layer address without the entry lock (retrying while it changes).
void neigh_ha_snapshot(u8* dst, const neighbour* n, const net_device* dev);

}  // namespace varnu
