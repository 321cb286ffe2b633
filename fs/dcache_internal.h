// The dentry cache's private steps, shared by its files: the record core (dcache.cpp), reclaim
// and parallel lookup (dcache_reclaim.cpp), aliases and moves (dcache_alias.cpp) and path names
// (d_path.cpp).
//
// Lock rules on this single-processor kernel: counts, flags and list links change with
// preemption disabled (the kernel does not preempt, so a change that does not sleep is
// atomic); d_seq is odd while a dentry's inode, type, name or hash state changes;
// dentry_rename_seq is odd around moves, exchanges and the mounted flag.
#pragma once

#include <stddef.h>

#include <varnu/atomic.h>
#include <varnu/dcache.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>

namespace varnu {

struct kmem_cache;
struct list_lru_one;
extern kmem_cache* dentry_cache;

// A name longer than the inline area: shared by the dentries that carry it (a move may give
// it to a second one), freed with its last share after a grace period.
struct dentry_long_name {
    union {
        atomic_t count;
        rcu_head rcu;
    };
    char name[];
};

inline dentry_long_name* long_name_of(const char* bytes)
{
    return reinterpret_cast<dentry_long_name*>(const_cast<char*>(bytes) -
                                               offsetof(dentry_long_name, name));
}
inline bool dname_is_inline(const dentry* d) { return d->d_name.name == d->d_short_name; }
// Drops one share of a long name; the last one frees it after a grace period.
void put_long_name(dentry_long_name* n);

inline void d_seq_begin(dentry* d) { WRITE_ONCE(d->d_seq, d->d_seq + 1); }
inline void d_seq_end(dentry* d) { WRITE_ONCE(d->d_seq, d->d_seq + 1); }

inline hlist_head* d_hash_bucket(u32 hash) { return dentry_hash_table + (hash >> dentry_hash_shift); }
inline void dentry_hash_insert(dentry* d)
{
    hlist_push_front_rcu(&d->d_hash, d_hash_bucket(d->d_name.hash));
    if (d->d_inode)
        name_generation_bump();
}

// The record core.
u32 dentry_type_for_inode(inode* inode);
void dentry_set_inode(dentry* d, inode* inode);
void dentry_add_core(dentry* d, inode* inode);
void dentry_update_parent_watched(dentry* d);
// Kills a dentry whose last reference the caller holds (or whose count is 0): returns its
// parent, whose reference the kill handed to the caller, or null for a root.
dentry* dentry_kill(dentry* d);
void dentry_free(dentry* d);
// Whether the last reference may leave the dentry cached (hashed, connected, and its file
// system's want_delete does not say otherwise).
bool dentry_can_stay_unused(dentry* d);
// The last reference of d goes (count 1): a lookup left in progress is ended, so that its
// waiters do not sleep on; a dentry that may stay cached is kept unused on the LRU (true);
// otherwise false, and the caller frees it.
bool dentry_keep_unused(dentry* d);
// Whether a name equals the dentry's (the parent's compare_name, else length and bytes).
bool dentry_name_matches(const dentry* parent, const dentry* d, const hashed_name* name);

// A change of a directory's entries that the parallel lookup must see: waits for an even
// directory sequence and makes it odd; the end sets it to start + 2.
unsigned begin_dir_change(inode* dir);
void end_dir_change(inode* dir, unsigned start);

// The LRU of unused dentries and the shrink lists (dcache_reclaim.cpp).
void d_lru_add(dentry* d);
void d_lru_del(dentry* d);

// Moves `d` into the place of `target` (or swaps them), with dentry_rename_seq odd
// (dcache_alias.cpp).
void dentry_move_core(dentry* d, dentry* target, bool exchange);

}  // namespace varnu
