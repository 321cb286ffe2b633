// Pid namespaces beyond the initial one: creation and nesting, the pid-record caches by
// depth, the end of a namespace when its init exits, reboot requests inside a namespace and
// the "pid" / "pid_for_children" namespace-file kinds.
#include <stddef.h>

#include <uapi/varnu/wait.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exit.h>
#include <varnu/init.h>
#include <varnu/mutex.h>
#include <varnu/pid_namespace.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/ucount.h>
#include <varnu/user_namespace.h>

#include "wait_internal.h"

namespace varnu {

namespace {

kmem_cache* pid_ns_cachep;

// The pid-record caches of levels 1..MAX_PID_NS_LEVEL, made on first use and kept.
DEFINE_MUTEX(pid_caches_mutex);
kmem_cache* pid_caches[MAX_PID_NS_LEVEL];
char pid_cache_names[MAX_PID_NS_LEVEL][12];

kmem_cache* pid_cache_for_level(unsigned level)
{
    kmem_cache** slot = &pid_caches[level - 1];
    mutex_guard g(&pid_caches_mutex);
    if (!*slot) {
        snprintf(pid_cache_names[level - 1], sizeof(pid_cache_names[0]), "pid_%u", level + 1);
        size_t size = sizeof(pid) + level * sizeof(pid_number);
        *slot = kmem_cache_create(pid_cache_names[level - 1], size, 0,
                                  SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, nullptr);
    }
    return *slot;
}

ucounts* inc_pid_namespaces(user_namespace* ns)
{
    return ucount_inc(ns, current_euid(), UCOUNT_PID_NAMESPACES);
}

void proc_release_work(work_item* work) { pid_ns_proc_release(work); }

pid_namespace* create_pid_namespace(user_namespace* user_ns, pid_namespace* parent)
{
    // The new namespace's owner must be allowed over its parent's.
    if (!user_ns_is_descendant(user_ns, parent->user_ns))
        return ERR_PTR<pid_namespace>(-EINVAL);
    unsigned level = parent->level + 1;
    if (level > MAX_PID_NS_LEVEL)
        return ERR_PTR<pid_namespace>(-ENOSPC);
    ucounts* uc = inc_pid_namespaces(user_ns);
    if (!uc)
        return ERR_PTR<pid_namespace>(-ENOSPC);

    int err = -ENOMEM;
    auto* ns = static_cast<pid_namespace*>(kmem_cache_zalloc(pid_ns_cachep, GFP_KERNEL));
    if (!ns)
        goto out_dec;
    idr_init(&ns->idr);
    ns->pid_cache = pid_cache_for_level(level);
    if (!ns->pid_cache)
        goto out_free;
    ns->ns.ops = &pidns_operations;
    err = ns_alloc_inum(&ns->ns);
    if (err)
        goto out_free;
    refcount_set(&ns->count, 1);
    ns->level = level;
    ns->parent = get_pid_ns(parent);
    ns->user_ns = get_user_ns(user_ns);
    ns->ucounts = uc;
    ns->pid_in_use = PIDNS_ADDING;
    INIT_WORK(&ns->proc_work, proc_release_work);
    return ns;

out_free:
    idr_destroy(&ns->idr);
    kmem_cache_free(pid_ns_cachep, ns);
out_dec:
    ucount_dec(uc, UCOUNT_PID_NAMESPACES);
    return ERR_PTR<pid_namespace>(err);
}

void delayed_free_pidns(rcu_head* head)
{
    pid_namespace* ns = container_of(head, &pid_namespace::rcu);
    ucount_dec(ns->ucounts, UCOUNT_PID_NAMESPACES);
    put_user_ns(ns->user_ns);
    kmem_cache_free(pid_ns_cachep, ns);
}

void destroy_pid_namespace(pid_namespace* ns)
{
    ns_free_inum(&ns->ns);
    idr_destroy(&ns->idr);
    call_rcu(&ns->rcu, delayed_free_pidns);
}

}  // namespace

void __init_text pid_ns_cache_init()
{
    pid_ns_cachep = kmem_cache_create("pid_namespace", sizeof(pid_namespace), 4, SLAB_PANIC,
                                      nullptr);
}

pid_namespace* pid_ns_copy(unsigned long flags, user_namespace* user_ns, pid_namespace* old)
{
    if (!(flags & CLONE_NEWPID))
        return get_pid_ns(old);
    // A second unshare before the first child: the namespace for children is not the
    // caller's own any more.
    if (task_active_pid_ns(current) != old)
        return ERR_PTR<pid_namespace>(-EINVAL);
    return create_pid_namespace(user_ns, old);
}

void put_pid_ns(pid_namespace* ns)
{
    while (ns && ns != &init_pid_ns) {
        pid_namespace* parent = ns->parent;
        if (!refcount_dec_and_test(&ns->count))
            break;
        destroy_pid_namespace(ns);
        ns = parent;
    }
}

bool pid_ns_is_descendant(const pid_namespace* ns, const pid_namespace* ancestor)
{
    if (!ns || !ancestor || ns->level < ancestor->level)
        return false;
    while (ns->level > ancestor->level)
        ns = ns->parent;
    return ns == ancestor;
}

void pid_ns_zap_all(pid_namespace* ns)
{
    pid_ns_stop_adding(ns);
    // Children exiting from now on reap themselves.
    kernel_sigaction(SIGCHLD, SIG_IGN);

    {
        process_list_guard g;
        rcu_read_lock();
        int nr = 2;
        pid* p;
        while ((p = pid_ns_find_next(&nr, ns))) {
            task_struct* t = pid_task(p, PIDTYPE_PID);
            if (t && !sigkill_pending(t)) {
                int ignored = signal_send_to_task(SIGKILL, SEND_SIG_PRIV, t, SIG_TARGET_PROCESS);
                (void)ignored;
            }
            nr++;
        }
        rcu_read_unlock();
    }

    // Reap every child (the reparented orphans included) until there are none.
    long ret;
    do {
        clear_tsk_sigpending(current);
        wait_result info{};
        ret = kernel_waitid(P_ALL, 0, &info, WEXITED | __WALL, nullptr);
    } while (ret != -ECHILD);

    // Tasks of the namespace that are not our children (threads of other parents being
    // reaped elsewhere) still hold numbers: wait until only ours are left.
    unsigned own = thread_group_leader(current) ? 1 : 2;
    for (;;) {
        current->state = TASK_INTERRUPTIBLE;
        if (READ_ONCE(ns->pid_in_use) == own)
            break;
        clear_tsk_sigpending(current);
        schedule();
    }
    current->state = TASK_RUNNING;

    if (ns->reboot) {
        current->signal->group_exit_code = ns->reboot;
        current->exit_code = ns->reboot;
    }
}

void pid_ns_exit_init(task_struct* tsk, bool group_dead)
{
    pid_namespace* ns = task_active_pid_ns(tsk);
    if (!group_dead || !ns || ns == &init_pid_ns)
        return;
    task_struct* reaper = READ_ONCE(ns->child_reaper);
    if (reaper && reaper->signal == tsk->signal)
        pid_ns_zap_all(ns);
}

// The commands of the reboot call (its magic numbers already checked).
constexpr unsigned REBOOT_RESTART = 0x01234567u;
constexpr unsigned REBOOT_RESTART2 = 0xA1B2C3D4u;
constexpr unsigned REBOOT_POWER_OFF = 0x4321FEDCu;
constexpr unsigned REBOOT_HALT = 0xCDEF0123u;

int pid_ns_reboot_reaper(pid_namespace* ns, unsigned command)
{
    if (ns == &init_pid_ns)
        return 0;
    switch (command) {
    case REBOOT_RESTART:
    case REBOOT_RESTART2:
        ns->reboot = SIGHUP;
        break;
    case REBOOT_POWER_OFF:
    case REBOOT_HALT:
        ns->reboot = SIGINT;
        break;
    default:
        return -EINVAL;
    }
    {
        rcu_read_lock();
        task_struct* reaper = ns->child_reaper;
        if (reaper) {
            int ignored = signal_send_to_task(SIGKILL, SEND_SIG_PRIV, reaper, SIG_TARGET_PROCESS);
            (void)ignored;
        }
        rcu_read_unlock();
    }
    do_exit(0);
}

// ---- the "pid" and "pid_for_children" namespace-file kinds ----

namespace {

pid_namespace* to_pid_ns(ns_header* ns) { return container_of(ns, &pid_namespace::ns); }

ns_header* pidns_get(task_struct* task)
{
    rcu_read_lock();
    pid_namespace* ns = task_active_pid_ns(task);
    get_pid_ns(ns);
    rcu_read_unlock();
    return ns ? &ns->ns : nullptr;
}

ns_header* pidns_for_children_get(task_struct* task)
{
    pid_namespace* ns = nullptr;
    task_lock(task);
    if (task->nsproxy) {
        ns = task->nsproxy->pid_ns_for_children;
        get_pid_ns(ns);
    }
    task_unlock(task);
    // A namespace is shown only once its init exists.
    if (ns && !READ_ONCE(ns->child_reaper)) {
        put_pid_ns(ns);
        ns = nullptr;
    }
    return ns ? &ns->ns : nullptr;
}

void pidns_put(ns_header* ns) { put_pid_ns(to_pid_ns(ns)); }

int pidns_install(nsproxy* set, ns_header* hdr)
{
    pid_namespace* ns = to_pid_ns(hdr);
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        return -EPERM;
    // Only the own namespace or one below it: a task cannot leave its namespace upwards.
    if (!pid_ns_is_descendant(ns, task_active_pid_ns(current)))
        return -EINVAL;
    put_pid_ns(set->pid_ns_for_children);
    set->pid_ns_for_children = get_pid_ns(ns);
    return 0;
}

user_namespace* pidns_owner(ns_header* ns) { return to_pid_ns(ns)->user_ns; }

ns_header* pidns_parent(ns_header* hdr)
{
    pid_namespace* ns = to_pid_ns(hdr);
    pid_namespace* parent = ns->parent;
    // The parent is shown only to tasks at or above it.
    if (!parent || !pid_ns_is_descendant(parent, task_active_pid_ns(current)))
        return ERR_PTR<ns_header>(-EPERM);
    get_pid_ns(parent);
    return &parent->ns;
}

}  // namespace

const ns_file_operations pidns_operations = {
    .name = "pid",
    .real_ns_name = nullptr,
    .kind = int(CLONE_NEWPID),
    .get = pidns_get,
    .put = pidns_put,
    .install = pidns_install,
    .owner = pidns_owner,
    .parent = pidns_parent,
};

const ns_file_operations pidns_for_children_operations = {
    .name = "pid_for_children",
    .real_ns_name = "pid",
    .kind = int(CLONE_NEWPID),
    .get = pidns_for_children_get,
    .put = pidns_put,
    .install = pidns_install,
    .owner = pidns_owner,
    .parent = pidns_parent,
};

}  // namespace varnu
