// Device coredumps: one "devcd%d" device per published dump, in the class "devcoredump".
//
// Life of a dump: publishing adds the device and arms `del_wk` for five minutes; a write to
// "data", the expiry or switching the facility off runs `del_wk`, which deletes the device
// and drops the publishing reference; the last reference (the class iterator may hold one)
// frees the dump through the owner's function and lets go of the owner and the failing device.
//
// `del_wk` runs at most once. A write to "data" moves it to run now; a write that races with
// its run (the deletion waits for the write to leave the file) must not queue it again, or
// the queued item would outlive the entry: the run marks the entry under `del_lock` before
// it deletes anything, writes queue only while the mark is clear, and the run drops a queueing
// that slipped in just before the mark.
#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/device.h>
#include <varnu/devcoredump.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kstrtox.h>
#include <varnu/libfs.h>
#include <varnu/mm_types.h>
#include <varnu/module.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/sysfs.h>
#include <varnu/vmalloc.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {

// Unread dumps go after 300 seconds (at 250 ticks a second).
constexpr unsigned long DEVCD_TIMEOUT = 75000;

struct devcd_entry {
    device devcd_dev;
    void* data;
    size_t datalen;
    module* owner;
    devcd_read_fn read;
    devcd_free_fn free;
    delayed_work_item del_wk;
    device* failing_dev;
    spinlock_t del_lock;
    bool deleting;     // under del_lock: del_wk has started and is not to be queued again
    bool linked_back;  // the failing device's "devcoredump" link is this dump's
};

atomic_t devcd_count;
// Once set it stays set; read without a lock, so a dump published while it is being set
// may still appear (and is then deleted by the flush or expires as usual).
bool devcd_disabled;

devcd_entry* dev_to_devcd(device* dev) { return container_of(dev, &devcd_entry::devcd_dev); }

void devcd_dev_release(device* dev)
{
    devcd_entry* devcd = dev_to_devcd(dev);
    devcd->free(devcd->data);
    module_put(devcd->owner);
    // The failing device may have been deleted first, taking its directory with it.
    if (devcd->linked_back && devcd->failing_dev->kobj.sd)
        sysfs_remove_link(&devcd->failing_dev->kobj, "devcoredump");
    put_device(devcd->failing_dev);
    kfree(devcd);
}

void devcd_del(work_item* work)
{
    devcd_entry* devcd = container_of(to_delayed_work(work), &devcd_entry::del_wk);
    {
        spin_lock_guard g(&devcd->del_lock);
        WRITE_ONCE(devcd->deleting, true);
    }
    // A write that found the mark clear may have queued us again after this run began.
    (void)cancel_delayed_work(&devcd->del_wk);
    device_del(&devcd->devcd_dev);
    put_device(&devcd->devcd_dev);
}

ssize_t devcd_data_read(filp*, kobject* kobj, bin_attribute*, char* buffer, s64 offset, size_t count)
{
    devcd_entry* devcd = dev_to_devcd(kobj_to_dev(kobj));
    return devcd->read(buffer, offset, count, devcd->data, devcd->datalen);
}

ssize_t devcd_data_write(filp*, kobject* kobj, bin_attribute*, char*, s64, size_t count)
{
    devcd_entry* devcd = dev_to_devcd(kobj_to_dev(kobj));
    spin_lock_guard g(&devcd->del_lock);
    if (!devcd->deleting)
        (void)mod_delayed_work(system_wq, &devcd->del_wk, 0);
    return ssize_t(count);
}

bin_attribute devcd_attr_data = {
    .attribute = {.name = "data", .mode = 0600},
    .size = 0,
    .read = devcd_data_read,
    .write = devcd_data_write,
};

bin_attribute* devcd_dev_bin_attrs[] = {&devcd_attr_data, nullptr};

const attribute_group devcd_dev_group = {
    .bin_attr_list = devcd_dev_bin_attrs,
};

const attribute_group* devcd_dev_groups[] = {&devcd_dev_group, nullptr};

int devcd_flush_one(device* dev, void*)
{
    (void)flush_delayed_work(&dev_to_devcd(dev)->del_wk);
    return 0;
}

ssize_t disabled_show(device_class*, class_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", READ_ONCE(devcd_disabled) ? 1 : 0);
}

ssize_t disabled_store(device_class* cls, class_attribute* attr, const char* buf, size_t count);

class_attribute class_attr_disabled = {
    .attr = {.name = "disabled", .mode = 0644},
    .show = disabled_show,
    .store = disabled_store,
};

attribute* devcd_class_attrs[] = {&class_attr_disabled.attr, nullptr};

const attribute_group devcd_class_group = {
    .attrs = devcd_class_attrs,
};

const attribute_group* devcd_class_groups[] = {&devcd_class_group, nullptr};

device_class devcd_class = {
    .name = "devcoredump",
    .owner = nullptr,
    .class_groups = devcd_class_groups,
    .dev_groups = devcd_dev_groups,
    .dev_release = devcd_dev_release,
};

ssize_t disabled_store(device_class*, class_attribute*, const char* buf, size_t count)
{
    long value;
    if (_kstrtol(buf, 10, &value) || value != 1)
        return -EINVAL;
    WRITE_ONCE(devcd_disabled, true);
    // Every dump goes now; the iterator's reference keeps each entry until it moves on.
    (void)class_for_each_device(&devcd_class, nullptr, nullptr, devcd_flush_one);
    return ssize_t(count);
}

int devcd_match_failing(device* dev, const void* failing)
{
    return dev_to_devcd(dev)->failing_dev == failing;
}

// ---- flat buffers ----

ssize_t devcd_readv(char* buffer, s64 offset, size_t count, void* data, size_t datalen)
{
    return memory_read_from_buffer(buffer, count, &offset, data, datalen);
}

void devcd_freev(void* data) { vfree(data); }

// ---- scatter lists ----

ssize_t devcd_read_from_sgtable(char* buffer, s64 offset, size_t count, void* data, size_t datalen)
{
    scatterlist* table = static_cast<scatterlist*>(data);
    if (offset < 0 || u64(offset) > datalen)
        return -EINVAL;
    // Only what lies between the offset and the dump's end: the pages past it hold whatever
    // the device or an earlier user left there.
    size_t left = datalen - size_t(offset);
    if (count > left)
        count = left;
    if (!count)
        return 0;
    return ssize_t(sg_pcopy_to_buffer(table, unsigned(sg_nents(table)), buffer, count, long(offset)));
}

void devcd_free_sgtable(void* data)
{
    scatterlist* array = static_cast<scatterlist*>(data);
    scatterlist* sg = array;
    for (;;) {
        if (sg_is_chain(sg)) {
            scatterlist* next = sg_chain_ptr(sg);
            kfree(array);
            array = sg = next;
            continue;
        }
        if (page* p = sg_page(sg))
            __free_page(p);
        if (sg_is_last(sg))
            break;
        sg++;
    }
    kfree(array);
}

}  // namespace

void dev_coredumpm(device* dev, module* owner, void* data, size_t datalen, gfp_t gfp,
                   devcd_read_fn read, devcd_free_fn free)
{
    if (READ_ONCE(devcd_disabled)) {
        free(data);
        return;
    }
    if (device* existing = class_find_device(&devcd_class, nullptr, dev, devcd_match_failing)) {
        put_device(existing);
        free(data);
        return;
    }
    if (!try_module_get(owner)) {
        free(data);
        return;
    }
    devcd_entry* devcd = static_cast<devcd_entry*>(kzalloc(sizeof(*devcd), gfp));
    if (!devcd) {
        module_put(owner);
        free(data);
        return;
    }
    devcd->owner = owner;
    devcd->data = data;
    devcd->datalen = datalen;
    devcd->read = read;
    devcd->free = free;
    devcd->failing_dev = get_device(dev);
    spin_lock_init(&devcd->del_lock);

    INIT_DELAYED_WORK(&devcd->del_wk, devcd_del);

    device_initialize(&devcd->devcd_dev);
    // From here on the release frees the data, the module reference and the entry.
    if (dev_set_name(&devcd->devcd_dev, "devcd%d", atomic_inc_return(&devcd_count))) {
        put_device(&devcd->devcd_dev);
        return;
    }
    devcd->devcd_dev.class_ = &devcd_class;
    if (device_add(&devcd->devcd_dev)) {
        put_device(&devcd->devcd_dev);
        return;
    }
    // "data" is open to writers from here: a write may delete the dump before this call is
    // done with it, hence the reference held to the end and the deletion mark checked below.
    get_device(&devcd->devcd_dev);
    // A dump without its links is still readable through the class.
    (void)sysfs_create_link(&devcd->devcd_dev.kobj, &dev->kobj, "failing_device");
    if (!sysfs_create_link(&dev->kobj, &devcd->devcd_dev.kobj, "devcoredump"))
        devcd->linked_back = true;
    {
        spin_lock_guard g(&devcd->del_lock);
        if (!devcd->deleting)
            (void)schedule_delayed_work(&devcd->del_wk, DEVCD_TIMEOUT);
    }
    put_device(&devcd->devcd_dev);
}

void dev_coredumpv(device* dev, void* data, size_t datalen, gfp_t gfp)
{
    dev_coredumpm(dev, nullptr, data, datalen, gfp, devcd_readv, devcd_freev);
}

void dev_coredumpsg(device* dev, scatterlist* table, size_t datalen, gfp_t gfp)
{
    dev_coredumpm(dev, nullptr, table, datalen, gfp, devcd_read_from_sgtable, devcd_free_sgtable);
}

int devcoredump_init()
{
    return class_register(&devcd_class);
}
device_initcall(devcoredump_init);

}  // namespace varnu
