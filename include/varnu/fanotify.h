// Fanotify: descriptors on which a privileged process reads events of whole mounts, file
// systems or single inodes, each carrying an open descriptor of the object or its file
// handle (fs/notify/fanotify/). Each descriptor is a notification group.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

// Limits of a group unless its init flags lift them, and the groups one user may hold.
constexpr u32 FANOTIFY_QUEUE_LIMIT = 16384;
constexpr u32 FANOTIFY_MARK_LIMIT = 8192;
constexpr int FANOTIFY_USER_GROUP_LIMIT = 128;

// Start-up: the mark and event caches (a second call does nothing).
int fanotify_start();

long sys_fanotify_init(unsigned flags, unsigned event_f_flags);
// The 64-bit mask arrives as two argument words, high first.
long sys_fanotify_mark(int fanotify_fd, unsigned flags, u32 mask_hi, u32 mask_lo, int dfd,
                       const char __user* pathname);

}  // namespace varnu
