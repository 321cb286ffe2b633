// NAPI: polling contexts, their scheduling to the receive softirq or to a thread of their
// own, the softirq's budgeted run, completion, busy polling and the id hash.
//
// Ownership of a context is its scheduled bit: whoever set it (an interrupt through
// napi_schedule_prep, the core while disabled, a busy poller) owns the context until
// completion clears it. A request that arrives while the bit is held sets the missed bit, and
// completion then reschedules instead of releasing. The poll list is changed with interrupts
// off; a poll runs with bottom halves disabled.
#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/lock_guard.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sched_clock.h>
#include <varnu/softirq_raise.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>

#include "gro_internal.h"

namespace varnu {

int netdev_budget = 300;
unsigned netdev_budget_usecs = 8000;

namespace {

constexpr unsigned long bit(unsigned b) { return 1ul << b; }

bool test_state(const napi_context* n, unsigned b) { return test_bit(b, &n->state); }
void set_state(napi_context* n, unsigned b) { set_bit(b, &n->state); }
void clear_state(napi_context* n, unsigned b) { clear_bit(b, &n->state); }
bool test_and_set_state(napi_context* n, unsigned b) { return test_and_set_bit(b, &n->state); }
unsigned long read_state(const napi_context* n) { return READ_ONCE(n->state); }

// The id hash: 256 buckets by the low bits of the id, read under RCU.
constexpr unsigned NAPI_HASH_BUCKETS = 256;
hlist_head napi_hash[NAPI_HASH_BUCKETS];
constinit spinlock napi_hash_lock = {0};
u32 napi_gen_id = 1;
// One-time messages: the weight above the maximum, the reschedule with a used-up budget.
bool weight_warned = false;
bool budget_warned = false;

hlist_head* napi_bucket(u32 id) { return &napi_hash[id & (NAPI_HASH_BUCKETS - 1)]; }

napi_context* napi_by_id(u32 id)
{
    for (napi_context* n : hlist_entries_rcu(napi_bucket(id), &napi_context::hash_link))
        if (n->napi_id == id)
            return n;
    return nullptr;
}

void napi_hash_add(napi_context* n)
{
    if (test_state(n, NAPI_STATE_NO_BUSY_POLL) || test_and_set_state(n, NAPI_STATE_HASHED))
        return;
    spin_lock_guard g(&napi_hash_lock);
    do {
        if (++napi_gen_id < 2)
            napi_gen_id = 2;
    } while (napi_by_id(napi_gen_id));
    n->napi_id = napi_gen_id;
    hlist_push_front_rcu(&n->hash_link, napi_bucket(n->napi_id));
}

const char* napi_dev_name(napi_context* n)
{
    return n->dev ? n->dev->name : "backlog";
}

// The common core of every scheduling path; interrupts are off.
void napi_schedule_irqoff_core(napi_context* n)
{
    if (test_state(n, NAPI_STATE_THREADED) && n->thread) {
        // A thread already asleep waiting for work needs the wake-up alone.
        if (READ_ONCE(n->thread->state) != TASK_INTERRUPTIBLE)
            set_state(n, NAPI_STATE_SCHED_THREADED);
        wake_up_process(n->thread);
        return;
    }
    list_push_back(&n->poll_link, &softnet.napi_poll_list);
    softirq_raise_irqoff_inline<NET_RX_SOFTIRQ>();
}

hrtimer_restart napi_watchdog(hrtimer* timer)
{
    napi_context* n = container_of(timer, &napi_context::timer);
    if (n->gro_busy_buckets && !test_state(n, NAPI_STATE_DISABLE) && !test_and_set_state(n, NAPI_STATE_SCHED))
        napi_schedule_irqoff_core(n);
    return HRTIMER_STOP;
}

int napi_thread_wait(napi_context* n)
{
    bool woken = false;
    current->state = TASK_INTERRUPTIBLE;
    while (!kthread_should_stop()) {
        // Scheduled-for-thread is tested after the first sleep as well: the wake-up of a
        // sleeping thread does not set it.
        if (test_state(n, NAPI_STATE_SCHED_THREADED) || woken) {
            WARN_ON(!list_empty(&n->poll_link));
            current->state = TASK_RUNNING;
            return 0;
        }
        schedule();
        woken = true;
        current->state = TASK_INTERRUPTIBLE;
    }
    current->state = TASK_RUNNING;
    return -1;
}

__always_inline int napi_poll_once_inline(napi_context* n, bool* repoll);

int napi_threaded_poll(void* data)
{
    auto* n = static_cast<napi_context*>(data);
    while (!napi_thread_wait(n)) {
        for (;;) {
            bool repoll = false;
            local_bh_disable();
            napi_poll_once_inline(n, &repoll);
            napi_skb_cache_flush();
            local_bh_enable();
            if (!repoll)
                break;
            cond_resched();
        }
    }
    return 0;
}

int napi_kthread_create(napi_context* n)
{
    task_struct* t = kthread_run(napi_threaded_poll, n, "napi/%s-%d", n->dev->name, int(n->napi_id));
    if (IS_ERR(t)) {
        int err = int(PTR_ERR(t));
        pr_err("kthread_run failed with err %d\n", err);
        n->thread = nullptr;
        return err;
    }
    n->thread = t;
    return 0;
}

// A poll that used its whole budget (or more, which it must not): the core still owns the
// context.
__noinline int napi_poll_used_budget(napi_context* n, int work, int weight, bool* repoll)
{
    WARN_ONCE(work > weight, "%s: poll returned %d, exceeding its budget of %d.\n", napi_dev_name(n), work, weight);
    if (test_state(n, NAPI_STATE_DISABLE)) {
        napi_complete_done(n, 0);
        return work;
    }
    if (n->gro_busy_buckets)
        napi_gro_flush(n, false);
    gro_normal_list(n);
    if (!list_empty(&n->poll_link)) {
        if (!budget_warned) {
            budget_warned = true;
            pr_warn("%s: Budget exhausted after napi rescheduled\n", napi_dev_name(n));
        }
        return work;
    }
    *repoll = true;
    return work;
}

// One poll of a context: the work done; *repoll when the caller should poll it again. In line
// in the softirq's loop and the threads' loop.
__always_inline int napi_poll_once_inline(napi_context* n, bool* repoll)
{
    int weight = n->weight;
    int work = 0;
    *repoll = false;
    if (test_state(n, NAPI_STATE_SCHED))
        work = n->poll(n, weight);
    if (work < weight)
        return work;
    return napi_poll_used_budget(n, work, weight, repoll);
}

}  // namespace


void netif_napi_add(net_device* dev, napi_context* n, int (*poll)(napi_context*, int), int weight)
{
    list_init(&n->poll_link);
    hrtimer_init(&n->timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE | HRTIMER_PINNED);
    n->timer.callback = napi_watchdog;
    for (gro_bucket& b : n->gro_buckets) {
        list_init(&b.list);
        b.count = 0;
    }
    n->gro_busy_buckets = 0;
    n->frags_buffer = nullptr;
    list_init(&n->batch_list);
    n->batch_count = 0;
    n->poll = poll;
    if (weight > NAPI_WEIGHT_MAX && !weight_warned) {
        weight_warned = true;
        pr_err("%s: %s() called with weight %d\n", dev->name, "netif_napi_add", weight);
    }
    n->weight = weight;
    n->dev = dev;
    set_state(n, NAPI_STATE_SCHED);
    set_state(n, NAPI_STATE_NPSVC);
    list_push_front_rcu(&n->dev_link, &dev->napi_contexts);
    napi_hash_add(n);
    if (dev->threaded && napi_kthread_create(n))
        dev->threaded = 0;
}

bool napi_hash_del(napi_context* n)
{
    spin_lock_guard g(&napi_hash_lock);
    if (!test_and_clear_bit(NAPI_STATE_HASHED, &n->state))
        return false;
    hlist_unlink_rcu(&n->hash_link);
    return true;
}

void netif_napi_del(napi_context* n)
{
    if (napi_hash_del(n))
        synchronize_net();
    list_unlink_rcu(&n->dev_link);
    if (n->frags_buffer) {
        kfree_skb(n->frags_buffer);
        n->frags_buffer = nullptr;
    }
    for (gro_bucket& b : n->gro_buckets) {
        while (!list_empty(&b.list)) {
            list_head* l = b.list.next;
            list_unlink(l);
            kfree_skb(skb_of_list_link(l));
        }
        b.count = 0;
    }
    n->gro_busy_buckets = 0;
    if (n->thread) {
        kthread_stop(n->thread);
        n->thread = nullptr;
    }
}

void napi_enable(napi_context* n)
{
    BUG_ON(!test_state(n, NAPI_STATE_SCHED));
    clear_state(n, NAPI_STATE_SCHED);
    clear_state(n, NAPI_STATE_NPSVC);
    if (n->dev->threaded && n->thread)
        set_state(n, NAPI_STATE_THREADED);
}

void napi_disable(napi_context* n)
{
    set_state(n, NAPI_STATE_DISABLE);
    while (test_and_set_state(n, NAPI_STATE_SCHED))
        msleep(1);
    while (test_and_set_state(n, NAPI_STATE_NPSVC))
        msleep(1);
    hrtimer_cancel(&n->timer);
    clear_state(n, NAPI_STATE_DISABLE);
    clear_state(n, NAPI_STATE_THREADED);
}

bool napi_schedule_prep(napi_context* n)
{
    unsigned long old = read_state(n);
    for (;;) {
        if (old & bit(NAPI_STATE_DISABLE))
            return false;
        unsigned long nv = old | bit(NAPI_STATE_SCHED);
        // A request while scheduled is remembered: completion then polls once more.
        if (old & bit(NAPI_STATE_SCHED))
            nv |= bit(NAPI_STATE_MISSED);
        unsigned long seen = cmpxchg(&n->state, old, nv);
        if (seen == old)
            return !(old & bit(NAPI_STATE_SCHED));
        old = seen;
    }
}

void __napi_schedule(napi_context* n)
{
    irq_save_guard irq;
    napi_schedule_irqoff_core(n);
}

void __napi_schedule_irqoff(napi_context* n)
{
    napi_schedule_irqoff_core(n);
}

bool napi_complete_done(napi_context* n, int work_done)
{
    if (read_state(n) & (bit(NAPI_STATE_NPSVC) | bit(NAPI_STATE_IN_BUSY_POLL)))
        return false;
    if (n->gro_busy_buckets) {
        unsigned long timeout = work_done > 0 ? n->dev->gro_flush_timeout : 0;
        napi_gro_flush(n, timeout != 0);
        if (timeout)
            hrtimer_start(&n->timer, ktime_t(timeout), HRTIMER_RELATIVE | HRTIMER_PINNED);
    }
    gro_normal_list_inline(n);
    if (!list_empty(&n->poll_link)) {
        irq_save_guard irq;
        list_unlink_init(&n->poll_link);
    }
    unsigned long old = read_state(n);
    for (;;) {
        WARN_ON_ONCE(!(old & bit(NAPI_STATE_SCHED)));
        unsigned long nv = old & ~(bit(NAPI_STATE_SCHED) | bit(NAPI_STATE_MISSED) | bit(NAPI_STATE_SCHED_THREADED));
        // A missed request keeps the context scheduled: it is queued again below.
        if (old & bit(NAPI_STATE_MISSED))
            nv |= bit(NAPI_STATE_SCHED);
        unsigned long seen = cmpxchg(&n->state, old, nv);
        if (seen == old)
            break;
        old = seen;
    }
    if (old & bit(NAPI_STATE_MISSED)) {
        __napi_schedule(n);
        return false;
    }
    return true;
}

void net_rx_softirq(softirq_action*)
{
    unsigned long time_limit = jiffies + __usecs_to_jiffies(netdev_budget_usecs);
    int budget = netdev_budget;
    list_head todo, repoll;
    list_init(&todo);
    list_init(&repoll);
    local_irq_disable();
    list_join_front_init(&softnet.napi_poll_list, &todo);
    local_irq_enable();

    while (!list_empty(&todo)) {
        napi_context* n = list_first_entry(&todo, &napi_context::poll_link);
        list_unlink_init(&n->poll_link);
        bool again = false;
        budget -= napi_poll_once_inline(n, &again);
        if (again)
            list_push_back(&n->poll_link, &repoll);
        if (budget <= 0 || time_after_eq(jiffies, time_limit)) {
            softnet.squeeze_count++;
            break;
        }
    }

    local_irq_disable();
    // Unpolled first, then those queued meanwhile, then the ones to poll again.
    list_join_back_init(&softnet.napi_poll_list, &todo);
    list_join_back_init(&repoll, &todo);
    list_join_front_init(&todo, &softnet.napi_poll_list);
    if (!list_empty(&softnet.napi_poll_list))
        raise_softirq_irqoff(NET_RX_SOFTIRQ);
    local_irq_enable();
    napi_skb_cache_flush();
}

void net_rx_action() { net_rx_softirq(nullptr); }

net_device* dev_get_by_napi_id(u32 napi_id)
{
    if (napi_id < 2)
        return nullptr;
    napi_context* n = napi_by_id(napi_id);
    return n ? n->dev : nullptr;
}

int dev_napi_set_threaded(net_device* dev, bool threaded)
{
    if (bool(dev->threaded) == threaded)
        return 0;
    int err = 0;
    if (threaded) {
        for (napi_context* n : list_entries(&dev->napi_contexts, &napi_context::dev_link)) {
            if (!n->thread) {
                err = napi_kthread_create(n);
                if (err) {
                    threaded = false;
                    break;
                }
            }
        }
    }
    dev->threaded = threaded;
    for (napi_context* n : list_entries(&dev->napi_contexts, &napi_context::dev_link)) {
        if (threaded)
            set_state(n, NAPI_STATE_THREADED);
        else
            clear_state(n, NAPI_STATE_THREADED);
    }
    return err;
}

namespace {

void busy_poll_stop(napi_context* n)
{
    clear_state(n, NAPI_STATE_MISSED);
    clear_state(n, NAPI_STATE_IN_BUSY_POLL);
    local_bh_disable();
    // One more poll lets the driver turn its interrupt back on.
    int work = n->poll(n, NAPI_BUSY_POLL_BUDGET);
    if (work >= NAPI_BUSY_POLL_BUDGET) {
        gro_normal_list(n);
        __napi_schedule(n);
    }
    local_bh_enable();
}

}  // namespace

void napi_busy_loop(u32 napi_id, bool (*loop_end)(void* arg, unsigned long start), void* arg)
{
    unsigned long start = loop_end ? static_cast<unsigned long>(sched_clock() >> 10) : 0;
    for (;;) {
        rcu_read_lock();
        napi_context* n = napi_by_id(napi_id);
        if (!n) {
            rcu_read_unlock();
            return;
        }
        bool owned = false;
        preempt_disable();
        for (;;) {
            local_bh_disable();
            if (!owned) {
                unsigned long st = read_state(n);
                unsigned long busy = bit(NAPI_STATE_DISABLE) | bit(NAPI_STATE_SCHED) | bit(NAPI_STATE_IN_BUSY_POLL);
                if (!(st & busy) &&
                    cmpxchg(&n->state, st, st | bit(NAPI_STATE_SCHED) | bit(NAPI_STATE_IN_BUSY_POLL)) == st)
                    owned = true;
            }
            if (owned) {
                n->poll(n, NAPI_BUSY_POLL_BUDGET);
                gro_normal_list(n);
            }
            local_bh_enable();
            if (!loop_end || loop_end(arg, start))
                break;
            if (need_resched()) {
                if (owned)
                    busy_poll_stop(n);
                preempt_enable();
                rcu_read_unlock();
                cond_resched();
                if (loop_end(arg, start))
                    return;
                goto again;
            }
        }
        if (owned)
            busy_poll_stop(n);
        preempt_enable();
        rcu_read_unlock();
        return;
    again:;
    }
}

}  // namespace varnu
