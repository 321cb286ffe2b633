// A JFFS2 mounted for writing through the VFS, and the VFS calls the write tests make: files
// created, written and synced, truncated, renamed and removed as a system call would.
#pragma once

#include "jffs2_fixture.h"

#include <host_hooks.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/fs.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/read_write.h>
#include <varnu/task_work.h>
#include <varnu/xattr.h>

namespace varnu::jffs2_test {

struct Jffs2Write : Jffs2Mount {
    mount_public* jmnt = nullptr;

    void TearDown() override
    {
        kmount_drop();
        Jffs2Mount::TearDown();
    }

    // These binaries run without kernel threads, so no collector thread can be started: the
    // file system is mounted read-only, as a mount without its thread, and then opened for
    // writing. Nothing here fills the medium far enough for collection to matter.
    void kmount(const char* source = "mtd:rootfs_data")
    {
        jmnt = vfs_kern_mount(&jffs2_fs_type, SB_RDONLY, source, nullptr);
        ASSERT_FALSE(IS_ERR(jmnt)) << PTR_ERR(jmnt) << klog;
        jmnt->mnt_sb->s_flags &= ~SB_RDONLY;
        sb = nullptr;
    }
    static void settle_mounts()
    {
        for (int i = 0; i < 3; i++) {
            task_work_run_all();
            flush_delayed_fput();
            flush_deferred_mount_cleanups();
            rcu_barrier();
            workqueue_host_run_pending();
        }
    }

    void kmount_drop()
    {
        if (jmnt && !IS_ERR(jmnt)) {
            jmnt->mnt_sb->s_flags |= SB_RDONLY;
            kern_unmount(jmnt);
        }
        jmnt = nullptr;
        settle_mounts();
    }
    // The root of the kernel mount seen as the fixture's mounted superblock.
    void view_mount() { sb = jmnt->mnt_sb; }

    // A negative or positive dentry of `name` in the directory at `dir` (referenced).
    dentry* child(dentry* dir, const std::string& name)
    {
        inode_lock(dir->d_inode);
        dentry* d = lookup_one_len(name.c_str(), dir, int(name.size()));
        inode_unlock(dir->d_inode);
        return d;
    }

    dentry* root() { return jmnt->mnt_root; }

    int create(dentry* dir, const std::string& name, u16 mode = S_IFREG | 0644)
    {
        dentry* d = child(dir, name);
        if (IS_ERR(d))
            return int(PTR_ERR(d));
        inode_lock(dir->d_inode);
        int err = vfs_create(dir->d_inode, d, mode, true);
        inode_unlock(dir->d_inode);
        dput(d);
        return err;
    }

    // write(2) at pos until all is written, then fsync(2) unless told not to.
    int write_at(dentry* dir, const std::string& name, s64 pos, const std::vector<u8>& data, bool sync = true)
    {
        dentry* d = child(dir, name);
        if (IS_ERR(d) || !d->d_inode)
            return -ENOENT;
        path p{jmnt, d};
        filp* f = dentry_open(&p, O_RDWR, current_cred());
        dput(d);
        if (IS_ERR(f))
            return int(PTR_ERR(f));
        // A short write goes on with the rest, as a program's write loop does, so that the
        // error that stopped it (ENOSPC on a full medium) is what the caller sees.
        int err = 0;
        for (size_t done = 0; done < data.size();) {
            ssize_t n = kernel_write(f, data.data() + done, data.size() - done, &pos);
            if (n <= 0) {
                err = n < 0 ? int(n) : -EIO;
                break;
            }
            done += size_t(n);
        }
        if (!err && sync && f->f_op->fsync)
            err = f->f_op->fsync(f, 0, -1, 0);
        fput(f);
        settle_mounts();
        return err;
    }

    // An attribute change of the entry, as truncate(2) or chmod(2) makes it.
    int change(dentry* dir, const std::string& name, const iattr& a)
    {
        dentry* d = child(dir, name);
        if (IS_ERR(d))
            return int(PTR_ERR(d));
        if (!d->d_inode) {
            dput(d);
            return -ENOENT;
        }
        iattr copy = a;
        inode_lock(d->d_inode);
        int err = notify_change(d, &copy, nullptr);
        inode_unlock(d->d_inode);
        dput(d);
        return err;
    }

    int truncate(dentry* dir, const std::string& name, s64 size)
    {
        iattr a{};
        a.ia_valid = ATTR_SIZE;
        a.ia_size = size;
        return change(dir, name, a);
    }

    // fsync(2) of the entry (a directory too).
    int sync(dentry* dir, const std::string& name)
    {
        dentry* d = name.empty() ? dget(dir) : child(dir, name);
        if (IS_ERR(d))
            return int(PTR_ERR(d));
        if (!d->d_inode) {
            dput(d);
            return -ENOENT;
        }
        path p{jmnt, d};
        filp* f = dentry_open(&p, O_RDONLY, current_cred());
        dput(d);
        if (IS_ERR(f))
            return int(PTR_ERR(f));
        int err = f->f_op->fsync ? f->f_op->fsync(f, 0, -1, 0) : 0;
        fput(f);
        settle_mounts();
        return err;
    }

    int unlink(dentry* dir, const std::string& name)
    {
        dentry* d = child(dir, name);
        if (IS_ERR(d))
            return int(PTR_ERR(d));
        inode_lock(dir->d_inode);
        int err = d->d_inode ? vfs_unlink(dir->d_inode, d, nullptr) : -ENOENT;
        inode_unlock(dir->d_inode);
        dput(d);
        return err;
    }

    // rename(2) within one directory.
    int rename(dentry* dir, const std::string& from, const std::string& to)
    {
        dentry* a = child(dir, from);
        if (IS_ERR(a))
            return int(PTR_ERR(a));
        dentry* b = child(dir, to);
        if (IS_ERR(b)) {
            dput(a);
            return int(PTR_ERR(b));
        }
        (void)lock_rename(dir, dir);
        int err = a->d_inode ? vfs_rename(dir->d_inode, a, dir->d_inode, b, nullptr, 0) : -ENOENT;
        unlock_rename(dir, dir);
        dput(a);
        dput(b);
        return err;
    }

    void remount_read_only()
    {
        kmount_drop();
        // The written superblock is gone with its device reference: what follows is a new scan.
        ASSERT_EQ(flash.mtd.use_count, 0);
        ASSERT_EQ(mount(), 0) << klog;
    }
};

}  // namespace varnu::jffs2_test
