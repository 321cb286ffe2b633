// klists: ordering of the add calls, the get/put callbacks, and iterators that keep their
// place while nodes are deleted under them.
#include <gtest/gtest.h>

#include <string>

#include <varnu/klist.h>
#include <varnu/kernel.h>

using namespace varnu;

namespace {

struct item {
    char name;
    klist_node node;
    // Raised by the callbacks passed to klist_init, so a test can tell when the list takes and
    // drops its hold on the item.
    int gets = 0, puts = 0;
};

// The callbacks and iterators deal in the embedded node; this gets back to the item around it.
item* of(klist_node* n) { return container_of(n, &item::node); }

struct KlistTest : ::testing::Test {
    klist k;
    item a{'a', {}}, b{'b', {}}, c{'c', {}}, d{'d', {}};
    void SetUp() override
    {
        klist_init(&k, [](klist_node* n) { of(n)->gets++; }, [](klist_node* n) { of(n)->puts++; });
    }
    // Collects the names in the order visited, so a whole list can be compared with one string.
    std::string walk(bool backwards = false)
    {
        std::string s;
        klist_iter it;
        klist_iter_init(&k, &it);
        while (klist_node* n = backwards ? klist_prev(&it) : klist_next(&it))
            s += of(n)->name;
        klist_iter_exit(&it);
        return s;
    }
};

TEST_F(KlistTest, AddPositionsAndCallbacks)
{
    klist_add_tail(&b.node, &k);
    klist_add_head(&a.node, &k);
    klist_add_tail(&d.node, &k);
    // The list grows as b, ab, abd and now abcd.
    klist_add_before(&c.node, &d.node);
    EXPECT_EQ(walk(), "abcd");
    EXPECT_EQ(walk(true), "dcba");
    item e{'e', {}};
    klist_add_behind(&e.node, &a.node);
    EXPECT_EQ(walk(), "aebcd");
    // One get for each of the five adds; the walks in between add none.
    EXPECT_EQ(a.gets + b.gets + c.gets + d.gets + e.gets, 5);

    EXPECT_TRUE(klist_node_attached(&e.node));
    klist_del(&e.node);
    EXPECT_FALSE(klist_node_attached(&e.node));
    EXPECT_EQ(e.puts, 1);
    EXPECT_EQ(walk(), "abcd");
    for (item* i : {&a, &b, &c, &d})
        klist_remove(&i->node);
    EXPECT_EQ(walk(), "");
}

TEST_F(KlistTest, IteratorHoldsADeletedNodeUntilItMovesOn)
{
    for (item* i : {&a, &b, &c})
        klist_add_tail(&i->node, &k);
    klist_iter it;
    klist_iter_init(&k, &it);
    ASSERT_EQ(klist_next(&it), &a.node);
    ASSERT_EQ(klist_next(&it), &b.node);

    // The list drops its reference, but the iterator has its own, so the node stays linked and put
    // is not called yet.
    klist_del(&b.node);  // the iterator stands on it
    EXPECT_TRUE(klist_node_attached(&b.node)) << "still linked while held";
    EXPECT_EQ(b.puts, 0);
    EXPECT_EQ(walk(), "ac") << "other walks skip the dead node";

    klist_del(&c.node);  // the next node dies too: the iterator must skip it
    // Leaving b drops its last reference. c is already gone, so the walk ends.
    EXPECT_EQ(klist_next(&it), nullptr);
    EXPECT_EQ(b.puts, 1) << "released when the iterator left it";
    EXPECT_FALSE(klist_node_attached(&b.node));
    klist_iter_exit(&it);
    EXPECT_EQ(walk(), "a");
}

TEST_F(KlistTest, StartingAtANodeAndExitingMidWalk)
{
    for (item* i : {&a, &b, &c})
        klist_add_tail(&i->node, &k);
    klist_iter it;
    klist_iter_init_node(&k, &it, &b.node);
    EXPECT_EQ(klist_next(&it), &c.node) << "the walk goes on after the start node";
    // The iterator stands on c, so its removal is put off until the exit below.
    klist_del(&c.node);
    EXPECT_EQ(c.puts, 0);
    klist_iter_exit(&it);
    EXPECT_EQ(c.puts, 1) << "exit drops the last reference";
    EXPECT_EQ(it.i_cur, nullptr);
    // A node whose count has already reached 0 is no start.
    atomic_set(&a.node.n_ref, 0);
    klist_iter_init_node(&k, &it, &a.node);
    EXPECT_EQ(it.i_cur, nullptr);
    // Puts back the reference the list holds, which was taken away by hand above.
    atomic_set(&a.node.n_ref, 1);
}

TEST_F(KlistTest, EmptyAndAllDeadListsEndAtOnce)
{
    EXPECT_EQ(walk(), "");
    klist_add_tail(&a.node, &k);
    klist_add_tail(&b.node, &k);
    // Each iterator pins one node, so after the deletions both nodes are dead but still linked,
    // and a walk in either direction has to pass over them.
    klist_iter holder1, holder2;
    klist_iter_init(&k, &holder1);
    klist_next(&holder1);  // holds a
    klist_iter_init_node(&k, &holder2, &b.node);
    klist_del(&a.node);
    klist_del(&b.node);
    EXPECT_EQ(walk(), "");
    EXPECT_EQ(walk(true), "");
    klist_iter_exit(&holder1);
    klist_iter_exit(&holder2);
    EXPECT_EQ(a.puts + b.puts, 2);
    // The list becomes truly empty once both iterators have let go.
    EXPECT_TRUE(list_empty(&k.list));
}

}  // namespace
