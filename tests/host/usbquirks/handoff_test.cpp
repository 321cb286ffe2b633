// The final-pass hand-off of USB host controllers: which functions it touches, and for each of
// UHCI, OHCI, EHCI and xHCI the ownership handshake with firmware that lets go, firmware that
// never does, broken capability lists, and the halt and legacy-interrupt state it leaves.
#include "usb_fixture.h"

#include <tuple>
#include <utility>

namespace varnu::test {
namespace {

using write_log = std::vector<std::pair<unsigned, u32>>;

// ---- OHCI ----

constexpr unsigned OHCI_CONTROL = 0x04, OHCI_CMDSTATUS = 0x08, OHCI_INTRENABLE = 0x10, OHCI_INTRDISABLE = 0x14,
                   OHCI_FMINTERVAL = 0x34;
constexpr u32 OHCI_IR = 1u << 8, OHCI_RWC = 1u << 9, OHCI_HCR = 1, OHCI_OCR = 8;
constexpr u32 OHCI_FMINTERVAL_RESET = 0x00002edf;

// Firmware that owns the controller lets go `release_after` polls of the control register
// after the ownership-change request (never when negative). A reset completes at once and
// returns the frame interval to its default.
struct ohci_model {
    // The hooks bring a register up to date before it is read and act on a value after it is
    // written. They capture this, so the model must stay where it was built.
    reg_block regs;
    // The frame interval differs from its reset value in the upper half only, 0xa778 against 0,
    // which is enough to show whether it was put back after the reset.
    u32 control, intr_enable = 0x8000007f, fminterval = 0xa7782edf;
    int release_after;
    // This stays at -1 until the ownership request, so reads of the control register made before
    // it do not count as polls.
    int polls_since_request = -1;
    write_log writes;

    ohci_model(u32 ctl, int release) : control(ctl), release_after(release)
    {
        regs.before = [this](unsigned off) {
            if (off == OHCI_CONTROL) {
                // With release_after 3 the polls compare 0, 1 and 2 and still show firmware's bit;
                // the fourth compares 3 and clears it. With 0 the very first poll clears it, so no
                // sleep is needed.
                if (polls_since_request >= 0 && release_after >= 0 && polls_since_request++ >= release_after)
                    control &= ~OHCI_IR;
                regs.set32(off, control);
            } else if (off == OHCI_CMDSTATUS) {
                regs.set32(off, 0);
            } else if (off == OHCI_INTRENABLE) {
                regs.set32(off, intr_enable);
            } else if (off == OHCI_FMINTERVAL) {
                regs.set32(off, fminterval);
            }
        };
        regs.after = [this](unsigned off) {
            u32 v = regs.get32(off);
            writes.push_back({off, v});
            if (off == OHCI_CONTROL) {
                control = v;
            } else if (off == OHCI_CMDSTATUS) {
                // Only the first request starts the poll count; a repeated one must not set
                // firmware's delay back to the beginning.
                if ((v & OHCI_OCR) && polls_since_request < 0)
                    polls_since_request = 0;
                if (v & OHCI_HCR) {
                    fminterval = OHCI_FMINTERVAL_RESET;
                    control = 0xc0;  // suspended
                }
            } else if (off == OHCI_INTRENABLE) {
                // The enable register sets the bits written as one and the disable register clears
                // them, both acting on the one mask. Writing 0xffffffff to the disable register
                // therefore leaves no interrupt on.
                intr_enable |= v;
            } else if (off == OHCI_INTRDISABLE) {
                intr_enable &= ~v;
            } else if (off == OHCI_FMINTERVAL) {
                fminterval = v;
            }
        };
    }
    // The writes from the first interrupt disable on: what the hand-off does once it owns
    // the controller.
    write_log after_disable() const
    {
        for (size_t i = 0; i < writes.size(); i++)
            if (writes[i].first == OHCI_INTRDISABLE)
                return write_log(writes.begin() + long(i), writes.end());
        return {};
    }
};

class OhciHandoffTest : public UsbQuirkTest {};

// The control value decides the path: bit 8 set means firmware owns the controller and has to be
// asked. Only bit 9 of the old value is carried into the control write, so 0x380 is written back
// as 0x200 and 0x180 as 0.
TEST_F(OhciHandoffTest, FirmwareOwnershipIsRequestedThenTheControllerIsReset)
{
    struct row {
        const char* what;
        u32 control;
        int release_after;
        u16 device;
        // The driver polls before it sleeps, so three polls that still show firmware's bit give
        // three sleeps, and fifty of at least 10 ms make half a second.
        size_t sleeps;
        bool warned;
        u32 fminterval_after;
    } rows[] = {
        {"not firmware's", 0x00000280, 0, 0x003f, 0, false, 0xa7782edf},
        {"firmware lets go after three polls", 0x00000380, 3, 0x003f, 3, false, 0xa7782edf},
        {"firmware lets go at the first poll", 0x00000100, 0, 0x003f, 0, false, 0xa7782edf},
        // Half a second of polls, then the controller is taken anyway.
        {"firmware never lets go", 0x00000180, -1, 0x003f, 50, true, 0xa7782edf},
        {"frame interval left alone on 10b9:5237", 0x00000080, 0, 0x5237, 0, false, OHCI_FMINTERVAL_RESET},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_log.clear();
        sleeps.clear();
        ohci_model hc(r.control, r.release_after);
        u16 vendor = r.device == 0x5237 ? 0x10b9 : 0x106b;
        pci_dev* d = controller(0x0c0310, vendor, r.device, &hc.regs, 0xc0000000 + next_slot * 0x10000);
        int unmapped = unmaps;
        usb_controller_handoff(d);

        bool requested = false;
        for (auto& w : hc.writes)
            requested |= w.first == OHCI_CMDSTATUS && w.second == OHCI_OCR;
        EXPECT_EQ(requested, bool(r.control & OHCI_IR));
        EXPECT_EQ(sleeps.size(), r.sleeps);
        for (long t : sleeps)
            EXPECT_GE(jiffies_to_msecs(static_cast<unsigned long>(t)), 10u);
        EXPECT_EQ(logged("OHCI: BIOS handoff failed (BIOS bug?) 00000180\n"), r.warned) << test_log;
        // Interrupts off first, then the control register down to the wake-up wiring, the
        // reset, and the frame interval put back after it.
        write_log want = {{OHCI_INTRDISABLE, 0xffffffff}, {OHCI_CONTROL, r.control & OHCI_RWC}, {OHCI_CMDSTATUS, OHCI_HCR}};
        if (r.device != 0x5237)
            want.push_back({OHCI_FMINTERVAL, 0xa7782edf});
        EXPECT_EQ(hc.after_disable(), want);
        EXPECT_EQ(hc.intr_enable, 0u);
        EXPECT_EQ(hc.fminterval, r.fminterval_after);
        EXPECT_EQ(unmaps, unmapped + 1) << "the registers are unmapped again";
        EXPECT_EQ(atomic_read(&d->enable_count), 0) << "the device is disabled again";
    }
}

// ---- EHCI ----

constexpr unsigned EHCI_OP = 0x20, EHCI_CMD = EHCI_OP, EHCI_STS = EHCI_OP + 4, EHCI_INTR = EHCI_OP + 8,
                   EHCI_CONFIGFLAG = EHCI_OP + 0x40;
constexpr u32 EHCI_HALTED = 1u << 12;
constexpr int EECP = 0x68;

// Capability registers with the operational registers at 0x20 and the first extended
// capability at `eecp`; the controller halts once its run bit is cleared (unless `stuck`).
struct ehci_model {
    reg_block regs;
    u32 cmd, sts, intr = 0x3f, configflag = 1;
    bool stuck = false;
    int status_acks = 0;

    ehci_model(int eecp, bool running) : cmd(running ? 0x00080001 : 0x00080000), sts(running ? 0x0000a008 : EHCI_HALTED)
    {
        regs.set32(0, 0x01000000 | EHCI_OP);
        // Bits 8 to 15 hold the configuration-space offset of the first capability, so 0x68 is
        // stored as 0x6800; a 0 there means the list is empty.
        regs.set32(0x08, u32(eecp) << 8);
        regs.before = [this](unsigned off) {
            if (off == EHCI_CMD)
                regs.set32(off, cmd);
            else if (off == EHCI_STS)
                regs.set32(off, sts);
            else if (off == EHCI_INTR)
                regs.set32(off, intr);
            else if (off == EHCI_CONFIGFLAG)
                regs.set32(off, configflag);
        };
        regs.after = [this](unsigned off) {
            u32 v = regs.get32(off);
            if (off == EHCI_CMD) {
                cmd = v;
                if (!(v & 1) && !stuck)
                    sts |= EHCI_HALTED;
            } else if (off == EHCI_STS) {
                status_acks++;
                // The low six status bits are cleared by writing ones to them, so 0xa008 becomes
                // 0xa000 after an acknowledge of 0x3f.
                sts &= ~(v & 0x3f);
            } else if (off == EHCI_INTR) {
                intr = v;
            } else if (off == EHCI_CONFIGFLAG) {
                configflag = v;
            }
        };
    }
};

// The legacy-support capability at `pos` of the function's configuration space, with
// firmware that lets go `release_after` polls after the operating system asks (never when
// negative) and legacy control enables it had switched on.
void legacy_cap(pci_model_fn& fn, int pos, int next, bool bios_owned, int release_after)
{
    // The low byte is the capability's id, 1 for legacy support, the next byte points to the
    // following capability, and bit 16 is firmware's semaphore.
    fn.set32(pos, u32(next) << 8 | 1 | (bios_owned ? 1u << 16 : 0));
    fn.set_wmask(pos, 4, 0x01010000);
    fn.set32(pos + 4, 0xe000003f);
    fn.set_wmask(pos + 4, 4, 0xffffffff);
    auto polls = std::make_shared<int>(-1);
    // The operating system's semaphore is bit 24, which is bit 0 of the byte at pos + 3. The model
    // starts counting polls only for a write of that single byte.
    fn.on_write([polls, pos](pci_model_fn& f, int where, int size, u32, u32 val) {
        if (where == pos + 3 && size == 1 && (val & 1))
            *polls = 0;
    });
    // Only whole dword reads count as polls. With release_after 2 the reads compare 0, 1 and 2, so
    // the third one already returns firmware's bit cleared.
    fn.on_read([polls, pos, release_after](pci_model_fn& f, int where, int size) {
        if (where == pos && size == 4 && *polls >= 0 && release_after >= 0 && (*polls)++ >= release_after)
            f.set32(pos, f.get32(pos) & ~(1u << 16));
    });
}

class EhciHandoffTest : public UsbQuirkTest {};

// The configured flag is cleared only in the rows where firmware had to be asked. A controller
// that firmware did not own keeps it at 1, and the operating system's semaphore stays unwritten.
TEST_F(EhciHandoffTest, LegacySupportIsTakenAndTheControllerHalted)
{
    struct row {
        const char* what;
        bool bios_owned;
        int release_after;
        // Here a sleep comes before each poll, so a release seen at the third poll costs three
        // sleeps, unlike the OHCI loop, which polls first.
        size_t sleeps;
        bool warned;
        u32 legsup_after;
        u32 configflag_after;
    } rows[] = {
        {"not firmware's", false, 0, 0, false, 0x00000001, 1},
        {"firmware lets go at the third poll", true, 2, 3, false, 0x01000001, 0},
        // A second of polls; the firmware's semaphore is then cleared by force.
        {"firmware never lets go", true, -1, 100, true, 0x01000001, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_log.clear();
        sleeps.clear();
        ehci_model hc(EECP, true);
        pci_dev* d = controller(0x0c0320, 0x8086, 0x24cd, &hc.regs, 0xc0000000 + next_slot * 0x10000);
        pci_model_fn& fn = fn_of(d);
        legacy_cap(fn, EECP, 0, r.bios_owned, r.release_after);
        usb_controller_handoff(d);

        EXPECT_EQ(fn.get32(EECP), r.legsup_after);
        EXPECT_EQ(fn.get32(EECP + 4), 0u) << "legacy interrupts off";
        EXPECT_EQ(sleeps.size(), r.sleeps);
        // The warning prints the word with both semaphores set: 0x01010001 is firmware's bit 16,
        // the driver's bit 24 and id 1.
        EXPECT_EQ(logged("EHCI: BIOS handoff failed (BIOS bug?) 01010001\n"), r.warned) << test_log;
        EXPECT_EQ(hc.configflag, r.configflag_after);
        EXPECT_TRUE(hc.sts & EHCI_HALTED);
        EXPECT_EQ(hc.cmd & 1, 0u);
        EXPECT_EQ(hc.intr, 0u);
        EXPECT_FALSE(logged("unrecognized capability")) << test_log;
    }
}

// A capability's low byte is its id and the next byte the offset of the following one. 0x680a thus
// has id 0x0a and points to 0x68, its own offset; the walk visits it 63 times before its limit
// stops it with one loop message. A pointer of 0 ends the list after a single visit.
TEST_F(EhciHandoffTest, BrokenCapabilityChainsEndTheWalkAndStillHalt)
{
    struct row {
        const char* what;
        u32 cap;
        int unrecognized_0a, unrecognized_00, loops;
    } rows[] = {
        {"a capability pointing at itself", 0x0000680a, 63, 0, 1},
        {"a capability of id 0", 0x00000000, 0, 1, 0},
        {"an unknown capability ending the chain", 0x0000000a, 1, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_log.clear();
        ehci_model hc(EECP, true);
        pci_dev* d = controller(0x0c0320, 0x8086, 0x24cd, &hc.regs, 0xc0000000 + next_slot * 0x10000);
        fn_of(d).set32(EECP, r.cap);
        usb_controller_handoff(d);
        EXPECT_EQ(count_of("EHCI: unrecognized capability 0a\n"), r.unrecognized_0a);
        EXPECT_EQ(count_of("EHCI: unrecognized capability 00\n"), r.unrecognized_00);
        EXPECT_EQ(count_of("EHCI: capability loop?\n"), r.loops);
        EXPECT_TRUE(hc.sts & EHCI_HALTED);
        EXPECT_EQ(hc.intr, 0u);
    }
}

TEST_F(EhciHandoffTest, ControllerThatNeverHaltsIsGivenUpOn)
{
    // With no capability pointer there is no firmware to negotiate with, which leaves only the
    // halt to test.
    ehci_model hc(0, true);
    hc.stuck = true;
    pci_dev* d = controller(0x0c0320, 0x8086, 0x24cd, &hc.regs, 0xc0010000);
    usb_controller_handoff(d);
    EXPECT_FALSE(hc.sts & EHCI_HALTED);
    EXPECT_EQ(hc.status_acks, 21) << "twenty acknowledge-and-poll rounds, then the final acknowledge";
    EXPECT_EQ(hc.intr, 0u);
}

// ---- xHCI ----

constexpr unsigned XHCI_PARAMS1 = 0x10, XHCI_OP = 0x20, XHCI_CMD = XHCI_OP, XHCI_STS = XHCI_OP + 4, XHCI_EXT = 0x400;
constexpr u32 XHCI_BIOS = 1u << 16, XHCI_OS = 1u << 24;

// Capability registers with the operational ones at 0x20 and the extended capabilities from
// 0x400: a supported-protocol capability first, the legacy one at 0x410. Firmware lets go
// as soon as the operating-system bit is written (unless `bios_stays`).
struct xhci_model {
    reg_block regs;
    // Bit 0 is run and bits 2, 3 and 10 enable interrupts, 0x40d together. Bit 8 is there to be
    // kept, so the halt turns 0x50d into 0x100.
    u32 cmd = 0x0000050d, sts = 0;
    // Of this control word the hand-off keeps bit 8, drops bits 0, 4 and 13 to 16, and writes ones
    // to the statuses at bits 29 to 31, which gives 0xe0000100.
    u32 legsup, legctl = 0xe001e111;
    bool bios_stays = false;
    bool halts = true;
    int not_ready_reads = 0;
    std::vector<u32> legsup_writes;
    std::vector<u32> legctl_writes;

    explicit xhci_model(bool bios_owned) : legsup(bios_owned ? XHCI_BIOS | 1 : 1)
    {
        regs.set32(0, 0x01000000 | XHCI_OP);
        // The upper half holds the list's offset in dwords: 0x400 bytes are 0x100 dwords.
        regs.set32(XHCI_PARAMS1, (XHCI_EXT / 4) << 16);
        regs.set32(XHCI_EXT, 0x02000402);  // id 2, next 4 dwords on
        regs.before = [this](unsigned off) {
            if (off == XHCI_CMD) {
                regs.set32(off, cmd);
            } else if (off == XHCI_STS) {
                u32 v = sts;
                // Each status read uses up one count, and bit 11 shows not ready until none are
                // left; the stored status itself does not change.
                if (not_ready_reads > 0) {
                    not_ready_reads--;
                    v |= 1u << 11;
                }
                regs.set32(off, v);
            } else if (off == XHCI_EXT + 0x10) {
                regs.set32(off, legsup);
            } else if (off == XHCI_EXT + 0x14) {
                regs.set32(off, legctl);
            }
        };
        regs.after = [this](unsigned off) {
            u32 v = regs.get32(off);
            if (off == XHCI_CMD) {
                cmd = v;
                if (!(v & 1) && halts)
                    sts |= 1;
            } else if (off == XHCI_EXT + 0x10) {
                legsup_writes.push_back(v);
                legsup = v;
                // The driver writes 0x01010001, and if firmware gives way the next read returns
                // 0x01000001.
                if ((v & XHCI_OS) && !bios_stays)
                    legsup &= ~XHCI_BIOS;
            } else if (off == XHCI_EXT + 0x14) {
                // Control writes are recorded but not stored, so the register goes on reading its
                // first value.
                legctl_writes.push_back(v);
            }
        };
        regs.set32(XHCI_EXT + 0x10, legsup);
    }
};

class XhciHandoffTest : public UsbQuirkTest {};

// The writes to the legacy word tell the paths apart: none when firmware is not the owner, one
// request when it lets go, two when it does not. The second is worked out from the word as it
// stood before the request, 0x00010001, so with firmware's bit removed it is 0x00000001, and the
// warning prints that same earlier word.
TEST_F(XhciHandoffTest, LegacyCapabilityIsTakenAndTheControllerHalted)
{
    struct row {
        const char* what;
        u16 vendor, device;
        bool bios_owned, bios_stays;
        std::vector<u32> legsup_writes;
        bool warned;
    } rows[] = {
        {"not firmware's", 0x1b36, 0x000d, false, false, {}, false},
        {"firmware lets go", 0x1b36, 0x000d, true, false, {0x01010001}, false},
        {"firmware never lets go", 0x1b36, 0x000d, true, true, {0x01010001, 0x00010001 & ~XHCI_BIOS}, true},
        // These two take ownership by writing it, whatever the firmware does.
        {"104c:8241", 0x104c, 0x8241, true, true, {0x01000001}, false},
        {"1912:0014", 0x1912, 0x0014, false, false, {0x01000001}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_log.clear();
        xhci_model hc(r.bios_owned);
        hc.bios_stays = r.bios_stays;
        pci_dev* d = controller(0x0c0330, r.vendor, r.device, &hc.regs, 0xc0000000 + next_slot * 0x10000);
        usb_controller_handoff(d);
        EXPECT_EQ(hc.legsup_writes, r.legsup_writes);
        EXPECT_EQ(logged("xHCI BIOS handoff failed (BIOS bug ?) 00010001\n"), r.warned) << test_log;
        // The SMI enables off, their statuses written to clear, everything else kept.
        EXPECT_EQ(hc.legctl_writes, std::vector<u32>{0xe0000100});
        EXPECT_EQ(hc.cmd, 0x00000100u) << "run and the three interrupt enables off, the rest kept";
        EXPECT_TRUE(hc.sts & 1) << "halted";
        EXPECT_FALSE(logged("did not halt")) << test_log;
    }
}

TEST_F(XhciHandoffTest, MissingOrUnreadableCapabilitiesStillHalt)
{
    struct row {
        const char* what;
        std::function<void(xhci_model&)> set;
    } rows[] = {
        {"parameters read all-ones", [](xhci_model& hc) { hc.regs.set32(XHCI_PARAMS1, 0xffffffff); }},
        {"no extended capabilities", [](xhci_model& hc) { hc.regs.set32(XHCI_PARAMS1, 0x0000ffff); }},
        {"the list reads all-ones", [](xhci_model& hc) { hc.regs.set32(XHCI_EXT, 0xffffffff); }},
        {"the list ends before the legacy one", [](xhci_model& hc) { hc.regs.set32(XHCI_EXT, 0x02000002); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_log.clear();
        // The model starts out owned by firmware, so reaching the legacy capability would produce
        // a write; the empty logs show that it was not reached.
        xhci_model hc(true);
        r.set(hc);
        pci_dev* d = controller(0x0c0330, 0x1b36, 0x000d, &hc.regs, 0xc0000000 + next_slot * 0x10000);
        usb_controller_handoff(d);
        EXPECT_TRUE(hc.legsup_writes.empty());
        EXPECT_TRUE(hc.legctl_writes.empty());
        EXPECT_TRUE(hc.sts & 1) << "halted";
        EXPECT_EQ(hc.cmd & 0x40d, 0u);
    }
}

TEST_F(XhciHandoffTest, CapabilityBeyondTheBarEndsTheProcedure)
{
    xhci_model hc(true);
    // The list starts in the BAR's last dword and points 0xff dwords past its end.
    hc.regs.set32(XHCI_PARAMS1, 0x03ff0000);
    // The offset of 0x3ff dwords is byte 0xffc. Id 2 is not the legacy one, so the walk moves on
    // by 0xff dwords, or 0x3fc bytes, to 0x13f8, outside a BAR that ends at 0x1000.
    hc.regs.set32(0xffc, 0x0000ff02);
    pci_dev* d = controller(0x0c0330, 0x1b36, 0x000d, &hc.regs, 0xc0010000);
    usb_controller_handoff(d);
    EXPECT_TRUE(logged("xHCI controller failing to respond")) << test_log;
    EXPECT_TRUE(hc.legsup_writes.empty());
    EXPECT_EQ(hc.cmd, 0x0000050du) << "a controller that does not answer is left alone";
    EXPECT_EQ(unmaps, 1);
}

TEST_F(XhciHandoffTest, NotReadyAndNeverHaltingControllersAreReported)
{
    xhci_model hc(false);
    // The count is far larger than the number of status reads a bounded wait can make, so the bit
    // stays on throughout.
    hc.not_ready_reads = 1 << 30;
    hc.halts = false;
    pci_dev* d = controller(0x0c0330, 0x1b36, 0x000d, &hc.regs, 0xc0010000);
    // Two waits fail here, one after the other: the driver warns that the controller is not ready,
    // goes on to clear the run bit, and then warns that it did not halt. Status 0x800 is bit 11
    // alone, with the halted bit still 0.
    usb_controller_handoff(d);
    EXPECT_TRUE(logged("xHCI HW not ready after 5 sec (HC bug?) status = 0x800\n")) << test_log;
    EXPECT_TRUE(logged("xHCI HW did not halt within 32000 usec status = 0x800\n")) << test_log;
    EXPECT_EQ(hc.cmd & 0x40d, 0u) << "the halt is still asked for";
}

// ---- UHCI ----

constexpr unsigned long UHCI_PORT = 0x1000;
constexpr int UHCI_LEGSUP = 0xc0;

// The command and interrupt-enable ports; a reset completes at once (unless `reset_sticks`)
// and clears both.
struct uhci_model {
    reg_block regs;
    u16 cmd, intr;
    bool reset_sticks = false;
    int resets = 0;

    uhci_model(u8* ports, u16 c, u16 i) : regs(ports, UHCI_PORT, 32), cmd(c), intr(i)
    {
        regs.before = [this](unsigned off) {
            if (off == 0)
                regs.set16(0, cmd);
            else if (off == 4)
                regs.set16(4, intr);
        };
        regs.after = [this](unsigned off) {
            u16 v = regs.get16(off);
            // A write with the reset bit takes this branch first, so its other bits are not
            // stored. If the reset sticks, the command keeps reading 2 until a later write without
            // that bit replaces it.
            if (off == 0 && (v & 2)) {
                resets++;
                intr = 0;
                cmd = reset_sticks ? 2 : 0;
            } else if (off == 0) {
                cmd = v;
            } else if (off == 4) {
                intr = v;
            }
        };
    }
};

void uhci_legacy_word(pci_model_fn& fn, u16 v)
{
    fn.set16(UHCI_LEGSUP, v);
    // The low byte and bit 13 can be written freely, while the bits of 0x8f00 are statuses cleared
    // by ones. Writing 0x8f00 therefore clears both kinds in a single access.
    fn.set_wmask(UHCI_LEGSUP, 2, 0x20ff);
    fn.set_w1c(UHCI_LEGSUP, 2, 0x8f00);
}

class UhciHandoffTest : public UsbQuirkTest {};

// Idle means no legacy enable, bits 3 and 6 of the command set with run off, and no interrupt
// enabled but bit 1. 0x48 is exactly bits 3 and 6, and each row that expects a reset breaks one of
// these conditions.
TEST_F(UhciHandoffTest, CheckResetsUnlessTheControllerIsIdleAsExpected)
{
    struct row {
        u16 legsup, cmd, intr;
        int reset;
    } rows[] = {
        {0x0000, 0x0048, 0x0000, 0},  // stopped, configured, global suspend
        {0x0000, 0x0048, 0x0002, 0},  // the resume interrupt may stay on
        {0x0000, 0x00c8, 0x0000, 0},  // bits outside the three do not matter
        {0x0100, 0x0048, 0x0000, 0},  // a status bit is no legacy enable
        {0x2000, 0x0048, 0x0000, 1},  // PIRQ routing on
        {0x0001, 0x0048, 0x0000, 1},  // a system-management enable on
        {0x0080, 0x0048, 0x0000, 1},
        {0x0000, 0x0049, 0x0000, 1},  // running
        {0x0000, 0x0008, 0x0000, 1},  // not configured
        {0x0000, 0x0040, 0x0000, 1},  // not suspended
        {0x0000, 0x0048, 0x0004, 1},  // another interrupt on
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "legsup " << r.legsup << " cmd " << r.cmd << " intr " << r.intr);
        uhci_model hc(ports.data(), r.cmd, r.intr);
        pci_dev* d = io_controller(0x0c0300, 0x8086, 0x7020, 4, UHCI_PORT);
        pci_model_fn& fn = fn_of(d);
        // The pending status must not count as an enable, and it also shows whether the word was
        // written: a reset clears it, and a controller left alone keeps it.
        uhci_legacy_word(fn, r.legsup | 0x8000);  // with a pending status to clear
        EXPECT_EQ(uhci_check_and_reset_hc(d, UHCI_PORT), r.reset);
        EXPECT_EQ(hc.resets, r.reset);
        if (r.reset) {
            EXPECT_EQ(fn.get16(UHCI_LEGSUP), 0u) << "legacy interrupts off, status cleared";
            EXPECT_EQ(hc.cmd, 0u);
            EXPECT_EQ(hc.intr, 0u);
        } else {
            EXPECT_EQ(fn.get16(UHCI_LEGSUP), r.legsup | 0x8000);
            EXPECT_EQ(hc.cmd, r.cmd);
        }
    }
}

// The stuck reset leaves 2 in the command port. The write of 0 that follows lacks the reset bit,
// so the model stores it and the port ends at 0.
TEST_F(UhciHandoffTest, ResetThatDoesNotCompleteIsReported)
{
    uhci_model hc(ports.data(), 0x0049, 0);
    hc.reset_sticks = true;
    pci_dev* d = io_controller(0x0c0300, 0x8086, 0x7020, 4, UHCI_PORT);
    uhci_reset_hc(d, UHCI_PORT);
    EXPECT_TRUE(logged("HCRESET not completed yet!\n")) << test_log;
    EXPECT_EQ(hc.cmd, 0u) << "the command port is still cleared";
}

// The first case places the ports in BAR 4, so the hook has to look past the earlier BARs. In the
// second the BAR starts at port 0, which counts as having no ports, and even the legacy word must
// stay as it was.
TEST_F(UhciHandoffTest, HookResetsTheFirstIoBarUnlessItIsAtPortZero)
{
    {
        uhci_model hc(ports.data(), 0x0001, 0x000f);
        pci_dev* d = io_controller(0x0c0300, 0x8086, 0x7020, 4, UHCI_PORT);
        uhci_legacy_word(fn_of(d), 0x2000);
        usb_controller_handoff(d);
        EXPECT_EQ(hc.resets, 1);
        EXPECT_EQ(fn_of(d).get16(UHCI_LEGSUP) & 0x20bf, 0u);
        EXPECT_EQ(hc.cmd, 0u);
        EXPECT_EQ(hc.intr, 0u);
    }
    {
        uhci_model hc(ports.data(), 0x0001, 0x000f);
        pci_dev* d = io_controller(0x0c0300, 0x8086, 0x7020, 0, 0);
        uhci_legacy_word(fn_of(d), 0x2000);
        usb_controller_handoff(d);
        EXPECT_EQ(fn_of(d).get16(UHCI_LEGSUP), 0x2000u) << "no ports: nothing to reset";
        EXPECT_EQ(hc.resets, 0);
    }
}

// ---- which functions the hook takes ----

class UsbHandoffHookTest : public UsbQuirkTest {};

TEST_F(UsbHandoffHookTest, OnlyTheFourHostControllerInterfacesAreTouched)
{
    struct row {
        const char* what;
        u16 vendor;
        u32 class_code;
    } rows[] = {
        {"vendor 0x184e", 0x184e, 0x0c0310},
        {"a device controller", 0x106b, 0x0c03fe},
        {"another USB interface", 0x106b, 0x0c0380},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The model starts out owned by firmware, so a hand-off that did begin would leave writes
        // in its log.
        ohci_model hc(OHCI_IR, 0);
        pci_dev* d = controller(r.class_code, r.vendor, 0x003f, &hc.regs, 0xc0000000 + next_slot * 0x10000);
        pci_model_fn& fn = fn_of(d);
        // Enabling a device writes its configuration space, so the count is taken before the call
        // to show that not even that took place.
        int writes = fn.writes;
        usb_controller_handoff(d);
        EXPECT_EQ(fn.writes, writes) << "not even enabled";
        EXPECT_TRUE(hc.writes.empty());
    }
}

TEST_F(UsbHandoffHookTest, ControllerThatCannotBeEnabledIsLeftAlone)
{
    ohci_model hc(OHCI_IR, 0);
    pci_dev* d = controller(0x0c0310, 0x106b, 0x003f, &hc.regs, 0xc0010000);
    // Enabling refuses a BAR that is not claimed in the resource tree, which makes the hand-off
    // fail before it touches a register.
    d->resource[0].parent = nullptr;  // never claimed
    usb_controller_handoff(d);
    EXPECT_TRUE(logged("Can't enable PCI device, BIOS handoff failed.\n")) << test_log;
    EXPECT_TRUE(hc.writes.empty());
    EXPECT_EQ(atomic_read(&d->enable_count), 0);
}

TEST_F(UsbHandoffHookTest, MemoryAtAddressZeroIsNotTaken)
{
    ehci_model hc(0, true);
    // A base of 0 has to stop the hook before it uses the registers; otherwise the halt would
    // clear the run bit and acknowledge the status.
    pci_dev* d = controller(0x0c0320, 0x8086, 0x24cd, &hc.regs, 0);
    usb_controller_handoff(d);
    EXPECT_EQ(hc.cmd & 1, 1u);
    EXPECT_EQ(hc.status_acks, 0);
}

}  // namespace
}  // namespace varnu::test
