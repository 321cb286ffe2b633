// The page lock and the page-bit waits on the running e500: a kernel thread that sleeps for a
// page's lock or for the end of its writeback is woken by an unlock or a writeback end done
// from a timer callback, with interrupts and the real hashed queues in play.
// The suite header first: its `current` is the case record, before the task macro.
#include "../ktest.h"

#include <varnu/completion.h>
#include <varnu/err.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/kthread.h>
#include <varnu/pagemap.h>
#include <varnu/sched.h>
#include <varnu/timer.h>

namespace varnu::ktest {

namespace {

// A generous guard: each step happens at the next tick or scheduling point.
constexpr unsigned long GUARD = 5 * HZ;

struct page_sleeper {
    page* pg;
    bool for_writeback;  // waits for the end of writeback instead of taking the lock
    bool woke_locked;    // the lock was the sleeper's when it woke
    completion done;
    wheel_timer timer;
};

int sleeper_thread(void* data)
{
    auto* s = static_cast<page_sleeper*>(data);
    if (s->for_writeback) {
        wait_on_page_writeback(s->pg);
        s->woke_locked = PageWriteback(s->pg);  // must be clear by now
    } else {
        lock_page(s->pg);
        s->woke_locked = PageLocked(s->pg);
        unlock_page(s->pg);
    }
    complete(&s->done);
    return 0;
}

// Ends the busy state from the timer softirq, as an I/O completion would.
void release_from_timer(wheel_timer* t)
{
    page_sleeper* s = from_timer(t, &page_sleeper::timer);
    if (s->for_writeback) {
        page_flag_clear(s->pg, PG_writeback);
        wake_up_page(s->pg, PG_writeback_bit);
    } else {
        unlock_page(s->pg);
    }
}

// Waits until the thread sleeps on the page (its waiters flag is set); false at the guard.
bool sleeper_queued(page* pg)
{
    for (unsigned long start = jiffies; !PageWaiters(pg);) {
        if (time_after(jiffies, start + GUARD))
            return false;
        schedule_timeout_uninterruptible(1);
    }
    return true;
}

void run_sleeper(bool for_writeback)
{
    static page_sleeper s;
    s.pg = alloc_page(GFP_KERNEL);
    KTEST_EXPECT(s.pg != nullptr);
    if (!s.pg)
        return;
    s.for_writeback = for_writeback;
    s.woke_locked = !for_writeback;
    init_completion(&s.done);
    timer_setup(&s.timer, release_from_timer, 0);
    if (for_writeback)
        page_flag_set(s.pg, PG_writeback);
    else
        KTEST_EXPECT(trylock_page(s.pg));

    task_struct* t = kthread_run(sleeper_thread, &s, "ktest-pagelock");
    KTEST_EXPECT(!IS_ERR(t));
    if (IS_ERR(t))
        return;
    KTEST_EXPECT(sleeper_queued(s.pg));
    KTEST_EXPECT(!completion_done(&s.done));
    mod_timer(&s.timer, jiffies + 1);
    KTEST_EXPECT(wait_for_completion_timeout(&s.done, GUARD) != 0);
    KTEST_EXPECT(s.woke_locked == !for_writeback);
    KTEST_EXPECT(!PageLocked(s.pg));
    KTEST_EXPECT(!PageWaiters(s.pg));
    del_timer_sync(&s.timer);
    put_page(s.pg);
}

void unlock_from_a_timer_wakes_the_locker() { run_sleeper(false); }
void writeback_end_from_a_timer_wakes_the_waiter() { run_sleeper(true); }

}  // namespace

extern const test_case page_lock_cases[] = {
    {"pagecache: an unlock from a timer hands the lock to a sleeping thread", unlock_from_a_timer_wakes_the_locker},
    {"pagecache: a writeback end from a timer wakes a sleeping waiter", writeback_end_from_a_timer_wakes_the_waiter},
};
extern const unsigned page_lock_case_count = ARRAY_SIZE(page_lock_cases);

}  // namespace varnu::ktest
