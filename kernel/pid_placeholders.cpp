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

// PLACEHOLDER (poll and wait queues on descriptors, built with the event files): anonymous
// files exist, but a pid file's one operation of substance is its poll, so none is made yet.
int pidfd_create(pid* p)
{
    return -ENOSYS;
}

}  // namespace varnu
