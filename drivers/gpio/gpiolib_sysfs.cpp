// The older user interface of GPIO lines: /sys/class/gpio with "export" and "unexport", one
// read-only directory "gpiochipN" per chip (N its base) and one directory per exported line
// with "direction", "value", "edge" and "active_low". An edge setting arms an interrupt whose
// handler notifies "value", so that poll on it wakes at every selected edge.
//
// Locks: gpio_sysfs_lock serialises export, unexport and the chip-device bookkeeping; a line's
// own mutex serialises its attribute handlers. Both may sleep. gpio_global_lock is only taken
// to look at a line's flags. Unexport unregisters the line's device before freeing the edge
// interrupt, so that no "edge" write can race with it.
#include <varnu/bitops.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/gpio/consumer.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/kernfs.h>
#include <varnu/kstrtox.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "gpiolib.h"

namespace varnu {

// Turns GPIO lines into sysfs devices and maps each attribute read or write onto a gpiolib call. A
// write to "export" requests the line and hands it to gpiod_export, which allocates a
// gpiod_sysfs_data and makes it the driver data of a new device; the attribute handlers find it
// again through data_of. Arming an edge stores the "value" node there for the interrupt handler to
// notify. gpiod_unexport undoes this in order: device, interrupt, then memory. Chip devices belong
// to the same class but carry the gpiochip itself, and gpiod_export refuses lines of a chip whose
// mockdev is not set.
DEFINE_MUTEX(gpio_sysfs_lock);

// The edges are those of the logical value; gpio_sysfs_request_irq translates them to physical
// ones. They are separate bits, so "both" is 0x1 | 0x2 = 0x3.
constexpr unsigned GPIO_EDGE_FALLING = 0x1;
constexpr unsigned GPIO_EDGE_RISING = 0x2;

// State of one exported line, allocated by gpiod_export and freed by gpiod_unexport once the
// device and its interrupt are gone. It is also the cookie passed to request_any_context_irq and
// free_irq, so its address must stay the same while an edge is armed.
struct gpiod_sysfs_data {
    gpio_desc* desc;
    struct mutex mutex;  // held by every attribute handler of the line
    kernfs_node* value_kn;  // "value", held while an edge interrupt is armed
    // Meaningful only while irq_flags is nonzero: a failed gpiod_to_irq leaves a negative error
    // here.
    int irq;
    // Zero also means that no interrupt is armed, which is what edge_store and gpiod_unexport test
    // before freeing one.
    unsigned irq_flags;  // GPIO_EDGE_*
    bool direction_can_change;
};

namespace {

// Set once by gpiolib_sysfs_init. Until then gpiod_export fails with -ENOENT, while
// gpiochip_sysfs_register succeeds without doing anything.
bool class_registered;

// Valid for line devices only; a chip device holds a gpiochip in the same slot, which chip_of
// reads.
gpiod_sysfs_data* data_of(device* dev) { return static_cast<gpiod_sysfs_data*>(dev_get_drvdata(dev)); }

// ---- line attributes ----

ssize_t direction_show(device* dev, device_attribute*, char* buf)
{
    gpiod_sysfs_data* data = data_of(dev);
    mutex_guard m(&data->mutex);
    (void)gpiod_get_direction(data->desc);
    // The flag is read after gpiod_get_direction was asked, and that call's result is dropped, so
    // a failure there still shows the flag as it stands.
    return sysfs_emit(buf, "%s\n", test_bit(GPIOD_IS_OUT, &data->desc->flags) ? "out" : "in");
}

ssize_t direction_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    gpiod_sysfs_data* data = data_of(dev);
    mutex_guard m(&data->mutex);
    int ret;
    // "high" and "low" set direction and level in one call, so the line need not pass through the
    // other level first. The raw calls take the physical level: with active_low set, "high" still
    // drives the pin high and "value" then reads 0.
    if (sysfs_streq(buf, "high"))
        ret = gpiod_direction_output_raw(data->desc, 1);
    else if (sysfs_streq(buf, "out") || sysfs_streq(buf, "low"))
        ret = gpiod_direction_output_raw(data->desc, 0);
    else if (sysfs_streq(buf, "in"))
        ret = gpiod_direction_input(data->desc);
    else
        ret = -EINVAL;
    return ret ? ret : ssize_t(size);
}

ssize_t value_show(device* dev, device_attribute*, char* buf)
{
    gpiod_sysfs_data* data = data_of(dev);
    mutex_guard m(&data->mutex);
    int v = gpiod_get_value_cansleep(data->desc);
    if (v < 0)
        return v;
    return sysfs_emit(buf, "%d\n", v);
}

ssize_t value_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    gpiod_sysfs_data* data = data_of(dev);
    mutex_guard m(&data->mutex);
    // An input line refuses the write with -EPERM before the text is even parsed.
    if (!test_bit(GPIOD_IS_OUT, &data->desc->flags))
        return -EPERM;
    long value;
    // Short cut for the usual one-digit write, with or without a newline: "1\n" has size 2 and
    // gives 1. Longer text such as "10" or "0x1" goes to _kstrtol, whose base 0 takes the base
    // from the prefix.
    if (size <= 2 && buf[0] >= '0' && buf[0] <= '9' && (size == 1 || buf[1] == '\n')) {
        value = buf[0] - '0';
    } else {
        int ret = _kstrtol(buf, 0, &value);
        if (ret)
            return ret;
    }
    // Any nonzero number counts as 1, and the value is logical, so active_low applies here, unlike
    // in direction_store.
    gpiod_set_value_cansleep(data->desc, value != 0);
    return ssize_t(size);
}

irqreturn_t gpio_sysfs_irq(int, void* priv)
{
    // Runs without the data mutex. It relies on value_kn being set before the interrupt is
    // requested and released only after it is freed.
    kernfs_notify(static_cast<gpiod_sysfs_data*>(priv)->value_kn);
    return IRQ_CLAIMED;
}

// Caller holds the data mutex.
int gpio_sysfs_request_irq(device* dev, unsigned flags)
{
    gpiod_sysfs_data* data = data_of(dev);
    gpio_desc* desc = data->desc;
    data->irq = gpiod_to_irq(desc);
    if (data->irq < 0)
        return -EIO;
    // The reference is taken before the request because the handler may run as soon as the
    // interrupt is installed. Each later failure must drop it again.
    data->value_kn = kernfs_find_and_get(dev->kobj.sd, "value");
    if (!data->value_kn)
        return -ENODEV;
    bool active_low = test_bit(GPIOD_ACTIVE_LOW, &desc->flags);
    unsigned long irq_flags = IRQA_SHARED;
    // With active_low set, a falling logical value is a rising pin, so the two edges swap. For
    // "both" the swap yields the same pair.
    if (flags & GPIO_EDGE_FALLING)
        irq_flags |= active_low ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
    if (flags & GPIO_EDGE_RISING)
        irq_flags |= active_low ? IRQ_TYPE_EDGE_FALLING : IRQ_TYPE_EDGE_RISING;
    gpiochip* chip = desc->chipdev->chip;
    // Marks the line as an interrupt source before the request, so err_unlock has to clear the
    // mark if the request fails.
    int ret = gpiochip_lock_as_irq(chip, desc_offset(desc));
    if (ret)
        goto err_put;
    ret = request_any_context_irq(unsigned(data->irq), gpio_sysfs_irq, irq_flags, "gpiolib", data);
    // Only a negative result is a failure. The function then returns a plain 0, since its callers
    // take any nonzero result for an error.
    if (ret < 0)
        goto err_unlock;
    // Recorded only on success, so after a failure irq_flags still says that nothing is armed and
    // nobody frees an interrupt that was not obtained.
    data->irq_flags = flags;
    return 0;
err_unlock:
    gpiochip_unlock_as_irq(chip, desc_offset(desc));
err_put:
    kernfs_put(data->value_kn);
    data->value_kn = nullptr;
    return ret;
}

// Caller holds the data mutex.
void gpio_sysfs_free_irq(device* dev)
{
    gpiod_sysfs_data* data = data_of(dev);
    gpio_desc* desc = data->desc;
    data->irq_flags = 0;
    (void)free_irq(unsigned(data->irq), data);
    // The chip pointer may already be null when the chip has gone; the interrupt and the node
    // reference are released all the same.
    if (gpiochip* chip = desc->chipdev->chip)
        gpiochip_unlock_as_irq(chip, desc_offset(desc));
    // Must come after free_irq, because until then the handler can still use the node.
    kernfs_put(data->value_kn);
    data->value_kn = nullptr;
}

struct edge_word {
    const char* name;
    unsigned flags;
};
// Read both ways: edge_store looks up the word, edge_show the flags. irq_flags only ever gets
// values from this table, so edge_show finds a match.
constexpr edge_word edge_words[] = {
    {"none", 0},
    {"falling", GPIO_EDGE_FALLING},
    {"rising", GPIO_EDGE_RISING},
    {"both", GPIO_EDGE_FALLING | GPIO_EDGE_RISING},
};

ssize_t edge_show(device* dev, device_attribute*, char* buf)
{
    gpiod_sysfs_data* data = data_of(dev);
    mutex_guard m(&data->mutex);
    for (const edge_word& w : edge_words)
        if (w.flags == data->irq_flags)
            return sysfs_emit(buf, "%s\n", w.name);
    return 0;
}

ssize_t edge_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    const edge_word* choice = nullptr;
    for (const edge_word& w : edge_words)
        if (sysfs_streq(buf, w.name))
            choice = &w;
    if (!choice)
        return -EINVAL;
    gpiod_sysfs_data* data = data_of(dev);
    mutex_guard m(&data->mutex);
    // Writing the present setting again leaves the interrupt armed, so no edge is lost to a
    // needless free and request.
    if (choice->flags == data->irq_flags)
        return ssize_t(size);
    // The old interrupt goes first, since the data has room for one irq and one node reference. If
    // the new request then fails, the line is left at "none".
    if (data->irq_flags)
        gpio_sysfs_free_irq(dev);
    if (choice->flags) {
        int ret = gpio_sysfs_request_irq(dev, choice->flags);
        if (ret)
            return ret;
    }
    return ssize_t(size);
}

ssize_t active_low_show(device* dev, device_attribute*, char* buf)
{
    gpiod_sysfs_data* data = data_of(dev);
    mutex_guard m(&data->mutex);
    return sysfs_emit(buf, "%d\n", int(test_bit(GPIOD_ACTIVE_LOW, &data->desc->flags)));
}

ssize_t active_low_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    long value;
    int ret = _kstrtol(buf, 0, &value);
    if (ret)
        return ret;
    gpiod_sysfs_data* data = data_of(dev);
    mutex_guard m(&data->mutex);
    gpio_desc* desc = data->desc;
    // An unchanged polarity returns early and does not disturb an armed interrupt.
    if (test_bit(GPIOD_ACTIVE_LOW, &desc->flags) == (value != 0))
        return ssize_t(size);
    // The flag changes before the interrupt is requested again, because gpio_sysfs_request_irq
    // reads it to choose the physical edge.
    if (value)
        set_bit(GPIOD_ACTIVE_LOW, &desc->flags);
    else
        clear_bit(GPIOD_ACTIVE_LOW, &desc->flags);
    // One selected edge is a physical edge that flips with the polarity.
    unsigned flags = data->irq_flags;
    // Example: "falling" armed on an active-high line uses IRQ_TYPE_EDGE_FALLING; after writing 1
    // it is requested again with IRQ_TYPE_EDGE_RISING. "both" needs no change and "none" has
    // nothing armed.
    if (flags == GPIO_EDGE_FALLING || flags == GPIO_EDGE_RISING) {
        gpio_sysfs_free_irq(dev);
        ret = gpio_sysfs_request_irq(dev, flags);
    }
    return ret ? ret : ssize_t(size);
}

device_attribute dev_attr_direction = {{"direction", 0644}, direction_show, direction_store};
device_attribute dev_attr_value = {{"value", 0644 | SYSFS_PREALLOC}, value_show, value_store};
device_attribute dev_attr_edge = {{"edge", 0644}, edge_show, edge_store};
device_attribute dev_attr_active_low = {{"active_low", 0644}, active_low_show, active_low_store};

// Called while the device is being created, so gpiod_export must have filled in desc and
// direction_can_change by then. A mode of 0 leaves the file out.
umode_t gpio_is_visible(kobject* kobj, attribute* attr, int)
{
    gpiod_sysfs_data* data = data_of(kobj_to_dev(kobj));
    gpio_desc* desc = data->desc;
    bool show_direction = data->direction_can_change;
    if (attr == &dev_attr_direction.attr)
        return show_direction ? attr->mode : 0;
    if (attr == &dev_attr_edge.attr) {
        if (gpiod_to_irq(desc) < 0)
            return 0;
        // An output that can never become an input has no use for edges. A line that is an output
        // now but may change direction keeps the file.
        if (!show_direction && test_bit(GPIOD_IS_OUT, &desc->flags))
            return 0;
    }
    return attr->mode;
}

attribute* gpio_attrs[] = {&dev_attr_direction.attr, &dev_attr_edge.attr, &dev_attr_value.attr,
                           &dev_attr_active_low.attr, nullptr};
const attribute_group gpio_group = {.visible_mode = gpio_is_visible, .attrs = gpio_attrs};
const attribute_group* gpio_groups[] = {&gpio_group, nullptr};

// ---- chip attributes ----

gpiochip* chip_of(device* dev) { return static_cast<gpiochip*>(dev_get_drvdata(dev)); }

ssize_t base_show(device* dev, device_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", chip_of(dev)->base); }
ssize_t label_show(device* dev, device_attribute*, char* buf)
{
    const char* label = chip_of(dev)->label;
    return sysfs_emit(buf, "%s\n", label ? label : "");
}
ssize_t ngpio_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(chip_of(dev)->ngpio));
}

device_attribute dev_attr_base = {{"base", 0444}, base_show, nullptr};
device_attribute dev_attr_label = {{"label", 0444}, label_show, nullptr};
device_attribute dev_attr_ngpio = {{"ngpio", 0444}, ngpio_show, nullptr};
attribute* gpiochip_attrs[] = {&dev_attr_base.attr, &dev_attr_label.attr, &dev_attr_ngpio.attr, nullptr};
const attribute_group gpiochip_group = {.attrs = gpiochip_attrs};
const attribute_group* gpiochip_groups[] = {&gpiochip_group, nullptr};

// ---- export and unexport by user space ----

// The line a number written to "export" or "unexport" names; null with *err set when the
// text is no number or names no line.
gpio_desc* written_line(const char* buf, const char* func, long* gpio, int* err)
{
    *err = _kstrtol(buf, 0, gpio);
    // Text that is no number fails silently with the parser's error; only a number that names no
    // line is logged.
    if (*err)
        return nullptr;
    gpio_desc* desc = *gpio < 0 ? nullptr : gpio_to_desc(unsigned(*gpio));
    if (!desc) {
        pr_warn("%s: invalid GPIO %ld\n", func, *gpio);
        *err = -EINVAL;
    }
    return desc;
}

ssize_t export_store(device_class*, class_attribute*, const char* buf, size_t len)
{
    long gpio;
    int status;
    gpio_desc* desc = written_line(buf, "export_store", &gpio, &status);
    if (!desc)
        return status;
    gpiochip* chip = desc->chipdev->chip;
    if (!chip)
        return -ENODEV;
    // Lines the chip marks as unusable are turned away before anything is requested.
    if (!gpiochip_line_is_valid(chip, desc_offset(desc))) {
        pr_warn("%s: GPIO %ld masked\n", "export_store", gpio);
        return -EINVAL;
    }
    // Asked twice for one line: say it is exported already, not merely busy.
    if (test_bit(GPIOD_EXPORT, &desc->flags))
        return -EPERM;
    // From here the line is held for "sysfs", so a failing export must give it back with
    // gpiod_free. -EPROBE_DEFER is mapped to -ENODEV because it means something only to a probing
    // driver.
    status = gpiod_request(desc, "sysfs");
    if (status)
        return status == -EPROBE_DEFER ? -ENODEV : status;
    (void)gpiod_set_transitory(desc, false);
    status = gpiod_export(desc, true);
    if (status) {
        gpiod_free(desc);
        return status;
    }
    // Set last, so that unexport_store accepts the line only once its export has succeeded.
    set_bit(GPIOD_SYSFS, &desc->flags);
    return ssize_t(len);
}

ssize_t unexport_store(device_class*, class_attribute*, const char* buf, size_t len)
{
    long gpio;
    int status;
    gpio_desc* desc = written_line(buf, "unexport_store", &gpio, &status);
    if (!desc)
        return status;
    // Lines exported by their drivers stay: only user space's own can be given back here.
    if (!test_and_clear_bit(GPIOD_SYSFS, &desc->flags))
        return -EINVAL;
    // The bit was tested and cleared in one step, so of two simultaneous writers only one gets
    // here and the line is freed once.
    gpiod_free(desc);
    return ssize_t(len);
}

class_attribute class_attr_export = {{"export", 0200}, nullptr, export_store};
class_attribute class_attr_unexport = {{"unexport", 0200}, nullptr, unexport_store};
attribute* gpio_class_attrs[] = {&class_attr_export.attr, &class_attr_unexport.attr, nullptr};
const attribute_group gpio_class_group = {.attrs = gpio_class_attrs};
const attribute_group* gpio_class_groups[] = {&gpio_class_group, nullptr};

int match_export(device* dev, const void* desc) { return data_of(dev)->desc == desc; }

}  // namespace

device_class gpio_class = {
    .name = "gpio",
    .owner = nullptr,
    .class_groups = gpio_class_groups,
};

// Makes the sysfs device of a line that is already requested. Holding gpio_sysfs_lock from the
// flag check to setting GPIOD_EXPORT keeps a second export of the same line from slipping in
// between.
int gpiod_export(gpio_desc* desc, bool direction_may_change)
{
    if (!class_registered)
        return -ENOENT;
    if (!desc)
        return -EINVAL;
    gpiochip_device* chipdev = desc->chipdev;
    mutex_guard lock(&gpio_sysfs_lock);
    gpiochip* chip = chipdev->chip;
    // mockdev is null before the chip's directory exists and again once it is being removed; both
    // refuse new exports.
    if (!chip || !chipdev->mockdev)
        return -ENODEV;
    {
        spin_lock_irqsave_guard g(&gpio_global_lock);
        if (!test_bit(GPIOD_REQUESTED, &desc->flags) || test_bit(GPIOD_EXPORT, &desc->flags))
            return -EPERM;
    }
    // Zeroed memory makes the line start with edge "none" and no node held.
    auto* data = static_cast<gpiod_sysfs_data*>(kzalloc(sizeof(gpiod_sysfs_data), GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    data->desc = desc;
    __mutex_init(&data->mutex, "&data->mutex", nullptr);
    // "direction" appears only if the caller allows changes and the chip can do both input and
    // output.
    data->direction_can_change = direction_may_change && chip->direction_input && chip->direction_output;
    unsigned offset = desc_offset(desc);
    device* dev;
    if (chip->names && chip->names[offset])
        dev = device_create_with_groups(&gpio_class, &chipdev->dev, 0, data, gpio_groups, "%s", chip->names[offset]);
    else
        dev = device_create_with_groups(&gpio_class, &chipdev->dev, 0, data, gpio_groups, "gpio%u",
                                        unsigned(desc_to_gpio(desc)));
    if (IS_ERR(dev)) {
        kfree(data);
        return int(PTR_ERR(dev));
    }
    set_bit(GPIOD_EXPORT, &desc->flags);
    return 0;
}
EXPORT_SYMBOL_GPL(gpiod_export);

// Does nothing for a line that is not exported, so callers need not check first.
void gpiod_unexport(gpio_desc* desc)
{
    if (!desc) {
        pr_warn("%s: invalid GPIO\n", "gpiod_unexport");
        return;
    }
    device* dev;
    gpiod_sysfs_data* data;
    {
        mutex_guard lock(&gpio_sysfs_lock);
        if (!test_bit(GPIOD_EXPORT, &desc->flags))
            return;
        dev = class_find_device(&gpio_class, nullptr, desc, match_export);
        if (!dev)
            return;
        data = data_of(dev);
        clear_bit(GPIOD_EXPORT, &desc->flags);
        // The data mutex must not be held here: removing the attributes waits for running
        // handlers, and those need that mutex to finish.
        device_unregister(dev);
        // The device is gone from sysfs: no "edge" write can arm the interrupt again.
        mutex_guard m(&data->mutex);
        if (data->irq_flags)
            gpio_sysfs_free_irq(dev);
    }
    // The reference from class_find_device kept dev usable after it was unregistered, as
    // gpio_sysfs_free_irq still reads its driver data.
    put_device(dev);
    // Outside the block, because the guard there unlocks a mutex that lives inside data.
    kfree(data);
}
EXPORT_SYMBOL_GPL(gpiod_unexport);

int gpiod_export_link(device* dev, const char* name, gpio_desc* desc)
{
    if (!desc) {
        pr_warn("%s: invalid GPIO\n", "gpiod_export_link");
        return -EINVAL;
    }
    device* cdev = class_find_device(&gpio_class, nullptr, desc, match_export);
    if (!cdev)
        return -ENODEV;
    int ret = sysfs_create_link(&dev->kobj, &cdev->kobj, name);
    // The lookup's reference is needed only while the link is made, and is dropped whether or not
    // that worked.
    put_device(cdev);
    return ret;
}
EXPORT_SYMBOL_GPL(gpiod_export_link);

int gpiochip_sysfs_register(gpiochip_device* chipdev)
{
    // Not an error: gpiolib_sysfs_init comes back for chips registered this early.
    if (!class_registered)
        return 0;
    gpiochip* chip = chipdev->chip;
    device* parent = chip->parent ? chip->parent : &chipdev->dev;
    device* dev = device_create_with_groups(&gpio_class, parent, 0, chip, gpiochip_groups, "gpiochip%d", chipdev->base);
    if (IS_ERR(dev))
        return int(PTR_ERR(dev));
    // The lock covers only the store; until it is done gpiod_export answers -ENODEV for this chip.
    mutex_guard lock(&gpio_sysfs_lock);
    chipdev->mockdev = dev;
    return 0;
}

void gpiochip_sysfs_unregister(gpiochip_device* chipdev)
{
    // Without a chip device gpiod_export has refused every line, so there is nothing to sweep up
    // either.
    if (!chipdev->mockdev)
        return;
    device_unregister(chipdev->mockdev);
    {
        mutex_guard lock(&gpio_sysfs_lock);
        chipdev->mockdev = nullptr;  // no further exports
    }
    // Gives back the lines user space still holds, as nobody else would free them. Lines without
    // GPIOD_SYSFS were requested by drivers and are left to them.
    for (unsigned i = 0; i < chipdev->ngpio; i++) {
        gpio_desc* desc = &chipdev->descs[i];
        if (test_and_clear_bit(GPIOD_SYSFS, &desc->flags))
            gpiod_free(desc);
    }
}

int gpiolib_sysfs_init()
{
    int status = class_register(&gpio_class);
    if (status < 0)
        return status;
    // Must precede the walk, since gpiochip_sysfs_register does nothing while this is false.
    class_registered = true;
    // Chips registered before the class get their directories now. The list is walked with
    // the spinlock dropped around each call, which may sleep; a device stays listed meanwhile.
    unsigned long flags = spin_lock_irqsave(&gpio_global_lock);
    for (gpiochip_device* chipdev : list_entries(&gpiochip_device_list, &gpiochip_device::list)) {
        // Skips chips that already have their directory, which would otherwise be created twice,
        // and those whose chip is gone.
        if (chipdev->mockdev || !chipdev->chip)
            continue;
        spin_unlock_irqrestore(&gpio_global_lock, flags);
        status = gpiochip_sysfs_register(chipdev);
        flags = spin_lock_irqsave(&gpio_global_lock);
    }
    spin_unlock_irqrestore(&gpio_global_lock, flags);
    return status;
}
postcore_initcall(gpiolib_sysfs_init);

}  // namespace varnu
