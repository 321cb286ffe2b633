// Advisory file locks and leases: the lock record, the per-inode lock context, the lock
// operations the file-system core and file systems call, the fcntl and flock entry points,
// the clean-up at close, final release and inode destruction, and the listings.
//
// Lock order: locks_rwsem (read; /proc/locks takes it for writing) -> a context's lc_lock ->
// waiters_lock. Sleeping happens only outside all three, on the request's own fl_wait; the
// wake-up condition is that the request's fl_waiter_entry became empty.
#pragma once

#include <varnu/atomic.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>
#include <uapi/varnu/fcntl.h>

namespace varnu {

struct fasync_entry;
struct file_lock;
struct files_table;
struct pid_namespace;
struct seq_file;
struct timespec64;

// The last byte a lock can name: a lock ending here covers the file however far it grows.
constexpr s64 LOCK_EOF_OFFSET = 0x7fffffffffffffffLL;

// fl_flags: kind and state bits (also what /proc/locks reads).
constexpr u32 LOCKF_POSIX = 0x1;    // byte-range lock; OFD locks carry it too
constexpr u32 LOCKF_FLOCK = 0x2;    // whole-file flock lock
constexpr u32 LOCKF_DELEG = 0x4;    // delegation
constexpr u32 LOCKF_ACCESS = 0x8;   // test only: check for conflicts, apply nothing
constexpr u32 LOCKF_EXISTS = 0x10;  // an unlock that removes nothing fails with -ENOENT
constexpr u32 LOCKF_LEASE = 0x20;
constexpr u32 LOCKF_CLOSE = 0x40;   // unlock issued while a file is being closed
constexpr u32 LOCKF_SLEEP = 0x80;   // a conflict queues the request instead of failing
constexpr u32 LOCKF_DOWNGRADE_PENDING = 0x100;
constexpr u32 LOCKF_UNLOCK_PENDING = 0x200;
constexpr u32 LOCKF_OFD = 0x400;    // open-file-description lock
constexpr u32 LOCKF_LAYOUT = 0x800;

// Lock types (fl_type). A flock lock made with the mandatory-share command keeps that
// command's bits 0x20/0x40/0x80 instead.
constexpr u8 LOCK_TYPE_READ = 0;    // F_RDLCK
constexpr u8 LOCK_TYPE_WRITE = 1;   // F_WRLCK
constexpr u8 LOCK_TYPE_UNLOCK = 2;  // F_UNLCK

// An apply that queued the request: the caller sleeps until it is woken and tries again.
constexpr int LOCK_DEFERRED = 1;
// The lock operation's command that withdraws a queued request.
constexpr int F_LOCK_CANCEL = 1029;

// A file system's private data attached to a lock.
struct file_lock_private_ops {
    void (*copy_private)(file_lock* dst, file_lock* src);
    void (*release_private)(file_lock* lock);
};

// A lock manager's callbacks (leases fill one instance; loadable lock managers others).
struct lock_mgr_callbacks {
    void* (*get_owner)(void* owner);  // returns the owner to store
    void (*put_owner)(void* owner);
    void (*notify)(file_lock* blocked);  // replaces the wake-up of the request's fl_wait
    int (*grant)(file_lock* lock, int result);
    bool (*on_break)(file_lock* lease);  // true: remove the lease at once
    int (*change)(file_lock* lease, int type, list_head* dispose);
    void (*setup)(file_lock* lease, void** priv);
};

// Space a lock manager may use; nothing here reads it.
constexpr unsigned LOCK_MGR_DATA_SIZE = 16;

// One applied lock, blocked request, lease or breaker ("file_lock_cache").
struct file_lock {
    file_lock* fl_waiting_for;     // what this request is blocked on; null when not blocked
    list_head fl_ctx_entry;        // a context list, or a caller's dispose list
    hlist_link fl_global_entry;    // all_locks_list while applied, blocked_waiters_hash while a
                                   // blocked POSIX request
    list_head fl_waiters;          // requests blocked on this one (waiters_lock)
    list_head fl_waiter_entry;     // in the fl_waiters of the lock waited for (waiters_lock)
    void* fl_owner;                // compared by value: descriptor table or open file
    u32 fl_flags;                  // LOCKF_*
    u8 fl_type;
    u32 fl_pid;                    // thread-group id in the initial namespace
    int fl_list_cpu;               // always 0: one processor
    wait_queue_head fl_wait;       // "&fl->fl_wait"
    filp* fl_filp;
    s64 fl_first;
    s64 fl_last;                   // inclusive; LOCK_EOF_OFFSET = to the end of the file
    fasync_entry* fl_async_list;   // lease holder's notification entries
    unsigned long fl_unlock_deadline;     // jiffies; 0 = none
    unsigned long fl_downgrade_deadline;  // jiffies; 0 = none
    const file_lock_private_ops* fl_private_ops;
    const lock_mgr_callbacks* fl_mgr_ops;
    u8 fl_mgr_data[LOCK_MGR_DATA_SIZE];
};

// The locks of one inode ("file_lock_ctx"); the inode's i_flctx, null until the first lock,
// published with a compare-and-swap and kept until the inode is destroyed.
struct file_lock_ctx {
    spinlock lc_lock;
    list_head lc_flocks;  // applied flock locks
    list_head lc_posix;   // applied POSIX and OFD locks: one owner's contiguous, ascending,
                          // never overlapping, same-type neighbours never touching
    list_head lc_leases;  // in grant order
};

// The inode's lock context, or null while it never had a lock.
inline file_lock_ctx* inode_lock_ctx(const inode* ino)
{
    return smp_load_acquire(&ino->i_flctx);
}

// ---- records ----
[[nodiscard]] file_lock* locks_alloc_lock();
void locks_init_lock(file_lock* lock);
void locks_release_private(file_lock* lock);
void locks_free_lock(file_lock* lock);
void locks_dispose_list(list_head* dispose);
void locks_copy_conflock(file_lock* dst, file_lock* src);
void locks_copy_lock(file_lock* dst, file_lock* src);

// ---- lock operations ----
void posix_test_lock(filp* filp, file_lock* request);
[[nodiscard]] int vfs_test_lock(filp* filp, file_lock* request);
[[nodiscard]] int posix_lock_file(filp* filp, file_lock* request, file_lock* conflict);
[[nodiscard]] int vfs_lock_file(filp* filp, unsigned cmd, file_lock* request, file_lock* conflict);
[[nodiscard]] int vfs_cancel_lock(filp* filp, file_lock* request);
[[nodiscard]] int locks_lock_inode_wait(inode* inode, file_lock* request);
int locks_delete_block(file_lock* request);
// flock records: the command's lock (see sys_flock) built into lock, or a new record.
[[nodiscard]] file_lock* flock_build_lock(filp* filp, unsigned command, file_lock* lock);

// ---- fcntl lock commands and flock (the records are kernel copies of the user's) ----
[[nodiscard]] int lock_cmd_test(filp* filp, unsigned cmd, lock_record32* record);
[[nodiscard]] int lock_cmd_test64(filp* filp, unsigned cmd, lock_record64* record);
[[nodiscard]] int lock_cmd_set(unsigned fd, filp* filp, unsigned cmd, lock_record32* record);
[[nodiscard]] int lock_cmd_set64(unsigned fd, filp* filp, unsigned cmd, lock_record64* record);
long sys_flock(unsigned fd, unsigned command);

// ---- clean-up the file-system core runs ----
// The POSIX locks of owner on a file whose inode holds some.
void __locks_remove_posix(filp* filp, files_table* owner);
// Every close of a descriptor: the POSIX locks of owner (the descriptor table) on the file.
// Most files never held a lock, so their closes stop at the test here.
inline void locks_remove_posix(filp* filp, files_table* owner)
{
    const inode* ino = filp->f_inode;
    if (!ino)
        return;
    file_lock_ctx* ctx = inode_lock_ctx(ino);
    if (ctx && !list_empty(&ctx->lc_posix))
        __locks_remove_posix(filp, owner);
}
// The final release of an open file: its OFD locks, flock lock and leases.
void locks_drop_file(filp* filp);
// Inode destruction: reports leaked locks and frees the context.
void lock_ctx_free(inode* inode);

// ---- leases ----
constexpr int LEASE_BREAK_SECONDS_DEFAULT = 45;
extern int leases_enable;     // "leases-enable"
extern int lease_break_time;  // "lease-break-time", seconds
[[nodiscard]] int lease_cmd_set(unsigned fd, filp* filp, long type);
[[nodiscard]] int lease_cmd_get(filp* filp);
[[nodiscard]] int vfs_setlease(filp* filp, long type, file_lock** lease, void** priv);
[[nodiscard]] int generic_setlease(filp* filp, long type, file_lock** lease, void** priv);
int lease_modify(file_lock* lease, int type, list_head* dispose);
[[nodiscard]] int __break_lease(inode* inode, unsigned mode, unsigned kind);
void lease_get_mtime(inode* inode, timespec64* time);
struct notifier_block;
int lease_register_notifier(notifier_block* nb);
void lease_unregister_notifier(notifier_block* nb);

// The breaks the file-system core makes: only an inode with leases pays for the call.
// mode carries the access bits (mode & 3 != 0 breaks as a writer) and O_NONBLOCK.
inline int break_lease(inode* inode, unsigned mode)
{
    file_lock_ctx* ctx = inode_lock_ctx(inode);
    if (ctx && !list_empty(&ctx->lc_leases))
        return __break_lease(inode, mode, LOCKF_LEASE);
    return 0;
}
inline int break_deleg(inode* inode, unsigned mode)
{
    file_lock_ctx* ctx = inode_lock_ctx(inode);
    if (ctx && !list_empty(&ctx->lc_leases))
        return __break_lease(inode, mode, LOCKF_DELEG);
    return 0;
}

// ---- listings ----
// The "lock:\t" lines of one open file for /proc/PID/fdinfo.
void locks_show_fdinfo(seq_file* m, filp* filp, files_table* files);
// The pid a lock shows in ns: -1 for an OFD lock, 0 when its owner is not visible there.
int lock_pid_in_ns(const file_lock* lock, pid_namespace* ns);

// Start-up of the lock records and global lists (an initcall; host tests call it).
void filelock_init();
// /proc/locks and the lease settings, once proc and /proc/sys exist.
void locks_proc_init();
void lease_sysctl_init();

}  // namespace varnu
