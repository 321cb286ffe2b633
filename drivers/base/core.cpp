// Devices: initialisation, naming, placement in sysfs, the standard files and links, the
// "devices" set's uevents, release, device messages, and the device model's start routine.
// The supplier and consumer links between devices are in device_link.cpp.
#include <varnu/bug.h>
#include <varnu/cpu.h>
#include <varnu/devres.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/ktl/new.h>
#include <varnu/kstrtox.h>
#include <varnu/module.h>
#include <varnu/of_device.h>
#include <varnu/property.h>
#include <varnu/signal.h>
#include <varnu/start.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>
#include <varnu/timer.h>

#include "base.h"

namespace varnu {

// Carries a device from initialisation to its last reference. device_initialize hands the record's
// lifetime to its kobject, device_add builds its directory, files, links and list memberships in
// steps, and device_del takes them down, leaving device_release to the final put_device. The glue
// directories that stand between a parent and its class devices are shared under glue_dir_mutex,
// and online changes made through sysfs run under device_hotplug_mutex. The order of
// device_root_set's list matters beyond lookup, since shutdown walks it from the end. devices_init
// must succeed before any device is added, because the directories it creates are used throughout.
kset* device_root_set;
kobject* dev_number_dir;
kobject* dev_block_dir;
kobject* dev_char_dir;
int (*platform_notify)(device* dev);
int (*platform_notify_remove)(device* dev);

namespace {

// Created by virtual_device_dir on first use and then kept; a failed creation leaves it null, so
// the next caller tries again.
kobject* virtual_devices_dir;
// Covers both the search for a glue directory with its creation and the check for the last user
// with its removal. Without it two devices could each create the same directory, or one could pick
// up a directory that is being deleted.
DEFINE_MUTEX(glue_dir_mutex);

// ---- device messages ----

constexpr size_t DEV_DICT_SIZE = 128;

// One dictionary entry `key` `a` [":" `b`] with its NUL, as far as `size` bytes hold it; the
// entry's full length without the NUL, so that a length of `size` or more means it was cut.
template <size_t N>
size_t dict_entry(char* out, size_t size, const char (&key)[N], const char* a, const char* b)
{
    // `len` counts what the entry needs, not what was written, and each copy is limited to the
    // room left. "SUBSYSTEM=" with "usb" gives 10 + 3 = 13 whatever `size` is; with a size of 8
    // only the first 8 bytes are written and the 13 tells the caller so.
    size_t len = 0;
    auto put = [&](const char* s, size_t n) {
        if (len < size)
            memcpy(out + len, s, min(n, size - len));
        len += n;
    };
    // N includes the literal's own NUL, hence N - 1.
    put(key, N - 1);
    put(a, strlen(a));
    if (b) {
        if (len < size)
            out[len] = ':';
        len++;
        put(b, strlen(b));
    }
    if (len < size)
        out[len] = '\0';
    return len;
}

// The dictionary of a device message: "SUBSYSTEM=..." and "DEVICE=...", NUL-separated. Its
// length, or 0 for none (no subsystem, or names too long for the buffer).
size_t create_syslog_header(const device* dev, char* hdr, size_t hdrlen)
{
    const char* subsys;
    if (dev->class_)
        subsys = dev->class_->name;
    else if (dev->bus)
        subsys = dev->bus->name;
    else
        return 0;

    // Every device message carries this dictionary, so its two plain-text entries are copied
    // rather than formatted; only the numbered forms go through the formatter.
    size_t pos = 0;
    size_t n = dict_entry(hdr, hdrlen, "SUBSYSTEM=", subsys, nullptr);
    // A length equal to the buffer size already means the NUL did not fit, so the test is >= and
    // not >.
    if (n >= hdrlen)
        goto overflow;
    pos = n + 1;  // past the NUL that ends the entry
    // A device number takes precedence, then a network interface index when the hook is set, then
    // the plain "+subsystem:device" form. For subsystem "usb" and device "1-1" the last gives 15
    // characters; after the first entry's 13 and its NUL the whole dictionary is 14 + 15 = 29
    // long.
    if (MAJOR(dev->devt)) {
        char c = strcmp(subsys, "block") ? 'c' : 'b';
        n = size_t(snprintf(hdr + pos, hdrlen - pos, "DEVICE=%c%u:%u", c, MAJOR(dev->devt), MINOR(dev->devt)));
    } else if (!strcmp(subsys, "net") && dev_printk_net_ifindex) {
        n = size_t(snprintf(hdr + pos, hdrlen - pos, "DEVICE=n%u", unsigned(dev_printk_net_ifindex(dev))));
    } else {
        n = dict_entry(hdr + pos, hdrlen - pos, "DEVICE=+", subsys, dev_name(dev));
    }
    // `n` is the untruncated length on all three paths, because snprintf too returns what it
    // wanted to write. The returned length leaves out the final NUL but includes the one between
    // the entries.
    if (pos + n >= hdrlen)
        goto overflow;
    return pos + n;

overflow:
    WARN(1, "%s %s: device/subsystem name too long\n", dev_driver_string(dev), dev_name(dev));
    return 0;
}

// The digit of a level string, or the default level for a string without one.
int level_of(const char* level)
{
    // The digit counts only behind the KERN_SOH_ASCII marker, so a plain text beginning with "3"
    // is not taken for level 3. The && order also keeps an empty string from being read past its
    // NUL.
    if (level[0] == KERN_SOH_ASCII && level[1] >= '0' && level[1] <= '7')
        return level[1] - '0';
    return LOGLEVEL_DEFAULT;
}

// Common path of dev_printk and the per-level functions. A null device is allowed and is printed
// as such, without a dictionary.
void dev_vprintk(const char* level, const device* dev, const char* fmt, va_list args)
{
    // The copy gives a true va_list object whose address can go into nested_format. Where va_list
    // is an array type, the parameter `args` has decayed to a pointer, and &args would have the
    // wrong type.
    va_list copy;
    va_copy(copy, args);
    if (dev) {
        // "<driver> <device>: " is copied in front of the text rather than formatted.
        char hdr[DEV_DICT_SIZE];
        size_t hdrlen = create_syslog_header(dev, hdr, sizeof(hdr));
        const char* name = dev_name(dev);
        printk_head head = {dev_driver_string(dev), name ? name : "(null)"};
        vprintk_emit_head(0, level_of(level), hdrlen ? hdr : nullptr, hdrlen, &head, fmt, copy);
    } else {
        nested_format vaf = {fmt, &copy};
        printk("%s(NULL device *): %pV", level, &vaf);
    }
    va_end(copy);
}

// ---- the device's kobject kind ----

void device_release(kobject* kobj)
{
    // Runs when the last reference goes. `p` is read first because the release callback usually
    // frees the memory that holds `dev`, after which dev->p can't be touched.
    device* dev = kobj_to_dev(kobj);
    device_private* p = dev->p;

    // Resources a driver left behind go with the record; a bound driver released them at
    // unbind already.
    devres_release_device(dev);
    // The first release found wins: the device's own, then its type's, then its class's. Exactly
    // one runs, so a device that sets its own must do whatever the type's or the class's would
    // have done.
    if (dev->release)
        dev->release(dev);
    else if (dev->type && dev->type->release)
        dev->type->release(dev);
    else if (dev->class_ && dev->class_->dev_release)
        dev->class_->dev_release(dev);
    else
        WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed. See Documentation/kobject.txt.\n",
             dev_name(dev));
    kfree(p);
}

// The tag under which the device's sysfs directory is filed; null for a device whose class has no
// namespaces.
const void* device_namespace(kobject* kobj)
{
    device* dev = kobj_to_dev(kobj);
    if (dev->class_ && dev->class_->ns_type && dev->class_->namespace_)
        return dev->class_->namespace_(dev);
    return nullptr;
}

// Without a class callback `uid` and `gid` are left untouched, so the caller's defaults stand.
void device_query_ownership(kobject* kobj, kuid_t* uid, kgid_t* gid)
{
    device* dev = kobj_to_dev(kobj);
    if (dev->class_ && dev->class_->get_ownership)
        dev->class_->get_ownership(dev, uid, gid);
}

device_attribute* to_dev_attr(attribute* attr) { return container_of(attr, &device_attribute::attr); }

// Bridges sysfs's generic attribute to the typed device_attribute. The cast back is valid only
// because files under a device's kobject are expected to be embedded in a device_attribute.
ssize_t dev_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    device_attribute* da = to_dev_attr(attr);
    if (!da->show)
        return -EIO;
    ssize_t ret = da->show(kobj_to_dev(kobj), da, buf);
    // A count of a full page or more means the callback claims more than a page buffer can hold
    // with its NUL. It is reported with the callback's symbol, and the count is passed on
    // unchanged.
    if (ret >= ssize_t(PAGE_SIZE_SYSFS))
        printk(KERN_ERR "dev_attr_show: %pS returned bad count\n", reinterpret_cast<void*>(da->show));
    return ret;
}

ssize_t dev_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    device_attribute* da = to_dev_attr(attr);
    return da->store ? da->store(kobj_to_dev(kobj), da, buf, count) : -EIO;
}

const sysfs_ops dev_sysfs_ops = {
    .show = dev_attr_show,
    .store = dev_attr_store,
};

// ---- the "devices" set's uevents ----

int dev_uevent_filter(kset*, kobject* kobj)
{
    // The ktype test has to come before kobj_to_dev: for a kobject that isn't embedded in a device
    // the conversion would yield a meaningless pointer. A device with neither bus nor class sends
    // no events, as nothing could name its subsystem.
    if (kobj->ktype != &device_ktype)
        return 0;
    device* dev = kobj_to_dev(kobj);
    return dev->bus || dev->class_;
}

// The subsystem name of the event. The bus goes first here, whereas create_syslog_header asks the
// class first.
const char* dev_uevent_name(kset*, kobject* kobj)
{
    device* dev = kobj_to_dev(kobj);
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return nullptr;
}

// The node name under /dev: the kind's or the class's choice, else the device name with
// '!' standing for '/'. `tmp` receives what the caller frees.
const char* device_get_devnode(device* dev, umode_t* mode, kuid_t* uid, kgid_t* gid, char** tmp)
{
    *tmp = nullptr;
    // A callback that returns null falls through to the next choice, but it may still have set
    // mode, uid or gid, and those stay in force. Strings from the callbacks are owned through
    // `tmp`; a plain device name is returned with `tmp` null, so freeing `tmp` is right in each
    // case.
    if (dev->type && dev->type->devnode) {
        *tmp = dev->type->devnode(dev, mode, uid, gid);
        if (*tmp)
            return *tmp;
    }
    if (dev->class_ && dev->class_->devnode) {
        *tmp = dev->class_->devnode(dev, mode);
        if (*tmp)
            return *tmp;
    }
    if (!strchr(dev_name(dev), '!'))
        return dev_name(dev);
    char* s = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!s)
        return nullptr;
    strreplace(s, '!', '/');
    return *tmp = s;
}

// Fills the environment in a fixed order: number and node, type, driver, firmware node, then the
// bus, class and type callbacks. The first callback to fail ends the event with its error, so
// later ones don't run. uevent_show calls this as well, so the callbacks must also cope with being
// run for a mere read.
int dev_uevent(kset*, kobject* kobj, uevent_env* env)
{
    device* dev = kobj_to_dev(kobj);
    int retval = 0;
    if (MAJOR(dev->devt)) {
        (void)add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
        (void)add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
        // Zero stands for "not chosen": only values a devnode callback set are exported. A mode of
        // 0660 appears as DEVMODE=0660, while uid 0 yields no DEVUID.
        umode_t mode = 0;
        kuid_t uid = {0};
        kgid_t gid = {0};
        char* tmp;
        const char* name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
        if (name) {
            (void)add_uevent_var(env, "DEVNAME=%s", name);
            if (mode)
                (void)add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
            if (uid.val)
                (void)add_uevent_var(env, "DEVUID=%u", uid.val);
            if (gid.val)
                (void)add_uevent_var(env, "DEVGID=%u", gid.val);
            // `name` may point into `tmp`, so it is freed only after add_uevent_var has formatted
            // the name. kfree takes the null that a plain device name leaves here.
            kfree(tmp);
        }
    }
    if (dev->type && dev->type->name)
        (void)add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
    if (dev->driver)
        (void)add_uevent_var(env, "DRIVER=%s", dev->driver->name);
    of_device_uevent(dev, env);
    if (dev->bus && dev->bus->uevent) {
        retval = dev->bus->uevent(dev, env);
        if (retval)
            return retval;
    }
    if (dev->class_ && dev->class_->dev_uevent) {
        retval = dev->class_->dev_uevent(dev, env);
        if (retval)
            return retval;
    }
    if (dev->type && dev->type->uevent)
        retval = dev->type->uevent(dev, env);
    return retval;
}

const uevent_filter_ops device_uevent_ops = {
    .filter = dev_uevent_filter,
    .name = dev_uevent_name,
    .uevent = dev_uevent,
};

// ---- standard files ----

ssize_t uevent_show(device* dev, device_attribute*, char* buf)
{
    // Looks for the nearest ancestor that belongs to a kset, since that set's operations decide
    // what an event for this device would contain. The file then shows those variables without
    // sending anything.
    kobject* top = &dev->kobj;
    while (!top->kset && top->parent)
        top = top->parent;
    if (!top->kset)
        return 0;
    kset* k = top->kset;
    if (!k->uevent_ops || !k->uevent_ops->uevent)
        return 0;
    if (k->uevent_ops->filter && !k->uevent_ops->filter(k, &dev->kobj))
        return 0;
    uevent_env* env = static_cast<uevent_env*>(kzalloc(sizeof(*env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    size_t count = 0;
    if (!k->uevent_ops->uevent(k, &dev->kobj, env)) {
        // scnprintf returns what it really stored, so `count` can't pass the page size and the
        // remaining room never wraps. When the uevent callback fails the loop is skipped and the
        // file reads as empty.
        for (int i = 0; i < env->envp_idx; i++)
            count += size_t(scnprintf(buf + count, PAGE_SIZE_SYSFS - count, "%s\n", env->envp[i]));
    }
    kfree(env);
    return ssize_t(count);
}

// Returning the full count tells the writer that all was consumed; a negative result goes back as
// the write's error.
ssize_t uevent_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    int rc = kobject_send_synthetic_uevent(&dev->kobj, buf, count);
    if (rc) {
        dev_err(dev, "uevent: failed to send synthetic uevent\n");
        return rc;
    }
    return ssize_t(count);
}

ssize_t dev_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

ssize_t online_show(device* dev, device_attribute*, char* buf)
{
    // Read under the device lock, which device_online and device_offline hold while they change
    // the flag, so a reader doesn't catch a transition half done.
    bool val;
    {
        device_lock_guard g(dev);
        val = !dev->offline;
    }
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%u\n", unsigned(val));
}

// Declared early because dev_attr_online takes its address; the definition stands with the hotplug
// lock it uses.
ssize_t online_store(device* dev, device_attribute*, const char* buf, size_t count);

const device_attribute dev_attr_uevent = {{"uevent", 0644}, uevent_show, uevent_store};
const device_attribute dev_attr_dev = {{"dev", 0444}, dev_show, nullptr};
const device_attribute dev_attr_online = {{"online", 0644}, online_show, online_store};

// ---- placement ----

kobject* virtual_device_dir()
{
    if (!virtual_devices_dir)
        virtual_devices_dir = kobject_create_and_add("virtual", &device_root_set->kobj);
    return virtual_devices_dir;
}

// A directory named after a class, placed under a parent so that the parent's devices of that
// class sit together: a network device below a PCI device ends up in "<parent>/net/eth0". It keeps
// its class because its children take their namespace type from there.
struct class_glue_dir {
    kobject kobj;
    device_class* class_;
};

void class_glue_dir_release(kobject* kobj) { kfree(container_of(kobj, &class_glue_dir::kobj)); }

const kobject_ns_ops* class_glue_dir_child_ns_type(kobject* kobj)
{
    return container_of(kobj, &class_glue_dir::kobj)->class_->ns_type;
}

const ktype class_glue_dir_ktype = {
    .release = class_glue_dir_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = class_glue_dir_child_ns_type,
    .namespace_ = nullptr,
    .get_ownership = nullptr,
};

kobject* class_dir_create_and_add(device_class* cls, kobject* parent_kobj)
{
    class_glue_dir* dir = static_cast<class_glue_dir*>(kzalloc(sizeof(*dir), GFP_KERNEL));
    if (!dir)
        return static_cast<kobject*>(ERR_PTR(-ENOMEM));
    dir->class_ = cls;
    kobject_init(&dir->kobj, &class_glue_dir_ktype);
    // Joining glue_dirs must precede kobject_add, which enters the kobject in its kset's list.
    // That list is what get_device_parent searches, and the kset pointer is what live_in_glue_dir
    // recognises.
    dir->kobj.kset = &cls->p->glue_dirs;
    int err = kobject_add(&dir->kobj, parent_kobj, "%s", cls->name);
    if (err) {
        // After kobject_init the memory belongs to the reference count, so failure drops the
        // reference and class_glue_dir_release frees it; a direct kfree would leave the kobject's
        // name behind.
        kobject_put(&dir->kobj);
        return static_cast<kobject*>(ERR_PTR(err));
    }
    return &dir->kobj;
}

// Chooses the directory a device goes into: a kobject, null for the set's own top level, or an
// ERR_PTR. Only a glue directory comes with a reference; the other results are borrowed. Callers
// therefore test live_in_glue_dir before they give anything back.
kobject* get_device_parent(device* dev, device* parent)
{
    if (dev->class_) {
        if (!dev->class_->p)
            return static_cast<kobject*>(ERR_PTR(-EINVAL));  // class never registered
        kobject* parent_kobj;
        if (!parent) {
            parent_kobj = virtual_device_dir();
            if (!parent_kobj)
                return static_cast<kobject*>(ERR_PTR(-ENOMEM));
        } else if (parent->class_ && !dev->class_->ns_type) {
            // A class device below another class device sits directly in its parent's directory.
            // With a namespaced class the glue directory is still needed, because it is what gives
            // the children their namespace type.
            return &parent->kobj;
        } else {
            parent_kobj = &parent->kobj;
        }
        mutex_guard m(&glue_dir_mutex);
        kset* glue = &dev->class_->p->glue_dirs;
        {
            // The spinlock guards the list walk and lets kobject_get pin the match before the list
            // can change. Creation comes after its release, as it allocates memory and may sleep,
            // while glue_dir_mutex stays held across both.
            spin_lock_guard g(&glue->list_lock);
            for (kobject* k : list_entries(&glue->list, &kobject::entry)) {
                if (k->parent == parent_kobj)
                    return kobject_get(k);
            }
        }
        return class_dir_create_and_add(dev->class_, parent_kobj);
    }
    if (!parent && dev->bus && dev->bus->dev_root)
        return &dev->bus->dev_root->kobj;
    return parent ? &parent->kobj : nullptr;
}

// Reads kobj->kset, so `kobj` must still be alive. The answer has to be taken before kobject_del
// detaches the device from its parent.
bool live_in_glue_dir(kobject* kobj, device* dev)
{
    return kobj && dev->class_ && dev->class_->p && kobj->kset == &dev->class_->p->glue_dirs;
}

// Drops the reference get_device_parent took on a glue directory; the caller has checked
// that `glue_dir` is one (a plain parent may already be gone by now).
void cleanup_glue_dir(device* dev, kobject* glue_dir)
{
    mutex_guard m(&glue_dir_mutex);
    // A count of 1 means that only the caller's own reference is left. Users can't be added
    // meanwhile, since get_device_parent finds directories under the same mutex. The test for
    // children keeps a directory that still has entries from being deleted.
    int ref = atomic_read(&glue_dir->kref.refcount);
    WARN_ON_ONCE(ref <= 0);
    // The last device gone: the directory goes before its last reference does.
    if (ref == 1 && glue_dir->sd && !rb_first(&glue_dir->sd->dir.children))
        kobject_del(glue_dir);
    kobject_put(glue_dir);
}

// The list of children holds a reference on each member, and so does an iterator standing on one.
// A child removed during a walk thus stays valid until the iterator moves on.
void klist_children_get(klist_node* n) { get_device(to_device_private_parent(n)->device); }
void klist_children_put(klist_node* n) { put_device(to_device_private_parent(n)->device); }

// Called by device_add when the device has no private part yet. The back pointer is what leads
// from a list node to its device, in klist_children_get and next_child for instance.
int device_private_init(device* dev)
{
    dev->p = static_cast<device_private*>(kzalloc(sizeof(device_private), GFP_KERNEL));
    if (!dev->p)
        return -ENOMEM;
    dev->p->device = dev;
    klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
    list_init(&dev->p->deferred_probe);
    return 0;
}

// On addition the platform hook can veto with an error, which makes device_add undo its work. On
// removal nothing can be refused, so that hook's result is dropped.
int device_platform_notify(device* dev, bool add)
{
    swnode_device_notify(dev, add ? UEVENT_ADD : UEVENT_REMOVE);
    if (add)
        return platform_notify ? platform_notify(dev) : 0;
    if (platform_notify_remove)
        platform_notify_remove(dev);
    return 0;
}

// Partitions get no "device" link. Both the creating and the removing side ask this, so their
// answers must not change while the device is registered.
bool is_partition(device* dev) { return dev->type && dev->type->name && !strcmp(dev->type->name, "partition"); }

int device_add_class_symlinks(device* dev)
{
    // The of_node link is a convenience: failing to make it only warns, whereas the links below
    // are required and fail the addition.
    if (dev->of_node) {
        int err = sysfs_create_link(&dev->kobj, &dev->of_node->kobj, "of_node");
        if (err)
            dev_warn(dev, "Error %d creating of_node link\n", err);
    }
    if (!dev->class_)
        return 0;
    kobject* class_dir = &dev->class_->p->subsys.kobj;
    int error = sysfs_create_link(&dev->kobj, class_dir, "subsystem");
    if (error)
        return error;
    if (dev->parent && !is_partition(dev)) {
        error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
        if (error)
            goto out_subsys;
    }
    error = sysfs_create_link(class_dir, &dev->kobj, dev_name(dev));
    if (error)
        goto out_device;
    return 0;
out_device:
    sysfs_remove_link(&dev->kobj, "device");
out_subsys:
    sysfs_remove_link(&dev->kobj, "subsystem");
    return error;
}

void device_remove_class_symlinks(device* dev)
{
    if (dev->of_node)
        sysfs_remove_link(&dev->kobj, "of_node");
    if (!dev->class_)
        return;
    if (dev->parent && !is_partition(dev))
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(&dev->kobj, "subsystem");
    // In a class of namespaced devices the link carries the device's namespace.
    sysfs_delete_link_ns(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

// Both callbacks are needed: a bus that could only take devices down would have no way to bring
// them back.
bool device_supports_offline(device* dev) { return dev->bus && dev->bus->online && dev->bus->offline; }

// Adds files from the general to the particular: class, type, device, then "online". Each label
// undoes the groups added before the failing step, newest first, so a failure leaves none of them
// behind.
int device_add_attrs(device* dev)
{
    int error = 0;
    if (dev->class_) {
        error = device_add_groups(dev, dev->class_->dev_groups);
        if (error)
            return error;
    }
    if (dev->type) {
        error = device_add_groups(dev, dev->type->groups);
        if (error)
            goto err_class;
    }
    error = device_add_groups(dev, dev->groups);
    if (error)
        goto err_type;
    if (device_supports_offline(dev) && !dev->offline_disabled) {
        error = device_create_file(dev, &dev_attr_online);
        if (error)
            goto err_groups;
    }
    return 0;
err_groups:
    device_remove_groups(dev, dev->groups);
err_type:
    if (dev->type)
        device_remove_groups(dev, dev->type->groups);
err_class:
    if (dev->class_)
        device_remove_groups(dev, dev->class_->dev_groups);
    return error;
}

void device_remove_attrs(device* dev)
{
    device_remove_file(dev, &dev_attr_online);
    device_remove_groups(dev, dev->groups);
    if (dev->type)
        device_remove_groups(dev, dev->type->groups);
    if (dev->class_)
        device_remove_groups(dev, dev->class_->dev_groups);
}

// The directory holding the "%u:%u" link, or null for none.
kobject* device_to_dev_kobj(device* dev) { return dev->class_ ? dev->class_->dev_kobj : dev_char_dir; }

// Decimal digits of v at p; the end.
char* put_decimal(char* p, unsigned v)
{
    // Ten digits hold the largest 32-bit value, 4294967295. Digits come out lowest first and are
    // copied back in reverse: 259 is stored as 9, 5, 2 and written as "259". The do-while makes 0
    // yield "0" and not an empty string.
    char digits[10];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *p++ = digits[--n];
    return p;
}

// The link's name, "major:minor" (at most 4 and 7 digits): every device of the boot gets one.
constexpr size_t DEVT_NAME_SIZE = 16;
__noinline void devt_link_name(dev_t devt, char* out)
{
    char* p = put_decimal(out, MAJOR(devt));
    *p++ = ':';
    *put_decimal(p, MINOR(devt)) = '\0';
}

int device_create_sys_dev_entry(device* dev)
{
    // A class may have no directory for number links; then there is nothing to make and that
    // counts as success. device_remove_sys_dev_entry makes the same choice and rebuilds the same
    // name, so dev->devt must not change between the two calls.
    kobject* kobj = device_to_dev_kobj(dev);
    if (!kobj)
        return 0;
    char devt_str[DEVT_NAME_SIZE];
    devt_link_name(dev->devt, devt_str);
    return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

void device_remove_sys_dev_entry(device* dev)
{
    kobject* kobj = device_to_dev_kobj(dev);
    if (!kobj)
        return;
    char devt_str[DEVT_NAME_SIZE];
    devt_link_name(dev->devt, devt_str);
    sysfs_remove_link(kobj, devt_str);
}

}  // namespace

// Its address also serves as the mark of a device: dev_uevent_filter and device_shutdown_all
// compare against it before they convert a kobject to a device.
const ktype device_ktype = {
    .release = device_release,
    .sysfs_ops = &dev_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = device_namespace,
    .get_ownership = device_query_ownership,
};

kobject* virtual_device_parent(device*) { return virtual_device_dir(); }

void dev_printk(const char* level, const device* dev, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    dev_vprintk(level, dev, fmt, args);
    va_end(args);
}

#define DEFINE_DEV_LEVEL(fn, level)                    \
    void fn(const device* dev, const char* fmt, ...)   \
    {                                                  \
        va_list args;                                  \
        va_start(args, fmt);                           \
        dev_vprintk(level, dev, fmt, args);            \
        va_end(args);                                  \
    }
DEFINE_DEV_LEVEL(_dev_emerg, KERN_EMERG)
DEFINE_DEV_LEVEL(_dev_alert, KERN_ALERT)
DEFINE_DEV_LEVEL(_dev_crit, KERN_CRIT)
DEFINE_DEV_LEVEL(_dev_err, KERN_ERR)
DEFINE_DEV_LEVEL(_dev_warn, KERN_WARNING)
DEFINE_DEV_LEVEL(_dev_notice, KERN_NOTICE)
DEFINE_DEV_LEVEL(_dev_info, KERN_INFO)
#undef DEFINE_DEV_LEVEL

int (*dev_printk_net_ifindex)(const device* dev);

// Like dev_vprintk, but with a numeric level, the dictionary only and no "<driver> <device>: " in
// the text. With a null device, or names that don't fit, the message goes out without a
// dictionary.
int dev_vprintk_emit(int level, const device* dev, const char* fmt, va_list args)
{
    char hdr[DEV_DICT_SIZE];
    size_t hdrlen = dev ? create_syslog_header(dev, hdr, sizeof(hdr)) : 0;
    return vprintk_emit(0, level, hdrlen ? hdr : nullptr, hdrlen, fmt, args);
}

int dev_printk_emit(int level, const device* dev, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = dev_vprintk_emit(level, dev, fmt, args);
    va_end(args);
    return r;
}

// Returns `err` unchanged, so a probe routine can log and fail in one statement: return
// dev_err_probe(dev, ret, ...). The arguments are read through `vaf` while printing, which is why
// va_end comes last.
int dev_err_probe(const device* dev, int err, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    // A deferral is routine during start-up: worth a debug line, not an error.
    if (err == -EPROBE_DEFER)
        dev_printk(KERN_DEBUG, dev, "error %d: %pV", err, &vaf);
    else
        dev_err(dev, "error %d: %pV", err, &vaf);
    va_end(args);
    return err;
}

const char* dev_driver_string(const device* dev)
{
    // The driver may be going away under a concurrent unbind: read it once.
    varnu::driver* drv = READ_ONCE(dev->driver);
    // Falls back from driver to bus to class, and to an empty string for a device with none of
    // them, so a message can be printed at any stage of a device's life.
    if (drv)
        return drv->name;
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return "";
}

int dev_set_name(device* dev, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int err = kobject_set_name_va(&dev->kobj, fmt, args);
    va_end(args);
    return err;
}

// Makes the record usable before it is visible anywhere. From here on it is reference counted:
// whoever called this gives it up with put_device, not by freeing it, even when device_add fails
// afterwards.
void device_initialize(device* dev)
{
    dev->kobj.kset = device_root_set;
    kobject_init(&dev->kobj, &device_ktype);
    list_init(&dev->dma_pool_list);
    mutex_init(&dev->mutex);
    spin_lock_init(&dev->devres_lock);
    list_init(&dev->devres_head);
    // Power state set up before this call is marked by early_init and kept; otherwise the qos
    // pointer is cleared and the mark set.
    if (!dev->power.early_init) {
        dev->power.qos = nullptr;
        dev->power.early_init = 1;
    }
    list_init(&dev->links.suppliers);
    list_init(&dev->links.consumers);
    dev->links.status = LINKS_NO_DRIVER;
}

// Null passes through, so an optional parent can be handled without a test; put_device accepts
// null likewise.
device* get_device(device* dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

void put_device(device* dev)
{
    if (dev)
        kobject_put(&dev->kobj);
}

bool kill_device(device* dev)
{
    // Called under the device lock, so `dead` needs no lock of its own.
    if (!dev->p || dev->p->dead)
        return false;
    dev->p->dead = true;
    return true;
}

bool device_is_registered(device* dev) { return dev->kobj.kobject_state.in_sysfs; }

// Makes an initialised device visible. Each step has a label below that undoes the steps before
// it, so a new step needs its undo at the matching place. On failure the caller still owns its
// reference from device_initialize and must drop it with put_device.
int device_add(device* dev)
{
    // Held for the duration of the call, so a removal running at the same time can't free the
    // record before the function is done with it.
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;

    int error = 0;
    device* parent = nullptr;
    kobject* kobj;
    if (!dev->p) {
        error = device_private_init(dev);
        if (error)
            goto done;
    }
    if (dev->init_name) {
        error = dev_set_name(dev, "%s", dev->init_name);
        // The kobject now has the name, so the pointer is cleared whether or not setting the name
        // succeeded.
        dev->init_name = nullptr;
        if (error)
            goto name_error;
    }
    // Only a device still unnamed takes its bus's pattern: a bus dev_name of "cpu" and id 3 give
    // "cpu3". A device left without a name after this is refused with -EINVAL.
    if (!kobject_name(&dev->kobj) && dev->bus && dev->bus->dev_name) {
        error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
        if (error)
            goto name_error;
    }
    if (!kobject_name(&dev->kobj)) {
        error = -EINVAL;
        goto name_error;
    }

    // On success this reference isn't dropped here, as `goto done` passes over parent_error; it
    // keeps the parent alive until device_del puts it. device_move hands the same duty over to the
    // new parent.
    parent = get_device(dev->parent);
    kobj = get_device_parent(dev, parent);
    if (IS_ERR(kobj)) {
        error = int(PTR_ERR(kobj));
        goto parent_error;
    }
    // A null result leaves the parent as it was, and kobject_add then falls back to the directory
    // of the kobject's set.
    if (kobj)
        dev->kobj.parent = kobj;

    error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
    if (error) {
        // get_device_parent may have taken a reference on a glue directory, or created one just
        // for this device; it has to be returned here, since the labels below don't do it when the
        // directory was never added.
        if (live_in_glue_dir(kobj, dev))
            cleanup_glue_dir(dev, kobj);
        goto parent_error;
    }

    error = device_platform_notify(dev, true);
    if (error)
        goto platform_error;
    error = device_create_file(dev, &dev_attr_uevent);
    if (error)
        goto attr_error;
    error = device_add_class_symlinks(dev);
    if (error)
        goto symlink_error;
    error = device_add_attrs(dev);
    if (error)
        goto attrs_error;
    error = bus_add_device(dev);
    if (error)
        goto bus_error;
    // A major number of 0 means the device has no node, so it gets neither the "dev" file nor a
    // number link. device_del makes the same test.
    if (MAJOR(dev->devt)) {
        error = device_create_file(dev, &dev_attr_dev);
        if (error)
            goto devt_attr_error;
        error = device_create_sys_dev_entry(dev);
        if (error)
            goto devt_link_error;
    }
    // All files and links exist by now, so listeners and user space that react to the event can
    // read them at once. Probing follows, so a driver's bind finds a device that has been
    // announced.
    bus_notify(dev, BUS_NOTIFY_ADD_DEVICE);
    kobject_uevent(&dev->kobj, UEVENT_ADD);
    bus_probe_device(dev);
    if (parent)
        klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);
    if (dev->class_) {
        // Held while the device joins the class list and each interface hears of it, which keeps
        // the interface list still. An add_dev callback therefore must not take this mutex itself.
        mutex_guard m(&dev->class_->p->mutex);
        klist_add_tail(&dev->p->knode_class, &dev->class_->p->klist_devices);
        for (list_head* pos : list_links(&dev->class_->p->interfaces)) {
            class_interface* intf = container_of(pos, &class_interface::node);
            if (intf->add_dev)
                intf->add_dev(dev, intf);
        }
    }
    goto done;

devt_link_error:
    device_remove_file(dev, &dev_attr_dev);
devt_attr_error:
    bus_remove_device(dev);
bus_error:
    device_remove_attrs(dev);
attrs_error:
    device_remove_class_symlinks(dev);
symlink_error:
    device_remove_file(dev, &dev_attr_uevent);
attr_error:
    device_platform_notify(dev, false);
platform_error:
    kobject_uevent(&dev->kobj, UEVENT_REMOVE);
    {
        // Parent and glue test are taken before kobject_del, which lets go of the parent. The
        // directory can be cleaned up only afterwards, because until then it still has this device
        // as a child.
        kobject* glue = dev->kobj.parent;
        bool in_glue = live_in_glue_dir(glue, dev);
        kobject_del(&dev->kobj);
        if (in_glue)
            cleanup_glue_dir(dev, glue);
    }
parent_error:
    put_device(parent);
name_error:
    kfree(dev->p);
    // Cleared so that device_release, which frees dev->p as well, doesn't free it a second time
    // when the caller drops the last reference.
    dev->p = nullptr;
done:
    put_device(dev);
    return error;
}

int device_register(device* dev)
{
    device_initialize(dev);
    return device_add(dev);
}

// Undoes device_add but leaves the record alive for those still holding references. Listeners are
// told twice: before anything is removed, while the device is still complete, and again once
// driver and links are gone.
void device_del(device* dev)
{
    device* parent = dev->parent;
    {
        // Marked dead under the device lock first of all, so code that checks the flag under that
        // lock sees the removal before the device starts to lose its parts.
        device_lock_guard g(dev);
        kill_device(dev);
    }
    bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);
    if (parent)
        klist_del(&dev->p->knode_parent);
    if (MAJOR(dev->devt)) {
        device_remove_sys_dev_entry(dev);
        device_remove_file(dev, &dev_attr_dev);
    }
    if (dev->class_) {
        device_remove_class_symlinks(dev);
        mutex_guard m(&dev->class_->p->mutex);
        // Interfaces are told while the device is still on the class list, and under the same
        // mutex as in device_add, so a device's add_dev and remove_dev calls for the list don't
        // overlap.
        for (list_head* pos : list_links(&dev->class_->p->interfaces)) {
            class_interface* intf = container_of(pos, &class_interface::node);
            if (intf->remove_dev)
                intf->remove_dev(dev, intf);
        }
        klist_del(&dev->p->knode_class);
    }
    device_remove_file(dev, &dev_attr_uevent);
    device_remove_attrs(dev);
    bus_remove_device(dev);
    driver_deferred_probe_del(dev);
    device_platform_notify(dev, false);
    device_links_purge(dev);
    bus_notify(dev, BUS_NOTIFY_REMOVED_DEVICE);
    kobject_uevent(&dev->kobj, UEVENT_REMOVE);
    kobject* glue = dev->kobj.parent;
    // As in device_add's failure path, this must be known before kobject_del, and the cleanup must
    // follow it.
    bool in_glue = live_in_glue_dir(glue, dev);
    kobject_del(&dev->kobj);
    if (in_glue)
        cleanup_glue_dir(dev, glue);
    // Gives back the reference on the parent that device_add took, or that device_move put in its
    // place.
    put_device(parent);
}

// The put drops the reference from device_initialize. The record may be gone on return, unless the
// caller holds another reference.
void device_unregister(device* dev)
{
    device_del(dev);
    put_device(dev);
}

int device_create_file(device* dev, const device_attribute* attr)
{
    // A null device counts as success here, unlike in device_create_bin_file, which returns
    // -EINVAL for it.
    if (!dev)
        return 0;
    // These only warn and the file is created anyway; using it in the unsupported direction then
    // gives -EIO from dev_attr_show or dev_attr_store.
    WARN((attr->attr.mode & 0222) && !attr->store, "Attribute %s: write permission without 'store'\n",
         attr->attr.name);
    WARN((attr->attr.mode & 0444) && !attr->show, "Attribute %s: read permission without 'show'\n",
         attr->attr.name);
    return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(device* dev, const device_attribute* attr)
{
    if (dev)
        sysfs_remove_file(&dev->kobj, &attr->attr);
}

// For an attribute whose own callback removes it: the ordinary removal would wait for that running
// callback to finish, and so for itself.
bool device_remove_file_self(device* dev, const device_attribute* attr)
{
    return dev ? sysfs_remove_own_file(&dev->kobj, &attr->attr) : false;
}

int device_create_bin_file(device* dev, const bin_attribute* attr)
{
    return dev && attr ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(device* dev, const bin_attribute* attr)
{
    if (dev && attr)
        sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(device* dev, const attribute_group** groups)
{
    return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(device* dev, const attribute_group** groups)
{
    sysfs_remove_groups(&dev->kobj, groups);
}

// ---- attributes backed by plain variables ----

namespace {
// The functions below work only for attributes embedded in a device_ext_attribute, and `var` must
// point to the exact type each of them casts to.
device_ext_attribute* to_ext_attr(device_attribute* attr) { return container_of(attr, &device_ext_attribute::attr); }
}  // namespace

// Prints hexadecimal without a prefix, so a value of 16 reads as "10".
ssize_t device_show_ulong(device*, device_attribute* attr, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%lx\n", *static_cast<unsigned long*>(to_ext_attr(attr)->var));
}

ssize_t device_store_ulong(device*, device_attribute* attr, const char* buf, size_t size)
{
    unsigned long val;
    // Base 0 takes the base from the text's prefix: "0x10" stores 16 and "10" stores 10. The
    // variable is written only after the whole text has been parsed, so bad input leaves it as it
    // was.
    int ret = _kstrtoul(buf, 0, &val);
    if (ret)
        return ret;
    *static_cast<unsigned long*>(to_ext_attr(attr)->var) = val;
    return ssize_t(size);
}

ssize_t device_show_int(device*, device_attribute* attr, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%d\n", *static_cast<int*>(to_ext_attr(attr)->var));
}

ssize_t device_store_int(device*, device_attribute* attr, const char* buf, size_t size)
{
    int val;
    int ret = kstrtoint(buf, 0, &val);
    if (ret)
        return ret;
    *static_cast<int*>(to_ext_attr(attr)->var) = val;
    return ssize_t(size);
}

ssize_t device_show_bool(device*, device_attribute* attr, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%d\n", int(*static_cast<bool*>(to_ext_attr(attr)->var)));
}

ssize_t device_store_bool(device*, device_attribute* attr, const char* buf, size_t size)
{
    bool val;
    int ret = kstrtobool(buf, &val);
    if (ret)
        return ret;
    *static_cast<bool*>(to_ext_attr(attr)->var) = val;
    return ssize_t(size);
}

// ---- match predicates for the find functions ----

int device_match_name(device* dev, const void* name) { return sysfs_streq(dev_name(dev), static_cast<const char*>(name)); }
int device_match_of_node(device* dev, const void* np) { return dev->of_node == np; }
// Compares what dev_fwnode yields, so a device with an of_node matches by that node's embedded
// fwnode and not by dev->fwnode.
int device_match_fwnode(device* dev, const void* node) { return dev_fwnode(dev) == node; }
int device_match_devt(device* dev, const void* pdevt) { return dev->devt == *static_cast<const dev_t*>(pdevt); }
int device_match_acpi_dev(device*, const void*) { return 0; }
int device_match_any(device*, const void*) { return 1; }

fwnode* dev_fwnode(device* dev) { return dev->of_node ? &dev->of_node->fwnode : dev->fwnode; }

// ---- children ----

namespace {
device* next_child(klist_iter* i, bool reverse)
{
    klist_node* n = reverse ? klist_prev(i) : klist_next(i);
    return n ? to_device_private_parent(n)->device : nullptr;
}

// Calls `fn` for each child until one returns nonzero, and returns that value; 0 means that all
// were visited or there were none. A parent never added has no private part and counts as
// childless.
int for_each_child(device* parent, void* data, int (*fn)(device* dev, void* data), bool reverse)
{
    if (!parent || !parent->p)
        return 0;
    klist_iter i;
    klist_iter_init(&parent->p->klist_children, &i);
    int error = 0;
    while (device* child = next_child(&i, reverse)) {
        error = fn(child, data);
        if (error)
            break;
    }
    // Needed after a break too: the iterator then still holds a reference on the child where it
    // stopped.
    klist_iter_exit(&i);
    return error;
}
}  // namespace

int device_for_each_child(device* parent, void* data, int (*fn)(device* dev, void* data))
{
    return for_each_child(parent, data, fn, false);
}

int device_for_each_child_reverse(device* parent, void* data, int (*fn)(device* dev, void* data))
{
    return for_each_child(parent, data, fn, true);
}

// The found child comes with a reference that the caller must drop. It is taken before
// klist_iter_exit, while the iterator still pins the child.
device* device_find_child(device* parent, void* data, int (*match)(device* dev, void* data))
{
    if (!parent || !parent->p)
        return nullptr;
    klist_iter i;
    klist_iter_init(&parent->p->klist_children, &i);
    device* found = nullptr;
    while (device* child = next_child(&i, false)) {
        if (match(child, data)) {
            found = get_device(child);
            break;
        }
    }
    klist_iter_exit(&i);
    return found;
}

device* device_find_child_by_name(device* parent, const char* name)
{
    // The const_cast only gets the name through the void* parameter; the predicate just compares
    // it.
    return device_find_child(parent, const_cast<char*>(name),
                             [](device* dev, void* n) { return int(!strcmp(dev_name(dev), static_cast<char*>(n))); });
}

// ---- firmware nodes ----

namespace {
// A node's `secondary` field doubles as its kind: an error pointer marks the node itself as a
// secondary one, while null or a real node makes it primary.
bool fwnode_is_primary(fwnode* node) { return node && !IS_ERR(node->secondary); }
}  // namespace

void set_primary_fwnode(device* dev, fwnode* node)
{
    device* parent = dev->parent;
    fwnode* fn = dev->fwnode;
    // Puts `node` in front and keeps the old secondary behind it. If the device has primary A with
    // secondary S, setting B gives B->secondary = S and dev->fwnode = B. If it has only S, S isn't
    // primary and is itself hung behind B.
    if (node) {
        if (fwnode_is_primary(fn))
            fn = fn->secondary;
        if (fn) {
            WARN_ON(node->secondary);
            node->secondary = fn;
        }
        dev->fwnode = node;
    } else {
        // Removing the primary moves its secondary up to the device. With no primary in place,
        // whatever was there is dropped.
        if (fwnode_is_primary(fn)) {
            dev->fwnode = fn->secondary;
            // A parent sharing the primary node still needs its secondary.
            if (!(parent && fn == parent->fwnode))
                fn->secondary = nullptr;
        } else {
            dev->fwnode = nullptr;
        }
    }
}

void device_set_secondary_fwnode(device* dev, fwnode* node)
{
    // The error pointer marks `node` as secondary, which is what fwnode_is_primary tests. It then
    // goes behind an existing primary or, without one, directly into dev->fwnode; a null `node`
    // clears that same place.
    if (node)
        node->secondary = static_cast<fwnode*>(ERR_PTR(-ENODEV));
    if (fwnode_is_primary(dev->fwnode))
        dev->fwnode->secondary = node;
    else
        dev->fwnode = node;
}

void device_set_of_node_from_dev(device* dev, const device* dev2)
{
    of_node_put(dev->of_node);
    dev->of_node = of_node_get(dev2->of_node);
    dev->of_node_reused = true;
}

// ---- managed attribute groups ----

namespace {
// Only one of the two fields is meaningful in a given record; the release function it was
// registered with tells which.
struct groups_devres {
    const attribute_group* group;
    const attribute_group** groups;
};

void devm_attr_group_remove(device* dev, void* res)
{
    sysfs_remove_group(&dev->kobj, static_cast<groups_devres*>(res)->group);
}

void devm_attr_groups_remove(device* dev, void* res)
{
    sysfs_remove_groups(&dev->kobj, static_cast<groups_devres*>(res)->groups);
}

int devm_attr_group_match(device*, void* res, void* data) { return static_cast<groups_devres*>(res)->group == data; }
int devm_attr_groups_match(device*, void* res, void* data)
{
    return static_cast<groups_devres*>(res)->groups == data;
}

// Creates the files of one group or of a list of them, recorded in `slot` of a resource
// whose release removes them again.
template <typename T, typename Create>
int devm_groups_add(device* dev, dr_release_t release, Create create, T groups_devres::*slot, T value)
{
    // The record is allocated before the files are created, so once they exist nothing can fail
    // any more and no files can be left without a record to remove them. If creation fails, the
    // record was never attached and is freed directly.
    groups_devres* dr = static_cast<groups_devres*>(devres_alloc(release, sizeof(*dr), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    int error = create(&dev->kobj, value);
    if (error) {
        devres_free(dr);
        return error;
    }
    dr->*slot = value;
    devres_add(dev, dr);
    return 0;
}
}  // namespace

int devm_device_add_group(device* dev, const attribute_group* grp)
{
    return devm_groups_add(dev, devm_attr_group_remove, sysfs_create_group, &groups_devres::group, grp);
}

int devm_device_add_groups(device* dev, const attribute_group** groups)
{
    return devm_groups_add(dev, devm_attr_groups_remove, sysfs_create_groups, &groups_devres::groups, groups);
}

void devm_device_remove_group(device* dev, const attribute_group* grp)
{
    // Finds the record by release function and group pointer and runs its release, which removes
    // the files. The warning appears when no such record exists, that is, when the group wasn't
    // added through the managed call or is already gone.
    WARN_ON(devres_release(dev, devm_attr_group_remove, devm_attr_group_match, const_cast<attribute_group*>(grp)));
}

void devm_device_remove_groups(device* dev, const attribute_group** groups)
{
    WARN_ON(devres_release(dev, devm_attr_groups_remove, devm_attr_groups_match, groups));
}

// ---- creation helpers ----

namespace {
void device_create_release(device* dev) { kfree(dev); }

// Allocates, fills and registers a device that frees itself on its last put. The result is a
// device or an ERR_PTR, never null, so callers must test it with IS_ERR.
device* device_create_groups_vargs(device_class* cls, device* parent, dev_t devt, void* drvdata,
                                   const attribute_group** groups, const char* fmt, va_list args)
{
    if (IS_ERR_OR_NULL(cls))
        return static_cast<device*>(ERR_PTR(-ENODEV));
    void* mem = kzalloc(sizeof(device), GFP_KERNEL);
    if (!mem)
        return static_cast<device*>(ERR_PTR(-ENOMEM));
    device* dev = new (mem) device;
    device_initialize(dev);
    dev->devt = devt;
    dev->class_ = cls;
    dev->parent = parent;
    dev->groups = groups;
    dev->release = device_create_release;
    dev_set_drvdata(dev, drvdata);
    int retval = kobject_set_name_va(&dev->kobj, fmt, args);
    if (!retval)
        retval = device_add(dev);
    if (retval) {
        // After device_initialize the memory belongs to the reference count, so the put leads
        // through device_release to device_create_release; a kfree here would skip the rest of the
        // cleanup.
        put_device(dev);
        return static_cast<device*>(ERR_PTR(retval));
    }
    return dev;
}

struct root_device {
    varnu::device dev;
    module* owner;
};

void root_device_release(device* dev) { kfree(container_of(dev, &root_device::dev)); }
}  // namespace

device* device_create_vargs(device_class* cls, device* parent, dev_t devt, void* drvdata, const char* fmt,
                            va_list args)
{
    return device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, args);
}

device* device_create(device_class* cls, device* parent, dev_t devt, void* drvdata, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    device* dev = device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, args);
    va_end(args);
    return dev;
}

device* device_create_with_groups(device_class* cls, device* parent, dev_t devt, void* drvdata,
                                  const attribute_group** groups, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    device* dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, args);
    va_end(args);
    return dev;
}

void device_destroy(device_class* cls, dev_t devt)
{
    device* dev = class_find_device(cls, nullptr, &devt, device_match_devt);
    if (dev) {
        // The lookup returned its own reference. It can go first because the one from creation
        // still holds the device until device_unregister drops it.
        put_device(dev);
        device_unregister(dev);
    }
}

device* __root_device_register(const char* name, module* owner)
{
    root_device* root = static_cast<root_device*>(kzalloc(sizeof(*root), GFP_KERNEL));
    if (!root)
        return static_cast<device*>(ERR_PTR(-ENOMEM));
    new (&root->dev) device;
    int err = dev_set_name(&root->dev, "%s", name);
    if (err) {
        // The kobject isn't reference counted until device_register initialises it, so the record
        // is freed directly here. After that call, failures must go through put_device or
        // device_unregister.
        kfree(root);
        return static_cast<device*>(ERR_PTR(err));
    }
    root->dev.release = root_device_release;
    err = device_register(&root->dev);
    if (err) {
        put_device(&root->dev);
        return static_cast<device*>(ERR_PTR(err));
    }
    if (owner) {
        err = sysfs_create_link(&root->dev.kobj, &module_own_sysfs_node(owner)->kobj, "module");
        if (err) {
            device_unregister(&root->dev);
            return static_cast<device*>(ERR_PTR(err));
        }
        // Recorded only once the "module" link exists, so root_device_unregister removes the link
        // exactly when it was made.
        root->owner = owner;
    }
    return &root->dev;
}

void root_device_unregister(device* dev)
{
    if (container_of(dev, &root_device::dev)->owner)
        sysfs_remove_link(&dev->kobj, "module");
    device_unregister(dev);
}

// ---- renaming and moving ----

int device_rename(device* dev, const char* new_name)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    kobject* kobj = &dev->kobj;
    int error = 0;
    // Copied because kobject_rename replaces the name that dev_name points to, while the old one
    // is still needed to remove or restore the class link.
    char* old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!old_device_name) {
        error = -ENOMEM;
        goto out;
    }
    if (dev->class_ && dev->class_->ns_type) {
        // A class whose devices live in namespaces: the link moves to the new name and the
        // device's (possibly new) namespace, then the directory follows.
        kobject* class_dir = &dev->class_->p->subsys.kobj;
        const void* new_ns = dev->class_->namespace_ ? dev->class_->namespace_(dev) : nullptr;
        error = sysfs_rename_link_ns(class_dir, kobj, old_device_name, new_name, new_ns);
        if (error)
            goto out;
        error = kobject_rename(kobj, new_name);
        // Reached only when the directory kept its old name. It is then still filed under its old
        // namespace in kobj->sd->ns, so the link goes back to that one and not to new_ns.
        if (error && sysfs_rename_link_ns(class_dir, kobj, new_name, old_device_name, kobj->sd ? kobj->sd->ns : nullptr))
            dev_err(dev, "rename: cannot restore the class link\n");
        goto out;
    }
    if (dev->class_) {
        // The class link takes the new name first; if the directory cannot follow, it takes
        // the old one back, so that link and directory never disagree.
        kobject* class_dir = &dev->class_->p->subsys.kobj;
        error = sysfs_create_link(class_dir, kobj, new_name);
        if (error)
            goto out;
        sysfs_remove_link(class_dir, old_device_name);
        error = kobject_rename(kobj, new_name);
        if (error) {
            sysfs_remove_link(class_dir, new_name);
            if (sysfs_create_link(class_dir, kobj, old_device_name))
                dev_err(dev, "rename: cannot restore the class link\n");
        }
        goto out;
    }
    error = kobject_rename(kobj, new_name);
out:
    put_device(dev);
    kfree(old_device_name);
    return error;
}

namespace {
// Replaces the "device" link in the device's own directory. The old one goes first because both
// have the same name; with no new parent the device simply ends up without one.
int device_move_class_links(device* dev, device* old_parent, device* new_parent)
{
    if (old_parent)
        sysfs_remove_link(&dev->kobj, "device");
    if (new_parent)
        return sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
    return 0;
}

// The order of the devices set's list is the shutdown order read backwards.
void devices_kset_move(device* dev, device* new_parent, dpm_order order)
{
    spin_lock_guard g(&device_root_set->list_lock);
    switch (order) {
    // The device goes right behind its new parent: a list of D, P becomes P, D, and shutdown,
    // coming from the end, reaches D before P.
    case MOVE_ORDER_DEV_AFTER_PARENT:
        if (new_parent)
            list_move_front(&dev->kobj.entry, &new_parent->kobj.entry);
        break;
    // Here the device keeps its place and the parent is moved to just before it, which gives the
    // same order of the two while leaving the device's position towards others alone.
    case MOVE_ORDER_PARENT_BEFORE_DEV:
        if (new_parent)
            list_move_back(&new_parent->kobj.entry, &dev->kobj.entry);
        break;
    // At the end of the list the device is the first to be shut down.
    case MOVE_ORDER_DEV_LAST:
        list_move_back(&dev->kobj.entry, &device_root_set->list);
        break;
    case MOVE_ORDER_NONE:
        break;
    }
}

// A move into the directory the device is already in is no move (and sends no event).
int move_dir(device* dev, kobject* new_parent_kobj)
{
    // A null target means the top directory of the device's set, so it is resolved first;
    // otherwise a device already there would seem to be moving.
    kobject* target = new_parent_kobj ? new_parent_kobj : dev->kobj.kset ? &dev->kobj.kset->kobj : nullptr;
    return target == dev->kobj.parent ? 0 : kobject_move(&dev->kobj, new_parent_kobj);
}

void set_parent_links(device* dev, device* old_parent, device* new_parent)
{
    // klist_remove waits until no iterator holds the node any more, unlike klist_del. That is
    // needed because the same node is put on another list straight away.
    if (old_parent)
        klist_remove(&dev->p->knode_parent);
    dev->parent = new_parent;
    if (new_parent)
        klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);
}
}  // namespace

// Moves directory, parent pointer, child list and "device" link to a new parent, or to none. The
// shutdown order changes last, after all that can fail. new_parent's reference is kept on success,
// as the device now owes it to device_del, and dropped on each failure.
int device_move(device* dev, device* new_parent, dpm_order order)
{
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    int error = 0;
    device* old_parent;
    // Remembered before the move changes it: it is needed to go back on failure, and afterwards to
    // find a glue directory left empty.
    kobject* old_kobj_parent = dev->kobj.parent;
    new_parent = get_device(new_parent);
    kobject* new_parent_kobj = get_device_parent(dev, new_parent);
    if (IS_ERR(new_parent_kobj)) {
        error = int(PTR_ERR(new_parent_kobj));
        put_device(new_parent);
        goto out;
    }
    error = move_dir(dev, new_parent_kobj);
    if (error) {
        if (live_in_glue_dir(new_parent_kobj, dev))
            cleanup_glue_dir(dev, new_parent_kobj);
        put_device(new_parent);
        goto out;
    }
    old_parent = dev->parent;
    set_parent_links(dev, old_parent, new_parent);
    if (dev->class_) {
        error = device_move_class_links(dev, old_parent, new_parent);
        if (error) {
            // Back where it was: the old link, the old directory (the old glue directory
            // when there was one), the old parent.
            if (new_parent)
                sysfs_remove_link(&dev->kobj, "device");
            if (old_parent && sysfs_create_link(&dev->kobj, &old_parent->kobj, "device"))
                dev_err(dev, "move: cannot restore the device link\n");
            if (!move_dir(dev, old_kobj_parent)) {
                set_parent_links(dev, new_parent, old_parent);
                if (live_in_glue_dir(new_parent_kobj, dev))
                    cleanup_glue_dir(dev, new_parent_kobj);
            }
            put_device(new_parent);
            goto out;
        }
    }
    // A glue directory left behind empty goes with the reference the device held on it.
    if (old_kobj_parent != new_parent_kobj && live_in_glue_dir(old_kobj_parent, dev))
        cleanup_glue_dir(dev, old_kobj_parent);
    else if (old_kobj_parent == new_parent_kobj && live_in_glue_dir(new_parent_kobj, dev))
        kobject_put(new_parent_kobj);  // the same glue directory: the device holds one already
    devices_kset_move(dev, new_parent, order);
    put_device(old_parent);
out:
    put_device(dev);
    return error;
}

// ---- online state ----

namespace {
DEFINE_MUTEX(device_hotplug_mutex);

// Checks the whole subtree by recursion, children first. A single descendant that could be offline
// but isn't stops the walk with -EBUSY; devices without offline support don't count.
int device_check_offline(device* dev, void* data)
{
    int ret = device_for_each_child(dev, data, device_check_offline);
    if (ret)
        return ret;
    return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

ssize_t online_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    bool val;
    int ret = kstrtobool(buf, &val);
    if (ret < 0)
        return ret;
    ret = device_hotplug_sysfs_lock();
    if (ret)
        return ret;
    ret = val ? device_online(dev) : device_offline(dev);
    unlock_device_hotplug();
    // The online and offline calls return 1 when the device was already in the wanted state. For
    // the writer that is success, so only negative values are errors.
    return ret < 0 ? ret : ssize_t(count);
}
}  // namespace

void lock_device_hotplug() { mutex_lock(&device_hotplug_mutex); }
void unlock_device_hotplug() { mutex_unlock(&device_hotplug_mutex); }

// Returns 0 with the hotplug lock held. Any other value must be returned from the file operation
// as it is, and then the lock is not held and must not be released.
int device_hotplug_sysfs_lock()
{
    if (mutex_trylock(&device_hotplug_mutex))
        return 0;
    // The writer retries its system call instead of blocking here, after a pause that lets
    // the holder finish.
    msleep(5);
    return system_call_restart();
}

// Returns 0 when the device went offline or doesn't support it, 1 when it already was, or a
// negative error. The children are checked before the device lock is taken, so callers need the
// hotplug lock, as online_store does, to keep a child from coming online in between.
int device_offline(device* dev)
{
    if (dev->offline_disabled)
        return -EPERM;
    int ret = device_for_each_child(dev, nullptr, device_check_offline);
    if (ret)
        return ret;
    device_lock_guard g(dev);
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            ret = 1;
        } else {
            ret = dev->bus->offline(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, UEVENT_OFFLINE);
                // Set only after the bus has agreed; a refusal leaves the device online and sends
                // no event.
                dev->offline = true;
            }
        }
    }
    return ret;
}

int device_online(device* dev)
{
    int ret = 0;
    device_lock_guard g(dev);
    if (device_supports_offline(dev)) {
        if (dev->offline) {
            ret = dev->bus->online(dev);
            if (!ret) {
                kobject_uevent(&dev->kobj, UEVENT_ONLINE);
                dev->offline = false;
            }
        } else {
            ret = 1;
        }
    }
    return ret;
}

// ---- shutdown ----

void device_shutdown_all()
{
    // Probes already running are waited for, then new ones are blocked, so that drivers don't bind
    // to devices while the list is being taken apart.
    wait_for_device_probe();
    device_block_probing();

    spinlock* lock = &device_root_set->list_lock;
    spin_lock(lock);
    // From the end of the list: children and consumers were added (or moved) after their
    // parents and suppliers, so they go down first.
    while (!list_empty(&device_root_set->list)) {
        kobject* kobj = container_of(device_root_set->list.prev, &kobject::entry);
        // Unlinked before the lock is dropped, so each pass shortens the list and the loop ends
        // even if devices are added or removed meanwhile.
        list_unlink_init(&kobj->entry);
        if (kobj->ktype != &device_ktype)
            continue;
        device* dev = kobj_to_dev(kobj);
        // Both references are taken under the list lock, as the callbacks run without it and
        // either device might be unregistered while they do.
        device* parent = get_device(dev->parent);
        get_device(dev);
        spin_unlock(lock);

        // The parent is locked before the child, and released after it. Taking the two in the
        // opposite order elsewhere could deadlock.
        if (parent)
            device_lock(parent);
        device_lock(dev);
        if (dev->class_ && dev->class_->shutdown_pre) {
            if (initcall_debug)
                dev_info(dev, "shutdown_pre\n");
            dev->class_->shutdown_pre(dev);
        }
        if (dev->bus && dev->bus->shutdown) {
            if (initcall_debug)
                dev_info(dev, "shutdown\n");
            // A bus with its own shutdown replaces the driver's callback, and is expected to call
            // the driver itself if that is wanted. The class's shutdown_pre runs in addition,
            // ahead of either.
            dev->bus->shutdown(dev);
        } else if (dev->driver && dev->driver->shutdown) {
            if (initcall_debug)
                dev_info(dev, "shutdown\n");
            dev->driver->shutdown(dev);
        }
        device_unlock(dev);
        if (parent)
            device_unlock(parent);
        put_device(dev);
        put_device(parent);

        spin_lock(lock);
    }
    spin_unlock(lock);
}

// Creates the "devices" set and the "dev" directory with "block" and "char" below it, where the
// number links go. Failure removes what was made, in reverse order, and returns -ENOMEM.
int devices_init()
{
    device_root_set = kset_create_and_add("devices", &device_uevent_ops, nullptr);
    if (!device_root_set)
        return -ENOMEM;
    dev_number_dir = kobject_create_and_add("dev", nullptr);
    if (!dev_number_dir)
        goto dev_kobj_err;
    dev_block_dir = kobject_create_and_add("block", dev_number_dir);
    if (!dev_block_dir)
        goto block_kobj_err;
    dev_char_dir = kobject_create_and_add("char", dev_number_dir);
    if (!dev_char_dir)
        goto char_kobj_err;
    return 0;
char_kobj_err:
    kobject_put(dev_block_dir);
block_kobj_err:
    kobject_put(dev_number_dir);
dev_kobj_err:
    kset_unregister(device_root_set);
    device_root_set = nullptr;
    return -ENOMEM;
}

int firmware_init()
{
    firmware_kobj = kobject_create_and_add("firmware", nullptr);
    return firmware_kobj ? 0 : -ENOMEM;
}

void device_model_init()
{
    // The steps run in table order and stop at the first failure, because later ones build on
    // earlier ones: the platform bus needs the device and bus sets, for instance. The lambdas give
    // functions used without a result the signature of the table. container_dev_init reports its
    // own failure and returns 0, so it can't stop the sequence.
    struct step {
        const char* name;
        int (*fn)();
    };
    static const step steps[] = {
        {"devices_init", devices_init},
        {"buses_init", buses_init},
        {"classes_init", classes_init},
        {"firmware_init", firmware_init},
        {"of_core_init", [] { of_core_init(); return 0; }},
        {"platform_bus_init", platform_bus_init},
        {"cpu_dev_init", [] { cpu_dev_init(); return 0; }},
        {"container_dev_init", container_dev_init},
    };
    for (const step& s : steps) {
        int err = s.fn();
        if (err) {
            pr_err("%s() failed: %d\n", s.name, err);
            return;
        }
    }
}

}  // namespace varnu
