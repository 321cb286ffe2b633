// Boot memory's linear map on the host: a window of host memory (boot_memory.cpp).
#pragma once

namespace varnu {

void* memblock_phys_to_virt(phys_addr_t p);
phys_addr_t memblock_virt_to_phys(const void* v);

}  // namespace varnu
