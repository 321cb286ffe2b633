// Device memory mappings. The architecture provides them (arch/powerpc/mm); in the host build
// the test platform stands in with ordinary memory.
#pragma once

#include <varnu/types.h>

namespace varnu {

// An uncached kernel mapping of `size` bytes at physical `phys`, or null.
void* ioremap(unsigned long phys, size_t size);
void iounmap(volatile void* addr);

}  // namespace varnu
