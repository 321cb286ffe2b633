// The test every read and write makes before its file event: inline, so that a file nobody
// watches (the common case) costs neither the event's call nor its mask.
#pragma once

#include <varnu/compiler.h>
#include <varnu/dcache.h>
#include <varnu/file.h>
#include <varnu/fsnotify_core.h>
#include <varnu/inode.h>
#include <varnu/super.h>

#include "../mount.h"

namespace varnu {

// Whether any file event can reach anyone at all: a connector is attached somewhere. Without
// one there is no mark, and none of the tests below can say yes (a parent's watch is a mark on
// the parent; a child's watched flag may outlive it). The plain read and write calls look here
// first, so that on a system nobody watches their test is this one word.
__always_inline bool file_events_possible() { return atomic_read(&notify_connectors_attached); }

// Whether a file event can reach anyone: a parent watching, or a mark on the inode, its
// superblock or the mount.
__always_inline bool file_event_wanted(const filp* file)
{
    if (file->f_mode & FM_NONOTIFY)
        return false;
    const path* p = &file->f_path;
    if (READ_ONCE(p->dentry->d_flags) & DENTRY_PARENT_WATCHED)
        return true;
    const inode* ino = file->f_inode;
    return READ_ONCE(ino->i_fsnotify_marks) || READ_ONCE(ino->i_sb->s_fsnotify_marks) ||
           (p->mnt && READ_ONCE(real_mount(p->mnt)->mnt_marks));
}

}  // namespace varnu
