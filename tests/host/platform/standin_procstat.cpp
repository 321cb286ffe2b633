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
