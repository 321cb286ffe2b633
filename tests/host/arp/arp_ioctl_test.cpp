// The ARP-table ioctls (their checks, set/get/delete of entries and proxy entries, the proxy
// switch), the text of /proc/net/arp, and the device events that touch the table.
#include "arp_fixture.h"

#include "../ethtool/ethtool_fixture.h"

#include <set>
#include <varnu/errno.h>

namespace varnu::arptest {
namespace {

arp_ioctl_record record(u32 ip, const char* dev, int flags = 0, const u8* mac = nullptr, u16 hw_family = 0)
{
    arp_ioctl_record r{};
    r.proto_addr.family = AF_INET;
    r.proto_addr.addr = ip;
    r.flags = flags;
    r.hw_addr.family = hw_family;
    if (mac)
        memcpy(r.hw_addr.data, mac, 6);
    if (dev)
        strncpy(r.dev, dev, sizeof(r.dev) - 1);
    return r;
}

int ioctl(unsigned cmd, arp_ioctl_record* r)
{
    return arp_ioctl_request(&init_net, cmd, r);
}

struct check_case {
    const char* what;
    unsigned cmd;
    arp_ioctl_record r;
    int result;
};

TEST_F(ArpTest, IoctlRequestsAreCheckedBeforeTheTable)
{
    arp_ioctl_record inet6 = record(IP_X, "ab0");
    inet6.proto_addr.family = 10;
    arp_ioctl_record long_name = record(IP_X, nullptr);
    memset(long_name.dev, 'x', sizeof(long_name.dev));  // no terminator from user space
    const check_case cases[] = {
        {"an unknown command", 0x8956, record(IP_X, "ab0"), -EINVAL},
        {"a protocol family other than IPv4", NETIOC_GET_ARP, inet6, -EPFNOSUPPORT},
        {"a netmask without publishing", NETIOC_SET_ARP, record(IP_X, "ab0", ARP_ENTRY_NETMASK), -EINVAL},
        {"do-not-publish without publishing", NETIOC_SET_ARP, record(IP_X, "ab0", ARP_ENTRY_DONT_PUBLISH), -EINVAL},
        {"get needs a device name", NETIOC_GET_ARP, record(IP_X, nullptr), -ENODEV},
        {"an unknown device", NETIOC_SET_ARP, record(IP_X, "nosuch0", ARP_ENTRY_COMPLETE, MAC_X), -ENODEV},
        {"an unterminated name finds no device", NETIOC_GET_ARP, long_name, -ENODEV},
        {"a complete address of another hardware type", NETIOC_SET_ARP,
         record(IP_X, "ab0", ARP_ENTRY_COMPLETE, MAC_X, ARP_HW_AX25), -EINVAL},
        {"get of an address without entry", NETIOC_GET_ARP, record(IP_X, "ab0"), -ENXIO},
        {"delete of an address without entry", NETIOC_DEL_ARP, record(IP_X, "ab0"), -ENXIO},
        {"a published entry with a mask other than host or none", NETIOC_SET_ARP,
         [] {
             arp_ioctl_record r = record(ip4(10, 0, 1, 0), "ab0", ARP_ENTRY_PUBLISHED | ARP_ENTRY_NETMASK);
             r.netmask.addr = ip4(255, 255, 255, 0);
             return r;
         }(),
         -EINVAL},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.what);
        arp_ioctl_record r = c.r;
        EXPECT_EQ(ioctl(c.cmd, &r), c.result);
    }
    EXPECT_FALSE(entry(b, IP_X).exists);
    EXPECT_TRUE(take_sent().empty());
}

TEST_F(ArpTest, ChangesNeedTheAdministrationRightAndGetDoesNot)
{
    arp_ioctl_record set = record(IP_X, "ab0", ARP_ENTRY_COMPLETE, MAC_X);
    ASSERT_EQ(ioctl(NETIOC_SET_ARP, &set), 0);
    ethtooltest::unprivileged u;
    arp_ioctl_record r = record(IP_X, "ab0", ARP_ENTRY_COMPLETE, MAC_A);
    EXPECT_EQ(ioctl(NETIOC_SET_ARP, &r), -EPERM);
    r = record(IP_X, "ab0");
    EXPECT_EQ(ioctl(NETIOC_DEL_ARP, &r), -EPERM);
    r = record(IP_X, "ab0");
    EXPECT_EQ(ioctl(NETIOC_GET_ARP, &r), 0);
    EXPECT_EQ(memcmp(r.hw_addr.data, MAC_X, 6), 0);
}

TEST_F(ArpTest, SetGetAndDeleteAnEntry)
{
    arp_ioctl_record r = record(IP_X, "ab0", ARP_ENTRY_PERMANENT, MAC_X);
    ASSERT_EQ(ioctl(NETIOC_SET_ARP, &r), 0);
    entry_view e = entry(b, IP_X);
    ASSERT_TRUE(e.exists);
    EXPECT_EQ(e.state, NUD_PERMANENT) << "permanent implies complete";
    EXPECT_EQ(memcmp(e.lladdr, MAC_X, 6), 0);

    arp_ioctl_record got = record(IP_X, "ab0");
    got.flags = 0x7fff0000;  // replaced whole
    memset(got.hw_addr.data, 0x55, sizeof(got.hw_addr.data));
    ASSERT_EQ(ioctl(NETIOC_GET_ARP, &got), 0);
    EXPECT_EQ(got.flags, ARP_ENTRY_PERMANENT | ARP_ENTRY_COMPLETE);
    EXPECT_EQ(got.hw_addr.family, ARP_HW_ETHER);
    EXPECT_EQ(memcmp(got.hw_addr.data, MAC_X, 6), 0);
    EXPECT_EQ(got.hw_addr.data[6], 0) << "the bytes past the address are cleared";
    EXPECT_STREQ(got.dev, "ab0");

    // A received answer does not move a permanent entry.
    arp_fields reply;
    reply.op = ARP_OP_REPLY;
    reply.dst = MAC_B;
    reply.sha = MAC_A;
    receive(b, frame(reply));
    EXPECT_EQ(memcmp(entry(b, IP_X).lladdr, MAC_X, 6), 0);

    arp_ioctl_record del = record(IP_X, "ab0");
    EXPECT_EQ(ioctl(NETIOC_DEL_ARP, &del), 0);
    EXPECT_FALSE(entry(b, IP_X).exists) << "nobody else held it: it left the table";
    got = record(IP_X, "ab0");
    EXPECT_EQ(ioctl(NETIOC_GET_ARP, &got), -ENXIO);
}

// A device address longer than the record's 14 bytes: get and set stay inside the field.
TEST_F(ArpTest, LongHardwareAddressesStayInsideTheRecord)
{
    net_device* ib = make_dev("ai%d");
    ib->type = ARP_HW_INFINIBAND;
    ib->addr_len = 20;
    ib->header_ops = &eth_header_ops;
    rtnl_lock();
    ASSERT_EQ(register_netdevice(ib), 0);
    rtnl_unlock();
    ASSERT_NE(in_dev_of(ib), nullptr) << "the address code gave it its IPv4 record";

    // Set: the six bytes past the field are zeros, not the flags and mask that follow it.
    u8 mac14[14];
    for (unsigned i = 0; i < 14; i++)
        mac14[i] = u8(0x10 + i);
    arp_ioctl_record set = record(IP_X, ib->name, ARP_ENTRY_COMPLETE, nullptr, ARP_HW_INFINIBAND);
    memcpy(set.hw_addr.data, mac14, 14);
    set.netmask.family = 0x7777;
    ASSERT_EQ(ioctl(NETIOC_SET_ARP, &set), 0);
    neighbour* n = neigh_lookup(&arp_tbl, &IP_X, ib);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(memcmp(n->lladdr, mac14, 14), 0);
    const u8 zeros[6] = {};
    EXPECT_EQ(memcmp(n->lladdr + 14, zeros, 6), 0);
    // Get: the first 14 bytes, and nothing written past them.
    u8 full[20];
    for (unsigned i = 0; i < 20; i++)
        full[i] = u8(0xa0 + i);
    ASSERT_EQ(neigh_update(n, full, NUD_CONFIRMED, NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0), 0);
    neigh_release(n);
    arp_ioctl_record got = record(IP_X, ib->name);
    got.netmask.family = 0x5555;
    got.netmask.port = 0x6666;
    ASSERT_EQ(ioctl(NETIOC_GET_ARP, &got), 0);
    EXPECT_EQ(memcmp(got.hw_addr.data, full, 14), 0);
    EXPECT_EQ(got.flags, ARP_ENTRY_COMPLETE);
    EXPECT_EQ(got.netmask.family, 0x5555);
    EXPECT_EQ(got.netmask.port, 0x6666);

    release_device(ib);
}

TEST_F(ArpTest, SetAndDeleteWithoutADeviceNameFollowTheRoute)
{
    // 10.0.0.0/24 is a's and b's; its route by a came first.
    arp_ioctl_record r = record(IP_X, nullptr, ARP_ENTRY_COMPLETE, MAC_X, ARP_HW_ETHER);
    ASSERT_EQ(ioctl(NETIOC_SET_ARP, &r), 0);
    EXPECT_TRUE(entry(a, IP_X).exists);
    EXPECT_FALSE(entry(b, IP_X).exists);

    const u32 routed = ip4(10, 7, 0, 1);
    ASSERT_EQ(add_route(ip4(10, 7, 0, 0), 24, b), 0);
    arp_ioctl_record rr = record(routed, nullptr, ARP_ENTRY_COMPLETE, MAC_X, ARP_HW_ETHER);
    ASSERT_EQ(ioctl(NETIOC_SET_ARP, &rr), 0);
    EXPECT_TRUE(entry(b, routed).exists);
    EXPECT_EQ(entry(b, routed).state, NUD_UNCONFIRMED) << "complete but not permanent: stale";
    arp_ioctl_record del = record(routed, nullptr);
    EXPECT_EQ(ioctl(NETIOC_DEL_ARP, &del), 0);
    EXPECT_FALSE(entry(b, routed).exists);

    arp_ioctl_record unroutable = record(ip4(192, 0, 2, 1), nullptr, ARP_ENTRY_COMPLETE, MAC_X, ARP_HW_ETHER);
    EXPECT_EQ(ioctl(NETIOC_SET_ARP, &unroutable), -ENETUNREACH);
}

TEST_F(ArpTest, PublishedEntriesAndTheProxySwitch)
{
    const u32 far = ip4(10, 0, 1, 5);
    arp_ioctl_record pub = record(far, "ab0", ARP_ENTRY_PUBLISHED);
    ASSERT_EQ(ioctl(NETIOC_SET_ARP, &pub), 0);
    EXPECT_NE(__pneigh_lookup(&arp_tbl, &init_net, &far, b), nullptr);

    // Published by hardware address alone: the device that has it.
    const u32 far2 = ip4(10, 0, 1, 6);
    arp_ioctl_record by_hw = record(far2, nullptr, ARP_ENTRY_PUBLISHED | ARP_ENTRY_COMPLETE, MAC_A, ARP_HW_ETHER);
    ASSERT_EQ(ioctl(NETIOC_SET_ARP, &by_hw), 0);
    EXPECT_NE(__pneigh_lookup(&arp_tbl, &init_net, &far2, a), nullptr);
    arp_ioctl_record nobody = record(far2, nullptr, ARP_ENTRY_PUBLISHED | ARP_ENTRY_COMPLETE, MAC_X, ARP_HW_ETHER);
    EXPECT_EQ(ioctl(NETIOC_SET_ARP, &nobody), -ENODEV);

    arp_ioctl_record del = record(far, "ab0", ARP_ENTRY_PUBLISHED);
    EXPECT_EQ(ioctl(NETIOC_DEL_ARP, &del), 0);
    EXPECT_EQ(__pneigh_lookup(&arp_tbl, &init_net, &far, b), nullptr);
    EXPECT_EQ(ioctl(NETIOC_DEL_ARP, &del), -ENOENT) << "already gone";
    del = record(far2, "aa0", ARP_ENTRY_PUBLISHED);
    EXPECT_EQ(ioctl(NETIOC_DEL_ARP, &del), 0);

    // Mask 0: proxy_arp of the device, or of the namespace without one.
    arp_ioctl_record sw = record(0, "ab0", ARP_ENTRY_PUBLISHED | ARP_ENTRY_NETMASK);
    ASSERT_EQ(ioctl(NETIOC_SET_ARP, &sw), 0);
    EXPECT_EQ(in_dev_conf(in_dev_of(b), IPV4_CONF_PROXY_ARP), 1);
    EXPECT_TRUE(in_dev_of(b)->conf.explicit_set & (1u << (IPV4_CONF_PROXY_ARP - 1)));
    sw = record(0, "ab0", ARP_ENTRY_PUBLISHED | ARP_ENTRY_NETMASK);
    ASSERT_EQ(ioctl(NETIOC_DEL_ARP, &sw), 0);
    EXPECT_EQ(in_dev_conf(in_dev_of(b), IPV4_CONF_PROXY_ARP), 0);
    sw = record(0, nullptr, ARP_ENTRY_PUBLISHED | ARP_ENTRY_NETMASK);
    ASSERT_EQ(ioctl(NETIOC_SET_ARP, &sw), 0);
    EXPECT_EQ(ipv4_conf_get(conf_all(), IPV4_CONF_PROXY_ARP), 1);

    in_device* saved = b->ip_state;
    b->ip_state = nullptr;
    sw = record(0, "ab0", ARP_ENTRY_PUBLISHED | ARP_ENTRY_NETMASK);
    EXPECT_EQ(ioctl(NETIOC_SET_ARP, &sw), -ENXIO) << "a device without IPv4 state";
    b->ip_state = saved;
}

TEST_F(ArpTest, ProcListsResolvingEntriesThenProxyEntries)
{
    const char* heading = "IP address       HW type     Flags       HW address            Mask     Device\n";
    EXPECT_EQ(proc_text(), heading);

    arp_ioctl_record perm = record(IP_X, "ab0", ARP_ENTRY_PERMANENT, MAC_X);
    ASSERT_EQ(ioctl(NETIOC_SET_ARP, &perm), 0);
    const u32 mcast = ip4(224, 0, 0, 9);
    neighbour* hidden = neigh_create(&arp_tbl, &mcast, b);  // no-ARP state: not listed
    ASSERT_FALSE(IS_ERR(hidden));
    neigh_release(hidden);
    const u32 far = ip4(10, 0, 1, 5), any = ip4(10, 0, 1, 6);
    ASSERT_NE(pneigh_lookup(&arp_tbl, &init_net, &far, b, true), nullptr);
    ASSERT_NE(pneigh_lookup(&arp_tbl, &init_net, &any, nullptr, true), nullptr);

    std::string text = proc_text();
    EXPECT_EQ(text.substr(0, strlen(heading)), heading);
    EXPECT_NE(text.find("10.0.0.7         0x1         0x6         02:00:00:00:00:77     *        ab0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("10.0.1.5         0x1         0xc         00:00:00:00:00:00     *        ab0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("10.0.1.6         0x0         0xc         00:00:00:00:00:00     *        *\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("224.0.0.9"), std::string::npos);
    EXPECT_LT(text.find("10.0.0.7"), text.find("10.0.1.5")) << "entries before proxy entries";
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    EXPECT_EQ(pneigh_delete(&arp_tbl, &init_net, &far, b), 0);
    EXPECT_EQ(pneigh_delete(&arp_tbl, &init_net, &any, nullptr), 0);
}

// A table many times the reader's buffer, read in pieces of several sizes through the
// seq-file reader: every entry once, and the proxy entries once after them. An entry that
// has no state yet (nothing resolved, nothing asked) is not listed, like one only in the
// no-ARP state.
TEST_F(ArpTest, ProcReadInPiecesListsEveryEntryOnce)
{
    const u32 blank_ip = ip4(10, 0, 0, 252);
    neighbour* blank = neigh_create(&arp_tbl, &blank_ip, b);
    ASSERT_FALSE(IS_ERR(blank));
    ASSERT_EQ(blank->state, NUD_BLANK);
    neigh_release(blank);
    std::set<std::string> want;
    for (int i = 10; i < 250; i++) {
        u8 mac[6] = {0x02, 0, 0, 0, 1, u8(i)};
        arp_ioctl_record perm = record(ip4(10, 0, 0, u8(i)), "ab0", ARP_ENTRY_PERMANENT, mac);
        ASSERT_EQ(ioctl(NETIOC_SET_ARP, &perm), 0) << i;
        char line[128];
        snprintf(line, sizeof(line), "10.0.0.%-9d 0x1         0x6         02:00:00:00:01:%02x     *        ab0", i, i);
        want.insert(line);
    }
    const u32 proxy_ip = ip4(10, 0, 1, 5);
    ASSERT_NE(pneigh_lookup(&arp_tbl, &init_net, &proxy_ip, b, true), nullptr);
    const std::string proxy_line = "10.0.1.5         0x1         0xc         00:00:00:00:00:00     *        ab0";
    const std::string heading = "IP address       HW type     Flags       HW address            Mask     Device";

    for (size_t chunk : {size_t(1), size_t(97), size_t(4096), size_t(1 << 16)}) {
        std::string text = test::seq_read_text(arp_proc_seq_ops, &init_net, sizeof(neigh_seq_state), chunk);
        ASSERT_GT(text.size(), 3 * 4096u);
        std::vector<std::string> lines;
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(text.substr(at, nl - at));
        ASSERT_EQ(lines.size(), want.size() + 2) << "reads of " << chunk;
        EXPECT_EQ(lines.front(), heading);
        EXPECT_EQ(lines.back(), proxy_line) << "proxy entries come last";
        std::set<std::string> got(lines.begin() + 1, lines.end() - 1);
        EXPECT_EQ(got.size(), lines.size() - 2) << "no entry twice, reads of " << chunk;
        EXPECT_TRUE(got == want) << "reads of " << chunk;
    }
    EXPECT_EQ(pneigh_delete(&arp_tbl, &init_net, &proxy_ip, b), 0);
}

TEST_F(ArpTest, ProcShowsAtMostNineAddressBytesAndCallSigns)
{
    struct {
        const char* what;
        u16 type;
        u8 addr_len;
        std::vector<u8> addr;
        const char* text;
    } const cases[] = {
        {"InfiniBand's 20 bytes are cut at nine", ARP_HW_INFINIBAND, 20,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, "01:02:03:04:05:06:07:08:09"},
        {"an AX.25 call sign with its SSID", ARP_HW_AX25, 7,
         {'N' << 1, '0' << 1, 'C' << 1, 'A' << 1, 'L' << 1, ' ' << 1, 12 << 1}, "N0CAL-12"},
        {"an empty call sign", ARP_HW_NETROM, 7, {' ' << 1, ' ' << 1, ' ' << 1, ' ' << 1, ' ' << 1, ' ' << 1, 3 << 1},
         "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net_device* dev = make_dev("ap%d");
        dev->type = c.type;
        dev->addr_len = c.addr_len;
        dev->flags = 0;
        dev->header_ops = &eth_header_ops;
        rtnl_lock();
        ASSERT_EQ(register_netdevice(dev), 0);
        rtnl_unlock();
        ASSERT_NE(in_dev_of(dev), nullptr);
        const u32 key = ip4(10, 3, 3, 3);
        neighbour* n = neigh_create(&arp_tbl, &key, dev);
        ASSERT_FALSE(IS_ERR(n));
        u8 ha[MAX_ADDR_LEN_DEV] = {};
        memcpy(ha, c.addr.data(), c.addr.size());
        ASSERT_EQ(neigh_update(n, ha, NUD_CONFIRMED, NEIGH_UPDATE_OVERRIDE, 0), 0);
        neigh_release(n);
        char line[160];
        snprintf(line, sizeof(line), "10.3.3.3         0x%-10x0x2         %-17s     *        %s\n", unsigned(c.type),
                 c.text, dev->name);
        std::string text = proc_text();
        EXPECT_NE(text.find(line), std::string::npos) << text;
        release_device(dev);
    }
}

TEST_F(ArpTest, DeviceEventsRefreshTheTable)
{
    arp_ioctl_record perm = record(IP_X, "ab0", ARP_ENTRY_PERMANENT, MAC_X);
    ASSERT_EQ(ioctl(NETIOC_SET_ARP, &perm), 0);
    receive(b, frame([] {
        arp_fields f;
        f.sip = ip4(10, 0, 0, 8);
        return f;
    }()));
    take_sent();
    const u32 learnt = ip4(10, 0, 0, 8);
    ASSERT_TRUE(entry(b, learnt).exists);

    // Carrier loss forgets what was learnt and keeps what was set by hand.
    set_bit(DEV_STATE_NOCARRIER, &b->state);
    netdev_change_info change{{b, nullptr}, 0};
    EXPECT_EQ(arp_netdev_notify(&arp_netdev_notifier, NETDEV_CHANGE, &change), NOTIFY_DONE);
    clear_bit(DEV_STATE_NOCARRIER, &b->state);
    EXPECT_FALSE(entry(b, learnt).exists);
    EXPECT_TRUE(entry(b, IP_X).exists);

    const int generation = atomic_read(&init_net.ipv4.route_generation);
    // Other events, and a change with carrier and without the no-ARP flag, leave it alone.
    netdev_event_info info{b, nullptr};
    EXPECT_EQ(arp_netdev_notify(&arp_netdev_notifier, NETDEV_UP, &info), NOTIFY_DONE);
    change.flags_changed = IFACE_PROMISC;
    EXPECT_EQ(arp_netdev_notify(&arp_netdev_notifier, NETDEV_CHANGE, &change), NOTIFY_DONE);
    EXPECT_TRUE(entry(b, IP_X).exists);
    EXPECT_EQ(atomic_read(&init_net.ipv4.route_generation), generation);

    // Switching ARP off or on re-resolves every entry of the device.
    change.flags_changed = IFACE_NOARP;
    EXPECT_EQ(arp_netdev_notify(&arp_netdev_notifier, NETDEV_CHANGE, &change), NOTIFY_DONE);
    EXPECT_FALSE(entry(b, IP_X).exists);

    // A new hardware address: the entries go, and cached routes go stale with it.
    ASSERT_EQ(ioctl(NETIOC_SET_ARP, &perm), 0);
    EXPECT_EQ(arp_netdev_notify(&arp_netdev_notifier, NETDEV_CHANGEADDR, &info), NOTIFY_DONE);
    EXPECT_NE(atomic_read(&init_net.ipv4.route_generation), generation);
    EXPECT_FALSE(entry(b, IP_X).exists);

    ASSERT_EQ(ioctl(NETIOC_SET_ARP, &perm), 0);
    arp_device_down(b);
    EXPECT_FALSE(entry(b, IP_X).exists) << "a device going down takes every entry";
}

}  // namespace
}  // namespace varnu::arptest
