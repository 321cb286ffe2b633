// The registry of indirect-I/O ranges: hosts whose I/O space the CPU reaches through the
// host's own accessors, each with the port numbers it was given. Nothing on this platform
// registers one, so the list stays empty; the lookups keep their meaning for the address
// translation that asks them.
#include <varnu/list.h>
#include <varnu/logic_pio.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

struct logic_pio_range {
    list_head list;
    logic_pio_hwaddr range;
};

constinit list_head io_range_list = list_head_init(io_range_list);

}  // namespace

logic_pio_hwaddr* logic_pio_find_range(fwnode* node)
{
    for (logic_pio_range* r : list_entries(&io_range_list, &logic_pio_range::list))
        if (r->range.fwnode == node)
            return &r->range;
    return nullptr;
}

unsigned long logic_pio_translate(fwnode* node, u64 addr, u64 size)
{
    logic_pio_hwaddr* range = logic_pio_find_range(node);
    if (!range || range->flags == LOGIC_PIO_CPU_MMIO) {
        pr_err("LOGIC PIO: IO range not found or invalid\n");
        return ~0ul;
    }
    if (range->size < size) {
        // Physical addresses and sizes are 32 bits on this machine.
        phys_addr_t want = phys_addr_t(size), have = phys_addr_t(range->size);
        pr_err("LOGIC PIO: resource size %pa cannot fit in IO range size %pa\n", &want, &have);
        return ~0ul;
    }
    return static_cast<unsigned long>(addr - range->hw_start + range->io_start);
}

}  // namespace varnu
