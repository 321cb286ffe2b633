// PCI Express settings at device addition and the fabric's Max Payload Size tuning.
#include "scan_fixture.h"

namespace varnu::test {
namespace {

// Checks which PCI Express control bits a scan leaves in the modelled registers: payload size,
// Extended Tags, LTR and Relaxed Ordering, and also error forwarding by a plain bridge.
// Capabilities and starting values go into the model first, then the scan runs and the control
// registers are read back. Tests that depend on a host bridge or root port setting create the root
// bus and scan it in separate steps, because the setting must be in place before the devices it
// affects are added. Every capability sits at `pcie_pos`, which the helpers below rely on.
constexpr int pcie_pos = 0x40;

// The size is a 3-bit code in bits 7 to 5 of Device Control, standing for 128 << code: a register
// value of 0x20 holds code 1, which is 256 bytes.
int mps_of(pci_model_fn& fn) { return 128 << ((fn.get16(pcie_pos + cfg::exp_devctl) >> 5) & 7); }
// `bytes` must be a power of two from 128 to 16384, or the code does not fit its three bits. For
// 512, the count of trailing zeros is 9, so the code is 9 - 7 = 2 and 0x40 is stored. The other
// control bits are kept.
void set_mps(pci_model_fn& fn, int bytes)
{
    int code = __builtin_ctz(bytes) - 7;
    fn.set16(pcie_pos + cfg::exp_devctl, u16((fn.get16(pcie_pos + cfg::exp_devctl) & ~0xe0) | code << 5));
}

class PcieSettings : public PciScanTest {
protected:
    // A root port at 00:00.0 supporting `port_max` bytes and set to `port_mps`, numbered for
    // bus 1, and an endpoint there supporting `ep_max` and set to 128.
    pci_model_fn* port = nullptr;
    // Both pointers are null until `root_port_and_endpoint` has run. They point into the model,
    // which must not move its functions when more are added.
    pci_model_fn* ep = nullptr;
    void root_port_and_endpoint(int port_max, int port_mps, int ep_max)
    {
        port = &model.add_bridge(0, 0, 0x1b36, 0x000c, pci_ext_space::full);
        // The last argument is the supported size in the same coding: 512 becomes 2.
        model.pcie_cap(*port, pcie_pos, cfg::exp_type_root_port, 2, false, __builtin_ctz(port_max) - 7);
        set_mps(*port, port_mps);
        // One byte each from the lowest up: primary 0, secondary 1, subordinate 1. Without these
        // numbers the endpoint on bus 1 would not be behind this port from the start.
        port->set32(cfg::primary_bus, 0x010100);
        ep = &model.add(1, 0, 0x8086, 0x10d3, 0x020000, cfg::header_type_normal, pci_ext_space::full);
        model.pcie_cap(*ep, pcie_pos, cfg::exp_type_endpoint, 2, false, __builtin_ctz(ep_max) - 7);
        set_mps(*ep, 128);
    }
};

// The endpoint cannot take 512, so the two can agree only if the port comes down: min(512, 256) =
// 256 for both.
TEST_F(PcieSettings, DefaultPolicyLowersTheRootPortToTheEndpoint)
{
    root_port_and_endpoint(512, 512, 256);
    ASSERT_NE(scan_root(), nullptr);
    EXPECT_EQ(mps_of(*port), 256);
    EXPECT_EQ(mps_of(*ep), 256);
    EXPECT_TRUE(logged("Upstream bridge's Max Payload Size set to 256 (was 512, max 512)")) << log;
    EXPECT_TRUE(logged("Max Payload Size set to 256 (was 128, max 256)")) << log;
}

// The port could go up to 512 but stays at its 256, and only the endpoint moves. The missing
// "Upstream bridge's" message confirms that the port was not rewritten.
TEST_F(PcieSettings, DefaultPolicyRaisesTheEndpointToTheBridge)
{
    root_port_and_endpoint(512, 256, 512);
    ASSERT_NE(scan_root(), nullptr);
    EXPECT_EQ(mps_of(*port), 256);
    EXPECT_EQ(mps_of(*ep), 256);
    EXPECT_FALSE(logged("Upstream bridge's")) << log;
}

TEST_F(PcieSettings, TuningOffOnlyWarns)
{
    // The policy has to be set before the scan, since payload sizes are settled as each device is
    // added.
    pcie_mps_policy = PCIE_MPS_TUNE_OFF;
    root_port_and_endpoint(512, 512, 256);
    ASSERT_NE(scan_root(), nullptr);
    EXPECT_EQ(mps_of(*port), 512);
    EXPECT_EQ(mps_of(*ep), 128);
    EXPECT_TRUE(logged("Max Payload Size 128, but upstream 0000:00:00.0 set to 512; if necessary, use "
                       "\"pci=pcie_bus_safe\" and report a bug"))
        << log;
}

// All four functions support 512, yet all must end at 128: a device plugged in later below the
// hot-plug port might support no more than that, and ports already in use could not be lowered for
// it.
TEST_F(PcieSettings, SafePolicyBehindAHotPlugSwitchPortUsesTheSmallestPayload)
{
    pcie_mps_policy = PCIE_MPS_SAFE;
    pci_model_fn& rp = model.add_bridge(0, 0, 0x1b36, 0x000c, pci_ext_space::full);
    model.pcie_cap(rp, pcie_pos, cfg::exp_type_root_port, 2, false, 2);
    set_mps(rp, 512);
    // Forwards buses 1 to 3. The switch's upstream port then takes 2 to 3 and its downstream port
    // 3 alone, so each range lies inside the one above it.
    rp.set32(cfg::primary_bus, 0x030100);
    pci_model_fn& up = model.add_bridge(1, 0, 0x10b5, 0x8732, pci_ext_space::full);
    model.pcie_cap(up, pcie_pos, cfg::exp_type_upstream, 2, false, 2);
    set_mps(up, 512);
    up.set32(cfg::primary_bus, 0x030201);
    pci_model_fn& down = model.add_bridge(2, 0, 0x10b5, 0x8732, pci_ext_space::full);
    model.pcie_cap(down, pcie_pos, cfg::exp_type_downstream, 2, true, 2);
    // The slot alone is not enough; this bit is what declares it hot-plug capable.
    down.set32(pcie_pos + cfg::exp_sltcap, cfg::exp_sltcap_hpc);
    set_mps(down, 512);
    down.set32(cfg::primary_bus, 0x030302);
    pci_model_fn& ep = model.add(3, 0, 0x8086, 0x10d3, 0x020000, cfg::header_type_normal, pci_ext_space::full);
    model.pcie_cap(ep, pcie_pos, cfg::exp_type_endpoint, 2, false, 2);
    set_mps(ep, 512);

    pci_bus* root = scan_root();
    ASSERT_NE(root, nullptr);
    // Tuning the whole fabric is a step of its own after the scan, started once for each bus below
    // the root.
    for (pci_bus* child : list_entries(&root->children, &pci_bus::node))
        pcie_bus_configure_settings(child);
    EXPECT_EQ(mps_of(rp), 128);
    EXPECT_EQ(mps_of(up), 128);
    EXPECT_EQ(mps_of(down), 128);
    EXPECT_EQ(mps_of(ep), 128);
    EXPECT_TRUE(logged("Max Payload Size set to  128/ 512 (was  512), Max Read Rq")) << log;
}

// `line` is null where the bit is already as the host bridge wants it; then no message about
// Extended Tags may appear at all.
struct ext_tag_case {
    const char* name;
    bool forbidden;
    bool on_before;
    bool on_after;
    const char* line;
};

class ExtendedTags : public PcieSettings, public ::testing::WithParamInterface<ext_tag_case> {};

TEST_P(ExtendedTags, FollowTheHostBridge)
{
    const ext_tag_case& c = GetParam();
    pci_model_fn& fn = model.add(0, PCI_DEVFN(1, 0), 0x8086, 0x10d3, 0x020000, cfg::header_type_normal, pci_ext_space::full);
    // The last argument, a payload code in the other tests, carries the capability bit for
    // Extended Tags here.
    model.pcie_cap(fn, pcie_pos, cfg::exp_type_rc_end, 2, false, cfg::exp_devcap_ext_tag);
    if (c.on_before)
        fn.set16(pcie_pos + cfg::exp_devctl, fn.get16(pcie_pos + cfg::exp_devctl) | cfg::exp_devctl_ext_tag);
    pci_bus* root = create_root();
    ASSERT_NE(root, nullptr);
    // Set between creating the root bus and scanning it: the host bridge does not exist earlier,
    // and the functions are configured during the scan.
    to_pci_host_bridge(root->bridge)->ext_tags_forbidden = c.forbidden;
    pci_bus_claim_bus_numbers(root, 0, 0xff);
    pci_scan_child_bus(root);
    EXPECT_EQ(bool(fn.get16(pcie_pos + cfg::exp_devctl) & cfg::exp_devctl_ext_tag), c.on_after);
    if (c.line)
        EXPECT_TRUE(logged(c.line)) << log;
    else
        EXPECT_FALSE(logged("Extended Tags")) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtendedTags,
                         ::testing::Values(ext_tag_case{"enabled", false, false, true, "enabling Extended Tags"},
                                           ext_tag_case{"already_on", false, true, true, nullptr},
                                           ext_tag_case{"forbidden", true, true, false, "disabling Extended Tags"},
                                           ext_tag_case{"forbidden_and_off", true, false, false, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// `ep_on` is what the endpoint must end up with. The port's result has no field, as the test works
// it out from `port_ltr` and `os_owns_ltr`.
struct ltr_case {
    const char* name;
    bool os_owns_ltr;
    bool port_ltr;  // whether the root port supports LTR
    bool ep_on;
};

class LatencyTolerance : public PcieSettings, public ::testing::WithParamInterface<ltr_case> {};

// LTR is turned on only down a path on which every port above supports it.
TEST_P(LatencyTolerance, EnabledAlongAPathFromTheRoot)
{
    const ltr_case& c = GetParam();
    root_port_and_endpoint(256, 256, 256);
    if (c.port_ltr)
        port->set32(pcie_pos + cfg::exp_devcap2, cfg::exp_devcap2_ltr);
    // The endpoint supports LTR in every row, so where it stays off the cause is the port or the
    // ownership.
    ep->set32(pcie_pos + cfg::exp_devcap2, cfg::exp_devcap2_ltr);
    pci_bus* root = create_root();
    ASSERT_NE(root, nullptr);
    to_pci_host_bridge(root->bridge)->os_owns_ltr = c.os_owns_ltr;
    pci_bus_claim_bus_numbers(root, 0, 0xff);
    pci_scan_child_bus(root);
    EXPECT_EQ(bool(port->get16(pcie_pos + cfg::exp_devctl2) & cfg::exp_devctl2_ltr_en), c.port_ltr && c.os_owns_ltr);
    EXPECT_EQ(bool(ep->get16(pcie_pos + cfg::exp_devctl2) & cfg::exp_devctl2_ltr_en), c.ep_on);
}

INSTANTIATE_TEST_SUITE_P(Cases, LatencyTolerance,
                         ::testing::Values(ltr_case{"whole_path", true, true, true},
                                           ltr_case{"port_without_ltr", true, false, false},
                                           ltr_case{"firmware_owns_ltr", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PcieSettings, RelaxedOrderingOffBelowARootPortWithoutIt)
{
    root_port_and_endpoint(256, 256, 256);
    // Turned on beforehand, so that the scan has something to turn off.
    ep->set16(pcie_pos + cfg::exp_devctl, ep->get16(pcie_pos + cfg::exp_devctl) | cfg::exp_devctl_relax_en);
    pci_bus* root = create_root();
    ASSERT_NE(root, nullptr);
    pci_bus_claim_bus_numbers(root, 0, 0xff);
    // Scans only the root port's slot, which creates its device while the endpoint is still
    // unknown. The flag can then be set before the full scan reaches bus 1; afterwards the
    // endpoint would already be configured.
    ASSERT_EQ(pci_scan_slot(root, 0), 1);
    pci_dev* rp = find_dev(root, 0);
    ASSERT_NE(rp, nullptr);
    // The quirk flag the fixups give such a root port.
    rp->quirk_flags |= 0x800;
    pci_scan_child_bus(root);
    EXPECT_FALSE(ep->get16(pcie_pos + cfg::exp_devctl) & cfg::exp_devctl_relax_en);
    EXPECT_TRUE(logged("Relaxed Ordering disabled because the Root Port didn't support it")) << log;
}

TEST_F(PcieSettings, BridgesForwardSystemErrors)
{
    pci_model_fn& b = model.add_bridge(0, PCI_DEVFN(1, 0));
    b.set32(cfg::primary_bus, 0x010100);
    ASSERT_NE(scan_root(), nullptr);
    EXPECT_TRUE(b.get16(cfg::bridge_control) & cfg::bridge_ctl_serr);
}

}  // namespace
}  // namespace varnu::test
