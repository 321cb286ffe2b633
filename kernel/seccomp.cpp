// Secure computing: strict mode, filter chains, their actions at system-call entry, the
// notification descriptor of a user-space supervisor, and the seccomp settings.
//
// A thread's mode and chain change only under its signal lock (interrupts masked on this
// single processor); the chain of a thread only grows and is shared by reference count with
// its children, with threads synchronised to it and with notification files. The entry path
// reads the thread's own chain, which only the thread itself or a synchronising thread of
// the same process (under the lock) replaces.

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/signal.h>
#include <varnu/anon_inodes.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/coredump.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exit.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/filter.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/ptrace.h>
#include <varnu/random.h>
#include <varnu/seccomp.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// The calls strict mode allows: read, write, exit, rt_sigreturn.
constexpr int strict_calls[] = {3, 4, 1, 172};

// The full answer to SECCOMP_OP_ACTION_AVAIL. An action that filter_path learns to handle is
// reported as available only once it is listed here.
constexpr u32 known_actions[] = {
    SECCOMP_ACT_KILL_PROCESS, SECCOMP_ACT_KILL_THREAD, SECCOMP_ACT_TRAP, SECCOMP_ACT_ERRNO,
    SECCOMP_ACT_USER_NOTIF,   SECCOMP_ACT_TRACE,       SECCOMP_ACT_LOG,  SECCOMP_ACT_ALLOW,
};

// Signed on purpose: an action with the top bit set becomes negative and ranks below every action
// without it, so run_filters lets it win.
inline s32 action_rank(u32 ret) { return s32(ret & SECCOMP_ACT_MASK); }

// Atomic, because the flag word may belong to another thread (tsync_apply) and holds other flags
// that must survive.
void set_thread_flag(task_struct* t)
{
    word_fetch_or(&t->work_flags, static_cast<unsigned long>(WF_SECCOMP));
}

// The architecture's hook against speculative execution across the filter: nothing to do on
// the e500.
void arch_seccomp_spec_mitigate(task_struct*) {}

bool no_new_privs(const task_struct* t)
{
    return (__atomic_load_n(&t->atomic_flags, __ATOMIC_RELAXED) >> PFA_NO_NEW_PRIVS) & 1;
}

// Gives back one reference to the newest entry. An entry owns one reference to its prev, so
// freeing it passes the drop on, and the walk stops at the first entry still shared. If a parent's
// D sits on C and a child also holds C, the parent's drop frees D and takes C from 2 to 1.
void chain_drop(seccomp_chain_entry* f)
{
    while (f && refcount_dec_and_test(&f->usage)) {
        seccomp_chain_entry* prev = f->prev;
        bpf_prog_destroy(f->prog);
        kfree(f);
        f = prev;
    }
}

// Rewrites and refuses what a seccomp program may not contain; run after the generic check.
int seccomp_vet_program(::classic_insn* filter, unsigned len)
{
    // The program is changed in place: loads by offset become loads from the call record, and the
    // two length loads become constants. Codes outside the list below are refused.
    for (unsigned pc = 0; pc < len; pc++) {
        ::classic_insn& in = filter[pc];
        switch (in.code) {
        case CL_LD_W_ABS:
            // An offset must be word aligned and start inside the record: 4 passes, 6 does not.
            if (in.k >= sizeof(seccomp_call_data) || (in.k & 3))
                return -EINVAL;
            in.code = CL_LD_W_DATA;
            break;
        case CL_LD_LEN:
            in.code = CL_LD_IMM;
            in.k = sizeof(seccomp_call_data);
            break;
        case CL_LDX_LEN:
            in.code = CL_LDX_IMM;
            in.k = sizeof(seccomp_call_data);
            break;
        case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07:
        case 0x0c: case 0x14: case 0x15: case 0x16: case 0x1c: case 0x1d: case 0x24: case 0x25:
        case 0x2c: case 0x2d: case 0x34: case 0x35: case 0x3c: case 0x3d: case 0x44: case 0x45:
        case 0x4c: case 0x4d: case 0x54: case 0x5c: case 0x60: case 0x61: case 0x64: case 0x6c:
        case 0x74: case 0x7c: case 0x84: case 0x87: case 0xa4: case 0xac:
            break;
        default:
            return -EINVAL;
        }
    }
    return 0;
}

void populate_call_data(seccomp_call_data* sd)
{
    const exception_regs* regs = task_user_regs(current);
    unsigned long args[6];
    sd->nr = int(syscall_get_nr(regs));
    sd->arch = SECCOMP_ARCH_PPC;
    syscall_get_arguments(regs, args);
    // Widened as unsigned, so an argument of 0xffffffff reaches the filters as 4294967295 and not
    // as -1.
    for (int i = 0; i < 6; i++)
        sd->args[i] = u32(args[i]);
    sd->instruction_pointer = u32(instruction_pointer(regs));
}

// The skipped call's result: an error number, or a value the exit path must not take for one.
void set_call_result(int error, long val)
{
    exception_regs* regs = task_user_regs(current);
    if (error) {
        regs->gpr[3] = static_cast<unsigned long>(long(error));
    } else {
        regs->gpr[3] = static_cast<unsigned long>(val);
        syscall_mark_success();
    }
}

// A killed thread may not make another call, even if its exit were to reach one.
void mark_dead()
{
    irq_save_guard lock;
    current->seccomp_mode = SECCOMP_MODE_DEAD;
}

// gpr[3] carries both the first argument and the result. Putting the argument back lets a signal
// handler or a core dump see the registers as the call was made.
void restore_first_argument()
{
    exception_regs* regs = task_user_regs(current);
    regs->gpr[3] = regs->orig_r3;
}

void fill_sigsys(siginfo* info, int nr, int reason)
{
    // Cleared as a whole first, so that fields not set below do not carry old stack contents out
    // with the signal.
    memset(info, 0, sizeof(*info));
    info->si_signo = SIGSYS;
    info->si_code = SYS_SECCOMP;
    info->si_errno = reason;
    info->fields.sigsys.call_addr = u32(instruction_pointer(task_user_regs(current)));
    info->fields.sigsys.syscall = nr;
    info->fields.sigsys.arch = SECCOMP_ARCH_PPC;
}

// Runs the chain newest first: the result of the smallest action (newer wins a tie).
u32 run_filters(const seccomp_call_data* sd, seccomp_chain_entry** match)
{
    // Pairs with the release stores that publish a chain: an entry seen here has its prog and prev
    // already filled in.
    seccomp_chain_entry* f = smp_load_acquire(&current->seccomp_chain);
    if (WARN_ON_ONCE(!f)) {
        *match = nullptr;
        // Filter mode without a chain breaks the rule that the chain is set before the mode. The
        // answer is the kill, and the null match is not used on that path.
        return SECCOMP_ACT_KILL_PROCESS;
    }
    u32 ret = bpf_prog_run(f->prog, sd);
    *match = f;
    // Every filter runs, even after a kill result. The winner's data bits travel with its action,
    // and match names the filter whose listener has to be asked.
    for (f = f->prev; f; f = f->prev) {
        u32 cur = bpf_prog_run(f->prog, sd);
        if (action_rank(cur) < action_rank(ret)) {
            ret = cur;
            *match = f;
        }
    }
    return ret;
}

// Hands the call to the supervisor and sleeps until it answers, the descriptor is released or a
// signal arrives. It returns -1 in each case: the call is skipped and its result is already in the
// registers.
int seccomp_notify_wait(seccomp_chain_entry* match, const seccomp_call_data* sd)
{
    int error;
    long val = 0;
    mutex_lock(&match->notify_lock);
    seccomp_notif_state* notif = match->notif;
    // The listener is gone, or this filter never had one: nobody could answer, so the call fails
    // at once instead of sleeping.
    if (!notif) {
        mutex_unlock(&match->notify_lock);
        set_call_result(-ENOSYS, 0);
        return -1;
    }
    // The record lives on this stack and others reach it through the list. It must be off the
    // list, or the list itself gone, before this function returns.
    seccomp_pending n;
    n.task = current;
    n.id = notif->next_id++;
    n.data = sd;
    n.state = SECCOMP_NOTIFY_INIT;
    n.error = 0;
    n.val = 0;
    init_completion(&n.ready);
    list_push_front(&n.list, &notif->notifications);
    // One count for each unread record; notify_recv takes one before it looks at the list.
    up(&notif->request);
    wake_up_poll(&notif->wqh, EPOLLIN | EPOLLRDNORM);
    mutex_unlock(&match->notify_lock);

    // Sleeps without notify_lock, which the supervisor needs to read and answer.
    int err = wait_for_completion_interruptible(&n.ready);
    // Also waits for whoever completed the record to leave the lock, so the record is not
    // destroyed while notify_send or notify_release still uses it.
    mutex_lock(&match->notify_lock);
    if (!err) {
        error = n.error;
        val = n.val;
    } else {
        // Interrupted before an answer: the wait's own error becomes the call's result.
        error = err;
    }
    // A released descriptor took the list with it.
    if (match->notif)
        list_unlink(&n.list);
    mutex_unlock(&match->notify_lock);
    set_call_result(error, val);
    return -1;
}

// Returns 0 to let the call run and -1 to skip it; the killing actions do not return. A null sd
// means the record is built here from the registers.
int filter_path(int nr, const seccomp_call_data* sd, bool recheck)
{
    seccomp_call_data local;
    if (!sd) {
        populate_call_data(&local);
        sd = &local;
    }
    seccomp_chain_entry* match;
    const u32 ret = run_filters(sd, &match);
    const u32 data = ret & SECCOMP_DATA_MASK;
    const u32 action = ret & SECCOMP_ACT_MASK;
    switch (action) {
    case SECCOMP_ACT_ERRNO:
        // Data above MAX_ERRNO is cut down to it. Data 0 is no error: the call is skipped and
        // reports success with the value 0.
        set_call_result(data > MAX_ERRNO ? -int(MAX_ERRNO) : -int(data), 0);
        return -1;
    case SECCOMP_ACT_TRAP: {
        restore_first_argument();
        siginfo info;
        fill_sigsys(&info, nr, int(data));
        (void)signal_force_info(&info);
        return -1;
    }
    case SECCOMP_ACT_TRACE: {
        // The tracer has already been asked once. A second trace result lets the call run, which
        // also keeps the recursion to one level.
        if (recheck)
            return 0;
        // With no tracer listening for this event there is nobody to decide, so the call fails
        // instead of running.
        if (!ptrace_event_enabled(current, PTRACE_EVENT_SECCOMP)) {
            set_call_result(-ENOSYS, 0);
            return -1;
        }
        ptrace_event(PTRACE_EVENT_SECCOMP, data);
        if (fatal_signal_pending(current))
            return -1;
        // Read again after the stop, since the tracer can write the registers. A negative number
        // means skip the call, and the registers stay as the tracer left them.
        const long now = syscall_get_nr(task_user_regs(current));
        if (now < 0)
            return -1;
        // The tracer may have changed the call: the filters judge it again.
        return filter_path(int(now), nullptr, true) ? -1 : 0;
    }
    case SECCOMP_ACT_USER_NOTIF:
        return seccomp_notify_wait(match, sd);
    case SECCOMP_ACT_LOG:
    case SECCOMP_ACT_ALLOW:
        return 0;
    default:
        break;
    }
    // Kill thread, kill process and every unknown action.
    mark_dead();
    const bool whole = action == SECCOMP_ACT_KILL_PROCESS;
    // A dump is made only when the process goes: it is killed as a whole, or this is its last live
    // thread.
    if (whole || atomic_read(&current->signal->live) == 1) {
        restore_first_argument();
        siginfo info;
        fill_sigsys(&info, nr, int(data));
        do_coredump(&info);
    }
    if (whole)
        group_exit(SIGSYS);
    do_exit(SIGSYS);
}

// Returns only for a listed call. Any other number marks the thread dead and ends it here.
int strict_check(int nr)
{
    for (int allowed : strict_calls)
        if (nr == allowed)
            return 0;
    mark_dead();
    do_exit(SIGKILL);
}

// ---- attaching ----

long set_mode_strict()
{
    irq_save_guard lock;
    task_struct* me = current;
    // Setting strict mode twice is allowed; a thread in any other mode, filters included, cannot
    // switch to it.
    if (me->seccomp_mode != SECCOMP_MODE_DISABLED && me->seccomp_mode != SECCOMP_MODE_STRICT)
        return -EINVAL;
    me->seccomp_mode = SECCOMP_MODE_STRICT;
    arch_seccomp_spec_mitigate(me);
    set_thread_flag(me);
    return 0;
}

// A caller without filters has no newest filter to find: a thread with filters of its own
// cannot follow it, or the synchronisation would take that thread's filters away.
bool chain_contains(const seccomp_chain_entry* chain, const seccomp_chain_entry* f)
{
    if (!f)
        return false;
    for (; chain; chain = chain->prev)
        if (chain == f)
            return true;
    return false;
}

// With the signal lock held: 0, or the thread ID of the first other thread that cannot take
// the caller's chain (-ESRCH when it has none in the caller's namespace).
long tsync_check()
{
    task_struct* me = current;
    long result = 0;
    // The walk cannot be broken off, so a non-zero result doubles as the stop flag and keeps the
    // first thread found.
    for_each_thread_of(me, [&](task_struct* t) {
        if (result || t == me)
            return;
        if (t->seccomp_mode == SECCOMP_MODE_DISABLED ||
            (t->seccomp_mode == SECCOMP_MODE_FILTER && chain_contains(t->seccomp_chain, me->seccomp_chain)))
            return;
        int id = task_pid_vnr(t);
        result = id > 0 ? id : -ESRCH;
    });
    return result;
}

// Runs in the same masked section as tsync_check, so no thread can start or change mode between
// the check and this step. It cannot fail part way.
void tsync_apply(unsigned flags)
{
    task_struct* me = current;
    const bool nnp = no_new_privs(me);
    for_each_thread_of(me, [&](task_struct* t) {
        if (t == me)
            return;
        seccomp_chain_entry* old = t->seccomp_chain;
        // The reference is taken before the pointer is published, so the chain is never visible in
        // a thread that holds no count on it.
        refcount_inc(&me->seccomp_chain->usage);
        smp_store_release(&t->seccomp_chain, me->seccomp_chain);
        chain_drop(old);
        if (nnp)
            word_fetch_or(&t->atomic_flags, 1UL << PFA_NO_NEW_PRIVS);
        // Here the chain is already in place: a thread must not be in filter mode while its chain
        // is null.
        if (t->seccomp_mode == SECCOMP_MODE_DISABLED) {
            t->seccomp_mode = SECCOMP_MODE_FILTER;
            if (!(flags & SECCOMP_FLAG_SPEC_ALLOW))
                arch_seccomp_spec_mitigate(t);
            set_thread_flag(t);
        }
    });
}

// A filter whose descriptor was released has a null notif and no longer counts, so a new listener
// can then be added.
bool chain_has_listener(const seccomp_chain_entry* f)
{
    for (; f; f = f->prev)
        if (f->notif)
            return true;
    return false;
}

extern const file_operations seccomp_notify_ops;

// Builds the filter outside the lock, where it may sleep, then checks and attaches it in one
// masked section. Returns 0, the listener's descriptor, a negative error, or, with TSYNC, the ID
// of a thread that could not follow.
long set_mode_filter(unsigned flags, const void __user* uargs)
{
    if (flags & ~unsigned(SECCOMP_FLAGS_ALL))
        return -EINVAL;
    // Both report through a positive return value, a thread ID or a descriptor, and the caller
    // could not tell them apart.
    if ((flags & SECCOMP_FLAG_TSYNC) && (flags & SECCOMP_FLAG_NEW_LISTENER))
        return -EINVAL;

    classic_prog_desc udesc;
    if (!user_range_ok(uargs, sizeof udesc) || user_copy_in(&udesc, uargs, sizeof udesc))
        return -EFAULT;
    if (udesc.len == 0 || udesc.len > CLASSIC_MAXINSNS)
        return -EINVAL;
    // Filters stay on across later program starts, so the caller must either have given up gaining
    // privileges or already be privileged in its namespace.
    if (!no_new_privs(current) && !ns_capable_noaudit(current_user_ns(), CAP_SYS_ADMIN))
        return -EACCES;

    // Zeroed memory matters: prev and notif must read as null on the failure paths below.
    auto* filter = static_cast<seccomp_chain_entry*>(kzalloc(sizeof(seccomp_chain_entry), GFP_KERNEL));
    if (!filter)
        return -ENOMEM;
    mutex_init(&filter->notify_lock);
    classic_prog_kdesc kdesc{udesc.len, udesc.filter};
    long ret = bpf_prog_create_from_user(&filter->prog, &kdesc, seccomp_vet_program, false);
    if (ret) {
        // Plain kfree, because there is no program yet for chain_drop to destroy.
        kfree(filter);
        return ret;
    }
    // The creator's reference. Attaching hands it to the thread's chain; a failure gives it back
    // through chain_drop.
    refcount_set(&filter->usage, 1);
    filter->insn_count = udesc.len;

    int listener = -1;
    filp* listener_file = nullptr;
    if (flags & SECCOMP_FLAG_NEW_LISTENER) {
        listener = get_unused_fd_flags(O_CLOEXEC);
        if (listener < 0) {
            ret = listener;
            goto out_free;
        }
        filter->notif = static_cast<seccomp_notif_state*>(kzalloc(sizeof(seccomp_notif_state), GFP_KERNEL));
        if (!filter->notif) {
            ret = -ENOMEM;
            goto out_put_fd;
        }
        sema_init(&filter->notif->request, 0);
        filter->notif->next_id = get_random_u64();
        list_init(&filter->notif->notifications);
        init_waitqueue_head(&filter->notif->wqh);
        listener_file = anon_inode_getfile("seccomp notify", &seccomp_notify_ops, filter, O_RDWR);
        if (IS_ERR(listener_file)) {
            ret = PTR_ERR(listener_file);
            listener_file = nullptr;
            goto out_notif;
        }
        refcount_inc(&filter->usage);  // the file's reference
    }

    if (flags & SECCOMP_FLAG_TSYNC) {
        // Taken before interrupts are masked, since waiting for a mutex may sleep.
        if (mutex_lock_killable(&current->signal->cred_guard_mutex)) {
            ret = -EINVAL;
            goto out_file;
        }
    }
    {
        irq_save_guard lock;
        task_struct* me = current;
        ret = 0;
        if (me->seccomp_mode != SECCOMP_MODE_DISABLED && me->seccomp_mode != SECCOMP_MODE_FILTER) {
            ret = -EINVAL;
        } else if (listener_file && chain_has_listener(me->seccomp_chain)) {
            ret = -EBUSY;
        } else {
            // Each older filter costs its length plus 4. A new filter of 100 instructions on top
            // of two of 50 and 10 counts 100 + 54 + 14 = 168.
            unsigned long total = udesc.len;
            for (seccomp_chain_entry* f = me->seccomp_chain; f; f = f->prev)
                total += f->insn_count + 4;
            if (total > SECCOMP_CHAIN_MAX_INSNS)
                ret = -ENOMEM;
            else if (flags & SECCOMP_FLAG_TSYNC)
                ret = tsync_check();
        }
        // A thread ID from tsync_check is positive, so it takes the failure path too and nothing
        // is attached.
        if (!ret) {
            if (flags & SECCOMP_FLAG_LOG)
                filter->log = true;
            // The thread's reference to its old chain moves into prev, so no count changes. prev
            // must be set before the release store below, as a reader may follow it at once.
            filter->prev = me->seccomp_chain;
            smp_store_release(&me->seccomp_chain, filter);
            if (flags & SECCOMP_FLAG_TSYNC)
                tsync_apply(flags);
            // After the chain, so that filter mode always finds a filter to run.
            me->seccomp_mode = SECCOMP_MODE_FILTER;
            if (!(flags & SECCOMP_FLAG_SPEC_ALLOW))
                arch_seccomp_spec_mitigate(me);
            set_thread_flag(me);
        }
    }
    if (flags & SECCOMP_FLAG_TSYNC)
        mutex_unlock(&current->signal->cred_guard_mutex);
    if (!ret) {
        if (listener_file) {
            // Last, once nothing can fail: from here on other threads can use the descriptor, and
            // it could not be taken back.
            fd_install(unsigned(listener), listener_file);
            return listener;
        }
        return 0;
    }

out_file:
    if (listener_file) {
        // The file lets go of the filter, which was never attached.
        listener_file->private_data = nullptr;
        // Undoes the file's reference by hand. With private_data null, notify_release returns
        // early and does not drop it a second time.
        refcount_dec(&filter->usage);
        fput(listener_file);
    }
out_notif:
    // chain_drop does not free notif, so it goes here. prev was never set, so the drop at the end
    // frees this filter alone and leaves the thread's chain untouched.
    kfree(filter->notif);
    filter->notif = nullptr;
out_put_fd:
    if (listener >= 0)
        put_unused_fd(unsigned(listener));
out_free:
    chain_drop(filter);
    return ret;
}

long action_available(const void __user* uaction)
{
    u32 action;
    if (!user_range_ok(uaction, sizeof action) || user_copy_in(&action, uaction, sizeof action))
        return -EFAULT;
    // The whole word must match: an action with data bits set is reported as unsupported.
    for (u32 a : known_actions)
        if (a == action)
            return 0;
    return -EOPNOTSUPP;
}

long notif_sizes(void __user* usizes)
{
    // Tells user space how large the records are in this kernel, so that it can size its buffers
    // before using the descriptor.
    const seccomp_notif_sizes_rec sizes = {sizeof(seccomp_notif_req), sizeof(seccomp_notif_resp),
                                           sizeof(seccomp_call_data)};
    if (!user_range_ok(usizes, sizeof sizes) || user_copy_out(usizes, &sizes, sizeof sizes))
        return -EFAULT;
    return 0;
}

// ---- the notification descriptor ----

seccomp_pending* find_notification(seccomp_notif_state* notif, u64 id)
{
    for (seccomp_pending* n : list_entries(&notif->notifications, &seccomp_pending::list))
        if (n->id == id)
            return n;
    return nullptr;
}

long notify_recv(seccomp_chain_entry* filter, void __user* buf)
{
    seccomp_notif_state* notif = filter->notif;
    // The caller must pass a zeroed buffer; a negative result is a failed read, and 0 means some
    // byte was set.
    int zero = check_zeroed_user(buf, sizeof(seccomp_notif_req));
    if (zero < 0)
        return zero;
    if (!zero)
        return -EINVAL;
    // Sleeps until a record is counted, before taking the lock that a caller needs to add one.
    int err = down_interruptible(&notif->request);
    if (err)
        return err;

    seccomp_notif_req req;
    memset(&req, 0, sizeof req);
    {
        mutex_lock(&filter->notify_lock);
        seccomp_pending* found = nullptr;
        for (seccomp_pending* n : list_entries(&notif->notifications, &seccomp_pending::list))
            if (n->state == SECCOMP_NOTIFY_INIT) {
                found = n;
                break;
            }
        // The count can outlive its record: a signal may have ended the call, and its thread took
        // the record off the list.
        if (!found) {
            mutex_unlock(&filter->notify_lock);
            return -ENOENT;
        }
        req.id = found->id;
        int tid = task_pid_nr_ns(found->task, task_active_pid_ns(current));
        // Zero tells a supervisor that the thread has no ID in its PID namespace.
        req.pid = tid > 0 ? unsigned(tid) : 0;
        // Copied while the lock is held: the data belongs to the sleeping thread and may be gone
        // once the lock is released.
        req.data = *found->data;
        found->state = SECCOMP_NOTIFY_SENT;
        wake_up_poll(&notif->wqh, EPOLLOUT | EPOLLWRNORM);
        mutex_unlock(&filter->notify_lock);
    }
    // Copied out without the lock, so that a slow user page does not hold up other calls.
    if (!user_range_ok(buf, sizeof req) || user_copy_out(buf, &req, sizeof req)) {
        mutex_lock(&filter->notify_lock);
        // The record is looked up again because its thread may have left meanwhile. If it is still
        // there it becomes unread again, and its count is given back for the next reader.
        if (seccomp_pending* n = find_notification(notif, req.id)) {
            n->state = SECCOMP_NOTIFY_INIT;
            up(&notif->request);
        }
        mutex_unlock(&filter->notify_lock);
        return -EFAULT;
    }
    return 0;
}

long notify_send(seccomp_chain_entry* filter, const void __user* buf)
{
    seccomp_notif_resp resp;
    if (!user_range_ok(buf, sizeof resp) || user_copy_in(&resp, buf, sizeof resp))
        return -EFAULT;
    if (resp.flags)
        return -EINVAL;
    if (mutex_lock_interruptible(&filter->notify_lock))
        return -EINTR;
    long ret = 0;
    seccomp_pending* n = find_notification(filter->notif, resp.id);
    if (!n) {
        ret = -ENOENT;
    } else if (n->state != SECCOMP_NOTIFY_SENT) {
        // Either not yet read or already answered: an answer is taken once, and only after the
        // record was handed out.
        ret = -EINPROGRESS;
    } else {
        n->state = SECCOMP_NOTIFY_REPLIED;
        n->error = resp.error;
        // Only the low 32 bits count, sign extended: 0xffffffff becomes -1.
        n->val = long(s32(u32(resp.val)));
        complete(&n->ready);
    }
    mutex_unlock(&filter->notify_lock);
    return ret;
}

long notify_id_valid(seccomp_chain_entry* filter, const void __user* buf)
{
    u64 id;
    if (!user_range_ok(buf, sizeof id) || user_copy_in(&id, buf, sizeof id))
        return -EFAULT;
    if (mutex_lock_interruptible(&filter->notify_lock))
        return -EINTR;
    seccomp_pending* n = find_notification(filter->notif, id);
    // A supervisor asks this after looking at the thread by its ID: success means the same call is
    // still waiting, so the ID had not passed to another thread.
    long ret = n && n->state == SECCOMP_NOTIFY_SENT ? 0 : -ENOENT;
    mutex_unlock(&filter->notify_lock);
    return ret;
}

long notify_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    auto* filter = static_cast<seccomp_chain_entry*>(file->private_data);
    void __user* buf = reinterpret_cast<void __user*>(arg);
    // private_data is null on a file whose filter could not be attached.
    if (!filter || !filter->notif)
        return -EINVAL;
    switch (cmd) {
    case SECCOMP_NOTIF_RECV:
        return notify_recv(filter, buf);
    case SECCOMP_NOTIF_SEND:
        return notify_send(filter, buf);
    case SECCOMP_NOTIF_ID_VALID:
    case SECCOMP_NOTIF_ID_VALID_OLD:
        return notify_id_valid(filter, buf);
    }
    return -EINVAL;
}

unsigned notify_poll(filp* file, poll_table* wait)
{
    auto* filter = static_cast<seccomp_chain_entry*>(file->private_data);
    if (!filter || !filter->notif)
        return EPOLLERR;
    // Registered before the list is read, so a record added after the look still wakes the poller.
    poll_wait(file, &filter->notif->wqh, wait);
    if (mutex_lock_interruptible(&filter->notify_lock))
        return EPOLLERR;
    unsigned mask = 0;
    // Readable while some record is unread, writable while some record waits for its answer; both
    // can be set at once.
    for (seccomp_pending* n : list_entries(&filter->notif->notifications, &seccomp_pending::list)) {
        if (n->state == SECCOMP_NOTIFY_INIT)
            mask |= EPOLLIN | EPOLLRDNORM;
        else if (n->state == SECCOMP_NOTIFY_SENT)
            mask |= EPOLLOUT | EPOLLWRNORM;
    }
    mutex_unlock(&filter->notify_lock);
    return mask;
}

int notify_release(inode*, filp* file)
{
    auto* filter = static_cast<seccomp_chain_entry*>(file->private_data);
    if (!filter)
        return 0;
    mutex_lock(&filter->notify_lock);
    if (seccomp_notif_state* notif = filter->notif) {
        for (seccomp_pending* n : list_entries(&notif->notifications, &seccomp_pending::list)) {
            // Already answered: its thread was completed once and only needs the lock to leave.
            if (n->state == SECCOMP_NOTIFY_REPLIED)
                continue;
            // Nobody is left to answer, so each remaining call ends with -ENOSYS. The woken
            // threads stop at notify_lock, which keeps their records valid for the rest of this
            // walk.
            n->state = SECCOMP_NOTIFY_REPLIED;
            n->error = -ENOSYS;
            n->val = 0;
            complete(&n->ready);
        }
        // Null tells the woken threads not to unlink from the freed list, and makes later calls to
        // this filter fail at once.
        filter->notif = nullptr;
        kfree(notif);
    }
    mutex_unlock(&filter->notify_lock);
    // After the unlock: the mutex is part of the filter, and this may be its last reference.
    chain_drop(filter);
    return 0;
}

const file_operations seccomp_notify_ops = {
    .poll = notify_poll,
    .unlocked_ioctl = notify_ioctl,
    .release = notify_release,
};

// ---- settings ----

struct action_name {
    u32 bit;
    const char* name;
};
// The order here is the order of the names in the formatted text.
constexpr action_name action_names[] = {
    {SECCOMP_LOG_KILL_PROCESS, "kill_process"}, {SECCOMP_LOG_KILL_THREAD, "kill_thread"},
    {SECCOMP_LOG_TRAP, "trap"},                 {SECCOMP_LOG_ERRNO, "errno"},
    {SECCOMP_LOG_USER_NOTIF, "user_notif"},     {SECCOMP_LOG_TRACE, "trace"},
    {SECCOMP_LOG_LOG, "log"},                   {SECCOMP_LOG_ALLOW, "allow"},
};
// The length of all eight names with spaces: 55 letters and underscores plus 7 separators. A new
// action needs a larger value, or the text is cut short.
constexpr unsigned ACTIONS_TEXT_MAX = 62;

char actions_avail_text[] = "kill_process kill_thread trap errno user_notif trace log allow";

}  // namespace

// Starts with every action but allow, which seccomp_actions_parse refuses, so a write cannot add
// it either.
u32 seccomp_actions_logged = SECCOMP_LOG_KILL_PROCESS | SECCOMP_LOG_KILL_THREAD | SECCOMP_LOG_TRAP |
                             SECCOMP_LOG_ERRNO | SECCOMP_LOG_USER_NOTIF | SECCOMP_LOG_TRACE |
                             SECCOMP_LOG_LOG;

// Needs room for at least the terminator. Names that do not fit are left out whole, never cut, and
// an empty mask gives an empty text.
void seccomp_actions_format(u32 mask, char* out, size_t size)
{
    size_t n = 0;
    out[0] = 0;
    for (const action_name& a : action_names) {
        if (!(mask & a.bit))
            continue;
        size_t len = strlen(a.name);
        // Counts the separator and the terminator. With size 63 the last name still fits: 56 + 1 +
        // 5 + 1 = 63.
        if (n + (n ? 1 : 0) + len + 1 > size)
            break;
        // The space replaces the previous name's terminator; the copy below brings a new one.
        if (n)
            out[n++] = ' ';
        memcpy(out + n, a.name, len + 1);
        n += len;
    }
}

// Turns names separated by single spaces into a mask. A repeated name sets the same bit again, and
// an unknown one fails the whole text. The mask is written only on success.
int seccomp_actions_parse(const char* text, u32* mask)
{
    u32 m = 0;
    const char* p = text;
    for (;;) {
        const char* end = p;
        while (*end && *end != ' ')
            end++;
        const size_t len = size_t(end - p);
        // An empty word ends the list, so an empty text gives mask 0 and a trailing space is
        // accepted.
        if (len == 0)
            break;
        bool known = false;
        for (const action_name& a : action_names)
            if (strlen(a.name) == len && !memcmp(a.name, p, len)) {
                m |= a.bit;
                known = true;
            }
        if (!known)
            return -EINVAL;
        if (!*end)
            break;
        p = end + 1;
    }
    if (m & SECCOMP_LOG_ALLOW)
        return -EINVAL;
    *mask = m;
    return 0;
}

namespace {

int actions_logged_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                           s64* ppos)
{
    char text[ACTIONS_TEXT_MAX + 1] = {};
    // A copy of the table entry points at the local text, so concurrent readers and writers do not
    // share a buffer.
    sysctl_table tmp = *table;
    tmp.data = text;
    tmp.maxlen = sizeof text;
    if (!write) {
        seccomp_actions_format(seccomp_actions_logged, text, sizeof text);
        return proc_dostring(&tmp, 0, buffer, lenp, ppos);
    }
    // Checked on top of the file mode: the owner of the file still needs the capability to change
    // the setting.
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    int err = proc_dostring(&tmp, 1, buffer, lenp, ppos);
    if (err)
        return err;
    u32 mask;
    err = seccomp_actions_parse(text, &mask);
    if (err)
        return err;
    // Stored in one step after the whole text parsed, so a bad write leaves the old setting in
    // place.
    seccomp_actions_logged = mask;
    return 0;
}

// actions_logged has no data of its own, as its handler supplies the text. The empty entry ends
// the table.
sysctl_table seccomp_sysctl_table[] = {
    {"actions_avail", actions_avail_text, sizeof(actions_avail_text), 0444, nullptr, proc_dostring,
     nullptr, nullptr, nullptr},
    {"actions_logged", nullptr, ACTIONS_TEXT_MAX + 1, 0644, nullptr, actions_logged_handler, nullptr,
     nullptr, nullptr},
    {},
};

__init_text int seccomp_sysctl_init()
{
    if (!register_sysctl("kernel/seccomp", seccomp_sysctl_table))
        pr_warn("seccomp: sysctl registration failed\n");
    // A failed registration costs only these settings files, so start-up goes on.
    return 0;
}
device_initcall(seccomp_sysctl_init);

}  // namespace

// ---- the interfaces ----

int seccomp_check_syscall(const seccomp_call_data* sd)
{
    const int mode = current->seccomp_mode;
    // The number comes from the caller's record when there is one, else from the saved registers.
    const int nr = sd ? sd->nr : int(syscall_get_nr(task_user_regs(current)));
    switch (mode) {
    case SECCOMP_MODE_STRICT:
        return strict_check(nr);
    case SECCOMP_MODE_FILTER:
        return filter_path(nr, sd, false);
    case SECCOMP_MODE_DEAD:
        // Reached only if a thread already being killed makes another call. It must not get
        // through, so it is ended again.
        WARN_ON_ONCE(1);
        do_exit(SIGKILL);
    }
    // Disabled: the call runs.
    return 0;
}

void seccomp_fork_reset(task_struct* child)
{
    child->seccomp_mode = SECCOMP_MODE_DISABLED;
    // Cleared without a drop, as no reference is given back here. Running this after
    // seccomp_chain_get would lose the reference taken there.
    child->seccomp_chain = nullptr;
    word_fetch_and(&child->work_flags, ~static_cast<unsigned long>(WF_SECCOMP));
}

void seccomp_chain_get(task_struct* child)
{
    // Masked so that a synchronising thread cannot change the mode or the chain between the copies
    // and the count.
    irq_save_guard lock;
    task_struct* me = current;
    child->seccomp_mode = me->seccomp_mode;
    child->seccomp_chain = me->seccomp_chain;
    if (child->seccomp_chain)
        refcount_inc(&child->seccomp_chain->usage);
    // The mode alone is not enough: the child also needs its own work flag set.
    if (child->seccomp_mode != SECCOMP_MODE_DISABLED)
        set_thread_flag(child);
}

void seccomp_chain_put(task_struct* tsk)
{
    seccomp_chain_entry* f = tsk->seccomp_chain;
    // The pointer goes first, so the thread never shows a chain that may already be freed.
    tsk->seccomp_chain = nullptr;
    chain_drop(f);
}

long prctl_get_seccomp() { return current->seccomp_mode; }

long prctl_set_seccomp(unsigned long mode, void __user* filter)
{
    switch (mode) {
    case SECCOMP_MODE_STRICT:
        return set_mode_strict();
    case SECCOMP_MODE_FILTER:
        // This interface has no flags, so a filter set this way gets neither a listener nor
        // synchronisation.
        return set_mode_filter(0, filter);
    }
    return -EINVAL;
}

long sys_seccomp(unsigned op, unsigned flags, void __user* uargs)
{
    switch (op) {
    case SECCOMP_OP_SET_STRICT:
        // Arguments an operation does not use must be zero, so a caller learns at once that they
        // have no effect.
        if (flags || uargs)
            return -EINVAL;
        return set_mode_strict();
    case SECCOMP_OP_SET_FILTER:
        return set_mode_filter(flags, uargs);
    case SECCOMP_OP_ACTION_AVAIL:
        if (flags)
            return -EINVAL;
        return action_available(uargs);
    case SECCOMP_OP_NOTIF_SIZES:
        if (flags)
            return -EINVAL;
        return notif_sizes(uargs);
    }
    return -EINVAL;
}

}  // namespace varnu
