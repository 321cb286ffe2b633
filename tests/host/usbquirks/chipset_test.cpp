// The chipset routines host-controller drivers call: the AMD south bridge's probe (once per
// set of users), its PLL workaround behind the alternate-bus registers and the north
// bridge's index/data pair, the Promontory port check, the ASMedia flow-control handshake,
// the SB800 prefetch switch and the Intel port routing.
#include "usb_fixture.h"

#include <map>
#include <memory>

namespace varnu::test {
namespace {

class AmdChipsetTest : public UsbQuirkTest {
protected:
    const usb_amd_chipset& record() { return host::usb_amd_test_record(); }
    pci_dev* smbus(u16 vendor, u16 device, u8 revision)
    {
        pci_dev* d = function(vendor, device, 0x0c0500);
        // The probe takes the revision from this field, so it has to be set before the first query
        // and can be changed between probes.
        d->revision = revision;
        return d;
    }
};

// Each query counts as one more user whatever it answers, so four queries bring probe_count to 4
// and four puts bring it back to 0. The first query of a row does the probing, and the other three
// answer from what it stored.
TEST_F(AmdChipsetTest, ProbeTellsTheSouthBridgesApart)
{
    struct row {
        u16 vendor, device;
        u8 revision;
        bool hang, prefetch, wakeup, pll;
    } rows[] = {
        {0x1002, 0x4385, 0x10, true, false, false, false},   // SB600
        {0x1002, 0x4385, 0x30, false, false, false, true},   // SB700
        {0x1002, 0x4385, 0x3a, true, false, false, true},    // SB700 with the hang symptom
        {0x1002, 0x4385, 0x3b, true, false, false, true},
        {0x1002, 0x4385, 0x3c, false, false, false, false},  // a later SB700
        {0x1002, 0x4385, 0x40, false, true, false, true},    // SB800
        {0x1002, 0x4385, 0x20, false, false, false, false},  // unknown
        {0x1022, 0x780b, 0x11, false, false, false, true},   // Hudson-2
        {0x1022, 0x780b, 0x18, false, false, false, true},   // Bolton
        {0x1022, 0x780b, 0x38, false, false, false, false},  // unknown, just below Yangtze
        {0x1022, 0x780b, 0x39, false, false, true, false},   // Yangtze
        {0x1022, 0x780b, 0x3b, false, false, false, false},  // unknown
        {0x1022, 0x145c, 0x00, false, false, true, false},   // Taishan
        {0x8086, 0x1234, 0x10, false, false, false, false},  // no AMD south bridge
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.vendor << ":" << r.device << " rev " << int(r.revision));
        pci_dev* sb = smbus(r.vendor, r.device, r.revision);
        int before = refs(sb);
        EXPECT_EQ(usb_amd_hang_symptom_quirk(sb), r.hang);
        EXPECT_EQ(usb_amd_prefetch_quirk(), r.prefetch);
        EXPECT_EQ(usb_hcd_amd_remote_wakeup_quirk(sb), r.wakeup);
        EXPECT_EQ(usb_amd_quirk_pll_check(), r.pll);
        EXPECT_EQ(record().probe_count, 4);
        // Only a chipset that needs the PLL workaround keeps its SMBus function.
        EXPECT_EQ(record().smbus_dev, r.pll ? sb : nullptr);
        for (int i = 0; i < 4; i++)
            usb_amd_dev_put();
        EXPECT_EQ(record().probe_count, 0);
        EXPECT_EQ(record().smbus_dev, nullptr);
        EXPECT_EQ(refs(sb), before) << "every reference taken is dropped";
        pci_stop_and_remove_bus_device(sb);
    }
}

// The device's revision changes between two queries to show whether the answer comes from the
// record or from the device. The count goes 1, 2, then 1 and 0 with the puts, and only the query
// after that reads revision 0x40.
TEST_F(AmdChipsetTest, LaterQueriesDoNotProbeAgainUntilTheLastPut)
{
    pci_dev* sb = smbus(0x1002, 0x4385, 0x10);  // SB600
    pci_dev* nb = function(0x1022, 0x9600, 0x060000);
    EXPECT_TRUE(usb_amd_hang_symptom_quirk(sb));
    sb->revision = 0x40;  // would read as an SB800 now
    EXPECT_FALSE(usb_amd_prefetch_quirk()) << "the first probe's answer stands";
    usb_amd_dev_put();
    EXPECT_EQ(record().probe_count, 1);
    usb_amd_dev_put();
    EXPECT_EQ(record().probe_count, 0);
    EXPECT_TRUE(usb_amd_prefetch_quirk()) << "probed afresh after the last put";
    EXPECT_EQ(record().nb_dev, nb);
    EXPECT_EQ(record().nb_type, 3);
    int nb_refs = refs(nb), sb_refs = refs(sb);
    usb_amd_dev_put();
    EXPECT_EQ(refs(nb), nb_refs - 1);
    EXPECT_EQ(refs(sb), sb_refs - 1);
    EXPECT_EQ(record().nb_dev, nullptr);
}

// The alternate-bus registers: an index port at A and a data port at A + 4, and the PM
// index/data pair at 0xcd6/0xcd7 that tells where A is.
struct amd_ports {
    // Read a byte at a time through the PM pair, this address is 0x00 from register 0xe0 and 0x0b
    // from register 0xe1.
    static constexpr unsigned long A = 0x0b00;
    reg_block pm;
    reg_block alt;
    u8 pm_index = 0;
    u32 alt_index = 0;
    // One switch of the workaround costs two index writes, so this count shows whether a call
    // reached the hardware at all.
    int index_writes = 0;
    // Register 0x34 starts with bit 3 set and a high byte of ones, so a write that fails to keep
    // the unrelated bits shows up.
    std::map<u32, u32> alt_regs = {{0x34, 0xff000008}};

    // The hooks capture this, so the object must not be copied or moved and must outlive the port
    // accesses made through it.
    explicit amd_ports(u8* ports) : pm(ports, 0xcd6, 2), alt(ports, A, 8)
    {
        pm.after = [this](unsigned off) {
            if (off == 0)
                pm_index = *pm.at(0);
        };
        pm.before = [this](unsigned off) {
            if (off == 1)
                *pm.at(1) = pm_index == 0xe0 ? u8(A) : pm_index == 0xe1 ? u8(A >> 8) : 0;
        };
        alt.after = [this](unsigned off) {
            if (off == 0) {
                alt_index = alt.get32(0);
                index_writes++;
            } else if (off == 4) {
                // The data lands in the register selected by the last index write, so accesses in
                // the wrong order change the wrong entry.
                alt_regs[alt_index] = alt.get32(4);
            }
        };
        // The data port is refilled from the map just before a read. A register not yet in the map
        // reads 0 and gains an entry there.
        alt.before = [this](unsigned off) {
            if (off == 4)
                alt.set32(4, alt_regs[alt_index]);
        };
    }
};

// A north bridge's index register at 0xe0 and data register at 0xe4 of its configuration.
std::shared_ptr<std::map<u32, u32>> index_data_pair(pci_model_fn& fn, std::map<u32, u32> regs)
{
    auto state = std::make_shared<std::map<u32, u32>>(std::move(regs));
    auto index = std::make_shared<u32>(0);
    fn.set_wmask(0xe0, 4, 0xffffffff);
    fn.set_wmask(0xe4, 4, 0xffffffff);
    fn.on_write([state, index](pci_model_fn& f, int where, int size, u32, u32 val) {
        if (where == 0xe0 && size == 4)
            *index = val;
        else if (where == 0xe4 && size == 4)
            (*state)[*index] = val;
    });
    fn.on_read([state, index](pci_model_fn& f, int where, int size) {
        if (where == 0xe4)
            f.set32(0xe4, (*state)[*index]);
    });
    return state;
}

// The requests are counted: the first disable and the last enable change the registers, and those
// between only move the count. Here it goes 1, 2, 1, 0, which is why isoc_reqs reads 1 after the
// first enable.
TEST_F(AmdChipsetTest, PllDisablesNestAndTouchTheHardwareAtTheEnds)
{
    amd_ports io(ports.data());
    smbus(0x1002, 0x4385, 0x40);  // SB800
    pci_dev* nb = function(0x1022, 0x9601, 0x060000);
    auto nbregs = index_data_pair(fn_of(nb), {{0x10040, 0xffffffff}, {0x10002, 0xffffffff}});
    ASSERT_TRUE(usb_amd_quirk_pll_check());
    EXPECT_EQ(record().nb_type, 1);

    usb_amd_quirk_pll_disable();
    EXPECT_EQ(io.index_writes, 2) << "the window set up, then the PLL register selected";
    EXPECT_EQ(io.alt_regs[0x30], 0x40u);
    EXPECT_EQ(io.alt_regs[0x34], 0xff000210u) << "bit 3 off, bits 4 and 9 on";
    // Going from 0xffffffff to 0xffffeff6 clears bits 0, 3 and 12. The last enable sets those
    // three again and clears bits 4 and 9, giving 0xfffffdef.
    EXPECT_EQ((*nbregs)[0x10040], 0xffffeff6u);
    EXPECT_EQ((*nbregs)[0x10002], 0xfffffeffu);

    usb_amd_quirk_pll_disable();
    usb_amd_quirk_pll_enable();
    EXPECT_EQ(io.index_writes, 2) << "nested requests leave the hardware alone";
    EXPECT_EQ(record().isoc_reqs, 1);

    usb_amd_quirk_pll_enable();
    EXPECT_EQ(io.index_writes, 4);
    EXPECT_EQ(io.alt_regs[0x34], 0xff000008u);
    EXPECT_EQ((*nbregs)[0x10040], 0xfffffdefu);
    EXPECT_EQ((*nbregs)[0x10002], 0xffffffffu);
    usb_amd_dev_put();
}

// On this chipset the window address comes from dword 0xf0 of the SMBus function's configuration,
// not from the PM index/data pair that the SB800 uses.
TEST_F(AmdChipsetTest, PllOnSb700TakesTheWindowFromTheSmbusFunction)
{
    amd_ports io(ports.data());
    pci_dev* sb = smbus(0x1002, 0x4385, 0x3b);
    fn_of(sb).set32(0xf0, u32(amd_ports::A));
    pci_dev* nb = function(0x1022, 0x1510, 0x060000);
    auto nbregs = index_data_pair(fn_of(nb), {{0x1100012, 0x12345678}, {0x1100013, 0x00000000}});
    ASSERT_TRUE(usb_amd_quirk_pll_check());
    EXPECT_EQ(record().nb_type, 2);
    usb_amd_quirk_pll_disable();
    EXPECT_EQ(io.alt_regs[0x34], 0xff000210u);
    // The disable clears bits 7 to 12 in both registers, a mask of 0x1f80, so 0x5678 in the low
    // half becomes 0x4078.
    EXPECT_EQ((*nbregs)[0x1100012], 0x12344078u);
    EXPECT_EQ((*nbregs)[0x1100013], 0u);
    usb_amd_quirk_pll_enable();
    // The enable sets all six bits instead of putting the old value back: 0x4078 becomes 0x5ff8,
    // and the register that began at 0 ends at 0x1f80.
    EXPECT_EQ((*nbregs)[0x1100012], 0x12345ff8u);
    EXPECT_EQ((*nbregs)[0x1100013], 0x00001f80u);
    usb_amd_dev_put();
}

TEST_F(AmdChipsetTest, PllWithoutTheWorkaroundTouchesNothing)
{
    amd_ports io(ports.data());
    smbus(0x1002, 0x4385, 0x10);  // SB600
    EXPECT_FALSE(usb_amd_quirk_pll_check());
    usb_amd_quirk_pll_disable();
    usb_amd_quirk_pll_enable();
    EXPECT_EQ(io.index_writes, 0);
    usb_amd_dev_put();
}

// ---- Promontory ----

class PromontoryTest : public UsbQuirkTest {};

// The rows sit on both sides of a byte boundary. For 43b9 the bit number is port + 1 counted from
// 0xb521, so port 0 is bit 1 there and port 7 is bit 0 of 0xb522. For 43bb it is port + 5 counted
// from 0xd520, so port 2 is bit 7 there and port 3 is bit 0 of 0xd521.
TEST_F(PromontoryTest, PortCheckReadsTheDeviceRegisterBit)
{
    struct row {
        u16 device;
        int port;
        u32 reg;
        int bit;
    } rows[] = {
        {0x43b9, 7, 0xb522, 0}, {0x43ba, 6, 0xb521, 7}, {0x43b9, 0, 0xb521, 1}, {0x43bb, 3, 0xd521, 0},
        {0x43bb, 2, 0xd520, 7}, {0x43bc, 4, 0xd523, 0}, {0x43bc, 3, 0xd522, 7},
    };
    for (const row& r : rows) {
        for (bool disabled : {true, false}) {
            SCOPED_TRACE(testing::Message() << std::hex << r.device << " port " << r.port << " disabled " << disabled);
            pci_dev* d = function(0x1022, r.device, 0x0c0330);
            // Only the port's own bit tells: every other bit reads the opposite.
            u8 value = disabled ? u8(~(1u << r.bit)) : u8(1u << r.bit);
            // The four bytes from 0xa520 are the signature the check looks for, 0x12345678 with
            // the lowest byte first.
            auto regs = std::make_shared<std::map<u32, u8>>(
                std::map<u32, u8>{{0xa520, 0x78}, {0xa521, 0x56}, {0xa522, 0x34}, {0xa523, 0x12}, {r.reg, value}});
            pci_model_fn& fn = fn_of(d);
            fn.set_wmask(0xe8, 2, 0xffff);
            // The register address goes to 0xe8 as a word and its byte comes back at 0xe4; an
            // address not in the map reads 0xff.
            fn.on_read([regs](pci_model_fn& f, int where, int size) {
                if (where == 0xe4) {
                    auto it = regs->find(f.get16(0xe8));
                    f.set8(0xe4, it == regs->end() ? 0xff : it->second);
                }
            });
            EXPECT_EQ(usb_amd_pt_check_port(d, r.port), disabled);
            // A controller without the signature is no Promontory one.
            (*regs)[0xa522] = 0x00;
            // On the disabled pass the port's bit still says disabled, so only the broken
            // signature can turn the answer to false.
            EXPECT_FALSE(usb_amd_pt_check_port(d, r.port));
            pci_stop_and_remove_bus_device(d);
        }
    }
    pci_dev* other = function(0x1022, 0x43b0, 0x0c0330);
    EXPECT_FALSE(usb_amd_pt_check_port(other, 1)) << "not a Promontory device";
}

// ---- ASMedia ----

class AsmediaTest : public UsbQuirkTest {};

TEST_F(AsmediaTest, FlowControlWritesWaitForTheController)
{
    struct row {
        const char* what;
        int busy_reads;  // reads of the control byte that show a write in progress
        bool gone;       // the control byte reads 0xff
        size_t writes;
        const char* message;
    } rows[] = {
        {"ready", 0, false, 6, nullptr},
        {"busy for a while", 999, false, 6, nullptr},
        {"busy for ever", 1 << 30, false, 0, "usb_asmedia_wait_write: check_write_ready timeout"},
        {"not answering", 0, true, 0, "usb_asmedia_wait_write: check_ready ERROR"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_log.clear();
        pci_dev* d = function(0x1b21, 0x1142, 0x0c0330);
        pci_model_fn& fn = fn_of(d);
        fn.set_wmask(0xf8, 4, 0xffffffff);
        fn.set_wmask(0xfc, 4, 0xffffffff);
        // The busy count belongs to the device and not to one wait: with 999, reads 1 to 999 show
        // a write in progress, and the 1000th and later ones show the controller ready.
        auto busy = std::make_shared<int>(r.busy_reads);
        auto log = std::make_shared<std::vector<std::pair<int, u32>>>();
        bool gone = r.gone;
        fn.on_read([busy, gone](pci_model_fn& f, int where, int size) {
            if (where != 0xe0)
                return;
            u8 v = 0x00;
            if (gone)
                v = 0xff;
            else if (*busy > 0 && (*busy)--)
                v = 0x02;
            f.set8(0xe0, v);
        });
        fn.on_write([log](pci_model_fn& f, int where, int size, u32, u32 val) {
            if (where >= 0xe0)
                log->push_back({where, val});
        });
        usb_asmedia_modifyflowcontrol(d);
        if (r.writes) {
            // Each of the two rounds puts the address at 0xf8 and the value at 0xfc, and finishes
            // with 0x02 in the control byte, the same bit that reads back as a write in progress.
            std::vector<std::pair<int, u32>> want = {{0xf8, 0x10423}, {0xfc, 0xfa30}, {0xe0, 0x02},
                                                     {0xf8, 0xba},    {0xfc, 0},      {0xe0, 0x02}};
            EXPECT_EQ(*log, want);
        } else {
            EXPECT_TRUE(log->empty());
            EXPECT_TRUE(logged(r.message)) << test_log;
        }
    }
}

// ---- configuration switches ----

class UsbConfigSwitchTest : public UsbQuirkTest {};

TEST_F(UsbConfigSwitchTest, Sb800PrefetchSetsAndClearsBitsEightAndNine)
{
    pci_dev* d = function(0x1002, 0x4397, 0x0c0310);
    pci_model_fn& fn = fn_of(d);
    fn.set_wmask(0x50, 2, 0xffff);
    fn.set16(0x50, 0x1001);
    sb800_prefetch(d, true);
    EXPECT_EQ(fn.get16(0x50), 0x1301);
    sb800_prefetch(d, false);
    EXPECT_EQ(fn.get16(0x50), 0x1001);
}

TEST_F(UsbConfigSwitchTest, IntelPortsRouteToXhciOnlyBesideAnIntelEhci)
{
    struct row {
        const char* what;
        u16 ehci_vendor;
        u16 subvendor, subdevice;
        bool routed;
    } rows[] = {
        {"beside an Intel EHCI", 0x8086, 0x8086, 0x7270, true},
        {"beside another EHCI", 0x1033, 0x8086, 0x7270, false},
        {"on the machine whose firmware routes them", 0x8086, 0x104d, 0x90a8, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        pci_dev* ehci = function(r.ehci_vendor, 0x1e26, 0x0c0320);
        pci_dev* xhci = function(0x8086, 0x1e31, 0x0c0330, r.subvendor, r.subdevice);
        pci_model_fn& fn = fn_of(xhci);
        for (int where : {0xd0, 0xd8})
            fn.set_wmask(where, 4, 0x0000000f);  // four switchable ports
        // The dword at 0xd4 says which ports 0xd0 may switch, and 0xdc does the same for 0xd8. The
        // two differ, 0xf and 0x7, so a mix-up would show.
        fn.set32(0xd4, 0x0000000f);
        fn.set32(0xdc, 0x00000007);
        usb_enable_intel_xhci_ports(xhci);
        EXPECT_EQ(fn.get32(0xd8), r.routed ? 0x7u : 0u);
        EXPECT_EQ(fn.get32(0xd0), r.routed ? 0xfu : 0u);
        usb_disable_xhci_ports(xhci);
        EXPECT_EQ(fn.get32(0xd8), 0u);
        EXPECT_EQ(fn.get32(0xd0), 0u);
        pci_stop_and_remove_bus_device(xhci);
        // The EHCI must go as well, or the Intel one from the first row would still be there when
        // the second row expects none.
        pci_stop_and_remove_bus_device(ehci);
    }
}

}  // namespace
}  // namespace varnu::test
