// The CPU-to-queue map of a PCI device with one interrupt vector per hardware queue.
#pragma once

#include <varnu/blk-mq.h>

namespace varnu {

struct pci_dev;

// Each CPU submits on the queue whose vector's interrupt it receives; returns 0.
int blk_mq_pci_map_queues(blk_mq_cpu_map* map, pci_dev* pdev, int offset);

}  // namespace varnu
