// Controller masks through cgroup.subtree_control, threaded mode through cgroup.type, the pids
// controller, and the statistics behind cpu.stat.
#include "cgroup_fixture.h"

#include <cstring>

#include <varnu/memcontrol.h>

namespace varnu::cgroup_test {
namespace {

using control = cgroup_fixture;

TEST_F(control, the_root_offers_the_enabled_controllers)
{
    EXPECT_EQ(read_file(root(), "cgroup.controllers"), "cpu io memory pids rdma\n");
    EXPECT_EQ(read_file(root(), "cgroup.subtree_control"), "");
}

// The rows run in sequence on one mask, so each starts from what the row before it left: after
// "-pids +pids" leaves pids, "  +io   " gives "io pids" and "-io" takes it back to pids. A row
// that is moved changes what later rows must expect.
TEST_F(control, subtree_control_tokens_the_last_one_wins)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_NE(a, nullptr);
    struct {
        const char* text;
        int err;
        const char* after;
    } cases[] = {
        {"+pids -pids", 0, ""},
        {"-pids +pids", 0, "pids"},
        {"  +io   ", 0, "io pids"},
        {"-io", 0, "pids"},
        {"pids", -EINVAL, "pids"},            // no sign
        {"+memory -memory", 0, "pids"},
        {"+cpuacct", -EINVAL, "pids"},
        {"+pids +nosuch", -EINVAL, "pids"},   // nothing applies when one token is bad
        {"-pids", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_file(root(), "cgroup.subtree_control", c.text), c.err) << c.text;
        // A non-empty list reads back with a newline, an empty one as nothing at all, so the
        // newline depends on the row.
        std::string want = *c.after ? std::string(c.after) + "\n" : "";
        EXPECT_EQ(read_file(root(), "cgroup.subtree_control"), want) << c.text;
    }
}

TEST_F(control, enabling_gives_children_their_states_and_files)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(has_file(a, "pids.max"));
    EXPECT_EQ(a->subsys[pids_cgrp_id], nullptr);
    ASSERT_EQ(write_file(root(), "cgroup.subtree_control", "+pids"), 0);
    EXPECT_NE(a->subsys[pids_cgrp_id], nullptr);
    EXPECT_TRUE(has_file(a, "pids.max"));
    EXPECT_EQ(read_file(a, "cgroup.controllers"), "pids\n");
    // A child made afterwards gets it at creation.
    cgroup* b = mkdir(root(), "b");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(has_file(b, "pids.current"));
    // Disabling kills the states: files go at once, the state when it goes offline.
    ASSERT_EQ(write_file(root(), "cgroup.subtree_control", "-pids"), 0);
    EXPECT_FALSE(has_file(a, "pids.max"));
    // The state pointer is cleared by deferred work, so it can be checked once settle() has run
    // that work; the files need no wait.
    settle();
    EXPECT_EQ(a->subsys[pids_cgrp_id], nullptr);
}

TEST_F(control, io_brings_its_childrens_memory_states_along_unlisted)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(write_file(root(), "cgroup.subtree_control", "+memory"), 0);
    EXPECT_NE(a->subsys[memory_cgrp_id], nullptr);
    EXPECT_EQ(a->subsys[io_cgrp_id], nullptr) << "memory needs no io";
    ASSERT_EQ(write_file(root(), "cgroup.subtree_control", "-memory +io"), 0);
    // settle() comes first, so that a memory state still waiting to go offline cannot pass for one
    // that is kept for the sake of io.
    settle();
    EXPECT_NE(a->subsys[io_cgrp_id], nullptr);
    EXPECT_NE(a->subsys[memory_cgrp_id], nullptr) << "io writes back through its memory group";
    EXPECT_EQ(read_file(a, "cgroup.controllers"), "io\n");
    EXPECT_EQ(read_file(root(), "cgroup.subtree_control"), "io\n");
    EXPECT_TRUE(has_file(a, "io.stat"));
    EXPECT_FALSE(has_file(a, "memory.max")) << "an implicit state shows no files";
    ASSERT_EQ(write_file(root(), "cgroup.subtree_control", "-io"), 0);
    settle();
    EXPECT_EQ(a->subsys[memory_cgrp_id], nullptr);
}

TEST_F(control, subtree_control_busy_cases)
{
    cgroup* a = mkdir(root(), "a");
    cgroup* b = a ? mkdir(a, "b") : nullptr;
    ASSERT_NE(b, nullptr);
    // The root hands out both, but a passes on pids alone, so b is offered pids and not io. That
    // gap makes +io in b fail with ENOENT although the root has io enabled.
    ASSERT_EQ(write_file(root(), "cgroup.subtree_control", "+pids +io"), 0);
    ASSERT_EQ(write_file(a, "cgroup.subtree_control", "+pids"), 0);
    // The child still hands pids on: the parent cannot take it away.
    EXPECT_EQ(write_file(root(), "cgroup.subtree_control", "-pids"), -EBUSY);
    // A controller the group is not offered.
    EXPECT_EQ(write_file(b, "cgroup.subtree_control", "+io"), -ENOENT);
    ASSERT_EQ(write_file(a, "cgroup.subtree_control", "-pids"), 0);

    // A group with tasks of its own cannot hand a domain controller on...
    fake_task* t = fork_task(9101);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(attach(a, &t->t), 0);
    EXPECT_EQ(write_file(a, "cgroup.subtree_control", "+io"), -EBUSY);
    // ...nor take tasks while it does.
    ASSERT_EQ(attach(root(), &t->t), 0);
    // The task waits in the root, which may hold it although it hands on io and pids itself. With
    // a empty, the write refused above goes through.
    ASSERT_EQ(write_file(a, "cgroup.subtree_control", "+io"), 0);
    EXPECT_EQ(attach(a, &t->t), -EBUSY);
    EXPECT_EQ(attach(b, &t->t), 0);
    ASSERT_EQ(attach(root(), &t->t), 0);
    ASSERT_EQ(write_file(a, "cgroup.subtree_control", "-io"), 0);
}

TEST_F(control, threaded_subtrees)
{
    cgroup* a = mkdir(root(), "a");
    cgroup* b = a ? mkdir(a, "b") : nullptr;
    cgroup* c = a ? mkdir(a, "c") : nullptr;
    ASSERT_TRUE(b && c);
    EXPECT_EQ(write_file(b, "cgroup.type", "domain"), -EINVAL);
    ASSERT_EQ(write_file(b, "cgroup.type", "threaded\n"), 0);
    EXPECT_EQ(read_file(b, "cgroup.type"), "threaded\n");
    EXPECT_EQ(read_file(a, "cgroup.type"), "domain threaded\n");
    // The sibling left a domain below a thread root is not a valid domain.
    EXPECT_EQ(read_file(c, "cgroup.type"), "domain invalid\n");
    // b now belongs to a's domain, so dom_cgrp points up to a; for a plain domain it points to the
    // group itself. The count covers b alone, as c did not turn.
    EXPECT_EQ(b->dom_cgrp, a);
    EXPECT_EQ(a->nr_threaded_children, 1);
    EXPECT_EQ(write_file(b, "cgroup.type", "threaded"), 0);   // already: nothing to do

    fake_task* t = fork_task(9111);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(attach(c, &t->t), -EOPNOTSUPP);
    ASSERT_EQ(attach(b, &t->t), 0);
    // A task in a threaded group has two sets: its own names b, and the dom_cset linked from it
    // names the domain a.
    css_set* cset = t->t.cgroups;
    EXPECT_EQ(cset->dfl_cgrp, b);
    EXPECT_NE(cset->dom_cset, cset);
    EXPECT_EQ(cset->dom_cset->dfl_cgrp, a);
    EXPECT_EQ(a->nr_populated_threaded_children, 1);

    // read_file() gives a failed read back as text with its error. A threaded group cannot list
    // processes, while cgroup.threads still works there.
    EXPECT_EQ(read_file(b, "cgroup.procs"), "<error -95>");
    EXPECT_EQ(read_file(b, "cgroup.threads"), std::to_string(task_pid_vnr(&t->t)) + "\n");
    // Only threaded controllers below a thread root.
    ASSERT_EQ(write_file(root(), "cgroup.subtree_control", "+pids +io"), 0);
    // The root offers both, but a is a thread root now: io is refused as a domain controller and
    // pids accepted as a threaded one.
    EXPECT_EQ(write_file(a, "cgroup.subtree_control", "+io"), -EOPNOTSUPP);
    EXPECT_EQ(write_file(a, "cgroup.subtree_control", "+pids"), 0);
    EXPECT_EQ(read_file(b, "cgroup.controllers"), "pids\n");
    ASSERT_EQ(write_file(a, "cgroup.subtree_control", "-pids"), 0);
    ASSERT_EQ(attach(root(), &t->t), 0);
}

TEST_F(control, a_populated_group_cannot_turn_threaded)
{
    cgroup* a = mkdir(root(), "a");
    cgroup* b = a ? mkdir(a, "b") : nullptr;
    ASSERT_NE(b, nullptr);
    fake_task* t = fork_task(9121);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(attach(b, &t->t), 0);
    EXPECT_EQ(write_file(b, "cgroup.type", "threaded"), -EOPNOTSUPP);
    EXPECT_EQ(read_file(b, "cgroup.type"), "domain\n");
    ASSERT_EQ(attach(root(), &t->t), 0);
}

TEST_F(control, a_failed_enable_changes_nothing)
{
    cgroup* a = mkdir(root(), "a");
    ASSERT_NE(a, nullptr);
    cgroup* b = mkdir(a, "b");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(write_file(root(), "cgroup.subtree_control", "+pids +io"), 0);
    // Both masks are saved just before the refused write, to prove that it leaves no part of the
    // change behind.
    u16 sc = a->subtree_control, ss = a->subtree_ss_mask;
    fake_task* t = fork_task(9131);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(attach(a, &t->t), 0);
    EXPECT_EQ(write_file(a, "cgroup.subtree_control", "+io"), -EBUSY);
    EXPECT_EQ(a->subtree_control, sc);
    EXPECT_EQ(a->subtree_ss_mask, ss);
    EXPECT_EQ(a->dom_cgrp, a);
    EXPECT_EQ(b->subsys[io_cgrp_id], nullptr);
    // A threaded controller may go on beside the tasks: a becomes a thread root.
    ASSERT_EQ(write_file(a, "cgroup.subtree_control", "+pids"), 0);
    EXPECT_EQ(read_file(a, "cgroup.type"), "domain threaded\n");
    // The same write now fails for another reason: before it was EBUSY because of the task, here
    // it is EOPNOTSUPP because a has become a thread root.
    EXPECT_EQ(write_file(a, "cgroup.subtree_control", "+io"), -EOPNOTSUPP);
    ASSERT_EQ(attach(root(), &t->t), 0);
    ASSERT_EQ(write_file(a, "cgroup.subtree_control", "-pids"), 0);
}

TEST_F(control, pids_limits_forks_of_the_group_and_below)
{
    ASSERT_EQ(write_file(root(), "cgroup.subtree_control", "+pids"), 0);
    cgroup* a = mkdir(root(), "a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(write_file(a, "cgroup.subtree_control", "+pids"), 0);
    cgroup* b = mkdir(a, "b");
    ASSERT_NE(b, nullptr);

    // A refused value must leave the limit of the row before, so after 32768 the three bad texts
    // still read 32768. That number itself is accepted and 32769 is not. The " 2\n" row has to
    // stay last, because it sets the limit of 2 that the rest of the test counts against.
    struct {
        const char* text;
        int err;
        const char* reads;
    } limits[] = {
        {"max", 0, "max\n"}, {"0", 0, "0\n"}, {"32768", 0, "32768\n"},
        {"32769", -EINVAL, "32768\n"}, {"-1", -EINVAL, "32768\n"}, {"2x", -EINVAL, "32768\n"},
        {" 2\n", 0, "2\n"},
    };
    for (const auto& l : limits) {
        EXPECT_EQ(write_file(a, "pids.max", l.text), l.err) << l.text;
        EXPECT_EQ(read_file(a, "pids.max"), l.reads) << l.text;
    }

    // Forks in b count against a's limit of 2; the writer moved in is the first.
    ASSERT_EQ(write_file(b, "cgroup.procs", "0"), 0);
    EXPECT_EQ(read_file(b, "pids.current"), "1\n");
    int err = 0;
    // The new task starts in the group of the current one, so it is charged to b and to a above
    // it: with the writer that makes 2, still within the limit.
    ASSERT_NE(fork_task(9141), nullptr);
    EXPECT_EQ(read_file(a, "pids.current"), "2\n");
    // A third task would make 3 against a's limit of 2. No limit was written to b; the refusal
    // comes from its parent.
    EXPECT_EQ(fork_task(9143, &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    // Refusals count in the forking task's group.
    EXPECT_EQ(read_file(b, "pids.events"), "max 1\n");
    EXPECT_EQ(fork_task(9144, &err), nullptr);
    EXPECT_EQ(read_file(b, "pids.events"), "max 2\n");
    EXPECT_EQ(read_file(a, "pids.events"), "max 0\n");
    EXPECT_EQ(read_file(a, "pids.current"), "2\n");   // the refused forks gave theirs back

    // Moving in passes the limit; moving out and reaping uncharge.
    ASSERT_EQ(write_file(root(), "cgroup.procs", "0"), 0);
    EXPECT_EQ(read_file(a, "pids.current"), "1\n");
    // The current task is back in the root, so this fork is not charged to a. The two attaches
    // pass the limit: 9141 is there already, and 9145 and init_task make it 3 against 2.
    fake_task* t = fork_task(9145);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(attach(b, &t->t), 0);
    ASSERT_EQ(attach(b, &init_task), 0);
    EXPECT_EQ(read_file(a, "pids.current"), "3\n");
    exit_task(t);
    EXPECT_EQ(read_file(a, "pids.current"), "2\n");
}

TEST_F(control, statistics_fold_children_into_parents_on_flush)
{
    cgroup* a = mkdir(root(), "a");
    cgroup* b = a ? mkdir(a, "b") : nullptr;
    cgroup* c = a ? mkdir(a, "c") : nullptr;
    ASSERT_TRUE(b && c);
    // Times go in as nanoseconds and cpu.stat prints microseconds, so 3000000 reads as 3000. Usage
    // comes from this call alone; the field calls split user and system time without adding to it,
    // which is why 7000000 in field 5 shows nowhere.
    cgroup_account_cputime(b, 3000000);
    cgroup_account_cputime_field(b, 0, 1000000);   // user
    cgroup_account_cputime_field(b, 2, 2000000);   // system
    cgroup_account_cputime_field(b, 5, 7000000);   // neither
    cgroup_account_cputime(c, 4000);
    cgroup_account_cputime_field(c, 4, 4000);      // interrupt time is system time

    EXPECT_EQ(read_file(b, "cpu.stat"), "usage_usec 3000\nuser_usec 1000\nsystem_usec 2000\n");
    // Reading a also collects from c, which has not been read yet: its 4000 ns arrive as 4 usec,
    // giving 3000 + 4 usage and 2000 + 4 system. b's time, flushed by its own read, must arrive
    // here once and not twice.
    EXPECT_EQ(read_file(a, "cpu.stat"), "usage_usec 3004\nuser_usec 1000\nsystem_usec 2004\n");
    EXPECT_EQ(a->bstat.sum_exec_runtime, b->bstat.sum_exec_runtime + c->bstat.sum_exec_runtime);
    // Nothing new: nothing on the updated lists, totals unchanged.
    EXPECT_EQ(a->rstat_cpu->updated_children, a);
    // The check above compares with a because an empty list points back at its own group and not
    // at null. A second read must not add the same time again.
    EXPECT_EQ(read_file(a, "cpu.stat"), "usage_usec 3004\nuser_usec 1000\nsystem_usec 2004\n");
}

}  // namespace
}  // namespace varnu::cgroup_test

namespace varnu::cgroup_test {
namespace {

// The options as the command-line parse hands them over; the switches are put back after.
TEST(cgroup_options, disable_and_no_v1_match_names_and_legacy_names)
{
    // The keys are global to the test program and this test has no fixture, so their counts are
    // saved and written back; otherwise the disabled controllers would carry over into later
    // tests.
    int saved[CGROUP_SUBSYS_COUNT];
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
        saved[i] = static_key_count(cgroup_subsys_enabled_key[i]);
    u16 saved_mask = cgroup_no_v1_mask;
    bool saved_named = cgroup_no_v1_named;

    // An empty item and an unknown name are passed over without an error, and names after them
    // still count: pids comes last and gets disabled. blkio is the legacy name of io.
    char disable[] = "blkio,,nosuch,pids";
    EXPECT_EQ(cgroup_disable_option(disable), 1);
    EXPECT_FALSE(static_key_enabled(&io_cgrp_subsys_enabled_key));  // by its legacy name
    EXPECT_FALSE(static_key_enabled(&pids_cgrp_subsys_enabled_key));
    EXPECT_TRUE(static_key_enabled(&memory_cgrp_subsys_enabled_key));
    EXPECT_TRUE(static_key_enabled(&cpu_cgrp_subsys_enabled_key));
    EXPECT_EQ(cgroup_subsys_enabled_key[pids_cgrp_id], &pids_cgrp_subsys_enabled_key) << "the table in id order";
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
        atomic_set(&cgroup_subsys_enabled_key[i]->enabled, saved[i]);

    cgroup_no_v1_mask = 0;
    cgroup_no_v1_named = false;
    char some[] = "memory,named";
    EXPECT_EQ(cgroup_no_v1_option(some), 1);
    // "named" sets a flag of its own and no controller bit, so the mask holds memory's bit alone.
    EXPECT_EQ(cgroup_no_v1_mask, 1u << memory_cgrp_id);
    EXPECT_TRUE(cgroup_no_v1_named);
    char all[] = "all";
    EXPECT_EQ(cgroup_no_v1_option(all), 1);
    EXPECT_EQ(cgroup_no_v1_mask, 0xffff);
    cgroup_no_v1_mask = saved_mask;
    cgroup_no_v1_named = saved_named;
}

}  // namespace
}  // namespace varnu::cgroup_test

namespace varnu::cgroup_test {
namespace {

using freezer = cgroup_fixture;

// Runs fn as `t` (the freezer's entry and leave act on the current task).
template <typename Fn>
void as_task(task_struct* t, Fn&& fn)
{
    // The swap lasts just for the call, because the writes and forks that follow must run as the
    // test's own task again.
    task_struct* saved = host_current_task;
    host_current_task = t;
    fn();
    host_current_task = saved;
}

TEST_F(freezer, a_group_is_frozen_once_its_tasks_have_stopped)
{
    cgroup* a = mkdir(root(), "a");
    cgroup* b = a ? mkdir(a, "b") : nullptr;
    cgroup* c = a ? mkdir(a, "c") : nullptr;
    ASSERT_TRUE(b && c);
    fake_task* t = fork_task(9201);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(attach(b, &t->t), 0);
    EXPECT_FALSE(has_file(root(), "cgroup.freeze"));
    EXPECT_EQ(write_file(a, "cgroup.freeze", "2"), -ERANGE);

    ASSERT_EQ(write_file(a, "cgroup.freeze", "1"), 0);
    EXPECT_EQ(read_file(a, "cgroup.freeze"), "1\n");
    // The empty child is frozen at once, the one with a task only when it stops.
    EXPECT_EQ(read_file(c, "cgroup.events"), "populated 0\nfrozen 1\n");
    EXPECT_EQ(read_file(b, "cgroup.events"), "populated 1\nfrozen 0\n");
    EXPECT_EQ(read_file(a, "cgroup.events"), "populated 1\nfrozen 0\n");
    // The write only asks: it sets this bit, and b stays unfrozen until the task itself enters the
    // frozen state, which as_task() does on its behalf. With b frozen, both children of a are, and
    // a follows.
    EXPECT_TRUE(t->t.job_control & JOBCTL_TRAP_FREEZE);
    as_task(&t->t, [] { cgroup_enter_frozen(); });
    EXPECT_EQ(read_file(b, "cgroup.events"), "populated 1\nfrozen 1\n");
    EXPECT_EQ(read_file(a, "cgroup.events"), "populated 1\nfrozen 1\n");
    // A new group below a frozen one starts frozen.
    cgroup* d = mkdir(a, "d");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(read_file(d, "cgroup.events"), "populated 0\nfrozen 1\n");

    ASSERT_EQ(write_file(a, "cgroup.freeze", "0"), 0);
    EXPECT_FALSE(t->t.job_control & JOBCTL_TRAP_FREEZE);
    // Thawing takes effect at once for the groups, although the task has not left its stop yet;
    // its frozen mark and its place in b's count go when it calls cgroup_leave_frozen().
    EXPECT_EQ(read_file(a, "cgroup.events"), "populated 1\nfrozen 0\n");
    EXPECT_EQ(read_file(b, "cgroup.events"), "populated 1\nfrozen 0\n");
    as_task(&t->t, [] { cgroup_leave_frozen(false); });
    EXPECT_FALSE(t->t.frozen);
    EXPECT_EQ(b->freezer.nr_frozen_tasks, 0);
}

TEST_F(freezer, a_child_frozen_itself_stays_frozen_when_the_parent_thaws)
{
    cgroup* a = mkdir(root(), "a");
    cgroup* b = a ? mkdir(a, "b") : nullptr;
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(write_file(a, "cgroup.freeze", "1"), 0);
    ASSERT_EQ(write_file(b, "cgroup.freeze", "1"), 0);
    ASSERT_EQ(write_file(b, "cgroup.freeze", "1"), 0);   // the same again: no change
    // e_freeze adds up b's own setting and that of its parent: 1 from a and 1 from b make 2, and
    // the repeated write must not make it 3. Thawing a leaves 1, so b stays frozen; thawing b
    // leaves 0.
    EXPECT_EQ(b->freezer.e_freeze, 2);
    ASSERT_EQ(write_file(a, "cgroup.freeze", "0"), 0);
    EXPECT_EQ(read_file(b, "cgroup.events"), "populated 0\nfrozen 1\n");
    EXPECT_EQ(read_file(a, "cgroup.events"), "populated 0\nfrozen 0\n");
    ASSERT_EQ(write_file(b, "cgroup.freeze", "0"), 0);
    EXPECT_EQ(read_file(b, "cgroup.events"), "populated 0\nfrozen 0\n");
}

TEST_F(freezer, moving_a_frozen_task_out_thaws_it_and_can_freeze_the_source)
{
    cgroup* a = mkdir(root(), "a");
    cgroup* b = a ? mkdir(root(), "b") : nullptr;
    ASSERT_NE(b, nullptr);
    fake_task* t1 = fork_task(9211);
    fake_task* t2 = fork_task(9212);
    ASSERT_TRUE(t1 && t2);
    ASSERT_EQ(attach(a, &t1->t), 0);
    ASSERT_EQ(attach(a, &t2->t), 0);
    ASSERT_EQ(write_file(a, "cgroup.freeze", "1"), 0);
    as_task(&t1->t, [] { cgroup_enter_frozen(); });
    EXPECT_EQ(read_file(a, "cgroup.events"), "populated 1\nfrozen 0\n");
    // The one still running leaves: the rest of a is all frozen.
    ASSERT_EQ(attach(b, &t2->t), 0);
    EXPECT_EQ(read_file(a, "cgroup.events"), "populated 1\nfrozen 1\n");
    EXPECT_FALSE(t2->t.job_control & JOBCTL_TRAP_FREEZE);
    // The frozen one moves to a thawed group: thawed, its count follows it.
    ASSERT_EQ(attach(b, &t1->t), 0);
    EXPECT_FALSE(t1->t.job_control & JOBCTL_TRAP_FREEZE);
    // t1 has not run since the move, so it still counts as frozen, now in b. If the count had
    // stayed in a, the leave below would lower b's from 0 and a would keep counting a task it no
    // longer has.
    EXPECT_EQ(b->freezer.nr_frozen_tasks, 1);
    EXPECT_EQ(a->freezer.nr_frozen_tasks, 0);
    as_task(&t1->t, [] { cgroup_leave_frozen(false); });
    EXPECT_EQ(b->freezer.nr_frozen_tasks, 0);
    ASSERT_EQ(write_file(a, "cgroup.freeze", "0"), 0);
}

}  // namespace
}  // namespace varnu::cgroup_test
