// Device classes: registration of the /sys/class directories and their files, the class's
// device list with iteration and lookup, class interfaces, and compatibility directories.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

#include "base.h"

namespace varnu {

kset* class_root_set;

namespace {

class_attribute* to_class_attr(attribute* attr) { return container_of(attr, &class_attribute::attr); }

ssize_t class_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    class_attribute* ca = to_class_attr(attr);
    subsys_private* cp = to_subsys_private(kobj);
    return ca->show ? ca->show(cp->class_, ca, buf) : -EIO;
}

ssize_t class_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    class_attribute* ca = to_class_attr(attr);
    subsys_private* cp = to_subsys_private(kobj);
    return ca->store ? ca->store(cp->class_, ca, buf, count) : -EIO;
}

const sysfs_ops class_sysfs_ops = {
    .show = class_attr_show,
    .store = class_attr_store,
};

void class_release(kobject* kobj)
{
    subsys_private* cp = to_subsys_private(kobj);
    device_class* cls = cp->class_;
    if (cls) {
        // The class's own release may free the class record, so unlink it first.
        cls->p = nullptr;
        if (cls->class_release)
            cls->class_release(cls);
    }
    kfree(cp);
}

// A class unlinked by a failed registration has no namespace type to offer any more.
const kobject_ns_ops* class_child_ns_type(kobject* kobj)
{
    device_class* cls = to_subsys_private(kobj)->class_;
    return cls ? cls->ns_type : nullptr;
}

const ktype class_ktype = {
    .release = class_release,
    .sysfs_ops = &class_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = class_child_ns_type,
    .namespace_ = nullptr,
    .get_ownership = nullptr,
};

// The glue-directory set is never added to sysfs: it only collects the glue directories of
// the class so that device_add can find the one under a given parent. Its object is never
// released (its base reference stays with the private record).
const ktype glue_dirs_ktype = {
    .release = nullptr,
    .sysfs_ops = nullptr,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
    .get_ownership = nullptr,
};

device_private* to_device_private_class(klist_node* n) { return container_of(n, &device_private::knode_class); }

void klist_class_dev_get(klist_node* n) { get_device(to_device_private_class(n)->device); }
void klist_class_dev_put(klist_node* n) { put_device(to_device_private_class(n)->device); }

device_class* class_get(device_class* cls)
{
    if (cls && cls->p)
        kset_get(&cls->p->subsys);
    return cls;
}

void class_put(device_class* cls)
{
    if (cls && cls->p)
        kset_put(&cls->p->subsys);
}

void class_create_release(device_class* cls) { kfree(cls); }

// The iterator's start node: a device that was never added to the class has none.
klist_node* class_start_node(device* start) { return start && start->p ? &start->p->knode_class : nullptr; }

}  // namespace

int __class_register(device_class* cls, lock_class_key* key)
{
    subsys_private* cp = static_cast<subsys_private*>(kzalloc(sizeof(*cp), GFP_KERNEL));
    if (!cp)
        return -ENOMEM;
    klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
    list_init(&cp->interfaces);
    kobject_init(&cp->glue_dirs.kobj, &glue_dirs_ktype);
    list_init(&cp->glue_dirs.list);
    spin_lock_init(&cp->glue_dirs.list_lock);
    mutex_init(&cp->mutex);

    int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
    if (error) {
        kfree(cp);
        return error;
    }
    if (!cls->dev_kobj)
        cls->dev_kobj = dev_char_dir;

    cp->subsys.kobj.kset = class_root_set;
    cp->subsys.kobj.ktype = &class_ktype;
    cp->class_ = cls;
    cls->p = cp;
    error = kset_register(&cp->subsys);
    if (error) {
        kfree_const(cp->subsys.kobj.name);
        kfree(cp);
        cls->p = nullptr;
        return error;
    }

    class_get(cls);
    error = sysfs_create_groups(&cp->subsys.kobj, cls->class_groups);
    class_put(cls);
    if (error) {
        // The caller still owns the class: its release must not run for a failed
        // registration, so the class is unlinked before the directory goes.
        cp->class_ = nullptr;
        cls->p = nullptr;
        kobject_del(&cp->subsys.kobj);
        kobject_put(&cp->subsys.kobj);
        return error;
    }
    return 0;
}

void class_unregister(device_class* cls)
{
    if (!cls || !cls->p)
        return;
    pr_debug("device class '%s': unregistering\n", cls->name);
    sysfs_remove_groups(&cls->p->subsys.kobj, cls->class_groups);
    kset_unregister(&cls->p->subsys);
}

device_class* __class_create(module* owner, const char* name, lock_class_key* key)
{
    device_class* cls = static_cast<device_class*>(kzalloc(sizeof(*cls), GFP_KERNEL));
    if (!cls)
        return static_cast<device_class*>(ERR_PTR(-ENOMEM));
    cls->name = name;
    cls->owner = owner;
    cls->class_release = class_create_release;
    int retval = __class_register(cls, key);
    if (retval) {
        kfree(cls);
        return static_cast<device_class*>(ERR_PTR(retval));
    }
    return cls;
}

void class_destroy(device_class* cls)
{
    if (IS_ERR_OR_NULL(cls))
        return;
    class_unregister(cls);
}

int class_create_file_ns(device_class* cls, const class_attribute* attr, const void* ns)
{
    if (!cls || !cls->p)
        return -EINVAL;
    return sysfs_create_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

void class_remove_file_ns(device_class* cls, const class_attribute* attr, const void* ns)
{
    if (cls && cls->p)
        sysfs_remove_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

ssize_t show_class_attr_string(device_class*, class_attribute* attr, char* buf)
{
    class_attribute_string* cs = container_of(attr, &class_attribute_string::attr);
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%s\n", cs->str);
}

void class_dev_iter_init(class_dev_iter* iter, device_class* cls, device* start, const device_kind* type)
{
    klist_iter_init_node(&cls->p->klist_devices, &iter->ki, class_start_node(start));
    iter->type = type;
}

device* class_dev_iter_next(class_dev_iter* iter)
{
    while (klist_node* n = klist_next(&iter->ki)) {
        device* dev = to_device_private_class(n)->device;
        if (!iter->type || iter->type == dev->type)
            return dev;
    }
    return nullptr;
}

void class_dev_iter_exit(class_dev_iter* iter) { klist_iter_exit(&iter->ki); }

int class_for_each_device(device_class* cls, device* start, void* data, int (*fn)(device* dev, void* data))
{
    if (!cls)
        return -EINVAL;
    if (!cls->p) {
        WARN(1, "%s called for class '%s' before it was initialized\n", "class_for_each_device", cls->name);
        return -EINVAL;
    }
    class_dev_iter iter;
    class_dev_iter_init(&iter, cls, start, nullptr);
    int error = 0;
    while (device* dev = class_dev_iter_next(&iter)) {
        error = fn(dev, data);
        if (error)
            break;
    }
    class_dev_iter_exit(&iter);
    return error;
}

device* class_find_device(device_class* cls, device* start, const void* data,
                          int (*match)(device* dev, const void* data))
{
    if (!cls)
        return nullptr;
    if (!cls->p) {
        WARN(1, "%s called for class '%s' before it was initialized\n", "class_find_device", cls->name);
        return nullptr;
    }
    class_dev_iter iter;
    class_dev_iter_init(&iter, cls, start, nullptr);
    device* found = nullptr;
    while (device* dev = class_dev_iter_next(&iter)) {
        if (match(dev, data)) {
            found = get_device(dev);
            break;
        }
    }
    class_dev_iter_exit(&iter);
    return found;
}

int class_interface_register(class_interface* intf)
{
    if (!intf || !intf->class_)
        return -ENODEV;
    device_class* parent = intf->class_;
    if (!parent->p)
        return -EINVAL;  // a class never registered has no list to join
    class_get(parent);
    mutex_guard m(&parent->p->mutex);
    list_push_back(&intf->node, &parent->p->interfaces);
    if (intf->add_dev) {
        class_dev_iter iter;
        class_dev_iter_init(&iter, parent, nullptr, nullptr);
        while (device* dev = class_dev_iter_next(&iter))
            intf->add_dev(dev, intf);
        class_dev_iter_exit(&iter);
    }
    return 0;
}

void class_interface_unregister(class_interface* intf)
{
    device_class* parent = intf->class_;
    if (!parent || !parent->p)
        return;
    {
        mutex_guard m(&parent->p->mutex);
        list_unlink_init(&intf->node);
        if (intf->remove_dev) {
            class_dev_iter iter;
            class_dev_iter_init(&iter, parent, nullptr, nullptr);
            while (device* dev = class_dev_iter_next(&iter))
                intf->remove_dev(dev, intf);
            class_dev_iter_exit(&iter);
        }
    }
    class_put(parent);
}

class_compat* class_compat_register(const char* name)
{
    class_compat* cls = static_cast<class_compat*>(kmalloc(sizeof(*cls), GFP_KERNEL));
    if (!cls)
        return nullptr;
    cls->kobj = kobject_create_and_add(name, &class_root_set->kobj);
    if (!cls->kobj) {
        kfree(cls);
        return nullptr;
    }
    return cls;
}

void class_compat_unregister(class_compat* cls)
{
    kobject_put(cls->kobj);
    kfree(cls);
}

int class_compat_create_link(class_compat* cls, device* dev, device* device_link)
{
    int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
    if (error)
        return error;
    if (device_link) {
        error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
        if (error)
            sysfs_remove_link(cls->kobj, dev_name(dev));
    }
    return error;
}

void class_compat_remove_link(class_compat* cls, device* dev, device* device_link)
{
    if (device_link)
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(cls->kobj, dev_name(dev));
}

int classes_init()
{
    class_root_set = kset_create_and_add("class", nullptr, nullptr);
    return class_root_set ? 0 : -ENOMEM;
}

}  // namespace varnu
