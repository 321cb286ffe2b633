// Expansion ROMs: turning the ROM decoder on and off, and mapping the ROM with its true size,
// the chain of images it holds. The images come from the card: every signature and length is
// checked against the mapping before it is followed.
#include <varnu/io.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>

#include <asm/io.h>

namespace varnu {

namespace {

constexpr u16 rom_image_signature = 0xaa55;
constexpr u32 rom_data_signature = 0x52494350;  // "PCIR"
constexpr size_t rom_data_length = 24;          // the data structure's fixed part

// ROM images are little-endian and their pointers need not be aligned: read bytewise.
u16 rom_le16(const u8 __iomem* p) { return u16(ioread8(p) | (ioread8(p + 1) << 8)); }
u32 rom_le32(const u8 __iomem* p) { return rom_le16(p) | (u32(rom_le16(p + 2)) << 16); }

}  // namespace

int pci_enable_rom(pci_dev* dev)
{
    struct resource* res = &dev->resource[PCI_ROM_RESOURCE];
    if (!res->flags)
        return -1;
    // A shadow copy lives in RAM: the decoder is not involved.
    if (res->flags & IORESOURCE_ROM_SHADOW)
        return 0;
    pci_bus_addr_range region;
    pcibios_resource_to_bus(dev->bus, &region, res);
    u32 bar = 0;
    pci_read_config_dword(dev, dev->rom_bar_offset, &bar);
    bar &= ~pcicfg::rom_address_mask;
    bar |= u32(region.start) | pcicfg::rom_enable;
    pci_write_config_dword(dev, dev->rom_bar_offset, bar);
    return 0;
}

void pci_disable_rom(pci_dev* dev)
{
    if (dev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW)
        return;
    u32 bar = 0;
    pci_read_config_dword(dev, dev->rom_bar_offset, &bar);
    pci_write_config_dword(dev, dev->rom_bar_offset, bar & ~pcicfg::rom_enable);
}

size_t pci_get_rom_size(pci_dev* dev, void __iomem* rom, size_t size)
{
    const u8 __iomem* start = static_cast<const u8 __iomem*>(rom);
    const u8 __iomem* image = start;
    const u8 __iomem* end = start + size;
    if (size < 2)
        return 0;
    u16 sig = rom_le16(image);
    if (sig != rom_image_signature) {
        dev_info(&dev->dev, "Invalid PCI ROM header signature: expecting 0xaa55, got %#06x\n", sig);
        return 0;
    }
    for (;;) {
        if (size_t(end - image) < 0x1a)
            break;
        // Offsets, not pointers: a data structure past the mapping must not form a pointer.
        size_t pds_offset = rom_le16(image + 0x18);
        size_t left = size_t(end - image);
        if (pds_offset > left || left - pds_offset < rom_data_length)
            break;
        const u8 __iomem* pds = image + pds_offset;
        u32 dsig = rom_le32(pds);
        if (dsig != rom_data_signature) {
            dev_info(&dev->dev, "Invalid PCI ROM data signature: expecting 0x52494350, got %#010x\n", dsig);
            break;
        }
        bool last = ioread8(pds + 21) & 0x80;
        size_t length = rom_le16(pds + 16);
        if (length * 512 >= left) {
            image = end;
            break;
        }
        image += length * 512;
        if (last || !length)
            break;
        if (size_t(end - image) < 2 || rom_le16(image) != rom_image_signature) {
            dev_info(&dev->dev, "No more image in the PCI ROM\n");
            break;
        }
    }
    return size_t(image - start);
}

void __iomem* pci_map_rom(pci_dev* dev, size_t* size)
{
    struct resource* res = &dev->resource[PCI_ROM_RESOURCE];
    if (!res->parent && pci_assign_resource(dev, PCI_ROM_RESOURCE))
        return nullptr;
    resource_size_t start = res->start;
    *size = pci_resource_len(dev, PCI_ROM_RESOURCE);
    if (!*size)
        return nullptr;
    if (pci_enable_rom(dev))
        return nullptr;
    void __iomem* rom = ioremap(start, *size);
    if (rom) {
        *size = pci_get_rom_size(dev, rom, *size);
        if (*size)
            return rom;
        iounmap(rom);
    }
    if (!(res->flags & IORESOURCE_ROM_ENABLE))
        pci_disable_rom(dev);
    return nullptr;
}

void pci_unmap_rom(pci_dev* dev, void __iomem* rom)
{
    iounmap(rom);
    if (!(dev->resource[PCI_ROM_RESOURCE].flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW)))
        pci_disable_rom(dev);
}

}  // namespace varnu
