// Link power states: what the scan builds for each link, the latency limits along a path, the
// common clock, the L1 substate timing, the policy parameter, drivers forbidding states and
// links going with their last function.
#include <varnu/jiffies.h>

#include "../pciscan/scan_fixture.h"

namespace varnu::test {
namespace {

constexpr int pos = 0x40;  // the PCI Express capability of every function here
constexpr int l1ss_pos = 0x100;

constexpr u32 lnkcap(u32 aspm, u32 l0s_exit = 0, u32 l1_exit = 0, bool clkpm = false)
{
    return aspm << 10 | l0s_exit << 12 | l1_exit << 15 | (clkpm ? cfg::exp_lnkcap_clkpm : 0);
}
constexpr u32 devcap(u32 l0s_acc = 7, u32 l1_acc = 7, bool rber = true)
{
    return l0s_acc << 6 | l1_acc << 9 | (rber ? cfg::exp_devcap_rber : 0);
}
constexpr u16 L0S = cfg::exp_lnkctl_aspm_l0s, L1 = cfg::exp_lnkctl_aspm_l1;

class Aspm : public PciScanTest {
protected:
    int saved_index = 0;
    bool saved_off = false, saved_forced = false, saved_on = true;

    void SetUp() override
    {
        PciScanTest::SetUp();
        saved_index = aspm_policy_index;
        saved_off = aspm_off;
        saved_forced = aspm_forced;
        saved_on = aspm_support_on;
        aspm_policy_index = ASPM_POLICY_DEFAULT;
        aspm_off = aspm_forced = false;
        aspm_support_on = true;
        // Sleeps pass in virtual time.
        host_schedule_timeout = [](long t) -> long {
            jiffies += static_cast<unsigned long>(t);
            return 0;
        };
    }
    void TearDown() override
    {
        // The parked functions must not stay reachable from the global list.
        for (pcie_link_record* link : list_entries_safe(&aspm_link_list, &pcie_link_record::list_link)) {
            list_unlink(&link->list_link);
            link->up_port->link_record = nullptr;
            kfree(link);
        }
        PciScanTest::TearDown();
        aspm_policy_index = saved_index;
        aspm_off = saved_off;
        aspm_forced = saved_forced;
        aspm_support_on = saved_on;
    }

    // A bridge port of PCI Express `type` at bus:devfn leading to buses sec..sub.
    pci_model_fn& port(u8 bus, u8 devfn, int type, u8 sec, u8 sub, u32 cap, u16 ctl = 0)
    {
        pci_model_fn& p = model.add_bridge(bus, devfn, 0x1b36, 0x000c, pci_ext_space::full);
        model.pcie_cap(p, pos, type, 2, false, devcap(), cap);
        p.set16(pos + cfg::exp_lnkctl, ctl);
        p.set32(cfg::primary_bus, u32(sub) << 16 | u32(sec) << 8 | bus);
        return p;
    }
    pci_model_fn& endpoint(u8 bus, u8 devfn, u32 dcap, u32 cap, u16 ctl = 0)
    {
        pci_model_fn& e = model.add(bus, devfn, 0x8086, 0x10d3, 0x020000, cfg::header_type_normal,
                                    pci_ext_space::full);
        model.pcie_cap(e, pos, cfg::exp_type_endpoint, 2, false, dcap, cap);
        e.set16(pos + cfg::exp_lnkctl, ctl);
        return e;
    }
    static u16 lnkctl(pci_model_fn& f) { return f.get16(pos + cfg::exp_lnkctl); }
    static u16 aspm_bits(pci_model_fn& f) { return lnkctl(f) & cfg::exp_lnkctl_aspmc; }

    // Root port 00:00.0 and an endpoint at 01:00.0, scanned.
    pci_model_fn* rp = nullptr;
    pci_model_fn* ep = nullptr;
    pci_bus* root = nullptr;
    pcie_link_record* link = nullptr;
    void simple_link(u32 rp_cap, u16 rp_ctl, u32 ep_dcap, u32 ep_cap, u16 ep_ctl)
    {
        rp = &port(0, 0, cfg::exp_type_root_port, 1, 1, rp_cap, rp_ctl);
        ep = &endpoint(1, 0, ep_dcap, ep_cap, ep_ctl);
        root = scan_root();
        ASSERT_NE(root, nullptr);
        pci_dev* p = find_dev(root, 0);
        ASSERT_NE(p, nullptr);
        link = p->link_record;
    }
    pci_dev* ep_dev() { return find_dev(find_dev(root, 0)->subordinate, 0); }
};

// ---- what the scan builds under the default policy ----

struct default_case {
    const char* name;
    u32 rp_cap;
    u16 rp_ctl;  // what the firmware left
    u32 ep_dcap;
    u32 ep_cap;
    u16 ep_ctl;
    u8 want_enabled;
    u16 want_rp, want_ep;  // ASPM control afterwards
};

const default_case default_cases[] = {
    {"firmware states kept when every latency fits", lnkcap(3), L0S | L1, devcap(), lnkcap(3), L0S | L1,
     ASPM_STATE_L0S | ASPM_STATE_L1, L0S | L1, L0S | L1},
    // The port's 128 ns L0s exit is too slow for an endpoint accepting 64 ns; its own 64 ns is not.
    {"L0s upstream lost to a slow port exit", lnkcap(3, 1), L0S | L1, devcap(0), lnkcap(3, 0), L0S | L1,
     ASPM_STATE_L0S_DW | ASPM_STATE_L1, L0S | L1, L1},
    {"L1 lost to an 8 us exit against 4 us accepted", lnkcap(3, 0, 0), L0S | L1, devcap(7, 2), lnkcap(3, 0, 3),
     L0S | L1, ASPM_STATE_L0S, L0S, L0S},
    {"nothing the firmware did not enable", lnkcap(3), 0, devcap(), lnkcap(3), 0, 0, 0, 0},
    {"L1 only where both ends support it", lnkcap(3), L0S | L1, devcap(), lnkcap(1), L0S | L1, ASPM_STATE_L0S, L0S,
     L0S},
    {"a pre-1.1 endpoint loses everything", lnkcap(3), L0S | L1, devcap(7, 7, false), lnkcap(3), L0S | L1, 0, 0, 0},
};

void PrintTo(const default_case& c, std::ostream* os) { *os << c.name; }

class AspmDefault : public Aspm, public ::testing::WithParamInterface<default_case> {};

TEST_P(AspmDefault, KeepsTheFirmwareStatesThatFit)
{
    const default_case& c = GetParam();
    simple_link(c.rp_cap, c.rp_ctl, c.ep_dcap, c.ep_cap, c.ep_ctl);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->states_enabled, c.want_enabled);
    EXPECT_EQ(aspm_bits(*rp), c.want_rp);
    EXPECT_EQ(aspm_bits(*ep), c.want_ep);
}
INSTANTIATE_TEST_SUITE_P(Cases, AspmDefault, ::testing::ValuesIn(default_cases));

TEST_F(Aspm, PreOnePointOneDeviceIsReportedUnlessForced)
{
    simple_link(lnkcap(3), L0S | L1, devcap(7, 7, false), lnkcap(3), L0S | L1);
    EXPECT_TRUE(logged("disabling ASPM on pre-1.1 PCIe device.  You can enable it with 'pcie_aspm=force'")) << log;
    EXPECT_EQ(link->states_forbidden, ASPM_STATE_ALL);
    EXPECT_FALSE(link->clock_pm_capable);
    // Everything was cleared, substates included, while the functions' power state is unknown.
    EXPECT_EQ(link->states_enabled, 0);
    EXPECT_FALSE(pcie_aspm_enabled(ep_dev()));
}

TEST_F(Aspm, ForceKeepsAPreOnePointOneDevicesStates)
{
    aspm_forced = true;
    simple_link(lnkcap(3), L0S | L1, devcap(7, 7, false), lnkcap(3), L0S | L1);
    EXPECT_FALSE(logged("pre-1.1")) << log;
    EXPECT_EQ(link->states_enabled, ASPM_STATE_L0S | ASPM_STATE_L1);
    EXPECT_EQ(aspm_bits(*ep), L0S | L1);
}

TEST_F(Aspm, NoRecordWithoutSupport)
{
    aspm_support_on = false;
    simple_link(lnkcap(3), L0S | L1, devcap(), lnkcap(3), L0S | L1);
    EXPECT_EQ(link, nullptr);
    EXPECT_TRUE(list_empty(&aspm_link_list));
    EXPECT_EQ(aspm_bits(*ep), L0S | L1) << "left as the firmware set it";
}

// A conventional bridge with a conventional function behind it has no link to manage; the
// root port beside it still gets its record.
TEST_F(Aspm, NoRecordBelowAConventionalBridge)
{
    pci_model_fn& br = model.add_bridge(0, PCI_DEVFN(1, 0));
    br.set32(cfg::primary_bus, 0x020200);
    model.add(2, 0, 0x1234, 0x11e8);
    simple_link(lnkcap(3), L0S | L1, devcap(), lnkcap(3), L0S | L1);
    EXPECT_NE(link, nullptr);
    pci_dev* bridge = find_dev(root, PCI_DEVFN(1, 0));
    ASSERT_NE(bridge, nullptr);
    ASSERT_NE(bridge->subordinate, nullptr);
    EXPECT_EQ(bridge->link_record, nullptr);
    EXPECT_FALSE(logged("pre-1.1")) << log;
}

// ---- latency along a path of switches ----

// Root port -> switch -> switch -> endpoint: three links above the endpoint. Every end exits
// L1 in 1 us and the endpoint accepts 2 us: the link right above it (1 us), the next (1 us + 1 us
// of one switch) still fit; the root's link (1 us + 2 us for two switches) does not.
TEST_F(Aspm, EachSwitchAddsOneMicrosecondToTheL1Exit)
{
    u32 cap = lnkcap(2, 0, 0);
    pci_model_fn& r = port(0, 0, cfg::exp_type_root_port, 1, 5, cap, L1);
    pci_model_fn& up1 = port(1, 0, cfg::exp_type_upstream, 2, 5, cap, L1);
    pci_model_fn& dn1 = port(2, 0, cfg::exp_type_downstream, 3, 5, cap, L1);
    pci_model_fn& up2 = port(3, 0, cfg::exp_type_upstream, 4, 5, cap, L1);
    pci_model_fn& dn2 = port(4, 0, cfg::exp_type_downstream, 5, 5, cap, L1);
    pci_model_fn& e = endpoint(5, 0, devcap(7, 1), cap, L1);
    root = scan_root();
    ASSERT_NE(root, nullptr);
    pci_dev* rd = find_dev(root, 0);
    ASSERT_NE(rd->link_record, nullptr);
    pci_dev* d1 = find_dev(find_dev(rd->subordinate, 0)->subordinate, 0);
    pci_dev* d2 = find_dev(find_dev(d1->subordinate, 0)->subordinate, 0);
    ASSERT_NE(d1->link_record, nullptr);
    ASSERT_NE(d2->link_record, nullptr);
    EXPECT_EQ(d2->link_record->parent_link, d1->link_record);
    EXPECT_EQ(d1->link_record->parent_link, rd->link_record);
    EXPECT_EQ(d2->link_record->root_link, rd->link_record);

    EXPECT_EQ(d2->link_record->states_enabled, ASPM_STATE_L1);
    EXPECT_EQ(d1->link_record->states_enabled, ASPM_STATE_L1);
    EXPECT_EQ(rd->link_record->states_enabled, 0);
    EXPECT_EQ(aspm_bits(dn2), L1);
    EXPECT_EQ(aspm_bits(e), L1);
    EXPECT_EQ(aspm_bits(dn1), L1);
    EXPECT_EQ(aspm_bits(up2), L1);
    EXPECT_EQ(aspm_bits(r), 0);
    EXPECT_EQ(aspm_bits(up1), 0);
}

// Removing the deep endpoint takes its link away and gives the links above it back what
// their ends support: the root's link regains L1.
TEST_F(Aspm, RemovalRefreshesTheLinksAbove)
{
    u32 cap = lnkcap(2, 0, 0);
    pci_model_fn& r = port(0, 0, cfg::exp_type_root_port, 1, 5, cap, L1);
    port(1, 0, cfg::exp_type_upstream, 2, 5, cap, L1);
    port(2, 0, cfg::exp_type_downstream, 3, 5, cap, L1);
    port(3, 0, cfg::exp_type_upstream, 4, 5, cap, L1);
    port(4, 0, cfg::exp_type_downstream, 5, 5, cap, L1);
    endpoint(5, 0, devcap(7, 1), cap, L1);
    root = scan_root();
    ASSERT_NE(root, nullptr);
    pci_dev* rd = find_dev(root, 0);
    pci_dev* d1 = find_dev(find_dev(rd->subordinate, 0)->subordinate, 0);
    pci_dev* d2 = find_dev(find_dev(d1->subordinate, 0)->subordinate, 0);
    ASSERT_EQ(rd->link_record->states_enabled, 0);
    pci_stop_and_remove_bus_device(find_dev(d2->subordinate, 0));
    EXPECT_EQ(d2->link_record, nullptr);
    ASSERT_NE(d1->link_record, nullptr);
    EXPECT_EQ(rd->link_record->states_capable, ASPM_STATE_L1);
    EXPECT_EQ(rd->link_record->states_enabled, ASPM_STATE_L1);
    EXPECT_EQ(aspm_bits(r), L1);
}

// Function 0 of a multi-function device going first: the link keeps pointing at a function
// that is still there.
TEST_F(Aspm, LinkFollowsTheRemainingFunctions)
{
    rp = &port(0, 0, cfg::exp_type_root_port, 1, 1, lnkcap(3), L0S | L1);
    ep = &endpoint(1, 0, devcap(), lnkcap(3), L0S | L1);
    ep->set8(cfg::header_type, cfg::header_type_mfd);
    pci_model_fn& f1 = endpoint(1, 1, devcap(), lnkcap(3), L0S | L1);
    root = scan_root();
    ASSERT_NE(root, nullptr);
    pci_dev* port_dev = find_dev(root, 0);
    link = port_dev->link_record;
    ASSERT_NE(link, nullptr);
    pci_dev* fn1 = find_dev(port_dev->subordinate, 1);
    ASSERT_NE(fn1, nullptr);
    pci_stop_and_remove_bus_device(find_dev(port_dev->subordinate, 0));
    ASSERT_EQ(port_dev->link_record, link);
    EXPECT_EQ(link->down_func0, fn1);
    ASSERT_EQ(pcie_aspm_policy_set("performance", nullptr), 0);
    EXPECT_EQ(aspm_bits(f1), 0);
    EXPECT_EQ(aspm_bits(*rp), 0);
    pci_stop_and_remove_bus_device(fn1);
    EXPECT_EQ(port_dev->link_record, nullptr);
}

// ---- common clock ----

struct clock_case {
    const char* name;
    bool slot_clock;          // both ends report the slot's reference clock
    bool port_ccc, ep_ccc;    // what the firmware set
    bool training_sticks;     // the link never finishes training
    bool want_port_ccc, want_ep_ccc;
    const char* want_log;     // null: neither message
};

const clock_case clock_cases[] = {
    {"already common: left alone", true, true, true, false, true, true, nullptr},
    {"half set: reconfigured", true, true, false, false, true, true,
     "ASPM: current common clock configuration is broken, reconfiguring"},
    {"possible but unset: set", true, false, false, false, true, true, nullptr},
    {"no slot clock: cleared", false, true, true, false, false, false, nullptr},
    {"training never ends: old values back", true, false, false, true, false, false,
     "ASPM: Could not configure common clock"},
};

void PrintTo(const clock_case& c, std::ostream* os) { *os << c.name; }

class AspmClock : public Aspm, public ::testing::WithParamInterface<clock_case> {};

TEST_P(AspmClock, FollowsTheSlotClock)
{
    const clock_case& c = GetParam();
    {
        pci_model_fn& r = port(0, 0, cfg::exp_type_root_port, 1, 1, lnkcap(1), c.port_ccc ? cfg::exp_lnkctl_ccc : 0);
        pci_model_fn& e = endpoint(1, 0, devcap(), lnkcap(1), c.ep_ccc ? cfg::exp_lnkctl_ccc : 0);
        u16 sta = u16((c.slot_clock ? cfg::exp_lnksta_slc : 0) | (c.training_sticks ? cfg::exp_lnksta_lt : 0));
        r.set16(pos + cfg::exp_lnksta, sta);
        e.set16(pos + cfg::exp_lnksta, u16(c.slot_clock ? cfg::exp_lnksta_slc : 0));
        unsigned long start = jiffies;
        ASSERT_NE(scan_root(), nullptr);
        EXPECT_EQ(bool(lnkctl(r) & cfg::exp_lnkctl_ccc), c.want_port_ccc);
        EXPECT_EQ(bool(lnkctl(e) & cfg::exp_lnkctl_ccc), c.want_ep_ccc);
        EXPECT_EQ(logged("common clock"), c.want_log != nullptr) << log;
        if (c.want_log)
            EXPECT_TRUE(logged(c.want_log)) << log;
        if (c.training_sticks) {
            // One second of 1 ms polls, not more.
            EXPECT_GE(jiffies - start, __msecs_to_jiffies(1000));
            EXPECT_LE(jiffies - start, __msecs_to_jiffies(1000) + 4);
        }
    }
}
INSTANTIATE_TEST_SUITE_P(Cases, AspmClock, ::testing::ValuesIn(clock_cases));

// ---- L1 substates ----

// An L1 PM Substates capability with capabilities `cap` and writable controls.
void l1ss(pci_model& m, pci_model_fn& f, u32 cap)
{
    m.ext_cap(f, l1ss_pos, cfg::ext_cap_id_l1ss, 1, 0x10);
    f.set32(l1ss_pos + cfg::l1ss_cap, cap);
    f.set_wmask(l1ss_pos + cfg::l1ss_ctl1, 4, 0xffffffff);
    f.set_wmask(l1ss_pos + cfg::l1ss_ctl2, 4, 0xffffffff);
}
constexpr u32 l1ss_cap(u32 states, u32 cm_time, u32 scale, u32 value)
{
    return states | cfg::l1ss_cap_l1_pm_ss | cm_time << 8 | scale << 16 | value << 19;
}

struct timing_case {
    const char* name;
    u32 up_cm, up_scale, up_value;
    u32 dw_cm, dw_scale, dw_value;
    u32 want_ctl1, want_ctl2;
    bool scale_error;
};

const timing_case timing_cases[] = {
    // restore 20 us; power-on 50 us (port, scale 1) over 20 us; 2 + 4 + 20 + 50 = 76 us:
    // 76000 ns is scale 3, value 76000 >> 15 = 2.
    {"larger of each end", 10, 1, 5, 20, 0, 10, 20u << 8 | 3u << 29 | 2u << 16, 1 | 5 << 3, false},
    // the port's reserved scale counts 0: 100 us of the function; 106 us -> scale 3, value 3.
    {"reserved scale counts zero", 0, 3, 9, 0, 2, 1, 3u << 29 | 3u << 16, 2 | 1 << 3, true},
    // 6 us = 6000 ns: scale 2, value 5.
    {"only the fixed 6 us", 0, 0, 0, 0, 0, 0, 2u << 29 | 5u << 16, 0, false},
};

void PrintTo(const timing_case& c, std::ostream* os) { *os << c.name; }

class AspmTiming : public Aspm, public ::testing::WithParamInterface<timing_case> {};

TEST_P(AspmTiming, IsTheSlowerEndsAndItsThreshold)
{
    const timing_case& c = GetParam();
    {
        pci_model_fn& r = port(0, 0, cfg::exp_type_root_port, 1, 1, lnkcap(2));
        pci_model_fn& e = endpoint(1, 0, devcap(), lnkcap(2));
        u32 states = cfg::l1ss_cap_pcipm_l1_2 | cfg::l1ss_cap_aspm_l1_1;
        l1ss(model, r, l1ss_cap(states, c.up_cm, c.up_scale, c.up_value));
        l1ss(model, e, l1ss_cap(states, c.dw_cm, c.dw_scale, c.dw_value));
        root = scan_root();
        link = find_dev(root, 0)->link_record;
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->states_supported, ASPM_STATE_L1 | ASPM_STATE_L1_1 | ASPM_STATE_L1_2_PCIPM);
        EXPECT_EQ(link->l1ss_ctl1, c.want_ctl1);
        EXPECT_EQ(link->l1ss_ctl2, c.want_ctl2);
        EXPECT_EQ(logged("calc_l1ss_pwron: Invalid T_PwrOn scale: 3"), c.scale_error) << log;
    }
}
INSTANTIATE_TEST_SUITE_P(Cases, AspmTiming, ::testing::ValuesIn(timing_cases));

TEST_F(Aspm, AspmL1_2NeedsLatencyReportingOnThePath)
{
    pci_model_fn& r = port(0, 0, cfg::exp_type_root_port, 1, 1, lnkcap(2));
    pci_model_fn& e = endpoint(1, 0, devcap(), lnkcap(2));
    u32 all = cfg::l1ss_cap_aspm_l1_1 | cfg::l1ss_cap_aspm_l1_2 | cfg::l1ss_cap_pcipm_l1_1 | cfg::l1ss_cap_pcipm_l1_2;
    l1ss(model, r, l1ss_cap(all, 0, 0, 0));
    l1ss(model, e, l1ss_cap(all, 0, 0, 0));
    root = scan_root();
    link = find_dev(root, 0)->link_record;
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->states_supported, ASPM_STATE_L1 | ASPM_STATE_L1_1 | ASPM_STATE_L1_SS_PCIPM);
}

// Powersupersave with both ends in D0: substates off on both ends first, the timing written,
// then the enables; L1 itself back on at the end.
TEST_F(Aspm, PowerSuperSaveProgramsTheSubstates)
{
    pci_model_fn& r = port(0, 0, cfg::exp_type_root_port, 1, 1, lnkcap(2));
    pci_model_fn& e = endpoint(1, 0, devcap(), lnkcap(2));
    u32 states = cfg::l1ss_cap_pcipm_l1_2 | cfg::l1ss_cap_aspm_l1_1;
    l1ss(model, r, l1ss_cap(states, 10, 1, 5));
    l1ss(model, e, l1ss_cap(states, 20, 0, 10));
    root = scan_root();
    link = find_dev(root, 0)->link_record;
    ASSERT_NE(link, nullptr);
    find_dev(root, 0)->power_state = PCI_D0;
    ep_dev()->power_state = PCI_D0;
    ASSERT_EQ(pcie_aspm_policy_set("powersupersave", nullptr), 0);
    u32 enables = cfg::l1ss_ctl1_aspm_l1_1 | cfg::l1ss_ctl1_pcipm_l1_2;
    EXPECT_EQ(r.get32(l1ss_pos + cfg::l1ss_ctl1), link->l1ss_ctl1 | enables);
    u32 threshold = cfg::l1ss_ctl1_ltr_l12_th_value | cfg::l1ss_ctl1_ltr_l12_th_scale;
    EXPECT_EQ(e.get32(l1ss_pos + cfg::l1ss_ctl1), (link->l1ss_ctl1 & threshold) | enables);
    EXPECT_EQ(r.get32(l1ss_pos + cfg::l1ss_ctl2), link->l1ss_ctl2);
    EXPECT_EQ(e.get32(l1ss_pos + cfg::l1ss_ctl2), link->l1ss_ctl2);
    EXPECT_EQ(aspm_bits(r), L1);
    EXPECT_EQ(aspm_bits(e), L1);

    // Back to performance: every substate and L1 off again.
    ASSERT_EQ(pcie_aspm_policy_set("performance", nullptr), 0);
    EXPECT_EQ(r.get32(l1ss_pos + cfg::l1ss_ctl1) & cfg::l1ss_ctl1_l1ss_mask, 0u);
    EXPECT_EQ(e.get32(l1ss_pos + cfg::l1ss_ctl1) & cfg::l1ss_ctl1_l1ss_mask, 0u);
    EXPECT_EQ(aspm_bits(r), 0);
}

// ---- the policy parameter ----

TEST_F(Aspm, PolicyParameterReadsAndSwitchesEveryLink)
{
    u16 clkreq = cfg::exp_lnkctl_clkreq_en;
    simple_link(lnkcap(3, 0, 0, true), L0S, devcap(), lnkcap(3, 0, 0, true), u16(L0S | clkreq));
    ASSERT_NE(link, nullptr);
    char buf[PARAM_GET_BUFFER];
    int n = pcie_aspm_policy_get(buf, nullptr);
    EXPECT_EQ(std::string(buf, n), "[default] performance powersave powersupersave \n");
    EXPECT_TRUE(link->clock_pm_default);

    struct step {
        const char* write;
        int want_ret;
        int want_index;
        u16 want_rp, want_ep;
        bool want_clkreq;
    };
    const step steps[] = {
        {"powersave\n", 0, ASPM_POLICY_POWERSAVE, L0S | L1, L0S | L1, true},
        {"powersave", 0, ASPM_POLICY_POWERSAVE, L0S | L1, L0S | L1, true},
        {"performance", 0, ASPM_POLICY_PERFORMANCE, 0, 0, false},
        {"turbo", -EINVAL, ASPM_POLICY_PERFORMANCE, 0, 0, false},
        {"", -EINVAL, ASPM_POLICY_PERFORMANCE, 0, 0, false},
        {"default", 0, ASPM_POLICY_DEFAULT, L0S, L0S, true},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.write);
        EXPECT_EQ(pcie_aspm_policy_set(s.write, nullptr), s.want_ret);
        EXPECT_EQ(aspm_policy_index, s.want_index);
        EXPECT_EQ(aspm_bits(*rp), s.want_rp);
        EXPECT_EQ(aspm_bits(*ep), s.want_ep);
        EXPECT_EQ(bool(lnkctl(*ep) & clkreq), s.want_clkreq);
    }
    n = pcie_aspm_policy_get(buf, nullptr);
    EXPECT_EQ(std::string(buf, n), "[default] performance powersave powersupersave \n");
    aspm_policy_index = ASPM_POLICY_POWERSUPERSAVE;
    n = pcie_aspm_policy_get(buf, nullptr);
    EXPECT_EQ(std::string(buf, n), "default performance powersave [powersupersave] \n");
}

TEST_F(Aspm, PolicyCannotChangeWhenAspmIsOff)
{
    aspm_off = true;
    EXPECT_EQ(pcie_aspm_policy_set("powersave", nullptr), -EPERM);
    EXPECT_EQ(aspm_policy_index, ASPM_POLICY_DEFAULT);
}

// Under powersave nothing is programmed at the scan; enabling the function applies it.
TEST_F(Aspm, PowerSavingPoliciesApplyWhenTheFunctionIsEnabled)
{
    aspm_policy_index = ASPM_POLICY_POWERSAVE;
    simple_link(lnkcap(3), 0, devcap(), lnkcap(3), 0);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(aspm_bits(*ep), 0);
    ASSERT_EQ(pci_enable_device(ep_dev()), 0);
    EXPECT_EQ(aspm_bits(*rp), L0S | L1);
    EXPECT_EQ(aspm_bits(*ep), L0S | L1);
    EXPECT_TRUE(pcie_aspm_enabled(ep_dev()));
}

// ---- drivers forbidding states ----

TEST_F(Aspm, DriversForbidStatesOnTheirLink)
{
    u16 clkreq = cfg::exp_lnkctl_clkreq_en;
    simple_link(lnkcap(3, 0, 0, true), L0S | L1, devcap(), lnkcap(3, 0, 0, true), u16(L0S | L1 | clkreq));
    ASSERT_NE(link, nullptr);
    pci_dev* dev = ep_dev();
    EXPECT_EQ(pci_disable_link_state(dev, PCIE_LINK_STATE_L1), 0);
    EXPECT_EQ(aspm_bits(*rp), L0S);
    EXPECT_EQ(aspm_bits(*ep), L0S);
    EXPECT_TRUE(lnkctl(*ep) & clkreq);
    EXPECT_EQ(pci_disable_link_state_locked(dev, PCIE_LINK_STATE_L0S | PCIE_LINK_STATE_CLKPM), 0);
    EXPECT_EQ(aspm_bits(*ep), 0);
    EXPECT_FALSE(lnkctl(*ep) & clkreq);
    EXPECT_FALSE(pcie_aspm_enabled(dev));
    // A forbidden state stays off whatever the policy asks.
    ASSERT_EQ(pcie_aspm_policy_set("powersupersave", nullptr), 0);
    EXPECT_EQ(aspm_bits(*ep), 0);
    EXPECT_FALSE(lnkctl(*ep) & clkreq);
}

TEST_F(Aspm, ForbiddingNeedsALinkAndAspmControl)
{
    simple_link(lnkcap(3), L0S | L1, devcap(), lnkcap(3), L0S | L1);
    // A PCI Express function on the root bus: no link record above it.
    pci_model_fn& lone = endpoint(0, PCI_DEVFN(3, 0), devcap(), lnkcap(3));
    (void)lone;
    pci_bus* b = root;
    pci_scan_slot(b, PCI_DEVFN(3, 0));
    pci_dev* on_root = find_dev(b, PCI_DEVFN(3, 0));
    ASSERT_NE(on_root, nullptr);
    EXPECT_EQ(pci_disable_link_state(on_root, PCIE_LINK_STATE_L1), -EINVAL);
    // Not PCI Express at all: nothing to forbid.
    model.add(0, PCI_DEVFN(4, 0), 0x1234, 0x11e8);
    pci_scan_slot(b, PCI_DEVFN(4, 0));
    EXPECT_EQ(pci_disable_link_state(find_dev(b, PCI_DEVFN(4, 0)), PCIE_LINK_STATE_L1), 0);

    aspm_off = true;
    EXPECT_EQ(pci_disable_link_state(ep_dev(), PCIE_LINK_STATE_L1), -EPERM);
    EXPECT_TRUE(logged("can't disable ASPM; OS doesn't have ASPM control")) << log;
    EXPECT_EQ(aspm_bits(*ep), L0S | L1);
}

// ---- power transitions and removal ----

// An endpoint that goes to D3hot stops counting; back in D0 its limits hold again.
TEST_F(Aspm, PowerTransitionsRecheckTheLatencies)
{
    simple_link(lnkcap(3, 1), L0S | L1, devcap(0), lnkcap(3, 0), L0S | L1);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->states_capable & ASPM_STATE_L0S_UP, 0);
    pci_dev* dev = ep_dev();
    dev->power_state = PCI_D3hot;
    pcie_aspm_pm_state_change(find_dev(root, 0));
    EXPECT_EQ(link->states_capable, link->states_supported);
    dev->power_state = PCI_D0;
    pcie_aspm_pm_state_change(find_dev(root, 0));
    EXPECT_EQ(link->states_capable & ASPM_STATE_L0S_UP, 0);
    EXPECT_EQ(aspm_bits(*ep), L1);
}

TEST_F(Aspm, TheLinkGoesWithItsLastFunction)
{
    simple_link(lnkcap(3), L0S | L1, devcap(), lnkcap(3), L0S | L1);
    ASSERT_NE(link, nullptr);
    pci_dev* port_dev = find_dev(root, 0);
    pci_stop_and_remove_bus_device(ep_dev());
    EXPECT_EQ(port_dev->link_record, nullptr);
    EXPECT_TRUE(list_empty(&aspm_link_list));
    EXPECT_EQ(aspm_bits(*rp), 0) << "the port's side is switched off with the link";
}

}  // namespace
}  // namespace varnu::test
