// Every read and write of a PCI function's configuration space passes through here: the
// bus-level accessors under one global lock, the device-level ones that spare a disconnected
// function, the generic operations of memory-mapped configuration space, the accessors of
// user space that wait while a function is blocked (during a reset), and those of the PCI
// Express capability's registers, which hide the registers a port type lacks.
#include <asm/io.h>
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/ratelimit.h>
#include <varnu/spinlock.h>
#include <varnu/wait.h>

namespace varnu {

u32 pci_policy_flags;
int pcie_mps_policy = PCIE_MPS_DEFAULT;

DEFINE_SPINLOCK(pci_config_lock);

// Sleepers waiting for a function's configuration space to be unblocked; every unblock wakes
// them all and each checks its own function.
constinit wait_queue_head pci_config_wait_queue = wait_queue_head_init(pci_config_wait_queue);

namespace {

constexpr u32 width_ones(int size) { return size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1; }

bool misaligned(int where, int size) { return where & (size - 1); }

// Inlined into every accessor: the scan and set-up are runs of these.
__always_inline int bus_read(pci_bus* bus, unsigned int devfn, int where, int size, u32* out)
{
    if (misaligned(where, size))
        return PCI_STATUS_BAD_REGISTER;
    u32 data = 0;
    unsigned long flags = spin_lock_irqsave(&pci_config_lock);
    int res = bus->ops->read(bus, devfn, where, size, &data);
    spin_unlock_irqrestore(&pci_config_lock, flags);
    *out = data & width_ones(size);
    return res;
}

__always_inline int bus_write(pci_bus* bus, unsigned int devfn, int where, int size, u32 val)
{
    if (misaligned(where, size))
        return PCI_STATUS_BAD_REGISTER;
    unsigned long flags = spin_lock_irqsave(&pci_config_lock);
    int res = bus->ops->write(bus, devfn, where, size, val);
    spin_unlock_irqrestore(&pci_config_lock, flags);
    return res;
}

bool disconnected(const pci_dev* dev) { return dev->channel_state == PCI_CHANNEL_PERM_FAILURE; }

}  // namespace

namespace {

// The sized reads: a misaligned register leaves *val as it was.
__always_inline int read_byte(pci_bus* bus, unsigned int devfn, int where, u8* val)
{
    u32 v;
    int res = bus_read(bus, devfn, where, 1, &v);
    *val = u8(v);
    return res;
}

__always_inline int read_word(pci_bus* bus, unsigned int devfn, int where, u16* val)
{
    if (misaligned(where, 2))
        return PCI_STATUS_BAD_REGISTER;
    u32 v;
    int res = bus_read(bus, devfn, where, 2, &v);
    *val = u16(v);
    return res;
}

__always_inline int read_dword(pci_bus* bus, unsigned int devfn, int where, u32* val)
{
    return bus_read(bus, devfn, where, 4, val);
}

}  // namespace

int pci_bus_read_config_byte(pci_bus* bus, unsigned int devfn, int where, u8* val)
{
    return read_byte(bus, devfn, where, val);
}

int pci_bus_read_config_word(pci_bus* bus, unsigned int devfn, int where, u16* val)
{
    return read_word(bus, devfn, where, val);
}

int pci_bus_read_config_dword(pci_bus* bus, unsigned int devfn, int where, u32* val)
{
    return read_dword(bus, devfn, where, val);
}

int pci_bus_write_config_byte(pci_bus* bus, unsigned int devfn, int where, u8 val)
{
    return bus_write(bus, devfn, where, 1, val);
}

int pci_bus_write_config_word(pci_bus* bus, unsigned int devfn, int where, u16 val)
{
    return bus_write(bus, devfn, where, 2, val);
}

int pci_bus_write_config_dword(pci_bus* bus, unsigned int devfn, int where, u32 val)
{
    return bus_write(bus, devfn, where, 4, val);
}

int pci_read_config_byte(const pci_dev* dev, int where, u8* val)
{
    if (disconnected(dev)) {
        *val = 0xff;
        return PCI_STATUS_DEVICE_NOT_FOUND;
    }
    return read_byte(dev->bus, dev->devfn, where, val);
}

int pci_read_config_word(const pci_dev* dev, int where, u16* val)
{
    if (disconnected(dev)) {
        *val = 0xffff;
        return PCI_STATUS_DEVICE_NOT_FOUND;
    }
    return read_word(dev->bus, dev->devfn, where, val);
}

int pci_read_config_dword(const pci_dev* dev, int where, u32* val)
{
    if (disconnected(dev)) {
        *val = 0xffffffff;
        return PCI_STATUS_DEVICE_NOT_FOUND;
    }
    return read_dword(dev->bus, dev->devfn, where, val);
}

int pci_write_config_byte(const pci_dev* dev, int where, u8 val)
{
    if (disconnected(dev))
        return PCI_STATUS_DEVICE_NOT_FOUND;
    return bus_write(dev->bus, dev->devfn, where, 1, val);
}

int pci_write_config_word(const pci_dev* dev, int where, u16 val)
{
    if (disconnected(dev))
        return PCI_STATUS_DEVICE_NOT_FOUND;
    return bus_write(dev->bus, dev->devfn, where, 2, val);
}

int pci_write_config_dword(const pci_dev* dev, int where, u32 val)
{
    if (disconnected(dev))
        return PCI_STATUS_DEVICE_NOT_FOUND;
    return bus_write(dev->bus, dev->devfn, where, 4, val);
}

int pci_status_to_errno(int status)
{
    if (status <= 0)
        return status;
    switch (status) {
    case PCI_STATUS_FUNC_NOT_SUPPORTED:
        return -ENOENT;
    case PCI_STATUS_BAD_VENDOR_ID:
        return -ENOTTY;
    case PCI_STATUS_DEVICE_NOT_FOUND:
        return -ENODEV;
    case PCI_STATUS_BAD_REGISTER:
        return -EFAULT;
    case PCI_STATUS_SET_FAILED:
        return -EIO;
    case PCI_STATUS_BUFFER_TOO_SMALL:
        return -ENOSPC;
    }
    return -ERANGE;
}

// ---- memory-mapped configuration space ----

int pci_generic_config_read(pci_bus* bus, unsigned int devfn, int where, int size, u32* val)
{
    void __iomem* addr = bus->ops->map_bus(bus, devfn, where);
    if (!addr) {
        *val = 0xffffffff;
        return PCI_STATUS_DEVICE_NOT_FOUND;
    }
    if (size == 1)
        *val = ioread8(addr);
    else if (size == 2)
        *val = ioread16(addr);
    else
        *val = ioread32(addr);
    return PCI_STATUS_SUCCESS;
}

int pci_generic_config_write(pci_bus* bus, unsigned int devfn, int where, int size, u32 val)
{
    void __iomem* addr = bus->ops->map_bus(bus, devfn, where);
    if (!addr)
        return PCI_STATUS_DEVICE_NOT_FOUND;
    if (size == 1)
        iowrite8(u8(val), addr);
    else if (size == 2)
        iowrite16(u16(val), addr);
    else
        iowrite32(val, addr);
    return PCI_STATUS_SUCCESS;
}

int pci_generic_config_read32(pci_bus* bus, unsigned int devfn, int where, int size, u32* val)
{
    void __iomem* addr = bus->ops->map_bus(bus, devfn, where & ~3);
    if (!addr) {
        *val = 0xffffffff;
        return PCI_STATUS_DEVICE_NOT_FOUND;
    }
    u32 v = ioread32(addr);
    if (size < 4)
        v = (v >> (8 * (where & 3))) & width_ones(size);
    *val = v;
    return PCI_STATUS_SUCCESS;
}

namespace {

// Its own limiter, so that a chatty bus does not silence other warnings.
ratelimit_state rw1c_warning_limit = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

}  // namespace

int pci_generic_config_write32(pci_bus* bus, unsigned int devfn, int where, int size, u32 val)
{
    void __iomem* addr = bus->ops->map_bus(bus, devfn, where & ~3);
    if (!addr)
        return PCI_STATUS_DEVICE_NOT_FOUND;
    if (size == 4) {
        iowrite32(val, addr);
        return PCI_STATUS_SUCCESS;
    }
    // The hardware writes whole dwords: the bytes beside the written ones are written back as
    // read, which clears any write-one-to-clear bit that was set in them.
    if (__ratelimit(&rw1c_warning_limit))
        dev_warn(&bus->dev, "%d-byte config write to %04x:%02x:%02x.%d offset %#x may corrupt adjacent RW1C bits\n",
                 size, pci_domain_nr(bus), bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), where);
    int shift = 8 * (where & 3);
    u32 mask = ~(width_ones(size) << shift);
    u32 v = ioread32(addr) & mask;
    v |= (val & width_ones(size)) << shift;
    iowrite32(v, addr);
    return PCI_STATUS_SUCCESS;
}

pci_config_ops* pci_bus_set_ops(pci_bus* bus, pci_config_ops* ops)
{
    unsigned long flags = spin_lock_irqsave(&pci_config_lock);
    pci_config_ops* old = bus->ops;
    bus->ops = ops;
    spin_unlock_irqrestore(&pci_config_lock, flags);
    return old;
}

// ---- blocking user space out ----

namespace {

// Called with pci_config_lock held (interrupts off); returns with it held and the function
// unblocked. The lock is dropped for the sleep, so the flag is tested again once it is back.
void pci_wait_config_unblocked(pci_dev* dev)
{
    do {
        spin_unlock_irq(&pci_config_lock);
        wait_event(&pci_config_wait_queue, [dev] { return !dev->config_access_blocked; });
        spin_lock_irq(&pci_config_lock);
    } while (dev->config_access_blocked);
}

}  // namespace

void pci_cfg_access_lock(pci_dev* dev)
{
    spin_lock_irq(&pci_config_lock);
    if (dev->config_access_blocked)
        pci_wait_config_unblocked(dev);
    dev->config_access_blocked = true;
    spin_unlock_irq(&pci_config_lock);
}

bool pci_cfg_access_trylock(pci_dev* dev)
{
    unsigned long flags = spin_lock_irqsave(&pci_config_lock);
    bool taken = !dev->config_access_blocked;
    if (taken)
        dev->config_access_blocked = true;
    spin_unlock_irqrestore(&pci_config_lock, flags);
    return taken;
}

void pci_cfg_access_unlock(pci_dev* dev)
{
    unsigned long flags = spin_lock_irqsave(&pci_config_lock);
    WARN_ON(!dev->config_access_blocked);
    dev->config_access_blocked = false;
    spin_unlock_irqrestore(&pci_config_lock, flags);
    wake_up_all(&pci_config_wait_queue);
}

// ---- user space ----

namespace {

// A failed read still delivers all-ones of its width: user space sees what a missing function
// would answer.
int user_read(pci_dev* dev, int where, int size, u32* out)
{
    if (misaligned(where, size))
        return -EINVAL;
    u32 data = 0xffffffff;
    spin_lock_irq(&pci_config_lock);
    if (dev->config_access_blocked)
        pci_wait_config_unblocked(dev);
    int res = dev->bus->ops->read(dev->bus, dev->devfn, where, size, &data);
    spin_unlock_irq(&pci_config_lock);
    *out = data & width_ones(size);
    return pci_status_to_errno(res);
}

int user_write(pci_dev* dev, int where, int size, u32 val)
{
    if (misaligned(where, size))
        return -EINVAL;
    spin_lock_irq(&pci_config_lock);
    if (dev->config_access_blocked)
        pci_wait_config_unblocked(dev);
    int res = dev->bus->ops->write(dev->bus, dev->devfn, where, size, val);
    spin_unlock_irq(&pci_config_lock);
    return pci_status_to_errno(res);
}

}  // namespace

int pci_user_read_config_byte(pci_dev* dev, int where, u8* val)
{
    u32 v;
    int ret = user_read(dev, where, 1, &v);
    *val = u8(v);
    return ret;
}

int pci_user_read_config_word(pci_dev* dev, int where, u16* val)
{
    if (misaligned(where, 2))
        return -EINVAL;
    u32 v;
    int ret = user_read(dev, where, 2, &v);
    *val = u16(v);
    return ret;
}

int pci_user_read_config_dword(pci_dev* dev, int where, u32* val)
{
    return user_read(dev, where, 4, val);
}

int pci_user_write_config_byte(pci_dev* dev, int where, u8 val) { return user_write(dev, where, 1, val); }
int pci_user_write_config_word(pci_dev* dev, int where, u16 val) { return user_write(dev, where, 2, val); }
int pci_user_write_config_dword(pci_dev* dev, int where, u32 val) { return user_write(dev, where, 4, val); }

// ---- the PCI Express capability ----

namespace {

bool pcie_has_link_registers(const pci_dev* dev)
{
    int type = pci_pcie_type(dev);
    return type == pcicfg::exp_type_endpoint || type == pcicfg::exp_type_leg_end ||
           type == pcicfg::exp_type_root_port || type == pcicfg::exp_type_upstream ||
           type == pcicfg::exp_type_downstream || type == pcicfg::exp_type_pci_bridge ||
           type == pcicfg::exp_type_pcie_bridge;
}

bool pcie_is_slot_port(const pci_dev* dev)
{
    int type = pci_pcie_type(dev);
    return type == pcicfg::exp_type_root_port || type == pcicfg::exp_type_downstream ||
           type == pcicfg::exp_type_pcie_bridge;
}

bool pcie_has_slot_registers(const pci_dev* dev)
{
    return pcie_is_slot_port(dev) && (dev->pcie_caps_reg & pcicfg::exp_flags_slot);
}

bool pcie_has_root_registers(const pci_dev* dev)
{
    int type = pci_pcie_type(dev);
    return type == pcicfg::exp_type_root_port || type == pcicfg::exp_type_rc_ec;
}

// A slot port without a slot still answers "a card is present", so that the code above it
// treats the link partner as there.
u32 pcie_absent_register_value(const pci_dev* dev, int where)
{
    return where == pcicfg::exp_sltsta && pcie_is_slot_port(dev) ? pcicfg::exp_sltsta_pds : 0;
}

}  // namespace

bool pcie_cap_register_exists(pci_dev* dev, int where)
{
    switch (where) {
    case pcicfg::exp_flags:
    case pcicfg::exp_devcap:
    case pcicfg::exp_devctl:
    case pcicfg::exp_devsta:
        return true;
    case pcicfg::exp_lnkcap:
    case pcicfg::exp_lnkctl:
    case pcicfg::exp_lnksta:
        return pcie_has_link_registers(dev);
    case pcicfg::exp_sltcap:
    case pcicfg::exp_sltctl:
    case pcicfg::exp_sltsta:
        return pcie_has_slot_registers(dev);
    case pcicfg::exp_rtctl:
    case pcicfg::exp_rtcap:
    case pcicfg::exp_rtsta:
        return pcie_has_root_registers(dev);
    case pcicfg::exp_devcap2:
    case pcicfg::exp_devctl2:
    case pcicfg::exp_lnkcap2:
    case pcicfg::exp_lnkctl2:
    case pcicfg::exp_lnksta2:
        return pcie_cap_version(dev) > 1;
    }
    return false;
}

namespace {

// One register of the capability, of the width of T, through the device-level accessors.
template <typename T>
int pcie_cap_read(pci_dev* dev, int where, T* val, int (*read)(const pci_dev*, int, T*))
{
    *val = 0;
    if (where & (sizeof(T) - 1))
        return -EINVAL;
    if (!pci_is_pcie(dev))
        return 0;
    if (!pcie_cap_register_exists(dev, where)) {
        *val = T(pcie_absent_register_value(dev, where));
        return 0;
    }
    int ret = read(dev, dev->pcie_cap_pos + where, val);
    if (ret)
        *val = 0;
    return ret;
}

template <typename T>
int pcie_cap_write(pci_dev* dev, int where, T val, int (*write)(const pci_dev*, int, T))
{
    if (where & (sizeof(T) - 1))
        return -EINVAL;
    if (!pci_is_pcie(dev) || !pcie_cap_register_exists(dev, where))
        return 0;
    return write(dev, dev->pcie_cap_pos + where, val);
}

}  // namespace

int pcie_capability_read_word(pci_dev* dev, int where, u16* val)
{
    return pcie_cap_read(dev, where, val, pci_read_config_word);
}

int pcie_capability_read_dword(pci_dev* dev, int where, u32* val)
{
    return pcie_cap_read(dev, where, val, pci_read_config_dword);
}

int pcie_capability_write_word(pci_dev* dev, int where, u16 val)
{
    return pcie_cap_write(dev, where, val, pci_write_config_word);
}

int pcie_capability_write_dword(pci_dev* dev, int where, u32 val)
{
    return pcie_cap_write(dev, where, val, pci_write_config_dword);
}

int pcie_capability_clear_and_set_word(pci_dev* dev, int where, u16 clear, u16 set)
{
    u16 val;
    int ret = pcie_capability_read_word(dev, where, &val);
    if (ret)
        return ret;
    return pcie_capability_write_word(dev, where, u16((val & ~clear) | set));
}

int pcie_capability_clear_and_set_dword(pci_dev* dev, int where, u32 clear, u32 set)
{
    u32 val;
    int ret = pcie_capability_read_dword(dev, where, &val);
    if (ret)
        return ret;
    return pcie_capability_write_dword(dev, where, (val & ~clear) | set);
}

}  // namespace varnu
