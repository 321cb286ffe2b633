// Writeback contexts of memory groups, over the memory controller and the backing devices'
// own contexts: without every condition of control-group writeback an inode is written
// under its device's root context and nothing is counted; with them it is attached to the
// context of the group that dirtied it, once and without leaking a reference; the bytes of
// each write decide who owns it, through a history that switches the inode to a foreign
// group's context after that group keeps winning; a switch moves the inode, its place on the
// dirty list and its page counts; a context gives way when its group's I/O group changes or
// the group goes offline; a group asks for writeback of its context by ids.
//
// The groups are the control-group stand-in's (host_cgroup.h); the test's task joins one and
// owns an address space of its own while it dirties, so that the pages it adds to the cache
// are charged to that group as a process's would be.
#include "../flusher/wbtest_env.h"

#include <host_cgroup.h>
#include <host_waits.h>

#include <varnu/blk-cgroup.h>
#include <varnu/dirty_limits.h>
#include <varnu/hweight.h>
#include <varnu/jiffies.h>
#include <varnu/memcontrol.h>
#include <varnu/sched_states.h>

#include "../../../mm/memcontrol_internal.h"

namespace varnu::flusher_test {
namespace {

// At this bandwidth (pages a second) one page written is 8 time units (1/8192 s).
constexpr unsigned long BANDWIDTH = 1024;
// Bytes worth 600 pages: 4800 units, five history slots.
constexpr size_t FIVE_SLOTS = 600 * PG;

struct CgwbTest : WritebackTest {
    cgroup_subsys_state* a = nullptr;
    cgroup_subsys_state* b = nullptr;
    std::vector<cgroup_subsys_state*> groups;
    mm_struct space;
    mm_struct* saved_mm = nullptr;

    void SetUp() override
    {
        WritebackTest::SetUp();
        // The root groups are made once, as at boot, and live on.
        const long allocs = host::alloc_live;
        ASSERT_FALSE(IS_ERR_OR_NULL(host::cgroup_root_css(&memory_cgrp_subsys)));
        ASSERT_FALSE(IS_ERR_OR_NULL(host::cgroup_root_css(&io_cgrp_subsys)));
        allocs_at_start += host::alloc_live - allocs;
        after_unmount = [this] {
            while (!groups.empty()) {
                host::cgroup_rmdir(groups.back());
                groups.pop_back();
            }
            host::mm_record_exit(space);
            host::memcg_on_dfl = host::io_on_dfl = false;
        };
        ASSERT_TRUE(host::mm_record_init(space));
        space.owner = current;
        sb->s_bdi->capabilities |= BDI_CAP_CGROUP_WRITEBACK;
        sb->s_iflags |= SB_I_CGROUP_WRITEBACK;
        a = mkdir(&root_mem_cgroup->css);
        b = mkdir(&root_mem_cgroup->css);
    }

    cgroup_subsys_state* mkdir(cgroup_subsys_state* parent)
    {
        cgroup_subsys_state* css = host::cgroup_mkdir(parent);
        EXPECT_FALSE(IS_ERR(css));
        groups.push_back(css);
        return css;
    }

    static void enable()
    {
        host::memcg_on_dfl = host::io_on_dfl = true;
        memory_cgrp_subsys.bind(&root_mem_cgroup->css);
    }

    // The test's task as a process of the group (null: back in the root).
    void join(cgroup_subsys_state* css)
    {
        if (css) {
            ASSERT_EQ(host::cgroup_attach_tasks({current}, css), 0);
            saved_mm = current->mm;
            current->mm = &space;
        } else {
            host::cgroup_detach_task(current);
            current->mm = saved_mm;
        }
    }

    // The group's context on the test's device (no reference kept), or null.
    bdi_writeback* wb_of(cgroup_subsys_state* css)
    {
        bdi_writeback* w = wb_get_lookup(sb->s_bdi, css);
        if (w)
            wb_put(w);
        return w;
    }
    // The references on a context: the per-CPU counter is folded in only once it is killed.
    static int refs(bdi_writeback* w)
    {
        u32 n = u32(atomic_read(&w->refcnt.count));
        if (!percpu_ref_is_dying(&w->refcnt))
            n += *reinterpret_cast<u32*>(w->refcnt.percpu_count_ptr) - PERCPU_COUNT_BIAS;
        return int(n);
    }

    // Pages [first, first + n) of the file dirtied by a process of the group.
    void dirty_as(cgroup_subsys_state* css, filp* f, unsigned n, unsigned first = 0)
    {
        join(css);
        dirty_pages(f, n, first);
        join(nullptr);
    }

    // A file whose inode a process of `css` dirtied first, then its pages: attached to that
    // group's context.
    filp* file_of_group(const char* name, cgroup_subsys_state* css, unsigned pages = 1)
    {
        filp* f = open(name);
        join(css);
        __mark_inode_dirty(inode_of(f), int(I_DIRTY_SYNC));
        dirty_pages(f, pages);
        join(nullptr);
        if (bdi_writeback* w = wb_of(css))
            w->avg_write_bandwidth = BANDWIDTH;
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
        ASSERT_NE(target, nullptr);
        clear_bit(WBS_REGISTERED_BIT, &target->state);
        rcu_barrier();
        workqueue_host_run_pending();
        set_bit(WBS_REGISTERED_BIT, &target->state);
    }
};

// The page at `index` of the inode's cache, charged to the group that added it.
page* cached_page(inode* ino, u32 index)
{
    page* p = find_get_page(ino->i_mapping, index);
    EXPECT_NE(p, nullptr);
    put_page(p);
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
        std::string name = "f" + std::to_string(n++);
        filp* f = open(name.c_str());
        dirty_as(a, f, 1);
        dirty_as(b, f, 1, 1);
        inode* ino = inode_of(f);
        EXPECT_EQ(ino->i_wb, wb);
        // The control's entry points only drop the inode's lock.
        const int preempt = preempt_count();
        writeback_control wbc = {};
        inode_spin_lock(ino);
        wbc_attach_and_unlock_inode(&wbc, ino);
        EXPECT_EQ(preempt_count(), preempt);
        EXPECT_EQ(wbc.wb, nullptr);
        wbc_account_cgroup_owner(&wbc, cached_page(ino, 1), FIVE_SLOTS);
        EXPECT_EQ(wbc.wb_tcand_bytes, 0u);
        wbc_detach_inode(&wbc);
        EXPECT_EQ(ino->foreign_history, 0);
        sb->s_bdi->capabilities |= BDI_CAP_CGROUP_WRITEBACK;
        sb->s_iflags |= SB_I_CGROUP_WRITEBACK;
        fput(f);
    }
    enable();
    EXPECT_EQ(wb_of(a), nullptr) << "no group got a context";
    EXPECT_EQ(wb_of(b), nullptr);
}

TEST_F(CgwbTest, AnInodeJoinsTheContextOfTheGroupThatDirtiesItOnce)
{
    enable();
    // Without a page (inode dirt), the dirtying task's group.
    filp* f = file_of_group("f", a);
    inode* ino = inode_of(f);
    bdi_writeback* wa = wb_of(a);
    ASSERT_NE(wa, nullptr);
    EXPECT_NE(wa, wb);
    EXPECT_EQ(wa->memcg_css, a);
    EXPECT_EQ(wa->blkcg_css, blkcg_root_css) << "the group's I/O group is the root's";
    EXPECT_EQ(ino->i_wb, wa);
    EXPECT_EQ(refs(wa), 2) << "the context's own and the inode's";
    EXPECT_TRUE(on(&wa->b_dirty, ino));
    EXPECT_EQ(wb_stat(wa, WB_RECLAIMABLE), 1) << "its pages count on its context";
    EXPECT_EQ(wb_stat(wb, WB_RECLAIMABLE), 0);
    unsigned long filepages, headroom, dirty, writeback;
    mem_cgroup_wb_stats(wa, &filepages, &headroom, &dirty, &writeback);
    EXPECT_EQ(dirty, 1u) << "and on the group";
    // A second attach, as the loser of a race would make it, keeps the first and leaks nothing.
    join(b);
    __inode_attach_wb(ino, nullptr);
    join(nullptr);
    EXPECT_EQ(ino->i_wb, wa);
    EXPECT_EQ(refs(wa), 2);
    ASSERT_NE(wb_of(b), nullptr);
    EXPECT_EQ(refs(wb_of(b)), 1) << "the reference taken for the loser was dropped";

    // With a page, the group the page is charged to.
    filp* g = open("g");
    dirty_as(b, g, 1);
    inode* fresh = new_inode(sb);
    ASSERT_NE(fresh, nullptr);
    __inode_attach_wb(fresh, cached_page(inode_of(g), 0));
    EXPECT_EQ(fresh->i_wb, wb_of(b));
    EXPECT_EQ(refs(wb_of(b)), 3) << "g's inode and the fresh one";
    iput(fresh);
    EXPECT_EQ(refs(wb_of(b)), 2) << "the inode's reference goes with it";
    fput(f);
    fput(g);
}

TEST_F(CgwbTest, ForeignWritesFillTheHistoryUntilTheInodeSwitches)
{
    enable();
    filp* f = file_of_group("f", a);
    inode* ino = inode_of(f);
    dirty_as(b, f, 1, 1);
    page* own = cached_page(ino, 0);
    page* foreign = cached_page(ino, 1);
    EXPECT_EQ(ino->i_wb, wb_of(a)) << "a foreign page does not move the inode by itself";
    const struct {
        const char* what;
        page* p;
        size_t bytes;
        u16 history;
        cgroup_subsys_state* winner;
        u16 avg;
        bool switching;
    } passes[] = {
        {"the own group wrote it all: zeros shift in", own, FIVE_SLOTS, 0x0, a, 4800, false},
        {"a foreign group won five slots", foreign, FIVE_SLOTS, 0x1f, b, 4800, false},
        // 4800 + 8/8 - 4800/8.
        {"a pass under an eighth of the average leaves the history", foreign, PG, 0x1f, b, 4201, false},
        {"five more: ten of sixteen, the switch starts", foreign, FIVE_SLOTS, 0x3ff, b, 4276, true},
    };
    for (const auto& p : passes) {
        SCOPED_TRACE(p.what);
        write_pass(ino, {{p.p, p.bytes}});
        EXPECT_EQ(ino->foreign_history, p.history);
        EXPECT_EQ(int(ino->foreign_winner), p.winner->id);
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
    inode* ino = inode_of(moving);
    dirty_as(b, moving, 1, 3);
    jiffies = t0 + 20;
    filp* newer = file_of_group("newer", b);
    bdi_writeback* wa = wb_of(a);
    bdi_writeback* wb_b = wb_of(b);
    EXPECT_EQ(wb_stat(wa, WB_RECLAIMABLE), 4);
    EXPECT_EQ(wb_stat(wb_b, WB_RECLAIMABLE), 2);
    switch_by_passes(*this, ino, cached_page(ino, 3), b);
    EXPECT_EQ(ino->i_wb, wb_b);
    EXPECT_EQ(wb_stat(wa, WB_RECLAIMABLE), 0);
    EXPECT_EQ(wb_stat(wb_b, WB_RECLAIMABLE), 6);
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
    dirty_as(b, f, 1, 1);
    page* foreign = cached_page(ino, 1);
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

TEST_F(CgwbTest, AGroupUnderANewIOGroupGetsANewContextAndItsInodesMoveThere)
{
    enable();
    filp* f = file_of_group("f", a);
    inode* ino = inode_of(f);
    bdi_writeback* old_wb = wb_of(a);
    ASSERT_NE(old_wb, nullptr);
    // The I/O controller is enabled for the group: its writes go under an I/O group of its own.
    cgroup_subsys_state* io = mkdir(host::cgroup_root_css(&io_cgrp_subsys));
    a->cgroup->subsys[io_cgrp_subsys.id] = io;
    EXPECT_EQ(wb_of(a), nullptr) << "the old context is bound to the root I/O group";

    filp* g = file_of_group("g", a);
    bdi_writeback* new_wb = wb_of(a);
    ASSERT_NE(new_wb, nullptr);
    EXPECT_NE(new_wb, old_wb);
    EXPECT_EQ(new_wb->blkcg_css, io);
    EXPECT_EQ(inode_of(g)->i_wb, new_wb);
    EXPECT_TRUE(percpu_ref_is_dying(&old_wb->refcnt)) << "the old one was killed";
    EXPECT_EQ(atomic_read(&css_to_blkcg(io)->wb_refs), 2) << "the I/O group's base count and the context's";

    // The next write of the inode finds its context killed under a live group.
    write_pass(ino, {});
    EXPECT_TRUE(ino->i_state & INODE_WB_SWITCH);
    run_switches(a);
    EXPECT_EQ(ino->i_wb, new_wb);
    EXPECT_TRUE(on(&new_wb->b_dirty, ino));
    EXPECT_EQ(wb_stat(new_wb, WB_RECLAIMABLE), 2);
    fput(f);
    fput(g);
    clean_all();
    a->cgroup->subsys[io_cgrp_subsys.id] = nullptr;
}

TEST_F(CgwbTest, AGroupGoneOfflineLosesItsContextsAndGetsNoNewOne)
{
    enable();
    cgroup_subsys_state* c = mkdir(&root_mem_cgroup->css);
    filp* f = file_of_group("f", c);
    bdi_writeback* wc = wb_of(c);
    ASSERT_NE(wc, nullptr);
    css_get(c);  // the group record outlives its removal while the case looks at it
    groups.pop_back();
    host::cgroup_rmdir(c);
    EXPECT_TRUE(percpu_ref_is_dying(&wc->refcnt));
    EXPECT_EQ(wb_get_lookup(sb->s_bdi, c), nullptr);
    EXPECT_EQ(wb_get_create(sb->s_bdi, c, GFP_KERNEL), nullptr) << "its list is closed";
    EXPECT_EQ(inode_of(f)->i_wb, wc) << "the inode keeps its context until it is written";
    fput(f);
    clean_all();
    css_put(c);
}

TEST_F(CgwbTest, AGroupAsksForWritebackOfItsContextByIds)
{
    enable();
    filp* f = file_of_group("f", a, 8);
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
        {"no such device", bdi_id + 1000, a->id, -ENOENT},
        {"no such group", bdi_id, 777, -ENOENT},
        {"a group without a context there", bdi_id, b->id, -ENOENT},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(cgroup_writeback_by_ids(r.bdi, r.memcg, 0, CAUSE_FOREIGN_FLUSH, &done), r.ret);
        EXPECT_EQ(atomic_read(&done.count), 1);
    }

    // A quarter more than the group has dirty now (its eight pages).
    bdi_writeback* wa = wb_of(a);
    (void)cancel_delayed_work(&wa->dwork);
    EXPECT_EQ(cgroup_writeback_by_ids(bdi_id, a->id, 0, CAUSE_FOREIGN_FLUSH, &done), 0);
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
    unsigned long filepages, headroom, dirty, writeback;
    mem_cgroup_wb_stats(wa, &filepages, &headroom, &dirty, &writeback);
    EXPECT_EQ(dirty, 0u) << "the group's pages were written";
    fput(f);
}

unsigned long group_dirty(bdi_writeback* w)
{
    unsigned long filepages, headroom, dirty, writeback;
    mem_cgroup_wb_stats(w, &filepages, &headroom, &dirty, &writeback);
    return dirty + writeback;
}

// Each throttle pause lets the clock run by the pause and the flushers' queued work run: the
// medium ends every write at once, so a pause is what cleans pages here.
std::vector<long>* pause_log;
long pause_and_flush(long timeout)
{
    EXPECT_EQ(current->state, TASK_KILLABLE);
    pause_log->push_back(timeout);
    jiffies += static_cast<unsigned long>(timeout);
    workqueue_host_run_pending();
    current->state = TASK_RUNNING;
    if (pause_log->size() > 1000)
        ADD_FAILURE() << "the throttle does not end";
    return 0;
}

TEST_F(CgwbTest, AWriterInASmallGroupIsThrottledByItsGroupsLimit)
{
    enable();
    std::vector<long> pauses;
    pause_log = &pauses;
    host_schedule_timeout = pause_and_flush;
    const int saved_pause = current->nr_dirtied_pause;
    // The writer starts on a CPU that has just checked: a count an earlier case left near its
    // limit would bring a check early and so move every later one, and the pages dirtied
    // between two checks with them.
    bdp_ratelimits = 0;
    dirty_throttle_leaks = 0;
    // A group made on the unified hierarchy, its counters under the root's. 64 pages of
    // memory: a dirty threshold of about 13 pages; the system's is far above.
    cgroup_subsys_state* small = mkdir(&root_mem_cgroup->css);
    mem_cgroup_from_css(small)->memory.max = 64;
    filp* f = open("big");
    current->nr_dirtied = 0;
    current->nr_dirtied_pause = 8;
    unsigned long most_dirty = 0, most_global = 0;
    join(small);
    for (unsigned i = 0; i < 48; i++) {
        dirty_pages(f, 1, i);
        most_dirty = std::max(most_dirty, group_dirty(wb_of(small)));
        most_global = std::max(most_global, global_node_page_state(NR_FILE_DIRTY) +
                                                global_node_page_state(NR_WRITEBACK));
    }
    join(nullptr);
    host_schedule_timeout = nullptr;
    current->nr_dirtied_pause = saved_pause;

    unsigned long bg_thresh, thresh;
    global_dirty_limits(&bg_thresh, &thresh);
    ASSERT_LT(most_global, (bg_thresh + thresh) / 2) << "the global limits alone let the writer run free";
    EXPECT_FALSE(pauses.empty()) << "the group's own limit throttled it";
    EXPECT_LE(most_dirty, 64u * 20 / 100) << "and kept its dirty pages within the group's threshold";
    EXPECT_GT(pages_written(), 0) << "by the group's flusher, during the pauses";
    fput(f);
    clean_all();
}

TEST_F(CgwbTest, AGroupThatDirtiedUnderAnotherGroupsContextHasThatContextWritten)
{
    enable();
    filp* own = file_of_group("own", b);
    filp* f = file_of_group("f", a);
    bdi_writeback* wa = wb_of(a);
    bdi_writeback* wbb = wb_of(b);
    (void)cancel_delayed_work(&wa->dwork);
    mem_cgroup* mb = mem_cgroup_from_css(b);
    mem_cgroup* ma = mem_cgroup_from_css(a);
    const u64 bdi_id = sb->s_bdi->id;

    // B's pages on a's inode count on a's context; b remembers that context.
    const unsigned long t0 = jiffies;
    dirty_as(b, f, 3, 1);
    EXPECT_EQ(inode_of(f)->i_wb, wa);
    auto record_of = [&](mem_cgroup* m) -> memcg_cgwb_frn* {
        for (memcg_cgwb_frn& frn : m->cgwb_frn)
            if (frn.at && frn.bdi_id == bdi_id && frn.memcg_id == a->id)
                return &frn;
        return nullptr;
    };
    memcg_cgwb_frn* frn = record_of(mb);
    ASSERT_NE(frn, nullptr);
    EXPECT_EQ(frn->at, t0);
    EXPECT_EQ(record_of(ma), nullptr) << "a group's own pages are not foreign";
    // Within a second the record is not refreshed; after it, it is.
    jiffies = t0 + 10;
    dirty_as(b, f, 1, 4);
    EXPECT_EQ(frn->at, t0);
    jiffies = t0 + HZ + 1;
    dirty_as(b, f, 1, 5);
    EXPECT_EQ(frn->at, t0 + HZ + 1);
    EXPECT_EQ(wb_stat(wa, WB_RECLAIMABLE), 6) << "its page and b's five";
    EXPECT_EQ(group_dirty(wa), 1u) << "a's group is charged with its own page only";

    // B's throttle asks for a's context to be written, once while the request is in flight.
    mem_cgroup_flush_foreign(wbb);
    ASSERT_FALSE(list_empty(&wa->work_list));
    wb_work_item* work = list_first_entry(&wa->work_list, &wb_work_item::link);
    EXPECT_EQ(work->cause, CAUSE_FOREIGN_FLUSH);
    EXPECT_EQ(work->done, &frn->done);
    EXPECT_EQ(atomic_read(&frn->done.count), 2);
    EXPECT_EQ(frn->at, 0u);
    frn->at = jiffies;
    mem_cgroup_flush_foreign(wbb);
    EXPECT_EQ(atomic_read(&frn->done.count), 2) << "no second request while one is in flight";
    workqueue_host_run_pending();
    EXPECT_EQ(atomic_read(&frn->done.count), 1);
    EXPECT_EQ(wb_stat(wa, WB_RECLAIMABLE), 0) << "a's context was written, b's pages on it too";
    EXPECT_EQ(medium_byte(inode_of(f), 5 * PG), 'd');

    // A record older than the dirty-expire interval is left to the owner's own writeback.
    dirty_as(b, f, 1, 6);
    frn->at = jiffies;
    jiffies += __msecs_to_jiffies(unsigned(dirty_expire_interval) * 10) + 1;
    mem_cgroup_flush_foreign(wbb);
    EXPECT_EQ(atomic_read(&frn->done.count), 1);
    EXPECT_TRUE(list_empty(&wa->work_list));
    fput(own);
    fput(f);
    clean_all();
}

}  // namespace
}  // namespace varnu::flusher_test
