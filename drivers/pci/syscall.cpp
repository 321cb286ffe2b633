// System calls 198 and 199: an administrator's reads and writes of a function's configuration
// space, through the user accessors (which wait while the function is blocked). A failed read
// leaves all-ones in the caller's buffer, as a read of an absent function would give.
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/pci.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// Stores all-ones of the width where the caller can have it; a fault is the caller's.
void all_ones_store(unsigned long len, void __user* buf)
{
    if (!user_range_ok(buf, len))
        return;
    int ignored = 0;
    switch (len) {
    case 1: ignored = put_user(u8(0xff), static_cast<u8 __user*>(buf)); break;
    case 2: ignored = put_user(u16(0xffff), static_cast<u16 __user*>(buf)); break;
    case 4: ignored = put_user(u32(0xffffffff), static_cast<u32 __user*>(buf)); break;
    default: break;
    }
    (void)ignored;
}

// Configuration space ends at 4 KiB; an offset past it is no register of the function.
constexpr unsigned long CONFIG_SPACE_END = 4096;

int config_read(pci_dev* dev, unsigned long offset, unsigned long len, void __user* buf)
{
    if (offset >= CONFIG_SPACE_END)
        return len == 1 || len == 2 || len == 4 ? -EIO : -EINVAL;
    int err = 0;
    switch (len) {
    case 1: {
        u8 v = 0;
        err = pci_user_read_config_byte(dev, int(offset), &v);
        if (!err)
            err = put_user(v, static_cast<u8 __user*>(buf));
        else
            err = -EIO;
        break;
    }
    case 2: {
        u16 v = 0;
        err = pci_user_read_config_word(dev, int(offset), &v);
        if (!err)
            err = put_user(v, static_cast<u16 __user*>(buf));
        else
            err = -EIO;
        break;
    }
    case 4: {
        u32 v = 0;
        err = pci_user_read_config_dword(dev, int(offset), &v);
        if (!err)
            err = put_user(v, static_cast<u32 __user*>(buf));
        else
            err = -EIO;
        break;
    }
    default:
        err = -EINVAL;
        break;
    }
    return err;
}

int config_write(pci_dev* dev, unsigned long offset, unsigned long len, void __user* buf)
{
    if (offset >= CONFIG_SPACE_END)
        return len == 1 || len == 2 || len == 4 ? -EIO : -EINVAL;
    switch (len) {
    case 1: {
        u8 v;
        if (get_user(v, static_cast<const u8 __user*>(buf)))
            return -EFAULT;
        return pci_user_write_config_byte(dev, int(offset), v) ? -EIO : 0;
    }
    case 2: {
        u16 v;
        if (get_user(v, static_cast<const u16 __user*>(buf)))
            return -EFAULT;
        return pci_user_write_config_word(dev, int(offset), v) ? -EIO : 0;
    }
    case 4: {
        u32 v;
        if (get_user(v, static_cast<const u32 __user*>(buf)))
            return -EFAULT;
        return pci_user_write_config_dword(dev, int(offset), v) ? -EIO : 0;
    }
    default:
        return -EINVAL;
    }
}

// The calls name no domain: they mean domain 0. A machine whose host bridges number their
// domains otherwise (this one's is 0x8000) would have no function the calls could reach, so
// the function of that bus number and devfn in the first domain that has one stands in.
pci_dev* config_function_find(unsigned long bus, unsigned long devfn)
{
    if (bus > 0xff || devfn > 0xff)
        return nullptr;
    if (pci_dev* dev = pci_get_domain_bus_and_slot(0, unsigned(bus), unsigned(devfn)))
        return dev;
    pci_dev* dev = nullptr;
    while ((dev = pci_get_device(PCI_ID_ANY, PCI_ID_ANY, dev)))
        if (dev->bus->number == bus && dev->devfn == devfn)
            return dev;
    return nullptr;
}

}  // namespace

long sys_pciconfig_read(unsigned long bus, unsigned long devfn, unsigned long offset, unsigned long len,
                        void __user* buf)
{
    int err = -EPERM;
    if (capable(CAP_SYS_ADMIN)) {
        err = -ENODEV;
        if (pci_dev* dev = config_function_find(bus, devfn)) {
            err = config_read(dev, offset, len, buf);
            pci_dev_put(dev);
        }
    }
    if (err)
        all_ones_store(len, buf);
    return err;
}

long sys_pciconfig_write(unsigned long bus, unsigned long devfn, unsigned long offset, unsigned long len,
                         void __user* buf)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    pci_dev* dev = config_function_find(bus, devfn);
    if (!dev)
        return -ENODEV;
    int err = config_write(dev, offset, len, buf);
    pci_dev_put(dev);
    return err;
}

}  // namespace varnu
