// /proc/sys: the registered sysctl tables as directories and files of proc. Every operation
// uses the header of its inode for its duration, so that unregistration waits for it and a
// table that is going away answers -ENOENT (poll: error and hang-up).
#include <uapi/varnu/bpf.h>
#include <varnu/bpf_cgroup_progs.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/poll.h>
#include <varnu/proc_fs.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/sysctl.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>
#include <varnu/writeback.h>
#include <uapi/varnu/stat.h>

#include "internal.h"
#include "proc_sysctl.h"

namespace varnu {

namespace {

constexpr int MAY_EXEC_ = 1;
constexpr int MAY_WRITE_ = 2;
constexpr int MAY_READ_ = 4;
constexpr int MAY_NOT_BLOCK_ = 0x80;

constexpr u32 SYSCTL_POLL_CHANGED = EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI;  // 0x4b

sysctl_header* top_header() { return &sysctl_global_root.default_set.dir.header; }

// The inode's header in use, or an error pointer once it is being unregistered. The "sys"
// directory itself has no header of its own and stands for the top directory.
sysctl_header* grab_header(inode* ino)
{
    sysctl_header* head = PROC_I(ino)->sysctl;
    if (!head)
        head = top_header();
    int err = sysctl_header_use(head);
    if (err)
        return static_cast<sysctl_header*>(ERR_PTR(err));
    return head;
}

bool header_is_empty_dir(const sysctl_header* head)
{
    return head->table[0].child == sysctl_empty_dir_marker;
}

}  // namespace

extern const inode_operations sysctl_file_inode_ops;
extern const inode_operations sysctl_dir_inode_ops;
extern const file_operations sysctl_file_ops;
extern const file_operations sysctl_dir_file_ops;
extern const dentry_operations sysctl_dentry_ops;

namespace {

inode* sysctl_make_inode(superblock* sb, sysctl_header* head, sysctl_table* table)
{
    inode* ino = new_inode(sb);
    if (!ino)
        return static_cast<inode*>(ERR_PTR(-ENOMEM));
    ino->i_ino = get_next_ino();
    proc_inode* ei = PROC_I(ino);

    spin_lock(&sysctl_tree_lock);
    if (sysctl_header_unregistering(head)) {
        spin_unlock(&sysctl_tree_lock);
        iput(ino);
        return static_cast<inode*>(ERR_PTR(-ENOENT));
    }
    ei->sysctl = head;
    ei->sysctl_entry = table;
    hlist_push_front(&ei->sibling_inodes, &head->inodes);
    head->count++;
    spin_unlock(&sysctl_tree_lock);

    ino->i_mtime = ino->i_atime = ino->i_ctime = current_time(ino);
    ino->i_mode = table->mode;
    if (!S_ISDIR(table->mode)) {
        ino->i_mode |= S_IFREG;
        ino->i_op = &sysctl_file_inode_ops;
        ino->i_fop = &sysctl_file_ops;
    } else {
        ino->i_op = &sysctl_dir_inode_ops;
        ino->i_fop = &sysctl_dir_file_ops;
        if (header_is_empty_dir(head))
            init_empty_dir_inode(ino);
    }
    if (head->root->set_ownership) {
        head->root->set_ownership(head, table, &ino->i_uid, &ino->i_gid);
    } else {
        ino->i_uid = GLOBAL_ROOT_UID;
        ino->i_gid = GLOBAL_ROOT_GID;
    }
    return ino;
}

dentry* sysctl_lookup(inode* dir, dentry* d, unsigned flags)
{
    sysctl_header* head = grab_header(dir);
    if (IS_ERR(head))
        return static_cast<dentry*>(static_cast<void*>(head));
    sysctl_dir* ctl_dir = sysctl_header_dir(head);
    dentry* result = static_cast<dentry*>(ERR_PTR(-ENOENT));
    sysctl_header* h = nullptr;
    sysctl_table* entry = sysctl_lookup_entry(&h, ctl_dir, d->d_name.name, d->d_name.len);
    if (entry) {
        int err = 0;
        if (S_ISLNK(entry->mode))
            err = sysctl_link_resolve(&h, &entry);
        if (err) {
            result = static_cast<dentry*>(ERR_PTR(err));
        } else {
            inode* ino = sysctl_make_inode(dir->i_sb, h, entry);
            if (IS_ERR(ino)) {
                result = static_cast<dentry*>(static_cast<void*>(ino));
            } else {
                d_set_d_op(d, &sysctl_dentry_ops);
                result = d_splice_alias(ino, d);
            }
        }
        sysctl_header_unuse(h);
    }
    sysctl_header_unuse(head);
    return result;
}

ssize_t sysctl_call_handler(filp* file, void __user* ubuf, size_t count, s64* ppos, int write)
{
    inode* ino = file->f_inode;
    sysctl_header* head = grab_header(ino);
    if (IS_ERR(head))
        return PTR_ERR(head);
    sysctl_table* table = PROC_I(ino)->sysctl_entry;
    ssize_t error;
    // Checked again at each call: a descriptor handed to a task without the rights does not
    // carry the opener's.
    if (sysctl_check_perm(head, table, write ? MAY_WRITE_ : MAY_READ_)) {
        error = -EPERM;
    } else if (!table->proc_handler) {
        error = -EINVAL;
    } else {
        size_t res = count;
        void* new_buf = nullptr;
        int err = 0;
        if (cgroup_bpf_hooks_enabled())
            err = __cgroup_bpf_run_filter_sysctl(head, table, write, ubuf, &res, ppos, &new_buf, CG_ATTACH_SYSCTL);
        if (!err && new_buf) {
            // A program replaced the value written: the handler reads it from the kernel.
            unsigned long limit = get_addr_limit();
            set_addr_limit(KERNEL_ADDR_LIMIT);
            err = table->proc_handler(table, write, static_cast<void __user*>(new_buf), &res, ppos);
            set_addr_limit(limit);
            kfree(new_buf);
        } else if (!err) {
            err = table->proc_handler(table, write, ubuf, &res, ppos);
        }
        error = err ? err : ssize_t(res);
    }
    sysctl_header_unuse(head);
    return error;
}

ssize_t sysctl_file_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    return sysctl_call_handler(file, buf, count, ppos, 0);
}

ssize_t sysctl_file_write(filp* file, const char __user* buf, size_t count, s64* ppos)
{
    return sysctl_call_handler(file, const_cast<char __user*>(buf), count, ppos, 1);
}

int sysctl_file_open(inode* ino, filp* file)
{
    sysctl_header* head = grab_header(ino);
    if (IS_ERR(head))
        return int(PTR_ERR(head));
    sysctl_table* table = PROC_I(ino)->sysctl_entry;
    if (table->poll)
        file->private_data = reinterpret_cast<void*>(uintptr_t(u32(atomic_read(&table->poll->event))));
    sysctl_header_unuse(head);
    return 0;
}

unsigned sysctl_file_poll(filp* file, poll_table* wait)
{
    inode* ino = file->f_inode;
    sysctl_header* head = grab_header(ino);
    if (IS_ERR(head))
        return EPOLLERR | EPOLLHUP;
    sysctl_table* table = PROC_I(ino)->sysctl_entry;
    unsigned ret = DEFAULT_POLLMASK;
    if (table->proc_handler && table->poll) {
        u32 seen = u32(reinterpret_cast<uintptr_t>(file->private_data));
        poll_wait(file, &table->poll->wait, wait);
        u32 now = u32(atomic_read(&table->poll->event));
        if (seen != now) {
            file->private_data = reinterpret_cast<void*>(uintptr_t(now));
            ret = SYSCTL_POLL_CHANGED;
        }
    }
    sysctl_header_unuse(head);
    return ret;
}

// Emits one entry through its dentry, made (with its inode) when the cache lacks it, so that
// the inode number shown is the one a lookup gives.
bool sysctl_fill_cache(filp* file, dir_context* ctx, sysctl_header* head, sysctl_table* table)
{
    dentry* dir = file->f_path.dentry;
    const char* name = table->procname;
    u32 len = u32(strlen(name));
    hashed_name qname = {len, full_name_hash(dir, name, len), name};
    dentry* child = d_lookup(dir, &qname);
    if (!child) {
        wait_queue_head wq;
        init_waitqueue_head(&wq);
        child = d_alloc_parallel(dir, &qname, &wq);
        if (IS_ERR(child))
            return false;
        if (d_in_lookup(child)) {
            inode* ino = sysctl_make_inode(dir->d_sb, head, table);
            if (IS_ERR(ino)) {
                d_lookup_done(child);
                dput(child);
                return false;
            }
            d_set_d_op(child, &sysctl_dentry_ops);
            dentry* res = d_splice_alias(ino, child);
            d_lookup_done(child);
            if (res) {
                dput(child);
                if (IS_ERR(res))
                    return false;
                child = res;
            }
        }
    }
    inode* ino = d_inode(child);
    u64 ino_nr = ino ? ino->i_ino : 0;
    unsigned type = ino ? unsigned(ino->i_mode >> 12) : 0;
    dput(child);
    if (!ino)
        return false;
    return readdir_emit(ctx, name, int(len), ino_nr, type);
}

// A link is shown as what it resolves to in the reader's set; one that does not resolve is
// left out and the listing goes on.
bool sysctl_link_fill_cache(filp* file, dir_context* ctx, sysctl_header* head, sysctl_table* table)
{
    if (sysctl_header_use(head))
        return true;
    bool ret = true;
    if (!sysctl_link_resolve(&head, &table))
        ret = sysctl_fill_cache(file, ctx, head, table);
    sysctl_header_unuse(head);
    return ret;
}

bool sysctl_dir_emit_dots(filp* file, dir_context* ctx)
{
    dentry* d = file->f_path.dentry;
    if (ctx->pos == 0) {
        if (!readdir_emit(ctx, ".", 1, d_inode(d)->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!readdir_emit(ctx, "..", 2, d_inode(d->d_parent)->i_ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

int sysctl_dir_iterate(filp* file, dir_context* ctx)
{
    sysctl_header* head = grab_header(file->f_inode);
    if (IS_ERR(head))
        return int(PTR_ERR(head));
    sysctl_dir* ctl_dir = sysctl_header_dir(head);
    if (sysctl_dir_emit_dots(file, ctx)) {
        s64 pos = 2;
        sysctl_header* h = nullptr;
        for (sysctl_table* e = sysctl_first_entry(ctl_dir, &h); e; e = sysctl_next_entry(&h, e)) {
            if (pos < ctx->pos) {
                pos++;
                continue;
            }
            bool ok = S_ISLNK(e->mode) ? sysctl_link_fill_cache(file, ctx, h, e)
                                       : sysctl_fill_cache(file, ctx, h, e);
            if (!ok) {
                sysctl_header_unuse(h);
                break;
            }
            pos++;
            ctx->pos = pos;
        }
    }
    sysctl_header_unuse(head);
    return 0;
}

int sysctl_permission(inode* ino, int mask)
{
    // Files are never executable, whatever their mode says.
    if ((mask & MAY_EXEC_) && S_ISREG(ino->i_mode))
        return -EACCES;
    sysctl_header* head = grab_header(ino);
    if (IS_ERR(head))
        return int(PTR_ERR(head));
    sysctl_table* table = PROC_I(ino)->sysctl_entry;
    int error;
    if (!table)  // the "sys" directory itself
        error = (mask & MAY_WRITE_) ? -EACCES : 0;
    else
        error = sysctl_check_perm(head, table, mask & ~MAY_NOT_BLOCK_);
    sysctl_header_unuse(head);
    return error;
}

int sysctl_setattr(dentry* d, iattr* attr)
{
    inode* ino = d_inode(d);
    if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
        return -EPERM;
    int error = setattr_prepare(d, attr);
    if (error)
        return error;
    setattr_copy(ino, attr);
    __mark_inode_dirty(ino, int(I_DIRTY));
    return 0;
}

int sysctl_getattr(const path* p, kstat* stat, u32 request_mask, unsigned query_flags)
{
    inode* ino = d_inode(p->dentry);
    sysctl_header* head = grab_header(ino);
    if (IS_ERR(head))
        return int(PTR_ERR(head));
    sysctl_table* table = PROC_I(ino)->sysctl_entry;
    generic_fillattr(ino, stat);
    if (table)
        stat->mode = u16((stat->mode & S_IFMT) | table->mode);
    sysctl_header_unuse(head);
    return 0;
}

int sysctl_d_revalidate(dentry* d, unsigned flags)
{
    if (flags & WALK_RCU)
        return -ECHILD;
    inode* ino = d_inode(d);
    sysctl_header* head = ino ? PROC_I(ino)->sysctl : nullptr;
    if (!head)
        return 1;
    spin_lock_guard g(&sysctl_tree_lock);
    return sysctl_header_unregistering(head) ? 0 : 1;
}

int sysctl_d_delete(const dentry* d)
{
    inode* ino = d_inode(d);
    sysctl_header* head = ino ? PROC_I(ino)->sysctl : nullptr;
    if (!head)
        return 0;
    spin_lock_guard g(&sysctl_tree_lock);
    return sysctl_header_unregistering(head) ? 1 : 0;
}

bool sysctl_is_seen(sysctl_set* set)
{
    if (!set->is_seen)
        return true;
    return set->is_seen(set) != 0;
}

// Same-named entries of different sets never share a dentry: a name matches only a dentry
// whose table the current task sees.
int sysctl_d_compare(const dentry* d, unsigned len, const char* str, const hashed_name* name)
{
    inode* ino = smp_load_acquire(&d->d_inode);
    if (!ino)
        return 1;
    if (name->len != len || memcmp(name->name, str, len))
        return 1;
    sysctl_header* head = smp_load_acquire(&PROC_I(ino)->sysctl);
    if (!head)
        return 0;
    spin_lock_guard g(&sysctl_tree_lock);
    if (sysctl_header_unregistering(head))
        return 1;
    return sysctl_is_seen(head->set) ? 0 : 1;
}

}  // namespace

const file_operations sysctl_file_ops = {
    .llseek = default_llseek,
    .read = sysctl_file_read,
    .write = sysctl_file_write,
    .poll = sysctl_file_poll,
    .open = sysctl_file_open,
};

const file_operations sysctl_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = sysctl_dir_iterate,
};

const inode_operations sysctl_file_inode_ops = {
    .permission = sysctl_permission,
    .setattr = sysctl_setattr,
    .getattr = sysctl_getattr,
};

const inode_operations sysctl_dir_inode_ops = {
    .lookup = sysctl_lookup,
    .permission = sysctl_permission,
    .setattr = sysctl_setattr,
    .getattr = sysctl_getattr,
};

const dentry_operations sysctl_dentry_ops = {
    .check_valid = sysctl_d_revalidate,
    .compare_name = sysctl_d_compare,
    .want_delete = sysctl_d_delete,
};

void proc_sys_prune_dentries(sysctl_header* head)
{
    spin_lock(&sysctl_tree_lock);
    while (!hlist_is_empty(&head->inodes)) {
        hlist_link* link = head->inodes.first;
        proc_inode* ei = container_of(link, &proc_inode::sibling_inodes);
        hlist_unlink_init(link);
        inode* ino = &ei->vfs_inode;
        // A superblock on its way down prunes its own dentries; grabbing its inodes would
        // race with that.
        if (atomic_read(&ino->i_sb->s_active) <= 0)
            continue;
        ino = igrab(ino);
        if (!ino)
            continue;
        spin_unlock(&sysctl_tree_lock);
        d_prune_aliases(ino);
        iput(ino);
        spin_lock(&sysctl_tree_lock);
    }
    spin_unlock(&sysctl_tree_lock);
}

void proc_sys_evict_inode(inode* ino, sysctl_header* head)
{
    sysctl_inode_release(&PROC_I(ino)->sibling_inodes, head);
}

void proc_sys_init()
{
    proc_dir_entry* sys = proc_mkdir("sys", nullptr);
    if (sys) {
        sys->proc_iops = &sysctl_dir_inode_ops;
        sys->proc_fops = &sysctl_dir_file_ops;
        sys->nlink = 0;
    }
    sysctl_init_bases();
}

}  // namespace varnu
