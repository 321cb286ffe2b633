// Interface names: validity, templates with one "%d" filled with the lowest free unit, fixed
// names, and the lookups by name and index over the namespace's hashes.
#include "netdev_fixture.h"

namespace varnu::netdevtest {
namespace {

using NamesTest = NetdevTest;

// A plain TEST, because checking a name needs neither a device nor a namespace.
TEST(NameValidity, Table)
{
    // The limit is a 16-byte name buffer with its terminating zero, hence 15 characters. "%" is an
    // ordinary character here; templates have rules of their own, tested further down.
    struct row {
        const char* name;
        bool valid;
    } rows[] = {
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {"a/b", false},
        {"eth:0", false},
        {"eth 0", false},
        {"eth\t0", false},
        {"eth\n", false},
        {"abcdefghijklmno", true},    // 15 characters
        {"abcdefghijklmnop", false},  // 16
        {"eth%d", true},
    };
    for (const row& r : rows)
        EXPECT_EQ(dev_valid_name(r.name), r.valid) << '"' << r.name << '"';
}

TEST_F(NamesTest, TemplateTakesTheLowestFreeUnit)
{
    std::vector<net_device*> held;
    for (const char* name : {"eth0", "eth1", "eth3", "ethx", "eth007"})
        held.push_back(registered(name));
    net_device* dev = make_dev("eth%d");
    // Units 0, 1 and 3 are taken, so 2 is the lowest free. A name counts as a unit only if
    // printing the number gives the same name back: 7 prints as eth7, not eth007.
    EXPECT_EQ(dev_alloc_name(dev, "eth%d"), 2) << "eth007 and ethx are not units";
    EXPECT_STREQ(dev->name, "eth2");
    // Registration fills the template the same way.
    rtnl_lock();
    ASSERT_EQ(register_netdevice(dev), 0);
    rtnl_unlock();
    EXPECT_STREQ(dev->name, "eth2");
    net_device* next = make_dev("eth%d");
    // With eth2 registered, units 0 to 3 are all taken.
    EXPECT_EQ(dev_alloc_name(next, "eth%d"), 4);
    // Never registered, so it is freed directly; drop() is for the registered devices.
    free_netdev(next);
    held.push_back(dev);
    for (net_device* d : held)
        drop(d);
}

TEST_F(NamesTest, TemplateAndFixedNameErrors)
{
    net_device* eth0 = registered("eth0");
    net_device* dev = make_dev("x");
    // The length is checked on the template as written: 14 letters and "%d" make 16 characters and
    // are refused, 13 letters make 15 and pass. A row that succeeds renames `dev` but does not
    // register it, so no row takes a name from a later one.
    struct row {
        const char* tmpl;
        int result;
    } rows[] = {
        {"eth%d%d", -EINVAL},  // two '%'
        {"eth%d%", -EINVAL},
        {"eth%s", -EINVAL},    // '%' not followed by 'd'
        {"e/%d", -EINVAL},
        {"eth0", -ENFILE},     // no '%': unit 0, and that name is taken
        {"wlan", 0},           // no '%', free
        {"abcdefghijklmn%d", -EINVAL},  // 16 characters
        {"abcdefghijklm%d", 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(dev_alloc_name(dev, r.tmpl), r.result) << r.tmpl;
    // A fixed name that is taken is refused by registration with -EEXIST.
    net_device* dup = make_dev("eth0");
    rtnl_lock();
    EXPECT_EQ(register_netdevice(dup), -EEXIST);
    rtnl_unlock();
    // The single init is eth0's own, from its registration at the top of the case.
    EXPECT_EQ(drv.inits, 1) << "the driver's init never ran for the duplicate";
    free_netdev(dup);
    free_netdev(dev);
    drop(eth0);
}

TEST_F(NamesTest, DigitsThatDoNotFitGiveENFILE)
{
    // 13 characters before the unit: units 0..99 fit, unit 100 is cut to "...10", taken.
    std::vector<net_device*> held;
    // Each registration takes the next unit, so the loop fills 0 to 99 in order. The last name has
    // 13 + 2 = 15 characters, the longest allowed.
    for (int i = 0; i < 100; i++)
        held.push_back(registered("abcdefghijklm%d"));
    EXPECT_STREQ(held[99]->name, "abcdefghijklm99");
    net_device* dev = make_dev("x");
    EXPECT_EQ(dev_alloc_name(dev, "abcdefghijklm%d"), -ENFILE);
    free_netdev(dev);
    for (net_device* d : held)
        drop(d);
}

TEST_F(NamesTest, LookupsByNameIndexTypeAndAddress)
{
    net_device* a = registered("eth0");
    net_device* b = registered("eth1");
    const u8 mac[6] = {2, 0, 0, 0, 0, 9};
    memcpy(b->dev_addr, mac, 6);
    EXPECT_EQ(a->ifindex, 2) << "lo holds index 1";
    EXPECT_EQ(b->ifindex, 3);
    // The lookups with leading underscores take no reference, so nothing has to be put back for
    // them.
    EXPECT_EQ(__dev_get_by_name(&init_net, "eth1"), b);
    EXPECT_EQ(__dev_get_by_name(&init_net, "eth2"), nullptr);
    EXPECT_EQ(__dev_get_by_name(&init_net, "lo"), init_net.loopback_dev);
    EXPECT_EQ(__dev_get_by_index(&init_net, 3), b);
    // 259 and 3 fall into the same one of 256 buckets, so the lookup has to compare the full index
    // and not stop at the bucket.
    EXPECT_EQ(__dev_get_by_index(&init_net, 3 + 256), nullptr) << "same bucket, other index";
    EXPECT_EQ(dev_getbyhwaddr_rcu(&init_net, HWTYPE_ETHER, mac), b);
    EXPECT_EQ(dev_getbyhwaddr_rcu(&init_net, HWTYPE_LOOPBACK, mac), nullptr) << "type must match too";
    rtnl_lock();
    // Both eth0 and eth1 are Ethernet devices; the one registered first is expected.
    EXPECT_EQ(__dev_getfirstbyhwtype(&init_net, HWTYPE_ETHER), a);
    EXPECT_EQ(__dev_get_by_flags(&init_net, IFACE_LOOPBACK, IFACE_LOOPBACK), init_net.loopback_dev);
    rtnl_unlock();

    // Unlike __dev_get_by_index, this lookup takes a reference. It is given back below, before
    // drop(b) unregisters the device.
    int before = netdev_refcnt_read(b);
    net_device* got = dev_get_by_index(&init_net, 3);
    ASSERT_EQ(got, b);
    EXPECT_EQ(netdev_refcnt_read(b), before + 1);
    dev_ref_put(got);
    // Room for the longest name, 15 characters, and its terminating zero.
    char name[16];
    EXPECT_EQ(netdev_name_by_index(&init_net, name, 2), 0);
    EXPECT_STREQ(name, "eth0");
    EXPECT_EQ(netdev_name_by_index(&init_net, name, 99), -ENODEV);
    drop(b);
    drop(a);
    EXPECT_EQ(__dev_get_by_name(&init_net, "eth0"), nullptr) << "unlinked at unregistration";
}

TEST_F(NamesTest, MessagesNameTheDeviceAndItsState)
{
    // The name still holds its "%d" and the device was never registered, which is why the message
    // calls it both unnamed and uninitialized.
    net_device* dev = make_dev("eth%d");
    netdev_info(dev, "hello %d\n", 5);
    EXPECT_NE(log.find("(unnamed net_device) (uninitialized): hello 5\n"), std::string::npos) << log;
    netdev_info(nullptr, "x\n");
    EXPECT_NE(log.find("(NULL net_device): x\n"), std::string::npos) << log;
    free_netdev(dev);
}

}  // namespace
}  // namespace varnu::netdevtest
