// Wait queues: the callback result rules and exclusive budgets, the batched scan and its
// bookmarks, sleepers woken in order with their conditions rechecked, the signal rules of the
// sleep steps, wait_woken, and the queue-freed wake-up.
#include "wait_fixture.h"

#include <string>

namespace schedtest {
namespace {

// A queued entry with a scripted callback result; each call appends the probe's name.
struct probe {
    wait_queue_entry wait;
    char name;
    int result;
    int last_flags;
    unsigned last_mode;
    void* last_key;
    bool irqs_off;
};
std::string called;

int probe_func(wait_queue_entry* e, unsigned mode, int flags, void* key)
{
    probe* p = container_of(e, &probe::wait);
    p->last_flags = flags;
    p->last_mode = mode;
    p->last_key = key;
    p->irqs_off = irqs_disabled();
    called += p->name;
    return p->result;
}

void init_probe(probe* p, char name, int result)
{
    *p = {};
    p->name = name;
    p->result = result;
    p->wait.func = probe_func;
    list_init(&p->wait.entry);
}

class WaitQueueTest : public WaitTest {
protected:
    wait_queue_head q;
    void SetUp() override
    {
        WaitTest::SetUp();
        init_waitqueue_head(&q);
        called.clear();
    }
};

TEST_F(WaitQueueTest, EmptyQueuesAndNullHeadsCallNothing)
{
    __wake_up(&q, TASK_NORMAL, 1, nullptr);
    __wake_up_sync_key(nullptr, TASK_NORMAL, 1, nullptr);
    __wake_up_locked(&q, TASK_NORMAL, 0);
    EXPECT_FALSE(waitqueue_active(&q));
    EXPECT_FALSE(irqs_disabled());
}

// Non-exclusive a and b are added at the front (b ends up first), exclusive x, y, z at the
// back. Each row scripts some results and gives the budget and the expected calls.
struct scan_row {
    int nr_exclusive;
    int x_result;  // x's callback result
    int a_result;
    const char* expect;
};
const scan_row scan_rows[] = {
    {1, 1, 1, "bax"},     // one exclusive: every non-exclusive one, then the first exclusive
    {2, 1, 1, "baxy"},
    {0, 1, 1, "baxyz"},   // 0: no limit
    {1, 0, 1, "baxy"},    // a filtered-out exclusive does not use the budget
    {1, 1, -1, "ba"},     // a negative result stops the scan at once
    {3, 1, 0, "baxyz"},   // non-exclusive results never count
};

TEST_F(WaitQueueTest, ScanFollowsOrderBudgetAndResults)
{
    for (const scan_row& r : scan_rows) {
        SCOPED_TRACE(r.expect);
        init_waitqueue_head(&q);
        called.clear();
        probe a, b, x, y, z;
        init_probe(&a, 'a', r.a_result);
        init_probe(&b, 'b', 1);
        init_probe(&x, 'x', r.x_result);
        init_probe(&y, 'y', 1);
        init_probe(&z, 'z', 1);
        add_wait_queue_exclusive(&q, &x.wait);
        add_wait_queue(&q, &a.wait);
        add_wait_queue_exclusive(&q, &y.wait);
        add_wait_queue(&q, &b.wait);
        add_wait_queue_exclusive(&q, &z.wait);
        EXPECT_EQ(a.wait.flags & WQ_FLAG_EXCLUSIVE, 0u);
        EXPECT_EQ(z.wait.flags & WQ_FLAG_EXCLUSIVE, WQ_FLAG_EXCLUSIVE);

        __wake_up(&q, TASK_NORMAL, r.nr_exclusive, nullptr);
        EXPECT_EQ(called, r.expect);
        EXPECT_TRUE(b.irqs_off);   // callbacks run masked
        EXPECT_FALSE(irqs_disabled());  // and the caller's state comes back
        for (probe* p : {&a, &b, &x, &y, &z})
            remove_wait_queue(&q, &p->wait);
        EXPECT_FALSE(waitqueue_active(&q));
    }
}

TEST_F(WaitQueueTest, SyncHintOnlyForASingleExclusiveWakeUp)
{
    probe p;
    init_probe(&p, 'p', 1);
    add_wait_queue(&q, &p.wait);
    __wake_up_sync_key(&q, TASK_NORMAL, 1, nullptr);
    EXPECT_EQ(p.last_flags, WF_SYNC);
    __wake_up_sync_key(&q, TASK_NORMAL, 2, nullptr);
    EXPECT_EQ(p.last_flags, 0);
    __wake_up(&q, TASK_NORMAL, 1, nullptr);
    EXPECT_EQ(p.last_flags, 0);
    remove_wait_queue(&q, &p.wait);
}

// A queue of one entry is woken without the batched scan: its callback still runs masked,
// with the caller's mode and key, and a bookmark alone there (another scanner's place) is
// never called.
TEST_F(WaitQueueTest, ALoneEntryRunsMaskedWithModeAndKeyAndALoneBookmarkIsSkipped)
{
    probe p;
    init_probe(&p, 'p', 0);
    add_wait_queue_exclusive(&q, &p.wait);
    int token = 0;
    __wake_up(&q, TASK_INTERRUPTIBLE, 1, &token);
    EXPECT_EQ(p.last_mode, unsigned(TASK_INTERRUPTIBLE));
    EXPECT_EQ(p.last_key, &token);
    EXPECT_EQ(p.last_flags, 0);
    __wake_up_sync_key(&q, TASK_UNINTERRUPTIBLE, 1, &p);
    EXPECT_EQ(called, "pp");
    EXPECT_TRUE(p.irqs_off);
    EXPECT_EQ(p.last_mode, unsigned(TASK_UNINTERRUPTIBLE));
    EXPECT_EQ(p.last_key, &p);
    EXPECT_EQ(p.last_flags, WF_SYNC);
    EXPECT_FALSE(irqs_disabled());
    remove_wait_queue(&q, &p.wait);

    probe mark;
    init_probe(&mark, 'm', 1);
    mark.wait.flags = WQ_FLAG_BOOKMARK;
    list_push_back(&mark.wait.entry, &q.head);
    __wake_up(&q, TASK_NORMAL, 1, nullptr);
    __wake_up_sync_key(&q, TASK_NORMAL, 1, nullptr);
    EXPECT_EQ(called, "pp");
    EXPECT_FALSE(irqs_disabled());
    list_unlink_init(&mark.wait.entry);
}

// 200 waiters: a scan that drives its own batching stops after 65 callbacks with the
// bookmark just before the next entry, and resumes there; the full wake-up reaches all.
TEST_F(WaitQueueTest, LongQueuesAreScannedInBatchesOf65)
{
    static probe ps[200];
    for (probe& p : ps) {
        init_probe(&p, '.', 1);
        add_wait_queue_exclusive(&q, &p.wait);
    }
    // Another scanner's bookmark, left mid-queue: skipped, never called.
    wait_queue_entry other = {WQ_FLAG_BOOKMARK, nullptr, nullptr, {}};
    list_push_back(&other.entry, &ps[10].wait.entry);

    wait_queue_entry bookmark = {0, nullptr, nullptr, {}};
    list_init(&bookmark.entry);
    size_t passes[] = {65, 130, 195, 200};
    for (size_t i = 0; i < 4; i++) {
        // nr_exclusive 1 would stop at the first: non-exclusive probes for this part.
        if (i == 0)
            for (probe& p : ps)
                p.wait.flags = 0;
        __wake_up_locked_key_bookmark(&q, TASK_NORMAL, nullptr, &bookmark);
        EXPECT_EQ(called.size(), passes[i]);
        if (i < 3) {
            EXPECT_EQ(bookmark.flags, WQ_FLAG_BOOKMARK);
            EXPECT_EQ(bookmark.entry.next, &ps[passes[i]].wait.entry);
        } else {
            EXPECT_EQ(bookmark.flags, 0u);
            EXPECT_TRUE(wait_entry_unqueued(&bookmark));
        }
    }

    called.clear();
    __wake_up(&q, TASK_NORMAL, 0, nullptr);
    EXPECT_EQ(called.size(), 200u);
    EXPECT_FALSE(irqs_disabled());
    list_unlink_init(&other.entry);
    for (probe& p : ps)
        remove_wait_queue(&q, &p.wait);
}

// Real sleepers: the condition is tested again after each wake-up, exclusive waiters are
// woken one per wake_up in the order they queued, non-exclusive ones all at once.
TEST_F(WaitQueueTest, SleepersAreWokenInOrderAndRecheckTheirCondition)
{
    int tokens = 0;
    bool open = false;
    std::string finished;
    auto take = [&] {
        if (tokens <= 0)
            return false;
        tokens--;
        return true;
    };
    for (char n : {'A', 'B', 'C'})
        spawn("excl", [&, n] {
            EXPECT_EQ(wait_event_interruptible_exclusive(&q, take), 0);
            finished += n;
        });
    test_task* plain = spawn("plain", [&] {
        wait_event(&q, [&] { return open; });
        finished += 'p';
    });
    run();
    ASSERT_EQ(finished, "");
    EXPECT_EQ(plain->task.state, TASK_UNINTERRUPTIBLE);

    wake_up(&q);  // nothing is true yet: the woken ones go back to sleep, still queued; A, the
    run();        // exclusive one woken, queues again at the back, behind B and C
    EXPECT_EQ(finished, "");
    EXPECT_TRUE(asleep(plain));
    EXPECT_TRUE(waitqueue_active(&q));

    tokens = 1;
    open = true;
    wake_up(&q);  // the plain waiter and the first exclusive one
    run();
    EXPECT_EQ(finished, "pB");

    tokens = 2;
    wake_up_all(&q);
    run();
    EXPECT_EQ(finished, "pBCA");
    EXPECT_FALSE(waitqueue_active(&q));
}

TEST_F(WaitQueueTest, SignalsEndInterruptibleWaitsOnly)
{
    bool never = false;
    int interruptible = 1, killable = 1;
    test_task* a = spawn("intr", [&] { interruptible = wait_event_interruptible(&q, [&] { return never; }); });
    test_task* k = spawn("kill", [&] { killable = wait_event_killable(&q, [&] { return never; }); });
    run();
    send_signal(a);
    send_signal(k);  // an ordinary signal: not fatal, the killable sleep goes on
    run();
    EXPECT_EQ(interruptible, -ERESTARTSYS);
    EXPECT_TRUE(a->finished);
    EXPECT_TRUE(asleep(k));
    never = true;
    wake_up_all(&q);
    run();
    EXPECT_EQ(killable, 0);
    EXPECT_FALSE(waitqueue_active(&q));
}

// The sleep steps on the running task itself: queueing once, the empty-before answer, and
// prepare_to_wait_event's signal rule by state.
TEST_F(WaitQueueTest, PrepareStepsQueueOnceAndFollowTheSignalRule)
{
    wait_queue_entry e, f;
    init_wait_entry(&e, 0);
    init_wait_entry(&f, 0);
    EXPECT_EQ(e.private_, current);
    prepare_to_wait(&q, &e, TASK_UNINTERRUPTIBLE);
    prepare_to_wait(&q, &e, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(q.head.next, &e.entry);
    EXPECT_EQ(q.head.prev, &e.entry);  // once only
    EXPECT_EQ(current->state, TASK_UNINTERRUPTIBLE);
    EXPECT_FALSE(prepare_to_wait_exclusive(&q, &f, TASK_UNINTERRUPTIBLE));  // e was there
    EXPECT_FALSE(prepare_to_wait_exclusive(&q, &f, TASK_UNINTERRUPTIBLE));  // already queued
    finish_wait(&q, &e);
    finish_wait(&q, &f);
    EXPECT_EQ(current->state, TASK_RUNNING);
    EXPECT_TRUE(prepare_to_wait_exclusive(&q, &f, TASK_UNINTERRUPTIBLE));
    finish_wait(&q, &f);
    EXPECT_TRUE(wait_entry_unqueued(&f));

    struct row {
        long state;
        long result;
    };
    const row rows[] = {
        {TASK_INTERRUPTIBLE, -ERESTARTSYS},
        {TASK_KILLABLE, 0},  // only a fatal signal ends a killable sleep
        {TASK_UNINTERRUPTIBLE, 0},
    };
    set_tsk_thread_flag(current, _TIF_SIGPENDING);
    for (const row& r : rows) {
        init_wait_entry(&e, 0);
        EXPECT_EQ(prepare_to_wait_event(&q, &e, int(r.state)), r.result) << r.state;
        EXPECT_EQ(waitqueue_active(&q), r.result == 0);
        EXPECT_EQ(current->state, r.result ? TASK_RUNNING : r.state);
        finish_wait(&q, &e);
    }
    clear_tsk_thread_flag(current, _TIF_SIGPENDING);
    EXPECT_FALSE(waitqueue_active(&q));
}

TEST_F(WaitQueueTest, RemovedOrAutoremovedEntriesFinishSafely)
{
    wait_queue_entry e;
    init_wait_entry(&e, 0);
    add_wait_queue(&q, &e);
    remove_wait_queue(&q, &e);
    finish_wait(&q, &e);  // must not unlink it a second time
    EXPECT_FALSE(waitqueue_active(&q));

    prepare_to_wait(&q, &e, TASK_UNINTERRUPTIBLE);
    // A lone autoremoving entry whose wake-up does not wake its task stays queued.
    wake_up_interruptible(&q);
    EXPECT_FALSE(wait_entry_unqueued(&e));
    EXPECT_EQ(current->state, TASK_UNINTERRUPTIBLE);
    wake_up(&q);  // the running task itself: woken, unlinked by the callback
    EXPECT_TRUE(wait_entry_unqueued(&e));
    EXPECT_EQ(current->state, TASK_RUNNING);
    finish_wait(&q, &e);
    EXPECT_FALSE(waitqueue_active(&q));
}

TEST_F(WaitQueueTest, WaitWokenSleepsOnlyWithoutAnEarlierWakeUp)
{
    // Woken before it sleeps: no sleep at all, the flag consumed.
    wait_queue_entry e;
    init_wait_entry(&e, 0);
    e.func = woken_wake_function;
    add_wait_queue(&q, &e);
    current->state = TASK_INTERRUPTIBLE;
    wake_up(&q);
    EXPECT_TRUE(e.flags & WQ_FLAG_WOKEN);
    EXPECT_FALSE(wait_entry_unqueued(&e));  // stays queued
    EXPECT_EQ(wait_woken(&e, TASK_INTERRUPTIBLE, 7), 7);
    EXPECT_EQ(e.flags & WQ_FLAG_WOKEN, 0u);
    EXPECT_EQ(host_timed_sleeps, 0);
    remove_wait_queue(&q, &e);

    // Not woken yet: a timed sleep, ended here by the wake-up before the deadline.
    long left = -1;
    test_task* t = spawn("woken", [&] {
        wait_queue_entry w;
        init_wait_entry(&w, 0);
        w.func = woken_wake_function;
        add_wait_queue(&q, &w);
        left = wait_woken(&w, TASK_INTERRUPTIBLE, 10);
        EXPECT_EQ(w.flags & WQ_FLAG_WOKEN, 0u);
        remove_wait_queue(&q, &w);
    });
    run();
    EXPECT_TRUE(asleep(t));
    EXPECT_EQ(host_timed_sleeps, 1);
    jiffies += 4;
    wake_up(&q);
    run();
    EXPECT_EQ(left, 6);
    EXPECT_TRUE(t->finished);
}

TEST_F(WaitQueueTest, PollFreeWakesEveryoneWithItsKeyAndWarnsOnStayers)
{
    probe p;
    init_probe(&p, 'p', 1);
    void* seen = nullptr;
    p.wait.private_ = &seen;
    p.wait.func = [](wait_queue_entry* e, unsigned, int, void* key) {
        *static_cast<void**>(e->private_) = key;
        return 1;
    };
    add_wait_queue_exclusive(&q, &p.wait);
    wake_up_pollfree_queue(&q);
    EXPECT_EQ(seen, poll_to_key(0x4010));
    EXPECT_TRUE(logged("WARNING"));
    remove_wait_queue(&q, &p.wait);
}

}  // namespace
}  // namespace schedtest
