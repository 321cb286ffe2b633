// Start-up of the file-system core: the early hash tables, the object caches and the
// open-file limit, the initcalls that come later, and the virtual-memory sysctls of this core
// ("drop_caches", "vfs_cache_pressure").
//
// Order matters: the dentry and inode hashes come from boot memory before the page allocator
// is fully up (vfs_caches_init_early); the caches need the object allocator
// (vfs_caches_init); the mount tree needs the caches; everything that needs names and a
// mounted root (the console, the root file system) comes after, from the start routine.
#include <varnu/cdev.h>
#include <varnu/dcache.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/sysctl.h>
#include <varnu/vmstat.h>
#include <varnu/workqueue.h>

#include "super_internal.h"

namespace varnu {

// ---- the early hash tables and the caches -------------------------------------------------

__init_text void vfs_caches_init_early()
{
    // The in-lookup table and "Dentry cache" first, then "Inode-cache".
    dentry_hash_tables_init();
    inode_init_early();
}

unsigned long files_max_for_memory(unsigned long total_pages, unsigned long free_pages)
{
    // What is in use at boot, with half as much again for the kernel's own growth, is not
    // available to open files; at least one page always is.
    unsigned long in_use = total_pages - free_pages;
    unsigned long reserve = min(in_use * 3 / 2, total_pages - 1);
    // About 10% of the remaining memory, at roughly 1 KiB per open file.
    unsigned long n = (total_pages - reserve) * (PAGE_SIZE / 1024) / 10;
    return max(n, 8192ul);
}

void files_maxfiles_init()
{
    files_stat.max_files = files_max_for_memory(totalram_pages(), global_free_pages());
}

__init_text void vfs_caches_init()
{
    // "names_cache" and "dentry".
    dentry_caches_init();
    inode_cache_init();
    files_init();
    files_maxfiles_init();
    mnt_init();
    // The block devices' inode cache comes with the block layer.
    chrdev_init();
}

// ---- initcalls -----------------------------------------------------------------------------

workqueue* isw_wq;

// Switching inodes between writeback contexts of control groups runs on its own queue, so
// that unmount can wait for the switches still in flight.
__init_text int cgroup_writeback_init()
{
    isw_wq = alloc_workqueue("inode_switch_wbs", 0, 0);
    if (!isw_wq)
        return -ENOMEM;
    return 0;
}

namespace {

int one = 1;
int four = 4;
int zero = 0;

sysctl_table fs_vm_table[] = {
    {"drop_caches", &sysctl_drop_caches, sizeof(int), 0200, nullptr, drop_caches_sysctl_handler, nullptr,
     &one, &four},
    {"vfs_cache_pressure", &sysctl_vfs_cache_pressure, sizeof(int), 0644, nullptr, proc_dointvec_minmax,
     nullptr, &zero, nullptr},
    {},
};

sysctl_table fs_vm_root_table[] = {
    {"vm", nullptr, 0, 0555, fs_vm_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

}  // namespace

__init_text int fs_vm_sysctl_init()
{
    (void)register_sysctl_table(fs_vm_root_table);
    return 0;
}

const sysctl_table* drop_caches_table_entry()
{
    return &fs_vm_table[0];
}

void cgroup_writeback_umount()
{
    // Nothing queues inode switches while control-group writeback is not built; flushing the
    // empty queue is what waiting for them will be.
    if (isw_wq)
        flush_workqueue(isw_wq);
}

}  // namespace varnu
