// /proc/bus/pci: the "devices" list of every function, and per bus a directory with one file per
// function that reads and writes its configuration space and maps its BARs.
//
// The directory "bus/pci" is made once by the device-level start-up step; functions found
// before it are attached then, later ones as they are added. A bus's directory is made with the
// first function attached to it and stays until the bus goes.
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/mm.h>
#include <varnu/pci.h>
#include <varnu/proc_fs.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

// What an open function file maps: its mmap kind and write-combine flag, set by the ioctls.
struct pci_proc_file_state {
    u32 mmap_kind;      // 0 I/O space, 1 memory space
    u32 write_combine;  // 0 or 1
};

namespace {

constexpr u32 MMAP_KIND_IO = 0;
constexpr u32 MMAP_KIND_MEM = 1;

proc_dir_entry* proc_bus_pci_dir;

pci_dev* file_dev(filp* file) { return static_cast<pci_dev*>(PDE_DATA(file->f_inode)); }

// Copies through a small kernel buffer, cut at dword boundaries so that the pieces the
// configuration accessors see are those of one transfer of the whole range.
constexpr size_t CHUNK = 64;

ssize_t pci_proc_config_transfer(filp* file, char __user* ubuf, size_t count, s64* ppos, unsigned int size,
                                 pci_config_dir dir)
{
    s64 pos = *ppos;
    if (pos < 0 || pos >= s64(size))
        return 0;
    if (s64(count) > s64(size) - pos)
        count = size_t(s64(size) - pos);
    if (!user_range_ok(ubuf, count))
        return -EINVAL;
    pci_dev* dev = file_dev(file);
    u8 chunk[CHUNK];
    size_t done = 0;
    while (done < count) {
        unsigned int at = unsigned(pos) + unsigned(done);
        size_t n = CHUNK - (at & 3);
        if (n > count - done)
            n = count - done;
        if (dir == pci_config_dir::read) {
            pci_user_config_transfer(dev, at, chunk, n, dir);
            if (user_copy_out(ubuf + done, chunk, n))
                break;
        } else {
            if (user_copy_in(chunk, ubuf + done, n))
                break;
            pci_user_config_transfer(dev, at, chunk, n, dir);
        }
        done += n;
    }
    // A page of the buffer that faults midway ends the call with what was done.
    if (!done)
        return -EINVAL;
    *ppos = pos + s64(done);
    return ssize_t(done);
}

ssize_t pci_proc_config_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    pci_dev* dev = file_dev(file);
    return pci_proc_config_transfer(file, buf, count, ppos, pci_user_config_size(dev, capable(CAP_SYS_ADMIN)),
                                    pci_config_dir::read);
}

ssize_t pci_proc_config_write(filp* file, const char __user* buf, size_t count, s64* ppos)
{
    pci_dev* dev = file_dev(file);
    ssize_t ret = pci_proc_config_transfer(file, const_cast<char __user*>(buf), count, ppos, unsigned(dev->config_size),
                                           pci_config_dir::write);
    if (dev->proc_entry)
        proc_set_size(dev->proc_entry, dev->config_size);
    return ret;
}

s64 pci_proc_config_lseek(filp* file, s64 off, int whence)
{
    return fixed_size_llseek(file, off, whence, file_dev(file)->config_size);
}

long pci_proc_config_ioctl(filp* file, unsigned int cmd, unsigned long arg)
{
    auto* state = static_cast<pci_proc_file_state*>(file->private_data);
    switch (cmd) {
    case PCIIOC_CONTROLLER:
        return pci_domain_nr(file_dev(file)->bus);
    case PCIIOC_MMAP_IS_IO:
        state->mmap_kind = MMAP_KIND_IO;
        return 0;
    case PCIIOC_MMAP_IS_MEM:
        state->mmap_kind = MMAP_KIND_MEM;
        return 0;
    case PCIIOC_WRITE_COMBINE:
        state->write_combine = arg ? 1 : 0;
        return 0;
    default:
        return -EINVAL;
    }
}

// The fit rule of the /proc form: the page offset counts from the BAR's user-visible start.
bool request_fits_user_bar(pci_dev* dev, int bar, const vm_area_struct* vma)
{
    resource_size_t len = pci_resource_len(dev, bar);
    if (!len)
        return false;
    resource_size_t start, end;
    pci_resource_to_user_range(dev, bar, &dev->resource[bar], &start, &end);
    unsigned long first = static_cast<unsigned long>(start >> PAGE_SHIFT);
    if (vma->vm_pgoff < first)
        return false;
    unsigned long off = vma->vm_pgoff - first;
    unsigned long bar_pages = static_cast<unsigned long>(((len - 1) >> PAGE_SHIFT) + 1);
    return off <= bar_pages && vma_pages(vma) <= bar_pages - off;
}

int pci_proc_config_mmap(filp* file, vm_area_struct* vma)
{
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    pci_dev* dev = file_dev(file);
    auto* state = static_cast<pci_proc_file_state*>(file->private_data);
    unsigned long kind = state->mmap_kind == MMAP_KIND_IO ? IORESOURCE_IO : IORESOURCE_MEM;
    int bar = 0;
    for (; bar < PCI_STD_NUM_BARS; bar++)
        if ((pci_resource_flags(dev, bar) & kind) && request_fits_user_bar(dev, bar, vma))
            break;
    if (bar == PCI_STD_NUM_BARS)
        return -ENODEV;
    bool write_combine = false;
    if (state->mmap_kind == MMAP_KIND_MEM && state->write_combine) {
        if (!(pci_resource_flags(dev, bar) & IORESOURCE_PREFETCH))
            return -EINVAL;
        write_combine = true;
    }
    int ret = pci_mmap_bar_file(dev, bar, vma, write_combine, pci_mmap_api::proc);
    return ret < 0 ? ret : 0;
}

int pci_proc_config_open(inode*, filp* file)
{
    auto* state = static_cast<pci_proc_file_state*>(kzalloc(sizeof(pci_proc_file_state), GFP_KERNEL));
    if (!state)
        return -ENOMEM;
    file->private_data = state;
    return 0;
}

int pci_proc_config_release(inode*, filp* file)
{
    kfree(file->private_data);
    file->private_data = nullptr;
    return 0;
}

const file_operations pci_proc_config_fops = {
    .llseek = pci_proc_config_lseek,
    .read = pci_proc_config_read,
    .write = pci_proc_config_write,
    .unlocked_ioctl = pci_proc_config_ioctl,
    .compat_ioctl = pci_proc_config_ioctl,
    .mmap = pci_proc_config_mmap,
    .open = pci_proc_config_open,
    .release = pci_proc_config_release,
};

// ---- "devices" ----

void* pci_proc_seq_start(seq_file*, s64* pos)
{
    pci_dev* dev = nullptr;
    for (s64 n = *pos; (dev = pci_get_device(PCI_ID_ANY, PCI_ID_ANY, dev)) != nullptr && n > 0; n--) {
    }
    return dev;
}

void* pci_proc_seq_next(seq_file*, void* v, s64* pos)
{
    (*pos)++;
    return pci_get_device(PCI_ID_ANY, PCI_ID_ANY, static_cast<pci_dev*>(v));
}

void pci_proc_seq_stop(seq_file*, void* v)
{
    if (v)
        pci_dev_put(static_cast<pci_dev*>(v));
}

int pci_proc_show_device(seq_file* m, void* v)
{
    pci_dev* dev = static_cast<pci_dev*>(v);
    seq_printf(m, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->devfn, dev->vendor, dev->device, dev->irq);
    resource_size_t start[PCI_ROM_RESOURCE + 1], end[PCI_ROM_RESOURCE + 1];
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
        pci_resource_to_user_range(dev, i, &dev->resource[i], &start[i], &end[i]);
        seq_printf(m, "\t%16llx", (unsigned long long)(start[i] | (dev->resource[i].flags & 0xf)));
    }
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
        const struct resource& r = dev->resource[i];
        u64 size = r.start < r.end ? u64(end[i]) - u64(start[i]) + 1 : 0;
        seq_printf(m, "\t%16llx", (unsigned long long)size);
    }
    seq_putc(m, '\t');
    if (pci_driver* drv = pci_dev_driver(dev))
        seq_puts(m, drv->name);
    seq_putc(m, '\n');
    return 0;
}

const seq_operations pci_proc_devices_ops = {
    .start = pci_proc_seq_start,
    .stop = pci_proc_seq_stop,
    .next = pci_proc_seq_next,
    .show = pci_proc_show_device,
};

}  // namespace

int pci_proc_attach_device(pci_dev* dev)
{
    if (!proc_bus_pci_dir)
        return -EACCES;
    pci_bus* bus = dev->bus;
    char name[16];
    if (!bus->proc_dir) {
        if (pci_proc_domain_shown(bus))
            snprintf(name, sizeof(name), "%04x:%02x", unsigned(pci_domain_nr(bus)), bus->number);
        else
            snprintf(name, sizeof(name), "%02x", bus->number);
        bus->proc_dir = proc_mkdir(name, proc_bus_pci_dir);
        if (!bus->proc_dir)
            return -ENOMEM;
    }
    snprintf(name, sizeof(name), "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
    proc_dir_entry* e = proc_create_data(name, S_IFREG | 0644, bus->proc_dir, &pci_proc_config_fops, dev);
    if (!e)
        return -ENOMEM;
    proc_set_size(e, dev->config_size);
    dev->proc_entry = e;
    return 0;
}

int pci_proc_detach_device(pci_dev* dev)
{
    proc_remove(dev->proc_entry);
    dev->proc_entry = nullptr;
    return 0;
}

int pci_proc_detach_bus(pci_bus* bus)
{
    proc_remove(bus->proc_dir);
    bus->proc_dir = nullptr;
    return 0;
}

int pci_proc_start()
{
    proc_dir_entry* dir = proc_mkdir("bus/pci", nullptr);
    if (!dir)
        return -ENOMEM;
    if (!proc_create_seq_private("devices", 0, dir, &pci_proc_devices_ops, 0, nullptr)) {
        proc_remove(dir);
        return -ENOMEM;
    }
    proc_bus_pci_dir = dir;
    for (pci_dev* dev = pci_get_device(PCI_ID_ANY, PCI_ID_ANY, nullptr); dev;
         dev = pci_get_device(PCI_ID_ANY, PCI_ID_ANY, dev))
        (void)pci_proc_attach_device(dev);
    return 0;
}

namespace {

__init_text int pci_proc_init() { return pci_proc_start(); }
device_initcall(pci_proc_init);

}  // namespace

}  // namespace varnu
