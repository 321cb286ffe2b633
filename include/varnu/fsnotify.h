// The notification hooks the file-system core calls after it changed something: each sends
// the event first to a watching parent directory (with the child's name) and then to the
// object's own watchers. Files opened with FM_NONOTIFY send nothing.
#pragma once

#include <varnu/fsnotify_core.h>

namespace varnu {

struct filp;

// An event about an open file (open, close, access, modify): to the parent, then, when that
// did not refuse it, to the inode with the file's path. 0 or a permission refusal.
int fsnotify_file_event(filp* file, u32 mask);
// An event about the object behind a dentry, without an open file (attribute changes).
void fsnotify_dentry_event(dentry* d, u32 mask);

// An open that gives user space a descriptor (the open-for-execution bit with OF_EXEC).
void fsnotify_open(filp* file);
void fsnotify_access(filp* file);
void fsnotify_modify(filp* file);
// Attribute change of the object at d; mask carries FSN_ISDIR for a directory.
void fsnotify_attrib_change(dentry* d, u32 mask);

// Directory changes: dir is the parent, d the entry (holding the new inode where there is one).
void fsnotify_create(inode* dir, dentry* d);
void fsnotify_mkdir(inode* dir, dentry* d);
void fsnotify_link(inode* dir, inode* target, dentry* new_dentry);
// The entry d (which keeps its name) was removed from dir; victim is the inode it named.
void fsnotify_delete(inode* dir, inode* victim, dentry* d);
// The removed object itself: self-deletion when its last link went.
void fsnotify_link_count(inode* inode);
void fsnotify_inoderemove(inode* inode);
// A rename of the entry `moved` (now at new_dentry's name) from old_dir to new_dir;
// `target` is the inode the rename replaced, if any.
void fsnotify_move(inode* old_dir, inode* new_dir, const hashed_name* old_name, bool is_dir,
                   inode* target, dentry* moved);

}  // namespace varnu
