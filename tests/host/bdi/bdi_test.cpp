// Backing devices: registration (class device, id, bdi_list) and its failure, naming after an
// owner's device number, unregistration and release with nothing left behind, the sysfs
// attributes, the debugfs statistics text, the delayed flusher wake-up and the congestion
// records, counts and waits.
#include "bdi_setup.h"

#include <host_alloc.h>
#include <host_hooks.h>
#include <host_waits.h>

#include <string>

#include <varnu/backing-dev.h>
#include <varnu/bitops.h>
#include <varnu/device.h>
#include <varnu/devnum.h>
#include <varnu/dirty_limits.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/jiffies.h>
#include <varnu/list.h>
#include <varnu/memblock.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/task_work.h>

#include "../../../mm/vmscan_internal.h"

namespace varnu {
namespace {

// The fixture for the cases below, which brackets each one with a count of live allocations. A
// case has to give back each reference it takes: one forgotten put passes the case's own
// expectations and fails in TearDown.
struct Bdi : ::testing::Test {
    long live_at_start = 0;

    void SetUp() override
    {
        ASSERT_TRUE(test::bdi_host_setup());
        // Frees still pending from an earlier case have to finish before the baseline is read. Run
        // later, they would lower the count and could hide something this case left behind.
        settle();
        live_at_start = host_sysfs_alloc_live();
    }
    void TearDown() override
    {
        // A release may finish in deferred work, so the count is compared only after that has run.
        settle();
        EXPECT_EQ(host_sysfs_alloc_live(), live_at_start) << "a device or record was left behind";
    }
    // Drains the three places where a release can be deferred. The order matters: an RCU callback
    // queued by a work item is covered by the barrier that follows. It is a single pass, so work
    // queued by a callback or a task work stays for the next call.
    static void settle()
    {
        workqueue_host_run_pending();
        rcu_barrier();
        task_work_run_all();
    }

    // Returns a registered device whose reference belongs to the caller. The checks are EXPECT
    // because ASSERT needs a function returning void. A failed registration is therefore reported
    // but still gives the device, and null comes back only when the allocation failed.
    static backing_dev_info* registered(const char* name)
    {
        backing_dev_info* bdi = bdi_alloc(NUMA_NO_NODE);
        EXPECT_NE(bdi, nullptr);
        if (bdi)
            EXPECT_EQ(bdi_register(bdi, "%s", name), 0);
        return bdi;
    }
    // Compares addresses along the global list without reading the device itself, so it also
    // serves for one that was unregistered or never registered.
    static bool on_bdi_list(backing_dev_info* bdi)
    {
        for (backing_dev_info* b : list_entries(&bdi_list, &backing_dev_info::bdi_list))
            if (b == bdi)
                return true;
        return false;
    }
    // Failures come back as text, "missing" or "error N", so a comparison with the expected
    // contents fails and prints the reason. The string is built from the returned length and does
    // not rely on a terminator in the buffer.
    static std::string attr(const std::string& dev, const char* name)
    {
        kernfs_node* kn = sysfs_lookup(nullptr, ("devices/virtual/bdi/" + dev + "/" + name).c_str());
        if (!kn)
            return "missing";
        char buf[PAGE_SIZE_SYSFS];
        ssize_t n = sysfs_read(kn, buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    // Gives the number of bytes the attribute accepted or a negative error; an attribute that does
    // not exist is -ENOENT. The terminating null is not part of the write.
    static ssize_t store(const std::string& dev, const char* name, const char* text)
    {
        kernfs_node* kn = sysfs_lookup(nullptr, ("devices/virtual/bdi/" + dev + "/" + name).c_str());
        return kn ? sysfs_write(kn, text, strlen(text)) : -ENOENT;
    }
};

TEST_F(Bdi, RegistrationPublishesTheDeviceWithTheNextIdAndARegisteredRootContext)
{
    backing_dev_info* a = bdi_alloc(NUMA_NO_NODE);
    ASSERT_NE(a, nullptr);
    // There is no class device to take a name from before registration, so a fixed text stands in
    // for it.
    EXPECT_STREQ(bdi_dev_name(a), "(unknown)");
    EXPECT_EQ(a->min_ratio, 0u);
    EXPECT_EQ(a->max_ratio, 100u);
    EXPECT_EQ(a->max_prop_frac, 1024u);
    // The unit is pages per second: the statistics case below prints 100 as 400 kBps, so 25600 is
    // 102400 kBps.
    EXPECT_EQ(a->wb.write_bandwidth, 25600ul);
    EXPECT_EQ(a->wb.congested->blkcg_id, 1);
    EXPECT_FALSE(test_bit(WBS_REGISTERED_BIT, &a->wb.state));

    ASSERT_EQ(bdi_register(a, "test-%d", 7), 0);
    backing_dev_info* b = registered("test-8");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(bdi_dev_name(a), "test-7");
    // This holds because nothing else is registered between the two calls; the absolute ids depend
    // on what ran earlier in the binary.
    EXPECT_EQ(b->id, a->id + 1);
    EXPECT_TRUE(on_bdi_list(a) && on_bdi_list(b));
    EXPECT_TRUE(test_bit(WBS_REGISTERED_BIT, &a->wb.state));
    EXPECT_EQ(a->wb_list.next, &a->wb.bdi_node) << "the root context heads wb_list";
    EXPECT_NE(sysfs_lookup(nullptr, "class/bdi/test-7"), nullptr);
    EXPECT_EQ(dev_get_drvdata(a->dev), a);

    // Lookup by id takes a reference.
    backing_dev_info* found = bdi_get_by_id(b->id);
    EXPECT_EQ(found, b);
    // One reference is the creator's and one came from the lookup. Without the put that follows,
    // the final put of b would not free it.
    EXPECT_EQ(refcount_read(&b->refcnt), 2u);
    bdi_put(found);
    EXPECT_EQ(bdi_get_by_id(b->id + 1000), nullptr);

    // Registering again keeps the first registration.
    u64 id = a->id;
    // The repeated call reports success, so the return value does not tell whether the new name
    // was taken. The name, the id and the absent "other" link do.
    EXPECT_EQ(bdi_register(a, "other"), 0);
    EXPECT_STREQ(bdi_dev_name(a), "test-7");
    EXPECT_EQ(a->id, id);
    EXPECT_EQ(sysfs_lookup(nullptr, "class/bdi/other"), nullptr);

    // Neither device is unregistered explicitly. The last put has to undo the registration as
    // well, or TearDown would find the class devices still allocated.
    bdi_put(a);
    bdi_put(b);
}

TEST_F(Bdi, UnregistrationTakesTheDeviceOffEverythingAndTheLastPutFreesIt)
{
    backing_dev_info* bdi = registered("gone");
    ASSERT_NE(bdi, nullptr);
    // A share other than zero is needed here, or the check for 0 after unregistration would prove
    // nothing.
    ASSERT_EQ(bdi_set_min_ratio(bdi, 5), 0);
    bdi_get(bdi);  // a holder keeps the record past unregistration
    u64 id = bdi->id;

    bdi_unregister(bdi);
    // The record is still alive through two references, so this checks that unregistration itself
    // ends lookups by id, not the freeing of the device.
    EXPECT_EQ(bdi_get_by_id(id), nullptr);
    EXPECT_FALSE(on_bdi_list(bdi));
    EXPECT_EQ(bdi->dev, nullptr);
    EXPECT_EQ(sysfs_lookup(nullptr, "class/bdi/gone"), nullptr);
    EXPECT_STREQ(bdi_dev_name(bdi), "(unknown)");
    EXPECT_FALSE(test_bit(WBS_REGISTERED_BIT, &bdi->wb.state));
    EXPECT_TRUE(list_empty(&bdi->wb_list));
    EXPECT_EQ(bdi->min_ratio, 0u) << "its share of the minimum goes back";

    // A context shut down queues no flusher.
    wb_wakeup_delayed(&bdi->wb);
    EXPECT_FALSE(delayed_work_pending(&bdi->wb.dwork));
    bdi_unregister(bdi);  // twice is harmless

    bdi_put(bdi);  // the holder's; the creator's reference frees it
    bdi_put(bdi);
}

TEST_F(Bdi, AFailedRegistrationReturnsTheErrorAndLeavesTheDeviceUnregistered)
{
    backing_dev_info* first = registered("dup");
    ASSERT_NE(first, nullptr);
    backing_dev_info* second = bdi_alloc(NUMA_NO_NODE);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(bdi_register(second, "dup"), -EEXIST);
    // The name clash has to leave the record as bdi_alloc made it: no device, id 0, on no list and
    // not marked registered. That is what lets the same record be registered again under another
    // name below.
    EXPECT_EQ(second->dev, nullptr);
    EXPECT_EQ(second->id, 0u);
    EXPECT_FALSE(on_bdi_list(second));
    EXPECT_FALSE(test_bit(WBS_REGISTERED_BIT, &second->wb.state));
    EXPECT_STREQ(bdi_dev_name(second), "(unknown)");
    // A later registration under a free name works.
    EXPECT_EQ(bdi_register(second, "dup2"), 0);
    EXPECT_STREQ(bdi_dev_name(second), "dup2");
    bdi_put(second);
    bdi_put(first);
}

TEST_F(Bdi, AllocationFailuresLeaveNothingBehind)
{
    // Every step of the set-up fails in turn, until none does.
    bool made = false;
    for (int n = 0; n < 16 && !made; n++) {
        SCOPED_TRACE(n);
        // With n allocations allowed to succeed, the next one fails: 0 fails the first, 1 the
        // second, and so on. The setting goes back to -1 right after the call, so the put and the
        // test framework are not hit by it.
        host::alloc_fail_after = n;
        backing_dev_info* bdi = bdi_alloc(NUMA_NO_NODE);
        host::alloc_fail_after = -1;
        // Only the first failure is pinned to a null result. For larger n a device means that the
        // set-up got through, which ends the loop; anything a failed attempt forgot to free shows
        // up in TearDown.
        if (n == 0)
            EXPECT_EQ(bdi, nullptr);
        if (bdi) {
            made = true;
            bdi_put(bdi);
        }
    }
    // Guards the bound of 16. If the set-up came to need more allocations than that, the loop
    // would end without having reached its later steps.
    EXPECT_TRUE(made);
}

TEST_F(Bdi, AnOwnerNamesTheDeviceByItsNumberAndIsHeldUntilUnregistration)
{
    device owner{};
    device_initialize(&owner);
    owner.devt = MKDEV(8, 1);
    // The owner lives on the stack, so its release must not free it.
    owner.release = [](device*) {};
    ASSERT_EQ(kobject_set_name(&owner.kobj, "owner"), 0);

    backing_dev_info* bdi = bdi_alloc(NUMA_NO_NODE);
    ASSERT_NE(bdi, nullptr);
    // The count is taken just before registration, so the checks concern the change alone: one
    // more while registered, and back to this value afterwards.
    unsigned refs = unsigned(atomic_read(&owner.kobj.kref.refcount));
    ASSERT_EQ(bdi_register_owner(bdi, &owner), 0);
    EXPECT_STREQ(bdi_dev_name(bdi), "8:1");
    EXPECT_EQ(bdi->owner, &owner);
    EXPECT_EQ(unsigned(atomic_read(&owner.kobj.kref.refcount)), refs + 1);
    // Unregistering separately from the put keeps the record readable, so the cleared owner
    // pointer can be checked.
    bdi_unregister(bdi);
    EXPECT_EQ(bdi->owner, nullptr);
    EXPECT_EQ(unsigned(atomic_read(&owner.kobj.kref.refcount)), refs);
    bdi_put(bdi);
    put_device(&owner);
}

TEST_F(Bdi, TheAttributesShowAndSetTheReadaheadAndRatios)
{
    backing_dev_info* bdi = registered("attrs");
    ASSERT_NE(bdi, nullptr);
    // With 4 kB pages, 32 pages read back as 128.
    bdi->ra_pages = 32;
    EXPECT_EQ(attr("attrs", "read_ahead_kb"), "128\n");

    struct write_case {
        const char* attr;
        const char* text;
        ssize_t result;
        const char* shown;  // the attribute read back
    };
    // The rows run in order on one device and build on each other. A minimum of 10 is what makes a
    // maximum of 9 fail, and a maximum of 50 makes a minimum of 51 fail. After a refused write the
    // last column is the value from before it. The result counts the bytes written, so "1023" with
    // its newline gives 5, and 1023 / 4 rounds down to 255 pages, shown as 1020.
    const write_case cases[] = {
        {"read_ahead_kb", "256", 3, "256\n"},
        {"read_ahead_kb", "1023\n", 5, "1020\n"},  // whole pages only
        {"read_ahead_kb", "0x10", -EINVAL, "1020\n"},  // decimal only
        {"read_ahead_kb", "-4", -EINVAL, "1020\n"},
        {"min_ratio", "10", 2, "10\n"},
        {"max_ratio", "9", -EINVAL, "100\n"},  // below the minimum
        {"max_ratio", "101", -EINVAL, "100\n"},
        {"max_ratio", "50", 2, "50\n"},
        {"min_ratio", "51", -EINVAL, "10\n"},  // above the maximum
        {"min_ratio", "ten", -EINVAL, "10\n"},
        {"min_ratio", "0", 1, "0\n"},
    };
    for (const write_case& c : cases) {
        SCOPED_TRACE(std::string(c.attr) + "=" + c.text);
        EXPECT_EQ(store("attrs", c.attr, c.text), c.result);
        EXPECT_EQ(attr("attrs", c.attr), c.shown);
    }
    // The 255 pages from the write of 1023 are still there: the two refused writes after it
    // changed nothing.
    EXPECT_EQ(bdi->ra_pages, 255u);

    EXPECT_EQ(attr("attrs", "stable_pages_required"), "0\n");
    bdi->capabilities |= BDI_CAP_STABLE_WRITES;
    EXPECT_EQ(attr("attrs", "stable_pages_required"), "1\n");
    EXPECT_LT(store("attrs", "stable_pages_required", "0"), 0) << "read-only";
    bdi_put(bdi);
}

TEST_F(Bdi, TheStatisticsTextCountsTheContextsPagesAndInodes)
{
    backing_dev_info* bdi = registered("stats");
    ASSERT_NE(bdi, nullptr);
    bdi_writeback* wb = &bdi->wb;
    // The counters are in pages and the text is in kB, so 3, 5, 11 and 2 pages are expected as 12,
    // 20, 44 and 8.
    wb_stat_mod(wb, WB_WRITEBACK, 3);
    wb_stat_mod(wb, WB_RECLAIMABLE, 5);
    wb_stat_mod(wb, WB_DIRTIED, 11);
    wb_stat_mod(wb, WB_WRITTEN, 2);
    wb->write_bandwidth = 100;

    // Two inodes dirty, one on b_io, and of two on b_dirty_time one whose times are clean.
    inode in[5];
    // The inodes are bare stack memory, zeroed and given an empty list link, since they serve here
    // only as list entries with a state.
    for (inode& i : in) {
        memset(static_cast<void*>(&i), 0, sizeof(i));
        list_init(&i.i_io_list);
    }
    list_push_back(&in[0].i_io_list, &wb->b_dirty);
    list_push_back(&in[1].i_io_list, &wb->b_dirty);
    list_push_back(&in[2].i_io_list, &wb->b_io);
    in[3].i_state = I_DIRTY_TIME;
    list_push_back(&in[3].i_io_list, &wb->b_dirty_time);
    list_push_back(&in[4].i_io_list, &wb->b_dirty_time);

    unsigned long bg, dirty;
    // The limits come from the functions themselves and not from constants, because they vary with
    // the host's memory set-up. They are pages too, hence the factor of 4 in the expected text.
    global_dirty_limits(&bg, &dirty);
    unsigned long share = wb_calc_thresh(wb, dirty);

    char buf[2048];
    seq_file m{buf, sizeof(buf), 0, 0};
    m.private_ = bdi;
    ASSERT_EQ(bdi_debug_stats_show(&m, nullptr), 0);
    char expect[2048];
    snprintf(expect, sizeof(expect),
             "BdiWriteback:       %10lu kB\nBdiReclaimable:     %10lu kB\nBdiDirtyThresh:     %10lu kB\n"
             "DirtyThresh:        %10lu kB\nBackgroundThresh:   %10lu kB\nBdiDirtied:         %10lu kB\n"
             "BdiWritten:         %10lu kB\nBdiWriteBandwidth:  %10lu kBps\nb_dirty:            %10lu\n"
             "b_io:               %10lu\nb_more_io:          %10lu\nb_dirty_time:       %10lu\n"
             "bdi_list:           %10u\nstate:              %10lx\n",
             12ul, 20ul, share * 4, dirty * 4, bg * 4, 44ul, 8ul, 400ul, 2ul, 1ul, 0ul, 1ul, 1u,
             static_cast<unsigned long>(WBS_REGISTERED));
    EXPECT_EQ(std::string(buf, m.count), expect);

    // The inodes are on the stack and linked into lists inside the device, so they have to come
    // off before the device is released.
    for (inode& i : in)
        list_unlink_init(&i.i_io_list);
    bdi_put(bdi);
}

TEST_F(Bdi, TheFlusherIsWokenAfterTheWritebackIntervalOnlyWhileRegistered)
{
    backing_dev_info* bdi = bdi_alloc(NUMA_NO_NODE);
    ASSERT_NE(bdi, nullptr);
    wb_wakeup_delayed(&bdi->wb);
    EXPECT_FALSE(delayed_work_pending(&bdi->wb.dwork)) << "not registered yet";

    ASSERT_EQ(bdi_register(bdi, "wake"), 0);
    // Sampled before the call, since the expiry is computed from the current tick. The exact
    // comparison relies on jiffies standing still in between.
    unsigned long now = jiffies;
    wb_wakeup_delayed(&bdi->wb);
    ASSERT_TRUE(delayed_work_pending(&bdi->wb.dwork));
    // The interval is kept in units of 10 ms, so a value of 500 would mean 5000 ms.
    EXPECT_EQ(bdi->wb.dwork.timer.expires,
              now + __msecs_to_jiffies(static_cast<unsigned int>(dirty_writeback_interval) * 10));
    EXPECT_EQ(bdi->wb.dwork.wq, bdi_wq);

    // Release runs the pending flusher at once and leaves nothing queued.
    bdi_put(bdi);
}

TEST_F(Bdi, CongestionRecordsAreSharedPerIdAndOutliveTheirDevice)
{
    backing_dev_info* bdi = bdi_alloc(NUMA_NO_NODE);
    ASSERT_NE(bdi, nullptr);
    // Id 1 is the one the device's own context already uses, so this finds that record and takes a
    // second reference instead of making a new one.
    bdi_writeback_congested* root = wb_congested_get_create(bdi, 1, GFP_KERNEL);
    EXPECT_EQ(root, bdi->wb.congested) << "one record per id";
    EXPECT_EQ(refcount_read(&root->refcnt), 2u);
    wb_congested_put(root);

    bdi_writeback_congested* other = wb_congested_get_create(bdi, 5, GFP_KERNEL);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, root);
    EXPECT_EQ(other->__bdi, bdi);
    // Two references to the record are now held, and the put below returns one. The other keeps
    // the record alive past the end of the device.
    EXPECT_EQ(wb_congested_get_create(bdi, 5, GFP_KERNEL), other);
    wb_congested_put(other);

    host::alloc_fail_after = 0;
    // An id not used before is needed here: finding an existing record would not have to allocate,
    // and the injected failure would not be reached.
    EXPECT_EQ(wb_congested_get_create(bdi, 9, GFP_KERNEL), nullptr);
    host::alloc_fail_after = -1;

    bdi_put(bdi);
    // The back pointer has to be cleared when the device goes, or the last put of the record would
    // follow it into freed memory.
    EXPECT_EQ(other->__bdi, nullptr) << "the device is gone";
    wb_congested_put(other);  // frees it without the device
}

// Replaces the sleep with a recording stub, so waits return at once and a case can see what was
// asked for. The members are static because the stub captures nothing and cannot reach the fixture
// object.
struct Congestion : Bdi {
    static inline long slept_for;
    static inline long task_state;
    static inline long sleep_result;

    void SetUp() override
    {
        Bdi::SetUp();
        // -1 marks that no sleep took place. The recorded task state is not reset, so it means
        // something only after a sleep.
        slept_for = -1;
        sleep_result = 0;
        host_schedule_timeout = [](long timeout) {
            slept_for = timeout;
            // The state is noted before it is set back to running, as a task returning from a real
            // timed sleep is running again.
            task_state = current->state;
            current->state = TASK_RUNNING;
            return sleep_result;
        };
    }
    void TearDown() override
    {
        // The hook goes first, so that draining deferred work in the base class uses the normal
        // sleep. SetUp installs it last for the same reason.
        host_schedule_timeout = nullptr;
        Bdi::TearDown();
    }
};

TEST_F(Congestion, EachDirectionIsCountedOnceAndClearingWakesItsWaiters)
{
    backing_dev_info* bdi = bdi_alloc(NUMA_NO_NODE);
    ASSERT_NE(bdi, nullptr);
    // The counters are shared by all devices, so the case compares against their starting values.
    int async0 = atomic_read(&nr_wb_congested[BLK_RW_ASYNC]);
    int sync0 = atomic_read(&nr_wb_congested[BLK_RW_SYNC]);

    set_bdi_congested(bdi, BLK_RW_ASYNC);
    set_bdi_congested(bdi, BLK_RW_ASYNC);
    EXPECT_EQ(atomic_read(&nr_wb_congested[BLK_RW_ASYNC]), async0 + 1);
    EXPECT_EQ(atomic_read(&nr_wb_congested[BLK_RW_SYNC]), sync0);
    // The asynchronous direction stands for writes and the synchronous one for reads.
    EXPECT_TRUE(bdi_write_congested(bdi));
    EXPECT_FALSE(bdi_read_congested(bdi));
    set_bdi_congested(bdi, BLK_RW_SYNC);
    EXPECT_EQ(bdi->wb.congested->state, WB_ASYNC_CONGESTED | WB_SYNC_CONGESTED);

    // Congested: the wait sleeps uninterruptibly for the timeout.
    sleep_result = 3;
    // The wait names a direction but no device, so it goes by the global count. The 3 is what the
    // stub reports as time left, passed through unchanged.
    EXPECT_EQ(wait_iff_congested(BLK_RW_SYNC, 10), 3);
    EXPECT_EQ(slept_for, 10);
    EXPECT_EQ(task_state, TASK_UNINTERRUPTIBLE);

    clear_bdi_congested(bdi, BLK_RW_ASYNC);
    // The second clear finds the bit already off and must not count down again, or the total would
    // fall below its starting value.
    clear_bdi_congested(bdi, BLK_RW_ASYNC);
    clear_bdi_congested(bdi, BLK_RW_SYNC);
    EXPECT_EQ(atomic_read(&nr_wb_congested[BLK_RW_ASYNC]), async0);
    EXPECT_EQ(atomic_read(&nr_wb_congested[BLK_RW_SYNC]), sync0);
    EXPECT_FALSE(bdi_write_congested(bdi));

    // Nothing congested: no sleep at all, the whole timeout is left.
    slept_for = -1;
    EXPECT_EQ(wait_iff_congested(BLK_RW_SYNC, 10), 10);
    EXPECT_EQ(slept_for, -1);
    // congestion_wait sleeps whatever the state.
    sleep_result = 0;
    EXPECT_EQ(congestion_wait(BLK_RW_ASYNC, 7), 0);
    EXPECT_EQ(slept_for, 7);
    bdi_put(bdi);
}

TEST_F(Bdi, TheNoopDeviceAndInodesWithoutADeviceResolveToIt)
{
    EXPECT_STREQ(noop_backing_dev_info.name, "noop");
    EXPECT_EQ(noop_backing_dev_info.capabilities, BDI_CAP_NO_ACCT_AND_WRITEBACK);
    EXPECT_EQ(noop_backing_dev_info.ra_pages, 0u);
    EXPECT_EQ(inode_to_bdi(nullptr), &noop_backing_dev_info);
    EXPECT_EQ(inode_to_wb(nullptr), &noop_backing_dev_info.wb);
    EXPECT_FALSE(bdi_cap_writeback_dirty(&noop_backing_dev_info));
    EXPECT_FALSE(bdi_cap_account_dirty(&noop_backing_dev_info));
    EXPECT_FALSE(bdi_cap_account_writeback(&noop_backing_dev_info));
    EXPECT_EQ(noop_backing_dev_info.wb.congested->blkcg_id, 1) << "initialised at start-up";
    // Asking for a context with a null second argument gives the one embedded in the device, not a
    // new allocation.
    EXPECT_EQ(wb_get_create(&noop_backing_dev_info, nullptr, GFP_KERNEL), &noop_backing_dev_info.wb);
}

TEST_F(Bdi, SuperblockDevicesAreNamedAfterTheTypeWithARunningNumber)
{
    // The name has 36 characters. The device name keeps the first 28, ending in "twen", and adds a
    // dash and the number.
    fs_type long_type = {.name = "a-type-name-longer-than-twenty-eight"};
    superblock one, two;
    for (superblock* sb : {&one, &two}) {
        sb->s_type = &long_type;
        // The no-op device is a placeholder that super_setup_bdi has to replace with a device of
        // the superblock's own, whose name is read below.
        sb->s_bdi = &noop_backing_dev_info;
        ASSERT_EQ(super_setup_bdi(sb), 0);
    }
    std::string first = one.s_bdi->dev_name, second = two.s_bdi->dev_name;
    const std::string prefix = "a-type-name-longer-than-twen-";
    ASSERT_EQ(first.substr(0, prefix.size()), prefix);
    ASSERT_EQ(second.substr(0, prefix.size()), prefix);
    // Only the difference is checked, because earlier set-ups in the same binary may have used up
    // numbers.
    EXPECT_EQ(std::stol(second.substr(prefix.size())), std::stol(first.substr(prefix.size())) + 1);
    EXPECT_STREQ(one.s_bdi->name, "a-type-name-longer-than-twenty-eight");
    EXPECT_NE(sysfs_lookup(nullptr, ("devices/virtual/bdi/" + first).c_str()), nullptr);
    bdi_put(one.s_bdi);
    bdi_put(two.s_bdi);
}

// A task writing to a device of its own (a loop or flusher thread with less-throttle set, in
// a buffered write) is let through by reclaim's congestion checks while that device is not
// congested, and may write that device's pages however congested it is.
TEST_F(Congestion, ATaskWritingToItsOwnDeviceIsLetThrough)
{
    backing_dev_info* dev = bdi_alloc(NUMA_NO_NODE);
    backing_dev_info* other = bdi_alloc(NUMA_NO_NODE);
    ASSERT_NE(dev, nullptr);
    ASSERT_NE(other, nullptr);
    superblock sb{};
    // may_write_to_inode is given just the inode, and this superblock is what leads it to the
    // device.
    sb.s_bdi = dev;
    inode ino{};
    ino.i_sb = &sb;
    enum own_dev { none, same, another };
    struct throttle_case {
        const char* name;
        bool less_throttle;
        own_dev own;
        bool own_congested;
        bool may_throttle;
    };
    // An ordinary task may be throttled. With less-throttle set, that is so only if the task has a
    // device of its own and that device is congested.
    const throttle_case throttle[] = {
        {"an ordinary task", false, same, false, true},
        {"less-throttle, no device of its own", true, none, false, false},
        {"less-throttle, its device free", true, same, false, false},
        {"less-throttle, its device congested", true, same, true, true},
    };
    unsigned flags = current->flags;
    for (const throttle_case& c : throttle) {
        current->flags = c.less_throttle ? (flags | PF_LESS_THROTTLE) : (flags & ~PF_LESS_THROTTLE);
        // This table uses just none and same, so anything but none can stand for dev; the write
        // table below also needs the other device.
        current->own_bdi = c.own == none ? nullptr : dev;
        if (c.own_congested)
            set_bdi_congested(dev, BLK_RW_ASYNC);
        EXPECT_EQ(current_may_throttle(), c.may_throttle) << c.name;
        // Done for each row, also where nothing was set, so the next one starts with a free
        // device.
        clear_bdi_congested(dev, BLK_RW_ASYNC);
    }
    current->flags = flags & ~PF_LESS_THROTTLE;

    struct write_case {
        const char* name;
        bool swapwrite;
        bool congested;  // the inode's device
        own_dev own;
        bool may_write;
    };
    // One of three things is enough to allow the write: the swap-write flag, a device that is not
    // congested, or the task's own device being the inode's. Owning a different device counts no
    // more than owning none.
    const write_case writes[] = {
        {"device free", false, false, none, true},
        {"congested, the writer may write anywhere", true, true, none, true},
        {"congested, the task's own device", false, true, same, true},
        {"congested, the task writes elsewhere", false, true, another, false},
        {"congested, the task writes nothing", false, true, none, false},
    };
    for (const write_case& c : writes) {
        current->flags = c.swapwrite ? (flags | PF_SWAPWRITE) : (flags & ~PF_SWAPWRITE);
        current->own_bdi = c.own == none ? nullptr : c.own == same ? dev : other;
        if (c.congested)
            set_bdi_congested(dev, BLK_RW_ASYNC);
        EXPECT_EQ(may_write_to_inode(&ino), c.may_write) << c.name;
        clear_bdi_congested(dev, BLK_RW_ASYNC);
    }
    current->flags = flags;
    // The running task outlives this case, so its pointer has to be cleared before the puts below
    // free the devices.
    current->own_bdi = nullptr;
    bdi_put(other);
    bdi_put(dev);
}

}  // namespace
}  // namespace varnu
