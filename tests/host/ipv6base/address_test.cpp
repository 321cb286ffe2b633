// The namespace address hash and the device lists: one address once per device, the lookups'
// device and flag rules, the list's scope order, and the first link-local address. Records are
// built by hand on two simeth devices (ends of two pairs), each with a device record of its own.
#include "ipv6base_fixture.h"

#include <varnu/inet_utils.h>

#include <cstdio>

namespace varnu::ipv6basetest {
namespace {

// A text that does not parse is reported without ending the test, and the caller goes on with
// whatever in6_pton left in the zeroed address. The first -1 takes the length from the terminating
// NUL and the second names no extra delimiter.
in6_addr a6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// 32 hex digits.
std::string hex(const in6_addr& a)
{
    std::string out;
    // Two digits and the terminating NUL that snprintf writes for each byte.
    char b[3];
    for (u8 byte : a.s6_addr) {
        std::snprintf(b, sizeof(b), "%02x", byte);
        out += b;
    }
    return out;
}
std::vector<std::string> hexes(std::initializer_list<const char*> texts)
{
    std::vector<std::string> out;
    for (const char* t : texts)
        out.push_back(hex(a6(t)));
    return out;
}

// The two device records are members and the address records belong to made, while the hash and
// the device lists merely link to them. TearDown therefore has to undo every link before the
// storage goes.
class AddressTest : public Ipv6BaseTest {
protected:
    net_device* dev0 = nullptr;
    net_device* dev1 = nullptr;
    inet6_dev idev0{};
    inet6_dev idev1{};
    std::vector<std::unique_ptr<inet6_ifaddr>> made;

    void SetUp() override
    {
        Ipv6BaseTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // asked for here before the devices are made.
        if (HasFatalFailure())
            return;
        new_simeth(s(), "v6a");
        new_simeth(s(), "v6b");
        dev0 = dev_named("v6a");
        dev1 = dev_named("v6b");
        ASSERT_NE(dev0, nullptr);
        ASSERT_NE(dev1, nullptr);
        // The lookups are given a net_device, and ip6_state is what leads from it to the
        // hand-built record, so both directions are set. The lists and the lock must be ready
        // before the first add().
        for (auto [idev, dev] : {std::pair{&idev0, dev0}, std::pair{&idev1, dev1}}) {
            idev->net_dev = dev;
            list_init(&idev->addresses);
            list_init(&idev->temp_addresses);
            spin_lock_init(&idev->lock);
            atomic_set(&idev->refs, 1);
            dev->ip6_state = idev;
        }
    }
    void TearDown() override
    {
        // Unlinking comes first, then rcu_barrier() so that no reader or pending callback still
        // uses a record, and then the records are freed. The devices lose their ip6_state before
        // delete_links(), so that their removal does not come upon records owned by this fixture.
        // A device may still be null here if SetUp stopped early.
        for (auto& ifp : made) {
            inet6_ifaddr_hash_remove(ifp.get());
            list_unlink_rcu(&ifp->dev_link);
        }
        rcu_barrier();
        made.clear();
        for (net_device* dev : {dev0, dev1})
            if (dev)
                dev->ip6_state = nullptr;
        delete_links();
        Ipv6BaseTest::TearDown();
    }

    // An address as creation leaves it: hashed (when it may be), then on the device list.
    int add(inet6_dev* idev, const char* text, unsigned plen = 64, u32 flags = 0)
    {
        auto ifp = std::make_unique<inet6_ifaddr>();
        ifp->addr = a6(text);
        ifp->prefix_length = plen;
        ifp->scope = u16(ipv6_addr_scope(&ifp->addr));
        ifp->flags = flags;
        ifp->owner = idev;
        hlist_link_init(&ifp->hash_link);
        list_init(&ifp->dev_link);
        atomic_set(&ifp->refs, 1);
        // A refused record has not reached the device list or made, so ifp frees it on return.
        // Adding fe80::1 twice to idev0 gives -EEXIST and leaves one entry on the list.
        int err = inet6_ifaddr_hash_insert(ifp.get());
        if (err)
            return err;
        inet6_ifaddr_dev_list_insert(idev, ifp.get());
        made.push_back(std::move(ifp));
        return 0;
    }
    static std::vector<std::string> list_of(inet6_dev* idev)
    {
        std::vector<std::string> out;
        for (inet6_ifaddr* ifp : list_entries(&idev->addresses, &inet6_ifaddr::dev_link))
            out.push_back(hex(ifp->addr));
        return out;
    }
    int chk(const char* text, net_device* dev, int strict = 0)
    {
        in6_addr a = a6(text);
        return ipv6_chk_addr(&init_net, &a, dev, strict);
    }
};

// The duplicate check covers the address together with its device: the second fe80::1 is accepted
// for idev1, and the third is refused because idev0 has it already.
TEST_F(AddressTest, AnAddressOncePerDeviceOnManyDevices)
{
    EXPECT_EQ(add(&idev0, "fe80::1"), 0);
    EXPECT_EQ(add(&idev1, "fe80::1"), 0) << "another device may have it";
    EXPECT_EQ(add(&idev0, "fe80::1"), -EEXIST);
    EXPECT_EQ(list_of(&idev0), hexes({"fe80::1"}));
}

TEST_F(AddressTest, DeviceListRunsFromLargerToSmallerScopeNewestFirst)
{
    ASSERT_EQ(add(&idev0, "2001:db8::1"), 0);
    ASSERT_EQ(add(&idev0, "fe80::1"), 0);
    ASSERT_EQ(add(&idev0, "fec0::1"), 0);
    ASSERT_EQ(add(&idev0, "2001:db8::2"), 0);
    // Both globals come before fec0::1 and fe80::1 whatever the order of adding. Within the global
    // scope 2001:db8::2 was added last, so it stands ahead of 2001:db8::1.
    EXPECT_EQ(list_of(&idev0), hexes({"2001:db8::2", "2001:db8::1", "fec0::1", "fe80::1"}));
}

TEST_F(AddressTest, LookupsFollowTheDeviceAndFlagRules)
{
    ASSERT_EQ(add(&idev1, "2001:db8::5"), 0);
    ASSERT_EQ(add(&idev1, "fe80::5"), 0);
    ASSERT_EQ(add(&idev1, "2001:db8::6", 64, IFA6_F_TENTATIVE), 0);
    ASSERT_EQ(add(&idev1, "2001:db8::7", 64, IFA6_F_TENTATIVE | IFA6_F_OPTIMISTIC), 0);
    struct lookup_case {
        const char* name;
        const char* addr;
        net_device* dev;
        int strict;
        int found;
    };
    // All four addresses are on dev1, so asking with dev0 tests the device rule. A global address
    // is found from there unless strict is set, while a link-local one is refused even without
    // strict.
    const lookup_case cases[] = {
        {"global of another device, not strict", "2001:db8::5", dev0, 0, 1},
        {"global of another device, strict", "2001:db8::5", dev0, 1, 0},
        {"link-local of another device", "fe80::5", dev0, 0, 0},
        {"link-local, any device", "fe80::5", nullptr, 0, 1},
        {"link-local on its device", "fe80::5", dev1, 1, 1},
        {"tentative is banned", "2001:db8::6", nullptr, 0, 0},
        {"optimistic counts as not tentative", "2001:db8::7", nullptr, 0, 1},
        {"not configured", "2001:db8::8", nullptr, 0, 0},
    };
    for (const lookup_case& c : cases)
        EXPECT_EQ(chk(c.addr, c.dev, c.strict), c.found) << c.name;

    in6_addr ll = a6("fe80::5");
    EXPECT_EQ(inet6_ifaddr_lookup(&init_net, &ll, dev0, 0), nullptr);
    inet6_ifaddr* got = inet6_ifaddr_lookup(&init_net, &ll, nullptr, 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->owner, &idev1);
    // One reference comes from add() and one from the lookup. The plain decrement below gives the
    // second back without any release code, since made still owns the record.
    EXPECT_EQ(atomic_read(&got->refs), 2) << "the lookup's reference";
    atomic_dec(&got->refs);
    in6_addr tent = a6("2001:db8::6");
    EXPECT_EQ(ipv6_chk_addr_and_flags(&init_net, &tent, nullptr, true, 0, 0), 1) << "no banned flags";
}

TEST_F(AddressTest, PrefixChecksAndTheFirstLinkLocal)
{
    ASSERT_EQ(add(&idev0, "2001:db8:1::1", 64), 0);
    ASSERT_EQ(add(&idev0, "fe80::a", 64, IFA6_F_TENTATIVE), 0);
    in6_addr out{};
    EXPECT_EQ(inet6_dev_first_linklocal(dev0, &out, IFA6_F_TENTATIVE), -EADDRNOTAVAIL) << "only a tentative one";
    ASSERT_EQ(inet6_dev_first_linklocal(dev0, &out, 0), 0);
    // made keeps the order of adding, so index 1 is fe80::a, the tentative address that is
    // accepted once no flag is banned.
    EXPECT_TRUE(ipv6_addr_equal(&out, &made[1]->addr));
    ASSERT_EQ(add(&idev0, "fe80::b", 64), 0);
    ASSERT_EQ(inet6_dev_first_linklocal(dev0, &out, IFA6_F_TENTATIVE), 0);
    in6_addr b = a6("fe80::b");
    EXPECT_TRUE(ipv6_addr_equal(&out, &b));

    in6_addr inside = a6("2001:db8:1::99"), outside = a6("2001:db8:2::1");
    EXPECT_TRUE(ipv6_chk_prefix(&inside, dev0));
    EXPECT_FALSE(ipv6_chk_prefix(&outside, dev0));
    EXPECT_FALSE(ipv6_chk_prefix(&inside, dev1));
    // The length given here replaces the address's own 64. 2001:db8:2::1 and 2001:db8:1::1 agree
    // in their first 32 bits and differ in the third group, so 32 matches and 48 does not.
    EXPECT_TRUE(ipv6_chk_custom_prefix(&outside, 32, dev0));
    EXPECT_FALSE(ipv6_chk_custom_prefix(&outside, 48, dev0));
}

TEST(Ipv6AddrHash, BucketOfTheWordsAndTheNamespaceMix)
{
    in6_addr a{};
    a.s6_addr[15] = 1;  // ::1: W3 = 1
    net_namespace fake{};
    fake.hash_mix = 0;
    // The bucket is the top 8 bits of a 32-bit product, which keeps it within 0 to 255. On a
    // little-endian host the word is 0x01000000, the product wraps to 0x47000000 and the bucket is
    // 0x47.
    EXPECT_EQ(inet6_addr_hash(&fake, &a), (cpu_to_be32(1) * 0x61c88647u) >> 24);
    fake.hash_mix = 0x12345678;
    // The namespace's mix is XORed in before the multiplication, so one address can fall into
    // different buckets in different namespaces.
    EXPECT_EQ(inet6_addr_hash(&fake, &a), ((cpu_to_be32(1) ^ 0x12345678u) * 0x61c88647u) >> 24);
}

}  // namespace
}  // namespace varnu::ipv6basetest
