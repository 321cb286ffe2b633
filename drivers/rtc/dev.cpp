// /dev/rtcN: one open file per clock, read() and poll() of the event word, and the ioctl
// commands of <uapi/varnu/rtc.h>. Also the class "rtc" and the device-number region, made at
// start-up.
//
// The event word is taken and cleared with interrupts disabled, so that an event posted from
// interrupt context between the two is never lost.
#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <varnu/bitops.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/irqflags.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/uaccess.h>

#include "rtc_core.h"

namespace varnu {

dev_t rtc_cdev_region;

namespace {

rtc_device* file_rtc(filp* file) { return static_cast<rtc_device*>(file->private_data); }

int rtc_cdev_open(inode* in, filp* file)
{
    rtc_device* rtc = container_of(in->i_cdev, &rtc_device::char_dev);
    if (test_and_set_bit(RTC_DEV_BUSY_BIT, &rtc->flags))
        return -EBUSY;
    file->private_data = rtc;
    irq_save_guard irq;
    rtc->irq_data = 0;
    return 0;
}

int rtc_cdev_release(inode* in, filp* file)
{
    rtc_device* rtc = file_rtc(file);
    // What the user turned on ends with the file; alarms stay set.
    (void)rtc_update_irq_enable(rtc, 0);
    rtc_periodic_enable(rtc, 0);
    clear_bit(RTC_DEV_BUSY_BIT, &rtc->flags);
    return 0;
}

u32 take_events(rtc_device* rtc)
{
    irq_save_guard irq;
    u32 data = rtc->irq_data;
    rtc->irq_data = 0;
    return data;
}

ssize_t rtc_cdev_read(filp* file, char __user* buf, size_t count, s64* pos)
{
    rtc_device* rtc = file_rtc(file);
    if (count < sizeof(u32))
        return -EINVAL;
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    u32 data;
    ssize_t ret = 0;
    for (;;) {
        prepare_to_wait(&rtc->irq_queue, &wait, TASK_INTERRUPTIBLE);
        data = take_events(rtc);
        if (data)
            break;
        if (file->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    finish_wait(&rtc->irq_queue, &wait);
    if (ret)
        return ret;
    if (user_copy_out(buf, &data, sizeof(data)))
        return -EFAULT;
    return sizeof(data);
}

unsigned rtc_cdev_poll(filp* file, poll_table* wait)
{
    rtc_device* rtc = file_rtc(file);
    poll_wait(file, &rtc->irq_queue, wait);
    return READ_ONCE(rtc->irq_data) ? EPOLLIN | EPOLLRDNORM : 0;
}

int rtc_cdev_fasync(int fd, filp* file, int on)
{
    return fasync_helper(fd, file, on, &file_rtc(file)->async_queue);
}

// RTC_IOC_ALARM_SET: an alarm within the next 24 hours, stored disabled.
int set_daily_alarm(rtc_device* rtc, const rtc_time& tm)
{
    rtc_wake_alarm alarm = {};
    alarm.time = tm;
    alarm.time.tm_wday = alarm.time.tm_yday = alarm.time.tm_isdst = -1;
    rtc_time now;
    int err = rtc_read_time(rtc, &now);
    if (err)
        return err;
    alarm.time.tm_mday = now.tm_mday;
    alarm.time.tm_mon = now.tm_mon;
    alarm.time.tm_year = now.tm_year;
    err = rtc_valid_tm(&alarm.time);
    if (err)
        return err;
    s64 now_secs = rtc_tm_to_time64(&now);
    if (rtc_tm_to_time64(&alarm.time) < now_secs) {
        rtc_time tomorrow;
        rtc_time64_to_tm(now_secs + 86400, &tomorrow);
        alarm.time.tm_mday = tomorrow.tm_mday;
        alarm.time.tm_mon = tomorrow.tm_mon;
        alarm.time.tm_year = tomorrow.tm_year;
    }
    return rtc_set_alarm(rtc, &alarm);
}

// The commands that take ops_lock themselves, called with it released.
long rtc_cdev_unlocked_command(rtc_device* rtc, unsigned cmd, void __user* uarg)
{
    switch (cmd) {
    case RTC_IOC_ALARM_IRQ_ON:
        return rtc_alarm_irq_enable(rtc, 1);
    case RTC_IOC_ALARM_IRQ_OFF:
        return rtc_alarm_irq_enable(rtc, 0);
    case RTC_IOC_UPDATE_IRQ_ON:
        return rtc_update_irq_enable(rtc, 1);
    case RTC_IOC_UPDATE_IRQ_OFF:
        return rtc_update_irq_enable(rtc, 0);
    case RTC_IOC_ALARM_SET: {
        rtc_time tm;
        if (user_copy_in(&tm, uarg, sizeof(tm)))
            return -EFAULT;
        return set_daily_alarm(rtc, tm);
    }
    case RTC_IOC_ALARM_READ: {
        rtc_wake_alarm alarm;
        int err = rtc_read_alarm(rtc, &alarm);
        if (err)
            return err;
        return user_copy_out(uarg, &alarm.time, sizeof(alarm.time)) ? -EFAULT : 0;
    }
    case RTC_IOC_TIME_READ: {
        rtc_time tm;
        int err = rtc_read_time(rtc, &tm);
        if (err)
            return err;
        return user_copy_out(uarg, &tm, sizeof(tm)) ? -EFAULT : 0;
    }
    case RTC_IOC_TIME_SET: {
        rtc_time tm;
        if (user_copy_in(&tm, uarg, sizeof(tm)))
            return -EFAULT;
        return rtc_set_time(rtc, &tm);
    }
    case RTC_IOC_WAKE_ALARM_SET: {
        rtc_wake_alarm alarm;
        if (user_copy_in(&alarm, uarg, sizeof(alarm)))
            return -EFAULT;
        return rtc_set_alarm(rtc, &alarm);
    }
    case RTC_IOC_WAKE_ALARM_READ: {
        rtc_wake_alarm alarm;
        int err = rtc_read_alarm(rtc, &alarm);
        if (err)
            return err;
        return user_copy_out(uarg, &alarm, sizeof(alarm)) ? -EFAULT : 0;
    }
    }
    return -ENOTTY;
}

bool takes_lock_itself(unsigned cmd)
{
    switch (cmd) {
    case RTC_IOC_ALARM_IRQ_ON:
    case RTC_IOC_ALARM_IRQ_OFF:
    case RTC_IOC_UPDATE_IRQ_ON:
    case RTC_IOC_UPDATE_IRQ_OFF:
    case RTC_IOC_ALARM_SET:
    case RTC_IOC_ALARM_READ:
    case RTC_IOC_TIME_READ:
    case RTC_IOC_TIME_SET:
    case RTC_IOC_WAKE_ALARM_SET:
    case RTC_IOC_WAKE_ALARM_READ:
        return true;
    }
    return false;
}

// The capabilities some commands need: -EACCES without them.
int rtc_cdev_permission(rtc_device* rtc, unsigned cmd, unsigned long arg)
{
    switch (cmd) {
    case RTC_IOC_EPOCH_SET:
    case RTC_IOC_TIME_SET:
        return capable(CAP_SYS_TIME) ? 0 : -EACCES;
    case RTC_IOC_FREQ_SET:
        return arg <= unsigned(rtc->max_user_freq) || capable(CAP_SYS_RESOURCE) ? 0 : -EACCES;
    case RTC_IOC_PERIODIC_ON:
        return rtc->irq_freq <= rtc->max_user_freq || capable(CAP_SYS_RESOURCE) ? 0 : -EACCES;
    }
    return 0;
}

// Under ops_lock: the periodic and frequency commands and the driver's own.
long rtc_cdev_locked_command(rtc_device* rtc, unsigned cmd, unsigned long arg)
{
    switch (cmd) {
    case RTC_IOC_PERIODIC_ON:
        return rtc_periodic_enable(rtc, 1);
    case RTC_IOC_PERIODIC_OFF:
        return rtc_periodic_enable(rtc, 0);
    case RTC_IOC_FREQ_READ: {
        u32 freq = u32(rtc->irq_freq);
        return user_copy_out(reinterpret_cast<void __user*>(arg), &freq, sizeof(freq)) ? -EFAULT : 0;
    }
    case RTC_IOC_FREQ_SET:
        return rtc_periodic_set_freq(rtc, arg > unsigned(RTC_MAX_PERIODIC_FREQ) ? -1 : int(arg));
    }
    // An unregistered device has no operations left.
    if (!rtc->ops || !rtc->ops->ioctl)
        return -ENOTTY;
    int err = rtc->ops->ioctl(rtc->dev.parent, cmd, arg);
    return err == -ENOIOCTLCMD ? -ENOTTY : err;
}

long rtc_cdev_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    rtc_device* rtc = file_rtc(file);
    if (mutex_lock_interruptible(&rtc->ops_lock))
        return -EINTR;
    long ret = rtc_cdev_permission(rtc, cmd, arg);
    if (!ret && takes_lock_itself(cmd)) {
        mutex_unlock(&rtc->ops_lock);
        return rtc_cdev_unlocked_command(rtc, cmd, reinterpret_cast<void __user*>(arg));
    }
    if (!ret)
        ret = rtc_cdev_locked_command(rtc, cmd, arg);
    mutex_unlock(&rtc->ops_lock);
    return ret;
}

const file_operations rtc_dev_fops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = rtc_cdev_read,
    .poll = rtc_cdev_poll,
    .unlocked_ioctl = rtc_cdev_ioctl,
    .open = rtc_cdev_open,
    .release = rtc_cdev_release,
    .fasync = rtc_cdev_fasync,
};

void rtc_cdev_region_init()
{
    if (alloc_chrdev_region(&rtc_cdev_region, 0, RTC_DEV_MAX, "rtc")) {
        pr_err("rtc_core: failed to allocate char dev region\n");
        rtc_cdev_region = 0;
    }
}

}  // namespace

void rtc_cdev_prepare(rtc_device* rtc)
{
    if (!rtc_cdev_region || rtc->id >= RTC_DEV_MAX)
        return;
    rtc->dev.devt = MKDEV(MAJOR(rtc_cdev_region), unsigned(rtc->id));
    cdev_init(&rtc->char_dev, &rtc_dev_fops);
    rtc->char_dev.owner = rtc->owner;
}

__init_text int rtc_core_init()
{
    device_class* cls = class_create(nullptr, "rtc");
    if (IS_ERR(cls)) {
        pr_err("rtc_core: couldn't create class\n");
        return int(PTR_ERR(cls));
    }
    rtc_device_class = cls;
    rtc_cdev_region_init();
    return 0;
}
subsys_initcall(rtc_core_init);

}  // namespace varnu
