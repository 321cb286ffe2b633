// I/O-port numbers for I/O addresses behind bridges.
//
// PLACEHOLDER until the PCI core and the indirect-I/O registry are built; they own these
// calls (lib/logic_pio_placeholder.cpp stands in). No indirect-I/O host is ever registered on
// this platform, and until the PCI host bridges register their I/O windows no CPU address
// has a port number.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct fwnode_handle;

enum logic_pio_flags : unsigned long {
    LOGIC_PIO_INDIRECT = 0,  // reached through a host's accessors
    LOGIC_PIO_CPU_MMIO = 1,  // memory-mapped by the CPU
};

struct logic_pio_hwaddr {
    fwnode_handle* fwnode;
    u64 hw_start;
    u64 io_start;
    u64 size;
    unsigned long flags;
};

// The indirect-I/O range registered for the node, or null.
logic_pio_hwaddr* logic_pio_find_range(fwnode_handle* fwnode);
// The port of a host-relative I/O address, or all ones.
unsigned long logic_pio_translate_hwaddr(fwnode_handle* fwnode, u64 addr, u64 size);
// The port number of a CPU address inside a host bridge's I/O window, or all ones.
unsigned long pci_address_to_pio(u64 address);
// Registers a host bridge's I/O range before its ports are used; nothing to do here.
int pci_register_io_range(fwnode_handle* fwnode, u64 addr, u64 size);

}  // namespace varnu
