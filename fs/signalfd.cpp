// Signal descriptors. The file holds only a set of signals; reading dequeues a signal of
// that set from the reading task's own pending queues and returns it as a 128-byte record.
// Whoever reads or polls the file is the task whose signals count, not its creator.
//
// The set is kept inverted (the signals the file does NOT take), the form dequeue_signal
// takes as a blocked mask; it is read and written under the signal lock of the task at hand
// (interrupts masked). Readers and pollers sleep on the handler record's signal-file queue,
// which the signal code wakes whenever a signal is queued.
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/signalfd.h>
#include <varnu/anon_inodes.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/irqflags.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/signalfd.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>

#include "proc/task_files.h"

namespace varnu {

IMAGE_LAYOUT_ASSERT(sizeof(signalfd_siginfo) == SIGNALFD_RECORD_SIZE);
IMAGE_LAYOUT_ASSERT(offsetof(signalfd_siginfo, ssi_ptr) == 48);
IMAGE_LAYOUT_ASSERT(offsetof(signalfd_siginfo, ssi_addr_lsb) == 80);
IMAGE_LAYOUT_ASSERT(offsetof(signalfd_siginfo, ssi_syscall) == 84);
IMAGE_LAYOUT_ASSERT(offsetof(signalfd_siginfo, ssi_arch) == 96);

namespace {

struct signalfd_ctx {
    sigset_t sigmask;  // inverted: the signals this file does not take
};

constexpr int SFD_FLAGS = SFD_CLOEXEC | SFD_NONBLOCK;

extern const file_operations signalfd_file_ops;

// A 32-bit value of the kernel's record, widened as the user record wants it.
inline u64 sign_extend(u32 v) { return u64(s64(s32(v))); }

void signalfd_fill(signalfd_siginfo* out, const siginfo* kinfo)
{
    *out = signalfd_siginfo{};
    out->ssi_signo = u32(kinfo->si_signo);
    out->ssi_errno = kinfo->si_errno;
    out->ssi_code = kinfo->si_code;
    const siginfo_fields& f = kinfo->fields;
    switch (siginfo_layout_of(unsigned(kinfo->si_signo), kinfo->si_code)) {
    case SIL_KILL:
        out->ssi_pid = u32(f.kill.pid);
        out->ssi_uid = f.kill.uid;
        break;
    case SIL_TIMER:
        out->ssi_tid = u32(f.timer.tid);
        out->ssi_overrun = u32(f.timer.overrun);
        out->ssi_ptr = sign_extend(f.timer.sigval.sival_ptr);
        out->ssi_int = f.timer.sigval.sival_int;
        break;
    case SIL_POLL:
        out->ssi_band = u32(f.sigpoll.band);
        out->ssi_fd = f.sigpoll.fd;
        break;
    case SIL_FAULT:
    case SIL_FAULT_BNDERR:
    case SIL_FAULT_PKUERR:
        out->ssi_addr = sign_extend(f.sigfault.addr);
        break;
    case SIL_FAULT_MCEERR:
        out->ssi_addr = sign_extend(f.sigfault.addr);
        out->ssi_addr_lsb = u16(f.sigfault.addr_lsb);
        break;
    case SIL_CHLD:
        out->ssi_pid = u32(f.sigchld.pid);
        out->ssi_uid = f.sigchld.uid;
        out->ssi_status = f.sigchld.status;
        out->ssi_utime = sign_extend(u32(f.sigchld.utime));
        out->ssi_stime = sign_extend(u32(f.sigchld.stime));
        break;
    case SIL_RT:
        out->ssi_pid = u32(f.rt.pid);
        out->ssi_uid = f.rt.uid;
        out->ssi_ptr = sign_extend(f.rt.sigval.sival_ptr);
        out->ssi_int = f.rt.sigval.sival_int;
        break;
    case SIL_SYS:
        out->ssi_call_addr = sign_extend(f.sigsys.call_addr);
        out->ssi_syscall = f.sigsys.syscall;
        out->ssi_arch = f.sigsys.arch;
        break;
    }
}

// Where a dequeue will take its signal from: the private queue goes first.
bool next_is_private(const signalfd_ctx* ctx)
{
    return signal_next_pending(&current->pending, &ctx->sigmask) != 0;
}

// A dequeued signal whose record could not be stored goes back to the front of the queue it
// came from, so that the next read (or its delivery) finds it again. A classic signal that
// became pending again meanwhile is already there: classic signals do not queue twice.
void signalfd_put_back(const siginfo* info, bool from_private)
{
    task_struct* t = current;
    sigpending* pending = from_private ? &t->pending : &t->signal->shared_pending;
    int sig = info->si_signo;
    irq_save_guard irq;
    if (sig < SIGRT_FIRST && sigismember(&pending->signal, sig))
        return;
    // The signal was charged when first queued: the entry may pass the pending limit.
    if (sigqueue* q = sigqueue_alloc_entry(sig, t, GFP_ATOMIC, true)) {
        q->info = *info;
        list_push_front(&q->list, &pending->list);
    }
    sigaddset(&pending->signal, sig);
    recalc_sigpending();
    wait_queue_head* wqh = &t->sighand->signalfd_wqh;
    if (waitqueue_active(wqh))
        __wake_up(wqh, TASK_NORMAL, 1, nullptr);
}

// A signal of the set, or 0 / -EAGAIN / -ERESTARTSYS. *from_private tells its queue.
int signalfd_dequeue(signalfd_ctx* ctx, siginfo* info, bool nonblock, bool* from_private)
{
    task_struct* t = current;
    unsigned long flags = local_irq_save();
    *from_private = next_is_private(ctx);
    int ret = dequeue_signal(t, &ctx->sigmask, info);
    if (ret || nonblock) {
        local_irq_restore(flags);
        return ret ? ret : -EAGAIN;
    }
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    wait.func = default_wake_function;
    wait_queue_head* wqh = &t->sighand->signalfd_wqh;
    add_wait_queue(wqh, &wait);
    for (;;) {
        t->state = TASK_INTERRUPTIBLE;
        *from_private = next_is_private(ctx);
        ret = dequeue_signal(t, &ctx->sigmask, info);
        if (ret)
            break;
        if (signal_pending(t)) {
            ret = -ERESTARTSYS;
            break;
        }
        local_irq_restore(flags);
        schedule();
        flags = local_irq_save();
    }
    remove_wait_queue(wqh, &wait);
    t->state = TASK_RUNNING;
    local_irq_restore(flags);
    return ret;
}

ssize_t signalfd_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    auto* ctx = static_cast<signalfd_ctx*>(file->private_data);
    size_t records = count / sizeof(signalfd_siginfo);
    if (!records)
        return -EINVAL;
    bool nonblock = file->f_flags & O_NONBLOCK;
    ssize_t total = 0;
    ssize_t ret = 0;
    do {
        siginfo info;
        bool from_private;
        ret = signalfd_dequeue(ctx, &info, nonblock, &from_private);
        if (ret <= 0)
            break;
        signalfd_siginfo rec;
        signalfd_fill(&rec, &info);
        if (user_copy_out(buf + total, &rec, sizeof rec)) {
            signalfd_put_back(&info, from_private);
            ret = -EFAULT;
            break;
        }
        total += ssize_t(sizeof rec);
        // Only the first record may wait.
        nonblock = true;
    } while (--records);
    return total ? total : ret;
}

unsigned signalfd_poll(filp* file, poll_table* wait)
{
    auto* ctx = static_cast<signalfd_ctx*>(file->private_data);
    task_struct* t = current;
    poll_wait(file, &t->sighand->signalfd_wqh, wait);
    irq_save_guard irq;
    if (signal_next_pending(&t->pending, &ctx->sigmask) ||
        signal_next_pending(&t->signal->shared_pending, &ctx->sigmask))
        return EPOLLIN;
    return 0;
}

int signalfd_release(inode* in, filp* file)
{
    kfree(file->private_data);
    return 0;
}

void signalfd_show_fdinfo(seq_file* m, filp* f)
{
    auto* ctx = static_cast<signalfd_ctx*>(f->private_data);
    sigset_t taken;
    {
        irq_save_guard irq;
        taken.sig[0] = ~ctx->sigmask.sig[0];
        taken.sig[1] = ~ctx->sigmask.sig[1];
    }
    proc_status_sigset_line(m, "sigmask:\t", &taken);
}

const file_operations signalfd_file_ops = {
    .llseek = noop_llseek,
    .read = signalfd_read,
    .poll = signalfd_poll,
    .release = signalfd_release,
    .show_fdinfo = signalfd_show_fdinfo,
};

long do_signalfd4(int ufd, sigset_t* mask, int flags)
{
    if (flags & ~SFD_FLAGS)
        return -EINVAL;
    // SIGKILL and SIGSTOP never reach a signal file; then the set is stored inverted.
    sigdelset(mask, SIGKILL);
    sigdelset(mask, SIGSTOP);
    mask->sig[0] = ~mask->sig[0];
    mask->sig[1] = ~mask->sig[1];

    if (ufd == -1) {
        auto* ctx = static_cast<signalfd_ctx*>(kmalloc(sizeof(signalfd_ctx), GFP_KERNEL));
        if (!ctx)
            return -ENOMEM;
        ctx->sigmask = *mask;
        int fd = anon_inode_getfd("[signalfd]", &signalfd_file_ops, ctx,
                                  O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
        if (fd < 0)
            kfree(ctx);
        return fd;
    }
    fd_ref f = fd_ref_from_word(__fdget(unsigned(ufd)));
    if (!f.file)
        return -EBADF;
    if (f.file->f_op != &signalfd_file_ops) {
        fdput(f);
        return -EINVAL;
    }
    auto* ctx = static_cast<signalfd_ctx*>(f.file->private_data);
    {
        irq_save_guard irq;
        ctx->sigmask = *mask;
    }
    // Pollers look again with the new set.
    wake_up(&current->sighand->signalfd_wqh);
    fdput(f);
    return ufd;
}

long do_signalfd(int ufd, const sigset_t __user* user_mask, size_t sizemask, int flags)
{
    if (sizemask != sizeof(sigset_t))
        return -EINVAL;
    sigset_t mask;
    if (user_copy_in(&mask, user_mask, sizeof mask))
        return -EFAULT;
    return do_signalfd4(ufd, &mask, flags);
}

}  // namespace

void signalfd_sighand_cleanup(sighand_record* sighand)
{
    wait_queue_head* wqh = &sighand->signalfd_wqh;
    if (waitqueue_active(wqh))
        __wake_up(wqh, TASK_NORMAL, 0, poll_to_key(EPOLLHUP | POLLFREE));
}

long sys_signalfd4(int ufd, const sigset_t __user* user_mask, size_t sizemask, int flags)
{
    return do_signalfd(ufd, user_mask, sizemask, flags);
}

long sys_signalfd(int ufd, const sigset_t __user* user_mask, size_t sizemask)
{
    return do_signalfd(ufd, user_mask, sizemask, 0);
}

}  // namespace varnu
