// Block cgroups on a queue: the root group's blkg made with the queue, a group's blkg (with
// its parents') made on first use and gone when the group goes offline, bios charged to their
// group, and a throttled bio held until its group's budget lets it go.
#include <varnu/iocontext.h>
#include <varnu/jiffies.h>
#include <varnu/timer.h>

#include "blkcg_fixture.h"

namespace varnu::blkcg_test {
namespace {

struct BlkgLife : BlkcgTest {
    fake_disk disk{8, 32};

    static void SetUpTestSuite()
    {
        BlkcgTest::SetUpTestSuite();
        static bool wheel = [] {
            timer_wheel_boot_init();
            return true;
        }();
        (void)wheel;
    }

    blkg* lookup(cgroup_subsys_state* css)
    {
        rcu_read_lock();
        blkg* g = blkg_lookup(bc(css), &disk.q);
        rcu_read_unlock();
        return g;
    }

    // One jiffy passes with the timer softirq, then queued work runs.
    static void tick()
    {
        jiffies++;
        timer_softirq_host_run();
        workqueue_host_run_pending();
    }

    // A read of `bytes` at the start of the disk, over pages of its own.
    struct read_bio {
        blktest::page_bio pb;
        bio& b;
        read_bio(gendisk* disk, u32 bytes) : pb(disk, BIO_OP_READ, 0, bytes), b(*pb.b) {}
    };
};

TEST_F(BlkgLife, GroupsGetTheirBlkgOnFirstUseAndLoseItOffline)
{
    ASSERT_EQ(disk.init_result, 0);
    ASSERT_NE(disk.q.root_blkg, nullptr);
    EXPECT_EQ(disk.q.root_blkg->parent, nullptr);
    EXPECT_EQ(lookup(root()), disk.q.root_blkg);

    cgroup_subsys_state* parent = mkdir(root());
    cgroup_subsys_state* child = mkdir(parent);
    EXPECT_EQ(lookup(child), nullptr);
    {
        read_bio r(&disk.disk, 4096);
        bio_associate_blkg_from_css(&r.b, child);
        ASSERT_NE(r.b.blkg, nullptr);
        EXPECT_EQ(r.b.blkg, lookup(child));
        // The parents' blkgs come first.
        ASSERT_NE(lookup(parent), nullptr);
        EXPECT_EQ(lookup(child)->parent, lookup(parent));
        EXPECT_EQ(lookup(parent)->parent, disk.q.root_blkg);

        // Issuing counts the bio in its group.
        EXPECT_FALSE(blkcg_issue_bio(&disk.q, &r.b));
        EXPECT_EQ(blkg_rwstat_read_counter(&r.b.blkg->stat_ios, BLKG_RWSTAT_READ), 1u);
        EXPECT_EQ(blkg_rwstat_read_counter(&r.b.blkg->stat_bytes, BLKG_RWSTAT_READ), 4096u);
    }
    rmdir(child);
    workqueue_host_run_pending();
    EXPECT_EQ(lookup(parent)->parent, disk.q.root_blkg);
    rmdir(parent);
    workqueue_host_run_pending();
    rcu_barrier();
    int left = 0;
    for (blkg* g : list_entries(&disk.q.blkg_list, &blkg::q_link)) {
        EXPECT_EQ(g, disk.q.root_blkg);
        left++;
    }
    EXPECT_EQ(left, 1) << "only the root group's blkg stays";
}

TEST_F(BlkgLife, AThrottledBioWaitsForItsGroupsBudget)
{
    // A time past any other case's (the slice cases set it back), with the timer wheel
    // caught up to it.
    static unsigned long epoch = 1000000;
    epoch += 1000000;
    jiffies = epoch;
    tick();
    cgroup_subsys_state* css = mkdir(root());
    host::cgroup_file f(css, "io.max");
    // 100 KiB/s: a 25-jiffy slice allows 10240 bytes.
    ASSERT_GT(f.write("8:32 rbps=102400"), 0);

    read_bio first(&disk.disk, 8192);
    bio_associate_blkg_from_css(&first.b, css);
    EXPECT_FALSE(blkcg_issue_bio(&disk.q, &first.b));
    read_bio second(&disk.disk, 8192);
    bio_associate_blkg_from_css(&second.b, css);
    EXPECT_TRUE(blkcg_issue_bio(&disk.q, &second.b));
    EXPECT_EQ(disk.q.td->nr_queued[THROTL_READ], 1u);
    // 16384 bytes take 40 jiffies at the rate: the bio is still held a few jiffies on and
    // goes out once the budget covers it.
    for (int i = 0; i < 10; i++)
        tick();
    EXPECT_EQ(disk.q.td->nr_queued[THROTL_READ], 1u);
    int waited = 10;
    while (disk.q.td->nr_queued[THROTL_READ] && waited < 200) {
        tick();
        waited++;
    }
    EXPECT_EQ(disk.q.td->nr_queued[THROTL_READ], 0u);
    EXPECT_GE(waited, 30);
    EXPECT_LE(waited, 60);
}

// Right after boot jiffies sit 300 s short of wrapping: in the unsigned long of the time
// base such a count compares as before 0. A group's slices must hold up there: the first
// bio a group holds back and later passes on leaves its parent (the root, which has no
// limits and never started a slice of its own) with a slice that begins where the child's
// did, not one that ends before it began.
TEST_F(BlkgLife, AThrottledBioJustAfterBootPassesUpToTheRoot)
{
    jiffies = 0ul - 300 * HZ + 67;
    timer_wheel_boot_init();  // the wheel follows the clock back
    fake_disk boot_disk(8, 48);
    ASSERT_EQ(boot_disk.init_result, 0);
    cgroup_subsys_state* css = mkdir(root());
    host::cgroup_file f(css, "io.max");
    ASSERT_GT(f.write("8:48 rbps=102400"), 0);
    read_bio first(&boot_disk.disk, 8192);
    bio_associate_blkg_from_css(&first.b, css);
    EXPECT_FALSE(blkcg_issue_bio(&boot_disk.q, &first.b));
    read_bio second(&boot_disk.disk, 8192);
    bio_associate_blkg_from_css(&second.b, css);
    EXPECT_TRUE(blkcg_issue_bio(&boot_disk.q, &second.b));
    int waited = 0;
    while (boot_disk.q.td->nr_queued[THROTL_READ] && waited < 200) {
        tick();
        waited++;
    }
    EXPECT_EQ(boot_disk.q.td->nr_queued[THROTL_READ], 0u);
    EXPECT_GE(waited, 30);
    throttle_group* top = blkg_to_tg(boot_disk.q.root_blkg);
    EXPECT_FALSE(time_before(top->slice_end[THROTL_READ], top->slice_start[THROTL_READ]));
    rmdir(css);
    workqueue_host_run_pending();
}

}  // namespace
}  // namespace varnu::blkcg_test

namespace varnu::blkcg_test {
namespace {

struct BlkcgStat : BlkgLife {
    void issue(cgroup_subsys_state* css, u32 op, u32 bytes)
    {
        read_bio r(&disk.disk, bytes);
        r.b.op_flags = op;
        bio_associate_blkg_from_css(&r.b, css);
        EXPECT_FALSE(blkcg_issue_bio(&disk.q, &r.b));
    }
};

TEST_F(BlkcgStat, IoStatSumsChildrenAndKeepsARemovedChildsCounts)
{
    cgroup_subsys_state* parent = mkdir(root());
    cgroup_subsys_state* child = mkdir(parent);
    cgroup_subsys_state* discarder = mkdir(parent);
    issue(child, BIO_OP_READ, 4096);
    issue(child, BIO_OP_WRITE, 8192);
    issue(discarder, BIO_OP_DISCARD, 65536);

    EXPECT_EQ(host::cgroup_file(child, "io.stat").read(),
              "8:32 rbytes=4096 wbytes=8192 rios=1 wios=1 dbytes=0 dios=0\n");
    EXPECT_EQ(host::cgroup_file(discarder, "io.stat").read(), "") << "discards alone make no line";
    const std::string parent_line = "8:32 rbytes=4096 wbytes=8192 rios=1 wios=1 dbytes=65536 dios=1\n";
    EXPECT_EQ(host::cgroup_file(parent, "io.stat").read(), parent_line);

    rmdir(child);
    workqueue_host_run_pending();
    EXPECT_EQ(host::cgroup_file(parent, "io.stat").read(), parent_line);
}

// Each issued bio counts on two slots of each record: its direction's and its sync class's;
// a split remainder's bytes were counted with the bio it came from, its I/O is counted.
TEST_F(BlkcgStat, AnIssuedBioCountsOnItsDirectionAndSyncClass)
{
    constexpr u64 R = BLKG_RWSTAT_READ, W = BLKG_RWSTAT_WRITE, S = BLKG_RWSTAT_SYNC, A = BLKG_RWSTAT_ASYNC,
                  D = BLKG_RWSTAT_DISCARD;
    const struct {
        const char* what;
        u32 op;
        u16 state;
        u64 dir, sync;
        u64 bytes;  // expected on both slots of stat_bytes
    } cases[] = {
        {"read", BIO_OP_READ, 0, R, S, 4096},
        {"plain write", BIO_OP_WRITE, 0, W, A, 4096},
        {"sync write", BIO_OP_WRITE | BIO_OPF_SYNC, 0, W, S, 4096},
        {"write with FUA", BIO_OP_WRITE | BIO_OPF_FUA, 0, W, S, 4096},
        {"discard", BIO_OP_DISCARD, 0, D, A, 4096},
        {"split remainder", BIO_OP_READ, BIO_STATE_QUEUE_ENTERED, R, S, 0},
    };
    for (const auto& c : cases) {
        cgroup_subsys_state* css = mkdir(root());
        {
            read_bio r(&disk.disk, 4096);
            r.b.op_flags = c.op;
            bio_state_set(&r.b, c.state);
            bio_associate_blkg_from_css(&r.b, css);
            EXPECT_FALSE(blkcg_issue_bio(&disk.q, &r.b)) << c.what;
            for (u64 slot = 0; slot < BLKG_RWSTAT_NR; slot++) {
                const bool hit = slot == c.dir || slot == c.sync;
                EXPECT_EQ(blkg_rwstat_read_counter(&r.b.blkg->stat_ios, int(slot)), hit ? 1u : 0u)
                    << c.what << ", I/Os slot " << slot;
                EXPECT_EQ(blkg_rwstat_read_counter(&r.b.blkg->stat_bytes, int(slot)), hit ? c.bytes : 0u)
                    << c.what << ", bytes slot " << slot;
            }
        }
        rmdir(css);
        workqueue_host_run_pending();
    }
}

TEST_F(BlkcgStat, ResetStatsZeroesTheGroupsCounters)
{
    cgroup_subsys_state* css = mkdir(root());
    issue(css, BIO_OP_READ, 512);
    ASSERT_NE(host::cgroup_file(css, "io.stat").read(), "");
    {
        host::io_hierarchy_scope legacy(false);
        host::cgroup_file reset(css, "blkio.reset_stats");
        ASSERT_NE(reset.cft, nullptr);
        EXPECT_GT(reset.write("1"), 0);
    }
    EXPECT_EQ(host::cgroup_file(css, "io.stat").read(), "");
}

TEST_F(BlkcgStat, ATaskSharingItsIoContextCannotMoveAlone)
{
    cgroup_subsys_state* css = mkdir(root());
    task_struct* t = current;
    io_context* saved = t->io_context;
    io_context shared{};
    atomic_set(&shared.nr_tasks, 2);
    t->io_context = &shared;
    EXPECT_EQ(host::cgroup_attach_tasks({t}, css), -EINVAL);
    atomic_set(&shared.nr_tasks, 1);
    EXPECT_EQ(host::cgroup_attach_tasks({t}, css), 0);
    t->io_context = saved;
    host::cgroup_detach_task(t);
}

}  // namespace
}  // namespace varnu::blkcg_test
