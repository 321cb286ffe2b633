// The IPv6 protocol and offload tables: their own slots (not IPv4's), with the slot rules.
#include <gtest/gtest.h>

#include <net/ipv6.h>
#include <net/protocol.h>

using namespace varnu;

namespace {

int rcv_a(skbuff*) { return 0; }
int rcv_b(skbuff*) { return 1; }
const inet6_protocol proto_a = {.rcv_handler = rcv_a, .flags = INET6_PROTO_TERMINAL | INET6_PROTO_SKIP_POLICY};
const inet6_protocol proto_b = {.rcv_handler = rcv_b, .flags = INET6_PROTO_SKIP_POLICY};

constexpr unsigned char SLOT = 253;  // reserved for experiments

TEST(Ipv6ProtocolTable, SlotKeepsTheFirstRecordAndGivesItUpOnlyToItself)
{
    ASSERT_EQ(inet6_add_protocol(&proto_a, SLOT), 0);
    EXPECT_EQ(inet6_add_protocol(&proto_b, SLOT), -1);
    EXPECT_EQ(inet6_protos[SLOT], &proto_a);
    EXPECT_EQ(inet_protos[SLOT], nullptr) << "the IPv4 table is another table";
    EXPECT_EQ(inet6_del_protocol(&proto_b, SLOT), -1);
    EXPECT_EQ(inet6_protos[SLOT], &proto_a);
    EXPECT_EQ(inet6_del_protocol(&proto_a, SLOT), 0);
    EXPECT_EQ(inet6_protos[SLOT], nullptr);
    EXPECT_EQ(inet6_del_protocol(&proto_a, SLOT), -1) << "already gone";
}

TEST(Ipv6ProtocolTable, OffloadSlotsFollowTheSameRules)
{
    const inet_offload off_a = {.flags = INET6_OFFLOAD_EXTHDR}, off_b = {};
    ASSERT_EQ(inet6_add_offload(&off_a, SLOT), 0);
    EXPECT_EQ(inet6_add_offload(&off_b, SLOT), -1);
    EXPECT_EQ(inet_offloads[SLOT], nullptr);
    EXPECT_EQ(inet6_del_offload(&off_b, SLOT), -1);
    EXPECT_EQ(inet6_offloads[SLOT], &off_a);
    EXPECT_EQ(inet6_del_offload(&off_a, SLOT), 0);
    EXPECT_EQ(inet6_offloads[SLOT], nullptr);
}

}  // namespace
