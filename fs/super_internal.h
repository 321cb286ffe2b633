// What the superblock, start-up and cache-dropping code of the file-system core share among
// themselves (fs/super.cpp, fs/super_helpers.cpp, fs/fs_init.cpp, fs/drop_caches.cpp).
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/super.h>
#include <varnu/sysctl.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct workqueue;

// Guards super_blocks, every type's fs_supers list and every s_count; never held while
// sleeping.
extern spinlock_t sb_lock;
// Drops a passive reference with sb_lock held; the last one unlinks and frees the record.
void put_super_ref_locked(superblock* s);

// Calls fn for each superblock that `supers()` walks (super_blocks through s_list, or a type's
// fs_supers through s_instances) and that is still hashed, pinned by s_count and with sb_lock
// released. The walk is made under sb_lock, and the previous superblock is let go only after
// sb_lock is retaken, so that the walk can step on from it.
template <typename Supers, typename Fn>
void walk_pinned_supers(Supers supers, Fn fn)
{
    superblock* prev = nullptr;
    spin_lock(&sb_lock);
    for (superblock* sb : supers()) {
        if (hlist_unlinked(&sb->s_instances))
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        fn(sb);
        spin_lock(&sb_lock);
        if (prev)
            put_super_ref_locked(prev);
        prev = sb;
    }
    if (prev)
        put_super_ref_locked(prev);
    spin_unlock(&sb_lock);
}

// The whole list of superblocks, for walk_pinned_supers.
inline auto all_supers()
{
    return list_entries(&super_blocks, &superblock::s_list);
}

// The "drop_caches" sysctl (mode 0200, values 1 to 4): 0 or the integer handler's error.
[[nodiscard]] int drop_caches_sysctl_handler(const sysctl_table* table, int write, void __user* buffer,
                                             size_t* lenp, s64* ppos);
// Its entry in the virtual-memory sysctl table.
const sysctl_table* drop_caches_table_entry();

// Initcall of the start-up: the virtual-memory sysctls.
int fs_vm_sysctl_init();

// Queues `fn` on system_wq with a work item of its own, which `fn` frees: from any context
// (the system-request keys), never sleeping; nothing happens when no item can be allocated.
void schedule_emergency_work(work_func_t fn);

// The mount hashes ("Mount-cache", "Mountpoint-cache"), sized at start-up for the mount tree,
// and their set-up with the "mnt_cache" objects and the "fs" object of sysfs.
extern hlist_head* mount_hash_table;
extern unsigned mount_hash_shift;
extern unsigned mount_hash_mask;
extern hlist_head* mountpoint_hash_table;
extern unsigned mountpoint_hash_shift;
extern unsigned mountpoint_hash_mask;
void mnt_init();

}  // namespace varnu
