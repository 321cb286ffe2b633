// IPv6 multicast routing: interface slots and their errors, the control socket's options,
// reads and release, entries whose output set becomes hop-limit thresholds, forwarding to the
// output slots (captured at the downstream wire), wrong-interface reports, the unresolved
// queue with its upcalls, replay and expiry, the counters ioctls and the /proc listings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mroute6_fixture.h"

#include <net/ip6_output.h>

#include <uapi/varnu/if_addr.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>

namespace varnu::mroute6test {
namespace {

// Drives IPv6 multicast routing from outside and checks it at each exit: the table's slots and
// entries, the frames captured on the downstream wire, the messages queued on the control socket,
// and the listings and route netlink replies. The usual path is to take control with a socket, add
// interface slots, add an entry that names an input slot and its outputs, and then inject a
// packet. A packet without an entry waits in the table and sends a message to the controlling
// socket until a matching entry arrives or its time runs out. The clock moves only when a case
// adds to `jiffies`, and the cases call the expiry function themselves. The constant is the length
// of the Ethernet header in front of the IPv6 header in a captured frame.
constexpr unsigned ETH = 14;

TEST_F(Mroute6, slots_are_added_and_deleted_with_their_errors)
{
    varnu::sock* d = daemon();
    // The rows run in order against one table: the "slot in use" row depends on the first row
    // having filled slot 0. A null device makes `add_mif` send an interface index that no device
    // has.
    struct add_case {
        const char* name;
        u16 index;
        net_device* dev;
        u8 flags;
        int expected;
    } cases[] = {
        {"upstream device", 0, up, 0, 0},
        {"slot in use", 0, down, 0, -EADDRINUSE},
        {"index 32", 32, up, 0, -ENFILE},
        {"flags must be 0", 1, up, 1, -EINVAL},
        {"no such device", 1, nullptr, 0, -EADDRNOTAVAIL},
        {"downstream device at 5", 5, down, 0, 0},
    };
    for (const add_case& c : cases)
        EXPECT_EQ(add_mif(d, c.index, c.dev, c.flags), c.expected) << c.name;
    // The count is the highest used index plus one, so slots 0 and 5 give 6 although slots 1 to 4
    // are empty.
    EXPECT_EQ(mrt->maxvif, 6);
    EXPECT_EQ(mrt->vif_table[5].link, down->ifindex) << "the link is the device's own index";
    EXPECT_EQ(mrt->vif_table[5].flags, 0) << "the control socket's slots are not static";
    // Taking a slot turns on multicast forwarding for its device and makes the device accept all
    // multicast frames.
    EXPECT_EQ(up->ip6_state->conf.mc_forwarding, 1);
    EXPECT_GE(up->allmulti, 1u);

    EXPECT_EQ(del_mif(d, 40), -EADDRNOTAVAIL) << "no range check: past the count";
    EXPECT_EQ(del_mif(d, 3), -EADDRNOTAVAIL) << "an empty slot below the count";
    EXPECT_EQ(del_mif(d, 5), 0);
    // Removing slot 5 lets the count fall past the empty slots 4 to 1 down to slot 0, which is
    // still in use: 0 + 1 = 1.
    EXPECT_EQ(mrt->maxvif, 1) << "the count drops past every empty slot";
    EXPECT_EQ(down->ip6_state->conf.mc_forwarding, 0);
    EXPECT_EQ(del_mif(d, 0), 0);
    EXPECT_EQ(mrt->maxvif, 0);
    EXPECT_EQ(up->ip6_state->conf.mc_forwarding, 0);
}

TEST_F(Mroute6, a_device_without_ipv6_state_takes_a_slot_until_it_goes)
{
    varnu::sock* d = daemon();
    new_simeth(*sock, "mrbare");
    net_device* bare = dev_named("mrbare");
    ASSERT_NE(bare, nullptr);
    // The case rests on the device having no IPv6 record, so that adding and removing the slot
    // must cope with its absence.
    ASSERT_EQ(bare->ip6_state, nullptr);
    ASSERT_EQ(add_mif(d, 2, bare), 0);
    EXPECT_EQ(mrt->maxvif, 3);
    rtnl_link_header ifm{};
    ifm.index = bare->ifindex;
    // The slot is never deleted through the control socket; removing the device has to clear it,
    // which takes the count from 3 to 0.
    ASSERT_EQ(sock->ack_of(rtnltest::request::link(RTM_DELLINK, NLM_F_ACK, ifm).done()), 0);
    EXPECT_EQ(mrt->maxvif, 0) << "the slot goes with its device";
}

TEST_F(Mroute6, options_check_socket_length_and_number)
{
    // A raw socket of another protocol number, so the socket's protocol is what gets it refused.
    varnu::sock* udp = open(17);
    int one = 1;
    EXPECT_EQ(setopt(udp, MROUTE_OPT_START, one), -EOPNOTSUPP) << "not a raw ICMPv6 socket";
    varnu::sock* d = open();
    u64 eight = 1;
    EXPECT_EQ(setopt(d, MROUTE_OPT_START, eight), 0) << "any length from 4 bytes on";
    // Besides the devices' own settings, taking control raises the namespace-wide forwarding
    // setting.
    EXPECT_EQ(init_net.ipv6.conf_all->mc_forwarding, 1);
    EXPECT_EQ(setopt(open(), MROUTE_OPT_START, one), -EADDRINUSE) << "one daemon per table";

    // The argument bytes are all zero, so a row is decided by its option number and length and not
    // by its contents.
    struct opt_case {
        const char* name;
        int opt;
        unsigned len;
        int expected;
    } cases[] = {
        {"start too short", MROUTE_OPT_START, 3, -EINVAL},
        {"slot request short", MROUTE_OPT_ADD_VIF, 11, -EINVAL},
        {"delete argument short", MROUTE_OPT_DEL_VIF, 1, -EINVAL},
        {"entry request short", MROUTE_OPT_ADD_ROUTE, 91, -EINVAL},
        {"proxy entry request short", MROUTE_OPT_DEL_PROXY_ROUTE, 91, -EINVAL},
        {"assert is exactly 4", MROUTE_OPT_ASSERT, 8, -EINVAL},
        {"flush is exactly 4", MROUTE_OPT_FLUSH, 2, -EINVAL},
        {"pim", MROUTE_OPT_PIM, 4, -ENOPROTOOPT},
        {"table", MROUTE_OPT_TABLE, 4, -ENOPROTOOPT},
        {"version is read only", MROUTE_OPT_VERSION, 4, -ENOPROTOOPT},
    };
    u8 buf[128] = {};
    for (const opt_case& c : cases)
        EXPECT_EQ(ip6mr_sock_setopt(d, c.opt, reinterpret_cast<char*>(buf), c.len), c.expected) << c.name;
    // Longer arguments than the record are accepted: only the record is read.
    ip6mr_mif_request req[2] = {};
    // Only the first record is filled in; it asks for slot 0, and the second record merely makes
    // the argument longer.
    req[0].ifindex = u16(up->ifindex);
    EXPECT_EQ(ip6mr_sock_setopt(d, MROUTE_OPT_ADD_VIF, reinterpret_cast<char*>(req), sizeof(req)), 0);
    EXPECT_EQ(setopt(d, MROUTE_OPT_ASSERT, one), 0);
    EXPECT_EQ(mrt->mroute_do_assert, 1);

    // The length is both input and output. A buffer of 8 comes back as 4, the size of the value; a
    // buffer of 1 gets one byte; a negative length is refused and left as it was.
    struct read_case {
        int opt;
        int len;
        int expected_len;
        u32 expected;
        int err;
    } reads[] = {
        {MROUTE_OPT_VERSION, 4, 4, 0x305, 0},
        {MROUTE_OPT_VERSION, 8, 4, 0x305, 0},
        {MROUTE_OPT_ASSERT, 4, 4, 1, 0},
        {MROUTE_OPT_ASSERT, 1, 1, 1, 0},
        {MROUTE_OPT_ASSERT, -1, -1, 0, -EINVAL},
        {MROUTE_OPT_PIM, 4, 4, 0, -ENOPROTOOPT},
    };
    for (const read_case& c : reads) {
        // Cleared for each row, so a value left from the previous read cannot pass for this one.
        u32 v = 0;
        int len = c.len;
        EXPECT_EQ(ip6mr_sock_getopt(d, c.opt, reinterpret_cast<char*>(&v), &len), c.err) << c.opt << " len " << c.len;
        EXPECT_EQ(len, c.expected_len) << c.opt << " len " << c.len;
        if (c.err)
            continue;
        u32 want = c.expected;
        // Only the first byte in memory was written, so it is compared with the first byte of the
        // expected value, which holds for either byte order.
        if (c.expected_len == 1)
            EXPECT_EQ(reinterpret_cast<u8*>(&v)[0], reinterpret_cast<u8*>(&want)[0]);
        else
            EXPECT_EQ(v, want);
    }
}

// A raw ICMPv6 socket's own calls reach multicast routing: its level-41 options and reads,
// and the counter ioctls beside its queue queries.
TEST_F(Mroute6, the_raw_socket_calls_reach_multicast_routing)
{
    // Opened without the `daemon` helper, because taking control through the socket's own option
    // call is part of what is checked.
    varnu::sock* d = open();
    const proto* p = d->sk_prot;
    int one = 1;
    ASSERT_EQ(p->setsockopt(d, 41, MROUTE_OPT_START, reinterpret_cast<char*>(&one), sizeof(one)), 0);
    EXPECT_EQ(rcu_dereference_protected(mrt->mroute_sk), d);
    u32 version = 0;
    int len = sizeof(version);
    ASSERT_EQ(p->getsockopt(d, 41, MROUTE_OPT_VERSION, reinterpret_cast<char*>(&version), &len), 0);
    EXPECT_EQ(version, 0x305u);
    ip6mr_mif_request m{};
    m.ifindex = u16(up->ifindex);
    ASSERT_EQ(p->setsockopt(d, 41, MROUTE_OPT_ADD_VIF, reinterpret_cast<char*>(&m), sizeof(m)), 0);
    // The zeroed request asks for slot 0, the one just added.
    mr_vif_counters_request vr{};
    EXPECT_EQ(p->ioctl(d, int(MROUTE_IOC_VIF_COUNTERS), reinterpret_cast<unsigned long>(&vr)), 0);
    EXPECT_EQ(p->setsockopt(d, 41, MROUTE_OPT_PIM, reinterpret_cast<char*>(&one), sizeof(one)), -ENOPROTOOPT);
    // The helper also takes the socket off the fixture's list, so TearDown does not release it a
    // second time.
    close(d);
    EXPECT_EQ(rcu_dereference_protected(mrt->mroute_sk), nullptr) << "closing the socket gives up control";
    EXPECT_EQ(mrt->maxvif, 0);
}

TEST_F(Mroute6, the_output_set_forwards_by_hop_limit)
{
    varnu::sock* d = daemon();
    ASSERT_EQ(add_mif(d, 0, up), 0);
    ASSERT_EQ(add_mif(d, 5, down), 0);
    // Outputs 0 and 5 leave a gap, so the checks below can tell an output slot from an unused one.
    ip6mr_route_request r = route(source, group, 0, {0, 5});
    ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, r), 0);
    ip6mr_mfc key{};
    key.mf6c_mcastgrp = group;
    key.mf6c_origin = source;
    mr_mfc* e = mr_mfc_find(mrt, &key.mf6c_mcastgrp);
    ASSERT_NE(e, nullptr);
    // Each slot in the output set gets a threshold of 1 taken from its slot; slot 1, which is not
    // in the set, is marked as no output.
    EXPECT_EQ(e->mfc_un.res.ttls[0], 1);
    EXPECT_EQ(e->mfc_un.res.ttls[5], 1);
    EXPECT_EQ(e->mfc_un.res.ttls[1], MFC_TTL_NONE);
    EXPECT_EQ(e->mfc_un.res.minvif, 0);
    // The range runs from the first output to one past the last, 0 up to but not including 6, and
    // bounds the slots to look at when forwarding.
    EXPECT_EQ(e->mfc_un.res.maxvif, 6);

    // A packet leaves only if its hop limit is greater than the threshold: 1 > 1 fails, 2 > 1
    // passes.
    EXPECT_EQ(input(1), 0);
    EXPECT_TRUE(frames.empty()) << "hop limit 1 does not pass threshold 1";
    EXPECT_EQ(input(2), 0);
    ASSERT_EQ(frames.size(), 1u);
    const octets& f = frames[0];
    ASSERT_GE(f.size(), ETH + 40);
    // Byte 7 of the IPv6 header is the hop limit, sent in as 2, and the destination address starts
    // at byte 24.
    EXPECT_EQ(f[ETH + 7], 1) << "the hop limit is decremented";
    EXPECT_EQ(memcmp(&f[ETH + 24], &group, 16), 0);
    // An IPv6 group maps to 33:33 followed by the last four bytes of its address; ff0e::101 ends
    // in 00 00 01 01.
    const u8 mac[6] = {0x33, 0x33, 0, 0, 0x01, 0x01};
    EXPECT_EQ(memcmp(f.data(), mac, 6), 0) << "sent to the group's link-layer address";

    // The entry and the input slot count both packets, including the one whose hop limit stopped
    // it, while the output slot counts only the one sent.
    EXPECT_EQ(e->mfc_un.res.pkt, 2u);
    EXPECT_EQ(mrt->vif_table[0].pkt_in, 2u);
    EXPECT_EQ(mrt->vif_table[5].pkt_out, 1u);
    // 48 bytes are the 40-byte IPv6 header plus the default payload of 8; the Ethernet header is
    // not counted.
    EXPECT_EQ(mrt->vif_table[5].bytes_out, 48u);

    mr_vif_counters_request vr{};
    vr.vif_index = 5;
    ASSERT_EQ(ip6mr_counters_ioctl(d, MROUTE_IOC_VIF_COUNTERS, &vr), 0);
    EXPECT_EQ(vr.packets_out, 1u);
    EXPECT_EQ(vr.bytes_out, 48u);
    // Slot 1 lies below the slot count but is empty, so being in range is not enough.
    vr.vif_index = 1;
    EXPECT_EQ(ip6mr_counters_ioctl(d, MROUTE_IOC_VIF_COUNTERS, &vr), -EADDRNOTAVAIL);
    ip6mr_sg_counters_request sr{};
    memcpy(sr.source.addr, &source, 16);
    memcpy(sr.group.addr, &group, 16);
    ASSERT_EQ(ip6mr_counters_ioctl(d, MROUTE_IOC_SG_COUNTERS, &sr), 0);
    EXPECT_EQ(sr.packets, 2u);
    // Two packets of 48 bytes each make 96.
    EXPECT_EQ(sr.bytes, 96u);
    // Flipping the lowest bit turns the group into ff0e::100, which has no entry.
    sr.group.addr[15] ^= 1;
    EXPECT_EQ(ip6mr_counters_ioctl(d, MROUTE_IOC_SG_COUNTERS, &sr), -EADDRNOTAVAIL);
    EXPECT_EQ(ip6mr_counters_ioctl(d, 0x89E2, &sr), -ENOIOCTLCMD);
}

// Multicast input hands packets to multicast routing only while a daemon runs, and only for
// groups beyond the link that this host has not forwarded already.
TEST_F(Mroute6, multicast_input_forwards_while_a_daemon_runs)
{
    // Sets the receive flags itself, since these decide whether the packet may be forwarded. The
    // hop limit of 9 is well above the threshold, so it is never the reason a packet stays.
    auto receive = [&](const in6_addr& grp, u16 flags = 0) {
        skbuff* skb = packet(source, grp, 9, up);
        inet6_cb(skb)->rcv_flags = flags;
        inet6_cb(skb)->router_alert = 0;
        return ip6_mcast_input(skb);
    };
    // This socket never takes control, which shows that slots and entries can be set up before any
    // daemon runs.
    varnu::sock* admin = open();
    ASSERT_EQ(add_mif(admin, 0, up), 0);
    ASSERT_EQ(add_mif(admin, 1, down), 0);
    ip6mr_route_request r = route(source, group, 0, {1});
    ASSERT_EQ(setopt(admin, MROUTE_OPT_ADD_ROUTE, r), 0);
    // The link-local group gets an entry too, so that its packet stays because of its scope and
    // not for lack of a route.
    ip6mr_route_request ll = route(source, a6("ff02::101"), 0, {1});
    ASSERT_EQ(setopt(admin, MROUTE_OPT_ADD_ROUTE, ll), 0);

    EXPECT_EQ(receive(group), 0);
    EXPECT_TRUE(frames.empty()) << "no daemon: multicast forwarding is off";
    // Another socket takes control; the slots and entries added before it stay usable, and the
    // same packet now goes out.
    daemon();
    EXPECT_EQ(receive(group), 0);
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(receive(a6("ff02::101")), 0);
    EXPECT_EQ(receive(group, IP6RCV_FORWARDED), 0);
    // Still the one frame from before: the two packets since then added none.
    EXPECT_EQ(frames.size(), 1u) << "neither a link-local group nor a forwarded packet";
    // Router alert 0 is MLD's: a packet that carries it and is no MLD message stays here.
    EXPECT_EQ(receive(group, IP6RCV_ROUTER_ALERT), 0);
    EXPECT_EQ(frames.size(), 1u) << "a non-MLD packet with router alert 0 is not forwarded";
}

TEST_F(Mroute6, entry_requests_check_parent_and_group)
{
    varnu::sock* d = daemon();
    ASSERT_EQ(add_mif(d, 0, up), 0);
    ip6mr_route_request bad_parent = route(source, group, 32, {0});
    EXPECT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, bad_parent), -ENFILE);
    ip6mr_route_request unicast = route(source, a6("2001:db8::9"), 0, {0});
    EXPECT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, unicast), -EINVAL);
    // Adding checks that the group is multicast, but deleting only looks the entry up, so the same
    // request fails as not found.
    EXPECT_EQ(setopt(d, MROUTE_OPT_DEL_ROUTE, unicast), -ENOENT);
    ip6mr_route_request star = route(a6("::"), a6("::"), 0, {0});
    EXPECT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, star), 0) << "(*,*) has an all-zero group";
    ip6mr_route_request proxy = route(source, group, 0, {0});
    ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_PROXY_ROUTE, proxy), 0);
    // The entry was added with parent 0. With parent 1 the proxy delete misses it, while the plain
    // delete below removes it despite the wrong parent.
    proxy.parent = 1;
    EXPECT_EQ(setopt(d, MROUTE_OPT_DEL_PROXY_ROUTE, proxy), -ENOENT) << "a proxy delete matches the parent";
    EXPECT_EQ(setopt(d, MROUTE_OPT_DEL_ROUTE, proxy), 0) << "a plain delete matches any parent";
    EXPECT_EQ(setopt(d, MROUTE_OPT_DEL_ROUTE, proxy), -ENOENT);
}

TEST_F(Mroute6, a_packet_on_the_wrong_interface_is_counted_and_reported)
{
    varnu::sock* d = daemon();
    ASSERT_EQ(add_mif(d, 0, up), 0);
    ASSERT_EQ(add_mif(d, 1, down), 0);
    // The entry expects the flow on slot 0 and sends it out on slot 1; the packets below come in
    // on slot 1 instead.
    ip6mr_route_request r = route(source, group, 0, {1});
    ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, r), 0);
    int one = 1;
    ASSERT_EQ(setopt(d, MROUTE_OPT_ASSERT, one), 0);
    // Arriving on slot 1, an output: reported once per interval.
    EXPECT_EQ(input(64, down), 0);
    EXPECT_EQ(input(64, down), 0);
    EXPECT_TRUE(frames.empty());
    ip6mr_sg_counters_request sr{};
    memcpy(sr.source.addr, &source, 16);
    memcpy(sr.group.addr, &group, 16);
    ASSERT_EQ(ip6mr_counters_ioctl(d, MROUTE_IOC_SG_COUNTERS, &sr), 0);
    // Both packets are counted, though only the first is reported, because the second arrives
    // within the same interval.
    EXPECT_EQ(sr.wrong_if, 2u);
    std::vector<octets> msgs = queued(d);
    ASSERT_EQ(msgs.size(), 1u);
    // A message starts with a 40-byte IPv6 header and the report record follows it; the record's
    // second byte is its type.
    EXPECT_EQ(msgs[0][40 + 1], MR_UPCALL_WRONGVIF);
    ip6mr_upcall_msg u;
    memcpy(&u, &msgs[0][40], sizeof(u));
    EXPECT_EQ(u.mif_index, 1) << "the slot it arrived on";
    // One tick beyond the interval, so the next packet is reported again and the queue grows from
    // 1 to 2.
    jiffies += IP6MR_ASSERT_INTERVAL + 1;
    EXPECT_EQ(input(64, down), 0);
    EXPECT_EQ(queued(d).size(), 2u);
}

TEST_F(Mroute6, an_unresolved_flow_waits_for_the_daemon)
{
    varnu::sock* d = daemon();
    ASSERT_EQ(add_mif(d, 0, up), 0);
    ASSERT_EQ(add_mif(d, 1, down), 0);
    // No entry exists yet, so these packets are held and the calls still return 0.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(input(9), 0) << "packet " << i;
    EXPECT_EQ(input(9), -ENOBUFS) << "four packets wait at most";
    // The counter is in flows, not packets: four waiting packets of one source and group make 1.
    EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 1);
    EXPECT_TRUE(timer_pending(&mrt->ipmr_expire_timer)) << "the expiry runs from the first entry";

    std::vector<octets> msgs = queued(d);
    ASSERT_EQ(msgs.size(), 1u) << "one upcall per new flow";
    const octets& m = msgs[0];
    // 80 bytes are the 40-byte IPv6 header and a 40-byte record, whose last two fields are the
    // source at offset 48 and the group at offset 64.
    ASSERT_EQ(m.size(), 80u);
    EXPECT_EQ(m[0] >> 4, 6) << "a copy of the IPv6 header";
    EXPECT_EQ(memcmp(&m[24], &group, 16), 0);
    EXPECT_EQ(m[40], 0);
    EXPECT_EQ(m[41], MR_UPCALL_NOCACHE);
    ip6mr_upcall_msg u;
    memcpy(&u, &m[40], sizeof(u));
    EXPECT_EQ(u.mif_index, 0);
    EXPECT_EQ(memcmp(&m[48], &source, 16), 0);
    EXPECT_EQ(memcmp(&m[64], &group, 16), 0);

    std::string cache = show(ip6mr_mfc_seq_ops);
    // An unresolved flow has no input slot yet, which the listing shows as -1.
    EXPECT_NE(cache.find("ff0e:0000:0000:0000:0000:0000:0000:0101 2001:0db8:0001:0000:0000:0000:0000:0005 -1 "),
              std::string::npos)
        << cache;

    ip6mr_route_request r = route(source, group, 0, {1});
    // Adding the matching entry sends the held packets at once, within the call, so the frames can
    // be counted right after it.
    ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, r), 0);
    EXPECT_EQ(frames.size(), 4u) << "the waiting packets leave on the new entry";
    EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 0);
}

TEST_F(Mroute6, unresolved_entries_expire)
{
    varnu::sock* d = daemon();
    ASSERT_EQ(add_mif(d, 0, up), 0);
    EXPECT_EQ(input(9), 0);
    // Lets the first flow age before the second one starts, so that they fall due at different
    // times.
    jiffies += 2000;
    // Changes the group to ff0e::102, which makes the next packet a second flow instead of another
    // one in the first queue.
    group.s6_addr[15] = 2;
    EXPECT_EQ(input(9), 0);
    EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 2);
    jiffies += 600;  // the first is 10.4 s old, the second 2.4 s
    // The first flow is 2600 ticks old and goes; the second is 600 ticks old and stays.
    ip6mr_unres_expire(&mrt->ipmr_expire_timer);
    EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 1);
    // A flow lives 2500 ticks, so the one of age 600 has 1900 left, and the timer is set to
    // exactly that.
    EXPECT_EQ(mrt->ipmr_expire_timer.expires, u32(jiffies + 1900)) << "re-armed for the one left";
    // Brings the second flow to age 2499, one tick short; the single tick added further down makes
    // it 2500 and due.
    jiffies += 1899;
    ip6mr_unres_expire(&mrt->ipmr_expire_timer);
    EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 1) << "not due yet";
    jiffies += 1;
    ip6mr_unres_expire(&mrt->ipmr_expire_timer);
    EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 0);
}

TEST_F(Mroute6, without_a_slot_or_a_daemon_nothing_waits)
{
    // The packet is refused before anything is queued, because its arrival device belongs to no
    // slot.
    EXPECT_EQ(input(9), -ENODEV) << "the device has no slot";
    varnu::sock* d = daemon();
    ASSERT_EQ(add_mif(d, 0, up), 0);
    // A slot added by a socket with the capability outlives the daemon.
    close(d);
    EXPECT_EQ(mrt->maxvif, 0) << "the daemon's slots go with it";
    varnu::sock* admin = open();
    ASSERT_EQ(add_mif(admin, 0, up), 0);
    // The slot was added by a socket that is not in control, so it is static and does not depend
    // on a daemon.
    EXPECT_EQ(mrt->vif_table[0].flags, VIF_FLAG_STATIC);
    EXPECT_EQ(input(9), -EINVAL) << "no control socket to send the upcall to";
    // With nobody to ask, the new flow is dropped again instead of being left to wait for its
    // expiry.
    EXPECT_EQ(atomic_read(&mrt->cache_resolve_queue_len), 0);
}

TEST_F(Mroute6, only_the_control_socket_gives_up_control)
{
    varnu::sock* d = daemon();
    varnu::sock* other = open();
    varnu::sock* udp = open(17);
    ASSERT_EQ(add_mif(d, 0, up), 0);
    ip6mr_route_request r = route(source, group, 0, {0});
    ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, r), 0);
    // The function is called directly on two sockets that do not hold control, one of another
    // protocol and one of the right kind; neither may disturb the table.
    EXPECT_EQ(ip6mr_control_sock_close(udp), -EACCES);
    EXPECT_EQ(ip6mr_control_sock_close(other), -EACCES);
    int zero = 0;
    EXPECT_EQ(setopt(other, MROUTE_OPT_STOP, zero), -EACCES);
    // Closing the socket tries to give up control as well, and that attempt must have no effect
    // because another socket holds it.
    close(other);
    EXPECT_EQ(rcu_dereference_protected(mrt->mroute_sk), d) << "closing another raw socket leaves the table";
    EXPECT_EQ(mrt->maxvif, 1);
    // With no packet given, the call answers whether the namespace has a controlling socket at
    // all; it turns false after the stop below.
    EXPECT_TRUE(mroute6_is_socket(&init_net, nullptr));

    EXPECT_EQ(setopt(d, MROUTE_OPT_STOP, zero), 0);
    EXPECT_FALSE(mroute6_is_socket(&init_net, nullptr));
    // Giving up control also clears the slot and the entry that this socket added, and lowers the
    // namespace-wide setting.
    EXPECT_EQ(mrt->maxvif, 0);
    EXPECT_TRUE(list_empty(&mrt->mfc_cache_list));
    EXPECT_EQ(init_net.ipv6.conf_all->mc_forwarding, 0);
    EXPECT_EQ(setopt(d, MROUTE_OPT_STOP, zero), -EACCES) << "no longer in control";
}

TEST_F(Mroute6, flush_removes_by_kind)
{
    varnu::sock* admin = open();
    ASSERT_EQ(add_mif(admin, 0, up), 0);  // static: not the control socket
    varnu::sock* d = daemon();
    ASSERT_EQ(add_mif(d, 1, down), 0);
    ip6mr_route_request r = route(source, group, 0, {1});
    ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, r), 0);
    // This kind covers only slots that are not static, so slot 1 goes and slot 0 stays. The entry
    // survives even though its one output slot is gone.
    u32 flags = MR_FLUSH_VIFS;
    ASSERT_EQ(setopt(d, MROUTE_OPT_FLUSH, flags), 0);
    EXPECT_TRUE(vif_exists(mrt, 0));
    EXPECT_FALSE(vif_exists(mrt, 1));
    EXPECT_FALSE(list_empty(&mrt->mfc_cache_list));
    // The kinds can be combined in one call; together they remove the entry and the remaining
    // static slot.
    flags = MR_FLUSH_ROUTES | MR_FLUSH_STATIC_VIFS;
    ASSERT_EQ(setopt(d, MROUTE_OPT_FLUSH, flags), 0);
    EXPECT_EQ(mrt->maxvif, 0);
    EXPECT_TRUE(list_empty(&mrt->mfc_cache_list));
}

TEST_F(Mroute6, the_listings_show_slots_and_entries)
{
    varnu::sock* d = daemon();
    ASSERT_EQ(add_mif(d, 0, up), 0);
    ASSERT_EQ(add_mif(d, 3, down), 0);
    ip6mr_route_request r = route(source, group, 0, {3});
    ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, r), 0);
    // One 48-byte packet goes in at slot 0 and out at slot 3, which gives the counters expected in
    // both listings.
    EXPECT_EQ(input(7), 0);
    EXPECT_EQ(show(ip6mr_vif_seq_ops), "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n"
                                         " 0 mr0              48       1         0       0 00000\n"
                                         " 3 mr1               0       0        48       1 00000\n");
    // In the last column "3:1" is an output slot and its threshold. The whole text is compared, so
    // spacing counts, including the blanks at the end of the line.
    EXPECT_EQ(show(ip6mr_mfc_seq_ops),
              "Group                            Origin                           Iif      Pkts  Bytes     Wrong  Oifs\n"
              "ff0e:0000:0000:0000:0000:0000:0000:0101 2001:0db8:0001:0000:0000:0000:0000:0005 0          1       48"
              "        0  3:1  \n");
}

}  // namespace
}  // namespace varnu::mroute6test

namespace varnu::mroute6test {
namespace {

// Route netlink, family 129: the dump of the single table, under any table id a strict request
// names, and its refusal once the namespace has no table.
class Mroute6Dump : public Mroute6 {
protected:
    // Returns only the route messages; the closing or error message is reported through the two
    // optional pointers. If no such message arrives the pointers are left untouched, which lets a
    // caller preset them to detect that.
    std::vector<rtnltest::reply> dump(u8 table, std::string* text = nullptr, int* error = nullptr)
    {
        rt_route_header rtm{};
        rtm.family = RTNL_FAMILY_IP6MR;
        rtm.table = table;
        rtnltest::request q(RTM_GETROUTE, NLM_F_DUMP, &rtm, sizeof(rtm));
        EXPECT_GE(sock->send(q.done()), 0);
        std::vector<rtnltest::reply> routes;
        for (rtnltest::reply& m : sock->drain()) {
            if (m.hdr.msg_type == RTM_NEWROUTE) {
                // Moving the reply out is fine here, since the drained list is not read again.
                routes.push_back(std::move(m));
            } else if (m.hdr.msg_type == NLMSG_DONE || m.hdr.msg_type == NLMSG_ERROR) {
                if (error)
                    *error = m.error();
                if (text)
                    *text = m.ack_text();
            }
        }
        return routes;
    }
};

TEST_F(Mroute6Dump, any_table_id_selects_the_single_table)
{
    varnu::sock* d = daemon();
    ASSERT_EQ(add_mif(d, 0, up), 0);
    ASSERT_EQ(add_mif(d, 1, down), 0);
    ip6mr_route_request r = route(source, group, 0, {1});
    ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, r), 0);
    // The entry above holds its own copy of the group, so changing the fixture's group now makes
    // the next packet a different flow, one without an entry.
    group.s6_addr[15] = 0x77;
    ASSERT_EQ(input(9), 0);  // an unresolved flow

    // Strict checking makes the kernel treat the table number in the request header as a filter.
    sock->option(NLO_STRICT_GETS, 1);
    // The request names table 7, yet the answers carry 254, the number of the one table there is.
    std::vector<rtnltest::reply> msgs = dump(7);
    ASSERT_EQ(msgs.size(), 2u) << "resolved, then unresolved";
    const rtnltest::reply& res = msgs[0];
    rt_route_header h;
    memcpy(&h, res.payload.data(), sizeof(h));
    EXPECT_EQ(h.family, RTNL_FAMILY_IP6MR);
    EXPECT_EQ(h.dst_len, 128);
    EXPECT_EQ(h.src_len, 128);
    EXPECT_EQ(h.table, 254);
    EXPECT_EQ(h.protocol, RTPROT_MROUTED);
    EXPECT_EQ(h.type, RTN_MULTICAST);
    EXPECT_EQ(res.hdr.msg_flags & 0x20, 0x20) << "marked as filtered";
    // The attributes start after the route header, so its size has to be set before parsing; this
    // is done on a copy because the reply is const.
    rtnltest::reply copy = res;
    copy.hdrlen = int(sizeof(rt_route_header));
    auto attrs = copy.attrs();
    u32 table = 0, iif = 0;
    memcpy(&table, attrs.at(RTA_TABLE).data(), 4);
    memcpy(&iif, attrs.at(RTA_IIF).data(), 4);
    EXPECT_EQ(table, 254u);
    EXPECT_EQ(iif, u32(up->ifindex));
    ASSERT_EQ(attrs.at(RTA_SRC).size(), 16u);
    EXPECT_EQ(memcmp(attrs.at(RTA_SRC).data(), &source, 16), 0);
    const std::vector<u8>& mp = attrs.at(RTA_MULTIPATH);
    // The size equals one next-hop header, so there is exactly one output and no attribute follows
    // it.
    ASSERT_EQ(mp.size(), sizeof(rt_nexthop_header)) << "one output: slot 1";
    rt_nexthop_header nh;
    memcpy(&nh, mp.data(), sizeof(nh));
    EXPECT_EQ(nh.ifindex, down->ifindex);
    // The hops field carries the output's threshold, which is 1 by default in `add_mif`.
    EXPECT_EQ(nh.hops, 1);
    rt_route_header uh;
    memcpy(&uh, msgs[1].payload.data(), sizeof(uh));
    EXPECT_EQ(uh.flags & RTM_F_UNRESOLVED, RTM_F_UNRESOLVED);

    sock->option(NLO_STRICT_GETS, 0);
    EXPECT_EQ(dump(0).size(), 2u) << "without a filter";
}

TEST_F(Mroute6Dump, without_a_table_a_family_129_filter_is_refused)
{
    // Takes the table away early. The fixture's pointer to it is stale from here on, and the table
    // is created again at the end because TearDown removes it once more.
    ip6mr_namespace_exit(&init_net);
    sock->option(NLO_STRICT_GETS, 1);
    std::string text;
    int error = 0;
    EXPECT_TRUE(dump(7, &text, &error).empty());
    EXPECT_EQ(error, -ENOENT);
    EXPECT_EQ(text, "ipv6: MR table does not exist");
    sock->option(NLO_STRICT_GETS, 0);
    // Preset to a value that is not a result, so that the 0 below must have come from the closing
    // message.
    error = 1;
    EXPECT_TRUE(dump(0, nullptr, &error).empty());
    EXPECT_EQ(error, 0) << "an empty dump without a filter";
    ASSERT_EQ(ip6mr_namespace_init(&init_net), 0);
}

}  // namespace
}  // namespace varnu::mroute6test

namespace varnu::mroute6test {
namespace {

// A route query for a group arriving on a slot's device is answered from the cache, or once
// the daemon has resolved the flow, or with -ETIMEDOUT when it never does.
class Mroute6Query : public Mroute6 {
protected:
    // Only sends the query. The answer is drained separately, because for an unresolved flow it
    // does not come until later.
    void ask(const in6_addr& grp)
    {
        rt_route_header rtm{};
        rtm.family = AF_INET6;
        rtnltest::request q(RTM_GETROUTE, 0, &rtm, sizeof(rtm));
        q.attr(RTA_DST, &grp, 16).attr(RTA_SRC, &source, 16).word(RTA_IIF, u32(up->ifindex));
        ASSERT_GE(sock->send(q.done()), 0);
    }
    // The outputs of the forwarding answers among `msgs`, by device index.
    static std::vector<int> outputs(const rtnltest::reply& m)
    {
        rtnltest::reply r = m;
        r.hdrlen = int(sizeof(rt_route_header));
        std::vector<int> out;
        auto attrs = r.attrs();
        auto mp = attrs.find(RTA_MULTIPATH);
        if (mp == attrs.end())
            return out;
        // Walks the next hops in steps of the bare header, which fits as long as no attributes
        // follow a hop. The bound keeps a truncated last record from being read, and a reply
        // without the attribute gives an empty list.
        for (size_t at = 0; at + sizeof(rt_nexthop_header) <= mp->second.size(); at += sizeof(rt_nexthop_header)) {
            rt_nexthop_header nh;
            memcpy(&nh, mp->second.data() + at, sizeof(nh));
            out.push_back(nh.ifindex);
        }
        return out;
    }
};

TEST_F(Mroute6Query, answered_from_the_cache_or_once_the_daemon_resolves)
{
    varnu::sock* d = daemon();
    ASSERT_EQ(add_mif(d, 0, up), 0);
    ASSERT_EQ(add_mif(d, 1, down), 0);
    ip6mr_route_request r = route(source, group, 0, {1});
    ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, r), 0);

    // The entry exists, so the reply is there as soon as the query has been sent.
    ask(group);
    std::vector<rtnltest::reply> now = sock->drain();
    ASSERT_EQ(now.size(), 1u);
    ASSERT_EQ(now[0].hdr.msg_type, RTM_NEWROUTE) << now[0].error() << " " << now[0].ack_text();
    EXPECT_EQ(outputs(now[0]), std::vector<int>{down->ifindex});

    in6_addr waiting = a6("ff0e::202");
    ask(waiting);
    EXPECT_TRUE(sock->drain().empty()) << "the answer waits for the daemon";
    std::vector<octets> upcalls = queued(d);
    ASSERT_EQ(upcalls.size(), 1u);
    // The group sits 24 bytes into the record that follows the 40-byte header, at offset 64 as in
    // a message caused by a real packet.
    EXPECT_EQ(memcmp(&upcalls[0][40 + 24], &waiting, 16), 0) << "the query's group, not its route's prefix";
    ip6mr_route_request late = route(source, waiting, 0, {1});
    // Adding the entry answers the parked query at once, with the outputs of the new entry.
    ASSERT_EQ(setopt(d, MROUTE_OPT_ADD_ROUTE, late), 0);
    std::vector<rtnltest::reply> answer = sock->drain();
    ASSERT_EQ(answer.size(), 1u);
    ASSERT_EQ(answer[0].hdr.msg_type, RTM_NEWROUTE);
    EXPECT_EQ(outputs(answer[0]), std::vector<int>{down->ifindex});
    // Resolving the flow replays what was waiting, but a query must be turned into a reply and not
    // sent out as a packet.
    EXPECT_TRUE(frames.empty()) << "a query is answered, never forwarded";
}

TEST_F(Mroute6Query, an_unresolved_query_times_out)
{
    varnu::sock* d = daemon();
    ASSERT_EQ(add_mif(d, 0, up), 0);
    ask(group);
    EXPECT_TRUE(sock->drain().empty());
    // One tick past the lifetime, so the flow is due when the expiry function is called.
    jiffies += IP6MR_UNRES_LIFETIME + 1;
    ip6mr_unres_expire(&mrt->ipmr_expire_timer);
    std::vector<rtnltest::reply> answer = sock->drain();
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].hdr.msg_type, NLMSG_ERROR);
    // Expiry has to answer the parked query with an error; otherwise the asker would never hear
    // back.
    EXPECT_EQ(answer[0].error(), -ETIMEDOUT);
}

}  // namespace
}  // namespace varnu::mroute6test
