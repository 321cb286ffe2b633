// Capability checks and the capget and capset system calls.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

namespace varnu {

// Decides whether a set of credentials holds a capability over a user namespace, and reads or
// replaces a task's capability sets. The checks funnel into cap_capable, which walks the namespace
// tree. The current task's checks reach it through ns_capable_common, which also records the use
// of privilege, while checks on another task, a file's opener or a tracer call it without that
// mark. Credentials of other tasks are read under the RCU read lock.
int file_capabilities_enabled = 1;

// The argument is ignored: being called at all clears the flag.
__init_text int no_file_caps_option(char* text)
{
    file_capabilities_enabled = 0;
    return 1;
}

int cap_capable(const cred* c, user_namespace* targ_ns, int cap, unsigned opts)
{
    // Walk from the target towards the credentials' own namespace: the creator of a namespace
    // holds every capability in it and in its descendants.
    for (user_namespace* ns = targ_ns;; ns = ns->parent) {
        if (ns == c->user_ns)
            return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
        // A namespace at or above the credentials' level that is not their own cannot descend from
        // it, so the walk can stop. This also ends the loop at the root, before a parent is
        // followed past it.
        if (ns->level <= c->user_ns->level)
            return -EPERM;
        // The owner's euid counts only from the direct parent namespace. With credentials at level
        // 0 and a target at level 2, the first pass moves up to level 1; if the euid owns that
        // one, access is granted without looking at cap_effective.
        if (ns->parent == c->user_ns && uid_eq(ns->owner, c->euid))
            return 0;
    }
}

static bool ns_capable_common(user_namespace* ns, int cap, unsigned opts)
{
    // An invalid number is fatal here, whereas file_ns_capable and task_check warn and return
    // false.
    if (!cap_valid(cap)) {
        pr_crit("capability: capable() called with invalid cap=%u\n", unsigned(cap));
        BUG();
    }
    if (cap_capable(current_cred(), ns, cap, opts) == 0) {
        // Set only on success, so the flag shows that the task has actually relied on a
        // capability.
        current->flags |= PF_SUPERPRIV;
        return true;
    }
    return false;
}

bool capable(int cap) { return ns_capable_common(&init_user_ns, cap, CAP_OPT_NONE); }
bool ns_capable(user_namespace* ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NONE); }

// Both ids must map: an inode with a mapped uid but an unmapped gid is refused.
bool inode_owner_mapped_in_ns(user_namespace* ns, const inode* ino)
{
    return kuid_has_mapping(ns, ino->i_uid) && kgid_has_mapping(ns, ino->i_gid);
}

bool capable_wrt_inode_uidgid(const inode* ino, int cap)
{
    user_namespace* ns = current_user_ns();
    return ns_capable(ns, cap) && inode_owner_mapped_in_ns(ns, ino);
}

// Judges the credentials stored in the file, not those of the current task, so passing the file to
// a more privileged process gains nothing.
bool file_ns_capable(const filp* file, user_namespace* ns, int cap)
{
    if (WARN_ON_ONCE(!cap_valid(cap)))
        return false;
    return cap_capable(file->f_cred, ns, cap, CAP_OPT_NONE) == 0;
}
bool ns_capable_noaudit(user_namespace* ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT); }
bool ns_capable_setid(user_namespace* ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_INSETID); }

static bool task_check(task_struct* t, user_namespace* ns, int cap, unsigned opts)
{
    if (WARN_ON(!cap_valid(cap)))
        return false;
    // The task may replace its credentials meanwhile; the read lock keeps the fetched ones alive
    // until cap_capable is done.
    rcu_read_lock();
    bool ok = cap_capable(__task_cred(t), ns, cap, opts) == 0;
    rcu_read_unlock();
    return ok;
}

bool has_ns_capability(task_struct* t, user_namespace* ns, int cap) { return task_check(t, ns, cap, CAP_OPT_NONE); }
bool task_has_ns_capability(task_struct* t, user_namespace* ns, int cap) { return task_check(t, ns, cap, CAP_OPT_NONE); }
bool has_capability(task_struct* t, int cap) { return task_check(t, &init_user_ns, cap, CAP_OPT_NONE); }
bool has_ns_capability_noaudit(task_struct* t, user_namespace* ns, int cap) { return task_check(t, ns, cap, CAP_OPT_NOAUDIT); }
bool task_has_capability_noaudit(task_struct* t, int cap) { return task_check(t, &init_user_ns, cap, CAP_OPT_NOAUDIT); }

bool ptracer_has_capability(task_struct* tsk, user_namespace* ns)
{
    rcu_read_lock();
    const cred* c = rcu_dereference(tsk->ptracer_cred);
    // A null ptracer_cred counts as capable.
    bool ok = !c || cap_capable(c, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT) == 0;
    rcu_read_unlock();
    return ok;
}

void cap_capget(task_struct* target, kernel_cap_t* effective, kernel_cap_t* inheritable,
                kernel_cap_t* permitted)
{
    rcu_read_lock();
    const cred* c = __task_cred(target);
    *effective = c->cap_effective;
    *inheritable = c->cap_inheritable;
    *permitted = c->cap_permitted;
    rcu_read_unlock();
}

// All checks come before the first write, so a refusal leaves new_cred untouched.
int cap_capset(cred* new_cred, const cred* old, const kernel_cap_t* effective,
               const kernel_cap_t* inheritable, const kernel_cap_t* permitted)
{
    if (cap_capable(old, old->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0 &&
        !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
        return -EPERM;  // inheritable may only grow from permitted without CAP_SETPCAP
    // Bits already inheritable may stay even when the bounding set lacks them; only added bits
    // must be in it.
    if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
        return -EPERM;  // never beyond the bounding set
    if (!cap_issubset(*permitted, old->cap_permitted))
        return -EPERM;
    if (!cap_issubset(*effective, *permitted))
        return -EPERM;
    new_cred->cap_effective = *effective;
    new_cred->cap_inheritable = *inheritable;
    new_cred->cap_permitted = *permitted;
    // An ambient bit survives only if it is both permitted and inheritable: ambient {A, B} with
    // permitted {A, B} and inheritable {A} becomes {A}.
    new_cred->cap_ambient = cap_intersect(new_cred->cap_ambient, cap_intersect(*permitted, *inheritable));
    return 0;
}

// A scheduling or nice change of a task whose permitted capabilities the caller does not all
// hold needs CAP_SYS_NICE over the task's namespace.
static int cap_safe_nice(task_struct* p)
{
    rcu_read_lock();
    const cred* target = __task_cred(p);
    // Compares permitted sets, not effective ones, so capabilities the target has merely lowered
    // still count.
    bool covered = cap_issubset(target->cap_permitted, current_cred()->cap_permitted);
    user_namespace* ns = target->user_ns;
    rcu_read_unlock();
    if (!covered && !ns_capable(ns, CAP_SYS_NICE))
        return -EPERM;
    return 0;
}

int cap_check_setscheduler(task_struct* p) { return cap_safe_nice(p); }

int cap_check_traceme(task_struct* parent)
{
    rcu_read_lock();
    const cred* pc = __task_cred(parent);
    const cred* own = current_cred();
    // The parent is the one judged here: it must share the current task's namespace and hold all
    // its permitted capabilities, or else have CAP_SYS_PTRACE over that namespace.
    bool ok = pc->user_ns == own->user_ns && cap_issubset(own->cap_permitted, pc->cap_permitted);
    user_namespace* ns = own->user_ns;
    rcu_read_unlock();
    if (!ok && !task_has_ns_capability(parent, ns, CAP_SYS_PTRACE))
        return -EPERM;
    return 0;
}
int cap_check_setnice(task_struct* p, int nice) { return cap_safe_nice(p); }
int security_task_ioprio_hook(task_struct* p, int ioprio) { return 0; }

}  // namespace varnu
