// The dentry cache: allocation of directory entries, attaching inodes, the hash of names,
// reference counting with the unused-dentry LRU of each superblock, reclaim, teardown at
// unmount (path names are in d_path.cpp).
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
#include <varnu/inode.h>
#include <varnu/list_lru.h>
#include <varnu/namei.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/sysctl.h>
#include <varnu/wait_bit.h>

#include "mount.h"

namespace varnu {

hlist_head* dentry_hash_table;
unsigned dentry_hash_shift;
kmem_cache* dentry_cache;
dentry_counters dentry_stat;
seqlock_t dentry_rename_seq;

namespace {

constexpr u32 GOLDEN_RATIO_32 = 0x61c88647;
// The operations bits d_set_d_op sets; finding any already set means a second install.
constexpr u32 DENTRY_OP_FLAGS = DENTRY_HAS_HASH_OP | DENTRY_HAS_COMPARE_OP |
                                DENTRY_HAS_REVALIDATE_OP | DENTRY_HAS_DELETE_OP |
                                DENTRY_HAS_WEAK_REVALIDATE_OP | DENTRY_HAS_REAL_OP;
constexpr u32 DENTRY_SHRINK_BATCH = 1024;

// A name longer than the inline area: shared by the dentries that carry it (a rename may
// move it), freed with its last share.
struct dentry_long_name {
    union {
        atomic_t count;
        rcu_head rcu;
    };
    char name[];
};

dentry_long_name* long_name_of(const dentry* d)
{
    return reinterpret_cast<dentry_long_name*>(const_cast<char*>(d->d_name.name) -
                                               offsetof(dentry_long_name, name));
}

bool dname_is_inline(const dentry* d) { return d->d_name.name == d->d_short_name; }

void d_seq_begin(dentry* d) { WRITE_ONCE(d->d_seq, d->d_seq + 1); }
void d_seq_end(dentry* d) { WRITE_ONCE(d->d_seq, d->d_seq + 1); }

hlist_head* d_hash_bucket(u32 hash)
{
    return dentry_hash_table + (hash >> dentry_hash_shift);
}

void free_dentry_record(rcu_head* head)
{
    dentry* d = container_of(head, &dentry::d_rcu);
    if (!dname_is_inline(d))
        kfree(long_name_of(d));
    kmem_cache_free(dentry_cache, d);
}

void dentry_free(dentry* d)
{
    WARN_ON(!hlist_unlinked(&d->d_alias_link));
    if (!dname_is_inline(d)) {
        dentry_long_name* n = long_name_of(d);
        if (atomic_dec_and_test(&n->count)) {
            // The record and its long name go together after the grace period.
            call_rcu(&d->d_rcu, free_dentry_record);
            return;
        }
        // A rename still shares the name: only the record goes.
        d->d_name.name = d->d_short_name;
    }
    if (d->d_flags & DENTRY_NO_RCU_FREE)
        kmem_cache_free(dentry_cache, d);
    else
        call_rcu(&d->d_rcu, free_dentry_record);
}

// ---- the LRU of unused dentries ----------------------------------------------------------

void d_lru_add(dentry* d)
{
    WARN_ON_ONCE(d->d_flags & DENTRY_ON_LRU);
    d->d_flags |= DENTRY_ON_LRU;
    dentry_stat.nr_unused++;
    if (d_is_negative(d))
        dentry_stat.nr_negative++;
    WARN_ON_ONCE(!list_lru_add(&d->d_sb->s_dentry_lru, &d->d_lru));
}

void d_lru_del(dentry* d)
{
    WARN_ON_ONCE(!(d->d_flags & DENTRY_ON_LRU));
    d->d_flags &= ~DENTRY_ON_LRU;
    dentry_stat.nr_unused--;
    if (d_is_negative(d))
        dentry_stat.nr_negative--;
    WARN_ON_ONCE(!list_lru_del(&d->d_sb->s_dentry_lru, &d->d_lru));
}

// Inside an LRU walk: the list service's lock is held and the item leaves through `lru`.
void d_lru_isolate(list_lru_one* lru, dentry* d)
{
    WARN_ON_ONCE(!(d->d_flags & DENTRY_ON_LRU));
    d->d_flags &= ~DENTRY_ON_LRU;
    dentry_stat.nr_unused--;
    if (d_is_negative(d))
        dentry_stat.nr_negative--;
    list_lru_isolate(lru, &d->d_lru);
}

void d_lru_shrink_move(list_lru_one* lru, dentry* d, list_head* list)
{
    WARN_ON_ONCE(!(d->d_flags & DENTRY_ON_LRU));
    d->d_flags |= DENTRY_ON_SHRINK_LIST;
    if (d_is_negative(d))
        dentry_stat.nr_negative--;
    list_lru_isolate_move(lru, &d->d_lru, list);
}

void d_shrink_add(dentry* d, list_head* list)
{
    WARN_ON_ONCE(d->d_flags & (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST));
    d->d_flags |= DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST;
    dentry_stat.nr_unused++;
    list_push_front(&d->d_lru, list);
}

void d_shrink_del(dentry* d)
{
    WARN_ON_ONCE((d->d_flags & (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST)) !=
                 (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST));
    list_unlink_init(&d->d_lru);
    d->d_flags &= ~(DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST);
    dentry_stat.nr_unused--;
}

// ---- inodes --------------------------------------------------------------------------------

u32 dentry_type_for_inode(inode* inode)
{
    u32 type = DENTRY_MISS_TYPE;
    if (!inode)
        return type;
    if (S_ISDIR(inode->i_mode)) {
        type = inode->i_op && inode->i_op->lookup ? DENTRY_DIRECTORY_TYPE : DENTRY_AUTODIR_TYPE;
    } else if (inode->i_op && inode->i_op->get_link) {
        type = DENTRY_SYMLINK_TYPE;
    } else {
        type = S_ISREG(inode->i_mode) ? DENTRY_REGULAR_TYPE : DENTRY_SPECIAL_TYPE;
    }
    if (inode->i_flags & S_AUTOMOUNT)
        type |= DENTRY_NEEDS_AUTOMOUNT;
    return type;
}

void dentry_set_inode(dentry* d, inode* inode)
{
    WARN_ON_ONCE(d->d_flags & DENTRY_IN_LOOKUP);
    if (d->d_flags & DENTRY_ON_LRU && !(d->d_flags & DENTRY_ON_SHRINK_LIST))
        dentry_stat.nr_negative--;
    d_seq_begin(d);
    d->d_inode = inode;
    d->d_flags &= ~(DENTRY_TYPE_MASK | DENTRY_FALLTHRU | DENTRY_NEEDS_AUTOMOUNT);
    d->d_flags |= dentry_type_for_inode(inode);
    d_seq_end(d);
    hlist_push_front(&d->d_alias_link, &inode->i_dentry);
}

void dentry_unlink_inode(dentry* d)
{
    inode* inode = d->d_inode;
    d_seq_begin(d);
    d->d_inode = nullptr;
    d->d_flags &= ~(DENTRY_TYPE_MASK | DENTRY_FALLTHRU | DENTRY_NEEDS_AUTOMOUNT);
    if (d->d_flags & DENTRY_ON_LRU && !(d->d_flags & DENTRY_ON_SHRINK_LIST))
        dentry_stat.nr_negative++;
    hlist_unlink_init(&d->d_alias_link);
    d_seq_end(d);
    if (d->d_op && d->d_op->put_inode)
        d->d_op->put_inode(d, inode);
    else
        iput(inode);
}

void dentry_hash_insert(dentry* d)
{
    hlist_push_front_rcu(&d->d_hash, d_hash_bucket(d->d_name.hash));
}

// Kills a dentry whose count the caller owns at 0 or 1; returns its parent, whose reference
// the kill released into the caller's hands, or null for a root.
dentry* dentry_kill(dentry* d)
{
    d->d_count = DENTRY_DEAD_COUNT;
    if (d->d_flags & DENTRY_HAS_PRUNE_OP)
        d->d_op->prune_entry(d);
    if (d->d_flags & DENTRY_ON_LRU && !(d->d_flags & DENTRY_ON_SHRINK_LIST))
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
    if (d->d_inode)
        dentry_unlink_inode(d);
    dentry_stat.nr_dentry--;
    if (d->d_op && d->d_op->release_entry)
        d->d_op->release_entry(d);
    if (d->d_flags & DENTRY_ON_SHRINK_LIST)
        d->d_flags |= DENTRY_MAY_FREE;
    else
        dentry_free(d);
    return parent;
}

// Whether the last reference may leave the dentry cached.
bool dentry_can_stay_unused(dentry* d)
{
    if (d_unhashed(d) || (d->d_flags & DENTRY_DISCONNECTED))
        return false;
    if ((d->d_flags & DENTRY_HAS_DELETE_OP) && d->d_op->want_delete(d))
        return false;
    return true;
}

// ---- shrink lists ----------------------------------------------------------------------------

// The parent of a dentry about to be killed from a shrink list loses the child's reference;
// a parent left unused joins the same list, so emptying a directory makes it a candidate too.
void parent_put_to_list(dentry* parent, list_head* list)
{
    if (parent->d_flags & DENTRY_ON_SHRINK_LIST) {
        parent->d_count--;
        return;
    }
    if (parent->d_flags & DENTRY_ON_LRU)
        d_lru_del(parent);
    if (--parent->d_count == 0)
        d_shrink_add(parent, list);
}

void kill_shrink_list(list_head* list)
{
    while (!list_empty(list)) {
        dentry* d = container_of(list->prev, &dentry::d_lru);
        d_shrink_del(d);
        if (d->d_count) {
            if (d->d_count == DENTRY_DEAD_COUNT && (d->d_flags & DENTRY_MAY_FREE))
                dentry_free(d);
            continue;
        }
        // The kill hands us the parent's reference; put it back through the list instead.
        dentry* parent = dentry_kill(d);
        if (parent)
            parent_put_to_list(parent, list);
    }
}

lru_status dentry_lru_isolate(list_head* item, list_lru_one* lru, spinlock_t* lock, void* arg)
{
    dentry* d = container_of(item, &dentry::d_lru);
    if (d->d_count) {
        d_lru_isolate(lru, d);
        return LRU_REMOVED;
    }
    if (d->d_flags & DENTRY_REFERENCED) {
        d->d_flags &= ~DENTRY_REFERENCED;
        return LRU_ROTATE;
    }
    d_lru_shrink_move(lru, d, static_cast<list_head*>(arg));
    return LRU_REMOVED;
}

lru_status dentry_lru_isolate_all(list_head* item, list_lru_one* lru, spinlock_t* lock,
                                  void* arg)
{
    d_lru_shrink_move(lru, container_of(item, &dentry::d_lru), static_cast<list_head*>(arg));
    return LRU_REMOVED;
}

// ---- subtree walks -------------------------------------------------------------------------

enum class walk_verdict : int {
    cont = 0,       // descend
    quit = 1,
    cont_norestart = 2,
    skip = 3,       // not into this dentry's children
};

// Depth first over the children lists; cursors are passed over. Renames are not yet
// possible in this kernel, so one pass is always a consistent one.
template <typename F>
void d_walk(dentry* top, F&& enter)
{
    walk_verdict v = enter(top);
    if (v == walk_verdict::quit || v == walk_verdict::skip)
        return;
    dentry* this_parent = top;
    list_head* next = this_parent->d_children.next;
    for (;;) {
        while (next != &this_parent->d_children) {
            dentry* d = container_of(next, &dentry::d_sibling);
            next = next->next;
            if (d->d_flags & DENTRY_CURSOR)
                continue;
            v = enter(d);
            if (v == walk_verdict::quit)
                return;
            if (v == walk_verdict::skip)
                continue;
            if (!list_empty(&d->d_children)) {
                this_parent = d;
                next = d->d_children.next;
            }
        }
        if (this_parent == top)
            return;
        // Back up to the parent, past siblings killed meanwhile.
        dentry* child = this_parent;
        this_parent = child->d_parent;
        next = child->d_sibling.next;
        while (next != &this_parent->d_children &&
               (container_of(next, &dentry::d_sibling)->d_flags & DENTRY_KILLED))
            next = next->next;
    }
}

// Collects every unused dentry below `top` that no other pass holds onto `list`.
void collect_unused_below(dentry* top, list_head* list)
{
    d_walk(top, [&](dentry* d) {
        if (d == top || (d->d_flags & DENTRY_ON_SHRINK_LIST))
            return walk_verdict::cont;
        if (d->d_flags & DENTRY_ON_LRU)
            d_lru_del(d);
        if (!d->d_count)
            d_shrink_add(d, list);
        return walk_verdict::cont;
    });
}

// The teardown of one tree at unmount: whatever is still referenced is reported and left.
void umount_check_and_drop(dentry* top)
{
    shrink_dcache_parent(top);
    d_walk(top, [&](dentry* d) {
        if (!list_empty(&d->d_children))
            return walk_verdict::cont;
        if (d == top && d->d_count == 1)
            return walk_verdict::cont;
        superblock* sb = d->d_sb;
        pr_err("BUG: Dentry %p{i=%lx,n=%pd}  still in use (%d) [unmount of %s %s]\n", d,
               d->d_inode ? static_cast<unsigned long>(d->d_inode->i_ino) : 0ul, d, d->d_count,
               sb->s_type ? sb->s_type->name : "", sb->s_id);
        WARN_ON(1);
        return walk_verdict::cont;
    });
    __d_drop(top);
    dput(top);
}

}  // namespace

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

// ---- set-up ----------------------------------------------------------------------------------

int dcache_init(unsigned buckets_log2)
{
    if (!dentry_cache) {
        dentry_cache = kmem_cache_create("dentry", sizeof(dentry), 8,
                                         SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT, nullptr);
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
    }
    return 0;
}

// ---- allocation ------------------------------------------------------------------------------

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

    if (sb && sb->s_d_op)
        d_set_d_op(d, sb->s_d_op);
    if (d->d_op && d->d_op->init_entry && d->d_op->init_entry(d)) {
        if (!dname_is_inline(d))
            kfree(long_name_of(d));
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
    WARN_ON_ONCE(d->d_flags & DENTRY_OP_FLAGS);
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
    if (inode)
        dentry_set_inode(d, inode);
    dentry_hash_insert(d);
}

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

void d_tmpfile(dentry* d, inode* inode)
{
    drop_nlink(inode);
    BUG_ON(!dname_is_inline(d) || !d_unhashed(d) || !hlist_unlinked(&d->d_alias_link));
    d->d_name.len =
        static_cast<u32>(snprintf(d->d_short_name, DENTRY_INLINE_NAME_LEN, "#%llu",
                                  static_cast<unsigned long long>(inode->i_ino)));
    d_instantiate(d, inode);
}

// ---- aliases ---------------------------------------------------------------------------------

dentry* d_find_any_alias(inode* inode)
{
    if (hlist_is_empty(&inode->i_dentry))
        return nullptr;
    return dget(container_of(inode->i_dentry.first, &dentry::d_alias_link));
}

dentry* d_find_alias(inode* inode)
{
    if (S_ISDIR(inode->i_mode))
        return d_find_any_alias(inode);
    for (dentry* d : hlist_entries(&inode->i_dentry, &dentry::d_alias_link)) {
        if (!d_unhashed(d))
            return dget(d);
    }
    return nullptr;
}

namespace {

// An anonymous dentry for an inode found without a path: its existing alias when it has one
// (the caller's inode reference then goes), else a new one, disconnected, or chained as an
// extra root of the superblock.
dentry* obtain_anon_dentry(inode* inode, bool disconnected)
{
    if (!inode)
        return ERR_PTR<dentry>(-ESTALE);
    if (IS_ERR(inode))
        return reinterpret_cast<dentry*>(inode);
    dentry* res = d_find_any_alias(inode);
    if (res) {
        iput(inode);
        return res;
    }
    dentry* tmp = d_alloc_anon(inode->i_sb);
    if (!tmp) {
        iput(inode);
        return ERR_PTR<dentry>(-ENOMEM);
    }
    dentry_set_inode(tmp, inode);
    if (disconnected)
        tmp->d_flags |= DENTRY_DISCONNECTED;
    else
        hlist_push_front(&tmp->d_hash, &inode->i_sb->s_roots);
    return tmp;
}

}  // namespace

dentry* d_obtain_alias(inode* inode)
{
    return obtain_anon_dentry(inode, true);
}

dentry* d_obtain_root(inode* inode)
{
    return obtain_anon_dentry(inode, false);
}

dentry* d_instantiate_anon(dentry* d, inode* inode)
{
    dentry* res = d_find_any_alias(inode);
    if (res) {
        iput(inode);
        dput(d);
        return res;
    }
    dentry_set_inode(d, inode);
    d->d_flags |= DENTRY_DISCONNECTED;
    return d;
}

bool is_subdir(const dentry* new_dentry, const dentry* ancestor)
{
    for (const dentry* d = new_dentry;; d = d->d_parent) {
        if (d == ancestor)
            return true;
        if (d_is_root(d))
            return false;
    }
}

// ---- lookup ----------------------------------------------------------------------------------

dentry* d_lookup(const dentry* parent, const hashed_name* name)
{
    for (dentry* d : hlist_entries(d_hash_bucket(name->hash), &dentry::d_hash)) {
        if (d->d_name.hash != name->hash || d->d_parent != parent || d_unhashed(d))
            continue;
        if (parent->d_flags & DENTRY_HAS_COMPARE_OP) {
            if (parent->d_op->compare_name(d, d->d_name.len, d->d_name.name, name))
                continue;
        } else if (d->d_name.len != name->len || memcmp(d->d_name.name, name->name, name->len)) {
            continue;
        }
        d->d_count++;
        return d;
    }
    return nullptr;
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
    BUG_ON(parent->d_count <= 0 && parent != d);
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
        if (dentry_can_stay_unused(d)) {
            d->d_count = 0;
            if (!(d->d_flags & DENTRY_ON_LRU))
                d_lru_add(d);
            else
                d->d_flags |= DENTRY_REFERENCED;
            preempt_enable();
            return;
        }
        WARN_ON_ONCE(d->d_flags & DENTRY_IN_LOOKUP);
        dentry* parent = dentry_kill(d);
        preempt_enable();
        d = parent;
    }
}

// ---- reclaim and teardown --------------------------------------------------------------------

long prune_super_dentries(superblock* sb, shrink_control* sc)
{
    list_head dispose = list_head_init(dispose);
    unsigned long nr = sc->nr_to_scan;
    unsigned long freed = list_lru_walk_one(&sb->s_dentry_lru, sc->nid, sc->memcg,
                                            dentry_lru_isolate, &dispose, &nr);
    kill_shrink_list(&dispose);
    return static_cast<long>(freed);
}

void shrink_dcache_sb(superblock* sb)
{
    do {
        list_head dispose = list_head_init(dispose);
        unsigned long nr = DENTRY_SHRINK_BATCH;
        list_lru_walk_node(&sb->s_dentry_lru, 0, dentry_lru_isolate_all, &dispose, &nr);
        kill_shrink_list(&dispose);
    } while (list_lru_count_node(&sb->s_dentry_lru, 0) > 0);
}

void shrink_dcache_parent(dentry* parent)
{
    // What remains after a pass that collected nothing is referenced, or sits on another
    // pass's list, which frees it.
    for (;;) {
        list_head dispose = list_head_init(dispose);
        collect_unused_below(parent, &dispose);
        if (list_empty(&dispose))
            return;
        kill_shrink_list(&dispose);
        cond_resched();
    }
}

// ---- "dentry-state" -----------------------------------------------------------------------

namespace {

// Total, unused, the age limit, want-pages, negative unused and a spare word. Ints, which the
// integer-vector handler reads; the counts never come near their limit on this machine.
int dentry_state[6] = {0, 0, 45, 0, 0, 0};

int clamped(long v)
{
    return v < 0 ? 0 : static_cast<int>(v);
}

}  // namespace

int dentry_state_handler(const sysctl_table* table, int write, void __user* buffer,
                         size_t* lenp, s64* ppos)
{
    dentry_state[0] = clamped(dentry_stat.nr_dentry);
    dentry_state[1] = clamped(dentry_stat.nr_unused);
    dentry_state[4] = clamped(dentry_stat.nr_negative);
    return proc_dointvec(table, write, buffer, lenp, ppos);
}

sysctl_table dcache_sysctl_table[] = {
    {"dentry-state", dentry_state, sizeof(dentry_state), 0444, nullptr, dentry_state_handler,
     nullptr, nullptr, nullptr},
    {},
};

void d_invalidate(dentry* d)
{
    if (d_unhashed(d))
        return;
    __d_drop(d);
    if (!d->d_inode)
        return;
    // No mounts can sit below it yet: freeing the unused subtree is all there is.
    shrink_dcache_parent(d);
}

void d_genocide(dentry* root)
{
    d_walk(root, [&](dentry* d) {
        if (d == root)
            return walk_verdict::cont;
        if (d_unhashed(d) || !d->d_inode)
            return walk_verdict::skip;
        if (!(d->d_flags & DENTRY_GENOCIDE_SEEN)) {
            d->d_flags |= DENTRY_GENOCIDE_SEEN;
            d->d_count--;
        }
        return walk_verdict::cont;
    });
}

void shrink_dentries_for_umount(superblock* sb)
{
    if (down_read_trylock(&sb->s_umount)) {
        pr_warn("s_umount should've been locked\n");
        WARN_ON(1);
        up_read(&sb->s_umount);
    }
    dentry* root = sb->s_root;
    sb->s_root = nullptr;
    if (root)
        umount_check_and_drop(root);
    while (!hlist_is_empty(&sb->s_roots)) {
        dentry* d = dget(container_of(sb->s_roots.first, &dentry::d_hash));
        umount_check_and_drop(d);
    }
}

}  // namespace varnu

namespace varnu {

void shrink_dentry_list(list_head* list)
{
    kill_shrink_list(list);
}

}  // namespace varnu
