// Address requests of family 10 through a ROUTE socket that are refused before any address is
// made: short headers, missing or bad attributes, lifetimes, prefix lengths, unknown devices,
// devices without an IPv6 record, and addresses that are not there.
#include "addrconf_fixture.h"

#include <net/ipv6.h>
#include <uapi/varnu/if_addr.h>
#include <uapi/varnu/in6.h>
#include <varnu/inet_utils.h>
#include <varnu/slab.h>

#include <string>
#include <vector>

namespace varnu::v6addrtest {

using rtnltest::request;
using rtnltest::route_socket;

namespace {

// Hangs a hand-built IPv6 record on a simeth end for each case. The record is zeroed except for
// its device pointer, its two address lists and its lock, so a case that relies on any other field
// has to fill it in first.
class AddrRequests : public AddrconfTest {
protected:
    net_device* dev = nullptr;
    net_device* bare = nullptr;  // the other end: no IPv6 record
    inet6_dev* idev = nullptr;

    void SetUp() override
    {
        AddrconfTest::SetUp();
        route_socket s;
        new_simeth(s, "req0");
        dev = dev_named("req0");
        ASSERT_NE(dev, nullptr);
        // There is no break, so the last match wins. The rfind at position 0 tests whether the
        // name begins with req0, which keeps our own link out. With no match, bare stays null and
        // the row that needs it is skipped.
        for (net_device* d : list_entries(&init_net.dev_base_head, &net_device::namespace_link))
            if (d != dev && std::string(d->name).rfind("req0", 0) != 0 && d->type == dev->type && !d->ip6_state &&
                !(d->flags & IFACE_LOOPBACK))
                bare = d;
        idev = static_cast<inet6_dev*>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
        idev->net_dev = dev;
        list_init(&idev->addresses);
        list_init(&idev->temp_addresses);
        spin_lock_init(&idev->lock);
        // The record goes onto the device only after its lists and lock are ready, and under the
        // rtnl lock, so a holder of that lock cannot meet it half built.
        rtnl_lock();
        dev->ip6_state = idev;
        rtnl_unlock();
    }
    void TearDown() override
    {
        // The pointer is cleared before the record is freed, and the links are deleted last, so
        // removing the device does not come upon freed memory.
        rtnl_lock();
        dev->ip6_state = nullptr;
        rtnl_unlock();
        kfree(idev);
        delete_links();
        AddrconfTest::TearDown();
    }
    static in6_addr addr(const char* text)
    {
        in6_addr a{};
        EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1);
        return a;
    }
};

struct refused {
    const char* name;
    u16 type;
    int index;  // 0: our device, -1: the device without a record, else as given
    u8 plen;
    bool with_address;
    // Since 0/0 leaves the attribute out altogether, a valid lifetime of 0 can be sent only beside
    // a non-zero preferred one, as the 0/1 row does.
    u32 valid, preferred;  // 0/0: no cache information
    u32 flags;             // IFA_ALL_FLAGS, 0 none
    int err;
};

TEST_F(AddrRequests, RefusedRequestsChangeNothing)
{
    const refused cases[] = {
        {"add without an address", RTM_NEWADDR, 0, 64, false, 0, 0, 0, -EINVAL},
        {"add on an unknown device", RTM_NEWADDR, 9999, 64, true, 0, 0, 0, -ENODEV},
        {"add with valid lifetime 0", RTM_NEWADDR, 0, 64, true, 0, 1, 0, -EINVAL},
        {"add with preferred above valid", RTM_NEWADDR, 0, 64, true, 100, 200, 0, -EINVAL},
        {"add with prefix length 129", RTM_NEWADDR, 0, 129, true, 0, 0, 0, -EINVAL},
        {"managed temporaries need a /64", RTM_NEWADDR, 0, 48, true, 0, 0, IFA6_F_MANAGETEMPADDR, -EINVAL},
        {"delete without an address", RTM_DELADDR, 0, 64, false, 0, 0, 0, -EINVAL},
        {"delete with prefix length 129", RTM_DELADDR, 0, 129, true, 0, 0, 0, -EINVAL},
        {"delete on an unknown device", RTM_DELADDR, 9999, 64, true, 0, 0, 0, -ENODEV},
        {"delete on a device without a record", RTM_DELADDR, -1, 64, true, 0, 0, 0, -ENXIO},
        {"delete an address that is not there", RTM_DELADDR, 0, 64, true, 0, 0, 0, -EADDRNOTAVAIL},
        {"get an address that is not there", RTM_GETADDR, 0, 0, true, 0, 0, 0, -EADDRNOTAVAIL},
        {"get without an address", RTM_GETADDR, 0, 0, false, 0, 0, 0, -EINVAL},
    };
    const in6_addr a = addr("2001:db8::1");
    route_socket s;
    for (const refused& c : cases) {
        // The row for a device without a record needs a second device; where SetUp found none,
        // only that row is dropped.
        if (c.index == -1 && !bare)
            continue;
        inet_addr_msg m{};
        m.family = 10;
        m.prefix_length = c.plen;
        m.index = u32(c.index == 0 ? dev->ifindex : c.index == -1 ? bare->ifindex : c.index);
        request r(c.type, NLM_F_ACK, &m, sizeof(m));
        if (c.with_address)
            r.attr(IFA_LOCAL, &a, sizeof(a));
        if (c.valid || c.preferred) {
            // The preferred lifetime comes first here, the reverse of the table's columns: the row
            // with 100, 200 sends preferred 200 and valid 100.
            inet_addr_cacheinfo ci{c.preferred, c.valid, 0, 0};
            r.attr(IFA_CACHEINFO, &ci, sizeof(ci));
        }
        if (c.flags)
            r.word(IFA_ALL_FLAGS, c.flags);
        EXPECT_EQ(s.ack_of(r.done()), c.err) << c.name;
        // Checked after each row rather than once at the end, so a request that did leave an
        // address behind is reported under its own name.
        EXPECT_TRUE(list_empty(&idev->addresses)) << c.name;
    }
}

TEST_F(AddrRequests, ShortHeadersAreRefusedWithTheirText)
{
    route_socket s;
    s.option(NLO_EXTENDED_ACKS, 1);
    // One byte is enough to carry the family but falls short of an inet_addr_msg. New and delete
    // answer with the same text, while get has wording of its own.
    const u8 header_only[1] = {10};  // the family, and nothing of the rest
    std::string text;
    EXPECT_EQ(s.ack_of(request(RTM_NEWADDR, NLM_F_ACK, header_only, 1).done(), &text), -EINVAL);
    EXPECT_EQ(text, "Invalid header length");
    EXPECT_EQ(s.ack_of(request(RTM_DELADDR, NLM_F_ACK, header_only, 1).done(), &text), -EINVAL);
    EXPECT_EQ(text, "Invalid header length");
    EXPECT_EQ(s.ack_of(request(RTM_GETADDR, NLM_F_ACK, header_only, 1).done(), &text), -EINVAL);
    EXPECT_EQ(text, "ipv6: Invalid header for get address request");
}

}  // namespace

}  // namespace varnu::v6addrtest
