// A small in-memory tree built from the simple file-system helpers, for the helpers' tests:
// a superblock filled by simple_fill_super, entries made as a memory-backed file system's
// mknod and mkdir make them, open directories and a reader with a small buffer. Every case
// gives back what it made; the fixture checks that.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_console.h>
#include <host_pages.h>

#include <optional>
#include <string>
#include <vector>

#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/user_namespace.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/mount.h>
#include <varnu/list_lru.h>
#include <varnu/rcupdate.h>
#include <varnu/super.h>
#include <varnu/wait_bit.h>

namespace varnu::libfs_test {

constexpr u32 TEST_MAGIC = 0x7e57f500;

const file_operations plain_fops = {};

// The inode cache and the bit-wait table its evictions wake, as start-up makes them.
inline void host_inode_caches_init()
{
    wait_bit_init();
    if (!inode_cachep)
        inode_cache_init();
}

// A hand-made superblock of `type` with the empty operations: its lists, and the dentry and
// inode LRUs that the caller destroys.
inline void init_test_sb(superblock& sb, fs_type* type)
{
    sb.s_type = type;
    sb.s_user_ns = &init_user_ns;
    sb.s_op = &empty_super_operations;
    list_init(&sb.s_list);
    list_init(&sb.s_mounts);
    list_init(&sb.s_inodes);
    list_init(&sb.s_inodes_wb);
    hlist_init(&sb.s_roots);
    EXPECT_EQ(list_lru_init(&sb.s_dentry_lru), 0);
    EXPECT_EQ(list_lru_init(&sb.s_inode_lru), 0);
}

// A superblock filled by simple_fill_super, with helpers that make entries the way a
// memory-backed file system's mknod and mkdir do (the new dentry keeps its pinning reference).
struct Tree {
    fs_type type{};
    superblock sb{};
    dentry* root = nullptr;
    u32 next_ino = 100;

    Tree()
    {
        type.name = "testfs";
        init_test_sb(sb, &type);
    }
    int fill(const tree_descr* files)
    {
        int err = simple_fill_super(&sb, TEST_MAGIC, files);
        root = sb.s_root;
        return err;
    }
    void fill_empty()
    {
        static const tree_descr none[] = {{""}};
        ASSERT_EQ(fill(none), 0);
    }
    dentry* add(dentry* dir, const char* name, u16 mode)
    {
        dentry* d = d_alloc_name(dir, name);
        inode* in = new_inode(&sb);
        in->i_ino = next_ino++;
        in->i_mode = mode;
        if (S_ISDIR(mode)) {
            in->i_op = &simple_dir_inode_operations;
            in->i_fop = &simple_dir_operations;
            set_nlink(in, 2);
            inc_nlink(dir->d_inode);
        }
        d_add(d, in);
        return d;
    }
    dentry* add_negative(dentry* dir, const char* name)
    {
        dentry* d = d_alloc_name(dir, name);
        d_add(d, nullptr);
        dput(d);  // the lookup's reference: a negative entry is not pinned
        return d;
    }
    // What unmounting such a file system does: drop every pin, free, drop the root.
    ~Tree()
    {
        if (root) {
            d_genocide(root);
            shrink_dcache_parent(root);
            dput(root);
        }
        // Not active: the last reference of each inode has evicted it.
        evict_inodes(&sb);
        EXPECT_TRUE(list_empty(&sb.s_inodes)) << "inodes still referenced";
        list_lru_destroy(&sb.s_dentry_lru);
        list_lru_destroy(&sb.s_inode_lru);
    }
};

// After a successful removal the name walk unhashes the victim (or moves a dentry over it)
// and drops its own reference.
inline void drop_removed(dentry* d)
{
    d_delete(d);
    dput(d);
}

struct OpenDir {
    filp file{};
    // Reading a directory stamps its access time through the mount; these cases are about
    // the entries, so the mount keeps no access times.
    mount_public mnt{};
    explicit OpenDir(dentry* d)
    {
        mnt.mnt_flags = MFLAG_NOATIME;
        file.f_path.mnt = &mnt;
        file.f_path.dentry = d;
        file.f_inode = d->d_inode;
        file.f_op = d->d_inode->i_fop;
        EXPECT_EQ(file.f_op->open ? file.f_op->open(d->d_inode, &file) : 0, 0);
    }
    ~OpenDir()
    {
        if (file.f_op->release)
            file.f_op->release(file.f_inode, &file);
    }
};

// Takes at most `budget` entries per call, as a small user buffer would.
struct Reader : dir_context {
    std::vector<std::string> names;
    std::vector<u64> inos;
    std::vector<unsigned> types;
    int budget = 0;

    Reader()
    {
        actor = take;
        pos = 0;
    }
    static int take(dir_context* ctx, const char* name, int len, s64, u64 ino, unsigned type)
    {
        auto* r = static_cast<Reader*>(ctx);
        if (r->budget == 0)
            return -EINVAL;
        r->budget--;
        r->names.emplace_back(name, size_t(len));
        r->inos.push_back(ino);
        r->types.push_back(type);
        return 0;
    }
    // Reads with `step` entries per call until a call gives nothing.
    void read_all(filp* file, int step)
    {
        for (;;) {
            size_t before = names.size();
            budget = step;
            ASSERT_EQ(file->f_op->iterate_shared(file, this), 0);
            file->f_pos = pos;
            if (names.size() == before)
                return;
        }
    }
    int read_some(filp* file, int n)
    {
        size_t before = names.size();
        budget = n;
        EXPECT_EQ(file->f_op->iterate_shared(file, this), 0);
        file->f_pos = pos;
        return int(names.size() - before);
    }
};

struct SimpleFs : ::testing::Test {
    long allocs_at_start = 0;
    long pages_at_start = 0;
    std::string log;
    std::optional<host::console_capture> capture;
    void SetUp() override
    {
        host_inode_caches_init();
        ASSERT_EQ(dcache_init(8), 0);
        rcu_barrier();
        allocs_at_start = host::alloc_live;
        pages_at_start = host::pages_live();
        capture.emplace(&log);
    }
    void TearDown() override
    {
        host::alloc_fail_after = -1;
        capture.reset();
        rcu_barrier();
        // Every inode was released as often as it was taken, and every dentry was freed.
        EXPECT_EQ(host::alloc_live, allocs_at_start);
        EXPECT_EQ(host::pages_live(), pages_at_start);
    }
};

}  // namespace varnu::libfs_test
