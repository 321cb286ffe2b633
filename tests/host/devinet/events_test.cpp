// Device events and the rules that read the address lists: relabelling on a rename (with the
// settings directory renamed too), an MTU below 68 taking all IPv4 state away and a fresh record
// coming back, unregistration announcing each address, the lifetime check deprecating and then
// deleting an address, the address notifier chain, and source-address selection and
// confirmation across devices.
#include "devinet_fixture.h"

#include <varnu/jiffies.h>
#include <varnu/notifier.h>

namespace varnu::devinettest {
namespace {

// Changes devices and addresses through the kernel calls and netlink, then checks the result in
// the device's own address list and in the messages that a second socket, bound to the IPv4
// address group, received. Cases drain that monitor just before the step under test, which drops
// the messages of their own setup and leaves only those of the step for the next drain. Time
// passes only when a case moves jiffies and runs the timers and queued work itself.
class EventsTest : public DevinetTest {
protected:
    void SetUp() override
    {
        DevinetTest::SetUp();
        monitor.emplace(group_bit(RTGROUP_IPV4_ADDRESS));
    }
    int add_labelled(const char* cidr, const char* label, u8 scope = 0)
    {
        return add(cidr, scope, NLM_F_CREATE, nullptr, [&](request& r) { r.str(IFA_LABEL, label); });
    }
    // Reads ip_state without a null check, unlike list_of, so the device must have its IPv4
    // record.
    static std::vector<std::string> labels(const net_device* d)
    {
        std::vector<std::string> out;
        for (in_ifaddr* ifa = d->ip_state->address_list; ifa; ifa = ifa->next)
            out.push_back(ifa->label);
        return out;
    }
    // Takes the rtnl lock itself, so it must not be called with the lock held.
    static int rename(net_device* d, const char* name)
    {
        rtnl_lock();
        int err = dev_rename(d, name);
        rtnl_unlock();
        return err;
    }
    // The first device in the namespace list other than dv0 that was made through a link type;
    // that condition passes over lo. Null if there is none, so callers assert on it.
    net_device* peer() const
    {
        for (net_device* d : list_entries(&init_net.dev_base_head, &net_device::namespace_link))
            if (d != dev && d->link_type_ops)
                return d;
        return nullptr;
    }
};

TEST_F(EventsTest, ARenameRelabelsTheAddressesAndTheirSettingsDirectory)
{
    struct renaming {
        const char* to;
        std::vector<std::string> want;
    };
    // The first address takes the bare name. Later ones keep their own ":n", or get one from their
    // place in the list: the third, labelled plain "dv0", becomes "lan:3". The second rename then
    // finds those suffixes present. With 15 characters allowed in a label, ":1" leaves room for 13
    // of the new name.
    const renaming cases[] = {
        {"lan", {"lan", "lan:1", "lan:3"}},
        // A suffix that does not fit after the name overwrites the name's end.
        {"abcdefghijklmno", {"abcdefghijklmno", "abcdefghijklm:1", "abcdefghijklm:3"}},
    };
    // Three separate /24 subnets, so no address becomes a secondary and the list keeps this order.
    ASSERT_EQ(add_labelled("10.0.0.1/24", "dv0"), 0);
    ASSERT_EQ(add_labelled("10.0.1.1/24", "dv0:1"), 0);
    ASSERT_EQ(add_labelled("10.0.2.1/24", "dv0"), 0);
    for (const renaming& c : cases) {
        (void)monitor->drain();
        ASSERT_EQ(rename(dev, c.to), 0) << c.to;
        EXPECT_EQ(labels(dev), c.want);
        std::vector<std::string> told;
        for (const shown_address& a : addresses_in(monitor->drain()))
            told.push_back(a.label());
        EXPECT_EQ(told, c.want) << "one message per address";
        // The table is looked up from the block again after each rename, not kept from before it,
        // as the files are registered under the new name.
        ASSERT_NE(in_dev()->conf.sysctl, nullptr);
        EXPECT_EQ(read_file(&in_dev()->conf, "forwarding"), "0\n");
    }
    EXPECT_EQ(rename(dev, "dv0"), 0);
}

TEST_F(EventsTest, AnMtuBelow68TakesIPv4AwayAndAFreshRecordComesBack)
{
    ASSERT_EQ(add("10.3.0.1/24"), 0);
    (void)monitor->drain();
    rtnl_lock();
    // Lowering the device's own minimum lets 67 through to the IPv4 code; otherwise the device's
    // range check could refuse it first. 67 and 68 are the two sides of the limit.
    dev->min_mtu = 60;
    EXPECT_EQ(dev_set_mtu(dev, 67), 0);
    rtnl_unlock();
    EXPECT_EQ(dev->ip_state, nullptr);
    EXPECT_EQ(events_in(monitor->drain()), std::vector<std::string>{"DEL 10.3.0.1/24"});
    // The false asks for no device reference, so the result would be valid only inside the RCU
    // section. This checks the namespace-wide lookup as well as the device's record.
    rcu_read_lock();
    EXPECT_EQ(__ip_dev_find(&init_net, ip("10.3.0.1"), false), nullptr);
    rcu_read_unlock();
    rtnl_lock();
    EXPECT_EQ(dev_set_mtu(dev, 68), 0);
    rtnl_unlock();
    ASSERT_NE(dev->ip_state, nullptr);
    EXPECT_TRUE(list_of(dev).empty()) << "the old addresses stay gone";
}

TEST_F(EventsTest, UnregisteringAnnouncesEveryAddress)
{
    for (const char* a : {"10.4.0.1/24", "10.4.0.2/24", "10.5.0.1/24"})
        ASSERT_EQ(add(a), 0);
    ipv4_conf_set(&in_dev()->conf, IPV4_CONF_PROMOTE_SECONDARIES, 1);
    (void)monitor->drain();
    // The device is gone after this, so the rest of the case reads the monitor and leaves dev
    // alone.
    delete_links();
    EXPECT_EQ(events_in(monitor->drain()),
              (std::vector<std::string>{"DEL 10.4.0.1/24", "DEL 10.5.0.1/24", "DEL 10.4.0.2/24 sec"}))
        << "a dying record promotes nothing";
}

TEST_F(EventsTest, LifetimesDeprecateThenDelete)
{
    ASSERT_EQ(add("10.6.0.1/24", 0, NLM_F_CREATE, nullptr,
                  [](request& r) {
                      // Preferred for 5 s, valid for 10 s. The advances below add up to 4 s, then
                      // 5 s and 100 ticks, then 10 s and 100 ticks, so each expiry falls inside
                      // its own step.
                      inet_addr_cacheinfo ci{5, 10, 0, 0};
                      r.attr(IFA_CACHEINFO, &ci, sizeof(ci));
                  }),
              0);
    workqueue_host_run_pending();
    (void)monitor->drain();
    // Jiffy by jiffy with the timer softirq, then the queued work.
    auto advance = [](unsigned long ticks) {
        // Expired timers only queue their work here. It runs once, after the last tick, and so
        // sees the jiffies of the end of the step.
        for (unsigned long i = 0; i < ticks; i++) {
            jiffies++;
            timer_softirq_host_run();
        }
        workqueue_host_run_pending();
    };
    advance(4 * HZ);
    EXPECT_TRUE(monitor->drain().empty()) << "nothing is due after 4 s";
    // The wheel may run a timer this far out up to a level's granularity late.
    advance(HZ + 100);
    std::vector<shown_address> told = addresses_in(monitor->drain());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].type, RTM_NEWADDR);
    EXPECT_TRUE(told[0].hdr.flags & ADDRESS_DEPRECATED);
    EXPECT_EQ(told[0].cacheinfo().preferred, 0u);
    advance(5 * HZ);
    EXPECT_EQ(events_in(monitor->drain()), std::vector<std::string>{"DEL 10.6.0.1/24"});
    EXPECT_TRUE(list_of(dev).empty());
}

TEST_F(EventsTest, LifetimesAreClampedAndInfiniteOnesKept)
{
    in_ifaddr ifa{};
    // The arguments are the valid, then the preferred lifetime. 9000000 s is over the cap and
    // comes back as 8589934.
    inet_set_address_lifetime(&ifa, 9000000, ADDRESS_LIFETIME_INFINITE);
    EXPECT_EQ(ifa.valid_lifetime, 8589934u);
    EXPECT_EQ(ifa.preferred_lifetime, ADDRESS_LIFETIME_INFINITE)
        << "an infinite preferred lifetime is not read as already run out";
    EXPECT_FALSE(ifa.flags & (ADDRESS_PERMANENT | ADDRESS_DEPRECATED));
    // The two lifetimes set their flags independently: an infinite valid one makes the address
    // permanent while a preferred one of 0 deprecates it.
    inet_set_address_lifetime(&ifa, ADDRESS_LIFETIME_INFINITE, 0);
    EXPECT_EQ(ifa.flags, u32(ADDRESS_PERMANENT | ADDRESS_DEPRECATED));
}

struct chain_log {
    notifier_block nb;
    std::vector<std::string> events;
};

TEST_F(EventsTest, TheAddressChainHearsEachAddressAfterItsMessage)
{
    // Static, so that the lambda can reach it without a capture and still convert to a plain
    // function pointer. It outlives the case, hence the reset before use.
    static chain_log log;
    log.events.clear();
    log.nb = {};
    log.nb.notifier_call = [](notifier_block*, unsigned long event, void* ptr) {
        auto* ifa = static_cast<in_ifaddr*>(ptr);
        log.events.push_back((event == INET_ADDRESS_UP ? "up " : "down ") + dotted(ifa->local));
        return NOTIFY_DONE;
    };
    ASSERT_EQ(register_inetaddr_notifier(&log.nb), 0);
    ipv4_conf_set(&in_dev()->conf, IPV4_CONF_PROMOTE_SECONDARIES, 1);
    // The checks from here to the unregister do not stop the case on failure, so the block is
    // always taken off the chain before TearDown deletes the addresses.
    EXPECT_EQ(add("10.7.0.1/24"), 0);
    EXPECT_EQ(add("10.7.0.2/24"), 0);
    EXPECT_EQ(del(nullptr), 0);
    EXPECT_EQ(unregister_inetaddr_notifier(&log.nb), 0);
    EXPECT_EQ(log.events, (std::vector<std::string>{"up 10.7.0.1", "up 10.7.0.2", "down 10.7.0.1", "up 10.7.0.2"}));
}

TEST_F(EventsTest, SourceSelectionAndConfirmation)
{
    net_device* other = peer();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(add("169.254.1.1/16", ADDRESS_SCOPE_LINK), 0);
    ASSERT_EQ(add("10.5.5.5/8", 0, NLM_F_CREATE, other), 0);
    struct selection {
        u32 dst;
        int scope;
        const char* want;
    };
    const selection cases[] = {
        {0, ADDRESS_SCOPE_LINK, "169.254.1.1"},
        // No universe address on dv0: another device's, never a link-scope one, not lo's.
        {0, ADDRESS_SCOPE_UNIVERSE, "10.5.5.5"},
        {ip("169.254.9.9"), ADDRESS_SCOPE_HOST, "169.254.1.1"},
    };
    for (const selection& c : cases)
        EXPECT_EQ(dotted(inet_select_addr(dev, c.dst, c.scope)), c.want) << c.want;

    EXPECT_EQ(dotted(inet_confirm_addr(&init_net, other->ip_state, ip("10.9.9.9"), 0, ADDRESS_SCOPE_UNIVERSE)), "10.5.5.5");
    EXPECT_EQ(inet_confirm_addr(&init_net, other->ip_state, ip("11.0.0.1"), 0, ADDRESS_SCOPE_UNIVERSE), 0u);
    EXPECT_EQ(dotted(inet_confirm_addr(&init_net, nullptr, 0, ip("10.5.5.5"), ADDRESS_SCOPE_UNIVERSE)), "10.5.5.5");
    EXPECT_EQ(inet_address_on_link(in_dev(), ip("169.254.200.1"), 0), 1);
    EXPECT_EQ(inet_address_on_link(in_dev(), ip("169.254.200.1"), ip("10.5.5.5")), 0);
    rtnl_lock();
    EXPECT_NE(inet_ifa_find_by_prefix(other->ip_state, ip("10.0.0.0"), ip("255.0.0.0")), nullptr);
    EXPECT_EQ(inet_ifa_find_by_prefix(other->ip_state, ip("10.0.0.0"), ip("255.255.0.0")), nullptr);
    rtnl_unlock();
}

}  // namespace
}  // namespace varnu::devinettest
