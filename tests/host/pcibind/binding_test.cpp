// The bus "pci": ID-table matching with its terminator rule, the order in which a driver's
// IDs are tried, binding through the device model with the probe's results, the "new_id" and
// "remove_id" files, the uevent keys, the lookups with their references, and the port-service
// bus match.
#include "pcibind_fixture.h"

#include <varnu/kobject.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// A driver that records each probe and answers with `result`.
struct probe_log {
    // The entry pointer is kept as passed in, so a test can tell which table, and which entry of
    // it, produced the match.
    std::vector<std::pair<pci_dev*, const pci_id_entry*>> probes;
    std::vector<pci_dev*> removes;
    // Sampled inside the callback, because the flag is false again by the time registration
    // returns.
    std::vector<bool> running_during_probe;
    // The answer given to every probe: zero accepts the function, a negative errno refuses it, and
    // a positive value binds too but with a warning.
    int result = 0;
};
// The callbacks are plain function pointers with no room for a context, so they reach the running
// test's log through this global. It must be set whenever a driver may be bound or unbound.
probe_log* current_log;

int log_probe(pci_dev* dev, const pci_id_entry* id)
{
    current_log->probes.push_back({dev, id});
    current_log->running_during_probe.push_back(dev->probe_running);
    return current_log->result;
}
// Runs when a bound driver is unregistered, which includes the unregistering in TearDown.
void log_remove(pci_dev* dev) { current_log->removes.push_back(dev); }

class PciDriverTest : public PciBindTest {
protected:
    probe_log log;
    // Drivers that TearDown still has to unregister. A test that unregisters one itself must clear
    // this list, or the driver would be unregistered twice.
    std::vector<pci_driver*> registered;

    void SetUp() override
    {
        PciBindTest::SetUp();
        current_log = &log;
    }
    void TearDown() override
    {
        // Unbinding calls log_remove, so this loop has to run while current_log is still set and
        // before the base fixture takes its tree down.
        for (pci_driver* drv : registered)
            pci_unregister_driver(drv);
        PciBindTest::TearDown();
        current_log = nullptr;
    }
    // A driver named `name` over `ids`; registered when `reg`.
    pci_driver* make_driver(const char* name, const pci_id_entry* ids, bool reg = true)
    {
        // Each driver has its own heap allocation, so its address stays the same when the vector
        // grows. The braces zero the fields that are not set below.
        drivers.emplace_back(new pci_driver{});
        pci_driver* drv = drivers.back().get();
        drv->name = name;
        drv->static_ids = ids;
        drv->probe = log_probe;
        drv->remove = log_remove;
        // With `reg` false the driver stays unknown to the bus, and a caller that wants its
        // dynamic ID list must initialise the lock and the list itself.
        if (reg) {
            EXPECT_EQ(pci_register_driver(drv), 0);
            registered.push_back(drv);
        }
        return drv;
    }
    // Owns the drivers until the fixture is destroyed, which is after TearDown, so a driver is
    // unregistered before its memory goes.
    std::vector<std::unique_ptr<pci_driver>> drivers;
};

TEST(PciMatchId, EntriesMatchByIdsSubsystemAndMaskedClass)
{
    pci_dev dev{};
    dev.vendor = 0x8086;
    dev.device = 0x100e;
    dev.subsystem_vendor = 0x1af4;
    dev.subsystem_device = 0x1100;
    dev.class_code = 0x020000;
    struct {
        const char* what;
        pci_id_entry id;
        bool matches;
    } cases[] = {
        {"exact ids", {0x8086, 0x100e, PCI_ID_ANY, PCI_ID_ANY, 0, 0, 0}, true},
        {"other device", {0x8086, 0x100f, PCI_ID_ANY, PCI_ID_ANY, 0, 0, 0}, false},
        {"any vendor and device", {PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, 0, 0, 0}, true},
        {"subsystem named", {0x8086, 0x100e, 0x1af4, 0x1100, 0, 0, 0}, true},
        {"other subsystem device", {0x8086, 0x100e, 0x1af4, 0x1101, 0, 0, 0}, false},
        {"class under its mask", {PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, 0x020000, 0xffff00, 0}, true},
        {"class outside its mask ignored", {PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, 0x0200ff, 0xffff00, 0},
         true},
        {"other class", {PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, 0x030000, 0xff0000, 0}, false},
    };
    for (auto& c : cases) {
        // The empty second entry ends the table. The comparison with &table[0] checks that a match
        // returns the caller's own entry, while a miss gives nullptr and compares unequal.
        pci_id_entry table[] = {c.id, {}};
        EXPECT_EQ(pci_match_id(table, &dev) == &table[0], c.matches) << c.what;
    }
    // A driver without a static table passes nullptr here, and that has to mean no match.
    EXPECT_EQ(pci_match_id(nullptr, &dev), nullptr);
}

// The end of a table is not recognised by vendor 0 alone. This entry has vendor 0 but subvendor
// 0x1234, so the search must compare it: vendor 0 with subvendor 0x1234 matches, and changing
// either of the two gives a miss.
TEST(PciMatchId, VendorZeroWithASubvendorIsARealEntryNotTheEnd)
{
    // vendor 0, device any, subvendor 0x1234, subdevice any, mask 0
    const pci_id_entry table[] = {{0, PCI_ID_ANY, 0x1234, PCI_ID_ANY, 0, 0, 7}, {}};
    struct {
        u16 vendor, subvendor;
        bool matches;
    } cases[] = {{0, 0x1234, true}, {1, 0x1234, false}, {0, 0x1235, false}};
    for (auto& c : cases) {
        pci_dev dev{};
        dev.vendor = c.vendor;
        dev.device = 0x55;
        dev.subsystem_vendor = c.subvendor;
        EXPECT_EQ(pci_match_id(table, &dev) == &table[0], c.matches) << c.vendor << " " << c.subvendor;
    }
    // An entry of all zeroes ends the table before any further entry.
    const pci_id_entry ended[] = {{}, {PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, 0, 0, 0}};
    // The entry behind the terminator would match any function, even this zeroed one, so nullptr
    // can only mean that the search stopped at the first entry.
    pci_dev dev{};
    EXPECT_EQ(pci_match_id(ended, &dev), nullptr);
}

const pci_id_entry e1000_ids[] = {{0x8086, 0x100e, PCI_ID_ANY, PCI_ID_ANY, 0, 0, 1}, {}};

TEST_F(PciDriverTest, RegisteringBindsMatchingAddedFunctionsOnly)
{
    pci_dev* nic = new_dev(root, PCI_DEVFN(1, 0), 0x8086, 0x100e);
    pci_dev* other = new_dev(root, PCI_DEVFN(2, 0), 0x1af4, 0x1000);
    pci_dev* hidden = new_dev(root, PCI_DEVFN(3, 0), 0x8086, 0x100e, 0, 0, 0, /*add=*/false);
    ASSERT_EQ(device_add(&hidden->dev), 0);  // in the device model but not yet open to drivers
    // Counted after the function is set up and before a driver exists, so a later difference is
    // due to the binding alone.
    int refs_before = refs(nic);
    pci_driver* drv = make_driver("e1000", e1000_ids);
    ASSERT_EQ(log.probes.size(), 1u);
    EXPECT_EQ(log.probes[0].first, nic);
    EXPECT_EQ(log.probes[0].second, &e1000_ids[0]);
    EXPECT_EQ(log.running_during_probe, std::vector<bool>{true});
    EXPECT_FALSE(nic->probe_running);
    EXPECT_EQ(nic->driver, drv);
    EXPECT_EQ(pci_dev_driver(nic), drv);
    EXPECT_EQ(other->driver, nullptr);
    EXPECT_EQ(hidden->driver, nullptr);
    EXPECT_EQ(refs(nic), refs_before + 1) << "binding holds one reference";

    // Unbinding calls remove, drops the reference and forgets a D0 it cannot vouch for.
    pci_unregister_driver(drv);
    // The driver is already unregistered, so TearDown must not find it here.
    registered.clear();
    EXPECT_EQ(log.removes, std::vector<pci_dev*>{nic});
    EXPECT_EQ(nic->driver, nullptr);
    EXPECT_EQ(nic->power_state, PCI_POWER_UNKNOWN);
    EXPECT_EQ(refs(nic), refs_before);
    // Undoes the device_add made by hand above.
    device_del(&hidden->dev);
}

// A result of 0 binds silently, -ENXIO leaves the function free, and 3 binds it but logs the
// unexpected value.
TEST_F(PciDriverTest, ProbeResultsDecideTheBinding)
{
    struct {
        int result;
        bool bound;
        bool warned;
    } cases[] = {{0, true, false}, {-ENXIO, false, false}, {3, true, true}};
    for (auto& c : cases) {
        test_log.clear();
        // This also sets the result back to 0. current_log stays valid, since the object is
        // overwritten in place.
        log = {};
        log.result = c.result;
        pci_dev* nic = new_dev(root, PCI_DEVFN(1, 0), 0x8086, 0x100e);
        int refs_before = refs(nic);
        pci_driver* drv = make_driver("e1000", e1000_ids);
        EXPECT_EQ(nic->driver != nullptr, c.bound) << c.result;
        EXPECT_EQ(device_is_bound(&nic->dev), c.bound) << c.result;
        // A refused probe must give back the reference taken for it, so only the bound cases end
        // one higher.
        EXPECT_EQ(refs(nic), refs_before + (c.bound ? 1 : 0)) << c.result;
        EXPECT_EQ(logged("Driver probe function unexpectedly returned 3"), c.warned) << test_log;
        pci_unregister_driver(drv);
        registered.clear();
        // The next round creates its function at the same address 1.0, so this one has to leave
        // the bus first.
        pci_stop_and_remove_bus_device(nic);
    }
}

TEST_F(PciDriverTest, DynamicIdsComeFirstAndOverrideForcesOrForbids)
{
    const pci_id_entry ids[] = {{0x1af4, 0x1000, PCI_ID_ANY, PCI_ID_ANY, 0, 0, 5}, {}};
    pci_dev* dev = new_dev(root, PCI_DEVFN(1, 0), 0x1af4, 0x1000, 0, 0, 0, false);
    pci_driver* drv = make_driver("virtio", ids, false);
    // The driver is never registered in this test, so the lock and the list that matching uses are
    // set up by hand.
    spin_lock_init(&drv->dynamic_ids.lock);
    list_init(&drv->dynamic_ids.list);
    pci_dynamic_id dyn = {};
    // Both this entry and ids[0] match the function, so the returned pointer shows which list was
    // searched first.
    dyn.id = {0x1af4, PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, 0, 0, 9};
    list_push_back(&dyn.node, &drv->dynamic_ids.list);
    EXPECT_EQ(pci_driver_match_device(drv, dev), &dyn.id) << "dynamic IDs are searched first";
    // The node lives on the stack. Once it is unlinked, the same function falls through to the
    // static table.
    list_unlink(&dyn.node);
    EXPECT_EQ(pci_driver_match_device(drv, dev), &ids[0]);

    char other[] = "someone-else";
    dev->driver_override = other;
    EXPECT_EQ(pci_driver_match_device(drv, dev), nullptr) << "an override for another driver forbids";
    // With this vendor neither list has a matching entry, so the match below can come only from
    // the override.
    dev->vendor = 0x1234;
    char self[] = "virtio";
    dev->driver_override = self;
    EXPECT_EQ(pci_driver_match_device(drv, dev), &pci_id_entry_any) << "an override binds without an entry";
    // The override points at a local array, so it is cleared before the function is removed.
    dev->driver_override = nullptr;
    pci_stop_and_remove_bus_device(dev);
}

TEST_F(PciDriverTest, OverrideBindsAFunctionTheTableDoesNotList)
{
    pci_dev* dev = new_dev(root, PCI_DEVFN(4, 0), 0x1234, 0x5678, 0, 0, 0, false);
    // The function is still on the bus when this body returns, so the name cannot be a local array
    // as in the test above. "e1000" needs 6 bytes with its terminator and fits the 7.
    dev->driver_override = static_cast<char*>(kmalloc(7, GFP_KERNEL));
    std::strcpy(const_cast<char*>(dev->driver_override), "e1000");
    // Functions made with `add` false are not open to drivers yet. Setting this before device_add
    // lets the add itself find the driver.
    dev->driver_match_ok = true;
    // Registering binds nothing, because the function is not in the device model yet. The single
    // probe comes from the device_add that follows.
    make_driver("e1000", e1000_ids);
    ASSERT_EQ(device_add(&dev->dev), 0);
    ASSERT_EQ(log.probes.size(), 1u);
    EXPECT_EQ(log.probes[0].second, &pci_id_entry_any);
}

TEST_F(PciDriverTest, NewIdFiles)
{
    // The two tables differ only in the last field, the driver data. A written ID must carry a
    // data value that some entry of the table has, and a driver without a table takes the default
    // 0. Two fields imply data 0, so table_zero accepts "1af4 1000" and table_one refuses it.
    static const pci_id_entry table_zero[] = {{0x8086, 0x1000, PCI_ID_ANY, PCI_ID_ANY, 0, 0, 0}, {}};
    static const pci_id_entry table_one[] = {{0x8086, 0x1000, PCI_ID_ANY, PCI_ID_ANY, 0, 0, 1}, {}};
    struct {
        const char* what;
        const pci_id_entry* table;
        const char* text;
        varnu::ssize_t result;  // 0: the byte count
        pci_id_entry added;
    } cases[] = {
        {"two fields, no table", nullptr, "1af4 1000", 0, {0x1af4, 0x1000, PCI_ID_ANY, PCI_ID_ANY, 0, 0, 0}},
        {"two fields, a table entry with data 0", table_zero, "1af4 1000", 0,
         {0x1af4, 0x1000, PCI_ID_ANY, PCI_ID_ANY, 0, 0, 0}},
        {"two fields, no table entry with data 0", table_one, "1af4 1000", -EINVAL, {}},
        {"one field", nullptr, "1af4", -EINVAL, {}},
        {"not hexadecimal", nullptr, "zz 1000", -EINVAL, {}},
        {"already in the table", table_zero, "8086 1000", -EEXIST, {}},
        {"all seven fields skip the duplicate check", table_one, "8086 1000 ffffffff ffffffff 0 0 1", 0,
         {0x8086, 0x1000, PCI_ID_ANY, PCI_ID_ANY, 0, 0, 1}},
        {"all seven with data the table lacks", table_one, "8086 1000 ffffffff ffffffff 0 0 2", -EINVAL, {}},
        {"class and mask", nullptr, "1af4 1000 1 2 20000 ff0000", 0, {0x1af4, 0x1000, 1, 2, 0x20000, 0xff0000, 0}},
    };
    for (auto& c : cases) {
        pci_driver* drv = make_driver("newid", c.table);
        varnu::ssize_t n = pci_new_id_write(drv, c.text, std::strlen(c.text));
        // A successful write reports the whole text as consumed, so a result of 0 in the table
        // stands for its length.
        varnu::ssize_t want = c.result ? c.result : varnu::ssize_t(std::strlen(c.text));
        EXPECT_EQ(n, want) << c.what;
        if (c.result == 0) {
            ASSERT_FALSE(list_empty(&drv->dynamic_ids.list)) << c.what;
            // The list was empty before this write, so its first node is the entry just added.
            const pci_id_entry& id = container_of(drv->dynamic_ids.list.next, &pci_dynamic_id::node)->id;
            EXPECT_EQ(std::memcmp(&id, &c.added, sizeof(id)), 0) << c.what;
        } else {
            // A refused write must not leave a half-accepted entry behind.
            EXPECT_TRUE(list_empty(&drv->dynamic_ids.list)) << c.what;
        }
        // Each round registers a driver under the same name, so the previous one has to be gone
        // first.
        pci_unregister_driver(drv);
        registered.clear();
    }
}

TEST_F(PciDriverTest, NewIdBindsAWaitingFunctionAndRemoveIdForgetsTheEntry)
{
    pci_dev* dev = new_dev(root, PCI_DEVFN(5, 0), 0x1af4, 0x1000);
    // Without a table and without dynamic IDs the driver matches nothing, so the function is left
    // waiting.
    pci_driver* drv = make_driver("late", nullptr);
    EXPECT_TRUE(log.probes.empty());
    // Through the driver's own file, as user space writes it.
    std::string file = std::string("bus/pci/drivers/late/");
    ASSERT_NE(node((file + "new_id").c_str()), nullptr);
    // The result is the text length, 4 + 1 + 4 = 9. The probe has already run when the write
    // returns, which is why the log can be read straight away.
    EXPECT_EQ(write((file + "new_id").c_str(), "1af4 1000"), 9);
    ASSERT_EQ(log.probes.size(), 1u);
    EXPECT_EQ(log.probes[0].first, dev);
    EXPECT_EQ(log.probes[0].second->vendor, 0x1af4u);

    struct {
        const char* text;
        varnu::ssize_t result;
    } removals[] = {
        {"1af4", -EINVAL},
        {"1af4 1001", -ENODEV},
        {"1af4 1000 5 ffffffff", -ENODEV},  // the entry's subvendor is any, not 5
        {"1af4 1000 ffffffff ffffffff", 27},
        {"1af4 1000", -ENODEV},  // gone
    };
    // The order matters: the first three removals fail and must leave the entry in place, the
    // fourth removes it and returns its length of 27, and the last finds nothing. Omitted
    // subsystem fields count as any, so "1af4 1000" would have matched the entry had it still been
    // there.
    for (auto& r : removals)
        EXPECT_EQ(pci_remove_id_write(drv, r.text, std::strlen(r.text)), r.result) << r.text;
}

TEST_F(PciDriverTest, UeventCarriesClassIdsSlotAndModalias)
{
    // The values are chosen to show the formats: slot 0x11 appears in hexadecimal as 11.0, class
    // 0x020000 loses its leading zero in PCI_CLASS, and MODALIAS pads its fields and splits the
    // class into bytes 02, 00 and 00.
    pci_dev* dev = new_dev(root, PCI_DEVFN(0x11, 0), 0x1af4, 0x1000, 0x020000, 0x1af4, 0x0001);
    uevent_env env = {};
    ASSERT_EQ(pci_bus_type.uevent(&dev->dev, &env), 0);
    // envp_idx is the number of strings filled in, so the comparison below checks their order and
    // that there are no extra ones.
    std::vector<std::string> vars(env.envp, env.envp + env.envp_idx);
    std::vector<std::string> want = {
        "PCI_CLASS=20000",
        "PCI_ID=1AF4:1000",
        "PCI_SUBSYS_ID=1AF4:0001",
        "PCI_SLOT_NAME=0000:00:11.0",
        "MODALIAS=pci:v00001AF4d00001000sv00001AF4sd00000001bc02sc00i00",
    };
    EXPECT_EQ(vars, want);
    EXPECT_EQ(pci_bus_type.uevent(nullptr, &env), -ENODEV);
}

TEST_F(PciDriverTest, LookupsWalkInOrderAndMoveTheReference)
{
    pci_dev* a = new_dev(root, PCI_DEVFN(1, 0), 0x8086, 0x100e, 0x020000);
    pci_dev* b = new_dev(root, PCI_DEVFN(2, 0), 0x1af4, 0x1000, 0x020000);
    pci_dev* c = new_dev(root, PCI_DEVFN(3, 0), 0x8086, 0x100e, 0x010601, 0x1234, 0x1);
    // A lookup returns its function with one reference added. These counts are the baseline that
    // every walk below has to come back to.
    int ra = refs(a), rb = refs(b), rc = refs(c);

    pci_dev* it = pci_get_device(0x8086, 0x100e, nullptr);
    EXPECT_EQ(it, a);
    EXPECT_EQ(refs(a), ra + 1);
    // The function passed in is where the walk resumes, and its reference is consumed. The caller
    // must not put it as well.
    it = pci_get_device(0x8086, 0x100e, it);
    EXPECT_EQ(it, c);
    EXPECT_EQ(refs(a), ra) << "the previous function's reference is dropped";
    EXPECT_EQ(refs(c), rc + 1);
    // Running off the end also consumes the reference passed in, so a loop that ends with nullptr
    // has nothing to release.
    EXPECT_EQ(pci_get_device(0x8086, 0x100e, it), nullptr);
    EXPECT_EQ(refs(c), rc);

    it = pci_get_subsys(0x8086, 0x100e, 0x1234, 0x1, nullptr);
    EXPECT_EQ(it, c);
    // This lookup is not continued, so its reference has to be dropped by hand.
    pci_dev_put(it);
    it = pci_get_class(0x020000, nullptr);
    EXPECT_EQ(it, a);
    it = pci_get_class(0x020000, it);
    EXPECT_EQ(it, b);
    EXPECT_EQ(pci_get_class(0x020000, it), nullptr);
    EXPECT_EQ(pci_get_class(0x020001, nullptr), nullptr) << "the class is compared whole";

    it = pci_get_slot(root, PCI_DEVFN(2, 0));
    EXPECT_EQ(it, b);
    EXPECT_EQ(refs(b), rb + 1);
    pci_dev_put(it);
    EXPECT_EQ(pci_get_slot(root, PCI_DEVFN(9, 0)), nullptr);

    it = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(3, 0));
    EXPECT_EQ(it, c);
    pci_dev_put(it);
    // The slot exists in domain 0 on bus 0. Changing only the domain, and then only the bus, must
    // each give a miss.
    EXPECT_EQ(pci_get_domain_bus_and_slot(1, 0, PCI_DEVFN(3, 0)), nullptr);
    EXPECT_EQ(pci_get_domain_bus_and_slot(0, 1, PCI_DEVFN(3, 0)), nullptr);
    EXPECT_EQ(refs(a), ra);
    EXPECT_EQ(refs(b), rb);
    EXPECT_EQ(refs(c), rc);

    // Functions a and c share these IDs, and a comes first with class 0x020000. Only c fits:
    // 0x010601 under the mask 0xff0000 is 0x010000. The display entry fits neither of them.
    const pci_id_entry storage[] = {{0x8086, 0x100e, PCI_ID_ANY, PCI_ID_ANY, 0x010000, 0xff0000, 0}, {}};
    const pci_id_entry display[] = {{0x8086, 0x100e, PCI_ID_ANY, PCI_ID_ANY, 0x030000, 0xff0000, 0}, {}};
    EXPECT_EQ(pci_dev_present(storage), 1) << "the class is checked past the first id match";
    EXPECT_EQ(pci_dev_present(display), 0);
    // The presence check answers with a number, so it must not keep a reference to the function it
    // found.
    EXPECT_EQ(refs(c), rc);
}

TEST_F(PciDriverTest, CompatPlaceholderStandsForClaimedRegionsWithoutDriver)
{
    pci_dev* dev = new_dev(root, PCI_DEVFN(1, 0), 0x1234, 0x0001);
    EXPECT_EQ(pci_dev_driver(dev), nullptr);
    // A busy region marks the function as in use although no driver is bound. The ROM is the last
    // region tested before the bridge windows begin.
    dev->resource[PCI_ROM_RESOURCE].flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    EXPECT_EQ(pci_dev_driver(dev), &pci_compat_placeholder);
    EXPECT_STREQ(pci_compat_placeholder.name, "compat");
    // Cleared so that the busy bridge window is the only claimed region left for the next check.
    dev->resource[PCI_ROM_RESOURCE].flags = 0;
    dev->resource[PCI_BRIDGE_RESOURCES].flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    EXPECT_EQ(pci_dev_driver(dev), nullptr) << "bridge windows do not count";
}

TEST_F(PciDriverTest, FindBusSearchesTheTreeOfTheDomain)
{
    pci_dev* bridge = new_dev(root, PCI_DEVFN(2, 0), 0x1b36, 0x0001);
    // The buses form a chain 0 - 1 - 2, so finding bus 2 requires a descent through two levels.
    pci_bus* one = new_bus(root, bridge, 1);
    pci_dev* bridge2 = new_dev(one, PCI_DEVFN(0, 0), 0x1b36, 0x0001);
    pci_bus* two = new_bus(one, bridge2, 2);
    EXPECT_EQ(pci_find_bus(0, 0), root);
    EXPECT_EQ(pci_find_bus(0, 2), two);
    EXPECT_EQ(pci_find_bus(0, 1), one);
    EXPECT_EQ(pci_find_bus(0, 3), nullptr);
    EXPECT_EQ(pci_find_bus(1, 2), nullptr) << "another domain";
    // This walk covers root buses only: nullptr starts it, and after the single root it ends,
    // although two child buses exist.
    EXPECT_EQ(pci_find_next_bus(nullptr), root);
    EXPECT_EQ(pci_find_next_bus(root), nullptr);
}

TEST(PcieServiceBus, MatchesServiceAndPortType)
{
    pci_dev port{};
    // The low four bits hold the version and the next four the port type, so 0x42 gives version 2
    // and type 4.
    port.pcie_caps_reg = 0x0042;  // root port (4), version 2
    struct {
        u32 service;
        int port_type;
        bool matches;
    } cases[] = {{1, -1, true}, {1, 4, true}, {1, 6, false}, {2, -1, false}};
    // A port type of -1 accepts any port, so only the service decides there: 1 matches and 2 does
    // not. Type 6 fails against this port's 4 although the service is right.
    for (auto& c : cases) {
        pcie_service_device sdev{};
        sdev.port = &port;
        sdev.service = 1;
        sdev.device.bus = &pcie_port_bus;
        pcie_service_driver sdrv{};
        sdrv.service = c.service;
        sdrv.port_type = c.port_type;
        sdrv.driver.bus = &pcie_port_bus;
        EXPECT_EQ(pcie_port_bus.match(&sdev.device, &sdrv.driver) != 0, c.matches) << c.service << " " << c.port_type;
        // Only the driver's bus changes here, so even the pairs that matched a moment ago must now
        // be refused.
        sdrv.driver.bus = &pci_bus_type;
        EXPECT_EQ(pcie_port_bus.match(&sdev.device, &sdrv.driver), 0) << "a driver of another bus";
    }
}

}  // namespace
