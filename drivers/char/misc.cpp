// Misc devices: one character major (10) shared by small drivers, one minor each.
//
// misc_device_lock guards the list, the dynamic-minor map, the lookups at open and the
// listing; the module request at open runs without it.
#include <varnu/miscdevice.h>

#include <varnu/bug.h>
#include <varnu/cdev.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/devnum.h>
#include <varnu/kmod.h>
#include <varnu/module.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>

#include "misc.h"

namespace varnu {

// Drivers hand a record to misc_register, which picks or checks its minor, creates the device node
// and links the record into the list. An open of the shared major lands in misc_chr_open, which
// finds the record by minor and puts the driver's operations into the file, so later calls on that
// file go straight to the driver. misc_subsys_init has to succeed before the first registration,
// because misc_register creates its nodes in misc_class.
DEFINE_MUTEX(misc_device_lock);
list_head misc_device_list = list_head_init(misc_device_list);
u64 misc_dynamic_map;  // bit i: minor 63 - i is taken
device_class* misc_class;

namespace {

// Returns null when no record has this minor. Callers hold misc_device_lock, and the record is
// only sure to stay linked while they do.
misc_device* misc_find(int minor)
{
    for (misc_device* c : list_entries(&misc_device_list, &misc_device::link))
        if (c->minor == minor)
            return c;
    return nullptr;
}

}  // namespace

int misc_chr_open(inode* inode, filp* file)
{
    int minor = int(iminor(inode));
    const file_operations* new_fops = nullptr;
    misc_device* c;
    mutex_lock(&misc_device_lock);
    c = misc_find(minor);
    if (c && try_module_get(c->file_ops->owner))
        new_fops = c->file_ops;
    if (!new_fops) {
        // A driver module loaded by the request registers through misc_register, which takes this
        // same mutex, so keeping it held would deadlock. The list can change meanwhile, hence the
        // second lookup.
        mutex_unlock(&misc_device_lock);
        (void)request_module("char-major-%d-%d", MISC_MAJOR, minor);
        mutex_lock(&misc_device_lock);
        c = misc_find(minor);
        if (c && try_module_get(c->file_ops->owner))
            new_fops = c->file_ops;
        if (!new_fops) {
            mutex_unlock(&misc_device_lock);
            return -ENODEV;
        }
    }
    // The driver's open sees its record as the file's private data.
    file->private_data = c;
    file->f_op = new_fops;
    int err = 0;
    // The mutex is still held here, so a driver's open must not register or deregister a misc
    // device.
    if (file->f_op->open)
        err = file->f_op->open(inode, file);
    mutex_unlock(&misc_device_lock);
    return err;
}

int misc_register(misc_device* misc)
{
    // An empty link marks a record as unregistered. The failure returns below leave it empty, so
    // misc_deregister on such a record warns and does nothing.
    list_init(&misc->link);
    bool is_dynamic = misc->minor == MISC_MINOR_AUTO;
    mutex_guard m(&misc_device_lock);
    if (is_dynamic) {
        int i = 0;
        while (i < MISC_DYNAMIC_MINORS && (misc_dynamic_map & (u64(1) << i)))
            i++;
        if (i >= MISC_DYNAMIC_MINORS)
            return -EBUSY;
        // The lowest clear bit gives the highest free minor: with bits 0 and 1 taken, i is 2 and
        // the minor is 61.
        misc->minor = MISC_DYNAMIC_MINORS - 1 - i;
        misc_dynamic_map |= u64(1) << i;
    } else if (misc_find(misc->minor)) {
        return -EBUSY;
    }
    dev_t dev = MKDEV(MISC_MAJOR, unsigned(misc->minor));
    misc->node_device =
        device_create_with_groups(misc_class, misc->parent, dev, misc, misc->groups, "%s", misc->name);
    if (IS_ERR(misc->node_device)) {
        int err = int(PTR_ERR(misc->node_device));
        if (is_dynamic) {
            int i = MISC_DYNAMIC_MINORS - 1 - misc->minor;
            if (i >= 0 && i < MISC_DYNAMIC_MINORS)
                misc_dynamic_map &= ~(u64(1) << i);
            // Restores the request for a dynamic minor, so that a retry with the same record picks
            // one afresh.
            misc->minor = MISC_MINOR_AUTO;
        }
        return err;
    }
    list_push_front(&misc->link, &misc_device_list);
    return 0;
}

void misc_deregister(misc_device* misc)
{
    if (WARN_ON(list_empty(&misc->link)))
        return;
    mutex_guard m(&misc_device_lock);
    list_unlink_init(&misc->link);
    device_destroy(misc_class, MKDEV(MISC_MAJOR, unsigned(misc->minor)));
    int i = MISC_DYNAMIC_MINORS - 1 - misc->minor;
    // The range check keeps the shift valid: minor 130 would make i -67.
    if (misc->minor >= 0 && misc->minor < MISC_DYNAMIC_MINORS)
        misc_dynamic_map &= ~(u64(1) << i);
}

char* misc_class_devnode(device* dev, umode_t* mode)
{
    auto* c = static_cast<misc_device*>(dev_get_drvdata(dev));
    if (!c)
        return nullptr;
    // A mode of 0 in the record leaves the caller's value untouched.
    if (mode && c->mode)
        *mode = c->mode;
    if (c->node_name)
        return kstrdup(c->node_name, GFP_KERNEL);
    return nullptr;
}

void misc_seq_show(seq_file* seq)
{
    mutex_guard m(&misc_device_lock);
    for (misc_device* c : list_entries(&misc_device_list, &misc_device::link))
        seq_printf(seq, "%3i %s\n", c->minor, c->name ? c->name : "");
}

const file_operations misc_fops = {
    .llseek = noop_llseek,
    .open = misc_chr_open,
};

int misc_subsys_init()
{
    // /proc/misc (misc_seq_show) is created here once /proc can hold files.
    misc_class = class_create(nullptr, "misc");
    if (IS_ERR(misc_class))
        return int(PTR_ERR(misc_class));
    if (__register_chrdev(MISC_MAJOR, 0, 256, "misc", &misc_fops) < 0) {
        pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
        class_destroy(misc_class);
        misc_class = nullptr;
        return -EIO;
    }
    misc_class->devnode = misc_class_devnode;
    return 0;
}
subsys_initcall(misc_subsys_init);

}  // namespace varnu
