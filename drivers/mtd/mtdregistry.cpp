// The MTD device registry: numbers, the "mtd" class with its attributes, the character nodes,
// the nvmem provider, debugfs entries, /proc/mtd, the users' notifiers, counted references,
// and the "rootfs" rule that makes a flash partition the root device.
//
// mtd_table_mutex guards the number map, the notifier list, every use_count and the /proc/mtd
// listing; notifiers run with it held. A record is unregistered (no device kind), registered
// (number held, notifiers told) and unregistered again after mtd_del_device.
#include <varnu/mtd/mtd.h>

#include <varnu/backing-dev.h>
#include <varnu/bug.h>
#include <varnu/cdev.h>
#include <varnu/debugfs.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/idr.h>
#include <varnu/init.h>
#include <varnu/initramfs.h>
#include <varnu/devnum.h>
#include <varnu/ktl/bit.h>
#include <varnu/ktl/new.h>
#include <varnu/kstrtox.h>
#include <varnu/libfs.h>
#include <varnu/lock_guard.h>
#include <varnu/module.h>
#include <varnu/mtd/partitions.h>
#include <varnu/nvmem-provider.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/reboot.h>
#include <varnu/seq_file.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "mtdcore.h"

namespace varnu {

DEFINE_MUTEX(mtd_table_mutex);
device_class* mtd_class;
backing_dev_info* mtd_bdi;
dentry* mtd_debugfs_root;

namespace {

idr mtd_idr = {};
bool mtd_idr_ready;
// Newest first; under mtd_table_mutex.
list_head mtd_notifiers = list_head_init(mtd_notifiers);

idr* table()
{
    if (!mtd_idr_ready) {
        idr_init(&mtd_idr);
        mtd_idr_ready = true;
    }
    return &mtd_idr;
}

const char* const type_names[] = {"absent", "ram", "rom", "nor", "nand", "unknown", "dataflash", "ubi", "mlc-nand"};

mtd_device* attr_mtd(device* dev) { return static_cast<mtd_device*>(dev_get_drvdata(dev)); }

ssize_t type_show(device* dev, device_attribute*, char* buf)
{
    u8 type = attr_mtd(dev)->type;
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%s\n", type < sizeof(type_names) / sizeof(type_names[0]) ? type_names[type] : "unknown");
}
ssize_t flags_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "0x%lx\n", (unsigned long)attr_mtd(dev)->flags);
}
ssize_t size_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%llu\n", (unsigned long long)attr_mtd(dev)->size);
}
ssize_t erasesize_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%lu\n", (unsigned long)attr_mtd(dev)->erasesize);
}
ssize_t writesize_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%lu\n", (unsigned long)attr_mtd(dev)->writesize);
}
ssize_t subpagesize_show(device* dev, device_attribute*, char* buf)
{
    mtd_device* mtd = attr_mtd(dev);
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%u\n", mtd->writesize >> mtd->subpage_shift);
}
ssize_t oobsize_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%lu\n", (unsigned long)attr_mtd(dev)->oobsize);
}
ssize_t oobavail_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%u\n", attr_mtd(dev)->oobavail);
}
ssize_t numeraseregions_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%u\n", unsigned(attr_mtd(dev)->numeraseregions));
}
ssize_t name_show(device* dev, device_attribute*, char* buf) { return scnprintf(buf, PAGE_SIZE_SYSFS, "%s\n", attr_mtd(dev)->name); }
ssize_t ecc_strength_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%u\n", attr_mtd(dev)->ecc_strength);
}
ssize_t ecc_step_size_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%u\n", attr_mtd(dev)->ecc_step_size);
}
ssize_t corrected_bits_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%u\n", attr_mtd(dev)->ecc_counts.corrected_bits);
}
ssize_t ecc_failures_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%u\n", attr_mtd(dev)->ecc_counts.ecc_failures);
}
ssize_t bad_blocks_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%u\n", attr_mtd(dev)->ecc_counts.bad_blocks);
}
ssize_t bbt_blocks_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%u\n", attr_mtd(dev)->ecc_counts.bbt_blocks);
}
ssize_t bitflip_threshold_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%u\n", attr_mtd(dev)->bitflip_threshold);
}
ssize_t bitflip_threshold_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned value;
    int err = kstrtouint(buf, 0, &value);
    if (err)
        return err;
    attr_mtd(dev)->bitflip_threshold = value;
    return ssize_t(count);
}

#define MTD_ATTR_RO(attr_name) device_attribute dev_attr_##attr_name = {{#attr_name, 0444}, attr_name##_show, nullptr}
MTD_ATTR_RO(type);
MTD_ATTR_RO(flags);
MTD_ATTR_RO(size);
MTD_ATTR_RO(erasesize);
MTD_ATTR_RO(writesize);
MTD_ATTR_RO(subpagesize);
MTD_ATTR_RO(oobsize);
MTD_ATTR_RO(oobavail);
MTD_ATTR_RO(numeraseregions);
MTD_ATTR_RO(name);
MTD_ATTR_RO(ecc_strength);
MTD_ATTR_RO(ecc_step_size);
MTD_ATTR_RO(corrected_bits);
MTD_ATTR_RO(ecc_failures);
MTD_ATTR_RO(bad_blocks);
MTD_ATTR_RO(bbt_blocks);
#undef MTD_ATTR_RO
device_attribute dev_attr_bitflip_threshold = {{"bitflip_threshold", 0644}, bitflip_threshold_show,
                                               bitflip_threshold_store};

attribute* mtd_attrs[] = {
    &dev_attr_type.attr,          &dev_attr_flags.attr,         &dev_attr_size.attr,
    &dev_attr_erasesize.attr,     &dev_attr_writesize.attr,     &dev_attr_subpagesize.attr,
    &dev_attr_oobsize.attr,       &dev_attr_oobavail.attr,      &dev_attr_numeraseregions.attr,
    &dev_attr_name.attr,          &dev_attr_ecc_strength.attr,  &dev_attr_ecc_step_size.attr,
    &dev_attr_corrected_bits.attr, &dev_attr_ecc_failures.attr, &dev_attr_bad_blocks.attr,
    &dev_attr_bbt_blocks.attr,    &dev_attr_bitflip_threshold.attr, nullptr,
};
attribute_group mtd_group = {.attrs = mtd_attrs};
const attribute_group* mtd_groups[] = {&mtd_group, nullptr};

const device_kind mtd_devtype = {.name = "mtd", .groups = mtd_groups};

// The record is embedded in its driver's; its release only takes the read-only node away.
void mtd_release(device* dev)
{
    device_destroy(mtd_class, dev->devt + 1);
}

int mtd_nvmem_reg_read(void* priv, unsigned offset, void* val, size_t bytes)
{
    auto* mtd = static_cast<mtd_device*>(priv);
    size_t retlen;
    int err = mtd_read(mtd, offset, bytes, &retlen, static_cast<u8*>(val));
    if (err && err != -EUCLEAN)
        return err;
    return retlen == bytes ? 0 : -EIO;
}

int mtd_nvmem_add(mtd_device* mtd)
{
    nvmem_config config = {};
    config.dev = &mtd->device;
    config.name = dev_name(&mtd->device);
    config.owner = THIS_MODULE;
    config.id = -1;
    config.reg_read = mtd_nvmem_reg_read;
    config.size = int(u32(mtd->size));
    config.word_size = 1;
    config.stride = 1;
    config.read_only = true;
    config.root_only = true;
    config.no_of_node = !of_device_is_compatible(mtd->device.of_node, "nvmem-cells");
    config.priv = mtd;
    nvmem_device* nvmem = nvmem_register(&config);
    if (IS_ERR(nvmem)) {
        mtd->nvmem_provider = nullptr;
        dev_err(&mtd->device, "Failed to register NVMEM device\n");
        return int(PTR_ERR(nvmem));
    }
    mtd->nvmem_provider = nvmem;
    return 0;
}

// The debugfs texts ("%s\n" of the partid and partname strings).
ssize_t debug_text_read(filp* file, char __user* ubuf, size_t count, s64* ppos, const char* text)
{
    char buf[128];
    size_t len = size_t(snprintf(buf, sizeof(buf), "%s\n", text));
    return simple_read_from_buffer(ubuf, count, ppos, buf, min(len, sizeof(buf) - 1));
}
ssize_t partid_read(filp* file, char __user* ubuf, size_t count, s64* ppos)
{
    auto* mtd = static_cast<mtd_device*>(file->private_data);
    return debug_text_read(file, ubuf, count, ppos, mtd->debug_info.partid);
}
ssize_t partname_read(filp* file, char __user* ubuf, size_t count, s64* ppos)
{
    auto* mtd = static_cast<mtd_device*>(file->private_data);
    return debug_text_read(file, ubuf, count, ppos, mtd->debug_info.partname);
}
const file_operations partid_fops = {.read = partid_read, .open = simple_open};
const file_operations partname_fops = {.read = partname_read, .open = simple_open};

void mtd_debugfs_populate(mtd_device* mtd)
{
    if (IS_ERR_OR_NULL(mtd_debugfs_root))
        return;
    dentry* root = debugfs_create_dir(dev_name(&mtd->device), mtd_debugfs_root);
    if (IS_ERR_OR_NULL(root))
        return;
    mtd->debug_info.dir = root;
    if (mtd->debug_info.partid) {
        dentry* d = debugfs_create_file("partid", 0400, root, mtd, &partid_fops);
        if (IS_ERR_OR_NULL(d))
            dev_err(&mtd->device, "can't create debugfs entry for partid\n");
    }
    if (mtd->debug_info.partname) {
        dentry* d = debugfs_create_file("partname", 0400, root, mtd, &partname_fops);
        if (IS_ERR_OR_NULL(d))
            dev_err(&mtd->device, "can't create debugfs entry for partname\n");
    }
}

int mtd_reboot_notifier(notifier_block* n, unsigned long, void*)
{
    mtd_device* mtd = container_of(n, &mtd_device::reboot_hook);
    mtd->reboot(mtd);
    return NOTIFY_DONE;
}

}  // namespace

bool mtd_device_is_registered(const mtd_device* mtd)
{
    return mtd->index >= 0 && mtd->device.type == &mtd_devtype && idr_find(table(), unsigned(mtd->index)) == mtd;
}

mtd_device* __mtd_next_device(int start)
{
    int id = start;
    return static_cast<mtd_device*>(idr_get_next(table(), &id));
}

int mtd_add_device(mtd_device* mtd)
{
    if (WARN_ONCE(mtd->device.type, "MTD already registered\n"))
        return -EEXIST;
    BUG_ON(mtd->writesize == 0);
    // A device fills the plain or the OOB form of each transfer, never both.
    if (WARN_ON((mtd->write && mtd->write_oob) || (mtd->read && mtd->read_oob)))
        return -EINVAL;
    if (WARN_ON(!(mtd->flags & MTD_NO_ERASE) && (!mtd->erasesize || !mtd->erase)))
        return -EINVAL;

    mutex_lock(&mtd_table_mutex);
    int i = idr_alloc(table(), mtd, 0, 0, GFP_KERNEL);
    if (i < 0) {
        mutex_unlock(&mtd_table_mutex);
        return i;
    }
    mtd->index = i;
    mtd->use_count = 0;
    if (!mtd->bitflip_threshold)
        mtd->bitflip_threshold = mtd->ecc_strength;
    auto set_shift = [](u32 size, u32* shift, u32* mask) {
        if (ktl::has_single_bit(size)) {
            *shift = u32(ktl::countr_zero(size));
            *mask = (1u << *shift) - 1;
        } else {
            *shift = 0;
            *mask = 0;
        }
    };
    set_shift(mtd->erasesize, &mtd->erase_shift, &mtd->erase_mask);
    set_shift(mtd->writesize, &mtd->write_shift, &mtd->write_mask);

    if ((mtd->flags & MTD_WRITEABLE) && (mtd->flags & MTD_POWERUP_LOCK) && mtd->unlock) {
        int err = mtd_unlock(mtd, 0, mtd->size);
        if (err && err != -EOPNOTSUPP)
            pr_warn("%s: unlock failed, writes may not work\n", mtd->name);
    }

    device* parent = mtd->device.parent;
    device_node* np = mtd->device.of_node;
    // A record registered before starts from a clean device record: its old name went with
    // the last reference.
    new (&mtd->device) varnu::device{};
    device_initialize(&mtd->device);
    mtd->device.parent = parent;
    mtd->device.of_node = np;
    mtd->device.type = &mtd_devtype;
    mtd->device.class_ = mtd_class;
    mtd->device.devt = MKDEV(MTD_CHAR_MAJOR, unsigned(i) * 2);
    mtd->device.release = mtd_release;
    dev_set_drvdata(&mtd->device, mtd);
    int err = dev_set_name(&mtd->device, "mtd%d", i);
    if (!err)
        err = device_add(&mtd->device);
    if (err) {
        put_device(&mtd->device);
        mtd->device.type = nullptr;
        idr_remove(table(), unsigned(i));
        mutex_unlock(&mtd_table_mutex);
        return err;
    }
    err = mtd_nvmem_add(mtd);
    if (err) {
        device_unregister(&mtd->device);
        mtd->device.type = nullptr;
        idr_remove(table(), unsigned(i));
        mutex_unlock(&mtd_table_mutex);
        return err;
    }
    mtd_debugfs_populate(mtd);
    (void)device_create(mtd_class, mtd->device.parent, MKDEV(MTD_CHAR_MAJOR, unsigned(i) * 2 + 1), nullptr,
                        "mtd%dro", i);

    for (mtd_notifier* n : list_entries(&mtd_notifiers, &mtd_notifier::list))
        n->add(mtd);
    mutex_unlock(&mtd_table_mutex);

    if (mtd->name && !strcmp(mtd->name, "rootfs") && root_dev == 0) {
        root_dev = MKDEV(MTD_BLOCK_MAJOR, unsigned(mtd->index));
        pr_notice("mtd: device %d (%s) set to be root filesystem\n", mtd->index, mtd->name);
    }
    return 0;
}

int mtd_del_device(mtd_device* mtd)
{
    mutex_guard m(&mtd_table_mutex);
    if (mtd->index < 0 || idr_find(table(), unsigned(mtd->index)) != mtd)
        return -ENODEV;
    for (mtd_notifier* n : list_entries(&mtd_notifiers, &mtd_notifier::list))
        n->remove(mtd);
    if (mtd->use_count) {
        pr_notice("Removing MTD device #%d (%s) with use count %d\n", mtd->index, mtd->name, mtd->use_count);
        return -EBUSY;
    }
    if (mtd->debug_info.dir) {
        debugfs_remove_recursive(mtd->debug_info.dir);
        mtd->debug_info.dir = nullptr;
    }
    if (mtd->nvmem_provider) {
        nvmem_unregister(mtd->nvmem_provider);
        mtd->nvmem_provider = nullptr;
    }
    int index = mtd->index;
    device_unregister(&mtd->device);
    // Unregistered again: the record may be registered anew.
    mtd->device.type = nullptr;
    idr_remove(table(), unsigned(index));
    return 0;
}

int mtd_device_parse_register(mtd_device* mtd, const char* const* types, void* parser_data,
                              const mtd_partition* parts, int nr_parts)
{
    if (mtd->device.parent) {
        if (!mtd->owner && mtd->device.parent->driver)
            mtd->owner = mtd->device.parent->driver->owner;
        if (!mtd->name)
            mtd->name = dev_name(mtd->device.parent);
    }
    mtd->registered_flags = mtd->flags;

    int ret = mtd_run_partition_parsers(mtd, types, parser_data);
    if (ret == -EPROBE_DEFER)
        goto out;
    if (ret > 0)
        ret = 0;
    else if (nr_parts)
        ret = mtd_register_partitions(mtd, parts, nr_parts);
    else if (!mtd->device.type)
        ret = mtd_add_device(mtd);
    else
        ret = 0;
    if (ret)
        goto out;

    if (mtd->reboot) {
        if (mtd->reboot_hook.notifier_call) {
            WARN_ONCE(1, "MTD already registered\n");
        } else {
            mtd->reboot_hook.notifier_call = mtd_reboot_notifier;
            (void)register_reboot_notifier(&mtd->reboot_hook);
        }
    }
    return 0;
out:
    if (mtd->device.type)
        (void)mtd_del_device(mtd);
    return ret;
}

int mtd_device_unregister(mtd_device* mtd)
{
    if (mtd->reboot && mtd->reboot_hook.notifier_call)
        (void)unregister_reboot_notifier(&mtd->reboot_hook);
    int err = mtd_remove_partitions(mtd);
    if (err)
        return err;
    if (!mtd->device.type)
        return 0;
    return mtd_del_device(mtd);
}

void register_mtd_user(mtd_notifier* n)
{
    mutex_guard m(&mtd_table_mutex);
    list_push_front(&n->list, &mtd_notifiers);
    for (int id = 0;;) {
        auto* mtd = static_cast<mtd_device*>(idr_get_next(table(), &id));
        if (!mtd)
            break;
        n->add(mtd);
        id++;
    }
}

int unregister_mtd_user(mtd_notifier* n)
{
    mutex_guard m(&mtd_table_mutex);
    for (int id = 0;;) {
        auto* mtd = static_cast<mtd_device*>(idr_get_next(table(), &id));
        if (!mtd)
            break;
        n->remove(mtd);
        id++;
    }
    list_unlink(&n->list);
    return 0;
}

int __get_mtd_device(mtd_device* mtd)
{
    if (!try_module_get(mtd->owner))
        return -ENODEV;
    if (mtd->get_device) {
        int err = mtd->get_device(mtd);
        if (err) {
            module_put(mtd->owner);
            return err;
        }
    }
    mtd->use_count++;
    return 0;
}

void __put_mtd_device(mtd_device* mtd)
{
    --mtd->use_count;
    BUG_ON(mtd->use_count < 0);
    if (mtd->put_device)
        mtd->put_device(mtd);
    module_put(mtd->owner);
}

mtd_device* get_mtd_device(mtd_device* mtd, int num)
{
    mutex_guard m(&mtd_table_mutex);
    mtd_device* ret = nullptr;
    if (num == -1) {
        for (int id = 0;;) {
            auto* other = static_cast<mtd_device*>(idr_get_next(table(), &id));
            if (!other)
                break;
            if (other == mtd) {
                ret = mtd;
                break;
            }
            id++;
        }
    } else if (num >= 0) {
        ret = static_cast<mtd_device*>(idr_find(table(), unsigned(num)));
        if (mtd && mtd != ret)
            ret = nullptr;
    }
    if (!ret)
        return ERR_PTR<mtd_device>(-ENODEV);
    int err = __get_mtd_device(ret);
    return err ? ERR_PTR<mtd_device>(err) : ret;
}

mtd_device* get_mtd_device_nm(const char* name)
{
    mutex_guard m(&mtd_table_mutex);
    for (int id = 0;;) {
        auto* mtd = static_cast<mtd_device*>(idr_get_next(table(), &id));
        if (!mtd)
            return ERR_PTR<mtd_device>(-ENODEV);
        if (mtd->name && !strcmp(name, mtd->name)) {
            int err = __get_mtd_device(mtd);
            return err ? ERR_PTR<mtd_device>(err) : mtd;
        }
        id++;
    }
}

mtd_device* get_mtd_device_by_node(const device_node* np)
{
    mutex_guard m(&mtd_table_mutex);
    for (int id = 0;;) {
        auto* mtd = static_cast<mtd_device*>(idr_get_next(table(), &id));
        if (!mtd)
            return ERR_PTR<mtd_device>(-ENODEV);
        if (mtd->device.of_node == np) {
            int err = __get_mtd_device(mtd);
            return err ? ERR_PTR<mtd_device>(err) : mtd;
        }
        id++;
    }
}

void put_mtd_device(mtd_device* mtd)
{
    mutex_guard m(&mtd_table_mutex);
    __put_mtd_device(mtd);
}

int mtd_proc_show(seq_file* m, void*)
{
    seq_puts(m, "dev:    size   erasesize  name\n");
    mutex_guard g(&mtd_table_mutex);
    for (int id = 0;;) {
        auto* mtd = static_cast<mtd_device*>(idr_get_next(table(), &id));
        if (!mtd)
            break;
        seq_printf(m, "mtd%d: %8.8llx %8.8x \"%s\"\n", mtd->index, (unsigned long long)mtd->size,
                   mtd->erasesize, mtd->name);
        id++;
    }
    return 0;
}

int mtd_core_init()
{
    int err;
    mtd_class = class_create(nullptr, "mtd");
    if (IS_ERR(mtd_class)) {
        err = int(PTR_ERR(mtd_class));
        mtd_class = nullptr;
        goto err_class;
    }
    mtd_bdi = bdi_alloc(-1);
    if (!mtd_bdi) {
        err = -ENOMEM;
        goto err_bdi;
    }
    err = bdi_register(mtd_bdi, "%.28s-0", "mtd");
    if (err) {
        bdi_put(mtd_bdi);
        goto err_bdi;
    }
    (void)proc_create_single("mtd", 0444, nullptr, mtd_proc_show);
    err = __register_chrdev(MTD_CHAR_MAJOR, 0, 1u << MINORBITS, "mtd", &mtd_fops);
    if (err < 0) {
        pr_err("Can't allocate major number %d for MTD\n", MTD_CHAR_MAJOR);
        goto err_chdev;
    }
    mtd_debugfs_root = debugfs_create_dir("mtd", nullptr);
    return 0;

err_chdev:
    remove_proc_entry("mtd", nullptr);
    bdi_unregister(mtd_bdi);
    bdi_put(mtd_bdi);
err_bdi:
    mtd_bdi = nullptr;
    class_destroy(mtd_class);
    mtd_class = nullptr;
err_class:
    pr_err("Error registering mtd class or bdi: %d\n", err);
    return err;
}

namespace {

// The device level in its order: the core, then the device-tree parsers and the block
// translation, then the drivers that register flash.
int init_mtd()
{
    int err = mtd_core_init();
    if (err)
        return err;
    ofpart_parsers_init();
    err = mtdblock_init();
    if (err)
        pr_err("mtdblock: not registered: %d\n", err);
    fsl_ifc_nand_driver_init();
    return 0;
}
device_initcall(init_mtd);

}  // namespace

}  // namespace varnu
