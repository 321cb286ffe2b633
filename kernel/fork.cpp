// fork, clone and clone3: the copy of a task with what the clone flags say it shares or
// copies (signal handlers, the signal record, the address space), the checks and limits
// around it, and the system calls and kernel-thread start built on it.

#include <uapi/varnu/fcntl.h>
#include <varnu/cgroup.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/completion.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/fork.h>
#include <varnu/futex.h>
#include <varnu/gfp.h>
#include <varnu/iocontext.h>
#include <varnu/kthread.h>
#include <varnu/mm.h>
#include <varnu/mm_unmap.h>
#include <varnu/nsproxy.h>
#include <varnu/panic.h>
#include <varnu/pid.h>
#include <varnu/posix-timers.h>
#include <varnu/printk.h>
#include <varnu/ptrace.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/seccomp.h>
#include <varnu/signal.h>
#include <varnu/signalfd.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/task_fs_info.h>
#include <varnu/timekeeping.h>
#include <varnu/ipc.h>
#include <varnu/tty.h>
#include <varnu/uaccess.h>
#include <varnu/user_record.h>

#include "fork_internal.h"

namespace varnu {

// Exec gives a process a private copy of a shared handler table from the same cache.
kmem_cache* sighand_cachep;

namespace {

kmem_cache* signal_cachep;

constexpr u32 _TIF_SYSCALL_TRACE = 0x1;
constexpr u32 _TIF_SYSCALL_EMU = 0x10;
constexpr u64 CLONE_LEGACY_FLAGS = 0xffffffffULL;
constexpr size_t CLONE3_SIZE_MAX = 4096;  // a page
constexpr int SIG_MAX = 64;

void sighand_ctor(void* data)
{
    auto* sh = static_cast<sighand_record*>(data);
    init_waitqueue_head(&sh->signalfd_wqh);
}

}  // namespace

void proc_caches_setup()
{
    // Type-safe by RCU: a signal sender may still look at a handler record that was just
    // released and reused.
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand_record),
                                       alignof(sighand_record),
                                       SLAB_HWCACHE_ALIGN | SLAB_PANIC | KMEM_DESTROY_BY_RCU |
                                           SLAB_ACCOUNT,
                                       sighand_ctor);
    signal_cachep = kmem_cache_create("signal_cache", sizeof(signal_record), alignof(signal_record),
                                      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    files_table_cache_init();
    // Every fork copies the file-system record of a task that has one.
    if (fs_info_init())
        panic("Cannot create the fs_cache\n");
    vma_records_cache_init();
}

// ---- the descriptor table ----

// The child shares the parent's table with CLONE_FILES, else gets a copy; a task without one
// (a kernel thread of the boot task) hands none on.
static int copy_files(u64 clone_flags, task_struct* p)
{
    files_table* old = current->files;
    p->files = nullptr;
    if (!old)
        return 0;
    if (clone_flags & CLONE_FILES) {
        atomic_inc(&old->count);
        p->files = old;
        return 0;
    }
    int err = 0;
    p->files = copy_fd_table(old, &err);
    return err;
}

int unshare_fd(unsigned long unshare_flags, files_table** new_table)
{
    files_table* table = current->files;
    *new_table = nullptr;
    if ((unshare_flags & CLONE_FILES) && table && atomic_read(&table->count) > 1) {
        int err = 0;
        *new_table = copy_fd_table(table, &err);
        if (!*new_table)
            return err ? err : -ENOMEM;
    }
    return 0;
}

int unshare_files_for_exec(files_table** displaced)
{
    task_struct* tsk = current;
    files_table* copy;
    *displaced = nullptr;
    int err = unshare_fd(CLONE_FILES, &copy);
    if (err || !copy)
        return err;
    task_lock(tsk);
    *displaced = tsk->files;
    tsk->files = copy;
    task_unlock(tsk);
    return 0;
}

// ---- signal handlers and the signal record ----

void sighand_put(sighand_record* sh)
{
    if (refcount_dec_and_test(&sh->count)) {
        signalfd_sighand_cleanup(sh);
        kmem_cache_free(sighand_cachep, sh);
    }
}

static int copy_sighand(u64 clone_flags, task_struct* p)
{
    if (clone_flags & CLONE_SIGHAND) {
        refcount_inc(&current->sighand->count);
        return 0;
    }
    auto* sh = static_cast<sighand_record*>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    if (!sh)
        return -ENOMEM;
    refcount_set(&sh->count, 1);
    {
        irq_save_guard irq;
        memcpy(sh->action, current->sighand->action, sizeof(sh->action));
        sh->actions_set = current->sighand->actions_set;
    }
    p->sighand = sh;
    return 0;
}

static int copy_signal(u64 clone_flags, task_struct* p)
{
    if (clone_flags & CLONE_THREAD)
        return 0;
    auto* sig = static_cast<signal_record*>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL));
    if (!sig)
        return -ENOMEM;
    refcount_set(&sig->sigcnt, 1);
    atomic_set(&sig->live, 1);
    sig->nr_threads = 1;
    list_init(&sig->thread_head);
    list_push_back(&p->thread_node, &sig->thread_head);
    __init_waitqueue_head(&sig->wait_chldexit, "&sig->wait_chldexit", nullptr);
    sig->curr_target = p;
    init_sigpending(&sig->shared_pending);
    hlist_init(&sig->multiprocess);
    list_init(&sig->posix_timers);
    sig->next_posix_timer_id = 0;
    itimer_real_init(sig);
    signal_record* cur = current->signal;
    sig->oom_score_adj = cur->oom_score_adj;
    sig->oom_score_adj_min = cur->oom_score_adj_min;
    {
        task_lock(current->group_leader);
        memcpy(sig->rlim, cur->rlim, sizeof(sig->rlim));
        task_unlock(current->group_leader);
    }
    // A finite CPU-time limit arms the process's profiling base at its soft value.
    posix_cputimers_group_init_limit(&sig->posix_cputimers, sig->rlim[RLIMIT_CPU].rlim_cur);
    __mutex_init(&sig->cred_guard_mutex, "&sig->cred_guard_mutex", nullptr);
    __init_rwsem(&sig->exec_update_lock, "&sig->exec_update_lock", nullptr);
    p->signal = sig;
    return 0;
}

void signal_record_put(signal_record* sig)
{
    if (refcount_dec_and_test(&sig->sigcnt)) {
        put_pid(sig->tty_old_pgrp);
        if (sig->oom_mm)
            mmdrop(sig->oom_mm);
        kmem_cache_free(signal_cachep, sig);
    }
}

// ---- the address space ----

static int copy_mm(u64 clone_flags, task_struct* p)
{
    p->minor_faults = p->major_faults = 0;
    p->voluntary_switches = p->involuntary_switches = 0;
    p->mm = nullptr;
    p->active_mm = nullptr;
    mm_struct* oldmm = current->mm;
    if (!oldmm)
        return 0;
    mm_struct* mm;
    if (clone_flags & CLONE_VM) {
        mmget(oldmm);
        mm = oldmm;
    } else {
        mm = mm_duplicate(p);
        if (!mm)
            return -ENOMEM;
    }
    p->mm = mm;
    p->active_mm = mm;
    return 0;
}

// ---- the release steps a task does at exit and exec ----

static void complete_vfork_done(task_struct* tsk)
{
    task_lock(tsk);
    completion* vfork = tsk->vfork_completion;
    if (vfork) {
        tsk->vfork_completion = nullptr;
        complete(vfork);
    }
    task_unlock(tsk);
}

void mm_release_for_task(task_struct* tsk, mm_struct* mm)
{
    if (tsk->clear_child_tid) {
        // A process dumping core keeps its memory as it is for the dump.
        if (mm && !mm->core_state && atomic_read(&mm->mm_users) > 1) {
            // A fault is ignored: the thread is going away either way.
            (void)put_user(0, tsk->clear_child_tid);
            (void)futex_do_wake(reinterpret_cast<u32 __user*>(tsk->clear_child_tid), FLAGS_SHARED,
                                1, FUTEX_BITSET_MATCH_ANY);
        }
        tsk->clear_child_tid = nullptr;
    }
    if (tsk->vfork_completion)
        complete_vfork_done(tsk);
}

void exec_mm_release(task_struct* tsk, mm_struct* mm)
{
    futex_exec_cleanup(tsk);
    mm_release_for_task(tsk, mm);
}

long sys_set_tid_address(int __user* tidptr)
{
    current->clear_child_tid = tidptr;
    return task_pid_vnr(current);
}

// ---- copy_task_for_fork ----

namespace {

// The checks that need nothing allocated; 0 or -EINVAL.
int clone_flags_check(u64 f)
{
    if ((f & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
        return -EINVAL;
    if ((f & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
        return -EINVAL;
    if ((f & CLONE_THREAD) && !(f & CLONE_SIGHAND))
        return -EINVAL;
    if ((f & CLONE_SIGHAND) && !(f & CLONE_VM))
        return -EINVAL;
    if ((f & CLONE_PARENT) && (current->signal->flags & SIGNAL_UNKILLABLE))
        return -EINVAL;
    if (f & CLONE_THREAD) {
        if (f & (CLONE_NEWUSER | CLONE_NEWPID))
            return -EINVAL;
        if (current->nsproxy->pid_ns_for_children != task_active_pid_ns(current))
            return -EINVAL;
    }
    if ((f & CLONE_PIDFD) && (f & (CLONE_THREAD | CLONE_DETACHED)))
        return -EINVAL;
    return 0;
}

void collector_add(multiprocess_signals* delayed)
{
    sigemptyset(&delayed->signal);
    hlist_link_init(&delayed->node);
    hlist_push_front(&delayed->node, &current->signal->multiprocess);
}

void collector_remove(multiprocess_signals* delayed)
{
    irq_save_guard irq;
    hlist_unlink(&delayed->node);
}

// The real user's process count against RLIMIT_NPROC; 0 or -EAGAIN.
int process_limit_check(task_struct* p)
{
    const cred* c = p->real_cred;
    unsigned long limit = current->signal->rlim[RLIMIT_NPROC].rlim_cur;
    if (unsigned(atomic_read(&c->user->processes)) >= limit && c->user != &root_user_record &&
        !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
        return -EAGAIN;
    current->flags &= ~PF_NPROC_EXCEEDED;
    return 0;
}

// Gives back a half-built task. The undo steps released what the child held; the child was
// never visible to anyone, so its stack and record go back at once rather than after a grace
// period, which a loop of refused forks could outrun. What the undo steps left to a grace
// period (pid numbers, credentials) runs here too: a failing fork pays for its own frees.
void free_unlinked_task(task_struct* p)
{
    task_record_free_unlinked(p);
    rcu_qs_run_callbacks();
}

// Links the child, under the process-list lock: a new process into its parent's children,
// the task list and its session's and group's pid lists, with the group signals that came
// during the fork; a new thread into its group.
void fork_link_child(task_struct* p, pid* new_pid, pid_namespace* ns, const sigset_t* delayed)
{
    if (thread_group_leader(p)) {
        signal_record* sig = p->signal;
        sig->pids[PIDTYPE_PID] = new_pid;
        sig->pids[PIDTYPE_TGID] = new_pid;
        sig->pids[PIDTYPE_PGID] = current->signal->pids[PIDTYPE_PGID];
        sig->pids[PIDTYPE_SID] = current->signal->pids[PIDTYPE_SID];
        if (pid_nr_ns(new_pid, ns) == 1) {
            ns->child_reaper = p;
            sig->flags |= SIGNAL_UNKILLABLE;
        }
        sigorsets(&sig->shared_pending.signal, &sig->shared_pending.signal, delayed);
        signal_record* psig = p->real_parent->signal;
        sig->has_child_subreaper = psig->has_child_subreaper || psig->is_child_subreaper;
        // Past every failure point, so a failed fork holds no terminal reference.
        sig->tty = tty_kref_get(current->signal->tty);
        list_push_back(&p->sibling, &p->real_parent->children);
        list_push_back_rcu(&p->tasks, &init_task.tasks);
        pid_link_task(p, PIDTYPE_TGID);
        pid_link_task(p, PIDTYPE_PGID);
        pid_link_task(p, PIDTYPE_SID);
        process_count_cpu++;
    } else {
        signal_record* sig = current->signal;
        sig->nr_threads++;
        atomic_inc(&sig->live);
        refcount_inc(&sig->sigcnt);
        list_push_back_rcu(&p->thread_group, &p->group_leader->thread_group);
        list_push_back(&p->thread_node, &sig->thread_head);
        // A thread created during a group stop stops with the others.
        task_join_group_stop(p);
    }
}

// What the child does not inherit of the parent's task state: its flags, locks, pending
// signals, job control, works, exit state, tracer, seccomp and timers start afresh.
void fork_reset_child_state(task_struct* p)
{
    p->flags = (p->flags & ~PF_FORK_CLEARED) | PF_FORKNOEXEC;
    p->vfork_completion = nullptr;
    spin_lock_init(&p->alloc_lock);
    init_sigpending(&p->pending);
    p->stop_siginfo = nullptr;
    p->job_control &= ~JOBCTL_PENDING_MASK;
    p->task_works = nullptr;
    p->parent_death_signal = 0;
    p->exit_code = 0;
    p->ptracer_cred = nullptr;
    seccomp_fork_reset(p);
    // The slack the parent runs with is what the child's "reset to the default" gives back.
    p->default_timer_slack_ns = current->timer_slack_ns;
    cgroup_fork(p);
    futex_task_init(p);
    posix_cputimers_init(&p->posix_cputimers);
}

}  // namespace

task_struct* copy_task_for_fork(clone_request* req, int trace)
{
    const u64 clone_flags = req->flags;
    if (int err = clone_flags_check(clone_flags))
        return ERR_PTR<task_struct>(err);

    // Group signals sent while the fork runs are collected and handed to the new process, so
    // that it cannot slip past a signal meant for every process.
    multiprocess_signals delayed;
    bool collecting = false;
    {
        irq_save_guard irq;
        if (!(clone_flags & CLONE_THREAD)) {
            collector_add(&delayed);
            collecting = true;
        }
        recalc_sigpending();
        if (signal_pending(current)) {
            if (collecting)
                hlist_unlink(&delayed.node);
            return ERR_PTR<task_struct>(-ERESTARTNOINTR);
        }
    }

    int err;
    pid* new_pid = nullptr;
    // The pid file of CLONE_PIDFD: its descriptor is reserved and its number stored for the
    // parent now, and the file installed only once nothing can fail any more.
    int pidfd = -1;
    filp* pidfile = nullptr;
    task_struct* p = task_record_dup(current);
    if (IS_ERR(p)) {
        err = int(PTR_ERR(p));
        goto out_collector;
    }
    p->thread_flags &= ~(_TIF_NEED_RESCHED | _TIF_SYSCALL_TRACE | _TIF_SYSCALL_EMU | _TIF_MEMDIE);
    p->oom_reaper_list = nullptr;
    p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? req->child_tid : nullptr;
    p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? req->child_tid : nullptr;

    err = process_limit_check(p);
    if (err)
        goto out_free;
    err = cred_copy_for_fork(p, clone_flags);
    if (err)
        goto out_free;
    if (thread_count >= thread_limit) {
        err = -EAGAIN;
        goto out_count;
    }

    fork_reset_child_state(p);
    err = sched_fork_setup(clone_flags, p);
    if (err)
        goto out_count;

    // The child created no segments; its undo set is shared with CLONE_SYSVSEM only.
    list_init(&p->shm_created);
    err = sem_undo_fork(clone_flags, p);
    if (err)
        goto out_count;
    err = copy_files(clone_flags, p);
    if (err)
        goto out_sem;
    err = copy_fs_for_fork(clone_flags, p);
    if (err)
        goto out_files;

    err = copy_sighand(clone_flags, p);
    if (err)
        goto out_fs;
    err = copy_signal(clone_flags, p);
    if (err)
        goto out_sighand;
    err = copy_mm(clone_flags, p);
    if (err)
        goto out_signal;
    err = nsproxy_copy_for_fork(clone_flags, p);
    if (err)
        goto out_mm;
    err = task_io_context_fork(clone_flags, p);
    if (err)
        goto out_ns;
    err = copy_thread_tls(clone_flags, req->stack, req->stack_size, p, req->tls);
    if (err)
        goto out_io;

    new_pid = pid_alloc_levels(p->nsproxy->pid_ns_for_children);
    if (IS_ERR(new_pid)) {
        err = int(PTR_ERR(new_pid));
        new_pid = nullptr;
        goto out_io;
    }
    if (clone_flags & CLONE_PIDFD) {
        err = get_unused_fd_flags(O_RDWR | O_CLOEXEC);
        if (err < 0)
            goto out_pid;
        pidfd = err;
        err = 0;
        pidfile = pidfd_file_open(new_pid);
        if (IS_ERR(pidfile)) {
            err = int(PTR_ERR(pidfile));
            pidfile = nullptr;
            goto out_pid;
        }
        if (put_user(pidfd, req->pidfd)) {
            err = -EFAULT;
            goto out_pid;
        }
    }

    // With CLONE_VM alone the child runs on another stack: it must not take the alternate one.
    if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM) {
        p->altstack_base = 0;
        p->altstack_size = 0;
        p->altstack_flags = SS_DISABLE;
    }

    p->pid = pid_nr(new_pid);
    if (clone_flags & CLONE_THREAD) {
        p->group_leader = current->group_leader;
        p->tgid = current->tgid;
    } else {
        p->group_leader = p;
        p->tgid = p->pid;
    }
    p->task_works = nullptr;
    p->start_time = ktime_get_ns();
    p->real_start_time = u64(ktime_get_boottime());

    // The control groups' vetoes come last before the child becomes visible; from here to
    // its linking no migration changes the thread group.
    cgroup_threadgroup_change_begin(current);
    err = cgroup_can_fork(p);
    if (err) {
        cgroup_threadgroup_change_end(current);
        goto out_pid;
    }

    {
        process_list_guard g;
        if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
            p->real_parent = current->real_parent;
            p->parent_exec_serial = current->parent_exec_serial;
            p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : current->group_leader->exit_signal;
        } else {
            p->real_parent = current;
            p->parent_exec_serial = current->own_exec_serial;
            p->exit_signal = req->exit_signal;
        }
        p->parent = p->real_parent;

        pid_namespace* ns = ns_of_pid(new_pid);
        if (!(ns->pid_in_use & PIDNS_ADDING)) {
            err = -ENOMEM;
        } else if (fatal_signal_pending(current)) {
            err = -EINTR;
        }
        if (err) {
            // Under the lock no link was made yet.
        } else {
            // The tracer follows the child when it asked for this kind of creation.
            ptrace_init_task(p, trace || ((clone_flags & CLONE_PTRACE) && current->ptrace));
            for (hlist_link& l : p->pid_links)
                hlist_link_init(&l);
            p->thread_pid = new_pid;
            fork_link_child(p, new_pid, ns, &delayed.signal);
            pid_link_task(p, PIDTYPE_PID);
            seccomp_chain_get(p);
            thread_count++;
            fork_total++;
        }
    }
    if (err) {
        cgroup_cancel_fork(p);
        cgroup_threadgroup_change_end(current);
        goto out_pid;
    }
    cgroup_post_fork(p);
    cgroup_threadgroup_change_end(current);
    if (collecting)
        collector_remove(&delayed);
    if (pidfile)
        fd_install(unsigned(pidfd), pidfile);
    return p;

out_pid:
    if (pidfile)
        fput(pidfile);
    if (pidfd >= 0)
        put_unused_fd(unsigned(pidfd));
    pid_free_numbers(new_pid);
out_io:
    task_io_context_exit(p);
out_ns:
    nsproxy_drop_for_exit(p);
out_mm:
    if (p->mm)
        mmput(p->mm);
out_signal:
    if (!(clone_flags & CLONE_THREAD))
        signal_record_put(p->signal);
out_sighand:
    sighand_put(p->sighand);
out_fs:
    exit_task_fs_info(p);
out_files:
    exit_task_files(p);
out_sem:
    sem_exit_undo(p);
out_count:
    atomic_dec(&p->real_cred->user->processes);
    task_creds_drop(p);
out_free:
    free_unlinked_task(p);
out_collector:
    if (collecting)
        collector_remove(&delayed);
    return ERR_PTR<task_struct>(err);
}

// ---- fork_task_with_args and its callers ----

long fork_task_with_args(clone_request* req)
{
    const u64 clone_flags = req->flags;
    int trace = 0;
    if (!(clone_flags & CLONE_UNTRACED)) {
        if (clone_flags & CLONE_VFORK)
            trace = PTRACE_EVENT_VFORK;
        else if (req->exit_signal != SIGCHLD)
            trace = PTRACE_EVENT_CLONE;
        else
            trace = PTRACE_EVENT_FORK;
        // Kept only when the tracer asked for the event.
        if (!ptrace_event_enabled(current, unsigned(trace)))
            trace = 0;
    }

    task_struct* p = copy_task_for_fork(req, trace);
    if (IS_ERR(p))
        return PTR_ERR(p);

    pid* pid = get_task_pid(p, PIDTYPE_PID);
    long nr = pid_vnr(pid);
    if (clone_flags & CLONE_PARENT_SETTID)
        (void)put_user(int(nr), req->parent_tid);

    completion vfork;
    if (clone_flags & CLONE_VFORK) {
        p->vfork_completion = &vfork;
        init_completion(&vfork);
        get_task_struct(p);
    }
    sched_wake_up_new(p);

    if (trace)
        ptrace_event(unsigned(trace), static_cast<unsigned long>(nr));

    if (clone_flags & CLONE_VFORK) {
        // The waiting parent counts as frozen: freezing its group does not wait for it.
        cgroup_enter_frozen();
        bool done = !wait_for_completion_killable(&vfork);
        cgroup_leave_frozen(true);
        if (!done) {
            task_lock(p);
            p->vfork_completion = nullptr;
            task_unlock(p);
        }
        put_task_struct(p);
        if (done && ptrace_event_enabled(current, PTRACE_EVENT_VFORK_DONE))
            ptrace_event(PTRACE_EVENT_VFORK_DONE, static_cast<unsigned long>(nr));
    }
    put_pid(pid);
    return nr;
}

int kernel_thread_start(int (*fn)(void*), void* arg, unsigned long flags)
{
    clone_request req = {};
    req.flags = ((flags & ~u64(CSIGNAL)) | CLONE_VM | CLONE_UNTRACED) & CLONE_LEGACY_FLAGS;
    req.exit_signal = int(flags & CSIGNAL);
    req.stack = reinterpret_cast<unsigned long>(fn);
    req.stack_size = reinterpret_cast<unsigned long>(arg);
    return int(fork_task_with_args(&req));
}

long sys_fork()
{
    clone_request req = {};
    req.exit_signal = SIGCHLD;
    return fork_task_with_args(&req);
}

long sys_vfork()
{
    clone_request req = {};
    req.flags = CLONE_VFORK | CLONE_VM;
    req.exit_signal = SIGCHLD;
    return fork_task_with_args(&req);
}

long sys_clone(unsigned long clone_flags, unsigned long newsp, int __user* parent_tidptr,
               unsigned long tls, int __user* child_tidptr)
{
    // The pid descriptor number is stored at the parent tid address: both cannot be had.
    if ((clone_flags & (CLONE_PIDFD | CLONE_PARENT_SETTID)) == (CLONE_PIDFD | CLONE_PARENT_SETTID))
        return -EINVAL;
    clone_request req = {};
    req.flags = (clone_flags & ~u64(CSIGNAL)) & CLONE_LEGACY_FLAGS;
    req.pidfd = parent_tidptr;
    req.child_tid = child_tidptr;
    req.parent_tid = parent_tidptr;
    req.exit_signal = int(clone_flags & CSIGNAL);
    req.stack = newsp;
    req.tls = tls;
    return fork_task_with_args(&req);
}

template <typename T>
static T* user_addr(u64 v)
{
    return reinterpret_cast<T*>(uintptr_t(u32(v)));
}

int clone3_args_copy(clone_request* req, const clone_args __user* uargs, size_t size)
{
    if (size > CLONE3_SIZE_MAX)
        return -E2BIG;
    if (size < CLONE_ARGS_SIZE_VER0)
        return -EINVAL;
    if (size > CLONE_ARGS_SIZE_VER0) {
        const char __user* tail = reinterpret_cast<const char __user*>(uargs) + CLONE_ARGS_SIZE_VER0;
        int ret = check_zeroed_user(tail, size - CLONE_ARGS_SIZE_VER0);
        if (ret <= 0)
            return ret ? ret : -E2BIG;
    }
    clone_args args;
    if (user_copy_in(&args, uargs, sizeof(args)))
        return -EFAULT;
    if ((args.exit_signal & ~u64(CSIGNAL)) || args.exit_signal > u64(SIG_MAX))
        return -EINVAL;
    if ((args.flags & ~CLONE_LEGACY_FLAGS) || (args.flags & (CLONE_DETACHED | CSIGNAL)))
        return -EINVAL;
    if ((args.flags & (CLONE_THREAD | CLONE_PARENT)) && args.exit_signal)
        return -EINVAL;
    if (args.stack || args.stack_size) {
        if (!args.stack || !args.stack_size)
            return -EINVAL;
        if (args.stack > u64(~0UL) || args.stack_size > u64(~0UL) ||
            !user_range_ok(user_addr<void>(args.stack), static_cast<unsigned long>(args.stack_size)))
            return -EINVAL;
    }
    *req = {};
    req->flags = args.flags;
    req->pidfd = user_addr<int>(args.pidfd);
    req->child_tid = user_addr<int>(args.child_tid);
    req->parent_tid = user_addr<int>(args.parent_tid);
    req->exit_signal = int(args.exit_signal);
    // Stacks grow down: the child starts at the top of the range.
    req->stack = args.stack ? static_cast<unsigned long>(args.stack + args.stack_size) : 0;
    req->stack_size = static_cast<unsigned long>(args.stack_size);
    req->tls = static_cast<unsigned long>(args.tls);
    return 0;
}

long sys_clone3(clone_args __user* uargs, size_t size)
{
    clone_request req;
    if (int err = clone3_args_copy(&req, uargs, size))
        return err;
    return fork_task_with_args(&req);
}

}  // namespace varnu
