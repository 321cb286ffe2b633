// Disks announced over the test RAM disk, with tables written by sfdisk and sgdisk: the scan
// line and the partition names ("p" after a name ending in a digit), /proc/partitions, the
// partitions' uevents, and BLKPG's checks of the extent it is given (a bad extent is refused
// before any overlap is looked for) with adding, resizing and deleting partitions; and additions
// that run out of memory at each step, taken down without a crash or a leak.
#include <host_hooks.h>
#include <host_sysfs.h>
#include <host_uevent.h>

#include <uapi/varnu/blkdev.h>
#include <varnu/initramfs.h>
#include <varnu/blk-cgroup.h>
#include <varnu/blk-mq.h>
#include <varnu/iocontext.h>
#include <varnu/device.h>
#include <varnu/interrupt.h>
#include <varnu/jiffies.h>
#include <varnu/ktl/limits.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/timer.h>
#include <varnu/vmalloc.h>
#include <varnu/workqueue.h>

#include "../../../block/blk-throttle.h"
#include "../../../block/blk.h"
#include "../../../block/disk_internal.h"
#include "../../../mm/vmalloc_internal.h"
#include "../../kernel/block/test_ramdisk.h"
#include "../bdev/bdev_setup.h"
#include "../bdi/bdi_setup.h"
#include "../disks/image_disk.h"
#include "../seq_text.h"

namespace disktest {
namespace {

using namespace varnu;
using namespace varnu::test_ramdisk;

// The block layer's start-up, once per binary: its caches outlive a case, as they outlive a
// disk in the kernel.
bool block_setup()
{
    if (!varnu::test::bdi_host_setup())
        return false;
    // Each queue's throttling data keeps per-CPU latency buckets.
    alignas(4096) static char percpu_unit[8 * 4096];
    percpu_test_setup(percpu_unit);
    host::pages_boot(host::ARENA_PAGES, true);
    (void)host::vmalloc_boot_once();
    jiffies = 100000;
    timer_wheel_boot_init();
    block_init_bio();
    block_bounce_limits_init();
    block_softirq_init();
    blk_mq_cpuhp_init();
    // The I/O contexts' cache and the cgroup side with its throttling policy, whose data
    // every queue gets.
    if (block_ioc_cache_init() || blkcg_init() || throttle_init())
        return false;
    // The block devices' records, which the scan at a disk's addition opens.
    if (!varnu::test::bdev_host_setup())
        return false;
    // The disk class, the number map and the core's queue cache and workqueue.
    return genhd_device_init() == 0;
}

// Everything deferred runs: work items, the block softirq, RCU.
void settle()
{
    for (int i = 0; i < 8; i++) {
        workqueue_host_run_pending();
        softirq_run_pending();
    }
    rcu_barrier();
}

// The events raised while the tap is set, as their environments.
std::vector<std::vector<std::string>>* uevents;

void record_uevent(char* const argv[], char* const envp[])
{
    std::vector<std::string> env;
    for (int i = 0; envp[i]; i++)
        env.push_back(envp[i]);
    uevents->push_back(env);
}

// A disk of the block class over a RAM disk that holds `image`: announced as a driver does
// (a major of its own, the disk record from disk allocation), removed with the case.
struct Announced : ::testing::Test {
    std::vector<char> mem;
    ramdisk* rd = nullptr;
    gendisk* disk = nullptr;
    gendisk* driver_record = nullptr;  // the RAM disk's own, unannounced record
    block_device* whole = nullptr;
    int major = 0;
    std::string log;
    std::optional<host::console_capture> capture;
    std::vector<std::vector<std::string>> uevent_log;

    void SetUp() override
    {
        static const bool ready = block_setup();
        ASSERT_TRUE(ready);
        uevents = &uevent_log;
        host::uevent_helper_tap = record_uevent;
        capture.emplace(&log);
    }

    void TearDown() override
    {
        host::alloc_fail_after = -1;
        retire();
        host::uevent_helper_tap = nullptr;
        uevents = nullptr;
        capture.reset();
    }

    // Takes the disk down as its driver does, and frees the RAM disk under it.
    void retire()
    {
        if (whole)
            blkdev_put(whole, BLK_OPEN_READ | BLK_OPEN_WRITE);
        whole = nullptr;
        if (disk) {
            del_gendisk(disk);
            // The registered queue's usage count went per-CPU: its freeze completes after a
            // grace period, which runs here before the clean-up waits for it.
            blk_freeze_queue_start(rd->queue);
            settle();
            blk_cleanup_queue(rd->queue);
            // However far its addition got, the disk holds the queue reference its release drops.
            EXPECT_GE(atomic_read(&rd->queue->kobj.kref.refcount), 1);
            put_disk(disk);
            settle();
            blk_mq_free_tag_set(&rd->set);
            driver_record->queue = nullptr;
            put_disk(driver_record);
            kfree(rd);
        }
        disk = nullptr;
        rd = nullptr;
        if (major > 0)
            unregister_blkdev(unsigned(major), "rdt");
        major = 0;
        settle();
    }

    // Set before announce: the disk's driver operations (the RAM disk's when none) and events.
    const block_device_operations* fops = nullptr;
    u16 events = 0, event_flags = 0;

    void announce(const std::vector<u8>& image, const char* name)
    {
        prepare(image, name);
        device_add_disk(nullptr, disk, nullptr);
        settle();
        whole = bdget_disk(disk, 0);
        ASSERT_NE(whole, nullptr);
        ASSERT_EQ(blkdev_get(whole, BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr), 0);
    }

    // Everything a driver does before it adds its disk (of `minors` numbers of its major).
    void prepare(const std::vector<u8>& image, const char* name, int minors = 16, int flags = 0)
    {
        mem.assign(image.begin(), image.end());
        rd = ramdisk_create(mem.data(), mem.size(), {}, name);
        ASSERT_FALSE(IS_ERR(rd));
        major = register_blkdev(0, "rdt");
        ASSERT_GT(major, 0);
        disk = alloc_disk(minors);
        ASSERT_NE(disk, nullptr);
        disk->flags |= flags;
        driver_record = rd->disk;
        disk->major = major;
        disk->first_minor = 0;
        ::snprintf(disk->disk_name, DISK_NAME_LEN, "%s", name);
        disk->fops = fops ? fops : driver_record->fops;
        disk->events = events;
        disk->event_flags = event_flags;
        disk->queue = rd->queue;
        disk->private_data = rd;
        disk_set_capacity(disk, mem.size() >> 9);
        rd->disk = disk;
    }

    static std::string show(const seq_operations& ops) { return varnu::test::seq_text(ops); }

    const std::vector<std::vector<std::string>>& events_seen() const { return uevent_log; }

    // The environment of the "add" event of device `name`.
    std::vector<std::string> add_event(const std::string& name) const
    {
        for (const auto& env : uevent_log)
            if (std::find(env.begin(), env.end(), "ACTION=add") != env.end() &&
                std::find(env.begin(), env.end(), "DEVNAME=" + name) != env.end())
                return env;
        return {};
    }

    int blkpg(int op, int pno, long long start, long long length)
    {
        blkpg_partition_record p{};
        p.start = start;
        p.length = length;
        p.pno = pno;
        blkpg_arg_record a{};
        a.op = op;
        a.data = &p;
        return blkdev_ioctl(whole, BLK_OPEN_READ | BLK_OPEN_WRITE, BLKPG, reinterpret_cast<unsigned long>(&a));
    }
};

bool has(const std::vector<std::string>& env, const std::string& var)
{
    return std::find(env.begin(), env.end(), var) != env.end();
}

// Two primaries, an extended partition at 8192 (16384 sectors) and two logical ones in it;
// 24576..32767 stay free.
const char* const MBR_SCRIPT =
    "label: dos\\nunit: sectors\\n\\n"
    "start=2048, size=4096, type=83\\n"
    "start=6144, size=2048, type=83\\n"
    "start=8192, size=16384, type=5\\n"
    "start=10240, size=2048, type=83\\n"
    "start=14336, size=4096, type=82\\n";

TEST_F(Announced, AnMbrDiskListsItsPartitionsAndRaisesTheirEvents)
{
    std::vector<tool_part> listing;
    announce(sfdisk_image(16 << 20, MBR_SCRIPT, &listing), "rdt");
    EXPECT_NE(log.find(" rdt: rdt1 rdt2 rdt3 < rdt5 rdt6 >\n"), std::string::npos) << log;

    // The extended partition's entry covers its own table only: 1 KiB.
    char want[1024];
    ::snprintf(want, sizeof(want),
             "major minor  #blocks  name\n\n"
             "%4d  %7d %10llu %s\n%4d  %7d %10llu %s\n%4d  %7d %10llu %s\n%4d  %7d %10llu %s\n"
             "%4d  %7d %10llu %s\n%4d  %7d %10llu %s\n",
             major, 0, 16384ull, "rdt", major, 1, 2048ull, "rdt1", major, 2, 1024ull, "rdt2", major, 3, 1ull,
             "rdt3", major, 5, 1024ull, "rdt5", major, 6, 2048ull, "rdt6");
    EXPECT_EQ(show(partitions_seq_ops), want);
    ASSERT_EQ(listing.size(), 5u);

    // The disk's event comes before its partitions', each partition's names its number.
    std::vector<std::string> d = add_event("rdt"), p5 = add_event("rdt5");
    EXPECT_TRUE(has(d, "DEVTYPE=disk")) << testing::PrintToString(d);
    EXPECT_TRUE(has(p5, "DEVTYPE=partition")) << testing::PrintToString(p5);
    EXPECT_TRUE(has(p5, "PARTN=5")) << testing::PrintToString(p5);
    EXPECT_TRUE(has(p5, "MINOR=5")) << testing::PrintToString(p5);

    // Every disk and partition has a statistics line.
    std::string stats = show(diskstats_seq_ops);
    for (const char* name : {" rdt ", " rdt1 ", " rdt6 "})
        EXPECT_NE(stats.find(name), std::string::npos) << name << "\n" << stats;
}

TEST_F(Announced, ANameEndingInADigitTakesAPBeforeThePartitionNumber)
{
    announce(sgdisk_image(8 << 20, "-o -n 1:2048:+1M -c 1:boot -n 2:0:+2M -c 2:rootfs", {}, nullptr),
             "rdt0");
    // The devices are rdt0p1 and rdt0p2; the scan line gives only "p" and the number.
    EXPECT_NE(log.find(" rdt0: p1 p2\n"), std::string::npos) << log;
    std::vector<std::string> p1 = add_event("rdt0p1");
    EXPECT_TRUE(has(p1, "PARTN=1")) << testing::PrintToString(p1);
    EXPECT_TRUE(has(p1, "PARTNAME=boot")) << testing::PrintToString(p1);
    // Below the disk's minors a number is given whether the partition exists or not.
    EXPECT_EQ(blk_lookup_devt("rdt0", 2), MKDEV(unsigned(major), 2u));
    EXPECT_EQ(blk_lookup_devt("rdt0", 3), MKDEV(unsigned(major), 3u));
    EXPECT_EQ(blk_lookup_devt("rdt", 1), 0u);
}

TEST_F(Announced, BlkpgRefusesABadExtentBeforeLookingForOverlaps)
{
    announce(sfdisk_image(16 << 20, MBR_SCRIPT, nullptr), "rdt");
    constexpr long long S = 512;
    constexpr long long MAX = ktl::numeric_limits<long long>::max();
    // Each extent reaches partition 1 (sectors 2048..6143) once its sector counts wrap, or
    // lands far past the disk's end; none of them may get to the overlap test.
    struct bad_extent {
        long long start, length;
    } const bad[] = {
        {2100 * S, 0},                 // empty, inside partition 1
        {3000 * S, -S},                // negative length
        {-8 * S, 16 * S},              // negative start
        {4096 * S, MAX - 4096 * S + S}, // the end overflows
    };
    for (const bad_extent& e : bad)
        EXPECT_EQ(blkpg(BLKPG_ADD_PARTITION, 7, e.start, e.length), -EINVAL) << e.start << "+" << e.length;
    // Partition 6 is the last: shrunk to nothing or grown past every end, it meets no other.
    for (long long length : {0ll, -S, MAX - 14336 * S + S})
        EXPECT_EQ(blkpg(BLKPG_RESIZE_PARTITION, 6, 14336 * S, length), -EINVAL) << length;
    disk_part* p6 = disk_get_part(disk, 6);
    ASSERT_NE(p6, nullptr);
    EXPECT_EQ(p6->size, 4096u);
    disk_put_part(p6);
    disk_part* none = disk_get_part(disk, 7);
    EXPECT_EQ(none, nullptr);
    disk_put_part(none);

    // Good extents: a free range is added, an overlapping one is busy, the new partition grows
    // into free space but not over another, and goes again.
    EXPECT_EQ(blkpg(BLKPG_ADD_PARTITION, 7, 24576 * S, 2048 * S), 0);
    EXPECT_EQ(blkpg(BLKPG_ADD_PARTITION, 8, 26000 * S, 2048 * S), -EBUSY);
    EXPECT_EQ(blkpg(BLKPG_ADD_PARTITION, 7, 30000 * S, 1024 * S), -EBUSY);
    EXPECT_EQ(blkpg(BLKPG_RESIZE_PARTITION, 7, 24576 * S, 4096 * S), 0);
    EXPECT_EQ(blkpg(BLKPG_RESIZE_PARTITION, 7, 24577 * S, 4096 * S), -EINVAL);
    EXPECT_EQ(blkpg(BLKPG_RESIZE_PARTITION, 2, 6144 * S, 4096 * S), -EBUSY);
    disk_part* p7 = disk_get_part(disk, 7);
    ASSERT_NE(p7, nullptr);
    EXPECT_EQ(p7->start, 24576u);
    EXPECT_EQ(p7->size, 4096u);
    disk_put_part(p7);
    EXPECT_NE(show(partitions_seq_ops).find("    2048 rdt7\n"), std::string::npos);
    EXPECT_EQ(blkpg(BLKPG_DEL_PARTITION, 7, 0, 0), 0);
    EXPECT_EQ(blkpg(BLKPG_DEL_PARTITION, 7, 0, 0), -ENXIO);
    EXPECT_EQ(show(partitions_seq_ops).find("rdt7"), std::string::npos);
}

// The root names that need a disk, over a GPT disk whose second partition has a known
// identity, and the listing printed when no root could be mounted.
TEST_F(Announced, RootNamesFindPartitionsByIdentityLabelAndName)
{
    announce(sgdisk_image(8 << 20,
                          "-o -n 1:2048:+1M -c 1:boot -n 2:0:+2M -c 2:rootfs "
                          "-u 2:0a1b2c3d-4e5f-6789-abcd-ef0123456789 -n 3:0:+1M -c 3:data",
                          {}, nullptr),
             "rdt0");
    const varnu::dev_t d = MKDEV(unsigned(major), 0u);
    struct {
        const char* name;
        varnu::dev_t want;
    } const cases[] = {
        {"PARTUUID=0a1b2c3d-4e5f-6789-abcd-ef0123456789", d + 2},
        {"PARTUUID=0A1B2C3D-4E5F-6789-ABCD-EF0123456789", d + 2},  // case is not significant
        {"PARTUUID=0a1b2c3d", d + 2},                               // a prefix is enough
        {"PARTUUID=0a1b2c3d-4e5f-6789-abcd-ef0123456789/PARTNROFF=1", d + 3},
        {"PARTUUID=0a1b2c3d-4e5f-6789-abcd-ef0123456789/PARTNROFF=-1", d + 1},
        {"PARTUUID=0a1b2c3d-4e5f-6789-abcd-ef0123456789/PARTNROFF=5", 0},  // no partition 7
        {"PARTUUID=ffffffff", 0},
        {"PARTLABEL=rootfs", d + 2},
        {"PARTLABEL=data", d + 3},
        {"PARTLABEL=root", 0},  // labels match whole
        {"/dev/rdt0p3", d + 3},
        {"/dev/rdt0", d},
        {"/dev/rdt0p0", 0},  // a partition number never starts with 0
        {"rdt0p1", 0},       // neither under /dev/ nor a number
    };
    for (const auto& c : cases)
        EXPECT_EQ(name_to_dev_t(c.name), c.want) << c.name;

    log.clear();
    genhd_print_all_partitions();
    // Both parts of the numbers fit a byte: "MMmm" in 9 columns, as root= takes them.
    ASSERT_LE(major, 0xff);
    char want[512];
    ::snprintf(want, sizeof(want),
               "%02x00            8192 rdt0  (driver?)\n"
               "  %02x01            1024 rdt0p1 ",
               major, major);
    EXPECT_EQ(log.rfind(want, 0), 0u) << log;
    EXPECT_NE(log.find("02            2048 rdt0p2 0a1b2c3d-4e5f-6789-abcd-ef0123456789\n"), std::string::npos) << log;
}

// The ioctls of sizes, the read-only flag, discard and zeroing (their refusals: a zeroing
// that passes waits for its bio, which a host test cannot) and the rescan, on the whole disk
// and on a partition.
TEST_F(Announced, SizeReadOnlyZeroingAndRescanIoctls)
{
    announce(sfdisk_image(16 << 20, MBR_SCRIPT, nullptr), "rdt");
    const u32 rw = BLK_OPEN_READ | BLK_OPEN_WRITE;
    auto call = [](block_device* b, u32 mode, unsigned cmd, void* arg) {
        return blkdev_ioctl(b, mode, cmd, reinterpret_cast<unsigned long>(arg));
    };
    block_device* part = bdget_disk(disk, 1);
    ASSERT_NE(part, nullptr);
    ASSERT_EQ(blkdev_get(part, rw, nullptr), 0);

    u64 bytes = 0;
    EXPECT_EQ(call(whole, rw, BLKGETSIZE64, &bytes), 0);
    EXPECT_EQ(bytes, 16u << 20);
    EXPECT_EQ(call(part, rw, BLKGETSIZE64, &bytes), 0);
    EXPECT_EQ(bytes, 4096u * 512);

    int ro = 1, got = -1;
    EXPECT_EQ(call(part, rw, BLKROSET, &ro), 0);
    EXPECT_EQ(call(part, rw, BLKROGET, &got), 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(call(whole, rw, BLKROGET, &got), 0);
    EXPECT_EQ(got, 0);  // the partition's flag is its own
    ro = 0;
    EXPECT_EQ(call(part, rw, BLKROSET, &ro), 0);

    // The RAM disk has no discard; zeroing needs whole sectors inside the device and a writer.
    u64 range[2] = {0, 4096};
    EXPECT_EQ(call(whole, rw, BLKDISCARD, range), -EOPNOTSUPP);
    EXPECT_EQ(call(whole, BLK_OPEN_READ, BLKZEROOUT, range), -EBADF);
    struct {
        u64 start, len;
    } const bad[] = {{1, 512}, {0, 511}, {0, 0}, {(16u << 20) - 512, 1024}, {0, (16u << 20) + 512},
                     {512, ~u64(0) - 511}};
    for (const auto& b : bad) {
        range[0] = b.start;
        range[1] = b.len;
        EXPECT_EQ(call(whole, rw, BLKZEROOUT, range), -EINVAL) << b.start << "+" << b.len;
    }

    // A partition added by hand goes at the rescan, which waits until no partition is open.
    long long S = 512;
    blkpg_partition_record p{};
    p.start = 24576 * S;
    p.length = 2048 * S;
    p.pno = 7;
    blkpg_arg_record a{};
    a.op = BLKPG_ADD_PARTITION;
    a.data = &p;
    ASSERT_EQ(call(whole, rw, BLKPG, &a), 0);
    EXPECT_EQ(call(whole, rw, BLKRRPART, nullptr), -EBUSY);
    EXPECT_EQ(call(part, rw, BLKRRPART, nullptr), -EINVAL);  // only the whole disk rescans
    blkdev_put(part, rw);
    settle();
    EXPECT_EQ(call(whole, rw, BLKRRPART, nullptr), 0);
    disk_part* p7 = disk_get_part(disk, 7);
    EXPECT_EQ(p7, nullptr);
    disk_put_part(p7);
    disk_part* p6 = disk_get_part(disk, 6);
    EXPECT_NE(p6, nullptr);
    disk_put_part(p6);
}

// What the medium reports to the event checks: set by a case, cleared by a check that clears.
unsigned medium_events;

unsigned medium_check_events(gendisk*, unsigned clearing)
{
    unsigned ev = medium_events;
    medium_events &= ~clearing;
    return ev;
}

const block_device_operations medium_fops = {.check_events = medium_check_events};

// The change events of a disk that reports them: each new event once, through a clear or a
// flush, and nothing from one that does not announce them.
TEST_F(Announced, MediaEventsAreRaisedOnceAndClearedByTheirCaller)
{
    medium_events = 0;
    fops = &medium_fops;
    events = DISK_EV_MEDIA_CHANGE | DISK_EV_EJECT_REQUEST;
    event_flags = DISK_EV_FLAG_UEVENT;
    announce(std::vector<u8>(1 << 20), "rdt");
    auto changes = [&] {
        std::vector<std::vector<std::string>> v;
        for (const auto& env : this->events_seen())
            if (has(env, "ACTION=change"))
                v.push_back(env);
        return v;
    };
    EXPECT_TRUE(changes().empty());

    medium_events = DISK_EV_MEDIA_CHANGE;
    EXPECT_EQ(disk_events_clear(disk, DISK_EV_MEDIA_CHANGE), DISK_EV_MEDIA_CHANGE);
    EXPECT_EQ(medium_events, 0u);
    ASSERT_EQ(changes().size(), 1u);
    EXPECT_TRUE(has(changes()[0], "DISK_MEDIA_CHANGE=1")) << testing::PrintToString(changes()[0]);
    EXPECT_EQ(disk_events_clear(disk, DISK_EV_MEDIA_CHANGE), 0u);

    // An eject request seen by the poll the flush runs, and reported again until cleared.
    medium_events = DISK_EV_EJECT_REQUEST;
    disk_events_flush(disk, 0);
    settle();
    ASSERT_EQ(changes().size(), 2u);
    EXPECT_TRUE(has(changes()[1], "DISK_EJECT_REQUEST=1")) << testing::PrintToString(changes()[1]);
    EXPECT_FALSE(has(changes()[1], "DISK_MEDIA_CHANGE=1"));
    disk_events_flush(disk, 0);
    settle();
    EXPECT_EQ(changes().size(), 2u);  // still pending: no second event
    EXPECT_EQ(disk_events_clear(disk, DISK_EV_EJECT_REQUEST), DISK_EV_EJECT_REQUEST);
}

// What is allocated, once the address ranges that vfree gives back lazily are purged, apart
// from the allocators' own records, whose count follows where earlier objects lay rather than
// what is live: tree nodes (the id trees' cyclic cursors) and the area allocator's records of
// free space with its spare one.
long held()
{
    vm_unmap_aliases();
    long own = host::cache_objects_live(radix_tree_node_cachep) + (vmap_split_spare ? 1 : 0);
    for (list_head* l = vmap_free_list.next; l != &vmap_free_list; l = l->next)
        own++;
    return host::alloc_live - own;
}

// An addition that runs out of memory at any of its allocations (the ones after the first
// failing too) leaves a disk that del_gendisk takes down and put_disk frees, with nothing of
// it left behind: the disk has events and partitions, so that every step of the way allocates,
// and takes its numbers from its driver's major or from the extended ones.
struct disk_shape {
    const char* name;
    int minors;
    int flags;
};

struct AddedOutOfMemory : Announced, ::testing::WithParamInterface<disk_shape> {};

TEST_P(AddedOutOfMemory, AnywhereIsTakenDownWithoutLeaks)
{
    const disk_shape& shape = GetParam();
    medium_events = 0;
    fops = &medium_fops;
    events = DISK_EV_MEDIA_CHANGE;
    const std::vector<u8> image = sfdisk_image(16 << 20, MBR_SCRIPT, nullptr);
    // A whole addition first: what the block layer sets up once and keeps is not a leak.
    prepare(image, "rdt", shape.minors, shape.flags);
    device_add_disk(nullptr, disk, nullptr);
    settle();
    ASSERT_NE(log.find(" rdt: rdt1 rdt2 rdt3 < rdt5 rdt6 >\n"), std::string::npos) << log;
    retire();
    const long live = held();

    bool completed = false;
    for (long n = 0; n < 5000 && !completed; n++) {
        SCOPED_TRACE(n);
        prepare(image, "rdt", shape.minors, shape.flags);
        host::alloc_fail_after = n;
        device_add_disk(nullptr, disk, nullptr);
        // Knob still counting: this addition made every allocation it asked for.
        completed = host::alloc_fail_after > 0;
        host::alloc_fail_after = -1;
        settle();
        retire();
        ASSERT_EQ(held(), live);
    }
    EXPECT_TRUE(completed);
    // An event state made by an addition that ended before the events started is released as
    // it was made, not blocked once more by the removal.
    EXPECT_EQ(log.find("disk_events.cpp"), std::string::npos) << log;
}

const disk_shape shapes[] = {
    {"numbers_of_its_major", 16, 0},
    {"extended_numbers", 0, DISK_FL_EXT_DEVT},
};
INSTANTIATE_TEST_SUITE_P(Disks, AddedOutOfMemory, ::testing::ValuesIn(shapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace disktest
