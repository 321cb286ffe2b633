// Signal descriptors: the creation and update errors, the accepted set (never SIGKILL or
// SIGSTOP) as fdinfo shows it, reads of one or more records with each layout's fields, the
// non-blocking and short-buffer errors, a fault while storing a record (the signal stays
// pending), poll and epoll on the file with the update's wake-up, and the queue-freed
// wake-up before a handler record goes away.
#include <uapi/varnu/eventpoll.h>
#include <uapi/varnu/poll.h>
#include <uapi/varnu/signalfd.h>
#include <host_uaccess.h>
#include <varnu/anon_inodes.h>
#include <varnu/eventpoll.h>
#include <varnu/poll.h>
#include <varnu/seq_file.h>
#include <varnu/signalfd.h>

#include <string>

#include "../pipe/pipe_fixture.h"
#include "../signal/sigqueue_cache.h"

namespace varnu {

namespace {

constexpr int SIGRT1 = 33;

struct SignalfdTest : pipetest::PipeTest {
    sigset_t saved_blocked{};
    unsigned long saved_max_watches = 0;

    static void SetUpTestSuite()
    {
        PipeTest::SetUpTestSuite();
        signal_test::sigqueue_cache_ready();
        anon_inode_init();
        ASSERT_EQ(eventpoll_init(), 0);
    }

    void SetUp() override
    {
        PipeTest::SetUp();
        // The host has no memory to size the watch limit from.
        saved_max_watches = max_user_watches;
        max_user_watches = 64;
        // The signals under test are blocked, as a program using signal files keeps them.
        saved_blocked = current->blocked;
        sigfillset(&current->blocked);
        sigdelset(&current->blocked, SIGKILL);
        sigdelset(&current->blocked, SIGSTOP);
        recalc_sigpending();
    }

    void TearDown() override
    {
        host::user_unmapped = nullptr;
        host::user_unmapped_len = 0;
        flush_signals(current);
        current->blocked = saved_blocked;
        max_user_watches = saved_max_watches;
        PipeTest::TearDown();
    }

    // Queues a signal with its information on the task's own queue or its process's.
    static void queue(int sig, int code, void (*fill)(siginfo_fields&) = nullptr, bool shared = false)
    {
        sigpending* pending = shared ? &current->signal->shared_pending : &current->pending;
        sigqueue* q = sigqueue_alloc_entry(sig, current, GFP_KERNEL, true);
        ASSERT_NE(q, nullptr);
        q->info = {};
        q->info.si_signo = sig;
        q->info.si_code = code;
        if (fill)
            fill(q->info.fields);
        list_push_back(&q->list, &pending->list);
        sigaddset(&pending->signal, sig);
        recalc_sigpending();
    }
    static bool pending(int sig)
    {
        return sigismember(&current->pending.signal, sig) ||
               sigismember(&current->signal->shared_pending.signal, sig);
    }
    static int create(std::initializer_list<int> sigs, int flags = SFD_NONBLOCK, int fd = -1)
    {
        sigset_t set;
        sigemptyset(&set);
        for (int s : sigs)
            sigaddset(&set, s);
        return int(sys_signalfd4(fd, &set, sizeof set, flags));
    }
    static long rd(int fd, void* buf, size_t n) { return sys_read(unsigned(fd), static_cast<char*>(buf), n); }
    static std::string fdinfo(int fd)
    {
        filp* f = fget(unsigned(fd));
        EXPECT_NE(f, nullptr);
        std::string text(256, '\0');
        seq_file m{};
        m.buf = text.data();
        m.size = text.size();
        f->f_op->show_fdinfo(&m, f);
        text.resize(m.count);
        fput(f);
        return text;
    }
    static u16 poll_events(int fd)
    {
        varnu_pollfd p = {fd, short(0xffff), 0};
        EXPECT_GE(sys_poll(&p, 1, 0), 0);
        return u16(p.revents);
    }
};

TEST_F(SignalfdTest, CreationAndUpdateErrors)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    EXPECT_EQ(sys_signalfd4(-1, &set, 16, 0), -EINVAL);
    EXPECT_EQ(sys_signalfd(-1, &set, 4), -EINVAL);
    EXPECT_EQ(sys_signalfd4(-1, &set, sizeof set, 0x1), -EINVAL);
    alignas(8) static char unmapped[8];
    host::user_unmapped = unmapped;
    host::user_unmapped_len = sizeof unmapped;
    EXPECT_EQ(sys_signalfd4(-1, reinterpret_cast<sigset_t*>(unmapped), 8, 0), -EFAULT);
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;

    int fd = int(sys_signalfd4(-1, &set, sizeof set, SFD_CLOEXEC | SFD_NONBLOCK));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(get_close_on_exec(unsigned(fd)));
    int p[2];
    ASSERT_EQ(sys_pipe2(p, 0), 0);
    EXPECT_EQ(sys_signalfd(p[0], &set, sizeof set), -EINVAL);  // not a signal file
    EXPECT_EQ(sys_signalfd(50, &set, sizeof set), -EBADF);
    EXPECT_EQ(sys_signalfd(fd, &set, sizeof set), fd);          // an update keeps the descriptor
}

TEST_F(SignalfdTest, TheSetNeverHoldsKillOrStopAndFdinfoShowsIt)
{
    int fd = create({SIGKILL, SIGUSR1, SIGSTOP, 64});
    ASSERT_GE(fd, 0);
    // SIGUSR1 is bit 9, signal 64 the top bit.
    EXPECT_EQ(fdinfo(fd), "sigmask:\t8000000000000200\n");
    ASSERT_EQ(create({SIGUSR2}, 0, fd), fd);
    EXPECT_EQ(fdinfo(fd), "sigmask:\t0000000000000800\n");
}

TEST_F(SignalfdTest, EachLayoutFillsItsFields)
{
    struct row {
        const char* what;
        int sig, code;
        void (*fill)(siginfo_fields&);
        void (*check)(const signalfd_siginfo&);
    };
    const row rows[] = {
        {"kill", SIGUSR1, SI_USER, [](siginfo_fields& f) { f.kill = {42, 1000}; },
         [](const signalfd_siginfo& r) {
             EXPECT_EQ(r.ssi_pid, 42u);
             EXPECT_EQ(r.ssi_uid, 1000u);
             EXPECT_EQ(r.ssi_ptr, 0u);
         }},
        {"timer", SIGALRM, SI_TIMER,
         [](siginfo_fields& f) {
             f.timer.tid = 7;
             f.timer.overrun = 3;
             f.timer.sigval.sival_int = -5;
         },
         [](const signalfd_siginfo& r) {
             EXPECT_EQ(r.ssi_tid, 7u);
             EXPECT_EQ(r.ssi_overrun, 3u);
             EXPECT_EQ(r.ssi_int, -5);
             EXPECT_EQ(r.ssi_ptr, ~0ull - 4);  // the same word, sign-extended
             EXPECT_EQ(r.ssi_pid, 0u);
         }},
        {"child", SIGCHLD, CLD_EXITED,
         [](siginfo_fields& f) {
             f.sigchld.pid = 99;
             f.sigchld.uid = 5;
             f.sigchld.status = 3;
             f.sigchld.utime = 11;
             f.sigchld.stime = -1;
         },
         [](const signalfd_siginfo& r) {
             EXPECT_EQ(r.ssi_pid, 99u);
             EXPECT_EQ(r.ssi_uid, 5u);
             EXPECT_EQ(r.ssi_status, 3);
             EXPECT_EQ(r.ssi_utime, 11u);
             EXPECT_EQ(r.ssi_stime, ~0ull);
         }},
        {"queued", SIGRT1, -1,
         [](siginfo_fields& f) {
             f.rt.pid = 8;
             f.rt.uid = 9;
             f.rt.sigval.sival_ptr = 0x80000000u;
         },
         [](const signalfd_siginfo& r) {
             EXPECT_EQ(r.ssi_pid, 8u);
             EXPECT_EQ(r.ssi_uid, 9u);
             EXPECT_EQ(r.ssi_ptr, 0xffffffff80000000ull);
             EXPECT_EQ(r.ssi_int, int(0x80000000u));
         }},
        {"fault", SIGSEGV, 1, [](siginfo_fields& f) { f.sigfault.addr = 0x1000; },
         [](const signalfd_siginfo& r) {
             EXPECT_EQ(r.ssi_addr, 0x1000u);
             EXPECT_EQ(r.ssi_addr_lsb, 0u);
         }},
        {"memory error", SIGBUS, BUS_MCEERR_AR,
         [](siginfo_fields& f) {
             f.sigfault.addr = 0x2000;
             f.sigfault.addr_lsb = 12;
         },
         [](const signalfd_siginfo& r) {
             EXPECT_EQ(r.ssi_addr, 0x2000u);
             EXPECT_EQ(r.ssi_addr_lsb, 12u);
         }},
        {"poll", SIGIO, 1, [](siginfo_fields& f) { f.sigpoll = {0x41, 6}; },
         [](const signalfd_siginfo& r) {
             EXPECT_EQ(r.ssi_band, 0x41u);
             EXPECT_EQ(r.ssi_fd, 6);
         }},
        {"system call", SIGSYS, 1,
         [](siginfo_fields& f) {
             f.sigsys.call_addr = 0x10000;
             f.sigsys.syscall = 20;
             f.sigsys.arch = 0x14;
         },
         [](const signalfd_siginfo& r) {
             EXPECT_EQ(r.ssi_call_addr, 0x10000u);
             EXPECT_EQ(r.ssi_syscall, 20);
             EXPECT_EQ(r.ssi_arch, 0x14u);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        int fd = create({r.sig});
        ASSERT_GE(fd, 0);
        queue(r.sig, r.code, r.fill);
        signalfd_siginfo rec;
        memset(&rec, 0xa5, sizeof rec);
        ASSERT_EQ(rd(fd, &rec, sizeof rec), 128);
        EXPECT_EQ(rec.ssi_signo, u32(r.sig));
        EXPECT_EQ(rec.ssi_code, r.code);
        EXPECT_EQ(rec.ssi_errno, 0);
        EXPECT_EQ(rec.ssi_trapno, 0u);
        for (u8 b : rec.pad)
            ASSERT_EQ(b, 0);  // the record is zeroed first
        r.check(rec);
        EXPECT_FALSE(pending(r.sig));
        ASSERT_EQ(sys_close(unsigned(fd)), 0);
    }
}

TEST_F(SignalfdTest, ReadsTakeSignalsOfTheSetOnly)
{
    int fd = create({SIGUSR1, SIGUSR2});
    ASSERT_GE(fd, 0);
    signalfd_siginfo recs[3];
    EXPECT_EQ(rd(fd, recs, 127), -EINVAL);
    EXPECT_EQ(rd(fd, recs, sizeof recs), -EAGAIN);
    queue(SIGTERM, SI_USER);           // not in the set: stays
    queue(SIGUSR2, SI_USER, nullptr, true);  // the process's queue counts too
    queue(SIGUSR1, SI_USER);
    EXPECT_EQ(rd(fd, recs, 256 + 100), 256);  // whole records only
    EXPECT_EQ(recs[0].ssi_signo, u32(SIGUSR1));  // the task's own queue first
    EXPECT_EQ(recs[1].ssi_signo, u32(SIGUSR2));
    EXPECT_TRUE(pending(SIGTERM));
    EXPECT_EQ(rd(fd, recs, sizeof recs), -EAGAIN);
}

TEST_F(SignalfdTest, AFaultWhileStoringKeepsTheSignalPending)
{
    int fd = create({SIGUSR1, SIGRT1});
    ASSERT_GE(fd, 0);
    queue(SIGRT1, -1, [](siginfo_fields& f) { f.rt.sigval.sival_int = 1; });
    queue(SIGRT1, -1, [](siginfo_fields& f) { f.rt.sigval.sival_int = 2; }, true);
    queue(SIGUSR1, SI_USER, [](siginfo_fields& f) { f.kill.pid = 77; });

    // Nothing stored: -EFAULT, and the signal is still there with its information.
    alignas(8) static signalfd_siginfo unmapped[2];
    host::user_unmapped = reinterpret_cast<const char*>(unmapped);
    host::user_unmapped_len = sizeof unmapped;
    EXPECT_EQ(rd(fd, unmapped, sizeof unmapped), -EFAULT);
    EXPECT_TRUE(pending(SIGUSR1));

    // The first record stored, the second faults: the count, and the second signal stays.
    host::user_unmapped = reinterpret_cast<const char*>(&unmapped[1]);
    host::user_unmapped_len = sizeof unmapped[1];
    EXPECT_EQ(rd(fd, unmapped, sizeof unmapped), 128);
    EXPECT_EQ(unmapped[0].ssi_signo, u32(SIGUSR1));
    EXPECT_EQ(unmapped[0].ssi_pid, 77u);
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;

    // Both queued instances of the real-time signal come out, in their order.
    signalfd_siginfo recs[3];
    ASSERT_EQ(rd(fd, recs, sizeof recs), 256);
    EXPECT_EQ(recs[0].ssi_signo, u32(SIGRT1));
    EXPECT_EQ(recs[0].ssi_int, 1);
    EXPECT_EQ(recs[1].ssi_signo, u32(SIGRT1));
    EXPECT_EQ(recs[1].ssi_int, 2);
    EXPECT_FALSE(pending(SIGRT1));
}

TEST_F(SignalfdTest, PollAndEpollSeePendingSignalsAndTheUpdate)
{
    int fd = create({SIGUSR1});
    ASSERT_GE(fd, 0);
    EXPECT_EQ(poll_events(fd), 0);
    queue(SIGUSR2, SI_USER);
    EXPECT_EQ(poll_events(fd), 0);  // pending, but not in the set

    int ep = int(sys_epoll_create1(0));
    ASSERT_GE(ep, 0);
    epoll_event ev{EPOLLIN | EPOLLET, 0, 5};
    ASSERT_EQ(sys_epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
    epoll_event out[2];
    EXPECT_EQ(sys_epoll_wait(ep, out, 2, 0), 0);

    // The update wakes the file's queue, so the edge-triggered watch hears of it.
    ASSERT_EQ(create({SIGUSR1, SIGUSR2}, 0, fd), fd);
    EXPECT_EQ(poll_events(fd), POLLIN);
    ASSERT_EQ(sys_epoll_wait(ep, out, 2, 0), 1);
    EXPECT_EQ(out[0].events, EPOLLIN);
    EXPECT_EQ(out[0].data, 5u);

    // The read takes it: nothing is reported any more.
    signalfd_siginfo rec;
    ASSERT_EQ(rd(fd, &rec, sizeof rec), 128);
    EXPECT_EQ(poll_events(fd), 0);
    EXPECT_EQ(sys_epoll_wait(ep, out, 2, 0), 0);
}

TEST_F(SignalfdTest, TheQueueFreedWakeUpDropsEpollsHook)
{
    int fd = create({SIGUSR1});
    ASSERT_GE(fd, 0);
    int ep = int(sys_epoll_create1(0));
    ASSERT_GE(ep, 0);
    epoll_event ev{EPOLLIN, 0, 1};
    ASSERT_EQ(sys_epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
    wait_queue_head* wqh = &current->sighand->signalfd_wqh;
    ASSERT_TRUE(waitqueue_active(wqh));
    signalfd_sighand_cleanup(current->sighand);
    EXPECT_FALSE(waitqueue_active(wqh));
    // The item goes without touching the queue again; the fixture's checks see it all freed.
    ASSERT_EQ(sys_epoll_ctl(ep, EPOLL_CTL_DEL, fd, &ev), 0);
    EXPECT_FALSE(waitqueue_active(wqh));
}

}  // namespace

}  // namespace varnu
