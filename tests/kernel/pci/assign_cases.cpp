// PCI window sizing, assignment and slots on the running board: a hand-built tree (a root bus
// of its own, a bridge with a 64-bit prefetchable window and one function behind it) sized and
// placed by the whole-tree pass with the e500's 32-bit arithmetic, and a slot object made,
// read through sysfs and destroyed on the first root bus the scan found.
#include "../ktest.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

#include "../sysfs_probe.h"

namespace varnu::ktest {

namespace {

// Configuration space of the two hand-built functions, one per bus: bytes that read back
// what was written.
u8 cfg_space[2][256];

int cfg_read(pci_bus* bus, unsigned int devfn, int where, int size, u32* val)
{
    u32 v = 0;
    for (int i = size - 1; i >= 0; i--)
        v = v << 8 | cfg_space[bus->number & 1][(where + i) & 0xff];
    *val = v;
    return PCI_STATUS_SUCCESS;
}
int cfg_write(pci_bus* bus, unsigned int devfn, int where, int size, u32 val)
{
    for (int i = 0; i < size; i++)
        cfg_space[bus->number & 1][(where + i) & 0xff] = u8(val >> (8 * i));
    return PCI_STATUS_SUCCESS;
}
pci_config_ops cfg_ops = {nullptr, nullptr, nullptr, cfg_read, cfg_write};

struct tree {
    pci_bus root;
    pci_bus child;
    pci_dev bridge;
    pci_dev fn;
    resource io;
    resource mem;
    pci_host_bridge host;  // last: its private area follows it
};

void init_bus(pci_bus* bus, pci_bus* parent, u8 number)
{
    list_init(&bus->node);
    list_init(&bus->children);
    list_init(&bus->devices);
    list_init(&bus->slots);
    list_init(&bus->resources);
    bus->parent = parent;
    bus->number = number;
    bus->ops = &cfg_ops;
    bus->busn_res = {number, number, "bus", IORESOURCE_BUS};
    bus->dev.kobj.name = "ktest-pci-bus";
    if (parent)
        list_push_back(&bus->node, &parent->children);
}

void init_fn(pci_dev* dev, pci_bus* bus, unsigned slot, u32 class_code, u8 header, const char* name)
{
    dev->bus = bus;
    dev->devfn = PCI_DEVFN(slot, 0);
    dev->class_code = class_code;
    dev->header_type = header;
    dev->dev.kobj.name = name;
    list_init(&dev->saved_caps);
    list_push_back(&dev->bus_link, &bus->devices);
}

void bar(pci_dev* dev, int i, unsigned long flags, resource_size_t size)
{
    dev->resource[i] = {0, size - 1, "ktest bar", flags | IORESOURCE_SIZEALIGN | IORESOURCE_UNSET};
}

bool inside(const resource* r, const resource* w) { return r->parent == w && w->start <= r->start && r->end <= w->end; }

void pci_whole_tree_assignment()
{
    tree* t = static_cast<tree*>(kzalloc(sizeof(tree), GFP_KERNEL));
    if (!KTEST_EXPECT(t != nullptr))
        return;
    list_init(&t->host.windows);
    list_init(&t->host.dma_ranges);
    init_bus(&t->root, nullptr, 0);
    t->host.bus = &t->root;
    t->root.bridge = &t->host.dev;
    t->io = {0x1000, 0xffff, "ktest io", IORESOURCE_IO};
    t->mem = {0xa0000000, 0xafffffff, "ktest mem", IORESOURCE_MEM};
    t->root.resource[0] = &t->io;
    t->root.resource[1] = &t->mem;

    init_fn(&t->bridge, &t->root, 1, 0x060400, pcicfg::header_type_bridge, "ktest-pci-bridge");
    t->bridge.has_io_window = true;
    t->bridge.has_pref_window = true;
    t->bridge.has_pref64_window = true;
    init_bus(&t->child, &t->root, 1);
    t->child.leading_bridge = &t->bridge;
    t->bridge.subordinate = &t->child;
    for (int i = 0; i < 3; i++)
        t->child.resource[i] = &t->bridge.resource[PCI_BRIDGE_RESOURCES + i];

    init_fn(&t->fn, &t->child, 0, 0x020000, pcicfg::header_type_normal, "ktest-pci-fn");
    bar(&t->fn, 0, IORESOURCE_MEM, 0x1000);
    bar(&t->fn, 1, IORESOURCE_MEM, 0x100000);
    bar(&t->fn, 2, IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64, 0x200000);
    bar(&t->fn, 4, IORESOURCE_IO, 0x100);

    pci_root_bus_assign_all(&t->root);

    resource* w = &t->bridge.resource[PCI_BRIDGE_RESOURCES];
    KTEST_EXPECT(inside(&w[0], &t->io) && resource_size(&w[0]) == 0x1000);
    KTEST_EXPECT(inside(&w[1], &t->mem) && resource_size(&w[1]) == 0x200000);
    KTEST_EXPECT(inside(&w[2], &t->mem) && resource_size(&w[2]) == 0x200000);
    KTEST_EXPECT(w[2].flags & IORESOURCE_MEM_64);
    KTEST_EXPECT(inside(&t->fn.resource[0], &w[1]));
    KTEST_EXPECT(inside(&t->fn.resource[1], &w[1]));
    KTEST_EXPECT(inside(&t->fn.resource[2], &w[2]));
    KTEST_EXPECT(inside(&t->fn.resource[4], &w[0]));
    // Largest alignment first: the 1 MB BAR opens the memory window.
    KTEST_EXPECT(t->fn.resource[1].start == w[1].start);

    resource_release_children(&t->io);
    resource_release_children(&t->mem);
    kfree(t);
}

void pci_slot_objects()
{
    if (!pci_slots_kset) {
        // Without the bus type's directory there is nowhere to put slots.
        pci_bus bus = {};
        list_init(&bus.slots);
        KTEST_EXPECT(!pci_bus_type.p);
        KTEST_EXPECT(pci_create_slot(&bus, 1, "ktest-slot", nullptr) == ERR_PTR(-ENODEV));
        return;
    }
    KTEST_EXPECT(sysfs_exists("bus/pci/slots"));
    pci_bus* bus = list_first_entry_or_null(&pci_root_buses, &pci_bus::node);
    if (!KTEST_EXPECT(bus != nullptr))
        return;
    pci_slot* slot = pci_create_slot(bus, 0x1f, "ktest-slot", nullptr);
    if (!KTEST_EXPECT(!IS_ERR(slot)))
        return;
    char address[16];
    snprintf(address, sizeof(address), "%04x:%02x:1f\n", pci_domain_nr(bus), bus->number);
    KTEST_EXPECT(sysfs_reads("bus/pci/slots/ktest-slot/address", address));
    KTEST_EXPECT(pci_create_slot(bus, 0x1f, "other", nullptr) == slot);
    pci_destroy_slot(slot);
    KTEST_EXPECT(sysfs_exists("bus/pci/slots/ktest-slot"));
    pci_destroy_slot(slot);
    KTEST_EXPECT(!sysfs_exists("bus/pci/slots/ktest-slot"));
}

}  // namespace

extern const test_case pci_assign_cases[] = {
    {"pci whole-tree assignment", pci_whole_tree_assignment},
    {"pci slot objects", pci_slot_objects},
};
extern const unsigned pci_assign_case_count = ARRAY_SIZE(pci_assign_cases);

}  // namespace varnu::ktest
