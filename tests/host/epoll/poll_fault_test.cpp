// select and poll with result memory that cannot be written (a read-only mapping): the
// fault is reported before any file is polled, so no poll operation's events are consumed
// and then lost behind -EFAULT.
#include <uapi/varnu/poll.h>
#include <host_uaccess.h>
#include <varnu/anon_inodes.h>
#include <varnu/poll.h>

#include "../pipe/pipe_fixture.h"

namespace varnu {

namespace {

int polls_seen;

// A file that is always readable and counts the polls it answers.
unsigned counting_poll(filp* file, poll_table* wait)
{
    polls_seen++;
    return EPOLLIN | EPOLLRDNORM;
}
const file_operations counting_ops = {.poll = counting_poll};

struct PollFaultTest : pipetest::PipeTest {
    int fd = -1;

    static void SetUpTestSuite()
    {
        PipeTest::SetUpTestSuite();
        anon_inode_init();
    }
    void SetUp() override
    {
        PipeTest::SetUp();
        polls_seen = 0;
        fd = anon_inode_getfd("[counting]", &counting_ops, nullptr, O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        host::user_unwritable = nullptr;
        host::user_unwritable_len = 0;
        PipeTest::TearDown();
    }
    template <typename T>
    static void read_only(const T* p, size_t n = sizeof(T))
    {
        host::user_unwritable = reinterpret_cast<const char*>(p);
        host::user_unwritable_len = n;
    }
};

TEST_F(PollFaultTest, PollRecordsThatCannotTakeTheResultFailBeforeAnyPoll)
{
    varnu_pollfd recs[40];  // more than the first block holds
    for (auto& r : recs)
        r = {fd, POLLIN, 0};
    read_only(&recs[35]);
    EXPECT_EQ(sys_poll(recs, 40, 0), -EFAULT);
    EXPECT_EQ(polls_seen, 0);

    read_only(recs, 0);
    EXPECT_EQ(sys_poll(recs, 40, 0), 40);
    EXPECT_EQ(polls_seen, 40);
    EXPECT_EQ(u16(recs[35].revents), POLLIN);
}

TEST_F(PollFaultTest, SelectSetsThatCannotTakeTheResultFailBeforeAnyPoll)
{
    struct row {
        const char* what;
        int which;  // the read-only set: 0 read, 1 write, 2 exceptions
    };
    for (const row& r : {row{"read set", 0}, row{"write set", 1}, row{"exception set", 2}}) {
        polls_seen = 0;
        u32 sets[3] = {1u << fd, 1u << fd, 1u << fd};
        read_only(&sets[r.which]);
        timeval32_record tv{0, 0};
        EXPECT_EQ(sys_select(fd + 1, &sets[0], &sets[1], &sets[2], &tv), -EFAULT) << r.what;
        EXPECT_EQ(polls_seen, 0) << r.what;
        EXPECT_EQ(sets[r.which], 1u << fd) << r.what;  // untouched
    }
    read_only(static_cast<u32*>(nullptr), 0);
    u32 in = 1u << fd;
    timeval32_record tv{0, 0};
    EXPECT_EQ(sys_select(fd + 1, &in, nullptr, nullptr, &tv), 1);
    EXPECT_EQ(polls_seen, 1);
}

}  // namespace

}  // namespace varnu
