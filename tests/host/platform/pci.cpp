// Host stand-in for the architecture's PCI glue (arch/powerpc/kernel/pci-common.cpp): the host
// has no host bridge, so no CPU address has a port number, every bus is in domain 0, and the
// hooks the core calls back into do the neutral thing (windows read from the bridge, no
// controller preferences). The folder that tests the glue itself links the real sources.
#include <asm/io.h>
#include <varnu/errno.h>
#include <varnu/io.h>
#include <varnu/pci.h>

namespace varnu {

void pci_iounmap(pci_dev* dev, void __iomem* addr)
{
    iounmap(addr);
}

unsigned long pci_address_to_pio(u64 address)
{
    return ~0ul;
}

int pci_domain_nr(const pci_bus* bus) { return 0; }
of_node* pcibios_host_bridge_of_node(const pci_bus* bus) { return nullptr; }
int pci_proc_domain_shown(const pci_bus* bus) { return 0; }
void pcibios_fixup_bus(pci_bus* bus) { pci_bridge_read_windows(bus); }
void pci_fixup_cardbus(pci_bus* bus) {}
int pcibios_add_device_setup(pci_dev* dev) { return 0; }
int pcibios_enable_device_resources(pci_dev* dev, int mask) { return pci_enable_bar_decoding(dev, mask); }
void pcibios_disable_device_hook(pci_dev* dev) {}
void pcibios_set_master_noop(pci_dev* dev) {}
resource_size_t pcibios_bridge_window_alignment(pci_bus* bus, unsigned long type) { return 1; }
void pcibios_bridge_setup_hook(pci_bus* bus, unsigned long type) {}
int pcibios_secondary_bus_reset(pci_dev* bridge) { return -ENOTTY; }
unsigned long pcibios_machine_default_alignment() { return 0; }
void pcibios_machine_bus_add_device(pci_dev* dev) {}
int pcibios_root_bridge_prepare_hook(pci_host_bridge* bridge) { return 0; }
resource_size_t pcibios_align_resource(void* dev, const resource* res, resource_size_t size, resource_size_t align)
{
    return res->start;
}
void pcibios_finish_adding_to_bus(pci_bus* bus) {}
void pcibios_claim_one_bus(pci_bus* bus) {}
void pci_resource_to_user_range(const pci_dev* dev, int bar, const resource* res, resource_size_t* start,
                                resource_size_t* end)
{
    *start = res->start;
    *end = res->end;
}
int pcibios_io_bar_mmap_offset(pci_dev* dev, int bar, vm_area_struct* vma) { return -EINVAL; }
int pcibios_legacy_port_read(pci_bus* bus, s64 port, u32* val, size_t size) { return -ENXIO; }
int pcibios_legacy_port_write(pci_bus* bus, s64 port, u32 val, size_t size) { return -ENXIO; }
int pcibios_legacy_space_mmap(pci_bus* bus, vm_area_struct* vma, pci_legacy_space kind) { return -ENXIO; }

}  // namespace varnu
