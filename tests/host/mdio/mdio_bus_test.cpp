// MDIO buses: allocation, registration and its refusals, the address scan with empty and
// failing addresses and its undo, locked access, devices in the slots, board-described
// devices with their drivers, and unregistering and registering again.
#include "mdio_fixture.h"

#include <host_kmod.h>

#include <varnu/gpio/consumer.h>
#include <varnu/gpio/driver.h>

#include <string>

using namespace varnu;
using namespace varnu::test;

namespace {

// Drives the MDIO bus layer against a register-level model and checks return codes, address slots,
// sysfs nodes, the log and the model's record of accesses. A fixture case starts with an allocated
// but unregistered bus, so it fills the model and sets skip_mask before mdiobus_add, which scans
// the addresses. Cases that need several buses, or a different identifier, attach a second model
// to a bus they allocate and free themselves. Driver cases share the drv_log pointer, which must
// point at the case's own log before a probe can run. A bus left registered by a fixture case is
// unregistered by TearDown.
TEST(MdioAlloc, PrivateAreaStartsAtTheNext32ByteBoundary)
{
    mii_bus* plain = mdiobus_alloc_size(0);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->priv, nullptr);
    EXPECT_EQ(plain->state, mii_bus_state::allocated);
    for (int irq : plain->irq)
        EXPECT_EQ(irq, PHY_IRQ_POLLED);
    mdiobus_free(plain);

    mii_bus* with = mdiobus_alloc_size(24);
    ASSERT_NE(with, nullptr);
    uintptr_t start = reinterpret_cast<uintptr_t>(with);
    // The expected offset is the structure's size rounded up to a multiple of 32: a size of 100
    // would give (100 + 31) & ~31 = 128. It is measured from the start of the bus, not from an
    // absolute address.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(with->priv), start + ((sizeof(mii_bus) + 31) & ~size_t(31)));
    memset(with->priv, 0xa5, 24);  // the whole area is ours (ASan checks the bounds)
    mdiobus_free(with);
}

TEST_F(MdioTest, RegistrationRefusesAnIncompleteBus)
{
    struct {
        const char* what;
        void (*spoil)(mii_bus*);
    } cases[] = {
        {"no name", [](mii_bus* b) { b->name = nullptr; }},
        {"no read", [](mii_bus* b) { b->read = nullptr; }},
        {"no write", [](mii_bus* b) { b->write = nullptr; }},
    };
    for (auto& c : cases) {
        mii_bus* b = mdiobus_alloc_size(0);
        // The attached model supplies a name, a read and a write function, so the one member that
        // spoil clears is the sole reason for the refusal.
        mdio_model m;
        m.attach(b, "spoilt");
        c.spoil(b);
        EXPECT_EQ(mdiobus_add(b), -EINVAL) << c.what;
        // A refusal here leaves the state untouched, unlike a scan that fails later, which ends in
        // the unregistered state. The bus can be freed directly in both states.
        EXPECT_EQ(b->state, mii_bus_state::allocated) << c.what;
        EXPECT_FALSE(exists("class/mdio_bus/spoilt")) << c.what;
        mdiobus_free(b);
    }
    EXPECT_EQ(__mdiobus_register(nullptr, nullptr), -EINVAL);
}

TEST_F(MdioTest, ScanCreatesOnePhyPerAnsweringAddress)
{
    model.add_c22(1, 0x001378e0);
    model.add_c22(5, 0x001cc912);
    // Nothing answers where the identifier's low 29 bits are all ones.
    model.add_c22(7, 0x1fffffff);
    model.add_c22(8, 0xffffffff);
    // This is 0x5fffffff: bit 30 is set on top of the 29 ones, so a comparison of the whole
    // identifier with 0x1fffffff or 0xffffffff would miss it.
    model.add_c22(9, 0x1fffffff | 0x40000000);
    ASSERT_EQ(mdiobus_add(bus), 0) << test_log;
    EXPECT_EQ(bus->state, mii_bus_state::registered);

    // Covers the whole address range, so the three identifiers at 7, 8 and 9 are checked to leave
    // their slots empty along with the addresses that have no PHY.
    for (int addr = 0; addr < MDIO_ADDR_COUNT; addr++)
        EXPECT_EQ(mdiobus_is_registered_device(bus, addr), addr == 1 || addr == 5) << addr;
    phy_device* phy = mdiobus_get_phy(bus, 1);
    ASSERT_NE(phy, nullptr);
    EXPECT_EQ(phy->phy_id, 0x001378e0u);
    EXPECT_FALSE(phy->clause45);
    EXPECT_EQ(phy->state, PHY_ST_DOWN);
    EXPECT_EQ(phy->speed, PHY_SPEED_UNKNOWN);
    EXPECT_EQ(phy->duplex, PHY_DUPLEX_UNKNOWN);
    EXPECT_EQ(phy->interface, PHY_IF_GMII);
    EXPECT_EQ(phy->irq, PHY_IRQ_POLLED);
    EXPECT_STREQ(phy_name(phy), "test-mii:01");
    EXPECT_EQ(phy_find_first(bus), phy);
    EXPECT_EQ(mdiobus_get_phy(bus, 5)->phy_id, 0x001cc912u);

    // The bus device under its class, the PHYs on the bus type, with their files.
    EXPECT_TRUE(exists("class/mdio_bus/test-mii"));
    EXPECT_TRUE(exists("bus/mdio_bus/devices/test-mii:01"));
    EXPECT_TRUE(exists("bus/mdio_bus/devices/test-mii:05"));
    EXPECT_FALSE(exists("bus/mdio_bus/devices/test-mii:07"));
    EXPECT_EQ(device_file("test-mii:05", "phy_id"), "0x001cc912\n");
    EXPECT_EQ(device_file("test-mii:05", "phy_interface"), "gmii\n");
    EXPECT_EQ(device_file("test-mii:05", "phy_has_fixups"), "0\n");
}

// The host runs no helpers: a request that reaches the loader fails with -EBUSY, which,
// unlike a missing module, fails the PHY's creation and so the bus registration.
TEST_F(MdioTest, ScanAsksForTheDriverModuleByIdentifierBits)
{
    // SetUp emptied the path, which makes requests succeed without a loader. Putting the saved
    // path back lets this one reach the loader and fail.
    memcpy(modprobe_path, saved_modprobe, sizeof(modprobe_path));
    model.add_c22(2, 0x001378e0);
    model.add_c22(3, 0x001378e1);
    int before = host::module_requests;
    EXPECT_EQ(mdiobus_add(bus), -EBUSY);
    // One request, although two PHYs answer: the failure at address 2 ends the scan before address
    // 3 is asked for.
    EXPECT_EQ(host::module_requests, before + 1);
    // The identifier is spelt as 32 binary digits, highest bit first: 0x0013 gives
    // 0000000000010011 and 0x78e0 gives 0111100011100000.
    EXPECT_STREQ(host::last_module_request, "mdio:00000000000100110111100011100000");
    EXPECT_TRUE(logged("test-mii:02: error -16 loading PHY driver module for ID 0x001378e0")) << test_log;
    EXPECT_FALSE(mdiobus_is_registered_device(bus, 2));
    EXPECT_FALSE(exists("class/mdio_bus/test-mii"));
}

TEST_F(MdioTest, MaskedAddressesAreNeverRead)
{
    model.add_c22(3, 0x001378e0);
    bus->skip_mask = ~0u;
    ASSERT_EQ(mdiobus_add(bus), 0);
    EXPECT_EQ(model.reads(), 0u);
    EXPECT_FALSE(mdiobus_is_registered_device(bus, 3));

    // Only the clear bits are scanned, each with the two identifier reads.
    mdiobus_unregister(bus);
    // Empties the record so that the exact comparison below covers the second registration alone.
    model.log.clear();
    // Leaves bits 3 and 30 clear. Address 30 has no PHY, yet both identifier registers are read
    // there, because the 0xffff it returns is a value and not an error.
    bus->skip_mask = ~((1u << 3) | (1u << 30));
    ASSERT_EQ(mdiobus_add(bus), 0);
    EXPECT_EQ(model.log, (std::vector<mdio_model::access>{{false, 3, 2, 0, true},
                                                           {false, 3, 3, 0, true},
                                                           {false, 30, 2, 0, true},
                                                           {false, 30, 3, 0, true}}));
    EXPECT_TRUE(mdiobus_is_registered_device(bus, 3));
}

TEST_F(MdioTest, ReadErrorsDuringTheScan)
{
    struct {
        int error;
        int expect;  // of the registration
    } cases[] = {{-EIO, 0}, {-ENODEV, 0}, {-ETIMEDOUT, -EIO}, {-EBUSY, -EIO}};
    // -EIO and -ENODEV mean an empty address and let registration succeed. The other two errors
    // abort it, and the caller sees -EIO rather than the error the read returned.
    for (auto& c : cases) {
        // Declared before the bus is allocated and alive until the end of the iteration, because
        // the bus keeps a pointer to it in priv until it is freed.
        mdio_model m;
        mii_bus* b = mdiobus_alloc_size(0);
        m.attach(b, "faulty");
        m.add_c22(1, 0x00221610);
        m.add_c22(4, 0x00221610);
        m.add_c22(6, 0x00221610);
        // Register 2 of address 4 still reads 0x0022, so the failure strikes with half of the
        // identifier already fetched.
        m.faults[{4, 3}] = c.error;  // the second identifier read of address 4
        ASSERT_EQ(mdiobus_add(b), c.expect) << c.error;
        if (c.expect == 0) {
            // The failing address counts as empty; the scan goes on past it.
            EXPECT_TRUE(mdiobus_is_registered_device(b, 1));
            EXPECT_FALSE(mdiobus_is_registered_device(b, 4));
            EXPECT_TRUE(mdiobus_is_registered_device(b, 6));
            // Needed before the common mdiobus_free below, since freeing a registered bus is
            // fatal. The failing branch is already unregistered.
            mdiobus_unregister(b);
        } else {
            // Everything registered below the failure is undone, and the bus device is gone.
            for (int addr = 0; addr < MDIO_ADDR_COUNT; addr++)
                EXPECT_FALSE(mdiobus_is_registered_device(b, addr)) << addr;
            // Address 1 comes before the failing address 4, so its device had been created and
            // this checks that it was taken back.
            EXPECT_FALSE(exists("bus/mdio_bus/devices/faulty:01")) << c.error;
            EXPECT_FALSE(exists("class/mdio_bus/faulty")) << c.error;
            EXPECT_EQ(b->state, mii_bus_state::unregistered);
            // No address above the failing one was read.
            for (const auto& a : m.log)
                EXPECT_LE(a.addr, 4);
        }
        mdiobus_free(b);
    }
}

TEST_F(MdioTest, LockedAccessHoldsTheBusLockAndUnlockedAccessWarnsOnce)
{
    // TearDown fails a case whose log contains a warning unless this is set.
    expect_warning = true;
    model.add_c22(2, 0x001378e0);
    // With the scan masked, the model's log holds just the accesses made below. Register access by
    // address works without a device in the slot.
    bus->skip_mask = ~0u;
    ASSERT_EQ(mdiobus_add(bus), 0);

    EXPECT_EQ(mdiobus_write(bus, 2, 0, 0x1140), 0);
    EXPECT_EQ(mdiobus_read(bus, 2, 0), 0x1140);
    // Register 3 holds the low half of the identifier 0x001378e0.
    EXPECT_EQ(mdiobus_read_nested(bus, 2, 3), 0x78e0);
    EXPECT_EQ(mdiobus_read(bus, 9, 2), 0xffff);  // nothing at 9
    // The model samples the mutex inside its read and write functions, so this proves that the
    // lock was held during the access itself.
    for (const auto& a : model.log)
        EXPECT_TRUE(a.locked);
    EXPECT_FALSE(mutex_is_locked(&bus->mdio_lock));
    EXPECT_FALSE(logged("lock not held"));

    // A bus driver's error comes back as it is.
    model.faults[{2, 1}] = -ETIMEDOUT;
    EXPECT_EQ(mdiobus_read(bus, 2, 1), -ETIMEDOUT);

    // Without the lock the access still happens, with one warning for the site.
    model.log.clear();
    EXPECT_EQ(__mdiobus_read(bus, 2, 3), 0x78e0);
    EXPECT_EQ(__mdiobus_read(bus, 2, 3), 0x78e0);
    EXPECT_EQ(model.log.size(), 2u);
    EXPECT_FALSE(model.log[0].locked);
    size_t first = test_log.find("lock not held");
    ASSERT_NE(first, std::string::npos);
    // Searching from one past the first hit finds a second report if there is one; two unlocked
    // reads must leave a single message.
    EXPECT_EQ(test_log.find("lock not held", first + 1), std::string::npos);
}

TEST_F(MdioTest, UnregisterEmptiesTheSlotsAndTheBusRegistersAgain)
{
    model.add_c22(1, 0x001378e0);
    ASSERT_EQ(mdiobus_add(bus), 0);
    mdiobus_unregister(bus);
    EXPECT_EQ(bus->state, mii_bus_state::unregistered);
    EXPECT_FALSE(mdiobus_is_registered_device(bus, 1));
    EXPECT_FALSE(exists("bus/mdio_bus/devices/test-mii:01"));
    EXPECT_FALSE(exists("class/mdio_bus/test-mii"));

    // Added between the two registrations, so finding it shows that registering again scans afresh
    // instead of restoring the earlier slots.
    model.add_c22(2, 0x001378e1);
    ASSERT_EQ(mdiobus_add(bus), 0);
    EXPECT_TRUE(mdiobus_is_registered_device(bus, 1));
    EXPECT_TRUE(mdiobus_is_registered_device(bus, 2));
    EXPECT_TRUE(exists("bus/mdio_bus/devices/test-mii:02"));
}

TEST_F(MdioTest, FreeingARegisteredBusIsAProgrammingError)
{
    bus->skip_mask = ~0u;
    ASSERT_EQ(mdiobus_add(bus), 0);
    // The death assertion runs its statement in a child process, so the parent's bus is still
    // registered for the next check and for TearDown. The empty pattern accepts whatever message
    // the child prints.
    EXPECT_DEATH(mdiobus_free(bus), "");
    EXPECT_DEATH((void)mdiobus_add(bus), "");
}

TEST_F(MdioTest, ASecondDeviceAtAnOccupiedAddressIsRefused)
{
    model.add_c22(4, 0x001378e0);
    ASSERT_EQ(mdiobus_add(bus), 0);
    // Creating a device does not claim its address, so this succeeds although the PHY holds slot
    // 4. The conflict shows up at registration.
    mdio_device* other = mdio_device_create(bus, 4);
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_STREQ(dev_name(&other->dev), "test-mii:04");
    EXPECT_EQ(mdio_device_register(other), -EBUSY);
    EXPECT_EQ(bus->dev_map[4], &mdiobus_get_phy(bus, 4)->mdio);
    // The slot belongs to the PHY, so unregistering the refused device must fail and leave the
    // slot's pointer alone, as the next check confirms.
    EXPECT_EQ(mdiobus_unregister_device(other), -EINVAL);
    EXPECT_EQ(bus->dev_map[4], &mdiobus_get_phy(bus, 4)->mdio);
    // Registration failed, so the case still owns the device and frees it itself.
    mdio_device_free(other);
}

// A driver of the tests for devices that are not PHYs.
struct probe_log {
    std::vector<std::string> calls;
    // What the probe callback returns; a negative error leaves the device unbound.
    int probe_result = 0;
};
// The callbacks are plain function pointers and cannot capture, so they reach the current case's
// log through this. The log is a local of the case, so the driver has to be unregistered before
// the case returns.
probe_log* drv_log;

// Returns the driver by value. Registration takes the address of the caller's copy, which must
// therefore stay in place until it is unregistered.
mdio_driver make_driver(const char* name)
{
    mdio_driver d{};
    d.base.driver.name = name;
    d.probe = [](mdio_device* m) {
        drv_log->calls.push_back(std::string("probe ") + dev_name(&m->dev));
        return drv_log->probe_result;
    };
    d.remove = [](mdio_device* m) { drv_log->calls.push_back(std::string("remove ") + dev_name(&m->dev)); };
    return d;
}

TEST_F(MdioTest, BoardDescribedDevicesAppearWithTheirBusAndBindByName)
{
    probe_log log;
    drv_log = &log;
    mdio_driver drv = make_driver("model-switch");
    ASSERT_EQ(mdio_driver_register(&drv), 0);

    static int pdata;
    const mdiobus_board_info info[] = {
        {"board-mii", "model-switch", 9, &pdata},
        {"board-mii", "unknown-chip", 10, nullptr},
        {"board-mii-2", "model-switch", 11, nullptr},  // a longer name is another bus
    };
    // The descriptions are registered before either bus, and devices are created from them once a
    // bus with the same identifier registers.
    ASSERT_EQ(mdiobus_register_board_info(info, 3), 0);

    // Nothing appears on a bus with another identifier.
    bus->skip_mask = ~0u;
    ASSERT_EQ(mdiobus_add(bus), 0);
    for (int addr = 0; addr < MDIO_ADDR_COUNT; addr++)
        EXPECT_FALSE(mdiobus_is_registered_device(bus, addr));
    EXPECT_TRUE(log.calls.empty());

    mdio_model m;
    mii_bus* b = mdiobus_alloc_size(0);
    m.attach(b, "board-mii");
    // Masking the scan leaves the board descriptions as the only source of devices, and shows that
    // the mask does not hold those back.
    b->skip_mask = ~0u;
    ASSERT_EQ(mdiobus_add(b), 0);
    ASSERT_TRUE(mdiobus_is_registered_device(b, 9));
    ASSERT_TRUE(mdiobus_is_registered_device(b, 10));
    EXPECT_FALSE(mdiobus_is_registered_device(b, 11));
    EXPECT_EQ(mdiobus_get_phy(b, 9), nullptr);  // not a PHY
    EXPECT_EQ(b->dev_map[9]->dev.platform_data, &pdata);
    EXPECT_STREQ(b->dev_map[9]->modalias, "model-switch");
    // Address 10 has a device but no driver of its name, so a single probe is recorded.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"probe board-mii:09"}));
    EXPECT_TRUE(exists("bus/mdio_bus/drivers/model-switch/board-mii:09"));

    mdiobus_unregister(b);
    EXPECT_EQ(log.calls.back(), "remove board-mii:09");
    mdiobus_free(b);
    mdio_driver_unregister(&drv);
}

TEST_F(MdioTest, NameMatchingNeverPicksAPhyDriver)
{
    mdio_device* dev = mdio_device_create(bus, 3);
    ASSERT_FALSE(IS_ERR(dev));
    // Five bytes: the four letters and the terminating zero.
    memcpy(dev->modalias, "chip", 5);
    mdio_driver plain{};
    plain.base.driver.name = "chip";
    phy_driver phy{};
    phy.base.driver.name = "chip";
    // Name and device are the same as for the plain driver, so this flag alone turns the match
    // into a refusal.
    phy.base.flags = MDIODRV_IS_PHY;
    mdio_driver other{};
    // The device's name is a prefix of this one, which must not count as a match.
    other.base.driver.name = "chip2";
    EXPECT_EQ(mdio_name_match(&dev->dev, &plain.base.driver), 1);
    EXPECT_EQ(mdio_name_match(&dev->dev, &phy.base.driver), 0);
    EXPECT_EQ(mdio_name_match(&dev->dev, &other.base.driver), 0);
    mdio_device_free(dev);
}

TEST_F(MdioTest, AFailingProbeLeavesTheDeviceUnbound)
{
    probe_log log;
    log.probe_result = -EIO;
    drv_log = &log;
    mdio_driver drv = make_driver("failing-chip");
    ASSERT_EQ(mdio_driver_register(&drv), 0);
    bus->skip_mask = ~0u;
    ASSERT_EQ(mdiobus_add(bus), 0);
    mdio_device* dev = mdio_device_create(bus, 12);
    ASSERT_FALSE(IS_ERR(dev));
    memcpy(dev->modalias, "failing-chip", 13);
    // A device created by hand gets its match function here, before registration, because
    // registering is what looks for a driver and probes.
    dev->match_fn = mdio_name_match;
    // Registration succeeds even though the probe returns -EIO; the device stays on the bus
    // without a driver. Address 12 appears as 0c in its name, as addresses are printed in
    // hexadecimal.
    ASSERT_EQ(mdio_device_register(dev), 0);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"probe test-mii:0c"}));
    EXPECT_EQ(dev->dev.driver, nullptr);
    mdio_driver_unregister(&drv);
    EXPECT_EQ(log.calls.size(), 1u);  // never bound, never removed
}

}  // namespace

namespace {

// A reset line that records the values driven on it: the one line of a chip over memory.
struct recorded_line {
    // Must stay the first member: of() casts the chip's address straight to the enclosing record.
    gpiochip chip{};
    std::vector<int> values;
    gpio_desc* desc = nullptr;
    static recorded_line* of(gpiochip* c) { return reinterpret_cast<recorded_line*>(c); }
    recorded_line()
    {
        chip.label = "reset-model";
        chip.base = -1;
        chip.ngpio = 1;
        chip.set = [](gpiochip* c, unsigned, int v) { of(c)->values.push_back(v); };
        // Reads back the value driven last, or 0 while none has been driven.
        chip.get = [](gpiochip* c, unsigned) { return of(c)->values.empty() ? 0 : of(c)->values.back(); };
        EXPECT_EQ(gpiochip_register(&chip, this), 0);
        desc = gpiochip_request_own_desc(&chip, 0, "reset", 0, 0);
        EXPECT_FALSE(IS_ERR(desc));
    }
    ~recorded_line()
    {
        // The descriptor belongs to the chip, so it is given back before the chip is removed.
        gpiochip_free_own_desc(desc);
        gpiochip_remove(&chip);
    }
};

TEST_F(MdioTest, DriverWrappersDeassertResetForProbeAndAssertItAfter)
{
    probe_log log;
    drv_log = &log;
    mdio_driver drv = make_driver("reset-chip");
    ASSERT_EQ(mdio_driver_register(&drv), 0);
    bus->skip_mask = ~0u;
    ASSERT_EQ(mdiobus_add(bus), 0);

    // Values are logical: 0 releases the reset and 1 asserts it. After a good probe the line stays
    // at 0 until removal adds the 1. After a failed probe the 1 is already there, and removal must
    // not add another.
    struct {
        int probe_result;
        std::vector<int> after_probe;
        std::vector<int> after_unregister;
    } cases[] = {{0, {0}, {0, 1}}, {-EIO, {0, 1}, {0, 1}}};
    int addr = 20;
    for (auto& c : cases) {
        log.probe_result = c.probe_result;
        // A fresh line per case starts with no recorded values. It outlives the device that points
        // at it, which is freed at the end of the body.
        recorded_line line;
        mdio_device* dev = mdio_device_create(bus, addr++);
        ASSERT_FALSE(IS_ERR(dev));
        memcpy(dev->modalias, "reset-chip", 11);
        dev->match_fn = mdio_name_match;
        dev->reset_line = line.desc;
        ASSERT_EQ(mdio_device_register(dev), 0);
        EXPECT_EQ(line.values, c.after_probe) << c.probe_result;
        dev->remove_fn(dev);
        EXPECT_EQ(line.values, c.after_unregister) << c.probe_result;
        dev->free_fn(dev);
    }
    mdio_driver_unregister(&drv);
}

TEST_F(MdioTest, ManagedBusIsFreedWithItsDevice)
{
    device owner{};
    owner.init_name = "mac0";
    // The owner lives on the stack, so its release has nothing to free.
    owner.release = [](device*) {};
    device_initialize(&owner);
    mii_bus* b = devm_mdiobus_alloc_size(&owner, 8);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b->priv, nullptr);
    devm_mdiobus_free(&owner, b);  // freed now, ASan would see a second free
    EXPECT_FALSE(logged("WARNING"));

    // Releasing a bus the device does not hold is reported.
    expect_warning = true;
    mii_bus* loose = mdiobus_alloc_size(0);
    // This bus was allocated without the owner, so the call only warns and does not free it; the
    // plain free below is still needed.
    devm_mdiobus_free(&owner, loose);
    EXPECT_TRUE(logged("WARNING"));
    mdiobus_free(loose);

    // One still held goes when the device's resources are released.
    mii_bus* held = devm_mdiobus_alloc_size(&owner, 0);
    ASSERT_NE(held, nullptr);
    // Drops the owner's last reference, which releases its resources and with them the held bus;
    // the case must not free that bus itself.
    put_device(&owner);
}

}  // namespace
