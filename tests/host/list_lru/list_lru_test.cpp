// The reclaimable-object lists: counts kept in step with links, and a walk that does what each
// callback result says without ever running past the number of items it was given.
#include <gtest/gtest.h>

#include <host_alloc.h>

#include <string.h>

#include <string>
#include <vector>

#include <varnu/errno.h>
#include <varnu/list_lru.h>

using namespace varnu;

namespace {

struct item {
    list_head link;
    char name;
};

struct ListLruTest : ::testing::Test {
    list_lru lru{};
    item items[3] = {{{}, 'A'}, {{}, 'B'}, {{}, 'C'}};
    long live_before = 0;

    void SetUp() override
    {
        live_before = host::alloc_live;
        ASSERT_EQ(0, list_lru_init(&lru));
        for (item& it : items) {
            list_init(&it.link);
            ASSERT_TRUE(list_lru_add(&lru, &it.link));
        }
    }

    void TearDown() override
    {
        host::alloc_fail_after = -1;
        list_lru_destroy(&lru);
        EXPECT_EQ(nullptr, lru.node);
        EXPECT_EQ(live_before, host::alloc_live);
    }

    std::string order()
    {
        std::string s;
        for (item* it : list_entries(&lru.node[0].lru.list, &item::link))
            s += it->name;
        return s;
    }
};

TEST_F(ListLruTest, AddAndDeleteCountOnlyRealChanges)
{
    EXPECT_EQ(3u, list_lru_count_node(&lru, 0));
    EXPECT_FALSE(list_lru_add(&lru, &items[0].link));
    EXPECT_EQ(3u, list_lru_count_node(&lru, 0));
    EXPECT_EQ(3u, list_lru_count_one(&lru, 0, nullptr));

    EXPECT_TRUE(list_lru_del(&lru, &items[1].link));
    EXPECT_FALSE(list_lru_del(&lru, &items[1].link));
    EXPECT_EQ(2u, list_lru_count_node(&lru, 0));
    EXPECT_EQ("AC", order());
    // A deleted item is unlinked cleanly and may be added again, at the tail.
    EXPECT_TRUE(list_lru_add(&lru, &items[1].link));
    EXPECT_EQ("ACB", order());
}

// The callback of the walk cases: plays the scripted results in turn, isolating the item
// itself when it reports a removal, as a shrinker's callback does.
struct script {
    std::vector<lru_status> results;
    size_t calls = 0;
    std::string seen;
};

lru_status scripted(list_head* link, list_lru_one* list, spinlock* lock, void* arg)
{
    auto* s = static_cast<script*>(arg);
    lru_status r = s->calls < s->results.size() ? s->results[s->calls] : LRU_SKIP;
    s->calls++;
    s->seen += container_of(link, &item::link)->name;
    if (r == LRU_REMOVED || r == LRU_REMOVED_RETRY)
        list_lru_isolate(list, link);
    return r;
}

struct walk_case {
    const char* what;
    std::vector<lru_status> results;
    unsigned long nr_to_walk;
    unsigned long removed;
    const char* seen;      // the items the callback was called for, in order
    const char* left;      // the list afterwards
    unsigned long unwalked;  // what is left of nr_to_walk
};

TEST_F(ListLruTest, WalkFollowsEachResult)
{
    const walk_case cases[] = {
        {"removed items are counted and gone", {LRU_REMOVED, LRU_REMOVED, LRU_REMOVED}, 10, 3, "ABC", "", 7},
        {"a rotated item goes to the tail", {LRU_ROTATE, LRU_SKIP, LRU_SKIP}, 3, 0, "ABC", "BCA", 0},
        {"a retry restarts at the head but uses up the budget", {LRU_RETRY, LRU_RETRY, LRU_RETRY}, 3, 0, "AAA",
         "ABC", 0},
        {"a removal after a dropped lock restarts at the head", {LRU_REMOVED_RETRY, LRU_SKIP}, 10, 1, "ABC", "BC",
         7},
        {"the walk stops when the budget runs out", {LRU_SKIP, LRU_REMOVED}, 2, 1, "AB", "AC", 0},
        {"a walk with no budget calls nothing", {LRU_REMOVED}, 0, 0, "", "ABC", 0},
    };
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from A, B, C in order.
        for (item& it : items)
            (void)list_lru_del(&lru, &it.link);
        for (item& it : items)
            ASSERT_TRUE(list_lru_add(&lru, &it.link));

        script s{c.results};
        unsigned long budget = c.nr_to_walk;
        EXPECT_EQ(c.removed, list_lru_walk_one(&lru, 0, nullptr, scripted, &s, &budget));
        EXPECT_EQ(c.seen, s.seen);
        EXPECT_EQ(c.left, order());
        EXPECT_EQ(c.unwalked, budget);
        EXPECT_EQ(strlen(c.left), list_lru_count_node(&lru, 0));
        EXPECT_EQ(strlen(c.left), list_lru_count_one(&lru, 0, nullptr));
    }
}

lru_status move_to_private(list_head* link, list_lru_one* list, spinlock* lock, void* arg)
{
    list_lru_isolate_move(list, link, static_cast<list_head*>(arg));
    return LRU_REMOVED;
}

TEST_F(ListLruTest, IsolateMoveHandsItemsToTheWalker)
{
    list_head mine = list_head_init(mine);
    unsigned long budget = 2;
    EXPECT_EQ(2u, list_lru_walk_node(&lru, 0, move_to_private, &mine, &budget));
    EXPECT_EQ("C", order());
    EXPECT_EQ(1u, list_lru_count_node(&lru, 0));
    std::string taken;
    for (item* it : list_entries(&mine, &item::link))
        taken += it->name;
    EXPECT_EQ("AB", taken);
    // The walker owns them now; deleting through the lru must not touch its counts.
    for (item* it : list_entries_safe(&mine, &item::link))
        list_unlink_init(&it->link);
    EXPECT_EQ(1u, list_lru_count_node(&lru, 0));
}

TEST(ListLruInitTest, FailedAllocationLeavesNothingBehind)
{
    long live = host::alloc_live;
    list_lru lru{};
    host::alloc_fail_after = 0;
    EXPECT_EQ(-ENOMEM, list_lru_init(&lru));
    host::alloc_fail_after = -1;
    EXPECT_EQ(nullptr, lru.node);
    list_lru_destroy(&lru);  // nothing to destroy
    EXPECT_EQ(live, host::alloc_live);
}

}  // namespace
