// PCI Express port services: the driver "pcieport" binds to every root, upstream and
// downstream port, works out which services the port offers and hangs one service device per
// service below it on the bus "pci_express", where service drivers bind by service bit and port
// type. No service driver is built into this system; the devices wait for one.
//
// A service device holds one extra reference while a service driver is bound to it, so that
// the driver's remove always runs on a live record, whatever order the port and the driver go.
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/ktl/new.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

namespace varnu {

namespace cfg = pcicfg;

namespace {

// The device model's power flags of a port: never skip its callbacks (direct complete), and
// let it stay suspended at system suspend when it already is (smart suspend).
constexpr u32 PORT_PM_FLAGS = 0x1 | 0x4;

// Error-recovery answers of a port (the recovery state machine's codes).
constexpr int PORT_CAN_RECOVER = 2;
constexpr int PORT_RECOVERED = 5;

bool on_port_bus(const device* d) { return d->bus == &pcie_port_bus; }

// ---- service driver wrappers, called by the device model for a service device ----

int service_probe(device* d)
{
    if (!d || !d->driver)
        return -ENODEV;
    pcie_service_driver* drv = to_service_driver(d->driver);
    if (!drv->probe)
        return -ENODEV;
    int err = drv->probe(to_pcie_device(d));
    if (err)
        return err;
    get_device(d);
    return 0;
}

// The reference the probe took goes with the binding, whether or not the driver has a remove
// of its own: kept, it would hold a service device without a remove for ever.
int service_remove(device* d)
{
    if (!d || !d->driver)
        return 0;
    pcie_service_driver* drv = to_service_driver(d->driver);
    if (drv->remove)
        drv->remove(to_pcie_device(d));
    put_device(d);
    return 0;
}

void service_shutdown(device*) {}

void service_release(device* d) { kfree(to_pcie_device(d)); }

// ---- working out the services ----

u32 port_services(pci_dev* port)
{
    pci_host_bridge* host = pci_find_host_bridge_of(port->bus);
    bool native = port_services_native;
    int type = pci_pcie_type(port);
    u32 services = 0;

    if (port->hotplug_bridge && (native || (host && host->os_owns_hotplug))) {
        services |= PCIE_PORT_SERVICE_HP;
        // Until a hot-plug driver takes the slot, its events must not raise the port's
        // interrupt, which every other service shares.
        pcie_capability_clear_word(port, cfg::exp_sltctl, cfg::exp_sltctl_hpie | cfg::exp_sltctl_ccie);
    }
    if (port->aer_cap_pos && pci_aer_usable() && (native || (host && host->os_owns_aer))) {
        services |= PCIE_PORT_SERVICE_AER;
        // The error-reporting driver turns reporting on when it takes the service.
        pci_disable_pcie_error_reporting(port);
    }
    if (type == cfg::exp_type_root_port && (native || (host && host->os_owns_pme)))
        services |= PCIE_PORT_SERVICE_PME;
    if (pci_find_ext_capability(port, cfg::ext_cap_id_dpc) && pci_aer_usable() && (services & PCIE_PORT_SERVICE_AER))
        services |= PCIE_PORT_SERVICE_DPC;
    if (type == cfg::exp_type_root_port || type == cfg::exp_type_downstream) {
        u32 lnkcap = 0;
        pcie_capability_read_dword(port, cfg::exp_lnkcap, &lnkcap);
        if (lnkcap & cfg::exp_lnkcap_lbnc)
            services |= PCIE_PORT_SERVICE_BWNOTIF;
    }
    return services;
}

// One service device: 0, or an error after which nothing of it is left.
int add_service_device(pci_dev* port, u32 service, int irq)
{
    void* mem = kzalloc(sizeof(pcie_service_device), GFP_KERNEL);
    if (!mem)
        return -ENOMEM;
    auto* sdev = new (mem) pcie_service_device;
    sdev->port = port;
    sdev->irq = irq;
    sdev->service = service;
    device* d = &sdev->device;
    device_initialize(d);
    d->bus = &pcie_port_bus;
    d->release = service_release;
    d->parent = &port->dev;
    // Root ports number their services 0x001.., upstream ports 0x1xx, downstream ports 0x2xx.
    unsigned number = unsigned(pci_pcie_type(port) - cfg::exp_type_root_port) * 256 + service;
    int err = dev_set_name(d, "%s:pcie%03x", pci_name(port), number);
    if (!err) {
        d->power.async_suspend = 1;
        err = device_add(d);
    }
    if (err)
        put_device(d);
    return err;
}

int unregister_service_child(device* d, void*)
{
    if (on_port_bus(d))
        device_unregister(d);
    return 0;
}

struct find_service {
    u32 service;
    pcie_service_device* found;
};

int match_service_child(device* d, void* data)
{
    auto* f = static_cast<find_service*>(data);
    if (!on_port_bus(d) || !d->driver || to_service_driver(d->driver)->service != f->service)
        return 0;
    f->found = to_pcie_device(d);
    return 1;
}

int resume_service_child(device* d, void* data)
{
    if (!on_port_bus(d) || !d->driver)
        return 0;
    pcie_service_driver* drv = to_service_driver(d->driver);
    if (drv->error_resume)
        drv->error_resume(static_cast<pci_dev*>(data));
    return 0;
}

// ---- the port driver ----

bool is_service_port(const pci_dev* dev)
{
    if (!pci_is_pcie(dev))
        return false;
    int type = pci_pcie_type(dev);
    return type == cfg::exp_type_root_port || type == cfg::exp_type_upstream || type == cfg::exp_type_downstream;
}

int port_probe(pci_dev* dev, const pci_id_entry*)
{
    if (!is_service_port(dev))
        return -ENODEV;
    int err = pcie_port_device_register(dev);
    if (err)
        return err;
    pci_save_state(dev);
    dev->dev.power.driver_flags = PORT_PM_FLAGS;
    return 0;
}

void port_remove(pci_dev* dev) { pcie_port_device_remove(dev); }

int port_error_detected(pci_dev*, u32) { return PORT_CAN_RECOVER; }
int port_mmio_enabled(pci_dev*) { return PORT_RECOVERED; }
int port_slot_reset(pci_dev* dev)
{
    pci_restore_state(dev);
    pci_save_state(dev);
    return PORT_RECOVERED;
}
void port_error_resume(pci_dev* dev) { device_for_each_child(&dev->dev, dev, resume_service_child); }

const pci_error_hooks port_error_hooks = {
    .error_detected = port_error_detected,
    .mmio_enabled = port_mmio_enabled,
    .slot_reset = port_slot_reset,
    .reset_prepare = nullptr,
    .reset_done = nullptr,
    .resume = port_error_resume,
};

// Bridges by class only: whether one is a PCI Express port the probe decides.
const pci_id_entry port_ids[] = {
    {PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, 0x060400, 0xffffffff, 0},
    {PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, PCI_ID_ANY, 0x060401, 0xffffffff, 0},
    {},
};

}  // namespace

pci_driver pcie_port_pci_driver = {
    .name = "pcieport",
    .static_ids = port_ids,
    .probe = port_probe,
    .remove = port_remove,
    .shutdown = port_remove,
    .error_hooks = &port_error_hooks,
};

int pcie_port_service_register(pcie_service_driver* drv)
{
    if (port_services_off)
        return -ENODEV;
    drv->driver.name = drv->name;
    drv->driver.bus = &pcie_port_bus;
    drv->driver.probe = service_probe;
    drv->driver.remove = service_remove;
    drv->driver.shutdown = service_shutdown;
    return driver_register(&drv->driver);
}

void pcie_port_service_unregister(pcie_service_driver* drv) { driver_unregister(&drv->driver); }

pcie_service_device* pcie_port_find_device(pci_dev* port, u32 service)
{
    find_service f = {service, nullptr};
    device_for_each_child(&port->dev, &f, match_service_child);
    return f.found;
}

int pcie_port_device_register(pci_dev* port)
{
    int err = pci_enable_device(port);
    if (err)
        return err;
    u32 services = port_services(port);
    if (!services)
        return 0;
    pci_set_master(port);

    // Every service shares the port's legacy interrupt. Without one only hot-plug can work
    // (it polls).
    int irq = -1;
    if (port->irq) {
        irq = int(port->irq);
    } else {
        services &= PCIE_PORT_SERVICE_HP;
        if (!services) {
            pci_disable_device(port);
            return -ENODEV;
        }
    }

    int made = 0;
    for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++) {
        u32 service = 1u << i;
        if ((services & service) && add_service_device(port, service, irq) == 0)
            made++;
    }
    if (!made) {
        pci_disable_device(port);
        return -ENODEV;
    }
    return 0;
}

void pcie_port_device_remove(pci_dev* port)
{
    device_for_each_child(&port->dev, nullptr, unregister_service_child);
    pci_disable_device(port);
}

namespace {

// The services' own start-up steps: none of them is built here, so there is nothing to start
// before the port driver binds.
__init_text int pcie_portdrv_init()
{
    if (port_services_off)
        return -EACCES;
    return pci_register_driver(&pcie_port_pci_driver);
}
device_initcall(pcie_portdrv_init);

}  // namespace

}  // namespace varnu
