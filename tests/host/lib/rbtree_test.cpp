// Red-black trees: random operation sequences checked against std::multiset after every
// step, with the structural invariants (colours, black height, parent links, order), the
// augmented callbacks, replacement and the post-order walk.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include <varnu/rbtree.h>
#include <varnu/rbtree_augmented.h>

namespace {

using namespace varnu;

// Checks the red-black tree against a std::multiset holding the same keys. Items embed their
// rb_node, so the test owns the memory and the tree only links it. After a change, check_tree
// walks the nodes with check_subtree for the structural rules and then compares key order in both
// directions. The augmented tests keep the largest val of each subtree up to date through three
// callbacks, one of which also counts rotations, and check those values in the same walk. Keys may
// change only while an item is unlinked, and the vectors are never resized, as the tree points
// into them.
struct item {
    int key = 0;
    int val = 0;
    int subtree_max = 0;  // largest val in this node's subtree (augmented tree only)
    // Kept by the test: link_by_key sets it, and the random tests clear it after an erase to know
    // whether the next draw inserts or erases.
    bool linked = false;
    rb_node rb{};
};

// Steps back from the embedded rb to its item, so n must not be null.
item* of(rb_node* n) { return rb_entry(n, &item::rb); }

// Black height of the subtree, or -1 after reporting a broken invariant.
int check_subtree(const rb_node* n, const rb_node* parent, std::vector<int>* keys, size_t* count, bool augmented)
{
    // An empty child counts as one black level, so a lone black node returns 1 + 1 = 2.
    if (!n)
        return 1;
    // count is shared by the whole recursion; it ends the walk if broken links form a loop. The
    // largest pool has 1024 items.
    if (++*count > 100000) {
        ADD_FAILURE() << "tree does not end";
        return -1;
    }
    EXPECT_EQ(rb_parent(n), parent) << "parent link of key " << of(const_cast<rb_node*>(n))->key;
    // The word packs the parent's address with the colour in bit 0; bit 1 has no use and must stay
    // clear.
    EXPECT_EQ(n->parent_color & 2, 0u);
    if (rb_is_red(n) && parent) {
        EXPECT_TRUE(rb_is_black(parent)) << "red node " << of(const_cast<rb_node*>(n))->key << " under a red parent";
    }
    int lh = check_subtree(n->rb_left, n, keys, count, augmented);
    keys->push_back(of(const_cast<rb_node*>(n))->key);
    int rh = check_subtree(n->rb_right, n, keys, count, augmented);
    // A failure below has been reported, so the heights here mean nothing and -1 goes up
    // unchanged.
    if (lh < 0 || rh < 0)
        return -1;
    EXPECT_EQ(lh, rh) << "black heights differ below key " << of(const_cast<rb_node*>(n))->key;
    // Both children were checked just before, so comparing with their stored values is enough.
    if (augmented) {
        int m = of(const_cast<rb_node*>(n))->val;
        if (n->rb_left)
            m = std::max(m, of(n->rb_left)->subtree_max);
        if (n->rb_right)
            m = std::max(m, of(n->rb_right)->subtree_max);
        EXPECT_EQ(of(const_cast<rb_node*>(n))->subtree_max, m) << "stale subtree value at key " << of(const_cast<rb_node*>(n))->key;
    }
    return lh + (rb_is_black(n) ? 1 : 0);
}

// Every invariant, plus the in-order keys against the model both ways round.
void check_tree(const rb_root& root, const std::multiset<int>& model, bool augmented = false)
{
    if (root.node) {
        EXPECT_TRUE(rb_is_black(root.node)) << "red root";
        EXPECT_EQ(rb_parent(root.node), nullptr);
    }
    std::vector<int> keys;
    size_t count = 0;
    check_subtree(root.node, nullptr, &keys, &count, augmented);
    std::vector<int> want(model.begin(), model.end());
    ASSERT_EQ(keys, want);

    std::vector<int> forward, backward;
    // The limit lets one key too many in, so a walk that doesn't end stops and still fails the
    // comparison.
    for (rb_node* n = rb_first(&root); n && forward.size() <= want.size(); n = rb_next(n))
        forward.push_back(of(n)->key);
    for (rb_node* n = rb_last(&root); n && backward.size() <= want.size(); n = rb_prev(n))
        backward.push_back(of(n)->key);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(forward, want);
    EXPECT_EQ(backward, want);
}

// Equal keys go right, so they stay in insertion order.
rb_node* link_by_key(rb_root* root, item* it)
{
    // link points at the pointer to be filled, either the root's or a child's, so an empty tree
    // needs no case of its own.
    rb_node** link = &root->node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        link = it->key < of(parent)->key ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&it->rb, parent, link);
    it->linked = true;
    return parent;
}

// Linking only hangs the node in as a leaf; rb_insert_color must follow, since it restores the
// colour rules and rebalances.
void insert(rb_root* root, item* it)
{
    link_by_key(root, it);
    rb_insert_color(&it->rb, root);
}

TEST(RbTree, RandomInsertEraseMatchesMultiset)
{
    std::mt19937 rng(1);
    std::vector<item> pool(400);
    rb_root root = RB_ROOT;
    std::multiset<int> model;

    for (int step = 0; step < 6000; step++) {
        item& it = pool[rng() % pool.size()];
        if (!it.linked) {
            it.key = int(rng() % 200);  // plenty of duplicates
            insert(&root, &it);
            model.insert(it.key);
        } else {
            rb_erase(&it.rb, &root);
            it.linked = false;
            // Erasing by iterator removes one copy; by key it would drop every duplicate.
            model.erase(model.find(it.key));
        }
        check_tree(root, model);
        // A failed assertion in check_tree only leaves check_tree, so the test stops itself here
        // and names the step.
        if (HasFatalFailure() || HasFailure())
            FAIL() << "at step " << step;
    }
    // Drain completely: the last erase leaves an empty root.
    for (item& it : pool)
        if (it.linked) {
            rb_erase(&it.rb, &root);
            model.erase(model.find(it.key));
            check_tree(root, model);
        }
    EXPECT_EQ(root.node, nullptr);
}

TEST(RbTree, AscendingAndDescendingRunsStayBalanced)
{
    // Sorted input is the worst case for an unbalanced tree; height must stay logarithmic.
    for (bool ascending : {true, false}) {
        std::vector<item> pool(1024);
        rb_root root = RB_ROOT;
        std::multiset<int> model;
        for (int i = 0; i < 1024; i++) {
            pool[i].key = ascending ? i : 1024 - i;
            insert(&root, &pool[i]);
            model.insert(pool[i].key);
        }
        check_tree(root, model);
        std::function<int(rb_node*)> height = [&](rb_node* n) {
            return n ? 1 + std::max(height(n->rb_left), height(n->rb_right)) : 0;
        };
        // log2(1025) is just over 10 and is rounded up to 11, giving 22 levels; an unbalanced tree
        // would have 1024.
        EXPECT_LE(height(root.node), 2 * 11);  // 2 log2(n + 1)
    }
}

TEST(RbTree, SmallCases)
{
    item a, b, c;
    rb_root root = RB_ROOT;

    a.key = 2;
    insert(&root, &a);
    EXPECT_EQ(root.node, &a.rb);
    EXPECT_EQ(a.rb.parent_color, 1u) << "a black root has parent word 1";

    rb_erase(&a.rb, &root);
    EXPECT_EQ(root.node, nullptr);

    // An unlinked node has no neighbours.
    rb_clear_node(&a.rb);
    EXPECT_TRUE(rb_empty_node(&a.rb));
    EXPECT_EQ(rb_next(&a.rb), nullptr);
    EXPECT_EQ(rb_prev(&a.rb), nullptr);

    // Three nodes: post-order yields left child, right child, root.
    a.key = 2;
    b.key = 1;
    c.key = 3;
    insert(&root, &a);
    insert(&root, &b);
    insert(&root, &c);
    std::vector<int> post;
    for (rb_node* n = rb_first_postorder(&root); n; n = rb_next_postorder(n))
        post.push_back(of(n)->key);
    EXPECT_EQ(post, (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(rb_next(&c.rb), nullptr);
    EXPECT_EQ(rb_prev(&b.rb), nullptr);
    EXPECT_EQ(rb_next_postorder(nullptr), nullptr);
    EXPECT_EQ(rb_first_postorder(&(const rb_root&)RB_ROOT), nullptr);

    // Two children whose successor is the right child: the successor keeps its right
    // subtree in place.
    item d;
    d.key = 4;
    insert(&root, &d);  // 2(B): 1(B), 3(B) -> 4(R)
    rb_erase(&a.rb, &root);
    EXPECT_EQ(root.node, &c.rb);
    EXPECT_EQ(c.rb.rb_right, &d.rb);
    EXPECT_EQ(c.rb.rb_left, &b.rb);
    check_tree(root, {1, 3, 4});
}

TEST(RbTree, PostorderVisitsChildrenBeforeParents)
{
    std::mt19937 rng(7);
    std::vector<item> pool(300);
    rb_root root = RB_ROOT;
    for (auto& it : pool) {
        it.key = int(rng() % 1000);
        insert(&root, &it);
    }
    std::set<rb_node*> seen;
    for (rb_node* n = rb_first_postorder(&root); n; n = rb_next_postorder(n)) {
        if (n->rb_left) {
            EXPECT_TRUE(seen.count(n->rb_left));
        }
        if (n->rb_right) {
            EXPECT_TRUE(seen.count(n->rb_right));
        }
        EXPECT_TRUE(seen.insert(n).second) << "visited twice";
        ASSERT_LE(seen.size(), pool.size());
    }
    EXPECT_EQ(seen.size(), pool.size());
}

TEST(RbTree, ReplaceKeepsShapeAndColour)
{
    std::mt19937 rng(3);
    std::vector<item> pool(200), spare(200);
    rb_root root = RB_ROOT;
    std::multiset<int> model;
    for (auto& it : pool) {
        it.key = int(rng() % 100);
        insert(&root, &it);
        model.insert(it.key);
    }
    for (int i = 0; i < 200; i++) {
        item* old = &pool[i];
        item* repl = &spare[i];
        // The replacement gets the same key because the tree swaps nodes without comparing, so the
        // order and the model still hold.
        repl->key = old->key;
        rb_node before = old->rb;
        if (i % 2)
            rb_replace_node(&old->rb, &repl->rb, &root);
        else
            rb_replace_node_rcu(&old->rb, &repl->rb, &root);
        EXPECT_EQ(repl->rb.parent_color, before.parent_color);
        EXPECT_EQ(repl->rb.rb_left, before.rb_left);
        EXPECT_EQ(repl->rb.rb_right, before.rb_right);
        check_tree(root, model);
        for (rb_node* n = rb_first(&root); n; n = rb_next(n))
            ASSERT_NE(n, &old->rb) << "replaced node still reachable";
    }
}

// ---- augmented tree: subtree maximum of val ----

int rotations;

int compute_max(rb_node* n)
{
    int m = of(n)->val;
    if (n->rb_left)
        m = std::max(m, of(n->rb_left)->subtree_max);
    if (n->rb_right)
        m = std::max(m, of(n->rb_right)->subtree_max);
    return m;
}

// Recomputes upwards from n until stop, where null means going on past the root. An unchanged
// value ends the walk early, as the ancestors depend on n only through it.
void aug_propagate(rb_node* n, rb_node* stop)
{
    while (n != stop) {
        int m = compute_max(n);
        if (of(n)->subtree_max == m)
            break;
        of(n)->subtree_max = m;
        n = rb_parent(n);
    }
}

void aug_copy(rb_node* old_node, rb_node* new_node) { of(new_node)->subtree_max = of(old_node)->subtree_max; }

// The new top covers the same nodes the old one did, so it takes over that maximum before the old
// top is recomputed from its new children. For an old top left as a leaf with val 4, a maximum of
// 9 moves to the new top and the old one drops to 4.
void aug_rotate(rb_node* old_top, rb_node* new_top)
{
    rotations++;
    of(new_top)->subtree_max = of(old_top)->subtree_max;
    of(old_top)->subtree_max = compute_max(old_top);
}

const rb_augment_callbacks max_augment = {aug_propagate, aug_copy, aug_rotate};

void aug_insert(rb_root* root, item* it)
{
    // The new leaf's value is folded into the path on the way down.
    rb_node** link = &root->node;
    rb_node* parent = nullptr;
    it->subtree_max = it->val;
    while (*link) {
        parent = *link;
        // An insert can only raise a maximum, so folding the new val in here leaves exact values
        // for the rotations to copy.
        of(parent)->subtree_max = std::max(of(parent)->subtree_max, it->val);
        link = it->key < of(parent)->key ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&it->rb, parent, link);
    it->linked = true;
    rb_insert_augmented(&it->rb, root, &max_augment);
}

TEST(RbTreeAugmented, SubtreeValuesStayExactWithBoundedRotations)
{
    std::mt19937 rng(11);
    std::vector<item> pool(300);
    rb_root root = RB_ROOT;
    std::multiset<int> model;

    for (int step = 0; step < 5000; step++) {
        item& it = pool[rng() % pool.size()];
        // Reset for each step, as the limits of 2 and 3 apply to a single operation.
        rotations = 0;
        if (!it.linked) {
            it.key = int(rng() % 500);
            it.val = int(rng() % 100000);
            aug_insert(&root, &it);
            model.insert(it.key);
            EXPECT_LE(rotations, 2) << "insertion rotations";
        } else {
            rb_erase_augmented(&it.rb, &root, &max_augment);
            it.linked = false;
            model.erase(model.find(it.key));
            EXPECT_LE(rotations, 3) << "erasure rotations";
        }
        check_tree(root, model, true);
        if (HasFailure())
            FAIL() << "at step " << step;
    }
}

TEST(RbTreeAugmented, ErasingARedLeafRotatesNothing)
{
    item a, b, c;
    rb_root root = RB_ROOT;
    a.key = 2;
    b.key = 1;
    c.key = 3;
    aug_insert(&root, &a);
    aug_insert(&root, &b);
    aug_insert(&root, &c);
    // 2 stays the black root with 1 and 3 as red leaves; taking out a red leaf changes no black
    // height, so nothing needs repair.
    ASSERT_TRUE(rb_is_red(&c.rb));
    rotations = 0;
    rb_erase_augmented(&c.rb, &root, &max_augment);
    EXPECT_EQ(rotations, 0);
    check_tree(root, {1, 2}, true);
}

}  // namespace
