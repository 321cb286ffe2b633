// The kernel addresses of page frames. There is no high memory: every frame is mapped at
// KERNELBASE (0xC0000000) plus its physical address. Included by <varnu/mm_types.h> once
// page_to_pfn and pfn_to_page exist.
#pragma once

namespace varnu {

inline void* page_address(const page* p)
{
    return reinterpret_cast<void*>(0xC0000000ul + (page_to_pfn(p) << PAGE_SHIFT));
}
// True for an address in the linear map of RAM (computed in 32 bits: an address below
// KERNELBASE wraps to a frame number far above max_mapnr).
inline bool kernel_linear_address(const void* addr)
{
    return ((reinterpret_cast<unsigned long>(addr) - 0xC0000000ul) >> PAGE_SHIFT) < max_mapnr;
}
inline page* virt_to_page(const void* addr)
{
    return pfn_to_page((reinterpret_cast<unsigned long>(addr) - 0xC0000000ul) >> PAGE_SHIFT);
}

}  // namespace varnu
