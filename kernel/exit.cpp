// Process exit: the exit system calls, do_exit, the hand-over of children to a new parent,
// the notification of the parent and the release of dead tasks.
#include <asm/switch_to.h>
#include <varnu/cgroup.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/completion.h>
#include <varnu/coredump.h>
#include <varnu/cred.h>
#include <varnu/dirty_limits.h>
#include <varnu/fd_table.h>
#include <varnu/task_fs_info.h>
#include <varnu/futex.h>
#include <varnu/ipc.h>
#include <varnu/iocontext.h>
#include <varnu/list.h>
#include <varnu/mm_types.h>
#include <varnu/nsproxy.h>
#include <varnu/oom.h>
#include <varnu/panic.h>
#include <varnu/pid.h>
#include <varnu/pid_namespace.h>
#include <varnu/posix-timers.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/ptrace.h>
#include <varnu/proc_fs.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/signal.h>
#include <varnu/sys.h>
#include <varnu/task_work.h>
#include <varnu/user_record.h>
#include <varnu/uaccess.h>
#include <varnu/umh.h>
#include <varnu/wait.h>
#include <varnu/tty.h>
#include <varnu/tty_jobctrl.h>

#include "exit_internal.h"

namespace varnu {

namespace {

bool is_global_init(const task_struct* p) { return p->tgid == 1; }
bool thread_group_empty(const task_struct* p) { return list_empty(&p->thread_group); }
unsigned pid_level_of(const task_struct* p) { return p->thread_pid ? p->thread_pid->level : 0; }

// Whether the task is linked under its record of `type`.
// Calls fn(task) for every member of the process group `pgrp`.
template <typename Fn>
bool pgrp_any_member(pid* pgrp, Fn&& fn)
{
    for (hlist_link* l : hlist_links(&pgrp->tasks[PIDTYPE_PGID])) {
        // The link is slot PIDTYPE_PGID of the task's pid_links.
        auto* p = reinterpret_cast<task_struct*>(reinterpret_cast<char*>(l - PIDTYPE_PGID) -
                                                 offsetof(task_struct, pid_links));
        if (fn(p))
            return true;
    }
    return false;
}

bool pid_linked(task_struct* p, pid_type type) { return !hlist_unlinked(&p->pid_links[type]); }

void pid_unlink_if_linked(task_struct* p, pid_type type)
{
    if (pid_linked(p, type))
        pid_unlink_task(p, type);
}

bool pgrp_has_stopped_jobs(pid* pgrp)
{
    return pgrp_any_member(pgrp, [](task_struct* p) { return (p->signal->flags & SIGNAL_STOP_STOPPED) != 0; });
}

// The orphaned group gets a hang-up and, since its stopped members would never see it, a
// continue.
void kill_orphaned_pgrp(task_struct* tsk, task_struct* parent)
{
    if (!exit_orphaned_pgrp_needs_hup(tsk, parent))
        return;
    pid* pgrp = task_pgrp(tsk);
    kill_pgrp(pgrp, SIGHUP, 1);
    kill_pgrp(pgrp, SIGCONT, 1);
}

task_struct* find_alive_thread(task_struct* p)
{
    task_struct* found = nullptr;
    for_each_thread_of(p, [&](task_struct* t) {
        if (!found && !(t->flags & PF_EXITING))
            found = t;
    });
    return found;
}

// The pid namespace's reaper, handed to a live thread when it is the exiting task itself.
task_struct* find_child_reaper(task_struct* father)
{
    pid_namespace* ns = task_active_pid_ns(father);
    task_struct* reaper = ns->child_reaper;
    if (reaper != father)
        return reaper;
    reaper = find_alive_thread(father);
    if (reaper) {
        ns->child_reaper = reaper;
        return reaper;
    }
    // The last thread of a namespace's init: pid_ns_exit_init has killed and reaped every
    // other process of the namespace before the lock was taken, so nothing is left to adopt.
    // (The initial namespace's init never gets here: its death stops the system.)
    return father;
}

void reparent_leader(task_struct* father, task_struct* p, list_head* dead)
{
    if (p->exit_state == EXIT_DEAD)
        return;
    p->exit_signal = SIGCHLD;
    // An untraced zombie was announced to the old parent only: the new one hears of it now.
    if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
        if (parent_notify_exit(p, p->exit_signal)) {
            p->exit_state = EXIT_DEAD;
            list_push_back(&p->ptrace_entry, dead);
        }
    }
    kill_orphaned_pgrp(p, father);
}

void forget_original_parent(task_struct* father, list_head* dead)
{
    // A tracer lets go of its tracees; zombies it no longer holds may be released.
    if (!list_empty(&father->ptraced))
        ptrace_tracer_exit(father, dead);
    task_struct* reaper = find_child_reaper(father);
    if (list_empty(&father->children))
        return;
    reaper = exit_find_new_reaper(father, reaper);
    for (task_struct* p : list_entries(&father->children, &task_struct::sibling)) {
        for_each_thread_of(p, [&](task_struct* t) {
            t->real_parent = reaper;
            if (!t->ptrace)
                t->parent = t->real_parent;
            if (t->parent_death_signal)
                send_sig(t->parent_death_signal, t, 0);
        });
        if (reaper->signal != father->signal)
            reparent_leader(father, p, dead);
    }
    list_join_back_init(&father->children, &reaper->children);
}

void exit_mm()
{
    task_struct* tsk = current;
    mm_struct* mm = tsk->mm;
    futex_exit_cleanup(tsk);
    mm_release_for_task(tsk, mm);
    if (!mm)
        return;
    down_read(&mm->mmap_sem);
    if (mm->core_state)
        coredump_join(tsk, mm);
    mmgrab(mm);  // kept as active_mm until the final switch
    task_lock(tsk);
    tsk->mm = nullptr;
    task_unlock(tsk);
    up_read(&mm->mmap_sem);
    mm_pass_owner(tsk, mm);
    mmput(mm);
}

}  // namespace

// The memory controller charges an address space to its owner's group. An owner that leaves
// a space others still use hands it to one of them, nearest first (a thread of its own, a
// child, a sibling, then any task), so that the space stays charged to a live task's group;
// with none left (or only holders that are no tasks) the space has no owner.
void mm_pass_owner(task_struct* tsk, mm_struct* mm)
{
    if (READ_ONCE(mm->owner) != tsk)
        return;
    task_struct* heir = nullptr;
    process_list_guard g;
    if (atomic_read(&mm->mm_users) > 1) {
        auto consider = [&](task_struct* c) {
            if (!heir && c != tsk && READ_ONCE(c->mm) == mm)
                heir = c;
        };
        for_each_thread_of(tsk, consider);
        for (task_struct* c : list_entries(&tsk->children, &task_struct::sibling))
            for_each_thread_of(c, consider);
        if (tsk->real_parent)
            for (task_struct* c : list_entries(&tsk->real_parent->children, &task_struct::sibling))
                for_each_thread_of(c, consider);
        if (!heir)
            for_each_process_thread(consider);
    }
    if (!heir) {
        WRITE_ONCE(mm->owner, nullptr);
        return;
    }
    // A task's mm changes under its task lock (exit, exec): the heir still uses this one.
    task_lock(heir);
    WRITE_ONCE(mm->owner, heir->mm == mm ? heir : nullptr);
    task_unlock(heir);
}

bool pgrp_orphaned_without(pid* pgrp, task_struct* ignored)
{
    // Orphaned unless some member links the group to another one of its session.
    return !pgrp_any_member(pgrp, [&](task_struct* p) {
        if (p == ignored || (p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent))
            return false;
        return task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p);
    });
}

bool exit_orphaned_pgrp_needs_hup(task_struct* tsk, task_struct* parent)
{
    pid* pgrp = task_pgrp(tsk);
    task_struct* ignored = nullptr;
    if (!parent) {
        // The exiting task's own group: its link to its real parent goes with it.
        parent = tsk->real_parent;
        ignored = tsk;
    }
    if (!pgrp || task_pgrp(parent) == pgrp || task_session(parent) != task_session(tsk))
        return false;
    return pgrp_orphaned_without(pgrp, ignored) && pgrp_has_stopped_jobs(pgrp);
}

bool current_pgrp_is_orphaned()
{
    process_list_guard g;
    return pgrp_orphaned_without(task_pgrp(current), nullptr);
}

task_struct* exit_find_new_reaper(task_struct* father, task_struct* child_reaper)
{
    task_struct* thread = find_alive_thread(father);
    if (thread)
        return thread;
    if (father->signal->has_child_subreaper) {
        unsigned level = pid_level_of(father);
        // Subreapers are looked for only in the father's own namespace.
        for (task_struct* reaper = father->real_parent;
             reaper != &init_task && pid_level_of(reaper) == level; reaper = reaper->real_parent) {
            if (!reaper->signal->is_child_subreaper)
                continue;
            thread = find_alive_thread(reaper);
            if (thread)
                return thread;
        }
    }
    return child_reaper;
}

void wake_up_parent(task_struct* child, task_struct* parent)
{
    __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, child);
}

void exit_notify_locked(task_struct* tsk, bool group_dead, list_head* dead)
{
    forget_original_parent(tsk, dead);
    if (group_dead)
        kill_orphaned_pgrp(tsk->group_leader, nullptr);

    tsk->exit_state = EXIT_ZOMBIE;
    bool autoreap;
    if (tsk->ptrace) {
        // The tracer is told with SIGCHLD or, when it belongs to the real parent's process,
        // with the exit signal.
        int sig = thread_group_leader(tsk) && thread_group_empty(tsk) ? tsk->exit_signal : SIGCHLD;
        autoreap = parent_notify_exit(tsk, sig);
    } else if (thread_group_leader(tsk)) {
        // A leader with threads left is announced by the release of its last thread.
        autoreap = thread_group_empty(tsk) && parent_notify_exit(tsk, tsk->exit_signal);
    } else {
        autoreap = true;
    }
    if (autoreap) {
        tsk->exit_state = EXIT_DEAD;
        list_push_back(&tsk->ptrace_entry, dead);
    }
    // An exec in another thread waits for the leader to go.
    if (tsk->signal->notify_count < 0 && tsk->signal->group_exit_task)
        wake_up_process(tsk->signal->group_exit_task);
}

namespace {

void exit_notify(task_struct* tsk, bool group_dead)
{
    list_head dead;
    list_init(&dead);
    // Sleeps until the namespace is empty: before the process list lock.
    pid_ns_exit_init(tsk, group_dead);
    {
        process_list_guard g;
        exit_notify_locked(tsk, group_dead, &dead);
    }
    for (task_struct* p : list_entries_safe(&dead, &task_struct::ptrace_entry)) {
        list_unlink_init(&p->ptrace_entry);
        task_release_dead(p);
    }
}

// The first half of the release, under the process list lock: everything but the process
// list links, which process_list_unlink changes under its own hold of the lock.
void release_unhash(task_struct* p, bool group_dead)
{
    process_list_guard g;
    signal_record* sig = p->signal;
    posix_cpu_timers_exit_task(p);
    if (group_dead)
        posix_cpu_timers_exit_group(p);
    // A tracee is unlinked from its tracer.
    if (p->ptrace)
        ptrace_unlink_tracer(p);
    if (!group_dead) {
        // An exec waits for the thread count to fall to its mark.
        if (sig->notify_count > 0 && --sig->notify_count == 0 && sig->group_exit_task)
            wake_up_process(sig->group_exit_task);
        if (sig->curr_target == p)
            sig->curr_target = next_thread(p);
    }
    // The thread's usage joins the process's totals of exited threads.
    write_seqcount_begin(&sig->stats_lock);
    sig->utime += p->utime;
    sig->stime += p->stime;
    sig->gtime += p->gtime;
    sig->sum_sched_runtime += p->se.sum_exec_runtime;
    sig->min_flt += p->minor_faults;
    sig->maj_flt += p->major_faults;
    sig->nvcsw += p->voluntary_switches;
    sig->nivcsw += p->involuntary_switches;
    write_seqcount_end(&sig->stats_lock);
    sig->nr_threads--;

    pid_unlink_if_linked(p, PIDTYPE_PID);
    if (group_dead) {
        pid_unlink_if_linked(p, PIDTYPE_TGID);
        pid_unlink_if_linked(p, PIDTYPE_PGID);
        pid_unlink_if_linked(p, PIDTYPE_SID);
    }
    list_unlink_init(&p->thread_node);
}

// The second half: signals and handlers go, and the leader is checked. Returns the leader
// when its release is due as well.
task_struct* release_signals(task_struct* p, bool group_dead)
{
    process_list_guard g;
    signal_record* sig = p->signal;
    sigqueue_flush(&p->pending);
    sighand_record* sighand = p->sighand;
    p->sighand = nullptr;
    if (sighand)
        sighand_put(sighand);
    clear_tsk_sigpending(p);
    if (group_dead) {
        sigqueue_flush(&sig->shared_pending);
        tty_struct* tty = sig->tty;
        sig->tty = nullptr;
        if (tty)
            tty_kref_put(tty);
    }
    task_struct* leader = p->group_leader;
    if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
        // The leader waited for its last thread before its parent could hear of it.
        if (parent_notify_exit(leader, leader->exit_signal)) {
            leader->exit_state = EXIT_DEAD;
            return leader;
        }
    }
    return nullptr;
}

}  // namespace

void task_release_dead(task_struct* p)
{
    while (p) {
        // The process count of the owner of the objective credentials.
        if (p->real_cred && p->real_cred->user)
            atomic_dec(&p->real_cred->user->processes);
        // The task's cached /proc directories go while its numbers still name them.
        cgroup_release(p);
        proc_forget_task_dentries(p);
        bool group_dead = thread_group_leader(p);
        release_unhash(p, group_dead);
        process_list_unlink(p);
        task_struct* leader = release_signals(p, group_dead);
        task_rcu_users_put(p);
        p = leader;
    }
}

void exit_task_records(long code)
{
    task_struct* tsk = current;
    // Requests still held on a plug when the task goes would never be issued.
    if (blk_plug* plug = tsk->plug)
        WARN_ON(!list_empty(&plug->mq_list) || !list_empty(&plug->cb_list));
    if (in_interrupt())
        panic("Aiee, killing interrupt handler!");
    if (!tsk->pid)
        panic("Attempted to kill the idle task!");
    // A kernel path that widened the user address limit and then ended in an exit must not
    // leave the exit's own user writes (the child tid, robust futexes) reaching kernel memory.
    if (uaccess_kernel())
        set_addr_limit(USER_ADDR_LIMIT);
    if (preempt_count()) {
        pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid,
                preempt_count());
        preempt_count_set(0);
    }
    // A tracer that asked for exit events sees the task before anything is released.
    if (ptrace_event_enabled(tsk, PTRACE_EVENT_EXIT))
        ptrace_event(PTRACE_EVENT_EXIT, static_cast<unsigned long>(code));
    if (tsk->flags & PF_EXITING) {
        // A fault on the way out: the records are half released, so the task may neither go
        // on nor go through the release again.
        pr_alert("Fixing recursive fault but reboot is needed!\n");
        futex_exit_mark_dead(tsk);
        for (;;) {
            tsk->state = TASK_UNINTERRUPTIBLE;
            schedule();
        }
    }
    signal_exit_prepare(tsk);

    signal_record* sig = tsk->signal;
    bool group_dead = atomic_dec_and_test(&sig->live);
    if (group_dead) {
        if (is_global_init(tsk))
            panic("Attempted to kill init! exitcode=0x%08x\n",
                  unsigned(sig->group_exit_code ? sig->group_exit_code : int(code)));
        hrtimer_cancel(&sig->real_timer);
        posix_timers_exit_all(sig);
        rusage_keep_peak_rss(tsk);
    }
    tsk->exit_code = int(code);
    exit_mm();
    if (tsk_memdie(tsk))
        exit_oom_victim();
    sem_exit_undo(tsk);
    shm_exit_detach(tsk);
    exit_task_files(tsk);
    exit_task_fs_info(tsk);
    if (group_dead)
        tty_session_leader_detach(true);
    nsproxy_drop_for_exit(tsk);
    // Sealed as well: the task is exiting, so nothing can queue work it would never run.
    task_work_run_all();
    if (tsk->task_frag.frag_page)
        put_page(tsk->task_frag.frag_page);
    // Pages it dirtied since its last throttle check are charged to the next dirtier.
    if (tsk->nr_dirtied)
        dirty_throttle_leaks += tsk->nr_dirtied;
    // A program the helper started from memory tells its owner.
    usermode_blob_exit(tsk);
    cgroup_exit(tsk);
    exit_notify(tsk, group_dead);
    futex_task_free(tsk);
    task_io_context_exit(tsk);
}

void rcu_wait_wake_up(task_struct* const* slot)
{
    rcu_read_lock();
    task_struct* t = smp_load_acquire(slot);
    if (t)
        wake_up_process(t);
    rcu_read_unlock();
}

void do_exit(long code)
{
    exit_task_records(code);
    sched_task_dead();
}

void complete_and_exit(completion* done, long code)
{
    if (done)
        complete(done);
    do_exit(code);
}

void group_exit(int code)
{
    task_struct* tsk = current;
    signal_record* sig = tsk->signal;
    // A code with bit 0x80 is a fatal error.
    if (sig->flags & SIGNAL_GROUP_EXIT) {
        code = sig->group_exit_code;
    } else if (sig->group_exit_task) {
        code = sig->group_exit_code;
    } else if (!thread_group_empty(tsk)) {
        irq_save_guard irq;
        if (sig->flags & SIGNAL_GROUP_EXIT || sig->group_exit_task) {
            code = sig->group_exit_code;
        } else {
            sig->group_exit_code = code;
            sig->flags = SIGNAL_GROUP_EXIT;
            signal_zap_other_threads(tsk);
        }
    }
    do_exit(code);
}

long sys_exit(int status)
{
    do_exit((status & 0xff) << 8);
}

long sys_exit_group(int status)
{
    group_exit((status & 0xff) << 8);
}

}  // namespace varnu
