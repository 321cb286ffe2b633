// Epoll over pipes and event files: the control call's errors, level, edge and one-shot
// reporting, the always-reported hang-up and error, nested instances and their loop and
// depth checks, the reverse-path limit, the watch limit, faults while storing events (which
// lose nothing), the release of watched files and of instances, the wait's argument checks
// and signal handling, and the "tfd:" lines of fdinfo.
#include <uapi/varnu/eventpoll.h>
#include <uapi/varnu/poll.h>
#include <host_uaccess.h>
#include <varnu/anon_inodes.h>
#include <varnu/eventfd.h>
#include <varnu/eventpoll.h>
#include <varnu/poll.h>
#include <varnu/seq_file.h>
#include <varnu/cred.h>
#include <varnu/super.h>
#include <varnu/user_record.h>

#include <string>

#include "../pipe/pipe_fixture.h"

namespace varnu {

namespace {

struct EpollTest : pipetest::PipeTest {
    unsigned long saved_max_watches = 0;
    int p[2] = {-1, -1};  // a non-blocking pipe: read end, write end

    static void SetUpTestSuite()
    {
        PipeTest::SetUpTestSuite();
        anon_inode_init();
        ASSERT_EQ(eventpoll_init(), 0);
    }

    void SetUp() override
    {
        PipeTest::SetUp();
        saved_max_watches = max_user_watches;
        max_user_watches = 1ul << 20;
        ASSERT_EQ(sys_pipe2(p, O_NONBLOCK), 0);
    }

    void TearDown() override
    {
        max_user_watches = saved_max_watches;
        host::user_unmapped = nullptr;
        host::user_unmapped_len = 0;
        PipeTest::TearDown();
    }

    static int create()
    {
        int fd = int(sys_epoll_create1(0));
        EXPECT_GE(fd, 0);
        return fd;
    }
    static long ctl(int ep, int op, int fd, u32 events = EPOLLIN, u64 data = 0)
    {
        epoll_event ev{events, 0, data};
        return sys_epoll_ctl(ep, op, fd, &ev);
    }
    static long add(int ep, int fd, u32 events = EPOLLIN, u64 data = 0)
    {
        return ctl(ep, EPOLL_CTL_ADD, fd, events, data);
    }
    // One wait with timeout 0: the events reported, as (events, data) pairs.
    static std::vector<std::pair<u32, u64>> ready(int ep, int max = 8)
    {
        std::vector<epoll_event> evs(static_cast<size_t>(max));
        long n = sys_epoll_wait(ep, evs.data(), max, 0);
        EXPECT_GE(n, 0);
        std::vector<std::pair<u32, u64>> out;
        for (long i = 0; i < n; i++)
            out.emplace_back(evs[size_t(i)].events, evs[size_t(i)].data);
        return out;
    }
    void put(int fd, const char* s = "x") { ASSERT_EQ(sys_write(unsigned(fd), s, strlen(s)), long(strlen(s))); }
    void drain(int fd)
    {
        char buf[64];
        while (sys_read(unsigned(fd), buf, sizeof buf) > 0) {
        }
    }
    void close_fd(int fd)
    {
        ASSERT_EQ(sys_close(unsigned(fd)), 0);
        settle();
    }
    static std::string fdinfo(int fd)
    {
        filp* f = fget(unsigned(fd));
        EXPECT_NE(f, nullptr);
        std::string text(4096, '\0');
        seq_file m{};
        m.buf = text.data();
        m.size = text.size();
        f->f_op->show_fdinfo(&m, f);
        text.resize(m.count);
        fput(f);
        return text;
    }
};

using Events = std::vector<std::pair<u32, u64>>;

TEST_F(EpollTest, CreationAndControlErrors)
{
    EXPECT_EQ(sys_epoll_create1(0x1), -EINVAL);
    EXPECT_EQ(sys_epoll_create(0), -EINVAL);
    EXPECT_EQ(sys_epoll_create(-5), -EINVAL);
    int ep = int(sys_epoll_create(1));
    ASSERT_GE(ep, 0);
    int other = create();
    int cloexec = int(sys_epoll_create1(EPOLL_CLOEXEC));
    ASSERT_GE(cloexec, 0);
    EXPECT_TRUE(get_close_on_exec(unsigned(cloexec)));
    EXPECT_FALSE(get_close_on_exec(unsigned(ep)));

    // A file whose operations have no poll cannot be watched.
    static const file_operations no_poll_ops = {};
    int plain = anon_inode_getfd("[plain]", &no_poll_ops, nullptr, O_RDWR);
    ASSERT_GE(plain, 0);

    struct row {
        const char* what;
        int epfd, op, fd;
        u32 events;
        long expect;
    };
    const row rows[] = {
        {"epoll fd not open", 60, EPOLL_CTL_ADD, p[0], EPOLLIN, -EBADF},
        {"target not open", ep, EPOLL_CTL_ADD, 61, EPOLLIN, -EBADF},
        {"target without poll", ep, EPOLL_CTL_ADD, plain, EPOLLIN, -EPERM},
        {"first fd not an instance", p[0], EPOLL_CTL_ADD, p[1], EPOLLIN, -EINVAL},
        {"instance watching itself", ep, EPOLL_CTL_ADD, ep, EPOLLIN, -EINVAL},
        {"exclusive with POLLPRI", ep, EPOLL_CTL_ADD, p[0], EPOLLEXCLUSIVE | EPOLLIN | EPOLLPRI, -EINVAL},
        {"exclusive on an instance", ep, EPOLL_CTL_ADD, other, EPOLLEXCLUSIVE | EPOLLIN, -EINVAL},
        {"exclusive with modify", ep, EPOLL_CTL_MOD, p[0], EPOLLEXCLUSIVE | EPOLLIN, -EINVAL},
        {"delete of no item", ep, EPOLL_CTL_DEL, p[0], 0, -ENOENT},
        {"modify of no item", ep, EPOLL_CTL_MOD, p[0], EPOLLIN, -ENOENT},
        {"unknown operation", ep, 7, p[0], EPOLLIN, -EINVAL},
        {"add", ep, EPOLL_CTL_ADD, p[0], EPOLLIN, 0},
        {"second add", ep, EPOLL_CTL_ADD, p[0], EPOLLIN, -EEXIST},
        {"modify", ep, EPOLL_CTL_MOD, p[0], EPOLLIN | EPOLLET, 0},
        {"exclusive add (allowed bits)", ep, EPOLL_CTL_ADD, p[1], EPOLLEXCLUSIVE | EPOLLOUT | EPOLLET | EPOLLWAKEUP, 0},
        {"modify of an exclusive item", ep, EPOLL_CTL_MOD, p[1], EPOLLOUT, -EINVAL},
        {"delete", ep, EPOLL_CTL_DEL, p[0], 0, 0},
        {"second delete", ep, EPOLL_CTL_DEL, p[0], 0, -ENOENT},
    };
    for (const row& r : rows)
        EXPECT_EQ(ctl(r.epfd, r.op, r.fd, r.events), r.expect) << r.what;

    // The record is read only for add and modify; a fault there fails the call.
    alignas(8) static char unmapped[16];
    host::user_unmapped = unmapped;
    host::user_unmapped_len = sizeof unmapped;
    auto* bad = reinterpret_cast<epoll_event*>(unmapped);
    EXPECT_EQ(sys_epoll_ctl(ep, EPOLL_CTL_ADD, p[0], bad), -EFAULT);
    EXPECT_EQ(sys_epoll_ctl(ep, EPOLL_CTL_DEL, p[1], bad), 0);
}

TEST_F(EpollTest, LevelTriggeredReportsEveryWaitEdgeOnlyNewData)
{
    int lt = create();
    int et = create();
    const u64 cookie = 0x1122334455667788ull;
    ASSERT_EQ(add(lt, p[0], EPOLLIN, cookie), 0);
    ASSERT_EQ(add(et, p[0], EPOLLIN | EPOLLET, cookie), 0);
    EXPECT_EQ(ready(lt), Events{});
    EXPECT_EQ(ready(et), Events{});

    put(p[1]);
    const Events in = {{EPOLLIN, cookie}};
    EXPECT_EQ(ready(lt), in);
    EXPECT_EQ(ready(lt), in);
    EXPECT_EQ(ready(et), in);
    EXPECT_EQ(ready(et), Events{});  // nothing new

    put(p[1]);  // new data: edge-triggered hears of it once more
    EXPECT_EQ(ready(et), in);
    EXPECT_EQ(ready(et), Events{});

    drain(p[0]);
    EXPECT_EQ(ready(lt), Events{});  // polled again, found empty, dropped from the list

    // The record: events at offset 0, the user value unchanged at offset 8.
    put(p[1]);
    alignas(8) u8 raw[32];
    memset(raw, 0xee, sizeof raw);
    ASSERT_EQ(sys_epoll_wait(lt, reinterpret_cast<epoll_event*>(raw), 2, 0), 1);
    u32 ev;
    u64 data;
    memcpy(&ev, raw, 4);
    memcpy(&data, raw + 8, 8);
    EXPECT_EQ(ev, EPOLLIN);
    EXPECT_EQ(data, cookie);
    EXPECT_EQ(raw[16], 0xee);  // one record only
}

TEST_F(EpollTest, EdgeTriggeredItemsHearOnlyWakeUpsOfTheirEvents)
{
    // Each step acts on a fresh pipe, then waits once; an edge-triggered item is reported only
    // when a wake-up whose key meets its interest (or one without a key) queued it.
    enum action { none, write2, read_all, close_writer, close_reader };
    struct step {
        action act;
        u32 expect;  // 0: nothing reported
    };
    struct row {
        const char* what;
        int end;  // 0 read end, 1 write end
        u32 events;
        step steps[4];
    };
    const row rows[] = {
        {"reader: data, nothing new, a read that frees the buffer (writers' key), data again", 0, EPOLLIN,
         {{write2, EPOLLIN}, {none, 0}, {read_all, 0}, {write2, EPOLLIN}}},
        {"writer: room at the add, a write (readers' key), a read that frees the buffer", 1, EPOLLOUT,
         {{none, EPOLLOUT}, {write2, 0}, {read_all, EPOLLOUT}, {none, 0}}},
        {"reader: the writer's close is a hang-up", 0, EPOLLIN, {{none, 0}, {close_writer, EPOLLHUP}, {none, 0}, {none, 0}}},
        {"writer: the reader's close is an error", 1, EPOLLOUT,
         {{none, EPOLLOUT}, {close_reader, EPOLLOUT | EPOLLERR}, {none, 0}, {none, 0}}},
    };
    for (const row& r : rows) {
        int q[2];
        ASSERT_EQ(sys_pipe2(q, O_NONBLOCK), 0);
        int ep = create();
        ASSERT_EQ(add(ep, q[r.end], r.events | EPOLLET, 1), 0);
        int n = 0;
        for (const step& st : r.steps) {
            char c[2];
            switch (st.act) {
            case none:
                break;
            case write2:
                put(q[1], "ab");
                break;
            case read_all:
                ASSERT_EQ(sys_read(unsigned(q[0]), c, 2), 2);
                break;
            case close_writer:
                close_fd(q[1]);
                break;
            case close_reader:
                close_fd(q[0]);
                break;
            }
            Events want;
            if (st.expect)
                want.push_back({st.expect, 1});
            EXPECT_EQ(ready(ep), want) << r.what << ", step " << n;
            n++;
        }
        close_fd(ep);
        for (int fd : q)
            (void)sys_close(unsigned(fd));
        settle();
    }
}

TEST_F(EpollTest, OneShotReportsOnceUntilModified)
{
    int ep = create();
    ASSERT_EQ(add(ep, p[0], EPOLLIN | EPOLLONESHOT, 7), 0);
    put(p[1]);
    EXPECT_EQ(ready(ep), (Events{{EPOLLIN, 7}}));
    EXPECT_EQ(ready(ep), Events{});
    put(p[1]);  // a wake-up of a fired item changes nothing
    EXPECT_EQ(ready(ep), Events{});
    ASSERT_EQ(ctl(ep, EPOLL_CTL_MOD, p[0], EPOLLIN | EPOLLONESHOT, 8), 0);
    EXPECT_EQ(ready(ep), (Events{{EPOLLIN, 8}}));
    EXPECT_EQ(ready(ep), Events{});
}

TEST_F(EpollTest, HangUpAndErrorAreReportedWithoutBeingAsked)
{
    int ep = create();
    int q[2];
    ASSERT_EQ(sys_pipe2(q, O_NONBLOCK), 0);
    ASSERT_EQ(add(ep, p[0], EPOLLPRI, 1), 0);   // read end: asks for nothing it will have
    ASSERT_EQ(add(ep, q[1], EPOLLPRI, 2), 0);   // write end
    EXPECT_EQ(ready(ep), Events{});
    close_fd(p[1]);
    close_fd(q[0]);
    Events got = ready(ep);
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.second < b.second; });
    EXPECT_EQ(got, (Events{{EPOLLHUP, 1}, {EPOLLERR, 2}}));
}

TEST_F(EpollTest, MaximumEventsBoundsOneWaitAndTheRestFollow)
{
    int ep = create();
    int fds[5];
    for (int i = 0; i < 5; i++) {
        fds[i] = int(sys_eventfd2(1, O_NONBLOCK));  // readable and writable
        ASSERT_GE(fds[i], 0);
        ASSERT_EQ(add(ep, fds[i], EPOLLIN | EPOLLET, u64(i)), 0);
    }
    Events first = ready(ep, 3);
    Events second = ready(ep, 3);
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(second.size(), 2u);
    std::vector<u64> seen;
    for (auto& e : first)
        seen.push_back(e.second);
    for (auto& e : second)
        seen.push_back(e.second);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<u64>{0, 1, 2, 3, 4}));
    EXPECT_EQ(ready(ep), Events{});
}

TEST_F(EpollTest, WaitArgumentErrors)
{
    int ep = create();
    epoll_event ev[2];
    EXPECT_EQ(sys_epoll_wait(ep, ev, 0, 0), -EINVAL);
    EXPECT_EQ(sys_epoll_wait(ep, ev, -1, 0), -EINVAL);
    EXPECT_EQ(sys_epoll_wait(ep, ev, EP_MAX_EVENTS + 1, 0), -EINVAL);
    EXPECT_EQ(sys_epoll_wait(ep, reinterpret_cast<epoll_event*>(~0ul - 8), 2, 0), -EFAULT);
    EXPECT_EQ(sys_epoll_wait(55, ev, 2, 0), -EBADF);
    EXPECT_EQ(sys_epoll_wait(p[0], ev, 2, 0), -EINVAL);
    // A timeout of 0 with nothing ready returns at once.
    EXPECT_EQ(sys_epoll_wait(ep, ev, 2, 0), 0);
}

TEST_F(EpollTest, AFaultWhileStoringLosesNothing)
{
    int ep = create();
    ASSERT_EQ(add(ep, p[0], EPOLLIN | EPOLLET, 5), 0);
    put(p[1]);
    alignas(8) static char unmapped[32];
    host::user_unmapped = unmapped;
    host::user_unmapped_len = sizeof unmapped;
    EXPECT_EQ(sys_epoll_wait(ep, reinterpret_cast<epoll_event*>(unmapped), 2, 0), -EFAULT);
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    // Edge-triggered, and no new data: the item is still ready all the same.
    EXPECT_EQ(ready(ep), (Events{{EPOLLIN, 5}}));
}

TEST_F(EpollTest, NestedInstancesReportReadinessAndPollOfTheFile)
{
    int inner = create();
    int outer = create();
    ASSERT_EQ(add(inner, p[0], EPOLLIN, 1), 0);
    ASSERT_EQ(add(outer, inner, EPOLLIN, 2), 0);
    EXPECT_EQ(ready(outer), Events{});
    varnu_pollfd pf = {inner, POLLIN, 0};
    EXPECT_EQ(sys_poll(&pf, 1, 0), 0);

    put(p[1]);
    EXPECT_EQ(ready(outer), (Events{{EPOLLIN, 2}}));
    EXPECT_EQ(sys_poll(&pf, 1, 0), 1);
    EXPECT_EQ(u16(pf.revents), POLLIN);
    // Reading through the outer instance consumed nothing of the inner one.
    EXPECT_EQ(ready(inner), (Events{{EPOLLIN, 1}}));

    drain(p[0]);
    EXPECT_EQ(ready(outer), Events{});
    EXPECT_EQ(sys_poll(&pf, 1, 0), 0);
}

TEST_F(EpollTest, LoopsAndTooDeepChainsAreRefused)
{
    int a = create();
    int b = create();
    ASSERT_EQ(add(a, b), 0);
    EXPECT_EQ(add(b, a), -ELOOP);
    int c = create();
    ASSERT_EQ(add(b, c), 0);
    EXPECT_EQ(add(c, a), -ELOOP);  // a -> b -> c -> a

    // A chain of seven: each add looks down the chain below its target; the guard allows
    // five levels below the instance being added to.
    int chain[7];
    for (int& e : chain)
        e = create();
    for (int i = 5; i >= 1; i--)
        ASSERT_EQ(add(chain[i], chain[i + 1]), 0) << i;
    EXPECT_EQ(add(chain[0], chain[1]), -ELOOP);
}

TEST_F(EpollTest, AFileReachableThroughTooManyPathsIsRefused)
{
    // The pipe is watched by 25 instances; each of those may be watched by unwatched ones.
    // Every (watcher, watcher of watcher) pair is one path of depth 1: 500 are allowed.
    constexpr int WATCHERS = 25, ROOTS = 21;
    int w[WATCHERS], r[ROOTS];
    for (int& e : w) {
        e = create();
        ASSERT_EQ(add(e, p[0]), 0);
    }
    for (int& e : r)
        e = create();
    int added = 0;
    long last = 0;
    for (int j = 0; j < ROOTS && last == 0; j++)
        for (int i = 0; i < WATCHERS && last == 0; i++) {
            last = add(r[j], w[i]);
            if (last == 0)
                added++;
        }
    EXPECT_EQ(added, 500);
    EXPECT_EQ(last, -EINVAL);
}

TEST_F(EpollTest, TheWatchLimitAndAFailedHookLeaveNothingBehind)
{
    int ep = create();
    user_record* u = current_cred()->user;
    long before = atomic_read(&u->epoll_watches);
    ASSERT_EQ(add(ep, p[0]), 0);
    EXPECT_EQ(atomic_read(&u->epoll_watches), before + 1);
    max_user_watches = static_cast<unsigned long>(before + 1);
    EXPECT_EQ(add(ep, p[1], EPOLLOUT), -ENOSPC);

    max_user_watches = 1ul << 20;
    // The item is allocated, then the hook fails: -ENOMEM and no trace of the item.
    host::alloc_fail_after = 1;
    EXPECT_EQ(add(ep, p[1], EPOLLOUT, 9), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(ctl(ep, EPOLL_CTL_DEL, p[1]), -ENOENT);
    EXPECT_EQ(atomic_read(&u->epoll_watches), before + 1);
    ASSERT_EQ(add(ep, p[1], EPOLLOUT, 9), 0);
    EXPECT_EQ(ready(ep), (Events{{EPOLLOUT, 9}}));
    close_fd(ep);
    EXPECT_EQ(atomic_read(&u->epoll_watches), before);
}

TEST_F(EpollTest, ClosingAWatchedFileRemovesItsItems)
{
    int a = create();
    int b = create();
    ASSERT_EQ(add(a, p[0], EPOLLIN, 1), 0);
    ASSERT_EQ(add(b, p[0], EPOLLIN, 2), 0);
    ASSERT_EQ(add(a, b, EPOLLIN, 3), 0);
    put(p[1]);
    close_fd(p[0]);
    // The write end has no reader left, but nothing watches it: nothing is reported.
    EXPECT_EQ(ready(a), Events{});
    EXPECT_EQ(ready(b), Events{});
    EXPECT_EQ(fdinfo(b), "");
    // Closing a watched instance removes it from its watcher too.
    close_fd(b);
    EXPECT_EQ(fdinfo(a), "");
}

TEST_F(EpollTest, FdinfoListsEveryItemInTreeOrder)
{
    int ep = create();
    ASSERT_EQ(add(ep, p[0], EPOLLIN, 0xabc), 0);
    filp* f = fget(unsigned(p[0]));
    ASSERT_NE(f, nullptr);
    char want[160];
    snprintf(want, sizeof want, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%lx sdev:%x\n", p[0],
             EPOLLIN | EPOLLERR | EPOLLHUP, 0xabcull, 0ll, (unsigned long)f->f_inode->i_ino,
             unsigned(f->f_inode->i_sb->s_dev));
    fput(f);
    EXPECT_EQ(fdinfo(ep), want);
    ASSERT_EQ(add(ep, p[1], EPOLLOUT, 1), 0);
    std::string two = fdinfo(ep);
    EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 2);
    EXPECT_NE(two.find(want), std::string::npos);
}

TEST_F(EpollTest, ASignalEndsTheWaitAndPwaitKeepsItsMaskOnlyThen)
{
    int ep = create();
    epoll_event ev[1];
    sigset_t blocked_before = current->blocked;
    sigaddset(&current->pending.signal, SIGUSR1);
    recalc_sigpending();
    EXPECT_EQ(sys_epoll_wait(ep, ev, 1, -1), -EINTR);
    EXPECT_EQ(sys_epoll_wait(ep, ev, 1, 1000), -EINTR);

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR2);
    EXPECT_EQ(sys_epoll_pwait(ep, ev, 1, -1, &mask, sizeof mask), -EINTR);
    EXPECT_TRUE(current->restore_blocked);  // the delivery restores it
    EXPECT_TRUE(sigismember(&current->blocked, SIGUSR2));
    current->restore_blocked = 0;
    current_sigmask_set(&blocked_before);

    sigdelset(&current->pending.signal, SIGUSR1);
    recalc_sigpending();
    EXPECT_EQ(sys_epoll_pwait(ep, ev, 1, 0, &mask, sizeof mask), 0);
    EXPECT_FALSE(current->restore_blocked);
    EXPECT_TRUE(sigequalsets(&current->blocked, &blocked_before));
    EXPECT_EQ(sys_epoll_pwait(ep, ev, 1, 0, &mask, 4), -EINVAL);
}

}  // namespace

}  // namespace varnu
