// The interval timers of a process: the real one, a high-resolution timer that sends SIGALRM
// and re-arms only when the signal is taken, and the virtual and profiling ones, which the CPU
// timers' tick check serves; alarm() is the real one in whole seconds.
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/pid.h>
#include <varnu/posix-timers.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/time.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

struct itimer_value {
    s64 interval;  // ns
    s64 value;     // ns
};

// The real timer's time left: an expired timer whose signal is still on its way reads as 1 us.
itimer_value get_real_itimer(signal_record* sig)
{
    itimer_value v{};
    hrtimer* tmr = &sig->real_timer;
    if (hrtimer_active(tmr)) {
        ktime_t rem = hrtimer_get_remaining(tmr);
        v.value = rem > 0 ? rem : 1000;
    }
    v.interval = sig->it_real_incr;
    return v;
}

itimer_value get_cpu_itimer(task_struct* tsk, int clock_id)
{
    cpu_itimer* it = &tsk->signal->it[clock_id];
    itimer_value v{};
    if (it->expires) {
        u64 samples[CPUCLOCK_MAX];
        process_cputime_sample_atomic(tsk, samples);
        u64 t = samples[clock_id];
        v.value = it->expires < t ? s64(TICK_NSEC) : s64(it->expires - t);
    }
    v.interval = s64(it->incr);
    return v;
}

int do_getitimer(int which, itimer_value* v)
{
    task_struct* tsk = current;
    unsigned long flags;
    switch (which) {
    case ITIMER_REAL:
        flags = local_irq_save();
        *v = get_real_itimer(tsk->signal);
        local_irq_restore(flags);
        return 0;
    case ITIMER_VIRTUAL:
    case ITIMER_PROF:
        flags = local_irq_save();
        *v = get_cpu_itimer(tsk, which == ITIMER_PROF ? CPUCLOCK_PROF : CPUCLOCK_VIRT);
        local_irq_restore(flags);
        return 0;
    default:
        return -EINVAL;
    }
}

void set_cpu_itimer(task_struct* tsk, int clock_id, const itimer_value* nv, itimer_value* ov)
{
    cpu_itimer* it = &tsk->signal->it[clock_id];
    u64 nval = u64(nv->value);
    u64 ninterval = u64(nv->interval);
    unsigned long flags;
    flags = local_irq_save();
    u64 oval = it->expires;
    u64 ointerval = it->incr;
    if (oval || nval) {
        // One tick more: the check runs at ticks, so a value never fires early.
        if (nval > 0)
            nval += TICK_NSEC;
        process_cpu_timer_set(tsk, unsigned(clock_id), &nval, &oval);
    }
    it->expires = nval;
    it->incr = ninterval;
    local_irq_restore(flags);
    if (ov) {
        ov->value = s64(oval);
        ov->interval = s64(ointerval);
    }
}

int do_setitimer(int which, const itimer_value* nv, itimer_value* ov)
{
    task_struct* tsk = current;
    switch (which) {
    case ITIMER_REAL: {
        signal_record* sig = tsk->signal;
        hrtimer* timer = &sig->real_timer;
        unsigned long flags;
        for (;;) {
            flags = local_irq_save();
            if (ov)
                *ov = get_real_itimer(sig);
            // A callback running now sends its signal first; then the timer is ours.
            if (hrtimer_try_to_cancel(timer) >= 0)
                break;
            local_irq_restore(flags);
        }
        if (nv->value) {
            sig->it_real_incr = nv->interval;
            hrtimer_start(timer, nv->value, HRTIMER_RELATIVE);
        } else {
            sig->it_real_incr = 0;
        }
        local_irq_restore(flags);
        return 0;
    }
    case ITIMER_VIRTUAL:
        set_cpu_itimer(tsk, CPUCLOCK_VIRT, nv, ov);
        return 0;
    case ITIMER_PROF:
        set_cpu_itimer(tsk, CPUCLOCK_PROF, nv, ov);
        return 0;
    default:
        return -EINVAL;
    }
}

bool timeval_valid(const timeval32_record& tv) { return tv.sec >= 0 && tv.usec >= 0 && tv.usec < 1000000; }

s64 timeval_to_ns(const timeval32_record& tv) { return s64(tv.sec) * 1000000000 + s64(tv.usec) * 1000; }

timeval32_record ns_to_timeval32(s64 ns)
{
    kernel_old_timeval tv = ns_to_timeval(ns);
    return {int(tv.tv_sec), int(tv.tv_usec)};
}

itimerval32_record to_user(const itimer_value& v)
{
    return {ns_to_timeval32(v.interval), ns_to_timeval32(v.value)};
}

bool setitimer_null_warned;

}  // namespace

hrtimer_restart it_real_fn(hrtimer* timer)
{
    signal_record* sig = container_of(timer, &signal_record::real_timer);
    signal_send_to_pid(SIGALRM, SEND_SIG_PRIV, sig->pids[PIDTYPE_TGID]);
    return HRTIMER_STOP;
}

void itimer_real_init(signal_record* sig)
{
    hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_RELATIVE);
    sig->real_timer.callback = it_real_fn;
    sig->it_real_incr = 0;
}

void itimer_real_rearm_on_dequeue(signal_record* sig)
{
    hrtimer* tmr = &sig->real_timer;
    if (!hrtimer_is_queued(tmr) && sig->it_real_incr != 0) {
        hrtimer_forward(tmr, hrtimer_cb_get_time(tmr), sig->it_real_incr);
        hrtimer_start(tmr, hrtimer_get_expires(tmr), HRTIMER_ABSOLUTE);
    }
}

long sys_getitimer(int which, itimerval32_record __user* value)
{
    if (!value)
        return -EFAULT;
    itimer_value v;
    int err = do_getitimer(which, &v);
    if (err)
        return err;
    itimerval32_record rec = to_user(v);
    if (user_copy_out(value, &rec, sizeof(rec)))
        return -EFAULT;
    return 0;
}

long sys_setitimer(int which, const itimerval32_record __user* value, itimerval32_record __user* ovalue)
{
    itimerval32_record rec{};
    if (value) {
        if (user_copy_in(&rec, value, sizeof(rec)))
            return -EFAULT;
    } else if (!setitimer_null_warned) {
        setitimer_null_warned = true;
        pr_warn("%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
                current->comm);
    }
    if (!timeval_valid(rec.it_value) || !timeval_valid(rec.it_interval))
        return -EINVAL;
    itimer_value nv{timeval_to_ns(rec.it_interval), timeval_to_ns(rec.it_value)};
    itimer_value ov{};
    int err = do_setitimer(which, &nv, ovalue ? &ov : nullptr);
    if (err)
        return err;
    if (ovalue) {
        itimerval32_record out = to_user(ov);
        if (user_copy_out(ovalue, &out, sizeof(out)))
            return -EFAULT;
    }
    return 0;
}

long sys_alarm(unsigned seconds)
{
    if (seconds > 2147483647u)
        seconds = 2147483647u;
    itimer_value nv{0, s64(seconds) * 1000000000};
    itimer_value ov{};
    do_setitimer(ITIMER_REAL, &nv, &ov);
    timeval32_record left = ns_to_timeval32(ov.value);
    unsigned ret = unsigned(left.sec);
    // Round to the nearest second, and never report 0 for a timer still running.
    if ((!left.sec && left.usec) || left.usec >= 500000)
        ret++;
    return long(ret);
}

}  // namespace varnu
