// Partitions of a disk: the partition records with their devices and attributes, adding and
// deleting them, and the rescan that rebuilds them from the table on the medium.
//
// Partition 0 is the whole disk, embedded in its gendisk; every other partition is a record
// of its own, published in the disk's partition pointer table at the index of its number.
// A deleted record stays valid for RCU readers until its per-user references are gone and a
// grace period has passed.
//
// The rescan, the forgetting of partitions and the BLKPG edits run with the whole-disk block
// device's open mutex held by their callers.
#include "disk_internal.h"
#include "partitions/scan.h"

#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/ctype.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/filemap.h>
#include <varnu/gfp.h>
#include <varnu/inode.h>
#include <varnu/jiffies.h>
#include <varnu/ktl/new.h>
#include <varnu/mm_inline.h>
#include <varnu/page-flags.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>
#include <varnu/vmalloc.h>

#include <stdarg.h>

namespace varnu {

// ---- names ----

char* disk_part_name(gendisk* disk, int partno, char* buf)
{
    if (!partno) {
        snprintf(buf, DISK_NAME_LEN, "%s", disk->disk_name);
        return buf;
    }
    size_t len = strnlen(disk->disk_name, DISK_NAME_LEN);
    if (len && isdigit(u8(disk->disk_name[len - 1])))
        snprintf(buf, DISK_NAME_LEN, "%sp%d", disk->disk_name, partno);
    else
        snprintf(buf, DISK_NAME_LEN, "%s%d", disk->disk_name, partno);
    return buf;
}

const char* bdevname(block_device* bdev, char* buf)
{
    return disk_part_name(bdev->bd_gendisk, bdev->bd_part_index, buf);
}

const char* bio_devname(bio* b, char* buf)
{
    return disk_part_name(b->disk, b->partno, buf);
}

const char* __bdevname(dev_t devt, char* buf)
{
    snprintf(buf, DISK_NAME_LEN, "unknown-block(%u,%u)", MAJOR(devt), MINOR(devt));
    return buf;
}

// ---- attributes ----

namespace {

ssize_t part_partition_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", part_of_dev(dev)->partno);
}

ssize_t part_start_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)part_of_dev(dev)->start);
}

ssize_t part_ro_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", part_of_dev(dev)->policy ? 1 : 0);
}

ssize_t part_alignment_offset_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)part_of_dev(dev)->alignment_offset);
}

ssize_t part_discard_alignment_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%u\n", part_of_dev(dev)->discard_alignment);
}

ssize_t whole_disk_show(device*, device_attribute*, char*)
{
    return 0;
}

device_attribute dev_attr_partition = {{"partition", 0444}, part_partition_show, nullptr};
device_attribute dev_attr_start = {{"start", 0444}, part_start_show, nullptr};
device_attribute dev_attr_size = {{"size", 0444}, part_size_show, nullptr};
device_attribute dev_attr_ro = {{"ro", 0444}, part_ro_show, nullptr};
device_attribute dev_attr_alignment_offset = {{"alignment_offset", 0444}, part_alignment_offset_show,
                                                    nullptr};
device_attribute dev_attr_discard_alignment = {{"discard_alignment", 0444},
                                                     part_discard_alignment_show, nullptr};
device_attribute dev_attr_stat = {{"stat", 0444}, part_stat_show, nullptr};
device_attribute dev_attr_inflight = {{"inflight", 0444}, part_inflight_show, nullptr};
device_attribute dev_attr_whole_disk = {{"whole_disk", 0444}, whole_disk_show, nullptr};

attribute* part_attrs[] = {
    &dev_attr_partition.attr, &dev_attr_start.attr,    &dev_attr_size.attr,
    &dev_attr_ro.attr,        &dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr,
    &dev_attr_stat.attr,      &dev_attr_inflight.attr, nullptr,
};
const attribute_group part_attr_group = {nullptr, nullptr, nullptr, part_attrs, nullptr};
const attribute_group* part_attr_groups[] = {&part_attr_group, nullptr};

int part_uevent(device* dev, uevent_env* env)
{
    disk_part* part = part_of_dev(dev);
    if (add_uevent_var(env, "PARTN=%u", unsigned(part->partno)))
        return -ENOMEM;
    if (part->info && part->info->volname[0] &&
        add_uevent_var(env, "PARTNAME=%s", reinterpret_cast<const char*>(part->info->volname)))
        return -ENOMEM;
    return 0;
}

// The device's release: the last reference to a partition record.
void disk_part_release(device* dev)
{
    disk_part* part = part_of_dev(dev);
    disk_part_devt_free(dev->devt);
    kfree(part->info);
    percpu_ref_exit(&part->ref);
    kfree(part);
}

void disk_part_free_work(work_item* work)
{
    disk_part* part = container_of(to_rcu_work(work), &disk_part::free_work);
    part->start = 0;
    part->size = 0;
    memset(&part->stats, 0, sizeof(part->stats));
    put_device(part_dev(part));
}

}  // namespace

const device_kind part_device_kind = {
    .name = "partition",
    .groups = part_attr_groups,
    .uevent = part_uevent,
    .devnode = nullptr,
    .release = disk_part_release,
    .pm = nullptr,
};

ssize_t part_size_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)part_of_dev(dev)->size);
}

ssize_t part_stat_show(device* dev, device_attribute*, char* buf)
{
    disk_part* part = part_of_dev(dev);
    const part_io_stats& s = part->stats;
    unsigned inflight = part_count_in_flight(disk_of_part(part)->queue, part);
    return sprintf(buf,
                   "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u %8lu %8lu %8llu %8u\n",
                   s.ios[STATG_READ], s.merges[STATG_READ], (unsigned long long)s.sectors[STATG_READ],
                   unsigned(s.nsecs[STATG_READ] / 1000000), s.ios[STATG_WRITE], s.merges[STATG_WRITE],
                   (unsigned long long)s.sectors[STATG_WRITE], unsigned(s.nsecs[STATG_WRITE] / 1000000),
                   inflight, jiffies_to_msecs(s.io_ticks), jiffies_to_msecs(s.time_in_queue),
                   s.ios[STATG_DISCARD], s.merges[STATG_DISCARD],
                   (unsigned long long)s.sectors[STATG_DISCARD],
                   unsigned(s.nsecs[STATG_DISCARD] / 1000000));
}

ssize_t part_inflight_show(device* dev, device_attribute*, char* buf)
{
    disk_part* part = part_of_dev(dev);
    unsigned inflight[2];
    part_count_in_flight_rw(disk_of_part(part)->queue, part, inflight);
    return sprintf(buf, "%8u %8u\n", inflight[0], inflight[1]);
}

void disk_part_ref_release(percpu_ref* ref)
{
    disk_part* part = container_of(ref, &disk_part::ref);
    INIT_RCU_WORK(&part->free_work, disk_part_free_work);
    (void)queue_rcu_work(system_wq, &part->free_work);
}

// ---- adding and deleting ----

namespace {

// Bytes by which a partition starting at `start` lies past the queue's preferred alignment.
u64 part_alignment_offset(const request_queue* q, u64 start)
{
    if (!q)
        return 0;
    const queue_limits& lim = q->limits;
    u32 granularity = lim.physical_block_size > lim.io_min ? lim.physical_block_size : lim.io_min;
    if (granularity < 512)
        return 0;
    u32 misalignment = u32(start % (granularity >> 9)) << 9;
    return (granularity + lim.alignment_offset - misalignment) % granularity;
}

u32 part_discard_alignment(const request_queue* q, u64 start)
{
    if (!q || !q->limits.max_discard_sectors || q->limits.discard_granularity < 512)
        return 0;
    u32 granularity = q->limits.discard_granularity >> 9;
    u32 alignment = q->limits.discard_alignment >> 9;
    u32 offset = u32(start % granularity);
    return ((granularity + alignment - offset) % granularity) << 9;
}

}  // namespace

disk_part* disk_add_partition(gendisk* disk, int partno, u64 start, u64 len, int flags,
                              const part_meta_info* info)
{
    int err = disk_grow_part_table(disk, partno);
    if (err)
        return static_cast<disk_part*>(ERR_PTR(err));
    disk_part_table* tbl = disk->part_tbl;
    if (tbl->part[partno])
        return static_cast<disk_part*>(ERR_PTR(-EBUSY));

    void* mem = kzalloc(sizeof(disk_part), GFP_KERNEL);
    if (!mem)
        return static_cast<disk_part*>(ERR_PTR(-ENOMEM));
    disk_part* p = new (mem) disk_part;
    p->start = start;
    p->size = len;
    p->size_seq = 0;
    p->alignment_offset = part_alignment_offset(disk->queue, start);
    p->discard_alignment = part_discard_alignment(disk->queue, start);
    p->policy = disk->part0.policy;
    p->partno = partno;

    device* ddev = disk_dev(disk);
    device* pdev = part_dev(p);
    // From here on the device's release undoes what was made: the identity, the number and
    // the record.
    device_initialize(pdev);
    pdev->class_ = &blk_disk_class;
    pdev->type = &part_device_kind;
    pdev->parent = ddev;
    if (info) {
        p->info = static_cast<part_meta_info*>(kmemdup(info, sizeof(*info), GFP_KERNEL));
        if (!p->info) {
            put_device(pdev);
            return static_cast<disk_part*>(ERR_PTR(-ENOMEM));
        }
    }
    const char* dname = dev_name(ddev);
    size_t dlen = strlen(dname);
    err = dlen && isdigit(u8(dname[dlen - 1])) ? dev_set_name(pdev, "%sp%d", dname, partno)
                                               : dev_set_name(pdev, "%s%d", dname, partno);
    if (!err) {
        dev_t devt;
        err = disk_part_devt_alloc(p, &devt);
        if (!err)
            pdev->devt = devt;
    }
    if (err) {
        put_device(pdev);
        return static_cast<disk_part*>(ERR_PTR(err));
    }

    pdev->kobj.kobject_state.uevent_suppress = 1;
    err = device_add(pdev);
    if (err) {
        put_device(pdev);
        return static_cast<disk_part*>(ERR_PTR(err));
    }
    err = -ENOMEM;
    p->holders = kobject_create_and_add("holders", &pdev->kobj);
    if (!p->holders)
        goto out_del;
    pdev->kobj.kobject_state.uevent_suppress = 0;
    if (flags & PART_FLAG_WHOLEDISK) {
        err = device_create_file(pdev, &dev_attr_whole_disk);
        if (err)
            goto out_holders;
    }
    if (percpu_ref_init(&p->ref, disk_part_ref_release, 0, GFP_KERNEL)) {
        err = -ENOMEM;
        if (flags & PART_FLAG_WHOLEDISK)
            device_remove_file(pdev, &dev_attr_whole_disk);
        goto out_holders;
    }

    rcu_assign_pointer(tbl->part[partno], p);
    if (!ddev->kobj.kobject_state.uevent_suppress)
        (void)kobject_uevent(&pdev->kobj, UEVENT_ADD);
    return p;

out_holders:
    kobject_put(p->holders);
    p->holders = nullptr;
out_del:
    device_del(pdev);
    put_device(pdev);
    return static_cast<disk_part*>(ERR_PTR(err));
}

void disk_delete_partition(gendisk* disk, int partno)
{
    disk_part_table* tbl = disk->part_tbl;
    if (partno >= tbl->len)
        return;
    disk_part* part = tbl->part[partno];
    if (!part)
        return;
    RCU_INIT_POINTER(tbl->part[partno], nullptr);
    RCU_INIT_POINTER(tbl->last_lookup, nullptr);
    kobject_put(part->holders);
    part->holders = nullptr;
    device_del(part_dev(part));
    // Lookups of the number fail from now on; it is freed with the record.
    disk_part_devt_invalidate(part_devt(part));
    percpu_ref_kill(&part->ref);
}

int disk_drop_all_partitions(gendisk* disk)
{
    disk_part_iter piter;
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
    while (disk_part* part = disk_part_iter_next(&piter))
        disk_delete_partition(disk, part->partno);
    disk_part_iter_exit(&piter);
    return 0;
}

// ---- reading the table ----

u8* read_dev_sector(block_device* bdev, u64 sector, part_sector* handle)
{
    handle->pg = nullptr;
    address_space* mapping = bdev->bd_cache_inode->i_mapping;
    page* pg = read_cache_page(mapping, u32(sector >> (PAGE_SHIFT - 9)), nullptr, nullptr);
    if (IS_ERR(pg))
        return nullptr;
    if (page_flag_test(pg, PG_error)) {
        put_page(pg);
        return nullptr;
    }
    handle->pg = pg;
    return static_cast<u8*>(page_address(pg)) + ((sector & ((PAGE_SIZE >> 9) - 1)) << 9);
}

void put_dev_sector(part_sector* handle)
{
    if (handle->pg)
        put_page(handle->pg);
    handle->pg = nullptr;
}

u64 scan_capacity(const part_scan_state* state)
{
    return disk_capacity(state->bdev->bd_gendisk);
}

unsigned scan_sectors_per_block(const part_scan_state* state)
{
    const request_queue* q = state->bdev->bd_gendisk->queue;
    return q ? queue_lbs(q) / 512 : 1;
}

u8* read_part_sector(part_scan_state* state, u64 sector, part_sector* handle)
{
    if (sector >= scan_capacity(state)) {
        state->beyond_end = true;
        handle->pg = nullptr;
        return nullptr;
    }
    return read_dev_sector(state->bdev, sector, handle);
}

void scan_text_append(part_scan_state* state, const char* fmt, ...)
{
    size_t len = strlen(state->text);
    va_list args;
    va_start(args, fmt);
    (void)vscnprintf(state->text + len, PAGE_SIZE - len, fmt, args);
    va_end(args);
}

void put_partition(part_scan_state* state, int n, u64 from, u64 size)
{
    if (n >= state->limit)
        return;
    state->slots[n].from = from;
    state->slots[n].size = size;
    scan_text_append(state, " %s%d", state->name, n);
}

void parsed_partitions_free(part_scan_state* state)
{
    vfree(state->slots);
    if (state->text)
        free_page(reinterpret_cast<unsigned long>(state->text));
    kfree(state);
}

part_scan_state* disk_probe_partition_table(gendisk* disk, block_device* bdev)
{
    using reader_fn = int (*)(part_scan_state*);
    static constexpr reader_fn readers[] = {gpt_read_partitions, mbr_read_partitions};

    auto* state = static_cast<part_scan_state*>(kzalloc(sizeof(part_scan_state), GFP_KERNEL));
    if (!state)
        return nullptr;
    state->limit = disk_max_parts(disk);
    size_t slots_bytes = size_t(state->limit) * sizeof(part_scan_slot);
    state->slots = static_cast<part_scan_slot*>(vzalloc(slots_bytes));
    if (!state->slots) {
        kfree(state);
        return nullptr;
    }
    state->text = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!state->text) {
        vfree(state->slots);
        kfree(state);
        return nullptr;
    }
    state->text[0] = 0;
    state->bdev = bdev;
    disk_part_name(disk, 0, state->name);
    snprintf(state->text, PAGE_SIZE, " %s:", state->name);
    size_t nlen = strlen(state->name);
    if (nlen && isdigit(u8(state->name[nlen - 1])))
        (void)strscpy(state->name, "p", sizeof(state->name));

    int err = 0;
    for (reader_fn read : readers) {
        memset(state->slots, 0, slots_bytes);
        int res = read(state);
        if (res > 0) {
            printk(KERN_INFO "%s", state->text);
            free_page(reinterpret_cast<unsigned long>(state->text));
            state->text = nullptr;
            return state;
        }
        if (res < 0 && !err)
            err = res;
    }
    if (state->beyond_end)
        err = -ENOSPC;
    if (err) {
        scan_text_append(state, " unable to read partition table\n");
        printk(KERN_INFO "%s", state->text);
    }
    parsed_partitions_free(state);
    return err ? static_cast<part_scan_state*>(ERR_PTR(err)) : nullptr;
}

// ---- rescanning ----

bool disk_enable_native_capacity(gendisk* disk)
{
    if (disk->fops->unlock_native_capacity && !(disk->flags & DISK_FL_NATIVE_CAPACITY)) {
        pr_cont("enabling native capacity\n");
        disk->fops->unlock_native_capacity(disk);
        disk->flags |= DISK_FL_NATIVE_CAPACITY;
        return true;
    }
    pr_cont("truncated\n");
    return false;
}

namespace {

// A partition open, or a file system mounted on the whole disk.
bool bdev_busy(const block_device* bdev)
{
    return bdev->bd_part_opens || bdev->bd_mounted_sb;
}

// Before the table is read again or forgotten: refused while the disk is in use, else the
// whole disk's cache is dropped and so are its partitions.
int disk_drop_for_rescan(gendisk* disk, block_device* bdev)
{
    if (bdev_busy(bdev))
        return -EBUSY;
    int res = invalidate_partition(disk, 0);
    if (res)
        return res;
    (void)disk_drop_all_partitions(disk);
    return 0;
}

// On a zoned disk a partition must start and (unless it runs to the end) stop on a zone.
bool part_zone_aligned(gendisk* disk, u64 from, u64 size)
{
    request_queue* q = disk->queue;
    if (!q || (q->limits.zoned != ZONED_HOST_AWARE && q->limits.zoned != ZONED_HOST_MANAGED))
        return true;
    u64 zone = q->limits.chunk_sectors;
    if (!zone)
        return true;
    bool to_end = from + size >= disk_capacity(disk);
    if (zone & (zone - 1)) {
        WARN_ONCE(true, "Using non power of 2 zone sectors\n");
        return from % zone == 0 && (to_end || size % zone == 0);
    }
    return !(from & (zone - 1)) && (to_end || !(size & (zone - 1)));
}

}  // namespace

int disk_scan_partitions(gendisk* disk, block_device* bdev)
{
rescan:
    int res = disk_drop_for_rescan(disk, bdev);
    if (res)
        return res;

    if (disk->fops->revalidate_disk)
        (void)disk->fops->revalidate_disk(disk);
    bdev_check_capacity_change(disk, bdev, true);
    bdev->bd_needs_rescan = 0;
    if (!disk_capacity(disk))
        return 0;

    part_scan_state* state = disk_probe_partition_table(disk, bdev);
    if (!state)
        return 0;
    if (IS_ERR(state)) {
        if (PTR_ERR(state) == -ENOSPC) {
            printk(KERN_WARNING "%s: partition table beyond EOD, ", disk->disk_name);
            if (disk_enable_native_capacity(disk))
                goto rescan;
        }
        return -EIO;
    }
    if (state->beyond_end) {
        printk(KERN_WARNING "%s: partition table partially beyond EOD, ", disk->disk_name);
        if (disk_enable_native_capacity(disk)) {
            parsed_partitions_free(state);
            goto rescan;
        }
    }

    (void)kobject_uevent(&disk_dev(disk)->kobj, UEVENT_CHANGE);
    int highest = state->limit - 1;
    while (highest > 0 && !state->slots[highest].size)
        highest--;
    (void)disk_grow_part_table(disk, highest);

    for (int p = 1; p < state->limit; p++) {
        part_scan_slot* slot = &state->slots[p];
        u64 from = slot->from, size = slot->size;
        if (!size)
            continue;
        u64 capacity = disk_capacity(disk);
        if (from >= capacity) {
            printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk->disk_name, p,
                   (unsigned long long)from);
            if (disk_enable_native_capacity(disk)) {
                parsed_partitions_free(state);
                goto rescan;
            }
            continue;
        }
        if (from + size > capacity) {
            printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p,
                   (unsigned long long)size);
            if (disk_enable_native_capacity(disk)) {
                parsed_partitions_free(state);
                goto rescan;
            }
            size = capacity - from;
        }
        if (!part_zone_aligned(disk, from, size)) {
            printk(KERN_WARNING "%s: p%d start %llu+%llu is not zone aligned\n", disk->disk_name, p,
                   (unsigned long long)from, (unsigned long long)size);
            continue;
        }
        disk_part* part = disk_add_partition(disk, p, from, size, slot->flags, &slot->info);
        if (IS_ERR(part))
            printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk->disk_name, p, -PTR_ERR(part));
    }
    parsed_partitions_free(state);
    return 0;
}

int disk_forget_partitions(gendisk* disk, block_device* bdev)
{
    if (!bdev->bd_needs_rescan)
        return 0;
    int res = disk_drop_for_rescan(disk, bdev);
    if (res)
        return res;
    disk_set_capacity(disk, 0);
    bdev_check_capacity_change(disk, bdev, false);
    bdev->bd_needs_rescan = 0;
    (void)kobject_uevent(&disk_dev(disk)->kobj, UEVENT_CHANGE);
    return 0;
}

}  // namespace varnu
