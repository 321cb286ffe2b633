// Open files on in-memory inodes: a descriptor table installed in the boot task for each
// case, inodes with dentries on one superblock and mount, operations tables that count their
// calls, and the settling of deferred releases and frees. Every case must end with as many
// open files and allocations as it started with.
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
#include <host_sched.h>
#include <varnu/bitops.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/filelock.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/super.h>
#include <varnu/task_work.h>
#include <varnu/workqueue.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/resource.h>
#include <uapi/varnu/stat.h>

#include "../../../fs/mount.h"

namespace varnu::files_test {

// What the counting operations saw.
struct op_counts {
    int opens = 0;
    int releases = 0;
    int flushes = 0;
    int fasyncs = 0;
    int open_result = 0;   // returned by the open operation
    int flush_result = 0;  // returned by the flush operation
    inode* released_inode = nullptr;
};
inline op_counts ops;

inline int counting_open(inode*, filp*)
{
    ops.opens++;
    return ops.open_result;
}
inline int counting_release(inode* i, filp*)
{
    ops.releases++;
    ops.released_inode = i;
    return 0;
}
inline int counting_flush(filp*, files_table*)
{
    ops.flushes++;
    return ops.flush_result;
}
inline ssize_t no_read(filp*, char __user*, size_t, s64*) { return 0; }
inline ssize_t no_write(filp*, const char __user*, size_t, s64*) { return 0; }

// Readable and writable, counting opens, flushes and releases.
inline const file_operations counting_fops = {
    .read = no_read,
    .write = no_write,
    .open = counting_open,
    .flush = counting_flush,
    .release = counting_release,
};
// No read or write operation at all.
inline const file_operations bare_fops = {
    .release = counting_release,
};

// One in-memory object: an inode with its dentry; the test holds one dentry reference.
struct node {
    inode ino{};
    dentry d{};
};

inline std::string out;
inline std::optional<host::console_capture> capture;

struct files_fixture : ::testing::Test {
    superblock sb{};
    // The mount every file here is opened through; the test holds its first reference.
    mount the_mount{};
    vfsmount& mnt = the_mount.mnt;
    std::vector<std::unique_ptr<node>> nodes;
    files_table* saved_files = nullptr;
    files_table* table = nullptr;
    rlimit saved_nofile{};
    long live_before = 0;
    s64 files_before = 0;

    static void SetUpTestSuite()
    {
        static bool once = [] {
            workqueue_host_setup();
            files_init();
            files_table_cache_init();
            fcntl_cache_init();
            filelock_init();
            return dcache_init(8) == 0;
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        capture.emplace(&out, 7, host::capture_log::fresh);
        out.clear();
        ops = {};
        settle();
        live_before = host::alloc_live;
        files_before = get_nr_files();
        the_mount.mnt_count = 1;
        the_mount.mnt_parent = &the_mount;
        mnt.mnt_sb = &sb;
        saved_nofile = current->signal->rlim[RLIMIT_NOFILE];
        current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 1024;
        saved_files = current->files;
        table = alloc_files_table();
        ASSERT_NE(table, nullptr);
        current->files = table;
    }

    void TearDown() override
    {
        if (current->files)
            exit_task_files(current);
        current->files = saved_files;
        current->signal->rlim[RLIMIT_NOFILE] = saved_nofile;
        settle();
        for (auto& n : nodes) {
            EXPECT_EQ(n->d.d_count, 1) << "a dentry reference was leaked or dropped twice";
            EXPECT_EQ(atomic_read(&n->ino.i_readcount), 0);
            EXPECT_EQ(atomic_read(&n->ino.i_writecount), 0);
        }
        EXPECT_EQ(the_mount.mnt_count, 1) << "a mount reference was leaked or dropped twice";
        EXPECT_EQ(the_mount.mnt_writers, 0) << "a writer's count on the mount was not given back";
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

    inode* make_inode(u16 mode, const file_operations* fops = &counting_fops)
    {
        nodes.push_back(std::make_unique<node>());
        node* n = nodes.back().get();
        n->ino.i_mode = mode;
        n->ino.i_fop = fops;
        n->ino.i_sb = &sb;
        n->ino.i_mapping = &n->ino.i_data;
        n->ino.i_data.host = &n->ino;
        atomic_set(&n->ino.i_count, 1);
        init_rwsem(&n->ino.i_rwsem);
        n->d.d_inode = &n->ino;
        n->d.d_parent = &n->d;
        n->d.d_sb = &sb;
        n->d.d_count = 1;
        return &n->ino;
    }

    dentry* dentry_of(inode* i)
    {
        for (auto& n : nodes)
            if (&n->ino == i)
                return &n->d;
        return nullptr;
    }

    // Opens the inode as dentry_open does for a kernel-internal open.
    filp* open_inode(inode* i, u32 flags)
    {
        path p = {&mnt, dentry_of(i)};
        filp* f = dentry_open(&p, int(flags), current_cred());
        EXPECT_FALSE(IS_ERR(f)) << PTR_ERR(f);
        return IS_ERR(f) ? nullptr : f;
    }

    // Opens the inode and installs it at the lowest free descriptor.
    int open_fd(inode* i, u32 flags)
    {
        filp* f = open_inode(i, flags);
        if (!f)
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

    filp* file_at(unsigned fd)
    {
        fd_table* fdt = current->files->fdt;
        return fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
    }

    void set_nofile(unsigned long limit) { current->signal->rlim[RLIMIT_NOFILE].rlim_cur = limit; }
};

}  // namespace varnu::files_test
