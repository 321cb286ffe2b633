// Swap accounting: the owner map of swap slots, the swap counter of the unified hierarchy with
// its limit and events, the first version's move of a written-out page from memory to swap
// inside memsw, the owner that survives its group's removal, and the swap-in that charges the
// slot's owner.
#include "memcg_fixture.h"

#include <varnu/mm_inline.h>
#include <varnu/swap_cgroup.h>
#include <varnu/vmscan.h>

namespace varnu {
namespace {

// Drives the swap accounting calls directly on made-up slots and checks the three places that must
// agree: the slot's owner id, the group's counters and its swap statistic. A slot gets its owner
// when a page is charged for swap or written out, holds a reference on the group's id meanwhile,
// and gives both back in mem_cgroup_uncharge_swap. The fixture supplies a map of 4096 slots and
// restores the global swap totals that cases overwrite.
constexpr int TYPE = 3;  // a swap area type of the test's own

struct swap_account : memcg {
    long saved_free = 0, saved_total = 0;

    void SetUp() override
    {
        memcg::SetUp();
        // Accounting must be on before swap-on, which otherwise keeps no owner map for the area.
        do_swap_account = true;
        saved_free = atomic_read(&nr_swap_pages);
        saved_total = total_swap_pages;
        ASSERT_EQ(swap_cgroup_swapon(TYPE, 4096), 0);
    }
    void TearDown() override
    {
        swap_cgroup_swapoff(TYPE);
        do_swap_account = false;
        atomic_set(&nr_swap_pages, saved_free);
        total_swap_pages = saved_total;
        memcg::TearDown();
    }
    static long swap_stat(mem_cgroup* m)
    {
        // The statistic is split between a per-CPU part and a shared part, so only their sum is
        // the group's current value.
        return m->vmstats_percpu.stat[MEMCG_SWAP] + atomic_read(&m->vmstats[MEMCG_SWAP]);
    }
};

TEST_F(swap_account, the_owner_map_keeps_an_id_per_slot_across_map_pages)
{
    // One map page holds 2048 ids, so 4096 slots take two pages, 2049 still take two and 2048 fit
    // in one.
    EXPECT_EQ(swap_cgroup_map_pages(TYPE), 2u);
    swap_cgroup_swapoff(TYPE);
    ASSERT_EQ(swap_cgroup_swapon(TYPE, 2049), 0);
    EXPECT_EQ(swap_cgroup_map_pages(TYPE), 2u) << "2049 slots need a second page";
    swap_cgroup_swapoff(TYPE);
    ASSERT_EQ(swap_cgroup_swapon(TYPE, 2048), 0);
    EXPECT_EQ(swap_cgroup_map_pages(TYPE), 1u);
    swap_cgroup_swapoff(TYPE);
    ASSERT_EQ(swap_cgroup_swapon(TYPE, 4096), 0);

    // Slot 2047 is the last of the first map page, so recording three slots from it crosses into
    // the second page. The neighbours 2046 and 2050 must keep id 0.
    swap_entry e = swp_entry(TYPE, 2047);
    EXPECT_EQ(swap_cgroup_record(e, 7, 3), 0);
    for (unsigned long off : {2047UL, 2048UL, 2049UL})
        EXPECT_EQ(lookup_swap_cgroup_id(swp_entry(TYPE, off)), 7) << off;
    EXPECT_EQ(lookup_swap_cgroup_id(swp_entry(TYPE, 2046)), 0);
    EXPECT_EQ(lookup_swap_cgroup_id(swp_entry(TYPE, 2050)), 0);
    // Recording returns the id it replaces, here 7. The exchange below returns the old id when it
    // matches and 0 when it does not, leaving the slot as it was.
    EXPECT_EQ(swap_cgroup_record(swp_entry(TYPE, 2048), 9, 1), 7);
    EXPECT_EQ(swap_cgroup_cmpxchg(e, 8, 5), 0) << "not the expected id";
    EXPECT_EQ(lookup_swap_cgroup_id(e), 7);
    EXPECT_EQ(swap_cgroup_cmpxchg(e, 7, 5), 7);
    EXPECT_EQ(lookup_swap_cgroup_id(e), 5);

    // Without swap accounting swap-on keeps no map.
    do_swap_account = false;
    ASSERT_EQ(swap_cgroup_swapon(TYPE + 1, 4096), 0);
    EXPECT_EQ(swap_cgroup_map_pages(TYPE + 1), 0u);
    do_swap_account = true;
}

TEST_F(swap_account, unified_slots_charge_the_swap_counter_up_to_swap_max)
{
    mem_cgroup* a = mkdir();
    ASSERT_NE(a, nullptr);
    page* p = charged_page(a, true);
    // The count is taken after the page is charged, so that a later difference comes from the swap
    // slot alone.
    unsigned ids = refcount_read(&a->id_ref);
    swap_entry e = swp_entry(TYPE, 10);
    ASSERT_EQ(mem_cgroup_try_charge_swap(p, e), 0);
    EXPECT_EQ(page_counter_read(&a->swap), 1u);
    EXPECT_EQ(swap_stat(a), 1);
    EXPECT_EQ(lookup_swap_cgroup_id(e), mem_cgroup_id(a));
    EXPECT_EQ(refcount_read(&a->id_ref), ids + 1) << "the slot holds the id";
    mem_cgroup_uncharge_swap(e, 1);
    EXPECT_EQ(page_counter_read(&a->swap), 0u);
    EXPECT_EQ(swap_stat(a), 0);
    EXPECT_EQ(lookup_swap_cgroup_id(e), 0);
    EXPECT_EQ(refcount_read(&a->id_ref), ids);

    // Beyond swap.max: refused, "max" and "fail"; no slot at all: "fail" only.
    ASSERT_EQ(page_counter_set_max(&a->swap, 0), 0);
    // A refused charge must leave no trace: the slot stays without an owner and the id count
    // returns to its earlier value.
    EXPECT_EQ(mem_cgroup_try_charge_swap(p, e), -ENOMEM);
    EXPECT_EQ(events(a, MEMCG_SWAP_MAX), 1);
    EXPECT_EQ(events(a, MEMCG_SWAP_FAIL), 1);
    EXPECT_EQ(lookup_swap_cgroup_id(e), 0);
    EXPECT_EQ(refcount_read(&a->id_ref), ids);
    // Entry 0 stands for no slot. The call succeeds without charging, and only the fail count
    // moves, from 1 to 2.
    EXPECT_EQ(mem_cgroup_try_charge_swap(p, 0), 0);
    EXPECT_EQ(events(a, MEMCG_SWAP_MAX), 1);
    EXPECT_EQ(events(a, MEMCG_SWAP_FAIL), 2);

    // An uncharged page (swap read-ahead) and the first version charge nothing here.
    page* bare = alloc_page(GFP_KERNEL);
    // swap.max is still 0 here, so a result of 0 shows that no charge was tried for a page without
    // a group.
    EXPECT_EQ(mem_cgroup_try_charge_swap(bare, e), 0);
    __free_page(bare);
    // The limit is lifted first, so that the untouched counter below is due to the hierarchy
    // version and not to a refusal.
    ASSERT_EQ(page_counter_set_max(&a->swap, PAGE_COUNTER_MAX), 0);
    use_version(false);
    EXPECT_EQ(mem_cgroup_try_charge_swap(p, e), 0);
    EXPECT_EQ(page_counter_read(&a->swap), 0u);
    EXPECT_EQ(lookup_swap_cgroup_id(e), 0);
}

TEST_F(swap_account, the_groups_room_limits_the_swap_reclaim_sees)
{
    mem_cgroup* a = mkdir();
    page* p = charged_page(a, true);
    atomic_set(&nr_swap_pages, 1000);
    total_swap_pages = 1000;
    EXPECT_EQ(mem_cgroup_get_nr_swap_pages(a), 1000);
    ASSERT_EQ(page_counter_set_max(&a->swap, 10), 0);
    page_counter_charge(&a->swap, 4);
    // The group's room is 10 - 4 = 6, less than the 1000 free in the system, so the smaller number
    // is returned.
    EXPECT_EQ(mem_cgroup_get_nr_swap_pages(a), 6);
    // Swap counts as full once twice the usage reaches the limit: 4 * 2 = 8 is under 10, while 5 *
    // 2 = 10 is not.
    EXPECT_FALSE(mem_cgroup_swap_full(p));
    page_counter_charge(&a->swap, 1);  // half of swap.max
    EXPECT_TRUE(mem_cgroup_swap_full(p));
    // The group's own usage is emptied so that only the system's shortage can make the next check
    // true: 499 * 2 = 998 is under 1000.
    page_counter_uncharge(&a->swap, 5);
    atomic_set(&nr_swap_pages, 499);  // under half of the system's swap free
    EXPECT_TRUE(mem_cgroup_swap_full(p));
}

TEST_F(swap_account, a_first_version_swap_out_moves_the_charge_from_memory_to_swap)
{
    use_version(false);
    mem_cgroup* a = mkdir();
    page* p = charged_page(a, true);
    // Without the drain the counters would also hold the pages precharged in the stock, and the
    // exact value of 1 would not show.
    drain_all_stock(a);
    ASSERT_EQ(usage(a), 1u);
    ASSERT_EQ(page_counter_read(&a->memsw), 1u);
    swap_entry e = swp_entry(TYPE, 77);
    mem_cgroup_swapout(p, e);
    EXPECT_EQ(page_memcg(p), nullptr);
    EXPECT_EQ(usage(a), 0u);
    EXPECT_EQ(page_counter_read(&a->memsw), 1u) << "memory+swap stays charged";
    EXPECT_EQ(lookup_swap_cgroup_id(e), mem_cgroup_id(a));
    EXPECT_EQ(swap_stat(a), 1);
    mem_cgroup_uncharge_swap(e, 1);
    EXPECT_EQ(page_counter_read(&a->memsw), 0u);
    EXPECT_EQ(swap_stat(a), 0);
}

TEST_F(swap_account, a_removed_group_keeps_its_id_while_its_slots_are_in_use)
{
    use_version(false);
    mem_cgroup* parent = mkdir();
    ASSERT_EQ(write(parent, "memory.use_hierarchy", "1"), 1);
    mem_cgroup* a = mkdir(parent);
    page* out = charged_page(a, true);
    page* later = charged_page(a, true);
    drain_all_stock(a);
    // Both pages are charged while the group is online, but only the first is written out before
    // its removal. This gives one slot that the group owns itself and one that has to find another
    // owner.
    swap_entry e1 = swp_entry(TYPE, 1), e2 = swp_entry(TYPE, 2);
    mem_cgroup_swapout(out, e1);
    unsigned short id = mem_cgroup_id(a);

    // This reference keeps the structure readable after the removal, until the css_put at the end.
    // It does not hold the id, which goes with the last slot.
    css_get(&a->css);  // the test's look at the record
    host::cgroup_rmdir(&a->css);
    // The group is already removed, so the fixture's list must not name it again at teardown.
    std::erase(made, &a->css);
    EXPECT_EQ(mem_cgroup_from_id(id), a) << "the slot keeps the id";
    mem_cgroup_uncharge_swap(e1, 1);
    EXPECT_EQ(mem_cgroup_from_id(id), nullptr) << "the last slot gave the id back";
    // A page of the group written out now: its slot goes to the nearest online ancestor,
    // and so does the memory+swap charge.
    ASSERT_EQ(page_counter_read(&a->memsw), 1u);
    mem_cgroup_swapout(later, e2);
    EXPECT_EQ(lookup_swap_cgroup_id(e2), mem_cgroup_id(parent));
    EXPECT_EQ(page_counter_read(&a->memsw), 0u);
    // With use_hierarchy the parent already counted this page through its child, so its value
    // stays 1 as the charge moves up.
    EXPECT_EQ(page_counter_read(&parent->memsw), 1u);
    EXPECT_EQ(swap_stat(parent), 1);
    mem_cgroup_uncharge_swap(e2, 1);
    EXPECT_EQ(page_counter_read(&parent->memsw), 0u);
    // The test frees both pages itself, so they leave the fixture's list first.
    std::erase(pages, out);
    std::erase(pages, later);
    __free_page(out);
    __free_page(later);
    css_put(&a->css);
}

TEST_F(swap_account, a_page_read_back_is_charged_to_its_slots_owner)
{
    mem_cgroup* owner_group = mkdir();
    mem_cgroup* faulting = mkdir();
    auto* task = new task_struct{};
    ASSERT_EQ(host::cgroup_attach_tasks({task}, &faulting->css), 0);
    mm_struct mm{};
    mm.owner = task;
    swap_entry e = swp_entry(TYPE, 5);
    (void)swap_cgroup_record(e, mem_cgroup_id(owner_group), 1);
    page* p = alloc_page(GFP_KERNEL);
    // These two flags together mark a page as being in the swap cache, and private_data names its
    // slot. That is how the charge finds the recorded owner instead of using the group of
    // mm.owner.
    p->flags |= PG_swapbacked | PG_owner_priv_1;
    p->private_data = e;
    mem_cgroup* got = nullptr;
    ASSERT_EQ(mem_cgroup_try_charge(p, &mm, GFP_KERNEL, &got, false), 0);
    EXPECT_EQ(got, owner_group);
    // The charge was only tried, never committed to the page, so it is cancelled and the same page
    // can be tried again.
    mem_cgroup_cancel_charge(p, got, false);
    // A slot without an owner: the faulting task's group.
    (void)swap_cgroup_record(e, 0, 1);
    ASSERT_EQ(mem_cgroup_try_charge(p, &mm, GFP_KERNEL, &got, false), 0);
    EXPECT_EQ(got, faulting);
    mem_cgroup_cancel_charge(p, got, false);
    p->flags &= ~(PG_swapbacked | PG_owner_priv_1);
    p->private_data = 0;
    __free_page(p);
    host::cgroup_detach_task(task);
    delete task;
}

TEST(swapaccount_option, one_and_zero_choose_anything_else_is_left)
{
    const bool saved = really_do_swap_account;
    struct step {
        const char* text;
        bool after;
    };
    // The steps depend on their order, since an unrecognised text keeps the value before it: "yes"
    // expects the true that "1" left.
    const step steps[] = {{"1", true}, {"yes", true}, {"0", false}, {"", false}, {"1", true}, {"10", true}};
    for (const step& s : steps) {
        // The handler takes a writable string, so each literal is copied first.
        std::string t = s.text;
        EXPECT_EQ(swapaccount_option(t.data()), 1) << "handled";
        EXPECT_EQ(really_do_swap_account, s.after) << s.text;
    }
    really_do_swap_account = saved;
}

}  // namespace
}  // namespace varnu
