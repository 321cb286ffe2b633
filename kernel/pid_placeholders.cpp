// PLACEHOLDERS for what the pid code needs of subsystems that are not built yet. Each names
// its owner; the owner's real definition replaces the one here.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/pid.h>

namespace varnu {

// PLACEHOLDER (poll and wait queues on descriptors, built with the event files): anonymous
// files exist, but a pid file's one operation of substance is its poll, so none is made yet.
int pidfd_create(pid* p)
{
    return -ENOSYS;
}

}  // namespace varnu
