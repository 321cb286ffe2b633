// Extended-match trees: the kind registry, validation of the wire form (every malformed tree
// refused and released), evaluation with containers and the explicit stack, and the dump that
// gives back what went in, data of odd lengths included.
#include <gtest/gtest.h>

#include <host_kmod.h>
#include <net/netlink.h>
#include <net/pkt_cls.h>
#include <net/pkt_ematch.h>
#include <uapi/varnu/pkt_cls.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace varnu {
namespace {

// ---- a wire builder ----

struct attr_buf {
    std::vector<u8> b;
    void put(u16 type, const void* data, size_t len)
    {
        nla_header h{u16(4 + len), type};
        const size_t at = b.size();
        b.resize(at + ((4 + len + 3) & ~size_t(3)));
        memcpy(&b[at], &h, 4);
        if (len)
            memcpy(&b[at + 4], data, len);
    }
    void nest(u16 type, const attr_buf& inner) { put(type, inner.b.data(), inner.b.size()); }
};

struct match_spec {
    u16 kind;
    u16 flags;
    std::vector<u8> data;
    u16 matchid = 0;
};

std::vector<u8> u32_bytes(u32 v)
{
    std::vector<u8> d(4);
    memcpy(d.data(), &v, 4);
    return d;
}

// The tree nest as a classifier kind would find it in its options; `numbering` overrides the
// attribute types of the list (1, 2, ... by default).
attr_buf tree_nest(u16 count, const std::vector<match_spec>& matches, std::vector<u16> numbering = {},
                   bool with_hdr = true, bool with_list = true)
{
    attr_buf list;
    for (size_t i = 0; i < matches.size(); i++) {
        const match_spec& m = matches[i];
        std::vector<u8> payload(sizeof(tcf_em_hdr));
        tcf_em_hdr h{m.matchid, m.kind, m.flags, 0};
        memcpy(payload.data(), &h, sizeof(h));
        payload.insert(payload.end(), m.data.begin(), m.data.end());
        list.put(numbering.empty() ? u16(i + 1) : numbering[i], payload.data(), payload.size());
    }
    attr_buf tree;
    tcf_ematch_tree_hdr th{count, 7};
    if (with_hdr)
        tree.put(TCA_EMATCH_TREE_HDR, &th, sizeof(th));
    if (with_list)
        tree.nest(TCA_EMATCH_TREE_LIST | NLA_F_NESTED, list);
    attr_buf outer;
    outer.nest(1 | NLA_F_NESTED, tree);
    return outer;
}

// ---- test match kinds ----

int match_calls;
int destroyed;

// "konst": a simple match whose 32-bit value is its result.
int konst_match(skbuff*, tcf_em_entry* m, tcf_em_pkt_info*)
{
    match_calls++;
    return int(m->data);
}

// "bytes": keeps a copy of its data (at least 2 bytes); true when the first byte is non-zero.
int bytes_match(skbuff*, tcf_em_entry* m, tcf_em_pkt_info*)
{
    match_calls++;
    return reinterpret_cast<const u8*>(m->data)[0] != 0;
}

// "owned": its own change, destroy and dump: a heap word that counts its destruction.
int owned_change(net_namespace*, void* data, int len, tcf_em_entry* m)
{
    if (len != 4)
        return -EINVAL;
    u32 v;
    memcpy(&v, data, 4);
    m->data = reinterpret_cast<unsigned long>(new u32(v));
    return 0;
}
int owned_match(skbuff*, tcf_em_entry* m, tcf_em_pkt_info*) { return int(*reinterpret_cast<u32*>(m->data)); }
void owned_destroy(tcf_em_entry* m)
{
    destroyed++;
    delete reinterpret_cast<u32*>(m->data);
}
int owned_dump(skbuff* skb, tcf_em_entry* m)
{
    const u32 v = *reinterpret_cast<u32*>(m->data) | 0x100;  // the dump is the kind's own form
    return nla_append(skb, 4, &v);
}

constexpr u16 KONST = 200, BYTES = 201, OWNED = 202;

tcf_em_ops konst_ops{KONST, 0, nullptr, konst_match, nullptr, nullptr, nullptr, {}};
tcf_em_ops bytes_ops{BYTES, 2, nullptr, bytes_match, nullptr, nullptr, nullptr, {}};
tcf_em_ops owned_ops{OWNED, 0, owned_change, owned_match, owned_destroy, owned_dump, nullptr, {}};

match_spec konst(u32 v, u16 rel = EMATCH_REL_END, u16 extra = 0) { return {KONST, u16(rel | EMATCH_SIMPLE | extra), u32_bytes(v)}; }
match_spec container(u32 target, u16 rel = EMATCH_REL_END, u16 extra = 0)
{
    return {EMATCH_CONTAINER, u16(rel | extra), u32_bytes(target)};
}

class Ematch : public ::testing::Test {
protected:
    tcf_block block{};
    tcf_chain chain{};
    tcf_proto tp{};
    tcf_em_tree tree{};
    bool have_tree = false;

    static void SetUpTestSuite()
    {
        static bool caches = [] {
            skbuff_caches_init();
            return true;
        }();
        (void)caches;
    }

    void SetUp() override
    {
        chain.block = &block;
        tp.chain = &chain;
        match_calls = 0;
        destroyed = 0;
        ASSERT_EQ(tcf_em_register(&konst_ops), 0);
        ASSERT_EQ(tcf_em_register(&bytes_ops), 0);
        ASSERT_EQ(tcf_em_register(&owned_ops), 0);
    }
    void TearDown() override
    {
        if (have_tree)
            tcf_em_tree_destroy(&tree);
        tcf_em_unregister(&owned_ops);
        tcf_em_unregister(&bytes_ops);
        tcf_em_unregister(&konst_ops);
    }

    int validate(attr_buf& outer)
    {
        rtnl_lock();
        const int err = tcf_em_tree_validate(&tp, reinterpret_cast<nla_header*>(outer.b.data()), &tree);
        rtnl_unlock();
        have_tree = err == 0;
        return err;
    }
    int run() { return tcf_em_tree_match(nullptr, &tree, nullptr); }
};

TEST_F(Ematch, RegistryRefusesKindsWithoutMatchAndDuplicateNumbers)
{
    tcf_em_ops nomatch{300, 0, nullptr, nullptr, nullptr, nullptr, nullptr, {}};
    EXPECT_EQ(tcf_em_register(&nomatch), -EINVAL);
    tcf_em_ops dup{KONST, 0, nullptr, konst_match, nullptr, nullptr, nullptr, {}};
    EXPECT_EQ(tcf_em_register(&dup), -EEXIST);
    // After unregistering, the number is free again.
    tcf_em_unregister(&konst_ops);
    EXPECT_EQ(tcf_em_register(&dup), 0);
    tcf_em_unregister(&dup);
    ASSERT_EQ(tcf_em_register(&konst_ops), 0);
}

TEST_F(Ematch, AbsentTreeIsEmptyAndMatchesEverything)
{
    rtnl_lock();
    EXPECT_EQ(tcf_em_tree_validate(&tp, nullptr, &tree), 0);
    rtnl_unlock();
    EXPECT_EQ(tree.hdr.nmatches, 0);
    EXPECT_EQ(tree.matches, nullptr);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(__tcf_em_tree_match(nullptr, &tree, nullptr), 0);
    tcf_em_tree_destroy(&tree);  // nothing to free
}

struct bad_tree {
    const char* name;
    u16 count;
    std::vector<match_spec> matches;
    std::vector<u16> numbering;
    bool with_hdr = true;
    bool with_list = true;
};

TEST_F(Ematch, MalformedTreesAreRefusedWithEinval)
{
    const bad_tree cases[] = {
        {"no header", 1, {konst(1)}, {}, false, true},
        {"no list", 1, {konst(1)}, {}, true, false},
        {"more matches than the count", 1, {konst(1, EMATCH_REL_AND), konst(1)}},
        {"fewer matches than the count", 3, {konst(1, EMATCH_REL_AND), konst(1)}},
        {"numbered out of order", 2, {konst(1, EMATCH_REL_AND), konst(1)}, {2, 1}},
        {"relation 3", 1, {konst(1, 3)}},
        {"container to itself", 2, {container(0), konst(1)}},
        {"container backwards", 3, {konst(1, EMATCH_REL_AND), container(0), konst(1)}},
        {"container past the end", 2, {container(2), konst(1)}},
        {"container without its index", 2, {{EMATCH_CONTAINER, 0, {1, 0}}, konst(1)}},
        {"data below the kind's minimum", 1, {{BYTES, 0, {1}}}},
        {"simple value of 3 bytes", 1, {{KONST, EMATCH_SIMPLE, {1, 0, 0}}}},
        {"simple with a change operation", 1, {{OWNED, EMATCH_SIMPLE, u32_bytes(1)}}},
        {"kind's own change refuses", 1, {{OWNED, 0, {1, 2}}}},
        {"match shorter than its header", 1, {}},
    };
    for (const bad_tree& c : cases) {
        SCOPED_TRACE(c.name);
        attr_buf outer;
        if (std::string(c.name) == "match shorter than its header") {
            attr_buf list;
            const u8 half[4] = {};
            list.put(1, half, sizeof(half));
            attr_buf t;
            tcf_ematch_tree_hdr th{1, 0};
            t.put(TCA_EMATCH_TREE_HDR, &th, sizeof(th));
            t.nest(TCA_EMATCH_TREE_LIST, list);
            outer.nest(1, t);
        } else {
            outer = tree_nest(c.count, c.matches, c.numbering, c.with_hdr, c.with_list);
        }
        EXPECT_EQ(validate(outer), -EINVAL);
        // The partial tree was released: no array, and the kinds' destroys ran for what was built.
        EXPECT_EQ(tree.matches, nullptr);
        EXPECT_EQ(tree.hdr.nmatches, 0);
    }
}

TEST_F(Ematch, FailureAfterAKindsChangeDestroysWhatWasBuilt)
{
    // The second match is refused after the first has taken a heap word.
    attr_buf outer = tree_nest(2, {{OWNED, EMATCH_REL_AND, u32_bytes(1)}, konst(1, 3)});
    EXPECT_EQ(validate(outer), -EINVAL);
    EXPECT_EQ(destroyed, 1);
}

TEST_F(Ematch, UnknownKindAsksForItsModuleThenFails)
{
    host::module_requests = 0;
    attr_buf outer = tree_nest(1, {{4242, 0, {}}});
    EXPECT_EQ(validate(outer), -ENOENT);
    EXPECT_EQ(host::module_requests, 1);
    EXPECT_STREQ(host::last_module_request, "ematch-kind-4242");
}

struct eval_case {
    const char* name;
    std::vector<match_spec> matches;
    int result;
    int calls;  // leaf matches evaluated: proves where evaluation stopped
};

TEST_F(Ematch, EvaluationFollowsRelationsInversionAndContainers)
{
    const eval_case cases[] = {
        {"single true", {konst(1)}, 1, 1},
        {"single inverted", {konst(1, EMATCH_REL_END, EMATCH_INVERT)}, 0, 1},
        {"and stops at the first false", {konst(0, EMATCH_REL_AND), konst(1)}, 0, 1},
        {"and of two trues", {konst(1, EMATCH_REL_AND), konst(1)}, 1, 2},
        {"or stops at the first true", {konst(1, EMATCH_REL_OR), konst(0)}, 1, 1},
        {"or falls through to the last", {konst(0, EMATCH_REL_OR), konst(0)}, 0, 2},
        // The container's sequence (match 2) ends true and the container's OR ends everything:
        // match 1 is never evaluated.
        {"true container with or ends the tree", {container(2, EMATCH_REL_OR), konst(0), konst(1)}, 1, 1},
        // Inverted, the container gives false and its AND ends the tree as false.
        {"inverted container with and ends false",
         {container(2, EMATCH_REL_AND, EMATCH_INVERT), konst(1), konst(1)}, 0, 1},
        // Inverted false gives true: AND continues after the container, at match 1.
        {"inverted false container continues",
         {container(2, EMATCH_REL_AND, EMATCH_INVERT), konst(0), konst(0)}, 0, 2},
        {"container to the last match", {konst(1, EMATCH_REL_AND), container(2), konst(1)}, 1, 2},
        {"kind with its own data", {{BYTES, EMATCH_REL_AND, {0, 9, 9}}, konst(1)}, 0, 1},
        {"kind with its own change", {{OWNED, EMATCH_REL_END, u32_bytes(1)}}, 1, 0},
    };
    for (const eval_case& c : cases) {
        SCOPED_TRACE(c.name);
        attr_buf outer = tree_nest(u16(c.matches.size()), c.matches);
        ASSERT_EQ(validate(outer), 0);
        match_calls = 0;
        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(match_calls, c.calls);
        tcf_em_tree_destroy(&tree);
        have_tree = false;
    }
}

// Containers nested n deep, each pointing at the next; the innermost sequence is one true match.
std::vector<match_spec> nested(int n)
{
    std::vector<match_spec> m;
    for (int i = 0; i < n; i++)
        m.push_back(container(u32(i + 1)));
    m.push_back(konst(1));
    return m;
}

TEST_F(Ematch, StackHoldsThirtyTwoContainersAndRefusesThirtyThree)
{
    attr_buf ok = tree_nest(33, nested(32));
    ASSERT_EQ(validate(ok), 0);
    EXPECT_EQ(run(), 1);
    tcf_em_tree_destroy(&tree);
    have_tree = false;

    attr_buf deep = tree_nest(34, nested(33));
    ASSERT_EQ(validate(deep), 0);
    match_calls = 0;
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(run(), -1);  // every evaluation, not only the first
    EXPECT_EQ(match_calls, 0);
}

struct dumped {
    std::vector<std::vector<u8>> matches;  // each list attribute whole, header included
    std::vector<u16> lengths;
};

TEST_F(Ematch, DumpGivesBackExactLengthsAndRevalidates)
{
    // 5 bytes of kind data: the attribute is 4 + 8 + 5 = 17 bytes long, then padded.
    attr_buf outer = tree_nest(4, {{BYTES, EMATCH_REL_AND, {1, 2, 3, 4, 5}, 11}, container(3, EMATCH_REL_AND),
                                   {OWNED, EMATCH_REL_END, u32_bytes(2)}, konst(1)});
    ASSERT_EQ(validate(outer), 0);

    skbuff* skb = alloc_skb(512, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    ASSERT_EQ(tcf_em_tree_dump(skb, &tree, 5), 0);

    auto* top = reinterpret_cast<nla_header*>(skb->data);
    EXPECT_EQ(nla_type_of(top), 5);
    nla_header* tb[TCA_EMATCH_TREE_MAX + 1] = {};
    ASSERT_EQ(nla_parse_nest_liberal(tb, TCA_EMATCH_TREE_MAX, top, nullptr, nullptr), 0);
    ASSERT_NE(tb[TCA_EMATCH_TREE_HDR], nullptr);
    tcf_ematch_tree_hdr th;
    memcpy(&th, nla_payload(tb[TCA_EMATCH_TREE_HDR]), sizeof(th));
    EXPECT_EQ(th.nmatches, 4);
    EXPECT_EQ(th.progid, 7);

    std::vector<nla_header*> list;
    int rem = nla_payload_len(tb[TCA_EMATCH_TREE_LIST]);
    for (auto* a = static_cast<nla_header*>(nla_payload(tb[TCA_EMATCH_TREE_LIST])); nla_fits(a, rem);
         a = nla_step(a, &rem))
        list.push_back(a);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(rem, 0);
    EXPECT_EQ(list[0]->attr_len, 4 + 8 + 5);
    tcf_em_hdr h0;
    memcpy(&h0, nla_payload(list[0]), sizeof(h0));
    EXPECT_EQ(h0.matchid, 11);
    EXPECT_EQ(h0.kind, BYTES);
    EXPECT_EQ(memcmp(static_cast<u8*>(nla_payload(list[0])) + 8, "\x01\x02\x03\x04\x05", 5), 0);
    // The container's index, the kind's own dump, the simple value.
    const u32 expect_data[] = {0, 3, 0x102, 1};
    for (int i = 1; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i]->attr_len, 4 + 8 + 4);
        u32 v;
        memcpy(&v, static_cast<u8*>(nla_payload(list[i])) + 8, 4);
        EXPECT_EQ(v, expect_data[i]);
    }

    // The dump is a valid tree again.
    tcf_em_tree again{};
    rtnl_lock();
    EXPECT_EQ(tcf_em_tree_validate(&tp, top, &again), 0);
    rtnl_unlock();
    EXPECT_EQ(again.hdr.nmatches, 4);
    EXPECT_EQ(again.matches[0].datalen, 5u);
    tcf_em_tree_destroy(&again);
    kfree_skb(skb);
}

TEST_F(Ematch, DumpIntoAFullBufferFails)
{
    attr_buf outer = tree_nest(1, {{BYTES, 0, std::vector<u8>(200, 1)}});
    ASSERT_EQ(validate(outer), 0);
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(tcf_em_tree_dump(skb, &tree, 5), -1);
    kfree_skb(skb);
}

TEST_F(Ematch, DestroyRunsTheKindsDestroy)
{
    attr_buf outer = tree_nest(2, {{OWNED, EMATCH_REL_AND, u32_bytes(1)}, {OWNED, 0, u32_bytes(1)}});
    ASSERT_EQ(validate(outer), 0);
    tcf_em_tree_destroy(&tree);
    have_tree = false;
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(tree.matches, nullptr);
}

}  // namespace
}  // namespace varnu
