// System V semaphore sets: semget, the timed and untimed semaphore operations and the
// per-process undo adjustments applied at exit (the control commands: sem_ctl.cpp).
//
// An operation is an array of (number, change, flags) applied all or nothing. One that cannot
// proceed waits on a pending list and is completed by whichever task makes it possible:
// - a request with one operation waits on its semaphore's own list (pending_alter for a
//   change, pending_const for a wait-for-zero), unless requests with several operations wait
//   (complex_count > 0): then altering ones join the set's pending_alter list;
// - a request with several operations waits on the set's lists; when the first of them
//   arrives, the semaphores' altering waiters move to the front of the set's list so that
//   the order between them stays first come, first served.
// After every change the waiters for zero are tried first, then the altering ones; the walk
// over a semaphore's own list stops as soon as its value is 0.
//
// Locking: a single operation locks only its semaphore while use_global_lock is 0; everything
// else locks the whole set and holds use_global_lock up (see sem_lock). On this one-processor
// build the two differ only in the queue placement they drive, which is kept exactly.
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

IMAGE_LAYOUT_ASSERT(sizeof(sem_op_record) == 6);
IMAGE_LAYOUT_ASSERT(sizeof(sem_set_status) == 80);
IMAGE_LAYOUT_ASSERT(sizeof(sem_set_status_old) == 56);
IMAGE_LAYOUT_ASSERT(sizeof(sem_limits_record) == 40);

void sem_set_free(rcu_head* head)
{
    ipc_object* obj = container_of(head, &ipc_object::rcu);
    kvfree(to_set(obj));
}

namespace {

// ---- locking modes ----

// Waiters that moved to the set's list while complex requests waited go back to their
// semaphores once none waits any more.
void sem_unmerge_queues(sysv_sem_set* s)
{
    if (s->complex_count)
        return;
    for (sem_pending_op* q : list_entries_safe(&s->pending_alter, &sem_pending_op::link)) {
        sysv_semaphore* sem = &s->sems[q->ops[0].num];
        list_move_back(&q->link, &sem->pending_alter);
    }
}

// The first complex request: every semaphore's altering waiters move to the front of the set's
// list, semaphore by semaphore, so the highest semaphore's come first.
void sem_merge_queues(sysv_sem_set* s)
{
    for (int i = 0; i < s->nsems; i++)
        list_join_front_init(&s->sems[i].pending_alter, &s->pending_alter);
}

void sem_complexmode_enter(sysv_sem_set* s)
{
    if (s->use_global_lock > 0) {
        s->use_global_lock = USE_GLOBAL_LOCK_HYSTERESIS;
        return;
    }
    s->use_global_lock = USE_GLOBAL_LOCK_HYSTERESIS;
    // Running single operations hold their semaphore's lock: wait them out.
    for (int i = 0; i < s->nsems; i++) {
        spin_lock(&s->sems[i].lock);
        spin_unlock(&s->sems[i].lock);
    }
}

void sem_complexmode_tryleave(sysv_sem_set* s)
{
    if (s->complex_count)
        return;
    s->use_global_lock--;
}

}  // namespace

// Locks the set for `ops` (none: the whole set): the semaphore's number when only it is
// locked, else SEM_GLOBAL_LOCK. Inside an RCU read section.
int sem_lock(sysv_sem_set* s, const sem_op_record* ops, int nops)
{
    if (nops != 1) {
        ipc_lock_object(&s->header);
        sem_complexmode_enter(s);
        return SEM_GLOBAL_LOCK;
    }
    int num = ops[0].num;
    if (!READ_ONCE(s->use_global_lock)) {
        spin_lock(&s->sems[num].lock);
        if (!READ_ONCE(s->use_global_lock))
            return num;
        spin_unlock(&s->sems[num].lock);
    }
    // The whole set's mode is on: a single operation joins it without prolonging it, and
    // switches to its semaphore when the mode ended while it waited.
    ipc_lock_object(&s->header);
    if (!s->use_global_lock) {
        spin_lock(&s->sems[num].lock);
        ipc_unlock_object(&s->header);
        return num;
    }
    return SEM_GLOBAL_LOCK;
}

void sem_unlock(sysv_sem_set* s, int locknum)
{
    if (locknum == SEM_GLOBAL_LOCK) {
        sem_unmerge_queues(s);
        sem_complexmode_tryleave(s);
        ipc_unlock_object(&s->header);
    } else {
        spin_unlock(&s->sems[locknum].lock);
    }
}

namespace {

// ---- creation and removal ----

int sem_set_create(ipc_namespace* ns, const ipc_get_request* req)
{
    int nsems = req->nsems;
    if (!nsems)
        return -EINVAL;
    if (ns->used_sems + nsems > sem_semmns(ns))
        return -ENOSPC;
    if (size_t(nsems) > (0x7fffffffu - sizeof(sysv_sem_set)) / sizeof(sysv_semaphore))
        return -ENOMEM;
    size_t size = sizeof(sysv_sem_set) + size_t(nsems) * sizeof(sysv_semaphore);
    auto* s = static_cast<sysv_sem_set*>(kvzalloc(size, GFP_KERNEL_ACCOUNT));
    if (!s)
        return -ENOMEM;
    s->header.mode = u16(req->flags & 0777);
    s->header.key = req->key;
    for (int i = 0; i < nsems; i++) {
        spin_lock_init(&s->sems[i].lock);
        list_init(&s->sems[i].pending_alter);
        list_init(&s->sems[i].pending_const);
    }
    s->complex_count = 0;
    s->use_global_lock = USE_GLOBAL_LOCK_HYSTERESIS;
    list_init(&s->pending_alter);
    list_init(&s->pending_const);
    list_init(&s->undo_list);
    s->nsems = nsems;
    s->ctime = ipc_now();
    int idx = ipc_object_insert(sem_ids(ns), &s->header, sem_semmni(ns));
    if (idx < 0) {
        ipc_object_put_ref(&s->header, sem_set_free);
        return idx;
    }
    ns->used_sems += nsems;
    sem_unlock(s, SEM_GLOBAL_LOCK);
    rcu_read_unlock();
    return s->header.id;
}

int sem_associate(ipc_object*, int) { return 0; }

int sem_extra_check(ipc_object* obj, const ipc_get_request* req)
{
    return req->nsems > to_set(obj)->nsems ? -EINVAL : 0;
}

const ipc_kind_ops sem_kind_ops = {
    .create = sem_set_create,
    .associate = sem_associate,
    .extra_check = sem_extra_check,
};

// ---- trying a request ----

// The one-by-one form of sem_try_ops, for a request that changes a semaphore twice: each
// operation applied in turn, the applied ones undone on failure.
__noinline int sem_try_ops_in_turn(sysv_sem_set* s, sem_pending_op* q)
{
    sem_op_record* ops = q->ops;
    sem_undo_record* un = q->undo;
    sem_op_record* op;
    int result;
    for (op = ops; op < ops + q->nops; op++) {
        sysv_semaphore* sem = &s->sems[op->num];
        int change = op->change;
        int value = sem->value;
        if (!change && value)
            goto would_block;
        value += change;
        if (value < 0)
            goto would_block;
        if (value > SEMVMX) {
            result = -ERANGE;
            goto undo;
        }
        if (op->flags & SEM_UNDO) {
            int adj = un->adjustments[op->num] - change;
            if (adj < -SEMAEM - 1 || adj > SEMAEM) {
                result = -ERANGE;
                goto undo;
            }
            un->adjustments[op->num] = s16(adj);
        }
        sem->value = value;
    }
    for (op--; op >= ops; op--)
        ipc_update_pid(&s->sems[op->num].pid, q->pid);
    return 0;

would_block:
    q->blocking = op;
    result = (op->flags & IPC_NOWAIT) ? -EAGAIN : 1;
undo:
    for (op--; op >= ops; op--) {
        s->sems[op->num].value -= op->change;
        if (op->flags & SEM_UNDO)
            un->adjustments[op->num] = s16(un->adjustments[op->num] + op->change);
    }
    return result;
}

// 0 done, 1 must wait, or a negative error; blocking records the operation it waits on.
// (Inline: the first try of every semop runs it.)
__always_inline int sem_try_ops(sysv_sem_set* s, sem_pending_op* q)
{
    if (q->dupsop)
        return sem_try_ops_in_turn(s, q);
    sem_op_record* ops = q->ops;
    int nops = q->nops;
    sem_undo_record* un = q->undo;
    sem_op_record* op;
    for (op = ops; op < ops + nops; op++) {
        int change = op->change;
        int result = s->sems[op->num].value;
        if (!change && result)
            goto would_block;
        result += change;
        if (result < 0)
            goto would_block;
        if (result > SEMVMX)
            return -ERANGE;
        if (op->flags & SEM_UNDO) {
            int adj = un->adjustments[op->num] - change;
            if (adj < -SEMAEM - 1 || adj > SEMAEM)
                return -ERANGE;
        }
    }
    for (op = ops; op < ops + nops; op++) {
        sysv_semaphore* sem = &s->sems[op->num];
        if (op->flags & SEM_UNDO)
            un->adjustments[op->num] = s16(un->adjustments[op->num] - op->change);
        sem->value += op->change;
        ipc_update_pid(&sem->pid, q->pid);
    }
    return 0;

would_block:
    q->blocking = op;
    return (op->flags & IPC_NOWAIT) ? -EAGAIN : 1;
}

void sem_unlink_pending(sysv_sem_set* s, sem_pending_op* q)
{
    list_unlink(&q->link);
    if (q->nops > 1)
        s->complex_count--;
}

void sem_complete(sem_pending_op* q, int error, wake_q_head* wake)
{
    wake_q_add_task(wake, q->sleeper);
    WRITE_ONCE(q->status, error);
}

}  // namespace

void sem_set_otime(sysv_sem_set* s, const sem_op_record* ops)
{
    s->sems[ops ? ops[0].num : 0].otime = ipc_now();
}

namespace {

// Tries the waiters for zero of one list (semaphore `num`, or the set's with -1).
bool sem_wake_const(sysv_sem_set* s, int num, wake_q_head* wake)
{
    list_head* list = num == -1 ? &s->pending_const : &s->sems[num].pending_const;
    if (list_empty(list))
        return false;
    bool completed = false;
    for (sem_pending_op* q : list_entries_safe(list, &sem_pending_op::link)) {
        int error = sem_try_ops(s, q);
        if (error > 0)
            continue;
        sem_unlink_pending(s, q);
        sem_complete(q, error, wake);
        if (error == 0)
            completed = true;
    }
    return completed;
}

// Step 1 of a change: the waiters for zero of every semaphore now at 0 that the operations
// touched (all semaphores without operations), then the set's.
bool sem_wake_zero(sysv_sem_set* s, const sem_op_record* ops, int nops, wake_q_head* wake)
{
    bool completed = false;
    bool got_zero = false;
    if (ops) {
        for (int i = 0; i < nops; i++) {
            int num = ops[i].num;
            if (s->sems[num].value == 0) {
                got_zero = true;
                completed |= sem_wake_const(s, num, wake);
            }
        }
    } else {
        for (int i = 0; i < s->nsems; i++) {
            if (s->sems[i].value == 0) {
                got_zero = true;
                completed |= sem_wake_const(s, i, wake);
            }
        }
    }
    if (got_zero)
        completed |= sem_wake_const(s, -1, wake);
    return completed;
}

// Retries an altering list (semaphore `num`, or the set's with -1).
bool sem_retry_pending(sysv_sem_set* s, int num, wake_q_head* wake)
{
    list_head* list = num == -1 ? &s->pending_alter : &s->sems[num].pending_alter;
    if (list_empty(list))
        return false;
    bool completed = false;
again:
    for (sem_pending_op* q : list_entries_safe(list, &sem_pending_op::link)) {
        // Nothing on a semaphore's own list can proceed while it is 0.
        if (num != -1 && s->sems[num].value == 0)
            break;
        int error = sem_try_ops(s, q);
        if (error > 0)
            continue;
        sem_unlink_pending(s, q);
        bool restart = false;
        if (!error) {
            completed = true;
            sem_wake_zero(s, q->ops, q->nops, wake);
            restart = !list_empty(&s->pending_alter) || q->nops > 1;
        }
        sem_complete(q, error, wake);
        if (restart)
            goto again;
    }
    return completed;
}

}  // namespace

void sem_after_change_slow(sysv_sem_set* s, const sem_op_record* ops, int nops, bool otime, wake_q_head* wake)
{
    otime |= sem_wake_zero(s, ops, nops, wake);
    if (!list_empty(&s->pending_alter)) {
        otime |= sem_retry_pending(s, -1, wake);
    } else if (!ops) {
        for (int i = 0; i < s->nsems; i++)
            otime |= sem_retry_pending(s, i, wake);
    } else {
        for (int i = 0; i < nops; i++)
            if (ops[i].change > 0)
                otime |= sem_retry_pending(s, ops[i].num, wake);
    }
    if (otime)
        sem_set_otime(s, ops);
}

void sem_set_destroy(ipc_namespace* ns, ipc_object* obj)
{
    sysv_sem_set* s = to_set(obj);
    for (sem_undo_record* un : list_entries_safe(&s->undo_list, &sem_undo_record::set_link)) {
        list_unlink(&un->set_link);
        spin_lock(&un->owner->lock);
        un->semid = -1;
        list_unlink_rcu(&un->owner_link);
        spin_unlock(&un->owner->lock);
        kfree_rcu_record(un, &sem_undo_record::rcu);
    }
    wake_q_head wake;
    wake_q_init(&wake);
    auto fail_all = [&](list_head* list) {
        for (sem_pending_op* q : list_entries_safe(list, &sem_pending_op::link)) {
            sem_unlink_pending(s, q);
            sem_complete(q, -EIDRM, &wake);
        }
    };
    fail_all(&s->pending_const);
    fail_all(&s->pending_alter);
    for (int i = 0; i < s->nsems; i++) {
        fail_all(&s->sems[i].pending_const);
        fail_all(&s->sems[i].pending_alter);
        put_pid(s->sems[i].pid);
        s->sems[i].pid = nullptr;
    }
    ipc_object_remove(sem_ids(ns), obj);
    sem_unlock(s, SEM_GLOBAL_LOCK);
    rcu_read_unlock();
    ipc_wake(&wake);
    ns->used_sems -= s->nsems;
    ipc_object_put_ref(obj, sem_set_free);
}

namespace {

// ---- undo records ----

task_sem_undo_set* sem_undo_set_get_or_create()
{
    task_sem_undo_set* set = current->sem_undo;
    if (!set) {
        set = static_cast<task_sem_undo_set*>(kzalloc(sizeof(task_sem_undo_set), GFP_KERNEL_ACCOUNT));
        if (!set)
            return nullptr;
        spin_lock_init(&set->lock);
        refcount_set(&set->refcount, 1);
        list_init(&set->records);
        current->sem_undo = set;
    }
    return set;
}

sem_undo_record* sem_undo_lookup(task_sem_undo_set* set, int semid)
{
    for (sem_undo_record* un : list_entries(&set->records, &sem_undo_record::owner_link))
        if (un->semid == semid)
            return un;
    return nullptr;
}

// The caller's record for the set, found or made; an error pointer, or the record with the
// set looked up again by the caller afterwards.
sem_undo_record* sem_undo_find_alloc(ipc_namespace* ns, int semid)
{
    task_sem_undo_set* set = sem_undo_set_get_or_create();
    if (!set)
        return ERR_PTR<sem_undo_record>(-ENOMEM);
    rcu_read_lock();
    spin_lock(&set->lock);
    sem_undo_record* un = sem_undo_lookup(set, semid);
    if (un) {
        list_move_front(&un->owner_link, &set->records);
        spin_unlock(&set->lock);
        rcu_read_unlock();
        return un;
    }
    spin_unlock(&set->lock);

    ipc_object* obj = ipc_lookup_by_id(sem_ids(ns), semid);
    if (IS_ERR(obj)) {
        rcu_read_unlock();
        return ERR_PTR<sem_undo_record>(PTR_ERR(obj));
    }
    sysv_sem_set* s = to_set(obj);
    int nsems = s->nsems;
    if (!ipc_object_get_ref(obj)) {
        rcu_read_unlock();
        return ERR_PTR<sem_undo_record>(-EIDRM);
    }
    rcu_read_unlock();

    auto* fresh = static_cast<sem_undo_record*>(
        kzalloc(sizeof(sem_undo_record) + sizeof(s16) * size_t(nsems), GFP_KERNEL_ACCOUNT));
    if (!fresh) {
        ipc_object_put_ref(obj, sem_set_free);
        return ERR_PTR<sem_undo_record>(-ENOMEM);
    }
    rcu_read_lock();
    sem_lock(s, nullptr, 0);
    ipc_object_put_ref(obj, sem_set_free);
    if (obj->deleted) {
        sem_unlock(s, SEM_GLOBAL_LOCK);
        rcu_read_unlock();
        kfree(fresh);
        return ERR_PTR<sem_undo_record>(-EIDRM);
    }
    spin_lock(&set->lock);
    un = sem_undo_lookup(set, semid);
    if (un) {
        kfree(fresh);
    } else {
        un = fresh;
        un->adjustments = reinterpret_cast<s16*>(&un[1]);
        un->semid = semid;
        un->owner = set;
        list_push_front_rcu(&un->owner_link, &set->records);
        list_push_front(&un->set_link, &s->undo_list);
    }
    spin_unlock(&set->lock);
    sem_unlock(s, SEM_GLOBAL_LOCK);
    rcu_read_unlock();
    return un;
}

}  // namespace

// ---- the calls ----

namespace {

// 0, or -EFAULT.
int sem_read_one_op(sem_op_record* op, const sem_op_record __user* uop)
{
    if (!user_range_ok(uop, sizeof(*uop)))
        return -EFAULT;
    auto* from = reinterpret_cast<const u8 __user*>(uop);
    auto* to = reinterpret_cast<u8*>(op);
    return __get_user_2(to, from) | __get_user_2(to + 2, from + 2) | __get_user_2(to + 4, from + 4);
}

}  // namespace

long sys_semget(s32 key, int nsems, int flags)
{
    ipc_namespace* ns = current_ipc_ns();
    if (nsems < 0 || nsems > sem_semmsl(ns))
        return -EINVAL;
    ipc_get_request req = {};
    req.key = key;
    req.flags = flags;
    req.nsems = nsems;
    return ipc_get_object(ns, sem_ids(ns), &sem_kind_ops, &req);
}

long sem_operate(int semid, sem_op_record __user* uops, unsigned nops, const timespec64* timeout)
{
    ipc_namespace* ns = current_ipc_ns();
    if (nops < 1 || semid < 0)
        return -EINVAL;
    if (nops > unsigned(sem_semopm(ns)))
        return -E2BIG;

    sem_op_record fast_ops[SEMOPM_FAST];
    sem_op_record* ops = fast_ops;
    if (nops > SEMOPM_FAST) {
        ops = static_cast<sem_op_record*>(kvmalloc(sizeof(*ops) * nops, GFP_KERNEL));
        if (!ops)
            return -ENOMEM;
    }
    long error;
    // A single operation is read as its three halfwords.
    if (nops == 1 ? sem_read_one_op(ops, uops) : user_copy_in(ops, uops, sizeof(*ops) * nops)) {
        error = -EFAULT;
        goto out_free;
    }

    {
        long jiffies_left = 0;
        if (timeout) {
            if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000L) {
                error = -EINVAL;
                goto out_free;
            }
            // The first tick of a sleep may come at once: one tick more than the time
            // rounds up to, so that the wait never ends before its time. No time is
            // still one sleep of no ticks.
            jiffies_left = long(timespec64_to_jiffies(timeout));
            if (jiffies_left)
                jiffies_left++;
        }

        unsigned max = 0;
        bool undos = false, alter = false, dupsop = false;
        u32 dup = 0;
        for (unsigned i = 0; i < nops; i++) {
            const sem_op_record& op = ops[i];
            u32 mask = 1u << (op.num % 32);
            if (op.num >= max)
                max = op.num;
            if (op.flags & SEM_UNDO)
                undos = true;
            if (dup & mask)
                dupsop = true;
            if (op.change != 0) {
                alter = true;
                dup |= mask;
            }
        }

        sem_undo_record* un = nullptr;
        if (undos) {
            un = sem_undo_find_alloc(ns, semid);
            if (IS_ERR(un)) {
                error = PTR_ERR(un);
                goto out_free;
            }
        }

        rcu_read_lock();
        ipc_object* obj = ipc_lookup_by_id(sem_ids(ns), semid);
        if (IS_ERR(obj)) {
            rcu_read_unlock();
            error = PTR_ERR(obj);
            goto out_free;
        }
        sysv_sem_set* s = to_set(obj);
        error = -EFBIG;
        if (max >= unsigned(s->nsems)) {
            rcu_read_unlock();
            goto out_free;
        }
        error = -EACCES;
        if (ipc_check_access(ns, obj, alter ? 0222 : 0444)) {
            rcu_read_unlock();
            goto out_free;
        }

        int locknum = sem_lock(s, ops, int(nops));
        // The set was removed, or removed and its identifier reused (the undo record knows).
        error = -EIDRM;
        if (obj->deleted || (un && un->semid == -1))
            goto out_unlock;

        sem_pending_op queue;
        queue.ops = ops;
        queue.nops = int(nops);
        queue.undo = un;
        queue.pid = ipc_caller_tgid();
        queue.alter = alter;
        queue.dupsop = dupsop;

        error = sem_try_ops(s, &queue);
        if (error == 0) {
            wake_q_head wake;
            wake_q_init(&wake);
            if (alter)
                sem_after_change(s, ops, int(nops), true, &wake);
            else
                sem_set_otime(s, ops);
            sem_unlock(s, locknum);
            rcu_read_unlock();
            ipc_wake(&wake);
            goto out_free;
        }
        if (error < 0)
            goto out_unlock;

        // Wait.
        if (nops == 1) {
            sysv_semaphore* sem = &s->sems[ops[0].num];
            if (alter)
                list_push_back(&queue.link, s->complex_count ? &s->pending_alter : &sem->pending_alter);
            else
                list_push_back(&queue.link, &sem->pending_const);
        } else {
            if (!s->complex_count)
                sem_merge_queues(s);
            list_push_back(&queue.link, alter ? &s->pending_alter : &s->pending_const);
            s->complex_count++;
        }

        do {
            WRITE_ONCE(queue.status, -EINTR);
            queue.sleeper = current;
            current->state = TASK_INTERRUPTIBLE;
            sem_unlock(s, locknum);
            rcu_read_unlock();
            if (timeout)
                jiffies_left = schedule_timeout(jiffies_left);
            else
                schedule();

            // A completer unlinked the request and set its status: no lock needed.
            error = READ_ONCE(queue.status);
            if (error != -EINTR)
                goto out_free;

            rcu_read_lock();
            locknum = sem_lock(s, ops, int(nops));
            if (obj->deleted) {
                error = -EINTR;
                goto out_unlock;
            }
            error = READ_ONCE(queue.status);
            if (error != -EINTR)
                goto out_unlock;
            if (timeout && jiffies_left == 0)
                error = -EAGAIN;
        } while (error == -EINTR && !signal_pending(current));
        sem_unlink_pending(s, &queue);

    out_unlock:
        sem_unlock(s, locknum);
        rcu_read_unlock();
    }
out_free:
    if (ops != fast_ops)
        kvfree(ops);
    return error;
}

long sys_semtimedop_time64(int semid, sem_op_record __user* ops, unsigned nops,
                           const timespec64_record __user* timeout)
{
    if (timeout) {
        timespec64 ts;
        if (get_timespec64(&ts, timeout))
            return -EFAULT;
        return sem_operate(semid, ops, nops, &ts);
    }
    return sem_operate(semid, ops, nops, nullptr);
}

// ---- fork and exit ----

int sem_undo_fork(unsigned long clone_flags, task_struct* tsk)
{
    if (clone_flags & CLONE_SYSVSEM) {
        task_sem_undo_set* set = sem_undo_set_get_or_create();
        if (!set)
            return -ENOMEM;
        refcount_inc(&set->refcount);
        tsk->sem_undo = set;
    } else {
        tsk->sem_undo = nullptr;
    }
    return 0;
}

void sem_exit_undo(task_struct* tsk)
{
    task_sem_undo_set* set = tsk->sem_undo;
    if (!set)
        return;
    tsk->sem_undo = nullptr;
    if (!refcount_dec_and_test(&set->refcount))
        return;

    ipc_namespace* ns = tsk->nsproxy && tsk->nsproxy->ipc_ns ? tsk->nsproxy->ipc_ns : &ipc_ns_initial;
    for (;;) {
        _cond_resched();
        rcu_read_lock();
        spin_lock(&set->lock);
        if (list_empty(&set->records)) {
            spin_unlock(&set->lock);
            rcu_read_unlock();
            break;
        }
        sem_undo_record* un = list_first_entry(&set->records, &sem_undo_record::owner_link);
        int semid = un->semid;
        spin_unlock(&set->lock);
        // Each case below arises only while the set is being removed, and the removal takes
        // every record of the set off this list.
        if (semid == -1) {
            rcu_read_unlock();
            continue;
        }
        ipc_object* obj = ipc_lookup_by_id(sem_ids(ns), semid);
        if (IS_ERR(obj)) {
            rcu_read_unlock();
            continue;
        }
        sysv_sem_set* s = to_set(obj);
        sem_lock(s, nullptr, 0);
        if (obj->deleted) {
            sem_unlock(s, SEM_GLOBAL_LOCK);
            rcu_read_unlock();
            continue;
        }
        un = sem_undo_lookup(set, semid);
        if (!un) {
            sem_unlock(s, SEM_GLOBAL_LOCK);
            rcu_read_unlock();
            continue;
        }
        list_unlink(&un->set_link);
        spin_lock(&set->lock);
        list_unlink_rcu(&un->owner_link);
        spin_unlock(&set->lock);
        for (int i = 0; i < s->nsems; i++) {
            sysv_semaphore* sem = &s->sems[i];
            if (!un->adjustments[i])
                continue;
            int v = sem->value + un->adjustments[i];
            sem->value = v < 0 ? 0 : v > SEMVMX ? SEMVMX : v;
            ipc_update_pid(&sem->pid, ipc_caller_tgid());
        }
        wake_q_head wake;
        wake_q_init(&wake);
        sem_after_change(s, nullptr, 0, true, &wake);
        sem_unlock(s, SEM_GLOBAL_LOCK);
        rcu_read_unlock();
        ipc_wake(&wake);
        kfree_rcu_record(un, &sem_undo_record::rcu);
    }
    kfree(set);
}

// ---- namespaces, /proc and start-up ----

void sem_ns_init(ipc_namespace* ns)
{
    sem_semmsl(ns) = SEMMSL;
    sem_semmns(ns) = SEMMNS;
    sem_semopm(ns) = SEMOPM;
    sem_semmni(ns) = SEMMNI;
    ns->used_sems = 0;
    ipc_id_set_init(sem_ids(ns));
}

void sem_ns_exit(ipc_namespace* ns)
{
    // Each set comes locked; the whole set's mode is all that is missing.
    ipc_free_all(ns, sem_ids(ns), [](ipc_namespace* n, ipc_object* obj) {
        sem_complexmode_enter(to_set(obj));
        sem_set_destroy(n, obj);
    });
    ipc_id_set_destroy(sem_ids(ns));
}

s64 sem_latest_otime(const sysv_sem_set* s)
{
    s64 t = s->sems[0].otime;
    for (int i = 1; i < s->nsems; i++)
        if (s->sems[i].otime > t)
            t = s->sems[i].otime;
    return t;
}

namespace {

int sem_proc_show(seq_file* m, ipc_object* obj)
{
    sysv_sem_set* s = to_set(obj);
    user_namespace* uns = sysvipc_user_ns(m);
    // The listing locks the whole set, so the otime of every semaphore is settled.
    sem_lock(s, nullptr, 0);
    s64 otime = sem_latest_otime(s);
    seq_printf(m, "%10d %10d  %4o %10u %5u %5u %5u %5u %10llu %10llu\n", obj->key, obj->id,
               unsigned(obj->mode), unsigned(s->nsems), from_kuid_munged(uns, obj->uid),
               from_kgid_munged(uns, obj->gid), from_kuid_munged(uns, obj->cuid),
               from_kgid_munged(uns, obj->cgid), (unsigned long long)otime,
               (unsigned long long)s->ctime);
    sem_unlock(s, SEM_GLOBAL_LOCK);
    return 0;
}

}  // namespace

void sem_init()
{
    sem_ns_init(&ipc_ns_initial);
    sysvipc_proc_register("sysvipc/sem",
                          "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
                          sysvipc_kind::sem, sem_proc_show);
}

}  // namespace varnu
