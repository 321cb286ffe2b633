// I/O-port numbers for I/O addresses behind hosts that the CPU reaches only through accessors
// of their own (lib/logic_pio.cpp). No such host exists on this platform: the registry stays
// empty, every lookup finds nothing and every translation fails.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct fwnode;

enum logic_pio_flags : unsigned long {
    LOGIC_PIO_INDIRECT = 0,  // reached through a host's accessors
    LOGIC_PIO_CPU_MMIO = 1,  // memory-mapped by the CPU
};

struct logic_pio_hwaddr {
    struct fwnode* fwnode;
    u64 hw_start;
    u64 io_start;
    u64 size;
    unsigned long flags;
};

// The indirect-I/O range registered for the node, or null.
logic_pio_hwaddr* logic_pio_find_range(fwnode* node);
// The port of a host-relative I/O address, or all ones (with the reason in the log).
unsigned long logic_pio_translate(fwnode* node, u64 addr, u64 size);
// The address translation's name for it.
inline unsigned long logic_pio_translate_hwaddr(fwnode* node, u64 addr, u64 size)
{
    return logic_pio_translate(node, addr, size);
}

}  // namespace varnu
