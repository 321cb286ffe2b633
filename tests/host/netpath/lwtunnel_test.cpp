// The encapsulation registry and the calls on encapsulation states: slots by type, building
// states with their texts, validation of types and of multipath next hops, the attribute
// size and fill, comparison, and output/input/transmit through a route's state.
#include "netpath_fixture.h"

#include <net/dst.h>
#include <net/lwtunnel.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>

#include <vector>

namespace varnu::nettest {
namespace {

int outputs, destroys;
int test_build(nla_header*, unsigned, const void*, lwtunnel_state** ts, nl_ext_ack*)
{
    *ts = lwtunnel_state_alloc(8);
    if (!*ts)
        return -ENOMEM;
    (*ts)->type = LWTUNNEL_ENCAP_MPLS;
    atomic_set(&(*ts)->refcnt, 1);
    (*ts)->data[0] = 0x5a;
    return 0;
}
void test_destroy(lwtunnel_state*) { destroys++; }
int test_output(net_namespace*, sock*, skbuff* skb)
{
    outputs++;
    kfree_skb(skb);
    return 0;
}
int test_fill(skbuff* skb, lwtunnel_state* ts) { return nla_put_byte(skb, 1, ts->data[0]); }
int test_size(lwtunnel_state*) { return 5; }
int test_cmp(lwtunnel_state* a, lwtunnel_state* b) { return a->data[0] != b->data[0]; }

const lwtunnel_encap_ops test_ops = {
    .build_state = test_build,
    .destroy_state = test_destroy,
    .output = test_output,
    .fill_encap = test_fill,
    .get_encap_size = test_size,
    .cmp_encap = test_cmp,
};
const lwtunnel_encap_ops other_ops = {};

// Attributes and next-hop records in the machine's order, as the messages carry them.
std::vector<u8> half(u16 v)
{
    std::vector<u8> out(2);
    memcpy(out.data(), &v, 2);
    return out;
}
std::vector<u8> attr(u16 type, std::vector<u8> payload)
{
    nla_header h{};
    h.attr_len = u16(NLA_HEADER_SIZE + payload.size());
    h.attr_type = type;
    std::vector<u8> out(reinterpret_cast<u8*>(&h), reinterpret_cast<u8*>(&h) + sizeof(h));
    out.insert(out.end(), payload.begin(), payload.end());
    out.resize(size_t(nla_round(int(out.size()))), 0);
    return out;
}
std::vector<u8> nexthop(u16 len, std::vector<u8> attrs)
{
    std::vector<u8> out(8, 0);
    memcpy(out.data(), &len, 2);
    out.insert(out.end(), attrs.begin(), attrs.end());
    return out;
}
std::vector<u8> cat(std::vector<u8> a, const std::vector<u8>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct LwtunnelTest : NetpathTest {
    void SetUp() override
    {
        NetpathTest::SetUp();
        outputs = destroys = 0;
        ASSERT_EQ(lwtunnel_encap_add_ops(&test_ops, LWTUNNEL_ENCAP_MPLS), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(lwtunnel_encap_del_ops(&test_ops, LWTUNNEL_ENCAP_MPLS), 0);
        rcu_barrier();
        NetpathTest::TearDown();
    }
    lwtunnel_state* build()
    {
        lwtunnel_state* ts = nullptr;
        nl_ext_ack ack{};
        EXPECT_EQ(lwtunnel_build_state(LWTUNNEL_ENCAP_MPLS, nullptr, 2, nullptr, &ts, &ack), 0);
        return ts;
    }
};

TEST_F(LwtunnelTest, SlotsByType)
{
    EXPECT_EQ(lwtunnel_encap_add_ops(&other_ops, LWTUNNEL_ENCAP_MPLS), -1) << "the slot is taken";
    EXPECT_EQ(lwtunnel_encap_add_ops(&other_ops, 8), -ERANGE);
    EXPECT_EQ(lwtunnel_encap_del_ops(&other_ops, LWTUNNEL_ENCAP_MPLS), -1) << "other operations";
    EXPECT_EQ(lwtunnel_encap_del_ops(&other_ops, 0), -ERANGE);
    EXPECT_EQ(lwtunnel_encap_del_ops(&other_ops, 8), -ERANGE);
}

TEST_F(LwtunnelTest, BuildingAndValidatingTypes)
{
    nl_ext_ack ack{};
    lwtunnel_state* ts = nullptr;
    EXPECT_EQ(lwtunnel_build_state(0, nullptr, 2, nullptr, &ts, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "Unknown LWT encapsulation type");
    EXPECT_EQ(lwtunnel_build_state(LWTUNNEL_ENCAP_ILA, nullptr, 2, nullptr, &ts, &ack), -EOPNOTSUPP);
    EXPECT_STREQ(ack.msg, "LWT encapsulation type not supported");
    ts = build();
    ASSERT_NE(ts, nullptr);
    lwtstate_put(ts);
    rcu_barrier();
    EXPECT_EQ(destroys, 1);

    rtnl_lock();
    EXPECT_EQ(lwtunnel_valid_encap_type(LWTUNNEL_ENCAP_MPLS, &ack), 0);
    EXPECT_EQ(lwtunnel_valid_encap_type(8, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "Unknown lwt encapsulation type");
    EXPECT_EQ(lwtunnel_valid_encap_type(LWTUNNEL_ENCAP_IP, &ack), -EOPNOTSUPP) << "built in, never loaded";
    EXPECT_STREQ(ack.msg, "lwt encapsulation type not supported");
    EXPECT_NE(log.find("WARNING"), std::string::npos);

    // Multipath next hops: an 8-byte header, then attributes; the walk stops at a record that
    // does not fit.
    struct {
        const char* what;
        std::vector<u8> bytes;
        int result;
    } cases[] = {
        {"first record of length 6", nexthop(6, {}), 0},
        {"a record without attributes", nexthop(8, {}), 0},
        {"encapsulation type of one byte", nexthop(16, attr(21, {1})), -EINVAL},
        {"an unknown encapsulation type", nexthop(16, attr(21, half(9))), -EOPNOTSUPP},
        {"a known one, then a short record", cat(nexthop(16, attr(21, half(1))), nexthop(4, {})), 0},
    };
    for (auto& c : cases) {
        ack = {};
        EXPECT_EQ(lwtunnel_valid_encap_type_attr(reinterpret_cast<nla_header*>(c.bytes.data()), int(c.bytes.size()), &ack),
                  c.result)
            << c.what;
        if (c.result == -EINVAL)
            EXPECT_STREQ(ack.msg, "Invalid RTA_ENCAP_TYPE");
    }
    rtnl_unlock();
}

TEST_F(LwtunnelTest, SizeFillAndCompare)
{
    lwtunnel_state* a = build();
    lwtunnel_state* b = build();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(lwtunnel_get_encap_size(a), 12) << "(5 + 4) rounded up to 4";
    EXPECT_EQ(lwtunnel_get_encap_size(nullptr), 0);

    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_EQ(lwtunnel_fill_encap(skb, a, 22, 21), 0);
    // The nest (type 22) holding the type's attribute, then the type as a 16-bit attribute.
    std::vector<u8> want = cat(attr(22, attr(1, {0x5a})), attr(21, half(LWTUNNEL_ENCAP_MPLS)));
    EXPECT_EQ(std::vector<u8>(skb->data, skb->data + skb->len), want);
    kfree_skb(skb);

    EXPECT_EQ(lwtunnel_cmp_encap(nullptr, nullptr), 0);
    EXPECT_EQ(lwtunnel_cmp_encap(a, nullptr), 1);
    EXPECT_EQ(lwtunnel_cmp_encap(a, b), 0);
    b->data[0] = 1;
    EXPECT_EQ(lwtunnel_cmp_encap(a, b), 1);
    lwtstate_put(a);
    lwtstate_put(b);
}

TEST_F(LwtunnelTest, OutputThroughTheRoutesState)
{
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    EXPECT_EQ(lwtunnel_output(&init_net, nullptr, skb), -EINVAL) << "no route: freed";

    lwtunnel_state* ts = build();
    dst route{};
    route.lwtstate = ts;
    skb = alloc_skb(64, GFP_KERNEL);
    skb->dst_ref = reinterpret_cast<unsigned long>(&route) | 1;
    EXPECT_EQ(lwtunnel_output(&init_net, nullptr, skb), 0);
    EXPECT_EQ(outputs, 1);
    skb = alloc_skb(64, GFP_KERNEL);
    skb->dst_ref = reinterpret_cast<unsigned long>(&route) | 1;
    EXPECT_EQ(lwtunnel_input(skb), -EOPNOTSUPP) << "no input operation: freed";
    lwtstate_put(ts);
}

}  // namespace
}  // namespace varnu::nettest
