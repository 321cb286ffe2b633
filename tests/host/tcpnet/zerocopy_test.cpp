// Zero-copy sends between the two endpoints: the client's send completes also when a segment
// is lost and sent again, the server reads the exact bytes, and the completion
// reaches the client's error queue only once the peer acknowledged every byte the pages hold,
// however TCP cut the buffers meanwhile; a Fast Open SYN that carries such a send holds its
// completion until the SYN is acknowledged.
#include <gtest/gtest.h>

#include "tcpnet_fixture.h"

#include <net/errqueue.h>
#include <uapi/varnu/errqueue.h>
#include <uapi/varnu/socket.h>
#include <uapi/varnu/tcp.h>
#include <varnu/bvec.h>
#include <varnu/mm.h>

namespace tcpnettest {
namespace {

constexpr unsigned ZC_PAGES = 8;
constexpr size_t ZC_LEN = 20 * 1448;  // more than the initial window: the buffer is cut

struct zc_case {
    const char* name;
    std::vector<tap_rule> rules;
    bool resent;
};

const zc_case zc_cases[] = {
    {"clean", {}, false},
    // The second data segment (after the SYN and the handshake's ACK) is lost.
    {"a lost segment", {{from::client, 4, act::drop}}, true},
    // The ACK after the first data is lost.
    {"a lost acknowledgement", {{from::server, 3, act::drop}}, false},
};

void PrintTo(const zc_case& c, std::ostream* os) { *os << c.name; }

struct ZeroCopyBase : TcpNetTest {
    std::vector<page*> pages;

    void TearDown() override
    {
        for (page* p : pages)
            put_page(p);
        TcpNetTest::TearDown();
    }

    // `n` bytes of the counting pattern the receiver checks, in pages of the caller's.
    std::vector<bvec> user_buffer(size_t n)
    {
        std::vector<bvec> v;
        size_t left = n;
        for (unsigned k = 0; k < ZC_PAGES && left; k++) {
            page* p = alloc_page(GFP_KERNEL);
            EXPECT_NE(p, nullptr);
            pages.push_back(p);
            u8* a = static_cast<u8*>(page_address(p));
            for (unsigned i = 0; i < PAGE_SIZE; i++)
                a[i] = u8((k * PAGE_SIZE + i) * 7 + 3);
            unsigned len = unsigned(left < PAGE_SIZE ? left : PAGE_SIZE);
            v.push_back({p, len, 0});
            left -= len;
        }
        return v;
    }

    static int zc_send(socket* so, const std::vector<bvec>& v, size_t n)
    {
        msg_header m{};
        iov_iter_bvec(&m.msg_iter, ITER_DIR_OUT, v.data(), v.size(), n);
        m.msg_flags = MSG_DONTWAIT | MSG_ZEROCOPY;
        return sock_sendmsg(so, &m);
    }

    static std::vector<u8> pattern(size_t n)
    {
        std::vector<u8> want(n);
        for (size_t i = 0; i < n; i++)
            want[i] = u8(i * 7 + 3);
        return want;
    }

    // The zero-copy notification of send 0 and nothing more on the socket's error queue.
    static void expect_only_notice_of_send_0(skbuff* notice, sock* sk)
    {
        ASSERT_NE(notice, nullptr);
        const sock_error_info& e = skb_exterr(notice)->ee;
        EXPECT_EQ(e.err_origin, EXTERR_ORIGIN_ZEROCOPY);
        EXPECT_EQ(e.err_errno, 0u);
        EXPECT_EQ(e.err_info, 0u);
        EXPECT_EQ(e.err_data, 0u);
        kfree_skb(notice);
        EXPECT_EQ(sock_dequeue_err_skb(sk), nullptr) << "one send, one notification";
    }
};

// In every column.
struct TcpNetZeroCopyTest : FamilyTable<zc_case, ZeroCopyBase> {};

TEST_P(TcpNetZeroCopyTest, CompletesOnceEveryByteIsAcknowledged)
{
    const zc_case* c = &row();
    auto p = established();
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(setopt(p.client, SOL_SOCKET, SO_ZERO_COPY, 1), 0);
    rules = c->rules;
    sock* sk = p.client->sk;
    tcp_sock* tp = tcp_of(p.client);
    std::vector<bvec> v = user_buffer(ZC_LEN);
    u32 retrans_before = tcp(TCP_CNT_RETRANS_SEGS);

    ASSERT_EQ(zc_send(p.client, v, ZC_LEN), int(ZC_LEN));
    std::vector<u8> all, got;
    skbuff* notice = nullptr;
    for (u32 t = 0; t < 10 * HZ && !notice; t++) {
        while (recv(p.server, 1 << 16, &got) > 0)
            all.insert(all.end(), got.begin(), got.end());
        notice = sock_dequeue_err_skb(sk);
        if (notice)
            EXPECT_EQ(tp->snd_unacked, tp->snd_write_end) << "completed at tick " << t << " with bytes unacknowledged";
        else
            advance(1);
    }
    ASSERT_NE(notice, nullptr) << describe(trace);
    // Ends that do not gather copy the user pages; ends that do send them as they lie, and
    // the receiving end's buffers are its own.
    EXPECT_EQ(skb_exterr(notice)->ee.err_code, link->gathers(wire_family()) ? 0 : EXTERR_CODE_ZC_COPIED);
    expect_only_notice_of_send_0(notice, sk);

    while (recv(p.server, 1 << 16, &got) > 0)
        all.insert(all.end(), got.begin(), got.end());
    EXPECT_EQ(all, pattern(ZC_LEN)) << describe(trace);
    if (c->resent)
        EXPECT_GE(tcp(TCP_CNT_RETRANS_SEGS), retrans_before + 1) << describe(trace);
    for (page* pg : pages)
        EXPECT_EQ(page_count(pg), 1) << "no buffer holds a page after the completion";
}

INSTANTIATE_TEST_SUITE_P(Table, TcpNetZeroCopyTest, ::testing::Combine(::testing::ValuesIn(zc_cases), every_column()),
                         family_case_name<zc_case>);

struct TcpNetZeroCopyFastOpenTest : ZeroCopyBase, ::testing::WithParamInterface<column> {
    TcpNetZeroCopyFastOpenTest()
    {
        family = GetParam().family;
        mapped = GetParam().mapped;
    }
};

TEST_P(TcpNetZeroCopyFastOpenTest, TheSynsDataCompletesWithTheSynsAcknowledgement)
{
    both([](ipv4_net_state& v) { v.sysctl_tcp_fastopen = TFO_CLIENT_ON | TFO_SERVER_ON; });
    socket* lso = stream_socket(from::server);
    ASSERT_EQ(bind(lso, SERVER_PORT), 0);
    ASSERT_EQ(setopt(lso, IPPROTO_TCP, TCP_OPT_FASTOPEN, 8), 0);
    ASSERT_EQ(kernel_listen(lso, 8), 0);
    // A first connection brings the server's cookie.
    socket* first = stream_socket();
    ASSERT_EQ(setopt(first, IPPROTO_TCP, TCP_OPT_FASTOPEN_CONNECT, 1), 0);
    ASSERT_EQ(connect(first), -EINPROGRESS);
    advance(10);
    ASSERT_NE(accept(lso), nullptr) << describe(trace);

    socket* c = stream_socket();
    ASSERT_EQ(setopt(c, IPPROTO_TCP, TCP_OPT_FASTOPEN_CONNECT, 1), 0);
    ASSERT_EQ(setopt(c, SOL_SOCKET, SO_ZERO_COPY, 1), 0);
    ASSERT_EQ(connect(c), 0) << "the SYN waits for the data";
    size_t before = trace.size();
    std::vector<bvec> v = user_buffer(1000);
    ASSERT_EQ(zc_send(c, v, 1000), 1000);
    EXPECT_EQ(sock_dequeue_err_skb(c->sk), nullptr) << "the SYN holds the data until its ACK";
    advance(10);
    ASSERT_GT(trace.size(), before);
    EXPECT_TRUE(trace[before].has(SYN));
    EXPECT_EQ(trace[before].len, 1000u) << describe(trace);
    EXPECT_EQ(state(c), TCP_ST_ESTABLISHED);
    expect_only_notice_of_send_0(sock_dequeue_err_skb(c->sk), c->sk);
    socket* s = accept(lso);
    ASSERT_NE(s, nullptr);
    std::vector<u8> got;
    EXPECT_EQ(recv(s, 4096, &got), 1000);
    EXPECT_EQ(got, pattern(1000));
}

INSTANTIATE_TEST_SUITE_P(Column, TcpNetZeroCopyFastOpenTest, every_column(),
                         [](const ::testing::TestParamInfo<column>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tcpnettest
