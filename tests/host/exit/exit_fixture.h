// Processes with signal records of their own for the exit tests: the test runs each exit as
// the exiting task (made current by hand) and stops before the final switch.
#pragma once

// Before gtest and the C++ library, as the process fixture asks.
#include <varnu/fs.h>

#include <memory>

#include "../proc/proc_fixture.h"

#include <host_sched.h>
#include <varnu/task_work.h>

#include <cstdio>

#include <varnu/exit.h>
#include <varnu/notifier.h>
#include <varnu/panic.h>
#include <varnu/pid.h>
#include <varnu/posix-timers.h>
#include <varnu/signal.h>
#include <varnu/wait.h>

#include "../../../kernel/exit_internal.h"
#include "../signal/sigqueue_cache.h"

namespace varnu::exit_test {


// What fork gives a new process: one signal record, one handler record, one pid.
struct process_records {
    signal_record sig{};
    sighand_record sighand{};
    pid thread_pid{};
};

struct exit_fixture : proc_test::proc_fixture {
    std::vector<std::unique_ptr<process_records>> records;
    task_struct* reaper = nullptr;
    task_struct* saved_reaper = nullptr;

    void SetUp() override
    {
        // An exit queues SIGCHLD to the parent.
        signal_test::sigqueue_cache_ready();
        proc_fixture::SetUp();
        saved_reaper = init_pid_ns.child_reaper;
        reaper = new_process(&init_task, 1000);
        init_pid_ns.child_reaper = reaper;
    }

    void TearDown() override
    {
        host_current_task = &init_task;
        // What the exits queued goes, so that no entry stays charged to the user.
        for (auto& r : records)
            sigqueue_flush(&r->sig.shared_pending);
        for (task_struct* t : made)
            sigqueue_flush(&t->pending);
        init_pid_ns.child_reaper = saved_reaper;
        proc_fixture::TearDown();
        // Every task is freed now: each final free dropped its signal record reference.
        for (auto& r : records)
            EXPECT_EQ(refcount_read(&r->sig.sigcnt), 1u)
                << "signal record of " << r->thread_pid.numbers[0].nr;
    }

    process_records* new_records(int nr)
    {
        auto r = std::make_unique<process_records>();
        // The fixture holds both records: the tasks' releases and final frees never free
        // them, and the test's end sees whether every task gave its references back.
        refcount_set(&r->sig.sigcnt, 1);
        refcount_set(&r->sighand.count, 1);
        list_init(&r->sig.thread_head);
        init_waitqueue_head(&r->sig.wait_chldexit);
        init_sigpending(&r->sig.shared_pending);
        list_init(&r->sig.posix_timers);
        itimer_real_init(&r->sig);
        init_waitqueue_head(&r->sighand.signalfd_wqh);
        r->thread_pid.numbers[0] = {nr, &init_pid_ns};
        init_waitqueue_head(&r->thread_pid.wait_pidfd);
        records.push_back(std::move(r));
        return records.back().get();
    }

    void attach(task_struct* t, process_records* r)
    {
        t->sighand = &r->sighand;
        t->thread_pid = &r->thread_pid;
        init_sigpending(&t->pending);
        list_init(&t->ptrace_entry);
        t->ptrace = 0;
        atomic_inc(&r->sig.live);
        r->sig.nr_threads++;
        refcount_inc(&r->sighand.count);
        list_push_back(&t->thread_node, &r->sig.thread_head);
    }

    task_struct* new_process(task_struct* parent, int nr)
    {
        process_records* r = new_records(nr);
        task_struct* t = process(parent, nr, 0, &r->sig);
        attach(t, r);
        return t;
    }

    task_struct* new_thread(task_struct* leader, int nr)
    {
        task_struct* t = thread(leader, nr);
        process_records* r = nullptr;
        for (auto& rec : records)
            if (&rec->sig == leader->signal)
                r = rec.get();
        attach(t, r);
        return t;
    }

    static void ignore_sigchld(task_struct* parent)
    {
        parent->sighand->action[SIGCHLD - 1].handler = SIG_IGN;
    }

    // The exit of `t` as far as do_exit goes before the final switch.
    void exit_as(task_struct* t, long code)
    {
        host_current_task = t;
        exit_task_records(code);
        host_current_task = &init_task;
    }

    // A task the exit path released: the reference the final switch would drop goes too, and
    // the fixture has nothing more to do with it.
    void forget_released(task_struct* t)
    {
        std::erase(made, t);
        std::erase(linked, t);
        task_rcu_users_put(t);
    }

    // exit_as for a death test: the panic message goes to the error stream, where the test
    // looks for it (the console is captured).
    void exit_dying(task_struct* t, long code)
    {
        static notifier_block to_stderr = {
            [](notifier_block*, unsigned long, void* data) {
                fprintf(stderr, "panic: %s\n", static_cast<const char*>(data));
                return NOTIFY_DONE;
            },
            nullptr,
            0,
        };
        static bool registered;
        if (!registered)
            (void)atomic_notifier_chain_register(&panic_notifier_list, &to_stderr);
        registered = true;
        exit_as(t, code);
    }

    static bool is_child_of(task_struct* child, task_struct* parent)
    {
        for (task_struct* c : list_entries(&parent->children, &task_struct::sibling))
            if (c == child)
                return true;
        return false;
    }
};

}  // namespace varnu::exit_test
