// The superblock helpers that reconfigure through a mount context of their own: the legacy
// single-superblock mount, and the emergency read-only remount and thaw that the
// system-request keys start.
//
// The emergency work runs in a worker and may meet mounts and unmounts going on: it walks
// every superblock still on its type's list pinned by a passive reference, and each callback
// takes that superblock's s_umount itself.
#include <varnu/buffer_head.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/workqueue.h>

#include "super_internal.h"

namespace varnu {

namespace {

int test_single_super(superblock* s, void* data)
{
    return 1;
}

// A reconfiguration of `sb` (s_umount held for writing) with `flags` in `mask` and the option
// text `data`, through a context made for its root.
int reconfigure_with(superblock* sb, u32 flags, u32 mask, void* data)
{
    fs_context* fc = fs_context_for_reconfigure(sb->s_root, flags, mask);
    if (IS_ERR(fc))
        return int(PTR_ERR(fc));
    int err = parse_mount_data_blob(fc, data);
    if (err >= 0)
        err = reconfigure_superblock(fc);
    put_fs_context(fc);
    return err;
}

}  // namespace

dentry* mount_single(fs_type* type, int flags, void* data, fill_super_legacy fill_super)
{
    superblock* s = sget(type, test_single_super, set_anon_super, u32(flags), data);
    if (IS_ERR(s))
        return ERR_PTR<dentry>(PTR_ERR(s));
    int error;
    if (!s->s_root) {
        error = fill_super(s, data, (flags & SB_SILENT) ? 1 : 0);
        if (!error)
            s->s_flags |= SB_ACTIVE;
    } else {
        error = reconfigure_with(s, u32(flags), MS_RMT_MASK, data);
    }
    if (error) {
        deactivate_locked_super(s);
        return ERR_PTR<dentry>(error);
    }
    return dget(s->s_root);
}

// ---- emergency work ------------------------------------------------------------------------

namespace {

void emergency_remount_one(superblock* sb)
{
    down_write(&sb->s_umount);
    // Only what can still be written to a device: a live, writable block-device superblock.
    if (sb->s_root && sb->s_bdev && (sb->s_flags & SB_BORN) && !sb_rdonly(sb))
        (void)reconfigure_with(sb, SB_RDONLY | SB_FORCE, SB_RDONLY, nullptr);
    up_write(&sb->s_umount);
}

void emergency_thaw_one(superblock* sb)
{
    // The device's freeze levels first, before s_umount is taken: thawing the last one
    // thaws the superblock through thaw_super, which takes s_umount itself.
    emergency_thaw_sb_bdev(sb);
    down_write(&sb->s_umount);
    // A superblock frozen on its own is thawed here (thaw_super_locked releases s_umount in
    // every case).
    if (sb->s_root && (sb->s_flags & SB_BORN))
        (void)thaw_super_locked(sb);
    else
        up_write(&sb->s_umount);
}

void do_emergency_remount(work_item* work)
{
    walk_pinned_supers(all_supers, emergency_remount_one);
    kfree(work);
    printk("Emergency Remount complete\n");
}

void do_emergency_thaw(work_item* work)
{
    walk_pinned_supers(all_supers, emergency_thaw_one);
    kfree(work);
    pr_warn("Emergency Thaw complete\n");
}

}  // namespace

void schedule_emergency_work(work_func_t fn)
{
    auto* work = static_cast<work_item*>(kmalloc(sizeof(work_item), GFP_ATOMIC));
    if (!work)
        return;
    INIT_WORK(work, fn);
    schedule_work(work);
}

void schedule_emergency_remount()
{
    schedule_emergency_work(do_emergency_remount);
}

void schedule_emergency_thaw()
{
    schedule_emergency_work(do_emergency_thaw);
}

}  // namespace varnu
