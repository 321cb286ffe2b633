// A check of an address space's region set from scratch: the list's order and links, the
// tree's red-black rules and parent links, its order against the list's, and every gap value.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include <varnu/mm.h>
#include <varnu/rbtree.h>

namespace varnu::regioncheck {

inline vm_area_struct* of(rb_node* n) { return n ? rb_entry(n, &vm_area_struct::vm_rb) : nullptr; }

// Checks a subtree; returns its black height and the largest gap in it, recomputed.
inline int check_subtree(rb_node* n, rb_node* parent, unsigned long* max_gap, std::vector<vm_area_struct*>* inorder)
{
    if (!n) {
        *max_gap = 0;
        return 1;
    }
    EXPECT_EQ(rb_parent(n), parent);
    if (rb_is_red(n) && parent)
        EXPECT_FALSE(rb_is_red(parent)) << "red node with a red parent";
    unsigned long lgap, rgap;
    int lh = check_subtree(n->rb_left, n, &lgap, inorder);
    vm_area_struct* v = of(n);
    inorder->push_back(v);
    int rh = check_subtree(n->rb_right, n, &rgap, inorder);
    EXPECT_EQ(lh, rh) << "black heights differ";

    unsigned long own = vm_start_gap(v);
    if (v->vm_prev)
        own = own > v->vm_prev->vm_end ? own - v->vm_prev->vm_end : 0;
    unsigned long m = own;
    if (lgap > m)
        m = lgap;
    if (rgap > m)
        m = rgap;
    EXPECT_EQ(v->rb_subtree_gap, m) << "gap of [" << std::hex << v->vm_start << ", " << v->vm_end << ")";
    *max_gap = m;
    return lh + (rb_is_black(n) ? 1 : 0);
}

// Every invariant of the region set of mm, recomputed from nothing.
inline void check_region_set(const mm_struct& mm)
{
    std::vector<vm_area_struct*> list;
    vm_area_struct* prev = nullptr;
    for (vm_area_struct* v = mm.mmap; v; v = v->vm_next) {
        EXPECT_EQ(v->vm_prev, prev);
        EXPECT_LT(v->vm_start, v->vm_end);
        EXPECT_EQ(v->vm_start % 4096, 0u);
        EXPECT_EQ(v->vm_end % 4096, 0u);
        EXPECT_EQ(v->vm_mm, &mm);
        if (prev)
            EXPECT_LE(prev->vm_end, v->vm_start) << "regions overlap";
        list.push_back(v);
        prev = v;
    }
    EXPECT_EQ(mm.map_count, int(list.size()));
    EXPECT_EQ(mm.highest_vm_end, prev ? prev->vm_end : 0UL);
    if (mm.mm_rb.node)
        EXPECT_TRUE(rb_is_black(mm.mm_rb.node));
    std::vector<vm_area_struct*> inorder;
    unsigned long max_gap;
    check_subtree(mm.mm_rb.node, nullptr, &max_gap, &inorder);
    EXPECT_EQ(inorder, list) << "tree order and list order differ";
}

}  // namespace varnu::regioncheck
