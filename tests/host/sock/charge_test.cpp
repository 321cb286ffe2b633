// Charging buffers to a socket: the send memory's limit and wait, option buffers and blocks,
// the receive queue's limits and drop count, and the offloads a cached route brings.
#include "sock_fixture.h"

#include <net/dst.h>
#include <uapi/varnu/socket.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>

namespace varnu::socktest {
namespace {

using ChargeTest = OneSockTest;

TEST_F(ChargeTest, SendMemoryLimit)
{
    sk->sk_sndbuf = int(refcount_read(&sk->sk_wmem_alloc));  // full
    EXPECT_EQ(sock_wmalloc(sk, 100, 0, GFP_KERNEL), nullptr);
    skbuff* forced = sock_wmalloc(sk, 100, 1, GFP_KERNEL);
    ASSERT_NE(forced, nullptr);
    EXPECT_EQ(sk_wmem_alloc_get(sk), int(forced->true_size));

    int err = 0;
    EXPECT_EQ(sock_alloc_send_skb(sk, 100, 1, &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    EXPECT_TRUE(test_bit(SOCKWQ_NOSPACE_BIT, &sk->sk_socket->flags)) << "the sender is noted for a wake-up";

    kfree_skb(forced);
    EXPECT_EQ(sk_wmem_alloc_get(sk), 0) << "the destructor gave the charge back";
    sk->sk_sndbuf = 65536;
    skbuff* skb = sock_alloc_send_skb(sk, 100, 1, &err);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->sk, sk);
    kfree_skb(skb);

    // A pending error and a shut send side come before any room.
    sk->sk_err = ECONNRESET;
    EXPECT_EQ(sock_alloc_send_skb(sk, 100, 1, &err), nullptr);
    EXPECT_EQ(err, -ECONNRESET);
    EXPECT_EQ(sk->sk_err, 0) << "taken";
    sk->sk_shutdown = SEND_SHUTDOWN;
    EXPECT_EQ(sock_alloc_send_skb(sk, 100, 1, &err), nullptr);
    EXPECT_EQ(err, -EPIPE);
    sk->sk_shutdown = 0;
}

int count_wake(wait_queue_entry* e, unsigned, int, void*)
{
    ++*static_cast<int*>(e->private_);
    return 1;
}

int own_write_space_calls;
void own_write_space(sock*) { ++own_write_space_calls; }

// A freed send buffer runs the write space: the default wakes a waiting writer only once at
// least half the send buffer is free; a socket's own callback is called every time.
TEST_F(ChargeTest, FreedSendBufferWakesWriter)
{
    ASSERT_EQ(sk->sk_write_space, sock_def_write_space);
    socket_wq* wq = READ_ONCE(sk->sk_wq);
    ASSERT_NE(wq, nullptr);
    int woken = 0;
    wait_queue_entry entry{};
    entry.private_ = &woken;
    entry.func = count_wake;
    list_init(&entry.entry);
    add_wait_queue(&wq->wait, &entry);

    skbuff* held = sock_wmalloc(sk, 100, 1, GFP_KERNEL);
    ASSERT_NE(held, nullptr);
    const int left = int(held->true_size);
    // The count the write space reads: the held buffer's charge, the count's own unit and the
    // unit of the freed buffer's charge kept across the wake-up.
    const int seen = int(refcount_read(&sk->sk_wmem_alloc)) + 1;
    struct {
        int sndbuf;
        bool own;
        int wakes;
        int own_calls;
    } cases[] = {
        {2 * seen - 1, false, 0, 0},  // more than half still charged
        {2 * seen, false, 1, 0},      // exactly half free
        {8 * seen, false, 1, 0},
        {2 * seen - 1, true, 0, 1},   // the socket's own callback decides for itself
    };
    for (const auto& c : cases) {
        woken = 0;
        own_write_space_calls = 0;
        sk->sk_write_space = c.own ? own_write_space : sock_def_write_space;
        skbuff* skb = sock_wmalloc(sk, 100, 1, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        sk->sk_sndbuf = c.sndbuf;
        kfree_skb(skb);
        EXPECT_EQ(woken, c.wakes) << "send buffer " << c.sndbuf << ", charge left " << left;
        EXPECT_EQ(own_write_space_calls, c.own_calls) << "send buffer " << c.sndbuf;
        EXPECT_EQ(sk_wmem_alloc_get(sk), left) << "the freed buffer's charge came back";
    }
    sk->sk_write_space = sock_def_write_space;
    remove_wait_queue(&wq->wait, &entry);

    // With nobody waiting, an owner that asked for signals is signalled once less than half the
    // send buffer is in use, and only after a sender found no room (the mark the signal clears).
    filp* file = sk->sk_socket->file;
    ASSERT_EQ(file->f_op->fasync(fd, file, 1), 0);
    struct {
        int sndbuf;
        bool no_space_left;
    } signals[] = {
        {2 * seen - 1, true},  // more than half still charged
        {2 * seen, true},      // exactly half: a sleeper would be woken, no signal yet
        {2 * seen + 2, false},
    };
    for (const auto& c : signals) {
        set_bit(SOCKWQ_ASYNC_NOSPACE, &wq->wq_flags);
        skbuff* skb = sock_wmalloc(sk, 100, 1, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        sk->sk_sndbuf = c.sndbuf;
        kfree_skb(skb);
        EXPECT_EQ(test_bit(SOCKWQ_ASYNC_NOSPACE, &wq->wq_flags), c.no_space_left) << "send buffer " << c.sndbuf;
    }
    ASSERT_EQ(file->f_op->fasync(fd, file, 0), 0);
    clear_bit(SOCKWQ_ASYNC_NOSPACE, &wq->wq_flags);
    kfree_skb(held);
    sk->sk_sndbuf = 65536;
}

// A buffer that outlives its socket's file keeps the socket; freeing it, the socket's last
// charge, frees the socket's record too.
TEST_F(ChargeTest, TheLastSendBufferFreesItsClosedSocket)
{
    skbuff* open_buf = sock_wmalloc(sk, 100, 1, GFP_KERNEL);
    ASSERT_NE(open_buf, nullptr);
    long live = host::alloc_live;
    kfree_skb(open_buf);
    const long freed_with_open_socket = live - host::alloc_live;

    int other_fd = make();
    ASSERT_GE(other_fd, 0);
    sock* other = sk_of(other_fd);
    skbuff* skb = sock_wmalloc(other, 100, 1, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    close(other_fd);
    EXPECT_EQ(refcount_read(&other->sk_wmem_alloc), skb->true_size) << "only the buffer's charge holds the socket";
    live = host::alloc_live;
    kfree_skb(skb);
    settle();
    EXPECT_GT(live - host::alloc_live, freed_with_open_socket) << "the socket's record went with its last buffer";
}

TEST_F(ChargeTest, OptionMemoryLimits)
{
    int saved = sysctl_optmem_max;
    sysctl_optmem_max = 10240;
    EXPECT_EQ(sock_kmalloc(sk, 10240, GFP_KERNEL), nullptr) << "the sum must stay below the limit";
    void* block = sock_kmalloc(sk, 10239, GFP_KERNEL);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 10239);
    sock_kzfree_s(sk, block, 10239);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);

    // An option buffer of n bytes needs n plus the buffer's overhead.
    const unsigned room = 10240 - SKB_OVERHEAD;
    EXPECT_EQ(sock_omalloc(sk, room + 1, GFP_KERNEL), nullptr);
    skbuff* skb = sock_omalloc(sk, room, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), int(skb->true_size));
    kfree_skb(skb);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
    sysctl_optmem_max = saved;
}

TEST_F(ChargeTest, ReceiveQueueLimitsAndDropCount)
{
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    sk->sk_rcvbuf = 0;  // already at the limit
    EXPECT_EQ(__sock_queue_rcv_skb(sk, skb), -ENOMEM);
    EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
    EXPECT_EQ(sk->sk_receive_queue.qlen, 0u);

    sk->sk_rcvbuf = 65536;
    sock_set_flag(sk, SOCK_RXQ_OVFL);
    ASSERT_EQ(__sock_queue_rcv_skb(sk, skb), 0);
    EXPECT_EQ(sk->sk_receive_queue.qlen, 1u);
    EXPECT_EQ(sk_rmem_alloc_get(sk), int(skb->true_size));
    u32 drops;
    memcpy(&drops, skb_drop_count_slot(skb), 4);
    EXPECT_EQ(drops, 1u) << "the buffer tells the drops before it";
    skb_queue_purge(&sk->sk_receive_queue);
    EXPECT_EQ(sk_rmem_alloc_get(sk), 0);
}

TEST_F(ChargeTest, ReadingBackTwoMegabytesOfForwardMemoryReturnsOne)
{
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    atomic_set(&testdg_family::memory_allocated, 512L);
    sk->sk_forward_alloc = 2 * 1024 * 1024;
    skb_set_owner_r(skb, sk);
    EXPECT_EQ(sk->sk_forward_alloc, 2 * 1024 * 1024 - int(skb->true_size));
    kfree_skb(skb);  // back to 2 MiB: 1 MiB goes to the protocol
    EXPECT_EQ(sk->sk_forward_alloc, 1024 * 1024);
    EXPECT_EQ(atomic_read(&testdg_family::memory_allocated), 256L);
    sk->sk_forward_alloc = 0;
}

// The softirq receive: at once while no task owns the socket, else on the backlog until the
// owner releases it; over the receive buffer, dropped and counted.
TEST_F(ChargeTest, ProtocolReceiveGoesToTheBacklogWhileOwned)
{
    auto frame = [](unsigned len) {
        skbuff* skb = alloc_skb(128, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        (void)skb_put(skb, len);
        return skb;
    };
    sk->sk_rcvbuf = 65536;
    EXPECT_EQ(__sk_receive_skb(sk, frame(10), 0, 1, false), 0);
    EXPECT_EQ(testdg_family::backlog_order, std::vector<u32>{10}) << "delivered at once";

    lock_sock(sk);
    EXPECT_EQ(__sk_receive_skb(sk, frame(20), 0, 1, false), 0);
    EXPECT_EQ(__sk_receive_skb(sk, frame(30), 0, 1, false), 0);
    EXPECT_EQ(testdg_family::backlog_order.size(), 1u) << "held while the task owns it";
    release_sock(sk);
    EXPECT_EQ(testdg_family::backlog_order, (std::vector<u32>{10, 20, 30})) << "in order on release";

    // Receive memory over the buffer (exactly at it still passes).
    sk->sk_rcvbuf = 100;
    atomic_set(&sk->sk_backlog.rmem_alloc, 100);
    EXPECT_EQ(__sk_receive_skb(sk, frame(40), 0, 1, false), 0);
    EXPECT_EQ(testdg_family::backlog_order.size(), 4u);
    atomic_set(&sk->sk_backlog.rmem_alloc, 101);
    int drops = atomic_read(&sk->sk_drops);
    EXPECT_EQ(__sk_receive_skb(sk, frame(50), 0, 1, false), 0);
    EXPECT_EQ(atomic_read(&sk->sk_drops), drops + 1);
    EXPECT_EQ(testdg_family::backlog_order.size(), 4u);
    atomic_set(&sk->sk_backlog.rmem_alloc, 0);
}

TEST_F(ChargeTest, OrphanPartialKeepsTheSocketButNotTheCharge)
{
    skbuff* skb = sock_wmalloc(sk, 100, 0, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    unsigned refs = refcount_read(&sk->sk_refcnt);
    skb_orphan_partial(skb);
    EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
    EXPECT_EQ(skb->sk, sk);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs + 1);
    kfree_skb(skb);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs);
}

// The route's offloads, case by case.
TEST_F(ChargeTest, RouteCapabilities)
{
    struct {
        const char* what;
        u64 features;
        u16 header_room;
        u32 gso_type;
        u16 dev_segs;
        u64 want_set;
        u64 want_clear;
        u16 want_segs;
    } cases[] = {
        {"no segmentation", DEV_FEAT_SG, 0, GSO_TCPV4, 16, 0, 0, 1},
        {"TSO device", DEV_FEAT_TSO, 0, GSO_TCPV4, 16, DEV_FEAT_SG | DEV_FEAT_HW_CSUM | DEV_FEAT_TSO, 0, 16},
        {"generic segmentation brings the software set", DEV_FEAT_GSO, 0, GSO_TCPV4, 0,
         DEV_FEAT_TSO | DEV_FEAT_TSO6 | DEV_FEAT_SG, 0, 1},
        {"transformed route", DEV_FEAT_TSO, 8, GSO_TCPV4, 16, 0, DEV_FEAT_GSO_MASK, 1},
    };
    for (auto& c : cases) {
        net_device dev{};
        dev.features = c.features;
        dev.gso_size_limit = 65536;
        dev.gso_segs_limit = c.dev_segs;
        dst* d = static_cast<dst*>(kzalloc(sizeof(dst), GFP_KERNEL));
        ASSERT_NE(d, nullptr);
        d->netdev = &dev;
        d->header_room = c.header_room;
        atomic_set(&d->refcnt, 1);
        sk->sk_gso_type = int(c.gso_type);
        sk->sk_tx_queue_mapping = 3;
        sk->sk_route_caps = 0;
        sk_setup_caps(sk, d);
        EXPECT_EQ(sk->sk_dst_cache, d) << c.what;
        EXPECT_EQ(sk->sk_tx_queue_mapping, 0xffff) << c.what;
        EXPECT_EQ(sk->sk_route_caps & c.want_set, c.want_set) << c.what;
        EXPECT_EQ(sk->sk_route_caps & c.want_clear, 0u) << c.what;
        EXPECT_EQ(sk->sk_gso_max_segs, c.want_segs) << c.what;
        // Taken back without releasing: the entry is the test's.
        sk->sk_dst_cache = nullptr;
        kfree(d);
    }
}

}  // namespace
}  // namespace varnu::socktest
