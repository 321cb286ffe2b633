// IPv4 multicast routing: slots and their errors, the control socket's options and counters,
// the cache with its thresholds, the unresolved queue with its upcalls and expiry, forwarding
// to the output slots (captured at the neighbour) and the two /proc listings.
#include "mroute_fixture.h"

#include <net/fib_notifier.h>
#include <net/fib_rules.h>

namespace ipmrtest {
namespace {

TEST_F(Mroute, slots_are_added_and_deleted_with_their_errors)
{
    sock* d = daemon();
    struct add_case {
        const char* name;
        u16 index;
        u32 local;
        u8 flags;
        int expected;
    } cases[] = {
        {"by local address", 0, addr(10, 0, 0, 1), 0, 0},
        {"slot in use", 0, addr(10, 0, 0, 1), 0, -EADDRINUSE},
        {"index 32 before anything else", 32, addr(10, 0, 0, 1), 4, -ENFILE},
        {"register interface flag", 1, addr(10, 0, 0, 1), 4, -EINVAL},
        {"address of no device", 1, addr(10, 9, 9, 9), 0, -EADDRNOTAVAIL},
        {"tunnel without tunl0", 1, addr(10, 0, 0, 1), VIF_FLAG_TUNNEL, -ENOBUFS},
    };
    for (const add_case& c : cases)
        EXPECT_EQ(add_vif(d, c.index, c.local, c.flags), c.expected) << c.name;
    EXPECT_EQ(mrt->maxvif, 1);
    EXPECT_EQ(dev->allmulti, 1u) << "a slot keeps its device in all-multicast mode";
    EXPECT_EQ(ipv4_conf_get(&dev->ip_state->conf, IPV4_CONF_MC_FORWARDING), 1);

    EXPECT_EQ(add_vif_by_index(d, 5, dev2), 0);
    EXPECT_EQ(mrt->maxvif, 6);
    EXPECT_EQ(del_vif(d, 3), -EADDRNOTAVAIL) << "an empty slot below the count";
    EXPECT_EQ(del_vif(d, 7), -EADDRNOTAVAIL) << "past the count";
    EXPECT_EQ(del_vif(d, 5), 0);
    EXPECT_EQ(mrt->maxvif, 1) << "the count drops past every empty slot";
    EXPECT_EQ(dev2->allmulti, 0u);
    EXPECT_EQ(del_vif(d, 0), 0);
    EXPECT_EQ(mrt->maxvif, 0);
    EXPECT_EQ(ipv4_conf_get(&dev->ip_state->conf, IPV4_CONF_MC_FORWARDING), 0);
}

TEST_F(Mroute, options_check_socket_length_and_number)
{
    sock* udp = igmp_socket(17);
    sock* d = daemon();
    int one = 1;
    EXPECT_EQ(setopt(udp, MROUTE_OPT_ASSERT, one), -EOPNOTSUPP) << "not an IGMP socket";
    EXPECT_EQ(setopt(d, MROUTE_OPT_ASSERT, one, 2), -EINVAL);
    EXPECT_EQ(setopt(d, MROUTE_OPT_PIM, one), -ENOPROTOOPT);
    EXPECT_EQ(setopt(d, MROUTE_OPT_VERSION, one), -ENOPROTOOPT);
    EXPECT_EQ(setopt(d, 199, one), -ENOPROTOOPT);
    EXPECT_EQ(setopt(d, MROUTE_OPT_ADD_VIF, one), -EINVAL) << "a vif request is 16 bytes";
    EXPECT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, one), -EINVAL) << "a route request is 60 bytes";
    EXPECT_EQ(setopt(d, MROUTE_OPT_TABLE, one), -EBUSY) << "the control socket keeps its table";
    EXPECT_EQ(setopt(d, MROUTE_OPT_ASSERT, one), 0);
    sock* other = igmp_socket();
    EXPECT_EQ(setopt(other, MROUTE_OPT_START, one, 4), -EADDRINUSE) << "one daemon per table";

    struct read_case {
        int opt;
        int len;
        int expected_len;
        u32 expected;
        int err;
    } reads[] = {
        {MROUTE_OPT_VERSION, 4, 4, 0x305, 0},
        {MROUTE_OPT_ASSERT, 4, 4, 1, 0},
        {MROUTE_OPT_ASSERT, -1, 4, 1, 0},
        {MROUTE_OPT_PIM, 4, 4, 0, -ENOPROTOOPT},
    };
    for (const read_case& c : reads) {
        u32 v = 0;
        int len = c.len;
        EXPECT_EQ(ipmr_sock_getopt(d, c.opt, reinterpret_cast<char*>(&v), &len), c.err) << c.opt;
        if (c.err)
            continue;
        EXPECT_EQ(len, c.expected_len);
        EXPECT_EQ(v, c.expected);
    }
    // Two bytes of the 32-bit answer: its first two in memory.
    u32 v = 0xffffffff;
    int len = 2;
    EXPECT_EQ(ipmr_sock_getopt(d, MROUTE_OPT_VERSION, reinterpret_cast<char*>(&v), &len), 0);
    u32 version = 0x305;
    EXPECT_EQ(len, 2);
    EXPECT_EQ(memcmp(&v, &version, 2), 0);
    EXPECT_EQ(reinterpret_cast<u8*>(&v)[2], 0xff);
}

TEST_F(Mroute, a_table_option_selects_and_creates_a_table)
{
    sock* sk = igmp_socket();
    u32 id = 1000000000;
    EXPECT_EQ(setopt(sk, MROUTE_OPT_TABLE, id), -EINVAL);
    id = 7;
    EXPECT_EQ(setopt(sk, MROUTE_OPT_TABLE, id), 0);
    mr_table* t7 = ipmr_table_get(&init_net, 7);
    ASSERT_NE(t7, nullptr);
    EXPECT_EQ(t7->mroute_reg_vif_num, -1);
    // Slots now go to table 7, not to the default table.
    EXPECT_EQ(add_vif(sk, 2, addr(10, 0, 0, 1)), 0);
    EXPECT_EQ(t7->maxvif, 3);
    EXPECT_EQ(mrt->maxvif, 0);
    EXPECT_TRUE(t7->vif_table[2].flags & VIF_FLAG_STATIC) << "added by a socket that does not control the table";
}

TEST_F(Mroute, entries_take_thresholds_of_existing_slots_only)
{
    sock* d = daemon();
    ASSERT_EQ(add_vif(d, 0, addr(10, 0, 0, 1)), 0);
    ASSERT_EQ(add_vif_by_index(d, 2, dev2), 0);
    struct add_case {
        const char* name;
        ipmr_route_request r;
        int expected;
    } cases[] = {
        {"parent 32", route(SOURCE, GROUP, 32, {}), -ENFILE},
        {"unicast group", route(SOURCE, addr(10, 0, 0, 1), 0, {}), -EINVAL},
        {"(*,*)", route(0, 0, 0, {{2, 1}}), 0},
        {"(S,G)", route(SOURCE, GROUP, 0, {{1, 5}, {2, 3}, {3, 7}, {0, 255}}), 0},
    };
    for (const add_case& c : cases)
        EXPECT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, c.r), c.expected) << c.name;
    mr_mfc* c = mr_mfc_find_parent(mrt, std::array<u32, 2>{GROUP, SOURCE}.data(), -1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->mfc_un.res.minvif, 2) << "slots 1 and 3 do not exist, slot 0 has TTL 255";
    EXPECT_EQ(c->mfc_un.res.maxvif, 3);

    // The same key again updates the entry in place.
    EXPECT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, route(SOURCE, GROUP, 2, {{0, 4}})), 0);
    std::string cache = show(ipmr_mfc_seq_ops);
    EXPECT_EQ(cache, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n"
                     "00000000 00000000 0          0        0        0  2:1  \n"
                     "030201EF 1400000A 2          0        0        0  0:4  \n");
    EXPECT_EQ(setopt(d, MROUTE_OPT_DEL_ROUTE, route(SOURCE, addr(239, 9, 9, 9), 0, {})), -ENOENT);
    EXPECT_EQ(setopt(d, MROUTE_OPT_DEL_PROXY_ROUTE, route(SOURCE, GROUP, 1, {})), -ENOENT) << "parent must match";
    EXPECT_EQ(setopt(d, MROUTE_OPT_DEL_PROXY_ROUTE, route(SOURCE, GROUP, 2, {})), 0);
    EXPECT_EQ(mr_mfc_find_parent(mrt, std::array<u32, 2>{GROUP, SOURCE}.data(), -1), nullptr);
}

TEST_F(Mroute, a_flow_without_entry_waits_and_asks_the_daemon)
{
    sock* d = daemon();
    ASSERT_EQ(add_vif(d, 0, addr(10, 0, 0, 1)), 0);
    ASSERT_EQ(add_vif_by_index(d, 1, dev2), 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(receive(dev, 8), 0) << "packet " << i;
    EXPECT_EQ(receive(dev, 8), -ENOBUFS) << "the fifth packet of the flow";
    ASSERT_EQ(queued(d), 1u) << "one upcall per new flow";
    const u8* m = first(d)->data;
    EXPECT_EQ(first(d)->len, 28u);
    EXPECT_EQ(get_unaligned_be16(m + 2), 28u) << "total length of the message";
    EXPECT_EQ(m[8], MR_UPCALL_NOCACHE);
    EXPECT_EQ(m[9], 0);
    EXPECT_EQ(m[10], 0) << "the slot it arrived on";
    EXPECT_EQ(memcmp(m + 12, &SOURCE, 4), 0);
    EXPECT_EQ(memcmp(m + 16, &GROUP, 4), 0);
    EXPECT_EQ(m[20], MR_UPCALL_NOCACHE);
    EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 1);
    EXPECT_NE(show(ipmr_mfc_seq_ops).find("030201EF 1400000A -1         0        0        0\n"), std::string::npos);

    // The daemon's answer forwards what waited, in order, on slot 1.
    at_neighbour.clear();
    EXPECT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, route(SOURCE, GROUP, 0, {{1, 1}})), 0);
    EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 0);
    EXPECT_EQ(mrt->vif_table[1].pkt_out, 4u);
    EXPECT_EQ(mrt->vif_table[0].pkt_in, 4u);
    ASSERT_EQ(at_neighbour.size(), 4u);
    EXPECT_EQ(at_neighbour[0].raw[8], 7) << "TTL one lower";
    EXPECT_EQ(show(ipmr_mfc_seq_ops).find("-1"), std::string::npos) << "the unresolved entry is gone";
}

TEST_F(Mroute, igmp_for_a_group_not_joined_goes_to_the_daemon_alone)
{
    sock* d = daemon();
    ASSERT_EQ(add_vif(d, 0, addr(10, 0, 0, 1)), 0);
    EXPECT_EQ(receive(dev, 1, GROUP, 2), 0);
    ASSERT_EQ(queued(d), 1u);
    EXPECT_EQ(first(d)->data[9], 2) << "the IGMP packet itself, not an upcall";
    EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 0);
}

TEST_F(Mroute, unresolved_entries_expire_and_need_a_daemon)
{
    sock* d = daemon();
    ASSERT_EQ(add_vif(d, 0, addr(10, 0, 0, 1)), 0);
    EXPECT_EQ(receive(dev, 8), 0);
    jiffies += 2000;
    EXPECT_EQ(receive(dev, 8, addr(239, 7, 7, 7)), 0);
    EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 2);
    jiffies += 600;  // the first is 10 s old, the second 2.4 s
    ipmr_unres_expire(&mrt->ipmr_expire_timer);
    EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 1);
    EXPECT_EQ(show(ipmr_mfc_seq_ops).find("030201EF"), std::string::npos);
    EXPECT_NE(show(ipmr_mfc_seq_ops).find("070707EF"), std::string::npos);
    jiffies += 2000;
    ipmr_unres_expire(&mrt->ipmr_expire_timer);
    EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 0);

    // Flows a peer invents cannot pile up: past the limit new ones are dropped, waiting ones
    // still take their packets.
    for (int i = 0; i < IPMR_UNRES_ENTRIES_MAX; i++)
        ASSERT_EQ(receive(dev, 8, addr(239, 8, u8(i >> 8), u8(i))), 0) << i;
    EXPECT_EQ(receive(dev, 8, addr(239, 9, 9, 9)), -ENOBUFS);
    EXPECT_EQ(receive(dev, 8, addr(239, 8, 0, 0)), 0);
    EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), IPMR_UNRES_ENTRIES_MAX);
    skb_queue_purge(&d->sk_receive_queue);
    u32 flush = MR_FLUSH_ROUTES;
    ASSERT_EQ(setopt(d, MROUTE_OPT_FLUSH, flush), 0);
    EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 0);

    // Without a daemon the first packet is dropped and leaves nothing behind.
    ipmr_control_sock_destroyed(d);
    ASSERT_EQ(add_vif(d, 0, addr(10, 0, 0, 1)), 0) << "a static slot";
    EXPECT_EQ(receive(dev, 8), -EINVAL);
    EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 0);
    EXPECT_EQ(receive(dev2, 8), -ENODEV) << "a device without slot";
}

TEST_F(Mroute, forwarding_obeys_thresholds_and_the_parent)
{
    sock* d = daemon();
    ASSERT_EQ(add_vif(d, 0, addr(10, 0, 0, 1)), 0);
    ASSERT_EQ(add_vif_by_index(d, 1, dev2), 0);
    ASSERT_EQ(add_vif_by_index(d, 3, dev2), 0);
    ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, route(SOURCE, GROUP, 0, {{1, 5}, {3, 9}})), 0);
    struct ttl_case {
        u8 ttl;
        u32 out1, out3;
    } cases[] = {{5, 0, 0}, {6, 1, 0}, {9, 1, 0}, {10, 1, 1}};
    for (const ttl_case& c : cases) {
        mrt->vif_table[1].pkt_out = mrt->vif_table[3].pkt_out = 0;
        EXPECT_EQ(receive(dev, c.ttl), 0);
        EXPECT_EQ(mrt->vif_table[1].pkt_out, c.out1) << "ttl " << int(c.ttl);
        EXPECT_EQ(mrt->vif_table[3].pkt_out, c.out3) << "ttl " << int(c.ttl);
    }

    // Arrivals on a slot other than the parent: counted, not forwarded, and reported at most
    // once per 3 seconds while the entry forwards to that slot.
    int one = 1;
    ASSERT_EQ(setopt(d, MROUTE_OPT_ASSERT, one), 0);
    mrt->vif_table[1].pkt_out = mrt->vif_table[3].pkt_out = 0;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(receive(dev2, 64), 0);
    mr_mfc* c = mr_mfc_find_parent(mrt, std::array<u32, 2>{GROUP, SOURCE}.data(), -1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->mfc_un.res.wrong_if, 3u);
    EXPECT_EQ(mrt->vif_table[1].pkt_out + mrt->vif_table[3].pkt_out, 0u);
    ASSERT_EQ(queued(d), 1u);
    EXPECT_EQ(first(d)->data[8], MR_UPCALL_WRONGVIF);
    EXPECT_EQ(first(d)->data[10], 3) << "the highest slot of the arrival device";
    jiffies += 751;
    EXPECT_EQ(receive(dev2, 64), 0);
    EXPECT_EQ(queued(d), 2u);
    // Slot 0 is not an output of the entry: its wrong arrivals are never reported.
    ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, route(SOURCE, GROUP, 1, {{3, 1}})), 0);
    jiffies += 751;
    EXPECT_EQ(receive(dev, 64), 0);
    EXPECT_EQ(queued(d), 2u);
    EXPECT_EQ(c->mfc_un.res.wrong_if, 5u);

    ipmr_sg_counters_request sg{SOURCE, GROUP, 0, 0, 0};
    EXPECT_EQ(ipmr_counters_ioctl(d, MROUTE_IOC_SG_COUNTERS, &sg), 0);
    EXPECT_EQ(sg.packets, c->mfc_un.res.pkt);
    EXPECT_EQ(sg.wrong_if, 5u);
    sg.group = addr(239, 9, 9, 9);
    EXPECT_EQ(ipmr_counters_ioctl(d, MROUTE_IOC_SG_COUNTERS, &sg), -EADDRNOTAVAIL);
}

TEST_F(Mroute, slot_counters_and_the_listing)
{
    sock* d = daemon();
    ASSERT_EQ(add_vif(d, 0, addr(10, 0, 0, 1)), 0);
    ASSERT_EQ(add_vif_by_index(d, 2, dev2), 0);
    ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, route(SOURCE, GROUP, 0, {{2, 1}})), 0);
    EXPECT_EQ(receive(dev, 64), 0);

    mr_vif_counters_request vr{};
    vr.vif_index = 3;
    EXPECT_EQ(ipmr_counters_ioctl(d, MROUTE_IOC_VIF_COUNTERS, &vr), -EINVAL);
    vr.vif_index = 1;
    EXPECT_EQ(ipmr_counters_ioctl(d, MROUTE_IOC_VIF_COUNTERS, &vr), -EADDRNOTAVAIL);
    vr.vif_index = 0;
    EXPECT_EQ(ipmr_counters_ioctl(d, MROUTE_IOC_VIF_COUNTERS, &vr), 0);
    EXPECT_EQ(vr.packets_in, 1u);
    EXPECT_EQ(vr.bytes_in, 36u);
    EXPECT_EQ(ipmr_counters_ioctl(d, 0x1234, &vr), -ENOIOCTLCMD);

    char line0[128], line2[128];
    ::snprintf(line0, sizeof(line0), " 0 %-10s %8d %7d  %8d %7d %05X %08X %08X\n", dev->name, 36, 1, 0, 0, 0,
             addr(10, 0, 0, 1), 0u);
    ::snprintf(line2, sizeof(line2), " 2 %-10s %8d %7d  %8d %7d %05X %08X %08X\n", dev2->name, 0, 0, 36, 1, 8, 0u, 0u);
    const std::string listing =
        std::string("Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n") + line0 + line2;
    EXPECT_EQ(show(ipmr_vif_seq_ops), listing);
    EXPECT_EQ(show(ipmr_vif_seq_ops, 7), listing) << "read in pieces, each read resumes at its slot";
}

// A listing many times longer than the reader's buffer, read in pieces of several sizes:
// every entry once, the resolved ones in the order added and then the unresolved queue, and
// the reader's buffer stays one page however long the listing.
TEST_F(Mroute, the_entry_listing_resumes_each_read_where_the_last_stopped)
{
    sock* d = daemon();
    ASSERT_EQ(add_vif(d, 0, addr(10, 0, 0, 1)), 0);
    ASSERT_EQ(add_vif_by_index(d, 1, dev2), 0);
    std::string expected = "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n";
    char line[128];
    for (int i = 0; i < 300; i++) {
        u32 group = addr(239, 2, u8(i >> 8), u8(i));
        ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, route(SOURCE, group, 0, {{1, 1}})), 0) << i;
        ::snprintf(line, sizeof(line), "%08X %08X %-3hd %8lu %8lu %8lu %2d:%-3d\n", group, SOURCE, short(0), 0ul, 0ul,
                   0ul, 1, 1);
        expected += line;
    }
    // Flows without an entry wait on the unresolved queue, the newest first.
    std::string unresolved;
    for (int i = 0; i < 3; i++) {
        u32 group = addr(239, 3, 0, u8(i));
        ASSERT_EQ(receive(dev, 8, group), 0);
        ::snprintf(line, sizeof(line), "%08X %08X %-3hd %8lu %8lu %8lu\n", group, SOURCE, short(-1), 0ul, 0ul, 0ul);
        unresolved = line + unresolved;
    }
    expected += unresolved;
    ASSERT_GT(expected.size(), 3 * 4096u);
    for (size_t chunk : {size_t(1), size_t(100), size_t(4096), size_t(65536)}) {
        size_t buffer = 0;
        EXPECT_EQ(show(ipmr_mfc_seq_ops, chunk, &buffer), expected) << "reads of " << chunk;
        EXPECT_EQ(buffer, 4096u) << "reads of " << chunk;
    }
}

TEST_F(Mroute, a_daemon_leaving_keeps_what_others_added)
{
    sock* d = daemon();
    sock* admin = igmp_socket();
    ASSERT_EQ(add_vif(d, 0, addr(10, 0, 0, 1)), 0);
    ASSERT_EQ(add_vif_by_index(admin, 1, dev2), 0);
    ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, route(SOURCE, GROUP, 0, {{1, 1}})), 0);
    ASSERT_EQ(setopt(admin, MROUTE_OPT_ADD_ROUTE, route(SOURCE, addr(239, 5, 5, 5), 1, {})), 0);
    EXPECT_EQ(receive(dev, 8, addr(239, 6, 6, 6)), 0) << "an unresolved flow";
    EXPECT_EQ(conf_all.values[IPV4_CONF_MC_FORWARDING - 1], 1);

    ipmr_control_sock_destroyed(d);
    EXPECT_EQ(mrt->mroute_sk, nullptr);
    EXPECT_EQ(conf_all.values[IPV4_CONF_MC_FORWARDING - 1], 0);
    EXPECT_FALSE(vif_exists(mrt, 0));
    EXPECT_TRUE(vif_exists(mrt, 1));
    EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 0);
    EXPECT_EQ(show(ipmr_mfc_seq_ops), "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n"
                                        "050505EF 1400000A 1          0        0        0\n");
    // A flush with flag 2 removes static entries only.
    u32 two = MR_FLUSH_STATIC_ROUTES;
    EXPECT_EQ(setopt(admin, MROUTE_OPT_FLUSH, two), 0);
    EXPECT_EQ(show(ipmr_mfc_seq_ops), "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n");
    EXPECT_TRUE(vif_exists(mrt, 1));
}

TEST_F(Mroute, the_rules_choose_the_table_of_a_received_packet)
{
    fib_rule_family_ops* ops = init_net.ipv4.ipmr_rules_ops;
    ASSERT_NE(ops, nullptr);
    fib_rule* dflt = container_of(ops->rules_list.next, &fib_rule::list);
    EXPECT_TRUE(ipmr_rule_default(dflt));
    EXPECT_EQ(dflt->rule_priority, 0x7fffu);
    mr_table* t = nullptr;
    EXPECT_EQ(ipmr_fib_lookup(&init_net, dev->ifindex, 0, 0, &t), 0);
    EXPECT_EQ(t, mrt);
    // Pointed at table 7, the rule finds no table until the option makes one.
    dflt->table = 7;
    EXPECT_FALSE(ipmr_rule_default(dflt));
    EXPECT_LT(ipmr_fib_lookup(&init_net, dev->ifindex, 0, 0, &t), 0);
    sock* sk = igmp_socket();
    u32 id = 7;
    ASSERT_EQ(setopt(sk, MROUTE_OPT_TABLE, id), 0);
    EXPECT_EQ(ipmr_fib_lookup(&init_net, dev->ifindex, 0, 0, &t), 0);
    EXPECT_EQ(t, ipmr_table_get(&init_net, 7));
    struct act_case {
        u8 action;
        int expected;
    } cases[] = {{12, -EACCES}, {8, -EACCES}, {7, -ENETUNREACH}, {6, -EINVAL}};
    for (const act_case& c : cases) {
        dflt->action = c.action;
        EXPECT_EQ(receive(dev, 8), c.expected) << int(c.action);
    }
}

std::vector<std::pair<unsigned long, int>> heard;  // (event, slot or -1 for an entry)
int hear(notifier_block*, unsigned long event, void* ptr)
{
    auto* info = static_cast<fib_notifier_info*>(ptr);
    if (info->family != RTNL_FAMILY_IPMR)
        return 0;
    bool slot = event == FIB_EVENT_VIF_ADD || event == FIB_EVENT_VIF_DEL;
    heard.push_back({event, slot ? static_cast<mr_vif_event_info*>(ptr)->vif_index : -1});
    return 0;
}

TEST_F(Mroute, notifier_listeners_hear_the_rules_and_table_replayed_then_its_changes)
{
    sock* d = daemon();
    ASSERT_EQ(add_vif(d, 0, addr(10, 0, 0, 1)), 0);
    ASSERT_EQ(add_vif_by_index(d, 2, dev2), 0);
    ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, route(SOURCE, GROUP, 0, {{2, 1}})), 0);
    heard.clear();
    notifier_block nb{hear, nullptr, 0};
    ASSERT_EQ(register_fib_notifier(&nb, nullptr), 0);
    using ev = std::pair<unsigned long, int>;
    // The default rule first, then the slots and the resolved entry.
    EXPECT_EQ(heard, (std::vector<ev>{{FIB_EVENT_RULE_ADD, -1},
                                      {FIB_EVENT_VIF_ADD, 0},
                                      {FIB_EVENT_VIF_ADD, 2},
                                      {FIB_EVENT_ENTRY_ADD, -1}}));
    heard.clear();
    u32 seq = init_net.ipv4.ipmr_seq;
    ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, route(SOURCE, GROUP, 0, {{2, 3}})), 0);
    ASSERT_EQ(setopt(d, MROUTE_OPT_DEL_ROUTE, route(SOURCE, GROUP, 0, {})), 0);
    ASSERT_EQ(del_vif(d, 2), 0);
    EXPECT_EQ(heard, (std::vector<ev>{{FIB_EVENT_ENTRY_REPLACE, -1}, {FIB_EVENT_ENTRY_DEL, -1}, {FIB_EVENT_VIF_DEL, 2}}));
    EXPECT_EQ(init_net.ipv4.ipmr_seq, seq + 3);
    EXPECT_EQ(unregister_fib_notifier(&nb), 0);

    // The sequence a registration checks also moves with the family's rules.
    fib_notifier_ops* nops = init_net.ipv4.ipmr_notifier_ops;
    rtnl_lock();
    unsigned before = nops->fib_seq_read(&init_net);
    init_net.ipv4.ipmr_rules_ops->rules_seq++;  // as a rule change does
    EXPECT_EQ(nops->fib_seq_read(&init_net), before + 1) << "a multicast rule change is part of the sequence";
    init_net.ipv4.ipmr_rules_ops->rules_seq--;
    rtnl_unlock();
}

TEST_F(Mroute, a_device_that_goes_away_leaves_its_slots)
{
    sock* d = daemon();
    ASSERT_EQ(add_vif_by_index(d, 4, dev2), 0);
    ASSERT_EQ(add_vif(d, 0, addr(10, 0, 0, 1)), 0);
    unregister_dev2();
    EXPECT_FALSE(vif_exists(mrt, 4));
    EXPECT_EQ(mrt->maxvif, 1);
}

}  // namespace
}  // namespace ipmrtest
