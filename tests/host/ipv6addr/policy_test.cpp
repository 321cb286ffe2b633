// The decisions of address configuration over hand-made records: router advertisements taken
// or not, DAD skipped or armed, the only usable link-local address, the identifier of a
// stateless address, what survives a device going down, and subnet-router anycast addresses.
#include <gtest/gtest.h>

#include <net/addrconf.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/inet_utils.h>
#include <varnu/jiffies.h>

#include <deque>
#include <string>

namespace varnu::v6addrtest {

namespace {

// Calls address configuration's decision functions directly on a device, a device record and
// addresses held in memory. AddrPolicy ties these together and puts a settings record of its own
// into init_net, which the whole test program shares, so it must be put back after each case. A
// case sets flags and settings, asks for the decision and compares the answer. RsTimer extends
// this with the real timer: it arms it, moves jiffies forward by hand, runs the timer wheel, and
// reads the reference count and the solicitation count to see how the run ended.
in6_addr a6(const char* text)
{
    in6_addr a{};
    // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value. A
    // typo in an address therefore fails the case but does not stop it.
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// One Ethernet device with an IPv6 record; the namespace's "all" record is the case's own.
class AddrPolicy : public ::testing::Test {
protected:
    net_device dev{};
    u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    inet6_dev idev{};
    ipv6_dev_settings all{};
    ipv6_dev_settings* saved_all = nullptr;
    // A deque because emplace_back leaves existing elements where they are. The device's list and
    // the pointers add() returns point into it, and a growing vector would leave them dangling.
    std::deque<inet6_ifaddr> records;

    void SetUp() override
    {
        dev.type = HWTYPE_ETHER;
        dev.addr_len = 6;
        dev.dev_addr = mac;
        memcpy(dev.permanent_addr, mac, 6);
        dev.namespace_ = &init_net;
        idev.net_dev = &dev;
        list_init(&idev.addresses);
        spin_lock_init(&idev.lock);
        saved_all = init_net.ipv6.conf_all;
        // `all` starts zeroed for each case and dies with the fixture, so init_net must not keep
        // pointing at it after TearDown.
        init_net.ipv6.conf_all = &all;
    }
    void TearDown() override { init_net.ipv6.conf_all = saved_all; }

    // Appended in list order (the cases give them from larger to smaller scope).
    inet6_ifaddr* add(const char* addr, u32 flags, unsigned plen = 64)
    {
        inet6_ifaddr& ifa = records.emplace_back();
        ifa.addr = a6(addr);
        ifa.prefix_length = plen;
        ifa.flags = flags;
        // Derived from the address, so a case cannot give a scope that contradicts it: fe80::1
        // gets link scope from its text alone.
        ifa.scope = u16(ipv6_addr_type(&ifa.addr) & IPV6_ADDR_SCOPE_MASK);
        ifa.owner = &idev;
        list_push_back(&ifa.dev_link, &idev.addresses);
        return &ifa;
    }
};

TEST_F(AddrPolicy, RouterAdvertisementsTakenByHostsAndByRoutersOnlyWhenAsked)
{
    // With forwarding 0 both 1 and 2 accept; with forwarding 1 only 2 does. The value 1 is thus
    // the one whose meaning depends on forwarding.
    const struct {
        s32 forwarding, accept_ra;
        bool taken;
    } cases[] = {{0, 1, true}, {0, 2, true}, {0, 0, false}, {1, 1, false}, {1, 2, true}, {1, 0, false}};
    for (const auto& c : cases) {
        idev.conf.forwarding = c.forwarding;
        idev.conf.accept_ra = c.accept_ra;
        EXPECT_EQ(addrconf_accepts_ra(&idev), c.taken) << c.forwarding << " " << c.accept_ra;
    }
}

TEST_F(AddrPolicy, DadSkippedOrArmed)
{
    // Either switch is enough to enable probing, so 0/1 and 1/0 both probe. The last four rows
    // keep both switches at 1, which leaves the device or address flag as the only possible cause
    // of the skip.
    const struct {
        const char* name;
        u32 dev_flags;
        s32 all_dad, dev_dad;
        u32 flags;
        bool skipped;
    } cases[] = {
        {"probed", 0, 0, 1, IFA6_F_TENTATIVE, false},
        {"all alone enables", 0, 1, 0, IFA6_F_TENTATIVE, false},
        {"both off", 0, 0, 0, IFA6_F_TENTATIVE, true},
        {"loopback device", IFACE_LOOPBACK, 1, 1, IFA6_F_TENTATIVE, true},
        {"no-arp device", IFACE_NOARP, 1, 1, IFA6_F_TENTATIVE, true},
        {"not tentative", 0, 1, 1, 0, true},
        {"no-DAD", 0, 1, 1, IFA6_F_TENTATIVE | IFA6_F_NODAD, true},
    };
    for (const auto& c : cases) {
        dev.flags = c.dev_flags;
        all.accept_dad = c.all_dad;
        idev.conf.accept_dad = c.dev_dad;
        EXPECT_EQ(addrconf_dad_skipped(&idev, c.flags), c.skipped) << c.name;
    }

    idev.conf.router_solicitation_delay = HZ;
    // The bound is exclusive, and repeated calls are checked because one value below HZ could be
    // luck.
    for (int i = 0; i < 100; i++)
        EXPECT_LT(addrconf_dad_delay(&idev, IFA6_F_TENTATIVE), static_cast<unsigned long>(HZ));
    // The solicitation delay is still HZ here, so the zero comes from the optimistic flag alone.
    EXPECT_EQ(addrconf_dad_delay(&idev, IFA6_F_TENTATIVE | IFA6_F_OPTIMISTIC), 0ul);
    idev.conf.router_solicitation_delay = 0;
    EXPECT_EQ(addrconf_dad_delay(&idev, IFA6_F_TENTATIVE), 0ul);

    // Zero means no nonce, which is why the enabled case below must not produce it. Setting the
    // "all" switch is enough; the device's own stays 0.
    EXPECT_EQ(addrconf_dad_nonce(&idev), 0u);
    all.enhanced_dad = 1;
    for (int i = 0; i < 50; i++) {
        const u64 nonce = addrconf_dad_nonce(&idev);
        // Looking at the bytes in memory order keeps the check independent of the host's byte
        // order.
        const u8* b = reinterpret_cast<const u8*>(&nonce);
        EXPECT_NE(nonce, 0u);
        EXPECT_EQ(b[6] | b[7], 0) << "only six bytes carry the nonce";
    }
}

TEST_F(AddrPolicy, OnlyUsableLinkLocalAddress)
{
    add("2001:db8::1", IFA6_F_PERMANENT);
    inet6_ifaddr* first = add("fe80::1", IFA6_F_PERMANENT);
    EXPECT_TRUE(addrconf_only_usable_linklocal(&idev, first));
    EXPECT_FALSE(addrconf_only_usable_linklocal(&idev, &records[0])) << "not link scope";

    // From here `first` stays unchanged and only the flags of `second` vary. Each of the first
    // three settings disqualifies it for one reason; the last makes it usable, so `first` is no
    // longer the only one.
    inet6_ifaddr* second = add("fe80::2", IFA6_F_PERMANENT | IFA6_F_TENTATIVE);
    EXPECT_TRUE(addrconf_only_usable_linklocal(&idev, first)) << "a tentative one does not count";
    second->flags = IFA6_F_PERMANENT | IFA6_F_DADFAILED;
    EXPECT_TRUE(addrconf_only_usable_linklocal(&idev, first)) << "a failed one does not count";
    second->flags = 0;
    EXPECT_TRUE(addrconf_only_usable_linklocal(&idev, first)) << "a non-permanent one does not count";
    second->flags = IFA6_F_PERMANENT;
    EXPECT_FALSE(addrconf_only_usable_linklocal(&idev, first));
}

std::string iid_of(const in6_addr& a)
{
    // Eight bytes give 16 digits and a terminator, 17 characters in all.
    char b[24];
    std::snprintf(b, sizeof(b), "%02x%02x%02x%02x%02x%02x%02x%02x", a.s6_addr[8], a.s6_addr[9], a.s6_addr[10],
                  a.s6_addr[11], a.s6_addr[12], a.s6_addr[13], a.s6_addr[14], a.s6_addr[15]);
    return b;
}

TEST_F(AddrPolicy, StatelessAddressIdentifierInOrderOfPreference)
{
    const in6_addr prefix = a6("2001:db8:1::");
    prefix_address out;

    ASSERT_EQ(addrconf_prefix_address(&idev, &prefix, &out), 0);
    // EUI-64 from 00:11:22:33:44:55: ff:fe goes in the middle, and the universal/local bit 0x02 of
    // the first byte is flipped, turning 00 into 02.
    EXPECT_EQ(iid_of(out.addr), "021122fffe334455");
    EXPECT_EQ(memcmp(out.addr.s6_addr, prefix.s6_addr, 8), 0);
    EXPECT_TRUE(out.from_device);
    EXPECT_EQ(out.flags, 0u);

    // Stable privacy with a secret on the device.
    idev.conf.addr_gen_mode = IPV6_ADDR_GEN_MODE_STABLE_PRIVACY;
    idev.conf.stable_secret.initialized = true;
    idev.conf.stable_secret.secret.s6_addr[0] = 1;
    ASSERT_EQ(addrconf_prefix_address(&idev, &prefix, &out), 0);
    EXPECT_EQ(out.flags, IFA6_F_STABLE_PRIVACY);
    EXPECT_FALSE(out.from_device);
    // The prefix is filled in first because addrconf_stable_iid gets no separate prefix argument:
    // it works on the address it is given.
    in6_addr want = prefix;
    ASSERT_EQ(addrconf_stable_iid(&want, 0, &idev), 0);
    EXPECT_EQ(iid_of(out.addr), iid_of(want));
    // Without a secret: the hardware identifier.
    idev.conf.stable_secret.initialized = false;
    // The mode is still stable privacy; only the missing secret causes the fallback.
    ASSERT_EQ(addrconf_prefix_address(&idev, &prefix, &out), 0);
    EXPECT_EQ(iid_of(out.addr), "021122fffe334455");

    // A token wins over everything.
    idev.token.s6_addr[15] = 0x99;
    ASSERT_EQ(addrconf_prefix_address(&idev, &prefix, &out), 0);
    EXPECT_EQ(iid_of(out.addr), "0000000000000099");
    EXPECT_TRUE(out.from_token);
    // An all-zero token counts as none. Left set, it would win again and hide the fallback tested
    // next.
    idev.token = in6_addr{};

    // No hardware identifier: the first link-local address that is not tentative.
    dev.addr_len = 4;
    // Four bytes are no Ethernet address, and the list is still empty, so there is no source left
    // for an identifier.
    EXPECT_EQ(addrconf_prefix_address(&idev, &prefix, &out), -1);
    // A decoy ahead of the right answer: taking the first address of any scope would give an
    // identifier ending in 0007 instead of aaaa.
    add("2001:db8:9::7", IFA6_F_PERMANENT);
    add("fe80::aaaa", IFA6_F_PERMANENT);
    add("fe80::bbbb", IFA6_F_PERMANENT | IFA6_F_TENTATIVE);
    ASSERT_EQ(addrconf_prefix_address(&idev, &prefix, &out), 0);
    EXPECT_EQ(iid_of(out.addr), "000000000000aaaa");
    EXPECT_TRUE(out.from_device);
}

TEST_F(AddrPolicy, WhatSurvivesTheDeviceGoingDown)
{
    // A 0 on one side leaves the choice to the other, so 0/1 and 1/0 both keep. A -1 in "all"
    // beats the device's 1, and disable_ipv6 beats both.
    const struct {
        const char* name;
        s32 all_keep, dev_keep, disable;
        bool keep;
    } cases[] = {
        {"device asks", 0, 1, 0, true},
        {"all overrides with -1", -1, 1, 0, false},
        {"all asks", 1, 0, 0, true},
        {"neither", 0, 0, 0, false},
        {"disabled IPv6", 1, 1, 1, false},
    };
    for (const auto& c : cases) {
        all.keep_addr_on_down = c.all_keep;
        idev.conf.keep_addr_on_down = c.dev_keep;
        idev.conf.disable_ipv6 = c.disable;
        EXPECT_EQ(addrconf_keeps_addresses(&idev), c.keep) << c.name;
    }
    inet6_ifaddr* global = add("2001:db8::1", IFA6_F_PERMANENT);
    inet6_ifaddr* slaac = add("2001:db8::2", 0);
    inet6_ifaddr* ll = add("fe80::1", IFA6_F_PERMANENT);
    inet6_ifaddr* lo = add("::1", IFA6_F_PERMANENT, 128);
    // Staying needs everything at once: the flag passed in, a permanent address, and a scope that
    // is neither link-local nor loopback. Each check below takes away one of these.
    EXPECT_TRUE(addrconf_address_stays_down(global, true));
    EXPECT_FALSE(addrconf_address_stays_down(global, false));
    EXPECT_FALSE(addrconf_address_stays_down(slaac, true));
    EXPECT_FALSE(addrconf_address_stays_down(ll, true));
    EXPECT_FALSE(addrconf_address_stays_down(lo, true));
}

TEST_F(AddrPolicy, SubnetRouterAnycast)
{
    in6_addr out;
    ASSERT_TRUE(addrconf_subnet_anycast_of(add("2001:db8:1::1234", 0, 64), &out));
    const in6_addr want = a6("2001:db8:1::");
    EXPECT_TRUE(ipv6_addr_equal(&out, &want));
    // A /126 leaves two host bits; clearing them turns 1237 into 1234.
    ASSERT_TRUE(addrconf_subnet_anycast_of(add("2001:db8:1::1237", 0, 126), &out));
    const in6_addr want126 = a6("2001:db8:1::1234");
    EXPECT_TRUE(ipv6_addr_equal(&out, &want126));
    // With one host bit or none, no address is set aside for the routers, so /127 and /128 are
    // refused.
    EXPECT_FALSE(addrconf_subnet_anycast_of(add("2001:db8:1::1", 0, 127), &out));
    EXPECT_FALSE(addrconf_subnet_anycast_of(add("2001:db8:1::2", 0, 128), &out));
    EXPECT_FALSE(addrconf_subnet_anycast_of(add("::5", 0, 64), &out)) << "the prefix is ::";
}

}  // namespace

}  // namespace varnu::v6addrtest

#include <host_hooks.h>
#include <varnu/bottom_half.h>
#include <varnu/timer.h>

namespace varnu::v6addrtest {

namespace {

// The router-solicitation timer's paths that end the solicitations: the timer's reference goes
// with the last run, and nothing is armed again. (Sending needs the booted family.)
class RsTimer : public AddrPolicy {
protected:
    void SetUp() override
    {
        AddrPolicy::SetUp();
        timer_wheel_boot_init();  // the wheel's clock at the case's jiffies, whatever ran before
        // This reference belongs to the fixture. The timer's release then is not the last one,
        // which matters because idev is a member and not an allocation.
        atomic_set(&idev.refs, 1);
        timer_setup(&idev.rs_retry_timer, addrconf_rs_tick, 0);
        idev.conf.accept_ra = 1;
        idev.conf.router_solicitations = 3;
        idev.state_flags = IF_READY;
        dev.ip6_state = &idev;
    }
    void TearDown() override
    {
        dev.ip6_state = nullptr;
        // After a failed expectation the timer may still be armed, and the wheel would keep a
        // pointer into a destroyed fixture.
        del_timer(&idev.rs_retry_timer);
        AddrPolicy::TearDown();
    }
    static void tick(unsigned n)
    {
        // One jiffy at a time, with a wheel run after each, so a timer expires at its own tick.
        // The softirq handler is called with bottom halves off, as it would be in softirq context.
        for (unsigned i = 0; i < n; i++) {
            jiffies++;
            local_bh_disable();
            timer_wheel_softirq(nullptr);
            local_bh_enable();
        }
    }
};

TEST_F(RsTimer, ArmingTakesOneReferenceWhileArmed)
{
    addrconf_rs_arm(&idev, 10);
    EXPECT_EQ(atomic_read(&idev.refs), 2);
    addrconf_rs_arm(&idev, 20);  // re-arming an armed timer takes none
    EXPECT_EQ(atomic_read(&idev.refs), 2);
    EXPECT_TRUE(timer_pending(&idev.rs_retry_timer));
    // Not ready by then: the run stops and gives the reference back.
    idev.state_flags = 0;
    // 25 ticks go past the 20 of the second arming, not just the 10 of the first.
    tick(25);
    EXPECT_FALSE(timer_pending(&idev.rs_retry_timer));
    EXPECT_EQ(atomic_read(&idev.refs), 1);
}

TEST_F(RsTimer, StopsWithoutSending)
{
    const struct {
        const char* name;
        void (*change)(inet6_dev*);
        // Shows how far the run got: still 1 when a check ended it before counting, one higher
        // when it counted first. At the limit of 3 the count goes from 3 to 4 and the run stops.
        u8 count_after;
    } cases[] = {
        {"advertisement received", [](inet6_dev* d) { d->state_flags |= IF_RA_RCVD; }, 1},
        {"advertisements refused", [](inet6_dev* d) { d->conf.accept_ra = 0; }, 1},
        {"record dead", [](inet6_dev* d) { d->dead = 1; }, 1},
        {"limit reached", [](inet6_dev* d) { d->rs_sent_count = 3; }, 4},
        // Below the limit but no usable link-local address: counted, nothing sent or armed.
        {"no link-local address", [](inet6_dev*) {}, 2},
    };
    for (const auto& c : cases) {
        // Changes made by one row would carry into the next, so the fields are reset before
        // change() runs. The reference count is not reset: a leak stays visible in later rows.
        idev.state_flags = IF_READY | IF_RS_SENT;
        idev.conf.accept_ra = 1;
        idev.dead = 0;
        idev.rs_sent_count = 1;
        c.change(&idev);
        addrconf_rs_arm(&idev, 5);
        tick(6);
        EXPECT_FALSE(timer_pending(&idev.rs_retry_timer)) << c.name;
        EXPECT_EQ(atomic_read(&idev.refs), 1) << c.name;
        EXPECT_EQ(idev.rs_sent_count, c.count_after) << c.name;
    }
}

}  // namespace

}  // namespace varnu::v6addrtest
