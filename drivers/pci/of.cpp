// PCI and the device tree: the nodes of functions and buses, the host bridge's bus range,
// domain, link speed and "ranges" windows, the probe-only choice of the chosen node, and
// interrupt routing through "interrupt-map".
//
// Whatever a tree holds is outside input: every property is read with its length checked and a
// bad one is answered with the read's error, never trusted.
#include <varnu/byteorder.h>
#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/irqdomain.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_cells.h>
#include <varnu/of_irq.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

// A missing or short "reg" makes of_pci_get_devfn return a negative error, which can't equal a
// devfn of 0 to 0xff, so such a node simply doesn't match.
bool child_at_devfn(of_node* np, unsigned int devfn)
{
    return of_device_is_available(np) && of_pci_get_devfn(np) == int(devfn);
}

// Appends a window whose bus addresses are its CPU addresses minus `offset`.
int add_window(list_head* resources, resource* res, resource_size_t offset)
{
    // The entry only points at `res`, so the resource must live as long as the list. On -ENOMEM
    // the list is unchanged.
    resource_list_entry* entry = resource_list_create_entry(res, 0);
    if (!entry)
        return -ENOMEM;
    entry->offset = offset;
    list_push_back(&entry->node, resources);
    return 0;
}

const char* range_kind(u32 flags)
{
    // The names are padded to three characters so that the columns of the range log line up.
    switch (flags & IORESOURCE_TYPE_BITS) {
    case IORESOURCE_IO:
        return " IO";
    case IORESOURCE_MEM:
        return "MEM";
    default:
        return "err";
    }
}

// The parse step of of_irq_parse_and_map_pci: 0 with the specifier in `out`, -ENODEV for a
// function without a pin (not an error), or the failure.
int of_irq_parse_pci(const pci_dev* pdev, of_phandle_args* out)
{
    // An interrupt described in the function's own node wins. If there is no node or it doesn't
    // parse, the error is dropped and the pin from configuration space is used.
    if (of_node* dn = pdev->dev.of_node)
        if (of_irq_parse_one(dn, 0, out) == 0)
            return 0;
    u8 pin = 0;
    int rc = pci_status_to_errno(pci_read_config_byte(pdev, pcicfg::interrupt_pin, &pin));
    if (rc)
        return rc;
    if (pin == 0)
        return -ENODEV;
    // Climb to the first level the tree describes, swizzling the pin through every bridge
    // that has no node of its own.
    const pci_dev* dev = pdev;
    of_node* ppnode = nullptr;
    for (;;) {
        // No leading bridge means a root bus. There the climb ends at the bus's own node, and
        // without one nothing can describe the routing.
        const pci_dev* bridge = dev->bus->leading_bridge;
        if (!bridge) {
            ppnode = dev->bus->dev.of_node;
            if (!ppnode)
                return -EINVAL;
            break;
        }
        ppnode = bridge->dev.of_node;
        if (ppnode)
            break;
        // The pin is 1-based, hence the -1 and +1; zero was turned away above. Pin 1 on device 2
        // becomes (0 + 2) % 4 + 1 = 3, and pin 4 on device 1 wraps to 1.
        pin = u8((pin - 1 + PCI_SLOT(dev->devfn)) % 4 + 1);
        dev = bridge;
    }
    // The address is that of `dev`, the last function reached by the climb, since `ppnode`
    // describes that level and not the one `pdev` sits on. Bus 1 with devfn 0x10 gives 0x00011000.
    // The cells are big-endian, as they would be in the tree, while args[0] stays in CPU order.
    u32 laddr[3] = {cpu_to_be32((u32(dev->bus->number) << 16) | (dev->devfn << 8)), 0, 0};
    out->np = ppnode;
    out->args_count = 1;
    out->args[0] = pin;
    return of_irq_parse_raw(laddr, out);
}

}  // namespace

int of_pci_get_devfn(of_node* np)
{
    u32 reg[5];
    int rc = of_property_read_u32_array(np, "reg", reg, 5);
    if (rc)
        return rc;
    // The first cell holds the bus in bits 16-23 and the devfn in bits 8-15: 0x00001900 gives
    // 0x19, which is device 3, function 1.
    return (reg[0] >> 8) & 0xff;
}

// Returns the node with a reference held, which the caller must drop; for a pci_dev that is done
// by pci_release_of_node.
of_node* of_pci_find_child_device(of_node* parent, unsigned int devfn)
{
    if (!parent)
        return nullptr;
    for (of_node* child = of_get_next_child(parent, nullptr); child; child = of_get_next_child(parent, child)) {
        if (child_at_devfn(child, devfn))
            return child;
        // Some trees group the functions of a slot under one node.
        if (of_find_property(child, "multifunc-device", nullptr))
            for (of_node* fn = of_get_next_child(child, nullptr); fn; fn = of_get_next_child(child, fn))
                if (child_at_devfn(fn, devfn)) {
                    // Leaving the loop early skips the step that would release `child`, so it is
                    // put here. `fn` keeps its reference for the caller.
                    of_node_put(child);
                    return fn;
                }
    }
    return nullptr;
}

// On failure `res` is left untouched, so the caller can fill in its own default. The name is
// borrowed from the node, not copied.
int of_pci_parse_bus_range(of_node* np, struct resource* res)
{
    u32 range[2];
    int rc = of_property_read_u32_array(np, "bus-range", range, 2);
    if (rc)
        return rc;
    res->name = np->name;
    res->start = range[0];
    res->end = range[1];
    res->flags = IORESOURCE_BUS;
    return 0;
}

int of_get_pci_domain_nr(of_node* np)
{
    u32 domain;
    int rc = of_property_read_u32(np, "varnu,pci-domain", &domain);
    if (rc)
        return rc;
    // Cutting to 16 bits keeps a valid number from looking like a negative error: 0x10002 yields
    // domain 2.
    return u16(domain);
}

int of_pci_get_max_link_speed(of_node* np)
{
    u32 speed;
    if (of_property_read_u32(np, "max-link-speed", &speed) || speed > 4)
        return -EINVAL;
    return int(speed);
}

// Without the property the current policy stays as it is; a value of zero actively clears the
// flag.
void of_pci_check_probe_only()
{
    int len = 0;
    const of_property* prop = of_chosen ? of_find_property(of_chosen, "varnu,pci-probe-only", &len) : nullptr;
    if (!prop)
        return;
    if (len < int(sizeof(u32)) || !prop->value) {
        pr_warn("PCI: OF: varnu,pci-probe-only without valid value, ignoring\n");
        return;
    }
    bool on = get_unaligned_be32(prop->value) != 0;
    if (on)
        pci_set_policy(PCI_FLAG_PROBE_ONLY);
    else
        pci_clear_policy(PCI_FLAG_PROBE_ONLY);
    pr_info("PCI: OF: PROBE_ONLY %sabled\n", on ? "en" : "dis");
}

int devm_of_pci_get_host_bridge_resources(device* dev, unsigned char busno, unsigned char bus_count,
                                          list_head* resources, resource_size_t* io_base)
{
    of_node* np = dev->of_node;
    // OF_BAD_ADDR marks "no I/O window seen yet", which the duplicate check in the loop relies on.
    if (io_base)
        *io_base = resource_size_t(OF_BAD_ADDR);
    resource* bus_range = static_cast<resource*>(devm_kzalloc(dev, sizeof(resource), GFP_KERNEL));
    if (!bus_range)
        return -ENOMEM;
    dev_info(dev, "host bridge %pOF ranges:\n", np);
    if (of_pci_parse_bus_range(np, bus_range)) {
        bus_range->name = np->name;
        bus_range->start = busno;
        bus_range->end = bus_count;
        bus_range->flags = IORESOURCE_BUS;
        dev_info(dev, "  No bus range found for %pOF, using %pR\n", np, bus_range);
    } else if (bus_range->end > bus_range->start + bus_count) {
        bus_range->end = bus_range->start + bus_count;
    }
    int err = add_window(resources, bus_range, 0);
    if (err)
        goto failed;
    {
        of_pci_range_parser parser;
        err = of_pci_range_parser_init(&parser, np);
        if (err)
            goto failed;
        of_pci_range range;
        while (of_pci_range_parser_one(&parser, &range)) {
            dev_info(dev, "  %s %#010llx..%#010llx -> %#010llx\n", range_kind(range.flags),
                     (unsigned long long)range.cpu_addr, (unsigned long long)(range.cpu_addr + range.size - 1),
                     (unsigned long long)range.pci_addr);
            // Ranges that are empty or have no CPU address are skipped after being logged; they
            // don't fail the host bridge.
            if (range.cpu_addr == OF_BAD_ADDR || range.size == 0)
                continue;
            resource tmp = {};
            if (of_pci_range_to_resource(&range, np, &tmp))
                continue;
            // `tmp` is reused on each pass while the list keeps a pointer, so every window needs
            // its own copy, owned by `dev`.
            resource* res = static_cast<resource*>(devm_kmemdup(dev, &tmp, sizeof(tmp), GFP_KERNEL));
            if (!res) {
                err = -ENOMEM;
                goto failed;
            }
            if (resource_type(res) == IORESOURCE_IO) {
                if (!io_base) {
                    dev_err(dev, "I/O range found for %pOF. Please provide an io_base pointer to save CPU base address\n",
                            np);
                    err = -EINVAL;
                    goto failed;
                }
                if (*io_base != resource_size_t(OF_BAD_ADDR))
                    dev_warn(dev, "More than one I/O resource converted for %pOF. CPU base address for old range lost!\n",
                             np);
                *io_base = resource_size_t(range.cpu_addr);
            }
            // The offset uses res->start, the value conversion stored, not range.cpu_addr. A
            // window starting at 0x80000000 for bus address 0x10000000 gets offset 0x70000000.
            err = add_window(resources, res, res->start - resource_size_t(range.pci_addr));
            if (err)
                goto failed;
        }
    }
    return 0;
failed:
    // This empties the whole list, including entries the caller had put there before. The
    // resources themselves belong to `dev` and go with it.
    resource_list_free(resources);
    return err;
}

// Failures all come back as 0, meaning no interrupt. A function without a pin is silent, a missing
// map warns, and other errors are logged with their code.
int of_irq_parse_and_map_pci(const pci_dev* dev, u8 slot, u8 pin)
{
    of_phandle_args oirq;
    int rc = of_irq_parse_pci(dev, &oirq);
    if (rc == 0)
        return int(irq_create_of_mapping(&oirq));
    if (rc == -ENOENT) {
        // Shared by all calls, so the general hint appears once while the per-function warning
        // repeats.
        static bool warned;
        dev_warn(&dev->dev, "%s: no interrupt-map found, INTx interrupts not available\n", "of_irq_parse_pci");
        if (!warned) {
            warned = true;
            pr_warn("PCI: OF: %s: possibly some PCI slots don't have level triggered interrupts capability\n",
                    "of_irq_parse_pci");
        }
    } else if (rc != -ENODEV) {
        dev_err(&dev->dev, "%s: failed with rc=%d\n", "of_irq_parse_pci", rc);
    }
    return 0;
}

void pci_set_of_node(pci_dev* dev)
{
    of_node* bus_node = dev->bus->dev.of_node;
    if (!bus_node)
        return;
    // Requires pci_set_bus_of_node to have run for this bus. The result may be null, and the
    // reference from the lookup is kept here.
    dev->dev.of_node = of_pci_find_child_device(bus_node, dev->devfn);
}

void pci_release_of_node(pci_dev* dev)
{
    of_node_put(dev->dev.of_node);
    dev->dev.of_node = nullptr;
}

// For a bridge, the bus takes its own reference to the bridge's node, so pci_release_bus_of_node
// can put it without disturbing the bridge. Run this before the functions below are read:
// pci_dev_read_header copies `untrusted` down from the leading bridge.
void pci_set_bus_of_node(pci_bus* bus)
{
    of_node* node;
    if (pci_dev* bridge = bus->leading_bridge) {
        node = of_node_get(bridge->dev.of_node);
        // A port facing the outside of the machine leads to devices we cannot vouch for.
        if (node && of_property_read_bool(node, "external-facing"))
            bridge->untrusted = true;
    } else {
        node = pcibios_host_bridge_of_node(bus);
    }
    bus->dev.of_node = node;
}

void pci_release_bus_of_node(pci_bus* bus)
{
    of_node_put(bus->dev.of_node);
    bus->dev.of_node = nullptr;
}

}  // namespace varnu
