// The SoC's PCI controller driver over a model of the controller: indirect configuration
// cycles (the address word, the data lanes, the flags' variants), the PCI Express link check,
// the outbound and inbound ATMUs and PCICSRBAR, the host-bridge set-up from a controller node
// (boot line, agent and endpoint modes, link flags), the root-port window fixup and the
// machine-check completion of failed PCI loads.
#include <gtest/gtest.h>

#include <asm/machdep.h>
#include <asm/pci-bridge.h>
#include <asm/ptrace.h>
#include <asm/dma-direct.h>
#include <algorithm>
#include <string>
#include <vector>

#include <varnu/memblock.h>
#include <varnu/of.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/platform_device.h>

#include "../../../arch/powerpc/sysdev/fsl_pci.h"
#include "../../../arch/powerpc/sysdev/indirect_pci.h"
#include "../of/dt_fixture.h"
#include "fsl_controller_model.h"
#include "hose_fake.h"

namespace varnu {
// The board record the driver installs its hooks into; the host build has none of its own.
machine_desc ppc_md;
}  // namespace varnu

namespace varnu {
namespace {

using test::fsl_controller_model;
using test::pci_bar_type;
using test::pci_ext_space;
using test::pci_model;
using test::pci_model_fn;

// The model answers mappings for this physical page, so the reg property that HoseAddTest gives
// its controller node has to name the same address.
constexpr unsigned long CCSR_PCI = 0xe0008000;
constexpr u32 REV_OLD = 0x02080200;   // link state in configuration space, inbound from window 1
constexpr u32 REV_NEW = 0x02080300;   // link state in PEX_CSR0, inbound from window 0
constexpr u32 ENABLE = 0x80000000;
// Offsets inside one outbound window's group of registers. The groups are 0x20 bytes apart from
// 0xc00, so POWAR of window 2 is at 0xc00 + 0x40 + 0x10 = 0xc50.
constexpr u32 POTAR = 0x00, POTEAR = 0x04, POWBAR = 0x08, POWAR = 0x10;
// The same for the inbound groups, which start at 0xd80: PIWAR of window 3 is at 0xd80 + 0x60 +
// 0x10 = 0xdf0.
constexpr u32 PITAR = 0x00, PIWBAR = 0x08, PIWBEAR = 0x0c, PIWAR = 0x10;

// A hose over the controller model, its registers mapped the way the driver maps them.
struct FslPciTest : ::testing::Test {
    pci_model functions;
    // Keeps a reference to functions, so it has to be declared after it: members are built in
    // order of declaration and destroyed in reverse.
    fsl_controller_model ctrl{functions, CCSR_PCI, REV_NEW};
    pci_hose* hose = nullptr;
    dt_test::log_capture capture;
    const std::string& log() { return capture.text(); }

    void SetUp() override
    {
        // These are globals that outlive the fixture object. Without the reset, a hook or a flag
        // set by one test would change the result of the next.
        ppc_md = {};
        swiotlb_in_use = false;
        pci_dma_offset_64 = 0;
        fsl_pcie_root_bus_fixup = false;
    }
    void TearDown() override
    {
        // Runs before the members are destroyed, so the hoses go while the register block they
        // point into still exists.
        test::hoses_free_all();
        dt_test::reset_live_tree();
        ppc_md = {};
        swiotlb_in_use = false;
    }

    // A hose with indirect access set up as fsl_hose_add does, before any check.
    pci_hose* make_hose(u32 flags)
    {
        hose = pcibios_alloc_controller(nullptr);
        hose->bus_last = 0xff;
        // Points straight at the model's storage, while the set-up call below is given physical
        // addresses and gets to the same bytes through the model's mapping hook.
        hose->controller_regs = ctrl.base();
        // The data register is four bytes after the address register. EXPECT is used because a
        // fatal ASSERT cannot appear in a function that returns a value.
        EXPECT_EQ(indirect_config_setup(hose, CCSR_PCI, CCSR_PCI + 4, flags), 0);
        return hose;
    }
    // The controller's own function: a PCI Express root complex or a plain PCI host.
    pci_model_fn& controller_function(bool pcie, u8 header = pcicfg::header_type_bridge)
    {
        // The extended space matters for PCI Express because the link check of older revisions
        // reads register 0x404, which lies beyond the first 256 bytes.
        pci_model_fn& fn =
            functions.add(0, 0, 0x1957, 0x0030, 0x0b2000, header, pcie ? pci_ext_space::full : pci_ext_space::none);
        if (pcie)
            functions.pcie_cap(fn, 0x4c, 4);
        return fn;
    }
};

// ---- indirect configuration cycles ----

struct address_case {
    const char* name;
    u32 flags;
    // The bus number sent for cycles on the hose's first bus; cycles on other buses carry their
    // own number.
    int bus_self;
    u8 bus;
    u8 devfn;
    int offset;
    int len;
    u32 word;       // the address word the controller must see
    u32 data_lane;  // which byte of the data register the access uses
};

TEST_F(FslPciTest, ReadsPutTheCycleIntoTheAddressWord)
{
    // An offset is split between the two registers: the dword part goes into the address word and
    // the low two bits choose the lane, so 0x0e gives 0x0c and lane 2. With extended registers,
    // 0x104 becomes 0x01000000 | 0x04; without the flag the upper bits are dropped and the cycle
    // goes to register 0x04.
    const address_case cases[] = {
        {"extended register", INDIRECT_BIG_ENDIAN | INDIRECT_EXT_REG, 0, 0, 0x88, 0x104, 4, ENABLE | 0x01000000 | 0x8800 | 0x04, 0},
        {"no extended bits without the flag", INDIRECT_BIG_ENDIAN, 0, 0, 0x88, 0x104, 4, ENABLE | 0x8800 | 0x04, 0},
        {"first bus carries bus_self", INDIRECT_BIG_ENDIAN, 5, 0, 0x08, 0x00, 4, ENABLE | 0x050000 | 0x0800, 0},
        {"other bus carries its number", INDIRECT_BIG_ENDIAN, 5, 2, 0x08, 0x00, 4, ENABLE | 0x020000 | 0x0800, 0},
        {"type 1 beyond the first bus", INDIRECT_BIG_ENDIAN | INDIRECT_SET_CFG_TYPE, 0, 3, 0x00, 0x3c, 4, ENABLE | 0x030000 | 0x3c | 1, 0},
        {"type 0 on the first bus", INDIRECT_BIG_ENDIAN | INDIRECT_SET_CFG_TYPE, 0, 0, 0x00, 0x3c, 4, ENABLE | 0x3c, 0},
        {"byte at 0x0e is lane 2", INDIRECT_BIG_ENDIAN, 0, 0, 0x88, 0x0e, 1, ENABLE | 0x8800 | 0x0c, 2},
        {"word at 0x02 is lanes 2-3", INDIRECT_BIG_ENDIAN, 0, 0, 0x88, 0x02, 2, ENABLE | 0x8800 | 0x00, 2},
    };
    for (const address_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a hose with its own flags, and the two logs are emptied because the
        // checks below expect exactly one entry from this read.
        test::hoses_free_all();
        ctrl.address_words.clear();
        ctrl.data_accesses.clear();
        make_hose(c.flags);
        hose->bus_self = c.bus_self;
        u32 v = 0;
        // The table of functions is empty in this test. The read still reports success, since an
        // absent function shows up as all-ones data and not as an error status.
        EXPECT_EQ(indirect_config_read_raw(hose, c.bus, c.devfn, c.offset, c.len, &v), PCI_STATUS_SUCCESS);
        ASSERT_EQ(ctrl.address_words.size(), 1u);
        EXPECT_EQ(ctrl.address_words[0], c.word) << std::hex << ctrl.address_words[0];
        ASSERT_EQ(ctrl.data_accesses.size(), 1u);
        EXPECT_EQ(ctrl.data_accesses[0].offset, c.data_lane);
        EXPECT_EQ(ctrl.data_accesses[0].width, unsigned(c.len));
    }
}

TEST_F(FslPciTest, ReadValuesComeInTheBusByteOrder)
{
    pci_model_fn& fn = functions.add(0, 0x88, 0x1af4, 0x1000, 0x020000);
    // The header type is in lane 2 of its dword. A distinctive value there makes a byte fetched
    // from a wrong lane visible.
    fn.set8(pcicfg::header_type, 0x80);
    make_hose(INDIRECT_BIG_ENDIAN);
    u32 v = 0;
    EXPECT_EQ(indirect_config_read_raw(hose, 0, 0x88, 0, 4, &v), 0);
    // The vendor ID is at offset 0 and so ends up in the low half: device 0x1000 and vendor 0x1af4
    // read as 0x10001af4.
    EXPECT_EQ(v, 0x10001af4u);
    EXPECT_EQ(indirect_config_read_raw(hose, 0, 0x88, 2, 2, &v), 0);
    EXPECT_EQ(v, 0x1000u);
    EXPECT_EQ(indirect_config_read_raw(hose, 0, 0x88, pcicfg::header_type, 1, &v), 0);
    EXPECT_EQ(v, 0x80u);
}

// The model takes CFG_ADDR as big-endian whatever the hose's flags say, so a driver told that the
// register is little-endian makes 0x80008800 arrive as 0x00880080. The enable bit is then clear
// and the data reads as all-ones, which is why the value is not checked here.
TEST_F(FslPciTest, LittleEndianAddressRegisterIsWrittenSwapped)
{
    make_hose(0);
    u32 v = 0;
    EXPECT_EQ(indirect_config_read_raw(hose, 0, 0x88, 0, 4, &v), 0);
    ASSERT_EQ(ctrl.address_words.size(), 1u);
    EXPECT_EQ(ctrl.address_words[0], __builtin_bswap32(ENABLE | 0x8800));
}

TEST_F(FslPciTest, NoLinkLeavesOnlyTheRootComplex)
{
    controller_function(true);
    // Both functions exist in the table, so a "not found" status below has to come from the
    // driver's own refusal and not from an empty slot.
    functions.add(1, 0, 0x1af4, 0x1000);
    functions.add(0, 0x08, 0x1af4, 0x1000);
    make_hose(INDIRECT_BIG_ENDIAN | INDIRECT_NO_LINK);
    u32 v = 0;
    EXPECT_EQ(indirect_config_read_raw(hose, 0, 0, 0, 4, &v), PCI_STATUS_SUCCESS);
    EXPECT_EQ(v, 0x00301957u);
    EXPECT_EQ(indirect_config_read_raw(hose, 0, 0x08, 0, 4, &v), PCI_STATUS_DEVICE_NOT_FOUND);
    EXPECT_EQ(indirect_config_read_raw(hose, 1, 0, 0, 4, &v), PCI_STATUS_DEVICE_NOT_FOUND);
    pci_bus bus{};
    bus.host_data = hose;
    EXPECT_EQ(indirect_config_write(&bus, 0x08, pcicfg::command, 2, 0x7), PCI_STATUS_DEVICE_NOT_FOUND);
    // Nothing but the root complex's cycle reached the controller.
    EXPECT_EQ(ctrl.address_words.size(), 1u);
}

TEST_F(FslPciTest, ExcludedDevicesAreNotFound)
{
    // The device is present in the table, so it is the exclusion hook that hides it.
    functions.add(0, 0x90, 0x1af4, 0x1000);
    make_hose(INDIRECT_BIG_ENDIAN);
    // Has to come from a hook, since SetUp clears the board record; TearDown clears it again so
    // that later tests see no excluded device.
    ppc_md.pci_device_excluded = [](pci_hose*, u8 bus, u8 devfn) { return devfn == 0x90 ? 1 : 0; };
    u32 v = 0;
    EXPECT_EQ(indirect_config_read_raw(hose, 0, 0x90, 0, 4, &v), PCI_STATUS_DEVICE_NOT_FOUND);
    EXPECT_TRUE(ctrl.address_words.empty());
}

struct write_case {
    const char* name;
    u32 flags;
    u8 bus;
    int offset;
    int len;
    u32 value;
    u32 seen;  // what the function's dword holds afterwards
};

TEST_F(FslPciTest, WritesKeepTheirVariantsRules)
{
    // Suppressing the primary bus clears the low byte of the dword at 0x18 on the first bus, so
    // 0x00030201 lands as 0x00030200 while the secondary and subordinate numbers pass. A single
    // byte 0x05 written at 0x19 lands in bits 8 to 15, giving 0x00000500.
    const write_case cases[] = {
        {"primary bus kept on the first bus", INDIRECT_BIG_ENDIAN | INDIRECT_SUPPRESS_PRIMARY_BUS, 0, 0x18, 4, 0x00030201,
         0x00030200},
        {"primary bus written elsewhere", INDIRECT_BIG_ENDIAN | INDIRECT_SUPPRESS_PRIMARY_BUS, 1, 0x18, 4, 0x00030201,
         0x00030201},
        {"primary bus written without the flag", INDIRECT_BIG_ENDIAN, 0, 0x18, 4, 0x00030201, 0x00030201},
        {"no cache line size with broken MRM", INDIRECT_BIG_ENDIAN | INDIRECT_BROKEN_MRM, 0, 0x0c, 1, 0x08, 0x00},
        {"cache line size otherwise", INDIRECT_BIG_ENDIAN, 0, 0x0c, 1, 0x08, 0x08},
        {"a byte in lane 1", INDIRECT_BIG_ENDIAN, 0, 0x19, 1, 0x05, 0x00000500},
    };
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.name);
        test::hoses_free_all();
        // The function is rebuilt for each case so that values and write masks from an earlier one
        // cannot satisfy a check.
        functions.remove(c.bus, 0x08);
        pci_model_fn& fn = functions.add_bridge(c.bus, 0x08);
        // Opens both dwords to writes completely. A byte that stays zero was then held back by the
        // driver and not by the model's write mask.
        fn.set_wmask(0x0c, 4, 0xffffffff);
        fn.set_wmask(0x18, 4, 0xffffffff);
        fn.set32(0x18, 0);
        fn.set32(0x0c, 0);
        make_hose(c.flags);
        pci_bus bus{};
        bus.number = c.bus;
        bus.host_data = hose;
        // Success is expected even where the write is dropped, as with the cache line size under
        // INDIRECT_BROKEN_MRM, so a caller cannot tell the difference from the status.
        EXPECT_EQ(indirect_config_write(&bus, 0x08, c.offset, c.len, c.value), PCI_STATUS_SUCCESS);
        // Rounds down to the dword that holds the written bytes: offset 0x19 is checked through
        // 0x18.
        EXPECT_EQ(fn.get32(c.offset & ~3), c.seen) << std::hex << fn.get32(c.offset & ~3);
    }
}

TEST_F(FslPciTest, SetupMapsTheDataRegisterPageOnce)
{
    make_hose(INDIRECT_BIG_ENDIAN);
    // Equality with the model's base shows that the physical address went through the mapping
    // hook, and the data register at base + 4 shows that both registers share one mapping.
    EXPECT_EQ(hose->config_addr_reg, ctrl.base());
    EXPECT_EQ(hose->config_data_reg, static_cast<u8*>(ctrl.base()) + 4);
    EXPECT_EQ(hose->ops, &indirect_config_ops);
    EXPECT_EQ(hose->config_flags, INDIRECT_BIG_ENDIAN);
}

// ---- the PCI Express link ----

struct link_case {
    const char* name;
    u32 revision;
    u32 ltssm_cfg;   // LTSSM_STATE of the controller's function (old revisions)
    u32 ltssm_csr0;  // PEX_CSR0's state (new revisions)
    // What fsl_pcie_link_down returns: 1 when there is no link, 0 when there is one.
    int down;
};

TEST_F(FslPciTest, LinkStateComesFromWhereTheRevisionKeepsIt)
{
    // Several rows put a contradicting state in the source that the revision does not use, so
    // reading the wrong one flips the answer. The two sources also differ in their rule: in
    // configuration space 0x16 and the larger 0x20 count as up, while in PEX_CSR0 0x11 is up and
    // 0x12 is already down.
    const link_case cases[] = {
        {"old revision, L0", REV_OLD, 0x16, 0x00, 0},
        {"old revision, training", REV_OLD, 0x15, 0x11, 1},
        {"old revision, past L0", REV_OLD, 0x20, 0x00, 0},
        {"new revision, L0", REV_NEW, 0x00, 0x11, 0},
        {"new revision, detect", REV_NEW, 0x16, 0x01, 1},
        {"new revision, beyond L0", REV_NEW, 0x16, 0x12, 1},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.name);
        test::hoses_free_all();
        functions.remove(0, 0);
        pci_model_fn& fn = controller_function(true);
        // This register needs the extended bits in the address word. Without INDIRECT_EXT_REG the
        // access would fall on 0x004 instead.
        fn.set32(0x404, c.ltssm_cfg);
        // The fixture builds the model with REV_NEW, so the revision has to be replaced before the
        // link is checked.
        ctrl.set_reg(fsl_controller_model::IP_BLK_REV1, c.revision);
        ctrl.set_ltssm(c.ltssm_csr0);
        // REV_OLD, 0x02080200, is within the limit and gets the flag that sends the check to
        // configuration space; REV_NEW, 0x02080300, is above it and does not.
        make_hose(INDIRECT_BIG_ENDIAN | INDIRECT_EXT_REG | (c.revision <= 0x020802ff ? INDIRECT_FSL_CFG_REG_LINK : 0u));
        // indirect_config_setup leaves the plain indirect operations on the hose, so the PCI
        // Express ones are put in by hand.
        hose->ops = &fsl_pcie_config_ops;
        EXPECT_EQ(fsl_pcie_link_down(hose), c.down);
    }
}

TEST_F(FslPciTest, ReadsFollowTheLinkAsItComesAndGoes)
{
    controller_function(true);
    functions.add(1, 0, 0x1af4, 0x1000);
    make_hose(INDIRECT_BIG_ENDIAN | INDIRECT_EXT_REG);
    hose->ops = &fsl_pcie_config_ops;
    pci_bus root{}, child{};
    // The hose is attached to the root bus alone; a read on the child bus has to find it through
    // the parent pointer.
    root.host_data = hose;
    child.number = 1;
    child.parent = &root;
    u32 v = 0;
    ctrl.set_ltssm(0x01);
    // The root complex stays readable with the link down, while the device behind it does not.
    EXPECT_EQ(fsl_pcie_read_config(&root, 0, 0, 4, &v), PCI_STATUS_SUCCESS);
    EXPECT_EQ(v, 0x00301957u);
    EXPECT_EQ(fsl_pcie_read_config(&child, 0, 0, 4, &v), PCI_STATUS_DEVICE_NOT_FOUND);
    EXPECT_TRUE(hose->config_flags & INDIRECT_NO_LINK);
    // Bringing the state to L0 is enough: the next read on the child bus notices it, clears
    // INDIRECT_NO_LINK and goes through, with no new set-up of the hose.
    ctrl.set_ltssm(0x11);
    EXPECT_EQ(fsl_pcie_read_config(&child, 0, 0, 4, &v), PCI_STATUS_SUCCESS);
    EXPECT_EQ(v, 0x10001af4u);
    EXPECT_FALSE(hose->config_flags & INDIRECT_NO_LINK);
}

// ---- the ATMUs ----

struct AtmuTest : FslPciTest {
    void SetUp() override
    {
        // The base set-up runs first, and TearDown below undoes things in the opposite order.
        FslPciTest::SetUp();
        memblock_boot_state_restore();
        // 512 MiB is 0x20000000, the size that the memory node below also gives.
        ASSERT_EQ(memblock_add(0, 512u << 20), 0);
        dt_test::make_live_tree(dt_test::compile_dts(R"(/ {
            #address-cells = <1>; #size-cells = <1>;
            memory { device_type = "memory"; reg = <0 0x20000000>; };
            pci@e0008000 { compatible = "fsl,mpc8540-pci"; };
        };)"));
    }
    void TearDown() override
    {
        memblock_boot_state_restore();
        FslPciTest::TearDown();
    }
    pci_hose* atmu_hose(bool pcie, u32 revision = REV_NEW)
    {
        pci_model_fn& fn = controller_function(pcie);
        // A 1 MiB BAR 0 on the controller's own function plays the part of PCICSRBAR; its size
        // decides where the driver can place it below 4 GiB.
        functions.bar(fn, 0, pci_bar_type::mem32, 1u << 20);
        ctrl.set_reg(fsl_controller_model::IP_BLK_REV1, revision);
        make_hose(INDIRECT_BIG_ENDIAN);
        // Looks the node up in the tree that is live now, so a test wanting another tree has to
        // install it before calling this.
        hose->dt_node = of_find_node_by_path("/pci@e0008000");
        return hose;
    }
    // Needs a hose from atmu_hose first, and a size above zero, because the end of a resource is
    // inclusive: 0x80000000 with size 0x30000000 ends at 0xafffffff.
    void mem_window(int i, u64 start, u64 size, unsigned long flags = 0)
    {
        hose->mem_windows[i].start = resource_size_t(start);
        hose->mem_windows[i].end = resource_size_t(start + size - 1);
        hose->mem_windows[i].flags = IORESOURCE_MEM | flags;
    }
    // 64 KiB of PCI ports from 0.
    void io_window()
    {
        hose->io_window_res.start = 0;
        hose->io_window_res.end = 0xffff;
        hose->io_window_res.flags = IORESOURCE_IO;
    }
};

TEST_F(AtmuTest, ResourceSplitsIntoAlignedPowersOfTwo)
{
    atmu_hose(false);
    // 768 MiB is no power of two, so it takes two windows: 512 MiB at 0x80000000, then 256 MiB at
    // 0xa0000000.
    mem_window(0, 0x80000000, 0x30000000);
    setup_pci_atmu(hose);
    // The address registers hold addresses shifted right by 12, so 0x80000000 is stored as
    // 0x80000.
    EXPECT_EQ(ctrl.outbound(1, POWBAR), 0x80000u);
    EXPECT_EQ(ctrl.outbound(1, POTAR), 0x80000u);
    // The low bits of the attribute word hold the base-2 logarithm of the size minus one: 512 MiB
    // is 2^29 and gives 28.
    EXPECT_EQ(ctrl.outbound(1, POWAR), 0x80044000u | 28);  // 512 MiB
    EXPECT_EQ(ctrl.outbound(2, POWBAR), 0xa0000u);
    EXPECT_EQ(ctrl.outbound(2, POWAR), 0x80044000u | 27);  // 256 MiB
    EXPECT_EQ(ctrl.outbound(3, POWAR), 0u);
}

TEST_F(AtmuTest, OffsetMovesThePciSideAndPrefetchRelaxesOrdering)
{
    atmu_hose(false);
    mem_window(0, 0xc0000000, 0x10000000, IORESOURCE_PREFETCH);
    hose->mem_window_offsets[0] = 0x40000000;
    setup_pci_atmu(hose);
    EXPECT_EQ(ctrl.outbound(1, POWBAR), 0xc0000u);
    // The PCI side is the CPU address less the offset: 0xc0000000 - 0x40000000 = 0x80000000,
    // stored as 0x80000. The CPU side in POWBAR keeps 0xc0000.
    EXPECT_EQ(ctrl.outbound(1, POTAR), 0x80000u);
    EXPECT_EQ(ctrl.outbound(1, POTEAR), 0u);
    // Compared with an ordinary memory window the word has 0x10000000 added, which comes from the
    // prefetch flag. The size of 256 MiB gives 27.
    EXPECT_EQ(ctrl.outbound(1, POWAR), 0x90044000u | 27);
}

TEST_F(AtmuTest, RunningOutDisablesTheResourceAndTheIoWindow)
{
    atmu_hose(false);
    // Each 768 MiB resource uses two windows, so the first two resources take four between them
    // and nothing remains for the third or for the I/O ports. The earlier resources have to stay
    // enabled.
    mem_window(0, 0x80000000, 0x30000000);
    mem_window(1, 0xb0000000, 0x30000000);
    mem_window(2, 0xe0000000, 0x06000000);
    io_window();
    setup_pci_atmu(hose);
    EXPECT_FALSE(hose->mem_windows[0].flags & IORESOURCE_DISABLED);
    EXPECT_FALSE(hose->mem_windows[1].flags & IORESOURCE_DISABLED);
    EXPECT_TRUE(hose->mem_windows[2].flags & IORESOURCE_DISABLED);
    EXPECT_NE(log().find("Ran out of outbound PCI ATMUs for resource 2!"), std::string::npos) << log();
    EXPECT_NE(log().find("Ran out of outbound PCI ATMUs for IO resource"), std::string::npos) << log();
}

TEST_F(AtmuTest, ResourceBelowTheSmallestWindowIsNotProgrammed)
{
    // The controller's windows are 4 KiB at least: a 6 KiB resource would need a 2 KiB one.
    atmu_hose(false);
    mem_window(0, 0x80000000, 0x1800);
    setup_pci_atmu(hose);
    EXPECT_TRUE(hose->mem_windows[0].flags & IORESOURCE_DISABLED);
    EXPECT_NE(log().find("Ran out of outbound PCI ATMUs for resource 0!"), std::string::npos) << log();
    // No window is left open for the part that would have fitted.
    EXPECT_EQ(ctrl.outbound(1, POWAR), 0u);
}

TEST_F(AtmuTest, IoWindowMapsPciPortsAtTheIoBase)
{
    atmu_hose(false);
    mem_window(0, 0xc0000000, 0x20000000);
    io_window();
    hose->io_phys_base = 0xe1000000;
    setup_pci_atmu(hose);
    // The I/O window follows the one memory window and so becomes number 2. It translates to PCI
    // port 0, while its CPU side is io_phys_base, 0xe1000000, shifted to 0xe1000. 64 KiB is 2^16,
    // hence 15.
    EXPECT_EQ(ctrl.outbound(2, POTAR), 0u);
    EXPECT_EQ(ctrl.outbound(2, POWBAR), 0xe1000u);
    EXPECT_EQ(ctrl.outbound(2, POWAR), 0x80088000u | 15);
}

TEST_F(AtmuTest, InboundCoversMemoryBelowTheOutboundSpace)
{
    atmu_hose(false);
    // Outbound space starts at 2 GiB, well above the 512 MiB of memory, so memory can appear on
    // the bus at its own addresses.
    mem_window(0, 0x80000000, 0x20000000);
    setup_pci_atmu(hose);
    // Plain PCI: inbound from window 3 down.
    EXPECT_EQ(ctrl.inbound(3, PIWAR), 0xa0f55000u | 28);
    EXPECT_EQ(ctrl.inbound(3, PIWBAR), 0u);
    // 512 MiB is a power of two and fits one window, so the next one down stays unused.
    EXPECT_EQ(ctrl.inbound(2, PIWAR), 0u);
    EXPECT_EQ(hose->dma_window_base, 0u);
    EXPECT_EQ(hose->dma_window_length, 0x20000000u);
    // The DMA window reaches to the end of memory, so no bounce buffers are needed.
    EXPECT_FALSE(swiotlb_in_use);
    // PCICSRBAR goes below 4 GiB, clear of the outbound space.
    EXPECT_EQ(functions.find(0, 0)->get32(pcicfg::bar0), 0xfff00000u);
    EXPECT_NE(log().find("PCICSRBAR @ 0xfff00000"), std::string::npos) << log();
}

TEST_F(AtmuTest, PlainPciCoversMemoryOfNoPowerOfTwoWithASecondWindow)
{
    memblock_boot_state_restore();
    // The live tree still gives 512 MiB. The windows below add up to 384 MiB, which shows that the
    // amount to cover comes from memblock.
    ASSERT_EQ(memblock_add(0, 384u << 20), 0);
    atmu_hose(false);
    mem_window(0, 0x80000000, 0x20000000);
    setup_pci_atmu(hose);
    EXPECT_EQ(ctrl.inbound(3, PIWAR), 0xa0f55000u | 27);  // the first 256 MiB
    EXPECT_EQ(ctrl.inbound(3, PITAR), 0u);
    // The second window starts where the first ends, at 0x10000000, which is stored as 0x10000 on
    // both the memory and the PCI side. 128 MiB is 2^27 and gives 26.
    EXPECT_EQ(ctrl.inbound(2, PIWAR), 0xa0f55000u | 26);  // then 128 MiB at 256 MiB
    EXPECT_EQ(ctrl.inbound(2, PITAR), 0x10000u);
    EXPECT_EQ(ctrl.inbound(2, PIWBAR), 0x10000u);
    // 256 MiB and 128 MiB together, 0x10000000 + 0x08000000.
    EXPECT_EQ(hose->dma_window_length, 0x18000000u);
    EXPECT_FALSE(swiotlb_in_use);
}

TEST_F(AtmuTest, PcieInboundWindowNumberingFollowsTheRevision)
{
    for (u32 revision : {REV_NEW, REV_OLD}) {
        SCOPED_TRACE(revision);
        test::hoses_free_all();
        functions.remove(0, 0);
        // The model's registers survive from one pass to the next. The REV_NEW pass programs
        // window 2, which the REV_OLD pass expects to find clear.
        for (int i = 0; i < 4; i++)
            ctrl.set_reg(0xd80 + 0x20 * u32(i) + PIWAR, 0);
        atmu_hose(true, revision);
        mem_window(0, 0x80000000, 0x20000000);
        setup_pci_atmu(hose);
        // REV_NEW numbers its windows from 0 and starts with number 2; REV_OLD numbers them from 1
        // and starts with number 3.
        int first = revision > 0x02080201 ? 2 : 3;
        EXPECT_EQ(ctrl.inbound(first, PIWAR), 0xa0f55000u | 28);
        EXPECT_EQ(ctrl.inbound(first - 1, PIWAR), 0u);
    }
}

TEST_F(AtmuTest, MemoryAboveTheOutboundSpaceBouncesOrGetsAHighWindow)
{
    // 512 MiB of memory and outbound space from PCI 0x10000000: devices reach the first
    // 256 MiB at PCI 0, and all of memory through a second window at PCI 512 MiB.
    atmu_hose(true);
    mem_window(0, 0x10000000, 0x10000000);
    setup_pci_atmu(hose);
    // The value 28 makes the window itself 512 MiB wide, although the DMA size logged below ends
    // at 0x10000000, where the outbound space begins.
    EXPECT_EQ(ctrl.inbound(2, PIWAR), 0xa0f55000u | 28);
    // The second window begins at PCI 0x20000000, and this offset is what has to be added to a
    // memory address to use it. PIWBAR holds it shifted by 12 as 0x20000, with nothing left over
    // for PIWBEAR.
    EXPECT_EQ(pci_dma_offset_64, 0x20000000u);
    EXPECT_EQ(ctrl.inbound(1, PIWBAR), 0x20000u);
    EXPECT_EQ(ctrl.inbound(1, PIWBEAR), 0u);
    EXPECT_EQ(ctrl.inbound(1, PIWAR), 0xa0f55000u | 28);
    EXPECT_EQ(ppc_md.dma_set_mask, fsl_pci_dma_mask_set);
    // Half of memory lies past the 256 MiB that the low window offers, so a device that cannot use
    // the high window needs bounce buffers.
    EXPECT_TRUE(swiotlb_in_use);
    EXPECT_NE(log().find("Setup 64-bit PCI DMA window"), std::string::npos) << log();
    EXPECT_NE(log().find("DMA window size is 0x10000000"), std::string::npos) << log();
}

TEST_F(AtmuTest, MissingSpaceStopsBeforeTheInboundWindows)
{
    atmu_hose(false);
    // No memory or I/O resource has been given, so there is no outbound space from which to work
    // out the inbound side.
    setup_pci_atmu(hose);
    EXPECT_NE(log().find("No outbound window space"), std::string::npos) << log();
    EXPECT_EQ(ctrl.inbound(3, PIWAR), 0u);

    test::hoses_free_all();
    functions.remove(0, 0);
    atmu_hose(false);
    // Outbound space that starts at PCI address 0 leaves no addresses beneath it for the inbound
    // window.
    mem_window(0, 0, 0x10000000);
    setup_pci_atmu(hose);
    EXPECT_NE(log().find("No space for inbound window"), std::string::npos) << log();
    EXPECT_EQ(ctrl.inbound(3, PIWAR), 0u);
}

TEST_F(AtmuTest, CrashDumpKernelLeavesInboundWindowsAlone)
{
    // SetUp has already installed a tree without the usable-memory property, so it is replaced
    // before atmu_hose looks up the node.
    dt_test::reset_live_tree();
    dt_test::make_live_tree(dt_test::compile_dts(R"(/ {
        #address-cells = <1>; #size-cells = <1>;
        memory { device_type = "memory"; reg = <0 0x20000000>; varnu,usable-memory = <0 0x1000000>; };
        pci@e0008000 { compatible = "fsl,mpc8540-pci"; };
    };)"));
    atmu_hose(false);
    // A recognisable value stands in the first inbound window that plain PCI would use. Finding it
    // unchanged shows that the window was neither programmed nor cleared.
    ctrl.set_reg(0xd80 + 0x20 * 3 + PIWAR, 0x12345678);
    mem_window(0, 0x80000000, 0x20000000);
    setup_pci_atmu(hose);
    EXPECT_EQ(ctrl.inbound(3, PIWAR), 0x12345678u);
    EXPECT_EQ(ctrl.outbound(1, POWAR), 0x80044000u | 28);  // outbound windows still made
    EXPECT_EQ(hose->dma_window_length, 0x20000000u);      // and the values still stored
}

TEST_F(FslPciTest, Log2OfSixtyFourBitValues)
{
    // Zero has no logarithm and gives -1. Other values round down: 0x30000000 gives 29, the 512
    // MiB piece that a 768 MiB resource is split into first.
    EXPECT_EQ(log2_u64(0), -1);
    EXPECT_EQ(log2_u64(1), 0);
    EXPECT_EQ(log2_u64(0x30000000), 29);
    EXPECT_EQ(log2_u64(u64(1) << 40), 40);
}

// ---- the host bridge from its node ----

struct HoseAddTest : FslPciTest {
    platform_device pdev;
    void load(const char* props, const char* compat = "fsl,mpc8540-pci")
    {
        // Addresses and sizes take two cells each here, unlike in the ATMU tests, so reg has four.
        // The extra properties are pasted in as source text and need their own semicolons.
        std::string src = std::string(R"(/ {
            #address-cells = <2>; #size-cells = <2>;
            memory { device_type = "memory"; reg = <0 0 0 0x20000000>; };
            pci@e0008000 { compatible = ")") +
                          compat + R"("; reg = <0 0xe0008000 0 0x1000>; )" + props + R"( };
        };)";
        dt_test::make_live_tree(dt_test::compile_dts(src));
        // The lookup needs the new tree to be live already, and has to be repeated after each
        // change of tree because the old node belongs to the old one.
        pdev.dev.of_node = of_find_node_by_path("/pci@e0008000");
        memblock_boot_state_restore();
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(memblock_add(0, 512u << 20), 0);
    }
    void TearDown() override
    {
        memblock_boot_state_restore();
        FslPciTest::TearDown();
    }
    size_t hoses()
    {
        size_t n = 0;
        // The list is circular and ends at its own head, so an empty list gives 0.
        for (list_head* p = pci_hose_list.next; p != &pci_hose_list; p = p->next)
            n++;
        return n;
    }
};

TEST_F(HoseAddTest, PlainHostPrintsTheBootLineAndSetsTheCommand)
{
    load("bus-range = <0 0xff>;");
    pci_model_fn& fn = controller_function(false, pcicfg::header_type_normal);
    // The node has no ranges property; the window is filled in through this hook, so the driver
    // has outbound space to program.
    test::ranges_parsed = [](pci_hose* h) {
        h->mem_windows[0] = {};
        h->mem_windows[0].start = 0xc0000000;
        h->mem_windows[0].end = 0xdfffffff;
        h->mem_windows[0].flags = IORESOURCE_MEM;
    };
    ASSERT_EQ(fsl_hose_add(&pdev, true), 0);
    EXPECT_NE(log().find("Found FSL PCI host bridge at 0x00000000e0008000. Firmware bus number: 0->255"),
              std::string::npos)
        << log();
    // The mask covers I/O, memory and bus mastering in bits 0 to 2 and SERR in bit 8. Other
    // command bits are left out of the check.
    EXPECT_EQ(fn.get16(pcicfg::command) & 0x107, 0x107);
    EXPECT_EQ(fn.get8(pcicfg::latency_timer), 0x80);
    ASSERT_EQ(hoses(), 1u);
    pci_hose* h = container_of(pci_hose_list.next, &pci_hose::link);
    EXPECT_EQ(h->ops, &indirect_config_ops);
    EXPECT_EQ(h->config_flags, INDIRECT_BIG_ENDIAN);
    EXPECT_TRUE(pci_has_policy(PCI_FLAG_REASSIGN_BUSES));
    // 0xc0000000 to 0xdfffffff is 512 MiB, so the window from the hook above did reach the ATMU
    // set-up.
    EXPECT_EQ(ctrl.outbound(1, POWAR), 0x80044000u | 28);
}

TEST_F(HoseAddTest, MissingBusRangeAssumesAllBuses)
{
    // The property is there but holds one cell instead of two, and that is treated like a missing
    // one: the range falls back to 0 to 0xff and the set-up goes on.
    load("bus-range = <0>;");
    controller_function(false, pcicfg::header_type_normal);
    ASSERT_EQ(fsl_hose_add(&pdev, false), 0);
    EXPECT_NE(log().find("Can't get bus-range for /pci@e0008000, assume bus 0"), std::string::npos) << log();
    pci_hose* h = container_of(pci_hose_list.next, &pci_hose::link);
    EXPECT_EQ(h->bus_first, 0);
    EXPECT_EQ(h->bus_last, 0xff);
}

struct mode_case {
    const char* name;
    bool pcie;
    u8 header;
    u8 prog_if;
    const char* props;
    int result;
};

TEST_F(HoseAddTest, OnlyAHostBecomesABridge)
{
    // A plain PCI controller is judged by its programming interface, where 1 means agent, and a
    // PCI Express one by its header type, where 0 means endpoint. The disabled node would
    // otherwise pass as a host, so its refusal comes from the status property.
    const mode_case cases[] = {
        {"PCI agent", false, 0, 1, "", -ENODEV},
        {"PCI agent forced to enumerate", false, 0, 1, "fsl,pci-agent-force-enum;", 0},
        {"PCI Express endpoint", true, 0, 0, "", -ENODEV},
        {"PCI Express root complex", true, 1, 0, "", 0},
        {"disabled node", false, 0, 0, "status = \"disabled\";", -ENODEV},
    };
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.name);
        test::hoses_free_all();
        dt_test::reset_live_tree();
        // Removes the function of the previous case, because the next one is added at the same bus
        // 0, devfn 0.
        functions.remove(0, 0);
        load(c.props);
        pci_model_fn& fn = controller_function(c.pcie, c.header);
        fn.set8(pcicfg::class_prog, c.prog_if);
        ctrl.set_ltssm(0x11);
        EXPECT_EQ(fsl_hose_add(&pdev, false), c.result);
        // A refused controller must not stay behind on the list of hoses.
        EXPECT_EQ(hoses(), c.result ? 0u : 1u);
    }
}

TEST_F(HoseAddTest, PcieWithoutLinkStillKeepsTheRootComplex)
{
    load("");
    controller_function(true);
    ctrl.set_ltssm(0x01);
    // A link that is down is no failure: the hose is still registered, with INDIRECT_NO_LINK set
    // to keep accesses away from the empty link.
    ASSERT_EQ(fsl_hose_add(&pdev, false), 0);
    pci_hose* h = container_of(pci_hose_list.next, &pci_hose::link);
    EXPECT_EQ(h->ops, &fsl_pcie_config_ops);
    EXPECT_EQ(h->config_flags & (INDIRECT_EXT_REG | INDIRECT_SUPPRESS_PRIMARY_BUS | INDIRECT_NO_LINK),
              INDIRECT_EXT_REG | INDIRECT_SUPPRESS_PRIMARY_BUS | INDIRECT_NO_LINK);
}

TEST_F(HoseAddTest, PcixCapabilityTakesTheSplitTransactionCommand)
{
    load("");
    pci_model_fn& fn = controller_function(false, pcicfg::header_type_normal);
    int pcix = functions.cap(fn, 0x60, pcicfg::cap_id_pcix, 8);
    // The capability's command register is two bytes in. It is made writable so that the driver's
    // value can be read back.
    fn.set_wmask(pcix + 2, 2, 0xffff);
    ASSERT_EQ(fsl_hose_add(&pdev, false), 0);
    EXPECT_EQ(fn.get16(pcix + 2), 0x007f);
    // The latency timer stays at zero here, where a controller without the capability gets 0x80.
    EXPECT_EQ(fn.get8(pcicfg::latency_timer), 0);
}

// ---- fixups ----

TEST_F(FslPciTest, RootPortGetsTheHostBridgeWindows)
{
    make_hose(INDIRECT_BIG_ENDIAN | INDIRECT_NO_LINK);
    hose->io_window_res = {};
    hose->io_window_res.start = 0;
    hose->io_window_res.end = 0xffff;
    hose->io_window_res.flags = IORESOURCE_IO;
    hose->mem_windows[0].start = 0xc0000000;
    hose->mem_windows[0].end = 0xdfffffff;
    hose->mem_windows[0].flags = IORESOURCE_MEM;
    pci_bus root{}, below{}, deeper{};
    root.host_data = hose;
    // Makes root the hose's own bus. The bus directly below it takes the bridge's windows, and
    // deeper, one level further down, tells that case from the others.
    hose->bus = &root;
    below.parent = &root;
    deeper.parent = &below;
    resource r[2][PCI_BUS_NUM_RESOURCES] = {};
    for (int i = 0; i < PCI_BUS_NUM_RESOURCES; i++) {
        // A bus holds pointers to its resources, so the fixup writes into these zeroed arrays and
        // the checks can read them directly. Slot 0 receives the I/O window and slot 1 the first
        // memory window.
        below.resource[i] = &r[0][i];
        deeper.resource[i] = &r[1][i];
    }
    fsl_bridge_bus_fixup(&below);
    fsl_bridge_bus_fixup(&deeper);
    EXPECT_EQ(r[0][0].end, 0xffffu);
    EXPECT_EQ(r[0][0].flags, IORESOURCE_IO);
    EXPECT_EQ(r[0][1].start, 0xc0000000u);
    EXPECT_EQ(r[0][1].flags, IORESOURCE_MEM);
    EXPECT_EQ(r[1][1].start, 0u);  // a bus further down keeps its own
    EXPECT_EQ(r[1][1].flags, 0u);
}

TEST_F(FslPciTest, EarlyFixupMakesTheRootComplexABridge)
{
    pci_dev rc{}, ep{};
    rc.pcie_cap_pos = 0x4c;
    rc.header_type = 1;
    rc.class_code = 0x0b2000;
    ep.pcie_cap_pos = 0x4c;
    ep.header_type = 0;
    ep.class_code = 0x0b2000;
    // The endpoint differs from the root complex in its header type alone. It goes first because
    // the global flag, once set by the root complex, could no longer show that the endpoint left
    // it clear.
    fsl_pcie_early_header_fixup(&ep);
    EXPECT_EQ(ep.class_code, 0x0b2000u);
    EXPECT_FALSE(fsl_pcie_root_bus_fixup);
    fsl_pcie_early_header_fixup(&rc);
    EXPECT_EQ(rc.class_code, 0x060400u);
    EXPECT_TRUE(fsl_pcie_root_bus_fixup);
}

// ---- machine checks on PCI loads ----

struct load_case {
    const char* name;
    u32 insn;
    unsigned long addr;
    unsigned long msr;
    // 1 when the load was completed in software, 0 when the machine check is left to others.
    int handled;
    unsigned long r3, r4;  // afterwards
};

// Builds a PowerPC instruction with a 16-bit displacement: lbz r3,8(r4) is d_form(34, 3, 4, 8) =
// 0x88640008. A negative displacement is passed in two's complement, so -2 is 0xfffe.
u32 d_form(u32 op, u32 rt, u32 ra, u16 d) { return op << 26 | rt << 21 | ra << 16 | d; }
// The indexed form has primary opcode 31 and the extended opcode one bit up from the bottom: lwbrx
// r3,r4,r5 is x_form(534, 3, 4, 5) = 0x7c642c2c.
u32 x_form(u32 xo, u32 rt, u32 ra, u32 rb) { return 31u << 26 | rt << 21 | ra << 16 | rb << 11 | xo << 1; }

TEST_F(FslPciTest, FailedPciLoadsReadAllOnes)
{
    make_hose(INDIRECT_BIG_ENDIAN | INDIRECT_EXT_REG);
    hose->mem_windows[0].start = 0xc0000000;
    hose->mem_windows[0].end = 0xdfffffff;
    hose->mem_windows[0].flags = IORESOURCE_MEM;
    const unsigned long in = 0xc0001000, out = 0xb0000000;
    // The all-ones value has the width of the load: 0xff for a byte and 0xffff for a halfword,
    // while lhau extends the sign to 0xffffffff. Update forms also move the base register: 0x100 +
    // 1 = 0x101, 0x100 - 2 = 0xfe, and 0x100 + 0x20 = 0x120 with the index.
    const load_case cases[] = {
        {"lbzu with displacement 1", d_form(35, 3, 4, 1), in, 0, 1, 0xff, 0x101},
        {"lbz", d_form(34, 3, 4, 8), in, 0, 1, 0xff, 0x100},
        {"lwz", d_form(32, 3, 4, 0), in, 0, 1, 0xffffffff, 0x100},
        {"lhau with a negative displacement", d_form(43, 3, 4, 0xfffe), in, 0, 1, 0xffffffff, 0xfe},
        {"lhz", d_form(40, 3, 4, 0), in, 0, 1, 0xffff, 0x100},
        {"lwbrx", x_form(534, 3, 4, 5), in, 0, 1, 0xffffffff, 0x100},
        {"lhzux adds the index", x_form(311, 3, 4, 5), in, 0, 1, 0xffff, 0x120},
        {"lbzux adds the index", x_form(119, 3, 4, 5), in, 0, 1, 0xff, 0x120},
        {"stw is not completed", d_form(36, 3, 4, 0), in, 0, 0, 0x33, 0x100},
        {"stwx is not completed", x_form(151, 3, 4, 5), in, 0, 0, 0x33, 0x100},
        {"outside every window", d_form(32, 3, 4, 0), out, 0, 0, 0x33, 0x100},
        {"in guest state", d_form(32, 3, 4, 0), in, 0x10000000, 0, 0x33, 0x100},
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.name);
        u32 insn = c.insn;
        exception_regs regs{};
        // The instruction is fetched through nip, so it has to point at a real word in the test's
        // own memory.
        regs.nip = reinterpret_cast<unsigned long>(&insn);
        regs.msr = c.msr;
        // 0x33 matches none of the all-ones results, so an untouched target register is easy to
        // tell from a completed load.
        regs.gpr[3] = 0x33;
        regs.gpr[4] = 0x100;
        regs.gpr[5] = 0x20;
        EXPECT_EQ(fsl_pci_mcheck_load_complete(&regs, c.addr), c.handled);
        EXPECT_EQ(regs.gpr[3], c.r3);
        EXPECT_EQ(regs.gpr[4], c.r4);
        // A completed load is stepped over by one instruction, four bytes, or it would fault again
        // on return. Otherwise nip stays on the faulting instruction.
        EXPECT_EQ(regs.nip, reinterpret_cast<unsigned long>(&insn) + (c.handled ? 4 : 0));
    }
}

TEST_F(FslPciTest, LoadsBehindAConventionalHostAreNotCompleted)
{
    // Without INDIRECT_EXT_REG the hose counts as conventional PCI. The window, the address and
    // the lwz are the same as in a case that is completed above.
    make_hose(INDIRECT_BIG_ENDIAN);
    hose->mem_windows[0].start = 0xc0000000;
    hose->mem_windows[0].end = 0xdfffffff;
    hose->mem_windows[0].flags = IORESOURCE_MEM;
    u32 insn = d_form(32, 3, 4, 0);
    exception_regs regs{};
    regs.nip = reinterpret_cast<unsigned long>(&insn);
    EXPECT_EQ(fsl_pci_mcheck_load_complete(&regs, 0xc0001000), 0);
}

// ---- the board tree and the match list ----

TEST(FslPciBoard, P1010ControllerNodesAreMatched)
{
    dt_test::make_live_tree(dt_test::compile_dts(R"(/ {
        #address-cells = <1>; #size-cells = <1>;
        pcie@ffe09000 { compatible = "fsl,p1010-pcie"; reg = <0xffe09000 0x1000>; };
    };)"));
    of_node* np = of_find_node_by_path("/pcie@ffe09000");
    EXPECT_NE(of_match_node(fsl_pci_controller_matches, np), nullptr);
    // The primary bridge is a global. It is cleared so that the choice starts from nothing, and
    // restored so that other tests do not inherit a node of this tree.
    of_node* saved = fsl_primary_bridge_node;
    fsl_primary_bridge_node = nullptr;
    fsl_pci_choose_primary();
    EXPECT_EQ(fsl_primary_bridge_node, np);
    fsl_primary_bridge_node = saved;
    dt_test::reset_live_tree();
}

TEST(FslPciBoard, InterruptMapFollowsTheEmulatorsSwizzle)
{
    dt_test::make_live_tree(dt_test::compile_dts_file(dt_test::board_dts_path()));
    of_node* np = of_find_node_by_path("/pci@e0008000");
    ASSERT_NE(np, nullptr);
    int len = 0;
    const auto* map = static_cast<const u32*>(of_get_property(np, "interrupt-map", &len));
    ASSERT_NE(map, nullptr);
    // Each entry: 3 address cells, 1 pin cell, the controller's phandle, 4 interrupt cells.
    constexpr int CELLS = 9;
    std::vector<std::pair<u32, u32>> seen;
    // len is in bytes and each cell has four, so len / 4 counts cells. The condition leaves out an
    // incomplete entry at the end.
    for (int i = 0; i + CELLS <= len / 4; i += CELLS) {
        // Property cells are big-endian and are swapped for the little-endian host. The device
        // number starts at bit 11 of the first address cell, so 0x8800 is slot 0x11.
        u32 slot = __builtin_bswap32(map[i]) >> 11;
        u32 pin = __builtin_bswap32(map[i + 3]);
        u32 source = __builtin_bswap32(map[i + 5]);
        SCOPED_TRACE(slot);
        SCOPED_TRACE(pin);
        // The four interrupts rotate with the slot: slot 0x11 pin 1 gives 1 + 17 % 4 = 2, and pin
        // 4 gives 1 + 20 % 4 = 1.
        EXPECT_EQ(source, 1 + (slot + pin - 1) % 4);
        seen.push_back({slot, pin});
    }
    // Four slots with four pins each. Together with the search below, which finds all sixteen
    // pairs, this rules out duplicates and entries for other slots.
    EXPECT_EQ(seen.size(), 16u);
    for (u32 slot = 0x11; slot <= 0x14; slot++)
        for (u32 pin = 1; pin <= 4; pin++)
            EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(slot, pin)), seen.end()) << slot << pin;
    dt_test::reset_live_tree();
}

}  // namespace
}  // namespace varnu
