// The lifecycle of task records and address spaces: allocation with kernel stacks, the
// references and their releases, the process list and its walk, the thread limits, and the
// address-space records (new, duplicated for fork, dropped).

#include <asm/switch_to.h>
#include <varnu/cgroup.h>
#include <varnu/aio.h>
#include <varnu/binfmts.h>
#include <varnu/module.h>
#include <varnu/bug.h>
#include <varnu/coredump.h>
#include <varnu/cred.h>
#include <varnu/user_namespace.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/init.h>
#include <varnu/kthread.h>
#include <varnu/mm_types.h>
#include <varnu/mm.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmzone.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/seccomp.h>
#include <varnu/signal.h>
#include <varnu/sched/mm.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/vmacache.h>
#include <varnu/vmstat.h>
#include <varnu/fork.h>

#include "fork_internal.h"

namespace varnu {

DEFINE_SPINLOCK(process_list_lock);

int thread_count;
int thread_limit;
unsigned long fork_total;

int process_count_cpu;

namespace {

kmem_cache* task_struct_cachep;
kmem_cache* mm_cachep;

constexpr int MIN_THREADS = 20;
constexpr int MAX_THREADS = 0x3fffffff;
constexpr unsigned THREAD_STACK_ORDER = 1;  // two pages

}  // namespace

int process_count_get()
{
    return process_count_cpu;
}

// ---- caches and limits ----

// One thread per 64 KiB of RAM, within MIN_THREADS..MAX_THREADS.
static int threads_for_memory(u64 ram_pages)
{
    u64 bytes;
    u64 threads;
    if (__builtin_mul_overflow(ram_pages, u64(PAGE_SIZE), &bytes))
        threads = MAX_THREADS;
    else
        threads = bytes / 65536;
    if (threads > u64(MAX_THREADS))
        threads = MAX_THREADS;
    if (threads < u64(MIN_THREADS))
        threads = MIN_THREADS;
    return int(threads);
}

void __init_text fork_caches_init()
{
    // Only the architecture's thread state may be copied to or from user space.
    task_struct_cachep = kmem_cache_create_usercopy(
        "task_struct", sizeof(task_struct), alignof(task_struct), SLAB_PANIC | SLAB_ACCOUNT,
        offsetof(task_struct, thread), sizeof(thread_state), nullptr);
    // Only the saved auxiliary vector of an address space may be.
    mm_cachep = kmem_cache_create_usercopy(
        "mm_struct", sizeof(mm_struct), alignof(mm_struct),
        SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, offsetof(mm_struct, auxv_copy),
        sizeof(mm_struct::auxv_copy), nullptr);
    thread_limit = threads_for_memory(totalram_pages());
    // The initial user namespace's limits (thread_limit / 2 as well) wait for user namespaces.
    unsigned long half = unsigned(thread_limit) / 2;
    init_task.signal->rlim[RLIMIT_NPROC] = {half, half};
    init_task.signal->rlim[RLIMIT_SIGPENDING] = {half, half};
}

int threads_max_set(long value)
{
    if (value < 1 || value > MAX_THREADS)
        return -EINVAL;
    thread_limit = int(value);
    return 0;
}

int threads_max_sysctl(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    int threads = thread_limit;
    sysctl_table t = *table;
    t.data = &threads;
    t.maxlen = sizeof(threads);
    int err = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (err || !write)
        return err;
    return threads_max_set(threads);
}

// ---- task records ----

static void account_kernel_stack(void* stack, int sign)
{
    page* p = virt_to_page(stack);
    mod_zone_page_state(page_zone(p), NR_KERNEL_STACK_KB, sign * long(THREAD_SIZE / 1024));
}

static void free_thread_stack(task_struct* t)
{
    account_kernel_stack(t->stack, -1);
    free_pages(reinterpret_cast<unsigned long>(t->stack), THREAD_STACK_ORDER);
    t->stack = nullptr;
}

void put_task_stack(task_struct* t)
{
    if (refcount_dec_and_test(&t->stack_refcount))
        free_thread_stack(t);
}

bool try_get_task_stack(task_struct* t)
{
    return t->stack && refcount_inc_not_zero(&t->stack_refcount);
}

static void self_link_family(task_struct* t)
{
    list_init(&t->children);
    list_init(&t->sibling);
    list_init(&t->thread_group);
    list_init(&t->thread_node);
    list_init(&t->tasks);
    list_init(&t->ptraced);
    list_init(&t->ptrace_entry);
    for (hlist_link& l : t->pid_links)
        hlist_link_init(&l);
}

void task_stack_set_end_magic(task_struct* tsk)
{
    *static_cast<unsigned long*>(tsk->stack) = STACK_END_MAGIC;
}

task_struct* task_record_dup(task_struct* orig)
{
    auto* t = static_cast<task_struct*>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
    if (!t)
        return ERR_PTR<task_struct>(-ENOMEM);
    unsigned long stack = __get_free_pages(GFP_KERNEL | __GFP_ZERO, THREAD_STACK_ORDER);
    if (!stack) {
        kmem_cache_free(task_struct_cachep, t);
        return ERR_PTR<task_struct>(-ENOMEM);
    }
    // The architecture's copy: the parent's live SPE registers and SPEFSCR go into its
    // record first, so that the child starts with them.
    (void)arch_copy_task_record(t, orig);
    t->stack = reinterpret_cast<void*>(stack);
    refcount_set(&t->stack_refcount, 1);
    task_stack_set_end_magic(t);
    t->stack_canary = get_random_u32();
    refcount_set(&t->rcu_users, 2);
    refcount_set(&t->usage, 1);
    // The copy is on none of the parent's lists and has no exit state of its own yet.
    self_link_family(t);
    t->group_leader = t;
    t->exit_state = 0;
    // The parent's cached regions belong to the parent's address space: a child whose own
    // space has the same generation would otherwise find them and fault on the parent's
    // page tables.
    vmacache_flush(t);
    // The child dirties on its own budget, not what is left of the parent's.
    t->nr_dirtied = 0;
    t->nr_dirtied_pause = 128 >> (PAGE_SHIFT - 10);
    t->dirty_paused_when = 0;
    t->own_bdi = nullptr;
    // Submissions and plugs are the parent's own; the I/O context is given by fork.
    t->pending_bios = nullptr;
    t->plug = nullptr;
    t->io_context = nullptr;
    t->throttle_queue = nullptr;
    t->throttle_memstall = false;
    // The parent's page holds only the parent's reference.
    t->task_frag.frag_page = nullptr;
    spin_lock_init(&t->alloc_lock);
    account_kernel_stack(t->stack, 1);
    return t;
}

void task_record_free_unlinked(task_struct* t)
{
    free_thread_stack(t);
    kmem_cache_free(task_struct_cachep, t);
}

void __put_task_struct(task_struct* t)
{
    WARN_ON(!t->exit_state);
    WARN_ON(refcount_read(&t->usage) != 0);
    // Freeing the running task would pull its stack away under it: keep the record.
    if (WARN_ON(t == current))
        return;
    // Both credential pointers hold a reference, also when they name the same record.
    cgroup_free(t);
    task_creds_drop(t);
    seccomp_chain_put(t);
    if (signal_record* sig = t->signal) {
        t->signal = nullptr;
        signal_record_put(sig);
    }
    put_task_stack(t);
    if (t->flags & PF_KTHREAD)
        free_kthread_struct(t);
    kmem_cache_free(task_struct_cachep, t);
}

// The RCU callback that drops the reference of a task after its grace period.
static void delayed_put_task_struct(rcu_head* rhp)
{
    task_struct* t = container_of(rhp, &task_struct::rcu);
    put_task_struct(t);
}

void task_rcu_users_put(task_struct* t)
{
    if (refcount_dec_and_test(&t->rcu_users))
        call_rcu(&t->rcu, delayed_put_task_struct);
}

// ---- the process list ----

void process_list_add_process(task_struct* p, task_struct* parent)
{
    process_list_guard g;
    p->group_leader = p;
    p->tgid = p->pid;
    p->real_parent = parent;
    p->parent = parent;
    list_init(&p->thread_group);
    list_push_back(&p->sibling, &parent->children);
    list_push_back_rcu(&p->tasks, &init_task.tasks);
    process_count_cpu++;
    thread_count++;
}

void process_list_add_thread(task_struct* t, task_struct* leader)
{
    process_list_guard g;
    t->group_leader = leader;
    t->tgid = leader->tgid;
    t->real_parent = leader->real_parent;
    t->parent = leader->parent;
    t->exit_signal = -1;
    list_init(&t->sibling);
    list_init(&t->tasks);
    // Appended at the end of the ring, which is just before the leader.
    list_push_back_rcu(&t->thread_group, &leader->thread_group);
    thread_count++;
}

void process_list_unlink(task_struct* p)
{
    process_list_guard g;
    if (p->group_leader == p) {
        list_unlink_rcu(&p->tasks);
        list_init(&p->tasks);
        list_unlink_init(&p->sibling);
        process_count_cpu--;
    }
    list_unlink_rcu(&p->thread_group);
    list_init(&p->thread_group);
    thread_count--;
}

// Children of `p` are walked from its `children` list; the walk keeps its place in each
// process on an explicit path: for every level, the thread being walked and the child
// passed to the visitor last.
void process_tree_walk(task_struct* top, int (*visitor)(task_struct* child, void* data),
                       void* data)
{
    process_list_guard g;
    task_struct* leader = top->group_leader;
    task_struct* thread = leader;
    list_head* pos = &thread->children;  // the child visited last, or the list head
    for (;;) {
        list_head* next = pos->next;
        if (next == &thread->children) {
            // This thread's children are done: the next thread of the process, or, after
            // the last one, back up to the parent's process.
            task_struct* t = next_thread(thread);
            if (t != leader) {
                thread = t;
                pos = &thread->children;
                continue;
            }
            if (leader == top->group_leader)
                return;
            // Resume after `leader` in its real parent's children.
            pos = &leader->sibling;
            thread = leader->real_parent;
            leader = thread->group_leader;
            continue;
        }
        task_struct* child = container_of(next, &task_struct::sibling);
        int r = visitor(child, data);
        if (r < 0)
            return;
        pos = next;
        if (r > 0) {
            leader = child->group_leader;
            thread = leader;
            pos = &thread->children;
        }
    }
}

// ---- address spaces ----

static void mm_init_counters(mm_struct* mm)
{
    for (atomic_long_t& c : mm->rss_stat)
        atomic_set(&c, 0);
}

static mm_struct* mm_init(mm_struct* mm, task_struct* p)
{
    mm->mmap = nullptr;
    mm->mm_rb = RB_ROOT;
    mm->vmacache_seqnum = 0;
    atomic_set(&mm->mm_users, 1);
    atomic_set(&mm->mm_count, 1);
    __init_rwsem(&mm->mmap_sem, "&mm->mmap_sem", nullptr);
    list_init(&mm->mmlist);
    mm->core_state = nullptr;
    atomic_set(&mm->pgtables_bytes, 0);
    mm->map_count = 0;
    mm->locked_vm = 0;
    atomic64_set(&mm->pinned_vm, 0);
    spin_lock_init(&mm->page_table_lock);
    spin_lock_init(&mm->arg_lock);
    spin_lock_init(&mm->ioctx_lock);
    mm->ioctx_table = nullptr;
    mm_init_counters(mm);
    mm->owner = p;
    mm->exe_file = nullptr;
    mm_struct* cur = current->mm;
    if (cur) {
        mm->flags = cur->flags & MMF_INIT_MASK;
        mm->def_flags = cur->def_flags & VM_INIT_DEF_MASK;
    } else {
        mm->flags = default_dump_filter;
        mm->def_flags = 0;
    }
    mm->pgd = pgd_alloc(mm);
    if (!mm->pgd)
        goto fail_nopgd;
    if (mmu_context_init_new(p, mm))
        goto fail_nocontext;
    // The namespace whose root may see the address space when it is not dumpable (the
    // ptrace check and the owner of the process's /proc entries use it).
    mm->user_ns = get_user_ns(current_user_ns());
    return mm;

fail_nocontext:
    pgd_free(mm, mm->pgd);
fail_nopgd:
    kmem_cache_free(mm_cachep, mm);
    return nullptr;
}

mm_struct* mm_alloc()
{
    auto* mm = static_cast<mm_struct*>(kmem_cache_zalloc(mm_cachep, GFP_KERNEL));
    if (!mm)
        return nullptr;
    return mm_init(mm, current);
}

static const char* const resident_page_types[NR_MM_COUNTERS] = {
    "MM_FILEPAGES",
    "MM_ANONPAGES",
    "MM_SWAPENTS",
    "MM_SHMEMPAGES",
};

mm_struct* mm_duplicate(task_struct* p)
{
    mm_struct* oldmm = current->mm;
    auto* mm = static_cast<mm_struct*>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
    if (!mm)
        return nullptr;
    memcpy(static_cast<void*>(mm), oldmm, sizeof(*mm));
    mm->cpu_mask = 0;
    atomic_set(&mm->tlb_flush_pending, 0);
    mm->hiwater_rss = 0;
    mm->hiwater_vm = 0;
    if (!mm_init(mm, p))
        return nullptr;
    // The copy keeps the executable format exec recorded (a core dump of the child needs
    // it) and takes its own reference on the format's module.
    int err = dup_mmap(mm, oldmm);
    if (err || (mm->binfmt && !try_module_get(mm->binfmt->owner))) {
        // What was copied goes with the mm's teardown, which must not drop a module
        // reference that was never taken.
        mm->binfmt = nullptr;
        mmput(mm);
        return nullptr;
    }
    mm->hiwater_rss = get_mm_rss(mm);
    mm->hiwater_vm = mm->total_vm;
    return mm;
}

static void check_mm(mm_struct* mm)
{
    for (int i = 0; i < NR_MM_COUNTERS; i++) {
        long x = atomic_read(&mm->rss_stat[i]);
        if (x)
            pr_alert("BUG: Bad rss-counter state mm:%p type:%s val:%ld\n", mm,
                     resident_page_types[i], x);
    }
    long pgtables = atomic_read(&mm->pgtables_bytes);
    if (pgtables)
        pr_alert("BUG: non-zero pgtables_bytes on freeing mm: %ld\n", pgtables);
}

void __mmdrop(mm_struct* mm)
{
    // The running task's own address space cannot have lost its last reference.
    WARN_ON_ONCE(mm == current->mm);
    WARN_ON_ONCE(mm == current->active_mm);
    pgd_free(mm, mm->pgd);
    mmu_context_destroy(mm);
    check_mm(mm);
    put_user_ns(mm->user_ns);
    kmem_cache_free(mm_cachep, mm);
}

DEFINE_SPINLOCK(mmlist_lock);

static void __mmput(mm_struct* mm)
{
    WARN_ON(atomic_read(&mm->mm_users) != 0);
    aio_mm_teardown(mm);
    exit_mmap(mm);
    mm_set_exe_file(mm, nullptr);
    if (!list_empty(&mm->mmlist)) {
        spin_lock(&mmlist_lock);
        list_unlink_init(&mm->mmlist);
        spin_unlock(&mmlist_lock);
    }
    // The executable format exec recorded holds a reference on its module.
    if (mm->binfmt)
        module_put(mm->binfmt->owner);
    mmdrop(mm);
}

void mmput(mm_struct* mm)
{
    if (atomic_dec_and_test(&mm->mm_users))
        __mmput(mm);
}

mm_struct* get_task_mm(task_struct* task)
{
    task_lock(task);
    mm_struct* mm = task->mm;
    if (mm) {
        if (task->flags & PF_KTHREAD)
            mm = nullptr;
        else
            mmget(mm);
    }
    task_unlock(task);
    return mm;
}

void mm_set_exe_file(mm_struct* mm, filp* new_exe_file)
{
    if (new_exe_file)
        get_file(new_exe_file);
    filp* old = mm->exe_file;
    rcu_assign_pointer(mm->exe_file, new_exe_file);
    if (old)
        fput(old);
}

filp* get_mm_exe_file(mm_struct* mm)
{
    rcu_read_lock();
    filp* exe = rcu_dereference(mm->exe_file);
    if (exe && !get_file_rcu(exe))
        exe = nullptr;
    rcu_read_unlock();
    return exe;
}

filp* get_task_exe_file(task_struct* task)
{
    filp* exe = nullptr;
    task_lock(task);
    mm_struct* mm = task->mm;
    if (mm && !(task->flags & PF_KTHREAD))
        exe = get_mm_exe_file(mm);
    task_unlock(task);
    return exe;
}

}  // namespace varnu
