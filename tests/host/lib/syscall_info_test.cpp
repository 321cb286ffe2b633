// System-call snapshots from saved user registers.
#include <gtest/gtest.h>

#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/syscall_info.h>

#include <asm/ptrace.h>

namespace {

using namespace varnu;

exception_regs syscall_regs(unsigned long trap)
{
    exception_regs r = {};
    r.gpr[0] = 4;       // the call
    r.gpr[1] = 0x7fff0000;
    r.orig_r3 = 3;      // r3 at entry; r3 itself may already hold a result
    r.gpr[3] = 0xdead;
    for (int i = 4; i <= 8; i++)
        r.gpr[i] = 10 + i;
    r.nip = 0x10000400;
    r.trap = trap;
    return r;
}

TEST(SyscallInfo, ReadsTheCallAndItsArgumentsFromASystemCallEntry)
{
    char stack[16];
    task_struct t = {};
    t.stack = stack;
    refcount_set(&t.stack_refcount, 1);
    exception_regs r = syscall_regs(0xc01);  // system call, partial frame
    t.thread.user_regs = &r;
    syscall_snapshot s;
    ASSERT_EQ(syscall_info_collect(&t, &s), 0);
    EXPECT_EQ(s.nr, 4);
    EXPECT_EQ(s.sp, 0x7fff0000u);
    EXPECT_EQ(s.instruction_pointer, 0x10000400u);
    const u64 args[6] = {3, 14, 15, 16, 17, 18};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(s.args[i], args[i]) << i;
}

TEST(SyscallInfo, OtherEntriesAndMissingRegisters)
{
    char stack[16];
    task_struct t = {};
    t.stack = stack;
    refcount_set(&t.stack_refcount, 1);
    exception_regs r = syscall_regs(0x901);  // a decrementer interrupt, not a call
    t.thread.user_regs = &r;
    syscall_snapshot s;
    ASSERT_EQ(syscall_info_collect(&t, &s), 0);
    EXPECT_EQ(s.nr, -1);
    for (u64 a : s.args)
        EXPECT_EQ(a, 0u);

    t.thread.user_regs = nullptr;
    EXPECT_EQ(syscall_info_collect(&t, &s), -EAGAIN);

    // The stack reference taken for the snapshot is given back.
    EXPECT_EQ(refcount_read(&t.stack_refcount), 1u);

    // An exiting task is "not in a call", with everything cleared: one whose stack is gone,
    // and one whose last stack reference was already dropped (the stack is being freed).
    t.thread.user_regs = &r;
    for (bool gone : {true, false}) {
        SCOPED_TRACE(gone ? "no stack" : "stack count zero");
        t.stack = gone ? nullptr : stack;
        refcount_set(&t.stack_refcount, gone ? 1 : 0);
        s.sp = 1;
        ASSERT_EQ(syscall_info_collect(&t, &s), 0);
        EXPECT_EQ(s.nr, -1);
        EXPECT_EQ(s.sp, 0u);
    }
}

TEST(SyscallInfo, AnotherTaskMustBeOffTheProcessor)
{
    char stack[16];
    task_struct t = {};
    t.stack = stack;
    refcount_set(&t.stack_refcount, 1);
    exception_regs r = syscall_regs(0xc00);
    t.thread.user_regs = &r;
    syscall_snapshot s;
    t.state = 0;
    EXPECT_EQ(task_syscall_info(&t, &s), -EAGAIN);
    t.state = 1;
    ASSERT_EQ(task_syscall_info(&t, &s), 0);
    EXPECT_EQ(s.nr, 4);
    t.thread.user_regs = nullptr;
    EXPECT_EQ(task_syscall_info(&t, &s), -EAGAIN);
}

}  // namespace
