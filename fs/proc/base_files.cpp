// The ordinary files of a process or thread directory: the memory-image files "mem",
// "environ", "auxv" and "cmdline", "comm", "personality", "limits", the out-of-memory
// adjustments, "coredump_filter", "timerslack_ns" and the mount listings.
//
// "mem", "environ" and "auxv" pin the target's address space record at open (its holder
// count), not its mappings: each transfer raises the user count for its own duration and
// reads nothing once the process has let its mappings go. "cmdline" and the show files look
// the task up again on every read.
#include "base_internal.h"
#include "internal.h"
#include "task_files.h"

#include <asm/syscall.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/resource.h>
#include <varnu/binfmts.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/gup.h>
#include <varnu/kstrtox.h>
#include <varnu/libfs.h>
#include <varnu/mm.h>
#include <varnu/mm_region.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mutex.h>
#include <varnu/namei.h>
#include <varnu/oom.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/ptrace.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/resource.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/syscall_info.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

namespace varnu {

namespace {

// Implements the handlers that the operation tables at the end of the file point to. A handler
// turns its inode back into a task, takes what it needs, drops the task reference, and then either
// copies through a kernel buffer of at most one CHUNK or prints through a seq_file. "mem",
// "environ" and "auxv" share the address space pointer that open leaves in private_data and
// release drops. Both out-of-memory files convert to one scale and meet in a single setter under
// one mutex. The three mount files share one open and differ in their line printer. The exported
// show functions receive their task from the caller.
constexpr size_t CHUNK = PAGE_SIZE;

// ---- memory-image files ----

}  // namespace

// The result has three forms: a record whose holder reference the caller must give back with
// mmdrop, an error pointer, or null, which is passed on unchanged. The filesystem credentials are
// always added to the mode, so callers pass just the read or attach part.
mm_struct* proc_open_task_mm(inode* ino, unsigned mode)
{
    task_struct* task = proc_inode_task(ino);
    if (!task)
        return ERR_PTR<mm_struct>(-ESRCH);
    mm_struct* mm = task_mm_get_checked(task, mode | PTRACE_MODE_FSCREDS);
    put_task_struct(task);
    // The lookup hands over a user reference, which is exchanged here for a holder reference. The
    // grab must come first: if this were the last user, mmput would tear down the mappings and
    // could free the record before it was pinned.
    if (!IS_ERR_OR_NULL(mm)) {
        mmgrab(mm);
        mmput(mm);
    }
    return mm;
}

namespace {

int proc_mm_file_open(inode* ino, filp* file, unsigned mode)
{
    mm_struct* mm = proc_open_task_mm(ino, mode);
    if (IS_ERR(mm))
        return int(PTR_ERR(mm));
    // A null record is stored too and the open still succeeds; the readers then report end of
    // file.
    file->private_data = mm;
    return 0;
}

int proc_mem_file_open(inode* ino, filp* file)
{
    // Addresses of the upper half are ordinary offsets of this file.
    file->f_mode |= FM_UNSIGNED_OFFSET;
    return proc_mm_file_open(ino, file, PTRACE_MODE_ATTACH);
}

int proc_auxv_file_open(inode* ino, filp* file) { return proc_mm_file_open(ino, file, PTRACE_MODE_READ); }
int proc_environ_file_open(inode* ino, filp* file) { return proc_mm_file_open(ino, file, PTRACE_MODE_READ); }

int proc_mm_file_release(inode*, filp* file)
{
    if (auto* mm = static_cast<mm_struct*>(file->private_data))
        mmdrop(mm);
    return 0;
}

// Moves data between the user buffer and the target's memory, with the file position used directly
// as the address in the target. Both directions bounce through a kernel page, because the user
// buffer belongs to the caller's address space and addr to another one. A position is stored back
// even when the loop stops early, and it covers just the chunks that were completed.
ssize_t proc_mem_transfer(filp* file, char __user* buf, size_t count, s64* ppos, bool write)
{
    auto* mm = static_cast<mm_struct*>(file->private_data);
    if (!mm)
        return 0;
    char* page = static_cast<char*>(kmalloc(CHUNK, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    ssize_t copied = 0;
    // Failure means the last user is gone and the mappings with it. The result stays 0, so a
    // reader sees end of file instead of an error.
    if (!mmget_not_zero(mm))
        goto free;
    {
        // FOLL_FORCE lets the access override the protection of a mapping, which a debugger needs
        // to plant a breakpoint in read-only text. The enclosing block also keeps these variables
        // out of the scope of the label below, since C++ rejects a goto that jumps past an
        // initialisation.
        unsigned flags = FOLL_FORCE | (write ? FOLL_WRITE : 0);
        unsigned long addr = static_cast<unsigned long>(*ppos);
        while (count > 0) {
            size_t n = count < CHUNK ? count : CHUNK;
            if (write && user_copy_in(page, buf, n)) {
                copied = -EFAULT;
                break;
            }
            int got = access_remote_vm(mm, addr, page, int(n), flags);
            // An unmapped address ends the transfer. With bytes already moved the caller gets a
            // short count; -EIO is returned when the very first chunk fails. For example, a read
            // of 8192 bytes whose second page is unmapped returns 4096 with 4 KiB pages.
            if (got <= 0) {
                if (!copied)
                    copied = -EIO;
                break;
            }
            if (!write && user_copy_out(buf, page, size_t(got))) {
                copied = -EFAULT;
                break;
            }
            // Advance by what was really moved, not by n: access_remote_vm may stop partway
            // through a chunk, and the next round then retries from that exact address.
            buf += got;
            addr += unsigned(got);
            copied += got;
            count -= size_t(got);
        }
        *ppos = s64(addr);
        mmput(mm);
    }
free:
    kfree(page);
    return copied;
}

ssize_t proc_mem_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    return proc_mem_transfer(file, buf, count, ppos, false);
}

ssize_t proc_mem_write(filp* file, const char __user* buf, size_t count, s64* ppos)
{
    return proc_mem_transfer(file, const_cast<char __user*>(buf), count, ppos, true);
}

// Accepts any offset without a range check, because every 64-bit value is a possible address.
// SEEK_END falls into the error case, as an address space has no file size to count from.
s64 proc_mem_seek(filp* file, s64 offset, int whence)
{
    switch (whence) {
    case SEEK_SET:
        file->f_pos = offset;
        break;
    case SEEK_CUR:
        file->f_pos += offset;
        break;
    default:
        return -EINVAL;
    }
    // An address of the upper half reads as a negative number: the exit path must not take
    // it for an error.
    syscall_mark_success();
    return file->f_pos;
}

// Serves the environment strings with position 0 at env_start, unlike "mem", where the position is
// the address itself. The transfer stops at env_end, so a position at or past the end reads as end
// of file.
ssize_t proc_environ_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    auto* mm = static_cast<mm_struct*>(file->private_data);
    // A zero env_end means that the environment area has not been set up, so there is nothing to
    // read.
    if (!mm || !mm->env_end)
        return 0;
    char* page = static_cast<char*>(kmalloc(CHUNK, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    ssize_t ret = 0;
    if (!mmget_not_zero(mm))
        goto free;
    {
        // The bounds are sampled once and used for the whole call. Rereading them in the loop
        // could mix an old start with a new end if the process changes them meanwhile.
        unsigned long env_start = READ_ONCE(mm->env_start);
        unsigned long env_end = READ_ONCE(mm->env_end);
        unsigned long pos = static_cast<unsigned long>(*ppos);
        // Both sides are unsigned, so a negative position becomes a huge one and fails the test.
        // Comparing offsets rather than addresses also means env_start + pos cannot wrap inside
        // the loop.
        while (count > 0 && pos < env_end - env_start) {
            size_t n = count < CHUNK ? count : CHUNK;
            unsigned long left = env_end - (env_start + pos);
            if (n > left)
                n = left;
            // FOLL_ANON restricts the read to anonymous memory, so a file mapping placed at these
            // addresses is not read through this file.
            int got = access_remote_vm(mm, env_start + pos, page, int(n), FOLL_ANON);
            if (got <= 0) {
                ret = got;
                break;
            }
            if (user_copy_out(buf, page, size_t(got))) {
                ret = -EFAULT;
                break;
            }
            ret += got;
            buf += got;
            pos += unsigned(got);
            count -= size_t(got);
        }
        *ppos = s64(pos);
        mmput(mm);
    }
free:
    kfree(page);
    return ret;
}

ssize_t proc_auxv_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    auto* mm = static_cast<mm_struct*>(file->private_data);
    if (!mm)
        return 0;
    // Pairs up to and including the terminating one.
    unsigned words = 0;
    // Counts words two at a time, as each entry is a type and a value, and stops after the pair
    // whose type is 0. With {6, 4096}, {0, 0} the count goes 2, then 4, giving 32 bytes on a
    // 64-bit machine. The bound ends the scan even when no terminator is found. The data comes
    // from the copy kept in the record, so no user count is taken here.
    while (words + 2 <= AT_VECTOR_WORDS) {
        words += 2;
        if (mm->auxv_copy[words - 2] == 0)
            break;
    }
    return simple_read_from_buffer(buf, count, ppos, mm->auxv_copy, words * sizeof(unsigned long));
}

// ---- "cmdline" ----

// A title set by overwriting the arguments: the first string of the first page, NUL included.
ssize_t cmdline_title(mm_struct* mm, unsigned long arg_start, char __user* buf, size_t count,
                      unsigned long pos, char* page)
{
    if (pos >= CHUNK)
        return 0;
    // The read starts at arg_start on every call, not at pos, because the end of the title can
    // only be found by scanning from its beginning.
    int got = access_remote_vm(mm, arg_start, page, int(CHUNK), FOLL_ANON);
    if (got <= 0)
        return 0;
    size_t len = strnlen(page, size_t(got));
    // Include the NUL if one was found. A title "abc" gives len 4; a page without a NUL gives len
    // equal to got, and nothing beyond what was read is returned.
    if (len < size_t(got))
        len++;
    if (pos >= len)
        return 0;
    size_t n = len - pos;
    if (n > count)
        n = count;
    if (user_copy_out(buf, page + pos, n))
        return -EFAULT;
    return ssize_t(n);
}

// Returns the bytes copied, 0 at the end, or an error, and leaves *ppos alone: the caller advances
// it. The caller must also hold a user reference on mm. There are two modes: the argument area as
// it stands, or a title that the process wrote over it.
ssize_t cmdline_from_mm(mm_struct* mm, char __user* buf, size_t count, s64* ppos)
{
    if (!mm->env_end)
        return 0;
    unsigned long arg_start = READ_ONCE(mm->arg_start), arg_end = READ_ONCE(mm->arg_end);
    unsigned long env_start = READ_ONCE(mm->env_start), env_end = READ_ONCE(mm->env_end);
    if (arg_start >= arg_end)
        return 0;
    // A title may run on from the arguments into the environment, but only when the two areas
    // touch. Otherwise the environment is treated as empty, so len covers the arguments alone.
    // With arguments at 0x1000..0x1040 and environment at 0x1040..0x1200, len is 0x200; with a gap
    // between them it is 0x40.
    if (env_start != arg_end || env_end < env_start)
        env_start = env_end = arg_end;
    unsigned long len = env_end - arg_start;
    unsigned long pos = static_cast<unsigned long>(*ppos);
    if (*ppos < 0 || pos >= len)
        return 0;
    if (count > len - pos)
        count = len - pos;
    if (!count)
        return 0;

    char last = 0;
    // Untouched arguments end in a NUL just before arg_end. A non-zero byte there shows that the
    // process has written over the area, so the text has to be found by its own terminator. If the
    // byte cannot be read, the plain mode is used.
    bool title = access_remote_vm(mm, arg_end - 1, &last, 1, FOLL_ANON) == 1 && last != 0;
    char* page = static_cast<char*>(kmalloc(CHUNK, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    ssize_t ret = 0;
    if (title) {
        ret = cmdline_title(mm, arg_start, buf, count, pos, page);
    } else {
        unsigned long addr = arg_start + pos;
        // len may include the environment, so pos can pass the earlier check and still lie beyond
        // the arguments. Without a title that is end of file.
        if (addr < arg_start || addr >= arg_end) {
            kfree(page);
            return 0;
        }
        if (count > arg_end - addr)
            count = arg_end - addr;
        while (count > 0) {
            size_t n = count < CHUNK ? count : CHUNK;
            int got = access_remote_vm(mm, addr, page, int(n), FOLL_ANON);
            if (got <= 0)
                break;
            size_t failed = user_copy_out(buf, page, size_t(got));
            // user_copy_out returns the number of bytes it could not copy. A partial copy still
            // counts and ends the loop, and -EFAULT is returned only when nothing at all has
            // reached the user.
            size_t done = size_t(got) - failed;
            if (!done) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += ssize_t(done);
            buf += done;
            addr += done;
            count -= done;
            if (failed)
                break;
        }
    }
    kfree(page);
    return ret;
}

ssize_t proc_cmdline_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    task_struct* task = proc_inode_task(file->f_inode);
    if (!task)
        return -ESRCH;
    // The task is needed only to find its address space; the user reference taken here keeps the
    // mappings in place for the whole read. A task without an address space gives an empty file.
    mm_struct* mm = get_task_mm(task);
    put_task_struct(task);
    if (!mm)
        return 0;
    ssize_t ret = cmdline_from_mm(mm, buf, count, ppos);
    mmput(mm);
    if (ret > 0)
        *ppos += ret;
    return ret;
}

// ---- "comm" ----

int proc_comm_show(seq_file* m, void*)
{
    task_struct* task = proc_inode_task(static_cast<inode*>(m->private_));
    if (!task)
        return -ESRCH;
    proc_task_name_put(m, task, false);
    seq_putc(m, '\n');
    put_task_struct(task);
    return 0;
}

int proc_comm_open(inode* ino, filp* file) { return single_open(file, proc_comm_show, ino); }

ssize_t proc_comm_write(filp* file, const char __user* buf, size_t count, s64*)
{
    // The array starts zeroed and at most TASK_COMM_LEN - 1 bytes are copied, so the name stays
    // terminated whatever the user writes.
    char name[TASK_COMM_LEN] = {};
    size_t n = count < TASK_COMM_LEN - 1 ? count : TASK_COMM_LEN - 1;
    if (user_copy_in(name, buf, n))
        return -EFAULT;
    task_struct* task = proc_inode_task(file->f_inode);
    if (!task)
        return -ESRCH;
    int err = 0;
    // Threads of one process share a signal record, so comparing the pointers lets a thread rename
    // itself and its siblings but no other process.
    if (task->signal == current->signal)
        task_comm_set(task, name);
    else
        err = -EINVAL;
    put_task_struct(task);
    // The full count is reported even if the name was cut. A short count would make many writers
    // send the rest as a second write, which would replace the name with its own tail.
    return err ? err : ssize_t(count);
}

// Threads of the same process may read and write each other's name whatever the mode bits say,
// which matches the test in proc_comm_write. Execute requests and other processes go through the
// ordinary permission check.
int proc_thread_comm_permission(inode* ino, int mask)
{
    task_struct* task = proc_inode_task(ino);
    if (!task)
        return -ESRCH;
    bool own = task->signal == current->signal;
    put_task_struct(task);
    if (own && !(mask & PERM_EXEC))
        return 0;
    return generic_permission(ino, mask);
}

// ---- tracing files ----

// The exec-update lock for reading and the attach check; 0 with the lock held.
int proc_trace_lock(task_struct* task)
{
    int err = down_read_killable(&task->signal->exec_update_lock);
    if (err)
        return err;
    // The check is made with the lock held, so an exec cannot change the task's credentials
    // between the check and the data printed afterwards. On refusal the lock is dropped here, so
    // callers unlock only after a 0.
    if (!ptrace_access_permitted(task, PTRACE_MODE_ATTACH_FSCREDS)) {
        up_read(&task->signal->exec_update_lock);
        return -EPERM;
    }
    return 0;
}

void proc_trace_unlock(task_struct* task) { up_read(&task->signal->exec_update_lock); }

// ---- limits ----

struct rlimit_display {
    const char* name;
    const char* unit;
};

// Indexed by resource number in proc_limits_show, so the order must follow the RLIMIT constants. A
// null unit means that the value has none, and the units column is left out.
constexpr rlimit_display rlimit_display_names[RLIM_NLIMITS] = {
    {"Max cpu time", "seconds"},
    {"Max file size", "bytes"},
    {"Max data size", "bytes"},
    {"Max stack size", "bytes"},
    {"Max core file size", "bytes"},
    {"Max resident set", "bytes"},
    {"Max processes", "processes"},
    {"Max open files", "files"},
    {"Max locked memory", "bytes"},
    {"Max address space", "bytes"},
    {"Max file locks", "locks"},
    {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"},
    {"Max nice priority", nullptr},
    {"Max realtime priority", nullptr},
    {"Max realtime timeout", "us"},
};

// ---- out-of-memory adjustments ----

DEFINE_MUTEX(proc_oom_adj_lock);

// The old scale runs from -16 to 15, with -17 as a separate value that disables killing. The
// magnitude of that value, 17, is also the divisor when converting to and from the newer scale.
constexpr int OOM_ADJ_MIN = -16;
constexpr int OOM_ADJ_MAX = 15;
constexpr int OOM_DISABLE = -17;

// The 13-byte numeric texts of the small files.
ssize_t read_number_text(char __user* buf, size_t count, s64* ppos, const char* fmt, long v)
{
    char text[13];
    // snprintf returns the length the text would have had, not the length stored. A format and
    // value must therefore yield at most 12 characters, or the copy below would run past the
    // array.
    int len = snprintf(text, sizeof(text), fmt, v);
    return simple_read_from_buffer(buf, count, ppos, text, size_t(len));
}

// At most 12 bytes of the write, stripped and parsed in base 0; the bytes used or an error.
ssize_t parse_small_int(const char __user* buf, size_t count, int* value)
{
    char text[13] = {};
    // The thirteenth byte stays zero and ends the string. Since the used length is returned, a
    // 14-byte write reports 12; "500\n" reports 4, with the newline removed before parsing.
    size_t n = count < 12 ? count : 12;
    if (user_copy_in(text, buf, n))
        return -EFAULT;
    int err = kstrtoint(strim(text), 0, value);
    return err ? err : ssize_t(n);
}

// Sets the score adjustment of a process and of others sharing its address space. The value must
// already be on the newer scale and in range. The two files differ in the floor they check: the
// legacy one may not go below the current value without CAP_SYS_RESOURCE, the newer one may not go
// below the recorded minimum.
int proc_oom_adj_apply(filp* file, int value, bool legacy)
{
    task_struct* task = proc_inode_task(file->f_inode);
    if (!task)
        return -ESRCH;
    int err = 0;
    mm_struct* shared = nullptr;
    {
        mutex_guard g(&proc_oom_adj_lock);
        signal_record* sig = task->signal;
        if (legacy) {
            if (value < sig->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
                err = -EACCES;
                goto out;
            }
            // One flag for the whole system, so the message appears once. The mutex held here
            // keeps two writers from both finding it unset.
            static bool warned;
            if (!warned) {
                warned = true;
                pr_warn("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
                        current->comm, current->pid, task->pid, task->pid);
            }
        } else if (value < sig->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
            err = -EACCES;
            goto out;
        }
        // A vfork child still borrows its parent's address space. Looking for sharers then would
        // pass the child's new value on to the parent, so in that case only the child's own record
        // is changed.
        if (!task->vfork_completion) {
            if (task_struct* t = find_lock_task_mm(task)) {
                if ((t->mm->flags >> MMF_MULTIPROCESS) & 1) {
                    shared = t->mm;
                    // The pointer is compared against other processes after the task lock is
                    // dropped. Holding the record keeps its memory from being reused for another
                    // address space in the meantime.
                    mmgrab(shared);
                }
                task_unlock(t);
            }
        }
        // A privileged write also moves the floor. If such a writer sets 300, an unprivileged one
        // may later go up and come back down to 300, but not below. The noaudit form is used
        // because lacking the capability is no failure here.
        bool set_min = !legacy && ns_capable_noaudit(&init_user_ns, CAP_SYS_RESOURCE);
        sig->oom_score_adj = s16(value);
        if (set_min)
            sig->oom_score_adj_min = s16(value);
        if (shared) {
            // Processes that share the address space without being threads of this one must
            // agree, or the one chosen would not free it.
            rcu_read_lock();
            for_each_process([&](task_struct* p) {
                // Skipped are the threads of this process, already covered by the shared signal
                // record, kernel threads, which may borrow an address space, process 1, and vfork
                // children, which keep their own value.
                if (p->signal == task->signal || (p->flags & PF_KTHREAD) || p->pid == 1 ||
                    p->vfork_completion)
                    return;
                if (process_shares_mm(p, shared)) {
                    p->signal->oom_score_adj = s16(value);
                    if (set_min)
                        p->signal->oom_score_adj_min = s16(value);
                }
            });
            rcu_read_unlock();
            mmdrop(shared);
        }
    }
// Jumping here leaves the guarded block, so the mutex is already released on each path that
// arrives.
out:
    put_task_struct(task);
    return err;
}

ssize_t proc_oom_adj_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    task_struct* task = proc_inode_task(file->f_inode);
    if (!task)
        return -ESRCH;
    int adj = proc_oom_adj_from_score_adj(READ_ONCE(task->signal->oom_score_adj));
    put_task_struct(task);
    return read_number_text(buf, count, ppos, "%d\n", adj);
}

ssize_t proc_oom_adj_write(filp* file, const char __user* buf, size_t count, s64*)
{
    int value;
    ssize_t used = parse_small_int(buf, count, &value);
    if (used < 0)
        return used;
    // -17 lies outside the range and is let through by the second test. The check comes before the
    // conversion, which does not limit its argument.
    if ((value < OOM_ADJ_MIN || value > OOM_ADJ_MAX) && value != OOM_DISABLE)
        return -EINVAL;
    int err = proc_oom_adj_apply(file, proc_oom_score_adj_from_adj(value), true);
    return err ? err : used;
}

ssize_t proc_oom_score_adj_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    task_struct* task = proc_inode_task(file->f_inode);
    if (!task)
        return -ESRCH;
    long adj = READ_ONCE(task->signal->oom_score_adj);
    put_task_struct(task);
    return read_number_text(buf, count, ppos, "%hd\n", adj);
}

ssize_t proc_oom_score_adj_write(filp* file, const char __user* buf, size_t count, s64*)
{
    int value;
    ssize_t used = parse_small_int(buf, count, &value);
    if (used < 0)
        return used;
    // The range must be checked here, because the setter narrows the value to 16 bits.
    if (value < OOM_SCORE_ADJ_MIN || value > OOM_SCORE_ADJ_MAX)
        return -EINVAL;
    int err = proc_oom_adj_apply(file, value, false);
    return err ? err : used;
}

// ---- "coredump_filter" ----

constexpr unsigned DUMP_FILTER_SHIFT = 2;
constexpr unsigned DUMP_FILTER_BITS = 9;

ssize_t proc_dump_filter_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    task_struct* task = proc_inode_task(file->f_inode);
    if (!task)
        return -ESRCH;
    mm_struct* mm = get_task_mm(task);
    put_task_struct(task);
    if (!mm)
        return 0;
    // Moves the filter down to bit 0 and masks off the other flags of the word. Flags of 0xcc give
    // 0x33 and print as "00000033".
    unsigned long filter = (mm->flags >> DUMP_FILTER_SHIFT) & ((1u << DUMP_FILTER_BITS) - 1);
    mmput(mm);
    return read_number_text(buf, count, ppos, "%08lx\n", long(filter));
}

ssize_t proc_dump_filter_write(filp* file, const char __user* buf, size_t count, s64*)
{
    unsigned value;
    int err = kstrtouint_from_user(buf, count, 0, &value);
    if (err)
        return err;
    task_struct* task = proc_inode_task(file->f_inode);
    if (!task)
        return -ESRCH;
    mm_struct* mm = get_task_mm(task);
    put_task_struct(task);
    if (!mm)
        return -ESRCH;
    // Each filter bit is set or cleared separately, so the other flags in the word keep their
    // values. Bits of value above the ninth are ignored: writing 0x200 clears the whole filter. A
    // concurrent reader may see some bits already changed and others not.
    for (unsigned i = 0; i < DUMP_FILTER_BITS; i++) {
        unsigned long bit = 1ul << (i + DUMP_FILTER_SHIFT);
        if (value & (1u << i))
            word_fetch_or(&mm->flags, bit);
        else
            word_fetch_and(&mm->flags, ~bit);
    }
    mmput(mm);
    return ssize_t(count);
}

// ---- "timerslack_ns" ----

// Another task's slack needs the scheduling capability in its user namespace.
bool may_touch_slack(task_struct* task)
{
    if (task == current)
        return true;
    rcu_read_lock();
    user_namespace* ns = __task_cred(task)->user_ns;
    rcu_read_unlock();
    return ns_capable(ns, CAP_SYS_NICE);
}

int proc_timerslack_show(seq_file* m, void*)
{
    task_struct* task = proc_inode_task(static_cast<inode*>(m->private_));
    if (!task)
        return -ESRCH;
    int err = 0;
    if (!may_touch_slack(task))
        err = -EPERM;
    else
        seq_printf(m, "%llu\n", static_cast<unsigned long long>(task->timer_slack_ns));
    put_task_struct(task);
    return err;
}

int proc_timerslack_open(inode* ino, filp* file) { return single_open(file, proc_timerslack_show, ino); }

ssize_t proc_timerslack_write(filp* file, const char __user* buf, size_t count, s64*)
{
    u64 value;
    int err = kstrtoull_from_user(buf, count, 10, &value);
    if (err)
        return err;
    task_struct* task = proc_inode_task(file->f_inode);
    if (!task)
        return -ESRCH;
    // Changing another task needs both the capability and the scheduler permission check; a task
    // changing itself needs neither.
    if (task != current) {
        if (!may_touch_slack(task))
            err = -EPERM;
        else
            err = cap_check_setscheduler(task);
    }
    if (!err) {
        task_lock(task);
        // Zero is a request to return to the task's default slack, not a slack of zero.
        task->timer_slack_ns = value ? value : task->default_timer_slack_ns;
        task_unlock(task);
    }
    put_task_struct(task);
    return err ? err : ssize_t(count);
}

// ---- mount listings ----

mount_listing* listing_of(seq_file* m) { return static_cast<mount_listing*>(m->private_); }

void* mounts_start(seq_file* m, s64* pos) { return mount_listing_start(listing_of(m), *pos); }
void* mounts_next(seq_file* m, void* v, s64* pos)
{
    return mount_listing_next(listing_of(m), static_cast<mount*>(v), pos);
}
void mounts_stop(seq_file* m, void*) { mount_listing_stop(listing_of(m)); }
int mounts_show(seq_file* m, void* v)
{
    mount_listing* l = listing_of(m);
    return l->show(m, l, static_cast<mount*>(v));
}

const seq_operations mounts_seq_ops = {
    .start = mounts_start,
    .stop = mounts_stop,
    .next = mounts_next,
    .show = mounts_show,
};

// Common open of the three listings; show decides the line format. The listing is created first
// and is not yet attached to anything, so a failing seq_open has to release it by hand.
int mounts_open_common(inode* ino, filp* file, mount_line_fn show)
{
    task_struct* task = proc_inode_task(ino);
    if (!task)
        return -EINVAL;
    mount_listing* l = mount_listing_open(task, show);
    put_task_struct(task);
    if (IS_ERR(l))
        return int(PTR_ERR(l));
    int err = seq_open(file, &mounts_seq_ops);
    if (err) {
        mount_listing_release(l);
        return err;
    }
    auto* m = static_cast<seq_file*>(file->private_data);
    // This can only be done after seq_open, which creates the seq_file and puts it in
    // private_data. The event number is copied from the listing so that polling starts from the
    // state seen at open.
    m->private_ = l;
    m->poll_event = int(l->poll_event);
    return 0;
}

int proc_mounts_open(inode* ino, filp* file) { return mounts_open_common(ino, file, show_mounts_line); }
int proc_mountinfo_open(inode* ino, filp* file) { return mounts_open_common(ino, file, show_mountinfo_line); }
int proc_mountstats_open(inode* ino, filp* file) { return mounts_open_common(ino, file, show_mountstats_line); }

int mounts_release(inode* ino, filp* file)
{
    auto* m = static_cast<seq_file*>(file->private_data);
    // The listing is reachable only through the seq_file, so it has to go first; seq_release frees
    // the seq_file itself.
    mount_listing_release(listing_of(m));
    return seq_release(ino, file);
}

unsigned mounts_poll(filp* file, poll_table* wait)
{
    auto* m = static_cast<seq_file*>(file->private_data);
    mount_listing* l = listing_of(m);
    // Register on the wait queue before testing for a change. In the other order, a change between
    // the two steps would wake nobody and be missed.
    poll_wait(file, &l->ns->poll, wait);
    return mount_listing_poll(l);
}

}  // namespace

// ---- show functions ----

int proc_personality_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
    int err = proc_trace_lock(task);
    if (err)
        return err;
    seq_printf(m, "%08x\n", task->personality);
    proc_trace_unlock(task);
    return 0;
}

// Prints one of three forms: the word "running" when no snapshot could be taken, the number with
// stack and instruction pointers when the number is negative, or the number, six arguments and
// both pointers for a task inside a system call.
int proc_syscall_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
    int err = proc_trace_lock(task);
    if (err)
        return err;
    syscall_snapshot info;
    if (task_syscall_info(task, &info)) {
        seq_puts(m, "running\n");
    } else if (info.nr < 0) {
        seq_printf(m, "%d 0x%llx 0x%llx\n", info.nr, static_cast<unsigned long long>(info.sp),
                   static_cast<unsigned long long>(info.instruction_pointer));
    } else {
        seq_printf(m, "%d 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx\n", info.nr,
                   static_cast<unsigned long long>(info.args[0]), static_cast<unsigned long long>(info.args[1]),
                   static_cast<unsigned long long>(info.args[2]), static_cast<unsigned long long>(info.args[3]),
                   static_cast<unsigned long long>(info.args[4]), static_cast<unsigned long long>(info.args[5]),
                   static_cast<unsigned long long>(info.sp),
                   static_cast<unsigned long long>(info.instruction_pointer));
    }
    proc_trace_unlock(task);
    return 0;
}

int proc_oom_score_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
    // The killer's score scaled to 0..1000 of the memory, two thirds of it (32-bit signed).
    u32 total = oom_total_pages();
    int badness = oom_badness(task, total);
    int points = 0;
    // A task that is not eligible prints 0. Otherwise the badness becomes thousandths of the
    // total, is shifted up by 1000 and cut to two thirds. A badness of a quarter of the total
    // gives (1000 + 250) * 2 / 3 = 833, and a badness of 0 gives 666. The 64-bit product avoids
    // overflow on large page counts.
    if (badness != OOM_NOT_ELIGIBLE)
        points = (1000 + int(s64(badness) * 1000 / s64(total))) * 2 / 3;
    seq_printf(m, "%lu\n", static_cast<unsigned long>(points));
    return 0;
}

int proc_limits_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
    rlimit rlim[RLIM_NLIMITS];
    unsigned long flags;
    // The lock cannot be taken once the task has given up its signal handling state; the file is
    // then empty. The limits are copied out under the lock, so all rows come from one moment and
    // the formatting runs without it.
    if (!task_sighand_lock(task, &flags))
        return 0;
    memcpy(rlim, task->signal->rlim, sizeof(rlim));
    task_sighand_unlock(task, &flags);

    seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
    for (unsigned i = 0; i < RLIM_NLIMITS; i++) {
        const rlimit_display& d = rlimit_display_names[i];
        if (rlim[i].rlim_cur == RLIM_INFINITY)
            seq_printf(m, "%-25s %-20s ", d.name, "unlimited");
        else
            seq_printf(m, "%-25s %-20lu ", d.name, rlim[i].rlim_cur);
        if (rlim[i].rlim_max == RLIM_INFINITY)
            seq_printf(m, "%-20s ", "unlimited");
        else
            seq_printf(m, "%-20lu ", rlim[i].rlim_max);
        if (d.unit)
            seq_printf(m, "%-10s\n", d.unit);
        else
            seq_putc(m, '\n');
    }
    return 0;
}

// The maximum is mapped by hand because scaling by 17 would give 17, not 15. Other values are
// scaled and truncated toward zero: with a maximum of 1000, 500 becomes 8 and -1000 becomes -17.
int proc_oom_adj_from_score_adj(int score_adj)
{
    if (score_adj == OOM_SCORE_ADJ_MAX)
        return OOM_ADJ_MAX;
    return score_adj * (-OOM_DISABLE) / OOM_SCORE_ADJ_MAX;
}

// The reverse scaling. Without the special case 15 would become 882 instead of the maximum of
// 1000. Both directions truncate, so a value need not survive a round trip: 8 becomes 470, which
// converts back to 7.
int proc_oom_score_adj_from_adj(int adj)
{
    if (adj == OOM_ADJ_MAX)
        return OOM_SCORE_ADJ_MAX;
    return adj * OOM_SCORE_ADJ_MAX / (-OOM_DISABLE);
}

// ---- file operations ----

const file_operations proc_mem_file_ops = {
    .llseek = proc_mem_seek,
    .read = proc_mem_read,
    .write = proc_mem_write,
    .open = proc_mem_file_open,
    .release = proc_mm_file_release,
};

const file_operations proc_environ_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_environ_read,
    .open = proc_environ_file_open,
    .release = proc_mm_file_release,
};

const file_operations proc_auxv_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_auxv_read,
    .open = proc_auxv_file_open,
    .release = proc_mm_file_release,
};

// There is no open or release because nothing is pinned: each read finds the task and its address
// space afresh, so it follows the process across an exec.
const file_operations proc_cmdline_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_cmdline_read,
};

const file_operations proc_comm_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = proc_comm_write,
    .open = proc_comm_open,
    .release = single_release,
};

const inode_operations proc_thread_comm_inode_ops = {
    .permission = proc_thread_comm_permission,
};

const file_operations proc_oom_adj_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_oom_adj_read,
    .write = proc_oom_adj_write,
};

const file_operations proc_oom_score_adj_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_oom_score_adj_read,
    .write = proc_oom_score_adj_write,
};

const file_operations proc_coredump_filter_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_dump_filter_read,
    .write = proc_dump_filter_write,
};

// single_release must stay paired with the single_open used by the open handler, as it frees what
// that call allocated.
const file_operations proc_timerslack_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = proc_timerslack_write,
    .open = proc_timerslack_open,
    .release = single_release,
};

const file_operations proc_mounts_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = proc_mounts_open,
    .release = mounts_release,
};

const file_operations proc_mountinfo_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = proc_mountinfo_open,
    .release = mounts_release,
};

// Unlike the two tables above, this one has no poll handler, so mount changes cannot be waited for
// through this file.
const file_operations proc_mountstats_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_mountstats_open,
    .release = mounts_release,
};

}  // namespace varnu
