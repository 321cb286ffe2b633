// fcntl, SIGIO owners and asynchronous-notification lists.
//
// kill_fasync runs from interrupt handlers and softirqs, so the owner lock and every entry's
// lock are taken with interrupts off. Lists are read under RCU without the global lock:
// removal clears fa_file under the entry's lock first and frees the entry only after a grace
// period, and a walker that meets a removed entry finds no file and skips it.
#include <asm/syscall.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dnotify.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/filelock.h>
#include <varnu/memfd.h>
#include <varnu/pipe_fs_i.h>
#include <varnu/fs.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>
#include <uapi/varnu/fcntl.h>


namespace varnu {

namespace {

// The status flags F_SETFL may change; every other bit of its argument is ignored.
constexpr u32 SETFL_MASK = O_APPEND | O_NONBLOCK | OF_DIRECT | OF_NOATIME;

// The poll bits reported as the signal band of each reason, masked with 0x27ff.
constexpr s32 sigio_band[] = {0x41, 0x304, 0x441, 0x8, 0x82, 0x18};
constexpr s32 BAND_MASK = 0x27ff;

constexpr unsigned SMALL_LOCK_RECORD = 16;
constexpr unsigned WIDE_LOCK_RECORD = 32;

kmem_cache* fasync_cache;
// Every change of a notification list happens under this lock and the file's f_lock.
spinlock_t fasync_lock;

// Signals with codes of their own: SIGIO delivery reports the code of its own kind instead.
constexpr u32 SIG_OWN_CODES = (1u << (SIGILL - 1)) | (1u << (SIGTRAP - 1)) |
                              (1u << (SIGBUS - 1)) | (1u << (SIGFPE - 1)) |
                              (1u << (SIGSEGV - 1)) | (1u << (SIGCHLD - 1)) |
                              (1u << (SIGSYS - 1));

// Whether the owner may signal the task: root, or a uid of the owner matches the task's saved
// or real uid.
bool sigio_perm(task_struct* p, const file_owner* fown)
{
    rcu_read_lock();
    const cred* c = __task_cred(p);
    bool ok = uid_eq(fown->euid, GLOBAL_ROOT_UID) || uid_eq(fown->euid, c->suid) ||
              uid_eq(fown->euid, c->uid) || uid_eq(fown->uid, c->suid) ||
              uid_eq(fown->uid, c->uid);
    rcu_read_unlock();
    return ok;
}

void send_sigio_to_task(task_struct* p, const file_owner* fown, int fd, int reason, s32 type)
{
    // Read once: command 10 may change it at any time.
    int signum = READ_ONCE(fown->signum);
    if (!sigio_perm(p, fown))
        return;
    if (signum) {
        BUG_ON(reason < SIGIO_INPUT || reason > SIGIO_HANGUP);
        kernel_siginfo si = {};
        si.si_signo = signum;
        si.si_errno = 0;
        si.si_code = reason;
        if (signum <= 32 && (SIG_OWN_CODES & (1u << (signum - 1))))
            si.si_code = SI_SIGIO;
        si.fields.sigpoll.band = sigio_band[reason - 1] & BAND_MASK;
        si.fields.sigpoll.fd = fd;
        if (!signal_send_to_task(signum, &si, p, unsigned(type)))
            return;
        // A real-time signal that could not be queued: plain SIGIO still tells the owner.
    }
    (void)signal_send_to_task(SIGIO, SEND_SIG_PRIV, p, unsigned(type));
}

// Calls fn for every task the owner names: the one thread or process, or each task of the
// process group.
template <typename Fn>
void for_each_owner_task(pid* p, s32 type, Fn fn)
{
    rcu_read_lock();
    if (type <= OWNER_PROCESS) {
        task_struct* t = pid_task(p, PIDTYPE_PID);
        if (t)
            fn(t);
    } else {
        hlist_link* node = rcu_dereference(p->tasks[PIDTYPE_PGID].first);
        for (; node; node = rcu_dereference(node->next))
            // The link is slot PIDTYPE_PGID of the task's pid_links.
            fn(reinterpret_cast<task_struct*>(reinterpret_cast<char*>(node - PIDTYPE_PGID) -
                                              offsetof(task_struct, pid_links)));
    }
    rcu_read_unlock();
}

pid_type owner_pid_type(s32 type)
{
    switch (type) {
    case OWNER_THREAD:
        return PIDTYPE_PID;
    case OWNER_PROCESS:
        return PIDTYPE_TGID;
    default:
        return PIDTYPE_PGID;
    }
}

int f_setown_typed(filp* filp, unsigned long arg)
{
    f_owner_record owner;
    if (user_copy_in(&owner, reinterpret_cast<const void __user*>(arg), sizeof(owner)))
        return -EFAULT;
    if (unsigned(owner.type) > OWNER_GROUP)
        return -EINVAL;
    rcu_read_lock();
    pid* p = find_vpid(owner.pid);
    int ret = 0;
    if (owner.pid && !p)
        ret = -ESRCH;
    else
        __f_setown(filp, p, owner.type, 1);
    rcu_read_unlock();
    return ret;
}

int f_getown_typed(filp* filp, unsigned long arg)
{
    f_owner_record owner = {};
    unsigned long flags = spin_lock_irqsave(&filp->f_owner.owner_lock);
    owner.pid = pid_vnr(filp->f_owner.pid);
    s32 type = filp->f_owner.pid_type;
    spin_unlock_irqrestore(&filp->f_owner.owner_lock, flags);
    if (WARN_ON(unsigned(type) > OWNER_GROUP))
        return -EINVAL;
    owner.type = type;
    if (user_copy_out(reinterpret_cast<void __user*>(arg), &owner, sizeof(owner)))
        return -EFAULT;
    return 0;
}

int check_write_hint(const u64* hint)
{
    return u32(*hint) > WRITE_HINT_MAX ? -EINVAL : 0;
}

long fcntl_write_hint(filp* file, unsigned cmd, unsigned long arg)
{
    inode* inode = file->f_inode;
    auto argp = reinterpret_cast<u64 __user*>(arg);
    u64 h;
    switch (cmd) {
    case F_GET_INODE_HINT:
        h = u64(inode->i_write_hint);
        return user_copy_out(argp, &h, sizeof(h)) ? -EFAULT : 0;
    case F_SET_INODE_HINT:
        if (user_copy_in(&h, argp, sizeof(h)))
            return -EFAULT;
        if (check_write_hint(&h))
            return -EINVAL;
        inode_lock(inode);
        inode->i_write_hint = decltype(inode->i_write_hint)(h);
        inode_unlock(inode);
        return 0;
    case F_GET_FILE_HINT:
        h = u64(file->f_write_hint ? file->f_write_hint : inode->i_write_hint);
        return user_copy_out(argp, &h, sizeof(h)) ? -EFAULT : 0;
    default:  // F_SET_FILE_HINT
        if (user_copy_in(&h, argp, sizeof(h)))
            return -EFAULT;
        if (check_write_hint(&h))
            return -EINVAL;
        spin_lock(&file->f_lock);
        file->f_write_hint = s32(h);
        spin_unlock(&file->f_lock);
        return 0;
    }
}

// The lock commands of both calls: the record is copied in (and back for a test) here; what
// it means is the lock code's.
long fcntl_lock_cmd(int fd, filp* file, unsigned cmd, unsigned long arg, unsigned size, bool test)
{
    union {
        lock_record32 small;
        lock_record64 wide;
    } record;
    static_assert(sizeof(lock_record32) == SMALL_LOCK_RECORD && sizeof(lock_record64) == WIDE_LOCK_RECORD);
    auto user = reinterpret_cast<void __user*>(arg);
    if (user_copy_in(&record, user, size))
        return -EFAULT;
    bool wide = size == WIDE_LOCK_RECORD;
    if (!test)
        return wide ? lock_cmd_set64(unsigned(fd), file, cmd, &record.wide)
                    : lock_cmd_set(unsigned(fd), file, cmd, &record.small);
    int err = wide ? lock_cmd_test64(file, cmd, &record.wide) : lock_cmd_test(file, cmd, &record.small);
    if (err)
        return err;
    return user_copy_out(user, &record, size) ? -EFAULT : 0;
}

// The commands a path-only file accepts.
bool path_file_cmd(unsigned cmd)
{
    return cmd == F_DUPFD || cmd == F_GETFD || cmd == F_SETFD || cmd == F_GETFL ||
           cmd == F_DUPFD_CLOEXEC;
}

}  // namespace

// ---- status flags ----

int set_status_flags(int fd, filp* filp, unsigned long arg)
{
    inode* inode = filp->f_inode;
    u32 flags = u32(arg);
    if (((flags ^ filp->f_flags) & O_APPEND) && (inode->i_flags & S_APPEND))
        return -EPERM;
    if ((flags & OF_NOATIME) && !(filp->f_flags & OF_NOATIME) && !inode_owner_or_capable(inode))
        return -EPERM;
    // For a FIFO the flag selects packet mode and is always taken.
    if ((flags & OF_DIRECT) && !S_ISFIFO(inode->i_mode)) {
        if (!filp->f_mapping || !filp->f_mapping->a_ops || !filp->f_mapping->a_ops->direct_IO)
            return -EINVAL;
    }
    if (filp->f_op->check_flags) {
        int err = filp->f_op->check_flags(int(flags));
        if (err)
            return err;
    }
    // The fasync operation sets or clears OF_ASYNC itself, through fasync_helper.
    if (((flags ^ filp->f_flags) & OF_ASYNC) && filp->f_op->fasync) {
        int err = filp->f_op->fasync(fd, filp, (flags & OF_ASYNC) != 0);
        if (err < 0)
            return err;
    }
    spin_lock(&filp->f_lock);
    filp->f_flags = (flags & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
    spin_unlock(&filp->f_lock);
    return 0;
}

// ---- owners ----

void set_file_owner(filp* filp, pid* p, s32 type, int force)
{
    unsigned long flags = spin_lock_irqsave(&filp->f_owner.owner_lock);
    if (force || !filp->f_owner.pid) {
        put_pid(filp->f_owner.pid);
        filp->f_owner.pid = get_pid(p);
        filp->f_owner.pid_type = type;
        if (p) {
            const cred* c = current_cred();
            filp->f_owner.uid = c->uid;
            filp->f_owner.euid = c->euid;
        }
    }
    spin_unlock_irqrestore(&filp->f_owner.owner_lock, flags);
}

void __f_setown(filp* filp, pid* p, s32 type, int force)
{
    set_file_owner(filp, p, type, force);
}

int f_setown(filp* filp, unsigned long arg, int force)
{
    long who = long(s32(arg));
    s32 type = OWNER_PROCESS;
    if (who < 0) {
        // The most negative number has no process group to name.
        if (who == -0x7fffffffL - 1)
            return -EINVAL;
        type = OWNER_GROUP;
        who = -who;
    }
    rcu_read_lock();
    int ret = 0;
    pid* p = nullptr;
    if (who) {
        p = find_vpid(int(who));
        if (!p)
            ret = -ESRCH;
    }
    if (!ret)
        __f_setown(filp, p, type, force);
    rcu_read_unlock();
    return ret;
}

void clear_file_owner(filp* filp)
{
    set_file_owner(filp, nullptr, OWNER_PROCESS, 1);
}

s32 get_file_owner_pid(filp* filp)
{
    unsigned long flags = spin_lock_irqsave(&filp->f_owner.owner_lock);
    s32 nr = 0;
    if (filp->f_owner.pid) {
        nr = pid_vnr(filp->f_owner.pid);
        if (filp->f_owner.pid_type == OWNER_GROUP)
            nr = -nr;
    }
    spin_unlock_irqrestore(&filp->f_owner.owner_lock, flags);
    return nr;
}

void send_sigio_to_owner(file_owner* fown, int fd, int reason)
{
    unsigned long flags = spin_lock_irqsave(&fown->owner_lock);
    s32 type = fown->pid_type;
    pid* p = fown->pid;
    if (p) {
        pid_type ptype = owner_pid_type(type);
        for_each_owner_task(p, type, [&](task_struct* t) { send_sigio_to_task(t, fown, fd, reason, s32(ptype)); });
    }
    spin_unlock_irqrestore(&fown->owner_lock, flags);
}

int send_sigurg_to_owner(file_owner* fown)
{
    unsigned long flags = spin_lock_irqsave(&fown->owner_lock);
    s32 type = fown->pid_type;
    pid* p = fown->pid;
    int ret = 0;
    if (p) {
        ret = 1;
        pid_type ptype = owner_pid_type(type);
        for_each_owner_task(p, type, [&](task_struct* t) {
            if (sigio_perm(t, fown))
                (void)signal_send_to_task(SIGURG, SEND_SIG_PRIV, t, unsigned(ptype));
        });
    }
    spin_unlock_irqrestore(&fown->owner_lock, flags);
    return ret;
}

// ---- notification lists ----

fasync_entry* fasync_alloc()
{
    return static_cast<fasync_entry*>(kmem_cache_alloc(fasync_cache, GFP_KERNEL));
}

namespace {
void fasync_free_rcu(rcu_head* head)
{
    kmem_cache_free(fasync_cache, container_of(head, &fasync_entry::fa_rcu));
}
}  // namespace

void fasync_free(fasync_entry* fa)
{
    kmem_cache_free(fasync_cache, fa);
}

int remove_fasync_entry(filp* filp, fasync_entry** fapp)
{
    int result = 0;
    spin_lock(&filp->f_lock);
    spin_lock(&fasync_lock);
    for (fasync_entry** fp = fapp; *fp; fp = &(*fp)->fa_next) {
        fasync_entry* fa = *fp;
        if (fa->fa_file != filp)
            continue;
        unsigned long flags = spin_lock_irqsave(&fa->fa_lock);
        fa->fa_file = nullptr;
        spin_unlock_irqrestore(&fa->fa_lock, flags);
        *fp = fa->fa_next;
        call_rcu(&fa->fa_rcu, fasync_free_rcu);
        filp->f_flags &= ~OF_ASYNC;
        result = 1;
        break;
    }
    spin_unlock(&fasync_lock);
    spin_unlock(&filp->f_lock);
    return result;
}

fasync_entry* insert_fasync_entry(int fd, filp* filp, fasync_entry** fapp, fasync_entry* new_entry)
{
    fasync_entry* found = nullptr;
    spin_lock(&filp->f_lock);
    spin_lock(&fasync_lock);
    for (fasync_entry* fa = *fapp; fa; fa = fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        unsigned long flags = spin_lock_irqsave(&fa->fa_lock);
        fa->fa_fd = fd;
        spin_unlock_irqrestore(&fa->fa_lock, flags);
        found = fa;
        break;
    }
    if (!found) {
        spin_lock_init(&new_entry->fa_lock);
        new_entry->magic = FASYNC_MAGIC;
        new_entry->fa_file = filp;
        new_entry->fa_fd = fd;
        new_entry->fa_next = *fapp;
        rcu_assign_pointer(*fapp, new_entry);
        filp->f_flags |= OF_ASYNC;
    }
    spin_unlock(&fasync_lock);
    spin_unlock(&filp->f_lock);
    return found;
}

int fasync_helper(int fd, filp* filp, int on, fasync_entry** fapp)
{
    if (!on)
        return remove_fasync_entry(filp, fapp);
    fasync_entry* new_entry = fasync_alloc();
    if (!new_entry)
        return -ENOMEM;
    // Already on the list: only the reported descriptor changed.
    if (insert_fasync_entry(fd, filp, fapp, new_entry)) {
        fasync_free(new_entry);
        return 0;
    }
    return 1;
}

void kill_fasync(fasync_entry** fp, int sig, int reason)
{
    if (!*fp)
        return;
    rcu_read_lock();
    for (fasync_entry* fa = rcu_dereference(*fp); fa; fa = rcu_dereference(fa->fa_next)) {
        if (fa->magic != FASYNC_MAGIC) {
            pr_err("kill_fasync: bad magic number in fasync_struct!\n");
            break;
        }
        unsigned long flags = spin_lock_irqsave(&fa->fa_lock);
        if (fa->fa_file) {
            file_owner* fown = &fa->fa_file->f_owner;
            // An owner that chose no signal of its own gets no SIGURG this way.
            if (!(sig == SIGURG && fown->signum == 0))
                send_sigio_to_owner(fown, fa->fa_fd, reason);
        }
        spin_unlock_irqrestore(&fa->fa_lock, flags);
    }
    rcu_read_unlock();
}

// ---- the system calls ----

long do_fcntl_cmd(int fd, unsigned cmd, unsigned long arg, filp* filp)
{
    switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
        // Beyond any descriptor number: the limit check refuses it.
        if (arg > 0xffffffffUL)
            return -EINVAL;
        return dupfd_from(unsigned(arg), filp, cmd == F_DUPFD_CLOEXEC ? O_CLOEXEC : 0);
    case F_GETFD:
        return get_close_on_exec(unsigned(fd)) ? FD_CLOEXEC : 0;
    case F_SETFD:
        set_close_on_exec(unsigned(fd), int(arg & FD_CLOEXEC));
        return 0;
    case F_GETFL:
        return long(filp->f_flags);
    case F_SETFL:
        return set_status_flags(fd, filp, arg);
    case F_GETLK:
        return fcntl_lock_cmd(fd, filp, cmd, arg, SMALL_LOCK_RECORD, true);
    case F_SETLK:
    case F_SETLKW:
        return fcntl_lock_cmd(fd, filp, cmd, arg, SMALL_LOCK_RECORD, false);
    case F_SETOWN:
        return f_setown(filp, arg, 1);
    case F_GETOWN: {
        long nr = get_file_owner_pid(filp);
        // A process group comes back negative: still a number, not an error.
        syscall_mark_success();
        return nr;
    }
    case F_SET_SIGNAL:
        if (arg > SIG_COUNT)
            return -EINVAL;
        WRITE_ONCE(filp->f_owner.signum, s32(arg));
        return 0;
    case F_GET_SIGNAL:
        return filp->f_owner.signum;
    case F_SET_OWNER_TYPED:
        return f_setown_typed(filp, arg);
    case F_GET_OWNER_TYPED:
        return f_getown_typed(filp, arg);
    case F_SET_LEASE:
        return lease_cmd_set(unsigned(fd), filp, long(arg));
    case F_GET_LEASE:
        return lease_cmd_get(filp);
    case F_DIR_NOTIFY:
        return dnotify_fcntl_set(fd, filp, arg);
    case F_SET_PIPE_SIZE:
    case F_GET_PIPE_SIZE:
        return pipe_size_fcntl(filp, cmd, arg);
    case F_ADD_SEALS:
    case F_GET_SEALS:
        return memfd_fcntl(filp, cmd, arg);
    case F_GET_INODE_HINT:
    case F_SET_INODE_HINT:
    case F_GET_FILE_HINT:
    case F_SET_FILE_HINT:
        return fcntl_write_hint(filp, cmd, arg);
    default:
        return -EINVAL;
    }
}

long sys_fcntl(unsigned fd, unsigned cmd, unsigned long arg)
{
    fd_ref f = fd_ref_from_word(fdget_raw_light(fd));
    if (!f.file)
        return -EBADF;
    long err = -EBADF;
    if (!(f.file->f_mode & FM_PATH) || path_file_cmd(cmd))
        err = do_fcntl_cmd(int(fd), cmd, arg, f.file);
    fdput(f);
    return err;
}

long sys_fcntl64(unsigned fd, unsigned cmd, unsigned long arg)
{
    fd_ref f = fd_ref_from_word(fdget_raw_light(fd));
    if (!f.file)
        return -EBADF;
    long err = -EBADF;
    if (!(f.file->f_mode & FM_PATH) || path_file_cmd(cmd)) {
        switch (cmd) {
        case F_GETLK_WIDE:
        case F_DESC_GETLK:
            err = fcntl_lock_cmd(int(fd), f.file, cmd, arg, WIDE_LOCK_RECORD, true);
            break;
        case F_SETLK_WIDE:
        case F_SETLKW_WIDE:
        case F_DESC_SETLK:
        case F_DESC_SETLKW:
            err = fcntl_lock_cmd(int(fd), f.file, cmd, arg, WIDE_LOCK_RECORD, false);
            break;
        default:
            err = do_fcntl_cmd(int(fd), cmd, arg, f.file);
            break;
        }
    }
    fdput(f);
    return err;
}

// Idempotent: test binaries that combine several fixtures each make sure of it.
void fcntl_cache_init()
{
    if (fasync_cache)
        return;
    fasync_cache = kmem_cache_create("fasync_cache", sizeof(fasync_entry), alignof(fasync_entry),
                                     SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    spin_lock_init(&fasync_lock);
}

namespace {
int fcntl_init()
{
    fcntl_cache_init();
    return 0;
}
}  // namespace
device_initcall(fcntl_init);

}  // namespace varnu
