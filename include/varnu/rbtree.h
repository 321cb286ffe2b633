// Red-black trees: an intrusive, caller-ordered balanced binary tree.
//
// The library never compares keys and never allocates. The caller embeds an rb_node in its
// record, walks down with its own comparison, links the new node at the leaf it found
// (rb_link_node) and then asks for the balance to be restored (rb_insert_color). No lock is
// taken: the tree's owner serialises every change; readers without the lock may rely only on
// rb_replace_node_rcu for in-place replacement.
#pragma once

#include <varnu/compiler.h>
#include <varnu/kernel.h>
#include <varnu/types.h>

namespace varnu {

// The parent word holds the parent's address with the colour in bit 0; nodes are word
// aligned, so bit 1 stays clear. The right child comes before the left one.
struct rb_node {
    unsigned long parent_color;
    rb_node* rb_right;
    rb_node* rb_left;
} __aligned(sizeof(long));

struct rb_root {
    rb_node* node;
};

IMAGE_LAYOUT_ASSERT(sizeof(rb_node) == 12);
IMAGE_LAYOUT_ASSERT(sizeof(rb_root) == 4);

constexpr unsigned long RB_RED = 0;
constexpr unsigned long RB_BLACK = 1;

constexpr rb_root RB_ROOT = {nullptr};

// A root that also remembers its leftmost node, so that the smallest key is found at once.
struct rb_root_cached {
    varnu::rb_root rb_root;
    rb_node* rb_leftmost;
};

constexpr rb_root_cached RB_ROOT_CACHED = {{nullptr}, nullptr};

inline rb_node* rb_first_cached(const rb_root_cached* root) { return root->rb_leftmost; }

inline rb_node* rb_parent(const rb_node* n) { return reinterpret_cast<rb_node*>(n->parent_color & ~3UL); }
inline unsigned long rb_color(const rb_node* n) { return n->parent_color & 1; }
inline bool rb_is_red(const rb_node* n) { return !rb_color(n); }
inline bool rb_is_black(const rb_node* n) { return rb_color(n); }

inline void rb_set_parent(rb_node* n, rb_node* p)
{
    n->parent_color = rb_color(n) | reinterpret_cast<unsigned long>(p);
}
inline void rb_set_parent_color(rb_node* n, rb_node* p, unsigned long color)
{
    n->parent_color = reinterpret_cast<unsigned long>(p) | color;
}

// An unlinked node points at itself: it has no neighbours and is in no tree.
inline bool rb_empty_node(const rb_node* n) { return n->parent_color == reinterpret_cast<unsigned long>(n); }
inline void rb_clear_node(rb_node* n) { n->parent_color = reinterpret_cast<unsigned long>(n); }
inline bool rb_empty_root(const rb_root* root) { return READ_ONCE(root->node) == nullptr; }

// Links a red leaf under `parent` at `link` (the parent's child word or the root word); the
// caller then calls rb_insert_color (or rb_insert_augmented).
inline void rb_link_node(rb_node* node, rb_node* parent, rb_node** link)
{
    node->parent_color = reinterpret_cast<unsigned long>(parent);
    node->rb_left = node->rb_right = nullptr;
    *link = node;
}

// The caller's record that embeds the node as `member`.
template <typename T>
inline T* rb_entry(rb_node* n, rb_node T::* member)
{
    return container_of(n, member);
}
template <typename T>
inline T* rb_entry_safe(rb_node* n, rb_node T::* member)
{
    return n ? container_of(n, member) : nullptr;
}

void rb_insert_color(rb_node* node, rb_root* root);
// Unlinks and rebalances; the node's own words are left as they were.
void rb_erase(rb_node* node, rb_root* root);
// The same on a root that caches its leftmost node: `leftmost` says whether the node was
// linked left of every other (the caller's descent never turned right).
inline void rb_insert_color_cached(rb_node* node, rb_root_cached* root, bool leftmost)
{
    if (leftmost)
        root->rb_leftmost = node;
    rb_insert_color(node, &root->rb_root);
}
void rb_erase_cached(rb_node* node, rb_root_cached* root);

rb_node* rb_first(const rb_root* root);
rb_node* rb_last(const rb_root* root);
rb_node* rb_next(const rb_node* node);
rb_node* rb_prev(const rb_node* node);

// Children before parents: lets a caller free a whole tree without rebalancing.
rb_node* rb_first_postorder(const rb_root* root);
rb_node* rb_next_postorder(const rb_node* node);

// Puts `victim`'s colour, parent and children on `repl`; the caller guarantees that `repl`
// sorts at the same place. No rebalancing.
void rb_replace_node(rb_node* victim, rb_node* repl, rb_root* root);
// As rb_replace_node, but the link that makes `repl` reachable is written last, so that a
// reader following child links sees either the old node or the complete new one.
void rb_replace_node_rcu(rb_node* victim, rb_node* repl, rb_root* root);

}  // namespace varnu
