// The protocol and offload tables: a slot takes a record only when empty, gives it up only to
// its own record, and a record that is not namespace aware never gets in.
#include "ip_fixture.h"

#include <net/protocol.h>

namespace varnu::iptest {

namespace {

using ProtocolTableTest = IpTest;

int handler_a(skbuff*) { return 0; }
int handler_b(skbuff*) { return 0; }

const inet_protocol proto_a = {.handler = handler_a, .netns_ok = 1};
const inet_protocol proto_b = {.handler = handler_b, .no_policy = 1, .netns_ok = 1};
const inet_protocol not_aware = {.handler = handler_a};

constexpr unsigned char SLOT = 253;  // reserved for experiments: no transport claims it

TEST_F(ProtocolTableTest, OccupiedSlotKeepsItsFirstRecord)
{
    ASSERT_EQ(inet_add_protocol(&proto_a, SLOT), 0);
    EXPECT_EQ(inet_add_protocol(&proto_b, SLOT), -1);
    EXPECT_EQ(inet_protos[SLOT], &proto_a);
    EXPECT_EQ(inet_del_protocol(&proto_a, SLOT), 0);
    EXPECT_EQ(inet_protos[SLOT], nullptr);
    EXPECT_EQ(inet_add_protocol(&proto_b, SLOT), 0) << "free again after removal";
    EXPECT_EQ(inet_del_protocol(&proto_b, SLOT), 0);
}

TEST_F(ProtocolTableTest, RemovingAnotherRecordLeavesTheSlot)
{
    ASSERT_EQ(inet_add_protocol(&proto_a, SLOT), 0);
    EXPECT_EQ(inet_del_protocol(&proto_b, SLOT), -1);
    EXPECT_EQ(inet_protos[SLOT], &proto_a);
    EXPECT_EQ(inet_del_protocol(&proto_a, SLOT), 0);
    EXPECT_EQ(inet_del_protocol(&proto_a, SLOT), -1) << "already gone";
}

TEST_F(ProtocolTableTest, RecordWithoutNamespaceSupportIsRefused)
{
    EXPECT_EQ(inet_add_protocol(&not_aware, SLOT), -EINVAL);
    EXPECT_EQ(inet_protos[SLOT], nullptr);
    EXPECT_NE(log.find("Protocol 253 is not namespace aware, cannot register.\n"), std::string::npos) << log;
}

TEST_F(ProtocolTableTest, OffloadSlotsFollowTheSameRules)
{
    const inet_offload off_a = {}, off_b = {};
    ASSERT_EQ(inet_add_offload(&off_a, SLOT), 0);
    EXPECT_EQ(inet_add_offload(&off_b, SLOT), -1);
    EXPECT_EQ(inet_del_offload(&off_b, SLOT), -1);
    EXPECT_EQ(inet_offloads[SLOT], &off_a);
    EXPECT_EQ(inet_del_offload(&off_a, SLOT), 0);
    EXPECT_EQ(inet_offloads[SLOT], nullptr);
}

}  // namespace

}  // namespace varnu::iptest
