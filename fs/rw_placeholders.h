// PLACEHOLDERS for the services that reading, writing, seeking and ioctl call whose owners
// are not built yet. Each does the least that keeps the callers honest and goes when its
// owner provides the real one; each group names the owner.
#pragma once

#include <uapi/varnu/stat.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/stat.h>
#include <varnu/super.h>

namespace varnu {

// ---- PLACEHOLDER: file-system notification ----
// Nothing can watch a file yet: an access or modify event (0x1, 0x2; 0x40000000 added for a
// directory) would go to a watching parent and then to the inode's own watchers, of which
// there are none. Files opened with FM_NONOTIFY never send one.
inline void fsnotify_access(filp* file) {}
inline void fsnotify_modify(filp* file) {}

}  // namespace varnu
