// STAND-IN for the PCI layers the scan calls whose code is not in this tree yet (the fixup
// table and resource primitives, binding, capability searches, resets and PCI Express knobs,
// assignment, start-up options). Deleted when those layers land.
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/ioport.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/slab.h>

namespace varnu {

namespace cfg = pcicfg;

// ---- fixups, resource primitives ----

void pci_fixup_device(pci_fixup_pass, pci_dev*) {}

// No special access sequence is needed here: the ordinary vendor ID read, with the caller's
// timeout, gives the answer.
bool pci_idt_vendor_id_read(pci_bus* bus, int devfn, u32* l, int timeout_ms)
{
    return pci_bus_read_dev_vendor_id(bus, devfn, l, timeout_ms);
}

// Bus and CPU addresses are taken as equal, so this and its inverse below copy the bounds
// unchanged. Flags are not touched.
void pcibios_resource_to_bus(pci_bus*, pci_bus_addr_range* region, const resource* res)
{
    region->start = res->start;
    region->end = res->end;
}

void pcibios_bus_to_resource(pci_bus*, resource* res, const pci_bus_addr_range* region)
{
    res->start = region->start;
    res->end = region->end;
}

void pci_add_resource(list_head* resources, struct resource* res)
{
    resource_list_entry* e = resource_list_create_entry(res, 0);
    if (e)
        list_push_back(&e->node, resources);
}

void pci_free_resource_list(list_head* resources) { resource_list_free(resources); }

void pci_bus_claim_resources(pci_bus*) {}

// Numbers the fixed slots first, then the entries of the `resources` list. A fixed slot may be
// null, so a caller walking by index may take null as the end only once n has reached
// PCI_BUS_NUM_RESOURCES.
struct resource* pci_bus_resource_n(const pci_bus* bus, int n)
{
    if (n < PCI_BUS_NUM_RESOURCES)
        return bus->resource[n];
    // From here n counts list entries: PCI_BUS_NUM_RESOURCES + 1 becomes 1, the second entry.
    n -= PCI_BUS_NUM_RESOURCES;
    for (const pci_bus_resource* r : list_entries(&bus->resources, &pci_bus_resource::list))
        if (n-- == 0)
            return r->res;
    return nullptr;
}

// ---- binding ----

bus_type pci_bus_type = {.name = "pci"};
device_class pcibus_class = {.name = "pci_bus", .dev_release = pci_bus_release};

void pci_dev_release(device* dev)
{
    pci_dev* pdev = to_pci_dev(dev);
    // The device holds a reference on its bus. It is dropped before the kfree because the pointer
    // to the bus lives in pdev; if it was the last one, the bus may go too.
    if (pdev->bus)
        put_device(&pdev->bus->dev);
    kfree(pdev);
}

void pci_bus_release(device* dev)
{
    pci_bus* bus = to_pci_bus(dev);
    if (bus->bridge)
        put_device(bus->bridge);
    // Must precede the kfree, since the head of the resource list is embedded in the bus.
    pci_bus_remove_resources(bus);
    kfree(bus);
}

void pci_set_of_node(pci_dev*) {}
void pci_release_of_node(pci_dev*) {}
void pci_set_bus_of_node(pci_bus*) {}

namespace {
// Depth-first search that tests the bus itself before its children; null when the number is
// nowhere in the subtree.
pci_bus* find_in(pci_bus* bus, int busnr)
{
    if (bus->number == busnr)
        return bus;
    for (pci_bus* c : list_entries(&bus->children, &pci_bus::node))
        if (pci_bus* f = find_in(c, busnr))
            return f;
    return nullptr;
}
}  // namespace

// Several roots may share a domain, so a miss under one goes on to the next. No reference is taken
// on the bus returned.
pci_bus* pci_find_bus(int domain, int busnr)
{
    for (pci_bus* b : list_entries(&pci_root_buses, &pci_bus::node))
        if (pci_domain_nr(b) == domain)
            if (pci_bus* f = find_in(b, busnr))
                return f;
    return nullptr;
}

pci_dev* pci_get_slot(pci_bus* bus, unsigned int devfn)
{
    for (pci_dev* d : list_entries(&bus->devices, &pci_dev::bus_link))
        if (d->devfn == devfn) {
            // The caller owns this reference and gives it back with pci_dev_put.
            get_device(&d->dev);
            return d;
        }
    return nullptr;
}

void pci_dev_put(pci_dev* dev)
{
    if (dev)
        put_device(&dev->dev);
}

// ---- capability searches, power ----

u8 pci_find_capability(const pci_dev* dev, int cap)
{
    u16 status = 0;
    pci_read_config_word(dev, cfg::status, &status);
    if (!(status & cfg::status_cap_list))
        return 0;
    u8 pos = 0;
    pci_read_config_byte(dev, dev->header_type == cfg::header_type_cardbus ? cfg::cb_capability_list
                                                                           : cfg::capability_list,
                         &pos);
    // At most 48 entries fit, (256 - 64) / 4, so the count ends a list that loops. A pointer below
    // 0x40 would lie in the header and ends it too.
    for (int ttl = 48; ttl-- && pos >= 0x40;) {
        pos &= ~3;
        // One word holds both fields: 0x5005 is ID 0x05 with the next entry at 0x50.
        u16 ent = 0;
        pci_read_config_word(dev, pos, &ent);
        if ((ent & 0xff) == 0xff)
            return 0;
        if ((ent & 0xff) == cap)
            return pos;
        pos = ent >> 8;
    }
    return 0;
}

// A start of 0 searches from the first entry; otherwise the search resumes after the capability at
// start, which allows several with one ID to be found in turn.
u16 pci_find_next_ext_capability(const pci_dev* dev, u16 start, int cap)
{
    if (dev->config_size <= 256)
        return 0;
    int pos = start ? start : cfg::ext_cap_start;
    u32 header = 0;
    if (pci_read_config_dword(dev, pos, &header) || !header)
        return 0;
    // (4096 - 256) / 8 = 480 entries at most, which bounds a looping list.
    for (int ttl = 480; ttl--;) {
        if (int(cfg::ext_cap_id(header)) == cap && pos != start)
            return u16(pos);
        pos = cfg::ext_cap_next(header);
        if (pos < cfg::ext_cap_start)
            return 0;
        if (pci_read_config_dword(dev, pos, &header))
            return 0;
    }
    return 0;
}

u16 pci_find_ext_capability(const pci_dev* dev, int cap) { return pci_find_next_ext_capability(dev, 0, cap); }

void pci_pm_cap_init(pci_dev*) {}
void pci_bridge_d3_refresh(pci_dev*) {}

// ---- resets and PCI Express knobs ----

int pcie_get_mps(pci_dev* dev)
{
    u16 ctl = 0;
    pcie_capability_read_word(dev, cfg::exp_devctl, &ctl);
    // The field is a power-of-two code: 0 is 128 bytes, 2 is 512.
    return 128 << ((ctl & cfg::exp_devctl_payload) >> 5);
}

int pcie_get_readrq(pci_dev* dev)
{
    u16 ctl = 0;
    pcie_capability_read_word(dev, cfg::exp_devctl, &ctl);
    return 128 << ((ctl & cfg::exp_devctl_readrq) >> 12);
}

namespace {
// Inverse of 128 << code: 512 gives 2, 4096 gives 5. Sizes out of range or not a power of two give
// -1; without that check the loop would never meet a size such as 300.
int size_code(int bytes)
{
    if (bytes < 128 || bytes > 4096 || (bytes & (bytes - 1)))
        return -1;
    int code = 0;
    while ((128 << code) != bytes)
        code++;
    return code;
}
}  // namespace

int pcie_set_mps(pci_dev* dev, int bytes)
{
    int code = size_code(bytes);
    // pcie_mps_supported is a code, not bytes: with 1 (256 bytes), a request for 512 has code 2
    // and is refused.
    if (code < 0 || code > dev->pcie_mps_supported)
        return -EINVAL;
    return pcie_capability_clear_and_set_word(dev, cfg::exp_devctl, cfg::exp_devctl_payload, u16(code << 5));
}

int pcie_set_readrq(pci_dev* dev, int bytes)
{
    int code = size_code(bytes);
    if (code < 0)
        return -EINVAL;
    return pcie_capability_clear_and_set_word(dev, cfg::exp_devctl, cfg::exp_devctl_readrq, u16(code << 12));
}

void pci_cap_save_buffers_alloc(pci_dev*) {}
int pci_reset_method_probe(pci_dev*) { return -ENOTTY; }
void pcie_report_link_status(pci_dev*) {}
void pci_configure_ari(pci_dev*) {}
void pci_acs_setup(pci_dev*) {}
void pci_ea_init(pci_dev*) {}
void pci_apply_resource_alignment(pci_dev*) {}

pci_bus_speed pcie_link_speed_code(u16 lnksta)
{
    static const pci_bus_speed codes[] = {PCIE_SPEED_2_5GT, PCIE_SPEED_5_0GT, PCIE_SPEED_8_0GT, PCIE_SPEED_16_0GT,
                                          PCIE_SPEED_32_0GT};
    unsigned int c = lnksta & 0xf;
    // Codes start at 1, hence the c - 1: a low nibble of 3 gives 8 GT/s. Zero and codes above 5
    // are unknown.
    return c >= 1 && c <= 5 ? codes[c - 1] : PCI_SPEED_UNKNOWN;
}

// ---- assignment, slots ----

void pci_bus_size_bridges(pci_bus*) {}
void pci_bus_assign_resources(const pci_bus*) {}
void pci_assign_unassigned_bus_resources(pci_bus*) {}
void pci_assign_unassigned_bridge_resources(pci_dev*) {}
void pci_dev_attach_slot(pci_dev*) {}

// ---- start-up options ----

bool pci_early_dump_enabled = false;
unsigned int pci_hotplug_bus_count = 1;

}  // namespace varnu
