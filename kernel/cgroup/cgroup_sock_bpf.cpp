// The groups that sockets remember (the unified-hierarchy group of the task that created the
// socket, for the programs attached there) and the lookup of a group by its path.
#include "cgroup-internal.h"

#include <varnu/bpf_cgroup.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernfs.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/string.h>

namespace varnu {

void cgroup_sk_alloc(u64* skcd)
{
    // Interrupt context has no task whose group would mean anything.
    if (in_interrupt())
        return;
    for (;;) {
        rcu_read_lock();
        css_set* cset = rcu_dereference(current->cgroups);
        cgroup* cgrp = cset ? cset->dfl_cgrp : init_css_set.dfl_cgrp;
        // A failed try-get means the group is being released and the task is about to move.
        const bool got = cgroup_tryget(cgrp);
        if (got) {
            *skcd = u64(reinterpret_cast<uintptr_t>(cgrp));
            percpu_ref_get(&cgrp->bpf.refcnt);
        }
        rcu_read_unlock();
        if (got)
            return;
        cpu_relax();
    }
}

void cgroup_sk_clone(u64* skcd)
{
    if (*skcd == 0 || (*skcd & SOCK_CGROUP_NOREF))
        return;
    // The group may be gone from the tree already: the listener kept it.
    cgroup* cgrp = sock_cgroup_ptr(*skcd);
    css_get(&cgrp->self);
    percpu_ref_get(&cgrp->bpf.refcnt);
}

void cgroup_sk_free(u64* skcd)
{
    if ((*skcd & SOCK_CGROUP_NOREF) || !sock_cgroup_ptr(*skcd))
        return;
    cgroup* cgrp = sock_cgroup_ptr(*skcd);
    percpu_ref_put(&cgrp->bpf.refcnt);
    cgroup_put(cgrp);
}

cgroup* cgroup_get_from_path(const char* path)
{
    mutex_lock(&cgroup_mutex);
    kernfs_node* kn = cgrp_dfl_root.cgrp.kn;
    kernfs_get(kn);
    char name[256];
    cgroup* cgrp;
    const char* p = path;
    for (;;) {
        while (*p == '/')
            p++;
        if (!*p)
            break;
        size_t len = 0;
        while (p[len] && p[len] != '/')
            len++;
        kernfs_node* next = nullptr;
        if (len < sizeof(name)) {
            memcpy(name, p, len);
            name[len] = '\0';
            next = kernfs_type(kn) == KERNFS_DIR ? kernfs_find_and_get(kn, name) : nullptr;
        }
        kernfs_put(kn);
        if (!next) {
            cgrp = ERR_PTR<cgroup>(-ENOENT);
            goto out;
        }
        kn = next;
        p += len;
    }
    if (kernfs_type(kn) != KERNFS_DIR) {
        cgrp = ERR_PTR<cgroup>(-ENOTDIR);
    } else {
        cgrp = static_cast<cgroup*>(kn->priv);
        if (cgrp)
            cgroup_get_live(cgrp);
        else
            cgrp = ERR_PTR<cgroup>(-ENOENT);
    }
    kernfs_put(kn);
out:
    mutex_unlock(&cgroup_mutex);
    return cgrp;
}

}  // namespace varnu
