// The LRU of the LRU hash maps over a small table of elements of the test's own: the common
// form hands out every node before it evicts, evicts unreferenced inactive nodes first and the
// oldest first, falls back to a forced pass when rotation left nothing to take, returns pending
// nodes to the local free list, and refuses to free a node twice; the per-CPU form hands out
// its free nodes as inactive and unreferenced.
#include <gtest/gtest.h>

#include <host_bpf_env.h>
#include <varnu/bug.h>
#include <varnu/irqflags.h>

#include "../../../kernel/bpf/bpf_lru_list.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace varnu {
namespace {

// An element as the hash map lays it out around the node: something before, the node, the
// hash right after.
struct test_elem {
    u32 before;
    bpf_lru_node node;
    u32 hash;
    bool in_table;  // the delete callback removes it only while this is set
};

struct lru_fixture {
    std::vector<test_elem> elems;
    std::vector<u32> evicted;  // indexes, in the order the callback removed them
    bpf_lru lru{};
    bool ready = false;

    lru_fixture(bool percpu, u32 count) : elems(count)
    {
        host::host_bpf_env_once();
        memset(elems.data(), 0, sizeof(test_elem) * count);
        int err = bpf_lru_init(&lru, percpu, u32(offsetof(test_elem, hash) - offsetof(test_elem, node)), del, this);
        EXPECT_EQ(err, 0);
        if (err)
            return;
        bpf_lru_populate(&lru, elems.data(), u32(offsetof(test_elem, node)), sizeof(test_elem), count);
        ready = true;
    }
    ~lru_fixture()
    {
        if (ready)
            bpf_lru_destroy(&lru);
    }
    lru_fixture(const lru_fixture&) = delete;

    static bool del(void* arg, bpf_lru_node* node)
    {
        auto* f = static_cast<lru_fixture*>(arg);
        test_elem* e = container_of(node, &test_elem::node);
        if (!e->in_table)
            return false;
        e->in_table = false;
        f->evicted.push_back(u32(e - f->elems.data()));
        return true;
    }
    // Pops a node for `hash` and puts its element "in the table"; -1 when none came.
    int pop(u32 hash)
    {
        bpf_lru_node* node = bpf_lru_pop_free(&lru, hash);
        EXPECT_FALSE(irqs_disabled());
        if (!node)
            return -1;
        test_elem* e = container_of(node, &test_elem::node);
        EXPECT_EQ(e->hash, hash);
        e->in_table = true;
        return int(e - elems.data());
    }
    bpf_lru_list* percpu_list() { return lru.percpu_lru; }
};

TEST(BpfLruCommon, HandsOutEveryNodeBeforeEvictingTheOldest)
{
    // Fewer nodes than one local refill, and exactly one refill's worth.
    for (u32 count : {4u, 128u}) {
        lru_fixture f(false, count);
        ASSERT_TRUE(f.ready);
        std::vector<bool> seen(count);
        std::vector<int> order;
        for (u32 i = 0; i < count; i++) {
            int e = f.pop(100 + i);
            ASSERT_GE(e, 0) << count << " pop " << i;
            EXPECT_FALSE(seen[e]) << count << ": node handed out twice";
            seen[e] = true;
            order.push_back(e);
        }
        EXPECT_TRUE(f.evicted.empty()) << count;
        int e = f.pop(7);
        ASSERT_GE(e, 0) << count;
        ASSERT_FALSE(f.evicted.empty()) << count;
        EXPECT_EQ(int(f.evicted[0]), order[0]) << count << ": the oldest goes first";
        // What was evicted is handed out again.
        EXPECT_NE(std::find(f.evicted.begin(), f.evicted.end(), u32(e)), f.evicted.end()) << count;
    }
}

TEST(BpfLruCommon, EvictsUnreferencedInactiveNodesFirst)
{
    lru_fixture f(false, 4);
    ASSERT_TRUE(f.ready);
    int got[4];
    for (int i = 0; i < 4; i++)
        ASSERT_GE(got[i] = f.pop(i), 0);
    // The second and fourth are looked up.
    bpf_lru_node_set_ref(&f.elems[got[1]].node);
    bpf_lru_node_set_ref(&f.elems[got[3]].node);

    int e = f.pop(9);
    ASSERT_EQ(f.evicted.size(), 2u);
    EXPECT_EQ(int(f.evicted[0]), got[0]);
    EXPECT_EQ(int(f.evicted[1]), got[2]);
    EXPECT_EQ(e, got[2]);
    EXPECT_TRUE(f.elems[got[1]].in_table);
    EXPECT_TRUE(f.elems[got[3]].in_table);
    // The other freed node is already local: no further eviction for it.
    EXPECT_EQ(f.pop(10), got[0]);
    EXPECT_EQ(f.evicted.size(), 2u);
    const bpf_lru_list* l = &f.lru.common_lru.lru_list;
    EXPECT_EQ(l->counts[BPF_LRU_LIST_T_ACTIVE], 2u);
    EXPECT_EQ(l->counts[BPF_LRU_LIST_T_INACTIVE], 0u);
}

TEST(BpfLruCommon, NothingToEvictGivesNoNode)
{
    lru_fixture f(false, 3);
    ASSERT_TRUE(f.ready);
    for (int i = 0; i < 3; i++)
        ASSERT_GE(f.pop(i), 0);
    // A table that gives up nothing: the refill, the forced pass and the steal all come back
    // empty.
    for (auto& e : f.elems)
        e.in_table = false;
    EXPECT_EQ(bpf_lru_pop_free(&f.lru, 6), nullptr);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_TRUE(f.evicted.empty());
}

TEST(BpfLruPercpu, ForcedPassFreesOneWhenEveryNodeIsReferenced)
{
    // Eight referenced nodes: rotation and the shrink's scan (four each) move them all to the
    // active list, and only the forced pass frees one (of a target of four).
    lru_fixture f(true, 8);
    ASSERT_TRUE(f.ready);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(f.pop(i), 7 - i);
    for (auto& e : f.elems)
        bpf_lru_node_set_ref(&e.node);
    int e = f.pop(8);
    ASSERT_EQ(f.evicted.size(), 1u);
    EXPECT_EQ(e, int(f.evicted[0]));
    EXPECT_EQ(f.percpu_list()->counts[BPF_LRU_LIST_T_ACTIVE], 7u);
    EXPECT_EQ(f.percpu_list()->counts[BPF_LRU_LIST_T_INACTIVE], 1u);
}

TEST(BpfLruCommon, PushFreeReturnsPendingNodeAndRefusesAFreeOne)
{
    lru_fixture f(false, 2);
    ASSERT_TRUE(f.ready);
    int a = f.pop(1);
    ASSERT_GE(a, 0);
    bpf_lru_node* node = &f.elems[a].node;
    EXPECT_EQ(node->type, BPF_LRU_LOCAL_LIST_T_PENDING);
    bpf_lru_node_set_ref(node);
    bpf_lru_push_free(&f.lru, node);
    EXPECT_EQ(node->type, BPF_LRU_LOCAL_LIST_T_FREE);
    EXPECT_EQ(node->ref, 0);

    // Already free: refused with a one-time warning, the node stays where it is.
    bpf_lru_push_free(&f.lru, node);
    EXPECT_EQ(node->type, BPF_LRU_LOCAL_LIST_T_FREE);
    bool warned = false;
    for (unsigned i = 0; i < kernel_bug_table_size(); i++) {
        const bug_entry* b = kernel_bug_table_entry(i);
        if (strstr(b->file, "kernel/bpf/bpf_lru_list") && (b->flags & BUGFLAG_ONCE) && (b->flags & BUGFLAG_DONE))
            warned = true;
    }
    EXPECT_TRUE(warned);

    // The returned node is the next one handed out, and the other is still there after it.
    EXPECT_EQ(f.pop(2), a);
    EXPECT_EQ(f.pop(3), 1 - a);
    EXPECT_TRUE(f.evicted.empty());
}

TEST(BpfLruPercpu, PopTakesTheFirstFreeNodeAsInactive)
{
    lru_fixture f(true, 3);
    ASSERT_TRUE(f.ready);
    // Populated in element order onto the head: the last element is first.
    int e = f.pop(0x1234);
    ASSERT_EQ(e, 2);
    const bpf_lru_node& node = f.elems[e].node;
    EXPECT_EQ(node.type, BPF_LRU_LIST_T_INACTIVE);
    EXPECT_EQ(node.ref, 0);
    EXPECT_EQ(node.cpu, 0);
    EXPECT_EQ(f.percpu_list()->counts[BPF_LRU_LIST_T_INACTIVE], 1u);
    EXPECT_EQ(f.pop(1), 1);
    EXPECT_EQ(f.pop(2), 0);

    // Full: the referenced node survives; a shrink frees up to four, oldest first.
    bpf_lru_node_set_ref(&f.elems[2].node);
    EXPECT_EQ(f.pop(3), 0);
    ASSERT_EQ(f.evicted.size(), 2u);
    EXPECT_EQ(f.evicted[0], 1u);
    EXPECT_EQ(f.evicted[1], 0u);
    EXPECT_TRUE(f.elems[2].in_table);
    EXPECT_EQ(f.elems[2].node.type, BPF_LRU_LIST_T_ACTIVE);

    // Push free puts a node back on the free list, first in line; the node freed by the
    // shrink follows without another eviction.
    f.elems[0].in_table = false;
    bpf_lru_push_free(&f.lru, &f.elems[0].node);
    EXPECT_EQ(f.elems[0].node.type, BPF_LRU_LIST_T_FREE);
    EXPECT_EQ(f.pop(4), 0);
    EXPECT_EQ(f.pop(5), 1);
    EXPECT_EQ(f.evicted.size(), 2u);
}

}  // namespace
}  // namespace varnu
