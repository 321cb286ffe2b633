// Bio submission: the checks before a queue sees a bio (partition remap, end of device,
// read-only devices, cache flags, unsupported operations), the pending lists that turn
// stacked submission into iteration, queue entry, and plugging.
#include "block_fixture.h"

namespace varnu::blktest {
namespace {

// A queue whose make_request records what reaches it; `forward` may submit more bios from
// inside the call, as a stacked driver does.
struct capture_queue {
    // Made in the constructor and cleaned up in the destructor. The disk is embedded and points at
    // it, so bios for the disk must have ended before this object goes.
    request_queue* q = nullptr;
    gendisk disk{};
    std::vector<bio*> seen;
    std::vector<u64> sectors;
    void (*forward)(capture_queue* self, bio* b) = nullptr;
    bool end_bios = true;

    // make_request receives just the queue, so its owner is found through the queue's id. Two
    // queues alive together must not have ids that are equal modulo 8, or they would share a slot.
    static capture_queue*& of(request_queue* q)
    {
        static capture_queue* owner[8];
        return owner[q->id % 8];
    }
    static u32 make_request(request_queue* q, bio* b)
    {
        capture_queue* self = of(q);
        self->seen.push_back(b);
        // The sector is copied on arrival, after any partition shift, so a case can compare it
        // whatever happens to the bio later.
        self->sectors.push_back(b->iter.sector);
        if (self->forward)
            self->forward(self, b);
        // Ending comes last, after forward has looked at the bio, because the end callback hands
        // the bio back to its owner.
        if (self->end_bios)
            bio_endio(b);
        return u32(self->seen.size());
    }

    explicit capture_queue(const char* name, u64 capacity = 1000)
    {
        q = blk_alloc_queue(GFP_KERNEL);
        EXPECT_NE(q, nullptr);
        blk_queue_make_request(q, make_request);
        of(q) = this;
        snprintf(disk.disk_name, DISK_NAME_LEN, "%s", name);
        disk.queue = q;
        disk_set_capacity(&disk, capacity);
    }
    ~capture_queue()
    {
        // Frees the table alone: the partitions in it belong to the case. Without partitions the
        // pointer is null, which kfree accepts.
        kfree(disk.part_tbl);
        blk_cleanup_queue(q);
        settle();
    }
    // Partition `n` over [start, start + size).
    void add_partition(int n, disk_part* part, u64 start, u64 size)
    {
        // The table is made with the first partition and has 8 slots, so n must be below 8. Slot 0
        // is the whole disk, and zeroed slots are partitions that do not exist.
        if (!disk.part_tbl) {
            disk.part_tbl = static_cast<disk_part_table*>(kzalloc(sizeof(disk_part_table) + 8 * sizeof(disk_part*), GFP_KERNEL));
            disk.part_tbl->len = 8;
            disk.part_tbl->part[0] = &disk.part0;
        }
        part->partno = n;
        part->start = start;
        part->size = size;
        // Stores the pointer without a copy, so the caller's record must stay in place while bios
        // are submitted to it.
        disk.part_tbl->part[n] = part;
    }
};

struct Submit : ::testing::Test {
    void SetUp() override { block_host_setup(); }
};

// A bio that records its own ending. The callback finds this object through private_data, so the
// object must neither move nor go away before the bio has ended.
struct ended_bio {
    bio* b;
    bool done = false;
    // Starts at a value other than BLK_STATUS_OK, so a bio that never ended cannot pass for a
    // successful one.
    blk_status_t status = 0xff;
    ended_bio(gendisk* disk, u32 op, u64 sector, unsigned sectors, u8 partno = 0)
    {
        b = bio_alloc_bioset(GFP_KERNEL, 0, nullptr);
        b->disk = disk;
        b->op_flags = op;
        b->partno = partno;
        b->iter.sector = sector;
        b->iter.size = sectors << 9;
        b->private_data = this;
        // Records the result without putting the bio; the destructor does that, so cases can still
        // read the bio after it ended.
        b->end_io = [](bio* d) {
            auto* self = static_cast<ended_bio*>(d->private_data);
            self->done = true;
            self->status = d->status;
        };
    }
    ~ended_bio() { bio_put(b); }
};

TEST_F(Submit, PartitionBiosAreShiftedAndCheckedAgainstThePartitionsEnd)
{
    capture_queue cq("sdz");
    disk_part p2 = {};
    cq.add_partition(2, &p2, 100, 50);
    // The bio ends at 42 + 8 = 50, exactly the partition's size, and reaches the queue at 100 +
    // 42. The partition number becomes 0 so that the shift cannot be applied twice.
    ended_bio fits(&cq.disk, BIO_OP_READ, 42, 8, 2);
    (void)submit_bio(fits.b);
    ASSERT_EQ(cq.seen.size(), 1u);
    EXPECT_EQ(cq.sectors[0], 142u);
    EXPECT_EQ(fits.b->partno, 0);

    std::string console;
    // One sector further ends at 51. The check works in the partition's own sectors, which is why
    // the message says 51 and 50, not 151 and 150.
    ended_bio past(&cq.disk, BIO_OP_READ, 43, 8, 2);
    {
        host::console_capture cap(&console);
        (void)submit_bio(past.b);
    }
    EXPECT_EQ(cq.seen.size(), 1u) << "refused";
    EXPECT_TRUE(past.done);
    EXPECT_EQ(past.status, BLK_STATUS_IO);
    EXPECT_NE(console.find("attempt to access beyond end of device\nsdz2: rw=0, want=51, limit=50"), std::string::npos)
        << console;

    // Slot 3 of the table is null, so the bio fails before any range can be checked.
    ended_bio missing(&cq.disk, BIO_OP_READ, 0, 8, 3);
    (void)submit_bio(missing.b);
    EXPECT_EQ(missing.status, BLK_STATUS_IO) << "no partition 3";
}

TEST_F(Submit, WholeDiskBiosEndingPastTheCapacityFail)
{
    capture_queue cq("sdy", 64);
    // Ends at 56 + 8 = 64, the capacity itself, which is allowed; the next bio ends at 65 and is
    // not.
    ended_bio last(&cq.disk, BIO_OP_WRITE, 56, 8);
    ended_bio beyond(&cq.disk, BIO_OP_WRITE, 57, 8);
    (void)submit_bio(last.b);
    (void)submit_bio(beyond.b);
    EXPECT_EQ(cq.seen.size(), 1u);
    EXPECT_EQ(beyond.status, BLK_STATUS_IO);
}

TEST_F(Submit, WriteToAReadOnlyPartitionWarnsOnceAndStillGoesThrough)
{
    capture_queue cq("sdx");
    disk_part p1 = {};
    cq.add_partition(1, &p1, 10, 100);
    p1.policy = 1;
    std::string console;
    {
        host::console_capture cap(&console);
        ended_bio w1(&cq.disk, BIO_OP_WRITE, 0, 8, 1);
        (void)submit_bio(w1.b);
        ended_bio w2(&cq.disk, BIO_OP_WRITE, 8, 8, 1);
        (void)submit_bio(w2.b);
    }
    // Both writes arrive: the read-only mark leads to a message here, not to an error.
    EXPECT_EQ(cq.seen.size(), 2u);
    size_t first = console.find("Trying to write to read-only block-device sdx1 (partno 1)");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(console.find("Trying to write to read-only", first + 1), std::string::npos) << "once";
}

TEST_F(Submit, FlushFlagsOnADeviceWithoutCache)
{
    capture_queue cq("sdw");
    // With no volatile cache and no data there is nothing left to do, so the bio ends successfully
    // without reaching the queue.
    ended_bio empty(&cq.disk, BIO_OP_WRITE | BIO_OPF_PREFLUSH, 0, 0);
    (void)submit_bio(empty.b);
    EXPECT_TRUE(empty.done);
    EXPECT_EQ(empty.status, BLK_STATUS_OK);
    EXPECT_TRUE(cq.seen.empty()) << "nothing to flush";

    ended_bio data(&cq.disk, BIO_OP_WRITE | BIO_OPF_PREFLUSH | BIO_OPF_FUA, 0, 8);
    (void)submit_bio(data.b);
    ASSERT_EQ(cq.seen.size(), 1u);
    EXPECT_EQ(data.b->op_flags & (BIO_OPF_PREFLUSH | BIO_OPF_FUA), 0u) << "flags stripped";

    // Turns on the volatile cache without FUA support. The count below is 2 because the data bio
    // above was the first to arrive.
    blk_queue_write_cache(cq.q, true, false);
    ended_bio kept(&cq.disk, BIO_OP_WRITE | BIO_OPF_PREFLUSH, 0, 0);
    (void)submit_bio(kept.b);
    EXPECT_EQ(cq.seen.size(), 2u) << "an empty flush reaches a device with a volatile cache";
}

TEST_F(Submit, UnsupportedOperationsEndWithNotSupported)
{
    capture_queue cq("sdv");
    struct op_case {
        u32 op;
        unsigned sectors;
    } cases[] = {{BIO_OP_DISCARD, 8}, {BIO_OP_SECURE_ERASE, 8}, {BIO_OP_WRITE_ZEROES, 8},
                 {BIO_OP_WRITE_SAME, 8}, {BIO_OP_ZONE_RESET, 0}, {BIO_OP_ZONE_RESET_ALL, 0}};
    // A new queue has none of these features enabled, so each bio is ended by the checks before
    // make_request can record it.
    for (const op_case& c : cases) {
        ended_bio b(&cq.disk, c.op, 0, c.sectors);
        (void)submit_bio(b.b);
        EXPECT_EQ(b.status, BLK_STATUS_NOT_SUPPORTED) << c.op;
    }
    EXPECT_TRUE(cq.seen.empty());
    blk_queue_flag_set(QF_DISCARD, cq.q);
    ended_bio discard(&cq.disk, BIO_OP_DISCARD, 0, 8);
    (void)submit_bio(discard.b);
    EXPECT_EQ(cq.seen.size(), 1u);
}

TEST_F(Submit, NowaitBioOnAQueueWithoutMultiQueueOperationsIsTriedAgain)
{
    capture_queue cq("sdu");
    ended_bio b(&cq.disk, BIO_OP_READ | BIO_OPF_NOWAIT, 0, 8);
    (void)submit_bio(b.b);
    // make_request would have ended the bio without setting this status, so it comes from the
    // check ahead of the queue.
    EXPECT_EQ(b.status, BLK_STATUS_TRY_AGAIN);
}

// A stacked driver: the upper queue's make_request sends two bios to the lower device and
// one to itself; the lower two go first, depth first.
TEST_F(Submit, LowerQueueBiosOfAStackedDriverGoBeforeItsOwn)
{
    capture_queue lower("lower");
    capture_queue upper("upper");
    // Static because forward is a plain function pointer and its lambda can capture nothing.
    static capture_queue* lower_q;
    static std::vector<ended_bio*> made;
    lower_q = &lower;
    // The vector outlives the case, so pointers deleted by an earlier repetition must not be
    // submitted again.
    made.clear();
    upper.forward = [](capture_queue* self, bio* b) {
        // Only the first bio fans out. Without this test the bio for sector 300 would send three
        // more when it comes back to the upper queue.
        if (b->iter.sector != 0)
            return;
        for (u64 s : {100, 200})
            made.push_back(new ended_bio(&lower_q->disk, BIO_OP_READ, s, 8));
        made.push_back(new ended_bio(&self->disk, BIO_OP_READ, 300, 8));
        for (ended_bio* e : made)
            EXPECT_EQ(generic_make_request(e->b), MQ_COOKIE_NONE) << "only queued";
    };
    ended_bio top(&upper.disk, BIO_OP_READ, 0, 8);
    (void)generic_make_request(top.b);
    EXPECT_EQ(lower.sectors, (std::vector<u64>{100, 200}));
    EXPECT_EQ(upper.sectors, (std::vector<u64>{0, 300}));
    // The outermost call works off the pending lists and clears the pointer before it returns, so
    // the bios made above have ended by now and can be deleted.
    EXPECT_EQ(current->pending_bios, nullptr);
    for (ended_bio* e : made)
        delete e;
}

TEST_F(Submit, QueueEntryWaitsOnlyWhenAllowedAndFailsOnDyingQueues)
{
    capture_queue cq("sdt");
    blk_mq_freeze_queue(cq.q);
    // Entering a frozen queue would normally sleep until it is thawed, so the flag turns the wait
    // into -EBUSY.
    EXPECT_EQ(blk_queue_enter_usage(cq.q, MQ_ALLOC_NOWAIT), -EBUSY);
    blk_mq_unfreeze_queue(cq.q);
    blk_set_pm_only(cq.q);
    EXPECT_EQ(blk_queue_enter_usage(cq.q, MQ_ALLOC_NOWAIT), -EBUSY);
    ASSERT_EQ(blk_queue_enter_usage(cq.q, MQ_ALLOC_NOWAIT | MQ_ALLOC_PREEMPT), 0);
    // Each successful entry holds a usage reference. One left behind would keep a later freeze,
    // and so the cleanup, waiting.
    blk_queue_exit_usage(cq.q);
    blk_clear_pm_only(cq.q);
    ASSERT_EQ(blk_queue_enter_usage(cq.q, MQ_ALLOC_NOWAIT), 0);
    blk_queue_exit_usage(cq.q);
    blk_set_queue_dying(cq.q);
    // No flag forbids waiting here, yet the call returns: a dying queue will not come back, so
    // there is nothing to wait for.
    EXPECT_EQ(blk_queue_enter_usage(cq.q, 0), -ENODEV);
}

TEST_F(Submit, NestedPlugKeepsTheOuterAndOnlyTheCurrentOneFinishes)
{
    blk_plug outer, inner, other;
    blk_start_plug(&outer);
    // The outer plug is already current, so this one is not installed.
    blk_start_plug(&inner);
    EXPECT_EQ(current->plug, &outer);
    static int calls;
    static bool last_from_schedule;
    calls = 0;
    auto cb = [](blk_plug_cb* c, bool from_schedule) {
        calls++;
        last_from_schedule = from_schedule;
        kfree(c);
    };
    // The record is found again by callback and key; the address of calls serves just as that key.
    // The callback frees the record, so a is not usable after the flush.
    blk_plug_cb* a = blk_check_plugged(cb, &calls, sizeof(blk_plug_cb));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(blk_check_plugged(cb, &calls, sizeof(blk_plug_cb)), a) << "one record per callback and key";
    // This plug was never started. Finishing it must change nothing, because it is not the current
    // one.
    blk_finish_plug(&other);
    EXPECT_EQ(current->plug, &outer);
    blk_flush_plug_requests(current, true);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(last_from_schedule);
    // The flush consumed the first record, so the same callback and key now get a new one, which
    // finishing the plug runs with from_schedule false.
    EXPECT_NE(blk_check_plugged(cb, &calls, sizeof(blk_plug_cb)), nullptr);
    blk_finish_plug(&outer);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(last_from_schedule);
    EXPECT_EQ(current->plug, nullptr);
    EXPECT_EQ(blk_check_plugged(cb, &calls, sizeof(blk_plug_cb)), nullptr) << "no plug";
}

TEST_F(Submit, BlockDumpLogsDataBios)
{
    capture_queue cq("sds");
    std::string console;
    block_dump = 1;
    {
        host::console_capture cap(&console);
        ended_bio w(&cq.disk, BIO_OP_WRITE, 24, 8);
        (void)submit_bio(w.b);
    }
    // A global switch, turned off again so that later cases do not log their bios.
    block_dump = 0;
    EXPECT_NE(console.find("): WRITE block 24 on sds (8 sectors)"), std::string::npos) << console;
}

}  // namespace
}  // namespace varnu::blktest
