// Program execution: execve and execveat, the kernel's own exec of the first process and of
// user-mode helpers, the format registry and its search loop, and the steps a format
// handler takes through the point of no return to the new program's identity.
//
// Lock order: cred_guard_mutex (from credential preparation to install_exec_creds or
// binprm_free), then exec_update_lock for writing (from the address-space switch to
// install_exec_creds), then the address space's mmap_sem.
#include <asm/mmu_context.h>
#include <asm/switch_to.h>
#include <uapi/varnu/fcntl.h>
#include <varnu/binfmts.h>
#include <varnu/capability.h>
#include <asm/cacheflush.h>
#include <varnu/err.h>
#include <varnu/fsnotify.h>
#include <varnu/futex.h>
#include <varnu/super.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/fork.h>
#include <varnu/fs.h>
#include <varnu/task_fs_info.h>
#include <varnu/inode.h>
#include <varnu/kmod.h>
#include <varnu/mm.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmap_create.h>
#include <varnu/random.h>
#include <varnu/module.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/mutex.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/posix-timers.h>
#include <varnu/printk.h>
#include <varnu/ptrace.h>
#include <varnu/read_write.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>
#include <varnu/user_record.h>
#include <varnu/vmacache.h>
#include <varnu/vmalloc.h>

#include "../kernel/exit_internal.h"  // sighand_put, mm_release_for_task, mm_pass_owner
#include "exec_internal.h"

namespace varnu {

// The signal-handler records of kernel/fork.cpp: exec gives a process that shares its table
// with another a private copy of the same kind.
extern kmem_cache* sighand_cachep;

namespace {

// ---- the registry ----

constinit list_head formats = list_head_init(formats);

// ---- write denial of the executed file ----

}  // namespace

int inode_deny_write_access(inode* in)
{
    int v = atomic_read(&in->i_writecount);
    do {
        if (v > 0)
            return -ETXTBSY;
    } while (!atomic_try_cmpxchg(&in->i_writecount, &v, v - 1));
    return 0;
}

int deny_write_access(filp* f) { return inode_deny_write_access(f->f_inode); }

void allow_write_access(filp* f)
{
    if (f)
        atomic_inc(&f->f_inode->i_writecount);
}

namespace {

filp* exec_open_for_exec(int fd, filename* name, int flags)
{
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return ERR_PTR<filp>(-EINVAL);
    open_request op = {};
    op.open_flag = s32(OF_LARGEFILE | OF_EXEC);
    op.acc_mode = s32(PERM_EXEC | PERM_OPEN);
    op.intent = s32(WALK_OPEN);
    op.lookup_flags = s32((flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW);
    if (flags & AT_EMPTY_PATH)
        op.lookup_flags |= s32(WALK_EMPTY);

    filp* f = open_by_name_walk(fd, name, &op);
    if (IS_ERR(f))
        return f;
    int err = -EACCES;
    if (!S_ISREG(f->f_inode->i_mode) || path_is_noexec(&f->f_path))
        goto fail;
    err = deny_write_access(f);
    if (err)
        goto fail;
    // An executable reached through a descriptor alone was opened, and told, already.
    if (name->name[0] != '\0')
        fsnotify_open(f);
    return f;
fail:
    fput(f);
    return ERR_PTR<filp>(err);
}

void binprm_free(binprm* bprm)
{
    if (bprm->cred) {
        if (bprm->mm_committed)
            up_write(&current->signal->exec_update_lock);
        mutex_unlock(&current->signal->cred_guard_mutex);
        abort_creds(bprm->cred);
    }
    if (bprm->file) {
        allow_write_access(bprm->file);
        fput(bprm->file);
    }
    if (bprm->interp != bprm->filename)
        kfree(const_cast<char*>(bprm->interp));
    kfree(bprm);
}

// The set-user-ID and set-group-ID effects of the file on the new credentials; the
// capability computation then derives the rest of them.
void binprm_fill_ids(binprm* bprm)
{
    struct cred* nc = bprm->cred;
    nc->euid = current_cred()->euid;
    nc->egid = current_cred()->egid;

    const path* p = &bprm->file->f_path;
    if (!mount_allows_suid(p->mnt) || test_bit(PFA_NO_NEW_PRIVS, &current->atomic_flags))
        return;
    inode* in = bprm->file->f_inode;
    u16 mode = READ_ONCE(in->i_mode);
    if (!(mode & (S_ISUID | S_ISGID)))
        return;
    inode_lock(in);
    mode = in->i_mode;
    kuid_t uid = in->i_uid;
    kgid_t gid = in->i_gid;
    inode_unlock(in);
    if (!kuid_has_mapping(nc->user_ns, uid) || !kgid_has_mapping(nc->user_ns, gid))
        return;
    if (mode & S_ISUID) {
        bprm->personality_clear |= PER_CLEAR_ON_SETID;
        nc->euid = uid;
    }
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
        bprm->personality_clear |= PER_CLEAR_ON_SETID;
        nc->egid = gid;
    }
}

}  // namespace

// Installs the new address space in the current task (the old one's last use by this task).
int exec_install_mm(mm_struct* mm)
{
    task_struct* tsk = current;
    mm_struct* old_mm = tsk->mm;
    if (old_mm)
        exec_mm_release(tsk, old_mm);
    if (down_write_killable(&tsk->signal->exec_update_lock))
        return -EINTR;
    if (old_mm) {
        down_read(&old_mm->mmap_sem);
        if (old_mm->core_state) {
            up_read(&old_mm->mmap_sem);
            up_write(&tsk->signal->exec_update_lock);
            return -EINTR;
        }
    }
    mm_struct* active = nullptr;
    {
        task_lock(tsk);
        irq_save_guard irq;
        active = tsk->active_mm;
        tsk->mm = mm;
        tsk->active_mm = mm;
        mmu_switch_context(active, mm, tsk);
        membarrier_exec_reset(mm);
        vmacache_flush(tsk);
        task_unlock(tsk);
    }
    if (old_mm) {
        up_read(&old_mm->mmap_sem);
        unsigned long rss = get_mm_rss(old_mm);
        if (old_mm->hiwater_rss < rss)
            old_mm->hiwater_rss = rss;
        mm_pass_owner(tsk, old_mm);
        mmput(old_mm);
    } else if (active) {
        // A kernel thread gives back the address space it borrowed.
        mmdrop(active);
    }
    return 0;
}

namespace {

// Makes the caller the only thread of its process. Only the group leader can do this here:
// a non-leader would have to take over the leader's identity, which needs the PID hand-over
// of the exit path, and is refused with -EAGAIN.
int de_thread(task_struct* tsk)
{
    signal_record* sig = tsk->signal;
    if (next_thread(tsk) == tsk)
        return 0;
    if (tsk != tsk->group_leader)
        return -EAGAIN;
    {
        irq_save_guard irq;
        if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task)
            return -EAGAIN;
        sig->group_exit_task = tsk;
        sig->notify_count = signal_zap_other_threads(tsk);
    }
    for (;;) {
        WRITE_ONCE(tsk->state, TASK_KILLABLE);
        if (READ_ONCE(sig->notify_count) <= 0)
            break;
        if (fatal_signal_pending(tsk)) {
            WRITE_ONCE(tsk->state, TASK_RUNNING);
            irq_save_guard irq;
            sig->group_exit_task = nullptr;
            sig->notify_count = 0;
            return -EAGAIN;
        }
        schedule();
    }
    WRITE_ONCE(tsk->state, TASK_RUNNING);
    irq_save_guard irq;
    sig->group_exit_task = nullptr;
    sig->notify_count = 0;
    return 0;
}

// Gives the process a signal-handler table of its own.
int unshare_sighand(task_struct* tsk)
{
    sighand_record* old = tsk->sighand;
    if (refcount_read(&old->count) == 1)
        return 0;
    auto* sh = static_cast<sighand_record*>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    if (!sh)
        return -ENOMEM;
    refcount_set(&sh->count, 1);
    {
        irq_save_guard irq;
        memcpy(sh->action, old->action, sizeof(sh->action));
        sh->actions_set = old->actions_set;
        tsk->sighand = sh;
    }
    sighand_put(old);
    return 0;
}

// The memory-map layout of the new address space. The legacy layout (asked for by the
// personality or by "legacy_va_layout", or forced by an unlimited stack) searches upwards
// from TASK_UNMAPPED_BASE;
// the normal one downwards from below the stack's gap, which is the stack limit with its
// guard gap (and 8 MiB more when randomised), kept between 128 MiB and 2.5 GiB, lowered by
// the random offset of randomised layouts.
void choose_mmap_layout(mm_struct* mm, const rlimit* stack)
{
    bool randomize = current->flags & PF_RANDOMIZE;
    unsigned long random = randomize ? mmap_random_offset() : 0;
    mm->task_size = STACK_TOP;
    if ((current->personality & ADDR_COMPAT_LAYOUT) || stack->rlim_cur == RLIM_INFINITY ||
        sysctl_legacy_va_layout) {
        mm->mmap_base = TASK_UNMAPPED_BASE;
        mm->get_unmapped_area = arch_get_unmapped_area;
        return;
    }
    constexpr unsigned long min_gap = 0x8000000ul;
    constexpr unsigned long max_gap = 0xa0000000ul;
    unsigned long gap = stack->rlim_cur;
    unsigned long extra = stack_guard_gap + (randomize ? 0x800000ul : 0);
    gap = gap > max_gap - extra ? max_gap : gap + extra;
    if (gap < min_gap)
        gap = min_gap;
    mm->mmap_base = (STACK_TOP - gap - random + 0xfff) & ~0xffful;
    mm->get_unmapped_area = arch_get_unmapped_area_topdown;
}

}  // namespace

// ---- the registry and the search loop ----

void __register_binfmt(binfmt* fmt, bool insert)
{
    BUG_ON(!fmt);
    if (WARN_ON(!fmt->load_program))
        return;
    if (insert)
        list_push_front(&fmt->lh, &formats);
    else
        list_push_back(&fmt->lh, &formats);
}

void unregister_binfmt(binfmt* fmt)
{
    list_unlink(&fmt->lh);
}

int search_binary_handler(binprm* bprm)
{
    if (bprm->depth > BINPRM_MAX_RECURSION)
        return -ELOOP;

    bool need_retry = true;  // one module request
    int retval = -ENOENT;
retry:
    for (list_head* pos = formats.next; pos != &formats; pos = pos->next) {
        binfmt* fmt = container_of(pos, &binfmt::lh);
        if (!try_module_get(fmt->owner))
            continue;
        bprm->depth++;
        retval = fmt->load_program(bprm);
        bprm->depth--;
        module_put(fmt->owner);
        if (retval >= 0)
            return retval;
        if (bprm->mm_committed) {
            force_sig(SIGSEGV);
            return retval;
        }
        if (retval != -ENOEXEC || !bprm->file)
            return retval;
    }
    if (!need_retry)
        return retval;
    {
        bool printable = true;
        for (int i = 0; i < 4; i++) {
            u8 c = u8(bprm->buf[i]);
            if (!(c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e)))
                printable = false;
        }
        if (printable)
            return retval;
        unsigned magic = (unsigned(u8(bprm->buf[2])) << 8) | u8(bprm->buf[3]);
        if (request_module("binfmt-%04x", magic) < 0)
            return retval;
    }
    need_retry = false;
    goto retry;
}

// ---- the steps of a format handler ----

int prepare_binprm(binprm* bprm)
{
    binprm_fill_ids(bprm);
    // The capability sets, and the ids an unsafe exec may not raise.
    int err = cap_exec_compute_creds(bprm);
    if (err)
        return err;
    bprm->creds_prepared = 1;
    memset(bprm->buf, 0, BINPRM_BUF_SIZE);
    s64 pos = 0;
    ssize_t n = kernel_read(bprm->file, bprm->buf, BINPRM_BUF_SIZE, &pos);
    return n < 0 ? int(n) : int(n);
}

int bprm_change_interp(const char* interp, binprm* bprm)
{
    if (bprm->interp != bprm->filename)
        kfree(const_cast<char*>(bprm->interp));
    bprm->interp = kstrdup(interp, GFP_KERNEL);
    if (!bprm->interp)
        return -ENOMEM;
    return 0;
}

filp* open_exec(const char* name)
{
    filename* fn = getname_from_kernel(name);
    if (IS_ERR(fn))
        return reinterpret_cast<filp*>(fn);
    filp* f = exec_open_for_exec(AT_FDCWD, fn, 0);
    put_filename(fn);
    return f;
}

void would_dump(binprm* bprm, filp* file)
{
    if (inode_permission(file->f_inode, PERM_READ) < 0)
        bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}

int flush_old_exec(binprm* bprm)
{
    task_struct* tsk = current;
    int ret = de_thread(tsk);
    if (ret)
        return ret;

    tsk->exit_signal = SIGCHLD;
    // The new program starts without the old one's POSIX timers (interval timers stay).
    posix_timers_exit_all(tsk->signal);
    itimer_signals_flush();
    ret = unshare_sighand(tsk);
    if (ret)
        return ret;

    mm_set_exe_file(bprm->mm, bprm->file);
    would_dump(bprm, bprm->file);

    bprm_acct_arg_size(bprm, 0);
    ret = exec_install_mm(bprm->mm);
    if (ret)
        return ret;

    bprm->mm_committed = 1;
    bprm->mm = nullptr;
    // A kernel thread that starts a program leaves exec as a user process: its accesses
    // through user pointers must stop at the user address limit from here on.
    set_addr_limit(USER_ADDR_LIMIT);
    tsk->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_KTHREAD | PF_NOFREEZE | PF_NO_SETAFFINITY);
    thread_reset_debug_regs();
    tsk->personality &= ~unsigned(bprm->personality_clear);
    if (tsk->files)
        close_on_exec_fds(tsk->files);
    return 0;
}

void setup_new_exec(binprm* bprm)
{
    task_struct* tsk = current;
    bprm->secure_exec |= bprm->caps_raised;
    if (bprm->secure_exec) {
        tsk->parent_death_signal = 0;
        if (bprm->stack_limit.rlim_cur > 8388608)
            bprm->stack_limit.rlim_cur = 8388608;
    }
    choose_mmap_layout(tsk->mm, &bprm->stack_limit);
    tsk->altstack_base = 0;
    tsk->altstack_size = 0;
    tsk->altstack_flags = 0;

    const struct cred* c = current_cred();
    if ((bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) || !uid_eq(c->euid, c->uid) ||
        !gid_eq(c->egid, c->gid))
        mm_set_dumpable(tsk->mm, suid_dumpable);
    else
        mm_set_dumpable(tsk->mm, int(SUID_DUMP_USER));

    exec_comm_from_name(tsk->comm, bprm->filename);
    tsk->mm->task_size = STACK_TOP;
    tsk->own_exec_serial++;
    signal_handlers_reset(tsk, false);
}

void install_exec_creds(binprm* bprm)
{
    commit_creds(bprm->cred);
    bprm->cred = nullptr;
    up_write(&current->signal->exec_update_lock);
    mutex_unlock(&current->signal->cred_guard_mutex);
}

void set_binfmt(binfmt* fmt)
{
    mm_struct* mm = current->mm;
    if (mm->binfmt)
        module_put(mm->binfmt->owner);
    mm->binfmt = fmt;
    if (fmt)
        (void)try_module_get(fmt->owner);
}

void finalize_exec(binprm* bprm)
{
    irq_save_guard irq;
    current->signal->rlim[RLIMIT_STACK] = bprm->stack_limit;
}

// ---- the exec sequence ----

namespace {

// The vectors of an exec: user pointers for execve, kernel arrays for the kernel's own.
struct exec_vectors {
    const char __user* const __user* argv;
    const char __user* const __user* envp;
    bool kernel;
};

// Runs `fn` with the user-access limit widened over kernel vectors.
template <typename F>
int with_vectors(const exec_vectors& v, F fn)
{
    if (!v.kernel)
        return fn();
    unsigned long old = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    int r = fn();
    set_addr_limit(old);
    return r;
}

int exec_common(int fd, filename* name, const exec_vectors& v, int flags, filp* file)
{
    if (IS_ERR(name))
        return int(PTR_ERR(name));

    task_struct* tsk = current;
    const struct cred* cc = current_cred();
    if ((tsk->flags & PF_NPROC_EXCEEDED) && cc->user &&
        static_cast<unsigned long>(atomic_read(&cc->user->processes)) >
            tsk->signal->rlim[RLIMIT_NPROC].rlim_cur) {
        if (name)
            put_filename(name);
        return -EAGAIN;
    }
    tsk->flags &= ~PF_NPROC_EXCEEDED;

    // A descriptor table shared with another process is copied, so that closing the
    // close-on-exec descriptors leaves the other process's alone.
    files_table* displaced;
    int retval = unshare_files_for_exec(&displaced);
    if (retval) {
        if (name)
            put_filename(name);
        return retval;
    }

    char* fdpath = nullptr;
    task_fs_info* fs = tsk->fs;
    bool fs_marked = false;
    auto* bprm = static_cast<binprm*>(kzalloc(sizeof(binprm), GFP_KERNEL));
    retval = -ENOMEM;
    if (!bprm)
        goto out_files;

    retval = mutex_lock_interruptible(&tsk->signal->cred_guard_mutex);
    if (retval) {
        kfree(bprm);
        bprm = nullptr;
        retval = -ERESTARTNOINTR;
        goto out_files;
    }
    bprm->cred = cred_prepare_for_exec();
    if (!bprm->cred) {
        mutex_unlock(&tsk->signal->cred_guard_mutex);
        kfree(bprm);
        bprm = nullptr;
        retval = -ENOMEM;
        goto out_files;
    }

    if (tsk->ptrace)
        bprm->unsafe |= LSM_UNSAFE_PTRACE;
    if (test_bit(PFA_NO_NEW_PRIVS, &tsk->atomic_flags))
        bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;
    if (fs) {
        int sharers = 1;
        for (task_struct* t = next_thread(tsk); t != tsk; t = next_thread(t))
            if (t->fs == fs)
                sharers++;
        if (fs->users > sharers) {
            bprm->unsafe |= LSM_UNSAFE_SHARE;
        } else {
            fs->in_exec = 1;
            fs_marked = true;
        }
    }

    if (!file)
        file = exec_open_for_exec(fd, name, flags);
    retval = int(PTR_ERR(file));
    if (IS_ERR(file))
        goto out_free;
    bprm->file = file;

    if (!name) {
        bprm->filename = "none";
    } else if (fd == AT_FDCWD || name->name[0] == '/') {
        bprm->filename = name->name;
    } else {
        if (name->name[0] == '\0')
            fdpath = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
        else
            fdpath = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, name->name);
        retval = -ENOMEM;
        if (!fdpath)
            goto out_free;
        if (get_close_on_exec(unsigned(fd)))
            bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
        bprm->filename = fdpath;
    }
    bprm->interp = bprm->filename;

    retval = bprm_mm_init(bprm);
    if (retval)
        goto out_unmark;

    retval = with_vectors(v, [&] { return count_strings(v.argv, long(MAX_ARG_STRINGS)); });
    if (retval < 0)
        goto out;
    bprm->argc = retval;
    retval = with_vectors(v, [&] { return count_strings(v.envp, long(MAX_ARG_STRINGS)); });
    if (retval < 0)
        goto out;
    bprm->envc = retval;
    {
        long space = exec_arg_space(bprm->stack_limit.rlim_cur,
                                    static_cast<unsigned long>(bprm->argc) + unsigned(bprm->envc));
        if (space < 0) {
            retval = int(space);
            goto out;
        }
        bprm->arg_floor = bprm->arg_top - static_cast<unsigned long>(space);
    }

    retval = prepare_binprm(bprm);
    if (retval < 0)
        goto out;

    retval = copy_exec_strings(bprm, v.argv, v.envp, v.kernel);
    if (retval < 0)
        goto out;

    {
        // A tracer hears of the exec with the thread id the task had before it.
        int old_vpid = task_pid_vnr(current);
        retval = bprm->depth > BINPRM_MAX_RECURSION ? -ELOOP : search_binary_handler(bprm);
        if (retval < 0)
            goto out;
        if (current->ptrace)
            ptrace_event(PTRACE_EVENT_EXEC, static_cast<unsigned long>(old_vpid));
    }

    // Success: the new program is in place.
    if (fs_marked)
        fs->in_exec = 0;
    binprm_free(bprm);
    kfree(fdpath);
    if (name)
        put_filename(name);
    if (displaced)
        put_files_table(displaced);
    return retval;

out:
    if (bprm->mm) {
        bprm_acct_arg_size(bprm, 0);
        mmput(bprm->mm);
        bprm->mm = nullptr;
    }
out_unmark:
out_free:
    if (fs_marked)
        fs->in_exec = 0;
    binprm_free(bprm);
    kfree(fdpath);
out_files:
    if (displaced) {
        task_lock(tsk);
        files_table* copy = tsk->files;
        tsk->files = displaced;
        task_unlock(tsk);
        put_files_table(copy);
    }
    if (name)
        put_filename(name);
    return retval;
}

}  // namespace

int exec_path_kernel(const char* path, const char* const* argv, const char* const* envp)
{
    exec_vectors v{reinterpret_cast<const char __user* const __user*>(argv),
                   reinterpret_cast<const char __user* const __user*>(envp), true};
    return exec_common(AT_FDCWD, getname_from_kernel(path), v, 0, nullptr);
}

int exec_open_file_kernel(filp* file, const char* const* argv, const char* const* envp)
{
    int err = deny_write_access(file);
    if (err)
        return err;
    get_file(file);
    exec_vectors v{reinterpret_cast<const char __user* const __user*>(argv),
                   reinterpret_cast<const char __user* const __user*>(envp), true};
    return exec_common(AT_FDCWD, nullptr, v, 0, file);
}

long sys_execve(const char __user* filename, const char __user* const __user* argv,
                const char __user* const __user* envp)
{
    exec_vectors v{argv, envp, false};
    return exec_common(AT_FDCWD, getname_user(filename), v, 0, nullptr);
}

long sys_execveat(long fd, const char __user* filename, const char __user* const __user* argv,
                  const char __user* const __user* envp, long flags)
{
    exec_vectors v{argv, envp, false};
    int empty = 0;
    u32 lookup = (flags & AT_EMPTY_PATH) ? WALK_EMPTY : 0;
    return exec_common(int(fd), getname_user_flags(filename, lookup, &empty), v, int(flags), nullptr);
}

// ---- other services ----

char* __get_task_comm(char* buf, size_t buf_size, task_struct* tsk)
{
    task_lock(tsk);
    // Plain string-copy semantics: a short buffer is not terminated.
    size_t i = 0;
    for (; i < buf_size && tsk->comm[i]; i++)
        buf[i] = tsk->comm[i];
    for (; i < buf_size; i++)
        buf[i] = '\0';
    task_unlock(tsk);
    return buf;
}

void task_comm_set(task_struct* tsk, const char* name)
{
    task_lock(tsk);
    (void)strscpy(tsk->comm, name, TASK_COMM_LEN);
    task_unlock(tsk);
}

void exec_comm_from_name(char* comm, const char* filename)
{
    const char* base = filename;
    for (const char* p = filename; *p; p++)
        if (*p == '/')
            base = p + 1;
    (void)strscpy(comm, base, TASK_COMM_LEN);
}

void mm_set_dumpable(mm_struct* mm, int value)
{
    if (WARN_ON(unsigned(value) > SUID_DUMP_ROOT))
        return;
    unsigned long old = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED);
    unsigned long nv;
    do {
        nv = (old & ~3ul) | unsigned(value);
    } while (!try_cmpxchg(&mm->flags, &old, nv));
}

int mm_get_dumpable(mm_struct* mm)
{
    return int(__atomic_load_n(&mm->flags, __ATOMIC_RELAXED) & 3);
}

ssize_t read_code(filp* file, unsigned long addr, s64 pos, size_t len)
{
    ssize_t res = read_file_checked(file, reinterpret_cast<char __user*>(addr), len, &pos);
    if (res > 0)
        flush_icache_range(addr, addr + len);
    return res;
}

// ---- reading a whole file into the kernel ----

int kernel_read_file(filp* file, void** buf, s64* size, s64 max_size, kernel_read_file_id id)
{
    if (!S_ISREG(file->f_inode->i_mode) || max_size < 0)
        return -EINVAL;
    int ret = inode_deny_write_access(file->f_inode);
    if (ret)
        return ret;
    s64 i_size = file->f_inode->i_size;
    void* allocated = nullptr;
    s64 pos = 0;
    if (i_size <= 0) {
        ret = -EINVAL;
        goto out;
    }
    if (i_size > s64(0xffffffffll) || (max_size > 0 && i_size > max_size)) {
        ret = -EFBIG;
        goto out;
    }
    if (id != READING_FIRMWARE_PREALLOC_BUFFER) {
        allocated = vmalloc(size_t(i_size));
        *buf = allocated;
    }
    if (!*buf) {
        ret = -ENOMEM;
        goto out;
    }
    while (pos < i_size) {
        ssize_t n = kernel_read(file, static_cast<char*>(*buf) + pos, size_t(i_size - pos), &pos);
        if (n < 0) {
            ret = int(n);
            break;
        }
        if (n == 0)
            break;
    }
    if (!ret && pos != i_size)
        ret = -EIO;
    if (ret) {
        if (allocated) {
            vfree(allocated);
            *buf = nullptr;
        }
    } else {
        *size = pos;
    }
out:
    atomic_inc(&file->f_inode->i_writecount);
    return ret;
}

int kernel_read_file_from_path(const char* path, void** buf, s64* size, s64 max_size, kernel_read_file_id id)
{
    if (!path || !*path)
        return -EINVAL;
    filp* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    int ret = kernel_read_file(f, buf, size, max_size, id);
    fput(f);
    return ret;
}

int kernel_read_file_from_fd(int fd, void** buf, s64* size, s64 max_size, kernel_read_file_id id)
{
    filp* f = fget(unsigned(fd));
    if (!f)
        return -EBADF;
    int ret = -EBADF;
    if (f->f_mode & FM_READ)
        ret = kernel_read_file(f, buf, size, max_size, id);
    fput(f);
    return ret;
}

}  // namespace varnu
