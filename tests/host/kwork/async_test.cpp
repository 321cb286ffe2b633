// Asynchronous calls: cookies in order, waits that end once every earlier entry finished,
// domains of their own, the synchronous fallback past the entry limit, and current_is_async.
// The deferred-work queue is drained by a "worker" task, which runs the entries in order.
#include "kwork_fixture.h"
#include <host_hooks.h>

namespace kworktest {
namespace {

// Checks the ordering and waiting rules of asynchronous calls by having each traced entry append a
// one-letter mark to a shared record. A test queues entries from its own body, spawns tasks that
// wait on a cookie, a domain or everything, and uses run() to let those tasks proceed. Queued
// entries stay put until drain() adds a task that works the queue off, so a test can look at the
// state before, during and after their execution. A completion in the record can hold one entry in
// mid-run, and SetUp resets the record because it outlives a single test.
struct call_record {
    std::string trace;
    completion* gate;  // the entry tagged 'b' waits for it
    bool inside_is_async;
};
call_record rec;

void traced_call(void* data, async_cookie_t cookie)
{
    // The data pointer is not an address: tag() packs the letter into its value, so there is
    // nothing to allocate or keep alive.
    char tag = char(reinterpret_cast<uintptr_t>(data));
    rec.trace += tag;
    rec.inside_is_async = current_is_async();
    if (tag == 'b' && rec.gate)
        wait_for_completion(rec.gate);
}

void* tag(char c) { return reinterpret_cast<void*>(uintptr_t(c)); }

class AsyncTest : public KworkTest {
protected:
    void SetUp() override
    {
        KworkTest::SetUp();
        rec.trace.clear();
        rec.gate = nullptr;
        rec.inside_is_async = false;
    }
    void TearDown() override
    {
        // Runs what a test left queued before the base fixture is torn down, so that no entry
        // carries over into the next test.
        workqueue_host_run_pending();
        KworkTest::TearDown();
    }
    // Only spawns the task; the entries start at the next run(). A task is needed because an entry
    // may sleep on its gate.
    void drain() { spawn("worker", [] { workqueue_host_run_pending(); }); }
};

TEST_F(AsyncTest, CookieWaitEndsOnceEarlierEntriesFinishedEvenIfLaterOnesRun)
{
    completion gate;
    init_completion(&gate);
    rec.gate = &gate;
    async_cookie_t a = async_schedule(traced_call, tag('a'));
    async_cookie_t b = async_schedule(traced_call, tag('b'));
    async_cookie_t c = async_schedule(traced_call, tag('c'));
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, b + 1);
    EXPECT_EQ(rec.trace, "") << "nothing runs in the caller";
    EXPECT_FALSE(current_is_async());

    bool before_b = false, before_c = false, full = false;
    spawn("wait-b", [&] {
        // The cookie is an exclusive bound: waiting for b covers a, but neither b itself nor c.
        async_synchronize_cookie(b);
        before_b = true;
    });
    spawn("wait-c", [&] {
        async_synchronize_cookie(c);
        before_c = true;
    });
    spawn("wait-all", [&] {
        async_synchronize_full();
        full = true;
    });
    // Lets the three waiters reach their waits while a is still queued, so none of them may have
    // returned.
    run();
    EXPECT_FALSE(before_b);
    drain();
    run();
    EXPECT_EQ(rec.trace, "ab") << "b is running, waiting for its gate";
    EXPECT_TRUE(before_b) << "everything below b has finished";
    EXPECT_FALSE(before_c);
    EXPECT_FALSE(full);
    EXPECT_TRUE(rec.inside_is_async);
    // With b released, the same worker goes on to c, which ends the two remaining waits.
    complete(&gate);
    run();
    EXPECT_EQ(rec.trace, "abc");
    EXPECT_TRUE(before_c);
    EXPECT_TRUE(full);
}

TEST_F(AsyncTest, AnExclusiveDomainIsWaitedForOnItsOwn)
{
    static ASYNC_DOMAIN_EXCLUSIVE(own);
    (void)async_schedule_domain(traced_call, tag('x'), &own);
    bool full = false, domain = false;
    spawn("wait-all", [&] {
        async_synchronize_full();
        full = true;
    });
    spawn("wait-domain", [&] {
        async_synchronize_full_domain(&own);
        domain = true;
    });
    run();
    EXPECT_TRUE(full) << "an unregistered domain's entries are not on the global list";
    EXPECT_FALSE(domain);
    drain();
    run();
    EXPECT_TRUE(domain);
    EXPECT_EQ(rec.trace, "x");
}

TEST_F(AsyncTest, UnregisteringABusyDomainWarns)
{
    static ASYNC_DOMAIN(busy);
    (void)async_schedule_domain(traced_call, tag('y'), &busy);
    // The entry is still queued here. The domain is marked unregistered in spite of the warning,
    // and the entry still runs later.
    async_unregister_domain(&busy);
    EXPECT_TRUE(printed("WARNING"));
    EXPECT_EQ(busy.registered, 0u);
    drain();
    run();
    EXPECT_EQ(rec.trace, "y");
}

// The data points at the test's local counter, so the queue must be emptied before that test
// returns.
void count_call(void* data, async_cookie_t cookie) { ++*static_cast<int*>(data); }

TEST_F(AsyncTest, PastTheEntryLimitACallRunsInTheCaller)
{
    int ran = 0;
    async_cookie_t last = 0;
    // The indices 0 to 32768 make 32,769 calls; with the synchronous one after the loop, the final
    // count is 32,770.
    for (int i = 0; i < 32769; i++)
        last = async_schedule(count_call, &ran);
    EXPECT_EQ(ran, 0) << "all 32,769 entries are queued";
    async_cookie_t sync = async_schedule(count_call, &ran);
    EXPECT_EQ(ran, 1) << "the next one ran at once";
    EXPECT_EQ(sync, last + 1) << "with a fresh cookie";
    workqueue_host_run_pending();
    EXPECT_EQ(ran, 32770);
}

// Only the asynchronous-call runner counts: another item on the same workqueue's worker, or
// an asynchronous call made synchronously in the caller, is not asynchronous.
bool plain_item_is_async = true;
void plain_item(work_item*) { plain_item_is_async = current_is_async(); }

TEST_F(AsyncTest, AnotherItemOnTheWorkerIsNotAsynchronous)
{
    work_item plain;
    INIT_WORK(&plain, plain_item);
    // Starts as true, so that the false expected at the end also proves that the item ran.
    plain_item_is_async = true;
    ASSERT_TRUE(queue_work(system_unbound_wq, &plain));
    (void)async_schedule(traced_call, tag('p'));
    drain();
    run();
    EXPECT_EQ(rec.trace, "p");
    EXPECT_TRUE(rec.inside_is_async);
    EXPECT_FALSE(plain_item_is_async);
}

}  // namespace
}  // namespace kworktest
