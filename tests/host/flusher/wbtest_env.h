// A mounted wbtestfs (tests/kernel/fs/wbtestfs.h) for the writeback cases, over either base
// fixture: plain cases run everything in the test's own context; cases with tasks that sleep
// (sync waiting for the flusher) run over the lock fixture, where the test body is the idle
// task and runs the flusher's queued work itself (workqueue_host_run_pending) while a task
// waits. The flusher's work never sleeps in these cases: the medium ends every write at once
// unless a case holds them, and then it is a task that waits.
//
// The instance is unmounted at the end with nothing left to write, so that the unmount's own
// sync finds no work to wait for; every case must give back the memory it took.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_mm_fixture.h>
#include <host_pages.h>

#include <functional>
#include <string>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/backing-dev.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/fs_struct.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/swap.h>
#include <varnu/task_work.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>
#include <varnu/writeback.h>

#include "../../../fs/writeback_internal.h"
#include "../../kernel/fs/wbtestfs.h"
#include "../bdi/bdi_setup.h"
#include "../locking/lock_fixture.h"

namespace varnu::flusher_test {

constexpr unsigned PG = 4096;

struct wbtest_env {
    vfsmount* mnt = nullptr;
    dentry* root = nullptr;
    superblock* sb = nullptr;
    wbtest::instance* fs = nullptr;
    bdi_writeback* wb = nullptr;
    files_table* saved_files = nullptr;
    long allocs_at_start = 0;
    long pages_at_start = 0;
    // What a case set up beside the instance and lets go once it is unmounted.
    std::function<void()> after_unmount;

    void setup()
    {
        host::mm_boot();
        ASSERT_TRUE(test::bdi_host_setup());
        static bool once = [] {
            files_init();
            files_table_cache_init();
            fcntl_cache_init();
            return cgroup_writeback_init() == 0;
        }();
        ASSERT_TRUE(once);
        ASSERT_EQ(dcache_init(8), 0);
        ASSERT_EQ(namei_init(), 0);
        ASSERT_EQ(mnt_init_cache(), 0);
        ASSERT_EQ(fs_info_init(), 0);
        radix_tree_cache_init();
        if (!inode_cachep)
            inode_cache_init();
        wait_bit_init();
        settle();
        allocs_at_start = host::alloc_live;
        pages_at_start = host::pages_live();
        mnt = kern_mount(&wbtest::wbtest_fs_type);
        ASSERT_FALSE(IS_ERR(mnt));
        root = mnt->mnt_root;
        sb = root->d_sb;
        fs = wbtest::instance_of(sb);
        wb = &sb->s_bdi->wb;
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
    }

    void teardown()
    {
        exit_task_files(current);
        current->files = saved_files;
        task_work_run_all();
        flush_delayed_fput();
        clean_all();
        kern_unmount(mnt);
        settle();
        if (after_unmount) {
            after_unmount();
            settle();
        }
        lru_add_drain();
        EXPECT_EQ(host::alloc_live, allocs_at_start) << "the unmount left memory behind";
        EXPECT_EQ(host::pages_live(), pages_at_start) << "the unmount left pages behind";
    }

    // The medium ends what it holds and takes everything: nothing stays for the unmount.
    void clean_all()
    {
        fs->knobs = {};
        fs->knobs.fail_index = wbtest::ANY_PAGE;
        (void)wbtest::end_held(sb);
        for (inode* ino : list_entries(&sb->s_inodes, &inode::i_sb_list))
            (void)write_inode_now(ino, 1);
        workqueue_host_run_pending();
    }

    static void settle()
    {
        for (int i = 0; i < 3; i++) {
            rcu_barrier();
            workqueue_host_run_pending();
        }
    }

    // Runs the context's flusher now, in this context, as its worker would.
    void run_flusher(bdi_writeback* which = nullptr)
    {
        wb_wake_worker(which ? which : wb);
        workqueue_host_run_pending();
    }

    // A regular file of the instance, created when missing, opened read-write (the caller
    // fputs it).
    filp* open(const char* name, int flags = O_RDWR)
    {
        inode_lock(root->d_inode);
        dentry* d = lookup_one_len(name, root, int(strlen(name)));
        inode_unlock(root->d_inode);
        EXPECT_FALSE(IS_ERR(d));
        if (IS_ERR(d))
            return nullptr;
        if (d_is_negative(d)) {
            inode_lock(root->d_inode);
            EXPECT_EQ(vfs_create(root->d_inode, d, 0644, true), 0);
            inode_unlock(root->d_inode);
        }
        path p = {mnt, d};
        filp* f = dentry_open(&p, flags, current_cred());
        dput(d);
        EXPECT_FALSE(IS_ERR(f));
        return IS_ERR(f) ? nullptr : f;
    }

    // The same, in the descriptor table: the descriptor.
    int open_fd(const char* name)
    {
        filp* f = open(name);
        if (!f)
            return -1;
        int fd = get_unused_fd_flags(0);
        EXPECT_GE(fd, 0);
        fd_install(unsigned(fd), f);
        return fd;
    }

    // Drops the file and finishes its release now (its mount's writer count with it).
    static void close(filp* f)
    {
        fput(f);
        task_work_run_all();
        flush_delayed_fput();
    }
    static long write_at(filp* f, const std::string& data, s64 pos)
    {
        return kernel_write(f, data.data(), data.size(), &pos);
    }
    // Pages [first, first + n) of the file written with `c`: dirty in the cache.
    static void dirty_pages(filp* f, unsigned n, unsigned first = 0, char c = 'd')
    {
        ASSERT_EQ(write_at(f, std::string(n * PG, c), s64(first) * PG), long(n * PG));
    }
    static inode* inode_of(filp* f) { return f->f_inode; }
    static inode* inode_of_fd(int fd)
    {
        filp* f = fget(unsigned(fd));
        fput(f);  // the table still holds it
        return f->f_inode;
    }

    static bool on(list_head* list, const inode* ino)
    {
        for (inode* i : list_entries(list, &inode::i_io_list))
            if (i == ino)
                return true;
        return false;
    }
    static bool tagged_dirty(inode* ino) { return xa_marked(&ino->i_mapping->i_pages, PAGECACHE_TAG_DIRTY); }
    static bool under_writeback(inode* ino) { return xa_marked(&ino->i_mapping->i_pages, PAGECACHE_TAG_WRITEBACK); }
    // The medium's byte at `pos` of the file, or -1 when that page was never written.
    static int medium_byte(inode* ino, s64 pos)
    {
        const u8* page = wbtest::stored(ino, u32(pos / PG));
        return page ? page[pos % PG] : -1;
    }
    int pages_written() const { return atomic_read(&fs->counts.pages_written); }
    int meta_writes(inode* ino) const { return atomic_read(&wbtest::file_of(ino)->meta_writes); }
};

// Cases that run in the test's own context.
struct WritebackTest : ::testing::Test, wbtest_env {
    void SetUp() override { setup(); }
    void TearDown() override { teardown(); }
};

// Cases with tasks that sleep; the test body is the idle task.
struct WritebackTaskTest : locktest::LockTest, wbtest_env {
    void SetUp() override
    {
        LockTest::SetUp();
        setup();
    }
    void TearDown() override
    {
        teardown();
        LockTest::TearDown();
    }
    // A task that runs `body` with sb's s_umount held for reading, as sync's callers hold it.
    locktest::test_task* spawn_under_umount(const char* name, std::function<void()> body)
    {
        return spawn(name, [this, body] {
            down_read(&sb->s_umount);
            body();
            up_read(&sb->s_umount);
        });
    }
};

}  // namespace varnu::flusher_test
