// Start-up of the file-system core: the early hash tables, the object caches and the
// open-file limit, the initcalls that come later, and the virtual-memory sysctls of this core
// ("drop_caches", "vfs_cache_pressure").
//
// Order matters: the dentry and inode hashes come from boot memory before the page allocator
// is fully up (vfs_caches_init_early); the caches need the object allocator
// (vfs_caches_init); the mount tree needs the caches; everything that needs names and a
// mounted root (the console, the root file system) comes after, from the start routine.
#include <varnu/blkdev.h>
#include <varnu/cdev.h>
#include <varnu/dcache.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/init.h>
#include <varnu/kobject.h>
#include <varnu/kstrtox.h>
#include <varnu/panic.h>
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

#include "mount.h"
#include "super_internal.h"

namespace varnu {

// ---- boot options --------------------------------------------------------------------------

namespace {

// Requested bucket counts; 0 lets the boot-hash allocator size a table from memory.
unsigned long dhash_entries;
unsigned long ihash_entries;
unsigned long mhash_entries;
unsigned long mphash_entries;

// A number in any base the string helper knows ("0x1000" as well as "4096"); an option
// without a value is not consumed.
int hash_entries_option(char* text, unsigned long* entries)
{
    if (!text || !*text)
        return 0;
    *entries = simple_strtoul(text, &text, 0);
    return 1;
}

}  // namespace

__init_text int dhash_entries_option(char* text)
{
    return hash_entries_option(text, &dhash_entries);
}

__init_text int ihash_entries_option(char* text)
{
    return hash_entries_option(text, &ihash_entries);
}

__init_text int mhash_entries_option(char* text)
{
    return hash_entries_option(text, &mhash_entries);
}

__init_text int mphash_entries_option(char* text)
{
    return hash_entries_option(text, &mphash_entries);
}

// ---- the hash tables and the caches ------------------------------------------------------

kobject* fs_kobj;

hlist_head* mount_hash_table;
unsigned mount_hash_shift;
unsigned mount_hash_mask;
hlist_head* mountpoint_hash_table;
unsigned mountpoint_hash_shift;
unsigned mountpoint_hash_mask;

__init_text void vfs_caches_init_early()
{
    // From boot memory, before the page allocator is fully up. The dentry code takes a
    // bucket from the top bits of the hash, the inode code from the low bits.
    unsigned log2 = 0;
    dentry_hash_table = static_cast<hlist_head*>(boot_hash_table_alloc(
        "Dentry cache", sizeof(hlist_head), dhash_entries, 13, HASH_EARLY | HASH_ZERO, &log2, nullptr, 0, 0));
    dentry_hash_shift = 32 - log2;
    inode_hashtable = static_cast<hlist_head*>(boot_hash_table_alloc(
        "Inode-cache", sizeof(hlist_head), ihash_entries, 14, HASH_EARLY | HASH_ZERO, &inode_hash_shift,
        &inode_hash_mask, 0, 0));
}

__init_text void vfs_caches_init()
{
    if (namei_init())
        panic("Cannot create the names_cache\n");
    // The hash exists already: this makes the "dentry" cache.
    if (dcache_init(32 - dentry_hash_shift))
        panic("Cannot create the dentry cache\n");
    inode_cache_init();
    files_init();
    files_maxfiles_init();
    mnt_init();
    // The block devices' records and their pseudo file system.
    bdev_pseudo_fs_init();
    chrdev_init();
}

__init_text void mnt_init()
{
    if (mnt_init_cache())
        panic("Cannot create the mnt_cache\n");
    mount_hash_table = static_cast<hlist_head*>(boot_hash_table_alloc(
        "Mount-cache", sizeof(hlist_head), mhash_entries, 19, HASH_ZERO, &mount_hash_shift, &mount_hash_mask, 0, 0));
    mountpoint_hash_table = static_cast<hlist_head*>(
        boot_hash_table_alloc("Mountpoint-cache", sizeof(hlist_head), mphash_entries, 19, HASH_ZERO,
                              &mountpoint_hash_shift, &mountpoint_hash_mask, 0, 0));
    if (!mount_hash_table || !mountpoint_hash_table)
        panic("Failed to allocate mount hash table\n");
    kernfs_init();
    if (int err = sysfs_setup())
        pr_warn("%s: sysfs_init error: %d\n", __func__, err);
    fs_kobj = kobject_create_and_add("fs", nullptr);
    if (!fs_kobj)
        pr_warn("%s: kobj create error\n", __func__);
    init_mount_tree();
}

// ---- initcalls -----------------------------------------------------------------------------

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
device_initcall(fs_vm_sysctl_init);

const sysctl_table* drop_caches_table_entry()
{
    return &fs_vm_table[0];
}

}  // namespace varnu
