// Futexes: wake-op, requeue, robust lists and the futex part of fork, exit and exec.
#include "futex_internal.h"

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/ptrace.h>
#include <varnu/ratelimit.h>
#include <varnu/sched/mm.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// Carries out the futex operations that involve two user words, wake-op and requeue, and the futex
// work at a task's birth, exec and exit. The two-word operations build a key per address, find
// both buckets, check or change a word and walk the chains, collecting tasks on a wake queue that
// is run after the walk; a faulting word is faulted in and the attempt repeated. At exit and exec
// the robust list is walked first and the owned PI records are released next, while
// futex_exit_mutex is held and futex_state tells lockers in futex_pi.cpp to wait.
s32 sign_extend12(u32 v) { return s32(v << 20) >> 20; }

// One limit shared by the whole system, so a program that loops on a bad shift cannot flood the
// log.
ratelimit_state wake_op_shift_rs = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// Applies the operation to the word at uaddr with faults disabled; the old value goes to *oldval.
// -EFAULT, -ENOSYS (unknown op) or 0.
int futex_atomic_op(u32 op_word, u32 __user* uaddr, u32* oldval)
{
    // The word packs four fields and a flag: bits 0-11 the comparison argument, 12-23 the operand,
    // 24-27 the comparison, 28-30 the operation, bit 31 the shift flag. For 0x14003005 the
    // operation is 1 (add), the comparison 4 (greater than), the operand 3 and the comparison
    // argument 5: a word of 7 becomes 10, and 7 > 5 yields 1.
    unsigned op = (op_word >> 28) & 7;
    // The helper shifts the higher fields out at the top, so no mask is needed here. A field of
    // 0xfff gives -1, 0x7ff gives 2047 and 0x800 gives -2048.
    s32 oparg = sign_extend12(op_word >> 12);
    if (op_word & 0x80000000u) {
        if (oparg < 0 || oparg > 31) {
            if (__ratelimit(&wake_op_shift_rs))
                pr_info("futex_wake_op: %s tries to shift op by %d; fix this program\n",
                        current->comm, oparg);
            // Out-of-range shifts still run, reduced modulo 32: 33 becomes 1, and -1 becomes 31.
            oparg &= 31;
        }
        // The shift is done unsigned so that an operand of 31 gives 0x80000000 without overflowing
        // a signed int.
        oparg = s32(1u << oparg);
    }
    // Refused before the user word is read or written, so an unknown operation leaves it
    // unchanged.
    if (op > FUTEX_OP_XOR)
        return -ENOSYS;
    if (!user_range_ok(uaddr, sizeof(u32)))
        return -EFAULT;
    // The operation is built from a read and a compare-and-swap. If the word changed in between,
    // the result was computed from a stale value and the round is repeated with a fresh read.
    for (;;) {
        u32 old, cur;
        if (futex_user_read_nofault(&old, uaddr))
            return -EFAULT;
        // Unsigned arithmetic: an add that overflows wraps around, and a negative operand
        // subtracts. A word of 5 with operand -1 becomes 4.
        u32 arg = u32(oparg), val;
        switch (op) {
        case FUTEX_OP_SET: val = arg; break;
        case FUTEX_OP_ADD: val = old + arg; break;
        case FUTEX_OP_OR: val = old | arg; break;
        case FUTEX_OP_ANDN: val = old & ~arg; break;
        default: val = old ^ arg; break;
        }
        int ret = futex_user_cas(&cur, uaddr, old, val);
        if (ret)
            return ret;
        if (cur == old) {
            *oldval = old;
            return 0;
        }
    }
}

// 1 or 0 for the comparison, -ENOSYS for an unknown one.
int futex_op_compare(u32 op_word, u32 oldval)
{
    // The comparison looks at the value from before the operation and is signed, so an old word of
    // 0xffffffff counts as -1 and is less than 0.
    unsigned cmp = (op_word >> 24) & 15;
    s32 cmparg = sign_extend12(op_word);
    s32 old = s32(oldval);
    switch (cmp) {
    case FUTEX_OP_CMP_EQ: return old == cmparg;
    case FUTEX_OP_CMP_NE: return old != cmparg;
    case FUTEX_OP_CMP_LT: return old < cmparg;
    case FUTEX_OP_CMP_LE: return old <= cmparg;
    case FUTEX_OP_CMP_GT: return old > cmparg;
    case FUTEX_OP_CMP_GE: return old >= cmparg;
    default: return -ENOSYS;
    }
}

// Marks up to nr matching plain waiters of key in hb (at least the first): the count, or
// -EINVAL on a PI waiter.
int mark_waiters(wake_q_head* wake, futex_hash_bucket* hb, const futex_ident* key, int nr)
{
    int n = 0;
    list_head* head = &hb->chain.node_list;
    for (list_head *pos = head->next, *next; pos != head; pos = next) {
        // Taken before the entry is marked, so that the walk does not rely on the links of a
        // waiter already handed to the wake queue.
        next = pos->next;
        futex_waiter* w = container_of(list_entry(pos, &plist_node::node_list), &futex_waiter::list);
        if (!futex_ident_match(&w->key, key))
            continue;
        // Such a waiter expects a lock to be handed over, which a bare wake-up does not do.
        // Waiters marked earlier in this walk stay on the wake queue, and the caller wakes them
        // despite the error.
        if (w->pi_state || w->rt_waiter)
            return -EINVAL;
        futex_mark_for_wake(wake, w);
        // The count is tested after the increment, so nr of 0 marks one waiter, just as 1 does.
        if (++n >= nr)
            break;
    }
    return n;
}

}  // namespace

// Changes the word at uaddr2, wakes waiters of uaddr, and wakes waiters of uaddr2 too if the old
// value of that word passes the comparison. Returns the number of waiters marked on both chains or
// a negative error.
int futex_wake_op(u32 __user* uaddr, unsigned flags, u32 __user* uaddr2, int nr_wake,
                  int nr_wake2, u32 op)
{
    bool shared = flags & FLAGS_SHARED;
    for (;;) {
        futex_ident key1{}, key2{};
        int ret = futex_make_key(uaddr, shared, &key1, futex_access::read);
        if (ret)
            return ret;
        // Write access, because the operation stores to this word; the first word serves as a key
        // and is not read.
        ret = futex_make_key(uaddr2, shared, &key2, futex_access::write);
        if (ret) {
            futex_drop_key(&key1);
            return ret;
        }
        futex_hash_bucket* hb1 = futex_hash(&key1);
        futex_hash_bucket* hb2 = futex_hash(&key2);
        u32 oldval = 0;
        int op_ret;
        for (;;) {
            op_ret = futex_atomic_op(op, uaddr2, &oldval);
            if (op_ret != -EFAULT)
                break;
            ret = futex_fault_in_writable(uaddr2);
            if (ret) {
                futex_drop_key(&key2);
                futex_drop_key(&key1);
                return ret;
            }
            _cond_resched();
            // A private key depends on the address and the address space, so it outlives the fault
            // and the operation can be retried with the same buckets. A shared key is rebuilt from
            // the start.
            if (shared)
                break;
        }
        if (op_ret == -EFAULT) {
            futex_drop_key(&key2);
            futex_drop_key(&key1);
            continue;  // shared: the keys may have changed with the fault
        }
        if (op_ret < 0) {
            futex_drop_key(&key2);
            futex_drop_key(&key1);
            return op_ret;
        }
        int cmp = futex_op_compare(op, oldval);
        wake_q_head wake;
        wake_q_init(&wake);
        // An unknown comparison is found here, after the operation has been applied to the word;
        // no waiter is marked in that case.
        if (cmp < 0) {
            ret = cmp;
        } else {
            ret = mark_waiters(&wake, hb1, &key1, nr_wake);
            if (ret >= 0 && cmp) {
                int n2 = mark_waiters(&wake, hb2, &key2, nr_wake2);
                ret = n2 < 0 ? n2 : ret + n2;
            }
        }
        // Runs on the error paths as well: waiters marked before a PI waiter was met have to be
        // woken.
        wake_q_wake_all(&wake);
        futex_drop_key(&key2);
        futex_drop_key(&key1);
        return ret;
    }
}

namespace {

// Reads uaddr1 and compares: 0, -EAGAIN, -EFAULT.
int requeue_compare(u32 __user* uaddr1, u32 cmpval)
{
    u32 cur;
    // The read without faulting comes first; if the page is not present, get_user brings it in and
    // supplies the value, so -EFAULT means that both failed.
    if (futex_user_read_nofault(&cur, uaddr1) && get_user(cur, uaddr1))
        return -EFAULT;
    return cur == cmpval ? 0 : -EAGAIN;
}

// Moves a queued waiter from key1 to key2 without waking it. The caller drops the waiter's old
// reference on key1 after the walk.
void requeue_move(futex_waiter* q, futex_hash_bucket* hb1, futex_hash_bucket* hb2,
                  const futex_ident* key2)
{
    // With a common bucket the entry keeps its place in the chain and the key alone changes.
    // Otherwise lock_ptr has to follow the chain, as it names the bucket in which the waiter is
    // queued.
    if (hb1 != hb2) {
        plist_remove_node(&q->list, &hb1->chain);
        plist_insert_node(&q->list, &hb2->chain);
        q->lock_ptr = hb2;
    }
    // The moved entry holds a reference of its own on the new key.
    if ((key2->offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) == FUT_OFF_MMSHARED)
        mmgrab(current->mm);
    q->key = *key2;
}

}  // namespace

namespace {

// Tries to take uaddr2 for the top waiter of key1 in hb1: 1 when it took the lock (the waiter
// is woken as an acquired requeue-PI waiter and its thread id is in *tid); 0 when there is no
// top waiter or the lock stays held (a PI record reference may come back in *ps); or an error
// (-EFAULT, and -EBUSY or -EAGAIN with the exiting owner in *exiting).
int futex_pi_take_for_top_waiter(u32 __user* uaddr2, futex_hash_bucket* hb1, const futex_ident* key1,
                                 futex_hash_bucket* hb2, futex_ident* key2, futex_pi_record** ps,
                                 task_struct** exiting, bool set_waiters, int* tid)
{
    u32 uval;
    if (get_user(uval, uaddr2))
        return -EFAULT;
    futex_waiter* top = futex_top_waiter(hb1, key1);
    if (!top)
        return 0;
    // The waiter named its target futex when it went to sleep, in futex_wait_then_pi. A requeue to
    // another futex would give it a lock it did not ask for.
    if (!top->requeue_pi_key || !futex_ident_match(top->requeue_pi_key, key2))
        return -EINVAL;
    int r = futex_pi_take_atomic(uaddr2, hb2, key2, ps, top->task, exiting, set_waiters);
    if (r == 1) {
        *tid = task_pid_vnr(top->task);
        // The waiter gets no PI record here, so its pi_state is null when it wakes and it has
        // nothing to put back.
        futex_requeue_pi_wake(top, key2, hb2);
    }
    return r;
}

}  // namespace

// Wakes up to nr_wake waiters of uaddr1 and moves up to nr_requeue more to uaddr2. With pi set the
// waiters are moved onto the RT mutex of uaddr2, and the one wake-up is replaced by taking the
// lock for the first waiter. Returns the number woken plus moved, or a negative error.
int futex_do_requeue(u32 __user* uaddr1, unsigned flags, u32 __user* uaddr2, int nr_wake,
                     int nr_requeue, const u32* cmpval, bool pi)
{
    if (nr_wake < 0 || nr_requeue < 0)
        return -EINVAL;
    if (pi) {
        if (uaddr1 == uaddr2)
            return -EINVAL;
        // Attaching to the owner of uaddr2 uses up the caller's spare record. It is allocated here
        // because the allocation may sleep.
        int err = futex_refill_spare_pi(current);
        if (err)
            return err;
        if (nr_wake != 1)
            return -EINVAL;
    }
    bool shared = flags & FLAGS_SHARED;
    for (;;) {
        futex_ident key1{}, key2{};
        int ret = futex_make_key(uaddr1, shared, &key1, futex_access::read);
        if (ret)
            return ret;
        ret = futex_make_key(uaddr2, shared, &key2, pi ? futex_access::write : futex_access::read);
        if (ret) {
            futex_drop_key(&key1);
            return ret;
        }
        // Different addresses can still map the same shared word, so the keys are compared as well
        // as the addresses.
        if (pi && futex_ident_match(&key1, &key2)) {
            futex_drop_key(&key2);
            futex_drop_key(&key1);
            return -EINVAL;
        }
        futex_hash_bucket* hb1 = futex_hash(&key1);
        futex_hash_bucket* hb2 = futex_hash(&key2);
        if (cmpval) {
            ret = requeue_compare(uaddr1, *cmpval);
            if (ret) {
                futex_drop_key(&key2);
                futex_drop_key(&key1);
                return ret;
            }
        }
        int handled = 0;
        futex_pi_record* ps = nullptr;
        int moved_refs = 0;
        if (pi) {
            task_struct* exiting = nullptr;
            int tid = 0;
            // The last flag asks for FUTEX_WAITERS in the word when more waiters may follow, so
            // that the new owner's unlock enters the kernel.
            int r = futex_pi_take_for_top_waiter(uaddr2, hb1, &key1, hb2, &key2, &ps, &exiting,
                                                 nr_requeue != 0, &tid);
            // The first waiter now owns uaddr2 and counts as the one wake-up. If others are to be
            // moved, they need a PI record owned by that waiter, which is looked up or created
            // from its thread id.
            if (r == 1) {
                moved_refs++;
                handled++;
                r = 0;
                u32 uval;
                if (nr_requeue) {
                    if (get_user(uval, uaddr2))
                        r = -EFAULT;
                    else
                        r = futex_pi_find_or_attach(uaddr2, u32(tid), hb2, &key2, &ps, &exiting);
                }
            }
            // These errors can pass, so both keys are dropped and the whole attempt starts over:
            // after faulting the page in, after the exiting owner has finished its cleanup, or
            // simply after yielding.
            if (r == -EFAULT || r == -EBUSY || r == -EAGAIN) {
                futex_drop_key(&key2);
                futex_drop_key(&key1);
                if (r == -EFAULT) {
                    ret = futex_fault_in_writable(uaddr2);
                    if (ret)
                        return ret;
                } else if (exiting) {
                    futex_wait_for_owner_exit(exiting);
                }
                _cond_resched();
                continue;
            }
            if (r < 0) {
                futex_drop_key(&key2);
                futex_drop_key(&key1);
                return r;
            }
        }

        wake_q_head wake;
        wake_q_init(&wake);
        ret = 0;
        list_head* head = &hb1->chain.node_list;
        // Written as a subtraction because nr_wake + nr_requeue could overflow; both are known to
        // be non-negative. With nr_wake 1, nr_requeue 2 and five waiters, one is woken, two are
        // moved, the test 3 - 1 < 2 fails and 3 is returned.
        for (list_head *pos = head->next, *next; pos != head && handled - nr_wake < nr_requeue;
             pos = next) {
            next = pos->next;
            futex_waiter* w = container_of(list_entry(pos, &plist_node::node_list), &futex_waiter::list);
            if (!futex_ident_match(&w->key, &key1))
                continue;
            // Plain and PI waiters must not be mixed: a plain requeue refuses waiters that expect
            // a lock, a PI requeue refuses those that do not, and both refuse a waiter that
            // already has a PI record.
            if ((!pi && w->rt_waiter) || (pi && !w->rt_waiter) || w->pi_state) {
                ret = -EINVAL;
                break;
            }
            if (!pi && ++handled <= nr_wake) {
                futex_mark_for_wake(&wake, w);
                continue;
            }
            if (pi) {
                handled++;
                if (!w->requeue_pi_key || !futex_ident_match(w->requeue_pi_key, &key2)) {
                    ret = -EINVAL;
                    break;
                }
                if (!ps) {
                    // Nobody to attach to: the word at uaddr2 is free or held without a
                    // kernel record; leave the rest waiting on uaddr1.
                    handled--;
                    break;
                }
                // The waiter gets its own reference, which it puts back itself after waking. The
                // record is stored before the RT mutex is tried, because the waiter reads it once
                // it runs.
                futex_pi_record_get(ps);
                w->pi_state = ps;
                // Blocks the sleeping waiter on the RT mutex on its behalf. 1 means it got the
                // lock at once and is woken as owner; 0 means it is blocked and its queue entry
                // moves on; a negative value undoes the attachment and leaves it on uaddr1.
                int r = rt_mutex_proxy_start(&ps->pi_mutex, w->rt_waiter, w->task);
                if (r == 1) {
                    futex_requeue_pi_wake(w, &key2, hb2);
                    moved_refs++;
                    continue;
                }
                if (r < 0) {
                    w->pi_state = nullptr;
                    futex_pi_record_put(ps);
                    handled--;
                    ret = r;
                    break;
                }
            }
            requeue_move(w, hb1, hb2, &key2);
            moved_refs++;
        }
        if (ps)
            futex_pi_record_put(ps);
        wake_q_wake_all(&wake);
        // Each moved or PI-woken entry gave up its reference on key1.
        for (int i = 0; i < moved_refs; i++)
            futex_drop_key(&key1);
        futex_drop_key(&key2);
        futex_drop_key(&key1);
        return ret ? ret : handled;
    }
}

// ---- robust lists ----

long set_robust_list_syscall(robust_list_head __user* head, size_t len)
{
    if (!futex_user_cas_ok)
        return -ENOSYS;
    // The length stands for the layout of the structure: a caller built with another size is
    // turned away.
    if (len != sizeof(robust_list_head))
        return -EINVAL;
    // Just the pointer is recorded. The list is read from user memory at exit or exec, so a bad
    // pointer shows up there and not here.
    current->robust_list = head;
    return 0;
}

long get_robust_list_syscall(int pid, robust_list_head __user* __user* head_ptr, size_t __user* len_ptr)
{
    if (!futex_user_cas_ok)
        return -ENOSYS;
    task_struct* p = current;
    if (pid) {
        p = pid_find_get_task_vnr(pid);
        if (!p)
            return -ESRCH;
    } else {
        // Takes a reference for the current task too, so that one put below serves both cases.
        get_task_struct(p);
    }
    long ret = -EPERM;
    robust_list_head __user* head = nullptr;
    if (ptrace_access_permitted(p, PTRACE_MODE_READ_REALCREDS)) {
        head = p->robust_list;
        ret = 0;
    }
    put_task_struct(p);
    if (ret)
        return ret;
    size_t len = sizeof(robust_list_head);
    if (user_copy_out(len_ptr, &len, sizeof(len)))
        return -EFAULT;
    return user_copy_out(head_ptr, &head, sizeof(head)) ? -EFAULT : 0;
}

// Marks a robust futex as left behind by tsk and wakes a waiter if there may be one. Returns 0
// when the walk may go on, including when tsk does not own the word, and non-zero when it must
// stop.
int futex_handle_owner_death(u32 __user* uaddr, task_struct* tsk, bool pi, bool pending)
{
    if (reinterpret_cast<unsigned long>(uaddr) % sizeof(u32))
        return -1;
    for (;;) {
        u32 uval;
        if (get_user(uval, uaddr))
            return -1;
        // Cut short between the user-space unlock and the wake, or before the lock: give a
        // waiter the chance to take it without touching the word.
        if (pending && !pi && !uval) {
            (void)futex_do_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
            return 0;
        }
        if ((uval & FUTEX_TID_MASK) != u32(task_pid_vnr(tsk)))
            return 0;
        // Clears the thread id and keeps the waiters bit. A word of 0x800004d2, held by thread
        // 1234 with waiters, becomes 0xc0000000.
        u32 mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
        u32 nval;
        int err = futex_user_cas(&nval, uaddr, uval, mval);
        if (err == -EFAULT) {
            if (futex_fault_in_writable(uaddr))
                return -1;
            continue;
        }
        if (err) {
            WARN_ON_ONCE(1);
            return err;
        }
        // The word changed after it was read, for instance by a new waiter setting its bit; start
        // again so that this bit is not lost.
        if (nval != uval)
            continue;
        // PI futexes are woken by the release of their PI records.
        if (!pi && (uval & FUTEX_WAITERS))
            (void)futex_do_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
        return 0;
    }
}

namespace {

// Reads an entry pointer and splits off its PI flag: 0 or -EFAULT.
int fetch_robust_entry(robust_list __user** entry, robust_list __user* __user* head, bool* pi)
{
    // Entries are aligned pointers, which leaves bit 0 free for the flag: 0x1001 means a PI entry
    // at 0x1000.
    unsigned long uentry;
    if (get_user(uentry, reinterpret_cast<unsigned long __user*>(head)))
        return -EFAULT;
    *entry = reinterpret_cast<robust_list __user*>(uentry & ~1UL);
    *pi = uentry & 1;
    return 0;
}

}  // namespace

// Walks a list that lives in user memory and may be damaged, circular or unmapped. A failed read
// ends the walk quietly, and the entry count is bounded.
void futex_exit_robust_walk(task_struct* tsk)
{
    robust_list_head __user* head = tsk->robust_list;
    robust_list __user *entry, *pending, *next_entry;
    bool pi, pending_pi, next_pi;
    long futex_offset;
    if (fetch_robust_entry(&entry, &head->list.next, &pi))
        return;
    if (get_user(futex_offset, &head->futex_offset))
        return;
    if (fetch_robust_entry(&pending, &head->list_op_pending, &pending_pi))
        return;

    // A list that does not lead back to its head would otherwise keep the exiting task here
    // forever.
    unsigned limit = ROBUST_LIST_LIMIT;
    while (entry != &head->list) {
        // The next pointer is read before the current entry is handled, since a woken thread may
        // free or reuse that entry at once. A failed read is acted on after the current entry has
        // been dealt with.
        int rc = fetch_robust_entry(&next_entry, &entry->next, &next_pi);
        // The pending entry may be on the list already; it is left for the end so that it is
        // handled once, with the pending rules.
        if (entry != pending) {
            u32 __user* word = reinterpret_cast<u32 __user*>(reinterpret_cast<unsigned long>(entry) +
                                                             static_cast<unsigned long>(futex_offset));
            if (futex_handle_owner_death(word, tsk, pi, false))
                return;
        }
        if (rc)
            return;
        entry = next_entry;
        pi = next_pi;
        if (!--limit)
            break;
        _cond_resched();
    }
    if (pending) {
        u32 __user* word = reinterpret_cast<u32 __user*>(reinterpret_cast<unsigned long>(pending) +
                                                         static_cast<unsigned long>(futex_offset));
        (void)futex_handle_owner_death(word, tsk, pending_pi, true);
    }
}

// ---- fork, exit and exec ----

void futex_task_init(task_struct* p)
{
    // A new task inherits no robust list, PI records or spare record; these belong to the task
    // that registered or acquired them.
    p->robust_list = nullptr;
    list_init(&p->owned_pi_records);
    p->spare_pi_record = nullptr;
    __mutex_init(&p->futex_exit_mutex, "&tsk->futex_exit_mutex", nullptr);
    p->futex_state = FUTEX_STATE_OK;
}

namespace {

void futex_task_cleanup(task_struct* tsk)
{
    if (tsk->robust_list) {
        if (futex_user_cas_ok)
            futex_exit_robust_walk(tsk);
        // Cleared so that a task going on after exec does not later walk an address from its
        // former program.
        tsk->robust_list = nullptr;
    }
    if (!list_empty(&tsk->owned_pi_records) && futex_user_cas_ok)
        futex_exit_pi_records(tsk);
}

// Opens the cleanup. futex_cleanup_end must follow, since the mutex stays held in between.
void futex_cleanup_begin(task_struct* tsk)
{
    // Owners-to-be that found this task exiting wait on the mutex until the cleanup is done.
    mutex_lock(&tsk->futex_exit_mutex);
    irq_save_guard irq;
    tsk->futex_state = FUTEX_STATE_EXITING;
}

void futex_cleanup_end(task_struct* tsk, unsigned state)
{
    // The final state is set before the mutex is released, so a locker that was waiting sees it on
    // its next attempt.
    tsk->futex_state = state;
    mutex_unlock(&tsk->futex_exit_mutex);
}

}  // namespace

void futex_exit_cleanup(task_struct* tsk)
{
    futex_cleanup_begin(tsk);
    futex_task_cleanup(tsk);
    futex_cleanup_end(tsk, FUTEX_STATE_DEAD);
}

// The same cleanup as at exit, but the task lives on, so its state returns to OK and others may
// attach to it again.
void futex_exec_cleanup(task_struct* tsk)
{
    futex_cleanup_begin(tsk);
    futex_task_cleanup(tsk);
    futex_cleanup_end(tsk, FUTEX_STATE_OK);
}

void futex_exit_mark_dead(task_struct* tsk)
{
    // The exiting state means that a cleanup was begun and not ended, so the mutex is still held.
    // It is released to let waiting lockers go on, and the rest of the cleanup is given up.
    if (tsk->futex_state == FUTEX_STATE_EXITING)
        mutex_unlock(&tsk->futex_exit_mutex);
    tsk->futex_state = FUTEX_STATE_DEAD;
}

void futex_task_free(task_struct* tsk)
{
    // The spare is not linked to an owner, so it can be freed directly; kfree accepts null if
    // there is none.
    kfree(tsk->spare_pi_record);
    tsk->spare_pi_record = nullptr;
}

}  // namespace varnu
