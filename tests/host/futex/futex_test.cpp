// Futex operations over host memory standing for user memory: the calls' argument checks,
// the wake order and masks, requeue and wake-op over queued entries of fixture tasks, the
// robust-list walk, and the PI word rules that need no blocking.
#include <gtest/gtest.h>

#include <vector>

#include <host_sched.h>
#include <host_uaccess.h>
#include <varnu/futex.h>
#include <varnu/pid.h>
#include <varnu/sched.h>
#include <uapi/varnu/stat.h>

#include "../../../kernel/futex_internal.h"

namespace varnu {
namespace {

// A sleeper that never runs: a task record in the running state (so the wake-up is a no-op)
// and its queue entry, linked into the bucket by hand as the wait path would.
struct fake_sleeper {
    task_struct task{};
    futex_waiter q{};
};

struct FutexTest : ::testing::Test {
    std::vector<std::unique_ptr<fake_sleeper>> sleepers;
    // The calling thread: a task with a thread id of its own in the initial namespace.
    pid self_pid{};
    task_struct self{};

    void SetUp() override
    {
        futex_setup_boot();
        self_pid.numbers[0] = {4000, &init_pid_ns};
        self.thread_pid = &self_pid;
        self.normal_prio = 120;
        refcount_set(&self.usage, 1);
        futex_task_init(&self);
        host_current_task = &self;
    }
    void TearDown() override
    {
        for (auto& s : sleepers)
            if (s->q.lock_ptr)
                futex_unqueue(&s->q);
        sleepers.clear();
        EXPECT_TRUE(list_empty(&self.owned_pi_records));
        futex_task_free(&self);
        host_current_task = &init_task;
        futex_setup_boot();
    }

    fake_sleeper* sleep_on(u32* uaddr, int prio, u32 bitset = FUTEX_BITSET_MATCH_ANY)
    {
        auto s = std::make_unique<fake_sleeper>();
        refcount_set(&s->task.usage, 1);
        s->task.state = TASK_RUNNING;
        futex_waiter_init(&s->q, bitset);
        EXPECT_EQ(futex_make_key(uaddr, false, &s->q.key, futex_access::read), 0);
        futex_hash_bucket* hb = futex_hash(&s->q.key);
        plist_node_init(&s->q.list, prio);
        plist_insert_node(&s->q.list, &hb->chain);
        s->q.task = &s->task;
        s->q.lock_ptr = hb;
        sleepers.push_back(std::move(s));
        return sleepers.back().get();
    }
    static bool woken(const fake_sleeper* s) { return s->q.lock_ptr == nullptr; }
    static bool waits_on(const fake_sleeper* s, u32* uaddr)
    {
        futex_ident k{};
        EXPECT_EQ(futex_make_key(uaddr, false, &k, futex_access::read), 0);
        return s->q.lock_ptr && futex_ident_match(&s->q.key, &k);
    }
};

long call(u32* uaddr, int op, u32 val, const timespec64_record* ts = nullptr, u32* uaddr2 = nullptr,
          u32 val3 = 0)
{
    return futex_time64_syscall(uaddr, op, val, ts, uaddr2, val3);
}

TEST_F(FutexTest, CallsRefuseBadArgumentsBeforeSleeping)
{
    alignas(8) u32 words[2] = {5, 0};
    u32* w = &words[0];
    u32* misaligned = reinterpret_cast<u32*>(reinterpret_cast<char*>(w) + 2);
    u32* beyond = reinterpret_cast<u32*>((host::HOST_USER_ADDR_LIMIT + 1) & ~3UL);
    timespec64_record ns_too_big{0, 1000000000};
    timespec64_record negative{-1, 0};
    struct row {
        const char* what;
        u32* uaddr;
        int op;
        u32 val;
        const timespec64_record* ts;
        u32 val3;
        long want;
    } rows[] = {
        {"fd command", w, FUTEX_FD, 0, nullptr, 0, -ENOSYS},
        {"unknown command", w, 13 | FUTEX_PRIVATE_FLAG, 0, nullptr, 0, -ENOSYS},
        {"real-time clock on a plain wait", w, FUTEX_WAIT | FUTEX_CLOCK_REALTIME, 5, nullptr, 0, -ENOSYS},
        {"stale value", w, FUTEX_WAIT_PRIVATE, 4, nullptr, 0, -EAGAIN},
        {"misaligned wait", misaligned, FUTEX_WAIT_PRIVATE, 5, nullptr, 0, -EINVAL},
        {"misaligned wake", misaligned, FUTEX_WAKE_PRIVATE, 1, nullptr, 0, -EINVAL},
        {"beyond the user limit", beyond, FUTEX_WAKE_PRIVATE, 1, nullptr, 0, -EFAULT},
        {"zero wait mask", w, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 5, nullptr, 0, -EINVAL},
        {"zero wake mask", w, FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG, 1, nullptr, 0, -EINVAL},
        {"a billion nanoseconds", w, FUTEX_WAIT_PRIVATE, 5, &ns_too_big, 0, -EINVAL},
        {"negative seconds", w, FUTEX_WAIT_PRIVATE, 5, &negative, 0, -EINVAL},
        {"wake with nobody waiting", w, FUTEX_WAKE_PRIVATE, 1, nullptr, 0, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(call(r.uaddr, r.op, r.val, r.ts, nullptr, r.val3), r.want) << r.what;

    // A timeout that cannot be read is a fault, found before the value check.
    timespec64_record ts{0, 1};
    host::fault_window fw(&ts, sizeof(ts));
    EXPECT_EQ(call(w, FUTEX_WAIT_PRIVATE, 4, &ts), -EFAULT);
}

TEST_F(FutexTest, WakeTakesRealTimeSleepersFirstThenArrivalOrder)
{
    alignas(4) u32 word = 0;
    fake_sleeper* a = sleep_on(&word, 100);
    fake_sleeper* b = sleep_on(&word, 100);
    fake_sleeper* rt = sleep_on(&word, 10);
    EXPECT_EQ(call(&word, FUTEX_WAKE_PRIVATE, 1), 1);
    EXPECT_TRUE(woken(rt));
    EXPECT_FALSE(woken(a) || woken(b));
    // An nr_wake of 0 still wakes the first match.
    EXPECT_EQ(call(&word, FUTEX_WAKE_PRIVATE, 0), 1);
    EXPECT_TRUE(woken(a));
    EXPECT_FALSE(woken(b));
    EXPECT_EQ(refcount_read(&a->task.usage), 1u) << "the wake-up gave its task reference back";
}

TEST_F(FutexTest, WakeBitsetWakesOnlyMatchingMasksAndOnlyItsKey)
{
    alignas(8) u32 words[2] = {0, 0};
    fake_sleeper* bit0 = sleep_on(&words[0], 100, 0x1);
    fake_sleeper* bit1 = sleep_on(&words[0], 100, 0x2);
    fake_sleeper* both = sleep_on(&words[0], 100, 0x3);
    fake_sleeper* other = sleep_on(&words[1], 100, 0x1);
    EXPECT_EQ(call(&words[0], FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG, 10, nullptr, nullptr, 0x1), 2);
    EXPECT_TRUE(woken(bit0));
    EXPECT_TRUE(woken(both));
    EXPECT_FALSE(woken(bit1));
    EXPECT_FALSE(woken(other));
}

TEST_F(FutexTest, PlainWakeRefusesPiWaiters)
{
    alignas(4) u32 word = 0;
    fake_sleeper* plain = sleep_on(&word, 100);
    fake_sleeper* pi = sleep_on(&word, 100);
    rt_mutex_waiter rtw{};
    pi->q.rt_waiter = &rtw;
    EXPECT_EQ(call(&word, FUTEX_WAKE_PRIVATE, 5), -EINVAL);
    EXPECT_TRUE(woken(plain)) << "waiters before the PI one are still woken";
    EXPECT_FALSE(woken(pi));
    pi->q.rt_waiter = nullptr;
}

TEST_F(FutexTest, RequeueWakesThenMovesWithinTheLimits)
{
    alignas(8) u32 words[2] = {7, 0};
    u32* a = &words[0];
    u32* b = &words[1];
    fake_sleeper* s[5];
    for (auto& p : s)
        p = sleep_on(a, 100);

    // A stale compare value moves nobody.
    EXPECT_EQ(call(a, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, 1, reinterpret_cast<timespec64_record*>(2), b, 6),
              -EAGAIN);
    for (auto& p : s)
        EXPECT_TRUE(waits_on(p, a));
    EXPECT_EQ(call(a, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, u32(-1), reinterpret_cast<timespec64_record*>(2), b, 7),
              -EINVAL);

    EXPECT_EQ(call(a, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, 1, reinterpret_cast<timespec64_record*>(2), b, 7), 3);
    EXPECT_TRUE(woken(s[0]));
    EXPECT_TRUE(waits_on(s[1], b));
    EXPECT_TRUE(waits_on(s[2], b));
    EXPECT_TRUE(waits_on(s[3], a));
    EXPECT_TRUE(waits_on(s[4], a));
    // The moved entries are found under their new key.
    EXPECT_EQ(call(b, FUTEX_WAKE_PRIVATE, 5), 2);
}

TEST_F(FutexTest, WakeOpAppliesTheOperationAndWakesByTheComparison)
{
    struct row {
        const char* what;
        u32 operand;
        u32 word2_before;
        long want;          // result of the call
        u32 word2_after;
        bool woke2;         // the waiter of the second word
    } rows[] = {
        {"add, old 0 not greater than 0", u32(FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0)), 0, 1, 1, false},
        {"add, old 1 greater than 0", u32(FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0)), 1, 2, 2, true},
        {"set with a signed compare", u32(FUTEX_OP(FUTEX_OP_SET, 5, FUTEX_OP_CMP_LT, 0)), u32(-3), 2, 5, true},
        {"or, equal", u32(FUTEX_OP(FUTEX_OP_OR, 0x10, FUTEX_OP_CMP_EQ, 3)), 3, 2, 0x13, true},
        {"and-not, not equal", u32(FUTEX_OP(FUTEX_OP_ANDN, 1, FUTEX_OP_CMP_NE, 3)), 3, 1, 2, false},
        {"xor, greater or equal", u32(FUTEX_OP(FUTEX_OP_XOR, 0xff, FUTEX_OP_CMP_GE, 4)), 4, 2, 0xfb, true},
        {"shift by 40 uses 8", u32(FUTEX_OP(FUTEX_OP_SET | FUTEX_OP_OPARG_SHIFT, 40, FUTEX_OP_CMP_LE, 0)), 0, 2, 0x100, true},
        {"comparison 6 applies the op but wakes nobody", u32(FUTEX_OP(FUTEX_OP_ADD, 1, 6, 0)), 0, -ENOSYS, 1, false},
        {"op 5 touches nothing", u32(FUTEX_OP(5, 1, FUTEX_OP_CMP_EQ, 0)), 0, -ENOSYS, 0, false},
    };
    for (const row& r : rows) {
        alignas(8) u32 words[2] = {0, r.word2_before};
        fake_sleeper* w1 = sleep_on(&words[0], 100);
        fake_sleeper* w2 = sleep_on(&words[1], 100);
        EXPECT_EQ(call(&words[0], FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, reinterpret_cast<timespec64_record*>(1),
                       &words[1], r.operand),
                  r.want)
            << r.what;
        EXPECT_EQ(words[1], r.word2_after) << r.what;
        EXPECT_EQ(woken(w1), r.want >= 0) << r.what;
        EXPECT_EQ(woken(w2), r.woke2) << r.what;
        for (auto& s : sleepers)
            if (s->q.lock_ptr)
                futex_unqueue(&s->q);
        sleepers.clear();
    }
}

// A dying owner's robust list in host memory: entries of {next, word}, the word one pointer
// after the entry.
struct robust_fixture {
    struct entry {
        robust_list link;
        u32 word;
    };
    robust_list_head head{};
    std::vector<entry> entries;
    pid owner_pid{};
    task_struct owner{};

    explicit robust_fixture(size_t n) : entries(n)
    {
        owner_pid.numbers[0] = {4321, &init_pid_ns};
        owner.thread_pid = &owner_pid;
        for (size_t i = 0; i < n; i++)
            entries[i].link.next = i + 1 < n ? &entries[i + 1].link : &head.list;
        head.list.next = n ? &entries[0].link : &head.list;
        head.futex_offset = long(offsetof(entry, word));
        owner.robust_list = &head;
    }
    u32 tid() const { return 4321; }
};

TEST_F(FutexTest, RobustWalkMarksTheDeadOwnersWords)
{
    robust_fixture f(4);
    f.entries[0].word = f.tid() | FUTEX_WAITERS;
    f.entries[1].word = f.tid();
    f.entries[2].word = 99;  // another owner's
    f.entries[3].word = f.tid();
    // The pending entry is handled once, after the walk, even though it is also listed.
    f.head.list_op_pending = &f.entries[3].link;
    futex_exit_robust_walk(&f.owner);
    EXPECT_EQ(f.entries[0].word, FUTEX_WAITERS | FUTEX_OWNER_DIED);
    EXPECT_EQ(f.entries[1].word, FUTEX_OWNER_DIED);
    EXPECT_EQ(f.entries[2].word, 99u);
    EXPECT_EQ(f.entries[3].word, FUTEX_OWNER_DIED);
}

TEST_F(FutexTest, RobustWalkStopsAfterTheLimit)
{
    // 3000 entries: the first 2048 are handled, the rest left alone.
    robust_fixture f(3000);
    for (auto& e : f.entries)
        e.word = f.tid();
    futex_exit_robust_walk(&f.owner);
    EXPECT_EQ(f.entries[2047].word, FUTEX_OWNER_DIED);
    EXPECT_EQ(f.entries[2048].word, f.tid());

    // A ring that never comes back to the head ends too, after as many entries.
    robust_fixture ring(3);
    ring.entries[2].link.next = &ring.entries[0].link;
    for (auto& e : ring.entries)
        e.word = ring.tid();
    futex_exit_robust_walk(&ring.owner);
    for (auto& e : ring.entries)
        EXPECT_EQ(e.word, FUTEX_OWNER_DIED);

    // A fault reading an entry's link ends the walk after that entry.
    robust_fixture cut(3);
    for (auto& e : cut.entries)
        e.word = cut.tid();
    {
        host::fault_window fw(&cut.entries[1].link, sizeof(cut.entries[1].link));
        futex_exit_robust_walk(&cut.owner);
    }
    EXPECT_EQ(cut.entries[0].word, FUTEX_OWNER_DIED);
    EXPECT_EQ(cut.entries[2].word, cut.tid());
}

TEST_F(FutexTest, SetRobustListTakesOnlyTheHeadSize)
{
    robust_list_head head{};
    EXPECT_EQ(set_robust_list_syscall(&head, 16), -EINVAL);
    EXPECT_EQ(current->robust_list, nullptr);
    EXPECT_EQ(set_robust_list_syscall(&head, sizeof(head)), 0);
    robust_list_head* got = nullptr;
    size_t len = 0;
    EXPECT_EQ(get_robust_list_syscall(0, &got, &len), 0);
    EXPECT_EQ(got, &head);
    EXPECT_EQ(len, 12u * sizeof(long) / 4);
}

TEST_F(FutexTest, PiWordRulesWithoutBlocking)
{
    u32 self = u32(task_pid_vnr(current));
    alignas(4) u32 word = 0;
    // A free word becomes the caller's without sleeping.
    EXPECT_EQ(call(&word, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0), 0);
    EXPECT_EQ(word, self);
    EXPECT_EQ(call(&word, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0), -EDEADLK);
    EXPECT_EQ(call(&word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0), 0);
    EXPECT_EQ(word, 0u);

    // Another owner's word: unlocking is refused and the word stays.
    word = 31000;
    EXPECT_EQ(call(&word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0), -EPERM);
    EXPECT_EQ(word, 31000u);
    // An owner id naming no task: -ESRCH, the waiters bit set on the way stays harmlessly.
    EXPECT_EQ(call(&word, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0), -ESRCH);
    EXPECT_EQ(word & FUTEX_TID_MASK, 31000u);
    EXPECT_EQ(call(&word, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE_FLAG, 0), -ESRCH);
}

}  // namespace
}  // namespace varnu
