// Configuration access through an address/data register pair (indirect_pci.cpp), as the SoC's
// PCI and PCI Express controllers provide it. The hose's `config_flags` select the variant.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct pci_bus;
struct pci_hose;
struct pci_config_ops;

// `config_flags`
constexpr u32 INDIRECT_SET_CFG_TYPE = 0x1;          // type-1 cycles beyond the first bus
constexpr u32 INDIRECT_EXT_REG = 0x2;               // register bits 8-11 to address bits 24-27
constexpr u32 INDIRECT_SUPPRESS_PRIMARY_BUS = 0x4;  // register 0x18 of the first bus: low byte 0
constexpr u32 INDIRECT_NO_LINK = 0x8;               // only devfn 0 of the first bus answers
constexpr u32 INDIRECT_BIG_ENDIAN = 0x10;           // the address word is big-endian
constexpr u32 INDIRECT_BROKEN_MRM = 0x20;           // register 0x0c always written 0
constexpr u32 INDIRECT_FSL_CFG_REG_LINK = 0x40;     // the link state is read in config space

extern pci_config_ops indirect_config_ops;

// Maps the page of the address register and, when it lies elsewhere, that of the data
// register; installs `indirect_config_ops` and the flags. 0, or -ENOMEM with nothing mapped.
[[nodiscard]] int indirect_config_setup(pci_hose* hose, phys_addr_t cfg_addr, phys_addr_t cfg_data, u32 flags);
// Undoes the mappings of indirect_config_setup.
void indirect_config_unmap(pci_hose* hose);

// A status (PCI_STATUS_*). The caller holds the configuration lock and gives an aligned
// offset and a length of 1, 2 or 4.
int indirect_config_read_raw(pci_hose* hose, u32 bus_number, u32 devfn, int offset, int len, u32* val);
int indirect_config_read(pci_bus* bus, unsigned int devfn, int offset, int len, u32* val);
int indirect_config_write(pci_bus* bus, unsigned int devfn, int offset, int len, u32 val);

}  // namespace varnu
