// Address and link messages built from hand-made records: header and attributes of an address
// message (peer, metric, remaining lifetimes, a full buffer), a request's address and flags,
// the link block's settings and its skip-statistics filter, prefix options and messages, and
// the /proc/net/if_inet6 line.
#include "addrconf_fixture.h"

#include <net/addrconf.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <uapi/varnu/if_addr.h>
#include <uapi/varnu/if_addr6.h>
#include <uapi/varnu/if_link.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/inet_utils.h>
#include <varnu/jiffies.h>
#include <varnu/seq_file.h>
#include <varnu/skbuff.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace varnu::v6addrtest {

using rtnltest::reply;

namespace {

// Wires one device, one IPv6 record and one address together by hand, without registering them,
// and gives each test an empty buffer. A test sets the fields it cares about, calls a fill
// function on skb and reads the result back through parse().
class AddrMessages : public AddrconfTest {
protected:
    net_device dev{};
    inet6_dev idev{};
    inet6_ifaddr ifa{};
    skbuff* skb = nullptr;

    void SetUp() override
    {
        AddrconfTest::SetUp();
        // The index and name come back in expected output, such as the header's index 2 and the
        // "02 ... eth0" of the if_inet6 line.
        dev.ifindex = 2;
        strcpy(dev.name, "eth0");
        idev.net_dev = &dev;
        spin_lock_init(&idev.lock);
        ifa.owner = &idev;
        spin_lock_init(&ifa.lock);
        skb = alloc_skb(ADDRCONF_ADDRESS_MSG_SIZE, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the buffer goes first, the base fixture last.
        kfree_skb(skb);
        AddrconfTest::TearDown();
    }

    // Holds copies, not pointers into the buffer, so a parsed message stays valid after skb is
    // trimmed and filled again.
    struct message {
        nlmsg_header h;
        inet_addr_msg hdr;
        std::map<int, std::vector<u8>> a;
    };
    // Expects one finished message at the very start of skb->data. The attributes' extent comes
    // from msg_len, so the fill function must have written the final length there.
    message parse() const
    {
        message m;
        memcpy(&m.h, skb->data, sizeof(m.h));
        memcpy(&m.hdr, skb->data + sizeof(nlmsg_header), sizeof(m.hdr));
        const size_t at = sizeof(nlmsg_header) + sizeof(inet_addr_msg);
        m.a = reply::attrs_in(skb->data + at, m.h.msg_len - at);
        return m;
    }
    // Looks the attribute up with at(), so a message without it throws and fails the test instead
    // of yielding zeros.
    static inet_addr_cacheinfo cacheinfo(const message& m)
    {
        inet_addr_cacheinfo ci{};
        memcpy(&ci, m.a.at(IFA_CACHEINFO).data(), sizeof(ci));
        return ci;
    }
};

// The 9 comes back as msg_seq, and with these arguments no IFA_NSID is written. Tests that need
// other values change a copy.
const inet6_fill_args plain_args = {7, 9, RTM_NEWADDR, 0, -1, 0};

TEST_F(AddrMessages, HeaderAndAttributesOfALinkLocalAddress)
{
    ifa.addr = a6("fe80::211:22ff:fe33:4455");
    ifa.prefix_length = 64;
    ifa.scope = IFA6_SCOPE_LINK;
    // Stable privacy lies above the low byte, so the one-byte header field can show only the 0x80
    // of permanent; the whole word must travel in IFA_ALL_FLAGS.
    ifa.flags = IFA6_F_PERMANENT | IFA6_F_STABLE_PRIVACY;
    ifa.valid_lifetime = ifa.preferred_lifetime = INFINITY_LIFE_TIME;
    ASSERT_EQ(addrconf_fill_address(skb, &ifa, &plain_args), 0);
    const message m = parse();
    EXPECT_EQ(m.h.msg_type, RTM_NEWADDR);
    EXPECT_EQ(m.h.msg_seq, 9u);
    // 10 is AF_INET6 on Linux, written as a number to pin the value that user space sees.
    EXPECT_EQ(m.hdr.family, 10);
    EXPECT_EQ(m.hdr.prefix_length, 64);
    EXPECT_EQ(m.hdr.flags, 0x80);  // the low byte only
    EXPECT_EQ(m.hdr.scope, ADDRESS_SCOPE_LINK);
    EXPECT_EQ(m.hdr.index, 2u);
    ASSERT_TRUE(m.a.count(IFA_ADDRESS));
    EXPECT_EQ(memcmp(m.a.at(IFA_ADDRESS).data(), &ifa.addr, 16), 0);
    // Without a peer the address goes out as IFA_ADDRESS alone, and a zero route priority writes
    // no metric.
    EXPECT_FALSE(m.a.count(IFA_LOCAL));
    EXPECT_FALSE(m.a.count(IFA_METRIC));
    EXPECT_FALSE(m.a.count(IFA_NSID));
    EXPECT_EQ(reply::word(m.a.at(IFA_ALL_FLAGS)), IFA6_F_PERMANENT | IFA6_F_STABLE_PRIVACY);
    EXPECT_EQ(cacheinfo(m).valid, INFINITY_LIFE_TIME);
    EXPECT_EQ(cacheinfo(m).preferred, INFINITY_LIFE_TIME);
}

TEST_F(AddrMessages, PeerMetricNamespaceIdAndScopes)
{
    ifa.addr = a6("2001:db8::1");
    ifa.peer = a6("2001:db8::2");
    ifa.prefix_length = 128;
    ifa.route_priority = 1024;
    inet6_fill_args args = plain_args;
    args.netnsid = 3;
    ASSERT_EQ(addrconf_fill_address(skb, &ifa, &args), 0);
    const message m = parse();
    // With a peer the meaning of IFA_ADDRESS changes: it carries the far end, and the interface's
    // own address moves to IFA_LOCAL.
    EXPECT_EQ(memcmp(m.a.at(IFA_LOCAL).data(), &ifa.addr, 16), 0);
    EXPECT_EQ(memcmp(m.a.at(IFA_ADDRESS).data(), &ifa.peer, 16), 0);
    EXPECT_EQ(reply::word(m.a.at(IFA_METRIC)), 1024u);
    EXPECT_EQ(reply::word(m.a.at(IFA_NSID)), 3u);
    // The scope was never set, and zero is shown as universe.
    EXPECT_EQ(m.hdr.scope, ADDRESS_SCOPE_UNIVERSE);

    const struct {
        u16 scope;
        u8 shown;
    } scopes[] = {{IFA6_SCOPE_HOST, 254}, {IFA6_SCOPE_SITE, 200}, {IFA6_SCOPE_GLOBAL, 0}};
    for (const auto& s : scopes) {
        // Empties the buffer so that the next message starts where parse() looks for it.
        skb_trim(skb, 0);
        ifa.scope = s.scope;
        ASSERT_EQ(addrconf_fill_address(skb, &ifa, &plain_args), 0);
        EXPECT_EQ(parse().hdr.scope, s.shown) << s.scope;
    }
}

TEST_F(AddrMessages, LifetimesCountDownFromTheLastUpdate)
{
    // Read once and passed in, so the ages are exact even if the clock moves on during the loop.
    const unsigned long now = jiffies;
    // Each shown value is the stored one minus the whole seconds of age, stopping at zero: 200 and
    // 100 at age 150 s give 50 and 0, and at 300 s both give 0. An age one tick short of 31 s
    // still counts as 30. An infinite preferred lifetime switches the countdown off, so a valid
    // lifetime of 600 stays 600.
    const struct {
        const char* name;
        u32 flags, valid, preferred;
        unsigned long age;
        u32 shown_valid, shown_preferred;
    } cases[] = {
        {"both finite", 0, 200, 100, 30 * HZ, 170, 70},
        {"preferred ran out", IFA6_F_DEPRECATED, 200, 100, 150 * HZ, 50, 0},
        {"both ran out", 0, 200, 100, 300 * HZ, 0, 0},
        {"infinite valid, finite preferred", 0, INFINITY_LIFE_TIME, 100, 30 * HZ, INFINITY_LIFE_TIME, 70},
        {"infinite preferred keeps both as stored", 0, 600, INFINITY_LIFE_TIME, 30 * HZ, 600, INFINITY_LIFE_TIME},
        {"permanent, infinite preferred", IFA6_F_PERMANENT, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, 30 * HZ,
         INFINITY_LIFE_TIME, INFINITY_LIFE_TIME},
        {"partial seconds do not count", 0, 200, 100, 30 * HZ + HZ - 1, 170, 70},
    };
    for (const auto& c : cases) {
        u32 valid, preferred;
        addrconf_remaining_lifetimes(c.flags, c.valid, c.preferred, now - c.age, now, &valid, &preferred);
        EXPECT_EQ(valid, c.shown_valid) << c.name;
        EXPECT_EQ(preferred, c.shown_preferred) << c.name;
    }
}

TEST_F(AddrMessages, FullBufferLeavesItAsItWas)
{
    ifa.addr = a6("2001:db8::1");
    ifa.peer = a6("2001:db8::2");
    ifa.route_priority = 5;
    // Too small for this message: the 16-byte netlink header, the 8-byte address header and two
    // 20-byte address attributes already come to 64.
    skbuff* small = alloc_skb(60, GFP_KERNEL);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(addrconf_fill_address(small, &ifa, &plain_args), -EMSGSIZE);
    // A message that does not fit is taken back completely, so no partial one is left in the
    // buffer.
    EXPECT_EQ(small->len, 0u);
    kfree_skb(small);
}

TEST(AddrRequest, AddressAndPeerFromTheTwoAttributes)
{
    // One attribute as it lies in a request: a 4-byte header and the 16 address bytes with no gap.
    // The header's length counts itself, so it is sizeof(x), 20.
    struct attr16 {
        nla_header h;
        in6_addr a;
    };
    auto make = [](u16 type, const char* text) {
        // in6_pton returns 1 on success; the -1 lengths make it read up to the end of the string.
        attr16 x{};
        x.h = {u16(sizeof(x)), type};
        EXPECT_EQ(in6_pton(text, -1, x.a.s6_addr, -1, nullptr), 1);
        return x;
    };
    attr16 addr = make(IFA_ADDRESS, "2001:db8::2"), local = make(IFA_LOCAL, "2001:db8::1"),
           same = make(IFA_ADDRESS, "2001:db8::1");
    in6_addr out, peer;
    // Given both attributes, IFA_LOCAL is the interface's own address and IFA_ADDRESS the peer. If
    // the two are equal there is no peer, and peer comes back as the zero address.
    ASSERT_EQ(addrconf_request_address(&addr.h, &local.h, &out, &peer), 0);
    EXPECT_TRUE(ipv6_addr_equal(&out, &local.a));
    EXPECT_TRUE(ipv6_addr_equal(&peer, &addr.a));
    ASSERT_EQ(addrconf_request_address(&same.h, &local.h, &out, &peer), 0);
    EXPECT_TRUE(ipv6_addr_equal(&out, &local.a));
    EXPECT_TRUE(ipv6_addr_any(&peer));
    // IFA_ADDRESS alone names the interface's own address.
    ASSERT_EQ(addrconf_request_address(&addr.h, nullptr, &out, &peer), 0);
    EXPECT_TRUE(ipv6_addr_equal(&out, &addr.a));
    EXPECT_EQ(addrconf_request_address(nullptr, nullptr, &out, &peer), -EINVAL);

    // Optimistic and the kernel's own bits never come from a request.
    EXPECT_EQ(addrconf_request_flags(0xffffffff), 0x716u & ~IFA6_F_OPTIMISTIC);
    // A refused bit is masked out silently; the rest of the request's flags still come through.
    EXPECT_EQ(addrconf_request_flags(IFA6_F_OPTIMISTIC | IFA6_F_NODAD), IFA6_F_NODAD);
}

TEST_F(AddrMessages, LinkBlockSettingsAndTheSkipStatisticsFilter)
{
    idev.conf.forwarding = 1;
    // Intervals are stored in ticks and reported in milliseconds, so 4 * HZ must read 4000 and
    // 3600 * HZ must read 3600000 below.
    idev.conf.router_solicitation_interval = 4 * HZ;
    idev.conf.router_solicitation_max_interval = 3600 * HZ;
    idev.conf.mldv2_unsolicited_report_interval = HZ;
    idev.conf.addr_gen_mode = 2;
    idev.conf.ndisc_tclass = 7;
    idev.state_flags = IF_READY;
    idev.token.s6_addr[15] = 0x42;
    skbuff* big = alloc_skb(2048, GFP_KERNEL);
    ASSERT_NE(big, nullptr);
    for (u32 filter : {0u, LINK_FILTER_SKIP_STATS}) {
        skb_trim(big, 0);
        // Writes bare attributes with no message header before them, so they are parsed from the
        // first byte.
        ASSERT_EQ(addrconf_fill_link_block(big, &idev, filter), 0);
        // The size used to reserve room must be an upper bound with the filter and without it.
        EXPECT_LE(big->len, ADDRCONF_LINK_BLOCK_SIZE);
        auto a = reply::attrs_in(big->data, big->len);
        EXPECT_EQ(reply::word(a.at(IPV6_LINK_ATTR_FLAGS)), IF_READY);
        // Stops on a wrong size, because the copy below reads the full array of 4-byte settings.
        ASSERT_EQ(a.at(IPV6_LINK_ATTR_CONF).size(), 4u * IPV6_SETTING_COUNT);
        s32 conf[IPV6_SETTING_COUNT];
        memcpy(conf, a.at(IPV6_LINK_ATTR_CONF).data(), sizeof(conf));
        EXPECT_EQ(conf[IPV6_SETTING_FORWARDING], 1);
        EXPECT_EQ(conf[IPV6_SETTING_ROUTER_SOLICITATION_INTERVAL], 4000);
        EXPECT_EQ(conf[IPV6_SETTING_ROUTER_SOLICITATION_MAX_INTERVAL], 3600000);
        EXPECT_EQ(conf[IPV6_SETTING_MLDV2_UNSOLICITED_REPORT_INTERVAL], 1000);
        EXPECT_EQ(conf[IPV6_SETTING_ADDR_GEN_MODE], 2);
        EXPECT_EQ(conf[IPV6_SETTING_NDISC_TCLASS], 7);
        // These slots must hold zeros, not whatever the buffer contained before.
        for (int unused : {19, 20, 21, 23, 34, 36, 45, 49})
            EXPECT_EQ(conf[unused], 0) << unused;
        ipv6_link_cacheinfo ci;
        memcpy(&ci, a.at(IPV6_LINK_ATTR_CACHEINFO).data(), sizeof(ci));
        EXPECT_EQ(ci.max_reasm_len, 65535u);
        const bool full = filter == 0;
        // The filter drops more than the counters: token and address generation mode go with them,
        // so the four attributes are either all there or all missing.
        for (int t : {IPV6_LINK_ATTR_STATS, IPV6_LINK_ATTR_ICMP6STATS, IPV6_LINK_ATTR_TOKEN, IPV6_LINK_ATTR_ADDR_GEN_MODE})
            EXPECT_EQ(a.count(t) == 1, full) << t << " filter " << filter;
        if (full) {
            u64 first;
            memcpy(&first, a.at(IPV6_LINK_ATTR_STATS).data(), 8);
            EXPECT_EQ(first, 37u);
            memcpy(&first, a.at(IPV6_LINK_ATTR_ICMP6STATS).data(), 8);
            EXPECT_EQ(first, 6u);
            EXPECT_EQ(a.at(IPV6_LINK_ATTR_TOKEN)[15], 0x42);
            EXPECT_EQ(a.at(IPV6_LINK_ATTR_ADDR_GEN_MODE)[0], 2);
        }
    }
    kfree_skb(big);
    // A device without a record has no block.
    EXPECT_EQ(addrconf_fill_link_af(skb, &dev, 0), -ENODATA);
    // With no record the size is 0, matching the fill function that has nothing to write.
    EXPECT_EQ(addrconf_link_af_size(&dev, 0), 0u);
    dev.ip6_state = &idev;
    EXPECT_EQ(addrconf_link_af_size(&dev, 0), ADDRCONF_LINK_BLOCK_SIZE);
    dev.ip6_state = nullptr;
}

TEST_F(AddrMessages, PrefixOptionsAreCheckedAndAnnounced)
{
    // option() takes the valid lifetime before the preferred one. The option is 32 bytes long, so
    // 31 is refused as short. A preferred lifetime of 600 above a valid one of 300 is refused,
    // while two equal infinite lifetimes pass.
    const struct {
        const char* name;
        prefix_info_option p;
        int len;
        int verdict;
    } cases[] = {
        {"usable", option("2001:db8:1::", 64, 0xc0, 300, 200), 32, 0},
        {"short", option("2001:db8:1::", 64, 0xc0, 300, 200), 31, PREFIX_OPT_SHORT},
        {"multicast", option("ff02::", 64, 0xc0, 300, 200), 32, PREFIX_OPT_NOT_GLOBAL},
        {"link-local", option("fe80::", 64, 0xc0, 300, 200), 32, PREFIX_OPT_NOT_GLOBAL},
        {"preferred above valid", option("2001:db8:1::", 64, 0xc0, 300, 600), 32, PREFIX_OPT_BAD_LIFETIME},
        {"infinite both", option("2001:db8:1::", 64, 0xc0, ~0u, ~0u), 32, 0},
    };
    for (const auto& c : cases) {
        const prefix_info_option* out = nullptr;
        EXPECT_EQ(addrconf_prefix_option_check(reinterpret_cast<const u8*>(&c.p), c.len, &out), c.verdict) << c.name;
    }

    const prefix_info_option p = option("2001:db8:1::", 64, PREFIX_OPT_ONLINK | PREFIX_OPT_AUTONOMOUS, 300, 200);
    ASSERT_EQ(addrconf_fill_prefix(skb, 2, &p, 0, 0, RTM_PREFIX_NEW, 0), 0);
    nlmsg_header h;
    memcpy(&h, skb->data, sizeof(h));
    EXPECT_EQ(h.msg_type, RTM_PREFIX_NEW);
    prefix_msg m;
    memcpy(&m, skb->data + sizeof(h), sizeof(m));
    EXPECT_EQ(sizeof(m), 12u);
    EXPECT_EQ(m.family, 10);
    EXPECT_EQ(m.ifindex, 2);
    // 3 is the neighbour discovery type number of the prefix information option.
    EXPECT_EQ(m.option_type, 3);
    EXPECT_EQ(m.prefix_length, 64);
    // The option's flag bits are translated into the message's own.
    EXPECT_EQ(m.flags, PREFIX_MSG_ONLINK | PREFIX_MSG_AUTONOMOUS);
    auto a = reply::attrs_in(skb->data + sizeof(h) + sizeof(m), h.msg_len - sizeof(h) - sizeof(m));
    EXPECT_EQ(memcmp(a.at(PREFIX_ATTR_ADDRESS).data(), &p.prefix, 16), 0);
    prefix_msg_cacheinfo ci;
    memcpy(&ci, a.at(PREFIX_ATTR_CACHEINFO).data(), sizeof(ci));
    EXPECT_EQ(ci.preferred_time, 200u);
    EXPECT_EQ(ci.valid_time, 300u);
    // The parts add up exactly: 16 for the netlink header, 12 for the message, 20 for the address
    // attribute and 12 for the lifetimes make 60.
    EXPECT_LE(h.msg_len, 60u);
}

TEST_F(AddrMessages, IfInet6LineOfALinkLocalAddress)
{
    ifa.addr = a6("fe80::211:22ff:fe33:4455");
    ifa.prefix_length = 64;
    ifa.scope = IFA6_SCOPE_LINK;
    ifa.flags = IFA6_F_PERMANENT;
    seq_file seq{};
    char buf[256];
    seq.buf = buf;
    seq.size = sizeof(buf);
    addrconf_if_inet6_show(&seq, &ifa);
    // The numbers are in hex: index 02, prefix length 40 for 64, link scope 20, flags 80. The name
    // is right-aligned to eight columns, hence the run of spaces before eth0. The string is cut at
    // seq.count, so no terminating NUL is relied on.
    EXPECT_EQ(std::string(buf, seq.count), "fe80000000000000021122fffe334455 02 40 20 80     eth0\n");
}

// The block reaches user space inside link messages of a device with an IPv6 record.
TEST_F(AddrMessages, LinkMessagesCarryTheBlock)
{
    rtnltest::route_socket s;
    new_simeth(s, "lk0");
    net_device* real = dev_named("lk0");
    ASSERT_NE(real, nullptr);
    // A registered device borrows the fixture's record here. The record belongs to the test
    // object, so it must be taken off the device again before delete_links() removes that device.
    idev.net_dev = real;
    idev.conf.hop_limit = 64;
    rtnl_lock();
    real->ip6_state = &idev;
    rtnl_unlock();
    for (u32 mask : {0u, LINK_FILTER_SKIP_STATS}) {
        rtnl_link_header ifm{};
        ifm.index = real->ifindex;
        rtnltest::request r = rtnltest::request::link(RTM_GETLINK, 0, ifm);
        // With a zero mask the attribute is left out altogether, so that pass covers a request
        // with no filter.
        if (mask)
            r.word(LINK_ATTR_FILTER_MASK, mask);
        EXPECT_GE(s.send(r.done()), 0);
        bool seen = false;
        for (const reply& m : s.drain()) {
            // Other kinds of message may be in the socket too; seen makes sure that skipping them
            // did not leave the loop without a single check.
            if (m.hdr.msg_type != RTM_NEWLINK)
                continue;
            auto top = reply::attrs_in(m.payload.data() + sizeof(rtnl_link_header),
                                       m.payload.size() - sizeof(rtnl_link_header));
            ASSERT_TRUE(top.count(LINK_ATTR_FAMILY_DATA));
            // Three levels are unpacked: the link's attributes, the per-family data keyed by
            // address family (10 for IPv6), and the block itself.
            auto families = reply::attrs_in(top.at(LINK_ATTR_FAMILY_DATA).data(), top.at(LINK_ATTR_FAMILY_DATA).size());
            ASSERT_TRUE(families.count(10));
            auto block = reply::attrs_in(families.at(10).data(), families.at(10).size());
            ASSERT_TRUE(block.count(IPV6_LINK_ATTR_CONF));
            s32 hop;
            // The settings are a plain array of 4-byte values, so a setting's offset is four times
            // its index.
            memcpy(&hop, block.at(IPV6_LINK_ATTR_CONF).data() + 4 * IPV6_SETTING_HOP_LIMIT, 4);
            EXPECT_EQ(hop, 64);
            EXPECT_EQ(block.count(IPV6_LINK_ATTR_STATS) == 1, mask == 0);
            seen = true;
        }
        EXPECT_TRUE(seen) << mask;
    }
    rtnl_lock();
    real->ip6_state = nullptr;
    rtnl_unlock();
    delete_links();
}

}  // namespace

}  // namespace varnu::v6addrtest

namespace varnu::v6addrtest {

namespace {

TEST(LinkBlockRequest, ValidationOfTokenAndMode)
{
    net_device dev{};
    dev.namespace_ = &init_net;
    // Builds a block with the token ::1, a mode, or neither; -1 leaves the mode out. dev is
    // captured by reference, so later changes to its record affect the next check.
    auto check = [&](bool token, int mode) {
        in6_addr one{};
        one.s6_addr[15] = 1;
        const std::vector<u8> b = link_block(token ? &one : nullptr, mode);
        return addrconf_validate_link_af(&dev, reinterpret_cast<const nla_header*>(b.data()));
    };
    // The token that is refused here passes below once the device has a record, so the missing
    // record alone causes this error.
    EXPECT_EQ(check(true, -1), -EAFNOSUPPORT) << "no record";
    inet6_dev idev{};
    idev.net_dev = &dev;
    dev.ip6_state = &idev;
    const ipv6_dev_settings* saved_default = init_net.ipv6.conf_default;
    ipv6_dev_settings dflt{};
    // Replaces the namespace's default settings with an empty local set, so whether a default
    // secret exists is decided by this test. The global pointer must be put back before dflt goes
    // out of scope.
    init_net.ipv6.conf_default = &dflt;
    const struct {
        const char* name;
        bool token;
        int mode;
        int err;
    } cases[] = {
        {"token", true, -1, 0},
        {"mode eui64", false, IPV6_ADDR_GEN_MODE_EUI64, 0},
        {"mode random", false, IPV6_ADDR_GEN_MODE_RANDOM, 0},
        {"mode 4", false, 4, -EINVAL},
        {"neither", false, -1, -EINVAL},
        {"stable without a secret", false, IPV6_ADDR_GEN_MODE_STABLE_PRIVACY, -EINVAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.token, c.mode), c.err) << c.name;
    // Either secret is enough on its own: first only the default has one, then it is cleared and
    // only the device has one.
    dflt.stable_secret.initialized = true;
    EXPECT_EQ(check(false, IPV6_ADDR_GEN_MODE_STABLE_PRIVACY), 0) << "the default's secret";
    dflt.stable_secret.initialized = false;
    idev.conf.stable_secret.initialized = true;
    EXPECT_EQ(check(false, IPV6_ADDR_GEN_MODE_STABLE_PRIVACY), 0) << "the device's secret";
    // The checks since the swap are EXPECTs, which do not return early, so a failed one still
    // reaches this restore.
    init_net.ipv6.conf_default = const_cast<ipv6_dev_settings*>(saved_default);
}

TEST(UserAddress, LifetimesFlagsAndRouteExpiry)
{
    user_lifetimes lt;
    // Infinite lifetimes turn into the permanent flag, and the route gets no expiry.
    ASSERT_EQ(addrconf_user_lifetimes(INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, &lt), 0);
    EXPECT_EQ(lt.flags, IFA6_F_PERMANENT);
    EXPECT_FALSE(lt.route_expires);

    // A preferred lifetime of zero is allowed and makes the address deprecated from the start. The
    // route's expiry is in clock ticks of 1/100 s, so 100 s become 10000.
    ASSERT_EQ(addrconf_user_lifetimes(100, 0, &lt), 0);
    EXPECT_EQ(lt.flags, IFA6_F_DEPRECATED);
    EXPECT_TRUE(lt.route_expires);
    EXPECT_EQ(lt.route_clock, 10000ul);
    EXPECT_EQ(lt.valid, 100u);

    // The cap is the largest number of seconds whose ticks fit in 31 bits at 250 a second: 8589934
    // * 250 = 2147483500, and one second more would pass 2147483647. The result is still finite,
    // so no permanent flag is set.
    ASSERT_EQ(addrconf_user_lifetimes(0xfffffffe, 600, &lt), 0);
    EXPECT_EQ(lt.valid, 8589934u) << "capped";
    EXPECT_EQ(lt.flags, 0u);

    // Refused are a valid lifetime of zero and a preferred lifetime above the valid one, infinity
    // included.
    EXPECT_EQ(addrconf_user_lifetimes(0, 0, &lt), -EINVAL);
    EXPECT_EQ(addrconf_user_lifetimes(100, 200, &lt), -EINVAL);
    EXPECT_EQ(addrconf_user_lifetimes(100, INFINITY_LIFE_TIME, &lt), -EINVAL);
}

}  // namespace

}  // namespace varnu::v6addrtest

#include "../seq_text.h"

namespace varnu::v6addrtest {

namespace {

// Hand-made records in the namespace hash; a record of another namespace stays out of the file.
class IfInet6File : public AddrMessages {
protected:
    // Only needs to be a namespace distinct from init_net; nothing in it is set up.
    net_namespace other{};
    net_device other_dev{};
    inet6_dev other_idev{};
    // Owns the records that hash() links into the global table; TearDown unlinks and frees them.
    std::vector<inet6_ifaddr*> hashed;

    void SetUp() override
    {
        AddrMessages::SetUp();
        dev.namespace_ = &init_net;
        other_dev.namespace_ = &other;
        other_dev.ifindex = 9;
        strcpy(other_dev.name, "far0");
        other_idev.net_dev = &other_dev;
    }
    void TearDown() override
    {
        // Each record is unlinked and then freed at once, without waiting for a grace period. That
        // relies on no other reader walking the table, and every walk in these tests must have
        // ended by then.
        for (inet6_ifaddr* ifa : hashed) {
            hlist_unlink_rcu(&ifa->hash_link);
            delete ifa;
        }
        AddrMessages::TearDown();
    }
    // The bucket is computed for init_net even when the owner belongs to the other namespace. Such
    // a record therefore lies where a walk of init_net passes, and only a look at its owner's
    // namespace can keep it out. New records go to the front of their bucket.
    void hash(const char* text, inet6_dev* owner, unsigned plen = 64)
    {
        auto* ifa = new inet6_ifaddr{};
        ifa->addr = a6(text);
        ifa->prefix_length = plen;
        // Derived from the address, so fe80:: gets link scope (20 in the file) and 2001:db8:: gets
        // 00.
        ifa->scope = u16(ipv6_addr_type(&ifa->addr) & IPV6_ADDR_SCOPE_MASK);
        ifa->flags = IFA6_F_PERMANENT;
        ifa->owner = owner;
        hlist_push_front_rcu(&ifa->hash_link, &addrconf_hash[inet6_addr_hash(&init_net, &ifa->addr)]);
        hashed.push_back(ifa);
    }
};

TEST_F(IfInet6File, OneLinePerAddressOfTheNamespaceByBucket)
{
    hash("fe80::211:22ff:fe33:4455", &idev);
    hash("2001:db8::1", &idev);
    hash("2001:db8::2", &other_idev);
    if6_walk_state state{&init_net, 0, 0};
    const std::string text = test::seq_text(if6_seq_ops, &state);
    // Lines are searched for, not compared in sequence, because their order depends on the hash
    // buckets.
    EXPECT_NE(text.find("fe80000000000000021122fffe334455 02 40 20 80     eth0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("20010db8000000000000000000000001 02 40 00 80     eth0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("far0"), std::string::npos) << text;
    // The count also catches a line printed twice or an address left in the table by something
    // else.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// A second read resumes in its bucket after what the first one showed.
TEST_F(IfInet6File, LaterReadSkipsWhatWasShown)
{
    // Two addresses in one bucket: the last two words swapped give the same hash.
    hash("2001:db8::1:0:0:1", &idev);
    // As 32-bit words, the first address ends in 00010000 00000001 and this one in 00000001
    // 00010000.
    hash("2001:db8::1:1:0", &idev);
    hash("2001:db8::5", &idev);
    // The test depends on this collision; if the hash function changes, new addresses have to be
    // chosen.
    ASSERT_EQ(inet6_addr_hash(&init_net, &hashed[0]->addr), inet6_addr_hash(&init_net, &hashed[1]->addr));
    if6_walk_state state{&init_net, 0, 0};
    seq_file m{};
    m.private_ = &state;
    s64 pos = 0;
    std::vector<const inet6_ifaddr*> all;
    // One uninterrupted walk records the order that the interrupted ones must reproduce.
    for (void* v = if6_seq_ops.start(&m, &pos); v; v = if6_seq_ops.next(&m, v, &pos))
        all.push_back(static_cast<const inet6_ifaddr*>(v));
    if6_seq_ops.stop(&m, nullptr);
    ASSERT_EQ(all.size(), 3u);

    // Two neighbours share a bucket, so whichever bucket comes first, one of the two stopping
    // points falls between them and the resumed walk has to skip part of a bucket.
    for (size_t shown = 1; shown < 3; shown++) {
        pos = 0;
        void* v = if6_seq_ops.start(&m, &pos);
        // After shown steps, v is the first record not yet shown, and pos is the place a reader
        // would save on stopping there.
        for (size_t i = 0; i < shown; i++)
            v = if6_seq_ops.next(&m, v, &pos);
        if6_seq_ops.stop(&m, v);
        // The next read starts at the saved place.
        v = if6_seq_ops.start(&m, &pos);
        // Compares pointers: the resumed walk must return that very record, neither repeating the
        // one before nor passing over this one.
        EXPECT_EQ(v, all[shown]) << shown;
        if6_seq_ops.stop(&m, v);
    }
}

}  // namespace

}  // namespace varnu::v6addrtest
