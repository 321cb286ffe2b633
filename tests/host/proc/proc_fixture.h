// A small process tree for the tests: tasks made through the task record's own copy step
// and linked through the process list helpers, released again at the end of each test. Each
// holds the boot task's credentials and a signal record as fork would have given them, and
// the end of the test checks that every final free gave them back.
#pragma once

// Before gtest, whose C headers define PATH_MAX as a macro.
#include <varnu/fs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <host_console.h>
#include <host_alloc.h>
#include <host_proc_services.h>
#include <host_task_records.h>
#include <varnu/console.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/signal.h>
#include <varnu/user_record.h>
#include <varnu/string.h>

#include "../../../kernel/fork_internal.h"
#include "../../../kernel/printk/internal.h"

namespace varnu::proc_test {

inline std::string out;
inline std::optional<host::console_capture> capture;

struct proc_fixture : ::testing::Test {
    std::vector<task_struct*> made;    // in creation order
    std::vector<task_struct*> linked;  // those put on the process list
    long live_before = 0;
    int threads_before = 0;
    int processes_before = 0;
    int cred_usage_before = 0;
    unsigned sigcnt_before = 0;
    int live_threads_before = 0;
    int user_processes_before = 0;

    // The caches live as long as the program, as at boot.
    static void SetUpTestSuite()
    {
        static bool caches = (page_table_caches_init(), fork_caches_init(), true);
        (void)caches;
    }

    void SetUp() override
    {
        capture.emplace(&out, 7, host::capture_log::fresh);
        out.clear();
        live_before = host::alloc_live;
        threads_before = thread_count;
        processes_before = process_count_get();
        cred_usage_before = atomic_read(&initial_cred.usage);
        sigcnt_before = refcount_read(&init_signals.sigcnt);
        live_threads_before = atomic_read(&init_signals.live);
        user_processes_before = atomic_read(&root_user_record.processes);
    }

    void TearDown() override
    {
        init_task.mm = nullptr;
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            release(*it);
        made.clear();
        rcu_barrier();
        capture.reset();
        EXPECT_EQ(thread_count, threads_before);
        EXPECT_EQ(process_count_get(), processes_before);
        EXPECT_TRUE(list_empty(&init_task.children));
        EXPECT_EQ(init_task.tasks.next, &init_task.tasks);
        EXPECT_EQ(init_task.thread_group.next, &init_task.thread_group);
        EXPECT_EQ(atomic_read(&initial_cred.usage), cred_usage_before)
            << "a final free kept or dropped a credential reference";
        EXPECT_EQ(refcount_read(&init_signals.sigcnt), sigcnt_before)
            << "a final free kept or dropped a signal record reference";
        EXPECT_EQ(atomic_read(&root_user_record.processes), user_processes_before);
        EXPECT_EQ(atomic_read(&init_signals.live), live_threads_before);
    }

    // A copy of the boot task with the records a fork gives: counted credentials (the boot
    // task's, shared), one process more for their user, and a reference to `sig`.
    task_struct* make(int pid, unsigned flags, signal_record* sig = &init_signals)
    {
        task_struct* t = task_record_dup(&init_task);
        EXPECT_FALSE(IS_ERR(t));
        host::task_hold_records(t, sig);
        atomic_inc(&t->real_cred->user->processes);
        t->pid = pid;
        t->flags = flags;
        t->exit_signal = 17;
        t->mm = nullptr;
        t->active_mm = nullptr;
        // No System V undo set and no segments of its own, as fork leaves them.
        t->sem_undo = nullptr;
        list_init(&t->shm_created);
        made.push_back(t);
        return t;
    }

    task_struct* process(task_struct* parent, int pid, unsigned flags = 0,
                         signal_record* sig = &init_signals)
    {
        task_struct* t = make(pid, flags, sig);
        process_list_add_process(t, parent);
        linked.push_back(t);
        return t;
    }

    task_struct* thread(task_struct* leader, int pid, unsigned flags = 0)
    {
        task_struct* t = make(pid, flags, leader->signal);
        process_list_add_thread(t, leader);
        linked.push_back(t);
        return t;
    }

    // Releases one task now instead of at the end of the test.
    void release_now(task_struct* t)
    {
        std::erase(made, t);
        release(t);
    }

    // What the release of a dead task does with the record, as far as it is built.
    void release(task_struct* t)
    {
        atomic_dec(&t->real_cred->user->processes);
        if (std::find(linked.begin(), linked.end(), t) != linked.end()) {
            std::erase(linked, t);
            process_list_unlink(t);
        }
        t->exit_state = EXIT_DEAD;
        t->mm = nullptr;
        task_rcu_users_put(t);
        task_rcu_users_put(t);
    }

    static bool has_line(const std::string& line) { return out.find(line + "\n") != std::string::npos; }
};

}  // namespace varnu::proc_test
