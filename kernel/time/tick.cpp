// The tick: choice and replacement of the tick device, the periodic tick (emulated by
// one-shot programming on a device without a periodic mode), the switch to one-shot mode,
// jiffies advanced from a time, and the tick device across suspend and resume.
#include <asm/ptrace.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/clockevents.h>
#include <varnu/errno.h>
#include <varnu/irq_regs.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/cmdline.h>
#include <varnu/math64.h>
#include <varnu/module.h>
#include <varnu/printk.h>
#include <varnu/tick.h>
#include <varnu/time64.h>
#include <varnu/timekeeping.h>

namespace varnu {

// Runs the system tick on one clock event device. A device that wins the comparison is swapped in
// and started in the current mode: in periodic mode tick_periodic_handler counts jiffies one by
// one along tick_next_due, and after tick_enter_oneshot the handler given there takes over. From
// then on the timer set up by tick_start_sched_timer advances jiffies by the whole periods elapsed
// since jiffies_last_update. Both ways change jiffies inside a jiffies_seq write section. The
// first device must be installed before that timer starts, because its installation sets
// tick_period_ns and tick_next_due.
int tick_timekeeping_cpu = TICK_DO_TIMER_BOOT;
ktime_t tick_next_due;
ktime_t tick_period_ns;
// Stays zero until tick_start_sched_timer seeds it; while it is zero, tick_jiffies_catch_up_clock
// leaves the counting to the periodic tick.
ktime_t jiffies_last_update;
int skew_tick_value;

namespace {

tick_device tick_cpu_device;
tick_sched_state tick_cpu_sched;

constexpr unsigned long RECHECK_ONESHOT_BIT = 0;

bool fits_this_cpu(const clock_event_device* dev)
{
    return dev->cpumask && (dev->cpumask[0] & cpu0_mask[0]);
}

// A device without one-shot support loses to one that has it, and is refused once the tick runs in
// one-shot mode, even if no device is installed. With equal rating and an equal first mask word
// the current device stays.
bool preferred(const clock_event_device* curdev, const clock_event_device* dev)
{
    if (!(dev->features & CE_FEAT_ONESHOT)) {
        if (curdev && (curdev->features & CE_FEAT_ONESHOT))
            return false;
        if (tick_cpu_device.mode == TICKDEV_MODE_ONESHOT)
            return false;
    }
    if (!curdev)
        return true;
    if (dev->rating > curdev->rating)
        return true;
    // A CPU-local device beats a shared one of higher rating.
    return dev->cpumask[0] != curdev->cpumask[0];
}

bool interrupted_user_mode()
{
    // Without saved registers the answer is false, so the tick is not counted as user time.
    exception_regs* regs = get_irq_regs();
    return regs && user_mode(regs);
}

// The work of one tick.
void tick_periodic_once()
{
    if (tick_timekeeping_cpu == 0) {
        // The due time and jiffies move in one write section, so that a reader such as
        // tick_start_periodic never pairs an old value with a new one.
        write_seqcount_begin(&jiffies_seq);
        tick_next_due += tick_period_ns;
        jiffies_advance(1);
        write_seqcount_end(&jiffies_seq);
        wall_time_update();
    }
    update_process_tick(interrupted_user_mode());
}

void start_oneshot(clock_event_device* dev, void (*handler)(clock_event_device*), ktime_t next)
{
    dev->event_handler = handler;
    clockevents_set_device_state(dev, CE_STATE_ONESHOT);
    clockevents_program_expiry(dev, next, true);
}

// A replacement in one-shot mode takes over the old device's handler and pending expiry, so the
// switch loses no event. In periodic mode tick_start_periodic chooses both afresh. The period is
// fixed once, with the first device: at HZ 250 it is 4,000,000 ns.
void tick_install_device(clock_event_device* dev)
{
    tick_device* td = &tick_cpu_device;
    clock_event_device* old = td->evtdev;
    void (*handler)(clock_event_device*) = nullptr;
    ktime_t next_event = 0;

    if (!old) {
        if (tick_timekeeping_cpu == TICK_DO_TIMER_BOOT) {
            tick_timekeeping_cpu = 0;
            ktime_t now = ktime_get();
            write_seqcount_begin(&jiffies_seq);
            tick_next_due = now;
            tick_period_ns = ktime_t(NSEC_PER_SEC / HZ);
            write_seqcount_end(&jiffies_seq);
        }
        td->mode = TICKDEV_MODE_PERIODIC;
    } else {
        handler = old->event_handler;
        next_event = old->next_event;
        // An event still arriving from the old device must no longer reach the tick handler.
        old->event_handler = clockevents_noop_handler;
    }

    td->evtdev = dev;
    if (td->mode == TICKDEV_MODE_PERIODIC)
        tick_start_periodic(dev);
    else
        start_oneshot(dev, handler, next_event);
}

}  // namespace

tick_device* tick_device_of_cpu(int cpu)
{
    return &tick_cpu_device;
}

tick_sched_state* tick_sched_state_of_cpu(int cpu)
{
    return &tick_cpu_sched;
}

bool tick_can_replace(clock_event_device* curdev, clock_event_device* dev)
{
    return fits_this_cpu(dev) && preferred(curdev, dev);
}

void tick_offer_device(clock_event_device* dev)
{
    clock_event_device* curdev = tick_cpu_device.evtdev;
    if (!tick_can_replace(curdev, dev))
        return;
    // The module reference is taken before the swap; if it is refused, the current device keeps
    // running.
    if (!try_module_get(dev->owner))
        return;
    clockevents_swap_device(curdev, dev);
    tick_install_device(dev);
    if (dev->features & CE_FEAT_ONESHOT)
        tick_request_oneshot_check();
}

// Unlike tick_offer_device, this neither compares the devices nor takes a module reference.
void tick_replace_device(clock_event_device* dev)
{
    clockevents_swap_device(tick_cpu_device.evtdev, dev);
    tick_install_device(dev);
    if (dev->features & CE_FEAT_ONESHOT)
        tick_request_oneshot_check();
}

// A dummy device gets only the handler. One without a periodic mode is put in the one-shot state
// while the tick mode stays periodic; tick_periodic_handler recognises the emulation by that
// state.
void tick_start_periodic(clock_event_device* dev)
{
    dev->event_handler = tick_periodic_handler;
    if (dev->features & CE_FEAT_DUMMY)
        return;
    if (dev->features & CE_FEAT_PERIODIC) {
        clockevents_set_device_state(dev, CE_STATE_PERIODIC);
        return;
    }
    unsigned seq;
    ktime_t next;
    do {
        seq = read_seqcount_begin(&jiffies_seq);
        next = tick_next_due;
    } while (read_seqcount_retry(&jiffies_seq, seq));
    clockevents_set_device_state(dev, CE_STATE_ONESHOT);
    // A device that refuses every expiry would keep this loop going; none of ours does
    // once the expiry lies a whole period ahead.
    while (clockevents_program_expiry(dev, next, false) != 0)
        next += tick_period_ns;
}

void tick_periodic_handler(clock_event_device* dev)
{
    // The next expiry is counted from the last one, not from the present time, so handling delays
    // do not add up.
    ktime_t next = dev->next_event;
    tick_periodic_once();
    // The tick's work may have installed another handler, whose programming must not be
    // overwritten; a truly periodic device needs no new expiry.
    if (dev->event_handler != tick_periodic_handler || dev->state != CE_STATE_ONESHOT)
        return;
    // With a 4 ms period, an expiry at 100 ms handled at 109 ms finds 104 and 108 refused, counts
    // a tick for each, and settles on 112. A clock that itself counted jiffies would move on with
    // every such tick, hence the test before counting.
    for (;;) {
        next += tick_period_ns;
        if (clockevents_program_expiry(dev, next, false) == 0)
            return;
        // The moment has passed: catch the missed tick up where the clock can tell.
        if (timekeeping_valid_for_highres())
            tick_periodic_once();
    }
}

bool tick_in_oneshot_mode()
{
    irq_save_guard irq;
    return tick_cpu_device.mode == TICKDEV_MODE_ONESHOT;
}

// A dummy device can pass this test; tick_enter_oneshot is what turns it away.
bool tick_oneshot_capable()
{
    clock_event_device* dev = tick_cpu_device.evtdev;
    return dev && (dev->features & CE_FEAT_ONESHOT);
}

int tick_broadcast_oneshot_control(int state)
{
    clock_event_device* dev = tick_cpu_device.evtdev;
    return dev && (dev->features & CE_FEAT_STOPS_IN_IDLE) ? -EBUSY : 0;
}

void tick_request_oneshot_check()
{
    set_bit(RECHECK_ONESHOT_BIT, &tick_cpu_sched.recheck_flags);
}

int tick_oneshot_check(int allow_nohz)
{
    // The request is consumed before the other tests, so a check that fails is not repeated until
    // someone asks again.
    if (!test_and_clear_bit(RECHECK_ONESHOT_BIT, &tick_cpu_sched.recheck_flags))
        return 0;
    if (tick_cpu_sched.nohz_mode != 0)
        return 0;
    if (!timekeeping_valid_for_highres() || !tick_oneshot_capable())
        return 0;
    // There is no tickless mode to switch to.
    return allow_nohz ? 0 : 1;
}

// A refusal changes nothing. On success no expiry is programmed here, so the caller has to program
// the first one.
int tick_enter_oneshot(void (*handler)(clock_event_device* dev))
{
    clock_event_device* dev = tick_cpu_device.evtdev;
    if (!dev || !(dev->features & CE_FEAT_ONESHOT) || (dev->features & CE_FEAT_DUMMY)) {
        pr_info("Clockevents: could not switch to one-shot mode:");
        if (!dev)
            pr_cont(" no tick device\n");
        else if (dev->features & CE_FEAT_DUMMY)
            pr_cont(" %s is not functional.\n", dev->name);
        else
            pr_cont(" %s does not support one-shot mode.\n", dev->name);
        return -EINVAL;
    }
    // The tick interrupt must not see the new mode together with the old handler or device state.
    irq_save_guard irq;
    tick_cpu_device.mode = TICKDEV_MODE_ONESHOT;
    dev->event_handler = handler;
    clockevents_set_device_state(dev, CE_STATE_ONESHOT);
    return 0;
}

int tick_enter_highres()
{
    return tick_enter_oneshot(hrtimer_interrupt_handler);
}

// In high-resolution mode the tick is this timer: it keeps jiffies and runs the per-tick
// process update.
hrtimer_restart tick_sched_timer_fn(hrtimer* timer)
{
    ktime_t now = ktime_get();
    if (tick_timekeeping_cpu == 0)
        tick_jiffies_advance_to(now);
    if (get_irq_regs())
        update_process_tick(interrupted_user_mode());
    else
        tick_cpu_sched.next_tick_time = 0;
    // Forwarding in whole periods keeps the phase after a late run. Several missed periods are all
    // added to jiffies, but get a single process update.
    hrtimer_forward(timer, now, tick_period_ns);
    return HRTIMER_REARM;
}

// The scheduling tick timer starts at the next due tick, forwarded past now in whole periods.
void tick_start_sched_timer()
{
    hrtimer* timer = &tick_cpu_sched.sched_timer;
    ktime_t now = ktime_get();
    hrtimer_init(timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_ABSOLUTE | HRTIMER_HARD);
    timer->callback = tick_sched_timer_fn;
    write_seqcount_begin(&jiffies_seq);
    // Only the first start seeds this. Later tick_next_due lies a period past the last update, and
    // seeding again would drop that period.
    if (!jiffies_last_update)
        jiffies_last_update = tick_next_due;
    ktime_t expires = jiffies_last_update;
    write_seqcount_end(&jiffies_seq);
    hrtimer_set_expires(timer, expires);
    hrtimer_forward(timer, now, tick_period_ns);
    hrtimer_start_range_ns(timer, hrtimer_get_expires(timer), 0,
                           HRTIMER_ABSOLUTE | HRTIMER_PINNED | HRTIMER_HARD);
}

// Out of line: the tick and the catch-up share one body.
__noinline void tick_jiffies_advance_to(ktime_t now)
{
    // A cheap test outside the write section; it is repeated inside, because another caller may
    // have advanced the time in between.
    ktime_t delta = now - READ_ONCE(jiffies_last_update);
    if (delta < tick_period_ns)
        return;
    write_seqcount_begin(&jiffies_seq);
    delta = now - jiffies_last_update;
    if (delta < tick_period_ns) {
        write_seqcount_end(&jiffies_seq);
        return;
    }
    // With a 4 ms period, a last update at 100 and now at 113, the first period leaves 9 ms, which
    // holds 2 more: jiffies grow by 3, the last update becomes 112 and the next tick is due at
    // 116. The odd 1 ms is left for the next call. The division is skipped when just one period
    // has passed.
    delta -= tick_period_ns;
    jiffies_last_update += tick_period_ns;
    u64 ticks = 0;
    if (delta >= tick_period_ns) {
        ticks = div64_u64(u64(delta), u64(tick_period_ns));
        jiffies_last_update += ktime_t(ticks) * tick_period_ns;
    }
    jiffies_advance((unsigned long)(ticks + 1));
    tick_next_due = jiffies_last_update + tick_period_ns;
    write_seqcount_end(&jiffies_seq);
    wall_time_update();
}

u64 jiffies_current_below;

void tick_jiffies_catch_up_clock()
{
    if (tick_timekeeping_cpu != 0 || !READ_ONCE(jiffies_last_update))
        return;
    // The tick timer's callback writes the same times, so it must not run between the advance and
    // the computing of the limit.
    irq_save_guard irq;
    tick_jiffies_advance_to(ktime_get());
    // The next tick is due a period after the last update, and jiffies only move forward:
    // until the clock reaches that time they stay current, whether the tick runs or not.
    tick_jiffies_current_below(ktime_inline_counter_before(jiffies_last_update + tick_period_ns));
}

void tick_jiffies_current_below(u64 below)
{
    write_seqcount_begin(&jiffies_seq);
    jiffies_current_below = below;
    write_seqcount_end(&jiffies_seq);
}

// KTIME_MAX means that no event is wanted and parks the device; a later real expiry first has to
// bring it back to the one-shot state. A tick device must already be installed.
int tick_program_next(ktime_t expires, bool force)
{
    clock_event_device* dev = tick_cpu_device.evtdev;
    if (expires == KTIME_MAX) {
        clockevents_set_device_state(dev, CE_STATE_ONESHOT_STOPPED);
        dev->next_event = KTIME_MAX;
        return 0;
    }
    if (dev->state == CE_STATE_ONESHOT_STOPPED)
        clockevents_set_device_state(dev, CE_STATE_ONESHOT);
    return clockevents_program_expiry(dev, expires, force);
}

void tick_suspend_device()
{
    clock_event_device* dev = tick_cpu_device.evtdev;
    if (dev)
        clockevents_stop_device(dev);
}

// Suspend leaves the mode and handler in place, and the mode decides here how to restart. Periodic
// mode resumes from tick_next_due, skipping periods the device refuses.
void tick_resume_device()
{
    clock_event_device* dev = tick_cpu_device.evtdev;
    if (!dev)
        return;
    clockevents_resume_tick_device(dev);
    if (tick_cpu_device.mode == TICKDEV_MODE_PERIODIC) {
        tick_start_periodic(dev);
    } else {
        clockevents_set_device_state(dev, CE_STATE_ONESHOT);
        // Forcing an expiry at the present time brings an event promptly, so the handler already
        // installed gets to run again.
        clockevents_program_expiry(dev, ktime_get(), true);
    }
}

void tick_irq_entry_hook() {}
void tick_boot_init() {}

int skew_tick_option(char* text)
{
    int value;
    // A missing or unreadable number leaves the value as it was; the result is 0 either way.
    if (text && get_option(&text, &value))
        skew_tick_value = value;
    return 0;
}

}  // namespace varnu
