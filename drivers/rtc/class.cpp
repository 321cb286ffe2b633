// The clock class's device lifetime: allocation (id by the tree's "rtc" alias, else the
// lowest free), registration with the range shift a "start-year" asks for, unregistration
// when the hardware device goes away (operations null: every later call gives -ENODEV), and
// the lookup by name the time-keeping code uses.
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/module.h>
#include <varnu/of.h>
#include <varnu/property.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/time.h>

#include "rtc_core.h"

namespace varnu {

ida rtc_id_pool = IDA_INIT;
device_class* rtc_device_class;

namespace {

void rtc_device_free(device* dev)
{
    rtc_device* rtc = to_rtc_device(dev);
    ida_free(&rtc_id_pool, unsigned(rtc->id));
    kfree(rtc);
}

// The managed resource holds the rtc_device: released with the hardware device.
void rtc_devres_release(device* dev, void* res)
{
    rtc_device* rtc = *static_cast<rtc_device**>(res);
    if (rtc->registered) {
        {
            mutex_guard lock(&rtc->ops_lock);
            rtc_proc_remove(rtc);
            if (device_is_registered(&rtc->dev))
                cdev_device_del(&rtc->char_dev, &rtc->dev);
            rtc->ops = nullptr;
        }
        // A reference may outlive the hardware, but no timer work or periodic event does:
        // without operations nothing schedules them again.
        cancel_work_sync(&rtc->irqwork);
        hrtimer_cancel(&rtc->pie_timer);
    }
    put_device(&rtc->dev);
}

int rtc_allocate_id(device* dev)
{
    of_node* np = dev->of_node ? dev->of_node : dev->parent ? dev->parent->of_node : nullptr;
    if (np) {
        int of_id = of_alias_get_id(np, "rtc");
        if (of_id >= 0) {
            int id = ida_alloc_range(&rtc_id_pool, unsigned(of_id), unsigned(of_id), GFP_KERNEL);
            if (id >= 0)
                return id;
            dev_warn(dev, "/aliases ID %d not available\n", of_id);
        }
    }
    return ida_alloc(&rtc_id_pool, GFP_KERNEL);
}

// Where the hardware's representable range [min, max] lies when "start-year" asks for times
// from another year on: the offset added to what the hardware holds.
void rtc_device_get_offset(rtc_device* rtc)
{
    if (rtc->range_min == s64(rtc->range_max))
        return;
    u32 start_year;
    if (rtc->dev.parent && !device_property_read_u32(rtc->dev.parent, "start-year", &start_year)) {
        rtc->start_secs = mktime64(start_year, 1, 1, 0, 0, 0);
        rtc->set_start_time = true;
    }
    if (!rtc->set_start_time)
        return;
    const s64 range_secs = s64(rtc->range_max) - rtc->range_min + 1;
    if (rtc->start_secs > s64(rtc->range_max) || rtc->start_secs + range_secs - 1 < rtc->range_min)
        rtc->offset_secs = rtc->start_secs - rtc->range_min;
    else if (rtc->start_secs > rtc->range_min)
        rtc->offset_secs = range_secs;
    else if (rtc->start_secs < rtc->range_min)
        rtc->offset_secs = -range_secs;
    else
        rtc->offset_secs = 0;
}

}  // namespace

rtc_device* devm_rtc_allocate_device(device* dev)
{
    int id = rtc_allocate_id(dev);
    if (id < 0)
        return static_cast<rtc_device*>(ERR_PTR(id));
    auto* res = static_cast<rtc_device**>(devres_alloc(rtc_devres_release, sizeof(rtc_device*), GFP_KERNEL));
    auto* rtc = res ? static_cast<rtc_device*>(kzalloc(sizeof(rtc_device), GFP_KERNEL)) : nullptr;
    if (!rtc) {
        if (res)
            devres_free(res);
        ida_free(&rtc_id_pool, unsigned(id));
        return static_cast<rtc_device*>(ERR_PTR(-ENOMEM));
    }
    device_initialize(&rtc->dev);
    rtc->dev.class_ = rtc_device_class;
    rtc->dev.groups = rtc_default_groups;
    rtc->dev.release = rtc_device_free;
    mutex_init(&rtc->ops_lock);
    init_waitqueue_head(&rtc->irq_queue);
    rtc->irq_freq = 1;
    rtc->max_user_freq = 64;
    timerqueue_init_head(&rtc->timerqueue);
    INIT_WORK(&rtc->irqwork, rtc_timer_work);
    rtc_timer_setup(&rtc->aie_timer, rtc_alarm_timer_fired, rtc);
    rtc_timer_setup(&rtc->uie_rtctimer, rtc_update_timer_fired, rtc);
    hrtimer_init(&rtc->pie_timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE);
    rtc->pie_timer.callback = rtc_periodic_timer_fired;
    rtc->set_offset_nsec = NSEC_PER_SEC / 2;

    *res = rtc;
    devres_add(dev, res);
    rtc->id = id;
    rtc->dev.parent = dev;
    if (int err = dev_set_name(&rtc->dev, "rtc%d", id)) {
        // The holder is attached: the hardware device's release drops the record.
        return static_cast<rtc_device*>(ERR_PTR(err));
    }
    return rtc;
}

int __rtc_register_device(module* owner, rtc_device* rtc)
{
    if (!rtc->ops)
        return -EINVAL;
    rtc->owner = owner;
    rtc_device_get_offset(rtc);

    rtc_wake_alarm alarm;
    if (!rtc_read_hw_alarm(rtc, &alarm) && !rtc_valid_tm(&alarm.time))
        (void)rtc_initialize_alarm(rtc, &alarm);

    rtc_cdev_prepare(rtc);
    if (int err = cdev_device_add(&rtc->char_dev, &rtc->dev)) {
        dev_warn(rtc->dev.parent, "failed to add char device %d:%d\n", int(MAJOR(rtc->dev.devt)), rtc->id);
        // Still reachable through sysfs and /proc, only without a node.
        rtc->dev.devt = 0;
        (void)err;
        (void)device_add(&rtc->dev);
    }
    rtc_proc_add(rtc);
    rtc->registered = true;
    dev_info(rtc->dev.parent, "registered as %s\n", dev_name(&rtc->dev));
    return 0;
}

rtc_device* devm_rtc_device_register(device* dev, const char* name, const rtc_ops* ops, module* owner)
{
    rtc_device* rtc = devm_rtc_allocate_device(dev);
    if (IS_ERR(rtc))
        return rtc;
    rtc->ops = ops;
    if (int err = __rtc_register_device(owner, rtc))
        return static_cast<rtc_device*>(ERR_PTR(err));
    return rtc;
}

int rtc_add_groups(rtc_device* rtc, const attribute_group** grps)
{
    if (rtc->registered || !grps)
        return -EINVAL;
    const attribute_group** old = rtc->dev.groups;
    size_t old_cnt = 0, add_cnt = 0;
    while (old && old[old_cnt])
        old_cnt++;
    while (grps[add_cnt])
        add_cnt++;
    if (add_cnt > (~size_t(0) / sizeof(*old)) - 1 - old_cnt)
        return -ENOMEM;
    const attribute_group** groups = static_cast<const attribute_group**>(
        devm_kcalloc(&rtc->dev, old_cnt + add_cnt + 1, sizeof(*old), GFP_KERNEL));
    if (!groups)
        return -ENOMEM;
    for (size_t i = 0; i < old_cnt; i++)
        groups[i] = old[i];
    for (size_t i = 0; i < add_cnt; i++)
        groups[old_cnt + i] = grps[i];
    rtc->dev.groups = groups;
    if (old && old != rtc_default_groups)
        devm_kfree(&rtc->dev, old);
    return 0;
}

int rtc_add_group(rtc_device* rtc, const attribute_group* grp)
{
    const attribute_group* groups[] = {grp, nullptr};
    return rtc_add_groups(rtc, groups);
}

rtc_device* rtc_class_open(const char* name)
{
    if (!rtc_device_class)
        return nullptr;
    device* dev = class_find_device(rtc_device_class, nullptr, name, device_match_name);
    if (!dev)
        return nullptr;
    rtc_device* rtc = to_rtc_device(dev);
    if (!try_module_get(rtc->owner)) {
        put_device(dev);
        return nullptr;
    }
    return rtc;
}

void rtc_class_close(rtc_device* rtc)
{
    module_put(rtc->owner);
    put_device(&rtc->dev);
}

}  // namespace varnu
