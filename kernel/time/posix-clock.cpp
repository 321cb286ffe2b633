// The clock table and the clock system calls, and descriptor clocks: character devices that a
// driver registers as a clock, reached through a clock id made from an open descriptor.
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/hrtimer.h>
#include <varnu/inode.h>
#include <varnu/nanosleep.h>
#include <varnu/posix-timers.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/timex.h>

namespace varnu {

namespace {

int posix_get_hrtimer_res(int which, timespec64* tp)
{
    tp->tv_sec = 0;
    tp->tv_nsec = hrtimer_resolution;
    return 0;
}

// The tick length is a plain nanosecond count, so it is split into seconds and nanoseconds here. A
// 4000000 ns tick, for instance, would be reported as 0 s and 4000000 ns.
int posix_get_coarse_res(int which, timespec64* tp)
{
    *tp = ns_to_timespec64(TICK_RESOLUTION_NS);
    return 0;
}

int posix_clock_realtime_set(int which, const timespec64* tp) { return do_sys_settimeofday64(tp, nullptr); }

int posix_get_realtime(int which, timespec64* tp)
{
    ktime_get_real_ts64(tp);
    return 0;
}

int posix_clock_realtime_adj(int which, kernel_timex* tx) { return ntp_adjtimex(tx); }

int posix_get_monotonic(int which, timespec64* tp)
{
    ktime_get_ts64(tp);
    return 0;
}

int posix_get_monotonic_raw(int which, timespec64* tp)
{
    ktime_get_raw_ts64(tp);
    return 0;
}

int posix_get_realtime_coarse(int which, timespec64* tp)
{
    ktime_get_coarse_real_ts64(tp);
    return 0;
}

int posix_get_monotonic_coarse(int which, timespec64* tp)
{
    ktime_get_coarse_ts64(tp);
    return 0;
}

int posix_get_boottime(int which, timespec64* tp)
{
    *tp = ns_to_timespec64(ktime_get_boottime());
    return 0;
}

int posix_get_tai(int which, timespec64* tp)
{
    *tp = ns_to_timespec64(ktime_get_with_offset(TK_OFFS_TAI));
    return 0;
}

}  // namespace

// Only TIMER_ABSTIME is looked at; other flag bits have no effect. A request of 5 s sleeps five
// seconds from now when relative, but with TIMER_ABSTIME it sleeps until the clock named by which
// reads 5 s. What is left of the sleep is reported through current->restart, which
// do_clock_nanosleep fills in beforehand.
int common_nsleep(int which, int flags, const timespec64* req)
{
    return int(hrtimer_sleep_for(req, (flags & TIMER_ABSTIME) ? HRTIMER_ABSOLUTE : HRTIMER_RELATIVE, which));
}

// The high-resolution clocks' timer slots (kernel/time/posix-timers.cpp).
s64 common_hrtimer_forward(k_itimer* timr, ktime_t now);
ktime_t common_hrtimer_remaining(k_itimer* timr, ktime_t now);
int common_hrtimer_try_to_cancel(k_itimer* timr);
void common_hrtimer_arm(k_itimer* timr, ktime_t expires, bool absolute, bool sigev_none);
void common_timer_wait_running(k_itimer* timr);
void common_hrtimer_rearm(k_itimer* timr);

// Designated initializers must follow the order in which the members are declared, so these slots
// come after the clock_* ones in each record that uses the macro.
#define COMMON_TIMER_SLOTS                                                              \
    .timer_create = common_timer_create, .nsleep = common_nsleep,                        \
    .timer_set = common_timer_set, .timer_del = common_timer_del,                        \
    .timer_get = common_timer_get, .timer_rearm = common_hrtimer_rearm,                  \
    .timer_forward = common_hrtimer_forward, .timer_remaining = common_hrtimer_remaining, \
    .timer_try_to_cancel = common_hrtimer_try_to_cancel, .timer_arm = common_hrtimer_arm, \
    .timer_wait_running = common_timer_wait_running

// A slot left out of a record is null, and the callers turn that into an error code. clock_getres
// and clock_get are the exception: they are called without a test, so every record must fill them.
const posix_clock_kind clock_realtime = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = posix_clock_realtime_set,
    .clock_get = posix_get_realtime,
    .clock_adj = posix_clock_realtime_adj,
    COMMON_TIMER_SLOTS,
};

const posix_clock_kind clock_monotonic = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_get = posix_get_monotonic,
    COMMON_TIMER_SLOTS,
};

// With no nsleep slot this clock can be read but not slept on: clock_nanosleep returns
// -EOPNOTSUPP. The two coarse clocks below behave the same way.
const posix_clock_kind clock_monotonic_raw = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_get = posix_get_monotonic_raw,
};

const posix_clock_kind clock_realtime_coarse = {
    .clock_getres = posix_get_coarse_res,
    .clock_get = posix_get_realtime_coarse,
};

const posix_clock_kind clock_monotonic_coarse = {
    .clock_getres = posix_get_coarse_res,
    .clock_get = posix_get_monotonic_coarse,
};

const posix_clock_kind clock_boottime = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_get = posix_get_boottime,
    COMMON_TIMER_SLOTS,
};

const posix_clock_kind clock_tai = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_get = posix_get_tai,
    COMMON_TIMER_SLOTS,
};

#undef COMMON_TIMER_SLOTS

namespace {

// The position in the table is the clock id, so entries must not be reordered or closed up. Id 4
// gives clock_monotonic_raw, 10 is a hole and 11 gives clock_tai. Slots after the last initializer
// are null as well, and callers treat null as an unknown clock.
const posix_clock_kind* const posix_clocks[MAX_CLOCKS] = {
    &clock_realtime,         &clock_monotonic,        &clock_process, &clock_thread,
    &clock_monotonic_raw,    &clock_realtime_coarse,  &clock_monotonic_coarse,
    // 8 and 9: the alarm timers' record
    &clock_boottime,         &alarm_clock,            &alarm_clock,   nullptr,
    &clock_tai,
};

}  // namespace

// Returns null for an unknown id. A negative id always yields a record, since its low bits only
// choose between descriptor clocks and CPU clocks; whether the descriptor is really a clock is
// found out later, in get_clock_desc.
const posix_clock_kind* posix_clock_kind_of(int id)
{
    // The sign has to be tested first: a negative id would pass the MAX_CLOCKS check below and
    // index before the table.
    if (id < 0)
        return (id & CLOCKFD_MASK) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
    if (id >= MAX_CLOCKS)
        return nullptr;
    return posix_clocks[id];
}

// ---- the clock calls ----

namespace {

long do_clock_settime(int which, const timespec64* ts)
{
    const posix_clock_kind* kc = posix_clock_kind_of(which);
    // A clock that cannot be set gives -EINVAL, the same as an unknown clock, whereas a missing
    // nsleep or clock_adj slot gives -EOPNOTSUPP.
    if (!kc || !kc->clock_set)
        return -EINVAL;
    return kc->clock_set(which, ts);
}

long do_clock_gettime(int which, timespec64* ts)
{
    const posix_clock_kind* kc = posix_clock_kind_of(which);
    if (!kc)
        return -EINVAL;
    return kc->clock_get(which, ts);
}

long do_clock_getres(int which, timespec64* ts)
{
    const posix_clock_kind* kc = posix_clock_kind_of(which);
    if (!kc)
        return -EINVAL;
    return kc->clock_getres(which, ts);
}

// Checks and sleeps; the caller copied the request. type: how the time left is reported.
long do_clock_nanosleep(int which, int flags, const timespec64* t, void __user* rmtp, int type)
{
    const posix_clock_kind* kc = posix_clock_kind_of(which);
    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    // The cast folds both bounds into one test: a tv_nsec of -1 becomes a huge unsigned value and
    // is refused, while 999999999 passes.
    if (t->tv_sec < 0 || u64(t->tv_nsec) > 999999999u)
        return -EINVAL;
    // An absolute sleep reports no time left, because the caller can repeat the call with the same
    // deadline.
    if (flags & TIMER_ABSTIME)
        rmtp = nullptr;
    // The sleep code finds the user's buffer here rather than in its arguments, so this must be
    // stored before nsleep runs. rmtp is an untyped pointer, and sleep_type records whether the
    // 64-bit or the old 32-bit layout is to be written to it.
    syscall_restart* restart = &current->restart;
    restart->sleep_rmtp = rmtp;
    restart->sleep_type = rmtp ? type : SLEEP_REPORT_NONE;
    return kc->nsleep(which, flags, t);
}

}  // namespace

long sys_clock_settime64(int which, const timespec64_record __user* tp)
{
    // A missing clock or set slot is reported before the user's record is read.
    const posix_clock_kind* kc = posix_clock_kind_of(which);
    if (!kc || !kc->clock_set)
        return -EINVAL;
    timespec64 ts;
    if (get_timespec64(&ts, tp))
        return -EFAULT;
    return do_clock_settime(which, &ts);
}

long sys_clock_settime(int which, const timespec32_record __user* tp)
{
    // Checked ahead of the copy, so a bad clock id together with a bad pointer gives -EINVAL, not
    // -EFAULT.
    const posix_clock_kind* kc = posix_clock_kind_of(which);
    if (!kc || !kc->clock_set)
        return -EINVAL;
    timespec64 ts;
    if (get_old_timespec32(&ts, tp))
        return -EFAULT;
    return do_clock_settime(which, &ts);
}

long sys_clock_gettime64(int which, timespec64_record __user* tp)
{
    timespec64 ts;
    long err = do_clock_gettime(which, &ts);
    // ts is filled only on success, so it is copied out only then; otherwise uninitialized stack
    // memory could reach the user.
    if (!err && put_timespec64(&ts, tp))
        err = -EFAULT;
    return err;
}

long sys_clock_gettime(int which, timespec32_record __user* tp)
{
    timespec64 ts;
    long err = do_clock_gettime(which, &ts);
    if (!err && put_old_timespec32(&ts, tp))
        err = -EFAULT;
    return err;
}

long sys_clock_getres_time64(int which, timespec64_record __user* tp)
{
    timespec64 ts;
    long err = do_clock_getres(which, &ts);
    // A null tp is allowed here, unlike in clock_gettime: the call then only tells whether the
    // clock id is valid.
    if (!err && tp && put_timespec64(&ts, tp))
        err = -EFAULT;
    return err;
}

long sys_clock_getres(int which, timespec32_record __user* tp)
{
    timespec64 ts;
    long err = do_clock_getres(which, &ts);
    if (!err && tp && put_old_timespec32(&ts, tp))
        err = -EFAULT;
    return err;
}

long sys_clock_nanosleep_time64(int which, int flags, const timespec64_record __user* rqtp,
                                timespec64_record __user* rmtp)
{
    // Repeats the tests of do_clock_nanosleep so that an unknown or unsleepable clock is reported
    // before the user's request is read.
    const posix_clock_kind* kc = posix_clock_kind_of(which);
    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    timespec64 t;
    if (get_timespec64(&t, rqtp))
        return -EFAULT;
    return do_clock_nanosleep(which, flags, &t, rmtp, SLEEP_REPORT_TIMESPEC64);
}

long sys_clock_nanosleep(int which, int flags, const timespec32_record __user* rqtp,
                         timespec32_record __user* rmtp)
{
    const posix_clock_kind* kc = posix_clock_kind_of(which);
    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    timespec64 t;
    if (get_old_timespec32(&t, rqtp))
        return -EFAULT;
    return do_clock_nanosleep(which, flags, &t, rmtp, SLEEP_REPORT_OLD_TIMESPEC32);
}

// ktx is already in kernel memory; copying it from and to the user is left to the caller. The
// handler's result is passed back unchanged.
long do_clock_adjtime(int which, kernel_timex* ktx)
{
    const posix_clock_kind* kc = posix_clock_kind_of(which);
    if (!kc)
        return -EINVAL;
    if (!kc->clock_adj)
        return -EOPNOTSUPP;
    return kc->clock_adj(which, ktx);
}

// ---- descriptor clocks ----

namespace {

posix_clock* posix_clock_of_file(filp* fp) { return static_cast<posix_clock*>(fp->private_data); }

// The semaphore stays held for reading across the driver's callback, so posix_clock_unregister
// waits for it to return, and a callback that blocks delays the unregistering. An unregistered
// clock gives -ENODEV, a driver without a read operation -EINVAL.
ssize_t posix_clock_read(filp* fp, char __user* buf, size_t count, s64* ppos)
{
    posix_clock* clk = posix_clock_of_file(fp);
    down_read(&clk->rwsem);
    ssize_t err = -ENODEV;
    if (!clk->zombie) {
        err = -EINVAL;
        if (clk->ops.read)
            err = clk->ops.read(clk, fp->f_flags, buf, count);
    }
    up_read(&clk->rwsem);
    return err;
}

// The result is an event mask, not an error code, so an unregistered clock is signalled by the
// error bit instead of -ENODEV. Without a poll operation no event is ever reported.
unsigned posix_clock_poll(filp* fp, poll_table* wait)
{
    posix_clock* clk = posix_clock_of_file(fp);
    down_read(&clk->rwsem);
    unsigned result = 0;
    if (clk->zombie)
        result = 8;  // error
    else if (clk->ops.poll)
        result = clk->ops.poll(clk, fp, wait);
    up_read(&clk->rwsem);
    return result;
}

long posix_clock_ioctl(filp* fp, unsigned cmd, unsigned long arg)
{
    posix_clock* clk = posix_clock_of_file(fp);
    down_read(&clk->rwsem);
    long err = -ENODEV;
    if (!clk->zombie) {
        err = -ENOTTY;
        if (clk->ops.ioctl)
            err = clk->ops.ioctl(clk, cmd, arg);
    }
    up_read(&clk->rwsem);
    return err;
}

int posix_clock_open(inode* ino, filp* fp)
{
    // The inode points at the cdev embedded in the posix_clock, so the clock is recovered from the
    // member's address.
    posix_clock* clk = container_of(ino->i_cdev, &posix_clock::cdev);
    down_read(&clk->rwsem);
    int err = -ENODEV;
    if (!clk->zombie) {
        err = clk->ops.open ? clk->ops.open(clk, fp->f_mode) : 0;
        if (!err) {
            // Each open file holds its own device reference, dropped in posix_clock_release. It is
            // taken only once the driver has accepted the open, so a failed open leaves nothing to
            // undo.
            get_device(clk->dev);
            fp->private_data = clk;
        }
    }
    up_read(&clk->rwsem);
    return err;
}

// Does not test zombie, so the driver's release operation also runs for files that are closed
// after the clock was unregistered. An error from it is returned, but the device reference is
// dropped regardless.
int posix_clock_release(inode* ino, filp* fp)
{
    posix_clock* clk = posix_clock_of_file(fp);
    int err = clk->ops.release ? clk->ops.release(clk) : 0;
    put_device(clk->dev);
    fp->private_data = nullptr;
    return err;
}

const file_operations posix_clock_file_operations = {
    .llseek = no_llseek,
    .read = posix_clock_read,
    .poll = posix_clock_poll,
    .unlocked_ioctl = posix_clock_ioctl,
    .open = posix_clock_open,
    .release = posix_clock_release,
};

// The clock behind a descriptor clock id, its semaphore held for reading and the file's
// reference taken (both released by put_clock_desc).
struct posix_clock_desc {
    filp* fp;
    posix_clock* clk;
};

// On success the caller must call put_clock_desc; on failure nothing is left held and cd must not
// be used.
int get_clock_desc(int id, posix_clock_desc* cd)
{
    filp* fp = fget(unsigned(clockid_to_fd(id)));
    if (!fp)
        return -EINVAL;
    // Any open file can be named by the id, so the open handler is compared to prove that
    // private_data really is a posix_clock before it is cast.
    if (fp->f_op->open != posix_clock_open || !fp->private_data) {
        fput(fp);
        return -EINVAL;
    }
    cd->fp = fp;
    cd->clk = posix_clock_of_file(fp);
    down_read(&cd->clk->rwsem);
    // zombie can be trusted only under the semaphore, and it then stays unchanged until
    // put_clock_desc, because unregistering needs the write side.
    if (cd->clk->zombie) {
        up_read(&cd->clk->rwsem);
        fput(fp);
        return -ENODEV;
    }
    return 0;
}

void put_clock_desc(posix_clock_desc* cd)
{
    // The semaphore lives in the clock, so it is released first: fput may drop the last file
    // reference, and with it the device reference that file holds.
    up_read(&cd->clk->rwsem);
    fput(cd->fp);
}

// Runs op on the clock behind the descriptor id names, holding the descriptor meanwhile;
// the operations that change the clock need it open for writing.
template <typename Op>
int with_clock_desc(int id, bool changes, Op op)
{
    posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    // Access is tested before the operation is looked up, so setting a clock through a read-only
    // descriptor gives -EACCES even if the driver has no such operation. Both outcomes go on to
    // put_clock_desc.
    err = (changes && !(cd.fp->f_mode & FM_WRITE)) ? -EACCES : op(cd.clk);
    put_clock_desc(&cd);
    return err;
}

int pc_clock_adjtime(int id, kernel_timex* tx)
{
    return with_clock_desc(id, true, [tx](posix_clock* c) {
        return c->ops.clock_adjtime ? c->ops.clock_adjtime(c, tx) : -EOPNOTSUPP;
    });
}

int pc_clock_gettime(int id, timespec64* ts)
{
    return with_clock_desc(id, false, [ts](posix_clock* c) {
        return c->ops.clock_gettime ? c->ops.clock_gettime(c, ts) : -EOPNOTSUPP;
    });
}

int pc_clock_getres(int id, timespec64* ts)
{
    return with_clock_desc(id, false, [ts](posix_clock* c) {
        return c->ops.clock_getres ? c->ops.clock_getres(c, ts) : -EOPNOTSUPP;
    });
}

int pc_clock_settime(int id, const timespec64* ts)
{
    return with_clock_desc(id, true, [ts](posix_clock* c) {
        return c->ops.clock_settime ? c->ops.clock_settime(c, ts) : -EOPNOTSUPP;
    });
}

}  // namespace

// There are no sleep or timer slots, so clock_nanosleep on a descriptor clock returns -EOPNOTSUPP
// without looking at the descriptor.
const posix_clock_kind clock_posix_dynamic = {
    .clock_getres = pc_clock_getres,
    .clock_set = pc_clock_settime,
    .clock_get = pc_clock_gettime,
    .clock_adj = pc_clock_adjtime,
};

// The caller fills in clk->ops and leaves zombie at 0 beforehand, as neither is set here. The
// semaphore and clk->dev are set up before cdev_device_add, since the device can be opened as soon
// as it is added.
int posix_clock_register(posix_clock* clk, device* dev)
{
    __init_rwsem(&clk->rwsem, "&clk->rwsem", nullptr);
    cdev_init(&clk->cdev, &posix_clock_file_operations);
    clk->cdev.owner = clk->ops.owner;
    clk->dev = dev;
    int err = cdev_device_add(&clk->cdev, dev);
    if (err) {
        // The device number holds the major above bit 20 and the minor in the low 20 bits:
        // 262144003 prints as 250:3.
        pr_err("%s unable to add device %d:%d\n", dev->init_name ? dev->init_name : dev_name(dev),
               int(dev->devt >> 20), int(dev->devt & 0xfffff));
        return err;
    }
    return 0;
}

void posix_clock_unregister(posix_clock* clk)
{
    // Removing the device first stops new lookups. Taking the semaphore for writing then waits for
    // running operations, and later ones on files still open see zombie and fail.
    cdev_device_del(&clk->cdev, clk->dev);
    down_write(&clk->rwsem);
    clk->zombie = 1;
    up_write(&clk->rwsem);
    // Comes last, after the final use of clk->dev here. Files still open keep their own device
    // references until they are released.
    put_device(clk->dev);
}

}  // namespace varnu
