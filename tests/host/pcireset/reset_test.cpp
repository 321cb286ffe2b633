// Function, bus and slot resets: which method applies, the waits around them, and the save,
// quiesce, restore and driver notification that wrap them.
#include <varnu/device.h>

#include "reset_fixture.h"

namespace varnu::test {
namespace {

// These cases run the function, bus and slot reset entry points against modelled PCI functions and
// judge them by return codes, register contents, the log and recorded sleeps. Write hooks on the
// model stand in for hardware: they notice the bit that starts a reset, put the function back to
// its snapshot or count the event. Sleeps advance jiffies and return at once, so a wait of a
// minute costs no real time and its length can be read from sleep_log(). Table cases build a new
// model per row, so registers and quirks of one row cannot leak into the next. Where a restore is
// checked, the snapshot must be taken before the registers are programmed, or the reset would have
// nothing to lose.
constexpr u8 DEVFN = PCI_DEVFN(4, 0);
constexpr int EXP = 0x40;
constexpr int PM = 0x80;
constexpr int AF = 0x90;

struct ResetTest : pci_topology {
    // A PCI Express endpoint that resets to its snapshot when an FLR is started and then
    // reads all-ones for `unready` polls.
    pci_model_fn& flr_endpoint(u8 bus, u8 devfn, int unready = 0)
    {
        pci_model_fn& fn = model.add(bus, devfn, 0x8086, 0x10f5, 0x020000, cfg::header_type_normal, pci_ext_space::full);
        model.bar(fn, 0, pci_bar_type::mem32, 0x4000);
        model.pcie_cap(fn, EXP, cfg::exp_type_endpoint, 2, false, cfg::exp_devcap_flr);
        // The snapshot comes after the BAR and the capability are in place, so a reset clears what
        // a test programs later but leaves the function with both.
        fn.snapshot();
        // With `unready` at 0 the read hook installed here never fills the header with ones, so
        // the first readiness poll succeeds.
        fn.on_write([this, unready](pci_model_fn& f, int where, int, u32, u32 val) {
            if (where == EXP + cfg::exp_devctl && (val & cfg::exp_devctl_bcr_flr)) {
                flrs++;
                f.reset_state();
                unready_for(f, unready);
            }
        });
        return fn;
    }

    // Counts FLRs started on functions made by flr_endpoint(); a value still at 0 shows that a
    // refused reset never reached the hardware.
    int flrs = 0;
};

// ---- waits ----

TEST_F(ResetTest, ReadinessWaitDoublesItsSleepsAndReportsLongWaits)
{
    // One row gives the number of failed polls, the expected return value, the lines that must be
    // logged and how many "; waiting" lines there are in total.
    struct Case {
        int unready_polls;
        int result;
        std::vector<std::string> lines;
        int waiting_lines;
    };
    // After n failed polls the sleeps add up to 1 + 2 + 4 + ... = 2^n - 1 ms: 9 polls give 511, 10
    // give 1023, 16 give 65535. A poll that fails with 1023 ms or more behind it logs a waiting
    // line, so the last row has six of them, at 1023, 2047, 4095, 8191, 16383 and 32767 ms, before
    // the seventeenth poll gives up.
    const Case cases[] = {
        {0, 0, {}, 0},
        {9, 0, {}, 0},  // 511 ms
        {10, 0, {"ready 1023ms after FLR"}, 0},
        {11, 0, {"not ready 1023ms after FLR; waiting", "ready 2047ms after FLR"}, 1},
        {1000, -ENOTTY, {"not ready 32767ms after FLR; waiting", "not ready 65535ms after FLR; giving up"}, 6},
    };
    for (const Case& c : cases) {
        pci_model m;
        pci_model_bus b(m, 0);
        pci_model_fn& fn = m.add(0, DEVFN, 1, 2);
        auto dev = pci_model_dev(m, &b.bus, DEVFN);
        // The all-ones reads start once the record exists, so building it can neither see them nor
        // use up any of the polls.
        unready_for(fn, c.unready_polls);
        log.clear();
        sleep_log().clear();
        EXPECT_EQ(pci_dev_wait_ready(dev.get(), "FLR"), c.result) << c.unready_polls;
        for (const std::string& line : c.lines)
            EXPECT_TRUE(log.has(line)) << c.unready_polls << ": " << log.text();
        EXPECT_EQ(log.count("; waiting"), c.waiting_lines) << log.text();
        // Waits below 1023 ms must be silent, so a quick reset leaves no trace in the kernel log.
        if (c.lines.empty())
            EXPECT_EQ(log.text(), "");
        // There is one sleep per failed poll, capped at 16: the row with 1000 unready polls stops
        // after the sleep that brings the total to 65535 ms.
        EXPECT_EQ(sleep_log().size(), size_t(std::min(c.unready_polls, 16)));
    }
}

TEST_F(ResetTest, PendingTransactionsAreWaitedForFourReadsThenTheFlrGoesAhead)
{
    pci_model_fn& fn = flr_endpoint(0, DEVFN);
    // Set straight in the model after the snapshot, so the pending bit stays on through every read
    // of the first wait.
    fn.set16(EXP + cfg::exp_devsta, cfg::exp_devsta_trpnd);  // never drains
    pci_dev* dev = dev_on(&root.bus, DEVFN);
    EXPECT_FALSE(pci_wait_for_pending_transaction(dev));
    // Four reads with 100, 200 and 400 ms between them.
    ASSERT_EQ(sleep_log().size(), 3u);
    // The shift gives 100, 200 and 400 ms. The check is a lower bound, since a sleep may be
    // rounded up by a tick but must not be shorter than asked.
    for (int i = 0; i < 3; i++)
        EXPECT_GE(sleep_log()[i], long(__msecs_to_jiffies(100u << i))) << i;

    // Emptied so that the timeout message checked below has to come from pcie_flr() and not from
    // the direct wait above.
    log.clear();
    EXPECT_EQ(pcie_flr(dev), 0);
    EXPECT_EQ(flrs, 1);
    EXPECT_TRUE(log.has("timed out waiting for pending transaction; performing function level reset anyway"));
}

TEST_F(ResetTest, FlrWaitsForTheFunctionUnlessItHasImmediateReadiness)
{
    // Both rows make the function unready for three polls after the FLR; the difference lies in
    // the immediate_ready flag.
    for (bool immediate : {false, true}) {
        pci_model m;
        pci_model_bus b(m, 0);
        int flr = 0;
        pci_model_fn& fn = m.add(0, DEVFN, 1, 2, 0, cfg::header_type_normal, pci_ext_space::full);
        m.pcie_cap(fn, EXP, cfg::exp_type_endpoint, 2, false, cfg::exp_devcap_flr);
        // The hook is local because this function lives in the row's own model, while
        // flr_endpoint() adds to the fixture's model.
        fn.on_write([&flr](pci_model_fn& f, int where, int, u32, u32 val) {
            if (where == EXP + cfg::exp_devctl && (val & cfg::exp_devctl_bcr_flr)) {
                flr++;
                unready_for(f, 3);
            }
        });
        auto dev = pci_model_dev(m, &b.bus, DEVFN);
        dev->immediate_ready = immediate;
        sleep_log().clear();
        ASSERT_TRUE(pcie_has_flr(dev.get()));
        EXPECT_EQ(pcie_flr(dev.get()), 0);
        EXPECT_EQ(flr, 1);
        // Had the function been polled, the first all-ones answer would have caused a 1 ms sleep.
        // An empty log therefore shows that both the fixed delay and the poll were skipped.
        if (immediate) {
            EXPECT_TRUE(sleep_log().empty());
        } else {
            // 100 ms first, then the readiness polls: 1, 2 and 4 ms.
            ASSERT_EQ(sleep_log().size(), 4u);
            EXPECT_GE(sleep_log()[0], long(__msecs_to_jiffies(100)));
        }
    }
}

TEST_F(ResetTest, TheAdvancedFeaturesFlrWaitsForPendingTransactionsThenStarts)
{
    pci_model_fn& fn = model.add(0, DEVFN, 1, 2);
    model.cap(fn, AF, cfg::cap_id_af, 6);
    // Both bits are needed: without the transactions-pending capability the method is refused, as
    // the probe table below shows.
    fn.set8(AF + cfg::af_cap, cfg::af_cap_tp | cfg::af_cap_flr);
    fn.set8(AF + cfg::af_status, 0x01);  // a transaction that never completes
    std::vector<u8> ctrl;
    // Byte writes to the control register are collected, so the comparison below also fails if the
    // reset is started twice or other bits are set along with it.
    fn.on_write([&ctrl](pci_model_fn&, int where, int size, u32, u32 val) {
        if (where == AF + cfg::af_ctrl && size == 1)
            ctrl.push_back(u8(val));
    });
    pci_dev* dev = dev_on(&root.bus, DEVFN);
    EXPECT_EQ(pci_af_function_reset(dev, false), 0);
    EXPECT_EQ(ctrl, (std::vector<u8>{cfg::af_ctrl_flr}));
    EXPECT_TRUE(log.has("timed out waiting for pending transaction; performing AF function level reset anyway"));
    // Three waits for the pending bit, then 100 ms before the readiness poll.
    ASSERT_EQ(sleep_log().size(), 4u);
    // Index 3 is the fourth sleep. This function answers its first readiness poll, so no poll
    // sleep follows.
    EXPECT_GE(sleep_log()[3], long(__msecs_to_jiffies(100)));
}

// ---- which method applies ----

TEST_F(ResetTest, TheProbeFindsAMethodOrAnswersNotApplicable)
{
    // Each kind is one set of capabilities given to the function, chosen so that at most one reset
    // method can apply.
    enum class kind { plain, flr, af_full, af_flr_only, pm, pm_no_soft_reset };
    struct Case {
        const char* name;
        kind k;
        u16 quirks;
        int result;
    };
    // PCI_QUIRK_NO_FLR rules out the Advanced Features reset as well as the PCI Express one.
    // No_Soft_Reset means the function keeps its state on the way from D3hot to D0, so the round
    // trip would reset nothing.
    const Case cases[] = {
        {"nothing", kind::plain, 0, -ENOTTY},
        {"FLR", kind::flr, 0, 0},
        {"FLR forbidden", kind::flr, PCI_QUIRK_NO_FLR, -ENOTTY},
        {"AF FLR", kind::af_full, 0, 0},
        {"AF without pending bit", kind::af_flr_only, 0, -ENOTTY},
        {"AF forbidden", kind::af_full, PCI_QUIRK_NO_FLR, -ENOTTY},
        {"D3hot round trip", kind::pm, 0, 0},
        {"No_Soft_Reset", kind::pm_no_soft_reset, 0, -ENOTTY},
        {"PM reset forbidden", kind::pm, PCI_QUIRK_NO_PM_RESET, -ENOTTY},
    };
    for (const Case& c : cases) {
        pci_model m;
        pci_model_bus b(m, 0);
        pci_model_fn& fn = m.add(0, DEVFN, 1, 2, 0, cfg::header_type_normal, pci_ext_space::full);
        switch (c.k) {
        case kind::plain: break;
        case kind::flr: m.pcie_cap(fn, EXP, cfg::exp_type_endpoint, 2, false, cfg::exp_devcap_flr); break;
        case kind::af_full:
        case kind::af_flr_only:
            m.cap(fn, AF, cfg::cap_id_af, 6);
            fn.set8(AF + cfg::af_cap, c.k == kind::af_full ? cfg::af_cap_tp | cfg::af_cap_flr : cfg::af_cap_flr);
            break;
        case kind::pm:
        case kind::pm_no_soft_reset:
            m.pm_cap(fn, PM);
            if (c.k == kind::pm_no_soft_reset)
                fn.set16(PM + cfg::pm_ctrl, cfg::pm_ctrl_no_soft_reset);
            break;
        }
        auto dev = pci_model_dev(m, &b.bus, DEVFN);
        // Set after the record is built and before the probe, which has to take the quirk into
        // account.
        dev->quirk_flags = c.quirks;
        // The count is taken after the capabilities are set up, so a difference after the probe
        // can come from the probe alone.
        int writes = fn.writes;
        EXPECT_EQ(pci_reset_method_probe(dev.get()), c.result) << c.name;
        EXPECT_EQ(fn.writes, writes) << c.name << ": a probe changes nothing";
    }
}

TEST_F(ResetTest, ASecondaryBusResetIsOnlyForAFunctionAloneOnItsBus)
{
    model.add_bridge(0, PCI_DEVFN(1, 0));
    pci_dev* bridge = dev_on(&root.bus, PCI_DEVFN(1, 0));
    pci_bus* bus1 = bus_behind(bridge, 1);
    model.add(1, PCI_DEVFN(0, 0), 1, 2);
    pci_dev* lone = dev_on(bus1, PCI_DEVFN(0, 0));
    model.add(0, DEVFN, 1, 2);
    pci_dev* on_root = dev_on(&root.bus, DEVFN);

    // The second argument asks for a probe: the answer is given without resetting the bus.
    EXPECT_EQ(pci_lone_device_bus_reset(lone, true), 0);
    // A root bus has no bridge above it whose control bit could reset it.
    EXPECT_EQ(pci_lone_device_bus_reset(on_root, true), -ENOTTY);
    EXPECT_EQ(pci_lone_device_bus_reset(bridge, true), -ENOTTY);  // has a bus behind it
    lone->quirk_flags = PCI_QUIRK_NO_BUS_RESET;
    EXPECT_EQ(pci_lone_device_bus_reset(lone, true), -ENOTTY);
    // Cleared so that the refusals below are caused by the second function and not by the quirk.
    lone->quirk_flags = 0;

    model.add(1, PCI_DEVFN(0, 1), 1, 3);
    dev_on(bus1, PCI_DEVFN(0, 1));
    EXPECT_EQ(pci_lone_device_bus_reset(lone, true), -ENOTTY);
    // The real reset makes the same check as the probe, so a caller that skips the probe still
    // cannot reset the neighbour.
    EXPECT_EQ(pci_lone_device_bus_reset(lone, false), -ENOTTY);
}

TEST_F(ResetTest, TheSecondaryBusResetPulsesTheBridgeControlBit)
{
    pci_model_fn& bfn = model.add_bridge(0, PCI_DEVFN(1, 0));
    std::vector<u16> ctl;
    // The register is read back after the write, so the list holds what the bridge stored and not
    // the value that was passed in.
    bfn.on_write([&ctl](pci_model_fn& f, int where, int size, u32, u32) {
        if (where == cfg::bridge_control && size == 2)
            ctl.push_back(f.get16(cfg::bridge_control));
    });
    pci_dev* bridge = dev_on(&root.bus, PCI_DEVFN(1, 0));
    pci_bus* bus1 = bus_behind(bridge, 1);
    model.add(1, 0, 1, 2);
    pci_dev* lone = dev_on(bus1, 0);
    EXPECT_EQ(pci_lone_device_bus_reset(lone, false), 0);
    // Exactly two writes are expected, bit set and then bit clear. A missing second write would
    // leave the bus behind the bridge in reset.
    ASSERT_EQ(ctl.size(), 2u);
    EXPECT_TRUE(ctl[0] & cfg::bridge_ctl_bus_reset);
    EXPECT_FALSE(ctl[1] & cfg::bridge_ctl_bus_reset);
}

TEST_F(ResetTest, ThePowerManagementResetGoesThroughD3hotAndBack)
{
    pci_model_fn& fn = model.add(0, DEVFN, 1, 2);
    model.pm_cap(fn, PM);
    // Holds the power state field after each write to the PM control register, with the other bits
    // masked off.
    std::vector<u16> states;
    fn.on_write([&states](pci_model_fn& f, int where, int, u32, u32) {
        if (where == PM + cfg::pm_ctrl)
            states.push_back(f.get16(PM + cfg::pm_ctrl) & cfg::pm_ctrl_state_mask);
    });
    pci_dev* dev = dev_on(&root.bus, DEVFN);
    dev->d3hot_delay_ms = 10;
    // The round trip has to start from D0. With the record in D3hot the reset is refused before
    // any write to the control register.
    dev->power_state = PCI_D3hot;
    EXPECT_EQ(pci_pm_d3_reset(dev, false), -EINVAL);
    EXPECT_TRUE(states.empty());
    dev->power_state = PCI_D0;
    EXPECT_EQ(pci_pm_d3_reset(dev, false), 0);
    EXPECT_EQ(states, (std::vector<u16>{PCI_D3hot, PCI_D0}));
    ASSERT_EQ(sleep_log().size(), 2u);  // the settle time after each transition
    EXPECT_GE(sleep_log()[0], long(__msecs_to_jiffies(10)));
}

// ---- function resets ----

int prepared;
int done;
// The lambdas capture nothing, so they convert to plain function pointers and have to count in
// namespace-level variables. A test that uses them clears both counters first.
const pci_error_hooks counting_hooks = {
    .reset_prepare = [](pci_dev*) { prepared++; },
    .reset_done = [](pci_dev*) { done++; },
};

TEST_F(ResetTest, AFunctionResetRestoresWhatTheDriverSetUpAndTellsTheDriver)
{
    prepared = done = 0;
    pci_model_fn& fn = flr_endpoint(0, DEVFN, 2);
    pci_dev* dev = dev_on(&root.bus, DEVFN);
    // Without these buffers there is no place to keep the PCI Express registers, and the Device
    // Control value checked below could not come back.
    pci_cap_save_buffers_alloc(dev);
    pci_driver drv{};
    drv.error_hooks = &counting_hooks;
    dev->driver = &drv;
    ASSERT_EQ(pci_reset_method_probe(dev), 0);
    // The reset entry points go by this flag instead of probing again, so the test sets it by hand
    // after the probe has succeeded.
    dev->reset_capable = true;
    // These values are written after the snapshot, so finding them again after the FLR shows that
    // they were saved and restored.
    pci_write_config_dword(dev, cfg::bar0, 0xe0004000);
    pci_write_config_word(dev, cfg::command, cfg::cmd_memory | cfg::cmd_master);
    pcie_capability_write_word(dev, cfg::exp_devctl, 0x2010);

    std::vector<u16> commands;
    // Added after the set-up writes, so the first entry is the reset's own. It works alongside the
    // hook from flr_endpoint(), which goes on counting.
    fn.on_write([&commands](pci_model_fn& f, int where, int, u32, u32) {
        if (where == cfg::command)
            commands.push_back(f.get16(cfg::command));
    });
    EXPECT_EQ(pci_reset_function(dev), 0);
    EXPECT_EQ(flrs, 1);
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(fn.get32(cfg::bar0), 0xe0004000u);
    EXPECT_EQ(fn.get16(cfg::command), cfg::cmd_memory | cfg::cmd_master);
    EXPECT_EQ(fn.get16(EXP + cfg::exp_devctl), 0x2010);
    // Decoding and mastering were off, INTx masked, while the function was reset.
    ASSERT_FALSE(commands.empty());
    // An exact match on the first write: memory, I/O and mastering go off in the same write that
    // masks INTx, with no step in between.
    EXPECT_EQ(commands.front(), cfg::cmd_intx_disable);
    // The locks were released.
    EXPECT_EQ(pci_try_reset_function(dev), 0);
    // A second FLR is possible only if the first reset gave back both the device lock and the
    // configuration access block.
    EXPECT_EQ(flrs, 2);
}

TEST_F(ResetTest, AFunctionWithoutAResetMethodIsNotTouched)
{
    pci_model_fn& fn = model.add(0, DEVFN, 1, 2);
    pci_dev* dev = dev_on(&root.bus, DEVFN);
    ASSERT_EQ(pci_reset_method_probe(dev), -ENOTTY);
    // Taken after the probe, whose own reads do not count. The three calls below must refuse
    // without a single configuration access.
    int reads = fn.reads, writes = fn.writes;
    EXPECT_EQ(pci_reset_function(dev), -ENOTTY);
    EXPECT_EQ(pci_reset_function_locked(dev), -ENOTTY);
    EXPECT_EQ(pci_try_reset_function(dev), -ENOTTY);
    EXPECT_EQ(fn.reads, reads);
    EXPECT_EQ(fn.writes, writes);
}

TEST_F(ResetTest, TryResetGivesUpOnABusyLock)
{
    flr_endpoint(0, DEVFN);
    pci_dev* dev = dev_on(&root.bus, DEVFN);
    dev->reset_capable = true;
    // The test holds the lock itself, so a blocking reset would never return here; the try variant
    // has to report -EAGAIN.
    device_lock(&dev->dev);
    EXPECT_EQ(pci_try_reset_function(dev), -EAGAIN);
    device_unlock(&dev->dev);
    EXPECT_EQ(flrs, 0);
    // The configuration block taken first was given back.
    EXPECT_TRUE(pci_cfg_access_trylock(dev));
    // The trylock above took the block when it succeeded, so it has to be given back.
    pci_cfg_access_unlock(dev);
}

// ---- bus and slot resets ----

TEST_F(ResetTest, ABusResetRestoresEveryFunctionOnTheBus)
{
    model.add_bridge(0, PCI_DEVFN(1, 0));
    pci_dev* bridge = dev_on(&root.bus, PCI_DEVFN(1, 0));
    pci_bus* bus1 = bus_behind(bridge, 1);
    pci_model_fn* fns[2];
    pci_dev* devs1[2];
    for (int i = 0; i < 2; i++) {
        fns[i] = &model.add(1, PCI_DEVFN(0, i), 1, 2);
        model.bar(*fns[i], 0, pci_bar_type::mem32, 0x1000);
        // Taken while the BAR is still unprogrammed, so a bus reset loses the address written
        // below.
        fns[i]->snapshot();
        devs1[i] = dev_on(bus1, PCI_DEVFN(0, i));
        // Gives 0xe0000000 and 0xe0001000. Different values would reveal one function being
        // restored from the other's saved state.
        pci_write_config_dword(devs1[i], cfg::bar0, 0xe0000000 + 0x1000 * i);
    }
    // The bridge's reset bit resets everything behind it.
    model.find(0, PCI_DEVFN(1, 0))->on_write([&fns](pci_model_fn& f, int where, int, u32, u32) {
        // Acts when the stored bit is set, so the write that ends the pulse does not reset the
        // functions a second time.
        if (where == cfg::bridge_control && (f.get16(cfg::bridge_control) & cfg::bridge_ctl_bus_reset))
            for (pci_model_fn* fn : fns)
                fn->reset_state();
    });
    EXPECT_EQ(pci_probe_reset_bus(bus1), 0);
    EXPECT_EQ(pci_probe_reset_bus(&root.bus), -ENOTTY);  // no bridge above a root bus
    EXPECT_EQ(pci_reset_bus(devs1[0]), 0);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(fns[i]->get32(cfg::bar0), 0xe0000000u + 0x1000 * i) << i;

    // One function's lock is busy: nothing is reset, and nothing stays locked.
    pci_write_config_dword(devs1[0], cfg::bar0, 0xe0008000);
    // The second function's lock is held, so a lock already taken on the first must be released
    // when the attempt fails.
    device_lock(&devs1[1]->dev);
    EXPECT_EQ(pci_reset_bus(devs1[0]), -EAGAIN);
    device_unlock(&devs1[1]->dev);
    EXPECT_EQ(fns[0]->get32(cfg::bar0), 0xe0008000u);
    EXPECT_TRUE(device_trylock(&devs1[0]->dev));
    device_unlock(&devs1[0]->dev);

    // One function with the quirk blocks the reset for the whole bus, even when it is asked for
    // through its neighbour.
    devs1[1]->quirk_flags = PCI_QUIRK_NO_BUS_RESET;
    EXPECT_EQ(pci_probe_reset_bus(bus1), -ENOTTY);
    EXPECT_EQ(pci_reset_bus(devs1[0]), -ENOTTY);
}

int slot_resets;
int slot_probes;
// One callback serves both the probe and the reset, and the flag picks the counter, so a probe
// that really reset the slot would show up.
const hotplug_slot_ops counting_slot_ops = {
    .reset_slot = [](hotplug_slot*, bool probe) {
        (probe ? slot_probes : slot_resets)++;
        return 0;
    },
};

TEST_F(ResetTest, ASlotResetUsesTheHotplugControllerForAFunctionAloneInItsSlot)
{
    slot_resets = slot_probes = 0;
    hotplug_slot hp{&counting_slot_ops, nullptr};
    pci_slot slot{};
    slot.bus = &root.bus;
    slot.hotplug = &hp;
    slot.number = 4;
    model.add(0, DEVFN, 1, 2);
    pci_dev* dev = dev_on(&root.bus, DEVFN);
    dev->slot = &slot;

    EXPECT_EQ(pci_slot_function_reset(dev, true), 0);
    EXPECT_EQ(slot_probes, 1);
    EXPECT_EQ(pci_slot_function_reset(dev, false), 0);
    EXPECT_EQ(slot_resets, 1);
    // The root bus cannot be reset through a bridge, so success here depends on the slot being
    // tried.
    EXPECT_EQ(pci_reset_bus(dev), 0);  // the slot path: probe, then the reset
    EXPECT_EQ(slot_resets, 2);

    // An operations table without a reset_slot callback answers -ENOTTY instead of calling through
    // a null pointer.
    hotplug_slot_ops no_reset{};
    hp.ops = &no_reset;
    EXPECT_EQ(pci_hotplug_slot_reset(&slot, true), -ENOTTY);
    // Put back so that the refusals below are caused by the second function.
    hp.ops = &counting_slot_ops;

    // DEVFN + 1 is function 1 of the same device, so the two share the slot and a slot reset would
    // hit both.
    model.add(0, DEVFN + 1, 1, 3);
    pci_dev* mate = dev_on(&root.bus, DEVFN + 1);
    mate->slot = &slot;
    EXPECT_EQ(pci_slot_function_reset(dev, true), -ENOTTY);
    // The whole-slot probe looks at every function in the slot, so the quirk on the second one is
    // enough to refuse it.
    mate->quirk_flags = PCI_QUIRK_NO_BUS_RESET;
    EXPECT_EQ(pci_probe_reset_slot(&slot), -ENOTTY);
}

}  // namespace
}  // namespace varnu::test
