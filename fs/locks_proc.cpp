// The text views of the locks: /proc/locks (every applied lock and lease, each followed by
// the requests blocked on it) and the "lock:\t" lines of a descriptor's fdinfo. Tools parse
// the columns, so the spacing is fixed.
//
// A pass over /proc/locks, from start to stop, holds locks_rwsem for writing, so no lock is
// added, removed or changed meanwhile, and waiters_lock, so the waiter lists hold still.
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/filelock.h>
#include <varnu/inode.h>
#include <varnu/devnum.h>
#include <varnu/pid.h>
#include <varnu/proc_fs.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/spinlock.h>
#include <varnu/super.h>

#include "locks_internal.h"
#include "proc/internal.h"

namespace varnu {

using namespace locks_detail;

namespace {

// The numbering follows the proc mount the file was opened through, not the reading task, so two
// mounts can show the same lock with different pids. The initial namespace is the fallback when
// that chain has a gap.
pid_namespace* seq_pid_ns(seq_file* m)
{
    if (m->file && m->file->f_inode && m->file->f_inode->i_sb)
        if (pid_namespace* ns = proc_pid_ns(m->file->f_inode->i_sb))
            return ns;
    return &init_pid_ns;
}

// Each branch writes exactly 17 characters, which keeps the access column aligned: "POSIX " plus "
// ADVISORY  ", or "LEASE  " plus "ACTIVE    ". A new kind must pad to the same width.
void show_kind_column(seq_file* m, const file_lock* fl)
{
    if (fl->fl_flags & LOCKF_POSIX) {
        seq_puts(m, (fl->fl_flags & LOCKF_ACCESS) ? "ACCESS"
                    : (fl->fl_flags & LOCKF_OFD)  ? "OFDLCK"
                                                  : "POSIX ");
        seq_printf(m, " %s ", fl->fl_filp ? "ADVISORY " : "*NOINODE*");
    } else if (fl->fl_flags & LOCKF_FLOCK) {
        seq_puts(m, (fl->fl_type & FLOCK_MAND) ? "FLOCK  MSNFS     " : "FLOCK  ADVISORY  ");
    } else if (fl->fl_flags & (LOCKF_LEASE | LOCKF_DELEG | LOCKF_LAYOUT)) {
        seq_puts(m, (fl->fl_flags & LOCKF_DELEG) ? "DELEG  " : "LEASE  ");
        if (fl->fl_flags & (LOCKF_DOWNGRADE_PENDING | LOCKF_UNLOCK_PENDING))
            seq_puts(m, "BREAKING  ");
        else if (fl->fl_filp)
            seq_puts(m, "ACTIVE    ");
        else
            seq_puts(m, "BREAKER   ");
    } else {
        seq_puts(m, "UNKNOWN UNKNOWN  ");
    }
}

// A lease being broken shows the type it is going to, not the one still held: a write lease with a
// pending downgrade prints READ. A pending unlock wins over a pending downgrade.
const char* lock_access_column(const file_lock* fl)
{
    if (fl->fl_type & FLOCK_MAND) {
        bool r = fl->fl_type & FLOCK_MAND_READ;
        bool w = fl->fl_type & FLOCK_MAND_WRITE;
        return (r && w) ? "RW   " : r ? "READ " : w ? "WRITE" : "NONE ";
    }
    int type = fl->fl_type;
    if (fl->fl_flags & (LOCKF_LEASE | LOCKF_DELEG | LOCKF_LAYOUT)) {
        if (fl->fl_flags & LOCKF_UNLOCK_PENDING)
            type = F_UNLCK;
        else if (fl->fl_flags & LOCKF_DOWNGRADE_PENDING)
            type = F_RDLCK;
    }
    return type == F_WRLCK ? "WRITE" : type == F_RDLCK ? "READ" : "UNLCK";
}

void* locks_seq_start(seq_file* m, s64* pos)
{
    auto* iter = static_cast<locks_iter*>(m->private_);
    // A long listing takes several passes, each starting again here. Deriving the id from the
    // position keeps the numbers continuous: resuming at position 5 prints id 6.
    iter->li_pos = *pos + 1;
    // Taking the semaphore can sleep, so it must come before the spinlock. Nothing between here
    // and stop may sleep.
    percpu_down_write(&locks_rwsem);
    spin_lock(&waiters_lock);
    iter->li_cpu = 0;
    return seq_hlist_start(&all_locks_list, *pos);
}

void* locks_seq_next(seq_file* m, void* v, s64* pos)
{
    auto* iter = static_cast<locks_iter*>(m->private_);
    // Moves in step with the position that seq_hlist_next advances, so the id stays one above it.
    ++iter->li_pos;
    return seq_hlist_next(v, &all_locks_list, pos);
}

// The sequence core calls this even when start returned null at the end of the list, so start
// takes both locks unconditionally.
void locks_seq_stop(seq_file*, void*)
{
    spin_unlock(&waiters_lock);
    percpu_up_write(&locks_rwsem);
}

int locks_seq_show(seq_file* m, void* v)
{
    auto* iter = static_cast<locks_iter*>(m->private_);
    auto* fl = container_of(static_cast<hlist_link*>(v), &file_lock::fl_global_entry);
    pid_namespace* ns = seq_pid_ns(m);
    // A lock whose owner this namespace cannot see is left out, but keeps its id.
    if (lock_pid_in_ns(fl, ns) == 0)
        return 0;
    lock_print_status(m, fl, iter->li_pos, "", ns);
    // Only direct waiters are listed, under the id of the lock that blocks them.
    for (file_lock* w : list_entries(&fl->fl_waiters, &file_lock::fl_waiter_entry))
        lock_print_status(m, w, iter->li_pos, " ->", ns);
    return 0;
}

void show_matching(seq_file* m, list_head* list, filp* filp, files_table* files, s64* id,
                   pid_namespace* ns)
{
    for (file_lock* fl : list_entries(list, &file_lock::fl_ctx_entry)) {
        // The owner is the descriptor table for ordinary POSIX locks and the open file for OFD
        // locks. Locks taken through another open of the same inode are skipped.
        if (fl->fl_filp != filp || (fl->fl_owner != files && fl->fl_owner != filp))
            continue;
        seq_puts(m, "lock:\t");
        lock_print_status(m, fl, ++*id, "", ns);
    }
}

}  // namespace

namespace locks_detail {

const seq_operations locks_seq_operations = {
    .start = locks_seq_start,
    .stop = locks_seq_stop,
    .next = locks_seq_next,
    .show = locks_seq_show,
};

// A write lock on a whole file reads "1: POSIX  ADVISORY  WRITE 123 08:01:456 0 EOF"; the device
// numbers are hexadecimal, the inode number decimal.
void lock_print_status(seq_file* m, file_lock* fl, s64 id, const char* prefix, pid_namespace* ns)
{
    seq_printf(m, "%lld:%s ", (long long)id, prefix);
    show_kind_column(m, fl);
    seq_printf(m, "%s ", lock_access_column(fl));
    int pid = lock_pid_in_ns(fl, ns);
    if (fl->fl_filp) {
        inode* ino = fl->fl_filp->f_inode;
        dev_t dev = ino->i_sb->s_dev;
        seq_printf(m, "%d %02x:%02x:%lu ", pid, MAJOR(dev), MINOR(dev), (unsigned long)ino->i_ino);
    } else {
        seq_printf(m, "%d <none>:0 ", pid);
    }
    if (fl->fl_flags & LOCKF_POSIX) {
        // The last byte is inclusive: 100 bytes from offset 0 print as "0 99".
        if (fl->fl_last == LOCK_EOF_OFFSET)
            seq_printf(m, "%lld EOF\n", (long long)fl->fl_first);
        else
            seq_printf(m, "%lld %lld\n", (long long)fl->fl_first, (long long)fl->fl_last);
    } else {
        seq_puts(m, "0 EOF\n");
    }
}

}  // namespace locks_detail

// Stored pids are numbered in the initial namespace. The result is -1 for an OFD lock, which
// belongs to no single process, and 0 when the process is gone or has no number in ns;
// locks_seq_show hides locks on that 0.
int lock_pid_in_ns(const file_lock* fl, pid_namespace* ns)
{
    if (fl->fl_flags & LOCKF_OFD)
        return -1;
    if (fl->fl_pid == 0 || !ns || ns == &init_pid_ns)
        return int(fl->fl_pid);
    // Keeps the pid structure from being freed between the lookup and the translation.
    rcu_read_lock();
    pid* p = find_pid_ns(int(fl->fl_pid), &init_pid_ns);
    int nr = p ? pid_nr_ns(p, ns) : 0;
    rcu_read_unlock();
    return nr;
}

void locks_show_fdinfo(seq_file* m, filp* filp, files_table* files)
{
    // A file that was never opened on an inode holds no locks.
    file_lock_ctx* ctx = filp->f_inode ? inode_lock_ctx(filp->f_inode) : nullptr;
    if (!ctx)
        return;
    pid_namespace* ns = seq_pid_ns(m);
    // Shared by the three calls, so numbering runs on across the lists: two flocks and one POSIX
    // lock get 1, 2 and 3.
    s64 id = 0;
    show_matching(m, &ctx->lc_flocks, filp, files, &id, ns);
    show_matching(m, &ctx->lc_posix, filp, files, &id, ns);
    show_matching(m, &ctx->lc_leases, filp, files, &id, ns);
}

void locks_proc_init()
{
    (void)proc_create_seq_private("locks", 0, nullptr, &locks_seq_operations, sizeof(locks_iter),
                                  nullptr);
}

namespace {
__init_text int locks_proc_initcall()
{
    locks_proc_init();
    return 0;
}
}  // namespace
fs_initcall(locks_proc_initcall);

}  // namespace varnu
