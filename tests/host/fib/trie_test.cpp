// The trie: longest-prefix lookup against a brute-force reference over random route sets
// (so that inflating, halving and collapsing all run), the node invariants after every
// phase, the request flags of insertion and the matching rules of deletion.
#include "fib_fixture.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace varnu::fibtest {
namespace {

using fibtrie::child_length;
using fibtrie::is_leaf;
using fibtrie::node_parent;

struct trie_shape {
    int leaves = 0;
    int tnodes = 0;
    int max_bits = 0;
};

// Checks every invariant a node keeps for lookups and resizing; returns the subtree's shape.
void check_node(const fib_trie_node* n, const fib_trie_node* parent, trie_shape* shape)
{
    ASSERT_EQ(node_parent(n), parent);
    if (is_leaf(n)) {
        shape->leaves++;
        u8 slen = 0;
        int count = 0;
        for (const ip_fib_alias* fa : hlist_entries(&n->leaf, &ip_fib_alias::fa_list)) {
            ASSERT_GE(fa->fa_slen, slen) << "aliases ordered by suffix length";
            ASSERT_EQ(n->key & ~(fa->fa_slen == 32 ? 0u : ~0u << fa->fa_slen), 0u) << "no host bits";
            slen = fa->fa_slen;
            count++;
        }
        ASSERT_GT(count, 0) << "no empty leaf stays in the trie";
        ASSERT_EQ(n->slen, slen) << "a leaf's suffix is its last alias's";
        return;
    }
    shape->tnodes++;
    shape->max_bits = std::max(shape->max_bits, int(n->bits));
    unsigned empty = 0, full = 0;
    u8 slen = n->pos;
    for (unsigned long i = 0; i < child_length(n); i++) {
        const fib_trie_node* c = n->children()[i];
        if (!c) {
            empty++;
            continue;
        }
        ASSERT_EQ((c->key ^ n->key) >> n->pos, i) << "a child lies in its slot";
        if (!is_leaf(c) && c->pos + c->bits == n->pos)
            full++;
        slen = std::max(slen, c->slen);
        check_node(c, n, shape);
    }
    ASSERT_EQ(n->empty_children, empty);
    ASSERT_EQ(n->full_children, full);
    ASSERT_EQ(n->slen, slen) << "an internal node's suffix is the largest below it";
    ASSERT_LT(empty + 1, child_length(n) + 1);
    ASSERT_GE(child_length(n) - empty, 2u) << "a node with one child collapses";
}

class FibTrieTest : public FibTest {
protected:
    trie_shape shape()
    {
        trie_shape s;
        const fib_trie_node* top = tb->tb_trie.kv.child0;
        if (top)
            check_node(top, &tb->tb_trie.kv, &s);
        return s;
    }
};

// The reference: the longest prefix of the set that holds the address.
struct reference {
    std::map<std::pair<u32, int>, u32> routes;  // (host-order prefix, length) -> priority

    const std::pair<const std::pair<u32, int>, u32>* best(u32 addr) const
    {
        for (int len = 32; len >= 0; len--) {
            u32 mask = len ? ~0u << (32 - len) : 0;
            auto it = routes.find({addr & mask, len});
            if (it != routes.end())
                return &*it;
        }
        return nullptr;
    }
};

std::string dotted(u32 host)
{
    char b[16];
    snprintf(b, sizeof(b), "%u.%u.%u.%u", host >> 24, (host >> 16) & 255, (host >> 8) & 255, host & 255);
    return b;
}

TEST_F(FibTrieTest, LookupMatchesBruteForceAcrossInflateHalveAndCollapse)
{
    std::mt19937 rng(20261229);
    reference ref;
    // Clustered prefixes: a few /8s with dense /16, /24 and /32 routes below them, so that
    // nodes fill up (inflate) and then thin out (halve, collapse) as routes go.
    u32 priority = 1;
    std::vector<std::string> names;
    auto add = [&](u32 prefix, int len) {
        if (ref.routes.count({prefix, len}))
            return;
        names.push_back(dotted(prefix));
        ref.routes[{prefix, len}] = priority;
        ASSERT_EQ(insert({names.back().c_str(), len, priority}), 0) << names.back() << "/" << len;
        priority++;
    };
    add(0, 0);
    for (int i = 0; i < 1500; i++) {
        u32 top = u32(10 + rng() % 3) << 24;
        int len = std::array<int, 5>{8, 16, 20, 24, 32}[rng() % 5];
        u32 addr = top | (rng() & 0x00ffffff);
        add(addr & (~0u << (32 - len)), len);
    }
    trie_shape grown = shape();
    ASSERT_GE(grown.max_bits, 4) << "dense ranges inflate their nodes";

    auto check_lookups = [&](const char* phase) {
        for (int i = 0; i < 3000; i++) {
            u32 addr;
            if (i % 2) {
                addr = rng();
            } else {
                auto it = std::next(ref.routes.begin(), long(rng() % ref.routes.size()));
                addr = it->first.first | (rng() & (it->first.second == 32 ? 0 : ~0u >> it->first.second));
            }
            fib_result res;
            int err = lookup(cpu_to_be32(addr), &res);
            auto* want = ref.best(addr);
            if (!want) {
                ASSERT_EQ(err, -EAGAIN) << phase << " " << dotted(addr);
                continue;
            }
            ASSERT_EQ(err, 0) << phase << " " << dotted(addr);
            ASSERT_EQ(res.prefixlen, want->first.second) << phase << " " << dotted(addr);
            ASSERT_EQ(be32_to_cpu(res.prefix), want->first.first) << phase << " " << dotted(addr);
            ASSERT_EQ(res.fi->priority, want->second) << phase << " " << dotted(addr);
        }
    };
    check_lookups("grown");

    // Delete most routes in random order, checking lookups as the trie shrinks.
    std::vector<std::pair<u32, int>> keys;
    for (auto& [k, p] : ref.routes)
        keys.push_back(k);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (size_t i = 0; i + 20 < keys.size(); i++) {
        std::string d = dotted(keys[i].first);
        ASSERT_EQ(remove({d.c_str(), keys[i].second}), 0) << d << "/" << keys[i].second;
        ref.routes.erase(keys[i]);
        if (i % 500 == 0) {
            (void)shape();
            check_lookups("shrinking");
        }
    }
    trie_shape thin = shape();
    EXPECT_LT(thin.max_bits, grown.max_bits) << "sparse nodes halve";
    EXPECT_EQ(thin.leaves, int(ref.routes.size())) << "one leaf per remaining prefix";
    check_lookups("thin");

    // Removing the rest empties the trie completely (collapse to nothing).
    for (auto& [k, p] : std::map<std::pair<u32, int>, u32>(ref.routes)) {
        std::string d = dotted(k.first);
        ASSERT_EQ(remove({d.c_str(), k.second}), 0);
    }
    EXPECT_EQ(tb->tb_trie.kv.child0, nullptr);
    fib_result res;
    EXPECT_EQ(lookup(ip("10.1.2.3"), &res), -EAGAIN);
}

TEST_F(FibTrieTest, LookupRules)
{
    fib_result res;
    EXPECT_EQ(lookup(ip("1.2.3.4"), &res), -EAGAIN) << "an empty table";

    ASSERT_EQ(insert({"0.0.0.0", 0, 1}), 0);
    ASSERT_EQ(insert({"10.0.0.0", 8, 2}), 0);
    ASSERT_EQ(insert({"10.1.0.0", 16, 3}), 0);
    ASSERT_EQ(insert({"10.1.1.0", 24, 4, RTPROT_BOOT, RTN_UNREACHABLE, 0, RT_SCOPE_UNIVERSE, 0}), 0);
    ASSERT_EQ(insert({"10.2.0.0", 16, 5, RTPROT_BOOT, RTN_UNICAST, 0x10}), 0);

    struct {
        const char* addr;
        u8 tos;
        int err;
        u32 priority;
    } cases[] = {
        {"192.168.0.1", 0, 0, 1},              // the default route matches every key
        {"10.200.0.1", 0, 0, 2},               // backtracks from the mismatch to the /8
        {"10.1.2.3", 0, 0, 3},
        {"10.1.1.7", 0, -EHOSTUNREACH, 0},     // the best match is an error route: no fallback
        {"10.2.0.1", 0, 0, 2},                 // TOS route skipped for another TOS
        {"10.2.0.1", 0x10, 0, 5},
    };
    for (auto& c : cases) {
        int err = lookup(ip(c.addr), &res, c.tos);
        EXPECT_EQ(err, c.err) << c.addr << " tos " << int(c.tos);
        if (!c.err && !err)
            EXPECT_EQ(res.fi->priority, c.priority) << c.addr;
        if (c.err)
            EXPECT_EQ(res.fi, nullptr) << "an error leaves the result unfilled";
    }

    // A flow that asks for a narrower scope than the route's, or another output interface.
    EXPECT_EQ(lookup(ip("10.1.2.3"), &res, 0, 0, RT_SCOPE_NOWHERE), -EAGAIN);
    EXPECT_EQ(lookup(ip("10.1.2.3"), &res, 0, 7), -EAGAIN) << "paths through another interface are skipped";

    // A route whose info went dead is passed over for the next shorter prefix.
    ASSERT_EQ(lookup(ip("10.1.2.3"), &res), 0);
    res.fi->paths[0].common.nh_flags |= RTNH_F_DEAD;
    ASSERT_EQ(lookup(ip("10.1.2.3"), &res), 0);
    EXPECT_EQ(res.fi->priority, 2u);
}

TEST_F(FibTrieTest, PrefixChecks)
{
    EXPECT_EQ(insert({"10.0.0.1", 24}), -EINVAL);
    EXPECT_STREQ(ack.msg, "Invalid prefix for given prefix length");
    EXPECT_EQ(insert({"10.0.0.0", 33}), -EINVAL);
    EXPECT_STREQ(ack.msg, "Invalid prefix length");
    EXPECT_EQ(remove({"10.0.0.1", 24}), -EINVAL);
    EXPECT_STREQ(ack.msg, "Invalid prefix for given prefix length");
    EXPECT_EQ(insert({"10.0.0.1", 32}), 0);
}

// The run of aliases of one prefix, TOS and priority under the request flags.
TEST_F(FibTrieTest, RequestFlagsOnAnExistingRoute)
{
    constexpr u8 FIRST = RTPROT_BOOT, OTHER = RTPROT_STATIC;
    struct {
        const char* name;
        u32 flags;
        u8 protocol;
        int err;
        std::vector<u8> after;  // protocols of the prefix's aliases in list order
    } cases[] = {
        {"create puts a different route in front", NLM_F_CREATE, OTHER, 0, {OTHER, FIRST}},
        {"exclusive refuses any route of the run", NLM_F_CREATE | NLM_F_EXCL, OTHER, -EEXIST, {FIRST}},
        {"append puts it after the run", NLM_F_CREATE | NLM_F_APPEND, OTHER, 0, {FIRST, OTHER}},
        {"an identical route exists", NLM_F_CREATE, FIRST, -EEXIST, {FIRST}},
        {"replace by the identical first route", NLM_F_REPLACE, FIRST, 0, {FIRST}},
        {"replace swaps the first route", NLM_F_REPLACE, OTHER, 0, {OTHER}},
        {"without create nothing is added", 0, OTHER, -ENOENT, {FIRST}},
        {"append without create", NLM_F_APPEND, OTHER, -ENOENT, {FIRST}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(insert({"10.9.0.0", 16, 7, FIRST}), 0);
        EXPECT_EQ(insert({"10.9.0.0", 16, 7, c.protocol}, c.flags), c.err);
        std::vector<u8> got;
        for (ip_fib_alias* fa : aliases_at("10.9.0.0"))
            got.push_back(fa->fa_info->protocol);
        EXPECT_EQ(got, c.after);
        fib_result res;
        ASSERT_EQ(lookup(ip("10.9.1.1"), &res), 0);
        EXPECT_EQ(res.fi->protocol, c.after.front()) << "the first alias of the run answers";
        while (remove({"10.9.0.0", 16}) == 0) {
        }
        EXPECT_TRUE(aliases_at("10.9.0.0").empty());
    }
    EXPECT_EQ(insert({"10.8.0.0", 16}, NLM_F_REPLACE), -ENOENT) << "replace of nothing without create";
    EXPECT_EQ(insert({"10.8.0.0", 16}, NLM_F_REPLACE | NLM_F_CREATE), 0);
}

TEST_F(FibTrieTest, AliasOrderOnALeaf)
{
    // Priority ascending within a TOS, TOS descending, and the shorter prefix (larger
    // suffix) after the longer one on the same key.
    ASSERT_EQ(insert({"10.0.0.0", 8, 20}), 0);
    ASSERT_EQ(insert({"10.0.0.0", 16, 30}), 0);
    ASSERT_EQ(insert({"10.0.0.0", 16, 10}), 0);
    ASSERT_EQ(insert({"10.0.0.0", 16, 40, RTPROT_BOOT, RTN_UNICAST, 0x08}), 0);
    std::vector<std::pair<int, u32>> got;
    for (ip_fib_alias* fa : aliases_at("10.0.0.0"))
        got.emplace_back(32 - fa->fa_slen, fa->fa_info->priority);
    EXPECT_EQ(got, (std::vector<std::pair<int, u32>>{{16, 40}, {16, 10}, {16, 30}, {8, 20}}));
    EXPECT_EQ(tb->tb_num_default, 0);
    ASSERT_EQ(insert({"0.0.0.0", 0, 1}), 0);
    EXPECT_EQ(tb->tb_num_default, 1);
    ASSERT_EQ(remove({"0.0.0.0", 0}), 0);
    EXPECT_EQ(tb->tb_num_default, 0);
}

TEST_F(FibTrieTest, DeleteMatchRules)
{
    ASSERT_EQ(insert({"10.5.0.0", 16, 0, RTPROT_BOOT}), 0);
    ASSERT_EQ(insert({"10.5.0.0", 16, 5, RTPROT_STATIC}), 0);
    struct {
        const char* name;
        route r;
        u8 type, scope, protocol;
        int err;
    } refused[] = {
        {"no such prefix", {"10.6.0.0", 16}, 0, RT_SCOPE_NOWHERE, 0, -ESRCH},
        {"no such length", {"10.5.0.0", 24}, 0, RT_SCOPE_NOWHERE, 0, -ESRCH},
        {"other type", {"10.5.0.0", 16}, RTN_LOCAL, RT_SCOPE_NOWHERE, 0, -ESRCH},
        {"other scope", {"10.5.0.0", 16}, 0, RT_SCOPE_LINK, 0, -ESRCH},
        {"other protocol", {"10.5.0.0", 16}, 0, RT_SCOPE_NOWHERE, RTPROT_KERNEL, -ESRCH},
        {"other priority", {"10.5.0.0", 16, 6}, 0, RT_SCOPE_NOWHERE, 0, -ESRCH},
        {"other TOS", {"10.5.0.0", 16, 0, RTPROT_BOOT, RTN_UNICAST, 0x04}, 0, RT_SCOPE_NOWHERE, 0, -ESRCH},
    };
    for (auto& c : refused)
        EXPECT_EQ(remove(c.r, c.type, c.scope, c.protocol), c.err) << c.name;
    EXPECT_EQ(aliases_at("10.5.0.0").size(), 2u) << "refused deletes remove nothing";

    // Priority 5 picks that route although the priority-0 one comes first.
    ASSERT_EQ(remove({"10.5.0.0", 16, 5}), 0);
    auto left = aliases_at("10.5.0.0");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->fa_info->priority, 0u);
    // The destination alone matches the first route of the prefix.
    ASSERT_EQ(insert({"10.5.0.0", 16, 5, RTPROT_STATIC}), 0);
    ASSERT_EQ(remove({"10.5.0.0", 16}), 0);
    left = aliases_at("10.5.0.0");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->fa_info->priority, 5u);
    ASSERT_EQ(remove({"10.5.0.0", 16}, RTN_UNICAST, RT_SCOPE_HOST, RTPROT_STATIC), 0);
    EXPECT_TRUE(aliases_at("10.5.0.0").empty()) << "the emptied leaf is gone";
}

TEST_F(FibTrieTest, SharedInfoAndAccessedFlush)
{
    // Two prefixes with equal attributes share one route info; deleting one keeps it.
    ASSERT_EQ(insert({"10.1.0.0", 16, 9}), 0);
    ASSERT_EQ(insert({"10.2.0.0", 16, 9}), 0);
    fib_info* fi = aliases_at("10.1.0.0")[0]->fa_info;
    EXPECT_EQ(aliases_at("10.2.0.0")[0]->fa_info, fi);
    EXPECT_EQ(fi->treeref, 2);
    ASSERT_EQ(remove({"10.1.0.0", 16}), 0);
    EXPECT_EQ(fi->treeref, 1);
    EXPECT_FALSE(fi->dead);

    // A route that a lookup reached bumps the route generation when it goes.
    fib_result res;
    ASSERT_EQ(lookup(ip("10.2.3.4"), &res), 0);
    EXPECT_TRUE(aliases_at("10.2.0.0")[0]->fa_state & FIB_ALIAS_ACCESSED);
    int before = atomic_read(&init_net.ipv4.route_generation);
    ASSERT_EQ(remove({"10.2.0.0", 16}), 0);
    EXPECT_NE(atomic_read(&init_net.ipv4.route_generation), before);
}

TEST_F(FibTrieTest, LeafWalkInKeyOrder)
{
    std::set<u32> keys;
    std::mt19937 rng(7);
    for (int i = 0; i < 300; i++) {
        u32 k = rng() & 0xffffff00;
        if (!keys.insert(k).second)
            continue;
        ASSERT_EQ(insert({dotted(k).c_str(), 24, u32(i)}), 0);
    }
    ASSERT_EQ(insert({"255.255.255.255", 32}), 0);
    keys.insert(0xffffffff);
    std::vector<u32> walked;
    fib_trie_node* tn = &tb->tb_trie.kv;
    u32 key = 0;
    for (fib_trie_node* l; (l = fib_trie_leaf_next(&tn, key));) {
        walked.push_back(l->key);
        key = l->key + 1;
        if (!key)
            break;
    }
    EXPECT_EQ(walked, std::vector<u32>(keys.begin(), keys.end()));
}

}  // namespace
}  // namespace varnu::fibtest
