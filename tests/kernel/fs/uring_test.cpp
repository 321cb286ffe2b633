// The SQ-poll thread on the e500: "io_uring-sq" consumes entries with no enter call, sets the
// need-wakeup flag once it has been idle, then sleeps until the enter call's wake-up, and is
// stopped with the instance. The creator here is a kernel thread with no address space, so
// every entry the thread consumes completes with -EFAULT, as for a creator that has exited.
//
// Every wait is for a condition, with a generous cap: nothing depends on how fast the
// emulator runs.
// ktest.h first: it has a variable of its own named like the running-task macro.
#include "../ktest.h"

#include <uapi/varnu/io_uring.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/io_uring.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/uaccess.h>

#include "../../../fs/io_uring/internal.h"

namespace varnu::ktest {

namespace {

constexpr long WAIT_CAP = 20 * HZ;

// Waits for cond, a jiffy at a time; false when the cap ran out first.
template <typename F>
bool wait_for(F cond)
{
    for (long left = WAIT_CAP; left > 0; left--) {
        if (cond())
            return true;
        schedule_timeout_uninterruptible(1);
    }
    return cond();
}

void add_nop(uring_instance* ctx, u64 tag)
{
    uring_rings* r = ctx->rings;
    u32 tail = READ_ONCE(r->sq_tail);
    u32 slot = tail & ctx->sq_size_mask;
    memset(&ctx->sqe_array[slot], 0, sizeof(uring_sqe));
    ctx->sqe_array[slot].opcode = URING_OP_NOP;
    ctx->sqe_array[slot].user_tag = tag;
    ctx->sq_index_array[slot] = slot;
    smp_store_release(&r->sq_tail, tail + 1);
}

u32 cq_count(uring_instance* ctx) { return smp_load_acquire(&ctx->rings->cq_tail); }

void sq_thread_consumes_then_sleeps_until_woken()
{
    // A descriptor table of our own; the start-up thread may have none.
    files_table* saved = current->files;
    current->files = alloc_files_table();
    if (!KTEST_EXPECT(current->files != nullptr)) {
        current->files = saved;
        return;
    }
    unsigned long limit = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);  // the parameters are a kernel buffer

    uring_params p;
    memset(&p, 0, sizeof p);
    p.flags = URING_SETUP_SQPOLL;
    p.poll_idle_ms = 20;
    long fd = uring_create(4, &p);
    KTEST_EXPECT(fd >= 0);
    if (fd >= 0) {
        filp* f = fget(unsigned(fd));
        auto* ctx = static_cast<uring_instance*>(f->private_data);
        task_struct* thread = ctx->poll_thread;
        KTEST_EXPECT(thread && strcmp(thread->comm, "io_uring-sq") == 0);
        KTEST_EXPECT(ctx->poll_idle_ticks == __msecs_to_jiffies(20));

        add_nop(ctx, 1);
        add_nop(ctx, 2);
        KTEST_EXPECT(wait_for([&] { return cq_count(ctx) == 2; }));
        uring_cqe* cqes = uring_rings_cqes(ctx->rings);
        KTEST_EXPECT(cqes[0].user_tag == 1 && cqes[0].res == -EFAULT);
        KTEST_EXPECT(cqes[1].user_tag == 2 && cqes[1].res == -EFAULT);
        KTEST_EXPECT(READ_ONCE(ctx->rings->sq_head) == 2);

        // Idle past its time: the thread says it sleeps, and then it does (off the run queue,
        // not merely preempted between setting the flag and its last look at the ring).
        KTEST_EXPECT(wait_for([&] {
            return (READ_ONCE(ctx->rings->sq_flags) & URING_SQ_NEED_WAKEUP) &&
                   READ_ONCE(thread->state) == TASK_INTERRUPTIBLE && !READ_ONCE(thread->on_rq);
        }));
        add_nop(ctx, 3);
        schedule_timeout_uninterruptible(5);
        KTEST_EXPECT(cq_count(ctx) == 2);  // asleep: nothing wakes it but the enter call
        KTEST_EXPECT(uring_enter_call(unsigned(fd), 0, 0, URING_ENTER_SQ_WAKEUP, nullptr, 0) == 0);
        KTEST_EXPECT(wait_for([&] { return cq_count(ctx) == 3; }));
        KTEST_EXPECT(uring_rings_cqes(ctx->rings)[2].user_tag == 3);
        fput(f);
        KTEST_EXPECT(sys_close(unsigned(fd)) == 0);
        flush_delayed_fput();
    }
    set_addr_limit(limit);
    exit_task_files(current);
    current->files = saved;
}

}  // namespace

extern const test_case uring_cases[] = {
    {"uring: the SQ-poll thread consumes, idles, sleeps and wakes", sq_thread_consumes_then_sleeps_until_woken},
};
extern const unsigned uring_case_count = sizeof(uring_cases) / sizeof(uring_cases[0]);

}  // namespace varnu::ktest
