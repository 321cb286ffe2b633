// The bus "pci" on the running board: a driver binds by its ID table to a function of a
// software bus (big-endian core, the image's own device model), the uevent keys and lookups
// see it, and unbinding leaves the power state unknown; where the machine's host bridge was
// scanned, the emulator's network function at 00:11.0 binds through "new_id" with its INTx
// routed by the board tree.
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/kobject.h>
#include <varnu/ktl/new.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

// One function's header, enough for binding: the pin register reads INTA.
u8 soft_cfg[64];

int soft_read(pci_bus*, unsigned int devfn, int where, int size, u32* val)
{
    if (devfn != PCI_DEVFN(3, 0) || where + size > int(sizeof(soft_cfg))) {
        *val = ~0u;
        return PCI_STATUS_DEVICE_NOT_FOUND;
    }
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= u32(soft_cfg[where + i]) << (8 * i);
    *val = v;
    return PCI_STATUS_SUCCESS;
}

int soft_write(pci_bus*, unsigned int devfn, int where, int size, u32 val)
{
    if (devfn != PCI_DEVFN(3, 0) || where + size > int(sizeof(soft_cfg)))
        return PCI_STATUS_DEVICE_NOT_FOUND;
    for (int i = 0; i < size; i++)
        soft_cfg[where + i] = u8(val >> (8 * i));
    return PCI_STATUS_SUCCESS;
}

pci_config_ops soft_ops = {.read = soft_read, .write = soft_write};

int probes;
const pci_id_entry* probed_id;
int remembering_probe(pci_dev*, const pci_id_entry* id)
{
    probes++;
    probed_id = id;
    return 0;
}

const pci_id_entry soft_ids[] = {{0x1234, 0x5678, PCI_ID_ANY, PCI_ID_ANY, 0, 0, 42}, {}};

int map_to_irq_9(const pci_dev*, u8, u8 pin) { return pin == 1 ? 9 : -1; }

void software_bus_binding()
{
    if (!pci_bus_type.p)
        KTEST_EXPECT(bus_register(&pci_bus_type) == 0);
    pci_host_bridge* host = new (kzalloc(sizeof(pci_host_bridge), GFP_KERNEL)) pci_host_bridge{};
    pci_bus* bus = new (kzalloc(sizeof(pci_bus), GFP_KERNEL)) pci_bus{};
    pci_dev* dev = new (kzalloc(sizeof(pci_dev), GFP_KERNEL)) pci_dev{};
    if (!KTEST_EXPECT(host && bus && dev))
        return;
    memset(soft_cfg, 0, sizeof(soft_cfg));
    soft_cfg[pcicfg::interrupt_pin] = 1;
    host->irq_map_hook = map_to_irq_9;
    device_initialize(&host->dev);
    host->dev.release = [](device* d) { kfree(to_pci_host_bridge(d)); };
    KTEST_EXPECT(dev_set_name(&host->dev, "pcisoft0000:00") == 0);
    KTEST_EXPECT(device_add(&host->dev) == 0);
    list_init(&bus->children);
    list_init(&bus->devices);
    list_init(&bus->resources);
    bus->ops = &soft_ops;
    bus->bridge = get_device(&host->dev);
    device_initialize(&bus->dev);
    bus->dev.release = pci_bus_release;
    host->bus = bus;

    dev->bus = bus;
    get_device(&bus->dev);
    dev->devfn = PCI_DEVFN(3, 0);
    dev->vendor = 0x1234;
    dev->device = 0x5678;
    dev->class_code = 0xff0000;
    dev->power_state = PCI_D0;
    list_init(&dev->saved_caps);
    device_initialize(&dev->dev);
    dev->dev.bus = &pci_bus_type;
    dev->dev.parent = &host->dev;
    dev->dev.release = pci_dev_release;
    KTEST_EXPECT(dev_set_name(&dev->dev, "ffff:00:03.0") == 0);
    list_push_back(&dev->bus_link, &bus->devices);
    dev->driver_match_ok = true;
    dev->core_flags |= PCI_DEV_ADDED;
    KTEST_EXPECT(device_add(&dev->dev) == 0);

    static pci_driver drv = {};
    drv.name = "ktest-soft";
    drv.static_ids = soft_ids;
    drv.probe = remembering_probe;
    probes = 0;
    KTEST_EXPECT(pci_register_driver(&drv) == 0);
    KTEST_EXPECT(probes == 1 && probed_id == &soft_ids[0]);
    KTEST_EXPECT(dev->driver == &drv);
    KTEST_EXPECT(dev->irq == 9 && soft_cfg[pcicfg::interrupt_line] == 9);

    uevent_env* env = static_cast<uevent_env*>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
    if (KTEST_EXPECT(env && pci_bus_type.uevent(&dev->dev, env) == 0) && KTEST_EXPECT(env->envp_idx == 5))
        KTEST_EXPECT(strcmp(env->envp[4], "MODALIAS=pci:v00001234d00005678sv00000000sd00000000bcFFsc00i00") == 0);
    kfree(env);
    pci_dev* found = pci_get_device(0x1234, 0x5678, nullptr);
    KTEST_EXPECT(found == dev);
    pci_dev_put(found);

    pci_unregister_driver(&drv);
    KTEST_EXPECT(dev->driver == nullptr && dev->power_state == PCI_POWER_UNKNOWN);
    pci_stop_and_remove_bus_device(dev);
    KTEST_EXPECT(list_empty(&bus->devices));
    host->bus = nullptr;
    put_device(&bus->dev);
    device_unregister(&host->dev);
}

int board_probes;
int board_probe(pci_dev*, const pci_id_entry*)
{
    board_probes++;
    return 0;
}

// The emulator's network function, wherever the machine's host bridge was scanned.
void board_function_binds_through_new_id()
{
    pci_dev* nic = pci_get_device(0x1af4, 0x1000, nullptr);
    // A scanned host bridge must show the machine's default function; an image that scans
    // none has no PCI function at all.
    KTEST_EXPECT(list_empty(&pci_root_buses) == (nic == nullptr));
    if (!nic)
        return;
    KTEST_EXPECT(strcmp(pci_name(nic), "8000:00:11.0") == 0);
    static pci_driver drv = {};
    drv.name = "ktest-nic";
    drv.probe = board_probe;
    board_probes = 0;
    KTEST_EXPECT(pci_register_driver(&drv) == 0);
    KTEST_EXPECT(board_probes == 0);
    const char text[] = "1af4 1000";
    KTEST_EXPECT(pci_new_id_write(&drv, text, sizeof(text) - 1) == ssize_t(sizeof(text) - 1));
    KTEST_EXPECT(board_probes == 1 && nic->driver == &drv);
    // Slot 0x11, INTA: MPIC source 2 by the board's interrupt-map.
    KTEST_EXPECT(nic->irq != 0);
    pci_unregister_driver(&drv);
    KTEST_EXPECT(nic->driver == nullptr);
    pci_dev_put(nic);
}

}  // namespace

extern const test_case pci_bind_cases[] = {
    {"pci: a software bus's function binds and unbinds", software_bus_binding},
    {"pci: the board's network function binds through new_id", board_function_binds_through_new_id},
};
extern const unsigned pci_bind_case_count = ARRAY_SIZE(pci_bind_cases);

}  // namespace varnu::ktest
