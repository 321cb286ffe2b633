// Process tracing: attaching (attach, seize, trace-me), the tracer links, the traced stop the
// tracee sleeps in while its tracer looks at it, and the requests that do not depend on the
// register layout. The architecture's request handler (arch_ptrace) passes everything it
// does not know on to ptrace_common_request.
//
// The signal lock of this build is the masking of interrupts (one processor); the tracee's
// trace word, job-control bits, exit code and stop record change only under it.
#include <varnu/ptrace.h>

#include <varnu/binfmts.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exit.h>
#include <varnu/irqflags.h>
#include <varnu/gup.h>
#include <varnu/mm.h>
#include <varnu/mutex.h>
#include <varnu/pid.h>
#include <varnu/rcupdate.h>
#include <varnu/regset.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/signal.h>
#include <varnu/task_work.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>
#include <varnu/wait_bit.h>
#include <asm/current.h>
#include <asm/syscall.h>

namespace varnu {

namespace {

// The bit number of JOBCTL_TRAPPING, needed because ptrace_attach waits on a single bit by number
// while the other code uses the mask.
constexpr int JOBCTL_TRAPPING_BIT = 21;
// The ordinary traced stop, which a fatal signal can end. ptrace_check_attach reduces it to bare
// __TASK_TRACED to hold the tracee still during a request.
constexpr long TASK_TRACED_STATE = TASK_WAKEKILL | __TASK_TRACED;
// Request-visible options: SEIZE takes them all, SETOPTIONS all but suspend-seccomp.
constexpr unsigned long SEIZE_OPTIONS = PTRACE_O_MASK;
constexpr unsigned long SETOPTIONS_MASK = 0x1000ff;
// The place of the options in the trace word. SETOPTIONS replaces just this field and so leaves
// PT_PTRACED and PT_SEIZED alone.
constexpr unsigned PTRACE_OPTION_BITS = PTRACE_O_MASK << PT_OPT_FLAG_SHIFT;
// The size of one signal record in user space: the range checked before a copy, and the distance
// between records in PEEKSIGINFO.
constexpr unsigned SI_RECORD_SIZE = 128;
// GETREGSET's vector: the machine's iovec (8 bytes here).
struct regset_vector {
    void __user* base;
    unsigned long len;
};

// Threads of one process share their signal structure, so comparing the pointers is enough.
bool same_process(const task_struct* a, const task_struct* b) { return a->signal == b->signal; }

bool thread_group_empty(const task_struct* p) { return list_empty(&p->thread_group); }

// Tests the bit and not the whole state, so it holds for both the ordinary and the frozen stop.
bool task_is_traced(const task_struct* t) { return (t->state & __TASK_TRACED) != 0; }

// The tracer is not in the tracee's real parent's process.
bool ptrace_reparented(const task_struct* t) { return !same_process(t->real_parent, t->parent); }

// ---- the tracee side ----

// The stop may sleep: the task is still traced, and its tracer is not a thread of an address
// space whose core is being dumped (it would wait for the dump, which waits for this task).
bool may_ptrace_stop()
{
    task_struct* tsk = current;
    if (!tsk->ptrace)
        return false;
    mm_struct* mm = tsk->mm;
    if (mm && mm->core_state && tsk->parent->mm == mm)
        return false;
    return true;
}

}  // namespace

// Makes the tracer the parent while real_parent stays as it was, so that unlinking can restore it.
// The reference taken on the credentials is held until ptrace_unlink_tracer drops it.
void ptrace_link_tracer(task_struct* tracee, task_struct* tracer, const cred* tracer_cred)
{
    BUG_ON(!list_empty(&tracee->ptrace_entry));
    list_push_back(&tracee->ptrace_entry, &tracer->ptraced);
    tracee->parent = tracer;
    tracee->ptracer_cred = get_cred(tracer_cred);
}

// Undoes ptrace_link_tracer and leaves the child either running or in its group stop. The callers
// in this file that detach hold the process list while calling it.
void ptrace_unlink_tracer(task_struct* child)
{
    BUG_ON(!child->ptrace);
    // With these left on, the child would go on reporting system calls with no tracer to resume
    // it.
    word_fetch_and(&child->work_flags, ~(WF_SYSCALL_TRACE | WF_SYSCALL_EMU));
    child->parent = child->real_parent;
    list_unlink_init(&child->ptrace_entry);
    const cred* old = child->ptracer_cred;
    child->ptracer_cred = nullptr;
    if (old)
        put_cred(old);

    unsigned long flags;
    // Without the signal lock there is no job-control state to repair, so clearing the trace word
    // is enough.
    if (!task_sighand_lock(child, &flags)) {
        child->ptrace = 0;
        return;
    }
    child->ptrace = 0;
    // What the tracer took over goes: its traps, and any attacher still waiting.
    child->job_control &= ~(JOBCTL_TRAP_MASK | JOBCTL_LISTENING);
    // An attacher may be waiting on this bit in ptrace_attach and would otherwise sleep on after
    // the link is gone.
    job_control_clear_trapping(child);
    // A tracee of a stopped process goes back to the group stop it was pulled out of.
    if (!(child->flags & PF_EXITING) &&
        ((child->signal->flags & SIGNAL_STOP_STOPPED) || child->signal->group_stop_count)) {
        child->job_control |= JOBCTL_STOP_PENDING;
        // No stop signal is recorded for the child, so SIGSTOP stands in as the reason for the
        // group stop.
        if (!(child->job_control & JOBCTL_STOP_SIGMASK))
            child->job_control |= SIGSTOP;
    }
    // Woken from the traced stop, the child looks at its job-control bits again and either joins
    // the group stop or runs on.
    if ((child->job_control & JOBCTL_STOP_PENDING) || task_is_traced(child))
        signal_wake_task_state(child, __TASK_TRACED);
    task_sighand_unlock(child, &flags);
}

namespace {

// The reaping decision for a zombie tracee its tracer lets go of: true when it is dead now
// and must be released by the caller.
bool detach_zombie(task_struct* tracer, task_struct* p)
{
    if (p->exit_state != EXIT_ZOMBIE)
        return false;
    // A zombie thread that does not lead its group has no parent waiting for it, so it can go at
    // once. A leader has to wait until the other threads are gone.
    bool dead = !thread_group_leader(p);
    if (!dead && thread_group_empty(p)) {
        if (same_process(p->real_parent, tracer)) {
            // The tracer is the parent as well: it was told with the exit signal already.
            sighand_record* sh = tracer->sighand;
            // Signals count from 1 and the action table from 0, hence the subtraction.
            const signal_action& act = sh->action[SIGCHLD - 1];
            if (act.handler == SIG_IGN || (act.flags & SA_NOCLDWAIT)) {
                __wake_up_sync_key(&tracer->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
                dead = true;
            }
        } else {
            // While the child was traced its real parent was not its parent, so it is told of the
            // exit now. The result says whether the zombie is dead already or is left for that
            // parent to reap.
            dead = parent_notify_exit(p, p->exit_signal);
        }
    }
    // EXIT_DEAD marks the task as claimed, so it is not reaped a second time by someone else.
    if (dead)
        p->exit_state = EXIT_DEAD;
    return dead;
}

}  // namespace

// Lets go of each tracee of an exiting tracer. Dead ones are collected on the caller's list
// through ptrace_entry, which the unlink has just freed for reuse; the caller must release them.
void ptrace_tracer_exit(task_struct* tracer, list_head* dead)
{
    for (task_struct* p : list_entries_safe(&tracer->ptraced, &task_struct::ptrace_entry)) {
        // The kill is sent before the link is cut, while the option bit can still be read from the
        // trace word.
        if (p->ptrace & PT_EXITKILL)
            (void)send_sig_info(SIGKILL, SEND_SIG_PRIV, p);
        ptrace_unlink_tracer(p);
        if (detach_zombie(tracer, p))
            list_push_back(&p->ptrace_entry, dead);
    }
}

// Resets the tracing state of a new task, which must not inherit the links of its creator. With
// trace set, the child starts out attached to the creator's tracer.
void ptrace_init_task(task_struct* child, bool trace)
{
    list_init(&child->ptrace_entry);
    list_init(&child->ptraced);
    child->job_control = 0;
    child->ptrace = 0;
    child->parent = child->real_parent;
    child->trace_event_message = 0;
    // The creator's tracing and stepping modes are its own, not the child's.
    word_fetch_and(&child->work_flags, ~(WF_SYSCALL_TRACE | WF_SYSCALL_EMU));
    ptrace_disable_single_step(child);
    if (trace) {
        // While the creator is traced its parent is the tracer, and that is the task the child is
        // linked to.
        task_struct* tracer = current->parent;
        // Copies the whole trace word, so the child keeps the creator's options and its seized or
        // classic mode.
        child->ptrace = current->ptrace;
        ptrace_link_tracer(child, tracer, current->ptracer_cred);
        // A seized child stops in the event trap, not with a SIGSTOP.
        if (child->ptrace & PT_SEIZED)
            child->job_control |= JOBCTL_TRAP_STOP;
        else
            sigaddset(&child->pending.signal, SIGSTOP);
        // Without this flag the new task could start running user code before it notices the stop
        // prepared for it.
        set_tsk_sigpending(child);
    }
}

// Puts the current task into the traced stop and returns once it is resumed. Callers enter with
// interrupts masked and get them back masked, but they are enabled in between, so state read
// before the call may be stale afterwards.
void ptrace_enter_stop(int exit_code, int why, bool clear_code, siginfo* info)
{
    task_struct* tsk = current;
    bool gstop_done = false;

    // The state is set before the tracer is told. A wake-up that comes before schedule() then puts
    // the task back to running, and the task does not sleep through it.
    ordered_store(&tsk->state, TASK_TRACED_STATE);
    // Points at a record owned by the caller, so it is valid only during this stop and is cleared
    // below before the function returns.
    tsk->stop_siginfo = info;
    tsk->exit_code = exit_code;

    // True when this task is the one that completes the group stop, which the real parent then has
    // to hear about.
    if (why == CLD_STOPPED && (tsk->job_control & JOBCTL_STOP_PENDING))
        gstop_done = group_stop_participate(tsk);

    tsk->job_control &= ~JOBCTL_TRAP_STOP;
    // The event number sits above the low eight bits of the code. A stop of this kind delivers the
    // pending notification, so the request for it is cleared.
    if (info && (info->si_code >> 8) == int(PTRACE_EVENT_STOP))
        tsk->job_control &= ~JOBCTL_TRAP_NOTIFY;
    // Releases an attacher waiting in ptrace_attach. It comes after the state change, so that the
    // attacher finds the task already in its traced state.
    job_control_clear_trapping(tsk);
    local_irq_enable();

    bool stopped = false;
    {
        // Holding the process list across the check and the notices keeps the tracer from
        // detaching in between.
        process_list_guard g;
        if (may_ptrace_stop()) {
            parent_notify_stop(tsk, true, why);
            // If the tracer belongs to the real parent's process, the first notice has already
            // reached it and a second would be a duplicate.
            if (gstop_done && ptrace_reparented(tsk))
                parent_notify_stop(tsk, false, why);
            stopped = true;
        } else {
            if (gstop_done)
                parent_notify_stop(tsk, false, why);
            // There is no tracer to wait for, so the stop is called off and the task runs on.
            ordered_store(&tsk->state, TASK_RUNNING);
            // ptrace_signal_report passes false to keep the code: the signal then survives and is
            // delivered as if a tracer had let it through.
            if (clear_code)
                tsk->exit_code = 0;
        }
    }
    // Sleeping has to wait until the process list is released, since the tracer needs that list to
    // reach this task.
    if (stopped)
        schedule();

    local_irq_disable();
    tsk->stop_siginfo = nullptr;
    // Listening applies to one stop only; the next one starts without it.
    tsk->job_control &= ~JOBCTL_LISTENING;
    // Only ever sets the flag: a signal that arrived meanwhile must not be lost.
    (void)recalc_sigpending();
}

// Builds the record of a stop the task reports about itself and sleeps on it. The record lives in
// this stack frame, which stays in place because the function returns only after the stop ends.
void ptrace_notify_locked(int signr, int code, int why)
{
    task_struct* tsk = current;
    siginfo info = {};
    info.si_signo = signr;
    info.si_code = code;
    info.fields.kill.pid = task_pid_vnr(tsk);
    info.fields.kill.uid = from_kuid_munged(current_user_ns(), current_cred()->uid);
    ptrace_enter_stop(code, why, true, &info);
}

void ptrace_trap_notify(int code)
{
    // The code has to fit in 16 bits, with SIGTRAP in the low seven. Bit 0x80 is allowed, so the
    // system-call form SIGTRAP | 0x80 passes.
    BUG_ON((code & ~0xffff) != 0 || (code & 0x7f) != SIGTRAP);
    // Deferred work is finished first, because the task may stay stopped for as long as its tracer
    // likes.
    if (task_work_pending(current))
        task_work_run_all();
    // Remembered so that the caller gets back the interrupt state it came with.
    bool irqs_were_off = irqs_disabled();
    local_irq_disable();
    ptrace_notify_locked(SIGTRAP, code, CLD_TRAPPED);
    if (!irqs_were_off)
        local_irq_enable();
}

// Shows a signal to the tracer before delivery and returns the signal to deliver, or 0 for none.
// The exit code carries the number out to the tracer and brings back the one given to
// ptrace_resume.
int ptrace_signal_report(int signr, siginfo* info)
{
    task_struct* tsk = current;
    tsk->job_control |= JOBCTL_STOP_DEQUEUED;
    ptrace_enter_stop(signr, CLD_TRAPPED, false, info);

    signr = tsk->exit_code;
    // Zero means the tracer cancelled the signal.
    if (!signr)
        return 0;
    tsk->exit_code = 0;
    // The tracer changed the signal: the record becomes one from the tracer.
    if (signr != info->si_signo) {
        *info = {};
        info->si_signo = signr;
        info->si_errno = 0;
        info->si_code = SI_USER;
        // The tracer and its credentials can change meanwhile, so both are read inside an RCU
        // section.
        rcu_read_lock();
        task_struct* tracer = tsk->parent;
        info->fields.kill.pid = task_pid_nr_ns(tracer, task_active_pid_ns(tsk));
        info->fields.kill.uid = from_kuid_munged(current_user_ns(), __task_cred(tracer)->uid);
        rcu_read_unlock();
    }
    // The tracer may have changed the mask during the stop. A signal that is now blocked goes back
    // to pending and is not delivered.
    if (sigismember(&tsk->blocked, signr)) {
        (void)signal_send_locked(signr, info, tsk, SIG_TARGET_THREAD);
        return 0;
    }
    return signr;
}

// Tells a seized tracee that there is something new to report. A listening tracee still sleeps in
// the traced state, so the wake must include that state; for others it must not, or it would break
// a stop the tracer is using.
void ptrace_seized_trap_notify(task_struct* t)
{
    t->job_control |= JOBCTL_TRAP_NOTIFY;
    signal_wake_task_state(t, (t->job_control & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
}

bool ptrace_event_enabled(task_struct* task, unsigned event)
{
    return (task->ptrace & pt_event_flag(event)) != 0;
}

// Reports an event if the tracer asked for it. The message is stored before the trap, so the
// tracer can fetch it with GETEVENTMSG as soon as it sees the stop.
void ptrace_event(unsigned event, unsigned long message)
{
    task_struct* tsk = current;
    if (ptrace_event_enabled(tsk, event)) {
        tsk->trace_event_message = message;
        ptrace_trap_notify(SIGTRAP | int(event << 8));
    } else if (event == PTRACE_EVENT_EXEC) {
        // A tracer that attached the classic way and asked for nothing hears of the exec
        // as a plain SIGTRAP.
        if ((tsk->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED)
            (void)send_sig(SIGTRAP, tsk, 0);
    }
}

// Stops for the tracer at a system call, with the message telling entry from exit. The result is
// true when a fatal signal is pending.
bool ptrace_report_syscall(unsigned message)
{
    task_struct* tsk = current;
    unsigned trace = tsk->ptrace;
    tsk->trace_event_message = message;
    // With the option set, the tracer sees SIGTRAP | 0x80, which is 0x85, and can tell the stop
    // from a real SIGTRAP of value 5.
    ptrace_trap_notify(SIGTRAP | ((trace & PT_TRACESYSGOOD) ? 0x80 : 0));
    // The tracer may leave a signal for the task to take.
    if (tsk->exit_code) {
        (void)send_sig(tsk->exit_code, tsk, 1);
        tsk->exit_code = 0;
    }
    tsk->trace_event_message = 0;
    return fatal_signal_pending(tsk);
}

// ---- attach ----

namespace {

// Makes the real parent the tracer at the caller's own request. The link records the caller's
// credentials, not the parent's, because the caller is the one granting the access.
long ptrace_traceme()
{
    task_struct* tsk = current;
    int ret = -EPERM;
    process_list_guard g;
    if (!tsk->ptrace) {
        ret = cap_check_traceme(tsk->parent);
        // A parent that is already exiting may be past the point where it lets its tracees go, so
        // no link is made; the call still returns 0, as if the parent had detached at once.
        if (!ret && !(tsk->real_parent->flags & PF_EXITING)) {
            tsk->ptrace = PT_PTRACED;
            ptrace_link_tracer(tsk, tsk->real_parent, current_cred());
        }
    }
    return ret;
}

long ptrace_attach(task_struct* task, long request, unsigned long addr, unsigned long flags)
{
    bool seize = request == PTRACE_SEIZE;
    unsigned trace_word;
    if (seize) {
        // SEIZE takes its options in the data argument and needs a zero address. ATTACH ignores
        // both arguments.
        if (addr != 0 || (flags & ~SEIZE_OPTIONS))
            return -EIO;
        trace_word = PT_PTRACED | PT_SEIZED | unsigned(flags << PT_OPT_FLAG_SHIFT);
    } else {
        trace_word = PT_PTRACED;
    }
    // Kernel threads cannot be traced, and a thread cannot trace its own process: the stop could
    // then block the tracer itself.
    if ((task->flags & PF_KTHREAD) || same_process(task, current))
        return -EPERM;

    // Keeps an exec from changing the target's credentials between the access check and the link.
    // The restart code makes an interrupted call start over.
    if (mutex_lock_interruptible(&task->signal->cred_guard_mutex))
        return -ERESTARTNOINTR;
    long ret;
    task_lock(task);
    ret = ptrace_access_mode_check(task, PTRACE_MODE_ATTACH_REALCREDS);
    task_unlock(task);
    if (ret) {
        mutex_unlock(&task->signal->cred_guard_mutex);
        return ret;
    }
    {
        process_list_guard g;
        // Tested under the process list, since the task may have exited or gained another tracer
        // after the access check.
        if (task->exit_state || task->ptrace) {
            ret = -EPERM;
        } else {
            task->ptrace = trace_word;
            ptrace_link_tracer(task, current, current_cred());
            // Only the classic attach stops the task; a seized one keeps running until it is
            // interrupted or reports an event.
            if (!seize)
                (void)send_sig_info(SIGSTOP, SEND_SIG_PRIV, task);
            // A task already stopped moves to the traced state; the tracer waits for it.
            unsigned long irq;
            if (task_sighand_lock(task, &irq)) {
                // The group stop has to become a traced stop, so the task is woken to trap again.
                // TRAPPING marks that change as under way.
                if ((task->state & __TASK_STOPPED) &&
                    job_control_set_pending(task, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING))
                    signal_wake_task_state(task, __TASK_STOPPED);
                task_sighand_unlock(task, &irq);
            }
        }
    }
    mutex_unlock(&task->signal->cred_guard_mutex);
    // Waits out the change from stopped to traced, during which the task is briefly running. The
    // result is ignored because the attach has already succeeded.
    if (!ret)
        (void)wait_on_bit(&task->job_control, JOBCTL_TRAPPING_BIT, TASK_KILLABLE);
    return ret;
}

// The child must be traced by the caller; unless `ignore_state`, it must also be in a
// traced stop, which it is then held in (frozen) until the request is done.
int ptrace_check_attach(task_struct* child, bool ignore_state)
{
    int ret = -ESRCH;
    process_list_guard g;
    // Only the attached thread itself may make requests; another thread of the tracer's process
    // gets -ESRCH.
    if (child->ptrace && child->parent == current) {
        WARN_ON(child->state == __TASK_TRACED);
        if (ignore_state)
            return 0;
        // After LISTEN the tracee is still asleep but no longer open to requests until it traps
        // again.
        if (child->job_control & JOBCTL_LISTENING)
            return -ESRCH;
        // Interrupts are already masked by the process-list lock: the signal lock is held.
        bool stale_exec = child->exit_code == (SIGTRAP | (int(PTRACE_EVENT_EXEC) << 8)) &&
                          child->trace_event_message != unsigned(task_pid_vnr(child));
        // Requires a real traced stop with no kill waiting. An exec stop whose message differs
        // from the id the caller now sees for the child is refused too, since that id changed
        // hands during the exec.
        if (child->state == TASK_TRACED_STATE && !stale_exec && !sigkill_pending(child)) {
            // Dropping the wake-on-kill bit keeps SIGKILL from waking the tracee while its
            // registers and memory are in use.
            child->state = __TASK_TRACED;
            ret = 0;
        }
    }
    return ret;
}

// Ends the hold taken by ptrace_check_attach. A child the request has already resumed is no longer
// in the frozen state and is left alone.
void ptrace_unfreeze(task_struct* child)
{
    if (child->state != __TASK_TRACED)
        return;
    WARN_ON(!child->ptrace || child->parent != current);
    unsigned long flags;
    if (task_sighand_lock(child, &flags)) {
        // A kill that came during the freeze could not wake the child, so the wake is made up for
        // here.
        if (sigkill_pending(child))
            signal_wake_task_state(child, __TASK_TRACED);
        else
            child->state = TASK_TRACED_STATE;
        task_sighand_unlock(child, &flags);
    }
}

// Zero is valid and means resuming without a signal.
bool valid_resume_signal(unsigned long data) { return data <= SIG_COUNT; }

// Sets how the child will run, stores the signal it should take and wakes it. All modes are set
// before the wake, while the child still stands still.
long ptrace_resume(task_struct* child, long request, unsigned long data)
{
    if (!valid_resume_signal(data))
        return -EIO;
    u32 set = 0;
    // A plain continue sets neither flag and clears both; SYSCALL and SYSEMU each set their own
    // and clear the other, so both are not left on together.
    u32 clear = WF_SYSCALL_TRACE | WF_SYSCALL_EMU;
    if (request == PTRACE_SYSCALL)
        set = WF_SYSCALL_TRACE, clear = WF_SYSCALL_EMU;
    else if (request == PTRACE_SYSEMU || request == PTRACE_SYSEMU_SINGLESTEP)
        set = WF_SYSCALL_EMU, clear = WF_SYSCALL_TRACE;
    word_fetch_and(&child->work_flags, ~clear);
    word_fetch_or(&child->work_flags, set);

    if (request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP)
        ptrace_enable_single_step(child);
    else if (request == PTRACE_SINGLEBLOCK)
        ptrace_enable_branch_step(child);
    else
        ptrace_disable_single_step(child);

    {
        irq_save_guard irq;
        // ptrace_signal_report and ptrace_report_syscall read this value once the child wakes, so
        // it must be in place first.
        child->exit_code = int(data);
        signal_wake_task_state(child, __TASK_TRACED);
    }
    return 0;
}

long ptrace_detach(task_struct* child, unsigned long data)
{
    if (!valid_resume_signal(data))
        return -EIO;
    ptrace_arch_detach(child);
    bool dead;
    {
        process_list_guard g;
        WARN_ON(!child->ptrace || child->exit_state == EXIT_DEAD);
        // Stored before the unlink, because the unlink may wake the child, which then reads it.
        child->exit_code = int(data);
        ptrace_unlink_tracer(child);
        dead = detach_zombie(current, child);
    }
    // The release happens after the process-list guard has ended.
    if (dead)
        task_release_dead(child);
    return 0;
}

// ---- the information requests ----

long ptrace_getsiginfo(task_struct* child, siginfo* info)
{
    unsigned long flags;
    if (!task_sighand_lock(child, &flags))
        return -ESRCH;
    long ret = -EINVAL;
    // The pointer is set just for the length of a stop, so it is tested and followed under the
    // signal lock. A stop without a record gives -EINVAL.
    if (child->stop_siginfo) {
        *info = *child->stop_siginfo;
        ret = 0;
    }
    task_sighand_unlock(child, &flags);
    return ret;
}

long ptrace_setsiginfo(task_struct* child, const siginfo* info)
{
    unsigned long flags;
    if (!task_sighand_lock(child, &flags))
        return -ESRCH;
    long ret = -EINVAL;
    // Writes into the record the tracee is sleeping on, so a changed signal record is what the
    // tracee finds on resuming.
    if (child->stop_siginfo) {
        *child->stop_siginfo = *info;
        ret = 0;
    }
    task_sighand_unlock(child, &flags);
    return ret;
}

// Copies queued signals without taking them off the queue. It returns how many were copied, and an
// error only if there were none.
long ptrace_peek_siginfo(task_struct* child, unsigned long addr, unsigned long data)
{
    ptrace_peeksiginfo_args arg;
    if (!user_range_ok(reinterpret_cast<void __user*>(addr), sizeof arg) ||
        user_copy_in(&arg, reinterpret_cast<void __user*>(addr), sizeof arg))
        return -EFAULT;
    if (arg.flags & ~PTRACE_PEEKSIGINFO_SHARED)
        return -EINVAL;
    if (arg.nr < 0)
        return -EINVAL;
    // Positions past what a 32-bit count reaches hold nothing.
    if (arg.off > 0xffffffffull)
        return 0;
    sigpending* pending = (arg.flags & PTRACE_PEEKSIGINFO_SHARED) ? &child->signal->shared_pending
                                                                  : &child->pending;
    long ret = 0;
    int i;
    for (i = 0; i < arg.nr;) {
        siginfo info;
        // The lock is dropped for each copy, so the list is walked again from its head. With off 2
        // and nr 3, the rounds look for positions 2, 3 and 4.
        unsigned long off = static_cast<unsigned long>(arg.off) + unsigned(i);
        bool found = false;
        {
            unsigned long flags;
            if (!task_sighand_lock(child, &flags))
                break;
            for (sigqueue* q : list_entries(&pending->list, &sigqueue::list)) {
                // Counts down to the wanted entry: an offset of 2 passes two entries and matches
                // the third.
                if (!off--) {
                    info = q->info;
                    found = true;
                    break;
                }
            }
            task_sighand_unlock(child, &flags);
        }
        if (!found)
            break;
        // Records lie 128 bytes apart in the caller's array, so the third starts at data + 256.
        auto* to = reinterpret_cast<siginfo_t __user*>(data + SI_RECORD_SIZE * unsigned(i));
        if (siginfo_copy_to_user(to, &info)) {
            ret = -EFAULT;
            break;
        }
        i++;
        // A large request must not hold up a signal to the tracer; the records copied so far are
        // reported.
        if (signal_pending(current))
            break;
        cond_resched();
    }
    return i > 0 ? i : ret;
}

// Reads or writes one register set through a user vector. The vector's length is cut to the size
// of the set, and the length used is written back.
long ptrace_regset(task_struct* child, long request, unsigned note_type, unsigned long data)
{
    auto* uvec = reinterpret_cast<regset_vector __user*>(data);
    regset_vector vec;
    if (!user_range_ok(uvec, sizeof vec) || user_copy_in(&vec, uvec, sizeof vec))
        return -EFAULT;
    const user_regset_view* view = task_user_regset_view(child);
    const user_regset* set = find_regset(view, note_type);
    // The length must be a whole number of registers, so that none is transferred in part.
    if (!set || vec.len % set->size)
        return -EINVAL;
    unsigned len = vec.len > ~0u ? ~0u : unsigned(vec.len);
    // For a set of 32 registers of 4 bytes, a length of 512 becomes 128.
    if (len > set->n * set->size)
        len = set->n * set->size;
    bool write = request == PTRACE_SETREGSET;
    if (write ? !set->set : !set->get)
        return -EOPNOTSUPP;
    void __user* base = vec.base;
    if (!user_range_ok(base, len))
        return -EFAULT;
    // The kernel buffer is null and the user pointer is given; copy_regset_to_kernel calls the
    // same handler the other way round.
    int ret = write ? set->set(child, set, 0, len, nullptr, base) : set->get(child, set, 0, len, nullptr, base);
    if (!ret) {
        vec.len = len;
        if (user_copy_out(&uvec->len, &vec.len, sizeof vec.len))
            return -EFAULT;
    }
    return ret;
}

// Fills GET_SYSCALL_INFO's record; returns its size.
unsigned syscall_info_fill(task_struct* child, ptrace_syscall_info* info)
{
    *info = {};
    info->op = PTRACE_SYSCALL_INFO_NONE;
    info->arch = VARNU_AUDIT_ARCH_PPC;
    // The common header: the operation padded to 4 bytes, the architecture word and two 64-bit
    // pointers make 24.
    unsigned size = 24;
    exception_regs* regs = task_user_regs(child);
    if (!regs)
        return size;
    info->instruction_pointer = instruction_pointer(regs);
    info->stack_pointer = user_stack_pointer(regs);
    const siginfo* si = child->stop_siginfo;
    // Without a stop record the kind of stop is unknown, so just the header is reported, with the
    // operation NONE.
    if (!si)
        return size;
    auto entry = [&](u64* nr, u64* args) {
        *nr = u64(s64(syscall_get_nr(regs)));
        unsigned long a[6];
        syscall_get_arguments(regs, a);
        for (int i = 0; i < 6; i++)
            args[i] = a[i];
    };
    // This code appears only with the TRACESYSGOOD option. Without it a system-call stop looks
    // like a plain SIGTRAP and the operation stays NONE.
    if (si->si_code == (SIGTRAP | 0x80)) {
        if (child->trace_event_message == PTRACE_EVENTMSG_SYSCALL_ENTRY) {
            info->op = PTRACE_SYSCALL_INFO_ENTRY;
            entry(&info->entry.nr, info->entry.args);
            // The header of 24, a number of 8 and six arguments of 8 make 80.
            size = 80;
        } else if (child->trace_event_message == PTRACE_EVENTMSG_SYSCALL_EXIT) {
            info->op = PTRACE_SYSCALL_INFO_EXIT;
            long err = syscall_get_error(regs);
            info->exit.rval = err ? s64(err) : s64(syscall_get_return_value(regs));
            info->exit.is_error = err != 0;
            // The header of 24, a value of 8 and the one-byte error mark make 33.
            size = 33;
        }
    } else if (si->si_code == (SIGTRAP | (int(PTRACE_EVENT_SECCOMP) << 8))) {
        info->op = PTRACE_SYSCALL_INFO_SECCOMP;
        entry(&info->seccomp.nr, info->seccomp.args);
        info->seccomp.ret_data = u32(child->trace_event_message);
        // The same 80 bytes as for an entry, and 4 more for the filter's data.
        size = 84;
    }
    return size;
}

// Copies as much as the caller has room for but returns the full size, so a short buffer can be
// noticed. With room for 40 at a system-call entry, 40 bytes are copied and 80 is returned.
long ptrace_get_syscall_info(task_struct* child, unsigned long user_size, unsigned long data)
{
    ptrace_syscall_info info;
    unsigned size = syscall_info_fill(child, &info);
    unsigned long n = user_size < size ? user_size : size;
    auto* to = reinterpret_cast<void __user*>(data);
    if (!user_range_ok(to, n) || user_copy_out(to, &info, n))
        return -EFAULT;
    return size;
}

int put_word(unsigned long data, u32 value)
{
    auto* to = reinterpret_cast<void __user*>(data);
    if (!user_range_ok(to, 4) || user_copy_out(to, &value, 4))
        return -EFAULT;
    return 0;
}

}  // namespace

// Reads or writes the tracee's memory and returns the number of bytes moved. It is 0 when the task
// has no address space or the caller is not allowed, so callers must check for a short count.
int ptrace_access_vm(task_struct* tsk, unsigned long addr, void* buf, int len, unsigned gup_flags)
{
    mm_struct* mm = get_task_mm(tsk);
    if (!mm)
        return 0;
    int ret = 0;
    bool allowed;
    {
        rcu_read_lock();
        // The link is checked here as well, because it may have gone since the request began. A
        // process that is not dumpable needs a capability in the namespace of its address space.
        allowed = tsk->ptrace && tsk->parent == current &&
                  (mm_get_dumpable(mm) == int(SUID_DUMP_USER) || ptracer_has_capability(tsk, mm->user_ns));
        rcu_read_unlock();
    }
    if (allowed)
        ret = __access_remote_vm(tsk, mm, addr, buf, len, gup_flags);
    // Drops the reference from get_task_mm whether or not access was allowed.
    mmput(mm);
    return ret;
}

// Moves data through a small stack buffer: 300 bytes go as 128, 128 and 44. If the tracee's memory
// ends early the bytes so far are returned, but a bad user buffer gives -EFAULT even after some
// progress.
int ptrace_read_block(task_struct* tsk, unsigned long src, char __user* dst, int len)
{
    int copied = 0;
    while (len > 0) {
        char buf[128];
        int chunk = len > int(sizeof buf) ? int(sizeof buf) : len;
        int got = ptrace_access_vm(tsk, src, buf, chunk, FOLL_FORCE);
        if (!got)
            return copied ? copied : -EIO;
        if (!user_range_ok(dst, unsigned(got)) || user_copy_out(dst, buf, unsigned(got)))
            return -EFAULT;
        copied += got;
        src += unsigned(got);
        dst += got;
        len -= got;
    }
    return copied;
}

int ptrace_write_block(task_struct* tsk, char __user* src, unsigned long dst, int len)
{
    int copied = 0;
    while (len > 0) {
        char buf[128];
        int chunk = len > int(sizeof buf) ? int(sizeof buf) : len;
        if (!user_range_ok(src, unsigned(chunk)) || user_copy_in(buf, src, unsigned(chunk)))
            return -EFAULT;
        // May write less than the chunk. The pointers advance by what was written, so the next
        // round reads the remainder from user space again.
        int put = ptrace_access_vm(tsk, dst, buf, chunk, FOLL_FORCE | FOLL_WRITE);
        if (!put)
            return copied ? copied : -EIO;
        copied += put;
        src += put;
        dst += unsigned(put);
        len -= put;
    }
    return copied;
}

const user_regset* find_regset(const user_regset_view* view, unsigned note_type)
{
    for (unsigned i = 0; i < view->n; i++)
        if (view->regsets[i].core_note_type == note_type)
            return &view->regsets[i];
    return nullptr;
}

int copy_regset_to_kernel(task_struct* target, const user_regset_view* view, unsigned setno,
                          void* data, unsigned size)
{
    if (setno >= view->n)
        return -EINVAL;
    const user_regset* set = &view->regsets[setno];
    unsigned len = set->n * set->size;
    // A buffer smaller than the set receives its beginning, and the returned length tells how
    // much.
    if (len > size)
        len = size;
    int err = set->get(target, set, 0, len, data, nullptr);
    return err ? err : int(len);
}

long ptrace_common_request(task_struct* child, long request, unsigned long addr, unsigned long data)
{
    bool seized = child->ptrace & PT_SEIZED;
    switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA: {
        u32 word;
        // A word that can be read only in part counts as a failure. On success the value goes to
        // the address in data, which keeps the return value free for errors.
        if (ptrace_access_vm(child, addr, &word, 4, FOLL_FORCE) != 4)
            return -EIO;
        return put_word(data, word);
    }
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA: {
        u32 word = u32(data);
        if (ptrace_access_vm(child, addr, &word, 4, FOLL_FORCE | FOLL_WRITE) != 4)
            return -EIO;
        return 0;
    }
    case PTRACE_SETOPTIONS:
        if (data & ~SETOPTIONS_MASK)
            return -EINVAL;
        child->ptrace = (child->ptrace & ~PTRACE_OPTION_BITS) | unsigned(data << PT_OPT_FLAG_SHIFT);
        return 0;
    case PTRACE_GETEVENTMSG:
        return put_word(data, u32(child->trace_event_message));
    case PTRACE_GETSIGINFO: {
        siginfo info;
        long ret = ptrace_getsiginfo(child, &info);
        if (ret)
            return ret;
        auto* to = reinterpret_cast<siginfo_t __user*>(data);
        if (!user_range_ok(to, SI_RECORD_SIZE))
            return -EFAULT;
        return siginfo_copy_to_user(to, &info);
    }
    case PTRACE_SETSIGINFO: {
        siginfo info;
        auto* from = reinterpret_cast<const siginfo_t __user*>(data);
        if (!user_range_ok(from, SI_RECORD_SIZE))
            return -EFAULT;
        int err = siginfo_copy_from_user(&info, from);
        if (err)
            return err;
        return ptrace_setsiginfo(child, &info);
    }
    case PTRACE_GETSIGMASK: {
        if (addr != sizeof(sigset_t))
            return -EINVAL;
        // During a temporary mask the saved one is reported, since that is the mask the task will
        // go back to.
        const sigset_t* mask = child->restore_blocked ? &child->saved_blocked : &child->blocked;
        auto* to = reinterpret_cast<void __user*>(data);
        if (!user_range_ok(to, sizeof(sigset_t)) || user_copy_out(to, mask, sizeof(sigset_t)))
            return -EFAULT;
        return 0;
    }
    case PTRACE_SETSIGMASK: {
        if (addr != sizeof(sigset_t))
            return -EINVAL;
        sigset_t mask;
        auto* from = reinterpret_cast<const void __user*>(data);
        if (!user_range_ok(from, sizeof mask) || user_copy_in(&mask, from, sizeof mask))
            return -EFAULT;
        // These two signals cannot be blocked, so they are removed from the mask quietly and do
        // not cause an error.
        sigdelset(&mask, SIGKILL);
        sigdelset(&mask, SIGSTOP);
        {
            irq_save_guard irq;
            child->blocked = mask;
        }
        // Otherwise the saved mask would later be restored over the new one.
        child->restore_blocked = 0;
        return 0;
    }
    case PTRACE_INTERRUPT: {
        unsigned long flags;
        if (!seized || !task_sighand_lock(child, &flags))
            return -EIO;
        // A listening tracee sleeps in the traced state and needs a wake that covers it; one in an
        // ordinary traced stop stays there with the trap pending.
        if (job_control_set_pending(child, JOBCTL_TRAP_STOP))
            signal_wake_task_state(child, (child->job_control & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
        task_sighand_unlock(child, &flags);
        return 0;
    }
    case PTRACE_LISTEN: {
        unsigned long flags;
        if (!seized || !task_sighand_lock(child, &flags))
            return -EIO;
        long ret = -EIO;
        const siginfo* si = child->stop_siginfo;
        // Listening is possible only from a PTRACE_EVENT_STOP stop; any other stop gives -EIO.
        if (si && (si->si_code >> 8) == int(PTRACE_EVENT_STOP)) {
            child->job_control |= JOBCTL_LISTENING;
            // A notification that came before this request would go unseen, so the tracee is woken
            // at once to report it.
            if (child->job_control & JOBCTL_TRAP_NOTIFY)
                signal_wake_task_state(child, __TASK_TRACED);
            ret = 0;
        }
        task_sighand_unlock(child, &flags);
        return ret;
    }
    case PTRACE_DETACH:
        return ptrace_detach(child, data);
    case PTRACE_CONT:
    case PTRACE_SYSCALL:
    case PTRACE_SINGLESTEP:
    case PTRACE_SINGLEBLOCK:
    case PTRACE_SYSEMU:
    case PTRACE_SYSEMU_SINGLESTEP:
        return ptrace_resume(child, request, data);
    case PTRACE_KILL:
        // The state check is skipped for this request, so the child may have exited already; that
        // counts as success.
        if (child->exit_state)
            return 0;
        return ptrace_resume(child, PTRACE_CONT, SIGKILL);
    case PTRACE_GETREGSET:
    case PTRACE_SETREGSET:
        return ptrace_regset(child, request, unsigned(addr), data);
    case PTRACE_PEEKSIGINFO:
        return ptrace_peek_siginfo(child, addr, data);
    case PTRACE_SECCOMP_GET_FILTER:
    case PTRACE_SECCOMP_GET_METADATA:
        return -EINVAL;
    case PTRACE_GET_SYSCALL_INFO:
        return ptrace_get_syscall_info(child, addr, data);
    default:
        return -EIO;
    }
}

long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
    if (request == PTRACE_TRACEME)
        return ptrace_traceme();
    // Takes a reference on the task, which keeps it in existence until the put at the end even if
    // it exits meanwhile.
    task_struct* child = pid_find_get_task_vnr(int(pid));
    if (!child)
        return -ESRCH;
    long ret;
    if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
        ret = ptrace_attach(child, request, addr, data);
    } else {
        // KILL and INTERRUPT must work on a running child, so they skip the stop check and the
        // freeze but still need the tracer link.
        ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
        if (!ret) {
            ret = arch_ptrace(child, request, addr, data);
            // After a successful detach the child is no longer the caller's to touch. In all other
            // cases, a failed detach among them, the freeze has to be undone.
            if (ret || request != PTRACE_DETACH)
                ptrace_unfreeze(child);
        }
    }
    put_task_struct(child);
    return ret;
}

}  // namespace varnu
