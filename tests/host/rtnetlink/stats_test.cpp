// Statistics messages and the route attribute helpers: what a query returns for each mask,
// the strict checks of queries and dumps, the dump over every device, and the cache
// information and metrics attributes.
#include "rtnl_fixture.h"

#include <net/dst.h>
#include <varnu/time.h>

namespace varnu::rtnltest {
namespace {

// Sends statistics requests over a route socket and compares the replies, acknowledgements and
// error texts with tables of expected rows. StatsTest builds the request bytes, while the socket,
// reply parsing and device helpers come from its base fixture. A query is read back with drain,
// and a refusal with ack_of, which also fetches the error text. The last test uses no socket: it
// calls the attribute helpers on a bare buffer and parses what they appended.
class StatsTest : public RtnlTest {
protected:
    static std::vector<u8> stats_request(u16 flags, u32 index, u32 mask, u8 pad1 = 0)
    {
        rtnl_stats_header h{};
        h.index = index;
        h.filter_mask = mask;
        h.pad1 = pad1;
        return request(RTM_STATS_GET, flags, &h, sizeof(h)).done();
    }
};

TEST_F(StatsTest, QueryReturnsTheSelectedAttributesOnly)
{
    struct row {
        u32 mask;
        std::vector<int> attrs;
    } rows[] = {
        {STATS_FILTER_BIT(STATS_ATTR_LINK_64), {STATS_ATTR_LINK_64}},
        {STATS_FILTER_BIT(STATS_ATTR_LINK_XSTATS), {}},           // lo has no link type
        {STATS_FILTER_BIT(STATS_ATTR_LINK_OFFLOAD_XSTATS), {}},   // nor offload statistics
        {STATS_FILTER_BIT(STATS_ATTR_AF_SPEC), {STATS_ATTR_AF_SPEC}},
    };
    route_socket s;
    // No flags are set, so each query must give exactly one message. The two rows with an empty
    // list still expect that message: a selected attribute that lo cannot fill is left out, and
    // the header comes back with the mask as it was asked.
    for (const row& c : rows) {
        ASSERT_GE(s.send(stats_request(0, 1, c.mask)), 0);
        std::vector<reply> got = s.drain();
        ASSERT_EQ(got.size(), 1u) << c.mask;
        ASSERT_EQ(got[0].hdr.msg_type, RTM_STATS_NEW) << c.mask;
        rtnl_stats_header h;
        memcpy(&h, got[0].payload.data(), sizeof(h));
        EXPECT_EQ(h.index, 1u);
        EXPECT_EQ(h.filter_mask, c.mask);
        std::vector<int> seen;
        for (auto& [type, v] : got[0].attrs())
            seen.push_back(type);
        EXPECT_EQ(seen, c.attrs) << c.mask;
        if (c.mask == STATS_FILTER_BIT(STATS_ATTR_LINK_64))
            EXPECT_EQ(got[0].attrs()[STATS_ATTR_LINK_64].size(), 192u);
    }
}

TEST_F(StatsTest, QueryAndDumpErrors)
{
    struct row {
        const char* name;
        bool strict;
        u16 flags;
        u32 index;
        u32 mask;
        u8 pad;
        int error;
        const char* text;
    } rows[] = {
        {"index 0", false, 0, 0, 1, 0, -EINVAL, nullptr},
        {"absent device", false, 0, 99, 1, 0, -ENODEV, nullptr},
        {"mask 0", false, 0, 1, 0, 0, -EINVAL, nullptr},
        {"strict mask 32", true, 0, 1, 32, 0, -EINVAL, "Invalid stats requested through filter mask"},
        {"strict pad", true, 0, 1, 1, 1, -EINVAL, "Invalid values in header for stats dump request"},
        {"strict dump with index", true, NLM_F_DUMP, 5, 1, 0, -EINVAL,
         "Invalid values in header for stats dump request"},
        {"dump without mask", false, NLM_F_DUMP, 0, 0, 0, -EINVAL, "Filter mask must be set for stats dump"},
    };
    for (const row& c : rows) {
        // A fresh socket for each row, because options stay set on a socket: one shared socket
        // would carry strict checking from one row into the next.
        route_socket s;
        s.option(NLO_EXTENDED_ACKS, 1);
        if (c.strict)
            s.option(NLO_STRICT_GETS, 1);
        std::string text;
        // NLM_F_ACK makes netlink answer a query that succeeds too, so a check that stopped
        // refusing would show up as 0 here instead of as no answer.
        EXPECT_EQ(s.ack_of(stats_request(u16(c.flags | NLM_F_ACK), c.index, c.mask, c.pad), &text), c.error) << c.name;
        // Rows with a null text claim nothing about the message, only the error number.
        if (c.text)
            EXPECT_EQ(text, c.text) << c.name;
    }
    route_socket s;
    s.option(NLO_EXTENDED_ACKS, 1);
    std::string text;
    // Four bytes cannot hold the header's two u32 fields. Strict checking is off on this socket,
    // so the length is checked without it.
    std::vector<u8> shortreq = request(RTM_STATS_GET, NLM_F_ACK, "\0\0\0\0", 4).done();
    EXPECT_EQ(s.ack_of(shortreq, &text), -EINVAL);
    EXPECT_EQ(text, "Invalid header for stats dump");
}

TEST_F(StatsTest, DumpListsEveryDeviceOnce)
{
    route_socket s;
    new_simeth(s);
    ASSERT_GE(s.send(stats_request(NLM_F_DUMP, 0, STATS_FILTER_BIT(STATS_ATTR_LINK_64))), 0);
    std::vector<u32> seen;
    std::vector<reply> got = s.drain(NLMSG_STD_SIZE);
    for (reply& r : got)
        if (r.hdr.msg_type == RTM_STATS_NEW) {
            rtnl_stats_header h;
            memcpy(&h, r.payload.data(), sizeof(h));
            seen.push_back(h.index);
        }
    // std::unique finds only neighbouring repeats, so the indexes are sorted first. It returns the
    // end iterator exactly when it found none.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    // Guards back(), which is undefined on an empty vector.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().hdr.msg_type, NLMSG_DONE);
    delete_links();
}

TEST_F(StatsTest, CacheInfoAndMetricsAttributes)
{
    skbuff* skb = alloc_skb(512, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    // Expiry 5 seconds ago: stored negative, in clock ticks.
    ASSERT_EQ(rtnl_put_cacheinfo(skb, nullptr, 7, -5 * long(HZ), 3), 0);
    // The helper wrote into an empty buffer with no message header in front, so the first
    // attribute starts at skb->data.
    auto a = reply::attrs_in(skb->data, skb->len);
    ASSERT_EQ(a[RTA_CACHEINFO].size(), sizeof(route_cache_info));
    route_cache_info ci;
    memcpy(&ci, a[RTA_CACHEINFO].data(), sizeof(ci));
    // The expected value converts a positive count of jiffies and negates the result, which keeps
    // the sign out of the conversion.
    EXPECT_EQ(ci.expiry, -int(jiffies_to_clock_t(5 * HZ)));
    EXPECT_EQ(ci.id, 7u);
    EXPECT_EQ(ci.error, 3u);
    kfree_skb(skb);

    struct row {
        const char* name;
        std::vector<std::pair<int, u32>> set;  // index, value
        int written;                           // attributes in the nest; 0: nothing at all
    } rows[] = {
        {"features without their low bits", {{11, 0x10}}, 0},
        {"plain values", {{1, 1400}, {3, 9}}, 2},
        {"features low bits", {{11, 0x13}}, 1},
    };
    for (const row& c : rows) {
        skbuff* m = alloc_skb(512, GFP_KERNEL);
        ASSERT_NE(m, nullptr);
        // Zeroed for each row, since a metric of 0 is not written: only the entries set below may
        // appear in the nest.
        u32 metrics[ROUTE_METRIC_COUNT] = {};
        for (auto [i, v] : c.set)
            metrics[i] = v;
        int r = rtnetlink_put_metrics(m, metrics);
        // Of the features only the two low bits go out: 0x13 leaves 3 and gives one attribute,
        // 0x10 leaves 0. With nothing to write the nest itself has to go as well, so the buffer
        // stays at length 0.
        if (!c.written) {
            EXPECT_EQ(r, 0) << c.name;
            EXPECT_EQ(m->len, 0u) << c.name;
        } else {
            EXPECT_EQ(r, int(m->len)) << c.name;
            auto nest = reply::attrs_in(m->data, m->len)[RTA_METRICS];
            auto in = reply::attrs_in(nest.data(), nest.size());
            EXPECT_EQ(int(in.size()), c.written) << c.name;
            // count comes first because operator[] would add an empty entry for a row without
            // features.
            if (in.count(ROUTE_METRIC_FEATURES))
                EXPECT_EQ(reply::word(in[ROUTE_METRIC_FEATURES]), 3u);
        }
        kfree_skb(m);
    }
    // There is no buffer to write to, so this works only if the shared defaults are recognised
    // before the buffer is used.
    EXPECT_EQ(rtnetlink_put_metrics(nullptr, dst_default_metrics.metrics), 0) << "the shared defaults write nothing";
}

}  // namespace
}  // namespace varnu::rtnltest
