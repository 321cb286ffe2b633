// Waiting for children: wait4, waitpid and waitid build one request and run one search over
// the caller's children, sleeping on the process's child-exit queue until one matches.
//
// The search holds the process list lock. Everything that changes a child's state (claiming
// a zombie, taking a stop code, clearing the continued mark) happens under it, with a
// reference to the child taken; the usage is gathered, the totals added and the zombie
// released after the lock is dropped. A zombie is claimed by compare-and-exchange from
// EXIT_ZOMBIE, so of two waiters only one reaps it.
#include <uapi/varnu/wait.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exit.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/pid.h>
#include <varnu/ptrace.h>
#include <varnu/sched.h>
#include <varnu/sched_clock.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/sys.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>
#include <varnu/wait.h>

#include "wait_internal.h"

namespace varnu {

namespace {

constexpr int WAIT4_OPTIONS = WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL;
constexpr int WAITID_OPTIONS =
    WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL;

bool thread_group_empty(const task_struct* p) { return list_empty(&p->thread_group); }

// A leader whose threads still run is reported when the last of them is gone.
bool delay_group_leader(const task_struct* p) { return thread_group_leader(p) && !thread_group_empty(p); }

pid* task_pid_of_type(task_struct* p, pid_type type)
{
    return type == PIDTYPE_PID ? p->thread_pid : p->signal->pids[type];
}

bool eligible_pid(const wait_request* wo, task_struct* p)
{
    return wo->wo_type == pid_type(PIDTYPE_MAX) || task_pid_of_type(p, wo->wo_type) == wo->wo_pid;
}

bool eligible_child(const wait_request* wo, bool ptrace, task_struct* p)
{
    if (!eligible_pid(wo, p))
        return false;
    if (ptrace || (wo->wo_flags & __WALL))
        return true;
    // A child that announces its end with another signal than SIGCHLD is a "clone" child.
    return (p->exit_signal != SIGCHLD) == ((wo->wo_flags & __WCLONE) != 0);
}

// Traced by a task outside the real parent's process.
bool traced_from_outside(const task_struct* p)
{
    return p->ptrace && p->real_parent->signal != p->parent->signal;
}

// The wake-up filter: a child that this waiter could not report does not wake it.
int child_wait_callback(wait_queue_entry* wait, unsigned mode, int sync, void* key)
{
    wait_request* wo = container_of(wait, &wait_request::child_wait);
    auto* p = static_cast<task_struct*>(key);
    if (p) {
        if (!eligible_pid(wo, p))
            return 0;
        if ((wo->wo_flags & __WNOTHREAD) && wait->private_ != p->parent)
            return 0;
    }
    return default_wake_function(wait, mode, sync, key);
}

// What the search found, for the work after the lock is dropped.
struct wait_found {
    task_struct* task;  // with a reference
    int pid;            // in the caller's namespace
    u32 uid;            // in the caller's user namespace
    int cause;
    int code;           // exit status word, or the stop code
    int state;          // the zombie's new exit state; 0 for a report that reaps nothing
};

void found_task(wait_found* f, task_struct* p)
{
    get_task_struct(p);
    f->task = p;
    f->pid = task_pid_vnr(p);
    f->uid = from_kuid_munged(current_user_ns(), __task_cred(p)->uid);
}

// A zombie: claims it (unless WNOWAIT) and returns its pid; 0 when another waiter won.
int wait_task_zombie(wait_request* wo, task_struct* p, wait_found* f)
{
    if (!(wo->wo_flags & WEXITED))
        return 0;
    if (wo->wo_flags & WNOWAIT) {
        found_task(f, p);
        f->code = p->exit_code;
        f->state = 0;
        return f->pid ? f->pid : -1;
    }
    // A leader traced from outside its real parent's process is only held for its tracer:
    // the real parent still has to hear of it.
    int state = int(traced_from_outside(p) && thread_group_leader(p) ? EXIT_TRACE : EXIT_DEAD);
    int expected = int(EXIT_ZOMBIE);
    if (!try_cmpxchg(&p->exit_state, &expected, state))
        return 0;
    found_task(f, p);
    f->state = state;
    f->code = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
    return f->pid ? f->pid : -1;
}

// The code of a stopped child: the process's stop signal while it is group-stopped.
int* task_stopped_code(task_struct* p, bool ptrace)
{
    // The traced view: the task's own exit code while it is in a traced stop and not
    // listening.
    if (ptrace) {
        if ((p->state & __TASK_TRACED) && !(p->job_control & JOBCTL_LISTENING))
            return &p->exit_code;
        return nullptr;
    }
    if (p->signal->flags & SIGNAL_STOP_STOPPED)
        return &p->signal->group_exit_code;
    return nullptr;
}

int wait_task_stopped(wait_request* wo, bool ptrace, task_struct* p, wait_found* f)
{
    if (!ptrace && !(wo->wo_flags & WUNTRACED))
        return 0;
    int exit_code = 0;
    {
        // Read again with interrupts masked: a continue may clear it meanwhile.
        irq_save_guard irq;
        int* p_code = task_stopped_code(p, ptrace);
        if (p_code) {
            exit_code = *p_code;
            if (exit_code && !(wo->wo_flags & WNOWAIT))
                *p_code = 0;
        }
    }
    if (!exit_code)
        return 0;
    found_task(f, p);
    f->cause = ptrace ? CLD_TRAPPED : CLD_STOPPED;
    f->code = exit_code;
    f->state = 0;
    return f->pid ? f->pid : -1;
}

int wait_task_continued(wait_request* wo, task_struct* p, wait_found* f)
{
    if (!(wo->wo_flags & WCONTINUED))
        return 0;
    if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
        return 0;
    {
        irq_save_guard irq;
        if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
            return 0;
        if (!(wo->wo_flags & WNOWAIT))
            p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
    }
    found_task(f, p);
    f->cause = CLD_CONTINUED;
    f->code = SIGCONT;
    f->state = 0;
    return f->pid ? f->pid : -1;
}

// Examines one task; a non-zero result ends the search (f filled).
int wait_consider_task(wait_request* wo, bool ptrace, task_struct* p, wait_found* f)
{
    int exit_state = __atomic_load_n(&p->exit_state, __ATOMIC_RELAXED);
    if (exit_state == EXIT_DEAD)
        return 0;
    if (!eligible_child(wo, ptrace, p))
        return 0;
    if (exit_state == EXIT_TRACE) {
        // Held for its tracer: the child exists, but only the tracer hears of it now.
        if (!ptrace)
            wo->notask_error = 0;
        return 0;
    }
    // A child traced by its real parent's process is examined in the traced view: one stop
    // is not reported twice, as a group stop and as a trap.
    if (!ptrace && p->ptrace && !traced_from_outside(p))
        ptrace = true;
    if (exit_state == EXIT_ZOMBIE) {
        if (!delay_group_leader(p) && (ptrace || !p->ptrace)) {
            f->cause = 0;
            return wait_task_zombie(wo, p, f);
        }
        if (!ptrace || (wo->wo_flags & (WCONTINUED | WEXITED)))
            wo->notask_error = 0;
    } else {
        wo->notask_error = 0;
    }
    int ret = wait_task_stopped(wo, ptrace, p, f);
    if (ret)
        return ret;
    return wait_task_continued(wo, p, f);
}

// The tasks this thread traces, in the traced view.
int do_wait_traced(wait_request* wo, task_struct* tsk, wait_found* f)
{
    for (task_struct* p : list_entries(&tsk->ptraced, &task_struct::ptrace_entry)) {
        int ret = wait_consider_task(wo, true, p, f);
        if (ret)
            return ret;
    }
    return 0;
}

int do_wait_thread(wait_request* wo, task_struct* tsk, wait_found* f)
{
    for (task_struct* p : list_entries(&tsk->children, &task_struct::sibling)) {
        int ret = wait_consider_task(wo, false, p, f);
        if (ret)
            return ret;
    }
    return 0;
}

// Adds a reaped leader's process totals and its own children's to the caller's.
void account_reaped(task_struct* p)
{
    u64 tgutime, tgstime;
    group_cputime_adjusted(p, &tgutime, &tgstime);
    signal_record* psig = current->signal;
    signal_record* sig = p->signal;
    irq_save_guard irq;
    write_seqcount_begin(&psig->stats_lock);
    psig->cutime += tgutime + sig->cutime;
    psig->cstime += tgstime + sig->cstime;
    psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
    psig->cmin_flt += p->minor_faults + sig->min_flt + sig->cmin_flt;
    psig->cmaj_flt += p->major_faults + sig->maj_flt + sig->cmaj_flt;
    psig->cnvcsw += p->voluntary_switches + sig->nvcsw + sig->cnvcsw;
    psig->cnivcsw += p->involuntary_switches + sig->nivcsw + sig->cnivcsw;
    psig->cinblock += sig->inblock + sig->cinblock;
    psig->coublock += sig->oublock + sig->coublock;
    unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
    if (psig->cmaxrss < maxrss)
        psig->cmaxrss = maxrss;
    write_seqcount_end(&psig->stats_lock);
}

// The work of a report after the lock is dropped; returns the pid reported.
int finish_report(wait_request* wo, wait_found* f)
{
    task_struct* p = f->task;
    int status = f->code;
    bool zombie = f->cause == 0;
    if (zombie && f->state == EXIT_DEAD && thread_group_leader(p))
        account_reaped(p);
    if (wo->wo_rusage)
        rusage_collect(p, RUSAGE_BOTH, wo->wo_rusage);

    if (zombie) {
        wo->wo_stat = status;
        if (f->state == EXIT_TRACE) {
            // The tracer has seen it; now the real parent decides.
            process_list_guard g;
            if (p->ptrace)
                ptrace_unlink_tracer(p);
            f->state = parent_notify_exit(p, p->exit_signal) ? int(EXIT_DEAD) : int(EXIT_ZOMBIE);
            p->exit_state = f->state;
        }
        if (f->state == EXIT_DEAD)
            task_release_dead(p);
        if ((status & 0x7f) == 0) {
            f->cause = CLD_EXITED;
            status >>= 8;
        } else {
            f->cause = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
            status &= 0x7f;
        }
    } else if (f->cause == CLD_CONTINUED) {
        if (!wo->wo_info)
            wo->wo_stat = 0xffff;
    } else if (!(wo->wo_flags & WNOWAIT)) {
        wo->wo_stat = (status << 8) | 0x7f;
    }
    put_task_struct(p);
    if (wait_result* info = wo->wo_info) {
        info->cause = f->cause;
        info->status = status;
        info->pid = f->pid;
        info->uid = f->uid;
    }
    return f->pid;
}

}  // namespace

long wait_child_events(wait_request* wo)
{
    init_wait_entry(&wo->child_wait, 0);
    wo->child_wait.func = child_wait_callback;
    wo->child_wait.private_ = current;
    add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
    long retval;
    for (;;) {
        wo->notask_error = -ECHILD;
        if (wo->wo_type < PIDTYPE_MAX && (!wo->wo_pid || !pid_has_task(wo->wo_pid, wo->wo_type))) {
            retval = wo->notask_error;
            break;
        }
        ordered_store(&current->state, TASK_INTERRUPTIBLE);
        wait_found f{};
        int found = 0;
        {
            process_list_guard g;
            task_struct* tsk = current;
            do {
                found = do_wait_thread(wo, tsk, &f);
                if (!found)
                    found = do_wait_traced(wo, tsk, &f);
                if (found || (wo->wo_flags & __WNOTHREAD))
                    break;
                tsk = next_thread(tsk);
            } while (tsk != current);
        }
        if (found) {
            ordered_store(&current->state, TASK_RUNNING);
            retval = finish_report(wo, &f);
            break;
        }
        retval = wo->notask_error;
        if (retval || (wo->wo_flags & WNOHANG))
            break;
        retval = -ERESTARTSYS;
        if (signal_pending(current))
            break;
        schedule();
    }
    ordered_store(&current->state, TASK_RUNNING);
    remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
    return retval;
}

long wait4_common(int upid, int __user* stat_addr, int options, rusage_record* ru)
{
    if (options & ~WAIT4_OPTIONS)
        return -EINVAL;
    // Its negation is no pid.
    if (upid == int(0x80000000u))
        return -ESRCH;
    wait_request wo{};
    pid* p = nullptr;
    if (upid == -1) {
        wo.wo_type = pid_type(PIDTYPE_MAX);
    } else if (upid < 0) {
        wo.wo_type = PIDTYPE_PGID;
        p = find_get_pid(-upid);
    } else if (upid == 0) {
        wo.wo_type = PIDTYPE_PGID;
        p = get_task_pid(current, PIDTYPE_PGID);
    } else {
        wo.wo_type = PIDTYPE_PID;
        p = find_get_pid(upid);
    }
    wo.wo_pid = p;
    wo.wo_flags = options | WEXITED;
    wo.wo_rusage = ru;
    long ret = wait_child_events(&wo);
    put_pid(p);
    if (ret > 0 && stat_addr && put_user(wo.wo_stat, stat_addr))
        ret = -EFAULT;
    return ret;
}

long sys_wait4(int upid, int __user* stat_addr, int options, rusage_record __user* ru)
{
    rusage_record r;
    long ret = wait4_common(upid, stat_addr, options, ru ? &r : nullptr);
    if (ret > 0 && ru && user_copy_out(ru, &r, sizeof(r)))
        ret = -EFAULT;
    return ret;
}

long sys_waitpid(int upid, int __user* stat_addr, int options)
{
    return wait4_common(upid, stat_addr, options, nullptr);
}

long kernel_waitid(int which, int upid, wait_result* info, int options, rusage_record* ru)
{
    if (options & ~WAITID_OPTIONS)
        return -EINVAL;
    if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
        return -EINVAL;
    wait_request wo{};
    pid* p = nullptr;
    switch (which) {
    case P_ALL:
        wo.wo_type = pid_type(PIDTYPE_MAX);
        break;
    case P_PID:
        if (upid <= 0)
            return -EINVAL;
        wo.wo_type = PIDTYPE_PID;
        p = find_get_pid(upid);
        break;
    case P_PGID:
        if (upid < 0)
            return -EINVAL;
        wo.wo_type = PIDTYPE_PGID;
        p = upid ? find_get_pid(upid) : get_task_pid(current, PIDTYPE_PGID);
        break;
    case P_PIDFD: {
        if (upid < 0)
            return -EINVAL;
        filp* f = fget(unsigned(upid));
        if (!f)
            return -EBADF;
        wo.wo_type = PIDTYPE_PID;
        p = pidfd_file_pid(f);
        if (IS_ERR(p)) {
            fput(f);
            return int(PTR_ERR(p));
        }
        get_pid(p);
        fput(f);
        break;
    }
    default:
        return -EINVAL;
    }
    wo.wo_pid = p;
    wo.wo_flags = options;
    wo.wo_info = info;
    wo.wo_rusage = ru;
    long ret = wait_child_events(&wo);
    put_pid(p);
    return ret;
}

long sys_waitid(int which, int upid, siginfo_t __user* infop, int options, rusage_record __user* ru)
{
    rusage_record r;
    wait_result info{};
    long err = kernel_waitid(which, upid, &info, options, ru ? &r : nullptr);
    int signo = 0;
    if (err > 0) {
        signo = SIGCHLD;
        err = 0;
        if (ru && user_copy_out(ru, &r, sizeof(r)))
            return -EFAULT;
    }
    if (!infop)
        return err;
    // The whole record must be writable, though only its first six words are written.
    if (!user_range_ok(infop, sizeof(siginfo_t)))
        return -EFAULT;
    s32 words[6] = {signo, 0, info.cause, info.pid, s32(info.uid), info.status};
    if (user_copy_out(infop, words, sizeof(words)))
        return -EFAULT;
    return err;
}

}  // namespace varnu
