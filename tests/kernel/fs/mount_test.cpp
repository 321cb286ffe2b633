// Names and mounts on the running board: the first process's root is the "rootfs" instance
// mounted at start-up; a rename there replaces an existing name, a directory with a name in it
// refuses removal, and a ramfs mounted on one of its directories is walked through and
// unmounted again.
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <uapi/varnu/fcntl.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

// Makes a directory (or, with mode S_IFREG bits, a regular file) by absolute name.
int make(const char* name, u16 mode)
{
    path parent;
    dentry* d = kern_path_create(AT_FDCWD, name, &parent, S_ISDIR(mode) ? WALK_DIRECTORY : 0);
    if (IS_ERR(d))
        return PTR_ERR(d);
    inode* dir = parent.dentry->d_inode;
    int err = S_ISDIR(mode) ? vfs_mkdir(dir, d, mode & 07777) : vfs_create(dir, d, mode, true);
    done_path_create(&parent, d);
    return err;
}

// 0 and the inode's link count when the name resolves, else the walk's error.
int find(const char* name, unsigned* nlink)
{
    path p;
    int err = kern_path(name, 0, &p);
    if (err)
        return err;
    if (nlink)
        *nlink = p.dentry->d_inode->i_nlink;
    path_put(&p);
    return 0;
}

// Removes a name (a directory with rmdir) by parent directory and component.
int remove(const char* dir_name, const char* last, bool is_dir)
{
    path dir;
    int err = kern_path(dir_name, WALK_DIRECTORY, &dir);
    if (err)
        return err;
    inode* di = dir.dentry->d_inode;
    inode_lock(di);
    dentry* d = lookup_one_len(last, dir.dentry, strlen(last));
    if (IS_ERR(d)) {
        err = PTR_ERR(d);
    } else {
        err = !d->d_inode ? -ENOENT : is_dir ? vfs_rmdir(di, d) : vfs_unlink(di, d, nullptr);
        dput(d);
    }
    inode_unlock(di);
    path_put(&dir);
    return err;
}

// Renames within one directory.
int rename_in(const char* dir_name, const char* from, const char* to)
{
    path dir;
    int err = kern_path(dir_name, WALK_DIRECTORY, &dir);
    if (err)
        return err;
    dentry* trap = lock_rename(dir.dentry, dir.dentry);
    (void)trap;
    dentry* old_d = lookup_one_len(from, dir.dentry, strlen(from));
    dentry* new_d = IS_ERR(old_d) ? old_d : lookup_one_len(to, dir.dentry, strlen(to));
    if (IS_ERR(old_d)) {
        err = PTR_ERR(old_d);
    } else if (IS_ERR(new_d)) {
        err = PTR_ERR(new_d);
        dput(old_d);
    } else {
        err = !old_d->d_inode ? -ENOENT
                              : vfs_rename(dir.dentry->d_inode, old_d, dir.dentry->d_inode, new_d,
                                           nullptr, 0);
        dput(new_d);
        dput(old_d);
    }
    unlock_rename(dir.dentry, dir.dentry);
    path_put(&dir);
    return err;
}

// A rename over an existing name drops the replaced file; the cache and the link counts follow
// every step.
void names_round()
{
    unsigned nlink = 0;
    KTEST_EXPECT(make("/ktn", S_IFDIR | 0755) == 0);
    KTEST_EXPECT(make("/ktn", S_IFDIR | 0755) == -EEXIST);
    KTEST_EXPECT(make("/ktn/a", S_IFREG | 0644) == 0);
    KTEST_EXPECT(make("/ktn/b", S_IFREG | 0644) == 0);
    KTEST_EXPECT(find("/ktn/a", &nlink) == 0 && nlink == 1);
    KTEST_EXPECT(find("/ktn/a/", nullptr) == -ENOTDIR);
    KTEST_EXPECT(find("/ktn/none", nullptr) == -ENOENT);
    path replaced;
    bool held = KTEST_EXPECT(kern_path("/ktn/b", 0, &replaced) == 0);
    KTEST_EXPECT(rename_in("/ktn", "a", "b") == 0);
    if (held) {
        // The file that was "b" has no name left but lives while the path holds it.
        KTEST_EXPECT(replaced.dentry->d_inode && replaced.dentry->d_inode->i_nlink == 0);
        path_put(&replaced);
    }
    KTEST_EXPECT(find("/ktn/a", nullptr) == -ENOENT);
    KTEST_EXPECT(find("/ktn/b", &nlink) == 0 && nlink == 1);
    KTEST_EXPECT(remove("/", "ktn", true) == -ENOTEMPTY);
    KTEST_EXPECT(remove("/ktn", "b", false) == 0);
    KTEST_EXPECT(find("/ktn/b", nullptr) == -ENOENT);
    KTEST_EXPECT(find("/ktn", &nlink) == 0 && nlink == 2);
    KTEST_EXPECT(remove("/", "ktn", true) == 0);
    KTEST_EXPECT(find("/ktn", nullptr) == -ENOENT);
}

// A ramfs mounted on a directory hides what is below it; names made through the mount live
// in the new instance and go with it when it is unmounted.
void mount_round()
{
    path root;
    if (!KTEST_EXPECT(kern_path("/", WALK_DIRECTORY, &root) == 0))
        return;
    KTEST_EXPECT(strcmp(root.mnt->mnt_sb->s_type->name, "rootfs") == 0);
    path_put(&root);
    KTEST_EXPECT(make("/ktm", S_IFDIR | 0755) == 0);
    KTEST_EXPECT(make("/ktm/under", S_IFREG | 0644) == 0);
    path dir;
    KTEST_EXPECT(kern_path("/ktm", WALK_DIRECTORY, &dir) == 0);
    KTEST_EXPECT(mount_from_user_strings("none", &dir, "ramfs", 0, nullptr) == 0);
    path_put(&dir);
    KTEST_EXPECT(find("/ktm/under", nullptr) == -ENOENT);
    KTEST_EXPECT(make("/ktm/over", S_IFREG | 0644) == 0);
    path top;
    KTEST_EXPECT(kern_path("/ktm/over", 0, &top) == 0);
    KTEST_EXPECT(strcmp(top.mnt->mnt_sb->s_type->name, "ramfs") == 0);
    path_put(&top);
    path mp;
    KTEST_EXPECT(kern_path("/ktm", WALK_DIRECTORY, &mp) == 0);
    KTEST_EXPECT(mount_umount_path(&mp, 0) == 0);
    KTEST_EXPECT(find("/ktm/over", nullptr) == -ENOENT);
    KTEST_EXPECT(find("/ktm/under", nullptr) == 0);
    KTEST_EXPECT(remove("/ktm", "under", false) == 0);
    KTEST_EXPECT(remove("/", "ktm", true) == 0);
}

}  // namespace

extern const test_case mount_cases[] = {
    {"rootfs: rename over a name, removal of a full directory", names_round},
    {"rootfs: a ramfs mounted on a directory, walked and unmounted", mount_round},
};
extern const unsigned mount_case_count = ARRAY_SIZE(mount_cases);

}  // namespace varnu::ktest
