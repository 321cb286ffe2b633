// kernfs open files: the file operations every kernfs regular file gets, the open state shared
// by the open files of one node, change notification with its poll counter, and revocation of
// open files when their node is removed.
//
// Every call into the owner runs between kernfs_enter_active and kernfs_leave_active, so that
// removal can wait for running operations and refuse later ones (-ENODEV, poll 0x14F).
// Locks: kernfs_open_file_mutex → open-state lock. Per open file: prealloc_mutex → mutex →
// active reference; the open file's mutex is held across a whole record-file pass.
#include "kernfs_internal.h"

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fsnotify_core.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_region.h>
#include <varnu/mm_unmap.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {

constexpr size_t KERNFS_IO_MAX = 4096;
constexpr unsigned POLL_UNCHANGED = 0x145;  // readable, writable, normal read and write
constexpr unsigned POLL_CHANGED = 0x14F;    // the same with error and priority

// Around attaching and detaching open files and around owner release calls.
DEFINE_MUTEX(kernfs_open_file_mutex);
// A node's open-state pointer and the open files' list membership (interrupts off).
DEFINE_SPINLOCK(kernfs_open_node_lock);
// The change-notification list, threaded through the nodes; its end is the head's address.
DEFINE_SPINLOCK(kernfs_notify_lock);
kernfs_node* kernfs_notify_list = reinterpret_cast<kernfs_node*>(&kernfs_notify_list);
kernfs_node* const KERNFS_NOTIFY_EOL = reinterpret_cast<kernfs_node*>(&kernfs_notify_list);

using open_node_guard = lock_guard<spin_lock_irqsave, spin_unlock_irqrestore, &kernfs_open_node_lock>;
using notify_guard = lock_guard<spin_lock_irqsave, spin_unlock_irqrestore, &kernfs_notify_lock>;
using open_file_guard = lock_guard<mutex_lock, mutex_unlock, &kernfs_open_file_mutex>;

kernfs_open_file* kernfs_of(filp* file)
{
    return static_cast<kernfs_open_file*>(static_cast<seq_file*>(file->private_data)->private_);
}

const kernfs_ops* kernfs_node_ops(kernfs_node* kn) { return kn->attr.ops; }

// ---- record-file operations ----------------------------------------------------------------

void kernfs_seq_stop_active(seq_file* sf, void* v)
{
    auto* of = static_cast<kernfs_open_file*>(sf->private_);
    const kernfs_ops* ops = kernfs_node_ops(of->kn);
    if (ops->seq_stop)
        ops->seq_stop(sf, v);
    kernfs_leave_active(of->kn);
}

void* kernfs_seq_start(seq_file* sf, s64* ppos)
{
    auto* of = static_cast<kernfs_open_file*>(sf->private_);
    // Held until stop, so that one open file's owner operations never overlap.
    mutex_lock(&of->mutex);
    if (!kernfs_enter_active(of->kn))
        return ERR_PTR<void>(-ENODEV);
    const kernfs_ops* ops = kernfs_node_ops(of->kn);
    if (ops->seq_start) {
        void* next = ops->seq_start(sf, ppos);
        if (next == ERR_PTR<void>(-ENODEV))
            kernfs_seq_stop_active(sf, next);
        return next;
    }
    // One show per read from the start.
    return *ppos ? nullptr : SEQ_HEADER_TOKEN;
}

void* kernfs_seq_next(seq_file* sf, void* v, s64* ppos)
{
    auto* of = static_cast<kernfs_open_file*>(sf->private_);
    const kernfs_ops* ops = kernfs_node_ops(of->kn);
    if (ops->seq_next) {
        void* next = ops->seq_next(sf, v, ppos);
        if (next == ERR_PTR<void>(-ENODEV))
            kernfs_seq_stop_active(sf, next);
        return next;
    }
    ++*ppos;
    return nullptr;
}

void kernfs_seq_stop(seq_file* sf, void* v)
{
    auto* of = static_cast<kernfs_open_file*>(sf->private_);
    if (v != ERR_PTR<void>(-ENODEV))
        kernfs_seq_stop_active(sf, v);
    mutex_unlock(&of->mutex);
}

int kernfs_seq_show(seq_file* sf, void* v)
{
    auto* of = static_cast<kernfs_open_file*>(sf->private_);
    of->event = atomic_read(&of->kn->attr.open->event);
    return kernfs_node_ops(of->kn)->seq_show(sf, v);
}

const seq_operations kernfs_seq_ops = {
    .start = kernfs_seq_start,
    .stop = kernfs_seq_stop,
    .next = kernfs_seq_next,
    .show = kernfs_seq_show,
};

// ---- read and write ------------------------------------------------------------------------

// The preallocated buffer holds (atomic write length, or 4096) + 1 bytes.
size_t prealloc_len(const kernfs_open_file* of)
{
    return of->atomic_write_len ? of->atomic_write_len : KERNFS_IO_MAX;
}

ssize_t kernfs_file_read_direct(kernfs_open_file* of, char __user* user_buf, size_t count, s64* ppos)
{
    size_t len = count < KERNFS_IO_MAX ? count : KERNFS_IO_MAX;
    char* buf;
    if (of->prealloc_buf) {
        mutex_lock(&of->prealloc_mutex);
        buf = of->prealloc_buf;
        // A short atomic write length makes the shared buffer shorter than a page.
        if (len > prealloc_len(of))
            len = prealloc_len(of);
    } else {
        buf = static_cast<char*>(kmalloc(len ? len : 1, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
    }

    ssize_t ret;
    mutex_lock(&of->mutex);
    if (!kernfs_enter_active(of->kn)) {
        mutex_unlock(&of->mutex);
        ret = -ENODEV;
    } else {
        of->event = atomic_read(&of->kn->attr.open->event);
        const kernfs_ops* ops = kernfs_node_ops(of->kn);
        ret = ops->read ? ops->read(of, buf, len, *ppos) : -EINVAL;
        kernfs_leave_active(of->kn);
        mutex_unlock(&of->mutex);
        if (ret > 0 && size_t(ret) > len)
            ret = -EIO;  // the owner claims more than it was given room for
        if (ret > 0 && user_copy_out(user_buf, buf, size_t(ret)))
            ret = -EFAULT;
        if (ret > 0)
            *ppos += ret;
    }

    if (of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return ret;
}

ssize_t kernfs_file_read(filp* file, char __user* user_buf, size_t count, s64* ppos)
{
    kernfs_open_file* of = kernfs_of(file);
    if (of->kn->flags & KERNFS_HAS_SEQ_SHOW)
        return seq_read(file, user_buf, count, ppos);
    return kernfs_file_read_direct(of, user_buf, count, ppos);
}

ssize_t kernfs_file_write(filp* file, const char __user* user_buf, size_t count, s64* ppos)
{
    kernfs_open_file* of = kernfs_of(file);
    size_t len;
    if (of->atomic_write_len) {
        if (count > of->atomic_write_len)
            return -E2BIG;
        len = count;
    } else {
        len = count < KERNFS_IO_MAX ? count : KERNFS_IO_MAX;
    }

    char* buf;
    if (of->prealloc_buf) {
        mutex_lock(&of->prealloc_mutex);
        buf = of->prealloc_buf;
    } else {
        buf = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
    }

    ssize_t ret;
    if (user_copy_in(buf, user_buf, len)) {
        ret = -EFAULT;
    } else {
        buf[len] = 0;  // owners parse text
        mutex_lock(&of->mutex);
        if (!kernfs_enter_active(of->kn)) {
            ret = -ENODEV;
        } else {
            const kernfs_ops* ops = kernfs_node_ops(of->kn);
            ret = ops->write ? ops->write(of, buf, len, *ppos) : -EINVAL;
            kernfs_leave_active(of->kn);
        }
        mutex_unlock(&of->mutex);
        if (ret > 0)
            *ppos += ret;
    }

    if (of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return ret;
}

// ---- mappings ------------------------------------------------------------------------------

kernfs_open_file* vma_of(vm_area_struct* vma) { return kernfs_of(vma->vm_file); }

void kernfs_vma_open(vm_area_struct* vma)
{
    kernfs_open_file* of = vma_of(vma);
    if (!of->vm_ops || !kernfs_enter_active(of->kn))
        return;
    if (of->vm_ops->open)
        of->vm_ops->open(vma);
    kernfs_leave_active(of->kn);
}

unsigned kernfs_vma_fault(vm_fault* vmf)
{
    kernfs_open_file* of = vma_of(vmf->vma);
    if (!of->vm_ops || !kernfs_enter_active(of->kn))
        return VM_FAULT_SIGBUS;
    unsigned ret = of->vm_ops->fault ? of->vm_ops->fault(vmf) : VM_FAULT_SIGBUS;
    kernfs_leave_active(of->kn);
    return ret;
}

unsigned kernfs_vma_page_mkwrite(vm_fault* vmf)
{
    kernfs_open_file* of = vma_of(vmf->vma);
    if (!of->vm_ops || !kernfs_enter_active(of->kn))
        return VM_FAULT_SIGBUS;
    unsigned ret = 0;
    if (of->vm_ops->page_mkwrite)
        ret = of->vm_ops->page_mkwrite(vmf);
    else
        (void)file_update_time(vmf->vma->vm_file);
    kernfs_leave_active(of->kn);
    return ret;
}

int kernfs_vma_access(vm_area_struct* vma, unsigned long addr, void* buf, int len, int write)
{
    kernfs_open_file* of = vma_of(vma);
    if (!of->vm_ops || !kernfs_enter_active(of->kn))
        return -EINVAL;
    int ret = of->vm_ops->access ? of->vm_ops->access(vma, addr, buf, len, write) : -EINVAL;
    kernfs_leave_active(of->kn);
    return ret;
}

const vm_operations kernfs_vm_ops = {
    .open = kernfs_vma_open,
    .fault = kernfs_vma_fault,
    .page_mkwrite = kernfs_vma_page_mkwrite,
    .access = kernfs_vma_access,
};

int kernfs_file_mmap(filp* file, vm_area_struct* vma)
{
    kernfs_open_file* of = kernfs_of(file);
    if (!(of->kn->flags & KERNFS_HAS_MMAP))
        return -ENODEV;
    mutex_guard g(&of->mutex);
    if (!kernfs_enter_active(of->kn))
        return -ENODEV;
    int rc = kernfs_node_ops(of->kn)->mmap(of, vma);
    // An owner that put another file in the region keeps its own operations unwrapped.
    if (!rc && vma->vm_file == file) {
        if (of->mmapped && of->vm_ops != vma->vm_ops)
            rc = -EINVAL;
        else if (vma->vm_ops && vma->vm_ops->close)
            rc = -EINVAL;  // a close could not be guarded after removal
        else {
            of->mmapped = true;
            of->vm_ops = vma->vm_ops;
            vma->vm_ops = &kernfs_vm_ops;
        }
    }
    kernfs_leave_active(of->kn);
    return rc;
}

// ---- open state ----------------------------------------------------------------------------

int kernfs_attach_open_state(kernfs_node* kn, kernfs_open_file* of)
{
    kernfs_open_node* fresh = nullptr;
    for (;;) {
        kernfs_open_node* on;
        {
            open_file_guard m;
            open_node_guard s;
            if (!kn->attr.open && fresh) {
                kn->attr.open = fresh;
                fresh = nullptr;
            }
            on = kn->attr.open;
            if (on) {
                atomic_inc(&on->refcnt);
                list_push_back(&of->list, &on->files);
            }
        }
        if (on) {
            kfree(fresh);
            return 0;
        }
        fresh = static_cast<kernfs_open_node*>(kmalloc(sizeof(kernfs_open_node), GFP_KERNEL));
        if (!fresh)
            return -ENOMEM;
        atomic_set(&fresh->refcnt, 0);
        atomic_set(&fresh->event, 1);
        init_waitqueue_head(&fresh->poll);
        list_init(&fresh->files);
    }
}

// Detaches an open file, or (of null) a temporary holder.
void kernfs_detach_open_state(kernfs_node* kn, kernfs_open_file* of)
{
    kernfs_open_node* dead = nullptr;
    {
        open_file_guard m;
        open_node_guard s;
        kernfs_open_node* on = kn->attr.open;
        if (of)
            list_unlink_init(&of->list);
        if (atomic_dec_and_test(&on->refcnt)) {
            kn->attr.open = nullptr;
            dead = on;
        }
    }
    kfree(dead);
}

// kernfs_open_file_mutex held.
void kernfs_release_file(kernfs_node* kn, kernfs_open_file* of)
{
    if (of->released)
        return;
    kernfs_node_ops(kn)->release(of);
    of->released = true;
}

int kernfs_file_open(inode* in, filp* file)
{
    auto* kn = static_cast<kernfs_node*>(in->i_private);
    if (!kernfs_enter_active(kn))
        return -ENODEV;

    const kernfs_ops* ops = kernfs_node_ops(kn);
    bool readable = ops->seq_show || ops->read || ops->mmap;
    bool writable = ops->write || ops->mmap;
    int err = -EACCES;
    kernfs_open_file* of = nullptr;

    if (kernfs_root_of(kn)->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
        if ((file->f_mode & FM_WRITE) && (!(in->i_mode & 0222) || !writable))
            goto out_leave;
        if ((file->f_mode & FM_READ) && (!(in->i_mode & 0444) || !readable))
            goto out_leave;
    }

    err = -ENOMEM;
    of = static_cast<kernfs_open_file*>(kzalloc(sizeof(kernfs_open_file), GFP_KERNEL));
    if (!of)
        goto out_leave;
    mutex_init(&of->mutex);
    list_init(&of->list);
    of->kn = kn;
    of->file = file;
    of->atomic_write_len = ops->atomic_write_len;

    if (ops->prealloc) {
        // A record file grows its own buffer; it cannot share a fixed one.
        err = -EINVAL;
        if (ops->seq_show)
            goto out_free;
        err = -ENOMEM;
        of->prealloc_buf = static_cast<char*>(kmalloc(prealloc_len(of) + 1, GFP_KERNEL));
        if (!of->prealloc_buf)
            goto out_free;
        mutex_init(&of->prealloc_mutex);
    }

    err = seq_open(file, ops->seq_show ? &kernfs_seq_ops : nullptr);
    if (err)
        goto out_free;
    of->seq_file = static_cast<seq_file*>(file->private_data);
    of->seq_file->private_ = of;
    // Opening the record file refused positional writes; kernfs files take them.
    if (file->f_mode & FM_WRITE)
        file->f_mode |= FM_PWRITE;

    err = kernfs_attach_open_state(kn, of);
    if (err)
        goto out_seq;
    if (ops->open) {
        err = ops->open(of);
        if (err)
            goto out_detach;
    }
    kernfs_leave_active(kn);
    return 0;

out_detach:
    kernfs_detach_open_state(kn, of);
out_seq:
    seq_release(in, file);
out_free:
    kfree(of->prealloc_buf);
    kfree(of);
out_leave:
    kernfs_leave_active(kn);
    return err;
}

int kernfs_file_release(inode* in, filp* file)
{
    auto* kn = static_cast<kernfs_node*>(in->i_private);
    kernfs_open_file* of = kernfs_of(file);
    if (kn->flags & KERNFS_HAS_RELEASE) {
        open_file_guard m;
        kernfs_release_file(kn, of);
    }
    kernfs_detach_open_state(kn, of);
    seq_release(in, file);
    kfree(of->prealloc_buf);
    kfree(of);
    return 0;
}

unsigned kernfs_file_poll(filp* file, poll_table* wait)
{
    kernfs_open_file* of = kernfs_of(file);
    kernfs_node* kn = of->kn;
    if (!kernfs_enter_active(kn))
        return POLL_CHANGED;
    const kernfs_ops* ops = kernfs_node_ops(kn);
    unsigned ret = ops->poll ? ops->poll(of, wait) : kernfs_default_poll(of, wait);
    kernfs_leave_active(kn);
    return ret;
}

// The file-change events of one node, in every mounted instance that has its inode cached:
// to the parent directory as a child's modification (with the node's name), then to the
// node's own inode.
void kernfs_send_change_events(kernfs_node* kn)
{
    mutex_guard m(&kernfs_mutex);
    kernfs_root* root = kernfs_root_of(kn);
    for (kernfs_sb_info* info : list_entries(&root->supers, &kernfs_sb_info::node)) {
        inode* ino = ilookup(info->sb, kn->ino);
        if (!ino)
            continue;
        if (kernfs_node* parent = kernfs_get_parent_ref(kn)) {
            if (inode* p_inode = ilookup(info->sb, parent->ino)) {
                hashed_name name = {u32(strlen(kn->name)), 0, kn->name};
                (void)fsnotify(p_inode, FSN_MODIFY | FSN_ON_CHILD, ino, NDATA_INODE, &name, 0);
                iput(p_inode);
            }
            kernfs_put(parent);
        }
        (void)fsnotify(ino, FSN_MODIFY, ino, NDATA_INODE, nullptr, 0);
        iput(ino);
    }
}

// Pending nodes are taken off the list one by one; each holds a reference from
// kernfs_notify.
void kernfs_notify_work_fn(work_item* work)
{
    for (;;) {
        kernfs_node* kn;
        {
            notify_guard g;
            kn = kernfs_notify_list;
            if (kn == KERNFS_NOTIFY_EOL)
                return;
            kernfs_notify_list = kn->attr.notify_next;
            kn->attr.notify_next = nullptr;
        }
        kernfs_send_change_events(kn);
        kernfs_put(kn);
    }
}

work_item kernfs_notify_work = WORK_INITIALIZER(kernfs_notify_work, kernfs_notify_work_fn);

}  // namespace

const file_operations kernfs_file_fops = {
    .llseek = generic_file_llseek,
    .read = kernfs_file_read,
    .write = kernfs_file_write,
    .poll = kernfs_file_poll,
    .mmap = kernfs_file_mmap,
    .open = kernfs_file_open,
    .release = kernfs_file_release,
    .fsync = noop_fsync,
};

unsigned kernfs_default_poll(kernfs_open_file* of, poll_table* wait)
{
    kernfs_open_node* on = of->kn->attr.open;
    poll_wait(of->file, &on->poll, wait);
    // A new open file has event 0 and a new state 1: the first poll reports a change.
    return of->event != atomic_read(&on->event) ? POLL_CHANGED : POLL_UNCHANGED;
}

void kernfs_revoke_open_files(kernfs_node* kn)
{
    if (!(kn->flags & (KERNFS_HAS_MMAP | KERNFS_HAS_RELEASE)))
        return;
    kernfs_open_node* on;
    {
        open_node_guard s;
        on = kn->attr.open;
        if (on)
            atomic_inc(&on->refcnt);
    }
    if (!on)
        return;
    {
        open_file_guard m;
        for (kernfs_open_file* of : list_entries(&on->files, &kernfs_open_file::list)) {
            if (kn->flags & KERNFS_HAS_MMAP)
                unmap_mapping_range(of->file->f_inode->i_mapping, 0, 0, 1);
            if (kn->flags & KERNFS_HAS_RELEASE)
                kernfs_release_file(kn, of);
        }
    }
    kernfs_detach_open_state(kn, nullptr);
}

void kernfs_notify(kernfs_node* kn)
{
    if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
        return;
    {
        open_node_guard s;
        if (kernfs_open_node* on = kn->attr.open) {
            atomic_inc(&on->event);
            wake_up_interruptible(&on->poll);
        }
    }
    notify_guard g;
    if (!kn->attr.notify_next) {
        kernfs_get(kn);
        kn->attr.notify_next = kernfs_notify_list;
        kernfs_notify_list = kn;
        schedule_work(&kernfs_notify_work);
    }
}

}  // namespace varnu
