// Power states from the PM capability alone: set-up, transitions and their refusals, the
// BARs a soft reset loses, target states for sleep, wake-up arming, the PME poll and the
// bridge D3 policy.
#include "pm_fixture.h"

#include <varnu/jiffies.h>
#include <varnu/slab.h>

#include "../../../drivers/pci/pm.h"

namespace varnu::test {
namespace {

namespace cfg = pcicfg;

constexpr u16 pmc_v3 = 0x0003;
constexpr u16 pmc_d1 = cfg::pm_cap_d1;
constexpr u16 pmc_d2 = cfg::pm_cap_d2;
constexpr u16 pme_from(unsigned states) { return u16(states << cfg::pm_cap_pme_shift); }

using pm_setup = pm_fixture;

TEST_F(pm_setup, reads_support_and_pme_states)
{
    host::console_capture log;
    pci_model_fn& f = model.add(0, 0x08, 0x8086, 0x100e);
    model.pm_cap(f, 0x40, pmc_v3 | pmc_d1 | pmc_d2 | pme_from(0x19));
    // A PME left pending and enabled by firmware.
    f.set16(0x40 + cfg::pm_ctrl, cfg::pm_ctrl_pme_status | cfg::pm_ctrl_pme_enable);
    f.set16(cfg::status, f.get16(cfg::status) | cfg::status_imm_ready);
    pci_dev* d = record(&root.bus, 0x08);
    pci_pm_cap_init(d);

    EXPECT_EQ(d->pm_cap_pos, 0x40);
    EXPECT_TRUE(d->d1_usable);
    EXPECT_TRUE(d->d2_usable);
    EXPECT_EQ(d->pme_states, 0x19);
    EXPECT_TRUE(d->pme_polled);
    EXPECT_TRUE(d->dev.power.wake_capable);
    EXPECT_TRUE(d->dev.power.async_suspend);
    EXPECT_TRUE(d->d3cold_user_allowed);
    EXPECT_TRUE(d->immediate_ready);
    EXPECT_EQ(d->d3hot_delay_ms, 10u);
    EXPECT_EQ(d->d3cold_delay_ms, 100u);
    EXPECT_EQ(pmcsr(d) & (cfg::pm_ctrl_pme_status | cfg::pm_ctrl_pme_enable), 0) << "PME disarmed and cleared";
    EXPECT_TRUE(log.has("supports D1 D2\n"));
    EXPECT_TRUE(log.has("PME# supported from D0 D3hot D3cold\n"));
}

TEST_F(pm_setup, no_capability_leaves_no_pm)
{
    model.add(0, 0x08, 0x8086, 0x100e);
    pci_dev* d = record(&root.bus, 0x08);
    d->wake_armed = true;
    pci_pm_cap_init(d);
    EXPECT_EQ(d->pm_cap_pos, 0);
    EXPECT_FALSE(d->wake_armed);
    EXPECT_EQ(pci_set_power_state(d, PCI_D0), 0);
}

class unsupported_version : public pm_fixture, public ::testing::WithParamInterface<u16> {};

TEST_P(unsupported_version, leaves_device_without_pm)
{
    host::console_capture log;
    pci_model_fn& f = model.add(0, 0x08, 0x8086, 0x100e);
    model.pm_cap(f, 0x40, u16(GetParam() | pmc_d1 | pme_from(0x08)));
    pci_dev* d = record(&root.bus, 0x08);
    pci_pm_cap_init(d);
    EXPECT_EQ(d->pm_cap_pos, 0);
    EXPECT_EQ(d->pme_states, 0);
    EXPECT_TRUE(log.has("unsupported PM cap regs version (" + std::to_string(GetParam()) + ")\n"));
    // As nothing manages its power, the function counts as in D0 after a refused sleep.
    d->power_state = PCI_POWER_UNKNOWN;
    EXPECT_EQ(pci_set_power_state(d, PCI_D3hot), -EIO);
    EXPECT_EQ(d->power_state, PCI_D0);
    EXPECT_EQ(f.get16(0x40 + cfg::pm_ctrl) & cfg::pm_ctrl_state_mask, 0);
}

INSTANTIATE_TEST_SUITE_P(versions, unsupported_version, ::testing::Values(u16(4), u16(7)));

TEST_F(pm_setup, d1d2_forbidden_on_upstream_bridge)
{
    host::console_capture log;
    pci_dev* b = bridge(&root.bus, 0x08, 1);
    b->d1d2_forbidden = true;
    pci_dev* d = pm_function(b->subordinate, 0x00, pmc_v3 | pmc_d1 | pmc_d2);
    EXPECT_FALSE(d->d1_usable);
    EXPECT_FALSE(d->d2_usable);
    EXPECT_FALSE(log.has("supports"));
    u16 before = pmcsr(d);
    EXPECT_EQ(pci_set_power_state(d, PCI_D1), 0) << "a forbidden D1 is silently skipped";
    EXPECT_EQ(pmcsr(d), before);
    EXPECT_EQ(d->power_state, PCI_D0);
}

// ---- transitions ----

struct transition_case {
    const char* name;
    u16 pmc;
    int from;  // also written into PMCSR
    int to;
    int rc;
    int state_after;
};

const transition_case transition_cases[] = {
    {"d0_to_d3hot", pmc_v3, PCI_D0, PCI_D3hot, 0, PCI_D3hot},
    {"d3cold_ends_in_d3hot", pmc_v3, PCI_D0, PCI_D3cold, 0, PCI_D3hot},
    {"d3hot_to_d0", pmc_v3, PCI_D3hot, PCI_D0, 0, PCI_D0},
    {"d0_to_d2", pmc_v3 | pmc_d2, PCI_D0, PCI_D2, 0, PCI_D2},
    {"d1_to_d2_deeper", pmc_v3 | pmc_d1 | pmc_d2, PCI_D1, PCI_D2, 0, PCI_D2},
    {"d1_unsupported", pmc_v3, PCI_D0, PCI_D1, -EIO, PCI_D0},
    {"d2_unsupported", pmc_v3 | pmc_d1, PCI_D0, PCI_D2, -EIO, PCI_D0},
    {"d3hot_to_d1_invalid", pmc_v3 | pmc_d1, PCI_D3hot, PCI_D1, -EINVAL, PCI_D3hot},
    {"d2_to_d1_invalid", pmc_v3 | pmc_d1 | pmc_d2, PCI_D2, PCI_D1, -EINVAL, PCI_D2},
};

class transition : public pm_fixture, public ::testing::WithParamInterface<transition_case> {};

TEST_P(transition, ends_in_state)
{
    const transition_case& c = GetParam();
    host::console_capture log;
    pci_dev* d = pm_function(&root.bus, 0x08, c.pmc);
    fn_of(d).set16(0x40 + cfg::pm_ctrl, u16(c.from));
    d->power_state = c.from;
    EXPECT_EQ(pci_set_power_state(d, c.to), c.rc);
    EXPECT_EQ(d->power_state, c.state_after);
    EXPECT_EQ(pmcsr(d) & cfg::pm_ctrl_state_mask, c.state_after);
    EXPECT_EQ(log.has("invalid power transition (from state " + std::to_string(c.from) + " to " +
                      std::to_string(c.to) + ")"),
              c.rc == -EINVAL);
}

INSTANTIATE_TEST_SUITE_P(states, transition, ::testing::ValuesIn(transition_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(pm_setup, same_state_and_no_d3_quirk_write_nothing)
{
    pci_dev* d = pm_function(&root.bus, 0x08, pmc_v3);
    pci_model_fn& f = fn_of(d);
    f.writes = 0;
    EXPECT_EQ(pci_set_power_state(d, PCI_D0), 0);
    d->quirk_flags |= PCI_QUIRK_NO_D3;
    EXPECT_EQ(pci_set_power_state(d, PCI_D3hot), 0);
    EXPECT_EQ(pci_set_power_state(d, PCI_D3cold), 0);
    EXPECT_EQ(f.writes, 0);
    EXPECT_EQ(d->power_state, PCI_D0);
}

TEST_F(pm_setup, refusal_is_reported_and_succeeds)
{
    host::console_capture log;
    pci_dev* d = pm_function(&root.bus, 0x08, pmc_v3);
    fn_of(d).set_wmask(0x40 + cfg::pm_ctrl, 2, cfg::pm_ctrl_pme_enable);  // the state field sticks at D0
    EXPECT_EQ(pci_set_power_state(d, PCI_D3hot), 0);
    EXPECT_EQ(d->power_state, PCI_D0);
    EXPECT_TRUE(log.has("Refused to change power state, currently in D0\n"));
}

TEST_F(pm_setup, d3hot_settles_for_the_larger_delay)
{
    pci_dev* d = pm_function(&root.bus, 0x08, pmc_v3 | pmc_d2);
    pci_min_d3_delay = 40;
    ASSERT_EQ(pci_set_power_state(d, PCI_D3hot), 0);
    long floor = slept_ticks;
    EXPECT_GE(floor, long(__msecs_to_jiffies(40)));
    slept_ticks = 0;
    pci_min_d3_delay = 0;
    d->d3hot_delay_ms = 200;
    ASSERT_EQ(pci_set_power_state(d, PCI_D0), 0);
    EXPECT_GE(slept_ticks, long(__msecs_to_jiffies(200)));
    EXPECT_GT(slept_ticks, floor);
    slept_ticks = 0;
    ASSERT_EQ(pci_set_power_state(d, PCI_D2), 0);
    EXPECT_EQ(slept_ticks, 0) << "D2 waits busily, never sleeps";
    d->d3hot_delay_ms = 0;
    ASSERT_EQ(pci_set_power_state(d, PCI_D3hot), 0);
    EXPECT_EQ(slept_ticks, 0) << "no settle time: no sleep";
}

// A function that went through D3hot without No_Soft_Reset comes back with its BARs cleared.
struct soft_reset_case {
    const char* name;
    u16 pmcsr_in_d3;
    bool bars_restored;
};

const soft_reset_case soft_reset_cases[] = {
    {"reset_lost_bars", PCI_D3hot, true},
    {"no_soft_reset_kept_them", PCI_D3hot | cfg::pm_ctrl_no_soft_reset, false},
};

class leaving_d3hot : public pm_fixture, public ::testing::WithParamInterface<soft_reset_case> {};

TEST_P(leaving_d3hot, restores_bars_after_soft_reset)
{
    const soft_reset_case& c = GetParam();
    pci_model_fn& f = model.add(0, 0x08, 0x8086, 0x100e);
    model.pm_cap(f, 0x40, pmc_v3);
    model.bar(f, 0, pci_bar_type::mem32, 0x1000);
    model.bar(f, 1, pci_bar_type::io, 0x40);
    model.rom(f, 0x10000);
    pci_dev* d = record(&root.bus, 0x08);
    pci_pm_cap_init(d);
    d->resource[0] = {.start = 0xc0001000, .end = 0xc0001fff, .flags = IORESOURCE_MEM};
    d->resource[1] = {.start = 0x1040, .end = 0x107f, .flags = IORESOURCE_IO};
    d->resource[PCI_ROM_RESOURCE] = {.start = 0xc0100000, .end = 0xc010ffff,
                                     .flags = IORESOURCE_MEM | IORESOURCE_ROM_ENABLE};
    f.set16(0x40 + cfg::pm_ctrl, c.pmcsr_in_d3);
    d->power_state = PCI_D3hot;

    ASSERT_EQ(pci_set_power_state(d, PCI_D0), 0);
    EXPECT_EQ(d->power_state, PCI_D0);
    if (c.bars_restored) {
        EXPECT_EQ(f.get32(cfg::bar0) & cfg::bar_mem_mask, 0xc0001000u);
        EXPECT_EQ(f.get32(cfg::bar0 + 4) & cfg::bar_io_mask, 0x1040u);
        EXPECT_EQ(f.get32(cfg::rom_address) & cfg::rom_address_mask, 0xc0100000u);
    } else {
        EXPECT_EQ(f.get32(cfg::bar0), 0u);
        EXPECT_EQ(f.get32(cfg::bar0 + 4) & cfg::bar_io_mask, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(pmcsr, leaving_d3hot, ::testing::ValuesIn(soft_reset_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(pm_setup, refresh_reads_pmcsr_or_marks_gone)
{
    pci_dev* d = pm_function(&root.bus, 0x08, pmc_v3);
    fn_of(d).set16(0x40 + cfg::pm_ctrl, PCI_D2);
    pci_refresh_power_state(d, PCI_D0);
    EXPECT_EQ(d->power_state, PCI_D2);
    model.remove(0, 0x08);
    pci_refresh_power_state(d, PCI_D0);
    EXPECT_EQ(d->power_state, PCI_D3cold) << "a function that no longer answers";

    model.add(0, 0x10, 0x8086, 0x100e);
    pci_dev* plain = record(&root.bus, 0x10);
    pci_refresh_power_state(plain, PCI_D1);
    EXPECT_EQ(plain->power_state, PCI_D1) << "without PM the caller's state is taken";
    plain->channel_state = PCI_CHANNEL_PERM_FAILURE;
    pci_refresh_power_state(plain, PCI_D0);
    EXPECT_EQ(plain->power_state, PCI_D3cold);
}

// ---- target states ----

struct target_case {
    const char* name;
    bool pm;
    int now;
    bool wakeup;
    u8 pme_states;
    int expected;
};

const target_case target_cases[] = {
    {"no_pm", false, PCI_D0, true, 0, PCI_D0},
    {"pm_no_wakeup", true, PCI_D0, false, 0x1f, PCI_D3hot},
    {"already_d3cold", true, PCI_D3cold, false, 0, PCI_D3cold},
    {"pme_only_from_d3cold", true, PCI_D0, true, 0x10, PCI_D3hot},
    {"deepest_with_pme", true, PCI_D0, true, 0x06, PCI_D2},
    {"pme_only_from_d0", true, PCI_D0, true, 0x01, PCI_D0},
    {"pme_from_d3hot", true, PCI_D0, true, 0x18, PCI_D3hot},
    {"d3cold_with_pme_there", true, PCI_D3cold, true, 0x10, PCI_D3cold},
};

class target_state : public pm_fixture, public ::testing::WithParamInterface<target_case> {};

TEST_P(target_state, picks_deepest_usable)
{
    const target_case& c = GetParam();
    model.add(0, 0x08, 0x8086, 0x100e);
    pci_dev* d = record(&root.bus, 0x08);
    d->pm_cap_pos = c.pm ? 0x40 : 0;
    d->power_state = c.now;
    d->pme_states = c.pme_states;
    EXPECT_EQ(pci_target_power_state(d, c.wakeup), c.expected);
}

INSTANTIATE_TEST_SUITE_P(cases, target_state, ::testing::ValuesIn(target_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(pm_setup, choose_state_by_event)
{
    pci_dev* d = pm_function(&root.bus, 0x08, pmc_v3);
    EXPECT_EQ(pci_choose_state(d, pm_message{0}), PCI_D0);
    for (int event : {1, 2, 4, 8})
        EXPECT_EQ(pci_choose_state(d, pm_message{event}), PCI_D3hot) << event;
    d->pm_cap_pos = 0;
    EXPECT_EQ(pci_choose_state(d, pm_message{2}), PCI_D0);
}

// ---- wake-up ----

using wake = pm_fixture;

TEST_F(wake, arming_needs_permission_and_pme)
{
    pci_dev* d = pm_function(&root.bus, 0x08, pmc_v3 | pme_from(0x08));
    EXPECT_EQ(pci_enable_wake(d, PCI_D3hot, true), -EINVAL) << "not allowed to wake";
    d->dev.power.wake_enabled = 1;
    EXPECT_EQ(pci_enable_wake(d, PCI_D3hot, true), 0);
    EXPECT_TRUE(d->wake_armed);
    EXPECT_TRUE(pmcsr(d) & cfg::pm_ctrl_pme_enable);
    {
        mutex_guard m(&pme_poll_lock);
        EXPECT_TRUE(list_is_singular(&pme_poll_list));
    }
    EXPECT_EQ(pci_enable_wake(d, PCI_D3hot, true), 0) << "already armed: nothing more";
    EXPECT_EQ(pci_enable_wake(d, PCI_D3hot, false), 0);
    EXPECT_FALSE(d->wake_armed);
    EXPECT_FALSE(pmcsr(d) & cfg::pm_ctrl_pme_enable);
    mutex_guard m(&pme_poll_lock);
    EXPECT_TRUE(list_empty(&pme_poll_list));
}

TEST_F(wake, no_pme_from_target_or_d3cold)
{
    pci_dev* d = pm_function(&root.bus, 0x08, pmc_v3 | pme_from(0x01));
    d->dev.power.wake_enabled = 1;
    EXPECT_EQ(pci_enable_wake(d, PCI_D3hot, true), -ENODEV);
    EXPECT_FALSE(d->wake_armed);
    EXPECT_EQ(pci_wake_from_d3(d, true), -ENODEV);
}

TEST_F(wake, bridge_kept_out_of_d3_is_not_armed)
{
    pci_dev* b = bridge(&root.bus, 0x08, 1);
    fn_of(b);
    model.pm_cap(fn_of(b), 0x40, pmc_v3 | pme_from(0x08));
    pci_pm_cap_init(b);
    b->dev.power.wake_enabled = 1;
    ASSERT_FALSE(b->bridge_d3_ok);
    EXPECT_EQ(pci_enable_wake(b, PCI_D3hot, true), 0);
    EXPECT_FALSE(b->wake_armed);
}

TEST_F(wake, sleep_and_back)
{
    pci_dev* d = pm_function(&root.bus, 0x08, pmc_v3 | pme_from(0x18));
    d->dev.power.wake_enabled = 1;
    ASSERT_EQ(pci_prepare_to_sleep(d), 0);
    EXPECT_EQ(d->power_state, PCI_D3hot);
    EXPECT_TRUE(d->wake_armed);
    ASSERT_EQ(pci_back_from_sleep(d), 0);
    EXPECT_EQ(d->power_state, PCI_D0);
    EXPECT_FALSE(d->wake_armed);
    EXPECT_FALSE(pmcsr(d) & cfg::pm_ctrl_pme_enable);
}

TEST_F(wake, poll_entry_allocation_failure_still_enables_pme)
{
    host::console_capture log;
    pci_dev* d = pm_function(&root.bus, 0x08, pmc_v3 | pme_from(0x08));
    host::alloc_fail_after = 0;
    pci_pme_active(d, true);
    host::alloc_fail_after = -1;
    EXPECT_TRUE(log.has("can't enable PME#\n"));
    EXPECT_TRUE(pmcsr(d) & cfg::pm_ctrl_pme_enable);
    mutex_guard m(&pme_poll_lock);
    EXPECT_TRUE(list_empty(&pme_poll_list));
}

TEST_F(wake, status_clear_reports_enable)
{
    pci_dev* d = pm_function(&root.bus, 0x08, pmc_v3 | pme_from(0x08));
    pci_model_fn& f = fn_of(d);
    f.writes = 0;
    EXPECT_FALSE(pci_pme_status_clear(d)) << "nothing pending";
    EXPECT_EQ(f.writes, 0);
    f.set16(0x40 + cfg::pm_ctrl, cfg::pm_ctrl_pme_status | cfg::pm_ctrl_pme_enable);
    EXPECT_TRUE(pci_pme_status_clear(d));
    EXPECT_EQ(pmcsr(d) & (cfg::pm_ctrl_pme_status | cfg::pm_ctrl_pme_enable), 0);
    f.set16(0x40 + cfg::pm_ctrl, cfg::pm_ctrl_pme_status);
    EXPECT_FALSE(pci_pme_status_clear(d));
    EXPECT_EQ(pmcsr(d) & cfg::pm_ctrl_pme_status, 0);
}

TEST_F(wake, poll_clears_reachable_and_drops_unpolled)
{
    pci_dev* b = bridge(&root.bus, 0x08, 1);
    pci_dev* behind = pm_function(b->subordinate, 0x00, pmc_v3 | pme_from(0x08));
    pci_dev* top = pm_function(&root.bus, 0x10, pmc_v3 | pme_from(0x08));
    pci_dev* gone = pm_function(&root.bus, 0x18, pmc_v3 | pme_from(0x08));
    for (pci_dev* d : {behind, top, gone})
        pci_pme_active(d, true);
    gone->pme_polled = false;
    b->power_state = PCI_D3hot;
    for (pci_dev* d : {behind, top})
        fn_of(d).set16(0x40 + cfg::pm_ctrl, cfg::pm_ctrl_pme_status);

    pci_pme_list_scan(&pme_poll_work.work);

    EXPECT_TRUE(pmcsr(behind) & cfg::pm_ctrl_pme_status) << "behind a sleeping bridge: not touched";
    EXPECT_FALSE(pmcsr(top) & cfg::pm_ctrl_pme_status);
    mutex_guard m(&pme_poll_lock);
    int left = 0;
    for (pme_poll_entry* e : list_entries(&pme_poll_list, &pme_poll_entry::list)) {
        EXPECT_NE(e->dev, gone);
        left++;
    }
    EXPECT_EQ(left, 2);
}

TEST_F(wake, run_wake_walks_up_to_host_bridge)
{
    device host_bridge{};
    root.bus.bridge = &host_bridge;
    pci_dev* b = bridge(&root.bus, 0x08, 1);
    pci_dev* d = pm_function(b->subordinate, 0x00, pmc_v3 | pme_from(0x08));
    d->dev.power.wake_capable = 0;
    EXPECT_FALSE(pci_dev_run_wake(d));
    host_bridge.power.wake_capable = 1;
    EXPECT_TRUE(pci_dev_run_wake(d)) << "the host bridge can wake";
    host_bridge.power.wake_capable = 0;
    b->dev.power.wake_capable = 1;
    EXPECT_TRUE(pci_dev_run_wake(d)) << "the bridge above can wake";
    d->pme_states = 0x10;  // PME only from D3cold, which it never reaches here
    EXPECT_FALSE(pci_dev_run_wake(d));
}

// ---- bridge D3 ----

struct d3_allowed_case {
    const char* name;
    bool pcie;
    int type;
    bool off;
    bool force;
    bool tunnelled;
    bool expected;
};

const d3_allowed_case d3_allowed_cases[] = {
    {"conventional", false, 0, false, true, true, false},
    {"endpoint", true, cfg::exp_type_endpoint, false, true, true, false},
    {"root_port_plain", true, cfg::exp_type_root_port, false, false, false, false},
    {"root_port_forced", true, cfg::exp_type_root_port, false, true, false, true},
    {"downstream_tunnelled", true, cfg::exp_type_downstream, false, false, true, true},
    {"upstream_off_beats_force", true, cfg::exp_type_upstream, true, true, true, false},
};

class bridge_d3 : public pm_fixture, public ::testing::WithParamInterface<d3_allowed_case> {};

TEST_P(bridge_d3, allowed_by_type_and_options)
{
    const d3_allowed_case& c = GetParam();
    pci_dev* b = bridge(&root.bus, 0x08, 1);
    b->pcie_cap_pos = c.pcie ? 0x60 : 0;
    b->pcie_caps_reg = u16(c.type << 4 | 2);
    b->is_tunnelled_port = c.tunnelled;
    pci_bridge_d3_off = c.off;
    pci_bridge_d3_force_on = c.force;
    EXPECT_EQ(pci_bridge_d3_allowed(b), c.expected);
}

INSTANTIATE_TEST_SUITE_P(cases, bridge_d3, ::testing::ValuesIn(d3_allowed_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(pm_setup, d3cold_forbidden_child_holds_bridge_and_parent)
{
    // Root port → downstream port → function; both ports may sleep (tunnelled).
    pci_dev* rp = bridge(&root.bus, 0x08, 1);
    pci_dev* dp = bridge(rp->subordinate, 0x00, 2);
    for (auto [port, type] : {std::pair{rp, cfg::exp_type_root_port}, std::pair{dp, cfg::exp_type_downstream}}) {
        port->pcie_cap_pos = 0x60;
        port->pcie_caps_reg = u16(type << 4 | 2);
        port->is_tunnelled_port = true;
        port->bridge_d3_ok = true;
        port->d3cold_user_allowed = true;
        port->dev.kobj.kobject_state.in_sysfs = 1;
    }
    pci_dev* d = pm_function(dp->subordinate, 0x00, pmc_v3);
    d->dev.kobj.kobject_state.in_sysfs = 1;

    pci_d3cold_disable(d);
    EXPECT_TRUE(d->d3cold_forbidden);
    EXPECT_FALSE(dp->bridge_d3_ok);
    EXPECT_FALSE(rp->bridge_d3_ok) << "the change travels up";

    pci_d3cold_enable(d);
    EXPECT_TRUE(dp->bridge_d3_ok);
    EXPECT_TRUE(rp->bridge_d3_ok);

    // A function that may wake but has no PME from D3cold also holds its bridge.
    d->dev.power.wake_capable = 1;
    d->dev.power.wake_enabled = 1;
    pci_bridge_d3_refresh(d);
    EXPECT_FALSE(dp->bridge_d3_ok);
}

}  // namespace
}  // namespace varnu::test
