// The swap-rate throttle of a charge: a charge that may do I/O, made while the current task's
// block group (or an ancestor of it) is congested, leaves the task owing a throttle on the
// queue of the first available swap area with a device, paid on its way back to user space.
// The test plays the block-group policy that marks groups congested, and stands the swap
// areas on an available list of its own, each over a disk whose queue counts references.
#include "memcg_fixture.h"

#include <algorithm>
#include <memory>

#include <varnu/blk-cgroup.h>
#include <varnu/blkdev.h>
#include <varnu/genhd.h>
#include <varnu/kobject.h>
#include <varnu/swap.h>

#include "../../../mm/swap_internal.h"

namespace varnu {
namespace {

// A swap area on the test's available list, with a disk (and its queue) or without one.
struct area {
    request_queue q{};
    gendisk disk{};
    block_device bdev{};
    swap_info si{};

    area(plist_head* avail, int prio, bool with_device)
    {
        static const ktype queue_type = {};
        kobject_init(&q.kobj, &queue_type);
        disk.queue = &q;
        bdev.bd_gendisk = &disk;
        si.bdev = with_device ? &bdev : nullptr;
        plist_node_init(&si.avail_lists, -prio);
        plist_insert_node(&si.avail_lists, avail);
    }
    // References beyond the queue's own: the throttle's.
    int refs() { return atomic_read(&q.kobj.kref.refcount) - 1; }
};

struct swaprate : memcg {
    plist_head avail;
    plist_head* saved_avail = nullptr;
    std::vector<std::unique_ptr<area>> areas;
    std::vector<cgroup_subsys_state*> io_groups;
    std::vector<cgroup_subsys_state*> marked;
    unsigned saved_flags = 0;
    u32 saved_notify = 0;

    void SetUp() override
    {
        memcg::SetUp();
        ASSERT_FALSE(IS_ERR_OR_NULL(host::cgroup_root_css(&io_cgrp_subsys)));
        plist_head_init(&avail);
        saved_avail = swap_avail_heads;
        swap_avail_heads = &avail;
        ASSERT_EQ(current->throttle_queue, nullptr);
        // The host runs the cases in the first task, a kernel thread, which owes no throttle:
        // here it is a user task.
        saved_flags = current->flags;
        current->flags &= ~PF_KTHREAD;
        // The notify-resume flag other work of the task may have left is kept aside.
        saved_notify = __atomic_fetch_and(&current->thread_flags, ~_TIF_NOTIFY_RESUME, __ATOMIC_SEQ_CST) &
                       _TIF_NOTIFY_RESUME;
    }

    void TearDown() override
    {
        // Whatever the case left owing is given back as the return to user space would take it.
        if (request_queue* q = current->throttle_queue)
            blk_put_queue(q);
        current->throttle_queue = nullptr;
        current->throttle_memstall = false;
        __atomic_fetch_and(&current->thread_flags, ~_TIF_NOTIFY_RESUME, __ATOMIC_SEQ_CST);
        __atomic_fetch_or(&current->thread_flags, saved_notify, __ATOMIC_SEQ_CST);
        current->flags = saved_flags;
        host::cgroup_detach_task(current);
        while (!marked.empty())
            unmark(marked.back());
        for (auto it = io_groups.rbegin(); it != io_groups.rend(); ++it)
            host::cgroup_rmdir(*it);
        io_groups.clear();
        for (auto& a : areas)
            plist_remove_node(&a->si.avail_lists, &avail);
        areas.clear();
        swap_avail_heads = saved_avail;
        memcg::TearDown();
    }

    static cgroup_subsys_state* io_root() { return host::cgroup_root_css(&io_cgrp_subsys); }
    cgroup_subsys_state* io_mkdir(cgroup_subsys_state* parent)
    {
        cgroup_subsys_state* css = host::cgroup_mkdir(parent);
        EXPECT_FALSE(IS_ERR_OR_NULL(css));
        io_groups.push_back(css);
        return css;
    }
    // The block-group policy's marks, each taken off again at the end at the latest.
    void mark(cgroup_subsys_state* css)
    {
        blkcg_congestion_mark(css->cgroup);
        marked.push_back(css);
    }
    void unmark(cgroup_subsys_state* css)
    {
        blkcg_congestion_unmark(css->cgroup);
        marked.erase(std::find(marked.begin(), marked.end(), css));
    }
    area* add_area(int prio, bool with_device)
    {
        areas.push_back(std::make_unique<area>(&avail, prio, with_device));
        return areas.back().get();
    }
    static bool owes_throttle() { return current->thread_flags & _TIF_NOTIFY_RESUME; }
};

enum class congested { none, own_group, grandparent };

TEST_F(swaprate, a_charge_that_may_do_io_in_a_congested_group_owes_a_throttle_on_the_swap_device)
{
    struct {
        const char* name;
        congested where;
        gfp_t gfp;
        bool with_group;
        bool throttled;
    } cases[] = {
        {"congested own group", congested::own_group, GFP_KERNEL, true, true},
        {"congested ancestor", congested::grandparent, GFP_KERNEL, true, true},
        {"no congestion", congested::none, GFP_KERNEL, true, false},
        {"a charge that may not do I/O", congested::own_group, GFP_NOIO, true, false},
        {"no group charged", congested::own_group, GFP_KERNEL, false, false},
    };
    mem_cgroup* group = mkdir();
    ASSERT_NE(group, nullptr);
    area* swap = add_area(0, true);
    cgroup_subsys_state* grandparent = io_mkdir(io_root());
    cgroup_subsys_state* own = io_mkdir(io_mkdir(grandparent));
    ASSERT_EQ(host::cgroup_attach_tasks({current}, own), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.where != congested::none)
            mark(c.where == congested::own_group ? own : grandparent);
        mem_cgroup_throttle_swaprate(c.with_group ? group : nullptr, 0, c.gfp);
        EXPECT_EQ(current->throttle_queue, c.throttled ? &swap->q : nullptr);
        EXPECT_EQ(current->throttle_memstall, c.throttled) << "counted as a memory stall";
        EXPECT_EQ(owes_throttle(), c.throttled);
        EXPECT_EQ(swap->refs(), c.throttled ? 1 : 0);
        if (c.where != congested::none)
            unmark(c.where == congested::own_group ? own : grandparent);
        if (current->throttle_queue)
            blk_put_queue(current->throttle_queue);
        current->throttle_queue = nullptr;
        current->throttle_memstall = false;
        __atomic_fetch_and(&current->thread_flags, ~_TIF_NOTIFY_RESUME, __ATOMIC_SEQ_CST);
    }
    // A congested group off the task's line of ancestors is no concern of its.
    mark(io_mkdir(grandparent));
    mem_cgroup_throttle_swaprate(group, 0, GFP_KERNEL);
    EXPECT_EQ(current->throttle_queue, nullptr);
}

TEST_F(swaprate, the_throttle_goes_to_the_first_available_area_with_a_device_and_is_owed_once)
{
    mem_cgroup* group = mkdir();
    ASSERT_NE(group, nullptr);
    mark(io_root());
    // No area, or only areas without a device (swap files on no disk): nothing to throttle on.
    mem_cgroup_throttle_swaprate(group, 0, GFP_KERNEL);
    EXPECT_EQ(current->throttle_queue, nullptr);
    area* fileless = add_area(10, false);
    mem_cgroup_throttle_swaprate(group, 0, GFP_KERNEL);
    EXPECT_EQ(current->throttle_queue, nullptr);
    EXPECT_FALSE(owes_throttle());

    area* low = add_area(1, true);
    area* high = add_area(5, true);
    mem_cgroup_throttle_swaprate(group, 0, GFP_KERNEL);
    EXPECT_EQ(current->throttle_queue, &high->q) << "the highest priority with a device";
    EXPECT_EQ(high->refs(), 1);
    EXPECT_EQ(fileless->refs(), 0);

    // A task that owes a throttle already keeps the one it owes, though another area now
    // comes first.
    plist_remove_node(&low->si.avail_lists, &avail);
    low->si.avail_lists.prio = -20;
    plist_insert_node(&low->si.avail_lists, &avail);
    mem_cgroup_throttle_swaprate(group, 0, GFP_KERNEL);
    EXPECT_EQ(current->throttle_queue, &high->q);
    EXPECT_EQ(high->refs(), 1);
    EXPECT_EQ(low->refs(), 0);
}

TEST_F(swaprate, the_fault_charge_and_the_delayed_charge_schedule_the_throttle)
{
    mem_cgroup* group = mkdir();
    ASSERT_NE(group, nullptr);
    auto* owner = new task_struct{};
    ASSERT_EQ(host::cgroup_attach_tasks({owner}, &group->css), 0);
    mm_struct mm{};
    mm.owner = owner;
    area* swap = add_area(0, true);
    mark(io_root());
    // Each charges a page to the group and gives it back.
    using charge_fn = void (*)(page*, mm_struct*, mem_cgroup* group);
    const struct {
        const char* name;
        charge_fn charge;
    } paths[] = {
        {"the anonymous fault's charge",
         [](page* p, mm_struct* m, mem_cgroup* group) {
             ASSERT_EQ(mem_cgroup_charge_new_anon(p, m, GFP_KERNEL, 1), 0);
             EXPECT_EQ(page_memcg(p), group);
             mem_cgroup_uncharge_new_anon(p);
         }},
        {"the first charge of a region's page, its fault counted before",
         [](page* p, mm_struct* m, mem_cgroup* group) {
             ASSERT_EQ(mem_cgroup_charge_new_anon(p, m, GFP_KERNEL, 0), 0);
             EXPECT_EQ(page_memcg(p), group);
             mem_cgroup_uncharge_new_anon(p);
         }},
        {"the charge with the swap-rate delay",
         [](page* p, mm_struct* m, mem_cgroup* group) {
             mem_cgroup* got = nullptr;
             ASSERT_EQ(mem_cgroup_try_charge_delay(p, m, GFP_KERNEL, &got, false), 0);
             EXPECT_EQ(got, group);
             mem_cgroup_cancel_charge(p, got, false);
         }},
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        page* p = alloc_page(GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        path.charge(p, &mm, group);
        __free_page(p);
        ASSERT_EQ(current->throttle_queue, &swap->q);
        EXPECT_TRUE(owes_throttle());
        blk_put_queue(current->throttle_queue);
        current->throttle_queue = nullptr;
        current->throttle_memstall = false;
        __atomic_fetch_and(&current->thread_flags, ~_TIF_NOTIFY_RESUME, __ATOMIC_SEQ_CST);
    }
    drain_all_stock(group);
    EXPECT_EQ(usage(group), 0u);
    host::cgroup_detach_task(owner);
    delete owner;
}

}  // namespace
}  // namespace varnu
