// The user side of the file locks: the fcntl lock commands over the 16- and 32-byte lock
// records, flock (system call 143), and the clean-up the file-system core runs when a
// descriptor is closed, when an open file is finally released and when an inode is
// destroyed.
//
// Every command owns one lock record from its first step to its last and frees it on every
// path out; the record handed to the lock code is the caller's, and the applied lock is the
// lock code's own copy.
#include <varnu/bug.h>
#include <varnu/devnum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/filelock.h>
#include <varnu/inode.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>
#include <varnu/super.h>

#include "locks_internal.h"

namespace varnu {

using namespace locks_detail;

namespace {

constexpr s64 RECORD32_MAX = 0x7fffffff;

// The user's records as the 32-bit PowerPC ABI lays them out.
static_assert(sizeof(lock_record32) == 16 && __builtin_offsetof(lock_record32, l_start) == 4 &&
              __builtin_offsetof(lock_record32, l_pid) == 12);
static_assert(sizeof(lock_record64) == 32 && __builtin_offsetof(lock_record64, l_start) == 8 &&
              __builtin_offsetof(lock_record64, l_len) == 16 && __builtin_offsetof(lock_record64, l_pid) == 24);

// The user's range and type as a POSIX lock of the caller's descriptor table.
int flock_record_to_lock(filp* filp, file_lock* fl, const lock_record64* l)
{
    s64 base;
    switch (l->l_whence) {
    case 0:
        base = 0;
        break;
    case 1:
        base = filp->f_pos;
        break;
    case 2:
        base = i_size_read(filp->f_inode);
        break;
    default:
        return -EINVAL;
    }
    // A negative base cannot push the start past the end; only a positive one can.
    if (base >= 0 && l->l_start > LOCK_EOF_OFFSET - base)
        return -EOVERFLOW;
    s64 first = base + l->l_start;
    if (first < 0)
        return -EINVAL;
    s64 last;
    if (l->l_len > 0) {
        if (l->l_len - 1 > LOCK_EOF_OFFSET - first)
            return -EOVERFLOW;
        last = first + (l->l_len - 1);
    } else if (l->l_len < 0) {
        // A negative length names the bytes before the start.
        if (first + l->l_len < 0)
            return -EINVAL;
        last = first - 1;
        first += l->l_len;
    } else {
        last = LOCK_EOF_OFFSET;
    }
    fl->fl_first = first;
    fl->fl_last = last;
    fl->fl_owner = current->files;
    fl->fl_pid = lock_caller_pid();
    fl->fl_filp = filp;
    fl->fl_flags = LOCKF_POSIX;
    fl->fl_private_ops = nullptr;
    fl->fl_mgr_ops = nullptr;
    if (l->l_type != F_RDLCK && l->l_type != F_WRLCK && l->l_type != F_UNLCK)
        return -EINVAL;
    fl->fl_type = u8(l->l_type);
    return 0;
}

// The conflicting lock as the test commands report it.
void lock_to_record(const file_lock* fl, lock_record64* l)
{
    l->l_pid = lock_pid_in_ns(fl, task_active_pid_ns(current));
    l->l_start = fl->fl_first;
    l->l_len = fl->fl_last == LOCK_EOF_OFFSET ? 0 : fl->fl_last - fl->fl_first + 1;
    l->l_whence = 0;
    l->l_type = fl->fl_type;
}

int lock_check_mode(const file_lock* fl, const filp* filp)
{
    switch (fl->fl_type) {
    case F_RDLCK:
        return (filp->f_mode & FM_READ) ? 0 : -EBADF;
    case F_WRLCK:
        return (filp->f_mode & FM_WRITE) ? 0 : -EBADF;
    default:
        return 0;
    }
}

int lock_file_wait_loop(filp* filp, unsigned cmd, file_lock* fl)
{
    int error;
    for (;;) {
        error = vfs_lock_file(filp, cmd, fl, nullptr);
        if (error != LOCK_DEFERRED)
            break;
        error = wait_event_interruptible(&fl->fl_wait,
                                         [fl] { return list_empty(&fl->fl_waiter_entry); });
        if (error)
            break;
    }
    locks_delete_block(fl);
    return error;
}

bool fd_holds_file(unsigned fd, const filp* filp)
{
    files_table* files = current->files;
    spin_lock_guard g(&files->file_lock);
    fd_table* fdt = files->fdt;
    return fd < fdt->max_fds && fdt->fd[fd] == filp;
}

// The test commands on the wide record; narrow asks for the 32-bit limits of the reply.
int lock_test_common(filp* filp, unsigned cmd, lock_record64* rec, bool narrow)
{
    if (rec->l_type != F_RDLCK && rec->l_type != F_WRLCK)
        return -EINVAL;
    file_lock* fl = locks_alloc_lock();
    if (!fl)
        return -ENOMEM;
    int error = flock_record_to_lock(filp, fl, rec);
    if (!error && cmd == F_DESC_GETLK) {
        if (rec->l_pid != 0) {
            error = -EINVAL;
        } else {
            fl->fl_owner = filp;
            fl->fl_flags |= LOCKF_OFD;
        }
    }
    if (!error)
        error = vfs_test_lock(filp, fl);
    if (!error) {
        if (fl->fl_type != F_UNLCK && narrow &&
            (fl->fl_first > RECORD32_MAX || (fl->fl_last != LOCK_EOF_OFFSET && fl->fl_last > RECORD32_MAX)))
            error = -EOVERFLOW;
        else if (fl->fl_type != F_UNLCK)
            lock_to_record(fl, rec);
        else
            rec->l_type = F_UNLCK;
    }
    locks_free_lock(fl);
    return error;
}

int lock_set_common(unsigned fd, filp* filp, unsigned cmd, lock_record64* rec)
{
    file_lock* fl = locks_alloc_lock();
    if (!fl)
        return -ENOLCK;
    int error = flock_record_to_lock(filp, fl, rec);
    if (!error)
        error = lock_check_mode(fl, filp);
    if (!error) {
        switch (cmd) {
        case F_DESC_SETLK:
        case F_DESC_SETLKW:
            if (rec->l_pid != 0) {
                error = -EINVAL;
                break;
            }
            fl->fl_owner = filp;
            fl->fl_flags |= LOCKF_OFD;
            if (cmd == F_DESC_SETLKW) {
                fl->fl_flags |= LOCKF_SLEEP;
                cmd = F_SETLKW_WIDE;
            } else {
                cmd = F_SETLK_WIDE;
            }
            break;
        case F_SETLKW:
        case F_SETLKW_WIDE:
            fl->fl_flags |= LOCKF_SLEEP;
            break;
        default:
            break;
        }
    }
    if (!error) {
        // Merging widens the caller's record: the undo below needs the range as asked.
        s64 first = fl->fl_first;
        s64 last = fl->fl_last;
        error = lock_file_wait_loop(filp, cmd, fl);
        // A close of the descriptor while the lock was being set removed this owner's locks
        // already; one set after it would outlive the descriptor.
        if (!error && fl->fl_type != F_UNLCK && !(fl->fl_flags & LOCKF_OFD) &&
            !fd_holds_file(fd, filp)) {
            fl->fl_type = F_UNLCK;
            fl->fl_first = first;
            fl->fl_last = last;
            int undo = lock_file_wait_loop(filp, cmd, fl);
            WARN_ON_ONCE(undo);
            error = -EBADF;
        }
    }
    locks_free_lock(fl);
    return error;
}

void record_widen(const lock_record32* s, lock_record64* w)
{
    *w = {};
    w->l_type = s->l_type;
    w->l_whence = s->l_whence;
    w->l_start = s->l_start;
    w->l_len = s->l_len;
    w->l_pid = s->l_pid;
}

void record_narrow(const lock_record64* w, lock_record32* s)
{
    s->l_type = w->l_type;
    s->l_whence = w->l_whence;
    s->l_start = int(w->l_start);
    s->l_len = int(w->l_len);
    s->l_pid = w->l_pid;
}

// Removes the locks of owner on the file, whose inode's context lists POSIX locks (the caller
// tested it, sparing the lock record below to the files that hold none).
void posix_unlock_owner(filp* filp, void* owner)
{
    file_lock lock;
    locks_init_lock(&lock);
    lock.fl_type = F_UNLCK;
    lock.fl_flags = LOCKF_POSIX | LOCKF_CLOSE;
    lock.fl_first = 0;
    lock.fl_last = LOCK_EOF_OFFSET;
    lock.fl_owner = owner;
    lock.fl_pid = lock_caller_pid();
    lock.fl_filp = filp;
    (void)vfs_lock_file(filp, F_SETLK, &lock, nullptr);
    if (lock.fl_private_ops && lock.fl_private_ops->release_private)
        lock.fl_private_ops->release_private(&lock);
    lock.fl_private_ops = nullptr;
}

void flock_drop_file(filp* filp, file_lock_ctx* ctx)
{
    if (list_empty(&ctx->lc_flocks))
        return;
    file_lock lock;
    locks_init_lock(&lock);
    (void)flock_build_lock(filp, FLOCK_UNLOCK, &lock);
    lock.fl_flags |= LOCKF_CLOSE;
    if (filp->f_op && filp->f_op->flock)
        (void)filp->f_op->flock(filp, F_SETLKW, &lock);
    else
        (void)flock_apply(filp->f_inode, &lock);
    if (lock.fl_private_ops && lock.fl_private_ops->release_private)
        lock.fl_private_ops->release_private(&lock);
    lock.fl_private_ops = nullptr;
}

void lock_ctx_check_file(filp* filp, list_head* list, const char* kind)
{
    for (file_lock* fl : list_entries(list, &file_lock::fl_ctx_entry)) {
        if (fl->fl_filp != filp)
            continue;
        inode* ino = filp->f_inode;
        pr_warn("Leaked %s lock on dev=0x%x:0x%x ino=0x%lx  fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n",
                kind, MAJOR(ino->i_sb->s_dev), MINOR(ino->i_sb->s_dev), (unsigned long)ino->i_ino,
                fl->fl_owner, fl->fl_flags, unsigned(fl->fl_type), fl->fl_pid);
    }
}

void lock_ctx_dump(list_head* list, const char* kind)
{
    for (file_lock* fl : list_entries(list, &file_lock::fl_ctx_entry))
        pr_warn("%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", kind, fl->fl_owner,
                fl->fl_flags, unsigned(fl->fl_type), fl->fl_pid);
}

}  // namespace

// ---- fcntl ----

int lock_cmd_test(filp* filp, unsigned cmd, lock_record32* record)
{
    lock_record64 wide;
    record_widen(record, &wide);
    int error = lock_test_common(filp, cmd, &wide, true);
    if (!error)
        record_narrow(&wide, record);
    return error;
}

int lock_cmd_test64(filp* filp, unsigned cmd, lock_record64* record)
{
    return lock_test_common(filp, cmd, record, false);
}

int lock_cmd_set(unsigned fd, filp* filp, unsigned cmd, lock_record32* record)
{
    lock_record64 wide;
    record_widen(record, &wide);
    return lock_set_common(fd, filp, cmd, &wide);
}

int lock_cmd_set64(unsigned fd, filp* filp, unsigned cmd, lock_record64* record)
{
    return lock_set_common(fd, filp, cmd, record);
}

// ---- flock ----

long sys_flock(unsigned fd, unsigned command)
{
    fd_ref f = fd_ref_from_word(__fdget(fd));
    if (!f.file)
        return -EBADF;
    bool can_sleep = !(command & FLOCK_NONBLOCK);
    command &= ~unsigned(FLOCK_NONBLOCK);
    long error = -EBADF;
    if (command == FLOCK_UNLOCK || (command & FLOCK_MAND) || (f.file->f_mode & (FM_READ | FM_WRITE))) {
        file_lock* lock = flock_build_lock(f.file, command, nullptr);
        if (IS_ERR(lock)) {
            error = PTR_ERR(lock);
        } else {
            if (can_sleep)
                lock->fl_flags |= LOCKF_SLEEP;
            if (f.file->f_op && f.file->f_op->flock)
                error = f.file->f_op->flock(f.file, can_sleep ? F_SETLKW : F_SETLK, lock);
            else
                error = locks_lock_inode_wait(f.file->f_inode, lock);
            locks_free_lock(lock);
        }
    }
    fdput(f);
    return error;
}

// ---- clean-up ----

void __locks_remove_posix(filp* filp, files_table* owner)
{
    posix_unlock_owner(filp, owner);
}

void locks_drop_file(filp* filp)
{
    file_lock_ctx* ctx = inode_lock_ctx(filp->f_inode);
    if (!ctx)
        return;
    // The OFD locks: their owner is the open file itself.
    if (!list_empty(&ctx->lc_posix))
        posix_unlock_owner(filp, filp);
    flock_drop_file(filp, ctx);
    leases_drop_file(filp, ctx);
    spin_lock_guard g(&ctx->lc_lock);
    lock_ctx_check_file(filp, &ctx->lc_posix, "POSIX");
    lock_ctx_check_file(filp, &ctx->lc_flocks, "FLOCK");
    lock_ctx_check_file(filp, &ctx->lc_leases, "LEASE");
}

void lock_ctx_free(inode* ino)
{
    file_lock_ctx* ctx = ino->i_flctx;
    if (!ctx)
        return;
    if (!list_empty(&ctx->lc_flocks) || !list_empty(&ctx->lc_posix) || !list_empty(&ctx->lc_leases)) {
        pr_warn("Leaked locks on dev=0x%x:0x%x ino=0x%lx:\n", MAJOR(ino->i_sb->s_dev),
                MINOR(ino->i_sb->s_dev), (unsigned long)ino->i_ino);
        lock_ctx_dump(&ctx->lc_flocks, "FLOCK");
        lock_ctx_dump(&ctx->lc_posix, "POSIX");
        lock_ctx_dump(&ctx->lc_leases, "LEASE");
    }
    ino->i_flctx = nullptr;
    lock_ctx_release(ctx);
}

}  // namespace varnu
