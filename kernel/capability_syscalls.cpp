// The capget and capset system calls.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/uaccess.h>

namespace varnu {

// provided by pids: the thread with that id in the current task's pid namespace, or none;
// the caller holds rcu_read_lock.
task_struct* pid_find_task_vnr(int nr);

// The number of data records the header's version carries; a version not known is replaced
// by ours in the header, and -EINVAL.
static int cap_validate_magic(cap_user_header __user* header, unsigned* tocopy)
{
    static bool warned_legacy, warned_v2;
    u32 version;
    if (user_copy_in(&version, &header->version, sizeof(version)))
        return -EFAULT;
    switch (version) {
    case CAPABILITY_VERSION_1:
        if (!warned_legacy) {
            warned_legacy = true;
            pr_info("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
                    current->comm);
        }
        *tocopy = CAPABILITY_U32S_1;
        return 0;
    case CAPABILITY_VERSION_2:
        if (!warned_v2) {
            warned_v2 = true;
            pr_info("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
                    current->comm);
        }
        *tocopy = CAPABILITY_U32S_2;
        return 0;
    case CAPABILITY_VERSION_3:
        *tocopy = CAPABILITY_U32S_3;
        return 0;
    default:
        version = CAPABILITY_VERSION_3;
        if (user_copy_out(&header->version, &version, sizeof(version)))
            return -EFAULT;
        return -EINVAL;
    }
}

long sys_capget(cap_user_header __user* header, cap_user_data __user* dataptr)
{
    unsigned tocopy;
    int ret = cap_validate_magic(header, &tocopy);
    // With no data the call asks only for the version, which is now in the header.
    if (!dataptr || ret)
        return (!dataptr && ret == -EINVAL) ? 0 : ret;

    int pid;
    if (user_copy_in(&pid, &header->pid, sizeof(pid)))
        return -EFAULT;
    if (pid < 0)
        return -EINVAL;

    kernel_cap_t pE, pI, pP;
    if (pid == 0 || pid == current->pid) {
        cap_get_task_sets(current, &pE, &pI, &pP);
    } else {
        rcu_read_lock();
        task_struct* target = pid_find_task_vnr(pid);
        if (target)
            cap_get_task_sets(target, &pE, &pI, &pP);
        rcu_read_unlock();
        if (!target)
            return -ESRCH;
    }

    cap_user_data kdata[KERNEL_CAPABILITY_U32S];
    for (unsigned i = 0; i < tocopy; i++) {
        kdata[i].effective = pE.cap[i];
        kdata[i].permitted = pP.cap[i];
        kdata[i].inheritable = pI.cap[i];
    }
    if (user_copy_out(dataptr, kdata, tocopy * sizeof(kdata[0])))
        return -EFAULT;
    return 0;
}

long sys_capset(cap_user_header __user* header, const cap_user_data __user* data)
{
    unsigned tocopy;
    if (int ret = cap_validate_magic(header, &tocopy))
        return ret;
    int pid;
    if (user_copy_in(&pid, &header->pid, sizeof(pid)))
        return -EFAULT;
    // Only a task's own capabilities may be set.
    if (pid != 0 && pid != current->pid)
        return -EPERM;

    cap_user_data kdata[KERNEL_CAPABILITY_U32S];
    if (user_copy_in(kdata, data, tocopy * sizeof(kdata[0])))
        return -EFAULT;
    kernel_cap_t effective, inheritable, permitted;
    for (unsigned i = 0; i < KERNEL_CAPABILITY_U32S; i++) {
        effective.cap[i] = i < tocopy ? kdata[i].effective : 0;
        permitted.cap[i] = i < tocopy ? kdata[i].permitted : 0;
        inheritable.cap[i] = i < tocopy ? kdata[i].inheritable : 0;
    }
    effective.cap[1] &= CAP_LAST_U32_VALID_MASK;
    permitted.cap[1] &= CAP_LAST_U32_VALID_MASK;
    inheritable.cap[1] &= CAP_LAST_U32_VALID_MASK;

    cred* new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    if (int ret = cap_set_task_sets(new_cred, current_cred(), &effective, &inheritable, &permitted); ret < 0) {
        abort_creds(new_cred);
        return ret;
    }
    return commit_creds(new_cred);
}

}  // namespace varnu
