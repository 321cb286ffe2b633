// A small mount world for the mount-tree tests: one superblock with hand-made inodes holding
// a few directories, real mount records made and attached by the mount code, and mount
// namespaces of the test's own. The caller's namespace is the first one. Each case gives back
// everything: the fixture unmounts what is left, runs the deferred releases and checks that
// nothing stays allocated.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_console.h>
#include <host_hooks.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_struct.h>
#include <varnu/inode.h>
#include <varnu/list_lru.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/nsproxy.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>
#include <varnu/wait_bit.h>

#include "../../../fs/mount.h"
#include "../../../fs/super_internal.h"

namespace varnu::mount_test {

inode* alloc_fixture_inode(superblock* sb);
inline const super_operations fixture_sb_ops = {
    .alloc_inode = alloc_fixture_inode,
    .free_inode = [](inode*) {},
    .drop_inode = [](inode*) { return 0; },
};

// Symbolic links need a body operation to be seen as links.
inline const inode_operations fixture_link_ops = {
    .get_link = [](dentry*, inode*, delayed_release*) -> const char* { return "a"; },
};

struct mount_fixture : ::testing::Test {
    fs_type type{};
    superblock sb{};
    superblock sb2{};  // a second file system: "2:" and "2:x"
    std::deque<inode> inodes;  // stable addresses
    std::deque<mount_namespace> namespaces;
    std::map<std::string, dentry*> names;  // "a", "a/x", ... of the superblock
    nsproxy proxy{};
    nsproxy* saved_proxy = nullptr;
    unsigned saved_mount_max = 0;
    long allocs_at_start = 0;
    std::string log;
    std::optional<host::console_capture> capture;

    static inline hlist_head hash_buckets[64];
    static inline hlist_head mp_buckets[64];

    void SetUp() override
    {
        ASSERT_EQ(dcache_init(8), 0);
        ASSERT_EQ(namei_init(), 0);
        ASSERT_EQ(mnt_init_cache(), 0);
        if (!mount_hash_table) {
            mount_hash_table = hash_buckets;
            mount_hash_shift = 6;
            mount_hash_mask = 63;
            mountpoint_hash_table = mp_buckets;
            mountpoint_hash_shift = 6;
            mountpoint_hash_mask = 63;
        }
        rcu_barrier();
        allocs_at_start = host::alloc_live;
        saved_mount_max = sysctl_mount_max;
        type.name = "testfs";
        init_sb(&sb);
        init_sb(&sb2);
        names[""] = sb.s_root;
        for (const char* dir : {"a", "b", "m", "n", "a/x", "a/y", "a/x/deep", "m/x", "n/x"})
            add(dir, S_IFDIR | 0755);
        add("f", S_IFREG | 0644);
        add("l", S_IFLNK | 0777);
        names["2:"] = sb2.s_root;
        add("2:x", S_IFDIR | 0755);
        saved_proxy = current->nsproxy;
        proxy = *saved_proxy;
        proxy.mnt_ns = nullptr;
        current->nsproxy = &proxy;
        capture.emplace(&log);
    }

    void TearDown() override
    {
        capture.reset();
        for (mount_namespace& ns : namespaces) {
            if (ns.root)
                mount_drop_collected(ns.root);
        }
        flush_deferred_mount_cleanups();
        rcu_barrier();
        flush_deferred_mount_cleanups();
        current->nsproxy = saved_proxy;
        sysctl_mount_max = saved_mount_max;
        for (superblock* each : {&sb, &sb2}) {
            EXPECT_TRUE(list_empty(&each->s_mounts)) << "a mount of a superblock stayed";
            EXPECT_EQ(atomic_read(&each->s_active), 1);
        }
        for (auto& [name, d] : names)
            EXPECT_FALSE(d->d_flags & DENTRY_MOUNTED) << "\"" << name << "\" is still marked";
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (it->second != it->second->d_sb->s_root)
                dput(it->second);
        }
        fini_sb(&sb);
        fini_sb(&sb2);
        rcu_barrier();
        EXPECT_EQ(host::alloc_live, allocs_at_start) << "a case leaked or freed twice";
        for (hlist_head& b : hash_buckets)
            EXPECT_TRUE(hlist_is_empty(&b)) << "a mount stayed in the hash";
        for (hlist_head& b : mp_buckets)
            EXPECT_TRUE(hlist_is_empty(&b)) << "a mount point stayed in the hash";
    }

    void init_sb(superblock* s)
    {
        list_init(&s->s_list);
        list_init(&s->s_mounts);
        hlist_init(&s->s_roots);
        init_rwsem(&s->s_umount);
        atomic_set(&s->s_active, 1);
        s->s_type = &type;
        s->s_op = &fixture_sb_ops;
        s->s_flags = SB_ACTIVE;
        s->s_user_ns = &init_user_ns;
        s->s_fs_info = this;
        list_init(&s->s_inodes);
        list_init(&s->s_inodes_wb);
        strcpy(s->s_id, "testfs");
        wait_bit_init();
        ASSERT_EQ(list_lru_init(&s->s_dentry_lru), 0);
        ASSERT_EQ(list_lru_init(&s->s_inode_lru), 0);
        for (percpu_rwsem& level : s->s_writers.rw_sem)
            ASSERT_EQ(__percpu_init_rwsem(&level, "sb_writers", nullptr), 0);
        s->s_root = d_make_root(new_fixture_inode(S_IFDIR | 0755, s));
        ASSERT_NE(s->s_root, nullptr);
    }

    void fini_sb(superblock* s)
    {
        dentry* root = s->s_root;
        s->s_root = nullptr;
        dput(root);
        shrink_dcache_sb(s);
        list_lru_destroy(&s->s_dentry_lru);
        s->s_flags &= ~SB_ACTIVE;
        evict_inodes(s);
        list_lru_destroy(&s->s_inode_lru);
        for (percpu_rwsem& level : s->s_writers.rw_sem)
            percpu_free_rwsem(&level);
    }

    inode* new_fixture_inode(u16 mode, superblock* s = nullptr)
    {
        inode* i = new_inode(s ? s : &sb);
        EXPECT_NE(i, nullptr);
        i->i_mode = mode;
        i->i_ino = u32(inodes.size() + 1);
        return i;
    }

    // A positive child kept by the fixture's reference until the end.
    void add(const std::string& name, u16 mode)
    {
        bool second = name.rfind("2:", 0) == 0;
        std::string rel = second ? name.substr(2) : name;
        superblock* s = second ? &sb2 : &sb;
        size_t slash = rel.rfind('/');
        dentry* parent = slash == std::string::npos ? s->s_root
                                                    : names.at((second ? "2:" : "") + rel.substr(0, slash));
        std::string last = slash == std::string::npos ? rel : rel.substr(slash + 1);
        dentry* d = d_alloc_name(parent, last.c_str());
        ASSERT_NE(d, nullptr);
        inode* i = new_fixture_inode(mode, s);
        if (S_ISLNK(mode))
            i->i_op = &fixture_link_ops;
        d_add(d, i);
        names[name] = d;
    }

    dentry* at(const std::string& name) { return names.at(name); }

    // A namespace whose root mount shows the superblock's root; the first one is the caller's.
    mount* new_namespace(bool anonymous = false)
    {
        return adopt(detached(sb.s_root), anonymous);
    }

    // A namespace of the test's own around a detached mount as its root.
    mount* adopt(mount* m, bool anonymous = false)
    {
        mount_namespace& ns = namespaces.emplace_back();
        atomic_set(&ns.count, 1);
        list_init(&ns.list);
        init_waitqueue_head(&ns.poll);
        ns.user_ns = &init_user_ns;
        ns.seq = anonymous ? 0 : namespaces.size() + 1;
        m->mnt_ns = &ns;
        list_push_back(&m->mnt_list, &ns.list);
        ns.root = m;
        ns.mounts = 1;
        if (!proxy.mnt_ns)
            proxy.mnt_ns = &ns;
        return m;
    }

    // A new mount of the superblock showing `root`, attached nowhere (as a file system's
    // tree comes out of its mount context).
    mount* detached(dentry* root)
    {
        mount* m = alloc_mount_record("testdev");
        EXPECT_NE(m, nullptr);
        superblock* s = root->d_sb;
        atomic_inc(&s->s_active);
        m->mnt.mnt_sb = s;
        m->mnt.mnt_root = dget(root);
        m->mnt_mountpoint = m->mnt.mnt_root;
        m->mnt_parent = m;
        list_push_back(&m->mnt_sb_link, &s->s_mounts);
        return m;
    }

    // Mounts a new mount showing `root_name` on `where` of `parent`: the mount code's result.
    // The new mount is the one on top afterwards (or dropped on failure).
    int mount_on(mount* parent, const std::string& where, const std::string& root_name,
                 u32 flags = 0, mount** made = nullptr)
    {
        mount* m = detached(at(root_name));
        path p = {mntget(&parent->mnt), dget(at(where))};
        int err = mount_add(m, &p, flags);
        path_put(&p);
        if (err)
            mntput(&m->mnt);
        else if (made)
            *made = m;
        return err;
    }

    // A bind mount: a copy of (source, source_dir) on `where` of `parent`, as the mount
    // system call makes it.
    int bind(mount* source, const std::string& source_dir, mount* parent, const std::string& where,
             bool recursive = false, mount** made = nullptr)
    {
        path from = {&source->mnt, at(source_dir)};
        mount* copy = mount_loopback_copy(&from, recursive);
        if (IS_ERR(copy))
            return PTR_ERR(copy);
        path to = {mntget(&parent->mnt), dget(at(where))};
        mountpoint* mp = lock_mount_point(&to);
        int err;
        if (IS_ERR(mp)) {
            err = PTR_ERR(mp);
            mount_tree_lock();
            drop_tree(copy);
            mount_tree_unlock();
        } else {
            err = mount_graft(copy, real_mount(to.mnt), mp);
            if (err)
                drop_tree(copy);
            unlock_mount_point(mp);
        }
        path_put(&to);
        if (!err && made)
            *made = copy;
        return err;
    }

    // What the mount system calls do with a tree that did not attach (mount_tree_sem held).
    static void drop_tree(mount* m)
    {
        mount_hash_lock();
        mount_umount_tree(m, UMOUNT_TREE_SYNC);
        mount_hash_unlock();
    }

    // The propagation request of the mount system call on one mount.
    int set_propagation(mount* m, int type)
    {
        mount_tree_lock();
        int err = 0;
        if (type == PROPAGATION_SHARED)
            err = mount_assign_group_ids(m, false);
        if (!err) {
            mount_hash_lock();
            mount_change_propagation(m, type);
            mount_hash_unlock();
        }
        mount_tree_unlock();
        return err;
    }

    // Makes m a member of of's peer group, as a namespace copy leaves the copied roots.
    void join_peer_group(mount* m, mount* of)
    {
        ASSERT_TRUE(mount_is_shared(of));
        mount_tree_lock();
        mount_hash_lock();
        m->mnt_group_id = of->mnt_group_id;
        list_push_front(&m->mnt_peers, &of->mnt_peers);
        m->mnt.mnt_flags |= MFLAG_SHARED;
        mount_hash_unlock();
        mount_tree_unlock();
    }

    int umount(mount* m, int flags)
    {
        return mount_umount(m, flags);
    }

    // The mount sitting on `where` under `parent`, or null.
    mount* child_on(mount* parent, const std::string& where)
    {
        return mount_hash_find(&parent->mnt, at(where));
    }

    static std::vector<mount*> peers_of(mount* m)
    {
        std::vector<mount*> v;
        for (mount* p = next_peer(m); p != m; p = next_peer(p))
            v.push_back(p);
        return v;
    }
};

inline inode* alloc_fixture_inode(superblock* sb)
{
    inode& i = static_cast<mount_fixture*>(sb->s_fs_info)->inodes.emplace_back();
    inode_init_once(&i);
    return &i;
}

}  // namespace varnu::mount_test
