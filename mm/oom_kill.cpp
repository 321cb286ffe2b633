// The out-of-memory killer: scoring, victim selection, the report and the kill, the victim's
// reserve access and exit, and the "oom_reaper" thread that frees a victim's anonymous
// memory without waiting for the victim.
//
// Locking: out_of_memory runs under oom_lock (taken by its callers), so one selection and
// kill happens at a time. The process list is walked under RCU; a thread's address space is
// read under its task lock (find_lock_task_mm). The reaper's queue is a list of task
// references under oom_reaper_lock; MMF_OOM_REAP_QUEUED, set with a test-and-set, queues an
// address space once. The reaper only try-locks the mmap lock, so a victim that holds it for
// writing never blocks the reaper behind it.
#include <varnu/oom.h>

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/memcontrol.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmu_gather.h>
#include <varnu/mmzone.h>
#include <varnu/notifier.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/signal.h>
#include <varnu/spinlock.h>
#include <varnu/sysctl.h>
#include <varnu/timer.h>
#include <varnu/user_namespace.h>
#include <varnu/vmscan.h>
#include <varnu/vmstat.h>

#include "oom_internal.h"

namespace varnu {

DEFINE_MUTEX(oom_lock);
bool oom_killer_disabled;
atomic_t oom_victims;
constinit wait_queue_head oom_victims_wait = wait_queue_head_init(oom_victims_wait);

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;

task_struct* oom_reaper_th;

namespace {

BLOCKING_NOTIFIER_HEAD(oom_notify_list);

DEFINE_SPINLOCK(oom_reaper_lock);
task_struct* oom_reaper_list;  // newest first, linked through task_struct::oom_reaper_list
constinit wait_queue_head oom_reaper_wait = wait_queue_head_init(oom_reaper_wait);

ratelimit_state oom_rs = ratelimit_state_of(1250, 10);
ratelimit_state pfoom_rs = ratelimit_state_of(1250, 10);

constexpr const char* constraint_names[] = {
    "CONSTRAINT_NONE",
    "CONSTRAINT_CPUSET",
    "CONSTRAINT_MEMORY_POLICY",
    "CONSTRAINT_MEMCG",
};

inline unsigned long kb(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

inline bool is_global_init(const task_struct* p) { return p->tgid == 1; }
inline bool same_thread_group(const task_struct* a, const task_struct* b) { return a->signal == b->signal; }
inline bool is_memcg_oom(const oom_control* oc) { return oc->memcg != nullptr; }
inline bool is_sysrq_oom(const oom_control* oc) { return oc->order == -1; }

// Init and kernel threads are never chosen.
inline bool oom_unkillable_task(const task_struct* p) { return is_global_init(p) || (p->flags & PF_KTHREAD); }

u32 task_uid_of(task_struct* p)
{
    rcu_read_lock();
    u32 uid = from_kuid(&init_user_ns, __task_cred(p)->uid);
    rcu_read_unlock();
    return uid;
}

long mm_pgtables_bytes(const mm_struct* mm) { return atomic_read(&mm->pgtables_bytes); }

// A child between vfork and exec or exit borrows its parent's address space: killing it
// frees nothing.
bool in_vfork(task_struct* t)
{
    if (!t->vfork_completion)
        return false;
    rcu_read_lock();
    bool ret = rcu_dereference(t->real_parent)->mm == t->mm;
    rcu_read_unlock();
    return ret;
}

// The process frees its memory soon without our help: the whole group exits, or its only
// thread does. A core dump holds the memory until it is written.
bool __task_will_free_mem(task_struct* task)
{
    signal_record* sig = task->signal;
    if (sig->flags & SIGNAL_GROUP_COREDUMP)
        return false;
    if (sig->flags & SIGNAL_GROUP_EXIT)
        return true;
    return list_empty(&task->thread_group) && (task->flags & PF_EXITING);
}

// The same for the address space as a whole: every process that shares it must be going.
// The caller holds the task lock of `task` (or `task` is current).
bool task_will_free_mem(task_struct* task)
{
    mm_struct* mm = task->mm;
    if (!mm)
        return false;
    if (!__task_will_free_mem(task))
        return false;
    if (test_bit(MMF_OOM_SKIP, &mm->flags))
        return false;
    if (atomic_read(&mm->mm_users) <= 1)
        return true;
    bool ret = true;
    rcu_read_lock();
    for_each_process([&](task_struct* p) {
        if (!ret || !process_shares_mm(p, mm) || same_thread_group(task, p))
            return;
        ret = __task_will_free_mem(p);
    });
    rcu_read_unlock();
    return ret;
}

// The victim's thread may use the reserves from now on; its process keeps the address space.
// The caller holds the victim's task lock, which keeps tsk->mm.
void mark_oom_victim(task_struct* tsk)
{
    mm_struct* mm = tsk->mm;
    WARN_ON(oom_killer_disabled);
    if (word_fetch_or(&tsk->thread_flags, _TIF_MEMDIE) & _TIF_MEMDIE)
        return;
    mm_struct* expected = nullptr;
    if (try_cmpxchg(&tsk->signal->oom_mm, &expected, mm)) {
        mmgrab(mm);
        set_bit(MMF_OOM_VICTIM, &mm->flags);
    }
    atomic_inc(&oom_victims);
}

void wake_oom_reaper(task_struct* tsk)
{
    // Without the thread (its creation failed) the victim's own exit frees the memory.
    if (!oom_reaper_th)
        return;
    if (test_and_set_bit(MMF_OOM_REAP_QUEUED, &tsk->signal->oom_mm->flags))
        return;
    get_task_struct(tsk);
    {
        spin_lock_irqsave_guard g(&oom_reaper_lock);
        tsk->oom_reaper_list = oom_reaper_list;
        oom_reaper_list = tsk;
    }
    wake_up(&oom_reaper_wait);
}

// The system-wide limit: every page of RAM and swap; a group's own limit for a group OOM.
oom_constraint constrained_alloc(oom_control* oc)
{
    if (is_memcg_oom(oc)) {
        oc->totalpages = u32(max<unsigned long>(mem_cgroup_get_max(oc->memcg), 1));
        return CONSTRAINT_MEMCG;
    }
    oc->totalpages = oom_total_pages();
    return CONSTRAINT_NONE;
}

// ---- the report ----

void dump_tasks(oom_control* oc)
{
    pr_info("Tasks state (memory values in pages):\n");
    pr_info("[  pid  ]   uid  tgid total_vm      rss pgtables_bytes swapents oom_score_adj name\n");
    rcu_read_lock();
    for_each_process([&](task_struct* p) {
        if (oom_unkillable_task(p))
            return;
        task_struct* task = find_lock_task_mm(p);
        if (!task)
            return;
        mm_struct* mm = task->mm;
        pr_info("[%7d] %5d %5d %8lu %8lu %8ld %8lu         %5hd %s\n", task->pid, int(task_uid_of(task)),
                task->tgid, mm->total_vm, get_mm_rss(mm), mm_pgtables_bytes(mm),
                get_mm_counter(mm, MM_SWAPENTS), task->signal->oom_score_adj, task->comm);
        task_unlock(task);
    });
    rcu_read_unlock();
}

void dump_oom_summary(oom_control* oc, task_struct* victim)
{
    nodemask_t none = NODE_MASK_NONE;
    const nodemask_t* shown = oc->nodemask ? oc->nodemask : &none;
    pr_info("oom-kill:constraint=%s,nodemask=%*pbl", constraint_names[oc->constraint], MAX_NUMNODES,
            shown->bits);
    mem_cgroup_print_oom_context(oc->memcg, victim);
    pr_cont(",task=%s,pid=%d,uid=%d\n", victim->comm, victim->pid, int(task_uid_of(victim)));
}

void dump_header(oom_control* oc, task_struct* p)
{
    pr_warn("%s invoked oom-killer: gfp_mask=%#x(%pGg), order=%d, oom_score_adj=%hd\n", current->comm,
            unsigned(oc->gfp_mask), &oc->gfp_mask, oc->order, current->signal->oom_score_adj);
    dump_stack();
    if (is_memcg_oom(oc))
        mem_cgroup_print_oom_meminfo(oc->memcg);
    else
        memory_summary_show(SHOW_MEM_FILTER_NODES, oc->nodemask);
    if (sysctl_oom_dump_tasks)
        dump_tasks(oc);
    if (p)
        dump_oom_summary(oc, p);
}

// ---- selection ----

// Scores one process and keeps it when it is the worst so far. False stops the walk: a victim
// chosen earlier is still releasing its memory.
bool oom_evaluate_task(task_struct* task, oom_control* oc)
{
    if (oom_unkillable_task(task))
        return true;
    // A victim that is still exiting (its address space not yet given up by the reaper or its
    // teardown) is waited for: killing a second process would free nothing sooner.
    if (!is_sysrq_oom(oc) && tsk_is_oom_victim(task)) {
        if (test_bit(MMF_OOM_SKIP, &task->signal->oom_mm->flags))
            return true;
        if (oc->chosen)
            put_task_struct(oc->chosen);
        oc->chosen = OOM_ABORT_MARKER;
        return false;
    }
    int points;
    if (task->signal->oom_flag_origin) {
        points = INT32_MAX;
    } else {
        points = oom_badness(task, oc->totalpages);
        if (points == OOM_NOT_ELIGIBLE || points < oc->chosen_points)
            return true;
    }
    if (oc->chosen)
        put_task_struct(oc->chosen);
    get_task_struct(task);
    oc->chosen = task;
    oc->chosen_points = points;
    return true;
}

int oom_evaluate_memcg_task(task_struct* task, void* arg)
{
    return oom_evaluate_task(task, static_cast<oom_control*>(arg)) ? 0 : 1;
}

void select_bad_process(oom_control* oc)
{
    oc->chosen_points = OOM_NOT_ELIGIBLE;
    // A group OOM chooses among the group's own processes.
    if (is_memcg_oom(oc)) {
        (void)mem_cgroup_scan_tasks(oc->memcg, oom_evaluate_memcg_task, oc);
        return;
    }
    bool go_on = true;
    rcu_read_lock();
    for_each_process([&](task_struct* p) {
        if (go_on)
            go_on = oom_evaluate_task(p, oc);
    });
    rcu_read_unlock();
}

// ---- the kill ----

void __oom_kill_process(task_struct* victim, const char* message)
{
    mem_cgroup* victim_memcg = mem_cgroup_from_task(victim);
    task_struct* p = find_lock_task_mm(victim);
    if (!p) {
        put_task_struct(victim);
        return;
    }
    if (p != victim) {
        get_task_struct(p);
        put_task_struct(victim);
        victim = p;
    }
    mm_struct* mm = victim->mm;
    mmgrab(mm);
    count_vm_event(OOM_KILL);
    if (victim_memcg) {
        count_memcg_events(victim_memcg, OOM_KILL, 1);
        memcg_memory_event(victim_memcg, MEMCG_OOM_KILL);
    }

    // The signal goes first: once marked, the victim may use the reserves, and it must be
    // dying by then so that it spends them on its exit.
    (void)signal_send_to_task(SIGKILL, SEND_SIG_PRIV, victim, SIG_TARGET_PROCESS);
    mark_oom_victim(victim);
    pr_err("%s: Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB, "
           "UID:%u pgtables:%lukB oom_score_adj:%hd\n",
           message, victim->pid, victim->comm, kb(mm->total_vm), kb(get_mm_counter(mm, MM_ANONPAGES)),
           kb(get_mm_counter(mm, MM_FILEPAGES)), kb(get_mm_counter(mm, MM_SHMEMPAGES)), task_uid_of(victim),
           static_cast<unsigned long>(mm_pgtables_bytes(mm)) >> 10, victim->signal->oom_score_adj);
    task_unlock(victim);

    // Every other process that shares the address space must die too, or it would keep the
    // memory. Init cannot be killed: then the address space is not reaped either.
    bool can_oom_reap = true;
    rcu_read_lock();
    for_each_process([&](task_struct* q) {
        if (!process_shares_mm(q, mm) || same_thread_group(q, victim))
            return;
        if (is_global_init(q)) {
            can_oom_reap = false;
            set_bit(MMF_OOM_SKIP, &mm->flags);
            pr_info("oom killer %d (%s) has mm pinned by %d (%s)\n", victim->pid, victim->comm, q->pid, q->comm);
            return;
        }
        if (q->flags & PF_KTHREAD)
            return;
        (void)signal_send_to_task(SIGKILL, SEND_SIG_PRIV, q, SIG_TARGET_PROCESS);
    });
    rcu_read_unlock();

    if (can_oom_reap)
        wake_oom_reaper(victim);
    mmdrop(mm);
    put_task_struct(victim);
}

// A member of a memory.oom.group group: killed unless it cannot be or is already dying.
int oom_kill_memcg_member(task_struct* task, void* message)
{
    if (task->signal->oom_score_adj != OOM_SCORE_ADJ_MIN && !is_global_init(task) && !tsk_is_oom_victim(task)) {
        get_task_struct(task);
        __oom_kill_process(task, static_cast<const char*>(message));
    }
    return 0;
}

void oom_kill_process(oom_control* oc, const char* message)
{
    task_struct* victim = oc->chosen;
    // A victim already on its way out only needs the reserves and the reaper.
    task_lock(victim);
    if (task_will_free_mem(victim)) {
        mark_oom_victim(victim);
        wake_oom_reaper(victim);
        task_unlock(victim);
        put_task_struct(victim);
        return;
    }
    task_unlock(victim);
    if (__ratelimit(&oom_rs))
        dump_header(oc, victim);
    // With memory.oom.group the victim's whole group goes with it.
    mem_cgroup* oom_group = mem_cgroup_get_oom_group(victim, oc->memcg);
    __oom_kill_process(victim, message);
    if (oom_group) {
        mem_cgroup_print_oom_group(oom_group);
        (void)mem_cgroup_scan_tasks(oom_group, oom_kill_memcg_member, const_cast<char*>(message));
        mem_cgroup_put(oom_group);
    }
}

void check_panic_on_oom(oom_control* oc)
{
    if (!sysctl_panic_on_oom)
        return;
    if (sysctl_panic_on_oom != 2 && oc->constraint != CONSTRAINT_NONE)
        return;
    if (is_sysrq_oom(oc))
        return;
    dump_header(oc, nullptr);
    panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
}

// ---- the reaper ----

bool oom_reap_task_mm(task_struct* tsk, mm_struct* mm)
{
    if (!down_read_trylock(&mm->mmap_sem))
        return false;
    // The victim's own teardown got there first.
    if (!test_bit(MMF_OOM_SKIP, &mm->flags)) {
        (void)__oom_reap_task_mm(mm);
        pr_info("oom_reaper: reaped process %d (%s), now anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB\n",
                tsk->pid, tsk->comm, kb(get_mm_counter(mm, MM_ANONPAGES)), kb(get_mm_counter(mm, MM_FILEPAGES)),
                kb(get_mm_counter(mm, MM_SHMEMPAGES)));
    }
    up_read(&mm->mmap_sem);
    return true;
}

int oom_reaper(void*)
{
    for (;;) {
        (void)wait_event_interruptible(&oom_reaper_wait, [] { return READ_ONCE(oom_reaper_list) != nullptr; });
        if (task_struct* tsk = oom_reaper_dequeue())
            oom_reap_task(tsk);
    }
    return 0;
}

int oom_init()
{
    task_struct* t = kthread_run(oom_reaper, nullptr, "oom_reaper");
    oom_reaper_th = IS_ERR(t) ? nullptr : t;
    return 0;
}
subsys_initcall(oom_init);

int two = 2;
int zero = 0;

}  // namespace

sysctl_table vm_oom_table[] = {
    {"panic_on_oom", &sysctl_panic_on_oom, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero, &two},
    {"oom_kill_allocating_task", &sysctl_oom_kill_allocating_task, sizeof(int), 0644, nullptr, proc_dointvec,
     nullptr, nullptr, nullptr},
    {"oom_dump_tasks", &sysctl_oom_dump_tasks, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {},
};

// What tasks may occupy: the RAM and the swap space.
u32 oom_total_pages() { return u32(totalram_pages() + (total_swap_pages > 0 ? u64(total_swap_pages) : 0)); }

task_struct* find_lock_task_mm(task_struct* p)
{
    task_struct* found = nullptr;
    rcu_read_lock();
    for_each_thread_of(p->group_leader, [&](task_struct* t) {
        if (found)
            return;
        task_lock(t);
        if (t->mm)
            found = t;
        else
            task_unlock(t);
    });
    rcu_read_unlock();
    return found;
}

bool process_shares_mm(task_struct* p, mm_struct* mm)
{
    bool shares = false;
    bool seen = false;
    for_each_thread_of(p->group_leader, [&](task_struct* t) {
        if (seen)
            return;
        mm_struct* t_mm = READ_ONCE(t->mm);
        if (t_mm) {
            seen = true;
            shares = t_mm == mm;
        }
    });
    return shares;
}

int oom_badness(task_struct* p, u32 totalpages)
{
    if (oom_unkillable_task(p))
        return OOM_NOT_ELIGIBLE;
    task_struct* t = find_lock_task_mm(p);
    if (!t)
        return OOM_NOT_ELIGIBLE;
    mm_struct* mm = t->mm;
    long adj = t->signal->oom_score_adj;
    if (adj == OOM_SCORE_ADJ_MIN || test_bit(MMF_OOM_SKIP, &mm->flags) || in_vfork(t)) {
        task_unlock(t);
        return OOM_NOT_ELIGIBLE;
    }
    long points = long(get_mm_rss(mm) + get_mm_counter(mm, MM_SWAPENTS)) + mm_pgtables_bytes(mm) / long(PAGE_SIZE);
    task_unlock(t);
    points += adj * long(totalpages / 1000);
    return int(points);
}

bool out_of_memory(oom_control* oc)
{
    if (oom_killer_disabled)
        return false;
    oc->chosen = nullptr;
    oc->chosen_points = OOM_NOT_ELIGIBLE;

    unsigned long freed = 0;
    (void)blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
    if (freed > 0)
        return true;

    // The current task is on its way out anyway: let it have the reserves and reap it.
    if (task_will_free_mem(current)) {
        task_lock(current);
        mark_oom_victim(current);
        wake_oom_reaper(current);
        task_unlock(current);
        return true;
    }

    // Allocations that may not enter the file systems do not kill: reclaim could not try
    // everything for them. They may wait for a victim that is dying; with none, reporting
    // progress would have the allocator loop for ever on memory nobody frees, so the
    // allocation fails instead.
    if (oc->gfp_mask && !(oc->gfp_mask & __GFP_FS) && !is_memcg_oom(oc))
        return atomic_read(&oom_victims) > 0;

    oc->constraint = constrained_alloc(oc);
    oc->nodemask = nullptr;
    if (!is_memcg_oom(oc))
        check_panic_on_oom(oc);

    task_struct* cur = current;
    if (sysctl_oom_kill_allocating_task && cur->mm && !oom_unkillable_task(cur) &&
        cur->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
        get_task_struct(cur);
        oc->chosen = cur;
        oom_kill_process(oc, "Out of memory (oom_kill_allocating_task)");
        return true;
    }

    select_bad_process(oc);
    if (!oc->chosen) {
        dump_header(oc, nullptr);
        pr_warn("Out of memory and no killable processes...\n");
        if (!is_sysrq_oom(oc) && !is_memcg_oom(oc))
            panic("System is deadlocked on memory\n");
    }
    if (oc->chosen && oc->chosen != OOM_ABORT_MARKER)
        oom_kill_process(oc, is_memcg_oom(oc) ? "Memory cgroup out of memory" : "Out of memory");
    return oc->chosen != nullptr;
}

void pagefault_out_of_memory()
{
    // A group OOM deferred to the end of the fault is finished here.
    if (mem_cgroup_oom_synchronize(true))
        return;
    if (fatal_signal_pending(current))
        return;
    if (__ratelimit(&pfoom_rs))
        pr_warn("Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF\n");
}

int register_oom_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&oom_notify_list, nb); }
int unregister_oom_notifier(notifier_block* nb) { return blocking_notifier_chain_unregister(&oom_notify_list, nb); }

void exit_oom_victim()
{
    word_fetch_and(&current->thread_flags, ~_TIF_MEMDIE);
    if (atomic_dec_and_test(&oom_victims))
        wake_up_all(&oom_victims_wait);
}

bool __oom_reap_task_mm(mm_struct* mm)
{
    // Faults that would install something behind the reaper's back see this and fail.
    set_bit(MMF_UNSTABLE, &mm->flags);
    for (vm_area_struct* vma = mm->mmap; vma; vma = vma->vm_next) {
        if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP))
            continue;
        // Shared file pages stay: their page cache outlives the victim anyway.
        if (!vma_is_anonymous(vma) && (vma->vm_flags & VM_SHARED))
            continue;
        mmu_gather tlb;
        tlb_gather_mmu(&tlb, mm, vma->vm_start, vma->vm_end);
        unmap_page_range(&tlb, vma, vma->vm_start, vma->vm_end, nullptr);
        tlb_finish_mmu(&tlb, vma->vm_start, vma->vm_end);
    }
    return true;
}

task_struct* oom_reaper_dequeue()
{
    spin_lock_irqsave_guard g(&oom_reaper_lock);
    task_struct* tsk = oom_reaper_list;
    if (tsk)
        oom_reaper_list = tsk->oom_reaper_list;
    return tsk;
}

void oom_reap_task(task_struct* tsk)
{
    mm_struct* mm = tsk->signal->oom_mm;
    int attempts = 0;
    // Between attempts a tenth of a second, not counted as load: the reaper waits, not works.
    while (attempts++ < MAX_OOM_REAP_RETRIES && !oom_reap_task_mm(tsk, mm))
        (void)schedule_timeout_idle(HZ / 10);
    if (attempts > MAX_OOM_REAP_RETRIES && !test_bit(MMF_OOM_SKIP, &mm->flags))
        pr_info("oom_reaper: unable to reap pid:%d (%s)\n", tsk->pid, tsk->comm);
    tsk->oom_reaper_list = nullptr;
    // From now on the killer may pick another victim.
    set_bit(MMF_OOM_SKIP, &mm->flags);
    put_task_struct(tsk);
}

}  // namespace varnu
