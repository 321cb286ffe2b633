// The clock class's interface: reading and setting the time and the alarm, the update and
// periodic events, and the timer queue that multiplexes the alarm, the update event and the
// time-keeping code's timers onto the one alarm a clock has.
//
// The hardware alarm is always programmed for the earliest queued timer that has not yet
// expired; expired ones belong to the timer work. Every change of the queue and every driver
// call runs under ops_lock.
#include <uapi/varnu/signal.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/irqflags.h>
#include <varnu/preempt.h>
#include <varnu/string.h>

#include "rtc_core.h"

namespace varnu {

namespace {

constexpr ktime_t ONE_SECOND = NSEC_PER_SEC;

bool range_known(const rtc_device* rtc) { return rtc->range_min != s64(rtc->range_max); }

// The window [start, start + width] holds secs, computed without the end overflowing.
bool within(s64 secs, s64 start, u64 width) { return secs >= start && u64(secs - start) <= width; }

int rtc_check_range(rtc_device* rtc, const rtc_time* tm)
{
    s64 time = rtc_tm_to_time64(tm);
    s64 start = rtc->set_start_time ? rtc->start_secs : rtc->range_min;
    return within(time, start, rtc->range_max - u64(rtc->range_min)) ? 0 : -ERANGE;
}

// After every read from the hardware: a time the hardware holds outside the shifted window
// is brought into it.
void rtc_offset_from_hw(rtc_device* rtc, rtc_time* tm)
{
    s64 secs = rtc_tm_to_time64(tm);
    if ((rtc->start_secs > rtc->range_min && secs >= rtc->start_secs) ||
        (rtc->start_secs < rtc->range_min &&
         secs <= s64(u64(rtc->start_secs) + rtc->range_max - u64(rtc->range_min))))
        return;
    rtc_time64_to_tm(secs + rtc->offset_secs, tm);
}

// Before every write: a time outside what the hardware represents is shifted back into it.
void rtc_offset_to_hw(rtc_device* rtc, rtc_time* tm)
{
    s64 secs = rtc_tm_to_time64(tm);
    if (within(secs, rtc->range_min, rtc->range_max - u64(rtc->range_min)))
        return;
    rtc_time64_to_tm(secs - rtc->offset_secs, tm);
}

int rtc_read_time_locked(rtc_device* rtc, rtc_time* tm)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->read_time)
        return -EINVAL;
    memset(tm, 0, sizeof(*tm));
    int err = rtc->ops->read_time(rtc->dev.parent, tm);
    if (err < 0)
        return err;
    if (rtc->offset_secs)
        rtc_offset_from_hw(rtc, tm);
    return rtc_valid_tm(tm);
}

// The current time as kernel time; a failed read leaves a zeroed record, which lies before
// every timer.
ktime_t rtc_now_locked(rtc_device* rtc)
{
    rtc_time tm = {};
    (void)rtc_read_time_locked(rtc, &tm);
    return rtc_tm_to_ktime(tm);
}

int __rtc_set_alarm(rtc_device* rtc, rtc_wake_alarm* alarm)
{
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    rtc_time tm;
    err = rtc_read_time_locked(rtc, &tm);
    if (err)
        return err;
    // A time that is not after now would never ring: the caller expires it instead.
    if (rtc_tm_to_time64(&alarm->time) <= rtc_tm_to_time64(&tm))
        return -ETIME;
    if (rtc->offset_secs)
        rtc_offset_to_hw(rtc, &alarm->time);
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->set_alarm)
        return -EINVAL;
    return rtc->ops->set_alarm(rtc->dev.parent, alarm);
}

int program_alarm(rtc_device* rtc, ktime_t expires)
{
    rtc_wake_alarm alarm = {};
    alarm.time = rtc_ktime_to_tm(expires);
    alarm.enabled = 1;
    return __rtc_set_alarm(rtc, &alarm);
}

rtc_timer* to_rtc_timer(timerqueue_node* node) { return container_of(node, &rtc_timer::node); }

int rtc_timer_arm(rtc_device* rtc, rtc_timer* timer)
{
    timer->enabled = 1;
    ktime_t now = rtc_now_locked(rtc);
    timerqueue_node* next = timerqueue_getnext(&rtc->timerqueue);
    // Entries already due belong to the work; the hardware holds the first one after now.
    while (next && next->expires < now)
        next = timerqueue_iterate_next(next);
    timerqueue_add(&rtc->timerqueue, &timer->node);
    if (!next || timer->node.expires < next->expires) {
        int err = program_alarm(rtc, timer->node.expires);
        if (err == -ETIME) {
            schedule_work(&rtc->irqwork);
        } else if (err) {
            timerqueue_del(&rtc->timerqueue, &timer->node);
            timer->enabled = 0;
            return err;
        }
    }
    return 0;
}

void rtc_alarm_off(rtc_device* rtc)
{
    if (rtc->ops && rtc->ops->alarm_irq_enable)
        (void)rtc->ops->alarm_irq_enable(rtc->dev.parent, 0);
}

void rtc_timer_disarm(rtc_device* rtc, rtc_timer* timer)
{
    timerqueue_node* next = timerqueue_getnext(&rtc->timerqueue);
    if (timerqueue_node_queued(&timer->node))
        timerqueue_del(&rtc->timerqueue, &timer->node);
    timer->enabled = 0;
    if (next != &timer->node)
        return;
    next = timerqueue_getnext(&rtc->timerqueue);
    if (!next) {
        rtc_alarm_off(rtc);
        return;
    }
    if (program_alarm(rtc, next->expires) == -ETIME)
        schedule_work(&rtc->irqwork);
}

void rtc_post_event(rtc_device* rtc, unsigned long count, u32 type)
{
    {
        irq_save_guard irq;
        rtc->irq_data = (rtc->irq_data + u32(count << RTC_EVENT_COUNT_SHIFT)) | RTC_EVENT_ANY | type;
    }
    __wake_up(&rtc->irq_queue, TASK_INTERRUPTIBLE, 1, nullptr);
    kill_fasync(&rtc->async_queue, SIGIO, SIGIO_INPUT);
}

// -1 while the periodic callback runs: the caller spins until it has finished.
int rtc_periodic_restart(rtc_device* rtc, int enable)
{
    if (hrtimer_try_to_cancel(&rtc->pie_timer) < 0)
        return -1;
    if (enable)
        hrtimer_start(&rtc->pie_timer, NSEC_PER_SEC / rtc->irq_freq, HRTIMER_RELATIVE);
    return 0;
}

}  // namespace

// ---- time --------------------------------------------------------------------------------

int rtc_read_time(rtc_device* rtc, rtc_time* tm)
{
    if (mutex_lock_interruptible(&rtc->ops_lock))
        return -EINTR;
    int err = rtc_read_time_locked(rtc, tm);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_set_time(rtc_device* rtc, rtc_time* tm)
{
    int err = rtc_valid_tm(tm);
    if (err)
        return err;
    if (range_known(rtc) && rtc_check_range(rtc, tm))
        return -ERANGE;
    if (rtc->offset_secs)
        rtc_offset_to_hw(rtc, tm);
    // The update event follows the new time: stopped before, started again after.
    const int uie = rtc->uie_rtctimer.enabled;
    if (uie) {
        err = rtc_update_irq_enable(rtc, 0);
        if (err)
            return err;
    }
    if (mutex_lock_interruptible(&rtc->ops_lock))
        return -EINTR;
    const bool live = rtc->ops;
    if (!live)
        err = -ENODEV;
    else if (!rtc->ops->set_time)
        err = -EINVAL;
    else
        err = rtc->ops->set_time(rtc->dev.parent, tm);
    mutex_unlock(&rtc->ops_lock);
    // A queued timer may have become due. An unregistered clock gets no work: nothing would
    // wait for it before the record is freed.
    if (live)
        schedule_work(&rtc->irqwork);
    if (uie) {
        int uerr = rtc_update_irq_enable(rtc, 1);
        if (uerr)
            return uerr;
    }
    return err;
}

// ---- alarm -------------------------------------------------------------------------------

int rtc_read_alarm(rtc_device* rtc, rtc_wake_alarm* alarm)
{
    if (mutex_lock_interruptible(&rtc->ops_lock))
        return -EINTR;
    int err = 0;
    if (!rtc->ops) {
        err = -ENODEV;
    } else if (!rtc->ops->read_alarm) {
        err = -EINVAL;
    } else {
        // What the class holds, not the hardware: the hardware may hold another timer's time.
        memset(alarm, 0, sizeof(*alarm));
        alarm->enabled = u8(rtc->aie_timer.enabled);
        alarm->time = rtc_ktime_to_tm(rtc->aie_timer.node.expires);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_set_alarm(rtc_device* rtc, rtc_wake_alarm* alarm)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->set_alarm)
        return -EINVAL;
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    if (range_known(rtc) && rtc_check_range(rtc, &alarm->time))
        return -ERANGE;
    if (mutex_lock_interruptible(&rtc->ops_lock))
        return -EINTR;
    if (rtc->aie_timer.enabled)
        rtc_timer_disarm(rtc, &rtc->aie_timer);
    rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
    rtc->aie_timer.period = 0;
    if (alarm->enabled)
        err = rtc_timer_arm(rtc, &rtc->aie_timer);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_initialize_alarm(rtc_device* rtc, rtc_wake_alarm* alarm)
{
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    rtc_time now;
    err = rtc_read_time(rtc, &now);
    if (err)
        return err;
    if (mutex_lock_interruptible(&rtc->ops_lock))
        return -EINTR;
    rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
    rtc->aie_timer.period = 0;
    // The hardware already holds this alarm: queued, not programmed again.
    if (alarm->enabled && rtc_tm_to_ktime(now) < rtc->aie_timer.node.expires) {
        rtc->aie_timer.enabled = 1;
        timerqueue_add(&rtc->timerqueue, &rtc->aie_timer.node);
    }
    mutex_unlock(&rtc->ops_lock);
    return 0;
}

int rtc_alarm_irq_enable(rtc_device* rtc, unsigned enabled)
{
    if (mutex_lock_interruptible(&rtc->ops_lock))
        return -EINTR;
    int err = 0;
    if (rtc->aie_timer.enabled != !!enabled) {
        if (enabled)
            err = rtc_timer_arm(rtc, &rtc->aie_timer);
        else
            rtc_timer_disarm(rtc, &rtc->aie_timer);
    }
    if (!err) {
        if (!rtc->ops)
            err = -ENODEV;
        else if (!rtc->ops->alarm_irq_enable)
            err = -EINVAL;
        else
            err = rtc->ops->alarm_irq_enable(rtc->dev.parent, enabled);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_update_irq_enable(rtc_device* rtc, unsigned enabled)
{
    if (mutex_lock_interruptible(&rtc->ops_lock))
        return -EINTR;
    int err = 0;
    if (rtc->uie_rtctimer.enabled == !!enabled) {
        // Already so.
    } else if (rtc->uie_unsupported) {
        err = -EINVAL;
    } else if (enabled) {
        ktime_t now = rtc_now_locked(rtc);
        rtc->uie_rtctimer.node.expires = now + ONE_SECOND;
        rtc->uie_rtctimer.period = ONE_SECOND;
        err = rtc_timer_arm(rtc, &rtc->uie_rtctimer);
    } else {
        rtc_timer_disarm(rtc, &rtc->uie_rtctimer);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

void rtc_update_irq(rtc_device* rtc, unsigned long count, unsigned long events)
{
    if (IS_ERR_OR_NULL(rtc))
        return;
    schedule_work(&rtc->irqwork);
}

// ---- timer queue -------------------------------------------------------------------------

void rtc_timer_setup(rtc_timer* timer, void (*func)(rtc_device*), rtc_device* rtc)
{
    timerqueue_init(&timer->node);
    timer->func = func;
    timer->rtc = rtc;
    timer->enabled = 0;
}

void rtc_alarm_timer_fired(rtc_device* rtc) { rtc_post_event(rtc, 1, RTC_EVENT_ALARM); }

void rtc_update_timer_fired(rtc_device* rtc) { rtc_post_event(rtc, 1, RTC_EVENT_UPDATE); }

void rtc_timer_work(work_item* work)
{
    rtc_device* rtc = container_of(work, &rtc_device::irqwork);
    mutex_guard lock(&rtc->ops_lock);
    for (;;) {
        const ktime_t now = rtc_now_locked(rtc);
        timerqueue_node* next;
        while ((next = timerqueue_getnext(&rtc->timerqueue)) && next->expires <= now) {
            rtc_timer* timer = to_rtc_timer(next);
            timerqueue_del(&rtc->timerqueue, next);
            timer->enabled = 0;
            if (timer->func)
                timer->func(rtc);
            if (timer->period) {
                next->expires += timer->period;
                timer->enabled = 1;
                timerqueue_add(&rtc->timerqueue, next);
            }
        }
        if (!next)
            break;
        // A clock that refuses the alarm four times loses the timer, so that a faulty clock
        // cannot keep the work busy.
        int err = 0;
        for (int attempt = 0; attempt < 4; attempt++) {
            err = program_alarm(rtc, next->expires);
            if (!err || err == -ETIME)
                break;
        }
        if (!err)
            return;
        if (err != -ETIME) {
            rtc_timer* timer = to_rtc_timer(next);
            timerqueue_del(&rtc->timerqueue, next);
            timer->enabled = 0;
            dev_err(&rtc->dev, "__rtc_set_alarm: err=%d\n", err);
        }
    }
    rtc_alarm_off(rtc);
}

// ---- hardware alarm at registration --------------------------------------------------------

int rtc_read_hw_alarm(rtc_device* rtc, rtc_wake_alarm* alarm)
{
    rtc_time before, now;
    int err = rtc_read_time(rtc, &before);
    if (err)
        return err;
    for (;;) {
        if (mutex_lock_interruptible(&rtc->ops_lock))
            return -EINTR;
        if (!rtc->ops) {
            err = -ENODEV;
        } else if (!rtc->ops->read_alarm) {
            err = -EINVAL;
        } else {
            alarm->enabled = 0;
            alarm->pending = 0;
            alarm->time = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
            err = rtc->ops->read_alarm(rtc->dev.parent, alarm);
        }
        mutex_unlock(&rtc->ops_lock);
        if (err)
            return err;
        if (!rtc_valid_tm(&alarm->time)) {
            if (rtc->offset_secs)
                rtc_offset_from_hw(rtc, &alarm->time);
            return 0;
        }
        // Hardware often holds only the time of day: the rest comes from now, read after the
        // alarm so that a field that rolled over meanwhile is noticed and the alarm read again.
        err = rtc_read_time(rtc, &now);
        if (err)
            return err;
        if (before.tm_min == now.tm_min && before.tm_hour == now.tm_hour && before.tm_mon == now.tm_mon &&
            before.tm_year == now.tm_year)
            break;
        before = now;
    }

    rtc_time* t = &alarm->time;
    if (t->tm_sec == -1)
        t->tm_sec = now.tm_sec;
    if (t->tm_min == -1)
        t->tm_min = now.tm_min;
    if (t->tm_hour == -1)
        t->tm_hour = now.tm_hour;
    enum class missing { none, day, month, year } miss = missing::none;
    if (t->tm_mday < 1 || t->tm_mday > 31) {
        t->tm_mday = now.tm_mday;
        miss = missing::day;
    }
    if (unsigned(t->tm_mon) > 11) {
        t->tm_mon = now.tm_mon;
        if (miss == missing::none)
            miss = missing::month;
    }
    if (t->tm_year == -1) {
        t->tm_year = now.tm_year;
        if (miss == missing::none)
            miss = missing::year;
    }

    if (!rtc_valid_tm(t)) {
        if (rtc_tm_to_time64(t) > rtc_tm_to_time64(&now))
            return 0;
        switch (miss) {
        case missing::day:
            rtc_time64_to_tm(rtc_tm_to_time64(t) + 86400, t);
            break;
        case missing::month:
            do {
                if (t->tm_mon < 11) {
                    t->tm_mon++;
                } else {
                    t->tm_mon = 0;
                    t->tm_year++;
                }
            } while (rtc_month_days(unsigned(t->tm_mon), unsigned(t->tm_year) + 1900) < t->tm_mday);
            break;
        case missing::year:
            do {
                t->tm_year++;
            } while (rtc_month_days(1, unsigned(t->tm_year) + 1900) == 28 && rtc_valid_tm(t));
            break;
        case missing::none:
            dev_warn(&rtc->dev, "alarm rollover not handled\n");
            break;
        }
    }
    err = rtc_valid_tm(t);
    if (err)
        dev_warn(&rtc->dev, "invalid alarm value: %ptR\n", t);
    return err;
}

// ---- periodic events and offsets -----------------------------------------------------------

int rtc_periodic_enable(rtc_device* rtc, int enabled)
{
    while (rtc_periodic_restart(rtc, enabled) == -1)
        cpu_relax();
    rtc->pie_enabled = enabled;
    return 0;
}

int rtc_periodic_set_freq(rtc_device* rtc, int freq)
{
    if (freq <= 0 || freq > RTC_MAX_PERIODIC_FREQ)
        return -EINVAL;
    rtc->irq_freq = freq;
    while (rtc->pie_enabled && rtc_periodic_restart(rtc, 1) == -1)
        cpu_relax();
    return 0;
}

hrtimer_restart rtc_periodic_timer_fired(hrtimer* timer)
{
    rtc_device* rtc = container_of(timer, &rtc_device::pie_timer);
    const ktime_t period = NSEC_PER_SEC / rtc->irq_freq;
    u64 count = hrtimer_forward(timer, hrtimer_cb_get_time(timer), period);
    rtc_post_event(rtc, static_cast<unsigned long>(count), RTC_EVENT_PERIODIC);
    return HRTIMER_REARM;
}

int rtc_offset_read(rtc_device* rtc, long* offset)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->read_offset)
        return -EINVAL;
    mutex_guard lock(&rtc->ops_lock);
    return rtc->ops->read_offset(rtc->dev.parent, offset);
}

int rtc_offset_write(rtc_device* rtc, long offset)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->set_offset)
        return -EINVAL;
    mutex_guard lock(&rtc->ops_lock);
    return rtc->ops->set_offset(rtc->dev.parent, offset);
}

// ---- the time-keeping code's synchronisation -----------------------------------------------

int rtc_sync_from_system_time(const timespec64& now, s32* target_nsec)
{
    rtc_device* rtc = rtc_class_open("rtc0");
    if (!rtc)
        return -ENODEV;
    int err;
    if (!rtc->ops || !rtc->ops->set_time) {
        err = -ENODEV;
    } else {
        // The hardware takes a written time set_offset_nsec after a whole second: write the
        // time it will be then, and only close to a whole second of it.
        *target_nsec = s32(timespec64_normalized(0, -s64(rtc->set_offset_nsec)).tv_nsec);
        timespec64 to_set = timespec64_normalized(now.tv_sec, now.tv_nsec + rtc->set_offset_nsec);
        constexpr s64 slack = 20000000;  // five ticks at 250 Hz
        err = 0;
        if (to_set.tv_nsec < slack)
            to_set.tv_nsec = 0;
        else if (to_set.tv_nsec > NSEC_PER_SEC - slack)
            to_set = {to_set.tv_sec + 1, 0};
        else
            err = -EPROTO;
        if (!err) {
            rtc_time tm;
            rtc_time64_to_tm(to_set.tv_sec, &tm);
            err = rtc_set_time(rtc, &tm);
        }
    }
    rtc_class_close(rtc);
    return err;
}

}  // namespace varnu
