// Processes with records of their own for the sending, delivery and system-call tests: the
// exit tests' fixture, plus what fork would also have set (the current target, a process
// group), credentials of another user on demand, and the end-of-test flush of every queue so
// that each case starts with no entry charged to anybody.
#pragma once

#include "../exit/exit_fixture.h"

#include <asm/ptrace.h>
#include <varnu/slab.h>
#include <varnu/wait_bit.h>

namespace varnu::signal_test {

struct signal_fixture : exit_test::exit_fixture {
    // A process group record shared by the processes put into it.
    pid pgrp{};
    // Credentials of an ordinary user without capabilities.
    cred user_cred{};
    exception_regs regs{};

    void SetUp() override
    {
        // The bit-wait table, as at boot: the trapping bit's waiters are woken through it.
        static bool bit_waits = (wait_bit_init(), true);
        (void)bit_waits;
        exit_fixture::SetUp();
        pgrp.numbers[0] = {4000, &init_pid_ns};
        user_cred = *init_task.cred;
        atomic_set(&user_cred.usage, 1000);  // never freed by a put
        user_cred.uid = user_cred.euid = user_cred.suid = user_cred.fsuid = {1000};
        user_cred.cap_effective = {};
        user_cred.cap_permitted = {};
    }

    void TearDown() override
    {
        for (task_struct* t : made)
            t->thread.user_regs = nullptr;
        exit_fixture::TearDown();
    }

    // A process whose signal record knows its first thread, as fork leaves it.
    task_struct* proc(task_struct* parent, int nr)
    {
        task_struct* t = new_process(parent, nr);
        t->signal->curr_target = t;
        t->signal->rlim[RLIMIT_SIGPENDING] = {1000, 1000};
        t->tgid = nr;
        fresh_signal_state(t);
        return t;
    }

    task_struct* thr(task_struct* leader, int nr)
    {
        task_struct* t = new_thread(leader, nr);
        fresh_signal_state(t);
        return t;
    }

    // A copy of the boot task starts with nothing of its signal state.
    static void fresh_signal_state(task_struct* t)
    {
        sigemptyset(&t->blocked);
        sigemptyset(&t->wait_blocked);
        t->job_control = 0;
        t->restore_blocked = 0;
        t->altstack_base = 0;
        t->altstack_size = 0;
        t->altstack_flags = SS_DISABLE;
        clear_tsk_sigpending(t);
    }

    // Puts the process of `t` into the fixture's process group.
    void join_pgrp(task_struct* t)
    {
        t->signal->pids[PIDTYPE_PGID] = &pgrp;
        hlist_push_front(&t->pid_links[PIDTYPE_PGID], &pgrp.tasks[PIDTYPE_PGID]);
    }

    // Makes the task findable through its own pid record.
    static void link_pid(task_struct* t)
    {
        hlist_push_front(&t->pid_links[PIDTYPE_PID], &t->thread_pid->tasks[PIDTYPE_PID]);
    }

    static void as(task_struct* t) { host_current_task = t; }

    static int entries(const sigpending* p)
    {
        int n = 0;
        for (const list_head* l = p->list.next; l != &p->list; l = l->next)
            n++;
        return n;
    }

    static bool pending_in(const sigpending* p, int sig) { return sigismember(&p->signal, sig); }

    static __sighandler_t sig_handler_of(const task_struct* t, int sig) { return t->sighand->action[sig - 1].handler; }

    static void set_handler(task_struct* t, int sig, __sighandler_t h, u32 flags = 0)
    {
        t->sighand->action[sig - 1] = {h, flags, nullptr, {{0, 0}}};
        sigaddset(&t->sighand->actions_set, sig);  // as signal_action_set records a change
    }
};

// A user handler value: never called on the host, only compared.
inline __sighandler_t user_handler(unsigned long v = 0x10000) { return reinterpret_cast<__sighandler_t>(v); }

// Swaps a task's credentials for the test's scope.
struct cred_scope {
    task_struct* t;
    const cred* saved_real;
    const cred* saved;
    cred_scope(task_struct* task, const cred* c) : t(task), saved_real(task->real_cred), saved(task->cred)
    {
        t->real_cred = c;
        t->cred = c;
    }
    ~cred_scope()
    {
        t->real_cred = saved_real;
        t->cred = saved;
    }
};

}  // namespace varnu::signal_test
