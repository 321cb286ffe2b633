// The output lookup's fast structures against a plain scan of every policy: the sorted
// indexes of the IPv4 prefix trees (and the tree they fall back to when an index could not
// be allocated), the answer for flows that match nothing, and the spread of host pairs over
// the exact table.
#include "policy_fixture.h"

#include <algorithm>
#include <vector>

#include <varnu/byteorder.h>
#include <varnu/err.h>

namespace varnu::xfrmtest {
namespace {

// Addresses in host order; the selectors and flows take them in network order.
u32 be(u32 host) { return cpu_to_be32(host); }

u32 prefix_mask(unsigned len) { return len == 0 ? 0 : len >= 32 ? ~0u : ~0u << (32 - len); }

struct IndexTest : PolicyTest {
    struct installed {
        xfrm_policy* pol;
        u32 d, s;  // host order
        u8 dl, sl;
    };
    std::vector<installed> live;
    u32 next_prio = 1;
    u32 rng = 12345;  // per case: every case starts from the same seed

    u32 rand32()
    {
        rng = rng * 1103515245u + 12345u;
        u32 hi = rng >> 16;
        rng = rng * 1103515245u + 12345u;
        return hi << 16 | rng >> 16;
    }

    // A policy of its own priority, so that the scan's answer is the lowest matching one.
    xfrm_policy* put(u32 d, u8 dl, u32 s, u8 sl)
    {
        xfrm_policy* p = make_words(be(d), dl, be(s), sl, next_prio++);
        if (!p)
            return nullptr;
        int err = xfrm_policy_insert(XFRM_POLICY_OUT, p, false);
        EXPECT_EQ(err, 0);
        if (err) {
            p->walk.dead = 1;
            xfrm_pol_put(p);
            return nullptr;
        }
        xfrm_pol_put(p);
        live.push_back({p, d, s, dl, sl});
        return p;
    }

    // Deletes through the selector lookup, which prunes the bin at once.
    void remove(size_t i)
    {
        xfrm_selector sel = live[i].pol->selector;
        xfrm_mark m{};
        int err = 1;
        xfrm_policy* got = xfrm_policy_bysel_ctx(net, &m, 0, 0, XFRM_POLICY_OUT, &sel, nullptr, true, &err);
        EXPECT_EQ(got, live[i].pol);
        if (got)
            xfrm_pol_put(got);
        live.erase(live.begin() + long(i));
    }

    xfrm_policy* scan(u32 d, u32 s) const
    {
        const installed* best = nullptr;
        for (const installed& p : live)
            if (((d ^ p.d) & prefix_mask(p.dl)) == 0 && ((s ^ p.s) & prefix_mask(p.sl)) == 0 &&
                (!best || p.pol->priority < best->pol->priority))
                best = &p;
        return best ? best->pol : nullptr;
    }

    xfrm_policy* lookup(u32 d, u32 s)
    {
        ipv4_flow fl{};
        fl.daddr = be(d);
        fl.saddr = be(s);
        xfrm_policy* p = policy_flow_lookup(net, XFRM_POLICY_TYPE_MAIN, xfrm_flow_of(&fl), 2, XFRM_POLICY_OUT, 0);
        EXPECT_FALSE(IS_ERR(p));
        if (p && !IS_ERR(p))
            xfrm_pol_put(p);
        return p;
    }

    // Flows at the edges of every policy's prefixes and just past them, and random ones:
    // each finds what the scan finds. Returns how many found a policy.
    unsigned compare_all(const char* when)
    {
        std::vector<u32> dsts, srcs;
        for (const installed& p : live) {
            u32 dm = prefix_mask(p.dl), sm = prefix_mask(p.sl);
            u32 dlo = p.d & dm, dhi = dlo | ~dm, slo = p.s & sm, shi = slo | ~sm;
            for (u32 a : {dlo, dhi, dlo - 1, dhi + 1, dlo + (~dm >> 1)})
                dsts.push_back(a);
            for (u32 a : {slo, shi, slo - 1, shi + 1})
                srcs.push_back(a);
        }
        for (int i = 0; i < 64; i++) {
            dsts.push_back(rand32());
            srcs.push_back(rand32());
        }
        unsigned found = 0, wrong = 0;
        for (size_t i = 0; i < dsts.size(); i++) {
            // Each destination with a few sources: its own policy's, the neighbours', a random one.
            for (size_t j : {i % srcs.size(), (i * 7 + 3) % srcs.size(), (i * 13 + 1) % srcs.size()}) {
                xfrm_policy* want = scan(dsts[i], srcs[j]);
                xfrm_policy* got = lookup(dsts[i], srcs[j]);
                found += want != nullptr;
                if (got != want && ++wrong <= 5)
                    ADD_FAILURE() << when << ": flow " << std::hex << dsts[i] << " <- " << srcs[j] << " found "
                                  << (got ? got->priority : 0) << ", the scan " << (want ? want->priority : 0);
            }
        }
        EXPECT_EQ(wrong, 0u) << when;
        return found;
    }

    xfrm_policy_bin* bin() { return policy_bin_lookup(net, XFRM_POLICY_TYPE_MAIN, 2, XFRM_POLICY_OUT, 0); }
};

TEST_F(IndexTest, LookupsAgreeWithAScanThroughInsertsCoveringPrefixesAndPrunes)
{
    // Clustered /24s in two /16s (one directory range), spread destination and source
    // prefixes of 16 to 32 bits, pairs with both sides fixed, host pairs for the exact table,
    // short prefixes for the any-any list, and nodes at the ends of the address space.
    for (u32 i = 0; i < 300; i++)
        put(0xac100000u + (i << 8), 24, 0, 0);
    for (u32 i = 0; i < 120; i++) {
        u8 len = u8(16 + rand32() % 17);
        put(rand32(), len, 0, 0);
        put(0, 0, rand32(), u8(16 + rand32() % 17));
        put(rand32(), u8(16 + rand32() % 17), rand32(), u8(16 + rand32() % 17));
        put(rand32(), 32, rand32(), 32);
    }
    put(0x00000100u, 16, 0, 0);  // a node whose key is 0
    put(0xffffff00u, 24, 0, 0);  // a node ending at the last address
    put(0, 0, 0xffff0000u, 16);
    put(0x0a000000u, 8, 0, 0);   // the wildcard rule: any-any list
    ASSERT_NE(bin(), nullptr);
    EXPECT_NE(bin()->index_d, nullptr);
    EXPECT_NE(bin()->index_s, nullptr);
    EXPECT_GT(compare_all("after the inserts"), 100u) << "the flows reach many policies";

    // Shorter prefixes take over the nodes they cover, in the cluster and elsewhere.
    put(0xac100000u, 16, 0, 0);
    put(0xac110000u, 20, 0, 0);
    for (u32 i = 0; i < 20; i++)
        if (live[300 + i * 4].dl > 16)  // a /16 of its own would replace it, not cover it
            put(live[300 + i * 4].d, 16, 0, 0);
    compare_all("after covering prefixes");

    // Every third policy deleted (each delete prunes the emptied nodes).
    for (size_t i = live.size(); i-- > 0;)
        if (i % 3 == 0)
            remove(i);
    compare_all("after the deletes");
    EXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
    live.clear();
    EXPECT_EQ(compare_all("after the flush"), 0u);
}

TEST_F(IndexTest, ATreeWhoseIndexCouldNotBeAllocatedIsDescendedUntilTheNextChange)
{
    for (u32 i = 0; i < 64; i++) {
        put(0xc0a80000u + (i << 8), 24, 0, 0);
        put(0, 0, 0x0b000000u + (i << 12), 20);
    }
    xfrm_policy* a = put(0x0a0a0000u, 16, 0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(bin()->index_d, nullptr);
    // A new destination node whose index cannot be allocated (the node itself is the one
    // allocation of the insertion that succeeds): the tree stands alone.
    xfrm_policy* p = make("10.20.0.0", 16, "0.0.0.0", 0, next_prio);
    ASSERT_NE(p, nullptr);
    host::alloc_fail_after = 1;
    int err = xfrm_policy_insert(XFRM_POLICY_OUT, p, false);
    host::alloc_fail_after = -1;
    ASSERT_EQ(err, 0);
    xfrm_pol_put(p);
    live.push_back({p, 0x0a140000u, 0, 16, 0});
    next_prio++;
    EXPECT_EQ(bin()->index_d, nullptr) << "no index rather than a stale one";
    EXPECT_NE(bin()->index_s, nullptr) << "the other tree's index is untouched";
    EXPECT_EQ(lookup(0x0a140505u, 1), p) << "the new node is found in the tree";
    compare_all("without the destination index");
    // The next change of the tree brings the index back.
    put(0x0a1e0000u, 16, 0, 0);
    EXPECT_NE(bin()->index_d, nullptr);
    compare_all("with the index rebuilt");
}

// Host pairs that differ in one byte only, of either address: each set spreads over the
// grown exact table instead of piling into a few chains.
TEST_F(IndexTest, HostPairsDifferingInAnyOneByteSpreadOverTheExactTable)
{
    for (unsigned side = 0; side < 2; side++) {
        for (unsigned byte = 0; byte < 4; byte++) {
            SCOPED_TRACE(testing::Message() << (side ? "source" : "destination") << " byte " << byte);
            for (u32 v = 0; v < 256; v++) {
                u32 varied = 0x0a000001u & ~(0xffu << (8 * byte));
                varied |= v << (8 * byte);
                put(side ? 0xc0a80101u : varied, 32, side ? varied : 0xc0a80101u, 32);
            }
            // The table doubles once a resize work runs, queued again while still short.
            const policy_dst_table* t = &net->xfrm.policy_bydst[XFRM_POLICY_OUT];
            for (int i = 0; i < 8 && net->xfrm.policy_count[XFRM_POLICY_OUT] > t->hmask; i++) {
                schedule_work(&net->xfrm.policy_hash_work);
                settle();
            }
            ASSERT_GE(t->hmask + 1, 256u);
            unsigned longest = 0;
            for (u32 b = 0; b <= t->hmask; b++) {
                unsigned n = 0;
                for (hlist_link* l = t->table[b].first; l; l = l->next)
                    n++;
                longest = std::max(longest, n);
            }
            EXPECT_LE(longest, 8u);
            for (const installed& p : live)
                EXPECT_EQ(lookup(p.d, p.s), p.pol);
            EXPECT_EQ(lookup(0xc0a80101u, 0xc0a80101u), nullptr);
            EXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
            live.clear();
        }
    }
}

}  // namespace
}  // namespace varnu::xfrmtest
