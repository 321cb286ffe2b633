// Disks: allocation, registration and removal of a gendisk, its device numbers (the block
// majors, the region map and the extended numbers of major 259), lookups by number and by
// name, the partition pointer table with its iterator, the read-only state, the "block"
// class with the "disk" kind and its attributes, and the start-up of all of it.
//
// Locks: blk_major_lock (a mutex) serialises the major registry and the region map;
// ext_devt_lock (taken with bottom halves off) the extended-number allocator; a disk's
// lookup_sem keeps get_gendisk from handing out a disk that del_gendisk is taking down.
#include "blk.h"
#include "disk_internal.h"

#include <varnu/backing-dev.h>
#include <varnu/badblocks.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/elevator.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/idr.h>
#include <varnu/init.h>
#include <varnu/kmod.h>
#include <varnu/ktl/new.h>
#include <varnu/module.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

namespace varnu {

// Takes a gendisk from __alloc_disk_node through device_add_disk and del_gendisk to the release of
// its device, and answers lookups in between. Adding assigns a number, makes it resolvable unless
// the disk is hidden, adds the device and has the partitions read. Removal clears DISK_FL_UP under
// lookup_sem, after which get_gendisk refuses the disk while remaining references drain.
// get_gendisk goes through the region map or, for the extended major, the idr, and returns the
// disk with a module and a device reference. The partition table is read under RCU and replaced as
// a whole; its entry 0 is the disk's own part0.
DEFINE_MUTEX(blk_major_lock);
kobject* block_dir_kobj;

namespace {

// ---- block majors ----

constexpr unsigned BLKDEV_MAJOR_HASH_SIZE = 255;

// A claimed major. Majors equal modulo 255, such as 3 and 258, chain in one bucket through `next`.
struct blk_major_entry {
    blk_major_entry* next;
    int major;
    char name[16];
};

blk_major_entry* major_names[BLKDEV_MAJOR_HASH_SIZE];  // blk_major_lock

unsigned major_to_index(unsigned major)
{
    return major % BLKDEV_MAJOR_HASH_SIZE;
}

// The region map of disk numbers (blk_major_lock).
devnum_map* bdev_map;

// ---- extended numbers: minors of major 259 pointing to their partition records ----

constexpr unsigned NR_EXT_DEVT = 1u << MINORBITS;

idr ext_devt_idr = IDR_INIT;  // ext_devt_lock
DEFINE_SPINLOCK(ext_devt_lock);

}  // namespace

// A `major` of 0 asks for a free one, which is then the return value; a fixed major returns 0 on
// success.
int register_blkdev(unsigned major, const char* name)
{
    mutex_guard g(&blk_major_lock);
    int ret = 0;
    if (major == 0) {
        unsigned index;
        // Looks for an empty bucket from 254 down to 1, so a dynamic major is one whose whole
        // chain is unused. Reaching index 0 means none was found, which is why bucket 0 is not
        // offered.
        for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--)
            if (!major_names[index])
                break;
        if (index == 0) {
            printk("%s: failed to get major for %s\n", "register_blkdev", name);
            return -EBUSY;
        }
        major = index;
        ret = int(major);
    }
    if (major >= BLKDEV_MAJOR_MAX) {
        pr_err("%s: major requested (%u) is greater than the maximum (%u) for %s\n", "register_blkdev",
               major, BLKDEV_MAJOR_MAX - 1, name);
        return -EINVAL;
    }
    auto* p = static_cast<blk_major_entry*>(kmalloc(sizeof(blk_major_entry), GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    p->major = int(major);
    (void)strscpy(p->name, name, sizeof(p->name));
    p->next = nullptr;
    blk_major_entry** n = &major_names[major_to_index(major)];
    // Stops at the entry with this major or at the chain's null tail. A null *n thus shows that
    // the major is free and is also the place to link the new entry.
    for (; *n; n = &(*n)->next)
        if ((*n)->major == int(major))
            break;
    if (*n) {
        printk("register_blkdev: cannot get major %u for %s\n", major, name);
        kfree(p);
        return -EBUSY;
    }
    *n = p;
    return ret;
}

void unregister_blkdev(unsigned major, const char* name)
{
    blk_major_entry* p = nullptr;
    {
        mutex_guard g(&blk_major_lock);
        blk_major_entry** n = &major_names[major_to_index(major)];
        for (; *n; n = &(*n)->next)
            if ((*n)->major == int(major))
                break;
        // Number and name must both match, so a driver cannot drop a major registered under
        // another name.
        if (!*n || strcmp((*n)->name, name)) {
            WARN_ON(true);
            return;
        }
        p = *n;
        *n = p->next;
    }
    kfree(p);
}

// The bucket can also hold majors that differ by a multiple of 255, so each entry is compared with
// `slot` itself.
void blkdev_major_show(seq_file* m, int slot)
{
    mutex_guard g(&blk_major_lock);
    for (blk_major_entry* p = major_names[major_to_index(unsigned(slot))]; p; p = p->next)
        if (p->major == slot)
            seq_printf(m, "%3d %s\n", p->major, p->name);
}

int blk_register_region(dev_t devt, u32 range, module* owner, devnum_probe_fn probe, devnum_lock_fn lock,
                        void* data)
{
    return devnum_map_add(bdev_map, devt, range, owner, probe, lock, data);
}

void blk_unregister_region(dev_t devt, u32 range)
{
    devnum_map_remove(bdev_map, devt, range);
}

kobject* block_module_probe(dev_t devt, int* partno, void* data)
{
    // A positive result is the exit status of a module loader that ran and failed, so the broader
    // alias is worth a try. Success and negative errors end it here.
    if (request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
        // Drivers that registered only their major.
        (void)request_module("block-major-%d", MAJOR(devt));
    return nullptr;
}

// ---- partition numbers ----

int disk_part_devt_alloc(disk_part* part, dev_t* devt)
{
    gendisk* disk = disk_of_part(part);
    // With major 8, first_minor 16 and 16 minors, partition 3 gets 8:19, while partition 16 no
    // longer fits and takes an extended number. A disk with 0 minors uses extended numbers from
    // partition 0 on.
    if (part->partno < disk->minors) {
        *devt = MKDEV(unsigned(disk->major), unsigned(disk->first_minor + part->partno));
        return 0;
    }
    // Sets memory aside while sleeping is still allowed, because the allocation itself runs under
    // a spinlock with GFP_NOWAIT.
    idr_preload(GFP_KERNEL);
    spin_lock_bh(&ext_devt_lock);
    int idx = idr_alloc(&ext_devt_idr, part, 0, int(NR_EXT_DEVT), GFP_NOWAIT);
    spin_unlock_bh(&ext_devt_lock);
    idr_preload_end();
    if (idx < 0)
        return idx == -ENOSPC ? -EBUSY : idx;
    *devt = MKDEV(EXT_BLOCK_MAJOR, unsigned(idx));
    return 0;
}

void disk_part_devt_free(dev_t devt)
{
    // Numbers within a disk's own minors never entered the idr, so there is nothing to give back
    // for them; a zero devt is ignored.
    if (devt && MAJOR(devt) == EXT_BLOCK_MAJOR) {
        spin_lock_bh(&ext_devt_lock);
        (void)idr_remove(&ext_devt_idr, MINOR(devt));
        spin_unlock_bh(&ext_devt_lock);
    }
}

void disk_part_devt_invalidate(dev_t devt)
{
    if (MAJOR(devt) == EXT_BLOCK_MAJOR) {
        // Storing null instead of removing the entry keeps the minor from going to another disk
        // until disk_part_devt_free runs.
        spin_lock_bh(&ext_devt_lock);
        (void)idr_replace(&ext_devt_idr, nullptr, MINOR(devt));
        spin_unlock_bh(&ext_devt_lock);
    }
}

// ---- the partition pointer table ----

namespace {

void part_table_free_rcu(rcu_head* head)
{
    disk_part_table* tbl = container_of(head, &disk_part_table::rcu);
    tbl->last_lookup = nullptr;
    kfree(tbl);
}

// Publishes `tbl` (none at the disk's release) and frees the table it replaces after a
// grace period.
void disk_replace_part_table(gendisk* disk, disk_part_table* tbl)
{
    disk_part_table* old = disk->part_tbl;
    rcu_assign_pointer(disk->part_tbl, tbl);
    if (old) {
        // Readers that still use the old table lose its cached hit and search the entries again.
        RCU_INIT_POINTER(old->last_lookup, nullptr);
        call_rcu(&old->rcu, part_table_free_rcu);
    }
}

}  // namespace

int disk_grow_part_table(gendisk* disk, int partno)
{
    disk_part_table* old = disk->part_tbl;
    int target = partno + 1;
    if (target < 0)
        return -EINVAL;
    int limit = disk_max_parts(disk);
    if (limit && target > limit)
        return -EINVAL;
    // The table only grows; one that is long enough is kept. Holding partition 5 takes a length of
    // 6, since entry 0 is part0.
    if (old && old->len >= target)
        return 0;
    size_t size = sizeof(disk_part_table) + size_t(target) * sizeof(disk_part*);
    auto* tbl = static_cast<disk_part_table*>(kzalloc(size, GFP_KERNEL));
    if (!tbl)
        return -ENOMEM;
    tbl->len = target;
    // An entry changed in the old table after this copy would be missing from the new one, so
    // callers must serialise updates to the table.
    if (old)
        memcpy(tbl->part, old->part, size_t(old->len) * sizeof(disk_part*));
    disk_replace_part_table(disk, tbl);
    return 0;
}

disk_part* disk_get_part(gendisk* disk, int partno)
{
    rcu_read_lock();
    disk_part* part = disk_part_by_index(disk, partno);
    // The reference is taken inside the RCU section, where the record cannot be freed yet. The
    // caller returns it with disk_put_part.
    if (part)
        (void)get_device(part_dev(part));
    rcu_read_unlock();
    return part;
}

void disk_put_part(disk_part* part)
{
    if (part)
        put_device(part_dev(part));
}

namespace {

// The end is exclusive: start 2048 and size 100 cover 2048 to 2147, and an empty partition
// contains no sector.
bool sector_in_part(const disk_part* part, u64 sector)
{
    return part->start <= sector && sector < part->start + part->size;
}

}  // namespace

// Must run in the caller's RCU read section and takes no reference on the result. The last hit is
// tried first, since successive I/O often stays in one partition. The scan starts at 1, and a
// sector in no partition, such as one ahead of the first, falls back to part0.
disk_part* disk_map_sector_rcu(gendisk* disk, u64 sector)
{
    disk_part_table* tbl = rcu_dereference(disk->part_tbl);
    disk_part* part = rcu_dereference(tbl->last_lookup);
    if (part && sector_in_part(part, sector))
        return part;
    for (int i = 1; i < tbl->len; i++) {
        part = rcu_dereference(tbl->part[i]);
        if (part && sector_in_part(part, sector)) {
            rcu_assign_pointer(tbl->last_lookup, part);
            return part;
        }
    }
    return &disk->part0;
}

// Sets only the starting index and takes no reference yet. Forward walks start at 0 with either
// part0 flag and at 1 otherwise; in reverse, disk_part_iter_next decides whether entry 0 is
// included.
void disk_part_iter_init(disk_part_iter* piter, gendisk* disk, unsigned flags)
{
    piter->disk = disk;
    piter->part = nullptr;
    piter->flags = flags;
    rcu_read_lock();
    disk_part_table* tbl = rcu_dereference(disk->part_tbl);
    if (flags & DISK_PITER_REVERSE)
        piter->idx = tbl->len - 1;
    else if (flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0))
        piter->idx = 0;
    else
        piter->idx = 1;
    rcu_read_unlock();
}

// The returned record's reference lasts until the next call or disk_part_iter_exit, so a caller
// that needs it longer must take its own. The table is fetched anew each time because it may have
// been replaced between calls; the index stays valid, since growing keeps every record at its
// position.
disk_part* disk_part_iter_next(disk_part_iter* piter)
{
    disk_put_part(piter->part);
    piter->part = nullptr;
    rcu_read_lock();
    disk_part_table* tbl = rcu_dereference(piter->disk->part_tbl);
    int inc, end;
    if (piter->flags & DISK_PITER_REVERSE) {
        inc = -1;
        // `end` lies one step past the last index visited. With a length of 4, reverse visits 3,
        // 2, 1, and also 0 when part0 is wanted.
        end = (piter->flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0)) ? -1 : 0;
    } else {
        inc = 1;
        end = tbl->len;
    }
    for (; piter->idx != end; piter->idx += inc) {
        disk_part* part = rcu_dereference(tbl->part[piter->idx]);
        if (!part)
            continue;
        if (!part->size && !(piter->flags & DISK_PITER_INCL_EMPTY) &&
            !((piter->flags & DISK_PITER_INCL_EMPTY_PART0) && piter->idx == 0))
            continue;
        (void)get_device(part_dev(part));
        piter->part = part;
        // The break skips the loop's own step, so without this the next call would return the same
        // record again.
        piter->idx += inc;
        break;
    }
    rcu_read_unlock();
    return piter->part;
}

// Also needed after leaving the loop early, when a reference is still held. Clearing the pointer
// makes a second call do nothing.
void disk_part_iter_exit(disk_part_iter* piter)
{
    disk_put_part(piter->part);
    piter->part = nullptr;
}

// ---- references and lookups ----

device* get_disk_and_module(gendisk* disk)
{
    if (!disk->fops)
        return nullptr;
    module* owner = disk->fops->owner;
    if (owner && !try_module_get(owner))
        return nullptr;
    // A count already at zero means the release is under way and the disk must not be revived. The
    // module reference taken above is then undone.
    if (!kobject_get_unless_zero(&disk_dev(disk)->kobj)) {
        module_put(owner);
        return nullptr;
    }
    return disk_dev(disk);
}

void put_disk(gendisk* disk)
{
    if (disk)
        put_device(disk_dev(disk));
}

void put_disk_and_module(gendisk* disk)
{
    if (disk) {
        // Read first, because put_disk may free the disk. The module goes last, so that its code
        // stays loaded while the disk is being released.
        module* owner = disk->fops->owner;
        put_disk(disk);
        module_put(owner);
    }
}

gendisk* get_gendisk(dev_t devt, int* partno)
{
    gendisk* disk = nullptr;
    if (MAJOR(devt) != EXT_BLOCK_MAJOR) {
        kobject* kobj = devnum_map_lookup(bdev_map, devt, partno);
        if (kobj)
            disk = disk_of_dev(kobj_to_dev(kobj));
    } else {
        // Lookup and pinning share one lock hold, so the number cannot be invalidated or freed
        // between finding the record and taking the references.
        spin_lock_bh(&ext_devt_lock);
            auto* part = static_cast<disk_part*>(idr_find(&ext_devt_idr, MINOR(devt)));
        if (part && get_disk_and_module(disk_of_part(part))) {
            *partno = part->partno;
            disk = disk_of_part(part);
        }
        spin_unlock_bh(&ext_devt_lock);
    }
    if (!disk)
        return nullptr;
    // Waits out a del_gendisk in progress and then sees DISK_FL_UP cleared. A refused disk must
    // give back both references taken above.
    down_read(&disk->lookup_sem);
    bool gone = (disk->flags & DISK_FL_HIDDEN) || !(disk->flags & DISK_FL_UP);
    up_read(&disk->lookup_sem);
    if (gone) {
        put_disk_and_module(disk);
        return nullptr;
    }
    return disk;
}

dev_t blk_lookup_devt(const char* name, int partno)
{
    dev_t devt = 0;
    class_dev_iter iter;
    class_dev_iter_init(&iter, &blk_disk_class, nullptr, &disk_device_kind);
    while (device* dev = class_dev_iter_next(&iter)) {
        gendisk* disk = disk_of_dev(dev);
        if (strcmp(dev_name(dev), name))
            continue;
        if (partno < disk->minors) {
            // The number of a partition that may not exist yet.
            devt = MKDEV(MAJOR(dev->devt), MINOR(dev->devt) + unsigned(partno));
            break;
        }
        // Beyond the disk's minors the number cannot be computed, so the partition has to exist;
        // otherwise devt stays 0.
        if (disk_part* part = disk_get_part(disk, partno)) {
            devt = part_devt(part);
            disk_put_part(part);
            break;
        }
    }
    class_dev_iter_exit(&iter);
    return devt;
}

block_device* bdget_disk(gendisk* disk, int partno)
{
    disk_part* part = disk_get_part(disk, partno);
    if (!part)
        return nullptr;
    block_device* bdev = bdget(part_devt(part));
    disk_put_part(part);
    return bdev;
}

// A partition that does not exist counts as success. Syncing comes first so that dirty data is
// written before the caches are invalidated.
int invalidate_partition(gendisk* disk, int partno)
{
    block_device* bdev = bdget_disk(disk, partno);
    if (!bdev)
        return 0;
    (void)fsync_bdev(bdev);
    int res = __invalidate_device(bdev, true);
    bdput(bdev);
    return res;
}

// ---- read-only state ----

void set_disk_ro(gendisk* disk, int flag)
{
    if (disk->part0.policy != flag) {
        char event[] = "DISK_RO=1";
        char* envp[] = {event, nullptr};
        // event[8] is the digit after "DISK_RO=", switched to 0 when the disk becomes writable.
        if (!flag)
            event[8] = '0';
        (void)kobject_uevent_env(&disk_dev(disk)->kobj, UEVENT_CHANGE, envp);
        disk->part0.policy = flag;
    }
    disk_part_iter piter;
    // Done even when the disk's own flag was already right, since set_device_ro may have changed a
    // single partition. These flags leave part0 out, hence the separate assignment above.
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
    while (disk_part* part = disk_part_iter_next(&piter))
        part->policy = flag;
    disk_part_iter_exit(&piter);
}

void set_device_ro(block_device* bdev, int flag)
{
    bdev->bd_part_rec->policy = flag;
}

// ---- the disk's device ----

namespace {

ssize_t disk_range_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", disk_of_dev(dev)->minors);
}

ssize_t disk_ext_range_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", disk_max_parts(disk_of_dev(dev)));
}

ssize_t disk_removable_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", disk_of_dev(dev)->flags & DISK_FL_REMOVABLE ? 1 : 0);
}

ssize_t disk_hidden_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", disk_of_dev(dev)->flags & DISK_FL_HIDDEN ? 1 : 0);
}

ssize_t disk_ro_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", disk_of_dev(dev)->part0.policy ? 1 : 0);
}

ssize_t disk_alignment_offset_show(device* dev, device_attribute*, char* buf)
{
    request_queue* q = disk_of_dev(dev)->queue;
    // A misaligned queue shows as -1 and a disk without a queue as 0.
    int off = !q ? 0 : q->limits.misaligned ? -1 : int(q->limits.alignment_offset);
    return sprintf(buf, "%d\n", off);
}

ssize_t disk_discard_alignment_show(device* dev, device_attribute*, char* buf)
{
    request_queue* q = disk_of_dev(dev)->queue;
    int off = !q ? 0 : q->limits.discard_misaligned ? -1 : int(q->limits.discard_alignment);
    return sprintf(buf, "%d\n", off);
}

ssize_t disk_capability_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%x\n", unsigned(disk_of_dev(dev)->flags));
}

ssize_t disk_badblocks_show(device* dev, device_attribute*, char* buf)
{
    gendisk* disk = disk_of_dev(dev);
    if (!disk->bb)
        return sprintf(buf, "\n");
    return badblocks_show(disk->bb, buf, 0);
}

ssize_t disk_badblocks_store(device* dev, device_attribute*, const char* buf, size_t len)
{
    gendisk* disk = disk_of_dev(dev);
    if (!disk->bb)
        return -ENXIO;
    return badblocks_store(disk->bb, buf, len, 0);
}

device_attribute dev_attr_range = {{"range", 0444}, disk_range_show, nullptr};
device_attribute dev_attr_ext_range = {{"ext_range", 0444}, disk_ext_range_show, nullptr};
device_attribute dev_attr_removable = {{"removable", 0444}, disk_removable_show, nullptr};
device_attribute dev_attr_hidden = {{"hidden", 0444}, disk_hidden_show, nullptr};
device_attribute dev_attr_ro = {{"ro", 0444}, disk_ro_show, nullptr};
device_attribute dev_attr_size = {{"size", 0444}, part_size_show, nullptr};
device_attribute dev_attr_alignment_offset = {{"alignment_offset", 0444}, disk_alignment_offset_show, nullptr};
device_attribute dev_attr_discard_alignment = {{"discard_alignment", 0444}, disk_discard_alignment_show,
                                               nullptr};
device_attribute dev_attr_capability = {{"capability", 0444}, disk_capability_show, nullptr};
device_attribute dev_attr_stat = {{"stat", 0444}, part_stat_show, nullptr};
device_attribute dev_attr_inflight = {{"inflight", 0444}, part_inflight_show, nullptr};
device_attribute dev_attr_badblocks = {{"badblocks", 0644}, disk_badblocks_show, disk_badblocks_store};

attribute* disk_attrs[] = {
    &dev_attr_range.attr,     &dev_attr_ext_range.attr,        &dev_attr_removable.attr,
    &dev_attr_hidden.attr,    &dev_attr_ro.attr,               &dev_attr_size.attr,
    &dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr, &dev_attr_capability.attr,
    &dev_attr_stat.attr,      &dev_attr_inflight.attr,         &dev_attr_badblocks.attr,
    nullptr,
};

// "badblocks" only on disks that keep a list.
umode_t disk_visible(kobject* kobj, attribute* a, int n)
{
    gendisk* disk = disk_of_dev(kobj_to_dev(kobj));
    if (a == &dev_attr_badblocks.attr && !disk->bb)
        return 0;
    return a->mode;
}

const attribute_group disk_attr_group = {nullptr, disk_visible, nullptr, disk_attrs, nullptr};
const attribute_group* disk_attr_groups[] = {&disk_attr_group, nullptr};

// Null, for a disk without its own hook, leaves the node's name to the device core.
char* block_devnode(device* dev, umode_t* mode, kuid_t* uid, kgid_t* gid)
{
    gendisk* disk = disk_of_dev(dev);
    return disk->devnode ? disk->devnode(disk, mode) : nullptr;
}

// Runs when the last device reference goes, possibly long after del_gendisk. The extended number
// in dev->devt is given back only now. The partition table is freed after a grace period, and the
// disk itself comes last because each step before it still reads its fields.
void disk_device_release(device* dev)
{
    gendisk* disk = disk_of_dev(dev);
    disk_part_devt_free(dev->devt);
    disk_events_release(disk);
    kfree(disk->entropy_state);
    disk_replace_part_table(disk, nullptr);
    kfree(disk->part0.info);
    percpu_ref_exit(&disk->part0.ref);
    if (disk->queue)
        blk_put_queue(disk->queue);
    kfree(disk);
}

// The region map's answer for a registered disk's numbers, and its lock, which takes the
// references the caller of get_gendisk drops.
kobject* disk_exact_match(dev_t devt, int* partno, void* data)
{
    return &disk_dev(static_cast<gendisk*>(data))->kobj;
}

int disk_exact_lock(dev_t devt, void* data)
{
    return get_disk_and_module(static_cast<gendisk*>(data)) ? 0 : -1;
}

}  // namespace

device_class blk_disk_class = {
    .name = "block",
    .owner = nullptr,
    .class_groups = nullptr,
    .dev_groups = nullptr,
    .dev_kobj = nullptr,
    .dev_uevent = nullptr,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = nullptr,
    .shutdown_pre = nullptr,
    .ns_type = nullptr,
    .namespace_ = nullptr,
    .get_ownership = nullptr,
    .pm = nullptr,
    .p = nullptr,
};

const device_kind disk_device_kind = {
    .name = "disk",
    .groups = disk_attr_groups,
    .uevent = nullptr,
    .devnode = block_devnode,
    .release = disk_device_release,
    .pm = nullptr,
};

// ---- allocation, registration, removal ----

gendisk* __alloc_disk_node(int minors, int node)
{
    if (minors > DISK_PART_LIMIT) {
        pr_err("block: can't allocate more than %d partitions\n", DISK_PART_LIMIT);
        minors = DISK_PART_LIMIT;
    }
    void* mem = kzalloc(sizeof(gendisk), GFP_KERNEL);
    if (!mem)
        return nullptr;
    gendisk* disk = new (mem) gendisk;
    init_rwsem(&disk->lookup_sem);
    disk->node_id = node;
    // Before device_initialize the device has no reference count, so failures free the memory
    // directly. Later on, only put_disk may end the disk's life.
    if (disk_grow_part_table(disk, 0)) {
        kfree(disk);
        return nullptr;
    }
    // part0 is embedded in the disk, and listing it as entry 0 lets disk_get_part and the iterator
    // treat the whole disk like a partition.
    disk->part_tbl->part[0] = &disk->part0;
    disk->part0.size_seq = 0;
    if (percpu_ref_init(&disk->part0.ref, disk_part_ref_release, 0, GFP_KERNEL)) {
        kfree(disk->part_tbl);
        kfree(disk);
        return nullptr;
    }
    disk->minors = minors;
    disk->entropy_state = disk_entropy_state_init();
    device* ddev = disk_dev(disk);
    ddev->class_ = &blk_disk_class;
    ddev->type = &disk_device_kind;
    // From here the caller owns one reference, and dropping the last one runs disk_device_release
    // through the kind set above.
    device_initialize(ddev);
    return disk;
}

namespace {

// The disk's device, its links and directories, and the partitions read from it. False when
// the device or its "block" link could not be made: the addition ends there, and the device
// is not in the system (del_gendisk then leaves it alone).
bool disk_register(device* parent, gendisk* disk, const attribute_group** groups)
{
    device* ddev = disk_dev(disk);
    ddev->parent = parent;
    if (dev_set_name(ddev, "%s", disk->disk_name))
        return false;
    // The disk and its partitions are announced together once the table was read.
    ddev->kobj.kobject_state.uevent_suppress = 1;
    if (groups) {
        WARN_ON(ddev->groups);
        ddev->groups = groups;
    }
    if (device_add(ddev))
        return false;
    if (sysfs_create_link(block_dir_kobj, &ddev->kobj, kobject_name(&ddev->kobj))) {
        device_del(ddev);
        return false;
    }
    disk->part0.holders = kobject_create_and_add("holders", &ddev->kobj);
    disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);
    // Hidden disks stop here: their partition table is not read, add events are not sent and no
    // "bdi" link is made.
    if (disk->flags & DISK_FL_HIDDEN)
        return true;

    if (disk_part_scan_enabled(disk) && disk_capacity(disk)) {
        // The first open of a whole disk marked for rescan reads its partition table.
        if (block_device* bdev = bdget_disk(disk, 0)) {
            bdev->bd_needs_rescan = 1;
            if (!blkdev_get(bdev, BLK_OPEN_READ, nullptr))
                blkdev_put(bdev, BLK_OPEN_READ);
        }
    }

    ddev->kobj.kobject_state.uevent_suppress = 0;
    (void)kobject_uevent(&ddev->kobj, UEVENT_ADD);
    disk_part_iter piter;
    disk_part_iter_init(&piter, disk, 0);
    while (disk_part* part = disk_part_iter_next(&piter))
        (void)kobject_uevent(&part_dev(part)->kobj, UEVENT_ADD);
    disk_part_iter_exit(&piter);

    backing_dev_info* bdi = disk->queue ? disk->queue->backing_dev_info : nullptr;
    if (bdi && bdi->dev)
        WARN_ON(sysfs_create_link(&ddev->kobj, &bdi->dev->kobj, "bdi"));
    return true;
}

// Numbers, backing device, region and device: false when a step that ends the addition failed.
bool disk_add_to_system(device* parent, gendisk* disk, const attribute_group** groups)
{
    // Set before disk_register opens the disk to read its partitions, as get_gendisk refuses a
    // disk without this flag.
    disk->flags |= DISK_FL_UP;
    dev_t devt;
    if (disk_part_devt_alloc(&disk->part0, &devt)) {
        WARN_ON(true);
        return false;
    }
    // Written back because a disk on the extended major learns its number only now.
    disk->major = int(MAJOR(devt));
    disk->first_minor = int(MINOR(devt));
    disk_events_create(disk);

    // Without a region or a device number of its own, a hidden disk gets no device node and is not
    // found through the region map.
    if (disk->flags & DISK_FL_HIDDEN) {
        disk->flags |= DISK_FL_SUPPRESS_PARTITION_INFO | DISK_FL_NO_PART_SCAN;
    } else {
        device* ddev = disk_dev(disk);
        ddev->devt = devt;
        // Registered before the region, so the numbers are not reused before it goes.
        if (disk->queue)
            WARN_ON(bdi_register_owner(disk->queue->backing_dev_info, ddev));
        (void)blk_register_region(devt, u32(disk->minors), nullptr, disk_exact_match, disk_exact_lock, disk);
    }
    return disk_register(parent, disk, groups);
}

void __device_add_disk(device* parent, gendisk* disk, const attribute_group** groups, bool register_queue)
{
    // Done before the disk is registered, since elevator_init_mq warns about a queue that already
    // is.
    if (register_queue)
        elevator_init_mq(disk->queue);
    // A disk with minors must bring its own number; one without them must accept extended numbers
    // or be hidden. Violations only warn.
    WARN_ON(disk->minors && !(disk->major || disk->first_minor));
    WARN_ON(!disk->minors && !(disk->flags & (DISK_FL_EXT_DEVT | DISK_FL_HIDDEN)));

    const bool added = disk_add_to_system(parent, disk, groups);
    // The queue's directory lives in the disk's, which an ended addition did not make.
    if (added && register_queue)
        WARN_ON(blk_register_queue(disk));
    // Held for the disk's life however far the addition got: the release drops it.
    WARN_ON_ONCE(!disk->queue || !blk_get_queue(disk->queue));
    if (added)
        disk_events_start(disk);
}

}  // namespace

void device_add_disk(device* parent, gendisk* disk, const attribute_group** groups)
{
    __device_add_disk(parent, disk, groups, true);
}

void device_add_disk_no_queue_reg(device* parent, gendisk* disk)
{
    __device_add_disk(parent, disk, nullptr, false);
}

void del_gendisk(gendisk* disk)
{
    device* ddev = disk_dev(disk);
    disk_events_stop(disk);

    // Held for writing until DISK_FL_UP is cleared, so get_gendisk checks the disk either before
    // the removal starts or once it is marked gone.
    down_write(&disk->lookup_sem);
    disk_part_iter piter;
    // Empty partitions have to go too. part0 is not part of this walk and follows it. The
    // iterator's reference keeps each record usable while it is being deleted.
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY | DISK_PITER_REVERSE);
    while (disk_part* part = disk_part_iter_next(&piter)) {
        (void)invalidate_partition(disk, part->partno);
        // Keeps a later lookup of the same number from finding this block device once the
        // partition is gone.
        bdev_unhash_by_devt(part_devt(part));
        disk_delete_partition(disk, part->partno);
    }
    disk_part_iter_exit(&piter);
    (void)invalidate_partition(disk, 0);
    bdev_unhash_by_devt(part_devt(&disk->part0));
    disk_set_capacity(disk, 0);
    disk->flags &= ~DISK_FL_UP;
    up_write(&disk->lookup_sem);

    const bool hidden = disk->flags & DISK_FL_HIDDEN;
    if (!hidden)
        sysfs_remove_link(&ddev->kobj, "bdi");
    if (disk->queue) {
        // Before the numbers can be reused by another disk.
        if (!hidden)
            bdi_unregister(disk->queue->backing_dev_info);
        blk_unregister_queue(disk);
    } else {
        WARN_ON(true);
    }
    // Ordinary numbers stop resolving when the region goes, extended ones when their idr entry is
    // emptied just below. The extended minor stays reserved until the disk's release.
    if (!hidden)
        blk_unregister_region(part_devt(&disk->part0), u32(disk->minors));
    disk_part_devt_invalidate(part_devt(&disk->part0));

    kobject_put(disk->part0.holders);
    disk->part0.holders = nullptr;
    kobject_put(disk->slave_dir);
    disk->slave_dir = nullptr;
    memset(&disk->part0.stats, 0, sizeof(disk->part0.stats));
    disk->part0.stamp = 0;
    // An addition that ended early left the device out of the system, and maybe unnamed.
    if (device_is_registered(ddev)) {
        sysfs_remove_link(block_dir_kobj, dev_name(ddev));
        device_del(ddev);
    }
}

// ---- start-up ----

__init_text int genhd_device_init()
{
    blk_disk_class.dev_kobj = dev_block_dir;
    int error = class_register(&blk_disk_class);
    if (error)
        return error;
    bdev_map = devnum_map_create(block_module_probe, &blk_major_lock);
    blk_dev_core_init();
    (void)register_blkdev(EXT_BLOCK_MAJOR, "blkext");
    block_dir_kobj = kobject_create_and_add("block", nullptr);
    return 0;
}

// The subsys level runs ahead of the device level, where drivers usually register, so the class,
// the region map and the "block" directory are there for them.
subsys_initcall(genhd_device_init);

}  // namespace varnu
