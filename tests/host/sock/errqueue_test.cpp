// The error queue of a socket: its receive-memory limit, the pending error that follows ICMP
// reports, who may have a transmit report, and zero-copy completion notifications (merged
// when they follow each other, marked when the data was copied after all).
#include "sock_fixture.h"

#include <host_cred.h>

#include <net/errqueue.h>
#include <uapi/varnu/net_tstamp.h>
#include <varnu/netdev_path.h>

namespace varnu::socktest {
namespace {

// Puts reports on one socket's error queue, either built by hand or through the
// transmit-timestamp, driver-completion and zero-copy paths, then takes them off again and checks
// what they carry. A buffer that was queued belongs to the queue until sock_dequeue_err_skb hands
// it back, and whoever dequeues it frees it. Dequeuing also rewrites sk_err from the report left
// at the head, so the order of calls matters as much as the contents. The tests share the
// fixture's sk, and those that change its limits, type or the global timestamp setting depend on
// the order of those changes.
struct ErrQueueTest : OneSockTest {
    // The origin matters as much as the error: it decides whether err may become the socket's
    // pending error once the report reaches the head of the queue.
    static skbuff* report(u8 origin, u32 err)
    {
        skbuff* skb = alloc_skb(16, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        skb_exterr(skb)->ee.err_origin = origin;
        skb_exterr(skb)->ee.err_errno = err;
        return skb;
    }
    // Empties the queue in order. Each sock_error_info is copied out before its buffer is freed,
    // because it lives inside that buffer; freeing also gives back the receive-memory charge.
    std::vector<sock_error_info> drain()
    {
        std::vector<sock_error_info> out;
        while (skbuff* skb = sock_dequeue_err_skb(sk)) {
            out.push_back(skb_exterr(skb)->ee);
            kfree_skb(skb);
        }
        return out;
    }
};

TEST_F(ErrQueueTest, QueueRefusesAtTheReceiveLimit)
{
    skbuff* skb = report(EXTERR_ORIGIN_LOCAL, 0);
    sk->sk_rcvbuf = int(skb->true_size);  // used + size equal to the limit
    // A refusal leaves the buffer with the caller, which is why the same skb can be offered again
    // below. With nothing charged and a size of T, a limit of T refuses and T + 1 accepts.
    EXPECT_EQ(sock_queue_err_skb(sk, skb), -ENOMEM);
    sk->sk_rcvbuf = int(skb->true_size) + 1;
    ASSERT_EQ(sock_queue_err_skb(sk, skb), 0);
    EXPECT_EQ(sk_rmem_alloc_get(sk), int(skb->true_size));
    EXPECT_EQ(skb->hdr.pkttype, PKT_OUTGOING);
    EXPECT_EQ(drain().size(), 1u);
    EXPECT_EQ(sk_rmem_alloc_get(sk), 0) << "the charge goes with the buffer";
}

TEST_F(ErrQueueTest, PendingErrorFollowsTheIcmpReports)
{
    ASSERT_EQ(sock_queue_err_skb(sk, report(EXTERR_ORIGIN_ICMP, EHOSTUNREACH)), 0);
    ASSERT_EQ(sock_queue_err_skb(sk, report(EXTERR_ORIGIN_ICMP6, ENETUNREACH)), 0);
    ASSERT_EQ(sock_queue_err_skb(sk, report(EXTERR_ORIGIN_TXSTATUS, ENOMSG)), 0);
    // Takes the EHOSTUNREACH report, but sk_err is set from the one behind it, hence ENETUNREACH.
    // The next dequeue finds the TXSTATUS report at the head, and its ENOMSG must not become a
    // pending error.
    skbuff* skb = sock_dequeue_err_skb(sk);
    EXPECT_EQ(sk->sk_err, ENETUNREACH) << "the next report's error is now pending";
    kfree_skb(skb);
    skb = sock_dequeue_err_skb(sk);
    EXPECT_EQ(sk->sk_err, 0) << "an ICMP report taken with no ICMP report behind it";
    kfree_skb(skb);
    EXPECT_EQ(drain().size(), 1u);
}

TEST_F(ErrQueueTest, TransmitReportNeedsDataPermission)
{
    int saved = tstamp_allow_data;
    tstamp_allow_data = 0;
    host::cred_scope creds;
    // Privileges must go before make(), since the check looks at the credentials the file was
    // opened with. The fixture's sk was opened earlier and so still passes below.
    creds.unprivileged();
    int plain = make();  // a file without the raw capability
    ASSERT_GE(plain, 0);
    sock* psk = sk_of(plain);
    EXPECT_FALSE(skb_may_tx_stamp(psk, false));
    EXPECT_TRUE(skb_may_tx_stamp(psk, true));
    EXPECT_TRUE(skb_may_tx_stamp(sk, false)) << "opened with the capability";
    psk->sk_tsflags = SO_STAMP_TX_SOFTWARE | SO_STAMP_SOFTWARE;
    skbuff* sent = alloc_skb(32, GFP_KERNEL);
    ASSERT_NE(sent, nullptr);
    skb_put(sent, 20);
    // Without SO_STAMP_OPT_TSONLY the report would carry the packet's data, which this socket may
    // not have, so none is queued. With the flag set, the second call queues an empty buffer
    // although sent holds 20 bytes.
    __skb_tstamp_tx(sent, nullptr, psk, TSTAMP_KIND_SENT);
    EXPECT_EQ(psk->sk_error_queue.qlen, 0u) << "no report";
    psk->sk_tsflags |= SO_STAMP_OPT_TSONLY;
    __skb_tstamp_tx(sent, nullptr, psk, TSTAMP_KIND_SCHED);
    ASSERT_EQ(psk->sk_error_queue.qlen, 1u);
    skbuff* r = sock_dequeue_err_skb(psk);
    EXPECT_EQ(r->len, 0u) << "the time only";
    EXPECT_EQ(skb_exterr(r)->ee.err_info, unsigned(TSTAMP_KIND_SCHED));
    kfree_skb(r);
    // A hardware stamp in progress holds the software one back unless both were asked for.
    skb_shinfo(sent)->txflags |= TXF_IN_PROGRESS;
    __skb_tstamp_tx(sent, nullptr, psk, TSTAMP_KIND_SENT);
    EXPECT_EQ(psk->sk_error_queue.qlen, 0u);
    psk->sk_tsflags |= SO_STAMP_OPT_TX_SWHW;
    __skb_tstamp_tx(sent, nullptr, psk, TSTAMP_KIND_SENT);
    EXPECT_EQ(psk->sk_error_queue.qlen, 1u);
    skb_queue_purge(&psk->sk_error_queue);
    kfree_skb(sent);
    tstamp_allow_data = saved;
    close(plain);
}

// What a driver hands back later: a kept clone with the hardware time, a wifi status.
TEST_F(ErrQueueTest, DriverCompletionsJoinTheQueue)
{
    unsigned refs = refcount_read(&sk->sk_refcnt);
    skbuff* kept = alloc_skb(32, GFP_KERNEL);
    ASSERT_NE(kept, nullptr);
    // The pointer is set without taking a reference, so the count must be back at refs after both
    // completions, even while the two buffers are still queued.
    kept->sk = sk;
    const u64 hw = 123456789;
    skb_complete_tx_timestamp(kept, &hw);
    skbuff* wifi = alloc_skb(32, GFP_KERNEL);
    ASSERT_NE(wifi, nullptr);
    wifi->sk = sk;
    skb_complete_wifi_ack(wifi, true);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs) << "the references taken are dropped";

    skbuff* r = sock_dequeue_err_skb(sk);
    // The driver's own buffers come back, not copies, and in the order they were completed.
    ASSERT_EQ(r, kept);
    EXPECT_EQ(skb_shinfo(r)->hw_stamp, hw);
    EXPECT_EQ(skb_exterr(r)->ee.err_origin, EXTERR_ORIGIN_TXSTATUS);
    EXPECT_EQ(skb_exterr(r)->ee.err_errno, unsigned(ENOMSG));
    kfree_skb(r);
    r = sock_dequeue_err_skb(sk);
    ASSERT_EQ(r, wifi);
    EXPECT_TRUE(r->hdr.wifi_ack_valid && r->hdr.wifi_acked);
    kfree_skb(r);
}

// Carrier buffers of the sends a record covers, released in the order given.
TEST_F(ErrQueueTest, ZeroCopyNotificationsMergeWhenInOrder)
{
    lock_sock(sk);
    // Ids are handed out at allocation, under the socket lock, and not at completion. That lets
    // the releases below run in another order than the sends.
    zerocopy_record* first = sock_zerocopy_alloc(sk, 1000);
    zerocopy_record* second = sock_zerocopy_alloc(sk, 1000);
    zerocopy_record* third = sock_zerocopy_alloc(sk, 1000);
    release_sock(sk);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->zc_id, 0u);
    EXPECT_EQ(second->zc_id, 1u);
    EXPECT_EQ(third->zc_id, 2u);

    // Dropping the last reference queues a notification for the id range err_info to err_data. The
    // first gives 0 to 0; id 1 is the next one, so the queued range grows to 0 to 1 and no second
    // buffer appears.
    sock_zerocopy_put(first);
    sock_zerocopy_put(second);  // follows the queued notification: merged
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].err_origin, EXTERR_ORIGIN_ZEROCOPY);
    EXPECT_EQ(got[0].err_info, 0u);
    EXPECT_EQ(got[0].err_data, 1u);
    EXPECT_EQ(got[0].err_code, 0);

    // Out of order: two notifications; a copied send says so.
    lock_sock(sk);
    zerocopy_record* fourth = sock_zerocopy_alloc(sk, 1000);
    release_sock(sk);
    ASSERT_NE(fourth, nullptr);
    // Id 3 goes into an empty queue. Id 2 does not follow 3, so it gets a notification of its own.
    sock_zerocopy_put(fourth);
    fourth = nullptr;
    // Must be cleared before the put, which builds the notification from it.
    third->zc_really_zero = 0;
    sock_zerocopy_put(third);
    got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].err_info, 3u);
    EXPECT_EQ(got[1].err_info, 2u);
    EXPECT_EQ(got[1].err_code, EXTERR_CODE_ZC_COPIED);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0) << "the notification buffers are gone";
}

TEST_F(ErrQueueTest, ZeroCopyRecordGrowsOnlyWhileSendsFollow)
{
    lock_sock(sk);
    zerocopy_record* rec = sock_zerocopy_alloc(sk, 100);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(sock_zerocopy_realloc(sk, 100, rec), rec) << "the next send extends it";
    EXPECT_EQ(rec->zc_count, 2);
    EXPECT_EQ(rec->zc_bytes, 200u);
    EXPECT_EQ(atomic_read(&rec->zc_refs), 1) << "a datagram's one buffer holds it once";

    rec->zc_count = ZC_MAX_SENDS;
    EXPECT_EQ(sock_zerocopy_realloc(sk, 100, rec), nullptr) << "a full datagram record";
    // The type is switched only for this call, to reach the stream behaviour with the same full
    // record.
    sk->sk_type = SOCK_STREAM;
    zerocopy_record* fresh = sock_zerocopy_realloc(sk, 100, rec);
    sk->sk_type = SOCK_DGRAM;
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, rec) << "a stream starts a new record";
    release_sock(sk);
    // The reported range ends at id + count - 1, so the forced maximum is put back to the two real
    // sends: 0 + 2 - 1 = 1.
    rec->zc_count = 2;
    sock_zerocopy_put(rec);
    sock_zerocopy_put_abort(fresh, true);  // its send failed: nothing to report
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].err_info, 0u);
    EXPECT_EQ(got[0].err_data, 1u);
}

TEST_F(ErrQueueTest, BufferReleaseCompletesTheRecord)
{
    lock_sock(sk);
    zerocopy_record* rec = sock_zerocopy_alloc(sk, 100);
    release_sock(sk);
    ASSERT_NE(rec, nullptr);
    skbuff* carrier = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(carrier, nullptr);
    // The carrier takes a reference of its own, making two. The sender's put leaves one, and
    // freeing the carrier drops the last and queues the notification.
    skb_zc_attach(carrier, rec);
    EXPECT_TRUE(skb_shinfo(carrier)->txflags & TXF_DEV_ZEROCOPY);
    sock_zerocopy_put(rec);  // the sender's own reference
    EXPECT_EQ(sk->sk_error_queue.qlen, 0u) << "the carrier still holds it";
    kfree_skb(carrier);
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].err_origin, EXTERR_ORIGIN_ZEROCOPY);
}

}  // namespace
}  // namespace varnu::socktest
