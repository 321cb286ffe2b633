// A kernfs hierarchy per case, and for the file-system cases a mount of it through a small
// file-system type of the test's own. Every case must give back all its nodes: the node
// cache is empty again at the end.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_hooks.h>

#include <algorithm>
#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/fs_struct.h>
#include <varnu/inode.h>
#include <varnu/kernfs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/task_work.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "../../../fs/kernfs/kernfs_internal.h"

namespace varnu::kernfs_test {

// A hierarchy that is removed at the end of the case, after which no node may be left.
struct tree_fixture : ::testing::Test {
    kernfs_root* root = nullptr;
    // Read once, when SetUp creates the hierarchy. A derived fixture sets this and syscall_ops in
    // its constructor; a change made in the case itself comes too late.
    u32 root_flags = 0;
    const kernfs_hierarchy_ops* syscall_ops = nullptr;

    void SetUp() override
    {
        kernfs_init();
        workqueue_host_setup();
        // Checked before anything is created, so that nodes left by an earlier case are reported
        // as such and do not spoil the count at the end of this one.
        ASSERT_EQ(host::cache_objects_live(kernfs_node_cache), 0) << "an earlier case leaked";
        root = create_kernfs_root(syscall_ops, root_flags, nullptr);
        ASSERT_FALSE(IS_ERR_OR_NULL(root));
    }

    void TearDown() override
    {
        if (root)
            kernfs_destroy_hierarchy(root);
        // Removal may leave work queued, so the queue is run before the objects are counted.
        workqueue_host_run_pending();
        EXPECT_EQ(host::cache_objects_live(kernfs_node_cache), 0) << "nodes left behind";
        EXPECT_EQ(host::cache_objects_live(kernfs_iattrs_cache), 0) << "attributes left behind";
    }

    kernfs_node* top() const { return root->kn; }

    // The returned node belongs to the tree: a caller that removes it and still wants to look at
    // it must take its own reference first. Failure is reported without ending the case and gives
    // null, so cases that expect a refusal call kernfs_add_dir or kernfs_add_dir_ns themselves.
    static kernfs_node* dir(kernfs_node* parent, const char* name, const void* ns = nullptr)
    {
        kernfs_node* kn = kernfs_add_dir_ns(parent, name, 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
                                            nullptr, ns);
        EXPECT_FALSE(IS_ERR(kn)) << name << ": " << PTR_ERR(kn);
        return IS_ERR(kn) ? nullptr : kn;
    }

    // As with dir, the tree owns the node. The size is fixed at 4096, which the inode and
    // attribute checks rely on, and the owner is root, so no attribute record is allocated at
    // creation.
    static kernfs_node* file(kernfs_node* parent, const char* name, const kernfs_ops* ops,
                             void* priv = nullptr, umode_t mode = 0644, const void* ns = nullptr)
    {
        kernfs_node* kn = kernfs_add_file_ns(parent, name, mode, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
                                             4096, ops, priv, ns);
        EXPECT_FALSE(IS_ERR(kn)) << name << ": " << PTR_ERR(kn);
        return IS_ERR(kn) ? nullptr : kn;
    }

    // Gives the path from `base`, or from the hierarchy's root when it is null. A negative result
    // becomes text such as "error -22", so that a failed comparison shows it. Paths beyond 255
    // characters are cut.
    static std::string path_of(kernfs_node* kn, kernfs_node* base = nullptr)
    {
        char buf[256];
        int len = kernfs_path_from_node(kn, base, buf, sizeof(buf));
        return len < 0 ? "error " + std::to_string(len) : std::string(buf);
    }
};

// The hierarchy and tag the next mount of the test type serves.
inline kernfs_root* mount_root;
// The context set-up function gets nothing but the fs_context, so mount() leaves the hierarchy and
// tag in these two globals just before it calls kern_mount.
inline const void* mount_tag;

inline void test_release(fs_context* fc)
{
    // kernfs gives up its part while fs_private still points to the mount context; the context
    // itself, allocated in test_init_context, is freed after that.
    kernfs_free_mount_ctx(fc);
    kfree(fc->fs_private);
    fc->fs_private = nullptr;
}

inline const fs_context_ops test_context_ops = {
    .release = test_release,
    .build_tree = kernfs_mount_get_tree,
};

inline int test_init_context(fs_context* fc)
{
    // Zeroed, so the fields not set below start empty. The context belongs to fc once fs_private
    // is set, and test_release frees it; on -ENOMEM fc is left as it was.
    auto* kfc = static_cast<kernfs_mount_ctx*>(kzalloc(sizeof(kernfs_mount_ctx), GFP_KERNEL));
    if (!kfc)
        return -ENOMEM;
    kfc->root = mount_root;
    kfc->ns_tag = mount_tag;
    kfc->magic = 0x6b66;
    fc->fs_private = kfc;
    fc->ops = &test_context_ops;
    return 0;
}

inline fs_type kernfs_test_type = {
    .name = "kernfs_test",
    .init_fs_context = test_init_context,
    .kill_sb = kernfs_kill_super,
};

// The hierarchy mounted; files are opened on it as a kernel-internal open does.
struct mount_fixture : tree_fixture {
    vfsmount* mnt = nullptr;
    // Files opened through open(). They hold the mount, so TearDown puts them before it unmounts.
    std::vector<filp*> open_files;
    // Sixteen buckets, to agree with the shift of 4 and the mask of 15 set in SetUp; the three
    // must change together.
    hlist_head inode_buckets[16];

    static void SetUpTestSuite()
    {
        // A static local runs these set-ups once per process, even though several suites derive
        // from this fixture and each calls this function.
        static bool once = [] {
            files_init();
            seq_file_init();
            return true;
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        ASSERT_EQ(dcache_init(8), 0);
        ASSERT_EQ(namei_init(), 0);
        ASSERT_EQ(mnt_init_cache(), 0);
        ASSERT_EQ(fs_info_init(), 0);
        radix_tree_cache_init();
        // This cache outlives the cases and is made once, while the hash buckets are emptied for
        // each.
        if (!inode_cachep)
            inode_cache_init();
        wait_bit_init();
        for (hlist_head& b : inode_buckets)
            hlist_init(&b);
        inode_hashtable = inode_buckets;
        inode_hash_shift = 4;
        inode_hash_mask = 15;
        // The hierarchy comes after the caches and before the mount that serves it. A failed
        // ASSERT returns from the base function alone, hence the check that stops this one as
        // well.
        tree_fixture::SetUp();
        if (HasFatalFailure())
            return;
        mnt = mount(nullptr);
        ASSERT_NE(mnt, nullptr);
    }

    // The order matters: files hold the mount, and the mount uses the hierarchy. Each release may
    // be finished later, so settle() runs after the files and again after the unmount; only then
    // must the inode buckets be empty.
    void TearDown() override
    {
        for (filp* f : open_files)
            fput(f);
        settle();
        if (mnt)
            kern_unmount(mnt);
        settle();
        for (hlist_head& b : inode_buckets)
            EXPECT_TRUE(hlist_is_empty(&b)) << "an inode stayed hashed";
        // The buckets are a member of this fixture and go away with it, so the global pointer must
        // not outlast them.
        inode_hashtable = nullptr;
        tree_fixture::TearDown();
    }

    static void settle()
    {
        // One kind of deferred work can queue another, for example a final fput that leads to an
        // RCU callback or to queued work. Three rounds let such chains run out.
        for (int i = 0; i < 3; i++) {
            task_work_run_all();
            flush_delayed_fput();
            rcu_barrier();
            workqueue_host_run_pending();
        }
    }

    // The caller unmounts what it gets; TearDown takes care of `mnt` alone.
    vfsmount* mount(const void* tag)
    {
        mount_root = root;
        mount_tag = tag;
        vfsmount* m = kern_mount(&kernfs_test_type);
        EXPECT_FALSE(IS_ERR(m)) << PTR_ERR(m);
        return IS_ERR(m) ? nullptr : m;
    }

    superblock* sb() const { return mnt->mnt_sb; }

    // The dentry of a node in the mount, referenced.
    dentry* dentry_of(kernfs_node* kn)
    {
        dentry* d = kernfs_dentry_of_node(kn, sb());
        EXPECT_FALSE(IS_ERR(d)) << PTR_ERR(d);
        return IS_ERR(d) ? nullptr : d;
    }

    // Opens a node's file; the error as a pointer. Closed at the end of the case.
    filp* open(kernfs_node* kn, int flags)
    {
        dentry* d = dentry_of(kn);
        if (!d)
            return ERR_PTR<filp>(-ENOENT);
        path p = {mnt, d};
        filp* f = dentry_open(&p, flags, current_cred());
        // The open file holds its own reference to the dentry, so the one from dentry_of goes back
        // whether or not the open succeeded.
        dput(d);
        if (!IS_ERR(f))
            open_files.push_back(f);
        return f;
    }

    static int open_error(filp* f) { return IS_ERR(f) ? int(PTR_ERR(f)) : 0; }

    // Reads with a position of its own, so f_pos does not move. Ten bytes in pieces of four come
    // as 4, 4 and 2, and the following 0 ends the loop. An error is appended to the text read so
    // far, so a comparison shows both.
    static std::string read_in_pieces(filp* f, size_t piece)
    {
        std::string out;
        std::vector<char> buf(piece);
        s64 pos = 0;
        for (;;) {
            ssize_t n = f->f_op->read(f, buf.data(), piece, &pos);
            if (n <= 0) {
                if (n < 0)
                    out += "<error " + std::to_string(n) + ">";
                return out;
            }
            out.append(buf.data(), size_t(n));
        }
    }
};

}  // namespace varnu::kernfs_test
