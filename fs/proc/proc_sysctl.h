// What the /proc/sys files and the table tree share beyond varnu/sysctl.h.
#pragma once

#include <varnu/sysctl.h>

namespace varnu {

// Prunes the dentries of every inode built from the header, which is being unregistered, and
// unlinks those inodes from its list. sysctl_tree_lock NOT held.
void proc_sys_prune_dentries(sysctl_header* head);

// An inode built from the header is evicted: its link leaves the header's list and the
// header's count drops (freed after a grace period at 0).
void sysctl_inode_release(hlist_link* link, sysctl_header* head);

// The entry `name` of `dir` with its header marked in use, or null (missing or going away).
sysctl_table* sysctl_lookup_entry(sysctl_header** phead, sysctl_dir* dir, const char* name,
                                  size_t namelen);
// The directory a directory entry's header heads.
sysctl_dir* sysctl_header_dir(sysctl_header* head);

}  // namespace varnu
