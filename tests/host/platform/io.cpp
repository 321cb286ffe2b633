// Host stand-in for device mappings: ordinary zeroed memory, so that code which maps a
// tree node's registers can be run and its mapping size checked.
#include <cstdlib>

#include <varnu/io.h>

namespace varnu {

void* ioremap(unsigned long phys, size_t size)
{
    return size ? std::calloc(1, size) : nullptr;
}

void iounmap(volatile void* addr) { std::free(const_cast<void*>(addr)); }

}  // namespace varnu

#include <asm/io.h>

namespace varnu {

unsigned long isa_io_base;

}  // namespace varnu
