// The core: css_set hashing and sharing, migration, populated counts, removal rules, limits
// on depth and descendants, the walks, and the process hooks.
#include "cgroup_fixture.h"

#include <varnu/interrupt.h>
#include <varnu/jiffies.h>
#include <varnu/preempt.h>
#include <varnu/timer.h>

namespace varnu::cgroup_test {
namespace {

// The addresses are plain numbers that get cast to state pointers with no object behind them, so
// the hash may use their values but must not read through them.
struct hash_case {
    uintptr_t css[CGROUP_SUBSYS_COUNT];
    u32 bucket;
};

TEST(css_set_hash, buckets_follow_the_sum_fold_and_multiply)
{
    // The slot of a state does not matter, just the sum: 0x1000 lands in bucket 68 from the first
    // place and from the last. Six times 0x10000 add up to 0x60000, which becomes 0x60006 when the
    // high half is folded into the low one. 0xffffffff + 1 wraps to 0 and so shares bucket 0 with
    // the row of zeros.
    const hash_case cases[] = {
        {{0, 0, 0, 0, 0, 0}, 0},
        {{0x1000, 0, 0, 0, 0, 0}, 68},
        {{0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000}, 56},
        {{0x12345678, 0x9abcdef0, 0, 0, 0, 0}, 50},
        // The sum wraps in 32 bits.
        {{0xffffffff, 1, 0, 0, 0, 0}, 0},
        {{0, 0, 0, 0, 0, 0x1000}, 68},
    };
    for (const hash_case& c : cases) {
        cgroup_subsys_state* css[CGROUP_SUBSYS_COUNT];
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
            css[i] = reinterpret_cast<cgroup_subsys_state*>(c.css[i]);
        EXPECT_EQ(css_set_hash_of(css), c.bucket) << std::hex << c.css[0] << " " << c.css[1];
    }
}

using core = cgroup_fixture;

TEST_F(core, the_unified_hierarchy_is_number_0_with_root_id_1)
{
    EXPECT_EQ(cgrp_dfl_root.hierarchy_id, 0);
    EXPECT_EQ(root()->id, 1);
    cgroup* a = mkdir(root(), "a");
    ASSERT_NE(a, nullptr);
    EXPECT_GE(a->id, 2);
    EXPECT_EQ(a->level, 1);
    // ancestor_ids is indexed by level: slot 0 holds the root's id, and the slot of the group's
    // own level holds its own id.
    EXPECT_EQ(a->ancestor_ids[0], 1);
    EXPECT_EQ(a->ancestor_ids[1], a->id);
}

TEST_F(core, moving_into_the_same_group_keeps_the_set_and_tasks_share_new_sets)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_NE(a, nullptr);
    fake_task* t1 = fork_task(9001);
    fake_task* t2 = fork_task(9002);
    ASSERT_TRUE(t1 && t2);
    css_set* before = t1->t.cgroups;
    EXPECT_EQ(before, t2->t.cgroups);

    // Into the group it is already in: found itself, nothing moves.
    unsigned refs = refcount_read(&before->refcount);
    // The lookup hands back its result with one more reference, even when it is the very set
    // passed in, so it has to be put again below.
    css_set* same = find_css_set(before, root());
    EXPECT_EQ(same, before);
    EXPECT_EQ(refcount_read(&before->refcount), refs + 1);
    put_css_set(same);
    EXPECT_EQ(attach(root(), &t1->t), 0);
    EXPECT_EQ(t1->t.cgroups, before);

    // The first move needs a new set for a; the second finds that set and joins it, so both tasks
    // share one pointer and its nr_tasks is 2.
    ASSERT_EQ(attach(a, &t1->t), 0);
    ASSERT_EQ(attach(a, &t2->t), 0);
    EXPECT_NE(t1->t.cgroups, before);
    EXPECT_EQ(t1->t.cgroups, t2->t.cgroups);
    EXPECT_EQ(dfl_cgroup_of(&t1->t), a);
    EXPECT_EQ(t1->t.cgroups->nr_tasks, 2);
    EXPECT_EQ(cgroup_task_count(a), 2);
}

TEST_F(core, populated_counts_climb_only_as_far_as_the_state_changes)
{
    cgroup* a = mkdir(root(), "a");
    cgroup* b = a ? mkdir(a, "b") : nullptr;
    cgroup* c = a ? mkdir(a, "c") : nullptr;
    ASSERT_TRUE(b && c);
    fake_task* t1 = fork_task(9011);
    fake_task* t2 = fork_task(9012);
    ASSERT_TRUE(t1 && t2);
    EXPECT_FALSE(cgroup_is_populated(a));
    EXPECT_EQ(read_file(b, "cgroup.events"), "populated 0\nfrozen 0\n");

    ASSERT_EQ(attach(b, &t1->t), 0);
    // nr_populated_csets counts sets that have tasks, not the tasks themselves, while a's counter
    // counts its populated children. The parent's counter moves when a child's state flips.
    EXPECT_EQ(b->nr_populated_csets, 1);
    EXPECT_EQ(a->nr_populated_domain_children, 1);
    EXPECT_EQ(read_file(b, "cgroup.events"), "populated 1\nfrozen 0\n");
    EXPECT_EQ(read_file(a, "cgroup.events"), "populated 1\nfrozen 0\n");

    // A second populated child changes a's count but not its state: no climb past it.
    ASSERT_EQ(attach(c, &t2->t), 0);
    EXPECT_EQ(a->nr_populated_domain_children, 2);

    exit_task(t1);
    EXPECT_FALSE(cgroup_is_populated(b));
    EXPECT_EQ(a->nr_populated_domain_children, 1);
    EXPECT_TRUE(cgroup_is_populated(a));
    exit_task(t2);
    EXPECT_FALSE(cgroup_is_populated(a));
    EXPECT_EQ(read_file(a, "cgroup.events"), "populated 0\nfrozen 0\n");
}

TEST_F(core, rmdir_refuses_populated_groups_and_live_children_only)
{
    cgroup* a = mkdir(root(), "a");
    cgroup* b = a ? mkdir(a, "b") : nullptr;
    ASSERT_NE(b, nullptr);
    fake_task* t = fork_task(9021);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(attach(b, &t->t), 0);

    EXPECT_EQ(rmdir(b), -EBUSY);       // has a task
    EXPECT_EQ(rmdir(a), -EBUSY);       // populated through its child
    ASSERT_EQ(attach(root(), &t->t), 0);
    EXPECT_EQ(rmdir(a), -EBUSY);       // an online child
    EXPECT_EQ(a->nr_descendants, 1);
    // nr_descendants falls at rmdir itself, before settle() has released b.
    EXPECT_EQ(rmdir(b), 0);
    EXPECT_EQ(a->nr_descendants, 0);
    // Its child is only dying now, which does not hold the parent.
    EXPECT_EQ(rmdir(a), 0);
    settle();
    EXPECT_EQ(root()->nr_dying_descendants, 0);
}

TEST_F(core, a_task_keeps_its_removed_group_until_it_leaves)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_NE(a, nullptr);
    fake_task* t = fork_task(9031);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(attach(a, &t->t), 0);
    exit_task(t);                       // the zombie's set still names the group
    // An exited task no longer makes its group populated, so rmdir goes through. Its set still
    // refers to a, though, so a is dead but not released: settle() cannot finish it, and the root
    // keeps counting 1 dying descendant.
    ASSERT_EQ(rmdir(a), 0);
    settle();
    EXPECT_EQ(dfl_cgroup_of(&t->t), a);
    EXPECT_TRUE(cgroup_is_dead(a));
    EXPECT_EQ(root()->nr_dying_descendants, 1);
}

TEST_F(core, depth_and_descendant_limits)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(read_file(a, "cgroup.max.depth"), "max\n");
    EXPECT_EQ(read_file(a, "cgroup.max.descendants"), "max\n");

    int err = 0;
    // The depth is counted from a: 0 allows no child, 1 allows a/b but not a/b/c. The second
    // refusal happens in b, whose own limit is untouched, so mkdir has to check the limits of
    // ancestors too.
    ASSERT_EQ(write_file(a, "cgroup.max.depth", "0"), 0);
    EXPECT_EQ(mkdir(a, "b", &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    ASSERT_EQ(write_file(a, "cgroup.max.depth", "1"), 0);
    cgroup* b = mkdir(a, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(mkdir(b, "c", &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    ASSERT_EQ(write_file(a, "cgroup.max.depth", " max\n"), 0);
    EXPECT_EQ(read_file(a, "cgroup.max.depth"), "max\n");

    ASSERT_EQ(write_file(a, "cgroup.max.descendants", "1"), 0);
    EXPECT_EQ(read_file(a, "cgroup.max.descendants"), "1\n");
    EXPECT_EQ(mkdir(a, "d", &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    // A removed descendant no longer counts, released or not.
    ASSERT_EQ(rmdir(b), 0);
    EXPECT_NE(mkdir(a, "d"), nullptr);
    // d is the live one. b is removed, but no settle() has run since, so it is the dying one.
    EXPECT_EQ(read_file(a, "cgroup.stat"), "nr_descendants 1\nnr_dying_descendants 1\n");

    EXPECT_EQ(write_file(a, "cgroup.max.depth", "-1"), -ERANGE);
    EXPECT_EQ(write_file(a, "cgroup.max.depth", "1x"), -EINVAL);
    EXPECT_EQ(mkdir(a, "bad\nname", &err), nullptr);
    EXPECT_EQ(err, -EINVAL);
}

TEST_F(core, walks_past_a_removed_group_and_in_post_order)
{
    cgroup* a = mkdir(root(), "a");
    cgroup* b = a ? mkdir(a, "b") : nullptr;
    cgroup* c = a ? mkdir(a, "c") : nullptr;
    cgroup* d = a ? mkdir(a, "d") : nullptr;
    ASSERT_TRUE(b && c && d);
    // The extra reference keeps c on a's list of children after rmdir and through settle().
    // Without it, the step from c below could read a freed group.
    cgroup_get_live(c);
    ASSERT_EQ(rmdir(c), 0);
    settle();
    // Removed but still held: it stays on the list and the walk goes on with d.
    mutex_lock(&cgroup_mutex);
    cgroup_subsys_state* next = css_next_child(&c->self, &a->self);
    mutex_unlock(&cgroup_mutex);
    EXPECT_EQ(next, &d->self);
    // c has to be released before the post-order checks, or it could still show up there between b
    // and d.
    cgroup_put(c);
    settle();

    // Post-order on a leaf: itself, then nothing.
    EXPECT_EQ(css_next_descendant_post(nullptr, &d->self), &d->self);
    EXPECT_EQ(css_next_descendant_post(&d->self, &d->self), nullptr);
    // Post-order on a: children first, a last.
    std::vector<cgroup_subsys_state*> order;
    for (cgroup_subsys_state* p = nullptr; (p = css_next_descendant_post(p, &a->self));)
        order.push_back(p);
    EXPECT_EQ(order, (std::vector<cgroup_subsys_state*>{&b->self, &d->self, &a->self}));
}

TEST_F(core, a_released_position_is_seen_as_released)
{
    cgroup* a = mkdir(root(), "a");
    cgroup* b = a ? mkdir(a, "b") : nullptr;
    cgroup* c = a ? mkdir(a, "c") : nullptr;
    ASSERT_TRUE(b && c);
    cgroup_get_live(b);
    ASSERT_EQ(rmdir(b), 0);
    // Our reference keeps it; rmdir alone takes it off the list only at release.
    EXPECT_FALSE(b->self.flags & CSS_RELEASED);
    // The group's BPF state lets go of its reference once its own count is gone.
    settle();
    EXPECT_FALSE(b->self.flags & CSS_RELEASED);
    cgroup_put(b);
    // The last put queues the release; until it runs the record is still there.
    workqueue_host_run_pending();
    EXPECT_TRUE(b->self.flags & CSS_RELEASED);
    mutex_lock(&cgroup_mutex);
    // b has left the list, so its own place in it is no guide any more, yet the step from it must
    // still find c. These reads need b's memory, which is why the last settle() comes after them.
    EXPECT_EQ(css_next_child(&b->self, &a->self), &c->self);
    EXPECT_EQ(css_next_child(nullptr, &a->self), &c->self);
    mutex_unlock(&cgroup_mutex);
    settle();
}

TEST_F(core, procs_moves_the_writer_with_0_and_lists_processes)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(write_file(a, "cgroup.procs", "0\n"), 0);
    EXPECT_EQ(dfl_cgroup_of(current), a);
    EXPECT_EQ(read_file(a, "cgroup.procs"), std::to_string(task_pid_vnr(current)) + "\n");
    EXPECT_EQ(write_file(a, "cgroup.procs", "-1"), -EINVAL);
    EXPECT_EQ(write_file(a, "cgroup.procs", "abc"), -EINVAL);
    EXPECT_EQ(write_file(a, "cgroup.procs", "32000"), -ESRCH);
    // Moving the writer back empties a, whose file then reads as an empty string and not as a lone
    // newline.
    ASSERT_EQ(write_file(root(), "cgroup.procs", "0"), 0);
    EXPECT_EQ(dfl_cgroup_of(current), root());
    EXPECT_EQ(read_file(a, "cgroup.procs"), "");
}

TEST_F(core, an_iterator_skips_a_task_that_leaves_under_it)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_NE(a, nullptr);
    fake_task* t[3] = {fork_task(9041), fork_task(9042), fork_task(9043)};
    for (fake_task* ft : t) {
        ASSERT_NE(ft, nullptr);
        ASSERT_EQ(attach(a, &ft->t), 0);
    }
    css_task_iter it;
    css_task_iter_start(&a->self, 0, &it);
    // Handing out a task already moves the iterator on to the next one, so after this call it
    // holds t[1]. The exit of that task has to push the position on to t[2], or the next step
    // would follow a task that has left the list.
    task_struct* first = css_task_iter_next(&it);
    ASSERT_EQ(first, &t[0]->t);
    // The iterator stands on the second task; it exits before the next step.
    exit_task(t[1]);
    EXPECT_EQ(css_task_iter_next(&it), &t[2]->t);
    EXPECT_EQ(css_task_iter_next(&it), nullptr);
    css_task_iter_end(&it);
}

TEST_F(core, files_of_the_root_and_of_a_child)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_NE(a, nullptr);
    for (const char* name : {"cgroup.type", "cgroup.events", "cgroup.freeze", "cpu.stat"}) {
        EXPECT_FALSE(has_file(root(), name)) << name;
        EXPECT_TRUE(has_file(a, name)) << name;
    }
    for (const char* name : {"cgroup.procs", "cgroup.threads", "cgroup.controllers", "cgroup.subtree_control",
                             "cgroup.max.depth", "cgroup.max.descendants", "cgroup.stat"}) {
        EXPECT_TRUE(has_file(root(), name)) << name;
        EXPECT_TRUE(has_file(a, name)) << name;
    }
    EXPECT_EQ(read_file(a, "cgroup.type"), "domain\n");
    EXPECT_EQ(read_file(a, "cpu.stat"), "usage_usec 0\nuser_usec 0\nsystem_usec 0\n");
}

}  // namespace
}  // namespace varnu::cgroup_test

namespace varnu::cgroup_test {
namespace {

using notify = cgroup_fixture;

// One jiffy passes and the timer softirq runs.
void tick()
{
    jiffies++;
    // The timer code is to run as it would in a softirq, so the preempt count carries the softirq
    // offset during the call and loses it afterwards.
    preempt_count_set(preempt_count() + SOFTIRQ_OFFSET);
    timer_wheel_softirq(nullptr);
    preempt_count_set(preempt_count() - SOFTIRQ_OFFSET);
}

TEST_F(notify, events_within_3_jiffies_fold_into_one_after_the_window)
{
    // The clock is set before the wheel is initialised, so that the wheel starts from this time
    // and the ticks below advance it one jiffy at a time.
    jiffies = 500000;
    timer_wheel_boot_init();
    cgroup* a = mkdir(root(), "a");
    ASSERT_NE(a, nullptr);
    filp* f = open_file(a, "cgroup.events", O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    // The event counter lives in the open node, which is there while the file is open; hence the
    // open before the first notification.
    kernfs_open_node* on = a->events_file.kn->attr.open;
    ASSERT_NE(on, nullptr);
    // Putting the last notification 100 jiffies back places the first call outside the window, so
    // it goes out at once.
    a->events_file.notified_at = jiffies - 100;
    int e0 = atomic_read(&on->event);

    unsigned long start = jiffies;
    for (int i = 0; i < 3; i++)
        cgroup_file_notify(&a->events_file);
    EXPECT_EQ(atomic_read(&on->event), e0 + 1) << "one at once";
    std::vector<unsigned long> at;
    // Eight ticks reach well past the window, so a second deferred event would show up too. The
    // three calls must give two events: one at once, and one at jiffy 4 that stands for the other
    // two.
    for (int i = 0; i < 8; i++) {
        int before = atomic_read(&on->event);
        tick();
        if (atomic_read(&on->event) != before)
            at.push_back(jiffies - start);
    }
    // The deferred one comes at the first tick after the window's last jiffy.
    EXPECT_EQ(at, std::vector<unsigned long>{4});
    EXPECT_EQ(atomic_read(&on->event), e0 + 2);
}

}  // namespace
}  // namespace varnu::cgroup_test

namespace varnu::cgroup_test {
namespace {

using lookups = cgroup_fixture;

TEST_F(lookups, effective_states_skip_dying_ones_and_fall_back_to_the_root)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_NE(a, nullptr);
    // pids enabled nowhere: the root's state, from the initial set.
    cgroup_subsys_state* css = cgroup_get_e_css(a, &pids_cgrp_subsys);
    // The lookup returns its state with a reference, so each call in this test is matched by a
    // css_put(). Id 1 belongs to the root's state; those created for a and b get 2 or more.
    EXPECT_EQ(css, init_css_set.subsys[pids_cgrp_id]);
    EXPECT_EQ(css->id, 1);
    css_put(css);

    ASSERT_EQ(write_file(root(), "cgroup.subtree_control", "+pids"), 0);
    ASSERT_EQ(write_file(a, "cgroup.subtree_control", "+pids"), 0);
    cgroup* b = mkdir(a, "b");
    ASSERT_NE(b, nullptr);
    cgroup_subsys_state* b_css = b->subsys[pids_cgrp_id];
    ASSERT_NE(b_css, nullptr);
    EXPECT_GE(b_css->id, 2);
    EXPECT_GE(a->subsys[pids_cgrp_id]->id, 2);
    EXPECT_EQ(cgroup_get_e_css(b, &pids_cgrp_subsys), b_css);
    css_put(b_css);

    // Being killed (its offline step not run yet): the parent's state serves.
    cgroup_get_live(b);
    // The reference taken above keeps b readable after rmdir. settle() must not run before the
    // checks, since they need the moment between the kill and the offline step, when b_css is
    // dying but still there.
    ASSERT_EQ(rmdir(b), 0);
    EXPECT_TRUE(css_is_dying(b_css));
    EXPECT_FALSE(css_tryget_online(b_css));
    css = cgroup_get_e_css(b, &pids_cgrp_subsys);
    EXPECT_EQ(css, a->subsys[pids_cgrp_id]);
    css_put(css);
    cgroup_put(b);
    settle();
    ASSERT_EQ(write_file(a, "cgroup.subtree_control", "-pids"), 0);
}

}  // namespace
}  // namespace varnu::cgroup_test
