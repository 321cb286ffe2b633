// PCI Express and PCI-X knobs, link speed and bandwidth, the set-up steps (ARI, ACS redirect,
// Enhanced Allocation, requested alignments), Resizable BAR, DMA aliases and the device
// specifiers of the boot options.
#include <varnu/bitops.h>

#include "reset_fixture.h"

namespace varnu::test {
namespace {

// EXP and EA share offset 0x40, so one function must not carry both capabilities. The Enhanced
// Allocation test uses a function without a PCI Express one.
constexpr int EXP = 0x40;
constexpr int PCIX = 0x80;
constexpr int EA = 0x40;

// rp and bus1 stay null until root_port() has run, so a test calls it before it builds devices on
// bus 1.
struct LinkTest : pci_topology {
    // Root port 00:1c.0 with bus 1 behind it, on which functions are added.
    pci_dev* rp = nullptr;
    pci_bus* bus1 = nullptr;

    void root_port(u32 lnkcap = 0, u16 lnksta = 0, u32 devcap2 = 0)
    {
        // The registers are filled in before dev_on builds rp, so whatever is read while the
        // device is set up already sees them.
        pci_model_fn& fn = model.add_bridge(0, PCI_DEVFN(0x1c, 0), 0x8086, 0x1d10, pci_ext_space::full);
        model.pcie_cap(fn, EXP, cfg::exp_type_root_port, 2, false, 0, lnkcap);
        fn.set16(EXP + cfg::exp_lnksta, lnksta);
        fn.set32(EXP + cfg::exp_devcap2, devcap2);
        rp = dev_on(&root.bus, PCI_DEVFN(0x1c, 0), "0000:00:1c.0");
        bus1 = bus_behind(rp, 1);
    }

    // Adds just the configuration space on bus 1. The test gets its pci_dev from dev_on(bus1,
    // devfn) afterwards, and can change registers through the returned reference before or after
    // that.
    pci_model_fn& endpoint(u8 devfn, u16 vendor = 0x8086, u16 device = 0x10f5, u32 lnkcap = 0)
    {
        pci_model_fn& fn = model.add(1, devfn, vendor, device, 0x020000, cfg::header_type_normal, pci_ext_space::full);
        model.pcie_cap(fn, EXP, cfg::exp_type_endpoint, 2, false, 0, lnkcap);
        return fn;
    }

    // Sets a boot parameter for one scope. The parameter is held by reference, so the destructor
    // frees whatever string it holds at that moment. The constructor overwrites the old pointer
    // without freeing it, so the parameter must be null on entry.
    struct cleared_param {
        char*& param;
        explicit cleared_param(char*& p, const char* text) : param(p)
        {
            param = text ? kstrdup(text, GFP_KERNEL) : nullptr;
        }
        ~cleared_param()
        {
            kfree(param);
            param = nullptr;
        }
    };
};

// ---- payload, read request, read byte count ----

TEST_F(LinkTest, ReadRequestSizesAreCheckedAndCappedUnderThePerformancePolicy)
{
    struct Case {
        int policy;
        int request;
        int result;
        int readrq;  // bytes afterwards
    };
    // Sizes must be powers of two from 128 to 4096, so 3000, 64 and 8192 are refused and the
    // register keeps its 512. Under the performance policy a request above the payload size is
    // lowered to it and still succeeds: 4096 becomes 256.
    const Case cases[] = {
        {PCIE_MPS_DEFAULT, 3000, -EINVAL, 512},
        {PCIE_MPS_DEFAULT, 64, -EINVAL, 512},
        {PCIE_MPS_DEFAULT, 8192, -EINVAL, 512},
        {PCIE_MPS_DEFAULT, 4096, 0, 4096},
        {PCIE_MPS_DEFAULT, 128, 0, 128},
        {PCIE_MPS_PERFORMANCE, 4096, 0, 256},  // the payload size is 256
        {PCIE_MPS_PERFORMANCE, 128, 0, 128},
    };
    for (const Case& c : cases) {
        // A new model per case brings the register back to 512-byte requests, which the refused
        // cases rely on.
        pci_model m;
        pci_model_bus b(m, 0);
        pci_model_fn& fn = m.add(0, 0, 1, 2, 0, cfg::header_type_normal, pci_ext_space::full);
        m.pcie_cap(fn, EXP, cfg::exp_type_endpoint);
        // Both fields hold a power-of-two code above 128 bytes: 128 << 2 = 512 for requests and
        // 128 << 1 = 256 for the payload.
        fn.set16(EXP + cfg::exp_devctl, 2 << 12 | 1 << 5);  // 512-byte requests, 256-byte payload
        auto dev = pci_model_dev(m, &b.bus, 0);
        pcie_mps_policy = c.policy;
        EXPECT_EQ(pcie_set_readrq(dev.get(), c.request), c.result) << c.request;
        EXPECT_EQ(pcie_get_readrq(dev.get()), c.readrq) << c.request;
        // Both sizes live in Device Control, so a change of the request size must leave the
        // payload bits alone.
        EXPECT_EQ(pcie_get_mps(dev.get()), 256);
    }
}

TEST_F(LinkTest, PayloadSizeIsLimitedToWhatTheFunctionSupports)
{
    pci_model_fn& fn = model.add(0, 0, 1, 2, 0, cfg::header_type_normal, pci_ext_space::full);
    model.pcie_cap(fn, EXP, cfg::exp_type_endpoint);
    pci_dev* dev = dev_on(&root.bus, 0);
    // The field is a code, not a byte count: 128 << 1 = 256. Hence 512 is too large, while 200
    // fails for not being a power of two.
    dev->pcie_mps_supported = 1;  // up to 256 bytes
    EXPECT_EQ(pcie_set_mps(dev, 512), -EINVAL);
    EXPECT_EQ(pcie_set_mps(dev, 200), -EINVAL);
    EXPECT_EQ(pcie_set_mps(dev, 256), 0);
    EXPECT_EQ(pcie_get_mps(dev), 256);
    // The payload field begins at bit 5, and 256 bytes has code 1.
    EXPECT_EQ(fn.get16(EXP + cfg::exp_devctl) & cfg::exp_devctl_payload, 1 << 5);
}

TEST_F(LinkTest, PcixReadByteCount)
{
    struct Case {
        const char* name;
        bool cap;
        u32 designed;  // Status bits 22..21
        u16 current;   // Command bits 3..2
        u16 bus_flags;
        int request;
        int result;
        int after;
    };
    // Codes stand for 512 << code bytes. A designed code of 1 gives 1024, so 2048 is -E2BIG, while
    // a malformed size is -EINVAL. PCI_BUS_NO_MMRBC blocks raising alone: from 2048, staying there
    // or going down to 512 works, but 512 to 1024 gives -EIO.
    const Case cases[] = {
        {"no capability", false, 3, 0, 0, 1024, -EINVAL, -EINVAL},
        {"not a power of two", true, 3, 0, 0, 1000, -EINVAL, 512},
        {"below 512", true, 3, 0, 0, 256, -EINVAL, 512},
        {"above the designed maximum", true, 1, 0, 0, 2048, -E2BIG, 512},
        {"raise", true, 3, 0, 0, 4096, 0, 4096},
        {"unchanged", true, 3, 2, PCI_BUS_NO_MMRBC, 2048, 0, 2048},
        {"raise on a bus that forbids it", true, 3, 0, PCI_BUS_NO_MMRBC, 1024, -EIO, 512},
        {"lower on a bus that forbids raising", true, 3, 2, PCI_BUS_NO_MMRBC, 512, 0, 512},
    };
    for (const Case& c : cases) {
        pci_model m;
        pci_model_bus b(m, 0);
        b.bus.bus_flags = c.bus_flags;
        pci_model_fn& fn = m.add(0, 0, 1, 2);
        if (c.cap) {
            m.cap(fn, PCIX, cfg::cap_id_pcix, 8);
            fn.set32(PCIX + cfg::pcix_status, c.designed << 21);
            fn.set16(PCIX + cfg::pcix_command, u16(c.current << 2));
            // Without this mask the model would not take the new read byte count, and the
            // successful cases would read back the old one.
            fn.set_wmask(PCIX + cfg::pcix_command, 2, cfg::pcix_cmd_max_read);
        }
        auto dev = pci_model_dev(m, &b.bus, 0);
        EXPECT_EQ(pcix_set_mmrbc(dev.get(), c.request), c.result) << c.name;
        EXPECT_EQ(pcix_get_mmrbc(dev.get()), c.after) << c.name;
        if (c.cap)
            EXPECT_EQ(pcix_get_max_mmrbc(dev.get()), 512 << c.designed) << c.name;
    }
}

TEST_F(LinkTest, AtomicOpsNeedEveryPortOnTheWayToTheRoot)
{
    struct Case {
        const char* name;
        int type;       // of the requesting function
        u32 root_caps;  // the root port's Device Capabilities 2
        bool through_switch;
        u32 switch_caps;
        u16 upstream_ctl2;
        int result;
    };
    // The request names both operand sizes, so a root port that completes just the 32-bit one is
    // not enough.
    constexpr u32 comp = PCI_EXP_DEVCAP2_ATOMIC_COMP32 | PCI_EXP_DEVCAP2_ATOMIC_COMP64;
    const Case cases[] = {
        {"root port completes both", cfg::exp_type_endpoint, comp, false, 0, 0, 0},
        {"root port lacks 64-bit", cfg::exp_type_endpoint, PCI_EXP_DEVCAP2_ATOMIC_COMP32, false, 0, 0, -EINVAL},
        {"not an endpoint", cfg::exp_type_upstream, comp, false, 0, 0, -EINVAL},
        {"switch routes", cfg::exp_type_endpoint, comp, true, cfg::exp_devcap2_atomic_route, 0, 0},
        {"switch does not route", cfg::exp_type_endpoint, comp, true, 0, 0, -EINVAL},
        {"upstream port blocks egress", cfg::exp_type_endpoint, comp, true, cfg::exp_devcap2_atomic_route,
         cfg::exp_devctl2_atomic_egress_block, -EINVAL},
    };
    for (const Case& c : cases) {
        pci_model m;
        pci_model_bus b0(m, 0);
        // Held through unique_ptr because add_port hands out pointers to the buses and devices,
        // which must stay valid when the vectors grow.
        std::vector<std::unique_ptr<pci_model_bus>> bs;
        std::vector<std::unique_ptr<pci_dev>> ds;
        // Puts a bridge at device 0 of bus_no and opens bus bus_no + 1 behind it. The parent and
        // leading_bridge links set here are what a walk towards the root follows.
        auto add_port = [&](pci_bus* on, u8 bus_no, int type, u32 caps, u16 ctl2) {
            pci_model_fn& fn = m.add_bridge(bus_no, 0, 0x8086, 0x1000, pci_ext_space::full);
            m.pcie_cap(fn, EXP, type);
            fn.set32(EXP + cfg::exp_devcap2, caps);
            fn.set16(EXP + cfg::exp_devctl2, ctl2);
            ds.push_back(pci_model_dev(m, on, 0));
            bs.push_back(std::make_unique<pci_model_bus>(m, u8(bus_no + 1)));
            bs.back()->bus.parent = on;
            bs.back()->bus.leading_bridge = ds.back().get();
            return &bs.back()->bus;
        };
        pci_bus* below = add_port(&b0.bus, 0, cfg::exp_type_root_port, c.root_caps, 0);
        // With a switch, the upstream port sits on bus 1, the downstream port on bus 2 and the
        // function on bus 3. Without one the function is on bus 1, right below the root port.
        if (c.through_switch) {
            below = add_port(below, 1, cfg::exp_type_upstream, c.switch_caps, c.upstream_ctl2);
            below = add_port(below, 2, cfg::exp_type_downstream, c.switch_caps, 0);
        }
        pci_model_fn& fn = m.add(below->number, 0, 1, 2, 0, cfg::header_type_normal, pci_ext_space::full);
        m.pcie_cap(fn, EXP, c.type);
        auto dev = pci_model_dev(m, below, 0);
        EXPECT_EQ(pci_enable_atomic_ops_to_root(dev.get(), comp), c.result) << c.name;
        // The requester enable bit must go with the result: a refused path leaves it clear, so the
        // function cannot send atomic operations that would not arrive.
        EXPECT_EQ(bool(fn.get16(EXP + cfg::exp_devctl2) & cfg::exp_devctl2_atomic_req), c.result == 0) << c.name;
    }
}

// ---- speed, width, bandwidth ----

TEST_F(LinkTest, SpeedCapabilityComesFromLinkCapabilities2WhenItIsSet)
{
    struct Case {
        u32 lnkcap2;
        u32 lnkcap;
        pci_bus_speed speed;
        u8 width;
    };
    // In Link Capabilities 2 the highest set bit decides: 0x0e has bits 1 to 3 and gives 8 GT/s,
    // 0x3e reaches bit 5 and gives 32 GT/s. Any nonzero value there hides the older field, so 0x01
    // with 0x12 is unknown and not 5 GT/s. With the register zero, Link Capabilities yields 2.5 or
    // 5 GT/s, and its code 3 is unknown. The width comes from bits 9 to 4 of Link Capabilities in
    // all rows: 0x82 is x8.
    const Case cases[] = {
        {0x0e, 0x41, PCIE_SPEED_8_0GT, 4},
        {0x3e, 0x11, PCIE_SPEED_32_0GT, 1},
        {0x01, 0x12, PCI_SPEED_UNKNOWN, 1},  // no supported-speed bit
        {0, 0x82, PCIE_SPEED_5_0GT, 8},
        {0, 0x11, PCIE_SPEED_2_5GT, 1},
        {0, 0x13, PCI_SPEED_UNKNOWN, 1},
        {0, 0, PCI_SPEED_UNKNOWN, PCIE_LNK_WIDTH_UNKNOWN},
    };
    for (const Case& c : cases) {
        pci_model m;
        pci_model_bus b(m, 0);
        pci_model_fn& fn = m.add(0, 0, 1, 2, 0, cfg::header_type_normal, pci_ext_space::full);
        m.pcie_cap(fn, EXP, cfg::exp_type_endpoint, 2, false, 0, c.lnkcap);
        fn.set32(EXP + cfg::exp_lnkcap2, c.lnkcap2);
        auto dev = pci_model_dev(m, &b.bus, 0);
        EXPECT_EQ(pcie_get_speed_cap(dev.get()), c.speed) << std::hex << c.lnkcap2 << " " << c.lnkcap;
        EXPECT_EQ(pcie_get_width_cap(dev.get()), c.width) << std::hex << c.lnkcap;
    }
    // The low four bits of Link Status hold the speed code, so the width bit in 0x0015 is ignored
    // and code 5 is looked up.
    EXPECT_EQ(pcie_link_speed_code(0x0015), PCIE_SPEED_32_0GT);
    EXPECT_EQ(pcie_link_speed_code(0x0006), PCI_SPEED_UNKNOWN);
    EXPECT_EQ(pcie_lane_bandwidth(PCIE_SPEED_32_0GT), 0u);
}

TEST_F(LinkTest, AvailableBandwidthIsTheSlowestLinkOnTheWayUp)
{
    root_port(0x43, 0x0043);  // x4 at 8 GT/s
    endpoint(0).set16(EXP + cfg::exp_lnksta, 0x0012);  // x1 at 5 GT/s
    pci_dev* dev = dev_on(bus1, 0, "0000:01:00.0");
    pci_dev* limiting;
    pci_bus_speed speed;
    u8 width;
    // 5 GT/s with 8b/10b encoding carries 4000 Mb/s per lane, times one lane. The root port's x4
    // link at 8 GT/s has 31504 Mb/s, so the function's own link is the limit.
    EXPECT_EQ(pcie_bandwidth_available(dev, &limiting, &speed, &width), 4000u);
    EXPECT_EQ(limiting, dev);
    EXPECT_EQ(speed, PCIE_SPEED_5_0GT);
    EXPECT_EQ(width, 1);
    // The three outputs are optional; a null pointer skips that one.
    EXPECT_EQ(pcie_bandwidth_available(dev, nullptr, nullptr, nullptr), 4000u);

    // An equal link further up is the one reported.
    model.find(0, PCI_DEVFN(0x1c, 0))->set16(EXP + cfg::exp_lnksta, 0x0012);
    EXPECT_EQ(pcie_bandwidth_available(dev, &limiting, nullptr, nullptr), 4000u);
    // The walk goes from the function upwards and replaces its candidate on equality as well, so
    // the port nearest the root wins a tie.
    EXPECT_EQ(limiting, rp);
}

TEST_F(LinkTest, TheLinkReportNamesTheLimitingLink)
{
    root_port(0x13, 0x0011);  // x1 at 2.5 GT/s
    pci_model_fn& fn = endpoint(0, 0x8086, 0x10f5, 0x43);  // capable of x4 at 8 GT/s
    // Bits 1 to 3 announce up to 8 GT/s. With this register zero, speed code 3 in Link
    // Capabilities would count as unknown and the capable bandwidth could not be worked out.
    fn.set32(EXP + cfg::exp_lnkcap2, 0x0e);
    fn.set16(EXP + cfg::exp_lnksta, 0x0043);
    pci_dev* dev = dev_on(bus1, 0, "0000:01:00.0");
    pcie_report_link_status(dev);
    // 2.5 GT/s carries 2000 Mb/s on one lane, shown as 2.000 Gb/s. The capable figure is four
    // lanes of 7876 Mb/s each, 31.504 Gb/s.
    EXPECT_TRUE(log.has("2.000 Gb/s available PCIe bandwidth, limited by 2.5 GT/s x1 link at 0000:00:1c.0 "
                        "(capable of 31.504 Gb/s with 8 GT/s x4 link)"))
        << log.text();

    // A function its links do not limit is reported only when asked.
    log.clear();
    // The root port now offers more than the function can use, so what is available equals what
    // the function is capable of.
    model.find(0, PCI_DEVFN(0x1c, 0))->set16(EXP + cfg::exp_lnksta, 0x0083);  // x8 at 8 GT/s
    pcie_report_link_status(dev);
    EXPECT_EQ(log.text(), "");
    pcie_print_link_status(dev);
    EXPECT_TRUE(log.has("31.504 Gb/s available PCIe bandwidth (8 GT/s x4 link)")) << log.text();
}

// ---- device specifiers ----

TEST_F(LinkTest, DeviceSpecifiers)
{
    root_port();
    endpoint(PCI_DEVFN(0, 0), 0x8086, 0x10f5);
    endpoint(PCI_DEVFN(1, 0), 0x8086, 0x10f6);
    pci_dev* first = dev_on(bus1, PCI_DEVFN(0, 0));
    pci_dev* second = dev_on(bus1, PCI_DEVFN(1, 0));
    // Set by hand for the specifiers with four IDs: those ending in 1028:1 must match, those
    // ending in 1028:2 must not.
    first->subsystem_vendor = 0x1028;
    first->subsystem_device = 0x0001;
    struct Case {
        const char* text;
        int first;   // result for 01:00.0
        int second;  // result for 01:01.0
        int end;     // where the specifier ends
    };
    // An ID of 0 matches anything, so pci:8086:0 fits both functions. Parsing stops at a comma or
    // semicolon, and the end offset points at it: pci:8086:10f5 is 13 characters long. A path such
    // as 00:1c.0/0.0 names the root port and then the device and function behind it, so it does
    // not depend on bus numbers.
    const Case cases[] = {
        {"pci:8086:10f5", 1, 0, 13},
        {"pci:8086:0", 1, 1, 10},
        {"pci:8086:10f5:1028:1", 1, 0, 20},
        {"pci:8086:10f5:1028:2", 0, 0, 20},
        {"pci:8086:10f5,01:01.0", 1, 0, 13},
        {"pci:8086", -EINVAL, -EINVAL, -1},
        {"0000:01:00.0", 1, 0, 12},
        {"01:01.0", 0, 1, 7},
        {"0001:01:00.0", 0, 0, 12},
        {"00:1c.0/0.0", 1, 0, 11},
        {"0000:00:1c.0/1.0;pci:1:2", 0, 1, 16},
        {"00:1d.0/0.0", 0, 0, 11},
        {"00:1c.0/0.0/0.0", 0, 0, 15},  // one step too many
        {"01:00.0z", -EINVAL, -EINVAL, 8},
        {"00:1c.0/0.0z", -EINVAL, -EINVAL, 12},
        {"01:00", -EINVAL, -EINVAL, 5},
    };
    for (const Case& c : cases) {
        for (auto [dev, want] : {std::pair{first, c.first}, std::pair{second, c.second}}) {
            const char* end = nullptr;
            EXPECT_EQ(pci_dev_spec_match(dev, c.text, &end), want) << c.text;
            // The end position is compared for specifiers that parsed, whether they matched or
            // not, since a caller goes on from there to the next list entry. After an error it is
            // not looked at.
            if (want >= 0 && c.end >= 0)
                EXPECT_EQ(end - c.text, c.end) << c.text;
        }
    }
}

// ---- requested alignments ----

TEST_F(LinkTest, RequestedAlignments)
{
    struct Case {
        const char* param;
        resource_size_t start, end;  // BAR 0 (4 KB at 0xe0000000) afterwards
        bool unset;
        bool decode_off;  // an alignment applied to the function
        const char* message;
    };
    // The number before @ is a power of two: 20 asks for 1 MB, so the BAR becomes 0 to 0xfffff and
    // is marked unset until it gets a new address; 13 gives 8 KB, up to 0x1fff. Without a number
    // the order is 12. Order 70 is reported and leaves the 4 KB BAR alone, yet decoding is still
    // turned off. In the second row the first entry does not match and the one after the comma
    // does.
    const Case cases[] = {
        {"20@0000:01:00.0", 0, 0xfffff, true, true, "requesting alignment to 0x100000"},
        {"pci:1:2,20@01:00.0", 0, 0xfffff, true, true, nullptr},
        {"13@pci:8086:10f5", 0, 0x1fff, true, true, nullptr},
        {"pci:8086:10f5", 0xe0000000, 0xe0000fff, false, true, nullptr},  // order 12: already 4 KB
        {"70@01:00.0", 0xe0000000, 0xe0000fff, false, true, "PCI: Invalid requested alignment (order 70)"},
        {"40@01:00.0", 0xe0000000, 0xe0000fff, false, false, nullptr},  // no alignment above 2^31
        {"20@01:01.0", 0xe0000000, 0xe0000fff, false, false, nullptr},
        {"zz", 0xe0000000, 0xe0000fff, false, false, "PCI: Can't parse resource_alignment parameter: zz"},
    };
    for (const Case& c : cases) {
        pci_model m;
        pci_model_bus b0(m, 0), b1(m, 1);
        b1.bus.parent = &b0.bus;
        pci_model_fn& fn = m.add(1, 0, 0x8086, 0x10f5, 0x020000);
        // Decoding starts enabled, so that the check at the end can tell whether the call turned
        // it off.
        fn.set16(cfg::command, cfg::cmd_memory);
        auto dev = pci_model_dev(m, &b1.bus, 0);
        struct resource& r = dev->resource[0];
        r.start = 0xe0000000;
        r.end = 0xe0000fff;
        // With IORESOURCE_SIZEALIGN a BAR is aligned to its own size, so a larger alignment is
        // reached by growing the BAR.
        r.flags = IORESOURCE_MEM | IORESOURCE_SIZEALIGN;
        cleared_param p(pci_resource_alignment_param, c.param);
        log.clear();
        pci_apply_resource_alignment(dev.get());
        EXPECT_EQ(r.start, c.start) << c.param;
        EXPECT_EQ(r.end, c.end) << c.param;
        EXPECT_EQ(bool(r.flags & IORESOURCE_UNSET), c.unset) << c.param;
        if (c.message)
            EXPECT_TRUE(log.has(c.message)) << c.param << ": " << log.text();
        // Memory decoding is off whenever an alignment applied to the function.
        EXPECT_EQ(!(fn.get16(cfg::command) & cfg::cmd_memory), c.decode_off) << c.param;
    }
}

TEST_F(LinkTest, AlignmentsSpareFixedResourcesHostBridgesAndProbeOnlySystems)
{
    root_port();
    pci_model_fn& fn = model.add(1, 0, 0x8086, 0x10f5, 0x020000);
    pci_dev* dev = dev_on(bus1, 0);
    dev->resource[0].start = 0xe0000000;
    dev->resource[0].end = 0xe00000ff;
    dev->resource[0].flags = IORESOURCE_MEM | IORESOURCE_PCI_FIXED;
    // No order is given, so the alignment is 0x1000. That would enlarge the 256-byte BAR if it
    // were not fixed.
    cleared_param p(pci_resource_alignment_param, "01:00.0");
    pci_apply_resource_alignment(dev);
    EXPECT_EQ(dev->resource[0].end, 0xe00000ffu);
    EXPECT_TRUE(log.has("ignoring requested alignment 0x1000"));

    pci_policy_flags |= PCI_FLAG_PROBE_ONLY;
    // Turned on so that the call would have something to switch off; the write count then shows
    // that a probe-only system is left untouched.
    fn.set16(cfg::command, cfg::cmd_memory);
    int writes = fn.writes;
    pci_apply_resource_alignment(dev);
    EXPECT_EQ(fn.writes, writes);
    // The flags are global, so the bit is taken back by hand. It must be gone before the next
    // step, where the refusal has to come from the class code and not from this flag.
    pci_policy_flags &= ~PCI_FLAG_PROBE_ONLY;

    dev->class_code = 0x060000;
    log.clear();
    pci_apply_resource_alignment(dev);
    EXPECT_TRUE(log.has("Can't reassign resources to host bridge"));
    // The host bridge is refused before its command register is written, so memory decoding stays
    // on.
    EXPECT_EQ(fn.writes, writes);
}

TEST_F(LinkTest, TheResourceAlignmentAttributeEndsInOneNewline)
{
    char buf[PAGE_SIZE];
    const auto& attr = pci_bus_attr_resource_alignment;
    struct Case {
        const char* written;
        const char* shown;
    };
    const Case cases[] = {
        {"pci:8086:10f5", "pci:8086:10f5\n"},
        {"20@01:00.0\n", "20@01:00.0\n"},
        {"", "\n"},
    };
    for (const Case& c : cases) {
        // The whole written length is reported as consumed, including a trailing newline, so the
        // writer does not retry the rest.
        EXPECT_EQ(attr.store(nullptr, c.written, strlen(c.written)), varnu::ssize_t(strlen(c.written)));
        EXPECT_EQ(attr.show(nullptr, buf), varnu::ssize_t(strlen(c.shown)));
        EXPECT_STREQ(buf, c.shown);
    }
    // store() left an allocated string in the parameter and no cleared_param guards it here, so it
    // is freed by hand. The null pointer then also serves the next check, where show() must still
    // give a single newline.
    kfree(pci_resource_alignment_param);
    pci_resource_alignment_param = nullptr;
    EXPECT_EQ(attr.show(nullptr, buf), 1);
    EXPECT_STREQ(attr.attr.name, "resource_alignment");
    EXPECT_EQ(attr.attr.mode, 0644);
}

// ---- ARI and ACS ----

TEST_F(LinkTest, AriForwardingFollowsTheFunctionZeroBelowTheBridge)
{
    // Forwarding needs support on both sides: this bit in the root port's Device Capabilities 2
    // and the ARI capability in function 0 below it.
    root_port(0, 0, cfg::exp_devcap2_ari);
    pci_model_fn& fn = endpoint(0);
    model.ext_cap(fn, 0x100, cfg::ext_cap_id_ari);
    pci_dev* dev = dev_on(bus1, 0);
    pci_model_fn& bfn = *model.find(0, PCI_DEVFN(0x1c, 0));

    // The switch is global. It is tried first, while the forwarding bit is still clear, and put
    // back so that the next call can succeed.
    pcie_ari_off = true;
    pci_configure_ari(dev);
    EXPECT_FALSE(bfn.get16(EXP + cfg::exp_devctl2) & cfg::exp_devctl2_ari);
    pcie_ari_off = false;

    pci_configure_ari(dev);
    EXPECT_TRUE(bfn.get16(EXP + cfg::exp_devctl2) & cfg::exp_devctl2_ari);
    // The flag in rp has to follow the register bit both ways, on here and off at the end of the
    // test.
    EXPECT_TRUE(rp->ari_enabled);

    // A function 0 without the capability turns forwarding off again.
    model.remove(1, 0);
    // A new function 0 at the same address, this time without the ARI capability, while the bridge
    // still has forwarding on from the previous call.
    endpoint(0);
    pci_dev* plain = dev_on(bus1, 0);
    pci_configure_ari(plain);
    EXPECT_FALSE(bfn.get16(EXP + cfg::exp_devctl2) & cfg::exp_devctl2_ari);
    EXPECT_FALSE(rp->ari_enabled);
}

TEST_F(LinkTest, AcsRedirectIsDisabledForTheNamedFunction)
{
    root_port();
    pci_model_fn& fn = endpoint(0);
    int acs = model.ext_cap(fn, 0x100, cfg::ext_cap_id_acs);
    // The seven control bits are made writable and then all set, so that any bit the set-up clears
    // by mistake shows up too.
    fn.set_wmask(acs + cfg::acs_ctrl, 2, 0x007f);
    fn.set16(acs + cfg::acs_ctrl, 0x007f);
    endpoint(PCI_DEVFN(1, 0));
    pci_dev* dev = dev_on(bus1, 0);
    pci_dev* without = dev_on(bus1, PCI_DEVFN(1, 0));

    // Entries are separated by semicolons. The first matches neither function, so the search must
    // go on past it; the others name dev and without.
    cleared_param p(pci_acs_redir_param, "pci:1:2;0000:01:00.0;01:01.0");
    pci_acs_setup(dev);
    // Request redirect 0x04, completion redirect 0x08 and egress control 0x20 go, which leaves
    // 0x7f & ~0x2c = 0x53.
    EXPECT_EQ(fn.get16(acs + cfg::acs_ctrl), 0x007f & ~(cfg::acs_rr | cfg::acs_cr | cfg::acs_ec));
    EXPECT_TRUE(log.has("disabled ACS redirect"));
    pci_acs_setup(without);
    EXPECT_TRUE(log.has("cannot disable ACS redirect for this hardware as it does not have ACS capabilities"));
}

// ---- Enhanced Allocation ----

TEST_F(LinkTest, EnhancedAllocationEntries)
{
    pci_model_fn& fn = model.add(0, 0, 1, 2);
    model.cap(fn, EA, cfg::cap_id_ea, 0x70);
    // The first dword of an entry holds the number of dwords that follow in bits 2 to 0, the BAR
    // number in bits 7 to 4 (8 is the ROM), the primary and secondary properties in the next two
    // bytes and the enable bit at 31. Base and maximum offset come next; bit 1 in either announces
    // an upper half.
    u32 entries[] = {
        // BAR 0: memory at 0xfe000000, 64 KB.
        0x80000002 | 0 << 4 | 0x00 << 8, 0xfe000000, 0x0000fffc,
        // BAR 2: a 64-bit base above 4 GB: skipped, and the next entry is still found.
        0x80000004 | 2 << 4 | 0x01 << 8, 0xf0000002, 0x0000fffc, 0x00000001, 0,
        // ROM: 8 KB at 0xfd000000.
        0x80000002 | 8 << 4 | 0x00 << 8, 0xfd000000, 0x00001ffc,
        // Disabled.
        0x00000002 | 1 << 4, 0xfc000000, 0x00000ffc,
        // BEI 7 is no resource.
        0x80000002 | 7 << 4, 0xfb000000, 0x00000ffc,
        // I/O through the secondary properties (a reserved primary one).
        0x80000002 | 4 << 4 | 0x80 << 8 | 0x02 << 16, 0x00001000, 0x000000fc,
        // Crosses the top of the address space.
        0x80000002 | 5 << 4, 0xfffff000, 0x0000fffc,
        // Says three dwords follow but only two were read: refused.
        0x80000003 | 3 << 4, 0xfa000000, 0x00000ffc, 0,
    };
    int n = sizeof(entries) / sizeof(entries[0]);
    // The walk is bounded by this count, so it must equal the number of entries above or the last
    // ones are not reached.
    fn.set8(EA + cfg::ea_num_ent, 8);
    for (int i = 0; i < n; i++)
        fn.set32(EA + cfg::ea_first_ent + 4 * i, entries[i]);
    pci_dev* dev = dev_on(&root.bus, 0);
    pci_ea_init(dev);

    // The hardware sets these addresses, so accepted resources are marked fixed, which keeps later
    // assignment from moving them.
    const unsigned long fixed = IORESOURCE_PCI_FIXED | IORESOURCE_PCI_EA_BEI;
    EXPECT_EQ(dev->resource[0].start, 0xfe000000u);
    // The two low bits of the maximum offset are taken as ones: 0xfe000000 + (0xfffc | 3) =
    // 0xfe00ffff.
    EXPECT_EQ(dev->resource[0].end, 0xfe00ffffu);
    EXPECT_EQ(dev->resource[0].flags, IORESOURCE_MEM | fixed);
    EXPECT_EQ(dev->resource[2].flags, 0u);
    EXPECT_EQ(dev->resource[PCI_ROM_RESOURCE].start, 0xfd000000u);
    EXPECT_EQ(dev->resource[PCI_ROM_RESOURCE].end, 0xfd001fffu);
    EXPECT_EQ(dev->resource[1].flags, 0u);
    EXPECT_EQ(dev->resource[4].flags, IORESOURCE_IO | fixed);
    // 0x1000 + (0xfc | 3) = 0x10ff. The type is I/O because the primary property 0x80 is passed
    // over for the secondary 0x02.
    EXPECT_EQ(dev->resource[4].end, 0x10ffu);
    // 0xfffff000 + 0xffff does not fit in 32 bits, so the entry is dropped instead of wrapping
    // round to a low end address.
    EXPECT_EQ(dev->resource[5].flags, 0u);
    EXPECT_EQ(dev->resource[3].flags, 0u);
    EXPECT_TRUE(log.has("BAR 0: ")) << log.text();
    EXPECT_TRUE(log.has("BAR 4: "));
    EXPECT_TRUE(log.has("ROM: "));
    // BAR 0, the ROM and BAR 4 are the three that were accepted; skipped and refused entries print
    // no such line.
    EXPECT_EQ(log.count("(from Enhanced Allocation, properties"), 3);
    EXPECT_TRUE(log.has("Unsupported EA entry BEI: 7"));
    EXPECT_TRUE(log.has("EA Entry crosses address boundary"));
    // Three following dwords plus the first make 16 bytes, but without 64-bit flags the parser
    // reads the first dword, base and offset, 12 bytes.
    EXPECT_TRUE(log.has("EA Entry Size (16) does not match length read (12)"));
}

// ---- Resizable BAR ----

TEST_F(LinkTest, ResizableBarRegisters)
{
    pci_model_fn& fn = model.add(0, 0, 0x1002, 0x731f, 0x030000, cfg::header_type_normal, pci_ext_space::full);
    int rebar = model.ext_cap(fn, 0x100, cfg::ext_cap_id_rebar, 1, 0x14);
    // Two entries: BAR 0 (sizes 256 MB to 1 GB, as the quirk's device reports) and BAR 2.
    fn.set32(rebar + cfg::rebar_cap, 0x7000 << 4);
    // The first control register also holds the number of entries in bits 7 to 5, here 2, which
    // tells a search how far to go. The current size code is at bit 8 and the BAR number in the
    // low bits.
    fn.set32(rebar + cfg::rebar_ctrl, 2 << 5 | 8 << 8 | 0);
    fn.set_wmask(rebar + cfg::rebar_ctrl, 4, cfg::rebar_ctrl_bar_size);
    // Entries are 8 bytes apart. The size bitmap starts at bit 4, and bit n of it stands for 1 MB
    // << n, so 0x30 offers 16 MB and 32 MB.
    fn.set32(rebar + 8 + cfg::rebar_cap, 0x30 << 4);
    fn.set32(rebar + 8 + cfg::rebar_ctrl, 4 << 8 | 2);
    pci_dev* dev = dev_on(&root.bus, 0);

    EXPECT_EQ(pci_rebar_find_pos(dev, 0), rebar);
    EXPECT_EQ(pci_rebar_find_pos(dev, 2), rebar + 8);
    // The capability is there but has no entry for BAR 1. A function without the capability gives
    // -ENOTSUPP instead, as checked at the end.
    EXPECT_EQ(pci_rebar_find_pos(dev, 1), -ENOENT);
    // For BAR 0 of this device the quirk's bitmap replaces the register's own 0x7000. BAR 2 below
    // gets its register value shifted down by 4.
    EXPECT_EQ(pci_rebar_get_possible_sizes(dev, 0), 0x3f000u);
    EXPECT_EQ(pci_rebar_get_possible_sizes(dev, 2), 0x30u);
    // This call returns a bitmap and not an error code, so a missing entry reads as no sizes at
    // all.
    EXPECT_EQ(pci_rebar_get_possible_sizes(dev, 1), 0u);
    EXPECT_EQ(pci_rebar_get_current_size(dev, 2), 4);
    EXPECT_EQ(pci_rebar_set_size(dev, 0, 10), 0);
    EXPECT_EQ(pci_rebar_get_current_size(dev, 0), 10);
    // The size is changed by read-modify-write: the entry count must survive, or later searches
    // would not find BAR 2.
    EXPECT_EQ(fn.get32(rebar + cfg::rebar_ctrl) & ~cfg::rebar_ctrl_bar_size, 2u << 5);

    model.add(0, 1, 1, 2);
    pci_dev* plain = dev_on(&root.bus, 1);
    EXPECT_EQ(pci_rebar_find_pos(plain, 0), -ENOTSUPP);
    EXPECT_EQ(pci_rebar_get_current_size(plain, 0), -ENOTSUPP);
}

// ---- DMA aliases ----

TEST_F(LinkTest, DmaAliasesAreMarkedAndClippedAtTheLastDevfn)
{
    model.add(0, 0, 1, 2);
    pci_dev* dev = dev_on(&root.bus, 0);
    pci_dma_alias_add(dev, PCI_DEVFN(2, 0), 1);
    // The bitmap exists once an alias was added; the assertion stops the test before test_bit
    // would use a null pointer.
    ASSERT_NE(dev->dma_alias_bitmap, nullptr);
    EXPECT_TRUE(test_bit(PCI_DEVFN(2, 0), dev->dma_alias_bitmap));
    EXPECT_TRUE(log.has("Enabling fixed DMA alias to 02.0"));
    // 1f.0 is devfn 0xf8, so 16 aliases would run to 0x107. The count is cut to the 8 that are
    // left up to 0xff, which keeps the writes inside the 256-bit map.
    pci_dma_alias_add(dev, PCI_DEVFN(0x1f, 0), 16);
    EXPECT_TRUE(log.has("Enabling fixed DMA alias for devfn range from 1f.0 to 1f.7"));
    int set = 0;
    for (unsigned i = 0; i < 256; i++)
        set += test_bit(i, dev->dma_alias_bitmap);
    // One bit for 02.0 and eight for 1f.0 to 1f.7; the second call adds to the map and does not
    // replace it.
    EXPECT_EQ(set, 9);
}

}  // namespace
}  // namespace varnu::test
