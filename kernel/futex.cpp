// Futexes: keys, the hash table, wait and wake, and the two futex system calls.
//
// A sleeper's queue entry lives on its own stack and is linked into one of 256 buckets chosen
// by the key's hash. The value check and the queueing run without a sleep in between, which
// on this one-processor kernel without preemption is the bucket's whole lock: a waker that
// changes the word and then scans the bucket either runs before the check (the sleeper sees
// the new value) or after the queueing (the scan finds the entry).
#include "futex_internal.h"

#include <asm/futex.h>
#include <varnu/address_space.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/gup.h>
#include <varnu/hrtimer.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_region.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/sched/mm.h>
#include <varnu/signal.h>
#include <varnu/time.h>
#include <varnu/time64.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>

#include <varnu/bitops.h>

namespace varnu {

// Sleepers of different processes and futexes share these buckets, so a walk has to compare full
// keys and cannot treat bucket membership as a match.
futex_hash_bucket futex_queues[futex_bucket_count];
// Set by futex_setup_boot; while it is false, futex_dispatch answers -ENOSYS to the PI commands.
bool futex_user_cas_ok;

namespace {

// The bits of the op word.
constexpr int FUTEX_CMD_BITS = 0x7f;

// Undoes the packing of an mm pointer into the 64-bit ptr field. With 4-byte pointers the shift is
// 64 - 32 = 32, so the pointer sits in the high half; with 8-byte pointers the shift is 0.
mm_struct* key_mm(const futex_ident* key)
{
    return reinterpret_cast<mm_struct*>(uintptr_t(key->ptr >> (64 - 8 * sizeof(void*))));
}

// Inode identity without a reference: a number handed out once from a global counter, 0
// never, installed by compare-and-swap so that concurrent first users agree.
atomic64_t inode_sequence_counter;

u64 get_inode_sequence(inode* ino)
{
    u64 old = u64(atomic64_read(&ino->i_sequence));
    if (old)
        return old;
    for (;;) {
        u64 next = u64(atomic64_inc_return(&inode_sequence_counter));
        // Zero marks an inode that has no number yet, so a counter that wraps to it is stepped
        // once more.
        if (!next)
            continue;
        // The exchange returns what was there before: 0 means our number went in, anything else is
        // the number of a user who came first. Ours is then dropped, which leaves a harmless gap
        // in the sequence.
        old = u64(atomic64_cmpxchg(&ino->i_sequence, 0, s64(next)));
        return old ? old : next;
    }
}

}  // namespace

u32 futex_key_hash(const futex_ident* key)
{
    u32 w0 = u32(key->ptr >> 32), w1 = u32(key->ptr), w2 = key->word;
    u32 x, y, z;
    // The offset seeds all three words, so the position in the page and the FUT_OFF_ bits stored
    // with it affect the bucket too. Since ptr, word and offset are the only inputs, equal keys
    // land in the same bucket, which wait and wake both depend on.
    x = y = z = 0xdeadbeefu + 12u + key->offset;
    x += w0;
    y += w1;
    z += w2;
    z ^= y; z -= rol32(y, 14);
    x ^= z; x -= rol32(z, 11);
    y ^= x; y -= rol32(x, 25);
    z ^= y; z -= rol32(y, 16);
    x ^= z; x -= rol32(z, 4);
    y ^= x; y -= rol32(x, 14);
    z ^= y; z -= rol32(y, 24);
    return z;
}

futex_hash_bucket* futex_hash(const futex_ident* key)
{
    // The mask works as a modulus because the bucket count is a power of two: with 256 buckets,
    // hash 0x1234 & 0xff gives bucket 0x34, or 52.
    return &futex_queues[futex_key_hash(key) & (futex_bucket_count - 1)];
}

// ---- user access ----

int futex_user_cas(u32* result, u32 __user* uaddr, u32 oldval, u32 newval)
{
    if (!user_range_ok(uaddr, sizeof(u32)))
        return -EFAULT;
    // With page faults disabled, touching an absent page fails with an error instead of sleeping
    // in the fault handler. The caller has to bring the page in itself and try again.
    pagefault_disable();
    int ret = __futex_cmpxchg_user(result, uaddr, oldval, newval);
    pagefault_enable();
    return ret;
}

// Lets futex_wait_prepare compare the word without sleeping. A nonzero return may just mean that
// the page is not resident, which is why that caller follows up with an ordinary get_user.
int futex_user_read_nofault(u32* result, u32 __user* uaddr)
{
    pagefault_disable();
    int ret = get_user(*result, uaddr);
    pagefault_enable();
    return ret;
}

// Resolves a write fault on the word ahead of time, for use after a no-fault access has failed.
// Success does not pin the page, so the access that follows can fail again and needs a retry loop.
int futex_fault_in_writable(u32 __user* uaddr)
{
    mm_struct* mm = current->mm;
    // A kernel thread has no user address space to fault in.
    if (!mm)
        return -EFAULT;
    down_read(&mm->mmap_sem);
    int ret = fixup_user_fault(current, mm, reinterpret_cast<unsigned long>(uaddr),
                               FAULT_FLAG_WRITE, nullptr);
    up_read(&mm->mmap_sem);
    return ret < 0 ? ret : 0;
}

// ---- keys ----

int futex_make_key_shared(u32 __user* uaddr, futex_ident* key, futex_access rw)
{
    unsigned long address = reinterpret_cast<unsigned long>(uaddr);
    // Splits the address into page and offset: 0x12345678 gives offset 0x678 and, after the
    // subtraction below, page address 0x12345000.
    u32 offset = u32(address & 0xfff);
    if (address % sizeof(u32))
        return -EINVAL;
    if (!user_range_ok(uaddr, sizeof(u32)))
        return -EFAULT;
    address -= offset;
    mm_struct* mm = current->mm;

    for (;;) {
        page* pg = nullptr;
        bool ro = false;
        // Write access is tried first. A caller that merely reads the word may fall back to a
        // read-only pin, which lets it use a file mapping it cannot write; ro remembers this for
        // the anonymous case below.
        int err = get_user_pages_fast(address, 1, FOLL_WRITE, &pg);
        if (err < 0 && rw == futex_access::read) {
            ro = true;
            err = get_user_pages_fast(address, 1, 0, &pg);
        }
        if (err < 0)
            return err;
        if (err == 0)
            return -EFAULT;
        // In a compound page the mapping and index are kept in the head page, so those fields are
        // read there, while the reference taken above is released through pg.
        page* head = compound_head(pg);
        unsigned long mapping = reinterpret_cast<unsigned long>(READ_ONCE(head->mapping));
        if (!mapping) {
            // A swap-cache or page-cache change may be under way: wait for it on the page lock.
            lock_page(head);
            // Under the page lock the state is settled. If the page is in the swap cache or has a
            // mapping again, the lookup restarts from the address; otherwise the page belongs to
            // nothing a key could name.
            bool moved = PageSwapCache(head) || head->mapping;
            unlock_page(head);
            put_page(pg);
            if (moved)
                continue;
            return -EFAULT;
        }
        // The low bits of the mapping field tag anonymous pages, so the value may be used as an
        // address_space pointer only after this test has failed.
        if (mapping & PAGE_MAPPING_ANON) {
            put_page(pg);
            // A shared anonymous futex must be writable: a read-only one cannot be woken
            // through its own write.
            if (ro)
                return -EFAULT;
            // The key names the mm and the virtual address, not the page, so it stays valid when
            // the page is swapped out or copied.
            key->ptr = futex_key_ptr_of(mm);
            key->word = u32(address);
            key->offset = offset | FUT_OFF_MMSHARED;
            // The key holds the mm record, not its mappings; futex_drop_key_slow gives this
            // reference back.
            mmgrab(mm);
            return 0;
        }
        inode* host = reinterpret_cast<address_space*>(mapping)->host;
        if (!host) {
            put_page(pg);  // truncated under us
            continue;
        }
        key->ptr = get_inode_sequence(host);
        // Position in the file, in pages. For a compound page whose head has index 512, its third
        // page gives 512 + 2 = 514, so processes that map the file at different addresses still
        // get the same key.
        key->word = u32(head->index + unsigned(pg - head));
        key->offset = offset | FUT_OFF_INODE;
        put_page(pg);
        return 0;
    }
}

// Out of line: the slow path of every key drop, with one copy of its check.
__attribute__((noinline)) void futex_drop_key_slow(futex_ident* key)
{
    // An empty ptr and word mean that the key was not filled in, so there is no reference to give
    // back.
    if (!key->ptr && !key->word) {
        WARN_ON_ONCE(1);
        return;
    }
    // Inode keys carry a number instead of a pointer and hold no reference; of the two shared
    // kinds, just the mm one has something to release.
    if ((key->offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) == FUT_OFF_MMSHARED)
        mmdrop(key_mm(key));
}

// ---- queue entries ----

void futex_waiter_init(futex_waiter* q, u32 bitset)
{
    plist_node_init(&q->list, 100);
    q->task = nullptr;
    // Null until futex_queue sets it. Afterwards a non-null value means the entry is still in that
    // bucket, which is how a sleeper learns whether it was woken.
    q->lock_ptr = nullptr;
    q->key = futex_ident{};
    q->pi_state = nullptr;
    q->rt_waiter = nullptr;
    q->requeue_pi_key = nullptr;
    q->bitset = bitset;
}

void futex_queue(futex_waiter* q, futex_hash_bucket* hb)
{
    // Real-time sleepers sort by priority; every other sleeper as 100, in arrival order.
    int prio = current->normal_prio < 100 ? current->normal_prio : 100;
    // Lower numbers sort first: a real-time sleeper with normal_prio 10 goes ahead of the rest,
    // while 120 is capped to 100 and waits its turn among equals.
    plist_node_init(&q->list, prio);
    plist_insert_node(&q->list, &hb->chain);
    q->task = current;
    q->lock_ptr = hb;
}

void futex_unqueue(futex_waiter* q)
{
    if (WARN_ON_ONCE(plist_node_empty(&q->list)))
        return;
    // The bucket is found through lock_ptr, so the pointer must not be cleared until the entry is
    // off the list.
    plist_remove_node(&q->list, &q->lock_ptr->chain);
}

void futex_mark_for_wake(wake_q_head* wake, futex_waiter* q)
{
    if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n"))
        return;
    // The task pointer is copied and its reference taken while q is still certain to exist. The
    // reference keeps the record alive until the delayed wake, even if the sleeper returns and
    // exits first.
    task_struct* p = q->task;
    get_task_struct(p);
    futex_unqueue(q);
    // From here the sleeper may return and its entry vanish with its stack.
    WRITE_ONCE(q->lock_ptr, static_cast<futex_hash_bucket*>(nullptr));
    wake_q_add_task_safe(wake, p);
}

// Since the chain is in priority order, the first match is the highest-priority sleeper on this
// key, and the earliest arrival among equals. Null means nobody is queued on it.
futex_waiter* futex_top_waiter(futex_hash_bucket* hb, const futex_ident* key)
{
    for (list_head* pos = hb->chain.node_list.next; pos != &hb->chain.node_list; pos = pos->next) {
        futex_waiter* w = container_of(list_entry(pos, &plist_node::node_list), &futex_waiter::list);
        if (futex_ident_match(&w->key, key))
            return w;
    }
    return nullptr;
}

// ---- wake ----

int futex_do_wake(u32 __user* uaddr, unsigned flags, int nr_wake, u32 bitset)
{
    // An empty mask could not match any sleeper.
    if (!bitset)
        return -EINVAL;
    futex_ident key{};
    int ret = futex_make_key(uaddr, flags & FLAGS_SHARED, &key, futex_access::read);
    if (ret)
        return ret;
    futex_hash_bucket* hb = futex_hash(&key);
    // The common case of a lock released with nobody asleep: nothing to walk or wake.
    if (plist_head_empty(&hb->chain)) {
        futex_drop_key(&key);
        return 0;
    }
    wake_q_head wake;
    wake_q_init(&wake);
    list_head* head = &hb->chain.node_list;
    for (list_head *pos = head->next, *next; pos != head; pos = next) {
        // Marking a sleeper unlinks its entry, so the successor is read beforehand.
        next = pos->next;
        futex_waiter* w = container_of(list_entry(pos, &plist_node::node_list), &futex_waiter::list);
        if (!futex_ident_match(&w->key, &key))
            continue;
        if (w->pi_state || w->rt_waiter) {
            // Sleepers marked earlier in this walk are still woken below, although the caller gets
            // the error instead of a count.
            ret = -EINVAL;
            break;
        }
        // One common bit is enough: a sleeper with mask 0x4 is passed over by a wake with 0x3 and
        // taken by one with 0x6.
        if (!(w->bitset & bitset))
            continue;
        futex_mark_for_wake(&wake, w);
        // The count is compared after a sleeper has been marked, so an nr_wake of 0 still wakes
        // one match.
        if (++ret >= nr_wake)
            break;
    }
    // The wakes are issued once the walk is over, so no woken task can run while the chain is
    // being traversed.
    wake_q_wake_all(&wake);
    futex_drop_key(&key);
    return ret;
}

// ---- wait ----

void futex_setup_timer(hrtimer_sleeper* sl, s64 abs_time, unsigned flags, u64 slack)
{
    hrtimer_init_sleeper(sl, (flags & FLAGS_CLOCKRT) ? HRTIMER_CLOCK_REALTIME : HRTIMER_CLOCK_MONOTONIC,
                         HRTIMER_ABSOLUTE);
    // The timer may fire anywhere from abs_time to abs_time + slack, which allows it to share an
    // interrupt with its neighbours, but not earlier.
    hrtimer_set_expires_range_ns(&sl->timer, abs_time, slack);
}

// On 0 the word equalled val, q->key holds its reference and the caller must queue without
// sleeping first. On any error the key has already been released.
int futex_wait_prepare(u32 __user* uaddr, u32 val, unsigned flags, futex_waiter* q,
                       futex_hash_bucket** hb)
{
    bool shared = flags & FLAGS_SHARED;
    for (;;) {
        int ret = futex_make_key(uaddr, shared, &q->key, futex_access::read);
        if (ret)
            return ret;
        for (;;) {
            *hb = futex_hash(&q->key);
            u32 uval;
            ret = futex_user_read_nofault(&uval, uaddr);
            if (!ret) {
                if (uval != val) {
                    futex_drop_key(&q->key);
                    return -EAGAIN;
                }
                return 0;  // queue before any sleep: no waker can slip in between
            }
            // This read may sleep to bring the page in. Its value is thrown away, because a waker
            // may have run meanwhile; the word is compared again by the no-fault read. A private
            // key does not depend on the page, so only shared futexes rebuild theirs.
            ret = get_user(uval, uaddr);
            if (ret) {
                futex_drop_key(&q->key);
                return ret;
            }
            if (shared)
                break;  // the mapping may have changed: recompute the key
        }
        futex_drop_key(&q->key);
    }
}

void futex_queue_and_sleep(futex_hash_bucket* hb, futex_waiter* q, hrtimer_sleeper* timeout)
{
    // The state changes before the entry becomes visible and the timer starts. A wake arriving
    // before schedule() then sets the task running again, and is not lost.
    current->state = TASK_INTERRUPTIBLE;
    futex_queue(q, hb);
    if (timeout)
        hrtimer_sleeper_start_expires(timeout, HRTIMER_ABSOLUTE);
    // Skips the sleep if a waker has already unlinked the entry or the timer has already expired,
    // which clears timeout->task.
    if (!plist_node_empty(&q->list) && (!timeout || timeout->task))
        schedule();
    current->state = TASK_RUNNING;
}

namespace {

// 1 when the entry was still queued (not woken), 0 when a waker took it off.
int futex_unqueue_waiter(futex_waiter* q)
{
    int ret = 0;
    // futex_mark_for_wake clears lock_ptr when it takes the entry off, so null here means a wake
    // was spent on this task.
    if (READ_ONCE(q->lock_ptr)) {
        futex_unqueue(q);
        BUG_ON(q->pi_state);
        ret = 1;
    }
    futex_drop_key(&q->key);
    return ret;
}

long futex_wait_resume(syscall_restart* restart);

// The restart record: uaddr, val, flags, bitset, then the 64-bit absolute expiry.
void futex_fill_restart(syscall_restart* r, u32 __user* uaddr, u32 val, unsigned flags, u32 bitset,
                        s64 expires)
{
    r->restart_fn = futex_wait_resume;
    r->args[0] = reinterpret_cast<unsigned long>(uaddr);
    r->args[1] = val;
    r->args[2] = flags | FLAGS_HAS_TIMEOUT;
    r->args[3] = bitset;
    // The 64-bit expiry spans two argument slots when longs are 4 bytes, and memcpy stores it
    // without assuming 8-byte alignment.
    static_assert(sizeof(r->args[4]) * 2 >= sizeof(s64));
    __builtin_memcpy(&r->args[4], &expires, sizeof(expires));
}

}  // namespace

int futex_do_wait(u32 __user* uaddr, unsigned flags, u32 val, const s64* abs_time, u32 bitset)
{
    if (!bitset)
        return -EINVAL;
    hrtimer_sleeper timeout;
    hrtimer_sleeper* to = nullptr;
    if (abs_time) {
        to = &timeout;
        // Set up once, outside the loop, with an absolute expiry, so sleeping again after a
        // spurious wake does not lengthen the wait.
        futex_setup_timer(to, *abs_time, flags, current->timer_slack_ns);
    }
    int ret;
    for (;;) {
        futex_waiter q;
        futex_waiter_init(&q, bitset);
        futex_hash_bucket* hb;
        ret = futex_wait_prepare(uaddr, val, flags, &q, &hb);
        if (ret)
            break;
        futex_queue_and_sleep(hb, &q, to);
        // Tested before the timeout and the signal: a waker has already counted this task, so the
        // wake must be reported even if the timer fired or a signal arrived too.
        if (!futex_unqueue_waiter(&q)) {
            ret = 0;
            break;
        }
        if (to && !to->task) {
            ret = -ETIMEDOUT;
            break;
        }
        if (!signal_pending(current))
            continue;  // spurious: sleep again
        if (!to) {
            // Without a timeout the call can be repeated with its original arguments. With one, a
            // relative time would start over, so the absolute expiry is saved in the restart
            // record instead.
            ret = -ERESTARTSYS;
            break;
        }
        futex_fill_restart(&current->restart, uaddr, val, flags, bitset, *abs_time);
        ret = -ERESTART_RESTARTBLOCK;
        break;
    }
    // The timer lives in this stack frame and must be stopped before the function returns,
    // whichever way the loop ended.
    if (to)
        hrtimer_cancel(&to->timer);
    return ret;
}

namespace {

// Continues a timed wait after a signal. All arguments are copied out first, because futex_do_wait
// may refill the same record if another signal interrupts it.
long futex_wait_resume(syscall_restart* restart)
{
    u32 __user* uaddr = reinterpret_cast<u32 __user*>(restart->args[0]);
    u32 val = u32(restart->args[1]);
    unsigned flags = unsigned(restart->args[2]);
    u32 bitset = u32(restart->args[3]);
    s64 expires;
    __builtin_memcpy(&expires, &restart->args[4], sizeof(expires));
    restart->restart_fn = no_restart_call;
    return futex_do_wait(uaddr, flags & ~FLAGS_HAS_TIMEOUT, val,
                             (flags & FLAGS_HAS_TIMEOUT) ? &expires : nullptr, bitset);
}

// For these commands the fourth system call argument points to a time; for those in cmd_uses_val2
// the same argument is a plain count.
bool cmd_uses_timeout(int cmd)
{
    return cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET ||
           cmd == FUTEX_WAIT_REQUEUE_PI;
}

bool cmd_uses_val2(int cmd)
{
    return cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_WAKE_OP ||
           cmd == FUTEX_CMP_REQUEUE_PI;
}

// A validated timespec in nanoseconds, saturating where the seconds cannot be carried.
s64 timeout_ns(const timespec64& ts)
{
    // 9223372036 seconds is just under the signed 64-bit limit in nanoseconds, but adding up to
    // 999999999 more could pass it, so the largest value converted exactly is 9223372035.999999999
    // s.
    if (ts.tv_sec >= 9223372036LL)
        return KTIME_MAX;
    return s64(ts.tv_sec) * 1000000000LL + s64(ts.tv_nsec);
}

long futex_call(u32 __user* uaddr, int op, u32 val, const timespec64* ts, unsigned long utime,
                u32 __user* uaddr2, u32 val3)
{
    int cmd = op & FUTEX_CMD_BITS;
    s64 t;
    const s64* tp = nullptr;
    u32 val2 = 0;
    if (ts && cmd_uses_timeout(cmd)) {
        // The unsigned cast turns a negative tv_nsec into a huge number, so one comparison rejects
        // both ends.
        if (ts->tv_sec < 0 || u64(ts->tv_nsec) > 999999999u)
            return -EINVAL;
        t = timeout_ns(*ts);
        // FUTEX_WAIT takes a relative time, the other commands an absolute one. A 5 s wait begun
        // at 100 s on the monotonic clock expires at 105 s; the addition saturates instead of
        // wrapping.
        if (cmd == FUTEX_WAIT)
            t = ktime_add_safe(ktime_get(), t);
        tp = &t;
    }
    if (cmd_uses_val2(cmd))
        val2 = u32(utime);
    return futex_dispatch(uaddr, op, val, tp, uaddr2, val2, val3);
}

}  // namespace

long futex_dispatch(u32 __user* uaddr, int op, u32 val, const s64* timeout, u32 __user* uaddr2,
                    u32 val2, u32 val3)
{
    int cmd = op & FUTEX_CMD_BITS;
    unsigned flags = 0;
    if (!(op & FUTEX_PRIVATE_FLAG))
        flags |= FLAGS_SHARED;
    if (op & FUTEX_CLOCK_REALTIME) {
        flags |= FLAGS_CLOCKRT;
        // A wall-clock timeout is accepted for these two commands alone; elsewhere the bit is
        // refused, not ignored.
        if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI)
            return -ENOSYS;
    }
    switch (cmd) {
    case FUTEX_LOCK_PI:
    case FUTEX_UNLOCK_PI:
    case FUTEX_TRYLOCK_PI:
    case FUTEX_WAIT_REQUEUE_PI:
    case FUTEX_CMP_REQUEUE_PI:
        if (!futex_user_cas_ok)
            return -ENOSYS;
        break;
    default:
        break;
    }
    switch (cmd) {
    case FUTEX_WAIT:
        // The plain commands are the bitset ones with every bit set, so both kinds can wait and
        // wake on the same futex.
        return futex_do_wait(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAIT_BITSET:
        return futex_do_wait(uaddr, flags, val, timeout, val3);
    case FUTEX_WAKE:
        return futex_do_wake(uaddr, flags, int(val), FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAKE_BITSET:
        return futex_do_wake(uaddr, flags, int(val), val3);
    case FUTEX_REQUEUE:
        return futex_do_requeue(uaddr, flags, uaddr2, int(val), int(val2), nullptr, false);
    case FUTEX_CMP_REQUEUE:
        return futex_do_requeue(uaddr, flags, uaddr2, int(val), int(val2), &val3, false);
    case FUTEX_WAKE_OP:
        return futex_wake_op(uaddr, flags, uaddr2, int(val), int(val2), val3);
    case FUTEX_LOCK_PI:
        return futex_pi_lock(uaddr, flags, timeout, false);
    case FUTEX_UNLOCK_PI:
        return futex_pi_unlock(uaddr, flags);
    case FUTEX_TRYLOCK_PI:
        return futex_pi_lock(uaddr, flags, nullptr, true);
    case FUTEX_WAIT_REQUEUE_PI:
        return futex_wait_then_pi(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY, uaddr2);
    case FUTEX_CMP_REQUEUE_PI:
        return futex_do_requeue(uaddr, flags, uaddr2, int(val), int(val2), &val3, true);
    default:
        return -ENOSYS;
    }
}

long futex_syscall(u32 __user* uaddr, int op, u32 val, const timespec32_record __user* utime,
               u32 __user* uaddr2, u32 val3)
{
    // The unlock of every contended user lock: straight to the wake.
    if (op == FUTEX_WAKE_PRIVATE)
        return futex_do_wake(uaddr, 0, int(val), FUTEX_BITSET_MATCH_ANY);
    timespec64 ts;
    const timespec64* tsp = nullptr;
    // The time is read from user memory just for commands that take one. For a requeue, utime is a
    // number such as 3, and following it as a pointer would fail the call.
    if (utime && cmd_uses_timeout(op & FUTEX_CMD_BITS)) {
        if (get_old_timespec32(&ts, utime))
            return -EFAULT;
        tsp = &ts;
    }
    return futex_call(uaddr, op, val, tsp, reinterpret_cast<unsigned long>(utime), uaddr2, val3);
}

// Differs from futex_syscall in the layout of the user's time record; both convert to timespec64
// and meet in futex_call.
long futex_time64_syscall(u32 __user* uaddr, int op, u32 val, const timespec64_record __user* utime,
                      u32 __user* uaddr2, u32 val3)
{
    if (op == FUTEX_WAKE_PRIVATE)
        return futex_do_wake(uaddr, 0, int(val), FUTEX_BITSET_MATCH_ANY);
    timespec64 ts;
    const timespec64* tsp = nullptr;
    if (utime && cmd_uses_timeout(op & FUTEX_CMD_BITS)) {
        if (get_timespec64(&ts, utime))
            return -EFAULT;
        tsp = &ts;
    }
    return futex_call(uaddr, op, val, tsp, reinterpret_cast<unsigned long>(utime), uaddr2, val3);
}

// ---- start-up ----

void futex_setup_boot()
{
    // An initialised chain is linked to itself, which the empty test and the list walks rely on,
    // so this must precede the first futex call.
    for (futex_hash_bucket& hb : futex_queues)
        plist_head_init(&hb.chain);
    // A compare-and-swap on user address 0 faults where the primitive exists.
    u32 curval;
    futex_user_cas_ok = futex_user_cas(&curval, nullptr, 0, 0) == -EFAULT;
}

namespace {
int futex_init()
{
    futex_setup_boot();
    return 0;
}
core_initcall(futex_init);
}  // namespace

}  // namespace varnu
