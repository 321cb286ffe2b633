// A small in-memory file-system type for the superblock tests: its fill_super makes a root
// directory inode and dentry, and its operations count what the core calls, with knobs that
// make them fail. Every case mounts and unmounts as the mount code will (vfs_get_tree, then
// release s_umount; dput the root, then deactivate_super) and the fixture checks afterwards
// that no superblock, allocation or anonymous device number is left.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <host_alloc.h>
#include <host_console.h>
#include <host_hooks.h>

#include <uapi/varnu/stat.h>
#include <varnu/blkdev.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/inode.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

namespace varnu::super_test {

// What the test file system's operations saw, and how they are to fail.
struct fs_calls {
    int fills = 0;
    int put_supers = 0;
    int kills = 0;
    int freeze_fs = 0;
    int unfreeze_fs = 0;
    int reconfigures = 0;
    int remounts = 0;  // remount_fs, through the legacy reconfiguration
    int fill_error = 0;
    int freeze_error = 0;
    int unfreeze_error = 0;
    int reconfigure_error = 0;
    long cached_objects = 0;       // what nr_cached_objects reports
    long freed_objects_asked = 0;  // the last nr_to_scan free_cached_objects was given
    block_device* bdev = nullptr;  // set as s_bdev by fill_super
    // Called from inside kill_sb after generic_shutdown_super (the superblock is unhashed).
    void (*after_shutdown)(superblock* sb) = nullptr;
};
inline fs_calls calls;

inline void test_put_super(superblock* sb) { calls.put_supers++; }
inline int test_freeze_fs(superblock* sb)
{
    calls.freeze_fs++;
    return calls.freeze_error;
}
inline int test_unfreeze_fs(superblock* sb)
{
    calls.unfreeze_fs++;
    return calls.unfreeze_error;
}
inline int test_remount(superblock* sb, int* flags, char* data)
{
    calls.remounts++;
    return calls.reconfigure_error;
}
inline long test_nr_cached(superblock* sb, shrink_control* sc) { return calls.cached_objects; }
inline long test_free_cached(superblock* sb, shrink_control* sc)
{
    calls.freed_objects_asked = long(sc->nr_to_scan);
    return long(sc->nr_to_scan);
}

inline const super_operations test_sops = {
    .put_super = test_put_super,
    .freeze_fs = test_freeze_fs,
    .unfreeze_fs = test_unfreeze_fs,
    .remount_fs = test_remount,
    .nr_cached_objects = test_nr_cached,
    .free_cached_objects = test_free_cached,
};

inline int test_fill(superblock* sb, fs_context* fc)
{
    calls.fills++;
    if (calls.fill_error)
        return calls.fill_error;
    sb->s_op = &test_sops;
    sb->s_bdev = calls.bdev;
    inode* root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

inline int test_fill_legacy(superblock* sb, void* data, int silent) { return test_fill(sb, nullptr); }

inline void test_kill(superblock* sb)
{
    calls.kills++;
    dev_t dev = sb->s_dev;
    generic_shutdown_super(sb);
    if (calls.after_shutdown)
        calls.after_shutdown(sb);
    free_anon_bdev(dev);
}

inline fs_type test_type = {.name = "supertest", .kill_sb = test_kill};
inline fs_type other_type = {.name = "othertest", .kill_sb = test_kill};

inline int test_apply_reconfigure(fs_context* fc)
{
    calls.reconfigures++;
    return calls.reconfigure_error;
}

inline int build_nodev(fs_context* fc) { return get_tree_nodev(fc, test_fill); }
inline int build_single(fs_context* fc) { return get_tree_single(fc, test_fill); }
inline int build_single_reconf(fs_context* fc) { return get_tree_single_reconf(fc, test_fill); }
inline int build_keyed(fs_context* fc) { return get_tree_keyed(fc, test_fill, fc->fs_private); }

inline const fs_context_ops nodev_ops = {.build_tree = build_nodev, .apply_reconfigure = test_apply_reconfigure};
inline const fs_context_ops single_ops = {.build_tree = build_single, .apply_reconfigure = test_apply_reconfigure};
inline const fs_context_ops single_reconf_ops = {.build_tree = build_single_reconf,
                                                 .apply_reconfigure = test_apply_reconfigure};
inline const fs_context_ops keyed_ops = {.build_tree = build_keyed, .apply_reconfigure = test_apply_reconfigure};

// A context as the mount code prepares one: type, operations, owner namespace, flags.
struct context {
    fs_context fc{};
    explicit context(const fs_context_ops* ops, fs_type* type = &test_type, void* key = nullptr,
                     u32 sb_flags = 0)
    {
        fc.ops = ops;
        fc.fs_type = type;
        fc.fs_private = key;
        fc.user_ns = &init_user_ns;
        fc.sb_flags = sb_flags;
    }
};

// One mount: the root dentry with its reference and the superblock's active reference.
struct mounted {
    dentry* root = nullptr;
    superblock* sb() const { return root->d_sb; }
};

// As the mount code: get the tree, then release the s_umount that the helpers leave held.
inline int mount(context& c, mounted* out)
{
    int err = vfs_get_tree(&c.fc);
    if (err)
        return err;
    out->root = c.fc.root;
    c.fc.root = nullptr;
    up_write(&out->sb()->s_umount);
    return 0;
}

inline void unmount(mounted* m)
{
    superblock* sb = m->sb();
    dput(m->root);
    m->root = nullptr;
    deactivate_super(sb);
}

inline size_t live_superblocks()
{
    size_t n = 0;
    for (superblock* sb : list_entries(&super_blocks, &superblock::s_list)) {
        (void)sb;
        n++;
    }
    return n;
}

// Lets the deferred frees run: grace periods, then the work items they queue.
inline void settle()
{
    for (int i = 0; i < 3; i++) {
        rcu_barrier();
        workqueue_host_run_pending();
    }
}

// A block device's record with an empty page cache of its own, for the superblocks that sit on
// one. It is made here, not on the block devices' pseudo file system, whose superblock and
// anonymous device number the cases would count as theirs.
struct test_bdev {
    block_device record{};
    inode cache;
    block_device* bdev = &record;
    explicit test_bdev(dev_t devt)
    {
        inode_init_once(&cache);
        cache.i_mapping = &cache.i_data;
        cache.i_data.host = &cache;
        cache.i_data.a_ops = &empty_aops;
        mutex_init(&record.bd_mutex);
        mutex_init(&record.bd_fsfreeze_mutex);
        list_init(&record.bd_holder_links);
        list_init(&record.bd_all_link);
        record.bd_devnum = devt;
        record.bd_cache_inode = &cache;
    }
    test_bdev(const test_bdev&) = delete;
    test_bdev& operator=(const test_bdev&) = delete;
};

struct SuperTest : ::testing::Test {
    long live_before = 0;
    std::string log;
    std::optional<host::console_capture> capture;

    void SetUp() override
    {
        workqueue_host_setup();
        // The object caches of inodes and dentries, once for the binary, as start-up makes them.
        static const bool caches = [] {
            // The boot's scheduler set-up empties the shared table of bit-wait queues that
            // eviction wakes.
            wait_bit_init();
            if (!inode_cachep)
                inode_cache_init();
            return dcache_init(8) == 0;
        }();
        ASSERT_TRUE(caches);
        settle();
        calls = fs_calls();
        ASSERT_EQ(register_filesystem(&test_type), 0);
        ASSERT_EQ(register_filesystem(&other_type), 0);
        live_before = host::alloc_live;
        capture.emplace(&log);
    }
    void TearDown() override
    {
        capture.reset();
        host::alloc_fail_after = -1;
        settle();
        EXPECT_EQ(live_superblocks(), 0u);
        EXPECT_EQ(host::alloc_live, live_before);
        EXPECT_EQ(unregister_filesystem(&test_type), 0);
        EXPECT_EQ(unregister_filesystem(&other_type), 0);
        EXPECT_TRUE(hlist_is_empty(&test_type.fs_supers));
    }
};

}  // namespace varnu::super_test
