// The checks that refuse a clone before anything is allocated: clone3's record, the clone flag
// combinations, and the "threads-max" setting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <host_uaccess.h>
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/fork.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/sysctl.h>

namespace varnu {
namespace {

// One row for clone3_args_copy: `size` is the length passed as its last argument, the u64 fields
// are copied into a clone_args, and `expect` is the return value.
struct record_case {
    const char* name;
    size_t size;
    u64 flags;
    u64 exit_signal;
    u64 stack;
    u64 stack_size;
    bool tail_dirty;  // a non-zero byte after the first 64
    int expect;
};

// The sizes sit on the edges: 63 is one byte short of the 64 required, 4097 is one past a
// 4096-byte page, and 80 leaves a 16-byte tail, which is accepted only when it is all zero.
const record_case record_cases[] = {
    {"plain fork", 64, 0, 17, 0, 0, false, 0},
    {"too short", 63, 0, 17, 0, 0, false, -EINVAL},
    {"larger than a page", 4097, 0, 17, 0, 0, false, -E2BIG},
    {"zero tail accepted", 80, 0, 17, 0, 0, false, 0},
    {"non-zero tail", 80, 0, 17, 0, 0, true, -E2BIG},
    {"detached", 64, CLONE_DETACHED, 17, 0, 0, false, -EINVAL},
    {"signal in the flags", 64, 17, 0, 0, 0, false, -EINVAL},
    {"upper flag half", 64, 1ULL << 32, 17, 0, 0, false, -EINVAL},
    {"exit signal above 64", 64, 0, 65, 0, 0, false, -EINVAL},
    {"exit signal beyond a byte", 64, 0, 0x111, 0, 0, false, -EINVAL},
    {"thread with exit signal", 64, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, 17, 0, 0, false, -EINVAL},
    {"parent with exit signal", 64, CLONE_PARENT, 17, 0, 0, false, -EINVAL},
    {"thread without exit signal", 64, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, 0, 0, 0, false, 0},
    {"stack without size", 64, 0, 17, 0x10000, 0, false, -EINVAL},
    {"size without stack", 64, 0, 17, 0, 0x1000, false, -EINVAL},
    {"stack beyond the user limit", 64, 0, 17, 0x10000, 1ULL << 63, false, -EINVAL},
    {"stack in range", 64, 0, 17, 0x10000, 0x1000, false, 0},
};

// Each row is laid out as raw bytes in a buffer standing in for user memory, so the size passed
// can differ from sizeof(clone_args).
TEST(Clone3Record, TableOfRecords)
{
    for (const record_case& c : record_cases) {
        SCOPED_TRACE(c.name);
        // Must hold the largest size in the table, 4097, and start zeroed so that a tail is clean
        // unless a row dirties it.
        alignas(8) unsigned char buf[4200] = {};
        clone_args a = {};
        a.flags = c.flags;
        a.exit_signal = c.exit_signal;
        a.stack = c.stack;
        a.stack_size = c.stack_size;
        a.tls = 0x1234;
        memcpy(buf, &a, sizeof(a));
        // Index 70 lies in the tail (bytes 64 to 79) of an 80-byte record, so a row that sets this
        // needs a size above 70.
        if (c.tail_dirty)
            buf[70] = 1;
        clone_request req;
        // The filler keeps a field that the copy forgot to set from passing as an expected 0.
        memset(&req, 0xa5, sizeof(req));
        EXPECT_EQ(clone3_args_copy(&req, reinterpret_cast<clone_args*>(buf), c.size), c.expect);
        // The request is compared only for accepted rows. "stack in range" must give 0x10000 +
        // 0x1000 = 0x11000, and a row without a stack must give 0.
        if (c.expect == 0) {
            EXPECT_EQ(req.flags, c.flags);
            EXPECT_EQ(req.exit_signal, int(c.exit_signal));
            // Stacks grow down: the child starts at the top of its range.
            EXPECT_EQ(req.stack, c.stack ? c.stack + c.stack_size : 0);
            EXPECT_EQ(req.tls, 0x1234ul);
        }
    }
}

TEST(Clone3Record, FaultsAreReported)
{
    alignas(8) unsigned char buf[128] = {};
    clone_request req;
    // A fault on the first 64 bytes.
    host::user_unreadable = reinterpret_cast<const char*>(buf) + 8;
    // The length stays 8 for both halves of the test: first bytes 8 to 15 are unreadable, then
    // bytes 72 to 79.
    host::user_unreadable_len = 8;
    EXPECT_EQ(clone3_args_copy(&req, reinterpret_cast<clone_args*>(buf), 64), -EFAULT);
    // A fault while checking the tail.
    host::user_unreadable = reinterpret_cast<const char*>(buf) + 72;
    // The size of 96 makes the tail span bytes 64 to 95, which takes in the unreadable ones. The
    // buffer is all zero, so a non-zero tail cannot be what refuses the record.
    EXPECT_EQ(clone3_args_copy(&req, reinterpret_cast<clone_args*>(buf), 96), -EFAULT);
    // These are globals, so a window left set would outlive this test and its buffer.
    host::user_unreadable = nullptr;
    host::user_unreadable_len = 0;
}

// Combinations refused before anything is allocated: the task count and the allocator see
// no change.
TEST(CloneFlags, RefusedCombinationsAllocateNothing)
{
    // The last three thread rows with CLONE_SIGHAND also carry CLONE_VM, so they get past the rule
    // that "thread without handlers" tests and reach their own.
    struct {
        const char* name;
        u64 flags;
    } cases[] = {
        {"new mount namespace sharing fs", CLONE_NEWNS | CLONE_FS},
        {"new user namespace sharing fs", CLONE_NEWUSER | CLONE_FS},
        {"thread without handlers", CLONE_THREAD | CLONE_VM},
        {"handlers without memory", CLONE_SIGHAND},
        {"thread in a new pid namespace", CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_NEWPID},
        {"thread in a new user namespace", CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_NEWUSER},
        {"pidfd for a thread", CLONE_PIDFD | CLONE_THREAD | CLONE_SIGHAND | CLONE_VM},
        {"pidfd detached", CLONE_PIDFD | CLONE_DETACHED},
    };
    int threads = thread_count;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything but the flags is zero, which leaves the flags as the reason for a refusal.
        clone_request req = {};
        req.flags = c.flags;
        task_struct* p = copy_task_for_fork(&req, 0);
        ASSERT_TRUE(IS_ERR(p));
        EXPECT_EQ(PTR_ERR(p), -EINVAL);
        EXPECT_EQ(thread_count, threads);
    }
    // clone itself refuses a pidfd stored where the parent tid goes.
    EXPECT_EQ(sys_clone(CLONE_PIDFD | CLONE_PARENT_SETTID | 17, 0, nullptr, 0, nullptr), -EINVAL);

    // An init of a pid namespace may not hand its children to its own parent.
    u32 saved = current->signal->flags;
    current->signal->flags |= SIGNAL_UNKILLABLE;
    clone_request req = {};
    req.flags = CLONE_PARENT;
    task_struct* p = copy_task_for_fork(&req, 0);
    // Restored before the assertions, because a failing ASSERT_TRUE returns at once and would
    // leave the current task marked.
    current->signal->flags = saved;
    ASSERT_TRUE(IS_ERR(p));
    EXPECT_EQ(PTR_ERR(p), -EINVAL);
}

// The accepted range is 1 to 0x3fffffff, tried at both ends and one step outside each; a refused
// value must leave the limit as it was.
TEST(ThreadsMax, AcceptsOnlyItsRange)
{
    int saved = thread_limit;
    EXPECT_EQ(threads_max_set(0), -EINVAL);
    EXPECT_EQ(threads_max_set(0x40000000), -EINVAL);
    EXPECT_EQ(thread_limit, saved);
    EXPECT_EQ(threads_max_set(1), 0);
    EXPECT_EQ(thread_limit, 1);
    EXPECT_EQ(threads_max_set(0x3fffffff), 0);
    EXPECT_EQ(thread_limit, 0x3fffffff);
    thread_limit = saved;
}

TEST(ThreadsMax, TheSysctlShowsAndSetsTheLimit)
{
    int saved = thread_limit;
    // The entry holds no pointer to thread_limit, so the handler has to reach the variable itself.
    sysctl_table t = {"threads-max", nullptr, sizeof(int), 0644, nullptr, threads_max_sysctl,
                      nullptr, nullptr, nullptr};
    // Takes the text by value to give the handler a writable buffer, and starts each write at
    // position 0. The second handler argument is 1 to write and 0 to read.
    auto write = [&t](std::string text) {
        size_t len = text.size();
        s64 pos = 0;
        return t.proc_handler(&t, 1, text.data(), &len, &pos);
    };
    EXPECT_EQ(write("5000\n"), 0);
    EXPECT_EQ(thread_limit, 5000);
    EXPECT_EQ(write("0"), -EINVAL);
    EXPECT_EQ(thread_limit, 5000);
    char out[16] = {};
    // Goes in as the room available, 16, and comes back as the bytes produced, 5 for "5000\n".
    size_t len = sizeof(out);
    s64 pos = 0;
    EXPECT_EQ(t.proc_handler(&t, 0, out, &len, &pos), 0);
    EXPECT_EQ(std::string(out, len), "5000\n");
    thread_limit = saved;
}

}  // namespace
}  // namespace varnu
