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
