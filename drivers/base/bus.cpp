// Buses and subsystems: registration with the bus directory and its files, the device and
// driver lists, iteration and lookup, interfaces, and the bus side of adding devices.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/ktl/new.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "base.h"

namespace varnu {

// Gives a registered bus a subsys_private record, reached through bus->p, which carries its
// directories, lists, interfaces and notifier chain. bus_register builds it; bus_add_device links
// a device in, bus_probe_device then starts driver matching and calls the interfaces, and
// bus_remove_device undoes the joining. The record is counted through its kset: joined devices and
// registered interfaces hold references, and bus_release frees it and clears bus->p, so a null
// there means the bus is not registered. buses_init has to run before the first bus_register,
// which places new buses in bus_root_set.
kset* bus_root_set;
kset* system_root_set;

namespace {

bus_attribute* to_bus_attr(attribute* attr) { return container_of(attr, &bus_attribute::attr); }

ssize_t bus_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    bus_attribute* ba = to_bus_attr(attr);
    // An attribute without a show function reads as empty, since 0 bytes are reported.
    return ba->show ? ba->show(to_subsys_private(kobj)->bus, buf) : 0;
}

ssize_t bus_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    bus_attribute* ba = to_bus_attr(attr);
    return ba->store ? ba->store(to_subsys_private(kobj)->bus, buf, count) : 0;
}

const sysfs_ops bus_sysfs_ops = {
    .show = bus_attr_show,
    .store = bus_attr_store,
};

void bus_release(kobject* kobj)
{
    subsys_private* priv = to_subsys_private(kobj);
    // Copied out first, as priv is gone when the link is cleared. The bus_type itself is not freed
    // here and must outlive its record.
    bus_type* bus = priv->bus;
    kfree(priv);
    bus->p = nullptr;
}

const ktype bus_ktype = {
    .release = bus_release,
    .sysfs_ops = &bus_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
    .get_ownership = nullptr,
};

// A zero result drops the event, so within this set only objects of bus_ktype, the buses
// themselves, send uevents.
int bus_uevent_filter(kset*, kobject* kobj) { return kobj->ktype == &bus_ktype; }

const uevent_filter_ops bus_uevent_ops = {
    .filter = bus_uevent_filter,
    .name = nullptr,
    .uevent = nullptr,
};

ssize_t bus_uevent_store(bus_type* bus, const char* buf, size_t count)
{
    int rc = kobject_send_synthetic_uevent(&bus->p->subsys.kobj, buf, count);
    return rc ? rc : ssize_t(count);
}

ssize_t drivers_probe_store(bus_type* bus, const char* buf, size_t count)
{
    // The lookup compares with sysfs_streq, which ignores one trailing newline, so writing
    // "dev0\n" finds "dev0". It also takes a reference, dropped below.
    device* dev = bus_find_device_by_name(bus, nullptr, buf);
    if (!dev)
        return -ENODEV;
    ssize_t ret = count;
    // Just a negative result is a failure; zero or a positive one reports the whole write as
    // consumed.
    if (device_attach(dev) < 0)
        ret = -EINVAL;
    put_device(dev);
    return ret;
}

ssize_t drivers_autoprobe_show(bus_type* bus, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%d\n", int(bus->p->drivers_autoprobe));
}

ssize_t drivers_autoprobe_store(bus_type* bus, const char* buf, size_t count)
{
    // The first character decides: "0\n" and "01" switch probing off, while "1", "n" or an empty
    // write switch it on.
    bus->p->drivers_autoprobe = count && buf[0] == '0' ? 0 : 1;
    return ssize_t(count);
}

bus_attribute bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};
bus_attribute bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, drivers_probe_store};
bus_attribute bus_attr_drivers_autoprobe = {{"drivers_autoprobe", 0644}, drivers_autoprobe_show,
                                            drivers_autoprobe_store};

// A node on klist_devices pins its device, so a walk can use the current device without taking a
// reference, until it moves on.
void klist_devices_get(klist_node* n) { get_device(to_device_private_bus(n)->device); }
void klist_devices_put(klist_node* n) { put_device(to_device_private_bus(n)->device); }

device* next_device(klist_iter* i)
{
    klist_node* n = klist_next(i);
    return n ? to_device_private_bus(n)->device : nullptr;
}

driver* next_driver(klist_iter* i)
{
    klist_node* n = klist_next(i);
    return n ? container_of(n, &driver_private::knode_bus)->driver : nullptr;
}

int match_name(device* dev, const void* data) { return sysfs_streq(dev_name(dev), static_cast<const char*>(data)); }

void system_root_device_release(device* dev) { kfree(dev); }

int subsys_register(bus_type* subsys, const attribute_group** groups, kobject* parent_of_root)
{
    int err = bus_register(subsys);
    if (err)
        return err;
    void* mem = kzalloc(sizeof(device), GFP_KERNEL);
    if (!mem) {
        bus_unregister(subsys);
        return -ENOMEM;
    }
    device* dev = new (mem) device;
    err = dev_set_name(dev, "%s", subsys->name);
    if (err) {
        // The device has not been through device_register yet, so it has no working reference
        // count and is freed directly.
        kfree(dev);
        bus_unregister(subsys);
        return err;
    }
    dev->kobj.parent = parent_of_root;
    dev->groups = groups;
    dev->release = system_root_device_release;
    err = device_register(dev);
    if (err) {
        // Once device_register has run, even without success, the memory belongs to the reference
        // count: the put frees it through system_root_device_release.
        put_device(dev);
        bus_unregister(subsys);
        return err;
    }
    subsys->dev_root = dev;
    return 0;
}

void call_interfaces(bus_type* bus, device* dev, bool add)
{
    // Held across the callbacks, so an interface cannot be unlinked in the middle of the loop. A
    // callback must therefore not register or unregister an interface on the same bus.
    mutex_guard m(&bus->p->mutex);
    for (list_head* pos : list_links(&bus->p->interfaces)) {
        subsys_interface* sif = container_of(pos, &subsys_interface::node);
        if (add && sif->add_dev)
            sif->add_dev(dev, sif);
        else if (!add && sif->remove_dev)
            sif->remove_dev(dev, sif);
    }
}

}  // namespace

// Gives null for a null or unregistered bus; otherwise the caller owes a bus_put.
bus_type* bus_get(bus_type* bus)
{
    if (bus && bus->p) {
        kset_get(&bus->p->subsys);
        return bus;
    }
    return nullptr;
}

void bus_put(bus_type* bus)
{
    if (bus && bus->p)
        kset_put(&bus->p->subsys);
}

void bus_notify(device* dev, unsigned long event)
{
    if (dev->bus && dev->bus->p)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, event, dev);
}

int bus_register(bus_type* bus)
{
    subsys_private* priv = static_cast<subsys_private*>(kzalloc(sizeof(*priv), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    priv->bus = bus;
    // Set this early because bus_create_file goes through bus_get, which would refuse the bus
    // while p is null.
    bus->p = priv;
    blocking_notifier_head_init(&priv->bus_notifier);

    int retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
    if (retval)
        goto out;
    priv->subsys.kobj.kset = bus_root_set;
    priv->subsys.kobj.ktype = &bus_ktype;
    priv->drivers_autoprobe = 1;
    retval = kset_register(&priv->subsys);
    if (retval)
        goto out;

    retval = bus_create_file(bus, &bus_attr_uevent);
    if (retval)
        goto bus_uevent_fail;
    priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
    if (!priv->devices_kset) {
        retval = -ENOMEM;
        goto bus_devices_fail;
    }
    priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
    if (!priv->drivers_kset) {
        retval = -ENOMEM;
        goto bus_drivers_fail;
    }
    list_init(&priv->interfaces);
    mutex_init(&priv->mutex);
    klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
    // Without get and put functions, nodes on this list hold no reference on their drivers, unlike
    // those on klist_devices.
    klist_init(&priv->klist_drivers, nullptr, nullptr);

    // Comes after the klists are set up, because a write to this file walks klist_devices at once.
    retval = bus_create_file(bus, &bus_attr_drivers_probe);
    if (retval)
        goto bus_probe_files_fail;
    retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
    if (retval) {
        bus_remove_file(bus, &bus_attr_drivers_probe);
        goto bus_probe_files_fail;
    }
    retval = sysfs_create_groups(&priv->subsys.kobj, bus->bus_groups);
    if (retval)
        goto bus_groups_fail;
    return 0;

// The labels undo the steps in reverse: a failure jumps to the label for the last step that
// succeeded and falls through the rest.
bus_groups_fail:
    bus_remove_file(bus, &bus_attr_drivers_autoprobe);
    bus_remove_file(bus, &bus_attr_drivers_probe);
bus_probe_files_fail:
    kset_unregister(priv->drivers_kset);
bus_drivers_fail:
    kset_unregister(priv->devices_kset);
bus_devices_fail:
    bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
    // The set's release frees the private record and clears the link.
    kset_unregister(&priv->subsys);
    return retval;
out:
    kfree_const(priv->subsys.kobj.name);
    kfree(priv);
    bus->p = nullptr;
    return retval;
}

void bus_unregister(bus_type* bus)
{
    if (bus->dev_root) {
        device_unregister(bus->dev_root);
        bus->dev_root = nullptr;
    }
    sysfs_remove_groups(&bus->p->subsys.kobj, bus->bus_groups);
    bus_remove_file(bus, &bus_attr_drivers_autoprobe);
    bus_remove_file(bus, &bus_attr_drivers_probe);
    kset_unregister(bus->p->drivers_kset);
    kset_unregister(bus->p->devices_kset);
    bus_remove_file(bus, &bus_attr_uevent);
    // Drops the reference from registration. bus->p stays set until the other holders, such as
    // joined devices, have put theirs and bus_release runs.
    kset_unregister(&bus->p->subsys);
}

int bus_register_notifier(bus_type* bus, notifier_block* nb)
{
    return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(bus_type* bus, notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

int bus_create_file(bus_type* bus, bus_attribute* attr)
{
    // The reference keeps the record in place during the sysfs call; a bus that is not registered
    // gives -EINVAL.
    if (!bus_get(bus))
        return -EINVAL;
    int error = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
    bus_put(bus);
    return error;
}

void bus_remove_file(bus_type* bus, bus_attribute* attr)
{
    if (bus_get(bus)) {
        sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
        bus_put(bus);
    }
}

kset* bus_get_kset(bus_type* bus) { return &bus->p->subsys; }
klist* bus_get_device_klist(bus_type* bus) { return &bus->p->klist_devices; }

int bus_for_each_dev(bus_type* bus, device* start, void* data, int (*fn)(device* dev, void* data))
{
    if (!bus || !bus->p)
        return -EINVAL;
    klist_iter i;
    // The walk begins with the device after start, or at the head when start is null or has no
    // private record. A nonzero result from fn ends it and is returned.
    klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
    int error = 0;
    while (device* dev = next_device(&i)) {
        error = fn(dev, data);
        if (error)
            break;
    }
    klist_iter_exit(&i);
    return error;
}

device* bus_find_device(bus_type* bus, device* start, const void* data, int (*match)(device* dev, const void* data))
{
    if (!bus || !bus->p)
        return nullptr;
    klist_iter i;
    klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
    device* found = nullptr;
    while (device* dev = next_device(&i)) {
        // This reference is for the caller, who must put it. It is taken before the iterator lets
        // go of the node, so the device cannot vanish in between.
        if (match(dev, data) && get_device(dev)) {
            found = dev;
            break;
        }
    }
    klist_iter_exit(&i);
    return found;
}

device* bus_find_device_by_name(bus_type* bus, device* start, const char* name)
{
    return bus_find_device(bus, start, name, match_name);
}

int bus_for_each_drv(bus_type* bus, driver* start, void* data, int (*fn)(driver* drv, void* data))
{
    if (!bus || !bus->p)
        return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&bus->p->klist_drivers, &i, start && start->p ? &start->p->knode_bus : nullptr);
    int error = 0;
    while (driver* drv = next_driver(&i)) {
        error = fn(drv, data);
        if (error)
            break;
    }
    klist_iter_exit(&i);
    return error;
}

int bus_add_device(device* dev)
{
    // On success the device keeps this reference until bus_remove_device. A device whose bus is
    // missing or unregistered returns 0 without joining anything.
    bus_type* bus = bus_get(dev->bus);
    if (!bus)
        return 0;
    int error = device_add_groups(dev, bus->dev_groups);
    if (error)
        goto out_put;
    error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_groups;
    error = sysfs_create_link(&dev->kobj, &bus->p->subsys.kobj, "subsystem");
    if (error)
        goto out_subsys;
    // Joins last, so a walk over the bus meets the device only after its groups and links exist.
    klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
    return 0;
out_subsys:
    sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_groups:
    device_remove_groups(dev, bus->dev_groups);
out_put:
    bus_put(dev->bus);
    return error;
}

// A device added before its bus was registered never joined it (bus_add_device): there is
// nothing to probe, and nothing to take away even once the bus exists.
void bus_probe_device(device* dev)
{
    bus_type* bus = dev->bus;
    if (!bus || !bus->p)
        return;
    if (bus->p->drivers_autoprobe)
        device_initial_probe(dev);
    call_interfaces(bus, dev, true);
}

void bus_remove_device(device* dev)
{
    bus_type* bus = dev->bus;
    // An unattached node marks a device that never joined and so holds no bus reference; going on
    // would put one that belongs to somebody else.
    if (!bus || !bus->p || !klist_node_attached(&dev->p->knode_bus))
        return;
    call_interfaces(bus, dev, false);
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
    device_remove_groups(dev, bus->dev_groups);
    // Leaves the list before the driver is released, so a walk that starts later cannot find the
    // device and bind it again.
    if (klist_node_attached(&dev->p->knode_bus))
        klist_del(&dev->p->knode_bus);
    device_release_driver(dev);
    bus_put(dev->bus);
}

void subsys_dev_iter_init(subsys_dev_iter* iter, bus_type* subsys, device* start, const device_kind* type)
{
    klist_iter_init_node(&subsys->p->klist_devices, &iter->ki, start && start->p ? &start->p->knode_bus : nullptr);
    iter->type = type;
}

// A null type accepts every device. The iterator's hold on the returned device ends with the next
// call or with subsys_dev_iter_exit, so a caller who keeps it longer needs a reference.
device* subsys_dev_iter_next(subsys_dev_iter* iter)
{
    while (device* dev = next_device(&iter->ki)) {
        if (!iter->type || iter->type == dev->type)
            return dev;
    }
    return nullptr;
}

void subsys_dev_iter_exit(subsys_dev_iter* iter) { klist_iter_exit(&iter->ki); }

device* subsys_find_device_by_id(bus_type* subsys, unsigned id, device* hint)
{
    if (!subsys)
        return nullptr;
    klist_iter i;
    // Tries just the device that follows the hint: with ids in list order, a hint with id 3 finds
    // id 4 in one step. On a miss the whole list is searched from the head.
    if (hint && hint->p) {
        klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->p->knode_bus);
        device* dev = next_device(&i);
        if (dev && dev->id == id && get_device(dev)) {
            klist_iter_exit(&i);
            return dev;
        }
        klist_iter_exit(&i);
    }
    klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
    while (device* dev = next_device(&i)) {
        if (dev->id == id && get_device(dev)) {
            klist_iter_exit(&i);
            return dev;
        }
    }
    klist_iter_exit(&i);
    return nullptr;
}

int subsys_interface_register(subsys_interface* sif)
{
    if (!sif || !sif->subsys)
        return -ENODEV;
    // Kept until subsys_interface_unregister puts it, so the record outlasts the interface's place
    // on its list.
    bus_type* subsys = bus_get(sif->subsys);
    if (!subsys)
        return -EINVAL;
    mutex_guard m(&subsys->p->mutex);
    list_push_back(&sif->node, &subsys->p->interfaces);
    // Devices already on the bus are replayed to the new interface; later ones reach it through
    // bus_probe_device. The mutex is held here as well, so add_dev must not take it.
    if (sif->add_dev) {
        subsys_dev_iter iter;
        subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
        while (device* dev = subsys_dev_iter_next(&iter))
            sif->add_dev(dev, sif);
        subsys_dev_iter_exit(&iter);
    }
    return 0;
}

void subsys_interface_unregister(subsys_interface* sif)
{
    if (!sif || !sif->subsys)
        return;
    bus_type* subsys = sif->subsys;
    {
        mutex_guard m(&subsys->p->mutex);
        // Unlinking and the remove_dev calls share one hold of the mutex, so call_interfaces
        // cannot reach an interface that is halfway out.
        list_unlink_init(&sif->node);
        if (sif->remove_dev) {
            subsys_dev_iter iter;
            subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
            while (device* dev = subsys_dev_iter_next(&iter))
                sif->remove_dev(dev, sif);
            subsys_dev_iter_exit(&iter);
        }
    }
    // Placed after the guard's scope because this put may free the record, and the mutex lives
    // inside it.
    bus_put(subsys);
}

int subsys_system_register(bus_type* subsys, const attribute_group** groups)
{
    return subsys_register(subsys, groups, &system_root_set->kobj);
}

int subsys_virtual_register(bus_type* subsys, const attribute_group** groups)
{
    kobject* virtual_dir = virtual_device_parent(nullptr);
    if (!virtual_dir)
        return -ENOMEM;
    return subsys_register(subsys, groups, virtual_dir);
}

namespace {
int bus_rescan_devices_helper(device* dev, void*)
{
    if (dev->driver)
        return 0;
    // Remembered in a variable so that the unlock matches the lock. The parent is locked before
    // device_attach and stays locked until it returns.
    bool lock_parent = dev->parent && dev->bus->need_parent_lock;
    if (lock_parent)
        device_lock(dev->parent);
    int ret = device_attach(dev);
    if (lock_parent)
        device_unlock(dev->parent);
    // Positive results become 0 because bus_for_each_dev stops at any nonzero value: a 1 passed
    // through would end the rescan at the first device bound.
    return ret < 0 ? ret : 0;
}
}  // namespace

int bus_rescan_devices(bus_type* bus) { return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_devices_helper); }

int device_reprobe(device* dev)
{
    // The helper skips a device that has a driver, so the old one must be detached before a new
    // match is tried.
    if (dev->driver)
        device_driver_detach(dev);
    return bus_rescan_devices_helper(dev, nullptr);
}

// Insertion sort into a temporary list. With keys 3, 1, 2 it grows as 3, then 1 3, then 1 2 3. As
// the test is <= 0, a device goes in front of an equal one, so equal devices end in reverse order.
void bus_sort_breadthfirst(bus_type* bus, int (*compare)(const device* a, const device* b))
{
    klist* devices = bus_get_device_klist(bus);
    list_head sorted;
    list_init(&sorted);
    // Held for the whole sort with interrupts off, so compare must not sleep or touch this klist.
    spin_lock_irqsave_guard g(&devices->k_lock);
    while (!list_empty(&devices->list)) {
        list_head* first = devices->list.next;
        device* dev = to_device_private_bus(container_of(first, &klist_node::n_node))->device;
        list_head* pos = &sorted;
        for (list_head* at = sorted.next; at != &sorted; at = at->next) {
            device* b = to_device_private_bus(container_of(at, &klist_node::n_node))->device;
            if (compare(dev, b) <= 0) {
                pos = at;
                break;
            }
        }
        list_move_back(first, pos);  // before `pos`, or at the end
    }
    // The nodes must return before the function ends, since the head of the sorted list is on the
    // stack.
    list_join_front_init(&sorted, &devices->list);
}

int buses_init()
{
    bus_root_set = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
    if (!bus_root_set)
        return -ENOMEM;
    // device_root_set must exist by now, because the "system" directory is created beneath it.
    system_root_set = kset_create_and_add("system", nullptr, &device_root_set->kobj);
    if (!system_root_set)
        return -ENOMEM;
    return 0;
}

}  // namespace varnu
