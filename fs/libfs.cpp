// Ready-made operations for memory-backed and pseudo file systems.
//
// Such a file system keeps its whole directory tree in the dentry cache: a directory's
// entries are exactly the positive dentries on its child list, and a lookup that misses the
// cache means the name does not exist. Directory reading walks that list from a cursor dentry
// kept in the open file, so a reader resumes where it stopped even while entries come and go.
//
// The child lists change under the inode locks of the directories involved, which the callers
// hold (name operations) or which dcache_dir_lseek takes shared; on this single processor the
// dentry locks of the walk take no storage.
#include <varnu/buffer_head.h>
#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exportfs.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/gfp.h>
#include <varnu/inode.h>
#include <varnu/kstrtox.h>
#include <varnu/libfs.h>
#include <varnu/mm_types.h>
#include <varnu/mount.h>
#include <varnu/pagemap.h>
#include <varnu/writeback.h>
#include <varnu/blkdev.h>
#include <asm/cacheflush.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>
#include <varnu/xattr.h>

#include <uapi/varnu/fs.h>
#include <uapi/varnu/stat.h>

namespace varnu {

namespace {

constexpr unsigned LIBFS_PAGE_SIZE = 4096;
constexpr unsigned LIBFS_PAGE_SHIFT = 12;
constexpr u32 LIBFS_NAME_MAX = 255;
// The largest file a page-cache file system can index: every 32-bit page index.
constexpr s64 MAX_LFS_FILESIZE = s64(LIBFS_PAGE_SIZE) * 0xffffffffLL;

bool simple_positive(const dentry* d)
{
    return d->d_inode && !d_unhashed(d);
}

dentry* child_of(list_head* link)
{
    return container_of(link, &dentry::d_sibling);
}

// The count-th positive child after the link `p` of the cursor's directory, with a reference,
// or null. Drops the reference on `last`. A long walk yields now and then, leaving the cursor
// where it will resume.
dentry* scan_positive_children(dentry* cursor, list_head* p, u64 count, dentry* last)
{
    dentry* dir = cursor->d_parent;
    dentry* found = nullptr;

    while ((p = p->next) != &dir->d_children) {
        dentry* d = child_of(p);
        if (d->d_flags & DENTRY_CURSOR)
            continue;
        if (simple_positive(d) && !--count) {
            // Checked again as the dentry's own lock would: it may have gone negative.
            if (simple_positive(d))
                found = dget(d);
            if (found)
                break;
            count = 1;
        }
        if (need_resched()) {
            list_move_front(&cursor->d_sibling, p);
            p = &cursor->d_sibling;
            (void)_cond_resched();
        }
    }
    dput(last);
    return found;
}

unsigned dt_type(const inode* in)
{
    return (in->i_mode >> 12) & 15;
}

bool dir_emit_dots(filp* file, dir_context* ctx)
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

void zero_page_range(page* pg, unsigned from, unsigned len)
{
    if (len)
        memset(static_cast<char*>(page_address(pg)) + from, 0, len);
}

void set_all_times(inode* in)
{
    in->i_atime = in->i_mtime = in->i_ctime = current_time(in);
}

// ---- pseudo file systems ----

int pseudo_fs_fill_super(superblock* s, fs_context* fc)
{
    auto* ctx = static_cast<pseudo_fs_context*>(fc->fs_private);
    s->s_maxbytes = MAX_LFS_FILESIZE;
    s->s_blocksize = LIBFS_PAGE_SIZE;
    s->s_blocksize_bits = LIBFS_PAGE_SHIFT;
    s->s_magic = ctx->magic;
    s->s_op = ctx->ops ? ctx->ops : &simple_super_operations;
    s->s_xattr = ctx->xattr;
    s->s_time_gran = 1;

    inode* root = new_inode(s);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
    set_all_times(root);
    s->s_root = d_make_root(root);
    if (!s->s_root)
        return -ENOMEM;
    s->s_d_op = ctx->dops;
    return 0;
}

int pseudo_fs_get_tree(fs_context* fc)
{
    return get_tree_nodev(fc, pseudo_fs_fill_super);
}

void pseudo_fs_free(fs_context* fc)
{
    kfree(fc->fs_private);
}

const fs_context_ops pseudo_fs_context_ops = {
    .release = pseudo_fs_free,
    .build_tree = pseudo_fs_get_tree,
};

// ---- empty directories ----

dentry* empty_dir_lookup(inode*, dentry*, unsigned)
{
    return ERR_PTR<dentry>(-ENOENT);
}

int empty_dir_getattr(const path* p, kstat* stat, u32, unsigned)
{
    generic_fillattr(d_inode(p->dentry), stat);
    return 0;
}

int empty_dir_setattr(dentry*, iattr*)
{
    return -EPERM;
}

ssize_t empty_dir_listxattr(dentry*, char*, size_t)
{
    return -EOPNOTSUPP;
}

s64 empty_dir_llseek(filp* file, s64 offset, int whence)
{
    // Only the two dot entries exist: positions 0 to 2.
    return generic_file_llseek_size(file, offset, whence, 2, 2);
}

int empty_dir_readdir(filp* file, dir_context* ctx)
{
    (void)dir_emit_dots(file, ctx);
    return 0;
}

const inode_operations empty_dir_inode_operations = {
    .lookup = empty_dir_lookup,
    .permission = generic_permission,
    .setattr = empty_dir_setattr,
    .getattr = empty_dir_getattr,
    .listxattr = empty_dir_listxattr,
};

const file_operations empty_dir_operations = {
    .llseek = empty_dir_llseek,
    .read = generic_read_dir,
    .iterate_shared = empty_dir_readdir,
    .fsync = noop_fsync,
};

// ---- transaction files and pinned mounts ----

DEFINE_SPINLOCK(simple_transaction_lock);
DEFINE_SPINLOCK(pin_fs_lock);

}  // namespace

// ---- operation tables ----

const file_operations simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate_shared = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

const inode_operations simple_dir_inode_operations = {
    .lookup = simple_lookup,
};

const dentry_operations simple_dentry_operations = {
    .want_delete = always_delete_dentry,
};

const inode_operations simple_symlink_inode_operations = {
    .get_link = simple_get_link,
};

const super_operations simple_super_operations = {
    .statfs = simple_statfs,
};

// ---- inode and directory operations ----

int simple_statfs(dentry* d, kstatfs* buf)
{
    buf->f_type = s32(d->d_sb->s_magic);
    buf->f_bsize = LIBFS_PAGE_SIZE;
    buf->f_namelen = LIBFS_NAME_MAX;
    return 0;
}

int simple_getattr(const path* p, kstat* stat, u32, unsigned)
{
    inode* in = d_inode(p->dentry);
    generic_fillattr(in, stat);
    stat->blocks = u64(in->i_mapping->nr_pages) << (LIBFS_PAGE_SHIFT - 9);
    return 0;
}

dentry* simple_lookup(inode*, dentry* d, unsigned)
{
    if (d->d_name.len > LIBFS_NAME_MAX)
        return ERR_PTR<dentry>(-ENAMETOOLONG);
    if (!d->d_sb->s_d_op)
        d_set_d_op(d, &simple_dentry_operations);
    d_add(d, nullptr);
    return nullptr;
}

int always_delete_dentry(const dentry*)
{
    return 1;
}

int simple_open(inode* in, filp* file)
{
    if (in->i_private)
        file->private_data = in->i_private;
    return 0;
}

ssize_t generic_read_dir(filp*, char __user*, size_t, s64*)
{
    return -EISDIR;
}

const char* simple_get_link(dentry*, inode* in, delayed_release*)
{
    return in->i_link;
}

int simple_link(dentry* old_dentry, inode* dir, dentry* new_dentry)
{
    inode* in = d_inode(old_dentry);
    in->i_ctime = dir->i_ctime = dir->i_mtime = current_time(in);
    inc_nlink(in);
    ihold(in);
    dget(new_dentry);
    d_instantiate(new_dentry, in);
    return 0;
}

int simple_empty(dentry* d)
{
    for (list_head* p : list_links(&d->d_children))
        if (simple_positive(child_of(p)))
            return 0;
    return 1;
}

int simple_unlink(inode* dir, dentry* d)
{
    inode* in = d_inode(d);
    in->i_ctime = dir->i_ctime = dir->i_mtime = current_time(in);
    drop_nlink(in);
    dput(d);
    return 0;
}

int simple_rmdir(inode* dir, dentry* d)
{
    if (!simple_empty(d))
        return -ENOTEMPTY;
    drop_nlink(d_inode(d));
    (void)simple_unlink(dir, d);
    drop_nlink(dir);
    return 0;
}

int simple_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry,
                  unsigned flags)
{
    inode* in = d_inode(old_dentry);
    bool moving_dir = d_is_dir(old_dentry);

    if (flags & ~RENAME_NOREPLACE)
        return -EINVAL;
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;

    if (d_inode(new_dentry)) {
        inode* target = d_inode(new_dentry);
        (void)simple_unlink(new_dir, new_dentry);
        if (moving_dir) {
            // The replaced directory loses its "." link, the old parent the moved one's "..".
            drop_nlink(target);
            drop_nlink(old_dir);
        }
    } else if (moving_dir) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }

    timespec64 now = current_time(old_dir);
    old_dir->i_ctime = old_dir->i_mtime = now;
    new_dir->i_ctime = new_dir->i_mtime = now;
    in->i_ctime = now;
    return 0;
}

int simple_setattr(dentry* d, iattr* attr)
{
    inode* in = d_inode(d);
    int err = setattr_prepare(d, attr);
    if (err)
        return err;
    if (attr->ia_valid & ATTR_SIZE)
        truncate_setsize(in, attr->ia_size);
    setattr_copy(in, attr);
    __mark_inode_dirty(in, int(I_DIRTY));
    return 0;
}

// ---- directory reading and seeking ----

int dcache_dir_open(inode*, filp* file)
{
    file->private_data = alloc_dir_cursor_dentry(file->f_path.dentry);
    return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(inode*, filp* file)
{
    dput(static_cast<dentry*>(file->private_data));
    return 0;
}

int dcache_readdir(filp* file, dir_context* ctx)
{
    dentry* dir = file->f_path.dentry;
    auto* cursor = static_cast<dentry*>(file->private_data);
    list_head* anchor = &dir->d_children;
    list_head* p;
    dentry* next = nullptr;

    if (!dir_emit_dots(file, ctx))
        return 0;

    if (ctx->pos == 2)
        p = anchor;
    else if (!list_empty(&cursor->d_sibling))
        p = &cursor->d_sibling;
    else
        return 0;  // a detached cursor past position 2: the end was reached before

    while ((next = scan_positive_children(cursor, p, 1, next)) != nullptr) {
        inode* in = d_inode(next);
        if (!readdir_emit(ctx, next->d_name.name, int(next->d_name.len), in->i_ino, dt_type(in)))
            break;
        ctx->pos++;
        p = &next->d_sibling;
    }
    // The next call starts with the refused entry, or finds the end at once.
    if (next)
        list_move_back(&cursor->d_sibling, &next->d_sibling);
    else
        list_unlink_init(&cursor->d_sibling);
    dput(next);
    return 0;
}

s64 dcache_dir_lseek(filp* file, s64 offset, int whence)
{
    dentry* dir = file->f_path.dentry;
    switch (whence) {
    case SEEK_CUR:
        if (__builtin_add_overflow(offset, file->f_pos, &offset))
            return -EINVAL;
        break;
    case SEEK_SET:
        break;
    default:
        return -EINVAL;
    }
    if (offset < 0)
        return -EINVAL;

    if (offset != file->f_pos) {
        auto* cursor = static_cast<dentry*>(file->private_data);
        dentry* to = nullptr;
        inode_lock_shared(dir->d_inode);
        if (offset > 2)
            to = scan_positive_children(cursor, &dir->d_children, u64(offset - 2), nullptr);
        if (to)
            list_move_front(&cursor->d_sibling, &to->d_sibling);
        else
            list_unlink_init(&cursor->d_sibling);
        inode_unlock_shared(dir->d_inode);
        dput(to);
        file->f_pos = offset;
    }
    return offset;
}

// ---- page-cache operations of files held only in memory ----

int simple_readpage(filp*, page* pg)
{
    zero_page_range(pg, 0, LIBFS_PAGE_SIZE);
    flush_dcache_page(pg);
    compound_head(pg)->flags |= PG_uptodate;
    unlock_page(pg);
    return 0;
}

int simple_write_begin(filp*, address_space* mapping, s64 pos, unsigned len, unsigned flags,
                       page** pagep, void**)
{
    page* pg = grab_cache_page_write_begin(mapping, u32(pos >> LIBFS_PAGE_SHIFT), flags);
    if (!pg)
        return -ENOMEM;
    *pagep = pg;
    if (!PageUptodate(pg) && len != LIBFS_PAGE_SIZE) {
        unsigned from = unsigned(pos & (LIBFS_PAGE_SIZE - 1));
        // The bytes around the write would otherwise show whatever the page held before.
        zero_page_range(pg, 0, from);
        zero_page_range(pg, from + len, LIBFS_PAGE_SIZE - from - len);
    }
    return 0;
}

int simple_write_end(filp*, address_space* mapping, s64 pos, unsigned len, unsigned copied,
                     page* pg, void*)
{
    inode* in = mapping->host;
    s64 last_pos = pos + copied;

    if (!PageUptodate(pg)) {
        if (copied < len) {
            unsigned from = unsigned(pos & (LIBFS_PAGE_SIZE - 1));
            zero_page_range(pg, from + copied, len - copied);
        }
        compound_head(pg)->flags |= PG_uptodate;
    }
    // The writer holds the inode lock, which is all the size update needs.
    if (last_pos > in->i_size)
        i_size_write(in, last_pos);

    (void)set_page_dirty(pg);
    unlock_page(pg);
    put_page(pg);
    return int(copied);
}

// ---- superblock helpers ----

int simple_fill_super(superblock* s, u32 magic, const tree_descr* files)
{
    s->s_blocksize = LIBFS_PAGE_SIZE;
    s->s_blocksize_bits = LIBFS_PAGE_SHIFT;
    s->s_magic = magic;
    s->s_op = &simple_super_operations;
    s->s_time_gran = 1;

    inode* in = new_inode(s);
    if (!in)
        return -ENOMEM;
    // Number 1, so that index 1 of the file list is never a file's.
    in->i_ino = 1;
    in->i_mode = S_IFDIR | 0755;
    set_all_times(in);
    in->i_op = &simple_dir_inode_operations;
    in->i_fop = &simple_dir_operations;
    set_nlink(in, 2);
    dentry* root = d_make_root(in);
    if (!root)
        return -ENOMEM;

    for (u32 i = 0; !files->name || files->name[0]; i++, files++) {
        if (!files->name)
            continue;
        if (i == 1)
            printk(KERN_WARNING "%s: %s passed in a files array"
                                "with an index of 1!\n",
                   "simple_fill_super", s->s_type->name);
        dentry* d = d_alloc_name(root, files->name);
        if (!d)
            goto out;
        in = new_inode(s);
        if (!in) {
            dput(d);
            goto out;
        }
        in->i_mode = u16(S_IFREG | u32(files->mode));
        set_all_times(in);
        in->i_fop = files->ops;
        in->i_ino = i;
        d_add(d, in);
    }
    s->s_root = root;
    return 0;

out:
    d_genocide(root);
    shrink_dcache_parent(root);
    dput(root);
    return -ENOMEM;
}

pseudo_fs_context* init_pseudo(fs_context* fc, u32 magic)
{
    auto* ctx = static_cast<pseudo_fs_context*>(kzalloc(sizeof(pseudo_fs_context), GFP_KERNEL));
    if (ctx) {
        ctx->magic = magic;
        fc->fs_private = ctx;
        fc->ops = &pseudo_fs_context_ops;
        fc->sb_flags |= SB_NOUSER;
        fc->global = true;
    }
    return ctx;
}

// ---- empty directories ----

void init_empty_dir_inode(inode* in)
{
    set_nlink(in, 2);
    in->i_mode = S_IFDIR | 0555;
    in->i_uid = GLOBAL_ROOT_UID;
    in->i_gid = GLOBAL_ROOT_GID;
    in->i_rdev = 0;
    in->i_size = 0;
    in->i_blkbits = LIBFS_PAGE_SHIFT;
    in->i_blocks = 0;
    in->i_op = &empty_dir_inode_operations;
    in->i_opflags &= u16(~INODE_OP_XATTR);
    in->i_fop = &empty_dir_operations;
}

bool inode_is_empty_dir(const inode* in)
{
    return in->i_op == &empty_dir_inode_operations && in->i_fop == &empty_dir_operations;
}

// ---- file-handle decoding by inode number and generation ----

dentry* generic_fh_to_dentry(superblock* sb, const u32* fh, int fh_len, int fh_type,
                             get_inode_cb get_inode)
{
    if (fh_len < 2)
        return nullptr;
    inode* in = nullptr;
    switch (fh_type) {
    case FILEID_INO32_GEN:
    case FILEID_INO32_GEN_PARENT:
        in = get_inode(sb, fh[0], fh[1]);
        break;
    }
    return d_obtain_alias(in);
}

dentry* generic_fh_to_parent(superblock* sb, const u32* fh, int fh_len, int fh_type,
                             get_inode_cb get_inode)
{
    if (fh_len <= 2)
        return nullptr;
    inode* in = nullptr;
    switch (fh_type) {
    case FILEID_INO32_GEN_PARENT:
        in = get_inode(sb, fh[2], fh_len > 3 ? fh[3] : 0);
        break;
    }
    return d_obtain_alias(in);
}

// ---- fsync and size checks ----

int __generic_file_fsync(filp* file, s64 start, s64 end, int datasync)
{
    inode* in = file->f_mapping->host;
    int err = file_write_and_wait_range(file, start, end);
    if (err)
        return err;

    inode_lock(in);
    int ret = sync_mapping_buffers(in->i_mapping);
    if ((in->i_state & I_DIRTY_ALL) && (!datasync || (in->i_state & I_DIRTY_DATASYNC))) {
        err = sync_inode_metadata(in, 1);
        if (ret == 0)
            ret = err;
    }
    inode_unlock(in);
    err = file_check_and_advance_wb_err(file);
    return ret ? ret : err;
}

int generic_file_fsync(filp* file, s64 start, s64 end, int datasync)
{
    int err = __generic_file_fsync(file, start, end, datasync);
    if (err)
        return err;
    return blkdev_issue_flush(file->f_mapping->host->i_sb->s_bdev, GFP_KERNEL, nullptr);
}

int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks)
{
    if (num_blocks == 0)
        return 0;
    if (blocksize_bits < 9 || blocksize_bits > LIBFS_PAGE_SHIFT)
        return -EINVAL;
    u64 last_fs_block = num_blocks - 1;
    u64 last_fs_page = last_fs_block >> (LIBFS_PAGE_SHIFT - blocksize_bits);
    if (last_fs_block > (~0ULL >> (blocksize_bits - 9)) || last_fs_page > 0xffffffffULL)
        return -EFBIG;
    return 0;
}

// ---- buffer copies ----

namespace {

// A copy at *ppos within a buffer of `available` bytes: `copy(offset, n)` moves n bytes at that
// offset and returns how many it could not move. Bytes moved, 0 at or past the end, -EINVAL for a
// negative position, or -EFAULT when not a byte moved; the position moves by what was moved.
template <typename Copy>
ssize_t copy_at_position(s64* ppos, size_t count, size_t available, Copy copy)
{
    s64 pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (u64(pos) >= available || !count)
        return 0;
    if (count > available - size_t(pos))
        count = available - size_t(pos);
    size_t left = copy(size_t(pos), count);
    if (left == count)
        return -EFAULT;
    count -= left;
    *ppos = pos + s64(count);
    return ssize_t(count);
}

}  // namespace

ssize_t simple_read_from_buffer(void __user* to, size_t count, s64* ppos, const void* from,
                                size_t available)
{
    return copy_at_position(ppos, count, available, [&](size_t off, size_t n) {
        return user_copy_out(to, static_cast<const char*>(from) + off, n);
    });
}

ssize_t simple_write_to_buffer(void* to, size_t available, s64* ppos, const void __user* from,
                               size_t count)
{
    return copy_at_position(ppos, count, available, [&](size_t off, size_t n) {
        return user_copy_in(static_cast<char*>(to) + off, from, n);
    });
}

ssize_t memory_read_from_buffer(void* to, size_t count, s64* ppos, const void* from,
                                size_t available)
{
    return copy_at_position(ppos, count, available, [&](size_t off, size_t n) {
        memcpy(to, static_cast<const char*>(from) + off, n);
        return size_t(0);
    });
}

// ---- transaction files ----

char* simple_transaction_get(filp* file, const char __user* buf, size_t size)
{
    if (size > SIMPLE_TRANSACTION_LIMIT - 1)
        return ERR_PTR<char>(-EFBIG);

    auto* ar = reinterpret_cast<simple_transaction_argresp*>(get_zeroed_page(GFP_KERNEL));
    if (!ar)
        return ERR_PTR<char>(-ENOMEM);

    spin_lock(&simple_transaction_lock);
    // One transaction per open file: a second write finds the first one's page.
    if (file->private_data) {
        spin_unlock(&simple_transaction_lock);
        free_page(reinterpret_cast<unsigned long>(ar));
        return ERR_PTR<char>(-EBUSY);
    }
    file->private_data = ar;
    spin_unlock(&simple_transaction_lock);

    if (user_copy_in(ar->data, buf, size))
        return ERR_PTR<char>(-EFAULT);
    return ar->data;
}

void simple_transaction_set(filp* file, size_t n)
{
    auto* ar = static_cast<simple_transaction_argresp*>(file->private_data);
    BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
    // A reader that sees the size must see the response bytes written before it.
    barrier();
    ar->size = u32(n);
}

ssize_t simple_transaction_read(filp* file, char __user* buf, size_t size, s64* pos)
{
    auto* ar = static_cast<simple_transaction_argresp*>(file->private_data);
    if (!ar)
        return 0;
    return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}

int simple_transaction_release(inode*, filp* file)
{
    if (file->private_data)
        free_page(reinterpret_cast<unsigned long>(file->private_data));
    return 0;
}

// ---- attribute files ----

int simple_attr_open(inode* in, filp* file, int (*get)(void*, u64*), int (*set)(void*, u64),
                     const char* fmt)
{
    auto* attr = static_cast<simple_attr*>(kzalloc(sizeof(simple_attr), GFP_KERNEL));
    if (!attr)
        return -ENOMEM;
    attr->get = get;
    attr->set = set;
    attr->data = in->i_private;
    attr->fmt = fmt;
    __mutex_init(&attr->mutex, "&attr->mutex", nullptr);
    file->private_data = attr;
    return nonseekable_open(in, file);
}

int simple_attr_release(inode*, filp* file)
{
    kfree(file->private_data);
    return 0;
}

ssize_t simple_attr_read(filp* file, char __user* buf, size_t len, s64* ppos)
{
    auto* attr = static_cast<simple_attr*>(file->private_data);
    if (!attr->get)
        return -EACCES;
    int err = mutex_lock_interruptible(&attr->mutex);
    if (err)
        return err;

    ssize_t ret;
    size_t size;
    if (*ppos && attr->get_buf[0]) {
        // A read continued from an earlier one shows the value that one saw.
        size = strlen(attr->get_buf);
    } else {
        u64 val;
        ret = attr->get(attr->data, &val);
        if (ret)
            goto out;
        size = size_t(scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt,
                                static_cast<unsigned long long>(val)));
    }
    ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
    mutex_unlock(&attr->mutex);
    return ret;
}

ssize_t simple_attr_write(filp* file, const char __user* buf, size_t len, s64* ppos)
{
    auto* attr = static_cast<simple_attr*>(file->private_data);
    if (!attr->set)
        return -EACCES;
    int err = mutex_lock_interruptible(&attr->mutex);
    if (err)
        return err;

    ssize_t ret = -EINVAL;
    u64 val;
    // A text longer than the buffer holds is refused whole: parsing only its head would set
    // a value the writer never wrote and report the rest as consumed.
    if (len > sizeof(attr->set_buf) - 1)
        goto out;
    ret = -EFAULT;
    if (user_copy_in(attr->set_buf, buf, len))
        goto out;
    attr->set_buf[len] = '\0';
    ret = kstrtoull(attr->set_buf, 0, &val);
    if (ret)
        goto out;
    ret = attr->set(attr->data, val);
    if (ret == 0)
        ret = ssize_t(len);
out:
    mutex_unlock(&attr->mutex);
    return ret;
}

// ---- pinned internal mounts ----

int simple_pin_fs(fs_type* type, mount_public** mount, int* count)
{
    mount_public* made = nullptr;
    spin_lock(&pin_fs_lock);
    if (!*mount) {
        // Mounting sleeps: done outside the lock, and the first finisher's mount is kept.
        spin_unlock(&pin_fs_lock);
        made = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
        if (IS_ERR(made))
            return int(PTR_ERR(made));
        spin_lock(&pin_fs_lock);
        if (!*mount)
            *mount = made;
    }
    mntget(*mount);
    ++*count;
    spin_unlock(&pin_fs_lock);
    // The slot holds its own reference now; a losing racer's mount goes away here.
    if (made)
        mntput(made);
    return 0;
}

void simple_release_fs(mount_public** mount, int* count)
{
    spin_lock(&pin_fs_lock);
    mount_public* mnt = *mount;
    if (!--*count)
        *mount = nullptr;
    spin_unlock(&pin_fs_lock);
    mntput(mnt);
}

void kfree_link(void* p)
{
    kfree(p);
}

// ---- operations that do nothing ----

int noop_fsync(filp*, s64, s64, int)
{
    return 0;
}

int noop_set_page_dirty(page*)
{
    return 0;
}

void noop_invalidatepage(page*, unsigned, unsigned) {}

ssize_t noop_direct_IO(kiocb*, iov_iter*)
{
    return -EINVAL;
}

int simple_nosetlease(filp*, long, file_lock**, void**)
{
    return -EINVAL;
}

}  // namespace varnu
