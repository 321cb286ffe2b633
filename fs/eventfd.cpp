// Event counter files. The counter and its waiters share the wait queue; every change of the
// counter is made with interrupts masked (this build's queue lock) and wakes the queue with a
// key, so that pollers of the other direction sleep on.
#include <uapi/varnu/fcntl.h>
#include <varnu/anon_inodes.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/eventfd.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/idr.h>
#include <varnu/irqflags.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/refcount.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>

namespace varnu {

// Gives user space a 64-bit counter behind a file descriptor and lets kernel code add to it.
// sys_eventfd2 sets up the context and hands it to an anonymous file; reads take from the counter
// and writes add to it, both sleeping in eventfd_wait until their condition holds. eventfd_signal
// never waits for room but clamps what it adds. The file owns the first reference until release;
// eventfd_ctx_fileget hands out further ones, each returned through eventfd_ctx_put.
struct eventfd_ctx {
    refcount_t refs;
    wait_queue_head wqh;
    u64 count;
    unsigned flags;
    // Negative when no id could be allocated; the counter works without one.
    int id;
};

namespace {

// Overflow mark: writes stop one below it, so only eventfd_signal can bring the counter here.
constexpr u64 ULLONG_ALL = ~0ull;
constexpr unsigned EFD_FLAGS_SET = EFD_SEMAPHORE | O_NONBLOCK | O_CLOEXEC;

ida eventfd_ida = IDA_INIT;
// Wake-ups in progress: an eventfd signalled from inside one would recurse.
int eventfd_wake_count;

extern const file_operations eventfd_file_ops;

void eventfd_free_ctx(eventfd_ctx* ctx)
{
    if (ctx->id >= 0)
        ida_free(&eventfd_ida, unsigned(ctx->id));
    kfree(ctx);
}

// With interrupts masked: what a read takes, leaving the rest.
u64 eventfd_take(eventfd_ctx* ctx)
{
    // A semaphore read takes 1 even from a zero counter, which would wrap it, so callers test for
    // non-zero first.
    u64 v = (ctx->flags & EFD_SEMAPHORE) ? 1 : ctx->count;
    ctx->count -= v;
    return v;
}

void wake_locked(eventfd_ctx* ctx, u32 key)
{
    if (waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_to_key(key));
}

// Sleeps until ready() holds with interrupts masked, then runs act() there: 0, -EAGAIN for a
// non-blocking file, -ERESTARTSYS on a signal.
template <typename Ready, typename Act>
int eventfd_wait(eventfd_ctx* ctx, filp* file, Ready ready, Act act)
{
    unsigned long flags = local_irq_save();
    if (ready()) {
        act();
        local_irq_restore(flags);
        return 0;
    }
    local_irq_restore(flags);
    if (file->f_flags & O_NONBLOCK)
        return -EAGAIN;
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    int res = 0;
    for (;;) {
        // Queue before testing again: a wake-up between the test and schedule() then makes the
        // task runnable, and is not lost.
        prepare_to_wait(&ctx->wqh, &wait, int(TASK_INTERRUPTIBLE));
        flags = local_irq_save();
        if (ready()) {
            act();
            local_irq_restore(flags);
            break;
        }
        local_irq_restore(flags);
        // Tested after ready(), so a counter that is ready wins over a pending signal.
        if (signal_pending(current)) {
            res = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    finish_wait(&ctx->wqh, &wait);
    return res;
}

ssize_t eventfd_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    auto* ctx = static_cast<eventfd_ctx*>(file->private_data);
    if (count < sizeof(u64))
        return -EINVAL;
    u64 ucnt = 0;
    int res = eventfd_wait(
        ctx, file, [&] { return ctx->count != 0; },
        [&] {
            ucnt = eventfd_take(ctx);
            wake_locked(ctx, EPOLLOUT);
        });
    if (res)
        return res;
    // Copied with interrupts restored, since access to user memory may fault and sleep.
    return user_copy_out(buf, &ucnt, sizeof ucnt) ? -EFAULT : ssize_t(sizeof ucnt);
}

ssize_t eventfd_write(filp* file, const char __user* buf, size_t count, s64* ppos)
{
    auto* ctx = static_cast<eventfd_ctx*>(file->private_data);
    if (count < sizeof(u64))
        return -EINVAL;
    u64 ucnt;
    if (user_copy_in(&ucnt, buf, sizeof ucnt))
        return -EFAULT;
    // No counter value leaves room for this amount, so the write would wait forever.
    if (ucnt == ULLONG_ALL)
        return -EINVAL;
    // Strictly greater keeps the sum below the overflow mark. With the counter 5 below it, a write
    // of 4 goes through and one of 5 waits.
    int res = eventfd_wait(
        ctx, file, [&] { return ULLONG_ALL - ctx->count > ucnt; },
        [&] {
            ctx->count += ucnt;
            wake_locked(ctx, EPOLLIN);
        });
    return res ? res : ssize_t(sizeof ucnt);
}

unsigned eventfd_poll(filp* file, poll_table* wait)
{
    auto* ctx = static_cast<eventfd_ctx*>(file->private_data);
    // Joins the queue before reading the counter, so a later change still wakes the poller.
    poll_wait(file, &ctx->wqh, wait);
    u64 count = READ_ONCE(ctx->count);
    if (count == 0)
        return EPOLLOUT;
    if (count == ULLONG_ALL)
        return EPOLLIN | EPOLLERR;
    // One below the mark even a write of 1 would block, so the file is not reported writable.
    if (count == ULLONG_ALL - 1)
        return EPOLLIN;
    return EPOLLIN | EPOLLOUT;
}

int eventfd_release(inode* in, filp* file)
{
    auto* ctx = static_cast<eventfd_ctx*>(file->private_data);
    // Holders of other references may keep the context alive, so pollers still queued are told
    // that the file is gone.
    wake_up_poll(&ctx->wqh, EPOLLHUP);
    eventfd_ctx_put(ctx);
    return 0;
}

void eventfd_show_fdinfo(seq_file* m, filp* file)
{
    auto* ctx = static_cast<eventfd_ctx*>(file->private_data);
    u64 count;
    {
        irq_save_guard g;
        count = ctx->count;
    }
    seq_printf(m, "eventfd-count: %16llx\n", (unsigned long long)count);
    seq_printf(m, "eventfd-id: %d\n", ctx->id);
}

const file_operations eventfd_file_ops = {
    .llseek = noop_llseek,
    .read = eventfd_read,
    .write = eventfd_write,
    .poll = eventfd_poll,
    .release = eventfd_release,
    .show_fdinfo = eventfd_show_fdinfo,
};

}  // namespace

// Returns what was really added: with the counter 2 below the maximum, n = 5 adds 2, returns 2 and
// leaves poll reporting EPOLLERR. Inside another wake-up it adds nothing and returns 0.
u64 eventfd_signal(eventfd_ctx* ctx, u64 n)
{
    if (eventfd_wake_count) {
        WARN_ONCE(1, "eventfd: signalled from inside its own wake-up\n");
        return 0;
    }
    irq_save_guard g;
    eventfd_wake_count++;
    if (ULLONG_ALL - ctx->count < n)
        n = ULLONG_ALL - ctx->count;
    ctx->count += n;
    wake_locked(ctx, EPOLLIN);
    eventfd_wake_count--;
    return n;
}

bool eventfd_wake_in_progress()
{
    return eventfd_wake_count != 0;
}

void eventfd_ctx_put(eventfd_ctx* ctx)
{
    if (refcount_dec_and_test(&ctx->refs))
        eventfd_free_ctx(ctx);
}

eventfd_ctx* eventfd_ctx_fileget(filp* file)
{
    // Only with these operations does private_data point to an eventfd_ctx.
    if (file->f_op != &eventfd_file_ops)
        return static_cast<eventfd_ctx*>(ERR_PTR(-EINVAL));
    auto* ctx = static_cast<eventfd_ctx*>(file->private_data);
    refcount_inc(&ctx->refs);
    return ctx;
}

eventfd_ctx* eventfd_ctx_fdget(int fd)
{
    fd_ref f = fd_ref_from_word(__fdget(unsigned(fd)));
    if (!f.file)
        return static_cast<eventfd_ctx*>(ERR_PTR(-EBADF));
    eventfd_ctx* ctx = eventfd_ctx_fileget(f.file);
    // The context has its own reference by now, so it outlives the file reference dropped here.
    fdput(f);
    return ctx;
}

// On success the caller owns a file reference and must drop it with fput.
filp* eventfd_fget(int fd)
{
    filp* file = fget(unsigned(fd));
    if (!file)
        return static_cast<filp*>(ERR_PTR(-EBADF));
    if (file->f_op != &eventfd_file_ops) {
        fput(file);
        return static_cast<filp*>(ERR_PTR(-EINVAL));
    }
    return file;
}

// Takes the count and unhooks the waiter in one masked section, so no signal lands in between. The
// entry is removed even when the counter is zero and -EAGAIN comes back.
int eventfd_ctx_remove_wait_queue(eventfd_ctx* ctx, wait_queue_entry* wait, u64* cnt)
{
    irq_save_guard g;
    *cnt = ctx->count ? eventfd_take(ctx) : 0;
    remove_wait_queue(&ctx->wqh, wait);
    if (*cnt)
        wake_locked(ctx, EPOLLOUT);
    return *cnt ? 0 : -EAGAIN;
}

long sys_eventfd2(unsigned count, int flags)
{
    if (unsigned(flags) & ~EFD_FLAGS_SET)
        return -EINVAL;
    auto* ctx = static_cast<eventfd_ctx*>(kmalloc(sizeof(eventfd_ctx), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    refcount_set(&ctx->refs, 1);
    __init_waitqueue_head(&ctx->wqh, "&ctx->wqh", nullptr);
    ctx->count = count;
    ctx->flags = unsigned(flags);
    ctx->id = ida_alloc(&eventfd_ida, GFP_KERNEL);
    // EFD_SEMAPHORE stays in ctx->flags alone; the file gets just the two open flags.
    int fd = anon_inode_getfd("[eventfd]", &eventfd_file_ops, ctx,
                              O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
    if (fd < 0)
        eventfd_free_ctx(ctx);
    return fd;
}

long sys_eventfd(unsigned count) { return sys_eventfd2(count, 0); }

}  // namespace varnu
