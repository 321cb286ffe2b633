// The timer wheel: one base of 9 levels of 64 buckets, run jiffy by jiffy from the TIMER
// softirq; the per-tick process update; the whole-second rounding helpers.
#include <varnu/timer.h>

#include <asm/tail_call.h>

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/hrtimer.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/irq_work.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/printk.h>
#include <varnu/sched.h>

#include <varnu/posix-timers.h>

namespace varnu {

namespace {

struct timer_base {
    wheel_timer* running_timer;  // whose callback runs now
    u32 clk;                     // the next jiffy whose buckets are not processed yet
    unsigned cpu;
    DECLARE_BITMAP(pending_map, WHEEL_SIZE);
    wheel_timer* vectors[WHEEL_SIZE];
};

timer_base wheel_base;

inline u32 jiffies32() { return u32(READ_ONCE(jiffies)); }

inline unsigned timer_get_idx(const wheel_timer* timer) { return timer->flags >> TIMER_ARRAYSHIFT; }

inline void timer_set_idx(wheel_timer* timer, unsigned idx)
{
    timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (u32(idx) << TIMER_ARRAYSHIFT);
}

// The wheel lock: interrupts masked. There is one base and nothing moves a timer between
// bases (nothing sets TIMER_MIGRATING), so there is no move to wait for.
unsigned long timer_lock(const wheel_timer*)
{
    static_assert(NR_CPUS == 1, "one base, whose lock is the masking of interrupts");
    return local_irq_save();
}

void timer_unlock(const wheel_timer*, unsigned long flags)
{
    local_irq_restore(flags);
}

using timer_lock_guard = lock_guard<timer_lock, timer_unlock>;

inline unsigned calc_index(u32 expires, unsigned lvl)
{
    unsigned shift = lvl * LVL_CLK_SHIFT;
    expires = (expires + (u32(1) << shift)) >> shift;
    return lvl * LVL_SIZE + (expires & (LVL_SIZE - 1));
}

// Head insertion, so a bucket lists its most recent timer first.
void enqueue_timer(timer_base* base, wheel_timer* timer, unsigned idx)
{
    wheel_timer** head = &base->vectors[idx];
    wheel_timer* first = *head;
    timer->next = first;
    if (first)
        first->pprev = &timer->next;
    *head = timer;
    timer->pprev = head;
    __set_bit(idx, base->pending_map);
    timer_set_idx(timer, idx);
}

// Unlinks the timer from its list, which may be a bucket or a list the expiry collected.
void unlink_timer(wheel_timer* timer, bool clear_pending)
{
    wheel_timer** pprev = timer->pprev;
    wheel_timer* next = timer->next;
    *pprev = next;
    if (next)
        next->pprev = pprev;
    timer->next = TIMER_ENTRY_POISON;
    if (clear_pending)
        timer->pprev = nullptr;
}

// Takes a pending timer off its list.
void detach_timer(wheel_timer* timer, timer_base* base, bool clear_pending)
{
    unsigned idx = timer_get_idx(timer);
    // Only the bucket's sole timer empties it; one on a collected list has its back link
    // into that list, and the bucket's bit then belongs to newer timers.
    if (!timer->next && timer->pprev == &base->vectors[idx])
        __clear_bit(idx, base->pending_map);
    unlink_timer(timer, clear_pending);
}

int detach_if_pending(wheel_timer* timer, timer_base* base, bool clear_pending)
{
    if (!timer_pending(timer))
        return 0;
    detach_timer(timer, base, clear_pending);
    return 1;
}

enum mod_mode { MOD_ANY, MOD_PENDING_ONLY, MOD_REDUCE };

int modify_timer(wheel_timer* timer, u32 expires, mod_mode mode)
{
    timer_base* base = &wheel_base;
    BUG_ON(!timer->function);

    if (timer_pending(timer)) {
        s32 diff = s32(timer->expires - expires);
        if (mode == MOD_REDUCE ? diff <= 0 : diff == 0)
            return 1;
    }

    timer_lock_guard lock(timer);
    unsigned idx = timer_calc_wheel_index(expires, base->clk);
    int ret = 0;
    if (timer_pending(timer)) {
        if (mode == MOD_REDUCE && s32(timer->expires - expires) <= 0)
            return 1;
        if (idx == timer_get_idx(timer)) {
            timer->expires = expires;
            return 1;
        }
        detach_timer(timer, base, false);
        ret = 1;
    } else if (mode == MOD_PENDING_ONLY) {
        return 0;
    }
    timer->expires = expires;
    enqueue_timer(base, timer, idx);
    return ret;
}

// The first time since boot, a callback that returned with a different preemption count
// is reported; every time, the count is put back.
void call_timer_fn(wheel_timer* timer, wheel_timer_fn fn)
{
    int count = preempt_count();
    fn(timer);
    int after = preempt_count();
    if (count != after) {
        WARN_ONCE(true, "timer: %pS preempt leak: %08x -> %08x\n", reinterpret_cast<void*>(fn),
                  unsigned(count), unsigned(after));
        preempt_count_set(count);
    }
}

// Runs one collected list. Each pass re-reads the head: callbacks run with interrupts on, and
// an interrupt handler may delete any timer of the list meanwhile.
void expire_timers(timer_base* base, wheel_timer** head)
{
    while (wheel_timer* timer = *head) {
        base->running_timer = timer;
        unlink_timer(timer, true);
        u32 flags = timer->flags;
        wheel_timer_fn fn = timer->function;
        if (flags & TIMER_IRQSAFE) {
            call_timer_fn(timer, fn);
        } else {
            local_irq_enable();
            call_timer_fn(timer, fn);
            local_irq_disable();
        }
        base->running_timer = nullptr;
    }
}

// Moves every due bucket of the clock's jiffy onto `heads` (one per level, whose back links
// now point into `heads`); the number of levels examined.
unsigned collect_expired_timers(timer_base* base, wheel_timer** heads)
{
    u32 clk = base->clk;
    unsigned levels = 0;
    for (unsigned i = 0; i < LVL_DEPTH; i++) {
        unsigned idx = (clk & (LVL_SIZE - 1)) + i * LVL_SIZE;
        heads[i] = nullptr;
        levels = i + 1;
        if (test_bit(idx, base->pending_map)) {
            __clear_bit(idx, base->pending_map);
            wheel_timer* first = base->vectors[idx];
            base->vectors[idx] = nullptr;
            heads[i] = first;
            if (first)
                first->pprev = &heads[i];
        }
        if (clk & ((1u << LVL_CLK_SHIFT) - 1))
            break;
        clk >>= LVL_CLK_SHIFT;
    }
    return levels;
}

// Rounds an absolute jiffy value as the whole-second helpers do; `j` is returned unchanged
// when the rounded value is not in the future.
unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
    u32 original = u32(j);
    u32 v = original;
    u32 skew = u32(cpu) * 3;
    v += skew;
    u32 rem = v % HZ;
    if (rem < HZ / 4 && !force_up)
        v -= rem;
    else
        v = v - rem + HZ;
    v -= skew;
    if (s32(v - jiffies32()) <= 0)
        return j;
    // Keep the caller's upper bits where the word is wider than the wheel's 32 bits.
    return j + static_cast<unsigned long>(static_cast<long>(s32(v - original)));
}

unsigned long round_relative(unsigned long j, int cpu, bool force_up)
{
    unsigned long j0 = jiffies;
    unsigned long rounded = round_jiffies_common(j + j0, cpu, force_up);
    if (rounded == j + j0)
        return j;
    return rounded - j0;
}

}  // namespace

unsigned timer_calc_wheel_index(u32 expires, u32 clk)
{
    u32 delta = expires - clk;
    if (delta < 63)
        return calc_index(expires, 0);
    for (unsigned lvl = 1; lvl < LVL_DEPTH - 1; lvl++) {
        // Level lvl holds deltas below 63 x 8^lvl.
        if (delta < (u32(63) << (lvl * LVL_CLK_SHIFT)))
            return calc_index(expires, lvl);
    }
    if (s32(delta) < 0)
        return clk & (LVL_SIZE - 1);
    if (delta >= WHEEL_TIMEOUT_CUTOFF)
        expires = clk + WHEEL_TIMEOUT_MAX;
    return calc_index(expires, LVL_DEPTH - 1);
}

void add_timer(wheel_timer* timer)
{
    BUG_ON(timer_pending(timer));
    BUG_ON(!timer->function);
    timer_base* base = &wheel_base;
    timer_lock_guard lock(timer);
    detach_if_pending(timer, base, false);
    enqueue_timer(base, timer, timer_calc_wheel_index(timer->expires, base->clk));
}

void add_timer_on(wheel_timer* timer, int) { add_timer(timer); }

// Each a branch to the one body, without a frame of its own.
int mod_timer(wheel_timer* timer, unsigned long expires)
{
    return tail_call<modify_timer>(timer, u32(expires), MOD_ANY);
}

int mod_timer_pending(wheel_timer* timer, unsigned long expires)
{
    return tail_call<modify_timer>(timer, u32(expires), MOD_PENDING_ONLY);
}

int timer_reduce(wheel_timer* timer, unsigned long expires)
{
    return tail_call<modify_timer>(timer, u32(expires), MOD_REDUCE);
}

int del_timer(wheel_timer* timer)
{
    if (!timer_pending(timer))
        return 0;
    timer_lock_guard lock(timer);
    // An interrupt handler may have stopped it before the lock.
    return detach_if_pending(timer, &wheel_base, true);
}

int try_to_del_timer_sync(wheel_timer* timer)
{
    timer_lock_guard lock(timer);
    if (wheel_base.running_timer == timer)
        return -1;
    return detach_if_pending(timer, &wheel_base, true);
}

void timer_wheel_softirq(softirq_action*)
{
    timer_base* base = &wheel_base;
    if (s32(jiffies32() - base->clk) < 0)
        return;

    local_irq_disable();
    while (s32(jiffies32() - base->clk) >= 0) {
        wheel_timer* heads[LVL_DEPTH];
        unsigned levels = collect_expired_timers(base, heads);
        base->clk++;
        while (levels--)
            expire_timers(base, &heads[levels]);
    }
    local_irq_enable();
}

void run_local_timers_tick()
{
    hrtimer_run_queues_tick();
    if (s32(jiffies32() - wheel_base.clk) >= 0)
        raise_softirq(TIMER_SOFTIRQ);
}

void update_process_tick(int user_tick)
{
    cputime_account_tick(current, user_tick);
    run_local_timers_tick();
    rcu_tick_check(user_tick);
    if (hardirq_count())
        irq_work_tick();
    sched_tick();
    posix_cpu_timers_run();
}

__init_text void timer_wheel_boot_init()
{
    wheel_base.clk = jiffies32();
    wheel_base.cpu = 0;
    open_softirq(TIMER_SOFTIRQ, timer_wheel_softirq);
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }
unsigned long __round_jiffies_relative(unsigned long j, int cpu) { return round_relative(j, cpu, false); }
unsigned long round_jiffies(unsigned long j) { return round_jiffies_common(j, 0, false); }
unsigned long round_jiffies_relative(unsigned long j) { return round_relative(j, 0, false); }
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu) { return round_relative(j, cpu, true); }
unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_common(j, 0, true); }
unsigned long round_jiffies_up_relative(unsigned long j) { return round_relative(j, 0, true); }

}  // namespace varnu
