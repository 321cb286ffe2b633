// Core dumps: what a fatal "dump core" signal does before its process exits. The other
// threads of the address space are killed and collected on the dumper list, the destination
// is named from "core_pattern" (a file, or a pipe program started through the user-mode
// helper), the format handler's writer produces the dump through the output primitives
// below, and the collected threads are released to finish their exit.
//
// Every failure skips the dump: a process that cannot dump still dies of its signal.
#include <asm/syscall.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/resource.h>
#include <varnu/binfmts.h>
#include <varnu/coredump.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/mm.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/pipe.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/stat.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/task_fs_info.h>
#include <varnu/timekeeping.h>
#include <varnu/umh.h>
#include <varnu/user_namespace.h>
#include <varnu/utsname.h>

#include <stdarg.h>

namespace varnu {

char core_pattern[CORENAME_MAX_SIZE] = "core";
// The dumpability of programs that changed identity ("fs.suid_dumpable"): 0 not dumpable,
// 1 dumpable, 2 dumpable by root only.
int suid_dumpable;
unsigned long default_dump_filter = MMF_DUMP_FILTER_DEFAULT;
int core_uses_pid;
unsigned core_pipe_limit;

int coredump_filter_option(char* text)
{
    unsigned long value;
    if (!_kstrtoul(text, 0, &value))
        default_dump_filter = (value << MMF_DUMP_FILTER_SHIFT) & MMF_DUMP_FILTER_MASK;
    return 1;
}

namespace {

constexpr unsigned MAX_PIPE_ARGS = 64;
constexpr unsigned long DUMP_PAGE = 4096;
constexpr int EXIT_CORE_DUMPED = 0x80;

// Raised to the largest name any dump needed, so later dumps start big enough.
unsigned core_name_size = CORENAME_MAX_SIZE;
atomic_t core_dump_count;
// Zeros for the holes of a dump that cannot seek past them: zero-filled at boot with .bss rather
// than stored in the image, and never written.
__attribute__((section(".bss.coredump_zero_page"))) const u8 zero_page[DUMP_PAGE] = {};

unsigned long core_limit() { return READ_ONCE(current->signal->rlim[RLIMIT_CORE].rlim_cur); }

bool core_name_grow(core_name_buf* cn, unsigned size)
{
    char* text = static_cast<char*>(krealloc(cn->text, size, GFP_KERNEL));
    if (!text)
        return false;
    if (size > core_name_size)
        core_name_size = size;
    cn->text = text;
    cn->size = size;
    return true;
}

[[gnu::format(printf, 2, 3)]] int core_name_printf(core_name_buf* cn, const char* fmt, ...)
{
    for (;;) {
        unsigned free = cn->size - cn->used;
        va_list ap;
        va_start(ap, fmt);
        int need = vsnprintf(cn->text + cn->used, free, fmt, ap);
        va_end(ap);
        if (need < 0)
            return -EINVAL;
        if (unsigned(need) < free) {
            cn->used += unsigned(need);
            return 0;
        }
        if (!core_name_grow(cn, cn->size + (unsigned(need) - free) + 1))
            return -ENOMEM;
    }
}

// Appends a value that must not climb out of the directory or be empty.
int core_name_printf_escaped(core_name_buf* cn, const char* value)
{
    unsigned start = cn->used;
    int err = core_name_printf(cn, "%s", value);
    if (err)
        return err;
    char* s = cn->text + start;
    if (!strcmp(s, ".") || !strcmp(s, ".."))
        s[0] = '!';
    if (cn->used == start)
        return core_name_printf(cn, "!");
    for (; *s; s++)
        if (*s == '/')
            *s = '!';
    return 0;
}

int core_name_print_exe_file(core_name_buf* cn)
{
    filp* exe = current->mm ? current->mm->exe_file : nullptr;
    if (!exe)
        return core_name_printf(cn, "%s (path unknown)", current->comm);
    char* buf = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    get_file(exe);
    char* p = file_path(exe, buf, 4096);
    int err = IS_ERR(p) ? int(PTR_ERR(p)) : core_name_printf_escaped(cn, p);
    fput(exe);
    kfree(buf);
    return err;
}

bool is_pattern_space(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u == 0x20 || (u >= 0x09 && u <= 0x0d) || u == 0xa0;
}

}  // namespace

int format_corename(core_name_buf* cn, const char* pattern, const dump_request* req, char*** argvp, int* argcp)
{
    const cred* c = current_cred();
    bool ispipe = pattern[0] == '|';
    bool pid_in_pattern = false;
    int err = 0;
    unsigned* offsets = nullptr;
    int argc = 0;

    cn->used = 0;
    cn->text = nullptr;
    cn->size = 0;
    if (!core_name_grow(cn, core_name_size))
        return -ENOMEM;
    cn->text[0] = '\0';

    if (ispipe) {
        pattern++;
        // A pipe pattern with no program has nothing to run.
        if (!*pattern)
            return -ENOMEM;
        offsets = static_cast<unsigned*>(kmalloc(MAX_PIPE_ARGS * sizeof(unsigned), GFP_KERNEL));
        if (!offsets)
            return -ENOMEM;
        offsets[argc++] = 0;
    }

    bool was_space = false;
    for (const char* p = pattern; *p && !err; p++) {
        if (ispipe) {
            if (is_pattern_space(*p)) {
                if (cn->used)
                    was_space = true;
                continue;
            }
            if (was_space) {
                was_space = false;
                if (unsigned(argc) < MAX_PIPE_ARGS) {
                    err = core_name_printf(cn, "%c", '\0');
                    if (err)
                        break;
                    offsets[argc++] = cn->used;
                }
            }
        }
        if (*p != '%') {
            err = core_name_printf(cn, "%c", *p);
            continue;
        }
        p++;
        switch (*p) {
        case 0:  // a lone "%" ends the pattern
            p--;
            goto done;
        case '%':
            err = core_name_printf(cn, "%c", '%');
            break;
        case 'p':
            pid_in_pattern = true;
            err = core_name_printf(cn, "%d", task_tgid_vnr(current));
            break;
        case 'P':
            err = core_name_printf(cn, "%d", current->tgid);
            break;
        case 'i':
            err = core_name_printf(cn, "%d", task_pid_vnr(current));
            break;
        case 'I':
            err = core_name_printf(cn, "%d", current->pid);
            break;
        case 'u':
            err = core_name_printf(cn, "%u", from_kuid(&init_user_ns, c->uid));
            break;
        case 'g':
            err = core_name_printf(cn, "%u", from_kgid(&init_user_ns, c->gid));
            break;
        case 'd':
            err = core_name_printf(cn, "%d", dumpable_of(req->mm_flags));
            break;
        case 's':
            err = core_name_printf(cn, "%d", req->siginfo ? req->siginfo->si_signo : 0);
            break;
        case 't':
            err = core_name_printf(cn, "%lld", static_cast<long long>(ktime_get_real_seconds()));
            break;
        case 'h': {
            down_read(&uts_strings_lock);
            err = core_name_printf_escaped(cn, utsname()->nodename);
            up_read(&uts_strings_lock);
            break;
        }
        case 'e':
            err = core_name_printf_escaped(cn, current->comm);
            break;
        case 'E':
            err = core_name_print_exe_file(cn);
            break;
        case 'c':
            err = core_name_printf(cn, "%lu", core_limit());
            break;
        default:  // unknown: both characters go
            break;
        }
    }
done:
    if (!err && !ispipe && !pid_in_pattern && core_uses_pid)
        err = core_name_printf(cn, ".%d", task_tgid_vnr(current));

    if (err) {
        kfree(offsets);
        return err;
    }
    if (ispipe) {
        char** argv = static_cast<char**>(kmalloc((unsigned(argc) + 1) * sizeof(char*), GFP_KERNEL));
        if (!argv) {
            pr_warn("%s failed to allocate memory\n", "do_coredump");
            kfree(offsets);
            return -ENOMEM;
        }
        for (int i = 0; i < argc; i++)
            argv[i] = cn->text + offsets[i];
        argv[argc] = nullptr;
        kfree(offsets);
        *argvp = argv;
        *argcp = argc;
        return 1;
    }
    return 0;
}

// ---- the output primitives ----

namespace {

bool file_can_seek(filp* file)
{
    return file->f_op->llseek && file->f_op->llseek != no_llseek;
}

}  // namespace

int dump_emit(dump_request* req, const void* buf, unsigned long nr)
{
    filp* file = req->file;
    if (nr > req->limit || req->written > req->limit - nr)
        return 0;
    const char* p = static_cast<const char*>(buf);
    while (nr) {
        // A new signal for the dumper ends the dump.
        if (signal_pending(current))
            return 0;
        s64 pos = file->f_pos;
        ssize_t n = __kernel_write(file, p, nr, &pos);
        if (n <= 0)
            return 0;
        file->f_pos = pos;
        req->written += u64(n);
        req->pos += n;
        p += n;
        nr -= static_cast<unsigned long>(n);
    }
    return 1;
}

int dump_skip(dump_request* req, unsigned long nr)
{
    filp* file = req->file;
    if (file_can_seek(file)) {
        if (signal_pending(current))
            return 0;
        if (vfs_llseek(file, s64(nr), SEEK_CUR) < 0)
            return 0;
        req->pos += s64(nr);
        return 1;
    }
    while (nr > DUMP_PAGE) {
        if (!dump_emit(req, zero_page, DUMP_PAGE))
            return 0;
        nr -= DUMP_PAGE;
    }
    return dump_emit(req, zero_page, nr);
}

int dump_align(dump_request* req, unsigned long align)
{
    if (!align || (align & (align - 1)))
        return 0;
    unsigned long mod = static_cast<unsigned long>(req->pos) & (align - 1);
    return mod ? dump_skip(req, align - mod) : 1;
}

void dump_truncate(dump_request* req)
{
    filp* file = req->file;
    if (!file_can_seek(file))
        return;
    s64 offset = vfs_llseek(file, 0, SEEK_CUR);
    if (offset >= 0 && i_size_read(file->f_inode) < offset)
        (void)truncate_dentry_size(file->f_path.dentry, offset, 0, file);
}

// ---- stopping and releasing the other threads ----

namespace {

// Kills every other thread of p's group that has an address space; returns how many.
// Signal lock held (interrupts off).
int core_kill_group(task_struct* start, int exit_code, u32 flags)
{
    signal_record* sig = start->signal;
    int nr = 0;
    sig->flags = SIGNAL_GROUP_COREDUMP | flags;
    sig->group_exit_code = exit_code;
    sig->group_stop_count = 0;
    for_each_thread_of(start, [&](task_struct* t) {
        job_control_clear_pending(t, JOBCTL_PENDING_MASK);
        if (t != current && t->mm) {
            sigaddset(&t->pending.signal, SIGKILL);
            signal_wake_task_state(t, TASK_WAKEKILL);
            nr++;
        }
    });
    return nr;
}

// Records the dumper list in the address space and kills everything that shares it;
// the number of threads to wait for, or a negative error (the dump is skipped).
int core_kill_sharers(mm_struct* mm, core_state* cs, int exit_code)
{
    task_struct* tsk = current;
    int nr;
    {
        irq_save_guard irq;
        signal_record* sig = tsk->signal;
        if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task)
            return -EAGAIN;
        mm->core_state = cs;
        sig->group_exit_task = tsk;
        nr = core_kill_group(tsk, exit_code, 0);
        clear_tsk_sigpending(tsk);
    }
    tsk->flags |= PF_DUMPCORE;
    if (atomic_read(&mm->mm_users) == nr + 1)
        return nr;
    // Other processes share the address space (clone without a thread group).
    rcu_read_lock();
    for_each_process([&](task_struct* g) {
        if (g == tsk->group_leader || (g->flags & PF_KTHREAD))
            return;
        task_struct* found = nullptr;
        for_each_thread_of(g, [&](task_struct* t) {
            if (!found && t->mm)
                found = t;
        });
        if (found && found->mm == mm) {
            irq_save_guard irq;
            nr += core_kill_group(g, exit_code, SIGNAL_GROUP_EXIT);
        }
    });
    rcu_read_unlock();
    return nr;
}

int core_wait_threads(mm_struct* mm, core_state* cs, int exit_code)
{
    init_completion(&cs->startup);
    cs->dumper.task = current;
    cs->dumper.next = nullptr;
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;
    int nr = -EBUSY;
    if (!mm->core_state)
        nr = core_kill_sharers(mm, cs, exit_code);
    if (nr > 0)
        atomic_set(&cs->nr_threads, nr);
    up_write(&mm->mmap_sem);
    if (nr > 0)
        wait_for_completion(&cs->startup);
    return nr;
}

void core_release_threads(mm_struct* mm, bool dumped)
{
    task_struct* tsk = current;
    {
        irq_save_guard irq;
        signal_record* sig = tsk->signal;
        if (dumped && !sigkill_pending(tsk))
            sig->group_exit_code |= EXIT_CORE_DUMPED;
        sig->group_exit_task = nullptr;
        sig->flags = SIGNAL_GROUP_EXIT;
    }
    core_thread* next = mm->core_state->dumper.next;
    while (next) {
        core_thread* cur = next;
        task_struct* t = cur->task;
        next = cur->next;
        // The entry lives on the waiter's stack: once task is cleared it may leave.
        smp_store_release(&cur->task, nullptr);
        wake_up_process(t);
    }
    mm->core_state = nullptr;
}

// Runs in the pipe program's process before it executes the program: the dump arrives on
// its standard input, and its own crashes must not start another pipe program.
int core_pipe_setup(helper_request* info, cred* new_cred)
{
    auto* req = static_cast<dump_request*>(info->data);
    filp* files[2];
    int err = create_pipe_file_pair(files, 0);
    if (err)
        return err;
    req->file = files[1];
    err = replace_descriptor(0, files[0], 0);
    fput(files[0]);
    current->signal->rlim[RLIMIT_CORE] = {1, 1};
    return err;
}

// Waits until the pipe program closed its end (it read the whole dump).
void core_pipe_wait_reader(filp* file)
{
    auto* p = static_cast<pipe*>(file->private_data);
    if (!p)
        return;
    pipe_lock(p);
    p->readers++;
    p->writers--;
    wake_up_interruptible(&p->wait);
    kill_fasync(&p->async_readers, SIGIO, SIGIO_INPUT);
    pipe_unlock(p);
    (void)wait_event_interruptible(&p->wait, [p] { return READ_ONCE(p->readers) == 1; });
    pipe_lock(p);
    p->readers--;
    p->writers++;
    pipe_unlock(p);
}

// Opens the core file and checks it is a plain file of ours nobody else can reach.
filp* open_core_file(const char* name, bool suid_safe)
{
    constexpr int flags = O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | OF_LARGEFILE;
    filp* file;
    if (suid_safe) {
        // The initial task's root: the dumper's own may be one it chose.
        if (!init_task.fs)
            return nullptr;
        path root;
        get_task_fs_root(init_task.fs, &root);
        file = file_open_root(root.dentry, root.mnt, name, flags, 0600);
        path_put(&root);
    } else {
        // An old core file is replaced, not written into.
        if (filename* fname = getname_from_kernel(name); !IS_ERR(fname))
            (void)unlink_at_path(AT_FDCWD, fname);
        file = filp_open(name, flags, 0600);
    }
    if (IS_ERR(file))
        return nullptr;
    inode* in = file->f_inode;
    bool refused = in->i_nlink > 1 || d_unhashed(file->f_path.dentry) || !S_ISREG(in->i_mode) ||
                   !uid_eq(in->i_uid, current_fsuid()) || (in->i_mode & 0677) != 0600 ||
                   !(file->f_mode & FM_CAN_WRITE) ||
                   truncate_dentry_size(file->f_path.dentry, 0, 0, file) != 0;
    if (refused) {
        filp_close(file, nullptr);
        return nullptr;
    }
    return file;
}

// The dumping task's own descriptor table, so the pipe program's descriptors and the
// dumper's do not mix.
bool unshare_task_files()
{
    files_table* old = current->files;
    if (!old || atomic_read(&old->count) == 1)
        return true;
    int err = 0;
    files_table* copy = copy_fd_table(old, &err);
    if (!copy)
        return false;
    replace_task_files(copy);
    put_files_table(old);
    return true;
}

}  // namespace

void coredump_join(task_struct* tsk, mm_struct* mm)
{
    core_state* cs = mm->core_state;
    core_thread self = {tsk, nullptr};
    self.next = xchg(&cs->dumper.next, &self);
    // The last thread to stop lets the dumper go.
    if (atomic_dec_and_test(&cs->nr_threads))
        complete(&cs->startup);
    up_read(&mm->mmap_sem);
    for (;;) {
        tsk->state = TASK_UNINTERRUPTIBLE;
        if (!smp_load_acquire(&self.task))
            break;
        schedule();
    }
    tsk->state = TASK_RUNNING;
    down_read(&mm->mmap_sem);
}

void do_coredump(const struct siginfo* siginfo)
{
    task_struct* tsk = current;
    mm_struct* mm = tsk->mm;
    if (!mm)
        return;
    binfmt* fmt = mm->binfmt;
    dump_request req = {};
    req.siginfo = siginfo;
    req.regs = task_user_regs(tsk);
    req.limit = core_limit();
    req.mm_flags = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED);
    if (!fmt || !fmt->write_core || !dumpable_of(req.mm_flags))
        return;

    cred* dump_cred = prepare_creds();
    if (!dump_cred)
        return;
    bool suid_safe = false;
    if (dumpable_of(req.mm_flags) == int(SUID_DUMP_ROOT)) {
        // Written as root, and only where root's tree says.
        dump_cred->fsuid = GLOBAL_ROOT_UID;
        suid_safe = true;
    }

    core_state cs;
    if (core_wait_threads(mm, &cs, siginfo->si_signo) < 0) {
        abort_creds(dump_cred);
        return;
    }
    const cred* old_cred = override_creds(dump_cred);

    core_name_buf cn = {};
    char** argv = nullptr;
    int argc = 0;
    bool dumped = false;
    int ispipe = format_corename(&cn, core_pattern, &req, &argv, &argc);
    if (ispipe < 0) {
        pr_warn("format_corename failed\n");
        pr_warn("Aborting core\n");
        goto fail_unlock;
    }

    if (ispipe) {
        if (req.limit == 1) {
            // The dumper is a pipe program itself: its core would start another one.
            pr_warn("Process %d(%s) has RLIMIT_CORE set to 1\n", task_tgid_vnr(tsk), tsk->comm);
            pr_warn("Aborting core\n");
            goto fail_unlock;
        }
        req.limit = ~0ul;
        int dump_count = atomic_inc_return(&core_dump_count);
        if (core_pipe_limit && unsigned(dump_count) > core_pipe_limit) {
            pr_warn("Pid %d(%s) over core_pipe_limit\n", task_tgid_vnr(tsk), tsk->comm);
            pr_warn("Skipping core dump\n");
            goto close_fail;
        }
        helper_request* sub = call_usermodehelper_setup(argv[0], argv, nullptr, GFP_KERNEL, core_pipe_setup,
                                                        nullptr, &req);
        int retval = sub ? call_usermodehelper_exec(sub, UMH_WAIT_EXEC) : -ENOMEM;
        if (retval) {
            pr_info("Core dump to |%s pipe failed\n", cn.text);
            goto close_fail;
        }
    } else {
        if (req.limit < fmt->core_min_size)
            goto fail_unlock;
        if (suid_safe && cn.text[0] != '/') {
            pr_warn("Pid %d(%s) can only dump core to fully qualified path!\n", task_tgid_vnr(tsk), tsk->comm);
            pr_warn("Skipping core dump\n");
            goto fail_unlock;
        }
        req.file = open_core_file(cn.text, suid_safe);
        if (!req.file)
            goto fail_unlock;
    }

    if (!unshare_task_files())
        goto close_fail;
    if (!signal_pending(tsk)) {
        if (!req.file) {
            pr_info("Core dump to |%s disabled\n", cn.text);
            goto close_fail;
        }
        bool regular = S_ISREG(req.file->f_inode->i_mode);
        if (regular)
            sb_start_write(req.file->f_inode->i_sb);
        dumped = fmt->write_core(&req) != 0;
        if (regular)
            sb_end_write(req.file->f_inode->i_sb);
    }
    if (ispipe && core_pipe_limit && req.file)
        core_pipe_wait_reader(req.file);

close_fail:
    if (req.file)
        filp_close(req.file, nullptr);
    if (ispipe)
        atomic_dec(&core_dump_count);
fail_unlock:
    kfree(argv);
    kfree(cn.text);
    core_release_threads(mm, dumped);
    revert_creds(old_cred);
    put_cred(dump_cred);
}

}  // namespace varnu
