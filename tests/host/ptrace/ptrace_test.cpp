// Process tracing's portable half: the requests a tracer makes of a stopped tracee (their
// argument checks leave the tracee as it was), the register-set vector, system-call
// information, and what becomes of tracees when the tracer lets go or exits.
#include "../exit/exit_fixture.h"

#include <asm/syscall.h>
#include <host_ptrace.h>
#include <host_uaccess.h>
#include <varnu/ptrace.h>
#include <varnu/regset.h>

namespace varnu::exit_test {
namespace {

struct PtraceTest : exit_fixture {
    task_struct* tracer = nullptr;
    task_struct* tracee = nullptr;
    // Stands in for the register frame a stopped tracee would have saved on entry. The register
    // and system-call cases fill it in and read it back through requests.
    exception_regs regs{};

    void SetUp() override
    {
        exit_fixture::SetUp();
        tracer = new_process(reaper, 2000);
        tracee = new_process(reaper, 2001);
        tracee->thread.user_regs = &regs;
        // A value no request sets: resuming leaves 0, 1 or 2 here. Finding -1 afterwards proves
        // that stepping was not touched.
        host::ptrace_step_mode = -1;
        link(tracee, PT_PTRACED);
        // Requests are made on behalf of the current task, so the tracer has to be current
        // whenever req() is called. Cases that run an exit in between set it again.
        host_current_task = tracer;
    }

    void TearDown() override
    {
        host_current_task = &init_task;
        // A case that releases the tracee sets the pointer to null, and one that detaches it
        // leaves a zero word. Otherwise the link to the tracer has to be undone before the base
        // fixture takes the tasks away.
        if (tracee && tracee->ptrace) {
            process_list_guard g;
            ptrace_unlink_tracer(tracee);
        }
        exit_fixture::TearDown();
    }

    // Makes the current-style link by hand, without an attach request, so no stop signal is sent
    // to the tracee. Both the word and the list entry are changed under the process list lock.
    void link(task_struct* t, unsigned word)
    {
        process_list_guard g;
        t->ptrace = word;
        ptrace_link_tracer(t, tracer, tracer->cred);
    }

    // Calls the common request code directly, so neither the search for the tracee by pid nor the
    // check that it is stopped is part of these cases.
    long req(long request, unsigned long addr, unsigned long data)
    {
        return ptrace_common_request(tracee, request, addr, data);
    }
    template <typename T>
    long req(long request, unsigned long addr, T* data)
    {
        return req(request, addr, reinterpret_cast<unsigned long>(data));
    }

    // Puts an entry on the private or the shared queue without sending a signal, so nothing is
    // woken or discarded. The list and the signal set must agree, so both are updated.
    void queue(sigpending* where, int sig)
    {
        sigqueue* q = sigqueue_alloc_entry(sig, tracee, GFP_KERNEL, true);
        ASSERT_NE(q, nullptr);
        q->info = {};
        q->info.si_signo = sig;
        list_push_back(&q->list, &where->list);
        sigaddset(&where->signal, sig);
    }
};

TEST_F(PtraceTest, OptionsAndArgumentChecksChangeNothingWhenRefused)
{
    EXPECT_EQ(req(PTRACE_SETOPTIONS, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXIT), 0);
    // Options are kept three bits up in the trace word, above the bits that say how the task is
    // traced. The same shift is used for the fork cases at the end.
    EXPECT_EQ(tracee->ptrace, PT_PTRACED | ((PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXIT) << 3));
    EXPECT_TRUE(ptrace_event_enabled(tracee, PTRACE_EVENT_EXIT));
    EXPECT_FALSE(ptrace_event_enabled(tracee, PTRACE_EVENT_FORK));
    // Taken after a successful SETOPTIONS, so the word holds real options. A refused SETOPTIONS
    // that cleared them first would show up in the loop.
    unsigned word = tracee->ptrace;
    tracee->exit_code = 0;
    u32 flags = u32(tracee->work_flags);
    struct {
        long request;
        unsigned long addr, data;
        long err;
    } refused[] = {
        {PTRACE_SETOPTIONS, 0, PTRACE_O_SUSPEND_SECCOMP, -EINVAL},
        {PTRACE_SETOPTIONS, 0, 0x400000, -EINVAL},
        {PTRACE_GETSIGMASK, 4, 0, -EINVAL},
        {PTRACE_SETSIGMASK, 16, 0, -EINVAL},
        {PTRACE_CONT, 0, 65, -EIO},
        {PTRACE_SYSCALL, 0, 100, -EIO},
        {PTRACE_DETACH, 0, 65, -EIO},
        {PTRACE_INTERRUPT, 0, 0, -EIO},  // not seized
        {PTRACE_LISTEN, 0, 0, -EIO},
        {PTRACE_GETSIGINFO, 0, 0, -EINVAL},  // no stop record
        {PTRACE_SECCOMP_GET_FILTER, 0, 0, -EINVAL},
        {PTRACE_SECCOMP_GET_METADATA, 0, 0, -EINVAL},
        {0x7777, 0, 0, -EIO},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(req(c.request, c.addr, c.data), c.err) << "request " << std::hex << c.request;
        EXPECT_EQ(tracee->ptrace, word);
        EXPECT_EQ(tracee->exit_code, 0);
        EXPECT_EQ(u32(tracee->work_flags), flags);
        EXPECT_EQ(host::ptrace_step_mode, -1) << "stepping changed by a refused request";
    }
}

TEST_F(PtraceTest, ResumeSetsTheSignalAndTheTracingMode)
{
    struct {
        // Expected result of each request: the work flags left set, and the stepping mode, where 0
        // is off, 1 is by instruction and 2 is by block. A plain continue has to switch off what
        // an earlier request switched on.
        long request;
        u32 flags;
        int step;
    } cases[] = {
        {PTRACE_CONT, 0, 0},
        {PTRACE_SYSCALL, WF_SYSCALL_TRACE, 0},
        {PTRACE_SYSEMU, WF_SYSCALL_EMU, 0},
        {PTRACE_SYSEMU_SINGLESTEP, WF_SYSCALL_EMU, 1},
        {PTRACE_SINGLESTEP, 0, 1},
        {PTRACE_SINGLEBLOCK, 0, 2},
    };
    for (const auto& c : cases) {
        // Both bits set before: each request leaves exactly its own.
        tracee->work_flags |= WF_SYSCALL_TRACE | WF_SYSCALL_EMU;
        tracee->state = TASK_RUNNING;  // nothing to wake: the scheduler is not involved
        EXPECT_EQ(req(c.request, 0, SIGUSR1), 0);
        // The data argument is the signal the tracee is to see when it goes on; it is handed over
        // in exit_code. The refused cases above check that same field for 0.
        EXPECT_EQ(tracee->exit_code, SIGUSR1);
        EXPECT_EQ(u32(tracee->work_flags) & (WF_SYSCALL_TRACE | WF_SYSCALL_EMU), c.flags)
            << "request " << c.request;
        EXPECT_EQ(host::ptrace_step_mode, c.step) << "request " << c.request;
    }
}

TEST_F(PtraceTest, SignalMaskAndStopRecord)
{
    sigset_t got{};
    sigaddset(&tracee->blocked, SIGUSR1);
    EXPECT_EQ(req(PTRACE_GETSIGMASK, 8, &got), 0);
    EXPECT_TRUE(sigequalsets(&got, &tracee->blocked));
    // While a handler's mask is in force, the mask to go back to is the one shown.
    sigaddset(&tracee->saved_blocked, SIGUSR2);
    tracee->restore_blocked = 1;
    EXPECT_EQ(req(PTRACE_GETSIGMASK, 8, &got), 0);
    EXPECT_TRUE(sigismember(&got, SIGUSR2) && !sigismember(&got, SIGUSR1));

    sigset_t want{};
    // SIGKILL and SIGSTOP can never be blocked, so the request drops them from the mask without an
    // error and keeps SIGHUP.
    sigaddset(&want, SIGKILL);
    sigaddset(&want, SIGSTOP);
    sigaddset(&want, SIGHUP);
    EXPECT_EQ(req(PTRACE_SETSIGMASK, 8, &want), 0);
    EXPECT_TRUE(sigismember(&tracee->blocked, SIGHUP));
    EXPECT_FALSE(sigismember(&tracee->blocked, SIGKILL) || sigismember(&tracee->blocked, SIGSTOP));
    // The saved mask must be given up too. If it stayed in force, going back to it would overwrite
    // the mask the tracer has just set.
    EXPECT_EQ(tracee->restore_blocked, 0);

    kernel_siginfo stop{};
    stop.si_signo = SIGSTOP;
    tracee->stop_siginfo = &stop;
    siginfo_t out;
    memset(&out, 0, sizeof out);
    EXPECT_EQ(req(PTRACE_GETSIGINFO, 0, &out), 0);
    EXPECT_EQ(out.si_signo, SIGSTOP);
    // The record read out is changed and written back, and the change must reach the tracee's own
    // stop record, not a copy.
    out.si_signo = SIGUSR2;
    EXPECT_EQ(req(PTRACE_SETSIGINFO, 0, &out), 0);
    EXPECT_EQ(stop.si_signo, SIGUSR2);
    // The record is a local of this case, so the tracee must not keep a pointer to it once the
    // case returns.
    tracee->stop_siginfo = nullptr;
}

TEST_F(PtraceTest, PeekSiginfoCopiesWhatIsQueued)
{
    queue(&tracee->pending, SIGUSR1);
    queue(&tracee->pending, SIGUSR2);
    queue(&tracee->signal->shared_pending, SIGHUP);
    siginfo_t out[3];
    memset(out, 0, sizeof out);
    // The fields are the offset, the flags and the most entries to copy. Three are asked for and
    // two are queued privately, so the result is 2; the entry on the shared queue is not mixed in.
    ptrace_peeksiginfo_args a = {0, 0, 3};
    EXPECT_EQ(req(PTRACE_PEEKSIGINFO, reinterpret_cast<unsigned long>(&a), out), 2);
    EXPECT_EQ(out[0].si_signo, SIGUSR1);
    EXPECT_EQ(out[1].si_signo, SIGUSR2);
    EXPECT_EQ(out[2].si_signo, 0) << "nothing written past the entries copied";
    // An offset of 1 skips SIGUSR1. The entries are copied and not taken, which is why the same
    // queue can be read again throughout this case.
    a = {1, 0, 3};
    EXPECT_EQ(req(PTRACE_PEEKSIGINFO, reinterpret_cast<unsigned long>(&a), out), 1);
    EXPECT_EQ(out[0].si_signo, SIGUSR2);
    a = {0, PTRACE_PEEKSIGINFO_SHARED, 3};
    EXPECT_EQ(req(PTRACE_PEEKSIGINFO, reinterpret_cast<unsigned long>(&a), out), 1);
    EXPECT_EQ(out[0].si_signo, SIGHUP);
    struct {
        ptrace_peeksiginfo_args a;
        long result;
    } edges[] = {
        {{1ull << 32, 0, 3}, 0},
        {{0, 2, 3}, -EINVAL},
        {{0, 0, -1}, -EINVAL},
        {{5, 0, 3}, 0},
    };
    for (auto& e : edges)
        EXPECT_EQ(req(PTRACE_PEEKSIGINFO, reinterpret_cast<unsigned long>(&e.a), out), e.result);
    // A fault on the first record is an error; on a later one, the count so far.
    a = {0, 0, 2};
    {
        host::fault_window w(&out[0], sizeof out[0]);
        EXPECT_EQ(req(PTRACE_PEEKSIGINFO, reinterpret_cast<unsigned long>(&a), out), -EFAULT);
    }
    {
        // The first record is copied before the second one faults, so the caller learns that one
        // arrived. An error here would hide a record already written.
        host::fault_window w(&out[1], sizeof out[1]);
        EXPECT_EQ(req(PTRACE_PEEKSIGINFO, reinterpret_cast<unsigned long>(&a), out), 1);
    }
}

TEST_F(PtraceTest, RegisterSetVector)
{
    for (unsigned i = 0; i < 8; i++)
        regs.gpr[i] = 0x100 + i;
    u32 words[16];
    memset(words, 0xee, sizeof words);
    struct {
        void* base;
        unsigned long len;
    } iov;
    // Has to be called before each request whose length matters, because a successful one writes
    // the length it used back into the vector.
    auto set_iov = [&](void* base, unsigned long len) {
        iov.base = base;
        iov.len = len;
    };
    // The buffer is 64 bytes and the set holds eight 4-byte registers. So 32 bytes are copied,
    // words[7] gets the last register and words[8] keeps its fill.
    set_iov(words, sizeof words);
    EXPECT_EQ(req(PTRACE_GETREGSET, 1, &iov), 0);
    EXPECT_EQ(iov.len, 32u) << "the length is cut to the set's size and written back";
    EXPECT_EQ(words[7], 0x107u);
    EXPECT_EQ(words[8], 0xeeeeeeeeu);

    words[2] = 0x999;
    // Twelve bytes are three registers, so a write may cover just the start of a set. words[2] is
    // the last one it reaches.
    set_iov(words, 12);
    EXPECT_EQ(req(PTRACE_SETREGSET, 1, &iov), 0);
    EXPECT_EQ(regs.gpr[2], 0x999u);
    EXPECT_EQ(iov.len, 12u);

    unsigned long before = regs.gpr[2];
    set_iov(words, 6);
    EXPECT_EQ(req(PTRACE_SETREGSET, 1, &iov), -EINVAL) << "not whole elements";
    set_iov(words, 8);
    // For these requests addr chooses the set and the vector says where the data is. The length of
    // 8 is valid for set 1, so here it is the set number that is refused.
    EXPECT_EQ(req(PTRACE_GETREGSET, 9, &iov), -EINVAL) << "no such set";
    EXPECT_EQ(req(PTRACE_SETREGSET, 2, &iov), -EOPNOTSUPP) << "a set without a writer";
    {
        // Two different faults are tried: first the vector itself cannot be read, then the vector
        // is fine but the data it points to is not.
        host::fault_window w(&iov, sizeof iov);
        EXPECT_EQ(req(PTRACE_GETREGSET, 1, &iov), -EFAULT);
    }
    {
        host::fault_window w(words, sizeof words);
        EXPECT_EQ(req(PTRACE_SETREGSET, 1, &iov), -EFAULT);
    }
    EXPECT_EQ(regs.gpr[2], before);
}

TEST_F(PtraceTest, SyscallInformationBySizeOfStop)
{
    regs.nip = 0x10000200;
    regs.gpr[1] = 0x7fff0000;
    // Register 0 holds the call number and registers 3 to 8 the arguments. Register 3 is reused
    // for the result, so its value at entry is kept apart in orig_r3; the loop below sets each
    // case's r3 to something else to tell the two apart.
    regs.gpr[0] = 4;
    regs.orig_r3 = 3;
    for (int i = 4; i <= 8; i++)
        regs.gpr[i] = 10 * i;
    // Marks the frame as a system-call entry. With another trap the number in register 0 means
    // nothing, as the end of the case checks.
    regs.trap = 0xc00;
    kernel_siginfo stop{};
    stop.si_signo = SIGTRAP;
    struct {
        // Entry and exit stops have the same code, and the message tells them apart. A seccomp
        // stop is known by the event in the second byte of its code, and its message is the
        // filter's data.
        int code;
        unsigned long message;
        unsigned long r3;
        unsigned long cr;
        // The size depends on the kind of stop: 24 bytes of common header, then 56 more for the
        // number and six arguments (80), 8 and 1 for a result and its error flag (33), or the
        // entry part plus 4 bytes of filter data (84).
        long size;
        u8 op;
    } cases[] = {
        {SIGSTOP, 0, 0, 0, 24, PTRACE_SYSCALL_INFO_NONE},
        {SIGTRAP | 0x80, PTRACE_EVENTMSG_SYSCALL_ENTRY, 0, 0, 80, PTRACE_SYSCALL_INFO_ENTRY},
        {SIGTRAP | 0x80, PTRACE_EVENTMSG_SYSCALL_EXIT, 5, 0x10000000, 33, PTRACE_SYSCALL_INFO_EXIT},
        {SIGTRAP | 0x80, PTRACE_EVENTMSG_SYSCALL_EXIT, 0xfffffffe, 0, 33, PTRACE_SYSCALL_INFO_EXIT},
        {SIGTRAP | (PTRACE_EVENT_SECCOMP << 8), 0x1234, 0, 0, 84, PTRACE_SYSCALL_INFO_SECCOMP},
    };
    tracee->stop_siginfo = &stop;
    for (const auto& c : cases) {
        stop.si_code = c.code;
        tracee->trace_event_message = c.message;
        regs.gpr[3] = c.r3;
        regs.cr = c.cr;
        ptrace_syscall_info info;
        memset(&info, 0xcc, sizeof info);
        EXPECT_EQ(req(PTRACE_GET_SYSCALL_INFO, sizeof info, &info), c.size);
        EXPECT_EQ(info.op, c.op);
        EXPECT_EQ(info.arch, 0x14u);
        EXPECT_EQ(info.instruction_pointer, 0x10000200u);
        EXPECT_EQ(info.stack_pointer, 0x7fff0000u);
        if (c.op == PTRACE_SYSCALL_INFO_ENTRY || c.op == PTRACE_SYSCALL_INFO_SECCOMP) {
            EXPECT_EQ(info.entry.nr, 4u);
            EXPECT_EQ(info.entry.args[0], 3u) << "the first argument as it was at entry";
            EXPECT_EQ(info.entry.args[5], 80u);
        }
        if (c.op == PTRACE_SYSCALL_INFO_SECCOMP)
            EXPECT_EQ(info.seccomp.ret_data, 0x1234u);
        if (c.op == PTRACE_SYSCALL_INFO_EXIT && c.cr) {
            // When the flag in cr is set, register 3 holds a positive error number, so 5 is
            // reported as -5. The sign of the register does not decide whether it is an error.
            EXPECT_EQ(info.exit.rval, -5);
            EXPECT_EQ(info.exit.is_error, 1);
        } else if (c.op == PTRACE_SYSCALL_INFO_EXIT) {
            // Without the error flag a "negative" value is a value (sign-extended).
            EXPECT_EQ(info.exit.rval, s64(long(0xfffffffe)));
            EXPECT_EQ(info.exit.is_error, 0);
        }
    }
    // A short buffer gets what fits; the size is the record's.
    unsigned char small[16];
    memset(small, 0xee, sizeof small);
    stop.si_code = SIGTRAP | 0x80;
    tracee->trace_event_message = PTRACE_EVENTMSG_SYSCALL_ENTRY;
    // Ten bytes are copied but 80 is returned, so a caller can tell that its buffer was too short.
    // Byte 10 keeps its fill, which shows that the copy stopped at the given size.
    EXPECT_EQ(req(PTRACE_GET_SYSCALL_INFO, 10, small), 80);
    EXPECT_EQ(small[0], PTRACE_SYSCALL_INFO_ENTRY);
    EXPECT_EQ(small[10], 0xee);
    // Not from a system-call entry: no number.
    regs.trap = 0x700;
    ptrace_syscall_info info;
    EXPECT_EQ(req(PTRACE_GET_SYSCALL_INFO, sizeof info, &info), 80);
    EXPECT_EQ(info.entry.nr, ~0ull);
    tracee->stop_siginfo = nullptr;
}

TEST_F(PtraceTest, DetachHandsAZombieToItsRealParent)
{
    // A parent with a handler, so that its SIGCHLD is queued and can be seen.
    reaper->sighand->action[SIGCHLD - 1].handler = reinterpret_cast<__sighandler_t>(0x10000);
    exit_as(tracee, 0);
    EXPECT_FALSE(sigismember(&reaper->signal->shared_pending.signal, SIGCHLD))
        << "the real parent is told only when the tracer lets go";
    ASSERT_EQ(tracee->exit_state, EXIT_ZOMBIE);
    // Emptied so that what the tracer was told about the exit is out of the way before the detach.
    sigqueue_flush(&tracer->signal->shared_pending);  // the tracer's SIGCHLD
    host_current_task = tracer;
    // Detaching a task that has already exited must not try to resume it. It gives the zombie back
    // to the real parent and sends the notice that was held back while the task was traced.
    EXPECT_EQ(req(PTRACE_DETACH, 0, 0), 0);
    EXPECT_EQ(tracee->ptrace, 0u);
    EXPECT_EQ(tracee->parent, reaper);
    EXPECT_TRUE(list_empty(&tracer->ptraced));
    // The real parent hears of the exit now and reaps it later.
    EXPECT_TRUE(sigismember(&reaper->signal->shared_pending.signal, SIGCHLD));
    EXPECT_EQ(tracee->exit_state, EXIT_ZOMBIE);
    task_release_dead(tracee);
    forget_released(tracee);
    // The task is released, so TearDown must not look at its trace word.
    tracee = nullptr;
}

TEST_F(PtraceTest, DetachReleasesAZombieWhoseParentIgnoresChildren)
{
    // A parent that ignores SIGCHLD will not wait for its children, so nobody would reap this
    // zombie after the detach. The detach therefore has to release it itself.
    ignore_sigchld(reaper);
    exit_as(tracee, 0);
    ASSERT_EQ(tracee->exit_state, EXIT_ZOMBIE);
    host_current_task = tracer;
    int threads = thread_count;
    EXPECT_EQ(req(PTRACE_DETACH, 0, 0), 0);
    EXPECT_EQ(tracee->exit_state, EXIT_DEAD);
    EXPECT_EQ(thread_count, threads - 1) << "released by the detach";
    forget_released(tracee);
    tracee = nullptr;
}

TEST_F(PtraceTest, TracerExitUnlinksItsTraceesAndKillsThoseThatAskedForIt)
{
    task_struct* other = new_process(reaper, 2002);
    // The first tracee was linked without the exit-kill bit and this one with it, so one exit
    // shows both outcomes.
    link(other, PT_PTRACED | PT_SEIZED | PT_EXITKILL);
    exit_as(tracer, 0);
    for (task_struct* t : {tracee, other}) {
        EXPECT_EQ(t->ptrace, 0u);
        EXPECT_EQ(t->parent, reaper);
        EXPECT_EQ(t->ptracer_cred, nullptr);
    }
    EXPECT_TRUE(list_empty(&tracer->ptraced));
    // The signal may be queued for the thread or for the whole process, so both sets are searched.
    auto killed = [](task_struct* t) {
        return sigismember(&t->pending.signal, SIGKILL) || sigismember(&t->signal->shared_pending.signal, SIGKILL);
    };
    EXPECT_TRUE(killed(other));
    EXPECT_FALSE(killed(tracee));
    task_release_dead(tracer);
    forget_released(tracer);
}

TEST_F(PtraceTest, ForkStartsTheChildUntracedOrWithTheCreatorsTracer)
{
    struct {
        bool trace;
        unsigned word;  // the creator's
    } cases[] = {
        {false, PT_PTRACED},
        {true, PT_PTRACED | (PTRACE_O_TRACEFORK << 3)},
        {true, PT_PTRACED | PT_SEIZED | (PTRACE_O_TRACEFORK << 3)},
    };
    int nr = 2100;
    for (const auto& c : cases) {
        // The creator is already linked to the tracer by SetUp, so changing the word alone is
        // enough to alter how it is traced.
        tracee->ptrace = c.word;
        host_current_task = tracee;
        task_struct* child = new_process(tracee, nr++);
        // What the copy of the record brought along from a creator being traced and stepped.
        child->work_flags |= WF_SYSCALL_TRACE | WF_SYSCALL_EMU;
        child->ptrace = c.word;
        // A job control bit the child must not keep. The checks below compare the whole field, so
        // they fail if it survives: an untraced child must have 0, and a seized one exactly
        // JOBCTL_TRAP_STOP.
        child->job_control = JOBCTL_TRAP_NOTIFY;
        host::ptrace_step_mode = 1;
        {
            process_list_guard g;
            // Called with the process list locked, because a traced child is added to the tracer's
            // list here.
            ptrace_init_task(child, c.trace);
        }
        EXPECT_EQ(u32(child->work_flags) & (WF_SYSCALL_TRACE | WF_SYSCALL_EMU), 0u);
        EXPECT_EQ(host::ptrace_step_mode, 0);
        EXPECT_TRUE(list_empty(&child->ptraced));
        if (!c.trace) {
            EXPECT_EQ(child->ptrace, 0u);
            EXPECT_EQ(child->parent, tracee);
            EXPECT_EQ(child->job_control, 0u);
            EXPECT_TRUE(list_empty(&child->ptrace_entry));
            continue;
        }
        EXPECT_EQ(child->ptrace, c.word);
        // The tracer becomes the parent that is told of stops, while real_parent stays the
        // creator. The word is inherited whole, options included, so the child's own forks are
        // traced as well.
        EXPECT_EQ(child->parent, tracer);
        EXPECT_EQ(child->real_parent, tracee);
        EXPECT_NE(child->ptracer_cred, nullptr);
        EXPECT_TRUE(signal_pending(child));
        // Both kinds of child must stop before running user code. A seized one gets a trap request
        // and no signal; an attached one gets a SIGSTOP that its tracer sees.
        if (c.word & PT_SEIZED) {
            EXPECT_EQ(child->job_control, JOBCTL_TRAP_STOP);
            EXPECT_FALSE(sigismember(&child->pending.signal, SIGSTOP));
        } else {
            EXPECT_TRUE(sigismember(&child->pending.signal, SIGSTOP));
        }
        process_list_guard g;
        // The child has to leave the tracer's list before the next round. TearDown unlinks only
        // the first tracee.
        ptrace_unlink_tracer(child);
    }
    tracee->ptrace = PT_PTRACED;
}

}  // namespace
}  // namespace varnu::exit_test
