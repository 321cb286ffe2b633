// The "queue" directory of a disk: its attributes and its registration.
//
// Every attribute access holds the queue's sysfs_lock, so it cannot race with an elevator
// switch or with teardown; a dying queue answers -ENOENT. Registration of the directory is
// serialised by sysfs_dir_lock (taken before sysfs_lock).
#include <varnu/blkdev.h>

#include <varnu/backing-dev.h>
#include <varnu/blk-mq.h>
#include <varnu/bug.h>
#include <varnu/elevator.h>
#include <varnu/errno.h>
#include <varnu/genhd.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/lock_guard.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "blk-rq-qos.h"
#include "blk.h"

namespace varnu {

namespace {

// Ties a sysfs attribute to its typed handlers. attr is embedded so that queue_attr_show and
// queue_attr_store can get back from the sysfs_attr pointer to the whole entry. Both handlers run
// with sysfs_lock held on a queue that is not dying; a null handler makes that access fail with
// -EIO.
struct queue_attr {
    sysfs_attr attr;
    ssize_t (*show)(request_queue* q, char* buf);
    ssize_t (*store)(request_queue* q, const char* buf, size_t count);
};

ssize_t show_u32(char* buf, u32 v) { return sysfs_emit(buf, "%u\n", unsigned(v)); }
ssize_t show_u64(char* buf, u64 v) { return sysfs_emit(buf, "%llu\n", (unsigned long long)v); }

// A decimal number: the value, or -EINVAL for a malformed one.
ssize_t parse_ulong(const char* buf, unsigned long* v) { return _kstrtoul(buf, 10, v) ? -EINVAL : 0; }

// Taking the member pointer as a template argument gives each limit its own function with the
// plain show signature, so no per-attribute data is needed.
template <auto Member>
ssize_t show_limit(request_queue* q, char* buf)
{
    return show_u32(buf, u32(q->limits.*Member));
}

template <auto Member>
ssize_t show_limit_bytes(request_queue* q, char* buf)
{
    // Sectors to bytes, so 8 reads as 4096. The value is widened before the shift, as a large
    // 32-bit sector count would otherwise lose its top bits.
    return show_u64(buf, u64(q->limits.*Member) << 9);
}

template <unsigned Flag>
ssize_t show_flag(request_queue* q, char* buf)
{
    return show_u32(buf, queue_flag_test(Flag, q));
}

// Any non-zero number sets the flag. Malformed input is refused before the flag is touched, and
// returning count tells sysfs that the whole write was consumed.
template <unsigned Flag>
ssize_t store_flag(request_queue* q, const char* buf, size_t count)
{
    unsigned long v;
    if (parse_ulong(buf, &v))
        return -EINVAL;
    if (v)
        blk_queue_flag_set(Flag, q);
    else
        blk_queue_flag_clear(Flag, q);
    return ssize_t(count);
}

ssize_t nr_requests_show(request_queue* q, char* buf) { return show_u32(buf, q->nr_requests); }
ssize_t nr_requests_store(request_queue* q, const char* buf, size_t count)
{
    if (!q->mq_ops)
        return -EINVAL;
    unsigned long v;
    if (parse_ulong(buf, &v))
        return -EINVAL;
    // Small values are raised rather than refused: writing 1 asks for 4 requests.
    if (v < 4)
        v = 4;
    int err = blk_mq_set_nr_requests(q, unsigned(v));
    return err ? err : ssize_t(count);
}

// The shift by 2 converts between 4 KiB pages and KiB, so 32 pages read as 128.
ssize_t read_ahead_show(request_queue* q, char* buf) { return show_u32(buf, q->backing_dev_info->ra_pages << 2); }
ssize_t read_ahead_store(request_queue* q, const char* buf, size_t count)
{
    unsigned long v;
    if (parse_ulong(buf, &v))
        return -EINVAL;
    // Rounds down to whole pages: 130 stores 32 pages and reads back as 128.
    q->backing_dev_info->ra_pages = unsigned(v >> 2);
    return ssize_t(count);
}

ssize_t max_hw_sectors_kb_show(request_queue* q, char* buf) { return show_u32(buf, q->limits.max_hw_sectors >> 1); }
ssize_t max_sectors_kb_show(request_queue* q, char* buf) { return show_u32(buf, q->limits.max_sectors >> 1); }
// Accepts 4 KiB up to the tighter of the hardware and device limits, both ends included.
// Out-of-range values are refused, not clamped.
ssize_t max_sectors_kb_store(request_queue* q, const char* buf, size_t count)
{
    unsigned long v;
    if (parse_ulong(buf, &v))
        return -EINVAL;
    u32 hw_kb = q->limits.max_hw_sectors >> 1;
    u32 dev_kb = q->limits.max_dev_sectors >> 1;
    // A limit of 0 means that side sets none, so the other one decides: hardware 512 and device 0
    // give 512. If both are 0 the limit is 0 and every write is refused.
    u32 limit = !dev_kb ? hw_kb : !hw_kb ? dev_kb : min(hw_kb, dev_kb);
    if (v > limit || v < 4)
        return -EINVAL;
    // The two fields describe the same size in different units; with interrupts off, no interrupt
    // handler on this processor sees one changed without the other.
    irq_save_guard irq;
    q->limits.max_sectors = u32(v << 1);
    // KiB to 4 KiB pages: 512 KiB becomes 1024 sectors above and 128 pages here.
    q->backing_dev_info->io_pages = unsigned(v >> 2);
    return ssize_t(count);
}

ssize_t lbs_show(request_queue* q, char* buf) { return show_u32(buf, queue_lbs(q)); }

ssize_t discard_max_store(request_queue* q, const char* buf, size_t count)
{
    u64 v;
    if (kstrtoull(buf, 10, &v))
        return -EINVAL;
    // The mask test finds a remainder for a power-of-two granularity: with 4096, 6144 leaves 2048
    // and is refused, while 8192 passes and becomes 16 sectors.
    if (v & u64(q->limits.discard_granularity - 1))
        return -EINVAL;
    u64 sectors = v >> 9;
    // Too large a value is clamped to the hardware limit, not refused. The minimum is taken in 64
    // bits, before narrowing, so a huge request cannot wrap to a small one.
    q->limits.max_discard_sectors = u32(min(sectors, u64(q->limits.max_hw_discard_sectors)));
    return ssize_t(count);
}

// Serves attributes that are always 0 here: discard_zeroes_data and nr_zones.
ssize_t zero_show(request_queue*, char* buf) { return show_u32(buf, 0); }

// The queue flag has the opposite sense of the attribute, so both show and store invert it.
ssize_t rotational_show(request_queue* q, char* buf) { return show_u32(buf, !queue_flag_test(QF_NONROT, q)); }
ssize_t rotational_store(request_queue* q, const char* buf, size_t count)
{
    unsigned long v;
    if (parse_ulong(buf, &v))
        return -EINVAL;
    if (v)
        blk_queue_flag_clear(QF_NONROT, q);
    else
        blk_queue_flag_set(QF_NONROT, q);
    return ssize_t(count);
}

ssize_t zoned_show(request_queue* q, char* buf)
{
    switch (q->limits.zoned) {
    case ZONED_HOST_AWARE:
        return sysfs_emit(buf, "host-aware\n");
    case ZONED_HOST_MANAGED:
        return sysfs_emit(buf, "host-managed\n");
    default:
        return sysfs_emit(buf, "none\n");
    }
}

ssize_t nomerges_show(request_queue* q, char* buf)
{
    // Reads 2 with QF_NOMERGES set, 1 with QF_NOXMERGES set and 0 with neither, matching what the
    // store accepts.
    return show_u32(buf, (queue_nomerges(q) << 1) | queue_noxmerges(q));
}
ssize_t nomerges_store(request_queue* q, const char* buf, size_t count)
{
    unsigned long v;
    if (parse_ulong(buf, &v))
        return -EINVAL;
    // Both flags are cleared first so that a store leaves at most one of them set, whatever was
    // there before.
    blk_queue_flag_clear(QF_NOMERGES, q);
    blk_queue_flag_clear(QF_NOXMERGES, q);
    // Only 2 selects QF_NOMERGES; any other non-zero number, 3 included, counts as 1.
    if (v == 2)
        blk_queue_flag_set(QF_NOMERGES, q);
    else if (v)
        blk_queue_flag_set(QF_NOXMERGES, q);
    return ssize_t(count);
}

ssize_t rq_affinity_show(request_queue* q, char* buf)
{
    // Gives 0 without QF_SAME_COMP, 1 with it alone and 2 with both flags; QF_SAME_FORCE alone
    // still reads 0.
    return show_u32(buf, u32(queue_flag_test(QF_SAME_COMP, q)) << u32(queue_flag_test(QF_SAME_FORCE, q)));
}
// One processor: completions always run where the request was submitted.
ssize_t rq_affinity_store(request_queue*, const char*, size_t) { return -EINVAL; }

ssize_t io_poll_store(request_queue* q, const char* buf, size_t count)
{
    blk_mq_tag_set* set = q->tag_set;
    // nr_maps is checked before the poll map is looked at. Without poll queues every write is
    // refused, even one that would turn polling off.
    if (!set || set->nr_maps <= MQ_TYPE_POLL || !set->map[MQ_TYPE_POLL].nr_queues)
        return -EINVAL;
    return store_flag<QF_POLL>(q, buf, count);
}

ssize_t write_cache_show(request_queue* q, char* buf)
{
    return sysfs_emit(buf, queue_flag_test(QF_WC, q) ? "write back\n" : "write through\n");
}
ssize_t write_cache_store(request_queue* q, const char* buf, size_t count)
{
    // Only the prefix is compared, so the newline that usually ends a sysfs write does no harm.
    // "none" is accepted as another word for write through.
    if (!strncmp(buf, "write back", 10))
        blk_queue_flag_set(QF_WC, q);
    else if (!strncmp(buf, "write through", 13) || !strncmp(buf, "none", 4))
        blk_queue_flag_clear(QF_WC, q);
    else
        return -EINVAL;
    return ssize_t(count);
}

// Walks the queue's chain of hooks and returns the first with this id, or null.
rq_qos* find_rq_qos(request_queue* q, int id)
{
    for (rq_qos* r = q->rq_qos; r; r = r->next)
        if (r->id == id)
            return r;
    return nullptr;
}

// No write-back throttling policy is built in: without its hook there is nothing to show
// or set.
ssize_t wbt_lat_show(request_queue* q, char*)
{
    return find_rq_qos(q, RQ_QOS_WBT) ? -EOPNOTSUPP : -EINVAL;
}
ssize_t wbt_lat_store(request_queue* q, const char* buf, size_t count)
{
    s64 v;
    // Input is validated before the hook is looked for: -1 is the lowest number accepted. Either
    // way the result is an error and nothing is stored.
    if (kstrtoll(buf, 10, &v) || v < -1)
        return -EINVAL;
    return find_rq_qos(q, RQ_QOS_WBT) ? -EOPNOTSUPP : -EINVAL;
}

ssize_t poll_delay_show(request_queue* q, char* buf)
{
    // -1 is a marker rather than a time, so it is shown as it stands; other values are converted
    // from nanoseconds to microseconds.
    if (q->poll_nsec == -1)
        return sysfs_emit(buf, "-1\n");
    return sysfs_emit(buf, "%d\n", q->poll_nsec / 1000);
}
ssize_t poll_delay_store(request_queue* q, const char* buf, size_t count)
{
    // A delay only makes sense for a driver that can poll.
    if (!q->mq_ops || !q->mq_ops->poll)
        return -EINVAL;
    int v;
    if (kstrtoint(buf, 10, &v))
        return -EINVAL;
    // The marker is stored unscaled; a delay is scaled, so 50 becomes 50000 ns. Other negative
    // numbers are refused.
    if (v == -1)
        q->poll_nsec = -1;
    else if (v < 0)
        return -EINVAL;
    else
        q->poll_nsec = v * 1000;
    return ssize_t(count);
}

ssize_t io_timeout_show(request_queue* q, char* buf) { return show_u32(buf, jiffies_to_msecs(q->rq_timeout)); }
ssize_t io_timeout_store(request_queue* q, const char* buf, size_t count)
{
    unsigned v;
    // A zero timeout is refused. The value is kept in jiffies, so what is read back has only that
    // precision.
    if (kstrtouint(buf, 10, &v) || !v)
        return -EINVAL;
    blk_queue_rq_timeout(q, u32(__msecs_to_jiffies(v)));
    return ssize_t(count);
}

// The null store handler backs up the 0444 mode: a write that still gets through ends with -EIO in
// queue_attr_store.
#define QUEUE_RO(var, text, fn) queue_attr var = {{text, 0444}, fn, nullptr}
#define QUEUE_RW(var, text, show, store) queue_attr var = {{text, 0644}, show, store}

QUEUE_RW(a_nr_requests, "nr_requests", nr_requests_show, nr_requests_store);
QUEUE_RW(a_read_ahead, "read_ahead_kb", read_ahead_show, read_ahead_store);
QUEUE_RO(a_max_hw_sectors_kb, "max_hw_sectors_kb", max_hw_sectors_kb_show);
QUEUE_RW(a_max_sectors_kb, "max_sectors_kb", max_sectors_kb_show, max_sectors_kb_store);
QUEUE_RO(a_max_segments, "max_segments", show_limit<&queue_limits::max_segments>);
QUEUE_RO(a_max_discard_segments, "max_discard_segments", show_limit<&queue_limits::max_discard_segments>);
QUEUE_RO(a_max_integrity_segments, "max_integrity_segments", show_limit<&queue_limits::max_integrity_segments>);
QUEUE_RO(a_max_segment_size, "max_segment_size", show_limit<&queue_limits::max_segment_size>);
QUEUE_RW(a_scheduler, "scheduler", elv_iosched_show, elv_iosched_store);
QUEUE_RO(a_hw_sector_size, "hw_sector_size", lbs_show);
QUEUE_RO(a_logical_block_size, "logical_block_size", lbs_show);
QUEUE_RO(a_physical_block_size, "physical_block_size", show_limit<&queue_limits::physical_block_size>);
QUEUE_RO(a_chunk_sectors, "chunk_sectors", show_limit<&queue_limits::chunk_sectors>);
QUEUE_RO(a_io_min, "minimum_io_size", show_limit<&queue_limits::io_min>);
QUEUE_RO(a_io_opt, "optimal_io_size", show_limit<&queue_limits::io_opt>);
QUEUE_RO(a_discard_granularity, "discard_granularity", show_limit<&queue_limits::discard_granularity>);
QUEUE_RW(a_discard_max, "discard_max_bytes", show_limit_bytes<&queue_limits::max_discard_sectors>, discard_max_store);
QUEUE_RO(a_discard_max_hw, "discard_max_hw_bytes", show_limit_bytes<&queue_limits::max_hw_discard_sectors>);
QUEUE_RO(a_discard_zeroes_data, "discard_zeroes_data", zero_show);
QUEUE_RO(a_write_same_max, "write_same_max_bytes", show_limit_bytes<&queue_limits::max_write_same_sectors>);
QUEUE_RO(a_write_zeroes_max, "write_zeroes_max_bytes", show_limit_bytes<&queue_limits::max_write_zeroes_sectors>);
QUEUE_RW(a_rotational, "rotational", rotational_show, rotational_store);
QUEUE_RO(a_zoned, "zoned", zoned_show);
QUEUE_RO(a_nr_zones, "nr_zones", zero_show);
QUEUE_RW(a_nomerges, "nomerges", nomerges_show, nomerges_store);
QUEUE_RW(a_rq_affinity, "rq_affinity", rq_affinity_show, rq_affinity_store);
QUEUE_RW(a_iostats, "iostats", show_flag<QF_IO_STAT>, store_flag<QF_IO_STAT>);
QUEUE_RW(a_add_random, "add_random", show_flag<QF_ADD_RANDOM>, store_flag<QF_ADD_RANDOM>);
QUEUE_RW(a_io_poll, "io_poll", show_flag<QF_POLL>, io_poll_store);
QUEUE_RW(a_write_cache, "write_cache", write_cache_show, write_cache_store);
QUEUE_RO(a_fua, "fua", show_flag<QF_FUA>);
QUEUE_RO(a_dax, "dax", show_flag<QF_DAX>);
QUEUE_RW(a_wbt_lat, "wbt_lat_usec", wbt_lat_show, wbt_lat_store);
QUEUE_RW(a_poll_delay, "io_poll_delay", poll_delay_show, poll_delay_store);
QUEUE_RW(a_io_timeout, "io_timeout", io_timeout_show, io_timeout_store);

// The attributes that the group creates, ended by null. A new attribute must be added here as well
// as defined above, and must be embedded in a queue_attr, because the show and store dispatchers
// convert the pointer back to one.
sysfs_attr* queue_attrs[] = {
    &a_nr_requests.attr, &a_read_ahead.attr, &a_max_hw_sectors_kb.attr, &a_max_sectors_kb.attr,
    &a_max_segments.attr, &a_max_discard_segments.attr, &a_max_integrity_segments.attr,
    &a_max_segment_size.attr, &a_scheduler.attr, &a_hw_sector_size.attr, &a_logical_block_size.attr,
    &a_physical_block_size.attr, &a_chunk_sectors.attr, &a_io_min.attr, &a_io_opt.attr,
    &a_discard_granularity.attr, &a_discard_max.attr, &a_discard_max_hw.attr,
    &a_discard_zeroes_data.attr, &a_write_same_max.attr, &a_write_zeroes_max.attr,
    &a_rotational.attr, &a_zoned.attr, &a_nr_zones.attr, &a_nomerges.attr, &a_rq_affinity.attr,
    &a_iostats.attr, &a_add_random.attr, &a_io_poll.attr, &a_write_cache.attr, &a_fua.attr,
    &a_dax.attr, &a_wbt_lat.attr, &a_poll_delay.attr, &a_io_timeout.attr, nullptr,
};

// A mode of 0 leaves the file out of the directory: io_timeout appears only if the driver has a
// timeout handler.
umode_t queue_attr_visible(kobject* kobj, sysfs_attr* attr, int)
{
    request_queue* q = container_of(kobj, &request_queue::kobj);
    if (attr == &a_io_timeout.attr && (!q->mq_ops || !q->mq_ops->timeout))
        return 0;
    return attr->mode;
}

const sysfs_attr_group queue_attr_group = {nullptr, queue_attr_visible, nullptr, queue_attrs, nullptr};

ssize_t queue_attr_show(kobject* kobj, sysfs_attr* attr, char* buf)
{
    auto* entry = container_of(attr, &queue_attr::attr);
    request_queue* q = container_of(kobj, &request_queue::kobj);
    if (!entry->show)
        return -EIO;
    mutex_guard g(&q->sysfs_lock);
    // Tested with the lock held, since the queue may have started dying while this access waited
    // for it.
    if (queue_dying(q))
        return -ENOENT;
    return entry->show(q, buf);
}

ssize_t queue_attr_store(kobject* kobj, sysfs_attr* attr, const char* buf, size_t count)
{
    auto* entry = container_of(attr, &queue_attr::attr);
    request_queue* q = container_of(kobj, &request_queue::kobj);
    if (!entry->store)
        return -EIO;
    mutex_guard g(&q->sysfs_lock);
    if (queue_dying(q))
        return -ENOENT;
    // The handler's result goes back unchanged: the count consumed or a negative error.
    return entry->store(q, buf, count);
}

const sysfs_ops queue_sysfs_ops = {queue_attr_show, queue_attr_store};

}  // namespace

// Routes every attribute access below the queue's kobject through the two dispatchers, and names
// the release function run when its last reference is dropped.
const ktype blk_queue_ktype = {blk_queue_release, &queue_sysfs_ops, nullptr, nullptr, nullptr, nullptr, nullptr};

// Builds the directory from the outside in: the queue's kobject, its attributes, the multiqueue
// entries, then the elevator. Only then is the queue marked registered and announced. A failure of
// the kobject, the attribute group or the elevator undoes the steps before it and returns the
// error.
int blk_register_queue(gendisk* disk)
{
    request_queue* q = disk->queue;
    device* dev = disk_dev(disk);
    if (WARN_ON(!q))
        return -ENXIO;
    // Only warns; registration still goes on.
    WARN_ONCE(queue_flag_test(QF_REGISTERED, q), "%s is registering an already registered queue\n",
              kobject_name(&dev->kobj));
    // Done at the first registration only: QF_INIT_DONE stays set, so a later one does not switch
    // the usage counter again.
    if (!queue_flag_test(QF_INIT_DONE, q)) {
        blk_queue_flag_set(QF_INIT_DONE, q);
        percpu_ref_switch_to_percpu(&q->usage_counter);
    }
    // Held until return. The sysfs_lock guard below is declared later and therefore released
    // first, which keeps the lock order.
    mutex_guard dir(&q->sysfs_dir_lock);
    // The reference taken on the device lasts as long as the registration: blk_unregister_queue
    // drops it, as does each error path here.
    int ret = kobject_add(&q->kobj, kobject_get(&dev->kobj), "%s", "queue");
    if (ret) {
        kobject_put(&dev->kobj);
        return ret;
    }
    ret = sysfs_create_group(&q->kobj, &queue_attr_group);
    if (ret) {
        // Takes the directory away without dropping the queue's own reference, as the queue
        // outlives a failed registration.
        kobject_del(&q->kobj);
        kobject_put(&dev->kobj);
        return ret;
    }
    // The result is ignored on purpose: registration carries on without these entries.
    if (q->mq_ops)
        (void)blk_mq_sysfs_register_dev(dev, q);
    mutex_guard g(&q->sysfs_lock);
    if (q->elevator) {
        ret = elv_register_queue(q, false);
        if (ret) {
            if (q->mq_ops)
                blk_mq_sysfs_unregister_dev(dev, q);
            kobject_del(&q->kobj);
            kobject_put(&dev->kobj);
            return ret;
        }
    }
    // Set only once nothing can fail any more, because blk_unregister_queue takes this flag as the
    // sign that there is something to undo.
    blk_queue_flag_set(QF_REGISTERED, q);
    // Needs q->td, so throttling must have been set up before registration. It picks latency
    // defaults by whether the disk is rotational and, for a multiqueue driver, turns on statistics
    // accounting.
    blk_throttle_register_queue(q);
    (void)kobject_uevent(&q->kobj, UEVENT_ADD);
    // Sent after the queue's own event, so listeners hear of the parent before the elevator below
    // it.
    if (q->elevator)
        (void)kobject_uevent(&q->elevator->kobj, UEVENT_ADD);
    return 0;
}

// Does nothing for a queue that was never fully registered, so it may follow a failed
// blk_register_queue or be called twice in a row.
void blk_unregister_queue(gendisk* disk)
{
    request_queue* q = disk->queue;
    if (WARN_ON(!q))
        return;
    if (!queue_flag_test(QF_REGISTERED, q))
        return;
    {
        // A short section of its own: sysfs_dir_lock comes before sysfs_lock in the order, so this
        // lock has to be dropped before that one is taken.
        mutex_guard g(&q->sysfs_lock);
        blk_queue_flag_clear(QF_REGISTERED, q);
    }
    device* dev = disk_dev(disk);
    {
        mutex_guard dir(&q->sysfs_dir_lock);
        if (q->mq_ops)
            blk_mq_sysfs_unregister_dev(dev, q);
        (void)kobject_uevent(&q->kobj, UEVENT_REMOVE);
        // Called without sysfs_lock. Removing sysfs files waits for accesses in progress, and
        // those take sysfs_lock themselves, so holding it here could deadlock.
        kobject_del(&q->kobj);
        mutex_guard g(&q->sysfs_lock);
        if (q->elevator)
            elv_unregister_queue(q);
    }
    // Drops the device reference taken in blk_register_queue, after everything below the device is
    // gone.
    kobject_put(&dev->kobj);
}

}  // namespace varnu
