// Terminal drivers and their devices: allocation and registration of tty_driver records, the
// class devices and cdevs of their lines, line names, lookups by number and name, and the
// core's own nodes /dev/tty and /dev/console with the tty sysctl and the console device's
// "active" attribute.
//
// tty_table_mutex guards tty_driver_list and every driver's ttys table; the files code
// (tty_files.cpp) takes it for every creation and lookup of a tty_struct.
#include <varnu/tty.h>

#include <varnu/cdev.h>
#include <varnu/console.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kobject.h>
#include <varnu/kstrtox.h>
#include <varnu/module.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/sysfs.h>

namespace varnu {

// Keeps the registry of terminal drivers and turns a driver's line numbers into device nodes. A
// driver is allocated with one reference, given its operations and then registered, which claims
// device numbers, puts it on tty_driver_list and creates its lines unless it does that itself.
// Each line gets a class device plus a cdev, either its own or one shared by the whole driver.
// Unregistering only takes the driver out of sight; its lines and tables go when the last
// reference is dropped. Lookups search the same list, and the fixed nodes at the end need
// tty_class to exist first.
list_head tty_driver_list = list_head_init(tty_driver_list);
DEFINE_MUTEX(tty_table_mutex);
device_class* tty_class;
// Null until tty_chardev_init has run, and still null after it if the device could not be created,
// so users test it first.
device* console_dev;
int tty_ldisc_autoload = 1;

// ---- allocation and reference counting ----

tty_driver* __tty_alloc_driver(unsigned lines, module* owner, unsigned long flags)
{
    // An unnumbered node is named by the driver name alone, so a second line would get the same
    // name as the first.
    if (!lines || ((flags & TTY_DRV_UNNUMBERED_NODE) && lines > 1))
        return static_cast<tty_driver*>(ERR_PTR(-EINVAL));
    // The tables are lines pointers each; a count that overflows the size is refused as the
    // allocation it could never be.
    size_t table_bytes;
    if (__builtin_mul_overflow(size_t(lines), sizeof(void*), &table_bytes))
        return static_cast<tty_driver*>(ERR_PTR(-ENOMEM));

    auto* driver = static_cast<tty_driver*>(kzalloc(sizeof(tty_driver), GFP_KERNEL));
    if (!driver)
        return static_cast<tty_driver*>(ERR_PTR(-ENOMEM));
    // This first reference belongs to the caller, who gives it up with tty_driver_kref_put.
    atomic_set(&driver->kref.refcount, 1);
    driver->magic = TTY_DRIVER_MAGIC;
    driver->num = lines;
    driver->owner = owner;
    driver->flags = flags;
    list_init(&driver->tty_drivers);

    bool ok = true;
    // With TTY_DRV_DEVPTS_MEM both tables stay null, which is why later code tests driver->termios
    // before indexing it.
    if (!(flags & TTY_DRV_DEVPTS_MEM)) {
        driver->ttys = static_cast<tty_struct**>(kcalloc(lines, sizeof(tty_struct*), GFP_KERNEL));
        driver->termios = static_cast<ktermios**>(kcalloc(lines, sizeof(ktermios*), GFP_KERNEL));
        ok = driver->ttys && driver->termios;
    }
    // Without TTY_DRV_DYNAMIC_ALLOC each line has a port slot and a cdev slot: 4 lines give two
    // tables of 4 pointers.
    if (ok && !(flags & TTY_DRV_DYNAMIC_ALLOC)) {
        driver->ports = static_cast<tty_port**>(kcalloc(lines, sizeof(tty_port*), GFP_KERNEL));
        driver->cdevs = static_cast<cdev**>(kcalloc(lines, sizeof(cdev*), GFP_KERNEL));
        ok = driver->ports && driver->cdevs;
    } else if (ok) {
        // A single cdev covers the driver's whole number range here, so cdevs has only slot 0 and
        // must not be indexed by line. The ports table stays null.
        driver->cdevs = static_cast<cdev**>(kcalloc(1, sizeof(cdev*), GFP_KERNEL));
        ok = driver->cdevs != nullptr;
    }
    // The record came zeroed from kzalloc, so tables that were not reached or not obtained are
    // null, and kfree ignores null.
    if (!ok) {
        kfree(driver->ports);
        kfree(driver->ttys);
        kfree(driver->termios);
        kfree(driver->cdevs);
        kfree(driver);
        return static_cast<tty_driver*>(ERR_PTR(-ENOMEM));
    }
    return driver;
}

void tty_set_operations(tty_driver* driver, const tty_driver_ops* op)
{
    driver->ops = op;
}

tty_driver* tty_driver_kref_get(tty_driver* driver)
{
    atomic_inc(&driver->kref.refcount);
    return driver;
}

namespace {

// Runs once the last reference is gone. Lines must be taken down before the tables are freed,
// because tty_unregister_device still reads cdevs, major and minor_start.
void tty_driver_destroy(tty_driver* driver)
{
    unsigned num = driver->num;
    // The flag is set only at the end of a successful registration. A driver that never got that
    // far has no lines or cdevs left to remove, just memory to free.
    if (driver->flags & TTY_DRV_INSTALLED) {
        for (unsigned i = 0; i < num; i++) {
            if (driver->termios) {
                kfree(driver->termios[i]);
                driver->termios[i] = nullptr;
            }
            // A TTY_DRV_DYNAMIC_DEV driver registered its lines itself and has to unregister them
            // itself before this point.
            if (!(driver->flags & TTY_DRV_DYNAMIC_DEV))
                tty_unregister_device(driver, i);
        }
        if (driver->flags & TTY_DRV_DYNAMIC_ALLOC)
            cdev_del(driver->cdevs[0]);
    }
    kfree(driver->cdevs);
    kfree(driver->ports);
    kfree(driver->termios);
    kfree(driver->ttys);
    kfree(driver);
}

}  // namespace

// The caller must not touch the driver afterwards, as this may have freed it.
void tty_driver_kref_put(tty_driver* driver)
{
    if (atomic_dec_and_test(&driver->kref.refcount))
        tty_driver_destroy(driver);
}

void put_tty_driver(tty_driver* driver)
{
    tty_driver_kref_put(driver);
}

// ---- registration ----

int tty_add_cdev(tty_driver* driver, dev_t dev, unsigned index, unsigned count)
{
    cdev* c = cdev_alloc();
    if (!c)
        return -ENOMEM;
    // Opens of the node reach the tty core through tty_fops; the owner is the driver's module, not
    // the core.
    c->ops = &tty_fops;
    c->owner = driver->owner;
    int err = cdev_add(c, dev, count);
    if (err) {
        // The cdev was not added, so dropping its initial reference is enough to free it. The slot
        // in cdevs is written only on success.
        kobject_put(&c->kobj);
        return err;
    }
    driver->cdevs[index] = c;
    return 0;
}

// Works in the order numbers, shared cdev, list, line devices, and undoes those steps in reverse
// when one fails. The caller's reference is untouched by a failure, so the caller still has to
// drop it.
int tty_register_driver(tty_driver* driver)
{
    dev_t dev;
    int error;
    // Major 0 asks for a free range. The result is stored back because line numbers, lookups and
    // unregistering are all computed from major and minor_start.
    if (!driver->major) {
        error = alloc_chrdev_region(&dev, unsigned(driver->minor_start), driver->num, driver->name);
        if (!error) {
            driver->major = int(MAJOR(dev));
            driver->minor_start = int(MINOR(dev));
        }
    } else {
        dev = MKDEV(unsigned(driver->major), unsigned(driver->minor_start));
        error = register_chrdev_region(dev, driver->num, driver->name);
    }
    if (error < 0)
        return error;

    // The shared cdev spans driver->num minors, so lines registered later need no cdev of their
    // own.
    if (driver->flags & TTY_DRV_DYNAMIC_ALLOC) {
        error = tty_add_cdev(driver, dev, 0, driver->num);
        if (error) {
            unregister_chrdev_region(dev, driver->num);
            return error;
        }
    }

    {
        // The mutex is held just for the list change and released before the devices are created.
        mutex_guard g(&tty_table_mutex);
        list_push_front(&driver->tty_drivers, &tty_driver_list);
    }

    if (!(driver->flags & TTY_DRV_DYNAMIC_DEV)) {
        for (unsigned i = 0; i < driver->num; i++) {
            device* d = tty_register_device(driver, i, nullptr);
            if (IS_ERR(d)) {
                error = int(PTR_ERR(d));
                while (i--)
                    tty_unregister_device(driver, i);
                {
                    mutex_guard g(&tty_table_mutex);
                    list_unlink_init(&driver->tty_drivers);
                }
                if (driver->flags & TTY_DRV_DYNAMIC_ALLOC) {
                    cdev_del(driver->cdevs[0]);
                    driver->cdevs[0] = nullptr;
                }
                unregister_chrdev_region(dev, driver->num);
                return error;
            }
        }
    }
    // Set last, so that tty_driver_destroy does not repeat the cleanup of a failed registration.
    driver->flags |= TTY_DRV_INSTALLED;
    tty_driver_proc_add(driver);
    return 0;
}

// Frees the number range and hides the driver from lookups, but leaves line devices and cdevs in
// place. Those go in tty_driver_destroy, so the caller must still drop its reference.
int tty_unregister_driver(tty_driver* driver)
{
    tty_driver_proc_remove(driver);
    unregister_chrdev_region(MKDEV(unsigned(driver->major), unsigned(driver->minor_start)),
                             driver->num);
    mutex_guard g(&tty_table_mutex);
    list_unlink_init(&driver->tty_drivers);
    return 0;
}

// ---- line devices ----

int tty_format_line_name(const tty_driver* driver, int index, char* p)
{
    if (driver->flags & TTY_DRV_UNNUMBERED_NODE)
        return snprintf(p, TTY_NAME_LEN, "%s", driver->name);
    return snprintf(p, TTY_NAME_LEN, "%s%d", driver->name, index + driver->name_base);
}

// Builds the two-character pty names. For a slave with name_base 0, index 35 is 0x23, so the
// letter is ptychar[2], 'r', and the digit '3', giving "ttyr3". The mask makes the names repeat
// after 256 lines. The result is the untruncated length, as with snprintf.
int pty_format_line_name(const tty_driver* driver, int index, char* p)
{
    static const char ptychar[] = "pqrstuvwxyzabcde";
    int i = (index + driver->name_base) & 0xff;
    const char* stem = driver->subtype == PTY_SUBTYPE_SLAVE ? "tty" : driver->name;
    // The stem, the series letter and the hex digit ("%s%c%x"), cut to the buffer as snprintf
    // would: 512 lines at boot.
    size_t len = strlen(stem);
    size_t n = min(len, size_t(TTY_NAME_LEN - 1));
    memcpy(p, stem, n);
    const char tail[2] = {ptychar[i >> 4 & 0xf], "0123456789abcdef"[i & 0xf]};
    for (size_t k = 0; k < 2 && n < size_t(TTY_NAME_LEN - 1); k++)
        p[n++] = tail[k];
    p[n] = '\0';
    return int(len + 2);
}

// Names a line the way its nodes and its tty are named.
int tty_line_name(const tty_driver* driver, int index, char* p)
{
    if (driver->type == TTY_DRV_TYPE_PTY)
        return pty_format_line_name(driver, index, p);
    return tty_format_line_name(driver, index, p);
}

namespace {

// The device was allocated by tty_register_device_attr, so the last put_device frees it here.
void tty_device_release(device* dev)
{
    kfree(dev);
}

}  // namespace

// Creates the class device of one line and, for a driver without a shared cdev, the cdev that
// makes its node usable. Returns an ERR_PTR on failure, never null, so callers test with IS_ERR.
device* tty_register_device_attr(tty_driver* driver, unsigned index, device* parent,
                                 void* drvdata, const attribute_group** groups)
{
    if (index >= driver->num) {
        pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->name, int(index));
        return static_cast<device*>(ERR_PTR(-EINVAL));
    }
    char name[TTY_NAME_LEN];
    tty_line_name(driver, int(index), name);
    // With major 4 and minor_start 64, index 2 becomes 4:66.
    dev_t devt = MKDEV(unsigned(driver->major), unsigned(driver->minor_start)) + index;

    auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev)
        return static_cast<device*>(ERR_PTR(-ENOMEM));
    device_initialize(dev);
    dev->devt = devt;
    dev->class_ = tty_class;
    dev->parent = parent;
    dev->release = tty_device_release;
    dev->groups = groups;
    dev_set_drvdata(dev, drvdata);
    int err = dev_set_name(dev, "%s", name);
    if (err) {
        // After device_initialize the device is reference counted, so it is released with
        // put_device and not with kfree.
        put_device(dev);
        return static_cast<device*>(ERR_PTR(err));
    }
    // The "add" event goes out once the line's cdev exists, so that nobody opens a node that
    // leads nowhere.
    dev->kobj.kobject_state.uevent_suppress = 1;
    err = device_add(dev);
    if (err) {
        put_device(dev);
        return static_cast<device*>(ERR_PTR(err));
    }
    if (!(driver->flags & TTY_DRV_DYNAMIC_ALLOC)) {
        // A line registered again starts from the driver's initial termios.
        if (driver->termios) {
            kfree(driver->termios[index]);
            driver->termios[index] = nullptr;
        }
        err = tty_add_cdev(driver, devt, index, 1);
        if (err) {
            // device_del undoes device_add and put_device then drops the initial reference; both
            // are needed. No event was sent yet, so user space was not told of this line.
            device_del(dev);
            put_device(dev);
            return static_cast<device*>(ERR_PTR(err));
        }
    }
    dev->kobj.kobject_state.uevent_suppress = 0;
    kobject_uevent(&dev->kobj, UEVENT_ADD);
    return dev;
}

device* tty_register_device(tty_driver* driver, unsigned index, device* parent)
{
    return tty_register_device_attr(driver, index, parent, nullptr, nullptr);
}

// For a shared cdev only the class device goes, as the cdev still serves the other lines.
void tty_unregister_device(tty_driver* driver, unsigned index)
{
    device_destroy(tty_class, MKDEV(unsigned(driver->major), unsigned(driver->minor_start)) + index);
    if (!(driver->flags & TTY_DRV_DYNAMIC_ALLOC) && driver->cdevs[index]) {
        cdev_del(driver->cdevs[index]);
        // Clearing the slot lets a later call for the same line, such as the one from
        // tty_driver_destroy, skip the cdev.
        driver->cdevs[index] = nullptr;
    }
}

// ---- lookups ----

tty_driver* tty_find_driver(dev_t device, int* index)
{
    // No lock is taken here, so the caller must hold tty_table_mutex to keep the list steady.
    for (tty_driver* p : list_entries(&tty_driver_list, &tty_driver::tty_drivers)) {
        dev_t base = MKDEV(unsigned(p->major), unsigned(p->minor_start));
        // The range is half open: a base of 4:64 with 32 lines matches minors 64 to 95, and 95
        // gives index 31.
        if (device < base || device >= base + p->num)
            continue;
        *index = int(device - base);
        // The reference keeps the driver alive after the mutex is dropped; the caller has to put
        // it.
        return tty_driver_kref_get(p);
    }
    return nullptr;
}

int tty_dev_name_to_number(const char* name, dev_t* number)
{
    // Splits the name at its first digit: "ttyS1" becomes the prefix "ttyS" and index 1. A name
    // without digits gives -EINVAL, and so does one with other text after the number.
    const char* str = name;
    while (*str && !(*str >= '0' && *str <= '9'))
        str++;
    if (!*str)
        return -EINVAL;
    int index;
    int ret = kstrtoint(str, 10, &index);
    if (ret)
        return ret;
    size_t prefix_length = size_t(str - name);
    mutex_guard g(&tty_table_mutex);
    for (tty_driver* p : list_entries(&tty_driver_list, &tty_driver::tty_drivers)) {
        // Comparing lengths first stops "tty" from matching a driver called "ttyS", since strncmp
        // alone looks at the prefix only.
        if (strlen(p->name) == prefix_length && !strncmp(name, p->name, prefix_length) &&
            index >= 0 && unsigned(index) < p->num) {
            *number = MKDEV(unsigned(p->major), unsigned(p->minor_start + index));
            return 0;
        }
    }
    return -ENODEV;
}

dev_t tty_devnum(const tty_struct* tty)
{
    return MKDEV(unsigned(tty->driver->major), unsigned(tty->driver->minor_start)) +
           unsigned(tty->index);
}

// ---- the "tty" class ----

char* tty_class_devnode(device* dev, umode_t* mode)
{
    // These two nodes are open to all users. Other devices keep the default mode, and the null
    // result keeps the default node name.
    if (mode && (dev->devt == TTY_DEVNUM || dev->devt == PTMX_DEVNUM))
        *mode = 0666;
    return nullptr;
}

int tty_class_init()
{
    device_class* cls = class_create(nullptr, "tty");
    if (IS_ERR(cls))
        return int(PTR_ERR(cls));
    cls->devnode = tty_class_devnode;
    tty_class = cls;
    return 0;
}
// Runs at an early initcall level because drivers registering lines need tty_class.
postcore_initcall(tty_class_init);

// ---- the tty sysctl ----

namespace {

sysctl_table tty_table[] = {
    {
        .procname = "ldisc_autoload",
        .data = &tty_ldisc_autoload,
        .maxlen = sizeof(tty_ldisc_autoload),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {},
};

sysctl_table tty_dir_table[] = {
    {.procname = "tty", .mode = 0555, .child = tty_table},
    {},
};

sysctl_table tty_root_table[] = {
    {.procname = "dev", .mode = 0555, .child = tty_dir_table},
    {},
};

}  // namespace

sysctl_table* tty_sysctl_table()
{
    return tty_root_table;
}

int tty_sysctl_register()
{
    register_sysctl_table(tty_root_table);
    return 0;
}

// ---- /dev/console's "active" attribute ----

ssize_t console_active_format(char* buf)
{
    // Consoles beyond the sixteenth are left out. The console lock is held from the walk to the
    // last use of cs, as the array holds plain pointers into the list.
    constexpr int max_consoles = 16;
    console* cs[max_consoles];
    int num = 0;
    console_lock();
    for (console* c = console_drivers; c && num < max_consoles; c = c->next) {
        if (c->device && c->write && (c->flags & CONSOLE_ENABLED))
            cs[num++] = c;
    }
    ssize_t count = 0;
    // Prints from the end of the array, so the list's first console comes last. num is already
    // decremented when the separator is chosen: with two consoles the first pass sees 1 and writes
    // a space, the second sees 0 and ends the line. Without consoles the result is empty.
    while (num--) {
        int index = cs[num]->index;
        // The console's device hook may replace index with the line it really uses, so the name is
        // built from index and not from cs[num]->index.
        tty_driver* drv = cs[num]->device(cs[num], &index);
        char name[TTY_NAME_LEN];
        // A console on line 0 of the plain terminal major is shown by its own name, as the
        // node that line would have is not what the console prints through.
        if (drv && (cs[num]->index > 0 || drv->major != int(TTY_MAJOR)))
            tty_line_name(drv, index, name);
        else
            snprintf(name, sizeof(name), "%s%d", cs[num]->name, cs[num]->index);
        count += scnprintf(buf + count, size_t(PAGE_SIZE_SYSFS - count), "%s%c", name,
                           num ? ' ' : '\n');
    }
    console_unlock();
    return count;
}

namespace {

ssize_t console_active_show(device* dev, device_attribute* attr, char* buf)
{
    return console_active_format(buf);
}

device_attribute dev_attr_active = {
    .attr = {.name = "active", .mode = 0444},
    .show = console_active_show,
};

attribute* cons_dev_attrs[] = {&dev_attr_active.attr, nullptr};
const attribute_group cons_dev_group = {.attrs = cons_dev_attrs};
const attribute_group* cons_dev_groups[] = {&cons_dev_group, nullptr};

cdev tty_cdev;
cdev console_cdev;

}  // namespace

// The console list changed: wake whoever polls "active" for a change.
void console_active_notify()
{
    if (console_dev)
        sysfs_notify(&console_dev->kobj, nullptr, "active");
}

// ---- the core's fixed nodes ----

void tty_chardev_init()
{
    tty_sysctl_register();

    cdev_init(&tty_cdev, &tty_fops);
    // Boot cannot go on without this node, hence the panic. The class device created next is not
    // checked.
    if (cdev_add(&tty_cdev, TTY_DEVNUM, 1) || register_chrdev_region(TTY_DEVNUM, 1, "/dev/tty") < 0)
        panic("Couldn't register /dev/tty driver\n");
    (void)device_create(tty_class, nullptr, TTY_DEVNUM, nullptr, "tty");

    cdev_init(&console_cdev, &console_fops);
    if (cdev_add(&console_cdev, CONSOLE_DEVNUM, 1) ||
        register_chrdev_region(CONSOLE_DEVNUM, 1, "/dev/console") < 0)
        panic("Couldn't register /dev/console driver\n");
    device* d = device_create_with_groups(tty_class, nullptr, CONSOLE_DEVNUM, nullptr,
                                          cons_dev_groups, "console");
    // An error pointer is turned into null so that console_active_notify needs only one test.
    console_dev = IS_ERR(d) ? nullptr : d;
}

int tty_init()
{
    tty_chardev_init();
    return 0;
}

}  // namespace varnu
