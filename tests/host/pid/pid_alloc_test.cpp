// Allocation order, the reserved range after a wrap, exhaustion, freeing and reuse, the
// namespace levels and the reference counts of records.
#include "pid_fixture.h"

namespace varnu::pid_test {
namespace {

using pid_alloc = pid_fixture;

TEST_F(pid_alloc, boot_clamps_the_limits)
{
    EXPECT_EQ(boot_pid_max, 32768);     // lowered from 99999
    EXPECT_EQ(boot_pid_min_limit, 8);  // raised from 3
    EXPECT_EQ(init_task.thread_pid, &init_struct_pid);
    EXPECT_EQ(pid_task(&init_struct_pid, PIDTYPE_PID), &init_task);
    EXPECT_EQ(task_pid_vnr(&init_task), 0);
    EXPECT_EQ(task_active_pid_ns(&init_task), &init_pid_ns);
}

TEST_F(pid_alloc, pid_max_setting_accepts_only_its_range)
{
    struct { long value; int result; } cases[] = {
        {300, -EINVAL}, {301, 0}, {4096, 0}, {32768, 0}, {32769, -EINVAL}, {-1, -EINVAL},
    };
    for (auto& c : cases) {
        pid_max = 1000;
        EXPECT_EQ(pid_max_set(c.value), c.result) << c.value;
        EXPECT_EQ(pid_max, c.result ? 1000 : int(c.value)) << c.value;
    }
}

TEST_F(pid_alloc, numbers_start_at_one_and_move_on_past_freed_ones)
{
    pid* a = alloc(&init_pid_ns);
    pid* b = alloc(&init_pid_ns);
    pid* c = alloc(&init_pid_ns);
    EXPECT_EQ(pid_nr(a), 1);
    EXPECT_EQ(pid_nr(b), 2);
    EXPECT_EQ(pid_nr(c), 3);
    EXPECT_EQ(refcount_read(&a->count), 1);
    EXPECT_EQ(init_pid_ns.pid_in_use, PIDNS_ADDING + 3);

    // Published: lookups find the complete records.
    EXPECT_EQ(find_pid_ns(2, &init_pid_ns), b);
    pid_free_numbers(b);
    EXPECT_EQ(find_pid_ns(2, &init_pid_ns), nullptr);
    EXPECT_EQ(init_pid_ns.pid_in_use, PIDNS_ADDING + 2);

    // The cursor goes on upwards rather than reusing 2 at once.
    pid* d = alloc(&init_pid_ns);
    EXPECT_EQ(pid_nr(d), 4);

    int nr = 2;
    EXPECT_EQ(pid_ns_find_next(&nr, &init_pid_ns), c);
    EXPECT_EQ(nr, 3);
    nr = 5;
    EXPECT_EQ(pid_ns_find_next(&nr, &init_pid_ns), nullptr);
    EXPECT_EQ(find_pid_ns(0, &init_pid_ns), nullptr);
    EXPECT_EQ(find_pid_ns(-3, &init_pid_ns), nullptr);

    for (pid* p : {a, c, d})
        pid_free_numbers(p);
}

TEST_F(pid_alloc, wrap_skips_the_reserved_range_and_a_full_map_gives_eagain)
{
    ASSERT_EQ(pid_max_set(310), 0);
    std::vector<pid*> all;
    for (int i = 1; i < 310; i++) {
        pid* p = alloc(&init_pid_ns);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(pid_nr(p), i);
        all.push_back(p);
    }
    // Free a low number and one above the reserved range; the wrap takes only the latter.
    pid_free_numbers(all[1]);    // 2
    pid_free_numbers(all[304]);  // 305
    pid* again = alloc(&init_pid_ns);
    EXPECT_EQ(pid_nr(again), 305);
    all[304] = again;

    // 2 is still free, but never handed out after the wrap.
    rcu_barrier();
    fill_node_reserve();
    long live = host::alloc_live;
    pid* none = pid_alloc_levels(&init_pid_ns);
    EXPECT_EQ(PTR_ERR(none), -EAGAIN);
    rcu_barrier();
    fill_node_reserve();
    EXPECT_EQ(host::alloc_live, live);
    EXPECT_EQ(find_pid_ns(2, &init_pid_ns), nullptr);

    // 300 itself is the lowest number a wrap may give.
    pid_free_numbers(all[299]);  // 300
    pid* low = alloc(&init_pid_ns);
    EXPECT_EQ(pid_nr(low), 300);
    all[299] = low;

    for (size_t i = 0; i < all.size(); i++)
        if (i != 1)
            pid_free_numbers(all[i]);
}

TEST_F(pid_alloc, numbers_at_each_level_and_visibility)
{
    pid* outer = alloc(&init_pid_ns);
    pid* inner = alloc(&child);
    pid* inner2 = alloc(&child);
    ASSERT_TRUE(outer && inner && inner2);
    EXPECT_EQ(inner->level, 1u);
    EXPECT_EQ(refcount_read(&child.count), 3);  // one per record of the namespace
    EXPECT_EQ(child.pid_in_use, PIDNS_ADDING + 2);
    EXPECT_EQ(init_pid_ns.pid_in_use, PIDNS_ADDING + 3);

    EXPECT_EQ(pid_nr_ns(inner, &child), 1);  // the namespace's first process
    EXPECT_EQ(pid_nr_ns(inner2, &child), 2);
    EXPECT_EQ(pid_nr_ns(inner, &init_pid_ns), 2);
    EXPECT_EQ(pid_nr_ns(inner2, &init_pid_ns), 3);
    EXPECT_EQ(ns_of_pid(inner), &child);
    EXPECT_EQ(find_pid_ns(1, &child), inner);
    EXPECT_EQ(find_pid_ns(2, &init_pid_ns), inner);

    // A record of the parent is not visible in the child, nor one of a sibling namespace.
    EXPECT_EQ(pid_nr_ns(outer, &child), 0);
    pid_namespace sibling = child;
    EXPECT_EQ(pid_nr_ns(inner, &sibling), 0);
    EXPECT_EQ(pid_nr_ns(inner, nullptr), 0);
    EXPECT_EQ(pid_nr_ns(nullptr, &init_pid_ns), 0);

    // The last reference returns the record and its namespace reference.
    pid_free_numbers(inner2);
    rcu_barrier();
    EXPECT_EQ(refcount_read(&child.count), 2);
    EXPECT_EQ(find_pid_ns(2, &child), nullptr);
    EXPECT_EQ(find_pid_ns(3, &init_pid_ns), nullptr);

    pid_free_numbers(outer);
    pid_free_numbers(inner);
    rcu_barrier();
    EXPECT_EQ(refcount_read(&child.count), 1);
    // No reaper was ever set: the namespace ends as one whose first process never ran.
    EXPECT_EQ(child.pid_in_use, 0u);
    EXPECT_TRUE(work_pending(&child.proc_work));
}

TEST_F(pid_alloc, a_namespace_that_stopped_adding_gives_enomem_and_keeps_nothing)
{
    pid_ns_stop_adding(&child);
    EXPECT_EQ(child.pid_in_use, 0u);
    rcu_barrier();
    fill_node_reserve();
    long live = host::alloc_live;
    pid* p = pid_alloc_levels(&child);
    EXPECT_EQ(PTR_ERR(p), -ENOMEM);
    rcu_barrier();  // map nodes go after a grace period
    fill_node_reserve();
    EXPECT_EQ(host::alloc_live, live);
    EXPECT_EQ(refcount_read(&child.count), 1);
    // Neither level kept its number.
    EXPECT_EQ(find_pid_ns(1, &init_pid_ns), nullptr);
    pid* q = alloc(&init_pid_ns);
    EXPECT_EQ(pid_nr(q), 2);  // the cursor moved past the number given back
    pid_free_numbers(q);
}

TEST_F(pid_alloc, a_first_pid_that_fails_restarts_the_namespace_numbering)
{
    // The record's own allocation fails: nothing was taken.
    host::alloc_fail_after = 0;
    pid* p = pid_alloc_levels(&child);
    host::alloc_fail_after = -1;
    EXPECT_EQ(PTR_ERR(p), -ENOMEM);

    // The child's number is taken, then the parent's map is full: the child's is given back
    // and, as no pid of the child ever completed, its cursor starts again.
    ASSERT_EQ(pid_max_set(301), 0);
    std::vector<pid*> all;
    for (int i = 1; i < 301; i++)
        all.push_back(alloc(&init_pid_ns));
    p = pid_alloc_levels(&child);
    EXPECT_EQ(PTR_ERR(p), -EAGAIN);
    EXPECT_EQ(child.idr.next, 0u);
    EXPECT_TRUE(idr_is_empty(&child.idr));
    pid_free_numbers(all.back());
    all.pop_back();
    pid* first = alloc(&child);
    EXPECT_EQ(pid_nr_ns(first, &child), 1);
    pid_free_numbers(first);
    for (pid* q : all)
        pid_free_numbers(q);
}

TEST_F(pid_alloc, references_keep_the_record_past_its_numbers)
{
    pid* p = alloc(&init_pid_ns);
    EXPECT_EQ(get_pid(p), p);
    EXPECT_EQ(refcount_read(&p->count), 2);
    pid_free_numbers(p);
    rcu_barrier();  // the allocation's reference is gone; ours keeps the record
    EXPECT_EQ(refcount_read(&p->count), 1);
    EXPECT_EQ(pid_nr(p), 1);
    put_pid(p);
    put_pid(nullptr);
}

}  // namespace
}  // namespace varnu::pid_test
