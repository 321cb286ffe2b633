// The out-of-memory killer and its reaper (mm/oom_kill.cpp).
//
// When an allocation cannot be satisfied after reclaim and compaction, the page allocator
// builds an oom_control on its stack and calls out_of_memory with oom_lock held. The killer
// scores the eligible processes, reports, kills the worst one (and every other process that
// shares its address space) and queues it for the "oom_reaper" thread, which unmaps the
// victim's anonymous memory at once instead of waiting for the victim to run its exit.
//
// The victim's thread carries _TIF_MEMDIE (the page allocator lets it into the reserves so
// that it can exit); its process keeps the victim address space in signal_record::oom_mm (an
// mm reference, dropped with the signal record). While that address space lacks
// MMF_OOM_SKIP a new OOM waits for it instead of killing again.
#pragma once

#include <stdint.h>

#include <varnu/atomic.h>
#include <varnu/gfp.h>
#include <varnu/mutex.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct mem_cgroup;
struct mm_struct;
struct nodemask_t;
struct notifier_block;
struct sysctl_table;
struct zone_list;

// What constrained the failed allocation. The names are printed as they stand.
enum oom_constraint : int {
    CONSTRAINT_NONE = 0,
    CONSTRAINT_CPUSET = 1,
    CONSTRAINT_MEMORY_POLICY = 2,
    CONSTRAINT_MEMCG = 3,
};

// The request, built by the caller on its stack; the last four fields are the killer's.
struct oom_control {
    zone_list* zonelist;    // of the failed allocation (one node here: not used)
    nodemask_t* nodemask;   // allowed nodes or null; null unless a memory policy constrains
    mem_cgroup* memcg;      // the group over its limit, or null for a system-wide OOM
    gfp_t gfp_mask;         // of the failed allocation; 0 when the caller has none
    int order;              // allocation order; -1 for a kill requested through SysRq
    u32 totalpages;         // memory the scores are normalised against
    task_struct* chosen;    // the victim (a task reference), null, or OOM_ABORT_MARKER
    int chosen_points;      // score of `chosen`
    oom_constraint constraint;
};

// `chosen` when a victim is already releasing its memory: no second kill.
inline task_struct* const OOM_ABORT_MARKER = reinterpret_cast<task_struct*>(~uintptr_t(0));

// oom_score_adj's range; the lowest value means "never kill".
constexpr int OOM_SCORE_ADJ_MIN = -1000;
constexpr int OOM_SCORE_ADJ_MAX = 1000;

// oom_badness's value for a task that may not be chosen (below every real score).
constexpr int OOM_NOT_ELIGIBLE = INT32_MIN;

// The reaper's attempts at an address space whose mmap lock is busy.
constexpr int MAX_OOM_REAP_RETRIES = 10;

// Held by every caller of out_of_memory: one selection and kill at a time.
extern mutex oom_lock;
// Set while the system is being frozen: out_of_memory does nothing.
extern bool oom_killer_disabled;
// Live victims; oom_victims_wait is woken when the last one exits.
extern atomic_t oom_victims;
extern wait_queue_head oom_victims_wait;

// The /proc/sys/vm settings "panic_on_oom", "oom_kill_allocating_task", "oom_dump_tasks".
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;
extern sysctl_table vm_oom_table[];

// True when progress may be expected: a notifier freed memory, a victim was chosen or is
// still dying, or the allocation may not trigger a kill (no __GFP_FS) while a victim is
// dying. False when the killer is disabled, nothing could be chosen, or a request without
// __GFP_FS has no victim to wait for. The caller holds oom_lock.
[[nodiscard]] bool out_of_memory(oom_control* oc);

// A user fault ended with VM_FAULT_OOM: nothing is killed from here (the allocation that
// failed had its chance at the killer); a rate-limited warning, and the fault is retried.
void pagefault_out_of_memory();

// Notifiers called before a system-wide kill with event 0 and an unsigned long* count of
// freed pages that they increase.
int register_oom_notifier(notifier_block* nb);
int unregister_oom_notifier(notifier_block* nb);

// The score the victim is chosen by (resident and swapped pages, page tables, adjusted by
// oom_score_adj against totalpages), or OOM_NOT_ELIGIBLE.
[[nodiscard]] int oom_badness(task_struct* p, u32 totalpages);

// The memory the scores are normalised against for a system-wide OOM: RAM and swap pages.
[[nodiscard]] u32 oom_total_pages();

// The first thread of p's process that still has an address space, returned with its task
// lock held; null when every thread has dropped it.
[[nodiscard]] task_struct* find_lock_task_mm(task_struct* p);
// Whether the first thread of process p that has an address space uses mm.
[[nodiscard]] bool process_shares_mm(task_struct* p, mm_struct* mm);

// The process became an OOM victim: its address space is kept in oom_mm.
inline bool tsk_is_oom_victim(const task_struct* p) { return p->signal->oom_mm != nullptr; }
inline bool tsk_memdie(const task_struct* t)
{
    return (__atomic_load_n(&t->thread_flags, __ATOMIC_RELAXED) & _TIF_MEMDIE) != 0;
}

// Task exit of a thread with _TIF_MEMDIE: the flag goes and the victim count drops.
void exit_oom_victim();

// Unmaps what can be freed of an OOM victim's address space without its cooperation:
// private and anonymous regions that are not locked, huge or raw frames. Called by the
// reaper with the mmap lock held for reading and by the address-space teardown. Always true.
bool __oom_reap_task_mm(mm_struct* mm);

}  // namespace varnu
