// Seccomp: attaching and its refusals, the actions at system-call entry with their results
// and signal, precedence across a chain, the chain's size limit, inheritance at fork, the
// notification descriptor's requests and release, and the logged-actions setting.
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "../pipe/pipe_fixture.h"
#include "../signal/sigqueue_cache.h"

#include <uapi/varnu/seccomp.h>
#include <uapi/varnu/filter.h>
#include <host_bpf_env.h>
#include <host_uaccess.h>
#include <varnu/anon_inodes.h>
#include <varnu/bpf.h>
#include <varnu/cred.h>
#include <varnu/poll.h>
#include <varnu/seccomp.h>

namespace varnu {
namespace {

using prog_text = std::vector<::classic_insn>;
::classic_insn I(u16 code, u32 k = 0, u8 jt = 0, u8 jf = 0) { return {code, jt, jf, k}; }

// The program ignores the call data, so its verdict is the same for every call number.
prog_text returns(u32 value) { return {I(CL_RET_K, value)}; }

// Offsets into the call data as the program sees it (the record is in this machine's order).
constexpr u32 OFF_NR = offsetof(seccomp_call_data, nr);
constexpr u32 OFF_ARCH = offsetof(seccomp_call_data, arch);
// Arguments are 64 bits wide but a program loads 32-bit words. The low half is 4 bytes into the
// argument on a big-endian machine and at its start on a little-endian one.
constexpr u32 OFF_ARG0_LOW =
    offsetof(seccomp_call_data, args) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);

// Returns `hit` for call `nr`, else allow.
prog_text on_call(int nr, u32 hit)
{
    // On a match the jump offset 0 falls through to `hit`; otherwise offset 1 skips it and reaches
    // the allow.
    return {I(CL_LD_W_ABS, OFF_NR), I(CL_JEQ_K, u32(nr), 0, 1), I(CL_RET_K, hit), I(CL_RET_K, SECCOMP_ACT_ALLOW)};
}

// The tests attach filters to the running task itself, not to a scratch one. Whatever they change
// in it has to be saved in SetUp and put back in TearDown, or it would leak into the next test.
struct SeccompTest : pipetest::PipeTest {
    exception_regs regs{};
    exception_regs* saved_regs = nullptr;
    unsigned long saved_atomic_flags = 0;
    unsigned saved_flags = 0;
    signal_action saved_sigsys{};

    static void SetUpTestSuite()
    {
        PipeTest::SetUpTestSuite();
        host::host_bpf_env_once();
        signal_test::sigqueue_cache_ready();
        anon_inode_init();
    }

    void SetUp() override
    {
        PipeTest::SetUp();
        saved_regs = current->thread.user_regs;
        // The check reads the call number and arguments from these registers and writes the result
        // back, so enter() and result() can work on the fixture's own copy.
        current->thread.user_regs = &regs;
        saved_atomic_flags = current->atomic_flags;
        regs.trap = 0xc00;
        // This address is expected again as `call_addr` in the trap's signal record.
        regs.nip = 0x10000400;
        // A user thread with a SIGSYS handler: the trap's signal is queued with its record.
        saved_flags = current->flags;
        current->flags &= ~PF_KTHREAD;
        saved_sigsys = current->sighand->action[SIGSYS - 1];
        current->sighand->action[SIGSYS - 1].handler = reinterpret_cast<__sighandler_t>(0x1000);
    }

    void TearDown() override
    {
        // The chain, the mode and the work flags are reset one by one, so that the next test's
        // first attach meets a task without seccomp.
        seccomp_chain_put(current);
        current->seccomp_mode = SECCOMP_MODE_DISABLED;
        current->work_flags &= ~static_cast<unsigned long>(WF_SECCOMP | WF_NO_ERROR);
        current->thread.user_regs = saved_regs;
        current->atomic_flags = saved_atomic_flags;
        // Pending signals are dropped while the test's handler is still installed; a leftover
        // SIGSYS would otherwise be found by a later queued() call.
        flush_signals(current);
        current->sighand->action[SIGSYS - 1] = saved_sigsys;
        current->flags = saved_flags;
        host::host_bpf_settle();
        PipeTest::TearDown();
    }

    // Attaches `p` to the current task through the system call. The result is 0, a negative error,
    // the new descriptor with SECCOMP_FLAG_NEW_LISTENER. The length is narrowed to 16 bits, which
    // the 4097-instruction case still fits.
    static long attach(const prog_text& p, unsigned flags = 0)
    {
        classic_prog_desc d{u16(p.size()), const_cast<::classic_insn*>(p.data())};
        return sys_seccomp(SECCOMP_OP_SET_FILTER, flags, &d);
    }

    // Enters call `nr` with first argument `a0`: the check's verdict.
    int enter(int nr, unsigned long a0 = 0)
    {
        regs.gpr[0] = unsigned(nr);
        // The first argument goes into both registers, as at a real entry: programs are shown
        // `orig_r3`, while `gpr[3]` later receives the result.
        regs.orig_r3 = a0;
        regs.gpr[3] = a0;
        // The flag is cleared first so that a test finding it set knows this call set it.
        current->work_flags &= ~static_cast<unsigned long>(WF_NO_ERROR);
        // With a null argument the call data is built from the registers. A verdict of 0 lets the
        // call run and -1 skips it, with the result already in place.
        return seccomp_check_syscall(nullptr);
    }

    long result() const { return long(regs.gpr[3]); }

    static int chain_length()
    {
        int n = 0;
        // The walk goes from the newest filter to the oldest.
        for (seccomp_chain_entry* f = current->seccomp_chain; f; f = f->prev)
            n++;
        return n;
    }

    static const siginfo* queued(int sig)
    {
        // Only the thread's own pending list is searched. The returned record lives inside the
        // queue entry, so it must be read before flush_signals().
        for (sigqueue* q : list_entries(&current->pending.list, &sigqueue::list))
            if (q->info.si_signo == sig)
                return &q->info;
        return nullptr;
    }
};

TEST_F(SeccompTest, AttachRefusalsLeaveNothingAttached)
{
    // Without this bit a refusal could come from the privilege check as -EACCES; with it, each row
    // reaches the check it is meant for.
    current->atomic_flags |= 1UL << PFA_NO_NEW_PRIVS;
    // One instruction over the limit: ChainSizeLimit attaches programs of 4096.
    prog_text big(4097, I(CL_RET_K, SECCOMP_ACT_ALLOW));
    // Loads must be whole words inside the 64-byte record. A word at 62 would end at 66, and one
    // at 64 starts past the end. The last row is a program that does not finish with a return.
    struct row {
        const char* what;
        prog_text p;
        unsigned flags;
        long want;
    } rows[] = {
        {"unknown flag", returns(SECCOMP_ACT_ALLOW), 0x10, -EINVAL},
        {"synchronise with a listener", returns(SECCOMP_ACT_ALLOW), 9, -EINVAL},
        {"no instructions", {}, 0, -EINVAL},
        {"4097 instructions", big, 0, -EINVAL},
        {"word load at 62", {I(CL_LD_W_ABS, 62), I(CL_RET_A)}, 0, -EINVAL},
        {"word load past the record", {I(CL_LD_W_ABS, 64), I(CL_RET_A)}, 0, -EINVAL},
        {"half-word load", {I(CL_LD_H_ABS, 0), I(CL_RET_A)}, 0, -EINVAL},
        {"indexed load", {I(CL_LD_W_IND, 0), I(CL_RET_A)}, 0, -EINVAL},
        {"modulo is not allowed here", {I(CL_MOD_K, 3), I(CL_RET_A)}, 0, -EINVAL},
        {"generic check failure", {I(CL_LD_IMM, 0)}, 0, -EINVAL},
    };
    for (const row& r : rows) {
        EXPECT_EQ(attach(r.p, r.flags), r.want) << r.what;
        EXPECT_EQ(current->seccomp_mode, SECCOMP_MODE_DISABLED) << r.what;
        EXPECT_EQ(current->seccomp_chain, nullptr) << r.what;
    }
    classic_prog_desc unmapped{};
    // Marking the descriptor itself as unmapped makes the very first copy from user memory fail.
    host::user_unmapped = reinterpret_cast<const char*>(&unmapped);
    host::user_unmapped_len = sizeof unmapped;
    EXPECT_EQ(sys_seccomp(SECCOMP_OP_SET_FILTER, 0, &unmapped), -EFAULT);
    EXPECT_FALSE(current->work_flags & WF_SECCOMP);
}

TEST_F(SeccompTest, AttachNeedsNoNewPrivilegesOrTheCapability)
{
    // The capability is removed from a copy, so the task's real credentials stay intact. The copy
    // is on the stack, and the high usage count keeps balanced gets and puts from ever bringing it
    // to zero and freeing it.
    cred weak = *current->cred;
    atomic_set(&weak.usage, 1000);
    weak.cap_effective = {};
    const cred* saved = current->cred;
    current->cred = &weak;
    EXPECT_EQ(attach(returns(SECCOMP_ACT_ALLOW)), -EACCES);
    EXPECT_EQ(current->seccomp_chain, nullptr);
    current->atomic_flags |= 1UL << PFA_NO_NEW_PRIVS;
    EXPECT_EQ(attach(returns(SECCOMP_ACT_ALLOW)), 0);
    // The real credentials return before `weak` goes out of scope, and they supply the capability
    // for the attach below.
    current->cred = saved;
    EXPECT_EQ(current->seccomp_mode, SECCOMP_MODE_FILTER);
    EXPECT_TRUE(current->work_flags & WF_SECCOMP);
    // With the capability, no-new-privileges is not needed.
    current->atomic_flags &= ~(1UL << PFA_NO_NEW_PRIVS);
    EXPECT_EQ(attach(returns(SECCOMP_ACT_ALLOW)), 0);
    // Two attaches succeeded; the refused one added nothing.
    EXPECT_EQ(chain_length(), 2);
}

TEST_F(SeccompTest, OperationsAndModes)
{
    int dummy = 0;
    // Strict mode accepts neither flags nor an argument, and each is tried alone.
    EXPECT_EQ(sys_seccomp(SECCOMP_OP_SET_STRICT, 1, nullptr), -EINVAL);
    EXPECT_EQ(sys_seccomp(SECCOMP_OP_SET_STRICT, 0, &dummy), -EINVAL);
    EXPECT_EQ(sys_seccomp(4, 0, nullptr), -EINVAL);
    EXPECT_EQ(prctl_set_seccomp(3, nullptr), -EINVAL);

    struct row {
        u32 action;
        long want;
    } actions[] = {
        {SECCOMP_ACT_KILL_PROCESS, 0}, {SECCOMP_ACT_KILL_THREAD, 0}, {SECCOMP_ACT_TRAP, 0},
        {SECCOMP_ACT_ERRNO, 0},        {SECCOMP_ACT_USER_NOTIF, 0},  {SECCOMP_ACT_TRACE, 0},
        {SECCOMP_ACT_LOG, 0},          {SECCOMP_ACT_ALLOW, 0},       {0x00050001, -EOPNOTSUPP},
        {0x7ffe0000, -EOPNOTSUPP},
    };
    // The query matches the whole 32-bit value, so 0x00050001, with a non-zero low half, is
    // reported as unsupported.
    for (const row& r : actions)
        EXPECT_EQ(sys_seccomp(SECCOMP_OP_ACTION_AVAIL, 0, const_cast<u32*>(&r.action)), r.want) << std::hex << r.action;
    u32 allow = SECCOMP_ACT_ALLOW;
    EXPECT_EQ(sys_seccomp(SECCOMP_OP_ACTION_AVAIL, 1, &allow), -EINVAL);
    host::user_unmapped = reinterpret_cast<const char*>(&allow);
    host::user_unmapped_len = sizeof allow;
    EXPECT_EQ(sys_seccomp(SECCOMP_OP_ACTION_AVAIL, 0, &allow), -EFAULT);
    // The fault region is cleared so that later copies to and from user memory work again.
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;

    seccomp_notif_sizes_rec sizes{};
    EXPECT_EQ(sys_seccomp(SECCOMP_OP_NOTIF_SIZES, 0, &sizes), 0);
    // A notification is the 64-byte call data plus 16 bytes for its ID, thread and flags.
    EXPECT_EQ(sizes.notif, 80);
    EXPECT_EQ(sizes.resp, 24);
    EXPECT_EQ(sizes.data, 64);
    EXPECT_EQ(sys_seccomp(SECCOMP_OP_NOTIF_SIZES, 2, &sizes), -EINVAL);

    // Strict mode: the four calls run; filter mode cannot follow it.
    EXPECT_EQ(prctl_set_seccomp(SECCOMP_MODE_STRICT, nullptr), 0);
    EXPECT_EQ(prctl_get_seccomp(), SECCOMP_MODE_STRICT);
    // Asking for strict mode again while already in it succeeds.
    EXPECT_EQ(sys_seccomp(SECCOMP_OP_SET_STRICT, 0, nullptr), 0);
    // A number outside the permitted four would kill the caller in strict mode, and the caller
    // here is the test's own task.
    for (int nr : {3, 4, 1, 172})
        EXPECT_EQ(enter(nr), 0) << nr;
    EXPECT_EQ(attach(returns(SECCOMP_ACT_ALLOW)), -EINVAL);
    EXPECT_EQ(current->seccomp_chain, nullptr);
}

TEST_F(SeccompTest, FilterModeRefusesStrict)
{
    // Through prctl: filter mode with flags 0.
    prog_text allow = returns(SECCOMP_ACT_ALLOW);
    classic_prog_desc d{1, allow.data()};
    ASSERT_EQ(prctl_set_seccomp(SECCOMP_MODE_FILTER, &d), 0);
    EXPECT_EQ(prctl_get_seccomp(), SECCOMP_MODE_FILTER);
    // Both entry points refuse to go from filter to strict mode, and the refusal leaves the mode
    // as it was.
    EXPECT_EQ(prctl_set_seccomp(SECCOMP_MODE_STRICT, nullptr), -EINVAL);
    EXPECT_EQ(sys_seccomp(SECCOMP_OP_SET_STRICT, 0, nullptr), -EINVAL);
    EXPECT_EQ(current->seccomp_mode, SECCOMP_MODE_FILTER);
}

TEST_F(SeccompTest, ErrnoResults)
{
    // All three filters run for every call. Each allows the numbers of the other two, so the one
    // errno verdict outranks two allows.
    ASSERT_EQ(attach(on_call(20, SECCOMP_ACT_ERRNO | 5000)), 0);
    ASSERT_EQ(attach(on_call(21, SECCOMP_ACT_ERRNO | 13)), 0);
    ASSERT_EQ(attach(on_call(22, SECCOMP_ACT_ERRNO | 0)), 0);
    EXPECT_EQ(enter(20), -1);
    // The error 5000 is capped at 4095, the largest value that still reads as an error code.
    EXPECT_EQ(result(), -4095);
    EXPECT_EQ(enter(21), -1);
    EXPECT_EQ(result(), -13);
    // Error 0: a successful result 0, not an error code.
    EXPECT_EQ(enter(22, 99), -1);
    // The register held 99 on entry, so 0 shows that the result was really written.
    EXPECT_EQ(result(), 0);
    EXPECT_TRUE(current->work_flags & WF_NO_ERROR);
    // Other calls run untouched.
    EXPECT_EQ(enter(4, 7), 0);
    EXPECT_EQ(result(), 7);
}

TEST_F(SeccompTest, PrecedenceAcrossTheChain)
{
    // `older` is attached first. The stricter action wins wherever it stands in the chain, and the
    // low 16 bits come from the winning filter. An action that nobody can serve, a trace without a
    // tracer or a notification without a listener, fails the call with -ENOSYS and does not let it
    // run.
    struct row {
        const char* what;
        u32 older, newer;
        long want_result;  // the skipped call's result, or 0 with want_run
        bool want_run;
        bool want_trap;
    } rows[] = {
        {"trap beats errno (trap newer)", SECCOMP_ACT_ERRNO | 1, SECCOMP_ACT_TRAP | 7, 0, false, true},
        {"trap beats errno (trap older)", SECCOMP_ACT_TRAP | 7, SECCOMP_ACT_ERRNO | 1, 0, false, true},
        {"errno beats trace", SECCOMP_ACT_TRACE, SECCOMP_ACT_ERRNO | 3, -3, false, false},
        {"the newer filter wins a tie", SECCOMP_ACT_ERRNO | 1, SECCOMP_ACT_ERRNO | 2, -2, false, false},
        {"errno beats allow", SECCOMP_ACT_ALLOW, SECCOMP_ACT_ERRNO | 4, -4, false, false},
        {"log and allow run the call", SECCOMP_ACT_LOG, SECCOMP_ACT_ALLOW, 0, true, false},
        {"trace without a tracer", SECCOMP_ACT_ALLOW, SECCOMP_ACT_TRACE | 5, -ENOSYS, false, false},
        {"notification without a listener", SECCOMP_ACT_USER_NOTIF, SECCOMP_ACT_LOG, -ENOSYS, false, false},
    };
    for (const row& r : rows) {
        ASSERT_EQ(attach(returns(r.older)), 0) << r.what;
        ASSERT_EQ(attach(returns(r.newer)), 0) << r.what;
        regs.gpr[3] = 0;
        const int verdict = enter(37, 0x55);
        EXPECT_EQ(verdict, r.want_run ? 0 : -1) << r.what;
        const siginfo* info = queued(SIGSYS);
        EXPECT_EQ(info != nullptr, r.want_trap) << r.what;
        if (r.want_trap && info) {
            EXPECT_EQ(info->si_code, SYS_SECCOMP);
            // The low bits of the trap action travel in `si_errno`, here the 7 from the row.
            EXPECT_EQ(info->si_errno, 7);
            EXPECT_EQ(info->fields.sigsys.syscall, 37);
            EXPECT_EQ(info->fields.sigsys.arch, SECCOMP_ARCH_PPC);
            EXPECT_EQ(info->fields.sigsys.call_addr, 0x10000400u);
            EXPECT_EQ(result(), 0x55) << "first argument restored";
        } else if (!r.want_run) {
            EXPECT_EQ(result(), r.want_result) << r.what;
        }
        // Without the flush, a SIGSYS from a trap row would still be pending and be counted for
        // the next row.
        flush_signals(current);
        // Each row starts from an empty chain.
        seccomp_chain_put(current);
        current->seccomp_mode = SECCOMP_MODE_DISABLED;
    }
}

TEST_F(SeccompTest, ProgramsSeeTheCallData)
{
    // errno 1 when the architecture word and the entry value of the first argument match,
    // errno 2 otherwise; the length load reads the record's size.
    prog_text p = {
        I(CL_LD_W_ABS, OFF_ARCH),     I(CL_JEQ_K, SECCOMP_ARCH_PPC, 0, 4),
        I(CL_LD_W_ABS, OFF_ARG0_LOW), I(CL_JEQ_K, 0x1234, 0, 2),
        I(CL_LD_LEN),                 I(CL_JEQ_K, 64, 1, 0),
        I(CL_RET_K, SECCOMP_ACT_ERRNO | 2), I(CL_RET_K, SECCOMP_ACT_ERRNO | 1),
    };
    // Jumps count from the next instruction. A wrong architecture at index 1 goes to 1 + 1 + 4 =
    // 6, and a wrong argument at index 3 to 3 + 1 + 2 = 6, the errno 2 return. A length of 64 at
    // index 5 skips to index 7, errno 1.
    ASSERT_EQ(attach(p), 0);
    // The registers are set by hand because enter() would give both copies of the first argument
    // the same value.
    regs.gpr[0] = 9;
    regs.orig_r3 = 0x1234;
    regs.gpr[3] = 0x9999;  // changed since entry: the saved value counts
    EXPECT_EQ(seccomp_check_syscall(nullptr), -1);
    EXPECT_EQ(result(), -1);
    EXPECT_EQ(enter(9, 0x1235), -1);
    EXPECT_EQ(result(), -2);
    // Given call data replaces the registers.
    seccomp_call_data sd{};
    sd.nr = 9;
    sd.arch = SECCOMP_ARCH_PPC;
    sd.args[0] = 0x1234;
    // If the registers were still consulted, this 0 would fail the argument test and give errno 2.
    regs.orig_r3 = 0;
    EXPECT_EQ(seccomp_check_syscall(&sd), -1);
    EXPECT_EQ(result(), -1);
}

TEST_F(SeccompTest, ChainSizeLimit)
{
    prog_text big(4096, I(CL_RET_K, SECCOMP_ACT_ALLOW));
    // 7 filters of 4096 with 4 each for the older ones: 4096 + 6 * 4100 = 28696; the eighth
    // would make 4096 + 7 * 4100 = 32796 > 32768.
    for (int i = 0; i < 7; i++)
        ASSERT_EQ(attach(big), 0) << i;
    EXPECT_EQ(attach(big), -ENOMEM);
    // The refused attach leaves the seven earlier filters in place.
    EXPECT_EQ(chain_length(), 7);
    // A small one still fits: 4068 + 28700 = 32768.
    prog_text fits(4068, I(CL_RET_K, SECCOMP_ACT_ALLOW));
    EXPECT_EQ(attach(fits), 0);
    // The last attach filled the limit exactly, so even one instruction is too many: 1 + 28700 +
    // 4072 = 32773.
    EXPECT_EQ(attach(returns(SECCOMP_ACT_ALLOW)), -ENOMEM);
}

TEST_F(SeccompTest, ForkSharesTheChain)
{
    ASSERT_EQ(attach(returns(SECCOMP_ACT_ALLOW)), 0);
    seccomp_chain_entry* f = current->seccomp_chain;
    // aligned_alloc needs a size that is a multiple of the alignment, hence the rounding up.
    void* mem = aligned_alloc(alignof(task_struct), (sizeof(task_struct) + alignof(task_struct) - 1) / alignof(task_struct) * alignof(task_struct));
    memcpy(mem, static_cast<void*>(current), sizeof(task_struct));  // as the record copy does
    auto* child = static_cast<task_struct*>(mem);
    // The raw copy duplicated the chain pointer without taking a reference. The reset must
    // therefore clear the pointer and not drop a count, or the parent's filter would lose a
    // reference it still needs.
    seccomp_fork_reset(child);
    EXPECT_EQ(child->seccomp_chain, nullptr);
    EXPECT_FALSE(child->work_flags & WF_SECCOMP);
    // This takes the child's own reference and sets the mode and work flag to match.
    seccomp_chain_get(child);
    EXPECT_EQ(child->seccomp_chain, f);
    EXPECT_EQ(child->seccomp_mode, SECCOMP_MODE_FILTER);
    EXPECT_TRUE(child->work_flags & WF_SECCOMP);
    // One reference each for parent and child.
    EXPECT_EQ(refcount_read(&f->usage), 2u);
    // A filter the parent adds later is its own.
    ASSERT_EQ(attach(returns(SECCOMP_ACT_ALLOW)), 0);
    EXPECT_EQ(child->seccomp_chain, f);
    seccomp_chain_put(child);
    EXPECT_EQ(child->seccomp_chain, nullptr);
    // The remaining reference belongs to the parent's newer filter, which reaches this one through
    // `prev`.
    EXPECT_EQ(refcount_read(&f->usage), 1u);
    free(mem);
}

// Each test starts with one notifying filter and its listener. The file is kept twice, by the
// descriptor and by the fget() reference, so both have to go before it is released.
struct SeccompNotifyTest : SeccompTest {
    int fd = -1;
    filp* file = nullptr;

    void SetUp() override
    {
        SeccompTest::SetUp();
        fd = int(attach(returns(SECCOMP_ACT_USER_NOTIF | 1), SECCOMP_FLAG_NEW_LISTENER));
        ASSERT_GE(fd, 0);
        file = fget(unsigned(fd));
        ASSERT_NE(file, nullptr);
    }

    void TearDown() override
    {
        // ClosingFailsTheWaitersAndLaterCalls gives up both references itself and marks them with
        // null and -1, so neither is dropped twice here.
        if (file)
            fput(file);
        if (fd >= 0)
            (void)sys_close(unsigned(fd));
        // Releasing the file takes effect during settle(), so this comes before the base fixture
        // drops the chain.
        settle();
        SeccompTest::TearDown();
    }

    long ioctl(unsigned cmd, void* arg)
    {
        return file->f_op->unlocked_ioctl(file, cmd, reinterpret_cast<unsigned long>(arg));
    }

    // Reads through `file`, so it is usable only while the file is held.
    seccomp_chain_entry* filter() { return static_cast<seccomp_chain_entry*>(file->private_data); }

    // A waiting thread's notification, as the entry path queues it.
    void queue(seccomp_pending* n, const seccomp_call_data* data)
    {
        // The record and its call data are linked by pointer and not copied. Both must outlive
        // their stay in the list, and a caller with stack objects has to unlink them or close the
        // listener first.
        seccomp_notif_state* st = filter()->notif;
        n->task = current;
        n->id = st->next_id++;
        n->data = data;
        n->state = SECCOMP_NOTIFY_INIT;
        n->error = 0;
        n->val = 0;
        init_completion(&n->ready);
        // Adding at the front is what makes a receive find the newest unread entry first.
        list_push_front(&n->list, &st->notifications);
        // The semaphore is raised once per entry, after it is in the list; a receive without a
        // matching count would wait.
        up(&st->request);
    }
};

TEST_F(SeccompNotifyTest, ListenerRules)
{
    EXPECT_EQ(current->seccomp_chain, filter());
    EXPECT_EQ(refcount_read(&filter()->usage), 2u);  // the task and the file
    // A chain can have one listener, and the refused filter is not added.
    EXPECT_EQ(attach(returns(SECCOMP_ACT_ALLOW), SECCOMP_FLAG_NEW_LISTENER), -EBUSY);
    EXPECT_EQ(chain_length(), 1);
    EXPECT_EQ(attach(returns(SECCOMP_ACT_ALLOW), SECCOMP_FLAG_TSYNC | SECCOMP_FLAG_NEW_LISTENER), -EINVAL);
    EXPECT_EQ(ioctl(0x1234, nullptr), -EINVAL);
}

TEST_F(SeccompNotifyTest, ReceiveAndReply)
{
    seccomp_notif_req req{};
    req.flags = 1;
    // Nothing is queued yet, so the refusal of a request that is not zeroed has to come before any
    // waiting.
    EXPECT_EQ(ioctl(SECCOMP_NOTIF_RECV, &req), -EINVAL);

    seccomp_call_data data{};
    data.nr = 42;
    data.args[1] = 7;
    seccomp_pending older, newer;
    queue(&older, &data);
    queue(&newer, &data);
    unsigned mask = file->f_op->poll(file, nullptr);
    // EPOLLIN means an unread notification exists, EPOLLOUT that a received one awaits its reply.
    EXPECT_TRUE(mask & EPOLLIN);
    EXPECT_FALSE(mask & EPOLLOUT);

    // A reply before the notification was received.
    seccomp_notif_resp resp{newer.id, 5, 0, 0};
    // A reply is accepted in the SENT state only. The same error comes back further down when an
    // answered notification is answered again.
    EXPECT_EQ(ioctl(SECCOMP_NOTIF_SEND, &resp), -EINPROGRESS);

    req = {};
    ASSERT_EQ(ioctl(SECCOMP_NOTIF_RECV, &req), 0);
    EXPECT_EQ(req.id, newer.id) << "the newest unread comes first";
    EXPECT_EQ(req.data.nr, 42);
    EXPECT_EQ(req.data.args[1], 7u);
    EXPECT_EQ(newer.state, SECCOMP_NOTIFY_SENT);
    EXPECT_EQ(older.state, SECCOMP_NOTIFY_INIT);
    mask = file->f_op->poll(file, nullptr);
    EXPECT_TRUE(mask & EPOLLIN);
    EXPECT_TRUE(mask & EPOLLOUT);

    u64 id = newer.id;
    EXPECT_EQ(ioctl(SECCOMP_NOTIF_ID_VALID, &id), 0);
    id = older.id;
    // An ID counts as valid only between its receipt and its reply, so one still unread is
    // reported as missing, just like one that was never issued.
    EXPECT_EQ(ioctl(SECCOMP_NOTIF_ID_VALID, &id), -ENOENT);
    id = newer.id + 100;
    EXPECT_EQ(ioctl(SECCOMP_NOTIF_ID_VALID_OLD, &id), -ENOENT);

    resp = {newer.id, 0x100000005ll, 0, 1};
    // Flag 1 is refused together with a non-zero value; with the flag cleared, the same value goes
    // through.
    EXPECT_EQ(ioctl(SECCOMP_NOTIF_SEND, &resp), -EINVAL);
    resp.flags = 0;
    resp.id = newer.id + 100;
    EXPECT_EQ(ioctl(SECCOMP_NOTIF_SEND, &resp), -ENOENT);
    resp.id = newer.id;
    ASSERT_EQ(ioctl(SECCOMP_NOTIF_SEND, &resp), 0);
    EXPECT_EQ(newer.state, SECCOMP_NOTIFY_REPLIED);
    EXPECT_EQ(newer.val, 5) << "the low 32 bits of the value";
    EXPECT_TRUE(completion_done(&newer.ready));
    EXPECT_EQ(ioctl(SECCOMP_NOTIF_SEND, &resp), -EINPROGRESS);

    // A receive whose copy-out faults puts the notification back.
    req = {};
    // The request can still be read but not written, so the fault comes only after a notification
    // has been picked.
    host::user_unwritable = reinterpret_cast<const char*>(&req);
    host::user_unwritable_len = sizeof req;
    EXPECT_EQ(ioctl(SECCOMP_NOTIF_RECV, &req), -EFAULT);
    host::user_unwritable = nullptr;
    host::user_unwritable_len = 0;
    EXPECT_EQ(older.state, SECCOMP_NOTIFY_INIT);
    req = {};
    // This receive could not return if the failed one had kept the semaphore count, so the count
    // was given back along with the state.
    ASSERT_EQ(ioctl(SECCOMP_NOTIF_RECV, &req), 0);
    EXPECT_EQ(req.id, older.id);

    // Both records are on the stack. They must leave the list before the function returns, because
    // TearDown then closes the listener, which goes through the waiting entries.
    list_unlink(&older.list);
    list_unlink(&newer.list);
}

TEST_F(SeccompNotifyTest, ClosingFailsTheWaitersAndLaterCalls)
{
    seccomp_call_data data{};
    seccomp_pending waiting;
    queue(&waiting, &data);
    // Taken now because filter() needs the file, which is about to go. The task's own reference
    // keeps the entry alive.
    seccomp_chain_entry* f = filter();
    fput(file);
    file = nullptr;
    ASSERT_EQ(sys_close(unsigned(fd)), 0);
    fd = -1;
    settle();
    EXPECT_EQ(waiting.state, SECCOMP_NOTIFY_REPLIED);
    // Waiters are woken with an error, as no reply can come any more.
    EXPECT_EQ(waiting.error, -ENOSYS);
    EXPECT_TRUE(completion_done(&waiting.ready));
    EXPECT_EQ(f->notif, nullptr);
    // The file's reference is gone and the task's is left.
    EXPECT_EQ(refcount_read(&f->usage), 1u);
    // The filter's notification action now fails the call.
    EXPECT_EQ(enter(11), -1);
    EXPECT_EQ(result(), -ENOSYS);
}

TEST(SeccompActionsLogged, FormatAndParse)
{
    char text[63];
    seccomp_actions_format(seccomp_actions_logged, text, sizeof text);
    EXPECT_STREQ(text, "kill_process kill_thread trap errno user_notif trace log");
    // Formatting uses a fixed order whatever the input order was. Parsing stops at an empty word,
    // so a double space drops what follows it. Names must match in full, and allow is not an
    // action that can be logged.
    struct row {
        const char* in;
        int want;
        const char* back;
    } rows[] = {
        {"trap errno", 0, "trap errno"},
        {"errno trap", 0, "trap errno"},
        {"user_notif kill_process", 0, "kill_process user_notif"},
        {"trap  errno", 0, "trap"},
        {"", 0, ""},
        {"allow", -EINVAL, nullptr},
        {"trap allow", -EINVAL, nullptr},
        {"trap bogus", -EINVAL, nullptr},
        {"tra", -EINVAL, nullptr},
    };
    for (const row& r : rows) {
        // The marker value shows that a failed parse leaves the mask untouched, even when an
        // earlier word such as "trap" was good.
        u32 mask = 0xdead;
        EXPECT_EQ(seccomp_actions_parse(r.in, &mask), r.want) << r.in;
        if (r.back) {
            seccomp_actions_format(mask, text, sizeof text);
            EXPECT_STREQ(text, r.back) << r.in;
        } else {
            EXPECT_EQ(mask, 0xdeadu) << r.in;
        }
    }
}

}  // namespace
}  // namespace varnu
