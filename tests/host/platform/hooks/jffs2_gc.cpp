// The JFFS2 collector with the host tests' hooks (host_hooks.h).
#include "fs/jffs2/gc.cpp"

#include <host_hooks.h>

namespace varnu::host {

jffs2_inode_cache* jffs2_gc_next_unchecked(jffs2_fs_info* c) { return next_unchecked_inode(c); }

}  // namespace varnu::host
