// The capability family: the checks the rest of the kernel calls, each of which ends in the
// capability policy's one test (cap_capable_cred, security/commoncap.cpp). The checks of the
// current task refuse an unknown capability and mark the task as having used a privilege.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/user_namespace.h>

namespace varnu {

static bool ns_capable_common(user_namespace* ns, int cap, unsigned opts)
{
    if (!cap_valid(cap)) {
        pr_crit("capability: capable() called with invalid cap=%u\n", unsigned(cap));
        BUG();
    }
    if (cap_capable_cred(current_cred(), ns, cap, opts) == 0) {
        current->flags |= PF_SUPERPRIV;
        return true;
    }
    return false;
}

bool capable(int cap) { return ns_capable_common(&init_user_ns, cap, CAP_OPT_NONE); }
bool ns_capable(user_namespace* ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NONE); }

bool inode_owner_mapped_in_ns(user_namespace* ns, const inode* ino)
{
    return kuid_has_mapping(ns, ino->i_uid) && kgid_has_mapping(ns, ino->i_gid);
}

bool capable_wrt_inode_uidgid(const inode* ino, int cap)
{
    user_namespace* ns = current_user_ns();
    return ns_capable(ns, cap) && inode_owner_mapped_in_ns(ns, ino);
}

bool ns_capable_noaudit(user_namespace* ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT); }
bool ns_capable_setid(user_namespace* ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_INSETID); }

bool file_ns_capable(const filp* file, user_namespace* ns, int cap)
{
    if (!cap_valid(cap)) {
        pr_crit("capability: capable() called with invalid cap=%u\n", unsigned(cap));
        BUG();
    }
    return cap_capable_cred(file->f_cred, ns, cap, CAP_OPT_NONE) == 0;
}

static bool task_check(task_struct* t, user_namespace* ns, int cap, unsigned opts)
{
    rcu_read_lock();
    bool ok = cap_capable_cred(__task_cred(t), ns, cap, opts) == 0;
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
    bool ok = !c || cap_capable_cred(c, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT) == 0;
    rcu_read_unlock();
    return ok;
}

}  // namespace varnu
