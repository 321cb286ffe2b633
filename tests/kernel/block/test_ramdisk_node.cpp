// The test image's RAM disk over the runner's `--disk FILE`: the "varnu,test-ramdisk" node
// names a no-map reserved-memory region that the emulator filled with the file; the region
// gets a cached kernel mapping (it has no linear one) and the disk "rda" is made over it,
// with discard and write zeroes. The in-kernel cases announce it under names of their own; with
// "test_ramdisk.announce" on the command line (for the shell cases, which run none of them)
// it is announced itself, as a driver announces its disk, for user programs. Writing N to
// /sys/module/test_ramdisk/parameters/write_errors makes its next N write requests fail with
// an I/O error (their data is stored all the same), so that user programs see write-back
// errors.
#include "test_ramdisk.h"

#include <asm/mmu.h>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/moduleparam.h>
#include <varnu/of.h>
#include <varnu/of_reserved_mem.h>
#include <varnu/printk.h>
#include <varnu/start.h>
#include <varnu/string.h>

namespace varnu::test_ramdisk {

namespace {

ramdisk* node_disk;

int test_ramdisk_bind()
{
    of_node* np = of_find_compatible_node(nullptr, nullptr, "varnu,test-ramdisk");
    if (!np)
        return 0;
    of_node* region = of_parse_phandle(np, "memory-region", 0);
    reserved_mem* rmem = region ? of_reserved_mem_lookup(region) : nullptr;
    of_node_put(region);
    of_node_put(np);
    if (!rmem || !rmem->size) {
        printk(KERN_ERR "test-ramdisk: the node names no reserved-memory region\n");
        return -ENODEV;
    }
    void* mem = ioremap_prot(rmem->base, rmem->size, KPROT_RW);
    if (!mem) {
        printk(KERN_ERR "test-ramdisk: cannot map %#llx\n", static_cast<unsigned long long>(rmem->base));
        return -ENOMEM;
    }
    config cfg;
    cfg.minors = 16;
    cfg.discard = true;
    ramdisk* rd = ramdisk_create(mem, rmem->size, cfg, "rda");
    if (IS_ERR(rd)) {
        iounmap(mem);
        printk(KERN_ERR "test-ramdisk: cannot make the disk (%ld)\n", PTR_ERR(rd));
        return int(PTR_ERR(rd));
    }
    node_disk = rd;
    printk(KERN_INFO "test-ramdisk: rda: %llu sectors at %#llx\n",
           static_cast<unsigned long long>(rmem->size >> 9), static_cast<unsigned long long>(rmem->base));
    return 0;
}

device_initcall(test_ramdisk_bind);

unsigned write_errors_armed;

int write_errors_set(const char* val, const kernel_param* kp)
{
    int ret = param_set_uint(val, kp);
    if (ret < 0)
        return ret;
    if (!node_disk)
        return -ENODEV;
    if (write_errors_armed)
        ramdisk_add_fault(node_disk, {0, ~u64(0), fault_kind::write_error, BLK_STATUS_IO, 0,
                                      int(write_errors_armed)});
    return 0;
}

const kernel_param_ops write_errors_ops = {
    .flags = 0,
    .set = write_errors_set,
    .get = param_get_uint,
    .free = nullptr,
};

int test_ramdisk_announce()
{
    if (!node_disk || !strstr(boot_command_line, "test_ramdisk.announce"))
        return 0;
    int major = register_blkdev(0, "rda");
    if (major <= 0) {
        printk(KERN_ERR "test-ramdisk: no major for rda (%d)\n", major);
        return major ? major : -EBUSY;
    }
    gendisk* disk = node_disk->disk;
    disk->major = major;
    disk->first_minor = 0;
    device_add_disk(nullptr, disk, nullptr);
    return 0;
}

late_initcall(test_ramdisk_announce);

}  // namespace

// Outside the anonymous namespace: the parameter's record needs external linkage.
component_param_cb(test_ramdisk, write_errors, &write_errors_ops, &write_errors_armed, 0644);

ramdisk* ramdisk_of_node() { return node_disk; }

bool ramdisk_node_in_tree()
{
    of_node* np = of_find_compatible_node(nullptr, nullptr, "varnu,test-ramdisk");
    of_node_put(np);
    return np != nullptr;
}

}  // namespace varnu::test_ramdisk
