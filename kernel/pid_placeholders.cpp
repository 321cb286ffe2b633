// PLACEHOLDERS for what the pid code needs of subsystems that are not built yet. Each names
// its owner; the owner's real definition replaces the one here.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/pid.h>

namespace varnu {

// PLACEHOLDER (pid namespaces): only the initial namespace exists, so no namespace is ever
// destroyed; a count reaching zero is reported and the record kept.
void put_pid_ns(pid_namespace* ns)
{
    if (!ns || ns == &init_pid_ns)
        return;
    WARN_ON(refcount_dec_and_test(&ns->count));
}

// PLACEHOLDER (the proc file system): there is no /proc to mount per namespace yet.
int pid_ns_prepare_proc(pid_namespace* ns)
{
    return 0;
}
void pid_ns_proc_release(work_item* work) {}

// PLACEHOLDER (the anonymous-inode file system and its shared inode, built with the event
// files): a pid file cannot be made yet.
int pidfd_create(pid* p)
{
    return -ENOSYS;
}

}  // namespace varnu
