// The bus "pci" of the device model: matching functions to drivers by their ID tables (static,
// added from user space through "new_id", or forced by `driver_override`), the uevent keys,
// probe and removal, and the reference-counted lookups of functions and buses.
//
// Locks: a driver's `dynamic_ids.lock` guards its dynamic-ID list only (it is a spinlock: no
// allocation or binding under it); binding and unbinding are serialised per device by the
// device model; the bus lists are read under pci_bus_list_sem.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kobject.h>
#include <varnu/ktl/new.h>
#include <varnu/of_device.h>
#include <varnu/pci.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>


namespace varnu {

namespace {

bool id_matches(const pci_id_entry& id, const pci_dev* dev)
{
    return (id.vendor == PCI_ID_ANY || id.vendor == dev->vendor) &&
           (id.device == PCI_ID_ANY || id.device == dev->device) &&
           (id.subvendor == PCI_ID_ANY || id.subvendor == dev->subsystem_vendor) &&
           (id.subdevice == PCI_ID_ANY || id.subdevice == dev->subsystem_device) &&
           ((id.class_code ^ dev->class_code) & id.class_mask) == 0;
}

// Vendor 0 is a real vendor id: only an entry that also has no subvendor and no class mask
// ends a table.
bool id_is_terminator(const pci_id_entry& id) { return id.vendor == 0 && id.subvendor == 0 && id.class_mask == 0; }

void free_dynids(pci_driver* drv)
{
    spin_lock_guard g(&drv->dynamic_ids.lock);
    for (pci_dynamic_id* d : list_entries_safe(&drv->dynamic_ids.list, &pci_dynamic_id::node)) {
        list_unlink(&d->node);
        kfree(d);
    }
}

int pci_bus_op_match(device* dev, driver* drv)
{
    pci_dev* pdev = to_pci_dev(dev);
    if (!pdev->driver_match_ok)
        return 0;
    return pci_driver_match_device(to_pci_driver(drv), pdev) != nullptr;
}

// The upper-case hex digits of `value`, at least `digits` (at most 8) of them: what "%0<digits>X"
// prints.
char* put_hex(char* p, u32 value, int digits)
{
    char tmp[8];
    int n = 0;
    do {
        tmp[n++] = hex_asc_upper[value & 0xf];
        value >>= 4;
    } while (value);
    while (n < digits)
        tmp[n++] = '0';
    while (n)
        *p++ = tmp[--n];
    return p;
}

char* put_text(char* p, const char* text)
{
    size_t len = strlen(text);
    memcpy(p, text, len);
    return p + len;
}

// Every function added makes this event; its numbered variables are spelled out here
// rather than by the formatter, and each goes into the event as a plain text.
int pci_bus_op_uevent(device* dev, uevent_env* env)
{
    if (!dev)
        return -ENODEV;
    const pci_dev* p = to_pci_dev(dev);
    char text[sizeof("MODALIAS=pci:v00000000d00000000sv00000000sd00000000bc00sc00i00")];
    auto var = [&](char* end) {
        *end = '\0';
        return add_uevent_var(env, "%s", text);
    };
    char* t;
    t = put_hex(put_text(text, "PCI_CLASS="), p->class_code, 4);
    if (var(t))
        return -ENOMEM;
    t = put_hex(put_text(text, "PCI_ID="), p->vendor, 4);
    t = put_hex(put_text(t, ":"), p->device, 4);
    if (var(t))
        return -ENOMEM;
    t = put_hex(put_text(text, "PCI_SUBSYS_ID="), p->subsystem_vendor, 4);
    t = put_hex(put_text(t, ":"), p->subsystem_device, 4);
    if (var(t))
        return -ENOMEM;
    if (add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(p)))
        return -ENOMEM;
    t = put_hex(put_text(text, "MODALIAS=pci:v"), p->vendor, 8);
    t = put_hex(put_text(t, "d"), p->device, 8);
    t = put_hex(put_text(t, "sv"), p->subsystem_vendor, 8);
    t = put_hex(put_text(t, "sd"), p->subsystem_device, 8);
    t = put_hex(put_text(t, "bc"), (p->class_code >> 16) & 0xff, 2);
    t = put_hex(put_text(t, "sc"), (p->class_code >> 8) & 0xff, 2);
    t = put_hex(put_text(t, "i"), p->class_code & 0xff, 2);
    if (var(t))
        return -ENOMEM;
    return 0;
}

int pci_bus_op_probe(device* dev)
{
    pci_dev* pdev = to_pci_dev(dev);
    pci_driver* drv = to_pci_driver(dev->driver);
    // The interrupt is routed before every probe: a driver may find the function after a
    // rebind on another line. This platform's own allocation step has nothing to do.
    pci_assign_legacy_irq(pdev);
    pci_dev_get(pdev);
    int error = 0;
    if (!pdev->driver && drv->probe) {
        const pci_id_entry* id = pci_driver_match_device(drv, pdev);
        if (!id) {
            error = -ENODEV;
        } else {
            pdev->driver = drv;
            pdev->probe_running = true;
            int rc = drv->probe(pdev, id);
            pdev->probe_running = false;
            if (rc < 0) {
                pdev->driver = nullptr;
                error = rc;
            } else if (rc > 0) {
                dev_warn(dev, "Driver probe function unexpectedly returned %d\n", rc);
            }
        }
    }
    if (error)
        pci_dev_put(pdev);
    return error;
}

int pci_bus_op_remove(device* dev)
{
    pci_dev* pdev = to_pci_dev(dev);
    if (pci_driver* drv = pdev->driver) {
        if (drv->remove)
            drv->remove(pdev);
        pdev->driver = nullptr;
    }
    // The next driver must not trust a state this one may have changed behind our back.
    if (pdev->power_state == PCI_D0)
        pdev->power_state = PCI_POWER_UNKNOWN;
    pci_dev_put(pdev);
    return 0;
}

void pci_bus_op_shutdown(device* dev)
{
    pci_dev* pdev = to_pci_dev(dev);
    if (pdev->driver && pdev->driver->shutdown)
        pdev->driver->shutdown(pdev);
}

int pci_bus_op_num_vf(device*) { return 0; }

int pci_bus_op_dma_configure(device* dev)
{
    pci_bus* bus = to_pci_dev(dev)->bus;
    while (bus->parent)
        bus = bus->parent;
    device* bridge = get_device(bus->bridge);
    int ret = 0;
    if (bridge && bridge->parent && bridge->parent->of_node)
        ret = of_dma_configure(dev, bridge->parent->of_node, true);
    put_device(bridge);
    return ret;
}

ssize_t new_id_store(driver* drv, const char* buf, size_t count)
{
    return pci_new_id_write(to_pci_driver(drv), buf, count);
}

ssize_t remove_id_store(driver* drv, const char* buf, size_t count)
{
    return pci_remove_id_write(to_pci_driver(drv), buf, count);
}

driver_attribute driver_attr_new_id = {{"new_id", 0200}, nullptr, new_id_store};
driver_attribute driver_attr_remove_id = {{"remove_id", 0200}, nullptr, remove_id_store};
attribute* pci_drv_attrs[] = {&driver_attr_new_id.attr, &driver_attr_remove_id.attr, nullptr};
const attribute_group pci_drv_group = {.attrs = pci_drv_attrs};
const attribute_group* pci_drv_groups[] = {&pci_drv_group, nullptr};

int pcie_port_bus_match(device* dev, driver* drv)
{
    if (dev->bus != &pcie_port_bus || drv->bus != &pcie_port_bus)
        return 0;
    const pcie_service_device* sdev = container_of(dev, &pcie_service_device::device);
    const pcie_service_driver* sdrv = container_of(drv, &pcie_service_driver::driver);
    if (sdrv->service != sdev->service)
        return 0;
    return sdrv->port_type == -1 || sdrv->port_type == pci_pcie_type(sdev->port);
}

struct subsys_match {
    u32 vendor, device, subvendor, subdevice;
};

int match_subsys(device* dev, const void* data)
{
    const subsys_match* m = static_cast<const subsys_match*>(data);
    pci_id_entry id = {m->vendor, m->device, m->subvendor, m->subdevice, 0, 0, 0};
    return id_matches(id, to_pci_dev(dev));
}

int match_class(device* dev, const void* data)
{
    return to_pci_dev(dev)->class_code == *static_cast<const u32*>(data);
}

pci_bus* find_bus_below(pci_bus* bus, int busnr)
{
    if (bus->number == busnr)
        return bus;
    for (pci_bus* child : list_entries(&bus->children, &pci_bus::node))
        if (pci_bus* found = find_bus_below(child, busnr))
            return found;
    return nullptr;
}

}  // namespace

bus_type pci_bus_type = {
    .name = "pci",
    .bus_groups = pci_bus_groups,
    .dev_groups = nullptr,  // a function's text files: pci_dev_attr_groups, once sysfs is ready
    .drv_groups = pci_drv_groups,
    .match = pci_bus_op_match,
    .uevent = pci_bus_op_uevent,
    .probe = pci_bus_op_probe,
    .remove = pci_bus_op_remove,
    .shutdown = pci_bus_op_shutdown,
    .num_vf = pci_bus_op_num_vf,
    .dma_configure = pci_bus_op_dma_configure,
};

bus_type pcie_port_bus = {
    .name = "pci_express",
    .match = pcie_port_bus_match,
};

device_class pcibus_class = {
    .name = "pci_bus",
    .dev_groups = nullptr,  // a bus's files: pcibus_groups, once sysfs is ready
    .dev_release = pci_bus_release,
};

pci_driver pci_compat_placeholder = {.name = "compat"};

const pci_id_entry pci_id_entry_any = {PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, 0, 0, 0};

const pci_id_entry* pci_match_id(const pci_id_entry* ids, const pci_dev* dev)
{
    if (!ids)
        return nullptr;
    for (; !id_is_terminator(*ids); ids++)
        if (id_matches(*ids, dev))
            return ids;
    return nullptr;
}

const pci_id_entry* pci_driver_match_device(pci_driver* drv, pci_dev* dev)
{
    if (dev->driver_override && strcmp(dev->driver_override, drv->name) != 0)
        return nullptr;
    {
        spin_lock_guard g(&drv->dynamic_ids.lock);
        for (pci_dynamic_id* d : list_entries(&drv->dynamic_ids.list, &pci_dynamic_id::node))
            if (id_matches(d->id, dev))
                return &d->id;
    }
    if (const pci_id_entry* id = pci_match_id(drv->static_ids, dev))
        return id;
    if (dev->driver_override)
        return &pci_id_entry_any;
    return nullptr;
}

int __pci_register_driver(pci_driver* drv, module* owner, const char* mod_name)
{
    drv->driver.name = drv->name;
    drv->driver.bus = &pci_bus_type;
    drv->driver.owner = owner;
    drv->driver.mod_name = mod_name;
    drv->driver.groups = drv->groups;
    spin_lock_init(&drv->dynamic_ids.lock);
    list_init(&drv->dynamic_ids.list);
    return driver_register(&drv->driver);
}

void pci_unregister_driver(pci_driver* drv)
{
    driver_unregister(&drv->driver);
    free_dynids(drv);
}

int pci_add_dynid(pci_driver* drv, u32 vendor, u32 device, u32 subvendor, u32 subdevice, u32 class_code,
                  u32 class_mask, unsigned long driver_data)
{
    pci_dynamic_id* d = static_cast<pci_dynamic_id*>(kzalloc(sizeof(*d), GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    d->id = {vendor, device, subvendor, subdevice, class_code, class_mask, driver_data};
    {
        spin_lock_guard g(&drv->dynamic_ids.lock);
        list_push_back(&d->node, &drv->dynamic_ids.list);
    }
    return driver_attach(&drv->driver);
}

ssize_t pci_new_id_write(pci_driver* drv, const char* buf, size_t count)
{
    u32 vendor, device, subvendor = PCI_ID_ANY, subdevice = PCI_ID_ANY, class_code = 0, class_mask = 0;
    unsigned long driver_data = 0;
    int fields = sscanf(buf, "%x %x %x %x %x %x %lx", &vendor, &device, &subvendor, &subdevice, &class_code,
                        &class_mask, &driver_data);
    if (fields < 2)
        return -EINVAL;
    if (fields != 7) {
        // An ID the static table already covers would only shadow it; with all seven fields
        // the writer said exactly what it wants.
        void* mem = kzalloc(sizeof(pci_dev), GFP_KERNEL);
        if (!mem)
            return -ENOMEM;
        pci_dev* probe = new (mem) pci_dev{};
        probe->vendor = u16(vendor);
        probe->device = u16(device);
        probe->subsystem_vendor = u16(subvendor);
        probe->subsystem_device = u16(subdevice);
        probe->class_code = class_code;
        bool known = pci_match_id(drv->static_ids, probe) != nullptr;
        kfree(mem);
        if (known)
            return -EEXIST;
    }
    // The driver reads driver_data as one of its own table's values; no other may reach it.
    if (drv->static_ids) {
        bool found = false;
        for (const pci_id_entry* id = drv->static_ids; !id_is_terminator(*id); id++)
            if (id->driver_data == driver_data) {
                found = true;
                break;
            }
        if (!found)
            return -EINVAL;
    }
    int ret = pci_add_dynid(drv, vendor, device, subvendor, subdevice, class_code, class_mask, driver_data);
    return ret ? ret : ssize_t(count);
}

ssize_t pci_remove_id_write(pci_driver* drv, const char* buf, size_t count)
{
    u32 vendor, device, subvendor = PCI_ID_ANY, subdevice = PCI_ID_ANY, class_code = 0, class_mask = 0;
    int fields = sscanf(buf, "%x %x %x %x %x %x", &vendor, &device, &subvendor, &subdevice, &class_code,
                        &class_mask);
    if (fields < 2)
        return -EINVAL;
    pci_dynamic_id* victim = nullptr;
    {
        spin_lock_guard g(&drv->dynamic_ids.lock);
        for (pci_dynamic_id* d : list_entries(&drv->dynamic_ids.list, &pci_dynamic_id::node)) {
            const pci_id_entry& id = d->id;
            if (id.vendor == vendor && id.device == device &&
                (subvendor == PCI_ID_ANY || id.subvendor == subvendor) &&
                (subdevice == PCI_ID_ANY || id.subdevice == subdevice) &&
                ((id.class_code ^ class_code) & class_mask) == 0) {
                list_unlink(&d->node);
                victim = d;
                break;
            }
        }
    }
    if (!victim)
        return -ENODEV;
    kfree(victim);
    return ssize_t(count);
}

pci_dev* pci_dev_get(pci_dev* dev)
{
    if (dev)
        get_device(&dev->dev);
    return dev;
}

void pci_dev_put(pci_dev* dev)
{
    if (dev)
        put_device(&dev->dev);
}

pci_driver* pci_dev_driver(const pci_dev* dev)
{
    if (dev->driver)
        return dev->driver;
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
        if (dev->resource[i].flags & IORESOURCE_BUSY)
            return &pci_compat_placeholder;
    return nullptr;
}

pci_dev* pci_get_subsys(u32 vendor, u32 device, u32 subvendor, u32 subdevice, pci_dev* from)
{
    WARN_ON(in_interrupt());
    subsys_match m = {vendor, device, subvendor, subdevice};
    struct device* found = bus_find_device(&pci_bus_type, from ? &from->dev : nullptr, &m, match_subsys);
    pci_dev_put(from);
    return found ? to_pci_dev(found) : nullptr;
}

pci_dev* pci_get_device(u32 vendor, u32 device, pci_dev* from)
{
    return pci_get_subsys(vendor, device, PCI_ID_ANY, PCI_ID_ANY, from);
}

pci_dev* pci_get_class(u32 class_code, pci_dev* from)
{
    WARN_ON(in_interrupt());
    struct device* found = bus_find_device(&pci_bus_type, from ? &from->dev : nullptr, &class_code, match_class);
    pci_dev_put(from);
    return found ? to_pci_dev(found) : nullptr;
}

pci_dev* pci_get_slot(pci_bus* bus, unsigned int devfn)
{
    WARN_ON(in_interrupt());
    rwsem_read_guard g(&pci_bus_list_sem);
    for (pci_dev* dev : list_entries(&bus->devices, &pci_dev::bus_link))
        if (dev->devfn == devfn)
            return pci_dev_get(dev);
    return nullptr;
}

pci_dev* pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn)
{
    pci_dev* dev = nullptr;
    while ((dev = pci_get_device(PCI_ID_ANY, PCI_ID_ANY, dev)))
        if (pci_domain_nr(dev->bus) == domain && dev->bus->number == bus && dev->devfn == devfn)
            return dev;
    return nullptr;
}

int pci_dev_present(const pci_id_entry* ids)
{
    WARN_ON(in_interrupt());
    for (; ids && !id_is_terminator(*ids); ids++) {
        pci_dev* found = pci_get_subsys(ids->vendor, ids->device, ids->subvendor, ids->subdevice, nullptr);
        // The class is not part of the lookup: keep looking past a function whose ids match
        // but whose class does not.
        while (found && !id_matches(*ids, found))
            found = pci_get_subsys(ids->vendor, ids->device, ids->subvendor, ids->subdevice, found);
        if (found) {
            pci_dev_put(found);
            return 1;
        }
    }
    return 0;
}

pci_bus* pci_find_next_bus(const pci_bus* from)
{
    WARN_ON(in_interrupt());
    rwsem_read_guard g(&pci_bus_list_sem);
    list_head* next = from ? from->node.next : pci_root_buses.next;
    if (next == &pci_root_buses)
        return nullptr;
    return container_of(next, &pci_bus::node);
}

pci_bus* pci_find_bus(int domain, int busnr)
{
    for (pci_bus* bus = pci_find_next_bus(nullptr); bus; bus = pci_find_next_bus(bus)) {
        if (pci_domain_nr(bus) != domain)
            continue;
        if (pci_bus* found = find_bus_below(bus, busnr))
            return found;
    }
    return nullptr;
}

}  // namespace varnu
