// Inotify: descriptors that read a stream of change records for watched inodes
// (fs/notify/inotify/). Each instance is a notification group; each watch a mark numbered by
// a watch descriptor. Nothing in the kernel calls into inotify but the system-call table.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

// The limits of /proc/sys/fs/inotify: instances and watches per user, and the queue limit a
// new instance gets.
extern int inotify_max_user_instances;
extern int inotify_max_user_watches;
extern int inotify_max_queued_events;

// Start-up: the watch cache and the sysctl table (a second call does nothing).
int inotify_start();

long sys_inotify_init1(int flags);
long sys_inotify_init();
long sys_inotify_add_watch(int fd, const char __user* pathname, u32 mask);
long sys_inotify_rm_watch(int fd, s32 wd);

}  // namespace varnu
