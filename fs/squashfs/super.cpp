// Squashfs mounting: the superblock checks in their order, the caches, streams and tables a
// mount sets up, the superblock operations and the file-system type.
#include "squashfs.h"

#include <uapi/varnu/stat.h>
#include <varnu/blkdev.h>
#include <varnu/devnum.h>
#include <varnu/genhd.h>
#include <varnu/byteorder.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exportfs.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/writeback.h>

namespace varnu {

namespace {

// Connects squashfs to the file-system layer: start-up creates the inode cache and registers the
// type, and a mount then runs from the context setup through get_tree_bdev into
// squashfs_mount_fill. That function reads the superblock, checks it field by field and hangs the
// caches, streams and index tables on the squashfs_sb_info kept in s_fs_info. One teardown serves
// both a failed mount and put_super, so a member must be null or valid wherever the fill can fail.
// The inode cache is shared by all mounts and has to exist before the type is registered.
kmem_cache* squashfs_inode_cachep;

inline u16 sb16(const squashfs_super_block* s, unsigned at) { return get_unaligned_le16(s->bytes + at); }
inline u32 sb32(const squashfs_super_block* s, unsigned at) { return get_unaligned_le32(s->bytes + at); }
inline u64 sb64(const squashfs_super_block* s, unsigned at) { return get_unaligned_le64(s->bytes + at); }

// Everything a mount has set up so far, in the order caches, streams, tables, record.
void squashfs_free_msblk(superblock* sb)
{
    // A mount that failed early arrives here with later members still null from kzalloc, so the
    // destroy calls see null pointers too. Clearing s_fs_info at the end turns a second call into
    // a no-op.
    squashfs_sb_info* msblk = squashfs_sb(sb);
    if (!msblk)
        return;
    squashfs_cache_destroy(msblk->meta_cache);
    squashfs_cache_destroy(msblk->frag_cache);
    squashfs_cache_destroy(msblk->read_page);
    squashfs_streams_destroy(msblk);
    kfree(msblk->export_index);
    kfree(msblk->frag_index);
    kfree(msblk->id_index);
    kfree(msblk->xattr_index);
    kfree(msblk->meta_index);
    kfree(msblk);
    sb->s_fs_info = nullptr;
}

// The device number in the 32-bit encoding of statfs and of the image's device nodes.
u32 encode_dev32(dev_t dev)
{
    // The minor is split around the major: its low byte stays at the bottom, its higher bits move
    // up to bit 20. Major 259, minor 300 (0x12c) gives 0x2c | 0x10300 | 0x100000 = 0x11032c.
    unsigned major = MAJOR(dev), minor = MINOR(dev);
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

void squashfs_release_super(superblock* sb)
{
    squashfs_free_msblk(sb);
}

int squashfs_fs_statistics(dentry* d, kstatfs* buf)
{
    squashfs_sb_info* msblk = squashfs_sb(d->d_sb);
    buf->f_type = s32(SQUASHFS_MAGIC);
    buf->f_bsize = s32(msblk->data_block_bytes);
    // Rounds up to whole data blocks: an image of 300000 bytes with 131072-byte blocks (shift 17)
    // gives (299999 >> 17) + 1 = 3.
    buf->f_blocks = ((u64(msblk->image_size) - 1) >> msblk->data_block_shift) + 1;
    buf->f_bfree = buf->f_bavail = 0;
    buf->f_files = msblk->inode_count;
    buf->f_ffree = 0;
    buf->f_namelen = SQUASHFS_NAME_LEN;
    buf->f_fsid[0] = s32(encode_dev32(d->d_sb->s_dev));
    buf->f_fsid[1] = 0;
    return 0;
}

inode* squashfs_inode_alloc(superblock*)
{
    // The object is not cleared on allocation: fields outside vfs_inode keep leftovers from an
    // earlier user until they are set.
    auto* ei = static_cast<squashfs_inode_info*>(kmem_cache_alloc(squashfs_inode_cachep, GFP_KERNEL));
    return ei ? &ei->vfs_inode : nullptr;
}

void squashfs_inode_free(inode* i)
{
    kmem_cache_free(squashfs_inode_cachep, squashfs_i(i));
}

const super_operations squashfs_sb_operations = {
    .alloc_inode = squashfs_inode_alloc,
    .free_inode = squashfs_inode_free,
    .put_super = squashfs_release_super,
    .statfs = squashfs_fs_statistics,
};

int squashfs_mount_tree(fs_context* fc)
{
    return get_tree_bdev(fc, squashfs_mount_fill);
}

int squashfs_remount(fs_context* fc)
{
    // Nothing is ever dirty here; whatever the request, the superblock stays read-only.
    (void)sync_filesystem(fc->root->d_sb);
    // A request for a writable remount is not refused: the flag is put back and the call succeeds.
    fc->sb_flags |= SB_RDONLY;
    return 0;
}

const fs_context_ops squashfs_fc_operations = {
    .build_tree = squashfs_mount_tree,
    .apply_reconfigure = squashfs_remount,
};

// Slab constructor: it runs when the cache creates an object, not on each allocation, so an inode
// must go back to the cache in its initialised state.
void init_once(void* object)
{
    inode_init_once(&static_cast<squashfs_inode_info*>(object)->vfs_inode);
}

}  // namespace

int squashfs_setup_context(fs_context* fc)
{
    fc->ops = &squashfs_fc_operations;
    return 0;
}

int squashfs_mount_fill(superblock* sb, fs_context* fc)
{
    // Silences only the message about a missing signature, which is normal while file-system types
    // are being probed; later failures are still logged.
    const bool silent = fc->sb_flags & SB_SILENT;
    squashfs_sb_info* msblk;
    squashfs_super_block* sblk = nullptr;
    inode* root;
    u64 next_table, xattr_pos, export_pos;
    s64 root_inode;
    u16 flags;
    int err;

    // Zeroed memory matters: the shared failure path hands every member to its destroy or free
    // call, whether or not the mount got that far.
    sb->s_fs_info = kzalloc(sizeof(squashfs_sb_info), GFP_KERNEL);
    if (!sb->s_fs_info) {
        pr_err("squashfs: SQUASHFS error: Failed to allocate squashfs_sb_info\n");
        return -ENOMEM;
    }
    msblk = squashfs_sb(sb);

    msblk->dev_block_size = sb_min_blocksize(sb, 1024);
    // Tested before the shift is derived, because __builtin_ctz is undefined for zero. A block
    // size of 1024 gives shift 10.
    if (!msblk->dev_block_size) {
        err = -EINVAL;
        goto failed_mount;
    }
    msblk->dev_block_shift = __builtin_ctz(unsigned(msblk->dev_block_size));
    mutex_init(&msblk->meta_index_mutex);

    // The superblock is read as an uncompressed table; the bound check of the reader needs an
    // image size, which the superblock itself gives only once read.
    msblk->image_size = SQUASHFS_SUPER_BYTES;
    sblk = static_cast<squashfs_super_block*>(squashfs_load_table(sb, 0, SQUASHFS_SUPER_BYTES));
    if (IS_ERR(sblk)) {
        logfc(fc, "e unable to read squashfs_super_block");
        err = PTR_ERR(sblk);
        // The failure path ends in kfree(sblk), which must not see an error pointer. The other
        // loads below reset their members to null for the same reason.
        sblk = nullptr;
        goto failed_mount;
    }

    sb->s_magic = sb32(sblk, sqsb::signature);
    if (sb->s_magic != SQUASHFS_MAGIC) {
        if (!silent) {
            char name[32];
            logfc(fc, "e Can't find a SQUASHFS superblock on %s", bdevname(sb->s_bdev, name));
        }
        err = -EINVAL;
        goto failed_mount;
    }

    {
        s16 major = s16(sb16(sblk, sqsb::version_major));
        s16 minor = s16(sb16(sblk, sqsb::version_minor));
        // Version 4.0 passes; 3.1 is refused as older, 4.1 and 5.0 as newer.
        if (major <= 3) {
            logfc(fc, "e Major/Minor mismatch, older Squashfs %d.%d filesystems are unsupported",
                  major, minor);
            err = -EINVAL;
            goto failed_mount;
        }
        if (major != 4 || minor > 0) {
            logfc(fc, "e Major/Minor mismatch, trying to mount newer %d.%d filesystem", major, minor);
            logfc(fc, "e Please update your kernel");
            err = -EINVAL;
            goto failed_mount;
        }
    }

    // The result is used without a null test, so the lookup has to answer an unknown id with an
    // entry too, one whose supported is zero.
    msblk->compressor = squashfs_find_compressor(sb16(sblk, sqsb::compressor_id));
    if (!msblk->compressor->supported) {
        logfc(fc, "e Filesystem uses \"%s\" compression. This is not supported",
              msblk->compressor->name);
        err = -EINVAL;
        goto failed_mount;
    }

    // Replaces the provisional size used to read the superblock. A stored value with the top bit
    // set turns negative and is refused, and so is an image larger than its device, before any
    // table is loaded against this limit.
    msblk->image_size = s64(sb64(sblk, sqsb::image_size));
    if (msblk->image_size < 0 || msblk->image_size > i_size_read(sb->s_bdev->bd_cache_inode)) {
        err = -EINVAL;
        goto failed_mount;
    }

    msblk->data_block_bytes = sb32(sblk, sqsb::data_block_bytes);
    if (msblk->data_block_bytes > SQUASHFS_FILE_MAX_SIZE)
        goto insanity;
    // A data block has to cover at least one page.
    if (msblk->data_block_bytes < SQUASHFS_PAGE_SIZE) {
        logfc(fc, "e Page size > filesystem block size (%d).  This is currently not supported!",
              int(msblk->data_block_bytes));
        err = -EINVAL;
        goto failed_mount;
    }

    msblk->data_block_shift = sb16(sblk, sqsb::data_block_shift);
    // Bounding the shift first keeps the next comparison defined, since shifting a 32-bit one by
    // 32 or more is not. The two fields must then agree: 131072 needs shift 17, while shift 16
    // yields 65536 and is refused. This also proves the block size a power of two.
    if (msblk->data_block_shift > SQUASHFS_FILE_MAX_LOG) {
        err = -EINVAL;
        goto failed_mount;
    }
    if (msblk->data_block_bytes != u32(1) << msblk->data_block_shift)
        goto insanity;

    // The reference combines a metadata block's position with an offset inside the unpacked block;
    // only the offset can be judged here.
    root_inode = s64(sb64(sblk, sqsb::root_inode_ref));
    if (squashfs_inode_offset(root_inode) > SQUASHFS_METADATA_SIZE)
        goto insanity;

    // Taken over unchecked for now: the two area positions are compared only after the tables have
    // shown where the first of them starts.
    msblk->inode_area_pos = sb64(sblk, sqsb::inode_area_pos);
    msblk->directory_area_pos = sb64(sblk, sqsb::directory_area_pos);
    msblk->inode_count = sb32(sblk, sqsb::inode_count);
    msblk->fragment_count = sb32(sblk, sqsb::fragment_entry_count);
    msblk->id_count = sb16(sblk, sqsb::id_entry_count);
    flags = sb16(sblk, sqsb::option_flags);

    // Limits a file to 0xffffffff pages, so page indexes fit in 32 bits. The time limits match
    // timestamps stored as unsigned 32-bit seconds.
    sb->s_maxbytes = s64(0xffffffffull) << SQUASHFS_PAGE_SHIFT;
    sb->s_time_min = 0;
    sb->s_time_max = 0xffffffff;
    sb->s_flags |= SB_RDONLY;
    // Must be set before new_inode below, which allocates through alloc_inode; a plain inode would
    // lack the squashfs_inode_info that squashfs_i expects around it.
    sb->s_op = &squashfs_sb_operations;

    // Preset for the two cache creations that follow, which report failure as null and carry no
    // code of their own.
    err = -ENOMEM;
    msblk->meta_cache = squashfs_cache_create("metadata", SQUASHFS_CACHED_BLKS, SQUASHFS_METADATA_SIZE);
    if (!msblk->meta_cache)
        goto failed_mount;

    // One entry for each decompressor stream, each entry holding a whole data block.
    msblk->read_page = squashfs_cache_create("data", squashfs_stream_count(), int(msblk->data_block_bytes));
    if (!msblk->read_page) {
        logfc(fc, "e Failed to allocate read_page block");
        goto failed_mount;
    }

    msblk->streams = squashfs_compressor_start(sb, flags);
    if (IS_ERR(msblk->streams)) {
        err = PTR_ERR(msblk->streams);
        msblk->streams = nullptr;
        // Enters the failure path past the -EINVAL assignment, so the code from the compressor
        // start reaches the caller.
        goto insanity_with_err;
    }

    // Extended attributes are not supported: their index only bounds the tables before it.
    xattr_pos = sb64(sblk, sqsb::xattr_index_pos);
    if (xattr_pos == SQUASHFS_INVALID_BLK) {
        next_table = u64(msblk->image_size);
    } else {
        // Only the 16-byte header is read; its first 8 bytes say where the attribute area starts,
        // and that becomes the upper limit for the tables before it.
        void* xattr_id = squashfs_load_table(sb, xattr_pos, 16);
        if (IS_ERR(xattr_id)) {
            logfc(fc, "e unable to read xattr id index table");
            err = PTR_ERR(xattr_id);
            goto failed_mount;
        }
        next_table = get_unaligned_le64(xattr_id);
        kfree(xattr_id);
        pr_err("squashfs: SQUASHFS error: Xattrs in filesystem, these will be ignored\n");
    }
    msblk->xattr_area_pos = next_table;

    // The tables are loaded from the end of the image backwards, each against the start of the one
    // after it. Without attributes an image of 100000 bytes loads the id index against 100000; if
    // entry 0 of that index is 99000, the export index is loaded against 99000. Changing the order
    // would hand a loader the wrong limit.
    msblk->id_index = squashfs_load_id_index(sb, sb64(sblk, sqsb::id_index_pos), next_table, msblk->id_count);
    if (IS_ERR(msblk->id_index)) {
        logfc(fc, "e unable to read id index table");
        err = PTR_ERR(msblk->id_index);
        msblk->id_index = nullptr;
        goto failed_mount;
    }
    next_table = le64_to_cpu(msblk->id_index[0]);

    export_pos = sb64(sblk, sqsb::export_index_pos);
    // The export table is optional. Without it s_export_op is left alone and next_table still
    // holds the start of the id table.
    if (export_pos != SQUASHFS_INVALID_BLK) {
        msblk->export_index = squashfs_load_export_index(sb, export_pos, next_table, msblk->inode_count);
        if (IS_ERR(msblk->export_index)) {
            logfc(fc, "e unable to read inode lookup table");
            err = PTR_ERR(msblk->export_index);
            msblk->export_index = nullptr;
            goto failed_mount;
        }
        next_table = le64_to_cpu(msblk->export_index[0]);
        sb->s_export_op = &squashfs_handle_ops;
    }

    // An image without fragments gets neither the cache nor the index, and both members stay null.
    if (msblk->fragment_count) {
        msblk->frag_cache = squashfs_cache_create("fragment", SQUASHFS_CACHED_FRAGMENTS,
                                                  int(msblk->data_block_bytes));
        if (!msblk->frag_cache) {
            err = -ENOMEM;
            goto failed_mount;
        }
        msblk->frag_index = squashfs_load_fragment_index(sb, sb64(sblk, sqsb::fragment_index_pos),
                                                         next_table, msblk->fragment_count);
        if (IS_ERR(msblk->frag_index)) {
            logfc(fc, "e unable to read fragment index table");
            err = PTR_ERR(msblk->frag_index);
            msblk->frag_index = nullptr;
            goto failed_mount;
        }
        next_table = le64_to_cpu(msblk->frag_index[0]);
    }

    // The inode area must start before the directory area, so equal positions fail, while a
    // directory area starting exactly at the first table passes.
    if (msblk->directory_area_pos > next_table || msblk->inode_area_pos >= msblk->directory_area_pos)
        goto insanity;

    root = new_inode(sb);
    if (!root) {
        err = -ENOMEM;
        goto failed_mount;
    }
    err = squashfs_fill_inode(root, root_inode);
    if (err) {
        // Marking the half-filled inode bad before the last iput keeps its release from relying on
        // fields that were never set.
        make_bad_inode(root);
        iput(root);
        goto failed_mount;
    }
    // new_inode leaves the inode unhashed, so it is hashed by hand, and only after the fill has
    // given it its number.
    insert_inode_hash(root);
    sb->s_root = d_make_root(root);
    if (!sb->s_root) {
        pr_err("squashfs: SQUASHFS error: Root inode create failed\n");
        err = -ENOMEM;
        // No iput here, unlike the fill failure above: d_make_root takes over the inode reference
        // even when it fails.
        goto failed_mount;
    }
    // Whatever is needed later has been copied into msblk and sb, so the raw superblock can go.
    kfree(sblk);
    return 0;

// The labels fall through: the first sets the code, the second logs, the third releases everything
// set up so far.
insanity:
    err = -EINVAL;
insanity_with_err:
    logfc(fc, "e squashfs image failed sanity check");
failed_mount:
    squashfs_free_msblk(sb);
    kfree(sblk);
    return err;
}

fs_type squashfs_fs_type = {
    .name = "squashfs",
    .fs_flags = FS_REQUIRES_DEV,
    .init_fs_context = squashfs_setup_context,
    .kill_sb = kill_block_super,
};

int squashfs_module_start()
{
    squashfs_inode_cachep = kmem_cache_create("squashfs_inode_cache", sizeof(squashfs_inode_info), 0,
                                              SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT,
                                              init_once);
    if (!squashfs_inode_cachep)
        return -ENOMEM;
    // Registration comes last because a mount may start as soon as the type is visible. If it
    // fails, rcu_barrier lets pending RCU callbacks finish before the cache they could free into
    // is destroyed.
    int err = register_filesystem(&squashfs_fs_type);
    if (err) {
        rcu_barrier();
        kmem_cache_destroy(squashfs_inode_cachep);
        squashfs_inode_cachep = nullptr;
        return err;
    }
    pr_info("squashfs: version 4.0 (2009/01/31)\n");
    return 0;
}

namespace {

__init_text int squashfs_initcall()
{
    return squashfs_module_start();
}
// File-system initcalls run ahead of the device-level ones during boot.
fs_initcall(squashfs_initcall);

}  // namespace

}  // namespace varnu
