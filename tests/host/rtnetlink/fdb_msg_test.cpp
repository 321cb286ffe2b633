// Forwarding-database and bridge link messages of family 7 over simeth devices, which have no
// table of their own: adds and deletes through the device's address lists with the request
// checks and their texts, the entry notification, the lenient and strict dump headers, the
// get request's checks, and the bridge set-link request's family and device checks.
#include "rtnl_fixture.h"

#include <host_cred.h>
#include <uapi/varnu/bridge_netlink.h>
#include <uapi/varnu/neighbour.h>
#include <varnu/capability.h>

namespace varnu::rtnltest {
namespace {

const u8 UNICAST[6] = {0x02, 0x11, 0, 0, 0, 1};
const u8 LINK_LOCAL_GROUP[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};
const u8 IP_GROUP[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

bool listed(const hw_addr_list& l, const u8* addr)
{
    for (const hw_addr_entry* ha : list_entries(&l.list, &hw_addr_entry::list))
        if (!memcmp(ha->addr, addr, 6))
            return true;
    return false;
}

class FdbMsgTest : public RtnlTest {
protected:
    std::optional<route_socket> sock;
    net_device* dev = nullptr;

    void SetUp() override
    {
        RtnlTest::SetUp();
        sock.emplace();
        sock->option(NLO_EXTENDED_ACKS, 1);
        new_simeth(*sock, "fd0");
        dev = dev_named("fd0");
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override
    {
        sock.reset();
        delete_links();
        RtnlTest::TearDown();
    }

    request fdb(u16 type, u16 flags, u8 ntf, u16 state = 0x80, int ifindex = -1)
    {
        nbr_msg h{};
        h.family = 7;
        h.ifindex = ifindex < 0 ? dev->ifindex : ifindex;
        h.state = state;
        h.flags = ntf;
        return request(type, u16(flags | NLM_F_ACK), &h, sizeof(h));
    }
    int send_fdb(u16 type, u16 flags, u8 ntf, const u8* addr, std::string* text = nullptr, u16 state = 0x80,
                 int ifindex = -1)
    {
        request r = fdb(type, flags, ntf, state, ifindex);
        if (addr)
            r.attr(NBRA_LLADDR, addr, 6);
        return sock->ack_of(r.done(), text);
    }
};

TEST_F(FdbMsgTest, AddChecksComeInOrderWithTheirTexts)
{
    struct row {
        const char* what;
        int ifindex;  // -1: the simeth device
        const u8* addr;
        size_t addr_len;
        int vlan_len;  // 0: no VLAN attribute
        u16 vid;
        int err;
        const char* text;
    } rows[] = {
        {"index 0", 0, UNICAST, 6, 0, 0, -EINVAL, "invalid ifindex"},
        {"unknown index", 999, UNICAST, 6, 0, 0, -ENODEV, "unknown ifindex"},
        {"no address", -1, nullptr, 0, 0, 0, -EINVAL, "invalid address"},
        {"short address", -1, UNICAST, 5, 0, 0, -EINVAL, "invalid address"},
        {"VLAN of three bytes", -1, UNICAST, 6, 3, 5, -EINVAL, "invalid vlan attribute size"},
        {"VLAN 0", -1, UNICAST, 6, 2, 0, -EINVAL, "invalid vlan id"},
        {"VLAN 4095", -1, UNICAST, 6, 2, 4095, -EINVAL, "invalid vlan id"},
    };
    for (const row& r : rows) {
        request q = fdb(RTM_NEWNEIGH, NLM_F_CREATE, FDB_NTF_SELF, 0x80, r.ifindex);
        if (r.addr)
            q.attr(NBRA_LLADDR, r.addr, r.addr_len);
        if (r.vlan_len)
            q.attr(NBRA_VLAN, &r.vid, size_t(r.vlan_len));
        std::string text;
        EXPECT_EQ(sock->ack_of(q.done(), &text), r.err) << r.what;
        EXPECT_EQ(text, r.text) << r.what;
    }
    // The loopback device is no Ethernet device.
    std::string text;
    EXPECT_EQ(send_fdb(RTM_NEWNEIGH, 0, FDB_NTF_SELF, UNICAST, &text, 0x80, 1), -EINVAL);
    EXPECT_EQ(text, "FDB add only supported for Ethernet devices");
    EXPECT_EQ(send_fdb(RTM_DELNEIGH, 0, FDB_NTF_SELF, UNICAST, &text, 0x80, 1), -EINVAL);
    EXPECT_EQ(text, "FDB delete only supported for Ethernet devices");
}

TEST_F(FdbMsgTest, MasterRequestOnADeviceThatIsNoPortChangesNothing)
{
    const int uc = dev->uc.count;
    EXPECT_EQ(send_fdb(RTM_NEWNEIGH, NLM_F_CREATE, 0, UNICAST), -EOPNOTSUPP);
    EXPECT_EQ(send_fdb(RTM_NEWNEIGH, NLM_F_CREATE, FDB_NTF_MASTER, UNICAST), -EOPNOTSUPP);
    EXPECT_EQ(dev->uc.count, uc);
}

TEST_F(FdbMsgTest, SelfAddUsesTheAddressListsAndNotifiesTheNeighbourGroup)
{
    route_socket watcher(1u << (RTGROUP_NEIGH - 1));
    EXPECT_EQ(send_fdb(RTM_NEWNEIGH, NLM_F_CREATE, FDB_NTF_SELF, UNICAST), 0);
    EXPECT_TRUE(listed(dev->uc, UNICAST));
    std::vector<reply> seen = watcher.drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].hdr.msg_type, RTM_NEWNEIGH);
    nbr_msg h;
    memcpy(&h, seen[0].payload.data(), sizeof(h));
    EXPECT_EQ(h.family, 7);
    EXPECT_EQ(h.ifindex, dev->ifindex);
    EXPECT_EQ(h.flags, FDB_NTF_SELF);
    EXPECT_EQ(h.state, 0x80);
    auto a = reply::attrs_in(seen[0].payload.data() + sizeof(nbr_msg), seen[0].payload.size() - sizeof(nbr_msg));
    EXPECT_EQ(a[NBRA_LLADDR], std::vector<u8>(UNICAST, UNICAST + 6));
    EXPECT_EQ(a.count(NBRA_VLAN), 0u) << "no VLAN attribute for VLAN 0";

    EXPECT_EQ(send_fdb(RTM_NEWNEIGH, NLM_F_CREATE, FDB_NTF_SELF, UNICAST), 0) << "again: silently accepted";
    EXPECT_EQ(send_fdb(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, FDB_NTF_SELF, UNICAST), -EEXIST);

    // Link-local groups go to the unicast list, other groups to the multicast list.
    EXPECT_EQ(send_fdb(RTM_NEWNEIGH, NLM_F_CREATE, FDB_NTF_SELF, LINK_LOCAL_GROUP), 0);
    EXPECT_TRUE(listed(dev->uc, LINK_LOCAL_GROUP));
    EXPECT_EQ(send_fdb(RTM_NEWNEIGH, NLM_F_CREATE, FDB_NTF_SELF, IP_GROUP), 0);
    EXPECT_TRUE(listed(dev->mc, IP_GROUP));
    EXPECT_FALSE(listed(dev->uc, IP_GROUP));

    watcher.drain();
    EXPECT_EQ(send_fdb(RTM_DELNEIGH, 0, FDB_NTF_SELF, UNICAST), 0);
    EXPECT_FALSE(listed(dev->uc, UNICAST));
    seen = watcher.drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].hdr.msg_type, RTM_DELNEIGH);
}

TEST_F(FdbMsgTest, DefaultTableTakesOnlyStaticEntriesWithoutVlan)
{
    std::string text;
    log.clear();
    EXPECT_EQ(send_fdb(RTM_NEWNEIGH, NLM_F_CREATE, FDB_NTF_SELF, UNICAST, &text, 0x02), -EINVAL);
    EXPECT_NE(log.find("fd0: FDB only supports static addresses"), std::string::npos) << log;
    EXPECT_EQ(send_fdb(RTM_NEWNEIGH, NLM_F_CREATE, FDB_NTF_SELF, UNICAST, &text, 0), 0) << "state 0 is allowed";

    request q = fdb(RTM_NEWNEIGH, NLM_F_CREATE, FDB_NTF_SELF);
    const u16 vid = 5;
    q.attr(NBRA_LLADDR, IP_GROUP, 6).attr(NBRA_VLAN, &vid, 2);
    EXPECT_EQ(sock->ack_of(q.done()), -EINVAL);
    EXPECT_NE(log.find("fd0: vlans aren't supported yet for dev_uc|mc_add()"), std::string::npos);

    EXPECT_EQ(send_fdb(RTM_DELNEIGH, 0, FDB_NTF_SELF, UNICAST, &text, 0), -EINVAL) << "delete needs permanent";
}

TEST_F(FdbMsgTest, DeleteNeedsAdministrationRightsInTheInitialNamespace)
{
    ASSERT_EQ(send_fdb(RTM_NEWNEIGH, NLM_F_CREATE, FDB_NTF_SELF, UNICAST), 0);
    {
        host::cred_scope creds;
        creds.playing.cap_effective = __cap_empty_set;
        route_socket plain;
        // Even a request that would fail its own checks is refused first.
        request r = fdb(RTM_DELNEIGH, 0, FDB_NTF_SELF, 0x80, 0);
        EXPECT_EQ(plain.ack_of(r.done()), -EPERM);
    }
    EXPECT_TRUE(listed(dev->uc, UNICAST));
}

TEST_F(FdbMsgTest, LenientDumpOfANeighbourHeaderListsEveryDevicesAddresses)
{
    ASSERT_EQ(send_fdb(RTM_NEWNEIGH, NLM_F_CREATE, FDB_NTF_SELF, UNICAST), 0);
    ASSERT_EQ(send_fdb(RTM_NEWNEIGH, NLM_F_CREATE, FDB_NTF_SELF, IP_GROUP), 0);
    nbr_msg h{};
    h.family = 7;
    request r(RTM_GETNEIGH, NLM_F_DUMP, &h, sizeof(h));
    ASSERT_GE(sock->send(r.done()), 0);
    std::vector<std::vector<u8>> addrs;
    bool done = false;
    for (reply& m : sock->drain(512)) {
        if (m.hdr.msg_type == NLMSG_DONE) {
            done = true;
            continue;
        }
        ASSERT_EQ(m.hdr.msg_type, RTM_NEWNEIGH);
        EXPECT_TRUE(m.hdr.msg_flags & NLM_F_MULTI);
        nbr_msg e;
        memcpy(&e, m.payload.data(), sizeof(e));
        if (e.ifindex != dev->ifindex)
            continue;
        EXPECT_EQ(e.state, 0x80);
        auto a = reply::attrs_in(m.payload.data() + sizeof(e), m.payload.size() - sizeof(e));
        addrs.push_back(a[NBRA_LLADDR]);
    }
    EXPECT_TRUE(done);
    const std::vector<u8> uc(UNICAST, UNICAST + 6), mc(IP_GROUP, IP_GROUP + 6);
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), uc), addrs.end());
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), mc), addrs.end());
}

TEST_F(FdbMsgTest, StrictDumpAndGetRequestChecks)
{
    sock->option(NLO_STRICT_GETS, 1);
    struct row {
        const char* what;
        u16 type;
        nbr_msg h;
        int err;
        const char* text;
    } rows[] = {
        {"dump with flags", RTM_GETNEIGH, {7, 0, 0, 0, 0, FDB_NTF_SELF, 0}, -EINVAL,
         "Invalid values in header for fdb dump request"},
        {"dump with a state", RTM_GETNEIGH, {7, 0, 0, 0, 0x80, 0, 0}, -EINVAL,
         "Invalid values in header for fdb dump request"},
    };
    for (const row& r : rows) {
        request q(r.type, NLM_F_DUMP, &r.h, sizeof(r.h));
        std::string text;
        EXPECT_EQ(sock->ack_of(q.done(), &text), r.err) << r.what;
        EXPECT_EQ(text, r.text) << r.what;
    }
    nbr_msg h{};
    h.family = 7;
    request bad_attr(RTM_GETNEIGH, NLM_F_DUMP, &h, sizeof(h));
    const u16 port = 1;
    bad_attr.attr(NBRA_IFINDEX, &port, 2);
    std::string text;
    EXPECT_EQ(sock->ack_of(bad_attr.done(), &text), -EINVAL);
    EXPECT_EQ(text, "Invalid IFINDEX attribute in fdb dump request");

    struct get_row {
        const char* what;
        nbr_msg h;
        bool addr;
        int master;
        int err;
        const char* text;
    } gets[] = {
        {"state set", {7, 0, 0, 0, 0x80, 0, 0}, true, 0, -EINVAL, "Invalid values in header for fdb get request"},
        {"other flags", {7, 0, 0, 0, 0, 0x08, 0}, true, 0, -EINVAL, "Invalid flags in header for fdb get request"},
        {"no address", {7, 0, 0, dev->ifindex, 0, 0, 0}, false, 0, -EINVAL,
         "Missing lookup address for fdb get request"},
        {"unknown device", {7, 0, 0, 999, 0, 0, 0}, true, 0, -ENODEV, "Unknown device ifindex"},
        {"device and master", {7, 0, 0, dev->ifindex, 0, 0, 0}, true, dev->ifindex, -EINVAL,
         "Master and device are mutually exclusive"},
        {"unknown master", {7, 0, 0, 0, 0, 0, 0}, true, 999, -EINVAL, "Invalid master ifindex"},
        {"nothing named", {7, 0, 0, 0, 0, 0, 0}, true, 0, -ENODEV, "No device specified"},
        {"not a bridge port", {7, 0, 0, dev->ifindex, 0, 0, 0}, true, 0, -EINVAL, "Device is not a bridge port"},
        {"self without operation", {7, 0, 0, dev->ifindex, 0, FDB_NTF_SELF, 0}, true, 0, -EOPNOTSUPP,
         "Fdb get operation not supported by device"},
    };
    for (const get_row& g : gets) {
        request q(RTM_GETNEIGH, NLM_F_ACK, &g.h, sizeof(g.h));
        if (g.addr)
            q.attr(NBRA_LLADDR, UNICAST, 6);
        if (g.master)
            q.word(NBRA_MASTER, u32(g.master));
        std::string got;
        EXPECT_EQ(sock->ack_of(q.done(), &got), g.err) << g.what;
        EXPECT_EQ(got, g.text) << g.what;
    }
}

TEST_F(FdbMsgTest, BridgeSetLinkChecksDeviceAndFlags)
{
    // (Other families never reach the family-7 handlers: the dispatcher routes by family.)
    rtnl_link_header ifm{};
    ifm.family = 7;
    ifm.index = 999;
    std::string text;
    EXPECT_EQ(sock->ack_of(request::link(RTM_SETLINK_REQ, NLM_F_ACK, ifm).done(), &text), -ENODEV);
    EXPECT_EQ(text, "unknown ifindex");
    // A device without a master and without an operation of its own.
    ifm.index = dev->ifindex;
    request self = request::link(RTM_SETLINK_REQ, NLM_F_ACK, ifm);
    const u16 flags = BRIDGE_LINK_F_SELF;
    self.open(LINK_ATTR_FAMILY_DATA).attr(BRIDGE_LINK_FLAGS, &flags, 2).close();
    EXPECT_EQ(sock->ack_of(self.done()), -EOPNOTSUPP);
    EXPECT_EQ(sock->ack_of(request::link(RTM_DELLINK, NLM_F_ACK, ifm).done()), -EOPNOTSUPP) << "no master";
    request short_flags = request::link(RTM_SETLINK_REQ, NLM_F_ACK, ifm);
    const u8 one = 1;
    short_flags.open(LINK_ATTR_FAMILY_DATA).attr(BRIDGE_LINK_FLAGS, &one, 1).close();
    EXPECT_EQ(sock->ack_of(short_flags.done()), -EINVAL);
}

}  // namespace
}  // namespace varnu::rtnltest
