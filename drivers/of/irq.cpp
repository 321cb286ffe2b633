// Interrupt specifiers of tree nodes: the walk through interrupt parents and nexus maps to
// the controller, the mapping to interrupt numbers, interrupt resources and MSI parents.
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/of_irq.h>
#include <varnu/printk.h>
#include <varnu/string.h>

namespace varnu {

namespace {

of_node* __of_irq_find_parent(of_node* child)
{
    of_node* p = child;
    for (int hops = 0; p && hops < OF_MAX_HOPS; hops++) {
        u32 handle;
        if (of_property_read_u32(p, "interrupt-parent", &handle))
            p = of_get_parent(p);
        else
            p = of_find_node_by_phandle(handle);
        if (p && of_get_property(p, "#interrupt-cells", nullptr))
            return p;
    }
    return nullptr;
}

}  // namespace

of_node* of_irq_find_parent(of_node* child)
{
    return child ? __of_irq_find_parent(child) : nullptr;
}

int of_irq_parse_raw(const u32* addr, of_phandle_args* out_irq)
{
    of_node* ipar = out_irq->np;
    u32 intsize = 0;
    // The first node from the specifier's that says how long its specifiers are.
    for (int hops = 0; ipar; hops++) {
        if (!of_property_read_u32(ipar, "#interrupt-cells", &intsize))
            break;
        ipar = hops < OF_MAX_HOPS ? __of_irq_find_parent(ipar) : nullptr;
    }
    if (!ipar || out_irq->args_count < 0 || u32(out_irq->args_count) != intsize)
        return -EINVAL;

    u32 addrsize = 2;
    for (const of_node* old = ipar; old; old = old->parent) {
        if (!of_property_read_u32(old, "#address-cells", &addrsize))
            break;
    }
    if (addrsize > MAX_PHANDLE_ARGS || addrsize + intsize > MAX_PHANDLE_ARGS) {
        WARN_ON(true);
        return -EFAULT;
    }

    // The key: unit address cells, then the specifier, all big-endian like the maps.
    u32 initial_match[MAX_PHANDLE_ARGS];
    for (u32 i = 0; i < addrsize; i++)
        initial_match[i] = addr ? addr[i] : 0;
    for (u32 i = 0; i < intsize; i++)
        initial_match[addrsize + i] = cpu_to_be32(out_irq->args[i]);
    const u32* match_array = initial_match;

    for (int level = 0; ipar; level++) {
        if (level > OF_MAX_HOPS)
            return -EINVAL;
        if (of_property_read_bool(ipar, "interrupt-controller"))
            return 0;
        // A map cannot be matched on a unit address the node does not have.
        if (addrsize && !addr)
            return -EINVAL;

        of_node* newpar = nullptr;
        int imaplen = 0;
        const u32* imap = static_cast<const u32*>(of_get_property(ipar, "interrupt-map", &imaplen));
        if (!imap) {
            newpar = __of_irq_find_parent(ipar);
            out_irq->np = newpar;
            ipar = newpar;
            continue;
        }
        imaplen /= 4;
        u32 keysize = addrsize + intsize;
        u32 mask[MAX_PHANDLE_ARGS];
        int masklen = 0;
        const u32* imask = static_cast<const u32*>(of_get_property(ipar, "interrupt-map-mask", &masklen));
        if (imask) {
            // A mask shorter than the key would be read past its end.
            if (masklen < 0 || u32(masklen / 4) < keysize)
                return -EINVAL;
            memcpy(mask, imask, keysize * 4);
        } else {
            memset(mask, 0xff, sizeof(mask));
        }

        bool match = false;
        u32 newintsize = 0, newaddrsize = 0;
        // Entries mostly name one parent: what its properties say is looked up once.
        u32 last_phandle = 0;
        bool last_available = false;
        while (imaplen > int(keysize + 1) && !match) {
            match = true;
            for (u32 i = 0; i < keysize; i++, imaplen--)
                match &= !((match_array[i] ^ *imap++) & mask[i]);
            u32 phandle = of_read_cell(imap, 0);
            imap++;
            imaplen--;
            if (!newpar || phandle != last_phandle) {
                newpar = of_find_node_by_phandle(phandle);
                if (!newpar)
                    return -EINVAL;
                last_phandle = phandle;
                last_available = of_device_is_available(newpar);
                if (of_property_read_u32(newpar, "#interrupt-cells", &newintsize))
                    return -EINVAL;
                if (of_property_read_u32(newpar, "#address-cells", &newaddrsize))
                    newaddrsize = 0;
            }
            if (!last_available)
                match = false;
            if (newaddrsize > MAX_PHANDLE_ARGS || newaddrsize + newintsize > MAX_PHANDLE_ARGS) {
                WARN_ON(true);
                return -EFAULT;
            }
            if (imaplen < int(newaddrsize + newintsize))
                return -EINVAL;
            imap += newaddrsize + newintsize;
            imaplen -= int(newaddrsize + newintsize);
        }
        if (!match)
            return -EINVAL;

        // The entry's parent cells are the next level's key and specifier.
        match_array = imap - newaddrsize - newintsize;
        for (u32 i = 0; i < newintsize; i++)
            out_irq->args[i] = of_read_cell(imap - newintsize, i);
        out_irq->args_count = int(newintsize);
        intsize = newintsize;
        addrsize = newaddrsize;
        out_irq->np = newpar;
        ipar = newpar;
    }
    return -ENOENT;
}

int of_irq_parse_one(of_node* device, int index, of_phandle_args* out_irq)
{
    if (!device || index < 0)
        return -EINVAL;
    // The unit address for map matching, padded with zeros so that a short "reg" is never
    // read past its end.
    u32 unit[MAX_PHANDLE_ARGS] = {};
    int addrlen = 0;
    const u32* reg = static_cast<const u32*>(of_get_property(device, "reg", &addrlen));
    const u32* addr = nullptr;
    if (reg) {
        size_t n = addrlen > 0 ? size_t(addrlen) / 4 : 0;
        memcpy(unit, reg, (n < MAX_PHANDLE_ARGS ? n : MAX_PHANDLE_ARGS) * 4);
        addr = unit;
    }

    if (!of_parse_phandle_with_args(device, "interrupts-extended", "#interrupt-cells", index, out_irq))
        return of_irq_parse_raw(addr, out_irq);

    of_node* p = of_irq_find_parent(device);
    if (!p)
        return -EINVAL;
    u32 intsize;
    if (of_property_read_u32(p, "#interrupt-cells", &intsize) || intsize > MAX_PHANDLE_ARGS)
        return -EINVAL;
    out_irq->np = p;
    out_irq->args_count = int(intsize);
    for (u32 i = 0; i < intsize; i++) {
        // Counted in 64 bits: an index far past the end must not wrap round to the first cells
        // (0x10000000 entries of 16 cells is 2^32).
        u64 cell = u64(index) * intsize + i;
        if (cell > 0xffffffffu)
            return -EOVERFLOW;
        int res = of_property_read_u32_index(device, "interrupts", u32(cell), &out_irq->args[i]);
        if (res)
            return res;
    }
    return of_irq_parse_raw(addr, out_irq);
}

unsigned irq_of_parse_and_map(of_node* dev, int index)
{
    of_phandle_args oirq;
    if (of_irq_parse_one(dev, index, &oirq))
        return 0;
    return irq_create_of_mapping(&oirq);
}

int of_irq_get(of_node* dev, int index)
{
    of_phandle_args oirq;
    int rc = of_irq_parse_one(dev, index, &oirq);
    if (rc)
        return rc;
    if (!irq_find_host(oirq.np))
        return -EPROBE_DEFER;
    return int(irq_create_of_mapping(&oirq));
}

int of_irq_get_byname(of_node* dev, const char* name)
{
    if (!name)
        return -EINVAL;
    int index = of_property_match_string(dev, "interrupt-names", name);
    if (index < 0)
        return index;
    return of_irq_get(dev, index);
}

int of_irq_count(of_node* dev)
{
    of_phandle_args irq;
    int nr = 0;
    while (of_irq_parse_one(dev, nr, &irq) == 0)
        nr++;
    return nr;
}

int of_irq_to_resource(of_node* dev, int index, resource* r)
{
    int irq = of_irq_get(dev, index);
    if (irq < 0)
        return irq;
    if (r && irq) {
        const char* name = nullptr;
        memset(r, 0, sizeof(*r));
        if (of_property_read_string_index(dev, "interrupt-names", index, &name))
            name = nullptr;
        r->start = r->end = resource_size_t(irq);
        const irq_data* d = irq_get_irq_data(unsigned(irq));
        r->flags = IORESOURCE_IRQ | (d ? irqd_get_trigger_type(d) : 0);
        r->name = name ? name : (dev ? dev->full_name : "<no-node>");
    }
    return irq;
}

int of_irq_to_resource_table(of_node* dev, resource* res, int nr_irqs)
{
    int i = 0;
    for (; i < nr_irqs; i++, res++)
        if (of_irq_to_resource(dev, i, res) <= 0)
            break;
    return i;
}

irq_domain* of_msi_parent_domain(device*, of_node* np, irq_domain_bus_token token)
{
    of_node* msi_np = of_parse_phandle(np, "msi-parent", 0);
    if (msi_np && !of_property_read_bool(msi_np, "#msi-cells"))
        return irq_find_matching_fwnode(of_fwnode_handle(msi_np), token);
    if (token == DOMAIN_BUS_PLATFORM_MSI) {
        of_phandle_args args;
        for (int index = 0; !of_parse_phandle_with_args(np, "msi-parent", "#msi-cells", index, &args); index++) {
            if (irq_domain* d = irq_find_matching_fwnode(of_fwnode_handle(args.np), token))
                return d;
        }
    }
    return nullptr;
}

void of_msi_configure(device* dev, of_node* np)
{
    // The device record keeps no MSI domain on this platform: the look-up is all there is.
    (void)of_msi_parent_domain(dev, np, DOMAIN_BUS_PLATFORM_MSI);
}

}  // namespace varnu
