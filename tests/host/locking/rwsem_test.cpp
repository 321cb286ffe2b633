// Read-write semaphores: the count word through fast and slow paths, reader batches, writer
// hand-off, downgrade and signals; per-CPU rw semaphores and their grace periods.
#include <varnu/percpu-rwsem.h>
#include <varnu/rwsem.h>

#include "lock_fixture.h"

namespace locktest {
namespace {

int count(const rw_semaphore* s) { return atomic_read(&s->count); }
int readers(const rw_semaphore* s) { return int(u32(count(s)) >> RWSEM_READER_SHIFT); }

using RwsemTest = LockTest;

TEST_F(RwsemTest, UncontendedFastPaths)
{
    DECLARE_RWSEM(sem);
    down_read(&sem);
    EXPECT_EQ(down_read_trylock(&sem), 1);
    EXPECT_EQ(count(&sem), 2 * RWSEM_READER_BIAS);
    EXPECT_EQ(down_write_trylock(&sem), 0);
    up_read(&sem);
    up_read(&sem);
    EXPECT_EQ(count(&sem), 0);
    down_write(&sem);
    EXPECT_EQ(count(&sem), RWSEM_WRITER_LOCKED);
    EXPECT_EQ(static_cast<unsigned long>(atomic_read(&sem.owner)), reinterpret_cast<unsigned long>(&init_task));
    EXPECT_EQ(down_read_trylock(&sem), 0);
    EXPECT_EQ(down_write_trylock(&sem), 0);
    up_write(&sem);
    EXPECT_EQ(count(&sem), 0);
    EXPECT_EQ(atomic_read(&sem.owner), 0);
    EXPECT_EQ(down_write_killable(&sem), 0);
    up_write(&sem);
    EXPECT_EQ(down_read_interruptible(&sem), 0);
    EXPECT_EQ(down_read_killable(&sem), 0);
    up_read(&sem);
    up_read(&sem);
    EXPECT_EQ(host_sched.switches, 0);
}

// Readers hold; a writer queues and sets the waiters bit; the last reader out wakes it.
TEST_F(RwsemTest, LastReaderOutWakesTheQueuedWriter)
{
    DECLARE_RWSEM(sem);
    down_read(&sem);
    down_read(&sem);
    bool wrote = false;
    test_task* w = spawn("writer", [&] { down_write(&sem); wrote = true; up_write(&sem); });
    run();
    EXPECT_TRUE(sleeping(w));
    EXPECT_EQ(count(&sem), 2 * RWSEM_READER_BIAS + RWSEM_FLAG_WAITERS);
    // A new reader queues behind the writer: the waiters bit fails its fast path.
    EXPECT_EQ(down_read_trylock(&sem), 0);
    up_read(&sem);
    EXPECT_NE(w->task.state, TASK_RUNNING);  // a reader is still in
    up_read(&sem);
    EXPECT_EQ(w->task.state, TASK_RUNNING);
    run();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(count(&sem), 0);
}

// A reader that finds the queue empty but a writer in sets the waiters bit itself (-254).
// Releasing the write lock with R1 W1 R2 queued admits R1 and R2 together; W1 waits on.
TEST_F(RwsemTest, WriteReleaseAdmitsEveryQueuedReader)
{
    DECLARE_RWSEM(sem);
    down_write(&sem);
    std::vector<const char*> got;
    test_task* r1 = spawn("r1", [&] { down_read(&sem); got.push_back("r1"); });
    run();
    EXPECT_EQ(count(&sem), RWSEM_WRITER_LOCKED + RWSEM_FLAG_WAITERS);
    test_task* w1 = spawn("w1", [&] { down_write(&sem); got.push_back("w1"); up_write(&sem); });
    test_task* r2 = spawn("r2", [&] { down_read(&sem); got.push_back("r2"); });
    run();
    up_write(&sem);
    EXPECT_EQ(readers(&sem), 2);
    EXPECT_EQ(count(&sem) & 0xff, RWSEM_FLAG_WAITERS);
    EXPECT_EQ(r1->task.state, TASK_RUNNING);
    EXPECT_EQ(r2->task.state, TASK_RUNNING);
    EXPECT_NE(w1->task.state, TASK_RUNNING);
    run();
    EXPECT_EQ(got, (std::vector<const char*>{"r1", "r2"}));
    // The readers never release here; let them go, then the writer gets in.
    up_read(&sem);
    up_read(&sem);
    run();
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(count(&sem), 0);
}

TEST_F(RwsemTest, ReadersAreAdmittedAtMost256PerWakeUp)
{
    DECLARE_RWSEM(sem);
    down_write(&sem);
    int in = 0;
    for (int i = 0; i < 300; i++)
        spawn("reader", [&] { down_read(&sem); in++; });
    run();
    up_write(&sem);
    EXPECT_EQ(readers(&sem), 256);
    EXPECT_NE(count(&sem) & RWSEM_FLAG_WAITERS, 0);
    run();
    EXPECT_EQ(in, 256);
    for (int i = 0; i < 256; i++)
        up_read(&sem);  // the last one out admits the rest
    EXPECT_EQ(readers(&sem), 44);
    EXPECT_EQ(count(&sem) & 0xff, 0);
    run();
    EXPECT_EQ(in, 300);
}

// A first-queued writer that keeps losing for more than a jiffy posts a hand-off: from then on
// newcomers queue, and the writer takes the lock as soon as the holders leave.
TEST_F(RwsemTest, StarvedWriterDemandsHandOff)
{
    DECLARE_RWSEM(sem);
    down_read(&sem);
    bool wrote = false, late_read = false;
    test_task* w = spawn("writer", [&] { down_write(&sem); wrote = true; up_write(&sem); });
    run();
    jiffies += 2;
    wake_up_process(&w->task);  // woken early: the lock is still read-held
    run();
    EXPECT_TRUE(sleeping(w));
    EXPECT_EQ(count(&sem), RWSEM_READER_BIAS + RWSEM_FLAG_WAITERS + RWSEM_FLAG_HANDOFF);
    EXPECT_EQ(down_read_trylock(&sem), 0);
    EXPECT_EQ(down_write_trylock(&sem), 0);
    test_task* r = spawn("late", [&] { down_read(&sem); late_read = true; up_read(&sem); });
    run();
    EXPECT_TRUE(sleeping(r));
    up_read(&sem);
    run();
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(late_read);
    EXPECT_EQ(count(&sem), 0);
}

// Within the first jiffy an early wake-up posts nothing.
TEST_F(RwsemTest, NoHandOffBeforeTheWriterHasWaitedAJiffy)
{
    DECLARE_RWSEM(sem);
    down_read(&sem);
    test_task* w = spawn("writer", [&] { down_write(&sem); up_write(&sem); });
    run();
    wake_up_process(&w->task);
    run();
    EXPECT_EQ(count(&sem), RWSEM_READER_BIAS + RWSEM_FLAG_WAITERS);
    EXPECT_EQ(down_read_trylock(&sem), 0);  // the waiters bit alone fails a trylock
    up_read(&sem);
    run();
    EXPECT_TRUE(w->finished);
}

TEST_F(RwsemTest, DowngradeAdmitsQueuedReadersButNotWriters)
{
    DECLARE_RWSEM(sem);
    down_write(&sem);
    int readers_in = 0;
    bool wrote = false;
    spawn("r1", [&] { down_read(&sem); readers_in++; up_read(&sem); });
    test_task* w = spawn("w", [&] { down_write(&sem); wrote = true; up_write(&sem); });
    spawn("r2", [&] { down_read(&sem); readers_in++; up_read(&sem); });
    run();
    downgrade_write(&sem);
    EXPECT_EQ(static_cast<unsigned long>(atomic_read(&sem.owner)),
              reinterpret_cast<unsigned long>(&init_task) | RWSEM_READER_OWNED);
    EXPECT_EQ(readers(&sem), 3);
    run();
    EXPECT_EQ(readers_in, 2);
    EXPECT_FALSE(wrote);
    EXPECT_TRUE(sleeping(w));
    up_read(&sem);
    run();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(count(&sem), 0);
}

TEST_F(RwsemTest, InterruptedReaderLeavesAndClearsTheFlags)
{
    DECLARE_RWSEM(sem);
    down_write(&sem);
    int ret = 1, kill_ret = 1;
    test_task* r = spawn("reader", [&] { ret = down_read_interruptible(&sem); });
    run();
    signal(r);
    run();
    EXPECT_EQ(ret, -EINTR);
    EXPECT_EQ(count(&sem), RWSEM_WRITER_LOCKED);
    EXPECT_TRUE(list_empty(&sem.wait_list));
    // A killable reader is not ended by an ordinary signal.
    test_task* k = spawn("killable", [&] { kill_ret = down_read_killable(&sem); up_read(&sem); });
    run();
    signal(k);
    run();
    EXPECT_TRUE(sleeping(k));
    up_write(&sem);
    run();
    EXPECT_EQ(kill_ret, 0);
    EXPECT_EQ(count(&sem), 0);
}

// ---- per-CPU rw semaphores ----

using PercpuRwsemTest = LockTest;

TEST_F(PercpuRwsemTest, ReadersUseTheCounterUntilAWriterComes)
{
    percpu_rwsem sem;
    ASSERT_EQ(percpu_init_rwsem(&sem), 0);
    percpu_down_read(&sem);
    EXPECT_EQ(*sem.reader_count, 1u);
    EXPECT_EQ(count(&sem.inner), 0);  // the fast path touched only the counter

    bool wrote = false;
    test_task* w = spawn("writer", [&] { percpu_down_write(&sem); wrote = true; percpu_up_write(&sem); });
    run();
    // The writer is in the inner lock, waiting for the reader to drain.
    EXPECT_TRUE(sleeping(w));
    EXPECT_EQ(sem.readers_blocked, 1u);
    EXPECT_EQ(sem.writer_slot, &w->task);
    EXPECT_EQ(percpu_down_read_trylock(&sem), 0);
    EXPECT_EQ(*sem.reader_count, 1u);
    percpu_up_read(&sem);  // slow path while a writer is around: wakes it
    run();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(sem.readers_blocked, 0u);
    // Readers take the slow path until the exit's grace period has passed.
    EXPECT_EQ(sem.sync.phase, RCU_SYNC_EXITING);
    rcu_barrier();  // lets the exit's callback run
    EXPECT_EQ(sem.sync.phase, RCU_SYNC_IDLE);
    EXPECT_EQ(percpu_down_read_trylock(&sem), 1);
    percpu_up_read(&sem);
    EXPECT_EQ(*sem.reader_count, 0u);
    percpu_free_rwsem(&sem);
    EXPECT_EQ(sem.reader_count, nullptr);
    percpu_free_rwsem(&sem);  // twice is harmless
}

// A writer arriving before readers returned to the fast path needs no new grace period: the
// pending exit callback stays pending, and it finds the writer when it runs.
TEST_F(PercpuRwsemTest, SecondWriterReusesTheGracePeriod)
{
    percpu_rwsem sem;
    ASSERT_EQ(percpu_init_rwsem(&sem), 0);
    percpu_down_write(&sem);
    EXPECT_EQ(sem.sync.phase, RCU_SYNC_PASSED);
    percpu_up_write(&sem);
    EXPECT_EQ(sem.sync.phase, RCU_SYNC_EXITING);
    percpu_down_write(&sem);
    EXPECT_EQ(sem.sync.phase, RCU_SYNC_EXITING);  // a grace period here would have moved it
    EXPECT_EQ(sem.sync.writers, 1u);
    rcu_barrier();
    EXPECT_EQ(sem.sync.phase, RCU_SYNC_PASSED);
    percpu_up_write(&sem);
    // Leaving within the exit period replays it once more.
    percpu_down_write(&sem);
    percpu_up_write(&sem);
    EXPECT_EQ(sem.sync.phase, RCU_SYNC_REPLAY);
    percpu_free_rwsem(&sem);
    EXPECT_EQ(sem.sync.phase, RCU_SYNC_IDLE);
    EXPECT_FALSE(logged("WARNING"));
}

// A reader that comes while a writer holds the lock sleeps on the inner lock and gets in
// after the writer leaves.
TEST_F(PercpuRwsemTest, SlowPathReaderWaitsForTheWriter)
{
    percpu_rwsem sem;
    ASSERT_EQ(percpu_init_rwsem(&sem), 0);
    percpu_down_write(&sem);
    bool read = false;
    test_task* r = spawn("reader", [&] { percpu_down_read(&sem); read = true; percpu_up_read(&sem); });
    run();
    EXPECT_TRUE(sleeping(r));
    EXPECT_EQ(*sem.reader_count, 0u);
    percpu_up_write(&sem);
    run();
    EXPECT_TRUE(read);
    EXPECT_EQ(*sem.reader_count, 0u);
    percpu_free_rwsem(&sem);
}

}  // namespace
}  // namespace locktest
