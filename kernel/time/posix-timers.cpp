// Per-process POSIX timers: the timer records and their ids, the timer system calls, the
// common operations of the timers built on high-resolution timers, overrun counting and the
// re-arming of an interval timer when its signal is taken.
//
// A timer's lock is masking interrupts (one CPU); the id hash has no lock of its own for the
// same reason. Lookups walk the hash without it, so records are freed after a grace period.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/init.h>
#include <varnu/pid.h>
#include <varnu/posix-timers.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/time.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

kmem_cache* posix_timers_cache;

pid* task_tgid_pid_of(task_struct* t) { return t->signal->pids[PIDTYPE_TGID]; }

constexpr unsigned TIMER_HASH_BITS = 9;
hlist_head posix_timers_hashtable[1u << TIMER_HASH_BITS];

// Mixing the owner into the key lets equal ids of different processes land in different buckets.
// The top TIMER_HASH_BITS of the 32-bit product are kept, so the result is 0 to 511 and fits the
// table.
unsigned timer_hash(const signal_record* sig, int nr)
{
    u32 key = u32(reinterpret_cast<uintptr_t>(sig)) ^ u32(nr);
    return (key * 0x61c88647u) >> (32 - TIMER_HASH_BITS);
}

// Ids repeat across processes, so owner and id must both match. A timer whose it_signal is null is
// therefore never found by id.
posix_timer* posix_timer_by_id_in(hlist_head* head, const signal_record* sig, int id)
{
    for (posix_timer* timer : hlist_entries(head, &posix_timer::t_hash))
        if (timer->it_signal == sig && timer->it_id == id)
            return timer;
    return nullptr;
}

// Takes the process's next free id that no timer of the process holds and hashes the timer
// under it (keyed by its owner, which the caller clears again until the timer is complete).
int posix_timer_add(posix_timer* timer, signal_record* sig)
{
    // The search begins at the remembered next id and gives up once it has come round to it again.
    // The id after 0x7fffffff is 0, so ids are never negative and a negative result can carry the
    // error.
    int start = sig->next_posix_timer_id;
    for (;;) {
        int id = sig->next_posix_timer_id;
        hlist_head* head = &posix_timers_hashtable[timer_hash(sig, id)];
        bool taken;
        {
            irq_save_guard lock;
            taken = posix_timer_by_id_in(head, sig, id) != nullptr;
            if (!taken) {
                timer->it_id = id;
                timer->it_signal = sig;
                hlist_push_front_rcu(&timer->t_hash, head);
            }
            sig->next_posix_timer_id = id == 0x7fffffff ? 0 : id + 1;
        }
        if (!taken)
            return id;
        if (sig->next_posix_timer_id == start)
            return -EAGAIN;
    }
}

void k_itimer_rcu_free(rcu_head* head)
{
    posix_timer* tmr = container_of(head, &posix_timer::rcu);
    kmem_cache_free(posix_timers_cache, tmr);
}

// The record is zeroed, so it_signal, it_pid and kclock start out null. The signal record is
// allocated now, so that an expiry never has to allocate one and cannot fail for lack of memory.
posix_timer* alloc_posix_timer()
{
    posix_timer* tmr = static_cast<posix_timer*>(kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL));
    if (!tmr)
        return nullptr;
    tmr->sigq = sigqueue_alloc_prealloc();
    if (!tmr->sigq) {
        kmem_cache_free(posix_timers_cache, tmr);
        return nullptr;
    }
    tmr->sigq->info = {};
    list_init(&tmr->list);
    hlist_link_init(&tmr->t_hash);
    return tmr;
}

// The pid a request's notification goes to, with a reference; none when the request is bad.
pid* good_sigevent(const sigevent_record* event)
{
    pid* target = task_tgid_pid_of(current);
    switch (event->sigev_notify) {
    case SIGEV_SIGNAL | SIGEV_THREAD_ID: {
        // A thread target must exist and belong to the caller's process. It then falls through to
        // the signal number check, which only SIGEV_NONE skips.
        target = find_vpid(event->sigev_notify_thread_id);
        task_struct* rtn = pid_task(target, PIDTYPE_PID);
        if (!rtn || rtn->signal != current->signal)
            return nullptr;
        [[fallthrough]];
    }
    case SIGEV_SIGNAL:
    case SIGEV_THREAD:
        if (event->sigev_signo <= 0 || event->sigev_signo > SIG_COUNT)
            return nullptr;
        [[fallthrough]];
    case SIGEV_NONE:
        return target;
    default:
        return nullptr;
    }
}

bool timespec_valid(const timespec64& ts) { return ts.tv_sec >= 0 && u64(ts.tv_nsec) < u64(NSEC_PER_SEC); }

const posix_clock_kind* clockid_to_kclock(int id) { return posix_clock_kind_of(id); }

int do_timer_create(int which_clock, const sigevent_record* event, int __user* created_timer_id)
{
    const posix_clock_kind* kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->timer_create)
        return -EOPNOTSUPP;
    if (!posix_timers_cache)
        posix_timers_init();
    posix_timer* new_timer = alloc_posix_timer();
    if (!new_timer)
        return -EAGAIN;

    signal_record* sig = current->signal;
    int new_timer_id = posix_timer_add(new_timer, sig);
    if (new_timer_id < 0) {
        posix_timer_release(new_timer, false);
        return new_timer_id;
    }
    // Hashed but not owned until it is on the process list: lookups by id do not find it.
    new_timer->it_signal = nullptr;
    new_timer->it_clock = which_clock;
    new_timer->kclock = kc;
    new_timer->it_overrun = -1;

    int error = 0;
    // The pid found by good_sigevent carries no reference of its own; this RCU section keeps it
    // valid until get_pid takes one for the timer, which posix_timer_release drops.
    rcu_read_lock();
    if (event) {
        pid* target = good_sigevent(event);
        if (!target) {
            rcu_read_unlock();
            error = -EINVAL;
            goto out;
        }
        new_timer->it_pid = get_pid(target);
        new_timer->it_sigev_notify = event->sigev_notify;
        new_timer->sigq->info.si_signo = event->sigev_signo;
        new_timer->sigq->info.fields.timer.sigval.sival_int = event->sigev_value;
    } else {
        new_timer->it_pid = get_pid(task_tgid_pid_of(current));
        new_timer->it_sigev_notify = SIGEV_SIGNAL;
        new_timer->sigq->info.si_signo = SIGALRM;
        new_timer->sigq->info.fields.timer.sigval.sival_int = new_timer_id;
    }
    rcu_read_unlock();
    new_timer->sigq->info.fields.timer.tid = new_timer_id;
    new_timer->sigq->info.si_code = SI_TIMER;

    // The id is copied out before the timer can be found by it, so a bad pointer fails while
    // releasing the record is still enough to undo everything.
    if (user_copy_out(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
        error = -EFAULT;
        goto out;
    }
    // The clock's own create comes last among the steps that can fail, so the error path never has
    // to call timer_del.
    error = kc->timer_create(new_timer);
    if (error)
        goto out;
    {
        // From here on the timer can be looked up, and it is on the list that
        // posix_timers_exit_all walks.
        irq_save_guard lock;
        new_timer->it_signal = sig;
        list_push_back(&new_timer->list, &sig->posix_timers);
    }
    return 0;
out:
    posix_timer_release(new_timer, true);
    return error;
}

// Retry a set or delete that met a running callback: wait for it and look the timer up again.
posix_timer* timer_wait_running(posix_timer* timer, int timer_id, unsigned long* flags)
{
    const posix_clock_kind* kc = timer->kclock;
    // Opening the lock lets the callback finish, but it also lets another thread delete the timer.
    // It must therefore be looked up afresh, and the result may be null.
    posix_timer_unlock(timer, *flags);
    if (!WARN_ON_ONCE(!kc->timer_wait_running))
        kc->timer_wait_running(timer);
    return posix_timer_lock(timer_id, flags);
}

int do_timer_settime(int timer_id, int tmr_flags, itimerspec64* new_spec64, itimerspec64* old_spec64)
{
    // Both values are checked before the timer is touched, and the old setting is cleared so that
    // fields the clock leaves alone read as zero.
    if (!timespec_valid(new_spec64->it_interval) || !timespec_valid(new_spec64->it_value))
        return -EINVAL;
    if (old_spec64)
        *old_spec64 = {};
    unsigned long flags;
    posix_timer* timr = posix_timer_lock(timer_id, &flags);
    int error;
    for (;;) {
        if (!timr)
            return -EINVAL;
        const posix_clock_kind* kc = timr->kclock;
        if (WARN_ON_ONCE(!kc || !kc->timer_set))
            error = -EINVAL;
        else
            error = kc->timer_set(timr, tmr_flags, new_spec64, old_spec64);
        if (error != 1)
            break;
        // The old value was taken by the first try.
        old_spec64 = nullptr;
        timr = timer_wait_running(timr, timer_id, &flags);
    }
    posix_timer_unlock(timr, flags);
    return error;
}

int do_timer_gettime(int timer_id, itimerspec64* setting)
{
    unsigned long flags;
    posix_timer* timr = posix_timer_lock(timer_id, &flags);
    if (!timr)
        return -EINVAL;
    *setting = {};
    const posix_clock_kind* kc = timr->kclock;
    int ret = 0;
    if (WARN_ON_ONCE(!kc || !kc->timer_get))
        ret = -EINVAL;
    else
        kc->timer_get(timr, setting);
    posix_timer_unlock(timr, flags);
    return ret;
}

int timer_delete_hook(posix_timer* timer)
{
    const posix_clock_kind* kc = timer->kclock;
    if (WARN_ON_ONCE(!kc || !kc->timer_del))
        return 0;
    return kc->timer_del(timer);
}

void itimer_delete(posix_timer* timer)
{
    unsigned long flags;
    flags = local_irq_save();
    while (timer_delete_hook(timer) == 1) {
        // Interrupts briefly on, so a running callback can finish.
        local_irq_restore(flags);
        flags = local_irq_save();
    }
    // Taking the timer off the list is what moves the loop in posix_timers_exit_all on to the next
    // one.
    list_unlink_init(&timer->list);
    timer->it_signal = nullptr;
    local_irq_restore(flags);
    posix_timer_release(timer, true);
}

}  // namespace

void posix_timers_init()
{
    if (posix_timers_cache)
        return;
    posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(posix_timer), 0, SLAB_PANIC, nullptr);
}

namespace {
// The boot task's records are static: their timers and bases start here, as fork starts
// every later process's.
int posix_timers_boot_init()
{
    posix_timers_init();
    itimer_real_init(&init_signals);
    posix_cputimers_group_init_limit(&init_signals.posix_cputimers, init_signals.rlim[RLIMIT_CPU].rlim_cur);
    posix_cputimers_init(&init_task.posix_cputimers);
    return 0;
}
}  // namespace
core_initcall(posix_timers_boot_init);

// Returns with interrupts masked and the former state in flags, or null with interrupts as they
// were. The second test of it_signal is needed because another thread may delete the timer between
// the lookup and the masking; the RCU section keeps the memory valid across that gap.
posix_timer* posix_timer_lock(int timer_id, unsigned long* flags)
{
    if (timer_id < 0)
        return nullptr;
    signal_record* sig = current->signal;
    rcu_read_lock();
    posix_timer* timr = posix_timer_by_id_in(&posix_timers_hashtable[timer_hash(sig, timer_id)], sig, timer_id);
    if (timr) {
        *flags = local_irq_save();
        if (timr->it_signal == sig) {
            rcu_read_unlock();
            return timr;
        }
        local_irq_restore(*flags);
    }
    rcu_read_unlock();
    return nullptr;
}

void posix_timer_unlock(posix_timer* timr, unsigned long flags) { local_irq_restore(flags); }

// True means the signal was ignored, so no delivery will come to re-arm the timer and the caller
// has to do it.
bool posix_timer_send(posix_timer* timr, int si_private)
{
    timr->sigq->info.fields.timer.sys_private = si_private;
    unsigned kind = (timr->it_sigev_notify & SIGEV_THREAD_ID) ? SIG_TARGET_THREAD : SIG_TARGET_PROCESS;
    return sigqueue_send_prealloc(timr->sigq, timr->it_pid, kind) > 0;
}

void posix_timer_rearm_signal(siginfo* info)
{
    unsigned long flags;
    posix_timer* timr = posix_timer_lock(info->fields.timer.tid, &flags);
    if (!timr)
        return;
    // The count is odd while a signal is out, and the signal carries the same number. Say 1 was
    // sent: a match re-arms the timer and the count goes on to 2. A set in the meantime has
    // already made it 2, so the stale signal with 1 changes nothing.
    if (timr->it_interval && timr->it_requeue_pending == unsigned(info->fields.timer.sys_private)) {
        timr->kclock->timer_rearm(timr);
        timr->it_active = 1;
        // The re-arm just above adds the skipped expiries to it_overrun, so the count is saved
        // after it, and the counter restarts at -1 for the next signal.
        timr->it_overrun_last = timr->it_overrun;
        timr->it_overrun = -1;
        ++timr->it_requeue_pending;
        s64 sum = timr->it_overrun_last + s64(info->fields.timer.overrun);
        info->fields.timer.overrun = sum > 0x7fffffff ? 0x7fffffff : int(sum);
    }
    posix_timer_unlock(timr, flags);
}

// The flag is false only when posix_timer_add failed and the timer is in no bucket. The memory
// waits for a grace period, because posix_timer_lock may still be walking the bucket.
void posix_timer_release(posix_timer* tmr, bool hashed)
{
    if (hashed) {
        irq_save_guard lock;
        hlist_unlink_rcu(&tmr->t_hash);
    }
    put_pid(tmr->it_pid);
    tmr->it_pid = nullptr;
    sigqueue_release(tmr->sigq);
    call_rcu(&tmr->rcu, k_itimer_rcu_free);
}

void posix_timers_exit_all(signal_record* sig)
{
    while (!list_empty(&sig->posix_timers))
        itimer_delete(list_first_entry(&sig->posix_timers, &posix_timer::list));
}

// ---- the common high-resolution operations ----

namespace {

// The result tells whether the hrtimer is queued again. Normally it stops, and
// posix_timer_rearm_signal restarts an interval timer when its signal is taken, so expiries do not
// pile up signals in the meantime.
hrtimer_restart posix_timer_fn(hrtimer* timer)
{
    posix_timer* timr = k_itimer_of_hrtimer(timer);
    unsigned long flags;
    flags = local_irq_save();
    hrtimer_restart ret = HRTIMER_STOP;
    timr->it_active = 0;
    int si_private = 0;
    if (timr->it_interval != 0)
        si_private = int(++timr->it_requeue_pending);
    if (posix_timer_send(timr, si_private) && timr->it_interval != 0) {
        // Ignored: keep the timer going, but no faster than one expiry a tick, so a tiny
        // interval does not starve the machine while the signal stays ignored.
        ktime_t now = hrtimer_cb_get_time(timer);
        // With an interval of 1000 ns, forwarding to now alone would expire again almost at once.
        // Adding a tick first skips the expiries in between and counts them as overruns.
        if (timr->it_interval < ktime_t(TICK_NSEC))
            now = ktime_add_safe(now, ktime_t(TICK_NSEC));
        timr->it_overrun += s64(hrtimer_forward(timer, now, timr->it_interval));
        ret = HRTIMER_REARM;
        ++timr->it_requeue_pending;
        timr->it_active = 1;
    }
    local_irq_restore(flags);
    return ret;
}

ktime_t timespec_to_ktime_saturating(const timespec64& ts)
{
    if (ts.tv_sec >= 9223372036ll)
        return KTIME_MAX;
    return timespec64_to_ns(ts);
}

}  // namespace

int common_timer_create(posix_timer* new_timer)
{
    hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, 0);
    return 0;
}

s64 common_hrtimer_forward(posix_timer* timr, ktime_t now)
{
    return s64(hrtimer_forward(&timr->it.real.timer, now, timr->it_interval));
}

ktime_t common_hrtimer_remaining(posix_timer* timr, ktime_t now)
{
    return hrtimer_get_expires(&timr->it.real.timer) - now;
}

int common_hrtimer_try_to_cancel(posix_timer* timr) { return hrtimer_try_to_cancel(&timr->it.real.timer); }

void common_timer_wait_running(posix_timer* timr) {}

// With an expiry of 100, an interval of 10 and now at 125, the timer moves to 130 and 3 is added,
// which from -1 leaves 2 overruns. The steps are counted from the old expiry and not from now, so
// the series keeps its phase.
void common_hrtimer_rearm(posix_timer* timr)
{
    hrtimer* timer = &timr->it.real.timer;
    timr->it_overrun += s64(hrtimer_forward(timer, hrtimer_cb_get_time(timer), timr->it_interval));
    hrtimer_start(timer, hrtimer_get_expires(timer), HRTIMER_ABSOLUTE);
}

void common_hrtimer_arm(posix_timer* timr, ktime_t expires, bool absolute, bool sigev_none)
{
    hrtimer* timer = &timr->it.real.timer;
    int mode = absolute ? HRTIMER_ABSOLUTE : HRTIMER_RELATIVE;
    // A relative real-time timer measures an interval: it runs on the monotonic clock, which
    // a step of the wall clock does not move.
    if (timr->it_clock == CLOCK_REALTIME)
        timr->kclock = absolute ? &clock_realtime : &clock_monotonic;
    // The hrtimer is set up afresh for each arm because the mode, absolute or relative, can differ
    // from last time. A relative expiry is then turned into an absolute one on the timer's own
    // clock, pinned at the maximum if the sum would overflow.
    hrtimer_init(timer, timr->it_clock, mode);
    timer->callback = posix_timer_fn;
    if (!absolute)
        expires = ktime_add_safe(expires, hrtimer_cb_get_time(timer));
    // The expiry is stored even when the timer is not started: a SIGEV_NONE timer never fires, and
    // common_timer_get works out its remaining time from this.
    hrtimer_set_expires(timer, expires);
    if (!sigev_none)
        hrtimer_start(timer, expires, HRTIMER_ABSOLUTE);
}

void common_timer_get(posix_timer* timr, itimerspec64* cur_setting)
{
    const posix_clock_kind* kc = timr->kclock;
    bool sig_none = timr->it_sigev_notify == SIGEV_NONE;
    ktime_t iv = timr->it_interval;
    if (iv) {
        cur_setting->it_interval = ns_to_timespec64(iv);
    } else if (!timr->it_active) {
        // A one-shot timer that expired (or was never armed) reads as zeros, unless it has
        // no signal: then its expiry is the only record of it.
        if (!sig_none)
            return;
    }
    // The reading has to come from the clock the hrtimer runs on, which is why common_hrtimer_arm
    // switches kclock for relative real-time timers.
    timespec64 ts;
    kc->clock_get(timr->it_clock, &ts);
    ktime_t now = timespec64_to_ns(ts);
    // An interval timer whose signal is pending or has none is moved past now here, counting
    // the expiries it skipped.
    if (iv && ((timr->it_requeue_pending & REQUEUE_PENDING) || sig_none))
        timr->it_overrun += kc->timer_forward(timr, now);
    ktime_t remaining = kc->timer_remaining(timr, now);
    if (remaining <= 0) {
        // A pending signal means the timer is about to fire; otherwise (no signal) it is done.
        if (!sig_none)
            cur_setting->it_value.tv_nsec = 1;
    } else {
        cur_setting->it_value = ns_to_timespec64(remaining);
    }
}

int common_timer_set(posix_timer* timr, int flags, itimerspec64* new_setting, itimerspec64* old_setting)
{
    const posix_clock_kind* kc = timr->kclock;
    // The old setting must be read before the interval is cleared, as common_timer_get reports
    // that interval. On a retry the interval is already zero, so a second reading would lose it.
    if (old_setting)
        common_timer_get(timr, old_setting);
    // No re-arming from a signal still queued.
    timr->it_interval = 0;
    if (kc->timer_try_to_cancel(timr) < 0)
        return 1;
    timr->it_active = 0;
    // The count moves to a fresh even value, so a signal sent before this set no longer matches
    // and cannot re-arm the timer under the new setting.
    timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~REQUEUE_PENDING;
    timr->it_overrun_last = 0;
    // A zero value disarms: the timer is already cancelled and the interval stays zero.
    if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
        return 0;
    timr->it_interval = timespec_to_ktime_saturating(new_setting->it_interval);
    ktime_t expires = timespec_to_ktime_saturating(new_setting->it_value);
    bool sigev_none = timr->it_sigev_notify == SIGEV_NONE;
    kc->timer_arm(timr, expires, flags & TIMER_ABSTIME, sigev_none);
    timr->it_active = !sigev_none;
    return 0;
}

int common_timer_del(posix_timer* timer)
{
    const posix_clock_kind* kc = timer->kclock;
    // Clearing the interval first keeps a running callback or a queued signal from starting the
    // timer again while the caller retries.
    timer->it_interval = 0;
    if (kc->timer_try_to_cancel(timer) < 0)
        return 1;
    timer->it_active = 0;
    return 0;
}

// ---- system calls ----

long sys_timer_create(int which_clock, const sigevent_record __user* timer_event_spec, int __user* created_timer_id)
{
    if (timer_event_spec) {
        sigevent_record event;
        if (user_copy_in(&event, timer_event_spec, sizeof(event)))
            return -EFAULT;
        return do_timer_create(which_clock, &event, created_timer_id);
    }
    return do_timer_create(which_clock, nullptr, created_timer_id);
}

long sys_timer_settime64(int timer_id, int flags, const itimerspec64_record __user* new_setting,
                         itimerspec64_record __user* old_setting)
{
    if (!new_setting)
        return -EINVAL;
    itimerspec64 new_spec, old_spec;
    if (get_itimerspec64(&new_spec, new_setting))
        return -EFAULT;
    int error = do_timer_settime(timer_id, flags, &new_spec, old_setting ? &old_spec : nullptr);
    // If only this copy fails, the call reports -EFAULT although the new setting is already in
    // force.
    if (!error && old_setting && put_itimerspec64(&old_spec, old_setting))
        error = -EFAULT;
    return error;
}

long sys_timer_settime(int timer_id, int flags, const itimerspec32_record __user* new_setting,
                       itimerspec32_record __user* old_setting)
{
    if (!new_setting)
        return -EINVAL;
    itimerspec64 new_spec, old_spec;
    if (get_old_itimerspec32(&new_spec, new_setting))
        return -EFAULT;
    int error = do_timer_settime(timer_id, flags, &new_spec, old_setting ? &old_spec : nullptr);
    if (!error && old_setting && put_old_itimerspec32(&old_spec, old_setting))
        error = -EFAULT;
    return error;
}

long sys_timer_gettime64(int timer_id, itimerspec64_record __user* setting)
{
    itimerspec64 cur;
    int ret = do_timer_gettime(timer_id, &cur);
    if (!ret && put_itimerspec64(&cur, setting))
        ret = -EFAULT;
    return ret;
}

long sys_timer_gettime(int timer_id, itimerspec32_record __user* setting)
{
    itimerspec64 cur;
    int ret = do_timer_gettime(timer_id, &cur);
    if (!ret && put_old_itimerspec32(&cur, setting))
        ret = -EFAULT;
    return ret;
}

long sys_timer_getoverrun(int timer_id)
{
    unsigned long flags;
    posix_timer* timr = posix_timer_lock(timer_id, &flags);
    if (!timr)
        return -EINVAL;
    // Reports the count saved when the last signal was taken, not the running one, and caps it to
    // fit an int.
    s64 overrun = timr->it_overrun_last;
    posix_timer_unlock(timr, flags);
    return overrun > 0x7fffffff ? 0x7fffffff : long(overrun);
}

long sys_timer_delete(int timer_id)
{
    unsigned long flags;
    posix_timer* timer = posix_timer_lock(timer_id, &flags);
    for (;;) {
        if (!timer)
            return -EINVAL;
        if (timer_delete_hook(timer) != 1)
            break;
        // The lock is dropped between tries, so a second delete may win; the lookup then fails and
        // the call returns -EINVAL.
        timer = timer_wait_running(timer, timer_id, &flags);
    }
    list_unlink_init(&timer->list);
    // Clearing the owner under the lock makes lookups by id fail at once, although the record
    // stays hashed until posix_timer_release unlinks it.
    timer->it_signal = nullptr;
    posix_timer_unlock(timer, flags);
    posix_timer_release(timer, true);
    return 0;
}

}  // namespace varnu
