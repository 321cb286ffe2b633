// Intrusive lists, list_sort, the lock-less list and bsearch.

// The standard headers come first: the kernel's attribute macros (__init and the like)
// would otherwise rewrite identifiers inside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include <varnu/bsearch.h>
#include <varnu/list.h>
#include <varnu/list_sort.h>
#include <varnu/llist.h>

namespace {

using namespace varnu;

struct item {
    int key = 0;
    int seq = 0;  // input position, to check stability
    list_head link{};
    hlist_link hnode{};
    llist_link lnode{};
};

// The keys in list order, walking next by hand (independent of the iteration helpers) and
// checking on the way that every prev link mirrors its next link.
std::vector<int> keys_of(const list_head* head)
{
    std::vector<int> keys;
    const list_head* prev = head;
    for (const list_head* p = head->next; p != head; p = p->next) {
        EXPECT_EQ(p->prev, prev) << "broken prev link after key " << keys.size();
        keys.push_back(container_of(p, &item::link)->key);
        prev = p;
        if (keys.size() > 100000) {
            ADD_FAILURE() << "list does not close";
            break;
        }
    }
    EXPECT_EQ(head->prev, prev);
    return keys;
}

using keys = std::vector<int>;

class ListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        list_init(&head);
        list_init(&other);
        for (int i = 0; i < int(ARRAY_SIZE(items)); i++)
            items[i].key = i;
    }

    void fill(list_head* h, std::initializer_list<int> which)
    {
        for (int i : which)
            list_push_back(&items[i].link, h);
    }

    item items[8];
    list_head head;
    list_head other;
};

TEST_F(ListTest, PushFrontIsStackOrderPushBackIsQueueOrder)
{
    EXPECT_TRUE(list_empty(&head));
    list_push_front(&items[0].link, &head);
    list_push_front(&items[1].link, &head);
    list_push_back(&items[2].link, &head);
    list_push_back(&items[3].link, &head);
    EXPECT_FALSE(list_empty(&head));
    EXPECT_EQ(keys_of(&head), (keys{1, 0, 2, 3}));
}

TEST_F(ListTest, RcuPushFormsLinkAsThePlainOnes)
{
    list_push_front_rcu(&items[0].link, &head);
    list_push_front_rcu(&items[1].link, &head);
    list_push_back_rcu(&items[2].link, &head);
    EXPECT_EQ(keys_of(&head), (keys{1, 0, 2}));
}

TEST_F(ListTest, StaticInitialiserMakesAnEmptyHead)
{
    static constinit list_head pending = list_head_init(pending);
    EXPECT_TRUE(list_empty(&pending));
    EXPECT_EQ(pending.prev, &pending);
}

TEST_F(ListTest, UnlinkPoisonsTheEntry)
{
    fill(&head, {0, 1, 2});
    list_unlink(&items[1].link);
    EXPECT_EQ(keys_of(&head), (keys{0, 2}));
    EXPECT_EQ(uintptr_t(items[1].link.next), 0x100u);
    EXPECT_EQ(uintptr_t(items[1].link.prev), 0x122u);
}

TEST_F(ListTest, UnlinkInitLeavesAnEmptySelfLoop)
{
    fill(&head, {0, 1});
    list_unlink_init(&items[0].link);
    EXPECT_EQ(keys_of(&head), (keys{1}));
    EXPECT_TRUE(list_empty(&items[0].link));
    EXPECT_EQ(items[0].link.prev, &items[0].link);
}

TEST_F(ListTest, UnlinkRcuKeepsTheForwardLinkForReaders)
{
    fill(&head, {0, 1, 2});
    list_unlink_rcu(&items[1].link);
    EXPECT_EQ(keys_of(&head), (keys{0, 2}));
    // A reader standing on the removed entry still reaches the rest of the list.
    EXPECT_EQ(items[1].link.next, &items[2].link);
    EXPECT_EQ(uintptr_t(items[1].link.prev), 0x122u);
}

TEST_F(ListTest, MoveTakesTheEntryOffFirst)
{
    struct move_case {
        const char* name;
        bool front;
        bool same_list;
        int entry;
        keys head_after;
        keys other_after;
    };
    const move_case cases[] = {
        {"front, same list", true, true, 2, {2, 0, 1, 3}, {}},
        {"back, same list", false, true, 0, {1, 2, 3, 0}, {}},
        {"front, other list", true, false, 1, {0, 2, 3}, {1, 4}},
        {"back, other list", false, false, 3, {0, 1, 2}, {4, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        list_init(&head);
        list_init(&other);
        fill(&head, {0, 1, 2, 3});
        fill(&other, {4});
        list_head* to = c.same_list ? &head : &other;
        if (c.front)
            list_move_front(&items[c.entry].link, to);
        else
            list_move_back(&items[c.entry].link, to);
        EXPECT_EQ(keys_of(&head), c.head_after);
        if (!c.same_list) {
            EXPECT_EQ(keys_of(&other), c.other_after);
        }
    }
}

TEST_F(ListTest, JoinSplicesAllEntriesAtEitherEnd)
{
    struct join_case {
        const char* name;
        void (*join)(list_head*, list_head*);
        bool reinit;
        keys after;
    };
    const join_case cases[] = {
        {"front", list_join_front, false, {3, 4, 0, 1, 2}},
        {"back", list_join_back, false, {0, 1, 2, 3, 4}},
        {"front_init", list_join_front_init, true, {3, 4, 0, 1, 2}},
        {"back_init", list_join_back_init, true, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        list_init(&head);
        list_init(&other);
        fill(&head, {0, 1, 2});
        fill(&other, {3, 4});
        c.join(&other, &head);
        EXPECT_EQ(keys_of(&head), c.after);
        if (c.reinit) {
            EXPECT_TRUE(list_empty(&other));
        }

        // Joining an empty list changes nothing, and joining onto an empty head moves all.
        list_init(&other);
        c.join(&other, &head);
        EXPECT_EQ(keys_of(&head), c.after);
        list_head fresh = list_head_init(fresh);
        c.join(&head, &fresh);
        EXPECT_EQ(keys_of(&fresh), c.after);
    }
}

TEST_F(ListTest, PositionQueries)
{
    EXPECT_EQ(list_first_entry_or_null(&head, &item::link), nullptr);
    EXPECT_FALSE(list_is_singular(&head));
    fill(&head, {5});
    EXPECT_TRUE(list_is_singular(&head));
    fill(&head, {6, 7});
    EXPECT_FALSE(list_is_singular(&head));
    EXPECT_EQ(list_first_entry(&head, &item::link), &items[5]);
    EXPECT_EQ(list_last_entry(&head, &item::link), &items[7]);
    EXPECT_EQ(list_first_entry_or_null(&head, &item::link), &items[5]);
    EXPECT_TRUE(list_is_first(&items[5].link, &head));
    EXPECT_FALSE(list_is_first(&items[6].link, &head));
    EXPECT_TRUE(list_is_last(&items[7].link, &head));
    EXPECT_FALSE(list_is_last(&items[6].link, &head));
}

TEST_F(ListTest, WalksVisitEveryEntryInOrder)
{
    fill(&head, {0, 1, 2, 3});
    keys forward, backward, rcu, links;
    for (item* p : list_entries(&head, &item::link))
        forward.push_back(p->key);
    for (item* p : list_entries_reverse(&head, &item::link))
        backward.push_back(p->key);
    for (item* p : list_entries_rcu(&head, &item::link))
        rcu.push_back(p->key);
    for (list_head* l : list_links(&head))
        links.push_back(container_of(l, &item::link)->key);
    EXPECT_EQ(forward, (keys{0, 1, 2, 3}));
    EXPECT_EQ(backward, (keys{3, 2, 1, 0}));
    EXPECT_EQ(rcu, forward);
    EXPECT_EQ(links, forward);

    keys reverse_links;
    for (list_head* l : list_links_reverse(&head))
        reverse_links.push_back(container_of(l, &item::link)->key);
    EXPECT_EQ(reverse_links, backward);

    // A const head yields const records.
    const list_head* ch = &head;
    keys via_const;
    for (auto* p : list_entries(ch, &item::link)) {
        static_assert(std::is_same_v<decltype(p), const item*>);
        via_const.push_back(p->key);
    }
    EXPECT_EQ(via_const, forward);

    int visits = 0;
    for ([[maybe_unused]] item* p : list_entries(&other, &item::link))
        visits++;
    EXPECT_EQ(visits, 0);
}

TEST_F(ListTest, SafeWalksLetTheBodyUnlinkTheCurrentEntry)
{
    fill(&head, {0, 1, 2, 3, 4, 5});
    keys seen;
    for (item* p : list_entries_safe(&head, &item::link)) {
        seen.push_back(p->key);
        if (p->key % 2 == 0)
            list_unlink(&p->link);  // poisons next: a plain walk would fault here
    }
    EXPECT_EQ(seen, (keys{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(keys_of(&head), (keys{1, 3, 5}));

    seen.clear();
    for (item* p : list_entries_reverse_safe(&head, &item::link)) {
        seen.push_back(p->key);
        list_unlink(&p->link);
    }
    EXPECT_EQ(seen, (keys{5, 3, 1}));
    EXPECT_TRUE(list_empty(&head));

    fill(&head, {6, 7});
    for (list_head* l : list_links_safe(&head))
        list_move_back(l, &other);
    EXPECT_TRUE(list_empty(&head));
    EXPECT_EQ(keys_of(&other), (keys{6, 7}));
    for (list_head* l : list_links_reverse_safe(&other))
        list_unlink(l);
    EXPECT_TRUE(list_empty(&other));
}

// ---- hlist ----

// Keys in bucket order, checking that every node's prev_link points at the pointer that
// points to it.
keys hkeys_of(const hlist_head* h)
{
    keys out;
    hlist_link* const* expect_prev = &h->first;
    for (hlist_link* n = h->first; n; n = n->next) {
        EXPECT_EQ(n->prev_link, expect_prev) << "prev_link of node " << out.size();
        out.push_back(container_of(n, &item::hnode)->key);
        expect_prev = &n->next;
        if (out.size() > 1000) {
            ADD_FAILURE() << "chain does not end";
            break;
        }
    }
    return out;
}

class HlistTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hlist_init(&bucket);
        for (int i = 0; i < int(ARRAY_SIZE(items)); i++) {
            items[i].key = i;
            hlist_link_init(&items[i].hnode);
        }
    }

    item items[4];
    hlist_head bucket;
};

TEST_F(HlistTest, PushFrontChainsNewestFirst)
{
    EXPECT_TRUE(hlist_is_empty(&bucket));
    EXPECT_TRUE(hlist_unlinked(&items[0].hnode));
    for (int i = 0; i < 3; i++)
        hlist_push_front(&items[i].hnode, &bucket);
    EXPECT_FALSE(hlist_is_empty(&bucket));
    EXPECT_FALSE(hlist_unlinked(&items[0].hnode));
    EXPECT_EQ(hkeys_of(&bucket), (keys{2, 1, 0}));

    hlist_head rcu_bucket = {};
    for (int i = 0; i < 3; i++) {
        hlist_link_init(&items[i].hnode);
        hlist_push_front_rcu(&items[i].hnode, &rcu_bucket);
    }
    EXPECT_EQ(hkeys_of(&rcu_bucket), (keys{2, 1, 0}));
}

TEST_F(HlistTest, UnlinkFromAnyPositionPoisonsTheNode)
{
    struct unlink_case {
        int node;
        keys after;
    };
    // The chain is 2, 1, 0: first, middle and last node.
    const unlink_case cases[] = {{2, {1, 0}}, {1, {2, 0}}, {0, {2, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        SetUp();
        for (int i = 0; i < 3; i++)
            hlist_push_front(&items[i].hnode, &bucket);
        hlist_unlink(&items[c.node].hnode);
        EXPECT_EQ(hkeys_of(&bucket), c.after);
        EXPECT_EQ(uintptr_t(items[c.node].hnode.next), 0x100u);
        EXPECT_EQ(uintptr_t(items[c.node].hnode.prev_link), 0x122u);
    }
}

TEST_F(HlistTest, UnlinkInitOnlyActsOnLinkedNodes)
{
    hlist_push_front(&items[0].hnode, &bucket);
    hlist_push_front(&items[1].hnode, &bucket);
    hlist_unlink_init(&items[1].hnode);
    EXPECT_TRUE(hlist_unlinked(&items[1].hnode));
    EXPECT_EQ(items[1].hnode.next, nullptr);
    EXPECT_EQ(hkeys_of(&bucket), (keys{0}));

    // An unlinked node is left exactly as it is, even with a stale next.
    items[2].hnode.next = &items[0].hnode;
    items[2].hnode.prev_link = nullptr;
    hlist_unlink_init(&items[2].hnode);
    EXPECT_EQ(items[2].hnode.next, &items[0].hnode);
    EXPECT_EQ(items[2].hnode.prev_link, nullptr);
    EXPECT_EQ(hkeys_of(&bucket), (keys{0}));
}

TEST_F(HlistTest, UnlinkRcuKeepsNextForReaders)
{
    for (int i = 0; i < 3; i++)
        hlist_push_front(&items[i].hnode, &bucket);
    hlist_unlink_rcu(&items[1].hnode);
    EXPECT_EQ(hkeys_of(&bucket), (keys{2, 0}));
    EXPECT_EQ(items[1].hnode.next, &items[0].hnode);
    EXPECT_EQ(uintptr_t(items[1].hnode.prev_link), 0x122u);
}

TEST_F(HlistTest, WalksAndSafeRemoval)
{
    for (int i = 0; i < 4; i++)
        hlist_push_front(&items[i].hnode, &bucket);
    keys plain, rcu, raw;
    for (item* p : hlist_entries(&bucket, &item::hnode))
        plain.push_back(p->key);
    for (item* p : hlist_entries_rcu(&bucket, &item::hnode))
        rcu.push_back(p->key);
    for (hlist_link* n : hlist_links(&bucket))
        raw.push_back(container_of(n, &item::hnode)->key);
    EXPECT_EQ(plain, (keys{3, 2, 1, 0}));
    EXPECT_EQ(rcu, plain);
    EXPECT_EQ(raw, plain);

    const hlist_head* cb = &bucket;
    for (auto* p : hlist_entries(cb, &item::hnode))
        static_assert(std::is_same_v<decltype(p), const item*>);

    keys seen;
    for (item* p : hlist_entries_safe(&bucket, &item::hnode)) {
        seen.push_back(p->key);
        if (p->key != 1)
            hlist_unlink(&p->hnode);
    }
    EXPECT_EQ(seen, plain);
    EXPECT_EQ(hkeys_of(&bucket), (keys{1}));
    for (hlist_link* n : hlist_links_safe(&bucket))
        hlist_unlink_init(n);
    EXPECT_TRUE(hlist_is_empty(&bucket));
}

// ---- list_sort ----

struct sort_probe {
    long compares = 0;            // calls with two different entries
    std::vector<const item*> self;  // entries passed as both arguments
};

int cmp_items(void* priv, const list_head* a, const list_head* b)
{
    auto* probe = static_cast<sort_probe*>(priv);
    if (a == b) {
        probe->self.push_back(container_of(a, &item::link));
        return 0;
    }
    probe->compares++;
    return container_of(a, &item::link)->key - container_of(b, &item::link)->key;
}

std::vector<std::pair<int, int>> key_seq_of(const list_head* head)
{
    std::vector<std::pair<int, int>> out;
    keys k = keys_of(head);  // checks the prev links
    for (const item* p : list_entries(head, &item::link))
        out.emplace_back(p->key, p->seq);
    EXPECT_EQ(out.size(), k.size());
    return out;
}

TEST(ListSortTest, EmptyAndSingleEntryListsAreNotCompared)
{
    list_head head = list_head_init(head);
    sort_probe probe;
    list_sort(&probe, &head, cmp_items);
    EXPECT_TRUE(list_empty(&head));

    item one;
    list_push_back(&one.link, &head);
    list_sort(&probe, &head, cmp_items);
    EXPECT_EQ(probe.compares, 0);
    EXPECT_TRUE(probe.self.empty());
    EXPECT_TRUE(list_is_singular(&head));
    EXPECT_EQ(one.link.prev, &head);
}

TEST(ListSortTest, MatchesStableSortOnRandomInputs)
{
    std::mt19937 rng(1234);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 70; n++)
        lengths.push_back(n);
    for (size_t n : {255, 256, 257, 511, 512, 513, 1023, 1024, 1025, 2000})
        lengths.push_back(n);
    for (int i = 0; i < 40; i++)
        lengths.push_back(std::uniform_int_distribution<size_t>(71, 2000)(rng));

    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        // Few distinct keys, so that most comparisons meet equal entries.
        int distinct = int(n / 8) + 2;
        std::vector<item> items(n);
        list_head head = list_head_init(head);
        for (size_t i = 0; i < n; i++) {
            items[i].key = std::uniform_int_distribution<int>(0, distinct - 1)(rng);
            items[i].seq = int(i);
            list_push_back(&items[i].link, &head);
        }
        std::vector<std::pair<int, int>> expected;
        for (const item& it : items)
            expected.emplace_back(it.key, it.seq);
        std::stable_sort(expected.begin(), expected.end(),
                         [](auto& a, auto& b) { return a.first < b.first; });

        sort_probe probe;
        list_sort(&probe, &head, cmp_items);
        ASSERT_EQ(key_seq_of(&head), expected);

        // O(n log n): no more than n * ceil(log2 n) comparisons.
        long bound = long(n) * std::bit_width(n > 1 ? n - 1 : 0);
        EXPECT_LE(probe.compares, bound);
    }
}

TEST(ListSortTest, LongSortedTailStillCallsCmpEvery256Entries)
{
    // The final merge takes the oldest pending run (the first 512 or 1024 entries of the
    // input) against the rest; with sorted or reversed input one side runs out after the
    // other is linked whole, and the linked-on tail is the other side. Each 256th tail entry
    // is passed to cmp as both arguments. Positions are indices in the sorted result.
    struct tail_case {
        size_t n;
        bool reversed;
        std::vector<int> self_positions;
    };
    const tail_case cases[] = {
        {255, false, {}},
        {1024, false, {767, 1023}},   // runs of 512 + 512, tail 512
        {1024, true, {767, 1023}},    // the older run is the tail now
        {1535, false, {767, 1023, 1279}},  // 512 + 1023: the 1024 run is not formed yet
        {1536, false, {1279, 1535}},       // 1024 + 512
        {1724, false, {1279, 1535}},       // 1024 + 700
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << (c.reversed ? " reversed" : " sorted"));
        std::vector<item> items(c.n);
        list_head head = list_head_init(head);
        for (size_t i = 0; i < c.n; i++) {
            items[i].key = c.reversed ? int(c.n - 1 - i) : int(i);
            list_push_back(&items[i].link, &head);
        }
        sort_probe probe;
        list_sort(&probe, &head, cmp_items);

        keys expected(c.n);
        for (size_t i = 0; i < c.n; i++)
            expected[i] = int(i);
        EXPECT_EQ(keys_of(&head), expected);
        std::vector<int> positions;
        for (const item* p : probe.self)
            positions.push_back(p->key);
        EXPECT_EQ(positions, c.self_positions);
    }
}

TEST(ListSortTest, TypedFormSortsRecords)
{
    item items[5];
    const int input[5] = {3, 1, 4, 1, 5};
    list_head head = list_head_init(head);
    for (int i = 0; i < 5; i++) {
        items[i].key = input[i];
        items[i].seq = i;
        list_push_back(&items[i].link, &head);
    }
    int calls = 0;
    // Descending, with a capture, to show that the lambda's state travels through priv.
    auto descending = [&](const item* a, const item* b) {
        calls++;
        return b->key - a->key;
    };
    list_sort(&head, &item::link, descending);
    EXPECT_GT(calls, 0);
    EXPECT_EQ(keys_of(&head), (keys{5, 4, 3, 1, 1}));
    EXPECT_EQ(items[1].link.next, &items[3].link);  // the equal 1s keep their order
}

// ---- lock-less list ----

keys chain_keys(llist_link* first)
{
    keys out;
    for (item* p : llist_entries(first, &item::lnode))
        out.push_back(p->key);
    return out;
}

TEST(LlistTest, AddReportsWhetherTheListWasEmpty)
{
    item items[5];
    for (int i = 0; i < 5; i++)
        items[i].key = i;
    llist_anchor head;
    llist_init(&head);
    EXPECT_TRUE(llist_is_empty(&head));
    EXPECT_TRUE(llist_push(&items[0].lnode, &head));
    EXPECT_FALSE(llist_is_empty(&head));
    EXPECT_FALSE(llist_push(&items[1].lnode, &head));

    // A prepared chain 4 -> 3 -> 2 goes on in front, as it is.
    items[4].lnode.next = &items[3].lnode;
    items[3].lnode.next = &items[2].lnode;
    EXPECT_FALSE(llist_add_batch(&items[4].lnode, &items[2].lnode, &head));
    EXPECT_EQ(chain_keys(head.first), (keys{4, 3, 2, 1, 0}));

    llist_anchor empty = {};
    items[1].lnode.next = &items[0].lnode;
    EXPECT_TRUE(llist_add_batch(&items[1].lnode, &items[0].lnode, &empty));
    EXPECT_EQ(chain_keys(empty.first), (keys{1, 0}));
}

TEST(LlistTest, TakeAllIsNewestFirstAndReverseGivesArrivalOrder)
{
    item items[5];
    llist_anchor head = {};
    for (int i = 0; i < 5; i++) {
        items[i].key = i;
        llist_push(&items[i].lnode, &head);
    }
    llist_link* chain = llist_take_all(&head);
    EXPECT_TRUE(llist_is_empty(&head));
    EXPECT_EQ(chain_keys(chain), (keys{4, 3, 2, 1, 0}));
    chain = llist_reverse_order(chain);
    EXPECT_EQ(chain_keys(chain), (keys{0, 1, 2, 3, 4}));
    EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
    EXPECT_EQ(llist_take_all(&head), nullptr);

    // The safe walk lets the body reuse each node as it goes.
    keys moved;
    llist_anchor again = {};
    for (item* p : llist_entries_safe(chain, &item::lnode)) {
        moved.push_back(p->key);
        llist_push(&p->lnode, &again);
    }
    EXPECT_EQ(moved, (keys{0, 1, 2, 3, 4}));
    EXPECT_EQ(chain_keys(again.first), (keys{4, 3, 2, 1, 0}));
}

TEST(LlistTest, DelFirstTakesNewestThenReturnsNull)
{
    item items[3];
    llist_anchor head = {};
    EXPECT_EQ(llist_del_first(&head), nullptr);
    for (int i = 0; i < 3; i++)
        llist_push(&items[i].lnode, &head);
    EXPECT_EQ(llist_del_first(&head), &items[2].lnode);
    EXPECT_EQ(llist_del_first(&head), &items[1].lnode);
    EXPECT_EQ(llist_del_first(&head), &items[0].lnode);
    EXPECT_EQ(llist_del_first(&head), nullptr);
    EXPECT_TRUE(llist_is_empty(&head));
}

TEST(LlistTest, ConcurrentProducersLoseNothing)
{
    constexpr int producers = 4;
    constexpr int per_producer = 20000;
    std::vector<item> items(producers * per_producer);
    llist_anchor head = {};
    std::atomic<int> running{producers};
    std::vector<const item*> taken;

    auto take = [&] {
        // Reversed, each detached chain is in arrival order.
        llist_link* chain = llist_reverse_order(llist_take_all(&head));
        for (item* p : llist_entries(chain, &item::lnode))
            taken.push_back(p);
    };
    std::thread consumer([&] {
        while (running.load() > 0)
            take();
        take();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_producer; i++) {
                item& it = items[t * per_producer + i];
                it.key = t;
                it.seq = i;
                // Every fourth push is a batch of two, to exercise add_batch too.
                if (i % 4 == 2 && i + 1 < per_producer) {
                    item& second = items[t * per_producer + i + 1];
                    second.key = t;
                    second.seq = i + 1;
                    second.lnode.next = &it.lnode;
                    llist_add_batch(&second.lnode, &it.lnode, &head);
                    i++;
                } else {
                    llist_push(&it.lnode, &head);
                }
            }
            running.fetch_sub(1);
        });
    }
    for (auto& th : threads)
        th.join();
    consumer.join();

    ASSERT_EQ(taken.size(), items.size());
    // Each producer's nodes arrive in its own order, each exactly once.
    std::vector<int> next_seq(producers, 0);
    for (const item* p : taken) {
        ASSERT_EQ(p->seq, next_seq[p->key]) << "producer " << p->key;
        next_seq[p->key]++;
    }
}

// ---- bsearch ----

int cmp_int(const void* key, const void* elt)
{
    int k = *static_cast<const int*>(key);
    int e = *static_cast<const int*>(elt);
    return k < e ? -1 : (k > e ? 1 : 0);
}

TEST(BsearchTest, FindsPresentKeysAndOnlyThem)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 300; round++) {
        size_t num = round < 20 ? size_t(round) : std::uniform_int_distribution<size_t>(0, 300)(rng);
        int range = int(num / 2) + 2;  // duplicates and gaps
        std::vector<int> a(num);
        for (int& v : a)
            v = std::uniform_int_distribution<int>(0, range)(rng) * 2;
        std::sort(a.begin(), a.end());
        for (int key = -1; key <= 2 * range + 1; key++) {
            const void* found = varnu::bsearch(&key, a.data(), num, sizeof(int), cmp_int);
            if (std::binary_search(a.begin(), a.end(), key)) {
                ASSERT_NE(found, nullptr) << "key " << key << " num " << num;
                const int* p = static_cast<const int*>(found);
                ASSERT_GE(p, a.data());
                ASSERT_LT(p, a.data() + num);
                ASSERT_EQ(*p, key);
            } else {
                ASSERT_EQ(found, nullptr) << "key " << key << " num " << num;
            }
        }
    }
}

TEST(BsearchTest, ComparisonCountIsLogarithmic)
{
    struct count_case {
        size_t num;
        int max_calls;
    };
    const count_case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {1000, 10}, {1024, 11}};
    std::vector<int> a(1024);
    for (int i = 0; i < 1024; i++)
        a[i] = 2 * i;
    static int calls;
    auto counting = [](const void* key, const void* elt) {
        calls++;
        return cmp_int(key, elt);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.num);
        int worst = 0;
        for (int key = -1; key <= int(2 * c.num); key++) {
            calls = 0;
            varnu::bsearch(&key, a.data(), c.num, sizeof(int), counting);
            worst = std::max(worst, calls);
        }
        EXPECT_EQ(worst, c.max_calls);
    }
}

TEST(BsearchTest, TypedFormSearchesRecords)
{
    struct symbol {
        unsigned addr;
        const char* name;
    };
    const symbol table[] = {{0x100, "a"}, {0x180, "b"}, {0x200, "c"}, {0x400, "d"}};
    auto by_addr = [](unsigned key, const symbol& s) {
        return key < s.addr ? -1 : (key > s.addr ? 1 : 0);
    };
    const symbol* hit = varnu::bsearch(0x200u, table, ARRAY_SIZE(table), by_addr);
    ASSERT_NE(hit, nullptr);
    EXPECT_STREQ(hit->name, "c");
    EXPECT_EQ(varnu::bsearch(0x201u, table, ARRAY_SIZE(table), by_addr), nullptr);
}

}  // namespace
