// Duplicate address detection and what an address brings with it, on a simeth end with a
// device record of the case's own and DAD on: the probe's steps on the work queue and the
// virtual clock, the reference each pending step holds (an address deleted at any point of
// its detection is freed), conflicts, the solicited-node and anycast groups, the prefix
// route's metric and expiry, the per-type set-up of IPv6-in-IPv4 tunnels and the
// "disable_ipv6" switch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "addrconf_fixture.h"

#include "../../../net/ipv6/addrconf_internal.h"

#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/mld.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <uapi/varnu/ipv6_route.h>
#include <varnu/jiffies.h>
#include <varnu/sysctl.h>

namespace varnu::v6addrtest {
namespace {

class Dad : public RaPrefixTest {
protected:
    void SetUp() override
    {
        RaPrefixTest::SetUp();
        if (HasFatalFailure())
            return;
        idev->conf.accept_dad = 1;
        idev->conf.dad_transmits = 1;
        // Probes start at once: the random start delay is drawn below this window.
        idev->conf.router_solicitation_delay = 0;
        idev->state_flags |= IF_READY;
    }
    void TearDown() override
    {
        if (idev)
            idev->state_flags &= ~IF_READY;
        RaPrefixTest::TearDown();
    }

    // A permanent address (or one with a finite valid lifetime) added as a user does; the
    // record, without a reference of the caller's.
    inet6_ifaddr* add(const char* text, u32 valid = INFINITY_LIFE_TIME, u32 flags = 0, u32 metric = 0)
    {
        const in6_addr a = a6(text);
        const ifa6_user_request req = {
            .pfx = &a,
            .plen = 64,
            .peer_pfx = nullptr,
            .rt_priority = metric,
            .ifa_flags = flags,
            .preferred_lft = valid,
            .valid_lft = valid,
        };
        rtnl_lock();
        const int err = addrconf_user_add(netdev_namespace(dev), dev->ifindex, &req, nullptr);
        rtnl_unlock();
        EXPECT_EQ(err, 0) << text;
        return find(a);
    }
    inet6_ifaddr* find(const in6_addr& a)
    {
        for (inet6_ifaddr* ifa : list_entries(&idev->addresses, &inet6_ifaddr::dev_link))
            if (ipv6_addr_equal(&ifa->addr, &a))
                return ifa;
        return nullptr;
    }
    void del(inet6_ifaddr* ifa)
    {
        rtnl_lock();
        inet6_ifaddr_hold_ref(ifa);
        inet6_ifaddr_delete(ifa);
        rtnl_unlock();
    }
    // The clock runs tick by tick until a pending DAD step of `ifa` has run, for at most the
    // retransmit time and the timer wheel's slack on it.
    void retransmit_passes(inet6_ifaddr* ifa)
    {
        const unsigned long retrans = static_cast<unsigned long>(neigh_var(idev->nd_params, NEIGH_VAR_RETRANS_TIME));
        for (unsigned long t = 0; t < retrans + retrans / 8 && delayed_work_pending(&ifa->dad_task); t++) {
            jiffies++;
            timer_softirq_host_run();
            workqueue_host_run_pending();
        }
    }
    bool member(const in6_addr& group) { return ipv6_dev_mc_check_member(dev, &group, nullptr); }
    static in6_addr solicited(const char* text)
    {
        const in6_addr a = a6(text);
        in6_addr g;
        ipv6_addr_solicited_node(&a, &g);
        return g;
    }
};

TEST_F(Dad, OneProbeThenUsableAfterOneRetransmitTime)
{
    inet6_ifaddr* ifa = add("2001:db8::1");
    ASSERT_NE(ifa, nullptr);
    EXPECT_TRUE(ifa->flags & IFA6_F_TENTATIVE);
    EXPECT_EQ(ifa->dad_state, INET6_IFADDR_STATE_PREDAD);
    workqueue_host_run_pending();
    // Begun and its only probe sent: the next step waits for the retransmit time.
    EXPECT_EQ(ifa->dad_state, INET6_IFADDR_STATE_DAD);
    EXPECT_EQ(ifa->dad_probes_left, 0);
    EXPECT_TRUE(ifa->flags & IFA6_F_TENTATIVE);
    EXPECT_TRUE(delayed_work_pending(&ifa->dad_task));
    EXPECT_TRUE(member(solicited("2001:db8::1"))) << "probes' answers come to the solicited-node group";
    EXPECT_NE(ifa->dad_probe_nonce, 0u) << "enhanced DAD is on by default";
    jiffies += static_cast<unsigned long>(neigh_var(idev->nd_params, NEIGH_VAR_RETRANS_TIME)) - 1;
    timer_softirq_host_run();
    workqueue_host_run_pending();
    EXPECT_TRUE(ifa->flags & IFA6_F_TENTATIVE) << "one tick early";
    retransmit_passes(ifa);
    EXPECT_FALSE(ifa->flags & (IFA6_F_TENTATIVE | IFA6_F_DADFAILED));
    EXPECT_EQ(ifa->dad_state, INET6_IFADDR_STATE_POSTDAD);
    EXPECT_FALSE(delayed_work_pending(&ifa->dad_task));
}

// Every step that changes what the source choice can answer moves the namespace's routing
// generation (remembered output routes and their sources depend on it): the address added
// (tentative), usable after detection, and deleted.
TEST_F(Dad, AddressStepsMoveTheRoutingGenerationWithTheSourceChoice)
{
    u32 gen = netdev_namespace(dev)->ipv6.route_gen;
    auto moved = [&] {
        const u32 now = netdev_namespace(dev)->ipv6.route_gen;
        const bool m = now != gen;
        gen = now;
        return m;
    };
    inet6_ifaddr* ifa = add("2001:db8::1");
    ASSERT_NE(ifa, nullptr);
    EXPECT_TRUE(moved()) << "added";
    workqueue_host_run_pending();
    retransmit_passes(ifa);
    ASSERT_FALSE(ifa->flags & IFA6_F_TENTATIVE);
    EXPECT_TRUE(moved()) << "detection done: a source candidate now";
    del(ifa);
    workqueue_host_run_pending();
    EXPECT_TRUE(moved()) << "deleted";
}

// Each pending step holds a reference of the address: deleting it drops that reference with
// the step, whatever point detection has reached, and the record is freed.
TEST_F(Dad, DeletedAddressIsFreedAtEveryPointOfDetection)
{
    const struct {
        const char* name;
        int steps;  // 0: not begun, 1: its probe waiting, 2: detection done
    } cases[] = {
        {"before its first step", 0},
        {"while its probe waits", 1},
        {"after detection", 2},
    };
    for (const auto& c : cases) {
        inet6_ifaddr* ifa = add("2001:db8::5");
        ASSERT_NE(ifa, nullptr) << c.name;
        if (c.steps >= 1)
            workqueue_host_run_pending();
        if (c.steps >= 2)
            retransmit_passes(ifa);
        EXPECT_EQ(delayed_work_pending(&ifa->dad_task), c.steps < 2) << c.name;
        inet6_ifaddr_hold_ref(ifa);  // the case's own, to look at the record afterwards
        del(ifa);
        workqueue_host_run_pending();
        jiffies += 2 * HZ;  // past any probe step that could have been left behind
        timer_softirq_host_run();
        workqueue_host_run_pending();
        EXPECT_EQ(ifa->dad_state, INET6_IFADDR_STATE_DEAD) << c.name;
        EXPECT_FALSE(delayed_work_pending(&ifa->dad_task)) << c.name;
        EXPECT_EQ(atomic_read(&ifa->refs), 1) << c.name << ": only the case's reference is left";
        EXPECT_FALSE(member(solicited("2001:db8::5"))) << c.name;
        inet6_ifaddr_drop_ref(ifa);
        rcu_barrier();
    }
}

TEST_F(Dad, ConflictKeepsPermanentAddressesAndDeletesOthers)
{
    const struct {
        const char* name;
        const char* addr;
        u32 valid;
        bool kept;
    } cases[] = {
        {"permanent", "2001:db8::7", INFINITY_LIFE_TIME, true},
        {"finite lifetime", "2001:db8::8", 3600, false},
    };
    for (const auto& c : cases) {
        inet6_ifaddr* ifa = add(c.addr, c.valid);
        ASSERT_NE(ifa, nullptr) << c.name;
        workqueue_host_run_pending();
        ASSERT_EQ(ifa->dad_state, INET6_IFADDR_STATE_DAD) << c.name;
        inet6_ifaddr_hold_ref(ifa);  // the conflict consumes one
        rtnl_lock();
        addrconf_dad_conflict(nullptr, ifa);
        rtnl_unlock();
        workqueue_host_run_pending();
        inet6_ifaddr* after = find(a6(c.addr));
        if (c.kept) {
            ASSERT_EQ(after, ifa) << c.name;
            EXPECT_EQ(ifa->flags & (IFA6_F_TENTATIVE | IFA6_F_DADFAILED), IFA6_F_TENTATIVE | IFA6_F_DADFAILED)
                << c.name;
            EXPECT_EQ(ifa->dad_state, INET6_IFADDR_STATE_POSTDAD) << c.name;
            EXPECT_FALSE(delayed_work_pending(&ifa->dad_task)) << c.name;
        } else {
            EXPECT_EQ(after, nullptr) << c.name;
        }
        // No probe step is left behind to finish detection after all.
        jiffies += 2 * HZ;
        timer_softirq_host_run();
        workqueue_host_run_pending();
        if (c.kept)
            EXPECT_TRUE(ifa->flags & IFA6_F_TENTATIVE) << c.name;
    }
}

TEST_F(Dad, DeviceNotReadyLeavesTheAddressTentative)
{
    idev->state_flags &= ~IF_READY;
    inet6_ifaddr* ifa = add("2001:db8::9");
    ASSERT_NE(ifa, nullptr);
    workqueue_host_run_pending();
    EXPECT_EQ(ifa->flags & (IFA6_F_TENTATIVE | IFA6_F_DADFAILED), IFA6_F_TENTATIVE);
    EXPECT_FALSE(delayed_work_pending(&ifa->dad_task));
    // The device becoming ready restarts detection.
    idev->state_flags |= IF_READY;
    rtnl_lock();
    addrconf_dad_rerun(idev, false);
    rtnl_unlock();
    workqueue_host_run_pending();
    retransmit_passes(ifa);
    EXPECT_FALSE(ifa->flags & IFA6_F_TENTATIVE);
}

TEST_F(Dad, SolicitedNodeGroupsSkipDevicesWithoutNeighbourDiscovery)
{
    const in6_addr addr = a6("2001:db8::11");
    const in6_addr group = solicited("2001:db8::11");
    const u32 flags = dev->flags;
    for (u32 extra : {0u, IFACE_NOARP, IFACE_LOOPBACK}) {
        dev->flags = flags | extra;
        rtnl_lock();
        addrconf_solicited_node_join(dev, &addr);
        rtnl_unlock();
        EXPECT_EQ(member(group), extra == 0) << extra;
        rtnl_lock();
        addrconf_solicited_node_leave(idev, &addr);
        rtnl_unlock();
        EXPECT_FALSE(member(group)) << extra;
    }
    dev->flags = flags;
}

// A device going away loses its pointer to the record before its anycast entries go: their
// solicited-node groups are left all the same.
TEST_F(Dad, AnycastEntriesLeaveTheirGroupsWhenTheDeviceGoes)
{
    const in6_addr any = a6("2001:db8:aa::1");
    rtnl_lock();
    ASSERT_EQ(ipv6_dev_anycast_inc(idev, &any), 0);
    rtnl_unlock();
    const in6_addr group = solicited("2001:db8:aa::1");
    EXPECT_TRUE(member(group));
    rtnl_lock();
    dev->ip6_state = nullptr;
    ipv6_dev_anycast_destroy(idev);
    dev->ip6_state = idev;
    rtnl_unlock();
    EXPECT_FALSE(member(group));
    EXPECT_FALSE(ipv6_chk_anycast_addr(netdev_namespace(dev), dev, &any));
}

TEST_F(Dad, SubnetRouterAnycastOfAnAddress)
{
    const struct {
        const char* addr;
        unsigned plen;
        const char* anycast;  // null: none
    } cases[] = {
        {"2001:db8:1::5", 64, "2001:db8:1::"},
        {"2001:db8:1::5", 127, nullptr},
        {"2001:db8:1::5", 128, nullptr},
        {"::5", 64, nullptr},
    };
    for (const auto& c : cases) {
        inet6_ifaddr ifa{};
        ifa.addr = a6(c.addr);
        ifa.prefix_length = c.plen;
        ifa.owner = idev;
        rtnl_lock();
        addrconf_subnet_anycast_join(&ifa);
        rtnl_unlock();
        if (c.anycast) {
            const in6_addr want = a6(c.anycast);
            EXPECT_TRUE(ipv6_chk_anycast_addr(netdev_namespace(dev), dev, &want)) << c.addr << "/" << c.plen;
        }
        EXPECT_EQ(idev->anycast_list != nullptr, c.anycast != nullptr) << c.addr << "/" << c.plen;
        rtnl_lock();
        addrconf_subnet_anycast_leave(&ifa);
        rtnl_unlock();
        EXPECT_EQ(idev->anycast_list, nullptr) << c.addr << "/" << c.plen;
    }
}

TEST_F(Dad, PrefixRouteFollowsTheMetricAndExpiry)
{
    idev->conf.accept_dad = 0;
    inet6_ifaddr* ifa = add("2001:db8:5::1");
    ASSERT_NE(ifa, nullptr);
    const in6_addr pfx = a6("2001:db8:5::");
    auto route = [&]() { return addrconf_prefix_route_find(&pfx, 64, dev, 0, RTF_DEFAULT, true); };
    fib6_info* rt = route();
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->fib6_metric, IP6_RT_PRIO_ADDRCONF);
    fib6_info_release(rt);

    rtnl_lock();
    ifa->route_priority = 1024;
    EXPECT_EQ(addrconf_prefix_route_modify(ifa, 100, RTF_EXPIRES, false), 0);
    rtnl_unlock();
    rt = route();
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->fib6_metric, 1024u) << "a new metric replaces the route";
    EXPECT_TRUE(rt->fib6_flags & RTF_EXPIRES);
    fib6_info_release(rt);

    rtnl_lock();
    EXPECT_EQ(addrconf_prefix_route_modify(ifa, 200, RTF_EXPIRES, false), 0);
    rtnl_unlock();
    rt = route();
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->expires, jiffies + 2 * HZ) << "expiry in route clock units of 100 per second";
    fib6_info_release(rt);
    // The longest finite lifetime: its ticks still fit, its product with HZ would not.
    rtnl_lock();
    EXPECT_EQ(addrconf_prefix_route_modify(ifa, addrconf_lifetime_clock(ADDRCONF_MAX_LIFETIME), RTF_EXPIRES, false),
              0);
    rtnl_unlock();
    rt = route();
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->expires - jiffies, static_cast<unsigned long>(ADDRCONF_MAX_LIFETIME) * HZ);
    fib6_info_release(rt);
    rtnl_lock();
    EXPECT_EQ(addrconf_prefix_route_modify(ifa, 0, 0, false), 0);
    rtnl_unlock();
    rt = route();
    ASSERT_NE(rt, nullptr);
    EXPECT_FALSE(rt->fib6_flags & RTF_EXPIRES);
    EXPECT_EQ(rt->fib6_metric, 1024u);
    fib6_info_release(rt);

    // No peer route to change.
    ifa->peer = a6("2001:db8:6::2");
    rtnl_lock();
    EXPECT_EQ(addrconf_prefix_route_modify(ifa, 0, 0, true), -ENOENT);
    rtnl_unlock();
    ifa->peer = in6addr_any;
}

TEST_F(Dad, TunnelAddressesFromItsIpv4Address)
{
    // The simeth end's first four address bytes stand for the tunnel's IPv4 address.
    const u8* v4 = dev->dev_addr;
    const struct {
        const char* name;
        u32 p2p;
        int mode;
        const char* prefix;  // null: no address
        unsigned plen;
        u16 scope;
    } cases[] = {
        {"multipoint", 0, IPV6_ADDR_GEN_MODE_EUI64, "::", 96, u16(IPV6_ADDR_COMPATV4)},
        {"point-to-point", IFACE_POINTOPOINT, IPV6_ADDR_GEN_MODE_EUI64, "fe80::", 64, u16(IFA6_SCOPE_LINK)},
        {"point-to-point without link-local addresses", IFACE_POINTOPOINT, IPV6_ADDR_GEN_MODE_NONE, nullptr, 0, 0},
    };
    const u16 type = dev->type;
    const u32 flags = dev->flags;
    for (const auto& c : cases) {
        dev->type = HWTYPE_SIT;
        dev->flags = flags | c.p2p;
        idev->conf.addr_gen_mode = c.mode;
        rtnl_lock();
        addrconf_sit_v4_addresses(idev);
        rtnl_unlock();
        dev->type = type;
        dev->flags = flags;
        if (!c.prefix) {
            EXPECT_TRUE(list_empty(&idev->addresses)) << c.name;
            continue;
        }
        in6_addr want = a6(c.prefix);
        memcpy(want.s6_addr + 12, v4, 4);
        inet6_ifaddr* ifa = find(want);
        ASSERT_NE(ifa, nullptr) << c.name;
        EXPECT_EQ(ifa->prefix_length, c.plen) << c.name;
        EXPECT_EQ(ifa->scope, c.scope) << c.name;
        EXPECT_EQ(ifa->flags & (IFA6_F_TENTATIVE | IFA6_F_PERMANENT), IFA6_F_PERMANENT) << c.name << ": no DAD";
        in6_addr pfx;
        ipv6_addr_prefix(&pfx, &want, int(c.plen));
        fib6_info* rt = addrconf_prefix_route_find(&pfx, int(c.plen), dev, 0, 0, true);
        ASSERT_NE(rt, nullptr) << c.name;
        EXPECT_TRUE(rt->fib6_flags & RTF_NONEXTHOP) << c.name << ": the tunnel reaches every address directly";
        fib6_info_release(rt);
        remove_addresses();
    }
    idev->conf.addr_gen_mode = IPV6_ADDR_GEN_MODE_EUI64;
}

// The switch as a file of the device's settings directory.
class DisableSwitch : public Dad {
protected:
    void SetUp() override
    {
        Dad::SetUp();
        if (HasFatalFailure())
            return;
        idev->conf.accept_dad = 0;
        rtnl_lock();
        ASSERT_EQ(addrconf_conf_dir_register(netdev_namespace(dev), dev->name, idev, &idev->conf), 0);
        rtnl_unlock();
    }
    void TearDown() override
    {
        if (idev && idev->conf.sysctl_handle) {
            rtnl_lock();
            addrconf_conf_dir_unregister(netdev_namespace(dev), &idev->conf, dev->ifindex);
            rtnl_unlock();
        }
        Dad::TearDown();
    }
    int write(ipv6_dev_settings* c, const char* text)
    {
        for (const sysctl_table* t = c->sysctl_handle->ctl_table_arg; t->procname; t++) {
            if (std::string(t->procname) != "disable_ipv6")
                continue;
            std::string buf = text;
            size_t len = buf.size();
            s64 pos = 0;
            return t->proc_handler(t, 1, buf.data(), &len, &pos);
        }
        ADD_FAILURE() << "no disable_ipv6 file";
        return -ENOENT;
    }
    in6_addr linklocal()
    {
        in6_addr a = a6("fe80::");
        EXPECT_EQ(addrconf_iid_from_hwaddr(a.s6_addr + 8, dev), 0);
        return a;
    }
};

TEST_F(DisableSwitch, DeviceGoesDownAndComesBack)
{
    ASSERT_NE(add("2001:db8:7::1"), nullptr);
    workqueue_host_run_pending();
    ASSERT_EQ(write(&idev->conf, "1"), 0);
    EXPECT_EQ(idev->conf.disable_ipv6, 1);
    EXPECT_TRUE(list_empty(&idev->addresses)) << "taken down: its addresses go";
    EXPECT_FALSE(idev->state_flags & IF_READY);
    // Writing the same value again is no change: nothing is brought up.
    ASSERT_EQ(write(&idev->conf, "2"), 0);
    EXPECT_TRUE(list_empty(&idev->addresses));

    ASSERT_EQ(write(&idev->conf, "0"), 0);
    workqueue_host_run_pending();
    inet6_ifaddr* ll = find(linklocal());
    ASSERT_NE(ll, nullptr) << "brought up: the link-local address is made again";
    EXPECT_FALSE(ll->flags & IFA6_F_TENTATIVE);
    EXPECT_TRUE(idev->state_flags & IF_READY);
}

TEST_F(DisableSwitch, AllReachesEveryDeviceAndDefaultOnlyStores)
{
    ASSERT_EQ(write(dflt(), "1"), 0);
    EXPECT_EQ(dflt()->disable_ipv6, 1);
    EXPECT_EQ(idev->conf.disable_ipv6, 0) << "the default is for devices yet to come";
    ASSERT_NE(add("2001:db8:8::1"), nullptr);
    workqueue_host_run_pending();

    ASSERT_EQ(write(all(), "1"), 0);
    EXPECT_EQ(idev->conf.disable_ipv6, 1);
    EXPECT_TRUE(list_empty(&idev->addresses));
    ASSERT_EQ(write(all(), "0"), 0);
    EXPECT_EQ(idev->conf.disable_ipv6, 0);
    EXPECT_EQ(dflt()->disable_ipv6, 0);
    workqueue_host_run_pending();
    EXPECT_NE(find(linklocal()), nullptr);
}

}  // namespace
}  // namespace varnu::v6addrtest
