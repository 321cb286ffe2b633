// The memory summary of failure reports: the free-area report and the page totals.
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/printk.h>

namespace varnu {

void memory_summary_show(unsigned filter, nodemask_t* nodemask)
{
    printk("Mem-Info:\n");
    memory_free_areas_show(filter, nodemask);
    unsigned long total = 0, reserved = 0;
    for (pgdat* node = pgdat_first_online(); node; node = pgdat_next_online(node)) {
        for (zone& z : node->node_zones) {
            if (!populated_zone(&z))
                continue;
            total += z.pages_present;
            reserved += z.pages_present - zone_managed_pages(&z);
        }
    }
    printk("%lu pages RAM\n", total);
    printk("%lu pages HighMem/MovableOnly\n", 0ul);
    printk("%lu pages reserved\n", reserved);
}

}  // namespace varnu
