// The validator multicast snooping uses, and the two /proc files' lines.
#include "igmp_fixture.h"

#include "../seq_text.h"

namespace igmptest {
namespace {

using Proc = Fixture;

// `packet` is a whole IPv4 packet. The validator's result is 0 for good IGMP, -ENOMSG for another
// protocol or an unknown IGMP type, and -EINVAL for a malformed packet.
struct check_case {
    const char* name;
    bytes packet;
    int expected;
};

// Flips one bit in the checksum field of the IGMP message. It must run before v4() wraps the
// message, since offset 2 of a full packet is the total length.
bytes with_checksum_broken(bytes m)
{
    m[2] ^= 0x40;
    return m;
}

// Offset 10 is the checksum in the IPv4 header, so this one takes the finished packet and leaves
// the IGMP message inside it correct.
bytes header_checksum_broken(bytes p)
{
    p[10] ^= 1;
    return p;
}

bytes v4(u32 daddr, const bytes& igmp, u8 proto = 2) { return ipouttest::ipv4_packet(addr(10, 0, 0, 99), daddr, proto, 1, false, igmp); }

TEST_F(Proc, the_validator_sorts_packets)
{
    const u32 all = addr(224, 0, 0, 1);
    const check_case cases[] = {
        {"v2 report", v4(G1, igmp_bytes(IGMPV2_MEMBERSHIP_REPORT, 0, G1)), 0},
        {"v1 report", v4(G1, igmp_bytes(IGMPV1_MEMBERSHIP_REPORT, 0, G1)), 0},
        {"leave", v4(addr(224, 0, 0, 2), igmp_bytes(IGMP_LEAVE_GROUP, 0, G1)), 0},
        {"v3 report", v4(addr(224, 0, 0, 22), igmp_bytes(IGMPV3_MEMBERSHIP_REPORT, 0, 0)), 0},
        {"general query to all hosts", v4(all, igmp_bytes(IGMP_MEMBERSHIP_QUERY, 100, 0)), 0},
        {"general query elsewhere", v4(addr(224, 0, 0, 5), igmp_bytes(IGMP_MEMBERSHIP_QUERY, 100, 0)), -EINVAL},
        {"group query to the group", v4(G1, igmp_bytes(IGMP_MEMBERSHIP_QUERY, 100, G1)), 0},
        {"query of 9 bytes", v4(all, igmp_bytes(IGMP_MEMBERSHIP_QUERY, 100, 0, {0})), -EINVAL},
        {"query of 11 bytes", v4(all, igmp_bytes(IGMP_MEMBERSHIP_QUERY, 100, 0, {0, 0, 0})), -EINVAL},
        {"v3 query of 12 bytes", v4(all, igmp_bytes(IGMP_MEMBERSHIP_QUERY, 100, 0, {0, 0, 0, 0})), 0},
        {"udp", v4(G1, bytes(8, 0), 17), -ENOMSG},
        {"type 0x13", v4(G1, igmp_bytes(0x13, 0, G1)), -ENOMSG},
        {"bad checksum", v4(G1, with_checksum_broken(igmp_bytes(IGMPV2_MEMBERSHIP_REPORT, 0, G1))), -EINVAL},
        {"bad header checksum", header_checksum_broken(v4(G1, igmp_bytes(IGMPV2_MEMBERSHIP_REPORT, 0, G1))), -EINVAL},
        {"short igmp", v4(G1, bytes{0x16, 0, 0, 0}), -EINVAL},
        {"short header", bytes{0x45, 0, 0, 20}, -EINVAL},
        {"total length past the end", [] {
             // The total length claims 200 bytes, far more than the buffer holds. ip_send_check()
             // then renews the header checksum, so the length is the fault that is found.
             bytes p = v4(addr(239, 1, 1, 1), igmp_bytes(IGMPV2_MEMBERSHIP_REPORT, 0, addr(239, 1, 1, 1)));
             put_unaligned_be16(200, &p[2]);
             ip_send_check(p.data());
             return p;
         }(), -EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Trailing bytes past the IPv4 total length must not count.
        bytes padded = c.packet;
        // The 9-byte query shows why this matters: with 6 more bytes it would look like 15, enough
        // for a version 3 query of at least 12. The validator has to measure by the IPv4 total
        // length.
        padded.resize(padded.size() + 6, 0xaa);
        skbuff* skb = buffer_of(padded, 64);
        skb_reset_network_header(skb);
        EXPECT_EQ(ip_mc_check_igmp(skb), c.expected);
        EXPECT_EQ(skb->len, padded.size()) << "the caller's packet is left whole";
        kfree_skb(skb);
    }
}

std::string groups_text()
{
    // The iterator's private state: the first word is the network namespace, the rest starts as
    // zero. The array must be large enough for what the igmp_groups functions keep there.
    void* state[4] = {&init_net};
    const seq_operations ops = {igmp_groups_start, igmp_groups_stop, igmp_groups_next, igmp_groups_show};
    return test::seq_text(ops, state);
}

std::string mcfilter_text()
{
    // One word more than for the groups file, again with the namespace first.
    void* state[5] = {&init_net};
    const seq_operations ops = {igmp_mcfilter_start, igmp_mcfilter_stop, igmp_mcfilter_next, igmp_mcfilter_show};
    return test::seq_text(ops, state);
}

TEST_F(Proc, igmp_lists_each_devices_groups_newest_first)
{
    join(G1);
    settle();
    char want[512];
    ::snprintf(want, sizeof(want),
             "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
             "%d\t%-10s:     2      V3\n"
             "\t\t\t\tEF010101     1 0:00000000\t\t0\n"
             "\t\t\t\tE0000001     1 0:00000000\t\t0\n",
             dev->ifindex, dev->name);
    EXPECT_EQ(groups_text(), want);
    force_version(2);
    // Leaving G1 before joining G2 keeps the device's count at 2.
    leave(G1);
    join(G2);
    // A pending report: its time left in hundredths of a second, never negative.
    std::string t = groups_text();
    EXPECT_NE(t.find(":     2      V2\n"), std::string::npos) << t;
    // No tick has run since the join, so the timer flag is 1. Seven zeros leave a single digit:
    // the first report is due almost at once.
    EXPECT_NE(t.find("\t\t\t\tEF010102     1 1:0000000"), std::string::npos) << t;
}

TEST_F(Proc, mcfilter_lists_every_source_also_after_a_group_without_sources)
{
    rtnl_lock();
    __ip_mc_inc_group(in_dev, G1, MCAST_INCLUDE);
    ASSERT_EQ(ipv4_mc_sources_add(in_dev, &G1, MCAST_INCLUDE, 1, &S1, 1), 0);
    __ip_mc_inc_group(in_dev, G2, MCAST_EXCLUDE);  // newest: listed first, no sources
    rtnl_unlock();
    char want[512];
    ::snprintf(want, sizeof(want),
             "Idx Device        MCA        SRC    INC    EXC\n"
             "%3d %6.6s 0xef010101 0x0a000007      1      0\n",
             dev->ifindex, dev->name);
    // G2 and the all-hosts group have no sources and give no line. The walk must pass over G2 to
    // reach G1; stopping at the first empty list would print just the heading.
    EXPECT_EQ(mcfilter_text(), want);
    rtnl_lock();
    ASSERT_EQ(ipv4_mc_sources_add(in_dev, &G2, MCAST_EXCLUDE, 1, &S2, 1), 0);
    rtnl_unlock();
    std::string t = mcfilter_text();
    EXPECT_NE(t.find("0xef010102 0x0a000008      0      1\n"), std::string::npos) << t;
    // Now the first group has a source, so the walk must also go on to the next group after
    // finishing a list that was not empty.
    EXPECT_NE(t.find("0xef010101 0x0a000007      1      0\n"), std::string::npos) << t;
}

}  // namespace
}  // namespace igmptest
