// PCI host bridges of the PowerPC side: the hose records and their domain numbers, the
// controllers' "ranges" turned into windows, the scan of every bridge at the subsys level with
// the survey of what firmware left assigned, and the hooks the neutral core calls back into
// (per-bus and per-device set-up, enabling, alignment, legacy I/O and memory for user space).
//
// Start-up runs single-threaded; pci_hose_list changes only while bridges are created, so it
// takes no lock. Configuration accesses lock inside the core's accessors.
#include <asm/dma-direct.h>
#include <asm/export.h>
#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/pci-bridge.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irq.h>
#include <varnu/irqdomain.h>
#include <varnu/memblock.h>
#include <varnu/mm.h>
#include <varnu/mm_insert.h>
#include <varnu/mm_region.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/shmem_fs.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sched_clock.h>

namespace varnu {

list_head pci_hose_list = list_head_init(pci_hose_list);
unsigned long pci_domain_numbers_used[PCI_DOMAIN_COUNT / (8 * sizeof(unsigned long))];
pci_dev* isa_bridge_pcidev;
EXPORT_SYMBOL(isa_bridge_pcidev);
EXPORT_SYMBOL(isa_io_base);
EXPORT_SYMBOL(isa_mem_base);
int pci_renumber_all_buses;
int pci_bus_number_next;
int pci_bus_number_base = 1;
s64 pci_arch_start_ns;

namespace {

constexpr u32 IO_WINDOW_LIMIT = 0x01000000;  // 16 MiB of ports per bridge at most
constexpr u32 RANGE_PREFETCHABLE = 0x40000000;
// Classes of a Freescale controller's own function in host mode.
constexpr u32 CLASS_PROCESSOR_POWERPC = 0x0b20;
constexpr u32 CLASS_BRIDGE_OTHER = 0x0680;

bool resource_unset(const resource* r) { return r->flags & IORESOURCE_UNSET; }

// Marks a resource for reassignment, keeping its size.
void mark_unset(resource* r)
{
    resource_size_t size = resource_size(r);
    r->flags |= IORESOURCE_UNSET;
    r->start = 0;
    r->end = size - 1;
}

void clear_window(resource* r)
{
    r->start = 0;
    r->end = ~resource_size_t(0);
    r->flags = 0;
}

// The domain number a controller node asks for, or -1 when it asks for none.
int hose_wanted_domain(of_node* node)
{
    if (!node)
        return -1;
    u64 phbid;
    if (of_property_read_u64(node, "ibm,opal-phbid", &phbid) == 0)
        return int(phbid & 0xffff);
    u32 reg_low;
    if (of_property_read_u32_index(node, "reg", 1, &reg_low) == 0)
        return int(reg_low & 0xffff);
    return -1;
}

int hose_take_domain(of_node* node)
{
    int wanted = hose_wanted_domain(node);
    if (wanted >= 0 && !test_and_set_bit(unsigned(wanted), pci_domain_numbers_used))
        return wanted;
    for (unsigned nr = 0; nr < PCI_DOMAIN_COUNT; nr++)
        if (!test_and_set_bit(nr, pci_domain_numbers_used))
            return int(nr);
    BUG();
}

// Windows 0 to 3 of the bus, then those on its list; null past the end.
resource* bus_window(const pci_bus* bus, unsigned n)
{
    if (n < PCI_BUS_NUM_RESOURCES)
        return bus->resource[n];
    n -= PCI_BUS_NUM_RESOURCES;
    for (const pci_bus_resource* br : list_entries(&bus->resources, &pci_bus_resource::list))
        if (n-- == 0)
            return br->res;
    return nullptr;
}

unsigned bus_window_count(const pci_bus* bus)
{
    unsigned n = PCI_BUS_NUM_RESOURCES;
    for (const pci_bus_resource* br : list_entries(&bus->resources, &pci_bus_resource::list)) {
        (void)br;
        n++;
    }
    return n;
}

pci_dev* bus_bridge_dev(const pci_bus* bus) { return bus->leading_bridge; }

// The bus address of a CPU-side resource start, through the hose's own windows.
u64 hose_bus_address(const pci_hose* hose, const resource* r)
{
    if (r->flags & IORESOURCE_IO)
        return r->start - pci_hose_io_offset(hose);
    if (r->flags & IORESOURCE_MEM) {
        for (int i = 0; i < PCI_HOSE_MEM_WINDOWS; i++) {
            const resource* w = &hose->mem_windows[i];
            if ((w->flags & IORESOURCE_MEM) && r->start >= w->start && r->start <= w->end)
                return r->start - hose->mem_window_offsets[i];
        }
    }
    return r->start;
}

}  // namespace

// ---- host-bridge records ----

__calls_init pci_hose* pcibios_alloc_controller(of_node* node)
{
    bool late = slab_ready();
    void* mem = late ? kzalloc(sizeof(pci_hose), GFP_KERNEL)
                     : memblock_alloc_try_nid(sizeof(pci_hose), alignof(pci_hose), 0, MEMBLOCK_ALLOC_ACCESSIBLE,
                                              NUMA_NO_NODE);
    if (!mem)
        return nullptr;
    auto* hose = static_cast<pci_hose*>(mem);
    hose->domain_number = hose_take_domain(node);
    list_push_back(&hose->link, &pci_hose_list);
    hose->dt_node = node;
    hose->allocated_late = late ? 1 : 0;
    return hose;
}

void pcibios_free_controller(pci_hose* hose)
{
    clear_bit(unsigned(hose->domain_number), pci_domain_numbers_used);
    list_unlink(&hose->link);
    if (hose->allocated_late)
        kfree(hose);
}
EXPORT_SYMBOL_GPL(pcibios_free_controller);

void pcibios_free_controller_deferred(pci_host_bridge* bridge)
{
    auto* hose = static_cast<pci_hose*>(bridge->release_hook_data);
    if (hose)
        pcibios_free_controller(hose);
}
EXPORT_SYMBOL_GPL(pcibios_free_controller_deferred);

pci_hose* pci_host_bridge_for_of_node(of_node* node)
{
    for (; node; node = node->parent)
        for (pci_hose* hose : list_entries(&pci_hose_list, &pci_hose::link))
            if (hose->dt_node == node)
                return hose;
    return nullptr;
}

pci_hose* pci_bus_to_hose(const pci_bus* bus)
{
    // Child buses inherit the root's host data when they are made; every configuration
    // access asks, so the walk to the root is left for a bus made before its root had it.
    if (bus && bus->host_data)
        return static_cast<pci_hose*>(bus->host_data);
    while (bus && bus->parent)
        bus = bus->parent;
    return bus ? static_cast<pci_hose*>(bus->host_data) : nullptr;
}

of_node* pcibios_host_bridge_of_node(const pci_bus* bus)
{
    pci_hose* hose = pci_bus_to_hose(bus);
    return hose ? hose->dt_node : nullptr;
}

int pci_domain_nr(const pci_bus* bus)
{
    pci_hose* hose = pci_bus_to_hose(bus);
    return hose ? hose->domain_number : 0;
}
EXPORT_SYMBOL(pci_domain_nr);

int pci_proc_domain_shown(const pci_bus* bus)
{
    if (!pci_has_policy(PCI_FLAG_PROC_DOMAINS))
        return 0;
    if (pci_has_policy(PCI_FLAG_COMPAT_DOMAIN0))
        return pci_domain_nr(bus) != 0;
    return 1;
}

unsigned long pci_address_to_pio(u64 address)
{
    for (pci_hose* hose : list_entries(&pci_hose_list, &pci_hose::link)) {
        u64 size = resource_size(&hose->io_window_res);
        if (!hose->io_window_res.flags)
            continue;
        if (address >= hose->io_phys_base && address < hose->io_phys_base + size)
            return pci_hose_io_offset(hose) + (unsigned long)(address - hose->io_phys_base);
    }
    return ~0ul;
}
EXPORT_SYMBOL(pci_address_to_pio);

int pci_vaddr_in_io_window(const void __iomem* addr)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    for (pci_hose* hose : list_entries(&pci_hose_list, &pci_hose::link)) {
        if (!hose->io_window_res.flags)
            continue;
        auto base = reinterpret_cast<unsigned long>(hose->io_virt_base);
        if (a >= base && a - base < resource_size(&hose->io_window_res))
            return 1;
    }
    return 0;
}

void pci_iounmap(pci_dev* dev, void __iomem* addr)
{
    if (pci_vaddr_in_io_window(addr))
        return;
    iounmap(addr);
}
EXPORT_SYMBOL(pci_iounmap);

// ---- "ranges" ----

void pci_hose_parse_ranges(pci_hose* hose, of_node* node, bool primary)
{
    pr_info("PCI host bridge %pOF %s ranges:\n", node, primary ? "(primary)" : "");
    of_pci_range_parser parser;
    if (of_pci_range_parser_init(&parser, node))
        return;
    int memno = 0;
    of_pci_range range;
    while (of_pci_range_parser_one(&parser, &range)) {
        if (range.cpu_addr == ~u64(0) || range.size == 0)
            continue;
        resource* res = nullptr;
        if (range.flags & IORESOURCE_IO) {
            pr_info("  IO 0x%016llx..0x%016llx -> 0x%016llx\n", (unsigned long long)range.cpu_addr,
                    (unsigned long long)(range.cpu_addr + range.size - 1), (unsigned long long)range.pci_addr);
            if (hose->io_window_size) {
                pr_info(" \\--> Skipped (too many) !\n");
                continue;
            }
            if (range.size > IO_WINDOW_LIMIT)
                range.size = IO_WINDOW_LIMIT;
            hose->io_virt_base = ioremap((unsigned long)range.cpu_addr, (size_t)range.size);
            if (primary)
                isa_io_base = reinterpret_cast<unsigned long>(hose->io_virt_base);
            hose->io_window_size = u32(range.pci_addr + range.size);
            hose->io_phys_base = u32(range.cpu_addr - range.pci_addr);
            res = &hose->io_window_res;
            res->start = range.pci_addr;
        } else if (range.flags & IORESOURCE_MEM) {
            pr_info(" MEM 0x%016llx..0x%016llx -> 0x%016llx %s\n", (unsigned long long)range.cpu_addr,
                    (unsigned long long)(range.cpu_addr + range.size - 1), (unsigned long long)range.pci_addr,
                    (range.pci_space & RANGE_PREFETCHABLE) ? "Prefetch" : "");
            if (memno >= PCI_HOSE_MEM_WINDOWS) {
                pr_info(" \\--> Skipped (too many) !\n");
                continue;
            }
            if (range.pci_addr == 0) {
                if (primary || isa_mem_base == 0)
                    isa_mem_base = (unsigned long)range.cpu_addr;
                hose->isa_mem_phys_base = u32(range.cpu_addr);
                hose->isa_mem_window_size = u32(range.size);
            }
            hose->mem_window_offsets[memno] = u32(range.cpu_addr - range.pci_addr);
            res = &hose->mem_windows[memno++];
            res->start = range.cpu_addr;
        } else {
            continue;
        }
        res->name = node->full_name;
        res->flags = range.flags;
        res->end = res->start + range.size - 1;
        res->parent = res->child = res->sibling = nullptr;
    }
}

// ---- the scan ----

void pcibios_scan_phb(pci_hose* hose)
{
    unsigned long io_offset = pci_hose_io_offset(hose);
    list_head windows = list_head_init(windows);

    hose->io_window_res.start += io_offset;
    hose->io_window_res.end += io_offset;
    auto add_window = [&windows](resource* res, resource_size_t offset) {
        resource_list_entry* e = resource_list_create_entry(res, 0);
        if (!e) {
            pr_err("PCI: can't add host bridge window %pR\n", res);
            return;
        }
        e->offset = offset;
        list_push_back(&e->node, &windows);
    };
    if (hose->io_window_res.flags)
        add_window(&hose->io_window_res, io_offset);
    for (int i = 0; i < PCI_HOSE_MEM_WINDOWS; i++)
        if (hose->mem_windows[i].flags)
            add_window(&hose->mem_windows[i], hose->mem_window_offsets[i]);
    hose->bus_range_res.start = hose->bus_first;
    hose->bus_range_res.end = hose->bus_last;
    hose->bus_range_res.flags = IORESOURCE_BUS;
    add_window(&hose->bus_range_res, 0);

    pci_bus* bus = pci_create_root_bus(hose->parent, hose->bus_first, hose->ops, hose, &windows);
    if (!bus) {
        pr_err("Failed to create bus for PCI domain %04x\n", hose->domain_number);
        resource_list_free(&windows);
        return;
    }
    hose->bus = bus;

    int mode = PCI_PROBE_NORMAL;
    if (hose->dt_node && hose->ops_table.probe_mode_get)
        mode = hose->ops_table.probe_mode_get(bus);
    if (mode == PCI_PROBE_DEVTREE) {
        of_scan_bus(hose->dt_node, bus);
    } else if (mode == PCI_PROBE_NORMAL) {
        // The bus-number range stays in the domain's tree of ranges: moved, not rewritten.
        pci_bus_set_last_bus_number(bus, 255);
        hose->bus_last = int(pci_scan_child_bus(bus));
        pci_bus_set_last_bus_number(bus, hose->bus_last);
    }

    if (ppc_md.pci_host_bridge_fixup)
        ppc_md.pci_host_bridge_fixup(bus);

    if (!pci_has_policy(PCI_FLAG_PROBE_ONLY))
        for (pci_bus* child : list_entries(&bus->children, &pci_bus::node))
            pcie_bus_configure_settings(child);
}

namespace {

// Moves the children of `parent` that lie wholly inside `res` under it, when every child
// that overlaps it does and at least one does.
bool reparent_children_into(resource* parent, resource* res)
{
    if (res->start < parent->start || res->end > parent->end)
        return false;
    resource** first = nullptr;
    resource** link;
    resource* last = nullptr;
    for (link = &parent->child; *link; link = &(*link)->sibling) {
        resource* c = *link;
        if (c->end < res->start)
            continue;
        if (c->start > res->end)
            break;
        if (c->start < res->start || c->end > res->end)
            return false;
        if (!first)
            first = link;
        last = c;
    }
    if (!first)
        return false;
    res->parent = parent;
    res->child = *first;
    res->sibling = last->sibling;
    *first = res;
    last->sibling = nullptr;
    for (resource* c = res->child; c; c = c->sibling)
        c->parent = res;
    return true;
}

}  // namespace

void pci_bus_resources_claim(pci_bus* bus)
{
    pci_dev* bridge = bus_bridge_dev(bus);
    unsigned count = bus_window_count(bus);
    for (unsigned i = 0; i < count; i++) {
        resource* res = bus_window(bus, i);
        if (!res || !res->flags || res->start > res->end || res->parent)
            continue;
        if (!(res->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
            continue;
        if (resource_unset(res)) {
            clear_window(res);
            continue;
        }
        resource* parent;
        if (!bus->parent)
            parent = (res->flags & IORESOURCE_IO) ? &ioport_resource : &iomem_resource;
        else
            parent = bridge ? pci_find_parent_resource(bridge, res) : nullptr;
        if (parent == res)
            continue;
        if (parent && !resource_unset(parent)) {
            if (request_resource(parent, res) == 0)
                continue;
            if (reparent_children_into(parent, res))
                continue;
            if (bridge && i < PCI_BRIDGE_RESOURCE_NUM &&
                pci_claim_bridge_window(bridge, PCI_BRIDGE_RESOURCES + int(i)) == 0)
                continue;
        }
        pr_warn("PCI: Cannot allocate resource region %d of PCI bridge %d, will remap\n", int(i), bus->number);
        clear_window(res);
    }
    for (pci_bus* child : list_entries(&bus->children, &pci_bus::node))
        pci_bus_resources_claim(child);
}

void pci_dev_resources_claim_pass(int pass)
{
    for (pci_bus* root : list_entries(&pci_root_buses, &pci_bus::node)) {
        pci_walk_bus(root, [](pci_dev* dev, void* data) -> int {
            int pass = *static_cast<int*>(data);
            u16 command = 0;
            pci_read_config_word(dev, pcicfg::command, &command);
            for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
                resource* r = &dev->resource[i];
                if (!r->flags || r->parent || resource_unset(r))
                    continue;
                bool disabled = (r->flags & IORESOURCE_IO) ? !(command & pcicfg::cmd_io)
                                                            : !(command & pcicfg::cmd_memory);
                if (disabled != (pass == 1))
                    continue;
                resource* parent = pci_find_parent_resource(dev, r);
                if (!parent || resource_unset(parent) || pci_claim_resource(dev, i)) {
                    pr_warn("PCI: Cannot allocate resource region %d of device %s, will remap\n", i, pci_name(dev));
                    mark_unset(r);
                }
            }
            if (pass == 0) {
                resource* rom = &dev->resource[PCI_ROM_RESOURCE];
                u32 bar;
                if (rom->flags && dev->rom_bar_offset &&
                    pci_read_config_dword(dev, dev->rom_bar_offset, &bar) == 0 && (bar & pcicfg::rom_enable)) {
                    pci_write_config_dword(dev, dev->rom_bar_offset, bar & ~u32(pcicfg::rom_enable));
                    rom->flags &= ~IORESOURCE_ROM_ENABLE;
                }
            }
            return 0;
        }, &pass);
    }
}

void pci_reserve_legacy_regions(pci_bus* bus)
{
    pci_hose* hose = pci_bus_to_hose(bus);
    if (!hose)
        return;
    int domain = hose->domain_number;
    if (hose->io_window_res.flags & IORESOURCE_IO) {
        auto* res = static_cast<resource*>(kzalloc(sizeof(resource), GFP_KERNEL));
        BUG_ON(!res);
        res->name = "Legacy IO";
        res->flags = IORESOURCE_IO;
        res->start = pci_hose_io_offset(hose);
        res->end = res->start + 0xfff;
        if (request_resource(&hose->io_window_res, res)) {
            pr_debug("PCI %04x:%02x Cannot reserve Legacy IO %pR\n", domain, bus->number, res);
            kfree(res);
        }
    }
    for (int i = 0; i < PCI_HOSE_MEM_WINDOWS; i++) {
        resource* w = &hose->mem_windows[i];
        resource_size_t offset = hose->mem_window_offsets[i];
        if (!(w->flags & IORESOURCE_MEM) || w->start - offset > 0xa0000 || w->end - offset < 0xbffff)
            continue;
        auto* res = static_cast<resource*>(kzalloc(sizeof(resource), GFP_KERNEL));
        BUG_ON(!res);
        res->name = "Legacy VGA memory";
        res->flags = IORESOURCE_MEM;
        res->start = 0xa0000 + offset;
        res->end = 0xbffff + offset;
        if (request_resource(w, res)) {
            pr_debug("PCI %04x:%02x Cannot reserve VGA memory %pR\n", domain, bus->number, res);
            kfree(res);
        }
        break;
    }
}

void pci_arch_resource_survey()
{
    for (pci_bus* bus : list_entries(&pci_root_buses, &pci_bus::node))
        pci_bus_resources_claim(bus);
    if (!pci_has_policy(PCI_FLAG_REASSIGN_RESOURCES)) {
        pci_dev_resources_claim_pass(0);
        pci_dev_resources_claim_pass(1);
    }
    if (!pci_has_policy(PCI_FLAG_PROBE_ONLY)) {
        for (pci_bus* bus : list_entries(&pci_root_buses, &pci_bus::node))
            pci_reserve_legacy_regions(bus);
        pci_assign_all_root_buses();
    }
}

int pci_arch_start()
{
    u64 began = sched_clock();
    pr_info("PCI: Probing PCI hardware\n");
    if (pci_has_policy(PCI_FLAG_REASSIGN_BUSES))
        pci_renumber_all_buses = 1;
    int next = 0;
    for (pci_hose* hose : list_entries(&pci_hose_list, &pci_hose::link)) {
        if (pci_renumber_all_buses)
            hose->bus_first = next;
        hose->bus_last = 0xff;
        pcibios_scan_phb(hose);
        if (hose->bus)
            pci_bus_add_devices(hose->bus);
        if (pci_renumber_all_buses || next <= hose->bus_last)
            next = hose->bus_last + pci_bus_number_base;
    }
    pci_bus_number_next = next;
    if (pci_renumber_all_buses)
        of_bus_map_build();
    pci_arch_resource_survey();
    if (ppc_md.pci_fixup_after_scan)
        ppc_md.pci_fixup_after_scan();
    pci_arch_start_ns = s64(sched_clock() - began);
    return 0;
}
subsys_initcall(pci_arch_start);

int pci_host_bridges_discover()
{
    if (ppc_md.host_bridges_discover)
        ppc_md.host_bridges_discover();
    return 0;
}
core_initcall(pci_host_bridges_discover);

// ---- per-bus and per-device set-up ----

namespace {

bool window_uninitialised(pci_hose* hose, pci_dev* bridge, const resource* res)
{
    u16 command = 0;
    pci_read_config_word(bridge, pcicfg::command, &command);
    if (res->flags & IORESOURCE_IO)
        return res->start - pci_hose_io_offset(hose) == 0 && !(command & pcicfg::cmd_io);
    if (hose_bus_address(hose, res) != 0)
        return false;
    if (!(command & pcicfg::cmd_memory))
        return true;
    for (int i = 0; i < PCI_HOSE_MEM_WINDOWS; i++)
        if ((hose->mem_windows[i].flags & IORESOURCE_MEM) && hose->mem_windows[i].start == hose->mem_window_offsets[i])
            return false;
    return true;
}

}  // namespace

void pci_bus_arch_setup_self(pci_bus* bus)
{
    pci_hose* hose = pci_bus_to_hose(bus);
    pci_dev* bridge = bus_bridge_dev(bus);
    if (bridge && hose) {
        unsigned count = bus_window_count(bus);
        for (unsigned i = 0; i < count; i++) {
            resource* res = bus_window(bus, i);
            if (!res || !res->flags)
                continue;
            if (i >= 3 && bridge->transparent)
                continue;
            if (pci_has_policy(PCI_FLAG_REASSIGN_RESOURCES)) {
                res->flags |= IORESOURCE_UNSET;
                res->start = 0;
                res->end = ~resource_size_t(0);
                continue;
            }
            if (!pci_has_policy(PCI_FLAG_PROBE_ONLY) && window_uninitialised(hose, bridge, res))
                res->flags = 0;
        }
    }
    if (ppc_md.pcibios_fixup_bus)
        ppc_md.pcibios_fixup_bus(bus);
    if (hose && hose->ops_table.bus_dma_setup)
        hose->ops_table.bus_dma_setup(bus);
}

void pci_dev_arch_setup(pci_dev* dev)
{
    pci_hose* hose = pci_bus_to_hose(dev->bus);
    dev->dev.dma_pfn_offset = pci_dram_offset >> PAGE_SHIFT;
    if (hose && hose->ops_table.dev_dma_setup)
        hose->ops_table.dev_dma_setup(dev);

    u8 pin = 0;
    pci_read_config_byte(dev, pcicfg::interrupt_pin, &pin);
    unsigned irq = pin ? unsigned(of_irq_parse_and_map_pci(dev, u8(PCI_SLOT(dev->devfn)), pin)) : 0;
    if (!irq && pin) {
        u8 line = 0;
        pci_read_config_byte(dev, pcicfg::interrupt_line, &line);
        if (line >= 1 && line <= 254) {
            irq = irq_create_mapping(nullptr, line);
            if (irq)
                irq_set_irq_type(irq, IRQ_TYPE_LEVEL_LOW);
        }
    }
    dev->irq = irq;

    if (ppc_md.pci_dev_irq_fixup)
        ppc_md.pci_dev_irq_fixup(dev);
}

void pci_bus_arch_setup_devices(pci_bus* bus)
{
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link))
        if (!(dev->core_flags & PCI_DEV_ADDED))
            pci_dev_arch_setup(dev);
}

void pcibios_fixup_bus(pci_bus* bus)
{
    // A root bus's windows are the hose's own; only a bridge has windows to read.
    if (bus->leading_bridge)
        pci_bridge_read_windows(bus);
    pci_bus_arch_setup_self(bus);
    pci_bus_arch_setup_devices(bus);
}
EXPORT_SYMBOL(pcibios_fixup_bus);

void pci_fixup_cardbus(pci_bus* bus) { pci_bus_arch_setup_devices(bus); }

int pcibios_add_device_setup(pci_dev* dev)
{
    if (dev->bus->bus_fixed_up)
        pci_dev_arch_setup(dev);
    return 0;
}

int pcibios_enable_device_resources(pci_dev* dev, int mask)
{
    pci_hose* hose = pci_bus_to_hose(dev->bus);
    if (hose && hose->ops_table.device_enable_check && !hose->ops_table.device_enable_check(dev))
        return -EINVAL;
    return pci_enable_bar_decoding(dev, mask);
}

void pcibios_disable_device_hook(pci_dev* dev)
{
    pci_hose* hose = pci_bus_to_hose(dev->bus);
    if (hose && hose->ops_table.device_disable)
        hose->ops_table.device_disable(dev);
}

void pcibios_set_master_noop(pci_dev* dev) {}

resource_size_t pcibios_bridge_window_alignment(pci_bus* bus, unsigned long type)
{
    pci_hose* hose = pci_bus_to_hose(bus);
    if (hose && hose->ops_table.bridge_window_align)
        return hose->ops_table.bridge_window_align(bus, type);
    return 1;
}

void pcibios_bridge_setup_hook(pci_bus* bus, unsigned long type)
{
    pci_hose* hose = pci_bus_to_hose(bus);
    if (hose && hose->ops_table.bridge_setup)
        hose->ops_table.bridge_setup(bus, type);
}

int pcibios_secondary_bus_reset(pci_dev* bridge)
{
    pci_hose* hose = pci_bus_to_hose(bridge->bus);
    if (hose && hose->ops_table.secondary_bus_reset)
        return hose->ops_table.secondary_bus_reset(bridge);
    return -ENOTTY;
}

unsigned long pcibios_machine_default_alignment()
{
    return ppc_md.pci_default_alignment ? ppc_md.pci_default_alignment() : 0;
}

void pcibios_machine_bus_add_device(pci_dev* dev)
{
    if (ppc_md.pci_bus_add_device_hook)
        ppc_md.pci_bus_add_device_hook(dev);
}

int pcibios_root_bridge_prepare_hook(pci_host_bridge* bridge)
{
    return ppc_md.pci_root_bridge_prepare ? ppc_md.pci_root_bridge_prepare(bridge) : 0;
}

resource_size_t pcibios_align_resource(void* data, const resource* res, resource_size_t size, resource_size_t align)
{
    auto* dev = static_cast<pci_dev*>(data);
    resource_size_t start = res->start;
    if (!(res->flags & IORESOURCE_IO))
        return start;
    bool may_skip = pci_has_policy(PCI_FLAG_SKIP_ISA_ALIGN) && dev && dev->bus && dev->bus->leading_bridge &&
                    !(dev->bus->bridge_control_saved & pcicfg::bridge_ctl_isa);
    if (may_skip)
        return start;
    if (start & 0x300)
        start = (start + 0x3ff) & ~resource_size_t(0x3ff);
    return start;
}
EXPORT_SYMBOL(pcibios_align_resource);

void pcibios_claim_one_bus(pci_bus* bus)
{
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
            resource* r = &dev->resource[i];
            if (r->parent || !r->start || !r->flags)
                continue;
            // What neither claim takes is left for the assignment to place.
            if (pci_claim_resource(dev, i) != 0 && pci_claim_bridge_window(dev, i) != 0)
                continue;
        }
    }
    for (pci_bus* child : list_entries(&bus->children, &pci_bus::node))
        pcibios_claim_one_bus(child);
}
EXPORT_SYMBOL_GPL(pcibios_claim_one_bus);

void pcibios_finish_adding_to_bus(pci_bus* bus)
{
    pci_lock_rescan_remove();
    pcibios_claim_one_bus(bus);
    if (!pci_has_policy(PCI_FLAG_PROBE_ONLY)) {
        if (bus->leading_bridge)
            pci_assign_unassigned_bridge_resources(bus->leading_bridge);
        else
            pci_assign_unassigned_bus_resources(bus);
    }
    pci_bus_add_devices(bus);
    pci_unlock_rescan_remove();
}
EXPORT_SYMBOL_GPL(pcibios_finish_adding_to_bus);

void pci_dev_resources_arch_fixup(pci_dev* dev)
{
    pci_hose* hose = pci_bus_to_hose(dev->bus);
    if (!hose) {
        pr_err("No host bridge for PCI dev %s !\n", pci_name(dev));
        return;
    }
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        resource* r = &dev->resource[i];
        if (!r->flags)
            continue;
        if (pci_has_policy(PCI_FLAG_REASSIGN_RESOURCES) ||
            (hose_bus_address(hose, r) == 0 && !pci_has_policy(PCI_FLAG_PROBE_ONLY)))
            mark_unset(r);
    }
    if (ppc_md.pci_dev_resources_fixup)
        ppc_md.pci_dev_resources_fixup(dev);
}

void fsl_host_bridge_bars_hide(pci_dev* dev)
{
    u32 cls = dev->class_code >> 8;
    if (cls != CLASS_PROCESSOR_POWERPC && cls != CLASS_BRIDGE_OTHER)
        return;
    if (dev->header_type != pcicfg::header_type_normal || (dev->class_code & 0xff) != 0 || dev->bus->parent)
        return;
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        dev->resource[i].start = 0;
        dev->resource[i].end = 0;
        dev->resource[i].flags = 0;
    }
}

// This function's first two windows decode addresses that must never be handed out: they
// stay unassigned.
void pci_hide_bars_fixup(pci_dev* dev)
{
    for (int i = 0; i < 2; i++) {
        dev->resource[i].start = 0;
        dev->resource[i].end = 0;
        dev->resource[i].flags = 0;
    }
}

PCI_FIXUP_RECORD(header, fixup_resources_arch, PCI_FIXUP_ANY_ID, PCI_FIXUP_ANY_ID, PCI_FIXUP_ANY_CLASS, 8,
                 pci_dev_resources_arch_fixup);
PCI_FIXUP_RECORD(header, fixup_fsl_bars_freescale, 0x1957, PCI_FIXUP_ANY_ID, PCI_FIXUP_ANY_CLASS, 8,
                 fsl_host_bridge_bars_hide);
PCI_FIXUP_RECORD(header, fixup_fsl_bars_motorola, 0x1057, PCI_FIXUP_ANY_ID, PCI_FIXUP_ANY_CLASS, 8,
                 fsl_host_bridge_bars_hide);
PCI_FIXUP_RECORD(header, fixup_hide_bars_1014_00fc, 0x1014, 0x00fc, PCI_FIXUP_ANY_CLASS, 0,
                 pci_hide_bars_fixup);

// ---- what user space sees ----

void pci_resource_to_user_range(const pci_dev* dev, int bar, const resource* res, resource_size_t* start,
                                resource_size_t* end)
{
    pci_hose* hose = pci_bus_to_hose(dev->bus);
    resource_size_t offset = 0;
    if (hose && (res->flags & IORESOURCE_IO))
        offset = pci_hose_io_offset(hose);
    *start = res->start - offset;
    *end = res->end - offset;
}

int pcibios_io_bar_mmap_offset(pci_dev* dev, int bar, vm_area_struct* vma)
{
    pci_hose* hose = pci_bus_to_hose(dev->bus);
    if (!hose)
        return -EINVAL;
    resource_size_t start = dev->resource[bar].start;
    vma->vm_pgoff += (start - pci_hose_io_offset(hose) + hose->io_phys_base) >> PAGE_SHIFT;
    return 0;
}

namespace {

// Whether the hose's I/O window holds [offset, offset + size) of the port space.
bool io_window_holds(const pci_hose* hose, u64 offset, u64 size)
{
    const resource* w = &hose->io_window_res;
    return (w->flags & IORESOURCE_IO) && offset >= w->start && offset + size - 1 <= w->end && offset + size > offset;
}

// The kernel address of a legacy port access of `size` bytes: 0, -ENXIO outside the bus's
// I/O window, -EINVAL for a size other than 1, 2 or 4 or a port not aligned to it.
int legacy_port_address(pci_bus* bus, s64 port, size_t size, void __iomem** addr)
{
    pci_hose* hose = pci_bus_to_hose(bus);
    if (!hose || port < 0 || !io_window_holds(hose, pci_hose_io_offset(hose) + u64(port), size))
        return -ENXIO;
    if ((size != 1 && size != 2 && size != 4) || (port & s64(size - 1)))
        return -EINVAL;
    *addr = static_cast<u8 __iomem*>(hose->io_virt_base) + port;
    return 0;
}

}  // namespace

int pcibios_legacy_port_read(pci_bus* bus, s64 port, u32* val, size_t size)
{
    void __iomem* addr;
    if (int err = legacy_port_address(bus, port, size, &addr))
        return err;
    *val = size == 1 ? ioread8(addr) : size == 2 ? ioread16(addr) : ioread32(addr);
    return int(size);
}

int pcibios_legacy_port_write(pci_bus* bus, s64 port, u32 val, size_t size)
{
    void __iomem* addr;
    if (int err = legacy_port_address(bus, port, size, &addr))
        return err;
    // The value comes as the first bytes of the caller's buffer, which on this processor are
    // the top bytes of the word.
    if (size == 1)
        iowrite8(u8(val >> 24), addr);
    else if (size == 2)
        iowrite16(u16(val >> 16), addr);
    else
        iowrite32(val, addr);
    return int(size);
}

int pcibios_legacy_space_mmap(pci_bus* bus, vm_area_struct* vma, pci_legacy_space kind)
{
    pci_hose* hose = pci_bus_to_hose(bus);
    if (!hose)
        return -ENXIO;
    u64 offset = u64(vma->vm_pgoff) << PAGE_SHIFT;
    u64 size = vma->vm_end - vma->vm_start;
    u64 phys;
    if (kind == pci_legacy_space::mem) {
        if (offset + size > hose->isa_mem_window_size) {
            pr_debug("Process %s (pid:%d) mapped non-existing PCI legacy memory for 0%04x:%02x\n", current->comm,
                     current->pid, pci_domain_nr(bus), bus->number);
            if (vma->vm_flags & VM_SHARED)
                return shmem_zero_setup(vma);
            return 0;
        }
        phys = hose->isa_mem_phys_base + offset;
    } else {
        if (!io_window_holds(hose, offset + pci_hose_io_offset(hose), size))
            return -ENXIO;
        phys = hose->io_phys_base + offset;
    }
    vma->vm_pgoff = static_cast<unsigned long>(phys >> PAGE_SHIFT);
    vma->vm_page_prot |= PTE_NO_CACHE | PTE_GUARDED;
    return remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, vma->vm_end - vma->vm_start, vma->vm_page_prot);
}

// ---- system call 200 ----

long pci_iobase_query(long which, unsigned long bus, unsigned long devfn)
{
    pci_hose* found = nullptr;
    for (pci_hose* hose : list_entries(&pci_hose_list, &pci_hose::link))
        if (bus >= static_cast<unsigned long>(hose->bus_first) && bus <= static_cast<unsigned long>(hose->bus_last)) {
            found = hose;
            break;
        }
    if (!found)
        return -ENODEV;
    switch (which) {
    case IOBASE_BRIDGE_NUMBER:
        return found->bus_first;
    case IOBASE_MEMORY:
        return long(found->mem_window_offsets[0]);
    case IOBASE_IO:
        return long(found->io_phys_base);
    case IOBASE_ISA_IO:
        return long(isa_io_base);
    case IOBASE_ISA_MEM:
        return long(isa_mem_base);
    default:
        return -EOPNOTSUPP;
    }
}

}  // namespace varnu
