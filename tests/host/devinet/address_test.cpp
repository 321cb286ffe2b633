// Interface addresses through routing netlink: the loopback address, insertion as primary or
// secondary with its refusals, the list order by scope, deletion with and without promotion of
// secondaries (the events and their order, and where a promoted address is linked), the
// replace rules of RTM_NEWADDR, requests that fail changing nothing (not even the device's
// explicitly-set marks), RTM_DELADDR's matching, and dumps: strict checks, the index filter and
// resumption across small buffers.
#include "devinet_fixture.h"

namespace varnu::devinettest {
namespace {

// Drives IPv4 address changes on the fixture's device through routing netlink requests and
// compares the results across the in-memory list, the change messages and the dumps. The add and
// del helpers send a request and give back its error. A monitor socket joined to the address group
// collects what the kernel announces, and heard() drains it, so a case calls heard() once before
// the step it studies to drop the messages of its own preparation. The order of list_of(dev)
// matters throughout, since it decides which address is deleted first and the order of a dump.
class AddressTest : public DevinetTest {
protected:
    void SetUp() override
    {
        DevinetTest::SetUp();
        // Joined after the base set-up, so messages sent while that ran do not show up in a case's
        // first heard().
        monitor.emplace(group_bit(RTGROUP_IPV4_ADDRESS));
    }
    std::vector<std::string> heard() { return events_in(monitor->drain()); }
    // Writes the value into the device's own block directly, so no sysctl file or message is
    // involved.
    void promotion(bool on) { ipv4_conf_set(&in_dev()->conf, IPV4_CONF_PROMOTE_SECONDARIES, on); }
};

TEST_F(AddressTest, LoopbackCarriesItsHostAddressOnceUp)
{
    net_device* lo = init_net.loopback_dev;
    ASSERT_NE(lo->ip_state, nullptr);
    EXPECT_EQ(list_of(lo), std::vector<std::string>{"127.0.0.1/8"});
    in_ifaddr* ifa = lo->ip_state->address_list;
    EXPECT_EQ(ifa->scope, ADDRESS_SCOPE_HOST);
    EXPECT_TRUE(ifa->flags & ADDRESS_PERMANENT);
    EXPECT_STREQ(ifa->label, "lo");
    EXPECT_EQ(in_dev_conf(lo->ip_state, IPV4_CONF_DISABLE_XFRM), 1);
    EXPECT_EQ(in_dev_conf(lo->ip_state, IPV4_CONF_DISABLE_POLICY), 1);
    rcu_read_lock();
    EXPECT_EQ(__ip_dev_find(&init_net, ip("127.0.0.1"), false), lo);
    rcu_read_unlock();
}

TEST_F(AddressTest, InsertionRulesOfOnePrefix)
{
    struct step {
        const char* cidr;
        u8 scope;
        int result;
    };
    const step steps[] = {
        {"10.0.0.1/24", 0, 0},
        {"10.0.0.2/24", 0, 0},            // secondary of .1
        {"10.0.0.1/24", 0, -EEXIST},      // the same local address again
        {"10.0.0.3/24", 200, -EINVAL},    // the prefix with another scope
        {"10.0.0.1/16", 0, 0},            // another mask is another prefix
    };
    for (const step& st : steps)
        EXPECT_EQ(add(st.cidr, st.scope), st.result) << st.cidr << " scope " << int(st.scope);
    EXPECT_EQ(list_of(dev), (std::vector<std::string>{"10.0.0.1/24", "10.0.0.1/16", "10.0.0.2/24 sec"}));
    EXPECT_EQ(heard(), (std::vector<std::string>{"NEW 10.0.0.1/24", "NEW 10.0.0.2/24 sec", "NEW 10.0.0.1/16"}));
}

TEST_F(AddressTest, PrimariesAreOrderedByScopeWhateverTheOrderOfAdding)
{
    EXPECT_EQ(add("192.168.5.1/24", ADDRESS_SCOPE_UNIVERSE), 0);
    EXPECT_EQ(add("172.16.0.1/16", ADDRESS_SCOPE_LINK), 0);
    EXPECT_EQ(add("192.168.5.9/24", ADDRESS_SCOPE_UNIVERSE), 0);
    EXPECT_EQ(add("10.9.9.9/32", ADDRESS_SCOPE_HOST), 0);
    EXPECT_EQ(add("192.168.6.1/24", ADDRESS_SCOPE_UNIVERSE), 0);
    EXPECT_EQ(list_of(dev), (std::vector<std::string>{"10.9.9.9/32", "172.16.0.1/16", "192.168.5.1/24",
                                                      "192.168.6.1/24", "192.168.5.9/24 sec"}));
    std::vector<std::string> dumped;
    // The dump covers the whole namespace, loopback included, so the entries are filtered by
    // interface index before the order is compared.
    for (const shown_address& a : dump())
        if (a.hdr.index == u32(dev->ifindex))
            dumped.push_back(a.local());
    EXPECT_EQ(dumped, (std::vector<std::string>{"10.9.9.9", "172.16.0.1", "192.168.5.1", "192.168.6.1", "192.168.5.9"}));
}

TEST_F(AddressTest, DeletingAPrimaryWithoutPromotionTakesItsSecondariesFirst)
{
    for (const char* a : {"10.0.0.1/24", "10.0.0.2/24", "192.168.1.1/24", "10.0.0.3/24"})
        ASSERT_EQ(add(a), 0);
    (void)heard();
    EXPECT_EQ(del([](request& r) { r.word(IFA_LOCAL, ip("10.0.0.1")); }), 0);
    // A secondary is announced as gone before its primary, each with a message of its own, so a
    // listener never sees a secondary left without a primary.
    EXPECT_EQ(heard(), (std::vector<std::string>{"DEL 10.0.0.2/24 sec", "DEL 10.0.0.3/24 sec", "DEL 10.0.0.1/24"}));
    EXPECT_EQ(list_of(dev), std::vector<std::string>{"192.168.1.1/24"});
    rcu_read_lock();
    EXPECT_EQ(inet_address_hash_lookup(&init_net, ip("10.0.0.2")), nullptr) << "secondaries are unhashed";
    rcu_read_unlock();
}

TEST_F(AddressTest, PromotionMakesTheFirstSecondaryPrimaryAndKeepsTheOthersBehindIt)
{
    promotion(true);
    for (const char* a : {"10.0.0.1/24", "10.0.0.2/24", "10.0.0.3/24"})
        ASSERT_EQ(add(a), 0);
    (void)heard();
    EXPECT_EQ(del([](request& r) { r.word(IFA_LOCAL, ip("10.0.0.1")); }), 0);
    EXPECT_EQ(heard(), (std::vector<std::string>{"DEL 10.0.0.1/24", "NEW 10.0.0.2/24"}));
    EXPECT_EQ(list_of(dev), (std::vector<std::string>{"10.0.0.2/24", "10.0.0.3/24 sec"}));
}

// The promoted address goes after the last primary of at least its scope; when the deleted
// primary was first and no other primary qualifies, that is the head of the list. Secondaries
// of other prefixes keep following their primaries.
TEST_F(AddressTest, APromotedAddressIsLinkedWhereAPrimaryOfItsScopeBelongs)
{
    struct layout {
        const char* name;
        std::vector<std::pair<const char*, u8>> adds;
        std::vector<std::string> after;
    };
    const layout cases[] = {
        {"deleted primary first, no other of its scope",
         {{"10.0.0.1/24", ADDRESS_SCOPE_LINK}, {"192.168.1.1/24", 0}, {"10.0.0.2/24", ADDRESS_SCOPE_LINK},
          {"192.168.1.2/24", 0}},
         {"10.0.0.2/24", "192.168.1.1/24", "192.168.1.2/24 sec"}},
        {"a primary of a higher scope ahead",
         {{"10.9.9.9/32", ADDRESS_SCOPE_HOST}, {"10.0.0.1/24", 0}, {"192.168.1.1/24", 0}, {"10.0.0.2/24", 0}},
         {"10.9.9.9/32", "192.168.1.1/24", "10.0.0.2/24"}},
    };
    for (const layout& c : cases) {
        SCOPED_TRACE(c.name);
        promotion(true);
        for (auto& [cidr, scope] : c.adds)
            ASSERT_EQ(add(cidr, scope), 0) << cidr;
        EXPECT_EQ(del([](request& r) { r.word(IFA_LOCAL, ip("10.0.0.1")); }), 0);
        EXPECT_EQ(list_of(dev), c.after);
        std::vector<std::string> dumped;
        for (const shown_address& a : dump())
            if (a.hdr.index == u32(dev->ifindex))
                dumped.push_back(a.event().substr(4));
        EXPECT_EQ(dumped, c.after) << "the dump walks the same list";
        rcu_read_lock();
        // Looked up by its local address, to show that promotion left the address findable in the
        // hash and cleared its secondary flag.
        in_ifaddr* promoted = inet_address_hash_lookup(&init_net, ip("10.0.0.2"));
        rcu_read_unlock();
        ASSERT_NE(promoted, nullptr);
        EXPECT_FALSE(promoted->flags & ADDRESS_SECONDARY);
        // Everything listed can still be deleted through the list.
        while (in_dev()->address_list)
            EXPECT_EQ(del(nullptr), 0);
        (void)heard();
    }
}

TEST_F(AddressTest, NewAddressWithOnlyItsLocalAddress)
{
    ASSERT_EQ(add("192.0.2.1/24", ADDRESS_SCOPE_LINK), 0);
    std::vector<shown_address> got;
    for (const shown_address& a : dump())
        if (a.hdr.index == u32(dev->ifindex))
            got.push_back(a);
    ASSERT_EQ(got.size(), 1u);
    // Only the local address was given, so the rest is filled in: the address repeats the local
    // one, the label is the device's name, and without lifetimes both are infinite, which makes
    // the address permanent.
    EXPECT_EQ(got[0].address(), "192.0.2.1");
    EXPECT_EQ(got[0].label(), "dv0");
    EXPECT_EQ(got[0].hdr.scope, ADDRESS_SCOPE_LINK);
    EXPECT_EQ(got[0].hdr.prefix_length, 24);
    EXPECT_EQ(got[0].cacheinfo().preferred, ADDRESS_LIFETIME_INFINITE);
    EXPECT_EQ(got[0].cacheinfo().valid, ADDRESS_LIFETIME_INFINITE);
    EXPECT_EQ(reply::word(got[0].a.at(IFA_ALL_FLAGS)), u32(ADDRESS_PERMANENT));
}

TEST_F(AddressTest, ReplacingAnExistingAddress)
{
    // The returned function copies the three numbers, since it runs inside add() after this call's
    // parameters are gone.
    auto lifetimes = [](u32 preferred, u32 valid, u32 metric) {
        return [=](request& r) {
            inet_addr_cacheinfo ci{preferred, valid, 0, 0};
            r.attr(IFA_CACHEINFO, &ci, sizeof(ci));
            r.word(IFA_METRIC, metric);
        };
    };
    ASSERT_EQ(add("10.1.0.1/24"), 0);
    (void)heard();
    // An existing address is changed only when replacing is asked for and exclusive creation is
    // not: creating alone fails, and so does replacing combined with the exclusive flag.
    EXPECT_EQ(add("10.1.0.1/24", 0, NLM_F_CREATE, nullptr, lifetimes(50, 100, 7)), -EEXIST);
    EXPECT_EQ(add("10.1.0.1/24", 0, NLM_F_REPLACE | NLM_F_EXCL, nullptr, lifetimes(50, 100, 7)), -EEXIST);
    EXPECT_TRUE(heard().empty());
    EXPECT_EQ(add("10.1.0.1/24", 0, NLM_F_REPLACE, nullptr, lifetimes(50, 100, 7)), 0);
    std::vector<shown_address> told = addresses_in(monitor->drain());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].cacheinfo().preferred, 50u);
    EXPECT_EQ(told[0].cacheinfo().valid, 100u);
    EXPECT_EQ(reply::word(told[0].a.at(IFA_METRIC)), 7u);
    in_ifaddr* ifa = in_dev()->address_list;
    // A finite valid lifetime, here 100, takes the permanent flag away from an address that had
    // it.
    EXPECT_FALSE(ifa->flags & ADDRESS_PERMANENT);
    EXPECT_EQ(ifa->next, nullptr) << "updated in place";
}

// A refused request changes nothing: no address, no message, and the device's settings are not
// marked explicitly set (a later "default" change still reaches them).
TEST_F(AddressTest, RefusedRequestsChangeNothing)
{
    ASSERT_EQ(add("10.2.0.1/24"), 0);
    // The accepted address above has marked every setting, so the mask is cleared first. Any bit
    // found in it after a refusal was then set by that refused request.
    in_dev()->conf.explicit_set = 0;
    (void)heard();
    auto cacheinfo = [](u32 preferred, u32 valid) {
        return [=](request& r) {
            inet_addr_cacheinfo ci{preferred, valid, 0, 0};
            r.attr(IFA_CACHEINFO, &ci, sizeof(ci));
        };
    };
    struct refusal {
        const char* name;
        const char* cidr;
        u8 scope;
        std::function<void(request&)> more;
        int error;
    };
    const refusal cases[] = {
        {"valid lifetime 0", "10.2.0.7/24", 0, cacheinfo(0, 0), -EINVAL},
        {"preferred above valid", "10.2.0.7/24", 0, cacheinfo(20, 10), -EINVAL},
        {"the same address", "10.2.0.1/24", 0, {}, -EEXIST},
        {"the prefix with another scope", "10.2.0.8/24", ADDRESS_SCOPE_LINK, {}, -EINVAL},
        {"prefix length 33", "10.2.0.9/33", 0, {}, -EINVAL},
    };
    for (const refusal& c : cases) {
        EXPECT_EQ(add(c.cidr, c.scope, NLM_F_CREATE, nullptr, c.more), c.error) << c.name;
        EXPECT_EQ(in_dev()->conf.explicit_set, 0u) << c.name;
    }
    EXPECT_EQ(list_of(dev), std::vector<std::string>{"10.2.0.1/24"});
    EXPECT_TRUE(heard().empty());
    // The mask is still 0, so a value written to the default block is carried over to the device.
    ASSERT_EQ(write_file(dflt(), "rp_filter", "2"), 0);
    EXPECT_EQ(in_dev_conf(in_dev(), IPV4_CONF_RP_FILTER), 2) << "defaults still reach the device";

    ASSERT_EQ(add("10.2.0.2/24"), 0);
    EXPECT_EQ(in_dev()->conf.explicit_set, ~0u) << "an added address marks every setting";
}

TEST_F(AddressTest, RequestsForDevicesWithoutIPv4State)
{
    // Built by hand because the index must name no device at all.
    inet_addr_msg h{};
    h.family = 2;
    h.prefix_length = 24;
    h.index = 999;
    request r(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE, &h, sizeof(h));
    r.word(IFA_LOCAL, ip("10.3.0.1"));
    EXPECT_EQ(s().ack_of(r.done()), -ENODEV);

    rtnl_lock();
    // The device's own lower limit is reduced first, so that an MTU of 60 is accepted and the IPv4
    // limit is what takes effect.
    dev->min_mtu = 60;
    EXPECT_EQ(dev_set_mtu(dev, 60), 0);
    rtnl_unlock();
    EXPECT_EQ(dev->ip_state, nullptr) << "below 68 bytes a device has no IPv4";
    // The device exists here and only its IPv4 state is gone, so the error differs from the
    // -ENODEV of an unknown index.
    EXPECT_EQ(add("10.3.0.1/24"), -ENOBUFS);
    rtnl_lock();
    EXPECT_EQ(dev_set_mtu(dev, 1500), 0);
    rtnl_unlock();
    ASSERT_NE(dev->ip_state, nullptr);
    EXPECT_EQ(add("10.3.0.1/24"), 0);
}

TEST_F(AddressTest, DeleteRequestsMatchTheGivenAttributes)
{
    for (const char* a : {"10.4.0.1/24", "10.5.0.1/16"})
        ASSERT_EQ(add(a), 0);
    EXPECT_EQ(del([](request& r) { r.word(IFA_LOCAL, ip("10.4.0.9")); }), -EADDRNOTAVAIL);
    EXPECT_EQ(del([](request& r) { r.str(IFA_LABEL, "dv0:9"); }), -EADDRNOTAVAIL);
    EXPECT_EQ(del([](request& r) { r.word(IFA_ADDRESS, ip("10.5.3.3")); }, 24), -EADDRNOTAVAIL)
        << "the prefix length must match too";
    EXPECT_EQ(del([](request& r) { r.word(IFA_ADDRESS, ip("10.5.3.3")); }, 16), 0);
    EXPECT_EQ(list_of(dev), std::vector<std::string>{"10.4.0.1/24"});
    EXPECT_EQ(del(nullptr), 0) << "no attributes: the first address";
    EXPECT_TRUE(list_of(dev).empty());
    EXPECT_EQ(del(nullptr), -EADDRNOTAVAIL);
}

TEST_F(AddressTest, StrictDumpsCheckTheHeaderAndFilterByIndex)
{
    ASSERT_EQ(add("10.6.0.1/24"), 0);
    ASSERT_EQ(add("10.6.0.2/24"), 0);
    s().option(NLO_STRICT_GETS, 1);
    inet_addr_msg h{};
    h.family = 2;
    h.scope = ADDRESS_SCOPE_LINK;
    std::string text;
    EXPECT_EQ(s().ack_of(request(RTM_GETADDR, NLM_F_DUMP, &h, sizeof(h)).done(), &text), -EINVAL);
    EXPECT_EQ(text, "ipv4: Invalid values in header for address dump request");

    // The header is made valid again, so that the next refusal can come only from the attribute.
    h.scope = 0;
    request bad(RTM_GETADDR, NLM_F_DUMP, &h, sizeof(h));
    bad.word(IFA_LOCAL, ip("10.6.0.1"));
    EXPECT_EQ(s().ack_of(bad.done(), &text), -EINVAL);
    EXPECT_EQ(text, "ipv4: Unsupported attribute in dump request");

    // An index is the one filter a strict dump is shown to accept. Loopback's address is then left
    // out, and each message carries the flag saying that the answer was filtered.
    h.index = u32(dev->ifindex);
    std::vector<shown_address> got = dump(1 << 17, h);
    ASSERT_EQ(got.size(), 2u);
    for (const shown_address& a : got) {
        EXPECT_EQ(a.hdr.index, u32(dev->ifindex));
        EXPECT_EQ(a.nlflags, NLM_F_MULTI | NLM_F_FILTERED);
    }
}

TEST_F(AddressTest, DumpsResumeAcrossSmallBuffersWithoutLosingOrRepeating)
{
    net_device* peer = nullptr;
    rtnl_lock();
    // Picks another device that has link type operations, so that the addresses can be spread over
    // two devices.
    for (net_device* d : list_entries(&init_net.dev_base_head, &net_device::namespace_link))
        if (d != dev && d->link_type_ops)
            peer = d;
    rtnl_unlock();
    ASSERT_NE(peer, nullptr);
    std::set<std::string> want = {"127.0.0.1"};
    // More than one dump buffer (3840 bytes) holds.
    for (int i = 1; i <= 70; i++) {
        std::string a = "10.7." + std::to_string(i) + ".1/24";
        // Each address has a /24 of its own, so none is a secondary. Odd numbers go to dev and
        // even ones to the peer, 35 each, so a resumed dump has to find its place among both
        // devices and addresses.
        ASSERT_EQ(add(a.c_str(), 0, NLM_F_CREATE, i % 2 ? dev : peer), 0);
        want.insert(a.substr(0, a.find('/')));
    }
    inet_addr_msg h{};
    h.family = 2;
    ASSERT_GE(s().send(request(RTM_GETADDR, NLM_F_DUMP, &h, sizeof(h)).done()), 0);
    std::vector<size_t> parts;
    std::vector<shown_address> got = addresses_in(s().drain(1 << 17, &parts));
    // More than one part shows that the dump really was interrupted and resumed.
    EXPECT_GE(parts.size(), 2u);
    std::vector<std::string> seen;
    for (const shown_address& a : got)
        seen.push_back(a.local());
    // The count is compared before the set is built, because a set would hide an address that was
    // sent twice.
    EXPECT_EQ(seen.size(), want.size()) << "each address once";
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), want);
}

}  // namespace
}  // namespace varnu::devinettest
