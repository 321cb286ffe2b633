// The MPIC's register access: the controller's windows mapped and read or written in the byte
// order its tree node gives. A file of its own so that the driver's host tests can run the
// driver over a register model of theirs.
#include "mpic.h"

#include <asm/io.h>
#include <varnu/io.h>

namespace varnu {

void* mpic_io_map(phys_addr_t phys, u32 size)
{
    return ioremap(phys, size);
}

void mpic_io_unmap(void* addr)
{
    iounmap(addr);
}

u32 mpic_io_read(const volatile void* addr, bool big_endian)
{
    return big_endian ? ioread32be(addr) : ioread32(addr);
}

void mpic_io_write(volatile void* addr, u32 value, bool big_endian)
{
    if (big_endian)
        iowrite32be(value, addr);
    else
        iowrite32(value, addr);
}

}  // namespace varnu
