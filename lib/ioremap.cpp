// The kernel page-table filler behind the architecture's ioremap: consecutive frames of a
// device window at consecutive pages of kernel virtual space.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/io.h>
#include <varnu/vmalloc.h>

namespace varnu {

int ioremap_map_range(unsigned long start, unsigned long end, phys_addr_t phys, u32 prot)
{
    BUG_ON(start >= end);
    u32 frame = phys >> 12;
    return kernel_ptes_fill(start, end, [&](unsigned long addr, kpte_t* pte) {
        BUG_ON(*pte != 0);
        kernel_pte_set(addr, pte, kpte_t(frame++ << 12) | prot);
        return 0;
    });
}

}  // namespace varnu
