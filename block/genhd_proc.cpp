// /proc/partitions and /proc/diskstats, the in-flight counts they and the partition
// attributes show, and the listing of every disk and partition that the root mount prints
// when it fails.
//
// Both files walk the disks of the "block" class in registration order with a class
// iterator kept in the sequence file; the iterator holds a reference on the disk it stands on.
#include "blk.h"
#include "disk_internal.h"

#include <varnu/blk-mq.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

namespace varnu {

// ---- in-flight counts ----

namespace {

// Queues whose requests carry driver tags are counted from the tags; others keep counters.
bool counts_by_tags(const request_queue* q)
{
    // A null queue also answers false, so its requests are read from the counters.
    return q && q->mq_ops;
}

unsigned counter_value(const atomic_t* c)
{
    int v = atomic_read(c);
    // Clamped because a negative reading cast to unsigned would print as a huge number: -1 would
    // show as 4294967295.
    return v < 0 ? 0 : unsigned(v);
}

}  // namespace

unsigned part_count_in_flight(request_queue* q, disk_part* part)
{
    if (counts_by_tags(q))
        return blk_mq_count_in_flight(q, part);
    // The two directions are read one after the other, so the sum is not a snapshot when requests
    // start or finish in between.
    return counter_value(&part->in_flight[0]) + counter_value(&part->in_flight[1]);
}

void part_count_in_flight_rw(request_queue* q, disk_part* part, unsigned counts[2])
{
    if (counts_by_tags(q)) {
        blk_mq_count_in_flight_rw(q, part, counts);
        return;
    }
    counts[0] = counter_value(&part->in_flight[0]);
    counts[1] = counter_value(&part->in_flight[1]);
}

// Must be paired with part_in_flight_dec on the same queue, partition and rw. Both make the same
// tag test first, so a queue counted by tags never touches the counters.
void part_in_flight_inc(request_queue* q, disk_part* part, int rw)
{
    if (counts_by_tags(q))
        return;
    atomic_inc(&part->in_flight[rw]);
    // A request on a partition also counts for the whole disk, so part0 covers its partitions.
    // Partition number 0 is part0 itself, which would otherwise be counted twice.
    if (part->partno)
        atomic_inc(&disk_of_part(part)->part0.in_flight[rw]);
}

void part_in_flight_dec(request_queue* q, disk_part* part, int rw)
{
    if (counts_by_tags(q))
        return;
    atomic_dec(&part->in_flight[rw]);
    if (part->partno)
        atomic_dec(&disk_of_part(part)->part0.in_flight[rw]);
}

// ---- the two /proc files ----

namespace {

// Builds a fresh iterator for each start, since stop frees the previous one, and walks from the
// first disk to the wanted position.
void* disk_iter_seq_start(seq_file* m, s64* pos)
{
    auto* iter = static_cast<class_dev_iter*>(kmalloc(sizeof(class_dev_iter), GFP_KERNEL));
    // Nothing has been stored in m->private_ at this point, which is why stop tests it for null.
    if (!iter)
        return ERR_PTR(-ENOMEM);
    m->private_ = iter;
    class_dev_iter_init(iter, &blk_disk_class, nullptr, &disk_device_kind);
    s64 skip = *pos;
    device* dev;
    // The test comes after the step, so position n takes n + 1 disks: with *pos = 2, skip reads 2,
    // 1, 0 and the third disk is returned. Running out returns null but leaves the iterator for
    // stop to free.
    do {
        dev = class_dev_iter_next(iter);
        if (!dev)
            return nullptr;
    } while (skip--);
    return disk_of_dev(dev);
}

// Advancing moves the iterator's reference on to the next disk, so v must not be used afterwards.
// The position grows even at the end of the list.
void* disk_iter_seq_next(seq_file* m, void* v, s64* pos)
{
    (*pos)++;
    device* dev = class_dev_iter_next(static_cast<class_dev_iter*>(m->private_));
    return dev ? disk_of_dev(dev) : nullptr;
}

void disk_iter_seq_stop(seq_file* m, void* v)
{
    auto* iter = static_cast<class_dev_iter*>(m->private_);
    if (iter) {
        class_dev_iter_exit(iter);
        kfree(iter);
        m->private_ = nullptr;
    }
}

void* partitions_seq_start(seq_file* m, s64* pos)
{
    void* p = disk_iter_seq_start(m, pos);
    // The heading appears only at position 0 and only if there is a disk; an empty list yields an
    // empty file.
    if (!IS_ERR_OR_NULL(p) && !*pos)
        seq_puts(m, "major minor  #blocks  name\n\n");
    return p;
}

int partitions_seq_show(seq_file* m, void* v)
{
    auto* disk = static_cast<gendisk*>(v);
    // Leaves out disks without capacity, and removable ones that cannot have partitions.
    if (!disk_capacity(disk) || (!disk_max_parts(disk) && (disk->flags & DISK_FL_REMOVABLE)))
        return 0;
    if (disk->flags & DISK_FL_SUPPRESS_PARTITION_INFO)
        return 0;
    disk_part_iter piter;
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_PART0);
    char name[DISK_NAME_LEN];
    // Halving turns 512-byte sectors into 1 KiB blocks: a size of 2048 prints as 1024.
    while (disk_part* part = disk_part_iter_next(&piter))
        seq_printf(m, "%4d  %7d %10llu %s\n", MAJOR(part_devt(part)), MINOR(part_devt(part)),
                   (unsigned long long)(part->size >> 1), disk_part_name(disk, part->partno, name));
    disk_part_iter_exit(&piter);
    return 0;
}

int diskstats_seq_show(seq_file* m, void* v)
{
    auto* disk = static_cast<gendisk*>(v);
    disk_part_iter piter;
    // No disk is filtered out here, unlike in partitions_seq_show; the flag asks for the whole
    // disk even when it is empty.
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY_PART0);
    char name[DISK_NAME_LEN];
    while (disk_part* part = disk_part_iter_next(&piter)) {
        const part_io_stats& s = part->stats;
        unsigned inflight = part_count_in_flight(disk->queue, part);
        // User space parses these columns by position: four for reads, four for writes, then in
        // flight, busy time and queue time, then four for discards. Times are cut down to whole
        // milliseconds, so 2500000 ns prints as 2, and the unsigned cast wraps after about 49.7
        // days' worth.
        seq_printf(m, "%4d %7d %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u %lu %lu %lu %u\n",
                   MAJOR(part_devt(part)), MINOR(part_devt(part)), disk_part_name(disk, part->partno, name),
                   s.ios[STATG_READ], s.merges[STATG_READ], (unsigned long)s.sectors[STATG_READ],
                   unsigned(s.nsecs[STATG_READ] / 1000000), s.ios[STATG_WRITE], s.merges[STATG_WRITE],
                   (unsigned long)s.sectors[STATG_WRITE], unsigned(s.nsecs[STATG_WRITE] / 1000000),
                   inflight, jiffies_to_msecs(s.io_ticks), jiffies_to_msecs(s.time_in_queue),
                   s.ios[STATG_DISCARD], s.merges[STATG_DISCARD], (unsigned long)s.sectors[STATG_DISCARD],
                   unsigned(s.nsecs[STATG_DISCARD] / 1000000));
    }
    disk_part_iter_exit(&piter);
    return 0;
}

}  // namespace

const seq_operations partitions_seq_ops = {
    .start = partitions_seq_start,
    .stop = disk_iter_seq_stop,
    .next = disk_iter_seq_next,
    .show = partitions_seq_show,
};

const seq_operations diskstats_seq_ops = {
    .start = disk_iter_seq_start,
    .stop = disk_iter_seq_stop,
    .next = disk_iter_seq_next,
    .show = diskstats_seq_show,
};

namespace {

// Reports success whether or not the entries could be created.
__init_text int genhd_proc_init()
{
    (void)proc_create_seq("diskstats", 0, nullptr, &diskstats_seq_ops);
    (void)proc_create_seq("partitions", 0, nullptr, &partitions_seq_ops);
    return 0;
}

}  // namespace

device_initcall(genhd_proc_init);

// ---- the listing on root failure ----

namespace {

// Nine characters, as in "103:00000", and the terminating null.
constexpr size_t BDEVT_TEXT = 10;

// The number as root= accepts it: "1f03" padded to 9 columns while both parts fit a byte,
// else "103:00000".
char* bdevt_text(dev_t devt, char* buf)
{
    // Major 8, minor 1 gives "0801" and five spaces; minor 256 no longer fits a byte, so the same
    // major gives "008:00100".
    if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff) {
        char t[BDEVT_TEXT];
        snprintf(t, sizeof(t), "%02x%02x", MAJOR(devt), MINOR(devt));
        snprintf(buf, BDEVT_TEXT, "%-9s", t);
    } else {
        snprintf(buf, BDEVT_TEXT, "%03x:%05x", MAJOR(devt), MINOR(devt));
    }
    return buf;
}

}  // namespace

// Walks the disks with an iterator on the stack, so it needs no allocation. Unlike
// /proc/partitions, it also lists removable disks that cannot have partitions.
void genhd_print_all_partitions()
{
    class_dev_iter iter;
    class_dev_iter_init(&iter, &blk_disk_class, nullptr, &disk_device_kind);
    while (device* dev = class_dev_iter_next(&iter)) {
        gendisk* disk = disk_of_dev(dev);
        if (!disk_capacity(disk) || (disk->flags & DISK_FL_SUPPRESS_PARTITION_INFO))
            continue;
        disk_part_iter piter;
        disk_part_iter_init(&piter, disk, DISK_PITER_INCL_PART0);
        while (disk_part* part = disk_part_iter_next(&piter)) {
            const bool whole = part == &disk->part0;
            char devt[BDEVT_TEXT], name[DISK_NAME_LEN];
            // The line is left open here, and exactly one of the pr_cont calls below ends it.
            // Partitions are indented under their disk, and one without info prints an empty uuid.
            printk("%s%s %10llu %s %s", whole ? "" : "  ", bdevt_text(part_devt(part), devt),
                   (unsigned long long)(part->size >> 1), disk_part_name(disk, part->partno, name),
                   part->info ? part->info->uuid : "");
            if (!whole)
                pr_cont("\n");
            else if (dev->parent && dev->parent->driver)
                pr_cont(" driver: %s\n", dev->parent->driver->name);
            else
                pr_cont(" (driver?)\n");
        }
        disk_part_iter_exit(&piter);
    }
    class_dev_iter_exit(&iter);
}

}  // namespace varnu
