// The interval tree of a file's regions, checked against a brute-force scan, and the
// per-thread region cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <varnu/mm.h>
#include <varnu/sched.h>
#include <varnu/vmacache.h>

namespace varnu {
namespace {

struct Node {
    vm_area_struct v = {};
};

void set_key(vm_area_struct* v, unsigned long first, unsigned long pages)
{
    v->vm_pgoff = first;
    v->vm_start = 0x100000;
    v->vm_end = v->vm_start + pages * 4096;
}

unsigned long last_of(const vm_area_struct* v) { return v->vm_pgoff + vma_pages(v) - 1; }

std::vector<vm_area_struct*> query(rb_root_cached* root, unsigned long f, unsigned long l)
{
    std::vector<vm_area_struct*> r;
    for (vm_area_struct* v = vma_interval_tree_iter_first(root, f, l); v; v = vma_interval_tree_iter_next(v, f, l))
        r.push_back(v);
    return r;
}

TEST(vma_interval_tree, overlap_queries_match_a_scan_through_inserts_and_removals)
{
    std::mt19937 rng(3);
    std::vector<Node> nodes(300);
    std::vector<vm_area_struct*> in;  // insertion order
    rb_root_cached root = RB_ROOT_CACHED;
    for (auto& n : nodes) {
        set_key(&n.v, rng() % 500, 1 + rng() % 40);
        vma_interval_tree_insert(&n.v, &root);
        in.push_back(&n.v);
    }
    std::vector<vm_area_struct*> order;
    auto check = [&] {
        for (int q = 0; q < 200; q++) {
            unsigned long f = rng() % 560, l = f + rng() % 30;
            // Expected: overlapping nodes by first, equal firsts in insertion order.
            std::vector<vm_area_struct*> want;
            for (vm_area_struct* v : order)
                if (std::find(in.begin(), in.end(), v) != in.end() && v->vm_pgoff <= l && f <= last_of(v))
                    want.push_back(v);
            std::stable_sort(want.begin(), want.end(),
                             [](auto* a, auto* b) { return a->vm_pgoff < b->vm_pgoff; });
            ASSERT_EQ(query(&root, f, l), want) << f << ".." << l;
        }
    };
    order = in;
    check();
    std::shuffle(in.begin(), in.end(), rng);
    while (in.size() > 20) {
        vma_interval_tree_remove(in.back(), &root);
        in.pop_back();
        if (in.size() % 40 == 0)
            check();
    }
    check();
}

TEST(vma_interval_tree, edges_and_equal_keys)
{
    Node a, b, c;
    rb_root_cached root = RB_ROOT_CACHED;
    EXPECT_EQ(vma_interval_tree_iter_first(&root, 0, ~0UL), nullptr);
    set_key(&a.v, 10, 5);  // pages 10..14
    set_key(&b.v, 10, 5);
    vma_interval_tree_insert(&a.v, &root);
    vma_interval_tree_insert(&b.v, &root);
    EXPECT_EQ(query(&root, 0, 9), std::vector<vm_area_struct*>{});        // ends just before
    EXPECT_EQ(query(&root, 14, 20), (std::vector<vm_area_struct*>{&a.v, &b.v}));  // starts at last page
    EXPECT_EQ(query(&root, 15, 20), std::vector<vm_area_struct*>{});

    // A duplicate placed right after its original comes before later equal keys.
    set_key(&c.v, 10, 5);
    vma_interval_tree_insert_after(&c.v, &a.v, &root);
    EXPECT_EQ(query(&root, 12, 12), (std::vector<vm_area_struct*>{&a.v, &c.v, &b.v}));
    vma_interval_tree_remove(&a.v, &root);
    EXPECT_EQ(rb_first_cached(&root), &c.v.shared.rb);
    EXPECT_EQ(query(&root, 0, 100), (std::vector<vm_area_struct*>{&c.v, &b.v}));
}

// The cache serves only the current task's own address space, and never a kernel thread.
TEST(vmacache, hits_and_invalidation)
{
    mm_struct mm = {};
    vm_area_struct v = {};
    v.vm_mm = &mm;
    v.vm_start = 0x400000;
    v.vm_end = 0x800000;
    task_struct* t = current;
    vmacache_flush(t);
    t->vmacache_seqnum = 0;

    mm_struct* saved_mm = t->mm;
    u32 saved_flags = t->flags;
    t->mm = &mm;
    t->flags &= ~PF_KTHREAD;
    vmacache_update(0x400000, &v);
    EXPECT_EQ(vmacache_find(&mm, 0x400000), &v);
    EXPECT_EQ(vmacache_find(&mm, 0x7fffff), &v);  // another slot, found by wrapping around
    EXPECT_EQ(vmacache_find(&mm, 0x800000), nullptr);
    vmacache_invalidate(&mm);
    EXPECT_EQ(vmacache_find(&mm, 0x400000), nullptr);
    EXPECT_EQ(t->vmacache[1], nullptr);
    mm_struct other = {};
    EXPECT_EQ(vmacache_find(&other, 0x400000), nullptr);

    // A kernel thread that adopted the address space neither fills nor reads the cache.
    t->vmacache_seqnum = mm.vmacache_seqnum;
    t->flags |= PF_KTHREAD;
    vmacache_update(0x400000, &v);
    EXPECT_EQ(vmacache_find(&mm, 0x400000), nullptr);
    t->flags &= ~PF_KTHREAD;
    EXPECT_EQ(vmacache_find(&mm, 0x400000), nullptr) << "the kernel thread left nothing behind";

    t->mm = saved_mm;
    t->flags = saved_flags;
}

}  // namespace
}  // namespace varnu
