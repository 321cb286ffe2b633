// Red-black tree rebalancing, walking and replacement.
//
// Every operation is iterative and allocation-free; insertion makes at most two rotations and
// erasure at most three. Child words are written with WRITE_ONCE so that lock-free readers
// descending the tree never see a torn pointer.
#include <varnu/atomic.h>
#include <varnu/rbtree.h>
#include <varnu/rbtree_augmented.h>

namespace varnu {

namespace {

inline rb_node* parent_of_word(unsigned long pc) { return reinterpret_cast<rb_node*>(pc & ~3UL); }

inline void set_black(rb_node* n) { n->parent_color |= RB_BLACK; }

// `new_top` takes over `old_top`'s parent word and its place below the parent; `old_top`
// becomes a child of `new_top` with the given colour.
inline void rotate_set_parents(rb_node* old_top, rb_node* new_top, rb_root* root, unsigned long color)
{
    rb_node* parent = rb_parent(old_top);
    new_top->parent_color = old_top->parent_color;
    rb_set_parent_color(old_top, new_top, color);
    __rb_change_child(old_top, new_top, parent, root);
}

void no_rotate(rb_node*, rb_node*) {}
void no_propagate(rb_node*, rb_node*) {}
void no_copy(rb_node*, rb_node*) {}

const rb_augment_callbacks no_augment = {no_propagate, no_copy, no_rotate};

template <typename Rotate>
inline void insert_fixup(rb_node* node, rb_root* root, Rotate rotate)
{
    // `node` is red throughout, so its parent word is the bare parent address.
    rb_node* parent = parent_of_word(node->parent_color);
    rb_node* gparent;
    rb_node* tmp;

    for (;;) {
        if (!parent) {
            rb_set_parent_color(node, nullptr, RB_BLACK);
            return;
        }
        if (rb_is_black(parent))
            return;
        // A red parent is never the root, so the grandparent exists.
        gparent = parent_of_word(parent->parent_color);
        tmp = gparent->rb_right;
        if (parent != tmp) {  // parent is the left child
            if (tmp && rb_is_red(tmp)) {
                // Red uncle: push the red up to the grandparent and go on from there.
                rb_set_parent_color(tmp, gparent, RB_BLACK);
                rb_set_parent_color(parent, gparent, RB_BLACK);
                node = gparent;
                parent = rb_parent(node);
                rb_set_parent_color(node, parent, RB_RED);
                continue;
            }
            tmp = parent->rb_right;
            if (node == tmp) {
                // Inner grandchild: rotate left at the parent so that the node takes its place.
                tmp = node->rb_left;
                WRITE_ONCE(parent->rb_right, tmp);
                WRITE_ONCE(node->rb_left, parent);
                if (tmp)
                    rb_set_parent_color(tmp, parent, RB_BLACK);
                rb_set_parent_color(parent, node, RB_RED);
                rotate(parent, node);
                parent = node;
                tmp = node->rb_right;
            }
            // Rotate right at the grandparent.
            WRITE_ONCE(gparent->rb_left, tmp);
            WRITE_ONCE(parent->rb_right, gparent);
            if (tmp)
                rb_set_parent_color(tmp, gparent, RB_BLACK);
            rotate_set_parents(gparent, parent, root, RB_RED);
            rotate(gparent, parent);
            return;
        } else {
            tmp = gparent->rb_left;
            if (tmp && rb_is_red(tmp)) {
                rb_set_parent_color(tmp, gparent, RB_BLACK);
                rb_set_parent_color(parent, gparent, RB_BLACK);
                node = gparent;
                parent = rb_parent(node);
                rb_set_parent_color(node, parent, RB_RED);
                continue;
            }
            tmp = parent->rb_left;
            if (node == tmp) {
                tmp = node->rb_right;
                WRITE_ONCE(parent->rb_left, tmp);
                WRITE_ONCE(node->rb_right, parent);
                if (tmp)
                    rb_set_parent_color(tmp, parent, RB_BLACK);
                rb_set_parent_color(parent, node, RB_RED);
                rotate(parent, node);
                parent = node;
                tmp = node->rb_left;
            }
            WRITE_ONCE(gparent->rb_right, tmp);
            WRITE_ONCE(parent->rb_left, gparent);
            if (tmp)
                rb_set_parent_color(tmp, gparent, RB_BLACK);
            rotate_set_parents(gparent, parent, root, RB_RED);
            rotate(gparent, parent);
            return;
        }
    }
}

template <typename Rotate>
inline void erase_fixup(rb_node* parent, rb_root* root, Rotate rotate)
{
    // One black is missing on `node`'s side of `parent` (node is null on the first pass).
    rb_node* node = nullptr;
    rb_node* sibling;
    rb_node* tmp1;
    rb_node* tmp2;

    for (;;) {
        sibling = parent->rb_right;
        if (node != sibling) {  // the short side is the left one
            if (rb_is_red(sibling)) {
                // Red sibling: rotate left at the parent so that a black sibling faces us.
                tmp1 = sibling->rb_left;
                WRITE_ONCE(parent->rb_right, tmp1);
                WRITE_ONCE(sibling->rb_left, parent);
                rb_set_parent_color(tmp1, parent, RB_BLACK);
                rotate_set_parents(parent, sibling, root, RB_RED);
                rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->rb_right;
            if (!tmp1 || rb_is_black(tmp1)) {
                tmp2 = sibling->rb_left;
                if (!tmp2 || rb_is_black(tmp2)) {
                    // Both nephews black: take a black off the sibling's side too.
                    rb_set_parent_color(sibling, parent, RB_RED);
                    if (rb_is_red(parent)) {
                        set_black(parent);
                    } else {
                        node = parent;
                        parent = rb_parent(node);
                        if (parent)
                            continue;
                    }
                    return;
                }
                // Near nephew red, far one black: rotate right at the sibling.
                tmp1 = tmp2->rb_right;
                WRITE_ONCE(sibling->rb_left, tmp1);
                WRITE_ONCE(tmp2->rb_right, sibling);
                WRITE_ONCE(parent->rb_right, tmp2);
                if (tmp1)
                    rb_set_parent_color(tmp1, sibling, RB_BLACK);
                rotate(sibling, tmp2);
                tmp1 = sibling;
                sibling = tmp2;
            }
            // Far nephew red: rotate left at the parent; the sibling takes its colour.
            tmp2 = sibling->rb_left;
            WRITE_ONCE(parent->rb_right, tmp2);
            WRITE_ONCE(sibling->rb_left, parent);
            rb_set_parent_color(tmp1, sibling, RB_BLACK);
            if (tmp2)
                rb_set_parent(tmp2, parent);
            rotate_set_parents(parent, sibling, root, RB_BLACK);
            rotate(parent, sibling);
            return;
        } else {
            sibling = parent->rb_left;
            if (rb_is_red(sibling)) {
                tmp1 = sibling->rb_right;
                WRITE_ONCE(parent->rb_left, tmp1);
                WRITE_ONCE(sibling->rb_right, parent);
                rb_set_parent_color(tmp1, parent, RB_BLACK);
                rotate_set_parents(parent, sibling, root, RB_RED);
                rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->rb_left;
            if (!tmp1 || rb_is_black(tmp1)) {
                tmp2 = sibling->rb_right;
                if (!tmp2 || rb_is_black(tmp2)) {
                    rb_set_parent_color(sibling, parent, RB_RED);
                    if (rb_is_red(parent)) {
                        set_black(parent);
                    } else {
                        node = parent;
                        parent = rb_parent(node);
                        if (parent)
                            continue;
                    }
                    return;
                }
                tmp1 = tmp2->rb_left;
                WRITE_ONCE(sibling->rb_right, tmp1);
                WRITE_ONCE(tmp2->rb_left, sibling);
                WRITE_ONCE(parent->rb_left, tmp2);
                if (tmp1)
                    rb_set_parent_color(tmp1, sibling, RB_BLACK);
                rotate(sibling, tmp2);
                tmp1 = sibling;
                sibling = tmp2;
            }
            tmp2 = sibling->rb_right;
            WRITE_ONCE(parent->rb_left, tmp2);
            WRITE_ONCE(sibling->rb_right, parent);
            rb_set_parent_color(tmp1, sibling, RB_BLACK);
            if (tmp2)
                rb_set_parent(tmp2, parent);
            rotate_set_parents(parent, sibling, root, RB_BLACK);
            rotate(parent, sibling);
            return;
        }
    }
}

inline rb_node* leftmost_below(const rb_node* n)
{
    while (n->rb_left)
        n = n->rb_left;
    return const_cast<rb_node*>(n);
}

inline rb_node* rightmost_below(const rb_node* n)
{
    while (n->rb_right)
        n = n->rb_right;
    return const_cast<rb_node*>(n);
}

// The first post-order node of a subtree: prefer left, else right, down to a leaf.
inline rb_node* deepest_left_leaf(const rb_node* n)
{
    for (;;) {
        if (n->rb_left)
            n = n->rb_left;
        else if (n->rb_right)
            n = n->rb_right;
        else
            return const_cast<rb_node*>(n);
    }
}

}  // namespace

void rb_insert_color(rb_node* node, rb_root* root)
{
    insert_fixup(node, root, [](rb_node*, rb_node*) {});
}

void __rb_insert_augmented(rb_node* node, rb_root* root, rb_augment_rotate_fn rotate)
{
    insert_fixup(node, root, rotate);
}

void rb_erase(rb_node* node, rb_root* root)
{
    rb_node* rebalance = __rb_erase_augmented(node, root, &no_augment);
    if (rebalance)
        erase_fixup(rebalance, root, [](rb_node*, rb_node*) {});
}

void rb_erase_cached(rb_node* node, rb_root_cached* root)
{
    if (root->rb_leftmost == node)
        root->rb_leftmost = rb_next(node);
    rb_erase(node, &root->rb_root);
}

void __rb_erase_color(rb_node* parent, rb_root* root, rb_augment_rotate_fn rotate)
{
    erase_fixup(parent, root, rotate);
}

rb_node* rb_first(const rb_root* root)
{
    return root->node ? leftmost_below(root->node) : nullptr;
}

rb_node* rb_last(const rb_root* root)
{
    return root->node ? rightmost_below(root->node) : nullptr;
}

rb_node* rb_next(const rb_node* node)
{
    if (rb_empty_node(node))
        return nullptr;
    if (node->rb_right)
        return leftmost_below(node->rb_right);
    // Up until we come from a left child; that parent is the successor.
    rb_node* parent;
    while ((parent = rb_parent(node)) && node == parent->rb_right)
        node = parent;
    return parent;
}

rb_node* rb_prev(const rb_node* node)
{
    if (rb_empty_node(node))
        return nullptr;
    if (node->rb_left)
        return rightmost_below(node->rb_left);
    rb_node* parent;
    while ((parent = rb_parent(node)) && node == parent->rb_left)
        node = parent;
    return parent;
}

rb_node* rb_first_postorder(const rb_root* root)
{
    return root->node ? deepest_left_leaf(root->node) : nullptr;
}

rb_node* rb_next_postorder(const rb_node* node)
{
    if (!node)
        return nullptr;
    rb_node* parent = rb_parent(node);
    if (parent && node == parent->rb_left && parent->rb_right)
        return deepest_left_leaf(parent->rb_right);
    return parent;
}

void rb_replace_node(rb_node* victim, rb_node* repl, rb_root* root)
{
    rb_node* parent = rb_parent(victim);
    *repl = *victim;
    if (victim->rb_left)
        rb_set_parent(victim->rb_left, repl);
    if (victim->rb_right)
        rb_set_parent(victim->rb_right, repl);
    __rb_change_child(victim, repl, parent, root);
}

void rb_replace_node_rcu(rb_node* victim, rb_node* repl, rb_root* root)
{
    rb_node* parent = rb_parent(victim);
    *repl = *victim;
    if (victim->rb_left)
        rb_set_parent(victim->rb_left, repl);
    if (victim->rb_right)
        rb_set_parent(victim->rb_right, repl);
    // The new node is complete before a reader can reach it.
    rb_node** link = parent ? (parent->rb_left == victim ? &parent->rb_left : &parent->rb_right) : &root->node;
    smp_store_release(link, repl);
}

}  // namespace varnu
