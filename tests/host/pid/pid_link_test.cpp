// Links of tasks into their records across the four types, the tasks found through each,
// moving and handing over links, and pidfd_open's checks (the pid file itself is made and
// used by the system checks, which have descriptor tables).
#include "pid_fixture.h"

namespace varnu::pid_test {
namespace {

struct pid_links : pid_fixture {
    // A process: leader (with its own process group and session) and a second thread.
    fake_task leader, thread;
    pid *p_leader = nullptr, *p_thread = nullptr, *p_group = nullptr, *p_session = nullptr;

    void SetUp() override
    {
        pid_fixture::SetUp();
        p_session = alloc(&init_pid_ns);  // 1
        p_group = alloc(&init_pid_ns);    // 2
        p_leader = alloc(&init_pid_ns);   // 3
        p_thread = alloc(&init_pid_ns);   // 4
        leader.t.thread_pid = p_leader;
        leader.sig_pids[PIDTYPE_PID] = p_leader;
        leader.sig_pids[PIDTYPE_TGID] = p_leader;
        leader.sig_pids[PIDTYPE_PGID] = p_group;
        leader.sig_pids[PIDTYPE_SID] = p_session;
        thread.t.thread_pid = p_thread;
        thread.t.signal = leader.t.signal;  // one signal record per process
        process_list_guard guard;
        for (unsigned type = 0; type < PIDTYPE_MAX; type++)
            pid_link_task(&leader.t, pid_type(type));
        pid_link_task(&thread.t, PIDTYPE_PID);
    }
};

TEST_F(pid_links, each_type_finds_its_task)
{
    EXPECT_EQ(pid_task(p_leader, PIDTYPE_PID), &leader.t);
    EXPECT_EQ(pid_task(p_leader, PIDTYPE_TGID), &leader.t);
    EXPECT_EQ(pid_task(p_group, PIDTYPE_PGID), &leader.t);
    EXPECT_EQ(pid_task(p_session, PIDTYPE_SID), &leader.t);
    EXPECT_EQ(pid_task(p_thread, PIDTYPE_PID), &thread.t);
    EXPECT_EQ(pid_task(p_thread, PIDTYPE_TGID), nullptr);
    EXPECT_EQ(pid_task(p_group, PIDTYPE_PID), nullptr);
    EXPECT_EQ(pid_task(nullptr, PIDTYPE_PID), nullptr);

    // Numbers of each type, for the thread through the shared signal record.
    EXPECT_EQ(task_pid_nr_ns(&thread.t, &init_pid_ns), 4);
    EXPECT_EQ(task_tgid_nr_ns(&thread.t, &init_pid_ns), 3);
    EXPECT_EQ(task_pgrp_nr_ns(&thread.t, &init_pid_ns), 2);
    EXPECT_EQ(task_session_nr_ns(&thread.t, &init_pid_ns), 1);
    EXPECT_EQ(task_tgid_vnr(&thread.t), 3);  // seen from the boot task
    EXPECT_EQ(task_pid_nr_ns(&thread.t, &child), 0);

    // Lookups by number from the current task's namespace.
    EXPECT_EQ(find_vpid(4), p_thread);
    EXPECT_EQ(pid_find_task_vnr(4), &thread.t);
    EXPECT_EQ(pid_ns_find_task(3, &init_pid_ns), &leader.t);
    EXPECT_EQ(pid_find_task_vnr(2), nullptr);  // a group record has no thread
    EXPECT_EQ(pid_find_task_vnr(99), nullptr);

    // Counted forms.
    pid* got = get_task_pid(&thread.t, PIDTYPE_PGID);
    EXPECT_EQ(got, p_group);
    EXPECT_EQ(refcount_read(&p_group->count), 2);
    put_pid(got);
    pid* found = find_get_pid(3);
    EXPECT_EQ(found, p_leader);
    EXPECT_EQ(refcount_read(&p_leader->count), 2);
    put_pid(found);
    EXPECT_EQ(get_pid_task(p_group, PIDTYPE_PGID), &leader.t);
    EXPECT_EQ(refcount_read(&leader.t.usage), 2);
    EXPECT_EQ(pid_find_get_task_vnr(3), &leader.t);
    EXPECT_EQ(refcount_read(&leader.t.usage), 3);
    refcount_set(&leader.t.usage, 1);
    EXPECT_EQ(get_pid_task(p_thread, PIDTYPE_TGID), nullptr);

    process_list_guard guard;
    for (unsigned type = 0; type < PIDTYPE_MAX; type++)
        pid_unlink_task(&leader.t, pid_type(type));
    pid_unlink_task(&thread.t, PIDTYPE_PID);
}

TEST_F(pid_links, numbers_go_only_when_no_list_of_the_record_has_a_task)
{
    pid* held = get_task_pid(&leader.t, PIDTYPE_PID);
    {
        process_list_guard guard;
        pid_unlink_task(&leader.t, PIDTYPE_PID);
    }
    EXPECT_EQ(leader.t.thread_pid, nullptr);
    EXPECT_TRUE(hlist_unlinked(&leader.t.pid_links[PIDTYPE_PID]));
    // Still the process's record: the number stays.
    EXPECT_EQ(find_pid_ns(3, &init_pid_ns), p_leader);
    EXPECT_EQ(task_tgid_nr_ns(&leader.t, &init_pid_ns), 0);  // released: no own record
    {
        process_list_guard guard;
        pid_unlink_task(&leader.t, PIDTYPE_TGID);
    }
    EXPECT_EQ(leader.sig_pids[PIDTYPE_TGID], nullptr);
    EXPECT_EQ(find_pid_ns(3, &init_pid_ns), nullptr);
    rcu_barrier();
    EXPECT_EQ(refcount_read(&held->count), 1);  // ours alone
    put_pid(held);

    process_list_guard guard;
    pid_unlink_task(&leader.t, PIDTYPE_PGID);
    pid_unlink_task(&leader.t, PIDTYPE_SID);
    pid_unlink_task(&thread.t, PIDTYPE_PID);
}

TEST_F(pid_links, relink_moves_a_task_and_frees_an_emptied_record)
{
    fake_task other;
    other.t.thread_pid = alloc(&init_pid_ns);  // 5
    other.sig_pids[PIDTYPE_PGID] = p_group;
    {
        process_list_guard guard;
        pid_link_task(&other.t, PIDTYPE_PID);
        pid_link_task(&other.t, PIDTYPE_PGID);
        // The leader starts a group of its own.
        pid_relink_task(&leader.t, PIDTYPE_PGID, p_leader);
    }
    EXPECT_EQ(leader.sig_pids[PIDTYPE_PGID], p_leader);
    EXPECT_EQ(pid_task(p_leader, PIDTYPE_PGID), &leader.t);
    EXPECT_EQ(pid_task(p_group, PIDTYPE_PGID), &other.t);  // still a member: record kept
    EXPECT_EQ(find_pid_ns(2, &init_pid_ns), p_group);
    {
        process_list_guard guard;
        pid_relink_task(&other.t, PIDTYPE_PGID, p_leader);
    }
    EXPECT_EQ(find_pid_ns(2, &init_pid_ns), nullptr);  // the emptied group's number is gone
    // Both members on the new group's list.
    int members = 0;
    for (hlist_link* l = p_leader->tasks[PIDTYPE_PGID].first; l; l = l->next)
        members++;
    EXPECT_EQ(members, 2);

    process_list_guard guard;
    for (unsigned type = 0; type < PIDTYPE_MAX; type++)
        pid_unlink_task(&leader.t, pid_type(type));
    pid_unlink_task(&thread.t, PIDTYPE_PID);
    pid_unlink_task(&other.t, PIDTYPE_PID);
    pid_unlink_task(&other.t, PIDTYPE_PGID);
}

TEST_F(pid_links, transfer_hands_the_link_over_in_place)
{
    fake_task other;
    other.t.thread_pid = alloc(&init_pid_ns);  // 5
    other.sig_pids[PIDTYPE_SID] = p_session;
    {
        process_list_guard guard;
        pid_link_task(&other.t, PIDTYPE_PID);
        pid_link_task(&other.t, PIDTYPE_SID);  // the session list: other, then leader
        // The thread takes over the leader's thread id and thread-group link (exec by a
        // thread that is not the leader); its own thread record is unlinked first.
        pid_unlink_task(&thread.t, PIDTYPE_PID);
        pid_transfer_link(&leader.t, &thread.t, PIDTYPE_PID);
        pid_transfer_link(&leader.t, &thread.t, PIDTYPE_TGID);
        pid_transfer_link(&leader.t, &thread.t, PIDTYPE_SID);
    }
    EXPECT_EQ(thread.t.thread_pid, p_leader);
    EXPECT_EQ(pid_task(p_leader, PIDTYPE_PID), &thread.t);
    EXPECT_EQ(pid_task(p_leader, PIDTYPE_TGID), &thread.t);
    EXPECT_TRUE(hlist_unlinked(&leader.t.pid_links[PIDTYPE_PID]));
    EXPECT_EQ(find_pid_ns(4, &init_pid_ns), nullptr);
    // The session list kept its order and both neighbours' links.
    hlist_link* first = p_session->tasks[PIDTYPE_SID].first;
    ASSERT_EQ(first, &other.t.pid_links[PIDTYPE_SID]);
    ASSERT_EQ(first->next, &thread.t.pid_links[PIDTYPE_SID]);
    EXPECT_EQ(first->next->prev_link, &first->next);
    EXPECT_EQ(first->next->next, nullptr);

    process_list_guard guard;
    pid_unlink_task(&thread.t, PIDTYPE_PID);
    pid_unlink_task(&thread.t, PIDTYPE_TGID);
    pid_unlink_task(&thread.t, PIDTYPE_SID);
    pid_unlink_task(&leader.t, PIDTYPE_PGID);
    pid_unlink_task(&other.t, PIDTYPE_PID);
    pid_unlink_task(&other.t, PIDTYPE_SID);
}

TEST_F(pid_links, pidfd_open_checks_its_arguments_and_the_process)
{
    struct { int nr; unsigned flags; long result; } cases[] = {
        {3, 1, -EINVAL},   // no flags are defined
        {0, 0, -EINVAL},
        {-3, 0, -EINVAL},
        {99, 0, -ESRCH},
        {4, 0, -EINVAL},   // a thread, not a process
        {2, 0, -EINVAL},   // a group record names no process
    };
    for (auto& c : cases)
        EXPECT_EQ(sys_pidfd_open(c.nr, c.flags), c.result) << c.nr << " " << c.flags;
    EXPECT_EQ(refcount_read(&p_leader->count), 1);  // the lookup's reference went back

    process_list_guard guard;
    for (unsigned type = 0; type < PIDTYPE_MAX; type++)
        pid_unlink_task(&leader.t, pid_type(type));
    pid_unlink_task(&thread.t, PIDTYPE_PID);
}

// getpid and gettid read the caller's own records in the namespace of its thread record,
// as the general look-up does: a caller whose thread record is one level down sees the
// numbers of that level, and none for a group record that the level does not hold.
TEST_F(pid_links, the_callers_own_ids_come_from_its_own_namespace)
{
    struct {
        const char* name;
        pid_namespace* thread_ns;  // null: the caller's record is gone
        pid_namespace* group_ns;
        bool group_seen;
    } cases[] = {
        {"both in the initial namespace", &init_pid_ns, &init_pid_ns, true},
        {"both one level down", &child, &child, true},
        {"group record above the caller's level", &child, &init_pid_ns, false},
        {"thread record released", nullptr, &init_pid_ns, false},
    };
    task_struct* saved = host_current_task;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        child.pid_in_use = PIDNS_ADDING;  // a fresh namespace again: the last case freed its first number
        fake_task caller;
        pid* group = alloc(c.group_ns);
        pid* own = c.thread_ns ? alloc(c.thread_ns) : nullptr;
        caller.t.thread_pid = own;
        caller.sig_pids[PIDTYPE_TGID] = group;
        const long tid = own ? own->numbers[own->level].nr : 0;
        const long tgid = c.group_seen ? group->numbers[own->level].nr : 0;
        if (own)
            EXPECT_NE(tid, tgid);
        host_current_task = &caller.t;
        EXPECT_EQ(sys_getpid(), tgid);
        EXPECT_EQ(sys_gettid(), tid);
        EXPECT_EQ(sys_getpid(), task_tgid_vnr(&caller.t)) << "as the general look-up";
        EXPECT_EQ(sys_gettid(), task_pid_vnr(&caller.t)) << "as the general look-up";
        host_current_task = saved;
        if (own)
            pid_free_numbers(own);
        pid_free_numbers(group);
    }

    process_list_guard guard;
    for (unsigned type = 0; type < PIDTYPE_MAX; type++)
        pid_unlink_task(&leader.t, pid_type(type));
    pid_unlink_task(&thread.t, PIDTYPE_PID);
}

}  // namespace
}  // namespace varnu::pid_test
