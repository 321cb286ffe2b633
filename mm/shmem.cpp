// tmpfs: the file-system type, its mount parameters, the superblock with its block and inode
// limits, the inode record and the directory, link and export operations.
//
// A name is pinned by an extra dentry reference from creation to unlink, so the dentry cache
// is the directory; the inode goes with its last reference (generic_delete_inode), and its
// pages with it. Limits are counted per superblock under the stat lock: inodes taken at
// creation and by every extra hard link, data pages charged by the page engine
// (mm/shmem_pages.cpp).
#include <varnu/shmem_fs.h>

#include <uapi/varnu/fs.h>
#include <uapi/varnu/stat.h>
#include <uapi/varnu/xattr.h>
#include <varnu/cmdline.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exportfs.h>
#include <varnu/fs_context.h>
#include <varnu/fs_parser.h>
#include <varnu/init.h>
#include <varnu/libfs.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/mount.h>
#include <varnu/pagemap.h>
#include <varnu/posix_acl.h>
#include <varnu/prandom.h>
#include <varnu/printk.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/swap.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>
#include <varnu/uuid.h>

namespace varnu {

namespace {

kmem_cache* shmem_inode_cachep;

inline shmem_sb_info* SHMEM_SB(const superblock* sb) { return static_cast<shmem_sb_info*>(sb->s_fs_info); }

// The limits a user mount gets when its options name none: half of RAM for both.
u64 shmem_default_max_blocks() { return totalram_pages() / 2; }
u64 shmem_default_max_inodes()
{
    unsigned long nr = totalram_pages();
    return nr / 2 < nr ? nr / 2 : nr;
}

int shmem_create(inode* dir, dentry* d, u16 mode, bool excl);
int shmem_link(dentry* old_dentry, inode* dir, dentry* d);
int shmem_unlink(inode* dir, dentry* d);
int shmem_symlink(inode* dir, dentry* d, const char* target);
int shmem_mkdir(inode* dir, dentry* d, u16 mode);
int shmem_rmdir(inode* dir, dentry* d);
int shmem_mknod(inode* dir, dentry* d, u16 mode, dev_t dev);
int shmem_rename2(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned flags);
int shmem_tmpfile(inode* dir, dentry* d, u16 mode);
const char* shmem_get_link(dentry* d, inode* in, delayed_release* done);

const inode_operations shmem_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename2,
    .listxattr = shmem_listxattr,
    .tmpfile = shmem_tmpfile,
};

const inode_operations shmem_special_inode_operations = {
    .listxattr = shmem_listxattr,
};

const inode_operations shmem_short_symlink_operations = {
    .get_link = simple_get_link,
    .listxattr = shmem_listxattr,
};

const inode_operations shmem_symlink_inode_operations = {
    .get_link = shmem_get_link,
    .listxattr = shmem_listxattr,
};

// ---- export ----

spinlock shmem_hash_lock;

int shmem_match(inode* in, void* data)
{
    const u32* fh = static_cast<const u32*>(data);
    u64 ino = (u64(fh[2]) << 32) | fh[1];
    return in->i_ino == ino && in->i_generation == fh[0];
}

int shmem_encode_fh(inode* in, u32* fh, int* len, inode* parent)
{
    if (*len < 3) {
        *len = 3;
        return 255;
    }
    if (inode_unhashed(in)) {
        // Handles are looked up through the inode hash, which tmpfs inodes join only once a
        // handle of theirs has been made.
        spin_lock(&shmem_hash_lock);
        if (inode_unhashed(in))
            __insert_inode_hash(in, in->i_ino + in->i_generation);
        spin_unlock(&shmem_hash_lock);
    }
    fh[0] = in->i_generation;
    fh[1] = in->i_ino;
    fh[2] = 0;
    *len = 3;
    return 1;
}

dentry* shmem_fh_to_dentry(superblock* sb, const u32* fh, int fh_len, int fh_type)
{
    if (fh_len < 3)
        return nullptr;
    inode* in = ilookup5(sb, fh[1] + fh[0], shmem_match, const_cast<u32*>(fh));
    if (!in)
        return nullptr;
    dentry* d = d_find_alias(in);
    if (!d)
        d = d_find_any_alias(in);
    iput(in);
    return d;
}

dentry* shmem_get_parent(dentry* child)
{
    return static_cast<dentry*>(ERR_PTR(-ESTALE));
}

const export_operations shmem_export_ops = {
    .encode_fh = shmem_encode_fh,
    .fh_to_dentry = shmem_fh_to_dentry,
    .get_parent = shmem_get_parent,
};

// ---- extended attributes ----

int shmem_xattr_handler_get(const xattr_handler* handler, dentry* d, inode* in, const char* name,
                            void* buffer, size_t size)
{
    name = xattr_full_name(handler, name);
    return get_simple_xattr(&SHMEM_I(in)->xattrs, name, buffer, size);
}

int shmem_xattr_handler_set(const xattr_handler* handler, dentry* d, inode* in, const char* name,
                            const void* value, size_t size, int flags)
{
    name = xattr_full_name(handler, name);
    return set_simple_xattr(&SHMEM_I(in)->xattrs, name, value, size, flags);
}

const xattr_handler shmem_security_xattr_handler = {
    .prefix = XATTR_SECURITY_PREFIX,
    .get = shmem_xattr_handler_get,
    .set = shmem_xattr_handler_set,
};

const xattr_handler shmem_trusted_xattr_handler = {
    .prefix = XATTR_TRUSTED_PREFIX,
    .get = shmem_xattr_handler_get,
    .set = shmem_xattr_handler_set,
};

const xattr_handler* const shmem_xattr_handlers[] = {
    &shmem_security_xattr_handler,
    &shmem_trusted_xattr_handler,
    nullptr,
};


// ---- the superblock ----

inode* shmem_alloc_inode(superblock* sb)
{
    auto* info = static_cast<shmem_inode_info*>(kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL));
    return info ? &info->vfs_inode : nullptr;
}

void shmem_destroy_inode(inode* in) {}

void shmem_free_in_core_inode(inode* in)
{
    if (S_ISLNK(in->i_mode))
        kfree(in->i_link);
    kmem_cache_free(shmem_inode_cachep, SHMEM_I(in));
}

void shmem_evict_inode(inode* in)
{
    shmem_inode_info* info = SHMEM_I(in);
    if (in->i_mapping->a_ops == &shmem_aops) {
        shmem_unacct_size(info->flags, in->i_size);
        in->i_size = 0;
        shmem_truncate_range(in, 0, -1);
        shmem_leave_swaplist(info);
    }
    free_simple_xattrs(&info->xattrs);
    WARN_ON_ONCE(in->i_blocks);
    shmem_free_inode(in->i_sb);
    clear_inode(in);
}

void shmem_put_super(superblock* sb)
{
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
}

int shmem_statfs(dentry* d, kstatfs* buf)
{
    shmem_sb_info* sbinfo = SHMEM_SB(d->d_sb);
    buf->f_type = s32(TMPFS_MAGIC);
    buf->f_bsize = 4096;
    buf->f_namelen = 255;
    spin_lock(&sbinfo->stat_lock);
    if (sbinfo->max_blocks) {
        buf->f_blocks = sbinfo->max_blocks;
        buf->f_bavail = buf->f_bfree = u64(s64(sbinfo->max_blocks) - sbinfo->used_blocks);
    }
    if (sbinfo->max_inodes) {
        buf->f_files = sbinfo->max_inodes;
        buf->f_ffree = sbinfo->free_inodes;
    }
    spin_unlock(&sbinfo->stat_lock);
    return 0;
}

int shmem_show_options(seq_file* m, dentry* root)
{
    shmem_sb_info* sbinfo = SHMEM_SB(root->d_sb);
    if (sbinfo->max_blocks != shmem_default_max_blocks())
        seq_printf(m, ",size=%luk", (unsigned long)sbinfo->max_blocks * 4);
    if (sbinfo->max_inodes != shmem_default_max_inodes())
        seq_printf(m, ",nr_inodes=%lu", (unsigned long)sbinfo->max_inodes);
    if (sbinfo->mode != SHMEM_DEFAULT_MODE)
        seq_printf(m, ",mode=%03ho", sbinfo->mode);
    if (!uid_eq(sbinfo->uid, GLOBAL_ROOT_UID))
        seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, sbinfo->uid));
    if (!gid_eq(sbinfo->gid, GLOBAL_ROOT_GID))
        seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, sbinfo->gid));
    return 0;
}

const super_operations shmem_ops = {
    .alloc_inode = shmem_alloc_inode,
    .destroy_inode = shmem_destroy_inode,
    .free_inode = shmem_free_in_core_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_evict_inode,
    .put_super = shmem_put_super,
    .statfs = shmem_statfs,
    .show_options = shmem_show_options,
};

// ---- directory operations ----

// Pins a new name: it stays in the dentry cache until unlinked.
void shmem_attach(inode* dir, dentry* d, inode* in)
{
    dir->i_size += BOGO_DIRENT_SIZE;
    dir->i_ctime = dir->i_mtime = current_time(dir);
    d_instantiate(d, in);
    dget(d);
}

int shmem_mknod(inode* dir, dentry* d, u16 mode, dev_t dev)
{
    inode* in = shmem_get_inode(dir->i_sb, dir, mode, dev, SHMEM_NORESERVE);
    if (!in)
        return -ENOSPC;
    int err = init_cached_acls_for_new_inode(dir, in);
    if (err) {
        iput(in);
        return err;
    }
    shmem_attach(dir, d, in);
    return 0;
}

int shmem_tmpfile(inode* dir, dentry* d, u16 mode)
{
    inode* in = shmem_get_inode(dir->i_sb, dir, mode, 0, SHMEM_NORESERVE);
    if (!in)
        return -ENOSPC;
    int err = init_cached_acls_for_new_inode(dir, in);
    if (err) {
        iput(in);
        return err;
    }
    d_tmpfile(d, in);
    return 0;
}

int shmem_mkdir(inode* dir, dentry* d, u16 mode)
{
    int err = shmem_mknod(dir, d, u16(mode | S_IFDIR), 0);
    if (err)
        return err;
    inc_nlink(dir);
    return 0;
}

int shmem_create(inode* dir, dentry* d, u16 mode, bool excl)
{
    return shmem_mknod(dir, d, u16(mode | S_IFREG), 0);
}

int shmem_link(dentry* old_dentry, inode* dir, dentry* d)
{
    inode* in = old_dentry->d_inode;
    // A temporary file linked for the first time already holds its inode from creation.
    if (in->i_nlink) {
        int err = shmem_reserve_inode(in->i_sb);
        if (err)
            return err;
    }
    dir->i_size += BOGO_DIRENT_SIZE;
    in->i_ctime = dir->i_ctime = dir->i_mtime = current_time(in);
    inc_nlink(in);
    ihold(in);
    dget(d);
    d_instantiate(d, in);
    return 0;
}

int shmem_unlink(inode* dir, dentry* d)
{
    inode* in = d->d_inode;
    if (in->i_nlink > 1 && !S_ISDIR(in->i_mode))
        shmem_free_inode(in->i_sb);
    dir->i_size -= BOGO_DIRENT_SIZE;
    in->i_ctime = dir->i_ctime = dir->i_mtime = current_time(in);
    drop_nlink(in);
    dput(d);
    return 0;
}

int shmem_rmdir(inode* dir, dentry* d)
{
    if (!simple_empty(d))
        return -ENOTEMPTY;
    drop_nlink(d->d_inode);
    drop_nlink(dir);
    return shmem_unlink(dir, d);
}

int shmem_exchange(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    bool old_is_dir = d_is_dir(old_dentry);
    bool new_is_dir = d_is_dir(new_dentry);
    if (old_dir != new_dir && old_is_dir != new_is_dir) {
        if (old_is_dir) {
            drop_nlink(old_dir);
            inc_nlink(new_dir);
        } else {
            drop_nlink(new_dir);
            inc_nlink(old_dir);
        }
    }
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime =
        old_dentry->d_inode->i_ctime = new_dentry->d_inode->i_ctime = current_time(old_dir);
    return 0;
}

int shmem_whiteout(inode* old_dir, dentry* old_dentry)
{
    dentry* whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
    if (!whiteout)
        return -ENOMEM;
    int err = shmem_mknod(old_dir, whiteout, u16(S_IFCHR | 0), 0);
    dput(whiteout);
    if (err)
        return err;
    // The whiteout takes the old name's place while the old dentry is still hashed, so that
    // no lookup finds the name missing in between.
    d_rehash(whiteout);
    return 0;
}

int shmem_rename2(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned flags)
{
    inode* in = old_dentry->d_inode;
    bool they_are_dirs = S_ISDIR(in->i_mode);
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        return -EINVAL;
    if (flags & RENAME_EXCHANGE)
        return shmem_exchange(old_dir, old_dentry, new_dir, new_dentry);
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    if (flags & RENAME_WHITEOUT) {
        int err = shmem_whiteout(old_dir, old_dentry);
        if (err)
            return err;
    }
    if (d_inode(new_dentry)) {
        (void)shmem_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            drop_nlink(d_inode(new_dentry));
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    old_dir->i_size -= BOGO_DIRENT_SIZE;
    new_dir->i_size += BOGO_DIRENT_SIZE;
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = in->i_ctime =
        current_time(old_dir);
    return 0;
}

int shmem_symlink(inode* dir, dentry* d, const char* target)
{
    size_t len = strlen(target) + 1;
    if (len > 4096)
        return -ENAMETOOLONG;
    inode* in = shmem_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0, SHMEM_NORESERVE);
    if (!in)
        return -ENOSPC;
    in->i_size = s64(len - 1);
    if (len <= SHORT_SYMLINK_LEN) {
        in->i_link = static_cast<char*>(kmemdup(target, len, GFP_KERNEL));
        if (!in->i_link) {
            iput(in);
            return -ENOMEM;
        }
        in->i_op = &shmem_short_symlink_operations;
    } else {
        inode_nohighmem(in);
        page* pg;
        int err = shmem_getpage(in, 0, &pg, SGP_WRITE);
        if (err) {
            iput(in);
            return err;
        }
        in->i_mapping->a_ops = &shmem_aops;
        in->i_op = &shmem_symlink_inode_operations;
        memcpy(page_address(pg), target, len);
        SetPageUptodate(pg);
        (void)set_page_dirty(pg);
        unlock_page(pg);
        put_page(pg);
    }
    shmem_attach(dir, d, in);
    return 0;
}

void shmem_put_link(void* arg)
{
    page* pg = static_cast<page*>(arg);
    mark_page_accessed(pg);
    put_page(pg);
}

const char* shmem_get_link(dentry* d, inode* in, delayed_release* done)
{
    page* pg = nullptr;
    if (!d) {
        pg = find_get_page(in->i_mapping, 0);
        if (!pg)
            return static_cast<const char*>(ERR_PTR(-ECHILD));
        if (!PageUptodate(pg)) {
            put_page(pg);
            return static_cast<const char*>(ERR_PTR(-ECHILD));
        }
    } else {
        int err = shmem_getpage(in, 0, &pg, SGP_READ);
        if (err)
            return static_cast<const char*>(ERR_PTR(err));
        if (!pg)
            return static_cast<const char*>(ERR_PTR(-EIO));
        unlock_page(pg);
    }
    set_delayed_release(done, shmem_put_link, pg);
    return static_cast<const char*>(page_address(pg));
}

// ---- mount configuration ----

enum shmem_param : u8 {
    Opt_gid,
    Opt_huge,
    Opt_mode,
    Opt_mpol,
    Opt_nr_blocks,
    Opt_nr_inodes,
    Opt_size,
    Opt_uid,
};

constexpr s32 SHMEM_HUGE_NEVER = 0;

const fs_param_enum shmem_param_enums[] = {
    {Opt_huge, "never", 0},
    {Opt_huge, "always", 1},
    {Opt_huge, "within_size", 2},
    {Opt_huge, "advise", 3},
    {},
};

const fs_parameter_spec shmem_param_specs[] = {
    {"gid", Opt_gid, PARAM_U32, 0},
    {"huge", Opt_huge, PARAM_ENUM, 0},
    {"mode", Opt_mode, PARAM_U32_OCTAL, 0},
    {"mpol", Opt_mpol, PARAM_STRING, 0},
    {"nr_blocks", Opt_nr_blocks, PARAM_STRING, 0},
    {"nr_inodes", Opt_nr_inodes, PARAM_STRING, 0},
    {"size", Opt_size, PARAM_STRING, 0},
    {"uid", Opt_uid, PARAM_U32, 0},
    {},
};


void shmem_free_fc(fs_context* fc)
{
    kfree(fc->fs_private);
    fc->fs_private = nullptr;
}

int shmem_reconfigure(fs_context* fc)
{
    auto* ctx = static_cast<shmem_options*>(fc->fs_private);
    shmem_sb_info* sbinfo = SHMEM_SB(fc->root->d_sb);
    const char* err = nullptr;
    spin_lock(&sbinfo->stat_lock);
    u64 inodes_in_use = u64(sbinfo->max_inodes) - sbinfo->free_inodes;
    if ((ctx->seen & SHMEM_SEEN_BLOCKS) && ctx->blocks) {
        if (!sbinfo->max_blocks)
            err = "Cannot retroactively limit size";
        else if (u64(sbinfo->used_blocks) > ctx->blocks)
            err = "Too small a size for current use";
    }
    if (!err && (ctx->seen & SHMEM_SEEN_INODES) && ctx->inodes) {
        if (!sbinfo->max_inodes)
            err = "Cannot retroactively limit inodes";
        else if (ctx->inodes < inodes_in_use)
            err = "Too few inodes for current use";
    }
    if (!err) {
        if (ctx->seen & SHMEM_SEEN_BLOCKS)
            sbinfo->max_blocks = u32(ctx->blocks);
        if (ctx->seen & SHMEM_SEEN_INODES) {
            sbinfo->max_inodes = u32(ctx->inodes);
            sbinfo->free_inodes = u32(ctx->inodes - inodes_in_use);
        }
    }
    spin_unlock(&sbinfo->stat_lock);
    if (err) {
        logfc(fc, "e tmpfs: %s", err);
        return -EINVAL;
    }
    return 0;
}

int shmem_fill_super(superblock* sb, fs_context* fc)
{
    auto* ctx = static_cast<shmem_options*>(fc->fs_private);
    auto* sbinfo = static_cast<shmem_sb_info*>(kzalloc(sizeof(shmem_sb_info), GFP_KERNEL));
    if (!sbinfo)
        return -ENOMEM;
    sb->s_fs_info = sbinfo;
    if (sb->s_flags & SB_KERNMOUNT) {
        sb->s_flags |= SB_NOUSER;
    } else {
        if (!(ctx->seen & SHMEM_SEEN_BLOCKS))
            ctx->blocks = shmem_default_max_blocks();
        if (!(ctx->seen & SHMEM_SEEN_INODES))
            ctx->inodes = shmem_default_max_inodes();
    }
    sb->s_flags |= SB_NOSEC;
    sb->s_export_op = &shmem_export_ops;
    sbinfo->max_blocks = u32(ctx->blocks);
    sbinfo->max_inodes = sbinfo->free_inodes = u32(ctx->inodes);
    sbinfo->uid = ctx->uid;
    sbinfo->gid = ctx->gid;
    sbinfo->mode = ctx->mode;
    sbinfo->used_blocks = 0;
    spin_lock_init(&sbinfo->stat_lock);

    sb->s_maxbytes = SHMEM_MAX_BYTES;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_magic = TMPFS_MAGIC;
    sb->s_op = &shmem_ops;
    sb->s_xattr = shmem_xattr_handlers;
    sb->s_time_gran = 1;
    uuid_t uuid;
    uuid_gen(&uuid);
    static_assert(sizeof(uuid) <= sizeof(sb->s_uuid));
    memcpy(sb->s_uuid, &uuid, sizeof(uuid));

    inode* root = shmem_get_inode(sb, nullptr, u16(S_IFDIR | sbinfo->mode), 0, SHMEM_NORESERVE);
    if (root) {
        root->i_uid = sbinfo->uid;
        root->i_gid = sbinfo->gid;
    }
    sb->s_root = d_make_root(root);
    if (!sb->s_root) {
        // The superblock goes through kill_litter_super and put_super, which free sbinfo.
        return -ENOMEM;
    }
    return 0;
}

int shmem_get_tree(fs_context* fc)
{
    return get_tree_nodev(fc, shmem_fill_super);
}

const fs_context_ops shmem_fs_context_ops = {
    .release = shmem_free_fc,
    .parse_one = shmem_parse_one,
    .parse_blob = shmem_parse_options,
    .build_tree = shmem_get_tree,
    .apply_reconfigure = shmem_reconfigure,
};

void shmem_init_inode_once(void* obj)
{
    auto* info = static_cast<shmem_inode_info*>(obj);
    inode_init_once(&info->vfs_inode);
}

}  // namespace

const fs_param_description shmem_fs_parameters = {
    .name = "tmpfs",
    .entries = shmem_param_specs,
    .enums = shmem_param_enums,
};

int shmem_init_fs_context(fs_context* fc)
{
    auto* ctx = static_cast<shmem_options*>(kzalloc(sizeof(shmem_options), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    ctx->mode = SHMEM_DEFAULT_MODE;
    ctx->uid = current_fsuid();
    ctx->gid = current_fsgid();
    fc->fs_private = ctx;
    fc->ops = &shmem_fs_context_ops;
    return 0;
}

int shmem_parse_one(fs_context* fc, mount_param* param)
{
    auto* ctx = static_cast<shmem_options*>(fc->fs_private);
    param_parse_result result;
    int opt = fs_parse(fc, &shmem_fs_parameters, param, &result);
    if (opt < 0)
        return opt;
    char* rest = nullptr;
    u64 size;
    switch (opt) {
    case Opt_size:
        size = memparse(param->string, &rest);
        if (*rest == '%') {
            size = size * 4096 * totalram_pages() / 100;
            rest++;
        }
        if (*rest)
            goto bad_value;
        ctx->blocks = (size + 4095) / 4096;
        ctx->seen |= SHMEM_SEEN_BLOCKS;
        break;
    case Opt_nr_blocks:
        ctx->blocks = memparse(param->string, &rest);
        if (*rest)
            goto bad_value;
        ctx->seen |= SHMEM_SEEN_BLOCKS;
        break;
    case Opt_nr_inodes:
        ctx->inodes = memparse(param->string, &rest);
        if (*rest)
            goto bad_value;
        ctx->seen |= SHMEM_SEEN_INODES;
        break;
    case Opt_mode:
        ctx->mode = u16(result.uint_32 & 07777);
        break;
    case Opt_uid:
        ctx->uid = make_kuid(current_user_ns(), result.uint_32);
        if (!uid_valid(ctx->uid))
            goto bad_value;
        break;
    case Opt_gid:
        ctx->gid = make_kgid(current_user_ns(), result.uint_32);
        if (!gid_valid(ctx->gid))
            goto bad_value;
        break;
    case Opt_huge:
        ctx->huge = s32(result.uint_32);
        // This kernel has no huge pages for tmpfs.
        if (ctx->huge != SHMEM_HUGE_NEVER)
            goto unsupported_parameter;
        ctx->seen |= SHMEM_SEEN_HUGE;
        break;
    case Opt_mpol:
        // No memory policies in this kernel.
        goto unsupported_parameter;
    }
    return 0;

unsupported_parameter:
    logfc(fc, "e tmpfs: Unsupported parameter '%s'", param->key);
    return -EINVAL;
bad_value:
    logfc(fc, "e tmpfs: Bad value for '%s'", param->key);
    return -EINVAL;
}

int shmem_parse_options(fs_context* fc, void* data)
{
    char* options = static_cast<char*>(data);
    while (options && *options) {
        char* this_char = options;
        // A comma followed by a digit belongs to the value (a list such as 1,3-5).
        for (;;) {
            options = strchr(options, ',');
            if (!options)
                break;
            options++;
            if (*options < '0' || *options > '9') {
                options[-1] = '\0';
                break;
            }
        }
        if (*this_char) {
            char* value = strchr(this_char, '=');
            size_t len = 0;
            if (value) {
                *value++ = '\0';
                len = strlen(value);
            }
            int err = vfs_parse_fs_string(fc, this_char, value, len);
            if (err < 0)
                return err;
        }
    }
    return 0;
}

int shmem_reserve_inode(superblock* sb)
{
    shmem_sb_info* sbinfo = SHMEM_SB(sb);
    if (!sbinfo->max_inodes)
        return 0;
    spin_lock(&sbinfo->stat_lock);
    if (!sbinfo->free_inodes) {
        spin_unlock(&sbinfo->stat_lock);
        return -ENOSPC;
    }
    sbinfo->free_inodes--;
    spin_unlock(&sbinfo->stat_lock);
    return 0;
}

void shmem_free_inode(superblock* sb)
{
    shmem_sb_info* sbinfo = SHMEM_SB(sb);
    if (!sbinfo->max_inodes)
        return;
    spin_lock(&sbinfo->stat_lock);
    sbinfo->free_inodes++;
    spin_unlock(&sbinfo->stat_lock);
}

inode* shmem_get_inode(superblock* sb, const inode* dir, u16 mode, dev_t dev, u32 flags)
{
    if (shmem_reserve_inode(sb))
        return nullptr;
    inode* in = new_inode(sb);
    if (!in) {
        shmem_free_inode(sb);
        return nullptr;
    }
    in->i_ino = get_next_ino();
    inode_init_owner(in, dir, mode);
    in->i_blocks = 0;
    in->i_atime = in->i_mtime = in->i_ctime = current_time(in);
    in->i_generation = prandom_u32();
    shmem_inode_info* info = SHMEM_I(in);
    info->seals = F_SEAL_SEAL;
    info->flags = flags & SHMEM_NORESERVE;
    info->alloced = 0;
    info->swapped = 0;
    spin_lock_init(&info->lock);
    list_init(&info->swaplist);
    simple_xattrs_init(&info->xattrs);
    atomic_set(&info->stop_eviction, 0);
    in->i_acl = in->i_default_acl = nullptr;
    switch (mode & S_IFMT) {
    case S_IFREG:
        in->i_mapping->a_ops = &shmem_aops;
        in->i_op = &shmem_inode_operations;
        in->i_fop = &shmem_file_operations;
        break;
    case S_IFDIR:
        inc_nlink(in);
        in->i_size = 2 * BOGO_DIRENT_SIZE;
        in->i_op = &shmem_dir_inode_operations;
        in->i_fop = &simple_dir_operations;
        break;
    case S_IFLNK:
        break;
    default:
        in->i_op = &shmem_special_inode_operations;
        init_special_inode(in, mode, dev);
        break;
    }
    return in;
}

ssize_t shmem_listxattr(dentry* d, char* buffer, size_t size)
{
    return list_simple_xattrs(d->d_inode, &SHMEM_I(d->d_inode)->xattrs, buffer, size);
}

fs_type shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = shmem_init_fs_context,
    .parameters = &shmem_fs_parameters,
    .kill_sb = kill_litter_super,
};

mount_public* shm_mnt;

int shmem_init()
{
    if (!shmem_inode_cachep)
        shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode_info), 0,
                                               SLAB_PANIC | SLAB_ACCOUNT, shmem_init_inode_once);
    spin_lock_init(&shmem_hash_lock);
    int err = register_filesystem(&shmem_fs_type);
    if (err) {
        printk(KERN_ERR "Could not register tmpfs\n");
        goto out;
    }
    shm_mnt = kern_mount(&shmem_fs_type);
    if (IS_ERR(shm_mnt)) {
        err = int(PTR_ERR(shm_mnt));
        printk(KERN_ERR "Could not kern_mount tmpfs\n");
        (void)unregister_filesystem(&shmem_fs_type);
        goto out;
    }
    return 0;
out:
    kmem_cache_destroy(shmem_inode_cachep);
    shmem_inode_cachep = nullptr;
    shm_mnt = static_cast<mount_public*>(ERR_PTR(err));
    return err;
}

int rootfs_tmpfs_context_init(fs_context* fc)
{
    return shmem_init_fs_context(fc);
}

}  // namespace varnu
