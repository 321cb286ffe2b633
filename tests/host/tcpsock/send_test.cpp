// Queueing a user's data: the size goal, how writes fill and split buffers on the write queue
// (the record end, the push marks of more-to-come and plain writes), the errors of a socket
// that cannot send, and zero-copy writes (the user's pages in the buffers, one notification
// record across directly following writes, a new buffer when the slots are used up or the
// tail reports to another record, the copy on a route that cannot gather, and the failures).
#include "tcpsock_fixture.h"

#include <net/errqueue.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/bvec.h>
#include <varnu/mm.h>
#include <varnu/netdev_path.h>

namespace varnu::tcpsocktest {
namespace {

class TcpSendTest : public TcpSockTest {
protected:
    void SetUp() override
    {
        TcpSockTest::SetUp();
        sk->sk_gso_max_size = 65536;
        sk->sk_gso_max_segs = 64;
        sk->sk_sndbuf = 1 << 20;
        tp->seg_hdr_bytes = 20;
        tp->peer_window_max = 1 << 20;
        tp->snd_write_end = tp->snd_pushed_end = tp->snd_next = tp->snd_unacked = 1000;
    }

    int write(size_t n, unsigned flags = 0x40 /* non-blocking */)
    {
        std::vector<u8> data(n, 'd');
        iovec iov{data.data(), n};
        msg_header msg{};
        iov_iter_init(&msg.msg_iter, ITER_DIR_OUT, &iov, 1, n);
        msg.msg_flags = flags;
        return tcp_sendmsg(sk, &msg, n);
    }

    std::vector<skbuff*> queued()
    {
        std::vector<skbuff*> v;
        for (skbuff* s = skb_list_first(&sk->sk_write_queue); s; s = skb_list_next(s, &sk->sk_write_queue))
            v.push_back(s);
        return v;
    }
};

TEST_F(TcpSendTest, SizeGoalFollowsTheDeviceAndThePeerWindow)
{
    struct goal_case {
        const char* what;
        unsigned gso_max_size;
        u16 gso_max_segs;
        u32 peer_window_max;
        unsigned flags;
        int goal;
    };
    const goal_case table[] = {
        {"device limit", 65536, 64, 1 << 20, 0, 64000},  // 65 whole segments fit; the device takes 64
        {"half the peer's window", 65536, 64, 20000, 0, 10000},
        {"a tiny window bounds by itself", 65536, 64, 500, 0, 1000},  // never below one MSS
        {"the device's segment count", 65536, 8, 1 << 20, 0, 8000},
        {"urgent data: one MSS", 65536, 64, 1 << 20, 0x1, 1000},
    };
    for (const goal_case& c : table) {
        sk->sk_gso_max_size = c.gso_max_size;
        sk->sk_gso_max_segs = c.gso_max_segs;
        tp->peer_window_max = c.peer_window_max;
        tp->gso_seg_limit = 0;
        int goal = 0;
        EXPECT_EQ(tcp_mss_for_send(sk, &goal, c.flags), 1000) << c.what;
        EXPECT_EQ(goal, c.goal) << c.what;
    }
}

TEST_F(TcpSendTest, WritesFillTheTailUntilARecordEnds)
{
    ASSERT_EQ(write(300), 300);
    ASSERT_EQ(write(200), 200);
    auto q = queued();
    ASSERT_EQ(q.size(), 1u) << "a short tail takes the next write";
    EXPECT_EQ(TCP_SKB_CB(q[0])->seq_start, 1000u);
    EXPECT_EQ(TCP_SKB_CB(q[0])->seq_end, 1500u);
    EXPECT_EQ(tp->snd_write_end, 1500u);

    ASSERT_EQ(write(100, 0x40 | 0x80 /* end of record */), 100);
    ASSERT_EQ(write(100), 100);
    q = queued();
    ASSERT_EQ(q.size(), 2u) << "nothing is merged after a record's end";
    EXPECT_EQ(TCP_SKB_CB(q[0])->end_of_record, 1);
    EXPECT_EQ(TCP_SKB_CB(q[1])->seq_start, 1600u);
    EXPECT_EQ(q[1]->len, 100u);
}

TEST_F(TcpSendTest, MoreToComeLeavesTheTailUnpushed)
{
    ASSERT_EQ(write(300, 0x40 | 0x8000 /* more to come */), 300);
    auto q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(TCP_SKB_CB(q[0])->hdr_flags & TCPHDR_PSH, 0);
    EXPECT_EQ(tp->snd_pushed_end, 1000u);

    ASSERT_EQ(write(300), 300);
    EXPECT_NE(TCP_SKB_CB(q[0])->hdr_flags & TCPHDR_PSH, 0) << "the last write pushes";
    EXPECT_EQ(tp->snd_pushed_end, 1600u);
}

TEST_F(TcpSendTest, ASocketThatCannotSendFailsWithBrokenPipe)
{
    sk->sk_shutdown = SEND_SHUTDOWN;
    EXPECT_EQ(write(10, 0x40 | 0x4000 /* no signal */), -EPIPE);
    sk->sk_shutdown = 0;

    sk->sk_state = TCP_ST_CLOSE;
    EXPECT_EQ(write(10, 0x40 | 0x4000), -EPIPE) << "never connected";
    EXPECT_TRUE(queued().empty());
}

// ---- zero copy ----

constexpr unsigned ZC_WRITE = 0x40 | 0x4000000;  // non-blocking, zero copy

class TcpZeroCopySendTest : public TcpSendTest {
protected:
    std::vector<page*> user;  // the caller's pages, lent through page-vector messages

    void SetUp() override
    {
        TcpSendTest::SetUp();
        sock_set_flag(sk, SOCK_ZEROCOPY);
        sk->sk_route_caps = DEV_FEAT_SG;
    }
    void TearDown() override
    {
        // Freeing the buffers completes their records onto the error queue.
        tcp_purge_send_queues(sk);
        skb_queue_purge(&sk->sk_error_queue);
        for (page* p : user)
            put_page(p);
        TcpSendTest::TearDown();
    }

    // A page of the caller's, filled with bytes that start at `seed`.
    page* user_page(u8 seed)
    {
        page* p = alloc_page(GFP_KERNEL);
        EXPECT_NE(p, nullptr);
        u8* a = static_cast<u8*>(page_address(p));
        for (unsigned i = 0; i < PAGE_SIZE; i++)
            a[i] = u8(seed + i);
        user.push_back(p);
        return p;
    }

    int write_pages(const std::vector<bvec>& v, unsigned flags = ZC_WRITE)
    {
        size_t n = 0;
        for (const bvec& b : v)
            n += b.len;
        msg_header msg{};
        iov_iter_bvec(&msg.msg_iter, ITER_DIR_OUT, v.data(), v.size(), n);
        msg.msg_flags = flags;
        return tcp_sendmsg(sk, &msg, n);
    }

    // `count` pieces of `len` bytes, each from its own page.
    std::vector<bvec> pieces(unsigned count, unsigned len)
    {
        std::vector<bvec> v;
        for (unsigned i = 0; i < count; i++)
            v.push_back({user_page(u8(i)), len, 0});
        return v;
    }

    static zerocopy_record* record_of(skbuff* skb) { return static_cast<zerocopy_record*>(skb_shinfo(skb)->zc_arg); }

    struct notice {
        u32 lo, hi;
        u8 code;
    };
    std::vector<notice> notices()
    {
        std::vector<notice> out;
        while (skbuff* skb = sock_dequeue_err_skb(sk)) {
            const sock_error_info& e = skb_exterr(skb)->ee;
            EXPECT_EQ(e.err_origin, EXTERR_ORIGIN_ZEROCOPY);
            out.push_back({e.err_info, e.err_data, e.err_code});
            kfree_skb(skb);
        }
        return out;
    }
};

TEST_F(TcpZeroCopySendTest, TheBuffersHoldTheCallersPages)
{
    page* a = user_page(1);
    page* b = user_page(50);
    int a_refs = page_count(a);
    ASSERT_EQ(write_pages({{a, 3000, 1000}, {b, 2000, 0}}), 5000);
    auto q = queued();
    ASSERT_EQ(q.size(), 1u);
    skbuff* skb = q[0];
    const skbuff_shared_info* sh = skb_shinfo(skb);
    EXPECT_EQ(skb_headlen(skb), 0u);
    ASSERT_EQ(sh->nr_frags, 2);
    EXPECT_EQ(sh->frags[0].frag_page, a);
    EXPECT_EQ(sh->frags[0].frag_off, 1000u);
    EXPECT_EQ(sh->frags[0].frag_size, 3000u);
    EXPECT_EQ(sh->frags[1].frag_page, b);
    EXPECT_EQ(sh->frags[1].frag_size, 2000u);
    EXPECT_EQ(page_count(a), a_refs + 1) << "the buffer holds the page";
    EXPECT_EQ(sh->txflags & (TXF_DEV_ZEROCOPY | TXF_SHARED_FRAG), TXF_DEV_ZEROCOPY | TXF_SHARED_FRAG);
    ASSERT_NE(record_of(skb), nullptr);
    EXPECT_EQ(TCP_SKB_CB(skb)->seq_end - TCP_SKB_CB(skb)->seq_start, 5000u);

    // Nothing was copied: what the caller writes now is what goes out.
    static_cast<u8*>(page_address(a))[1000] = 0xee;
    u8 first = 0;
    ASSERT_EQ(skb_copy_bits(skb, 0, &first, 1), 0);
    EXPECT_EQ(first, 0xee);
    EXPECT_TRUE(notices().empty()) << "no completion while a buffer holds the pages";

    tcp_purge_send_queues(sk);
    EXPECT_EQ(page_count(a), a_refs);
    auto n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].lo, 0u);
    EXPECT_EQ(n[0].hi, 0u);
    EXPECT_EQ(n[0].code, 0) << "sent from the pages themselves";
}

TEST_F(TcpZeroCopySendTest, DirectlyFollowingWritesExtendTheTailsRecord)
{
    ASSERT_EQ(write_pages(pieces(1, 300)), 300);
    zerocopy_record* rec = record_of(queued()[0]);
    ASSERT_EQ(write_pages(pieces(2, 200)), 400);
    auto q = queued();
    ASSERT_EQ(q.size(), 1u) << "the short tail takes the next pages";
    EXPECT_EQ(record_of(q[0]), rec);
    EXPECT_EQ(rec->zc_count, 2);
    EXPECT_EQ(rec->zc_bytes, 700u);
    EXPECT_EQ(skb_shinfo(q[0])->nr_frags, 3);

    // A plain write goes on in the same buffer, copied, behind the pages.
    ASSERT_EQ(write(100), 100);
    q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->len, 800u);
    EXPECT_EQ(skb_headlen(q[0]), 0u) << "no byte goes into the linear room behind the pages";
    EXPECT_EQ(skb_shinfo(q[0])->nr_frags, 4);

    tcp_purge_send_queues(sk);
    auto n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].lo, 0u);
    EXPECT_EQ(n[0].hi, 1u) << "one notification covers both writes";
}

// A buffer has 17 fragment slots: pages beyond them go into a new buffer, and the full one is
// pushed, whether the slots ran out within a write or at the start of the next.
TEST_F(TcpZeroCopySendTest, FullSlotsStartANewBuffer)
{
    struct slots_case {
        const char* what;
        unsigned first, second;  // pieces of 100 bytes in each write
    };
    const slots_case table[] = {
        {"within one write", 20, 0},
        {"at the next write", 17, 3},
    };
    for (const slots_case& c : table) {
        ASSERT_EQ(write_pages(pieces(c.first, 100)), int(c.first * 100)) << c.what;
        if (c.second)
            ASSERT_EQ(write_pages(pieces(c.second, 100)), int(c.second * 100)) << c.what;
        auto q = queued();
        ASSERT_EQ(q.size(), 2u) << c.what;
        EXPECT_EQ(skb_shinfo(q[0])->nr_frags, 17) << c.what;
        EXPECT_EQ(q[0]->len, 1700u) << c.what;
        EXPECT_NE(TCP_SKB_CB(q[0])->hdr_flags & TCPHDR_PSH, 0) << c.what << ": the full buffer is pushed";
        EXPECT_EQ(skb_shinfo(q[1])->nr_frags, 3) << c.what;
        EXPECT_EQ(TCP_SKB_CB(q[1])->seq_start, TCP_SKB_CB(q[0])->seq_end) << c.what;
        EXPECT_EQ(record_of(q[1]), record_of(q[0])) << c.what << ": both report to one record";
        tcp_purge_send_queues(sk);
        auto n = notices();
        ASSERT_EQ(n.size(), 1u) << c.what;
        EXPECT_EQ(n[0].hi - n[0].lo + 1, c.second ? 2u : 1u) << c.what;
        tp->snd_write_end = tp->snd_pushed_end = 1000;
    }
}

TEST_F(TcpZeroCopySendTest, ATailOfAnotherRecordIsNotExtended)
{
    ASSERT_EQ(write_pages(pieces(1, 100)), 100);
    zerocopy_record* first = record_of(queued()[0]);
    // Over 512 KiB in one record: this write gets a record of its own.
    std::vector<bvec> big;
    page* p = user_page(7);
    for (unsigned i = 0; i < 128; i++)
        big.push_back({p, PAGE_SIZE, 0});
    ASSERT_EQ(write_pages(big), int(128 * PAGE_SIZE));
    auto q = queued();
    ASSERT_GE(q.size(), 2u);
    EXPECT_EQ(q[0]->len, 100u) << "the other record's tail took nothing";
    EXPECT_NE(TCP_SKB_CB(q[0])->hdr_flags & TCPHDR_PSH, 0);
    zerocopy_record* second = record_of(q[1]);
    EXPECT_NE(second, first);
    for (size_t i = 1; i < q.size(); i++)
        EXPECT_EQ(record_of(q[i]), second) << i;
    EXPECT_EQ(first->zc_count, 1);
    EXPECT_EQ(second->zc_id, 1u);

    tcp_purge_send_queues(sk);
    auto n = notices();
    ASSERT_EQ(n.size(), 1u) << "completed in order: merged";
    EXPECT_EQ(n[0].lo, 0u);
    EXPECT_EQ(n[0].hi, 1u);
}

// What a resend or a cut makes of a queued buffer holds the pages as long as the buffer does:
// the completion waits for the last of them, whichever goes first.
TEST_F(TcpZeroCopySendTest, DerivedBuffersKeepTheRecord)
{
    struct derive_case {
        const char* what;
        skbuff* (*make)(sock* sk, skbuff* queued);
    };
    const derive_case table[] = {
        {"a copy for a resend while a clone is out",
         [](sock*, skbuff* q) { return __pskb_copy_fclone(q, 64, GFP_ATOMIC, false); }},
        {"a clone left behind when the queued buffer takes a head of its own",
         [](sock*, skbuff* q) {
             skbuff* clone = skb_clone(q, GFP_ATOMIC);
             EXPECT_EQ(pskb_expand_head(q, 0, 0, GFP_ATOMIC), 0);
             return clone;
         }},
        {"a segment the device is given of the buffer",
         [](sock*, skbuff* q) {
             // Ethernet, IPv4 and TCP headers before the payload, cut into 300-byte segments.
             u8* h = skb_push(q, 54);
             memset(h, 0, 54);
             skb_reset_mac_header(q);
             h[12] = 0x08;
             h[34 + 12] = 0x50;
             q->hdr.proto = cpu_to_be16(0x0800);
             q->link_hdr_len = 14;
             q->hdr.net_off = u16(q->hdr.mac_off + 14);
             q->hdr.trans_off = u16(q->hdr.mac_off + 34);
             skb_pull(q, 54);
             skb_shinfo(q)->gso_size = 300;
             skb_shinfo(q)->gso_type = GSO_TCPV4;
             skb_gso_cb(q)->mac_offset = q->hdr.mac_off;
             skbuff* segs = skb_segment(q, DEV_FEAT_SG | DEV_FEAT_HW_CSUM);
             EXPECT_FALSE(IS_ERR(segs));
             if (IS_ERR(segs))
                 return static_cast<skbuff*>(nullptr);
             kfree_skb_list(segs->next);
             segs->next = nullptr;
             return segs;
         }},
        {"the back half of a split",
         [](sock* sk, skbuff* q) {
             EXPECT_EQ(tcp_split_seg(sk, TCP_FRAG_IN_WRITE_QUEUE, q, 200, 1000, GFP_ATOMIC), 0);
             skbuff* back = skb_list_next(q, &sk->sk_write_queue);
             skb_unlink(back, &sk->sk_write_queue);
             sk->sk_wmem_queued -= int(back->true_size);
             sk_mem_uncharge(sk, int(back->true_size));
             return back;
         }},
    };
    for (const derive_case& c : table) {
        ASSERT_EQ(write_pages(pieces(2, 300)), 600) << c.what;
        skbuff* derived = c.make(sk, queued()[0]);
        ASSERT_NE(derived, nullptr) << c.what;
        EXPECT_EQ(skb_shinfo(derived)->zc_arg, skb_shinfo(queued()[0])->zc_arg) << c.what;
        tcp_purge_send_queues(sk);
        EXPECT_TRUE(notices().empty()) << c.what << ": a buffer still holds the pages";
        kfree_skb(derived);
        EXPECT_EQ(notices().size(), 1u) << c.what;
    }
}

TEST_F(TcpZeroCopySendTest, ARouteWithoutGatherCopiesAndSaysSo)
{
    sk->sk_route_caps = 0;
    page* a = user_page(3);
    ASSERT_EQ(write_pages({{a, 500, 0}}), 500);
    auto q = queued();
    ASSERT_EQ(q.size(), 1u);
    const skbuff_shared_info* sh = skb_shinfo(q[0]);
    for (unsigned i = 0; i < sh->nr_frags; i++)
        EXPECT_NE(sh->frags[i].frag_page, a);
    EXPECT_EQ(sh->zc_arg, nullptr);
    u8 got[500];
    ASSERT_EQ(skb_copy_bits(q[0], 0, got, 500), 0);
    EXPECT_EQ(memcmp(got, page_address(a), 500), 0);
    auto n = notices();
    ASSERT_EQ(n.size(), 1u) << "the pages are free once the call returns";
    EXPECT_EQ(n[0].code, EXTERR_CODE_ZC_COPIED);
}

TEST_F(TcpZeroCopySendTest, FailuresLeaveNoRecordAndNoEmptyBuffer)
{
    // The flag without the option is an ordinary write.
    sock_reset_flag(sk, SOCK_ZEROCOPY);
    ASSERT_EQ(write_pages(pieces(1, 100)), 100);
    EXPECT_EQ(record_of(queued()[0]), nullptr);
    EXPECT_EQ(atomic_read(&sk->sk_zckey), 0);
    tcp_purge_send_queues(sk);
    sock_set_flag(sk, SOCK_ZEROCOPY);

    // Memory that cannot be lent (a kernel vector) fails with nothing queued, and the send is
    // not counted: the next one is number 0.
    std::vector<u8> data(100, 'k');
    kernel_vec kv{data.data(), data.size()};
    msg_header msg{};
    iov_iter_kvec(&msg.msg_iter, ITER_DIR_OUT, &kv, 1, data.size());
    msg.msg_flags = ZC_WRITE;
    u32 write_end = tp->snd_write_end;
    EXPECT_EQ(tcp_sendmsg(sk, &msg, data.size()), -EFAULT);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(tp->snd_write_end, write_end);
    EXPECT_EQ(iov_iter_count(&msg.msg_iter), data.size()) << "the message is as it was";
    EXPECT_EQ(atomic_read(&sk->sk_zckey), 0);

    // No option memory for a record.
    int saved = atomic_read(&sk->sk_omem_alloc);
    atomic_set(&sk->sk_omem_alloc, READ_ONCE(sysctl_optmem_max));
    EXPECT_EQ(write_pages(pieces(1, 100)), -ENOBUFS);
    atomic_set(&sk->sk_omem_alloc, saved);
    EXPECT_TRUE(queued().empty());

    ASSERT_EQ(write_pages(pieces(1, 100)), 100);
    EXPECT_EQ(record_of(queued()[0])->zc_id, 0u);
    EXPECT_TRUE(notices().empty()) << "the failed sends report nothing";
}

}  // namespace
}  // namespace varnu::tcpsocktest
