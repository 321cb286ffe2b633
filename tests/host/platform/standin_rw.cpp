// Host-only stand-ins for what the read, write, seek and ioctl code calls of its peers before
// their definitions are on this branch. Each definition names its owner. Nothing here does
// more than the read/write tests need to set up: a descriptor table of plain slots, write
// levels that never freeze, and permission that is always granted.
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/mutex.h>
#include <varnu/namei.h>
#include <varnu/super.h>

namespace varnu {

namespace {

constexpr unsigned STANDIN_FDS = 64;
filp* standin_fds[STANDIN_FDS];
bool standin_cloexec[STANDIN_FDS];

filp* standin_lookup(unsigned fd, u32 mask)
{
    if (fd >= STANDIN_FDS || !standin_fds[fd])
        return nullptr;
    filp* f = standin_fds[fd];
    return (f->f_mode & mask) ? nullptr : f;
}

}  // namespace

// ---- files (descriptor tables): slots without reference counting ----

int get_unused_fd_flags(unsigned flags)
{
    for (unsigned fd = 0; fd < STANDIN_FDS; fd++)
        if (!standin_fds[fd])
            return int(fd);
    return -EMFILE;
}

void fd_install(unsigned fd, filp* file)
{
    standin_fds[fd] = file;
    standin_cloexec[fd] = false;
}

int __close_fd(files_table* files, unsigned fd)
{
    if (fd >= STANDIN_FDS || !standin_fds[fd])
        return -EBADF;
    standin_fds[fd] = nullptr;
    return 0;
}

unsigned long __fdget(unsigned fd)
{
    return reinterpret_cast<unsigned long>(standin_lookup(fd, FM_PATH));
}

unsigned long fdget_with_pos_lock(unsigned fd)
{
    filp* f = standin_lookup(fd, FM_PATH);
    unsigned long word = reinterpret_cast<unsigned long>(f);
    if (f && (f->f_mode & FM_ATOMIC_POS) && atomic_read(&f->f_count) > 1) {
        mutex_lock(&f->f_pos_lock);
        word |= FD_WORD_POS_LOCKED;
    }
    return word;
}

void fdput_pos_unlock(filp* f)
{
    mutex_unlock(&f->f_pos_lock);
}

void set_close_on_exec(unsigned fd, int on)
{
    if (fd < STANDIN_FDS)
        standin_cloexec[fd] = on;
}

bool get_close_on_exec(unsigned fd)
{
    return fd < STANDIN_FDS && standin_cloexec[fd];
}

// ---- super (write levels, freezing): nothing is ever frozen ----

int __sb_start_write(superblock* sb, int level, bool wait)
{
    return 1;
}

void __sb_end_write(superblock* sb, int level) {}

int freeze_super(superblock* sb)
{
    return 0;
}

int thaw_super(superblock* sb)
{
    return -EINVAL;
}

// ---- inodes (times, privileges, bytes, block map) ----

void touch_atime(const path* p) {}

int file_remove_privs(filp* file)
{
    return 0;
}

int file_update_time(filp* file)
{
    return 0;
}

s64 inode_get_bytes(inode* inode)
{
    return s64((inode->i_blocks << 9) + inode->i_bytes);
}

u32 bmap(inode* inode, u32 block)
{
    return inode->i_mapping->a_ops->bmap(inode->i_mapping, block);
}

// ---- records (mounts and permission) ----

int mnt_want_write_file(filp* file)
{
    return 0;
}

void mnt_drop_write_file(filp* file) {}

int inode_permission(inode* inode, int mask)
{
    return 0;
}

}  // namespace varnu
