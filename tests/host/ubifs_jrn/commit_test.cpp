// The commit states: how each request moves them, a commit of a clean file system, a commit
// that fails and the broken state it leaves, a caller that waits for a running commit, and
// the background thread's wake-ups (timer flushes and background commits).
#include "jrn_fixture.h"

#include <varnu/kthread.h>

namespace varnu::ubifstest {
namespace {

struct CommitTest : JrnTest {
    // Lets the other runnable tasks (the background thread) run until they sleep again.
    static void settle()
    {
        for (int i = 0; i < 20; i++)
            yield();
    }
};

enum class request { demand, background, gc };

TEST_F(CommitTest, RequestsMoveTheStates)
{
    struct row {
        request op;
        int from;
        int to;
        int due;  // what ubifs_commit_due_for_gc answers (gc rows only)
    };
    const row rows[] = {
        {request::demand, COMMIT_IDLE, COMMIT_NEEDED, 0},
        {request::demand, COMMIT_BG_WANTED, COMMIT_NEEDED, 0},
        {request::demand, COMMIT_NEEDED, COMMIT_NEEDED, 0},
        {request::demand, COMMIT_BG_RUNNING, COMMIT_RUNNING_NEEDED, 0},
        {request::demand, COMMIT_RUNNING_NEEDED, COMMIT_RUNNING_NEEDED, 0},
        {request::demand, COMMIT_BROKEN, COMMIT_BROKEN, 0},
        {request::background, COMMIT_IDLE, COMMIT_BG_WANTED, 0},
        {request::background, COMMIT_NEEDED, COMMIT_NEEDED, 0},
        {request::background, COMMIT_BG_RUNNING, COMMIT_BG_RUNNING, 0},
        {request::background, COMMIT_BROKEN, COMMIT_BROKEN, 0},
        {request::gc, COMMIT_IDLE, COMMIT_IDLE, 0},
        {request::gc, COMMIT_BG_WANTED, COMMIT_NEEDED, 1},
        {request::gc, COMMIT_NEEDED, COMMIT_NEEDED, 1},
        {request::gc, COMMIT_BG_RUNNING, COMMIT_BG_RUNNING, 0},
        {request::gc, COMMIT_RUNNING_NEEDED, COMMIT_RUNNING_NEEDED, 0},
        {request::gc, COMMIT_BROKEN, COMMIT_BROKEN, 0},
    };
    body([&] {
        for (const row& r : rows) {
            ubifs_fs fs{};
            ubifs_jnl_init_record(&fs);
            fs.cmt_state = r.from;
            int due = 0;
            switch (r.op) {
            case request::demand:
                ubifs_commit_demand(&fs);
                break;
            case request::background:
                ubifs_commit_request_bg(&fs);
                break;
            case request::gc:
                due = ubifs_commit_due_for_gc(&fs);
                break;
            }
            EXPECT_EQ(fs.cmt_state, r.to) << "op " << int(r.op) << " from " << r.from;
            EXPECT_EQ(due, r.due) << "op " << int(r.op) << " from " << r.from;
        }
    });
}

// Nothing dirty: the commit ends at once, writes no master node and leaves the state idle.
TEST_F(CommitTest, CleanFileSystemCommitsNothing)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(mounted(r));
        ubifs_fs& fs = r.fs;
        int mst = fs.master_offs;
        u64 cmt_no = fs.cmt_no;
        fs.cmt_state = COMMIT_NEEDED;
        ASSERT_EQ(ubifs_commit_now(&fs), 0) << log;
        EXPECT_EQ(fs.cmt_state, COMMIT_IDLE);
        EXPECT_EQ(fs.master_offs, mst);
        EXPECT_EQ(fs.cmt_no, cmt_no);
    });
}

// A commit that fails leaves the file system read-only and the state broken for good: later
// commits refuse at once.
TEST_F(CommitTest, FailedCommitBreaksForGood)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(mounted(r));
        ubifs_fs& fs = r.fs;
        fs.ro_error = true;
        EXPECT_EQ(ubifs_commit_now(&fs), -EROFS);
        EXPECT_EQ(fs.cmt_state, COMMIT_BROKEN);
        EXPECT_TRUE(logged("commit failed, error -30"));
        size_t len = log.size();
        EXPECT_EQ(ubifs_commit_now(&fs), -EROFS);
        EXPECT_EQ(log.find("commit failed", len), std::string::npos) << "a broken commit does not run again";
        // A background request no longer changes the state, nor does a demand.
        ubifs_commit_request_bg(&fs);
        ubifs_commit_demand(&fs);
        EXPECT_EQ(fs.cmt_state, COMMIT_BROKEN);
    });
}

// A caller that finds a commit running (a background one turns into a needed one) sleeps until
// the commit ends and then returns without a commit of its own.
TEST_F(CommitTest, CallerWaitsForTheRunningCommit)
{
    jrn_record r;
    body([&] { ASSERT_NO_FATAL_FAILURE(mounted(r)); });
    ASSERT_FALSE(HasFatalFailure());
    ubifs_fs& fs = r.fs;
    fs.cmt_state = COMMIT_BG_RUNNING;
    int mst = fs.master_offs;
    int result = 1;
    schedtest::test_task* waiter = spawn("committer", [&] { result = ubifs_commit_now(&fs); });
    run();
    ASSERT_TRUE(asleep(waiter));
    EXPECT_EQ(fs.cmt_state, COMMIT_RUNNING_NEEDED);

    // The running commit ends.
    spawn("commit end", [&] {
        spin_lock(&fs.commit_state_lock);
        fs.cmt_state = COMMIT_IDLE;
        spin_unlock(&fs.commit_state_lock);
        wake_up_all(&fs.cmt_wq);
    });
    run();
    ASSERT_TRUE(waiter->finished);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(fs.master_offs, mst);
    body([] {});
}

// The thread sleeps until it is kicked; a kick flushes the write-buffers whose timers fired and
// runs a wanted background commit; a stop request ends it with its notices.
TEST_F(CommitTest, BackgroundThreadFlushesAndCommits)
{
    body([&] {
        jrn_record r;
        ASSERT_NO_FATAL_FAILURE(mounted(r));
        ubifs_fs& fs = r.fs;
        snprintf(fs.bg_thread_name, sizeof(fs.bg_thread_name), "ubifs_bgt%d_%d", fs.vol_info.ubi_num, fs.vol_info.vol_id);
        int bud = free_leb(fs, 0);
        ubifs_write_buffer* wbuf = &fs.heads[BASEHD].wbuf;
        // Write units of 64 bytes, so that a few bytes stay in the buffer.
        ubifs_wbuf_release(wbuf);
        fs.max_write_size = 64;
        fs.max_write_bits = 6;
        ASSERT_EQ(ubifs_wbuf_setup(&fs, wbuf), 0);
        ASSERT_EQ(ubifs_log_new_bud(&fs, BASEHD, bud, 0), 0) << log;
        ASSERT_EQ(ubifs_wbuf_set_position(wbuf, bud, 0), 0);
        // 32 bytes of padding (less than a write unit) wait in the base head's write-buffer; its timer is the case's.
        wbuf->timer_off = true;
        ASSERT_GT(wbuf->avail, 32);
        std::vector<u8> pad(32);
        ubifs_fill_padding(&fs, pad.data(), 32);
        mutex_lock(&wbuf->io_mutex);
        ASSERT_EQ(ubifs_wbuf_append(wbuf, pad.data(), 32), 0) << log;
        mutex_unlock(&wbuf->io_mutex);
        ASSERT_EQ(wbuf->used, 32);

        task_struct* t = kthread_run(ubifs_background_thread, &fs, "%s", fs.bg_thread_name);
        ASSERT_FALSE(IS_ERR(t));
        fs.bg_thread = t;
        settle();
        EXPECT_TRUE(logged("background thread \"ubifs_bgt" + std::to_string(fs.vol_info.ubi_num) + "_0\" started, PID"));
        EXPECT_EQ(wbuf->used, 32) << "nothing happens before a kick";

        // The timer's expiry kicks the thread, which flushes that write-buffer.
        ubifs_wbuf_timer_expired(&wbuf->timer);
        settle();
        EXPECT_EQ(wbuf->used, 0);
        EXPECT_EQ(wbuf->offs, 32);
        EXPECT_FALSE(fs.bg_thread_kicked);

        // A background request is taken by the thread; a clean file system commits nothing.
        fs.cmt_state = COMMIT_IDLE;
        ubifs_commit_request_bg(&fs);
        EXPECT_EQ(fs.cmt_state, COMMIT_BG_WANTED);
        EXPECT_TRUE(fs.bg_thread_kicked);
        settle();
        EXPECT_EQ(fs.cmt_state, COMMIT_IDLE);

        EXPECT_EQ(kthread_stop(t), 0);
        fs.bg_thread = nullptr;
        EXPECT_TRUE(logged("background thread \"ubifs_bgt" + std::to_string(fs.vol_info.ubi_num) + "_0\" stops"));
    });
}

}  // namespace
}  // namespace varnu::ubifstest
