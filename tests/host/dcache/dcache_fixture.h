// A superblock with hand-made inodes for the dentry, mount and name tests: no file system
// behind it, only the fields the dentry cache and the mount code read. Every case must give
// back what it allocated; the fixture checks that after the grace period has run.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_console.h>

#include <deque>
#include <optional>
#include <string>

#include <varnu/dcache.h>
#include <varnu/inode.h>
#include <varnu/list_lru.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/rcupdate.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/task_fs_info.h>
#include <varnu/user_namespace.h>
#include <varnu/wait_bit.h>

#include "../../../fs/mount.h"

namespace varnu::dcache_test {

// The inodes of the test superblock are real inodes of the cache whose records the fixture's
// deque owns: the file system keeps them at their last reference (drop_inode), and what the
// cache frees goes back to nobody (free_inode), so that a case may still read a record after
// the cache let go of it.
inode* alloc_test_inode(superblock* sb);
inline const super_operations test_inode_ops = {
    .alloc_inode = alloc_test_inode,
    .free_inode = [](inode*) {},
    .drop_inode = [](inode*) { return 0; },
};

struct dcache_fixture : ::testing::Test {
    fs_type type{};
    superblock sb{};
    std::deque<inode> inodes;  // stable addresses
    std::deque<mount> mounts;  // records for path names, never attached to a real tree
    long allocs_at_start = 0;
    dentry_counters stat_at_start{};
    std::string log;
    std::optional<host::console_capture> capture;

    void SetUp() override
    {
        ASSERT_EQ(dcache_init(8), 0);
        ASSERT_EQ(namei_init(), 0);
        ASSERT_EQ(mnt_init_cache(), 0);
        ASSERT_EQ(fs_info_init(), 0);
        rcu_barrier();
        allocs_at_start = host::alloc_live;
        stat_at_start = dentry_stat;
        type.name = "testfs";
        list_init(&sb.s_list);
        list_init(&sb.s_mounts);
        hlist_init(&sb.s_roots);
        init_rwsem(&sb.s_umount);
        atomic_set(&sb.s_active, 1);
        sb.s_type = &type;
        sb.s_op = &test_inode_ops;
        sb.s_flags = SB_ACTIVE;
        sb.s_user_ns = &init_user_ns;
        sb.s_fs_info = this;
        list_init(&sb.s_inodes);
        list_init(&sb.s_inodes_wb);
        strcpy(sb.s_id, "testfs");
        wait_bit_init();
        ASSERT_EQ(list_lru_init(&sb.s_dentry_lru), 0);
        ASSERT_EQ(list_lru_init(&sb.s_inode_lru), 0);
        // The write levels that mount write access enters.
        for (percpu_rwsem& level : sb.s_writers.rw_sem)
            ASSERT_EQ(__percpu_init_rwsem(&level, "sb_writers", nullptr), 0);
        capture.emplace(&log);
    }

    void TearDown() override
    {
        capture.reset();
        list_lru_destroy(&sb.s_dentry_lru);
        sb.s_flags &= ~SB_ACTIVE;
        evict_inodes(&sb);
        list_lru_destroy(&sb.s_inode_lru);
        for (percpu_rwsem& level : sb.s_writers.rw_sem)
            percpu_free_rwsem(&level);
        rcu_barrier();
        EXPECT_EQ(host::alloc_live, allocs_at_start) << "a case leaked or freed twice";
        EXPECT_EQ(dentry_stat.nr_dentry, stat_at_start.nr_dentry);
        EXPECT_EQ(dentry_stat.nr_unused, stat_at_start.nr_unused);
        EXPECT_EQ(dentry_stat.nr_negative, stat_at_start.nr_negative);
        for (inode& i : inodes)
            EXPECT_EQ(atomic_read(&i.i_count), 0) << "inode " << i.i_ino << " still referenced";
    }

    // An inode of the test superblock with one reference, owned by root.
    inode* new_test_inode(u16 mode, u32 ino = 0)
    {
        inode* i = new_inode(&sb);
        EXPECT_NE(i, nullptr);
        i->i_mode = mode;
        i->i_ino = ino ? ino : u32(inodes.size() + 1);
        return i;
    }

    // A positive, hashed child of `parent`, as an in-memory file system keeps it.
    dentry* add_child(dentry* parent, const char* name, u16 mode = S_IFREG | 0644)
    {
        dentry* d = d_alloc_name(parent, name);
        EXPECT_NE(d, nullptr);
        d_add(d, new_test_inode(mode));
        return d;
    }

    // A mount of `root`, at the top of its tree (in namespace `ns`, none by default) or on
    // `mountpoint` of `parent`. Path names take no references; the working-directory call
    // takes one and gives it back, so the count never reaches its release.
    mount_public* test_mount(dentry* root, mount_public* parent = nullptr, dentry* mountpoint = nullptr,
                         mount_namespace* ns = nullptr)
    {
        mount& m = mounts.emplace_back();
        m.mnt.mnt_root = root;
        m.mnt.mnt_sb = &sb;
        m.mnt_count = 1;
        m.mnt_parent = parent ? real_mount(parent) : &m;
        m.mnt_mountpoint = parent ? mountpoint : root;
        m.mnt_ns = ns;
        return &m.mnt;
    }

    long dentries_live() const { return dentry_stat.nr_dentry - stat_at_start.nr_dentry; }
};

// A second reference, as a file system's lookup would hand one over.
inline void ihold_for_test(inode* i)
{
    atomic_inc(&i->i_count);
}

inline std::string dname(const dentry* d)
{
    return std::string(d->d_name.name, d->d_name.len);
}

inline inode* alloc_test_inode(superblock* sb)
{
    inode& i = static_cast<dcache_fixture*>(sb->s_fs_info)->inodes.emplace_back();
    inode_init_once(&i);
    return &i;
}

}  // namespace varnu::dcache_test
