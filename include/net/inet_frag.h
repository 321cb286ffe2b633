// The fragment-queue engine (net/ipv4/inet_fragment.cpp): the protocol-independent machinery
// behind IP reassembly. A protocol describes itself once in an inet_frags record; every
// namespace owns one directory (fqdir) per protocol with a resizable hash table of queues,
// the memory they use and the namespace's limits. Each queue keeps its fragments in a
// red-black tree of contiguous runs: in-order arrival is appended without tree work.
//
// IPv4 reassembly (net/ipv4/ip_fragment.cpp) is declared at the end.
#pragma once

#include <varnu/atomic.h>
#include <varnu/completion.h>
#include <varnu/rbtree.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>
#include <varnu/rhashtable-types.h>
#include <varnu/skbuff.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct kmem_cache;
struct sysctl_table;
struct net_namespace;
struct inet_frag_queue;

// The IPv4 lookup key: five 32-bit words, hashed and compared as a whole.
struct frag_v4_key {
    u32 saddr;
    u32 daddr;
    u32 user;
    s32 vif;  // always 0 here
    u16 id;   // network order
    u16 protocol;
};
static_assert(sizeof(frag_v4_key) == 20);

struct inet_frags {
    s32 queue_size;
    void (*init_queue)(inet_frag_queue* q, const void* key);
    void (*free_queue)(inet_frag_queue* q);
    void (*expire)(wheel_timer* t);
    kmem_cache* cache;
    const char* cache_name;
    rht_params hash_params;
    refcount_t users;
    completion all_gone;
};

struct fqdir {
    long high_thresh;
    long low_thresh;
    s32 timeout;
    s32 max_dist;
    inet_frags* family;
    net_namespace* net;
    bool dying;
    rhashtable table;
    atomic_long_t mem_used;
    work_item destroy_work;
};

constexpr u8 FRAGQ_FIRST_IN = 0x01;
constexpr u8 FRAGQ_LAST_IN = 0x02;
constexpr u8 FRAGQ_COMPLETE = 0x04;
constexpr u8 FRAGQ_UNHASHED = 0x08;

struct inet_frag_queue {
    rht_entry_link hash_node;
    union {
        frag_v4_key v4;
        u32 words[11];  // room for the IPv6 key (44 bytes)
    } key;
    wheel_timer expiry_timer;
    spinlock lock;
    refcount_t refs;
    rb_root runs;
    skbuff* tail;
    skbuff* last_run;
    u64 arrival;
    s32 total_len;
    s32 received;
    u8 state;
    u16 largest;
    fqdir* dir;
    rcu_head rcu;
};

// The control area of a queued fragment: the protocol's block, then the run links. While a
// fragment is queued its offset sits in the socket slot and its list links (with its device
// pointer) are its tree node.
struct frag_skb_cb {
    char proto_cb[32];
    skbuff* next_in_run;
    s32 run_len;
};
static_assert(sizeof(frag_skb_cb) <= sizeof(skbuff::control));
inline frag_skb_cb* frag_cb(skbuff* skb) { return reinterpret_cast<frag_skb_cb*>(skb->control); }

constexpr int FRAG_INSERT_OK = 0;
constexpr int FRAG_INSERT_DUP = 1;
constexpr int FRAG_INSERT_OVERLAP = 2;

[[nodiscard]] int inet_frags_init(inet_frags* f);
void inet_frags_fini(inet_frags* f);

[[nodiscard]] int fqdir_init(fqdir** result, inet_frags* f, net_namespace* n);
// The first step of a directory's shutdown: no new fragments, the queues' timers leave them.
void fqdir_pre_exit(fqdir* dir);
// A family's per-namespace settings over its directory: entries 0 to 2 of `tmpl` are the
// high and low thresholds (each bounding the other) and the time. The initial namespace uses
// the template itself, the others a copy (freed with fqdir_sysctl_table_free); null without
// memory. The caller fills any further entries and registers the table.
[[nodiscard]] sysctl_table* fqdir_sysctl_table(net_namespace* n, sysctl_table* tmpl, size_t size, fqdir* dir);
void fqdir_sysctl_table_free(sysctl_table* table, const sysctl_table* tmpl);
// The second step of a directory's shutdown (after high_thresh := 0 and dying := true):
// the table and its queues go on the system work queue, then the directory.
void fqdir_exit(fqdir* dir);

// A queue for `key` with one reference for the caller, or null (over the memory limit, no
// memory, or a queue being freed).
[[nodiscard]] inet_frag_queue* inet_frag_find(fqdir* dir, const void* key);
void inet_frag_kill(inet_frag_queue* q);
void inet_frag_destroy(inet_frag_queue* q);
inline void inet_frag_drop_ref(inet_frag_queue* q)
{
    if (refcount_dec_and_test(&q->refs))
        inet_frag_destroy(q);
}
// Frees every fragment of the tree: the true size freed.
unsigned inet_frag_rbtree_purge(rb_root* root);
// The fragment's data spans offset <= x < end.
[[nodiscard]] int inet_frag_queue_insert(inet_frag_queue* q, skbuff* skb, int offset, int end);
// Makes `skb` (the completing fragment, `parent` the tail before it) the head: the position
// for inet_frag_reasm_finish, or null on allocation failure.
[[nodiscard]] void* inet_frag_reasm_prepare(inet_frag_queue* q, skbuff* skb, skbuff* parent);
void inet_frag_reasm_finish(inet_frag_queue* q, skbuff* head, void* position, bool try_coalesce);
// The first fragment, taken off the queue, or null.
[[nodiscard]] skbuff* inet_frag_pull_head(inet_frag_queue* q);

inline void add_frag_mem_limit(fqdir* dir, long v) { atomic_add(v, &dir->mem_used); }
inline void sub_frag_mem_limit(fqdir* dir, long v) { atomic_sub(v, &dir->mem_used); }
inline long frag_mem_limit(const fqdir* dir) { return atomic_read(&dir->mem_used); }

// IPv4 reassembly (net/ipv4/ip_fragment.cpp).

constexpr u32 IP_DEFRAG_AF_PACKET = 0x30005;

// The IPv4 family's start-up: the queue cache, the per-namespace directories and settings,
// the global "ipfrag_secret_interval". Stops the system when the cache cannot be made.
void ipfrag_init();
extern inet_frags ip4_frags;
extern const u8 ip_frag_ecn_table[16];

// The packet (unchanged or reassembled) or null (queued or dropped); for packet sockets.
[[nodiscard]] skbuff* ip_check_defrag(net_namespace* n, skbuff* skb, u32 user);

// For the statistics files: the namespace's queues and the bytes they hold.
[[nodiscard]] unsigned ipv4_frag_queue_count(net_namespace* n);
[[nodiscard]] unsigned long ipv4_frag_mem_used(net_namespace* n);

}  // namespace varnu
