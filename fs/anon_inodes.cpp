// Inodes of anonymous files: kernel-internal inodes that back files with no name in any
// directory (event files, I/O rings and the like), and the files themselves, which all share
// one inode of the internal "anon_inodefs" file system.
#include <varnu/address_space.h>
#include <varnu/anon_inodes.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/module.h>
#include <varnu/mount.h>
#include <varnu/panic.h>
#include <varnu/super.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>

namespace varnu {

namespace {

// Their pages are never written anywhere, so dirtying one records nothing.
int anon_set_page_dirty(page*)
{
    return 0;
}

constexpr u32 ANON_INODE_FS_MAGIC = 0x09041934;

mount_public* anon_inode_mnt;
inode* anon_inode_inode;  // never freed

char* anon_inodefs_dname(dentry* d, char* buffer, int buflen)
{
    return dynamic_dname(d, buffer, buflen, "anon_inode:%s", d->d_name.name);
}

const dentry_operations anon_inodefs_dentry_operations = {
    .make_name = anon_inodefs_dname,
};

int anon_inodefs_init_fs_context(fs_context* fc)
{
    pseudo_fs_context* ctx = init_pseudo(fc, ANON_INODE_FS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->dops = &anon_inodefs_dentry_operations;
    return 0;
}

fs_type anon_inode_fs_type = {
    .name = "anon_inodefs",
    .init_fs_context = anon_inodefs_init_fs_context,
    .kill_sb = kill_anon_super,
};

int anon_inode_initcall()
{
    anon_inode_init();
    return 0;
}

}  // namespace

fs_initcall(anon_inode_initcall);

void anon_inode_init()
{
    if (anon_inode_inode)
        return;
    mount_public* mnt = kern_mount(&anon_inode_fs_type);
    if (IS_ERR(mnt))
        panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(mnt));
    inode* in = alloc_anon_inode(mnt->mnt_sb);
    if (IS_ERR(in))
        panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(in));
    anon_inode_mnt = mnt;
    anon_inode_inode = in;
}

filp* anon_inode_getfile(const char* name, const file_operations* fops, void* priv, int flags)
{
    if (!anon_inode_inode)
        return ERR_PTR<filp>(-ENODEV);
    if (!try_module_get(fops->owner))
        return ERR_PTR<filp>(-ENOENT);
    // Every file holds its own reference on the shared inode.
    ihold(anon_inode_inode);
    filp* file = alloc_file_pseudo(anon_inode_inode, anon_inode_mnt, name,
                                   unsigned(flags) & (O_ACCMODE | O_NONBLOCK), fops);
    if (IS_ERR(file)) {
        iput(anon_inode_inode);
        module_put(fops->owner);
        return file;
    }
    file->f_mapping = anon_inode_inode->i_mapping;
    file->private_data = priv;
    return file;
}

int anon_inode_getfd(const char* name, const file_operations* fops, void* priv, int flags)
{
    int fd = get_unused_fd_flags(unsigned(flags));
    if (fd < 0)
        return fd;
    filp* file = anon_inode_getfile(name, fops, priv, flags);
    if (IS_ERR(file)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(file));
    }
    fd_install(unsigned(fd), file);
    return fd;
}

const address_space_operations anon_aops = {
    .set_page_dirty = anon_set_page_dirty,
};

inode* alloc_anon_inode(superblock* sb)
{
    inode* in = new_pseudo_inode(sb);
    if (!in)
        return ERR_PTR<inode>(-ENOMEM);
    in->i_ino = get_next_ino();
    in->i_mapping->a_ops = &anon_aops;
    // Marked dirty from the start, so that writeback never takes it up.
    in->i_state = I_DIRTY;
    // A mode with no file type: such an inode never passes for a regular file or directory.
    in->i_mode = S_IRUSR | S_IWUSR;
    in->i_uid = current_fsuid();
    in->i_gid = current_fsgid();
    in->i_flags |= S_PRIVATE;
    in->i_atime = in->i_mtime = in->i_ctime = current_time(in);
    return in;
}

}  // namespace varnu
