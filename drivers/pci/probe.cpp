// Turning a host bridge into a tree of buses and functions: registering the host bridge and
// its root bus, probing every device and function number, numbering the buses behind bridges
// (keeping firmware's numbers while they are sane), and finally handing the functions to the
// device model so that drivers bind.
//
// Locks: pci_bus_list_sem (read-write) guards pci_root_buses and every bus's `devices` and
// `children`; writers append and remove, walks read. Callers outside start-up hold
// pci_rescan_mutex around scans and removals. Scans sleep (retry-status waits, the semaphore),
// so they run in process context only.
#include <varnu/bitops.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/ioport.h>
#include <varnu/kernel.h>
#include <varnu/ktl/new.h>
#include <varnu/of.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timer.h>

namespace varnu {

namespace cfg = pcicfg;

// Builds the bus tree from a host bridge record and its list of windows. pci_host_bridge_register
// makes the root bus; pci_scan_bus_tree then probes its slots and calls pci_scan_behind_bridge for
// the bridges it finds, which scans their buses through the same function. The highest bus number
// in use is passed down and returned at each level, so that new numbers follow those already
// taken. Functions join their bus and the device model during the scan, but drivers are attached
// later by pci_bus_add_devices, after pci_host_probe or a rescan has dealt with resources.
list_head pci_root_buses = {&pci_root_buses, &pci_root_buses};
DECLARE_RWSEM(pci_bus_list_sem);
DEFINE_MUTEX(pci_rescan_mutex);

void pci_lock_rescan_remove() { mutex_lock(&pci_rescan_mutex); }
void pci_unlock_rescan_remove() { mutex_unlock(&pci_rescan_mutex); }

// A function's text files are its own groups (pci_dev_attr_groups), from the late start-up
// level on; see pci_sysfs_create_all.
const device_kind pci_dev_type = {.name = nullptr, .groups = nullptr};

namespace {

constexpr int retry_status_vendor = 0x0001;
constexpr int vendor_id_timeout_ms = 60000;

bool is_root_bus(const pci_bus* bus) { return !bus->parent; }

// Whether bus numbers of this bus's bridge are the PCI Express kind that has only device 0
// below it.
bool only_one_child(pci_bus* bus)
{
    // Other device numbers need no probing behind such a port. The scan-everything policy
    // overrides this, and a bus without a bridge function, such as a root bus, is probed in full.
    pci_dev* bridge = bus->leading_bridge;
    if (pci_has_policy(PCI_FLAG_SCAN_ALL_PCIE) || !bridge || !pci_is_pcie(bridge))
        return false;
    int type = pci_pcie_type(bridge);
    return type == cfg::exp_type_root_port || type == cfg::exp_type_downstream ||
           type == cfg::exp_type_pcie_bridge;
}

// ---- bus-number ranges ----

// Each domain's [00-ff] range, under which its root buses insert theirs; made on first use and
// kept for the system's life.
struct domain_busn {
    list_head link;
    int domain;
    resource res;
};
list_head domain_busn_list = {&domain_busn_list, &domain_busn_list};

// Returns null when a new domain's record cannot be allocated. The pointer stays valid because
// records are not freed, so bus ranges may remain linked below it.
resource* domain_busn_res(int domain)
{
    for (domain_busn* d : list_entries(&domain_busn_list, &domain_busn::link))
        if (d->domain == domain)
            return &d->res;
    auto* d = static_cast<domain_busn*>(kzalloc(sizeof(domain_busn), GFP_KERNEL));
    if (!d)
        return nullptr;
    d->domain = domain;
    d->res.start = 0;
    d->res.end = 0xff;
    d->res.flags = IORESOURCE_BUS | IORESOURCE_PCI_FIXED;
    d->res.name = "PCI busn";
    list_push_back(&d->link, &domain_busn_list);
    return &d->res;
}

// ---- records ----

pci_bus* alloc_bus(pci_bus* parent)
{
    void* mem = kzalloc(sizeof(pci_bus), GFP_KERNEL);
    if (!mem)
        return nullptr;
    // The list heads have to point at themselves before use, which zeroed memory does not give. A
    // null parent marks a root bus, which is what is_root_bus tests.
    pci_bus* b = new (mem) pci_bus;
    list_init(&b->node);
    list_init(&b->children);
    list_init(&b->devices);
    list_init(&b->slots);
    list_init(&b->resources);
    b->max_bus_speed = PCI_SPEED_UNKNOWN;
    b->cur_bus_speed = PCI_SPEED_UNKNOWN;
    b->parent = parent;
    return b;
}

// Runs when the last reference to the bridge's device is dropped. The hook comes first, while the
// windows and the record still exist. After device_initialize the record must be given up with
// put_device, not kfree.
void release_host_bridge_device(device* dev)
{
    pci_host_bridge* bridge = to_pci_host_bridge(dev);
    if (bridge->release_hook)
        bridge->release_hook(bridge);
    resource_list_free(&bridge->windows);
    resource_list_free(&bridge->dma_ranges);
    kfree(bridge);
}

// Speed codes of the PCI-X secondary status's bits 9..6.
const u8 pcix_bus_speed[16] = {
    PCI_SPEED_UNKNOWN,        PCI_SPEED_66MHz_PCIX,     PCI_SPEED_100MHz_PCIX,    PCI_SPEED_133MHz_PCIX,
    PCI_SPEED_UNKNOWN,        PCI_SPEED_66MHz_PCIX_ECC, PCI_SPEED_100MHz_PCIX_ECC, PCI_SPEED_133MHz_PCIX_ECC,
    PCI_SPEED_UNKNOWN,        PCI_SPEED_66MHz_PCIX_266, PCI_SPEED_100MHz_PCIX_266, PCI_SPEED_133MHz_PCIX_266,
    PCI_SPEED_UNKNOWN,        PCI_SPEED_66MHz_PCIX_533, PCI_SPEED_100MHz_PCIX_533, PCI_SPEED_133MHz_PCIX_533,
};

// Reads the bridge without a null test, so the bus must have a leading bridge. PCI-X is tried
// first, and when it is found the PCI Express registers are not read.
void set_bus_speed(pci_bus* bus)
{
    pci_dev* bridge = bus->leading_bridge;
    int pos = pci_find_capability(bridge, cfg::cap_id_pcix);
    if (pos) {
        u16 status = 0;
        pci_read_config_word(bridge, pos + cfg::pcix_bridge_sec_status, &status);
        u8 max;
        // The capability bits are tested from the fastest down, since a faster bridge may set the
        // slower bits too.
        if (status & 0x8000)
            max = PCI_SPEED_133MHz_PCIX_533;
        else if (status & 0x4000)
            max = PCI_SPEED_133MHz_PCIX_266;
        else if (status & 0x0002)
            max = ((status & 0x3000) >> 12) == 2 ? PCI_SPEED_133MHz_PCIX_ECC : PCI_SPEED_133MHz_PCIX;
        else
            max = PCI_SPEED_66MHz_PCIX;
        bus->max_bus_speed = max;
        // The current speed is a four-bit code: a status of 0x00c0 gives index 3, PCI-X at 133
        // MHz.
        bus->cur_bus_speed = pcix_bus_speed[(status >> 6) & 0xf];
        return;
    }
    if (pci_is_pcie(bridge)) {
        u32 linkcap = 0;
        u16 linksta = 0;
        pcie_capability_read_dword(bridge, cfg::exp_lnkcap, &linkcap);
        bus->max_bus_speed = pcie_link_speed_code(u16(linkcap & cfg::exp_lnkcap_sls));
        bridge->reports_link_active = linkcap & cfg::exp_lnkcap_dllla;
        pcie_capability_read_word(bridge, cfg::exp_lnksta, &linksta);
        pcie_update_link_speed(bus, linksta);
    }
}

// Whether configuration requests above offset 0xff get through this bridge.
bool bridge_passes_ext_cfg(pci_bus* parent, pci_dev* bridge)
{
    // If the parent bus cannot carry such requests, nothing below it receives them, whatever this
    // bridge can do.
    if (parent->bus_flags & PCI_BUS_NO_EXT_CFG)
        return false;
    if (pci_is_pcie(bridge)) {
        int type = pci_pcie_type(bridge);
        if (type == cfg::exp_type_root_port || type == cfg::exp_type_upstream || type == cfg::exp_type_downstream)
            return true;
    }
    int pos = pci_find_capability(bridge, cfg::cap_id_pcix);
    if (!pos)
        return false;
    u32 status = 0;
    pci_read_config_dword(bridge, pos + cfg::pcix_status, &status);
    // For a PCI-X bridge, support of the 266 or 533 MHz modes is taken as the sign that it
    // forwards extended offsets.
    return status & (cfg::pcix_status_266mhz | cfg::pcix_status_533mhz);
}

// The fixed bus numbers of a bridge's Enhanced Allocation capability, when it has them and
// they lie behind `bus` inside its range and name no other bridge's bus: a secondary number at
// or below the bus's own would find an existing bus (the bridge's own, even) and scan it again
// below itself, for ever.
bool ea_fixed_bus_numbers(pci_bus* bus, pci_dev* dev, u8* sec, u8* sub)
{
    if (dev->header_type != cfg::header_type_bridge)
        return false;
    int pos = pci_find_capability(dev, cfg::cap_id_ea);
    if (!pos)
        return false;
    u32 dw = 0;
    pci_read_config_dword(dev, pos + 4, &dw);
    *sec = dw & 0xff;
    *sub = (dw >> 8) & 0xff;
    // Behind a bus with range [01-0f], secondary 05 with subordinate 07 passes. Secondary 01 is
    // the bus itself, and subordinate 10 lies outside the range; both are refused.
    if (!*sec || *sub < *sec || *sec <= bus->busn_res.start || *sub > bus->busn_res.end)
        return false;
    pci_bus* existing = pci_find_bus(pci_domain_nr(bus), *sec);
    // Finding this bridge's own child under that number is fine, as on a rescan. Any other bus
    // means the number is taken.
    return !existing || existing == dev->subordinate;
}

// Visits a function before those below it, and a non-zero result from the callback ends the whole
// walk. The recursion is here and not in pci_walk_bus so that the semaphore is taken once: a
// nested read lock could deadlock with a writer waiting in between.
int visit_bus(pci_bus* top, int (*cb)(pci_dev*, void*), void* data)
{
    for (pci_dev* dev : list_entries(&top->devices, &pci_dev::bus_link)) {
        if (int r = cb(dev, data))
            return r;
        if (dev->subordinate)
            if (int r = visit_bus(dev->subordinate, cb, data))
                return r;
    }
    return 0;
}

}  // namespace

// ---- bus-number ranges ----

int pci_bus_claim_bus_numbers(pci_bus* bus, int first, int last)
{
    resource* res = &bus->busn_res;
    res->start = first;
    res->end = last;
    res->flags = IORESOURCE_BUS;
    res->name = bus->name;
    // A root bus takes its range from the domain, any other bus from its parent's range, so the
    // parent's numbers have to be set first.
    resource* parent = is_root_bus(bus) ? domain_busn_res(pci_domain_nr(bus)) : &bus->parent->busn_res;
    if (!parent)
        return -ENOMEM;
    resource* conflict = resource_request_get_conflict(parent, res);
    // On a conflict the range keeps its start and end but has no resource parent.
    // pci_bus_set_last_bus_number uses that to try again later.
    if (conflict) {
        dev_info(&bus->dev, "busn_res: can not insert %pR under %s%pR (conflicts with %s %pR)\n", res,
                 is_root_bus(bus) ? "domain " : "", parent, conflict->name ? conflict->name : "", conflict);
        return -EBUSY;
    }
    return 0;
}

int pci_bus_set_last_bus_number(pci_bus* bus, int last)
{
    resource* res = &bus->busn_res;
    if (!(res->flags & IORESOURCE_BUS) || last < int(res->start))
        return -EINVAL;
    resource old = *res;
    // The resource call wants a size, so a bus starting at 02 that ends at 05 gets 4 numbers.
    int ret = adjust_resource(res, res->start, last - res->start + 1);
    dev_info(&bus->dev, "busn_res: %pR end %s updated to %02x\n", &old, ret ? "can not be" : "is", last);
    // A range that could not be linked when it was wider may fit now that its end has been
    // changed.
    if (!ret && !res->parent)
        pci_bus_claim_bus_numbers(bus, res->start, res->end);
    return ret;
}

void pci_bus_drop_bus_numbers(pci_bus* bus)
{
    resource* res = &bus->busn_res;
    // A range that was never linked has nothing to release.
    if (!res->parent || !res->end)
        return;
    int ret = release_resource(res);
    dev_info(&bus->dev, "busn_res: %pR %s released\n", res, ret ? "can not be" : "is");
}

// ---- the bus's further windows ----

int pci_bus_add_resource(pci_bus* bus, struct resource* res, unsigned int flags)
{
    auto* r = static_cast<pci_bus_resource*>(kzalloc(sizeof(pci_bus_resource), GFP_KERNEL));
    if (!r) {
        dev_err(&bus->dev, "can't add %pR resource\n", res);
        return -ENOMEM;
    }
    // Just the pointer is stored, so the resource has to outlive its entry on the bus.
    r->res = res;
    r->flags = flags;
    list_push_back(&r->list, &bus->resources);
    return 0;
}

void pci_bus_remove_resources(pci_bus* bus)
{
    for (int i = 0; i < PCI_BUS_NUM_RESOURCES; i++)
        bus->resource[i] = nullptr;
    // Frees the list records alone. The resources they point to belong to whoever supplied them.
    for (pci_bus_resource* r : list_entries_safe(&bus->resources, &pci_bus_resource::list)) {
        list_unlink(&r->list);
        kfree(r);
    }
}

// ---- host bridges ----

pci_host_bridge* pci_alloc_host_bridge(size_t priv)
{
    // The `priv` extra bytes follow the bridge in the same zeroed allocation and are freed with
    // it.
    void* mem = kzalloc(sizeof(pci_host_bridge) + priv, GFP_KERNEL);
    if (!mem)
        return nullptr;
    pci_host_bridge* bridge = new (mem) pci_host_bridge;
    list_init(&bridge->windows);
    list_init(&bridge->dma_ranges);
    bridge->os_owns_aer = true;
    bridge->os_owns_hotplug = true;
    bridge->os_owns_pme = true;
    bridge->os_owns_ltr = true;
    bridge->keep_firmware_setup = false;
    // The fifth of the natively owned services, hot-plug of the standard kind, shares the
    // hot-plug flag on this system.
    device_initialize(&bridge->dev);
    bridge->dev.release = release_host_bridge_device;
    return bridge;
}

namespace {
void devm_drop_host_bridge(void* data) { put_device(&static_cast<pci_host_bridge*>(data)->dev); }
}  // namespace

// The bridge lives as long as `owner` keeps its managed actions, so the caller must not drop that
// reference itself.
pci_host_bridge* devm_pci_alloc_host_bridge(device* owner, size_t priv)
{
    pci_host_bridge* bridge = pci_alloc_host_bridge(priv);
    if (!bridge)
        return nullptr;
    bridge->dev.parent = owner;
    // If the action cannot be recorded, nobody would drop the reference later, so it is dropped
    // here.
    if (devm_add_action(owner, devm_drop_host_bridge, bridge)) {
        put_device(&bridge->dev);
        return nullptr;
    }
    return bridge;
}

void pci_free_host_bridge(pci_host_bridge* bridge) { put_device(&bridge->dev); }

void pci_set_host_bridge_release(pci_host_bridge* bridge, void (*release)(pci_host_bridge*), void* data)
{
    bridge->release_hook = release;
    bridge->release_hook_data = data;
}

// On success the bridge's device is registered and the root bus is on pci_root_buses, with nothing
// scanned yet. On an error before that, the windows are back on the bridge and the caller still
// has to put the bridge.
int pci_host_bridge_register(pci_host_bridge* bridge)
{
    device* parent = bridge->dev.parent;
    pci_bus* b = alloc_bus(nullptr);
    if (!b)
        return -ENOMEM;
    bridge->bus = b;

    list_head windows = {&windows, &windows};
    // The windows wait on a local list and return to the bridge one at a time as the bus takes
    // them up. The list head is on the stack, so every way out has to empty it, including the
    // error path.
    list_join_back_init(&bridge->windows, &windows);

    b->host_data = bridge->host_data;
    b->msi = bridge->msi;
    b->ops = bridge->ops;
    b->number = u8(bridge->root_bus_number);
    b->busn_res.start = bridge->root_bus_number;

    int err;
    // Two root buses with one number in one domain would make lookups by number ambiguous.
    if (pci_find_bus(pci_domain_nr(b), bridge->root_bus_number)) {
        err = -EEXIST;
        goto free_bus;
    }
    (void)dev_set_name(&bridge->dev, "pci%04x:%02x", pci_domain_nr(b), bridge->root_bus_number);
    err = pcibios_root_bridge_prepare_hook(bridge);
    if (err)
        goto free_bus;
    err = device_add(&bridge->dev);
    if (err)
        goto free_bus;
    // The bus holds its own reference to the bridge device it points to.
    b->bridge = get_device(&bridge->dev);
    pci_set_bus_of_node(b);

    b->dev.class_ = &pcibus_class;
    b->dev.parent = b->bridge;
    (void)dev_set_name(&b->dev, "%04x:%02x", pci_domain_nr(b), b->number);
    // The bus-number range refers to this text as its name, so it is filled in before the range is
    // claimed below.
    snprintf(b->name, sizeof(b->name), "%04x:%02x", pci_domain_nr(b), b->number);
    // Like a function's text files, a bus's come at the late level for the boot's buses.
    if (pci_sysfs_ready)
        b->dev.groups = pcibus_groups;
    if (device_register(&b->dev))
        dev_warn(&b->dev, "failed to register the bus device\n");
    else
        pci_create_legacy_files(b);

    if (parent)
        dev_info(parent, "PCI host bridge to bus %s\n", dev_name(&b->dev));
    else
        pr_info("PCI host bridge to bus %s\n", dev_name(&b->dev));

    for (resource_list_entry* w : list_entries_safe(&windows, &resource_list_entry::node)) {
        resource* res = w->res;
        list_unlink(&w->node);
        list_push_back(&w->node, &bridge->windows);
        // The offset is the processor's address minus the bus address: a window at
        // 0x40000000-0x4fffffff with offset 0x40000000 is 0x00000000-0x0fffffff on the bus.
        u64 offset = w->offset;
        if (res->flags & IORESOURCE_BUS) {
            // The range starts at the root bus's own number, whatever start the window gives. Just
            // its end is taken from the window.
            pci_bus_claim_bus_numbers(b, b->number, res->end);
        } else {
            pci_bus_add_resource(b, res, 0);
        }
        char addr[64] = "";
        if (offset) {
            if (resource_type(res) == IORESOURCE_IO)
                snprintf(addr, sizeof(addr), " (bus address [%#06llx-%#06llx])",
                         (unsigned long long)(res->start - offset), (unsigned long long)(res->end - offset));
            else
                snprintf(addr, sizeof(addr), " (bus address [%#010llx-%#010llx])",
                         (unsigned long long)(res->start - offset), (unsigned long long)(res->end - offset));
        }
        dev_info(&b->dev, "root bus resource %pR%s\n", res, addr);
    }

    {
        // The bus goes on the global list last, so a walk of that list finds it with its windows
        // and names in place.
        rwsem_write_guard g(&pci_bus_list_sem);
        list_push_back(&b->node, &pci_root_buses);
    }
    return 0;

free_bus:
    list_join_back_init(&windows, &bridge->windows);
    bridge->bus = nullptr;
    // The bus device is not registered on any path that leads here, so the record can be freed
    // directly.
    kfree(b);
    return err;
}

// Once the bridge is allocated, the entries of `resources` belong to it, and a later failure frees
// them along with the bridge. If the allocation itself fails, they stay with the caller.
pci_bus* pci_create_root_bus(device* parent, int bus, pci_config_ops* ops, void* host_data, list_head* resources)
{
    pci_host_bridge* bridge = pci_alloc_host_bridge(0);
    if (!bridge)
        return nullptr;
    bridge->dev.parent = parent;
    list_join_back_init(resources, &bridge->windows);
    bridge->host_data = host_data;
    bridge->root_bus_number = bus;
    bridge->ops = ops;
    if (pci_host_bridge_register(bridge)) {
        put_device(&bridge->dev);
        return nullptr;
    }
    return bridge->bus;
}

// If no window gives bus numbers, the range is opened up to ff for the scan and then cut to the
// highest number found: a scan from 00 that reaches 03 leaves [00-03].
int pci_scan_root_bus_bridge(pci_host_bridge* bridge)
{
    if (!bridge)
        return -EINVAL;
    bool found = false;
    for (resource_list_entry* w : list_entries(&bridge->windows, &resource_list_entry::node))
        if (w->res->flags & IORESOURCE_BUS) {
            found = true;
            break;
        }
    int err = pci_host_bridge_register(bridge);
    if (err)
        return err;
    pci_bus* b = bridge->bus;
    if (!found) {
        dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bridge->root_bus_number);
        pci_bus_claim_bus_numbers(b, bridge->root_bus_number, 0xff);
    }
    unsigned int max = pci_scan_child_bus(b);
    if (!found)
        pci_bus_set_last_bus_number(b, max);
    return 0;
}

pci_bus* pci_scan_root_bus(device* parent, int bus, pci_config_ops* ops, void* host_data, list_head* resources)
{
    bool found = false;
    for (resource_list_entry* w : list_entries(resources, &resource_list_entry::node))
        if (w->res->flags & IORESOURCE_BUS) {
            found = true;
            break;
        }
    pci_bus* b = pci_create_root_bus(parent, bus, ops, host_data, resources);
    if (!b)
        return nullptr;
    if (!found) {
        dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bus);
        pci_bus_claim_bus_numbers(b, bus, 0xff);
    }
    unsigned int max = pci_scan_child_bus(b);
    if (!found)
        pci_bus_set_last_bus_number(b, max);
    return b;
}

namespace {
resource default_busn_res = {0, 0xff, "PCI busn", IORESOURCE_BUS, 0, nullptr, nullptr, nullptr};
}  // namespace

// Scans with the whole port, memory and bus-number spaces as windows. It returns before resources
// are assigned or drivers attached, which is left to the caller.
pci_bus* pci_scan_bus(int bus, pci_config_ops* ops, void* host_data)
{
    list_head resources = {&resources, &resources};
    pci_add_resource(&resources, &ioport_resource);
    pci_add_resource(&resources, &iomem_resource);
    pci_add_resource(&resources, &default_busn_res);
    pci_bus* b = pci_create_root_bus(nullptr, bus, ops, host_data, &resources);
    if (!b) {
        // Frees the entries when the bridge could not be allocated. If registration failed later,
        // the list is already empty and this does nothing.
        pci_free_resource_list(&resources);
        return nullptr;
    }
    pci_scan_child_bus(b);
    return b;
}

// The order matters: functions are found first, then their resources are settled, and drivers come
// last, because a driver expects its device's registers to have addresses.
int pci_host_probe(pci_host_bridge* bridge)
{
    int err = pci_scan_root_bus_bridge(bridge);
    if (err) {
        dev_err(&bridge->dev, "Scanning root bridge failed\n");
        return err;
    }
    pci_bus* bus = bridge->bus;
    // Under the probe-only policy the addresses already in the devices are claimed as they stand.
    // Otherwise bridge windows are sized before anything is assigned, since a window must have
    // room for all that lies behind it.
    if (pci_has_policy(PCI_FLAG_PROBE_ONLY)) {
        pci_bus_claim_resources(bus);
    } else {
        pci_bus_size_bridges(bus);
        pci_bus_assign_resources(bus);
        for (pci_bus* child : list_entries(&bus->children, &pci_bus::node))
            pcie_bus_configure_settings(child);
    }
    pci_bus_add_devices(bus);
    return 0;
}

// ---- child buses ----

pci_bus* pci_add_new_bus(pci_bus* parent, pci_dev* bridge, int busnr)
{
    // Makes and registers a bus record without scanning it. Its number range is provisional, from
    // its own number to ff, until the caller claims the real one.
    pci_bus* child = alloc_bus(parent);
    if (!child)
        return nullptr;
    child->ops = parent->ops;
    child->msi = parent->msi;
    child->host_data = parent->host_data;
    // Copied before the bridge is examined, so a limit on extended configuration space carries
    // down to all buses below.
    child->bus_flags = parent->bus_flags;
    child->dev.class_ = &pcibus_class;
    (void)dev_set_name(&child->dev, "%04x:%02x", pci_domain_nr(child), busnr);
    snprintf(child->name, sizeof(child->name), "%04x:%02x", pci_domain_nr(child), busnr);
    child->number = u8(busnr);
    child->busn_res.start = busnr;
    child->busn_res.end = 0xff;
    child->busn_res.flags = IORESOURCE_BUS;
    child->primary = parent->busn_res.start;

    if (!bridge) {
        // A bus without a bridge function of its own hangs below the device its parent bus hangs
        // from.
        child->dev.parent = parent->bridge;
    } else {
        child->leading_bridge = bridge;
        child->bridge = get_device(&bridge->dev);
        child->dev.parent = child->bridge;
        pci_set_bus_of_node(child);
        set_bus_speed(child);
        if (!bridge_passes_ext_cfg(parent, bridge)) {
            child->bus_flags |= PCI_BUS_NO_EXT_CFG;
            dev_info(&child->dev, "extended config space not accessible\n");
        }
        for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
            // The bus points into the bridge's own window resources and does not copy them, so a
            // window that is resized later is seen through both.
            child->resource[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
            child->resource[i]->name = child->name;
        }
        bridge->subordinate = child;
    }

    if (pci_sysfs_ready)
        child->dev.groups = pcibus_groups;
    if (device_register(&child->dev))
        dev_warn(&child->dev, "failed to register the bus device\n");
    else
        pci_create_legacy_files(child);
    if (child->ops && child->ops->add_bus) {
        int ret = child->ops->add_bus(child);
        if (ret < 0)
            dev_err(&child->dev, "failed to add bus: %d\n", ret);
    }
    // The semaphore is taken just for the insertion, after the registration and the add_bus
    // callback, and is held until the return.
    rwsem_write_guard g(&pci_bus_list_sem);
    list_push_back(&child->node, &parent->children);
    return child;
}

void pcie_update_link_speed(pci_bus* bus, u16 linksta) { bus->cur_bus_speed = pcie_link_speed_code(linksta); }

// ---- finding functions ----

bool pci_wait_retry_status(pci_bus* bus, int devfn, u32* l, int timeout_ms)
{
    // Returns true once a real vendor id has arrived in `*l`. The wait doubles from 1 ms, so the
    // time spent so far is always `delay - 1`.
    int delay = 1;
    // A function still initialising answers with the reserved vendor id 0x0001 until it is
    // ready; after that it answers for real.
    while ((*l & 0xffff) == retry_status_vendor) {
        // A timeout of zero asks for a single look, with no waiting and no message.
        if (!timeout_ms)
            return false;
        // The next single wait is compared with the limit, not the total. With 60000 ms the waits
        // run from 1 to 32768, 65535 ms in all, and the loop gives up when the next would be
        // 65536.
        if (delay > timeout_ms) {
            pr_warn("pci %04x:%02x:%02x.%d: not ready after %dms; giving up\n", pci_domain_nr(bus), bus->number,
                    PCI_SLOT(devfn), PCI_FUNC(devfn), delay - 1);
            return false;
        }
        if (delay >= 1000)
            pr_info("pci %04x:%02x:%02x.%d: not ready after %dms; waiting\n", pci_domain_nr(bus), bus->number,
                    PCI_SLOT(devfn), PCI_FUNC(devfn), delay - 1);
        msleep(delay);
        delay *= 2;
        if (pci_bus_read_config_dword(bus, devfn, cfg::vendor_id, l))
            return false;
    }
    if (delay >= 1000)
        pr_info("pci %04x:%02x:%02x.%d: ready after %dms\n", pci_domain_nr(bus), bus->number, PCI_SLOT(devfn),
                PCI_FUNC(devfn), delay - 1);
    return true;
}

// On success `*l` holds the vendor id in its low half and the device id in its high half. The call
// may sleep for as long as the timeout allows.
bool pci_bus_read_dev_vendor_id(pci_bus* bus, int devfn, u32* l, int timeout_ms)
{
    if (pci_bus_read_config_dword(bus, devfn, cfg::vendor_id, l))
        return false;
    // Empty slots and broken answers read as one of these.
    if (*l == 0xffffffff || *l == 0x00000000 || *l == 0x0000ffff || *l == 0xffff0000)
        return false;
    if ((*l & 0xffff) == retry_status_vendor)
        return pci_wait_retry_status(bus, devfn, l, timeout_ms);
    return true;
}

pci_dev* pci_alloc_dev(pci_bus* bus)
{
    void* mem = kzalloc(sizeof(pci_dev), GFP_KERNEL);
    if (!mem)
        return nullptr;
    pci_dev* dev = new (mem) pci_dev;
    list_init(&dev->bus_link);
    list_init(&dev->saved_caps);
    dev->dev.type = &pci_dev_type;
    dev->dev.release = pci_dev_release;
    dev->bus = bus;
    // The function keeps its bus alive from here on. Whoever discards the record has to drop this
    // reference, as scan_new_device does on its error path.
    get_device(&bus->dev);
    return dev;
}

namespace {

pci_dev* scan_new_device(pci_bus* bus, int devfn)
{
    u32 l = 0;
    bool found;
    pci_dev* bridge = bus->leading_bridge;
    // One bridge model, recognised by its ids, has its own routine for this read; the result has
    // the same form.
    if (bridge && bridge->vendor == 0x111d && bridge->device == 0x80b5)
        found = pci_idt_vendor_id_read(bus, devfn, &l, vendor_id_timeout_ms);
    else
        found = pci_bus_read_dev_vendor_id(bus, devfn, &l, vendor_id_timeout_ms);
    if (!found)
        return nullptr;

    pci_dev* dev = pci_alloc_dev(bus);
    if (!dev)
        return nullptr;
    dev->devfn = devfn;
    // A value of 0x56781234 is vendor 0x1234, device 0x5678.
    dev->vendor = l & 0xffff;
    dev->device = (l >> 16) & 0xffff;
    pci_set_of_node(dev);
    if (pci_dev_read_header(dev)) {
        // The record never reached the device model: undo by hand what was set up.
        pci_release_of_node(dev);
        kfree_const(dev->dev.kobj.name);
        put_device(&bus->dev);
        kfree(dev);
        return nullptr;
    }
    return dev;
}

// Records where both capabilities lie and turns them off, so that no message interrupts arrive
// from a set-up made before this scan. The control word is two bytes into each capability, and it
// is written just when the enable bit was set.
void disable_msi_capabilities(pci_dev* dev)
{
    dev->msi_cap_pos = u8(pci_find_capability(dev, cfg::cap_id_msi));
    if (dev->msi_cap_pos) {
        u16 ctl = 0;
        pci_read_config_word(dev, dev->msi_cap_pos + 2, &ctl);
        if (ctl & 0x0001)
            pci_write_config_word(dev, dev->msi_cap_pos + 2, u16(ctl & ~0x0001));
    }
    dev->msix_cap_pos = u8(pci_find_capability(dev, cfg::cap_id_msix));
    if (dev->msix_cap_pos) {
        u16 ctl = 0;
        pci_read_config_word(dev, dev->msix_cap_pos + 2, &ctl);
        if (ctl & 0x8000)
            pci_write_config_word(dev, dev->msix_cap_pos + 2, u16(ctl & ~0x8000));
    }
}

}  // namespace

// Turns a record with its header read into a registered device on the bus. No driver may bind yet.
// The function does not count as added at this point, so the capability searches made in these
// steps are answered from one stored walk of the list.
void pci_apply_device_settings(pci_dev* dev, pci_bus* bus)
{
    pci_configure_features(dev);

    device_initialize(&dev->dev);
    dev->dev.release = pci_dev_release;
    // The generic device holds a pointer to the mask in this record, so a later change of dma_mask
    // takes effect without touching the device.
    dev->dev.dma_mask = &dev->dma_mask;
    dev->dev.coherent_dma_mask = 0xffffffffull;
    dev->dma_parms.max_segment_size = 65536;
    dev->dma_parms.segment_boundary_mask = 0xffffffff;
    dev->dev.dma_segment_params = &dev->dma_parms;

    pci_fixup_device(PCI_FIXUP_HEADER, dev);
    pci_apply_resource_alignment(dev);
    dev->config_saved = false;

    pci_ea_init(dev);
    disable_msi_capabilities(dev);
    pci_cap_save_buffers_alloc(dev);
    pci_pm_cap_init(dev);
    pci_vpd_init(dev);
    pci_configure_ari(dev);
    pci_acs_setup(dev);
    pci_aer_setup(dev);
    if (pci_is_pcie(dev) && PCI_FUNC(dev->devfn) == 0) {
        int type = pci_pcie_type(dev);
        if (type == cfg::exp_type_endpoint || type == cfg::exp_type_leg_end || type == cfg::exp_type_upstream)
            pcie_report_link_status(dev);
    }
    if (pci_reset_method_probe(dev) == 0)
        dev->reset_capable = true;

    {
        // The function joins the bus list before device_add, so code that device_add triggers can
        // already find it by walking the bus.
        rwsem_write_guard g(&pci_bus_list_sem);
        list_push_back(&dev->bus_link, &bus->devices);
    }
    if (pcibios_add_device_setup(dev) < 0)
        dev_warn(&dev->dev, "platform set-up of the device failed\n");
    // Stays false until pci_bus_add_device sets it, so that adding the device here does not start
    // a driver before resources are assigned.
    dev->driver_match_ok = false;
    // The boot's functions get their text files with their other files at the late start-up
    // level: nothing can read them before then, and the scan would pay for some two hundred
    // files. A function added later has them before its addition is announced.
    if (pci_sysfs_ready)
        dev->dev.groups = pci_dev_attr_groups;
    if (device_add(&dev->dev))
        dev_warn(&dev->dev, "failed to add the device\n");
}

// Returns the function already known at this number, or probes for a new one. That makes a rescan
// harmless to what is present.
pci_dev* pci_scan_single_device(pci_bus* bus, int devfn)
{
    pci_dev* existing = pci_get_slot(bus, devfn);
    if (existing) {
        // The caller gets a pointer without a reference. It stays good because scans and removals
        // exclude each other through pci_rescan_mutex.
        pci_dev_put(existing);
        return existing;
    }
    pci_dev* dev = scan_new_device(bus, devfn);
    if (!dev)
        return nullptr;
    pci_apply_device_settings(dev, bus);
    return dev;
}

namespace {

bool newly_found(pci_dev* dev) { return !(dev->core_flags & PCI_DEV_ADDED); }

// Gives the function number to try after `fn`, or -1 at the end. `dev` is the result for `fn` and
// is null when nothing answered there.
int next_fn(pci_bus* bus, pci_dev* dev, int fn)
{
    pci_dev* bridge = bus->leading_bridge;
    if (bridge && bridge->ari_enabled) {
        if (!dev)
            return -1;
        int pos = pci_find_ext_capability(dev, cfg::ext_cap_id_ari);
        if (!pos)
            return -1;
        u16 cap = 0;
        pci_read_config_word(dev, pos + 4, &cap);
        int next = cap >> 8;
        // With ARI each function names its successor. Accepting larger numbers alone guarantees an
        // end even when a device's chain points backwards.
        return next <= fn ? -1 : next;
    }
    if (!dev || dev->multifunction)
        return (fn + 1) % 8 ? fn + 1 : -1;
    return -1;
}

}  // namespace

// Returns how many functions were found that are not added yet, so those already in use count for
// nothing on a rescan. `devfn` has to be function 0 of a device; if that does not answer, the
// others are not tried.
int pci_scan_slot(pci_bus* bus, int devfn)
{
    if (only_one_child(bus) && devfn > 0)
        return 0;
    pci_dev* dev = pci_scan_single_device(bus, devfn);
    if (!dev)
        return 0;
    int nr = 0;
    if (newly_found(dev))
        nr++;
    for (int fn = next_fn(bus, dev, 0); fn > 0; fn = next_fn(bus, dev, fn)) {
        dev = pci_scan_single_device(bus, devfn + fn);
        if (dev) {
            if (newly_found(dev))
                nr++;
            // Any function found beyond 0 proves the device has several. next_fn relies on this
            // flag to go on, even if the function's own header does not say so.
            dev->multifunction = true;
        }
    }
    // Link power management concerns both ends of the link, so it waits until every function in
    // the slot is known, and is left out when nothing is new.
    if (bus->leading_bridge && nr)
        pcie_aspm_init_link_state(bus->leading_bridge);
    return nr;
}

// ---- bridges and bus numbers ----

int pci_scan_behind_bridge(pci_bus* bus, pci_dev* dev, int max, unsigned int extra, int pass)
{
    // `max` is the highest bus number used so far, and the result is its new value. Pass 0 scans
    // behind bridges whose numbers are usable, pass 1 numbers the rest. The caller runs pass 0
    // over all bridges of a bus first, so that new numbers start above those being kept.
    u32 buses = 0;
    pci_read_config_dword(dev, cfg::primary_bus, &buses);
    // The register packs the numbers from the low byte up: 0x00030201 is primary 1, secondary 2,
    // subordinate 3.
    u8 primary = buses & 0xff;
    u8 secondary = (buses >> 8) & 0xff;
    u8 subordinate = (buses >> 16) & 0xff;
    bool is_cardbus = dev->header_type == cfg::header_type_cardbus;

    if (!primary && primary != bus->number && secondary && subordinate) {
        dev_warn(&dev->dev, "Primary bus is hard wired to 0\n");
        primary = bus->number;
    }
    // A set-up that cannot be right: firmware left the bridge unnumbered or numbered it for
    // another place in the tree.
    bool broken = false;
    if (!pass && (primary != bus->number || secondary <= bus->number || secondary > subordinate)) {
        dev_info(&dev->dev, "bridge configuration invalid ([bus %02x-%02x]), reconfiguring\n", secondary, subordinate);
        broken = true;
    }

    u16 bctl = 0;
    pci_read_config_word(dev, cfg::bridge_control, &bctl);
    // Probing numbers where nothing answers ends in master aborts, which must not be reported as
    // errors during the scan. The saved value goes back at `out`, and every exit after this point
    // passes there.
    pci_write_config_word(dev, cfg::bridge_control, u16(bctl & ~cfg::bridge_ctl_master_abort));
    // Make retry status visible, so that a function still initialising reads as such rather
    // than as a retried request that never ends.
    if (pci_is_pcie(dev)) {
        u16 rtcap = 0;
        if (pcie_cap_register_exists(dev, cfg::exp_rtcap)) {
            pcie_capability_read_word(dev, cfg::exp_rtcap, &rtcap);
            if (rtcap & cfg::exp_rtcap_crsvis)
                pcie_capability_set_word(dev, cfg::exp_rtctl, cfg::exp_rtctl_crssve);
        }
    }

    pci_bus* child = nullptr;
    u8 fixed_sec = 0, fixed_sub = 0;
    bool fixed_buses = false;
    // In pass 1 `broken` is always false, but a bridge judged broken in pass 0 had its numbers
    // cleared then. It now reads secondary 0 and subordinate 0, and so takes the other branch.
    if ((secondary || subordinate) && !pci_has_policy(PCI_FLAG_REASSIGN_BUSES) && !is_cardbus && !broken) {
        if (pass)
            goto out;
        // On a rescan the child bus exists already and is scanned again without being made or
        // claimed anew.
        child = pci_find_bus(pci_domain_nr(bus), secondary);
        if (!child) {
            child = pci_add_new_bus(bus, dev, secondary);
            if (!child)
                goto out;
            child->primary = primary;
            pci_bus_claim_bus_numbers(child, secondary, subordinate);
            child->bridge_control_saved = bctl;
        }
        unsigned int cmax = pci_scan_child_bus(child);
        if (int(cmax) > subordinate)
            dev_warn(&dev->dev, "bridge has subordinate %02x but max busn %02x\n", subordinate, cmax);
        // The whole range in the register counts as used, even if the scan found fewer buses: with
        // subordinate 07 and nothing found beyond 05, the next free number is still 08.
        if (subordinate > max)
            max = subordinate;
    } else {
        if (!pass) {
            if (pci_has_policy(PCI_FLAG_REASSIGN_BUSES) || broken || is_cardbus)
                // Forward no configuration cycles until pass 1 numbers the bridge.
                pci_write_config_dword(dev, cfg::primary_bus, buses & ~cfg::bus_numbers_mask);
            goto out;
        }
        // The error bits in this register clear when 1 is written, so this removes old errors
        // before the new bus is probed.
        pci_write_config_word(dev, cfg::status, 0xffff);

        fixed_buses = ea_fixed_bus_numbers(bus, dev, &fixed_sec, &fixed_sub);
        int next_busnr = fixed_buses ? fixed_sec : max + 1;
        // Past the end of the range there is no number to give: a bus numbered beyond 0xff
        // would wrap onto bus 0 and find this bridge again, for ever.
        if (next_busnr > int(bus->busn_res.end)) {
            dev_warn(&dev->dev, "can't allocate child bus %02x from %pR\n", next_busnr, &bus->busn_res);
            goto out;
        }
        child = pci_find_bus(pci_domain_nr(bus), next_busnr);
        if (!child) {
            child = pci_add_new_bus(bus, dev, next_busnr);
            if (!child)
                goto out;
            // Claims all that is left of the parent's range, because the number of buses below is
            // not known before the scan. It is cut back further down.
            pci_bus_claim_bus_numbers(child, next_busnr, bus->busn_res.end);
        }
        max++;
        // The child bus itself uses up one of the spare numbers, and the remainder is passed to
        // its scan.
        if (extra)
            extra--;

        // While the child is scanned, the bridge must forward cycles for every number that might
        // be given out below it, so the subordinate field holds the end of the provisional range.
        // Primary 1, child 2 and an end of ff give 0x00ff0201 in the low three bytes. This has to
        // be written before the scan starts.
        buses = (buses & 0xff000000) | u32(child->primary) | (u32(child->busn_res.start) << 8) |
                (u32(child->busn_res.end) << 16);
        if (is_cardbus)
            buses = (buses & 0x00ffffff) | (u32(cfg::cb_latency_timer) << 24);
        pci_write_config_dword(dev, cfg::primary_bus, buses);

        if (!is_cardbus) {
            child->bridge_control_saved = bctl;
            max = pci_scan_bus_tree(child, extra);
        } else {
            // Room for CardBus bridges behind this one, as long as the numbers are free.
            int i;
            for (i = 0; i < 3; i++) {
                // Stops at the first number in use. With max 5 and buses 6 to 8 free, three
                // numbers are reserved and max becomes 8.
                if (pci_find_bus(pci_domain_nr(bus), max + i + 1))
                    break;
                bool blocked = false;
                if (!pci_has_policy(PCI_FLAG_REASSIGN_BUSES)) {
                    for (pci_bus* p = bus; p; p = p->parent) {
                        int end = p->busn_res.end;
                        // True when the reservation has passed the end of some bus above, which
                        // may not be stretched. With max 5 and an end of 7 this happens at i = 2;
                        // halving gives 1, and max becomes 6.
                        if (end > max && end <= max + i) {
                            blocked = true;
                            break;
                        }
                    }
                }
                if (blocked) {
                    i /= 2;
                    break;
                }
            }
            max += i;
        }
        // The device dictates its range, so the last number is the one it names, not the highest
        // the scan reached.
        if (fixed_buses)
            max = fixed_sub;
        // The record and the bridge's register are both cut to the final number, so that later
        // siblings can use those above it.
        pci_bus_set_last_bus_number(child, max);
        pci_write_config_byte(dev, cfg::subordinate_bus, u8(max));
    }

    snprintf(child->name, sizeof(child->name), is_cardbus ? "PCI CardBus %04x:%02x" : "PCI Bus %04x:%02x",
             pci_domain_nr(bus), child->number);
    // Reports a child range that does not fit into one of the buses above it. It changes nothing,
    // and the root bus is not checked.
    for (pci_bus* p = bus; p->parent; p = p->parent) {
        const resource& c = child->busn_res;
        if (c.end > p->busn_res.end || child->number > p->busn_res.end || child->number < p->number ||
            c.end < p->number) {
            dev_info(&dev->dev, "devices behind bridge are unusable because %pR cannot be assigned for them\n",
                     &child->busn_res);
            break;
        }
    }

out:
    pci_write_config_word(dev, cfg::bridge_control, bctl);
    return max;
}

int pci_scan_bridge(pci_bus* bus, pci_dev* dev, int max, int pass) { return pci_scan_behind_bridge(bus, dev, max, 0, pass); }

namespace {

// Whether the scan in progress runs on a partitioned system (-1: no scan asked yet). The
// scans of the buses below a bridge run inside their parent's and take its answer.
int scan_partitioned = -1;

// The outermost instance does the search and resets the answer at the end of its scope, so the
// next scan asks afresh. Inner instances see a value of 0 or 1 and leave it alone. The variable is
// shared without a lock, so two scans must not run at once.
struct partitioned_answer {
    bool outer;
    partitioned_answer() : outer(scan_partitioned < 0)
    {
        if (outer)
            scan_partitioned = of_find_compatible_node(nullptr, nullptr, "jailhouse,cell") != nullptr;
    }
    ~partitioned_answer()
    {
        if (outer)
            scan_partitioned = -1;
    }
    NONCOPYABLE(partitioned_answer);
};

}  // namespace

// Scans one bus and everything below it, and returns the highest bus number used. `available` is
// how many further numbers the caller can spare for hot-plug bridges; zero asks for no more than
// what is found.
unsigned int pci_scan_bus_tree(pci_bus* bus, unsigned int available)
{
    unsigned int start = bus->busn_res.start;
    unsigned int max = start;

    // A partitioned system may hand a guest single functions without function 0. Asked once
    // per scan: the search walks the whole device tree, which for every empty slot would cost
    // more than the rest of the scan.
    partitioned_answer answer;
    const bool partitioned = scan_partitioned > 0;
    // A bus has 32 devices of 8 functions, so devfn moves on by 8 to reach function 0 of the next
    // device.
    for (int devfn = 0; devfn < 256; devfn += 8) {
        int found = pci_scan_slot(bus, devfn);
        if (!found && partitioned) {
            for (int fn = 1; fn < 8; fn++) {
                pci_dev* dev = pci_scan_single_device(bus, devfn + fn);
                if (dev)
                    dev->multifunction = true;
            }
        }
    }

    // Runs once in the life of a bus, after its functions are known and before any bridge on it is
    // followed. A rescan skips it.
    if (!bus->bus_fixed_up) {
        pcibios_fixup_bus(bus);
        bus->bus_fixed_up = true;
    }

    unsigned int hotplug_bridges = 0, normal_bridges = 0;
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        if (dev->header_type != cfg::header_type_bridge && dev->header_type != cfg::header_type_cardbus)
            continue;
        if (dev->hotplug_bridge)
            hotplug_bridges++;
        else
            normal_bridges++;
    }

    unsigned int used_buses = 0;
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        if (dev->header_type != cfg::header_type_bridge && dev->header_type != cfg::header_type_cardbus)
            continue;
        unsigned int cmax = max;
        max = pci_scan_behind_bridge(bus, dev, max, 0, 0);
        // Counts one number for each bridge now, including those that get theirs in pass 1, and
        // adds whatever a bridge used beyond that one. A bridge that moved max from 1 to 4 adds 3
        // in all.
        used_buses++;
        if (max - cmax > 1)
            used_buses += max - cmax - 1;
    }

    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link)) {
        if (dev->header_type != cfg::header_type_bridge && dev->header_type != cfg::header_type_cardbus)
            continue;
        unsigned int buses = 0;
        // A single ordinary bridge passes all the spare numbers down, since hot-plug bridges may
        // lie behind it.
        if (!hotplug_bridges && normal_bridges == 1) {
            buses = available;
        } else if (dev->hotplug_bridge) {
            buses = available / hotplug_bridges;
            // used_buses already includes one number for this bridge, hence the + 1. With 10
            // available and two hot-plug bridges the share is 5; if 8 are used, the cap of 3
            // applies. The comparison also keeps the unsigned subtraction from wrapping.
            unsigned int cap = available > used_buses ? available - used_buses + 1 : 1;
            if (buses > cap)
                buses = cap;
        }
        unsigned int cmax = max;
        max = pci_scan_behind_bridge(bus, dev, cmax, buses, 1);
        if (max - cmax > 1)
            used_buses += max - cmax - 1;
    }

    // A hot-plug bridge keeps numbers for what may be plugged in behind it later.
    if (bus->leading_bridge && bus->leading_bridge->hotplug_bridge) {
        // The configured count includes the bus itself, hence the - 1. With a count of 8, nothing
        // more available and a bus numbered 2, max is raised to at least 9, as far as the range of
        // the bus allows.
        unsigned int want = pci_hotplug_bus_count ? pci_hotplug_bus_count - 1 : 0;
        used_buses = available > want ? available : want;
        if (max - start < used_buses) {
            max = start + used_buses;
            if (max > bus->busn_res.end)
                max = bus->busn_res.end;
        }
    }
    return max;
}

unsigned int pci_scan_child_bus(pci_bus* bus) { return pci_scan_bus_tree(bus, 0); }

// Safe to repeat on a bus in use: known functions are kept, and just the new ones receive
// resources and drivers. The caller holds pci_rescan_mutex.
unsigned int pci_rescan_bus(pci_bus* bus)
{
    unsigned int max = pci_scan_child_bus(bus);
    pci_assign_unassigned_bus_resources(bus);
    pci_bus_add_devices(bus);
    return max;
}

// The bridge must already have a bus behind it, because `subordinate` is used without a test.
unsigned int pci_rescan_below_bridge(pci_dev* bridge)
{
    pci_bus* bus = bridge->subordinate;
    unsigned int max = pci_scan_child_bus(bus);
    pci_assign_unassigned_bridge_resources(bridge);
    pci_bus_add_devices(bus);
    return max;
}

// Gives a bridge plugged in at run time its bus numbers, running both passes for it alone. It
// returns -1 if no number is free or no child bus came of it.
int pci_hp_add_bridge(pci_dev* dev)
{
    pci_bus* parent = dev->bus;
    int busnr, start = parent->busn_res.start, end = parent->busn_res.end;
    for (busnr = start; busnr <= end; busnr++)
        if (!pci_find_bus(pci_domain_nr(parent), busnr))
            break;
    // Steps back by one, because the scan expects the highest number in use: if 05 is the first
    // free number, busnr becomes 04 and pass 1 hands out 05.
    if (busnr-- > end) {
        dev_err(&dev->dev, "No bus number available for hot-added bridge\n");
        return -1;
    }
    busnr = pci_scan_behind_bridge(parent, dev, busnr, 0, 0);
    // All numbers up to the end of the parent's range are offered as spare, for further hot-plug
    // bridges below.
    int available = end - busnr;
    pci_scan_behind_bridge(parent, dev, busnr, available, 1);
    return dev->subordinate ? 0 : -1;
}

// ---- making functions visible ----

void pci_bus_add_device(pci_dev* dev)
{
    // The platform hook and the final fix-ups run before device_attach, so a driver finds the
    // function in its finished state.
    pcibios_machine_bus_add_device(dev);
    pci_fixup_device(PCI_FIXUP_FINAL, dev);
    // Before sysfs and /proc/bus/pci are up these refuse (-EACCES); their start-up steps then
    // give every function present its files.
    (void)pci_create_sysfs_dev_files(dev);
    (void)pci_proc_attach_device(dev);
    // A function that may not enter D3cold has to hold its bridge awake before a driver starts to
    // use it.
    pci_bridge_d3_refresh(dev);
    // Has to precede device_attach, since the flag was held false to keep drivers away until now.
    dev->driver_match_ok = true;
    int ret = device_attach(&dev->dev);
    // A deferred probe is not a failure: the driver core tries it again later.
    if (ret < 0 && ret != -EPROBE_DEFER)
        dev_warn(&dev->dev, "device attach failed (%d)\n", ret);
    // Set even if no driver was attached, so that pci_bus_add_devices does not handle the function
    // twice. From here on capability searches read the device again.
    set_bit(0, &dev->core_flags);
}

// Works in two rounds, so that all functions of a bus, bridges among them, are added before any
// function below them. A driver further down can thus rely on its bridge having been handled.
// Buses below a bridge that is not added are left out.
void pci_bus_add_devices(pci_bus* bus)
{
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link))
        if (!(dev->core_flags & PCI_DEV_ADDED))
            pci_bus_add_device(dev);
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link))
        if ((dev->core_flags & PCI_DEV_ADDED) && dev->subordinate)
            pci_bus_add_devices(dev->subordinate);
}

// The callback runs with pci_bus_list_sem held for reading, so it must not add or remove functions
// or start another walk.
void pci_walk_bus(pci_bus* top, int (*cb)(pci_dev*, void*), void* data)
{
    rwsem_read_guard g(&pci_bus_list_sem);
    visit_bus(top, cb, data);
}

bool no_pci_devices()
{
    device* dev = bus_find_device(&pci_bus_type, nullptr, nullptr, device_match_any);
    // The search hands back a reference, which is dropped here; the pointer is then just compared
    // with null.
    if (dev)
        put_device(dev);
    return dev == nullptr;
}

}  // namespace varnu
