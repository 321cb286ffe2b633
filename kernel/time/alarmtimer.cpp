// Alarm timers: high-resolution timers on the real-time or the boot-time clock, each also
// queued in its type's base so that suspend could program the earliest one into a wake-capable
// real-time clock. No real-time-clock class is built, so no such device is ever adopted: the
// suspend and resume hooks have nothing to program, the alarms run as ordinary timers on their
// clock, and the POSIX alarm clock ids refuse what would need the wake-up device.
//
// Each base's lock is interrupt masking on this single-CPU build. The timer callback takes it
// around queue changes only, never while calling the alarm's function.
#include <varnu/alarmtimer.h>

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/platform_device.h>
#include <varnu/posix-timers.h>
#include <varnu/timekeeping.h>

namespace varnu {

namespace {

struct alarm_base {
    timerqueue_head timerqueue;
    ktime_t (*get_ktime)();
    int base_clockid;
};

ktime_t alarm_real_now() { return ktime_get_real(); }
ktime_t alarm_boot_now() { return ktime_get_boottime(); }

alarm_base alarm_bases[ALARM_NUMTYPE] = {
    {{RB_ROOT, nullptr}, alarm_real_now, HRTIMER_CLOCK_REALTIME},
    {{RB_ROOT, nullptr}, alarm_boot_now, HRTIMER_CLOCK_BOOTTIME},
};

// The sleep time the freezer recorded for the wake-up alarm; reset at each suspend.
s64 freezer_delta;

void alarmtimer_enqueue(alarm_base* base, alarm* a)
{
    if (a->state & ALARMTIMER_STATE_ENQUEUED)
        timerqueue_del(&base->timerqueue, &a->node);
    timerqueue_add(&base->timerqueue, &a->node);
    a->state |= ALARMTIMER_STATE_ENQUEUED;
}

void alarmtimer_dequeue(alarm_base* base, alarm* a)
{
    if (!(a->state & ALARMTIMER_STATE_ENQUEUED))
        return;
    timerqueue_del(&base->timerqueue, &a->node);
    a->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

hrtimer_restart alarmtimer_fired(hrtimer* timer)
{
    alarm* a = container_of(timer, &alarm::timer);
    alarm_base* base = &alarm_bases[a->type];
    {
        irq_save_guard irq;
        alarmtimer_dequeue(base, a);
    }
    if (!a->function || a->function(a, base->get_ktime()) == ALARMTIMER_NORESTART)
        return HRTIMER_STOP;
    irq_save_guard irq;
    hrtimer_set_expires(&a->timer, a->node.expires);
    alarmtimer_enqueue(base, a);
    return HRTIMER_REARM;
}

int alarmtimer_suspend(platform_device*, pm_message)
{
    {
        irq_save_guard irq;
        freezer_delta = 0;
    }
    // No real-time clock to program: nothing to do.
    return 0;
}

int alarmtimer_resume(platform_device*) { return 0; }

platform_driver alarmtimer_driver = {
    .suspend = alarmtimer_suspend,
    .resume = alarmtimer_resume,
    .driver = {.name = "alarmtimer"},
};

int alarmtimer_init()
{
    for (alarm_base& base : alarm_bases)
        timerqueue_init_head(&base.timerqueue);
    // The real-time-clock class interface that would adopt a wake-up device has no class to
    // register with; only the driver's suspend and resume hooks remain.
    return platform_driver_register(&alarmtimer_driver);
}
device_initcall(alarmtimer_init);

// ---- the POSIX alarm clocks ----
//
// Without a wake-up device the clock ids refuse to be read, timed or slept on. The timer
// slots are the alarm forms all the same, for the day a device is adopted.

static_assert(sizeof(alarm) <= K_ITIMER_ALARM_BYTES, "a timer record's clock part holds an alarm");

alarm* timer_alarm(posix_timer* timr)
{
    return reinterpret_cast<alarm*>(timr->it.alarm);
}

int alarm_clock_getres(int, timespec64*) { return -EINVAL; }
int alarm_clock_get(int, timespec64*) { return -EINVAL; }
int alarm_timer_create(posix_timer*) { return -EOPNOTSUPP; }
int alarm_timer_nsleep(int, int, const timespec64*) { return -EOPNOTSUPP; }

void alarm_timer_rearm(posix_timer* timr)
{
    alarm* a = timer_alarm(timr);
    timr->it_overrun += s64(alarm_forward_now(a, timr->it_interval));
    alarm_start(a, a->node.expires);
}

s64 alarm_timer_forward(posix_timer* timr, ktime_t now)
{
    return s64(alarm_forward(timer_alarm(timr), now, timr->it_interval));
}

ktime_t alarm_timer_remaining(posix_timer* timr, ktime_t now)
{
    return timer_alarm(timr)->node.expires - now;
}

int alarm_timer_try_to_cancel(posix_timer* timr)
{
    return alarm_try_to_cancel(timer_alarm(timr));
}

void alarm_timer_arm(posix_timer* timr, ktime_t expires, bool absolute, bool sigev_none)
{
    alarm* a = timer_alarm(timr);
    if (!absolute)
        expires = ktime_add_safe(expires, alarm_bases[a->type].get_ktime());
    if (sigev_none)
        a->node.expires = expires;
    else
        alarm_start(a, expires);
}

void alarm_timer_wait_running(posix_timer*) {}

}  // namespace

const posix_clock_kind alarm_clock = {
    .clock_getres = alarm_clock_getres,
    .clock_set = nullptr,
    .clock_get = alarm_clock_get,
    .clock_adj = nullptr,
    .timer_create = alarm_timer_create,
    .nsleep = alarm_timer_nsleep,
    .timer_set = common_timer_set,
    .timer_del = common_timer_del,
    .timer_get = common_timer_get,
    .timer_rearm = alarm_timer_rearm,
    .timer_forward = alarm_timer_forward,
    .timer_remaining = alarm_timer_remaining,
    .timer_try_to_cancel = alarm_timer_try_to_cancel,
    .timer_arm = alarm_timer_arm,
    .timer_wait_running = alarm_timer_wait_running,
};

device* alarmtimer_get_rtcdev()
{
    return nullptr;
}

void alarm_init(alarm* a, alarmtimer_type type, alarmtimer_restart (*function)(alarm*, ktime_t))
{
    hrtimer_init(&a->timer, alarm_bases[type].base_clockid, HRTIMER_ABSOLUTE);
    a->timer.callback = alarmtimer_fired;
    timerqueue_init(&a->node);
    a->node.expires = 0;
    a->function = function;
    a->type = type;
    a->state = 0;
}

void alarm_start(alarm* a, ktime_t start)
{
    alarm_base* base = &alarm_bases[a->type];
    irq_save_guard irq;
    a->node.expires = start;
    alarmtimer_enqueue(base, a);
    hrtimer_start(&a->timer, a->node.expires, HRTIMER_ABSOLUTE);
}

void alarm_start_relative(alarm* a, ktime_t start)
{
    alarm_start(a, ktime_add_safe(start, alarm_bases[a->type].get_ktime()));
}

void alarm_restart(alarm* a)
{
    alarm_base* base = &alarm_bases[a->type];
    irq_save_guard irq;
    hrtimer_set_expires(&a->timer, a->node.expires);
    hrtimer_start(&a->timer, hrtimer_get_expires(&a->timer), HRTIMER_ABSOLUTE);
    alarmtimer_enqueue(base, a);
}

int alarm_try_to_cancel(alarm* a)
{
    alarm_base* base = &alarm_bases[a->type];
    irq_save_guard irq;
    int ret = hrtimer_try_to_cancel(&a->timer);
    if (ret >= 0)
        alarmtimer_dequeue(base, a);
    return ret;
}

int alarm_cancel(alarm* a)
{
    for (;;) {
        int ret = alarm_try_to_cancel(a);
        if (ret >= 0)
            return ret;
        cpu_relax();
    }
}

u64 alarm_forward(alarm* a, ktime_t now, ktime_t interval)
{
    ktime_t delta = now - a->node.expires;
    if (delta < 0)
        return 0;
    u64 overrun = 1;
    if (delta >= interval) {
        // A caller's error; a zero interval would divide by zero and never move on.
        if (WARN_ON_ONCE(interval <= 0))
            return 0;
        overrun = u64(__ktime_divns(delta, interval));
        a->node.expires = ktime_add_safe(a->node.expires, interval * s64(overrun));
        if (a->node.expires > now)
            return overrun;
        overrun++;
    }
    a->node.expires = ktime_add_safe(a->node.expires, interval);
    return overrun;
}

u64 alarm_forward_now(alarm* a, ktime_t interval)
{
    return alarm_forward(a, alarm_bases[a->type].get_ktime(), interval);
}

ktime_t alarm_expires_remaining(const alarm* a)
{
    return a->node.expires - alarm_bases[a->type].get_ktime();
}

}  // namespace varnu
