// The sysfs files of PCI functions and buses: the text attributes, attached through the groups
// of the bus "pci", the PCI device kind and the "pci_bus" class; the bin files made per function
// once sysfs is ready (configuration space, BARs, the expansion ROM); the legacy I/O and memory
// files of a bus; and the write-only command files (remove, rescan, reset).
//
// Lock order: pci_rescan_mutex (the rescan and remove files) before a device's lock ("enable",
// "driver_override", "reset"); configuration access goes through the user accessors, which
// sleep while a reset keeps user space out of the function.
#include <varnu/bitmap.h>
#include <varnu/capability.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/kstrtox.h>
#include <varnu/pci.h>
#include <varnu/pci_regs.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>
#include <varnu/user_namespace.h>

#include <asm/io.h>
#include <asm/iostring.h>

namespace varnu {

// Config transfers of any position and length go through here, for the reads and writes of the
// "config" file below. The caller has already clamped `count` to the configuration space. Nothing
// is returned: accessor errors are dropped, so a failed access still uses up its bytes and the
// transfer runs to its end.
void pci_user_config_transfer(pci_dev* dev, unsigned int pos, u8* buf, size_t count, pci_config_dir dir)
{
    // The widest naturally aligned piece at each step: a function may decode a dword register
    // differently from four byte accesses, so user space gets what a driver would see.
    auto piece = [&](unsigned int size) {
        if (dir == pci_config_dir::read) {
            // Starts as all ones, which is what a read from an absent function yields on PCI, so
            // an accessor that fails without storing a value leaves 0xff bytes in the buffer and
            // not stack contents.
            u32 v = 0xffffffff;
            if (size == 1) {
                u8 b = 0xff;
                (void)pci_user_read_config_byte(dev, int(pos), &b);
                v = b;
            } else if (size == 2) {
                u16 w = 0xffff;
                (void)pci_user_read_config_word(dev, int(pos), &w);
                v = w;
            } else {
                (void)pci_user_read_config_dword(dev, int(pos), &v);
            }
            // Configuration space is little-endian and the shifts keep the buffer so on a
            // processor of either byte order: a dword of 0x12345678 is stored as 78 56 34 12.
            for (unsigned int i = 0; i < size; i++)
                buf[i] = u8(v >> (8 * i));
        } else {
            u32 v = 0;
            // The inverse of the read side: bytes 78 56 34 12 are assembled into 0x12345678 before
            // the accessor gets them.
            for (unsigned int i = 0; i < size; i++)
                v |= u32(buf[i]) << (8 * i);
            if (size == 1)
                (void)pci_user_write_config_byte(dev, int(pos), u8(v));
            else if (size == 2)
                (void)pci_user_write_config_word(dev, int(pos), u16(v));
            else
                (void)pci_user_write_config_dword(dev, int(pos), v);
        }
        // The lambda captures by reference, so each piece moves the position, buffer and remaining
        // count that the conditions below test. `count` is unsigned and would wrap if a piece were
        // larger than what is left, hence the count test in front of every call.
        pos += size;
        buf += size;
        count -= size;
    };
    // Alignment first, then dwords, then the tail. With pos 3 and count 6 this takes the byte at
    // 3, the loop takes the dword at 4, and the last step takes the byte at 8.
    if ((pos & 1) && count)
        piece(1);
    // After the step above `pos` is even or nothing is left. A single byte at an even address,
    // such as pos 2 with count 1, skips this and is picked up by the last step.
    if ((pos & 3) && count >= 2)
        piece(2);
    // Here `pos` is a multiple of four unless fewer than two bytes remain, so every dword access
    // is aligned.
    while (count >= 4)
        piece(4);
    // One to three bytes can remain; three are split into a word and then a byte, which keeps the
    // word aligned.
    if (count >= 2)
        piece(2);
    if (count)
        piece(1);
}

// How many bytes of configuration space a reader may see. Without the capability only the header
// is readable, as reading device-specific registers further on can upset some hardware.
unsigned int pci_user_config_size(const pci_dev* dev, bool admin)
{
    if (admin)
        return unsigned(dev->config_size);
    return dev->header_type == pcicfg::header_type_cardbus ? 128 : 64;
}

namespace {

// The two overloads serve the two callback styles: text attributes receive a device, visibility
// callbacks and bin files a kobject. Both are valid only for a device embedded in a pci_dev; the
// files of a bus must use to_pci_bus instead.
pci_dev* dev_of(device* d) { return to_pci_dev(d); }
pci_dev* dev_of(kobject* kobj) { return to_pci_dev(kobj_to_dev(kobj)); }

// ---- text attributes of every function ----

ssize_t resource_show(device* d, device_attribute*, char* buf)
{
    pci_dev* dev = dev_of(d);
    // A function with a bus below it also lists the resources after the ROM, its bridge windows;
    // others stop at the ROM. Unused entries still get a line, so a line's position is the
    // resource's index.
    int max = dev->subordinate ? PCI_NUM_RESOURCES : PCI_ROM_RESOURCE + 1;
    int len = 0;
    for (int i = 0; i < max; i++) {
        const struct resource* res = &dev->resource[i];
        resource_size_t start, end;
        // Start and end are converted to the range user space is to see, while the flags are
        // printed as the kernel holds them.
        pci_resource_to_user_range(dev, i, res, &start, &end);
        len += sysfs_emit_at(buf, len, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)start,
                             (unsigned long long)end, (unsigned long long)res->flags);
    }
    return len;
}

using show_fn = ssize_t (*)(device*, device_attribute*, char*);
// Builds a world-readable attribute with no store handler. Attributes that can be written are
// spelled out with their own mode instead.
constexpr device_attribute ro(const char* name, show_fn show)
{
    return {{name, 0444}, show, nullptr};
}

ssize_t vendor_show(device* d, device_attribute*, char* buf) { return sysfs_emit(buf, "0x%04x\n", dev_of(d)->vendor); }
ssize_t device_id_show(device* d, device_attribute*, char* buf) { return sysfs_emit(buf, "0x%04x\n", dev_of(d)->device); }
ssize_t subsystem_vendor_show(device* d, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "0x%04x\n", dev_of(d)->subsystem_vendor);
}
ssize_t subsystem_device_show(device* d, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "0x%04x\n", dev_of(d)->subsystem_device);
}
ssize_t revision_show(device* d, device_attribute*, char* buf) { return sysfs_emit(buf, "0x%02x\n", dev_of(d)->revision); }
ssize_t class_show(device* d, device_attribute*, char* buf) { return sysfs_emit(buf, "0x%06x\n", dev_of(d)->class_code); }
ssize_t irq_show(device* d, device_attribute*, char* buf) { return sysfs_emit(buf, "%u\n", dev_of(d)->irq); }

// Every CPU is local to every bus on this system.
ssize_t cpus_show(bool list, char* buf)
{
    // The possible-CPU mask is copied into a single 32-bit word and the printer reads nr_cpu_ids
    // bits from it, so nr_cpu_ids must not exceed 32. For CPUs 0 to 3 the list form is "0-3" and
    // the mask form is "f".
    u32 map = u32(__cpu_possible_mask);
    return bitmap_print_to_pagebuf(list, buf, &map, int(nr_cpu_ids));
}
ssize_t local_cpus_show(device*, device_attribute*, char* buf) { return cpus_show(false, buf); }
ssize_t local_cpulist_show(device*, device_attribute*, char* buf) { return cpus_show(true, buf); }

// The string that module aliases are matched against, so its field widths and upper-case digits
// are fixed. The class code is split into base class, subclass and interface: 0x010802 ends the
// string with "bc01sc08i02".
ssize_t modalias_show(device* d, device_attribute*, char* buf)
{
    pci_dev* dev = dev_of(d);
    return sysfs_emit(buf, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X\n", dev->vendor, dev->device,
                      dev->subsystem_vendor, dev->subsystem_device, u8(dev->class_code >> 16),
                      u8(dev->class_code >> 8), u8(dev->class_code));
}

// The highest set bit gives the width: a mask of 0xffffffff prints 32 and a mask of 0 prints 0.
// The streaming mask is kept in the pci_dev, while the coherent one below comes from the generic
// device.
ssize_t dma_mask_bits_show(device* d, device_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", fls64(dev_of(d)->dma_mask)); }
ssize_t consistent_dma_mask_bits_show(device* d, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", fls64(d->coherent_dma_mask));
}

// Prints the enable counter itself and not a yes or no, so values above 1 are possible when there
// are several users.
ssize_t enable_show(device* d, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(atomic_read(&dev_of(d)->enable_count)));
}

// Writing non-zero enables the function and writing 0 drops one enable, but only while no driver
// is bound. A 0 written when the counter is already zero gives -EIO, so user space cannot push the
// counter below zero.
ssize_t enable_store(device* d, device_attribute*, const char* buf, size_t count)
{
    pci_dev* dev = dev_of(d);
    unsigned long val;
    if (int err = _kstrtoul(buf, 0, &val))
        return err;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    int result = 0;
    {
        // Drivers are bound and unbound under the device lock, so holding it keeps the `driver`
        // test true until the enable or disable is done.
        device_lock_guard g(d);
        if (d->driver)
            result = -EBUSY;
        else if (val)
            result = pci_enable_device(dev);
        else if (atomic_read(&dev->enable_count) > 0)
            pci_disable_device(dev);
        else
            result = -EIO;
    }
    return result < 0 ? result : ssize_t(count);
}

ssize_t broken_parity_status_show(device* d, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(dev_of(d)->parity_status_unreliable));
}

ssize_t broken_parity_status_store(device* d, device_attribute*, const char* buf, size_t count)
{
    unsigned long val;
    if (_kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    // Any non-zero number counts as set: after writing "2" the file reads back 1.
    dev_of(d)->parity_status_unreliable = val != 0;
    return ssize_t(count);
}

// Reads 1 when MSI is allowed, the inverse of both stored flags. For a bridge the answer is about
// the bus below it, for any other function about the function itself.
ssize_t msi_bus_show(device* d, device_attribute*, char* buf)
{
    pci_dev* dev = dev_of(d);
    if (pci_bus* sub = dev->subordinate)
        return sysfs_emit(buf, "%u\n", unsigned(!(sub->bus_flags & PCI_BUS_NO_MSI)));
    return sysfs_emit(buf, "%u\n", unsigned(!dev->msi_forbidden));
}

ssize_t msi_bus_store(device* d, device_attribute*, const char* buf, size_t count)
{
    pci_dev* dev = dev_of(d);
    unsigned long val;
    if (_kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    const char* verdict = val ? "allowed" : "disallowed";
    // A bridge's setting goes into the flags of its secondary bus and so concerns the devices
    // behind it; the bridge's own `msi_forbidden` is left alone. Neither branch touches interrupts
    // already in use, hence "future drivers" in the messages.
    if (pci_bus* sub = dev->subordinate) {
        if (val)
            sub->bus_flags &= u16(~PCI_BUS_NO_MSI);
        else
            sub->bus_flags |= PCI_BUS_NO_MSI;
        dev_info(&sub->dev, "MSI/MSI-X %s for future drivers of devices on this bus\n", verdict);
    } else {
        dev->msi_forbidden = val == 0;
        dev_info(d, "MSI/MSI-X %s for future drivers\n", verdict);
    }
    return ssize_t(count);
}

ssize_t devspec_show(device* d, device_attribute*, char* buf)
{
    // Without a device tree node the file exists but reads as empty.
    if (!d->of_node)
        return 0;
    return sysfs_emit(buf, "%pOF", d->of_node);
}

ssize_t driver_override_show(device* d, device_attribute*, char* buf)
{
    // The store handler frees the old string after swapping it out under this lock, so printing
    // without the lock could read freed memory.
    device_lock_guard g(d);
    return sysfs_emit(buf, "%s\n", dev_of(d)->driver_override);
}

ssize_t driver_override_store(device* d, device_attribute*, const char* buf, size_t count)
{
    pci_dev* dev = dev_of(d);
    // The longest text accepted is PAGE_SIZE_SYSFS - 2 bytes, which leaves room for the newline
    // and the terminator that the show handler adds.
    if (count >= PAGE_SIZE_SYSFS - 1)
        return -EINVAL;
    // The copy is made before the lock is taken, so an allocation failure leaves the current
    // override untouched. The extra byte holds the terminator.
    char* text = static_cast<char*>(kmalloc(count + 1, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    memcpy(text, buf, count);
    text[count] = 0;
    // Cuts at the first newline, so the one that `echo` appends does not become part of the
    // driver's name.
    if (char* nl = strchr(text, '\n'))
        *nl = 0;
    const char* old;
    {
        // Only the pointer swap needs the lock. From here the pci_dev owns `text`, unless it is
        // empty: an empty write or a lone newline clears the override and the copy is freed at
        // once.
        device_lock_guard g(d);
        old = dev->driver_override;
        if (text[0]) {
            dev->driver_override = text;
        } else {
            dev->driver_override = nullptr;
            kfree(text);
        }
    }
    // No reader can still hold the old string, since readers use it only under the lock and the
    // pointer was replaced there.
    kfree(old);
    return ssize_t(count);
}

ssize_t ari_enabled_show(device* d, device_attribute*, char* buf)
{
    // The flag lives in the bridge above, not in the function. A function with no upstream bridge
    // reads 0.
    pci_dev* bridge = pci_upstream_bridge(dev_of(d));
    return sysfs_emit(buf, "%u\n", unsigned(bridge && bridge->ari_enabled));
}

device_attribute dev_attr_resource = ro("resource", resource_show);
device_attribute dev_attr_vendor = ro("vendor", vendor_show);
device_attribute dev_attr_device = ro("device", device_id_show);
device_attribute dev_attr_subsystem_vendor = ro("subsystem_vendor", subsystem_vendor_show);
device_attribute dev_attr_subsystem_device = ro("subsystem_device", subsystem_device_show);
device_attribute dev_attr_revision = ro("revision", revision_show);
device_attribute dev_attr_class = ro("class", class_show);
device_attribute dev_attr_irq = ro("irq", irq_show);
device_attribute dev_attr_local_cpus = ro("local_cpus", local_cpus_show);
device_attribute dev_attr_local_cpulist = ro("local_cpulist", local_cpulist_show);
device_attribute dev_attr_modalias = ro("modalias", modalias_show);
device_attribute dev_attr_dma_mask_bits = ro("dma_mask_bits", dma_mask_bits_show);
device_attribute dev_attr_consistent_dma_mask_bits = ro("consistent_dma_mask_bits", consistent_dma_mask_bits_show);
device_attribute dev_attr_enable = {{"enable", 0644}, enable_show, enable_store};
device_attribute dev_attr_broken_parity_status = {{"broken_parity_status", 0644}, broken_parity_status_show,
                                                  broken_parity_status_store};
device_attribute dev_attr_msi_bus = {{"msi_bus", 0644}, msi_bus_show, msi_bus_store};
device_attribute dev_attr_devspec = ro("devspec", devspec_show);
device_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show, driver_override_store};
device_attribute dev_attr_ari_enabled = ro("ari_enabled", ari_enabled_show);

// The null entry ends the list, and an attribute defined above appears in sysfs only if it is
// listed here. "reset" is left out because it is created per function, by
// pci_create_sysfs_dev_files.
attribute* pci_dev_attrs[] = {
    &dev_attr_resource.attr,
    &dev_attr_vendor.attr,
    &dev_attr_device.attr,
    &dev_attr_subsystem_vendor.attr,
    &dev_attr_subsystem_device.attr,
    &dev_attr_revision.attr,
    &dev_attr_class.attr,
    &dev_attr_irq.attr,
    &dev_attr_local_cpus.attr,
    &dev_attr_local_cpulist.attr,
    &dev_attr_modalias.attr,
    &dev_attr_dma_mask_bits.attr,
    &dev_attr_consistent_dma_mask_bits.attr,
    &dev_attr_enable.attr,
    &dev_attr_broken_parity_status.attr,
    &dev_attr_msi_bus.attr,
    &dev_attr_devspec.attr,
    &dev_attr_driver_override.attr,
    &dev_attr_ari_enabled.attr,
    nullptr,
};
const attribute_group pci_dev_group = {.attrs = pci_dev_attrs};

// ---- the device kind's groups ----

ssize_t boot_vga_show(device* d, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(!!(dev_of(d)->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW)));
}
device_attribute dev_attr_boot_vga = ro("boot_vga", boot_vga_show);
attribute* pci_dev_boot_vga_attrs[] = {&dev_attr_boot_vga.attr, nullptr};
// Returning 0 hides the file. The shift drops the interface byte, so class code 0x030000 gives
// 0x0300 and shows the file, while 0x030200 gives 0x0302 and does not.
umode_t boot_vga_visible(kobject* kobj, attribute* a, int)
{
    return (dev_of(kobj)->class_code >> 8) == 0x0300 ? a->mode : 0;
}
const attribute_group pci_dev_boot_vga_group = {.visible_mode = boot_vga_visible, .attrs = pci_dev_boot_vga_attrs};

ssize_t remove_store(device* d, device_attribute* attr, const char* buf, size_t count)
{
    unsigned long val;
    if (_kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    // Only the writer that took the file away removes the function: a second, concurrent
    // write finds the file gone and leaves it to the first.
    if (val && device_remove_file_self(d, attr))
        pci_stop_and_remove_bus_device_locked(dev_of(d));
    return ssize_t(count);
}

// Rescans the whole bus the function sits on, not just the function. The rescan lock is taken
// here, whereas the remove handler leaves the locking to the function it calls.
ssize_t dev_rescan_store(device* d, device_attribute*, const char* buf, size_t count)
{
    unsigned long val;
    if (_kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (val) {
        pci_lock_rescan_remove();
        pci_rescan_bus(dev_of(d)->bus);
        pci_unlock_rescan_remove();
    }
    return ssize_t(count);
}

device_attribute dev_attr_remove = {{"remove", 0220}, nullptr, remove_store};
device_attribute dev_attr_dev_rescan = {{"rescan", 0200}, nullptr, dev_rescan_store};
attribute* pci_dev_hp_attrs[] = {&dev_attr_remove.attr, &dev_attr_dev_rescan.attr, nullptr};
// No function here is a virtual function, so every function gets both files.
const attribute_group pci_dev_hp_group = {.attrs = pci_dev_hp_attrs};

// Reads the bridge's register on each access, so the file shows what the hardware holds now and
// not the number recorded in the pci_bus. A failed read becomes -EINVAL.
ssize_t bus_number_show(device* d, char* buf, int where)
{
    u8 v;
    if (pci_read_config_byte(dev_of(d), where, &v))
        return -EINVAL;
    return sysfs_emit(buf, "%u\n", v);
}
ssize_t subordinate_bus_number_show(device* d, device_attribute*, char* buf)
{
    return bus_number_show(d, buf, pcicfg::subordinate_bus);
}
ssize_t secondary_bus_number_show(device* d, device_attribute*, char* buf)
{
    return bus_number_show(d, buf, pcicfg::secondary_bus);
}
device_attribute dev_attr_subordinate_bus_number = ro("subordinate_bus_number", subordinate_bus_number_show);
device_attribute dev_attr_secondary_bus_number = ro("secondary_bus_number", secondary_bus_number_show);
attribute* pci_bridge_attrs[] = {&dev_attr_subordinate_bus_number.attr, &dev_attr_secondary_bus_number.attr, nullptr};
// Only bridge and CardBus headers have these bus number registers; at the same offsets an ordinary
// function holds something else, so its files are hidden.
umode_t bridge_visible(kobject* kobj, attribute* a, int)
{
    u8 type = dev_of(kobj)->header_type;
    return type == pcicfg::header_type_bridge || type == pcicfg::header_type_cardbus ? a->mode : 0;
}
const attribute_group pci_bridge_group = {.visible_mode = bridge_visible, .attrs = pci_bridge_attrs};

ssize_t current_link_speed_show(device* d, device_attribute*, char* buf)
{
    u16 lnksta;
    if (pcie_capability_read_word(dev_of(d), pcicfg::exp_lnksta, &lnksta))
        return -EINVAL;
    // The current speed has its own names: a 32 GT/s link is reported even where the
    // capability's speed list stops at 16 GT/s.
    static const char* const names[] = {"2.5 GT/s", "5 GT/s", "8 GT/s", "16 GT/s", "32 GT/s"};
    // The low four bits are the speed code, starting at 1: a status of 0x0043 has code 3 and
    // prints "8 GT/s". Code 0 and codes above 5 must not index the table.
    unsigned int code = lnksta & 0xf;
    return sysfs_emit(buf, "%s\n", code >= 1 && code <= 5 ? names[code - 1] : "Unknown speed");
}
ssize_t current_link_width_show(device* d, device_attribute*, char* buf)
{
    u16 lnksta;
    if (pcie_capability_read_word(dev_of(d), pcicfg::exp_lnksta, &lnksta))
        return -EINVAL;
    // The width is the six bits above the speed code: a status of 0x0043 gives 4 lanes.
    return sysfs_emit(buf, "%u\n", unsigned((lnksta >> 4) & 0x3f));
}
// This and the speed below report what the function is capable of, where the two "current" files
// read the live link status.
ssize_t max_link_width_show(device* d, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(pcie_get_width_cap(dev_of(d))));
}
ssize_t max_link_speed_show(device* d, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%s\n", pcie_speed_text(pcie_get_speed_cap(dev_of(d))));
}
device_attribute dev_attr_current_link_speed = ro("current_link_speed", current_link_speed_show);
device_attribute dev_attr_current_link_width = ro("current_link_width", current_link_width_show);
device_attribute dev_attr_max_link_width = ro("max_link_width", max_link_width_show);
device_attribute dev_attr_max_link_speed = ro("max_link_speed", max_link_speed_show);
attribute* pcie_dev_attrs[] = {&dev_attr_current_link_speed.attr, &dev_attr_current_link_width.attr,
                               &dev_attr_max_link_width.attr, &dev_attr_max_link_speed.attr, nullptr};
umode_t pcie_visible(kobject* kobj, attribute* a, int) { return pci_is_pcie(dev_of(kobj)) ? a->mode : 0; }
const attribute_group pcie_dev_group = {.visible_mode = pcie_visible, .attrs = pcie_dev_attrs};

// ---- the bus type's and the "pci_bus" class's files ----

ssize_t bus_rescan_store(bus_type*, const char* buf, size_t count)
{
    unsigned long val;
    if (_kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (val) {
        // Held over the whole walk, not per bus, so that no bus can be removed between its rescan
        // and the step to the next one.
        pci_lock_rescan_remove();
        for (pci_bus* b = pci_find_next_bus(nullptr); b; b = pci_find_next_bus(b))
            pci_rescan_bus(b);
        pci_unlock_rescan_remove();
    }
    return ssize_t(count);
}
bus_attribute bus_attr_rescan = {{"rescan", 0200}, nullptr, bus_rescan_store};
attribute* pci_bus_attrs[] = {&bus_attr_rescan.attr, nullptr};
const attribute_group pci_bus_group = {.attrs = pci_bus_attrs};

// The rescan file of a single bus. The device here is the bus's own, so it is converted with
// to_pci_bus and not with dev_of.
ssize_t pcibus_rescan_store(device* d, device_attribute*, const char* buf, size_t count)
{
    unsigned long val;
    if (_kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (val) {
        pci_bus* bus = to_pci_bus(d);
        pci_lock_rescan_remove();
        // An emptied bus behind a bridge may need wider windows for what comes back.
        if (bus->parent && list_empty(&bus->devices) && bus->leading_bridge)
            pci_rescan_below_bridge(bus->leading_bridge);
        else
            pci_rescan_bus(bus);
        pci_unlock_rescan_remove();
    }
    return ssize_t(count);
}
device_attribute dev_attr_bus_rescan = {{"rescan", 0200}, nullptr, pcibus_rescan_store};
// The handlers of the per-function files can be reused for a bus because they ignore their device
// argument. One that called dev_of would misread the pci_bus as a pci_dev.
device_attribute dev_attr_cpuaffinity = ro("cpuaffinity", local_cpus_show);
device_attribute dev_attr_cpulistaffinity = ro("cpulistaffinity", local_cpulist_show);
attribute* pcibus_attrs[] = {&dev_attr_bus_rescan.attr, &dev_attr_cpuaffinity.attr, &dev_attr_cpulistaffinity.attr,
                             nullptr};
const attribute_group pcibus_group = {.attrs = pcibus_attrs};

// ---- bin files of a function ----

ssize_t config_read(filp* file, kobject* kobj, bin_attribute*, char* buf, s64 off, size_t count)
{
    pci_dev* dev = dev_of(kobj);
    // The capability is checked against the credentials the file was opened with, not those of the
    // process reading now, so a descriptor handed to another process keeps its view.
    s64 size = pci_user_config_size(dev, file_ns_capable(file, &init_user_ns, CAP_SYS_ADMIN));
    if (off < 0 || off >= size)
        return 0;
    // Compared by subtraction, so that off + count cannot overflow. With a visible size of 64, a
    // read of 16 bytes at offset 60 is cut to 4.
    if (s64(count) > size - off)
        count = size_t(size - off);
    pci_user_config_transfer(dev, unsigned(off), reinterpret_cast<u8*>(buf), count, pci_config_dir::read);
    return ssize_t(count);
}

ssize_t config_write(filp*, kobject* kobj, bin_attribute*, char* buf, s64 off, size_t count)
{
    pci_dev* dev = dev_of(kobj);
    // A write is bounded by the full configuration size, not by the shorter limit for unprivileged
    // readers; the file's mode lets only its owner open it for writing.
    s64 size = dev->config_size;
    if (off < 0 || off >= size)
        return 0;
    if (s64(count) > size - off)
        count = size_t(size - off);
    pci_user_config_transfer(dev, unsigned(off), reinterpret_cast<u8*>(buf), count, pci_config_dir::write);
    return ssize_t(count);
}

const bin_attribute pci_config_attr = {{"config", 0644}, 256, nullptr, config_read, config_write, nullptr};
const bin_attribute pcie_config_attr = {{"config", 0644}, 4096, nullptr, config_read, config_write, nullptr};

// Picks the file by size, 256 bytes or the extended 4096. Creation and removal both ask here, so
// `config_size` must not cross 256 while the file exists.
const bin_attribute& config_attr_of(const pci_dev* dev) { return dev->config_size > 256 ? pcie_config_attr : pci_config_attr; }

// `private_` carries the BAR number itself, cast to a pointer by create_bar_file, and must never
// be dereferenced; BAR 0 is stored as a null pointer.
int bar_of(const bin_attribute* attr) { return int(reinterpret_cast<uintptr_t>(attr->private_)); }

int resource_mmap(filp*, kobject* kobj, bin_attribute* attr, vm_area_struct* vma)
{
    return pci_mmap_bar_file(dev_of(kobj), bar_of(attr), vma, false, pci_mmap_api::sysfs);
}
int resource_wc_mmap(filp*, kobject* kobj, bin_attribute* attr, vm_area_struct* vma)
{
    return pci_mmap_bar_file(dev_of(kobj), bar_of(attr), vma, true, pci_mmap_api::sysfs);
}

// Performs exactly one port access per call, as splitting or merging accesses could change what a
// device register does.
ssize_t io_bar_transfer(kobject* kobj, bin_attribute* attr, char* buf, s64 off, size_t count, pci_config_dir dir)
{
    pci_dev* dev = dev_of(kobj);
    int bar = bar_of(attr);
    s64 len = s64(pci_resource_len(dev, bar));
    if (off < 0 || off >= len)
        return 0;
    // Unlike the configuration file, nothing is shortened: with a BAR of 8 bytes, 4 bytes at
    // offset 6 give -EINVAL. Only an offset at or past the end reads as end of file.
    if (s64(count) > len - off || (count != 1 && count != 2 && count != 4))
        return -EINVAL;
    void __iomem* port = ioport_map(static_cast<unsigned long>(pci_resource_start(dev, bar) + u64(off)), unsigned(count));
    auto* bytes = reinterpret_cast<u8*>(buf);
    // Little-endian in the buffer, as the device holds its registers.
    if (dir == pci_config_dir::write) {
        u32 v = 0;
        for (size_t i = 0; i < count; i++)
            v |= u32(bytes[i]) << (8 * i);
        if (count == 1)
            iowrite8(u8(v), port);
        else if (count == 2)
            iowrite16(u16(v), port);
        else
            iowrite32(v, port);
    } else {
        // The access width follows the byte count, and the loop stores the lowest byte first: a
        // word of 0x1234 arrives as 34 12.
        u32 v = count == 1 ? ioread8(port) : count == 2 ? ioread16(port) : ioread32(port);
        for (size_t i = 0; i < count; i++)
            bytes[i] = u8(v >> (8 * i));
    }
    return ssize_t(count);
}
ssize_t io_bar_read(filp*, kobject* kobj, bin_attribute* attr, char* buf, s64 off, size_t count)
{
    return io_bar_transfer(kobj, attr, buf, off, count, pci_config_dir::read);
}
ssize_t io_bar_write(filp*, kobject* kobj, bin_attribute* attr, char* buf, s64 off, size_t count)
{
    return io_bar_transfer(kobj, attr, buf, off, count, pci_config_dir::write);
}

// A bin attribute with its name in the same allocation.
struct named_bin_attribute {
    bin_attribute attr;
    char name[16];
};

// Makes the file of a bin attribute allocated with its name, filled in by `fill` (name, mode,
// size and operations), and stores it in `*slot`: 0, -ENOMEM or the creation's error.
template <typename Fill>
int add_named_file(pci_dev* dev, bin_attribute** slot, Fill fill)
{
    auto* f = static_cast<named_bin_attribute*>(kzalloc(sizeof(named_bin_attribute), GFP_KERNEL));
    if (!f)
        return -ENOMEM;
    // Everything must be filled in before the file is created, since user space can open it from
    // that moment on. Operations that `fill` does not set stay null from the zeroed allocation.
    fill(f);
    int err = device_create_bin_file(&dev->dev, &f->attr);
    // On failure the slot is left unwritten, so it never points to the freed object and a later
    // drop_named_file finds it as it was.
    if (err) {
        kfree(f);
        return err;
    }
    *slot = &f->attr;
    return 0;
}

// An empty slot is skipped and a dropped one is cleared, so this can run on partly created sets
// and more than once. The file has to go before the memory, because sysfs uses the attribute until
// then.
void drop_named_file(pci_dev* dev, bin_attribute** slot)
{
    if (!*slot)
        return;
    device_remove_bin_file(&dev->dev, *slot);
    // The slot points to the attribute inside the larger allocation; the free needs the start of
    // the enclosing object.
    kfree(container_of(*slot, &named_bin_attribute::attr));
    *slot = nullptr;
}

int create_bar_file(pci_dev* dev, int bar, bool write_combine)
{
    // Each BAR has two independent slots, one for the plain file and one for the write-combining
    // file.
    bin_attribute** slot = &(write_combine ? dev->bar_wc_files : dev->bar_files)[bar];
    return add_named_file(dev, slot, [&](named_bin_attribute* f) {
        snprintf(f->name, sizeof(f->name), write_combine ? "resource%d_wc" : "resource%d", bar);
        f->attr.attribute = {f->name, 0600};
        f->attr.size = size_t(pci_resource_len(dev, bar));
        f->attr.private_ = reinterpret_cast<void*>(uintptr_t(bar));
        if (write_combine) {
            f->attr.mmap = resource_wc_mmap;
        } else {
            // A memory BAR can only be mapped. An I/O BAR also gets read and write, which go
            // through io_bar_transfer.
            f->attr.mmap = resource_mmap;
            if (pci_resource_flags(dev, bar) & IORESOURCE_IO) {
                f->attr.read = io_bar_read;
                f->attr.write = io_bar_write;
            }
        }
    });
}

// On failure every BAR file made so far is removed here, so the caller only has to undo what it
// created before this call.
int create_bar_files(pci_dev* dev)
{
    for (int bar = 0; bar < PCI_STD_NUM_BARS; bar++) {
        if (!pci_resource_len(dev, bar))
            continue;
        int err = create_bar_file(dev, bar, false);
        // A prefetchable BAR gets a second file, "resourceN_wc", whose mapping is write-combining;
        // this is fit only for memory where merged writes and speculative reads have no side
        // effects.
        if (!err && (pci_resource_flags(dev, bar) & IORESOURCE_PREFETCH))
            err = create_bar_file(dev, bar, true);
        if (err) {
            pci_remove_bar_files(dev);
            return err;
        }
    }
    return 0;
}

ssize_t rom_read(filp*, kobject* kobj, bin_attribute*, char* buf, s64 off, size_t count)
{
    pci_dev* dev = dev_of(kobj);
    // Reading must first be switched on by a write to the same file, because the ROM is not
    // readable at all times and some devices share its address decoder with their other BARs.
    if (!dev->rom_file_enabled)
        return -EINVAL;
    size_t size = 0;
    void __iomem* rom = pci_map_rom(dev, &size);
    // A mapping may come back with size zero; it holds nothing to read but still has to be
    // unmapped before the error return.
    if (!rom || !size) {
        if (rom)
            pci_unmap_rom(dev, rom);
        return -EIO;
    }
    // An offset past the end gives 0 bytes and not an error, and falls through so that the ROM is
    // unmapped on this path too.
    if (off < 0 || u64(off) >= size) {
        count = 0;
    } else {
        if (count > size - size_t(off))
            count = size - size_t(off);
        _memcpy_fromio(buf, static_cast<u8 __iomem*>(rom) + off, count);
    }
    pci_unmap_rom(dev, rom);
    return ssize_t(count);
}

// "0" and a newline at the start turn reading off; anything else turns it on.
ssize_t rom_write(filp*, kobject* kobj, bin_attribute*, char* buf, s64 off, size_t count)
{
    pci_dev* dev = dev_of(kobj);
    // The flag belongs to the device, not to the open file, so it stays in force for every later
    // reader. `echo 0` sends the two bytes that turn it off; a lone "0" without the newline has a
    // count of 1 and turns it on.
    dev->rom_file_enabled = !(off == 0 && count == 2 && buf[0] == '0');
    return ssize_t(count);
}

// A function without an expansion ROM gets no file and reports success; its slot stays as it was,
// which drop_named_file copes with.
int create_rom_file(pci_dev* dev)
{
    resource_size_t len = pci_resource_len(dev, PCI_ROM_RESOURCE);
    if (!len)
        return 0;
    return add_named_file(dev, &dev->rom_file, [&](named_bin_attribute* f) {
        memcpy(f->name, "rom", 4);
        f->attr.attribute = {f->name, 0600};
        f->attr.size = size_t(len);
        f->attr.read = rom_read;
        f->attr.write = rom_write;
    });
}

void remove_rom_file(pci_dev* dev) { drop_named_file(dev, &dev->rom_file); }

ssize_t reset_store(device* d, device_attribute*, const char* buf, size_t count)
{
    unsigned long val;
    if (int err = _kstrtoul(buf, 0, &val))
        return err;
    // Stricter than the other command files: 0 is an error here and not a silent no-op, and so is
    // every number but 1.
    if (val != 1)
        return -EINVAL;
    int result = pci_reset_function(dev_of(d));
    return result < 0 ? result : ssize_t(count);
}
device_attribute dev_attr_reset = {{"reset", 0200}, nullptr, reset_store};

// ---- legacy files of a bus ----

ssize_t legacy_io_transfer(kobject* kobj, char* buf, s64 off, size_t count, pci_config_dir dir)
{
    // Only the width is checked here; the offset goes unchecked to the pcibios hooks, which must
    // bound it.
    if (count != 1 && count != 2 && count != 4)
        return -EINVAL;
    pci_bus* bus = to_pci_bus(kobj_to_dev(kobj));
    auto* bytes = reinterpret_cast<u8*>(buf);
    // The value travels as the processor's own word: its first bytes are the word's top ones.
    if (dir == pci_config_dir::write) {
        u32 v = 0;
        // The written value is left-aligned in the word: the two bytes 12 34 become 0x12340000,
        // and the write hook has to take them from the top according to `count`.
        for (size_t i = 0; i < count; i++)
            v |= u32(bytes[i]) << (24 - 8 * i);
        return pcibios_legacy_port_write(bus, off, v, count);
    }
    u32 v = 0;
    int ret = pcibios_legacy_port_read(bus, off, &v, count);
    if (ret < 0)
        return ret;
    // The read value comes back right-aligned: 0x1234 with count 2 is stored as 12 34. The two
    // directions therefore place the value differently in the word, and the hooks depend on that.
    for (size_t i = 0; i < count; i++)
        bytes[i] = u8(v >> (8 * (count - 1 - i)));
    return ret;
}
ssize_t legacy_io_read(filp*, kobject* kobj, bin_attribute*, char* buf, s64 off, size_t count)
{
    return legacy_io_transfer(kobj, buf, off, count, pci_config_dir::read);
}
ssize_t legacy_io_write(filp*, kobject* kobj, bin_attribute*, char* buf, s64 off, size_t count)
{
    return legacy_io_transfer(kobj, buf, off, count, pci_config_dir::write);
}
int legacy_io_mmap(filp*, kobject* kobj, bin_attribute*, vm_area_struct* vma)
{
    return pcibios_legacy_space_mmap(to_pci_bus(kobj_to_dev(kobj)), vma, pci_legacy_space::io);
}
int legacy_mem_mmap(filp*, kobject* kobj, bin_attribute*, vm_area_struct* vma)
{
    return pcibios_legacy_space_mmap(to_pci_bus(kobj_to_dev(kobj)), vma, pci_legacy_space::mem);
}

}  // namespace

// The text files of a function, null-terminated. Visibility callbacks decide per function which of
// them show up, so the same list serves every kind. The bin files and "reset" are made separately,
// by pci_create_sysfs_dev_files.
const attribute_group* pci_dev_attr_groups[] = {
    &pci_dev_group,    &pci_dev_boot_vga_group, &pci_dev_hp_group, &pci_bridge_group,
    &pcie_dev_group,   &pci_aer_stats_group,    nullptr,
};
const attribute_group* pcibus_groups[] = {&pcibus_group, nullptr};
const attribute_group* pci_bus_groups[] = {&pci_bus_group, nullptr};

// Serves both as the normal removal and as the clean-up after a partial creation, since empty
// slots are skipped.
void pci_remove_bar_files(pci_dev* dev)
{
    for (int bar = 0; bar < PCI_STD_NUM_BARS; bar++) {
        drop_named_file(dev, &dev->bar_files[bar]);
        drop_named_file(dev, &dev->bar_wc_files[bar]);
    }
}

int pci_create_sysfs_dev_files(pci_dev* dev)
{
    // Before pci_sysfs_create_all has run, no files are made; that function later comes back for
    // every function already known.
    if (!pci_sysfs_ready)
        return -EACCES;
    int err = device_create_bin_file(&dev->dev, &config_attr_of(dev));
    if (err)
        return err;
    err = create_bar_files(dev);
    if (err)
        goto config;
    err = create_rom_file(dev);
    if (err)
        goto bars;
    // The result is not looked at: a function is still set up when its VPD file could not be made.
    pci_vpd_sysfs_create(dev);
    if (dev->reset_capable) {
        err = device_create_file(&dev->dev, &dev_attr_reset);
        if (err)
            goto vpd;
    }
    return 0;
// The labels undo the steps in reverse order, each falling through to the next. A new step needs
// its own label at the matching place, or a later failure would leave its file behind.
vpd:
    pci_vpd_sysfs_remove(dev);
    remove_rom_file(dev);
bars:
    pci_remove_bar_files(dev);
config:
    device_remove_bin_file(&dev->dev, &config_attr_of(dev));
    return err;
}

void pci_remove_sysfs_dev_files(pci_dev* dev)
{
    if (!pci_sysfs_ready)
        return;
    pci_vpd_sysfs_remove(dev);
    // "reset" was created only for capable functions, so the same flag decides its removal.
    // Clearing it afterwards keeps a second call from removing the file again.
    if (dev->reset_capable) {
        device_remove_file(&dev->dev, &dev_attr_reset);
        dev->reset_capable = false;
    }
    device_remove_bin_file(&dev->dev, &config_attr_of(dev));
    pci_remove_bar_files(dev);
    remove_rom_file(dev);
}

namespace {

// Walks a bus and everything below it, recursing once per level of bridges. The caller holds
// pci_bus_list_sem so that the child lists stay put.
void create_legacy_files_below(pci_bus* bus)
{
    // Non-null `groups` marks a bus whose text files already exist. The pointer is set only after
    // they were added, so a failure leaves it null; it does not stop the walk.
    if (!bus->dev.groups && !device_add_groups(&bus->dev, pcibus_groups))
        bus->dev.groups = pcibus_groups;  // a boot bus's files, removed with it
    pci_create_legacy_files(bus);
    for (pci_bus* child : list_entries(&bus->children, &pci_bus::node))
        create_legacy_files_below(child);
}

}  // namespace

int pci_sysfs_create_all()
{
    // Set before anything else, because pci_create_legacy_files and pci_create_sysfs_dev_files
    // both do nothing useful while it is false.
    pci_sysfs_ready = true;
    {
        // The semaphore covers only the bus walk; the block ends before the device walk, which
        // relies on reference counts instead.
        rwsem_read_guard g(&pci_bus_list_sem);
        for (pci_bus* root : list_entries(&pci_root_buses, &pci_bus::node))
            create_legacy_files_below(root);
    }
    // Each step takes a reference on the device it returns and drops the one passed in. A loop
    // that runs to the end leaves none behind, but both early returns must drop the current one
    // themselves.
    for (pci_dev* dev = pci_get_device(PCI_ID_ANY, PCI_ID_ANY, nullptr); dev;
         dev = pci_get_device(PCI_ID_ANY, PCI_ID_ANY, dev)) {
        if (!dev->dev.groups) {
            // Added before now: its text files come now, and go with the device.
            if (int err = device_add_groups(&dev->dev, pci_dev_attr_groups)) {
                pci_dev_put(dev);
                return err;
            }
            dev->dev.groups = pci_dev_attr_groups;
        }
        if (int err = pci_create_sysfs_dev_files(dev)) {
            pci_dev_put(dev);
            return err;
        }
    }
    return 0;
}

void pci_create_legacy_files(pci_bus* bus)
{
    // Buses found before the late start-up level get theirs from pci_sysfs_create_all, so
    // that the boot's scan does not pay for files nobody can open yet.
    if (!pci_sysfs_ready || bus->legacy_io)
        return;
    // One allocation holds both attributes, the I/O file first, so pci_remove_legacy_files can
    // free the pair through the first pointer.
    auto* files = static_cast<bin_attribute*>(kzalloc(2 * sizeof(bin_attribute), GFP_KERNEL));
    if (!files) {
        dev_warn(&bus->dev, "could not create legacy I/O port and ISA memory resources in sysfs\n");
        return;
    }
    // The I/O file can be read, written and mapped. The memory file, which covers the first
    // megabyte, can only be mapped.
    files[0] = {{"legacy_io", 0600}, 0xffff, nullptr, legacy_io_read, legacy_io_write, legacy_io_mmap};
    files[1] = {{"legacy_mem", 0600}, 0x100000, nullptr, nullptr, nullptr, legacy_mem_mmap};
    int err = device_create_bin_file(&bus->dev, &files[0]);
    if (!err) {
        // The two files come as a pair: if the second cannot be made the first is taken away
        // again, and the bus is left without either.
        err = device_create_bin_file(&bus->dev, &files[1]);
        if (err)
            device_remove_bin_file(&bus->dev, &files[0]);
    }
    if (err) {
        kfree(files);
        dev_warn(&bus->dev, "could not create legacy I/O port and ISA memory resources in sysfs\n");
        return;
    }
    // Stored only once both files exist, so a non-null `legacy_io` means the complete pair, and
    // both the creation and the removal test just that pointer.
    bus->legacy_io = &files[0];
    bus->legacy_mem = &files[1];
}

void pci_remove_legacy_files(pci_bus* bus)
{
    if (!bus->legacy_io)
        return;
    device_remove_bin_file(&bus->dev, bus->legacy_io);
    device_remove_bin_file(&bus->dev, bus->legacy_mem);
    // Frees both attributes, as `legacy_io` is the start of their shared array. This has to wait
    // until both files are removed; the cleared pointers then make a second call do nothing.
    kfree(bus->legacy_io);
    bus->legacy_io = nullptr;
    bus->legacy_mem = nullptr;
}

// The common way to map a BAR for the sysfs files and the proc interface. It returns 0 or a
// negative error, and `bar` must be a valid index into the resources, as it is not checked here.
int pci_mmap_bar_file(pci_dev* dev, int bar, vm_area_struct* vma, bool write_combine, pci_mmap_api api)
{
    const struct resource* res = &dev->resource[bar];
    // A driver that claimed its registers exclusively keeps user space out of them.
    if ((res->flags & IORESOURCE_MEM) && iomem_page_is_exclusive(res->start))
        return -EINVAL;
    pci_mmap_kind kind = (res->flags & IORESOURCE_IO) ? pci_mmap_kind::io : pci_mmap_kind::mem;
    // The two interfaces use different mapping functions, so the caller has to state which one it
    // is; the exclusivity test above applies to both.
    if (api == pci_mmap_api::proc)
        return pci_mmap_bar_user(dev, bar, vma, kind, write_combine);
    return pci_mmap_bar_range(dev, bar, vma, kind, write_combine);
}

}  // namespace varnu
