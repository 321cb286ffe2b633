// Files for the attribute calls' tests: in-memory inodes with dentries on one superblock and
// one mount, a descriptor table installed in the boot task for each case, a setattr that
// applies a change the way a simple file system does and keeps every request it was given,
// directories that list a fixed set of entries, and statistics the test chooses. Path names
// resolve to the node a case points the walk at. Every case must end with as many open files,
// references and allocations as it started with.
#pragma once

// Before gtest, whose C headers define PATH_MAX as a macro.
#include <varnu/fs.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <host_alloc.h>
#include <host_console.h>
#include <host_cred.h>
#include <host_hooks.h>
#include <host_uaccess.h>
#include <host_xattr_standins.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/task_fs_info.h>
#include <varnu/inode.h>
#include <varnu/devnum.h>
#include <varnu/libfs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/stat.h>
#include <varnu/super.h>
#include <varnu/task_work.h>
#include <varnu/user_namespace.h>
#include <varnu/workqueue.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/resource.h>
#include <uapi/varnu/stat.h>

#include "../../../fs/mount.h"
#include "../namei/walk_fixture.h"
#include "cred_once.h"

namespace varnu::attrs_test {

// One entry a test directory lists.
struct listed {
    std::string name;
    u64 ino;
    unsigned type;
};

// One in-memory object: an inode, its dentry (the test holds one reference), what a
// directory lists, and every change its setattr applied.
struct node {
    inode ino{};
    dentry d{};
    std::vector<listed> entries;
    std::vector<iattr> changes;
    int setattr_calls = 0;
    int fallocate_calls = 0;
};

inline node* node_of(inode* i)
{
    return reinterpret_cast<node*>(reinterpret_cast<char*>(i) - offsetof(node, ino));
}

// Checks as a file system's setattr does, then stores the size and the attributes.
inline int applying_setattr(dentry* d, iattr* attr)
{
    node* n = node_of(d->d_inode);
    n->setattr_calls++;
    int err = setattr_prepare(d, attr);
    if (err)
        return err;
    n->changes.push_back(*attr);
    if (attr->ia_valid & ATTR_SIZE)
        i_size_write(d->d_inode, attr->ia_size);
    setattr_copy(d->d_inode, attr);
    return 0;
}

// A getattr that reports the access time even on a file system that keeps none.
inline int atime_getattr(const path* p, kstat* stat, u32, unsigned)
{
    generic_fillattr(d_inode(p->dentry), stat);
    stat->result_mask |= STATX_ATIME;
    return 0;
}

inline const inode_operations applying_iops = {
    .permission = generic_permission,
    .setattr = applying_setattr,
};
inline const inode_operations atime_iops = {
    .setattr = applying_setattr,
    .getattr = atime_getattr,
};

// Lists the node's entries from the directory position on, one position per entry.
inline int listing_iterate(filp* file, dir_context* ctx)
{
    node* n = node_of(file->f_inode);
    while (ctx->pos >= 0 && size_t(ctx->pos) < n->entries.size()) {
        const listed& e = n->entries[size_t(ctx->pos)];
        if (!readdir_emit(ctx, e.name.data(), int(e.name.size()), e.ino, e.type))
            return 0;
        ctx->pos++;
    }
    return 0;
}

inline long counting_fallocate(filp* file, int mode, s64 offset, s64 len)
{
    node_of(file->f_inode)->fallocate_calls++;
    return 0;
}

inline ssize_t no_io(filp*, char __user*, size_t, s64*) { return 0; }
inline ssize_t no_write(filp*, const char __user*, size_t, s64*) { return 0; }

inline const file_operations file_fops = {
    .read = no_io,
    .write = no_write,
    .fallocate = counting_fallocate,
};
inline const file_operations listing_fops = {
    .iterate_shared = listing_iterate,
};

// The statistics the superblock's statfs reports (its s_fs_info).
inline int fixed_statfs(dentry* d, kstatfs* buf)
{
    *buf = *static_cast<const kstatfs*>(d->d_sb->s_fs_info);
    return 0;
}

struct attrs_fixture : ::testing::Test {
    superblock sb{};
    super_operations sops{};
    kstatfs stats{};
    mount the_mount{};
    mount_public& mnt = the_mount.mnt;
    std::vector<std::unique_ptr<node>> nodes;
    path walk_path{};
    files_table* saved_files = nullptr;
    rlimit saved_fsize{};
    long live_before = 0;
    s64 files_before = 0;
    std::string log;
    std::optional<host::console_capture> capture;

    static void SetUpTestSuite()
    {
        // The open-file caches are made once per binary, shared with the walk's tree fixture.
        walk_test::walk_fixture::SetUpTestSuite();
        cred_cache_once();
        static bool once = [] {
            workqueue_host_setup();
            return dcache_init(8) == 0;
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        capture.emplace(&log, 7, host::capture_log::fresh);
        settle();
        live_before = host::alloc_live;
        files_before = get_nr_files();

        sops.statfs = fixed_statfs;
        sb.s_op = &sops;
        sb.s_fs_info = &stats;
        sb.s_user_ns = &init_user_ns;
        sb.s_dev = MKDEV(8, 1);
        sb.s_maxbytes = 0x7fffffffffffffffLL;
        sb.s_time_gran = 1;
        sb.s_time_min = INT64_MIN;
        sb.s_time_max = INT64_MAX;
        for (percpu_rwsem& level : sb.s_writers.rw_sem)
            ASSERT_EQ(__percpu_init_rwsem(&level, "sb_writers", nullptr), 0);

        the_mount.mnt_count = 1;
        the_mount.mnt_parent = &the_mount;
        mnt.mnt_sb = &sb;

        saved_fsize = current->signal->rlim[RLIMIT_FSIZE];
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
        host::walk_target = nullptr;
        host::walk_stale_results = 0;
    }

    void TearDown() override
    {
        exit_task_files(current);
        current->files = saved_files;
        current->signal->rlim[RLIMIT_FSIZE] = saved_fsize;
        clear_tsk_sigpending(current);
        host::walk_target = nullptr;
        host::walk_stale_results = 0;
        host::user_unreadable = host::user_unmapped = nullptr;
        host::user_unreadable_len = host::user_unmapped_len = 0;
        settle();
        for (auto& n : nodes) {
            EXPECT_EQ(n->d.d_count, 1) << "a dentry reference was leaked or dropped twice";
            EXPECT_EQ(atomic_read(&n->ino.i_writecount), 0) << "write access not given back";
            EXPECT_EQ(atomic_read(&n->ino.i_count), 1) << "an inode reference was leaked";
        }
        EXPECT_EQ(the_mount.mnt_count, 1) << "a mount reference was leaked or dropped twice";
        EXPECT_EQ(the_mount.mnt_writers, 0) << "write access to the mount was not given back";
        for (percpu_rwsem& level : sb.s_writers.rw_sem)
            percpu_free_rwsem(&level);
        EXPECT_EQ(get_nr_files(), files_before) << "open files leaked";
        EXPECT_EQ(host::alloc_live, live_before) << "allocations leaked";
        capture.reset();
    }

    // Runs every deferred release, then every deferred free.
    static void settle()
    {
        task_work_run_all();
        flush_delayed_fput();
        rcu_barrier();
    }

    node* make(u16 mode, u32 uid = 0, u32 gid = 0, const inode_operations* iops = &applying_iops)
    {
        nodes.push_back(std::make_unique<node>());
        node* n = nodes.back().get();
        inode& i = n->ino;
        i.i_mode = mode;
        i.i_uid = {uid};
        i.i_gid = {gid};
        i.i_op = iops;
        i.i_fop = S_ISDIR(mode) ? &listing_fops : &file_fops;
        i.i_sb = &sb;
        i.i_ino = u32(100 + nodes.size());
        i.i_nlink = 1;
        i.i_blkbits = 12;
        i.i_mapping = &i.i_data;
        i.i_data.host = &i;
        atomic_set(&i.i_count, 1);
        init_rwsem(&i.i_rwsem);
        n->d.d_inode = &i;
        n->d.d_parent = &n->d;
        n->d.d_sb = &sb;
        n->d.d_count = 1;
        n->d.d_name.name = n->d.d_short_name;
        u32 type = DENTRY_SPECIAL_TYPE;
        if (S_ISDIR(mode))
            type = DENTRY_DIRECTORY_TYPE;
        else if (S_ISREG(mode))
            type = DENTRY_REGULAR_TYPE;
        else if (S_ISLNK(mode))
            type = DENTRY_SYMLINK_TYPE;
        n->d.d_flags |= type;
        return n;
    }

    path path_of(node* n) { return {&mnt, &n->d}; }

    // Every path name now names n.
    void walk_to(node* n)
    {
        walk_path = path_of(n);
        host::walk_target = &walk_path;
    }

    // Opens the node as a kernel-internal open does and installs it at the lowest free
    // descriptor.
    int open_fd(node* n, u32 flags)
    {
        path p = path_of(n);
        filp* f = dentry_open(&p, int(flags), current_cred());
        EXPECT_FALSE(IS_ERR(f)) << PTR_ERR(f);
        if (IS_ERR(f))
            return -1;
        int fd = get_unused_fd_flags(flags);
        EXPECT_GE(fd, 0);
        if (fd < 0) {
            fput(f);
            return fd;
        }
        fd_install(unsigned(fd), f);
        return fd;
    }

    void close_fd(int fd) { ASSERT_EQ(sys_close(unsigned(fd)), 0); }
};

}  // namespace varnu::attrs_test
