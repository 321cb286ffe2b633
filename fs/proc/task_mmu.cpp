// "maps": one line per memory region of a process, walked as a record file.
//
// The open file holds the address space record (not its mappings) from open to release. Each
// read takes a user count and the mapping lock for reading from start to stop. The record
// file's version word remembers the end of the last region shown, so a reader that resumes
// after the regions changed continues with the region after that address, never showing one
// twice; the index is only used at the start and after a seek (which clears the version).
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mm.h>
#include <varnu/pid.h>
#include <varnu/ptrace.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/seq_file.h>
#include <varnu/super.h>
#include <varnu/devnum.h>
#include <asm/vdso.h>

#include "base_internal.h"
#include "internal.h"
#include "task_files.h"

namespace varnu {

namespace {

// The version word after the last region.
constexpr u64 MAPS_DONE = ~0ull;

// The private block of an open "maps" file.
struct proc_maps_walk_state {
    inode* ino;
    task_struct* task;       // counted between start and stop
    mm_struct* mm;           // a holder reference taken at open; none for a kernel thread
    vm_area_struct* tail_vma;  // always none: this architecture has no gate region
};
static_assert(sizeof(proc_maps_walk_state) == 4 * sizeof(void*));

void release_walk(mm_struct* mm)
{
    up_read(&mm->mmap_sem);
    mmput(mm);
}

void* proc_maps_start(seq_file* m, s64* ppos)
{
    auto* priv = static_cast<proc_maps_walk_state*>(m->private_);
    u64 last = m->version;
    if (last == MAPS_DONE)
        return nullptr;

    priv->task = get_pid_task(proc_inode_pid(priv->ino), PIDTYPE_PID);
    if (!priv->task)
        return ERR_PTR(-ESRCH);
    mm_struct* mm = priv->mm;
    if (!mm || !mmget_not_zero(mm))
        return nullptr;
    if (int err = down_read_killable(&mm->mmap_sem)) {
        mmput(mm);
        return ERR_PTR(err);
    }
    priv->tail_vma = nullptr;

    // Resume by address: the first region after the one shown last.
    if (last) {
        unsigned long addr = (unsigned long)last;
        vm_area_struct* vma = find_vma(mm, addr - 1);
        if (vma && vma->vm_start <= addr)
            vma = vma->vm_next;
        if (vma)
            return vma;
    }

    m->version = 0;
    s64 pos = *ppos;
    if (pos >= 0 && pos < mm->map_count) {
        vm_area_struct* vma = mm->mmap;
        for (; pos && vma; pos--) {
            m->version = vma->vm_start;
            vma = vma->vm_next;
        }
        if (vma)
            return vma;
    }
    release_walk(mm);
    return nullptr;
}

void* proc_maps_next(seq_file* m, void* v, s64* ppos)
{
    auto* priv = static_cast<proc_maps_walk_state*>(m->private_);
    (*ppos)++;
    vm_area_struct* next = static_cast<vm_area_struct*>(v)->vm_next;
    if (!next)
        release_walk(priv->mm);
    return next;
}

void proc_maps_stop(seq_file* m, void* v)
{
    auto* priv = static_cast<proc_maps_walk_state*>(m->private_);
    if (!IS_ERR_OR_NULL(v))
        release_walk(priv->mm);
    if (priv->task) {
        put_task_struct(priv->task);
        priv->task = nullptr;
    }
}

// The name of a region without a file, or none.
const char* anonymous_region_name(vm_area_struct* vma)
{
    if (vma->vm_ops && vma->vm_ops->name)
        if (const char* name = vma->vm_ops->name(vma))
            return name;
    if (const char* name = vdso_vma_name(vma))
        return name;
    mm_struct* mm = vma->vm_mm;
    if (!mm)
        return "[vdso]";
    if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk)
        return "[heap]";
    if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)
        return "[stack]";
    return nullptr;
}

int proc_maps_show(seq_file* m, void* v)
{
    auto* vma = static_cast<vm_area_struct*>(v);
    filp* file = vma->vm_file;
    unsigned long flags = vma->vm_flags;
    u64 offset = 0;
    dev_t dev = 0;
    unsigned long ino = 0;
    if (file) {
        inode* in = file->f_inode;
        dev = in->i_sb->s_dev;
        ino = in->i_ino;
        offset = u64(vma->vm_pgoff) << 12;
    }

    seq_set_pad_width(m, 48);
    seq_put_hex_padded(m, nullptr, vma->vm_start, 8);
    seq_put_hex_padded(m, "-", vma->vm_end, 8);
    seq_putc(m, ' ');
    seq_putc(m, (flags & VM_READ) ? 'r' : '-');
    seq_putc(m, (flags & VM_WRITE) ? 'w' : '-');
    seq_putc(m, (flags & VM_EXEC) ? 'x' : '-');
    seq_putc(m, (flags & VM_MAYSHARE) ? 's' : 'p');
    seq_put_hex_padded(m, " ", offset, 8);
    seq_put_hex_padded(m, " ", MAJOR(dev), 2);
    seq_put_hex_padded(m, ":", MINOR(dev), 2);
    seq_put_decimal_ull(m, " ", ino);
    seq_putc(m, ' ');

    if (file) {
        seq_pad(m, ' ');
        seq_file_path(m, file, "\n");
    } else if (const char* name = anonymous_region_name(vma)) {
        seq_pad(m, ' ');
        seq_puts(m, name);
    }
    seq_putc(m, '\n');

    if (!seq_has_overflowed(m))
        m->version = vma->vm_next ? vma->vm_end : MAPS_DONE;
    return 0;
}

const seq_operations proc_maps_seq_ops = {
    .start = proc_maps_start,
    .stop = proc_maps_stop,
    .next = proc_maps_next,
    .show = proc_maps_show,
};

int proc_maps_file_open(inode* ino, filp* file)
{
    auto* priv = static_cast<proc_maps_walk_state*>(
        __seq_open_private(file, &proc_maps_seq_ops, sizeof(proc_maps_walk_state)));
    if (!priv)
        return -ENOMEM;
    priv->ino = ino;
    priv->mm = proc_open_task_mm(ino, PTRACE_MODE_READ);
    if (IS_ERR(priv->mm)) {
        int err = int(PTR_ERR(priv->mm));
        priv->mm = nullptr;
        seq_release_private(ino, file);
        return err;
    }
    return 0;
}

int proc_maps_file_release(inode* ino, filp* file)
{
    auto* m = static_cast<seq_file*>(file->private_data);
    auto* priv = static_cast<proc_maps_walk_state*>(m->private_);
    if (priv->mm)
        mmdrop(priv->mm);
    return seq_release_private(ino, file);
}

}  // namespace

const file_operations proc_maps_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_maps_file_open,
    .release = proc_maps_file_release,
};

}  // namespace varnu
