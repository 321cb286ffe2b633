// Priority-inheritance futexes: the user word names the owner, a PI record per contended
// futex mirrors it with an RT mutex owned by proxy, so that the owner inherits the priority of
// the tasks blocked on it.
#include "futex_internal.h"

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/irqflags.h>
#include <varnu/pid.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// Implements locking and unlocking of priority-inheritance futexes, the wait on a plain futex that
// ends in owning a PI one, and the release of PI records at exit. A locker tries the user word
// first; if it is held, the locker attaches to the record of the first queued waiter or turns its
// spare record into a new one, queues in the bucket and blocks on the record's RT mutex. The word,
// the record and the RT mutex must agree on the owner: unlock changes them in that order, and
// futex_pi_fix_owner brings the first two in line after a wait.
u32 task_tid(task_struct* t) { return u32(task_pid_vnr(t)); }

// The word changed or the owner vanished meanwhile: -EFAULT, -EAGAIN or -ESRCH.
int owner_exit_race(u32 __user* uaddr, u32 uval)
{
    u32 cur;
    if (futex_user_read_nofault(&cur, uaddr))
        return -EFAULT;
    // A changed word means the caller acted on an old value and can retry. An unchanged word still
    // names a task that cannot be found or is dead, so retrying would not help.
    return cur != uval ? -EAGAIN : -ESRCH;
}

// Keeps the rule that a record is linked in a task's owned_pi_records exactly while that task is
// its owner. A null owner leaves it unlinked.
void futex_pi_record_set_owner(futex_pi_record* ps, task_struct* owner)
{
    irq_save_guard irq;
    if (ps->owner)
        list_unlink_init(&ps->list);
    ps->owner = owner;
    if (owner)
        list_push_front(&ps->list, &owner->owned_pi_records);
}

// Joins the record that an earlier waiter already uses, after checking that the word and the
// record tell the same story. On success the caller holds a reference of its own in *ps.
int attach_to_pi_state(u32 __user* uaddr, u32 uval, futex_pi_record* state, futex_pi_record** ps)
{
    if (!state)
        return -EINVAL;  // a plain waiter on a PI futex
    irq_save_guard irq;
    u32 cur;
    if (futex_user_read_nofault(&cur, uaddr))
        return -EFAULT;
    // The caller's decision rests on uval; if the word has moved on, it has to decide afresh.
    if (cur != uval)
        return -EAGAIN;
    u32 pid = uval & FUTEX_TID_MASK;
    // After an owner's death, a record without an owner fits a word without a thread id, and a
    // record still naming the dead owner fits one too. With both an owner and a thread id present,
    // the two must match below.
    if (uval & FUTEX_OWNER_DIED) {
        if (!state->owner) {
            if (pid)
                return -EINVAL;
            goto attach;
        }
        if (!pid)
            goto attach;
    } else if (!state->owner) {
        // Without the owner-died bit a record must have an owner, so the word was changed behind
        // the kernel's back.
        return -EINVAL;
    }
    if (pid != task_tid(state->owner))
        return -EINVAL;
attach:
    if (WARN_ON_ONCE(!state->refcount))
        return -EINVAL;
    state->refcount++;
    *ps = state;
    return 0;
}

// Creates the record for a futex that has no waiters yet, with the task named in the word as proxy
// owner. The caller must have filled current->spare_pi_record, as both futex_pi_lock and
// futex_do_requeue do at their start.
int attach_to_pi_owner(u32 __user* uaddr, u32 uval, futex_ident* key, futex_pi_record** ps,
                       task_struct** exiting)
{
    u32 pid = uval & FUTEX_TID_MASK;
    if (!pid)
        return -EAGAIN;
    task_struct* p = pid_find_get_task_vnr(int(pid));
    if (!p)
        return owner_exit_race(uaddr, uval);
    // Kernel threads do not take user-space locks, so a word that names one is bogus and must not
    // boost it.
    if (p->flags & PF_KTHREAD) {
        put_task_struct(p);
        return -EPERM;
    }
    // Interrupts stay masked from the state check until the record is linked, so the owner's exit
    // either is noticed here or finds the record on its list.
    unsigned long flags = local_irq_save();
    if (p->futex_state != FUTEX_STATE_OK) {
        local_irq_restore(flags);
        if (p->futex_state == FUTEX_STATE_EXITING) {
            *exiting = p;  // the caller waits for the cleanup and drops the reference
            return -EBUSY;
        }
        int ret = owner_exit_race(uaddr, uval);
        put_task_struct(p);
        return ret;
    }
    // The spare already carries a reference count of 1, which becomes the caller's reference.
    futex_pi_record* state = current->spare_pi_record;
    current->spare_pi_record = nullptr;
    rt_mutex_proxy_init_owned(&state->pi_mutex, p);
    state->key = *key;
    list_push_front(&state->list, &p->owned_pi_records);
    state->owner = p;
    local_irq_restore(flags);
    put_task_struct(p);
    *ps = state;
    return 0;
}

// Writes new_owner's id into the word (keeping owner-died) and moves the record to it: 0 or
// the fault's error.
int pi_update_owner(u32 __user* uaddr, futex_waiter* q, task_struct* new_owner)
{
    futex_pi_record* ps = q->pi_state;
    for (;;) {
        if (!new_owner) {
            // The RT mutex is between owners: let the next one settle.
            _cond_resched();
            new_owner = rt_mutex_owner(&ps->pi_mutex);
            if (!new_owner)
                continue;
        }
        // The waiters bit is set along with the id so that the new owner's unlock enters the
        // kernel, where the record is released.
        u32 newtid = task_tid(new_owner) | FUTEX_WAITERS;
        // A record without an owner was left by an exiting task. If thread 1300 takes over, the
        // word becomes 0xc0000514: waiters, owner-died and the id.
        if (!ps->owner)
            newtid |= FUTEX_OWNER_DIED;
        u32 uval, cur;
        int err = futex_user_read_nofault(&uval, uaddr);
        while (!err) {
            u32 newval = (uval & FUTEX_OWNER_DIED) | newtid;
            err = futex_user_cas(&cur, uaddr, uval, newval);
            if (err || cur == uval)
                break;
            // The failed swap returned the present value, so the next round starts from it without
            // another read.
            uval = cur;
        }
        if (!err) {
            futex_pi_record_set_owner(ps, new_owner);
            return 0;
        }
        // Faulting the page in may sleep, and the RT mutex can change hands meanwhile. The owner
        // is noted first so that the change can be detected.
        task_struct* before = rt_mutex_owner(&ps->pi_mutex);
        int ferr = futex_fault_in_writable(uaddr);
        if (ferr) {
            // The word cannot be fixed: the record follows the RT mutex at least.
            futex_pi_record_set_owner(ps, rt_mutex_owner(&ps->pi_mutex));
            return ferr;
        }
        // Follows the RT mutex to its new owner, unless the caller is writing its own id, which
        // remains the target.
        if (rt_mutex_owner(&ps->pi_mutex) != before && new_owner != current)
            new_owner = rt_mutex_owner(&ps->pi_mutex);
    }
}

}  // namespace

// ---- PI records ----

int futex_refill_spare_pi(task_struct* tsk)
{
    // At most one spare is kept per task, so repeated calls cost nothing until it has been used.
    if (tsk->spare_pi_record)
        return 0;
    auto* ps = static_cast<futex_pi_record*>(kzalloc(sizeof(futex_pi_record), GFP_KERNEL));
    if (!ps)
        return -ENOMEM;
    list_init(&ps->list);
    rt_mutex_init(&ps->pi_mutex);
    ps->owner = nullptr;
    ps->refcount = 1;
    tsk->spare_pi_record = ps;
    return 0;
}

void futex_pi_record_get(futex_pi_record* ps)
{
    WARN_ON_ONCE(!ps->refcount);
    ps->refcount++;
}

// The last reference goes when no waiter uses the record any more. The record then becomes the
// caller's spare if it has none, which saves the next contended lock an allocation; otherwise it
// is freed. Null is accepted.
void futex_pi_record_put(futex_pi_record* ps)
{
    if (!ps || --ps->refcount)
        return;
    {
        // Unlinking and releasing the RT mutex happen as one step with interrupts masked, since
        // the owner's list and the mutex are also reached from its exit.
        irq_save_guard irq;
        if (ps->owner) {
            // The user-space owner keeps the futex; nobody waits any more.
            list_unlink_init(&ps->list);
            ps->owner = nullptr;
            rt_mutex_proxy_release(&ps->pi_mutex);
        }
    }
    if (!current->spare_pi_record) {
        ps->refcount = 1;
        current->spare_pi_record = ps;
    } else {
        kfree(ps);
    }
}

void futex_wait_for_owner_exit(task_struct* exiting)
{
    if (!exiting)
        return;
    // The exiting task holds this mutex during its cleanup, so acquiring it amounts to waiting for
    // the end; nothing is done under it.
    mutex_lock(&exiting->futex_exit_mutex);
    mutex_unlock(&exiting->futex_exit_mutex);
    put_task_struct(exiting);
}

// Any queued waiter already leads to the record, so the spare is used up just when the bucket
// holds none for this key.
int futex_pi_find_or_attach(u32 __user* uaddr, u32 uval, futex_hash_bucket* hb, futex_ident* key,
                            futex_pi_record** ps, task_struct** exiting)
{
    if (futex_waiter* top = futex_top_waiter(hb, key))
        return attach_to_pi_state(uaddr, uval, top->pi_state, ps);
    return attach_to_pi_owner(uaddr, uval, key, ps, exiting);
}

// Tries to settle the lock on the user word for task. Returns 1 if task now owns it, 0 if it is
// held and *ps carries a reference to its record, or a negative error; -EBUSY comes with the
// exiting owner in *exiting.
int futex_pi_take_atomic(u32 __user* uaddr, futex_hash_bucket* hb, futex_ident* key,
                         futex_pi_record** ps, task_struct* task, task_struct** exiting,
                         bool set_waiters)
{
    u32 uval, cur;
    if (futex_user_read_nofault(&uval, uaddr))
        return -EFAULT;
    u32 tid = task_tid(task);
    // The task already owns the word and would wait for itself.
    if ((uval & FUTEX_TID_MASK) == tid)
        return -EDEADLK;
    // With a waiter queued the futex has a record, and its RT mutex decides who comes next, even
    // if the word looks free.
    if (futex_waiter* top = futex_top_waiter(hb, key))
        return attach_to_pi_state(uaddr, uval, top->pi_state, ps);
    if (!(uval & FUTEX_TID_MASK)) {
        // The owner-died bit survives the takeover so that user space learns its data may be
        // inconsistent: 0x40000000 taken by thread 1234 becomes 0x400004d2.
        u32 newval = (uval & FUTEX_OWNER_DIED) | tid;
        if (set_waiters)
            newval |= FUTEX_WAITERS;
        if (futex_user_cas(&cur, uaddr, uval, newval))
            return -EFAULT;
        return cur == uval ? 1 : -EAGAIN;
    }
    // The bit is set before attaching, so that the owner can no longer release the word in user
    // space alone and miss the waiter.
    u32 newval = uval | FUTEX_WAITERS;
    if (futex_user_cas(&cur, uaddr, uval, newval))
        return -EFAULT;
    if (cur != uval)
        return -EAGAIN;
    // Passes the value just written, not the one read, because the check for a vanished owner
    // compares it with the word.
    return attach_to_pi_owner(uaddr, newval, key, ps, exiting);
}

// Hands the lock to a waiter still asleep in futex_wait_then_pi. The new key tells it that it was
// requeued and the cleared rt_waiter that it already owns the lock, so both must be set before the
// wake-up.
void futex_requeue_pi_wake(futex_waiter* q, futex_ident* key, futex_hash_bucket* hb)
{
    q->key = *key;
    futex_unqueue(q);
    WARN_ON(!q->rt_waiter);
    q->rt_waiter = nullptr;
    q->lock_ptr = hb;
    wake_up_state(q->task, TASK_NORMAL);
}

// Called after a wait on the RT mutex, with locked telling whether it was won. Returns 1 if
// current owns the futex, 0 if it does not, or a negative error. Callers let a non-zero result
// override the wait's own, so a late win turns a timeout into success.
int futex_pi_fix_owner(u32 __user* uaddr, futex_waiter* q, bool locked)
{
    futex_pi_record* ps = q->pi_state;
    if (locked) {
        if (ps->owner != current) {
            int ret = pi_update_owner(uaddr, q, current);
            return ret ? ret : 1;
        }
        return 1;
    }
    // The record names current although the RT mutex was not obtained. Either it can be taken now,
    // or word and record are moved to the task that holds it.
    if (ps->owner == current) {
        // Somebody stole the RT mutex between the wake-up and now.
        if (rt_mutex_pi_trylock(&ps->pi_mutex))
            return 1;
        int ret = pi_update_owner(uaddr, q, rt_mutex_owner(&ps->pi_mutex));
        return ret;
    }
    if (WARN_ON_ONCE(rt_mutex_owner(&ps->pi_mutex) == current)) {
        int ret = pi_update_owner(uaddr, q, current);
        return ret ? ret : 1;
    }
    return 0;
}

// ---- lock, trylock, unlock ----

int futex_pi_lock(u32 __user* uaddr, unsigned flags, const s64* time, bool trylock)
{
    if (futex_refill_spare_pi(current))
        return -ENOMEM;
    hrtimer_sleeper timeout;
    hrtimer_sleeper* to = nullptr;
    if (time) {
        to = &timeout;
        futex_setup_timer(to, *time, FLAGS_CLOCKRT, 0);
    }
    int ret;
    // Repeats while the word faults, changes or belongs to an exiting task. The waiter entry and
    // key are built anew in each round; the timer is set up once, so the expiry does not move.
    for (;;) {
        futex_waiter q;
        futex_waiter_init(&q, FUTEX_BITSET_MATCH_ANY);
        ret = futex_make_key(uaddr, flags & FLAGS_SHARED, &q.key, futex_access::write);
        if (ret)
            break;
        futex_hash_bucket* hb = futex_hash(&q.key);
        task_struct* exiting = nullptr;
        // No waiters bit is requested: this path finds the word free with nobody queued, so there
        // is no one the later unlock would have to wake.
        ret = futex_pi_take_atomic(uaddr, hb, &q.key, &q.pi_state, current, &exiting, false);
        if (ret) {
            futex_drop_key(&q.key);
            if (ret == 1) {
                ret = 0;
                break;
            }
            if (ret == -EFAULT) {
                ret = futex_fault_in_writable(uaddr);
                if (ret)
                    break;
                continue;
            }
            if (ret == -EBUSY || ret == -EAGAIN) {
                futex_wait_for_owner_exit(exiting);
                _cond_resched();
                continue;
            }
            break;
        }
        // Queued before blocking on the RT mutex, because unlockers and later lockers find the
        // record through the bucket.
        futex_queue(&q, hb);
        futex_pi_record* ps = q.pi_state;
        if (trylock) {
            // A trylock goes as far as the record too: the RT mutex may be free although the word
            // was not.
            ret = rt_mutex_pi_trylock(&ps->pi_mutex) ? 0 : -EAGAIN;
        } else {
            rt_mutex_waiter rtw;
            rt_mutex_waiter_init(&rtw);
            {
                irq_save_guard irq;
                ret = rt_mutex_proxy_start_masked(&ps->pi_mutex, &rtw, current);
            }
            if (ret == 1) {
                ret = 0;
            } else if (ret == 0) {
                if (to)
                    hrtimer_sleeper_start_expires(to, HRTIMER_ABSOLUTE);
                ret = rt_mutex_proxy_wait(&ps->pi_mutex, to, &rtw);
                // A timeout or signal can cross with the hand-over. If the waiter can no longer be
                // removed because it has become the owner, the lock counts as taken.
                if (ret && !rt_mutex_proxy_cleanup(&ps->pi_mutex, &rtw))
                    ret = 0;  // taken after all
            }
        }
        // Done while still queued, so that the record stays reachable through the bucket until the
        // word names the right owner.
        int res = futex_pi_fix_owner(uaddr, &q, ret == 0);
        if (res)
            ret = res < 0 ? res : 0;
        futex_unqueue(&q);
        // The reference is dropped through the local ps, as the entry must not point at a record
        // it no longer holds.
        q.pi_state = nullptr;
        futex_pi_record_put(ps);
        futex_drop_key(&q.key);
        break;
    }
    if (to)
        hrtimer_cancel(&to->timer);
    // An interrupted lock is restarted after the signal is handled, so user space does not see
    // -EINTR.
    return ret == -EINTR ? -ERESTARTNOINTR : ret;
}

// Releases the futex if current's id is in the word. With a waiter queued, ownership passes
// straight to the first one blocked on the RT mutex; without one, the word is set to 0.
int futex_pi_unlock(u32 __user* uaddr, unsigned flags)
{
    u32 vpid = task_tid(current);
    for (;;) {
        u32 uval, cur;
        if (get_user(uval, uaddr))
            return -EFAULT;
        if ((uval & FUTEX_TID_MASK) != vpid)
            return -EPERM;
        futex_ident key{};
        int ret = futex_make_key(uaddr, flags & FLAGS_SHARED, &key, futex_access::write);
        if (ret)
            return ret;
        futex_hash_bucket* hb = futex_hash(&key);
        futex_waiter* top = futex_top_waiter(hb, &key);
        if (top) {
            futex_pi_record* ps = top->pi_state;
            // The word alone is not proof, since user space can write it; the kernel's record must
            // name the caller as owner as well.
            if (!ps || ps->owner != current) {
                futex_drop_key(&key);
                return -EINVAL;
            }
            // Holds the record through the hand-over, as the waiter that leads to it may run and
            // put its own reference.
            futex_pi_record_get(ps);
            wake_q_head wake;
            wake_q_init(&wake);
            unsigned long irqf = local_irq_save();
            task_struct* new_owner = rt_mutex_top_waiter_task(&ps->pi_mutex);
            if (!new_owner) {
                // A waiter queued in the bucket that is not yet (or no longer) blocked on
                // the RT mutex: let it get there.
                WARN_ON_ONCE(1);
                local_irq_restore(irqf);
                futex_pi_record_put(ps);
                futex_drop_key(&key);
                _cond_resched();
                continue;
            }
            // The word goes to the new owner first. If the swap fails, the record and RT mutex are
            // still untouched, and the caller can retry or give up.
            u32 newval = FUTEX_WAITERS | task_tid(new_owner);
            ret = futex_user_cas(&cur, uaddr, uval, newval);
            // With the same thread id, other bits changed, for instance the waiters bit, and a
            // retry will do. A different id means the word was overwritten while current owned it.
            if (!ret && cur != uval)
                ret = (cur & FUTEX_TID_MASK) == (uval & FUTEX_TID_MASK) ? -EAGAIN : -EINVAL;
            if (!ret) {
                futex_pi_record_set_owner(ps, new_owner);
                bool marked = rt_mutex_pi_unlock_mark(&ps->pi_mutex, &wake);
                local_irq_restore(irqf);
                // The wake-up waits until interrupts are restored and the word, record and RT
                // mutex are all up to date.
                if (marked)
                    rt_mutex_wake_marked(&wake);
            } else {
                local_irq_restore(irqf);
            }
            futex_pi_record_put(ps);
            futex_drop_key(&key);
            if (ret == -EAGAIN) {
                _cond_resched();
                continue;
            }
            if (ret == -EFAULT) {
                ret = futex_fault_in_writable(uaddr);
                if (ret)
                    return ret;
                continue;
            }
            return ret;
        }
        ret = futex_user_cas(&cur, uaddr, uval, 0);
        futex_drop_key(&key);
        if (ret == -EFAULT) {
            ret = futex_fault_in_writable(uaddr);
            if (ret)
                return ret;
            continue;
        }
        if (ret)
            return ret;
        // A change between the read and the swap, such as a new waiter setting its bit, is
        // returned to user space for another try.
        return cur == uval ? 0 : -EAGAIN;
    }
}

// ---- wait on a plain futex, then own a PI futex ----

int futex_wait_then_pi(u32 __user* uaddr, unsigned flags, u32 val, const s64* abs_time,
                       u32 bitset, u32 __user* uaddr2)
{
    // Waiting on the futex that is to be owned afterwards makes no sense, and an empty bitset
    // would match no wake-up.
    if (uaddr == uaddr2 || !bitset)
        return -EINVAL;
    hrtimer_sleeper timeout;
    hrtimer_sleeper* to = nullptr;
    if (abs_time) {
        to = &timeout;
        futex_setup_timer(to, *abs_time, flags, current->timer_slack_ns);
    }
    rt_mutex_waiter rtw;
    rt_mutex_waiter_init(&rtw);
    futex_ident key2{};
    int ret = futex_make_key(uaddr2, flags & FLAGS_SHARED, &key2, futex_access::write);
    if (ret)
        goto out;
    {
        futex_waiter q;
        futex_waiter_init(&q, bitset);
        // These two fields mark the entry for a PI requeue: rt_waiter is what the requeuer blocks
        // on the RT mutex, and requeue_pi_key is the target it must match. Both point into this
        // stack frame, so the entry has to be off the chains before returning.
        q.rt_waiter = &rtw;
        q.requeue_pi_key = &key2;
        futex_hash_bucket* hb;
        ret = futex_wait_prepare(uaddr, val, flags, &q, &hb);
        if (ret)
            goto out_key2;
        // Two addresses may map one shared word; checked here once both keys are known.
        if (futex_ident_match(&q.key, &key2)) {
            futex_drop_key(&q.key);
            ret = -EINVAL;
            goto out_key2;
        }
        futex_queue_and_sleep(hb, &q, to);

        // The requeuer replaces the key when it moves or wakes this entry, so the key shows what
        // happened during the sleep.
        if (!futex_ident_match(&q.key, &key2)) {
            // Not requeued: a timeout, a signal or a wake-up without a requeue.
            if (q.lock_ptr)
                futex_unqueue(&q);
            futex_drop_key(&q.key);
            // An expired timer has cleared the sleeper's task, so it is told apart first from a
            // signal and then from an ordinary wake-up.
            if (to && !to->task)
                ret = -ETIMEDOUT;
            else if (signal_pending(current))
                ret = -ERESTARTNOINTR;
            else
                ret = -EAGAIN;
            goto out_key2;
        }
        if (!q.rt_waiter) {
            // The requeuer took the lock for us.
            if (futex_pi_record* ps = q.pi_state) {
                // The lock was won through the RT mutex, and the record may still name the former
                // owner, so word and record are brought up to date here.
                if (ps->owner != current) {
                    int res = pi_update_owner(uaddr2, &q, current);
                    if (res < 0)
                        ret = res;
                }
                q.pi_state = nullptr;
                futex_pi_record_put(ps);
            }
        } else {
            futex_pi_record* ps = q.pi_state;
            // Requeued but not yet owner: the requeuer already blocked rtw on the RT mutex, so
            // what is left is the second half of futex_pi_lock, with the same timeout.
            ret = rt_mutex_proxy_wait(&ps->pi_mutex, to, &rtw);
            if (ret && !rt_mutex_proxy_cleanup(&ps->pi_mutex, &rtw))
                ret = 0;
            int res = futex_pi_fix_owner(uaddr2, &q, ret == 0);
            if (res)
                ret = res < 0 ? res : 0;
            futex_unqueue(&q);
            q.pi_state = nullptr;
            futex_pi_record_put(ps);
            futex_drop_key(&q.key);  // the reference the requeue took for the move
        }
        // The wait on the first futex is already over and cannot be restarted, so a signal here is
        // reported as -EAGAIN.
        if (ret == -EINTR)
            ret = -EAGAIN;
    }
out_key2:
    futex_drop_key(&key2);
out:
    if (to)
        hrtimer_cancel(&to->timer);
    return ret;
}

// ---- exit ----

void futex_exit_pi_records(task_struct* tsk)
{
    unsigned long flags = local_irq_save();
    while (!list_empty(&tsk->owned_pi_records)) {
        // Takes the first record afresh in each round, because interrupts are restored in between
        // and the list may have changed.
        futex_pi_record* ps = list_first_entry(&tsk->owned_pi_records, &futex_pi_record::list);
        if (!ps->refcount) {
            // Being freed: its owner link goes with it.
            list_unlink_init(&ps->list);
            continue;
        }
        // Keeps the record alive after it leaves the list, as its waiters may drop their
        // references once the RT mutex is released.
        ps->refcount++;
        WARN_ON(ps->owner != tsk);
        list_unlink_init(&ps->list);
        // The missing owner is what makes the next one set the owner-died bit in pi_update_owner.
        ps->owner = nullptr;
        local_irq_restore(flags);
        // The woken waiter marks the word owner-died when it fixes the owner.
        rt_mutex_pi_unlock(&ps->pi_mutex);
        futex_pi_record_put(ps);
        flags = local_irq_save();
    }
    local_irq_restore(flags);
}

}  // namespace varnu
