// Associative arrays against a standard map, with 128-bit keys that share long prefixes so
// that inserts split nodes, make shortcuts and cut them, and deletes collapse branches. After
// each change the tree's structure is checked: back pointers, parent slots, leaf counts,
// shortcut keys and that every leaf lies on its key's path.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <varnu/assoc_array_priv.h>
#include <varnu/err.h>
#include <varnu/rcupdate.h>

using namespace varnu;

namespace {

struct key128 {
    u32 w[4];
    bool operator<(const key128& o) const { return std::memcmp(w, o.w, sizeof(w)) < 0; }
    bool operator==(const key128& o) const { return !std::memcmp(w, o.w, sizeof(w)); }
};

struct aobj {
    key128 key;
    int refs;
};

int live_objects;

u32 key_chunk(const key128* k, int level) { return level / 32 < 4 ? k->w[level / 32] : 0; }

const assoc_array_key_ops ops = {
    [](const void* index_key, int level) { return key_chunk(static_cast<const key128*>(index_key), level); },
    [](const void* object, int level) { return key_chunk(&static_cast<const aobj*>(object)->key, level); },
    [](const void* object, const void* index_key) {
        return static_cast<const aobj*>(object)->key == *static_cast<const key128*>(index_key);
    },
    [](const void* object, const void* index_key) {
        const key128& a = static_cast<const aobj*>(object)->key;
        const key128& b = *static_cast<const key128*>(index_key);
        for (int i = 0; i < 4; i++) {
            if (u32 d = a.w[i] ^ b.w[i])
                return i * 32 + __builtin_ctz(d);
        }
        return -1;
    },
    [](void* object) {
        auto* o = static_cast<aobj*>(object);
        if (--o->refs == 0) {
            delete o;
            live_objects--;
        }
    },
};

aobj* new_obj(const key128& k)
{
    live_objects++;
    return new aobj{k, 1};
}

bool key_bits_equal(const key128& a, const key128& b, int bits)
{
    for (int i = 0; i < bits; i++) {
        if (((a.w[i / 32] >> (i % 32)) ^ (b.w[i / 32] >> (i % 32))) & 1)
            return false;
    }
    return true;
}

int segment(const key128& k, int level) { return (key_chunk(&k, level) >> (level % 32)) & 15; }

struct checker {
    std::vector<aobj*> leaves;
    // Checks the subtree at `ptr` (a node or shortcut at `level`), whose keys all share
    // `prefix` in their first `level` bits; returns its leaf count.
    unsigned long check(assoc_array_ptr* ptr, assoc_array_ptr* back, int parent_slot, int level,
                        const key128* prefix, int prefix_bits)
    {
        if (assoc_array_ptr_is_shortcut(ptr)) {
            auto* s = assoc_array_ptr_to_shortcut(ptr);
            EXPECT_EQ(s->back_pointer, back);
            if (back && assoc_array_ptr_is_node(back))
                EXPECT_EQ(s->parent_slot, parent_slot);
            EXPECT_EQ(s->skip_to_level % 4, 0);
            EXPECT_GT(s->skip_to_level, level);
            key128 sk = {};
            for (int i = 0; i < (s->skip_to_level + 31) / 32; i++)
                sk.w[i] = s->index_key[i];
            if (s->skip_to_level % 32)
                EXPECT_EQ(sk.w[s->skip_to_level / 32] >> (s->skip_to_level % 32), 0u) << "unmasked key bits";
            size_t first = leaves.size();
            EXPECT_TRUE(assoc_array_ptr_is_node(s->next_node));
            unsigned long n = check(s->next_node, ptr, 0, s->skip_to_level, &sk, s->skip_to_level);
            for (size_t i = first; i < leaves.size(); i++)
                EXPECT_TRUE(key_bits_equal(leaves[i]->key, sk, s->skip_to_level)) << "leaf off its shortcut";
            return n;
        }
        auto* node = assoc_array_ptr_to_node(ptr);
        EXPECT_EQ(node->back_pointer, back);
        if (back && assoc_array_ptr_is_node(back))
            EXPECT_EQ(node->parent_slot, parent_slot);
        unsigned long count = 0;
        for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
            assoc_array_ptr* p = node->slots[i];
            if (!p)
                continue;
            if (assoc_array_ptr_is_meta(p)) {
                count += check(p, ptr, i, level + 4, prefix, prefix_bits);
                continue;
            }
            auto* o = static_cast<aobj*>(assoc_array_ptr_to_leaf(p));
            // A leaf sits in its terminal node: its slot here must not lead further down.
            assoc_array_ptr* own = node->slots[segment(o->key, level)];
            EXPECT_TRUE(!own || assoc_array_ptr_is_leaf(own)) << "leaf beside its own branch";
            if (prefix)
                EXPECT_TRUE(key_bits_equal(o->key, *prefix, prefix_bits));
            leaves.push_back(o);
            count++;
        }
        EXPECT_EQ(node->nr_leaves_on_branch, count);
        return count;
    }
};

void expect_tree_matches(assoc_array* array, const std::map<key128, aobj*>& model)
{
    checker c;
    if (array->root)
        c.check(array->root, nullptr, 0, 0, nullptr, 0);
    EXPECT_EQ(c.leaves.size(), model.size());
    EXPECT_EQ(array->nr_leaves_on_tree, model.size());
    for (auto& [k, o] : model)
        EXPECT_EQ(assoc_array_find(array, &ops, &k), o);

    std::vector<const void*> walked;
    EXPECT_EQ(assoc_array_walk_all(array,
                                   [](const void* obj, void* data) {
                                       static_cast<std::vector<const void*>*>(data)->push_back(obj);
                                       return 0;
                                   },
                                   &walked),
              0);
    EXPECT_EQ(walked.size(), model.size());
    for (const void* o : walked)
        EXPECT_EQ(model.at(static_cast<const aobj*>(o)->key), o);
}

void insert(assoc_array* array, std::map<key128, aobj*>& model, const key128& k)
{
    aobj* o = new_obj(k);
    assoc_edit* edit = assoc_array_insert_script(array, &ops, &k, o);
    ASSERT_FALSE(IS_ERR_OR_NULL(edit));
    assoc_array_edit_apply(edit);
    model[k] = o;
}

struct AssocArray : ::testing::Test {
    assoc_array array;
    std::map<key128, aobj*> model;
    void SetUp() override
    {
        assoc_array_init(&array);
        live_objects = 0;
    }
    void TearDown() override
    {
        assoc_array_free_all(&array, &ops);
        rcu_barrier();
        EXPECT_EQ(live_objects, 0);
    }
};

TEST_F(AssocArray, FirstInsertMakesOneNodeAndReplacingKeepsTheCount)
{
    key128 k = {{1, 2, 3, 4}};
    insert(&array, model, k);
    ASSERT_TRUE(assoc_array_ptr_is_meta(array.root) && assoc_array_ptr_is_node(array.root));
    auto* node = assoc_array_ptr_to_node(array.root);
    EXPECT_EQ(node->slots[0], assoc_array_leaf_to_ptr(model[k]));
    EXPECT_EQ(node->nr_leaves_on_branch, 1u);

    insert(&array, model, k);  // replaces the first object
    EXPECT_EQ(array.nr_leaves_on_tree, 1u);
    EXPECT_EQ(live_objects, 2) << "the old object lives until the grace period";
    rcu_barrier();
    EXPECT_EQ(live_objects, 1);
    expect_tree_matches(&array, model);
}

TEST_F(AssocArray, SeventeenKeysAgreeingIn12BitsMakeAShortcutAndDeleteCollapses)
{
    for (u32 i = 0; i < 17; i++)
        insert(&array, model, key128{{0xABCu | (i << 12), 7, 7, 7}});
    ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
    auto* s = assoc_array_ptr_to_shortcut(array.root);
    EXPECT_EQ(s->skip_to_level, 12);
    EXPECT_EQ(s->index_key[0], 0xABCu);
    expect_tree_matches(&array, model);

    // Two nodes below the shortcut; deleting one leaf gathers the 16 left into one node.
    key128 gone = {{0xABCu, 7, 7, 7}};
    assoc_edit* edit = assoc_array_delete_script(&array, &ops, &gone);
    ASSERT_FALSE(IS_ERR_OR_NULL(edit));
    assoc_array_edit_apply(edit);
    model.erase(gone);
    auto* n = assoc_array_ptr_to_node(assoc_array_ptr_to_shortcut(array.root)->next_node);
    for (auto* p : n->slots)
        EXPECT_TRUE(p && assoc_array_ptr_is_leaf(p));
    expect_tree_matches(&array, model);
    EXPECT_EQ(assoc_array_delete_script(&array, &ops, &gone), nullptr) << "no longer present";
}

TEST_F(AssocArray, SplittingAFullRootMovesTheSharedSegmentDown)
{
    // First segments 0,0,1,2,...,14 and then 15: segment 0 occurs twice.
    std::vector<u32> firsts = {0x00, 0x10};
    for (u32 s = 1; s < 16; s++)
        firsts.push_back(s);
    for (u32 f : firsts)
        insert(&array, model, key128{{f, 0, 0, 0}});
    auto* root = assoc_array_ptr_to_node(array.root);
    ASSERT_TRUE(assoc_array_ptr_is_node(root->slots[0]) && assoc_array_ptr_is_meta(root->slots[0]));
    EXPECT_EQ(assoc_array_ptr_to_node(root->slots[0])->nr_leaves_on_branch, 2u);
    expect_tree_matches(&array, model);
}

TEST_F(AssocArray, DeletingTheLastObjectEmptiesTheArray)
{
    key128 k = {{5, 0, 0, 0}};
    insert(&array, model, k);
    assoc_edit* edit = assoc_array_delete_script(&array, &ops, &k);
    ASSERT_FALSE(IS_ERR_OR_NULL(edit));
    assoc_array_edit_apply(edit);
    model.clear();
    EXPECT_EQ(array.root, nullptr);
    EXPECT_EQ(array.nr_leaves_on_tree, 0u);
    rcu_barrier();
    EXPECT_EQ(live_objects, 0);
    EXPECT_EQ(assoc_array_clear_script(&array, &ops), nullptr);
}

// Random inserts and deletes over keys drawn from a few long shared prefixes, each change
// made through a script; some scripts are cancelled instead, which must change nothing.
TEST_F(AssocArray, MatchesAMapWithLongSharedPrefixes)
{
    std::mt19937 rng(2024);
    key128 bases[4];
    for (auto& b : bases)
        for (auto& w : b.w)
            w = rng();
    auto random_key = [&] {
        key128 k = bases[rng() % 4];
        // Keep a long prefix and vary a few bits after it.
        int prefix = int(rng() % 124);
        for (int flips = 0; flips < 3; flips++) {
            int bit = prefix + int(rng() % 4);
            if (bit < 128)
                k.w[bit / 32] ^= 1u << (bit % 32);
        }
        return k;
    };

    for (int step = 0; step < 6000; step++) {
        key128 k = random_key();
        unsigned r = rng() % 10;
        if (r < 6) {
            aobj* o = new_obj(k);
            assoc_edit* edit = assoc_array_insert_script(&array, &ops, &k, o);
            ASSERT_FALSE(IS_ERR_OR_NULL(edit));
            if (r == 0) {
                assoc_array_edit_cancel(edit);
                ops.free_object(o);
            } else {
                assoc_array_edit_apply(edit);
                model[k] = o;
            }
        } else {
            assoc_edit* edit = assoc_array_delete_script(&array, &ops, &k);
            ASSERT_EQ(edit == nullptr, model.count(k) == 0);
            if (!edit)
                continue;
            ASSERT_FALSE(IS_ERR(edit));
            if (r == 6) {
                assoc_array_edit_cancel(edit);
            } else {
                assoc_array_edit_apply(edit);
                model.erase(k);
            }
        }
        if (step % 50 == 0) {
            rcu_barrier();
            expect_tree_matches(&array, model);
            EXPECT_EQ(size_t(live_objects), model.size());
            if (HasFailure())
                return;
        }
    }
    rcu_barrier();
    expect_tree_matches(&array, model);
}

TEST_F(AssocArray, CompactionKeepsOnlyWhatKeepAccepts)
{
    std::mt19937 rng(3);
    for (int i = 0; i < 500; i++) {
        key128 k = {{u32(rng() & 0xFFF0FFFF), 1, u32(i % 3), 0}};
        insert(&array, model, k);
    }
    ASSERT_EQ(assoc_array_compact(&array, &ops,
                                  [](void* obj, void*) {
                                      auto* o = static_cast<aobj*>(obj);
                                      if (o->key.w[2] != 0)
                                          return false;
                                      o->refs++;  // the old tree's reference goes with it
                                      return true;
                                  },
                                  nullptr),
              0);
    for (auto it = model.begin(); it != model.end();)
        it = it->first.w[2] != 0 ? model.erase(it) : std::next(it);
    rcu_barrier();
    EXPECT_EQ(size_t(live_objects), model.size());
    expect_tree_matches(&array, model);
}

TEST_F(AssocArray, ClearScriptFreesEverything)
{
    for (u32 i = 0; i < 100; i++)
        insert(&array, model, key128{{i * 0x01010101u, i, 0, 0}});
    assoc_edit* edit = assoc_array_clear_script(&array, &ops);
    ASSERT_FALSE(IS_ERR_OR_NULL(edit));
    assoc_array_edit_apply(edit);
    model.clear();
    EXPECT_EQ(array.root, nullptr);
    EXPECT_EQ(array.nr_leaves_on_tree, 0u);
    rcu_barrier();
    EXPECT_EQ(live_objects, 0);
}

}  // namespace
