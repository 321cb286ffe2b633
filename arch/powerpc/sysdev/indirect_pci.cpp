// Configuration access through an address and a data register: the address word names the
// bus, device, function and register, the data register then carries the cycle. The address
// register's byte order is the controller's (a flag says which); the data register always
// carries the bytes as they are on the PCI bus, that is little-endian.
//
// Every caller holds the PCI core's configuration lock: the address write and the data
// access that follows it must not be split by another cycle.
#include "indirect_pci.h"

#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/pci-bridge.h>
#include <varnu/errno.h>
#include <varnu/io.h>
#include <varnu/pci.h>

namespace varnu {

pci_config_ops indirect_config_ops = {
    .add_bus = nullptr,
    .remove_bus = nullptr,
    .map_bus = nullptr,
    .read = indirect_config_read,
    .write = indirect_config_write,
};

namespace {

constexpr u32 CONFIG_ENABLE = 0x80000000;
constexpr int PRIMARY_BUS_REGISTER = 0x18;
constexpr int CACHE_LINE_SIZE_REGISTER = 0x0c;
constexpr unsigned long PAGE_MASK_4K = 0xfff;

// Every bus below a hose carries it from its creation; the look-up is for one that does not.
pci_hose* hose_of(pci_bus* bus)
{
    if (void* hose = bus->host_data)
        return static_cast<pci_hose*>(hose);
    return pci_bus_to_hose(bus);
}

// Selects the register for the next data access, or answers that nothing is there.
int config_address_set(pci_hose* hose, u32 bus_number, u32 devfn, int offset)
{
    if ((hose->config_flags & INDIRECT_NO_LINK) && (int(bus_number) != hose->bus_first || devfn != 0))
        return PCI_STATUS_DEVICE_NOT_FOUND;
    if (ppc_md.pci_device_excluded && ppc_md.pci_device_excluded(hose, u8(bus_number), u8(devfn)))
        return PCI_STATUS_DEVICE_NOT_FOUND;
    u32 bus = int(bus_number) == hose->bus_first ? u32(hose->bus_self) : bus_number;
    u32 reg = u32(offset) & 0xfc;
    if (hose->config_flags & INDIRECT_EXT_REG)
        reg |= (u32(offset) & 0xf00) << 16;
    u32 word = CONFIG_ENABLE | (bus & 0xff) << 16 | (devfn & 0xff) << 8 | reg;
    if ((hose->config_flags & INDIRECT_SET_CFG_TYPE) && int(bus_number) != hose->bus_first)
        word |= 1;
    if (hose->config_flags & INDIRECT_BIG_ENDIAN)
        iowrite32be(word, hose->config_addr_reg);
    else
        iowrite32(word, hose->config_addr_reg);
    return PCI_STATUS_SUCCESS;
}

}  // namespace

namespace {

// Inlined into both entries: every scan and set-up step is a run of these.
__always_inline int config_read(pci_hose* hose, u32 bus_number, u32 devfn, int offset, int len, u32* val)
{
    int status = config_address_set(hose, bus_number, devfn, offset);
    if (status != PCI_STATUS_SUCCESS)
        return status;
    volatile u8 __iomem* data = static_cast<volatile u8 __iomem*>(hose->config_data_reg) + (offset & 3);
    switch (len) {
    case 1:
        *val = ioread8(data);
        break;
    case 2:
        *val = ioread16(data);
        break;
    default:
        *val = ioread32(data);
        break;
    }
    return PCI_STATUS_SUCCESS;
}

}  // namespace

int indirect_config_read_raw(pci_hose* hose, u32 bus_number, u32 devfn, int offset, int len, u32* val)
{
    return config_read(hose, bus_number, devfn, offset, len, val);
}

int indirect_config_read(pci_bus* bus, unsigned int devfn, int offset, int len, u32* val)
{
    return config_read(hose_of(bus), bus->number, devfn, offset, len, val);
}

int indirect_config_write(pci_bus* bus, unsigned int devfn, int offset, int len, u32 val)
{
    pci_hose* hose = hose_of(bus);
    int status = config_address_set(hose, bus->number, devfn, offset);
    if (status != PCI_STATUS_SUCCESS)
        return status;
    // A controller that numbers its own bus must not see the primary bus number rewritten.
    if ((hose->config_flags & INDIRECT_SUPPRESS_PRIMARY_BUS) && offset == PRIMARY_BUS_REGISTER &&
        int(bus->number) == hose->bus_first)
        val &= 0xffffff00;
    // Controllers whose memory-read-multiple is broken must never have a cache line size.
    if ((hose->config_flags & INDIRECT_BROKEN_MRM) && offset == CACHE_LINE_SIZE_REGISTER)
        val = 0;
    volatile u8 __iomem* data = static_cast<volatile u8 __iomem*>(hose->config_data_reg) + (offset & 3);
    switch (len) {
    case 1:
        iowrite8(u8(val), data);
        break;
    case 2:
        iowrite16(u16(val), data);
        break;
    default:
        iowrite32(val, data);
        break;
    }
    return PCI_STATUS_SUCCESS;
}

int indirect_config_setup(pci_hose* hose, phys_addr_t cfg_addr, phys_addr_t cfg_data, u32 flags)
{
    phys_addr_t addr_page = cfg_addr & ~PAGE_MASK_4K;
    phys_addr_t data_page = cfg_data & ~PAGE_MASK_4K;
    auto* mapping = static_cast<u8*>(ioremap(addr_page, PAGE_MASK_4K + 1));
    if (!mapping)
        return -ENOMEM;
    hose->config_addr_reg = mapping + (cfg_addr & PAGE_MASK_4K);
    if (data_page != addr_page) {
        mapping = static_cast<u8*>(ioremap(data_page, PAGE_MASK_4K + 1));
        if (!mapping) {
            iounmap(static_cast<u8*>(hose->config_addr_reg) - (cfg_addr & PAGE_MASK_4K));
            hose->config_addr_reg = nullptr;
            return -ENOMEM;
        }
    }
    hose->config_data_reg = mapping + (cfg_data & PAGE_MASK_4K);
    hose->ops = &indirect_config_ops;
    hose->config_flags = flags;
    return 0;
}

void indirect_config_unmap(pci_hose* hose)
{
    auto addr = reinterpret_cast<unsigned long>(hose->config_addr_reg);
    auto data = reinterpret_cast<unsigned long>(hose->config_data_reg);
    if (data && (data & ~PAGE_MASK_4K) != (addr & ~PAGE_MASK_4K))
        iounmap(reinterpret_cast<void*>(data & ~PAGE_MASK_4K));
    if (addr)
        iounmap(reinterpret_cast<void*>(addr & ~PAGE_MASK_4K));
    hose->config_addr_reg = nullptr;
    hose->config_data_reg = nullptr;
}

}  // namespace varnu
