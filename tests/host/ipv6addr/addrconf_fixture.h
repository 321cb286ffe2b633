// Address configuration's host fixture: routing netlink's fixture with the message half of
// address configuration's start-up run once per run (the label tables of every namespace, the
// address and link dumps, the IPv6 block of link messages).
#pragma once

#include "../rtnetlink/rtnl_fixture.h"

#include <net/addrconf.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/inet_utils.h>

namespace varnu::v6addrtest {

// An address from its text.
inline in6_addr a6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// A prefix-information option as it arrives (lifetimes in seconds).
inline prefix_info_option option(const char* prefix, u8 plen, u8 flags, u32 valid, u32 preferred)
{
    prefix_info_option p{};
    p.type = 3;
    p.length = 4;
    p.prefix_length = plen;
    p.flags = flags;
    p.valid_lifetime = cpu_to_be32(valid);
    p.preferred_lifetime = cpu_to_be32(preferred);
    p.prefix = a6(prefix);
    return p;
}

// A nested IPv6 link block (family 10) with a token and a generation mode (-1: without).
inline std::vector<u8> link_block(const in6_addr* token, int mode)
{
    std::vector<u8> b(4);
    auto put = [&](u16 type, const void* p, size_t n) {
        nla_header h{u16(4 + n), type};
        b.insert(b.end(), reinterpret_cast<u8*>(&h), reinterpret_cast<u8*>(&h) + 4);
        b.insert(b.end(), static_cast<const u8*>(p), static_cast<const u8*>(p) + n);
        while (b.size() % 4)
            b.push_back(0);
    };
    if (token)
        put(IPV6_LINK_ATTR_TOKEN, token, sizeof(*token));
    if (mode >= 0) {
        const u8 m = u8(mode);
        put(IPV6_LINK_ATTR_ADDR_GEN_MODE, &m, 1);
    }
    nla_header outer{u16(b.size()), 10};
    memcpy(b.data(), &outer, 4);
    return b;
}

class AddrconfTest : public rtnltest::RtnlTest {
protected:
    static void SetUpTestSuite()
    {
        RtnlTest::SetUpTestSuite();
        static const bool started = [] {
            const bool ok = addrconf_messages_start_up() == 0;
            // The namespace data grown for the label table goes after a grace period, before
            // any case counts.
            rcu_barrier();
            workqueue_host_run_pending();
            return ok;
        }();
        ASSERT_TRUE(started);
    }
};

}  // namespace varnu::v6addrtest

#include "../ipv6base/ipv6base_fixture.h"

#include <net/if_inet6.h>
#include <net/ip6_route.h>
#include <net/mld.h>
#include <net/ndisc.h>
#include <varnu/slab.h>
#include <varnu/workqueue.h>

namespace varnu::v6addrtest {

// The IPv6 family's fixture with the neighbour table, the address code's work queue and the
// lifetime check up once per run, and a simeth end ("ra0", up) with a device record of the case's own: the namespace's default
// settings, DAD off (addresses are usable at once), no router solicitations, neighbour parameters of its own (the
// table's defaults: a retransmit time of one second). The case's addresses are deleted and the check's work run before
// the record goes.
class RaPrefixTest : public ipv6basetest::Ipv6BaseTest {
protected:
    net_device* dev = nullptr;
    inet6_dev* idev = nullptr;

    void SetUp() override
    {
        // Before the base fixture counts the live records.
        static const bool started = [] {
            neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
            addrconf_wq = alloc_workqueue("%s", WQ_UNBOUND, 1, "ipv6_addrconf");
            return addrconf_wq && addrconf_lifetime_start_up() == 0;
        }();
        ASSERT_TRUE(started);
        Ipv6BaseTest::SetUp();
        if (HasFatalFailure())
            return;
        new_simeth(s(), "ra0");
        dev = dev_named("ra0");
        ASSERT_NE(dev, nullptr);
        idev = static_cast<inet6_dev*>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
        idev->net_dev = dev;
        list_init(&idev->addresses);
        list_init(&idev->temp_addresses);
        spin_lock_init(&idev->lock);
        atomic_set(&idev->refs, 1);
        idev->conf = *dflt();
        idev->conf.sysctl_handle = nullptr;
        idev->conf.accept_dad = 0;
        idev->conf.router_solicitations = 0;
        idev->nd_params = neigh_parms_alloc(dev, &nd_tbl);
        ASSERT_NE(idev->nd_params, nullptr);
        idev->desync = 0xffffffff;
        addrconf_random_iid_refresh(idev);
        idev->updated = jiffies;
        mld_dev_init(idev);
        rtnl_lock();
        dev->ip6_state = idev;
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
    }
    void TearDown() override
    {
        if (idev) {
            remove_addresses();
            rtnl_lock();
            mld_dev_destroy(idev);
            // The device's routes and neighbours go with it, as the family's unregistration
            // takes them.
            fib6_device_down(dev, NETDEV_UNREGISTER);
            (void)neigh_ifdown(&nd_tbl, dev);
            neigh_parms_release(&nd_tbl, idev->nd_params);
            dev->ip6_state = nullptr;
            rtnl_unlock();
            rcu_barrier();
            kfree(idev);
        }
        delete_links();
        Ipv6BaseTest::TearDown();
    }
    // Every address of the device deleted, and what that queued run.
    void remove_addresses()
    {
        workqueue_host_run_pending();
        rtnl_lock();
        while (!list_empty(&idev->addresses)) {
            inet6_ifaddr* ifa = container_of(idev->addresses.next, &inet6_ifaddr::dev_link);
            inet6_ifaddr_hold_ref(ifa);
            inet6_ifaddr_delete(ifa);
        }
        rtnl_unlock();
        workqueue_host_run_pending();
        rcu_barrier();
    }
};

}  // namespace varnu::v6addrtest
