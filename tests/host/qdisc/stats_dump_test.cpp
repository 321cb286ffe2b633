// Statistics dumps: the rate record and its 64-bit twin around the 32-bit limit, the flat
// compatibility records without a nest, and a write that does not fit, which gives up the lock
// and the copied application statistics.
#include "qdisc_fixture.h"

#include <map>

#include <uapi/varnu/pkt_sched.h>

namespace varnu::qdisctest {
namespace {

using StatsDumpTest = QdiscTest;

std::map<int, std::vector<u8>> attrs_in(const u8* p, size_t len)
{
    std::map<int, std::vector<u8>> out;
    size_t at = 0;
    while (at + 4 <= len) {
        nla_header a;
        memcpy(&a, p + at, sizeof(a));
        if (a.attr_len < 4 || at + a.attr_len > len)
            break;
        out[a.attr_type & NLA_TYPE_BITS] = std::vector<u8>(p + at + 4, p + at + a.attr_len);
        at += size_t(nla_round(a.attr_len));
    }
    return out;
}

template <typename T>
T record(const std::vector<u8>& v)
{
    T x{};
    EXPECT_EQ(v.size(), sizeof(T));
    memcpy(&x, v.data(), std::min(v.size(), sizeof(T)));
    return x;
}

// An estimator whose averages read back as the given rates.
void set_rates(net_rate_estimator* est, u64 bps, u64 pps)
{
    est->avbps = bps << 8;
    est->avpps = pps << 8;
}

TEST_F(StatsDumpTest, RateRecordsAroundThe32BitLimit)
{
    struct row {
        u64 bps;
        u32 want32;
        bool want64;
    } rows[] = {
        {625000000ull, 625000000u, false},    // 5 Gbit/s
        {0xffffffffull, 0xffffffffu, false},  // the largest that fits
        {5000000000ull, 0xffffffffu, true},   // 40 Gbit/s
    };
    gnet_stats_basic_packed b = {};
    net_rate_estimator* est = nullptr;
    const tc_estimator p = {0, 1};
    ASSERT_EQ(gen_new_estimator(&b, nullptr, &est, nullptr, nullptr, &p, sizeof(p)), 0);
    for (const row& c : rows) {
        SCOPED_TRACE(c.bps);
        set_rates(est, c.bps, 1234);
        skbuff* skb = alloc_skb(512, GFP_KERNEL);
        gnet_dump d;
        ASSERT_EQ(gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, 0, nullptr, &d, TCA_PAD), 0);
        ASSERT_EQ(gnet_stats_copy_rate_est(&d, &est), 0);
        ASSERT_EQ(gnet_stats_finish_copy(&d), 0);
        auto top = attrs_in(skb->data, skb->len);
        auto nest = attrs_in(top[TCA_STATS2].data(), top[TCA_STATS2].size());
        auto r32 = record<tc_rate_est>(nest[TCA_STATS_RATE_EST]);
        EXPECT_EQ(r32.bps, c.want32);
        EXPECT_EQ(r32.pps, 1234u);
        EXPECT_EQ(nest.count(TCA_STATS_RATE_EST64), c.want64 ? 1u : 0u);
        if (c.want64) {
            auto r64 = record<tc_rate_est64>(nest[TCA_STATS_RATE_EST64]);
            EXPECT_EQ(r64.bps, c.bps);
            EXPECT_EQ(r64.pps, 1234u);
        }
        EXPECT_EQ(record<tc_compat_stats>(top[TCA_STATS]).bps, c.want32);
        kfree_skb(skb);
    }
    gen_kill_estimator(&est);
    rcu_barrier();
}

// Without a nest type only the flat records appear, written at finish; without an estimator no
// rate is written anywhere.
TEST_F(StatsDumpTest, NoNestLeavesTheCompatibilityRecordsOnly)
{
    skbuff* skb = alloc_skb(512, GFP_KERNEL);
    gnet_stats_basic_packed b = {};
    b.bytes = 1ull << 33;
    b.packets = 9;
    gnet_stats_queue q = {};
    q.drops = 4;
    q.backlog = 300;
    const u8 app[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    net_rate_estimator* est = nullptr;
    gnet_dump d;
    ASSERT_EQ(gnet_stats_start_copy_compat(skb, 0, TCA_STATS, TCA_XSTATS, nullptr, &d, TCA_PAD), 0);
    EXPECT_EQ(skb->len, 0u) << "nothing before finish";
    ASSERT_EQ(gnet_stats_copy_basic(nullptr, &d, nullptr, &b), 0);
    ASSERT_EQ(gnet_stats_copy_rate_est(&d, &est), 0);
    ASSERT_EQ(gnet_stats_copy_queue(&d, nullptr, &q, 2), 0);
    ASSERT_EQ(gnet_stats_copy_app(&d, app, sizeof(app)), 0);
    EXPECT_EQ(skb->len, 0u);
    ASSERT_EQ(gnet_stats_finish_copy(&d), 0);
    auto top = attrs_in(skb->data, skb->len);
    std::vector<int> types;
    for (auto& [type, v] : top)
        if (type != TCA_PAD)
            types.push_back(type);
    EXPECT_EQ(types, (std::vector<int>{TCA_STATS, TCA_XSTATS}));
    auto st = record<tc_compat_stats>(top[TCA_STATS]);
    EXPECT_EQ(st.bytes, 1ull << 33);
    EXPECT_EQ(st.packets, 9u);
    EXPECT_EQ(st.drops, 4u);
    EXPECT_EQ(st.qlen, 2u);
    EXPECT_EQ(st.backlog, 300u);
    EXPECT_EQ(st.bps, 0u);
    EXPECT_EQ(top[TCA_XSTATS], std::vector<u8>(app, app + sizeof(app)));
    kfree_skb(skb);
}

// A record that does not fit fails, releases the dump's lock and frees the copy of the
// application statistics (the fixture's leak check sees the copy).
TEST_F(StatsDumpTest, AWriteThatDoesNotFitGivesEverythingBack)
{
    spinlock lock;
    spin_lock_init(&lock);
    const u8 app[40] = {};
    struct row {
        const char* name;
        int fail_at;  // 0 the basic record, 1 the application record, 2 the flat records
        unsigned room;
    } rows[] = {
        {"basic record", 0, 8},
        {"application record", 1, 28},
        {"flat record at finish", 2, 72},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        // Exactly `room` bytes left at the tail.
        skbuff* skb = alloc_skb(c.room + 256, GFP_KERNEL);
        skb_put(skb, skb_tailroom(skb) - c.room);
        gnet_stats_basic_packed b = {};
        gnet_dump d;
        ASSERT_EQ(gnet_stats_start_copy_compat(skb, c.fail_at == 2 ? 0 : TCA_STATS2, TCA_STATS, TCA_XSTATS, &lock,
                                               &d, TCA_PAD),
                  0);
        EXPECT_TRUE(spin_is_locked(&lock));
        int r = 0;
        if (c.fail_at != 1)
            r = gnet_stats_copy_basic(nullptr, &d, nullptr, &b);
        if (c.fail_at == 0) {
            EXPECT_EQ(r, -1);
        } else {
            ASSERT_EQ(r, 0);
            r = gnet_stats_copy_app(&d, app, sizeof(app));
            if (c.fail_at == 1) {
                EXPECT_EQ(r, -1);
            } else {
                ASSERT_EQ(r, 0);
                EXPECT_EQ(gnet_stats_finish_copy(&d), -1);
            }
        }
        EXPECT_FALSE(spin_is_locked(&lock));
        EXPECT_EQ(d.xstats, nullptr);
        EXPECT_EQ(d.xstats_len, 0);
        kfree_skb(skb);
    }
}

}  // namespace
}  // namespace varnu::qdisctest
