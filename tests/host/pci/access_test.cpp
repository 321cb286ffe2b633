// The configuration accessors over the configuration-space model, and the model's own
// behaviour that every PCI test relies on (masks, sizing, capability chains).
#include <gtest/gtest.h>

#include <varnu/errno.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>

#include "pci_model.h"

namespace varnu {
namespace {

using test::pci_bar_type;
using test::pci_ext_space;
using test::pci_model;
using test::pci_model_bus;
using test::pci_model_dev;
using test::pci_model_fn;

// Checks the PCI configuration accessors against an in-memory model of configuration space, and
// first the model itself. Model tests set registers up with raw set calls, which bypass the write
// masks, then write through the bus or the model and compare what is left. Accessor tests look at
// three things: the returned status, the caller's output variable, and the function's read and
// write counters, which show whether an access reached the model at all.
constexpr u8 DEVFN = PCI_DEVFN(3, 0);

// The members initialise in this order, and both fn and bus depend on model, so model has to stay
// first. Several tests keep a reference returned by add while adding more functions, so the model
// must not move its functions.
struct AccessTest : ::testing::Test {
    pci_model model;
    pci_model_fn& fn = model.add(0, DEVFN, 0x1af4, 0x1000, 0x020000);
    pci_model_bus bus{model, 0};
};

// ---- the model ----

TEST_F(AccessTest, WritesHonourTheWritableAndClearMasks)
{
    // Sets a status bit that a write of one clears, next to a read-only one. The dword write at
    // the command register then covers both registers, with status in the upper half.
    fn.set16(pcicfg::status, 0x8000 | pcicfg::status_cap_list);
    ASSERT_EQ(pci_bus_write_config_dword(&bus.bus, DEVFN, pcicfg::command, 0xffffffff), 0);
    u16 cmd, status;
    ASSERT_EQ(pci_bus_read_config_word(&bus.bus, DEVFN, pcicfg::command, &cmd), 0);
    ASSERT_EQ(pci_bus_read_config_word(&bus.bus, DEVFN, pcicfg::status, &status), 0);
    EXPECT_EQ(cmd, 0x0547);  // only the implemented command bits stick
    EXPECT_EQ(status, pcicfg::status_cap_list);  // the error bit cleared, the read-only bit kept
    u32 id;
    // The identifiers are read-only, so writing zero changes nothing: device 0x1000 stays in the
    // upper half and vendor 0x1af4 in the lower.
    pci_bus_write_config_dword(&bus.bus, DEVFN, pcicfg::vendor_id, 0);
    pci_bus_read_config_dword(&bus.bus, DEVFN, pcicfg::vendor_id, &id);
    EXPECT_EQ(id, 0x10001af4u);
}

struct BarCase {
    pci_bar_type type;
    u64 size;
    bool prefetch;
    u32 low_after_ones;
    u32 high_after_ones;  // the next dword, for 64-bit BARs
};

TEST_F(AccessTest, BarsAreSizedByTheirWritableMasks)
{
    // After all ones are written, the address bits below the size read as zero and the low bits
    // give the type. Size 0x1000 leaves 0xfffff000; prefetch adds 8, 64-bit adds 4 and I/O adds 1.
    // A 64-bit BAR of 1 << 33 has no writable address bit in its low dword, so only the 4 remains
    // there, and the high dword loses just bit 0, giving 0xfffffffe.
    const BarCase cases[] = {
        {pci_bar_type::io, 0x20, false, 0xffffffe1, 0},
        {pci_bar_type::mem32, 0x1000, false, 0xfffff000, 0},
        {pci_bar_type::mem32, 0x100000, true, 0xfff00008, 0},
        {pci_bar_type::mem64, 0x4000, true, 0xffffc00c, 0xffffffff},
        {pci_bar_type::mem64, u64(1) << 33, false, 0x00000004, 0xfffffffe},
    };
    for (const BarCase& c : cases) {
        // A new model for each case, so the masks of one BAR layout cannot carry over into the
        // next.
        pci_model m;
        pci_model_fn& f = m.add(0, 0, 1, 2);
        m.bar(f, 0, c.type, c.size, c.prefetch);
        ASSERT_EQ(m.write(0, 0, pcicfg::bar0, 4, 0xffffffff), 0);
        ASSERT_EQ(m.write(0, 0, pcicfg::bar0 + 4, 4, 0xffffffff), 0);
        u32 low, high;
        m.read(0, 0, pcicfg::bar0, 4, &low);
        m.read(0, 0, pcicfg::bar0 + 4, 4, &high);
        EXPECT_EQ(low, c.low_after_ones) << "size " << c.size;
        EXPECT_EQ(high, c.high_after_ones) << "size " << c.size;
    }
}

TEST_F(AccessTest, RomIsSizedAndEnabledThroughItsMask)
{
    model.rom(fn, 0x10000, 0xc0000);
    EXPECT_EQ(fn.get32(pcicfg::rom_address), 0xc0000u);
    // Size 0x10000 keeps the upper sixteen bits, and bit 0, the enable bit, is writable too, hence
    // 0xffff0001. Before the write the address was there with the enable bit clear.
    model.write(0, DEVFN, pcicfg::rom_address, 4, 0xffffffff);
    EXPECT_EQ(fn.get32(pcicfg::rom_address), 0xffff0001u);
}

TEST_F(AccessTest, CapabilityChainsAreLinkedInOrderAndCanLoop)
{
    // The second byte of each capability holds the offset of the next, so 0x41, 0x51 and 0x91 are
    // the links to check, and 0 ends the chain. Relinking 0x90 to 0x40 makes a loop on purpose.
    model.pm_cap(fn, 0x40);
    model.pcie_cap(fn, 0x50, pcicfg::exp_type_endpoint);
    model.cap(fn, 0x90, pcicfg::cap_id_msi, 0x10);
    EXPECT_TRUE(fn.get16(pcicfg::status) & pcicfg::status_cap_list);
    EXPECT_EQ(fn.get8(pcicfg::capability_list), 0x40);
    EXPECT_EQ(fn.get8(0x41), 0x50);
    EXPECT_EQ(fn.get8(0x51), 0x90);
    EXPECT_EQ(fn.get8(0x91), 0);
    model.link_cap(fn, 0x90, 0x40);
    EXPECT_EQ(fn.get8(0x91), 0x40);

    // Extended capabilities need the full space. The chain starts at 0x100 even though nothing was
    // added there, so that header must link to the first capability at 0x140.
    pci_model_fn& e = model.add(0, 8, 1, 2, 0, pcicfg::header_type_normal, pci_ext_space::full);
    model.ext_cap(e, 0x140, pcicfg::ext_cap_id_err);
    model.ext_cap(e, 0x200, pcicfg::ext_cap_id_vc);
    EXPECT_EQ(pcicfg::ext_cap_next(e.get32(0x100)), 0x140u);
    EXPECT_EQ(pcicfg::ext_cap_id(e.get32(0x140)), pcicfg::ext_cap_id_err);
    EXPECT_EQ(pcicfg::ext_cap_next(e.get32(0x140)), 0x200u);
    // Changes the link alone; the identifier in the same dword must survive, as the last check
    // shows.
    model.link_ext_cap(e, 0x200, 0x140);
    EXPECT_EQ(pcicfg::ext_cap_next(e.get32(0x200)), 0x140u);
    EXPECT_EQ(pcicfg::ext_cap_id(e.get32(0x200)), pcicfg::ext_cap_id_vc);
}

TEST_F(AccessTest, ExtendedSpaceFollowsTheFunctionsKind)
{
    // Covers the kinds of extended space: fn has none and reads ones, alias repeats the first 256
    // bytes, so 0x100 shows offset 0, and full has storage of its own.
    pci_model_fn& alias = model.add(0, 16, 1, 2, 0x060400, pcicfg::header_type_bridge, pci_ext_space::alias);
    pci_model_fn& full = model.add(0, 32, 1, 2, 0, pcicfg::header_type_normal, pci_ext_space::full);
    full.set32(0x100, 0x12345678);
    u32 v;
    model.read(0, DEVFN, 0x100, 4, &v);
    EXPECT_EQ(v, 0xffffffffu);
    model.read(0, alias.devfn, 0x100, 4, &v);
    EXPECT_EQ(v, 0x00020001u);  // the vendor and device identifiers again
    model.read(0, full.devfn, 0x100, 4, &v);
    EXPECT_EQ(v, 0x12345678u);
    model.read(0, PCI_DEVFN(31, 7), 0, 4, &v);
    EXPECT_EQ(v, 0xffffffffu);  // no function: a master abort's all-ones
}

TEST_F(AccessTest, WriteHooksModelResetBehaviour)
{
    int fn_cap = model.pcie_cap(fn, 0x60, pcicfg::exp_type_endpoint);
    fn.set16(pcicfg::command, 0);
    // Taken after the capability is added and the command register cleared, so a reset brings back
    // a zero command register.
    fn.snapshot();
    // The offset is absolute within configuration space, so the captured capability position is
    // added before comparing. A write elsewhere, such as the first one below, passes through
    // without a reset.
    fn.on_write([fn_cap](pci_model_fn& f, int where, int size, u32 old, u32 val) {
        if (where == fn_cap + pcicfg::exp_devctl && (val & 0x8000))
            f.reset_state();
    });
    model.write(0, DEVFN, pcicfg::command, 2, pcicfg::cmd_memory);
    EXPECT_EQ(fn.get16(pcicfg::command), pcicfg::cmd_memory);
    model.write(0, DEVFN, fn_cap + pcicfg::exp_devctl, 2, 0x8000);
    EXPECT_EQ(fn.get16(pcicfg::command), 0);
}

// ---- bus-level and device-level accessors ----

TEST_F(AccessTest, MisalignedBusAccessesFailAtOnceAndLeaveTheOutput)
{
    struct {
        int where;
        int size;
    } cases[] = {{0x06, 4}, {0x05, 2}, {0x01, 4}, {0x03, 2}};
    for (auto c : cases) {
        // The counters must not move: a misaligned access is refused before it reaches the model,
        // and the caller's variable keeps its pattern.
        int before = fn.reads + fn.writes;
        if (c.size == 4) {
            u32 v = 0x5a5a5a5a;
            EXPECT_EQ(pci_bus_read_config_dword(&bus.bus, DEVFN, c.where, &v), PCI_STATUS_BAD_REGISTER);
            EXPECT_EQ(v, 0x5a5a5a5au);
            EXPECT_EQ(pci_bus_write_config_dword(&bus.bus, DEVFN, c.where, 0), PCI_STATUS_BAD_REGISTER);
        } else {
            u16 v = 0x5a5a;
            EXPECT_EQ(pci_bus_read_config_word(&bus.bus, DEVFN, c.where, &v), PCI_STATUS_BAD_REGISTER);
            EXPECT_EQ(v, 0x5a5a);
            EXPECT_EQ(pci_bus_write_config_word(&bus.bus, DEVFN, c.where, 0), PCI_STATUS_BAD_REGISTER);
        }
        EXPECT_EQ(fn.reads + fn.writes, before) << "offset " << c.where;
    }
}

TEST_F(AccessTest, AFailedReadGivesZeroAtTheBusAndTheStatus)
{
    // Forces this status on accesses to the function. The outputs start non-zero, so the zeros
    // below must come from the accessor.
    fn.status = PCI_STATUS_SET_FAILED;
    u32 v = 0x1234;
    EXPECT_EQ(pci_bus_read_config_dword(&bus.bus, DEVFN, 0, &v), PCI_STATUS_SET_FAILED);
    EXPECT_EQ(v, 0u);
    u8 b = 0x12;
    EXPECT_EQ(pci_bus_read_config_byte(&bus.bus, DEVFN, 0, &b), PCI_STATUS_SET_FAILED);
    EXPECT_EQ(b, 0);
}

TEST_F(AccessTest, ReadsAreTruncatedToTheirWidth)
{
    u8 b;
    u16 w;
    // Offset 1 is the high byte of vendor 0x1af4, since the space is little-endian, so 0x1a is
    // expected.
    ASSERT_EQ(pci_bus_read_config_byte(&bus.bus, DEVFN, 1, &b), 0);
    ASSERT_EQ(pci_bus_read_config_word(&bus.bus, DEVFN, 2, &w), 0);
    EXPECT_EQ(b, 0x1a);
    EXPECT_EQ(w, 0x1000);
}

TEST_F(AccessTest, ADisconnectedFunctionReadsOnesAndDropsWrites)
{
    auto dev = pci_model_dev(model, &bus.bus, DEVFN);
    // The device-level accessors test this state before going to the bus, which is why the model's
    // counters stay at 0 and the write leaves no trace.
    dev->channel_state = PCI_CHANNEL_PERM_FAILURE;
    u8 b;
    u16 w;
    u32 d;
    EXPECT_EQ(pci_read_config_byte(dev.get(), 0, &b), PCI_STATUS_DEVICE_NOT_FOUND);
    EXPECT_EQ(pci_read_config_word(dev.get(), 0, &w), PCI_STATUS_DEVICE_NOT_FOUND);
    EXPECT_EQ(pci_read_config_dword(dev.get(), 0, &d), PCI_STATUS_DEVICE_NOT_FOUND);
    EXPECT_EQ(b, 0xff);
    EXPECT_EQ(w, 0xffff);
    EXPECT_EQ(d, 0xffffffffu);
    EXPECT_EQ(pci_write_config_word(dev.get(), pcicfg::command, pcicfg::cmd_memory), PCI_STATUS_DEVICE_NOT_FOUND);
    EXPECT_EQ(fn.reads + fn.writes, 0);
    EXPECT_EQ(fn.get16(pcicfg::command), 0);

    dev->channel_state = PCI_CHANNEL_FROZEN;  // only a permanent failure cuts it off
    EXPECT_EQ(pci_write_config_word(dev.get(), pcicfg::command, pcicfg::cmd_memory), 0);
    EXPECT_EQ(fn.get16(pcicfg::command), pcicfg::cmd_memory);
}

TEST(PciStatus, TranslatesToErrorNumbers)
{
    // Zero and negative values pass through unchanged, positive PCI codes are translated, and a
    // positive code without a mapping, such as 0x1, becomes -ERANGE.
    const std::pair<int, int> cases[] = {
        {0, 0},           {-EBUSY, -EBUSY}, {0x81, -ENOENT}, {0x82, -ERANGE}, {0x83, -ENOTTY}, {0x84, -ERANGE},
        {0x85, -ERANGE},  {0x86, -ENODEV},  {0x87, -EFAULT}, {0x88, -EIO},    {0x89, -ENOSPC}, {0x1, -ERANGE},
    };
    for (auto [status, err] : cases)
        EXPECT_EQ(pci_status_to_errno(status), err) << "status " << status;
}

TEST_F(AccessTest, SetOpsSwapsTheTable)
{
    pci_config_ops other{};
    // The previous table is returned so that a caller can put it back; here it is the one the
    // model's bus installed.
    pci_config_ops* old = pci_bus_set_ops(&bus.bus, &other);
    EXPECT_EQ(old, &model.ops);
    EXPECT_EQ(bus.bus.ops, &other);
}

}  // namespace
}  // namespace varnu
