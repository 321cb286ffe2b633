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

// The callbacks of the common augmentation: each record keeps the largest of its own value
// and its children's kept values (the latest end of the intervals below it, the largest gap,
// the largest free range). The traits name the record and the two values:
//   struct traits {
//       using type = R;
//       static rb_node* node(R*);
//       static R* entry(rb_node*);
//       static unsigned long& subtree(R*);  // the kept value
//       static unsigned long own(R*);       // what the record itself contributes
//   };
template <typename Traits>
struct rb_augment_max {
    using T = typename Traits::type;

    // The kept value of a subtree; an empty one contributes nothing.
    static unsigned long subtree_of(rb_node* rb) { return rb ? Traits::subtree(Traits::entry(rb)) : 0; }

    static unsigned long compute(T* n)
    {
        rb_node* rb = Traits::node(n);
        unsigned long max = Traits::own(n);
        unsigned long l = subtree_of(rb->rb_left);
        unsigned long r = subtree_of(rb->rb_right);
        if (l > max)
            max = l;
        if (r > max)
            max = r;
        return max;
    }

    // Recomputes from `rb` upwards until `stop` (null: the root) or a value that stays.
    static void propagate(rb_node* rb, rb_node* stop)
    {
        while (rb != stop) {
            T* n = Traits::entry(rb);
            unsigned long value = compute(n);
            if (Traits::subtree(n) == value)
                break;
            Traits::subtree(n) = value;
            rb = rb_parent(rb);
        }
    }

    static void copy(rb_node* old_node, rb_node* new_node)
    {
        Traits::subtree(Traits::entry(new_node)) = Traits::subtree(Traits::entry(old_node));
    }

    static void rotate(rb_node* old_top, rb_node* new_top)
    {
        T* o = Traits::entry(old_top);
        Traits::subtree(Traits::entry(new_top)) = Traits::subtree(o);
        Traits::subtree(o) = compute(o);
    }

    static constexpr rb_augment_callbacks callbacks = {propagate, copy, rotate};
};

}  // namespace varnu
