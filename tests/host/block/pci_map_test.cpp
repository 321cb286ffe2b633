// The CPU-to-queue map of a PCI device with one vector per hardware queue, on a fake device:
// every vector's affinity is the possible CPUs (CPU 0 alone), so CPU 0 ends on the map's last
// queue, and a map without queues is left alone.
#include <gtest/gtest.h>

#include <varnu/blk-mq-pci.h>
#include <varnu/pci.h>

namespace varnu {
namespace {

struct pci_map_case {
    unsigned nr_queues;
    unsigned queue_offset;
    int vector_offset;
    unsigned cpu0;  // CPU 0's entry afterwards
};

TEST(PciQueueMap, CpuZeroTakesTheLastQueueOfTheMap)
{
    const pci_map_case cases[] = {
        {1, 0, 0, 0},
        {3, 2, 0, 4},
        {3, 2, 5, 4},   // the vector offset does not move the queue numbers
        {0, 7, 0, 99},  // no queues: untouched
    };
    for (const pci_map_case& c : cases) {
        pci_dev dev{};
        unsigned table[4] = {99, 99, 99, 99};
        blk_mq_cpu_map map = {table, c.nr_queues, c.queue_offset};
        EXPECT_EQ(blk_mq_pci_map_queues(&map, &dev, c.vector_offset), 0);
        EXPECT_EQ(table[0], c.cpu0) << c.nr_queues << " queues from " << c.queue_offset;
        EXPECT_EQ(table[1], 99u) << "only possible CPUs are mapped";
    }
}

}  // namespace
}  // namespace varnu
