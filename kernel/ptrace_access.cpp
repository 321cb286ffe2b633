// The ptrace access check (include/varnu/ptrace.h): it guards attaching (kernel/ptrace.cpp)
// and the proc files that show one task's state to another.
#include <varnu/bug.h>
#include <varnu/binfmts.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/ptrace.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/signal.h>
#include <varnu/user_namespace.h>
#include <asm/current.h>

namespace varnu {

namespace {

// Decides whether the current task may look into or attach to another one.
// ptrace_access_mode_check applies the rules in order: same process, matching ids or capability,
// dumpable memory, then the capability policy. ptrace_access_permitted runs it under the task
// lock, and task_mm_get_checked uses that to hand out a referenced mm.
bool same_process(const task_struct* a, const task_struct* b) { return a->signal == b->signal; }

bool caller_has_ptrace_cap(const cred* caller, user_namespace* ns, unsigned mode)
{
    unsigned opts = (mode & PTRACE_MODE_NOAUDIT) ? CAP_OPT_NOAUDIT : CAP_OPT_NONE;
    return cap_capable_cred(caller, ns, CAP_SYS_PTRACE, opts) == 0;
}

}  // namespace

int ptrace_access_mode_check(task_struct* task, unsigned mode)
{
    // Exactly one of the two bits must be set: neither or both is denied, even for a task asking
    // about itself.
    unsigned creds = mode & (PTRACE_MODE_FSCREDS | PTRACE_MODE_REALCREDS);
    if (creds != PTRACE_MODE_FSCREDS && creds != PTRACE_MODE_REALCREDS) {
        WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
        return -EPERM;
    }
    // Threads of one process see each other freely.
    if (same_process(task, current))
        return 0;

    const cred* caller = current_cred();
    rcu_read_lock();
    const cred* tcred = __task_cred(task);
    kuid_t caller_uid = creds == PTRACE_MODE_FSCREDS ? caller->fsuid : caller->uid;
    kgid_t caller_gid = creds == PTRACE_MODE_FSCREDS ? caller->fsgid : caller->gid;
    // All three target ids must match: a set-uid program with uid 1000 and euid 0 does not match a
    // caller with uid 1000.
    bool ids_match = uid_eq(caller_uid, tcred->euid) && uid_eq(caller_uid, tcred->suid) &&
                     uid_eq(caller_uid, tcred->uid) && gid_eq(caller_gid, tcred->egid) &&
                     gid_eq(caller_gid, tcred->sgid) && gid_eq(caller_gid, tcred->gid);
    if (!ids_match && !caller_has_ptrace_cap(caller, tcred->user_ns, mode)) {
        rcu_read_unlock();
        return -EPERM;
    }
    // A task that is not dumpable by its user keeps its memory to itself.
    mm_struct* mm = task->mm;
    // A task without an mm skips this test.
    if (mm && mm_get_dumpable(mm) != int(SUID_DUMP_USER) &&
        !caller_has_ptrace_cap(caller, mm->user_ns, mode)) {
        rcu_read_unlock();
        return -EPERM;
    }
    rcu_read_unlock();
    // The capability policy's rule ends the check.
    return cap_check_ptrace_access(task, mode);
}

bool ptrace_access_permitted(task_struct* task, unsigned mode)
{
    task_lock(task);
    int err = ptrace_access_mode_check(task, mode);
    task_unlock(task);
    return err == 0;
}

// Returns null for a task without an mm, an ERR_PTR on failure, or else a reference the caller
// must drop with mmput.
mm_struct* task_mm_get_checked(task_struct* task, unsigned mode)
{
    // Held over both steps, so an exec cannot change the mm or credentials between taking the
    // reference and checking access.
    int err = down_read_killable(&task->signal->exec_update_lock);
    if (err)
        return ERR_PTR<mm_struct>(err);
    mm_struct* mm = get_task_mm(task);
    if (mm && mm != current->mm && !ptrace_access_permitted(task, mode)) {
        mmput(mm);
        mm = ERR_PTR<mm_struct>(-EACCES);
    }
    up_read(&task->signal->exec_update_lock);
    return mm;
}

}  // namespace varnu
