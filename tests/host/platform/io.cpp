// Host stand-in for device mappings: ordinary zeroed memory, so that code which maps a
// tree node's registers can be run and its mapping size checked.
#include <cstdlib>

#include <host_io.h>
#include <varnu/io.h>

namespace varnu {

void* (*host::ioremap_hook)(unsigned long phys, size_t size);

void* ioremap(unsigned long phys, size_t size)
{
    if (host::ioremap_hook)
        return host::ioremap_hook(phys, size);
    return size ? std::calloc(1, size) : nullptr;
}

void iounmap(volatile void* addr)
{
    // A test that maps its own registers keeps them.
    if (!host::ioremap_hook)
        std::free(const_cast<void*>(addr));
}

}  // namespace varnu

#include <asm/io.h>

namespace varnu {

unsigned long isa_io_base;

}  // namespace varnu
