// The SPI registry: controllers and their bus numbers, devices from the tree or a board
// description, chip selects (native or GPIO), the per-device setup check, and the bus "spi"
// with its drivers.
//
// Lock order: board_lock, then spi_add_lock, then a device's lock. board_lock guards
// spi_master_idr and spi_controller_list; spi_add_lock makes the duplicate chip-select
// check and device_add one step, so two devices can never claim one select.
#include <varnu/bug.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gpio/consumer.h>
#include <varnu/gpio/driver.h>
#include <varnu/gpio/of.h>
#include <varnu/idr.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/ktl/new.h>
#include <varnu/of.h>
#include <varnu/of_device.h>
#include <varnu/of_irq.h>
#include <varnu/property.h>
#include <varnu/slab.h>
#include <varnu/spi/spi-mem.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "spi_internal.h"

namespace varnu {

namespace {

// Registration shows the nesting: spi_register_controller holds board_lock while it walks
// board_list, and a matching description leads through spi_new_device into spi_add_device, which
// takes spi_add_lock. Code that runs under spi_add_lock, a controller's setup hook among it, must
// therefore not take board_lock.
mutex board_lock = __MUTEX_INITIALIZER(board_lock);
mutex spi_add_lock = __MUTEX_INITIALIZER(spi_add_lock);
// Maps a bus number to its controller. An entry is made in reserve_bus_number before the device is
// added and removed after the device is deleted, so a number stays taken for as long as a device
// named after it is present.
idr spi_master_idr = IDR_INIT;
constinit list_head spi_controller_list = list_head_init(spi_controller_list);
// Board descriptions registered before their controller; nothing in this system adds any,
// but registration still walks them as the interface promises.
struct boardinfo {
    list_head list;
    spi_board_info board_info;
};
constinit list_head board_list = list_head_init(board_list);

spi_controller* to_controller(device* dev) { return container_of(dev, &spi_controller::dev); }

// ---- bus "spi" ----

const spi_device_id* spi_match_id(const spi_device_id* id, const char* name)
{
    for (; id->name[0]; id++)
        if (!strcmp(name, id->name))
            return id;
    return nullptr;
}

// The tests go from most to least specific. An override decides alone, so a device bound to it by
// name ignores the tree and the id table. A driver with an id table is judged by that table and
// its own name is no longer tried; the name counts just for drivers without a table.
int spi_match_device(device* dev, driver* drv)
{
    const spi_device* spi = to_spi_device(dev);
    const spi_driver* sdrv = to_spi_driver(drv);
    if (spi->driver_override)
        return !strcmp(spi->driver_override, drv->name);
    if (of_driver_match_device(dev, drv))
        return 1;
    if (sdrv->id_table)
        return spi_match_id(sdrv->id_table, spi->modalias) != nullptr;
    return !strcmp(spi->modalias, drv->name);
}

int spi_uevent(device* dev, uevent_env* env)
{
    return add_uevent_var(env, "MODALIAS=%s%s", "spi:", to_spi_device(dev)->modalias);
}

ssize_t modalias_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%s%s\n", "spi:", to_spi_device(dev)->modalias);
}

// Longer names are refused: the override is a driver name, never near a page.
constexpr size_t DRIVER_OVERRIDE_MAX = 4095;

// Takes the text up to the first newline: "abc\n" has count 4, gives len 3 and stores "abc" in a
// 4-byte buffer. An empty line gives len 0, which clears the override and returns the device to
// normal matching. The new value is used by later matches; a driver already bound is not touched
// here.
ssize_t driver_override_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    if (count >= DRIVER_OVERRIDE_MAX)
        return -EINVAL;
    const char* nl = static_cast<const char*>(memchr(buf, '\n', count));
    size_t len = nl ? size_t(nl - buf) : count;
    // Copied before the lock: the allocation may sleep.
    char* name = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    if (!name)
        return -ENOMEM;
    memcpy(name, buf, len);
    name[len] = 0;
    spi_device* spi = to_spi_device(dev);
    char* old;
    {
        // The pointer is swapped under the device lock, which driver_override_show also holds
        // while it prints. Once the lock is dropped no reader there can still be using the old
        // string, so it can be freed outside.
        device_lock_guard g(dev);
        old = spi->driver_override;
        if (len) {
            spi->driver_override = name;
        } else {
            spi->driver_override = nullptr;
            kfree(name);
        }
    }
    kfree(old);
    return ssize_t(count);
}

ssize_t driver_override_show(device* dev, device_attribute*, char* buf)
{
    device_lock_guard g(dev);
    const char* name = to_spi_device(dev)->driver_override;
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%s\n", name ? name : "");
}

device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
device_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show,
                                             driver_override_store};
attribute* spi_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_driver_override.attr, nullptr};
const attribute_group spi_dev_group = {nullptr, nullptr, nullptr, spi_dev_attrs, nullptr};
const attribute_group* spi_dev_groups[] = {&spi_dev_group, &spi_device_statistics_group, nullptr};
const attribute_group* spi_master_groups[] = {&spi_controller_statistics_group, nullptr};

// Runs when the last reference to the controller's device is dropped. The driver's private data
// lies in the same block, so this one kfree ends both.
void spi_controller_release(device* dev) { kfree(to_controller(dev)); }

// ---- the driver wrappers ----

int spi_drv_probe(device* dev)
{
    const spi_driver* sdrv = to_spi_driver(dev->driver);
    spi_device* spi = to_spi_device(dev);
    if (dev->of_node) {
        int irq = of_irq_get(dev->of_node, 0);
        // A deferred interrupt is passed up so that the probe is tried again later, when the
        // interrupt controller may be there. Other errors become irq 0, meaning none, and the
        // driver decides whether it can work without one. For a device with a tree node this
        // replaces any irq set earlier.
        if (irq == -EPROBE_DEFER)
            return irq;
        spi->irq = irq < 0 ? 0 : irq;
    }
    return sdrv->probe ? sdrv->probe(spi) : 0;
}

int spi_drv_remove(device* dev)
{
    const spi_driver* sdrv = to_spi_driver(dev->driver);
    return sdrv->remove ? sdrv->remove(to_spi_device(dev)) : 0;
}

void spi_drv_shutdown(device* dev)
{
    const spi_driver* sdrv = to_spi_driver(dev->driver);
    if (sdrv->shutdown)
        sdrv->shutdown(to_spi_device(dev));
}

// ---- devices ----

void spidev_release(device* dev)
{
    spi_device* spi = to_spi_device(dev);
    spi_controller_put(spi->controller);
    kfree(spi->driver_override);
    kfree(spi);
}

// What spi_dev_check looks for. Both fields are needed because the walk covers the devices of the
// whole bus type, and select 0 exists on many controllers.
struct cs_key {
    const spi_controller* ctlr;
    u8 chip_select;
};

// A nonzero result stops bus_for_each_dev and becomes its return value, so -EBUSY means the select
// is taken and 0 means the whole walk found no holder.
int spi_dev_check(device* dev, void* data)
{
    const cs_key* key = static_cast<const cs_key*>(data);
    const spi_device* spi = to_spi_device(dev);
    return spi->controller == key->ctlr && spi->chip_select == key->chip_select ? -EBUSY : 0;
}

// A bus width property: 1 adds nothing, 2, 4 and 8 their flag; anything else is warned of.
void read_bus_width(spi_controller* ctlr, of_node* nc, spi_device* spi, const char* prop, u32 dual, u32 quad,
                    u32 octal)
{
    u32 value;
    // A missing or unreadable property leaves the mode alone, which is the same result as a width
    // of 1.
    if (of_property_read_u32(nc, prop, &value))
        return;
    switch (value) {
    case 1:
        break;
    case 2:
        spi->mode |= dual;
        break;
    case 4:
        spi->mode |= quad;
        break;
    case 8:
        spi->mode |= octal;
        break;
    default:
        dev_warn(&ctlr->dev, "%s %d not supported\n", prop, int(value));
        break;
    }
}

// Fills in mode, chip select and speed from the node. "reg" and "spi-max-frequency" are required
// and their absence fails the device; the flags and bus widths are optional. The select's range is
// checked later, in spi_add_device.
int of_spi_parse_dt(spi_controller* ctlr, spi_device* spi, of_node* nc)
{
    static constexpr struct {
        const char* prop;
        u32 flag;
    } flags[] = {
        {"spi-cpha", SPI_CPHA},       {"spi-cpol", SPI_CPOL},        {"spi-3wire", SPI_3WIRE},
        {"spi-lsb-first", SPI_LSB_FIRST}, {"spi-cs-high", SPI_CS_HIGH},
    };
    for (const auto& f : flags)
        if (of_property_read_bool(nc, f.prop))
            spi->mode |= f.flag;
    read_bus_width(ctlr, nc, spi, "spi-tx-bus-width", SPI_TX_DUAL, SPI_TX_QUAD, SPI_TX_OCTAL);
    read_bus_width(ctlr, nc, spi, "spi-rx-bus-width", SPI_RX_DUAL, SPI_RX_QUAD, SPI_RX_OCTAL);

    u32 value;
    int rc = of_property_read_u32(nc, "reg", &value);
    if (rc) {
        dev_err(&ctlr->dev, "%pOF has no valid 'reg' property (%d)\n", nc, rc);
        return rc;
    }
    spi->chip_select = u8(value);
    // A GPIO select is driven through its descriptor, whose active level the tree gives:
    // the device is then "active high" as far as the controller is concerned.
    if (ctlr->use_gpio_descriptors && ctlr->cs_gpiods && spi->chip_select < ctlr->num_chipselect &&
        ctlr->cs_gpiods[spi->chip_select])
        spi->mode |= SPI_CS_HIGH;

    rc = of_property_read_u32(nc, "spi-max-frequency", &value);
    if (rc) {
        dev_err(&ctlr->dev, "%pOF has no valid 'spi-max-frequency' property (%d)\n", nc, rc);
        return rc;
    }
    spi->max_speed_hz = value;
    return 0;
}

// After spi_alloc_device succeeds, each failure ends in spi_dev_put and not in kfree: the embedded
// device is already initialized, and its release function must run to give back the controller
// reference. Errors come back as ERR_PTR values, never as null.
spi_device* of_register_spi_device(spi_controller* ctlr, of_node* nc)
{
    spi_device* spi = spi_alloc_device(ctlr);
    if (!spi) {
        dev_err(&ctlr->dev, "spi_device alloc error for %pOF\n", nc);
        return ERR_PTR<spi_device>(-ENOMEM);
    }
    int rc = of_modalias_node(nc, spi->modalias, sizeof(spi->modalias));
    if (rc < 0) {
        dev_err(&ctlr->dev, "cannot find modalias for %pOF\n", nc);
        spi_dev_put(spi);
        return ERR_PTR<spi_device>(rc);
    }
    rc = of_spi_parse_dt(ctlr, spi, nc);
    if (rc) {
        spi_dev_put(spi);
        return ERR_PTR<spi_device>(rc);
    }
    spi->dev.of_node = of_node_get(nc);
    spi->dev.fwnode = of_fwnode_handle(nc);
    rc = spi_add_device(spi);
    if (rc) {
        dev_err(&ctlr->dev, "spi_device register error %pOF\n", nc);
        spi_dev_put(spi);
        return ERR_PTR<spi_device>(rc);
    }
    return spi;
}

void of_register_spi_devices(spi_controller* ctlr)
{
    of_node* np = ctlr->dev.of_node;
    if (!np)
        return;
    for (of_node* nc = of_get_next_available_child(np, nullptr); nc; nc = of_get_next_available_child(np, nc)) {
        // The flag is tested and set in one step, so a node is claimed once even if two paths
        // reach it. It is cleared again on failure here and in spi_unregister_device, which lets
        // the node be tried anew. One bad child is warned of and does not stop the others.
        if (of_node_test_and_set_flag(nc, OF_POPULATED))
            continue;
        spi_device* spi = of_register_spi_device(ctlr, nc);
        if (IS_ERR(spi)) {
            dev_warn(&ctlr->dev, "Failed to create SPI device for %pOF\n", nc);
            of_node_clear_flag(nc, OF_POPULATED);
        }
    }
}

void spi_match_controller_to_boardinfo(spi_controller* ctlr, const spi_board_info* bi)
{
    if (ctlr->bus_num != bi->bus_num)
        return;
    if (!spi_new_device(ctlr, bi))
        dev_err(ctlr->dev.parent, "can't create new device for %s\n", bi->modalias);
}

// ---- chip-select GPIOs ----

int of_spi_get_gpio_numbers(spi_controller* ctlr)
{
    of_node* np = ctlr->dev.of_node;
    if (!np)
        return 0;
    int nb = of_count_phandle_with_args(np, "cs-gpios", "#gpio-cells");
    // The larger count wins: with num_chipselect 1 and three entries it becomes 3, with 4 and two
    // entries it stays 4. A negative nb is an error code and loses to the present value, so this
    // line may come before the error checks.
    ctlr->num_chipselect = u16(max(nb, int(ctlr->num_chipselect)));
    if (nb == 0 || nb == -ENOENT)
        return 0;
    if (nb < 0)
        return nb;
    int* cs = static_cast<int*>(devm_kcalloc(&ctlr->dev, ctlr->num_chipselect, sizeof(int), GFP_KERNEL));
    if (!cs)
        return -ENOMEM;
    ctlr->cs_gpios = cs;
    // The array has num_chipselect slots, which may be more than nb. The rest must hold the "none"
    // marker, since 0 is a possible GPIO number and would be taken for a real select.
    for (unsigned i = 0; i < ctlr->num_chipselect; i++)
        cs[i] = SPI_CS_GPIO_NONE;
    for (int i = 0; i < nb; i++)
        cs[i] = of_get_named_gpio_flags(np, "cs-gpios", i, nullptr);
    return 0;
}

// The descriptor form of of_spi_get_gpio_numbers, with the same counting rule. Slots without a
// GPIO stay null, from the zeroed array or from the optional lookup, and a device on such a slot
// uses the controller's native select.
int spi_get_gpio_descs(spi_controller* ctlr)
{
    device* dev = &ctlr->dev;
    int nb = gpiod_count(dev, "cs");
    ctlr->num_chipselect = u16(max(nb, int(ctlr->num_chipselect)));
    if (nb == 0 || nb == -ENOENT)
        return 0;
    if (nb < 0)
        return nb;
    auto* cs = static_cast<gpio_desc**>(devm_kcalloc(dev, ctlr->num_chipselect, sizeof(gpio_desc*), GFP_KERNEL));
    if (!cs)
        return -ENOMEM;
    ctlr->cs_gpiods = cs;
    for (int i = 0; i < nb; i++) {
        // Driven to the inactive level now: a select left floating could address a device.
        cs[i] = devm_gpiod_get_index_optional(dev, "cs", unsigned(i), gpio_init::out_low);
        // Memory and descriptors are managed by the controller's device, so an early return needs
        // no undoing here.
        if (IS_ERR(cs[i]))
            return int(PTR_ERR(cs[i]));
        if (cs[i]) {
            char* name = devm_kasprintf(dev, GFP_KERNEL, "%s CS%d", dev_name(dev), i);
            if (!name)
                return -ENOMEM;
            (void)gpiod_set_consumer_name(cs[i], name);
        }
    }
    return 0;
}

// With mem_ops, exec_op alone is enough: such a controller may lack all transfer hooks and then
// gets no queue. Without mem_ops at least one of the three transfer hooks must be there.
int spi_controller_check_ops(const spi_controller* ctlr)
{
    if (ctlr->mem_ops)
        return ctlr->mem_ops->exec_op ? 0 : -EINVAL;
    if (!ctlr->transfer && !ctlr->transfer_one && !ctlr->transfer_one_message)
        return -EINVAL;
    return 0;
}

void release_bus_number(spi_controller* ctlr)
{
    mutex_guard g(&board_lock);
    idr_remove(&spi_master_idr, ctlr->bus_num);
}

// Settles the number in this order: one set by the driver, then an "spi" alias in the tree, then a
// free one. On success bus_num is nonnegative and the entry in spi_master_idr must be given back,
// by release_bus_number or by spi_unregister_controller.
int reserve_bus_number(spi_controller* ctlr)
{
    mutex_guard g(&board_lock);
    if (ctlr->bus_num < 0 && ctlr->dev.of_node) {
        int id = of_alias_get_id(ctlr->dev.of_node, "spi");
        if (id >= 0)
            ctlr->bus_num = s16(id);
    }
    int id;
    if (ctlr->bus_num >= 0) {
        // The range holds a single number: for bus 3 it is 3 up to but not including 4. If that is
        // taken, idr_alloc reports -ENOSPC, which is turned into -EBUSY because the number is in
        // use, not the space exhausted.
        id = idr_alloc(&spi_master_idr, ctlr, ctlr->bus_num, ctlr->bus_num + 1, GFP_KERNEL);
        if (id == -ENOSPC)
            id = -EBUSY;
    } else {
        // Dynamic numbers start above the highest alias, so they cannot take a number that the
        // tree promises to a controller not yet registered. With aliases spi0 and spi2 the search
        // starts at 3; with none it starts at 0. The end value 0 means no upper limit.
        int first = of_alias_get_highest_id("spi");
        first = first >= 0 ? first + 1 : 0;
        id = idr_alloc(&spi_master_idr, ctlr, first, 0, GFP_KERNEL);
    }
    if (WARN(id < 0, "couldn't get idr"))
        return id;
    ctlr->bus_num = s16(id);
    return 0;
}

// Returns 0 so that device_for_each_child goes on to the next child.
int __unregister(device* dev, void*)
{
    spi_unregister_device(to_spi_device(dev));
    return 0;
}

void devm_spi_release_controller(device*, void* res)
{
    spi_controller_put(*static_cast<spi_controller**>(res));
}

void devm_spi_unregister(device*, void* res)
{
    spi_unregister_controller(*static_cast<spi_controller**>(res));
}

// The key is the u16 that spi_busnum_to_master passes by address; its type must stay the same in
// both places.
int spi_controller_match(device* dev, const void* data)
{
    return to_controller(dev)->bus_num == *static_cast<const u16*>(data);
}

}  // namespace

// The buffer comes first and the class last, and the labels undo in reverse. The pointer is reset
// to null after the free so that no stale address is left in spi_shared_buf.
int spi_core_init()
{
    spi_shared_buf = static_cast<u8*>(kmalloc(SPI_BUFSIZ, GFP_KERNEL));
    if (!spi_shared_buf)
        return -ENOMEM;
    int rc = bus_register(&spi_bus_type);
    if (rc < 0)
        goto err_buf;
    rc = class_register(&spi_master_class);
    if (rc < 0)
        goto err_bus;
    return 0;
err_bus:
    bus_unregister(&spi_bus_type);
err_buf:
    kfree(spi_shared_buf);
    spi_shared_buf = nullptr;
    return rc;
}

// The dev_groups here give each device on the bus its modalias, driver_override and statistics
// files, without any work in spi_add_device.
bus_type spi_bus_type = {
    .name = "spi",
    .dev_groups = spi_dev_groups,
    .match = spi_match_device,
    .uevent = spi_uevent,
};

device_class spi_master_class = {
    .name = "spi_master",
    .dev_groups = spi_master_groups,
    .dev_release = spi_controller_release,
};

// ---- controllers ----

spi_controller* __spi_alloc_controller(device* dev, unsigned size, bool slave)
{
    if (!dev)
        return nullptr;
    // One block holds the controller and then the driver's data. The head is rounded up so that
    // the data is aligned for the largest usual integer: at an alignment of 8, a head of 1004
    // bytes would become 1008.
    size_t head = round_up(sizeof(spi_controller), alignof(unsigned long long));
    void* mem = kzalloc(head + size, GFP_KERNEL);
    if (!mem)
        return nullptr;
    auto* ctlr = new (mem) spi_controller();
    device_initialize(&ctlr->dev);
    // A negative number means "not chosen" to reserve_bus_number. A driver that wants a fixed bus
    // sets its own between allocation and registration.
    ctlr->bus_num = -1;
    ctlr->num_chipselect = 1;
    ctlr->slave = slave;
    ctlr->dev.class_ = &spi_master_class;
    ctlr->dev.parent = dev;
    spi_controller_set_devdata(ctlr, static_cast<u8*>(mem) + head);
    return ctlr;
}

// The devres record is allocated first, so that once the controller exists nothing can fail any
// more. The record owns the reference from allocation.
spi_controller* __devm_spi_alloc_controller(device* dev, unsigned size, bool slave)
{
    auto** ptr = static_cast<spi_controller**>(
        devres_alloc(devm_spi_release_controller, sizeof(spi_controller*), GFP_KERNEL));
    if (!ptr)
        return nullptr;
    spi_controller* ctlr = __spi_alloc_controller(dev, size, slave);
    if (!ctlr) {
        devres_free(ptr);
        return nullptr;
    }
    // Tells spi_unregister_controller to leave the last put to the devres record; without it the
    // reference would be dropped twice.
    ctlr->devm_allocated = true;
    *ptr = ctlr;
    devres_add(dev, ptr);
    return ctlr;
}

// Goes from private to public: check the hooks, reserve the number, set up locks and selects, add
// the device, start the queue, and at last create the child devices, which may transfer as soon as
// they probe. On failure the number is given back, but the reference from allocation is still the
// caller's to drop.
int spi_register_controller(spi_controller* ctlr)
{
    device* dev = ctlr->dev.parent;
    if (!dev)
        return -ENODEV;
    int status = spi_controller_check_ops(ctlr);
    if (status)
        return status;
    status = reserve_bus_number(ctlr);
    if (status)
        return status;

    list_init(&ctlr->queue);
    mutex_init(&ctlr->io_mutex);
    mutex_init(&ctlr->bus_lock_mutex);
    ctlr->bus_lock_flag = false;
    init_completion(&ctlr->xfer_completion);
    // Zero means the driver gave no limit.
    if (!ctlr->max_dma_len)
        ctlr->max_dma_len = 0x7fffffff;
    status = dev_set_name(&ctlr->dev, "spi%u", unsigned(ctlr->bus_num));
    if (status)
        goto free_bus_id;

    status = ctlr->use_gpio_descriptors ? spi_get_gpio_descs(ctlr) : of_spi_get_gpio_numbers(ctlr);
    if (status)
        goto free_bus_id;
    // A GPIO select is driven by level through gpiolib, whatever the controller can do.
    if (ctlr->use_gpio_descriptors)
        ctlr->mode_bits |= SPI_CS_HIGH;
    // Can happen if the driver set the count to 0 and no GPIO raised it; no device could then pass
    // the select check in spi_add_device.
    if (!ctlr->num_chipselect) {
        status = -EINVAL;
        goto free_bus_id;
    }

    status = device_add(&ctlr->dev);
    if (status < 0)
        goto free_bus_id;

    // A controller with its own transfer hook does its own queueing. One with mem_ops and no
    // transfer hook matches neither branch, so queued stays unset and the later suspend, resume
    // and unregister steps skip the queue.
    if (ctlr->transfer) {
        dev_info(dev, "controller is unqueued, this is deprecated\n");
    } else if (ctlr->transfer_one || ctlr->transfer_one_message) {
        status = spi_controller_initialize_queue(ctlr);
        if (status) {
            // The device was already added, so it is taken out before its number is released; in
            // the other order a new controller could get the number while the name was still in
            // use.
            device_del(&ctlr->dev);
            goto free_bus_id;
        }
    }

    {
        mutex_guard g(&board_lock);
        list_push_back(&ctlr->list, &spi_controller_list);
        for (boardinfo* bi : list_entries(&board_list, &boardinfo::list))
            spi_match_controller_to_boardinfo(ctlr, &bi->board_info);
    }
    of_register_spi_devices(ctlr);
    return 0;

free_bus_id:
    release_bus_number(ctlr);
    return status;
}

// The record is added after success, so a failed registration is never unregistered. If the
// controller came from __devm_spi_alloc_controller on the same device, records are released newest
// first: it is unregistered before its reference is dropped.
int devm_spi_register_controller(device* dev, spi_controller* ctlr)
{
    auto** ptr = static_cast<spi_controller**>(devres_alloc(devm_spi_unregister, sizeof(spi_controller*), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int ret = spi_register_controller(ctlr);
    if (ret) {
        devres_free(ptr);
        return ret;
    }
    *ptr = ctlr;
    devres_add(dev, ptr);
    return 0;
}

// The children go first, while the queue still runs, so that a driver's remove can still talk to
// its device. A queue that fails to stop is reported, but the removal goes on.
void spi_unregister_controller(spi_controller* ctlr)
{
    int id = ctlr->bus_num;
    device_for_each_child(&ctlr->dev, nullptr, __unregister);
    if (ctlr->queued && spi_destroy_queue(ctlr))
        dev_err(&ctlr->dev, "queue remove failed\n");
    {
        mutex_guard g(&board_lock);
        list_unlink(&ctlr->list);
    }
    // The number is read before the device goes: the last reference may free the record.
    spi_controller* found;
    {
        mutex_guard g(&board_lock);
        found = static_cast<spi_controller*>(idr_find(&spi_master_idr, unsigned(id)));
    }
    // The number is freed after device_del, so a new controller cannot be given it while the old
    // name is still registered.
    device_del(&ctlr->dev);
    {
        mutex_guard g(&board_lock);
        if (found == ctlr)
            idr_remove(&spi_master_idr, unsigned(id));
    }
    if (!ctlr->devm_allocated)
        put_device(&ctlr->dev);
}

// Stops the queue and returns its error, so the caller can refuse to suspend. Controllers without
// the core's queue have nothing to stop and return 0.
int spi_controller_suspend(spi_controller* ctlr)
{
    if (!ctlr->queued)
        return 0;
    int ret = spi_stop_queue(ctlr);
    if (ret)
        dev_err(&ctlr->dev, "queue stop failed\n");
    return ret;
}

int spi_controller_resume(spi_controller* ctlr)
{
    if (!ctlr->queued)
        return 0;
    int ret = spi_start_queue(ctlr);
    if (ret)
        dev_err(&ctlr->dev, "queue restart failed\n");
    return ret;
}

// The result carries the reference taken by class_find_device, which the caller must drop. Null
// means no such bus.
spi_controller* spi_busnum_to_master(u16 bus_num)
{
    device* dev = class_find_device(&spi_master_class, nullptr, &bus_num, spi_controller_match);
    return dev ? to_controller(dev) : nullptr;
}

// ---- devices ----

spi_device* spi_alloc_device(spi_controller* ctlr)
{
    if (!spi_controller_get(ctlr))
        return nullptr;
    void* mem = kzalloc(sizeof(spi_device), GFP_KERNEL);
    if (!mem) {
        spi_controller_put(ctlr);
        return nullptr;
    }
    auto* spi = new (mem) spi_device();
    spi->controller = ctlr;
    spi->master = ctlr;
    spi->dev.parent = &ctlr->dev;
    spi->dev.bus = &spi_bus_type;
    spi->dev.release = spidev_release;
    spi->cs_gpio = SPI_CS_GPIO_NONE;
    device_initialize(&spi->dev);
    return spi;
}

// On failure the caller still owns the device and must put it. The range check comes first because
// chip_select is used below as an index into arrays of num_chipselect slots.
int spi_add_device(spi_device* spi)
{
    spi_controller* ctlr = spi->controller;
    device* dev = ctlr->dev.parent;
    if (spi->chip_select >= ctlr->num_chipselect) {
        dev_err(dev, "cs%d >= max %d\n", spi->chip_select, ctlr->num_chipselect);
        return -EINVAL;
    }
    // The name joins controller and select: select 1 on bus 0 becomes "spi0.1".
    int status = dev_set_name(&spi->dev, "%s.%u", dev_name(&ctlr->dev), unsigned(spi->chip_select));
    if (status)
        return status;

    mutex_guard g(&spi_add_lock);
    cs_key key = {ctlr, spi->chip_select};
    status = bus_for_each_dev(&spi_bus_type, nullptr, &key, spi_dev_check);
    if (status) {
        dev_err(dev, "chipselect %d already in use\n", spi->chip_select);
        return status;
    }
    if (ctlr->cs_gpiods)
        spi->cs_gpiod = ctlr->cs_gpiods[spi->chip_select];
    else if (ctlr->cs_gpios)
        spi->cs_gpio = ctlr->cs_gpios[spi->chip_select];

    // Setup must come before device_add, since adding may bind a driver that transfers at once. It
    // also drives the select inactive, which needs the GPIO picked just above.
    status = spi_setup(spi);
    if (status < 0) {
        dev_err(dev, "can't setup %s, status %d\n", dev_name(&spi->dev), status);
        return status;
    }
    status = device_add(&spi->dev);
    if (status < 0) {
        dev_err(dev, "can't add %s, status %d\n", dev_name(&spi->dev), status);
        // Undoes what the controller's setup hook may have allocated, because a device that was
        // never added will not pass through spi_unregister_device.
        if (ctlr->cleanup)
            ctlr->cleanup(spi);
    }
    return status;
}

// Builds a device from a board description and returns null on any failure. The modalias is
// copied, but platform_data and controller_data are kept as pointers, so what they point to must
// outlive the device.
spi_device* spi_new_device(spi_controller* ctlr, const spi_board_info* chip)
{
    spi_device* proxy = spi_alloc_device(ctlr);
    if (!proxy)
        return nullptr;
    proxy->chip_select = u8(chip->chip_select);
    proxy->max_speed_hz = chip->max_speed_hz;
    proxy->mode = chip->mode;
    proxy->irq = chip->irq;
    (void)strscpy(proxy->modalias, chip->modalias, sizeof(proxy->modalias));
    proxy->dev.platform_data = const_cast<void*>(chip->platform_data);
    proxy->controller_data = chip->controller_data;
    proxy->controller_state = nullptr;
    if (chip->properties) {
        int status = device_add_properties(&proxy->dev, chip->properties);
        if (status) {
            dev_err(&ctlr->dev, "failed to add properties to '%s': %d\n", chip->modalias, status);
            spi_dev_put(proxy);
            return nullptr;
        }
    }
    if (spi_add_device(proxy) < 0) {
        if (chip->properties)
            device_remove_properties(&proxy->dev);
        spi_dev_put(proxy);
        return nullptr;
    }
    return proxy;
}

void spi_unregister_device(spi_device* spi)
{
    if (!spi)
        return;
    if (spi->dev.of_node)
        of_node_clear_flag(spi->dev.of_node, OF_POPULATED);
    // The driver is unbound before cleanup, so its remove can still use the controller's
    // per-device state. The final put comes last because it may free spi, which cleanup still
    // reads.
    device_del(&spi->dev);
    if (spi->controller->cleanup)
        spi->controller->cleanup(spi);
    put_device(&spi->dev);
}

namespace {
int spi_of_node_match(device* dev, const void* np) { return dev->of_node == np; }
}  // namespace

spi_device* of_find_spi_device_by_node(of_node* node)
{
    device* dev = bus_find_device(&spi_bus_type, nullptr, node, spi_of_node_match);
    return dev ? to_spi_device(dev) : nullptr;
}

// Checks the mode against the controller, fills in defaults and calls the setup hook. It runs from
// spi_add_device, and a driver may call it again after changing mode, word size or speed; values
// of zero are replaced, others are kept.
int spi_setup(spi_device* spi)
{
    spi_controller* ctlr = spi->controller;
    if ((spi->mode & SPI_TX_DUAL && spi->mode & SPI_TX_QUAD) || (spi->mode & SPI_RX_DUAL && spi->mode & SPI_RX_QUAD)) {
        dev_err(&spi->dev, "setup: can not select dual and quad at the same time\n");
        return -EINVAL;
    }
    // With three wires, one line serves both directions, so a mode that uses several data lines
    // makes no sense with it.
    if (spi->mode & SPI_3WIRE && spi->mode & SPI_MULTI_LINE_MODES)
        return -EINVAL;
    // Chip select per word is emulated by the core; a GPIO select takes any polarity.
    u32 bad_bits = spi->mode & ~(ctlr->mode_bits | SPI_CS_WORD);
    if (spi_cs_gpio_valid(spi->cs_gpio))
        bad_bits &= ~SPI_CS_HIGH;
    // Unsupported extra data lines are dropped with a warning, since the device can still be used
    // with fewer. Other unsupported bits are fatal: a device asking for SPI_TX_QUAD and
    // SPI_LSB_FIRST on a controller with neither loses the first and then fails with -EINVAL for
    // the second.
    u32 ugly_bits = bad_bits & SPI_MULTI_LINE_MODES;
    if (ugly_bits) {
        dev_warn(&spi->dev, "setup: ignoring unsupported mode bits %x\n", ugly_bits);
        spi->mode &= ~ugly_bits;
        bad_bits &= ~ugly_bits;
    }
    if (bad_bits) {
        dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad_bits);
        return -EINVAL;
    }
    if (!spi->bits_per_word)
        spi->bits_per_word = 8;
    // An empty mask means the controller states no limits here. The test against 32 stands first
    // so that a larger width never reaches SPI_BPW_MASK.
    if (ctlr->bits_per_word_mask &&
        (spi->bits_per_word > 32 || !(ctlr->bits_per_word_mask & SPI_BPW_MASK(spi->bits_per_word))))
        return -EINVAL;
    if (!spi->max_speed_hz)
        spi->max_speed_hz = ctlr->max_speed_hz;

    int status = ctlr->setup ? ctlr->setup(spi) : 0;
    // Done even if the setup hook failed, so the device is left deselected. It follows the hook
    // because the polarity in mode must be settled first.
    spi_set_cs(spi, false);

    // One device that asks for real-time service raises the whole controller's pump thread; the
    // flag keeps this from being repeated for later devices.
    if (spi->rt && !ctlr->rt) {
        ctlr->rt = true;
        spi_set_thread_rt(ctlr);
    }
    return status;
}

// With SPI_CS_HIGH, enable gives level 1 and disable gives 0; without it, enable gives 0 and
// disable 1. The controller's set_cs hook receives this level, not the enable flag.
void spi_set_cs(spi_device* spi, bool enable)
{
    spi_controller* ctlr = spi->controller;
    // The level written is the inverse of "selected" unless the select is active high.
    bool level = !(enable ^ bool(spi->mode & SPI_CS_HIGH));
    if (spi->cs_gpiod || spi_cs_gpio_valid(spi->cs_gpio)) {
        // SPI_NO_CS suppresses the GPIO write, but a controller with SPI_MASTER_GPIO_SS still gets
        // its set_cs call, as it needs to know of the selection even when a GPIO drives the line.
        if (!(spi->mode & SPI_NO_CS)) {
            if (spi->cs_gpiod)
                gpiod_set_value_cansleep(spi->cs_gpiod, level);
            else
                gpiod_set_raw_value_cansleep(gpio_to_desc(unsigned(spi->cs_gpio)), level);
        }
        if (ctlr->flags & SPI_MASTER_GPIO_SS && ctlr->set_cs)
            ctlr->set_cs(spi, level);
    } else if (ctlr->set_cs) {
        ctlr->set_cs(spi, level);
    }
}

int spi_set_cs_timing(spi_device* spi, u8 setup, u8 hold, u8 inactive_dly)
{
    if (spi->controller->set_cs_timing)
        return spi->controller->set_cs_timing(spi, setup, hold, inactive_dly);
    return 0;
}

// Returns with bus_lock_mutex held, so each call must be paired with spi_bus_unlock. The interrupt
// guard covers just the store to the flag and ends on return.
int spi_bus_lock(spi_controller* ctlr)
{
    mutex_lock(&ctlr->bus_lock_mutex);
    irq_save_guard irq;
    ctlr->bus_lock_flag = true;
    return 0;
}

int spi_bus_unlock(spi_controller* ctlr)
{
    // The flag is cleared while the mutex is still held; after the unlock, a new holder may
    // already have set it again.
    ctlr->bus_lock_flag = false;
    mutex_unlock(&ctlr->bus_lock_mutex);
    return 0;
}

const spi_device_id* spi_get_device_id(const spi_device* sdev)
{
    const spi_driver* sdrv = to_spi_driver(sdev->dev.driver);
    if (!sdrv || !sdrv->id_table)
        return nullptr;
    return spi_match_id(sdrv->id_table, sdev->modalias);
}

// A transfer can be no longer than the message that holds it, so the smaller limit counts: 4096
// per transfer and 65536 per message give 4096. A missing hook counts as SIZE_MAX, no limit.
size_t spi_max_transfer_size(spi_device* spi)
{
    spi_controller* ctlr = spi->controller;
    size_t tr_max = SIZE_MAX;
    if (ctlr->max_transfer_size)
        tr_max = ctlr->max_transfer_size(spi);
    return min(tr_max, spi_max_message_size(spi));
}

size_t spi_max_message_size(spi_device* spi)
{
    spi_controller* ctlr = spi->controller;
    return ctlr->max_message_size ? ctlr->max_message_size(spi) : SIZE_MAX;
}

// ---- drivers ----

int __spi_register_driver(module* owner, spi_driver* sdrv)
{
    sdrv->driver.owner = owner;
    sdrv->driver.bus = &spi_bus_type;
    sdrv->driver.probe = spi_drv_probe;
    sdrv->driver.remove = spi_drv_remove;
    if (sdrv->shutdown)
        sdrv->driver.shutdown = spi_drv_shutdown;
    return driver_register(&sdrv->driver);
}

// The postcore level comes before the levels at which ordinary drivers start, so the bus and class
// exist when they register.
postcore_initcall(spi_core_init);

}  // namespace varnu
