// A small mount namespace built by hand for the namespace, listing and mount-call tests:
// hand-made superblocks of one test type with directories made as a memory-backed file
// system makes them, mount records linked into a namespace of the current task, and a root
// directory for the current task. Every case gives back what it made; the fixture checks it.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_cred.h>
#include <host_hooks.h>

#include <memory>
#include <string>
#include <vector>

#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_struct.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/list_lru.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/nsproxy.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>
#include <varnu/task_work.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "../../../fs/mount.h"
#include "../../../fs/super_internal.h"

namespace varnu::mntns_test {

inline constexpr u32 dev(u32 major, u32 minor) { return (major << 20) | minor; }

// One hand-made superblock with its root directory.
struct TestSb {
    superblock sb{};
    u32 next_ino = 100;

    TestSb(fs_type* type, u32 s_dev)
    {
        sb.s_type = type;
        sb.s_user_ns = &init_user_ns;
        sb.s_op = &empty_super_operations;
        sb.s_dev = s_dev;
        sb.s_time_max = 0x7fffffffffffffffll;
        list_init(&sb.s_list);
        list_init(&sb.s_mounts);
        list_init(&sb.s_inodes);
        list_init(&sb.s_inodes_wb);
        hlist_init(&sb.s_roots);
        init_rwsem(&sb.s_umount);
        atomic_set(&sb.s_active, 1);
        EXPECT_EQ(list_lru_init(&sb.s_dentry_lru), 0);
        EXPECT_EQ(list_lru_init(&sb.s_inode_lru), 0);
        inode* in = new_inode(&sb);
        in->i_ino = 1;
        in->i_mode = S_IFDIR | 0755;
        in->i_op = &simple_dir_inode_operations;
        in->i_fop = &simple_dir_operations;
        set_nlink(in, 2);
        sb.s_root = d_make_root(in);
    }
    // A directory that stays in the cache (the entry keeps its pinning reference).
    dentry* mkdir(dentry* dir, const char* name)
    {
        dentry* d = d_alloc_name(dir, name);
        inode* in = new_inode(&sb);
        in->i_ino = next_ino++;
        in->i_mode = S_IFDIR | 0755;
        in->i_op = &simple_dir_inode_operations;
        in->i_fop = &simple_dir_operations;
        set_nlink(in, 2);
        inc_nlink(dir->d_inode);
        d_add(d, in);
        return d;
    }
    ~TestSb()
    {
        dentry* root = sb.s_root;
        sb.s_root = nullptr;
        d_genocide(root);
        shrink_dcache_parent(root);
        dput(root);
        evict_inodes(&sb);
        EXPECT_TRUE(list_empty(&sb.s_inodes)) << "inodes still referenced";
        list_lru_destroy(&sb.s_dentry_lru);
        list_lru_destroy(&sb.s_inode_lru);
    }
};

// Every deferred release, then every deferred free.
inline void settle()
{
    for (int i = 0; i < 3; i++) {
        task_work_run_all();
        flush_delayed_fput();
        rcu_barrier();
        workqueue_host_run_pending();
    }
}

struct MountNsFixture : ::testing::Test {
    fs_type type{};
    std::vector<std::unique_ptr<TestSb>> sbs;
    std::vector<mount*> mounts;
    mount_namespace* ns = nullptr;
    mount_namespace* saved_ns = nullptr;
    task_fs_info fs{};
    task_fs_info* saved_fs = nullptr;
    host::cred_scope creds;
    long allocs = 0;
    int inums = 0;
    static inline hlist_head hash_buckets[64];
    static inline hlist_head mp_buckets[64];
    // Set when the tree was grown by the mount-tree operations: teardown unmounts it whole.
    bool collect_tree = false;

    void SetUp() override
    {
        workqueue_host_setup();
        wait_bit_init();
        radix_tree_cache_init();
        if (!inode_cachep)
            inode_cache_init();
        ASSERT_EQ(dcache_init(8), 0);
        ASSERT_EQ(mnt_init_cache(), 0);
        ASSERT_EQ(namei_init(), 0);
        // Small hash tables of the test's own, as the mount start-up would size them.
        if (!mount_hash_table) {
            mount_hash_table = hash_buckets;
            mount_hash_shift = 6;
            mount_hash_mask = 63;
            mountpoint_hash_table = mp_buckets;
            mountpoint_hash_shift = 6;
            mountpoint_hash_mask = 63;
        }
        settle();
        allocs = host::alloc_live;
        inums = host::nsfs_inums_live();
        type.name = "testfs";
        ns = alloc_mount_namespace(&init_user_ns, mount_ns_anon::no);
        ASSERT_FALSE(IS_ERR(ns));
        saved_ns = current->nsproxy->mnt_ns;
        current->nsproxy->mnt_ns = ns;
        saved_fs = current->fs;
        fs.users = 1;
        fs.umask = 022;
        current->fs = &fs;
    }
    void TearDown() override
    {
        current->fs = saved_fs;
        current->nsproxy->mnt_ns = saved_ns;
        path_put(&fs.root);
        path_put(&fs.pwd);
        // Taken apart by hand, children first, as the tree operations would unmount them.
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
            mount* m = *it;
            list_unlink_init(&m->mnt_list);
            m->mnt_ns = nullptr;
            if (mnt_has_parent(m))
                dput(m->mnt_mountpoint);
            m->mnt_parent = m;
            m->mnt_mountpoint = m->mnt.mnt_root;
            mntput(&m->mnt);
        }
        mounts.clear();
        if (collect_tree && ns->root)
            mount_drop_collected(ns->root);
        ns->root = nullptr;
        put_mount_namespace(ns);
        // Final releases run from a worker, and free after a grace period.
        flush_deferred_mount_cleanups();
        settle();
        flush_deferred_mount_cleanups();
        sbs.clear();
        settle();
        EXPECT_EQ(host::nsfs_inums_live(), inums);
        EXPECT_EQ(host::alloc_live, allocs);
    }

    TestSb* new_sb(u32 s_dev, fs_type* of = nullptr)
    {
        sbs.push_back(std::make_unique<TestSb>(of ? of : &type, s_dev));
        return sbs.back().get();
    }
    // A mount of `sb` at `root` on `where` of `parent` (none: the namespace root), in the
    // namespace's list at its end.
    mount* add_mount(TestSb* s, dentry* root, const char* source, u32 flags,
                     mount* parent = nullptr, dentry* where = nullptr)
    {
        mount* m = alloc_mount_record(source);
        EXPECT_NE(m, nullptr);
        atomic_inc(&s->sb.s_active);
        m->mnt.mnt_sb = &s->sb;
        m->mnt.mnt_root = dget(root);
        m->mnt.mnt_flags = flags;
        m->mnt_parent = parent ? parent : m;
        m->mnt_mountpoint = parent ? dget(where) : m->mnt.mnt_root;
        m->mnt_ns = ns;
        list_push_back(&m->mnt_list, &ns->list);
        ns->mounts++;
        if (!parent)
            ns->root = m;
        if (!collect_tree)
            mounts.push_back(m);
        return m;
    }
    // The current task's root and working directory.
    void chroot(mount* m, dentry* d)
    {
        path p = {&m->mnt, d};
        set_task_fs_root(&fs, &p);
        set_task_fs_pwd(&fs, &p);
    }
};

// A seq_file output buffer of a given size.
struct SeqBuf {
    std::vector<char> storage;
    seq_file m{};
    explicit SeqBuf(size_t size = 4096) : storage(size)
    {
        m.buf = storage.data();
        m.size = size;
    }
    std::string text() const { return std::string(m.buf, m.count); }
    void clear() { m.count = 0; }
};

}  // namespace varnu::mntns_test
