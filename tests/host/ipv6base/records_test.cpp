// The refusals that come before a device or address record is made: the device's MTU, and
// the address's kind, the device record's state and its disable_ipv6 setting. Hand-made
// devices and records: nothing is allocated on these paths.
#include <gtest/gtest.h>

#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <varnu/err.h>
#include <varnu/netdevice.h>

#include <memory>

using namespace varnu;

namespace {

in6_addr addr_of(std::initializer_list<u8> bytes)
{
    in6_addr a{};
    unsigned i = 0;
    for (u8 b : bytes)
        a.s6_addr[i++] = b;
    return a;
}

TEST(Ipv6DeviceRecord, DeviceBelowTheMinimumMtuGetsNone)
{
    auto dev = std::make_unique<net_device>();
    dev->mtu = IPV6_MIN_MTU - 1;
    rtnl_lock();
    inet6_dev* idev = inet6_dev_create(dev.get());
    rtnl_unlock();
    ASSERT_TRUE(IS_ERR(idev));
    EXPECT_EQ(PTR_ERR(idev), -EINVAL);
    EXPECT_EQ(dev->ip6_state, nullptr);
}

TEST(Ipv6AddressRecord, RefusalsBeforeAnythingIsMade)
{
    auto eth = std::make_unique<net_device>();
    eth->flags = IFACE_MULTICAST;
    inet6_dev idev{};
    idev.net_dev = eth.get();

    struct refusal {
        const char* name;
        in6_addr addr;
        u32 flags;
        int dead;
        int disable_ipv6;
        int error;
    };
    const in6_addr global = addr_of({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    const refusal cases[] = {
        {"the unspecified address", addr_of({}), 0, 0, 0, -EADDRNOTAVAIL},
        {"multicast without auto-join", addr_of({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}), 0, 0, 0,
         -EADDRNOTAVAIL},
        {"loopback on an Ethernet device", in6addr_loopback, IFA6_F_NODAD, 0, 0, -EADDRNOTAVAIL},
        {"a dead device record", global, 0, 1, 0, -ENODEV},
        {"IPv6 disabled on the device", global, 0, 0, 1, -EACCES},
    };
    for (const refusal& c : cases) {
        idev.dead = c.dead;
        idev.conf.disable_ipv6 = c.disable_ipv6;
        ifa6_config cfg{};
        cfg.pfx = &c.addr;
        cfg.plen = 64;
        cfg.ifa_flags = c.flags;
        inet6_ifaddr* ifp = inet6_ifaddr_create(&idev, &cfg, false, nullptr);
        ASSERT_TRUE(IS_ERR(ifp)) << c.name;
        EXPECT_EQ(PTR_ERR(ifp), c.error) << c.name;
    }
}

}  // namespace
