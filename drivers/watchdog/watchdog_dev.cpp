// The watchdog device files: "watchdog%d" per registered device and the misc device "watchdog"
// (minor 130) for watchdog 0, their write, ioctl, open and release, and the "watchdogd" worker
// that pings hardware whose longest period is shorter than the user's timeout, or that runs
// before user space opened it.
//
// Each device's wd_data->lock serialises write, ioctl, release, the ping work and
// unregistration. The timer's expiry only queues the work: the driver's operations are never
// called from interrupt context.
#include "watchdog_core.h"

#include <uapi/varnu/sched.h>
#include <varnu/bitops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/ktl/new.h>
#include <varnu/lock_guard.h>
#include <varnu/miscdevice.h>
#include <varnu/module.h>
#include <varnu/moduleparam.h>
#include <varnu/printk.h>
#include <varnu/sched_policy.h>
#include <varnu/slab.h>
#include <varnu/time64.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>

namespace varnu {

kthread_worker* watchdog_kworker;
watchdog_core_data* watchdog_legacy_data;
dev_t watchdog_devt;
device_class watchdog_class = {.name = "watchdog"};
bool watchdog_handle_boot = true;
unsigned watchdog_open_timeout;

component_param(watchdog, handle_boot_enabled, watchdog_handle_boot, bool, 0444);
component_param(watchdog, open_timeout, watchdog_open_timeout, uint, 0644);

namespace {

constexpr int WATCHDOG_TIMER_MODE = HRTIMER_RELATIVE | HRTIMER_HARD;
// The status bits a card reports through bootstatus (GETSTATUS without a status operation).
constexpr u32 WATCHDOG_CARD_STATUS = 0x7f;

ktime_t ms_ktime(u64 ms) { return ktime_t(ms) * NSEC_PER_MSEC; }

bool bit(const watchdog_device* wdd, unsigned nr) { return wdd->status & (1ul << nr); }

// Whether the worker must ping on the driver's behalf: the hardware's period is shorter than
// the user's timeout, or it runs without an opener.
bool watchdog_need_worker(const watchdog_device* wdd)
{
    // Timeouts are limited to WATCHDOG_MAX_TIMEOUT, so the milliseconds fit 32 bits.
    u32 t = wdd->timeout * 1000;
    u32 hm = wdd->max_hw_heartbeat_ms;
    return (hm && watchdog_active(wdd) && t > hm) ||
           (t && !watchdog_active(wdd) && watchdog_hw_running(wdd));
}

// The delay until the worker's next ping (lock held).
ktime_t watchdog_next_keepalive(const watchdog_device* wdd, ktime_t now)
{
    const watchdog_core_data* wd_data = wdd->wd_data;
    u32 t = wdd->timeout * 1000;
    ktime_t virt_deadline = watchdog_active(wdd) ? wd_data->last_keepalive + ms_ktime(t) : wd_data->open_deadline;
    u32 hw = t;
    if (!hw || (wdd->max_hw_heartbeat_ms && wdd->max_hw_heartbeat_ms < hw))
        hw = wdd->max_hw_heartbeat_ms;
    ktime_t interval = ms_ktime(hw / 2);
    // The last moment at which one more hardware ping still ends the hardware's period no
    // later than the user's deadline.
    ktime_t latest = virt_deadline - ms_ktime(hw) - now;
    return latest < interval ? latest : interval;
}

void watchdog_update_worker(watchdog_device* wdd)
{
    watchdog_core_data* wd_data = wdd->wd_data;
    if (watchdog_need_worker(wdd)) {
        ktime_t t = watchdog_next_keepalive(wdd, ktime_get());
        if (t > 0)
            hrtimer_start(&wd_data->timer, t, WATCHDOG_TIMER_MODE);
    } else {
        hrtimer_cancel(&wd_data->timer);
    }
}

// The hardware ping; lock held. A ping sooner than the hardware allows is postponed by the
// timer, never dropped.
int __watchdog_ping(watchdog_device* wdd)
{
    watchdog_core_data* wd_data = wdd->wd_data;
    ktime_t now = ktime_get();
    ktime_t earliest = wd_data->last_hw_keepalive + ms_ktime(wdd->min_hw_heartbeat_ms);
    if (earliest > now) {
        hrtimer_start(&wd_data->timer, earliest - now, WATCHDOG_TIMER_MODE);
        return 0;
    }
    wd_data->last_hw_keepalive = now;
    int err = wdd->ops->ping ? wdd->ops->ping(wdd) : wdd->ops->start(wdd);
    watchdog_update_worker(wdd);
    return err;
}

// A user keep-alive; lock held.
int watchdog_ping(watchdog_device* wdd)
{
    if (!watchdog_active(wdd) && !watchdog_hw_running(wdd))
        return 0;
    watchdog_core_data* wd_data = wdd->wd_data;
    set_bit(WATCHDOG_KEEPALIVE_SEEN, &wd_data->status);
    wd_data->last_keepalive = ktime_get();
    return __watchdog_ping(wdd);
}

void watchdog_ping_work(kthread_work* work)
{
    watchdog_core_data* wd_data = container_of(work, &watchdog_core_data::work);
    mutex_guard g(&wd_data->lock);
    watchdog_device* wdd = wd_data->wdd;
    if (!wdd)
        return;
    if (watchdog_active(wdd) || (watchdog_hw_running(wdd) && ktime_get() <= wd_data->open_deadline))
        (void)__watchdog_ping(wdd);
}

hrtimer_restart watchdog_timer_expired(hrtimer* timer)
{
    watchdog_core_data* wd_data = container_of(timer, &watchdog_core_data::timer);
    kthread_queue_work(watchdog_kworker, &wd_data->work);
    return HRTIMER_STOP;
}

// Lock held.
int watchdog_start(watchdog_device* wdd)
{
    if (watchdog_active(wdd))
        return 0;
    watchdog_core_data* wd_data = wdd->wd_data;
    set_bit(WATCHDOG_KEEPALIVE_SEEN, &wd_data->status);
    ktime_t started = ktime_get();
    int err = watchdog_hw_running(wdd) && wdd->ops->ping ? wdd->ops->ping(wdd) : wdd->ops->start(wdd);
    if (err)
        return err;
    set_bit(WATCHDOG_ACTIVE, &wdd->status);
    wd_data->last_keepalive = started;
    wd_data->last_hw_keepalive = started;
    watchdog_update_worker(wdd);
    return 0;
}

// Lock held.
int watchdog_stop(watchdog_device* wdd)
{
    if (!watchdog_active(wdd))
        return 0;
    if (bit(wdd, WATCHDOG_NOWAYOUT)) {
        pr_info("watchdog: watchdog%d: nowayout prevents watchdog being stopped!\n", wdd->id);
        return -EBUSY;
    }
    if (wdd->ops->stop) {
        clear_bit(WATCHDOG_HW_RUNNING, &wdd->status);
        int err = wdd->ops->stop(wdd);
        if (err)
            return err;
    } else {
        // Hardware that cannot be stopped is kept alive by the worker.
        set_bit(WATCHDOG_HW_RUNNING, &wdd->status);
    }
    clear_bit(WATCHDOG_ACTIVE, &wdd->status);
    watchdog_update_worker(wdd);
    return 0;
}

unsigned watchdog_get_status(watchdog_device* wdd)
{
    watchdog_core_data* wd_data = wdd->wd_data;
    unsigned status = wdd->ops->status ? wdd->ops->status(wdd) : wdd->bootstatus & WATCHDOG_CARD_STATUS;
    if (test_bit(WATCHDOG_ALLOW_RELEASE, &wd_data->status))
        status |= WATCHDOG_OPT_MAGICCLOSE;
    if (test_and_clear_bit(WATCHDOG_KEEPALIVE_SEEN, &wd_data->status))
        status |= WATCHDOG_OPT_KEEPALIVEPING;
    return status;
}

int watchdog_set_timeout(watchdog_device* wdd, unsigned timeout)
{
    if (!(wdd->info->options & WATCHDOG_OPT_SETTIMEOUT))
        return -EOPNOTSUPP;
    if (watchdog_timeout_invalid(wdd, timeout))
        return -EINVAL;
    int err = 0;
    if (wdd->ops->set_timeout) {
        err = wdd->ops->set_timeout(wdd, timeout);
    } else {
        wdd->timeout = timeout;
        if (wdd->pretimeout >= wdd->timeout)
            wdd->pretimeout = 0;
    }
    watchdog_update_worker(wdd);
    return err;
}

int watchdog_set_pretimeout(watchdog_device* wdd, unsigned timeout)
{
    if (!(wdd->info->options & WATCHDOG_OPT_PRETIMEOUT))
        return -EOPNOTSUPP;
    if (timeout && wdd->timeout && timeout >= wdd->timeout)
        return -EINVAL;
    if (wdd->ops->set_pretimeout)
        return wdd->ops->set_pretimeout(wdd, timeout);
    wdd->pretimeout = timeout;
    return 0;
}

ssize_t watchdog_write(filp* file, const char __user* data, size_t len, s64* ppos)
{
    watchdog_core_data* wd_data = static_cast<watchdog_core_data*>(file->private_data);
    if (!len)
        return 0;
    // Each write decides anew: a 'V' counts only when the last write before close held one.
    clear_bit(WATCHDOG_ALLOW_RELEASE, &wd_data->status);
    for (size_t i = 0; i < len; i++) {
        char c;
        if (get_user(c, data + i))
            return -EFAULT;
        if (c == 'V')
            set_bit(WATCHDOG_ALLOW_RELEASE, &wd_data->status);
    }
    mutex_guard g(&wd_data->lock);
    watchdog_device* wdd = wd_data->wdd;
    int err = wdd ? watchdog_ping(wdd) : -ENODEV;
    return err < 0 ? err : ssize_t(len);
}

template <typename T>
long put_value(T value, unsigned long arg)
{
    return put_user(int(value), reinterpret_cast<int __user*>(arg)) ? -EFAULT : 0;
}

long watchdog_ioctl_locked(watchdog_device* wdd, unsigned cmd, unsigned long arg)
{
    int __user* p = reinterpret_cast<int __user*>(arg);
    int val;
    long err;
    if (wdd->ops->ioctl) {
        err = wdd->ops->ioctl(wdd, cmd, arg);
        if (err != -ENOIOCTLCMD)
            return err;
    }
    switch (cmd) {
    case WATCHDOG_IOC_GETSUPPORT:
        return user_copy_out(reinterpret_cast<void __user*>(arg), wdd->info, sizeof(watchdog_info)) ? -EFAULT : 0;
    case WATCHDOG_IOC_GETSTATUS:
        return put_value(watchdog_get_status(wdd), arg);
    case WATCHDOG_IOC_GETBOOTSTATUS:
        return put_value(wdd->bootstatus, arg);
    case WATCHDOG_IOC_SETOPTIONS:
        if (get_user(val, p))
            return -EFAULT;
        err = -ENOIOCTLCMD;
        if (val & WATCHDOG_SETOPT_DISABLECARD) {
            err = watchdog_stop(wdd);
            if (err < 0)
                return err;
        }
        if (val & WATCHDOG_SETOPT_ENABLECARD)
            err = watchdog_start(wdd);
        return err;
    case WATCHDOG_IOC_KEEPALIVE:
        if (!(wdd->info->options & WATCHDOG_OPT_KEEPALIVEPING))
            return -EOPNOTSUPP;
        return watchdog_ping(wdd);
    case WATCHDOG_IOC_SETTIMEOUT:
        if (get_user(val, p))
            return -EFAULT;
        err = watchdog_set_timeout(wdd, unsigned(val));
        if (err < 0)
            return err;
        err = watchdog_ping(wdd);
        if (err < 0)
            return err;
        [[fallthrough]];
    case WATCHDOG_IOC_GETTIMEOUT:
        if (!wdd->timeout)
            return -EOPNOTSUPP;
        return put_value(wdd->timeout, arg);
    case WATCHDOG_IOC_SETPRETIMEOUT:
        if (get_user(val, p))
            return -EFAULT;
        return watchdog_set_pretimeout(wdd, unsigned(val));
    case WATCHDOG_IOC_GETPRETIMEOUT:
        return put_value(wdd->pretimeout, arg);
    case WATCHDOG_IOC_GETTIMELEFT:
        if (!wdd->ops->get_timeleft)
            return -EOPNOTSUPP;
        return put_value(wdd->ops->get_timeleft(wdd), arg);
    default:
        return -ENOTTY;
    }
}

long watchdog_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    watchdog_core_data* wd_data = static_cast<watchdog_core_data*>(file->private_data);
    mutex_guard g(&wd_data->lock);
    watchdog_device* wdd = wd_data->wdd;
    if (!wdd)
        return -ENODEV;
    return watchdog_ioctl_locked(wdd, cmd, arg);
}

int watchdog_open(inode* inode, filp* file)
{
    watchdog_core_data* wd_data = imajor(inode) == unsigned(MISC_MAJOR)
                                      ? watchdog_legacy_data
                                      : container_of(inode->i_cdev, &watchdog_core_data::cdev);
    if (!wd_data)
        return -ENODEV;
    // One opener at a time.
    if (test_and_set_bit(WATCHDOG_DEV_OPEN, &wd_data->status))
        return -EBUSY;
    int err;
    bool hw_running;
    {
        mutex_guard g(&wd_data->lock);
        watchdog_device* wdd = wd_data->wdd;
        if (!wdd) {
            clear_bit(WATCHDOG_DEV_OPEN, &wd_data->status);
            return -ENODEV;
        }
        // A running watchdog holds its references already (registration took them).
        hw_running = watchdog_hw_running(wdd);
        if (!hw_running && !try_module_get(wdd->ops->owner)) {
            clear_bit(WATCHDOG_DEV_OPEN, &wd_data->status);
            return -EBUSY;
        }
        err = watchdog_start(wdd);
        if (err < 0) {
            if (!hw_running)
                module_put(wdd->ops->owner);
            clear_bit(WATCHDOG_DEV_OPEN, &wd_data->status);
            return err;
        }
    }
    file->private_data = wd_data;
    if (!hw_running)
        get_device(&wd_data->dev);
    // From now on user space keeps it alive; the boot-time allowance ends.
    wd_data->open_deadline = KTIME_MAX;
    return stream_open(inode, file);
}

int watchdog_release(inode* inode, filp* file)
{
    watchdog_core_data* wd_data = static_cast<watchdog_core_data*>(file->private_data);
    bool running = false;
    {
        mutex_guard g(&wd_data->lock);
        watchdog_device* wdd = wd_data->wdd;
        if (wdd) {
            if (watchdog_active(wdd)) {
                int err = -EBUSY;
                if (test_and_clear_bit(WATCHDOG_ALLOW_RELEASE, &wd_data->status) ||
                    !(wdd->info->options & WATCHDOG_OPT_MAGICCLOSE))
                    err = watchdog_stop(wdd);
                if (err < 0) {
                    pr_crit("watchdog: watchdog%d: watchdog did not stop!\n", wdd->id);
                    (void)watchdog_ping(wdd);
                }
            }
            watchdog_update_worker(wdd);
            clear_bit(WATCHDOG_DEV_OPEN, &wd_data->status);
            running = watchdog_hw_running(wdd);
        }
    }
    // Hardware left running keeps the references: the worker still needs the record.
    if (!running) {
        module_put(wd_data->cdev.owner);
        put_device(&wd_data->dev);
    }
    return 0;
}

const file_operations watchdog_fops = {
    .owner = nullptr,
    .write = watchdog_write,
    .unlocked_ioctl = watchdog_ioctl,
    .open = watchdog_open,
    .release = watchdog_release,
};

misc_device watchdog_miscdev = {
    .minor = WATCHDOG_MINOR,
    .name = "watchdog",
    .file_ops = &watchdog_fops,
};

void watchdog_core_data_release(device* dev)
{
    watchdog_core_data* wd_data = container_of(dev, &watchdog_core_data::dev);
    wd_data->~watchdog_core_data();
    kfree(wd_data);
}

// Undoes the links of a record that never got its files.
void watchdog_dev_abandon(watchdog_device* wdd, watchdog_core_data* wd_data)
{
    wdd->wd_data = nullptr;
    put_device(&wd_data->dev);
}

}  // namespace

int watchdog_dev_register(watchdog_device* wdd)
{
    void* mem = kzalloc(sizeof(watchdog_core_data), GFP_KERNEL);
    if (!mem)
        return -ENOMEM;
    auto* wd_data = new (mem) watchdog_core_data;
    __mutex_init(&wd_data->lock, "&wd_data->lock", nullptr);
    wd_data->wdd = wdd;
    wdd->wd_data = wd_data;
    if (IS_ERR_OR_NULL(watchdog_kworker)) {
        wdd->wd_data = nullptr;
        wd_data->~watchdog_core_data();
        kfree(wd_data);
        return -ENODEV;
    }

    device_initialize(&wd_data->dev);
    wd_data->dev.devt = MKDEV(MAJOR(watchdog_devt), unsigned(wdd->id));
    wd_data->dev.class_ = &watchdog_class;
    wd_data->dev.parent = wdd->parent;
    wd_data->dev.groups = wdd->groups;
    wd_data->dev.release = watchdog_core_data_release;
    dev_set_drvdata(&wd_data->dev, wdd);
    int err = dev_set_name(&wd_data->dev, "watchdog%d", wdd->id);
    if (err) {
        watchdog_dev_abandon(wdd, wd_data);
        return err;
    }
    kthread_init_work(&wd_data->work, watchdog_ping_work);
    hrtimer_init(&wd_data->timer, HRTIMER_CLOCK_MONOTONIC, WATCHDOG_TIMER_MODE);
    wd_data->timer.callback = watchdog_timer_expired;

    if (wdd->id == 0) {
        watchdog_legacy_data = wd_data;
        watchdog_miscdev.parent = wdd->parent;
        err = misc_register(&watchdog_miscdev);
        if (err) {
            pr_err("watchdog: %s: cannot register miscdev on minor=%d (err=%d).\n",
                   reinterpret_cast<const char*>(wdd->info->identity), WATCHDOG_MINOR, err);
            if (err == -EBUSY)
                pr_err("watchdog: %s: a legacy watchdog module is probably present.\n",
                       reinterpret_cast<const char*>(wdd->info->identity));
            watchdog_legacy_data = nullptr;
            watchdog_dev_abandon(wdd, wd_data);
            return err;
        }
    }

    cdev_init(&wd_data->cdev, &watchdog_fops);
    err = cdev_device_add(&wd_data->cdev, &wd_data->dev);
    if (err) {
        pr_err("watchdog: watchdog%d unable to add device %d:%d\n", wdd->id, int(MAJOR(watchdog_devt)), wdd->id);
        if (wdd->id == 0) {
            misc_deregister(&watchdog_miscdev);
            watchdog_legacy_data = nullptr;
        }
        watchdog_dev_abandon(wdd, wd_data);
        return err;
    }
    wd_data->cdev.owner = wdd->ops->owner;

    ktime_t now = ktime_get();
    wd_data->last_hw_keepalive = now - 1;
    wd_data->open_deadline = watchdog_open_timeout ? now + ktime_t(watchdog_open_timeout) * NSEC_PER_SEC : KTIME_MAX;

    if (watchdog_hw_running(wdd)) {
        __module_get(wdd->ops->owner);
        get_device(&wd_data->dev);
        if (watchdog_handle_boot)
            hrtimer_start(&wd_data->timer, 0, WATCHDOG_TIMER_MODE);
        else
            pr_info("watchdog: watchdog%d running and kernel based pre-userspace handler disabled\n", wdd->id);
    }
    return 0;
}

void watchdog_dev_unregister(watchdog_device* wdd)
{
    watchdog_core_data* wd_data = wdd->wd_data;
    cdev_device_del(&wd_data->cdev, &wd_data->dev);
    if (wdd->id == 0) {
        misc_deregister(&watchdog_miscdev);
        watchdog_legacy_data = nullptr;
    }
    {
        mutex_guard g(&wd_data->lock);
        if (watchdog_active(wdd) && bit(wdd, WATCHDOG_STOP_ON_UNREGISTER))
            (void)watchdog_stop(wdd);
        wd_data->wdd = nullptr;
        wdd->wd_data = nullptr;
    }
    hrtimer_cancel(&wd_data->timer);
    kthread_cancel_work_sync(&wd_data->work);
    put_device(&wd_data->dev);
}

int watchdog_dev_init()
{
    kthread_worker* worker = kthread_create_worker(0, "watchdogd");
    if (IS_ERR(worker)) {
        pr_err("watchdog: Failed to create watchdog kworker\n");
        return int(PTR_ERR(worker));
    }
    // Hardware pings must not wait behind ordinary work.
    sched_param param = {};
    param.sched_priority = 99;
    (void)sched_setscheduler_nocheck(worker->task, SCHED_FIFO, &param);

    int err = class_register(&watchdog_class);
    if (err) {
        pr_err("watchdog: couldn't register class\n");
        kthread_destroy_worker(worker);
        return err;
    }
    err = alloc_chrdev_region(&watchdog_devt, 0, MAX_DOGS, "watchdog");
    if (err) {
        pr_err("watchdog: watchdog: unable to allocate char dev region\n");
        class_unregister(&watchdog_class);
        kthread_destroy_worker(worker);
        return err;
    }
    watchdog_kworker = worker;
    return 0;
}

}  // namespace varnu
