// Zero-copy sends between the two endpoints: the client's pages go out as they are, also when
// a segment is lost and sent again, the server reads the exact bytes, and the completion
// reaches the client's error queue only once the peer acknowledged every byte the pages hold,
// however TCP cut the buffers meanwhile.
#include <gtest/gtest.h>

#include "tcpnet_fixture.h"

#include <net/errqueue.h>
#include <uapi/varnu/errqueue.h>
#include <uapi/varnu/socket.h>
#include <varnu/bvec.h>
#include <varnu/mm.h>

namespace tcpnettest {
namespace {

constexpr u32 MSS = 1448;
constexpr unsigned ZC_PAGES = 8;
constexpr size_t ZC_LEN = 20 * MSS;  // more than the initial window: the buffer is cut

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

struct TcpNetZeroCopyTest : TcpNetTest, ::testing::WithParamInterface<zc_case> {
    std::vector<page*> pages;

    void TearDown() override
    {
        for (page* p : pages)
            put_page(p);
        TcpNetTest::TearDown();
    }

    // ZC_LEN bytes of the counting pattern the receiver checks, in pages of the caller's.
    std::vector<bvec> user_buffer()
    {
        std::vector<bvec> v;
        size_t left = ZC_LEN;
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
};

TEST_P(TcpNetZeroCopyTest, CompletesOnceEveryByteIsAcknowledged)
{
    const zc_case* c = &GetParam();
    auto p = established();
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(setopt(p.client, SOL_SOCKET, SO_ZERO_COPY, 1), 0);
    rules = c->rules;
    sock* sk = p.client->sk;
    tcp_sock* tp = tcp_of(p.client);
    std::vector<bvec> v = user_buffer();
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
    const sock_exterr_data& e = skb_exterr(notice)->ee;
    EXPECT_EQ(e.err_origin, EXTERR_ORIGIN_ZEROCOPY);
    EXPECT_EQ(e.err_errno, 0u);
    EXPECT_EQ(e.err_info, 0u);
    EXPECT_EQ(e.err_data, 0u);
    EXPECT_EQ(e.err_code, 0) << "lo gathers: sent from the pages themselves";
    kfree_skb(notice);
    EXPECT_EQ(sock_dequeue_err_skb(sk), nullptr) << "one send, one notification";

    while (recv(p.server, 1 << 16, &got) > 0)
        all.insert(all.end(), got.begin(), got.end());
    std::vector<u8> want(ZC_LEN);
    for (size_t i = 0; i < ZC_LEN; i++)
        want[i] = u8(i * 7 + 3);
    EXPECT_EQ(all, want) << describe(trace);
    if (c->resent)
        EXPECT_GE(tcp(TCP_CNT_RETRANS_SEGS), retrans_before + 1) << describe(trace);
    for (page* pg : pages)
        EXPECT_EQ(page_count(pg), 1) << "no buffer holds a page after the completion";
}

INSTANTIATE_TEST_SUITE_P(Table, TcpNetZeroCopyTest,
                         ::testing::ValuesIn(zc_cases), [](const ::testing::TestParamInfo<zc_case>& i) {
                             std::string n;
                             for (const char* s = i.param.name; *s; s++)
                                 n += isalnum(*s) ? *s : '_';
                             return n;
                         });

}  // namespace
}  // namespace tcpnettest
