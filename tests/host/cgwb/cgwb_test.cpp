// Writeback contexts of memory groups, over a stand-in of the memory controller
// (host_memcg.h): without every condition of control-group writeback an inode is written
// under its device's root context and nothing is counted; with them it is attached to the
// context of the group that dirtied it, once and without leaking a reference; the bytes of
// each write decide who owns it, through a history that switches the inode to a foreign
// group's context after that group keeps winning; a switch moves the inode, its place on the
// dirty list and its page counts; a group asks for writeback of its context by ids.
#include "../flusher/wbtest_env.h"

#include <host_memcg.h>

#include <varnu/hweight.h>
#include <varnu/jiffies.h>

namespace varnu::flusher_test {
namespace {

constexpr int GROUP_A = 2;
constexpr int GROUP_B = 3;
// At this bandwidth (pages a second) one page written is 8 time units (1/8192 s).
constexpr unsigned long BANDWIDTH = 1024;
// Bytes worth 600 pages: 4800 units, five history slots.
constexpr size_t FIVE_SLOTS = 600 * PG;

struct CgwbTest : WritebackTest {
    cgroup_subsys_state* a = nullptr;
    cgroup_subsys_state* b = nullptr;

    void SetUp() override
    {
        WritebackTest::SetUp();
        after_unmount = host::memcg_reset;
        sb->s_bdi->capabilities |= BDI_CAP_CGROUP_WRITEBACK;
        sb->s_iflags |= SB_I_CGROUP_WRITEBACK;
        a = host::memcg_create(GROUP_A);
        b = host::memcg_create(GROUP_B);
    }
    static void enable() { host::memcg_on_dfl = host::io_on_dfl = true; }

    bdi_writeback* wb_of(cgroup_subsys_state* css) { return host::memcg_wb_of(sb->s_bdi, css); }
    static int refs(bdi_writeback* w) { return atomic_read(&w->refcnt.count); }

    // A file whose inode a task of `css` dirtied first, then its pages: attached to that
    // group's context.
    filp* file_of_group(const char* name, cgroup_subsys_state* css, unsigned pages = 1)
    {
        filp* f = open(name);
        host::current_memcg = css;
        __mark_inode_dirty(inode_of(f), int(I_DIRTY_SYNC));
        host::current_memcg = nullptr;
        dirty_pages(f, pages);
        wb_of(css)->avg_write_bandwidth = BANDWIDTH;
        return f;
    }

    // One write of the inode in which each page wrote its bytes.
    static void write_pass(inode* ino, std::initializer_list<std::pair<page*, size_t>> writes)
    {
        writeback_control wbc = {};
        inode_spin_lock(ino);
        wbc_attach_and_unlock_inode(&wbc, ino);
        for (auto [p, bytes] : writes)
            wbc_account_cgroup_owner(&wbc, p, bytes);
        wbc_detach_inode(&wbc);
    }

    // Switches queued by passes run: after their grace period, on their workqueue. The new
    // context's flusher, which a switch wakes, is kept from running meanwhile, so that the
    // case sees the lists and counts as the switch left them.
    void run_switches(cgroup_subsys_state* to)
    {
        bdi_writeback* target = wb_of(to);
        clear_bit(WBS_REGISTERED_BIT, &target->state);
        rcu_barrier();
        workqueue_host_run_pending();
        set_bit(WBS_REGISTERED_BIT, &target->state);
    }
};

page* charged_page(inode* ino, u32 index, cgroup_subsys_state* css)
{
    page* p = find_get_page(ino->i_mapping, index);
    EXPECT_NE(p, nullptr);
    put_page(p);
    host::memcg_charge(p, css);
    return p;
}

TEST_F(CgwbTest, WithoutEveryConditionInodesAreWrittenUnderTheRootContext)
{
    const struct {
        const char* what;
        bool memcg, io, bdi_cap, sb_flag;
    } cases[] = {
        {"the memory controller is not on the unified hierarchy", false, true, true, true},
        {"the I/O controller is not", true, false, true, true},
        {"the device has no per-group contexts", true, true, false, true},
        {"the superblock does not allow them", true, true, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host::memcg_on_dfl = c.memcg;
        host::io_on_dfl = c.io;
        if (!c.bdi_cap)
            sb->s_bdi->capabilities &= ~BDI_CAP_CGROUP_WRITEBACK;
        if (!c.sb_flag)
            sb->s_iflags &= ~SB_I_CGROUP_WRITEBACK;
        host::current_memcg = a;
        std::string name = "f" + std::to_string(n++);
        filp* f = open(name.c_str());
        dirty_pages(f, 1);
        inode* ino = inode_of(f);
        EXPECT_EQ(ino->i_wb, wb);
        // The control's entry points only drop the inode's lock.
        const int preempt = preempt_count();
        writeback_control wbc = {};
        inode_spin_lock(ino);
        wbc_attach_and_unlock_inode(&wbc, ino);
        EXPECT_EQ(preempt_count(), preempt);
        EXPECT_EQ(wbc.wb, nullptr);
        wbc_account_cgroup_owner(&wbc, charged_page(ino, 0, b), FIVE_SLOTS);
        EXPECT_EQ(wbc.wb_tcand_bytes, 0u);
        wbc_detach_inode(&wbc);
        EXPECT_EQ(ino->foreign_history, 0);
        sb->s_bdi->capabilities |= BDI_CAP_CGROUP_WRITEBACK;
        sb->s_iflags |= SB_I_CGROUP_WRITEBACK;
        host::current_memcg = nullptr;
        fput(f);
    }
    EXPECT_EQ(host::memcg_wbs_made(), 0);
}

TEST_F(CgwbTest, AnInodeJoinsTheContextOfTheGroupThatDirtiesItOnce)
{
    enable();
    // Without a page (inode dirt), the dirtying task's group.
    filp* f = file_of_group("f", a);
    inode* ino = inode_of(f);
    bdi_writeback* wa = wb_of(a);
    ASSERT_NE(wa, nullptr);
    EXPECT_EQ(ino->i_wb, wa);
    EXPECT_EQ(refs(wa), 2) << "the controller's and the inode's";
    EXPECT_TRUE(on(&wa->b_dirty, ino));
    EXPECT_EQ(wb_stat(wa, WB_RECLAIMABLE), 1) << "its pages count on its context";
    // A second attach, as the loser of a race would make it, keeps the first and leaks nothing.
    host::current_memcg = b;
    __inode_attach_wb(ino, nullptr);
    host::current_memcg = nullptr;
    EXPECT_EQ(ino->i_wb, wa);
    EXPECT_EQ(refs(wa), 2);
    EXPECT_EQ(refs(wb_of(b)), 1) << "the reference taken for the loser was dropped";

    // With a page, the group the page is charged to.
    inode* fresh = new_inode(sb);
    ASSERT_NE(fresh, nullptr);
    __inode_attach_wb(fresh, charged_page(ino, 0, b));
    EXPECT_EQ(fresh->i_wb, wb_of(b));
    EXPECT_EQ(refs(wb_of(b)), 2);
    iput(fresh);
    EXPECT_EQ(refs(wb_of(b)), 1) << "the inode's reference goes with it";
    fput(f);
}

TEST_F(CgwbTest, ForeignWritesFillTheHistoryUntilTheInodeSwitches)
{
    enable();
    filp* f = file_of_group("f", a, 2);
    inode* ino = inode_of(f);
    page* own = charged_page(ino, 0, a);
    page* foreign = charged_page(ino, 1, b);
    const struct {
        const char* what;
        page* p;
        size_t bytes;
        u16 history;
        int winner;
        u16 avg;
        bool switching;
    } passes[] = {
        {"the own group wrote it all: zeros shift in", own, FIVE_SLOTS, 0x0, GROUP_A, 4800, false},
        {"a foreign group won five slots", foreign, FIVE_SLOTS, 0x1f, GROUP_B, 4800, false},
        // 4800 + 8/8 - 4800/8.
        {"a pass under an eighth of the average leaves the history", foreign, PG, 0x1f, GROUP_B, 4201, false},
        {"five more: ten of sixteen, the switch starts", foreign, FIVE_SLOTS, 0x3ff, GROUP_B, 4276, true},
    };
    for (const auto& p : passes) {
        SCOPED_TRACE(p.what);
        write_pass(ino, {{p.p, p.bytes}});
        EXPECT_EQ(ino->foreign_history, p.history);
        EXPECT_EQ(int(ino->foreign_winner), p.winner);
        EXPECT_EQ(ino->foreign_avg_time, p.avg);
        EXPECT_EQ(bool(ino->i_state & INODE_WB_SWITCH), p.switching);
    }
    EXPECT_EQ(ino->i_wb, wb_of(a)) << "not before the grace period and the work";
    run_switches(b);
    EXPECT_EQ(ino->i_wb, wb_of(b));
    EXPECT_FALSE(ino->i_state & INODE_WB_SWITCH);
    EXPECT_EQ(ino->foreign_history, 0);
    EXPECT_EQ(ino->foreign_winner, 0u);
    EXPECT_EQ(refs(wb_of(a)), 1);
    EXPECT_EQ(refs(wb_of(b)), 2);
    fput(f);
}

// Two passes won by the group of `foreign`, and the switch they start.
void switch_by_passes(CgwbTest& t, inode* ino, page* foreign, cgroup_subsys_state* to)
{
    for (int i = 0; i < 2; i++)
        CgwbTest::write_pass(ino, {{foreign, FIVE_SLOTS}});
    ASSERT_TRUE(ino->i_state & INODE_WB_SWITCH);
    t.run_switches(to);
}

TEST_F(CgwbTest, ASwitchTakesThePagesCountsAndKeepsTheDirtyListInOrder)
{
    enable();
    // B's context has an older and a newer inode; the switched inode lands between them.
    const unsigned long t0 = jiffies;
    filp* older = file_of_group("older", b);
    jiffies = t0 + 10;
    filp* moving = file_of_group("moving", a, 3);
    jiffies = t0 + 20;
    filp* newer = file_of_group("newer", b);
    inode* ino = inode_of(moving);
    bdi_writeback* wa = wb_of(a);
    bdi_writeback* wb_b = wb_of(b);
    EXPECT_EQ(wb_stat(wa, WB_RECLAIMABLE), 3);
    switch_by_passes(*this, ino, charged_page(ino, 0, b), b);
    EXPECT_EQ(ino->i_wb, wb_b);
    EXPECT_EQ(wb_stat(wa, WB_RECLAIMABLE), 0);
    EXPECT_EQ(wb_stat(wb_b, WB_RECLAIMABLE), 5);
    std::vector<inode*> order;
    for (inode* i : list_entries(&wb_b->b_dirty, &inode::i_io_list))
        order.push_back(i);
    EXPECT_EQ(order, (std::vector<inode*>{inode_of(newer), ino, inode_of(older)})) << "newest first";
    EXPECT_FALSE(wb_has_dirty_io(wa));
    EXPECT_TRUE(list_empty(&wa->b_dirty));
    fput(older);
    fput(moving);
    fput(newer);
}

TEST_F(CgwbTest, ATimeDirtyInodeSwitchesOntoTheDirtyListInOrder)
{
    enable();
    filp* other = file_of_group("other", b);
    jiffies += 5;
    filp* f = file_of_group("f", a);
    inode* ino = inode_of(f);
    page* foreign = charged_page(ino, 0, b);
    clean_all();
    dirty_pages(other, 1);
    // Only its times are dirty now, dirtied after the other inode.
    jiffies += 5;
    __mark_inode_dirty(ino, int(I_DIRTY_TIME));
    ASSERT_TRUE(on(&wb_of(a)->b_dirty_time, ino));
    switch_by_passes(*this, ino, foreign, b);
    EXPECT_EQ(list_first_entry(&wb_of(b)->b_dirty, &inode::i_io_list), ino);
    EXPECT_EQ(list_last_entry(&wb_of(b)->b_dirty, &inode::i_io_list), inode_of(other));
    EXPECT_TRUE(wb_has_dirty_io(wb_of(b)));
    fput(other);
    fput(f);
}

TEST_F(CgwbTest, AKilledContextOfALiveGroupMovesItsInodeToTheGroupsNewOne)
{
    enable();
    filp* f = file_of_group("f", a);
    inode* ino = inode_of(f);
    bdi_writeback* dying = wb_of(a);
    percpu_ref_kill(&dying->refcnt);
    write_pass(ino, {});
    EXPECT_TRUE(ino->i_state & INODE_WB_SWITCH);
    run_switches(a);
    EXPECT_NE(ino->i_wb, dying);
    EXPECT_EQ(ino->i_wb, wb_of(a));
    EXPECT_EQ(host::memcg_wbs_made(), 2);
    fput(f);
}

TEST_F(CgwbTest, AGroupAsksForWritebackOfItsContextByIds)
{
    enable();
    filp* f = file_of_group("f", a, 2);
    u64 bdi_id = sb->s_bdi->id;
    wait_queue_head waitq;
    init_waitqueue_head(&waitq);
    wb_done_count done = {ATOMIC_INIT(1), &waitq};
    const struct {
        const char* what;
        u64 bdi;
        int memcg;
        int ret;
    } refused[] = {
        {"no such device", bdi_id + 1000, GROUP_A, -ENOENT},
        {"no such group", bdi_id, 77, -ENOENT},
        {"a group without a context there", bdi_id, GROUP_B, -ENOENT},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(cgroup_writeback_by_ids(r.bdi, r.memcg, 0, CAUSE_FOREIGN_FLUSH, &done), r.ret);
        EXPECT_EQ(atomic_read(&done.count), 1);
    }

    // A quarter more than the group has dirty now.
    host::memcg_set_dirty(a, 8);
    bdi_writeback* wa = wb_of(a);
    (void)cancel_delayed_work(&wa->dwork);
    EXPECT_EQ(cgroup_writeback_by_ids(bdi_id, GROUP_A, 0, CAUSE_FOREIGN_FLUSH, &done), 0);
    ASSERT_FALSE(list_empty(&wa->work_list));
    wb_work_item* work = list_first_entry(&wa->work_list, &wb_work_item::link);
    EXPECT_EQ(work->pages, 10);
    EXPECT_EQ(work->cause, CAUSE_FOREIGN_FLUSH);
    EXPECT_TRUE(work->range_cyclic && work->auto_free);
    EXPECT_EQ(work->sync_mode, WB_SYNC_NONE);
    EXPECT_EQ(atomic_read(&done.count), 2);
    workqueue_host_run_pending();
    EXPECT_EQ(atomic_read(&done.count), 1) << "the item finished";
    EXPECT_EQ(medium_byte(inode_of(f), PG), 'd');
    fput(f);
}

}  // namespace
}  // namespace varnu::flusher_test
