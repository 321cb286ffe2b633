// Leases: a holder of an open file learns by SIGIO that another task wants to open the file
// in a conflicting way or truncate it, and gets a grace period to give the lease up or
// downgrade it before the other task goes on. Delegations are the same records, also broken
// by name and attribute changes.
//
// Leases live in lc_leases of the inode's lock context in grant order, under the lock order
// of the lock code. A breaker is a temporary record queued as a blocked request on a lease;
// it sleeps with no lock held, until woken by a change of the lease or until the lease's
// deadline, and re-checks.
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/filelock.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/jiffies.h>
#include <varnu/notifier.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/spinlock.h>
#include <varnu/stat.h>
#include <varnu/sysctl.h>
#include <uapi/varnu/signal.h>

#include "locks_internal.h"

namespace varnu {

using namespace locks_detail;

// Grants, changes, breaks and expires leases, which sit on the inode's lc_leases list under
// lc_lock. Requests come through lease_cmd_set or vfs_setlease and by default end in lease_add or
// lease_remove; a conflicting opener goes through __break_lease, which marks leases, notifies
// holders and waits. lease_modify carries out a change and wakes waiting breakers. Expiry has no
// timer of its own: lease_expire_due applies overdue deadlines when a later call looks at the
// list. Removed records gather on a local dispose list, handled after the locks are dropped.
int leases_enable = 1;
int lease_break_time = LEASE_BREAK_SECONDS_DEFAULT;

namespace {

// The capability that lets a task lease a file it does not own.
constexpr int CAPABILITY_LEASE = 28;

notifier_head_srcu lease_notifier_chain;
bool lease_notifier_ready;

void lease_notifier_init()
{
    if (!lease_notifier_ready) {
        srcu_init_notifier_head(&lease_notifier_chain);
        lease_notifier_ready = true;
    }
}

bool lease_break_signal(file_lock* lease);
void lease_setup_async(file_lock* lease, void** priv);

const lock_mgr_callbacks lease_callbacks = {
    .on_break = lease_break_signal,
    .change = lease_modify,
    .setup = lease_setup_async,
};

// Zero means no deadline. The deadline tick itself still belongs to the grace period: with a
// deadline of 1000, jiffies 1000 gives false and 1001 true. time_after keeps the comparison right
// when jiffies wraps.
bool deadline_passed(unsigned long deadline)
{
    return deadline && time_after(jiffies, deadline);
}

file_lock* lease_build(filp* filp, long type)
{
    if (type < 0 || type > F_UNLCK)
        return static_cast<file_lock*>(ERR_PTR(-EINVAL));
    file_lock* fl = locks_alloc_lock();
    if (!fl)
        return static_cast<file_lock*>(ERR_PTR(-ENOMEM));
    fl->fl_filp = filp;
    fl->fl_owner = filp;
    fl->fl_pid = lock_caller_pid();
    fl->fl_flags = LOCKF_LEASE;
    fl->fl_type = u8(type);
    fl->fl_first = 0;
    fl->fl_last = LOCK_EOF_OFFSET;
    fl->fl_mgr_ops = &lease_callbacks;
    return fl;
}

bool lease_break_signal(file_lock* lease)
{
    kill_fasync(&lease->fl_async_list, SIGIO, SIGIO_MESSAGE);
    // The lease stays until its holder acts or its deadline passes.
    return false;
}

// Runs under lc_lock as the setup callback of lease_add. Clearing *priv tells lease_cmd_set that
// the entry now belongs to the lease and must not be freed.
void lease_setup_async(file_lock* lease, void** priv)
{
    filp* filp = lease->fl_filp;
    auto* entry = static_cast<fasync_entry*>(*priv);
    // An entry already there for this file keeps its place; the new one is then not used.
    if (entry && !insert_fasync_entry(entry->fa_fd, filp, &lease->fl_async_list, entry))
        *priv = nullptr;
    pid* p = get_task_pid(current, PIDTYPE_TGID);
    __f_setown(filp, p, OWNER_PROCESS, 0);
    put_pid(p);
}

// Kind is settled before type. Layout records conflict only with layout breakers, and a delegation
// breaker passes over ordinary leases. After that one writing side is enough: a read lease and a
// read open coexist, a read lease and a write open do not.
bool lease_pair_conflicts(const file_lock* lease, const file_lock* breaker)
{
    if ((lease->fl_flags & LOCKF_LAYOUT) != (breaker->fl_flags & LOCKF_LAYOUT))
        return false;
    if ((breaker->fl_flags & LOCKF_DELEG) && (lease->fl_flags & LOCKF_LEASE))
        return false;
    return lease->fl_type == LOCK_TYPE_WRITE || breaker->fl_type == LOCK_TYPE_WRITE;
}

bool any_lease_conflicts(file_lock_ctx* ctx, const file_lock* breaker)
{
    for (file_lock* fl : list_entries(&ctx->lc_leases, &file_lock::fl_ctx_entry))
        if (lease_pair_conflicts(fl, breaker))
            return true;
    return false;
}

// Whether the opens of the inode leave room for the lease: a read lease needs no writer, a
// write lease needs the holder's own open to be the only one.
int lease_open_conflict(filp* filp, long type, u32 flags)
{
    if (flags & LOCKF_LAYOUT)
        return 0;
    inode* ino = filp->f_inode;
    int writers = atomic_read(&ino->i_writecount);
    if (type == F_RDLCK)
        return writers > 0 ? -EAGAIN : 0;
    if (type == F_WRLCK) {
        // The holder's own open is expected in just one counter: a read-write open needs writers 1
        // and readers 0, a read-only open 0 and 1. Any other counts refuse the lease.
        int own_writer = (filp->f_mode & FM_WRITE) ? 1 : 0;
        int own_reader = (filp->f_mode & (FM_READ | FM_WRITE)) == FM_READ ? 1 : 0;
        if (writers != own_writer || atomic_read(&ino->i_readcount) != own_reader)
            return -EAGAIN;
    }
    return 0;
}

int lease_remove(filp* filp, void* owner)
{
    file_lock_ctx* ctx = inode_lock_ctx(filp->f_inode);
    if (!ctx)
        return -EAGAIN;
    list_head dispose;
    list_init(&dispose);
    int error = -EAGAIN;
    percpu_down_read(&locks_rwsem);
    spin_lock(&ctx->lc_lock);
    for (file_lock* fl : list_entries(&ctx->lc_leases, &file_lock::fl_ctx_entry)) {
        if (fl->fl_filp == filp && fl->fl_owner == owner) {
            error = fl->fl_mgr_ops->change(fl, F_UNLCK, &dispose);
            // Stopping here is required as well as quick: the change has just taken this entry off
            // the list, and the loop is not the form that allows removal. Without a match the
            // result stays -EAGAIN.
            break;
        }
    }
    spin_unlock(&ctx->lc_lock);
    percpu_up_read(&locks_rwsem);
    locks_dispose_list(&dispose);
    return error;
}

// For a newly inserted lease *flp becomes null, since the list now owns the record. In every other
// outcome, a changed existing lease included, the caller keeps the record and has to free it, as
// lease_cmd_set does.
int lease_add(filp* filp, long type, file_lock** flp, void** priv)
{
    file_lock* lease = *flp;
    inode* ino = filp->f_inode;
    bool deleg = lease->fl_flags & LOCKF_DELEG;
    file_lock_ctx* ctx = lock_ctx_get(ino, int(type));
    if (!ctx)
        return -ENOMEM;
    if (deleg) {
        // A delegation is refused rather than waited for while the inode is busy.
        if (!down_write_trylock(&ino->i_rwsem))
            return -EAGAIN;
        if (type == F_WRLCK) {
            WARN_ON_ONCE(1);
            up_write(&ino->i_rwsem);
            return -EINVAL;
        }
    }

    list_head dispose;
    list_init(&dispose);
    int error;
    file_lock* own = nullptr;
    percpu_down_read(&locks_rwsem);
    spin_lock(&ctx->lc_lock);
    lease_expire_due(ino, &dispose);
    error = lease_open_conflict(filp, type, lease->fl_flags);
    if (error)
        goto out;
    // The scan goes on past the caller's own lease because a foreign one further down can still
    // forbid the request. A write lease tolerates no other lease, and a foreign lease with a
    // pending unlock is being broken, so no new lease may join it.
    for (file_lock* fl : list_entries(&ctx->lc_leases, &file_lock::fl_ctx_entry)) {
        if (fl->fl_filp == filp && fl->fl_owner == lease->fl_owner) {
            own = fl;
            continue;
        }
        if (type == F_WRLCK || (fl->fl_flags & LOCKF_UNLOCK_PENDING)) {
            error = -EAGAIN;
            goto out;
        }
    }
    if (own) {
        // A change keeps the lease's place in the grant order.
        error = own->fl_mgr_ops->change(own, int(type), &dispose);
        if (!error && own->fl_mgr_ops->setup)
            own->fl_mgr_ops->setup(own, priv);
        goto out;
    }
    // The switch is read only for new leases: with leases_enable at 0, existing ones can still be
    // changed and removed.
    error = -EINVAL;
    if (!READ_ONCE(leases_enable))
        goto out;
    lock_insert(lease, &ctx->lc_leases);
    // An open that passed its emptiness check before the insertion is seen here.
    smp_mb();
    // Catches an opener that came in between the first check and the insertion. The lease is then
    // unlinked again and *flp stays set, so the record remains the caller's.
    error = lease_open_conflict(filp, type, lease->fl_flags);
    if (error) {
        lock_unlink(lease);
        goto out;
    }
    if (lease->fl_mgr_ops->setup)
        lease->fl_mgr_ops->setup(lease, priv);
    *flp = nullptr;
out:
    spin_unlock(&ctx->lc_lock);
    percpu_up_read(&locks_rwsem);
    locks_dispose_list(&dispose);
    if (deleg)
        up_write(&ino->i_rwsem);
    return error;
}

sysctl_table lease_table[] = {
    {"leases-enable", &leases_enable, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"lease-break-time", &lease_break_time, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {},
};

}  // namespace

namespace locks_detail {

// Needs lc_lock held and an existing lock context. The two deadlines are checked in turn, so a
// lease overdue on both is first lowered to read and then removed.
void lease_expire_due(inode* ino, list_head* dispose)
{
    file_lock_ctx* ctx = ino->i_flctx;
    for (file_lock* fl : list_entries_safe(&ctx->lc_leases, &file_lock::fl_ctx_entry)) {
        if (deadline_passed(fl->fl_downgrade_deadline)) {
            fl->fl_type = LOCK_TYPE_READ;
            fl->fl_flags &= ~LOCKF_DOWNGRADE_PENDING;
            fl->fl_downgrade_deadline = 0;
            locks_wake_up_blocks(fl);
        }
        if (deadline_passed(fl->fl_unlock_deadline))
            (void)lease_modify(fl, F_UNLCK, dispose);
    }
}

// Drops the leases of this open file whatever their owner, unlike lease_remove, which also wants
// the owner to match. Leases of other opens of the inode stay.
void leases_drop_file(filp* filp, file_lock_ctx* ctx)
{
    if (list_empty(&ctx->lc_leases))
        return;
    list_head dispose;
    list_init(&dispose);
    percpu_down_read(&locks_rwsem);
    spin_lock(&ctx->lc_lock);
    for (file_lock* fl : list_entries_safe(&ctx->lc_leases, &file_lock::fl_ctx_entry))
        if (fl->fl_filp == filp)
            (void)lease_modify(fl, F_UNLCK, &dispose);
    spin_unlock(&ctx->lc_lock);
    percpu_up_read(&locks_rwsem);
    locks_dispose_list(&dispose);
}

}  // namespace locks_detail

int lease_modify(file_lock* lease, int type, list_head* dispose)
{
    if (unsigned(type) > F_UNLCK)
        return -EINVAL;
    lease->fl_type = u8(type);
    // A deadline belongs to its pending mark: a later change must not inherit it.
    if (type == F_RDLCK) {
        lease->fl_flags &= ~LOCKF_DOWNGRADE_PENDING;
        lease->fl_downgrade_deadline = 0;
    } else if (type == F_UNLCK) {
        lease->fl_flags &= ~(LOCKF_UNLOCK_PENDING | LOCKF_DOWNGRADE_PENDING);
        lease->fl_unlock_deadline = 0;
        lease->fl_downgrade_deadline = 0;
    }
    // The callers here hold lc_lock, which a woken breaker must take before it looks again. It
    // therefore sees the finished change, even though the wake-up comes before the removal.
    locks_wake_up_blocks(lease);
    if (type == F_UNLCK) {
        filp* filp = lease->fl_filp;
        clear_file_owner(filp);
        WRITE_ONCE(filp->f_owner.signum, 0);
        (void)remove_fasync_entry(filp, &lease->fl_async_list);
        if (lease->fl_async_list) {
            pr_err("locks_delete_lock: fasync == %p\n", static_cast<void*>(lease->fl_async_list));
            lease->fl_async_list = nullptr;
        }
        lock_remove(lease, dispose);
    }
    return 0;
}

int generic_setlease(filp* filp, long type, file_lock** lease, void** priv)
{
    inode* ino = filp->f_inode;
    if (!uid_eq(current_fsuid(), ino->i_uid) && !capable(CAPABILITY_LEASE))
        return -EACCES;
    if (!S_ISREG(ino->i_mode))
        return -EINVAL;
    switch (type) {
    case F_UNLCK:
        // For an unlock *priv is the owner to match, not an entry to insert. lease_cmd_set passes
        // the open file, the value that lease_build stored in fl_owner.
        return lease_remove(filp, *priv);
    case F_RDLCK:
    case F_WRLCK:
        // __break_lease calls on_break without testing it, so a lease lacking it must not reach
        // the list.
        if (!(*lease)->fl_mgr_ops || !(*lease)->fl_mgr_ops->on_break) {
            WARN_ON_ONCE(1);
            return -ENOLCK;
        }
        return lease_add(filp, type, lease, priv);
    default:
        return -EINVAL;
    }
}

int vfs_setlease(filp* filp, long type, file_lock** lease, void** priv)
{
    // Notifiers hear of a request before it is decided, so being called does not mean that the
    // lease was granted. An unlock may pass a null lease and is not announced.
    if (lease && *lease && type != F_UNLCK) {
        lease_notifier_init();
        (void)srcu_notifier_call_chain(&lease_notifier_chain, (unsigned long)type, *lease);
    }
    if (filp->f_op && filp->f_op->setlease)
        return filp->f_op->setlease(filp, type, lease, priv);
    return generic_setlease(filp, type, lease, priv);
}

int lease_register_notifier(notifier_block* nb)
{
    lease_notifier_init();
    return srcu_notifier_chain_register(&lease_notifier_chain, nb);
}

void lease_unregister_notifier(notifier_block* nb)
{
    lease_notifier_init();
    (void)srcu_notifier_chain_unregister(&lease_notifier_chain, nb);
}

int lease_cmd_set(unsigned fd, filp* filp, long type)
{
    if (type == F_UNLCK) {
        void* owner = filp;
        return vfs_setlease(filp, F_UNLCK, nullptr, &owner);
    }
    file_lock* lease = lease_build(filp, type);
    if (IS_ERR(lease))
        return PTR_ERR(lease);
    // Allocated up front, because lease_setup_async uses it under a spinlock, where waiting for
    // memory is not allowed.
    fasync_entry* entry = fasync_alloc();
    if (!entry) {
        locks_free_lock(lease);
        return -ENOMEM;
    }
    entry->fa_fd = s32(fd);
    void* priv = entry;
    int error = vfs_setlease(filp, type, &lease, &priv);
    // Whatever the call did not take is still ours.
    if (lease)
        locks_free_lock(lease);
    if (priv)
        fasync_free(static_cast<fasync_entry*>(priv));
    return error;
}

int lease_cmd_get(filp* filp)
{
    file_lock_ctx* ctx = inode_lock_ctx(filp->f_inode);
    if (!ctx || list_empty(&ctx->lc_leases))
        return F_UNLCK;
    list_head dispose;
    list_init(&dispose);
    int type = F_UNLCK;
    percpu_down_read(&locks_rwsem);
    spin_lock(&ctx->lc_lock);
    lease_expire_due(filp->f_inode, &dispose);
    for (file_lock* fl : list_entries(&ctx->lc_leases, &file_lock::fl_ctx_entry)) {
        if (fl->fl_filp != filp)
            continue;
        // Reports the type the lease is heading for: a write lease with a pending downgrade gives
        // F_RDLCK, one that must go gives F_UNLCK. Unlock is tested first because both marks can
        // be set at once.
        if (fl->fl_flags & LOCKF_UNLOCK_PENDING)
            type = F_UNLCK;
        else if (fl->fl_flags & LOCKF_DOWNGRADE_PENDING)
            type = F_RDLCK;
        else
            type = fl->fl_type;
        break;
    }
    spin_unlock(&ctx->lc_lock);
    percpu_up_read(&locks_rwsem);
    locks_dispose_list(&dispose);
    return type;
}

// Returns 0 once the caller may go on, -EWOULDBLOCK when it would have to wait but passed
// O_NONBLOCK, or the error of an interrupted wait. In the last two cases the marks stay on the
// leases, so a retry finds the break already under way.
int __break_lease(inode* ino, unsigned mode, unsigned kind)
{
    bool writing = (mode & O_ACCMODE) != 0;
    file_lock* breaker = lease_build(nullptr, writing ? F_WRLCK : F_RDLCK);
    if (IS_ERR(breaker))
        return PTR_ERR(breaker);
    breaker->fl_flags = kind;
    breaker->fl_owner = nullptr;

    file_lock_ctx* ctx = inode_lock_ctx(ino);
    if (!ctx) {
        WARN_ON_ONCE(1);
        locks_free_lock(breaker);
        return 0;
    }

    list_head dispose;
    list_init(&dispose);
    int error = 0;
    percpu_down_read(&locks_rwsem);
    spin_lock(&ctx->lc_lock);
    lease_expire_due(ino, &dispose);
    if (!any_lease_conflicts(ctx, breaker))
        goto out;
    {
        unsigned long deadline = 0;
        int seconds = READ_ONCE(lease_break_time);
        if (seconds > 0) {
            // With lease_break_time 45 and HZ 100 the deadline lies 4500 ticks ahead. A sum that
            // wraps to exactly 0 becomes 1, because 0 stands for no deadline. A setting of 0 or
            // less keeps it at 0, and the lease then never expires by time.
            deadline = jiffies + (unsigned long)seconds * HZ;
            if (!deadline)
                deadline = 1;
        }
        for (file_lock* fl : list_entries_safe(&ctx->lc_leases, &file_lock::fl_ctx_entry)) {
            if (!lease_pair_conflicts(fl, breaker))
                continue;
            // A write wants the lease gone, a read only wants it lowered to a read lease. Leases
            // already marked are skipped, so further breakers neither extend the deadline nor
            // signal again. A write that follows a read still adds the stronger mark, with its own
            // deadline.
            if (writing) {
                if (fl->fl_flags & LOCKF_UNLOCK_PENDING)
                    continue;
                fl->fl_flags |= LOCKF_UNLOCK_PENDING;
                fl->fl_unlock_deadline = deadline;
            } else {
                if (fl->fl_flags & (LOCKF_UNLOCK_PENDING | LOCKF_DOWNGRADE_PENDING))
                    continue;
                fl->fl_flags |= LOCKF_DOWNGRADE_PENDING;
                fl->fl_downgrade_deadline = deadline;
            }
            if (fl->fl_mgr_ops->on_break(fl))
                lock_remove(fl, &dispose);
        }
    }
    if (list_empty(&ctx->lc_leases))
        goto out;
    if (mode & O_NONBLOCK) {
        error = -EWOULDBLOCK;
        goto out;
    }
    for (;;) {
        file_lock* first = list_first_entry(&ctx->lc_leases, &file_lock::fl_ctx_entry);
        // The subtraction is unsigned, so a deadline already past turns negative in the cast to
        // long. Such a lease, or one without an unlock deadline, is waited on for a single tick
        // before the next look.
        long timeout = first->fl_unlock_deadline ? long(first->fl_unlock_deadline - jiffies) : 0;
        if (timeout <= 0)
            timeout = 1;
        spin_lock(&waiters_lock);
        // Queued while lc_lock is still held, so a change of the lease cannot slip in unnoticed
        // between the check and the sleep.
        lock_attach_waiter(first, breaker, lease_pair_conflicts);
        spin_unlock(&waiters_lock);
        spin_unlock(&ctx->lc_lock);
        percpu_up_read(&locks_rwsem);
        locks_dispose_list(&dispose);
        long left = wait_event_interruptible_timeout(
            &breaker->fl_wait, [breaker] { return list_empty(&breaker->fl_waiter_entry); }, timeout);
        percpu_down_read(&locks_rwsem);
        spin_lock(&ctx->lc_lock);
        (void)locks_delete_block(breaker);
        if (left < 0) {
            error = int(left);
            break;
        }
        if (left == 0)
            lease_expire_due(ino, &dispose);
        // Another lease may still conflict, so the loop starts over. A conflict also proves that
        // the list is not empty, which taking its first entry at the top relies on.
        if (!any_lease_conflicts(ctx, breaker))
            break;
    }
out:
    spin_unlock(&ctx->lc_lock);
    percpu_up_read(&locks_rwsem);
    locks_dispose_list(&dispose);
    locks_free_lock(breaker);
    return error;
}

void lease_get_mtime(inode* ino, timespec64* time)
{
    file_lock_ctx* ctx = inode_lock_ctx(ino);
    if (!ctx || list_empty(&ctx->lc_leases))
        return;
    bool write_lease;
    {
        spin_lock_guard g(&ctx->lc_lock);
        // The emptiness test above ran without the lock, so the list may have emptied since; hence
        // the form that can return null. Unless the first lease is a write lease, *time stays as
        // the caller set it.
        file_lock* first = list_first_entry_or_null(&ctx->lc_leases, &file_lock::fl_ctx_entry);
        write_lease = first && first->fl_type == LOCK_TYPE_WRITE;
    }
    if (write_lease)
        *time = current_time(ino);
}

void lease_sysctl_init()
{
    lease_notifier_init();
    (void)register_sysctl("fs", lease_table);
}

namespace {
__init_text int lease_initcall()
{
    lease_sysctl_init();
    return 0;
}
}  // namespace
fs_initcall(lease_initcall);

}  // namespace varnu
