// Reclaim of unused dentries (the superblock's LRU and the private shrink lists), the subtree
// walk behind shrinking, invalidation, unpinning and the unmount teardown, the "dentry-state"
// counters, and the parallel lookup that lets concurrent lookups of one new name wait for a
// single directory lookup.
//
// A dentry is on its superblock's LRU exactly when DENTRY_ON_LRU is set and
// DENTRY_ON_SHRINK_LIST clear; on a shrink list it has both and still counts as unused. A
// shrink list belongs to one pass (on its stack); a dentry killed while on someone's list is
// only marked DENTRY_MAY_FREE and that list's pass frees it.
#include <varnu/dcache.h>

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/list_lru.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/shrinker.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/sysctl.h>
#include <varnu/wait.h>

#include "dcache_internal.h"
#include "mount.h"

namespace varnu {

// ---- the LRU and the shrink lists ------------------------------------------------------------
//
// Each step checks the two list bits it expects and warns once when they differ, then goes on.

namespace {

constexpr u32 LRU_BITS = DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST;
constexpr unsigned long DENTRY_SHRINK_BATCH = 1024;

bool lru_bits_are(const dentry* d, u32 expected)
{
    return (d->d_flags & LRU_BITS) == expected;
}

// Inside an LRU walk: the list service's lock is held and the item leaves through `lru`.
void d_lru_isolate(list_lru_one* lru, dentry* d)
{
    WARN_ON_ONCE(!lru_bits_are(d, DENTRY_ON_LRU));
    d->d_flags &= ~DENTRY_ON_LRU;
    dentry_stat.nr_unused--;
    if (d_is_negative(d))
        dentry_stat.nr_negative--;
    list_lru_isolate(lru, &d->d_lru);
}

// From the LRU to a shrink list: it leaves the negative count but stays unused.
void d_lru_shrink_move(list_lru_one* lru, dentry* d, list_head* list)
{
    WARN_ON_ONCE(!lru_bits_are(d, DENTRY_ON_LRU));
    d->d_flags |= DENTRY_ON_SHRINK_LIST;
    if (d_is_negative(d))
        dentry_stat.nr_negative--;
    list_lru_isolate_move(lru, &d->d_lru, list);
}

void d_shrink_add(dentry* d, list_head* list)
{
    WARN_ON_ONCE(!lru_bits_are(d, 0));
    d->d_flags |= LRU_BITS;
    dentry_stat.nr_unused++;
    list_push_front(&d->d_lru, list);
}

void d_shrink_del(dentry* d)
{
    WARN_ON_ONCE(!lru_bits_are(d, LRU_BITS));
    list_unlink_init(&d->d_lru);
    d->d_flags &= ~LRU_BITS;
    dentry_stat.nr_unused--;
}

}  // namespace

void d_lru_add(dentry* d)
{
    WARN_ON_ONCE(!lru_bits_are(d, 0));
    d->d_flags |= DENTRY_ON_LRU;
    dentry_stat.nr_unused++;
    if (d_is_negative(d))
        dentry_stat.nr_negative++;
    WARN_ON_ONCE(!list_lru_add(&d->d_sb->s_dentry_lru, &d->d_lru));
}

void d_lru_del(dentry* d)
{
    WARN_ON_ONCE(!lru_bits_are(d, DENTRY_ON_LRU));
    d->d_flags &= ~DENTRY_ON_LRU;
    dentry_stat.nr_unused--;
    if (d_is_negative(d))
        dentry_stat.nr_negative--;
    WARN_ON_ONCE(!list_lru_del(&d->d_sb->s_dentry_lru, &d->d_lru));
}

namespace {

// A dentry whose count the caller takes from 1 to 0 without dput's verdict: one that dput
// would keep is kept (count 0, on the LRU), one it would kill goes onto `list`.
void put_to_list_at_zero(dentry* d, list_head* list)
{
    if (d->d_flags & DENTRY_ON_SHRINK_LIST) {
        d->d_count--;
        return;
    }
    if (d->d_flags & DENTRY_ON_LRU)
        d_lru_del(d);
    if (--d->d_count == 0)
        d_shrink_add(d, list);
}

// Kills a dentry taken off a shrink list; its parent's reference, which the kill hands over,
// is put to the same list, so emptying a directory makes it a candidate in the same pass.
void shrink_kill(dentry* d, list_head* list)
{
    dentry* parent = dentry_kill(d);
    if (parent)
        put_to_list_at_zero(parent, list);
}

lru_status dentry_lru_isolate(list_head* item, list_lru_one* lru, spinlock*, void* arg)
{
    dentry* d = container_of(item, &dentry::d_lru);
    if (d->d_count) {
        d_lru_isolate(lru, d);  // reused since: it leaves the LRU, not the cache
        return LRU_REMOVED;
    }
    if (d->d_flags & DENTRY_REFERENCED) {
        d->d_flags &= ~DENTRY_REFERENCED;
        return LRU_ROTATE;
    }
    d_lru_shrink_move(lru, d, static_cast<list_head*>(arg));
    return LRU_REMOVED;
}

lru_status dentry_lru_isolate_all(list_head* item, list_lru_one* lru, spinlock*, void* arg)
{
    d_lru_shrink_move(lru, container_of(item, &dentry::d_lru), static_cast<list_head*>(arg));
    return LRU_REMOVED;
}

}  // namespace

void shrink_dentry_list(list_head* list)
{
    while (!list_empty(list)) {
        dentry* d = container_of(list->prev, &dentry::d_lru);
        d_shrink_del(d);
        if (d->d_count) {
            // Killed meanwhile (ours to free), or reused (left alone).
            if (d->d_count == DENTRY_DEAD_COUNT && (d->d_flags & DENTRY_MAY_FREE))
                dentry_free(d);
            continue;
        }
        shrink_kill(d, list);
    }
}

void dentry_put_to_list(dentry* d, list_head* list)
{
    if (!d)
        return;
    if (d->d_count > 1) {
        d->d_count--;
        return;
    }
    if (dentry_keep_unused(d))
        return;
    put_to_list_at_zero(d, list);
}

long prune_super_dentries(superblock* sb, shrink_control* sc)
{
    list_head dispose = list_head_init(dispose);
    unsigned long nr = sc->nr_to_scan;
    unsigned long freed = list_lru_walk_one(&sb->s_dentry_lru, sc->nid, sc->memcg,
                                            dentry_lru_isolate, &dispose, &nr);
    shrink_dentry_list(&dispose);
    return static_cast<long>(freed);
}

void shrink_dcache_sb(superblock* sb)
{
    do {
        list_head dispose = list_head_init(dispose);
        unsigned long nr = DENTRY_SHRINK_BATCH;
        list_lru_walk_node(&sb->s_dentry_lru, 0, dentry_lru_isolate_all, &dispose, &nr);
        shrink_dentry_list(&dispose);
    } while (list_lru_count_node(&sb->s_dentry_lru, 0) > 0);
}

// ---- subtree walks ---------------------------------------------------------------------------

namespace {

enum class walk_verdict : int {
    cont = 0,            // descend
    quit = 1,
    cont_norestart = 2,  // continue, and do not repeat the walk after a rename
    skip = 3,            // not into this dentry's children
};

// Depth first over the children lists from `top`, cursors passed over. The walk is lock-free
// against renames: when dentry_rename_seq moved during a pass the pass is abandoned and, while
// restarting is allowed, repeated with the writers kept out. `enter` may be called again for
// dentries of the abandoned pass; `restart` resets what it gathered.
template <typename Enter, typename Restart>
void d_walk(dentry* top, Enter&& enter, Restart&& restart)
{
    unsigned seq = 0;
    bool retry = true;
again:
    read_seqbegin_or_lock(&dentry_rename_seq, &seq);
    {
        dentry* this_parent = top;
        walk_verdict v = enter(top);
        if (v == walk_verdict::cont_norestart) {
            retry = false;
            v = walk_verdict::cont;
        }
        if (v == walk_verdict::quit || v == walk_verdict::skip)
            goto out;
        list_head* next = this_parent->d_children.next;
        for (;;) {
            while (next != &this_parent->d_children) {
                dentry* d = container_of(next, &dentry::d_sibling);
                next = next->next;
                if (d->d_flags & DENTRY_CURSOR)
                    continue;
                v = enter(d);
                if (v == walk_verdict::cont_norestart) {
                    retry = false;
                    v = walk_verdict::cont;
                }
                if (v == walk_verdict::quit)
                    goto out;
                if (v == walk_verdict::skip)
                    continue;
                if (!list_empty(&d->d_children)) {
                    this_parent = d;
                    next = d->d_children.next;
                }
            }
            if (this_parent == top)
                break;
            // Back up to the parent, past siblings killed meanwhile.
            dentry* child = this_parent;
            this_parent = child->d_parent;
            next = child->d_sibling.next;
            if (need_seqretry(&dentry_rename_seq, seq))
                goto rename_retry;
            while (next != &this_parent->d_children &&
                   (container_of(next, &dentry::d_sibling)->d_flags & DENTRY_KILLED))
                next = next->next;
        }
        if (need_seqretry(&dentry_rename_seq, seq))
            goto rename_retry;
    }
out:
    done_seqretry(&dentry_rename_seq, seq);
    return;

rename_retry:
    done_seqretry(&dentry_rename_seq, seq);
    if (!retry)
        return;
    seq = 1;
    restart();
    goto again;
}

template <typename Enter>
void d_walk(dentry* top, Enter&& enter)
{
    d_walk(top, enter, [] {});
}

// What a shrinking pass gathers: the unused dentries below the top on its own list, the
// number of those it found (its own or on other passes' lists), and a victim found in the
// second kind of walk.
struct select_data {
    dentry* start;
    list_head dispose;
    long found;
    dentry* victim;
};

walk_verdict select_collect(select_data* data, dentry* d)
{
    if (d == data->start)
        return walk_verdict::cont;
    if (d->d_flags & DENTRY_ON_SHRINK_LIST) {
        data->found++;
    } else {
        if (d->d_flags & DENTRY_ON_LRU)
            d_lru_del(d);
        if (!d->d_count) {
            d_shrink_add(d, &data->dispose);
            data->found++;
        }
    }
    // Once something is gathered, a pending reschedule ends the pass early; the pass must not
    // repeat after a rename either, having moved entries to its list.
    if (!list_empty(&data->dispose))
        return need_resched() ? walk_verdict::quit : walk_verdict::cont_norestart;
    return walk_verdict::cont;
}

walk_verdict select_collect2(select_data* data, dentry* d)
{
    if (d == data->start)
        return walk_verdict::cont;
    if (d->d_flags & DENTRY_ON_SHRINK_LIST) {
        if (!d->d_count) {
            data->victim = d;
            return walk_verdict::quit;
        }
    } else {
        if (d->d_flags & DENTRY_ON_LRU)
            d_lru_del(d);
        if (!d->d_count)
            d_shrink_add(d, &data->dispose);
    }
    if (!list_empty(&data->dispose))
        return need_resched() ? walk_verdict::quit : walk_verdict::cont_norestart;
    return walk_verdict::cont;
}

}  // namespace

void shrink_dcache_parent(dentry* parent)
{
    for (;;) {
        select_data data = {parent, {}, 0, nullptr};
        list_init(&data.dispose);
        d_walk(parent, [&](dentry* d) { return select_collect(&data, d); },
               [&] { data.found = 0; });
        if (!list_empty(&data.dispose)) {
            shrink_dentry_list(&data.dispose);
            continue;
        }
        cond_resched();
        if (!data.found)
            break;
        // What is left sits on other passes' lists: take one that is unused from there.
        data.victim = nullptr;
        d_walk(parent, [&](dentry* d) { return select_collect2(&data, d); });
        if (data.victim) {
            // Killed on the other pass's list: that pass frees it (DENTRY_MAY_FREE).
            shrink_kill(data.victim, &data.dispose);
        }
        shrink_dentry_list(&data.dispose);
    }
}

void d_invalidate(dentry* d)
{
    if (d_unhashed(d))
        return;
    __d_drop(d);
    if (!d->d_inode)
        return;
    shrink_dcache_parent(d);
    bool detached = false;
    for (;;) {
        dentry* victim = nullptr;
        d_walk(d, [&](dentry* c) {
            if (d_mountpoint(c)) {
                victim = dget(c);
                return walk_verdict::quit;
            }
            return walk_verdict::cont;
        });
        if (!victim)
            break;
        mount_detach_all_on(victim);
        detached = true;
        dput(victim);
    }
    if (detached)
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

bool path_has_submounts(const path* parent)
{
    bool found = false;
    d_walk(parent->dentry, [&](dentry* d) {
        if (!d_mountpoint(d))
            return walk_verdict::cont;
        // A mount being torn down no longer counts.
        mount* m = mount_hash_find(parent->mnt, d);
        if (m && !(m->mnt.mnt_flags & MFLAG_SYNC_UMOUNT)) {
            found = true;
            return walk_verdict::quit;
        }
        return walk_verdict::cont;
    }, [&] { found = false; });
    return found;
}

void d_prune_aliases(inode* inode)
{
    bool killed;
    do {
        killed = false;
        for (dentry* d : hlist_entries(&inode->i_dentry, &dentry::d_alias_link)) {
            if (d->d_count)
                continue;
            // An alias on someone's shrink list is theirs to free once killed.
            dentry* parent = dentry_kill(d);
            if (parent)
                dput(parent);
            killed = true;
            break;  // the alias list changed: start over
        }
    } while (killed);
}

// ---- the unmount teardown --------------------------------------------------------------------

namespace {

// One tree: what is still referenced is reported and left allocated.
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

// ---- "dentry-state" --------------------------------------------------------------------------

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

// ---- parallel lookup -------------------------------------------------------------------------

namespace {

constexpr unsigned PENDING_LOOKUP_BITS = 10;
hlist_head pending_lookup_table[1u << PENDING_LOOKUP_BITS];

hlist_head* pending_bucket(const dentry* parent, u32 hash)
{
    u32 key = static_cast<u32>(reinterpret_cast<uintptr_t>(parent) / 32) + hash;
    return &pending_lookup_table[(key * 0x61c88647u) >> (32 - PENDING_LOOKUP_BITS)];
}

}  // namespace

dentry* d_alloc_parallel(dentry* parent, const hashed_name* name, wait_queue_head* wq)
{
    dentry* fresh = d_alloc(parent, name);
    if (!fresh)
        return ERR_PTR<dentry>(-ENOMEM);
    inode* dir = parent->d_inode;
    hlist_head* bucket = pending_bucket(parent, name->hash);
retry:
    unsigned dir_seq = READ_ONCE(dir->i_dir_seq);
    unsigned rename_seq = read_seqbegin(&dentry_rename_seq);
    {
        unsigned d_seq;
        dentry* d = dentry_lookup_rcu(parent, name, &d_seq);
        if (d) {
            if (d->d_count < 0)
                goto retry;
            d->d_count++;
            if (READ_ONCE(d->d_seq) != d_seq) {
                dput(d);
                goto retry;
            }
            dput(fresh);
            return d;
        }
    }
    if (read_seqretry(&dentry_rename_seq, rename_seq) || (dir_seq & 1) ||
        READ_ONCE(dir->i_dir_seq) != dir_seq)
        goto retry;

    for (dentry* d : hlist_entries(bucket, &dentry::d_pending_link)) {
        if (d->d_name.hash != name->hash || d->d_parent != parent ||
            !dentry_name_matches(parent, d, name))
            continue;
        if (d->d_count < 0)
            goto retry;
        d->d_count++;
        wait_event(d->d_wait, [d] { return !d_in_lookup(d); });
        // The lookup ended: its result is ours unless the entry moved or went meanwhile.
        if (d->d_name.hash != name->hash || d->d_parent != parent || d_unhashed(d) ||
            !dentry_name_matches(parent, d, name)) {
            dput(d);
            goto retry;
        }
        dput(fresh);
        return d;
    }
    fresh->d_flags |= DENTRY_IN_LOOKUP;
    fresh->d_wait = wq;
    hlist_push_front(&fresh->d_pending_link, bucket);
    return fresh;
}

void __d_lookup_done(dentry* d)
{
    wait_queue_head* wq = d->d_wait;
    d->d_flags &= ~DENTRY_IN_LOOKUP;
    hlist_unlink_init(&d->d_pending_link);
    if (wq)
        wake_up_all(wq);
    d->d_wait = nullptr;
    list_init(&d->d_lru);
    hlist_link_init(&d->d_alias_link);
}

}  // namespace varnu
