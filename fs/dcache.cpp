// The dentry cache's record core: the name hash, allocation, attaching inodes, hashing and
// unhashing, lookup (with and without references) and the reference drop that keeps unused
// entries on their superblock's LRU or kills them up the tree. Reclaim and the parallel
// lookup are in dcache_reclaim.cpp, aliases and moves in dcache_alias.cpp, path names in
// d_path.cpp.
//
// Invariants:
// - A dentry holds one reference on its parent; killing the child drops it. The root (and an
//   anonymous dentry) is its own parent.
// - A dentry with count 0 is hashed and on its superblock's LRU (DENTRY_ON_LRU), or on a
//   shrink list (DENTRY_ON_SHRINK_LIST as well); an unhashed one is killed on its last dput.
// - Counts change only with preemption disabled (single processor): no atomics on d_count.
// - Records are freed after an RCU grace period (unless DENTRY_NO_RCU_FREE), so lock-free
//   readers that sampled d_seq never touch freed memory.
#include <varnu/dcache.h>

#include <stddef.h>

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fsnotify.h>
#include <varnu/inode.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/wait_bit.h>

#include "dcache_internal.h"

namespace varnu {

hlist_head* dentry_hash_table;
unsigned dentry_hash_shift;
kmem_cache* dentry_cache;
dentry_counters dentry_stat;
seqlock_t dentry_rename_seq;
unsigned long name_generation;

namespace {

constexpr u32 GOLDEN_RATIO_32 = 0x61c88647;
// Has-operation bits whose presence means operations were installed before.
constexpr u32 DENTRY_OP_SET_BITS = 0x400080f;
// Inode operation flags that cache the classification of dentry_type_for_inode.
constexpr u16 INODE_OP_LOOKUP = 0x2;
constexpr u16 INODE_OP_NOFOLLOW = 0x4;

void free_long_name_rcu(rcu_head* head)
{
    kfree(container_of(head, &dentry_long_name::rcu));
}

void free_dentry_rcu(rcu_head* head)
{
    kmem_cache_free(dentry_cache, container_of(head, &dentry::d_rcu));
}

// The record and its long name (last share) together.
void free_dentry_and_name_rcu(rcu_head* head)
{
    dentry* d = container_of(head, &dentry::d_rcu);
    kfree(long_name_of(d->d_name.name));
    kmem_cache_free(dentry_cache, d);
}

// The locked lookup: a referenced match in the hash chain of the name.
dentry* dentry_lookup_locked(const dentry* parent, const hashed_name* name)
{
    for (dentry* d : hlist_entries(d_hash_bucket(name->hash), &dentry::d_hash)) {
        if (d->d_name.hash != name->hash || d->d_parent != parent || d_unhashed(d))
            continue;
        if (!dentry_name_matches(parent, d, name))
            continue;
        d->d_count++;
        return d;
    }
    return nullptr;
}

// Takes the inode off the dentry; the caller puts it with dentry_put_inode once it may sleep.
inode* dentry_detach_inode(dentry* d)
{
    inode* inode = d->d_inode;
    d_seq_begin(d);
    d->d_inode = nullptr;
    d->d_flags &= ~(DENTRY_TYPE_MASK | DENTRY_FALLTHRU | DENTRY_NEEDS_AUTOMOUNT);
    if ((d->d_flags & DENTRY_ON_LRU) && !(d->d_flags & DENTRY_ON_SHRINK_LIST))
        dentry_stat.nr_negative++;
    hlist_unlink_init(&d->d_alias_link);
    d_seq_end(d);
    return inode;
}

// The dentry's former inode reference: the last one evicts the inode, which writes to the
// medium and sleeps, so this runs with preemption enabled.
void dentry_put_inode(dentry* d, inode* inode)
{
    if (!inode->i_nlink)
        fsnotify_inoderemove(inode);
    if (d->d_op && d->d_op->put_inode)
        d->d_op->put_inode(d, inode);
    else
        iput(inode);
}

// Makes a positive dentry negative and drops the inode it held, for callers that may sleep.
void dentry_unlink_inode(dentry* d) { dentry_put_inode(d, dentry_detach_inode(d)); }

// The part of a kill that no other task may see half done: from here on the dentry is dead,
// unhashed, off its LRU and its parent's children and without its inode, which is returned
// for dentry_finish_kill. Runs with preemption disabled.
inode* dentry_unhook(dentry* d)
{
    d->d_count = DENTRY_DEAD_COUNT;
    if (d->d_flags & DENTRY_HAS_PRUNE_OP)
        d->d_op->prune_entry(d);
    if ((d->d_flags & DENTRY_ON_LRU) && !(d->d_flags & DENTRY_ON_SHRINK_LIST))
        d_lru_del(d);
    __d_drop(d);
    d->d_flags |= DENTRY_KILLED;
    dentry* parent = d_is_root(d) ? nullptr : d->d_parent;
    // A directory cursor may be on no child list at all (a reader that reached the end).
    if (parent && !list_empty(&d->d_sibling)) {
        // A walk that resumes from this dentry must skip the cursors that follow it.
        list_head* next = d->d_sibling.next;
        while (next != &parent->d_children &&
               (container_of(next, &dentry::d_sibling)->d_flags & DENTRY_CURSOR))
            next = next->next;
        list_unlink(&d->d_sibling);
        d->d_sibling.next = next;
    }
    return d->d_inode ? dentry_detach_inode(d) : nullptr;
}

// The rest of a kill, which may sleep: the inode's put (its eviction), the file system's
// release and the free. The parent reference the dentry held goes to the caller.
dentry* dentry_finish_kill(dentry* d, inode* inode)
{
    dentry* parent = d_is_root(d) ? nullptr : d->d_parent;
    if (inode)
        dentry_put_inode(d, inode);
    dentry_stat.nr_dentry--;
    if (d->d_op && d->d_op->release_entry)
        d->d_op->release_entry(d);
    // Decided after the sleeps: a shrink pass may have taken the dentry off its list meanwhile.
    if (d->d_flags & DENTRY_ON_SHRINK_LIST)
        d->d_flags |= DENTRY_MAY_FREE;
    else
        dentry_free(d);
    return parent;
}

}  // namespace

bool dentry_can_stay_unused(dentry* d)
{
    if (d_unhashed(d) || (d->d_flags & DENTRY_DISCONNECTED))
        return false;
    if ((d->d_flags & DENTRY_HAS_DELETE_OP) && d->d_op->want_delete(d))
        return false;
    return true;
}

bool dentry_keep_unused(dentry* d)
{
    if (d_in_lookup(d)) {
        // A looker that never ended its lookup: its waiters must not sleep on forever.
        WARN_ON_ONCE(1);
        __d_lookup_done(d);
        return false;
    }
    if (!dentry_can_stay_unused(d))
        return false;
    d->d_count = 0;
    if (!(d->d_flags & DENTRY_ON_LRU))
        d_lru_add(d);
    else
        d->d_flags |= DENTRY_REFERENCED;
    return true;
}

// ---- hashing ---------------------------------------------------------------------------------

u32 full_name_hash(const void* salt, const char* name, u32 len)
{
    u32 hash = static_cast<u32>(reinterpret_cast<uintptr_t>(salt));
    for (u32 i = 0; i < len; i++) {
        u32 c = static_cast<unsigned char>(name[i]);
        hash = (hash + (c << 4) + (c >> 4)) * 11;
    }
    return hash * GOLDEN_RATIO_32;
}

u64 hashlen_string(const void* salt, const char* name)
{
    u32 len = static_cast<u32>(strlen(name));
    return (static_cast<u64>(len) << 32) | full_name_hash(salt, name, len);
}

bool dentry_name_matches(const dentry* parent, const dentry* d, const hashed_name* name)
{
    if (parent->d_flags & DENTRY_HAS_COMPARE_OP)
        return parent->d_op->compare_name(d, d->d_name.len, d->d_name.name, name) == 0;
    return d->d_name.len == name->len && memcmp(d->d_name.name, name->name, name->len) == 0;
}

// ---- set-up ----------------------------------------------------------------------------------

int dcache_init(unsigned buckets_log2)
{
    if (!dentry_cache) {
        // Only the inline name may be copied to or from user memory (readdir hands it out).
        dentry_cache = kmem_cache_create_usercopy("dentry", sizeof(dentry), 8, SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT,
                                                  offsetof(dentry, d_short_name), DENTRY_INLINE_NAME_LEN, nullptr);
        if (!dentry_cache)
            return -ENOMEM;
    }
    if (!dentry_hash_table) {
        hlist_head* table = static_cast<hlist_head*>(
            kcalloc(size_t(1) << buckets_log2, sizeof(hlist_head), GFP_KERNEL));
        if (!table)
            return -ENOMEM;
        dentry_hash_shift = 32 - buckets_log2;
        dentry_hash_table = table;
        seqlock_init(&dentry_rename_seq);
    }
    return 0;
}

// ---- allocation ------------------------------------------------------------------------------

void put_long_name(dentry_long_name* n)
{
    if (atomic_dec_and_test(&n->count))
        call_rcu(&n->rcu, free_long_name_rcu);
}

dentry* alloc_dentry_record(superblock* sb, const hashed_name* name)
{
    dentry* d = static_cast<dentry*>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
    if (!d)
        return nullptr;
    d->d_short_name[DENTRY_INLINE_NAME_LEN - 1] = 0;

    static const hashed_name slash = {1, 0, "/"};
    if (!name)
        name = &slash;
    char* dname = d->d_short_name;
    if (name->len > DENTRY_INLINE_NAME_LEN - 1) {
        dentry_long_name* n = static_cast<dentry_long_name*>(
            kmalloc(sizeof(dentry_long_name) + name->len + 1, GFP_KERNEL_ACCOUNT));
        if (!n) {
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
        atomic_set(&n->count, 1);
        dname = n->name;
    }
    memcpy(dname, name->name, name->len);
    dname[name->len] = 0;
    d->d_name.len = name->len;
    d->d_name.hash = name->hash;
    d->d_name.name = dname;

    d->d_flags = 0;
    d->d_seq = 0;
    d->d_inode = nullptr;
    hlist_link_init(&d->d_hash);
    hlist_link_init(&d->d_alias_link);
    d->d_count = 1;
    d->d_parent = d;
    d->d_sb = sb;
    d->d_op = nullptr;
    d->d_time = 0;
    d->d_fs_private = nullptr;
    list_init(&d->d_lru);
    list_init(&d->d_children);
    list_init(&d->d_sibling);

    if (sb)
        d_set_d_op(d, sb->s_d_op);
    if (d->d_op && d->d_op->init_entry && d->d_op->init_entry(d)) {
        if (!dname_is_inline(d))
            kfree(long_name_of(d->d_name.name));
        kmem_cache_free(dentry_cache, d);
        return nullptr;
    }
    dentry_stat.nr_dentry++;
    return d;
}

dentry* d_alloc(dentry* parent, const hashed_name* name)
{
    dentry* d = alloc_dentry_record(parent->d_sb, name);
    if (!d)
        return nullptr;
    d->d_parent = dget(parent);
    list_push_front(&d->d_sibling, &parent->d_children);
    return d;
}

dentry* d_alloc_name(dentry* parent, const char* name)
{
    u64 hashlen = hashlen_string(parent, name);
    hashed_name q = {static_cast<u32>(hashlen >> 32), static_cast<u32>(hashlen), name};
    return d_alloc(parent, &q);
}

dentry* d_alloc_anon(superblock* sb)
{
    return alloc_dentry_record(sb, nullptr);
}

dentry* alloc_dir_cursor_dentry(dentry* dir)
{
    dentry* d = d_alloc_anon(dir->d_sb);
    if (d) {
        d->d_flags |= DENTRY_CURSOR;
        d->d_parent = dget(dir);
    }
    return d;
}

dentry* alloc_pseudo_dentry(superblock* sb, const hashed_name* name)
{
    dentry* d = alloc_dentry_record(sb, name);
    if (d)
        d->d_flags |= DENTRY_NO_RCU_FREE;
    return d;
}

dentry* d_make_root(inode* root_inode)
{
    if (!root_inode)
        return nullptr;
    dentry* d = d_alloc_anon(root_inode->i_sb);
    if (!d) {
        iput(root_inode);
        return nullptr;
    }
    d_instantiate(d, root_inode);
    return d;
}

void d_set_d_op(dentry* d, const dentry_operations* op)
{
    WARN_ON_ONCE(d->d_op);
    WARN_ON_ONCE(d->d_flags & DENTRY_OP_SET_BITS);
    d->d_op = op;
    if (!op)
        return;
    if (op->hash_name)
        d->d_flags |= DENTRY_HAS_HASH_OP;
    if (op->compare_name)
        d->d_flags |= DENTRY_HAS_COMPARE_OP;
    if (op->check_valid)
        d->d_flags |= DENTRY_HAS_REVALIDATE_OP;
    if (op->check_valid_weak)
        d->d_flags |= DENTRY_HAS_WEAK_REVALIDATE_OP;
    if (op->want_delete)
        d->d_flags |= DENTRY_HAS_DELETE_OP;
    if (op->prune_entry)
        d->d_flags |= DENTRY_HAS_PRUNE_OP;
    if (op->real_entry)
        d->d_flags |= DENTRY_HAS_REAL_OP;
}

void d_set_fallthru(dentry* d)
{
    d->d_flags |= DENTRY_FALLTHRU;
}

// ---- attaching inodes ------------------------------------------------------------------------

u32 dentry_type_for_inode(inode* inode)
{
    if (!inode)
        return DENTRY_MISS_TYPE;
    u32 type;
    if (S_ISDIR(inode->i_mode)) {
        type = DENTRY_AUTODIR_TYPE;
        if (inode->i_opflags & INODE_OP_LOOKUP) {
            type = DENTRY_DIRECTORY_TYPE;
        } else if (inode->i_op && inode->i_op->lookup) {
            inode->i_opflags |= INODE_OP_LOOKUP;
            type = DENTRY_DIRECTORY_TYPE;
        }
    } else if (!(inode->i_opflags & INODE_OP_NOFOLLOW) && inode->i_op && inode->i_op->get_link) {
        type = DENTRY_SYMLINK_TYPE;
    } else {
        inode->i_opflags |= INODE_OP_NOFOLLOW;
        type = S_ISREG(inode->i_mode) ? DENTRY_REGULAR_TYPE : DENTRY_SPECIAL_TYPE;
    }
    if (inode->i_flags & S_AUTOMOUNT)
        type |= DENTRY_NEEDS_AUTOMOUNT;
    return type;
}

void dentry_update_parent_watched(dentry* d)
{
    inode* dir = d->d_parent->d_inode;
    u32 mask = dir ? READ_ONCE(dir->i_fsnotify_mask) : 0;
    if ((mask & FSN_ON_CHILD) && (mask & FSN_CHILD_EVENTS))
        d->d_flags |= DENTRY_PARENT_WATCHED;
    else
        d->d_flags &= ~DENTRY_PARENT_WATCHED;
}

void dentry_set_inode(dentry* d, inode* inode)
{
    WARN_ON_ONCE(d->d_flags & DENTRY_IN_LOOKUP);
    if ((d->d_flags & DENTRY_ON_LRU) && !(d->d_flags & DENTRY_ON_SHRINK_LIST))
        dentry_stat.nr_negative--;
    d_seq_begin(d);
    d->d_inode = inode;
    d->d_flags &= ~(DENTRY_TYPE_MASK | DENTRY_FALLTHRU | DENTRY_NEEDS_AUTOMOUNT);
    d->d_flags |= dentry_type_for_inode(inode);
    d_seq_end(d);
    hlist_push_front(&d->d_alias_link, &inode->i_dentry);
    dentry_update_parent_watched(d);
    // An unhashed dentry counts when it is hashed.
    if (!d_unhashed(d))
        name_generation_bump();
}

unsigned begin_dir_change(inode* dir)
{
    unsigned n;
    while ((n = READ_ONCE(dir->i_dir_seq)) & 1)
        cpu_relax();
    WRITE_ONCE(dir->i_dir_seq, n + 1);
    return n;
}

void end_dir_change(inode* dir, unsigned start)
{
    WRITE_ONCE(dir->i_dir_seq, start + 2);
}

void dentry_add_core(dentry* d, inode* inode)
{
    varnu::inode* dir = nullptr;
    unsigned start = 0;
    if (d_in_lookup(d)) {
        // Waiters of the parallel lookup recheck the directory sequence.
        dir = d->d_parent->d_inode;
        start = begin_dir_change(dir);
        __d_lookup_done(d);
    }
    if (inode)
        dentry_set_inode(d, inode);
    dentry_hash_insert(d);
    if (dir)
        end_dir_change(dir, start);
}

void d_instantiate(dentry* d, inode* inode)
{
    BUG_ON(!hlist_unlinked(&d->d_alias_link));
    if (inode)
        dentry_set_inode(d, inode);
}

void d_instantiate_new(dentry* d, inode* inode)
{
    BUG_ON(!hlist_unlinked(&d->d_alias_link));
    BUG_ON(!inode);
    dentry_set_inode(d, inode);
    WARN_ON(!(inode->i_state & I_NEW));
    inode->i_state &= ~(I_NEW | I_CREATING);
    wake_up_bit(&inode->i_state, I_NEW_BIT);
}

void d_add(dentry* d, inode* inode)
{
    dentry_add_core(d, inode);
}

void d_tmpfile(dentry* d, inode* inode)
{
    drop_nlink(inode);
    BUG_ON(!dname_is_inline(d) || !d_unhashed(d) || !hlist_unlinked(&d->d_alias_link));
    d_seq_begin(d);
    d->d_name.len =
        static_cast<u32>(snprintf(d->d_short_name, DENTRY_INLINE_NAME_LEN, "#%llu",
                                  static_cast<unsigned long long>(inode->i_ino)));
    d_seq_end(d);
    d_instantiate(d, inode);
}

// ---- hashing and unhashing -------------------------------------------------------------------

void d_rehash(dentry* d)
{
    dentry_hash_insert(d);
}

void __d_drop(dentry* d)
{
    if (d_unhashed(d))
        return;
    hlist_unlink_rcu(&d->d_hash);
    d->d_hash.prev_link = nullptr;
    // Walkers that sampled the old sequence fail their check.
    WRITE_ONCE(d->d_seq, d->d_seq + 2);
}

void d_drop(dentry* d)
{
    __d_drop(d);
}

void d_delete(dentry* d)
{
    if (d->d_count == 1 && d->d_inode) {
        d->d_flags &= ~DENTRY_NO_MOUNT;
        dentry_unlink_inode(d);
    } else {
        __d_drop(d);
    }
}

// ---- lookup ----------------------------------------------------------------------------------

dentry* d_lookup(const dentry* parent, const hashed_name* name)
{
    for (;;) {
        unsigned seq = read_seqbegin(&dentry_rename_seq);
        dentry* d = dentry_lookup_locked(parent, name);
        // A move may have carried the entry to another chain under us.
        if (d || !read_seqretry(&dentry_rename_seq, seq))
            return d;
    }
}

dentry* d_hash_and_lookup(dentry* dir, hashed_name* name)
{
    name->hash = full_name_hash(dir, name->name, name->len);
    if (dir->d_flags & DENTRY_HAS_HASH_OP) {
        int err = dir->d_op->hash_name(dir, name);
        if (err < 0)
            return ERR_PTR<dentry>(err);
    }
    return d_lookup(dir, name);
}

dentry* dentry_lookup_rcu(const dentry* parent, const hashed_name* name, unsigned* seqp)
{
    u64 key = (static_cast<u64>(name->len) << 32) | name->hash;
    for (dentry* d : hlist_entries_rcu(d_hash_bucket(name->hash), &dentry::d_hash)) {
        for (;;) {
            unsigned seq = READ_ONCE(d->d_seq) & ~1u;
            if (READ_ONCE(d->d_parent) != parent || d_unhashed(d))
                break;
            if (!(parent->d_flags & DENTRY_HAS_COMPARE_OP)) {
                u64 dkey = (static_cast<u64>(READ_ONCE(d->d_name.len)) << 32) |
                           READ_ONCE(d->d_name.hash);
                if (dkey != key || memcmp(READ_ONCE(d->d_name.name), name->name, name->len))
                    break;
                *seqp = seq;
                return d;
            }
            if (READ_ONCE(d->d_name.hash) != name->hash)
                break;
            u32 len = READ_ONCE(d->d_name.len);
            const char* bytes = READ_ONCE(d->d_name.name);
            if (READ_ONCE(d->d_seq) != seq)
                continue;  // renamed meanwhile: sample this entry again
            if (parent->d_op->compare_name(d, len, bytes, name))
                break;
            *seqp = seq;
            return d;
        }
    }
    return nullptr;
}

// ---- references ------------------------------------------------------------------------------

dentry* dget(dentry* d)
{
    if (d)
        d->d_count++;
    return d;
}

dentry* dget_parent(dentry* d)
{
    dentry* parent = READ_ONCE(d->d_parent);
    unsigned seq = READ_ONCE(d->d_seq);
    if (parent->d_count > 0) {
        parent->d_count++;
        if (READ_ONCE(d->d_seq) == seq && READ_ONCE(d->d_parent) == parent)
            return parent;
        dput(parent);
    }
    parent = READ_ONCE(d->d_parent);
    BUG_ON(parent->d_count <= 0);
    parent->d_count++;
    return parent;
}

void dput(dentry* d)
{
    while (d) {
        preempt_disable();
        if (d->d_count > 1) {
            d->d_count--;
            preempt_enable();
            return;
        }
        WARN_ON_ONCE(d->d_count != 1);
        if (dentry_keep_unused(d)) {
            preempt_enable();
            return;
        }
        // The decision and the unhooking are one step, so that no lookup revives the dentry
        // between them; the inode's last put sleeps, and comes after.
        inode* inode = dentry_unhook(d);
        preempt_enable();
        d = dentry_finish_kill(d, inode);
    }
}

// ---- killing and freeing ---------------------------------------------------------------------

dentry* dentry_kill(dentry* d)
{
    preempt_disable();
    inode* inode = dentry_unhook(d);
    preempt_enable();
    return dentry_finish_kill(d, inode);
}

void dentry_free(dentry* d)
{
    WARN_ON(!hlist_unlinked(&d->d_alias_link));
    if (!dname_is_inline(d)) {
        dentry_long_name* n = long_name_of(d->d_name.name);
        if (atomic_dec_and_test(&n->count)) {
            call_rcu(&d->d_rcu, free_dentry_and_name_rcu);
            return;
        }
    }
    if (d->d_flags & DENTRY_NO_RCU_FREE)
        kmem_cache_free(dentry_cache, d);
    else
        call_rcu(&d->d_rcu, free_dentry_rcu);
}

}  // namespace varnu
