// A tree to walk: a ramfs instance that is the current task's root and working directory, with
// directories, files and symbolic links of every kind the walk treats differently, and a
// directory nobody but root may search. Cases resolve names with the real walk and compare the
// result with the entry reached component by component through the cache.
//
//   /d/f  /d/sub/  /locked/x (0700)  /tmp/ (01777)
//   abs -> /d   rel -> d/sub   fl -> d/f   loop -> loop   dangling -> nowhere   up -> ..
//   slash -> /   a1 -> a2/f   a2 -> a3/.   a3 -> d
//   c0 -> c1 -> ... -> c39 -> d (40 links)   e0 -> ... -> e40 -> d (41 links)
#pragma once

#include <string>
#include <vector>

#include "../ramfs/rooted_fixture.h"

#include <host_cred.h>
#include <host_hooks.h>
#include <varnu/fdtable.h>
#include <varnu/ramfs.h>
#include <varnu/file.h>
#include <varnu/fs_struct.h>
#include <varnu/namei.h>
#include <varnu/sched.h>
#include <varnu/task_work.h>
#include <uapi/varnu/fcntl.h>

#include "../../../fs/mount.h"
#include "../../../fs/super_internal.h"

namespace varnu::walk_test {

struct walk_fixture : ramfs_test::rooted_fixture {
    void SetUp() override
    {
        rooted_fixture::SetUp();
        if (HasFatalFailure())
            return;
        build_tree();
    }

    void build_tree()
    {
        ASSERT_EQ(mkdir(root, "d"), 0);
        dentry* d = child(root, "d");
        ASSERT_EQ(create(d, "f"), 0);
        ASSERT_EQ(mkdir(d, "sub"), 0);
        dput(d);
        ASSERT_EQ(mkdir(root, "locked", 0700), 0);
        dentry* locked = child(root, "locked");
        ASSERT_EQ(create(locked, "x"), 0);
        dput(locked);
        ASSERT_EQ(mkdir(root, "tmp", 01777), 0);
        const char* links[][2] = {{"abs", "/d"},      {"rel", "d/sub"},      {"fl", "d/f"},
                                  {"loop", "loop"},   {"dangling", "nowhere"}, {"up", ".."},
                                  {"slash", "/"},     {"a1", "a2/f"},        {"a2", "a3/."},
                                  {"a3", "d"}};
        for (auto& l : links)
            ASSERT_EQ(symlink(root, l[0], l[1]), 0) << l[0];
        chain("c", 40);
        chain("e", 41);
    }

    // prefix0 -> prefix1 -> ... -> prefix{n-1} -> d: n links to follow.
    void chain(const char* prefix, int n)
    {
        for (int i = 0; i < n; i++) {
            std::string name = prefix + std::to_string(i);
            std::string target = i + 1 < n ? prefix + std::to_string(i + 1) : "d";
            ASSERT_EQ(symlink(root, name.c_str(), target.c_str()), 0);
        }
    }

    // The entry at a slash-separated name below the root, found through the cache only (no
    // links followed), referenced; the root for "".
    dentry* entry(const std::string& name)
    {
        dentry* d = dget(root);
        size_t start = 0;
        while (start < name.size()) {
            size_t end = name.find('/', start);
            if (end == std::string::npos)
                end = name.size();
            std::string part = name.substr(start, end - start);
            dentry* next = child(d, part.c_str());
            dput(d);
            d = next;
            start = end + 1;
        }
        return d;
    }

    // Installs an open file of the entry at the lowest free descriptor.
    int open_fd(const std::string& name, int flags = O_RDONLY)
    {
        dentry* d = entry(name);
        path p = {mnt, d};
        filp* f = dentry_open(&p, flags, current_cred());
        dput(d);
        EXPECT_FALSE(IS_ERR(f)) << name;
        if (IS_ERR(f))
            return -1;
        int fd = get_unused_fd_flags(0);
        EXPECT_GE(fd, 0);
        fd_install(unsigned(fd), f);
        return fd;
    }

    // Runs fn with the file-system ids (and no capabilities when unprivileged).
    template <typename F>
    static void as_user(u32 uid, bool privileged, F&& fn)
    {
        host::cred_scope scope;
        scope.playing.fsuid = {uid};
        scope.playing.fsgid = {uid};
        scope.playing.uid = {uid};
        scope.playing.euid = {uid};
        if (!privileged)
            scope.unprivileged();
        fn();
    }
};

// Mounts attached into the fixture tree for one case, taken off again (and dropped) at its
// end: another ramfs instance, or a bind mount of a directory of the tree.
struct mounts_scope {
    std::vector<mount*> attached;

    // A fresh ramfs instance (not attached yet).
    static vfsmount* new_ramfs()
    {
        vfsmount* m = kern_mount(&ramfs_fs_type);
        EXPECT_FALSE(IS_ERR(m));
        return m;
    }

    // A mount of `root`'s file system showing only what lies under it.
    static vfsmount* bind_of(vfsmount* from, dentry* root)
    {
        mount* m = mount_clone(real_mount(from), root, 0);
        EXPECT_FALSE(IS_ERR(m));
        return &m->mnt;
    }

    // Attaches child on (parent, on) as a graft does; the tree keeps the child's reference.
    void attach(vfsmount* child, vfsmount* parent, dentry* on)
    {
        mount_tree_lock();
        mountpoint* mp = mountpoint_get(on);
        ASSERT_FALSE(IS_ERR(mp));
        mount_hash_lock();
        mount_attach(real_mount(child), real_mount(parent), mp);
        mountpoint_put(mp, nullptr);
        mount_hash_unlock();
        mount_tree_unlock();
        attached.push_back(real_mount(child));
    }

    ~mounts_scope()
    {
        for (auto it = attached.rbegin(); it != attached.rend(); ++it) {
            mount* m = *it;
            mount_tree_lock();
            mount_hash_lock();
            mount* parent = m->mnt_parent;
            mount_detach_and_put(m);
            parent->mnt_count--;
            mount_hash_unlock();
            mount_tree_unlock();
            if (m->mnt_ns == MNT_NS_INTERNAL)
                kern_unmount(&m->mnt);
            else
                mntput(&m->mnt);
        }
        flush_deferred_mount_cleanups();
    }
};

// Sets a sysctl for the scope of one case.
struct setting {
    int* knob;
    int saved;
    setting(int* k, int value) : knob(k), saved(*k) { *k = value; }
    ~setting() { *knob = saved; }
};

}  // namespace varnu::walk_test
