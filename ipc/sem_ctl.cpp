// semctl: the information and status commands, IPC_SET and IPC_RMID, and the value commands
// (GETVAL, GETALL, SETVAL, SETALL, GETPID, GETNCNT, GETZCNT) of System V semaphore sets.
#include <stddef.h>

#include <uapi/varnu/ipc.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/ipc.h>
#include <varnu/ipc_namespace.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/nsproxy.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/time.h>
#include <varnu/time64.h>
#include <varnu/timer.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

#include "sem.h"
#include "util.h"

namespace varnu {

namespace {

// IPC_NEW_LAYOUT sends the record as it stands, 0 converts it to the old layout, and a different
// layout value gives -EINVAL before anything is written to the caller.
long sem_copy_status(void __user* buf, const sem_set_status* st, int layout)
{
    if (layout == IPC_NEW_LAYOUT)
        return ipc_copy_out(buf, st, sizeof(*st));
    if (layout != 0)
        return -EINVAL;
    sem_set_status_old old = {};
    ipc_perm_to_old_user(&st->perm, &old.perm);
    // The old record takes only the low halves of both times. The 16-bit count is wide enough for
    // SEMMSL, 32000.
    old.otime = st->otime_low;
    old.ctime = st->ctime_low;
    old.nsems = u16(st->nsems);
    return ipc_copy_out(buf, &old, sizeof(old));
}

// On success returns 0 for IPC_STAT and the set's id for the by-index commands, whose caller
// passed an index and learns the id this way. A successful lookup leaves an RCU read section open,
// which the exit at `out` closes; a failed lookup returns without closing one.
long sem_stat(ipc_namespace* ns, int semid, int cmd, sem_set_status* st)
{
    // Clears the record byte by byte, padding included, because the new layout copies all of it to
    // user space.
    memset(st, 0, sizeof(*st));
    ipc_object* obj = ipc_find_for_stat(ns, sem_ids(ns), semid, cmd != IPC_STAT, cmd != SEM_STAT_BY_INDEX_NOCHECK);
    if (IS_ERR(obj))
        return PTR_ERR(obj);
    long err;
    {
        sysv_sem_set* s = to_set(obj);
        sem_lock(s, nullptr, 0);
        // The lookup does not hold the set's lock, so a removal can finish before sem_lock gets
        // it. RCU keeps only the memory valid, hence this test under the lock.
        if (obj->deleted) {
            sem_unlock(s, SEM_GLOBAL_LOCK);
            err = -EIDRM;
            goto out;
        }
        ipc_perm_to_user(obj, &st->perm);
        s64 otime = sem_latest_otime(s);
        st->otime_high = time_high(otime);
        st->otime_low = time_low(otime);
        st->ctime_high = time_high(s->ctime);
        st->ctime_low = time_low(s->ctime);
        st->nsems = u32(s->nsems);
        err = cmd == IPC_STAT ? 0 : obj->id;
        sem_unlock(s, SEM_GLOBAL_LOCK);
    }
out:
    rcu_read_unlock();
    return err;
}

long sem_set_or_remove(ipc_namespace* ns, int semid, int cmd, const ipc_perm_record* perm)
{
    ipc_id_set* set = sem_ids(ns);
    // Removal needs this rwsem held for writing, so the set cannot be removed between the lookup
    // and sem_lock, and no test of `deleted` follows the lock here.
    rwsem_write_guard w(&set->rwsem);
    ipc_object* obj = ipc_find_owned(ns, set, semid);
    if (IS_ERR(obj))
        return PTR_ERR(obj);
    sysv_sem_set* s = to_set(obj);
    sem_lock(s, nullptr, 0);
    if (cmd == IPC_RMID) {
        // sem_set_destroy unlocks the set itself, so this path must not reach the sem_unlock
        // below.
        sem_set_destroy(ns, obj);
        return 0;
    }
    // The change time moves only if the new permissions were accepted; a refused record leaves it
    // as it was.
    long err = ipc_set_perm_from_user(perm, obj);
    if (!err)
        s->ctime = ipc_now();
    sem_unlock(s, SEM_GLOBAL_LOCK);
    rcu_read_unlock();
    return err;
}

// The figures of a waiting request on `num`: it waits for zero, or to decrease.
bool sem_counts_on(const sem_pending_op* q, int num, bool zero)
{
    static bool told;
    if (!told) {
        told = true;
        pr_info("semctl(GETNCNT/GETZCNT) is since 3.16 Single Unix Specification compliant.\n"
                "The task %s (%d) triggered the difference, watch for misbehavior.\n",
                current->comm, task_pid_nr_ns(current, nullptr));
    }
    // A request counts only for the semaphore of its blocking operation. One that lowers semaphore
    // 0 and waits for zero on semaphore 1, blocked at the latter, adds 1 to GETZCNT of semaphore 1
    // and nothing to GETNCNT of semaphore 0.
    const sem_op_record* op = q->blocking;
    if (op->num != num)
        return false;
    return zero ? op->change == 0 : op->change < 0;
}

// Adds the length of the semaphore's own list to the matching requests on the set-wide lists,
// which can concern other semaphores and so go through sem_counts_on. The caller holds the
// whole-set lock, which keeps the lists still during the walk.
int sem_count_waiters(sysv_sem_set* s, int num, bool zero)
{
    int n = 0;
    list_head* own = zero ? &s->sems[num].pending_const : &s->sems[num].pending_alter;
    for (sem_pending_op* q : list_entries(own, &sem_pending_op::link)) {
        (void)q;
        n++;
    }
    // Scanned for both figures, since a request that alters one semaphore may be blocked waiting
    // for zero on another. The set's pending_const is needed only for the zero count, as its
    // requests never decrease anything.
    for (sem_pending_op* q : list_entries(&s->pending_alter, &sem_pending_op::link))
        n += sem_counts_on(q, num, zero);
    if (zero)
        for (sem_pending_op* q : list_entries(&s->pending_const, &sem_pending_op::link))
            n += sem_counts_on(q, num, zero);
    return n;
}

// SETVAL's and SETALL's end, with the set locked by its global lock: the change time, the
// waiters that the new values let through, the unlock and their wake-ups.
void sem_values_set(sysv_sem_set* s)
{
    s->ctime = ipc_now();
    wake_q_head wake;
    wake_q_init(&wake);
    // Without operations the inline check cannot rule out waiters, so the slow step runs each
    // time. Setting values is not itself an operation, so the operation time changes only if a
    // waiter completes.
    sem_after_change(s, nullptr, 0, false, &wake);
    sem_unlock(s, SEM_GLOBAL_LOCK);
    rcu_read_unlock();
    // The tasks were only collected under the lock; waking them after the unlock keeps them from
    // running straight into a lock still held here.
    ipc_wake(&wake);
}

// The range is tested before the lookup, so 32768 gives -ERANGE even for an id that does not
// exist, while 32767 passes.
long sem_ctl_setval(ipc_namespace* ns, int semid, int semnum, int value)
{
    if (value > SEMVMX || value < 0)
        return -ERANGE;
    ipc_object* obj = ipc_find_by_id(sem_ids(ns), semid);
    if (IS_ERR(obj))
        return PTR_ERR(obj);
    sysv_sem_set* s = to_set(obj);
    if (semnum < 0 || semnum >= s->nsems) {
        rcu_read_unlock();
        return -EINVAL;
    }
    if (ipc_check_access(ns, obj, 0222)) {
        rcu_read_unlock();
        return -EACCES;
    }
    sem_lock(s, nullptr, 0);
    if (obj->deleted) {
        sem_unlock(s, SEM_GLOBAL_LOCK);
        rcu_read_unlock();
        return -EIDRM;
    }
    // Pending undo adjustments refer to the old value and must go. If a process had lowered the
    // semaphore by 1 with undo, its exit would otherwise turn a freshly set 5 into 6.
    for (sem_undo_record* un : list_entries(&s->undo_list, &sem_undo_record::set_link))
        un->adjustments[semnum] = 0;
    sysv_semaphore* sem = &s->sems[semnum];
    sem->value = value;
    ipc_update_pid(&sem->pid, ipc_caller_tgid());
    // Releases both the set's lock and the RCU read section, so nothing may touch the set after
    // it.
    sem_values_set(s);
    return 0;
}

// The exit labels fall through in order: out_unlock drops the lock, out_rcu ends the RCU section,
// out_free releases a heap buffer. Each jump must pick the label that matches what is held at that
// point. Sets of up to 256 semaphores use the stack buffer, larger ones allocate.
long sem_ctl_main(ipc_namespace* ns, int semid, int semnum, int cmd, void __user* arg)
{
    u16 fast[SEMMSL_FAST];
    u16* values = fast;
    ipc_object* obj = ipc_find_by_id(sem_ids(ns), semid);
    if (IS_ERR(obj))
        return PTR_ERR(obj);
    sysv_sem_set* s = to_set(obj);
    int nsems = s->nsems;
    long err = -EACCES;
    if (ipc_check_access(ns, obj, cmd == SEM_SETALL ? 0222 : 0444))
        goto out_rcu;

    switch (cmd) {
    case SEM_GETALL: {
        sem_lock(s, nullptr, 0);
        if (obj->deleted) {
            err = -EIDRM;
            goto out_unlock;
        }
        if (nsems > SEMMSL_FAST) {
            // The allocation may sleep, so the lock and the RCU section have to be dropped around
            // it; the reference keeps the set's memory valid meanwhile. Failing to get one means
            // the set is already on its way out.
            if (!ipc_object_get_ref(obj)) {
                err = -EIDRM;
                goto out_unlock;
            }
            sem_unlock(s, SEM_GLOBAL_LOCK);
            rcu_read_unlock();
            values = static_cast<u16*>(kvmalloc(sizeof(u16) * size_t(nsems), GFP_KERNEL));
            rcu_read_lock();
            sem_lock(s, nullptr, 0);
            // The reference can go once the RCU section is open again: even if it was the last,
            // the memory is freed only after a grace period.
            ipc_object_put_ref(obj, sem_set_free);
            // Tested only after relocking, because out_unlock expects both the lock and the RCU
            // section to be held.
            if (!values) {
                err = -ENOMEM;
                goto out_unlock;
            }
            // The set may have been removed while it was unlocked, so the earlier test no longer
            // counts.
            if (obj->deleted) {
                err = -EIDRM;
                goto out_unlock;
            }
        }
        for (int i = 0; i < nsems; i++)
            values[i] = u16(s->sems[i].value);
        sem_unlock(s, SEM_GLOBAL_LOCK);
        rcu_read_unlock();
        // Copying to user memory can fault and sleep, so it works from the snapshot after both
        // unlocks.
        err = ipc_copy_out(arg, values, sizeof(u16) * size_t(nsems));
        goto out_free;
    }
    case SEM_SETALL: {
        // Allocation, user copy and range check all run before the lock is taken, with only this
        // reference holding the set. Each early exit up to the relock must therefore put it back.
        if (!ipc_object_get_ref(obj)) {
            err = -EIDRM;
            goto out_rcu;
        }
        rcu_read_unlock();
        if (nsems > SEMMSL_FAST) {
            values = static_cast<u16*>(kvmalloc(sizeof(u16) * size_t(nsems), GFP_KERNEL));
            if (!values) {
                ipc_object_put_ref(obj, sem_set_free);
                return -ENOMEM;
            }
        }
        if (user_copy_in(values, arg, sizeof(u16) * size_t(nsems))) {
            ipc_object_put_ref(obj, sem_set_free);
            err = -EFAULT;
            goto out_free;
        }
        // Checking every value first means a bad one leaves the set untouched. The values are
        // unsigned 16-bit, so a caller's -1 arrives as 65535 and is refused too.
        for (int i = 0; i < nsems; i++) {
            if (values[i] > SEMVMX) {
                ipc_object_put_ref(obj, sem_set_free);
                err = -ERANGE;
                goto out_free;
            }
        }
        rcu_read_lock();
        sem_lock(s, nullptr, 0);
        ipc_object_put_ref(obj, sem_set_free);
        if (obj->deleted) {
            err = -EIDRM;
            goto out_unlock;
        }
        for (int i = 0; i < nsems; i++) {
            s->sems[i].value = values[i];
            ipc_update_pid(&s->sems[i].pid, ipc_caller_tgid());
        }
        for (sem_undo_record* un : list_entries(&s->undo_list, &sem_undo_record::set_link))
            memset(un->adjustments, 0, sizeof(s16) * size_t(nsems));
        sem_values_set(s);
        err = 0;
        // sem_values_set has already dropped the lock and the RCU section, so only the buffer is
        // left to release.
        goto out_free;
    }
    default:
        break;
    }

    // The remaining commands concern one semaphore, so semnum is checked here; GETALL and SETALL
    // ignore it.
    err = -EINVAL;
    if (semnum < 0 || semnum >= nsems)
        goto out_rcu;
    sem_lock(s, nullptr, 0);
    if (obj->deleted) {
        err = -EIDRM;
        goto out_unlock;
    }
    switch (cmd) {
    case SEM_GETVAL:
        err = s->sems[semnum].value;
        break;
    case SEM_GETPID:
        // Gives the process number as seen from the caller's pid namespace, 0 if it has none
        // there.
        err = pid_vnr(s->sems[semnum].pid);
        break;
    case SEM_GETNCNT:
        err = sem_count_waiters(s, semnum, false);
        break;
    case SEM_GETZCNT:
        err = sem_count_waiters(s, semnum, true);
        break;
    }
out_unlock:
    sem_unlock(s, SEM_GLOBAL_LOCK);
out_rcu:
    rcu_read_unlock();
out_free:
    if (values != fast)
        kvfree(values);
    return err;
}

}  // namespace

long sem_ctl(int semid, int semnum, int cmd, unsigned long arg, int layout)
{
    ipc_namespace* ns = current_ipc_ns();
    if (semid < 0)
        return -EINVAL;
    void __user* uptr = reinterpret_cast<void __user*>(arg);
    switch (cmd) {
    case IPC_QUERY_LIMITS:
    case SEM_QUERY_USAGE: {
        sem_limits_record lim = {};
        int highest;
        {
            rwsem_read_guard r(&sem_ids(ns)->rwsem);
            lim.map = SEMMAP;
            lim.mni = sem_semmni(ns);
            lim.mns = sem_semmns(ns);
            lim.mnu = SEMMNU;
            lim.msl = sem_semmsl(ns);
            lim.opm = sem_semopm(ns);
            lim.ume = SEMUME;
            // SEM_QUERY_USAGE reuses two fields for live figures, the sets in use here and the
            // semaphores in use in `aem`; IPC_QUERY_LIMITS puts fixed constants there.
            lim.usz = cmd == SEM_QUERY_USAGE ? sem_ids(ns)->in_use : SEMUSZ;
            lim.vmx = SEMVMX;
            lim.aem = cmd == SEM_QUERY_USAGE ? ns->used_sems : SEMAEM;
            highest = ipc_highest_index(sem_ids(ns));
        }
        if (ipc_copy_out(uptr, &lim, sizeof(lim)))
            return -EFAULT;
        // A negative highest index is reported as 0, so that it is not taken for an error.
        return highest < 0 ? 0 : highest;
    }
    case IPC_STAT:
    case SEM_STAT_BY_INDEX:
    case SEM_STAT_BY_INDEX_NOCHECK: {
        sem_set_status st;
        long res = sem_stat(ns, semid, cmd, &st);
        if (res < 0)
            return res;
        long err = sem_copy_status(uptr, &st, layout);
        // A failed copy overrides the result; otherwise the caller gets 0 or the set's id from
        // sem_stat.
        return err ? err : res;
    }
    case SEM_GETALL:
    case SEM_GETVAL:
    case SEM_GETPID:
    case SEM_GETNCNT:
    case SEM_GETZCNT:
    case SEM_SETALL:
        return sem_ctl_main(ns, semid, semnum, cmd, uptr);
    case SEM_SETVAL:
        // SETVAL carries its value in the argument itself, not behind a pointer; only the int part
        // is used.
        return sem_ctl_setval(ns, semid, semnum, int(arg));
    case IPC_SET: {
        ipc_perm_record perm = {};
        // The user's record is read before sem_set_or_remove takes any lock, as this copy may
        // sleep.
        if (long err = ipc_copy_perm_in<sem_set_status, sem_set_status_old>(&perm, uptr, layout))
            return err;
        return sem_set_or_remove(ns, semid, cmd, &perm);
    }
    case IPC_RMID:
        return sem_set_or_remove(ns, semid, cmd, nullptr);
    default:
        return -EINVAL;
    }
}

long sys_semctl(int semid, int semnum, int cmd, unsigned long arg)
{
    return sem_ctl(semid, semnum, cmd, arg, IPC_NEW_LAYOUT);
}

}  // namespace varnu
