// High-resolution timers: the per-CPU record with its eight clock bases, starting,
// cancelling and forwarding timers, the next-event computation that programs the tick device,
// the three expiry runs (the tick before high-resolution mode, the tick device's interrupt
// after it, and the HRTIMER softirq for soft timers), and timed sleeps on a sleeper timer.
//
// The lock of the bases is the masking of external interrupts: every queue change, offset
// refresh and device programming below happens with interrupts masked.
#include <asm/tail_call.h>

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/math64.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/tick.h>
#include <varnu/timekeeping.h>
#include <varnu/workqueue.h>

#include <varnu/timerfd.h>

namespace varnu {

// Queues timers by expiry on bases, one hard and one soft for each clock, and keeps the tick
// device set to the earliest. Each base holds its clock's offset from monotonic time, so expiries
// of different clocks are compared after subtracting it. The tick or the device interrupt runs
// hard timers directly and raises the softirq for soft ones. While a callback runs, its base names
// the timer, which is how cancelling and hrtimer_active notice it. hrtimer_boot_init resets the
// queues and must come before any timer is started.
constexpr u32 HRTIMER_LOW_RES_NSEC = 4000000;

// The smallest interval hrtimer_forward uses: 4 ms at first, 1 ns once high-resolution mode is on.
u32 hrtimer_resolution = HRTIMER_LOW_RES_NSEC;  // exported
bool hrtimer_highres_enabled = true;

namespace {

// Expiry runs the interrupt handler makes in one go before it backs off, for at most the delay
// below.
constexpr int HANG_ATTEMPTS = 3;
constexpr ktime_t HANG_DELAY_MAX = 100 * NSEC_PER_MSEC;

ktime_t get_real() { return ktime_get_real(); }
ktime_t get_boot() { return ktime_get_with_offset(TK_OFFS_BOOT); }
ktime_t get_tai() { return ktime_get_with_offset(TK_OFFS_TAI); }

struct clock_row {
    int clock_id;
    ktime_t (*get_time)();
};
// Rows 0-3; the soft bases 4-7 repeat them.
constexpr clock_row clock_rows[4] = {
    {HRTIMER_CLOCK_MONOTONIC, ktime_get},
    {HRTIMER_CLOCK_REALTIME, get_real},
    {HRTIMER_CLOCK_BOOTTIME, get_boot},
    {HRTIMER_CLOCK_TAI, get_tai},
};

extern hrtimer_cpu_record hrtimer_cpu;

constexpr hrtimer_base base_row(unsigned i)
{
    // Bases i and i + 4 share a clock, so hrtimer_init reaches the soft base by adding 4 to the
    // row.
    return {&hrtimer_cpu, i, clock_rows[i % 4].clock_id, 0, nullptr, {RB_ROOT, nullptr},
            clock_rows[i % 4].get_time, 0};
}

// Usable before start-up reaches hrtimer_boot_init: timers may be set up earlier.
constinit hrtimer_cpu_record hrtimer_cpu = {
    .expires_next = KTIME_MAX,
    .soft_expires_next = KTIME_MAX,
    .clock_bases = {base_row(0), base_row(1), base_row(2), base_row(3), base_row(4), base_row(5),
                    base_row(6), base_row(7)},
};

bool hang_reported __WARN_ONCE_FLAG;
void clock_set_work_fn(work_item*);
// Ready before start-up: timekeeping may queue it from its first clock step.
constinit work_item clock_set_work = WORK_INITIALIZER(clock_set_work, clock_set_work_fn);

int clock_row_of(int clock_id)
{
    for (int i = 0; i < 4; i++)
        if (clock_rows[i].clock_id == clock_id)
            return i;
    return -1;
}

// Times of far-future timers on clocks far from monotonic must not wrap when converted.
ktime_t sub_sat(ktime_t a, ktime_t b)
{
    // A difference overflows upwards only if b is negative and downwards only if b is positive, so
    // the sign of b picks the limit.
    ktime_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? KTIME_MAX : -KTIME_MAX;
    return r;
}

ktime_t add_sat(ktime_t a, ktime_t b)
{
    ktime_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? KTIME_MAX : -KTIME_MAX;
    return r;
}

hrtimer* timer_of(timerqueue_node* n)
{
    return container_of(n, &hrtimer::node);
}

// Returns whether the timer is now first on its base. The bit in queued_bases lets the scans skip
// empty bases; hrtimer_remove clears it when the queue runs empty.
bool enqueue(hrtimer* timer, hrtimer_base* base)
{
    base->owner_cpu->queued_bases |= 1u << base->index;
    WRITE_ONCE(timer->state, HRTIMER_QUEUED);
    return timerqueue_add(&base->queue, &timer->node);
}

void hrtimer_reprogram_all(hrtimer_cpu_record* cpu, bool skip_equal);

// Sets the new state even on a timer that is not queued, then dequeues if needed. Callers that
// recompute the next event themselves pass reprogram as false.
void hrtimer_remove(hrtimer* timer, hrtimer_base* base, u8 new_state, bool reprogram)
{
    u8 state = timer->state;
    WRITE_ONCE(timer->state, new_state);
    if (!(state & HRTIMER_QUEUED))
        return;
    hrtimer_cpu_record* cpu = base->owner_cpu;
    if (!timerqueue_del(&base->queue, &timer->node))
        cpu->queued_bases &= ~(1u << base->index);
    // The device is set for the first timer alone, so removing another one cannot change the next
    // event.
    if (reprogram && timer == cpu->first_hard_timer)
        hrtimer_reprogram_all(cpu, true);
}

// Finds the earliest monotonic expiry below limit among the given bases and records its timer as
// the first soft or hard one. If nothing is earlier, limit comes back and the recorded timers stay
// as they were.
ktime_t hrtimer_next_event_of_bases(hrtimer_cpu_record* cpu, unsigned bases, ktime_t limit)
{
    ktime_t best = limit;
    for (unsigned i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        if (!(bases & (1u << i)))
            continue;
        hrtimer_base* base = &cpu->clock_bases[i];
        timerqueue_node* n = timerqueue_getnext(&base->queue);
        if (!n)
            continue;
        hrtimer* timer = timer_of(n);
        ktime_t e = sub_sat(timer->node.expires, base->offset);
        if (e < best) {
            best = e;
            if (timer->soft_flag)
                cpu->first_soft_timer = timer;
            else
                cpu->first_hard_timer = timer;
        }
    }
    // After a clock step an expiry can lie before monotonic zero; it is due at once, and 0 says so
    // without a negative time.
    return best < 0 ? 0 : best;
}

// Soft bases are left out while their softirq is pending, because that run sets up their next
// event itself.
ktime_t hrtimer_next_event_mask(hrtimer_cpu_record* cpu, unsigned mask)
{
    ktime_t next = KTIME_MAX;
    hrtimer* soft_timer = nullptr;
    if (!cpu->soft_run_raised && (mask & HRTIMER_ACTIVE_SOFT)) {
        cpu->first_soft_timer = nullptr;
        next = hrtimer_next_event_of_bases(cpu, cpu->queued_bases & HRTIMER_ACTIVE_SOFT, KTIME_MAX);
        soft_timer = cpu->first_soft_timer;
    }
    if (mask & HRTIMER_ACTIVE_HARD) {
        // Starts from the soft candidate, so if no hard timer is earlier the field names the soft
        // timer the device must wake for.
        cpu->first_hard_timer = soft_timer;
        next = hrtimer_next_event_of_bases(cpu, cpu->queued_bases & HRTIMER_ACTIVE_HARD, next);
    }
    return next;
}

ktime_t hrtimer_recompute_next(hrtimer_cpu_record* cpu)
{
    ktime_t soft = KTIME_MAX;
    if (!cpu->soft_run_raised) {
        soft = hrtimer_next_event_mask(cpu, HRTIMER_ACTIVE_SOFT);
        cpu->soft_expires_next = soft;
    }
    ktime_t hard = hrtimer_next_event_mask(cpu, HRTIMER_ACTIVE_HARD);
    // The device has to wake for a soft timer that comes first, so first_hard_timer may name a
    // soft one. hrtimer_remove relies on this to notice its removal.
    if (hard > soft) {
        cpu->first_hard_timer = cpu->first_soft_timer;
        return soft;
    }
    return hard;
}

// With skip_equal the device is left alone if the next expiry has not moved. A caller that needs
// it programmed regardless passes false.
void hrtimer_reprogram_all(hrtimer_cpu_record* cpu, bool skip_equal)
{
    ktime_t e = hrtimer_recompute_next(cpu);
    if (skip_equal && e == cpu->expires_next)
        return;
    cpu->expires_next = e;
    // After a hang the device holds a deliberate delay; programming it here would cut that short.
    if (cpu->hres_active && !cpu->hang_seen)
        tick_program_next(e, true);
}

// Called for a timer that may be the earliest, and programs the device only if it is. A soft timer
// must first beat the other soft ones, then the overall next event.
void hrtimer_program_if_first(hrtimer* timer)
{
    hrtimer_base* base = timer->clock_base;
    hrtimer_cpu_record* cpu = base->owner_cpu;
    ktime_t expires = timer->node.expires;
    WARN_ON_ONCE(expires < 0);
    ktime_t e = sub_sat(expires, base->offset);
    if (e < 0)
        e = 0;
    if (timer->soft_flag) {
        // A raised softirq recomputes the soft expiry when it has run.
        if (cpu->soft_run_raised)
            return;
        if (e >= cpu->soft_expires_next)
            return;
        cpu->first_soft_timer = timer;
        cpu->soft_expires_next = e;
        if (e >= cpu->expires_next)
            return;
    }
    // The interrupt handler reprograms once its run is over.
    if (cpu->in_interrupt_run)
        return;
    if (e >= cpu->expires_next)
        return;
    cpu->first_hard_timer = timer;
    cpu->expires_next = e;
    if (cpu->hres_active && !cpu->hang_seen)
        tick_program_next(e, true);
}

// Monotonic now, with the clock offsets of the bases refreshed when timekeeping changed them.
ktime_t hrtimer_base_update(hrtimer_cpu_record* cpu)
{
    hrtimer_base* b = cpu->clock_bases;
    ktime_t now = timekeeping_now_and_offsets(&cpu->offsets_seq, &b[HRTIMER_BASE_REALTIME].offset,
                                              &b[HRTIMER_BASE_BOOTTIME].offset,
                                              &b[HRTIMER_BASE_TAI].offset);
    // The soft bases copy the offsets, so both bases of a clock convert alike. The monotonic ones
    // need no offset.
    b[HRTIMER_BASE_REALTIME_SOFT].offset = b[HRTIMER_BASE_REALTIME].offset;
    b[HRTIMER_BASE_BOOTTIME_SOFT].offset = b[HRTIMER_BASE_BOOTTIME].offset;
    b[HRTIMER_BASE_TAI_SOFT].offset = b[HRTIMER_BASE_TAI].offset;
    return now;
}

// Runs one callback with the caller's interrupt state restored. Entered and left with interrupts
// masked.
void run_one(hrtimer_base* base, hrtimer* timer, unsigned long saved_irq_state)
{
    // Set before the state turns inactive below, so there is no moment when the timer looks
    // neither queued nor running.
    base->running_timer = timer;
    // The count moves before and after the callback, which makes a hrtimer_active check that spans
    // either change start over.
    base->seq += 2;
    // No reprogramming, since the callers work out the next event after the whole run.
    hrtimer_remove(timer, base, HRTIMER_INACTIVE, false);
    hrtimer_restart (*fn)(hrtimer*) = timer->callback;
    // The callback may restart, cancel or forward its own timer.
    local_irq_restore(saved_irq_state);
    hrtimer_restart restart = fn(timer);
    local_irq_disable();
    // The callback may have started the timer again itself, and queueing it twice would corrupt
    // the tree. Without HRTIMER_REARM the timer is not read again, so its callback may have
    // released it.
    if (restart == HRTIMER_REARM && !(timer->state & HRTIMER_QUEUED))
        enqueue(timer, base);
    base->seq += 2;
    WARN_ON_ONCE(base->running_timer != timer);
    base->running_timer = nullptr;
}

void hrtimer_run_expired(hrtimer_cpu_record* cpu, ktime_t now, unsigned long saved_irq_state,
                         unsigned mask)
{
    // A snapshot: a base that gets its first timer during the run is not visited, and the
    // next-event computation afterwards picks it up.
    unsigned active = cpu->queued_bases & mask;
    for (unsigned i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        if (!(active & (1u << i)))
            continue;
        hrtimer_base* base = &cpu->clock_bases[i];
        ktime_t basenow = add_sat(now, base->offset);
        while (timerqueue_node* n = timerqueue_getnext(&base->queue)) {
            hrtimer* timer = timer_of(n);
            // The queue is ordered by the latest allowed expiry, but the test uses the earliest. A
            // timer with the range 100 to 150 already runs at 120, sharing that wake-up; the first
            // one whose range has not begun ends the base's run.
            if (timer->soft_expires > basenow)
                break;
            run_one(base, timer, saved_irq_state);
        }
    }
}

void raise_soft_if_due(hrtimer_cpu_record* cpu, ktime_t now)
{
    if (now < cpu->soft_expires_next)
        return;
    // Reset so that neither a second raise nor the next event counts these timers again before the
    // softirq has run.
    cpu->soft_expires_next = KTIME_MAX;
    cpu->soft_run_raised = 1;
    raise_softirq_irqoff(HRTIMER_SOFTIRQ);
}

void hrtimer_retrigger()
{
    hrtimer_cpu_record* cpu = &hrtimer_cpu;
    // Before high-resolution mode no device is programmed here, and each tick refreshes the
    // offsets itself.
    if (!cpu->hres_active)
        return;
    irq_save_guard irq;
    hrtimer_base_update(cpu);
    // Programs even an unchanged expiry, because after a mode switch or a resume the device may
    // not hold it.
    hrtimer_reprogram_all(cpu, false);
}

void hrtimer_switch_to_highres(hrtimer_cpu_record* cpu)
{
    if (tick_enter_highres()) {
        pr_warn("Could not switch to high resolution mode on CPU %u\n", cpu->cpu);
        return;
    }
    // Must be set before hrtimer_retrigger, which returns at once while the flag is clear.
    cpu->hres_active = 1;
    hrtimer_resolution = 1;
    tick_start_sched_timer();
    hrtimer_retrigger();
}

void clock_set_work_fn(work_item*)
{
    hrtimer_clock_changed();
}

void hrtimer_softirq_action(softirq_action*)
{
    hrtimer_softirq();
}

}  // namespace

ktime_t ktime_add_safe(ktime_t a, ktime_t b)
{
    // Added as unsigned, where wrapping is defined; a sum that turned negative or smaller than an
    // operand becomes KTIME_MAX.
    ktime_t sum = ktime_t(u64(a) + u64(b));
    if (sum < 0 || sum < a || sum < b)
        return KTIME_MAX;
    return sum;
}

s64 __ktime_divns(ktime_t t, s64 div)
{
    if (div <= 0)  // no caller divides by nothing; refuse rather than trap
        return 0;
    bool negative = t < 0;
    // Negating as unsigned also works for the smallest value, whose positive form does not fit in
    // the signed type.
    u64 dividend = negative ? 0 - u64(t) : u64(t);
    u64 divisor = u64(div);
    // The 64-by-32-bit division needs a small divisor, so both sides are halved until it fits.
    // 6000000000 becomes 3000000000 after one step; the dropped low bits can make the quotient
    // slightly inexact.
    while (divisor >> 32) {
        divisor >>= 1;
        dividend >>= 1;
    }
    u64 q = div_u64(dividend, u32(divisor));
    return negative ? -s64(q) : s64(q);
}

hrtimer_cpu_record* hrtimer_cpu_record_of(int cpu)
{
    return &hrtimer_cpu;
}

namespace {

// The record set up for the clock row's base.
__attribute__((always_inline)) inline void hrtimer_init_row(hrtimer* timer, int row, int mode)
{
    // Every field, one store each (a call to clear the record costs more than the stores); a
    // new field needs its store here. The fields stored, in the record's order: a record that
    // gains a field no longer has their size, whatever the ABI's alignment of s64.
    struct stored {
        timerqueue_node node;
        s64 soft_expires;
        hrtimer_restart (*callback)(hrtimer* timer);
        hrtimer_base* clock_base;
        u8 state, relative_flag, soft_flag, hard_flag;
    };
    static_assert(sizeof(hrtimer) == sizeof(stored) && alignof(hrtimer) == alignof(stored));
    timer->node.node.rb_right = nullptr;
    timer->node.node.rb_left = nullptr;
    timer->node.expires = 0;
    timer->soft_expires = 0;
    timer->callback = nullptr;
    timer->state = 0;
    timer->relative_flag = 0;
    bool soft = mode & HRTIMER_SOFT;
    timer->soft_flag = soft;
    timer->hard_flag = !soft;
    // The base is fixed here by clock and mode. The address stays valid across hrtimer_boot_init,
    // which refills the same records.
    timer->clock_base = &hrtimer_cpu.clock_bases[row + (soft ? 4 : 0)];
    timerqueue_init(&timer->node);
}

void hrtimer_init_invalid(hrtimer* timer, int clock_id, int mode)
{
    WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
    hrtimer_init_row(timer, HRTIMER_BASE_MONOTONIC, mode);
}

}  // namespace

// No call on a known clock, so no frame: the warning of an unknown one is a branch away.
void hrtimer_init(hrtimer* timer, int clock_id, int mode)
{
    // A relative real-time timer measures an interval, which a clock step must not change.
    if (clock_id == HRTIMER_CLOCK_REALTIME && (mode & HRTIMER_RELATIVE))
        clock_id = HRTIMER_CLOCK_MONOTONIC;
    int row = clock_row_of(clock_id);
    if (row < 0)
        return tail_call<hrtimer_init_invalid>(timer, clock_id, mode);
    hrtimer_init_row(timer, row, mode);
}

hrtimer_restart hrtimer_wakeup_sleeper(hrtimer* timer)
{
    hrtimer_sleeper* sl = container_of(timer, &hrtimer_sleeper::timer);
    task_struct* task = sl->task;
    // A cleared task is how the sleeper learns that the timer expired, so it must be cleared
    // before the wake-up.
    sl->task = nullptr;
    if (task)
        wake_up_process(task);
    return HRTIMER_STOP;
}

void hrtimer_init_sleeper(hrtimer_sleeper* sl, int clock_id, int mode)
{
    hrtimer_init(&sl->timer, clock_id, mode);
    sl->timer.callback = hrtimer_wakeup_sleeper;
    sl->task = current;
}

void hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, u64 delta_ns, int mode)
{
    // Soft or hard was settled at initialisation, and the start mode has to agree with it.
    WARN_ON_ONCE(!(mode & HRTIMER_SOFT) != !timer->soft_flag);
    irq_save_guard irq;
    hrtimer_base* base = timer->clock_base;
    hrtimer_cpu_record* cpu = base->owner_cpu;
    // The first timer is reprogrammed in one go after the enqueue, not twice.
    bool force_local = timer == cpu->first_hard_timer;
    // Keeps the old state value while the timer is moved, so a queued timer does not look inactive
    // in between.
    hrtimer_remove(timer, base, timer->state, !force_local);
    if (mode & HRTIMER_RELATIVE)
        tim = ktime_add_safe(tim, base->get_time());
    hrtimer_set_expires_range_ns(timer, tim, delta_ns);
    // True if the timer heads its base, which does not yet make it the earliest of all;
    // hrtimer_program_if_first decides that.
    bool first = enqueue(timer, base);
    if (force_local)
        hrtimer_reprogram_all(cpu, true);
    else if (first)
        hrtimer_program_if_first(timer);
}

// Rebuilds the start arguments from the range already stored in the timer, whose expiry must be
// set beforehand.
void hrtimer_sleeper_start_expires(hrtimer_sleeper* sl, int mode)
{
    hrtimer* t = &sl->timer;
    hrtimer_start_range_ns(t, t->soft_expires, u64(t->node.expires - t->soft_expires), mode);
}

// Returns 1 if the timer was dequeued, 0 if there was nothing to cancel and -1 if its callback is
// running.
int hrtimer_try_to_cancel(hrtimer* timer)
{
    if (!hrtimer_active(timer))
        return 0;
    irq_save_guard irq;
    hrtimer_base* base = timer->clock_base;
    // Tested before the queued bit, so a timer whose callback has already queued it again still
    // reports -1.
    if (base->running_timer == timer)
        return -1;
    if (!(timer->state & HRTIMER_QUEUED))
        return 0;
    hrtimer_remove(timer, base, HRTIMER_INACTIVE, true);
    return 1;
}

// Spins until a running callback has finished. A timer's own callback must not call this, as it
// would wait for itself forever.
int hrtimer_cancel(hrtimer* timer)
{
    for (;;) {
        int ret = hrtimer_try_to_cancel(timer);
        if (ret >= 0)
            return ret;
        cpu_relax();
    }
}

// True while the timer is queued or its callback runs. Takes no lock; the sequence count tells
// whether the two reads belong together.
bool hrtimer_active(const hrtimer* timer)
{
    for (;;) {
        const hrtimer_base* base = READ_ONCE(timer->clock_base);
        unsigned seq;
        while ((seq = READ_ONCE(base->seq)) & 1)
            cpu_relax();
        barrier();
        if (READ_ONCE(timer->state) != HRTIMER_INACTIVE || READ_ONCE(base->running_timer) == timer)
            return true;
        barrier();
        // If the count moved, the timer may have gone from queued to running between the reads, so
        // a negative answer holds only if nothing changed.
        if (seq == READ_ONCE(base->seq) && base == READ_ONCE(timer->clock_base))
            return false;
    }
}

// Moves the expiry past now in whole intervals and returns how many were added, 0 if it is not yet
// due. With 1 ns resolution, expiry 100, now 350 and interval 100, the quotient 2 gives 300, still
// not past now, so one more step gives 400 and the result is 3.
u64 hrtimer_forward(hrtimer* timer, ktime_t now, ktime_t interval)
{
    ktime_t expires = timer->node.expires;
    if (now < expires)
        return 0;
    ktime_t delta = sub_sat(now, expires);
    // Changing the expiry of a queued timer would break the order of its tree.
    if (WARN_ON(timer->state & HRTIMER_QUEUED))
        return 0;
    if (interval < ktime_t(hrtimer_resolution))
        interval = ktime_t(hrtimer_resolution);
    u64 overruns = 1;
    if (delta >= interval) {
        overruns = u64(__ktime_divns(delta, interval));
        u64 incr = overruns * u64(interval);
        timer->node.expires = ktime_t(u64(timer->node.expires) + incr);
        timer->soft_expires = ktime_t(u64(timer->soft_expires) + incr);
        if (timer->node.expires > now)
            return overruns;
        overruns++;
    }
    timer->node.expires = ktime_add_safe(timer->node.expires, interval);
    timer->soft_expires = ktime_add_safe(timer->soft_expires, interval);
    return overruns;
}

ktime_t __hrtimer_get_remaining(const hrtimer* timer, bool adjust)
{
    irq_save_guard irq;
    return sub_sat(timer->node.expires, timer->clock_base->get_time());
}

// The caller sets its task state before the call; it is TASK_RUNNING again on return, except
// without an expiry, where schedule() runs without a timer. Returns 0 if the timer expired and
// -EINTR if something else ended the sleep.
int schedule_hrtimeout_on_clock(ktime_t* expires, u64 delta, int mode, int clock_id)
{
    if (expires && *expires == 0) {
        current->state = TASK_RUNNING;
        return 0;
    }
    if (!expires) {
        schedule();
        return -EINTR;
    }
    hrtimer_sleeper sl;
    hrtimer_init_sleeper(&sl, clock_id, mode);
    hrtimer_set_expires_range_ns(&sl.timer, *expires, delta);
    hrtimer_sleeper_start_expires(&sl, mode);
    // A very short timer may have fired already; its wake-up has then happened, and there is
    // nothing left to sleep for.
    if (sl.task)
        schedule();
    // After this the callback no longer runs and the sleeper may leave the stack.
    hrtimer_cancel(&sl.timer);
    current->state = TASK_RUNNING;
    return sl.task ? -EINTR : 0;
}

int schedule_hrtimeout_range(ktime_t* expires, u64 delta, int mode)
{
    return schedule_hrtimeout_on_clock(expires, delta, mode, HRTIMER_CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t* expires, int mode)
{
    return schedule_hrtimeout_range(expires, 0, mode);
}

// Runs due timers, then arms the device for the next expiry, repeating if that has passed
// meanwhile. Runs only in high-resolution mode.
void hrtimer_interrupt_handler(clock_event_device* dev)
{
    hrtimer_cpu_record* cpu = &hrtimer_cpu;
    BUG_ON(!cpu->hres_active);
    cpu->nr_events++;
    dev->next_event = KTIME_MAX;
    unsigned long flags = local_irq_save();
    ktime_t entry = hrtimer_base_update(cpu);
    ktime_t now = entry;
    for (int attempt = 1;; attempt++) {
        // While set, timers started by callbacks do not program the device; the recomputation
        // below covers them.
        cpu->in_interrupt_run = 1;
        cpu->expires_next = KTIME_MAX;
        raise_soft_if_due(cpu, now);
        hrtimer_run_expired(cpu, now, flags, HRTIMER_ACTIVE_HARD);
        ktime_t next = hrtimer_recompute_next(cpu);
        cpu->expires_next = next;
        cpu->in_interrupt_run = 0;
        local_irq_restore(flags);
        // Without force, a passed expiry is reported instead of armed, which sends the loop round
        // again.
        if (tick_program_next(next, false) == 0) {
            cpu->hang_seen = 0;
            return;
        }
        // The next expiry passed while the callbacks ran: run again.
        flags = local_irq_save();
        now = hrtimer_base_update(cpu);
        cpu->nr_retries++;
        if (attempt == HANG_ATTEMPTS)
            break;
    }
    // The callbacks keep the CPU busy: give the rest of the system time before the next run.
    cpu->nr_hangs++;
    // Keeps other paths from programming the device over the delay set below; the next successful
    // run clears it.
    cpu->hang_seen = 1;
    local_irq_restore(flags);
    ktime_t delta = now - entry;
    if (u32(delta) > cpu->max_hang_time)
        cpu->max_hang_time = u32(delta);
    // Waits as long as the runs took, up to 100 ms: 5 ms of callbacks give a 5 ms pause, 250 ms
    // give 100 ms.
    tick_program_next(now + (delta > HANG_DELAY_MAX ? HANG_DELAY_MAX : delta), true);
    if (!hang_reported) {
        hang_reported = true;
        pr_warn("hrtimer: interrupt took %llu ns\n", (unsigned long long)delta);
    }
}

// Expires timers from the periodic tick, so they are only as precise as the tick. Once
// high-resolution mode is on it returns at once.
void hrtimer_run_queues_tick()
{
    hrtimer_cpu_record* cpu = &hrtimer_cpu;
    if (cpu->hres_active)
        return;
    // On a positive answer this tick runs no timers: after a successful switch the reprogrammed
    // device brings the due ones, otherwise the next tick does.
    if (tick_oneshot_check(!hrtimer_highres_enabled)) {
        hrtimer_switch_to_highres(cpu);
        return;
    }
    unsigned long flags = local_irq_save();
    ktime_t now = hrtimer_base_update(cpu);
    raise_soft_if_due(cpu, now);
    hrtimer_run_expired(cpu, now, flags, HRTIMER_ACTIVE_HARD);
    local_irq_restore(flags);
}

void hrtimer_softirq()
{
    hrtimer_cpu_record* cpu = &hrtimer_cpu;
    unsigned long flags = local_irq_save();
    ktime_t now = hrtimer_base_update(cpu);
    hrtimer_run_expired(cpu, now, flags, HRTIMER_ACTIVE_SOFT);
    // Cleared before the recomputation, which leaves out soft timers while the flag is set.
    cpu->soft_run_raised = 0;
    ktime_t e = hrtimer_next_event_mask(cpu, HRTIMER_ACTIVE_SOFT);
    // Goes through the usual check, so the device is programmed only if this soft timer is the
    // earliest event.
    if (e != KTIME_MAX)
        hrtimer_program_if_first(cpu->first_soft_timer);
    local_irq_restore(flags);
}

void hrtimer_clock_changed()
{
    hrtimer_retrigger();
    timerfd_notify_clock_set();
}

void hrtimer_clock_changed_later()
{
    // Hands the work to a work item, whose function then calls hrtimer_clock_changed.
    schedule_work(&clock_set_work);
}

void hrtimers_resume_hook()
{
    // The device is programmed right away, while telling the timerfd users is left to the work
    // item.
    hrtimer_retrigger();
    schedule_work(&clock_set_work);
}

int highres_option(char* text)
{
    bool value;
    // Returning 0 marks a missing or unreadable value as not handled, and the setting stays as it
    // was.
    if (!text || kstrtobool(text, &value))
        return 0;
    hrtimer_highres_enabled = value;
    return 1;
}

void hrtimer_boot_init()
{
    hrtimer_cpu_record* cpu = &hrtimer_cpu;
    for (unsigned i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        hrtimer_base* base = &cpu->clock_bases[i];
        base->owner_cpu = cpu;
        base->index = i;
        base->clock_id = clock_rows[i % 4].clock_id;
        base->get_time = clock_rows[i % 4].get_time;
        base->running_timer = nullptr;
        // Empties the queue, so a timer started earlier would be lost; one that was merely
        // initialised is not affected.
        timerqueue_init_head(&base->queue);
    }
    cpu->cpu = 0;
    cpu->queued_bases = 0;
    cpu->hres_active = 0;
    cpu->hang_seen = 0;
    cpu->first_hard_timer = nullptr;
    cpu->first_soft_timer = nullptr;
    cpu->expires_next = KTIME_MAX;
    cpu->soft_expires_next = KTIME_MAX;
    softirq_register_action(HRTIMER_SOFTIRQ, hrtimer_softirq_action);
}

}  // namespace varnu
