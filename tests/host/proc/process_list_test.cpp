// Task records and the process list: the copy step's counts and stack, the release through
// both counts, the list and ring links, the counters, and the depth-first tree walk.
#include "proc_fixture.h"

#include <varnu/signal.h>

namespace varnu::proc_test {
namespace {

using process_list = proc_fixture;

std::vector<int> process_pids()
{
    std::vector<int> pids;
    for_each_process([&](task_struct* p) { pids.push_back(p->pid); });
    return pids;
}

std::vector<int> thread_pids(task_struct* p)
{
    std::vector<int> pids;
    for_each_thread_of(p, [&](task_struct* t) { pids.push_back(t->pid); });
    return pids;
}

TEST_F(process_list, boot_task_heads_every_list_of_its_own)
{
    EXPECT_EQ(init_task.group_leader, &init_task);
    EXPECT_EQ(init_task.real_parent, &init_task);
    EXPECT_EQ(init_task.parent, &init_task);
    EXPECT_TRUE(list_empty(&init_task.children));
    EXPECT_TRUE(list_empty(&init_task.sibling));
    // its one thread is the only one on the init signal record's thread list
    EXPECT_TRUE(list_is_singular(&init_signals.thread_head));
    EXPECT_EQ(init_task.thread_node.next, &init_signals.thread_head);
    EXPECT_EQ(next_process(&init_task), &init_task);
    EXPECT_EQ(next_thread(&init_task), &init_task);
    EXPECT_EQ(refcount_read(&init_task.usage), 1u);
    EXPECT_EQ(refcount_read(&init_task.rcu_users), 2u);
    EXPECT_EQ(init_task.mm, nullptr);
    EXPECT_TRUE(process_pids().empty());
}

TEST_F(process_list, copied_record_has_its_own_stack_counts_and_links)
{
    task_struct* t = make(5, 0);
    EXPECT_NE(t->stack, init_task.stack);
    EXPECT_EQ(*static_cast<unsigned long*>(t->stack), 0x57AC6E9Dul);
    // The rest of the stack starts zeroed.
    auto* words = static_cast<unsigned long*>(t->stack);
    for (unsigned i = 1; i < THREAD_SIZE / sizeof(unsigned long); i++)
        ASSERT_EQ(words[i], 0ul) << "word " << i;
    EXPECT_EQ(refcount_read(&t->usage), 1u);
    EXPECT_EQ(refcount_read(&t->rcu_users), 2u);
    EXPECT_EQ(refcount_read(&t->stack_refcount), 1u);
    EXPECT_EQ(t->group_leader, t);
    // A copy of the boot task must not carry its list links: linking it would corrupt them.
    EXPECT_TRUE(list_empty(&t->children));
    EXPECT_TRUE(list_empty(&t->tasks));
    EXPECT_EQ(next_thread(t), t);
    EXPECT_STREQ(t->comm, "swapper");
}

TEST_F(process_list, copy_without_memory_fails_cleanly)
{
    long before = host::alloc_live;
    host::alloc_fail_after = 0;
    task_struct* t = task_record_dup(&init_task);
    host::alloc_fail_after = -1;
    EXPECT_EQ(t, ERR_PTR<task_struct>(-ENOMEM));
    EXPECT_EQ(host::alloc_live, before);
}

TEST_F(process_list, record_goes_only_after_both_rcu_users_and_the_grace_period)
{
    long before = host::alloc_live;
    task_struct* t = task_record_dup(&init_task);
    ASSERT_FALSE(IS_ERR(t));
    host::task_hold_records(t, &init_signals);
    t->exit_state = EXIT_DEAD;
    get_task_struct(t);  // a reader's reference outlives the grace period
    task_rcu_users_put(t);
    rcu_barrier();
    EXPECT_EQ(refcount_read(&t->usage), 2u);
    task_rcu_users_put(t);
    EXPECT_EQ(refcount_read(&t->usage), 2u) << "dropped before the grace period";
    rcu_barrier();
    EXPECT_EQ(refcount_read(&t->usage), 1u);
    EXPECT_GT(host::alloc_live, before);
    put_task_struct(t);
    EXPECT_EQ(host::alloc_live, before);
}

TEST_F(process_list, processes_and_threads_link_in_order_and_count)
{
    task_struct* a = process(&init_task, 10);
    task_struct* b = process(&init_task, 20);
    task_struct* a2 = thread(a, 11);
    task_struct* a3 = thread(a, 12);
    task_struct* c = process(a3, 30);  // a child of a thread

    EXPECT_EQ(process_pids(), (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(thread_pids(a), (std::vector<int>{10, 11, 12}));
    EXPECT_EQ(thread_pids(a3), (std::vector<int>{12, 10, 11}));
    EXPECT_EQ(thread_pids(b), (std::vector<int>{20}));
    EXPECT_EQ(thread_count, threads_before + 5);
    EXPECT_EQ(process_count_get(), processes_before + 3);

    EXPECT_EQ(a2->group_leader, a);
    EXPECT_EQ(a2->tgid, 10);
    EXPECT_EQ(a2->real_parent, &init_task);
    EXPECT_EQ(a2->exit_signal, -1);
    EXPECT_TRUE(thread_group_leader(a));
    EXPECT_FALSE(thread_group_leader(a2));
    EXPECT_EQ(c->real_parent, a3);
    EXPECT_EQ(c->tgid, 30);
    EXPECT_EQ(list_first_entry(&a3->children, &task_struct::sibling), c);

    // A thread leaving takes only itself off the ring; a process leaves the process list.
    release_now(a2);
    EXPECT_EQ(thread_pids(a), (std::vector<int>{10, 12}));
    EXPECT_EQ(thread_pids(a3), (std::vector<int>{12, 10}));
    release_now(b);
    EXPECT_EQ(process_pids(), (std::vector<int>{10, 30}));
    EXPECT_EQ(thread_count, threads_before + 3);
    EXPECT_EQ(process_count_get(), processes_before + 2);
}

// ---- the tree walk ----

// top (1) with thread 2; children: 10 of 1 (with children 11, 12), 20 of thread 2 (with
// child 21, which has a thread 22 with child 23).
struct tree_walk : proc_fixture {
    task_struct* top = nullptr;
    void SetUp() override
    {
        proc_fixture::SetUp();
        top = process(&init_task, 1);
        task_struct* top2 = thread(top, 2);
        task_struct* p10 = process(top, 10);
        process(p10, 11);
        process(p10, 12);
        task_struct* p20 = process(top2, 20);
        task_struct* p21 = process(p20, 21);
        task_struct* p22 = thread(p21, 22);
        process(p22, 23);
    }
};

struct walk_case {
    const char* name;
    std::vector<std::pair<int, int>> answers;  // pid -> visitor result (default 0)
    std::vector<int> visited;
};

struct walk_state {
    const walk_case* c;
    std::vector<int> seen;
};

int record_visit(task_struct* child, void* data)
{
    auto* s = static_cast<walk_state*>(data);
    s->seen.push_back(child->pid);
    for (auto [pid, r] : s->c->answers)
        if (pid == child->pid)
            return r;
    return 0;
}

TEST_F(tree_walk, visits_children_depth_first_as_the_visitor_asks)
{
    const walk_case cases[] = {
        {"zero stays at the top's children", {}, {10, 20}},
        {"positive descends into every subtree",
         {{10, 1}, {11, 1}, {12, 1}, {20, 1}, {21, 1}, {23, 1}},
         {10, 11, 12, 20, 21, 23}},
        {"after a subtree the parent's next child follows", {{10, 1}}, {10, 11, 12, 20}},
        {"children of a later thread of a descended process", {{20, 1}, {21, 1}}, {10, 20, 21, 23}},
        {"negative stops at once", {{10, 1}, {11, -1}}, {10, 11}},
        {"negative deep in the tree stops the whole walk", {{20, 1}, {21, 1}, {23, -5}}, {10, 20, 21, 23}},
    };
    for (const walk_case& c : cases) {
        walk_state s{&c, {}};
        process_tree_walk(top, record_visit, &s);
        EXPECT_EQ(s.seen, c.visited) << c.name;
    }
    // A walk from a thread covers its whole process.
    walk_state s{&cases[0], {}};
    process_tree_walk(next_thread(top), record_visit, &s);
    EXPECT_EQ(s.seen, (std::vector<int>{10, 20}));
}

TEST_F(tree_walk, a_process_without_children_visits_nothing)
{
    walk_case none{"", {}, {}};
    walk_state s{&none, {}};
    task_struct* leaf = process(&init_task, 99);
    process_tree_walk(leaf, record_visit, &s);
    EXPECT_TRUE(s.seen.empty());
}

}  // namespace
}  // namespace varnu::proc_test
