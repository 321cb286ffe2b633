// The open-file and descriptor-table caches, made once per test binary as start-up makes them
// (each set-up call would make another pair).
#pragma once

#include <host_hooks.h>
#include <varnu/dcache.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/rcupdate.h>
#include <varnu/task_work.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

namespace varnu::ctx_test {

inline bool file_caches_ready()
{
    static const bool made = [] {
        files_init();
        files_table_cache_init();
        return true;
    }();
    return made;
}

// The file-system core as start-up makes it, once per test binary: the work queues, bit
// waits, file caches, inode and dentry caches, mount cache and the walk.
inline bool fs_core_ready()
{
    static const bool made = [] {
        workqueue_host_setup();
        wait_bit_init();
        if (!file_caches_ready())
            return false;
        if (!inode_cachep)
            inode_cache_init();
        return !(dcache_init(8) || mnt_init_cache() || namei_init());
    }();
    return made;
}

// Runs what a task's return and the work queues would: deferred file puts, grace periods.
inline void settle_files()
{
    for (int i = 0; i < 3; i++) {
        task_work_run_all();
        flush_delayed_fput();
        rcu_barrier();
        workqueue_host_run_pending();
    }
}

}  // namespace varnu::ctx_test
