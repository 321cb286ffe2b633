// Header reading and BAR sizing: what a function's registers say it decodes, and what cannot be
// used on a system whose resources are 32 bits wide.
#include "scan_fixture.h"

namespace varnu::test {
namespace {

// Checks what header reading, BAR sizing, the configuration space probe and bridge window reading
// leave behind for one PCI function. Tests build the function's registers in `model`, wrap the
// same slot and IDs in a `loose_dev`, call a single routine or a short chain of them, then compare
// device fields, model registers and the captured log. Nothing here runs a bus scan, so a test
// fills in whatever an earlier step would have supplied, such as a class code or a child bus.
// Registers that a routine reads must be set before it is called, and `pci_dev_read_header` comes
// before `pci_bridge_read_windows`.
class HeaderTest : public PciLogTest {
protected:
    pci_model model;
    // Built from `model`, so `model` must stay declared above it: members are initialised in
    // declaration order and destroyed in reverse.
    pci_model_bus mbus{model};
    pci_bus* bus() { return &mbus.bus; }
};

// One BAR as the model holds it, then what sizing it must report. A `size` of 0 means that no BAR
// is modelled. `ret` is 1 for the 64-bit rows, even those whose address or size is refused,
// because such a BAR also takes up the next register; it is 0 for the rest.
struct bar_case {
    const char* name;
    pci_bar_type type;
    u64 size;
    bool prefetch;
    // Wider than `start` and `end` on purpose: a 64-bit BAR can sit at 0x100000000, which a 32-bit
    // resource cannot express.
    u64 addr;
    // Compared exactly. The low bits are the type bits as read from the BAR itself: 0x1 for I/O,
    // 0x4 for 64-bit memory, 0x8 for prefetchable.
    unsigned long flags;
    u32 start, end;
    int ret;
    const char* line;  // expected in the log, or null for no "reg 0x10" line at all
};

// Ends are inclusive, so 16 bytes at 0x1000 end at 0x1000 + 16 - 1 = 0x100f. A BAR that is only
// placed too high keeps its size as the range 0 to 0xfffff and is marked unset, so it could still
// be given another address. One of 0x200000000 bytes has no 32-bit range at all, so it is disabled
// as well and its range is 0 to 0.
const bar_case bar_cases[] = {
    {"io_16_bytes", pci_bar_type::io, 16, false, 0x1000, IORESOURCE_IO | IORESOURCE_SIZEALIGN | 0x1, 0x1000, 0x100f, 0,
     "reg 0x10: [io  0x1000-0x100f]"},
    {"mem_1m", pci_bar_type::mem32, 0x100000, false, 0x80000000, IORESOURCE_MEM | IORESOURCE_SIZEALIGN, 0x80000000,
     0x800fffff, 0, "reg 0x10: [mem 0x80000000-0x800fffff]"},
    {"mem_prefetch", pci_bar_type::mem32, 0x10000, true, 0x90000000,
     IORESOURCE_MEM | IORESOURCE_SIZEALIGN | IORESOURCE_PREFETCH | 0x8, 0x90000000, 0x9000ffff, 0, "reg 0x10:"},
    {"mem64_above_4g", pci_bar_type::mem64, 0x100000, false, 0x100000000ull,
     IORESOURCE_MEM | IORESOURCE_SIZEALIGN | IORESOURCE_MEM_64 | IORESOURCE_UNSET | 0x4, 0, 0xfffff, 1,
     "reg 0x10: can't handle BAR above 4GB (bus address 0x100000000)"},
    {"mem64_larger_than_4g", pci_bar_type::mem64, 0x200000000ull, false, 0,
     IORESOURCE_MEM | IORESOURCE_SIZEALIGN | IORESOURCE_MEM_64 | IORESOURCE_UNSET | IORESOURCE_DISABLED | 0x4, 0, 0, 1,
     "reg 0x10: can't handle BAR larger than 4GB (size 0x200000000)"},
    {"mem64_below_4g", pci_bar_type::mem64, 0x4000, false, 0xa0000000,
     IORESOURCE_MEM | IORESOURCE_SIZEALIGN | IORESOURCE_MEM_64 | 0x4, 0xa0000000, 0xa0003fff, 1, "reg 0x10:"},
    {"absent", pci_bar_type::io, 0, false, 0, 0, 0, 0, 0, nullptr},
};

class BarSizing : public HeaderTest, public ::testing::WithParamInterface<bar_case> {};

TEST_P(BarSizing, FlagsRangeAndMessage)
{
    const bar_case& c = GetParam();
    pci_model_fn& fn = model.add(0, PCI_DEVFN(1, 0), 0x1af4, 0x1000, 0x020000);
    if (c.size)
        model.bar(fn, 0, c.type, c.size, c.prefetch, c.addr);
    loose_dev dev(bus(), PCI_DEVFN(1, 0), 0x1af4, 0x1000);
    // Zeroed first, so that the "absent" row can expect flags of 0 whether or not sizing writes to
    // the resource.
    resource res{};
    EXPECT_EQ(pci_size_bar(dev.get(), pci_bar_kind::bar, &res, cfg::bar0), c.ret);
    EXPECT_EQ(res.flags, c.flags);
    // With no flags there is no resource, and the range is left unchecked.
    if (c.flags) {
        EXPECT_EQ(res.start, c.start);
        EXPECT_EQ(res.end, c.end);
    }
    if (c.line)
        EXPECT_TRUE(logged(c.line)) << log;
    else
        EXPECT_FALSE(logged("reg 0x10")) << log;
    // The BAR holds its address again, whatever sizing wrote into it.
    EXPECT_EQ(fn.get32(cfg::bar0) & ~0xfu, u32(c.addr) & ~0xfu);
}

INSTANTIATE_TEST_SUITE_P(Cases, BarSizing, ::testing::ValuesIn(bar_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Sizing writes all ones to the BAR, which for a moment gives it a meaningless address. Memory
// decoding has to be off during that time, or the function could answer accesses meant for
// something else.
TEST_F(HeaderTest, SizingTurnsDecodingOffAndRestoresIt)
{
    pci_model_fn& fn = model.add(0, PCI_DEVFN(1, 0), 0x1af4, 0x1000, 0x020000);
    model.bar(fn, 0, pci_bar_type::mem32, 0x1000, false, 0x80000000);
    // Both decode bits start out set, so the last check can tell a restored command register from
    // one left cleared.
    fn.set16(cfg::command, cfg::cmd_memory | cfg::cmd_io);
    bool decoded_while_sized = false;
    fn.on_write([&](pci_model_fn& f, int where, int, u32, u32 val) {
        // The command register is read at the moment of the all-ones write, so this catches a
        // wrong order of steps, which the state after sizing could not show.
        if (where == cfg::bar0 && val == 0xffffffff && (f.get16(cfg::command) & cfg::cmd_memory))
            decoded_while_sized = true;
    });
    loose_dev dev(bus(), PCI_DEVFN(1, 0), 0x1af4, 0x1000);
    resource res{};
    pci_size_bar(dev.get(), pci_bar_kind::bar, &res, cfg::bar0);
    EXPECT_FALSE(decoded_while_sized);
    EXPECT_EQ(fn.get16(cfg::command), cfg::cmd_memory | cfg::cmd_io);
}

TEST_F(HeaderTest, AllBarsSkipTheUpperHalfAndSizeTheRom)
{
    pci_model_fn& fn = model.add(0, PCI_DEVFN(2, 0), 0x8086, 0x100e, 0x020000);
    // A 64-bit BAR fills registers 0 and 1, which is why the I/O BAR goes in at index 2.
    model.bar(fn, 0, pci_bar_type::mem64, 0x20000, false, 0x80000000);
    model.bar(fn, 2, pci_bar_type::io, 0x40, false, 0x2000);
    model.rom(fn, 0x40000);
    loose_dev dev(bus(), PCI_DEVFN(2, 0), 0x8086, 0x100e);
    pci_size_all_bars(dev.get(), PCI_STD_NUM_BARS, cfg::rom_address);
    EXPECT_TRUE(dev->resource[0].flags & IORESOURCE_MEM_64);
    EXPECT_EQ(dev->resource[1].flags, 0u);  // the upper half is no BAR of its own
    EXPECT_EQ(dev->resource[2].flags & IORESOURCE_IO, IORESOURCE_IO);
    // The end is inclusive, hence the + 1: 0x203f - 0x2000 + 1 = 0x40.
    EXPECT_EQ(dev->resource[2].end - dev->resource[2].start + 1, 0x40u);
    EXPECT_EQ(dev->rom_bar_offset, cfg::rom_address);
    EXPECT_EQ(dev->resource[PCI_ROM_RESOURCE].flags & 0x46200ul, 0x46200ul);
    EXPECT_EQ(resource_size(&dev->resource[PCI_ROM_RESOURCE]), 0x40000u);
}

TEST_F(HeaderTest, NoncompliantBarsAreNotSized)
{
    pci_model_fn& fn = model.add(0, PCI_DEVFN(2, 0), 0x8086, 0x100e, 0x020000);
    model.bar(fn, 0, pci_bar_type::mem32, 0x1000, false, 0x80000000);
    loose_dev dev(bus(), PCI_DEVFN(2, 0), 0x8086, 0x100e);
    dev->bars_noncompliant = true;
    // Taken after the model is set up, so the comparison covers just the writes made by
    // `pci_size_all_bars`. An equal count shows that not even the all-ones probe was sent.
    int writes = fn.writes;
    pci_size_all_bars(dev.get(), PCI_STD_NUM_BARS, cfg::rom_address);
    EXPECT_EQ(fn.writes, writes);
    EXPECT_EQ(dev->resource[0].flags, 0u);
}

// `ext` is how the modelled function answers above offset 0xff, `pcie` whether it has a PCI
// Express capability, and `bus_without_ext` whether its bus is flagged as unable to carry extended
// accesses. The three are independent, so a row can change one and keep the others.
struct space_case {
    const char* name;
    pci_ext_space ext;
    bool pcie;
    bool bus_without_ext;
    int size;
};

// Only the first row reaches 4096. Each of the two rows with full space and a size of 256 differs
// from it in one field, the bus flag or the capability, so either one alone must be enough to hold
// the size at 256.
const space_case space_cases[] = {
    {"pcie_full", pci_ext_space::full, true, false, 4096},
    // A PCI Express port on a conventional bus sees offset 0 again above 0xff.
    {"pcie_aliasing", pci_ext_space::alias, true, false, 256},
    {"conventional", pci_ext_space::none, false, false, 256},
    {"pcie_behind_conventional_bridge", pci_ext_space::full, true, true, 256},
    // Only functions that may have extended space are asked.
    {"conventional_not_probed", pci_ext_space::full, false, false, 256},
};

class ConfigSpaceSize : public HeaderTest, public ::testing::WithParamInterface<space_case> {};

TEST_P(ConfigSpaceSize, Probe)
{
    const space_case& c = GetParam();
    pci_model_fn& fn = model.add(0, PCI_DEVFN(3, 0), 0x1b36, 0x000c, 0x028000, cfg::header_type_normal, c.ext);
    if (c.pcie)
        model.pcie_cap(fn, 0x40, cfg::exp_type_endpoint);
    // The bus belongs to the fixture, which is built anew for each test, so the flag does not
    // carry over to the next row.
    if (c.bus_without_ext)
        bus()->bus_flags |= PCI_BUS_NO_EXT_CFG;
    loose_dev dev(bus(), PCI_DEVFN(3, 0), 0x1b36, 0x000c);
    // Set by hand because `pci_dev_read_header`, which would fill it in, is not called here.
    dev->class_code = 0x028000;
    // Must run before the size is asked for: whether the function is PCI Express decides if its
    // extended space is probed.
    pcie_detect_port_type(dev.get());
    EXPECT_EQ(pci_config_space_size(dev.get()), c.size);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigSpaceSize, ::testing::ValuesIn(space_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// `class_code` is what the register holds and `class_after` what the device ends up with. A class
// that contradicts the header type is cleared to 0 but the device is still accepted, while an
// unknown header type fails with -EIO and leaves the class alone.
struct header_case {
    const char* name;
    u8 header_type;
    u32 class_code;
    int ret;
    u32 class_after;
    const char* line;
};

const header_case header_cases[] = {
    {"endpoint", cfg::header_type_normal, 0x020000, 0, 0x020000, "[1af4:1000] type 00 class 0x020000"},
    {"bridge_class_on_type_0", cfg::header_type_normal, 0x060400, 0, 0,
     "ignoring class 0x060400 (doesn't match header type 00)"},
    {"cardbus_header_wrong_class", cfg::header_type_cardbus, 0x020000, 0, 0,
     "ignoring class 0x020000 (doesn't match header type 02)"},
    {"unknown_header", 0x7f, 0x020000, -EIO, 0x020000, "unknown header type 7f, ignoring device"},
};

class ReadHeader : public HeaderTest, public ::testing::WithParamInterface<header_case> {};

TEST_P(ReadHeader, ResultClassAndMessage)
{
    const header_case& c = GetParam();
    pci_model_fn& fn = model.add(0, PCI_DEVFN(0x11, 0), 0x1af4, 0x1000, c.class_code);
    // Overwrites the type the model gave the function, which lets a row pair a class with a header
    // type that does not fit it.
    fn.set8(cfg::header_type, c.header_type);
    loose_dev dev(bus(), PCI_DEVFN(0x11, 0), 0x1af4, 0x1000);
    EXPECT_EQ(pci_dev_read_header(dev.get()), c.ret);
    EXPECT_EQ(dev->class_code, c.class_after);
    EXPECT_TRUE(logged(c.line)) << log;
    // Expected for the -EIO row too, so the name has to be set before the header type is judged;
    // the error message needs it.
    EXPECT_STREQ(dev_name(&dev->dev), "0000:00:11.0");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadHeader, ::testing::ValuesIn(header_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeaderTest, InterruptPinLineAndMultifunction)
{
    pci_model_fn& fn = model.add(0, PCI_DEVFN(4, 0), 0x1af4, 0x1000, 0x020000);
    // Sets the multifunction flag over a normal header. Reading must split the two: the flag goes
    // to `multifunction`, and `header_type` comes out as 0.
    fn.set8(cfg::header_type, cfg::header_type_mfd);
    fn.set8(cfg::interrupt_pin, 1);
    fn.set8(cfg::interrupt_line, 33);
    fn.set16(cfg::subsystem_vendor_id, 0x1af4);
    fn.set16(cfg::subsystem_id, 0x0001);
    loose_dev dev(bus(), PCI_DEVFN(4, 0), 0x1af4, 0x1000);
    ASSERT_EQ(pci_dev_read_header(dev.get()), 0);
    EXPECT_TRUE(dev->multifunction);
    EXPECT_EQ(dev->header_type, 0);
    EXPECT_EQ(dev->pin, 1);
    EXPECT_EQ(dev->irq, 33u);
    EXPECT_EQ(dev->subsystem_device, 0x0001);
    EXPECT_EQ(dev->power_state, PCI_POWER_UNKNOWN);
    EXPECT_EQ(dev->dma_mask, 0xffffffffull);
    // The model's command register takes Interrupt Disable.
    EXPECT_FALSE(dev->intx_mask_broken);
}

// A downstream port cannot sit directly below a root port, since the far end of that link has to
// be an upstream port or an endpoint. The capability's claim is therefore overruled by where the
// device is.
TEST_F(HeaderTest, PortTypeCorrectedByItsPlaceInTheTree)
{
    model.add_bridge(0, PCI_DEVFN(0, 0));
    pci_model_fn& port = *model.find(0, PCI_DEVFN(0, 0));
    model.pcie_cap(port, 0x40, cfg::exp_type_root_port);
    loose_dev root(bus(), PCI_DEVFN(0, 0), 0x1b36, 0x0001);
    // The root port's own type must be known first, as the correction further down is judged
    // against it.
    pcie_detect_port_type(root.get());
    ASSERT_EQ(pci_pcie_type(root.get()), cfg::exp_type_root_port);

    pci_bus child{};
    child.parent = bus();
    child.leading_bridge = root.get();
    child.number = 1;
    // Sharing the parent's accessors sends configuration accesses for bus 1 to the same model.
    child.ops = bus()->ops;
    child.host_data = bus()->host_data;
    pci_model_fn& fn = model.add(1, 0, 0x10b5, 0x8732, 0x060400, cfg::header_type_bridge, pci_ext_space::full);
    model.pcie_cap(fn, 0x40, cfg::exp_type_downstream);
    loose_dev dev(&child, 0, 0x10b5, 0x8732);
    pcie_detect_port_type(dev.get());
    EXPECT_EQ(pci_pcie_type(dev.get()), cfg::exp_type_upstream);
    EXPECT_TRUE(logged("claims to be downstream port but is acting as upstream port, correcting type")) << log;
}

// ---- bridges ----

class BridgeTest : public HeaderTest {
protected:
    pci_bus child{};
    void SetUp() override
    {
        HeaderTest::SetUp();
        // A zeroed list head is not an empty list, so the heads have to be initialised before
        // anything walks or extends them.
        list_init(&child.resources);
        list_init(&child.devices);
        list_init(&child.children);
        child.parent = bus();
        child.number = 1;
        // Bus 1 alone, which is what the log lines print as [bus 01].
        child.busn_res = {1, 1, nullptr, IORESOURCE_BUS, 0, nullptr, nullptr, nullptr};
    }
    void TearDown() override
    {
        pci_bus_remove_resources(&child);
        HeaderTest::TearDown();
    }
};

TEST_F(BridgeTest, WindowsProbedAndRead)
{
    pci_model_fn& fn = model.add_bridge(0, PCI_DEVFN(5, 0));
    model.bridge_pref(fn, false);
    // The I/O base above its limit: the window is implemented but closed.
    fn.set8(cfg::io_base, 0xf0);
    fn.set8(cfg::io_limit, 0x00);
    // The upper 12 bits of each register are address bits 31 to 20, and the limit covers its whole
    // last megabyte: 0x8000 gives 0x80000000, and 0x80f0 gives 0x80f00000 + 0xfffff = 0x80ffffff.
    fn.set16(cfg::memory_base, 0x8000);
    fn.set16(cfg::memory_limit, 0x80f0);
    loose_dev dev(bus(), PCI_DEVFN(5, 0), 0x1b36, 0x0001);
    ASSERT_EQ(pci_dev_read_header(dev.get()), 0);
    // Whether a window exists is separate from whether it is open. This one exists, yet its
    // resource has no flags further down because its base lies above its limit.
    EXPECT_TRUE(dev->has_io_window);
    EXPECT_FALSE(dev->has_pref_window);
    // Probing writes nothing the bridge keeps.
    EXPECT_EQ(fn.get32(cfg::pref_memory_base), 0u);

    child.leading_bridge = dev.get();
    pci_bridge_read_windows(&child);
    // The child bus points at the bridge device's own resource rather than at a copy, so both see
    // the same window.
    EXPECT_EQ(child.resource[0], &dev->resource[PCI_BRIDGE_RESOURCES]);
    EXPECT_EQ(dev->resource[PCI_BRIDGE_RESOURCES].flags, 0u);
    const resource& mem = dev->resource[PCI_BRIDGE_RESOURCES + 1];
    EXPECT_EQ(mem.flags & IORESOURCE_MEM, IORESOURCE_MEM);
    EXPECT_EQ(mem.start, 0x80000000u);
    EXPECT_EQ(mem.end, 0x80ffffffu);
    EXPECT_EQ(dev->resource[PCI_BRIDGE_RESOURCES + 2].flags, 0u);
    EXPECT_TRUE(logged("PCI bridge to [bus 01]")) << log;
    EXPECT_TRUE(logged("  bridge window [mem 0x80000000-0x80ffffff]")) << log;
}

TEST_F(BridgeTest, PrefetchableWindowAbove4gIsDropped)
{
    pci_model_fn& fn = model.add_bridge(0, PCI_DEVFN(5, 0));
    model.bridge_pref(fn, true, true);
    loose_dev dev(bus(), PCI_DEVFN(5, 0), 0x1b36, 0x0001);
    ASSERT_EQ(pci_dev_read_header(dev.get()), 0);
    EXPECT_TRUE(dev->has_pref64_window);
    // Programmed after the header has been read, when the 64-bit window is already known. The low
    // bit marks 64-bit addressing; with both upper halves at 1 the window runs from 0x100000000 to
    // 0x100ffffff.
    fn.set16(cfg::pref_memory_base, 0x0001);
    fn.set16(cfg::pref_memory_limit, 0x00f1);
    fn.set32(cfg::pref_base_upper32, 1);
    fn.set32(cfg::pref_limit_upper32, 1);
    child.leading_bridge = dev.get();
    pci_bridge_read_windows(&child);
    // The window is dropped whole. Cut to 32 bits it would pass for 0 to 0xffffff, a range the
    // bridge does not forward.
    EXPECT_EQ(dev->resource[PCI_BRIDGE_RESOURCES + 2].flags, 0u);
    EXPECT_TRUE(logged("can't handle bridge window above 4GB (bus address 0x100000000)")) << log;
}

TEST_F(BridgeTest, SubtractiveDecodeForwardsTheParentsWindows)
{
    resource parent_mem = {0x80000000, 0x9fffffff, "parent", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    bus()->resource[1] = &parent_mem;
    pci_model_fn& fn = model.add_bridge(0, PCI_DEVFN(6, 0));
    // Programming interface 01 of a PCI bridge means subtractive decode. It is set before the
    // header is read because `transparent` is derived from it there.
    fn.set8(cfg::class_prog, 0x01);
    loose_dev dev(bus(), PCI_DEVFN(6, 0), 0x1b36, 0x0001);
    ASSERT_EQ(pci_dev_read_header(dev.get()), 0);
    EXPECT_TRUE(dev->transparent);
    child.leading_bridge = dev.get();
    pci_bridge_read_windows(&child);
    // The parent's windows follow the child's own fixed slots, so the first one is at index
    // `PCI_BUS_NUM_RESOURCES`, and it is the parent's resource itself.
    EXPECT_EQ(pci_bus_resource_n(&child, PCI_BUS_NUM_RESOURCES), &parent_mem);
    EXPECT_TRUE(logged("PCI bridge to [bus 01] (subtractive decode)")) << log;
    EXPECT_TRUE(logged("  bridge window [mem 0x80000000-0x9fffffff] (subtractive decode)")) << log;
}

}  // namespace
}  // namespace varnu::test
