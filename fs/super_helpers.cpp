// Around the superblock core: the write levels that let a superblock be frozen, freezing and
// thawing, anonymous device numbers, the kill helpers, the get_tree and legacy mount helpers,
// and the emergency read-only remount and thaw.
//
// Write levels. Every modification runs inside a write section of level 1, a page fault that
// dirties a page inside level 2, a file system's internal transaction inside level 3. Level n
// is a read hold of s_writers.rw_sem[n - 1]; freezing takes the levels for writing one after
// the other, each waiting only for its own readers, so that page faults and transactions
// started by level-1 writers can still finish while level 1 drains.
//
// Lock order: a write section may be entered without s_umount; freezing releases s_umount
// while it waits for level-1 writers (which may need s_umount inside their section) and
// retakes it afterwards.
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/gfp.h>
#include <varnu/idr.h>
#include <varnu/kdev_t.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/workqueue.h>
#include <varnu/writeback.h>

#include "super_internal.h"

namespace varnu {

// ---- write levels --------------------------------------------------------------------------

int __sb_start_write(superblock* sb, int level, bool wait)
{
    percpu_rwsem* sem = &sb->s_writers.rw_sem[level - 1];
    if (wait) {
        percpu_down_read(sem);
        return 1;
    }
    return percpu_down_read_trylock(sem);
}

void __sb_end_write(superblock* sb, int level)
{
    percpu_up_read(&sb->s_writers.rw_sem[level - 1]);
}

// ---- freezing ------------------------------------------------------------------------------

namespace {

void sb_wait_write(superblock* sb, int level)
{
    percpu_down_write(&sb->s_writers.rw_sem[level - 1]);
}

// Releases the levels from `top` down to 1.
void sb_freeze_unlock(superblock* sb, int top)
{
    for (int level = top; level >= SB_FREEZE_WRITE; level--)
        percpu_up_write(&sb->s_writers.rw_sem[level - 1]);
}

// A failed freeze: back to unfrozen, the levels taken released in reverse, waiters woken,
// the freeze's active reference dropped (with s_umount).
int freeze_undo(superblock* sb, int top, int err)
{
    sb->s_writers.frozen = SB_UNFROZEN;
    sb_freeze_unlock(sb, top);
    wake_up_all(&sb->s_writers.wait_unfrozen);
    deactivate_locked_super(sb);
    return err;
}

}  // namespace

int freeze_super(superblock* sb)
{
    atomic_inc(&sb->s_active);
    down_write(&sb->s_umount);
    if (sb->s_writers.frozen != SB_UNFROZEN) {
        deactivate_locked_super(sb);
        return -EBUSY;
    }
    // Nothing to freeze yet. The active reference stays, as for a completed freeze; a later
    // thaw refuses with -EINVAL and does not drop it either.
    if (!(sb->s_flags & SB_BORN)) {
        up_write(&sb->s_umount);
        return 0;
    }
    if (sb_rdonly(sb)) {
        sb->s_writers.frozen = SB_FREEZE_COMPLETE;
        up_write(&sb->s_umount);
        return 0;
    }

    sb->s_writers.frozen = SB_FREEZE_WRITE;
    up_write(&sb->s_umount);
    sb_wait_write(sb, SB_FREEZE_WRITE);
    down_write(&sb->s_umount);

    sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
    sb_wait_write(sb, SB_FREEZE_PAGEFAULT);

    int ret = sync_filesystem(sb);
    if (ret)
        return freeze_undo(sb, SB_FREEZE_PAGEFAULT, ret);

    sb->s_writers.frozen = SB_FREEZE_FS;
    sb_wait_write(sb, SB_FREEZE_FS);

    if (sb->s_op->freeze_fs) {
        ret = sb->s_op->freeze_fs(sb);
        if (ret) {
            pr_err("VFS:Filesystem freeze failed\n");
            return freeze_undo(sb, SB_FREEZE_FS, ret);
        }
    }
    sb->s_writers.frozen = SB_FREEZE_COMPLETE;
    up_write(&sb->s_umount);
    return 0;
}

int thaw_super_locked(superblock* sb)
{
    if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
        up_write(&sb->s_umount);
        return -EINVAL;
    }
    if (sb_rdonly(sb)) {
        sb->s_writers.frozen = SB_UNFROZEN;
    } else {
        if (sb->s_op->unfreeze_fs) {
            int err = sb->s_op->unfreeze_fs(sb);
            if (err) {
                pr_err("VFS:Filesystem thaw failed\n");
                up_write(&sb->s_umount);
                return err;
            }
        }
        sb->s_writers.frozen = SB_UNFROZEN;
        sb_freeze_unlock(sb, SB_FREEZE_FS);
    }
    wake_up_all(&sb->s_writers.wait_unfrozen);
    deactivate_locked_super(sb);
    return 0;
}

int thaw_super(superblock* sb)
{
    down_write(&sb->s_umount);
    return thaw_super_locked(sb);
}

// ---- anonymous device numbers --------------------------------------------------------------

namespace {
ida unnamed_dev_ida = IDA_INIT;
}

int get_anon_bdev(dev_t* p)
{
    // Callers run under sb_lock (set callbacks of sget_fc and sget).
    int dev = ida_alloc_range(&unnamed_dev_ida, 1, (1u << MINORBITS) - 1, GFP_ATOMIC);
    if (dev == -ENOSPC)
        dev = -EMFILE;
    if (dev < 0)
        return dev;
    *p = MKDEV(0, unsigned(dev));
    return 0;
}

void free_anon_bdev(dev_t dev)
{
    ida_free(&unnamed_dev_ida, MINOR(dev));
}

int set_anon_super(superblock* s, void* data)
{
    return get_anon_bdev(&s->s_dev);
}

int set_anon_super_fc(superblock* s, fs_context* fc)
{
    return set_anon_super(s, nullptr);
}

// ---- kill helpers --------------------------------------------------------------------------

void kill_anon_super(superblock* sb)
{
    dev_t dev = sb->s_dev;
    generic_shutdown_super(sb);
    free_anon_bdev(dev);
}

void kill_litter_super(superblock* sb)
{
    // In-memory file systems pin every dentry of their tree with an extra reference.
    if (sb->s_root)
        d_genocide(sb->s_root);
    kill_anon_super(sb);
}

// ---- get_tree helpers ----------------------------------------------------------------------

namespace {

int test_single_super(superblock* s, fs_context* fc)
{
    return 1;
}

int test_keyed_super(superblock* sb, fs_context* fc)
{
    return sb->s_fs_info == fc->s_fs_info;
}

}  // namespace

int vfs_get_super(fs_context* fc, super_keying keying,
                  fill_super_fc fill_super)
{
    int (*test)(superblock*, fs_context*) = nullptr;
    switch (keying) {
    case super_keying::single:
    case super_keying::single_reconf:
        test = test_single_super;
        break;
    case super_keying::keyed:
        test = test_keyed_super;
        break;
    case super_keying::independent:
        test = nullptr;
        break;
    default:
        BUG();
    }

    superblock* sb = sget_fc(fc, test, set_anon_super_fc);
    if (IS_ERR(sb))
        return PTR_ERR(sb);

    int err;
    if (!sb->s_root) {
        err = fill_super(sb, fc);
        if (err)
            goto error;
        sb->s_flags |= SB_ACTIVE;
        fc->root = dget(sb->s_root);
    } else {
        fc->root = dget(sb->s_root);
        if (keying == super_keying::single_reconf) {
            err = reconfigure_superblock(fc);
            if (err < 0) {
                dput(fc->root);
                fc->root = nullptr;
                goto error;
            }
        }
    }
    return 0;

error:
    deactivate_locked_super(sb);
    return err;
}

int get_tree_nodev(fs_context* fc, fill_super_fc fill_super)
{
    return vfs_get_super(fc, super_keying::independent, fill_super);
}

int get_tree_single(fs_context* fc, fill_super_fc fill_super)
{
    return vfs_get_super(fc, super_keying::single, fill_super);
}

int get_tree_single_reconf(fs_context* fc, fill_super_fc fill_super)
{
    return vfs_get_super(fc, super_keying::single_reconf, fill_super);
}

int get_tree_keyed(fs_context* fc, fill_super_fc fill_super, void* key)
{
    fc->s_fs_info = key;
    return vfs_get_super(fc, super_keying::keyed, fill_super);
}

// ---- legacy mount helpers ------------------------------------------------------------------

dentry* mount_nodev(fs_type* type, int flags, void* data,
                    fill_super_legacy fill_super)
{
    superblock* s = sget(type, nullptr, set_anon_super, u32(flags), nullptr);
    if (IS_ERR(s))
        return ERR_PTR<dentry>(PTR_ERR(s));
    int error = fill_super(s, data, (flags & SB_SILENT) ? 1 : 0);
    if (error) {
        deactivate_locked_super(s);
        return ERR_PTR<dentry>(error);
    }
    s->s_flags |= SB_ACTIVE;
    return dget(s->s_root);
}

}  // namespace varnu
