// Version 2 report composition: which sources go into which record type, how records pack
// into an MTU-sized packet (built here and taken apart, not sent), and the devices and groups
// that get no record at all.
#include <gtest/gtest.h>

#include "mld_fixture.h"

#include <varnu/errno.h>

namespace mldtest {
namespace {

using MldReports = MldTest;

struct record {
    u8 type;
    in6_addr group;
    std::vector<in6_addr> sources;
};

// The records of a report being built, from its report header on.
std::vector<record> records_of(const skbuff* skb)
{
    // The walk starts at the ICMPv6 header: the record count is in bytes 6 and 7, in network
    // order, and the first record follows at byte 8.
    const u8* rep = skb_transport_header(skb);
    const u8* end = skb->tail;
    EXPECT_EQ(rep[0], ICMPV6_MLD2_REPORT);
    unsigned n = get_unaligned_be16(rep + 6);
    std::vector<record> out;
    const u8* p = rep + 8;
    // The fixed part of a record takes 20 bytes: type, auxiliary length, a two-byte source count
    // and the group. The check against the tail keeps a wrong count from leading the walk past the
    // packet.
    for (unsigned i = 0; i < n && p + 20 <= end; i++) {
        record r{p[0], {}, {}};
        memcpy(&r.group, p + 4, 16);
        unsigned ns = get_unaligned_be16(p + 2);
        p += 20;
        for (unsigned j = 0; j < ns && p + 16 <= end; j++, p += 16) {
            in6_addr s;
            memcpy(&s, p, 16);
            r.sources.push_back(s);
        }
        out.push_back(r);
    }
    // This ties the counts to the bytes really written: a count too low leaves bytes over, and one
    // too high stops the walk with fewer records than the caller expects. The auxiliary length is
    // not added to p, so a record with auxiliary data would fail here too.
    EXPECT_EQ(p, end) << "the packet ends with its last record";
    return out;
}

// Takes the group's lock around the call, since the record is built from the group's source list
// and counts. A null skb starts a new packet; the returned buffer replaces the caller's pointer
// and goes into the next call. Null back means that there is no packet.
skbuff* add_record(skbuff* skb, ipv6_mc_group* g, u8 type, bool send_anyway = false)
{
    spin_lock_bh_guard lock(&g->lock);
    return mld_report_add_record(skb, g, type, false, false, send_anyway);
}

in6_addr nth_group(unsigned i) { return a6({0xff05, 0, 0, 0, 0, 0, u16(i >> 16), u16(i)}); }
// The added 1 makes source 0 end in ::1, so no source is the bare prefix. The index is split over
// the last two words, which keeps addresses distinct past 65535 groups.
in6_addr nth_source(unsigned i) { return a6({0x2001, 0xdb8, 0, 0, 0, 0, u16(i >> 16), u16(i + 1)}); }

// group_exclude is the number of exclude filters on the group, src_exclude and src_include how
// many filters block or ask for this one source. gdel and sdel are passed as arguments and say
// whether the group or the source is being deleted.
struct inclusion_case {
    const char* what;
    u8 type;
    s32 mode;
    u32 group_exclude;
    u32 src_exclude, src_include;
    u8 src_change;
    bool gdel, sdel;
    bool in;
};

TEST(MldRecordSources, EachRecordTypeTakesItsSources)
{
    // A source belongs in an exclude list only if every exclude filter blocks it and no filter
    // asks for it. With two filters, a source blocked by 2 is listed and one blocked by 1 is not;
    // one blocked by 1 of 1 but also asked for is left out, and is-in takes it instead. Allow and
    // block records look at pending changes, except that deleting an include-mode group blocks its
    // sources even with a change count of 0.
    const inclusion_case cases[] = {
        {"is-in, include mode", MLD2_MODE_IS_INCLUDE, MCAST_INCLUDE, 0, 0, 1, 0, false, false, true},
        {"is-ex, excluded by every filter", MLD2_MODE_IS_EXCLUDE, MCAST_EXCLUDE, 2, 2, 0, 0, false, false, true},
        {"is-ex, excluded by one of two", MLD2_MODE_IS_EXCLUDE, MCAST_EXCLUDE, 2, 1, 0, 0, false, false, false},
        {"is-ex, also asked for", MLD2_MODE_IS_EXCLUDE, MCAST_EXCLUDE, 1, 1, 1, 0, false, false, false},
        {"is-in, exclude mode, asked for", MLD2_MODE_IS_INCLUDE, MCAST_EXCLUDE, 1, 1, 1, 0, false, false, true},
        {"current state of a deleted group", MLD2_MODE_IS_INCLUDE, MCAST_INCLUDE, 0, 0, 1, 0, true, false, false},
        {"to-in, asked for", MLD2_CHANGE_TO_INCLUDE, MCAST_INCLUDE, 0, 0, 1, 0, false, false, true},
        {"to-ex without exclude filters", MLD2_CHANGE_TO_EXCLUDE, MCAST_INCLUDE, 0, 0, 0, 0, false, false, false},
        {"to-ex, excluded by all", MLD2_CHANGE_TO_EXCLUDE, MCAST_EXCLUDE, 1, 1, 0, 0, false, false, true},
        {"allow, include mode, changed", MLD2_ALLOW_NEW_SOURCES, MCAST_INCLUDE, 0, 0, 1, 2, false, false, true},
        {"allow, unchanged", MLD2_ALLOW_NEW_SOURCES, MCAST_INCLUDE, 0, 0, 1, 0, false, false, false},
        {"allow, exclude mode, deleted source", MLD2_ALLOW_NEW_SOURCES, MCAST_EXCLUDE, 1, 0, 0, 2, false, true, true},
        {"block, include mode, deleted group", MLD2_BLOCK_OLD_SOURCES, MCAST_INCLUDE, 0, 0, 1, 0, true, false, true},
        {"block, exclude mode, changed", MLD2_BLOCK_OLD_SOURCES, MCAST_EXCLUDE, 1, 1, 0, 2, false, false, true},
        {"block, exclude mode, deleted group", MLD2_BLOCK_OLD_SOURCES, MCAST_EXCLUDE, 1, 1, 0, 2, true, false, false},
        {"an unknown type", 9, MCAST_INCLUDE, 0, 0, 1, 2, false, false, false},
    };
    for (const auto& c : cases) {
        // Each row gets zeroed memory of its own, so no field carries over from the row before.
        // The alignas is needed because a plain byte array may start at an address that does not
        // suit the group structure.
        alignas(ipv6_mc_group) u8 storage[sizeof(ipv6_mc_group)] = {};
        ipv6_mc_group& g = *reinterpret_cast<ipv6_mc_group*>(storage);
        g.filter_mode = c.mode;
        g.exclude_count = c.group_exclude;
        ipv6_mc_source s{};
        s.exclude_count = c.src_exclude;
        s.include_count = c.src_include;
        s.change_count = c.src_change;
        EXPECT_EQ(mld_source_in_record(&g, &s, c.type, c.gdel, c.sdel), c.in) << c.what;
    }
    alignas(ipv6_mc_group) u8 storage[sizeof(ipv6_mc_group)] = {};
    ipv6_mc_group& g = *reinterpret_cast<ipv6_mc_group*>(storage);
    g.filter_mode = MCAST_INCLUDE;
    // With this flag set, wanting the source is not enough; it must also have been named by the
    // query. The two checks below differ only in query_marked.
    g.flags = MLD_GROUP_SOURCE_QUERY;
    ipv6_mc_source s{};
    s.include_count = 1;
    EXPECT_FALSE(mld_source_in_record(&g, &s, MLD2_MODE_IS_INCLUDE, false, false))
        << "a group-and-source query answers only the sources it named";
    s.query_marked = 1;
    EXPECT_TRUE(mld_source_in_record(&g, &s, MLD2_MODE_IS_INCLUDE, false, false));
}

TEST_F(MldReports, SeventyTwoSourcelessRecordsFillAn1500BytePacket)
{
    std::vector<ipv6_mc_group*> groups;
    for (unsigned i = 0; i < 72; i++) {
        in6_addr a = nth_group(i);
        ASSERT_EQ(join(a), 0);
        groups.push_back(find(a));
    }
    // The packet starts as null, is created by the first add_record() and grows with each further
    // one.
    skbuff* skb = nullptr;
    for (ipv6_mc_group* g : groups) {
        skb = add_record(skb, g, MLD2_MODE_IS_EXCLUDE);
        ASSERT_NE(skb, nullptr);
    }
    // The headroom of 56 bytes is the IPv6 header (40), the hop-by-hop header (8) and the report
    // header (8). 72 records take 1440 of the remaining 1444 bytes, so a 73rd no longer fits; the
    // packet is 1496 bytes long.
    EXPECT_EQ(skb->len, MLD2_REPORT_HEADROOM + 72 * 20u) << "1500 - 56 = 1444 bytes hold 72 records";
    EXPECT_LE(skb->len, dev->mtu);
    auto r = records_of(skb);
    ASSERT_EQ(r.size(), 72u);
    for (unsigned i = 0; i < 72; i++) {
        EXPECT_EQ(r[i].type, MLD2_MODE_IS_EXCLUDE);
        EXPECT_TRUE(ipv6_addr_equal(&r[i].group, &groups[i]->address));
        EXPECT_TRUE(r[i].sources.empty());
    }
    // The envelope: hop limit 1, the hop-by-hop router alert, to ff02::16.
    const u8* ip6 = skb_network_header(skb);
    EXPECT_EQ(ip6[0] >> 4, 6);
    // Next header 0 announces the hop-by-hop header, which has to come straight after the IPv6
    // header.
    EXPECT_EQ(ip6[6], 0);
    EXPECT_EQ(ip6[7], 1);
    EXPECT_EQ(memcmp(ip6 + 24, &MLD2_ROUTERS, 16), 0);
    // Next header 58 is ICMPv6 and length 0 means 8 bytes in all. Option 5 with 2 bytes of value 0
    // is the router alert for MLD, and the last two bytes are padding to the 8-byte boundary.
    const u8 hop[8] = {58, 0, 5, 2, 0, 0, 1, 0};
    EXPECT_EQ(memcmp(ip6 + 40, hop, 8), 0);
    EXPECT_EQ(skb->hdr.priority, 7u);
    kfree_skb(skb);
}

TEST_F(MldReports, AnIncludeGroupListsItsSourcesInOneRecord)
{
    ASSERT_EQ(join(G2, MCAST_INCLUDE), 0);
    const in6_addr srcs[3] = {S1, S2, S3};
    rtnl_lock();
    // All three sources go in with one call, and the loop at the end expects the record to list
    // them in this same order.
    ASSERT_EQ(mld_group_add_sources(idev, &G2, MCAST_INCLUDE, 3, srcs, 1), 0);
    rtnl_unlock();
    skbuff* skb = add_record(nullptr, find(G2), MLD2_MODE_IS_INCLUDE);
    ASSERT_NE(skb, nullptr);
    auto r = records_of(skb);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, MLD2_MODE_IS_INCLUDE);
    ASSERT_EQ(r[0].sources.size(), 3u);
    for (unsigned i = 0; i < 3; i++)
        EXPECT_TRUE(ipv6_addr_equal(&r[0].sources[i], &srcs[i]));
    kfree_skb(skb);
}

TEST_F(MldReports, AChangeToExcludeRecordIsCutToOnePacket)
{
    ASSERT_EQ(join(G2), 0);
    std::vector<in6_addr> srcs;
    // 100 sources need 1600 bytes, more than the 1444 that one packet offers.
    for (unsigned i = 0; i < 100; i++)
        srcs.push_back(nth_source(i));
    rtnl_lock();
    ASSERT_EQ(mld_group_add_sources(idev, &G2, MCAST_EXCLUDE, 100, srcs.data(), 1), 0);
    rtnl_unlock();
    skbuff* skb = add_record(nullptr, find(G2), MLD2_CHANGE_TO_EXCLUDE);
    ASSERT_NE(skb, nullptr);
    auto r = records_of(skb);
    ASSERT_EQ(r.size(), 1u);
    // After the record's 20 fixed bytes, 1424 bytes hold exactly 89 sources, so 11 are dropped. A
    // second to-exclude record for the same group would replace the first at the receiver and not
    // add to it, hence one record and no continuation.
    EXPECT_EQ(r[0].sources.size(), (1444u - 20) / 16) << "as many as fit; the rest is left out";
    kfree_skb(skb);
}

TEST_F(MldReports, NoRecordForANeverReportedGroupOrASmallMtu)
{
    ASSERT_EQ(join(ALL_NODES), 0);
    ASSERT_EQ(join(G2), 0);
    // Even with send_anyway set, the all-nodes group gets no record, for a current state as well
    // as for a change.
    for (u8 type : {MLD2_MODE_IS_EXCLUDE, MLD2_CHANGE_TO_EXCLUDE, MLD2_ALLOW_NEW_SOURCES})
        EXPECT_EQ(add_record(nullptr, find(ALL_NODES), type, true), nullptr) << int(type);
    // 1280 is the smallest MTU that IPv6 allows. One byte less gives no packet even with
    // send_anyway; at 1280 exactly, the same group gets its record without it.
    dev->mtu = 1279;
    EXPECT_EQ(add_record(nullptr, find(G2), MLD2_MODE_IS_EXCLUDE, true), nullptr);
    dev->mtu = 1280;
    skbuff* skb = add_record(nullptr, find(G2), MLD2_MODE_IS_EXCLUDE);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(records_of(skb).size(), 1u);
    kfree_skb(skb);
}

}  // namespace
}  // namespace mldtest
