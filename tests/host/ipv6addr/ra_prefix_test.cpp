// Router-advertised prefixes on a simeth end with a device record of its own: the stateless
// address and the prefix route an option makes, the two-hour rule of later options, temporary
// addresses and their regeneration, the lifetime check on the virtual clock, and the address
// limit. Options go straight to the prefix handler, as router-advertisement processing hands
// them over.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "addrconf_fixture.h"

#include "../../../net/ipv6/addrconf_internal.h"

#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <uapi/varnu/if_addr.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/ipv6_route.h>
#include <varnu/inet_utils.h>
#include <varnu/jiffies.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>

namespace varnu::v6addrtest {
namespace {

constexpr u32 INF = ADDRCONF_INFINITE;

constexpr u8 LA = PREFIX_OPT_ONLINK | PREFIX_OPT_AUTONOMOUS;

class RaPrefix : public RaPrefixTest {
protected:
    // Prefix messages heard on the IPv6 prefix group.
    std::optional<rtnltest::route_socket> prefixes;

    void SetUp() override
    {
        RaPrefixTest::SetUp();
        if (HasFatalFailure())
            return;
        prefixes.emplace(devinettest::group_bit(RTGROUP_IPV6_PREFIX));
    }
    void TearDown() override
    {
        prefixes.reset();
        RaPrefixTest::TearDown();
    }

    void receive(const prefix_info_option& p, int len = sizeof(prefix_info_option))
    {
        addrconf_ra_prefix(dev, reinterpret_cast<const u8*>(&p), len, true);
    }
    unsigned prefix_messages()
    {
        unsigned n = 0;
        for (const rtnltest::reply& r : prefixes->drain())
            n += r.hdr.msg_type == RTM_NEWPREFIX;
        return n;
    }
    // The addresses of the device that are not link-local, list order.
    std::vector<inet6_ifaddr*> globals()
    {
        std::vector<inet6_ifaddr*> out;
        for (inet6_ifaddr* ifa : list_entries(&idev->addresses, &inet6_ifaddr::dev_link))
            if (ifa->scope != IFA6_SCOPE_LINK)
                out.push_back(ifa);
        return out;
    }
    inet6_ifaddr* find(const in6_addr& a)
    {
        for (inet6_ifaddr* ifa : list_entries(&idev->addresses, &inet6_ifaddr::dev_link))
            if (ipv6_addr_equal(&ifa->addr, &a))
                return ifa;
        return nullptr;
    }
    // The prefix route of the prefix on the device: whether there is one, and its expiry
    // (0: none).
    bool prefix_route(const char* prefix, unsigned long* expires, int plen = 64)
    {
        const in6_addr p = a6(prefix);
        fib6_info* rt = addrconf_prefix_route_find(&p, plen, dev, RTF_ADDRCONF | RTF_PREFIX_RT, RTF_DEFAULT, true);
        if (!rt)
            return false;
        *expires = (rt->fib6_flags & RTF_EXPIRES) ? rt->expires : 0;
        fib6_info_release(rt);
        return true;
    }
    // The address the device's hardware address gives in the prefix (EUI-64).
    in6_addr eui64(const char* prefix)
    {
        in6_addr a = a6(prefix);
        EXPECT_EQ(addrconf_iid_from_hwaddr(a.s6_addr + 8, dev), 0);
        return a;
    }
    void check_lifetimes()
    {
        rtnl_lock();
        addrconf_lifetime_check();
        rtnl_unlock();
    }
};

TEST_F(RaPrefix, OptionMakesAnEui64AddressAndAPrefixRoute)
{
    const unsigned long t0 = jiffies;
    receive(option("2001:db8:1::", 64, LA, 3000, 1800));
    const in6_addr want = eui64("2001:db8:1::");
    inet6_ifaddr* ifa = find(want);
    ASSERT_NE(ifa, nullptr);
    EXPECT_EQ(ifa->prefix_length, 64u);
    EXPECT_EQ(ifa->valid_lifetime, 3000u);
    EXPECT_EQ(ifa->preferred_lifetime, 1800u);
    EXPECT_TRUE(ifa->flags & IFA6_F_MANAGETEMPADDR);
    EXPECT_FALSE(ifa->flags & (IFA6_F_PERMANENT | IFA6_F_STABLE_PRIVACY | IFA6_F_TEMPORARY));
    EXPECT_EQ(ifa->scope, IFA6_SCOPE_GLOBAL);
    // The route ends with the valid lifetime, on the scheduler's clock.
    unsigned long expires = 0;
    ASSERT_TRUE(prefix_route("2001:db8:1::", &expires));
    EXPECT_EQ(expires, t0 + 3000ul * HZ);
    EXPECT_EQ(prefix_messages(), 1u);

    // A second option refreshes the same address and the route's expiry.
    jiffies += 100 * HZ;
    receive(option("2001:db8:1::", 64, LA, 86400, 7200));
    EXPECT_EQ(globals().size(), 1u);
    EXPECT_EQ(ifa->valid_lifetime, 86400u);
    EXPECT_EQ(ifa->preferred_lifetime, 7200u);
    EXPECT_EQ(ifa->updated, jiffies);
    ASSERT_TRUE(prefix_route("2001:db8:1::", &expires));
    EXPECT_EQ(expires, jiffies + 86400ul * HZ);
    // Infinite: the route no longer expires; valid 0 takes it away.
    receive(option("2001:db8:1::", 64, PREFIX_OPT_ONLINK, INF, INF));
    ASSERT_TRUE(prefix_route("2001:db8:1::", &expires));
    EXPECT_EQ(expires, 0ul);
    receive(option("2001:db8:1::", 64, PREFIX_OPT_ONLINK, 0, 0));
    EXPECT_FALSE(prefix_route("2001:db8:1::", &expires));
}

TEST_F(RaPrefix, StablePrivacyAddressWhenTheSecretIsSet)
{
    idev->conf.stable_secret.initialized = true;
    idev->conf.stable_secret.secret = a6("2001:db8:5ec::7e7");
    idev->conf.addr_gen_mode = IPV6_ADDR_GEN_MODE_STABLE_PRIVACY;
    receive(option("2001:db8:1::", 64, LA, 3000, 1800));
    const std::vector<inet6_ifaddr*> made = globals();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0]->flags & IFA6_F_STABLE_PRIVACY);
    const in6_addr hw = eui64("2001:db8:1::");
    EXPECT_FALSE(ipv6_addr_equal(&made[0]->addr, &hw));
    in6_addr want = a6("2001:db8:1::");
    ASSERT_EQ(addrconf_stable_iid(&want, 0, idev), 0);
    EXPECT_TRUE(ipv6_addr_equal(&made[0]->addr, &want));
    // Another secret, another identifier.
    idev->conf.stable_secret.secret = a6("2001:db8:5ec::7e8");
    receive(option("2001:db8:2::", 64, LA, 3000, 1800));
    ASSERT_EQ(globals().size(), 2u);
    EXPECT_NE(memcmp(globals()[0]->addr.s6_addr + 8, globals()[1]->addr.s6_addr + 8, 8), 0);
}

TEST_F(RaPrefix, LaterOptionsLowerTheValidLifetimeOnlyToTwoHours)
{
    const struct {
        const char* name;
        u32 first_valid;
        u32 elapsed;   // seconds before the second option
        u32 received;  // its valid lifetime
        u32 preferred; // and its preferred one
        u32 valid;     // what the address keeps
    } cases[] = {
        {"one hour left, 60 received", 7200, 3600, 60, 30, 3600},
        {"three hours left, 60 received", 4 * 3600, 3600, 60, 30, 7200},
        {"a longer lifetime is taken", 3000, 100, 9000, 30, 9000},
        {"zero received with an hour left", 7200, 3600, 0, 0, 3600},
    };
    for (const auto& c : cases) {
        receive(option("2001:db8:1::", 64, PREFIX_OPT_AUTONOMOUS, c.first_valid, 60));
        inet6_ifaddr* ifa = find(eui64("2001:db8:1::"));
        ASSERT_NE(ifa, nullptr) << c.name;
        jiffies += c.elapsed * HZ;
        receive(option("2001:db8:1::", 64, PREFIX_OPT_AUTONOMOUS, c.received, c.preferred));
        EXPECT_EQ(ifa->valid_lifetime, c.valid) << c.name;
        EXPECT_EQ(ifa->preferred_lifetime, c.preferred) << c.name;
        EXPECT_EQ(ifa->updated, jiffies) << c.name;
        remove_addresses();
    }
}

TEST_F(RaPrefix, IgnoredOptionsAndOptionsWithoutAnAddress)
{
    unsigned long expires;
    // Preferred above valid: nothing at all.
    receive(option("2001:db8:1::", 64, LA, 300, 600));
    EXPECT_TRUE(globals().empty());
    EXPECT_FALSE(prefix_route("2001:db8:1::", &expires));
    EXPECT_EQ(prefix_messages(), 0u);
    // Short, link-local and multicast prefixes: ignored.
    receive(option("2001:db8:1::", 64, LA, 300, 60), 31);
    receive(option("fe80::", 64, LA, 300, 60));
    receive(option("ff02::", 64, LA, 300, 60));
    EXPECT_TRUE(globals().empty());
    EXPECT_EQ(prefix_messages(), 0u);
    // A /48 is on-link but gives no address and no message.
    receive(option("2001:db8:3::", 48, LA, 300, 60));
    EXPECT_TRUE(prefix_route("2001:db8:3::", &expires, 48));
    EXPECT_TRUE(globals().empty());
    EXPECT_EQ(prefix_messages(), 0u);
    // Valid 0 for a prefix without an address: no address, but the message.
    receive(option("2001:db8:4::", 64, LA, 0, 0));
    EXPECT_TRUE(globals().empty());
    EXPECT_FALSE(prefix_route("2001:db8:4::", &expires));
    EXPECT_EQ(prefix_messages(), 1u);
    // Without autoconf the /48 is announced.
    idev->conf.autoconf = 0;
    receive(option("2001:db8:3::", 48, LA, 300, 60));
    EXPECT_EQ(prefix_messages(), 1u);
    receive(option("2001:db8:5::", 64, LA, 300, 60));
    EXPECT_TRUE(globals().empty());
    EXPECT_EQ(prefix_messages(), 1u);
}

TEST_F(RaPrefix, MaxAddressesStopsStatelessAddresses)
{
    const in6_addr ll = a6("fe80::1");
    ASSERT_EQ(addrconf_add_linklocal(idev, &ll, 0), 0);
    idev->conf.max_addresses = 2;
    receive(option("2001:db8:1::", 64, LA, 3000, 1800));
    receive(option("2001:db8:2::", 64, LA, 3000, 1800));
    ASSERT_EQ(globals().size(), 1u);
    EXPECT_NE(find(eui64("2001:db8:1::")), nullptr);
    // The refusal is silent: the route and the message of the second prefix still came.
    unsigned long expires;
    EXPECT_TRUE(prefix_route("2001:db8:2::", &expires));
    EXPECT_EQ(prefix_messages(), 1u);
    // Refreshing the address that is there still works at the limit.
    receive(option("2001:db8:1::", 64, LA, 9000, 1800));
    EXPECT_EQ(find(eui64("2001:db8:1::"))->valid_lifetime, 9000u);
}

class RaTemporary : public RaPrefix {
protected:
    void SetUp() override
    {
        RaPrefix::SetUp();
        if (HasFatalFailure())
            return;
        idev->conf.use_tempaddr = 2;
        idev->conf.temp_valid_lft = 3000;
        idev->conf.temp_prefered_lft = 1000;
        idev->conf.max_desync_factor = 100;
    }
    std::vector<inet6_ifaddr*> temporaries()
    {
        std::vector<inet6_ifaddr*> out;
        for (inet6_ifaddr* ifa : globals())
            if (ifa->flags & IFA6_F_TEMPORARY)
                out.push_back(ifa);
        return out;
    }
};

TEST_F(RaTemporary, TemporaryAddressBoundedByItsSettings)
{
    receive(option("2001:db8:1::", 64, LA, 86400, 14400));
    inet6_ifaddr* pub = find(eui64("2001:db8:1::"));
    ASSERT_NE(pub, nullptr);
    std::vector<inet6_ifaddr*> temps = temporaries();
    ASSERT_EQ(temps.size(), 1u);
    inet6_ifaddr* t = temps[0];
    EXPECT_EQ(t->public_parent, pub);
    EXPECT_EQ(memcmp(t->addr.s6_addr, pub->addr.s6_addr, 8), 0);
    EXPECT_NE(memcmp(t->addr.s6_addr + 8, pub->addr.s6_addr + 8, 8), 0);
    EXPECT_EQ(t->prefix_length, 64u);
    EXPECT_EQ(t->valid_lifetime, 3000u);
    EXPECT_LT(idev->desync, 100u);
    EXPECT_EQ(t->preferred_lifetime, 1000u - idev->desync);

    // A later option refreshes it, lowered by its age, and makes no other.
    jiffies += 200 * HZ;
    receive(option("2001:db8:1::", 64, LA, 86400, 14400));
    temps = temporaries();
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(temps[0], t);
    EXPECT_EQ(t->valid_lifetime, 3000u - 200);
    EXPECT_EQ(t->preferred_lifetime, 1000u - idev->desync - 200);
    EXPECT_EQ(t->updated, jiffies);

    // A public address shorter-lived than the settings bounds the temporary one.
    receive(option("2001:db8:2::", 64, LA, 900, 400));
    inet6_ifaddr* pub2 = find(eui64("2001:db8:2::"));
    ASSERT_NE(pub2, nullptr);
    inet6_ifaddr* t2 = nullptr;
    for (inet6_ifaddr* x : temporaries())
        if (x->public_parent == pub2)
            t2 = x;
    ASSERT_NE(t2, nullptr);
    EXPECT_EQ(t2->valid_lifetime, 900u);
    EXPECT_EQ(t2->preferred_lifetime, 400u);
}

TEST_F(RaTemporary, SuccessorMadeAheadOfDeprecation)
{
    receive(option("2001:db8:1::", 64, LA, 86400, 14400));
    ASSERT_EQ(temporaries().size(), 1u);
    inet6_ifaddr* first = temporaries()[0];
    // DAD is off on this device: its work makes the address usable at once.
    workqueue_host_run_pending();
    EXPECT_FALSE(first->flags & IFA6_F_TENTATIVE);
    const u32 advance = addrconf_temp_regen_advance(idev->conf.regen_max_retry, idev->conf.dad_transmits, HZ);
    ASSERT_GT(advance, 0u);
    const u32 preferred = first->preferred_lifetime;
    // Just before the regeneration point: nothing new.
    jiffies = first->updated + (preferred - advance - 1) * HZ;
    check_lifetimes();
    EXPECT_EQ(temporaries().size(), 1u);
    // At it: a successor with another identifier, while the first one is still preferred.
    jiffies = first->updated + (preferred - advance) * HZ;
    check_lifetimes();
    std::vector<inet6_ifaddr*> temps = temporaries();
    ASSERT_EQ(temps.size(), 2u);
    inet6_ifaddr* next = temps[0] == first ? temps[1] : temps[0];
    EXPECT_FALSE(first->flags & IFA6_F_DEPRECATED);
    EXPECT_NE(memcmp(next->addr.s6_addr + 8, first->addr.s6_addr + 8, 8), 0);
    EXPECT_EQ(next->public_parent, first->public_parent);
    EXPECT_GT(next->preferred_lifetime, preferred);
    // Another run makes no third one.
    check_lifetimes();
    EXPECT_EQ(temporaries().size(), 2u);
    // The first one is deprecated when its preferred lifetime ends.
    jiffies = first->updated + preferred * HZ;
    check_lifetimes();
    EXPECT_TRUE(first->flags & IFA6_F_DEPRECATED);
    EXPECT_FALSE(next->flags & IFA6_F_DEPRECATED);
}

TEST_F(RaTemporary, DisabledAndExhaustedRetries)
{
    idev->conf.use_tempaddr = 0;
    receive(option("2001:db8:1::", 64, LA, 86400, 14400));
    EXPECT_TRUE(temporaries().empty());
    // Too short a preferred lifetime for a temporary address: none.
    idev->conf.use_tempaddr = 2;
    receive(option("2001:db8:2::", 64, LA, 86400, 3));
    EXPECT_TRUE(temporaries().empty());
    // Past regen_max_retry attempts, temporaries are switched off for the device.
    inet6_ifaddr* pub = find(eui64("2001:db8:1::"));
    ASSERT_NE(pub, nullptr);
    pub->temp_regen_count = u32(idev->conf.regen_max_retry);
    EXPECT_EQ(ipv6_create_tempaddr(pub, nullptr, false), -1);
    EXPECT_EQ(idev->conf.use_tempaddr, -1);
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(RaPrefix, LifetimeCheckDeprecatesThenRemoves)
{
    const unsigned long t0 = jiffies;
    receive(option("2001:db8:1::", 64, LA, 20, 10));
    const in6_addr a = eui64("2001:db8:1::");
    inet6_ifaddr* ifa = find(a);
    ASSERT_NE(ifa, nullptr);
    // The check the update asked for runs on the work queue.
    workqueue_host_run_pending();
    EXPECT_FALSE(ifa->flags & IFA6_F_DEPRECATED);
    jiffies = t0 + 9 * HZ;
    check_lifetimes();
    EXPECT_FALSE(ifa->flags & IFA6_F_DEPRECATED);
    jiffies = t0 + 10 * HZ;
    check_lifetimes();
    EXPECT_TRUE(ifa->flags & IFA6_F_DEPRECATED);
    // A fresh option takes the deprecation back.
    receive(option("2001:db8:1::", 64, LA, 20, 10));
    EXPECT_FALSE(ifa->flags & IFA6_F_DEPRECATED);
    const unsigned long t1 = jiffies;
    jiffies = t1 + 20 * HZ;
    check_lifetimes();
    EXPECT_EQ(find(a), nullptr);
    // The prefix route ended with the lifetime: a lookup of the route tables' collector finds
    // it expired.
    unsigned long expires = 0;
    if (prefix_route("2001:db8:1::", &expires))
        EXPECT_FALSE(time_after(expires, jiffies));
}

// The IPv6 block of a link request: a token is refused where no router solicitation could go
// out, keeps only its interface half, and takes away the addresses the old token made.
class LinkToken : public RaPrefix {
protected:
    void SetUp() override
    {
        RaPrefix::SetUp();
        if (HasFatalFailure())
            return;
        timer_setup(&idev->rs_retry_timer, addrconf_rs_tick, 0);
        idev->conf.accept_ra = 1;
        idev->conf.router_solicitations = 3;
        idev->conf.addr_gen_mode = IPV6_ADDR_GEN_MODE_EUI64;
    }
    void TearDown() override
    {
        if (idev && del_timer(&idev->rs_retry_timer))
            inet6_dev_drop_ref(idev);
        RaPrefix::TearDown();
    }
    int set(const in6_addr* token, int mode)
    {
        const std::vector<u8> b = link_block(token, mode);
        rtnl_lock();
        const int err = addrconf_set_link_af(dev, reinterpret_cast<const nla_header*>(b.data()));
        rtnl_unlock();
        return err;
    }
};

TEST_F(LinkToken, RefusedWhereNoSolicitationCouldGo)
{
    const in6_addr token = a6("::1:2:3:4");
    const struct {
        const char* name;
        u32 dev_flags;
        s32 accept_ra;
        s32 forwarding;
        s32 solicitations;
    } cases[] = {
        {"loopback", IFACE_LOOPBACK, 1, 0, 3},
        {"no-ARP", IFACE_NOARP, 1, 0, 3},
        {"advertisements refused", 0, 0, 0, 3},
        {"forwarding with accept_ra 1", 0, 1, 1, 3},
        {"no solicitations", 0, 1, 0, 0},
    };
    const u32 flags = dev->flags;
    for (const auto& c : cases) {
        dev->flags = flags | c.dev_flags;
        idev->conf.accept_ra = c.accept_ra;
        idev->conf.forwarding = c.forwarding;
        idev->conf.router_solicitations = c.solicitations;
        EXPECT_EQ(set(&token, IPV6_ADDR_GEN_MODE_RANDOM), -EINVAL) << c.name;
        EXPECT_TRUE(ipv6_addr_any(&idev->token)) << c.name;
        EXPECT_EQ(idev->conf.addr_gen_mode, IPV6_ADDR_GEN_MODE_EUI64) << c.name << ": the mode waits for the token";
    }
    dev->flags = flags;
    idev->conf.forwarding = 0;
    // Forwarding takes advertisements with accept_ra 2.
    idev->conf.accept_ra = 2;
    idev->conf.forwarding = 1;
    idev->conf.router_solicitations = 3;
    EXPECT_EQ(set(&token, IPV6_ADDR_GEN_MODE_RANDOM), 0);
    EXPECT_EQ(idev->conf.addr_gen_mode, IPV6_ADDR_GEN_MODE_RANDOM);
    idev->conf.forwarding = 0;
}

TEST_F(LinkToken, RecordAndParseErrors)
{
    const in6_addr token = a6("::1");
    inet6_dev* saved = idev;
    rtnl_lock();
    dev->ip6_state = nullptr;
    rtnl_unlock();
    EXPECT_EQ(set(&token, -1), -EAFNOSUPPORT);
    rtnl_lock();
    dev->ip6_state = saved;
    rtnl_unlock();
    // A token shorter than an address does not parse.
    std::vector<u8> b = link_block(&token, -1);
    const nla_header inner{8, IPV6_LINK_ATTR_TOKEN};
    const nla_header outer{12, 10};
    memcpy(b.data(), &outer, 4);
    memcpy(b.data() + 4, &inner, 4);
    rtnl_lock();
    EXPECT_EQ(addrconf_set_link_af(dev, reinterpret_cast<const nla_header*>(b.data())), -EINVAL);
    rtnl_unlock();
    EXPECT_TRUE(ipv6_addr_any(&idev->token));
    // The mode alone is stored.
    EXPECT_EQ(set(nullptr, IPV6_ADDR_GEN_MODE_NONE), 0);
    EXPECT_EQ(idev->conf.addr_gen_mode, IPV6_ADDR_GEN_MODE_NONE);
}

TEST_F(LinkToken, NewTokenDropsTheOldTokensAddresses)
{
    receive(option("2001:db8:1::", 64, LA, 3000, 1800));
    const in6_addr hw = eui64("2001:db8:1::");
    ASSERT_NE(find(hw), nullptr);
    // Only the interface half of the token is kept.
    const in6_addr token = a6("ffff:ffff:ffff:ffff:0:0:0:42");
    ASSERT_EQ(set(&token, -1), 0);
    const in6_addr kept = a6("::42");
    EXPECT_TRUE(ipv6_addr_equal(&idev->token, &kept));
    // Not ready: no solicitation.
    EXPECT_FALSE(timer_pending(&idev->rs_retry_timer));
    receive(option("2001:db8:2::", 64, LA, 3000, 1800));
    inet6_ifaddr* from_token = find(a6("2001:db8:2::42"));
    ASSERT_NE(from_token, nullptr);
    EXPECT_TRUE(from_token->from_token);

    const in6_addr other = a6("::43");
    ASSERT_EQ(set(&other, -1), 0);
    workqueue_host_run_pending();
    EXPECT_EQ(find(a6("2001:db8:2::42")), nullptr) << "made from the old token";
    EXPECT_NE(find(hw), nullptr) << "made from the hardware address";
    EXPECT_TRUE(ipv6_addr_equal(&idev->token, &other));
}

TEST_F(LinkToken, ReadyDeviceSolicitsAtOnce)
{
    // A usable link-local address on a ready device.
    const in6_addr ll = a6("fe80::1");
    const ifa6_user_request req = {
        .pfx = &ll,
        .plen = 64,
        .peer_pfx = nullptr,
        .rt_priority = 0,
        .ifa_flags = IFA6_F_PERMANENT | IFA6_F_NODAD,
        .preferred_lft = INFINITY_LIFE_TIME,
        .valid_lft = INFINITY_LIFE_TIME,
    };
    const s32 rs = idev->conf.router_solicitations;
    idev->conf.router_solicitations = 0;  // none from the address's own DAD completion
    rtnl_lock();
    ASSERT_EQ(addrconf_user_add(netdev_namespace(dev), dev->ifindex, &req, nullptr), 0);
    rtnl_unlock();
    workqueue_host_run_pending();
    idev->conf.router_solicitations = rs;
    idev->state_flags |= IF_READY;
    ASSERT_FALSE(timer_pending(&idev->rs_retry_timer));

    const in6_addr zero{};
    ASSERT_EQ(set(&zero, -1), 0);
    EXPECT_FALSE(timer_pending(&idev->rs_retry_timer)) << "clearing the token solicits nothing";

    const in6_addr token = a6("::7");
    ASSERT_EQ(set(&token, -1), 0);
    EXPECT_TRUE(timer_pending(&idev->rs_retry_timer));
    EXPECT_EQ(idev->rs_sent_count, 1);
    EXPECT_TRUE(idev->state_flags & IF_RS_SENT);
    idev->state_flags &= ~IF_READY;
}

// Source selection reads the address labels: their tables come with address configuration's
// message half, which this suite starts as the address-request suites do.
struct MessagesStart : AddrconfTest {
    static void start() { SetUpTestSuite(); }
};

class RaRouteAnswer : public RaPrefix {
protected:
    static void SetUpTestSuite()
    {
        RaPrefix::SetUpTestSuite();
        MessagesStart::start();
    }
    // The answer's route record holds the device record until the entry that cached it is
    // freed and then the record itself, a grace period each: both pass before the base
    // frees the device record.
    void TearDown() override
    {
        remove_addresses();
        rtnl_lock();
        fib6_device_down(dev, NETDEV_UNREGISTER);
        rtnl_unlock();
        for (int i = 0; i < 2; i++) {
            rcu_barrier();
            workqueue_host_run_pending();
        }
        RaPrefix::TearDown();
    }
};

// A route question over netlink is answered with the route the stack would use and the source
// it would send from: here the address the advertisement made, through its prefix route.
TEST_F(RaRouteAnswer, NamesTheAdvertisedAddressAsSource)
{
    receive(option("2001:db8:1::", 64, LA, 3000, 1800));
    const in6_addr want = eui64("2001:db8:1::");
    ASSERT_NE(find(want), nullptr);
    // Duplicate address detection is off: its work makes the address usable at once.
    workqueue_host_run_pending();
    ASSERT_FALSE(find(want)->flags & IFA6_F_TENTATIVE);
    rt_route_header rtm{};
    rtm.family = AF_INET6;
    rtnltest::request q(RTM_GETROUTE, 0, &rtm, sizeof(rtm));
    const in6_addr d = a6("2001:db8:1::9");
    q.attr(RTA_DST, &d, 16);
    ASSERT_GE(s().send(q.done()), 0);
    std::vector<rtnltest::reply> msgs = s().drain();
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].hdr.msg_type, RTM_NEWROUTE) << "error " << msgs[0].error();
    auto attrs = rtnltest::reply::attrs_in(msgs[0].payload.data() + sizeof(rt_route_header),
                                           msgs[0].payload.size() - sizeof(rt_route_header));
    ASSERT_EQ(attrs.count(RTA_DST), 1u);
    EXPECT_EQ(memcmp(attrs[RTA_DST].data(), &d, 16), 0);
    EXPECT_EQ(msgs[0].payload[0 + 1], 128u) << "the destination asked about, as a host";
    ASSERT_EQ(attrs.count(RTA_PREFSRC), 1u) << "the source is named";
    ASSERT_EQ(attrs[RTA_PREFSRC].size(), 16u);
    EXPECT_EQ(memcmp(attrs[RTA_PREFSRC].data(), &want, 16), 0);
    ASSERT_EQ(attrs.count(RTA_OIF), 1u);
    EXPECT_EQ(rtnltest::reply::word(attrs[RTA_OIF]), u32(dev->ifindex));
}

}  // namespace
}  // namespace varnu::v6addrtest

namespace varnu::v6addrtest {
namespace {

// Whole advertisements through neighbour-discovery receive: the router's lifetime gives a
// default route through its link-local address, and the prefix option reaches the prefix
// handler.
class RaReceive : public RaPrefix {
protected:
    const in6_addr router = a6("fe80::5:1");

    // An advertisement from `router` to all nodes with the given router lifetime, the
    // router's link-layer option and one prefix option, as ICMPv6 receive hands it over.
    skbuff* advertisement(u16 lifetime, const prefix_info_option& p)
    {
        return advertisement(lifetime, p, {1, 1, 2, 0, 0, 0, 0, 0x0b}, {});
    }
    // The same with `before` between the fixed part and the prefix option and `after` it.
    skbuff* advertisement(u16 lifetime, const prefix_info_option& p, const std::vector<u8>& before,
                          const std::vector<u8>& after, u8 flags = 0, u8 hop_limit = 255)
    {
        std::vector<u8> m = {134, 0, 0, 0, 64, flags, u8(lifetime >> 8), u8(lifetime), 0, 0, 0, 0, 0, 0, 0, 0};
        m.insert(m.end(), before.begin(), before.end());
        const u8* pb = reinterpret_cast<const u8*>(&p);
        m.insert(m.end(), pb, pb + sizeof(p));
        m.insert(m.end(), after.begin(), after.end());
        const in6_addr all_nodes = a6("ff02::1");
        skbuff* skb = alloc_skb(64 + IPV6_HDR_LEN + unsigned(m.size()), GFP_KERNEL);
        skb_reserve_room(skb, 64);
        skb_reset_network_header(skb);
        auto* h = reinterpret_cast<ipv6_hdr*>(skb_put(skb, IPV6_HDR_LEN));
        memset(h, 0, IPV6_HDR_LEN);
        h->ver_tc_flow = cpu_to_be32(0x60000000);
        h->payload_len = cpu_to_be16(u16(m.size()));
        h->nexthdr = IPPROTO_ICMPV6;
        h->hop_limit = hop_limit;
        h->saddr = router;
        h->daddr = all_nodes;
        skb_pull(skb, IPV6_HDR_LEN);
        skb_reset_transport_header(skb);
        memcpy(skb_put(skb, unsigned(m.size())), m.data(), m.size());
        skb_pull(skb, 8);
        skb->dev = dev;
        return skb;
    }
    void deliver(skbuff* skb)
    {
        EXPECT_EQ(ndisc_receive(skb), 0);
        kfree_skb(skb);
    }
    // The default route through the router: its expiry, or nullopt when there is none.
    std::optional<unsigned long> default_route()
    {
        fib6_info* rt = fib6_default_router_find(&init_net, &router, dev);
        if (!rt)
            return std::nullopt;
        const unsigned long e = rt->expires;
        fib6_info_release(rt);
        return e;
    }
};

TEST_F(RaReceive, RouterLifetimeGivesADefaultRouteAndThePrefixAnAddress)
{
    const unsigned long t0 = jiffies;
    deliver(advertisement(30, option("2001:db8:1::", 64, LA, 3000, 1800)));
    ASSERT_TRUE(default_route().has_value()) << "no default route through a router first heard";
    EXPECT_EQ(*default_route(), t0 + 30ul * HZ);
    EXPECT_NE(find(eui64("2001:db8:1::")), nullptr);
    unsigned long expires;
    EXPECT_TRUE(prefix_route("2001:db8:1::", &expires));
    // An address off the link goes through the router, one on the prefix straight to it.
    for (const char* to : {"2001:db8:99::1", "2001:db8:1::77"}) {
        SCOPED_TRACE(to);
        ipv6_flow fl6{};
        const in6_addr target = a6(to);
        memcpy(fl6.daddr, &target, 16);
        fib6_lookup_result res{};
        rcu_read_lock();
        EXPECT_EQ(fib6_policy_lookup_result(&init_net, 0, &fl6, &res, 0), 0);
        ASSERT_NE(res.f6i, nullptr);
        ASSERT_NE(res.nh, nullptr);
        const bool off_link = to[10] == '9';
        EXPECT_EQ(res.nh->nh_common.dev, dev);
        EXPECT_EQ(bool(res.f6i->fib6_flags & RTF_DEFAULT), off_link);
        if (off_link)
            EXPECT_EQ(memcmp(res.nh->nh_common.gw.ipv6, &router, 16), 0);
        rcu_read_unlock();
    }
    // A later advertisement moves the expiry; lifetime 0 takes the route away.
    jiffies += 10 * HZ;
    deliver(advertisement(60, option("2001:db8:1::", 64, LA, 3000, 1800)));
    EXPECT_EQ(default_route(), std::optional<unsigned long>(jiffies + 60ul * HZ));
    deliver(advertisement(0, option("2001:db8:1::", 64, LA, 3000, 1800)));
    EXPECT_FALSE(default_route().has_value());
    // Without accept_ra_pinfo the prefix is left alone.
    idev->conf.accept_ra_pinfo = 0;
    deliver(advertisement(30, option("2001:db8:2::", 64, LA, 3000, 1800)));
    EXPECT_EQ(find(eui64("2001:db8:2::")), nullptr);
    EXPECT_FALSE(prefix_route("2001:db8:2::", &expires));
}

// Advertisements as one writes them by hand or a router daemon sends them: a valid /64 with
// the on-link and autonomous flags makes its address whatever else the message holds or
// lacks (no link-layer option, a router lifetime of 0, options this host does not know, the
// router-preference and home-agent bits); one that fails the checks every message passes
// makes nothing.
TEST_F(RaReceive, HandMadeAdvertisementsWithAValidPrefixAreApplied)
{
    const std::vector<u8> sllao = {1, 1, 2, 0, 0, 0, 0, 0x0b};
    // A route-information option (::/0, high preference, 1800 s) and a DNS-server option.
    const std::vector<u8> route_info = {24, 1, 0, 0x08, 0, 0, 0x07, 0x08};
    std::vector<u8> rdnss = {25, 3, 0, 0, 0, 0, 0x07, 0x08};
    const in6_addr server = a6("2001:db8:53::1");
    rdnss.insert(rdnss.end(), server.s6_addr, server.s6_addr + 16);
    struct {
        const char* name;
        u16 lifetime;
        std::vector<u8> before, after;
        u8 flags, hop_limit;
        bool applied;
    } cases[] = {
        {"with the link-layer option", 1800, sllao, {}, 0, 255, true},
        {"without it", 1800, {}, {}, 0, 255, true},
        {"router lifetime 0", 0, {}, {}, 0, 255, true},
        {"route information and DNS options", 1800, route_info, rdnss, 0, 255, true},
        {"high preference, home agent, managed", 1800, sllao, {}, 0x80 | 0x20 | 0x08, 255, true},
        {"hop limit 64", 1800, sllao, {}, 0, 64, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char prefix[32];
        snprintf(prefix, sizeof(prefix), "2001:db8:%x::", 0x40 + n++);
        deliver(advertisement(c.lifetime, option(prefix, 64, LA, 86400, 14400), c.before, c.after, c.flags, c.hop_limit));
        EXPECT_EQ(find(eui64(prefix)) != nullptr, c.applied);
        unsigned long expires;
        EXPECT_EQ(prefix_route(prefix, &expires), c.applied);
        EXPECT_EQ(default_route().has_value(), c.applied && c.lifetime != 0);
        deliver(advertisement(0, option(prefix, 64, LA, 86400, 14400)));  // no default route for the next
    }
}

}  // namespace
}  // namespace varnu::v6addrtest
