// Superblocks: allocation, the search-or-create of the mount code, the two reference counts
// and the teardown; the per-superblock shrinker, the iterators and lookups over all
// superblocks, and reconfiguration.
//
// Lifetime. A superblock carries two counts. s_count (passive, changed under sb_lock) keeps
// the memory; s_active (atomic) keeps the file system mounted. A new superblock starts with
// one of each and with s_umount held for writing, and is published already locked, so that a
// second mounter that finds it blocks on s_umount until fill_super has finished or failed.
// The last active reference is dropped only with s_umount held for writing
// (deactivate_locked_super); it runs the type's kill_sb, which must end in
// generic_shutdown_super, and then drops the passive reference that allocation made.
//
// Walking. sb_lock protects super_blocks, every type's fs_supers list and every s_count, and
// is never held while sleeping: a walk that sleeps pins the superblock it is on with s_count,
// drops sb_lock, works under s_umount, retakes sb_lock and only then lets go of the previous
// one, so that it can always continue from a superblock that is still on the list. A
// superblock unhashed from its type (s_instances) is shutting down and is skipped.
//
// The record is freed after a grace period and from a work item: the shrinker's count
// callback and lock-free readers may still be looking at it.
#include <varnu/backing-dev.h>
#include <varnu/genhd.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/fsnotify.h>
#include <varnu/inode.h>
#include <varnu/ktl/limits.h>
#include <varnu/list_lru.h>
#include <varnu/memblock.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/shrinker.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>
#include <varnu/workqueue.h>
#include <varnu/writeback.h>


#include "super_internal.h"

namespace varnu {

constinit list_head super_blocks = list_head_init(super_blocks);
int sysctl_vfs_cache_pressure = 100;
// Guards super_blocks, every type's fs_supers and every s_count.
DEFINE_SPINLOCK(sb_lock);
const super_operations empty_super_operations = {};

namespace {

using sb_list_guard = lock_guard<spin_lock, spin_unlock, &sb_lock>;

const char* const writer_sem_names[SB_FREEZE_LEVELS] = {"sb_writers", "sb_pagefaults", "sb_internal"};

// The scaling of the shrinker's count by "vfs_cache_pressure", split so that it cannot
// overflow for any count.
unsigned long vfs_pressure_ratio(unsigned long val)
{
    auto pressure = static_cast<unsigned long>(sysctl_vfs_cache_pressure);
    return (val / 100) * pressure + ((val % 100) * pressure) / 100;
}

// n's share of x out of total, in the same overflow-free split.
unsigned long share_of(unsigned long n, unsigned long x, unsigned long total)
{
    return (n / total) * x + ((n % total) * x) / total;
}

void destroy_super_work(work_item* work)
{
    superblock* s = container_of(work, &superblock::destroy_work);
    for (int i = 0; i < SB_FREEZE_LEVELS; i++)
        percpu_free_rwsem(&s->s_writers.rw_sem[i]);
    kfree(s);
}

void destroy_super_rcu(rcu_head* head)
{
    superblock* s = container_of(head, &superblock::rcu);
    INIT_WORK(&s->destroy_work, destroy_super_work);
    schedule_work(&s->destroy_work);
}

// Frees a superblock that was allocated but never published: nobody else can have seen it.
void destroy_unused_super(superblock* s)
{
    if (!s)
        return;
    up_write(&s->s_umount);
    list_lru_destroy(&s->s_dentry_lru);
    list_lru_destroy(&s->s_inode_lru);
    put_user_ns(s->s_user_ns);
    kfree(s->s_subtype);
    free_prealloced_shrinker(&s->s_shrink);
    // No lock-free reader can be on it: free at once.
    destroy_super_work(&s->destroy_work);
}

// Takes an active reference on a superblock found on a list, sb_lock held (and released
// here). Succeeds with s_umount held for writing; fails when the superblock is dying or was
// never born, which sends the caller back to the start of its search.
bool grab_super(superblock* s)
{
    s->s_count++;
    spin_unlock(&sb_lock);
    down_write(&s->s_umount);
    if ((s->s_flags & SB_BORN) && atomic_inc_not_zero(&s->s_active)) {
        put_super_ref(s);
        return true;
    }
    up_write(&s->s_umount);
    put_super_ref(s);
    return false;
}

bool sb_is_live(const superblock* s)
{
    return s->s_root && (s->s_flags & SB_BORN);
}

}  // namespace

// Drops a passive reference; sb_lock held.
void put_super_ref_locked(superblock* s)
{
    if (--s->s_count)
        return;
    list_unlink_init(&s->s_list);
    WARN_ON(s->s_dentry_lru.node);
    WARN_ON(s->s_inode_lru.node);
    WARN_ON(!list_empty(&s->s_mounts));
    put_user_ns(s->s_user_ns);
    kfree(s->s_subtype);
    s->s_subtype = nullptr;
    call_rcu(&s->rcu, destroy_super_rcu);
}

// ---- allocation and the search-or-create --------------------------------------------------

superblock* alloc_superblock(fs_type* type, u32 flags, user_namespace* user_ns)
{
    superblock* s = static_cast<superblock*>(kzalloc(sizeof(superblock), GFP_USER));
    if (!s)
        return nullptr;

    list_init(&s->s_mounts);
    s->s_user_ns = get_user_ns(user_ns);
    __init_rwsem(&s->s_umount, "&s->s_umount", nullptr);
    down_write(&s->s_umount);

    for (int i = 0; i < SB_FREEZE_LEVELS; i++) {
        if (__percpu_init_rwsem(&s->s_writers.rw_sem[i], writer_sem_names[i], nullptr) < 0)
            goto fail;
    }
    __init_waitqueue_head(&s->s_writers.wait_unfrozen, "&s->s_writers.wait_unfrozen", nullptr);
    s->s_bdi = &noop_backing_dev_info;
    s->s_flags = flags;
    if (s->s_user_ns != &init_user_ns)
        s->s_iflags |= SB_I_NODEV;
    hlist_link_init(&s->s_instances);
    hlist_init(&s->s_roots);
    __mutex_init(&s->s_sync_lock, "&s->s_sync_lock", nullptr);
    list_init(&s->s_inodes);
    list_init(&s->s_inodes_wb);
    spin_lock_init(&s->s_inodes_wb_lock);
    list_init(&s->s_list);
    s->s_count = 1;
    atomic_set(&s->s_active, 1);
    __mutex_init(&s->s_vfs_rename_mutex, "&s->s_vfs_rename_mutex", nullptr);
    __init_rwsem(&s->s_dquot.dqio_sem, "&s->s_dquot.dqio_sem", nullptr);
    s->s_maxbytes = 0x7fffffff;  // the largest offset of the 32-bit interfaces
    s->s_op = &empty_super_operations;
    s->cleancache_poolid = -1;
    s->s_time_gran = 1000000000;
    s->s_time_min = ktl::numeric_limits<s64>::min();
    s->s_time_max = ktl::numeric_limits<s64>::max();

    s->s_shrink.seeks = DEFAULT_SEEKS;
    s->s_shrink.count_objects = super_cache_count;
    s->s_shrink.scan_objects = super_cache_scan;
    s->s_shrink.batch = 1024;
    s->s_shrink.flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE;
    if (prealloc_shrinker(&s->s_shrink))
        goto fail;
    if (list_lru_init_memcg(&s->s_dentry_lru, &s->s_shrink))
        goto fail;
    if (list_lru_init_memcg(&s->s_inode_lru, &s->s_shrink))
        goto fail;
    return s;

fail:
    destroy_unused_super(s);
    return nullptr;
}

// The common tail of both search-or-create forms. `ctx` is the set callback's argument.
namespace {

template <typename Test, typename Set, typename Arg>
superblock* find_or_create(fs_type* type, user_namespace* user_ns, u32 flags, Test test, Set set,
                           Arg* arg, fs_context* fc)
{
    superblock* s = nullptr;
    for (;;) {
        spin_lock(&sb_lock);
        superblock* old = nullptr;
        if (test) {
            for (superblock* each : hlist_entries(&type->fs_supers, &superblock::s_instances)) {
                if (test(each, arg)) {
                    old = each;
                    break;
                }
            }
        }
        if (old) {
            if (old->s_user_ns != user_ns) {
                spin_unlock(&sb_lock);
                destroy_unused_super(s);
                return ERR_PTR<superblock>(-EBUSY);
            }
            if (!grab_super(old))
                continue;
            destroy_unused_super(s);
            return old;
        }
        if (!s) {
            spin_unlock(&sb_lock);
            s = alloc_superblock(type, flags, user_ns);
            if (!s)
                return ERR_PTR<superblock>(-ENOMEM);
            continue;
        }
        break;
    }

    // sb_lock held, nothing matched, s is ours.
    if (fc)
        s->s_fs_info = fc->s_fs_info;
    int err = set(s, arg);
    if (err) {
        s->s_fs_info = nullptr;
        spin_unlock(&sb_lock);
        destroy_unused_super(s);
        return ERR_PTR<superblock>(err);
    }
    if (fc) {
        fc->s_fs_info = nullptr;
        s->s_iflags |= fc->s_iflags;
    }
    s->s_type = type;
    (void)strscpy(s->s_id, type->name, sizeof(s->s_id));
    list_push_back(&s->s_list, &super_blocks);
    hlist_push_front(&s->s_instances, &type->fs_supers);
    spin_unlock(&sb_lock);
    get_fs_type_ref(type);
    register_shrinker_prepared(&s->s_shrink);
    return s;
}

}  // namespace

superblock* sget_fc(fs_context* fc, int (*test)(superblock*, fs_context*),
                    int (*set)(superblock*, fs_context*))
{
    user_namespace* user_ns = fc->global ? &init_user_ns : fc->user_ns;
    return find_or_create(fc->fs_type, user_ns, fc->sb_flags, test, set, fc, fc);
}

superblock* sget(fs_type* type, int (*test)(superblock*, void*), int (*set)(superblock*, void*),
                 u32 flags, void* data)
{
    user_namespace* user_ns = (flags & SB_SUBMOUNT) ? &init_user_ns : current_user_ns();
    return find_or_create(type, user_ns, flags & ~SB_SUBMOUNT, test, set, data,
                          static_cast<fs_context*>(nullptr));
}

void put_super_ref(superblock* s)
{
    sb_list_guard g;
    put_super_ref_locked(s);
}

// ---- teardown ------------------------------------------------------------------------------

void deactivate_locked_super(superblock* s)
{
    fs_type* fs = s->s_type;
    if (!atomic_dec_and_test(&s->s_active)) {
        up_write(&s->s_umount);
        return;
    }
    unregister_shrinker(&s->s_shrink);
    fs->kill_sb(s);
    // The shrinker is gone, so nothing walks the lists any more.
    list_lru_destroy(&s->s_dentry_lru);
    list_lru_destroy(&s->s_inode_lru);
    put_fs_type_ref(fs);
    put_super_ref(s);
}

void deactivate_super(superblock* s)
{
    if (atomic_fetch_add_unless(&s->s_active, -1, 1) != 1)
        return;
    down_write(&s->s_umount);
    deactivate_locked_super(s);
}

void generic_shutdown_super(superblock* sb)
{
    const super_operations* sop = sb->s_op;

    if (sb->s_root) {
        shrink_dentries_for_umount(sb);
        (void)sync_filesystem(sb);
        sb->s_flags &= ~SB_ACTIVE;
        cgroup_writeback_flush_switches();
        evict_inodes(sb);
        // Watchers hear of the unmount, and the marks' connectors let go of their inodes.
        notify_sb_delete(sb);
        if (sb->s_dio_done_wq) {
            destroy_workqueue(sb->s_dio_done_wq);
            sb->s_dio_done_wq = nullptr;
        }
        if (sop->put_super)
            sop->put_super(sb);
        if (!list_empty(&sb->s_inodes))
            printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n",
                   sb->s_id);
    }
    {
        sb_list_guard g;
        hlist_unlink_init(&sb->s_instances);
    }
    up_write(&sb->s_umount);
    if (sb->s_bdi != &noop_backing_dev_info) {
        bdi_put(sb->s_bdi);
        sb->s_bdi = &noop_backing_dev_info;
    }
}

bool mount_capable_check(fs_context* fc)
{
    if (!(fc->fs_type->fs_flags & FS_USERNS_MOUNT))
        return capable(CAP_SYS_ADMIN);
    return ns_capable(fc->user_ns, CAP_SYS_ADMIN);
}

// ---- backing devices -----------------------------------------------------------------------

int super_setup_bdi_name(superblock* sb, const char* fmt, ...)
{
    backing_dev_info* bdi = bdi_alloc(NUMA_NO_NODE);
    if (!bdi)
        return -ENOMEM;
    bdi->name = sb->s_type->name;
    va_list args;
    va_start(args, fmt);
    int err = bdi_register_va(bdi, fmt, args);
    va_end(args);
    if (err) {
        bdi_put(bdi);
        return err;
    }
    WARN_ON(sb->s_bdi != &noop_backing_dev_info);
    sb->s_bdi = bdi;
    return 0;
}

int super_setup_bdi(superblock* sb)
{
    static atomic_long_t bdi_seq = {0};
    return super_setup_bdi_name(sb, "%.28s-%ld", sb->s_type->name, long(atomic_inc_return(&bdi_seq)));
}

// ---- getting a tree ------------------------------------------------------------------------

int vfs_get_tree(fs_context* fc)
{
    if (fc->root)
        return -EBUSY;
    int error = fc->ops->build_tree(fc);
    if (error < 0)
        return error;
    if (!fc->root) {
        pr_err("Filesystem %s get_tree() didn't set fc->root\n", fc->fs_type->name);
        BUG();
    }
    superblock* sb = fc->root->d_sb;
    WARN_ON(!sb->s_bdi);
    // Everything fill_super set up is visible before anyone can see SB_BORN.
    smp_wmb();
    sb->s_flags |= SB_BORN;
    WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", sb->s_type->name,
         (long long)sb->s_maxbytes);
    return 0;
}

// ---- the superblock shrinker ---------------------------------------------------------------

unsigned long super_cache_count(shrinker* shrink, shrink_control* sc)
{
    superblock* sb = container_of(shrink, &superblock::s_shrink);
    // No lock: SB_BORN is set only once the superblock is complete, and the record outlives
    // the registration by a grace period.
    if (!(sb->s_flags & SB_BORN))
        return 0;
    smp_rmb();
    unsigned long total = 0;
    if (sb->s_op->nr_cached_objects)
        total = sb->s_op->nr_cached_objects(sb, sc);
    total += list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
    total += list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
    if (!total)
        return SHRINK_EMPTY;
    return vfs_pressure_ratio(total);
}

unsigned long super_cache_scan(shrinker* shrink, shrink_control* sc)
{
    superblock* sb = container_of(shrink, &superblock::s_shrink);
    // Reclaim from inside a file system must not call back into one.
    if (!(sc->gfp_mask & __GFP_FS))
        return SHRINK_STOP;
    if (!super_trylock_shared(sb))
        return SHRINK_STOP;

    unsigned long fs_objects = 0;
    if (sb->s_op->nr_cached_objects)
        fs_objects = sb->s_op->nr_cached_objects(sb, sc);
    unsigned long inodes = list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
    unsigned long dentries = list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
    unsigned long total = dentries + inodes + fs_objects + 1;
    unsigned long n = sc->nr_to_scan;
    unsigned long dentry_share = share_of(n, dentries, total);
    unsigned long inode_share = share_of(n, inodes, total);
    unsigned long fs_share = share_of(n, fs_objects, total);

    // Dentries first: each cached dentry pins its inode.
    unsigned long freed = 0;
    sc->nr_to_scan = dentry_share + 1;
    freed = prune_super_dentries(sb, sc);
    sc->nr_to_scan = inode_share + 1;
    freed += prune_super_inodes(sb, sc);
    if (fs_share) {
        sc->nr_to_scan = fs_share + 1;
        freed += sb->s_op->free_cached_objects(sb, sc);
    }
    up_read(&sb->s_umount);
    return freed;
}

// ---- iterators and lookups -----------------------------------------------------------------

bool super_trylock_shared(superblock* sb)
{
    if (down_read_trylock(&sb->s_umount)) {
        if (!hlist_unlinked(&sb->s_instances) && sb->s_root && (sb->s_flags & SB_BORN))
            return true;
        up_read(&sb->s_umount);
    }
    return false;
}

namespace {

void call_if_live(superblock* sb, void (*f)(superblock*, void*), void* arg)
{
    down_read(&sb->s_umount);
    if (sb_is_live(sb))
        f(sb, arg);
    up_read(&sb->s_umount);
}

}  // namespace

void for_each_super(void (*f)(superblock*, void*), void* arg)
{
    walk_pinned_supers(all_supers, [&](superblock* sb) { call_if_live(sb, f, arg); });
}

void iterate_supers_type(fs_type* type, void (*f)(superblock*, void*), void* arg)
{
    // Every superblock on the type's list is hashed: walk_pinned_supers skips none of them.
    walk_pinned_supers([type] { return hlist_entries(&type->fs_supers, &superblock::s_instances); },
                       [&](superblock* sb) { call_if_live(sb, f, arg); });
}

namespace {

enum class umount_hold { shared, exclusive };

void umount_lock(superblock* sb, umount_hold hold)
{
    if (hold == umount_hold::exclusive)
        down_write(&sb->s_umount);
    else
        down_read(&sb->s_umount);
}

void umount_unlock(superblock* sb, umount_hold hold)
{
    if (hold == umount_hold::exclusive)
        up_write(&sb->s_umount);
    else
        up_read(&sb->s_umount);
}

// The live superblock for which match() holds, locked as asked and with a passive
// reference; null when there is none. A superblock that is not live once locked sends the
// search back to the start of the list.
template <typename Match>
superblock* find_super_locked(Match match, umount_hold hold)
{
restart:
    spin_lock(&sb_lock);
    for (superblock* sb : list_entries(&super_blocks, &superblock::s_list)) {
        if (hlist_unlinked(&sb->s_instances) || !match(sb))
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        umount_lock(sb, hold);
        if (sb_is_live(sb))
            return sb;
        umount_unlock(sb, hold);
        put_super_ref(sb);
        goto restart;
    }
    spin_unlock(&sb_lock);
    return nullptr;
}

superblock* get_super_held(block_device* bdev, umount_hold hold)
{
    if (!bdev)
        return nullptr;
    return find_super_locked([bdev](superblock* sb) { return sb->s_bdev == bdev; }, hold);
}

// The thawed forms: until the superblock found is not frozen, let it go and sleep on its
// unfreeze queue.
superblock* get_super_thawed_held(block_device* bdev, umount_hold hold)
{
    for (;;) {
        superblock* s = get_super_held(bdev, hold);
        if (!s || s->s_writers.frozen == SB_UNFROZEN)
            return s;
        umount_unlock(s, hold);
        wait_event(&s->s_writers.wait_unfrozen, [s] { return READ_ONCE(s->s_writers.frozen) == SB_UNFROZEN; });
        put_super_ref(s);
    }
}

}  // namespace

superblock* get_super(block_device* bdev)
{
    return get_super_held(bdev, umount_hold::shared);
}

superblock* get_super_thawed(block_device* bdev)
{
    return get_super_thawed_held(bdev, umount_hold::shared);
}

superblock* get_super_exclusive_thawed(block_device* bdev)
{
    return get_super_thawed_held(bdev, umount_hold::exclusive);
}

void drop_super(superblock* sb)
{
    up_read(&sb->s_umount);
    put_super_ref(sb);
}

void drop_super_exclusive(superblock* sb)
{
    up_write(&sb->s_umount);
    put_super_ref(sb);
}

superblock* get_active_super_bdev(block_device* bdev)
{
    if (!bdev)
        return nullptr;
restart:
    spin_lock(&sb_lock);
    for (superblock* sb : list_entries(&super_blocks, &superblock::s_list)) {
        if (hlist_unlinked(&sb->s_instances))
            continue;
        if (sb->s_bdev == bdev) {
            if (!grab_super(sb))
                goto restart;
            up_write(&sb->s_umount);
            return sb;
        }
    }
    spin_unlock(&sb_lock);
    return nullptr;
}

superblock* user_get_super(dev_t dev)
{
    return find_super_locked([dev](superblock* sb) { return sb->s_dev == dev; }, umount_hold::shared);
}

// ---- reconfiguration -----------------------------------------------------------------------

int reconfigure_superblock(fs_context* fc)
{
    superblock* sb = fc->root->d_sb;
    bool force = fc->sb_flags & SB_FORCE;
    bool remount_ro = false;

    if (fc->sb_flags_mask & ~MS_RMT_MASK)
        return -EINVAL;
    if (sb->s_writers.frozen != SB_UNFROZEN)
        return -EBUSY;

    if (fc->sb_flags_mask & SB_RDONLY) {
        if (!(fc->sb_flags & SB_RDONLY) && sb->s_bdev && bdev_read_only(sb->s_bdev))
            return -EACCES;
        remount_ro = (fc->sb_flags & SB_RDONLY) && !sb_rdonly(sb);
    }

    // What pins the superblock goes first; killing a pin may take s_umount itself.
    if (remount_ro && !hlist_is_empty(&sb->s_pins)) {
        up_write(&sb->s_umount);
        kill_pin_group(&sb->s_pins);
        down_write(&sb->s_umount);
        if (!sb->s_root)
            return 0;
        if (sb->s_writers.frozen != SB_UNFROZEN)
            return -EBUSY;
        remount_ro = (fc->sb_flags & SB_RDONLY) && !sb_rdonly(sb);
    }
    shrink_dcache_sb(sb);

    // A read-only switch needs every mount of the superblock free of writers, unless forced
    // (the emergency path), which only marks the switch as in progress.
    if (remount_ro) {
        if (force) {
            sb->s_readonly_remount = 1;
            smp_wmb();
        } else {
            int retval = prepare_super_readonly_remount(sb);
            if (retval)
                return retval;
        }
    }

    if (fc->ops->apply_reconfigure) {
        int retval = fc->ops->apply_reconfigure(fc);
        if (retval) {
            if (!force) {
                sb->s_readonly_remount = 0;
                return retval;
            }
            WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
        }
    }

    WRITE_ONCE(sb->s_flags, (sb->s_flags & ~fc->sb_flags_mask) | (fc->sb_flags & fc->sb_flags_mask));
    // The new flags are visible before the switch stops counting as in progress.
    smp_wmb();
    sb->s_readonly_remount = 0;

    if (remount_ro && sb->s_bdev)
        invalidate_bdev(sb->s_bdev);
    return 0;
}

}  // namespace varnu
