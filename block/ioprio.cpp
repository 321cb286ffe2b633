// The checks of an explicit I/O priority, shared by every path that takes one from user space
// (asynchronous I/O requests and io_uring entries).
#include <varnu/ioprio.h>

#include <uapi/varnu/capability.h>
#include <varnu/capability.h>
#include <varnu/errno.h>

namespace varnu {

int ioprio_validate(int ioprio)
{
    int cls = ioprio >> IOPRIO_CLASS_SHIFT;
    int data = ioprio & ((1 << IOPRIO_CLASS_SHIFT) - 1);
    switch (cls) {
    case IOPRIO_CLASS_RT:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case IOPRIO_CLASS_BE:
        return data >= IOPRIO_LEVELS ? -EINVAL : 0;
    case IOPRIO_CLASS_IDLE:
        return 0;
    case IOPRIO_CLASS_NONE:
        return data ? -EINVAL : 0;
    default:
        return -EINVAL;
    }
}

}  // namespace varnu
