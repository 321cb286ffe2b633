// Cgroup namespaces: a namespace pins the memberships of the task that made it, and its tasks
// see the groups of those memberships as their hierarchies' roots (paths, mounts, delegation).
#include "cgroup-internal.h"

#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/lock_guard.h>
#include <varnu/nsproxy.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/ucount.h>
#include <varnu/user_namespace.h>

namespace varnu {

// The initial namespace's inode number, next below the UTS namespace's.
constexpr unsigned CGROUP_NS_INIT_INO = 0xEFFFFFFBu;

// Built statically, so it is charged to no user and has no ucounts. With init_css_set as its root
// set, paths seen from it start at the groups of that set.
cgroup_namespace init_cgroup_ns = {
    .count = REFCOUNT_INIT(2),
    .ns = {.stashed = nullptr, .ops = &cgroupns_operations, .inum = CGROUP_NS_INIT_INO},
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .root_cset = &init_css_set,
};

// Returns a namespace carrying a count for the caller, or an ERR_PTR, never null. Without
// CLONE_NEWCGROUP that is the old namespace with one more count.
cgroup_namespace* copy_cgroup_ns(unsigned long flags, user_namespace* user_ns, cgroup_namespace* old_ns)
{
    BUG_ON(!old_ns);
    if (!(flags & CLONE_NEWCGROUP)) {
        get_cgroup_ns(old_ns);
        return old_ns;
    }
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return ERR_PTR<cgroup_namespace>(-EPERM);
    // The new namespace is charged to the caller's effective user in user_ns. A null result means
    // the limit is reached and becomes -ENOSPC.
    ucounts* uc = ucount_inc(user_ns, current_cred()->euid, UCOUNT_CGROUP_NAMESPACES);
    if (!uc)
        return ERR_PTR<cgroup_namespace>(-ENOSPC);

    // The lock keeps the task's css_set from being switched between reading the pointer and taking
    // the count. It is released before the allocation below, which may sleep.
    spin_lock_irq(&css_set_lock);
    css_set* cset = current->cgroups ? current->cgroups : &init_css_set;
    get_css_set(cset);
    spin_unlock_irq(&css_set_lock);

    auto* ns = static_cast<cgroup_namespace*>(kzalloc(sizeof(cgroup_namespace), GFP_KERNEL));
    // This value stands if kzalloc returns null; otherwise ns_alloc_inum overwrites it, with 0 on
    // success. One check on err then covers both failures.
    int err = -ENOMEM;
    if (ns) {
        ns->ns.ops = &cgroupns_operations;
        err = ns_alloc_inum(&ns->ns);
        if (err)
            kfree(ns);
    }
    // Gives back the css_set count and the user's charge; the memory, if there was any, is already
    // freed.
    if (err) {
        put_css_set(cset);
        ucount_dec(uc, UCOUNT_CGROUP_NAMESPACES);
        return ERR_PTR<cgroup_namespace>(err);
    }
    refcount_set(&ns->count, 1);
    // The user namespace is counted only after the last failure point, so the error path has no
    // count on it to drop.
    ns->user_ns = get_user_ns(user_ns);
    ns->ucounts = uc;
    ns->root_cset = cset;
    return ns;
}

void free_cgroup_ns(cgroup_namespace* ns)
{
    // The initial namespace holds a count of its own and never comes here.
    if (WARN_ON(ns == &init_cgroup_ns))
        return;
    // Releases what copy_cgroup_ns acquired. The charge is returned before the count on the user
    // namespace it was made in is dropped.
    put_css_set(ns->root_cset);
    ucount_dec(ns->ucounts, UCOUNT_CGROUP_NAMESPACES);
    put_user_ns(ns->user_ns);
    ns_free_inum(&ns->ns);
    kfree(ns);
}

// Falls back to the initial namespace when the task has no nsproxy. The pointer is borrowed: no
// count is taken.
cgroup_namespace* current_cgroup_ns()
{
    nsproxy* nsp = current->nsproxy;
    return nsp && nsp->cgroup_ns ? nsp->cgroup_ns : &init_cgroup_ns;
}

int cgroup_path_ns_locked(cgroup* cgrp, char* buf, size_t buflen, cgroup_namespace* ns)
{
    // The namespace's root differs per hierarchy, so it is looked up in the one cgrp belongs to.
    // With root /a, the group /a/b is shown as /b.
    cgroup* root = cset_cgroup_from_root(ns->root_cset, cgrp->root);
    return kernfs_path_from_node(cgrp->kn, root->kn, buf, buflen);
}

int cgroup_path_ns(cgroup* cgrp, char* buf, size_t buflen, cgroup_namespace* ns)
{
    mutex_lock(&cgroup_mutex);
    // The mutex may sleep, so it has to be taken before the spinlock, never inside it.
    spin_lock_irq(&css_set_lock);
    int ret = cgroup_path_ns_locked(cgrp, buf, buflen, ns);
    spin_unlock_irq(&css_set_lock);
    mutex_unlock(&cgroup_mutex);
    return ret;
}

// The first-version hierarchy with the lowest number (the unified one is number 0) answers;
// without one the task is at "/".
int task_cgroup_path(task_struct* task, char* buf, size_t buflen)
{
    // Held until return, so it is released after css_set_lock, the reverse of the order of taking.
    mutex_guard m(&cgroup_mutex);
    spin_lock_irq(&css_set_lock);
    cgroup_root* first = nullptr;
    // The list is not assumed to be sorted. With ids 0, 3 and 2, 0 is skipped, 3 is taken, and 2
    // then replaces it.
    for (cgroup_root* root : list_entries(&cgroup_roots, &cgroup_root::root_list))
        if (root->hierarchy_id >= 1 && (!first || root->hierarchy_id < first->hierarchy_id))
            first = root;
    int ret;
    // The path is built against the initial namespace, so it does not depend on the caller's own.
    if (first)
        ret = cgroup_path_ns_locked(task_cgroup_from_root(task, first), buf, buflen, &init_cgroup_ns);
    else
        ret = int(strlcpy(buf, "/", buflen));
    spin_unlock_irq(&css_set_lock);
    return ret;
}

// ---- the "cgroup" namespace-file kind ----

namespace {

cgroup_namespace* to_cg_ns(ns_header* ns) { return container_of(ns, &cgroup_namespace::ns); }

ns_header* cgroupns_get(task_struct* task)
{
    cgroup_namespace* ns = nullptr;
    // The task lock keeps the nsproxy in place until the namespace has its own count, which
    // cgroupns_put later drops.
    task_lock(task);
    if (task->nsproxy && task->nsproxy->cgroup_ns) {
        ns = task->nsproxy->cgroup_ns;
        get_cgroup_ns(ns);
    }
    task_unlock(task);
    // The null case is handled apart because a task may have no nsproxy, for example once it is
    // exiting.
    return ns ? &ns->ns : nullptr;
}

void cgroupns_put(ns_header* ns) { put_cgroup_ns(to_cg_ns(ns)); }

int cgroupns_install(nsproxy* set, ns_header* new_ns)
{
    cgroup_namespace* ns = to_cg_ns(new_ns);
    // The caller needs the capability both in its own user namespace and in the one owning the
    // target namespace.
    if (!ns_capable(current_user_ns(), CAP_SYS_ADMIN) || !ns_capable(ns->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if (ns == set->cgroup_ns)
        return 0;
    // The new namespace is counted before it replaces the old one, whose count held by this
    // nsproxy is dropped.
    get_cgroup_ns(ns);
    put_cgroup_ns(set->cgroup_ns);
    set->cgroup_ns = ns;
    return 0;
}

// Returns the owner without taking a count, so it is valid only as long as the namespace is.
user_namespace* cgroupns_owner(ns_header* ns) { return to_cg_ns(ns)->user_ns; }

}  // namespace

// copy_cgroup_ns points each new namespace at this table, as the initial one does statically.
const ns_file_operations cgroupns_operations = {
    .name = "cgroup",
    .real_ns_name = nullptr,
    .kind = int(CLONE_NEWCGROUP),
    .get = cgroupns_get,
    .put = cgroupns_put,
    .install = cgroupns_install,
    .owner = cgroupns_owner,
    .parent = nullptr,
};

}  // namespace varnu
