// Transmit timestamps of a packet socket: the request travels with the frame to the driver,
// the driver's stamp comes back on the socket's error queue, and MSG_ERRQUEUE hands it out
// with its software time and its extended error at level 263, type 16.
#include "packet_fixture.h"


#include <net/errqueue.h>
#include <uapi/varnu/errqueue.h>
#include <uapi/varnu/net_tstamp.h>
#include <varnu/errno.h>
#include <varnu/netdev_path.h>
#include <varnu/timekeeping.h>

namespace varnu::packettest {
namespace {

struct stamp_read {
    long ret = 0;
    std::vector<u8> data;
    bool have_ee = false;
    sock_error_info ee{};
    bool have_time = false;
    s32 times[6] = {};
    unsigned flags = 0;
    bool have_drops = false;
    u32 drops = 0;
};

class StampTest : public PacketTest {
protected:
    static stamp_read read_errqueue(int fd, unsigned queue = MSG_ERRQUEUE)
    {
        stamp_read r;
        u8 data[256];
        alignas(8) u8 control[128] = {};
        iovec iov = {data, sizeof(data)};
        user_msg_header mh{};
        mh.iov = &iov;
        mh.iov_len = 1;
        mh.control = control;
        mh.control_len = sizeof(control);
        r.ret = sys_recvmsg(fd, &mh, MSG_DONTWAIT | queue);
        r.flags = mh.flags;
        if (r.ret < 0)
            return r;
        r.data.assign(data, data + r.ret);
        for (unsigned at = 0; at + CMSG_HEADER_LEN <= mh.control_len;) {
            user_cmsg_header ch;
            memcpy(&ch, control + at, sizeof(ch));
            if (ch.len < CMSG_HEADER_LEN)
                break;
            if (ch.level == SOL_PACKET && ch.type == PKTOPT_SEND_STAMP) {
                r.have_ee = true;
                memcpy(&r.ee, control + at + CMSG_HEADER_LEN, sizeof(r.ee));
            } else if (ch.level == SOL_SOCKET && ch.type == SO_WANT_DROP_COUNT) {
                r.have_drops = true;
                memcpy(&r.drops, control + at + CMSG_HEADER_LEN, sizeof(r.drops));
            } else if (ch.level == SOL_SOCKET && ch.type == SO_STAMPING_FLAGS_OLD) {
                r.have_time = true;
                memcpy(r.times, control + at + CMSG_HEADER_LEN, sizeof(r.times));
            }
            at += (ch.len + 3) & ~3u;
        }
        return r;
    }
};

// The stamping option is socket-level (the fixture's setopt is at the packet level).
long set_stamping(int fd, unsigned flags)
{
    return sys_setsockopt(fd, SOL_SOCKET, SO_STAMPING_FLAGS_OLD, reinterpret_cast<char*>(&flags), sizeof(flags));
}

TEST_F(StampTest, SoftwareStampOfASentFrameComesBackOnTheErrorQueue)
{
    int fd = sock(SOCK_RAW, 0);
    ASSERT_EQ(bind_to(fd, ll(a, ETH_P_TEST)), 0);
    ASSERT_EQ(set_stamping(fd, SO_STAMP_TX_SOFTWARE | SO_STAMP_SOFTWARE), 0);
    // The host's wall clock starts at zero, which reads as "no time".
    if (ktime_get_real() < NSEC_PER_SEC) {
        timespec64 ts = {1000, 0};
        ASSERT_EQ(do_settimeofday64(&ts), 0);
    }
    std::vector<u8> frame = eth_frame(b->dev_addr, a->dev_addr, ETH_P_TEST, 30, 5);
    ASSERT_EQ(sys_sendto(fd, frame.data(), frame.size(), 0, nullptr, 0), long(frame.size()));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(skb_shinfo(sent[0])->txflags & TXF_SW_TSTAMP) << "the request travels with the frame";
    EXPECT_EQ(read_errqueue(fd).ret, -EAGAIN) << "nothing before the driver stamps it";

    skb_tx_timestamp(sent[0]);  // what a driver does as the frame leaves
    stamp_read r = read_errqueue(fd);
    ASSERT_EQ(r.ret, long(frame.size()));
    EXPECT_EQ(r.data, frame) << "with tstamp_allow_data the report carries the frame";
    EXPECT_TRUE(r.flags & MSG_ERRQUEUE);
    ASSERT_TRUE(r.have_ee);
    EXPECT_EQ(r.ee.err_errno, unsigned(ENOMSG));
    EXPECT_EQ(r.ee.err_origin, EXTERR_ORIGIN_TXSTATUS);
    EXPECT_EQ(r.ee.err_info, unsigned(TSTAMP_KIND_SENT));
    ASSERT_TRUE(r.have_time);
    EXPECT_TRUE(r.times[0] || r.times[1]) << "a software time";
    EXPECT_EQ(r.times[4] | r.times[5], 0) << "no hardware time";
    EXPECT_EQ(read_errqueue(fd).ret, -EAGAIN) << "one report per stamp";
}

// A socket that asks for receive software stamps makes the device core stamp arriving
// frames: the report gives the arrival time, not the time of the read. A socket that only
// asks for reports sees the stamps while another one wants them, and none once it stopped asking.
TEST_F(StampTest, ReceivedFramesCarryTheirArrivalTimeWhileASocketWantsIt)
{
    auto set_clock = [](s64 sec) {
        timespec64 ts = {sec, 0};
        ASSERT_EQ(do_settimeofday64(&ts), 0);
    };
    int stamper = sock(SOCK_RAW, ETH_P_TEST), reporter = sock(SOCK_RAW, ETH_P_TEST);
    ASSERT_EQ(bind_to(stamper, ll(b, ETH_P_TEST)), 0);
    ASSERT_EQ(bind_to(reporter, ll(b, ETH_P_TEST)), 0);
    ASSERT_EQ(set_stamping(stamper, SO_STAMP_RX_SOFTWARE | SO_STAMP_SOFTWARE), 0);
    ASSERT_EQ(set_stamping(reporter, SO_STAMP_SOFTWARE), 0);
    set_clock(1000);
    receive(b, eth_frame(b->dev_addr, a->dev_addr, ETH_P_TEST, 20, 1));
    set_clock(2000);
    for (int fd : {stamper, reporter}) {
        stamp_read r = read_errqueue(fd, 0);
        ASSERT_EQ(r.ret, 34) << fd;
        ASSERT_TRUE(r.have_time) << "a software stamp reported to " << fd;
        EXPECT_GE(r.times[0], 1000) << fd;
        EXPECT_LT(r.times[0], 2000) << "the arrival time, not the read's";
    }
    ASSERT_EQ(set_stamping(stamper, SO_STAMP_SOFTWARE), 0);
    receive(b, eth_frame(b->dev_addr, a->dev_addr, ETH_P_TEST, 20, 2));
    for (int fd : {stamper, reporter}) {
        stamp_read r = read_errqueue(fd, 0);
        ASSERT_EQ(r.ret, 34);
        EXPECT_FALSE(r.have_time) << "nobody wants stamps any more: the frame came without one";
    }
}

// With SO_WANT_DROP_COUNT a frame carries the socket's drop count as it stood when the frame
// was queued; a count of 0 gives no control message.
TEST_F(StampTest, DropCountRidesWithTheNextQueuedFrame)
{
    int fd = sock(SOCK_RAW, ETH_P_TEST);
    ASSERT_EQ(bind_to(fd, ll(b, ETH_P_TEST)), 0);
    int one = 1;
    ASSERT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_WANT_DROP_COUNT, reinterpret_cast<char*>(&one), 4), 0);
    int err = 0;
    socket* so = sockfd_lookup(fd, &err);
    ASSERT_NE(so, nullptr);
    fput(so->file);
    so->sk->sk_rcvbuf = 1;  // one queued frame fills it
    for (u8 seed : {1, 2})
        receive(b, eth_frame(b->dev_addr, a->dev_addr, ETH_P_TEST, 20, seed));
    stamp_read first = read_errqueue(fd, 0);
    ASSERT_EQ(first.ret, 34);
    EXPECT_FALSE(first.have_drops) << "nothing was lost before it";
    EXPECT_EQ(read_errqueue(fd, 0).ret, -EAGAIN) << "the second frame was dropped";
    receive(b, eth_frame(b->dev_addr, a->dev_addr, ETH_P_TEST, 20, 3));
    stamp_read third = read_errqueue(fd, 0);
    ASSERT_EQ(third.ret, 34);
    ASSERT_TRUE(third.have_drops);
    EXPECT_EQ(third.drops, 1u);
}

TEST_F(StampTest, ReportCarriesTheFrameUnlessOnlyTheTimeWasAsked)
{
    // A packet socket's file always has the raw capability, so "tstamp_allow_data" off
    // still lets the frame go with the report; the timestamp-only option never does.
    struct {
        const char* what;
        int allow_data;
        unsigned extra;
        size_t data_len;
    } cases[] = {
        {"data allowed", 1, 0, 44},
        {"raw capability", 0, 0, 44},
        {"timestamp only", 1, SO_STAMP_OPT_TSONLY, 0},
    };
    for (auto& c : cases) {
        int saved = tstamp_allow_data;
        tstamp_allow_data = c.allow_data;
        int fd = sock(SOCK_RAW, 0);
        ASSERT_EQ(bind_to(fd, ll(a, ETH_P_TEST)), 0);
        ASSERT_EQ(set_stamping(fd, SO_STAMP_TX_SOFTWARE | SO_STAMP_SOFTWARE | c.extra), 0);
        std::vector<u8> frame = eth_frame(b->dev_addr, a->dev_addr, ETH_P_TEST, 30, 1);
        ASSERT_EQ(sys_sendto(fd, frame.data(), frame.size(), 0, nullptr, 0), long(frame.size()));
        skb_tx_timestamp(sent.back());
        stamp_read r = read_errqueue(fd);
        tstamp_allow_data = saved;
        ASSERT_GE(r.ret, 0) << c.what;
        EXPECT_EQ(r.data.size(), c.data_len) << c.what;
        EXPECT_EQ(r.ee.err_origin, EXTERR_ORIGIN_TXSTATUS) << c.what;
    }
}

TEST_F(StampTest, KeyIsReportedWithTheIdOption)
{
    int fd = sock(SOCK_RAW, 0);
    ASSERT_EQ(bind_to(fd, ll(a, ETH_P_TEST)), 0);
    ASSERT_EQ(set_stamping(fd, SO_STAMP_TX_SOFTWARE | SO_STAMP_SOFTWARE | SO_STAMP_OPT_ID), 0);
    std::vector<u8> frame = eth_frame(b->dev_addr, a->dev_addr, ETH_P_TEST, 30, 1);
    ASSERT_EQ(sys_sendto(fd, frame.data(), frame.size(), 0, nullptr, 0), long(frame.size()));
    skb_shinfo(sent[0])->ts_key = 77;
    skb_tx_timestamp(sent[0]);
    stamp_read r = read_errqueue(fd);
    ASSERT_GE(r.ret, 0);
    EXPECT_EQ(r.ee.err_data, 77u);
}

}  // namespace
}  // namespace varnu::packettest
