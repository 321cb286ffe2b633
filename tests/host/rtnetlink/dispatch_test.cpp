// The dispatcher: which requests reach a handler, under which lock and with which right, how
// family 0 serves for families without a handler, and how a dump over every family walks and
// resumes.
#include "rtnl_fixture.h"

namespace varnu::rtnltest {
namespace {

class DispatchTest : public RtnlTest {};

// A family with handlers of its own for the address dump, recording the order it ran in.
std::vector<int> dumped_families;
template <int F>
int family_dump(skbuff* skb, nl_callback* cb)
{
    if (cb->args[0])
        return 0;  // done with this family
    dumped_families.push_back(F);
    cb->args[0] = 1;
    // One message per family, so the walk stops and resumes after each.
    nlmsg_header* nlh = nlmsg_append(skb, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, RTM_NEWADDR, 1, NLM_F_MULTI);
    if (!nlh)
        return -EMSGSIZE;
    static_cast<u8*>(nlmsg_payload(nlh))[0] = u8(F);
    nlmsg_finish(skb, nlh);
    return int(skb->len);
}

TEST_F(DispatchTest, RequestTypesFlagsAndRightsDecideWhatRuns)
{
    struct row {
        const char* name;
        u16 type;
        u16 flags;
        u8 family;
        bool admin;
        int error;  // of the acknowledgement; 1: answered without one
    };
    const row rows[] = {
        {"type above the last one", 108, NLM_F_ACK, 0, true, -EOPNOTSUPP},
        {"unprivileged new link", RTM_NEWLINK, NLM_F_ACK, 0, false, -EPERM},
        {"unprivileged delete", RTM_DELLINK, NLM_F_ACK, 0, false, -EPERM},
        {"unprivileged set link", RTM_SETLINK_REQ, NLM_F_ACK, 0, false, -EPERM},
        {"unprivileged get is answered", RTM_GETLINK, 0, 0, false, 1},
        {"unprivileged dump is answered", RTM_GETLINK, NLM_F_DUMP, 0, false, 1},
        {"family 2 falls back to family 0", RTM_GETLINK, 0, 2, true, 1},
        {"family 200 counts as family 0", RTM_GETLINK, 0, 200, true, 1},
        {"a type nobody handles", 40, NLM_F_ACK, 0, true, -EOPNOTSUPP},
        {"a get of a type without a request handler", RTM_GETADDR, NLM_F_ACK, 0, true, -EOPNOTSUPP},
    };
    for (const row& c : rows) {
        host::cred_scope creds;
        if (!c.admin)
            creds.playing.cap_effective = __cap_empty_set;
        route_socket s;
        rtnl_link_header ifm{};
        ifm.family = c.family;
        ifm.index = 1;
        ASSERT_GE(s.send(request::link(c.type, c.flags, ifm).done()), 0) << c.name;
        std::vector<reply> got = s.drain();
        ASSERT_FALSE(got.empty()) << c.name;
        if (c.error == 1) {
            EXPECT_EQ(got[0].hdr.msg_type, RTM_NEWLINK) << c.name;
            EXPECT_EQ(got[0].link().index, 1) << c.name;
        } else {
            EXPECT_EQ(got[0].hdr.msg_type, NLMSG_ERROR) << c.name;
            EXPECT_EQ(got[0].error(), c.error) << c.name;
        }
    }
}

TEST_F(DispatchTest, HeaderWithoutPayloadIsAcknowledgedAndDoesNothing)
{
    route_socket s;
    nlmsg_header h{};
    h.msg_len = sizeof(h);
    h.msg_type = RTM_NEWLINK;
    h.msg_flags = NLM_F_REQUEST | NLM_F_ACK;
    std::vector<u8> m(reinterpret_cast<u8*>(&h), reinterpret_cast<u8*>(&h) + sizeof(h));
    EXPECT_EQ(s.ack_of(m), 0);
}

// A handler registered unlocked runs without RTNL; others run with it.
bool saw_rtnl;
int lock_probe(skbuff*, nlmsg_header*, nl_ext_ack*)
{
    saw_rtnl = rtnl_is_locked();
    return 0;
}

TEST_F(DispatchTest, UnlockedHandlerRunsWithoutRtnlAndOthersWithIt)
{
    route_socket s;
    for (u32 flags : {RTNL_HANDLER_UNLOCKED, 0u}) {
        ASSERT_EQ(rtnl_register_module(nullptr, 5, 100, lock_probe, nullptr, flags), 0);
        saw_rtnl = !flags;
        rtnl_link_header ifm{};
        ifm.family = 5;
        EXPECT_EQ(s.ack_of(request::link(100, NLM_F_ACK, ifm).done()), 0);
        EXPECT_EQ(saw_rtnl, !(flags & RTNL_HANDLER_UNLOCKED)) << flags;
        rtnl_unregister_all(5);
    }
}

TEST_F(DispatchTest, DumpOverEveryFamilyWalksInOrderResumesAndSkipsPacket)
{
    ASSERT_EQ(rtnl_register_module(nullptr, 9, RTM_GETADDR, nullptr, family_dump<9>, 0), 0);
    ASSERT_EQ(rtnl_register_module(nullptr, 3, RTM_GETADDR, nullptr, family_dump<3>, 0), 0);
    ASSERT_EQ(rtnl_register_module(nullptr, RTNL_FAMILY_PACKET, RTM_GETADDR, nullptr, family_dump<17>, 0), 0);
    dumped_families.clear();
    route_socket s;
    rt_family_header fh{0};
    ASSERT_GE(s.send(request(RTM_GETADDR, NLM_F_DUMP, &fh, sizeof(fh)).done()), 0);
    std::vector<int> seen;
    bool done = false;
    for (reply& r : s.drain()) {
        if (r.hdr.msg_type == RTM_NEWADDR)
            seen.push_back(r.payload[0]);
        done |= r.hdr.msg_type == NLMSG_DONE;
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(seen, (std::vector<int>{3, 9}));
    EXPECT_EQ(dumped_families, (std::vector<int>{3, 9}));
    rtnl_unregister_all(9);
    rtnl_unregister_all(3);
    rtnl_unregister_all(RTNL_FAMILY_PACKET);
}

// Re-registering: the same handler is silent, another one warns and wins; after the family
// goes, its requests reach family 0 again.
int other_get(skbuff*, nlmsg_header*, nl_ext_ack*) { return -ENOTTY; }

TEST_F(DispatchTest, ReRegistrationWarnsOnlyForAnotherHandlerAndRemovalFallsBack)
{
    ASSERT_EQ(rtnl_register_module(nullptr, 4, RTM_GETLINK, lock_probe, nullptr, 0), 0);
    ASSERT_EQ(rtnl_register_module(nullptr, 4, RTM_GETLINK, lock_probe, nullptr, 0), 0);
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    ASSERT_EQ(rtnl_register_module(nullptr, 4, RTM_GETLINK, other_get, nullptr, 0), 0);
    EXPECT_NE(log.find("WARNING"), std::string::npos);
    route_socket s;
    rtnl_link_header ifm{};
    ifm.family = 4;
    ifm.index = 1;
    EXPECT_EQ(s.ack_of(request::link(RTM_GETLINK, NLM_F_ACK, ifm).done()), -ENOTTY);
    rtnl_unregister_all(4);
    EXPECT_EQ(rtnl_unregister(4, RTM_GETLINK), -ENOENT);
    ASSERT_GE(s.send(request::link(RTM_GETLINK, 0, ifm).done()), 0);
    std::vector<reply> got = s.drain();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].hdr.msg_type, RTM_NEWLINK) << "family 0 answers";
}

TEST_F(DispatchTest, MulticastRoutingReportGroupsNeedTheRight)
{
    host::cred_scope creds;
    creds.playing.cap_effective = __cap_empty_set;
    EXPECT_EQ(rtnl_group_bind_check(&init_net, RTGROUP_IPV6_MROUTE_REPORT), -EPERM);
    EXPECT_EQ(rtnl_group_bind_check(&init_net, RTGROUP_IPV4_MROUTE_REPORT), -EPERM);
    EXPECT_EQ(rtnl_group_bind_check(&init_net, RTGROUP_LINK), 0);
}

}  // namespace
}  // namespace varnu::rtnltest
