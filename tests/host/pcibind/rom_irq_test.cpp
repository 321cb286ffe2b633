// Expansion ROMs: the walk over the chain of images with its signature checks and its cut at
// the mapping, and the decoder left on or off by what the mapping found. Legacy interrupts:
// the pin routed through the host bridge's hooks into `irq` and the Interrupt Line register.
#include "pcibind_fixture.h"

#include <host_io.h>

#include <varnu/interrupt.h>
#include <varnu/irqdesc.h>
#include <varnu/radix-tree.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// One image of a ROM at `at`: the header signature, the data-structure pointer, and a
// data structure with its signature, length in 512-byte units and last-image bit.
void put_image(std::vector<u8>& rom, size_t at, u16 units, bool last, u32 data_sig = 0x52494350,
               u16 header_sig = 0xaa55, u16 pds_offset = 0x1c)
{
    rom[at] = u8(header_sig);
    rom[at + 1] = u8(header_sig >> 8);
    rom[at + 0x18] = u8(pds_offset);
    rom[at + 0x19] = u8(pds_offset >> 8);
    size_t pds = at + pds_offset;
    if (pds + 24 > rom.size())
        return;
    for (int i = 0; i < 4; i++)
        rom[pds + i] = u8(data_sig >> (8 * i));
    rom[pds + 16] = u8(units);
    rom[pds + 17] = u8(units >> 8);
    rom[pds + 21] = last ? 0x80 : 0;
}

TEST_F(PciBindTest, RomSizeFollowsTheChainOfImages)
{
    pci_dev* dev = new_dev(root, PCI_DEVFN(3, 0), 0x8086, 0x100e);
    struct {
        const char* what;
        void (*build)(std::vector<u8>&);
        size_t size;
        const char* message;
    } cases[] = {
        {"two images, the second last", [](std::vector<u8>& r) { put_image(r, 0, 0x40, false); put_image(r, 0x8000, 0x80, true); },
         0x18000, nullptr},
        {"first bytes not 55 aa", [](std::vector<u8>& r) { put_image(r, 0, 0x40, true, 0x52494350, 0x1234); }, 0,
         "Invalid PCI ROM header signature: expecting 0xaa55, got 0x1234"},
        {"bad data signature", [](std::vector<u8>& r) { put_image(r, 0, 0x40, true, 0x11223344); }, 0,
         "Invalid PCI ROM data signature: expecting 0x52494350, got 0x11223344"},
        {"second image without signature", [](std::vector<u8>& r) { put_image(r, 0, 0x10, false); }, 0x2000,
         "No more image in the PCI ROM"},
        {"zero length ends the walk", [](std::vector<u8>& r) { put_image(r, 0, 0x10, false); put_image(r, 0x2000, 0, false); },
         0x2000, nullptr},
        {"a length past the mapping is cut", [](std::vector<u8>& r) { put_image(r, 0, 0x400, true); }, 0x20000, nullptr},
        {"a data structure past the mapping", [](std::vector<u8>& r) { put_image(r, 0, 0xff, false); put_image(r, 0x1fe00, 1, true, 0x52494350, 0xaa55, 0x1f0); },
         0x1fe00, nullptr},
    };
    for (auto& c : cases) {
        test_log.clear();
        std::vector<u8> rom(0x20000);
        c.build(rom);
        EXPECT_EQ(pci_get_rom_size(dev, rom.data(), rom.size()), c.size) << c.what;
        if (c.message)
            EXPECT_TRUE(logged(c.message)) << c.what << ": " << test_log;
    }
    // Mappings that end inside or before a data structure are not read past their end (ASan
    // watches): the pointer is checked before it is followed.
    std::vector<u8> tiny(0x1c + 8);
    put_image(tiny, 0, 1, true);
    EXPECT_EQ(pci_get_rom_size(dev, tiny.data(), tiny.size()), 0u);
    std::vector<u8> short_map(0x146);
    put_image(short_map, 0, 1, true, 0x52494350, 0xaa55, 0x1f0);
    EXPECT_EQ(pci_get_rom_size(dev, short_map.data(), short_map.size()), 0u);
}

std::vector<u8>* rom_bytes;
void* map_rom_bytes(unsigned long, size_t size) { return size <= rom_bytes->size() ? rom_bytes->data() : nullptr; }

TEST_F(PciBindTest, MappingTheRomLeavesTheDecoderAsTheImagesDeserve)
{
    pci_dev* dev = new_dev(root, PCI_DEVFN(3, 0), 0x8086, 0x100e);
    model.rom(*model.find(0, PCI_DEVFN(3, 0)), 0x20000);
    struct resource parent = {};
    struct resource& res = dev->resource[PCI_ROM_RESOURCE];
    auto rom_bar = [&] {
        const u8* b = cfg(root, PCI_DEVFN(3, 0)) + pcicfg::rom_address;
        return u32(b[0] | b[1] << 8 | b[2] << 16 | u32(b[3]) << 24);
    };
    struct {
        const char* what;
        bool good;
        unsigned long extra_flags;
        bool enabled_after;  // after the mapping (for a good ROM) or its failure
    } cases[] = {
        {"good ROM", true, 0, true},
        {"bad ROM", false, 0, false},
        {"bad ROM that must stay enabled", false, IORESOURCE_ROM_ENABLE, true},
    };
    for (auto& c : cases) {
        std::vector<u8> bytes(0x20000);
        if (c.good) {
            put_image(bytes, 0, 0x40, false);
            put_image(bytes, 0x8000, 0x80, true);
        }
        rom_bytes = &bytes;
        host::ioremap_hook = map_rom_bytes;
        res = {};
        res.start = 0xc0020000;
        res.end = 0xc003ffff;
        res.flags = IORESOURCE_MEM | c.extra_flags;
        res.parent = &parent;  // assigned already
        // Bits 10..1 of the BAR stay; the address and the enable bit are ours.
        cfg(root, PCI_DEVFN(3, 0))[pcicfg::rom_address] = 0x06;
        size_t size = 0;
        void __iomem* rom = pci_map_rom(dev, &size);
        EXPECT_EQ(rom != nullptr, c.good) << c.what;
        if (c.good) {
            EXPECT_EQ(size, 0x18000u) << c.what;
            EXPECT_EQ(rom_bar(), 0xc0020000u | 0x06 | pcicfg::rom_enable) << c.what;
            pci_unmap_rom(dev, rom);
            EXPECT_EQ(rom_bar() & pcicfg::rom_enable, 0u) << "unmapping turns the decoder off";
        } else {
            EXPECT_EQ((rom_bar() & pcicfg::rom_enable) != 0, c.enabled_after) << c.what;
        }
        host::ioremap_hook = nullptr;
    }
    res = {};
    size_t size = 1;
    EXPECT_EQ(pci_map_rom(dev, &size), nullptr) << "no ROM resource: nothing assigned, nothing mapped";
    // The failed assignment left the resource marked unset; a ROM of no kind at all is refused.
    res = {};
    EXPECT_EQ(pci_enable_rom(dev), -1);
    // A shadow copy is not behind the decoder: enabling writes nothing.
    res.flags = IORESOURCE_MEM | IORESOURCE_ROM_SHADOW;
    std::memset(cfg(root, PCI_DEVFN(3, 0)) + pcicfg::rom_address, 0, 4);
    EXPECT_EQ(pci_enable_rom(dev), 0);
    EXPECT_EQ(rom_bar(), 0u);
    res = {};
}

// The host bridge's hooks as a board supplies them, recording what they were asked.
struct irq_hooks {
    int map_result = 0;
    u8 seen_slot = 0, seen_pin = 0;
};
irq_hooks* hooks;

u8 swizzle_to_slot(pci_dev* dev, u8* pin)
{
    *pin = u8(*pin + 1 > 4 ? 1 : *pin + 1);  // a bridge's rewrite of the pin
    return u8(PCI_SLOT(dev->devfn));
}
int map_irq(const pci_dev*, u8 slot, u8 pin)
{
    hooks->seen_slot = slot;
    hooks->seen_pin = pin;
    return hooks->map_result;
}

TEST_F(PciBindTest, LegacyInterruptFollowsTheHostBridgeHooks)
{
    irq_hooks h;
    hooks = &h;
    pci_dev* dev = new_dev(root, PCI_DEVFN(0x11, 0), 0x1af4, 0x1000);
    u8* regs = cfg(root, PCI_DEVFN(0x11, 0));
    struct {
        const char* what;
        bool swizzle;
        u8 pin;
        int map_result;
        u8 slot, routed_pin;  // what the map hook saw
        u32 irq;
    } cases[] = {
        {"INTA with a swizzle", true, 1, 17, 0x11, 2, 17},
        {"no swizzle: slot 0xff", false, 2, 18, 0xff, 2, 18},
        {"a pin above 4 counts as INTA", false, 7, 19, 0xff, 1, 19},
        {"-1 from the map is no interrupt", false, 1, -1, 0xff, 1, 0},
        {"no pin", false, 0, 33, 0, 0, 0},
    };
    for (auto& c : cases) {
        h = {};
        h.map_result = c.map_result;
        host->irq_map_hook = map_irq;
        host->irq_swizzle_hook = c.swizzle ? swizzle_to_slot : nullptr;
        regs[pcicfg::interrupt_pin] = c.pin;
        regs[pcicfg::interrupt_line] = 0xaa;
        dev->irq = 99;
        pci_assign_legacy_irq(dev);
        EXPECT_EQ(dev->irq, c.irq) << c.what;
        EXPECT_EQ(regs[pcicfg::interrupt_line], c.irq) << c.what;
        EXPECT_EQ(h.seen_slot, c.slot) << c.what;
        EXPECT_EQ(h.seen_pin, c.routed_pin) << c.what;
    }
    // Without a map hook nothing is touched.
    host->irq_map_hook = nullptr;
    dev->irq = 99;
    regs[pcicfg::interrupt_line] = 0xaa;
    pci_assign_legacy_irq(dev);
    EXPECT_EQ(dev->irq, 99u);
    EXPECT_EQ(regs[pcicfg::interrupt_line], 0xaa);
    hooks = nullptr;
}

irqreturn_t quiet_handler(int, void*) { return IRQ_UNCLAIMED; }

TEST_F(PciBindTest, RequestedInterruptIsTheSharedLineWithTheFormattedName)
{
    expect_warning = true;
    static bool started;
    if (!started) {
        radix_tree_cache_init();
        irq_desc_boot_init();
        started = true;
    }
    irq_chip chip{};
    chip.name = "pcitest";
    chip.irq_mask = [](irq_data*) {};
    chip.irq_unmask = [](irq_data*) {};
    local_irq_disable();
    int n = irq_alloc_descs(-1, 100, 1, 0);
    ASSERT_GE(n, 100);
    irq_set_chip_and_handler_name(unsigned(n), &chip, handle_simple_irq, "test");
    irq_clear_status_flags(unsigned(n), IRQ_NOREQUEST);

    pci_dev* dev = new_dev(root, PCI_DEVFN(1, 0), 0x1af4, 0x1000);
    dev->irq = u32(n);
    int cookie;
    ASSERT_EQ(pci_request_irq(dev, 0, quiet_handler, nullptr, &cookie, "nic-%d", 3), 0);
    irq_action* action = irq_to_desc(unsigned(n))->action;
    ASSERT_NE(action, nullptr);
    EXPECT_STREQ(action->name, "nic-3");
    EXPECT_TRUE(action->flags & IRQA_SHARED) << "a function's INTx line may be shared";
    pci_free_irq(dev, 0, &cookie);  // frees the name too: the leak checker sees it
    EXPECT_EQ(irq_to_desc(unsigned(n))->action, nullptr);

    // Other vectors need MSI, which this system does not build.
    EXPECT_EQ(pci_request_irq(dev, 1, quiet_handler, nullptr, &cookie, "q%d", 1), -EINVAL);
    EXPECT_TRUE(logged("WARNING"));
    irq_free_desc(unsigned(n));
    local_irq_enable();
}

TEST_F(PciBindTest, LostInterruptNamesTheRoutingAtFault)
{
    expect_warning = true;
    pci_dev* bridge = new_dev(root, PCI_DEVFN(2, 0), 0x1b36, 0x0001);
    pci_bus* below = new_bus(root, bridge, 1);
    pci_dev* dev = new_dev(below, PCI_DEVFN(0, 0), 0x1af4, 0x1000);
    struct {
        bool msi, msix;
        int result;
        const char* reason;
    } cases[] = {{false, true, 2, "MSIX routing failure"}, {true, false, 1, "MSI routing failure"},
                 {false, false, 0, "unknown cause (not MSI or ACPI)"}};
    for (auto& c : cases) {
        test_log.clear();
        dev->msi_on = c.msi;
        dev->msix_on = c.msix;
        EXPECT_EQ(pci_lost_interrupt(dev), c.result);
        EXPECT_TRUE(logged("Potentially misrouted IRQ (Bridge 0000:00:02.0 1b36:0001)")) << test_log;
        EXPECT_TRUE(logged(c.reason)) << test_log;
        EXPECT_TRUE(logged("WARNING")) << test_log;
    }
}

}  // namespace
