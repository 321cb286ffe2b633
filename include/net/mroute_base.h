// Multicast routing records shared by the address families: a table with its 32 interface
// slots, one slot, and the family-neutral head of a forwarding-cache entry (the family's key,
// group then origin, follows it), with the lookups and the threshold table over them.
//
// Configuration runs under the routing netlink lock. Slot devices and entry parents and
// thresholds change under the family's interface lock; the unresolved queue, its count and
// the entries' packet queues under the family's unresolved-queue lock (both with bottom
// halves off). Forwarding, dumps and listings read the resolved list and the hash under RCU.
#pragma once

#include <net/fib_notifier.h>
#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>
#include <varnu/skbuff.h>
#include <varnu/timer.h>
#include <varnu/types.h>

namespace varnu {

struct net_device;
struct net_namespace;
struct nl_callback;
struct route_dump_filter;
struct sock;
struct notifier_block;
struct seq_file;
struct spinlock;

constexpr int MAXVIFS = 32;
constexpr u16 MFC_PARENT_NONE = 0xffff;
constexpr u8 MFC_TTL_NONE = 255;
constexpr u32 MFC_FLAG_STATIC = 1;
constexpr u32 MFC_FLAG_OFFLOADED = 2;
constexpr unsigned MR_UNRES_LIFETIME = 2500;  // 10 s in ticks: how long a flow waits for the daemon
constexpr unsigned MR_UNRES_QUEUE_MAX = 4;  // packets or queries waiting on one unresolved entry
constexpr unsigned MFC_HASH_BUCKETS = 64;  // chains of entries with equal keys share a bucket

struct mr_table;
struct mr_mfc;

struct mr_table_family_ops {
    unsigned key_len;      // 8 for IPv4, 32 for IPv6
    const void* any_key;   // the all-zero key of the (*,*) entry
    int family;            // of the FIB notifier events: 128 for IPv4, 129 for IPv6
    spinlock* mrt_lock;    // the family's interface lock
    spinlock* unres_lock;  // the family's unresolved-queue lock
    u32* (*seq)(net_namespace* net);  // the namespace's event sequence of the family
    // The family's slot removal, its RTM_NEWROUTE / RTM_DELROUTE notification of an entry,
    // and the end of an unresolved entry taken off the queue (its lock held).
    int (*vif_delete)(mr_table* mrt, int vifi, bool notify_gone, list_head* head);
    void (*route_event)(mr_table* mrt, mr_mfc* c, int cmd);
    void (*unres_destroy)(mr_table* mrt, mr_mfc* c);
};

struct vif_device {
    net_device* dev;  // referenced while the slot exists; written under the interface lock
    u32 bytes_in, bytes_out;
    u32 pkt_in, pkt_out;
    u32 rate_limit;
    u8 threshold;
    u16 flags;
    int link;
    u8 dev_parent_id[32];
    u8 dev_parent_id_len;
    u32 local, remote;  // network order, IPv4 only
};

struct mr_mfc {
    hlist_link hash_link;  // in the table's bucket of the key
    u16 parent;
    u32 flags;
    union {
        struct {
            unsigned long expires;
            skb_list pending;  // at most 4 packets or route queries
        } unres;
        struct {
            unsigned long last_assert;
            int minvif;
            int maxvif;
            u32 bytes;
            u32 pkt;
            u32 wrong_if;
            unsigned long lastuse;
            u8 ttls[MAXVIFS];
            refcount_t refcount;
        } res;
    } mfc_un;
    list_head list;  // on the resolved list or the unresolved queue
    rcu_head rcu;
    void (*free)(rcu_head* head);
};

struct mr_table {
    list_head list;  // in the namespace's list of IPv4 tables
    net_namespace* net;
    mr_table_family_ops ops;
    u32 id;
    sock* mroute_sk;  // the control socket; RCU
    wheel_timer ipmr_expire_timer;
    list_head mfc_unres_queue;  // newest first
    vif_device vif_table[MAXVIFS];
    hlist_head mfc_hash[MFC_HASH_BUCKETS];
    list_head mfc_cache_list;  // resolved entries in insertion order
    int maxvif;
    atomic_t cache_resolve_queue_len;
    u8 mroute_do_assert;
    u8 mroute_do_pim;
    u8 mroute_do_wrvifwhole;
    int mroute_reg_vif_num;
};

// What the FIB notifier chain hears about slots and entries (family 128 for IPv4).
struct mr_vif_event_info {
    fib_notifier_info info;
    net_device* dev;
    u16 vif_index;
    u16 vif_flags;
    u32 tb_id;
};
struct mr_mfc_event_info {
    fib_notifier_info info;
    mr_mfc* mfc;
    u32 tb_id;
};

inline bool vif_exists(const mr_table* mrt, int vifi) { return mrt->vif_table[vifi].dev != nullptr; }
inline const void* mr_mfc_key(const mr_mfc* c) { return c + 1; }

// A new table (hash empty, lists empty, timer set up with `expire`), passed to `table_set`
// before it is returned; ERR_PTR(-ENOMEM) when it cannot be allocated.
[[nodiscard]] mr_table* mr_table_alloc(net_namespace* net, u32 id, const mr_table_family_ops* ops,
                                       void (*expire)(wheel_timer* t), void (*table_set)(mr_table* mrt, net_namespace* net));
void vif_device_init(vif_device* v, net_device* dev, u32 rate_limit, u8 threshold, u16 flags, u16 get_iflink_mask);

// The bucket of a key, and the entry lookups (RCU or the routing netlink lock).
hlist_head* mr_mfc_bucket(mr_table* mrt, const void* key);
mr_mfc* mr_mfc_find_parent(mr_table* mrt, const void* key, int parent);
mr_mfc* mr_mfc_find_any_parent(mr_table* mrt, int vifi);
mr_mfc* mr_mfc_find_any(mr_table* mrt, int vifi, const void* key);
inline mr_mfc* mr_mfc_find(mr_table* mrt, const void* key) { return mr_mfc_find_parent(mrt, key, -1); }

// The highest slot whose device is `dev`, or -1.
inline int mr_find_vif(const mr_table* mrt, const net_device* dev)
{
    for (int i = mrt->maxvif - 1; i >= 0; i--)
        if (mrt->vif_table[i].dev == dev)
            return i;
    return -1;
}

// An entry's output thresholds from a TTL per slot (0 and 255: not an output; slots without
// device are skipped), with its output range; marks it used now.
void mr_set_thresholds(mr_table* mrt, mr_mfc* c, const u8* ttls);
// Drops a reference to a resolved entry; the last frees it after a grace period.
void mr_cache_put(mr_mfc* c);
// The forwarding attributes of an entry after a route header the caller wrote: 1, -ENOENT for
// an unresolved entry (the header is marked), -EMSGSIZE when the buffer is full.
[[nodiscard]] int mr_fill_mroute(mr_table* mrt, skbuff* skb, mr_mfc* c, void* rtm);
// Slot and entry events for the FIB notifier chain, each bumping the family's sequence.
void mr_vif_notify(net_namespace* net, unsigned long event, mr_table* mrt, int vifi);
void mr_mfc_notify(net_namespace* net, unsigned long event, mr_table* mrt, mr_mfc* c);
// A family's tables one after the other: the first for null, then the one after `mrt`, null
// past the last. Called under RCU or the routing netlink lock.
using mr_table_iter_fn = mr_table* (*)(net_namespace* net, mr_table* mrt);
// The replay to a listener that registers: the family's rules (`rules_dump`; its error is
// returned), then for each table its slots (read under `mrt_lock`) and resolved entries.
[[nodiscard]] int mr_dump(net_namespace* net, notifier_block* nb, unsigned short family,
                          int (*rules_dump)(net_namespace* net, notifier_block* nb), mr_table_iter_fn iter,
                          spinlock* mrt_lock);

// Empties a slot (its delete event first): its device, whose reference passes to the caller,
// or null for an empty slot. The count drops past every empty slot at the top.
[[nodiscard]] net_device* mr_vif_unlink(mr_table* mrt, int vifi);
// A resolved entry leaves the hash and the list, with its events; the table's reference goes.
void mr_mfc_unlink(mr_table* mrt, mr_mfc* c);
// The four MR_FLUSH_* kinds: dynamic or static slots, dynamic or static entries (dynamic
// entries take the unresolved queue with them).
void mr_flush(mr_table* mrt, u32 flags);
// Ends the unresolved entries that are due and re-arms the timer for the next one while any
// remain. The unresolved-queue lock is held.
void mr_unres_scan(mr_table* mrt);

// The timer callback of a table's unresolved queue: the scan, when the queue is not empty.
void mr_unres_expire(wheel_timer* t);
// A packet or route query waits on the unresolved entry `uc` (the queue's lock held): false,
// the item left to the caller, when the entry already holds its four.
[[nodiscard]] bool mr_unres_enqueue(mr_mfc* uc, skbuff* skb, net_device* dev);

// Sends a packet that passed its entry's parent check to every output slot whose threshold
// `ttl` exceeds (from the highest down, copies to all but the last): a (*,*) entry only back
// up to its parent, an entry without origin never to the arrival slot `true_vifi`. Consumes
// the packet unless `local`; whether any copy was sent. The interface lock is held.
using mr_transmit_fn = void (*)(net_namespace* net, mr_table* mrt, skbuff* skb, int vifi);
bool mr_forward_outputs(net_namespace* net, mr_table* mrt, mr_mfc* c, int true_vifi, u8 ttl, bool origin_any,
                        bool group_any, skbuff* skb, mr_transmit_fn transmit, bool local);
// Whether a packet of an entry without origin arriving on `true_vifi` comes down the shared
// tree of the entry's parent.
bool mr_on_shared_tree(mr_table* mrt, const mr_mfc* c, int true_vifi);

// A device going away leaves every slot of the table that it held.
void mr_vif_device_gone(mr_table* mrt, const net_device* dev);
// A resolved entry's counters and output slots with their thresholds, after the addresses
// and parent of a /proc/net cache line, to its end.
void mr_mfc_proc_counters(seq_file* m, mr_table* mrt, const mr_mfc* c);

// The counters of a slot for MROUTE_IOC_VIF_COUNTERS: 0 or a negative error.
[[nodiscard]] int mr_vif_counters_ioctl(mr_table* mrt, void __user* arg);
// A 32-bit option value read out: the caller's length, at most 4 (a negative one refused when
// `negative_invalid`, else taken as 4).
[[nodiscard]] int mr_getopt_value(u32 val, char __user* optval, int __user* optlen, bool negative_invalid);

// One family's route message for an entry: 0 or -EMSGSIZE (nothing of it left in the buffer).
using mr_route_fill_fn = int (*)(mr_table* mrt, skbuff* skb, u32 portid, u32 seq, mr_mfc* c, int cmd, int flags);
// An entry's RTM_NEWROUTE / RTM_DELROUTE of `size` bytes at most to route netlink group
// `group` (failures signalled to the group); never sleeps.
void mr_route_notify(mr_table* mrt, mr_mfc* c, int cmd, unsigned size, mr_route_fill_fn fill, u32 group);
// A queued route query (`pseudo_len` bytes of pseudo header still in front) answered and sent
// to its requester: with the entry `c` that resolved it, or as an error message carrying
// `error` without one (`zero_echo`: the echoed request header after the code zeroed).
void mr_query_answer(net_namespace* net, mr_table* mrt, skbuff* skb, mr_mfc* c, int error, unsigned pseudo_len,
                     bool zero_echo);
// The end of an upcall `msg` built from `pkt`: it keeps the packet's route, goes to the
// control socket's queue (-EINVAL without one; a full queue logs `full_warning`, rate
// limited) after `report` made it a cache report. Returns the queueing result.
[[nodiscard]] int mr_upcall_deliver(mr_table* mrt, const skbuff* pkt, skbuff* msg,
                                    void (*report)(mr_table* mrt, const skbuff* upcall), const char* full_warning);
// One table's route dump, resuming at entry cb->args[1] (resolved entries counted first);
// `unres_lock` is the family's unresolved-queue lock.
[[nodiscard]] int mr_table_dump(mr_table* mrt, skbuff* skb, nl_callback* cb, const route_dump_filter* filter,
                                mr_route_fill_fn fill, spinlock* unres_lock);
// The route dump of every table of a family, resuming at table cb->args[0]: nothing when the
// filter asks for a protocol, route flags or a type other than multicast. The buffer's length.
int mr_rtm_dumproute(skbuff* skb, nl_callback* cb, mr_table_iter_fn iter, mr_route_fill_fn fill,
                     spinlock* unres_lock, const route_dump_filter* filter);

// The cursors of the /proc listings, the private blocks of their seq files (the namespace
// first, as the namespace's files want). The family's start operation sets `mrt` and takes
// the locks the listing is read under (RCU; for the interfaces also the interface lock).
struct mr_vif_cursor {
    net_namespace* net;
    mr_table* mrt;
    int ct;  // the slot last returned
};
struct mr_mfc_cursor {
    net_namespace* net;
    mr_table* mrt;
    // The list the entry last returned is on: the resolved list, the unresolved queue (whose
    // lock the cursor then holds, with bottom halves off) or none past the end.
    list_head* cache;
    spinlock* lock;  // the family's unresolved-queue lock
};

// Existing slot number `pos` (counting existing slots only, in index order), or none.
vif_device* mr_vif_seq_idx(net_namespace* net, mr_vif_cursor* it, s64 pos);
// The slot after `v` (the header marker: the first), or none; *pos advances by one.
void* mr_vif_seq_next(seq_file* seq, void* v, s64* pos);
// Entry number `pos` of the resolved list followed by the unresolved queue, or none.
void* mr_mfc_seq_idx(net_namespace* net, mr_mfc_cursor* it, s64 pos);
// The entry after `v` (the header marker: the first), entering the unresolved queue after the
// resolved list and leaving its lock at the end; *pos advances by one.
void* mr_mfc_seq_next(seq_file* seq, void* v, s64* pos);
// The end of an entry listing's read: the unresolved-queue lock, when the cursor holds it.
void mr_mfc_seq_stop(seq_file* seq, void* v);

}  // namespace varnu
