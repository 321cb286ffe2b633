// Address labels and source-address selection: the default table's order and filters, label
// messages (new, replace, delete, get, dump), and the selection rules over hand-built address
// records on a simeth device.
#include "addrconf_fixture.h"

#include <net/addrconf.h>
#include <net/ipv6.h>
#include <uapi/varnu/if_addrlabel.h>
#include <varnu/inet_utils.h>
#include <varnu/slab.h>

#include <string>
#include <vector>

namespace varnu::v6addrtest {

using rtnltest::reply;
using rtnltest::request;
using rtnltest::route_socket;

namespace {

// Writes all eight groups in hex without leading zeros and without shortening runs of zeros, so
// 2001:db8::5 becomes 2001:db8:0:0:0:0:0:5. Expected strings in the cases must be spelled that
// way.
std::string text6(const in6_addr& a)
{
    std::string s;
    for (int i = 0; i < 16; i += 2) {
        char w[8];
        // Two bytes make one group, high byte first: 0x20 and 0x01 give 0x2001. A group has at
        // most four digits, so the buffer has room to spare.
        std::snprintf(w, sizeof(w), "%x", (a.s6_addr[i] << 8) | a.s6_addr[i + 1]);
        s += (i ? ":" : "") + std::string(w);
    }
    return s;
}

class AddrLabel : public AddrconfTest {
protected:
    // Cases that change the table put it back themselves.

    static request label_request(u16 type, u16 flags, const char* prefix, int plen, int ifindex = 0)
    {
        // The request is returned before done() is called, so a caller can still append a label
        // with word(). The acknowledgement flag is always added, because the cases read their
        // result from the acknowledgement.
        addrlabel_msg m{};
        m.family = 10;
        m.prefix_length = u8(plen);
        m.ifindex = u32(ifindex);
        request r(type, u16(flags | NLM_F_ACK), &m, sizeof(m));
        in6_addr a = a6(prefix);
        r.attr(ADDRLABEL_ATTR_ADDRESS, &a, sizeof(a));
        return r;
    }

    struct shown {
        std::string entry;  // "prefix/len label"
        u32 seq;
    };
    // Asks for the whole table and returns the entries in the order they arrive, which lets the
    // cases check positions as well as contents.
    static std::vector<shown> dump(route_socket& s)
    {
        addrlabel_msg m{};
        m.family = 10;
        EXPECT_GE(s.send(request(RTM_ADDRLABEL_GET, NLM_F_DUMP, &m, sizeof(m)).done()), 0);
        std::vector<shown> out;
        for (const reply& r : s.drain()) {
            // A dump also carries messages that are not entries, such as the one that ends it;
            // they have no label header to read.
            if (r.hdr.msg_type != RTM_ADDRLABEL_NEW)
                continue;
            // The header is copied out instead of cast in place, since the payload is a plain byte
            // buffer. The attributes start right behind it.
            addrlabel_msg h;
            memcpy(&h, r.payload.data(), sizeof(h));
            auto a = reply::attrs_in(r.payload.data() + sizeof(h), r.payload.size() - sizeof(h));
            in6_addr p;
            memcpy(&p, a.at(ADDRLABEL_ATTR_ADDRESS).data(), 16);
            out.push_back({text6(p) + "/" + std::to_string(h.prefix_length) + " " +
                               std::to_string(reply::word(a.at(ADDRLABEL_ATTR_LABEL))),
                           h.seq});
        }
        return out;
    }
};

// Prefix lengths run 128, 96, 96, 32, 28, 16, 16, 10, 7, 0, so a search that stops at the first
// match finds the longest prefix. Comparing the whole vector also pins the order among equal
// lengths, and it fails if another case leaves a changed label behind.
TEST_F(AddrLabel, DefaultTableIsOrderedMostSpecificFirst)
{
    route_socket s;
    std::vector<std::string> got;
    for (const shown& e : dump(s))
        got.push_back(e.entry);
    const std::vector<std::string> want = {
        "0:0:0:0:0:0:0:1/128 0", "0:0:0:0:0:0:0:0/96 3", "0:0:0:0:0:ffff:0:0/96 4", "2001:0:0:0:0:0:0:0/32 6",
        "2001:10:0:0:0:0:0:0/28 7", "3ffe:0:0:0:0:0:0:0/16 12", "2002:0:0:0:0:0:0:0/16 2", "fec0:0:0:0:0:0:0:0/10 11",
        "fc00:0:0:0:0:0:0:0/7 5", "0:0:0:0:0:0:0:0/0 1",
    };
    EXPECT_EQ(got, want);
}

// The caller passes the full address type, and ::1 must still reach its /128 entry with label 0.
// As for near misses, 2001:0:1::1 lies in 2001::/32 and gets 6, while 2001:db8::1 lies in neither
// that nor 2001:10::/28 and falls through to ::/0 with label 1.
TEST_F(AddrLabel, LookupReducesTheTypeToTheFilterBits)
{
    const struct {
        const char* addr;
        u32 label;
    } cases[] = {
        {"::1", 0},         {"::ffff:1.2.3.4", 4}, {"::1.2.3.4", 3},       {"2001:0:1::1", 6}, {"2001:db8::1", 1},
        {"2001:10::1", 7},  {"2002::1", 2},        {"fd00::1", 5},         {"fec0::1", 11},
        {"3ffe::1", 12},    {"2a00::1", 1},        {"fe80::1", 1},
    };
    for (const auto& c : cases) {
        const in6_addr a = a6(c.addr);
        EXPECT_EQ(addrlabel_lookup(&init_net, &a, ipv6_addr_type(&a), 0), c.label) << c.addr;
    }
}

// For the same ::1 that addrlabel_lookup maps to label 0, the get message answers with the ::/96
// entry and label 3. The two paths are expected to differ, so bringing them into line would break
// this case.
TEST_F(AddrLabel, GetUsesTheFullTypeSoLoopbackReportsTheCompatEntry)
{
    route_socket s;
    EXPECT_GE(s.send(label_request(RTM_ADDRLABEL_GET, 0, "::1", 128).done()), 0);
    std::vector<reply> got = s.drain();
    // An assertion, not an expectation, because the lines below index both replies.
    ASSERT_EQ(got.size(), 2u);  // the answer and the acknowledgement
    ASSERT_EQ(got[0].hdr.msg_type, RTM_ADDRLABEL_NEW);
    EXPECT_EQ(got[1].error(), 0);
    addrlabel_msg h;
    memcpy(&h, got[0].payload.data(), sizeof(h));
    auto a = reply::attrs_in(got[0].payload.data() + sizeof(h), got[0].payload.size() - sizeof(h));
    EXPECT_EQ(h.prefix_length, 96);
    EXPECT_EQ(reply::word(a.at(ADDRLABEL_ATTR_LABEL)), 3u);
    EXPECT_EQ(h.seq, addrlabel_table_seq(&init_net));

    // Prefix length other than 128: refused.
    EXPECT_EQ(s.ack_of(label_request(RTM_ADDRLABEL_GET, 0, "::1", 64).done()), -EINVAL);
}

// The steps build on one another: each expects the table as the previous one left it, and the last
// puts label 1 back on ::/0.
TEST_F(AddrLabel, NewReplaceAndDelete)
{
    route_socket s;
    const u32 seq0 = addrlabel_table_seq(&init_net);
    // Again without REPLACE: exists.
    EXPECT_EQ(s.ack_of(label_request(RTM_ADDRLABEL_NEW, 0, "::", 0).word(ADDRLABEL_ATTR_LABEL, 9).done()), -EEXIST);
    // A refused request must leave the sequence number alone; the replacement that follows moves
    // it by exactly one.
    EXPECT_EQ(addrlabel_table_seq(&init_net), seq0);
    EXPECT_EQ(s.ack_of(label_request(RTM_ADDRLABEL_NEW, NLM_F_REPLACE, "::", 0).word(ADDRLABEL_ATTR_LABEL, 9).done()),
              0);
    EXPECT_EQ(addrlabel_table_seq(&init_net), seq0 + 1);
    // No entry but ::/0 covers 2a00::1, so its label shows the replacement directly, going from 1
    // to 9.
    const in6_addr g = a6("2a00::1");
    EXPECT_EQ(addrlabel_lookup(&init_net, &g, ipv6_addr_type(&g), 0), 9u);

    // A new /48 goes before the /32s and wins for its addresses; the host bits are cleared.
    const u32 before_new = init_net.ipv6.route_gen;
    // A /48 keeps the first three groups, so the ff in the last group is dropped and the entry is
    // dumped as 2001:0:1:0:0:0:0:0/48.
    EXPECT_EQ(s.ack_of(label_request(RTM_ADDRLABEL_NEW, 0, "2001:0:1::ff", 48).word(ADDRLABEL_ATTR_LABEL, 42).done()),
              0);
    EXPECT_NE(init_net.ipv6.route_gen, before_new) << "a label added";
    const in6_addr in48 = a6("2001:0:1::5");
    EXPECT_EQ(addrlabel_lookup(&init_net, &in48, ipv6_addr_type(&in48), 0), 42u);
    std::vector<shown> d = dump(s);
    // Guards the index 3 used below. The /128 and the two /96 entries fill places 0 to 2, so the
    // new /48 comes fourth.
    ASSERT_GE(d.size(), 4u);
    EXPECT_EQ(d[3].entry, "2001:0:1:0:0:0:0:0/48 42");
    EXPECT_EQ(d[3].seq, addrlabel_table_seq(&init_net));

    // Labels rank source candidates: every change moves the routing generation.
    const u32 gen = init_net.ipv6.route_gen;
    EXPECT_EQ(s.ack_of(label_request(RTM_ADDRLABEL_DEL, 0, "2001:0:1::", 48).word(ADDRLABEL_ATTR_LABEL, 42).done()), 0);
    EXPECT_NE(init_net.ipv6.route_gen, gen) << "a label deleted";
    // With the /48 gone, the same address falls back to 2001::/32 and its label 6. Deleting a
    // second time finds nothing and gives -ESRCH.
    EXPECT_EQ(addrlabel_lookup(&init_net, &in48, ipv6_addr_type(&in48), 0), 6u);
    EXPECT_EQ(s.ack_of(label_request(RTM_ADDRLABEL_DEL, 0, "2001:0:1::", 48).word(ADDRLABEL_ATTR_LABEL, 42).done()),
              -ESRCH);
    EXPECT_EQ(s.ack_of(label_request(RTM_ADDRLABEL_NEW, NLM_F_REPLACE, "::", 0).word(ADDRLABEL_ATTR_LABEL, 1).done()),
              0);
}

TEST_F(AddrLabel, BadRequestsAreRefused)
{
    route_socket s;
    s.option(NLO_EXTENDED_ACKS, 1);
    // The messages are built in full while the table is set up, and the loop only sends them. A
    // length of 129 still fits the 8-bit header field, so it arrives unchanged.
    const struct {
        const char* name;
        std::vector<u8> msg;
        int err;
    } cases[] = {
        {"no label", label_request(RTM_ADDRLABEL_NEW, 0, "2001::", 16).done(), -EINVAL},
        {"label 0xffffffff", label_request(RTM_ADDRLABEL_NEW, 0, "2001::", 16).word(ADDRLABEL_ATTR_LABEL, ~0u).done(),
         -EINVAL},
        {"prefix length 129", label_request(RTM_ADDRLABEL_NEW, 0, "2001::", 129).word(ADDRLABEL_ATTR_LABEL, 1).done(),
         -EINVAL},
        {"mapped longer than 96", label_request(RTM_ADDRLABEL_NEW, 0, "::ffff:1.2.3.4", 120).word(ADDRLABEL_ATTR_LABEL, 1).done(),
         -EINVAL},
        {"unknown device", label_request(RTM_ADDRLABEL_NEW, 0, "2001::", 16, 999).word(ADDRLABEL_ATTR_LABEL, 1).done(),
         -EINVAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.ack_of(c.msg), c.err) << c.name;
    addrlabel_msg m{};
    m.family = 10;
    // Only 4 bytes of the header are sent, fewer than an addrlabel_msg holds, so the refusal
    // concerns the length and not a missing attribute.
    std::vector<u8> short_msg = request(RTM_ADDRLABEL_NEW, NLM_F_ACK, &m, 4).done();
    std::string text;
    EXPECT_EQ(s.ack_of(short_msg, &text), -EINVAL);
    EXPECT_EQ(text, "Invalid header length");
}

// Selection over hand-built records: the device is a simeth end whose IPv6 record holds only
// what selection reads.
class SourceSelect : public AddrLabel {
protected:
    net_device* dev = nullptr;
    inet6_dev* idev = nullptr;
    // Owns the address records. They stay linked into the device's list until TearDown frees them,
    // so a case must not free one itself.
    std::vector<inet6_ifaddr*> made;

    void SetUp() override
    {
        AddrLabel::SetUp();
        route_socket s;
        new_simeth(s, "sel0");
        dev = dev_named("sel0");
        ASSERT_NE(dev, nullptr);
        // The test's record is about to be stored here, and an existing one would be overwritten,
        // so the device must start without one.
        ASSERT_EQ(dev->ip6_state, nullptr);
        idev = static_cast<inet6_dev*>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
        idev->net_dev = dev;
        list_init(&idev->addresses);
        list_init(&idev->temp_addresses);
        dev->ip6_state = idev;
    }
    void TearDown() override
    {
        // Detached first, so the device no longer leads to the records. The addresses are freed
        // without being unlinked, which works because the list head goes away with idev straight
        // after.
        dev->ip6_state = nullptr;
        for (inet6_ifaddr* ifa : made)
            kfree(ifa);
        kfree(idev);
        delete_links();
        AddrLabel::TearDown();
    }
    // Added at the tail: the cases list them in the device's order.
    inet6_ifaddr* add(const char* addr, unsigned plen, u32 flags = 0)
    {
        auto* ifa = static_cast<inet6_ifaddr*>(kzalloc(sizeof(inet6_ifaddr), GFP_KERNEL));
        ifa->addr = a6(addr);
        ifa->prefix_length = plen;
        ifa->flags = flags;
        ifa->owner = idev;
        list_push_back(&ifa->dev_link, &idev->addresses);
        made.push_back(ifa);
        return ifa;
    }
    std::string select(const char* dst, const net_device* out, unsigned prefs = 0)
    {
        const in6_addr d = a6(dst);
        in6_addr src{};
        // The source is read only when the call returns 0. Failures become text such as "error"
        // and the number, so one string comparison covers both outcomes.
        const int err = ipv6_dev_get_saddr(&init_net, out, &d, prefs, &src);
        return err ? "error " + std::to_string(err) : text6(src);
    }
};

// Rule numbers are those of RFC 6724. Addresses pile up through the case, so each expectation is a
// contest among all those added so far.
TEST_F(SourceSelect, ScopeThenPreferredThenLongestMatch)
{
    add("2001:db8:9::1", 64);
    add("fe80::1", 64);
    EXPECT_EQ(select("2001:db8::1", dev), "2001:db8:9:0:0:0:0:1");  // rule 2: global scope
    EXPECT_EQ(select("fe80::99", dev), "fe80:0:0:0:0:0:0:1");        // rule 2: the smallest sufficient scope

    // This one shares at least 64 leading bits with 2001:db8::1, against 44 for 2001:db8:9::1, and
    // would win on length. Being deprecated, it loses earlier. The next address has the same /64
    // without the flag, so there the longer match decides.
    add("2001:db8::5", 64, IFA6_F_DEPRECATED);
    EXPECT_EQ(select("2001:db8::1", dev), "2001:db8:9:0:0:0:0:1");  // rule 3 beats rule 8
    add("2001:db8::6", 64);
    EXPECT_EQ(select("2001:db8::1", dev), "2001:db8:0:0:0:0:0:6");  // rule 8
    EXPECT_EQ(select("2001:db8::6", dev), "2001:db8:0:0:0:0:0:6");  // rule 1
}

TEST_F(SourceSelect, TentativeMulticastAndNothingUsable)
{
    EXPECT_EQ(select("2001:db8::1", dev), "error " + std::to_string(-EADDRNOTAVAIL));
    // A tentative address alone counts as no candidate, giving the same error as an empty list.
    // Adding the optimistic flag to the tentative one makes an address usable.
    add("2001:db8::1", 64, IFA6_F_TENTATIVE);
    EXPECT_EQ(select("2001:db8::9", dev), "error " + std::to_string(-EADDRNOTAVAIL));
    add("2001:db8::2", 64, IFA6_F_TENTATIVE | IFA6_F_OPTIMISTIC);
    EXPECT_EQ(select("2001:db8::9", dev), "2001:db8:0:0:0:0:0:2");
    // The link-local destination on the device takes a global address when nothing smaller is
    // there, and a multicast destination looks only at the device.
    EXPECT_EQ(select("ff02::1", dev), "2001:db8:0:0:0:0:0:2");
}

// Both sources share 45 leading bits with 2001:db8:5::1, so the longest match cannot separate
// them. Setting 2 favours the temporary address and 1 the public one, and a preference passed by
// the caller overrides the setting in either direction.
TEST_F(SourceSelect, PrivacyPreferenceAndSetting)
{
    add("2001:db8::1", 64);
    add("2001:db8::aaaa:1", 64, IFA6_F_TEMPORARY);
    idev->conf.use_tempaddr = 2;
    EXPECT_EQ(select("2001:db8:5::1", dev), "2001:db8:0:0:0:0:aaaa:1");
    EXPECT_EQ(select("2001:db8:5::1", dev, ADDR_PREFER_PUBLIC), "2001:db8:0:0:0:0:0:1");
    idev->conf.use_tempaddr = 1;
    EXPECT_EQ(select("2001:db8:5::1", dev), "2001:db8:0:0:0:0:0:1");
    EXPECT_EQ(select("2001:db8:5::1", dev, ADDR_PREFER_TEMPORARY), "2001:db8:0:0:0:0:aaaa:1");
}

// The destination and 2002:c000:201::1 both have label 2, while 2001:db8::1 has label 1. The
// expected source is added second, so list order alone would not pick it. The case relies on the
// default labels being in place.
TEST_F(SourceSelect, LabelPrefersTheSixToFourSource)
{
    add("2001:db8::1", 16);
    add("2002:c000:0201::1", 16);
    // Both global, preferred, on the device; the label rule picks 2002::/16 for a 2002 peer.
    EXPECT_EQ(select("2002:0808:0808::1", dev), "2002:c000:201:0:0:0:0:1");
}

}  // namespace

}  // namespace varnu::v6addrtest
