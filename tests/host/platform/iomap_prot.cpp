// Host stand-in for mapping physical ranges with a given protection: a "physical" address
// inside the page arena is the arena byte at that offset, so that code mapping a frame it
// found in a user page table reaches the same bytes as the page's own address. Device-memory
// copies are plain memory copies.
#include <cstring>

#include <asm/iostring.h>
#include <asm/mmu.h>
#include <host_pages.h>

namespace varnu {

void* ioremap_prot(unsigned long phys, size_t size, unsigned long flags)
{
    constexpr unsigned long arena_bytes = host::ARENA_PAGES * 4096ul;
    if (!size || phys >= arena_bytes || size > arena_bytes - phys)
        return nullptr;
    return host::page_arena() + phys;
}

// Write-combining and write-through mappings of arena frames: the same bytes.
void* ioremap_wc(unsigned long phys, size_t size) { return ioremap_prot(phys, size, 0); }
void* ioremap_wt(unsigned long phys, size_t size) { return ioremap_prot(phys, size, 0); }

void _memcpy_fromio(void* dst, const volatile void __iomem* src, size_t n)
{
    std::memcpy(dst, const_cast<const void*>(src), n);
}

void _memcpy_toio(volatile void __iomem* dst, const void* src, size_t n)
{
    std::memcpy(const_cast<void*>(dst), src, n);
}

void _memset_io(volatile void __iomem* addr, int c, size_t n) { std::memset(const_cast<void*>(addr), c, n); }

}  // namespace varnu
