// The classic address ioctls, sent through a socket file as user space does: setting an address
// gives it the class prefix and broadcast, the netmask's checks and the broadcast that follows
// it, the get commands, alias names, 0x8914 on an alias, and the interface listing.
#include "devinet_fixture.h"

#include <uapi/varnu/sockios.h>
#include <varnu/file.h>

namespace varnu::devinettest {
namespace {

// Builds interface requests in memory and passes them straight to the socket file's ioctl handler,
// then reads the effect back with the get commands and from the device's address list. Each set or
// get starts from a fresh request, so state carries over only in the devices. SetUp hands the
// socket to a file, which owns it from then on, and TearDown must drop that file before the
// wrapper and the links go.
class IoctlTest : public DevinetTest {
protected:
    std::optional<route_socket> io;
    filp* file = nullptr;

    void SetUp() override
    {
        DevinetTest::SetUp();
        io.emplace();
        file = sock_alloc_file(io->so, 0, nullptr);
        ASSERT_FALSE(IS_ERR(file));
    }
    void TearDown() override
    {
        fput(file);  // releases the socket
        // Cleared before the wrapper is destroyed, since the socket it pointed to went with the
        // file.
        io->so = nullptr;
        io.reset();
        DevinetTest::TearDown();
    }
    long ioctl(unsigned cmd, void* arg) { return file->f_op->unlocked_ioctl(file, cmd, reinterpret_cast<unsigned long>(arg)); }

    // Lays out an IPv4 socket address by hand: the family in bytes 0 and 1, a zero port, and the
    // address in network order from byte 4. Without an address those bytes stay zero, but the
    // family is still written.
    static netif_request req(const char* name, const char* addr = nullptr, u16 family = 2)
    {
        netif_request r{};
        strcpy(r.name, name);
        u8 raw[16] = {};
        memcpy(raw, &family, 2);
        if (addr) {
            u32 a = ip(addr);
            memcpy(raw + 4, &a, 4);
        }
        memcpy(&r.u, raw, sizeof(raw));
        return r;
    }
    static std::string addr_of(const netif_request& r)
    {
        u32 a;
        memcpy(&a, reinterpret_cast<const u8*>(&r.u) + 4, 4);
        return dotted(a);
    }
    // The result of a get command for `name`, or the error as text.
    std::string get(unsigned cmd, const char* name)
    {
        netif_request r = req(name);
        long err = ioctl(cmd, &r);
        return err ? "error " + std::to_string(err) : addr_of(r);
    }
    int set(unsigned cmd, const char* name, const char* addr, u16 family = 2)
    {
        netif_request r = req(name, addr, family);
        return int(ioctl(cmd, &r));
    }
};

TEST_F(IoctlTest, SettingAnAddressGivesItsClassPrefixAndBroadcast)
{
    struct klass {
        const char* addr;
        int result;
        const char* mask;
        const char* broadcast;
    };
    const klass cases[] = {
        {"10.1.2.3", 0, "255.0.0.0", "10.255.255.255"},
        {"172.16.4.5", 0, "255.255.0.0", "172.16.255.255"},
        {"192.168.1.1", 0, "255.255.255.0", "192.168.1.255"},
        {"224.0.0.1", -EINVAL, nullptr, nullptr},
    };
    for (const klass& c : cases) {
        EXPECT_EQ(set(NETIOC_SET_ADDRESS, "dv0", c.addr), c.result) << c.addr;
        if (c.result)
            continue;
        EXPECT_EQ(get(NETIOC_GET_ADDRESS, "dv0"), c.addr);
        EXPECT_EQ(get(NETIOC_GET_NETMASK, "dv0"), c.mask) << c.addr;
        EXPECT_EQ(get(NETIOC_GET_BROADCAST, "dv0"), c.broadcast) << c.addr;
        // With no peer set, the peer address reads as the local one.
        EXPECT_EQ(get(NETIOC_GET_PEER_ADDRESS, "dv0"), c.addr);
    }
    EXPECT_EQ(list_of(dev), std::vector<std::string>{"192.168.1.1/24"}) << "each set replaced the address";
    EXPECT_EQ(set(NETIOC_SET_ADDRESS, "dv0", "10.0.0.1", 10), -EINVAL) << "family 10";
    EXPECT_EQ(set(NETIOC_SET_ADDRESS, "nosuch0", "10.0.0.1"), -ENODEV);
    // The device is found by the part before the colon, so an unused alias fails for want of an
    // address, whereas an unknown name fails for want of a device.
    EXPECT_EQ(get(NETIOC_GET_ADDRESS, "dv0:7"), "error " + std::to_string(-EADDRNOTAVAIL));
    EXPECT_EQ(set(NETIOC_SET_ADDRESS, "lo:1", "127.0.0.2"), 0);
    rcu_read_lock();
    in_ifaddr* ifa = inet_address_hash_lookup(&init_net, ip("127.0.0.2"));
    EXPECT_TRUE(ifa && ifa->scope == ADDRESS_SCOPE_HOST && std::string(ifa->label) == "lo:1");
    rcu_read_unlock();
    netif_request down = req("lo:1");
    EXPECT_EQ(ioctl(NETIOC_SET_FLAGS, &down), 0);
}

TEST_F(IoctlTest, TheNetmaskMustBeContiguousAndTheClassBroadcastFollowsIt)
{
    ASSERT_EQ(set(NETIOC_SET_ADDRESS, "dv0", "10.1.2.3"), 0);
    // The zero octet between set ones makes this no prefix.
    EXPECT_EQ(set(NETIOC_SET_NETMASK, "dv0", "255.0.255.0"), -EINVAL);
    EXPECT_EQ(set(NETIOC_SET_NETMASK, "dv0", "255.255.255.0"), 0);
    EXPECT_EQ(get(NETIOC_GET_BROADCAST, "dv0"), "10.1.2.255");
    EXPECT_EQ(list_of(dev), std::vector<std::string>{"10.1.2.3/24"});

    ASSERT_EQ(set(NETIOC_SET_BROADCAST, "dv0", "10.1.2.200"), 0);
    EXPECT_EQ(set(NETIOC_SET_NETMASK, "dv0", "255.255.0.0"), 0);
    EXPECT_EQ(get(NETIOC_GET_BROADCAST, "dv0"), "10.1.2.200") << "a broadcast set by hand stays";
    EXPECT_EQ(set(NETIOC_SET_PEER_ADDRESS, "dv0", "239.1.1.1"), -EINVAL);
    EXPECT_EQ(set(NETIOC_SET_PEER_ADDRESS, "dv0", "10.1.0.0"), 0);
    EXPECT_EQ(get(NETIOC_GET_PEER_ADDRESS, "dv0"), "10.1.0.0");
}

TEST_F(IoctlTest, FlagsOnAnAliasDeleteOnlyThatAddress)
{
    ASSERT_EQ(set(NETIOC_SET_ADDRESS, "dv0", "10.8.0.1"), 0);
    ASSERT_EQ(set(NETIOC_SET_ADDRESS, "dv0:1", "10.9.0.1"), 0);
    EXPECT_EQ(get(NETIOC_GET_ADDRESS, "dv0:1"), "10.9.0.1");
    // Saved first, because the request below carries flags of 0, which would take the device down
    // if applied to dv0 itself.
    const u32 dev_flags = dev->flags;
    netif_request r = req("dv0:1");
    short flags = 0;  // not up
    memcpy(&r.u, &flags, sizeof(flags));
    EXPECT_EQ(ioctl(NETIOC_SET_FLAGS, &r), 0);
    EXPECT_EQ(list_of(dev), std::vector<std::string>{"10.8.0.1/8"});
    EXPECT_EQ(dev->flags, dev_flags) << "the device itself is left alone";
    // The label no longer matches an address, so the same request now fails and does not fall back
    // to the device.
    EXPECT_EQ(ioctl(NETIOC_SET_FLAGS, &r), -EADDRNOTAVAIL);
}

TEST_F(IoctlTest, TheInterfaceListHasOneEntryPerAddress)
{
    ASSERT_EQ(set(NETIOC_SET_ADDRESS, "dv0", "10.8.0.1"), 0);
    ASSERT_EQ(set(NETIOC_SET_ADDRESS, "dv0:2", "10.9.0.1"), 0);
    // A null buffer asks only for the length needed. In the second call len is the room on entry,
    // here exactly three entries.
    netif_list ifc{0, nullptr};
    ASSERT_EQ(ioctl(NETIOC_LIST_INTERFACES, &ifc), 0);
    EXPECT_EQ(ifc.len, 3 * int(sizeof(netif_request))) << "lo's and dv0's two";
    std::vector<netif_request> got(3);
    ifc = {int(sizeof(netif_request) * 3), got.data()};
    ASSERT_EQ(ioctl(NETIOC_LIST_INTERFACES, &ifc), 0);
    std::vector<std::string> entries;
    for (const netif_request& r : got)
        entries.push_back(std::string(r.name) + " " + addr_of(r));
    // Devices come in namespace order and, within each, addresses in list order, named by label.
    // That lo has one entry relies on earlier cases having removed their aliases from it.
    EXPECT_EQ(entries, (std::vector<std::string>{"lo 127.0.0.1", "dv0 10.8.0.1", "dv0:2 10.9.0.1"}));
}

}  // namespace
}  // namespace varnu::devinettest
