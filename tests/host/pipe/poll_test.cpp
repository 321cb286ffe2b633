// select and poll over pipes: the events each end reports in each state, the records and sets
// the calls return, descriptors that are not open, the zero timeout that never queues, the
// registrations (inline and on pages) that a wake-up with a matching key triggers and the
// end of the call removes, and the restart of an interrupted poll.
#include <uapi/varnu/poll.h>
#include <uapi/varnu/stat.h>
#include <varnu/poll.h>
#include <varnu/timekeeping.h>

#include "pipe_fixture.h"

namespace varnu {

namespace {

struct PollTest : pipetest::PipeTest {
    int fds[2] = {-1, -1};

    void SetUp() override
    {
        PipeTest::SetUp();
        ASSERT_EQ(sys_pipe2(fds, O_NONBLOCK), 0);
    }

    // The last put of a closed file runs at the task's return: run it now.
    void close_fd(int fd)
    {
        ASSERT_EQ(sys_close(unsigned(fd)), 0);
        settle();
    }

    void raise_signal()
    {
        sigaddset(&current->pending.signal, SIGUSR1);
        recalc_sigpending();
    }
    // The task's own mask and pending set are restored by the fixture; a test that raises a
    // signal takes it back before the call under test is repeated.
    void drop_signal()
    {
        sigdelset(&current->pending.signal, SIGUSR1);
        recalc_sigpending();
    }
};

bool queue_empty(wait_queue_head* q) { return list_empty(&q->head); }

TEST_F(PollTest, EventsOfEachEndFollowThePipesState)
{
    struct step {
        const char* what;
        int action;  // 0 none, 1 write a byte, 2 close the write end, 3 close the read end
        u16 read_end, write_end;
    };
    const step steps[] = {
        {"empty", 0, 0, POLLOUT | POLLWRNORM},
        {"data", 1, POLLIN | POLLRDNORM, POLLOUT | POLLWRNORM},
        {"no writer", 2, POLLIN | POLLRDNORM | POLLHUP, 0},
    };
    for (const step& s : steps) {
        if (s.action == 1)
            ASSERT_EQ(sys_write(unsigned(fds[1]), "x", 1), 1);
        if (s.action == 2)
            close_fd(fds[1]);
        varnu_pollfd p[2] = {{fds[0], short(0xffff), 0}, {fds[1], short(0xffff), 0}};
        long ready = sys_poll(p, s.action == 2 ? 1 : 2, 0);
        EXPECT_EQ(u16(p[0].revents), s.read_end) << s.what;
        if (s.action != 2)
            EXPECT_EQ(u16(p[1].revents), s.write_end) << s.what;
        EXPECT_EQ(ready, (s.read_end ? 1 : 0) + (s.action != 2 && s.write_end ? 1 : 0)) << s.what;
    }

    // No reader: the write end reports an error.
    int other[2];
    ASSERT_EQ(sys_pipe2(other, O_NONBLOCK), 0);
    close_fd(other[0]);
    varnu_pollfd w = {other[1], POLLOUT, 0};
    EXPECT_EQ(sys_poll(&w, 1, 0), 1);
    EXPECT_EQ(u16(w.revents), POLLOUT | POLLERR);
}

TEST_F(PollTest, RecordsThatNameNoFileAndTheAlwaysReportedEvents)
{
    close_fd(fds[1]);
    varnu_pollfd p[3] = {
        {-1, POLLIN, 0x77},   // skipped: no events, not counted
        {40, POLLIN, 0},      // not open: POLLNVAL, counted
        {fds[0], POLLPRI, 0}, // asked for nothing it has, still hears of the hang-up
    };
    EXPECT_EQ(sys_poll(p, 3, 0), 2);
    EXPECT_EQ(p[0].revents, 0);
    EXPECT_EQ(u16(p[1].revents), POLLNVAL);
    EXPECT_EQ(u16(p[2].revents), POLLHUP);

    // More records than the open-files limit allow.
    rlimit saved = current->signal->rlim[RLIMIT_NOFILE];
    current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 2;
    EXPECT_EQ(sys_poll(p, 3, 0), -EINVAL);
    current->signal->rlim[RLIMIT_NOFILE] = saved;
}

TEST_F(PollTest, ManyRecordsSpanBlocksAndEveryOneIsWrittenBack)
{
    // 31 records fit the first block; the rest take allocated ones.
    std::vector<varnu_pollfd> p(600);
    for (size_t i = 0; i < p.size(); i++)
        p[i] = {i % 2 ? fds[1] : fds[0], short(POLLIN | POLLOUT), short(0x5555)};
    EXPECT_EQ(sys_poll(p.data(), unsigned(p.size()), 0), 300);
    for (size_t i = 0; i < p.size(); i++)
        ASSERT_EQ(u16(p[i].revents), i % 2 ? POLLOUT : 0) << i;
}

TEST_F(PollTest, SelectSetsAndItsErrors)
{
    ASSERT_EQ(sys_write(unsigned(fds[1]), "x", 1), 1);
    u32 rd = (1u << fds[0]) | (1u << fds[1]);
    u32 wr = 1u << fds[1];
    u32 ex = 1u << fds[0];
    timeval32_record tv{0, 0};
    EXPECT_EQ(sys_select(fds[1] + 1, &rd, &wr, &ex, &tv), 2);
    EXPECT_EQ(rd, 1u << fds[0]);  // the write end is never readable
    EXPECT_EQ(wr, 1u << fds[1]);
    EXPECT_EQ(ex, 0u);
    EXPECT_EQ(tv.sec, 0);  // a zero time stays as it was
    EXPECT_EQ(tv.usec, 0);

    u32 bad = 1u << 20;
    tv = {5, 0};
    EXPECT_EQ(sys_select(32, &bad, nullptr, nullptr, &tv), -EBADF);
    EXPECT_EQ(sys_select(-1, nullptr, nullptr, nullptr, &tv), -EINVAL);
    tv = {0, -1};
    EXPECT_EQ(sys_select(1, nullptr, nullptr, nullptr, &tv), -EINVAL);

    // A descriptor beyond n is not looked at, even when its bit is set.
    u32 beyond = (1u << fds[0]) | (1u << 20);
    tv = {0, 0};
    EXPECT_EQ(sys_select(fds[0] + 1, &beyond, nullptr, nullptr, &tv), 1);
    EXPECT_EQ(beyond, 1u << fds[0]);
}

TEST_F(PollTest, RegistrationsAreTriggeredByMatchingWakeUpsAndRemovedAtTheEnd)
{
    // Forty pipes: eighteen registrations inline, the rest on a page.
    constexpr int N = 40;
    filp* ends[N][2];
    for (auto& e : ends)
        ASSERT_EQ(create_pipe_file_pair(e, O_NONBLOCK), 0);

    poll_wait_table table;
    poll_initwait(&table);
    for (auto& e : ends) {
        table.pt._key = EPOLLIN | EPOLLRDNORM;
        EXPECT_EQ(vfs_poll(e[0], &table.pt), 0u);
    }
    EXPECT_EQ(table.inline_index, N_INLINE_POLL_ENTRIES);
    ASSERT_NE(table.table, nullptr);
    EXPECT_EQ(table.error, 0);
    for (auto& e : ends)
        EXPECT_FALSE(queue_empty(&file_to_pipe(e[0])->wait));

    // A read wakes writers only (key POLLOUT): the readers' registrations ignore it.
    s64 pos = 0;
    ASSERT_EQ(kernel_write(ends[N - 1][1], "ab", 2, &pos), 2);  // readers' key: triggers
    EXPECT_EQ(table.triggered, 1);
    table.triggered = 0;
    char c;
    pos = 0;
    ASSERT_EQ(kernel_read(ends[N - 1][0], &c, 1, &pos), 1);  // writers' key only
    EXPECT_EQ(table.triggered, 0);

    poll_freewait(&table);
    for (auto& e : ends) {
        EXPECT_TRUE(queue_empty(&file_to_pipe(e[0])->wait));
        fput(e[0]);
        fput(e[1]);
    }
    // The fixture's leak checks see the registrations' file references and the page return.
}

TEST_F(PollTest, AnInterruptedPollResumesWithItsFirstDeadline)
{
    varnu_pollfd p = {fds[0], POLLIN, 0};
    raise_signal();
    s64 before = s64(ktime_get_ns());
    EXPECT_EQ(sys_poll(&p, 1, 5000), -ERESTART_RESTARTBLOCK);
    syscall_restart* r = &current->restart;
    ASSERT_NE(r->restart_fn, nullptr);
    s64 deadline = s64(s32(r->args[3])) * NSEC_PER_SEC + s64(r->args[4]);
    EXPECT_EQ(r->args[2], 1u);
    EXPECT_GE(deadline, before + 5000 * NSEC_PER_MSEC);
    EXPECT_LE(deadline, s64(ktime_get_ns()) + 5000 * NSEC_PER_MSEC);

    // The restart with data waiting returns at once.
    drop_signal();
    ASSERT_EQ(sys_write(unsigned(fds[1]), "x", 1), 1);
    EXPECT_EQ(r->restart_fn(r), 1);
    EXPECT_EQ(u16(p.revents), POLLIN);

    // Interrupted again, it re-arms itself and keeps the first deadline.
    char c;
    ASSERT_EQ(sys_read(unsigned(fds[0]), &c, 1), 1);
    raise_signal();
    long (*fn)(syscall_restart*) = r->restart_fn;
    r->restart_fn = nullptr;
    EXPECT_EQ(fn(r), -ERESTART_RESTARTBLOCK);
    EXPECT_EQ(r->restart_fn, fn);
    EXPECT_EQ(s64(s32(r->args[3])) * NSEC_PER_SEC + s64(r->args[4]), deadline);
    drop_signal();

    // Without a time-out the record says so.
    raise_signal();
    EXPECT_EQ(sys_poll(&p, 1, -1), -ERESTART_RESTARTBLOCK);
    EXPECT_EQ(r->args[2], 0u);
    drop_signal();
}

TEST_F(PollTest, TimedCallsWriteBackTheTimeLeftUnlessSticky)
{
    varnu_pollfd p = {fds[0], POLLIN, 0};
    timespec64_record ts{7, 0};
    raise_signal();
    // Interrupted: the time left is written and the call restarts (-514) for the handler.
    EXPECT_EQ(sys_ppoll_time64(&p, 1, &ts, nullptr, 0), -ERESTARTNOHAND);
    EXPECT_GE(ts.sec, 6);
    EXPECT_LE(ts.sec, 7);

    unsigned saved = current->personality;
    current->personality |= STICKY_TIMEOUTS;
    timespec32_record old{3, 0};
    EXPECT_EQ(sys_ppoll(&p, 1, &old, nullptr, 0), -EINTR);  // no write-back: no restart
    EXPECT_EQ(old.sec, 3);
    current->personality = saved;
    drop_signal();

    // A temporary mask is put back when the call ends without a signal.
    sigset_t before = current->blocked;
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR2);
    ts = {0, 0};
    EXPECT_EQ(sys_ppoll_time64(&p, 1, &ts, &mask, sizeof mask), 0);
    EXPECT_EQ(memcmp(&current->blocked, &before, sizeof before), 0);
    EXPECT_EQ(sys_ppoll_time64(&p, 1, &ts, &mask, 3), -EINVAL);

    // pselect's sixth argument: the mask pointer and its size.
    unsigned long pair[2] = {reinterpret_cast<unsigned long>(&mask), 3};
    u32 rd = 1u << fds[0];
    EXPECT_EQ(sys_pselect6_time64(fds[0] + 1, &rd, nullptr, nullptr, &ts, pair), -EINVAL);
    pair[1] = sizeof mask;
    ASSERT_EQ(sys_write(unsigned(fds[1]), "x", 1), 1);
    EXPECT_EQ(sys_pselect6_time64(fds[0] + 1, &rd, nullptr, nullptr, &ts, pair), 1);
}

TEST(PollDeadlines, ValidationSaturationAndSlack)
{
    s64 to = -1;
    EXPECT_EQ(set_poll_deadline(&to, -1, 0), -EINVAL);
    EXPECT_EQ(set_poll_deadline(&to, 0, 1000000000), -EINVAL);
    EXPECT_EQ(set_poll_deadline(&to, 0, 0), 0);
    EXPECT_EQ(to, 0);  // "do not wait"
    EXPECT_EQ(set_poll_deadline(&to, 0x7fffffffffffffffll, 0), 0);
    EXPECT_EQ(to, KTIME_MAX);  // never expires
    s64 now = s64(ktime_get_ns());
    ASSERT_EQ(set_poll_deadline(&to, 1, 5), 0);
    EXPECT_GE(to, now + NSEC_PER_SEC + 5);

    // Slack: a thousandth of the time left (a two-hundredth when niced), capped at 100 ms,
    // never below the task's own slack, none for real-time tasks.
    int saved_prio = current->prio, saved_static = current->static_prio;
    u64 saved_slack = current->timer_slack_ns;
    current->timer_slack_ns = 50000;
    current->prio = current->static_prio = 120;
    u64 slack = select_slack(s64(ktime_get_ns()) + 2 * NSEC_PER_SEC);
    EXPECT_LE(slack, 2000000u);
    EXPECT_GT(slack, 1990000u);
    EXPECT_EQ(select_slack(s64(ktime_get_ns()) + 1000 * NSEC_PER_SEC), 100000000u);
    EXPECT_EQ(select_slack(s64(ktime_get_ns()) - 1), 50000u);
    current->static_prio = 130;
    EXPECT_EQ(select_slack(s64(ktime_get_ns()) + 30 * NSEC_PER_SEC), 100000000u);
    current->prio = 50;
    EXPECT_EQ(select_slack(s64(ktime_get_ns()) + 30 * NSEC_PER_SEC), 0u);
    current->prio = saved_prio;
    current->static_prio = saved_static;
    current->timer_slack_ns = saved_slack;
}

}  // namespace
}  // namespace varnu
