// PLACEHOLDERS for the services that opening, closing, releasing and fcntl call whose owners
// are not built yet. Each does the least that keeps the callers honest and goes when its
// owner provides the real one; each group names the owner.
#pragma once

#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/fs.h>
#include <varnu/signal_types.h>
#include <uapi/varnu/capability.h>

namespace varnu {

struct task_struct;

// ---- PLACEHOLDER: epoll ----
// No epoll instance exists, so no file has registrations to drop.
inline void eventpoll_release(filp* file) {}

// ---- PLACEHOLDER: file locks and leases ----
// No lock or lease can be taken yet, so none is held through any file.
inline void locks_remove_file(filp* file) {}
inline void locks_remove_posix(filp* file, files_table* owner) {}
inline int break_lease_for_open(inode* inode, u32 flags) { return 0; }
// The lock test finds no conflicting lock: the record's type becomes "unlocked" (2).
inline int fcntl_test_lock(filp* file, unsigned cmd, u8* record, unsigned size)
{
    short unlocked = 2;
    __builtin_memcpy(record, &unlocked, sizeof(unlocked));
    return 0;
}
// Setting a lock would promise an exclusion nothing enforces: refused.
inline int fcntl_set_lock(filp* file, unsigned cmd, const u8* record, unsigned size) { return -ENOLCK; }
inline int fcntl_set_lease(int fd, filp* file, long arg) { return -EINVAL; }
inline int fcntl_get_lease(filp* file) { return 2; }  // no lease: "unlocked"

// ---- PLACEHOLDER: memory files and their seals ----
// No memory file exists yet: every file is one without seals.
inline long memfd_fcntl(filp* file, unsigned cmd, unsigned long arg) { return -EINVAL; }

// ---- PLACEHOLDER: the system-call exit ----
// Marks the result as a value even when it looks like an error number; the exit path that
// would read the mark is not built.
inline void syscall_mark_success() {}

// ---- PLACEHOLDER: signal delivery ----
// Sends sig to the task: with info (a queued signal with its payload), or without (the
// privileged-sender marker, no payload). 0 when queued. Nothing delivers signals yet: the
// request is dropped (and noted for the host tests).
int sigio_deliver(task_struct* task, int sig, const kernel_siginfo* info, s32 type);

}  // namespace varnu
