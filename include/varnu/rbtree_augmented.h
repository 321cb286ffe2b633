// Augmented red-black trees: each record keeps a value derived from its subtree (the largest
// free gap below it, the latest end of the intervals below it, ...).
//
// The owner supplies three callbacks: `rotate` after every rotation in which `new_top` took
// `old_top`'s place (copy the value from old to new, recompute old from its new children),
// `copy` when erasure moves the successor into the erased node's place, and `propagate`,
// which recomputes values from a node upwards, stopping at `stop` (null: at the root).
#pragma once

#include <varnu/rbtree.h>

namespace varnu {

using rb_augment_rotate_fn = void (*)(rb_node* old_top, rb_node* new_top);

struct rb_augment_callbacks {
    void (*propagate)(rb_node* node, rb_node* stop);
    void (*copy)(rb_node* old_node, rb_node* new_node);
    rb_augment_rotate_fn rotate;
};

// Insertion rebalancing with the rotate callback.
void __rb_insert_augmented(rb_node* node, rb_root* root, rb_augment_rotate_fn rotate);
// The rebalancing half of erasure: `parent` is the parent of the removed black position.
void __rb_erase_color(rb_node* parent, rb_root* root, rb_augment_rotate_fn rotate);

// The caller has linked the node and set its value as a leaf's; the values on the path above
// must already include it (propagate from the parent before calling).
inline void rb_insert_augmented(rb_node* node, rb_root* root, const rb_augment_callbacks* augment)
{
    __rb_insert_augmented(node, root, augment->rotate);
}

inline void __rb_change_child(rb_node* old_child, rb_node* new_child, rb_node* parent, rb_root* root)
{
    if (parent) {
        if (parent->rb_left == old_child)
            WRITE_ONCE(parent->rb_left, new_child);
        else
            WRITE_ONCE(parent->rb_right, new_child);
    } else {
        WRITE_ONCE(root->node, new_child);
    }
}

// Unlinks the node, keeping the derived values right, and returns where rebalancing must
// start (null when the removal left the black heights intact).
inline rb_node* __rb_erase_augmented(rb_node* node, rb_root* root, const rb_augment_callbacks* augment)
{
    rb_node* child = node->rb_right;
    rb_node* tmp = node->rb_left;
    rb_node* parent;
    rb_node* rebalance;
    unsigned long pc;

    if (!tmp) {
        // At most a right child, which is then a red leaf: it takes the node's parent word
        // (colour included) and the heights stay as they were.
        pc = node->parent_color;
        parent = reinterpret_cast<rb_node*>(pc & ~3UL);
        __rb_change_child(node, child, parent, root);
        if (child) {
            child->parent_color = pc;
            rebalance = nullptr;
        } else {
            rebalance = (pc & RB_BLACK) ? parent : nullptr;
        }
        tmp = parent;
    } else if (!child) {
        // Only a left child, likewise a red leaf.
        tmp->parent_color = pc = node->parent_color;
        parent = reinterpret_cast<rb_node*>(pc & ~3UL);
        __rb_change_child(node, tmp, parent, root);
        rebalance = nullptr;
        tmp = parent;
    } else {
        rb_node* successor = child;
        rb_node* child2;
        tmp = child->rb_left;
        if (!tmp) {
            // The right child is the successor: it keeps its own right subtree.
            parent = successor;
            child2 = successor->rb_right;
            augment->copy(node, successor);
        } else {
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->rb_left;
            } while (tmp);
            child2 = successor->rb_right;
            WRITE_ONCE(parent->rb_left, child2);
            WRITE_ONCE(successor->rb_right, child);
            rb_set_parent(child, successor);
            augment->copy(node, successor);
            augment->propagate(parent, successor);
        }
        tmp = node->rb_left;
        WRITE_ONCE(successor->rb_left, tmp);
        rb_set_parent(tmp, successor);

        pc = node->parent_color;
        tmp = reinterpret_cast<rb_node*>(pc & ~3UL);
        __rb_change_child(node, successor, tmp, root);

        if (child2) {
            rb_set_parent_color(child2, parent, RB_BLACK);
            rebalance = nullptr;
        } else {
            rebalance = rb_is_black(successor) ? parent : nullptr;
        }
        successor->parent_color = pc;
        tmp = successor;
    }
    augment->propagate(tmp, nullptr);
    return rebalance;
}

inline void rb_erase_augmented(rb_node* node, rb_root* root, const rb_augment_callbacks* augment)
{
    rb_node* rebalance = __rb_erase_augmented(node, root, augment);
    if (rebalance)
        __rb_erase_color(rebalance, root, augment->rotate);
}

}  // namespace varnu
