// Host-only stand-ins for what the process directories reference from peers whose
// definitions are not on this branch yet; each names its owner. Linking only.
#include <varnu/file.h>
#include <varnu/inode.h>

#include "../../../fs/proc/internal.h"

namespace varnu {

// proccore (fs/proc/root.cpp; proc_name_to_number is in standin_procstat.cpp)
u32 proc_self_inum;
u32 proc_thread_self_inum;

}  // namespace varnu
