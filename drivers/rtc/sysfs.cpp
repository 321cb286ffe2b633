// The attributes of each clock's class device: name, date and time, the range and the
// settings a user may change (the frequency limit, the wake alarm, the offset).
#include <varnu/errno.h>
#include <varnu/kstrtox.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "rtc_core.h"

namespace varnu {

namespace {

rtc_device* attr_rtc(device* dev) { return to_rtc_device(dev); }

ssize_t name_show(device* dev, device_attribute*, char* buf)
{
    // The text names the clock's parent, not the class device itself: the parent's driver, then
    // the parent.
    device* parent = dev->parent;
    return sysfs_emit(buf, "%s %s\n", dev_driver_string(parent), dev_name(parent));
}

// "date", "time" and "since_epoch": the clock read now, or the read's error.
template <typename Emit>
ssize_t show_time(device* dev, char* buf, Emit emit)
{
    // Left uninitialised on purpose of speed or not, it is only handed to emit after a successful
    // read has filled it.
    rtc_time tm;
    int err = rtc_read_time(attr_rtc(dev), &tm);
    if (err)
        return err;
    return emit(tm);
}

ssize_t date_show(device* dev, device_attribute*, char* buf)
{
    return show_time(dev, buf, [buf](const rtc_time& tm) { return sysfs_emit(buf, "%ptRd\n", &tm); });
}

ssize_t time_show(device* dev, device_attribute*, char* buf)
{
    return show_time(dev, buf, [buf](const rtc_time& tm) { return sysfs_emit(buf, "%ptRt\n", &tm); });
}

ssize_t since_epoch_show(device* dev, device_attribute*, char* buf)
{
    return show_time(dev, buf, [buf](const rtc_time& tm) {
        return sysfs_emit(buf, "%lld\n", static_cast<long long>(rtc_tm_to_time64(&tm)));
    });
}

ssize_t max_user_freq_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", attr_rtc(dev)->max_user_freq);
}

ssize_t max_user_freq_store(device* dev, device_attribute*, const char* buf, size_t n)
{
    unsigned val;
    int err = kstrtouint(buf, 0, &val);
    if (err)
        return err;
    // Accepted values are 1 to 4095, so the cast to int below cannot change the number. Base 0
    // lets "0x40" stand for 64.
    if (val >= 4096 || val == 0)
        return -EINVAL;
    attr_rtc(dev)->max_user_freq = int(val);
    return ssize_t(n);
}

ssize_t hctosys_show(device* dev, device_attribute*, char* buf)
{
    // Two conditions give "1": the start-up copy into the system clock succeeded, and this is
    // "rtc0", the clock it was made from. Every other clock shows "0".
    return sysfs_emit(buf, rtc_hctosys_result == 0 && !strcmp(dev_name(dev), "rtc0") ? "1\n" : "0\n");
}

ssize_t wakealarm_show(device* dev, device_attribute*, char* buf)
{
    rtc_wake_alarm alarm;
    int err = rtc_read_alarm(attr_rtc(dev), &alarm);
    if (err)
        return err;
    // With no alarm enabled the read succeeds but is empty, which a reader can tell from an alarm
    // at time 0.
    if (!alarm.enabled)
        return 0;
    return sysfs_emit(buf, "%lld\n", static_cast<long long>(rtc_tm_to_time64(&alarm.time)));
}

// Seconds since 1970: "N" sets an alarm at N, "+N" N seconds from now, "+=N" pushes the
// enabled alarm N seconds later. A time not after now disables the alarm and parks the
// hardware 300 s ahead.
ssize_t wakealarm_store(device* dev, device_attribute*, const char* buf, size_t n)
{
    rtc_device* rtc = attr_rtc(dev);
    rtc_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err)
        return err;
    const s64 now = rtc_tm_to_time64(&tm);

    const char* p = buf;
    bool push = false, relative = false;
    // "+=" has to be tested before "+". Otherwise "+=30" would count as relative and the parser
    // would be left with "=30", which is no number.
    if (p[0] == '+' && p[1] == '=') {
        push = true;
        p += 2;
    } else if (p[0] == '+') {
        relative = true;
        p++;
    }
    s64 value;
    err = kstrtoll(p, 0, &value);
    if (err)
        return err;
    // With now at 1000, "+60" becomes 1060 here. From this point a value that is not a push is an
    // absolute time, while a push is still a distance.
    if (relative && __builtin_add_overflow(value, now, &value))
        return -EINVAL;

    rtc_wake_alarm alarm = {};
    // A push must enter this branch whatever its size: with now at 1000, the 30 of "+=30" is below
    // now and would otherwise disable the alarm.
    if (value > now || push) {
        err = rtc_read_alarm(rtc, &alarm);
        if (err)
            return err;
        if (alarm.enabled) {
            // An enabled alarm is not replaced by a plain time. The user first disables it, for
            // example by writing 0, and then sets the new one.
            if (!push)
                return -EBUSY;
            // With the alarm at 1060, "+=30" gives 1090. The distance is added to the alarm's
            // time, not to now.
            if (__builtin_add_overflow(value, rtc_tm_to_time64(&alarm.time), &value))
                return -EINVAL;
        } else if (push) {
            // A push with no enabled alarm has no time to start from.
            return -EINVAL;
        }
        alarm.enabled = 1;
    } else {
        alarm.enabled = 0;
        // The alarm still needs a valid time although it is disabled: with now at 1000, writing 0
        // stores 1300.
        value = now + 300;
    }
    // A time before 1970 has no calendar date here.
    if (value < 0)
        return -EINVAL;
    rtc_time64_to_tm(value, &alarm.time);
    err = rtc_set_alarm(rtc, &alarm);
    return err ? err : ssize_t(n);
}

ssize_t offset_show(device* dev, device_attribute*, char* buf)
{
    long offset;
    int err = rtc_offset_read(attr_rtc(dev), &offset);
    if (err)
        return err;
    return sysfs_emit(buf, "%ld\n", offset);
}

ssize_t offset_store(device* dev, device_attribute*, const char* buf, size_t n)
{
    long offset;
    // Base 10 here, unlike the other stores: "010" is ten and "0x10" is refused. The offset may be
    // negative.
    int err = _kstrtol(buf, 10, &offset);
    if (!err)
        err = rtc_offset_write(attr_rtc(dev), offset);
    return err ? err : ssize_t(n);
}

ssize_t range_show(device* dev, device_attribute*, char* buf)
{
    rtc_device* rtc = attr_rtc(dev);
    return sysfs_emit(buf, "[%lld,%llu]\n", static_cast<long long>(rtc->range_min),
                      static_cast<unsigned long long>(rtc->range_max));
}

device_attribute dev_attr_name = {{"name", 0444}, name_show, nullptr};
device_attribute dev_attr_date = {{"date", 0444}, date_show, nullptr};
device_attribute dev_attr_time = {{"time", 0444}, time_show, nullptr};
device_attribute dev_attr_since_epoch = {{"since_epoch", 0444}, since_epoch_show, nullptr};
device_attribute dev_attr_max_user_freq = {{"max_user_freq", 0644}, max_user_freq_show, max_user_freq_store};
device_attribute dev_attr_hctosys = {{"hctosys", 0444}, hctosys_show, nullptr};
device_attribute dev_attr_wakealarm = {{"wakealarm", 0644}, wakealarm_show, wakealarm_store};
device_attribute dev_attr_offset = {{"offset", 0644}, offset_show, offset_store};
device_attribute dev_attr_range = {{"range", 0444}, range_show, nullptr};

attribute* rtc_attrs[] = {
    &dev_attr_name.attr,    &dev_attr_date.attr,      &dev_attr_time.attr,
    &dev_attr_since_epoch.attr, &dev_attr_max_user_freq.attr, &dev_attr_hctosys.attr,
    &dev_attr_wakealarm.attr, &dev_attr_offset.attr,  &dev_attr_range.attr,
    nullptr,
};

// Returning 0 hides a file, and anything else is its mode. The answer depends on the parent, the
// operations and the range, so these must be set before the group's files are created.
umode_t rtc_attr_visible(kobject* kobj, attribute* attr, int index)
{
    rtc_device* rtc = to_rtc_device(kobj_to_dev(kobj));
    const rtc_ops* ops = rtc->ops;
    if (attr == &dev_attr_wakealarm.attr) {
        // The alarm file needs both a parent that can wake the system and a driver that can set
        // alarms.
        if (!rtc->dev.parent || !rtc->dev.parent->power.wake_capable || !ops || !ops->set_alarm)
            return 0;
    } else if (attr == &dev_attr_offset.attr) {
        if (!ops || !ops->set_offset)
            return 0;
    } else if (attr == &dev_attr_range.attr) {
        // Equal ends mean no range to show, as when both are 0.
        if (rtc->range_min == s64(rtc->range_max))
            return 0;
    }
    return attr->mode;
}

const attribute_group rtc_attr_group = {
    .visible_mode = rtc_attr_visible,
    .attrs = rtc_attrs,
};

}  // namespace

// The one name here with external linkage, through which code outside reaches the attributes. The
// null entry ends the list.
const attribute_group* rtc_default_groups[] = {&rtc_attr_group, nullptr};

}  // namespace varnu
