// Multicast routes over route netlink (family 128), through the handlers themselves: new and
// delete requests with their header and multipath checks, the route dump of resolved and
// unresolved entries and its resumption, and the link dump of a table with its interfaces.
#include "mroute_fixture.h"

#include <net/af_netlink.h>
#include <net/netlink.h>
#include <uapi/varnu/if_link.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/rtnetlink.h>

#include <map>

#include "../../../net/ipv4/ipmr_private.h"

namespace ipmrtest {
namespace {

using attrs = std::map<int, bytes>;

void put_attr(bytes& b, u16 type, const void* p, size_t n)
{
    size_t at = b.size();
    b.resize(at + ((4 + n + 3) & ~size_t(3)));
    u16 len = u16(4 + n);
    memcpy(&b[at], &len, 2);
    memcpy(&b[at + 2], &type, 2);
    if (n)
        memcpy(&b[at + 4], p, n);
}
void put_word(bytes& b, u16 type, u32 v) { put_attr(b, type, &v, 4); }

// A multipath stream of `n` records with hop counts 1, 2, ...; `extra` bytes after them.
bytes multipath(int n, size_t extra = 0)
{
    bytes m;
    for (int i = 0; i < n; i++) {
        rt_nexthop_header h{8, 0, u8(i + 1), 0};
        const u8* p = reinterpret_cast<const u8*>(&h);
        m.insert(m.end(), p, p + 8);
    }
    m.resize(m.size() + extra);
    return m;
}

attrs parse_attrs(const u8* p, size_t len)
{
    attrs out;
    size_t at = 0;
    while (at + 4 <= len) {
        u16 l, t;
        memcpy(&l, p + at, 2);
        memcpy(&t, p + at + 2, 2);
        if (l < 4 || at + l > len)
            break;
        out[t & 0x3fff] = bytes(p + at + 4, p + at + l);
        at += (l + 3) & ~3u;
    }
    return out;
}

u32 word_of(const bytes& v)
{
    u32 w = 0;
    memcpy(&w, v.data(), 4);
    return w;
}

struct message {
    nlmsg_header hdr;
    bytes fixed;  // the family header
    attrs a;
};

struct Netlink : Mroute {
    sock* requester = nullptr;
    std::vector<skbuff*> bufs;

    void SetUp() override
    {
        Mroute::SetUp();
        requester = igmp_socket();
    }
    void TearDown() override
    {
        for (skbuff* b : bufs)
            kfree_skb(b);
        Mroute::TearDown();
    }

    skbuff* request(u16 type, const rt_route_header& h, const bytes& a)
    {
        bytes b(16 + 12);
        memcpy(&b[16], &h, 12);
        b.insert(b.end(), a.begin(), a.end());
        nlmsg_header nh{};
        nh.msg_len = u32(b.size());
        nh.msg_type = type;
        nh.msg_seq = 9;
        memcpy(b.data(), &nh, sizeof(nh));
        skbuff* skb = alloc_skb(unsigned(b.size()), GFP_KERNEL);
        memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
        skb->sk = requester;
        nl_skb_cb(skb)->portid = 77;
        bufs.push_back(skb);
        return skb;
    }
    static nlmsg_header* header_of(skbuff* skb) { return reinterpret_cast<nlmsg_header*>(skb->data); }

    static rt_route_header route_header(u8 protocol = RTPROT_STATIC)
    {
        rt_route_header h{};
        h.family = RTNL_FAMILY_IPMR;
        h.dst_len = 32;
        h.src_len = 32;
        h.protocol = protocol;
        h.type = RTN_MULTICAST;
        return h;
    }
    int newdel(u16 type, const rt_route_header& h, const bytes& a)
    {
        skbuff* skb = request(type, h, a);
        nl_ext_ack ack{};
        return ipmr_nl_newdelroute(skb, header_of(skb), &ack);
    }
    bytes entry_attrs(u32 group, net_device* iif, const bytes& mp = {})
    {
        bytes a;
        put_word(a, RTA_SRC, SOURCE);
        put_word(a, RTA_DST, group);
        if (iif)
            put_word(a, RTA_IIF, u32(iif->ifindex));
        if (!mp.empty())
            put_attr(a, RTA_MULTIPATH, mp.data(), mp.size());
        return a;
    }

    // One dump step into a buffer of `room` bytes: the messages it wrote.
    std::vector<message> dump_step(int (*dump)(skbuff*, nl_callback*), nl_callback* cb, unsigned room)
    {
        skbuff* out = alloc_skb(room, GFP_KERNEL);
        out->sk = requester;
        bufs.push_back(out);
        int n = dump(out, cb);
        EXPECT_EQ(n, int(out->len));
        std::vector<message> msgs;
        size_t at = 0;
        while (at + 16 <= out->len) {
            message m;
            memcpy(&m.hdr, out->data + at, 16);
            size_t fixed = m.hdr.msg_type == RTM_NEWLINK ? 16 : 12;
            m.fixed = bytes(out->data + at + 16, out->data + at + 16 + fixed);
            m.a = parse_attrs(out->data + at + 16 + fixed, m.hdr.msg_len - 16 - fixed);
            msgs.push_back(m);
            at += (m.hdr.msg_len + 3) & ~3u;
        }
        return msgs;
    }
    nl_callback callback_for(skbuff* req)
    {
        nl_callback cb{};
        cb.skb = req;
        cb.nlh = header_of(req);
        return cb;
    }
};

TEST_F(Netlink, new_route_requests_are_checked_before_the_cache_sees_them)
{
    sock* d = daemon();
    ASSERT_EQ(add_vif(d, 0, addr(10, 0, 0, 1)), 0);
    ASSERT_EQ(add_vif_by_index(d, 1, dev2), 0);
    rt_route_header bad_family = route_header(), bad_type = route_header(), boot = route_header(RTPROT_BOOT);
    bad_family.family = 2;
    bad_type.type = RTN_UNICAST;
    bytes in_table_99 = entry_attrs(GROUP, dev);
    put_word(in_table_99, RTA_TABLE, 99);
    bytes bad_iif;
    put_word(bad_iif, RTA_DST, GROUP);
    put_word(bad_iif, RTA_IIF, 4242);
    struct new_case {
        const char* name;
        rt_route_header h;
        bytes a;
        int expected;
    } cases[] = {
        {"protocol 3", boot, entry_attrs(GROUP, dev), -EINVAL},
        {"family 2", bad_family, entry_attrs(GROUP, dev), -EINVAL},
        {"unicast type", bad_type, entry_attrs(GROUP, dev), -EINVAL},
        {"no input device", route_header(), entry_attrs(GROUP, nullptr), -ENFILE},
        {"unknown input device", route_header(), bad_iif, -ENODEV},
        {"missing table", route_header(), in_table_99, -ENOENT},
        {"bytes after the records", route_header(), entry_attrs(GROUP, dev, multipath(2, 4)), -EINVAL},
        {"33 records", route_header(), entry_attrs(GROUP, dev, multipath(33)), -EINVAL},
        {"32 records", route_header(), entry_attrs(GROUP, dev, multipath(32)), 0},
    };
    for (const new_case& c : cases)
        EXPECT_EQ(newdel(RTM_NEWROUTE, c.h, c.a), c.expected) << c.name;
    mr_mfc* c = mr_mfc_find(mrt, std::array<u32, 2>{GROUP, SOURCE}.data());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->parent, 0);
    EXPECT_TRUE(c->flags & MFC_FLAG_STATIC) << "protocol 4";
    EXPECT_EQ(c->mfc_un.res.ttls[1], 2) << "the second record's hop count is slot 1's TTL";
    EXPECT_EQ(c->mfc_un.res.ttls[0], 1);
    // A daemon's flush of dynamic routes keeps it; a delete removes it.
    ipmr_flush(mrt, MR_FLUSH_ROUTES);
    EXPECT_NE(mr_mfc_find(mrt, std::array<u32, 2>{GROUP, SOURCE}.data()), nullptr);
    EXPECT_EQ(newdel(RTM_DELROUTE, route_header(RTPROT_MROUTED), entry_attrs(GROUP, nullptr)), 0);
    EXPECT_EQ(mr_mfc_find(mrt, std::array<u32, 2>{GROUP, SOURCE}.data()), nullptr);
}

TEST_F(Netlink, the_route_dump_lists_resolved_then_unresolved_and_resumes)
{
    sock* d = daemon();
    ASSERT_EQ(add_vif(d, 0, addr(10, 0, 0, 1)), 0);
    ASSERT_EQ(add_vif_by_index(d, 1, dev2), 0);
    ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, route(SOURCE, GROUP, 0, {{1, 3}})), 0);
    ASSERT_EQ(receive(dev, 8, addr(239, 4, 4, 4)), 0);

    skbuff* req = request(RTM_GETROUTE, rt_route_header{}, {});
    nl_callback cb = callback_for(req);
    std::vector<message> all = dump_step(ipmr_nl_dumproute, &cb, 4096);
    ASSERT_EQ(all.size(), 2u);
    const message& res = all[0];
    EXPECT_EQ(res.hdr.msg_flags & NLM_F_MULTI, NLM_F_MULTI);
    auto* rh = reinterpret_cast<const rt_route_header*>(res.fixed.data());
    EXPECT_EQ(rh->family, RTNL_FAMILY_IPMR);
    EXPECT_EQ(rh->table, 253);
    EXPECT_EQ(rh->protocol, RTPROT_MROUTED);
    EXPECT_EQ(rh->type, RTN_MULTICAST);
    EXPECT_EQ(word_of(res.a.at(RTA_TABLE)), 253u);
    EXPECT_EQ(word_of(res.a.at(RTA_SRC)), SOURCE);
    EXPECT_EQ(word_of(res.a.at(RTA_DST)), GROUP);
    EXPECT_EQ(word_of(res.a.at(RTA_IIF)), u32(dev->ifindex));
    const bytes& mp = res.a.at(RTA_MULTIPATH);
    ASSERT_EQ(mp.size(), 8u) << "one record: slot 1";
    rt_nexthop_header nh;
    memcpy(&nh, mp.data(), 8);
    EXPECT_EQ(nh.hops, 3);
    EXPECT_EQ(nh.ifindex, dev2->ifindex);
    EXPECT_EQ(res.a.at(RTA_MFC_STATS).size(), 24u);
    EXPECT_EQ(res.a.count(RTA_EXPIRES), 1u);

    const message& unres = all[1];
    auto* uh = reinterpret_cast<const rt_route_header*>(unres.fixed.data());
    EXPECT_EQ(uh->flags & RTM_F_UNRESOLVED, RTM_F_UNRESOLVED);
    EXPECT_EQ(word_of(unres.a.at(RTA_DST)), addr(239, 4, 4, 4));
    EXPECT_EQ(unres.a.size(), 3u) << "table, source and group only";

    // Room for one message per step: the second step resumes at the unresolved entry.
    nl_callback step = callback_for(req);
    unsigned room = res.hdr.msg_len + 8;
    std::vector<message> first_part = dump_step(ipmr_nl_dumproute, &step, room);
    ASSERT_EQ(first_part.size(), 1u);
    EXPECT_EQ(word_of(first_part[0].a.at(RTA_DST)), GROUP);
    std::vector<message> second_part = dump_step(ipmr_nl_dumproute, &step, room);
    ASSERT_EQ(second_part.size(), 1u);
    EXPECT_EQ(word_of(second_part[0].a.at(RTA_DST)), addr(239, 4, 4, 4));
    EXPECT_TRUE(dump_step(ipmr_nl_dumproute, &step, room).empty());
}

TEST_F(Netlink, the_link_dump_shows_each_table_with_its_interfaces)
{
    sock* d = daemon();
    ASSERT_EQ(add_vif(d, 0, addr(10, 0, 0, 1)), 0);
    ASSERT_EQ(add_vif_by_index(d, 3, dev2), 0);
    int one = 1;
    ASSERT_EQ(setopt(d, MROUTE_OPT_ASSERT, one), 0);

    skbuff* req = request(RTM_GETLINK, rt_route_header{}, bytes(4, 0));
    nl_callback cb = callback_for(req);
    std::vector<message> msgs = dump_step(ipmr_nl_dumplink, &cb, 4096);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].hdr.msg_type, RTM_NEWLINK);
    EXPECT_EQ(msgs[0].fixed[0], RTNL_FAMILY_IPMR);
    const bytes& af = msgs[0].a.at(LINK_ATTR_FAMILY_DATA);
    attrs t = parse_attrs(af.data(), af.size());
    EXPECT_EQ(word_of(t.at(IPMRA_TABLE_ID)), 253u);
    EXPECT_EQ(s32(word_of(t.at(IPMRA_TABLE_MROUTE_REG_VIF_NUM))), -1);
    EXPECT_EQ(t.at(IPMRA_TABLE_MROUTE_DO_ASSERT), bytes{1});
    const bytes& vifs = t.at(IPMRA_TABLE_VIFS);
    std::vector<attrs> each;
    size_t at = 0;
    while (at + 4 <= vifs.size()) {
        u16 l;
        memcpy(&l, &vifs[at], 2);
        each.push_back(parse_attrs(&vifs[at + 4], l - 4));
        at += (l + 3) & ~3u;
    }
    ASSERT_EQ(each.size(), 2u);
    EXPECT_EQ(word_of(each[1].at(IPMRA_VIFA_VIF_ID)), 3u);
    EXPECT_EQ(word_of(each[1].at(IPMRA_VIFA_IFINDEX)), u32(dev2->ifindex));
    EXPECT_EQ(word_of(each[0].at(IPMRA_VIFA_LOCAL_ADDR)), addr(10, 0, 0, 1));

    // Strict requesters must send a clean interface header.
    struct strict_case {
        size_t len;
        u8 pad;
        const char* text;
    } cases[] = {
        {12, 0, "ipv4: Invalid header for ipmr link dump"},
        {20, 0, "Invalid data after header in ipmr link dump"},
        {16, 1, "Invalid values in header for ipmr link dump request"},
    };
    for (const strict_case& c : cases) {
        bytes tail(c.len - 12, 0);
        skbuff* r = request(RTM_GETLINK, rt_route_header{}, tail);
        r->data[16 + 1] = c.pad;
        nl_callback scb = callback_for(r);
        scb.strict_check = true;
        nl_ext_ack ack{};
        scb.extack = &ack;
        skbuff* out = alloc_skb(1024, GFP_KERNEL);
        out->sk = requester;
        bufs.push_back(out);
        EXPECT_EQ(ipmr_nl_dumplink(out, &scb), -EINVAL) << c.text;
        EXPECT_STREQ(ack.msg, c.text);
    }
}

}  // namespace
}  // namespace ipmrtest
