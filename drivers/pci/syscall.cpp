// System calls 198 and 199: an administrator's reads and writes of a function's configuration
// space, through the user accessors (which wait while the function is blocked). A failed read
// leaves all-ones in the caller's buffer, as a read of an absent function would give.
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/rwsem.h>
#include <varnu/pci.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// The user accessors of one width, so that each call below is written once for all three.
template <typename T>
struct user_access;
template <>
struct user_access<u8> {
    static int read(pci_dev* d, int at, u8* v) { return pci_user_read_config_byte(d, at, v); }
    static int write(pci_dev* d, int at, u8 v) { return pci_user_write_config_byte(d, at, v); }
};
template <>
struct user_access<u16> {
    static int read(pci_dev* d, int at, u16* v) { return pci_user_read_config_word(d, at, v); }
    static int write(pci_dev* d, int at, u16 v) { return pci_user_write_config_word(d, at, v); }
};
template <>
struct user_access<u32> {
    static int read(pci_dev* d, int at, u32* v) { return pci_user_read_config_dword(d, at, v); }
    static int write(pci_dev* d, int at, u32 v) { return pci_user_write_config_dword(d, at, v); }
};

// Configuration space ends at 4 KiB; an offset past it is no register of the function.
constexpr unsigned long CONFIG_SPACE_END = 4096;

template <typename T>
int width_read(pci_dev* dev, unsigned long offset, void __user* buf)
{
    T v = 0;
    if (offset >= CONFIG_SPACE_END || user_access<T>::read(dev, int(offset), &v))
        return -EIO;
    return put_user(v, static_cast<T __user*>(buf));
}

template <typename T>
int width_write(pci_dev* dev, unsigned long offset, void __user* buf)
{
    T v;
    if (get_user(v, static_cast<const T __user*>(buf)))
        return -EFAULT;
    if (offset >= CONFIG_SPACE_END || user_access<T>::write(dev, int(offset), v))
        return -EIO;
    return 0;
}

// Stores all-ones of the width where the caller can have it; a fault is the caller's.
template <typename T>
void all_ones_store(void __user* buf)
{
    if (user_range_ok(buf, sizeof(T))) {
        int ignored = put_user(T(~T(0)), static_cast<T __user*>(buf));
        (void)ignored;
    }
}

int config_read(pci_dev* dev, unsigned long offset, unsigned long len, void __user* buf)
{
    switch (len) {
    case 1: return width_read<u8>(dev, offset, buf);
    case 2: return width_read<u16>(dev, offset, buf);
    case 4: return width_read<u32>(dev, offset, buf);
    default: return -EINVAL;
    }
}

int config_write(pci_dev* dev, unsigned long offset, unsigned long len, void __user* buf)
{
    switch (len) {
    case 1: return width_write<u8>(dev, offset, buf);
    case 2: return width_write<u16>(dev, offset, buf);
    case 4: return width_write<u32>(dev, offset, buf);
    default: return -EINVAL;
    }
}

void all_ones_store(unsigned long len, void __user* buf)
{
    switch (len) {
    case 1: all_ones_store<u8>(buf); break;
    case 2: all_ones_store<u16>(buf); break;
    case 4: all_ones_store<u32>(buf); break;
    default: break;
    }
}

pci_bus* bus_below(pci_bus* bus, unsigned long number)
{
    if (bus->number == number)
        return bus;
    for (pci_bus* child : list_entries(&bus->children, &pci_bus::node))
        if (pci_bus* found = bus_below(child, number))
            return found;
    return nullptr;
}

// The calls name no domain: they mean domain 0. A machine whose host bridges number their
// domains otherwise (this one's is 0x8000) would have no function the calls could reach, so
// the first domain that has a bus of that number stands in for it. One walk of the bus tree
// under its lock, not a search of every function: a read from user space should cost little
// more than the configuration cycle itself.
pci_dev* config_function_find(unsigned long bus, unsigned long devfn)
{
    if (bus > 0xff || devfn > 0xff)
        return nullptr;
    rwsem_read_guard g(&pci_bus_list_sem);
    pci_bus* found = nullptr;
    for (pci_bus* root : list_entries(&pci_root_buses, &pci_bus::node)) {
        pci_bus* b = bus_below(root, bus);
        if (!b)
            continue;
        if (pci_domain_nr(root) == 0) {
            found = b;
            break;
        }
        if (!found)
            found = b;
    }
    if (!found)
        return nullptr;
    for (pci_dev* dev : list_entries(&found->devices, &pci_dev::bus_link))
        if (dev->devfn == devfn)
            return pci_dev_get(dev);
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
