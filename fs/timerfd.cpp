// Timer files: a timer whose expirations a read returns as a count.
//
// The expiry callback never restarts a timer: it marks the context expired, counts one tick
// and wakes readers. A periodic timer is moved on by whole periods only when someone looks
// (read, query, re-arming), so a tiny period costs one callback per read, not one per period.
//
// The queue's lock (interrupt masking on this build) guards the whole context, because the
// callback runs from the timer interrupt. The alarm clocks run on high-resolution timers of
// the real-time and boot-time clocks: this board never suspends, so there is nothing for an
// alarm to wake, and the timers behave the same otherwise.
#include <varnu/timerfd.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <varnu/anon_inodes.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/hrtimer.h>
#include <varnu/irqflags.h>
#include <varnu/list.h>
#include <varnu/poll.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>

namespace varnu {

namespace {

// The clock offset once the real-time clock was set after arming.
constexpr ktime_t CLOCK_SET_MARK = KTIME_MAX;
constexpr int TFD_CREATE_FLAGS = O_CLOEXEC | O_NONBLOCK;

struct timerfd_ctx {
    hrtimer tmr;
    ktime_t tintv;     // period; 0 for a one-shot timer
    ktime_t moffs;     // real-time offset at arming, or CLOCK_SET_MARK
    wait_queue_head wqh;
    u64 ticks;         // expirations not yet read
    int clockid;
    u16 expired;       // the callback ran; stopped until something restarts it
    u16 settime_flags;
    rcu_head rcu;
    list_head clist;   // on cancel_list while might_cancel
    bool might_cancel;
};

extern const file_operations timerfd_file_ops;

// Contexts that asked to be cancelled when the real-time clock is set: walked under RCU,
// changed under cancel_lock.
list_head cancel_list = {&cancel_list, &cancel_list};
DEFINE_SPINLOCK(cancel_lock);

bool is_alarm(const timerfd_ctx* ctx)
{
    return ctx->clockid == TFD_CLOCK_REALTIME_ALARM || ctx->clockid == TFD_CLOCK_BOOTTIME_ALARM;
}

int hrtimer_clock_of(int clockid)
{
    switch (clockid) {
    case TFD_CLOCK_REALTIME_ALARM:
        return HRTIMER_CLOCK_REALTIME;
    case TFD_CLOCK_BOOTTIME_ALARM:
        return HRTIMER_CLOCK_BOOTTIME;
    default:
        return clockid;
    }
}

bool valid_clock(int clockid)
{
    switch (clockid) {
    case TFD_CLOCK_REALTIME:
    case TFD_CLOCK_MONOTONIC:
    case TFD_CLOCK_BOOTTIME:
    case TFD_CLOCK_REALTIME_ALARM:
    case TFD_CLOCK_BOOTTIME_ALARM:
        return true;
    default:
        return false;
    }
}

ktime_t real_offset() { return ktime_mono_to_any(0, TK_OFFS_REAL); }

// Times beyond the largest representable one never expire.
ktime_t timespec_to_ktime_clamped(const timespec64& ts)
{
    if (ts.tv_sec >= KTIME_MAX / NSEC_PER_SEC)
        return KTIME_MAX;
    return timespec64_to_ns(ts);
}

bool timespec_ok(const timespec64& ts)
{
    return ts.tv_sec >= 0 && ts.tv_nsec >= 0 && ts.tv_nsec < NSEC_PER_SEC;
}

hrtimer_restart timerfd_tmrproc(hrtimer* t)
{
    timerfd_ctx* ctx = container_of(t, &timerfd_ctx::tmr);
    irq_save_guard g;
    ctx->expired = 1;
    ctx->ticks++;
    __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_to_key(EPOLLIN));
    return HRTIMER_STOP;
}

// With the queue lock held: the time to the next expiry, 0 when past or disarmed (a disarmed
// timer's expiry is 0, set by hrtimer_init).
ktime_t timerfd_remaining(timerfd_ctx* ctx)
{
    ktime_t rem = hrtimer_get_expires(&ctx->tmr) - hrtimer_cb_get_time(&ctx->tmr);
    return rem < 0 ? 0 : rem;
}

// With the queue lock held, for an expired periodic timer: moves the expiry past now by whole
// periods and restarts the timer; the periods passed beyond the one the callback counted.
u64 timerfd_forward_restart(timerfd_ctx* ctx)
{
    u64 overruns = hrtimer_forward(&ctx->tmr, hrtimer_cb_get_time(&ctx->tmr), ctx->tintv);
    hrtimer_start(&ctx->tmr, hrtimer_get_expires(&ctx->tmr), HRTIMER_ABSOLUTE);
    return overruns ? overruns - 1 : 0;
}

// Re-reads the real-time offset; true when it moved since arming, which makes the context
// cancelled.
bool timerfd_canceled(timerfd_ctx* ctx)
{
    if (!ctx->might_cancel || ctx->moffs != CLOCK_SET_MARK)
        return false;
    ctx->moffs = real_offset();
    return true;
}

void timerfd_remove_cancel(timerfd_ctx* ctx)
{
    spin_lock(&cancel_lock);
    if (ctx->might_cancel) {
        ctx->might_cancel = false;
        list_unlink_rcu(&ctx->clist);
    }
    spin_unlock(&cancel_lock);
}

void timerfd_setup_cancel(timerfd_ctx* ctx, int flags)
{
    spin_lock(&cancel_lock);
    bool wants = (ctx->clockid == TFD_CLOCK_REALTIME || ctx->clockid == TFD_CLOCK_REALTIME_ALARM) &&
                 (flags & TFD_TIMER_ABSTIME) && (flags & TFD_TIMER_CANCEL_ON_SET);
    if (wants && !ctx->might_cancel) {
        ctx->might_cancel = true;
        list_push_back_rcu(&ctx->clist, &cancel_list);
    } else if (!wants && ctx->might_cancel) {
        ctx->might_cancel = false;
        list_unlink_rcu(&ctx->clist);
    }
    spin_unlock(&cancel_lock);
}

void timerfd_init_timer(timerfd_ctx* ctx, int flags)
{
    // An alarm timer always counts on its own clock; the others measure relative values on
    // the monotonic clock, as hrtimer_init does for relative real-time timers.
    int mode = (flags & TFD_TIMER_ABSTIME) || is_alarm(ctx) ? HRTIMER_ABSOLUTE : HRTIMER_RELATIVE;
    hrtimer_init(&ctx->tmr, hrtimer_clock_of(ctx->clockid), mode);
    ctx->tmr.callback = timerfd_tmrproc;
}

// With the queue lock held: stops the timer, waiting out a callback that is running. The
// lock is dropped between attempts so that the callback can finish.
void timerfd_stop_locked(timerfd_ctx* ctx, unsigned long* irqflags)
{
    while (hrtimer_try_to_cancel(&ctx->tmr) < 0) {
        local_irq_restore(*irqflags);
        cpu_relax();
        *irqflags = local_irq_save();
    }
}

int timerfd_setup(timerfd_ctx* ctx, int flags, const itimerspec64* ktmr)
{
    ktime_t texp = timespec_to_ktime_clamped(ktmr->it_value);
    ctx->expired = 0;
    ctx->ticks = 0;
    ctx->tintv = timespec_to_ktime_clamped(ktmr->it_interval);
    timerfd_init_timer(ctx, flags);
    if (texp != 0) {
        if (is_alarm(ctx) && !(flags & TFD_TIMER_ABSTIME))
            texp = ktime_add_safe(hrtimer_cb_get_time(&ctx->tmr), texp);
        hrtimer_start(&ctx->tmr, texp,
                      (flags & TFD_TIMER_ABSTIME) || is_alarm(ctx) ? HRTIMER_ABSOLUTE : HRTIMER_RELATIVE);
        if (timerfd_canceled(ctx))
            return -ECANCELED;
    }
    ctx->settime_flags = u16(flags & TFD_SETTIME_FLAGS);
    return 0;
}

// The file's context, or an error for a descriptor that is not open or not a timer file.
// On success *ref holds the file until fdput.
timerfd_ctx* timerfd_fget(int fd, fd_ref* ref)
{
    *ref = fd_ref_from_word(__fdget(unsigned(fd)));
    if (!ref->file)
        return static_cast<timerfd_ctx*>(ERR_PTR(-EBADF));
    if (ref->file->f_op != &timerfd_file_ops) {
        fdput(*ref);
        return static_cast<timerfd_ctx*>(ERR_PTR(-EINVAL));
    }
    return static_cast<timerfd_ctx*>(ref->file->private_data);
}

int do_timerfd_settime(int ufd, int flags, const itimerspec64* new_tmr, itimerspec64* old)
{
    if ((flags & ~TFD_SETTIME_FLAGS) || !timespec_ok(new_tmr->it_value) ||
        !timespec_ok(new_tmr->it_interval))
        return -EINVAL;
    fd_ref ref;
    timerfd_ctx* ctx = timerfd_fget(ufd, &ref);
    if (IS_ERR(ctx))
        return int(PTR_ERR(ctx));
    if (is_alarm(ctx) && !capable(CAP_WAKE_ALARM)) {
        fdput(ref);
        return -EPERM;
    }
    timerfd_setup_cancel(ctx, flags);

    unsigned long irqflags = local_irq_save();
    timerfd_stop_locked(ctx, &irqflags);
    // The old setting shows the next expiry of a periodic timer, not a past one.
    if (ctx->expired && ctx->tintv)
        hrtimer_forward(&ctx->tmr, hrtimer_cb_get_time(&ctx->tmr), ctx->tintv);
    old->it_value = ns_to_timespec64(timerfd_remaining(ctx));
    old->it_interval = ns_to_timespec64(ctx->tintv);
    int ret = timerfd_setup(ctx, flags, new_tmr);
    local_irq_restore(irqflags);
    fdput(ref);
    return ret;
}

int do_timerfd_gettime(int ufd, itimerspec64* t)
{
    fd_ref ref;
    timerfd_ctx* ctx = timerfd_fget(ufd, &ref);
    if (IS_ERR(ctx))
        return int(PTR_ERR(ctx));
    {
        irq_save_guard g;
        if (ctx->expired && ctx->tintv) {
            ctx->expired = 0;
            ctx->ticks += timerfd_forward_restart(ctx);
        }
        t->it_value = ns_to_timespec64(timerfd_remaining(ctx));
        t->it_interval = ns_to_timespec64(ctx->tintv);
    }
    fdput(ref);
    return 0;
}

ssize_t timerfd_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    auto* ctx = static_cast<timerfd_ctx*>(file->private_data);
    if (count < sizeof(u64))
        return -EINVAL;
    ssize_t res = 0;
    u64 ticks = 0;

    unsigned long irqflags = local_irq_save();
    if (!ctx->ticks) {
        if (file->f_flags & O_NONBLOCK) {
            res = -EAGAIN;
        } else {
            wait_queue_entry wait;
            init_wait_entry(&wait, 0);
            for (;;) {
                prepare_to_wait(&ctx->wqh, &wait, int(TASK_INTERRUPTIBLE));
                if (ctx->ticks)
                    break;
                if (signal_pending(current)) {
                    res = -ERESTARTSYS;
                    break;
                }
                local_irq_restore(irqflags);
                schedule();
                irqflags = local_irq_save();
            }
            finish_wait(&ctx->wqh, &wait);
        }
    }
    // A clock set since arming: the reader hears of it once, and must re-arm.
    if (timerfd_canceled(ctx)) {
        ctx->ticks = 0;
        ctx->expired = 0;
        res = -ECANCELED;
    }
    if (ctx->ticks) {
        ticks = ctx->ticks;
        if (ctx->expired && ctx->tintv)
            ticks += timerfd_forward_restart(ctx);
        ctx->expired = 0;
        ctx->ticks = 0;
    }
    local_irq_restore(irqflags);
    if (ticks)
        return user_copy_out(buf, &ticks, sizeof ticks) ? -EFAULT : ssize_t(sizeof ticks);
    return res;
}

unsigned timerfd_poll(filp* file, poll_table* wait)
{
    auto* ctx = static_cast<timerfd_ctx*>(file->private_data);
    poll_wait(file, &ctx->wqh, wait);
    irq_save_guard g;
    return ctx->ticks ? EPOLLIN : 0;
}

int timerfd_release(inode* in, filp* file)
{
    auto* ctx = static_cast<timerfd_ctx*>(file->private_data);
    timerfd_remove_cancel(ctx);
    hrtimer_cancel(&ctx->tmr);
    // The clock-set walk may still stand on the context.
    kfree_rcu_record(ctx, &timerfd_ctx::rcu);
    return 0;
}

void timerfd_show(seq_file* m, filp* file)
{
    auto* ctx = static_cast<timerfd_ctx*>(file->private_data);
    u64 ticks;
    u16 settime_flags;
    timespec64 value, interval;
    {
        irq_save_guard g;
        ticks = ctx->ticks;
        settime_flags = ctx->settime_flags;
        value = ns_to_timespec64(timerfd_remaining(ctx));
        interval = ns_to_timespec64(ctx->tintv);
    }
    seq_printf(m,
               "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\n"
               "it_interval: (%llu, %llu)\n",
               ctx->clockid, (unsigned long long)ticks, unsigned(settime_flags),
               (unsigned long long)value.tv_sec, (unsigned long long)value.tv_nsec,
               (unsigned long long)interval.tv_sec, (unsigned long long)interval.tv_nsec);
}

const file_operations timerfd_file_ops = {
    .llseek = noop_llseek,
    .read = timerfd_read,
    .poll = timerfd_poll,
    .release = timerfd_release,
    .show_fdinfo = timerfd_show,
};

}  // namespace

void timerfd_notify_clock_set()
{
    ktime_t moffs = real_offset();
    rcu_read_lock();
    for (timerfd_ctx* ctx : list_entries_rcu(&cancel_list, &timerfd_ctx::clist)) {
        if (!READ_ONCE(ctx->might_cancel))
            continue;
        irq_save_guard g;
        if (ctx->moffs != moffs) {
            ctx->moffs = CLOCK_SET_MARK;
            ctx->ticks++;
            __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_to_key(EPOLLIN));
        }
    }
    rcu_read_unlock();
}

long sys_timerfd_create(int clockid, int flags)
{
    if ((flags & ~TFD_CREATE_FLAGS) || !valid_clock(clockid))
        return -EINVAL;
    if ((clockid == TFD_CLOCK_REALTIME_ALARM || clockid == TFD_CLOCK_BOOTTIME_ALARM) &&
        !capable(CAP_WAKE_ALARM))
        return -EPERM;
    auto* ctx = static_cast<timerfd_ctx*>(kzalloc(sizeof(timerfd_ctx), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    __init_waitqueue_head(&ctx->wqh, "&ctx->wqh", nullptr);
    ctx->clockid = clockid;
    timerfd_init_timer(ctx, 0);
    ctx->moffs = real_offset();
    int fd = anon_inode_getfd("[timerfd]", &timerfd_file_ops, ctx,
                              O_RDWR | (flags & TFD_CREATE_FLAGS));
    if (fd < 0)
        kfree(ctx);
    return fd;
}

long sys_timerfd_settime64(int ufd, int flags, const itimerspec64_record __user* utmr,
                           itimerspec64_record __user* otmr)
{
    itimerspec64 new_tmr, old_tmr;
    if (get_itimerspec64(&new_tmr, utmr))
        return -EFAULT;
    int ret = do_timerfd_settime(ufd, flags, &new_tmr, &old_tmr);
    if (!ret && otmr && put_itimerspec64(&old_tmr, otmr))
        return -EFAULT;
    return ret;
}

long sys_timerfd_gettime64(int ufd, itimerspec64_record __user* otmr)
{
    itimerspec64 kotmr;
    int ret = do_timerfd_gettime(ufd, &kotmr);
    if (ret)
        return ret;
    return put_itimerspec64(&kotmr, otmr) ? -EFAULT : 0;
}

long sys_timerfd_settime(int ufd, int flags, const itimerspec32_record __user* utmr,
                         itimerspec32_record __user* otmr)
{
    itimerspec64 new_tmr, old_tmr;
    if (get_old_itimerspec32(&new_tmr, utmr))
        return -EFAULT;
    int ret = do_timerfd_settime(ufd, flags, &new_tmr, &old_tmr);
    if (!ret && otmr && put_old_itimerspec32(&old_tmr, otmr))
        return -EFAULT;
    return ret;
}

long sys_timerfd_gettime(int ufd, itimerspec32_record __user* otmr)
{
    itimerspec64 kotmr;
    int ret = do_timerfd_gettime(ufd, &kotmr);
    if (ret)
        return ret;
    return put_old_itimerspec32(&kotmr, otmr) ? -EFAULT : 0;
}

}  // namespace varnu
