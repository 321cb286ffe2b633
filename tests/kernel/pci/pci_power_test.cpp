// PCI capability searches, power states, the PME poll and enabling on the e500 itself: one
// function of this suite's own behind configuration operations of its own (little-endian
// bytes read by a big-endian core), reached through the kernel's real accessors, locks,
// sleeps, workqueue and managed records.
#include "../ktest.h"

#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/ioport.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

#include "../../../drivers/pci/pm.h"

namespace varnu::ktest {
namespace {

namespace cfg = pcicfg;

constexpr unsigned fn_devfn = PCI_DEVFN(3, 0);
// An address range no device of the machine decodes (RAM ends at 256 MiB, the host bridge's
// memory window starts at 0xc0000000), and ports above the host bridge's 64 KiB window.
constexpr u32 bar0_addr = 0x9ff00000;
constexpr u32 bar4_port = 0x00f10000;

// The function: 256 configuration bytes, the bits a write changes and the bits a written one
// clears.
struct test_fn {
    u8 cfg[256];
    u8 wmask[256];
    u8 w1c[256];
};
test_fn fn;

void put(u8* bytes, int where, u32 v, int size)
{
    for (int i = 0; i < size; i++)
        bytes[where + i] = u8(v >> (8 * i));
}

u32 get(int where, int size)
{
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= u32(fn.cfg[where + i]) << (8 * i);
    return v;
}

int fn_read(pci_bus*, unsigned devfn, int where, int size, u32* val)
{
    *val = devfn == fn_devfn && where + size <= 256 ? get(where, size) : (size == 4 ? ~0u : (1u << (8 * size)) - 1);
    return PCI_STATUS_SUCCESS;
}

int fn_write(pci_bus*, unsigned devfn, int where, int size, u32 val)
{
    if (devfn != fn_devfn || where + size > 256)
        return PCI_STATUS_SUCCESS;
    for (int i = 0; i < size; i++) {
        u8 b = u8(val >> (8 * i));
        u8 m = fn.wmask[where + i];
        u8 v = u8((fn.cfg[where + i] & ~m) | (b & m));
        fn.cfg[where + i] = u8(v & ~(b & fn.w1c[where + i]));
    }
    return PCI_STATUS_SUCCESS;
}

pci_config_ops fn_ops = {.read = fn_read, .write = fn_write};
pci_bus bus;
pci_dev dev;

// A fresh function: MSI at 0x40, PM at 0x50 (D2, PME# from D3hot), a vendor capability at
// 0x60 whose next pointer loops back to 0x40; BAR 0 memory (4 KB), BAR 4 I/O (64 ports).
void fresh_function()
{
    memset(&fn, 0, sizeof(fn));
    put(fn.cfg, cfg::vendor_id, 0x1af4, 2);
    put(fn.cfg, cfg::device_id, 0x10ff, 2);
    put(fn.cfg, cfg::status, cfg::status_cap_list, 2);
    put(fn.wmask, cfg::command, 0x0557, 2);
    put(fn.wmask, cfg::cache_line_size, 0xff, 1);
    put(fn.cfg, cfg::interrupt_pin, 1, 1);
    put(fn.wmask, cfg::bar0, 0xfffff000, 4);
    put(fn.cfg, cfg::bar0 + 16, cfg::bar_space_io, 4);
    put(fn.wmask, cfg::bar0 + 16, 0xffffffc0, 4);
    fn.cfg[cfg::capability_list] = 0x40;
    put(fn.cfg, 0x40, cfg::cap_id_msi | 0x50 << 8, 2);
    put(fn.cfg, 0x50, cfg::cap_id_pm | 0x60 << 8, 2);
    put(fn.cfg, 0x52, 0x0003 | cfg::pm_cap_d2 | 0x08 << cfg::pm_cap_pme_shift, 2);
    put(fn.wmask, 0x54, cfg::pm_ctrl_state_mask | cfg::pm_ctrl_pme_enable, 2);
    put(fn.w1c, 0x54, cfg::pm_ctrl_pme_status, 2);
    put(fn.cfg, 0x60, cfg::cap_id_vndr | 0x40 << 8, 2);

    memset(&bus, 0, sizeof(bus));
    list_init(&bus.node);
    list_init(&bus.children);
    list_init(&bus.devices);
    list_init(&bus.slots);
    list_init(&bus.resources);
    bus.ops = &fn_ops;
    memset(&dev, 0, sizeof(dev));
    list_init(&dev.bus_link);
    list_init(&dev.saved_caps);
    list_init(&dev.dev.devres_head);
    dev.dev.init_name = "ktest-pci:03.0";
    dev.bus = &bus;
    dev.devfn = fn_devfn;
    dev.config_size = 256;
    dev.channel_state = PCI_CHANNEL_NORMAL;
    dev.power_state = PCI_POWER_UNKNOWN;
    dev.resource[0] = {.start = bar0_addr, .end = bar0_addr + 0xfff, .flags = IORESOURCE_MEM};
    dev.resource[4] = {.start = bar4_port, .end = bar4_port + 0x3f, .flags = IORESOURCE_IO};
}

void capability_walks_end()
{
    fresh_function();
    KTEST_EXPECT(pci_find_capability(&dev, cfg::cap_id_pm) == 0x50);
    KTEST_EXPECT(pci_find_capability(&dev, cfg::cap_id_exp) == 0);  // the loop is cut
    KTEST_EXPECT(pci_find_next_capability(&dev, 0x50, cfg::cap_id_vndr) == 0x60);
    KTEST_EXPECT(pci_bus_find_capability(&bus, fn_devfn, cfg::cap_id_msi) == 0x40);
    KTEST_EXPECT(pci_bus_find_capability(&bus, PCI_DEVFN(4, 0), cfg::cap_id_msi) == 0);  // nobody there
}

void power_transitions_restore_bars()
{
    fresh_function();
    pci_pm_cap_init(&dev);
    KTEST_EXPECT(dev.pm_cap_pos == 0x50);
    KTEST_EXPECT(dev.d2_usable && !dev.d1_usable);
    KTEST_EXPECT(dev.pme_states == 0x08);
    pci_refresh_power_state(&dev, PCI_D0);
    KTEST_EXPECT(dev.power_state == PCI_D0);

    KTEST_EXPECT(pci_set_power_state(&dev, PCI_D1) == -EIO);  // unsupported: not asked of the function
    KTEST_EXPECT((get(0x54, 2) & cfg::pm_ctrl_state_mask) == PCI_D0);
    KTEST_EXPECT(pci_set_power_state(&dev, PCI_D2) == 0);
    KTEST_EXPECT((get(0x54, 2) & cfg::pm_ctrl_state_mask) == PCI_D2);
    KTEST_EXPECT(pci_set_power_state(&dev, PCI_D1) == -EINVAL);  // back up to a lighter sleep
    KTEST_EXPECT(dev.power_state == PCI_D2);
    KTEST_EXPECT(pci_set_power_state(&dev, PCI_D3cold) == 0);
    KTEST_EXPECT(dev.power_state == PCI_D3hot);
    // The soft reset of D3hot→D0 clears the BAR; the transition writes it back.
    put(fn.cfg, cfg::bar0, 0, 4);
    KTEST_EXPECT(pci_set_power_state(&dev, PCI_D0) == 0);
    KTEST_EXPECT(dev.power_state == PCI_D0);
    KTEST_EXPECT(get(cfg::bar0, 4) == bar0_addr);
}

void pme_poll_clears_status()
{
    fresh_function();
    pci_pm_cap_init(&dev);
    dev.power_state = PCI_D0;
    dev.dev.power.wake_enabled = 1;
    KTEST_EXPECT(pci_enable_wake(&dev, PCI_D3hot, true) == 0);
    KTEST_EXPECT(get(0x54, 2) & cfg::pm_ctrl_pme_enable);
    fn.cfg[0x55] |= cfg::pm_ctrl_pme_status >> 8;  // the function signals a wake-up
    // The poll runs once a second on the freezable system workqueue.
    for (int i = 0; i < 100 && (get(0x54, 2) & cfg::pm_ctrl_pme_status); i++)
        msleep(100);
    KTEST_EXPECT(!(get(0x54, 2) & cfg::pm_ctrl_pme_status));
    KTEST_EXPECT(pci_enable_wake(&dev, PCI_D3hot, false) == 0);
    {
        mutex_guard m(&pme_poll_lock);
        KTEST_EXPECT(list_empty(&pme_poll_list));
    }
    (void)cancel_delayed_work_sync(&pme_poll_work);
    dev.pme_polled = false;
}

void enable_regions_and_managed_release()
{
    fresh_function();
    put(fn.cfg, cfg::command, cfg::cmd_intx_disable, 2);
    // As the assignment leaves them: the BARs claimed in their trees.
    if (!KTEST_EXPECT(request_resource(&iomem_resource, &dev.resource[0]) == 0))
        return;
    if (!KTEST_EXPECT(request_resource(&ioport_resource, &dev.resource[4]) == 0)) {
        (void)release_resource(&dev.resource[0]);
        return;
    }
    KTEST_EXPECT(pcim_enable_device(&dev) == 0);
    KTEST_EXPECT(atomic_read(&dev.enable_count) == 1);
    KTEST_EXPECT((get(cfg::command, 2) & (cfg::cmd_io | cfg::cmd_memory)) == (cfg::cmd_io | cfg::cmd_memory));
    KTEST_EXPECT(!(get(cfg::command, 2) & cfg::cmd_intx_disable));
    pci_set_master(&dev);
    KTEST_EXPECT(get(cfg::command, 2) & cfg::cmd_master);
    KTEST_EXPECT(pci_request_regions(&dev, "ktest-pci") == 0);
    KTEST_EXPECT(!request_mem_region(bar0_addr, 0x1000, "other"));  // taken by the function
    KTEST_EXPECT(pci_check_and_mask_intx(&dev) == false);  // nothing pending

    KTEST_EXPECT(devres_release_device(&dev.dev) > 0);  // the driver goes
    KTEST_EXPECT(atomic_read(&dev.enable_count) == 0);
    KTEST_EXPECT(!(get(cfg::command, 2) & cfg::cmd_master));
    resource* again = request_mem_region(bar0_addr, 0x1000, "other");
    KTEST_EXPECT(again != nullptr);  // given back
    if (again)
        release_mem_region(bar0_addr, 0x1000);
    resource* port = request_region(bar4_port, 0x40, "other");
    KTEST_EXPECT(port != nullptr);
    if (port)
        release_region(bar4_port, 0x40);
    (void)release_resource(&dev.resource[4]);
    (void)release_resource(&dev.resource[0]);
}

}  // namespace

extern const test_case pci_power_cases[] = {
    {"pci capability walks end on loops", capability_walks_end},
    {"pci power transitions restore soft-reset BARs", power_transitions_restore_bars},
    {"pci PME poll clears a signalled wake-up", pme_poll_clears_status},
    {"pci enable, regions and managed release", enable_regions_and_managed_release},
};
extern const unsigned pci_power_case_count = sizeof(pci_power_cases) / sizeof(pci_power_cases[0]);

}  // namespace varnu::ktest
