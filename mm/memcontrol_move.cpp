// Moving charges with a migrating process (first version only). When a process that owns its
// address space moves into a group whose move_charge_at_immigrate asks for it, the charges of
// the pages it maps (bit 0: anonymous pages and their swap slots, bit 1: mapped file pages)
// move from the old group to the new one. can_attach counts what could move and charges the
// destination that much in advance; post_attach walks the page tables again and hands each
// page still charged to the old group over to the new one. Best effort: a page that cannot be
// isolated, or has left the old group meanwhile, stays where it is.
#include <asm/pgtable.h>
#include <varnu/address_space.h>
#include <varnu/backing-dev.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_unmap.h>
#include <varnu/pagemap.h>
#include <varnu/pagewalk.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/swap.h>
#include <varnu/swap_cgroup.h>
#include <varnu/swapops.h>
#include <varnu/vmscan.h>
#include <varnu/wait.h>

#include "memcontrol_internal.h"

namespace varnu {

namespace {

constexpr unsigned long MOVE_ANON = 0x1;
constexpr unsigned long MOVE_FILE = 0x2;

// The one move in progress.
struct charge_move {
    spinlock lock;  // from, to, mm
    mm_struct* mm;
    mem_cgroup* from;
    mem_cgroup* to;
    unsigned long flags;
    unsigned long precharge;
    unsigned long moved_charge;
    unsigned long moved_swap;
    task_struct* moving_task;
};

charge_move mc;
constinit wait_queue_head mc_waitq = wait_queue_head_init(mc_waitq);

enum mc_target_type { MC_TARGET_NONE, MC_TARGET_PAGE, MC_TARGET_SWAP };

struct mc_target {
    page* pg;
    swap_entry ent;
};

bool get_page_unless_zero(page* p) { return atomic_inc_not_zero(&compound_head(p)->_refcount); }

page* mc_handle_present_pte(vm_area_struct* vma, unsigned long addr, pte_t ptent)
{
    page* p = vm_normal_page(vma, addr, ptent);
    if (!p || !page_mapped(p))
        return nullptr;
    if (PageAnon(p) ? !(mc.flags & MOVE_ANON) : !(mc.flags & MOVE_FILE))
        return nullptr;
    return get_page_unless_zero(p) ? p : nullptr;
}

page* mc_handle_swap_pte(pte_t ptent, swap_entry* entry)
{
    if (!(mc.flags & MOVE_ANON) || !is_swap_area_pte(ptent))
        return nullptr;
    swap_entry ent = pte_to_swp_entry(ptent);
    page* p = find_get_page(swap_address_space(ent), u32(swp_offset(ent)));
    if (do_memsw_account())
        *entry = ent;
    return p;
}

page* mc_handle_file_pte(vm_area_struct* vma, unsigned long addr)
{
    if (!vma->vm_file || !(mc.flags & MOVE_FILE))
        return nullptr;
    address_space* mapping = vma->vm_file->f_mapping;
    u32 index = u32(((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff);
    // A shmem slot holding a swap entry is not looked at: its page is out of memory anyway.
    return find_get_page(mapping, index);
}

mc_target_type get_mctgt_type(vm_area_struct* vma, unsigned long addr, pte_t ptent, mc_target* target)
{
    page* p = nullptr;
    swap_entry ent = 0;
    if (pte_present(ptent))
        p = mc_handle_present_pte(vma, addr, ptent);
    else if (is_swap_pte(ptent))
        p = mc_handle_swap_pte(ptent, &ent);
    else if (pte_none(ptent))
        p = mc_handle_file_pte(vma, addr);
    if (!p && !ent)
        return MC_TARGET_NONE;
    mc_target_type ret = MC_TARGET_NONE;
    if (p) {
        if (page_memcg(p) == mc.from) {
            ret = MC_TARGET_PAGE;
            if (target)
                target->pg = p;
        }
        if (!ret || !target)
            put_page(p);
    }
    if (ent && !ret && lookup_swap_cgroup_id(ent) == mem_cgroup_id(mc.from)) {
        ret = MC_TARGET_SWAP;
        if (target)
            target->ent = ent;
    }
    return ret;
}

int count_precharge_pte_range(pgd_t* pmd, unsigned long addr, unsigned long end, mm_walk* walk)
{
    vm_area_struct* vma = walk->vma;
    spinlock* ptl;
    pte_t* first = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
    pte_t* pte = first;
    for (; addr != end; pte++, addr += PAGE_SIZE)
        if (get_mctgt_type(vma, addr, *pte, nullptr))
            mc.precharge++;
    pte_unmap_unlock(first, ptl);
    (void)cond_resched();
    return 0;
}

const mm_walk_ops precharge_walk_ops = {.pmd_entry = count_precharge_pte_range};

unsigned long mem_cgroup_count_precharge(mm_struct* mm)
{
    down_read(&mm->mmap_sem);
    (void)walk_page_range(mm, 0, mm->highest_vm_end, &precharge_walk_ops, nullptr);
    up_read(&mm->mmap_sem);
    unsigned long precharge = mc.precharge;
    mc.precharge = 0;
    return precharge;
}

int mem_cgroup_do_precharge(unsigned long count)
{
    // All at once without direct reclaim first; then page by page, reclaiming.
    if (!try_charge(mc.to, GFP_KERNEL & ~__GFP_DIRECT_RECLAIM, count)) {
        mc.precharge += count;
        return 0;
    }
    while (count--) {
        if (int ret = try_charge(mc.to, GFP_KERNEL | __GFP_NORETRY, 1))
            return ret;
        mc.precharge++;
        (void)cond_resched();
    }
    return 0;
}

// Gives back what the move has not used and wakes those waiting for it.
void __mem_cgroup_clear_mc()
{
    mem_cgroup* from = mc.from;
    mem_cgroup* to = mc.to;
    if (mc.precharge) {
        cancel_charge(to, mc.precharge);
        mc.precharge = 0;
    }
    // The moved pages' charge is held by the destination's precharge now.
    if (mc.moved_charge) {
        cancel_charge(from, mc.moved_charge);
        mc.moved_charge = 0;
    }
    if (mc.moved_swap) {
        if (!mem_cgroup_is_root(from))
            page_counter_uncharge(&from->memsw, mc.moved_swap);
        mem_cgroup_id_put_many(from, unsigned(mc.moved_swap));
        // A slot needs only memsw: the memory charge the precharge took goes back.
        if (!mem_cgroup_is_root(to))
            page_counter_uncharge(&to->memory, mc.moved_swap);
        css_put_many(&to->css, mc.moved_swap);
        mc.moved_swap = 0;
    }
    memcg_oom_recover(from);
    memcg_oom_recover(to);
    wake_up_all(&mc_waitq);
}

void mem_cgroup_clear_mc()
{
    mm_struct* mm = mc.mm;
    mc.moving_task = nullptr;
    __mem_cgroup_clear_mc();
    spin_lock(&mc.lock);
    mc.from = nullptr;
    mc.to = nullptr;
    mc.mm = nullptr;
    spin_unlock(&mc.lock);
    mmput(mm);
}

int mem_cgroup_precharge_mc(mm_struct* mm)
{
    unsigned long precharge = mem_cgroup_count_precharge(mm);
    mc.moving_task = current;
    return mem_cgroup_do_precharge(precharge);
}

void move_page_state(mem_cgroup* from, mem_cgroup* to, node_stat_item item)
{
    pgdat* node = NODE_DATA(0);
    __mod_lruvec_state(mem_cgroup_lruvec(node, from), item, -1);
    __mod_lruvec_state(mem_cgroup_lruvec(node, to), item, 1);
}

int mem_cgroup_move_account(page* p, mem_cgroup* from, mem_cgroup* to)
{
    if (!trylock_page(p))
        return -EBUSY;
    int ret = -EINVAL;
    if (page_memcg(p) == from) {
        bool anon = PageAnon(p);
        unsigned long flags = spin_lock_irqsave(&from->move_lock);
        // A mapped file page counts in its group's statistics, not in the group's lists on the
        // node (the reverse map keeps it so), and the node's count stays as it is.
        if (!anon && page_mapped(p)) {
            __mod_memcg_state(from, NR_FILE_MAPPED, -1);
            __mod_memcg_state(to, NR_FILE_MAPPED, 1);
        }
        if (!anon && PageDirty(p) && p->mapping &&
            mapping_cap_account_dirty(static_cast<address_space*>(p->mapping)))
            move_page_state(from, to, NR_FILE_DIRTY);
        if (PageWriteback(p))
            move_page_state(from, to, NR_WRITEBACK);
        p->mem_cgroup = to;
        spin_unlock_irqrestore(&from->move_lock, flags);
        local_irq_disable();
        mem_cgroup_charge_statistics(to, p, false, 1);
        memcg_check_events(to, p);
        mem_cgroup_charge_statistics(from, p, false, -1);
        memcg_check_events(from, p);
        local_irq_enable();
        ret = 0;
    }
    unlock_page(p);
    return ret;
}

int move_charge_pte_range(pgd_t* pmd, unsigned long addr, unsigned long end, mm_walk* walk)
{
    vm_area_struct* vma = walk->vma;
retry:
    spinlock* ptl;
    pte_t* first = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
    pte_t* pte = first;
    for (; addr != end; addr += PAGE_SIZE, pte++) {
        if (!mc.precharge)
            break;
        mc_target target = {};
        switch (get_mctgt_type(vma, addr, *pte, &target)) {
        case MC_TARGET_PAGE: {
            page* p = target.pg;
            if (!isolate_lru_page(p)) {
                if (!mem_cgroup_move_account(p, mc.from, mc.to)) {
                    mc.precharge--;
                    mc.moved_charge++;
                }
                putback_lru_page(p);
            }
            put_page(p);
            break;
        }
        case MC_TARGET_SWAP:
            if (swap_cgroup_cmpxchg(target.ent, mem_cgroup_id(mc.from), mem_cgroup_id(mc.to))) {
                irq_save_guard g;
                __mod_memcg_state(mc.from, MEMCG_SWAP, -1);
                __mod_memcg_state(mc.to, MEMCG_SWAP, 1);
                mc.precharge--;
                mem_cgroup_id_get_many(mc.to, 1);
                mc.moved_swap++;
            }
            break;
        default:
            break;
        }
    }
    pte_unmap_unlock(first, ptl);
    (void)cond_resched();
    // The precharge ran out before the table's end: one more page, then on from here.
    if (addr != end && !mem_cgroup_do_precharge(1))
        goto retry;
    return 0;
}

const mm_walk_ops charge_walk_ops = {.pmd_entry = move_charge_pte_range};

void mem_cgroup_move_charge()
{
    lru_add_drain_all();
    // Page-state updates of the old group's pages take its move lock from now on.
    atomic_inc(&mc.from->moving_account);
    synchronize_rcu();
    while (!down_read_trylock(&mc.mm->mmap_sem)) {
        // Someone holds the address space for writing and may be charging: let go of what
        // is not used yet so that it does not wait for us.
        __mem_cgroup_clear_mc();
        (void)cond_resched();
    }
    (void)walk_page_range(mc.mm, 0, mc.mm->highest_vm_end, &charge_walk_ops, nullptr);
    up_read(&mc.mm->mmap_sem);
    atomic_dec(&mc.from->moving_account);
}

}  // namespace

int mem_cgroup_can_attach(cgroup_taskset* tset)
{
    if (on_dfl() || mem_cgroup_disabled())
        return 0;
    // The thread-group leader decides; its group's setting says what moves.
    task_struct* leader = nullptr;
    mem_cgroup* memcg = nullptr;
    cgroup_subsys_state* css;
    for (task_struct* p = cgroup_taskset_first(tset, &css); p; p = cgroup_taskset_next(tset, &css)) {
        if (!thread_group_leader(p))
            continue;
        // One process moves at a time.
        WARN_ON_ONCE(leader);
        leader = p;
        memcg = mem_cgroup_from_css(css);
    }
    if (!leader || !memcg)
        return 0;
    unsigned long move_flags = READ_ONCE(memcg->move_charge_at_immigrate);
    if (!move_flags)
        return 0;
    mem_cgroup* from = mem_cgroup_from_task(leader);
    if (!from || from == memcg)
        return 0;
    mm_struct* mm = get_task_mm(leader);
    if (!mm)
        return 0;
    // Only the address space's owner carries its charges.
    if (mm->owner != leader) {
        mmput(mm);
        return 0;
    }
    spin_lock(&mc.lock);
    mc.mm = mm;
    mc.from = from;
    mc.to = memcg;
    mc.flags = move_flags;
    spin_unlock(&mc.lock);
    int ret = mem_cgroup_precharge_mc(mm);
    if (ret)
        mem_cgroup_clear_mc();
    return ret;
}

void mem_cgroup_cancel_attach(cgroup_taskset* tset)
{
    if (mc.to)
        mem_cgroup_clear_mc();
}

void mem_cgroup_move_task()
{
    if (!mc.to)
        return;
    mem_cgroup_move_charge();
    mem_cgroup_clear_mc();
}

bool mem_cgroup_wait_acct_move(mem_cgroup* memcg)
{
    if (!mc.moving_task || mc.moving_task == current)
        return false;
    spin_lock(&mc.lock);
    mem_cgroup* from = mc.from;
    mem_cgroup* to = mc.to;
    spin_unlock(&mc.lock);
    if (!from || !(mem_cgroup_is_descendant(from, memcg) || mem_cgroup_is_descendant(to, memcg)))
        return false;
    wait_event(&mc_waitq, [] { return !READ_ONCE(mc.moving_task); });
    return true;
}

}  // namespace varnu
