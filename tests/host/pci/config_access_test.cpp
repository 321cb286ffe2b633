// The generic accessors of memory-mapped configuration space, the user-space accessors with
// their blocking, and the PCI Express capability accessors, over the configuration-space model.
#include <gtest/gtest.h>

#include <host_console.h>
#include <asm/io.h>
#include <host_pci.h>

#include <varnu/errno.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>

#include "../sched/wait_fixture.h"
#include "pci_model.h"

namespace varnu {
namespace {

using test::pci_ext_space;
using test::pci_model;
using test::pci_model_bus;
using test::pci_model_dev;
using test::pci_model_fn;

// Tests three layers of PCI configuration access over the same model: generic accessors that load
// and store mapped bytes, user-space accessors that sleep while a function is blocked, and
// accessors relative to the PCI Express capability. Each layer has its own fixture, which builds a
// model, a bus and the functions or devices it needs. The layers differ in how they report failure
// and in what they leave in the output variable, so most tests preset that variable and check it
// together with the return value. The blocking tests also need spawned tasks and explicit runs of
// the scheduler.
constexpr u8 DEVFN = PCI_DEVFN(2, 1);

// ---- memory-mapped configuration space ----

struct GenericAccessTest : ::testing::Test {
    pci_model model;
    pci_model_fn& fn = model.add(0, DEVFN, 0x8086, 0x100e, 0x020000);
    pci_model_bus bus{model, 0, true};
    void SetUp() override { host::pci_access_test_reset(); }
};

TEST_F(GenericAccessTest, ByteWordAndDwordLoadsAreLittleEndian)
{
    // Stored from 0x0c upwards as d4, c3, b2, a1, so the byte at 0x0d is c3 and the word at 0x0e
    // is a1b2. The later word write at 0x0e replaces the upper half and leaves c3d4 alone.
    fn.set32(0x0c, 0xa1b2c3d4);
    u32 v;
    ASSERT_EQ(pci_generic_config_read(&bus.bus, DEVFN, 0x0d, 1, &v), 0);
    EXPECT_EQ(v, 0xc3u);
    ASSERT_EQ(pci_generic_config_read(&bus.bus, DEVFN, 0x0e, 2, &v), 0);
    EXPECT_EQ(v, 0xa1b2u);
    ASSERT_EQ(pci_generic_config_read(&bus.bus, DEVFN, 0x0c, 4, &v), 0);
    EXPECT_EQ(v, 0xa1b2c3d4u);
    ASSERT_EQ(pci_generic_config_write(&bus.bus, DEVFN, 0x0e, 2, 0x5566), 0);
    EXPECT_EQ(fn.get32(0x0c), 0x5566c3d4u);
}

TEST_F(GenericAccessTest, Read32ExtractsTheFieldFromItsDword)
{
    fn.set32(0x0c, 0xa1b2c3d4);
    u32 v;
    ASSERT_EQ(pci_generic_config_read32(&bus.bus, DEVFN, 0x0e, 2, &v), 0);
    EXPECT_EQ(v, 0xa1b2u);  // bits 31..16 of the dword at 0x0c
    // Offset 0x0d is byte 1 of the dword at 0x0c, so the value is shifted down by 8 bits and
    // masked to one byte.
    ASSERT_EQ(pci_generic_config_read32(&bus.bus, DEVFN, 0x0d, 1, &v), 0);
    EXPECT_EQ(v, 0xc3u);
}

TEST_F(GenericAccessTest, AnUnreachableFunctionReadsOnes)
{
    u32 v = 0;
    EXPECT_EQ(pci_generic_config_read(&bus.bus, PCI_DEVFN(9, 0), 0, 4, &v), PCI_STATUS_DEVICE_NOT_FOUND);
    EXPECT_EQ(v, 0xffffffffu);
    // Cleared again so that the ones must come from this call. All 32 bits are set although only
    // two bytes were requested.
    v = 0;
    EXPECT_EQ(pci_generic_config_read32(&bus.bus, PCI_DEVFN(9, 0), 2, 2, &v), PCI_STATUS_DEVICE_NOT_FOUND);
    EXPECT_EQ(v, 0xffffffffu);
    EXPECT_EQ(pci_generic_config_write(&bus.bus, PCI_DEVFN(9, 0), 0, 4, 0), PCI_STATUS_DEVICE_NOT_FOUND);
    EXPECT_EQ(pci_generic_config_write32(&bus.bus, PCI_DEVFN(9, 0), 0, 4, 0), PCI_STATUS_DEVICE_NOT_FOUND);
}

// Records the width of every store into the function's bytes, as the bus would see the cycles.
struct store_log {
    std::vector<std::pair<size_t, unsigned>> stores;
    // Static with an untyped first argument, so that it fits the window's plain function pointer;
    // the window's model member brings the log back in.
    static void after_write(void* model, size_t offset, unsigned width)
    {
        static_cast<store_log*>(model)->stores.push_back({offset, width});
    }
};

TEST_F(GenericAccessTest, Write32RewritesTheWholeDwordAndWarnsAtMostTenTimes)
{
    fn.set32(0x04, 0xf9000000);  // status error bits set: a dword write-back would clear them
    store_log log;
    // Watches the function's own byte array, so logged offsets equal configuration offsets.
    mmio_window w{};
    w.base = fn.cfg;
    w.size = sizeof(fn.cfg);
    w.model = &log;
    w.after_write = store_log::after_write;
    host::mmio_watch(&w);
    host::console_capture cap;
    ASSERT_EQ(pci_generic_config_write32(&bus.bus, DEVFN, 0x05, 1, 0x01), 0);
    // Ends the watch before the further writes below, so the log holds the single store made so
    // far.
    host::mmio_unwatch(&w);
    // Byte 1 of 0xf9000000 becomes 0x01, giving 0xf9000100. The status bits are written back as
    // read and survive because these bytes are plain memory.
    EXPECT_EQ(fn.get32(0x04), 0xf9000100u);  // only byte 1 changed...
    ASSERT_EQ(log.stores.size(), 1u);
    EXPECT_EQ(log.stores[0], (std::pair<size_t, unsigned>{0x04, 4}));  // ...by one dword store
    EXPECT_TRUE(cap.has("1-byte config write to 0000:00:02.1 offset 0x5 may corrupt adjacent RW1C bits"))
        << cap.text();

    // With the write above, 21 narrow writes would qualify for the warning, but ten are printed in
    // total.
    for (int i = 0; i < 20; i++)
        pci_generic_config_write32(&bus.bus, DEVFN, 0x06, 2, 0);
    EXPECT_EQ(cap.count("may corrupt adjacent RW1C bits"), 10);
    // A full dword has no neighbouring bytes to preserve, so the value is stored as given,
    // including the status half.
    ASSERT_EQ(pci_generic_config_write32(&bus.bus, DEVFN, 0x04, 4, 0x12345678), 0);
    EXPECT_EQ(fn.get32(0x04), 0x12345678u);
}

// ---- user space ----

struct UserAccessTest : schedtest::WaitTest {
    pci_model model;
    pci_model_fn& fn = model.add(0, DEVFN, 0x1af4, 0x1041, 0x020000);
    pci_model_bus bus{model, 0};
    // Declared last, so it is destroyed first, while the bus and model it was built on still
    // exist.
    std::unique_ptr<pci_dev> dev = pci_model_dev(model, &bus.bus, DEVFN);
};

TEST_F(UserAccessTest, MisalignedOffsetsAreInvalid)
{
    // The outputs keep these values, because a bad offset is refused with -EINVAL before the
    // function is touched. The bus-level accessors report the same mistake with a PCI status code
    // instead.
    u16 w = 0x1234;
    u32 d = 0x12345678;
    EXPECT_EQ(pci_user_read_config_word(dev.get(), 3, &w), -EINVAL);
    EXPECT_EQ(pci_user_read_config_dword(dev.get(), 2, &d), -EINVAL);
    EXPECT_EQ(pci_user_write_config_word(dev.get(), 1, 0), -EINVAL);
    EXPECT_EQ(pci_user_write_config_dword(dev.get(), 6, 0), -EINVAL);
    EXPECT_EQ(w, 0x1234);
    EXPECT_EQ(d, 0x12345678u);
    EXPECT_EQ(fn.reads + fn.writes, 0);
}

TEST_F(UserAccessTest, FailedReadsGiveOnesAndTheTranslatedStatus)
{
    struct {
        int status;
        int err;
    } cases[] = {{0x84, -ERANGE}, {PCI_STATUS_DEVICE_NOT_FOUND, -ENODEV}, {PCI_STATUS_SET_FAILED, -EIO}};
    for (auto c : cases) {
        // The forced status reaches the caller as an error number, while reads fill the output
        // with ones at the width of the access. Writes translate the status in the same way.
        fn.status = c.status;
        u8 b = 0;
        u16 w = 0;
        u32 d = 0;
        EXPECT_EQ(pci_user_read_config_byte(dev.get(), 0, &b), c.err);
        EXPECT_EQ(pci_user_read_config_word(dev.get(), 0, &w), c.err);
        EXPECT_EQ(pci_user_read_config_dword(dev.get(), 0, &d), c.err);
        EXPECT_EQ(b, 0xff);
        EXPECT_EQ(w, 0xffff);
        EXPECT_EQ(d, 0xffffffffu);
        EXPECT_EQ(pci_user_write_config_word(dev.get(), pcicfg::command, 2), c.err);
    }
}

TEST_F(UserAccessTest, UserAccessReachesADisconnectedFunction)
{
    // pci_read_config_word and its relatives refuse a function in this state; the user-space path
    // does not check it and still reads the real vendor.
    dev->channel_state = PCI_CHANNEL_PERM_FAILURE;
    u16 w;
    EXPECT_EQ(pci_user_read_config_word(dev.get(), pcicfg::vendor_id, &w), 0);
    EXPECT_EQ(w, 0x1af4);
}

TEST_F(UserAccessTest, ABlockedFunctionMakesUserReadsSleepUntilUnblocked)
{
    // Blocks user access to the function. A second attempt through trylock reports failure instead
    // of sleeping, so it can be made from the test itself.
    pci_cfg_access_lock(dev.get());
    EXPECT_TRUE(dev->config_access_blocked);
    EXPECT_FALSE(pci_cfg_access_trylock(dev.get()));
    u16 vendor = 0;
    // Starts at 1, so the later 0 can only come from the finished read.
    int ret = 1;
    auto* reader = spawn("reader", [&] { ret = pci_user_read_config_word(dev.get(), pcicfg::vendor_id, &vendor); });
    run();
    EXPECT_TRUE(asleep(reader));
    EXPECT_EQ(fn.reads, 0);
    // The kernel's own accessors are not held back by the block.
    u16 id;
    EXPECT_EQ(pci_read_config_word(dev.get(), pcicfg::device_id, &id), 0);
    EXPECT_EQ(id, 0x1041);

    // Unlocking makes the reader runnable, but it continues only in the next run().
    pci_cfg_access_unlock(dev.get());
    run();
    EXPECT_TRUE(reader->finished);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(vendor, 0x1af4);
    // A successful trylock shows that the reader did not leave the function blocked. It also takes
    // the block, so the unlock after it is needed.
    EXPECT_TRUE(pci_cfg_access_trylock(dev.get()));
    pci_cfg_access_unlock(dev.get());
}

TEST_F(UserAccessTest, AWaiterOfAnotherFunctionKeepsSleeping)
{
    model.add(0, PCI_DEVFN(4, 0), 0x1af4, 0x1042);
    auto other = pci_model_dev(model, &bus.bus, PCI_DEVFN(4, 0));
    // Both functions start blocked. The writer waits for the second and the locker for the first,
    // so one unlock must let exactly one of them proceed.
    pci_cfg_access_lock(dev.get());
    pci_cfg_access_lock(other.get());
    int ret = 1;
    auto* writer = spawn("writer", [&] { ret = pci_user_write_config_word(other.get(), pcicfg::command, 2); });
    auto* locker = spawn("locker", [&] { pci_cfg_access_lock(dev.get()); });
    run();
    pci_cfg_access_unlock(dev.get());  // wakes both; only the locker's function is free
    run();
    EXPECT_TRUE(locker->finished);
    EXPECT_TRUE(dev->config_access_blocked);  // now held by the locker
    EXPECT_TRUE(asleep(writer));
    pci_cfg_access_unlock(other.get());
    run();
    EXPECT_TRUE(writer->finished);
    EXPECT_EQ(ret, 0);
    // The write must land in the second function alone; this one stays untouched.
    EXPECT_EQ(fn.get16(pcicfg::command), 0);
    EXPECT_EQ(model.find(0, PCI_DEVFN(4, 0))->get16(pcicfg::command), 2);
    // Drops the block that the locker task took; the test may release it although another task
    // acquired it.
    pci_cfg_access_unlock(dev.get());
}

TEST_F(UserAccessTest, UnlockingAnUnblockedFunctionWarns)
{
    host::console_capture cap;
    pci_cfg_access_unlock(dev.get());
    EXPECT_FALSE(dev->config_access_blocked);
    EXPECT_TRUE(cap.has("WARNING")) << cap.text();
}

// ---- the PCI Express capability ----

constexpr int EXP = 0x40;

struct PcieCapTest : ::testing::Test {
    pci_model model;
    pci_model_bus bus{model, 0};

    // Builds one function with a capability at EXP and returns a device for it. The capability is
    // added before the device is created. The header is a bridge header even for endpoint types,
    // so the tests depend on the type in the capability, not on the header.
    std::unique_ptr<pci_dev> port(u8 devfn, int type, int version = 2, bool slot = false)
    {
        pci_model_fn& f = model.add(0, devfn, 0x1b36, 0x000c, 0x060400, pcicfg::header_type_bridge,
                                    pci_ext_space::full);
        model.pcie_cap(f, EXP, type, version, slot);
        return pci_model_dev(model, &bus.bus, devfn);
    }
};

TEST_F(PcieCapTest, RegistersExistByPortTypeAndVersion)
{
    using namespace pcicfg;
    // A slot register needs both the slot flag and a root or downstream port: endpoints and
    // upstream ports fail even with the flag set. Root registers need exp_type_root_port or
    // exp_type_rc_ec. Version 1 lacks the second register set, such as exp_devctl2, and
    // exp_type_rc_end at version 1 has no link registers. Offsets that name no register, 0x34 and
    // 0x06, are refused too.
    struct {
        int type;
        int version;
        bool slot;
        int where;
        bool exists;
    } cases[] = {
        {exp_type_endpoint, 2, false, exp_devsta, true},   {exp_type_rc_end, 1, false, exp_lnkctl, false},
        {exp_type_endpoint, 1, false, exp_lnksta, true},   {exp_type_pcie_bridge, 1, false, exp_lnkcap, true},
        {exp_type_root_port, 2, false, exp_sltctl, false}, {exp_type_root_port, 2, true, exp_sltctl, true},
        {exp_type_endpoint, 2, true, exp_sltsta, false},   {exp_type_downstream, 2, true, exp_sltcap, true},
        {exp_type_upstream, 2, true, exp_sltcap, false},   {exp_type_root_port, 1, false, exp_rtsta, true},
        {exp_type_rc_ec, 1, false, exp_rtctl, true},       {exp_type_downstream, 2, false, exp_rtctl, false},
        {exp_type_endpoint, 1, false, exp_devctl2, false}, {exp_type_endpoint, 2, false, exp_lnksta2, true},
        {exp_type_endpoint, 2, false, 0x34, false},        {exp_type_endpoint, 2, false, 0x06, false},
    };
    for (auto c : cases) {
        // Made by hand without a model, because the answer depends only on the cached capability
        // word and position.
        pci_dev dev{};
        dev.pcie_cap_pos = EXP;
        // The version sits in the low bits and the type starts at bit 4, so version 2 with type 4
        // would give 0x42 before the slot flag is added.
        dev.pcie_caps_reg = u16(c.version | c.type << 4 | (c.slot ? exp_flags_slot : 0));
        EXPECT_EQ(pcie_cap_register_exists(&dev, c.where), c.exists)
            << "type " << c.type << " version " << c.version << " slot " << c.slot << " at " << c.where;
    }
}

TEST_F(PcieCapTest, AbsentSlotStatusReadsPresenceOnSlotPortsOnly)
{
    // None of the three has a slot, so the slot registers do not exist and the values below are
    // made up by the accessor. Slot status on the root port reports presence, the endpoint gets 0,
    // and the downstream port's slot capability is 0 as well.
    auto ep = port(0x08, pcicfg::exp_type_endpoint);
    auto rp = port(0x10, pcicfg::exp_type_root_port);
    auto ds = port(0x18, pcicfg::exp_type_downstream);
    u16 v = 0xffff;
    EXPECT_EQ(pcie_capability_read_word(ep.get(), pcicfg::exp_sltsta, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(pcie_capability_read_word(rp.get(), pcicfg::exp_sltsta, &v), 0);
    EXPECT_EQ(v, pcicfg::exp_sltsta_pds);
    u32 d = 0;
    EXPECT_EQ(pcie_capability_read_dword(ds.get(), pcicfg::exp_sltcap, &d), 0);
    EXPECT_EQ(d, 0u);
}

TEST_F(PcieCapTest, WritesReachOnlyRegistersThatExist)
{
    auto rp = port(0x10, pcicfg::exp_type_root_port, 2, true);
    auto ep = port(0x08, pcicfg::exp_type_endpoint, 1);
    pci_model_fn& rpf = *model.find(0, 0x10);
    pci_model_fn& epf = *model.find(0, 0x08);
    EXPECT_EQ(pcie_capability_write_word(rp.get(), pcicfg::exp_sltctl, 0x0003), 0);
    EXPECT_EQ(rpf.get16(EXP + pcicfg::exp_sltctl), 0x0003);
    // Writes to missing registers return 0, just like successful ones, so the write counter is
    // what shows that nothing reached the function.
    int before = epf.writes;
    EXPECT_EQ(pcie_capability_write_word(ep.get(), pcicfg::exp_devctl2, 0x0010), 0);  // version 1: none
    EXPECT_EQ(pcie_capability_write_dword(ep.get(), pcicfg::exp_rtctl, 1), 0);
    EXPECT_EQ(epf.writes, before);

    EXPECT_EQ(pcie_capability_clear_and_set_word(rp.get(), pcicfg::exp_devctl, 0x00e0, 0x0020), 0);
    EXPECT_EQ(rpf.get16(EXP + pcicfg::exp_devctl), 0x0020);
    // Clearing runs before setting: 0x20f0 without 0x00e0 is 0x2010, and adding 0x0001 gives
    // 0x2011. Bits outside both masks are kept.
    rpf.set16(EXP + pcicfg::exp_devctl, 0x20f0);
    EXPECT_EQ(pcie_capability_clear_and_set_word(rp.get(), pcicfg::exp_devctl, 0x00e0, 0x0001), 0);
    EXPECT_EQ(rpf.get16(EXP + pcicfg::exp_devctl), 0x2011);
}

TEST_F(PcieCapTest, MisalignedNonExpressAndFailedAccesses)
{
    auto ep = port(0x08, pcicfg::exp_type_endpoint);
    u16 w = 0x5555;
    u32 d = 0x5555;
    EXPECT_EQ(pcie_capability_read_word(ep.get(), 3, &w), -EINVAL);
    EXPECT_EQ(w, 0);  // reads clear the output first
    EXPECT_EQ(pcie_capability_read_dword(ep.get(), 2, &d), -EINVAL);
    EXPECT_EQ(d, 0u);
    EXPECT_EQ(pcie_capability_write_word(ep.get(), 1, 0), -EINVAL);
    EXPECT_EQ(pcie_capability_write_dword(ep.get(), 6, 0), -EINVAL);

    // A function without the capability: reads give 0 and writes are dropped, both with a return
    // value of 0, and no write is counted.
    model.add(0, 0x20, 1, 2);
    auto plain = pci_model_dev(model, &bus.bus, 0x20);
    w = 0x5555;
    EXPECT_EQ(pcie_capability_read_word(plain.get(), pcicfg::exp_devctl, &w), 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(pcie_capability_write_word(plain.get(), pcicfg::exp_devctl, 1), 0);
    EXPECT_EQ(model.find(0, 0x20)->writes, 0);

    pci_model_fn& epf = *model.find(0, 0x08);
    // Non-zero in the register, so the 0 read back below must come from the error path.
    epf.set16(EXP + pcicfg::exp_devctl, 0x1234);
    epf.status = PCI_STATUS_SET_FAILED;
    w = 0x5555;
    EXPECT_EQ(pcie_capability_read_word(ep.get(), pcicfg::exp_devctl, &w), PCI_STATUS_SET_FAILED);
    EXPECT_EQ(w, 0);
    int before = epf.writes;
    EXPECT_EQ(pcie_capability_clear_and_set_word(ep.get(), pcicfg::exp_devctl, 0, 1), PCI_STATUS_SET_FAILED);
    EXPECT_EQ(epf.writes, before);  // the failed read wrote nothing

    // The forced status is still set on the model, yet the result is PCI_STATUS_DEVICE_NOT_FOUND,
    // because the disconnect check comes before the access.
    ep->channel_state = PCI_CHANNEL_PERM_FAILURE;
    d = 0x5555;
    EXPECT_EQ(pcie_capability_read_dword(ep.get(), pcicfg::exp_devcap, &d), PCI_STATUS_DEVICE_NOT_FOUND);
    EXPECT_EQ(d, 0u);  // forced to 0, not the disconnected all-ones
}

}  // namespace
}  // namespace varnu
