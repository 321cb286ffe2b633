// Enabling a function for its driver: the counted enables with the bridges above first, bus
// mastering, MWI, INTx masking, the all-or-nothing region claims, the managed record that a
// driver's unbind replays, and the topology helpers.
#include "pm_fixture.h"

#include <string>

#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/io.h>
#include <varnu/ioport.h>

namespace varnu::test {
namespace {

namespace cfg = pcicfg;

using enabling = pm_fixture;

// Reads the register of the modelled function, not a value cached in its pci_dev, so the tests see
// what was really written.
u16 command_of(pci_model_fn& f) { return f.get16(cfg::command); }

TEST_F(enabling, counts_and_warns_once_on_double_disable)
{
    host::console_capture log;
    pci_model_fn& f = model.add(0, 0x08, 0x8086, 0x100e);
    model.bar(f, 0, pci_bar_type::mem32, 0x1000);
    pci_dev* d = record(&root.bus, 0x08);
    assign(d, 0, 0xd6000000, 0x1000, IORESOURCE_MEM);

    ASSERT_EQ(pci_enable_device(d), 0);
    ASSERT_EQ(pci_enable_device(d), 0);
    // Turned on so that the test can see which of the two disables takes it away.
    pci_set_master(d);
    EXPECT_TRUE(command_of(f) & cfg::cmd_memory);
    pci_disable_device(d);
    EXPECT_EQ(atomic_read(&d->enable_count), 1);
    EXPECT_TRUE(command_of(f) & cfg::cmd_master) << "still enabled once";
    pci_disable_device(d);
    EXPECT_EQ(atomic_read(&d->enable_count), 0);
    // Only the disable that brings the count to zero clears bus mastering, in the register and in
    // the record.
    EXPECT_FALSE(command_of(f) & cfg::cmd_master);
    EXPECT_FALSE(d->bus_master_on);
    EXPECT_FALSE(log.has("already-disabled"));

    // Taken after the last balanced disable, to show that the surplus ones below leave the
    // register alone.
    u16 before = command_of(f);
    pci_disable_device(d);
    pci_disable_device(d);
    // The count keeps falling below zero, 0 to -1 to -2, but the warning is printed for the first
    // surplus call only.
    EXPECT_EQ(atomic_read(&d->enable_count), -2);
    EXPECT_EQ(log.count("disabling already-disabled device"), 1);
    EXPECT_EQ(command_of(f), before);
}

TEST_F(enabling, bridges_above_first_upper_before_lower)
{
    // The last argument is the number of the bus behind the bridge, giving the chain bus 0, bus 1,
    // bus 2 with the function at its end.
    pci_dev* upper = bridge(&root.bus, 0x08, 1);
    pci_dev* lower = bridge(upper->subordinate, 0x00, 2);
    model.add(2, 0x00, 0x8086, 0x100e);
    pci_dev* d = record(lower->subordinate, 0x00);

    std::vector<std::string> masters;
    // Builds a write hook that notes a bridge when its master bit goes from 0 to 1, so rewriting a
    // set bit adds nothing. The name is captured by value because the hook outlives this call;
    // masters is shared by reference.
    auto note = [&masters](const char* who) {
        return [&masters, who](pci_model_fn&, int where, int, u32 old, u32 val) {
            if (where == cfg::command && (val & cfg::cmd_master) && !(old & cfg::cmd_master))
                masters.push_back(who);
        };
    };
    fn_of(upper).on_write(note("upper"));
    fn_of(lower).on_write(note("lower"));

    ASSERT_EQ(pci_enable_device(d), 0);
    // The upper bridge must forward requests before the lower one starts to, so the order matters
    // and not just the set.
    EXPECT_EQ(masters, (std::vector<std::string>{"upper", "lower"}));
    EXPECT_EQ(atomic_read(&upper->enable_count), 1);
    EXPECT_EQ(atomic_read(&lower->enable_count), 1);
    EXPECT_TRUE(upper->bus_master_on && lower->bus_master_on);
    EXPECT_FALSE(d->bus_master_on) << "the function's own mastering is its driver's choice";

    // A second function behind the same bridges enables nothing above again.
    model.add(2, 0x08, 0x8086, 0x100e);
    pci_dev* second = record(lower->subordinate, 0x08);
    ASSERT_EQ(pci_enable_device(second), 0);
    EXPECT_EQ(atomic_read(&upper->enable_count), 1);
    // No further rising edge was seen: bridges that are already enabled are left alone, and their
    // counts stay at 1.
    EXPECT_EQ(masters.size(), 2u);
}

struct intx_enable_case {
    const char* name;
    // The Interrupt Pin register; 0 means that the function uses no INTx.
    u8 pin;
    bool msi;
    bool intx_disabled_after;
};

// The disable bit is cleared only for a function that has a pin and does not use MSI; each of the
// other two rows breaks one of these conditions.
const intx_enable_case intx_enable_cases[] = {
    {"pin_clears_disable", 1, false, false},
    {"no_pin_keeps_it", 0, false, true},
    {"msi_keeps_it", 1, true, true},
};

class enable_intx : public pm_fixture, public ::testing::WithParamInterface<intx_enable_case> {};

TEST_P(enable_intx, clears_stale_disable_only_for_intx_users)
{
    const intx_enable_case& c = GetParam();
    pci_model_fn& f = model.add(0, 0x08, 0x8086, 0x100e);
    f.set8(cfg::interrupt_pin, c.pin);
    // Starts with INTx switched off, as an earlier user of the function could have left it.
    f.set16(cfg::command, cfg::cmd_intx_disable);
    pci_dev* d = record(&root.bus, 0x08);
    d->msi_on = c.msi;
    ASSERT_EQ(pci_enable_device(d), 0);
    EXPECT_EQ(bool(command_of(f) & cfg::cmd_intx_disable), c.intx_disabled_after);
}

INSTANTIATE_TEST_SUITE_P(cases, enable_intx, ::testing::ValuesIn(intx_enable_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(enabling, wakes_function_from_d3hot)
{
    pci_model_fn& f = model.add(0, 0x08, 0x8086, 0x100e);
    model.pm_cap(f, 0x40, 0x0003);
    pci_dev* d = record(&root.bus, 0x08);
    // Has to run before the enable: it records where the power management capability is, without
    // which the state could not be changed.
    pci_pm_cap_init(d);
    f.set16(0x40 + cfg::pm_ctrl, PCI_D3hot | cfg::pm_ctrl_no_soft_reset);
    // With the recorded state unknown, the enable cannot assume D0 and has to deal with the D3hot
    // in the register.
    d->power_state = PCI_POWER_UNKNOWN;
    ASSERT_EQ(pci_enable_device(d), 0);
    EXPECT_EQ(d->power_state, PCI_D0);
    // Checks the register as well as the record, since updating only the record would leave the
    // function asleep.
    EXPECT_EQ(f.get16(0x40 + cfg::pm_ctrl) & cfg::pm_ctrl_state_mask, PCI_D0);
}

TEST_F(enabling, reenable_only_when_enabled)
{
    pci_model_fn& f = model.add(0, 0x08, 0x8086, 0x100e);
    pci_dev* d = record(&root.bus, 0x08);
    assign(d, 0, 0xd6000000, 0x1000, IORESOURCE_MEM);
    // On a function that is not enabled this succeeds without doing anything, so memory decoding
    // stays off.
    EXPECT_EQ(pci_reenable_device(d), 0);
    EXPECT_FALSE(command_of(f) & cfg::cmd_memory);
    // Enables I/O only. The function counts as enabled from here on, which is what lets the second
    // re-enable act.
    ASSERT_EQ(pci_enable_device_io(d), 0);
    EXPECT_FALSE(command_of(f) & cfg::cmd_memory) << "an I/O enable leaves memory decoding off";
    f.set16(cfg::command, 0);  // as after a reset
    EXPECT_EQ(pci_reenable_device(d), 0);
    EXPECT_TRUE(command_of(f) & cfg::cmd_memory) << "re-enabling covers every resource";
}

// ---- cache line and MWI ----

TEST_F(enabling, mwi_needs_a_supported_cache_line)
{
    host::console_capture log;
    pci_model_fn& f = model.add(0, 0x08, 0x8086, 0x100e);
    // Makes every bit of the modelled command register writable, so that the invalidate bit can be
    // set and read back.
    f.set_wmask(cfg::command, 2, 0xffff);
    pci_dev* d = record(&root.bus, 0x08);
    EXPECT_EQ(pci_set_mwi(d), -EINVAL) << "system line size not known yet";
    EXPECT_FALSE(command_of(f) & cfg::cmd_invalidate);

    // 8 units of four bytes are the 32-byte line that the message at the end names.
    pci_cls_units = 8;
    ASSERT_EQ(pci_set_mwi(d), 0);
    EXPECT_EQ(f.get8(cfg::cache_line_size), 8);
    EXPECT_TRUE(command_of(f) & cfg::cmd_invalidate);
    pci_clear_mwi(d);
    EXPECT_FALSE(command_of(f) & cfg::cmd_invalidate);

    f.set8(cfg::cache_line_size, 16);  // a multiple serves as well and is kept
    f.writes = 0;
    EXPECT_EQ(pci_set_cacheline_size(d), 0);
    EXPECT_EQ(f.get8(cfg::cache_line_size), 16);
    // 16 is a multiple of 8, so the value is accepted as it stands and the register is not
    // written.
    EXPECT_EQ(f.writes, 0);

    f.set8(cfg::cache_line_size, 0);
    f.set_wmask(cfg::cache_line_size, 1, 0);  // a register that does not take the value
    // The register holds 0 and ignores writes, so reading it back shows that the size was not
    // taken, and MWI is refused.
    EXPECT_EQ(pci_try_set_mwi(d), -EINVAL);
    EXPECT_TRUE(log.has("cache line size of 32 is not supported\n"));
}

// ---- INTx masking ----

struct intx_mask_case {
    const char* name;
    bool pending;
    bool mask;
    u16 command_before;
    // What the call returns: true if the state of the interrupt allowed the change, false if
    // nothing was done.
    bool result;
    u16 command_after;
};

// Masking acts only while an interrupt is pending and unmasking only while none is. In the two
// refused rows the command register keeps its value.
const intx_mask_case intx_mask_cases[] = {
    {"mask_pending", true, true, 0, true, cfg::cmd_intx_disable},
    {"mask_not_pending", false, true, 0, false, 0},
    {"unmask_not_pending", false, false, cfg::cmd_intx_disable, true, 0},
    {"unmask_pending", true, false, cfg::cmd_intx_disable, false, cfg::cmd_intx_disable},
};

class intx_mask : public pm_fixture, public ::testing::WithParamInterface<intx_mask_case> {};

TEST_P(intx_mask, only_when_pending_matches)
{
    const intx_mask_case& c = GetParam();
    pci_model_fn& f = model.add(0, 0x08, 0x8086, 0x100e);
    f.set16(cfg::command, c.command_before);
    // Adds the pending bit to the status value already there, so the other status bits survive.
    f.set16(cfg::status, u16(f.get16(cfg::status) | (c.pending ? cfg::status_interrupt : 0)));
    pci_dev* d = record(&root.bus, 0x08);
    f.writes = 0;
    bool r = c.mask ? pci_check_and_mask_intx(d) : pci_check_and_unmask_intx(d);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(command_of(f), c.command_after);
    // One write when the disable bit changes and none otherwise: a refused call must not even
    // rewrite the old value.
    EXPECT_EQ(f.writes, c.command_before != c.command_after ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(cases, intx_mask, ::testing::ValuesIn(intx_mask_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- regions ----

class regions : public pm_fixture {
protected:
    pci_dev* d = nullptr;
    void SetUp() override
    {
        // The override hides the base version, so it is called by hand before model and root are
        // used.
        pm_fixture::SetUp();
        model.add(0, 0x08, 0x8086, 0x100e);
        d = record(&root.bus, 0x08);
        // Addresses no other case of the binary claims.
        assign(d, 0, 0xd7000000, 0x1000, IORESOURCE_MEM);
        // Prefetchable memory still counts as memory, which the BAR masks in the cases below rely
        // on.
        assign(d, 1, 0xd7100000, 0x100000, IORESOURCE_MEM | IORESOURCE_PREFETCH);
        assign(d, 2, 0xd7200000, 0x1000, IORESOURCE_MEM);
        // BAR 3 is left without an address on purpose; it is the BAR of no length in the first
        // case.
        assign(d, 4, 0x7c00, 0x40, IORESOURCE_IO);
    }
    // The driver's claim: a busy node inside the BAR's own, which the assignment claimed.
    resource* claim_of(int bar) { return d->resource[bar].child; }
};

TEST_F(regions, selected_is_all_or_nothing)
{
    host::console_capture log;
    // Another owner takes exactly the range of BAR 2, so a claim of that BAR has to fail.
    resource* taken = request_mem_region(0xd7200000, 0x1000, "other");
    ASSERT_NE(taken, nullptr);
    // 0x05 selects BARs 0 and 2. BAR 0 is claimed first, then BAR 2 is busy, and the claim on BAR
    // 0 has to be undone.
    EXPECT_EQ(pci_request_selected_regions(d, 0x05, "drv"), -EBUSY);
    EXPECT_TRUE(log.has("BAR 2: can't reserve"));
    EXPECT_EQ(claim_of(0), nullptr) << "BAR 0 given back";
    release_mem_region(0xd7200000, 0x1000);

    ASSERT_EQ(pci_request_regions(d, "drv"), 0);
    EXPECT_NE(claim_of(0), nullptr);
    EXPECT_NE(claim_of(4), nullptr);
    EXPECT_EQ(pci_request_region(d, 3, "drv"), 0) << "a BAR of no length claims nothing and succeeds";
    pci_release_regions(d);
    EXPECT_EQ(claim_of(0), nullptr);
    EXPECT_EQ(claim_of(4), nullptr);
}

TEST_F(regions, exclusive_marks_memory_claims_only)
{
    // 0x11 selects BAR 0, which is memory, and BAR 4, which is I/O; the exclusive mark is expected
    // on the first only.
    ASSERT_EQ(pci_request_selected_regions_exclusive(d, 0x11, "drv"), 0);
    resource* mem = claim_of(0);
    resource* io = claim_of(4);
    ASSERT_TRUE(mem && io);
    EXPECT_TRUE(mem->flags & IORESOURCE_EXCLUSIVE);
    EXPECT_FALSE(io->flags & IORESOURCE_EXCLUSIVE);
    pci_release_selected_regions(d, 0x11);
}

TEST_F(regions, managed_release_undoes_the_driver)
{
    pci_model_fn& f = fn_of(d);
    f.set8(cfg::interrupt_pin, 1);
    f.set_wmask(cfg::command, 2, 0xffff);
    pci_cls_units = 8;
    ASSERT_EQ(pcim_enable_device(d), 0);
    ASSERT_EQ(pcim_enable_device(d), 0);
    EXPECT_EQ(atomic_read(&d->enable_count), 1) << "a managed enable is taken once";
    // 0x03 claims BARs 0 and 1. Giving BAR 1 back next must also clear its bit in the managed
    // record, or the unbind would release it a second time.
    ASSERT_EQ(pci_request_selected_regions(d, 0x03, "drv"), 0);
    pci_release_region(d, 1);
    ASSERT_EQ(pcim_set_mwi(d), 0);
    // The first change of INTx notes the earlier setting, here enabled, so that the unbind can
    // bring it back.
    pci_intx(d, false);
    pcim_state* state = pcim_state_find(d);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->region_mask, 0x1u);
    EXPECT_TRUE(state->restore_intx && state->orig_intx);

    // Runs the release actions kept for the device. One call gives back the region, clears MWI,
    // allows INTx again and drops the enable, as the checks below show.
    ASSERT_GT(devres_release_device(&d->dev), 0);  // the driver unbinds
    EXPECT_EQ(claim_of(0), nullptr);
    EXPECT_FALSE(command_of(f) & cfg::cmd_invalidate);
    EXPECT_FALSE(command_of(f) & cfg::cmd_intx_disable);
    EXPECT_EQ(atomic_read(&d->enable_count), 0);
}

TEST_F(regions, pinned_device_stays_enabled)
{
    ASSERT_EQ(pcim_enable_device(d), 0);
    // Pinning takes the disable out of the managed release; the rest of the record is still
    // released.
    pcim_pin_device(d);
    ASSERT_GT(devres_release_device(&d->dev), 0);
    EXPECT_EQ(atomic_read(&d->enable_count), 1);
    // Balances the enable by hand, since the release no longer does it.
    pci_disable_device(d);
}

TEST_F(regions, unmanaged_function_has_no_record)
{
    EXPECT_EQ(pcim_state_find(d), nullptr);
    EXPECT_EQ(pcim_set_mwi(d), -ENOMEM);
    // Makes the next allocation fail, so no managed record can be created.
    host::alloc_fail_after = 0;
    EXPECT_EQ(pcim_enable_device(d), -ENOMEM);
    // -1 turns the forced failure off again; left at 0, it would hit later allocations that have
    // nothing to do with this case.
    host::alloc_fail_after = -1;
    // The record is needed before the function is enabled, so the failure leaves no enable behind.
    EXPECT_EQ(atomic_read(&d->enable_count), 0);
}

TEST_F(regions, select_and_find)
{
    // One bit for each matching BAR: 0, 1 and 2 are memory, so 1 | 2 | 4 = 0x07. BAR 4 alone is
    // I/O and gives 0x10.
    EXPECT_EQ(pci_select_bars(d, IORESOURCE_MEM), 0x07);
    EXPECT_EQ(pci_select_bars(d, IORESOURCE_IO), 0x10);
    // Lies wholly within BAR 1, which spans 0xd7100000 to 0xd71fffff; the BAR is found by
    // containment and not by equal bounds.
    resource inside = {.start = 0xd7100100, .end = 0xd71001ff, .flags = IORESOURCE_MEM};
    EXPECT_EQ(pci_find_resource(d, &inside), &d->resource[1]);
    inside.flags = IORESOURCE_IO;
    EXPECT_EQ(pci_find_resource(d, &inside), nullptr) << "another type";
}

TEST_F(regions, parent_window_refuses_prefetchable_for_plain)
{
    resource io_win = {.start = 0x1000, .end = 0x1fff, .flags = IORESOURCE_IO};
    resource mem_win = {.start = 0xc0000000, .end = 0xc0ffffff, .flags = IORESOURCE_MEM};
    resource pref_win = {.start = 0xd0000000, .end = 0xd0ffffff, .flags = IORESOURCE_MEM | IORESOURCE_PREFETCH};
    root.bus.resource[0] = &io_win;
    root.bus.resource[1] = &mem_win;
    // A bus keeps windows in its fixed slots and also in a list; this one goes on the list, so the
    // search has to cover both.
    pci_bus_resource extra = {.res = &pref_win, .flags = 0};
    list_push_back(&extra.list, &root.bus.resources);

    resource plain = {.start = 0xc0001000, .end = 0xc0001fff, .flags = IORESOURCE_MEM};
    resource pref = {.start = 0xd0001000, .end = 0xd0001fff, .flags = IORESOURCE_MEM | IORESOURCE_PREFETCH};
    // Fits the address range of the prefetchable window but is not prefetchable itself, so no
    // window may be returned for it.
    resource misplaced = {.start = 0xd0002000, .end = 0xd0002fff, .flags = IORESOURCE_MEM};
    resource port = {.start = 0x1100, .end = 0x113f, .flags = IORESOURCE_IO};
    EXPECT_EQ(pci_find_parent_resource(d, &plain), &mem_win);
    EXPECT_EQ(pci_find_parent_resource(d, &pref), &pref_win);
    EXPECT_EQ(pci_find_parent_resource(d, &misplaced), nullptr);
    EXPECT_EQ(pci_find_parent_resource(d, &port), &io_win);
    // The node is a local variable, so it must leave the bus's list before this function returns.
    list_unlink(&extra.list);
}

TEST_F(regions, mappings_of_bars_and_configuration_space)
{
    host::console_capture log;
    EXPECT_EQ(pci_ioremap_bar(d, 4), nullptr) << "an I/O BAR";
    EXPECT_TRUE(log.has("can't ioremap BAR 4: [io"));
    void __iomem* bar0 = pci_ioremap_bar(d, 0);
    EXPECT_NE(bar0, nullptr);
    iounmap(bar0);

    device owner{};
    // The release list of a hand-made device has to be initialised before a managed call can add
    // records to it.
    list_init(&owner.devres_head);
    resource io = {.start = 0x7d00, .end = 0x7dff, .flags = IORESOURCE_IO};
    EXPECT_EQ(PTR_ERR(devm_pci_remap_cfg_resource(&owner, nullptr)), -EINVAL);
    EXPECT_EQ(PTR_ERR(devm_pci_remap_cfg_resource(&owner, &io)), -EINVAL);
    EXPECT_EQ(log.count("invalid resource\n"), 2);
    // The configuration window overlaps a BAR that a driver holds: busy.
    ASSERT_EQ(pci_request_region(d, 2, "drv"), 0);
    // Covers exactly the range of BAR 2, which the driver holds at this point.
    resource window = {.start = 0xd7200000, .end = 0xd7200fff, .name = "ecam", .flags = IORESOURCE_MEM};
    EXPECT_EQ(PTR_ERR(devm_pci_remap_cfg_resource(&owner, &window)), -EBUSY);
    EXPECT_TRUE(log.has("can't request region for resource [mem 0xd7200000-0xd7200fff]"));
    // With the driver's claim gone, the same call on the same window succeeds, so the claim was
    // the only obstacle.
    pci_release_region(d, 2);
    void __iomem* cfgspace = devm_pci_remap_cfg_resource(&owner, &window);
    EXPECT_FALSE(IS_ERR(cfgspace));
    EXPECT_NE(claim_of(2), nullptr) << "claimed for the owner";
    // The return value counts the records released. The refused calls before left none behind, or
    // it would be more than 2.
    EXPECT_EQ(devres_release_device(&owner), 2) << "the mapping and the claim";
    EXPECT_EQ(claim_of(2), nullptr);
}

// ---- topology ----

using topology = pm_fixture;

TEST_F(topology, swizzle_to_root)
{
    pci_dev* b = bridge(&root.bus, PCI_DEVFN(0, 0), 1);
    model.add(1, PCI_DEVFN(2, 0), 0x8086, 0x100e);
    pci_dev* d = record(b->subordinate, PCI_DEVFN(2, 0));
    u8 pin = 1;
    EXPECT_EQ(pci_common_swizzle(d, &pin), 0);
    // Pin 1 of device 2 moves on by two places when it crosses the bridge: (1 - 1 + 2) % 4 + 1 =
    // 3. The 0 returned above is the slot of the bridge on the root bus.
    EXPECT_EQ(pin, 3);
    b->ari_enabled = true;
    // With device 0 the pin does not move: (4 - 1 + 0) % 4 + 1 = 4. With device 2 it would have
    // become 2.
    EXPECT_EQ(pci_swizzle_pin(d, 4), 4) << "behind ARI every function is device 0";
}

TEST_F(topology, bus_numbers_depth_and_root_port)
{
    pci_dev* rp = bridge(&root.bus, 0x08, 1);
    pci_dev* up = bridge(rp->subordinate, 0x00, 2);
    pci_dev* dp = bridge(up->subordinate, 0x00, 3);
    model.add(3, 0x00, 0x8086, 0x10d3);
    pci_dev* ep = record(dp->subordinate, 0x00);
    root.bus.busn_res.end = 0;  // the root bus's own range ends where its children take over
    EXPECT_EQ(pci_bus_max_busnr(&root.bus), 3);
    // Counts the levels of buses below the given one: buses 1, 2 and 3 are nested under the root,
    // and the last has none beneath it.
    EXPECT_EQ(pci_bus_tree_depth(&root.bus), 3);
    EXPECT_EQ(pci_bus_tree_depth(dp->subordinate), 0);

    EXPECT_EQ(pci_find_pcie_root_port(ep), nullptr) << "a conventional hierarchy";
    const std::pair<pci_dev*, int> ports[] = {{rp, cfg::exp_type_root_port}, {up, cfg::exp_type_upstream},
                                              {dp, cfg::exp_type_downstream}, {ep, cfg::exp_type_endpoint}};
    for (auto [p, type] : ports) {
        // A capability position other than 0 is what makes a function count as PCI Express, so
        // setting it on all four turns the same tree into an Express hierarchy.
        p->pcie_cap_pos = 0x60;
        // The port type goes in bits 4 to 7 and the capability version, here 2, in the low four
        // bits.
        p->pcie_caps_reg = u16(type << 4 | 2);
    }
    EXPECT_EQ(pci_find_pcie_root_port(ep), rp);
    // The search includes the function it starts from, so a root port is its own answer.
    EXPECT_EQ(pci_find_pcie_root_port(rp), rp);
    rp->pcie_cap_pos = 0;  // a PCI Express tree under a conventional bridge has no root port
    EXPECT_EQ(pci_find_pcie_root_port(ep), nullptr);
}

TEST_F(topology, presence_and_hotplug_ignore)
{
    pci_dev* b = bridge(&root.bus, 0x08, 1);
    model.add(1, 0x00, 0x8086, 0x100e);
    pci_dev* d = record(b->subordinate, 0x00);
    EXPECT_TRUE(pci_device_is_present(d));
    // The modelled function still responds, so this shows that a permanent channel failure alone
    // is enough to answer not present.
    d->channel_state = PCI_CHANNEL_PERM_FAILURE;
    EXPECT_FALSE(pci_device_is_present(d));
    d->channel_state = PCI_CHANNEL_NORMAL;
    // The channel state is normal again, so the answer now depends on the configuration read,
    // which no function answers.
    model.remove(1, 0x00);
    EXPECT_FALSE(pci_device_is_present(d));
    pci_ignore_hotplug(d);
    // The request marks the bridge above as well as the function, and it works although the
    // function no longer responds.
    EXPECT_TRUE(d->hotplug_ignored && b->hotplug_ignored);
}

TEST_F(topology, vga_routing_up_to_root)
{
    pci_dev* upper = bridge(&root.bus, 0x08, 1);
    pci_dev* lower = bridge(upper->subordinate, 0x00, 2);
    pci_model_fn& f = model.add(2, 0x00, 0x1234, 0x1111, 0x030000);
    pci_dev* d = record(lower->subordinate, 0x00);
    // The two flags are independent: one applies the decode bits to the function's command
    // register, the other sets VGA forwarding on each bridge up to the root.
    ASSERT_EQ(pci_vga_decode_set(d, true, cfg::cmd_io | cfg::cmd_memory,
                                 PCI_VGA_STATE_CHANGE_DECODES | PCI_VGA_STATE_CHANGE_BRIDGE),
              0);
    EXPECT_EQ(command_of(f) & (cfg::cmd_io | cfg::cmd_memory), cfg::cmd_io | cfg::cmd_memory);
    for (pci_dev* b : {upper, lower})
        EXPECT_TRUE(fn_of(b).get16(cfg::bridge_control) & cfg::bridge_ctl_vga);
    // Passes 0 for the decode bits but only the bridge flag, so forwarding goes off on both
    // bridges while the function goes on decoding.
    ASSERT_EQ(pci_vga_decode_set(d, false, 0, PCI_VGA_STATE_CHANGE_BRIDGE), 0);
    for (pci_dev* b : {upper, lower})
        EXPECT_FALSE(fn_of(b).get16(cfg::bridge_control) & cfg::bridge_ctl_vga);
    EXPECT_TRUE(command_of(f) & cfg::cmd_io) << "decodes untouched without the flag";
}

TEST_F(topology, io_space_cannot_be_mapped)
{
    resource io = {.start = 0, .end = 0xffff, .flags = IORESOURCE_IO};
    device owner{};
    list_init(&owner.devres_head);
    EXPECT_EQ(pci_remap_iospace(&io, 0xe1000000), -ENODEV);
    // The managed form passes on the error of the plain one and must not keep a record for a
    // mapping that was never made.
    EXPECT_EQ(devm_pci_remap_iospace(&owner, &io, 0xe1000000), -ENODEV);
    EXPECT_TRUE(list_empty(&owner.devres_head)) << "the record is freed again";
    EXPECT_EQ(pci_set_pcie_reset_state(nullptr, 0), -EINVAL);
}

}  // namespace
}  // namespace varnu::test
