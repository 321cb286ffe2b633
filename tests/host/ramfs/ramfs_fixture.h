// A ramfs instance mounted internally for each case, with helpers that run the directory
// operations as the system calls do (directory locked, the last component looked up), and a
// listing of the whole tree that shows the dentry cache, the link counts and the directory
// contents at once. Every case must give back all it allocated by the unmount.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_hooks.h>

#include <algorithm>
#include <string>
#include <vector>

#include <uapi/varnu/stat.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/fs_struct.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/ramfs.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

namespace varnu::ramfs_test {

struct ramfs_fixture : ::testing::Test {
    // What each case mounts: ramfs unless a derived fixture names another type.
    fs_type* mounted_type = &ramfs_fs_type;
    vfsmount* mnt = nullptr;
    dentry* root = nullptr;
    long allocs_at_start = 0;

    void SetUp() override
    {
        ASSERT_EQ(dcache_init(8), 0);
        ASSERT_EQ(namei_init(), 0);
        ASSERT_EQ(mnt_init_cache(), 0);
        ASSERT_EQ(fs_info_init(), 0);
        radix_tree_cache_init();
        workqueue_host_setup();
        if (!inode_cachep)
            inode_cache_init();
        wait_bit_init();
        settle();
        allocs_at_start = host::alloc_live;
        mnt = kern_mount(mounted_type);
        ASSERT_FALSE(IS_ERR(mnt));
        root = mnt->mnt_root;
    }

    // The deferred frees of unmounting: grace periods and queued work.
    static void settle()
    {
        for (int i = 0; i < 3; i++) {
            rcu_barrier();
            workqueue_host_run_pending();
        }
    }

    void TearDown() override
    {
        if (mnt && !IS_ERR(mnt))
            kern_unmount(mnt);
        settle();
        EXPECT_EQ(host::alloc_live, allocs_at_start) << "the unmount left memory behind";
    }

    // The dentry of `name` under dir (negative when absent), referenced.
    static dentry* child(dentry* dir, const char* name)
    {
        inode_lock(dir->d_inode);
        dentry* d = lookup_one_len(name, dir, int(strlen(name)));
        inode_unlock(dir->d_inode);
        EXPECT_FALSE(IS_ERR(d)) << name;
        return d;
    }

    // Runs op(dir inode, dentry) under the directory's lock on the named child.
    template <typename Op>
    static int at(dentry* dir, const char* name, Op op)
    {
        inode_lock(dir->d_inode);
        dentry* d = lookup_one_len(name, dir, int(strlen(name)));
        int err = IS_ERR(d) ? int(PTR_ERR(d)) : op(dir->d_inode, d);
        if (!IS_ERR(d))
            dput(d);
        inode_unlock(dir->d_inode);
        return err;
    }

    static int mkdir(dentry* dir, const char* name, u16 mode = 0755)
    {
        return at(dir, name, [&](inode* i, dentry* d) { return vfs_mkdir(i, d, mode); });
    }
    static int create(dentry* dir, const char* name, u16 mode = 0644)
    {
        return at(dir, name, [&](inode* i, dentry* d) { return vfs_create(i, d, mode, true); });
    }
    static int symlink(dentry* dir, const char* name, const char* target)
    {
        return at(dir, name, [&](inode* i, dentry* d) { return vfs_symlink(i, d, target); });
    }
    static int unlink(dentry* dir, const char* name)
    {
        return at(dir, name, [&](inode* i, dentry* d) { return vfs_unlink(i, d, nullptr); });
    }
    static int rmdir(dentry* dir, const char* name)
    {
        return at(dir, name, [&](inode* i, dentry* d) { return vfs_rmdir(i, d); });
    }
    static int link(dentry* old_dir, const char* old_name, dentry* dir, const char* name)
    {
        dentry* old = child(old_dir, old_name);
        int err = at(dir, name, [&](inode* i, dentry* d) { return vfs_link(old, i, d, nullptr); });
        dput(old);
        return err;
    }
    // As the rename call: both directories locked in rename order, then both names.
    static int rename(dentry* old_dir, const char* old_name, dentry* new_dir,
                      const char* new_name, unsigned flags = 0)
    {
        dentry* trap = lock_rename(new_dir, old_dir);
        dentry* old = lookup_one_len(old_name, old_dir, int(strlen(old_name)));
        dentry* neu = lookup_one_len(new_name, new_dir, int(strlen(new_name)));
        int err;
        if (IS_ERR(old) || IS_ERR(neu))
            err = -EIO;
        else if (d_is_negative(old))
            err = -ENOENT;
        else if ((flags & RENAME_NOREPLACE) && !d_is_negative(neu))
            err = -EEXIST;
        else if ((flags & RENAME_EXCHANGE) && d_is_negative(neu))
            err = -ENOENT;
        else if (old == trap)
            err = -EINVAL;
        else if (neu == trap)
            err = -ENOTEMPTY;
        else
            err = vfs_rename(old_dir->d_inode, old, new_dir->d_inode, neu, nullptr, flags);
        if (!IS_ERR(neu))
            dput(neu);
        if (!IS_ERR(old))
            dput(old);
        unlock_rename(new_dir, old_dir);
        return err;
    }

    // A link's body as its inode's get_link gives it.
    static std::string link_text(dentry* d)
    {
        delayed_release done = {};
        const char* text = d->d_inode->i_op->get_link(d, d->d_inode, &done);
        EXPECT_FALSE(IS_ERR(text));
        std::string s = IS_ERR(text) ? std::string("(error)") : std::string(text);
        do_delayed_release(&done);
        return s;
    }

    // The tree under d as the cache holds it: hashed positive children in name order, each
    // with its type and link count; directories list their contents in braces. Every entry's
    // parent pointer must lead back to the directory it is listed under.
    static std::string listing(dentry* d)
    {
        std::vector<std::string> parts;
        for (list_head* p = d->d_children.next; p != &d->d_children; p = p->next) {
            dentry* c = container_of(p, &dentry::d_sibling);
            if (c->d_flags & DENTRY_CURSOR || !c->d_inode || d_unhashed(c))
                continue;
            EXPECT_EQ(c->d_parent, d) << c->d_name.name;
            inode* in = c->d_inode;
            std::string s = std::string(c->d_name.name) + "[" + std::to_string(in->i_nlink) + "]";
            if (S_ISDIR(in->i_mode))
                s += "{" + listing(c) + "}";
            else if (S_ISLNK(in->i_mode))
                s += "->" + link_text(c);
            parts.push_back(s);
        }
        std::sort(parts.begin(), parts.end());
        std::string out;
        for (const std::string& s : parts)
            out += (out.empty() ? "" : " ") + s;
        return out;
    }
    std::string tree() { return "[" + std::to_string(root->d_inode->i_nlink) + "]" + listing(root); }

    // The inode a name leads to now (null when absent).
    static inode* inode_of(dentry* dir, const char* name)
    {
        dentry* d = child(dir, name);
        inode* in = d->d_inode;
        dput(d);
        return in;
    }
};

}  // namespace varnu::ramfs_test
