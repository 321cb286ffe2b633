// Readers of /dev/kmsg that really sleep: a reader waiting for records must leave the open
// file to the others sharing it (a non-blocking read answers at once), and of two readers
// woken for one record exactly one gets it while the other waits on.
#include "../sched/wait_fixture.h"

#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <varnu/file.h>
#include <varnu/printk.h>
#include <varnu/syslog.h>

#include "../../../kernel/printk/internal.h"

namespace {

using namespace varnu;
using schedtest::test_task;

class KmsgReaderWait : public schedtest::WaitTest {
protected:
    filp file{};
    bool opened = false;

    void SetUp() override
    {
        WaitTest::SetUp();
        printk_test_reset();
        file.f_flags = O_RDONLY;
        ASSERT_EQ(kmsg_file_ops.open(nullptr, &file), 0);
        opened = true;
    }
    void TearDown() override
    {
        if (opened)
            kmsg_file_ops.release(nullptr, &file);
        printk_test_reset();
        WaitTest::TearDown();
    }

    // A record, and the readers' wake-up that the log's interrupt work would send.
    static void log_and_wake(const char* text)
    {
        printk_emit(0, 6, nullptr, 0, "%s\n", text);
        wake_up_interruptible(&log_wait);
    }

    struct read_result {
        varnu::ssize_t n = 1;
        std::string text;
    };
    test_task* reader(const char* name, read_result* out)
    {
        return spawn(name, [this, out] {
            std::vector<char> buf(256);
            out->n = kmsg_file_ops.read(&file, buf.data(), buf.size(), &file.f_pos);
            if (out->n > 0)
                out->text.assign(buf.data(), size_t(out->n));
        });
    }
};

TEST_F(KmsgReaderWait, NonBlockingReadIsNotHeldUpBehindASleepingReader)
{
    read_result blocked, quick;
    test_task* sleeper = reader("sleeper", &blocked);
    run();
    ASSERT_TRUE(asleep(sleeper));

    // Another holder of the open file makes it non-blocking and reads.
    file.f_flags |= O_NONBLOCK;
    test_task* other = reader("other", &quick);
    run();
    EXPECT_TRUE(other->finished) << "the non-blocking read waited for the sleeper";
    EXPECT_EQ(quick.n, -EAGAIN);

    // The sleeper, woken by a record, finds the file non-blocking now but a record there.
    log_and_wake("late");
    run();
    EXPECT_TRUE(sleeper->finished);
    EXPECT_EQ(blocked.text, "6,0,0,-;late\n");
    EXPECT_TRUE(other->finished);
}

TEST_F(KmsgReaderWait, TwoSleepingReadersOfOneFileShareTheRecords)
{
    read_result a, b;
    test_task* ta = reader("a", &a);
    test_task* tb = reader("b", &b);
    run();
    ASSERT_TRUE(asleep(ta));
    ASSERT_TRUE(asleep(tb));

    log_and_wake("first");
    run();
    // One of them has the record; the other looked again and sleeps on.
    ASSERT_NE(ta->finished, tb->finished);
    read_result& got = ta->finished ? a : b;
    read_result& waiting = ta->finished ? b : a;
    test_task* still = ta->finished ? tb : ta;
    EXPECT_EQ(got.text, "6,0,0,-;first\n");
    EXPECT_TRUE(asleep(still));

    log_and_wake("second");
    run();
    EXPECT_TRUE(still->finished);
    EXPECT_EQ(waiting.text, "6,1,0,-;second\n");
}

TEST_F(KmsgReaderWait, SignalEndsTheWaitWithoutTakingARecord)
{
    read_result r;
    test_task* t = reader("sleeper", &r);
    run();
    ASSERT_TRUE(asleep(t));
    send_signal(t);
    run();
    EXPECT_TRUE(t->finished);
    EXPECT_EQ(r.n, -ERESTARTSYS);
    // The record logged afterwards is still there for the next read.
    printk_emit(0, 6, nullptr, 0, "kept\n");
    file.f_flags |= O_NONBLOCK;
    std::vector<char> buf(64);
    varnu::ssize_t n = kmsg_file_ops.read(&file, buf.data(), buf.size(), &file.f_pos);
    EXPECT_EQ(std::string(buf.data(), size_t(n > 0 ? n : 0)), "6,0,0,-;kept\n");
}

}  // namespace
