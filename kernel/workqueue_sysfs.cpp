// The workqueues under /sys: the virtual subsystem "workqueue", whose root device holds the
// unbound CPU mask, and a device for every workqueue created with WQ_SYSFS, holding its
// concurrency limit and, for an unbound workqueue, its pool and attributes.
//
// Attribute writes copy the workqueue's attributes under the pool mutex, change one field and
// apply the copy before the mutex is let go, so that two writers never lose each other's change.
#include <varnu/bitmap.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kstrtox.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/sysfs.h>

#include "workqueue_internal.h"

namespace varnu {

namespace {

struct wq_device {
    workqueue* wq;
    device dev;
};

workqueue* dev_to_wq(device* dev) { return container_of(dev, &wq_device::dev)->wq; }

// One decimal number, optionally followed by a line break, as the "%d" of a store.
int parse_int(const char* buf, int* val) { return kstrtoint(buf, 10, val); }

// A CPU mask in hex up to a line break; the bits beyond the possible CPUs are kept for the
// callee to drop.
int parse_cpumask(const char* buf, size_t count, unsigned long* mask)
{
    u32 word = 0;
    int err = bitmap_parse(buf, unsigned(count), &word, 32);
    *mask = word;
    return err;
}

// ---- every registered workqueue ----

ssize_t per_cpu_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", (dev_to_wq(dev)->flags & WQ_UNBOUND) ? 0 : 1);
}

ssize_t max_active_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", dev_to_wq(dev)->saved_max_active);
}

ssize_t max_active_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    int val;
    if (parse_int(buf, &val) || val <= 0)
        return -EINVAL;
    workqueue_set_max_active(dev_to_wq(dev), val);
    return ssize_t(count);
}

device_attribute dev_attr_per_cpu = {{"per_cpu", 0444}, per_cpu_show, nullptr};
device_attribute dev_attr_max_active = {{"max_active", 0644}, max_active_show, max_active_store};

attribute* wq_sysfs_attrs[] = {&dev_attr_per_cpu.attr, &dev_attr_max_active.attr, nullptr};
const attribute_group wq_sysfs_group = {.attrs = wq_sysfs_attrs};
const attribute_group* wq_sysfs_groups[] = {&wq_sysfs_group, nullptr};

// ---- unbound workqueues ----

ssize_t pool_ids_show(device* dev, device_attribute*, char* buf)
{
    workqueue* wq = dev_to_wq(dev);
    rcu_read_lock();
    pool_workqueue* pwq = READ_ONCE(wq->numa_pwq_tbl[0]);
    int n = sprintf(buf, "%s%d:%d\n", "", 0, pwq ? pwq->pool->id : -1);
    rcu_read_unlock();
    return n;
}

ssize_t nice_show(device* dev, device_attribute*, char* buf)
{
    workqueue* wq = dev_to_wq(dev);
    mutex_guard m(&wq->mutex);
    return sprintf(buf, "%d\n", wq->unbound_attrs->nice);
}

ssize_t cpumask_show(device* dev, device_attribute*, char* buf)
{
    workqueue* wq = dev_to_wq(dev);
    mutex_guard m(&wq->mutex);
    unsigned long mask = wq->unbound_attrs->cpumask;
    return sprintf(buf, "%*pb\n", int(nr_cpu_ids), &mask);
}

ssize_t numa_show(device* dev, device_attribute*, char* buf)
{
    workqueue* wq = dev_to_wq(dev);
    mutex_guard m(&wq->mutex);
    return sprintf(buf, "%d\n", wq->unbound_attrs->no_numa ? 0 : 1);
}

// Applies the workqueue's attributes with one field changed by `change`, which returns 0 or
// refuses the written text with -EINVAL.
template <typename Change>
ssize_t attrs_store(device* dev, size_t count, Change change)
{
    workqueue* wq = dev_to_wq(dev);
    mutex_guard p(&wq_pools_mutex);
    workqueue_attrs attrs = *wq->unbound_attrs;
    int err = change(&attrs);
    if (!err)
        err = apply_attrs_locked(wq, &attrs);
    return err ? err : ssize_t(count);
}

ssize_t nice_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    return attrs_store(dev, count, [buf](workqueue_attrs* attrs) {
        int nice;
        if (parse_int(buf, &nice) || nice < -20 || nice > 19)
            return -EINVAL;
        attrs->nice = nice;
        return 0;
    });
}

ssize_t cpumask_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    return attrs_store(dev, count, [buf, count](workqueue_attrs* attrs) {
        unsigned long mask;
        if (parse_cpumask(buf, count, &mask))
            return -EINVAL;
        attrs->cpumask = mask;
        return 0;
    });
}

ssize_t numa_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    return attrs_store(dev, count, [buf](workqueue_attrs* attrs) {
        int v;
        if (parse_int(buf, &v))
            return -EINVAL;
        attrs->no_numa = !v;
        return 0;
    });
}

const device_attribute wq_sysfs_unbound_attrs[] = {
    {{"pool_ids", 0444}, pool_ids_show, nullptr},
    {{"nice", 0644}, nice_show, nice_store},
    {{"cpumask", 0644}, cpumask_show, cpumask_store},
    {{"numa", 0644}, numa_show, numa_store},
};

// ---- the subsystem's root: the unbound CPU mask ----

ssize_t unbound_cpumask_show(device*, device_attribute*, char* buf)
{
    mutex_guard p(&wq_pools_mutex);
    unsigned long mask = wq_unbound_cpumask;
    return sprintf(buf, "%*pb\n", int(nr_cpu_ids), &mask);
}

ssize_t unbound_cpumask_store(device*, device_attribute*, const char* buf, size_t count)
{
    unsigned long mask;
    if (parse_cpumask(buf, count, &mask))
        return -EINVAL;
    int err = wq_set_unbound_cpumask(mask);
    return err ? err : ssize_t(count);
}

device_attribute wq_sysfs_cpumask_attr = {{"cpumask", 0644}, unbound_cpumask_show, unbound_cpumask_store};

bus_type wq_subsys;

void wq_device_release(device* dev) { kfree(container_of(dev, &wq_device::dev)); }

}  // namespace

int wq_sysfs_init()
{
    wq_subsys.name = "workqueue";
    wq_subsys.dev_groups = wq_sysfs_groups;
    int err = subsys_virtual_register(&wq_subsys, nullptr);
    if (err)
        return err;
    return device_create_file(wq_subsys.dev_root, &wq_sysfs_cpumask_attr);
}

// Before the core initcalls no workqueue with files exists, so none waits for the subsystem.
core_initcall(wq_sysfs_init);

int workqueue_sysfs_register(workqueue* wq)
{
    // max_active and the attributes of an explicitly ordered workqueue may not change.
    if (WARN_ON(wq->flags & WQ_ORDERED_EXPLICIT))
        return -EINVAL;
    auto* wq_dev = static_cast<wq_device*>(kzalloc(sizeof(wq_device), GFP_KERNEL));
    if (!wq_dev)
        return -ENOMEM;
    wq_dev->wq = wq;
    wq->wq_dev = wq_dev;
    device* dev = &wq_dev->dev;
    dev->bus = &wq_subsys;
    dev->release = wq_device_release;
    int err = dev_set_name(dev, "%s", wq->name);
    // Not announced before its files exist.
    dev->kobj.kobject_state.uevent_suppress = true;
    if (!err)
        err = device_register(dev);
    if (err) {
        put_device(dev);
        wq->wq_dev = nullptr;
        return err;
    }
    if (wq->flags & WQ_UNBOUND) {
        for (const device_attribute& attr : wq_sysfs_unbound_attrs) {
            err = device_create_file(dev, &attr);
            if (err) {
                device_unregister(dev);
                wq->wq_dev = nullptr;
                return err;
            }
        }
    }
    dev->kobj.kobject_state.uevent_suppress = false;
    (void)kobject_uevent(&dev->kobj, UEVENT_ADD);
    return 0;
}

void workqueue_sysfs_unregister(workqueue* wq)
{
    auto* wq_dev = static_cast<wq_device*>(wq->wq_dev);
    if (!wq_dev)
        return;
    wq->wq_dev = nullptr;
    device_unregister(&wq_dev->dev);
}

}  // namespace varnu
