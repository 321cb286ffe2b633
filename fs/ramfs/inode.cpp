// ramfs: a file system that is nothing but the page cache and the dentry cache.
//
// A name exists because its dentry holds an extra reference (taken at creation, dropped by
// unlink or rmdir, or by kill_litter_super at unmount); its inode goes as soon as the last
// reference does. Nothing is ever written anywhere.
#include <varnu/ramfs.h>

#include <uapi/varnu/stat.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/fs_parser.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/splice.h>
#include <varnu/string.h>
#include <varnu/super.h>

namespace varnu {

namespace {

const inode_operations ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_make_file,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_make_symlink,
    .mkdir = ramfs_make_dir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_make_node,
    .rename = simple_rename,
};

const super_operations ramfs_super_operations = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = ramfs_show_instance_options,
};

const fs_context_ops ramfs_context_ops = {
    .release = ramfs_free_context,
    .parse_one = ramfs_parse_option,
    .build_tree = ramfs_create_instance,
};

// Pins the new name in the cache and stamps its directory.
void ramfs_attach(inode* dir, dentry* d, inode* in)
{
    d_instantiate(d, in);
    dget(d);
    dir->i_mtime = dir->i_ctime = current_time(dir);
}

}  // namespace

inode* ramfs_new_inode(superblock* sb, const inode* dir, u16 mode, dev_t dev)
{
    inode* in = new_inode(sb);
    if (!in)
        return nullptr;
    in->i_ino = get_next_ino();
    inode_init_owner(in, dir, mode);
    in->i_mapping->a_ops = &ramfs_aops;
    in->i_mapping->gfp_mask = gfp_t(RAMFS_MAPPING_GFP);
    // Its pages are the file: reclaim must never take them.
    set_bit(AS_UNEVICTABLE, &in->i_mapping->flags);
    in->i_atime = in->i_mtime = in->i_ctime = current_time(in);
    switch (mode & S_IFMT) {
    case S_IFREG:
        in->i_op = &ramfs_file_inode_operations;
        in->i_fop = &ramfs_file_operations;
        break;
    case S_IFDIR:
        in->i_op = &ramfs_dir_inode_operations;
        in->i_fop = &simple_dir_operations;
        // "." and the entry in the parent.
        inc_nlink(in);
        break;
    case S_IFLNK:
        in->i_op = &page_symlink_inode_operations;
        inode_nohighmem(in);
        break;
    default:
        init_special_inode(in, mode, dev);
        break;
    }
    return in;
}

int ramfs_make_node(inode* dir, dentry* d, u16 mode, dev_t dev)
{
    inode* in = ramfs_new_inode(dir->i_sb, dir, mode, dev);
    if (!in)
        return -ENOSPC;
    ramfs_attach(dir, d, in);
    return 0;
}

int ramfs_make_dir(inode* dir, dentry* d, u16 mode)
{
    int err = ramfs_make_node(dir, d, u16(mode | S_IFDIR), 0);
    if (!err)
        inc_nlink(dir);
    return err;
}

int ramfs_make_file(inode* dir, dentry* d, u16 mode, bool excl)
{
    return ramfs_make_node(dir, d, u16(mode | S_IFREG), 0);
}

int ramfs_make_symlink(inode* dir, dentry* d, const char* target)
{
    inode* in = ramfs_new_inode(dir->i_sb, dir, S_IFLNK | 0777, 0);
    if (!in)
        return -ENOSPC;
    int err = page_symlink(in, target, int(strlen(target) + 1));
    if (err) {
        iput(in);
        return err;
    }
    ramfs_attach(dir, d, in);
    return 0;
}

int ramfs_show_instance_options(seq_file* m, dentry* root)
{
    auto* info = static_cast<ramfs_instance_info*>(root->d_sb->s_fs_info);
    if (info->mode != RAMFS_DEFAULT_MODE)
        seq_printf(m, ",mode=%o", unsigned(info->mode));
    return 0;
}

namespace {

enum ramfs_param : u8 { OPT_MODE };

const fs_parameter_spec ramfs_param_entries[] = {
    {"mode", OPT_MODE, PARAM_U32_OCTAL, 0},
    {},
};

}  // namespace

const fs_param_description ramfs_fs_parameters = {
    .name = "ramfs",
    .entries = ramfs_param_entries,
};

int ramfs_parse_option(fs_context* fc, mount_param* param)
{
    param_parse_result result;
    int opt = fs_parse(fc, &ramfs_fs_parameters, param, &result);
    if (opt == -PARAM_NOT_MINE) {
        // Options of other file systems are accepted and change nothing, so that a ramfs can
        // stand in where another memory file system's options are given.
        return 0;
    }
    if (opt < 0)
        return opt;
    auto* info = static_cast<ramfs_instance_info*>(fc->s_fs_info);
    if (opt == OPT_MODE)
        info->mode = u16(result.uint_32 & 07777);
    return 0;
}

int ramfs_fill_instance(superblock* sb, fs_context* fc)
{
    auto* info = static_cast<ramfs_instance_info*>(sb->s_fs_info);
    sb->s_maxbytes = RAMFS_MAX_FILE_SIZE;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_magic = RAMFS_MAGIC;
    sb->s_op = &ramfs_super_operations;
    sb->s_time_gran = 1;
    inode* root = ramfs_new_inode(sb, nullptr, u16(S_IFDIR | info->mode), 0);
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

int ramfs_create_instance(fs_context* fc)
{
    return get_tree_nodev(fc, ramfs_fill_instance);
}

void ramfs_free_context(fs_context* fc)
{
    kfree(fc->s_fs_info);
}

int ramfs_init_context(fs_context* fc)
{
    auto* info = static_cast<ramfs_instance_info*>(kzalloc(sizeof(ramfs_instance_info), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    info->mode = RAMFS_DEFAULT_MODE;
    fc->s_fs_info = info;
    fc->ops = &ramfs_context_ops;
    return 0;
}

void ramfs_kill_instance(superblock* sb)
{
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
    kill_litter_super(sb);
}

fs_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = ramfs_init_context,
    .parameters = &ramfs_fs_parameters,
    .kill_sb = ramfs_kill_instance,
};

int ramfs_init()
{
    return register_filesystem(&ramfs_fs_type);
}

namespace {

__init_text int ramfs_initcall()
{
    return ramfs_init();
}
fs_initcall(ramfs_initcall);

}  // namespace

}  // namespace varnu
