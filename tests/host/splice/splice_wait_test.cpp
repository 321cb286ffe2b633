// Splices that really sleep: a splice between a pipe and a file that waits on another task
// (an event counter here: its reads wait for a count, its writes for room below the
// maximum) must not hold the pipe's lock while it waits, so the release of the pipe's other
// end (a task exiting) goes on meanwhile. Into the pipe, what the input gives at last still
// reaches the pipe's waiting reader, and, when others filled the pipe meanwhile, waits for
// room and follows what they wrote. Out of the pipe, the bytes being written stay first in
// line: a reader gets what follows them, and what the output did not take stays.
#include "../sched/wait_fixture.h"

#include <cstring>
#include <string>

#include <uapi/varnu/fcntl.h>
#include <varnu/anon_inodes.h>
#include <varnu/eventfd.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/pipe.h>
#include <varnu/read_write.h>
#include <varnu/splice.h>
#include <varnu/task_work.h>

#include "../fs_context/file_caches.h"

namespace {

using namespace varnu;
using schedtest::test_task;

class SpliceWait : public schedtest::WaitTest {
protected:
    files_table* saved_files = nullptr;
    int efd = -1;
    int fds[2] = {-1, -1};

    void SetUp() override
    {
        WaitTest::SetUp();
        static const bool once = [] {
            if (!ctx_test::fs_core_ready() || init_pipe_fs())
                return false;
            anon_inode_init();
            return true;
        }();
        ASSERT_TRUE(once);
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
        efd = int(sys_eventfd2(0, 0));
        ASSERT_GE(efd, 0);
    }
    void TearDown() override
    {
        exit_task_files(current);
        current->files = saved_files;
        ctx_test::settle_files();
        WaitTest::TearDown();
    }

    void make_pipe(int flags) { ASSERT_EQ(sys_pipe2(fds, flags), 0); }

    // A task of this process: the boot task's descriptors and credentials.
    test_task* task(const char* name, std::function<void()> body)
    {
        test_task* t = spawn(name, std::move(body));
        t->task.files = current->files;
        t->task.cred = t->task.real_cred = current->cred;
        return t;
    }
    test_task* splicer(long* result)
    {
        return task("splicer", [this, result] {
            *result = sys_splice(efd, nullptr, fds[1], nullptr, 4096, 0);
        });
    }
    void count_up(u64 n) { ASSERT_EQ(sys_write(unsigned(efd), reinterpret_cast<const char*>(&n), sizeof n), 8); }
    u64 take_count()
    {
        u64 n = 0;
        EXPECT_EQ(sys_read(unsigned(efd), reinterpret_cast<char*>(&n), sizeof n), 8);
        return n;
    }
    // A counter one below its maximum: any write to it waits for a read.
    void fill_counter() { count_up(~u64(0) - 1); }
    void put_words(std::initializer_list<u64> words)
    {
        for (u64 w : words)
            ASSERT_EQ(sys_write(unsigned(fds[1]), reinterpret_cast<const char*>(&w), sizeof w), 8);
    }
    test_task* drainer(long* result)
    {
        return task("drainer", [this, result] {
            *result = sys_splice(fds[0], nullptr, efd, nullptr, 8, 0);
        });
    }
    // What a non-blocking read of the pipe gives now.
    std::string drain(size_t n)
    {
        std::string out(n, '\0');
        long r = sys_read(unsigned(fds[0]), out.data(), n);
        out.resize(r > 0 ? size_t(r) : 0);
        return out;
    }
};

TEST_F(SpliceWait, ReleaseOfThePipeDoesNotWaitBehindASpliceWaitingForItsInput)
{
    make_pipe(0);
    long spliced = 1;
    test_task* s = splicer(&spliced);
    run();
    ASSERT_TRUE(asleep(s));

    // The reader exits: its last close releases the read end.
    test_task* closer = task("closer", [this] {
        EXPECT_EQ(sys_close(unsigned(fds[0])), 0);
        task_work_run_all();
    });
    run();
    EXPECT_TRUE(closer->finished) << "the release waited for the splice's input";
    EXPECT_TRUE(asleep(s));

    // Killing the splicer ends its wait; nothing had been read.
    send_signal(s);
    run();
    EXPECT_TRUE(s->finished);
    EXPECT_EQ(spliced, -ERESTARTSYS);
    EXPECT_TRUE(closer->finished);
}

TEST_F(SpliceWait, InputThatComesLaterReachesTheWaitingReader)
{
    make_pipe(0);
    long spliced = 1;
    long got = 1;
    u64 value = 0;
    test_task* s = splicer(&spliced);
    test_task* r = task("reader", [this, &got, &value] {
        got = sys_read(unsigned(fds[0]), reinterpret_cast<char*>(&value), sizeof value);
    });
    run();
    ASSERT_TRUE(asleep(s));
    ASSERT_TRUE(asleep(r));
    count_up(42);
    run();
    EXPECT_TRUE(s->finished);
    EXPECT_EQ(spliced, 8);
    EXPECT_TRUE(r->finished);
    EXPECT_EQ(got, 8);
    EXPECT_EQ(value, 42u);
}

TEST_F(SpliceWait, InputWaitsForRoomWhenOthersFilledThePipeMeanwhile)
{
    make_pipe(O_NONBLOCK);
    long spliced = 1;
    test_task* s = splicer(&spliced);
    run();
    ASSERT_TRUE(asleep(s));

    // While the splice waits for its input, another writer fills the pipe.
    std::string page(4096, 'w');
    long wrote = 0;
    while (sys_write(unsigned(fds[1]), page.data(), page.size()) > 0)
        wrote += long(page.size());
    ASSERT_GT(wrote, 0);

    count_up(7);
    run();
    ASSERT_TRUE(asleep(s)) << "the counter's bytes were taken: they wait for room";

    // A reader makes room: the splice's bytes follow the writer's, none lost.
    EXPECT_EQ(drain(4096), page);
    run();
    EXPECT_TRUE(s->finished);
    EXPECT_EQ(spliced, 8);
    std::string rest;
    for (std::string part; !(part = drain(65536)).empty();)
        rest += part;
    ASSERT_EQ(rest.size(), size_t(wrote) - 4096 + 8);
    EXPECT_EQ(rest.substr(0, rest.size() - 8), std::string(rest.size() - 8, 'w'));
    u64 tail;
    std::memcpy(&tail, rest.data() + rest.size() - 8, 8);
    EXPECT_EQ(tail, 7u);
}

TEST_F(SpliceWait, ReleaseOfThePipeDoesNotWaitBehindASpliceWaitingForItsOutput)
{
    make_pipe(0);
    put_words({1});
    fill_counter();
    long spliced = 1;
    test_task* s = drainer(&spliced);
    run();
    ASSERT_TRUE(asleep(s));

    // The writer exits: its last close releases the write end.
    test_task* closer = task("closer", [this] {
        EXPECT_EQ(sys_close(unsigned(fds[1])), 0);
        task_work_run_all();
    });
    run();
    EXPECT_TRUE(closer->finished) << "the release waited for the splice's output";

    // The counter is read: the splice's word goes in, and the pipe is empty and ended.
    EXPECT_EQ(take_count(), ~u64(0) - 1);
    run();
    EXPECT_TRUE(s->finished);
    EXPECT_EQ(spliced, 8);
    EXPECT_EQ(take_count(), 1u);
    EXPECT_EQ(drain(64), "");
    EXPECT_TRUE(closer->finished);
}

TEST_F(SpliceWait, BytesBeingWrittenOutStayFirstAndStayWhenNotTaken)
{
    make_pipe(0);
    put_words({1, 2});  // one buffer of two words
    fill_counter();
    long spliced = 1;
    test_task* s = drainer(&spliced);
    long got = 1;
    u64 word = 0;
    test_task* r = task("reader", [this, &got, &word] {
        got = sys_read(unsigned(fds[0]), reinterpret_cast<char*>(&word), sizeof word);
    });
    run();
    ASSERT_TRUE(asleep(s));
    EXPECT_TRUE(asleep(r)) << "the reader took the word being written out";

    // The splice is killed: nothing was written, and the reader gets the first word.
    send_signal(s);
    run();
    EXPECT_TRUE(s->finished);
    EXPECT_EQ(spliced, -ERESTARTSYS);
    EXPECT_TRUE(r->finished);
    EXPECT_EQ(got, 8);
    EXPECT_EQ(word, 1u);

    // Again with the second word and a reader behind: the splice's write goes first, the
    // reader gets what follows it.
    put_words({3});
    s = drainer(&spliced);
    got = 1;
    r = task("reader", [this, &got, &word] {
        got = sys_read(unsigned(fds[0]), reinterpret_cast<char*>(&word), sizeof word);
    });
    run();
    ASSERT_TRUE(asleep(s));
    EXPECT_TRUE(asleep(r));
    EXPECT_EQ(take_count(), ~u64(0) - 1);
    run();
    EXPECT_TRUE(s->finished);
    EXPECT_EQ(spliced, 8);
    EXPECT_EQ(take_count(), 2u);
    EXPECT_TRUE(r->finished);
    EXPECT_EQ(got, 8);
    EXPECT_EQ(word, 3u);
}

}  // namespace
