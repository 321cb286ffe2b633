// Link messages: what a device's message holds, the single-device query, the dump resumed
// across buffers of several sizes, the strict checks of a dump request and the buffer a dump
// with an extended filter mask gets for a device whose message is larger than 65535 bytes.
#include "rtnl_fixture.h"

#include <varnu/bpf.h>

namespace varnu::rtnltest {
namespace {

// Tests here make simeth devices and leave them behind. TearDown deletes the links first and only
// then lets the base fixture go, so a test that stops at a failed assertion hands no device on to
// the next one.
class LinkTest : public RtnlTest {
protected:
    void TearDown() override
    {
        delete_links();
        RtnlTest::TearDown();
    }

    reply get_link(route_socket& s, const char* name)
    {
        // The flags are 0, with no NLM_F_ACK, so a query that succeeds is answered by the link
        // message alone. That is why exactly one reply is expected; asking for an ack would add a
        // second.
        request r = request::link(RTM_GETLINK, 0);
        r.str(LINK_ATTR_NAME, name);
        EXPECT_GE(s.send(r.done()), 0);
        std::vector<reply> got = s.drain();
        EXPECT_EQ(got.size(), 1u);
        // With nothing received, a default reply goes back, so the caller fails on its own checks
        // instead of indexing an empty vector.
        return got.empty() ? reply{} : got[0];
    }
};

TEST_F(LinkTest, LoopbackMessageHoldsItsAttributesAndNoLowerLink)
{
    route_socket s;
    reply r = get_link(s, "lo");
    // Fatal, because everything below reads the payload as a link message, and an error reply has
    // a different payload.
    ASSERT_EQ(r.hdr.msg_type, RTM_NEWLINK);
    EXPECT_EQ(r.link().index, 1);
    EXPECT_EQ(r.link().type, HWTYPE_LOOPBACK);
    EXPECT_EQ(r.link().change, 0u);
    auto a = r.attrs();
    EXPECT_EQ(reply::text(a[LINK_ATTR_NAME]), "lo");
    // Both records hold 24 counters: 24 * 8 = 192 bytes in the 64-bit form and 24 * 4 = 96 in the
    // 32-bit form.
    EXPECT_EQ(a[LINK_ATTR_COUNTERS64].size(), 192u);
    EXPECT_EQ(a[LINK_ATTR_COUNTERS32].size(), 96u);
    EXPECT_EQ(a[LINK_ATTR_DEVICE_MAP].size(), 32u);
    EXPECT_EQ(a[LINK_ATTR_OPER_STATE].size(), 1u);
    EXPECT_EQ(a[LINK_ATTR_OPER_STATE][0], OPER_DOWN) << "lo is not started in this fixture";
    // For these only the presence is checked. The attribute number is printed on failure because
    // one expectation serves the whole list.
    for (int must : {LINK_ATTR_TX_QUEUE_LEN, LINK_ATTR_MTU, LINK_ATTR_MIN_MTU, LINK_ATTR_MAX_MTU, LINK_ATTR_GROUP,
                     LINK_ATTR_PROMISC_COUNT, LINK_ATTR_TX_QUEUES, LINK_ATTR_SEGMENT_COUNT_LIMIT, LINK_ATTR_SEGMENT_SIZE_LIMIT,
                     LINK_ATTR_CARRIER, LINK_ATTR_CARRIER_CHANGE_COUNT, LINK_ATTR_PROTO_DOWN, LINK_ATTR_CARRIER_UP_COUNT,
                     LINK_ATTR_CARRIER_DOWN_COUNT, LINK_ATTR_XDP, LINK_ATTR_FAMILY_DATA, LINK_ATTR_LINK_MODE})
        EXPECT_TRUE(a.count(must)) << must;
    EXPECT_FALSE(a.count(LINK_ATTR_LINK)) << "its lower link is itself";
    EXPECT_FALSE(a.count(LINK_ATTR_LINK_INFO)) << "no link type";
    EXPECT_FALSE(a.count(LINK_ATTR_EVENT));
    // The XDP attribute is there even with no program attached; its nest then says so through a
    // one-byte mode.
    auto xdp = reply::attrs_in(a[LINK_ATTR_XDP].data(), a[LINK_ATTR_XDP].size());
    EXPECT_EQ(xdp[LINK_XDP_MODE], std::vector<u8>{LINK_XDP_MODE_NONE});
}

// With a program attached, the XDP nest lists each mode's id first, then the mode, then the id
// of the single program.
TEST_F(LinkTest, XdpNestListsTheModesIdsBeforeTheMode)
{
    route_socket s;
    net_device* lo = dev_named("lo");
    ASSERT_NE(lo, nullptr);
    bpf_prog_auxiliary aux{};
    aux.id = 77;
    bpf_prog prog{};
    prog.aux = &aux;
    lo->generic_xdp_prog = &prog;
    reply r = get_link(s, "lo");
    // aux and prog live on this test's stack and the device holds a bare pointer to prog. The
    // pointer is cleared as soon as the reply is in, before the next assertion can end the test
    // and leave the device pointing at a dead frame.
    lo->generic_xdp_prog = nullptr;
    auto a = r.attrs();
    ASSERT_TRUE(a.count(LINK_ATTR_XDP));
    const std::vector<u8>& nest = a[LINK_ATTR_XDP];
    // attrs_in gives a map keyed by type, which loses the order the attributes had in the message.
    // The nest is therefore walked by hand into a vector.
    std::vector<std::pair<int, u32>> got;  // type, value (a word, or the mode byte)
    for (size_t at = 0; at + 4 <= nest.size();) {
        nla_header h;
        memcpy(&h, nest.data() + at, sizeof(h));
        // The length counts the 4-byte attribute header, so 5 is the least that carries a value.
        // The check also keeps the loop moving: a length of 0 would never advance it.
        ASSERT_GE(h.attr_len, 5u);
        u32 v = 0;
        // The mode is one byte, so its attribute is 4 + 1 = 5 long; a program id is a word, 4 + 4
        // = 8.
        if (h.attr_len == 5)
            v = nest[at + 4];
        else
            memcpy(&v, nest.data() + at + 4, sizeof(v));
        got.push_back({h.attr_type & NLA_TYPE_BITS, v});
        // Attributes start on 4-byte boundaries, so the 5-byte mode attribute takes up 8. The
        // three attributes begin at offsets 0, 8 and 16, and the walk ends at 24.
        at += size_t(nla_round(h.attr_len));
    }
    const std::vector<std::pair<int, u32>> want = {
        {LINK_XDP_GENERIC_PROG_ID, 77}, {LINK_XDP_MODE, LINK_XDP_MODE_GENERIC}, {LINK_XDP_PROG_ID, 77}};
    EXPECT_EQ(got, want);
}

TEST_F(LinkTest, SimethMessageCarriesAddressesKindAndRunningState)
{
    route_socket s;
    new_simeth(s, "wire0");
    net_device* dev = dev_named("wire0");
    ASSERT_NE(dev, nullptr);
    reply r = get_link(s, "wire0");
    auto a = r.attrs();
    EXPECT_EQ(a[LINK_ATTR_ADDRESS], std::vector<u8>(dev->dev_addr, dev->dev_addr + 6));
    EXPECT_EQ(a[LINK_ATTR_BROADCAST], std::vector<u8>(6, 0xff));
    auto info = reply::attrs_in(a[LINK_ATTR_LINK_INFO].data(), a[LINK_ATTR_LINK_INFO].size());
    EXPECT_EQ(reply::text(info[LINK_INFO_KIND]), "simeth");
    EXPECT_EQ(a[LINK_ATTR_OPER_STATE][0], OPER_DOWN) << "created down";

    // Its peer came up: running, and its state is reported.
    net_device* peer = simeth_of(dev)->peer;
    // A simeth device is created together with its peer, whose name this test did not choose, so
    // the name is taken from the device.
    reply p = get_link(s, peer->name);
    EXPECT_TRUE(p.link().flags & IFACE_UP);
    // The expected value is read from the peer itself: the check is that the message carries the
    // device's field, whichever state that is.
    EXPECT_EQ(p.attrs()[LINK_ATTR_OPER_STATE][0], peer->operstate);
}

// A query picks its device by index or by name. With neither it is malformed and gets -EINVAL;
// with one that matches nothing it gets -ENODEV.
TEST_F(LinkTest, QueryErrors)
{
    struct row {
        const char* name;
        int index;
        const char* ifname;
        int error;
    } rows[] = {
        {"neither index nor name", 0, nullptr, -EINVAL},
        {"absent name", 0, "nosuch", -ENODEV},
        {"absent index", 77, nullptr, -ENODEV},
    };
    route_socket s;
    for (const row& c : rows) {
        rtnl_link_header ifm{};
        // Index 0 counts as no index, so in the first two rows the name, or its absence, decides
        // the result.
        ifm.index = c.index;
        request r = request::link(RTM_GETLINK, NLM_F_ACK, ifm);
        if (c.ifname)
            r.str(LINK_ATTR_NAME, c.ifname);
        EXPECT_EQ(s.ack_of(r.done()), c.error) << c.name;
    }
}

TEST_F(LinkTest, StrictQueryRefusesOtherAttributesLenientIgnoresThem)
{
    route_socket s;
    // The refusal texts compared below travel in extended acks, so the socket has to ask for them.
    s.option(NLO_EXTENDED_ACKS, 1);
    rtnl_link_header ifm{};
    ifm.index = 1;
    std::string text;
    // An MTU means nothing in a query. Without strict checking it is skipped and the query for
    // index 1 succeeds; the same request is refused once the option below is set.
    EXPECT_EQ(s.ack_of(request::link(RTM_GETLINK, NLM_F_ACK, ifm).word(LINK_ATTR_MTU, 1500).done()), 0);
    s.option(NLO_STRICT_GETS, 1);
    EXPECT_EQ(s.ack_of(request::link(RTM_GETLINK, NLM_F_ACK, ifm).word(LINK_ATTR_MTU, 1500).done(), &text), -EINVAL);
    EXPECT_EQ(text, "Unsupported attribute in get link request");
    // This request has no attribute at all, so the refusal can come only from the header, where a
    // strict query must leave the flags at 0.
    ifm.flags = 1;
    EXPECT_EQ(s.ack_of(request::link(RTM_GETLINK, NLM_F_ACK, ifm).done(), &text), -EINVAL);
    EXPECT_EQ(text, "Invalid values in header for get link request");
}

// Every device once, whatever size the reader's buffer makes the parts, ending with DONE.
TEST_F(LinkTest, DumpResumesAcrossBufferSizes)
{
    route_socket maker;
    for (int i = 0; i < 4; i++)
        new_simeth(maker);
    std::vector<int> expect;
    // The device list is walked under the rtnl lock, which keeps it from changing meanwhile.
    rtnl_lock();
    for (net_device* d : list_entries(&init_net.dev_base_head, &net_device::namespace_link))
        expect.push_back(d->ifindex);
    rtnl_unlock();
    std::sort(expect.begin(), expect.end());
    // lo and four simeth pairs: 1 + 4 * 2 = 9.
    ASSERT_EQ(expect.size(), 9u);

    std::vector<std::vector<size_t>> parts_of;
    for (size_t room : {size_t(NLMSG_STD_SIZE), size_t(8192), size_t(65536)}) {
        route_socket s;
        ASSERT_GE(s.send(request::link(RTM_GETLINK, NLM_F_DUMP).done()), 0);
        std::vector<size_t> parts;
        std::vector<reply> got = s.drain(room, &parts);
        parts_of.push_back(parts);
        std::vector<int> seen;
        for (reply& r : got)
            if (r.hdr.msg_type == RTM_NEWLINK) {
                EXPECT_TRUE(r.hdr.msg_flags & NLM_F_MULTI);
                seen.push_back(r.link().index);
            }
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().hdr.msg_type, NLMSG_DONE) << room;
        std::sort(seen.begin(), seen.end());
        // Sorted vectors are compared, not sets, so a device sent twice around a resume point
        // fails just as a skipped one does. The order of the dump is left open.
        EXPECT_EQ(seen, expect) << "read room " << room;
    }
    // With at least three parts, no more than one can hold DONE alone, so the devices are spread
    // over two or more and the dump did have to resume.
    EXPECT_GT(parts_of[0].size(), 2u) << "3840-byte parts hold a few devices each";
    for (size_t bytes : parts_of[0])
        EXPECT_LE(bytes, NLMSG_STD_SIZE);
}

TEST_F(LinkTest, DumpFiltersByKindAndMaster)
{
    route_socket s;
    new_simeth(s);
    struct row {
        const char* kind;
        // A known kind narrows the dump to the pair and marks each message as filtered. An unknown
        // kind filters nothing: lo and the pair all come, 3 devices, without the mark.
        bool filtered;
        size_t devices;
    } rows[] = {{"simeth", true, 2}, {"nosuchkind", false, 3}};
    for (const row& c : rows) {
        request r = request::link(RTM_GETLINK, NLM_F_DUMP);
        r.open(LINK_ATTR_LINK_INFO).str(LINK_INFO_KIND, c.kind).close();
        ASSERT_GE(s.send(r.done()), 0);
        size_t n = 0;
        for (reply& m : s.drain())
            if (m.hdr.msg_type == RTM_NEWLINK) {
                n++;
                EXPECT_EQ(bool(m.hdr.msg_flags & NLM_F_FILTERED), c.filtered) << c.kind;
            }
        EXPECT_EQ(n, c.devices) << c.kind;
    }
    // A master nobody has: nothing listed.
    ASSERT_GE(s.send(request::link(RTM_GETLINK, NLM_F_DUMP).word(LINK_ATTR_MASTER, 1).done()), 0);
    for (reply& m : s.drain())
        EXPECT_NE(m.hdr.msg_type, RTM_NEWLINK);
}

TEST_F(LinkTest, StrictDumpRequestErrorsAreExact)
{
    // ifm is filled by position: the third value is the device type, the fourth the index and the
    // sixth the change mask. An attr of 0 adds no attribute.
    struct row {
        const char* name;
        rtnl_link_header ifm;
        bool short_header;
        int attr;
        const char* text;
    } rows[] = {
        {"short header", {}, true, 0, "Invalid header for link dump"},
        {"device type set", {0, 0, 1, 0, 0, 0}, false, 0, "Invalid values in header for link dump request"},
        {"change mask set", {0, 0, 0, 0, 0, 1}, false, 0, "Invalid values in header for link dump request"},
        {"index set", {0, 0, 0, 3, 0, 0}, false, 0, "Filter by device index not supported for link dumps"},
        {"other attribute", {}, false, LINK_ATTR_MTU, "Unsupported attribute in link dump request"},
    };
    for (const row& c : rows) {
        route_socket s;
        s.option(NLO_EXTENDED_ACKS, 1);
        s.option(NLO_STRICT_GETS, 1);
        // A bare family header is shorter than a link header, which is what makes the first row's
        // request too short.
        rt_family_header fh{0};
        request r = c.short_header ? request(RTM_GETLINK, NLM_F_DUMP, &fh, sizeof(fh))
                                   : request::link(RTM_GETLINK, NLM_F_DUMP, c.ifm);
        if (c.attr)
            r.word(u16(c.attr), 1500);
        std::string text;
        EXPECT_EQ(s.ack_of(r.done(), &text), -EINVAL) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
}

// A device whose message passes 65535 bytes: the dump's buffer is sized for it in 32 bits
// (in 16 bits the size wraps to a few hundred bytes and the device can never be placed).
TEST_F(LinkTest, DumpWithFilterMaskPlacesALinkMessageAbove64KiB)
{
    route_socket s;
    new_simeth(s, "big0", 65000);
    net_device* big = dev_named("big0");
    ASSERT_NE(big, nullptr);
    u32 size = rtnl_link_msg_size(big, LINK_FILTER_VF);
    // Guards the premise of the test: the fill alone is 65000 bytes, so the other attributes must
    // add at least 536 for the message to pass 65535.
    ASSERT_GT(size, 65535u);

    std::vector<u8> req = request::link(RTM_GETLINK, NLM_F_DUMP).word(LINK_ATTR_FILTER_MASK, LINK_FILTER_VF).done();
    rtnl_lock();
    u32 min_alloc = rtnl_link_dump_min_alloc(reinterpret_cast<nlmsg_header*>(req.data()), &init_net);
    rtnl_unlock();
    // The size computed for a device leaves out the netlink header, so the buffer must have room
    // for that as well.
    EXPECT_GE(min_alloc, size + NLMSG_HEADER_SIZE);

    ASSERT_GE(s.send(req), 0);
    std::vector<reply> got = s.drain(1 << 18);
    // A dump that passed over the device could still end in a clean DONE, so its arrival is
    // recorded and checked after the loop.
    bool placed = false;
    for (reply& r : got) {
        EXPECT_NE(r.hdr.msg_type, NLMSG_ERROR);
        if (r.hdr.msg_type == RTM_NEWLINK && r.link().index == big->ifindex) {
            placed = true;
            EXPECT_GT(r.hdr.msg_len, 65535u);
            auto info = r.attrs()[LINK_ATTR_LINK_INFO];
            auto data = reply::attrs_in(info.data(), info.size())[LINK_INFO_DATA];
            // An attribute's length field has 16 bits. The fill with its header is 65004 bytes and
            // still fits, as do the nests around it; only the message as a whole goes past 65535.
            EXPECT_EQ(reply::attrs_in(data.data(), data.size())[SIMETH_INFO_FILL].size(), 65000u);
        }
    }
    EXPECT_TRUE(placed);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().hdr.msg_type, NLMSG_DONE);
    EXPECT_EQ(got.back().error(), 0);
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
}

TEST_F(LinkTest, WithoutFilterMaskTheDumpUsesTheStandardSize)
{
    std::vector<u8> req = request::link(RTM_GETLINK, NLM_F_DUMP).done();
    rtnl_lock();
    // Equality, not a lower bound: without a mask the size is the fixed standard one and does not
    // follow the devices.
    EXPECT_EQ(rtnl_link_dump_min_alloc(reinterpret_cast<nlmsg_header*>(req.data()), &init_net), NLMSG_STD_SIZE);
    rtnl_unlock();
}

// A family's part of the message: its nest is left out when the family has nothing to say.
int af_fill(skbuff* skb, const net_device* dev, u32)
{
    // The two errors mean different things: -ENODATA says there is nothing to report and the nest
    // is dropped, while -EMSGSIZE says the message ran out of room.
    if (dev->flags & IFACE_LOOPBACK)
        return -ENODATA;
    return nla_put_word(skb, 1, 0xfeed) ? -EMSGSIZE : 0;
}

TEST_F(LinkTest, PerFamilyFillWithNothingToSayLeavesNoNest)
{
    rtnl_af_ops af = {};
    af.family = 99;
    af.fill = af_fill;
    // The size announced has to cover what af_fill writes, which is one word attribute.
    af.size = [](const net_device*, u32) -> size_t { return size_t(nla_space(4)); };
    rtnl_af_register(&af);
    route_socket s;
    new_simeth(s, "fam0");
    for (const char* name : {"lo", "fam0"}) {
        auto family_data = get_link(s, name).attrs()[LINK_ATTR_FAMILY_DATA];
        auto families = reply::attrs_in(family_data.data(), family_data.size());
        if (!strcmp(name, "lo")) {
            EXPECT_FALSE(families.count(99)) << "no empty nest for a family with nothing";
        } else {
            ASSERT_TRUE(families.count(99));
            // The family data is nested twice: first by family number, here 99, then by the
            // family's own attribute types, here 1.
            auto inner = reply::attrs_in(families[99].data(), families[99].size());
            EXPECT_EQ(reply::word(inner[1]), 0xfeedu);
        }
    }
    rtnl_af_unregister(&af);
}

TEST_F(LinkTest, LinkTypeWithTooManyAttributesIsRefused)
{
    rtnl_link_type_ops wide = {};
    wide.kind = "wide";
    // One past the limit, the smallest count that must be refused.
    wide.data_max = LINK_TYPE_DATA_MAX + 1;
    EXPECT_EQ(rtnl_link_register(&wide), -EINVAL);
    EXPECT_NE(log.find("WARNING"), std::string::npos);
    rtnl_lock();
    // The refused type must also be absent from the lookup, so a failed registration leaves
    // nothing behind.
    EXPECT_EQ(rtnl_link_type_find("wide"), nullptr);
    rtnl_unlock();
    rtnl_link_type_ops twice = {};
    twice.kind = "simeth";
    EXPECT_EQ(rtnl_link_register(&twice), -EEXIST) << "simeth is registered already";
}

}  // namespace
}  // namespace varnu::rtnltest
