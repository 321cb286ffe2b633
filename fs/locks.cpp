// Advisory file locks: the lock records, POSIX and OFD byte ranges with their merging and
// splitting, whole-file flock locks, the queues of blocked requests and POSIX deadlock
// detection.
//
// Lock order: locks_rwsem (read) -> a context's lc_lock -> waiters_lock. The applying paths
// allocate their spare records before taking any of them, so a critical section never
// allocates. A blocked request is linked under waiters_lock into the fl_waiters tree of what
// it waits for and sleeps, with no lock held, on its own fl_wait until its fl_waiter_entry is
// empty; fl_waiting_for is cleared with release ordering only after the request was taken
// out of the tree, so a sleeper that reads it null with acquire ordering sees the removal.
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/filelock.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>

#include "locks_internal.h"

namespace varnu {

namespace locks_detail {

hlist_head all_locks_list;
// One lock serves every inode, because a chain of waiting owners, which the deadlock walk follows,
// can run from one file to another.
spinlock waiters_lock;
percpu_rwsem locks_rwsem;

}  // namespace locks_detail

using namespace locks_detail;

namespace {

kmem_cache* flctx_cache;
kmem_cache* filelock_cache;

// Blocked POSIX requests by owner: the deadlock walk finds what an owner waits for without
// scanning every blocked request.
constexpr unsigned BLOCKED_HASH_BITS = 7;
// 1 << 7 gives 128 buckets. Entries go in and out under waiters_lock, and different owners may
// share a bucket, so a lookup must still compare fl_owner.
hlist_head blocked_waiters_hash[1u << BLOCKED_HASH_BITS];

unsigned blocked_hash(const void* owner)
{
    // The shift by 25 keeps the top 7 bits of the 32-bit product, so the index stays in 0..127. An
    // owner whose low 32 bits are 0x40 lands in bucket 57.
    return (u32(reinterpret_cast<unsigned long>(owner)) * 0x61C88647u) >> (32 - BLOCKED_HASH_BITS);
}

// How far the deadlock walk follows the chain of owners.
constexpr int MAX_DEADLOCK_STEPS = 12;

bool is_posix_not_ofd(const file_lock* fl)
{
    // Both flags are tested at once: a record that carries LOCKF_OFD as well as LOCKF_POSIX gives
    // false.
    return (fl->fl_flags & (LOCKF_POSIX | LOCKF_OFD)) == LOCKF_POSIX;
}

void blocked_hash_add(file_lock* waiter)
{
    // A blocked request is linked through the same fl_global_entry that lock_insert uses for a
    // held lock, so a record can be in this hash or in all_locks_list, but not in both.
    hlist_push_front(&waiter->fl_global_entry, &blocked_waiters_hash[blocked_hash(waiter->fl_owner)]);
}

void blocked_hash_del(file_lock* waiter)
{
    // lock_attach_waiter hashes a waiter only behind a POSIX, non-OFD blocker, so many waiters
    // reach this point without ever having been hashed.
    if (!hlist_unlinked(&waiter->fl_global_entry))
        hlist_unlink_init(&waiter->fl_global_entry);
}

// Takes the request out of its blocker's list, under waiters_lock.
void lock_detach_waiter(file_lock* waiter)
{
    blocked_hash_del(waiter);
    list_unlink_init(&waiter->fl_waiter_entry);
    // This store must come last: once fl_waiting_for reads null, locks_delete_block may return
    // without taking waiters_lock, and the owner of the record may then reuse or free it.
    smp_store_release(&waiter->fl_waiting_for, nullptr);
}

// Moves old's waiters to the front of new's list: new replaces old in the context.
void lock_move_waiters(file_lock* new_fl, file_lock* old)
{
    // The unlocked test spares the global lock in the common case. Both callers here hold the
    // context's lc_lock, under which the applying paths queue new waiters.
    if (list_empty(&old->fl_waiters))
        return;
    spin_lock_guard g(&waiters_lock);
    // Only direct waiters are redirected. Requests queued deeper point at their own parent, which
    // does not change. Nobody is woken, since the new record stands for the same lock.
    for (file_lock* w : list_entries(&old->fl_waiters, &file_lock::fl_waiter_entry))
        w->fl_waiting_for = new_fl;
    list_join_front_init(&old->fl_waiters, &new_fl->fl_waiters);
}

bool posix_ranges_conflict(const file_lock* request, const file_lock* lock)
{
    // Locks of one owner never conflict; posix_lock_apply merges, replaces or splits them instead.
    if (request->fl_owner == lock->fl_owner)
        return false;
    // Both ends are inclusive: 0..99 and 100..199 are disjoint, while 0..100 and 100..199 share
    // byte 100.
    if (lock->fl_last < request->fl_first || request->fl_last < lock->fl_first)
        return false;
    return request->fl_type == LOCK_TYPE_WRITE || lock->fl_type == LOCK_TYPE_WRITE;
}

bool flock_pair_conflicts(const file_lock* request, const file_lock* lock)
{
    // The open file is the owner of a flock lock, so a request through the same one is a
    // conversion and not a conflict.
    if (request->fl_filp == lock->fl_filp)
        return false;
    if ((request->fl_type & FLOCK_MAND) || (lock->fl_type & FLOCK_MAND))
        return false;
    return request->fl_type == LOCK_TYPE_WRITE || lock->fl_type == LOCK_TYPE_WRITE;
}

// The blocked POSIX request of an owner, if any (under waiters_lock).
file_lock* owner_blocked_request(const void* owner)
{
    for (file_lock* w : hlist_entries(&blocked_waiters_hash[blocked_hash(owner)], &file_lock::fl_global_entry))
        if (w->fl_owner == owner)
            return w;
    return nullptr;
}

// Whether queueing request behind blocker would close a cycle of owners waiting for each
// other. Bounded: a chain longer than the walk is taken as no deadlock.
bool posix_would_deadlock(const file_lock* request, const file_lock* blocker)
{
    // Each round goes from an owner to its blocked request, then to the lock at the root of that
    // wait, then to that lock's owner. If A waits for B's lock and B now asks for a lock of A, the
    // walk starts at A, finds A's request, reaches B's lock, and reports a deadlock because B is
    // the requester.
    const void* owner = blocker->fl_owner;
    int steps = MAX_DEADLOCK_STEPS;
    for (;;) {
        file_lock* w = owner_blocked_request(owner);
        if (!w)
            return false;
        // A request may be queued behind another blocked request, so the links are followed up to
        // the record that waits for nothing, which is the held lock.
        while (w->fl_waiting_for)
            w = w->fl_waiting_for;
        // The count is tested before the owner is compared, so with 12 steps at most 11 owners are
        // compared. The limit also ends the walk when it enters a cycle that does not include the
        // requester.
        if (--steps == 0)
            return false;
        owner = w->fl_owner;
        if (owner == request->fl_owner)
            return true;
    }
}

// Works in three stages under lc_lock: look for a conflict with other owners, walk the owner's own
// locks to merge or replace them, then trim what sticks out on either side. Returns 0,
// LOCK_DEFERRED when the request was queued, or a negative error. The range in the caller's
// request may be widened by merging, so it need not hold its old values afterwards.
int posix_lock_apply(inode* ino, file_lock* request, file_lock* conflock)
{
    file_lock_ctx* ctx = lock_ctx_get(ino, request->fl_type);
    if (!ctx)
        return request->fl_type == LOCK_TYPE_UNLOCK ? 0 : -ENOMEM;

    // A set can add one lock and a split one more; an unlock of everything adds none.
    file_lock* spare = nullptr;
    file_lock* spare2 = nullptr;
    if (!(request->fl_flags & LOCKF_ACCESS) &&
        (request->fl_type != LOCK_TYPE_UNLOCK || request->fl_first != 0 ||
         request->fl_last != LOCK_EOF_OFFSET)) {
        // A failed allocation is not an error yet: a merge or a plain trim needs no new record.
        // The null is checked only where a record is really used, and gives -ENOLCK there.
        spare = locks_alloc_lock();
        spare2 = locks_alloc_lock();
    }

    // Removed locks are parked here and freed after both locks are dropped, so the release_private
    // and put_owner callbacks run outside the critical section.
    list_head dispose;
    list_init(&dispose);
    int error = 0;
    percpu_down_read(&locks_rwsem);
    spin_lock(&ctx->lc_lock);

    if (request->fl_type != LOCK_TYPE_UNLOCK) {
        for (file_lock* fl : list_entries(&ctx->lc_posix, &file_lock::fl_ctx_entry)) {
            if (!posix_ranges_conflict(request, fl))
                continue;
            if (conflock)
                locks_copy_conflock(conflock, fl);
            error = -EAGAIN;
            if (!(request->fl_flags & LOCKF_SLEEP))
                goto out;
            // Held across both the deadlock check and the queueing. Otherwise two requests could
            // each pass the check and then close a cycle together.
            spin_lock(&waiters_lock);
            // Requests queued behind this one re-evaluate against what it now waits for.
            lock_wake_waiters(request);
            if (!(request->fl_flags & LOCKF_OFD) && posix_would_deadlock(request, fl)) {
                error = -EDEADLK;
            } else {
                error = LOCK_DEFERRED;
                lock_attach_waiter(fl, request, posix_ranges_conflict);
            }
            spin_unlock(&waiters_lock);
            goto out;
        }
    }

    // A request with LOCKF_ACCESS only asks whether the lock could be granted, so it ends here
    // without changing the list.
    if (request->fl_flags & LOCKF_ACCESS)
        goto out;

    {
        // The owner's locks are contiguous and ascending: walk them from the first.
        list_head* pos = ctx->lc_posix.next;
        // If the owner has no lock yet, pos ends at the list head, and inserting before the head
        // appends at the tail.
        while (pos != &ctx->lc_posix && list_entry(pos, &file_lock::fl_ctx_entry)->fl_owner != request->fl_owner)
            pos = pos->next;

        bool added = false;
        file_lock* left = nullptr;
        file_lock* right = nullptr;
        while (pos != &ctx->lc_posix) {
            file_lock* fl = list_entry(pos, &file_lock::fl_ctx_entry);
            if (fl->fl_owner != request->fl_owner)
                break;
            // Fetched before lock_remove can take this entry off the list.
            list_head* next = pos->next;
            if (fl->fl_type == request->fl_type) {
                // Touching or overlapping ranges of one type become one lock.
                if (fl->fl_last < request->fl_first - 1) {
                    pos = next;
                    continue;
                }
                if (fl->fl_first - 1 > request->fl_last)
                    break;
                // Both records are widened to the union of the two ranges, so it does not matter
                // which one survives.
                if (fl->fl_first > request->fl_first)
                    fl->fl_first = request->fl_first;
                else
                    request->fl_first = fl->fl_first;
                if (fl->fl_last < request->fl_last)
                    fl->fl_last = request->fl_last;
                else
                    request->fl_last = fl->fl_last;
                // The first lock that merges becomes the result and request points at it from then
                // on; later ones are absorbed. With read locks 0..9 and 20..29, a read request for
                // 10..19 turns the first into 0..19, then meets 20..29, grows to 0..29 and removes
                // the second.
                if (added) {
                    lock_remove(fl, &dispose);
                } else {
                    request = fl;
                    added = true;
                }
            } else {
                if (fl->fl_last < request->fl_first) {
                    pos = next;
                    continue;
                }
                if (fl->fl_first > request->fl_last)
                    break;
                // For an unlock, added means that some lock was touched. It lets covered locks be
                // removed without a spare and keeps the -ENOENT case below for unlocks that hit
                // nothing.
                if (request->fl_type == LOCK_TYPE_UNLOCK)
                    added = true;
                // A lock of another type that starts before the request keeps its head, and one
                // that ends after it keeps its tail. When one lock encloses the request, left and
                // right are the same record.
                if (fl->fl_first < request->fl_first)
                    left = fl;
                if (fl->fl_last > request->fl_last) {
                    right = fl;
                    break;
                }
                if (fl->fl_first >= request->fl_first) {
                    // Covered by the request: replaced (or just removed once it is in).
                    if (added) {
                        lock_remove(fl, &dispose);
                        pos = next;
                        continue;
                    }
                    if (!spare) {
                        error = -ENOLCK;
                        goto out;
                    }
                    locks_copy_lock(spare, request);
                    // The copy takes over as the lock in the context, so requests queued behind
                    // the caller's record must follow it.
                    lock_move_waiters(spare, request);
                    request = spare;
                    spare = nullptr;
                    lock_insert(request, &fl->fl_ctx_entry);
                    lock_remove(fl, &dispose);
                    added = true;
                }
            }
            pos = next;
        }

        // Splitting one lock needs the second record; nothing has changed yet in that case.
        if (right && right == left && !spare2) {
            error = -ENOLCK;
            goto out;
        }
        if (!added) {
            if (request->fl_type == LOCK_TYPE_UNLOCK) {
                if (request->fl_flags & LOCKF_EXISTS)
                    error = -ENOENT;
                goto out;
            }
            if (!spare) {
                error = -ENOLCK;
                goto out;
            }
            locks_copy_lock(spare, request);
            lock_move_waiters(spare, request);
            request = spare;
            spare = nullptr;
            // pos is the first entry past the request, or the lock whose tail survives, so
            // inserting before it keeps the owner's locks ascending.
            lock_insert(request, pos);
        }
        if (right) {
            if (left == right) {
                // The middle of one lock: its lower part becomes a lock of its own.
                left = spare2;
                spare2 = nullptr;
                locks_copy_lock(left, right);
                // Inserting before the request, or before right for an unlock, keeps the order
                // lower, middle, upper. A write lock 0..99 with a read request for 40..59 becomes
                // write 0..39, read 40..59, write 60..99; an unlock of 40..59 leaves 0..39 and
                // 60..99.
                lock_insert(left, request->fl_type == LOCK_TYPE_UNLOCK ? &right->fl_ctx_entry
                                                                      : &request->fl_ctx_entry);
            }
            // Cannot overflow: right is set only when its end lies beyond fl_last of the request.
            right->fl_first = request->fl_last + 1;
            // The lock has shrunk, so a waiter may no longer conflict with it and has to try
            // again.
            locks_wake_up_blocks(right);
        }
        if (left) {
            left->fl_last = request->fl_first - 1;
            locks_wake_up_blocks(left);
        }
    }
out:
    spin_unlock(&ctx->lc_lock);
    percpu_up_read(&locks_rwsem);
    // Whatever was not put into the list is still owned here; the pointers were set to null when a
    // record was used.
    if (spare)
        locks_free_lock(spare);
    if (spare2)
        locks_free_lock(spare2);
    locks_dispose_list(&dispose);
    return error;
}

}  // namespace

namespace locks_detail {

// Returns the inode's lock context, creating it on first use. An unlock never creates one, so null
// means nothing to unlock for that type and a failed allocation for the others.
file_lock_ctx* lock_ctx_get(inode* ino, int type)
{
    // The acquire makes the initialised lists and lock visible to a task that finds a context
    // another task has just published.
    file_lock_ctx* ctx = smp_load_acquire(&ino->i_flctx);
    if (ctx || type == LOCK_TYPE_UNLOCK)
        return ctx;
    file_lock_ctx* made = static_cast<file_lock_ctx*>(kmem_cache_alloc(flctx_cache, GFP_KERNEL));
    if (!made)
        return nullptr;
    spin_lock_init(&made->lc_lock);
    list_init(&made->lc_flocks);
    list_init(&made->lc_posix);
    list_init(&made->lc_leases);
    // Another task may have installed one meanwhile: the loser frees its record.
    file_lock_ctx* old = cmpxchg(&ino->i_flctx, static_cast<file_lock_ctx*>(nullptr), made);
    if (old) {
        kmem_cache_free(flctx_cache, made);
        return old;
    }
    return made;
}

void lock_ctx_release(file_lock_ctx* ctx)
{
    kmem_cache_free(flctx_cache, ctx);
}

void lock_insert(file_lock* lock, list_head* pos)
{
    lock->fl_list_cpu = 0;
    hlist_push_front(&lock->fl_global_entry, &all_locks_list);
    // Links the lock in front of pos; passing a list head therefore appends at the tail.
    list_push_back(&lock->fl_ctx_entry, pos);
}

// Takes a held lock out of both lists and wakes its waiters. The record is not freed and belongs
// to the caller afterwards.
void lock_unlink(file_lock* lock)
{
    if (!hlist_unlinked(&lock->fl_global_entry))
        hlist_unlink_init(&lock->fl_global_entry);
    list_unlink_init(&lock->fl_ctx_entry);
    locks_wake_up_blocks(lock);
}

// With a dispose list the record is only parked for locks_dispose_list; with null it is freed at
// once, callbacks included.
void lock_remove(file_lock* lock, list_head* dispose)
{
    lock_unlink(lock);
    if (dispose)
        list_push_back(&lock->fl_ctx_entry, dispose);
    else
        locks_free_lock(lock);
}

void lock_attach_waiter(file_lock* blocker, file_lock* waiter,
                        bool (*conflict)(const file_lock*, const file_lock*))
{
    // A request can wait in one place only; a retry must have been unlinked by its waker first.
    BUG_ON(!list_empty(&waiter->fl_waiter_entry));
    // Queue behind the deepest request that conflicts too: it will be granted first, and a
    // waiter woken by a grant that cannot succeed would only requeue.
descend:
    // Suppose a write lock on 0..99 is held and a write request for 0..49 waits. A new write
    // request for 20..30 goes below that waiter, while one for 60..70 does not conflict with it
    // and waits directly on the held lock.
    for (file_lock* fl : list_entries(&blocker->fl_waiters, &file_lock::fl_waiter_entry)) {
        if (conflict(fl, waiter)) {
            blocker = fl;
            goto descend;
        }
    }
    waiter->fl_waiting_for = blocker;
    list_push_back(&waiter->fl_waiter_entry, &blocker->fl_waiters);
    // Only waits on POSIX, non-OFD blockers are entered in the hash, and so only those are seen by
    // the deadlock walk.
    if (is_posix_not_ofd(blocker))
        blocked_hash_add(waiter);
    // The waiter's own waiters re-evaluate against its new place.
    lock_wake_waiters(waiter);
}

// Empties the blocker's queue under waiters_lock. Waiters are not granted anything here: each must
// apply its request again. Their own waiters stay queued behind them.
void lock_wake_waiters(file_lock* blocker)
{
    while (!list_empty(&blocker->fl_waiters)) {
        file_lock* waiter = list_first_entry(&blocker->fl_waiters, &file_lock::fl_waiter_entry);
        blocked_hash_del(waiter);
        list_unlink_init(&waiter->fl_waiter_entry);
        if (waiter->fl_mgr_ops && waiter->fl_mgr_ops->notify)
            waiter->fl_mgr_ops->notify(waiter);
        else
            wake_up(&waiter->fl_wait);
        // The waiter is not touched after this store, because its owner may free it as soon as it
        // sees null.
        smp_store_release(&waiter->fl_waiting_for, nullptr);
    }
}

void locks_wake_up_blocks(file_lock* blocker)
{
    if (list_empty(&blocker->fl_waiters))
        return;
    spin_lock_guard g(&waiters_lock);
    lock_wake_waiters(blocker);
}

// The thread group's id, so all threads of a process report the same number.
u32 lock_caller_pid()
{
    return u32(current->tgid);
}

// Applies a whole-file lock for an open file, which holds at most one per inode. It first drops
// the file's lock of another type, then looks for conflicts, then inserts a copy of the request,
// so the caller keeps its own record.
int flock_apply(inode* ino, file_lock* request)
{
    file_lock_ctx* ctx = lock_ctx_get(ino, request->fl_type);
    if (!ctx) {
        if (request->fl_type != LOCK_TYPE_UNLOCK)
            return -ENOMEM;
        return (request->fl_flags & LOCKF_EXISTS) ? -ENOENT : 0;
    }
    file_lock* spare = nullptr;
    if (!(request->fl_flags & LOCKF_ACCESS) && request->fl_type != LOCK_TYPE_UNLOCK) {
        spare = locks_alloc_lock();
        if (!spare)
            return -ENOMEM;
    }

    list_head dispose;
    list_init(&dispose);
    int error = 0;
    bool found = false;
    percpu_down_read(&locks_rwsem);
    spin_lock(&ctx->lc_lock);
    if (!(request->fl_flags & LOCKF_ACCESS)) {
        for (file_lock* fl : list_entries(&ctx->lc_flocks, &file_lock::fl_ctx_entry)) {
            if (fl->fl_filp != request->fl_filp)
                continue;
            // The lock is already held in the wanted type: success with error still 0, and the
            // spare is freed at out.
            if (fl->fl_type == request->fl_type)
                goto out;
            // A conversion drops the old lock before it waits: it is not atomic.
            found = true;
            // The old lock is gone even if the request then fails: converting shared to exclusive
            // while another file holds a shared lock gives -EAGAIN without LOCKF_SLEEP, and the
            // file is left with no lock.
            lock_remove(fl, &dispose);
            break;
        }
    }
    if (request->fl_type == LOCK_TYPE_UNLOCK) {
        if ((request->fl_flags & LOCKF_EXISTS) && !found)
            error = -ENOENT;
        goto out;
    }
    for (file_lock* fl : list_entries(&ctx->lc_flocks, &file_lock::fl_ctx_entry)) {
        if (!flock_pair_conflicts(request, fl))
            continue;
        error = -EAGAIN;
        if (!(request->fl_flags & LOCKF_SLEEP))
            goto out;
        error = LOCK_DEFERRED;
        spin_lock(&waiters_lock);
        lock_attach_waiter(fl, request, flock_pair_conflicts);
        spin_unlock(&waiters_lock);
        goto out;
    }
    if (request->fl_flags & LOCKF_ACCESS)
        goto out;
    locks_copy_lock(spare, request);
    lock_move_waiters(spare, request);
    lock_insert(spare, &ctx->lc_flocks);
    spare = nullptr;
out:
    spin_unlock(&ctx->lc_lock);
    percpu_up_read(&locks_rwsem);
    if (spare)
        locks_free_lock(spare);
    locks_dispose_list(&dispose);
    return error;
}

}  // namespace locks_detail

// ---- records ----

void locks_init_lock(file_lock* lock)
{
    // The caches have no constructor, so each record starts here. Zeroing alone is not enough: the
    // list links must be initialised for the emptiness checks in locks_release_private to hold.
    __builtin_memset(static_cast<void*>(lock), 0, sizeof(*lock));
    list_init(&lock->fl_ctx_entry);
    hlist_link_init(&lock->fl_global_entry);
    list_init(&lock->fl_waiters);
    list_init(&lock->fl_waiter_entry);
    __init_waitqueue_head(&lock->fl_wait, "&fl->fl_wait", nullptr);
}

file_lock* locks_alloc_lock()
{
    auto* lock = static_cast<file_lock*>(kmem_cache_alloc(filelock_cache, GFP_KERNEL));
    if (!lock)
        return nullptr;
    locks_init_lock(lock);
    return lock;
}

// Drops what the record refers to but not its memory. The record must be in no list, with no
// waiter queued or sleeping on it, since any of these would leave a dangling pointer.
void locks_release_private(file_lock* lock)
{
    BUG_ON(waitqueue_active(&lock->fl_wait));
    BUG_ON(!list_empty(&lock->fl_ctx_entry));
    BUG_ON(!list_empty(&lock->fl_waiters));
    BUG_ON(!list_empty(&lock->fl_waiter_entry));
    BUG_ON(!hlist_unlinked(&lock->fl_global_entry));
    if (lock->fl_private_ops) {
        if (lock->fl_private_ops->release_private)
            lock->fl_private_ops->release_private(lock);
        lock->fl_private_ops = nullptr;
    }
    if (lock->fl_mgr_ops) {
        if (lock->fl_mgr_ops->put_owner) {
            // Gives back the owner reference that get_owner took in locks_copy_conflock.
            lock->fl_mgr_ops->put_owner(lock->fl_owner);
            lock->fl_owner = nullptr;
        }
        lock->fl_mgr_ops = nullptr;
    }
}

void locks_free_lock(file_lock* lock)
{
    locks_release_private(lock);
    kmem_cache_free(filelock_cache, lock);
}

void locks_dispose_list(list_head* dispose)
{
    while (!list_empty(dispose)) {
        file_lock* lock = list_first_entry(dispose, &file_lock::fl_ctx_entry);
        // Unlinked before the free, because locks_release_private insists that fl_ctx_entry is
        // empty.
        list_unlink_init(&lock->fl_ctx_entry);
        locks_free_lock(lock);
    }
}

void locks_copy_conflock(file_lock* dst, file_lock* src)
{
    dst->fl_owner = src->fl_owner;
    dst->fl_pid = src->fl_pid;
    dst->fl_flags = src->fl_flags;
    dst->fl_type = src->fl_type;
    dst->fl_first = src->fl_first;
    dst->fl_last = src->fl_last;
    // A conflict report describes the lock only: it carries neither the open file nor the private
    // operations, which locks_copy_lock adds for a full copy.
    dst->fl_filp = nullptr;
    dst->fl_private_ops = nullptr;
    dst->fl_mgr_ops = src->fl_mgr_ops;
    if (src->fl_mgr_ops && src->fl_mgr_ops->get_owner)
        dst->fl_owner = src->fl_mgr_ops->get_owner(src->fl_owner);
}

void locks_copy_lock(file_lock* dst, file_lock* src)
{
    // Private operations already in dst would be overwritten below without their release_private
    // being called.
    WARN_ON_ONCE(dst->fl_private_ops);
    locks_copy_conflock(dst, src);
    dst->fl_filp = src->fl_filp;
    dst->fl_private_ops = src->fl_private_ops;
    if (src->fl_private_ops && src->fl_private_ops->copy_private)
        src->fl_private_ops->copy_private(dst, src);
}

// ---- lock operations ----

void posix_test_lock(filp* filp, file_lock* request)
{
    file_lock_ctx* ctx = inode_lock_ctx(filp->f_inode);
    if (!ctx || list_empty(&ctx->lc_posix)) {
        request->fl_type = LOCK_TYPE_UNLOCK;
        return;
    }
    spin_lock_guard g(&ctx->lc_lock);
    for (file_lock* fl : list_entries(&ctx->lc_posix, &file_lock::fl_ctx_entry)) {
        if (posix_ranges_conflict(request, fl)) {
            locks_copy_conflock(request, fl);
            return;
        }
    }
    request->fl_type = LOCK_TYPE_UNLOCK;
}

int vfs_test_lock(filp* filp, file_lock* request)
{
    if (filp->f_op && filp->f_op->lock)
        return filp->f_op->lock(filp, F_GETLK, request);
    posix_test_lock(filp, request);
    return 0;
}

int posix_lock_file(filp* filp, file_lock* request, file_lock* conflict)
{
    return posix_lock_apply(filp->f_inode, request, conflict);
}

int vfs_lock_file(filp* filp, unsigned cmd, file_lock* request, file_lock* conflict)
{
    // The file's own lock operation replaces the local handling completely, and conflict is not
    // filled in on that path.
    if (filp->f_op && filp->f_op->lock)
        return filp->f_op->lock(filp, int(cmd), request);
    return posix_lock_file(filp, request, conflict);
}

int vfs_cancel_lock(filp* filp, file_lock* request)
{
    if (filp->f_op && filp->f_op->lock)
        return filp->f_op->lock(filp, F_LOCK_CANCEL, request);
    return 0;
}

// Applies the request and sleeps until it is granted, fails or is interrupted. A wake-up is no
// grant, so the loop applies the request again and may be queued anew.
int locks_lock_inode_wait(inode* ino, file_lock* request)
{
    int error;
    for (;;) {
        if (request->fl_flags & LOCKF_POSIX)
            error = posix_lock_apply(ino, request, nullptr);
        else if (request->fl_flags & LOCKF_FLOCK)
            error = flock_apply(ino, request);
        else
            BUG();
        if (error != LOCK_DEFERRED)
            break;
        error = wait_event_interruptible(&request->fl_wait,
                                         [request] { return list_empty(&request->fl_waiter_entry); });
        if (error)
            break;
    }
    // Needed on every exit: it takes an interrupted request off its queue, and it waits for a
    // waker that still holds waiters_lock to finish with the record.
    locks_delete_block(request);
    return error;
}

int locks_delete_block(file_lock* request)
{
    // With no blocker and no waiters there is nothing to undo. The acquire pairs with the release
    // store of the waker, so null means that the waker is done.
    if (!smp_load_acquire(&request->fl_waiting_for) && list_empty(&request->fl_waiters))
        return -ENOENT;
    spin_lock_guard g(&waiters_lock);
    // Read under the lock, before the detach clears it: 0 says that the request was still blocked,
    // -ENOENT that it had already been woken or never waited.
    int status = request->fl_waiting_for ? 0 : -ENOENT;
    lock_wake_waiters(request);
    lock_detach_waiter(request);
    return status;
}

// Fills in the given record, or allocates one that the caller must free when lock is null. Errors
// come back as error pointers, and a bad command is rejected before anything is allocated.
file_lock* flock_build_lock(filp* filp, unsigned command, file_lock* lock)
{
    u8 type;
    if (command & FLOCK_MAND) {
        type = u8(command & 0xe0);
    } else {
        switch (command) {
        case FLOCK_SHARED:
            type = LOCK_TYPE_READ;
            break;
        case FLOCK_EXCLUSIVE:
            type = LOCK_TYPE_WRITE;
            break;
        case FLOCK_UNLOCK:
            type = LOCK_TYPE_UNLOCK;
            break;
        default:
            return static_cast<file_lock*>(ERR_PTR(-EINVAL));
        }
    }
    if (!lock) {
        lock = locks_alloc_lock();
        if (!lock)
            return static_cast<file_lock*>(ERR_PTR(-ENOMEM));
    }
    lock->fl_filp = filp;
    lock->fl_owner = filp;
    lock->fl_pid = lock_caller_pid();
    lock->fl_flags = LOCKF_FLOCK;
    lock->fl_type = type;
    lock->fl_first = 0;
    lock->fl_last = LOCK_EOF_OFFSET;
    return lock;
}

// ---- start-up ----

void filelock_init()
{
    // A repeated call returns here, as initialising the lists and the lock again would lose what
    // they hold.
    if (filelock_cache)
        return;
    flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(file_lock_ctx), alignof(file_lock_ctx),
                                    SLAB_PANIC, nullptr);
    filelock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), alignof(file_lock),
                                       SLAB_PANIC, nullptr);
    spin_lock_init(&waiters_lock);
    hlist_init(&all_locks_list);
    for (hlist_head& h : blocked_waiters_hash)
        hlist_init(&h);
    if (percpu_init_rwsem(&locks_rwsem))
        panic("file locks: no lock semaphore\n");
}

namespace {
__init_text int filelock_initcall()
{
    filelock_init();
    return 0;
}
}  // namespace
core_initcall(filelock_initcall);

}  // namespace varnu
