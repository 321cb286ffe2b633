// The device-specific reset routines and ACS operations, through the quirk tables' lookups:
// probes touch nothing, the resets' handshakes and time limits, and the ports they refuse.
#include <gtest/gtest.h>

#include <cstring>

#include <varnu/errno.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>

#include "quirk_fixture.h"

namespace varnu::test {
namespace {



// Each row replaces function 0:0 of the model, asks for a probe and compares the function's write
// counter with its value just before the call. A probe that disabled decoding or started a reset
// would raise the counter.
TEST_F(QuirkHooks, ResetRoutinesAnswerProbesWithoutTouchingTheDevice)
{
    struct entry {
        u16 vendor, device;
        u32 class_code;
        int probe_result;
    } entries[] = {
        {0x8086, 0x10ed, 0x020000, 0},
        {0x8086, 0x0156, 0x030000, 0},
        {0x19e5, 0x375e, 0x020000, 0},
        {0x1425, 0x4001, 0x020000, 0},
        {0x1425, 0x5001, 0x020000, -ENOTTY},  // not of the 0x4000 series
        {0x144d, 0xa804, 0x010601, -ENOTTY},  // not an NVMe class
        {0x8086, 0x0953, 0x010802, -ENOTTY},  // no FLR
        {0x1af4, 0x1000, 0x020000, -ENOTTY},  // no entry
    };
    for (const entry& e : entries) {
        SCOPED_TRACE(testing::Message() << std::hex << e.vendor << ":" << e.device);
        model.remove(0, 0);
        pci_model_fn& fn = function(0, 0, e.vendor, e.device, e.class_code);
        pci_dev* d = dev_on(&root.bus, 0);
        // Sampled after dev_on, so writes made while the device was being built do not count
        // against the probe.
        int writes = fn.writes;
        EXPECT_EQ(pci_quirk_reset(d, true), e.probe_result);
        EXPECT_EQ(fn.writes, writes);
    }
}

TEST_F(QuirkHooks, SptRootPortAcsIsEnabledAndRedirectsDisabledThroughTheTable)
{
    pci_model_fn& fn = model.add(0, PCI_DEVFN(28, 0), 0x8086, 0xa110, 0x060400, cfg::header_type_bridge,
                                 pci_ext_space::full);
    model.pcie_cap(fn, 0x40, cfg::exp_type_root_port);
    int acs = model.ext_cap(fn, 0x100, cfg::ext_cap_id_acs, 1, 12);
    // These ports keep the ACS registers as dwords, with capability at acs + 4 and control at acs
    // + 8, where the standard has two 16-bit registers at 4 and 6. 0x5f leaves out 0x20, egress
    // control.
    fn.set32(acs + 4, 0x5f);
    fn.set_wmask(acs + 8, 4, 0xffffffff);
    pci_dev* port = dev_on(&root.bus, PCI_DEVFN(28, 0));

    EXPECT_EQ(pci_quirk_enable_acs(port), 0);
    // The port gets those wanted bits that its capability offers: source validation 0x01, request
    // redirect 0x04, completion redirect 0x08 and upstream forwarding 0x10, together 0x1d.
    // Translation blocking 0x02 is offered but stays off.
    EXPECT_EQ(fn.get32(acs + 8), 0x1du);
    EXPECT_TRUE(log.has("Intel SPT PCH root port ACS workaround enabled")) << log.text();

    fn.set32(acs + 8, 0x3f);
    EXPECT_EQ(pci_quirk_disable_acs_redirect(port), 0);
    // Request redirect 0x04, completion redirect 0x08 and egress control 0x20 are cleared and the
    // rest is kept: 0x3f & ~0x2c = 0x13.
    EXPECT_EQ(fn.get32(acs + 8), 0x13u);

    // The same kind of port under an ID the tables do not list: -ENOTTY tells the caller that no
    // device-specific routine applies.
    pci_model_fn& other = model.add(0, PCI_DEVFN(29, 0), 0x8086, 0x1234, 0x060400, cfg::header_type_bridge,
                                    pci_ext_space::full);
    model.pcie_cap(other, 0x40, cfg::exp_type_root_port);
    model.ext_cap(other, 0x100, cfg::ext_cap_id_acs, 1, 12);
    pci_dev* plain = dev_on(&root.bus, PCI_DEVFN(29, 0));
    EXPECT_EQ(pci_quirk_enable_acs(plain), -ENOTTY);
    EXPECT_EQ(pci_quirk_disable_acs_redirect(plain), -ENOTTY);
}

TEST_F(QuirkHooks, PchRootPortWithoutRootComplexBaseWarnsAndStillAnswers)
{
    pci_model_fn& fn = model.add(0, PCI_DEVFN(28, 0), 0x8086, 0x1c10, 0x060400, cfg::header_type_bridge,
                                 pci_ext_space::full);
    model.pcie_cap(fn, 0x40, cfg::exp_type_root_port);
    function(0, PCI_DEVFN(31, 0), 0x8086, 0x1c44, 0x060100).set32(0xf0, 0xfed1c000);  // bit 0 clear
    pci_dev* port = dev_on(&root.bus, PCI_DEVFN(28, 0));
    // A result of 0 does not prove that the workaround took effect. Here it could not be applied,
    // and just the warning and the missing PCI_QUIRK_ACS_ENABLED flag show it.
    EXPECT_EQ(pci_quirk_enable_acs(port), 0);
    EXPECT_TRUE(log.has("Failed to enable Intel PCH ACS quirk")) << log.text();
    EXPECT_FALSE(port->quirk_flags & PCI_QUIRK_ACS_ENABLED);
}


// A function with a PCI Express capability that can do a function-level reset.
pci_model_fn& flr_function(QuirkHooks& t, u16 vendor, u16 device, u32 class_code)
{
    pci_model_fn& fn = t.function(0, 0, vendor, device, class_code);
    t.model.pcie_cap(fn, 0x40, cfg::exp_type_endpoint, 2, false, cfg::exp_devcap_flr);
    return fn;
}

// Adds up the logged sleeps in jiffies and converts once at the end, so rounding does not pile up
// per sleep. Clear sleep_log() right before the call to be measured, or earlier sleeps are counted
// too.
long slept_ms()
{
    long total = 0;
    for (long j : sleep_log())
        total += j;
    return long(jiffies_to_msecs(static_cast<unsigned long>(total)));
}

TEST_F(QuirkHooks, VirtualFunctionResetWaitsForTheFirmwareAckOrTimesOut)
{
    for (bool firmware_answers : {true, false}) {
        SCOPED_TRACE(firmware_answers);
        model.remove(0, 0);
        pci_model_fn& fn = flr_function(*this, 0x19e5, 0x375e, 0x020000);
        bar_memory mem(0xb0000000, 0x2000);
        map_bar_memory(mem);
        // The device's registers are big-endian, so bit 30 is swapped before it is stored. This
        // bit announces that the firmware takes part in the handshake; with it clear the reset is
        // refused.
        u32 handshake = __builtin_bswap32(1u << 30);
        memcpy(&mem.bytes[0x1000], &handshake, 4);
        // The firmware acknowledges by clearing the bit once the function was reset.
        if (firmware_answers)
            fn.on_write([&mem](pci_model_fn& f, int where, int size, u32, u32 val) {
                // The reset sets bit 18 of the register at 0xe80 and later writes to the vendor ID
                // offset, which serves as the model's cue to acknowledge. Were that write to come
                // before the bit was set, the bit would stay and the wait would time out.
                if (where == cfg::vendor_id)
                    memset(&mem.bytes[0xe80], 0, 4);
            });
        pci_dev* d = dev_on(&root.bus, 0, "0000:00:00.0");
        mem_bar(d, 0, 0xb0000000, 0x2000);
        sleep_log().clear();
        log.clear();
        // A missing acknowledgement is logged but does not fail the reset, so both runs return 0.
        EXPECT_EQ(pci_quirk_reset(d, false), 0);
        u32 ack;
        memcpy(&ack, &mem.bytes[0xe80], 4);
        EXPECT_EQ(__builtin_bswap32(ack) & (1u << 18), firmware_answers ? 0u : 1u << 18);
        EXPECT_EQ(log.has("Reset dev timeout, FLR ack reg: 0x00040000"), !firmware_answers) << log.text();
        if (!firmware_answers)
            EXPECT_GE(slept_ms(), 15000);
        else
            EXPECT_LT(slept_ms(), 15000);
    }
}

TEST_F(QuirkHooks, VirtualFunctionWithoutFirmwareHandshakeRefusesTheReset)
{
    pci_model_fn& fn = flr_function(*this, 0x19e5, 0x375e, 0x020000);
    bar_memory mem(0xb0000000, 0x2000);  // bit 30 of 0x1000 clear
    map_bar_memory(mem);
    pci_dev* d = dev_on(&root.bus, 0);
    mem_bar(d, 0, 0xb0000000, 0x2000);
    // Taken after the set-up, so that the comparison below covers the refused call alone.
    int writes = fn.writes;
    EXPECT_EQ(pci_quirk_reset(d, false), -ENOTTY);
    EXPECT_EQ(fn.writes, writes);  // no reset was started
}

TEST_F(QuirkHooks, NvmeIsDisabledBeforeItsResetWithinTheTimeItsCapabilitySays)
{
    pci_model_fn& fn = flr_function(*this, 0x144d, 0xa804, 0x010802);
    bar_memory mem(0xc0000000, 0x4000);
    map_bar_memory(mem);
    // The top byte of the capability counts units of 500 ms, less one: (3 + 1) * 500 = 2000 ms. In
    // cc, bit 0 is the enable bit.
    u32 cap = 3u << 24, cc = 0x00460001, csts = 1;  // ready never clears: 2000 ms allowed
    memcpy(&mem.bytes[0x00], &cap, 4);
    memcpy(&mem.bytes[0x14], &cc, 4);
    memcpy(&mem.bytes[0x1c], &csts, 4);
    pci_dev* d = dev_on(&root.bus, 0, "0000:00:00.0");
    mem_bar(d, 0, 0xc0000000, 0x4000);
    EXPECT_EQ(pci_quirk_reset(d, true), 0);
    sleep_log().clear();
    EXPECT_EQ(pci_quirk_reset(d, false), 0);
    memcpy(&cc, &mem.bytes[0x14], 4);
    // The enable bit and the shutdown field 0xc000 are clear, while the queue entry sizes in
    // 0x00460000 survive. A controller that never drops ready still ends with result 0 and a
    // warning.
    EXPECT_EQ(cc, 0x00460000u & ~0xc000u);
    EXPECT_TRUE(log.has("Timeout waiting for NVMe ready status to clear after disable")) << log.text();
    EXPECT_TRUE(fn.get16(cfg::command) & cfg::cmd_memory);
    // The polls' sleeps cover the limit, then the reset's own settle time follows.
    EXPECT_GE(slept_ms(), 2000);
    // The upper bound leaves 1100 ms beyond the limit for the settle time and the rounding of the
    // polls.
    EXPECT_LT(slept_ms(), 2000 + 100 + 1000);
}

TEST_F(QuirkHooks, ChelsioResetKeepsBusMasteringAndMasksMsix)
{
    pci_model_fn& fn = flr_function(*this, 0x1425, 0x4401, 0x020000);
    int msix = model.cap(fn, 0x60, cfg::cap_id_msix, 12);
    // Makes bits 15 (enable) and 14 (function mask) of the MSI-X control word writable, so that
    // the check at the end can see the reset set them.
    fn.set_wmask(msix + 2, 2, 0xc000);
    fn.set16(cfg::command, cfg::cmd_memory);
    pci_dev* d = dev_on(&root.bus, 0);
    d->msix_cap_pos = u8(msix);
    std::vector<u16> commands;
    // Records the command word's writes in order, because the register's final value cannot show
    // that bus mastering was on in between.
    fn.on_write([&commands](pci_model_fn& f, int where, int size, u32, u32 val) {
        if (where == cfg::command && size == 2)
            commands.push_back(u16(val));
    });
    EXPECT_EQ(pci_quirk_reset(d, false), 0);
    ASSERT_FALSE(commands.empty());
    // The device started with memory decoding alone, so the bus master bit in the first write was
    // added by the reset routine.
    EXPECT_TRUE(commands.front() & cfg::cmd_master);
    EXPECT_EQ(commands.back(), cfg::cmd_memory);  // the command word as it was
    EXPECT_EQ(fn.get16(msix + 2) & 0xc000, 0xc000);
}

}  // namespace
}  // namespace varnu::test
