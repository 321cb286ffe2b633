// The policy database: indexes, replacement, precedence between exact and binned policies,
// prefix-tree nodes covering each other, deletion and pruning, table growth, walks, flush,
// lifetimes, selector matching and the policy lock.
#include "policy_fixture.h"

#include <net/ip6_fib.h>
#include <varnu/err.h>
#include <varnu/errno.h>

namespace varnu::xfrmtest {
namespace {

TEST_F(PolicyTest, RequestedIndexInUseIsReplacedAndGeneratedIndexIsNeverZero)
{
    // The low three bits of an index hold the direction, so 9 (binary 1001) belongs to direction
    // 1, and 9 & 7 equals XFRM_POLICY_OUT. The second policy below asks for the same number, and
    // its insertion still succeeds but gives it another one. The caller has to read the index back
    // afterwards instead of relying on the one it requested.
    xfrm_policy* a = make("10.0.0.1", 32, "10.0.0.2", 32, 1);
    a->index = 9;  // direction 1
    ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, a, false), 0);
    // This drops the reference from creation. The policy can still be read below because the
    // database holds its own reference for as long as the policy is linked.
    xfrm_pol_put(a);
    EXPECT_EQ(a->index, 9u);
    xfrm_policy* b = make("10.0.0.3", 32, "10.0.0.2", 32, 1);
    b->index = 9;
    ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, b, false), 0);
    xfrm_pol_put(b);
    EXPECT_NE(b->index, 9u);
    EXPECT_NE(b->index, 0u);
    EXPECT_EQ(b->index & 7, u32(XFRM_POLICY_OUT));

    int err = 1;
    xfrm_mark m{};
    // Index 9 carries direction 1 in its low bits, so asking for it under XFRM_POLICY_IN finds
    // nothing, even though the policy exists. The same index is found two lines further on under
    // its own direction.
    EXPECT_EQ(xfrm_policy_byid(net, &m, 0, 0, XFRM_POLICY_IN, 9, false, &err), nullptr);
    EXPECT_EQ(err, -ENOENT) << "index of another direction";
    xfrm_policy* got = xfrm_policy_byid(net, &m, 0, 0, XFRM_POLICY_OUT, 9, false, &err);
    EXPECT_EQ(got, a);
    EXPECT_EQ(err, 0);
    // A successful lookup by index returns a counted reference. Keeping it would leave the policy
    // alive after teardown, and the fixture's leak check would fail.
    xfrm_pol_put(got);
}

TEST_F(PolicyTest, SameKeyReplacesKeepingIndexAndExclusiveInsertFails)
{
    // The two destinations take different storage paths: the /32 pair is an exact policy, while
    // the /16 goes to a bin. Replacement has to behave the same way in both. The policies of the
    // first round stay installed during the second, which is why the count is compared with a
    // value taken inside the loop.
    for (auto [d, dl] : {std::pair{"10.0.0.1", u8(32)}, std::pair{"10.1.0.0", u8(16)}}) {
        SCOPED_TRACE(dl);
        xfrm_policy* old = add(d, dl, "10.0.0.2", 32, 5);
        ASSERT_NE(old, nullptr);
        // The extra reference keeps the replaced policy readable, since the replacement below
        // drops the database's own and walk.dead is checked after that.
        xfrm_pol_hold(old);
        u32 idx = old->index;
        u32 count = net->xfrm.policy_count[XFRM_POLICY_OUT];

        int err = 0;
        // An exclusive insert refuses a key that is already present. The helper add() then marks
        // the new policy dead and releases it, so nothing is left to clean up here, and the old
        // policy stays linked with the count unchanged.
        EXPECT_EQ(add(d, dl, "10.0.0.2", 32, 7, XFRM_POLICY_OUT, true, &err), nullptr);
        EXPECT_EQ(err, -EEXIST);
        EXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_OUT], count);
        EXPECT_FALSE(old->walk.dead);

        // The priority changes from 5 to 7, yet this still counts as the same key: the new policy
        // takes over the index of the old one and the number of policies stays the same.
        xfrm_policy* neu = add(d, dl, "10.0.0.2", 32, 7);
        ASSERT_NE(neu, nullptr);
        EXPECT_EQ(neu->index, idx);
        EXPECT_TRUE(old->walk.dead) << "the replaced policy is killed";
        EXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_OUT], count);
        EXPECT_EQ(find(dl == 32 ? d : "10.1.2.3", "10.0.0.2"), neu);
        xfrm_pol_put(old);
    }
}

// Which of two policies a flow to 10.1.2.3 from 10.0.0.2 finds, by where each sits and its
// priority; `first_wins` when the one inserted first must win.
struct precedence_case {
    const char* name;
    const char* d1;
    u8 dl1;
    u32 prio1;
    const char* d2;
    u8 dl2;
    u32 prio2;
    bool first_wins;
};

const precedence_case precedence_cases[] = {
    {"exact chain, equal priority: older wins", "10.1.2.3", 32, 5, "10.1.2.3", 32, 5, true},
    {"exact chain, lower value wins", "10.1.2.3", 32, 5, "10.1.2.3", 32, 4, false},
    {"binned, equal priority: older wins", "10.1.0.0", 16, 5, "10.1.2.0", 24, 5, true},
    {"binned, lower value wins", "10.1.0.0", 16, 5, "10.1.2.0", 24, 3, false},
    {"any-any against tree node, equal priority: older wins", "0.0.0.0", 0, 5, "10.1.2.0", 24, 5, true},
    {"exact against binned at position 0, equal priority: binned wins", "10.1.2.3", 32, 5, "10.0.0.0", 8, 5, false},
};

TEST_F(PolicyTest, PrecedenceBetweenPolicies)
{
    for (const precedence_case& c : precedence_cases) {
        SCOPED_TRACE(c.name);
        xfrm_policy* a = add(c.d1, c.dl1, "10.0.0.2", 32, c.prio1);
        // A mark mask makes the second one's key differ without changing what it matches.
        xfrm_policy* b = make(c.d2, c.dl2, "10.0.0.2", 32, c.prio2);
        // The value stays 0 and the mask becomes 1. The flows that find() builds carry mark 0, and
        // 0 & 1 equals 0, so the policy still matches them. Without the different mark, the rows
        // whose two prefixes are the same would replace the first policy instead of adding a
        // second.
        b->mark.m = 1;
        ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, b, false), 0);
        xfrm_pol_put(b);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(find("10.1.2.3", "10.0.0.2"), c.first_wins ? a : b);
        // Each row needs an empty database, because age and list position decide between equal
        // priorities and a leftover policy would shift both. The result 0 also confirms that there
        // was something to remove, as an empty database answers -ESRCH.
        EXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
    }
}

TEST_F(PolicyTest, ExactPolicyBeatsBinnedPolicyOfEqualPriorityOnceThatIsNotFirst)
{
    add("10.9.0.0", 16, "10.0.0.2", 32, 5);                         // position 0 in the list
    xfrm_policy* binned = add("10.0.0.0", 8, "10.0.0.2", 32, 5);    // position 1
    xfrm_policy* exact = add("10.1.2.3", 32, "10.0.0.2", 32, 5);
    ASSERT_NE(binned, nullptr);
    EXPECT_EQ(binned->pos, 1u);
    // All three priorities are 5 and the /8 policy is older than the exact one, yet the exact one
    // wins. The table above has the opposite result for a /8 policy at position 0, so with equal
    // priorities the position of the binned policy decides.
    EXPECT_EQ(find("10.1.2.3", "10.0.0.2"), exact);
    EXPECT_EQ(find("10.1.2.4", "10.0.0.2"), binned);
}

TEST_F(PolicyTest, HostPairIsExactAndShortPrefixGoesToABin)
{
    xfrm_policy* e = add("10.0.0.1", 32, "10.0.0.2", 32, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(net->xfrm.bin_count[XFRM_POLICY_OUT], 0u);
    // Being off this list, together with a bin count of 0, shows that the exact policy was not
    // filed in a bin at all.
    EXPECT_TRUE(hlist_unlinked(&e->bydst_inexact_list));
    xfrm_policy* w = add("10.0.0.0", 8, "10.0.0.2", 32, 1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(net->xfrm.bin_count[XFRM_POLICY_OUT], 1u);
    // The arguments 0 and 2 are the main policy type and the IPv4 family, the same values the
    // fixture gives its policies. The bin is fetched directly so that its two trees can be
    // inspected, which a flow lookup would not reveal.
    xfrm_policy_bin* bin = policy_bin_lookup(net, 0, 2, XFRM_POLICY_OUT, 0);
    ASSERT_NE(bin, nullptr);
    EXPECT_EQ(bin->root_d.node, nullptr) << "a /8 destination uses the wildcard rule";
    EXPECT_NE(bin->root_s.node, nullptr) << "so its /32 source has a source-tree node";
    EXPECT_EQ(find("10.200.0.1", "10.0.0.2"), w);
    EXPECT_EQ(find("11.0.0.1", "10.0.0.2"), nullptr);
    EXPECT_EQ(find("10.200.0.1", "10.0.0.3"), nullptr);
}

TEST_F(PolicyTest, ShorterPrefixTakesOverTheNodesItCovers)
{
    xfrm_policy* p24a = add("10.1.2.0", 24, "0.0.0.0", 0, 5);
    xfrm_policy* p24b = add("10.1.3.0", 24, "0.0.0.0", 0, 5);
    // The bin is looked up while it holds just the two /24 policies. The same pointer is used
    // again after the /16 arrives, since inserting into an existing bin changes its trees and not
    // the bin itself.
    xfrm_policy_bin* bin = policy_bin_lookup(net, 0, 2, XFRM_POLICY_OUT, 0);
    ASSERT_NE(bin, nullptr);
    xfrm_policy* p16 = add("10.1.0.0", 16, "0.0.0.0", 0, 5);
    ASSERT_TRUE(p24a && p24b && p16);
    // One node remains, for the /16, holding all three in creation order.
    rb_node* only = bin->root_d.node;
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(only->rb_left, nullptr);
    EXPECT_EQ(only->rb_right, nullptr);
    auto* n = container_of(only, &xfrm_policy_prefix_node::node);
    EXPECT_EQ(n->prefixlen, 16);
    std::vector<xfrm_policy*> order;
    for (xfrm_policy* p : hlist_entries(&n->hhead, &xfrm_policy::bydst))
        order.push_back(p);
    EXPECT_EQ(order, (std::vector<xfrm_policy*>{p24a, p24b, p16}));
    EXPECT_EQ(find("10.1.2.9", "1.1.1.1"), p24a);
    EXPECT_EQ(find("10.1.3.9", "1.1.1.1"), p24b);
    EXPECT_EQ(find("10.1.77.9", "1.1.1.1"), p16) << "found through the reused node";
    EXPECT_EQ(find("10.2.0.1", "1.1.1.1"), nullptr);
}

TEST_F(PolicyTest, SelectorDeletePrunesAtOnceOtherDeletesWaitForTheNextPrune)
{
    xfrm_policy* p = add("10.1.2.0", 24, "0.0.0.0", 0, 5);
    ASSERT_NE(p, nullptr);
    // The selector is copied because the call below both searches by it and unlinks the policy it
    // came from.
    xfrm_selector sel = p->selector;
    xfrm_mark m{};
    int err = 1;
    // The argument true asks for the match to be deleted as well as returned. The result still
    // carries a reference, so its dead flag can be read before the put that releases it.
    xfrm_policy* got = xfrm_policy_bysel_ctx(net, &m, 0, 0, XFRM_POLICY_OUT, &sel, nullptr, true, &err);
    ASSERT_EQ(got, p);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(got->walk.dead);
    xfrm_pol_put(got);
    EXPECT_EQ(net->xfrm.bin_count[XFRM_POLICY_OUT], 0u) << "empty bin removed with its node";

    p = add("10.1.2.0", 24, "0.0.0.0", 0, 5);
    ASSERT_NE(p, nullptr);
    // The hold lets the same pointer be passed to a second delete. The first call unlinks the
    // policy, so the second finds it no longer linked and answers -ENOENT instead of lowering the
    // count twice.
    xfrm_pol_hold(p);
    EXPECT_EQ(xfrm_policy_delete(p, XFRM_POLICY_OUT), 0);
    EXPECT_EQ(xfrm_policy_delete(p, XFRM_POLICY_OUT), -ENOENT);
    xfrm_pol_put(p);
    EXPECT_EQ(net->xfrm.bin_count[XFRM_POLICY_OUT], 1u) << "left until the next prune";
    EXPECT_EQ(find("10.1.2.1", "1.1.1.1"), nullptr);
    // The flush finds no policy and reports -ESRCH. Another policy is added next so that the
    // following flush has one to remove, and after that flush both the bin count and the policy
    // count are back to 0.
    EXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), -ESRCH);
    add("10.7.0.0", 16, "0.0.0.0", 0, 5);
    EXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
    EXPECT_EQ(net->xfrm.bin_count[XFRM_POLICY_OUT], 0u);
    EXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_OUT], 0u);
}

TEST_F(PolicyTest, EighthPolicyQueuesAResizeThatKeepsEveryPolicyFound)
{
    char d[32];
    for (int i = 0; i < 7; i++) {
        snprintf(d, sizeof d, "10.0.0.%d", i + 1);
        add(d, 32, "10.9.9.9", 32, 1);
    }
    // The table starts with a mask of 7, and growth is queued once the count exceeds the mask.
    // Seven policies do not reach that point (7 > 7 is false), but the eighth does (8 > 7).
    EXPECT_FALSE(work_pending(&net->xfrm.policy_hash_work));
    add("10.0.0.8", 32, "10.9.9.9", 32, 1);
    EXPECT_TRUE(work_pending(&net->xfrm.policy_hash_work)) << "count 8 > mask 7";
    // The resize runs as queued work, so nothing has changed until settle() runs the queue. The
    // table then doubles from 8 to 16 buckets, which gives the mask 15.
    settle();
    EXPECT_EQ(net->xfrm.policy_bydst[XFRM_POLICY_OUT].hmask, 15u);
    for (int i = 0; i < 8; i++) {
        snprintf(d, sizeof d, "10.0.0.%d", i + 1);
        xfrm_policy* p = find(d, "10.9.9.9");
        ASSERT_NE(p, nullptr) << d;
        // Comparing the address catches a policy that was moved to the wrong chain, which a check
        // for a non-null result alone could miss.
        EXPECT_EQ(p->selector.daddr.a4, ip(d));
    }
}

struct walk_log {
    // This works once: the callback clears it as it refuses, so the next call accepts the policy
    // it is offered.
    bool refuse_next;
    std::vector<xfrm_policy*> seen;
};

int log_cb(xfrm_policy* p, int dir, int count, void* data)
{
    auto* log = static_cast<walk_log*>(data);
    // The refused policy is not recorded. If the next walk started after it instead of at it, the
    // policy would be absent from `seen`, and the test would notice.
    if (log->refuse_next) {
        log->refuse_next = false;
        return -EMSGSIZE;
    }
    log->seen.push_back(p);
    return 0;
}

TEST_F(PolicyTest, WalksRefuseBadTypesReportEmptyAndResumeAfterAnError)
{
    xfrm_policy_walker w;
    walk_log log{false, {}};
    // 7 is not a valid policy type, and the walk rejects it with -EINVAL. A valid type over an
    // empty database gives -ENOENT instead, so a caller can tell the two apart.
    xfrm_policy_walk_init(&w, 7);
    EXPECT_EQ(xfrm_policy_walk(net, &w, log_cb, &log), -EINVAL);
    xfrm_policy_walk_init(&w, XFRM_POLICY_TYPE_ANY);
    EXPECT_EQ(xfrm_policy_walk(net, &w, log_cb, &log), -ENOENT);

    xfrm_policy* a = add("10.0.0.1", 32, "10.0.0.2", 32, 1);
    xfrm_policy* b = add("10.0.0.3", 32, "10.0.0.2", 32, 1);
    xfrm_policy_walk_init(&w, XFRM_POLICY_TYPE_MAIN);
    log.refuse_next = true;
    // The callback's error comes back unchanged and ends the walk. The walker keeps its place, so
    // it must not be initialised again before the next call if the walk is to resume.
    EXPECT_EQ(xfrm_policy_walk(net, &w, log_cb, &log), -EMSGSIZE);
    EXPECT_TRUE(log.seen.empty());
    EXPECT_EQ(xfrm_policy_walk(net, &w, log_cb, &log), 0);
    EXPECT_EQ(log.seen, (std::vector<xfrm_policy*>{b, a})) << "newest first, resumed at the refused one";
    EXPECT_EQ(xfrm_policy_walk(net, &w, log_cb, &log), 0) << "a finished walk returns at once";
    EXPECT_EQ(log.seen.size(), 2u);
    xfrm_policy_walk_done(&w, net);
}

TEST_F(PolicyTest, HardAddLifetimeExpiresAndZeroMeansNever)
{
    // Neither policy is released after its insertion. The test keeps its references to the end so
    // that both dead flags can be read even after the database has let go of the expired one.
    xfrm_policy* keep = make("10.0.0.1", 32, "10.0.0.2", 32, 1);
    keep->lft.hard_add_expires_seconds = 0;
    ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, keep, false), 0);
    xfrm_policy* go = make("10.0.0.3", 32, "10.0.0.2", 32, 1);
    go->lft.hard_add_expires_seconds = 5;
    ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, go, false), 0);
    // Moving the time of addition back avoids a real wait: ten seconds have passed against a limit
    // of five, so the policy is overdue when its timer next runs.
    go->curlft.add_time -= 10;  // added ten seconds ago
    // One second is what the timer needs to come due, and the 512 extra jiffies allow for the
    // wheel firing it late by one granularity.
    run_timers(HZ + 512);
    EXPECT_TRUE(go->walk.dead);
    EXPECT_FALSE(keep->walk.dead);
    EXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_OUT], 1u);
    run_timers(HZ + 512);
    EXPECT_FALSE(keep->walk.dead);
    xfrm_pol_put(go);
    xfrm_pol_put(keep);
}

TEST_F(PolicyTest, SpdInfoCountsDirections)
{
    add("10.0.0.1", 32, "10.0.0.2", 32, 1, XFRM_POLICY_IN);
    add("10.0.0.1", 32, "10.0.0.2", 32, 1, XFRM_POLICY_OUT);
    add("10.0.0.3", 32, "10.0.0.2", 32, 1, XFRM_POLICY_OUT);
    xfrmk_spdinfo si{};
    xfrm_spd_getinfo(net, &si);
    EXPECT_EQ(si.incnt, 1u);
    EXPECT_EQ(si.outcnt, 2u);
    EXPECT_EQ(si.fwdcnt, 0u);
    // Three policies are too few to make the tables grow, so the value reported is still the one
    // they started with.
    EXPECT_EQ(si.spdhcnt, 7u);
    EXPECT_EQ(si.spdhmcnt, 1048576u);
}

// A new policy makes the routes that sockets hold stale, so that they are looked up (and
// bundled) again: IPv4 through the namespace's route generation, IPv6 through the routing
// start-up's tree flush, which stamps every node (a fresh serial number alone leaves the
// nodes' stamps as the routes remember them). Before IPv6 starts there is nothing to flush.
net_namespace* flushed_net;
int flush_calls;
// The routing hook is a plain function pointer without a data argument, so the recorder has to
// leave its findings in the two globals above. The test resets them before each case.
void record_flush(net_namespace* n)
{
    flushed_net = n;
    flush_calls++;
}

TEST_F(PolicyTest, InsertionMakesCachedRoutesOfItsFamilyStale)
{
    struct {
        const char* what;
        u16 family;
        bool ipv6_started;
        int flushes;
        int generation_step;
    } cases[] = {
        {"IPv4 policy", 2, true, 0, 1},
        {"IPv6 policy", 10, true, 1, 0},
        {"IPv6 policy before IPv6 starts", 10, false, 0, 0},
    };
    void (*saved)(net_namespace*) = __fib6_flush_trees;
    for (const auto& c : cases) {
        // A null hook stands for IPv6 not having started. Insertion has to check the pointer
        // before calling it, and the last case would crash if it did not.
        __fib6_flush_trees = c.ipv6_started ? record_flush : nullptr;
        flushed_net = nullptr;
        flush_calls = 0;
        // The generation is never reset between the cases, so each one measures the step from its
        // own starting value. The difference is read before the flush at the end of the loop can
        // affect it.
        const int generation = atomic_read(&net->ipv4.route_generation);
        xfrm_policy* p = make("0.0.0.0", 0, "0.0.0.0", 0, 1);
        // make() fills in IPv4 in both family fields, so both are overwritten. With prefix lengths
        // of 0 the addresses take no part in matching, which lets the same policy serve either
        // family.
        p->family = c.family;
        p->selector.family = c.family;
        ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, p, false), 0) << c.what;
        xfrm_pol_put(p);
        EXPECT_EQ(flush_calls, c.flushes) << c.what;
        if (c.flushes)
            EXPECT_EQ(flushed_net, net) << c.what;
        EXPECT_EQ(atomic_read(&net->ipv4.route_generation) - generation, c.generation_step) << c.what;
        EXPECT_EQ(xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, true), 0) << c.what;
    }
    __fib6_flush_trees = saved;
}

TEST_F(PolicyTest, PolicyLockKeepsBottomHalvesOut)
{
    EXPECT_EQ(softirq_count(), 0u);
    {
        // A lookup in a softirq that interrupts the writer on the same CPU would wait for the
        // generation to become even again, while the writer could not continue until that softirq
        // ended. Holding bottom halves off for the whole guarded scope prevents this.
        policy_lock_guard g(&net->xfrm.policy_lock);
        EXPECT_NE(softirq_count(), 0u) << "a softirq lookup could otherwise spin on an odd generation";
    }
    EXPECT_EQ(softirq_count(), 0u);
}

// ---- selector matching ----

struct selector_case {
    const char* name;
    u8 sel_proto;
    // Ports and masks are in network order, and a mask of 0 accepts any port.
    u16 sport, sport_mask, dport, dport_mask;
    u8 fl_proto;
    u16 fl_sport, fl_dport;
    bool match;
};

// Swaps the two bytes, which gives network order on a little-endian host. For 1000, or 0x03e8, the
// shifts give 0x3e800 and 0x03, and the cast cuts their union down to 0xe803.
constexpr u16 be(u16 v) { return u16(v << 8 | v >> 8); }

// In the masked rows the mask 0xfff0 ignores the low four bits: 85 is 0x55 and becomes 0x50, which
// equals port 80, while 96 is 0x60 and stays different.
const selector_case selector_cases[] = {
    {"tcp ports match", 6, be(1000), 0xffff, be(80), 0xffff, 6, be(1000), be(80), true},
    {"tcp port differs", 6, be(1000), 0xffff, be(80), 0xffff, 6, be(1000), be(81), false},
    {"masked port", 6, 0, 0, be(80), be(0xfff0), 6, be(5), be(85), true},
    {"masked port outside", 6, 0, 0, be(80), be(0xfff0), 6, be(5), be(96), false},
    {"icmp type as source, code as destination", 1, be(8), 0xffff, be(0), 0xffff, 1, be(8), be(0), true},
    {"icmp other type", 1, be(8), 0xffff, 0, 0, 1, be(0), 0, false},
    {"gre key halves", 47, be(0x1234), 0xffff, be(0x5678), 0xffff, 47, be(0x1234), be(0x5678), true},
    {"mobility header: destination counts as 0", 135, be(5), 0xffff, 0, 0xffff, 135, be(5), be(9), true},
    {"dccp counts as 0 for both", 33, 0, 0xffff, 0, 0xffff, 33, be(1), be(2), true},
    {"selector protocol 0 matches any", 0, 0, 0, 0, 0, 17, be(1), be(2), true},
    {"protocol differs", 17, 0, 0, 0, 0, 6, 0, 0, false},
};

TEST(PolicySelector, PortsAndProtocolsByProtocol)
{
    for (const selector_case& c : selector_cases) {
        SCOPED_TRACE(c.name);
        xfrm_selector sel{};
        // The address prefixes stay at 0, so the addresses of the flow always match and the result
        // depends on the protocol and the ports alone.
        sel.family = 2;
        sel.proto = c.sel_proto;
        sel.sport = c.sport;
        sel.sport_mask = c.sport_mask;
        sel.dport = c.dport;
        sel.dport_mask = c.dport_mask;
        ipv4_flow fl = PolicyTest::flow("10.0.0.1", "10.0.0.2", c.fl_proto, c.fl_sport, c.fl_dport);
        EXPECT_EQ(policy_selector_match(&sel, xfrm_flow_of(&fl), 2), c.match);
    }
}

TEST(PolicySelector, PrefixesInterfaceAndIpv6)
{
    xfrm_selector sel{};
    sel.family = 2;
    sel.daddr.a4 = ip("10.1.0.0");
    sel.prefixlen_d = 16;
    ipv4_flow fl = PolicyTest::flow("10.1.200.1", "192.0.2.1");
    EXPECT_TRUE(policy_selector_match(&sel, xfrm_flow_of(&fl), 2)) << "prefix 0 source matches all";
    fl.daddr = ip("10.2.0.1");
    EXPECT_FALSE(policy_selector_match(&sel, xfrm_flow_of(&fl), 2));
    // The address is put back inside the /16 so that the interface is the one thing left that can
    // cause a mismatch.
    fl.daddr = ip("10.1.0.1");
    sel.ifindex = 3;
    fl.oif = 4;
    EXPECT_FALSE(policy_selector_match(&sel, xfrm_flow_of(&fl), 2));
    fl.oif = 3;
    EXPECT_TRUE(policy_selector_match(&sel, xfrm_flow_of(&fl), 2));

    xfrm_selector s6{};
    s6.family = 10;
    s6.daddr.bytes[0] = 0x20;
    s6.daddr.bytes[1] = 0x01;
    s6.daddr.bytes[5] = 0x80;
    // 41 bits cover bytes 0 to 4 and the top bit of byte 5. That is why byte 5 of the selector is
    // 0x80: 0xff in the flow has the same top bit and still matches.
    s6.prefixlen_d = 41;  // a whole word and nine bits
    ipv6_flow f6{};
    memcpy(f6.daddr, s6.daddr.bytes, 16);
    f6.daddr[4] = 0x01;  // within the first 41 bits: outside
    EXPECT_FALSE(policy_selector_match(&s6, xfrm_flow_of(&f6), 10));
    f6.daddr[4] = 0;
    f6.daddr[5] = 0xff;  // past bit 41: inside
    f6.daddr[15] = 1;
    EXPECT_TRUE(policy_selector_match(&s6, xfrm_flow_of(&f6), 10));
    // 200 bits would be 25 bytes, more than the 16 an address has. After the clamp all 128 bits
    // are compared, and bytes 5 and 15 of the flow now differ from the selector.
    s6.prefixlen_d = 200;  // clamped to 128
    EXPECT_FALSE(policy_selector_match(&s6, xfrm_flow_of(&f6), 10));
}

}  // namespace
}  // namespace varnu::xfrmtest

namespace varnu::xfrmtest {
namespace {

TEST_F(PolicyTest, SocketPoliciesLiveOutsideTheTablesAndCloneWithTheSocket)
{
    auto* sk = static_cast<sock*>(calloc(1, sizeof(sock)));
    auto* child = static_cast<sock*>(calloc(1, sizeof(sock)));
    sk->sk_net = net;
    child->sk_net = net;
    xfrm_policy* p = make("10.1.2.3", 32, "10.0.0.2", 32, 1);
    // The value is 0x10 and the mask 0xf0. Mark 0 gives 0 and misses, while 0x13 & 0xf0 gives 0x10
    // and matches, since the low four bits are ignored.
    p->mark = {0x10, 0xf0};
    ASSERT_EQ(sk_policy_set(sk, XFRM_POLICY_OUT, p), 0);
    xfrm_pol_put(p);  // the socket's reference keeps it
    EXPECT_EQ(p->index & 7, u32(XFRM_POLICY_SOCKET + XFRM_POLICY_OUT));
    EXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_SOCKET + XFRM_POLICY_OUT], 1u);
    EXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_OUT], 0u);
    EXPECT_EQ(find("10.1.2.3", "10.0.0.2"), nullptr) << "not in the namespace's tables";

    ipv4_flow fl = flow("10.1.2.3", "10.0.0.2");
    EXPECT_EQ(policy_sk_lookup(sk, XFRM_POLICY_OUT, xfrm_flow_of(&fl), 2, 0), nullptr) << "socket mark 0 misses";
    sk->sk_mark = 0x13;
    xfrm_policy* got = policy_sk_lookup(sk, XFRM_POLICY_OUT, xfrm_flow_of(&fl), 2, 0);
    EXPECT_EQ(got, p);
    if (got)
        xfrm_pol_put(got);
    EXPECT_EQ(policy_sk_lookup(sk, XFRM_POLICY_OUT, xfrm_flow_of(&fl), 10, 0), nullptr) << "another family";

    // The child gets a policy of its own and not a second reference to the parent's, so the count
    // rises to 2. Index and mark are carried over, and a direction without a policy stays null.
    ASSERT_EQ(sk_policy_clone(child, sk), 0);
    auto* copy = static_cast<xfrm_policy*>(child->sk_policy[XFRM_POLICY_OUT]);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, p);
    EXPECT_EQ(copy->index, p->index);
    EXPECT_EQ(copy->mark.v, 0x10u);
    EXPECT_EQ(child->sk_policy[XFRM_POLICY_IN], nullptr);
    EXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_SOCKET + XFRM_POLICY_OUT], 2u);

    // Replacing hands over to the new one and kills the old; clearing kills the last.
    xfrm_policy* q = make("10.1.2.3", 32, "10.0.0.2", 32, 2);
    // The extra reference keeps p readable once the socket has given it up for q.
    xfrm_pol_hold(p);
    ASSERT_EQ(sk_policy_set(sk, XFRM_POLICY_OUT, q), 0);
    xfrm_pol_put(q);
    EXPECT_TRUE(p->walk.dead);
    xfrm_pol_put(p);
    // The parent holds q and the child its copy. Both have to be cleared before the sockets are
    // freed, because the count must return to 0 and nothing would release the policies later.
    for (sock* s : {sk, child})
        ASSERT_EQ(sk_policy_set(s, XFRM_POLICY_OUT, nullptr), 0);
    EXPECT_EQ(net->xfrm.policy_count[XFRM_POLICY_SOCKET + XFRM_POLICY_OUT], 0u);
    free(sk);
    free(child);
}

}  // namespace
}  // namespace varnu::xfrmtest
