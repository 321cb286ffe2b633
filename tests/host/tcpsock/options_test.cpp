// Level-6 socket options: the range checks of the integer options, what reads back, the
// defer-accept conversion both ways, prefix reads of the connection information, the saved
// SYN that reads once, and unknown option numbers.
#include "tcpsock_fixture.h"

#include <map>

#include <net/netlink.h>
#include <varnu/mm.h>
#include <varnu/slab.h>

namespace varnu::tcpsocktest {
namespace {

// Drives the socket options through tcp_setsockopt and tcp_getsockopt, with ordinary test buffers
// cast to user pointers, and checks the return code, the length written back and the socket's
// fields. The two helpers cover 4-byte integers; cases about records or unusual lengths call the
// functions directly. For a read the length is both input and output, so a case sets it anew
// before reading again. The defer-accept conversion and the mapping check need no socket and stand
// outside the class.
class TcpOptionsTest : public TcpSockTest {
protected:
    int set(int opt, int val)
    {
        return tcp_setsockopt(sk, SOL_TCP, opt, reinterpret_cast<char __user*>(&val), sizeof(val));
    }
    // The value read with a 4-byte buffer, or the error.
    int get(int opt, int* val)
    {
        // The output is preset so that a read which reports success without storing anything
        // cannot pass for a correct value.
        int len = sizeof(*val);
        *val = -12345;
        return tcp_getsockopt(sk, SOL_TCP, opt, reinterpret_cast<char __user*>(val), &len);
    }
};

struct set_case {
    const char* what;
    int opt;
    int val;
    int result;
};

TEST_F(TcpOptionsTest, IntegerOptionsCheckTheirRanges)
{
    // Range rows sit just outside a limit where they can, so a limit moved by one shows up. An MSS
    // of 0 is accepted although it lies below 88. -ENOPROTOOPT marks numbers that cannot be set at
    // all, including the two that exist for reading.
    const set_case table[] = {
        {"MSS below 88", TCP_OPT_MAX_SEG, 87, -EINVAL},
        {"MSS above 32767", TCP_OPT_MAX_SEG, 32768, -EINVAL},
        {"MSS 0", TCP_OPT_MAX_SEG, 0, 0},
        {"MSS 88", TCP_OPT_MAX_SEG, 88, 0},
        {"keepalive idle 0", TCP_OPT_KEEP_IDLE, 0, -EINVAL},
        {"keepalive idle 32768", TCP_OPT_KEEP_IDLE, 32768, -EINVAL},
        {"keepalive interval 0", TCP_OPT_KEEP_INTERVAL, 0, -EINVAL},
        {"keepalive probes 128", TCP_OPT_KEEP_COUNT, 128, -EINVAL},
        {"SYN retries 0", TCP_OPT_SYN_COUNT, 0, -EINVAL},
        {"thin timeouts 2", TCP_OPT_THIN_LINEAR_TIMEOUTS, 2, -EINVAL},
        {"thin duplicate ACKs 1", TCP_OPT_THIN_DUPACK, 1, 0},
        {"user timeout negative", TCP_OPT_USER_TIMEOUT, -1, -EINVAL},
        {"window clamp 0 while established", TCP_OPT_WINDOW_CLAMP, 0, -EINVAL},
        {"save SYN 2", TCP_OPT_SAVE_SYN, 2, -EINVAL},
        {"unread count 2", TCP_OPT_INQ, 2, -EINVAL},
        {"repair queue outside repair", TCP_OPT_REPAIR_QUEUE, 1, -EPERM},
        {"repair options outside repair", TCP_OPT_REPAIR_OPTIONS, 0, -EINVAL},
        {"timestamp outside repair", TCP_OPT_TIMESTAMP, 5, -EPERM},
        {"queue sequence while established", TCP_OPT_QUEUE_SEQ, 5, -EPERM},
        {"Fast Open queue while established", TCP_OPT_FASTOPEN, 5, -EINVAL},
        {"unknown 14", 14, 1, -ENOPROTOOPT},
        {"unknown 15", 15, 1, -ENOPROTOOPT},
        {"unknown 32", 32, 1, -ENOPROTOOPT},
        {"connection information is read-only", TCP_OPT_CONN_INFO, 1, -ENOPROTOOPT},
        {"the saved SYN is read-only", TCP_OPT_SAVED_SYN, 1, -ENOPROTOOPT},
    };
    for (const set_case& c : table)
        EXPECT_EQ(set(c.opt, c.val), c.result) << c.what;

    // The value itself would be accepted, so the length of 3 is what causes the refusal.
    int v = 1;
    EXPECT_EQ(tcp_setsockopt(sk, SOL_TCP, TCP_OPT_NO_DELAY, reinterpret_cast<char __user*>(&v), 3), -EINVAL)
        << "shorter than an integer";
}

struct readback_case {
    const char* what;
    int opt;
    int set;
    int read;
};

TEST_F(TcpOptionsTest, ValuesReadBackInTheirUnits)
{
    // Set and read values differ where the socket keeps another form. 200 s of defer accept is
    // kept as 8 retransmissions, which last 247 s; a window clamp of 100 is raised to 1120; 5 for
    // no delay becomes a plain 1; and a linger2 of 100000 s is held to the namespace's 60 s.
    const readback_case table[] = {
        {"keepalive idle in seconds", TCP_OPT_KEEP_IDLE, 60, 60},
        {"keepalive interval", TCP_OPT_KEEP_INTERVAL, 30, 30},
        {"keepalive probes", TCP_OPT_KEEP_COUNT, 7, 7},
        {"window clamp floor", TCP_OPT_WINDOW_CLAMP, 100, 1120},
        {"window clamp", TCP_OPT_WINDOW_CLAMP, 50000, 50000},
        {"defer accept 3 s", TCP_OPT_DEFER_ACCEPT, 3, 3},
        {"defer accept 200 s", TCP_OPT_DEFER_ACCEPT, 200, 247},
        {"defer accept off", TCP_OPT_DEFER_ACCEPT, -5, 0},
        {"no delay", TCP_OPT_NO_DELAY, 5, 1},
        {"cork", TCP_OPT_CORK, 1, 1},
        {"uncork", TCP_OPT_CORK, 0, 0},
        {"linger2 negative", TCP_OPT_LINGER2, -3, -1},
        {"linger2 above the namespace's", TCP_OPT_LINGER2, 100000, 60},
        {"quick ACK off is ping-pong", TCP_OPT_QUICK_ACK, 0, 0},
        {"quick ACK on", TCP_OPT_QUICK_ACK, 1, 1},
        {"unread count", TCP_OPT_INQ, 1, 1},
        {"not-sent low-water mark", TCP_OPT_NOTSENT_LOWAT, 4096, 4096},
    };
    // 15000 ticks of 4 ms are the 60 s expected from the linger2 row, so it has to be set before
    // the loop.
    init_net.ipv4.sysctl_tcp_fin_timeout = 15000;
    for (const readback_case& c : table) {
        ASSERT_EQ(set(c.opt, c.set), 0) << c.what;
        int v;
        ASSERT_EQ(get(c.opt, &v), 0) << c.what;
        EXPECT_EQ(v, c.read) << c.what;
    }
}

TEST(TcpDeferAccept, SecondsConvertToRetransmissions)
{
    struct conv_case {
        int seconds;
        u8 retrans;
    };
    // Timeouts double from 1 s up to 120 s, and the count is the smallest whose total covers the
    // seconds. The totals run 1, 3, 7, 15, 31, 63, 127, 247: 3 s fits in 2, 4 s needs 3 and 200 s
    // needs 8. A million seconds exceeds what the 8-bit count can express, so it stops at 255.
    const conv_case table[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {200, 8}, {1000000, 255}};
    for (const conv_case& c : table)
        EXPECT_EQ(tcp_defer_secs_to_retrans(c.seconds), c.retrans) << c.seconds;
    EXPECT_EQ(tcp_defer_retrans_to_secs(8), 247);
    // 247 + 120: the ninth timeout would be 256 s without the cap.
    EXPECT_EQ(tcp_defer_retrans_to_secs(9), 367) << "each timeout capped at 120 s";
}

TEST_F(TcpOptionsTest, ConnectionInformationReadsAsAPrefix)
{
    tp->cong_window = 10;
    tp->cur_mss = 1448;
    inet_csk(sk)->rto_jiffies = 250;
    // Larger than the 232-byte record and filled with a marker, so a write past the permitted
    // length changes a byte that is checked.
    u8 buf[240];
    memset(buf, 0xee, sizeof(buf));
    int len = 8;
    ASSERT_EQ(tcp_getsockopt(sk, SOL_TCP, TCP_OPT_CONN_INFO, reinterpret_cast<char __user*>(buf), &len), 0);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(buf[0], TCP_ST_ESTABLISHED);
    EXPECT_EQ(buf[8], 0xee) << "nothing past the length asked";

    // Asking for more than the record holds is no error; the length is cut to 232 and reported
    // back.
    len = 1000;
    ASSERT_EQ(tcp_getsockopt(sk, SOL_TCP, TCP_OPT_CONN_INFO, reinterpret_cast<char __user*>(buf), &len), 0);
    EXPECT_EQ(len, 232);
    tcp_conn_info info;
    memcpy(&info, buf, sizeof(info));
    // 250 ticks of 4 ms, reported in microseconds.
    EXPECT_EQ(info.rto_us, 1000000u);
    EXPECT_EQ(info.send_mss, 1448u);
    EXPECT_EQ(info.cong_window, 10u);
    EXPECT_EQ(buf[232], 0xee);

    len = -1;  // compared as unsigned: the whole record
    ASSERT_EQ(tcp_getsockopt(sk, SOL_TCP, TCP_OPT_CONN_INFO, reinterpret_cast<char __user*>(buf), &len), 0);
    EXPECT_EQ(len, 232);
}

TEST_F(TcpOptionsTest, IntegerReadsTakeAtMostFourBytes)
{
    ASSERT_EQ(set(TCP_OPT_KEEP_COUNT, 9), 0);
    // The second element lies just past a 4-byte integer and must keep its -1 even though the
    // length passed in is not a real size.
    int v[2] = {-1, -1};
    int len = -1;
    ASSERT_EQ(tcp_getsockopt(sk, SOL_TCP, TCP_OPT_KEEP_COUNT, reinterpret_cast<char __user*>(v), &len), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(v[0], 9);
    EXPECT_EQ(v[1], -1);
}

TEST_F(TcpOptionsTest, TheSavedSynReadsOnce)
{
    const u8 headers[] = {0x45, 0, 0, 40, 1, 2, 3, 4};
    // The saved headers are one block: a 32-bit byte count followed by the bytes. The socket takes
    // it over, and the successful read below drops it, so the case does not free it.
    auto* saved = static_cast<u32*>(kmalloc(4 + sizeof(headers), GFP_KERNEL));
    saved[0] = sizeof(headers);
    memcpy(saved + 1, headers, sizeof(headers));
    tp->saved_syn_hdrs = saved;

    u8 buf[16] = {};
    // 4 is less than the 8 bytes saved. The failed read must report the needed size and keep the
    // block, since the next call retries with a larger buffer.
    int len = 4;
    EXPECT_EQ(tcp_getsockopt(sk, SOL_TCP, TCP_OPT_SAVED_SYN, reinterpret_cast<char __user*>(buf), &len), -EINVAL);
    EXPECT_EQ(len, int(sizeof(headers))) << "the length needed";

    len = sizeof(buf);
    ASSERT_EQ(tcp_getsockopt(sk, SOL_TCP, TCP_OPT_SAVED_SYN, reinterpret_cast<char __user*>(buf), &len), 0);
    EXPECT_EQ(len, int(sizeof(headers)));
    EXPECT_EQ(memcmp(buf, headers, sizeof(headers)), 0);
    EXPECT_EQ(tp->saved_syn_hdrs, nullptr);

    // Once the headers have been handed out, another read succeeds with length 0 instead of
    // failing.
    len = sizeof(buf);
    ASSERT_EQ(tcp_getsockopt(sk, SOL_TCP, TCP_OPT_SAVED_SYN, reinterpret_cast<char __user*>(buf), &len), 0);
    EXPECT_EQ(len, 0);
}

TEST_F(TcpOptionsTest, RepairWindowIsCheckedAgainstTheReceiveSequence)
{
    tp->repair_on = 1;
    tp->rcv_next = 1000;
    tcp_repair_window w{900, 500, 400, 2000, 1000};
    EXPECT_EQ(tcp_setsockopt(sk, SOL_TCP, TCP_OPT_REPAIR_WINDOW, reinterpret_cast<char __user*>(&w), sizeof(w)),
              -EINVAL)
        << "largest window below the peer's";
    // 600 is now above the peer's window of 500, so the first objection is gone and the window
    // base, one past rcv_next, is the single cause of the next refusal.
    w.peer_window_max = 600;
    w.rcv_wnd_base = 1001;
    EXPECT_EQ(tcp_setsockopt(sk, SOL_TCP, TCP_OPT_REPAIR_WINDOW, reinterpret_cast<char __user*>(&w), sizeof(w)),
              -EINVAL)
        << "window base after rcv_next";
    w.rcv_wnd_base = 1000;
    // The contents are valid by now, so the length alone is refused.
    EXPECT_EQ(tcp_setsockopt(sk, SOL_TCP, TCP_OPT_REPAIR_WINDOW, reinterpret_cast<char __user*>(&w), 19), -EINVAL);
    ASSERT_EQ(tcp_setsockopt(sk, SOL_TCP, TCP_OPT_REPAIR_WINDOW, reinterpret_cast<char __user*>(&w), sizeof(w)), 0);
    EXPECT_EQ(tp->snd_window, 500u);
    EXPECT_EQ(tp->peer_window_max, 600u);

    tcp_repair_window back{};
    int len = sizeof(back);
    ASSERT_EQ(tcp_getsockopt(sk, SOL_TCP, TCP_OPT_REPAIR_WINDOW, reinterpret_cast<char __user*>(&back), &len), 0);
    // Reading the record back must give the same bytes, which shows that the fields not checked
    // one by one were stored as well.
    EXPECT_EQ(memcmp(&back, &w, sizeof(w)), 0);
}

TEST_F(TcpOptionsTest, ZeroCopyReceiveRefusesBadRequests)
{
    tcp_zerocopy_receive zc{};
    // Takes the length by value, so what one call writes back does not reach the next.
    auto ask = [&](int len) {
        return tcp_getsockopt(sk, SOL_TCP, TCP_OPT_ZEROCOPY_RECEIVE, reinterpret_cast<char __user*>(&zc), &len);
    };
    zc.address = 0x10000;
    EXPECT_EQ(ask(15), -EINVAL) << "the record is 16 bytes";
    zc.address = 0x10001;
    EXPECT_EQ(ask(16), -EINVAL) << "not page-aligned";
    // Page-aligned, so that it passes the alignment rule and fails on its range: it is exactly
    // 2^32.
    zc.address = 0x100000000ULL;
    EXPECT_EQ(ask(16), -EINVAL) << "beyond 32 bits";
    // A request in proper form again, which leaves the listening state as the reason for the
    // error.
    zc.address = 0x10000;
    sk->sk_state = TCP_ST_LISTEN;
    EXPECT_EQ(ask(16), -ENOTCONN);
}

TEST_F(TcpOptionsTest, TimestampStatisticsComeInTheirOrder)
{
    tp->cong_window = 17;
    tp->snd_write_end = 5000;
    tp->snd_unacked = 4000;
    sk->sk_pacing_rate = ~0u;
    skbuff* stats = tcp_opt_stats_build(sk);
    ASSERT_NE(stats, nullptr);
    std::vector<int> order;
    std::map<int, std::vector<u8>> vals;
    // Walks the attributes by hand: a 4-byte header, then the value. attr_len includes the header,
    // while the step to the next one uses the rounded length. Padding attributes carry no
    // statistic and are left out of the order.
    for (unsigned at = 0; at + 4 <= stats->len;) {
        auto* a = reinterpret_cast<nla_header*>(stats->data + at);
        if (a->attr_type != TCP_STATS_PAD) {
            order.push_back(a->attr_type);
            // Copied out, because the buffer is freed before the values are checked.
            vals[a->attr_type].assign(stats->data + at + 4, stats->data + at + a->attr_len);
        }
        at += unsigned(nla_round(a->attr_len));
    }
    EXPECT_LE(stats->len, 212u);
    kfree_skb(stats);
    // The order of writing, not of number: 15 to 17 come before 13 and 14.
    const std::vector<int> want = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17, 13, 14, 18, 19, 20, 21, 22};
    EXPECT_EQ(order, want);
    u32 w;
    memcpy(&w, vals[TCP_STATS_CONG_WINDOW].data(), 4);
    EXPECT_EQ(w, 17u);
    memcpy(&w, vals[TCP_STATS_UNACKED_BYTES].data(), 4);
    // 5000 - 4000, the write end less the first unacknowledged byte.
    EXPECT_EQ(w, 1000u);
    u64 rate;
    memcpy(&rate, vals[TCP_STATS_PACING_RATE].data(), 8);
    // The 32-bit rate of all ones means no limit and must be widened to 64 bits of ones, not
    // reported as 4294967295.
    EXPECT_EQ(rate, ~0ULL) << "unlimited";
}

TEST(TcpMmap, ReceiveMappingsAreReadOnly)
{
    vm_area_struct vma{};
    // The file and socket are null, so the decision has to come from the flags of the mapping
    // alone.
    vma.vm_flags = VM_READ | VM_WRITE;
    EXPECT_EQ(tcp_mmap(nullptr, nullptr, &vma), -EPERM);
    vma.vm_flags = VM_READ | VM_EXEC;
    EXPECT_EQ(tcp_mmap(nullptr, nullptr, &vma), -EPERM);
    // The MAY bits are what a later mprotect is checked against. Clearing them keeps a mapping
    // that was read-only at the start from being made writable or executable afterwards.
    vma.vm_flags = VM_READ | VM_MAYWRITE | VM_MAYEXEC;
    EXPECT_EQ(tcp_mmap(nullptr, nullptr, &vma), 0);
    EXPECT_EQ(vma.vm_flags & (VM_MAYWRITE | VM_MAYEXEC), 0u);
    EXPECT_NE(vma.vm_flags & VM_MIXEDMAP, 0u);
    EXPECT_TRUE(tcp_is_rx_mapping(&vma));
}

}  // namespace
}  // namespace varnu::tcpsocktest
