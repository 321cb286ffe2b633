// Busy polling: a socket's poll gives a busy-polling caller one pass over the device queue the
// socket last received on, epoll spins on the queue of the sockets it watches before it
// sleeps, while the network's busy-poll setting is on, and a datagram receive that finds its
// queue empty spins on its socket's device queue.
#include "sock_fixture.h"

#include <functional>

#include <uapi/varnu/eventpoll.h>
#include <uapi/varnu/poll.h>
#include <uapi/varnu/socket.h>
#include <varnu/anon_inodes.h>
#include <varnu/busy_poll.h>
#include <varnu/eventfd.h>
#include <varnu/eventpoll.h>
#include <varnu/napi.h>
#include <varnu/netdevice.h>
#include <varnu/string.h>

namespace varnu::socktest {
namespace {

// A device receive queue whose every poll runs `on_poll` and finds no packet.
struct polled_queue {
    net_device dev{};
    napi_context napi{};
    int polls = 0;
    std::function<void()> on_poll;

    static int poll(napi_context* n, int)
    {
        auto* q = container_of(n, &polled_queue::napi);
        q->polls++;
        if (q->on_poll)
            q->on_poll();
        (void)napi_complete_done(n, 0);
        return 0;
    }
    polled_queue()
    {
        for (list_head* l : {&dev.napi_contexts, &dev.all_taps, &dev.type_handlers})
            list_init(l);
        (void)strscpy(dev.name, "bp0", sizeof(dev.name));
        netif_napi_add(&dev, &napi, poll, 64);
        napi_enable(&napi);
    }
    ~polled_queue()
    {
        napi_disable(&napi);
        netif_napi_del(&napi);
    }
};

struct BusyPoll : OneSockTest {
    unsigned saved_setting = 0;
    unsigned long saved_max_watches = 0;
    polled_queue q;

    static void SetUpTestSuite()
    {
        OneSockTest::SetUpTestSuite();
        static const bool once = [] {
            anon_inode_init();
            return eventpoll_init() == 0;
        }();
        ASSERT_TRUE(once);
    }
    void SetUp() override
    {
        OneSockTest::SetUp();
        saved_setting = sysctl_net_busy_poll;
        saved_max_watches = max_user_watches;
        max_user_watches = 64;
        ASSERT_GE(q.napi.napi_id, 2u);
    }
    void TearDown() override
    {
        sysctl_net_busy_poll = saved_setting;
        max_user_watches = saved_max_watches;
        OneSockTest::TearDown();
    }
    void raise_signal()
    {
        sigaddset(&current->pending.signal, SIGUSR1);
        recalc_sigpending();
    }
};

TEST_F(BusyPoll, ASocketsPollMakesOnePassOnlyForABusyPollingCaller)
{
    struct {
        const char* name;
        u32 ll_usec;
        bool has_queue;
        u32 key;
        bool signal;
        bool polled;
        bool busy_bit;
    } const cases[] = {
        {"a busy-polling caller polls the queue", 50, true, POLLIN | POLL_BUSY_LOOP, false, true, true},
        {"another caller only learns that it may spin", 50, true, POLLIN, false, false, true},
        {"a socket without a queue has nothing to poll", 50, false, POLLIN | POLL_BUSY_LOOP, false, false, true},
        {"a socket that does not busy-poll", 0, true, POLLIN | POLL_BUSY_LOOP, false, false, false},
        {"a pending signal", 50, true, POLLIN | POLL_BUSY_LOOP, true, false, false},
    };
    filp* file = sock_of(fd)->file;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        q.polls = 0;
        sk->sk_ll_usec = c.ll_usec;
        sk->sk_napi_id = c.has_queue ? q.napi.napi_id : 0;
        if (c.signal)
            raise_signal();
        poll_table pt;
        init_poll_funcptr(&pt, nullptr);
        pt._key = c.key;
        unsigned mask = file->f_op->poll(file, &pt);
        current->pending.signal = {};
        recalc_sigpending();
        EXPECT_EQ(q.polls > 0, c.polled);
        EXPECT_EQ((mask & POLL_BUSY_LOOP) != 0, c.busy_bit);
        EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &q.napi.state)) << "the pass gives the queue back";
    }
}

// The wait spins before it sleeps: with a signal pending, the sleep step would end it with
// -EINTR, so only events that the spin brought are reported.
TEST_F(BusyPoll, EpollSpinsOnAWatchedSocketsQueueBeforeItSleeps)
{
    int efd = int(sys_eventfd2(0, O_NONBLOCK));
    ASSERT_GE(efd, 0);
    eventfd_ctx* ctx = eventfd_ctx_fdget(efd);
    ASSERT_NE(ctx, nullptr);
    q.on_poll = [&] { (void)eventfd_signal(ctx, 1); };
    struct {
        const char* name;
        unsigned setting;
        bool has_queue;
        long result;
    } const cases[] = {
        {"the queue's poll makes an event", 1000, true, 1},
        {"busy polling off", 0, true, -EINTR},
        {"no socket with a queue", 1000, false, -EINTR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        q.polls = 0;
        sysctl_net_busy_poll = c.setting;
        sk->sk_napi_id = c.has_queue ? q.napi.napi_id : 0;
        int ep = int(sys_epoll_create1(0));
        ASSERT_GE(ep, 0);
        epoll_event ev{EPOLLIN, 0, 1};
        ASSERT_EQ(sys_epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
        ev.data = 2;
        ASSERT_EQ(sys_epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev), 0);
        raise_signal();
        epoll_event out[4]{};
        EXPECT_EQ(sys_epoll_wait(ep, out, 4, 1000), c.result);
        current->pending.signal = {};
        recalc_sigpending();
        if (c.result == 1)
            EXPECT_EQ(out[0].data, 2u) << "the event file the queue's poll signalled";
        EXPECT_EQ(q.polls > 0, c.result == 1);
        u64 count = 0;
        (void)sys_read(unsigned(efd), reinterpret_cast<char*>(&count), sizeof count);
        close(ep);
    }
    eventfd_ctx_put(ctx);
    close(efd);
}

// A datagram receive that finds the queue empty busy-polls the socket's device queue while the
// socket has a busy-poll time and no signal is pending: a caller that does not wait gets one
// pass, any other spins until data comes. The device queue here delivers on its fifth poll.
TEST_F(BusyPoll, AnEmptyDatagramReceivePollsTheSocketsDeviceQueue)
{
    constexpr int delivering_poll = 5;
    q.on_poll = [&] {
        if (q.polls == delivering_poll)
            skb_queue_tail(&sk->sk_receive_queue, alloc_skb(16, GFP_ATOMIC));
    };
    struct {
        const char* name;
        u32 ll_usec;
        bool has_queue;
        unsigned flags;
        bool signal;
        bool received;
        bool polled;
    } const cases[] = {
        {"a waiting receive spins until the packet comes", 1000000, true, 0, false, true, true},
        {"one that does not wait makes one pass", 1000000, true, MSG_DONTWAIT, false, false, true},
        {"a socket that does not busy-poll", 0, true, 0, false, false, false},
        {"a socket without a device queue", 1000000, false, 0, false, false, false},
        {"a pending signal", 1000000, true, 0, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        q.polls = 0;
        sk->sk_ll_usec = c.ll_usec;
        sk->sk_napi_id = c.has_queue ? q.napi.napi_id : 0;
        if (c.signal)
            raise_signal();
        int off = 0;
        int err = 1;
        skbuff* last = nullptr;
        skbuff* skb = __skb_try_recv_datagram(sk, c.flags, nullptr, &off, &err, &last);
        current->pending.signal = {};
        recalc_sigpending();
        EXPECT_EQ(skb != nullptr, c.received);
        EXPECT_EQ(err, c.received ? 0 : -EAGAIN);
        EXPECT_EQ(q.polls > 0, c.polled);
        if (c.polled && !c.received)
            EXPECT_LT(q.polls, delivering_poll);
        if (skb)
            kfree_skb(skb);
        EXPECT_TRUE(skb_list_empty(&sk->sk_receive_queue));
    }
}

}  // namespace
}  // namespace varnu::socktest
