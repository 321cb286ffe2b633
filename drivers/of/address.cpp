// Addresses of tree nodes: translation of "reg" entries through the buses' "ranges" (and of
// DMA addresses through "dma-ranges"), the resources and mappings made from them, and the
// PCI host bridges' "ranges".
#include <asm/io.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/io.h>
#include <varnu/logic_pio.h>
#include <varnu/of_address.h>
#include <varnu/pci.h>
#include <varnu/printk.h>
#include <varnu/string.h>

namespace varnu {

namespace {

using parent_getter = of_node* (*)(const of_node*);

// A translation needs an address and a non-empty size; both bounded before any arithmetic.
constexpr bool of_check_counts(int na, int ns) { return of_addr_cells_valid(na) && of_size_cells_valid(ns) && ns > 0; }

// ---- the default bus: plain numbers of the parent's cell counts ----

void of_bus_default_count_cells(of_node* dev, int* addrc, int* sizec)
{
    if (addrc)
        *addrc = of_n_addr_cells(dev);
    if (sizec)
        *sizec = of_n_size_cells(dev);
}

u64 of_bus_default_map(u32* addr, const u32* range, int na, int ns, int pna)
{
    u64 cp = of_read_number(range, na);
    u64 s = of_read_number(range + na + pna, ns);
    u64 da = of_read_number(addr, na);
    if (da < cp || da - cp >= s)
        return OF_BAD_ADDR;
    return da - cp;
}

int of_bus_default_translate(u32* addr, u64 offset, int na)
{
    u64 a = of_read_number(addr, na) + offset;
    memset(addr, 0, size_t(na) * 4);
    if (na > 1)
        addr[na - 2] = cpu_to_be32(u32(a >> 32));
    addr[na - 1] = cpu_to_be32(u32(a));
    return 0;
}

unsigned of_bus_default_get_flags(const u32*) { return IORESOURCE_MEM; }

// ---- PCI: three address cells, the first holding the space code ----

int of_bus_pci_match(of_node* np)
{
    // Only a terminated string is a type: the bytes of a bare "pci" run on into the blob.
    const char* type;
    if (of_property_read_string(np, "device_type", &type))
        return 0;
    return !strcmp(type, "pci") || !strcmp(type, "pciex") || !strcmp(type, "vci") || !strcmp(type, "ht");
}

void of_bus_pci_count_cells(of_node*, int* addrc, int* sizec)
{
    if (addrc)
        *addrc = 3;
    if (sizec)
        *sizec = 2;
}

unsigned of_bus_pci_get_flags(const u32* addr)
{
    unsigned flags = 0;
    u32 w = of_read_cell(addr, 0);
    switch ((w >> 24) & 0x03) {
    case 0x01:
        flags |= IORESOURCE_IO;
        break;
    case 0x02:
    case 0x03:
        flags |= IORESOURCE_MEM;
        break;
    default:
        break;
    }
    if (w & 0x40000000)
        flags |= IORESOURCE_PREFETCH;
    return flags;
}

// For buses whose first address cell holds flags: the offset of the address into the
// range's window, compared on the remaining cells, or OF_BAD_ADDR outside it.
u64 window_offset(const u32* addr, const u32* range, int na, int ns, int pna)
{
    u64 cp = of_read_number(range + 1, na - 1);
    u64 s = of_read_number(range + na + pna, ns);
    u64 da = of_read_number(addr + 1, na - 1);
    if (da < cp || da - cp >= s)
        return OF_BAD_ADDR;
    return da - cp;
}

// Such buses translate the cells after the flags.
int of_bus_flagged_translate(u32* addr, u64 offset, int na) { return of_bus_default_translate(addr + 1, offset, na - 1); }

u64 of_bus_pci_map(u32* addr, const u32* range, int na, int ns, int pna)
{
    // An I/O address never falls into a memory window, however the numbers compare.
    unsigned af = of_bus_pci_get_flags(addr);
    unsigned rf = of_bus_pci_get_flags(range);
    if ((af ^ rf) & (IORESOURCE_MEM | IORESOURCE_IO))
        return OF_BAD_ADDR;
    return window_offset(addr, range, na, ns, pna);
}

// ---- ISA: two address cells, bit 0 of the first telling I/O from memory ----

int of_bus_isa_match(of_node* np) { return of_node_name_eq(np, "isa"); }

void of_bus_isa_count_cells(of_node*, int* addrc, int* sizec)
{
    if (addrc)
        *addrc = 2;
    if (sizec)
        *sizec = 1;
}

unsigned of_bus_isa_get_flags(const u32* addr)
{
    return (of_read_cell(addr, 0) & 1) ? IORESOURCE_IO : IORESOURCE_MEM;
}

u64 of_bus_isa_map(u32* addr, const u32* range, int na, int ns, int pna)
{
    if ((of_read_cell(addr, 0) ^ of_read_cell(range, 0)) & 1)
        return OF_BAD_ADDR;
    return window_offset(addr, range, na, ns, pna);
}

const of_bus of_busses[] = {
    {"pci", "assigned-addresses", of_bus_pci_match, of_bus_pci_count_cells, of_bus_pci_map, of_bus_flagged_translate,
     of_bus_pci_get_flags},
    {"isa", "reg", of_bus_isa_match, of_bus_isa_count_cells, of_bus_isa_map, of_bus_flagged_translate,
     of_bus_isa_get_flags},
    {"default", "reg", nullptr, of_bus_default_count_cells, of_bus_default_map, of_bus_default_translate,
     of_bus_default_get_flags},
};

const of_bus* of_match_bus(of_node* np)
{
    for (const of_bus& bus : of_busses)
        if (!bus.match || bus.match(np))
            return &bus;
    return &of_busses[sizeof(of_busses) / sizeof(of_busses[0]) - 1];
}

// Old Apple trees leave "ranges" out where they mean an identity mapping.
bool of_empty_ranges_quirk(of_node* np)
{
    if (of_device_is_compatible(np, "1682m-sdc"))
        return true;
    static int quirk_state = -1;
    if (quirk_state < 0)
        quirk_state = of_machine_is_compatible("Power Macintosh") || of_machine_is_compatible("MacRISC");
    return quirk_state;
}

// One level up: the address (na cells of `bus`) becomes one of pna cells of `pbus` through
// the node's ranges. Non-zero on failure.
int of_translate_one(of_node* parent, const of_bus* bus, const of_bus* pbus, u32* addr, int na, int ns, int pna,
                     const char* rprop)
{
    int rlen = 0;
    const u32* ranges = static_cast<const u32*>(of_get_property(parent, rprop, &rlen));
    if (!ranges && !of_empty_ranges_quirk(parent)) {
        pr_debug("OF: no ranges; cannot translate\n");
        return 1;
    }
    u64 offset = OF_BAD_ADDR;
    if (!ranges || rlen <= 0) {
        // Identity: the whole address is the offset from zero in the parent's space.
        offset = of_read_number(addr, na);
        memset(addr, 0, size_t(pna) * 4);
    } else {
        int cells = rlen / 4;
        int rone = na + pna + ns;
        for (; cells >= rone; cells -= rone, ranges += rone) {
            offset = bus->map(addr, ranges, na, ns, pna);
            if (offset != OF_BAD_ADDR)
                break;
        }
        if (offset == OF_BAD_ADDR)
            return 1;
        memcpy(addr, ranges + na, size_t(pna) * 4);
    }
    return pbus->translate(addr, offset, pna);
}

u64 __of_translate_address(of_node* dev, parent_getter get_parent, const u32* in_addr, const char* rprop,
                           of_node** host)
{
    u32 addr[OF_MAX_ADDR_CELLS];
    u64 result = OF_BAD_ADDR;
    *host = nullptr;
    of_node* parent = get_parent(dev);
    if (!parent)
        return OF_BAD_ADDR;
    const of_bus* bus = of_match_bus(parent);
    int na, ns;
    bus->count_cells(dev, &na, &ns);
    if (!of_check_counts(na, ns)) {
        pr_err("OF: Bad cell count for %pOF\n", dev);
        return OF_BAD_ADDR;
    }
    memcpy(addr, in_addr, size_t(na) * 4);

    for (;;) {
        dev = parent;
        parent = get_parent(dev);
        if (!parent) {
            result = of_read_number(addr, na);
            break;
        }
        // A host reached through indirect accessors: the rest of the address is its own.
        logic_pio_hwaddr* iorange = logic_pio_find_range(&dev->fwnode);
        if (iorange && !(iorange->flags & LOGIC_PIO_CPU_MMIO)) {
            result = of_read_number(addr + 1, na - 1);
            *host = dev;
            break;
        }
        const of_bus* pbus = of_match_bus(parent);
        int pna, pns;
        pbus->count_cells(dev, &pna, &pns);
        if (!of_check_counts(pna, pns)) {
            pr_err("OF: Bad cell count for %pOF\n", dev);
            break;
        }
        if (of_translate_one(dev, bus, pbus, addr, na, ns, pna, rprop))
            break;
        na = pna;
        ns = pns;
        bus = pbus;
    }
    return result;
}

int __of_address_to_resource(of_node* dev, const u32* addrp, u64 size, unsigned flags, const char* name,
                             resource* r)
{
    of_node* host;
    u64 taddr;
    if (flags & IORESOURCE_MEM) {
        taddr = __of_translate_address(dev, of_get_parent, addrp, "ranges", &host);
        if (host || taddr == OF_BAD_ADDR)
            return -EINVAL;
    } else if (flags & IORESOURCE_IO) {
        taddr = __of_translate_address(dev, of_get_parent, addrp, "ranges", &host);
        unsigned long port;
        if (host)
            port = logic_pio_translate_hwaddr(&host->fwnode, taddr, size);
        else
            port = taddr == OF_BAD_ADDR ? ~0ul : pci_address_to_pio(taddr);
        if (port == ~0ul)
            return -EINVAL;
        taddr = port;
    } else {
        return -EINVAL;
    }
    // Resources hold 32-bit addresses: a range that does not fit is refused rather than cut.
    if (size && (taddr > resource_size_t(~0u) || size - 1 > u64(resource_size_t(~0u)) - taddr))
        return -EINVAL;
    memset(r, 0, sizeof(*r));
    r->start = resource_size_t(taddr);
    r->end = resource_size_t(taddr + size - 1);
    r->flags = flags;
    r->name = name ? name : dev->full_name;
    return 0;
}

}  // namespace

of_node* __of_get_dma_parent(const of_node* np)
{
    int index = of_property_match_string(np, "interconnect-names", "dma-mem");
    if (index >= 0) {
        of_phandle_args args;
        if (!of_parse_phandle_with_args(np, "interconnects", "#interconnect-cells", index, &args))
            return args.np;
    }
    return of_get_parent(np);
}

const u32* of_get_address(of_node* dev, int index, u64* size, unsigned* flags)
{
    of_node* parent = of_get_parent(dev);
    if (!parent)
        return nullptr;
    const of_bus* bus = of_match_bus(parent);
    int na, ns;
    bus->count_cells(dev, &na, &ns);
    // Unbounded counts would wrap the entry size (and a negative one make the walk endless).
    if (!of_addr_cells_valid(na) || !of_size_cells_valid(ns)) {
        pr_err("OF: Bad cell count for %pOF\n", dev);
        return nullptr;
    }
    int psize = 0;
    const u32* prop = static_cast<const u32*>(of_get_property(dev, bus->addresses, &psize));
    if (!prop)
        return nullptr;
    psize /= 4;
    int onesize = na + ns;
    for (int i = 0; psize >= onesize; psize -= onesize, prop += onesize, i++) {
        if (i != index)
            continue;
        if (size)
            *size = of_read_number(prop + na, ns);
        if (flags)
            *flags = bus->get_flags(prop);
        return prop;
    }
    return nullptr;
}

int of_bus_addr_cells(of_node* dev)
{
    of_node* parent = of_get_parent(dev);
    if (!parent)
        return 0;
    int na, ns;
    of_match_bus(parent)->count_cells(dev, &na, &ns);
    return na;
}

const u32* of_bus_reg(of_node* dev, int* na)
{
    int len = 0;
    const u32* reg = static_cast<const u32*>(of_get_property(dev, "reg", &len));
    if (!reg)
        return nullptr;
    int cells = of_bus_addr_cells(dev);
    if (!of_addr_cells_valid(cells) || len < cells * 4)
        return nullptr;
    if (na)
        *na = cells;
    return reg;
}

const u32* of_get_pci_address(of_node* dev, int bar_no, u64* size, unsigned* flags)
{
    of_node* parent = of_get_parent(dev);
    if (!parent)
        return nullptr;
    const of_bus* bus = of_match_bus(parent);
    if (strcmp(bus->name, "pci"))
        return nullptr;
    int psize = 0;
    const u32* prop = static_cast<const u32*>(of_get_property(dev, bus->addresses, &psize));
    if (!prop)
        return nullptr;
    constexpr int onesize = 3 + 2;
    for (psize /= 4; psize >= onesize; psize -= onesize, prop += onesize) {
        if ((of_read_cell(prop, 0) & 0xff) != u32(0x10 + 4 * bar_no))
            continue;
        if (size)
            *size = of_read_number(prop + 3, 2);
        if (flags)
            *flags = bus->get_flags(prop);
        return prop;
    }
    return nullptr;
}

u64 of_translate_address(of_node* dev, const u32* in_addr)
{
    of_node* host;
    u64 ret = __of_translate_address(dev, of_get_parent, in_addr, "ranges", &host);
    return host ? OF_BAD_ADDR : ret;
}

u64 of_translate_dma_address(of_node* dev, const u32* in_addr)
{
    of_node* host;
    u64 ret = __of_translate_address(dev, __of_get_dma_parent, in_addr, "dma-ranges", &host);
    return host ? OF_BAD_ADDR : ret;
}

int of_address_to_resource(of_node* dev, int index, resource* r)
{
    u64 size;
    unsigned flags;
    const u32* addrp = of_get_address(dev, index, &size, &flags);
    if (!addrp)
        return -EINVAL;
    const char* name = nullptr;
    if (of_property_read_string_index(dev, "reg-names", index, &name))
        name = nullptr;
    return __of_address_to_resource(dev, addrp, size, flags, name, r);
}

int of_pci_address_to_resource(of_node* dev, int bar, resource* r)
{
    u64 size;
    unsigned flags;
    const u32* addrp = of_get_pci_address(dev, bar, &size, &flags);
    if (!addrp)
        return -EINVAL;
    return __of_address_to_resource(dev, addrp, size, flags, nullptr, r);
}

void* of_iomap(of_node* np, int index)
{
    resource res;
    if (of_address_to_resource(np, index, &res))
        return nullptr;
    return ioremap(res.start, resource_size(&res));
}

void* of_io_request_and_map(of_node* np, int index, const char* name)
{
    resource res;
    if (of_address_to_resource(np, index, &res))
        return ERR_PTR(-EINVAL);
    if (!name)
        name = res.name;
    if (!request_mem_region(res.start, resource_size(&res), name))
        return ERR_PTR(-EBUSY);
    void* mem = ioremap(res.start, resource_size(&res));
    if (!mem) {
        release_mem_region(res.start, resource_size(&res));
        return ERR_PTR(-ENOMEM);
    }
    return mem;
}

namespace {

int parser_init(of_pci_range_parser* parser, of_node* node, const char* name)
{
    parser->node = node;
    parser->pna = of_n_addr_cells(node);
    parser->np = 0;
    int rlen = 0;
    parser->range = static_cast<const u32*>(of_get_property(node, name, &rlen));
    if (!parser->range)
        return -ENOENT;
    // Entries are the PCI address (3 cells), the parent address and the size (2 cells): the
    // parent's count is bounded before it sizes them. The parent address is translated as
    // the parent bus reads addresses (3 cells under PCI, 2 under ISA); entries sized by
    // another count would be read across their own fields and, at the last, past the end.
    int bus_na = of_bus_addr_cells(node);
    if (!of_addr_cells_valid(parser->pna) || (bus_na && bus_na != parser->pna)) {
        pr_err("OF: Bad cell count for %pOF\n", node);
        parser->range = parser->end = nullptr;
        return -EINVAL;
    }
    parser->np = parser->pna + 5;
    parser->end = parser->range + (rlen > 0 ? rlen / 4 : 0);
    return 0;
}

}  // namespace

int of_pci_range_parser_init(of_pci_range_parser* parser, of_node* node)
{
    return parser_init(parser, node, "ranges");
}

int of_pci_dma_range_parser_init(of_pci_range_parser* parser, of_node* node)
{
    return parser_init(parser, node, "dma-ranges");
}

of_pci_range* of_pci_range_parser_one(of_pci_range_parser* parser, of_pci_range* range)
{
    constexpr int na = 3, ns = 2;
    if (!range || !parser->range || parser->np <= 0 || parser->end - parser->range < parser->np)
        return nullptr;
    const u32* r = parser->range;
    range->pci_space = of_read_cell(r, 0);
    range->flags = of_bus_pci_get_flags(r);
    range->pci_addr = of_read_number(r + 1, ns);
    range->cpu_addr = of_translate_address(parser->node, r + na);
    range->size = of_read_number(r + parser->pna + na, ns);
    parser->range += parser->np;

    // Entries that carry straight on from this one, in both address spaces, join it.
    while (parser->end - parser->range >= parser->np) {
        r = parser->range;
        unsigned flags = of_bus_pci_get_flags(r);
        u64 pci_addr = of_read_number(r + 1, ns);
        u64 cpu_addr = of_translate_address(parser->node, r + na);
        u64 size = of_read_number(r + parser->pna + na, ns);
        if (flags != range->flags)
            break;
        if (pci_addr != range->pci_addr + range->size || cpu_addr != range->cpu_addr + range->size)
            break;
        range->size += size;
        parser->range += parser->np;
    }
    return range;
}

int of_pci_range_to_resource(of_pci_range* range, of_node* np, resource* res)
{
    int err;
    res->flags = range->flags;
    res->parent = res->child = res->sibling = nullptr;
    res->name = np->full_name;
    u64 start;
    if (res->flags & IORESOURCE_IO) {
        err = pci_io_range_register_stub(&np->fwnode, range->cpu_addr, range->size);
        if (err)
            goto invalid_range;
        unsigned long port = pci_address_to_pio(range->cpu_addr);
        if (port == ~0ul) {
            err = -EINVAL;
            goto invalid_range;
        }
        start = port;
    } else {
        start = range->cpu_addr;
    }
    // Resources are 32-bit here: neither end of the range may lie beyond that.
    if (start > resource_size_t(~0u) ||
        (range->size && range->size - 1 > u64(resource_size_t(~0u)) - start)) {
        err = -EINVAL;
        goto invalid_range;
    }
    res->start = resource_size_t(start);
    res->end = resource_size_t(start + range->size - 1);
    return 0;

invalid_range:
    res->start = resource_size_t(~0u);
    res->end = resource_size_t(~0u);
    return err;
}

int of_dma_get_range(of_node* np, u64* dma_addr, u64* paddr, u64* size)
{
    if (!np)
        return -EINVAL;
    of_node* node = np;
    of_node* child = np;
    const u32* ranges = nullptr;
    int len = 0, naddr = 0, nsize = 0;
    for (;;) {
        naddr = of_n_addr_cells(node);
        nsize = of_n_size_cells(node);
        child = node;
        node = __of_get_dma_parent(node);
        if (!node)
            break;
        of_property* pp = of_find_property(node, "dma-ranges", &len);
        if (!pp)
            break;
        if (len > 0) {
            ranges = static_cast<const u32*>(pp->value);
            break;
        }
        // An empty "dma-ranges" is an identity mapping: look further up.
    }
    if (!ranges)
        return -ENODEV;

    int pna = of_n_addr_cells(node);
    // A malformed entry is refused before any of it is read.
    if (!of_addr_cells_valid(naddr) || !of_addr_cells_valid(pna) || nsize < 0 || nsize > 2 ||
        len / 4 < naddr + pna + nsize)
        return -EINVAL;
    u64 dmaaddr = of_read_number(ranges, naddr);
    *paddr = of_translate_dma_address(child, ranges);
    if (*paddr == OF_BAD_ADDR) {
        phys_addr_t shown = phys_addr_t(dmaaddr);
        pr_err("OF: translation of DMA address(%pad) to CPU address failed node(%pOF)\n", &shown, np);
        return -EINVAL;
    }
    *dma_addr = dmaaddr;
    *size = of_read_number(ranges + naddr + pna, nsize);
    return 0;
}

bool of_dma_is_coherent(of_node*) { return true; }

}  // namespace varnu
