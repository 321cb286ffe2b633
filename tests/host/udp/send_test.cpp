// Needs the merged tree (datagram building and the family's calls): not built until the
// placeholders are gone; then moved next to the other UDP tests. Sends over the fixture's
// device, the datagrams captured at the neighbour.
#include "udp_fixture.h"

namespace udptest {
namespace {

using SendTest = UdpTest;

int send_to(sock* sk, u32 daddr, u16 port, const bytes& data, unsigned flags = 0)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = cpu_to_be16(port);
    to.sin_addr.s_addr = daddr;
    kernel_vec v{const_cast<u8*>(data.data()), data.size()};
    msg_header m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    m.msg_flags = flags;
    iov_iter_kvec(&m.msg_iter, ITER_DIR_OUT, &v, 1, data.size());
    return udp_sendmsg(sk, &m, data.size());
}

// IP options from a control message: the send frees their holder whether it sends or fails
// on a later message (it freed the options inside the holder, a pointer the heap never gave:
// the sanitizer's bad free here, a broken free list in the image).
TEST_F(SendTest, OptionsOfAControlMessageAreFreedWithTheirHolder)
{
    sock* sk = make();
    ASSERT_EQ(bind(sk, 0, 5803), 0);
    struct case_t {
        const char* what;
        int second_type;  // a second IP-level message after the options; 0: none
        int result;
    } cases[] = {
        {"a datagram with the options", 0, 12},
        {"options, then a message of no known type", 0xff, -EINVAL},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        at_neighbour.clear();
        u8 control[32] = {};
        user_cmsg_header h = {16, IPPROTO_IP, IP_RETOPTS};
        memcpy(control, &h, 12);
        control[12] = IPOPT_NOOP;
        control[13] = IPOPT_END;
        unsigned controllen = 16;
        if (c.second_type) {
            user_cmsg_header bad = {16, IPPROTO_IP, c.second_type};
            memcpy(control + 16, &bad, 12);
            controllen = 32;
        }
        bytes payload = payload_of(12);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = cpu_to_be16(9);
        to.sin_addr.s_addr = PEER;
        kernel_vec v{payload.data(), payload.size()};
        msg_header m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        m.msg_control = control;
        m.msg_controllen = controllen;
        iov_iter_kvec(&m.msg_iter, ITER_DIR_OUT, &v, 1, payload.size());
        ASSERT_EQ(udp_sendmsg(sk, &m, payload.size()), c.result);
        if (c.result > 0) {
            ASSERT_EQ(at_neighbour.size(), 1u);
            EXPECT_EQ(at_neighbour[0].raw[0], 0x46) << "a header of 24 bytes: the options went out";
        } else {
            EXPECT_TRUE(at_neighbour.empty());
        }
    }
}

TEST_F(SendTest, ADatagramLeavesWithItsHeaderAndChecksum)
{
    sock* sk = make();
    ASSERT_EQ(bind(sk, 0, 5800), 0);
    bytes payload = payload_of(40);
    ASSERT_EQ(send_to(sk, PEER, 9, payload), 40);
    ASSERT_EQ(at_neighbour.size(), 1u);
    const bytes& raw = at_neighbour[0].raw;
    ASSERT_EQ(raw.size(), 20u + 48u);
    EXPECT_EQ(get_unaligned_be16(&raw[20]), 5800);
    EXPECT_EQ(get_unaligned_be16(&raw[22]), 9);
    EXPECT_EQ(get_unaligned_be16(&raw[24]), 48);
    u32 sum = csum_partial(&raw[20], 48, 0);
    EXPECT_EQ(csum_fold(udp_pseudo_sum(LOCAL, PEER, 48, 17, sum)), 0);
    EXPECT_EQ(udp_stat(UDP_CNT_OUT_DATAGRAMS), 1u);
}

TEST_F(SendTest, MoreDataJoinsWritesIntoOneDatagram)
{
    sock* sk = make();
    ASSERT_EQ(bind(sk, 0, 5801), 0);
    ASSERT_EQ(send_to(sk, PEER, 9, payload_of(10), MSG_MORE), 10);
    EXPECT_TRUE(at_neighbour.empty());
    ASSERT_EQ(send_to(sk, PEER, 9, payload_of(6)), 6);
    ASSERT_EQ(at_neighbour.size(), 1u);
    EXPECT_EQ(get_unaligned_be16(&at_neighbour[0].raw[24]), 8 + 16);
}

TEST_F(SendTest, SegmentSizesAreLimitedAndRefusedForLite)
{
    // Segmentation needs a device that checksums: the fixture's then does, as lo does.
    u64 features = dev->features;
    dev->features |= DEV_FEAT_HW_CSUM | DEV_FEAT_SG;
    sock* sk = make();
    ASSERT_EQ(bind(sk, 0, 5802), 0);
    int v = 1000;
    ASSERT_EQ(udp_option_set(sk, SOL_UDP, UDP_OPT_SEGMENT, reinterpret_cast<char*>(&v), 4), 0);
    EXPECT_EQ(send_to(sk, PEER, 9, bytes(64000)), 64000);
    EXPECT_EQ(send_to(sk, PEER, 9, bytes(64001)), -EINVAL);
    sock* lite = make(true);
    ASSERT_EQ(bind(lite, 0, 5803), 0);
    ASSERT_EQ(udp_option_set(lite, SOL_UDP, UDP_OPT_SEGMENT, reinterpret_cast<char*>(&v), 4), 0);
    EXPECT_EQ(send_to(lite, PEER, 9, bytes(3000)), -EIO);
    dev->features = features;
}

}  // namespace
}  // namespace udptest
