// Host stand-ins for what the per-process status and descriptor files call before the
// owners' definitions are merged: only enough to link and to set tests up.
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/pid.h>
#include <varnu/ptrace.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>

#include "../../../fs/proc/base_internal.h"
#include "../../../fs/proc/internal.h"
#include "../../../fs/proc/task_files.h"

namespace varnu {

// procpid
pid* proc_inode_pid(const inode* ino) { return PROC_I(ino)->pid; }
// procpid
task_struct* proc_inode_task(const inode* ino) { return get_pid_task(PROC_I(ino)->pid, PIDTYPE_PID); }
// procpid
mm_struct* proc_open_task_mm(inode* ino, unsigned mode)
{
    task_struct* task = proc_inode_task(ino);
    if (!task)
        return ERR_PTR<mm_struct>(-ESRCH);
    mm_struct* mm = task_mm_get_checked(task, mode | PTRACE_MODE_FSCREDS);
    put_task_struct(task);
    if (!IS_ERR_OR_NULL(mm)) {
        mmgrab(mm);
        mmput(mm);
    }
    return mm;
}
// procpid
void proc_task_owner_ids(task_struct* task, u16, kuid_t* uid, kgid_t* gid)
{
    *uid = task->cred->euid;
    *gid = task->cred->egid;
}
// procpid
inode* proc_pid_inode_new(superblock*, task_struct*, u16) { return nullptr; }
// procpid
int proc_pid_dentry_delete(const dentry*) { return 0; }
// procpid
int proc_pid_setattr(dentry*, iattr*) { return -EPERM; }
// procpid
bool proc_readdir_emit_entry(filp*, dir_context*, const char*, unsigned, proc_instantiate_fn,
                             task_struct*, const void*)
{
    return false;
}
// procpid
const inode_operations proc_pid_link_inode_ops = {};
// procpid
int proc_pid_link_read(dentry*, char __user*, int) { return -ENOENT; }
// procpid
const char* proc_pid_link_follow(dentry*, inode*, delayed_release*) { return ERR_PTR<const char>(-ENOENT); }
// proccore
u32 proc_name_to_number(const char* name, unsigned len)
{
    u64 n = 0;
    if (!len || (name[0] == '0' && len > 1))
        return ~0u;
    for (unsigned i = 0; i < len; i++) {
        if (name[i] < '0' || name[i] > '9')
            return ~0u;
        n = n * 10 + u64(name[i] - '0');
        if (n >= 0xffffffffull)
            return ~0u;
    }
    return u32(n);
}

}  // namespace varnu
