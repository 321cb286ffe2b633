// Removing a klist node that an iterator holds: the remover sleeps until the iterator lets
// the node go, and the node leaves the list only then.
#include <varnu/klist.h>

#include "lock_fixture.h"

namespace locktest {
namespace {

struct item {
    klist_node node;
    int puts;
};

item* of(klist_node* n) { return container_of(n, &item::node); }

TEST_F(LockTest, RemoveOfAHeldNodeWaitsForTheIterator)
{
    klist k;
    klist_init(&k, nullptr, [](klist_node* n) { of(n)->puts++; });
    item a{}, b{};
    klist_add_tail(&a.node, &k);
    klist_add_tail(&b.node, &k);

    klist_iter it;
    klist_iter_init(&k, &it);
    ASSERT_EQ(klist_next(&it), &a.node);
    bool removed = false;
    test_task* remover = spawn("remover", [&] {
        klist_remove(&a.node);
        removed = true;
    });
    run();
    EXPECT_TRUE(sleeping(remover)) << "the iterator still holds the node";
    EXPECT_FALSE(removed);
    EXPECT_TRUE(klist_node_attached(&a.node));

    // Moving on lets the node go: it is released, and the remover wakes.
    EXPECT_EQ(klist_next(&it), &b.node);
    EXPECT_FALSE(klist_node_attached(&a.node));
    EXPECT_EQ(a.puts, 1);
    run();
    EXPECT_TRUE(removed && remover->finished);
    klist_iter_exit(&it);
    klist_remove(&b.node);  // held by nobody: returns at once
    EXPECT_EQ(b.puts, 1);
}

}  // namespace
}  // namespace locktest
