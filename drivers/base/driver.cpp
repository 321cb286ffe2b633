// Drivers: registration on their bus, the driver directory and its files, lookups and
// iteration over bound devices; and the system-core operations list.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/start.h>
#include <varnu/string.h>
#include <varnu/syscore_ops.h>
#include <varnu/sysfs.h>

#include "base.h"

namespace varnu {

namespace {

driver_attribute* to_drv_attr(attribute* attr) { return container_of(attr, &driver_attribute::attr); }

ssize_t drv_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    driver_attribute* da = to_drv_attr(attr);
    return da->show ? da->show(to_driver_private(kobj)->driver, buf) : -EIO;
}

ssize_t drv_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    driver_attribute* da = to_drv_attr(attr);
    return da->store ? da->store(to_driver_private(kobj)->driver, buf, count) : -EIO;
}

const sysfs_ops driver_sysfs_ops = {
    .show = drv_attr_show,
    .store = drv_attr_store,
};

void driver_release(kobject* kobj) { kfree(to_driver_private(kobj)); }

const ktype driver_ktype = {
    .release = driver_release,
    .sysfs_ops = &driver_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
    .get_ownership = nullptr,
};

ssize_t driver_uevent_store(driver* drv, const char* buf, size_t count)
{
    int rc = kobject_send_synthetic_uevent(&drv->p->kobj, buf, count);
    return rc ? rc : ssize_t(count);
}

ssize_t bind_store(driver* drv, const char* buf, size_t count)
{
    bus_type* bus = bus_get(drv->bus);
    if (!bus)
        return -ENODEV;
    ssize_t err = -ENODEV;
    device* dev = bus_find_device_by_name(bus, nullptr, buf);
    if (dev && !dev->driver && driver_match_device(drv, dev)) {
        int ret = device_driver_attach(drv, dev);
        err = ret > 0 ? ssize_t(count) : ret == 0 ? -ENODEV : ret;
    }
    put_device(dev);
    bus_put(bus);
    return err;
}

ssize_t unbind_store(driver* drv, const char* buf, size_t count)
{
    bus_type* bus = bus_get(drv->bus);
    if (!bus)
        return -ENODEV;
    ssize_t err = -ENODEV;
    device* dev = bus_find_device_by_name(bus, nullptr, buf);
    if (dev && dev->driver == drv) {
        device_driver_detach(dev);
        err = ssize_t(count);
    }
    put_device(dev);
    bus_put(bus);
    return err;
}

const driver_attribute driver_attr_uevent = {{"uevent", 0200}, nullptr, driver_uevent_store};
const driver_attribute driver_attr_bind = {{"bind", 0200}, nullptr, bind_store};
const driver_attribute driver_attr_unbind = {{"unbind", 0200}, nullptr, unbind_store};

int add_bind_files(driver* drv)
{
    int ret = driver_create_file(drv, &driver_attr_unbind);
    if (ret)
        return ret;
    ret = driver_create_file(drv, &driver_attr_bind);
    if (ret)
        driver_remove_file(drv, &driver_attr_unbind);
    return ret;
}

void remove_bind_files(driver* drv)
{
    driver_remove_file(drv, &driver_attr_bind);
    driver_remove_file(drv, &driver_attr_unbind);
}

device* next_bound_device(klist_iter* i)
{
    klist_node* n = klist_next(i);
    return n ? to_device_private_driver(n)->device : nullptr;
}

DEFINE_MUTEX(syscore_ops_lock);
list_head syscore_ops_list = list_head_init(syscore_ops_list);

}  // namespace

int bus_add_driver(driver* drv)
{
    bus_type* bus = bus_get(drv->bus);
    if (!bus)
        return -EINVAL;
    driver_private* priv = static_cast<driver_private*>(kzalloc(sizeof(*priv), GFP_KERNEL));
    if (!priv) {
        bus_put(bus);
        return -ENOMEM;
    }
    klist_init(&priv->klist_devices, nullptr, nullptr);
    priv->driver = drv;
    drv->p = priv;
    priv->kobj.kset = bus->p->drivers_kset;
    int error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
    if (error)
        goto out_unregister;
    klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
    if (bus->p->drivers_autoprobe) {
        error = driver_attach(drv);
        if (error) {
            klist_remove(&priv->knode_bus);
            goto out_unregister;
        }
    }
    driver_module_link(drv->owner, drv);
    if (driver_create_file(drv, &driver_attr_uevent))
        pr_err("%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
    if (sysfs_create_groups(&priv->kobj, bus->drv_groups))
        pr_err("%s: driver_create_groups(%s) failed\n", "bus_add_driver", drv->name);
    if (!drv->suppress_bind_attrs && add_bind_files(drv))
        pr_err("%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
    return 0;

out_unregister:
    kobject_put(&priv->kobj);
    drv->p = nullptr;
    bus_put(bus);
    return error;
}

void bus_unlink_driver(driver* drv)
{
    if (!drv->bus)
        return;
    if (!drv->suppress_bind_attrs)
        remove_bind_files(drv);
    sysfs_remove_groups(&drv->p->kobj, drv->bus->drv_groups);
    driver_remove_file(drv, &driver_attr_uevent);
    klist_remove(&drv->p->knode_bus);
    driver_unbind_all_devices(drv);
    driver_module_unlink(drv);
    kobject_put(&drv->p->kobj);
    drv->p = nullptr;
    bus_put(drv->bus);
}

int driver_register(driver* drv)
{
    if (!drv->bus || !drv->bus->p) {
        pr_err("Driver '%s' was unable to register with bus_type '%s' because the bus was not initialized.\n",
               drv->name, drv->bus ? drv->bus->name : "(null)");
        return -EINVAL;
    }
    if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
        (drv->bus->shutdown && drv->shutdown))
        pr_warn("Driver '%s' needs updating - please use bus_type methods\n", drv->name);
    if (driver_find(drv->name, drv->bus)) {
        pr_err("Error: Driver '%s' is already registered, aborting...\n", drv->name);
        return -EBUSY;
    }
    int ret = bus_add_driver(drv);
    if (ret)
        return ret;
    ret = sysfs_create_groups(&drv->p->kobj, drv->groups);
    if (ret) {
        bus_unlink_driver(drv);
        return ret;
    }
    kobject_uevent(&drv->p->kobj, UEVENT_ADD);
    return 0;
}

void driver_unregister(driver* drv)
{
    if (!drv || !drv->p) {
        WARN(1, "Unexpected driver unregister!\n");
        return;
    }
    sysfs_remove_groups(&drv->p->kobj, drv->groups);
    bus_unlink_driver(drv);
}

driver* driver_find(const char* name, bus_type* bus)
{
    if (!bus || !bus->p)
        return nullptr;
    kobject* k = kset_find_obj(bus->p->drivers_kset, name);
    if (!k)
        return nullptr;
    driver_private* priv = to_driver_private(k);
    kobject_put(k);  // the driver stays registered while the caller may use it
    return priv->driver;
}

int driver_create_file(driver* drv, const driver_attribute* attr)
{
    if (!drv || !drv->p)
        return -EINVAL;
    return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(driver* drv, const driver_attribute* attr)
{
    if (drv && drv->p)
        sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_attr_groups(driver* drv, const attribute_group** groups)
{
    if (drv && drv->p)
        sysfs_remove_groups(&drv->p->kobj, groups);
}

int driver_for_each_device(driver* drv, device* start, void* data, int (*fn)(device* dev, void* data))
{
    if (!drv || !drv->p)
        return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&drv->p->klist_devices, &i, start && start->p ? &start->p->knode_driver : nullptr);
    int error = 0;
    while (device* dev = next_bound_device(&i)) {
        error = fn(dev, data);
        if (error)
            break;
    }
    klist_iter_exit(&i);
    return error;
}

device* driver_find_device(driver* drv, device* start, const void* data, int (*match)(device* dev, const void* data))
{
    if (!drv || !drv->p)
        return nullptr;
    klist_iter i;
    klist_iter_init_node(&drv->p->klist_devices, &i, start && start->p ? &start->p->knode_driver : nullptr);
    device* found = nullptr;
    while (device* dev = next_bound_device(&i)) {
        if (match(dev, data) && get_device(dev)) {
            found = dev;
            break;
        }
    }
    klist_iter_exit(&i);
    return found;
}

void register_syscore_ops(syscore_ops* ops)
{
    mutex_guard m(&syscore_ops_lock);
    list_push_back(&ops->node, &syscore_ops_list);
}

void unregister_syscore_ops(syscore_ops* ops)
{
    mutex_guard m(&syscore_ops_lock);
    list_unlink_init(&ops->node);
}

void syscore_run_shutdown()
{
    mutex_guard m(&syscore_ops_lock);
    for (syscore_ops* ops : list_entries_reverse(&syscore_ops_list, &syscore_ops::node)) {
        if (!ops->shutdown)
            continue;
        if (initcall_debug)
            pr_info("PM: Calling %pS\n", reinterpret_cast<void*>(ops->shutdown));
        ops->shutdown();
    }
}

// ---- "driver_override" files (the platform and SPI buses) ----

ssize_t driver_set_override(device* dev, char** override, const char* buf, size_t count)
{
    // One page, less the newline and the terminator.
    if (count > PAGE_SIZE_SYSFS - 2)
        return -EINVAL;
    const char* nl = static_cast<const char*>(memchr(buf, '\n', count));
    size_t len = nl ? size_t(nl - buf) : count;
    // Copied before the lock: the allocation may sleep.
    char* name = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    if (!name)
        return -ENOMEM;
    memcpy(name, buf, len);
    name[len] = 0;
    char* old;
    {
        device_lock_guard g(dev);
        old = *override;
        if (len) {
            *override = name;
        } else {
            *override = nullptr;
            kfree(name);
        }
    }
    kfree(old);
    return ssize_t(count);
}

}  // namespace varnu
