// Binding drivers to devices: matching, probing, deferred probing, asynchronous probing and
// unbinding.
#include <varnu/async.h>
#include <varnu/bug.h>
#include <varnu/debugfs.h>
#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

#include "base.h"

namespace varnu {

// Pairs devices with drivers from either side: device_attach walks a bus's drivers for one device,
// driver_attach walks a bus's devices for one driver. Both reach really_probe through
// driver_probe_device with the device's lock held. A probe that must wait puts its device on the
// pending list; a trigger, sent by each successful bind, moves that list to the active one, and a
// work item probes those devices again. Triggers do nothing until deferred_probe_initcall sets the
// enable flag. Releasing a driver first unbinds the device's consumers, then undoes the binding.
bool driver_deferred_probe_enable;
// In seconds. Only a positive value arms the final retry; the timeout work sets it to 0 when it
// runs.
int deferred_probe_timeout = -1;
// Comma-separated driver names that may probe asynchronously, filled by driver_async_probe_option.
char async_probe_drv_names[256];
delayed_work_item deferred_probe_timeout_work;

namespace {

// Guards both lists below and each device's deferred_probe node, which is on at most one of them.
DEFINE_MUTEX(deferred_probe_mutex);
list_head deferred_probe_pending_list = list_head_init(deferred_probe_pending_list);
list_head deferred_probe_active_list = list_head_init(deferred_probe_active_list);
// Counts triggers. really_probe compares it before and after an attempt to notice a trigger that
// came too early for its device.
atomic_t deferred_trigger_count = ATOMIC_INIT(0);
bool initcalls_done;
// While set, really_probe puts devices on the pending list without trying them.
bool defer_all_probes;
// Probes now between the increment and the decrement in really_probe; waiters want it at 0.
atomic_t probe_count = ATOMIC_INIT(0);
// Woken whenever a probe ends, for those that wait until none is in progress.
constinit wait_queue_head probe_waitqueue = wait_queue_head_init(probe_waitqueue);

// Takes devices from the head until the active list is empty. The head is read afresh each time
// round, since the list can change while the mutex is released for a probe.
void deferred_probe_work_func(work_item*)
{
    mutex_lock(&deferred_probe_mutex);
    while (!list_empty(&deferred_probe_active_list)) {
        device_private* priv = list_first_entry(&deferred_probe_active_list, &device_private::deferred_probe);
        // This reference keeps the device alive once the mutex is dropped, even if it is removed
        // meanwhile.
        device* dev = get_device(priv->device);
        // Leaves the node empty, which is what lets driver_deferred_probe_add list the device
        // again if this probe defers.
        list_unlink_init(&priv->deferred_probe);
        // Never probe with the list's mutex held: the probe may defer again.
        mutex_unlock(&deferred_probe_mutex);
        // Behind everything it waited for, before it can bind.
        device_pm_move_to_tail(dev);
        bus_probe_device(dev);
        mutex_lock(&deferred_probe_mutex);
        put_device(dev);
    }
    mutex_unlock(&deferred_probe_mutex);
}

work_item deferred_probe_work = WORK_INITIALIZER(deferred_probe_work, deferred_probe_work_func);

// ---- asynchronous probing ----
//
// Probes run as asynchronous calls in the default domain (a call that cannot be queued runs
// at once), and waiting for them all is async_synchronize_full.

ssize_t coredump_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    // The lock keeps the driver from being unbound between the test and the call.
    device_lock_guard g(dev);
    if (dev->driver && dev->driver->coredump)
        dev->driver->coredump(dev);
    // The whole write counts as consumed, even when there was no callback to run.
    return ssize_t(count);
}

const device_attribute dev_attr_coredump = {{"coredump", 0200}, nullptr, coredump_store};

// Links the device into the driver's directory and the driver into the device's, and adds the
// coredump file only for a driver with that callback. dev->driver must be set already. On failure,
// whatever was created is removed in reverse order.
int driver_sysfs_add(device* dev)
{
    bus_notify(dev, BUS_NOTIFY_BIND_DRIVER);
    int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
    if (ret)
        return ret;
    ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
    if (ret)
        goto rm_dev;
    if (!dev->driver->coredump)
        return 0;
    ret = device_create_file(dev, &dev_attr_coredump);
    if (!ret)
        return 0;
    sysfs_remove_link(&dev->kobj, "driver");
rm_dev:
    sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
    return ret;
}

void driver_sysfs_remove(device* dev)
{
    driver* drv = dev->driver;
    if (!drv)
        return;
    if (drv->coredump)
        device_remove_file(dev, &dev_attr_coredump);
    sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
    sysfs_remove_link(&dev->kobj, "driver");
}

void driver_bound(device* dev)
{
    // A node on the driver's list is what marks a device as bound; adding it a second time would
    // corrupt the list.
    if (klist_node_attached(&dev->p->knode_driver)) {
        pr_warn("%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
        return;
    }
    klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
    device_links_driver_bound(dev);
    // Must come before the trigger, which would otherwise queue this freshly bound device for
    // another probe.
    driver_deferred_probe_del(dev);
    // A device that binds may be what the deferred ones were waiting for.
    driver_deferred_probe_trigger();
    bus_notify(dev, BUS_NOTIFY_BOUND_DRIVER);
    kobject_uevent(&dev->kobj, UEVENT_BIND);
}

// Clears up after a probe attempt that did not end in a binding; really_probe calls it with the
// device still locked.
void driver_unbound_cleanup(device* dev)
{
    device_links_no_driver(dev);
    devres_release_device(dev);
    // Reads dev->driver to find the links, so it has to run before the pointer is cleared.
    driver_sysfs_remove(dev);
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
    if (dev->pm_domain && dev->pm_domain->dismiss)
        dev->pm_domain->dismiss(dev);
    dev->power.driver_flags = 0;
}

// Returns 1 when bound and 0 when this driver failed but another may try. It is negative when the
// attempt ended before the driver was set, as with a missing supplier, and that stops a walk over
// drivers. The caller holds the device's lock.
int really_probe(device* dev, driver* drv)
{
    // Read before anything is checked. If it is 5 here and a supplier binds during the probe, it
    // becomes 6 while this device is not yet listed; the difference later causes another trigger.
    int local_trigger_count = atomic_read(&deferred_trigger_count);
    if (defer_all_probes) {
        driver_deferred_probe_add(dev);
        return -EPROBE_DEFER;
    }
    int ret = device_links_check_suppliers(dev);
    if (ret == -EPROBE_DEFER) {
        driver_deferred_probe_add(dev);
        // A supplier that bound since the count was read triggered before this device was
        // listed.
        if (local_trigger_count != atomic_read(&deferred_trigger_count))
            driver_deferred_probe_trigger();
    }
    if (ret)
        return ret;
    atomic_inc(&probe_count);
    // Managed resources are released as a set when a driver goes, so leftovers would be taken for
    // this driver's own.
    if (!list_empty(&dev->devres_head)) {
        dev_crit(dev, "Resources present before probing\n");
        // The suppliers were told a probe was coming; no probe comes.
        device_links_no_driver(dev);
        ret = -EBUSY;
        // Skips the failure cleanup, since dev->driver was not set and no links were made.
        goto done;
    }
    // Set before the calls below, because driver_sysfs_add and the cleanup read the driver from
    // the device.
    dev->driver = drv;
    if (dev->bus->dma_configure) {
        ret = dev->bus->dma_configure(dev);
        if (ret)
            goto probe_failed;
    }
    ret = driver_sysfs_add(dev);
    if (ret) {
        pr_err("%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
        ret = 0;
        goto probe_failed;
    }
    if (dev->pm_domain && dev->pm_domain->activate) {
        ret = dev->pm_domain->activate(dev);
        if (ret)
            goto probe_failed;
    }
    // The driver's own probe runs only when the bus has none. With neither, ret is still 0 from
    // the steps above and the device binds.
    if (dev->bus->probe)
        ret = dev->bus->probe(dev);
    else if (drv->probe)
        ret = drv->probe(dev);
    if (ret)
        goto probe_failed;
    // The probe has already succeeded here, so a failure must call remove before the common
    // cleanup.
    if (device_add_groups(dev, drv->dev_groups)) {
        dev_err(dev, "device_add_groups() failed\n");
        if (dev->bus->remove)
            dev->bus->remove(dev);
        else if (drv->remove)
            drv->remove(dev);
        ret = 0;
        goto probe_failed;
    }
    if (dev->pm_domain && dev->pm_domain->sync)
        dev->pm_domain->sync(dev);
    driver_bound(dev);
    ret = 1;
    goto done;

probe_failed:
    bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
    driver_unbound_cleanup(dev);
    switch (ret) {
    case -EPROBE_DEFER:
        driver_deferred_probe_add(dev);
        // A trigger during the probe may have come before this device was listed.
        if (local_trigger_count != atomic_read(&deferred_trigger_count))
            driver_deferred_probe_trigger();
        break;
    // The driver found nothing it can handle, which is an ordinary outcome and is not logged.
    case -ENODEV:
    case -ENXIO:
        break;
    default:
        pr_warn("%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
    }
    // Failure is not fatal to the walk: the next driver may try.
    ret = 0;
done:
    // Lowered before the wake-up, because a woken waiter checks the count again.
    atomic_dec(&probe_count);
    wake_up_all(&probe_waitqueue);
    return ret;
}

// Carries one walk over a bus's drivers: the caller sets the first three fields, and the callback
// reports through have_async.
struct attach_data {
    device* dev;
    bool check_async;  // walk only drivers whose preference equals want_async
    bool want_async;
    bool have_async;   // an asynchronous driver matched
};

// Whether the driver should probe the device: 1 on a match, 0 for none (a match that must
// wait puts the device on the deferred list), or the bus's negative error.
int match_or_defer(driver* drv, device* dev)
{
    int ret = driver_match_device(drv, dev);
    if (ret == -EPROBE_DEFER) {
        driver_deferred_probe_add(dev);
        return 0;
    }
    return ret < 0 ? ret : ret != 0;
}

// Called for each driver on the bus; any non-zero result ends the walk. So a match that fails to
// probe, returning 0, moves on to the next driver, while 1 means bound.
int device_attach_driver_one(driver* drv, void* data)
{
    attach_data* d = static_cast<attach_data*>(data);
    device* dev = d->dev;
    int ret = match_or_defer(drv, dev);
    if (ret <= 0)
        return ret;
    bool async_allowed = driver_allows_async_probing(drv);
    // Noted before the filter below. In a first pass with want_async false, an asynchronous driver
    // is skipped but still leaves this mark, and that tells device_attach_internal to schedule the
    // second pass.
    if (async_allowed)
        d->have_async = true;
    if (d->check_async && async_allowed != d->want_async)
        return 0;
    return driver_probe_device(drv, dev);
}

// The second pass, trying only the asynchronous drivers. It owns the reference taken when it was
// scheduled and drops it at the end.
void device_attach_async_helper(void* data, async_cookie_t)
{
    device* dev = static_cast<device*>(data);
    {
        device_lock_guard g(dev);
        // The device may have been removed or bound between scheduling and this point, so both are
        // checked under the lock.
        if (!device_is_dead(dev) && !dev->driver) {
            attach_data d = {dev, true, true, false};
            bus_for_each_drv(dev->bus, nullptr, &d, device_attach_driver_one);
        }
    }
    put_device(dev);
}

// Returns 1 if the device is bound, 0 if no driver took it or the rest was left to the
// asynchronous pass, or a negative error.
int device_attach_internal(device* dev, bool allow_async)
{
    int ret = 0;
    bool async = false;
    {
        device_lock_guard g(dev);
        if (device_is_dead(dev))
            return 0;
        // A driver was chosen beforehand: unless the device is already on its list, it is bound
        // without a probe.
        if (dev->driver) {
            if (klist_node_attached(&dev->p->knode_driver))
                return 1;
            ret = device_bind_driver(dev);
            if (ret == 0)
                return 1;
            dev->driver = nullptr;
            return 0;
        }
        // With allow_async false the filter is off, so asynchronous drivers are probed here as
        // well.
        attach_data d = {dev, allow_async, false, false};
        ret = bus_for_each_drv(dev->bus, nullptr, &d, device_attach_driver_one);
        if (!ret && allow_async && d.have_async) {
            get_device(dev);
            async = true;
        }
    }
    // Scheduled only after the lock is released: a call that cannot be queued runs at once, and
    // the helper takes the same lock.
    if (async)
        (void)async_schedule(device_attach_async_helper, dev);
    return ret;
}

void driver_attach_async_helper(void* data, async_cookie_t)
{
    device* dev = static_cast<device*>(data);
    device* parent = dev->parent;
    bool lock_parent = parent && dev->bus->need_parent_lock;
    // The parent is locked before the device, here and in the other attach and release paths;
    // mixing the order could deadlock.
    if (lock_parent)
        device_lock(parent);
    {
        device_lock_guard g(dev);
        // The driver was left here by driver_attach_device_one. It is taken and cleared under the
        // lock, then used only if the device is still alive and unbound.
        driver* drv = dev->p->async_driver;
        dev->p->async_driver = nullptr;
        if (drv && !device_is_dead(dev) && !dev->driver)
            driver_probe_device(drv, dev);
    }
    if (lock_parent)
        device_unlock(parent);
    put_device(dev);
}

// Returns 0 whether or not the device bound, so the walk goes on to the bus's other devices. Only
// an error from matching stops it.
int driver_attach_device_one(device* dev, void* data)
{
    driver* drv = static_cast<driver*>(data);
    int ret = match_or_defer(drv, dev);
    if (ret <= 0)
        return ret;
    if (driver_allows_async_probing(drv)) {
        bool scheduled = false;
        {
            device_lock_guard g(dev);
            if (!dev->driver) {
                // Handed over to the helper, which drops it.
                get_device(dev);
                dev->p->async_driver = drv;
                scheduled = true;
            }
        }
        // Outside the lock for the same reason as in device_attach_internal.
        if (scheduled)
            (void)async_schedule(driver_attach_async_helper, dev);
        return 0;
    }
    device_driver_attach(drv, dev);
    return 0;
}


}  // namespace

// A bus without a match callback accepts every pairing.
int driver_match_device(driver* drv, device* dev) { return drv->bus->match ? drv->bus->match(dev, drv) : 1; }

// The driver's own preference decides first; the name list matters only for drivers that state
// none.
bool driver_allows_async_probing(driver* drv)
{
    switch (drv->probe_type) {
    case PROBE_PREFER_ASYNCHRONOUS:
        return true;
    case PROBE_FORCE_SYNCHRONOUS:
        return false;
    default:
        break;
    }
    // Whole entries only: "ser" does not select "serial".
    size_t len = strlen(drv->name);
    // For "ser,net" and the driver "net", the first entry has the right length but differs, p
    // steps past the comma, and the second entry ends at the terminator and matches.
    for (const char* p = async_probe_drv_names; *p;) {
        const char* end = strchrnul(p, ',');
        if (size_t(end - p) == len && !strncmp(p, drv->name, len))
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

int driver_probe_device(driver* drv, device* dev)
{
    if (!device_is_registered(dev))
        return -ENODEV;
    // Probe timing under initcall debugging waits for the clock; the result is the same.
    return really_probe(dev, drv);
}

// Binds without probing. The caller has set dev->driver and holds the lock; on failure the pointer
// stays set, and clearing it is left to the caller.
int device_bind_driver(device* dev)
{
    int ret = driver_sysfs_add(dev);
    if (!ret) {
        driver_bound(dev);
        return 0;
    }
    bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
    return ret;
}

int device_attach(device* dev) { return device_attach_internal(dev, false); }

void device_initial_probe(device* dev) { device_attach_internal(dev, true); }

int driver_attach(driver* drv) { return bus_for_each_dev(drv->bus, nullptr, drv, driver_attach_device_one); }

// Returns 1 when the driver was bound. A result of 0 also covers a device that is dead or already
// has a driver.
int device_driver_attach(driver* drv, device* dev)
{
    device* parent = dev->parent;
    bool lock_parent = parent && dev->bus->need_parent_lock;
    if (lock_parent)
        device_lock(parent);
    int ret = 0;
    {
        device_lock_guard g(dev);
        if (!device_is_dead(dev) && !dev->driver)
            ret = driver_probe_device(drv, dev);
    }
    if (lock_parent)
        device_unlock(parent);
    return ret;
}

bool device_is_bound(device* dev) { return dev->p && klist_node_attached(&dev->p->knode_driver); }

// With drv null whatever driver is bound is released; otherwise nothing happens unless drv is the
// bound one. The parent is passed only for its lock, and null means that it is not taken.
void device_release_driver_internal(device* dev, driver* drv, device* parent)
{
    bool lock_parent = parent && dev->bus->need_parent_lock;
    if (lock_parent)
        device_lock(parent);
    device_lock(dev);
    if (!dev->driver || (drv && drv != dev->driver)) {
        device_unlock(dev);
        if (lock_parent)
            device_unlock(parent);
        return;
    }
    drv = dev->driver;
    // Consumers go first. Their unbinding takes their own locks (and maybe this device's
    // parent's), so ours are let go meanwhile.
    while (device_links_busy(dev)) {
        device_unlock(dev);
        if (lock_parent)
            device_unlock(parent);
        device_links_unbind_consumers(dev);
        if (lock_parent)
            device_lock(parent);
        device_lock(dev);
        // While the locks were open the device may have been unbound or given another driver, and
        // then there is nothing left to release here.
        if (dev->driver != drv) {
            device_unlock(dev);
            if (lock_parent)
                device_unlock(parent);
            return;
        }
    }
    // The links go while dev->driver is still set, since the function finds the driver's directory
    // through it.
    driver_sysfs_remove(dev);
    bus_notify(dev, BUS_NOTIFY_UNBIND_DRIVER);
    device_remove_groups(dev, drv->dev_groups);
    if (dev->bus && dev->bus->remove)
        dev->bus->remove(dev);
    else if (drv->remove)
        drv->remove(dev);
    device_links_driver_cleanup(dev);
    // Managed resources outlast the remove callback, which may still be using them.
    devres_release_device(dev);
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
    if (dev->pm_domain && dev->pm_domain->dismiss)
        dev->pm_domain->dismiss(dev);
    dev->power.driver_flags = 0;
    // driver_bound refuses a device whose node is attached, so the node must come off before the
    // next bind.
    klist_remove(&dev->p->knode_driver);
    bus_notify(dev, BUS_NOTIFY_UNBOUND_DRIVER);
    kobject_uevent(&dev->kobj, UEVENT_UNBIND);
    device_unlock(dev);
    if (lock_parent)
        device_unlock(parent);
}

// Passes no parent, so the parent's lock is not taken even on a bus that needs it;
// device_driver_detach does pass it.
void device_release_driver(device* dev) { device_release_driver_internal(dev, nullptr, nullptr); }

void device_driver_detach(device* dev) { device_release_driver_internal(dev, nullptr, dev->parent); }

void driver_unbind_all_devices(driver* drv)
{
    // A probe still scheduled could bind a device after the loop below has found none left.
    if (driver_allows_async_probing(drv))
        async_synchronize_full();
    for (;;) {
        device* dev = nullptr;
        {
            // Newest first. A node an iterator still holds stays listed after its device
            // was unbound; it is skipped, or this loop would never end.
            spin_lock_irqsave_guard g(&drv->p->klist_devices.k_lock);
            for (list_head* pos = drv->p->klist_devices.list.prev; pos != &drv->p->klist_devices.list;
                 pos = pos->prev) {
                device* d = to_device_private_driver(container_of(pos, &klist_node::n_node))->device;
                if (d->driver == drv) {
                    // Referenced under the spinlock so the device cannot vanish. The unbinding
                    // itself takes sleeping locks and so happens after the spinlock is released.
                    dev = get_device(d);
                    break;
                }
            }
        }
        if (!dev)
            return;
        // Passing drv makes this a no-op if the device has changed drivers since it was picked.
        device_release_driver_internal(dev, drv, dev->parent);
        put_device(dev);
    }
}

void driver_deferred_probe_add(device* dev)
{
    mutex_guard m(&deferred_probe_mutex);
    // A device already on either list keeps its place, so repeated deferrals do not duplicate it.
    if (list_empty(&dev->p->deferred_probe))
        list_push_back(&dev->p->deferred_probe, &deferred_probe_pending_list);
}

void driver_deferred_probe_del(device* dev)
{
    // Without private data there is no list node, so the device cannot be listed.
    if (!dev->p)
        return;
    mutex_guard m(&deferred_probe_mutex);
    if (!list_empty(&dev->p->deferred_probe))
        list_unlink_init(&dev->p->deferred_probe);
}

void driver_deferred_probe_trigger()
{
    if (!driver_deferred_probe_enable)
        return;
    {
        mutex_guard m(&deferred_probe_mutex);
        // Raised under the mutex that driver_deferred_probe_add also takes. A prober that lists
        // its device after this splice therefore sees a changed count and triggers again.
        atomic_inc(&deferred_trigger_count);
        list_join_back_init(&deferred_probe_pending_list, &deferred_probe_active_list);
    }
    schedule_work(&deferred_probe_work);
}

// Shows only the pending list; devices already moved to the active list for a retry do not appear.
int deferred_devs_show(seq_file* s, void*)
{
    mutex_guard m(&deferred_probe_mutex);
    for (device_private* p : list_entries(&deferred_probe_pending_list, &device_private::deferred_probe))
        seq_printf(s, "%s\n", dev_name(p->device));
    return 0;
}

ssize_t deferred_devices_show(char* buf, size_t size)
{
    seq_file s{};
    s.buf = buf;
    s.size = size;
    (void)deferred_devs_show(&s, nullptr);
    // The count is capped at the buffer's size, so the caller is not told of more bytes than it
    // has.
    return ssize_t(s.count < size ? s.count : size);
}

namespace {

int deferred_devs_open(inode* in, filp* file) { return single_open(file, deferred_devs_show, in->i_private); }

const file_operations deferred_devs_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = deferred_devs_open,
    .release = single_release,
};

int deferred_probe_debugfs_init()
{
    (void)debugfs_create_file("devices_deferred", 0444, nullptr, nullptr, &deferred_devs_fops);
    return 0;
}

}  // namespace

late_initcall(deferred_probe_debugfs_init);

// Waits in three steps: for queued retries, for probes running in other threads, and then for
// asynchronous calls.
void wait_for_device_probe()
{
    flush_work(&deferred_probe_work);
    // A probe may be running in another thread (a driver registered from a kernel thread, a
    // device added by a worker): it ends before the wait does. A probe on the waiter's own
    // call stack would never end; the device links' unbinding, reached from a probe, checks.
    wait_event(&probe_waitqueue, [] { return atomic_read(&probe_count) == 0; });
    async_synchronize_full();
}

void device_block_probing()
{
    // Set before waiting: probes that start from now on are deferred, so the wait has only the
    // earlier ones to outlast.
    defer_all_probes = true;
    wait_for_device_probe();
}

int driver_probing_idle_check() { return atomic_read(&probe_count) ? -EBUSY : 0; }

// Runs when the deferred-probe timeout expires: one last retry, then a report of what is
// still waiting.
void deferred_probe_timeout_work_func(work_item*)
{
    deferred_probe_timeout = 0;
    driver_deferred_probe_trigger();
    // Must finish before the mutex is taken below, since the retry work needs the same mutex.
    flush_work(&deferred_probe_work);
    mutex_guard m(&deferred_probe_mutex);
    for (device_private* p : list_entries(&deferred_probe_pending_list, &device_private::deferred_probe))
        dev_info(p->device, "deferred probe pending\n");
}

int deferred_probe_initcall()
{
    // Earlier triggers did nothing, so the first one below picks up every device that was deferred
    // until now.
    driver_deferred_probe_enable = true;
    driver_deferred_probe_trigger();
    flush_work(&deferred_probe_work);
    initcalls_done = true;
    // Drivers that waited for the end of the initcalls get their second chance.
    driver_deferred_probe_trigger();
    flush_work(&deferred_probe_work);
    // The option is in seconds and the delay in jiffies: 10 becomes 10 * HZ.
    if (deferred_probe_timeout > 0) {
        INIT_DELAYED_WORK(&deferred_probe_timeout_work, deferred_probe_timeout_work_func);
        (void)schedule_delayed_work(&deferred_probe_timeout_work,
                                    static_cast<unsigned long>(deferred_probe_timeout) * HZ);
    }
    return 0;
}
late_initcall(deferred_probe_initcall);

int deferred_probe_timeout_option(char* text)
{
    int timeout;
    // Text that is not a number leaves the earlier value in place.
    if (!kstrtoint(text, 10, &timeout))
        deferred_probe_timeout = timeout;
    return 1;
}

int driver_async_probe_option(char* text)
{
    // The terminator needs a byte, so 255 characters fit. A longer list is warned about and cut,
    // and a name cut short no longer matches its driver.
    if (strlen(text) >= sizeof(async_probe_drv_names))
        pr_warn("Too long list of driver names for 'driver_async_probe'!\n");
    strlcpy(async_probe_drv_names, text, sizeof(async_probe_drv_names));
    return 0;
}

}  // namespace varnu
