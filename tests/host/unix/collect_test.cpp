// The collector of in-flight sockets: cycles that no descriptor reaches are freed, sockets
// that something still reaches are not, files queued to a listener's embryo are found, the
// counts come back after every collection, and the sender's throttle.
#include "unix_fixture.h"

#include <host_cred.h>

#include <uapi/varnu/resource.h>

namespace varnu {
namespace {

using unixtest::UnixTest;

long live_unix() { return atomic_read(&unix_sock_count); }

TEST_F(UnixTest, ASocketSentToItselfIsCollectedOnceClosed)
{
    auto [a, b] = pair(SOCK_DGRAM);
    ASSERT_EQ(send_with(b, "self", control({rights({a})})), 4);  // a's file in a's own queue
    EXPECT_EQ(unix_tot_inflight, 1u);
    EXPECT_EQ(live_unix(), 2);
    close(a);
    // Closing b runs the collector: a is only reachable from its own queue.
    close(b);
    EXPECT_EQ(live_unix(), 0);
    EXPECT_EQ(unix_tot_inflight, 0u);
}

// b's file waits in d's queue and d's in b's: once both descriptors are closed, each is
// reachable only from the other.
struct crossed {
    int a, b, c, d;
};
crossed make_crossed(UnixTest* t)
{
    auto [a, b] = UnixTest::pair(SOCK_STREAM);
    auto [c, d] = UnixTest::pair(SOCK_STREAM);
    EXPECT_EQ(UnixTest::send_with(a, "x", UnixTest::control({UnixTest::rights({d})})), 1);
    EXPECT_EQ(UnixTest::send_with(c, "y", UnixTest::control({UnixTest::rights({b})})), 1);
    return {a, b, c, d};
}

TEST_F(UnixTest, TwoSocketsHoldingEachOtherAreCollected)
{
    crossed s = make_crossed(this);
    close(s.b);
    close(s.d);
    EXPECT_EQ(unix_tot_inflight, 2u);
    // Any release runs the collector.
    close(s.a);
    EXPECT_EQ(unix_tot_inflight, 0u) << "the cycle was collected";
    EXPECT_EQ(live_unix(), 2) << "c and its released peer d, which c still references";
    close(s.c);
    EXPECT_EQ(live_unix(), 0);
}

TEST_F(UnixTest, ACycleWithAnOpenDescriptorIsNotCollected)
{
    crossed s = make_crossed(this);
    close(s.b);  // d stays open, and through d's queue b stays reachable
    close(s.a);
    unix_collect_cycles();
    EXPECT_EQ(unix_tot_inflight, 2u);
    EXPECT_EQ(live_unix(), 4);
    for (unix_sock* u : list_entries(&gc_inflight_list, &unix_sock::inflight_link))
        EXPECT_EQ(u->gc_state, 0ul) << "survivors lose both bits";
    // The survivor still delivers the queued file.
    received r = recv_with(s.d, 4, 64);
    EXPECT_EQ(r.data, "y");
    ASSERT_EQ(r.fds.size(), 1u);
    EXPECT_EQ(unix_tot_inflight, 1u);
    close(r.fds[0]);
    close(s.c);
    close(s.d);
    EXPECT_EQ(live_unix(), 0);
}

TEST_F(UnixTest, FilesQueuedToAnEmbryoAreFound)
{
    int lst = mk(SOCK_STREAM);
    ASSERT_EQ(bind(lst, abstract_addr("lst")), 0);
    ASSERT_EQ(sys_listen(lst, 4), 0);
    int cli = mk(SOCK_STREAM);
    ASSERT_EQ(connect(cli, abstract_addr("lst")), 0);
    // The listener's own file travels to its not yet accepted connection.
    ASSERT_EQ(send_with(cli, "l", control({rights({lst})})), 1);
    close(cli);
    close(lst);
    EXPECT_EQ(live_unix(), 3) << "the listener, its embryo and the embryo's peer";
    EXPECT_EQ(unix_tot_inflight, 1u);
    unix_collect_cycles();
    settle_all();
    EXPECT_EQ(unix_tot_inflight, 0u);
    EXPECT_EQ(live_unix(), 0);
}

TEST_F(UnixTest, NonSocketFilesCountTowardTheUserOnly)
{
    auto [a, b] = pair(SOCK_DGRAM);
    int pipefd[2];
    ASSERT_EQ(sys_pipe(pipefd), 0);
    ASSERT_EQ(send_with(a, "p", control({rights({pipefd[0], pipefd[1], b})})), 1);
    EXPECT_EQ(unix_tot_inflight, 1u);
    EXPECT_EQ(current_cred()->user->unix_inflight, 3ul);
    // Without the capabilities, a user above the open-file limit may not pass more.
    unsigned long saved = current->signal->rlim[RLIMIT_NOFILE].rlim_cur;
    current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 2;
    {
        host::cred_scope as;
        as.unprivileged();
        EXPECT_EQ(send_with(a, "q", control({rights({pipefd[0]})})), -ETOOMANYREFS);
    }
    EXPECT_EQ(send_with(a, "q", control({rights({pipefd[0]})})), 1) << "the capability overrides";
    current->signal->rlim[RLIMIT_NOFILE].rlim_cur = saved;
}

}  // namespace
}  // namespace varnu
