// The start-up that block-device records need in a host test binary, once per binary: the
// inode and dentry caches, the mount cache, the buffer heads' cache, then the "bdev" pseudo file system with its
// records' cache, as start-up makes them. For fixtures of other folders whose cases take
// records (bdget, blkdev_get).
#pragma once

#include <varnu/blkdev.h>
#include <varnu/buffer_head.h>
#include <varnu/dcache.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/radix-tree.h>
#include <varnu/task_fs_info.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

namespace varnu::test {

// The records' own part, for a binary whose caches are up already (once per binary): the
// records are found through the inode hash, and their pages are cut into buffer heads.
inline bool bdev_records_setup()
{
    if (!inode_hashtable) {
        static hlist_head buckets[64];
        for (hlist_head& b : buckets)
            hlist_init(&b);
        inode_hashtable = buckets;
        inode_hash_shift = 6;
        inode_hash_mask = 63;
    }
    buffer_head_cache_init();
    bdev_pseudo_fs_init();
    return blockdev_superblock != nullptr;
}

inline bool bdev_host_setup()
{
    static const bool ready = [] {
        workqueue_host_setup();
        wait_bit_init();
        radix_tree_cache_init();
        if (dcache_init(8) || namei_init() || mnt_init_cache() || fs_info_init())
            return false;
        if (!inode_cachep)
            inode_cache_init();
        return bdev_records_setup();
    }();
    return ready;
}

}  // namespace varnu::test
