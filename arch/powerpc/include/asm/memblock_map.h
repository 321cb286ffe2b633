// Boot memory's linear map: physical p at virtual p + KERNELBASE (0xC0000000).
#pragma once

#include <stdint.h>

namespace varnu {

inline void* memblock_phys_to_virt(phys_addr_t p) { return reinterpret_cast<void*>(uintptr_t(p) + 0xc0000000u); }
inline phys_addr_t memblock_virt_to_phys(const void* v) { return phys_addr_t(uintptr_t(v) - 0xc0000000u); }

}  // namespace varnu
