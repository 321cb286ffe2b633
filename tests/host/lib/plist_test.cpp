// Priority lists: random insert/remove/requeue sequences against a stable sorted model, with
// the ring of first-of-priority nodes checked after every step.

#include <gtest/gtest.h>

#include <host_console.h>

#include <algorithm>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include <varnu/plist.h>
#include <varnu/printk.h>

namespace {

using namespace varnu;

// The node is embedded, so the list links waiters without allocating. The id ties a waiter to its
// model entry, and queued tells the random test which operations are allowed.
struct waiter {
    int id = 0;
    bool queued = false;
    plist_node pl{};
};

// Steps outward twice, from the link to its plist_node and from there to the waiter. It must not
// be given the head's own link, which lies in no waiter.
waiter* of(list_head* l) { return container_of(list_entry(l, &plist_node::node_list), &waiter::pl); }

// The ids in list order, after checking every link and the ring: the ring holds exactly the
// first node of each priority, in ascending order; every other node's prio_list is empty.
std::vector<int> ids_of(plist_head* head)
{
    std::vector<int> ids;
    std::vector<plist_node*> firsts;
    list_head* prev = &head->node_list;
    int last_prio = 0;
    for (list_head* p = head->node_list.next; p != &head->node_list; p = p->next) {
        EXPECT_EQ(p->prev, prev);
        plist_node* n = list_entry(p, &plist_node::node_list);
        // The empty check is needed because last_prio starts at 0, a valid priority: without it a
        // leading node of priority 0 would not count as a first.
        bool first_of_prio = ids.empty() || n->prio != last_prio;
        if (!ids.empty()) {
            EXPECT_LE(last_prio, n->prio) << "not sorted";
        }
        if (first_of_prio) {
            firsts.push_back(n);
        } else {
            EXPECT_TRUE(list_empty(&n->prio_list)) << "non-first node in the ring";
        }
        last_prio = n->prio;
        ids.push_back(of(p)->id);
        prev = p;
        // A corrupted list might never return to the head; the cap turns an endless loop into a
        // failure.
        if (ids.size() > 10000) {
            ADD_FAILURE() << "list does not close";
            break;
        }
    }
    EXPECT_EQ(head->node_list.prev, prev);
    if (!firsts.empty()) {
        plist_node* n = firsts[0];
        // The head is not part of the ring, so for priorities 1, 3 and 5 the walk goes 1, 3, 5 and
        // back to 1. With a single priority the node points to itself, and its prio_list looks
        // empty although it is a first.
        for (size_t i = 0; i < firsts.size(); i++) {
            EXPECT_EQ(n, firsts[i]) << "ring entry " << i;
            list_head* nx = n->prio_list.next;
            EXPECT_EQ(nx->prev, &n->prio_list);
            n = list_entry(nx, &plist_node::prio_list);
        }
        EXPECT_EQ(n, firsts[0]) << "ring does not close after the distinct priorities";
    }
    return ids;
}

struct model_entry {
    int prio;
    int id;
};

std::vector<int> model_ids(const std::vector<model_entry>& m)
{
    std::vector<int> ids;
    for (auto& e : m)
        ids.push_back(e.id);
    return ids;
}

void model_insert(std::vector<model_entry>& m, int prio, int id)
{
    // Finds the first entry with a strictly greater priority, so a new entry goes behind its
    // equals, which is the stable order expected of the list. The vector must already be sorted.
    auto pos = std::upper_bound(m.begin(), m.end(), prio, [](int p, const model_entry& e) { return p < e.prio; });
    m.insert(pos, {prio, id});
}

TEST(Plist, RandomOperationsMatchStableModel)
{
    // The fixed seed repeats the same sequence on each run, so a reported step can be reproduced.
    std::mt19937 rng(5);
    std::vector<waiter> pool(60);
    for (int i = 0; i < int(pool.size()); i++) {
        pool[i].id = i;
        plist_node_init(&pool[i].pl, 0);
    }
    plist_head head;
    plist_head_init(&head);
    std::vector<model_entry> model;

    for (int step = 0; step < 5000; step++) {
        waiter& w = pool[rng() % pool.size()];
        // A waiter that is not queued is inserted whatever op says. For a queued one, 0 requeues,
        // while 1 and 2 remove.
        unsigned op = rng() % 3;
        if (!w.queued) {
            // Negative priorities too: the comparison is signed.
            int prio = int(rng() % 9) - 4;
            // Setting a new priority this way resets the links too, so it is done only while the
            // node is off the list.
            plist_node_init(&w.pl, prio);
            plist_insert_node(&w.pl, &head);
            w.queued = true;
            model_insert(model, prio, w.id);
        } else if (op == 0) {
            plist_requeue_node(&w.pl, &head);
            auto it = std::find_if(model.begin(), model.end(), [&](auto& e) { return e.id == w.id; });
            // Copied first, because erase invalidates the iterator. Erasing and inserting again
            // moves the entry behind its equals, as a requeue does.
            model_entry e = *it;
            model.erase(it);
            model_insert(model, e.prio, e.id);
        } else {
            plist_remove_node(&w.pl, &head);
            w.queued = false;
            // A removed node must have both links empty again, or a later insert would find it
            // still linked.
            EXPECT_TRUE(list_empty(&w.pl.node_list));
            EXPECT_TRUE(list_empty(&w.pl.prio_list));
            model.erase(std::find_if(model.begin(), model.end(), [&](auto& e) { return e.id == w.id; }));
        }
        ASSERT_EQ(ids_of(&head), model_ids(model)) << "at step " << step;
    }
}

// Priorities 5, 1, 5, 3 for ids 0 to 3 sort to ids 1, 3, 0, 2, with ids 0 and 2 tied. SetUp only
// prepares the nodes; a test links them with insert_all.
struct PlistCases : ::testing::Test {
    plist_head head;
    waiter w[4];
    void SetUp() override
    {
        plist_head_init(&head);
        int prios[4] = {5, 1, 5, 3};
        for (int i = 0; i < 4; i++) {
            w[i].id = i;
            plist_node_init(&w[i].pl, prios[i]);
        }
    }
    void insert_all()
    {
        for (auto& x : w)
            plist_insert_node(&x.pl, &head);
    }
};

TEST_F(PlistCases, EqualPrioritiesKeepInsertionOrderAndOnlyFirstsRing)
{
    insert_all();
    EXPECT_EQ(ids_of(&head), (std::vector<int>{1, 3, 0, 2}));
    EXPECT_FALSE(list_empty(&w[0].pl.prio_list));
    EXPECT_TRUE(list_empty(&w[2].pl.prio_list));
    EXPECT_EQ(plist_first(&head), &w[1].pl);
    EXPECT_EQ(plist_last(&head), &w[2].pl);
}

TEST_F(PlistCases, RemovingFirstOfTwoEqualMovesSecondIntoRing)
{
    insert_all();
    // Id 0 stood in the ring for priority 5, so its equal, id 2, has to take over that place.
    plist_remove_node(&w[0].pl, &head);
    EXPECT_FALSE(list_empty(&w[2].pl.prio_list));
    EXPECT_EQ(ids_of(&head), (std::vector<int>{1, 3, 2}));
}

TEST_F(PlistCases, RequeueRotatesOnlyAmongEquals)
{
    insert_all();
    plist_requeue_node(&w[3].pl, &head);  // only node of priority 3
    EXPECT_EQ(ids_of(&head), (std::vector<int>{1, 3, 0, 2}));
    plist_requeue_node(&w[0].pl, &head);
    EXPECT_EQ(ids_of(&head), (std::vector<int>{1, 3, 2, 0}));
    EXPECT_FALSE(list_empty(&w[2].pl.prio_list)) << "new first of priority 5 heads the ring";
    plist_requeue_node(&w[0].pl, &head);  // last of the list: nothing to do
    EXPECT_EQ(ids_of(&head), (std::vector<int>{1, 3, 2, 0}));
}

TEST_F(PlistCases, InsertingALinkedNodeWarnsAndLeavesTheListIntact)
{
    std::string log;
    // The optional lets reset() end the capture before the checks. The log is declared first
    // because the capture holds a pointer to it.
    std::optional<host::console_capture> capture(std::in_place, &log);
    insert_all();
    // This node is already linked. Linking it twice would break the neighbours' pointers, which
    // ids_of would then report.
    plist_insert_node(&w[0].pl, &head);
    capture.reset();
    EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
    EXPECT_EQ(ids_of(&head), (std::vector<int>{1, 3, 0, 2}));
}

}  // namespace
