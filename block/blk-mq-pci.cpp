// Queue maps from PCI interrupt vectors.
#include <varnu/blk-mq-pci.h>

#include <varnu/cpumask.h>
#include <varnu/export.h>
#include <varnu/pci.h>

namespace varnu {

namespace {

// Without message-signalled interrupts every vector may fire on any possible CPU.
unsigned long pci_vector_affinity(pci_dev*, int) { return __cpu_possible_mask; }

}  // namespace

int blk_mq_pci_map_queues(blk_mq_cpu_map* map, pci_dev* pdev, int offset)
{
    for (unsigned queue = 0; queue < map->nr_queues; queue++) {
        unsigned long mask = pci_vector_affinity(pdev, int(queue) + offset);
        for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
            if (mask & (1ul << cpu))
                map->mq_map[cpu] = map->queue_offset + queue;
    }
    return 0;
}
EXPORT_SYMBOL(blk_mq_pci_map_queues);

}  // namespace varnu
