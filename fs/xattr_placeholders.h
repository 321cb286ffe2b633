// PLACEHOLDERS for the services that attribute changes call whose owners are not built yet.
// Each does the least that keeps the callers honest and goes when its owner provides the
// real one; each group names the owner.
#pragma once

#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/inode.h>

namespace varnu {

// ---- PLACEHOLDER: file-system notification ----
constexpr u32 FS_ATTRIB = 0x4;
constexpr u32 FS_ISDIR = 0x40000000;
// Nothing can watch a file yet: the event would go to a watching parent and then to the
// inode's own watchers, of which there are none.
inline void fsnotify_attrib_change(dentry* d, u32 mask) {}

}  // namespace varnu
