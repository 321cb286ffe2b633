// A ramfs fixture whose task works from it: the ramfs instance is the task's root and
// working directory, with a descriptor table of its own, so that calls by name and by
// descriptor run as a process's would. The mount hashes and the file caches are made once
// per test binary, as the start-up makes them.
#pragma once

#include "ramfs_fixture.h"

#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/sched.h>
#include <varnu/task_fs_info.h>
#include <varnu/task_work.h>

#include "../../../fs/mount.h"
#include "../../../fs/super_internal.h"

namespace varnu::ramfs_test {

struct rooted_fixture : ramfs_fixture {
    task_fs_info fs;
    task_fs_info* saved_fs = nullptr;
    files_table* saved_files = nullptr;

    static void SetUpTestSuite()
    {
        static bool once = [] {
            // Small mount and mount-point hashes.
            static hlist_head mount_buckets[64];
            static hlist_head mountpoint_buckets[64];
            if (!mount_hash_table) {
                mount_hash_table = mount_buckets;
                mount_hash_shift = 6;
                mount_hash_mask = 63;
            }
            if (!mountpoint_hash_table) {
                mountpoint_hash_table = mountpoint_buckets;
                mountpoint_hash_shift = 6;
                mountpoint_hash_mask = 63;
            }
            files_init();
            files_table_cache_init();
            fcntl_cache_init();
            return true;
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        ramfs_fixture::SetUp();
        if (HasFatalFailure())
            return;
        fs.users = 1;
        fs.seq = 0;
        fs.umask = 022;
        fs.in_exec = 0;
        fs.root = {mnt, root};
        fs.pwd = fs.root;
        path_get(&fs.root);
        path_get(&fs.pwd);
        saved_fs = current->fs;
        current->fs = &fs;
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
    }

    void TearDown() override
    {
        if (saved_files || current->files) {
            files_table* mine = current->files;
            current->files = saved_files;
            if (mine)
                put_files_table(mine);
            task_work_run_all();
            flush_delayed_fput();
        }
        if (current->fs == &fs) {
            current->fs = saved_fs;
            path_put(&fs.root);
            path_put(&fs.pwd);
        }
        ramfs_fixture::TearDown();
    }
};

}  // namespace varnu::ramfs_test
