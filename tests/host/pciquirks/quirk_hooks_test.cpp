// The quirk hooks through the fixup table's own records and dispatcher: a function on the
// configuration-space model, one pass, and what its configuration, its record and the log
// show afterwards.
#include <gtest/gtest.h>

#include <host_io.h>
#include <host_pci.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/isa_dma.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>

#include "quirk_fixture.h"

namespace varnu::test {
namespace {

// A row is applied in a fixed order: the ids, class and revision create the model function, then
// come the subsystem ids, model_setup, the before registers, the record, record_setup and the
// pass. After that the after registers, check and message are compared. The rows are positional
// initialisers, so a new field in the middle shifts the values of every row.
struct hook_case {
    const char* name;
    pci_fixup_pass pass;
    u16 vendor, device;
    u32 class_code;
    u8 devfn;
    u16 subvendor, subdevice;
    u8 revision;
    // Written after model_setup has run, so a value here wins over one that model_setup left in
    // the same register.
    std::vector<reg> before;
    // Each entry is read back at its own width and compared. An empty list means the row makes no
    // claim about the configuration registers.
    std::vector<reg> after;
    // Left empty in rows that need no special model; the loop tests it before calling. It runs
    // before the record exists, so a capability added here is already in the configuration space
    // when the record is built.
    std::function<void(pci_model&, pci_model_fn&)> model_setup;
    // Optional too. It is for state that a row puts straight into the record, such as BAR ranges,
    // an irq or a delay, and it runs last before the pass.
    std::function<void(pci_dev*)> record_setup;
    // Called without a test for emptiness, so every row must supply one: an empty std::function
    // throws std::bad_function_call when called.
    std::function<bool(const pci_dev*)> check;
    const char* message;  // expected in the log; null: the case's function logs nothing
};

// The check for rows whose evidence lies in the after registers or in the message. It accepts any
// record and does not compare it with an earlier state.
bool no_change(const pci_dev*) { return true; }

// One pass is run per row through pci_fixup_device, not by calling a hook directly, so a row also
// covers the matching of the fixup record by ids, class and pass. Many rows come in pairs, one
// where the hook acts and one just outside its condition, and both halves are needed to pin the
// condition down.
TEST_F(QuirkHooks, HooksCorrectConfigurationRecordAndLogAsTheirRowsSay)
{
    const hook_case cases[] = {
        {"TI class override", PCI_FIXUP_EARLY, 0x104c, 0xb800, 0x000001, 0, 0, 0, 0, {}, {}, {}, {},
         [](const pci_dev* d) { return d->class_code == 0x040000; }, "PCI class overridden (0x000001 -> 0x040000)"},
        {"Netmos with parallel ports turns OTHER", PCI_FIXUP_HEADER, 0x9710, 0x9845, 0x070002, 0, 0x1000, 0x0012, 0, {},
         {}, {}, {}, [](const pci_dev* d) { return d->class_code == 0x078002; },
         "Netmos 9845 (1 parallel, 2 serial); changing class SERIAL to OTHER"},
        {"Netmos of the IBM subsystem keeps its class", PCI_FIXUP_HEADER, 0x9710, 0x9835, 0x070002, 0, 0x1014, 0x0299, 0,
         {}, {}, {}, {}, [](const pci_dev* d) { return d->class_code == 0x070002; }, nullptr},
        {"Netmos without parallel ports keeps its class", PCI_FIXUP_HEADER, 0x9710, 0x9835, 0x070002, 0, 0x1000, 0x0002,
         0, {}, {}, {}, {}, [](const pci_dev* d) { return d->class_code == 0x070002; }, nullptr},
        {"JMicron function 1 is left alone", PCI_FIXUP_EARLY, 0x197b, 0x2361, 0x010185, PCI_DEVFN(0, 1), 0, 0, 0,
         {{0x40, 4, 0xffffffff}}, {{0x40, 4, 0xffffffff}}, {}, {}, no_change, nullptr},
        {"JMicron function 0 takes the new mode and re-reads header and class", PCI_FIXUP_EARLY, 0x197b, 0x2361,
         0x010185, 0, 0, 0, 0, {{0x40, 4, 0x00000000}, {0x80, 4, 0x01000000}, {0x0e, 1, 0x80}, {0x08, 4, 0x01060100}},
         {{0x40, 4, 0x00c2a1b3}, {0x80, 4, 0}}, {}, {},
         [](const pci_dev* d) { return d->multifunction && d->header_type == 0 && d->class_code == 0x010601; }, nullptr},
        {"AMD SATA in IDE mode goes AHCI", PCI_FIXUP_HEADER, 0x1002, 0x4380, 0x010185, 0, 0, 0, 0, {{0x40, 1, 0x10}},
         {{0x09, 1, 0x01}, {0x0a, 1, 0x06}, {0x40, 1, 0x10}}, {}, {},
         [](const pci_dev* d) { return d->class_code == 0x010601; }, "set SATA to AHCI mode"},
        {"AMD SATA already AHCI is left alone", PCI_FIXUP_HEADER, 0x1002, 0x4380, 0x010601, 0, 0, 0, 0, {},
         {{0x0a, 1, 0x06}}, {}, {}, [](const pci_dev* d) { return d->class_code == 0x010601; }, nullptr},
        {"S3 BAR not on a 64 MB boundary is placed afresh", PCI_FIXUP_HEADER, 0x5333, 0x8880, 0x030000, 0, 0, 0, 0, {},
         {}, {}, [](pci_dev* d) { mem_bar(d, 0, 0x1000000, 0x4000000); },
         [](const pci_dev* d) {
             // The BAR began at 0x1000000, which is 16 MB and so no multiple of 64 MB. The length
             // of 0x4000000 is kept while the range moves to 0, which gives the end 0x3ffffff;
             // IORESOURCE_UNSET marks that 0 is not an assigned address.
             return d->resource[0].start == 0 && d->resource[0].end == 0x3ffffff &&
                    (d->resource[0].flags & IORESOURCE_UNSET);
         },
         nullptr},
        {"PLX 9050 rev 1 128-byte BAR at bit 7 grows to 256", PCI_FIXUP_HEADER, 0x10b5, 0x9050, 0x068000, 0, 0, 0, 1, {},
         {}, {}, [](pci_dev* d) { mem_bar(d, 0, 0x80000080, 0x80); },
         [](const pci_dev* d) { return d->resource[0].end == 0xff && (d->resource[0].flags & IORESOURCE_UNSET); },
         "Re-allocating PLX PCI 9050 BAR 0 to length 256"},
        {"PLX 9050 rev 2 is left alone", PCI_FIXUP_HEADER, 0x10b5, 0x9050, 0x068000, 0, 0, 0, 2, {}, {}, {},
         [](pci_dev* d) { mem_bar(d, 0, 0x80000080, 0x80); },
         [](const pci_dev* d) { return d->resource[0].end == 0x800000ff && !(d->resource[0].flags & IORESOURCE_UNSET); },
         nullptr},
        {"Missing Express capability is found at 0x50 and saved", PCI_FIXUP_EARLY, 0x8086, 0x0443, 0x060400, 0, 0, 0, 0,
         {{0x50, 2, 0x0010}, {0x52, 2, 0x0042}, {0x54, 2, 0x0001}}, {},
         [](pci_model& m, pci_model_fn& fn) { m.cap(fn, 0x60, cfg::cap_id_msi, 8); }, {},
         [](const pci_dev* d) {
             // The lookup takes a non-const device, hence the cast; the check itself changes
             // nothing in the record.
             pci_saved_cap_record* rec = pci_saved_cap_find(const_cast<pci_dev*>(d), cfg::cap_id_exp);
             // The values come from the before registers: 0x50 holds capability id 0x10 with no
             // next pointer, 0x52 holds 0x0042, and the low bits of 0x54 hold payload code 1,
             // which is 256 bytes. Those words are written raw, so the MSI capability added at
             // 0x60 does not lead to them.
             return d->pcie_cap_pos == 0x50 && d->pcie_caps_reg == 0x0042 && d->pcie_mps_supported == 1 &&
                    d->config_size == 256 && rec && rec->size == 14 && !rec->is_extended;
         },
         nullptr},
        {"Host bridges decode always", PCI_FIXUP_EARLY, 0x1234, 0x0001, 0x060000, 0, 0, 0, 0, {}, {}, {}, {},
         [](const pci_dev* d) { return d->decode_always_on; }, nullptr},
        {"VIA IDE never goes to D3", PCI_FIXUP_EARLY, 0x1106, 0x0571, 0x01018a, 0, 0, 0, 0, {}, {}, {}, {},
         [](const pci_dev* d) { return d->quirk_flags & PCI_QUIRK_NO_D3; }, nullptr},
        {"Intel chipsets raise the D3 settle time", PCI_FIXUP_FINAL, 0x8086, 0x25e3, 0x060400, 0, 0, 0, 0, {}, {}, {},
         {}, [](const pci_dev* d) { return pci_min_d3_delay == 120 && d->d1d2_forbidden; }, nullptr},
        {"AMD D3hot delay below 20 ms is extended", PCI_FIXUP_FINAL, 0x1022, 0x15e0, 0x0c0330, 0, 0, 0, 0, {}, {}, {},
         [](pci_dev* d) { d->d3hot_delay_ms = 10; }, [](const pci_dev* d) { return d->d3hot_delay_ms == 20; },
         "extending delay after power-on from D3hot to 20 msec"},
        {"AMD D3hot delay of 50 ms stays", PCI_FIXUP_FINAL, 0x1022, 0x15e0, 0x0c0330, 0, 0, 0, 0, {}, {}, {},
         [](pci_dev* d) { d->d3hot_delay_ms = 50; }, [](const pci_dev* d) { return d->d3hot_delay_ms == 50; }, nullptr},
        {"Radeon of another subsystem keeps its delay", PCI_FIXUP_FINAL, 0x1002, 0x6741, 0x030000, 0, 0x1234, 0x00e2, 0,
         {}, {}, {}, [](pci_dev* d) { d->d3hot_delay_ms = 10; },
         [](const pci_dev* d) { return d->d3hot_delay_ms == 10; }, nullptr},
        {"Atheros radio is not reset by its bus", PCI_FIXUP_HEADER, 0x168c, 0x0030, 0x028000, 0, 0, 0, 0, {}, {}, {}, {},
         [](const pci_dev* d) { return d->quirk_flags & PCI_QUIRK_NO_BUS_RESET; }, nullptr},
        {"NVIDIA 0x2340 family is not reset by its bus", PCI_FIXUP_HEADER, 0x10de, 0x2341, 0x030000, 0, 0, 0, 0, {}, {},
         {}, {}, [](const pci_dev* d) { return d->quirk_flags & PCI_QUIRK_NO_BUS_RESET; }, nullptr},
        {"NVIDIA outside that family may be", PCI_FIXUP_HEADER, 0x10de, 0x2380, 0x030000, 0, 0, 0, 0, {}, {}, {}, {},
         [](const pci_dev* d) { return !(d->quirk_flags & PCI_QUIRK_NO_BUS_RESET); }, nullptr},
        {"Freescale root port gets no MSI", PCI_FIXUP_FINAL, 0x1957, 0x0070, 0x060400, 0, 0, 0, 0, {}, {},
         [](pci_model& m, pci_model_fn& fn) { m.pcie_cap(fn, 0x40, cfg::exp_type_root_port); }, {},
         [](const pci_dev* d) { return d->msi_forbidden; }, nullptr},
        {"Freescale endpoint keeps MSI", PCI_FIXUP_FINAL, 0x1957, 0x0070, 0x0b2000, 0, 0, 0, 0, {}, {},
         [](pci_model& m, pci_model_fn& fn) { m.pcie_cap(fn, 0x40, cfg::exp_type_endpoint); }, {},
         [](const pci_dev* d) { return !d->msi_forbidden; }, nullptr},
        {"Thunderbolt 0x1547 rev 2 keeps MSI", PCI_FIXUP_FINAL, 0x8086, 0x1547, 0x060400, 0, 0, 0, 2, {}, {}, {},
         [](pci_dev* d) { d->hotplug_bridge = 1; }, [](const pci_dev* d) { return !d->msi_forbidden; }, nullptr},
        {"Thunderbolt 0x1547 rev 1 loses MSI", PCI_FIXUP_FINAL, 0x8086, 0x1547, 0x060400, 0, 0, 0, 1, {}, {}, {},
         [](pci_dev* d) { d->hotplug_bridge = 1; }, [](const pci_dev* d) { return d->msi_forbidden; }, nullptr},
        {"ConnectX-3 cannot mask INTx", PCI_FIXUP_FINAL, 0x15b3, 0x1003, 0x020000, 0, 0, 0, 0, {}, {}, {}, {},
         [](const pci_dev* d) { return d->intx_mask_broken; }, nullptr},
        {"Marvell SATA function 0 DMAs as function 1", PCI_FIXUP_HEADER, 0x1b4b, 0x9123, 0x010601, 0, 0, 0, 0, {}, {},
         {}, {},
         [](const pci_dev* d) { return d->dma_alias_bitmap && test_bit(PCI_DEVFN(0, 1), d->dma_alias_bitmap); },
         "Enabling fixed DMA alias to 00.1"},
        {"Marvell SATA function 1 needs no alias", PCI_FIXUP_HEADER, 0x1b4b, 0x9123, 0x010601, PCI_DEVFN(0, 1), 0, 0, 0,
         {}, {}, {}, {}, [](const pci_dev* d) { return !d->dma_alias_bitmap; }, nullptr},
        {"ASMedia bridge supports 256-byte payloads only", PCI_FIXUP_EARLY, 0x1b21, 0x0612, 0x010601, 0, 0, 0, 0, {},
         {}, {}, [](pci_dev* d) { d->pcie_mps_supported = 5; },
         [](const pci_dev* d) { return d->pcie_mps_supported == 1; }, nullptr},
        {"450NX C0 stops restreaming", PCI_FIXUP_FINAL, 0x8086, 0x84cb, 0x060000, 0, 0, 0, 4, {{0x40, 2, 0x0041}},
         {{0x40, 2, 0x0001}}, {}, {}, no_change, "C0 revision 450NX. Disabling PCI restreaming"},
        {"AMD 780 standards compliance is turned on", PCI_FIXUP_FINAL, 0x1022, 0x700c, 0x060000, 0, 0, 0, 0,
         {{0x4c, 4, 0x10}, {0x84, 4, 0x1}}, {{0x4c, 4, 0x16}, {0x84, 4, 0x00800001}}, {}, {}, no_change,
         "BIOS failed to enable PCI standards compliance"},
        {"AMD 780 already compliant", PCI_FIXUP_FINAL, 0x1022, 0x700c, 0x060000, 0, 0, 0, 0, {{0x4c, 4, 0x6}},
         {{0x4c, 4, 0x6}, {0x84, 4, 0}}, {}, {}, no_change, nullptr},
        {"VIA SCI interrupt becomes the function's", PCI_FIXUP_HEADER, 0x1106, 0x3057, 0x068000, 0, 0, 0, 0,
         {{0x42, 1, 0xa5}}, {}, {}, {}, [](const pci_dev* d) { return d->irq == 5; }, nullptr},
        {"VIA SCI interrupt 2 is not taken", PCI_FIXUP_HEADER, 0x1106, 0x3057, 0x068000, 0, 0, 0, 0, {{0x42, 1, 0x02}},
         {}, {}, [](pci_dev* d) { d->irq = 9; }, [](const pci_dev* d) { return d->irq == 9; }, nullptr},
        {"MediaGX slave disconnect boundary", PCI_FIXUP_FINAL, 0x1078, 0x0001, 0x060000, 0, 0, 0, 0, {{0x41, 1, 0x03}},
         {{0x41, 1, 0x01}}, {}, {}, no_change, "Slave Disconnect Boundary (0x41=0x01)"},
        {"SiS LPC bridge reveals a 96x south bridge and its SMBus", PCI_FIXUP_HEADER, 0x1039, 0x0008, 0x060100, 0, 0, 0,
         0, {{0x40, 1, 0x01}, {0x77, 1, 0x18}}, {{0x40, 1, 0x41}, {0x77, 1, 0x08}},
         [](pci_model&, pci_model_fn& fn) {
             // The model function changes identity in the middle of the hook. The hook turns 0x40
             // from 0x01 into 0x41, and this callback then presents device id 0x0963, which the
             // hook can read back. The next row has no callback, so the id stays 0x0008 and the
             // hook must put 0x01 back.
             fn.on_write([](pci_model_fn& f, int where, int size, u32, u32) {
                 // The test matches a write that starts exactly at 0x40 and looks at the stored
                 // byte, so it sees the register as it stands after the write.
                 if (where == 0x40 && (f.get8(0x40) & 0x40))
                     f.set16(cfg::device_id, 0x0963);
             });
         },
         {}, [](const pci_dev* d) { return d->device == 0x0963; }, "Enabling SiS 96x SMBus"},
        {"SiS LPC bridge without a 96x restores its register", PCI_FIXUP_HEADER, 0x1039, 0x0008, 0x060100, 0, 0, 0, 0,
         {{0x40, 1, 0x01}}, {{0x40, 1, 0x01}}, {}, {}, [](const pci_dev* d) { return d->device == 0x0008; }, nullptr},
        {"MCH overflow device is enabled", PCI_FIXUP_EARLY, 0x8086, 0x2570, 0x060000, 0, 0, 0, 0, {{0xf4, 1, 0x01}},
         {{0xf4, 1, 0x03}}, {}, {}, no_change, "Enabling MCH 'Overflow' Device"},
        {"ICH7 generic decode is reported with its mask", PCI_FIXUP_HEADER, 0x8086, 0x27b8, 0x060100, 0, 0, 0, 0,
         {{0x84, 4, 0x00fc0a01}}, {}, {}, {}, no_change, "ICH7 LPC Generic IO decode 1 PIO at 0a00 (mask 00ff)"},
        {"ICH6 dynamic decode is 16 ports", PCI_FIXUP_HEADER, 0x8086, 0x2640, 0x060100, 0, 0, 0, 0,
         {{0x88, 4, 0x00000a31}}, {}, {}, {}, no_change, "LPC Generic IO decode 2 PIO at 0a30-0a3f"},
        {"PIIX4 decoders are reported by their masks", PCI_FIXUP_HEADER, 0x8086, 0x7113, 0x068000, 0, 0, 0, 0,
         {{0x60, 4, 0x00630100}, {0x5c, 4, 0x20000000}, {0x6c, 4, 0xfe050085}}, {}, {}, {}, no_change,
         "PIIX4 devres B PIO at 0100-0103"},
        {"PIIX4 memory decoder", PCI_FIXUP_HEADER, 0x8086, 0x7113, 0x068000, 0, 0, 0, 0,
         {{0x5c, 4, 0x20000000}, {0x6c, 4, 0xfe000085}}, {}, {}, {}, no_change,
         "PIIX4 devres F MMIO at fe000000-fe07ffff"},
        {"CardBus bridges stop decoding legacy ports", PCI_FIXUP_FINAL, 0x104c, 0xac56, 0x060700, 0, 0, 0, 0,
         {{0x44, 4, 0x3e0}}, {{0x44, 4, 0}}, {}, {}, no_change, nullptr},
        {"AMD AGP erratum on revision 0x13", PCI_FIXUP_FINAL, 0x1022, 0x7454, 0x060000, 0, 0, 0, 0x13, {}, {}, {}, {},
         [](const pci_dev*) { return pci_pci_problems == PCIAGP_FAIL; },
         "Chipset erratum: Disabling direct PCI/AGP transfers"},
        {"ASUS board's hidden AC97 functions come back", PCI_FIXUP_HEADER, 0x1106, 0x3227, 0x060100, 0, 0x1043, 0x8095,
         0, {{0x50, 1, 0xc1}}, {{0x50, 1, 0x01}}, {}, {}, no_change, "Enabled onboard AC97/MC97 devices"},
        {"other boards' AC97 bits are left", PCI_FIXUP_HEADER, 0x1106, 0x3227, 0x060100, 0, 0x1458, 0x8095, 0,
         {{0x50, 1, 0xc1}}, {{0x50, 1, 0xc1}}, {}, {}, no_change, nullptr},
        {"Intel NTB BARs take their sizes from the size registers", PCI_FIXUP_HEADER, 0x8086, 0x0e08, 0x068000, 0, 0,
         0, 0, {{0xd0, 1, 20}, {0xd1, 1, 0xff}}, {}, {},
         [](pci_dev* d) {
             // Register 0xd0 holds 20, taken as a power of two: 2^20 is 0x100000, so the end
             // becomes 0x80000000 + 0x100000 - 1 = 0x800fffff, although the record starts with a
             // length of 0x1000.
             mem_bar(d, 2, 0x80000000, 0x1000);
             // Register 0xd1 holds 0xff, which the hook does not take as a size, so this BAR keeps
             // its length of 0x1000 and its end 0x90000fff.
             mem_bar(d, 4, 0x90000000, 0x1000);
         },
         [](const pci_dev* d) { return d->resource[2].end == 0x800fffff && d->resource[4].end == 0x90000fff; },
         nullptr},
        {"Intel 82575 loses L0s", PCI_FIXUP_FINAL, 0x8086, 0x10a7, 0x020000, 0, 0, 0, 0, {}, {}, {}, {}, no_change,
         "Disabling L0s"},
        {"AMD AGP other revisions", PCI_FIXUP_FINAL, 0x1022, 0x7454, 0x060000, 0, 0, 0, 0x14, {}, {}, {}, {},
         [](const pci_dev*) { return pci_pci_problems == 0; }, nullptr},
    };
    // All rows share one fixture, so whatever a row leaves behind has to be undone at the start of
    // the next one.
    for (const hook_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Most rows sit at devfn 0. Removing the function first drops the registers, capabilities
        // and write callback of the row before; a function that an earlier row put at a different
        // devfn stays in the model.
        model.remove(0, c.devfn);
        // The hooks keep global state that would leak between rows. The revision 0x13 row leaves
        // PCIAGP_FAIL in pci_pci_problems, for example, and the revision 0x14 row expects 0 there.
        chipset_state_reset();
        // The fixture's function() opens the class registers and 0x40 to 0xff for writing. Rows
        // that expect the hook to change registers 0x09 and 0x0a rely on that.
        pci_model_fn& fn = function(0, c.devfn, c.vendor, c.device, c.class_code, c.revision);
        fn.set16(cfg::subsystem_vendor_id, c.subvendor);
        // Some hooks read meaning into this id. With 0x0012 the serial card row expects 1 parallel
        // and 2 serial ports, one per hex digit, and a class change; with 0x0002 the parallel
        // digit is 0 and the class stays.
        fn.set16(cfg::subsystem_id, c.subdevice);
        if (c.model_setup)
            c.model_setup(model, fn);
        // An entry of size 1 or 2 writes that many bytes, and any other size writes four.
        for (const reg& r : c.before)
            raw_set(fn, r);
        // The record is made after the registers are filled, so whatever is read while building it
        // has the row's values. The name is a fixed label, also used for the rows at function 1.
        pci_dev* d = dev_on(&root.bus, c.devfn, "0000:00:00.0");
        if (c.record_setup)
            c.record_setup(d);
        // Drops anything logged while the row was being set up. A row with a null message needs
        // the log to be exactly empty, so one leftover line would fail it.
        log.clear();
        pci_fixup_device(c.pass, d);
        for (const reg& r : c.after)
            EXPECT_EQ(raw(fn, r), r.value) << "register 0x" << std::hex << r.where;
        EXPECT_TRUE(c.check(d));
        // With a message, further log lines do not fail the row, which lets a hook that reports
        // several decoders be tested for one of them. Without a message the whole text must be
        // empty, which is the stricter test.
        if (c.message)
            EXPECT_TRUE(log.has(c.message)) << log.text();
        else
            EXPECT_EQ(log.text(), "");
    }
}

// pci_pci_problems and the log both build up over the steps, with no reset in between, so each
// step's expectation includes the earlier ones and the order of the steps matters.
TEST_F(QuirkHooks, ProblemMessagesAppearOncePerBitHoweverManyDevices)
{
    struct step {
        u16 vendor, device;
        // Stays the same when the step's problem bit was already set: the second and fourth steps
        // leave the count at 1 and 2.
        int limiting_after;  // "Limiting" messages so far
        u32 problems_after;
    } steps[] = {
        {0x8086, 0x122d, 1, PCIPP_TRITON},
        {0x8086, 0x7030, 1, PCIPP_TRITON},  // a second Triton: nothing new
        {0x8086, 0x1237, 2, PCIPP_TRITON | PCIPP_NATOMA},
        {0x8086, 0x7190, 2, PCIPP_TRITON | PCIPP_NATOMA},
        {0x10b9, 0x1647, 3, PCIPP_TRITON | PCIPP_NATOMA | PCIPP_ALIMAGIK},
        {0x1106, 0x0597, 4, PCIPP_TRITON | PCIPP_NATOMA | PCIPP_ALIMAGIK | PCIPP_VIAETBF},
    };
    int slot = 0;
    for (const step& s : steps) {
        // Each step gets a slot of its own, with devfn 0, 8, 16 and so on, so the earlier devices
        // can stay and nothing has to be removed.
        u8 devfn = u8(PCI_DEVFN(slot++, 0));
        function(0, devfn, s.vendor, s.device, 0x060000);
        pci_dev* d = dev_on(&root.bus, devfn);
        pci_fixup_device(PCI_FIXUP_FINAL, d);
        std::string text = log.text();
        int n = 0;
        // The newline in the pattern counts just the lines that end there. Going on from at + 1 is
        // enough to leave the match already counted.
        for (size_t at = text.find("Limiting direct PCI/PCI transfers\n"); at != std::string::npos;
             at = text.find("Limiting direct PCI/PCI transfers\n", at + 1))
            n++;
        EXPECT_EQ(n, s.limiting_after) << std::hex << s.vendor << ":" << s.device << "\n" << text;
        EXPECT_EQ(pci_pci_problems, s.problems_after) << std::hex << s.vendor << ":" << s.device;
    }
}

// This one chipset sets two bits, PCIPP_ALIMAGIK and PCIPP_TRITON. The device at devfn 8 would
// announce the second bit by itself, but finds it set and logs nothing about limiting.
TEST_F(QuirkHooks, MagikAloneAlsoMarksTritonSoATritonLaterIsQuiet)
{
    function(0, 0, 0x10b9, 0x1651, 0x060000);
    function(0, 8, 0x8086, 0x7100, 0x060000);
    pci_fixup_device(PCI_FIXUP_FINAL, dev_on(&root.bus, 0));
    // The first device may announce its own problem; clearing the log here makes the check below
    // speak for the second device alone.
    log.clear();
    pci_fixup_device(PCI_FIXUP_FINAL, dev_on(&root.bus, 8));
    EXPECT_EQ(pci_pci_problems, PCIPP_ALIMAGIK | PCIPP_TRITON);
    EXPECT_FALSE(log.has("Limiting")) << log.text();
}

// The two bridges have different ids but share isa_dma_bridge_buggy. The first sets it to 1, and
// the second finds it set, so neither the value nor the message is repeated.
TEST_F(QuirkHooks, IsaDmaHangWorkaroundIsAnnouncedOnce)
{
    function(0, 0, 0x8086, 0x7000, 0x060100);
    function(0, 8, 0x1106, 0x0586, 0x060100);
    pci_fixup_device(PCI_FIXUP_FINAL, dev_on(&root.bus, 0));
    pci_fixup_device(PCI_FIXUP_FINAL, dev_on(&root.bus, 8));
    EXPECT_EQ(isa_dma_bridge_buggy, 1);
    std::string text = log.text();
    size_t first = text.find("Activating ISA DMA hang workarounds");
    // An assertion, because the next search starts at first + 1: with npos that sum wraps to 0 and
    // the search would pass for a message that was never logged.
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("Activating ISA DMA hang workarounds", first + 1), std::string::npos) << text;
}

// Two passes work together here: the HEADER pass on the south bridge records where the internal
// devices begin, and the ENABLE pass on a device uses that to decide whether to write its
// interrupt line. The device is tried before the bridge is known, then on the wrong bus, then
// where the fixup applies.
TEST_F(QuirkHooks, VlinkInterruptFixupWaitsForTheSouthBridgeAndStaysOnBusZero)
{
    // The second bus carries a function with the same ids, devfn and interrupt line, so the bus
    // number alone sets the two apart.
    pci_model_bus bus1(model, 1);
    function(0, PCI_DEVFN(17, 0), 0x1106, 0x3038, 0x0c0300).set8(cfg::interrupt_line, 9);
    function(1, PCI_DEVFN(17, 0), 0x1106, 0x3038, 0x0c0300).set8(cfg::interrupt_line, 9);
    pci_dev* usb = dev_on(&root.bus, PCI_DEVFN(17, 0));
    pci_dev* far = dev_on(&bus1.bus, PCI_DEVFN(17, 0));
    // The register says 9 and the record says 5. The fixup carries the record's number into the
    // register, so 9 read back means it did not act and 5 means it did.
    usb->irq = 5;
    far->irq = 5;

    pci_fixup_device(PCI_FIXUP_ENABLE, usb);  // no south bridge seen yet
    EXPECT_EQ(model.find(0, PCI_DEVFN(17, 0))->get8(cfg::interrupt_line), 9);

    function(0, PCI_DEVFN(16, 0), 0x1106, 0x3177, 0x060100);
    // via_vlink_dev_lo goes from its boot value of -1 to 16, the slot of this bridge. The device
    // in slot 17 then lies between it and via_vlink_dev_hi, which starts at 18.
    pci_fixup_device(PCI_FIXUP_HEADER, dev_on(&root.bus, PCI_DEVFN(16, 0)));
    EXPECT_EQ(via_vlink_dev_lo, 16);

    // This comes before the call that should succeed. The log has not been cleared since the
    // start, so the check two lines on covers both calls that must do nothing.
    pci_fixup_device(PCI_FIXUP_ENABLE, far);
    EXPECT_EQ(model.find(1, PCI_DEVFN(17, 0))->get8(cfg::interrupt_line), 9);
    EXPECT_FALSE(log.has("VIA VLink IRQ fixup")) << log.text();

    pci_fixup_device(PCI_FIXUP_ENABLE, usb);
    EXPECT_EQ(model.find(0, PCI_DEVFN(17, 0))->get8(cfg::interrupt_line), 5);
    EXPECT_TRUE(log.has("VIA VLink IRQ fixup, from 9 to 5")) << log.text();
}

// The decision is made on one device and carried out on another: the host bridge's subsystem ids
// set smbus_hidden_by_board, and the function at 31.3 acts on it. The third board has the listed
// subdevice under another subvendor, so both ids must match.
TEST_F(QuirkHooks, SmbusIsUnhiddenOnlyOnListedBoards)
{
    struct board {
        u16 subvendor, subdevice;
        bool unhidden;
    } boards[] = {{0x1043, 0x80f2, true}, {0x1043, 0x1234, false}, {0x103c, 0x80f2, false}};
    for (const board& b : boards) {
        SCOPED_TRACE(b.subdevice);
        // Without this, the flag set by the first board would still stand for the second, which
        // expects it to be false.
        chipset_state_reset();
        model.remove(0, 0);
        model.remove(0, PCI_DEVFN(31, 3));
        pci_model_fn& host = function(0, 0, 0x8086, 0x2570, 0x060000);
        host.set16(cfg::subsystem_vendor_id, b.subvendor);
        host.set16(cfg::subsystem_id, b.subdevice);
        // Bit 3 of the word at 0xf2 hides the device: 0x0009 with that bit cleared is 0x0001, the
        // value expected on a listed board.
        function(0, PCI_DEVFN(31, 3), 0x8086, 0x24c0, 0x060100).set16(0xf2, 0x0009);
        log.clear();
        // The host bridge must go first, since its pass sets the flag that the next call reads.
        pci_fixup_device(PCI_FIXUP_HEADER, dev_on(&root.bus, 0));
        pci_fixup_device(PCI_FIXUP_HEADER, dev_on(&root.bus, PCI_DEVFN(31, 3)));
        EXPECT_EQ(smbus_hidden_by_board, b.unhidden);
        EXPECT_EQ(model.find(0, PCI_DEVFN(31, 3))->get16(0xf2), b.unhidden ? 0x0001 : 0x0009);
        EXPECT_EQ(log.has("Enabled i801 SMBus device"), b.unhidden) << log.text();
    }
}

// The hook has to reach into the device's memory, so it may act only when that memory answers:
// decoding on and the function in D0. The variants break one condition at a time from a base case
// in which the hook does write.
TEST_F(QuirkHooks, E100InterruptsLeftOnAreMaskedUnlessThePortSleeps)
{
    struct variant {
        const char* name;
        u16 device;
        bool memory_on;
        u16 power_state;
        u8 mask_before, mask_after;
        const char* message;
    } variants[] = {
        {"firmware left interrupts on", 0x1229, true, 0, 0, 1, "Firmware left e100 interrupts enabled; disabling"},
        {"already masked", 0x1229, true, 0, 1, 1, nullptr},
        {"memory decoding off", 0x1229, false, 0, 0, 0, nullptr},
        {"in D3", 0x1229, true, 3, 0, 0, nullptr},
        {"not an e100", 0x100e, true, 0, 0, 0, nullptr},
    };
    // map_bar_memory keeps a pointer to this object, so it has to stay alive for as long as a pass
    // may call ioremap.
    bar_memory mem(0x80000000, 8);
    map_bar_memory(mem);
    for (const variant& v : variants) {
        SCOPED_TRACE(v.name);
        model.remove(0, 0);
        pci_model_fn& fn = function(0, 0, 0x8086, v.device, 0x020000);
        model.pm_cap(fn, 0xdc);
        // The low two bits of this register are the power state, so 3 puts the function in D3hot.
        fn.set16(0xdc + cfg::pm_ctrl, v.power_state);
        fn.set16(cfg::command, v.memory_on ? cfg::cmd_memory : 0);
        // Byte 3 of the BAR is the interrupt mask. The memory is shared by all variants, so it is
        // set again for each one; where 0 is expected to stay 0, a stray write of 1 would show.
        mem.bytes[3] = v.mask_before;
        pci_dev* d = dev_on(&root.bus, 0);
        // The record must agree with mem in address and length, because the ioremap hook returns
        // null for a range that runs outside it.
        mem_bar(d, 0, 0x80000000, 8);
        log.clear();
        pci_fixup_device(PCI_FIXUP_FINAL, d);
        EXPECT_EQ(mem.bytes[3], v.mask_after);
        if (v.message)
            EXPECT_TRUE(log.has(v.message)) << log.text();
        else
            EXPECT_EQ(log.text(), "");
    }
}

// The BAR is laid out by hand: the function's own partition number at 0x10001, a bit mask of
// partitions at 0x10004, and one block of 0x2000 bytes per partition from 0x14000. Within a block,
// the table size is at 0x1c and the entries start at 0x400.
TEST_F(QuirkHooks, SwitchtecAliasesEveryOtherPartitionsTableAndSkipsBadSizes)
{
    constexpr unsigned long base = 0x90000000;
    // Room for the four partition blocks: 0x14000 + 0x8000 = 0x1c000 bytes.
    bar_memory mem(base, 0x14000 + 4 * 0x2000);
    map_bar_memory(mem);
    // memcpy stores the value at any offset without an alignment concern. Neither helper checks
    // bounds, so the offsets below must stay under 0x1c000.
    auto put16 = [&](size_t at, u16 v) { memcpy(&mem.bytes[at], &v, 2); };
    auto put32 = [&](size_t at, u32 v) { memcpy(&mem.bytes[at], &v, 4); };
    mem.bytes[0x10001] = 0;                  // this function's partition
    put32(0x10004, 0xf);                     // partitions 0 to 3
    put16(0x14000 + 0 * 0x2000 + 0x1c, 5);   // its own: never read
    put16(0x14000 + 1 * 0x2000 + 0x1c, 0);   // empty
    put16(0x14000 + 2 * 0x2000 + 0x1c, 600); // too large
    put16(0x14000 + 3 * 0x2000 + 0x1c, 2);
    // An entry holds the devfn shifted left by one, so devfn 0x10 is stored as 0x20. The table
    // size of 2 set above covers this entry and the one at 0x404.
    put32(0x14000 + 3 * 0x2000 + 0x400, 0x10 << 1);
    put32(0x14000 + 3 * 0x2000 + 0x404, 0x21 << 1);
    // A decoy in the function's own partition: if that table were read, devfn 0x77 would turn up
    // in the bitmap and the loop below would fail.
    put32(0x14000 + 0 * 0x2000 + 0x400, 0x77 << 1);

    pci_model_fn& fn = function(0, 0, 0x11f8, 0x8531, 0x068000);
    model.bar(fn, 0, pci_bar_type::mem32, 0x20000, false, base);
    pci_dev* d = dev_on(&root.bus, 0);
    // The record's length is the size of mem, 0x1c000, and not the model BAR's 0x20000. A mapping
    // of the whole BAR at the larger size would run past the vector and be refused by the ioremap
    // hook.
    mem_bar(d, 0, base, mem.bytes.size());
    d->resource[0].parent = &iomem_resource;  // claimed, as a driver's enable expects
    pci_fixup_device(PCI_FIXUP_FINAL, d);

    // Stops the test here when no bitmap was made, as test_bit below would read through a null
    // pointer.
    ASSERT_NE(d->dma_alias_bitmap, nullptr) << log.text();
    // All 256 positions are compared, so an alias too many fails just as a missing one does.
    for (unsigned devfn = 0; devfn < 256; devfn++)
        EXPECT_EQ(test_bit(devfn, d->dma_alias_bitmap), devfn == 0x10 || devfn == 0x21) << devfn;
    EXPECT_TRUE(log.has("Setting Switchtec proxy ID aliases")) << log.text();
    // A size of 0 is logged as an ordinary table without entries, while 600 gets the message for
    // an invalid one. Partition 3 still takes effect after both, so neither ends the walk.
    EXPECT_TRUE(log.has("Partition 1 table_sz 0")) << log.text();
    EXPECT_TRUE(log.has("Invalid Switchtec partition 2 table_sz 600")) << log.text();
}

// The rows sit on both edges of the accepted range: minor 13 and 100 break INTx masking, 14 and 99
// keep it. The version suggested in the message takes its major from the running firmware, hence
// 12.14.1100 for one device and 14.14.1100 for the other.
TEST_F(QuirkHooks, ConnectX4KeepsIntxMaskingOnlyWithFirmwareMinor14To99)
{
    struct fw {
        u16 device;
        u16 major, minor, sub_minor;
        bool broken;
        const char* message;
    } firmwares[] = {
        {0x1013, 12, 13, 5, true, "ConnectX-4: FW 12.13.5 doesn't support INTx masking, disabling. Please upgrade FW to 12.14.1100"},
        {0x1013, 12, 14, 0, false, nullptr},
        {0x1015, 14, 99, 7, false, nullptr},
        {0x1015, 14, 100, 1, true, "Please upgrade FW to 14.14.1100 and up for INTx support"},
    };
    bar_memory mem(0xa0000000, 0x1000);
    map_bar_memory(mem);
    for (const fw& f : firmwares) {
        SCOPED_TRACE(testing::Message() << f.major << "." << f.minor << "." << f.sub_minor);
        model.remove(0, 0);
        function(0, 0, 0x15b3, f.device, 0x020000);
        pci_dev* d = dev_on(&root.bus, 0);
        mem_bar(d, 0, 0xa0000000, 0x1000);
        d->resource[0].parent = &iomem_resource;
        // Big-endian dwords: minor and major, then the sub-minor.
        u32 first = __builtin_bswap32(u32(f.minor) << 16 | f.major), second = __builtin_bswap32(f.sub_minor);
        // For 12.14 the value before the swap is 0x000e000c, so on a little-endian host the bytes
        // in memory are 00 0e 00 0c: the minor comes first, then the major.
        memcpy(&mem.bytes[0], &first, 4);
        memcpy(&mem.bytes[4], &second, 4);
        // Cleared so that the size check below cannot be met by the mapping made for the firmware
        // before.
        mem.mapped_size = 0;
        log.clear();
        pci_fixup_device(PCI_FIXUP_FINAL, d);
        EXPECT_EQ(d->intx_mask_broken, f.broken);
        // Both dwords are read, so both must be mapped.
        EXPECT_GE(mem.mapped_size, 8u);
        if (f.message)
            EXPECT_TRUE(log.has(f.message)) << log.text();
        else
            EXPECT_FALSE(log.has("INTx")) << log.text();
    }
}

// The region is described in the record in both rounds, but it enters the resource tree only when
// the bus has a window to hold it. Start and end are therefore the same each time, while the
// parent and the log message differ.
TEST_F(QuirkHooks, LegacyRegionIsClaimedInsideTheBusWindowOnly)
{
    resource window = {0x0000, 0xffff, "bus io", IORESOURCE_IO};
    // The window has to be in the I/O tree itself before a region can be claimed inside it, and
    // the rest of the test makes no sense if that fails.
    ASSERT_EQ(request_resource(&ioport_resource, &window), 0);
    for (bool with_window : {false, true}) {
        SCOPED_TRACE(with_window);
        model.remove(0, PCI_DEVFN(31, 0));
        pci_model_fn& fn = function(0, PCI_DEVFN(31, 0), 0x8086, 0x2410, 0x060100);
        fn.set8(0x44, 0x10);
        // The region is 128 bytes long, so the low seven bits of 0x0401 are dropped: it runs from
        // 0x400 to 0x47f.
        fn.set16(0x40, 0x0401);  // base 0x400 with its enable bit below the region's size
        // A null entry stands for a bus without an I/O window, so there is nothing the region
        // could be claimed from.
        root.bus.resource[0] = with_window ? &window : nullptr;
        pci_dev* d = dev_on(&root.bus, PCI_DEVFN(31, 0), "0000:00:1f.0");
        log.clear();
        pci_fixup_device(PCI_FIXUP_HEADER, d);
        const resource& r = d->resource[PCI_BRIDGE_RESOURCES];
        EXPECT_EQ(r.start, 0x400u);
        EXPECT_EQ(r.end, 0x47fu);
        EXPECT_EQ(r.flags & IORESOURCE_IO, IORESOURCE_IO);
        EXPECT_EQ(log.has("claimed by ICH4 ACPI/GPIO/TCO"), with_window) << log.text();
        EXPECT_EQ(r.parent != nullptr, with_window);
        // A claimed region is a child of window and must leave the tree before window itself is
        // released below.
        if (r.parent)
            pci_release_resource(d, PCI_BRIDGE_RESOURCES);
    }
    // The bus and the I/O tree both point at window, which lives on this function's stack, so both
    // links are cut before it goes out of scope.
    root.bus.resource[0] = nullptr;
    release_resource(&window);
}

TEST_F(QuirkHooks, Cs5536BarsAreRebuiltFixedFromTheirRegisters)
{
    pci_model_fn& fn = function(0, 0, 0x1022, 0x2090, 0x060100);
    fn.set32(cfg::bar0, 0x00006001);
    // BAR registers are four bytes apart, so offset 8 is BAR 2. With 64 bytes the low six bits of
    // 0x6205 are dropped, which gives 0x6200 to 0x623f.
    fn.set32(cfg::bar0 + 8, 0x00006205);  // BAR 2, 64 bytes
    pci_dev* d = dev_on(&root.bus, 0, "0000:00:00.0");
    pci_fixup_device(PCI_FIXUP_HEADER, d);
    EXPECT_EQ(d->resource[0].start, 0x6000u);
    EXPECT_EQ(d->resource[0].end, 0x6007u);
    // The leading 0x1 is the I/O indicator from the low bits of the register value 0x6001, kept
    // beside the resource flags.
    EXPECT_EQ(d->resource[0].flags, 0x1 | IORESOURCE_IO | IORESOURCE_PCI_FIXED | IORESOURCE_SIZEALIGN);
    EXPECT_EQ(d->resource[1].flags, 0u);  // BAR 1 reads 0: left alone
    EXPECT_EQ(d->resource[2].start, 0x6200u);
    EXPECT_EQ(d->resource[2].end, 0x623fu);
    EXPECT_TRUE(log.has("[Firmware Bug]: CS5536 ISA bridge quirk: reg 0x10: ")) << log.text();
    EXPECT_TRUE(log.has("CS5536 ISA bridge bug detected (incorrect header); workaround applied")) << log.text();

    log.clear();  // a second header pass finds resource 0 already 8 bytes long
    // The first pass left resource 0 at 0x6000 to 0x6007. That length is how the hook tells that
    // there is nothing left to rebuild, so the pass can be repeated without a second warning.
    pci_fixup_device(PCI_FIXUP_HEADER, d);
    EXPECT_FALSE(log.has("CS5536")) << log.text();
}

// The bit that hides the device is in memory here, not in configuration space: the hook finds the
// block's address in register 0xf0, maps it, changes one word and lets the mapping go again.
TEST_F(QuirkHooks, Ich6SmbusIsUnhiddenThroughTheRootComplexBlockOnHidingBoardsOnly)
{
    constexpr unsigned long rcba = 0xfed1c000;
    bar_memory mem(rcba, 0x4000);
    map_bar_memory(mem);
    for (bool hidden : {false, true}) {
        SCOPED_TRACE(hidden);
        chipset_state_reset();
        // Set by hand in place of a host bridge's pass. It has to follow chipset_state_reset,
        // which clears it.
        smbus_hidden_by_board = hidden;
        model.remove(0, PCI_DEVFN(31, 0));
        // The low bit set beside the address is not part of it; the mapping must still begin at
        // rcba, or the ioremap hook would not hand out the full 0x4000 bytes.
        function(0, PCI_DEVFN(31, 0), 0x8086, 0x2641, 0x060100).set32(0xf0, rcba | 1);
        u32 fd = 0x000000ff;
        memcpy(&mem.bytes[0x3418], &fd, 4);
        // Stays 0 in the round without the flag, which shows that the hook did not map the block
        // at all there.
        mem.mapped_size = 0;
        pci_dev* d = dev_on(&root.bus, PCI_DEVFN(31, 0));
        log.clear();
        pci_fixup_device(PCI_FIXUP_HEADER, d);
        memcpy(&fd, &mem.bytes[0x3418], 4);
        // Bit 3 of the word at 0x3418 is cleared and the rest is kept: 0xff becomes 0xf7.
        EXPECT_EQ(fd, hidden ? 0xf7u : 0xffu);
        EXPECT_EQ(mem.mapped_size, hidden ? 0x4000u : 0u);
        // The hook keeps its mapping in this global while it works; null afterwards shows that no
        // stale pointer is left for a later pass.
        EXPECT_EQ(ich6_rcba_mapping, nullptr);
        EXPECT_EQ(log.has("Enabled ICH6/i801 SMBus device"), hidden) << log.text();
    }
}

TEST_F(QuirkHooks, TigerPointBusMasterStatusLeftSetIsCleared)
{
    // Stands in for the I/O ports: with isa_io_base pointing at it, an access to port 0x500 lands
    // in ports[0x500]. Being static, it keeps its contents when the test is run again in one
    // process, hence the memset.
    static u8 ports[0x1000];
    memset(ports, 0, sizeof(ports));
    isa_io_base = reinterpret_cast<unsigned long>(ports);
    // 0x501 is port base 0x500 with the low bit set as the enable, so the status word lies at port
    // 0x500.
    function(0, PCI_DEVFN(31, 0), 0x8086, 0x27bc, 0x060100).set32(0x40, 0x00000501);
    ports[0x500] = 0x11;  // little-endian status word: BM_STS and another bit
    pci_fixup_device(PCI_FIXUP_HEADER, dev_on(&root.bus, PCI_DEVFN(31, 0)));
    // Plain memory does not clear bits on a write of one, so it shows the very word that was
    // written. Writing 0x11 back would, on the real register, also clear the other status bit.
    EXPECT_EQ(ports[0x500], 0x10);  // the write-one-to-clear word written with BM_STS alone
    EXPECT_EQ(ports[0x501], 0x00);
    EXPECT_TRUE(log.has("[Firmware Bug]: TigerPoint LPC.BM_STS cleared")) << log.text();
}


// These hooks match a bridge but work on its secondary bus: one changes the configuration of the
// devices there, the other sets a flag on the bus record. The bus must therefore exist before the
// pass runs.
TEST_F(QuirkHooks, BridgeHooksActOnTheBusBehindThem)
{
    model.add_bridge(0, PCI_DEVFN(1, 0), 0x104c, 0x8231);
    pci_dev* bridge = dev_on(&root.bus, PCI_DEVFN(1, 0));
    pci_bus* below = bus_behind(bridge, 1);
    pci_model_fn& child = model.add(1, 0, 0x1234, 0x0001, 0x020000);
    child.set16(cfg::command, cfg::cmd_memory | cfg::cmd_fast_back);
    // The child is added through model.add and not the fixture's function(), so the command
    // register is opened here; the hook's write has to be able to change it.
    child.set_wmask(cfg::command, 2, 0xffff);
    // Puts the child on the secondary bus before the pass, so that the hook finds it when it goes
    // through that bus.
    dev_on(below, 0);
    pci_fixup_device(PCI_FIXUP_FINAL, bridge);
    // Memory decoding must survive, which shows that the hook clears the fast back-to-back bit
    // alone and does not overwrite the register.
    EXPECT_EQ(child.get16(cfg::command), cfg::cmd_memory);
    EXPECT_TRUE(log.has("TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled")) << log.text();

    for (u8 revision : {0x12, 0x13}) {
        SCOPED_TRACE(int(revision));
        model.remove(0, PCI_DEVFN(2, 0));
        // The revision is set before the record is made and decides the outcome: 0x12 is the last
        // one that gets PCI_BUS_NO_MMRBC, and 0x13 is the first without it.
        model.add_bridge(0, PCI_DEVFN(2, 0), 0x1022, 0x7450).set8(cfg::revision_id, revision);
        pci_dev* amd = dev_on(&root.bus, PCI_DEVFN(2, 0));
        pci_bus* sub = bus_behind(amd, 2);
        pci_fixup_device(PCI_FIXUP_FINAL, amd);
        EXPECT_EQ((sub->bus_flags & PCI_BUS_NO_MMRBC) != 0, revision <= 0x12);
    }
}

// The default policy and the one that turns tuning off must leave the register as it was; the
// three policies that adjust payload sizes must have the bit cleared.
TEST_F(QuirkHooks, ReadCompletionCoalescingIsTurnedOffOnlyUnderATuningPolicy)
{
    struct policy {
        int value;
        bool cleared;
    } policies[] = {{PCIE_MPS_DEFAULT, false}, {PCIE_MPS_TUNE_OFF, false}, {PCIE_MPS_SAFE, true},
                    {PCIE_MPS_PERFORMANCE, true}, {PCIE_MPS_PEER2PEER, true}};
    for (const policy& p : policies) {
        SCOPED_TRACE(p.value);
        pcie_mps_policy = p.value;
        model.remove(0, 0);
        // Bit 10 is the one at stake: 0x0401 becomes 0x0001 when it is cleared, and bit 0 is there
        // to show that the rest of the word is kept. The function is made anew for each policy, so
        // a cleared bit does not carry over.
        function(0, 0, 0x8086, 0x25d8, 0x060000).set16(0x48, 0x0401);
        pci_fixup_device(PCI_FIXUP_HEADER, dev_on(&root.bus, 0));
        EXPECT_EQ(model.find(0, 0)->get16(0x48), p.cleared ? 0x0001 : 0x0401);
    }
}

}  // namespace
}  // namespace varnu::test
