// What the lock, lease and listing files of fs/ share: the global lists and locks and the
// list surgery on lock records. Lock order: locks_rwsem (read) -> lc_lock -> waiters_lock.
#pragma once

#include <varnu/filelock.h>
#include <varnu/percpu-rwsem.h>

namespace varnu {

struct pid_namespace;
struct seq_operations;

namespace locks_detail {

// Every applied lock and lease (one processor: one list). Changed under the owning context's
// lc_lock with locks_rwsem held for reading; /proc/locks reads it with locks_rwsem for writing.
extern hlist_head all_locks_list;
// Guards every fl_waiters list, every fl_waiting_for and the blocked-requests hash.
extern spinlock waiters_lock;
extern percpu_rwsem locks_rwsem;

// The inode's context, made on first use; null for an unlock with none (nothing to remove)
// and when out of memory.
[[nodiscard]] file_lock_ctx* lock_ctx_get(inode* inode, int type);

// Frees a context that no inode points to any more.
void lock_ctx_release(file_lock_ctx* ctx);

// Context-list surgery, under lc_lock. Insertion puts the lock before pos (a list head: the
// tail) and on all_locks_list; unlinking takes it off both and wakes its waiters; removal
// also moves it to the dispose list.
void lock_insert(file_lock* lock, list_head* pos);
void lock_unlink(file_lock* lock);
void lock_remove(file_lock* lock, list_head* dispose);

// Queueing, under waiters_lock.
void lock_attach_waiter(file_lock* blocker, file_lock* waiter,
                        bool (*conflict)(const file_lock*, const file_lock*));
void lock_wake_waiters(file_lock* blocker);
// Takes waiters_lock itself (after an unlocked emptiness check).
void locks_wake_up_blocks(file_lock* blocker);

// The whole-file lock entry (flock and the final release).
[[nodiscard]] int flock_apply(inode* inode, file_lock* request);

// The leases of the file being finally released (leases.cpp).
void leases_drop_file(filp* filp, file_lock_ctx* ctx);
// Leases whose deadlines passed, under lc_lock.
void lease_expire_due(inode* inode, list_head* dispose);

// The status line of /proc/locks and the fdinfo "lock:" lines.
void lock_print_status(seq_file* m, file_lock* lock, s64 id, const char* prefix,
                       pid_namespace* ns);

// /proc/locks: its sequence operations and the private block of each open.
struct locks_iter {
    int li_cpu;   // the all_locks_list in use: always 0 here
    s64 li_pos;   // the id printed on the lines of the current lock
};
extern const seq_operations locks_seq_operations;

// The owner of the caller's POSIX locks and the thread-group id stored in records.
u32 lock_caller_pid();

}  // namespace locks_detail
}  // namespace varnu
