// Proc inodes and the use-counted wrapper through which every regular proc file is called.
//
// An entry's use count admits calls while it is non-negative; removal adds a bias that makes
// it negative for good, waits for the calls inside to leave, then runs the owner's release of
// every file still open (the openers list), so that the owner can go away while files stay
// open. Later calls on those files get the "being removed" answers below. Release and removal
// racing for one opener are serialised by its closing flag: whichever side marks it runs the
// owner's release and frees it, the other waits on its completion.
#include "internal.h"

#include <uapi/varnu/stat.h>
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/libfs.h>
#include <varnu/mm_region.h>
#include <varnu/pagemap.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/super.h>

namespace varnu {

namespace {

kmem_cache* proc_inode_cachep;
kmem_cache* pde_opener_cache;

// Readable and writable, normal data: what poll says of a file with no poll of its own.
constexpr unsigned PROC_DEFAULT_POLLMASK = 0x145;

// Entered with the entry's unload lock held; returns with it released.
void proc_opener_close(proc_dir_entry* de, pde_opener* pdeo)
{
    if (pdeo->closing) {
        // The other side runs the release; it frees the opener and signals us.
        completion c;
        init_completion(&c);
        pdeo->c = &c;
        spin_unlock(&de->pde_unload_lock);
        wait_for_completion(&c);
        return;
    }
    pdeo->closing = true;
    spin_unlock(&de->pde_unload_lock);
    filp* file = pdeo->file;
    de->proc_fops->release(file->f_inode, file);
    spin_lock(&de->pde_unload_lock);
    list_unlink(&pdeo->lh);
    completion* c = pdeo->c;
    spin_unlock(&de->pde_unload_lock);
    if (c)
        complete(c);
    kmem_cache_free(pde_opener_cache, pdeo);
}

proc_dir_entry* file_pde(filp* file) { return PDE(file->f_inode); }

s64 proc_wrapped_llseek(filp* file, s64 offset, int whence)
{
    proc_dir_entry* de = file_pde(file);
    if (!proc_entry_enter(de))
        return -EINVAL;
    auto op = de->proc_fops->llseek;
    s64 rv = op ? op(file, offset, whence) : default_llseek(file, offset, whence);
    proc_entry_leave(de);
    return rv;
}

ssize_t proc_wrapped_read(filp* file, char __user* buf, size_t count, s64* pos)
{
    proc_dir_entry* de = file_pde(file);
    if (!proc_entry_enter(de))
        return -EIO;
    auto op = de->proc_fops->read;
    ssize_t rv = op ? op(file, buf, count, pos) : -EIO;
    proc_entry_leave(de);
    return rv;
}

ssize_t proc_wrapped_write(filp* file, const char __user* buf, size_t count, s64* pos)
{
    proc_dir_entry* de = file_pde(file);
    if (!proc_entry_enter(de))
        return -EIO;
    auto op = de->proc_fops->write;
    ssize_t rv = op ? op(file, buf, count, pos) : -EIO;
    proc_entry_leave(de);
    return rv;
}

unsigned proc_wrapped_poll(filp* file, poll_table* wait)
{
    proc_dir_entry* de = file_pde(file);
    if (!proc_entry_enter(de))
        return PROC_DEFAULT_POLLMASK;
    auto op = de->proc_fops->poll;
    unsigned rv = op ? op(file, wait) : PROC_DEFAULT_POLLMASK;
    proc_entry_leave(de);
    return rv;
}

long proc_wrapped_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    proc_dir_entry* de = file_pde(file);
    if (!proc_entry_enter(de))
        return -ENOTTY;
    auto op = de->proc_fops->unlocked_ioctl;
    long rv = op ? op(file, cmd, arg) : -ENOTTY;
    proc_entry_leave(de);
    return rv;
}

int proc_wrapped_mmap(filp* file, vm_area_struct* vma)
{
    proc_dir_entry* de = file_pde(file);
    if (!proc_entry_enter(de))
        return -EIO;
    auto op = de->proc_fops->mmap;
    int rv = op ? op(file, vma) : -EIO;
    proc_entry_leave(de);
    return rv;
}

unsigned long proc_wrapped_get_unmapped_area(filp* file, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags)
{
    proc_dir_entry* de = file_pde(file);
    if (!proc_entry_enter(de))
        return static_cast<unsigned long>(-EIO);
    unsigned long rv;
    if (auto op = de->proc_fops->get_unmapped_area)
        rv = op(file, addr, len, pgoff, flags);
    else if (current->mm && current->mm->get_unmapped_area)
        rv = current->mm->get_unmapped_area(file, addr, len, pgoff, flags);
    else
        rv = addr;
    proc_entry_leave(de);
    return rv;
}

int proc_wrapped_open(inode* in, filp* file)
{
    proc_dir_entry* de = PDE(in);
    if (!proc_entry_enter(de))
        return -ENOENT;
    // The opener is allocated before the owner's open so that a successful open can always
    // be recorded: removal must find every file whose release is owed.
    pde_opener* pdeo = nullptr;
    bool owes_release = de->proc_fops->release != nullptr;
    if (owes_release) {
        pdeo = static_cast<pde_opener*>(kmem_cache_alloc(pde_opener_cache, GFP_KERNEL));
        if (!pdeo) {
            proc_entry_leave(de);
            return -ENOMEM;
        }
    }
    int rv = de->proc_fops->open ? de->proc_fops->open(in, file) : 0;
    if (rv == 0 && pdeo) {
        pdeo->file = file;
        pdeo->closing = false;
        pdeo->c = nullptr;
        spin_lock(&de->pde_unload_lock);
        list_push_front(&pdeo->lh, &de->pde_openers);
        spin_unlock(&de->pde_unload_lock);
    } else if (pdeo) {
        kmem_cache_free(pde_opener_cache, pdeo);
    }
    proc_entry_leave(de);
    return rv;
}

int proc_wrapped_release(inode* in, filp* file)
{
    proc_dir_entry* de = PDE(in);
    spin_lock(&de->pde_unload_lock);
    for (pde_opener* pdeo : list_entries(&de->pde_openers, &pde_opener::lh)) {
        if (pdeo->file == file) {
            proc_opener_close(de, pdeo);
            return 0;
        }
    }
    // Removal already ran the owner's release for this file.
    spin_unlock(&de->pde_unload_lock);
    return 0;
}

void proc_link_leave(void* arg) { proc_entry_leave(static_cast<proc_dir_entry*>(arg)); }

inode* proc_inode_alloc(superblock* sb)
{
    auto* ei = static_cast<proc_inode*>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL));
    if (!ei)
        return nullptr;
    ei->pid = nullptr;
    ei->fd = 0;
    ei->op.proc_get_link = nullptr;
    ei->pde = nullptr;
    ei->sysctl = nullptr;
    ei->sysctl_entry = nullptr;
    ei->ns_ops = nullptr;
    return &ei->vfs_inode;
}

void proc_inode_free(inode* in) { kmem_cache_free(proc_inode_cachep, PROC_I(in)); }

void proc_inode_evict(inode* in)
{
    truncate_inode_pages_final(&in->i_data);
    clear_inode(in);
    proc_inode* ei = PROC_I(in);
    put_pid(ei->pid);
    ei->pid = nullptr;
    if (proc_dir_entry* de = ei->pde) {
        ei->pde = nullptr;
        proc_entry_put(de);
    }
    if (sysctl_header* head = ei->sysctl) {
        ei->sysctl = nullptr;
        proc_sys_evict_inode(in, head);
    }
}

void proc_inode_once(void* p)
{
    auto* ei = static_cast<proc_inode*>(p);
    inode_init_once(&ei->vfs_inode);
}

}  // namespace

int proc_show_mount_options(seq_file* m, dentry* root);

const file_operations proc_wrapped_file_ops = {
    .llseek = proc_wrapped_llseek,
    .read = proc_wrapped_read,
    .write = proc_wrapped_write,
    .poll = proc_wrapped_poll,
    .unlocked_ioctl = proc_wrapped_ioctl,
    .mmap = proc_wrapped_mmap,
    .open = proc_wrapped_open,
    .release = proc_wrapped_release,
    .get_unmapped_area = proc_wrapped_get_unmapped_area,
};

const super_operations proc_super_ops = {
    .alloc_inode = proc_inode_alloc,
    .free_inode = proc_inode_free,
    .drop_inode = generic_delete_inode,
    .evict_inode = proc_inode_evict,
    .statfs = simple_statfs,
    .show_options = proc_show_mount_options,
};

bool proc_entry_enter(proc_dir_entry* de)
{
    int v = atomic_read(&de->in_use);
    while (v >= 0) {
        if (atomic_try_cmpxchg(&de->in_use, &v, v + 1))
            return true;
    }
    return false;
}

void proc_entry_leave(proc_dir_entry* de)
{
    // Back at the bare bias: this was the last call a waiting removal was counting.
    if (atomic_dec_return(&de->in_use) == PDE_USE_BIAS)
        complete(de->pde_unload_completion);
}

void proc_entry_run_down(proc_dir_entry* de)
{
    completion c;
    init_completion(&c);
    de->pde_unload_completion = &c;
    if (atomic_add_return(PDE_USE_BIAS, &de->in_use) != PDE_USE_BIAS)
        wait_for_completion(&c);

    // No call can enter any more, so the list only shrinks.
    spin_lock(&de->pde_unload_lock);
    while (!list_empty(&de->pde_openers)) {
        pde_opener* pdeo = list_first_entry(&de->pde_openers, &pde_opener::lh);
        proc_opener_close(de, pdeo);
        spin_lock(&de->pde_unload_lock);
    }
    spin_unlock(&de->pde_unload_lock);
}

const char* proc_link_get(dentry* d, inode* in, delayed_release* done)
{
    proc_dir_entry* de = PDE(in);
    if (!proc_entry_enter(de))
        return ERR_PTR<const char>(-EINVAL);
    set_delayed_release(done, proc_link_leave, de);
    return static_cast<const char*>(de->data);
}

inode* proc_get_inode(superblock* sb, proc_dir_entry* de)
{
    inode* in = new_inode(sb);
    if (!in) {
        proc_entry_put(de);
        return nullptr;
    }
    in->i_ino = de->low_ino;
    in->i_mtime = in->i_atime = in->i_ctime = current_time(in);
    PROC_I(in)->pde = de;

    if (pde_is_permanent_empty(de)) {
        init_empty_dir_inode(in);
        return in;
    }
    if (de->mode) {
        in->i_mode = de->mode;
        in->i_uid = de->uid;
        in->i_gid = de->gid;
    }
    if (de->size)
        in->i_size = de->size;
    if (de->nlink)
        set_nlink(in, de->nlink);
    WARN_ON(!de->proc_iops);
    in->i_op = de->proc_iops;
    if (de->proc_fops) {
        if (S_ISREG(in->i_mode))
            in->i_fop = &proc_wrapped_file_ops;
        else
            in->i_fop = de->proc_fops;
    }
    return in;
}

void proc_caches_init()
{
    proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode), 0,
                                          SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT | SLAB_PANIC,
                                          proc_inode_once);
    pde_opener_cache = kmem_cache_create("pde_opener", sizeof(pde_opener), 0,
                                         SLAB_ACCOUNT | SLAB_PANIC, nullptr);
    proc_dir_entry_cache = kmem_cache_create_usercopy(
        "proc_dir_entry", sizeof(proc_dir_entry), 0, SLAB_PANIC,
        unsigned(__builtin_offsetof(proc_dir_entry, inline_name)), PROC_INLINE_NAME_LEN, nullptr);
}

}  // namespace varnu
