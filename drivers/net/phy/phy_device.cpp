// PHY devices: identification of the chip at a bus address (Clause 22 or Clause 45),
// creation, registration in the bus slot and the fixups run on the way.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kmod.h>
#include <varnu/ktl/new.h>
#include <varnu/mdio.h>
#include <varnu/phy.h>
#include <varnu/printk.h>
#include <varnu/init.h>
#include <varnu/list.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/of.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Finds the PHY at a bus address, wraps it in a phy_device, registers it and binds a driver.
// get_phy_device reads the identifiers and hands them to phy_device_create, which also requests
// driver modules; phy_device_register then claims the bus slot, releases reset, runs the fixups
// and adds the device, so that the driver core can reach phy_id_match and phy_bind_probe. The
// fixup list is shared under fixups_lock, while binding holds the lock of the PHY itself. Once
// device_initialize has run, the memory is given back through the reference count, which ends in
// release_phy_device.
void release_phy_device(device* dev) { kfree(phydev_of(dev)); }

void phy_free_fn(mdio_device* mdiodev) { phy_device_free(container_of(mdiodev, &phy_device::mdio)); }
void phy_remove_fn(mdio_device* mdiodev) { phy_device_remove(container_of(mdiodev, &phy_device::mdio)); }

// An identifier whose low 29 bits are all ones is what a bus reads where nothing answers.
constexpr bool id_is_empty(u32 id) { return (id & 0x1fffffff) == 0x1fffffff; }

// A failed identity read: the bus's "nothing there" stays that, anything else is an I/O error.
int id_read_error(int r) { return (r == -EIO || r == -ENODEV) ? -ENODEV : -EIO; }

// Writes *phy_id only when both halves were read: 0x001c and 0xc916 give 0x001cc916. Success does
// not yet mean a chip is there, so get_phy_device still tests the value with id_is_empty.
int read_c22_id(mii_bus* bus, int addr, u32* phy_id)
{
    int hi = mdiobus_read(bus, addr, C22_ID_HI);
    if (hi < 0)
        return id_read_error(hi);
    int lo = mdiobus_read(bus, addr, C22_ID_LO);
    if (lo < 0)
        return id_read_error(lo);
    *phy_id = u32(hi) << 16 | u32(lo);
    return 0;
}

// The devices-in-package mask of one MMD; bit 0 says Clause-22 registers exist, not a device.
int read_pkg_devices(mii_bus* bus, int addr, int devad, u32* pkg_devices)
{
    int hi = mdiobus_read(bus, addr, c45_regnum(u32(devad), MMD_PKG_HI));
    if (hi < 0)
        return -EIO;
    int lo = mdiobus_read(bus, addr, c45_regnum(u32(devad), MMD_PKG_LO));
    if (lo < 0)
        return -EIO;
    *pkg_devices = (u32(hi) << 16 | u32(lo)) & ~1u;
    return 0;
}

// An all-ones mask in its low 29 bits is what an absent MMD reads; bit 0 is already cleared
// by then, so it takes no part in the test.
constexpr bool pkg_mask_is_empty(u32 devs) { return (devs & 0x1ffffffe) == 0x1ffffffe; }

// Fills pkg_devices, then one identifier for each MMD from 1 to 7 that the mask lists. Entries of
// unlisted MMDs keep what the caller stored; get_phy_device presets them to 0xffffffff, which
// later loops take as "no identifier".
int read_c45_ids(mii_bus* bus, int addr, phy_c45_ident* ids)
{
    u32* devs = &ids->pkg_devices;
    // The first MMD with a nonzero mask ends the scan, because the mask describes the whole
    // package. This relies on pkg_devices being zero on entry: a leftover value would skip the
    // scan.
    for (int i = 1; i < 8 && *devs == 0; i++) {
        if (read_pkg_devices(bus, addr, i, devs) < 0)
            return -EIO;
        // If both halves read 0xffff, the mask arrives as 0xfffffffe, and 0xfffffffe & 0x1ffffffe
        // is 0x1ffffffe, so it counts as empty.
        if (pkg_mask_is_empty(*devs)) {
            // Some PHYs answer only on MMD 0 for the package.
            if (read_pkg_devices(bus, addr, 0, devs) < 0)
                return -EIO;
            // Empty here as well means that nothing answers, reported as -ENODEV to keep it apart
            // from the -EIO of a failed read.
            if (pkg_mask_is_empty(*devs))
                return -ENODEV;
            break;
        }
    }
    for (int i = 1; i < 8; i++) {
        // A mask of 0x9a has bits 1, 3, 4 and 7 set, so those four MMDs are read and entries 2, 5
        // and 6 stay as they were.
        if (!(*devs & (1u << i)))
            continue;
        int hi = mdiobus_read(bus, addr, c45_regnum(u32(i), MMD_ID_HI));
        if (hi < 0)
            return -EIO;
        int lo = mdiobus_read(bus, addr, c45_regnum(u32(i), MMD_ID_LO));
        if (lo < 0)
            return -EIO;
        ids->ids[i] = u32(hi) << 16 | u32(lo);
    }
    return 0;
}

// Asks for the driver module of one identifier; a missing module is no failure.
int load_driver_for_id(phy_device* dev, u32 phy_id)
{
    // The name carries the identifier as 32 binary digits, highest bit first: 0x001cc916 becomes
    // "mdio:00000000000111001100100100010110". One digit per bit lets a module alias leave single
    // bits open.
    int ret = request_module("mdio:%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u%u",
                             phy_id >> 31 & 1, phy_id >> 30 & 1, phy_id >> 29 & 1, phy_id >> 28 & 1,
                             phy_id >> 27 & 1, phy_id >> 26 & 1, phy_id >> 25 & 1, phy_id >> 24 & 1,
                             phy_id >> 23 & 1, phy_id >> 22 & 1, phy_id >> 21 & 1, phy_id >> 20 & 1,
                             phy_id >> 19 & 1, phy_id >> 18 & 1, phy_id >> 17 & 1, phy_id >> 16 & 1,
                             phy_id >> 15 & 1, phy_id >> 14 & 1, phy_id >> 13 & 1, phy_id >> 12 & 1,
                             phy_id >> 11 & 1, phy_id >> 10 & 1, phy_id >> 9 & 1, phy_id >> 8 & 1,
                             phy_id >> 7 & 1, phy_id >> 6 & 1, phy_id >> 5 & 1, phy_id >> 4 & 1,
                             phy_id >> 3 & 1, phy_id >> 2 & 1, phy_id >> 1 & 1, phy_id & 1);
    // Positive results and -ENOENT pass as success, since the PHY may still get a built-in or
    // generic driver. Other negative values mean that the request itself failed, and they make
    // phy_device_create give up.
    if (ret < 0 && ret != -ENOENT) {
        dev_err(&dev->mdio.dev, "error %d loading PHY driver module for ID 0x%08lx\n", ret,
                static_cast<unsigned long>(phy_id));
        return ret;
    }
    return 0;
}

}  // namespace

namespace {

// ---- fixups ----

struct phy_fixup_entry {
    list_head list;
    // Holds a device name as phy_device_create builds it, the bus id followed by a colon and two
    // hex digits, hence the 3 extra bytes; or it holds fixup_any_name.
    char bus_ident[MDIO_BUS_ID_LEN + 3];
    u32 phy_uid;
    u32 phy_uid_mask;
    // Called with fixups_lock held. A negative result stops phy_run_fixups and with it the
    // registration of the PHY.
    int (*run)(phy_device* phydev);
};

// Compared as plain text with device names. Those contain a colon and this text has none, so it
// cannot be taken for a real PHY.
constexpr const char fixup_any_name[] = "MATCH ANY PHY";
constexpr u32 fixup_any_id = 0xffffffff;

list_head registered_fixups = list_head_init(registered_fixups);
// Guards registered_fixups and stays held while the callbacks run, so a callback that registers or
// unregisters a fixup would block on itself.
DEFINE_MUTEX(fixups_lock);

// Name and identifier must both fit, and each has its own wildcard. The XOR leaves the differing
// bits and the mask keeps those that count: uid 0x001cc910 with mask 0xfffffff0 fits phy_id
// 0x001cc916, because the difference 0x6 is masked away. The Clause 45 identifiers take no part.
bool fixup_applies(phy_device* phydev, phy_fixup_entry* fixup)
{
    if (strcmp(fixup->bus_ident, phy_name(phydev)) && strcmp(fixup->bus_ident, fixup_any_name))
        return false;
    return ((fixup->phy_uid ^ phydev->phy_id) & fixup->phy_uid_mask) == 0 || fixup->phy_uid == fixup_any_id;
}

}  // namespace

// Appends to the list, so fixups run in the order they were registered. Duplicates are not looked
// for: the same fixup registered twice also runs twice. The list owns the entry until
// phy_unregister_fixup frees it.
int phy_register_fixup(const char* bus_ident, u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device*))
{
    auto* fixup = static_cast<phy_fixup_entry*>(kzalloc(sizeof(phy_fixup_entry), GFP_KERNEL));
    if (!fixup)
        return -ENOMEM;
    (void)strscpy(fixup->bus_ident, bus_ident, sizeof(fixup->bus_ident));
    fixup->phy_uid = phy_uid;
    fixup->phy_uid_mask = phy_uid_mask;
    fixup->run = run;
    // The entry is complete before the lock is taken, so the allocation does not hold up other
    // users and no half-filled entry can be seen on the list.
    mutex_guard g(&fixups_lock);
    list_push_back(&fixup->list, &registered_fixups);
    return 0;
}

int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device*))
{
    return phy_register_fixup(fixup_any_name, phy_uid, phy_uid_mask, run);
}

// Selects by device name alone: fixup_any_id makes the identifier test pass for whatever chip sits
// at that address.
int phy_register_fixup_for_id(const char* bus_ident, int (*run)(phy_device*))
{
    return phy_register_fixup(bus_ident, fixup_any_id, 0xffffffff, run);
}

// Removes one entry per call, the oldest that fits, so a fixup registered twice needs two calls.
// -ENODEV means that none was found.
int phy_unregister_fixup(const char* bus_ident, u32 phy_uid, u32 phy_uid_mask)
{
    mutex_guard g(&fixups_lock);
    for (phy_fixup_entry* fixup : list_entries_safe(&registered_fixups, &phy_fixup_entry::list)) {
        if (strcmp(fixup->bus_ident, bus_ident) == 0 && (fixup->phy_uid & phy_uid_mask) == phy_uid) {
            list_unlink(&fixup->list);
            kfree(fixup);
            return 0;
        }
    }
    return -ENODEV;
}

int phy_unregister_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask)
{
    return phy_unregister_fixup(fixup_any_name, phy_uid, phy_uid_mask);
}

int phy_unregister_fixup_for_id(const char* bus_ident) { return phy_unregister_fixup(bus_ident, fixup_any_id, 0xffffffff); }

// Stops at the first fixup that fails; the ones that ran before it are not undone. An empty list,
// or one where nothing applies, is success.
int phy_run_fixups(phy_device* phydev)
{
    mutex_guard g(&fixups_lock);
    for (phy_fixup_entry* fixup : list_entries(&registered_fixups, &phy_fixup_entry::list)) {
        if (!fixup_applies(phydev, fixup))
            continue;
        int err = fixup->run(phydev);
        if (err < 0)
            return err;
        phydev->fixups_applied = true;
    }
    return 0;
}

// ---- matching ----

int phy_id_match(device* dev, varnu::driver* drv)
{
    phy_device* phydev = phydev_of(dev);
    const phy_driver* phydrv = phydrv_of(drv);
    // phy_driver_register sets this flag. Without it the driver is not known to sit inside a
    // phy_driver, so the fields beyond base must not be read.
    if (!(phydrv->base.flags & MDIODRV_IS_PHY))
        return 0;
    // A driver's own match function has the last word, and phy_id and id_mask are not looked at
    // afterwards. Drivers may therefore leave both at 0 if they set this hook.
    if (phydrv->match_device)
        return phydrv->match_device(phydev);
    if (phydev->clause45) {
        for (int i = 1; i < 8; i++) {
            u32 id = phydev->c45.ids[i];
            // The preset of get_phy_device: no identifier was read for this MMD. Comparing it
            // could let a driver with a loose mask match an absent MMD.
            if (id == 0xffffffff)
                continue;
            if ((phydrv->phy_id & phydrv->id_mask) == (id & phydrv->id_mask))
                return 1;
        }
        return 0;
    }
    // With id_mask 0xfffffff0, a driver for 0x001cc880 takes the identifiers 0x001cc880 to
    // 0x001cc88f.
    return (phydrv->phy_id & phydrv->id_mask) == (phydev->phy_id & phydrv->id_mask);
}

// ---- the PHY device kind and its files ----

namespace {

// Indexed by the phy_iface value, so the order has to follow that enum. User space sees these
// texts through phy_interface_show.
constexpr const char* phy_iface_names[PHY_IF_COUNT] = {
    "",          "internal",  "mii",        "gmii",       "sgmii",    "tbi",        "rev-mii",   "rmii",
    "rgmii",     "rgmii-id",  "rgmii-rxid", "rgmii-txid", "rtbi",     "smii",       "xgmii",     "moca",
    "qsgmii",    "trgmii",    "1000base-x", "2500base-x", "rxaui",    "xaui",       "10gbase-kr", "usxgmii",
};

ssize_t phy_id_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "0x%.8lx\n", static_cast<unsigned long>(phydev_of(dev)->phy_id));
}

ssize_t phy_interface_show(device* dev, device_attribute*, char* buf)
{
    phy_device* phydev = phydev_of(dev);
    // The internal flag, set by phy_bind_probe, wins over the interface field, which starts as
    // PHY_IF_GMII even for a PHY inside another chip.
    const char* mode = phydev->internal ? "internal" : phy_iface_name(phydev->interface);
    return sprintf(buf, "%s\n", mode);
}

ssize_t phy_has_fixups_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", phydev_of(dev)->fixups_applied ? 1 : 0);
}

}  // namespace

// Created by attachment for a PHY that serves no network device.
ssize_t phy_standalone_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", phydev_of(dev)->attached_dev ? 0 : 1);
}
const device_attribute dev_attr_phy_standalone = {{"phy_standalone", 0444}, phy_standalone_show, nullptr};

namespace {

device_attribute dev_attr_phy_id = {{"phy_id", 0444}, phy_id_show, nullptr};
device_attribute dev_attr_phy_interface = {{"phy_interface", 0444}, phy_interface_show, nullptr};
device_attribute dev_attr_phy_has_fixups = {{"phy_has_fixups", 0444}, phy_has_fixups_show, nullptr};

attribute* phy_device_attributes[] = {&dev_attr_phy_id.attr, &dev_attr_phy_interface.attr, &dev_attr_phy_has_fixups.attr,
                              nullptr};
const attribute_group phy_device_attribute_group = {.name = nullptr, .attrs = phy_device_attributes};
const attribute_group* phy_device_attribute_groups[] = {&phy_device_attribute_group, nullptr};

const device_kind phy_device_kind = {
    .name = "PHY",
    .groups = phy_device_attribute_groups,
    .release = release_phy_device,
};

}  // namespace

const char* phy_iface_name(phy_iface interface)
{
    // The unsigned cast folds negative values into the same test: -1 becomes a huge number and
    // yields "unknown" instead of an index before the table.
    if (unsigned(interface) >= PHY_IF_COUNT)
        return "unknown";
    return phy_iface_names[interface];
}

// Fails with an ERR_PTR, not null. The caller owns the first reference and gives it up with
// phy_device_free. addr indexes bus->irq, so it must be a valid bus address; c45 may be null and
// is copied otherwise.
phy_device* phy_device_create(mii_bus* bus, int addr, u32 phy_id, bool clause45, const phy_c45_ident* c45)
{
    void* mem = kzalloc(sizeof(phy_device), GFP_KERNEL);
    if (!mem)
        return static_cast<phy_device*>(ERR_PTR(-ENOMEM));
    phy_device* dev = new (mem) phy_device();
    mdio_device* mdiodev = &dev->mdio;
    mdiodev->dev.parent = &bus->dev;
    mdiodev->dev.bus = &mdio_bus_type;
    mdiodev->dev.type = &phy_device_kind;
    mdiodev->bus = bus;
    mdiodev->match_fn = phy_id_match;
    mdiodev->addr = addr;
    mdiodev->flags = MDIODEV_IS_PHY;
    // These two hooks let code that knows just the mdio_device free or remove the whole PHY;
    // container_of leads back from the embedded member to the phy_device.
    mdiodev->free_fn = phy_free_fn;
    mdiodev->remove_fn = phy_remove_fn;

    dev->speed = PHY_SPEED_UNKNOWN;
    dev->duplex = PHY_DUPLEX_UNKNOWN;
    dev->pause = 0;
    dev->asym_pause = 0;
    dev->link = 0;
    dev->interface = PHY_IF_GMII;
    dev->autoneg = 1;
    dev->clause45 = clause45;
    dev->phy_id = phy_id;
    if (c45)
        dev->c45 = *c45;
    dev->irq = bus->irq[addr];
    // The address is printed in hex: bus id "mdio0" and address 16 give "mdio0:10". Fixups
    // registered by name must use this form.
    if (dev_set_name(&mdiodev->dev, "%s:%02x", bus->id, addr)) {
        // device_initialize has not run yet, so there is no reference to drop and the memory is
        // freed directly. After that call put_device has to be used, as in the error path below.
        kfree(dev);
        return static_cast<phy_device*>(ERR_PTR(-ENOMEM));
    }
    device_initialize(&mdiodev->dev);
    dev->state = PHY_ST_DOWN;
    __mutex_init(&dev->lock, "&dev->lock", nullptr);
    INIT_DELAYED_WORK(&dev->state_work, phy_state_work_fn);

    int ret = 0;
    // Modules are requested before the device is added, so that a driver arriving this way can be
    // registered by the time device_add looks for a match. Clause 45 asks once per identifier
    // found, Clause 22 once in all.
    if (clause45 && c45) {
        for (int i = 1; i < 8; i++) {
            if (c45->ids[i] == 0xffffffff)
                continue;
            ret = load_driver_for_id(dev, c45->ids[i]);
            if (ret)
                break;
        }
    } else {
        ret = load_driver_for_id(dev, phy_id);
    }
    if (ret) {
        put_device(&mdiodev->dev);
        return static_cast<phy_device*>(ERR_PTR(ret));
    }
    return dev;
}

// Probes an address and creates the device without registering it. An address where nothing
// answers gives ERR_PTR(-ENODEV), so a bus scan can tell it from an I/O error.
phy_device* get_phy_device(mii_bus* bus, int addr, bool clause45)
{
    phy_c45_ident c45 = {};
    for (u32& id : c45.ids)
        id = 0xffffffff;
    u32 phy_id = 0;
    int r = clause45 ? read_c45_ids(bus, addr, &c45) : read_c22_id(bus, addr, &phy_id);
    if (r)
        return static_cast<phy_device*>(ERR_PTR(r));
    // Clause 45 is left out because read_c45_ids has already made the matching test on the package
    // mask, and phy_id stays 0 in that case.
    if (!clause45 && id_is_empty(phy_id))
        return static_cast<phy_device*>(ERR_PTR(-ENODEV));
    return phy_device_create(bus, addr, phy_id, clause45, &c45);
}

// On failure the reset is asserted again and the slot given back, but the reference stays with the
// caller, who still has to call phy_device_free.
int phy_device_register(phy_device* phydev)
{
    int err = mdiobus_register_device(&phydev->mdio);
    if (err)
        return err;
    // Reset is released before the fixups run, since they may access registers that do not answer
    // while the chip is held in reset.
    mdio_device_reset(&phydev->mdio, 0);
    err = phy_run_fixups(phydev);
    if (err) {
        phy_err(phydev, "failed to initialize\n");
        goto out;
    }
    // Adding the device can bind a driver at once, which is why the fixups come first: the driver
    // then finds the chip already corrected.
    err = device_add(&phydev->mdio.dev);
    if (err) {
        phy_err(phydev, "failed to add\n");
        goto out;
    }
    return 0;
out:
    mdio_device_reset(&phydev->mdio, 1);
    (void)mdiobus_unregister_device(&phydev->mdio);
    return err;
}

// Undoes phy_device_register in reverse. device_del goes first because it unbinds the driver,
// whose remove hook may still need the chip out of reset. The reference is kept until
// phy_device_free.
void phy_device_remove(phy_device* phydev)
{
    device_del(&phydev->mdio.dev);
    mdio_device_reset(&phydev->mdio, 1);
    (void)mdiobus_unregister_device(&phydev->mdio);
}

void phy_device_free(phy_device* phydev) { put_device(&phydev->mdio.dev); }

// Tries the addresses upwards, so the lowest one wins; null means that the bus has no PHY.
phy_device* phy_find_first(mii_bus* bus)
{
    for (int addr = 0; addr < MDIO_ADDR_COUNT; addr++)
        if (phy_device* phydev = mdiobus_get_phy(bus, addr))
            return phydev;
    return nullptr;
}

}  // namespace varnu

namespace varnu {

namespace {

// The PHY library's start: the class and bus type "mdio_bus", the shared feature sets that
// drivers name, then the two generic drivers.
int phy_init()
{
    int rc = mdio_bus_init();
    if (rc)
        return rc;
    // Has to precede the driver registration: a probe may follow at once and copy one of these
    // masks, which would still be empty.
    phy_features_build();
    rc = genphy_drivers_register();
    if (rc)
        mdio_bus_exit();
    return rc;
}

}  // namespace

subsys_initcall(phy_init);

}  // namespace varnu

namespace varnu {

// ---- shared feature sets ----

const int phy_basic_ports_array[3] = {LM_AUTONEG, LM_PORT_TP, LM_PORT_MII};
const int phy_fibre_port_array[1] = {LM_PORT_FIBRE};
const int phy_all_ports_features_array[6] = {LM_AUTONEG, LM_PORT_TP, LM_PORT_MII, LM_PORT_FIBRE, LM_PORT_AUI, LM_PORT_BNC};
const int phy_10_100_features_array[4] = {LM_10T_HALF, LM_10T_FULL, LM_100TX_HALF, LM_100TX_FULL};
const int phy_basic_t1_features_array[2] = {LM_PORT_TP, LM_100T1_FULL};
const int phy_gbit_features_array[2] = {LM_1000T_HALF, LM_1000T_FULL};
const int phy_10gbit_features_array[1] = {LM_10GT_FULL};
const int phy_10gbit_fec_features_array[1] = {LM_10GR_FEC};

namespace {

const int phy_10gbit_full_feature_bits[4] = {LM_10T_FULL, LM_100TX_FULL, LM_1000T_FULL,
                                               LM_10GT_FULL};

// Adds bits and clears none, so several lists can be combined in one mask. The length is deduced
// from the array, so a list can grow without a change here.
template <size_t N>
void lm_set_all(const int (&bits)[N], u32* mask)
{
    for (int b : bits)
        lm_set(b, mask);
}

}  // namespace

// These masks start out zeroed as static data. Drivers point their features at one of them and
// phy_bind_probe copies it, so limiting one PHY later leaves the shared mask unchanged.
link_mode_mask phy_basic_features;
link_mode_mask phy_basic_t1_features;
link_mode_mask phy_gbit_features;
link_mode_mask phy_gbit_fibre_features;
link_mode_mask phy_gbit_all_ports_features;
link_mode_mask phy_10gbit_features;
link_mode_mask phy_10gbit_full_features;
link_mode_mask phy_10gbit_fec_features;

void phy_features_build()
{
    lm_set_all(phy_basic_ports_array, phy_basic_features);
    lm_set_all(phy_10_100_features_array, phy_basic_features);

    lm_set_all(phy_basic_t1_features_array, phy_basic_t1_features);

    lm_set_all(phy_basic_ports_array, phy_gbit_features);
    lm_set_all(phy_10_100_features_array, phy_gbit_features);
    lm_set_all(phy_gbit_features_array, phy_gbit_features);

    // The copy must follow the three calls that fill phy_gbit_features; made earlier, it would
    // miss their bits.
    lm_copy(phy_gbit_fibre_features, phy_gbit_features);
    lm_set_all(phy_fibre_port_array, phy_gbit_fibre_features);

    lm_set_all(phy_all_ports_features_array, phy_gbit_all_ports_features);
    lm_set_all(phy_10_100_features_array, phy_gbit_all_ports_features);
    lm_set_all(phy_gbit_features_array, phy_gbit_all_ports_features);

    lm_copy(phy_10gbit_features, phy_gbit_all_ports_features);
    lm_set_all(phy_10gbit_features_array, phy_10gbit_features);

    lm_set_all(phy_all_ports_features_array, phy_10gbit_full_features);
    lm_set_all(phy_10gbit_full_feature_bits, phy_10gbit_full_features);

    lm_set_all(phy_10gbit_fec_features_array, phy_10gbit_fec_features);
}

// ---- generic ability reading ----

int genphy_read_abilities(phy_device* phydev)
{
    lm_set(LM_AUTONEG, phydev->supported);
    lm_set(LM_PORT_TP, phydev->supported);
    lm_set(LM_PORT_MII, phydev->supported);

    int val = phy_reg_read(phydev, C22_STATUS);
    if (val < 0)
        return val;
    // lm_assign clears as well as sets, so the autoneg bit set above goes away again if the chip
    // lacks the ability. Modes not named in this function are kept, which lets a driver add faster
    // ones beforehand.
    lm_assign(LM_AUTONEG, phydev->supported, val & C22_ST_ANEG_ABLE);
    lm_assign(LM_100TX_FULL, phydev->supported, val & C22_ST_100FULL);
    lm_assign(LM_100TX_HALF, phydev->supported, val & C22_ST_100HALF);
    lm_assign(LM_10T_FULL, phydev->supported, val & C22_ST_10FULL);
    lm_assign(LM_10T_HALF, phydev->supported, val & C22_ST_10HALF);

    // The extended register is read only if the status register announces it. Otherwise the
    // gigabit bits stay as they were.
    if (val & C22_ST_EXT_STATUS) {
        val = phy_reg_read(phydev, C22_EXT_STATUS);
        if (val < 0)
            return val;
        lm_assign(LM_1000T_FULL, phydev->supported, val & C22_XST_1000T_FULL);
        lm_assign(LM_1000T_HALF, phydev->supported, val & C22_XST_1000T_HALF);
        lm_assign(LM_1000X_FULL, phydev->supported, val & C22_XST_1000X_FULL);
    }
    return 0;
}

// ---- drivers ----

namespace {

bool phy_irq_is_real(const phy_device* phydev) { return phydev->irq != PHY_IRQ_POLLED && phydev->irq != PHY_IRQ_BY_MAC; }

constexpr struct {
    const char* property;
    u16 mode;
} eee_broken_props[] = {
    {"eee-broken-100tx", EEE_ADV_100TX}, {"eee-broken-1000t", EEE_ADV_1000T},
    {"eee-broken-10gt", EEE_ADV_10GT},   {"eee-broken-1000kx", EEE_ADV_1000KX},
    {"eee-broken-10gkx4", EEE_ADV_10GKX4}, {"eee-broken-10gkr", EEE_ADV_10GKR},
};

// Collects the flags into one mask: a node with eee-broken-100tx and eee-broken-1000t gives
// EEE_ADV_100TX | EEE_ADV_1000T. A node without such properties stores 0, while a PHY without a
// node keeps its old value.
void read_eee_broken(phy_device* phydev)
{
    of_node* node = phydev->mdio.dev.of_node;
    if (!node)
        return;
    u16 broken = 0;
    for (const auto& p : eee_broken_props)
        if (of_property_read_bool(node, p.property))
            broken |= p.mode;
    phydev->eee_broken = broken;
}

// Called by the driver core after a match. The order matters: the driver's probe, then the
// abilities, then the limits from the device tree, then the advertisement made from the result.
// The error paths set drv back to null, so a PHY that failed to bind does not look bound.
int phy_bind_probe(device* dev)
{
    phy_device* phydev = phydev_of(dev);
    const phy_driver* phydrv = phydrv_of(dev->driver);
    int err = 0;

    phydev->drv = phydrv;
    // Without both interrupt operations the PHY cannot use its interrupt: poll it instead.
    if ((!phydrv->irq_setup || !phydrv->irq_ack) && phy_irq_is_real(phydev))
        phydev->irq = PHY_IRQ_POLLED;
    if (phydrv->flags & PHYDRV_INTERNAL)
        phydev->internal = true;

    // Held until return, so the probe and get_features hooks must not take phydev->lock
    // themselves.
    mutex_guard g(&phydev->lock);
    if (phydrv->probe) {
        mdio_device_reset(&phydev->mdio, 0);
        err = phydrv->probe(phydev);
        if (err) {
            mdio_device_reset(&phydev->mdio, 1);
            phydev->drv = nullptr;
            return err;
        }
    }

    // The first source present wins: a fixed mask, the driver's own reading, then the generic
    // reading for the clause in use.
    if (phydrv->features)
        lm_copy(phydev->supported, phydrv->features);
    else if (phydrv->get_features)
        err = phydrv->get_features(phydev);
    else if (phydev->clause45)
        err = genphy_c45_pma_read_abilities(phydev);
    else
        err = genphy_read_abilities(phydev);
    if (err) {
        phydev->drv = nullptr;
        return err;
    }

    if (!lm_test(LM_AUTONEG, phydev->supported))
        phydev->autoneg = 0;
    if (lm_test(LM_1000T_HALF, phydev->supported) ||
        lm_test(LM_1000T_FULL, phydev->supported))
        phydev->gigabit = 1;

    u32 max_speed;
    // The cap has to come after supported is filled and before phy_advertise_supported, or the
    // advertisement would still offer the faster modes. max_speed is used only if the property was
    // read.
    if (dev->of_node && of_property_read_u32(dev->of_node, "max-speed", &max_speed) == 0)
        (void)phy_set_max_speed(phydev, max_speed);

    phy_advertise_supported(phydev);
    read_eee_broken(phydev);

    // A PHY that reports no pause abilities is assumed to pass pause frames through.
    if (!lm_test(LM_PAUSE, phydev->supported) && !lm_test(LM_ASYM_PAUSE, phydev->supported)) {
        // Added after phy_advertise_supported, so these bits enter supported alone. The pause
        // helpers further down carry them into advertising.
        lm_set(LM_PAUSE, phydev->supported);
        lm_set(LM_ASYM_PAUSE, phydev->supported);
    }

    phydev->state = PHY_ST_READY;
    return 0;
}

// Cancels the state work first and waits for a running one, so it cannot use the driver while that
// is taken away. The wait happens outside phydev->lock, because work that needs the lock could
// otherwise never finish.
int phy_bind_remove(device* dev)
{
    phy_device* phydev = phydev_of(dev);
    (void)cancel_delayed_work_sync(&phydev->state_work);
    {
        mutex_guard g(&phydev->lock);
        phydev->state = PHY_ST_DOWN;
    }
    phydev->sfp = nullptr;
    phydev->sfp_attached = 0;
    if (phydev->drv && phydev->drv->remove) {
        phydev->drv->remove(phydev);
        mdio_device_reset(&phydev->mdio, 1);
    }
    phydev->drv = nullptr;
    return 0;
}

}  // namespace

int phy_driver_register(phy_driver* new_driver, module* owner)
{
    if (WARN_ON(new_driver->features && new_driver->get_features)) {
        pr_err("libphy: %s: features and get_features must not both be set\n", new_driver->name);
        return -EINVAL;
    }
    varnu::driver* d = &new_driver->base.driver;
    // Must be set before driver_register, which may start matching at once; phy_id_match turns
    // down drivers without the flag.
    new_driver->base.flags |= MDIODRV_IS_PHY;
    d->name = new_driver->name;
    d->bus = &mdio_bus_type;
    d->probe = phy_bind_probe;
    d->remove = phy_bind_remove;
    d->owner = owner;
    int retval = driver_register(d);
    if (retval) {
        pr_err("libphy: %s: Error %d in registering driver\n", new_driver->name, retval);
        return retval;
    }
    return 0;
}

void phy_driver_unregister(phy_driver* drv) { driver_unregister(&drv->base.driver); }

// All or nothing: on an error the drivers registered so far are removed and the error is returned.
int phy_drivers_register(phy_driver* new_driver, int n, module* owner)
{
    for (int i = 0; i < n; i++) {
        int ret = phy_driver_register(new_driver + i, owner);
        if (ret) {
            // Entry i itself failed and is skipped: a failure at i = 2 unregisters 1 and then 0,
            // and a failure at i = 0 unregisters nothing.
            while (i-- > 0)
                phy_driver_unregister(new_driver + i);
            return ret;
        }
    }
    return 0;
}

void phy_drivers_unregister(phy_driver* drv, int n)
{
    for (int i = 0; i < n; i++)
        phy_driver_unregister(drv + i);
}

// ---- pause and link-mode helpers ----

void phy_remove_link_mode(phy_device* phydev, u32 link_mode)
{
    lm_clear(int(link_mode), phydev->supported);
    phy_advertise_supported(phydev);
}

namespace {

void copy_pause_bits(u32* dst, const u32* src)
{
    lm_assign(LM_ASYM_PAUSE, dst, lm_test(LM_ASYM_PAUSE, src));
    lm_assign(LM_PAUSE, dst, lm_test(LM_PAUSE, src));
}

}  // namespace

// Takes asymmetric pause out of supported too, so phy_validate_pause afterwards refuses settings
// where rx and tx differ.
void phy_support_sym_pause(phy_device* phydev)
{
    lm_clear(LM_ASYM_PAUSE, phydev->supported);
    copy_pause_bits(phydev->advertising, phydev->supported);
}

void phy_support_asym_pause(phy_device* phydev) { copy_pause_bits(phydev->advertising, phydev->supported); }

// Pause stays supported only if rx, tx and autoneg are all true. The whole supported mask then
// replaces advertising, so modes that had been dropped from the advertisement come back.
void phy_set_sym_pause(phy_device* phydev, bool rx, bool tx, bool autoneg)
{
    lm_clear(LM_PAUSE, phydev->supported);
    if (rx && tx && autoneg)
        lm_set(LM_PAUSE, phydev->supported);
    lm_copy(phydev->advertising, phydev->supported);
}

// Translates rx and tx into the two advertised bits: both give PAUSE alone, rx alone gives PAUSE
// and ASYM_PAUSE, tx alone gives ASYM_PAUSE, neither gives none. The toggle under tx is what
// removes ASYM_PAUSE again when rx had set it.
void phy_set_asym_pause(phy_device* phydev, bool rx, bool tx)
{
    link_mode_mask oldadv;
    lm_copy(oldadv, phydev->advertising);
    lm_clear(LM_PAUSE, phydev->advertising);
    lm_clear(LM_ASYM_PAUSE, phydev->advertising);
    if (rx) {
        lm_set(LM_PAUSE, phydev->advertising);
        lm_set(LM_ASYM_PAUSE, phydev->advertising);
    }
    if (tx)
        lm_assign(LM_ASYM_PAUSE, phydev->advertising, !lm_test(LM_ASYM_PAUSE, phydev->advertising));
    // Negotiation is restarted only for a real change, since it interrupts the link.
    if (!lm_equal(oldadv, phydev->advertising) && phydev->autoneg)
        (void)phy_start_aneg(phydev);
}

// If neither bit is supported, only rx and tx both off pass. With ASYM_PAUSE alone, tx without rx
// passes as well, but any request for rx is refused.
bool phy_validate_pause(phy_device* phydev, const phy_pause_params* pp)
{
    if (!lm_test(LM_PAUSE, phydev->supported) && pp->rx_pause)
        return false;
    if (!lm_test(LM_ASYM_PAUSE, phydev->supported) && pp->rx_pause != pp->tx_pause)
        return false;
    return true;
}

// ---- SFP upstream hooks ----

void phy_sfp_attach(void* upstream, sfp_bus* bus)
{
    (void)bus;
    static_cast<phy_device*>(upstream)->sfp_attached = 1;
}

void phy_sfp_detach(void* upstream, sfp_bus* bus)
{
    (void)bus;
    static_cast<phy_device*>(upstream)->sfp_attached = 0;
}

// No SFP cage support is built in: there is never a bus to find.
int phy_sfp_probe(phy_device* phydev, const void* ops)
{
    (void)ops;
    phydev->sfp = nullptr;
    return 0;
}

}  // namespace varnu
