// MDIO buses: allocation, registration with the address scan, locked register access, the
// devices and drivers of the "mdio_bus" bus type, and the list of board-described devices.
//
// A bus record lives inside its class device: once the bus device has been registered the
// record is freed by the class release, so mdiobus_free only drops the reference then. The
// state says which of the two owns it.
//
// Locks: bus->mdio_lock serialises transactions and is never held across registration;
// board_info_lock guards board_info_list and is dropped while a device is created from it.
#include <varnu/bug.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gpio/consumer.h>
#include <varnu/init.h>
#include <varnu/mdio.h>
#include <varnu/of.h>
#include <varnu/of_device.h>
#include <varnu/phy.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/ktl/new.h>
#include <asm/delay.h>

namespace varnu {

namespace {

// Runs when the last reference to the bus device goes. It accepts the states released, which
// mdiobus_free sets, and allocated; a bus whose count runs out while it is registered or merely
// unregistered stops at the BUG_ON.
void mdio_bus_dev_release(device* d)
{
    mii_bus* bus = mii_bus_of(d);
    BUG_ON(bus->state != mii_bus_state::released && bus->state != mii_bus_state::allocated);
    kfree(bus);
}

device_class mdio_class = {
    .name = "mdio_bus",
    .dev_release = mdio_bus_dev_release,
};

// ---- board-described devices ----

struct board_info_entry {
    list_head list;
    mdiobus_board_info board_info;
};

list_head board_info_list = list_head_init(board_info_list);
DEFINE_MUTEX(board_info_lock);

}  // namespace

// Only queues descriptions; no device is made here. __mdiobus_register walks the list once per
// registration, so entries have to be queued before their bus registers to be picked up by it.
int mdiobus_register_board_info(const mdiobus_board_info* info, unsigned n)
{
    if (!n)
        return 0;
    // One block holds all n entries, so a single entry can be unlinked but not passed to kfree on
    // its own.
    auto* be = static_cast<board_info_entry*>(kcalloc(n, sizeof(board_info_entry), GFP_KERNEL));
    if (!be)
        return -ENOMEM;
    for (unsigned i = 0; i < n; i++, be++, info++) {
        // The record is copied, but pointers inside it, such as platform_data, still lead to the
        // caller's data, which has to outlive the devices made from it.
        be->board_info = *info;
        // The lock is taken per entry, not per batch, so a bus that walks the list meanwhile may
        // see just the first part of the batch.
        mutex_guard g(&board_info_lock);
        list_push_back(&be->list, &board_info_list);
    }
    return 0;
}

// Calls cb for the entries whose bus_ident equals bus->id. The result of cb is dropped, so one
// failing entry does not keep the later ones from being tried.
int mdiobus_setup_mdiodev_from_board_info(mii_bus* bus, int (*cb)(mii_bus* bus, mdiobus_board_info* bi))
{
    mutex_guard g(&board_info_lock);
    for (board_info_entry* be : list_entries_safe(&board_info_list, &board_info_entry::list)) {
        mdiobus_board_info* bi = &be->board_info;
        if (strcmp(bus->id, bi->bus_ident))
            continue;
        // With the lock dropped, cb may itself call mdiobus_register_board_info without deadlock.
        // It is taken again because the loop goes on reading the list and the guard unlocks at the
        // end.
        mutex_unlock(&board_info_lock);
        (void)cb(bus, bi);
        mutex_lock(&board_info_lock);
    }
    return 0;
}

namespace {

// Turns one description into a registered device. If the scan already found a device at that
// address, registration returns -EBUSY, the new device is dropped and the scanned one stays.
int create_board_device(mii_bus* bus, mdiobus_board_info* bi)
{
    mdio_device* mdiodev = mdio_device_create(bus, bi->addr);
    if (IS_ERR(mdiodev))
        return -ENODEV;
    memcpy(mdiodev->modalias, bi->modalias, sizeof(mdiodev->modalias));
    // Has to be set before registration, since adding the device can match it against drivers at
    // once through mdio_type_match.
    mdiodev->match_fn = mdio_name_match;
    mdiodev->dev.platform_data = const_cast<void*>(bi->platform_data);
    int ret = mdio_device_register(mdiodev);
    // mdio_device_create has already run device_initialize, so the failed device goes through its
    // reference count and not through kfree.
    if (ret)
        mdio_device_free(mdiodev);
    return ret;
}

}  // namespace

// ---- bus life cycle ----

mii_bus* mdiobus_alloc_size(size_t size)
{
    // Rounds the record size up to a multiple of 32, where the private area starts: a record of
    // 1000 bytes would give 1031 & ~31 = 1024. With size 0 there is no padding and priv is not
    // set.
    constexpr size_t aligned_size = (sizeof(mii_bus) + 31) & ~size_t(31);
    size_t alloc_size = size ? aligned_size + size : sizeof(mii_bus);
    void* mem = kzalloc(alloc_size, GFP_KERNEL);
    if (!mem)
        return nullptr;
    // The constructor runs in place on zeroed memory, and the block is later given back by plain
    // kfree without a destructor call, so members must not need one.
    mii_bus* bus = new (mem) mii_bus();
    bus->state = mii_bus_state::allocated;
    if (size)
        bus->priv = static_cast<char*>(mem) + aligned_size;
    // Polling is the default for all addresses; a bus driver that has interrupts overwrites the
    // entries afterwards.
    for (int i = 0; i < MDIO_ADDR_COUNT; i++)
        bus->irq[i] = PHY_IRQ_POLLED;
    return bus;
}

// A registered bus must go through mdiobus_unregister first, or the BUG_ON fires. A registration
// that failed after the naming step also leaves the state unregistered and takes the put_device
// way.
void mdiobus_free(mii_bus* bus)
{
    // A bus that never registered was never handed to the class.
    if (bus->state == mii_bus_state::allocated) {
        kfree(bus);
        return;
    }
    BUG_ON(bus->state != mii_bus_state::unregistered);
    // Set before the put, because put_device may run mdio_bus_dev_release at once and that checks
    // the state. The bus must not be touched after the put.
    bus->state = mii_bus_state::released;
    put_device(&bus->dev);
}

namespace {

void devm_bus_release(device* dev, void* res)
{
    (void)dev;
    mdiobus_free(*static_cast<mii_bus**>(res));
}

// Compares the bus pointer kept in the slot, so devres_release finds the right slot when one
// device owns several buses.
int devm_bus_match(device* dev, void* res, void* data)
{
    (void)dev;
    return *static_cast<mii_bus**>(res) == data;
}

}  // namespace

mii_bus* devm_mdiobus_alloc_size(device* dev, size_t sizeof_priv)
{
    // The slot comes first: if the bus allocation then fails, only the slot has to be given back,
    // and once the bus exists no later step can fail.
    auto* ptr = static_cast<mii_bus**>(devres_alloc(devm_bus_release, sizeof(mii_bus*), GFP_KERNEL));
    if (!ptr)
        return nullptr;
    mii_bus* bus = mdiobus_alloc_size(sizeof_priv);
    if (!bus) {
        devres_free(ptr);
        return nullptr;
    }
    *ptr = bus;
    // From here the bus is freed together with dev's resources. If it was registered, it has to be
    // unregistered before that, because mdiobus_free does not accept the registered state.
    devres_add(dev, ptr);
    return bus;
}

// Frees the bus ahead of its device by running devm_bus_release now. The warning fires when dev
// holds no slot for this bus.
void devm_mdiobus_free(device* dev, mii_bus* bus)
{
    int rc = devres_release(dev, devm_bus_release, devm_bus_match, bus);
    WARN_ON(rc);
}

namespace {

int bus_has_node(device* dev, const void* np) { return dev->of_node == np; }

}  // namespace

mii_bus* of_mdio_find_bus(of_node* mdio_bus_np)
{
    // A null node must not reach the search: bus_has_node compares plain pointers, so null would
    // match a bus that has no tree node.
    if (!mdio_bus_np)
        return nullptr;
    device* d = class_find_device(&mdio_class, nullptr, mdio_bus_np, bus_has_node);
    return d ? mii_bus_of(d) : nullptr;
}

namespace {

// The device-tree child of the bus node that describes this PHY's address, if any.
void link_child_node(mii_bus* bus, mdio_device* mdiodev)
{
    device* dev = &mdiodev->dev;
    // A node that was set earlier is kept, and a bus without a node of its own has no children to
    // search.
    if (dev->of_node || !bus->dev.of_node)
        return;
    for (of_node* child = of_get_next_available_child(bus->dev.of_node, nullptr); child;
         child = of_get_next_available_child(bus->dev.of_node, child)) {
        u32 addr;
        // A child with a missing or too large "reg" is logged and skipped, so one bad node does
        // not keep a later one from matching. The range check also makes the int conversion below
        // exact.
        if (of_property_read_u32(child, "reg", &addr) < 0) {
            dev_err(dev, "%s has invalid PHY address\n", child->full_name);
            continue;
        }
        if (addr >= MDIO_ADDR_COUNT) {
            dev_err(dev, "%s PHY address %i is too large\n", child->full_name, int(addr));
            continue;
        }
        if (int(addr) == mdiodev->addr) {
            dev->of_node = child;
            dev->fwnode = of_fwnode_handle(child);
            return;
        }
    }
}

}  // namespace

// Returns the PHY or an error pointer, not null. A PHY that answers but fails to register is
// reported as -ENODEV, which __mdiobus_register treats like an empty address, so the scan goes on.
phy_device* mdiobus_scan(mii_bus* bus, int addr)
{
    phy_device* phydev = get_phy_device(bus, addr, false);
    if (IS_ERR(phydev))
        return phydev;
    // Done before registration so that lookups through dev->of_node during registration already
    // find the node.
    link_child_node(bus, &phydev->mdio);
    if (phy_device_register(phydev)) {
        phy_device_free(phydev);
        return static_cast<phy_device*>(ERR_PTR(-ENODEV));
    }
    return phydev;
}

// Accepts a fresh bus or one that was unregistered, so a bus can be registered again. After a
// failure the caller still has the record and ends it with mdiobus_free.
int __mdiobus_register(mii_bus* bus, module* owner)
{
    if (!bus || !bus->name || !bus->read || !bus->write)
        return -EINVAL;
    BUG_ON(bus->state != mii_bus_state::allocated && bus->state != mii_bus_state::unregistered);

    bus->owner = owner;
    bus->dev.parent = bus->parent;
    bus->dev.class_ = &mdio_class;
    bus->dev.groups = nullptr;
    // A fresh bus that fails here is still in state allocated, so mdiobus_free gives it straight
    // to kfree.
    if (dev_set_name(&bus->dev, "%s", bus->id))
        return -ENOMEM;
    // From here a failure leaves the record to the class release, through mdiobus_free.
    bus->state = mii_bus_state::unregistered;
    if (device_register(&bus->dev)) {
        pr_err("libphy: mii_bus %s failed to register\n", bus->id);
        return -EINVAL;
    }

    // Must precede the reset hook and the scan, which can reach the register calls that take this
    // lock.
    __mutex_init(&bus->mdio_lock, "&bus->mdio_lock", nullptr);

    gpio_desc* gpiod = gpiod_get_optional(&bus->dev, "reset", gpio_init::out_low);
    if (IS_ERR(gpiod)) {
        dev_err(&bus->dev, "mii_bus %s couldn't get reset GPIO\n", bus->id);
        device_del(&bus->dev);
        return int(PTR_ERR(gpiod));
    }
    if (gpiod) {
        bus->reset_line = gpiod;
        // Pulses the line, active for reset_pulse_us and then released, before the hook and the
        // scan, so devices are out of reset when they are probed. udelay spins, so a long pulse
        // keeps the CPU busy.
        gpiod_set_value_cansleep(gpiod, 1);
        udelay(bus->reset_pulse_us);
        gpiod_set_value_cansleep(gpiod, 0);
    }

    if (bus->reset)
        (void)bus->reset(bus);

    int i;
    int err = 0;
    for (i = 0; i < MDIO_ADDR_COUNT; i++) {
        // Bit i leaves address i out of the scan: a mask of 0x5 skips addresses 0 and 2. A board
        // description can still create a device there.
        if (bus->skip_mask & (1u << i))
            continue;
        phy_device* phydev = mdiobus_scan(bus, i);
        // -ENODEV just means nobody usable at this address. Another error ends the scan with i at
        // the failing address: a failure at 5 unwinds addresses 4 down to 0.
        if (IS_ERR(phydev) && PTR_ERR(phydev) != -ENODEV) {
            err = int(PTR_ERR(phydev));
            break;
        }
    }
    if (err) {
        while (--i >= 0) {
            mdio_device* mdiodev = bus->dev_map[i];
            if (!mdiodev)
                continue;
            // remove_fn takes the device out of the system and free_fn then drops its reference,
            // so the order cannot be swapped.
            mdiodev->remove_fn(mdiodev);
            mdiodev->free_fn(mdiodev);
        }
        if (bus->reset_line)
            gpiod_set_value_cansleep(bus->reset_line, 1);
        // Only device_del, not a put: the remaining reference belongs to the caller and is dropped
        // by mdiobus_free.
        device_del(&bus->dev);
        return err;
    }

    (void)mdiobus_setup_mdiodev_from_board_info(bus, create_board_device);

    // Set last, after the board devices are in; until then mdiobus_unregister would stop at its
    // BUG_ON.
    bus->state = mii_bus_state::registered;
    pr_info("libphy: %s: probed\n", bus->name);
    return 0;
}

// Takes the devices and the bus device out but keeps the record, which can then be registered
// again or handed to mdiobus_free.
void mdiobus_unregister(mii_bus* bus)
{
    BUG_ON(bus->state != mii_bus_state::registered);
    bus->state = mii_bus_state::unregistered;
    for (int i = 0; i < MDIO_ADDR_COUNT; i++) {
        // Scanned and board-described devices share this map, so one walk covers both.
        mdio_device* mdiodev = bus->dev_map[i];
        if (!mdiodev)
            continue;
        if (mdiodev->reset_line)
            gpiod_put(mdiodev->reset_line);
        mdiodev->remove_fn(mdiodev);
        mdiodev->free_fn(mdiodev);
    }
    // Leaves the devices behind the bus line in reset; the next registration releases them with
    // its pulse.
    if (bus->reset_line)
        gpiod_set_value_cansleep(bus->reset_line, 1);
    device_del(&bus->dev);
}

// ---- register access ----

int __mdiobus_read(mii_bus* bus, int addr, u32 regnum)
{
    // Shows only that somebody holds the lock, not that the caller does, and the access goes ahead
    // after the warning. regnum may also carry a Clause-45 device and register packed by
    // c45_regnum.
    WARN_ONCE(!mutex_is_locked(&bus->mdio_lock), "%s: MDIO bus lock not held\n", bus->id);
    return bus->read(bus, addr, int(regnum));
}

int __mdiobus_write(mii_bus* bus, int addr, u32 regnum, u16 val)
{
    WARN_ONCE(!mutex_is_locked(&bus->mdio_lock), "%s: MDIO bus lock not held\n", bus->id);
    return bus->write(bus, addr, int(regnum), val);
}

int mdiobus_read(mii_bus* bus, int addr, u32 regnum)
{
    // Taking the mutex may sleep, which is not allowed in interrupt context.
    BUG_ON(in_interrupt());
    mutex_guard g(&bus->mdio_lock);
    return __mdiobus_read(bus, addr, regnum);
}

int mdiobus_write(mii_bus* bus, int addr, u32 regnum, u16 val)
{
    BUG_ON(in_interrupt());
    mutex_guard g(&bus->mdio_lock);
    return __mdiobus_write(bus, addr, regnum, val);
}

// Both forward to the plain calls and take the same lock, so a caller that already holds this
// bus's lock has to use the __mdiobus forms.
int mdiobus_read_nested(mii_bus* bus, int addr, u32 regnum) { return mdiobus_read(bus, addr, regnum); }
int mdiobus_write_nested(mii_bus* bus, int addr, u32 regnum, u16 val) { return mdiobus_write(bus, addr, regnum, val); }

// ---- devices on the bus ----

phy_device* mdiobus_get_phy(mii_bus* bus, int addr)
{
    // addr indexes the map without a check, so the caller keeps it from 0 to MDIO_ADDR_COUNT - 1.
    mdio_device* mdiodev = bus->dev_map[addr];
    // Only a device with the PHY flag is embedded in a phy_device; for another one container_of
    // would point at a record that does not exist.
    if (!mdiodev || !(mdiodev->flags & MDIODEV_IS_PHY))
        return nullptr;
    return container_of(mdiodev, &phy_device::mdio);
}

bool mdiobus_is_registered_device(mii_bus* bus, int addr) { return bus->dev_map[addr] != nullptr; }

// Claims the address for the device; the first one wins and a second gets -EBUSY. On a GPIO error
// the map is left as it was.
int mdiobus_register_device(mdio_device* mdiodev)
{
    if (mdiodev->bus->dev_map[mdiodev->addr])
        return -EBUSY;
    if (mdiodev->flags & MDIODEV_IS_PHY) {
        gpio_desc* gpiod = gpiod_get_optional(&mdiodev->dev, "reset", gpio_init::out_low);
        if (IS_ERR(gpiod))
            return int(PTR_ERR(gpiod));
        if (gpiod) {
            gpiod_set_consumer_name(gpiod, "PHY reset");
            mdiodev->reset_line = gpiod;
        }
        mdiodev->reset_ctl = nullptr;
        // The PHY is held in reset from here until a later mdio_device_reset with value 0. Without
        // a reset line the call does nothing.
        mdio_device_reset(mdiodev, 1);
    }
    mdiodev->bus->dev_map[mdiodev->addr] = mdiodev;
    return 0;
}

int mdiobus_unregister_device(mdio_device* mdiodev)
{
    // The slot is cleared only by the device that holds it, so one that lost the address with
    // -EBUSY cannot evict the winner.
    if (mdiodev->bus->dev_map[mdiodev->addr] != mdiodev)
        return -EINVAL;
    mdiodev->bus->dev_map[mdiodev->addr] = nullptr;
    return 0;
}

namespace {

void mdiodev_release(device* dev) { kfree(mdiodev_of(dev)); }

}  // namespace

// Returns the device or an error pointer, not null. The address is not claimed until
// mdio_device_register, and the caller drops an unregistered device with mdio_device_free.
mdio_device* mdio_device_create(mii_bus* bus, int addr)
{
    void* mem = kzalloc(sizeof(mdio_device), GFP_KERNEL);
    if (!mem)
        return static_cast<mdio_device*>(ERR_PTR(-ENOMEM));
    mdio_device* mdiodev = new (mem) mdio_device();
    mdiodev->dev.release = mdiodev_release;
    mdiodev->dev.parent = &bus->dev;
    mdiodev->dev.bus = &mdio_bus_type;
    mdiodev->free_fn = mdio_device_free;
    mdiodev->remove_fn = mdio_device_remove;
    mdiodev->bus = bus;
    mdiodev->addr = addr;
    // Bus id "eth0" and address 10 give "eth0:0a". The reference count is not set up yet, so a
    // failure here frees the memory directly.
    if (dev_set_name(&mdiodev->dev, "%s:%02x", bus->id, addr)) {
        kfree(mdiodev);
        return static_cast<mdio_device*>(ERR_PTR(-ENOMEM));
    }
    device_initialize(&mdiodev->dev);
    return mdiodev;
}

int mdio_device_register(mdio_device* mdiodev)
{
    // The address is claimed before device_add, which may probe a driver at once. If the add fails
    // the address is given back, but the reference stays with the caller.
    int err = mdiobus_register_device(mdiodev);
    if (err)
        return err;
    err = device_add(&mdiodev->dev);
    if (err) {
        pr_err("libphy: MDIO %d failed to add\n", mdiodev->addr);
        (void)mdiobus_unregister_device(mdiodev);
        return err;
    }
    return 0;
}

void mdio_device_remove(mdio_device* mdiodev)
{
    // The driver is unbound while the device still holds its address; only then is the slot freed.
    // The memory lives on until mdio_device_free.
    device_del(&mdiodev->dev);
    (void)mdiobus_unregister_device(mdiodev);
}

void mdio_device_free(mdio_device* mdiodev) { put_device(&mdiodev->dev); }

void mdio_device_reset(mdio_device* mdiodev, int value)
{
    if (!mdiodev->reset_line)
        return;
    gpiod_set_value_cansleep(mdiodev->reset_line, value);
    unsigned d = value ? mdiodev->assert_delay_us : mdiodev->deassert_delay_us;
    if (d) {
        // The sleep may overrun by a tenth, but by at least 100 us: 5000 gives 5000 to 5500, and
        // 500 gives 500 to 600.
        unsigned slack = d / 10 > 100 ? d / 10 : 100;
        usleep_range(d, d + slack);
    }
}

// ---- drivers ----

namespace {

int mdiodrv_probe(device* dev)
{
    mdio_device* mdiodev = mdiodev_of(dev);
    mdio_driver* mdrv = mdiodrv_of(dev->driver);
    // A driver without a probe callback binds successfully and the reset line is left alone.
    if (!mdrv->probe)
        return 0;
    // The device must be out of reset before the driver talks to it; a failed probe puts it back.
    mdio_device_reset(mdiodev, 0);
    int err = mdrv->probe(mdiodev);
    if (err)
        mdio_device_reset(mdiodev, 1);
    return err;
}

int mdiodrv_remove(device* dev)
{
    mdio_device* mdiodev = mdiodev_of(dev);
    mdio_driver* mdrv = mdiodrv_of(dev->driver);
    // Reset is asserted only after the driver's remove callback, which may still access registers.
    // Without that callback the line keeps its level.
    if (mdrv->remove) {
        mdrv->remove(mdiodev);
        mdio_device_reset(mdiodev, 1);
    }
    return 0;
}

void mdiodrv_shutdown(device* dev)
{
    mdio_driver* mdrv = mdiodrv_of(dev->driver);
    if (mdrv->shutdown)
        mdrv->shutdown(mdiodev_of(dev));
}

}  // namespace

// Fills in the bus and the callbacks. The driver's name has to be set beforehand, since
// mdio_name_match compares it with the device's modalias.
int mdio_driver_register(mdio_driver* drv)
{
    varnu::driver* d = &drv->base.driver;
    d->bus = &mdio_bus_type;
    d->probe = mdiodrv_probe;
    d->remove = mdiodrv_remove;
    d->shutdown = mdiodrv_shutdown;
    int ret = driver_register(d);
    if (ret) {
        pr_err("libphy: %s: Error %d in registering driver\n", d->name, ret);
        return ret;
    }
    return 0;
}

void mdio_driver_unregister(mdio_driver* drv) { driver_unregister(&drv->base.driver); }

int mdio_name_match(device* dev, varnu::driver* drv)
{
    mdio_device* mdiodev = mdiodev_of(dev);
    // PHY drivers are kept out of name matching, even when the strings are equal.
    if (mdiodrv_base_of(drv)->flags & MDIODRV_IS_PHY)
        return 0;
    return strcmp(mdiodev->modalias, drv->name) == 0;
}

// ---- the bus type ----

namespace {

// A device-tree match wins; the device's own match_fn is asked only if that fails. With neither,
// the device stays unbound.
int mdio_type_match(device* dev, varnu::driver* drv)
{
    mdio_device* mdiodev = mdiodev_of(dev);
    if (of_driver_match_device(dev, drv))
        return 1;
    if (mdiodev->match_fn)
        return mdiodev->match_fn(dev, drv);
    return 0;
}

int mdio_bus_uevent(device* dev, uevent_env* env)
{
    int rc = of_device_uevent_modalias(dev, env);
    // -ENODEV only means there is no tree node to describe, so it must not fail the event; other
    // results are passed on.
    if (rc != -ENODEV)
        return rc;
    return 0;
}

}  // namespace

bus_type mdio_bus_type = {
    .name = "mdio_bus",
    .match = mdio_type_match,
    .uevent = mdio_bus_uevent,
};

int mdio_bus_init()
{
    int ret = class_register(&mdio_class);
    if (ret)
        return ret;
    ret = bus_register(&mdio_bus_type);
    // Undoes the class registration, so a failed init leaves neither of the two registered.
    if (ret)
        class_unregister(&mdio_class);
    return ret;
}

void mdio_bus_exit()
{
    class_unregister(&mdio_class);
    bus_unregister(&mdio_bus_type);
}

}  // namespace varnu
