// The GPIO library core: chips and their devices, the global number space, request and free
// of lines, hogs, the debugfs listing, and the operations consumers apply to a line.
//
// Lock order: hog_tables_lock, then gpio_global_lock. No chip callback runs under
// gpio_global_lock.
#include "gpiolib.h"

#include <varnu/bitmap.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/cdev.h>
#include <varnu/debugfs.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/fs.h>
#include <varnu/gpio/machine.h>
#include <varnu/idr.h>
#include <varnu/init.h>
#include <varnu/lock_guard.h>
#include <varnu/module.h>
#include <varnu/mutex.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// Keeps a reference-counted record, with a descriptor per line, beside the chip structure a driver
// owns, so consumers still holding a line have a valid record after the chip is gone. Registration
// links the record into a list sorted by base, works out line directions, claims hogs and sets up
// interrupts; the character device and sysfs entries follow at once, or from the core initcall if
// that has not run yet. A request sets a flag under the spinlock and calls the driver with the
// lock dropped, and freeing mirrors this. Removal clears the record's chip pointer, which later
// calls test.
DEFINE_SPINLOCK(gpio_global_lock);
// Sorted by base, without overlaps; the base search and the insertion both rely on this. A record
// stays linked after its chip is removed, until its release runs, so its numbers stay taken while
// a consumer still holds a line.
constinit list_head gpiochip_device_list = list_head_init(gpiochip_device_list);
bus_type gpio_bus = {.name = "gpio"};
// Stands in for a missing label, so a requested line has a non-null one. It is recognised by
// address and must not be freed.
const char gpiod_no_label[] = "?";

namespace {

ida gpiochip_ida = {};
bool gpiochip_ida_ready;
dev_t gpio_chrdev_base;
// Until gpiolib_dev_init sets this, a new chip is listed and usable but gets no device; the
// initcall then creates the devices of the chips already listed.
bool gpiolib_ready;
constexpr unsigned GPIO_DEV_MAX = 256;
constexpr unsigned GPIO_FASTPATH_LINES = 512;

DEFINE_MUTEX(hog_tables_lock);
constinit list_head gpio_machine_hogs = list_head_init(gpio_machine_hogs);

// One past the last number: base 480 with 32 lines gives 512, and a neighbour may start exactly
// there.
int gpiochip_end(const gpiochip_device* chipdev) { return chipdev->base + chipdev->ngpio; }

gpiochip_device* chip_device_of(list_head* link) { return list_entry(link, &gpiochip_device::list); }

// Packs chips without a fixed base downwards from the top of the number space.
int gpiochip_find_base(int ngpio)
{
    // Starts at the highest block that fits and walks from the highest chip down. If the space
    // held 512 numbers and chips sat at 480-511 and 400-415, a request for 32 would try 480, move
    // to 448, and stop there because the next chip ends at 416.
    int base = GPIO_NUMBER_SPACE - ngpio;
    for (list_head* p = gpiochip_device_list.prev; p != &gpiochip_device_list; p = p->prev) {
        gpiochip_device* chipdev = chip_device_of(p);
        if (gpiochip_end(chipdev) <= base)
            break;
        base = chipdev->base - ngpio;
    }
    if (base < 0 || base >= GPIO_NUMBER_SPACE) {
        pr_err("%s: cannot find free range\n", "gpiochip_find_base");
        return -ENOSPC;
    }
    return base;
}

// The caller holds gpio_global_lock. Tries both ends of the list, then the inner gaps; on overlap
// the record stays unlinked and the result is -EBUSY. Ranges may touch: a chip at 32-63 fits right
// after one at 0-31.
int insert_chip_by_base(gpiochip_device* chipdev)
{
    list_head* head = &gpiochip_device_list;
    if (list_empty(head)) {
        list_push_back(&chipdev->list, head);
        return 0;
    }
    gpiochip_device* first = chip_device_of(head->next);
    if (gpiochip_end(chipdev) <= first->base) {
        list_push_front(&chipdev->list, head);
        return 0;
    }
    gpiochip_device* last = chip_device_of(head->prev);
    if (gpiochip_end(last) <= chipdev->base) {
        list_push_back(&chipdev->list, head);
        return 0;
    }
    // Ends at the last entry, so p->next is a chip record here and not the list head.
    for (list_head* p = head->next; p->next != head; p = p->next) {
        gpiochip_device* prev = chip_device_of(p);
        gpiochip_device* next = chip_device_of(p->next);
        if (gpiochip_end(prev) <= chipdev->base && gpiochip_end(chipdev) <= next->base) {
            list_detail::link_between(&chipdev->list, p, p->next);
            return 0;
        }
    }
    dev_err(&chipdev->dev, "GPIO integer space overlap, cannot add chip\n");
    return -EBUSY;
}

// Frees what the record owns; runs when the last reference to its device goes.
void gpiochip_device_release(device* dev)
{
    auto* chipdev = container_of(dev, &gpiochip_device::dev);
    {
        // The release takes this lock, so a put_device that may be the last must come without it
        // held.
        spin_lock_irqsave_guard g(&gpio_global_lock);
        // Null if the record was never inserted, or if the failed add already unlinked it and
        // cleared the pointer.
        if (chipdev->list.next)
            list_unlink(&chipdev->list);
    }
    ida_free(&gpiochip_ida, unsigned(chipdev->id));
    kfree_const(chipdev->label);
    kfree(chipdev->descs);
    kfree(chipdev);
}

int gpiochip_setup_dev(gpiochip_device* chipdev)
{
    cdev_init(&chipdev->chrdev, &gpio_fileops);
    chipdev->chrdev.owner = chipdev->owner;
    // The minor number is the chip's id: gpiochip3 gets minor 3.
    chipdev->dev.devt = MKDEV(MAJOR(gpio_chrdev_base), unsigned(chipdev->id));
    int ret = cdev_device_add(&chipdev->chrdev, &chipdev->dev);
    if (ret)
        return ret;
    chipdev->dev.release = gpiochip_device_release;
    ret = gpiochip_sysfs_register(chipdev);
    if (ret) {
        cdev_device_del(&chipdev->chrdev, &chipdev->dev);
        return ret;
    }
    return 0;
}

// Starts with all lines valid; the chip's init_valid_mask callback gets the mask later to adjust
// it.
bool gpiochip_allocate_mask(gpiochip* chip)
{
    chip->valid_mask = bitmap_alloc(chip->ngpio, GFP_KERNEL);
    if (!chip->valid_mask)
        return false;
    bitmap_fill(chip->valid_mask, chip->ngpio);
    return true;
}

// The caller holds gpio_global_lock, which keeps the list stable during the walk.
bool name_in_use(const char* name)
{
    for (gpiochip_device* chipdev : list_entries(&gpiochip_device_list, &gpiochip_device::list))
        for (unsigned i = 0; i < chipdev->ngpio; i++)
            if (chipdev->descs[i].name && !strcmp(chipdev->descs[i].name, name))
                return true;
    return false;
}

// A collision gives a warning and the name is installed all the same. Installing waits for a
// second loop because this chip is already listed and would otherwise match its own names. The
// strings are not copied, so they must stay valid as long as the descriptors are read.
void assign_line_names(gpiochip* chip)
{
    gpiochip_device* chipdev = chip->gpiodev;
    for (unsigned i = 0; i < chipdev->ngpio; i++) {
        if (!chip->names[i])
            continue;
        bool used;
        {
            spin_lock_irqsave_guard g(&gpio_global_lock);
            used = name_in_use(chip->names[i]);
        }
        if (used)
            dev_warn(&chipdev->dev, "Detected name collision for GPIO name '%s'\n", chip->names[i]);
    }
    for (unsigned i = 0; i < chipdev->ngpio; i++)
        chipdev->descs[i].name = chip->names[i];
}

void gpiochip_machine_hog(gpiochip* chip, gpiod_hog_entry* hog)
{
    gpio_desc* desc = gpiochip_get_desc(chip, hog->chip_hwnum);
    if (IS_ERR(desc)) {
        pr_err("%s: unable to get GPIO desc: %ld\n", "gpiochip_machine_hog", PTR_ERR(desc));
        return;
    }
    // An entry can be met twice: by gpiod_add_hogs once the chip is listed, and by the table walk
    // during registration. Without this test the second attempt would fail with -EBUSY and log an
    // error.
    if (test_bit(GPIOD_IS_HOGGED, &desc->flags))
        return;
    int rv = gpiod_hog(desc, hog->line_name, hog->lflags, hog->init_flags);
    if (rv)
        pr_err("%s: unable to hog GPIO line (%s:%u): %d\n", "gpiochip_machine_hog", chip->label,
               hog->chip_hwnum, rv);
}

// Must run while the record still points to its chip; otherwise gpiod_free_commit returns early
// and the hogs stay claimed.
void release_chip_hogs(gpiochip* chip)
{
    gpiochip_device* chipdev = chip->gpiodev;
    for (unsigned i = 0; i < chipdev->ngpio; i++)
        if (test_bit(GPIOD_IS_HOGGED, &chipdev->descs[i].flags))
            gpiochip_free_own_desc(&chipdev->descs[i]);
}

// Claims the line but takes no module or device reference; gpiod_request adds those. A line
// already claimed gives -EBUSY, and a failing chip callback leaves the line unclaimed again.
int gpiod_request_commit(gpio_desc* desc, const char* label)
{
    gpiochip* chip = desc->chipdev->chip;
    const char* copy = nullptr;
    if (label) {
        // Copied before the spinlock is taken, because a GFP_KERNEL allocation may sleep.
        copy = kstrdup_const(label, GFP_KERNEL);
        if (!copy)
            return -ENOMEM;
    }
    spin_lock_irqsave_guard g(&gpio_global_lock);
    // Testing and setting in one step reserves the line, so the lock can be dropped for the chip's
    // callback while a competing request already gets -EBUSY.
    if (test_and_set_bit(GPIOD_REQUESTED, &desc->flags)) {
        g.unlock();
        kfree_const(copy);
        return -EBUSY;
    }
    desc->label = copy ? copy : gpiod_no_label;
    unsigned offset = desc_offset(desc);
    if (chip->request) {
        g.unlock();
        int ret = gpiochip_line_is_valid(chip, offset) ? chip->request(chip, offset) : -EINVAL;
        if (ret < 0) {
            // Undoes the reservation under the lock; the copy is freed after the descriptor has
            // stopped pointing to it.
            spin_lock_irqsave_guard again(&gpio_global_lock);
            desc->label = nullptr;
            clear_bit(GPIOD_REQUESTED, &desc->flags);
            again.unlock();
            kfree_const(copy);
            return ret;
        }
    } else {
        g.unlock();
    }
    // Called for its effect, not its result: a failure to read the direction does not fail the
    // request.
    if (chip->get_direction)
        (void)gpiod_get_direction(desc);
    return 0;
}

// True means the line was released here, which tells gpiod_free to drop the references of one
// request. A second free finds GPIOD_REQUESTED clear and returns false, so nothing is dropped
// twice.
bool gpiod_free_commit(gpio_desc* desc)
{
    gpiochip* chip;
    {
        spin_lock_irqsave_guard g(&gpio_global_lock);
        chip = desc->chipdev->chip;
        if (!chip || !test_bit(GPIOD_REQUESTED, &desc->flags))
            return false;
    }
    // Runs unlocked but with GPIOD_REQUESTED still set, so nobody can claim the line before the
    // driver has let go of it.
    if (chip->free)
        chip->free(chip, desc_offset(desc));
    const char* label;
    {
        spin_lock_irqsave_guard g(&gpio_global_lock);
        // The label is detached under the lock and freed after it. Polarity and drive flags go
        // together with the request, so the next consumer does not inherit them.
        label = desc->label;
        desc->label = nullptr;
        clear_bit(GPIOD_ACTIVE_LOW, &desc->flags);
        clear_bit(GPIOD_REQUESTED, &desc->flags);
        clear_bit(GPIOD_OPEN_DRAIN, &desc->flags);
        clear_bit(GPIOD_OPEN_SOURCE, &desc->flags);
        clear_bit(GPIOD_IS_HOGGED, &desc->flags);
    }
    if (label != gpiod_no_label)
        kfree_const(label);
    return true;
}

}  // namespace

// Gives 1 for a usable descriptor, 0 for a null one or one whose chip is gone, and a negative
// errno otherwise. A caller that passes on results of 0 or less thus treats null as an optional
// line and reports success.
int validate_desc(const gpio_desc* desc, const char* func)
{
    if (!desc)
        return 0;
    if (IS_ERR(desc)) {
        pr_warn("%s: invalid GPIO (errorpointer)\n", func);
        return int(PTR_ERR(desc));
    }
    if (!desc->chipdev) {
        pr_warn("%s: invalid GPIO (no device)\n", func);
        return -EINVAL;
    }
    if (!desc->chipdev->chip) {
        dev_warn(&desc->chipdev->dev, "%s: backing chip is gone\n", func);
        return 0;
    }
    return 1;
}

int gpiod_request(gpio_desc* desc, const char* label)
{
    int ret = validate_desc(desc, "gpiod_request");
    if (ret <= 0)
        return ret;
    gpiochip_device* chipdev = desc->chipdev;
    // Keeps the driver's code loaded while the line is held. The device reference below keeps the
    // record and its descriptors alive; gpiod_free gives both back.
    if (!try_module_get(chipdev->owner))
        return -EPROBE_DEFER;
    ret = gpiod_request_commit(desc, label);
    if (ret) {
        module_put(chipdev->owner);
        return ret;
    }
    (void)get_device(&chipdev->dev);
    return 0;
}

// Counterpart of gpiod_request. Lines from gpiochip_request_own_desc go back through
// gpiochip_free_own_desc instead, as they hold no references to drop.
void gpiod_free(gpio_desc* desc)
{
    if (!desc || IS_ERR(desc) || !desc->chipdev)
        return;
    gpiochip_device* chipdev = desc->chipdev;
    gpiod_unexport(desc);  // a released line leaves /sys/class/gpio
    if (gpiod_free_commit(desc)) {
        module_put(chipdev->owner);
        // Comes last: it may drop the final reference, and the release then frees the record and
        // the descriptor array.
        put_device(&chipdev->dev);
    }
}

// Registers a chip under chip->base, or picks a base if that is negative. The chip structure is
// not copied, so it must outlive the registration, up to gpiochip_remove.
int gpiochip_add_data_with_key(gpiochip* chip, void* data, void* lock_key, void* request_key)
{
    int ret;
    auto* chipdev = static_cast<gpiochip_device*>(kzalloc(sizeof(gpiochip_device), GFP_KERNEL));
    if (!chipdev)
        return -ENOMEM;
    chipdev->dev.bus = &gpio_bus;
    chipdev->chip = chip;
    chip->gpiodev = chipdev;
    if (chip->parent) {
        chipdev->dev.parent = chip->parent;
        chipdev->dev.of_node = chip->parent->of_node;
    }
    if (chip->of_node)
        chipdev->dev.of_node = chip->of_node;
    else
        chip->of_node = chipdev->dev.of_node;
    int base = chip->base;

    // Done on first use, because chips may register before this library's own initcall.
    if (!gpiochip_ida_ready) {
        ida_init(&gpiochip_ida);
        gpiochip_ida_ready = true;
    }
    chipdev->id = ida_alloc(&gpiochip_ida, GFP_KERNEL);
    if (chipdev->id < 0) {
        ret = chipdev->id;
        kfree(chipdev);
        goto err_print;
    }
    // From here the device's release frees the id, the descriptors, the label and the record.
    device_initialize(&chipdev->dev);
    chipdev->dev.release = gpiochip_device_release;
    ret = dev_set_name(&chipdev->dev, "gpiochip%d", chipdev->id);
    if (ret)
        goto err_put;
    dev_set_drvdata(&chipdev->dev, chipdev);
    // The module that requests will pin: the parent's driver if there is one, else the owner the
    // chip names.
    if (chip->parent && chip->parent->driver)
        chipdev->owner = chip->parent->driver->owner;
    else
        chipdev->owner = chip->owner;

    if (chip->ngpio == 0) {
        chip_err(chip, "tried to insert a GPIO chip with zero lines\n");
        ret = -EINVAL;
        goto err_put;
    }
    chipdev->descs = static_cast<gpio_desc*>(kcalloc(chip->ngpio, sizeof(gpio_desc), GFP_KERNEL));
    if (!chipdev->descs) {
        ret = -ENOMEM;
        goto err_put;
    }
    if (chip->ngpio > GPIO_FASTPATH_LINES)
        chip_warn(chip, "line cnt %u is greater than fast path cnt %u\n", unsigned(chip->ngpio),
                  GPIO_FASTPATH_LINES);
    chipdev->label = kstrdup_const(chip->label ? chip->label : "unknown", GFP_KERNEL);
    if (!chipdev->label) {
        ret = -ENOMEM;
        goto err_put;
    }
    chipdev->ngpio = chip->ngpio;
    chipdev->data = data;

    {
        // Choosing the base and inserting share one hold of the lock; otherwise another chip could
        // take the range in between.
        spin_lock_irqsave_guard g(&gpio_global_lock);
        if (base < 0) {
            base = gpiochip_find_base(chip->ngpio);
            if (base < 0) {
                ret = base;
                // Released before err_put, since put_device there can run the release, which takes
                // this lock.
                g.unlock();
                goto err_put;
            }
            // Written back so the driver can see which base it was given.
            chip->base = base;
        }
        chipdev->base = base;
        ret = insert_chip_by_base(chipdev);
        if (ret) {
            g.unlock();
            goto err_put;
        }
        // Set under the same hold as the insertion: once the lock drops, gpio_to_desc can hand
        // these descriptors out, and they need their record.
        for (unsigned i = 0; i < chip->ngpio; i++)
            chipdev->descs[i].chipdev = chipdev;
    }

    if (chip->names)
        assign_line_names(chip);

    // With neither reserved ranges nor a callback the mask stays null, which
    // gpiochip_line_is_valid reads as every line valid.
    if (of_gpio_has_reserved_ranges(chip) || chip->init_valid_mask) {
        if (!gpiochip_allocate_mask(chip)) {
            ret = -ENOMEM;
            goto err_remove_from_list;
        }
    }
    ret = of_gpiochip_setup(chip);
    if (ret)
        goto err_remove_of;  // the tree's hogs before a failing one hold their lines
    if (chip->init_valid_mask) {
        ret = chip->init_valid_mask(chip, chip->valid_mask, chip->ngpio);
        if (ret)
            goto err_remove_of;
    }

    // Records the starting direction without changing it. get_direction returns 0 for output;
    // invalid lines are not asked. Without an answer, a chip that has no direction_input is taken
    // as output and other chips as input.
    for (unsigned i = 0; i < chip->ngpio; i++) {
        gpio_desc* desc = &chipdev->descs[i];
        bool out;
        if (chip->get_direction && gpiochip_line_is_valid(chip, i))
            out = chip->get_direction(chip, i) == 0;
        else
            out = !chip->direction_input;
        if (out)
            set_bit(GPIOD_IS_OUT, &desc->flags);
        else
            clear_bit(GPIOD_IS_OUT, &desc->flags);
    }

    {
        // Held over the whole walk, so a table added at the same time is handled either here or by
        // gpiod_add_hogs, which finds the chip already listed.
        mutex_guard m(&hog_tables_lock);
        for (gpiod_hog_entry* hog : list_entries(&gpio_machine_hogs, &gpiod_hog_entry::list))
            if (!strcmp(chip->label ? chip->label : "", hog->chip_label))
                gpiochip_machine_hog(chip, hog);
    }

    ret = gpiochip_irqchip_init_hw(chip);
    if (ret)
        goto err_remove_of;
    ret = gpiochip_irqchip_init_valid_mask(chip);
    if (ret)
        goto err_remove_of;
    ret = gpiochip_add_irqchip(chip, lock_key, request_key);
    if (ret) {
        // Nothing was installed on the parents or the irq_chip yet: only the mask goes.
        bitmap_free(chip->irq.valid_mask);
        chip->irq.valid_mask = nullptr;
        goto err_remove_of;
    }

    if (gpiolib_ready) {
        ret = gpiochip_setup_dev(chipdev);
        if (ret)
            goto err_remove_irqchip;
    }
    return 0;

// The labels fall through in reverse order of setup; a failing step jumps to the first one that
// undoes something already done.
err_remove_irqchip:
    gpiochip_irqchip_remove(chip);
err_remove_of:
    release_chip_hogs(chip);
    of_chip_remove(chip);
    bitmap_free(chip->valid_mask);
    chip->valid_mask = nullptr;
err_remove_from_list:
    {
        spin_lock_irqsave_guard g(&gpio_global_lock);
        list_unlink(&chipdev->list);
        // Tells the release that the record is no longer linked, so it does not unlink it a second
        // time.
        chipdev->list.next = nullptr;
    }
err_put:
    chip->gpiodev = nullptr;
    put_device(&chipdev->dev);
err_print:
    pr_err("%s: GPIOs %d..%d (%s) failed to register, %d\n", "gpiochip_add_data_with_key", base,
           base + int(chip->ngpio) - 1, chip->label ? chip->label : "generic", ret);
    return ret;
}
EXPORT_SYMBOL_GPL(gpiochip_add_data_with_key);

// Detaches the chip from its record. The record itself lives on until the last requested line is
// freed.
void gpiochip_remove(gpiochip* chip)
{
    gpiochip_device* chipdev = chip->gpiodev;
    gpiochip_sysfs_unregister(chipdev);
    // Before the chip pointer is cleared, because freeing a hog needs the chip.
    release_chip_hogs(chip);
    {
        spin_lock_irqsave_guard g(&gpio_global_lock);
        // From here validate_desc reports the chip as gone to consumers that still hold lines.
        chipdev->chip = nullptr;
    }
    gpiochip_irqchip_remove(chip);
    of_chip_remove(chip);
    bitmap_free(chip->valid_mask);
    chip->valid_mask = nullptr;
    // Cleared after the interrupt and device tree teardown, as gpiochip_get_data reads it.
    chipdev->data = nullptr;
    bool requested = false;
    {
        spin_lock_irqsave_guard g(&gpio_global_lock);
        for (unsigned i = 0; i < chipdev->ngpio; i++)
            requested = requested || test_bit(GPIOD_REQUESTED, &chipdev->descs[i].flags);
    }
    if (requested)
        dev_crit(&chipdev->dev, "REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED\n");
    // False for a chip removed before the core initcall gave it a device.
    if (device_is_registered(&chipdev->dev))
        cdev_device_del(&chipdev->chrdev, &chipdev->dev);
    chip->gpiodev = nullptr;
    // Drops the reference from device_initialize; outstanding requests hold their own.
    put_device(&chipdev->dev);
}
EXPORT_SYMBOL_GPL(gpiochip_remove);

namespace {

void managed_chip_release(device* dev, void* res)
{
    (void)dev;
    gpiochip_remove(*static_cast<gpiochip**>(res));
}

}  // namespace

int devm_gpiochip_add_data(device* dev, gpiochip* chip, void* data)
{
    // Allocated before registering, so no step that can fail is left once the chip is registered.
    auto** ptr = static_cast<gpiochip**>(devres_alloc(managed_chip_release, sizeof(gpiochip*), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int ret = gpiochip_register(chip, data);
    if (ret) {
        devres_free(ptr);
        return ret;
    }
    *ptr = chip;
    devres_add(dev, ptr);
    return 0;
}
EXPORT_SYMBOL_GPL(devm_gpiochip_add_data);

void* gpiochip_get_data(gpiochip* chip) { return chip->gpiodev->data; }
EXPORT_SYMBOL_GPL(gpiochip_get_data);

// Match runs under the spinlock with interrupts off and must not sleep. The chip comes back
// without a reference, so the caller must know that it stays registered.
gpiochip* gpiochip_find(void* data, bool (*match)(gpiochip* chip, void* data))
{
    spin_lock_irqsave_guard g(&gpio_global_lock);
    for (gpiochip_device* chipdev : list_entries(&gpiochip_device_list, &gpiochip_device::list))
        if (chipdev->chip && match(chipdev->chip, data))
            return chipdev->chip;
    return nullptr;
}
EXPORT_SYMBOL_GPL(gpiochip_find);

// Null means out of range or not requested; a line requested without a label gives "?".
const char* gpiochip_is_requested(gpiochip* chip, unsigned offset)
{
    if (offset >= chip->ngpio)
        return nullptr;
    gpio_desc* desc = &chip->gpiodev->descs[offset];
    return test_bit(GPIOD_REQUESTED, &desc->flags) ? desc->label : nullptr;
}
EXPORT_SYMBOL_GPL(gpiochip_is_requested);

// Does no range check: the offset must be below the chip's line count.
bool gpiochip_line_is_valid(const gpiochip* chip, unsigned offset)
{
    return !chip->valid_mask || test_bit(offset, chip->valid_mask);
}
EXPORT_SYMBOL_GPL(gpiochip_line_is_valid);

namespace {

bool line_flag(gpiochip* chip, unsigned offset, unsigned bit)
{
    return offset < chip->ngpio && test_bit(bit, &chip->gpiodev->descs[offset].flags);
}

}  // namespace

bool gpiochip_line_is_irq(gpiochip* chip, unsigned offset) { return line_flag(chip, offset, GPIOD_USED_AS_IRQ); }
bool gpiochip_line_is_open_drain(gpiochip* chip, unsigned offset) { return line_flag(chip, offset, GPIOD_OPEN_DRAIN); }
bool gpiochip_line_is_open_source(gpiochip* chip, unsigned offset)
{
    return line_flag(chip, offset, GPIOD_OPEN_SOURCE);
}
bool gpiochip_line_is_persistent(gpiochip* chip, unsigned offset)
{
    // Needs its own range check: line_flag gives false for an offset out of range, and the
    // negation would turn that into true.
    return offset < chip->ngpio && !line_flag(chip, offset, GPIOD_TRANSITORY);
}

int gpiochip_generic_request(gpiochip*, unsigned) { return 0; }
void gpiochip_generic_free(gpiochip*, unsigned) {}
int gpiochip_generic_config(gpiochip*, unsigned, u32) { return 0; }

gpio_desc* gpiochip_get_desc(gpiochip* chip, unsigned offset)
{
    gpiochip_device* chipdev = chip->gpiodev;
    if (offset >= chipdev->ngpio)
        return ERR_PTR<gpio_desc>(-EINVAL);
    return &chipdev->descs[offset];
}
EXPORT_SYMBOL_GPL(gpiochip_get_desc);

// For a chip claiming one of its own lines. It takes no module reference, which would otherwise
// let the driver block its own unloading. Errors come back as error pointers, not null.
gpio_desc* gpiochip_request_own_desc(gpiochip* chip, unsigned offset, const char* label, unsigned long lflags,
                                     unsigned init_flags)
{
    gpio_desc* desc = gpiochip_get_desc(chip, offset);
    if (IS_ERR(desc)) {
        chip_err(chip, "failed to get GPIO descriptor\n");
        return desc;
    }
    int ret = gpiod_request_commit(desc, label);
    if (ret < 0)
        return ERR_PTR<gpio_desc>(ret);
    ret = gpiod_configure_flags(desc, label, lflags, init_flags);
    if (ret) {
        chip_err(chip, "setup of own GPIO %s failed\n", label);
        (void)gpiod_free_commit(desc);
        return ERR_PTR<gpio_desc>(ret);
    }
    return desc;
}
EXPORT_SYMBOL_GPL(gpiochip_request_own_desc);

void gpiochip_free_own_desc(gpio_desc* desc)
{
    if (desc)
        (void)gpiod_free_commit(desc);
}
EXPORT_SYMBOL_GPL(gpiochip_free_own_desc);

// Claims and configures a line for as long as the chip is registered. The hogged flag is set after
// success, so release_chip_hogs does not touch a line whose hogging failed.
int gpiod_hog(gpio_desc* desc, const char* name, unsigned long lflags, unsigned init_flags)
{
    gpiochip* chip = desc->chipdev->chip;
    unsigned hwnum = desc_offset(desc);
    gpio_desc* local = gpiochip_request_own_desc(chip, hwnum, name, lflags, init_flags);
    if (IS_ERR(local)) {
        int ret = int(PTR_ERR(local));
        pr_err("requesting hog GPIO %s (chip %s, offset %d) failed, %d\n", name, chip->label, int(hwnum), ret);
        return ret;
    }
    set_bit(GPIOD_IS_HOGGED, &desc->flags);
    bool out = init_flags & GPIOD_REQ_DIR_OUT;
    pr_info("GPIO line %d (%s) hogged as %s%s\n", desc_to_gpio(desc), name, out ? "output" : "input",
            out ? ((init_flags & GPIOD_REQ_DIR_VAL) ? "/high" : "/low") : "");
    return 0;
}

namespace {

bool chip_label_is(gpiochip* chip, void* label)
{
    return chip->label && !strcmp(chip->label, static_cast<const char*>(label));
}

}  // namespace

// Links the caller's table in place, so it must stay allocated; an entry with a null chip_label
// ends it. Chips registered later pick their entries up during registration. Of those already
// registered, the first with a matching label is hogged.
void gpiod_add_hogs(gpiod_hog_entry* hogs)
{
    mutex_guard m(&hog_tables_lock);
    for (gpiod_hog_entry* hog = hogs; hog->chip_label; hog++) {
        list_push_back(&hog->list, &gpio_machine_hogs);
        gpiochip* chip = gpiochip_find(const_cast<char*>(hog->chip_label), chip_label_is);
        if (chip)
            gpiochip_machine_hog(chip, hog);
    }
}
EXPORT_SYMBOL_GPL(gpiod_add_hogs);

int desc_to_gpio(const gpio_desc* desc) { return desc->chipdev->base + int(desc_offset(desc)); }
EXPORT_SYMBOL_GPL(desc_to_gpio);

// Finds the chip whose range holds the number: with a base of 480 and 32 lines, 485 gives
// descriptor 5. A number in range that no chip covers gives null without a warning.
gpio_desc* gpio_to_desc(unsigned gpio)
{
    {
        spin_lock_irqsave_guard g(&gpio_global_lock);
        for (gpiochip_device* chipdev : list_entries(&gpiochip_device_list, &gpiochip_device::list))
            if (chipdev->base <= int(gpio) && int(gpio) < gpiochip_end(chipdev) && gpio < unsigned(GPIO_NUMBER_SPACE))
                return &chipdev->descs[gpio - unsigned(chipdev->base)];
    }
    WARN(gpio >= unsigned(GPIO_NUMBER_SPACE), "invalid GPIO %d\n", int(gpio));
    return nullptr;
}
EXPORT_SYMBOL_GPL(gpio_to_desc);

// Also null when the descriptor is valid but its chip has been removed.
gpiochip* gpiod_to_chip(const gpio_desc* desc)
{
    if (!desc || IS_ERR(desc) || !desc->chipdev)
        return nullptr;
    return desc->chipdev->chip;
}
EXPORT_SYMBOL_GPL(gpiod_to_chip);

int gpiolib_dev_init()
{
    int ret = bus_register(&gpio_bus);
    if (ret < 0) {
        pr_err("gpiolib: could not register GPIO bus type\n");
        return ret;
    }
    ret = alloc_chrdev_region(&gpio_chrdev_base, 0, GPIO_DEV_MAX, "gpiochip");
    if (ret < 0) {
        pr_err("gpiolib: failed to allocate char dev region\n");
        bus_unregister(&gpio_bus);
        return ret;
    }
    // Set before the walk: chips listed so far get their devices below, later ones during their
    // own registration.
    gpiolib_ready = true;
    for (gpiochip_device* chipdev : list_entries(&gpiochip_device_list, &gpiochip_device::list)) {
        // A failure here is logged and the walk goes on, so one bad chip does not keep the others
        // from getting devices.
        ret = gpiochip_setup_dev(chipdev);
        if (ret)
            pr_err("%s: Failed to initialize gpio device (%d)\n", dev_name(&chipdev->dev), ret);
    }
    return 0;
}
core_initcall(gpiolib_dev_init);

// ---- the debugfs listing ----

namespace {

void debugfs_show_chip(seq_file* s, gpiochip_device* chipdev)
{
    gpiochip* chip = chipdev->chip;
    for (unsigned i = 0; i < chipdev->ngpio; i++) {
        gpio_desc* desc = &chipdev->descs[i];
        int gpio = chipdev->base + int(i);
        // Free lines are listed if they have a name and left out otherwise.
        if (!test_bit(GPIOD_REQUESTED, &desc->flags)) {
            if (desc->name)
                seq_printf(s, " gpio-%-3d (%-20.20s)\n", gpio, desc->name);
            continue;
        }
        (void)gpiod_get_direction(desc);
        bool out = test_bit(GPIOD_IS_OUT, &desc->flags);
        const char* level = "?  ";
        // The raw level from the chip: an active-low line is not inverted, just marked as such.
        // Without a get callback it shows as "?".
        if (chip->get)
            level = chip->get(chip, i) ? "hi" : "lo";
        seq_printf(s, " gpio-%-3d (%-20.20s|%-20.20s) %s %s %s%s\n", gpio, desc->name ? desc->name : "", desc->label,
                   out ? "out" : "in ", level, test_bit(GPIOD_USED_AS_IRQ, &desc->flags) ? "IRQ " : "",
                   test_bit(GPIOD_ACTIVE_LOW, &desc->flags) ? "ACTIVE LOW" : "");
    }
}

}  // namespace

int gpiolib_seq_show(seq_file* s, void*)
{
    // The listing runs over the list without the spinlock: chip callbacks may sleep. A
    // device stays listed until its last reference goes.
    bool first = true;
    for (gpiochip_device* chipdev : list_entries(&gpiochip_device_list, &gpiochip_device::list)) {
        // Goes before each chip but the first: it ends the line of a dangling chip, which prints
        // no newline, and leaves a blank line after a full listing.
        const char* sep = first ? "" : "\n";
        first = false;
        gpiochip* chip = chipdev->chip;
        if (!chip) {
            seq_printf(s, "%s%s: (dangling chip)", sep, dev_name(&chipdev->dev));
            continue;
        }
        seq_printf(s, "%s%s: GPIOs %d-%d", sep, dev_name(&chipdev->dev), chipdev->base, gpiochip_end(chipdev) - 1);
        if (device* parent = chip->parent)
            seq_printf(s, ", parent: %s/%s", parent->bus ? parent->bus->name : "no-bus", dev_name(parent));
        if (chip->label)
            seq_printf(s, ", %s", chip->label);
        if (chip->can_sleep)
            seq_printf(s, ", can sleep");
        seq_printf(s, ":\n");
        // A chip's own listing replaces the generic one, but the heading above is printed either
        // way.
        if (chip->dbg_show)
            chip->dbg_show(s, chip);
        else
            debugfs_show_chip(s, chipdev);
    }
    return 0;
}

namespace {

int debugfs_chips_open(inode*, filp* file) { return single_open(file, gpiolib_seq_show, nullptr); }

const file_operations debugfs_chips_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = debugfs_chips_open,
    .release = single_release,
};

}  // namespace

// The listing is optional, so a failure to create the file is ignored and the initcall still
// succeeds.
int gpiolib_debugfs_init()
{
    (void)debugfs_create_file("gpio", 0444, nullptr, nullptr, &debugfs_chips_fops);
    return 0;
}
subsys_initcall(gpiolib_debugfs_init);

}  // namespace varnu
