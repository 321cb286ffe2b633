// Process control: prctl's options read or change attributes of the calling thread, its
// process and its address space. The capability options go to the capability policy first;
// every other option is decoded from the table here, and anything not listed is -EINVAL.
#include <uapi/varnu/prctl.h>
#include <varnu/binfmts.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/inode.h>
#include <varnu/mm.h>
#include <varnu/mm_region.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/seccomp.h>
#include <varnu/sched/mm.h>
#include <varnu/pid.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/sys.h>
#include <varnu/uaccess.h>
#include <asm/switch_to.h>

#include "prctl_internal.h"

namespace varnu {

namespace {

// ---- address-space attributes ----

constexpr unsigned MMF_DISABLE_THP = 24;
constexpr unsigned long USER_ADDR_END = 0xc0000000UL;

// Checks a single address, so a range needs both of its ends tested.
bool valid_user_addr(unsigned long addr) { return addr < USER_ADDR_END && addr >= mmap_min_addr_floor; }

// Sub-option 12: the first `len` bytes of the saved vector, with the last pair zeroed.
int mm_set_auxv_checked(mm_struct* mm, unsigned long addr, unsigned long len)
{
    constexpr unsigned long AUXV_WORDS = 70;
    static_assert(AT_VECTOR_WORDS >= AUXV_WORDS);
    if (len > AUXV_WORDS * sizeof(u32))
        return -EINVAL;
    u32 user_auxv[AUXV_WORDS];
    memset(user_auxv, 0, sizeof(user_auxv));
    // Reading user memory can fault and sleep, which must not happen under the arg_lock spinlock,
    // so the bytes land in a stack buffer first. A len of 0 skips the read and the call succeeds
    // without changing anything.
    if (len && user_copy_in(user_auxv, reinterpret_cast<const void __user*>(addr), len))
        return -EFAULT;
    // These zeros reach the saved vector only when len covers them: 280 stores both, while 272
    // stops after word 67 and leaves the old last pair in place.
    user_auxv[AUXV_WORDS - 2] = 0;
    user_auxv[AUXV_WORDS - 1] = 0;
    spin_lock(&mm->arg_lock);
    // Whole words only: a len of 10 gives 10 / 4 = 2 words and drops the two odd bytes. Words past
    // that keep their previous contents.
    for (unsigned long i = 0; i < len / sizeof(u32); i++)
        mm->auxv_copy[i] = user_auxv[i];
    spin_unlock(&mm->arg_lock);
    return 0;
}

// Sub-option 13: the executable of the address space, unless the old one is still mapped.
int mm_set_exe_file_checked(mm_struct* mm, unsigned fd)
{
    // Once fget succeeds, each path gives this reference up: fput on an error, or the exchange
    // into mm->exe_file on success.
    filp* exe = fget(fd);
    if (!exe)
        return -EBADF;
    inode* ino = exe->f_inode;
    int err = 0;
    if (!S_ISREG(ino->i_mode) || (exe->f_path.mnt->mnt_flags & MFLAG_NOEXEC))
        err = -EACCES;
    if (!err)
        err = inode_permission(ino, PERM_EXEC);
    if (!err) {
        down_read(&mm->mmap_sem);
        filp* old = mm->exe_file;
        if (old) {
            // Files are compared by mount and dentry, not by filp pointer, because the same
            // executable may be mapped through another open file. One remaining mapping gives
            // -EBUSY, so the caller has to unmap the old image first.
            for (vm_area_struct* v = mm->mmap; v; v = v->vm_next) {
                if (v->vm_file && v->vm_file->f_path.mnt == old->f_path.mnt &&
                    v->vm_file->f_path.dentry == old->f_path.dentry) {
                    err = -EBUSY;
                    break;
                }
            }
        }
        up_read(&mm->mmap_sem);
    }
    if (err) {
        fput(exe);
        return err;
    }
    // The reference from fget becomes the address space's.
    filp* old = xchg(&mm->exe_file, exe);
    // The exchange gives two racing callers different previous pointers, so each old reference is
    // dropped once.
    if (old)
        fput(old);
    return 0;
}

// Sends the executable and the vector to their helpers. A layout value is put into a copy of all
// eleven, the copy is validated as a whole, and only then are the values stored back.
int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
    if (arg5 || (arg4 && opt != PR_SET_MM_AUXV && opt != 14 && opt != 15))
        return -EINVAL;
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    mm_struct* mm = current->mm;
    if (!mm)
        return -EINVAL;
    // addr holds a file descriptor here, so this branch has to come before the address check.
    if (opt == PR_SET_MM_EXE_FILE)
        return mm_set_exe_file_checked(mm, unsigned(addr));
    if (opt == PR_SET_MM_AUXV)
        return mm_set_auxv_checked(mm, addr, arg4);
    if (!valid_user_addr(addr))
        return -EINVAL;
    if (opt < PR_SET_MM_START_CODE || opt > PR_SET_MM_ENV_END)
        return -EINVAL;

    down_read(&mm->mmap_sem);
    // find_vma returns the first region that ends above addr, which need not contain it. Null
    // means that addr lies beyond the last region.
    vm_area_struct* vma = find_vma(mm, addr);
    // Working on a copy lets the new value be checked against the other ten, and a refused request
    // leaves mm untouched.
    prctl_mm_map map = {
        mm->start_code, mm->end_code, mm->start_data, mm->end_data, mm->start_stack,
        mm->start_brk, mm->brk, mm->arg_start, mm->arg_end, mm->env_start, mm->env_end,
    };
    // The order must match the sub-option numbers, which start at 1 for start_code: sub-option 7
    // picks field[6], brk.
    unsigned long* field[] = {
        &map.start_code, &map.end_code, &map.start_data, &map.end_data, &map.start_stack,
        &map.start_brk, &map.brk, &map.arg_start, &map.arg_end, &map.env_start, &map.env_end,
    };
    *field[opt - PR_SET_MM_START_CODE] = addr;
    int err = prctl_mm_map_validate(&map, current->signal->rlim[RLIMIT_DATA].rlim_cur);
    // Stack, argument and environment addresses also need a region ending above them; code, data
    // and heap values are accepted without one.
    if (!err && !vma &&
        (opt == PR_SET_MM_START_STACK || opt == PR_SET_MM_ARG_START || opt == PR_SET_MM_ARG_END ||
         opt == PR_SET_MM_ENV_START || opt == PR_SET_MM_ENV_END))
        err = -EFAULT;
    if (!err) {
        // mmap_sem is held for reading, which does not keep other readers out, so the stores are
        // made under arg_lock.
        spin_lock(&mm->arg_lock);
        mm->start_code = map.start_code;
        mm->end_code = map.end_code;
        mm->start_data = map.start_data;
        mm->end_data = map.end_data;
        mm->start_stack = map.start_stack;
        mm->start_brk = map.start_brk;
        mm->brk = map.brk;
        mm->arg_start = map.arg_start;
        mm->arg_end = map.arg_end;
        mm->env_start = map.env_start;
        mm->env_end = map.env_end;
        spin_unlock(&mm->arg_lock);
    }
    up_read(&mm->mmap_sem);
    return err;
}

// ---- process attributes ----

int mark_subreaper_below(task_struct* child, void*)
{
    // A marked process (and what is under it) or a namespace's init stops the walk there.
    if (child->signal->has_child_subreaper || child == task_active_pid_ns(child)->child_reaper)
        return 0;
    child->signal->has_child_subreaper = 1;
    return 1;
}

unsigned long timer_slack_get(const task_struct* t) { return t->timer_slack_ns; }

}  // namespace

int prctl_mm_map_validate(const prctl_mm_map* map, unsigned long data_limit)
{
    // Walks the struct as an array, which works only while it stays eleven unsigned longs in a
    // row; a new member needs this loop changed too.
    const unsigned long* v = &map->start_code;
    for (int i = 0; i < 11; i++)
        if (!valid_user_addr(v[i]))
            return -EINVAL;
    // An empty heap with start_brk == brk passes, but start_code == end_code does not. The order
    // tested here also keeps the subtractions for the data limit from going below zero.
    if (map->start_code >= map->end_code || map->start_data > map->end_data ||
        map->start_brk > map->brk || map->arg_start > map->arg_end || map->env_start > map->env_end)
        return -EINVAL;
    // With a limit of 0x100000, a heap of 0xc0000 and data of 0x50000 add up to 0x110000 and are
    // refused; a sum equal to the limit passes.
    if (data_limit != RLIM_INFINITY &&
        (map->brk - map->start_brk) + (map->end_data - map->start_data) > data_limit)
        return -EINVAL;
    return 0;
}

long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
               unsigned long arg5)
{
    task_struct* me = current;
    long error = cap_prctl(option, arg2, arg3, arg4, arg5);
    // -ENOSYS means that the capability policy leaves the option to this function. Any other
    // result, success included, is final.
    if (error != -ENOSYS)
        return error;
    error = 0;
    switch (option) {
    case PR_SET_PDEATHSIG:
        if (!valid_signal(arg2))
            return -EINVAL;
        me->parent_death_signal = int(arg2);
        return 0;
    case PR_GET_PDEATHSIG:
        return put_user(me->parent_death_signal, reinterpret_cast<int __user*>(arg2)) ? -EFAULT : 0;
    case PR_GET_DUMPABLE:
        return me->mm ? mm_get_dumpable(me->mm) : 0;
    case PR_SET_DUMPABLE:
        if (arg2 != 0 && arg2 != 1)
            return -EINVAL;
        if (me->mm)
            mm_set_dumpable(me->mm, int(arg2));
        return 0;
    case PR_GET_UNALIGN:
        return get_unaligned_control(me, arg2);
    case PR_SET_UNALIGN:
        return set_unaligned_control(me, arg2);
    case PR_GET_FPEXC:
        return get_fp_exception_mode(me, arg2);
    case PR_SET_FPEXC:
        return set_fp_exception_mode(me, arg2);
    case PR_GET_TIMING:
        return PR_TIMING_STATISTICAL;
    case PR_SET_TIMING:
        return arg2 != PR_TIMING_STATISTICAL ? -EINVAL : 0;
    case PR_SET_NAME: {
        char comm[TASK_COMM_LEN];
        memset(comm, 0, sizeof(comm));
        // One byte less than the cleared buffer is read, so the name stays terminated even when
        // the user's string is longer; the excess is cut off without an error.
        if (strncpy_from_user(comm, reinterpret_cast<const char __user*>(arg2), sizeof(comm) - 1) < 0)
            return -EFAULT;
        task_comm_set(me, comm);
        return 0;
    }
    case PR_GET_NAME: {
        char comm[TASK_COMM_LEN];
        task_lock(me);
        // The user copy can fault and sleep, so it waits until the lock is released. It sends all
        // TASK_COMM_LEN bytes whatever the name's length, and the user's buffer must hold that
        // many.
        memcpy(comm, me->comm, sizeof(comm));
        task_unlock(me);
        comm[TASK_COMM_LEN - 1] = 0;
        return user_copy_out(reinterpret_cast<void __user*>(arg2), comm, sizeof(comm)) ? -EFAULT : 0;
    }
    case PR_GET_ENDIAN:
        return get_task_endian(me, arg2);
    case PR_SET_ENDIAN:
        return set_task_endian(me, arg2);
    case PR_GET_SECCOMP:
        return prctl_get_seccomp();
    case PR_SET_SECCOMP:
        return prctl_set_seccomp(arg2, reinterpret_cast<void __user*>(arg3));
    case PR_SET_TIMERSLACK:
        // Zero asks for the thread's default, not for a slack of 0 ns.
        me->timer_slack_ns = arg2 ? u64(arg2) : me->default_timer_slack_ns;
        return 0;
    case PR_GET_TIMERSLACK: {
        u64 slack = timer_slack_get(me);
        return slack > 0xffffffffull ? -1L : long(static_cast<unsigned long>(slack));
    }
    case PR_MCE_KILL:
        if (arg4 | arg5)
            return -EINVAL;
        if (arg2 == PR_MCE_KILL_CLEAR) {
            if (arg3)
                return -EINVAL;
            // PF_MCE_EARLY may stay set. PR_MCE_KILL_GET reads it only when PF_MCE_PROCESS is set,
            // so it reports the default.
            me->flags &= ~PF_MCE_PROCESS;
            return 0;
        }
        if (arg2 != PR_MCE_KILL_SET)
            return -EINVAL;
        // PF_MCE_PROCESS says that the thread has its own policy and PF_MCE_EARLY says which: both
        // set is early, the first alone is late.
        if (arg3 == PR_MCE_KILL_EARLY)
            me->flags |= PF_MCE_PROCESS | PF_MCE_EARLY;
        else if (arg3 == PR_MCE_KILL_LATE)
            me->flags = (me->flags | PF_MCE_PROCESS) & ~PF_MCE_EARLY;
        else if (arg3 == PR_MCE_KILL_DEFAULT)
            me->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
        else
            return -EINVAL;
        return 0;
    case PR_MCE_KILL_GET:
        if (arg2 | arg3 | arg4 | arg5)
            return -EINVAL;
        if (me->flags & PF_MCE_PROCESS)
            return (me->flags & PF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
        return PR_MCE_KILL_DEFAULT;
    case PR_SET_MM:
        return prctl_set_mm(int(arg2), arg3, arg4, arg5);
    case PR_SET_CHILD_SUBREAPER:
        // Setting the attribute also marks existing descendants; clearing it resets this process's
        // own flag and leaves the marks below in place.
        me->signal->is_child_subreaper = arg2 != 0;
        if (arg2)
            process_tree_walk(me, mark_subreaper_below, nullptr);
        return 0;
    case PR_GET_CHILD_SUBREAPER:
        return put_user(int(me->signal->is_child_subreaper), reinterpret_cast<int __user*>(arg2))
                   ? -EFAULT
                   : 0;
    case PR_SET_NO_NEW_PRIVS:
        if (arg2 != 1 || arg3 || arg4 || arg5)
            return -EINVAL;
        // No option here takes the bit back: an arg2 of 0 is -EINVAL.
        word_fetch_or(&me->atomic_flags, 1UL << PFA_NO_NEW_PRIVS);
        return 0;
    case PR_GET_NO_NEW_PRIVS:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return (__atomic_load_n(&me->atomic_flags, __ATOMIC_RELAXED) >> PFA_NO_NEW_PRIVS) & 1;
    case PR_SET_THP_DISABLE: {
        if (arg3 || arg4 || arg5)
            return -EINVAL;
        mm_struct* mm = me->mm;
        if (!mm)
            return -EINVAL;
        // The wait ends early if the thread is being killed; nothing has been changed at that
        // point.
        if (down_write_killable(&mm->mmap_sem))
            return -EINTR;
        if (arg2)
            word_fetch_or(&mm->flags, 1UL << MMF_DISABLE_THP);
        else
            word_fetch_and(&mm->flags, ~(1UL << MMF_DISABLE_THP));
        up_write(&mm->mmap_sem);
        return 0;
    }
    case PR_GET_THP_DISABLE:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return me->mm ? long((me->mm->flags >> MMF_DISABLE_THP) & 1) : 0;
    case PR_GET_SPECULATION_CTRL:
        if (arg3 || arg4 || arg5)
            return -EINVAL;
        return -EINVAL;  // no speculation controls on this processor
    case PR_SET_SPECULATION_CTRL:
        if (arg4 || arg5)
            return -EINVAL;
        return -EINVAL;
    default:
        return -EINVAL;
    }
}

}  // namespace varnu
