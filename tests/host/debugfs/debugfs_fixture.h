// A registered debugfs over the host's dentry cache and file layer, with helpers to open, read
// and write its files. Every case leaves the tree empty: the internal mount must then be gone
// and no memory left behind.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_hooks.h>

#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/debugfs.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_struct.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/task_work.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "../../../fs/debugfs/internal.h"
#include "../../../fs/mount.h"

namespace varnu {

struct debugfs_fixture : ::testing::Test {
    long allocs_at_start = 0;
    std::vector<filp*> open_files;

    void SetUp() override
    {
        ASSERT_EQ(dcache_init(8), 0);
        ASSERT_EQ(namei_init(), 0);
        ASSERT_EQ(mnt_init_cache(), 0);
        ASSERT_EQ(fs_info_init(), 0);
        radix_tree_cache_init();
        workqueue_host_setup();
        // SetUp runs for every case, but the inode cache outlives a case and is created only if it
        // does not exist yet.
        if (!inode_cachep)
            inode_cache_init();
        wait_bit_init();
        // A static local is initialised once per process, so these two set-up calls are not
        // repeated by later cases.
        static bool files_ready = [] {
            files_init();
            seq_file_init();
            return true;
        }();
        ASSERT_TRUE(files_ready);
        // Deferred frees left from earlier work must run before the count is taken, or they would
        // upset the comparison in TearDown.
        settle();
        allocs_at_start = host::alloc_live;
        ASSERT_EQ(register_filesystem(&debugfs_fs_type), 0);
        debugfs_ready = true;
    }

    void TearDown() override
    {
        // Files a case left open hold references on the internal mount, so they are closed before
        // the mount is expected to be gone.
        close_all();
        EXPECT_EQ(debugfs_pin_count, 0) << "an entry still pins the internal mount";
        EXPECT_EQ(debugfs_internal_mount, nullptr);
        debugfs_ready = false;
        EXPECT_EQ(unregister_filesystem(&debugfs_fs_type), 0);
        settle();
        EXPECT_EQ(host::alloc_live, allocs_at_start) << "debugfs left memory behind";
    }

    static void settle()
    {
        // The stages feed each other: a put may queue task work, which may in turn leave a mount
        // clean-up, an RCU callback or a work item. One pass could leave such follow-up work
        // behind, hence three.
        for (int i = 0; i < 3; i++) {
            task_work_run_all();
            flush_delayed_fput();
            flush_deferred_mount_cleanups();
            rcu_barrier();
            workqueue_host_run_pending();
        }
    }

    void close_all()
    {
        for (filp* f : open_files)
            fput(f);
        open_files.clear();
        settle();
    }

    void close(filp* f)
    {
        // The file is taken off the list before its put, otherwise close_all would put it a second
        // time.
        for (size_t i = 0; i < open_files.size(); i++) {
            if (open_files[i] == f) {
                open_files.erase(open_files.begin() + long(i));
                break;
            }
        }
        fput(f);
        settle();
    }

    // Goes through the internal mount, so at least one entry must exist to pin it. An error
    // pointer is returned to the caller and not recorded, so close_all puts real files only.
    filp* open(dentry* d, int flags)
    {
        path p = {debugfs_internal_mount, d};
        filp* f = dentry_open(&p, flags, current_cred());
        if (!IS_ERR(f))
            open_files.push_back(f);
        return f;
    }

    // The file's text from position `from` (after an open), or "error N".
    static std::string read(filp* f, size_t max = 512, s64 from = 0)
    {
        // The buffer is cut to the bytes really read, so end of file gives an empty string. The
        // position is a local one, so repeated calls start at `from` again.
        std::string buf(max, '\0');
        s64 pos = from;
        ssize_t n = kernel_read(f, buf.data(), max, &pos);
        if (n < 0)
            return "error " + std::to_string(n);
        buf.resize(size_t(n));
        return buf;
    }

    // Makes a single read of at most 512 bytes; a longer text would be cut. A failed open reads
    // "open error N", which tells it apart from a failed read.
    std::string read_file(dentry* d)
    {
        filp* f = open(d, O_RDONLY);
        if (IS_ERR(f))
            return "open error " + std::to_string(PTR_ERR(f));
        std::string text = read(f);
        close(f);
        return text;
    }

    // A write of the text at position 0 in a fresh open: the write's result.
    ssize_t write_file(dentry* d, const std::string& text)
    {
        // A failed open and a failed write both come back as a negative number, so callers cannot
        // tell which step refused.
        filp* f = open(d, O_WRONLY);
        if (IS_ERR(f))
            return PTR_ERR(f);
        s64 pos = 0;
        ssize_t n = kernel_write(f, text.data(), text.size(), &pos);
        close(f);
        return n;
    }
};

}  // namespace varnu
