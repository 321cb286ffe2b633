// IPC namespaces: the initial record, creation for CLONE_NEWIPC, the teardown at the last
// reference, and the "ipc" namespace-file kind behind /proc/PID/ns/ipc and setns.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/ipc.h>
#include <varnu/ipc_namespace.h>
#include <varnu/nsproxy.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/ucount.h>
#include <varnu/user_namespace.h>

namespace varnu {

ipc_namespace ipc_ns_initial = {
    .count = REFCOUNT_INIT(1),
    .user_ns = &init_user_ns,
    .ns = {.stashed = nullptr, .ops = &ipc_ns_ops, .inum = IPC_NS_INIT_INO},
};

ipc_namespace* ipc_ns_create(unsigned long flags, user_namespace* user_ns, ipc_namespace* old_ns)
{
    if (!(flags & CLONE_NEWIPC))
        return ipc_ns_get(old_ns);

    ucounts* uc = ucount_inc(user_ns, current_euid(), UCOUNT_IPC_NAMESPACES);
    if (!uc)
        return ERR_PTR<ipc_namespace>(-ENOSPC);
    auto* ns = static_cast<ipc_namespace*>(kzalloc(sizeof(ipc_namespace), GFP_KERNEL));
    if (!ns) {
        ucount_dec(uc, UCOUNT_IPC_NAMESPACES);
        return ERR_PTR<ipc_namespace>(-ENOMEM);
    }
    ns->ns.ops = &ipc_ns_ops;
    int err = ns_alloc_inum(&ns->ns);
    if (err) {
        kfree(ns);
        ucount_dec(uc, UCOUNT_IPC_NAMESPACES);
        return ERR_PTR<ipc_namespace>(err);
    }
    refcount_set(&ns->count, 1);
    ns->user_ns = get_user_ns(user_ns);
    ns->ucounts = uc;

    err = mq_ns_init(ns);
    if (err) {
        put_user_ns(ns->user_ns);
        ns_free_inum(&ns->ns);
        kfree(ns);
        ucount_dec(uc, UCOUNT_IPC_NAMESPACES);
        return ERR_PTR<ipc_namespace>(err);
    }
    sem_ns_init(ns);
    msg_ns_init(ns);
    shm_ns_init(ns);
    return ns;
}

void ipc_ns_put(ipc_namespace* ns)
{
    if (!refcount_dec_and_lock(&ns->count, &mq_lock))
        return;
    // The initial namespace holds a count of its own and never comes here.
    if (WARN_ON(ns == &ipc_ns_initial)) {
        spin_unlock(&mq_lock);
        return;
    }
    // Operations on mqueue inodes that are still open find no namespace from here on.
    mq_ns_clear(ns);
    spin_unlock(&mq_lock);
    mq_ns_unmount(ns);
    sem_ns_exit(ns);
    msg_ns_exit(ns);
    shm_ns_exit(ns);
    ucount_dec(ns->ucounts, UCOUNT_IPC_NAMESPACES);
    put_user_ns(ns->user_ns);
    ns_free_inum(&ns->ns);
    kfree(ns);
}

// ---- the "ipc" namespace-file kind ----

namespace {

ipc_namespace* to_ipc_ns(ns_header* ns) { return container_of(ns, &ipc_namespace::ns); }

ns_header* ipcns_get(task_struct* task)
{
    ipc_namespace* ns = nullptr;
    task_lock(task);
    if (task->nsproxy)
        ns = ipc_ns_get(task->nsproxy->ipc_ns);
    task_unlock(task);
    return ns ? &ns->ns : nullptr;
}

void ipcns_put(ns_header* ns) { ipc_ns_put(to_ipc_ns(ns)); }

int ipcns_install(nsproxy* set, ns_header* new_ns)
{
    ipc_namespace* ns = to_ipc_ns(new_ns);
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        return -EPERM;
    // The caller's adjustments belong to the namespace it leaves.
    sem_exit_undo(current);
    ipc_ns_put(set->ipc_ns);
    set->ipc_ns = ipc_ns_get(ns);
    return 0;
}

user_namespace* ipcns_owner(ns_header* ns) { return to_ipc_ns(ns)->user_ns; }

}  // namespace

const ns_file_operations ipc_ns_ops = {
    .name = "ipc",
    .real_ns_name = nullptr,
    .kind = int(CLONE_NEWIPC),
    .get = ipcns_get,
    .put = ipcns_put,
    .install = ipcns_install,
    .owner = ipcns_owner,
    .parent = nullptr,
};

}  // namespace varnu
