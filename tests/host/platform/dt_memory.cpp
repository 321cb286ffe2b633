// The architecture's registration of the memory the device tree describes: on the host the
// range below 4 GB goes straight to the boot-memory lists.
#include <varnu/kernel.h>
#include <varnu/memblock.h>
#include <varnu/of_fdt.h>
#include <varnu/printk.h>

namespace varnu {

void dt_add_memory_range(u64 base, u64 size)
{
    if (base >= (u64(1) << 32))
        return;
    u64 end = min<u64>(base + size, u64(1) << 32);
    if (memblock_add(phys_addr_t(base), phys_addr_t(end - base)))
        printk(KERN_ERR "OF: fdt: failed to add memory 0x%08llx\n", static_cast<unsigned long long>(base));
}

}  // namespace varnu
