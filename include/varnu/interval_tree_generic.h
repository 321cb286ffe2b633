// Interval trees over closed ranges [start, last], built on the augmented red-black tree.
//
// Nodes are ordered by start; a node whose start equals an existing one goes to its right,
// so equal keys keep their insertion order. Each node also keeps the largest `last` of its
// subtree, which lets an overlap query skip every subtree that ends before the queried
// range. The root caches its leftmost node. The tree takes no lock: its owner serialises.
//
// One instantiation per record type; the traits name the record's node, its subtree word
// and its key:
//   struct traits {
//       using type = R;
//       static rb_node* node(R*);
//       static R* entry(rb_node*);
//       static unsigned long& subtree_last(R*);
//       static unsigned long start(const R*);
//       static unsigned long last(const R*);
//   };
#pragma once

#include <varnu/rbtree_augmented.h>

namespace varnu {

template <typename Traits>
struct interval_tree {
    using T = typename Traits::type;

    static T* entry_safe(rb_node* n) { return n ? Traits::entry(n) : nullptr; }

    // The kept value is the latest last of the subtree.
    struct augment_traits {
        using type = T;
        static rb_node* node(T* n) { return Traits::node(n); }
        static T* entry(rb_node* n) { return Traits::entry(n); }
        static unsigned long& subtree(T* n) { return Traits::subtree_last(n); }
        static unsigned long own(T* n) { return Traits::last(n); }
    };
    static constexpr const rb_augment_callbacks* augment = &rb_augment_max<augment_traits>::callbacks;

    static void insert(T* node, rb_root_cached* root)
    {
        rb_node** link = &root->rb_root.node;
        rb_node* parent = nullptr;
        const unsigned long start = Traits::start(node);
        const unsigned long last = Traits::last(node);
        bool leftmost = true;

        while (*link) {
            parent = *link;
            T* p = Traits::entry(parent);
            if (Traits::subtree_last(p) < last)
                Traits::subtree_last(p) = last;
            if (start < Traits::start(p)) {
                link = &parent->rb_left;
            } else {
                link = &parent->rb_right;
                leftmost = false;
            }
        }
        Traits::subtree_last(node) = last;
        rb_link_node(Traits::node(node), parent, link);
        rb_insert_augmented(Traits::node(node), &root->rb_root, augment);
        if (leftmost)
            root->rb_leftmost = Traits::node(node);
    }

    // Inserts `node` right after `prev` in key order; the caller guarantees that both have the
    // same start. The leftmost node cannot change.
    static void insert_after(T* node, T* prev, rb_root_cached* root)
    {
        const unsigned long last = Traits::last(node);
        rb_node* parent = Traits::node(prev);
        rb_node** link;

        if (!parent->rb_right) {
            link = &parent->rb_right;
        } else {
            parent = parent->rb_right;
            while (parent->rb_left)
                parent = parent->rb_left;
            link = &parent->rb_left;
        }
        // Every ancestor of the new leaf must already cover its last before rebalancing.
        for (rb_node* up = parent; up; up = rb_parent(up)) {
            T* p = Traits::entry(up);
            if (Traits::subtree_last(p) >= last)
                break;
            Traits::subtree_last(p) = last;
        }
        Traits::subtree_last(node) = last;
        rb_link_node(Traits::node(node), parent, link);
        rb_insert_augmented(Traits::node(node), &root->rb_root, augment);
    }

    static void remove(T* node, rb_root_cached* root)
    {
        rb_node* rb = Traits::node(node);
        if (root->rb_leftmost == rb)
            root->rb_leftmost = rb_next(rb);
        rb_erase_augmented(rb, &root->rb_root, augment);
    }

    // The first node of `n`'s subtree that overlaps [first, last]; the caller has checked that
    // the subtree reaches `first`.
    static T* subtree_search(T* n, unsigned long first, unsigned long last)
    {
        for (;;) {
            rb_node* rb = Traits::node(n);
            if (rb->rb_left) {
                T* left = Traits::entry(rb->rb_left);
                if (Traits::subtree_last(left) >= first) {
                    n = left;
                    continue;
                }
            }
            if (Traits::start(n) <= last) {
                if (first <= Traits::last(n))
                    return n;
                if (rb->rb_right) {
                    n = Traits::entry(rb->rb_right);
                    if (Traits::subtree_last(n) >= first)
                        continue;
                }
            }
            return nullptr;
        }
    }

    static T* iter_first(rb_root_cached* root, unsigned long first, unsigned long last)
    {
        if (!root->rb_root.node)
            return nullptr;
        T* top = Traits::entry(root->rb_root.node);
        if (Traits::subtree_last(top) < first)
            return nullptr;
        if (Traits::start(Traits::entry(root->rb_leftmost)) > last)
            return nullptr;
        return subtree_search(top, first, last);
    }

    static T* iter_next(T* n, unsigned long first, unsigned long last)
    {
        rb_node* rb = Traits::node(n)->rb_right;
        for (;;) {
            if (rb) {
                T* right = Traits::entry(rb);
                if (Traits::subtree_last(right) >= first)
                    return subtree_search(right, first, last);
            }
            // Climb to the first ancestor reached from its left side.
            rb_node* prev;
            do {
                prev = Traits::node(n);
                rb_node* up = rb_parent(prev);
                if (!up)
                    return nullptr;
                n = Traits::entry(up);
            } while (Traits::node(n)->rb_right == prev);

            if (last < Traits::start(n))
                return nullptr;
            if (first <= Traits::last(n))
                return n;
            rb = Traits::node(n)->rb_right;
        }
    }
};

}  // namespace varnu
