// The anon_vma records and their chains: preparing a region, cloning and forking, the reuse
// rule, unlinking and releasing, and the anon_vma trees following region edits.
#include "rmap_fixture.h"

namespace varnu::rmaptest {

namespace {

std::vector<anon_vma*> chain_records(vm_area_struct* v)
{
    std::vector<anon_vma*> r;
    for (list_head* l = v->anon_vma_chain.next; l != &v->anon_vma_chain; l = l->next)
        r.push_back(list_entry(l, &anon_vma_chain::same_vma)->anon_vma);
    return r;
}

}  // namespace

TEST_F(RmapTest, prepare_gives_a_region_a_fresh_root_once)
{
    vm_area_struct* v = region(&spaces[0], A, A + 4 * PG, RW);
    ASSERT_EQ(anon_vma_prepare(v), 0);
    anon_vma* a = v->anon_vma;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->root, a);
    EXPECT_EQ(a->parent, a);
    EXPECT_EQ(a->degree, 2u);  // its self link and the region
    EXPECT_EQ(atomic_read(&a->refcount), 1);
    EXPECT_EQ(chain_records(v), std::vector<anon_vma*>{a});

    EXPECT_EQ(anon_vma_prepare(v), 0);
    EXPECT_EQ(v->anon_vma, a);
    EXPECT_EQ(chain_records(v).size(), 1u);
}

TEST_F(RmapTest, prepare_shares_a_compatible_neighbours_record)
{
    vm_area_struct* v = region(&spaces[0], A, A + 2 * PG, RW);
    // Different non-access flags keep the two apart in the region list, as after mprotect.
    vm_area_struct* w = region(&spaces[0], A + 2 * PG, A + 4 * PG, RW | VM_EXEC);
    ASSERT_EQ(anon_vma_prepare(v), 0);
    ASSERT_EQ(anon_vma_prepare(w), 0);
    EXPECT_EQ(w->anon_vma, v->anon_vma);
    EXPECT_EQ(v->anon_vma->degree, 3u);
    unlink_anon_vmas(w);
    EXPECT_EQ(v->anon_vma->degree, 2u);
}

TEST_F(RmapTest, prepare_and_fork_failures_leave_nothing_behind)
{
    vm_area_struct* parent = region(&spaces[0], A, A + 2 * PG, RW);
    for (long fail_after : {0L, 1L}) {
        SCOPED_TRACE(fail_after);
        vm_area_struct* v = region(&spaces[1], A + fail_after * 0x100000, A + fail_after * 0x100000 + PG, RW);
        long live = host::alloc_live;
        host::alloc_fail_after = fail_after;
        EXPECT_EQ(anon_vma_prepare(v), -ENOMEM);
        host::alloc_fail_after = -1;
        EXPECT_EQ(v->anon_vma, nullptr);
        EXPECT_TRUE(list_empty(&v->anon_vma_chain));
        EXPECT_EQ(host::alloc_live, live);
    }

    ASSERT_EQ(anon_vma_prepare(parent), 0);
    anon_vma* root = parent->anon_vma;
    // Fork: the clone's link (both tries), the child's record, its own link.
    for (long fail_after : {0L, 1L, 2L}) {
        SCOPED_TRACE(fail_after);
        long live = host::alloc_live;
        vm_area_struct* c = vma_duplicate(parent);
        c->vm_mm = &spaces[2];
        c->anon_vma = nullptr;
        host::alloc_fail_after = fail_after;
        EXPECT_EQ(anon_vma_fork(c, parent), -ENOMEM);
        host::alloc_fail_after = -1;
        EXPECT_EQ(c->anon_vma, nullptr);
        EXPECT_TRUE(list_empty(&c->anon_vma_chain));
        vma_free_record(c);
        EXPECT_EQ(host::alloc_live, live);
        EXPECT_EQ(root->degree, 2u);
        EXPECT_EQ(atomic_read(&root->refcount), 1);
    }
}

TEST_F(RmapTest, fork_links_the_child_to_the_parents_tree_and_its_own_record)
{
    vm_area_struct* none = region(&spaces[0], A + 0x100000, A + 0x101000, RW);
    vm_area_struct* none_child = fork_region(&spaces[1], none);
    EXPECT_EQ(none_child->anon_vma, nullptr);
    EXPECT_TRUE(list_empty(&none_child->anon_vma_chain));

    vm_area_struct* p = region(&spaces[0], A, A + 4 * PG, RW);
    ASSERT_EQ(anon_vma_prepare(p), 0);
    anon_vma* a = p->anon_vma;
    vm_area_struct* c = fork_region(&spaces[1], p);
    anon_vma* b = c->anon_vma;
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(b->root, a);
    EXPECT_EQ(b->parent, a);
    EXPECT_EQ(b->degree, 1u);
    EXPECT_EQ(a->degree, 3u);  // self, the parent's region, the child record
    EXPECT_EQ(atomic_read(&a->refcount), 2);
    EXPECT_EQ(chain_records(c), (std::vector<anon_vma*>{b, a}));  // newest first
}

TEST_F(RmapTest, fork_reuses_only_a_record_without_region_and_with_at_most_one_child)
{
    vm_area_struct* p = region(&spaces[0], A, A + 4 * PG, RW);
    ASSERT_EQ(anon_vma_prepare(p), 0);
    anon_vma* a = p->anon_vma;
    vm_area_struct* c1 = fork_region(&spaces[1], p);
    anon_vma* b = c1->anon_vma;

    // A second child of the same region gets a record of its own: b still has c1.
    vm_area_struct* c2 = fork_region(&spaces[2], p);
    EXPECT_NE(c2->anon_vma, b);
    EXPECT_NE(c2->anon_vma, a);
    EXPECT_EQ(c2->anon_vma->parent, a);

    // c1 forks g (record d, parent b); then c1's region goes: b keeps g's link but has no
    // region of its own and one child.
    mm_struct scratch = {};
    vm_area_struct* g = detached_fork(&scratch, c1);
    anon_vma* d = g->anon_vma;
    EXPECT_EQ(d->parent, b);
    EXPECT_EQ(b->degree, 2u);
    mm_struct scratch2 = {};
    {
        // While c1 still has its region, b (degree 2) is not free for g's child.
        vm_area_struct* early = detached_fork(&scratch2, g);
        EXPECT_NE(early->anon_vma, b);
        EXPECT_EQ(early->anon_vma->parent, d);
        unlink_anon_vmas(early);
        vma_free_record(early);
    }
    unlink_anon_vmas(c1);
    EXPECT_EQ(b->degree, 1u);

    // g's child reuses b: not g's own d, and never the root a.
    vm_area_struct* gg = detached_fork(&scratch2, g);
    EXPECT_EQ(gg->anon_vma, b);
    EXPECT_EQ(b->degree, 2u);
    EXPECT_EQ(chain_records(gg).size(), 3u);  // a, b and d

    // A page gg maps as its own is looked for in the regions linked to b: g's and gg's.
    page* pg = new_anon(gg, A + PG);
    EXPECT_EQ(walk(pg), (std::vector<visit>{{&scratch, A + PG}, {&scratch2, A + PG}}));
    for (vm_area_struct* v : {gg, g}) {
        unlink_anon_vmas(v);
        vma_free_record(v);
    }
    for (mm_struct* mm : {&scratch, &scratch2}) {
        for (unsigned i = 0; i < PTRS_PER_PGD; i++)
            if (pgd_present(mm->pgd[i]) && !pgd_bad(mm->pgd[i]))
                pte_free(mm, pmd_page_vaddr(mm->pgd[i]));
        pgd_free(mm, mm->pgd);
    }
}

TEST_F(RmapTest, unlinking_frees_unused_records_in_any_order_of_exit)
{
    // Parent, child and grandchild regions: every order of unlinking ends with the three
    // records and six chains freed, a record never before its children (ASan would see the
    // use of the freed root), and the grandchild's page reachable while its region is linked.
    const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}, {0, 2, 1}};
    for (auto& order : orders) {
        SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
        TearDown();
        SetUp();
        vm_area_struct* v[3];
        v[0] = region(&spaces[0], A, A + 4 * PG, RW);
        ASSERT_EQ(anon_vma_prepare(v[0]), 0);
        v[1] = fork_region(&spaces[1], v[0]);
        v[2] = fork_region(&spaces[2], v[1]);
        page* p = new_anon(v[2], A + PG);  // only the grandchild maps it
        long live = host::alloc_live;

        bool grandchild_linked = true;
        for (int i : order) {
            unlink_anon_vmas(v[i]);
            EXPECT_TRUE(list_empty(&v[i]->anon_vma_chain));
            EXPECT_EQ(v[i]->anon_vma, nullptr);
            if (i == 2)
                grandchild_linked = false;
            if (grandchild_linked)
                EXPECT_EQ(walk(p), (std::vector<visit>{{&spaces[2], A + PG}}));
        }
        EXPECT_EQ(host::alloc_live, live - 9);
    }
}

TEST_F(RmapTest, clone_failure_unlinks_what_was_linked)
{
    vm_area_struct* p = region(&spaces[0], A, A + 4 * PG, RW);
    ASSERT_EQ(anon_vma_prepare(p), 0);
    vm_area_struct* c = fork_region(&spaces[1], p);  // two links
    anon_vma* a = p->anon_vma;
    anon_vma* b = c->anon_vma;
    long live = host::alloc_live;

    vm_area_struct* copy = vma_duplicate(c);
    // First link: both tries succeed at once; the second link's two tries fail.
    host::alloc_fail_after = 1;
    EXPECT_EQ(anon_vma_clone(copy, c), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(copy->anon_vma, nullptr);
    EXPECT_TRUE(list_empty(&copy->anon_vma_chain));
    vma_free_record(copy);
    EXPECT_EQ(host::alloc_live, live);
    EXPECT_EQ(a->degree, 3u);
    EXPECT_EQ(b->degree, 1u);
}

TEST_F(RmapTest, splitting_a_region_keeps_every_page_reachable_at_its_address)
{
    vm_area_struct* v = region(&spaces[0], A, A + 8 * PG, RW);
    page* low = new_anon(v, A + PG);
    page* high = new_anon(v, A + 6 * PG);
    ASSERT_EQ(split_vma(&spaces[0], v, A + 4 * PG, 0), 0);
    vm_area_struct* upper = v->vm_next;
    ASSERT_NE(upper, nullptr);
    EXPECT_EQ(upper->anon_vma, v->anon_vma);
    EXPECT_EQ(v->anon_vma->degree, 3u);

    EXPECT_EQ(walk(low), (std::vector<visit>{{&spaces[0], A + PG}}));
    EXPECT_EQ(walk(high), (std::vector<visit>{{&spaces[0], A + 6 * PG}}));
}

}  // namespace varnu::rmaptest
