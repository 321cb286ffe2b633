// The PCI core on the running board: the generic accessors' little-endian loads and stores on
// this big-endian processor, and the fixup table as the image's linker script lays it out.
#include <varnu/kernel.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/string.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

// Configuration space of one function in RAM, as a memory-mapped window would present it.
alignas(4) u8 config_bytes[256];

void __iomem* map_config(pci_bus* bus, unsigned int devfn, int where)
{
    return devfn == 0 ? config_bytes + where : nullptr;
}

pci_config_ops mapped_ops = {nullptr, nullptr, map_config, pci_generic_config_read, pci_generic_config_write};

void generic_accessors_are_little_endian()
{
    static pci_bus bus;
    bus.ops = &mapped_ops;
    memset(config_bytes, 0, sizeof(config_bytes));
    const u8 id[] = {0xf4, 0x1a, 0x00, 0x10};
    memcpy(config_bytes, id, sizeof(id));
    u32 v = 0;
    KTEST_EXPECT(pci_bus_read_config_dword(&bus, 0, pcicfg::vendor_id, &v) == 0);
    KTEST_EXPECT(v == 0x10001af4);
    u16 w = 0;
    KTEST_EXPECT(pci_bus_read_config_word(&bus, 0, pcicfg::device_id, &w) == 0);
    KTEST_EXPECT(w == 0x1000);
    KTEST_EXPECT(pci_bus_write_config_word(&bus, 0, pcicfg::command, 0x0146) == 0);
    KTEST_EXPECT(config_bytes[4] == 0x46 && config_bytes[5] == 0x01);
    KTEST_EXPECT(pci_generic_config_read32(&bus, 0, 0x02, 2, &v) == 0);
    KTEST_EXPECT(v == 0x1000);
    KTEST_EXPECT(pci_generic_config_write32(&bus, 0, 0x05, 1, 0x03) == 0);
    KTEST_EXPECT(config_bytes[4] == 0x46 && config_bytes[5] == 0x03);
    KTEST_EXPECT(pci_bus_read_config_dword(&bus, 8, 0, &v) == PCI_STATUS_DEVICE_NOT_FOUND);
    KTEST_EXPECT(v == 0xffffffff);
}

constexpr u16 TEST_VENDOR = 0xfffe;  // no real function reports it
int early_hook_runs;
int header_hook_runs;

void count_early(pci_dev* dev) { early_hook_runs++; }
void count_header(pci_dev* dev) { header_hook_runs++; }

PCI_FIXUP_RECORD(early, test_early_record, TEST_VENDOR, PCI_FIXUP_ANY_ID, PCI_FIXUP_ANY_CLASS, 0, count_early);
PCI_FIXUP_RECORD(header, test_header_record, TEST_VENDOR, 0x0001, 0x0b40, 8, count_header);

void fixup_table_is_split_by_pass()
{
    static pci_dev dev;
    dev.vendor = TEST_VENDOR;
    dev.device = 0x0001;
    dev.class_code = 0x0b4000;
    early_hook_runs = header_hook_runs = 0;
    pci_fixup_device(PCI_FIXUP_EARLY, &dev);
    KTEST_EXPECT(early_hook_runs == 1 && header_hook_runs == 0);
    pci_fixup_device(PCI_FIXUP_HEADER, &dev);
    KTEST_EXPECT(early_hook_runs == 1 && header_hook_runs == 1);
    pci_fixup_device(PCI_FIXUP_ENABLE, &dev);
    pci_fixup_device(pci_fixup_pass(9), &dev);
    KTEST_EXPECT(early_hook_runs == 1 && header_hook_runs == 1);
    dev.class_code = 0x0b4100;  // another subclass: the header record does not match
    pci_fixup_device(PCI_FIXUP_HEADER, &dev);
    KTEST_EXPECT(header_hook_runs == 1);
}

}  // namespace

extern const test_case pci_core_cases[] = {
    {"pci generic accessors are little-endian", generic_accessors_are_little_endian},
    {"pci fixup table is split by pass", fixup_table_is_split_by_pass},
};
extern const unsigned pci_core_case_count = ARRAY_SIZE(pci_core_cases);

}  // namespace varnu::ktest
