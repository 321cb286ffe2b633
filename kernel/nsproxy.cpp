// The namespace set: its copy at fork, unshare and setns.
//
// Of the kinds the set holds, mount, UTS, IPC, pid, cgroup and network namespaces are built
// (user namespaces hang off the credentials).
#include <net/net_namespace.h>
#include <varnu/cgroup_namespace.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/ipc.h>
#include <varnu/ipc_namespace.h>
#include <varnu/irqflags.h>
#include <varnu/fd_table.h>
#include <varnu/fork.h>
#include <varnu/file.h>
#include <varnu/task_fs_info.h>
#include <varnu/mm_region.h>
#include <varnu/mnt_namespace.h>
#include <varnu/nsproxy.h>
#include <varnu/pid.h>
#include <varnu/pid_namespace.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/user_namespace.h>
#include <varnu/utsname.h>

namespace varnu {

nsproxy init_nsproxy = {
    .count = ATOMIC_INIT(1),
    .uts_ns = &init_uts_ns,
    .ipc_ns = &ipc_ns_initial,
    .mnt_ns = nullptr,
    .pid_ns_for_children = &init_pid_ns,
    .net_ns = &init_net,
    .cgroup_ns = &init_cgroup_ns,
};

static kmem_cache* nsproxy_cachep;

void __init_text nsproxy_cache_init()
{
    nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(nsproxy), 0, SLAB_PANIC, nullptr);
}

nsproxy* nsproxy_create_new(unsigned long flags, task_struct* task, user_namespace* user_ns,
                            task_fs_info* fs)
{
    // The members are copied in the order mount, UTS, IPC, pid, cgroup, network.
    auto* ns = static_cast<nsproxy*>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL));
    if (!ns)
        return ERR_PTR<nsproxy>(-ENOMEM);
    const nsproxy* old = task->nsproxy;
    ns->count = ATOMIC_INIT(1);
    // Before the mount start-up there is no mount namespace to share or copy.
    if (!old->mnt_ns) {
        if (flags & CLONE_NEWNS) {
            kmem_cache_free(nsproxy_cachep, ns);
            return ERR_PTR<nsproxy>(-EINVAL);
        }
        ns->mnt_ns = nullptr;
    } else {
        ns->mnt_ns = copy_mount_namespace(flags, old->mnt_ns, user_ns, fs);
        if (IS_ERR(ns->mnt_ns)) {
            long err = PTR_ERR(ns->mnt_ns);
            kmem_cache_free(nsproxy_cachep, ns);
            return ERR_PTR<nsproxy>(err);
        }
    }
    long err;
    ns->uts_ns = uts_ns_copy(flags, user_ns, old->uts_ns);
    if (IS_ERR(ns->uts_ns)) {
        err = PTR_ERR(ns->uts_ns);
        goto out_uts;
    }
    ns->ipc_ns = ipc_ns_create(flags, user_ns, old->ipc_ns);
    if (IS_ERR(ns->ipc_ns)) {
        err = PTR_ERR(ns->ipc_ns);
        goto out_ipc;
    }
    ns->pid_ns_for_children = pid_ns_copy(flags, user_ns, old->pid_ns_for_children);
    if (IS_ERR(ns->pid_ns_for_children)) {
        err = PTR_ERR(ns->pid_ns_for_children);
        goto out_pid;
    }
    ns->cgroup_ns = copy_cgroup_ns(flags, user_ns, old->cgroup_ns);
    if (IS_ERR(ns->cgroup_ns)) {
        err = PTR_ERR(ns->cgroup_ns);
        goto out_cgroup;
    }
    ns->net_ns = netns_create_or_share(flags, user_ns, old->net_ns);
    if (IS_ERR(ns->net_ns)) {
        err = PTR_ERR(ns->net_ns);
        goto out_net;
    }
    return ns;

    // Each step undoes the ones that succeeded before it.
out_net:
    put_cgroup_ns(ns->cgroup_ns);
out_cgroup:
    put_pid_ns(ns->pid_ns_for_children);
out_pid:
    ipc_ns_put(ns->ipc_ns);
out_ipc:
    put_uts_ns(ns->uts_ns);
out_uts:
    if (ns->mnt_ns)
        put_mount_namespace(ns->mnt_ns);
    kmem_cache_free(nsproxy_cachep, ns);
    return ERR_PTR<nsproxy>(err);
}

void nsproxy_free(nsproxy* ns)
{
    // The initial set is static and holds a count of its own.
    if (WARN_ON(ns == &init_nsproxy))
        return;
    if (ns->mnt_ns)
        put_mount_namespace(ns->mnt_ns);
    if (ns->uts_ns)
        put_uts_ns(ns->uts_ns);
    if (ns->ipc_ns)
        ipc_ns_put(ns->ipc_ns);
    put_pid_ns(ns->pid_ns_for_children);
    if (ns->cgroup_ns)
        put_cgroup_ns(ns->cgroup_ns);
    if (ns->net_ns)
        put_net(ns->net_ns);
    kmem_cache_free(nsproxy_cachep, ns);
}

int nsproxy_copy_for_fork(unsigned long flags, task_struct* p)
{
    nsproxy* old = p->nsproxy;
    if (!(flags & CLONE_NEWNS_ALL)) {
        get_nsproxy(old);
        return 0;
    }
    // The child's credentials are already set up, possibly in a user namespace this same
    // clone created (whose creator holds every capability in it).
    user_namespace* user_ns = p->cred->user_ns;
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // The child would share the semaphore undo list of a namespace it is not in.
    if ((flags & (CLONE_NEWIPC | CLONE_SYSVSEM)) == (CLONE_NEWIPC | CLONE_SYSVSEM))
        return -EINVAL;
    nsproxy* ns = nsproxy_create_new(flags, p, user_ns, p->fs);
    if (IS_ERR(ns))
        return int(PTR_ERR(ns));
    p->nsproxy = ns;
    return 0;
}

int nsproxy_unshare(unsigned long flags, nsproxy** new_nsp, cred* new_cred, task_fs_info* new_fs)
{
    *new_nsp = nullptr;
    if (!(flags & CLONE_NEWNS_ALL))
        return 0;
    // New credentials come with a new user namespace, in which the caller holds everything.
    user_namespace* user_ns = new_cred ? new_cred->user_ns : current_user_ns();
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    nsproxy* ns = nsproxy_create_new(flags, current, user_ns, new_fs ? new_fs : current->fs);
    if (IS_ERR(ns))
        return int(PTR_ERR(ns));
    *new_nsp = ns;
    return 0;
}

void nsproxy_switch(task_struct* p, nsproxy* new_ns)
{
    nsproxy* old;
    {
        irq_save_guard irq;
        task_lock(p);
        old = p->nsproxy;
        p->nsproxy = new_ns;
        task_unlock(p);
    }
    if (old)
        put_nsproxy(old);
}

void nsproxy_drop_for_exit(task_struct* p) { nsproxy_switch(p, nullptr); }

int nsproxy_setns_install(ns_header* ns, int nstype)
{
    if (nstype && ns->ops->kind != nstype)
        return -EINVAL;
    nsproxy* set = nsproxy_create_new(0, current, current_user_ns(), current->fs);
    if (IS_ERR(set))
        return int(PTR_ERR(set));
    int err = ns->ops->install(set, ns);
    if (err) {
        nsproxy_free(set);
        return err;
    }
    nsproxy_switch(current, set);
    return 0;
}

long ksys_setns(int fd, int nstype)
{
    filp* f = get_ns_file(fd);
    if (IS_ERR(f))
        return PTR_ERR(f);
    // The open file keeps the namespace alive while it is installed.
    int err = nsproxy_setns_install(ns_of_file(f), nstype);
    fput(f);
    return err;
}

// The flags unshare knows: the sharing flags a process can give up and the namespace flags.
constexpr unsigned long UNSHARE_VALID = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND |
                                        CLONE_THREAD | CLONE_SYSVSEM | CLONE_NEWNS_ALL |
                                        CLONE_NEWUSER;

static bool process_has_other_threads(task_struct* t) { return next_thread(t) != t; }

long ksys_unshare(unsigned long flags)
{
    if (flags & CLONE_NEWUSER)
        flags |= CLONE_THREAD | CLONE_FS;
    if (flags & CLONE_VM)
        flags |= CLONE_SIGHAND;
    if (flags & CLONE_SIGHAND)
        flags |= CLONE_THREAD;
    if (flags & CLONE_NEWNS)
        flags |= CLONE_FS;

    if (flags & ~UNSHARE_VALID)
        return -EINVAL;
    if ((flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) && process_has_other_threads(current))
        return -EINVAL;
    // Handlers shared with another process (clone with CLONE_SIGHAND) cannot be given up.
    if ((flags & (CLONE_SIGHAND | CLONE_VM)) && current->sighand &&
        refcount_read(&current->sighand->count) > 1)
        return -EINVAL;
    if ((flags & CLONE_VM) && current->mm && atomic_read(&current->mm->mm_users) > 1)
        return -EINVAL;
    // A record of root and working directory shared with other tasks is copied first, so
    // that a new mount namespace moves only the caller's paths onto its copies.
    task_fs_info* new_fs = nullptr;
    if ((flags & CLONE_FS) && current->fs && current->fs->users > 1) {
        new_fs = copy_fs_info(current->fs);
        if (!new_fs)
            return -ENOMEM;
    }
    // A descriptor table shared with another task: a private copy.
    files_table* new_files;
    int err = unshare_fd(flags, &new_files);
    if (err) {
        if (new_fs)
            free_fs_info(new_fs);
        return err;
    }

    cred* new_cred = nullptr;
    nsproxy* new_nsproxy = nullptr;
    err = user_ns_unshare(flags, &new_cred);
    if (!err)
        err = nsproxy_unshare(flags, &new_nsproxy, new_cred, new_fs);
    if (err) {
        if (new_cred)
            abort_creds(new_cred);
        if (new_files)
            put_files_table(new_files);
        if (new_fs)
            free_fs_info(new_fs);
        return err;
    }
    if (new_fs) {
        task_fs_info* old = current->fs;
        int left;
        {
            irq_save_guard irq;
            task_lock(current);
            left = --old->users;
            current->fs = new_fs;
            task_unlock(current);
        }
        if (!left)
            free_fs_info(old);
    }
    // Adjustments and created segments belong to the IPC namespace being left; a shared undo
    // set given up is applied now too.
    if (flags & (CLONE_NEWIPC | CLONE_SYSVSEM))
        sem_exit_undo(current);
    if (flags & CLONE_NEWIPC) {
        shm_exit_detach(current);
        list_init(&current->shm_created);
    }
    if (new_nsproxy)
        nsproxy_switch(current, new_nsproxy);
    if (new_files)
        replace_task_files(new_files);
    if (new_cred)
        commit_creds(new_cred);
    return 0;
}

long sys_unshare(unsigned long unshare_flags) { return ksys_unshare(unshare_flags); }
long sys_setns(int fd, int nstype) { return ksys_setns(fd, nstype); }

}  // namespace varnu
