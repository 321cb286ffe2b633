// The memory controller over the host's control-group stand-in: charges and uncharges with
// the stock, limits that end in a group OOM, memory events up the hierarchy, the protection
// arithmetic reclaim reads, and the control files of both hierarchy versions.
#include "memcg_fixture.h"

#include <functional>

#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/swap.h>
#include <varnu/workingset.h>

namespace varnu {
namespace {

TEST_F(memcg, charges_come_from_a_stock_and_balance_out)
{
    mem_cgroup* a = mkdir();
    ASSERT_NE(a, nullptr);
    // The first page charges a batch of 32; the next come from the stock.
    for (int i = 0; i < 5; i++)
        (void)charged_page(a, i % 2);
    EXPECT_EQ(usage(a), MEMCG_CHARGE_BATCH);
    unsigned long stocked;
    EXPECT_EQ(memcg_stock_cached(&stocked), a);
    EXPECT_EQ(stocked, MEMCG_CHARGE_BATCH - 5);
    EXPECT_EQ(page_memcg(pages[0]), a);

    // A charge to another group gives the first group's stock back.
    mem_cgroup* b = mkdir();
    (void)charged_page(b, true);
    EXPECT_EQ(usage(a), 5u);
    EXPECT_EQ(memcg_stock_cached(&stocked), b);

    mem_cgroup_uncharge(pages[0]);
    EXPECT_EQ(page_memcg(pages[0]), nullptr);
    EXPECT_EQ(usage(a), 4u);
    // A batch of pages of several groups uncharges each group once per run of its pages.
    list_head l;
    list_init(&l);
    for (size_t i = 1; i < pages.size(); i++)
        list_push_back(&pages[i]->lru, &l);
    mem_cgroup_uncharge_list(&l);
    EXPECT_EQ(usage(a), 0u);
    drain_all_stock(b);
    EXPECT_EQ(usage(b), 0u);
    EXPECT_EQ(memcg_stock_cached(&stocked), nullptr);
    // The references the charges held are gone with them: only the hierarchy's and the id's.
    EXPECT_EQ(refcount_read(&a->css.refcnt), 2u);
}

TEST_F(memcg, a_fault_charges_the_group_of_the_address_space_owner)
{
    mem_cgroup* a = mkdir();
    ASSERT_NE(a, nullptr);
    auto* owner = new task_struct{};
    ASSERT_EQ(host::cgroup_attach_tasks({owner}, &a->css), 0);
    mm_struct mm{};
    mm.owner = owner;
    unsigned refs = refcount_read(&a->css.refcnt);
    std::vector<page*> mine;
    for (int i = 0; i < 3; i++) {
        page* p = alloc_page(GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        mem_cgroup* got = nullptr;
        ASSERT_EQ(mem_cgroup_try_charge(p, &mm, GFP_KERNEL, &got, false), 0);
        EXPECT_EQ(got, a);
        mem_cgroup_commit_charge(p, got, false, false);
        mine.push_back(p);
    }
    EXPECT_EQ(usage(a), MEMCG_CHARGE_BATCH);
    // A page cancelled after its try gives its charge back.
    page* spare = alloc_page(GFP_KERNEL);
    mem_cgroup* got = nullptr;
    ASSERT_EQ(mem_cgroup_try_charge(spare, &mm, GFP_KERNEL, &got, false), 0);
    mem_cgroup_cancel_charge(spare, got, false);
    drain_all_stock(a);
    EXPECT_EQ(usage(a), 3u);
    // No address space (or no owner): the root group, which is never charged.
    ASSERT_EQ(mem_cgroup_try_charge(spare, nullptr, GFP_KERNEL, &got, false), 0);
    EXPECT_EQ(got, root_mem_cgroup);
    __free_page(spare);
    for (page* p : mine) {
        mem_cgroup_uncharge(p);
        __free_page(p);
    }
    EXPECT_EQ(usage(a), 0u);
    EXPECT_EQ(refcount_read(&a->css.refcnt), refs);
    host::cgroup_detach_task(owner);
    delete owner;
}

// The fault's charge and commit in one: the owner's group charged as mem_cgroup_try_charge
// charges it (from the counters when the stock is empty, then from the stock), the fault's
// PGFAULT event counted to that group once and to no other (not at all with no
// `fault_events`), and each page counted as the general commit counts an anonymous page; the
// undo of a page never mapped moves back what mem_cgroup_uncharge moves for one.
TEST_F(memcg, a_fault_charge_commits_as_the_general_charge_and_its_undo_as_the_uncharge)
{
    // The group's own count, with what the per-CPU batch holds back.
    auto events = [](mem_cgroup* m, vm_event_item e) {
        return long(m->vmstats_local.events[e] + m->vmstats_percpu.events[e]);
    };
    auto state = [](mem_cgroup* m, int item) { return long(m->vmstats_local.stat[item] + m->vmstats_percpu.stat[item]); };
    // What a step moves in the group: its anonymous, cache and shared-memory pages, its page
    // ins and outs, its faults and its usage.
    auto counts = [&](mem_cgroup* m) {
        return std::vector<long>{state(m, MEMCG_RSS),     state(m, MEMCG_CACHE),    state(m, NR_SHMEM),
                                 events(m, PGPGIN),       events(m, PGPGOUT),       events(m, PGFAULT),
                                 long(page_counter_read(&m->memory))};
    };
    auto moved = [&](mem_cgroup* m, const std::function<void()>& step) {
        std::vector<long> before = counts(m);
        step();
        std::vector<long> after = counts(m);
        for (size_t k = 0; k < after.size(); k++)
            after[k] -= before[k];
        return after;
    };
    mem_cgroup* a = mkdir();
    mem_cgroup* b = mkdir();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    auto* owner = new task_struct{};
    ASSERT_EQ(host::cgroup_attach_tasks({owner}, &a->css), 0);
    mm_struct mm{};
    mm.owner = owner;
    drain_all_stock(a);
    unsigned refs = refcount_read(&a->css.refcnt);

    // The general way for one page: the charge with its delay, then the commit of the page
    // reverse mapped as anonymous (the stock is empty: the counters take a batch).
    page* general = alloc_page(GFP_KERNEL);
    ASSERT_NE(general, nullptr);
    std::vector<long> by_general = moved(a, [&] {
        mem_cgroup* got = nullptr;
        ASSERT_EQ(mem_cgroup_try_charge_delay(general, &mm, GFP_KERNEL, &got, false), 0);
        ASSERT_EQ(got, a);
        general->mapping = reinterpret_cast<void*>(PAGE_MAPPING_ANON);
        mem_cgroup_commit_charge(general, got, false, false);
    });
    EXPECT_EQ(by_general, (std::vector<long>{1, 0, 0, 1, 0, 0, long(MEMCG_CHARGE_BATCH)}));
    mem_cgroup_uncharge(general);
    general->mapping = nullptr;
    __free_page(general);
    drain_all_stock(a);

    const struct {
        const char* name;
        unsigned fault_events;
        long faults;
        long usage;  // the first page charges the counters a batch, the others take the stock
    } cases[] = {
        {"the first page, with its event", 1, 1, long(MEMCG_CHARGE_BATCH)},
        {"a page from the stock, with its event", 1, 1, 0},
        {"a page from the stock, its event counted before", 0, 0, 0},
    };
    std::vector<page*> mine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page* p = alloc_page(GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        long other_faults = events(b, PGFAULT);
        std::vector<long> m = moved(a, [&] { ASSERT_EQ(mem_cgroup_charge_new_anon(p, &mm, GFP_KERNEL, c.fault_events), 0); });
        EXPECT_EQ(page_memcg(p), a);
        EXPECT_EQ(m, (std::vector<long>{1, 0, 0, 1, 0, c.faults, c.usage}));
        EXPECT_EQ(events(b, PGFAULT), other_faults);
        mine.push_back(p);
    }
    EXPECT_EQ(usage(a), MEMCG_CHARGE_BATCH);

    // The undo of a page that was never mapped and the uncharge of a mapped anonymous page
    // move the same counts back.
    std::vector<long> by_undo = moved(a, [&] { mem_cgroup_uncharge_new_anon(mine[0]); });
    EXPECT_EQ(page_memcg(mine[0]), nullptr);
    mine[1]->mapping = reinterpret_cast<void*>(PAGE_MAPPING_ANON);
    std::vector<long> by_uncharge = moved(a, [&] { mem_cgroup_uncharge(mine[1]); });
    mine[1]->mapping = nullptr;
    EXPECT_EQ(by_undo, (std::vector<long>{-1, 0, 0, 0, 1, 0, -1}));
    EXPECT_EQ(by_undo, by_uncharge);
    // A page the charge never reached (the controller's undo of nothing) keeps everything.
    EXPECT_EQ(moved(a, [&] { mem_cgroup_uncharge_new_anon(mine[0]); }), (std::vector<long>(7, 0)));

    // Without an owner: the root group's page, no group's event, and its undo.
    page* spare = alloc_page(GFP_KERNEL);
    ASSERT_NE(spare, nullptr);
    mm_struct orphan{};
    long faults_a = events(a, PGFAULT);
    ASSERT_EQ(mem_cgroup_charge_new_anon(spare, &orphan, GFP_KERNEL, 1), 0);
    EXPECT_EQ(page_memcg(spare), root_mem_cgroup);
    EXPECT_EQ(events(a, PGFAULT), faults_a);
    mem_cgroup_uncharge_new_anon(spare);
    EXPECT_EQ(page_memcg(spare), nullptr);
    __free_page(spare);

    mem_cgroup_uncharge_new_anon(mine[2]);
    for (page* p : mine)
        __free_page(p);
    drain_all_stock(a);
    EXPECT_EQ(usage(a), 0u);
    EXPECT_EQ(refcount_read(&a->css.refcnt), refs);
    host::cgroup_detach_task(owner);
    delete owner;
}

// At its limit the group refuses the fault's charge as it refuses the general one: the page
// is left in no group and nothing is counted to the group.
TEST_F(memcg, a_fault_charge_over_the_limit_fails_with_nothing_charged)
{
    mem_cgroup* a = mkdir();
    ASSERT_NE(a, nullptr);
    ASSERT_GT(write(a, "memory.max", "8K"), 0);
    auto* owner = new task_struct{};
    ASSERT_EQ(host::cgroup_attach_tasks({owner}, &a->css), 0);
    mm_struct mm{};
    mm.owner = owner;
    std::vector<page*> mine;
    for (int i = 0; i < 2; i++) {
        page* p = alloc_page(GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(mem_cgroup_charge_new_anon(p, &mm, GFP_NOWAIT, 1), 0);
        mine.push_back(p);
    }
    page* over = alloc_page(GFP_KERNEL);
    ASSERT_NE(over, nullptr);
    long rss = long(a->vmstats_local.stat[MEMCG_RSS] + a->vmstats_percpu.stat[MEMCG_RSS]);
    EXPECT_EQ(mem_cgroup_charge_new_anon(over, &mm, GFP_NOWAIT, 1), -ENOMEM);
    EXPECT_EQ(page_memcg(over), nullptr);
    EXPECT_EQ(usage(a), 2u);
    EXPECT_EQ(long(a->vmstats_local.stat[MEMCG_RSS] + a->vmstats_percpu.stat[MEMCG_RSS]), rss);
    __free_page(over);
    for (page* p : mine) {
        mem_cgroup_uncharge_new_anon(p);
        __free_page(p);
    }
    EXPECT_EQ(usage(a), 0u);
    host::cgroup_detach_task(owner);
    delete owner;
}

// One drain of the add vector holding runs of pages of several groups and an uncharged page:
// every page joins its own group's lists (the node's own for the uncharged one), and each
// group's list sizes count exactly its pages, so the lists looked up for one group's run are
// never used for the next group's page.
TEST_F(memcg, a_drain_puts_each_page_on_its_own_groups_lists)
{
    mem_cgroup* a = mkdir();
    mem_cgroup* b = mkdir();
    ASSERT_NE(b, nullptr);
    lru_add_drain();
    pgdat* node = &contig_page_data;
    std::vector<page*> queued;
    for (mem_cgroup* m : {a, a, b, static_cast<mem_cgroup*>(nullptr), a, b, b}) {
        page* p;
        if (m) {
            p = charged_page(m, true);
        } else {
            p = alloc_page(GFP_KERNEL);
            ASSERT_NE(p, nullptr);
            p->mapping = reinterpret_cast<void*>(PAGE_MAPPING_ANON);
        }
        lru_cache_add(p);
        queued.push_back(p);
    }
    lru_add_drain();

    auto on_list = [](page* p, list_head* head) {
        for (list_head* e = head->next; e != head; e = e->next)
            if (e == &p->lru)
                return true;
        return false;
    };
    for (size_t i = 0; i < queued.size(); i++) {
        page* p = queued[i];
        ASSERT_TRUE(PageLRU(p)) << "page " << i;
        lruvec* want = page_memcg(p) ? mem_cgroup_lruvec(node, page_memcg(p)) : &node->node_lruvec;
        EXPECT_TRUE(on_list(p, &want->lists[page_lru(p)])) << "page " << i;
    }
    lru_list l = page_lru(queued[0]);
    EXPECT_EQ(mem_cgroup_get_zone_lru_size(mem_cgroup_lruvec(node, a), l, ZONE_NORMAL), 3u);
    EXPECT_EQ(mem_cgroup_get_zone_lru_size(mem_cgroup_lruvec(node, b), l, ZONE_NORMAL), 3u);

    // The last references take the pages off their lists and give the charges back.
    for (page* p : queued) {
        std::erase(pages, p);
        p->mapping = nullptr;
        put_page(p);
    }
    EXPECT_EQ(mem_cgroup_get_zone_lru_size(mem_cgroup_lruvec(node, a), l, ZONE_NORMAL), 0u);
    EXPECT_EQ(mem_cgroup_get_zone_lru_size(mem_cgroup_lruvec(node, b), l, ZONE_NORMAL), 0u);
}

TEST_F(memcg, statistics_fold_into_the_hierarchy_past_the_batch)
{
    mem_cgroup* p = mkdir();
    mem_cgroup* c = mkdir(p);
    ASSERT_NE(c, nullptr);
    unsigned long flags = local_irq_save();
    for (int i = 0; i < 32; i++)
        __mod_memcg_state(c, MEMCG_RSS, 1);
    EXPECT_EQ(memcg_page_state(c, MEMCG_RSS), 0u);
    EXPECT_EQ(memcg_page_state(p, MEMCG_RSS), 0u);
    __mod_memcg_state(c, MEMCG_RSS, 1);
    EXPECT_EQ(memcg_page_state(c, MEMCG_RSS), 33u);
    EXPECT_EQ(memcg_page_state(p, MEMCG_RSS), 33u);
    EXPECT_EQ(memcg_page_state_local(c, MEMCG_RSS), 33u);
    EXPECT_EQ(memcg_page_state_local(p, MEMCG_RSS), 0u);
    __mod_memcg_state(c, MEMCG_RSS, -33);
    EXPECT_EQ(memcg_page_state(p, MEMCG_RSS), 0u);
    local_irq_restore(flags);
}

TEST_F(memcg, a_small_charge_fits_under_the_limit_after_the_batch_does_not)
{
    mem_cgroup* a = mkdir();
    ASSERT_EQ(write(a, "memory.max", std::to_string(40 * PAGE).c_str()), ssize_t(std::to_string(40 * PAGE).size()));
    ASSERT_EQ(try_charge(a, GFP_KERNEL, 35), 0);
    ASSERT_EQ(try_charge(a, GFP_KERNEL, 1), 0);
    EXPECT_EQ(usage(a), 36u);
    unsigned long stocked;
    EXPECT_NE(memcg_stock_cached(&stocked), a);
    EXPECT_EQ(events(a, MEMCG_MAX), 0);
    cancel_charge(a, 36);
}

TEST_F(memcg, over_the_limit_a_charge_reclaims_then_fails_or_is_forced)
{
    mem_cgroup* a = mkdir();
    ASSERT_GT(write(a, "memory.max", "8K"), 0);
    ASSERT_EQ(try_charge(a, GFP_KERNEL, 2), 0);

    struct {
        gfp_t gfp;
        int err;
        long max_events, oom_events;
        unsigned long usage_after;
    } cases[] = {
        // Without reclaim the charge fails at once.
        {GFP_NOWAIT, -ENOMEM, 0, 0, 2},
        // No retries: a reclaim, a drain, a reclaim, and the error.
        {GFP_KERNEL | __GFP_NORETRY, -ENOMEM, 2, 0, 2},
        // Atomic charges are forced past the limit.
        {GFP_ATOMIC, 0, 0, 0, 3},
        // Nothing reclaimable and no task to kill in the group: the OOM step finds no
        // victim and the charge is forced.
        {GFP_KERNEL, 0, 7, 1, 4},
    };
    for (const auto& c : cases) {
        long max0 = events(a, MEMCG_MAX), oom0 = events(a, MEMCG_OOM);
        EXPECT_EQ(try_charge(a, c.gfp, 1), c.err) << std::hex << c.gfp;
        EXPECT_EQ(events(a, MEMCG_MAX) - max0, c.max_events) << std::hex << c.gfp;
        EXPECT_EQ(events(a, MEMCG_OOM) - oom0, c.oom_events) << std::hex << c.gfp;
        EXPECT_EQ(usage(a), c.usage_after) << std::hex << c.gfp;
    }
    EXPECT_EQ(read(a, "memory.events"), "low 0\nhigh 0\nmax 9\noom 1\noom_kill 0\n");
    // A charge of more than 8 pages never takes the OOM step.
    long oom0 = events(a, MEMCG_OOM);
    EXPECT_EQ(try_charge(a, GFP_KERNEL, 9), -ENOMEM);
    EXPECT_EQ(events(a, MEMCG_OOM), oom0);
    cancel_charge(a, usage(a));
}

TEST_F(memcg, child_charges_and_events_reach_the_ancestors)
{
    for (bool on_dfl : {true, false}) {
        use_version(on_dfl);
        mem_cgroup* p = mkdir();
        if (!on_dfl)
            ASSERT_EQ(write(p, "memory.use_hierarchy", "1"), 1);
        mem_cgroup* c = mkdir(p);
        ASSERT_EQ(try_charge(c, GFP_KERNEL, 3), 0);
        EXPECT_EQ(usage(p), MEMCG_CHARGE_BATCH) << on_dfl;
        drain_all_stock(p);
        EXPECT_EQ(usage(p), 3u) << on_dfl;
        ASSERT_GT(write(p, on_dfl ? "memory.max" : "memory.limit_in_bytes", "12K"), 0);
        EXPECT_EQ(try_charge(c, GFP_NOWAIT, 1), -ENOMEM);
        EXPECT_EQ(try_charge(c, GFP_KERNEL | __GFP_NORETRY, 1), -ENOMEM);
        // The event counts in the group whose limit refused, and on the unified hierarchy
        // in its ancestors below the root too; the local count only in the group itself.
        EXPECT_EQ(events(p, MEMCG_MAX), 2) << on_dfl;
        EXPECT_EQ(local_events(p, MEMCG_MAX), 2) << on_dfl;
        EXPECT_EQ(events(c, MEMCG_MAX), 0) << on_dfl;
        memcg_memory_event(c, MEMCG_HIGH);
        EXPECT_EQ(events(p, MEMCG_HIGH), on_dfl ? 1 : 0) << on_dfl;
        EXPECT_EQ(local_events(p, MEMCG_HIGH), 0) << on_dfl;
        EXPECT_EQ(events(root_mem_cgroup, MEMCG_HIGH), 0);
        cancel_charge(c, 3);
        EXPECT_EQ(usage(p), 0u);
        TearDown();
    }
}

TEST_F(memcg, a_child_of_a_flat_first_version_group_charges_alone)
{
    use_version(false);
    mem_cgroup* p = mkdir();
    mem_cgroup* c = mkdir(p);
    EXPECT_TRUE(memory_cgrp_subsys.broken_hierarchy);
    ASSERT_EQ(try_charge(c, GFP_KERNEL, 2), 0);
    EXPECT_EQ(usage(p), 0u);
    EXPECT_EQ(parent_mem_cgroup(c), nullptr);
    // Its walk is itself alone.
    mem_cgroup* first = mem_cgroup_iter(c, nullptr, nullptr);
    EXPECT_EQ(first, c);
    EXPECT_EQ(mem_cgroup_iter(c, first, nullptr), nullptr);
    cancel_charge(c, 2);
}

TEST_F(memcg, the_walk_visits_the_subtree_in_preorder)
{
    mem_cgroup* a = mkdir();
    mem_cgroup* a1 = mkdir(a);
    mem_cgroup* a2 = mkdir(a);
    mem_cgroup* a11 = mkdir(a1);
    std::vector<mem_cgroup*> seen;
    for (mem_cgroup* m = mem_cgroup_iter(a, nullptr, nullptr); m; m = mem_cgroup_iter(a, m, nullptr))
        seen.push_back(m);
    EXPECT_EQ(seen, (std::vector<mem_cgroup*>{a, a1, a11, a2}));
    // Reclaimers that share a position each go on where the last one stopped.
    mem_cgroup_reclaim_cookie cookie = {nullptr, 0, 0};
    mem_cgroup* one = mem_cgroup_iter(a, nullptr, &cookie);
    mem_cgroup_iter_break(a, one);
    mem_cgroup* two = mem_cgroup_iter(a, nullptr, &cookie);
    EXPECT_EQ(one, a);
    EXPECT_EQ(two, a1);
    mem_cgroup_iter_break(a, two);
    // A group released while the shared position points at it is forgotten.
    mem_cgroup_reclaim_iter& slot = a->nodeinfo[0]->iter[0];
    EXPECT_EQ(slot.position, a1);
    memory_cgrp_subsys.css_released(&a1->css);
    EXPECT_EQ(slot.position, nullptr);
}

// Effective protection of two siblings under a parent that is not the reclaim root.
TEST_F(memcg, protection_is_shared_in_proportion_to_protected_usage)
{
    struct {
        unsigned long parent_low, low1, low2, use1, use2;
        unsigned long elow1, elow2;
        mem_cgroup_protection prot1;
    } cases[] = {
        {100, 100, 100, 100, 100, 50, 50, MEMCG_PROT_NONE},
        {200, 100, 100, 100, 100, 100, 100, MEMCG_PROT_LOW},
        {100, 100, 0, 100, 100, 100, 0, MEMCG_PROT_LOW},
        {100, 300, 100, 300, 100, 75, 25, MEMCG_PROT_NONE},
        // Above its own low a child protects nothing and takes no share.
        {100, 50, 100, 60, 100, 50, 100, MEMCG_PROT_NONE},
    };
    for (const auto& c : cases) {
        mem_cgroup* top = mkdir();
        mem_cgroup* p = mkdir(top);
        mem_cgroup* k1 = mkdir(p);
        mem_cgroup* k2 = mkdir(p);
        page_counter_set_low(&p->memory, c.parent_low);
        page_counter_set_low(&k1->memory, c.low1);
        page_counter_set_low(&k2->memory, c.low2);
        ASSERT_EQ(try_charge(k1, GFP_ATOMIC, c.use1), 0);
        ASSERT_EQ(try_charge(k2, GFP_ATOMIC, c.use2), 0);
        drain_all_stock(top);
        (void)mem_cgroup_protected(top, p);
        EXPECT_EQ(mem_cgroup_protected(top, k1), c.prot1) << c.low1;
        (void)mem_cgroup_protected(top, k2);
        EXPECT_EQ(k1->memory.effective_low, c.elow1) << c.parent_low << " " << c.low1;
        EXPECT_EQ(k2->memory.effective_low, c.elow2) << c.parent_low << " " << c.low1;
        cancel_charge(k1, c.use1);
        cancel_charge(k2, c.use2);
        TearDown();
        SetUp();
    }
}

TEST_F(memcg, min_protects_up_to_the_effective_value)
{
    mem_cgroup* a = mkdir();
    page_counter_set_min(&a->memory, 10);
    page_counter_set_low(&a->memory, 12);
    struct {
        unsigned long use;
        mem_cgroup_protection prot;
    } cases[] = {{10, MEMCG_PROT_MIN}, {11, MEMCG_PROT_LOW}, {12, MEMCG_PROT_LOW}, {13, MEMCG_PROT_NONE}};
    unsigned long charged = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(try_charge(a, GFP_ATOMIC, c.use - charged), 0);
        charged = c.use;
        drain_all_stock(a);
        EXPECT_EQ(mem_cgroup_protected(nullptr, a), c.prot) << c.use;
    }
    // The reclaim root itself and an empty group are never protected.
    EXPECT_EQ(mem_cgroup_protected(a, a), MEMCG_PROT_NONE);
    cancel_charge(a, charged);
    EXPECT_EQ(mem_cgroup_protected(nullptr, a), MEMCG_PROT_NONE);
}

TEST_F(memcg, unified_files_read_and_parse_limits)
{
    mem_cgroup* a = mkdir();
    EXPECT_EQ(read(a, "memory.max"), "max\n");
    struct {
        const char* file;
        const char* text;
        ssize_t ret;
        const char* shown;
    } cases[] = {
        {"memory.max", "1G", 2, "1073741824\n"},
        {"memory.max", " max\n", 5, "max\n"},
        {"memory.max", "12k", 3, "12288\n"},
        {"memory.max", "12x", -EINVAL, "12288\n"},
        {"memory.max", "", -EINVAL, "12288\n"},
        // 2^43 bytes: beyond the largest page count of a 32-bit word, no limit there.
        {"memory.max", "8796093022208", 13, sizeof(long) == 4 ? "max\n" : "8796093022208\n"},
        {"memory.high", "100", 3, "0\n"},                  // rounded down to pages
        {"memory.low", "8192", 4, "8192\n"},
        {"memory.min", "-1", -EINVAL, "0\n"},
        {"memory.oom.group", "1", 1, "1\n"},
        {"memory.oom.group", "2", -EINVAL, "1\n"},
        {"memory.oom.group", "0x0", 3, "0\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write(a, c.file, c.text), c.ret) << c.file << " " << c.text;
        EXPECT_EQ(read(a, c.file), c.shown) << c.file << " " << c.text;
    }
    ASSERT_EQ(try_charge(a, GFP_KERNEL, 3), 0);
    EXPECT_EQ(read(a, "memory.current"), std::to_string(32 * PAGE) + "\n");
    drain_all_stock(a);
    EXPECT_EQ(read(a, "memory.current"), std::to_string(3 * PAGE) + "\n");
    cancel_charge(a, 3);
    EXPECT_FALSE(has_file(a, "memory.swap.max"));
    EXPECT_FALSE(has_file(a, "memory.limit_in_bytes"));
}

TEST_F(memcg, stat_text_follows_anonymous_and_file_pages)
{
    mem_cgroup* a = mkdir();
    for (int i = 0; i < 40; i++)
        (void)charged_page(a, true);
    for (int i = 0; i < 34; i++)
        (void)charged_page(a, false);
    // 33 of each are folded in (the 33rd update passes the batch); the rest are pending.
    std::string stat = read(a, "memory.stat");
    EXPECT_EQ(stat.rfind("anon 135168\nfile 135168\nkernel_stack 0\n", 0), 0u) << stat;
    EXPECT_NE(stat.find("\npglazyfreed 0\n"), std::string::npos);
}

// No limit as the 32-bit target shows it: 0x7fffffff pages.
const std::string no_limit = sizeof(long) == 4 ? "8796093018112" : std::to_string(u64(PAGE_COUNTER_MAX) << 12);

TEST_F(memcg, first_version_files)
{
    use_version(false);
    mem_cgroup* a = mkdir();
    EXPECT_EQ(read(a, "memory.limit_in_bytes"), no_limit + "\n");
    EXPECT_EQ(write(a, "memory.limit_in_bytes", "64K"), 3);
    EXPECT_EQ(read(a, "memory.limit_in_bytes"), "65536\n");
    EXPECT_EQ(write(a, "memory.limit_in_bytes", "-1"), 2);
    EXPECT_EQ(read(a, "memory.limit_in_bytes"), no_limit + "\n");
    EXPECT_EQ(write(root_mem_cgroup, "memory.limit_in_bytes", "64K"), -EINVAL);
    EXPECT_EQ(write(a, "memory.soft_limit_in_bytes", "8K"), 2);
    EXPECT_EQ(read(a, "memory.soft_limit_in_bytes"), "8192\n");

    // A refused charge counts in failcnt; any write resets it.
    ASSERT_EQ(write(a, "memory.limit_in_bytes", "4K"), 2);
    ASSERT_EQ(try_charge(a, GFP_KERNEL, 1), 0);
    EXPECT_EQ(try_charge(a, GFP_NOWAIT, 1), -ENOMEM);
    EXPECT_EQ(read(a, "memory.failcnt"), "3\n");  // the first batch, then the second and its page
    EXPECT_EQ(write(a, "memory.failcnt", "x"), 1);
    EXPECT_EQ(read(a, "memory.failcnt"), "0\n");
    EXPECT_EQ(read(a, "memory.max_usage_in_bytes"), "4096\n");
    // Below the usage with nothing to reclaim: busy, and the old limit stays.
    EXPECT_EQ(write(a, "memory.limit_in_bytes", "0"), -EBUSY);
    EXPECT_EQ(read(a, "memory.limit_in_bytes"), "4096\n");
    cancel_charge(a, 1);

    EXPECT_EQ(read(a, "memory.oom_control"), "oom_kill_disable 0\nunder_oom 0\noom_kill 0\n");
    EXPECT_EQ(write(a, "memory.oom_control", "2"), -EINVAL);
    EXPECT_EQ(write(root_mem_cgroup, "memory.oom_control", "1"), -EINVAL);
    EXPECT_EQ(write(a, "memory.swappiness", "101"), -EINVAL);
    EXPECT_EQ(write(a, "memory.swappiness", "30"), 2);
    EXPECT_EQ(read(a, "memory.swappiness"), "30\n");
    EXPECT_EQ(write(a, "memory.move_charge_at_immigrate", "4"), -EINVAL);
    EXPECT_FALSE(has_file(a, "memory.memsw.limit_in_bytes"));
    EXPECT_FALSE(has_file(a, "memory.current"));
    std::string stat = read(a, "memory.stat");
    EXPECT_EQ(stat.rfind("cache 0\nrss 0\nrss_huge 0\nshmem 0\n", 0), 0u) << stat;
    EXPECT_NE(stat.find("\nhierarchical_memory_limit 4096\n"), std::string::npos) << stat;
}

TEST_F(memcg, groups_over_their_soft_limit_are_found_largest_excess_first)
{
    use_version(false);
    mem_cgroup* a = mkdir();
    mem_cgroup* b = mkdir();
    ASSERT_EQ(write(a, "memory.soft_limit_in_bytes", "8K"), 2);
    ASSERT_EQ(write(b, "memory.soft_limit_in_bytes", "4K"), 2);
    ASSERT_EQ(try_charge(a, GFP_ATOMIC, 5), 0);  // 3 pages over
    drain_all_stock(a);
    ASSERT_EQ(try_charge(b, GFP_ATOMIC, 9), 0);  // 8 pages over
    drain_all_stock(b);
    // The tree is brought up to date every 1024 charged or uncharged pages.
    auto tick = [](mem_cgroup* m, unsigned long pages) {
        unsigned long flags = local_irq_save();
        m->vmstats_percpu.nr_page_events += pages;
        memcg_check_events(m, nullptr);
        local_irq_restore(flags);
    };
    // The first check of a group is due at once; later ones after 1024 pages.
    tick(a, 1);
    tick(b, 1);
    EXPECT_TRUE(a->nodeinfo[0]->on_tree);
    EXPECT_EQ(a->nodeinfo[0]->usage_in_excess, 3u);
    ASSERT_EQ(try_charge(a, GFP_ATOMIC, 2), 0);
    drain_all_stock(a);
    tick(a, 1000);
    EXPECT_EQ(a->nodeinfo[0]->usage_in_excess, 3u);
    // Past the 1024, the tree waits for the next threshold check (every 128).
    tick(a, 24);
    EXPECT_EQ(a->nodeinfo[0]->usage_in_excess, 3u);
    tick(a, 128);
    EXPECT_EQ(a->nodeinfo[0]->usage_in_excess, 5u);
    // An order-1 request never reclaims by soft limit.
    unsigned long scanned = 0;
    EXPECT_EQ(mem_cgroup_soft_limit_reclaim(nullptr, 1, GFP_KERNEL, &scanned), 0u);
    mem_cgroup_per_node* first = mem_cgroup_largest_soft_limit_node();
    mem_cgroup_per_node* second = mem_cgroup_largest_soft_limit_node();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->memcg, b);
    EXPECT_EQ(second->memcg, a);
    EXPECT_FALSE(first->on_tree);
    EXPECT_EQ(mem_cgroup_largest_soft_limit_node(), nullptr);
    mem_cgroup_put(first->memcg);
    mem_cgroup_put(second->memcg);
    // Back in the tree at the next update, unless back under the soft limit.
    cancel_charge(b, 9);
    tick(a, 1024);
    tick(b, 1024);
    EXPECT_TRUE(a->nodeinfo[0]->on_tree);
    EXPECT_FALSE(b->nodeinfo[0]->on_tree);
    cancel_charge(a, 2);
    cancel_charge(a, 5);
}

TEST_F(memcg, use_hierarchy_changes_only_while_it_may)
{
    use_version(false);
    mem_cgroup* a = mkdir();
    EXPECT_EQ(write(a, "memory.use_hierarchy", "0"), 1);  // the current value always goes
    EXPECT_EQ(write(a, "memory.use_hierarchy", "2"), -EINVAL);
    mem_cgroup* c = mkdir(a);
    EXPECT_EQ(write(a, "memory.use_hierarchy", "1"), -EBUSY);
    host::cgroup_rmdir(made.back());
    made.pop_back();
    ASSERT_EQ(write(a, "memory.use_hierarchy", "1"), 1);
    c = mkdir(a);
    EXPECT_EQ(read(c, "memory.use_hierarchy"), "1\n");
    EXPECT_EQ(write(c, "memory.use_hierarchy", "0"), -EINVAL);
}

TEST_F(memcg, a_charge_above_high_is_reclaimed_on_the_way_back_to_user_space)
{
    mem_cgroup* a = mkdir();
    ASSERT_GT(write(a, "memory.high", "8K"), 0);
    current->memcg_nr_pages_over_high = 0;
    ASSERT_EQ(try_charge(a, GFP_KERNEL, 3), 0);
    EXPECT_EQ(current->memcg_nr_pages_over_high, MEMCG_CHARGE_BATCH);
    EXPECT_TRUE(current->thread_flags & _TIF_NOTIFY_RESUME);
    // The return to user space reclaims the task's own group.
    mm_struct mm{};
    mm.owner = current;
    ASSERT_EQ(host::cgroup_attach_tasks({current}, &a->css), 0);
    mm_struct* saved = current->mm;
    current->mm = &mm;
    mem_cgroup_handle_over_high();
    current->mm = saved;
    host::cgroup_detach_task(current);
    EXPECT_EQ(events(a, MEMCG_HIGH), 1);
    EXPECT_EQ(current->memcg_nr_pages_over_high, 0u);
    __atomic_fetch_and(&current->thread_flags, ~_TIF_NOTIFY_RESUME, __ATOMIC_SEQ_CST);
    drain_all_stock(a);
    cancel_charge(a, 3);
}

// A page's shadow keeps the group it was evicted from: the refault is measured on that group's
// clock and counted there, whichever group the page comes back to; a shadow of a group
// removed since activates nothing.
TEST_F(memcg, a_refault_is_measured_against_the_group_the_page_left)
{
    mem_cgroup* a = mkdir();
    mem_cgroup* b = mkdir();
    mem_cgroup* gone = mkdir();
    ASSERT_NE(gone, nullptr);
    pgdat* node = &contig_page_data;
    lruvec* la = mem_cgroup_lruvec(node, a);
    lruvec* lb = mem_cgroup_lruvec(node, b);
    auto evict = [&](mem_cgroup* m) {
        page* p = charged_page(m, false);
        __SetPageLocked(p);
        set_page_count(p, 0);
        void* shadow = workingset_eviction(p);
        __ClearPageLocked(p);
        set_page_count(p, 1);
        return shadow;
    };
    int age_a = atomic_read(&la->inactive_age), age_b = atomic_read(&lb->inactive_age);
    void* from_a = evict(a);
    EXPECT_EQ(atomic_read(&la->inactive_age), age_a + 1) << "the clock of the page's own group";
    EXPECT_EQ(atomic_read(&lb->inactive_age), age_b);
    EXPECT_EQ(workingset_unpack_shadow(from_a).memcgid, unsigned(mem_cgroup_id(a)));
    void* from_gone = evict(gone);
    EXPECT_EQ(workingset_unpack_shadow(from_gone).memcgid, unsigned(mem_cgroup_id(gone)));
    page* last = pages.back();
    mem_cgroup_uncharge(last);
    std::erase(pages, last);
    __free_page(last);
    host::cgroup_rmdir(&gone->css);
    std::erase(made, &gone->css);
    workqueue_host_run_pending();

    unsigned long refaults_a = lruvec_page_state_local(la, WORKINGSET_REFAULT);
    unsigned long refaults_b = lruvec_page_state_local(lb, WORKINGSET_REFAULT);
    page* back = charged_page(b, false);
    workingset_refault(back, from_a);
    EXPECT_EQ(lruvec_page_state_local(la, WORKINGSET_REFAULT), refaults_a + 1);
    EXPECT_EQ(lruvec_page_state_local(lb, WORKINGSET_REFAULT), refaults_b);
    EXPECT_TRUE(PageActive(back)) << "no farther from a's clock than a's active list is long";
    EXPECT_EQ(atomic_read(&la->inactive_age), age_a + 2);

    page* orphan = charged_page(b, false);
    workingset_refault(orphan, from_gone);
    EXPECT_FALSE(PageActive(orphan));
    EXPECT_EQ(lruvec_page_state_local(lb, WORKINGSET_REFAULT), refaults_b);
    ClearPageActive(back);
}

}  // namespace
}  // namespace varnu
