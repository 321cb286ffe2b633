// Mounting JFFS2 on an MTD device: the file-system type and its mount context with the two
// options, the superblock fill, remount, statistics, sync, option display and release.
#include "nodelist.h"

#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exportfs.h>
#include <varnu/fs_context.h>
#include <varnu/fs_parser.h>
#include <varnu/inode.h>
#include <varnu/mtd/mtd.h>
#include <varnu/mtd/super.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/writeback.h>

namespace varnu {

extern const super_operations jffs2_super_operations;
extern const export_operations jffs2_export_ops;

namespace {

// These ids tie the tables below to the switch in jffs2_option_parse: fs_parse returns the id of
// the matching spec, so a new option needs a spec entry and a case there.
enum { OPT_COMPR, OPT_RP_SIZE };

const fs_parameter_spec jffs2_param_specs[] = {
    {"compr", OPT_COMPR, PARAM_ENUM, 0},
    {"rp_size", OPT_RP_SIZE, PARAM_U32, 0},
    {},
};

// "none" is the one value accepted for compr, which is why jffs2_super_show_options can print it
// as a fixed string.
const fs_param_enum jffs2_param_enums[] = {
    {OPT_COMPR, "none", 0},
    {},
};

const fs_param_description jffs2_fs_parameters = {"jffs2", jffs2_param_specs, jffs2_param_enums};

jffs2_fs_info* context_info(fs_context* fc) { return static_cast<jffs2_fs_info*>(fc->s_fs_info); }

int jffs2_option_parse(fs_context* fc, mount_param* param)
{
    param_parse_result result;
    jffs2_fs_info* c = context_info(fc);
    int opt = fs_parse(fc, &jffs2_fs_parameters, param, &result);
    // The error goes back unchanged, so the caller can tell an unknown option from a bad value.
    if (opt < 0)
        return opt;
    switch (opt) {
    case OPT_COMPR:
        // The flag is needed because "none" parses to 0, the same value compr has in a freshly
        // zeroed record.
        c->mount_opts.override_compr = true;
        c->mount_opts.compr = result.uint_32;
        return 0;
    case OPT_RP_SIZE:
        // The option is in KiB but is stored as bytes in 32 bits. The largest accepted value,
        // 0x3fffff (4194303), becomes 0xfffffc00; one more would wrap to 0.
        if (result.uint_32 > 0x3fffff) {
            logfc(fc, "e jffs2: rp_size unrepresentable");
            return -EINVAL;
        }
        c->mount_opts.rp_size = result.uint_32 * 1024;
        c->mount_opts.set_rp_size = true;
        return 0;
    default:
        return -EINVAL;
    }
}

void jffs2_context_free(fs_context* fc)
{
    kfree(fc->s_fs_info);
    fc->s_fs_info = nullptr;
}

// Hash buckets: twice the flash size in MiB, a multiple of 64, within 128..1024.
int inocache_hashsize(u32 flash_size)
{
    // A shift by 19 counts half MiBs, which is twice the size in MiB, and the mask rounds down to
    // a multiple of 64. So 100 MiB gives 200, then 192; 16 MiB gives 32, then 0, and is raised to
    // 128.
    int size = int((flash_size >> 19) & ~0x3fu);
    if (size < 128)
        size = 128;
    if (size > 1024)
        size = 1024;
    return size;
}

void flash_teardown_and_hash(jffs2_fs_info* c)
{
    kvfree(c->inocache_list);
    c->inocache_list = nullptr;
    jffs2_flash_teardown(c);
}

// What every mount does once the record knows its device and the superblock its operations:
// the geometry checks, the write buffer, the inode-cache hash, the build from the medium and
// the root. Each failure undoes what came before it.
int jffs2_super_fill_common(superblock* sb)
{
    jffs2_fs_info* c = jffs2_sb_info(sb);
    mtd_device* mtd = c->mtd;
    int ret;

    if (mtd->type == MTD_MLCNANDFLASH)
        return -EINVAL;

    // The on-flash offsets are 32 bits wide: a larger device cannot be addressed whole, and
    // mounting its low part would put the file system over the wrong blocks' accounting.
    if (mtd->size >> 32) {
        pr_err("jffs2: Device of 0x%llx bytes is too large to address\n", static_cast<unsigned long long>(mtd->size));
        return -EINVAL;
    }
    // The narrowing loses nothing, as a size of exactly 4 GiB or more was refused above.
    c->flash_size = u32(mtd->size);
    c->erase_size = mtd->erasesize;
    if (!c->erase_size)
        return -EINVAL;
    // A partial block at the end is left out: 1000 KiB with 128 KiB blocks shrinks by 104 KiB to
    // 896 KiB, or 7 blocks.
    if (c->flash_size % c->erase_size) {
        c->flash_size -= c->flash_size % c->erase_size;
        pr_info("jffs2: Flash size not aligned to erasesize, reducing to %dKiB\n", int(c->flash_size / 1024));
    }
    if (c->flash_size < 5 * c->erase_size) {
        pr_err("jffs2: Too few erase blocks (%d)\n", int(c->flash_size / c->erase_size));
        return -EINVAL;
    }

    // This default must be set before jffs2_wbuf_setup, which replaces it for several flash types.
    c->cleanmarker_size = JFFS2_CLEANMARKER_SIZE;
    ret = jffs2_wbuf_setup(c);
    if (ret)
        return ret;

    // Sized only now because jffs2_wbuf_setup may enlarge erase_size and trim flash_size on
    // DataFlash.
    c->inocache_hashsize = inocache_hashsize(c->flash_size);
    c->inocache_list =
        static_cast<jffs2_inode_cache**>(kvzalloc(sizeof(jffs2_inode_cache*) * size_t(c->inocache_hashsize), GFP_KERNEL));
    if (!c->inocache_list) {
        jffs2_flash_teardown(c);
        return -ENOMEM;
    }

    jffs2_xattr_start(c);
    ret = jffs2_mount_structures(c);
    if (ret) {
        jffs2_xattr_stop(c);
        flash_teardown_and_hash(c);
        return ret;
    }

    {
        inode* root = jffs2_iget(sb, 1);
        if (IS_ERR(root)) {
            ret = int(PTR_ERR(root));
            goto out_root;
        }
        // d_make_root drops the inode itself when it fails, so no iput is needed on that path.
        sb->s_root = d_make_root(root);
        if (!sb->s_root) {
            ret = -ENOMEM;
            goto out_root;
        }
    }

    // File sizes are limited to 32 bits, and times below to unsigned 32-bit seconds counted from
    // 1970.
    sb->s_maxbytes = 0xffffffff;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_magic = JFFS2_SUPER_MAGIC;
    sb->s_time_min = 0;
    sb->s_time_max = 0xffffffff;
    // The collector starts last, so no failure path above has to stop it. The mount succeeds even
    // if the thread cannot be started.
    if (!(sb->s_flags & SB_RDONLY))
        (void)jffs2_gc_thread_start(c);
    return 0;

// Reached only after jffs2_mount_structures has succeeded, hence the two extra releases compared
// with its own failure branch.
out_root:
    jffs2_sum_release(c);
    jffs2_mount_structures_free(c);
    jffs2_xattr_stop(c);
    flash_teardown_and_hash(c);
    return ret;
}

int jffs2_super_fill(superblock* sb, fs_context* fc)
{
    jffs2_fs_info* c = jffs2_sb_info(sb);
    mtd_device* mtd = sb->s_mtd;

    c->mtd = mtd;
    c->os_sb = sb;

    // A device of 4 GiB or more skips this test and is refused in jffs2_super_fill_common with its
    // own message. On an 8 MiB device, rp_size=9000 is 9216000 bytes against 8388608 and fails.
    if (!(mtd->size >> 32) && c->mount_opts.rp_size > mtd->size) {
        logfc(fc, "e jffs2: Too large reserve pool specified, max is %llu KB",
              static_cast<unsigned long long>(mtd->size / 1024));
        return -EINVAL;
    }

    // Locks and wait queues must be ready before jffs2_super_fill_common, which builds the mount
    // and may start the collector.
    mutex_init(&c->alloc_sem);
    mutex_init(&c->erase_free_sem);
    mutex_init(&c->dropped_names_sem);
    init_waitqueue_head(&c->erase_wait);
    init_waitqueue_head(&c->inocache_wq);
    spin_lock_init(&c->erase_completion_lock);
    spin_lock_init(&c->inocache_lock);
    sb->s_flags |= SB_NOATIME;
    sb->s_op = &jffs2_super_operations;
    sb->s_export_op = &jffs2_export_ops;
    sb->s_xattr = jffs2_xattr_handlers;
    return jffs2_super_fill_common(sb);
}

int jffs2_context_get_tree(fs_context* fc) { return get_tree_mtd(fc, jffs2_super_fill); }

int jffs2_super_remount(superblock* sb, u32* flags)
{
    jffs2_fs_info* c = jffs2_sb_info(sb);
    if ((c->flags & JFFS2_SB_FLAG_RO) && !(*flags & SB_RDONLY))
        return -EROFS;
    // sb->s_flags still holds the old state while *flags holds the requested one. A writable mount
    // that stays writable therefore has its collector stopped, its buffer padded out and the
    // collector started again.
    if (!(sb->s_flags & SB_RDONLY)) {
        jffs2_gc_thread_stop(c);
        mutex_lock(&c->alloc_sem);
        (void)jffs2_wbuf_pad_out(c);
        mutex_unlock(&c->alloc_sem);
    }
    if (!(*flags & SB_RDONLY))
        (void)jffs2_gc_thread_start(c);
    *flags |= SB_NOATIME;
    return 0;
}

// The new context has its own record, used here only to carry parsed options. Just those with
// their flag set are copied, so options not given keep their current values.
int jffs2_context_reconfigure(fs_context* fc)
{
    superblock* sb = fc->root->d_sb;
    jffs2_fs_info* c = jffs2_sb_info(sb);
    jffs2_fs_info* n = context_info(fc);
    (void)sync_filesystem(sb);
    // Taken after sync_filesystem, because jffs2_super_sync locks alloc_sem itself.
    mutex_lock(&c->alloc_sem);
    if (n && n->mount_opts.override_compr) {
        c->mount_opts.compr = n->mount_opts.compr;
        c->mount_opts.override_compr = true;
    }
    if (n && n->mount_opts.set_rp_size) {
        c->mount_opts.rp_size = n->mount_opts.rp_size;
        c->mount_opts.set_rp_size = true;
    }
    // Must be released first: jffs2_super_remount takes the same mutex.
    mutex_unlock(&c->alloc_sem);
    return jffs2_super_remount(sb, &fc->sb_flags);
}

// A mount runs jffs2_context_create, then parse_one for each option, then build_tree, which ends
// in jffs2_super_fill. A remount ends in apply_reconfigure instead.
const fs_context_ops jffs2_context_ops = {
    .release = jffs2_context_free,
    .parse_one = jffs2_option_parse,
    .build_tree = jffs2_context_get_tree,
    .apply_reconfigure = jffs2_context_reconfigure,
};

int jffs2_context_create(fs_context* fc)
{
    auto* c = static_cast<jffs2_fs_info*>(kzalloc(sizeof(jffs2_fs_info), GFP_KERNEL));
    if (!c)
        return -ENOMEM;
    fc->s_fs_info = c;
    fc->ops = &jffs2_context_ops;
    return 0;
}

void jffs2_super_kill(superblock* sb)
{
    // The pointer is read first because the superblock may be gone after kill_mtd_super. The
    // record is freed last, since jffs2_super_put still uses it during that call.
    jffs2_fs_info* c = jffs2_sb_info(sb);
    // Without a root the fill failed before the collector was started. Otherwise the thread must
    // stop before the structures it works on are released.
    if (c && sb->s_root && !(sb->s_flags & SB_RDONLY))
        jffs2_gc_thread_stop(c);
    kill_mtd_super(sb);
    kfree(c);
}

}  // namespace

int jffs2_super_sync(superblock* sb, int)
{
    jffs2_fs_info* c = jffs2_sb_info(sb);
    // The delayed work is initialised only when there is a write buffer. It is cancelled before
    // alloc_sem is taken because the work takes that lock too, and waiting for it with the lock
    // held would deadlock.
    if (c->wbuf)
        (void)cancel_delayed_work_sync(&c->wbuf_dwork);
    mutex_lock(&c->alloc_sem);
    (void)jffs2_wbuf_pad_out(c);
    mutex_unlock(&c->alloc_sem);
    return 0;
}

void jffs2_super_put(superblock* sb)
{
    jffs2_fs_info* c = jffs2_sb_info(sb);
    // The last partial page goes out first, while the erase blocks and node references that the
    // flush updates still exist.
    mutex_lock(&c->alloc_sem);
    (void)jffs2_wbuf_pad_out(c);
    mutex_unlock(&c->alloc_sem);
    jffs2_sum_release(c);
    jffs2_mount_structures_free(c);
    jffs2_flash_teardown(c);
    kvfree(c->inocache_list);
    c->inocache_list = nullptr;
    jffs2_xattr_stop(c);
    if (c->mtd->sync)
        c->mtd->sync(c->mtd);
}

int jffs2_super_statfs(dentry* d, kstatfs* buf)
{
    jffs2_fs_info* c = jffs2_sb_info(d->d_sb);
    buf->f_type = s32(JFFS2_SUPER_MAGIC);
    buf->f_bsize = 4096;
    buf->f_blocks = c->flash_size / 4096;
    buf->f_files = 0;
    buf->f_ffree = 0;
    buf->f_namelen = JFFS2_MAX_NAME_LEN;
    buf->f_fsid[0] = s32(JFFS2_SUPER_MAGIC);
    buf->f_fsid[1] = c->mtd->index;
    spin_lock(&c->erase_completion_lock);
    // Dirty space counts as available, since collection can reclaim it. With 3 MiB dirty, 1 MiB
    // free and 5 reserved blocks of 128 KiB, (4194304 - 655360) / 4096 reports 864 free blocks.
    const u64 avail = u64(c->dirty_size) + c->free_size;
    const u64 reserve = u64(c->reserve_write_blocks) * c->erase_size;
    spin_unlock(&c->erase_completion_lock);
    // The comparison keeps the unsigned subtraction from wrapping when the reserve exceeds what is
    // available.
    buf->f_bfree = buf->f_bavail = avail > reserve ? (avail - reserve) / 4096 : 0;
    return 0;
}

int jffs2_super_show_options(seq_file* m, dentry* root)
{
    jffs2_fs_info* c = jffs2_sb_info(root->d_sb);
    if (c->mount_opts.override_compr)
        seq_printf(m, ",compr=%s", "none");
    // Shown in KiB, the unit the option is given in, so the printed value can be passed to a new
    // mount.
    if (c->mount_opts.set_rp_size)
        seq_printf(m, ",rp_size=%u", c->mount_opts.rp_size / 1024);
    return 0;
}

fs_type jffs2_fs_type = {
    .name = "jffs2",
    .init_fs_context = jffs2_context_create,
    .parameters = &jffs2_fs_parameters,
    .kill_sb = jffs2_super_kill,
};

}  // namespace varnu
