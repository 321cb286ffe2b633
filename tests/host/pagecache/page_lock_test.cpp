// The page lock and the page-bit waits with tasks that really sleep: who is woken by an
// unlock or the end of writeback, what shared hashed queues do to the waiters flag, the
// killable waits, the fault path's lock-or-retry, and lookups that meet a page truncated
// while they slept for its lock.
#include "pagecache_fixture.h"

#include <varnu/errno.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_region.h>
#include <varnu/signal.h>

namespace pctest {
namespace {

using locktest::test_task;

class PageLockTest : public PageCacheTest {
protected:
    static void kill(test_task* t)
    {
        sigaddset(&t->task.pending.signal, SIGKILL);
        __atomic_fetch_or(&t->task.thread_flags, _TIF_SIGPENDING, __ATOMIC_SEQ_CST);
        wake_up_state(&t->task, TASK_WAKEKILL | TASK_INTERRUPTIBLE);
    }
    // A sleeper's task is on the queue of page p (queued, not yet woken).
    static bool queued_on(page* p, const test_task* t)
    {
        for (wait_queue_entry* w : list_entries(&page_waitqueue(p)->head, &wait_queue_entry::entry))
            if (w->private_ == &t->task)
                return true;
        return false;
    }
};

TEST_F(PageLockTest, UnlockHandsTheLockToOneLockerAtATime)
{
    page* p = new_page();
    ASSERT_TRUE(trylock_page(p));
    std::vector<int> order;
    test_task* t[2];
    for (int i = 0; i < 2; i++)
        t[i] = spawn("locker", [&, i] {
            lock_page(p);
            order.push_back(i);
            current->state = TASK_UNINTERRUPTIBLE;  // holds the lock until woken
            schedule();
            unlock_page(p);
        });
    run();
    ASSERT_TRUE(sleeping(t[0]) && sleeping(t[1]));
    EXPECT_TRUE(PageWaiters(p));

    unlock_page(p);
    // Exclusive waits: only the first locker was woken.
    EXPECT_EQ(t[0]->task.state, TASK_RUNNING);
    EXPECT_NE(t[1]->task.state, TASK_RUNNING);
    run();
    EXPECT_EQ(order, std::vector<int>{0});
    EXPECT_TRUE(PageLocked(p));
    EXPECT_TRUE(PageWaiters(p));  // the second locker still sleeps

    wake_up_process(&t[0]->task);
    run();  // the first unlocks; the second takes the lock
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    wake_up_process(&t[1]->task);
    run();
    EXPECT_TRUE(t[0]->finished && t[1]->finished);
    EXPECT_FALSE(PageLocked(p));
    EXPECT_FALSE(PageWaiters(p));
    EXPECT_FALSE(waitqueue_active(page_waitqueue(p)));
    put_page(p);
}

TEST_F(PageLockTest, EndOfWritebackWakesEveryWaiter)
{
    page* p = new_page();
    p->flags |= PG_writeback;
    int done = 0;
    test_task* t[3];
    for (auto& x : t)
        x = spawn("waiter", [&] {
            wait_on_page_writeback(p);
            done++;
        });
    run();
    EXPECT_EQ(done, 0);
    p->flags &= ~PG_writeback;
    wake_up_page(p, PG_writeback_bit);
    run();
    EXPECT_EQ(done, 3);
    EXPECT_FALSE(PageWaiters(p));
    put_page(p);
}

// Sleepers of another page on the same hashed queue: an unlock wakes only its own page's,
// and the other page keeps its waiters flag.
TEST_F(PageLockTest, SharedQueueWakesOnlyThePagesOwnSleepers)
{
    std::vector<page*> pool;
    page* a = nullptr;
    page* b = nullptr;
    while (!b && pool.size() < 600) {
        page* p = new_page();
        for (page* q : pool)
            if (page_waitqueue(q) == page_waitqueue(p)) {
                a = q;
                b = p;
            }
        pool.push_back(p);
    }
    ASSERT_TRUE(a && b) << "no two pages share a queue";
    ASSERT_TRUE(trylock_page(a));
    ASSERT_TRUE(trylock_page(b));
    bool got_a = false, got_b = false;
    test_task* ta = spawn("a", [&] { lock_page(a); got_a = true; unlock_page(a); });
    test_task* tb = spawn("b", [&] { lock_page(b); got_b = true; unlock_page(b); });
    run();

    unlock_page(a);
    EXPECT_EQ(ta->task.state, TASK_RUNNING);
    EXPECT_TRUE(sleeping(tb));
    EXPECT_TRUE(PageWaiters(b));
    run();
    EXPECT_TRUE(got_a);
    EXPECT_FALSE(got_b);
    // a's last unlock found only b's sleeper on the queue: a's flag goes, b's stays.
    EXPECT_FALSE(PageWaiters(a));
    EXPECT_TRUE(PageWaiters(b));

    unlock_page(b);
    run();
    EXPECT_TRUE(got_b);
    EXPECT_FALSE(PageWaiters(b));
    for (page* p : pool)
        put_page(p);
}

// A walk that finds the bit set again stops at the first sleeper of the page, waking no one.
TEST_F(PageLockTest, WakeStopsWhenTheLockWasTakenAgain)
{
    page* p = new_page();
    ASSERT_TRUE(trylock_page(p));
    bool got = false;
    test_task* t = spawn("locker", [&] { lock_page(p); got = true; unlock_page(p); });
    run();
    ASSERT_TRUE(sleeping(t));
    // Still locked: as if an unlock had been followed at once by another task's trylock.
    wake_up_page_bit(p, PG_locked_bit);
    EXPECT_TRUE(sleeping(t));
    EXPECT_TRUE(queued_on(p, t));
    EXPECT_TRUE(PageWaiters(p));  // the sleeper matched: the flag stays
    unlock_page(p);
    run();
    EXPECT_TRUE(got);
    put_page(p);
}

// A caller-built entry joins the page's queue and is called with the page and bit woken.
TEST_F(PageLockTest, CallerBuiltEntrySeesTheWakeUpsKey)
{
    static wait_page_key seen;
    seen = {};
    page* p = new_page();
    wait_queue_entry w;
    w.flags = 0;
    w.private_ = nullptr;
    w.func = [](wait_queue_entry* e, unsigned, int, void* key) {
        seen = *static_cast<wait_page_key*>(key);
        list_unlink_init(&e->entry);
        return 1;
    };
    list_init(&w.entry);
    ASSERT_TRUE(trylock_page(p));
    add_page_wait_queue(p, &w);
    EXPECT_TRUE(PageWaiters(p));
    unlock_page(p);
    EXPECT_EQ(seen.page_, p);
    EXPECT_EQ(seen.bit_nr, PG_locked_bit);
    EXPECT_TRUE(wait_entry_unqueued(&w));
    // The entry never claimed the page (page_match stayed 0): the flag goes.
    EXPECT_FALSE(PageWaiters(p));
    put_page(p);
}

TEST_F(PageLockTest, KillableWaitsEndOnlyForAFatalSignal)
{
    page* p = new_page();
    ASSERT_TRUE(trylock_page(p));
    int lock_result = 1, bit_result = 1;
    test_task* locker = spawn("locker", [&] { lock_result = lock_page_killable(p); });
    test_task* waiter = spawn("waiter", [&] { bit_result = wait_on_page_locked_killable(p); });
    run();
    signal(locker);  // a signal that is not SIGKILL: both keep sleeping
    signal(waiter);
    run();
    EXPECT_TRUE(sleeping(locker) && sleeping(waiter));
    kill(locker);
    kill(waiter);
    run();
    EXPECT_EQ(lock_result, -EINTR);
    EXPECT_EQ(bit_result, -EINTR);
    EXPECT_TRUE(PageLocked(p));  // still the test's
    EXPECT_FALSE(queued_on(p, locker) || queued_on(p, waiter));
    unlock_page(p);
    put_page(p);
}

TEST_F(PageLockTest, PutAndWaitDropsTheReferenceBeforeSleeping)
{
    page* p = new_page();
    get_page(p);  // the waiter's
    ASSERT_TRUE(trylock_page(p));
    bool back = false;
    test_task* t = spawn("waiter", [&] { put_and_wait_on_page_locked(p); back = true; });
    run();
    ASSERT_TRUE(sleeping(t));
    EXPECT_EQ(page_count(p), 1);
    unlock_page(p);
    run();
    EXPECT_TRUE(back);
    put_page(p);
}

// The fault path's lock: what comes back and whether the mmap lock is still held.
TEST_F(PageLockTest, LockOrRetryFollowsTheFaultFlags)
{
    struct {
        const char* what;
        unsigned flags;
        bool killed;
        int result;
        bool mmap_held;  // after the call
        bool locked;     // the caller holds the page lock after the call
    } cases[] = {
        {"retry without waiting", FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT, false, 0, true, false},
        {"retry after waiting", FAULT_FLAG_ALLOW_RETRY, false, 0, false, false},
        {"no retry", 0, false, 1, true, true},
        {"killable, no retry", FAULT_FLAG_KILLABLE, false, 1, true, true},
        {"killable, killed", FAULT_FLAG_KILLABLE, true, 0, false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        page* p = new_page();
        mm_struct mm{};
        init_rwsem(&mm.mmap_sem);
        ASSERT_TRUE(trylock_page(p));
        int result = -1;
        bool held = false, locked = false;
        test_task* t = spawn("fault", [&] {
            down_read(&mm.mmap_sem);
            result = __lock_page_or_retry(p, &mm, c.flags);
            held = rwsem_is_locked(&mm.mmap_sem);
            locked = result == 1 && PageLocked(p);
            if (held)
                up_read(&mm.mmap_sem);
            if (locked)
                unlock_page(p);
        });
        run();
        if (!t->finished) {
            if (c.killed)
                kill(t);
            else
                unlock_page(p);
            run();
        }
        ASSERT_TRUE(t->finished);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(held, c.mmap_held);
        EXPECT_EQ(locked, c.locked);
        if (PageLocked(p))
            unlock_page(p);
        put_page(p);
    }
}

// A locking lookup that slept while the page was truncated looks again and finds nothing,
// or the page that took the index meanwhile.
TEST_F(PageLockTest, LockingLookupRetriesAfterTruncation)
{
    page* p = cached(4);
    ASSERT_TRUE(trylock_page(p));
    void* got[2] = {p, p};
    test_task* t1 = spawn("page", [&] { got[0] = find_lock_page(mapping, 4); });
    test_task* t2 = spawn("entry", [&] { got[1] = find_lock_entry(mapping, 4); });
    run();
    ASSERT_TRUE(sleeping(t1) && sleeping(t2));
    get_page(p);
    delete_from_page_cache(p);
    unlock_page(p);
    run();
    ASSERT_TRUE(t1->finished && t2->finished);
    EXPECT_EQ(got[0], nullptr);
    EXPECT_EQ(got[1], nullptr);

    // Truncated and a new page cached at the index before the sleeper ran again.
    ASSERT_TRUE(trylock_page(p));
    ClearPageUptodate(p);
    ASSERT_EQ(add_to_page_cache_locked(p, mapping, 4, GFP_KERNEL), 0);
    page* found = nullptr;
    test_task* t3 = spawn("page", [&] { found = find_lock_page(mapping, 4); });
    run();
    ASSERT_TRUE(sleeping(t3));
    delete_from_page_cache(p);
    page* fresh = cached(4);
    unlock_page(p);
    run();
    ASSERT_TRUE(t3->finished);
    EXPECT_EQ(found, fresh);
    EXPECT_TRUE(PageLocked(fresh));
    unlock_page(fresh);
    put_page(fresh);
    put_page(p);
}

}  // namespace
}  // namespace pctest
