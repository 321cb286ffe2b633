// What the pseudo-terminal pair tests and the pair half of the N_TTY fuzz harness need
// running: the file-system, device-model and terminal cores with N_TTY, N_NULL and the pty
// drivers, started once per process; and the deferred work a step leaves behind (closes,
// flip-buffer pushes, hang-ups, unmounts), run to its end.
#pragma once

#include <host_hooks.h>
#include <host_sysfs.h>
#include <varnu/cdev.h>
#include <varnu/dcache.h>
#include <varnu/device.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/super.h>
#include <varnu/task_fs_info.h>
#include <varnu/task_work.h>
#include <varnu/tty.h>
#include <varnu/tty_ldisc.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "../../../drivers/tty/pty.h"
#include "../../../fs/mount.h"

namespace varnu::pty_env {

// True once everything has started; the first call starts it.
inline bool ready()
{
    static const bool started = [] {
        bool ok = dcache_init(8) == 0 && namei_init() == 0 && mnt_init_cache() == 0 && fs_info_init() == 0;
        radix_tree_cache_init();
        workqueue_host_setup();
        if (!inode_cachep)
            inode_cache_init();
        wait_bit_init();
        files_init();
        files_table_cache_init();
        host_sysfs_setup();
        device_model_init();
        chrdev_init();
        ok = ok && tty_class_init() == 0;
        n_tty_ldisc_init();
        ok = ok && n_null_init() == 0;
        return ok && pty_init() == 0;
    }();
    return started;
}

inline void settle()
{
    for (int i = 0; i < 4; i++) {
        task_work_run_all();
        flush_delayed_fput();
        flush_deferred_mount_cleanups();
        rcu_barrier();
        workqueue_host_run_pending();
    }
}

}  // namespace varnu::pty_env
