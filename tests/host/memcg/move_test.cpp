// Moving charges with a migrating process on the first version: a process whose address space
// maps anonymous and file pages charged to its group moves into a group that asks for its
// charges; what moves depends on the destination's move_charge_at_immigrate, on whether the
// mover owns its address space, and on the room the destination has.
#include "memcg_fixture.h"

#include <cstring>

#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <host_file_record.h>
#include <host_mm_fixture.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_unmap.h>
#include <varnu/pagemap.h>
#include <varnu/rcupdate.h>
#include <varnu/rmap.h>
#include <varnu/swap.h>

namespace varnu {
namespace {

constexpr unsigned long BASE = 0x10000000;
constexpr unsigned long FILE_BASE = 0x20000000;
constexpr unsigned long RW_PRIVATE = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

struct memcg_move : memcg {
    mm_struct mm = {};
    task_struct* owner = nullptr;
    mem_cgroup* from = nullptr;
    mem_cgroup* to = nullptr;
    host::held_file file;

    void SetUp() override
    {
        memcg::SetUp();
        use_version(false);
        host::mm_boot();
        pagecache_init();
        ASSERT_TRUE(host::mm_record_init(mm));
        atomic_set(&mm.mm_users, 1);
        owner = new task_struct{};
        owner->mm = &mm;
        mm.owner = owner;
        from = mkdir();
        to = mkdir();
        ASSERT_NE(to, nullptr);
        ASSERT_EQ(host::cgroup_attach_tasks({owner}, &from->css), 0);
        vm_area_struct* v = vma_alloc_for_mm(&mm);
        v->vm_start = BASE;
        v->vm_end = BASE + 256 * 4096;
        v->vm_flags = RW_PRIVATE;
        v->vm_pgoff = BASE >> 12;
        v->vm_page_prot = vm_get_page_prot(RW_PRIVATE);
        ASSERT_EQ(insert_vm_struct(&mm, v), 0);
        vm_area_struct* fv = vma_alloc_for_mm(&mm);
        fv->vm_start = FILE_BASE;
        fv->vm_end = FILE_BASE + 64 * 4096;
        fv->vm_flags = VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE;
        fv->vm_file = &file;
        fv->vm_page_prot = vm_get_page_prot(fv->vm_flags);
        ASSERT_EQ(insert_vm_struct(&mm, fv), 0);
    }

    void TearDown() override
    {
        lru_add_drain();
        host::mm_record_exit(mm);
        lru_add_drain();
        truncate_inode_pages_final(file.f_mapping);
        xa_destroy(&file.f_mapping->i_pages);
        rcu_barrier();
        host::cgroup_detach_task(owner);
        delete owner;
        memcg::TearDown();
    }

    // `n` anonymous pages mapped from BASE as a fault maps them, charged to `from`.
    void fault_in(unsigned n)
    {
        vm_area_struct* v = find_vma(&mm, BASE);
        ASSERT_EQ(anon_vma_prepare(v), 0);
        for (unsigned i = 0; i < n; i++) {
            unsigned long addr = BASE + i * 4096UL;
            page* p = alloc_page(GFP_KERNEL);
            ASSERT_NE(p, nullptr);
            pmd_t* pmd = pgd_offset(&mm, addr);
            ASSERT_FALSE(pmd_none(*pmd) && __pte_alloc(&mm, pmd));
            ASSERT_EQ(try_charge(from, GFP_KERNEL, 1), 0);
            page_add_new_anon_rmap(p, v, addr, false);
            mem_cgroup_commit_charge(p, from, false, false);
            lru_cache_add_active_or_unevictable(p, v);
            inc_mm_counter(&mm, MM_ANONPAGES);
            set_pte_at(&mm, addr, pte_offset_kernel(pmd, addr), mk_pte(p, PAGE_SHARED | PTE_DIRTY));
        }
        lru_add_drain();
        drain_all_stock(from);
    }

    // `n` page-cache pages of the file that its region maps from FILE_BASE, added to the cache
    // by a task of `from`.
    void map_file(unsigned n)
    {
        mm_struct* saved = current->mm;
        current->mm = &mm;
        for (unsigned i = 0; i < n; i++) {
            unsigned long addr = FILE_BASE + i * 4096UL;
            page* p = alloc_page(GFP_KERNEL);
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(add_to_page_cache_lru(p, file.f_mapping, i, GFP_KERNEL), 0);
            SetPageUptodate(p);
            unlock_page(p);
            pmd_t* pmd = pgd_offset(&mm, addr);
            ASSERT_FALSE(pmd_none(*pmd) && __pte_alloc(&mm, pmd));
            page_add_file_rmap(p, false);
            inc_mm_counter(&mm, MM_FILEPAGES);
            set_pte_at(&mm, addr, pte_offset_kernel(pmd, addr), mk_pte(p, PAGE_SHARED));
        }
        current->mm = saved;
        lru_add_drain();
        drain_all_stock(from);
    }

    // The migration as the core runs it: can_attach, then post_attach once it went through.
    int migrate(task_struct* t, mem_cgroup* dst) { return migrate_all({t}, dst); }
    int migrate_all(const std::vector<task_struct*>& tasks, mem_cgroup* dst)
    {
        int err = host::cgroup_attach_tasks(tasks, &dst->css);
        if (!err && memory_cgrp_subsys.post_attach)
            memory_cgrp_subsys.post_attach();
        else if (err && memory_cgrp_subsys.cancel_attach)
            memory_cgrp_subsys.cancel_attach(nullptr);
        unsigned long stocked;
        if (mem_cgroup* cached = memcg_stock_cached(&stocked))
            drain_all_stock(cached);
        return err;
    }

    page* page_at(unsigned i)
    {
        return pte_page(*pte_offset_kernel(pgd_offset(&mm, BASE + i * 4096UL), BASE + i * 4096UL));
    }
};

TEST_F(memcg_move, anonymous_charges_follow_the_process_when_asked)
{
    fault_in(100);
    ASSERT_EQ(usage(from), 100u);
    ASSERT_EQ(write(to, "memory.move_charge_at_immigrate", "1"), 1);
    ASSERT_EQ(migrate(owner, to), 0);
    EXPECT_EQ(usage(from), 0u);
    EXPECT_EQ(usage(to), 100u);
    EXPECT_EQ(page_memcg(page_at(0)), to);
    EXPECT_EQ(page_memcg(page_at(99)), to);
    EXPECT_EQ(to->vmstats_percpu.stat[MEMCG_RSS] + atomic_read(&to->vmstats[MEMCG_RSS]), 100);
    EXPECT_EQ(from->vmstats_percpu.stat[MEMCG_RSS] + atomic_read(&from->vmstats[MEMCG_RSS]), 0);
}

TEST_F(memcg_move, the_setting_chooses_anonymous_or_mapped_file_pages)
{
    fault_in(10);
    map_file(6);
    ASSERT_EQ(usage(from), 16u);
    struct step {
        const char* setting;
        unsigned long from, to;
    };
    // Each row moves the process from `from` to `to` and back, so every row starts alike.
    const step steps[] = {{"2", 10, 6}, {"1", 6, 10}, {"3", 0, 16}};
    for (const step& s : steps) {
        ASSERT_EQ(write(to, "memory.move_charge_at_immigrate", s.setting), 1);
        ASSERT_EQ(migrate(owner, to), 0);
        EXPECT_EQ(usage(from), s.from) << s.setting;
        EXPECT_EQ(usage(to), s.to) << s.setting;
        EXPECT_EQ(page_memcg(page_at(0)), s.to == 6 ? from : to) << s.setting;
        ASSERT_EQ(write(from, "memory.move_charge_at_immigrate", "3"), 1);
        ASSERT_EQ(migrate(owner, from), 0);
        ASSERT_EQ(usage(from), 16u);
        ASSERT_EQ(usage(to), 0u);
    }
}

// A file page's first mapping and its last unmapping count in NR_FILE_MAPPED, which a move
// reads; while a move runs from the page's group they take the group's move lock and give it
// back with interrupts as they were, and with no move running they leave it alone.
TEST_F(memcg_move, file_maps_during_a_move_give_the_group_lock_back)
{
    mm_struct* saved = current->mm;
    current->mm = &mm;
    page* p = alloc_page(GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(add_to_page_cache_lru(p, file.f_mapping, 0, GFP_KERNEL), 0);
    current->mm = saved;
    SetPageUptodate(p);
    unlock_page(p);
    ASSERT_EQ(page_memcg(p), from);
    const unsigned long mapped = global_node_page_state(NR_FILE_MAPPED);
    for (bool moving : {false, true, false}) {
        SCOPED_TRACE(moving);
        if (moving)
            atomic_inc(&from->moving_account);
        page_add_file_rmap(p, false);
        EXPECT_EQ(global_node_page_state(NR_FILE_MAPPED), mapped + 1);
        page_add_file_rmap(p, false);
        EXPECT_EQ(page_mapcount(p), 2);
        page_remove_rmap(p, false);
        EXPECT_EQ(global_node_page_state(NR_FILE_MAPPED), mapped + 1);
        page_remove_rmap(p, false);
        EXPECT_EQ(global_node_page_state(NR_FILE_MAPPED), mapped);
        EXPECT_FALSE(page_mapped(p));
        EXPECT_EQ(from->move_lock_task, nullptr);
        EXPECT_FALSE(irqs_disabled());
        EXPECT_TRUE(spin_trylock(&from->move_lock)) << "the move lock was left held";
        spin_unlock(&from->move_lock);
        if (moving)
            atomic_dec(&from->moving_account);
    }
    put_page(p);
}

// What a group's statistics count of its mapped file pages (its per-processor delta with what
// was folded: memory.stat reads the folded part).
long mapped_file(mem_cgroup* m)
{
    return m->vmstats_percpu.stat[NR_FILE_MAPPED] + atomic_read(&m->vmstats[NR_FILE_MAPPED]);
}

// A charged file page's first mapping counts in its group as well as on the node, its last
// unmapping takes it away again, and a move of the charge carries the count to the new group;
// with more pages than one batch the folded count reaches the group's memory.stat.
TEST_F(memcg_move, mapped_file_pages_count_in_their_group_and_move_with_the_charge)
{
    const unsigned long node_before = global_node_page_state(NR_FILE_MAPPED);
    map_file(40);
    EXPECT_EQ(mapped_file(from), 40);
    EXPECT_EQ(mapped_file(to), 0);
    EXPECT_EQ(global_node_page_state(NR_FILE_MAPPED), node_before + 40);
    EXPECT_NE(read(from, "memory.stat").find("\nmapped_file " + std::to_string(
                  atomic_read(&from->vmstats[NR_FILE_MAPPED]) * 4096) + "\n"), std::string::npos);
    EXPECT_GT(atomic_read(&from->vmstats[NR_FILE_MAPPED]), 0);
    ASSERT_EQ(write(to, "memory.move_charge_at_immigrate", "2"), 1);
    ASSERT_EQ(migrate(owner, to), 0);
    EXPECT_EQ(mapped_file(from), 0);
    EXPECT_EQ(mapped_file(to), 40);
    EXPECT_EQ(global_node_page_state(NR_FILE_MAPPED), node_before + 40);
    // The last unmapping of each page takes it from the group that now holds it.
    page* p = pte_page(*pte_offset_kernel(pgd_offset(&mm, FILE_BASE), FILE_BASE));
    page_remove_rmap(p, false);
    EXPECT_EQ(mapped_file(to), 39);
    EXPECT_EQ(global_node_page_state(NR_FILE_MAPPED), node_before + 39);
    page_add_file_rmap(p, false);
    EXPECT_EQ(mapped_file(to), 40);
}

TEST_F(memcg_move, a_whole_process_moves_with_its_threads)
{
    fault_in(8);
    task_struct thread{};
    thread.exit_signal = -1;  // not the group's leader
    thread.mm = &mm;
    ASSERT_EQ(host::cgroup_attach_tasks({&thread}, &from->css), 0);
    ASSERT_EQ(write(to, "memory.move_charge_at_immigrate", "1"), 1);
    // The thread alone moves nothing; with its leader the process's charges move.
    ASSERT_EQ(migrate(&thread, to), 0);
    EXPECT_EQ(usage(to), 0u);
    ASSERT_EQ(host::cgroup_attach_tasks({&thread}, &from->css), 0);
    ASSERT_EQ(migrate_all({&thread, owner}, to), 0);
    EXPECT_EQ(usage(from), 0u);
    EXPECT_EQ(usage(to), 8u);
    host::cgroup_detach_task(&thread);
}

TEST_F(memcg_move, nothing_moves_unless_the_setting_and_the_owner_say_so)
{
    fault_in(10);
    struct setup {
        const char* setting;
        bool owns;
        bool dfl;
    };
    const setup cases[] = {
        {"0", true, false},  // the destination does not ask
        {"2", true, false},  // file pages only: the anonymous ones stay
        {"1", false, false}, // the mover does not own the address space
        {"1", true, true},   // the unified hierarchy never moves charges
    };
    for (const setup& c : cases) {
        ASSERT_EQ(write(to, "memory.move_charge_at_immigrate", c.setting), 1);
        task_struct other{};
        other.mm = &mm;
        task_struct* mover = c.owns ? owner : &other;
        ASSERT_EQ(host::cgroup_attach_tasks({mover}, &from->css), 0);
        if (c.dfl)
            use_version(true);
        EXPECT_EQ(migrate(mover, to), 0);
        use_version(false);
        EXPECT_EQ(usage(from), 10u) << c.setting << " owner " << c.owns << " dfl " << c.dfl;
        EXPECT_EQ(usage(to), 0u);
        EXPECT_EQ(page_memcg(page_at(3)), from);
        if (!c.owns)
            host::cgroup_detach_task(&other);
    }
}

TEST_F(memcg_move, a_destination_without_room_refuses_the_migration)
{
    fault_in(20);
    ASSERT_EQ(write(to, "memory.move_charge_at_immigrate", "1"), 1);
    ASSERT_EQ(page_counter_set_max(&to->memory, 5), 0);
    EXPECT_EQ(migrate(owner, to), -ENOMEM);
    EXPECT_EQ(usage(from), 20u);
    EXPECT_EQ(usage(to), 0u) << "the precharge went back";
    EXPECT_EQ(page_memcg(page_at(0)), from);
}

}  // namespace
}  // namespace varnu
