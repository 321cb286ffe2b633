// Names on the running e500: a ramfs instance mounted internally takes a directory, a file
// and a link, finds them by name, renames the file into the directory, removes everything
// again and unmounts.
#include <uapi/varnu/stat.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/ramfs.h>
#include <varnu/string.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

// The named child of dir, referenced (negative when absent), or null on an error.
dentry* child(dentry* dir, const char* name)
{
    inode_lock(dir->d_inode);
    dentry* d = lookup_one_len(name, dir, int(strlen(name)));
    inode_unlock(dir->d_inode);
    return IS_ERR(d) ? nullptr : d;
}

template <typename Op>
int at(dentry* dir, const char* name, Op op)
{
    inode_lock(dir->d_inode);
    dentry* d = lookup_one_len(name, dir, int(strlen(name)));
    int err = IS_ERR(d) ? int(PTR_ERR(d)) : op(dir->d_inode, d);
    if (!IS_ERR(d))
        dput(d);
    inode_unlock(dir->d_inode);
    return err;
}

bool names(dentry* dir, const char* name, inode* expected)
{
    dentry* d = child(dir, name);
    if (!d)
        return false;
    bool ok = d->d_inode == expected;
    dput(d);
    return ok;
}

void create_lookup_rename_unlink_round()
{
    mount_public* mnt = kern_mount(&ramfs_fs_type);
    if (!KTEST_EXPECT(!IS_ERR(mnt)))
        return;
    dentry* root = mnt->mnt_root;
    KTEST_EXPECT(at(root, "dir", [](inode* i, dentry* d) { return vfs_mkdir(i, d, 0755); }) == 0);
    KTEST_EXPECT(at(root, "file", [](inode* i, dentry* d) { return vfs_create(i, d, 0644, true); }) == 0);
    KTEST_EXPECT(at(root, "link", [](inode* i, dentry* d) { return vfs_symlink(i, d, "dir/file"); }) == 0);
    KTEST_EXPECT(root->d_inode->i_nlink == 3);

    dentry* dir = child(root, "dir");
    dentry* file = child(root, "file");
    if (KTEST_EXPECT(dir && file && dir->d_inode && file->d_inode)) {
        inode* f = file->d_inode;
        KTEST_EXPECT(S_ISREG(f->i_mode) && S_ISDIR(dir->d_inode->i_mode));

        // dir lies under root: it is the trap a rename may not move or replace.
        dentry* trap = lock_rename(dir, root);
        KTEST_EXPECT(trap == dir);
        dentry* target = lookup_one_len("moved", dir, 5);
        KTEST_EXPECT(!IS_ERR(target) && !target->d_inode);
        if (!IS_ERR(target)) {
            KTEST_EXPECT(vfs_rename(root->d_inode, file, dir->d_inode, target, nullptr, 0) == 0);
            dput(target);
        }
        unlock_rename(dir, root);
        KTEST_EXPECT(names(dir, "moved", f));
        KTEST_EXPECT(names(root, "file", nullptr));
        KTEST_EXPECT(file->d_parent == dir);

        KTEST_EXPECT(at(dir, "moved", [](inode* i, dentry* d) { return vfs_unlink(i, d, nullptr); }) == 0);
        KTEST_EXPECT(names(dir, "moved", nullptr));
        KTEST_EXPECT(at(root, "dir", [](inode* i, dentry* d) { return vfs_rmdir(i, d); }) == 0);
        KTEST_EXPECT(root->d_inode->i_nlink == 2);
    }
    if (file)
        dput(file);
    if (dir)
        dput(dir);

    dentry* link = child(root, "link");
    delayed_release done = {};
    const char* body = link ? vfs_get_link(link, &done) : nullptr;
    KTEST_EXPECT(body && !IS_ERR(body) && strcmp(body, "dir/file") == 0);
    do_delayed_release(&done);
    if (link)
        dput(link);
    kern_unmount(mnt);
}

}  // namespace

extern const test_case ramfs_cases[] = {
    {"ramfs: create, lookup, rename, unlink and unmount", create_lookup_rename_unlink_round},
};
extern const unsigned ramfs_case_count = ARRAY_SIZE(ramfs_cases);

}  // namespace varnu::ktest
