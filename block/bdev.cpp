// Block device records and the "bdev" pseudo file system.
//
// Every device number the system touches has one block_device record, allocated together
// with an inode of the internal "bdev" file system; that inode's page cache caches the
// device's blocks. A record lives as long as its inode has references: the pseudo file
// system deletes the inode at its last iput and the record goes with it. Device-node inodes
// of real file systems keep one reference on the record they were tied to until they are
// evicted (or find their record stale).
#include <varnu/blkdev.h>

#include <uapi/varnu/stat.h>
#include <varnu/backing-dev.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/filemap.h>
#include <varnu/fs_context.h>
#include <varnu/genhd.h>
#include <varnu/inode.h>
#include <varnu/ktl/new.h>
#include <varnu/libfs.h>
#include <varnu/list.h>
#include <varnu/mount.h>
#include <varnu/pagemap.h>
#include <varnu/panic.h>
#include <varnu/preempt.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/swap.h>
#include <varnu/writeback.h>

#include "bdev_internal.h"

namespace varnu {

// Hands out reference-counted device records and keeps each device's block size, cache and freeze
// state. bdev_pseudo_fs_init must run first, because bdget looks records up on the superblock it
// stores. bdget finds or builds a record, bdgrab and bdput move the reference count of its inode,
// and the last put ends in bdev_inode_evict. Opening a device node goes through
// bdev_acquire_for_inode, which ties the node to the record and points the node's mapping at the
// device's cache. The block-size, sync and freeze functions below all work on that one cache.
superblock* blockdev_superblock;
// Guards all_bdevs and the i_bdev and i_mapping of device nodes. It must not be held across bdput:
// the last put reaches bdev_inode_evict, which takes it again.
DEFINE_SPINLOCK(bdev_global_lock);

namespace {

constexpr u32 BDEVFS_MAGIC = 0x62646576;  // "bdev"

constinit list_head all_bdevs = list_head_init(all_bdevs);  // bdev_global_lock
kmem_cache* bdev_cachep;

// A slab constructor runs when the cache creates an object, not at each allocation. A freed pair
// must therefore go back in its constructed state, which is why eviction re-initialises the list
// link and resets bd_backing_info.
void bdev_inode_ctor(void* obj)
{
    auto* pair = new (obj) bdev_inode_pair;
    block_device* bdev = &pair->bdev;
    memset(static_cast<void*>(bdev), 0, sizeof(*bdev));
    mutex_init(&bdev->bd_mutex);
    list_init(&bdev->bd_holder_links);
    list_init(&bdev->bd_all_link);
    bdev->bd_backing_info = &noop_backing_dev_info;
    inode_init_once(&pair->vfs_inode);
    mutex_init(&bdev->bd_fsfreeze_mutex);
}

inode* bdev_inode_alloc(superblock* sb)
{
    auto* pair = static_cast<bdev_inode_pair*>(kmem_cache_alloc(bdev_cachep, GFP_KERNEL));
    return pair ? &pair->vfs_inode : nullptr;
}

void bdev_inode_free(inode* ino)
{
    kmem_cache_free(bdev_cachep, container_of(ino, &bdev_inode_pair::vfs_inode));
}

// The cache is emptied before clear_inode, which expects an inode without pages. The record leaves
// all_bdevs before its memory can be freed, so a walker holding bdev_global_lock does not meet a
// freed record.
void bdev_inode_evict(inode* ino)
{
    block_device* bdev = I_BDEV(ino);
    truncate_inode_pages_final(&ino->i_data);
    clear_inode(ino);
    {
        spin_lock_guard g(&bdev_global_lock);
        list_unlink_init(&bdev->bd_all_link);
    }
    // The record goes with the inode: its writeback context is let go here.
    if (ino->i_wb) {
        WARN_ON_ONCE(!(ino->i_state & I_CLEAR));
        inode_detach_wb(ino);
    }
    if (bdev->bd_backing_info != &noop_backing_dev_info) {
        bdi_put(bdev->bd_backing_info);
        bdev->bd_backing_info = &noop_backing_dev_info;
    }
}

const super_operations bdev_sops = {
    .alloc_inode = bdev_inode_alloc,
    .free_inode = bdev_inode_free,
    .drop_inode = generic_delete_inode,
    .evict_inode = bdev_inode_evict,
    .statfs = simple_statfs,
};

int bdev_fs_init_context(fs_context* fc)
{
    pseudo_fs_context* ctx = init_pseudo(fc, BDEVFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    // Lets write-back of these inodes be charged to cgroups; an inode may then be attached to a
    // write-back context, which eviction detaches.
    fc->s_iflags |= SB_I_CGROUP_WRITEBACK;
    ctx->ops = &bdev_sops;
    return 0;
}

fs_type bdev_fs_type = {
    .name = "bdev",
    .init_fs_context = bdev_fs_init_context,
    .kill_sb = kill_anon_super,
};

// Adds the bits above the low 20 to the low 20. Different numbers may collide: 0x800001 gives 8 +
// 1 = 9 and 0x700002 gives 7 + 2 = 9, so bdev_inode_match compares the full number.
u32 bdev_hash(dev_t devt) { return (devt >> 20) + (devt & 0xfffff); }

int bdev_inode_match(inode* ino, void* data) { return I_BDEV(ino)->bd_devnum == *static_cast<dev_t*>(data); }

int bdev_inode_set_devnum(inode* ino, void* data)
{
    I_BDEV(ino)->bd_devnum = *static_cast<dev_t*>(data);
    return 0;
}

// The base-two logarithm, for powers of two only: 4096 gives 12. Zero has no defined result.
unsigned blkbits_of(u32 size) { return unsigned(__builtin_ctz(size)); }

}  // namespace

// Valid only for inodes that bdev_inode_alloc made. A device node of another file system is not
// embedded in a pair; its record is reached through i_bdev.
block_device* I_BDEV(inode* ino)
{
    return &container_of(ino, &bdev_inode_pair::vfs_inode)->bdev;
}

void bdev_pseudo_fs_init()
{
    bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev_inode_pair), 0,
                                    SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT | SLAB_PANIC,
                                    bdev_inode_ctor);
    if (!bdev_cachep)
        panic("Cannot create bdev_cache\n");
    if (register_filesystem(&bdev_fs_type))
        panic("Cannot register bdev pseudo-fs");
    mount_public* mnt = kern_mount(&bdev_fs_type);
    if (IS_ERR(mnt))
        panic("Cannot create bdev pseudo-fs");
    blockdev_superblock = mnt->mnt_sb;
}

// Returns the record with a reference the caller must drop with bdput, or null when no inode could
// be had. An existing record comes back as it is, with its block size and state kept.
block_device* bdget(dev_t devt)
{
    inode* ino = iget5_locked(blockdev_superblock, bdev_hash(devt), bdev_inode_match, bdev_inode_set_devnum, &devt);
    if (!ino)
        return nullptr;
    block_device* bdev = I_BDEV(ino);
    if (!(ino->i_state & I_NEW))
        return bdev;
    // Only the creator of a new inode gets here. Other lookups of the same number wait until
    // unlock_new_inode, so these fields must all be set before it.
    bdev->bd_whole = nullptr;
    bdev->bd_mounted_sb = nullptr;
    bdev->bd_cache_inode = ino;
    bdev->bd_blksize = 1u << ino->i_blkbits;
    bdev->bd_part_opens = 0;
    bdev->bd_needs_rescan = 0;
    ino->i_mode = S_IFBLK;
    ino->i_rdev = devt;
    ino->i_bdev = bdev;
    ino->i_data.a_ops = &bdev_aops;
    mapping_set_gfp_mask(&ino->i_data, GFP_USER);
    {
        spin_lock_guard g(&bdev_global_lock);
        list_push_front(&bdev->bd_all_link, &all_bdevs);
    }
    unlock_new_inode(ino);
    return bdev;
}

// The caller must already hold a reference or otherwise know that one exists, since ihold does not
// revive an inode whose count has reached zero.
block_device* bdgrab(block_device* bdev)
{
    ihold(bdev->bd_cache_inode);
    return bdev;
}

void bdput(block_device* bdev)
{
    iput(bdev->bd_cache_inode);
}

// Takes the record out of the hash without ending it: present holders keep it and bdev_is_stale
// turns true, while the next bdget of the number builds a new record. The iput drops the reference
// ilookup5 took.
void bdev_unhash_by_devt(dev_t devt)
{
    inode* ino = ilookup5(blockdev_superblock, bdev_hash(devt), bdev_inode_match, &devt);
    if (!ino)
        return;
    if (!inode_unhashed(ino) && !hlist_is_fake(&ino->i_hash))
        remove_inode_hash(ino);
    iput(ino);
}

bool bdev_is_stale(block_device* bdev)
{
    return inode_unhashed(bdev->bd_cache_inode);
}

block_device* bdev_acquire_for_inode(inode* ino)
{
    {
        spin_lock_guard g(&bdev_global_lock);
        block_device* bdev = ino->i_bdev;
        if (bdev && !inode_unhashed(bdev->bd_cache_inode)) {
            bdgrab(bdev);
            return bdev;
        }
    }
    // A record of a removed device: the node lets it go and takes the current one.
    if (ino->i_bdev)
        bdev_forget_inode(ino);
    // Looked up without the spinlock, because bdget may sleep. Another opener may tie the node
    // meanwhile, hence the second test of i_bdev below. The reference from bdget goes to the
    // caller.
    block_device* bdev = bdget(ino->i_rdev);
    if (!bdev)
        return nullptr;
    spin_lock_guard g(&bdev_global_lock);
    if (!ino->i_bdev) {
        // The node's own reference, kept until bdev_forget_inode.
        bdgrab(bdev);
        ino->i_bdev = bdev;
        ino->i_mapping = bdev->bd_cache_inode->i_mapping;
    }
    return bdev;
}

void bdev_forget_inode(inode* ino)
{
    block_device* bdev = nullptr;
    {
        spin_lock_guard g(&bdev_global_lock);
        // An inode of the bdev file system points at its own record, set by bdget without taking a
        // reference, so it must not be untied or put here.
        if (!sb_is_blkdev_sb(ino->i_sb)) {
            bdev = ino->i_bdev;
            ino->i_bdev = nullptr;
            ino->i_mapping = &ino->i_data;
        }
    }
    // Put after the lock is released, since this may be the last reference and eviction takes
    // bdev_global_lock.
    if (bdev)
        bdput(bdev);
}

unsigned long bdev_total_cached_pages()
{
    unsigned long total = 0;
    spin_lock_guard g(&bdev_global_lock);
    for (block_device* bdev : list_entries(&all_bdevs, &block_device::bd_all_link))
        total += bdev->bd_cache_inode->i_mapping->nr_pages;
    return total;
}

// Calls fn with bd_mutex held, for open devices that have cached pages; an open device with an
// empty cache is skipped. It sleeps, and fn must not take that mutex again.
void for_each_open_bdev(void (*fn)(block_device* bdev, void* arg), void* arg)
{
    superblock* sb = blockdev_superblock;
    if (!sb)
        return;
    inode* old = nullptr;
    // The superblock's inode list takes no lock of its own on this one-processor build:
    // holding it is running with preemption off.
    preempt_disable();
    for (inode* ino : list_entries(&sb->s_inodes, &inode::i_sb_list)) {
        if ((ino->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || !ino->i_mapping->nr_pages)
            continue;
        // The reference keeps this inode on the list while preemption is on, so the walk can go on
        // from it. The previous one is put only now, with preemption on, because iput may sleep.
        inode_get_ref(ino);
        preempt_enable();
        if (old)
            iput(old);
        old = ino;
        block_device* bdev = I_BDEV(ino);
        mutex_lock(&bdev->bd_mutex);
        if (bdev->bd_open_count)
            fn(bdev, arg);
        mutex_unlock(&bdev->bd_mutex);
        preempt_disable();
    }
    preempt_enable();
    if (old)
        iput(old);
}

// ---- block size ----

u32 bdev_logical_block_size(block_device* bdev)
{
    // The disk's queue comes first, then the record's own; with neither, the size is 512.
    request_queue* q = bdev->bd_gendisk ? bdev->bd_gendisk->queue : bdev->bd_req_queue;
    return q ? queue_lbs(q) : 512;
}

// Accepts powers of two from 512 to PAGE_SIZE that are no smaller than the logical block: 3072
// fails because 3072 & 3071 is 2048. Dirty pages are written before the size changes and the cache
// is dropped after it, so no page laid out for the old size is used with the new one.
int set_blocksize(block_device* bdev, int size)
{
    if (size < 512 || size > int(PAGE_SIZE) || (size & (size - 1)))
        return -EINVAL;
    if (u32(size) < bdev_logical_block_size(bdev))
        return -EINVAL;
    if (bdev->bd_blksize == u32(size))
        return 0;
    (void)sync_blockdev(bdev);
    bdev->bd_blksize = u32(size);
    bdev->bd_cache_inode->i_blkbits = u8(blkbits_of(u32(size)));
    kill_bdev(bdev);
    return 0;
}

// Returns the size on success and 0 on failure, the reverse of set_blocksize. On failure the
// superblock's fields stay unchanged.
int sb_set_blocksize(superblock* sb, int size)
{
    if (set_blocksize(sb->s_bdev, size))
        return 0;
    sb->s_blocksize = u32(size);
    sb->s_blocksize_bits = u8(blkbits_of(u32(size)));
    return size;
}

int sb_min_blocksize(superblock* sb, int size)
{
    int minsize = int(bdev_logical_block_size(sb->s_bdev));
    if (size < minsize)
        size = minsize;
    return sb_set_blocksize(sb, size);
}

// Doubles from the logical block size while the device size lacks that bit, so the device stays a
// whole number of blocks. With 512-byte blocks and a size of 1049600 (1 MiB + 1024), 512 becomes
// 1024 and stops there. A size of 0 runs up to PAGE_SIZE.
void bdev_set_initial_blocksize(block_device* bdev)
{
    u32 bsize = bdev_logical_block_size(bdev);
    s64 size = i_size_read(bdev->bd_cache_inode);
    while (bsize < PAGE_SIZE && !(size & s64(bsize)))
        bsize <<= 1;
    bdev->bd_blksize = bsize;
    bdev->bd_cache_inode->i_blkbits = u8(blkbits_of(bsize));
}

// ---- the cache ----

void kill_bdev(block_device* bdev)
{
    // Drops dirty pages too, without writing them; a caller that needs the data syncs first. Value
    // entries count as well, as a mapping without pages can still hold them.
    address_space* mapping = bdev->bd_cache_inode->i_mapping;
    if (!mapping->nr_pages && !mapping->nr_value_entries)
        return;
    truncate_inode_pages(mapping, 0);
}

void invalidate_bdev(block_device* bdev)
{
    address_space* mapping = bdev->bd_cache_inode->i_mapping;
    if (!mapping->nr_pages)
        return;
    // Pages still waiting in per-CPU batches carry an extra reference that would keep them from
    // being invalidated.
    lru_add_drain_all();
    (void)invalidate_mapping_pages(mapping, 0, ~0ul);
}

int sync_blockdev(block_device* bdev)
{
    return bdev ? filemap_write_and_wait(bdev->bd_cache_inode->i_mapping) : 0;
}

// Without wait, write-back is only started and its errors are not collected here.
int blockdev_sync_pages(block_device* bdev, int wait)
{
    if (!bdev)
        return 0;
    address_space* mapping = bdev->bd_cache_inode->i_mapping;
    return wait ? filemap_write_and_wait(mapping) : filemap_flush(mapping);
}

// A mounted file system is synced as a whole, since it may hold dirty data that has not reached
// the device's cache yet.
int fsync_bdev(block_device* bdev)
{
    superblock* sb = get_super(bdev);
    if (sb) {
        int res = sync_filesystem(sb);
        drop_super(sb);
        return res;
    }
    return sync_blockdev(bdev);
}

// Freezes nest by depth: two freezes and two thaws take it through 1, 2, 1, 0, and only the first
// and last act on the file system. Returns null when nothing is mounted; the reference taken here
// is dropped before returning.
superblock* freeze_bdev(block_device* bdev)
{
    mutex_guard g(&bdev->bd_fsfreeze_mutex);
    if (++bdev->bd_fsfreeze_depth > 1) {
        // Frozen already: only say what is mounted.
        superblock* sb = get_super(bdev);
        if (sb)
            drop_super(sb);
        return sb;
    }
    superblock* sb = get_active_super_bdev(bdev);
    if (sb) {
        int err = sb->s_op->freeze_super ? sb->s_op->freeze_super(sb) : freeze_super(sb);
        deactivate_super(sb);
        // Undoes the count, so that the next call tries a real freeze instead of taking the device
        // as frozen.
        if (err) {
            bdev->bd_fsfreeze_depth--;
            return static_cast<superblock*>(ERR_PTR(err));
        }
    }
    (void)sync_blockdev(bdev);
    return sb;
}

// Takes the superblock freeze_bdev returned. An unmatched thaw gives -EINVAL, and a failed one
// restores the depth so it can be tried again.
int thaw_bdev(block_device* bdev, superblock* sb)
{
    mutex_guard g(&bdev->bd_fsfreeze_mutex);
    if (!bdev->bd_fsfreeze_depth)
        return -EINVAL;
    if (--bdev->bd_fsfreeze_depth > 0 || !sb)
        return 0;
    int err = sb->s_op->thaw_super ? sb->s_op->thaw_super(sb) : thaw_super(sb);
    if (err)
        bdev->bd_fsfreeze_depth++;
    return err;
}

}  // namespace varnu
