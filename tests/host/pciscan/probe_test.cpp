// The scan: which functions are found, how buses behind bridges are numbered, how long a
// function still initialising is waited for, and the host bridge's registration.
#include "scan_fixture.h"

namespace varnu::test {
namespace {

// Runs whole scans over a modelled bus tree and checks which devices appear, which bus numbers end
// up in the bridges and what is logged. Most tests fill the model and call `scan_root`; those that
// limit the bus range call `create_root`, `pci_bus_claim_bus_numbers` and `pci_scan_child_bus` in
// that order. Functions placed on higher buses in the model come into reach only when a bridge is
// given that number, so finding them also proves the numbering. The retry tests skip the scan and
// read a vendor ID directly, with a read hook playing the slow function.
u32 bus_numbers(pci_model_fn& fn) { return fn.get32(cfg::primary_bus) & 0xffffff; }
// Primary, secondary and subordinate go in from the lowest byte up, so (0, 1, 1) is stored as
// 0x010100. The top byte is not a bus number and is kept.
void set_bus_numbers(pci_model_fn& fn, u8 primary, u8 secondary, u8 subordinate)
{
    fn.set32(cfg::primary_bus, (fn.get32(cfg::primary_bus) & 0xff000000) | primary | secondary << 8 | subordinate << 16);
}

TEST_F(PciScanTest, FunctionsOfTheRootBusAreFoundAndAdded)
{
    model.add(0, PCI_DEVFN(0x11, 0), 0x1af4, 0x1000, 0x020000);
    model.add(0, PCI_DEVFN(0x12, 0), 0x8086, 0x100e, 0x020000);
    pci_bus* root = scan_root();
    ASSERT_NE(root, nullptr);
    // The highest bus number in use: with no bridges, the root bus's own 0.
    EXPECT_EQ(last_max, 0u);
    EXPECT_EQ(dev_count(root), 2);
    pci_dev* dev = find_dev(root, PCI_DEVFN(0x11, 0));
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(dev_name(&dev->dev), "0000:00:11.0");
    EXPECT_EQ(dev->dev.bus, &pci_bus_type);
    // Scanning only creates the devices. Drivers may not match until `pci_bus_add_devices`, when
    // the whole tree is known.
    EXPECT_FALSE(dev->driver_match_ok);
    EXPECT_TRUE(logged("pci 0000:00:11.0: [1af4:1000] type 00 class 0x020000")) << log;
    EXPECT_TRUE(logged("PCI host bridge to bus 0000:00")) << log;

    pci_bus_add_devices(root);
    EXPECT_TRUE(dev->driver_match_ok);
    EXPECT_TRUE(dev->core_flags & PCI_DEV_ADDED);
    // A second scan finds the same functions and adds nothing.
    EXPECT_EQ(pci_scan_slot(root, PCI_DEVFN(0x11, 0)), 0);
    EXPECT_EQ(dev_count(root), 2);
}

TEST_F(PciScanTest, MultifunctionScanSkipsAnAbsentFunction)
{
    pci_model_fn& f0 = model.add(0, PCI_DEVFN(3, 0), 0x8086, 0x7010, 0x010180);
    // This flag on function 0 makes the scan ask for functions 1 to 7. Function 1 is missing, and
    // the scan has to go on past it to find function 2.
    f0.set8(cfg::header_type, cfg::header_type_mfd);
    model.add(0, PCI_DEVFN(3, 2), 0x8086, 0x7020, 0x0c0300);
    pci_bus* root = scan_root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(dev_count(root), 2);
    ASSERT_NE(find_dev(root, PCI_DEVFN(3, 2)), nullptr);
    // Function 2's own header was not given the flag; it is marked because it was found as part of
    // a multifunction device.
    EXPECT_TRUE(find_dev(root, PCI_DEVFN(3, 2))->multifunction);
}

TEST_F(PciScanTest, SingleFunctionDeviceIsNotAskedForMore)
{
    model.add(0, PCI_DEVFN(3, 0), 0x8086, 0x7010, 0x020000);
    // Some single-function devices answer for every function number.
    model.add(0, PCI_DEVFN(3, 1), 0x8086, 0x7010, 0x020000);
    pci_bus* root = scan_root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(dev_count(root), 1);
}

// `found` counts the devices on bus 1, where the model holds two, at device numbers 0 and 1.
struct root_port_case {
    const char* name;
    bool scan_all;
    int found;
};

class RootPortChildren : public PciScanTest, public ::testing::WithParamInterface<root_port_case> {};

// The link below a root port leads to a single device, so by default only device number 0 is tried
// there, even though the model would also answer at 1.
TEST_P(RootPortChildren, OnlyDeviceZeroUnlessAskedForAll)
{
    pci_model_fn& port = model.add_bridge(0, 0, 0x1b36, 0x000c, pci_ext_space::full);
    model.pcie_cap(port, 0x40, cfg::exp_type_root_port);
    set_bus_numbers(port, 0, 1, 1);
    model.add(1, PCI_DEVFN(0, 0), 0x1b36, 0x0010, 0x010802, cfg::header_type_normal, pci_ext_space::full);
    model.add(1, PCI_DEVFN(1, 0), 0x1b36, 0x0010, 0x010802, cfg::header_type_normal, pci_ext_space::full);
    if (GetParam().scan_all)
        pci_set_policy(PCI_FLAG_SCAN_ALL_PCIE);
    pci_bus* root = scan_root();
    ASSERT_NE(root, nullptr);
    pci_dev* bridge = find_dev(root, 0);
    ASSERT_NE(bridge, nullptr);
    ASSERT_NE(bridge->subordinate, nullptr);
    EXPECT_EQ(dev_count(bridge->subordinate), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(Cases, RootPortChildren,
                         ::testing::Values(root_port_case{"default", false, 1}, root_port_case{"scan_all", true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bridges that already have valid numbers are handled first. The unnumbered one therefore cannot
// be given bus 1, which is taken, and gets 2.
TEST_F(PciScanTest, FirmwareNumbersKeptAndUnnumberedBridgeNumberedAfter)
{
    pci_model_fn& kept = model.add_bridge(0, PCI_DEVFN(1, 0));
    set_bus_numbers(kept, 0, 1, 1);
    pci_model_fn& fresh = model.add_bridge(0, PCI_DEVFN(2, 0));
    set_bus_numbers(fresh, 0, 0, 0);
    model.add(1, 0, 0x1af4, 0x1001, 0x010000);
    model.add(2, 0, 0x1af4, 0x1000, 0x020000);
    pci_bus* root = scan_root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(last_max, 2u);
    EXPECT_EQ(bus_numbers(kept), 0x010100u);
    EXPECT_EQ(bus_numbers(fresh), 0x020200u);
    pci_dev* b1 = find_dev(root, PCI_DEVFN(1, 0));
    pci_dev* b2 = find_dev(root, PCI_DEVFN(2, 0));
    ASSERT_TRUE(b1 && b1->subordinate && b2 && b2->subordinate);
    EXPECT_EQ(b1->subordinate->number, 1);
    EXPECT_EQ(b2->subordinate->number, 2);
    // A new bus may grow while it is being scanned; its end is then cut back to the highest number
    // used behind it, here its own.
    EXPECT_EQ(b2->subordinate->busn_res.end, 2u);
    EXPECT_EQ(dev_count(b1->subordinate), 1);
    EXPECT_EQ(dev_count(b2->subordinate), 1);
    EXPECT_EQ(pci_find_bus(0, 2), b2->subordinate);
    EXPECT_TRUE(logged("bridge configuration invalid ([bus 00-00]), reconfiguring")) << log;
    // Master-abort mode is back as it was once the bridge is scanned.
    EXPECT_EQ(fresh.get16(cfg::bridge_control) & cfg::bridge_ctl_master_abort, 0);
}

// The outer bridge takes 1, and what lies behind it is finished before the next bridge is
// numbered. The inner bridge gets 2, so the outer one must forward 1 to 2 (0x020100), and the last
// bridge gets 3.
TEST_F(PciScanTest, BridgesNestedBehindBridgesAreNumberedDepthFirst)
{
    pci_model_fn& outer = model.add_bridge(0, PCI_DEVFN(1, 0));
    set_bus_numbers(outer, 0, 0, 0);
    pci_model_fn& inner = model.add_bridge(1, PCI_DEVFN(0, 0));
    set_bus_numbers(inner, 0, 0, 0);
    pci_model_fn& next = model.add_bridge(0, PCI_DEVFN(2, 0));
    set_bus_numbers(next, 0, 0, 0);
    model.add(2, 0, 0x1af4, 0x1000, 0x020000);
    pci_bus* root = scan_root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(last_max, 3u);
    EXPECT_EQ(bus_numbers(outer), 0x020100u);
    EXPECT_EQ(bus_numbers(inner), 0x020201u);
    EXPECT_EQ(bus_numbers(next), 0x030300u);
}

TEST_F(PciScanTest, NoBusNumberLeftLeavesTheBridgeWithoutABus)
{
    pci_model_fn& first = model.add_bridge(0, PCI_DEVFN(1, 0));
    set_bus_numbers(first, 0, 0, 0);
    pci_model_fn& second = model.add_bridge(0, PCI_DEVFN(2, 0));
    set_bus_numbers(second, 0, 0, 0);
    pci_bus* root = create_root();
    ASSERT_NE(root, nullptr);
    // Leaves one number, 1, besides the root's own. The first bridge uses it, and the second would
    // need 2.
    pci_bus_claim_bus_numbers(root, 0, 1);
    EXPECT_EQ(pci_scan_child_bus(root), 1u);
    EXPECT_EQ(bus_numbers(first), 0x010100u);
    // The bridge device itself stays on the bus; only its child bus is missing.
    EXPECT_EQ(find_dev(root, PCI_DEVFN(2, 0))->subordinate, nullptr);
    EXPECT_TRUE(logged("can't allocate child bus 02 from [bus 00-01]")) << log;
}

// A bridge that forwards to bus 0 again (here: every bus number reaches the same functions)
// must not make the scan go round for ever.
TEST_F(PciScanTest, BusNumbersRunOutWhereEveryBusShowsTheSameBridge)
{
    // An `int` counter is needed, as a `u8` would wrap from 255 to 0 and never reach 256.
    for (int b = 0; b < 256; b++) {
        pci_model_fn& br = model.add_bridge(u8(b), PCI_DEVFN(1, 0));
        set_bus_numbers(br, 0, 0, 0);
    }
    pci_bus* root = create_root();
    ASSERT_NE(root, nullptr);
    // Every bus shows one more bridge, so the scan nests one level per number and stops after
    // 0x0f. The limit that ends the recursion is the claimed range.
    pci_bus_claim_bus_numbers(root, 0, 0x0f);
    EXPECT_EQ(pci_scan_child_bus(root), 0x0fu);
    EXPECT_TRUE(logged("can't allocate child bus 10 from [bus 0f]")) << log;
}

TEST_F(PciScanTest, HotPlugBridgeKeepsBusNumbersForWhatMayComeLater)
{
    unsigned int saved = pci_hotplug_bus_count;
    pci_hotplug_bus_count = 8;
    pci_model_fn& port = model.add_bridge(0, PCI_DEVFN(1, 0), 0x1b36, 0x000c, pci_ext_space::full);
    model.pcie_cap(port, 0x40, cfg::exp_type_root_port, 2, true);
    port.set32(0x40 + cfg::exp_sltcap, cfg::exp_sltcap_hpc);
    set_bus_numbers(port, 0, 0, 0);
    pci_model_fn& next = model.add_bridge(0, PCI_DEVFN(2, 0));
    set_bus_numbers(next, 0, 0, 0);
    pci_bus* root = scan_root();
    // Put back straight after the scan and before the first assertion, which could leave the test
    // early and let the changed global reach other tests.
    pci_hotplug_bus_count = saved;
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(find_dev(root, PCI_DEVFN(1, 0))->hotplug_bridge);
    // Bus 1 and seven more behind the hot-plug port; the next bridge after them.
    EXPECT_EQ(bus_numbers(port), 0x080100u);
    // Follows from the reserve: 1 + 8 - 1 = 8 is the port's last bus, so the next bridge starts at
    // 9 although nothing was found behind the port.
    EXPECT_EQ(bus_numbers(next), 0x090900u);
}

TEST_F(PciScanTest, HotAddedBridgeGetsTheLowestFreeBusNumber)
{
    pci_model_fn& b = model.add_bridge(0, PCI_DEVFN(1, 0));
    set_bus_numbers(b, 0, 1, 1);
    pci_bus* root = scan_root();
    ASSERT_NE(root, nullptr);
    pci_model_fn& added = model.add_bridge(0, PCI_DEVFN(3, 0));
    set_bus_numbers(added, 0, 0, 0);
    model.add(2, 0, 0x1af4, 0x1000, 0x020000);
    // Creates only the bridge device. Its child bus comes from `pci_hp_add_bridge`, which also
    // scans behind it.
    pci_dev* dev = pci_scan_single_device(root, PCI_DEVFN(3, 0));
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(pci_hp_add_bridge(dev), 0);
    ASSERT_NE(dev->subordinate, nullptr);
    EXPECT_EQ(dev->subordinate->number, 2);
    EXPECT_EQ(dev_count(dev->subordinate), 1);
    // Only the primary and secondary bytes are compared, so this test does not fix how far the
    // subordinate number reaches.
    EXPECT_EQ(bus_numbers(added) & 0xffff, 0x0200u);
}

// `sec` and `sub` are the fixed numbers the capability offers. In `numbers` 0x060501 reads as
// primary 1, secondary 5, subordinate 6.
struct ea_case {
    const char* name;
    u8 sec, sub;
    u32 numbers;  // the inner bridge's bus-number register after the scan
};

class EnhancedAllocationBuses : public PciScanTest, public ::testing::WithParamInterface<ea_case> {};

// An inner bridge on bus 1 with fixed numbers in its Enhanced Allocation capability.
TEST_P(EnhancedAllocationBuses, FixedNumbersUsedOnlyBehindTheBridge)
{
    const ea_case& c = GetParam();
    pci_model_fn& outer = model.add_bridge(0, PCI_DEVFN(1, 0));
    // The outer bridge forwards buses 1 to 0x10, the range in which fixed numbers of the inner
    // bridge have to fall.
    set_bus_numbers(outer, 0, 1, 0x10);
    pci_model_fn& inner = model.add_bridge(1, 0);
    set_bus_numbers(inner, 0, 0, 0);
    int pos = model.cap(inner, 0x40, cfg::cap_id_ea, 8);
    // The dword after the capability header holds the fixed secondary number in its lowest byte
    // and the subordinate one in the next.
    inner.set32(pos + 4, c.sec | c.sub << 8);
    pci_bus* root = scan_root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(bus_numbers(inner), c.numbers);
}

// Numbers 5 and 6 lie behind the outer bridge and are used as they stand. The inner bridge's own
// bus 1, or 0x11, one past the outer range, would make the new bus unreachable, so there the next
// free number, 2, is used.
INSTANTIATE_TEST_SUITE_P(Cases, EnhancedAllocationBuses,
                         ::testing::Values(ea_case{"fixed", 5, 6, 0x060501},
                                           // Its own bus again: ignored, numbered as usual.
                                           ea_case{"own_bus", 1, 1, 0x020201},
                                           ea_case{"outside_the_range", 0x11, 0x12, 0x020201}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PciScanTest, WalkVisitsABridgeBeforeWhatIsBehindIt)
{
    pci_model_fn& b = model.add_bridge(0, PCI_DEVFN(1, 0));
    set_bus_numbers(b, 0, 1, 1);
    model.add(1, 0, 0x1af4, 0x1001, 0x010000);
    model.add(0, PCI_DEVFN(2, 0), 0x1af4, 0x1000, 0x020000);
    pci_bus* root = scan_root();
    ASSERT_NE(root, nullptr);
    std::vector<std::string> order;
    // The lambda captures nothing because the walk takes a plain function pointer, so the vector
    // is passed through `data`. Returning 0 lets the walk continue.
    pci_walk_bus(root, [](pci_dev* d, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(dev_name(&d->dev));
        return 0;
    }, &order);
    EXPECT_EQ(order, (std::vector<std::string>{"0000:00:01.0", "0000:01:00.0", "0000:00:02.0"}));
    // A non-zero answer ends the walk.
    int seen = 0;
    // The incremented counter is also the return value, so the first visit answers 1 and ends the
    // walk.
    pci_walk_bus(root, [](pci_dev*, void* data) { return ++*static_cast<int*>(data); }, &seen);
    EXPECT_EQ(seen, 1);
}

TEST_F(PciScanTest, RootBusNumberTakenTwiceIsRefused)
{
    ASSERT_NE(create_root(0), nullptr);
    pci_host_bridge* bridge = pci_alloc_host_bridge(16);
    ASSERT_NE(bridge, nullptr);
    bridge->ops = &model.ops;
    bridge->root_bus_number = 0;
    // The first root already holds bus 0 in this domain. A refused bridge has no bus and still
    // belongs to the caller, who must free it.
    EXPECT_EQ(pci_host_bridge_register(bridge), -EEXIST);
    EXPECT_EQ(bridge->bus, nullptr);
    pci_free_host_bridge(bridge);
}

TEST_F(PciScanTest, RootBusWithoutBusRangeShrinksToWhatWasFound)
{
    pci_model_fn& b = model.add_bridge(0, PCI_DEVFN(1, 0));
    set_bus_numbers(b, 0, 0, 0);
    // No bus range is given to this host bridge, so the scan starts from 00-ff. That is only a
    // guess, and it is cut back to the highest bus found, which is 1 behind the single bridge.
    pci_host_bridge* bridge = pci_alloc_host_bridge(0);
    ASSERT_NE(bridge, nullptr);
    bridge->ops = &model.ops;
    bridge->root_bus_number = 0;
    ASSERT_EQ(pci_scan_root_bus_bridge(bridge), 0);
    // Recorded by hand because this root bus is not made by `create_root`.
    roots.push_back(bridge->bus);
    EXPECT_TRUE(logged("No busn resource found for root bus, will use [bus 00-ff]")) << log;
    EXPECT_EQ(bridge->bus->busn_res.end, 1u);
    EXPECT_TRUE(logged("busn_res: [bus 00-ff] end is updated to 01")) << log;
}

// ---- functions still initialising ----

struct retry_case {
    // A null `line` means here that no message is checked, not that none may appear.
    // `waiting_lines` is compared in every row, including those that expect 0.
    const char* name;
    int retries;  // reads that answer retry status before the function is ready
    int timeout_ms;
    bool found;
    const char* line;
    int waiting_lines;
};

// Delays double from 1 ms, so n retries add up to 2^n - 1 ms: 3 retries take 1 + 2 + 4 = 7 ms, too
// short for a message. With a limit of 100 ms the total is 63 ms after six delays, so a seventh of
// 64 ms follows, and at 127 ms the read gives up. A limit of 0 gives up on the first retry answer.
const retry_case retry_cases[] = {
    // 1 + 2 + ... + 1024 ms of waiting: the waiting line once, at 1023 ms, then ready at 2047.
    {"ready_after_1_5_s", 11, 60000, true, "pci 0000:00:05.0: ready after 2047ms", 1},
    {"quickly_ready", 3, 60000, true, nullptr, 0},
    {"no_time_out_no_wait", 1, 0, false, nullptr, 0},
    {"gives_up", 100, 100, false, "pci 0000:00:05.0: not ready after 127ms; giving up", 0},
};

class RetryStatus : public PciScanTest, public ::testing::WithParamInterface<retry_case> {};

TEST_P(RetryStatus, WaitsByDoublingDelays)
{
    const retry_case& c = GetParam();
    pci_model_fn& fn = model.add(0, PCI_DEVFN(5, 0), 0x1af4, 0x1000, 0x020000);
    int left = c.retries;
    // Runs on each read and changes the register that is then returned. Vendor ID 0x0001 is the
    // retry status, so with `retries` at 3 three reads return it and the fourth returns the real
    // ID. Reads of other registers do not count.
    fn.on_read([&left](pci_model_fn& f, int where, int) {
        if (where != cfg::vendor_id)
            return;
        f.set16(cfg::vendor_id, left > 0 ? 0x0001 : 0x1af4);
        if (left > 0)
            left--;
    });
    pci_bus* root = create_root();
    ASSERT_NE(root, nullptr);
    u32 l = 0;
    EXPECT_EQ(pci_bus_read_dev_vendor_id(root, PCI_DEVFN(5, 0), &l, c.timeout_ms), c.found);
    // The device ID is in the upper half and the vendor ID in the lower. `l` is not checked for a
    // function that never became ready.
    if (c.found)
        EXPECT_EQ(l, 0x10001af4u);
    if (c.line)
        EXPECT_TRUE(logged(c.line)) << log;
    EXPECT_EQ(count("; waiting"), c.waiting_lines) << log;
    if (c.waiting_lines)
        EXPECT_TRUE(logged("pci 0000:00:05.0: not ready after 1023ms; waiting")) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryStatus, ::testing::ValuesIn(retry_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PciScanTest, EmptyAnswersMeanNoFunction)
{
    pci_bus* root = create_root();
    ASSERT_NE(root, nullptr);
    // All ones is what a read returns when nothing answers. The other patterns, all zeros or one
    // half of each, are no valid pair of IDs either and must be treated the same.
    for (u32 empty : {0xffffffffu, 0x00000000u, 0x0000ffffu, 0xffff0000u}) {
        pci_model_fn& fn = model.add(0, PCI_DEVFN(7, 0), 0, 0);
        // Written as one 32-bit value, so that vendor and device ID together form the exact
        // pattern.
        fn.set32(cfg::vendor_id, empty);
        u32 l = 0;
        EXPECT_FALSE(pci_bus_read_dev_vendor_id(root, PCI_DEVFN(7, 0), &l, 0)) << std::hex << empty;
        // Removed again so that the next pattern starts with an empty slot.
        model.remove(0, PCI_DEVFN(7, 0));
    }
}

}  // namespace
}  // namespace varnu::test
