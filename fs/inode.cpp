// Inodes: allocation and set-up, link counts, the inode cache (hash, lookups, the unused
// list, reference release and eviction) and the inode's times and privilege stripping.
//
// Locks, outermost first: the hash lock (all buckets), or the superblock-list lock; then an
// inode's own lock. The unused list is the superblock's list_lru, whose node lock nests
// outside the inode lock in the shrinker's walk. With one processor and no kernel preemption
// inside these sections every spinlock here only keeps preemption off; an inode's own lock
// has no storage at all, so its guard is the same preemption guard.
//
// State machine of i_state (see the bit table in inode.h): I_NEW while its file system
// fills it (lookups wait on bit 3), I_FREEING from the decision to evict until it is gone
// (lookups sleep once on bit 3, then rescan), I_CLEAR once clear_inode ran. Eviction never
// runs under the hash lock: inodes to evict are collected on a private list first.
#include <varnu/blkdev.h>
#include <varnu/buffer_head.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cdev.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/filelock.h>
#include <varnu/fs.h>
#include <varnu/fsnotify.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/list_lru.h>
#include <varnu/mount.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/pagemap.h>
#include <varnu/pipe.h>
#include <varnu/posix_acl.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/sysctl.h>
#include <varnu/timekeeping.h>
#include <varnu/user_namespace.h>
#include <varnu/wait_bit.h>
#include <varnu/writeback.h>

#include "inode_times.h"

namespace varnu {

hlist_head* inode_hashtable;
unsigned inode_hash_shift;
unsigned inode_hash_mask;
kmem_cache* inode_cachep;

namespace {

DEFINE_SPINLOCK(inode_hash_lock);
// The superblocks' inode lists: one lock for all of them (the per-superblock lock has no
// storage on this build).
DEFINE_SPINLOCK(inode_sb_list_lock);

long nr_inodes;
long nr_unused;

void nr_inodes_add(long* counter, long delta)
{
    irq_save_guard irq;
    *counter += delta;
}

long clamped(long v)
{
    return v < 0 ? 0 : v;
}

// ---- waits on bits of i_state ----

// Sleeps (uninterruptibly) until `bit` of i_state is clear.
void wait_on_state_bit(inode* ino, int bit)
{
    wait_queue_head* wq = bit_waitqueue(&ino->i_state, bit);
    bit_wait_entry e;
    init_wait_bit_entry(&e, &ino->i_state, bit);
    for (;;) {
        prepare_to_wait(wq, &e.wait, int(TASK_UNINTERRUPTIBLE));
        if (!(READ_ONCE(ino->i_state) & (1ul << unsigned(bit))))
            break;
        schedule();
    }
    finish_wait(wq, &e.wait);
}

void wake_state_bit(inode* ino, int bit)
{
    smp_mb();
    wake_up_bit(&ino->i_state, bit);
}

void wait_on_inode(inode* ino)
{
    if (READ_ONCE(ino->i_state) & I_NEW)
        wait_on_state_bit(ino, I_NEW_BIT);
}

// Called with the hash lock held, for an inode that is being freed: sleeps once, until
// eviction wakes bit 3, with the lock dropped; the caller rescans its bucket.
void wait_on_freeing_inode(inode* ino)
{
    wait_queue_head* wq = bit_waitqueue(&ino->i_state, I_NEW_BIT);
    bit_wait_entry e;
    init_wait_bit_entry(&e, &ino->i_state, I_NEW_BIT);
    prepare_to_wait(wq, &e.wait, int(TASK_UNINTERRUPTIBLE));
    spin_unlock(&inode_hash_lock);
    schedule();
    finish_wait(wq, &e.wait);
    spin_lock(&inode_hash_lock);
}

// ---- the hash ----

hlist_head* inode_hash_bucket(superblock* sb, u32 hashval)
{
    constexpr u32 G = 0x61C88647;
    u32 v = u32(hashval);
    u32 s = u32(reinterpret_cast<uintptr_t>(sb));
    u32 t = (v * s) ^ ((v + G) >> 5);
    t = t ^ ((t ^ G) >> inode_hash_shift);
    return inode_hashtable + (t & inode_hash_mask);
}

inode* const SCAN_STALE = reinterpret_cast<inode*>(-intptr_t(ESTALE));

// A bucket scan with the hash lock held: a referenced match, SCAN_STALE for a match still
// in creation, or null. A match being freed is waited for and the bucket scanned again.
template <typename Match>
inode* find_inode(superblock* sb, hlist_head* head, Match matches)
{
repeat:
    for (inode* ino : hlist_entries(head, &inode::i_hash)) {
        if (ino->i_sb != sb || !matches(ino))
            continue;
        // The hash lock already keeps preemption off: the inode lock adds nothing here.
        if (ino->i_state & (I_FREEING | I_WILL_FREE)) {
            wait_on_freeing_inode(ino);
            goto repeat;
        }
        if (ino->i_state & I_CREATING)
            return SCAN_STALE;
        atomic_inc(&ino->i_count);
        return ino;
    }
    return nullptr;
}

inode* find_inode_test(superblock* sb, hlist_head* head, int (*test)(inode*, void*), void* data)
{
    return find_inode(sb, head, [&](inode* ino) { return test(ino, data) != 0; });
}

inode* find_inode_by_ino(superblock* sb, hlist_head* head, u32 ino)
{
    return find_inode(sb, head, [&](inode* i) { return i->i_ino == ino; });
}

// ---- the unused list ----

void inode_lru_list_add(inode* ino)
{
    if (list_lru_add(&ino->i_sb->s_inode_lru, &ino->i_lru))
        nr_inodes_add(&nr_unused, 1);
    else
        ino->i_state |= I_REFERENCED;
}

void inode_lru_list_del(inode* ino)
{
    if (list_lru_del(&ino->i_sb->s_inode_lru, &ino->i_lru))
        nr_inodes_add(&nr_unused, -1);
}

void inode_sb_list_del(inode* ino)
{
    if (!list_empty(&ino->i_sb_list)) {
        spin_lock_guard g(&inode_sb_list_lock);
        list_unlink_init(&ino->i_sb_list);
    }
}

// ---- freeing ----

void inode_free_rcu(rcu_head* head)
{
    inode* ino = container_of(head, &inode::i_rcu);
    if (ino->free_inode)
        ino->free_inode(ino);
    else
        free_inode_nonrcu(ino);
}

void destroy_inode_record(inode* ino)
{
    const super_operations* ops = ino->i_sb->s_op;
    BUG_ON(!list_empty(&ino->i_lru));
    __destroy_inode(ino);
    if (ops->destroy_inode) {
        ops->destroy_inode(ino);
        if (!ops->free_inode)
            return;
    }
    // Lock-free walkers may still be reading the inode: the memory goes after a grace period.
    ino->free_inode = ops->free_inode;
    call_rcu(&ino->i_rcu, inode_free_rcu);
}

void evict_inode_record(inode* ino)
{
    const super_operations* op = ino->i_sb->s_op;
    BUG_ON(!(ino->i_state & I_FREEING));
    BUG_ON(!list_empty(&ino->i_lru));

    if (!list_empty(&ino->i_io_list))
        inode_io_list_remove(ino);
    inode_sb_list_del(ino);

    // Writeback that already holds the inode finishes before the inode goes. None starts on an
    // inode marked I_FREEING but the evicting task's own, so I_SYNC found clear stays clear.
    if (READ_ONCE(ino->i_state) & I_SYNC)
        inode_wait_writeback_done(ino);

    if (op->evict_inode) {
        op->evict_inode(ino);
    } else {
        truncate_inode_pages_final(&ino->i_data);
        clear_inode(ino);
    }
    if (S_ISBLK(ino->i_mode) && ino->i_bdev)
        bdev_forget_inode(ino);
    if (S_ISCHR(ino->i_mode) && ino->i_cdev)
        cd_forget(ino);

    if (!inode_unhashed(ino) && !hlist_is_fake(&ino->i_hash)) {
        spin_lock_guard g(&inode_hash_lock);
        hlist_unlink_init(&ino->i_hash);
    }
    // Lookups that met the inode while it was being freed may now rescan.
    wake_state_bit(ino, I_NEW_BIT);
    BUG_ON(ino->i_state != (I_FREEING | I_CLEAR));
    destroy_inode_record(ino);
}

void dispose_inode_list(list_head* head)
{
    while (!list_empty(head)) {
        inode* ino = list_first_entry(head, &inode::i_lru);
        list_unlink_init(&ino->i_lru);
        evict_inode_record(ino);
        cond_resched();
    }
}

// The final release, with the count at 0.
void iput_final(inode* ino)
{
    superblock* sb = ino->i_sb;
    const super_operations* op = sb->s_op;
    WARN_ON(ino->i_state & I_NEW);

    int drop;
    if (op->drop_inode)
        drop = op->drop_inode(ino);
    else
        drop = generic_drop_inode(ino);

    if (!drop && (sb->s_flags & SB_ACTIVE)) {
        inode_lru_add_if_unused(ino);
        return;
    }
    if (!drop) {
        // The superblock is going away: write the inode out before it is freed.
        ino->i_state |= I_WILL_FREE;
        (void)write_inode_now(ino, 1);
        WARN_ON(ino->i_state & I_NEW);
        ino->i_state &= ~I_WILL_FREE;
    }
    ino->i_state |= I_FREEING;
    if (!list_empty(&ino->i_lru))
        inode_lru_list_del(ino);
    evict_inode_record(ino);
}

// ---- small predicates ----

bool is_sync(const inode* ino)
{
    return (ino->i_sb->s_flags & SB_SYNCHRONOUS) || (ino->i_flags & S_SYNC);
}

bool is_dirsync(const inode* ino)
{
    return (ino->i_sb->s_flags & (SB_SYNCHRONOUS | SB_DIRSYNC)) || (ino->i_flags & (S_SYNC | S_DIRSYNC));
}

bool is_nosec(const inode* ino)
{
    return ino->i_flags & S_NOSEC;
}

// The dentry whose inode a write really changes: the underlying one of a stacked file.
dentry* file_real_dentry(filp* file)
{
    dentry* d = file->f_path.dentry;
    if ((d->d_flags & DENTRY_HAS_REAL_OP) && d->d_op && d->d_op->real_entry)
        return d->d_op->real_entry(d, file->f_inode);
    return d;
}

}  // namespace

void inode_lru_add_if_unused(inode* ino)
{
    if (ino->i_state & (I_DIRTY_ALL | I_SYNC | I_FREEING | I_WILL_FREE))
        return;
    if (atomic_read(&ino->i_count))
        return;
    if (!(ino->i_sb->s_flags & SB_ACTIVE))
        return;
    inode_lru_list_add(ino);
}

// ---- start-up ----

__init_text void inode_cache_init()
{
    // One node: spreading objects over nodes has no meaning here.
    inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0,
                                     SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_ACCOUNT,
                                     [](void* p) { inode_init_once(static_cast<inode*>(p)); });
}

// ---- set-up ----

void address_space_init_once(address_space* mapping)
{
    memset(static_cast<void*>(mapping), 0, sizeof(*mapping));
    xa_init_flags(&mapping->i_pages, MAPPING_XA_FLAGS);
    __init_rwsem(&mapping->i_mmap_rwsem, "&mapping->i_mmap_rwsem", nullptr);
    list_init(&mapping->private_list);
    spin_lock_init(&mapping->private_lock);
    mapping->i_mmap = RB_ROOT_CACHED;
}

void inode_init_once(inode* ino)
{
    memset(static_cast<void*>(ino), 0, sizeof(*ino));
    hlist_link_init(&ino->i_hash);
    list_init(&ino->i_devices);
    list_init(&ino->i_io_list);
    list_init(&ino->i_wb_list);
    list_init(&ino->i_lru);
    list_init(&ino->i_sb_list);
    address_space_init_once(&ino->i_data);
}

const inode_operations empty_iops = {};
const file_operations no_open_fops = {.open = no_open};
const address_space_operations empty_aops = {};

int inode_init_always(superblock* sb, inode* ino)
{
    address_space* const mapping = &ino->i_data;

    ino->i_sb = sb;
    ino->i_blkbits = sb->s_blocksize_bits;
    ino->i_flags = 0;
    // Nobody else sees the record yet: a plain store.
    ino->i_sequence.counter = 0;
    atomic_set(&ino->i_count, 1);
    ino->i_op = &empty_iops;
    ino->i_fop = &no_open_fops;
    ino->i_nlink = 1;
    ino->i_opflags = sb->s_xattr ? INODE_OP_XATTR : 0;
    ino->i_uid = make_kuid(sb->s_user_ns, 0);
    ino->i_gid = make_kgid(sb->s_user_ns, 0);
    atomic_set(&ino->i_writecount, 0);
    ino->i_size = 0;
    ino->i_write_hint = 0;
    ino->i_blocks = 0;
    ino->i_bytes = 0;
    ino->i_generation = 0;
    ino->i_pipe = nullptr;
    ino->i_rdev = 0;
    ino->dirtied_when = 0;
    ino->foreign_winner = 0;
    ino->foreign_avg_time = 0;
    ino->foreign_history = 0;
    __init_rwsem(&ino->i_rwsem, "&inode->i_rwsem", nullptr);
    atomic_set(&ino->i_dio_count, 0);

    mapping->a_ops = &empty_aops;
    mapping->host = ino;
    mapping->flags = 0;
    mapping->wb_err = 0;
    atomic_set(&mapping->i_mmap_writable, 0);
    mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
    mapping->private_data = nullptr;
    mapping->writeback_index = 0;
    ino->i_private = nullptr;
    ino->i_mapping = mapping;
    hlist_init(&ino->i_dentry);
    ino->i_fsnotify_mask = 0;
    ino->i_flctx = nullptr;
    ino->i_acl = ino->i_default_acl = ACL_NOT_CACHED;
    nr_inodes_add(&nr_inodes, 1);
    return 0;
}

inode* alloc_inode_record(superblock* sb)
{
    const super_operations* ops = sb->s_op;
    inode* ino;
    if (ops->alloc_inode)
        ino = ops->alloc_inode(sb);
    else
        ino = static_cast<inode*>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
    if (!ino)
        return nullptr;
    if (inode_init_always(sb, ino)) {
        if (ops->destroy_inode) {
            ops->destroy_inode(ino);
            if (!ops->free_inode)
                return nullptr;
        }
        ino->free_inode = ops->free_inode;
        inode_free_rcu(&ino->i_rcu);
        return nullptr;
    }
    return ino;
}

void inode_sb_list_add(inode* ino)
{
    spin_lock_guard g(&inode_sb_list_lock);
    list_push_front(&ino->i_sb_list, &ino->i_sb->s_inodes);
}

inode* new_pseudo_inode(superblock* sb)
{
    inode* ino = alloc_inode_record(sb);
    if (ino) {
        inode_spin_guard il(ino);
        ino->i_state = 0;
        list_init(&ino->i_sb_list);
    }
    return ino;
}

inode* new_inode(superblock* sb)
{
    inode* ino = new_pseudo_inode(sb);
    if (ino)
        inode_sb_list_add(ino);
    return ino;
}

void free_inode_nonrcu(inode* ino)
{
    kmem_cache_free(inode_cachep, ino);
}

void __destroy_inode(inode* ino)
{
    // No metadata buffers are left associated (inode_has_metadata_buffers, read in line).
    BUG_ON(!list_empty(&ino->i_data.private_list));
    WARN_ON_ONCE(ino->i_wb && !(ino->i_state & I_CLEAR));
    // Writeback, marks and locks are the exception: most inodes go without a call for any.
    if (ino->i_wb)
        inode_detach_wb(ino);
    if (READ_ONCE(ino->i_fsnotify_marks))
        __fsnotify_inode_delete(ino);
    // The marks went just above.
    WARN_ON(ino->i_fsnotify_marks);
    if (ino->i_flctx)
        lock_ctx_free(ino);
    if (!ino->i_nlink) {
        WARN_ON(atomic_read(&ino->i_sb->s_remove_count) == 0);
        atomic_dec(&ino->i_sb->s_remove_count);
    }
    if (ino->i_acl && ino->i_acl != ACL_NOT_CACHED)
        posix_acl_release(ino->i_acl);
    if (ino->i_default_acl && ino->i_default_acl != ACL_NOT_CACHED)
        posix_acl_release(ino->i_default_acl);
    nr_inodes_add(&nr_inodes, -1);
}

void init_special_inode(inode* ino, u16 mode, dev_t rdev)
{
    ino->i_mode = mode;
    if (S_ISCHR(mode)) {
        ino->i_fop = &def_chr_fops;
        ino->i_rdev = rdev;
    } else if (S_ISBLK(mode)) {
        ino->i_fop = &def_blk_fops;
        ino->i_rdev = rdev;
    } else if (S_ISFIFO(mode)) {
        ino->i_fop = &pipe_file_ops;
    } else if (S_ISSOCK(mode)) {
        // Sockets are opened through the socket layer, not through their inode.
    } else {
        printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", unsigned(mode),
               ino->i_sb->s_id, static_cast<unsigned long>(ino->i_ino));
    }
}

// ---- link counts ----

void set_nlink(inode* ino, u32 nlink)
{
    if (!nlink) {
        clear_nlink(ino);
        return;
    }
    if (ino->i_nlink == 0)
        atomic_dec(&ino->i_sb->s_remove_count);
    ino->i_nlink = nlink;
}

void clear_nlink(inode* ino)
{
    if (ino->i_nlink) {
        ino->i_nlink = 0;
        atomic_inc(&ino->i_sb->s_remove_count);
    }
}

void inc_nlink(inode* ino)
{
    if (ino->i_nlink == 0) {
        WARN_ON(!(ino->i_state & I_LINKABLE));
        atomic_dec(&ino->i_sb->s_remove_count);
    }
    ino->i_nlink++;
}

void drop_nlink(inode* ino)
{
    WARN_ON(ino->i_nlink == 0);
    if (ino->i_nlink == 0)
        return;
    ino->i_nlink--;
    if (!ino->i_nlink)
        atomic_inc(&ino->i_sb->s_remove_count);
}

// ---- small helpers ----

int inode_needs_sync(inode* ino)
{
    if (is_sync(ino))
        return 1;
    if (S_ISDIR(ino->i_mode) && is_dirsync(ino))
        return 1;
    return 0;
}

void inode_nohighmem(inode* ino)
{
    ino->i_mapping->gfp_mask = GFP_USER;
}

u32 bmap(inode* ino, u32 block)
{
    const address_space_operations* a_ops = ino->i_mapping->a_ops;
    if (!a_ops->bmap)
        return 0;
    return a_ops->bmap(ino->i_mapping, block);
}

void inode_set_flags(inode* ino, u32 flags, u32 mask)
{
    WARN_ON_ONCE(flags & ~mask);
    u32 old = READ_ONCE(ino->i_flags);
    while (!try_cmpxchg(&ino->i_flags, &old, (old & ~mask) | flags)) {
    }
}

void lock_two_nondirectories(inode* a, inode* b)
{
    if (a > b) {
        inode* t = a;
        a = b;
        b = t;
    }
    if (a && !S_ISDIR(a->i_mode))
        down_write(&a->i_rwsem);
    if (b && b != a && !S_ISDIR(b->i_mode))
        down_write(&b->i_rwsem);
}

void unlock_two_nondirectories(inode* a, inode* b)
{
    if (a && !S_ISDIR(a->i_mode))
        up_write(&a->i_rwsem);
    if (b && b != a && !S_ISDIR(b->i_mode))
        up_write(&b->i_rwsem);
}

void inode_dio_wait(inode* ino)
{
    if (!atomic_read(&ino->i_dio_count))
        return;
    wait_queue_head* wq = bit_waitqueue(&ino->i_state, I_DIO_WAKEUP_BIT);
    bit_wait_entry e;
    init_wait_bit_entry(&e, &ino->i_state, I_DIO_WAKEUP_BIT);
    for (;;) {
        prepare_to_wait(wq, &e.wait, int(TASK_UNINTERRUPTIBLE));
        if (!atomic_read(&ino->i_dio_count))
            break;
        schedule();
    }
    finish_wait(wq, &e.wait);
}

void inode_dio_end(inode* ino)
{
    if (atomic_dec_and_test(&ino->i_dio_count))
        wake_state_bit(ino, I_DIO_WAKEUP_BIT);
}

int no_open(inode* ino, filp* file)
{
    return -ENXIO;
}

u8 fs_umode_to_ftype(u16 mode)
{
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return FT_FIFO;
    case S_IFCHR:
        return FT_CHRDEV;
    case S_IFDIR:
        return FT_DIR;
    case S_IFBLK:
        return FT_BLKDEV;
    case S_IFREG:
        return FT_REG_FILE;
    case S_IFLNK:
        return FT_SYMLINK;
    case S_IFSOCK:
        return FT_SOCK;
    default:
        return FT_UNKNOWN;
    }
}

u8 fs_ftype_to_dtype(u8 filetype)
{
    static const u8 dtype[FT_MAX] = {0, 8, 4, 2, 6, 1, 12, 10};
    return filetype < FT_MAX ? dtype[filetype] : 0;
}

u8 fs_umode_to_dtype(u16 mode)
{
    return fs_ftype_to_dtype(fs_umode_to_ftype(mode));
}

// ---- publishing new inodes ----

void unlock_new_inode(inode* ino)
{
    inode_spin_guard il(ino);
    WARN_ON(!(ino->i_state & I_NEW));
    ino->i_state &= ~(I_NEW | I_CREATING);
    wake_state_bit(ino, I_NEW_BIT);
}

void discard_new_inode(inode* ino)
{
    {
        inode_spin_guard il(ino);
        WARN_ON(!(ino->i_state & I_NEW));
        ino->i_state &= ~I_NEW;
        wake_state_bit(ino, I_NEW_BIT);
    }
    iput(ino);
}

// ---- hash and lookups ----

void __insert_inode_hash(inode* ino, u32 hashval)
{
    hlist_head* b = inode_hash_bucket(ino->i_sb, hashval);
    spin_lock_guard g(&inode_hash_lock);
    hlist_push_front(&ino->i_hash, b);
}

void __remove_inode_hash(inode* ino)
{
    spin_lock_guard g(&inode_hash_lock);
    hlist_unlink_init(&ino->i_hash);
}

void remove_inode_hash(inode* ino)
{
    if (!inode_unhashed(ino) && !hlist_is_fake(&ino->i_hash))
        __remove_inode_hash(ino);
}

namespace {

// Waits until the set-up of an inode a hash search found and referenced is over: true when the
// inode is usable, false when its set-up failed meanwhile (the reference is dropped, and the
// caller looks again).
bool settled(inode* found)
{
    wait_on_inode(found);
    if (!inode_unhashed(found))
        return true;
    iput(found);
    return false;
}

}  // namespace

inode* iget_locked(superblock* sb, u32 ino)
{
    hlist_head* head = inode_hash_bucket(sb, ino);
again:
    spin_lock(&inode_hash_lock);
    inode* found = find_inode_by_ino(sb, head, ino);
    spin_unlock(&inode_hash_lock);
    if (found) {
        if (found == SCAN_STALE)
            return nullptr;
        if (!settled(found))
            goto again;
        return found;
    }

    inode* fresh = alloc_inode_record(sb);
    if (!fresh)
        return nullptr;
    spin_lock(&inode_hash_lock);
    // The lock was dropped for the allocation: somebody may have added it meanwhile.
    found = find_inode_by_ino(sb, head, ino);
    if (!found) {
        fresh->i_ino = ino;
        {
            inode_spin_guard il(fresh);
            fresh->i_state = I_NEW;
            hlist_push_front(&fresh->i_hash, head);
        }
        spin_unlock(&inode_hash_lock);
        inode_sb_list_add(fresh);
        return fresh;
    }
    spin_unlock(&inode_hash_lock);
    destroy_inode_record(fresh);
    if (found == SCAN_STALE)
        return nullptr;
    if (!settled(found))
        goto again;
    return found;
}

inode* inode_insert5(inode* ino, u32 hashval, int (*test)(inode*, void*), int (*set)(inode*, void*),
                     void* data)
{
    hlist_head* head = inode_hash_bucket(ino->i_sb, hashval);
    bool creating = ino->i_state & I_CREATING;
again:
    spin_lock(&inode_hash_lock);
    inode* old = find_inode_test(ino->i_sb, head, test, data);
    if (old) {
        spin_unlock(&inode_hash_lock);
        if (old == SCAN_STALE)
            return nullptr;
        if (!settled(old))
            goto again;
        return old;
    }
    if (set && set(ino, data)) {
        spin_unlock(&inode_hash_lock);
        return nullptr;
    }
    {
        inode_spin_guard il(ino);
        ino->i_state |= I_NEW;
        hlist_push_front(&ino->i_hash, head);
    }
    spin_unlock(&inode_hash_lock);
    if (!creating)
        inode_sb_list_add(ino);
    return ino;
}

inode* iget5_locked(superblock* sb, u32 hashval, int (*test)(inode*, void*), int (*set)(inode*, void*),
                    void* data)
{
    inode* ino = ilookup5(sb, hashval, test, data);
    if (ino)
        return ino;
    inode* fresh = alloc_inode_record(sb);
    if (!fresh)
        return nullptr;
    fresh->i_state = 0;
    ino = inode_insert5(fresh, hashval, test, set, data);
    if (ino != fresh)
        destroy_inode_record(fresh);
    return ino;
}

int insert_inode_locked(inode* ino)
{
    superblock* sb = ino->i_sb;
    u32 nr = ino->i_ino;
    hlist_head* head = inode_hash_bucket(sb, nr);
    for (;;) {
        inode* old = nullptr;
        spin_lock(&inode_hash_lock);
        for (inode* i : hlist_entries(head, &inode::i_hash)) {
            if (i->i_ino != nr || i->i_sb != sb)
                continue;
            // One on its way out does not count as the same object.
            if (i->i_state & (I_FREEING | I_WILL_FREE))
                continue;
            old = i;
            break;
        }
        if (!old) {
            {
                inode_spin_guard il(ino);
                ino->i_state |= I_NEW | I_CREATING;
                hlist_push_front(&ino->i_hash, head);
            }
            spin_unlock(&inode_hash_lock);
            return 0;
        }
        if (old->i_state & I_CREATING) {
            spin_unlock(&inode_hash_lock);
            return -EBUSY;
        }
        atomic_inc(&old->i_count);
        spin_unlock(&inode_hash_lock);
        wait_on_inode(old);
        if (!inode_unhashed(old)) {
            iput(old);
            return -EBUSY;
        }
        iput(old);
    }
}

int insert_inode_locked4(inode* ino, u32 hashval, int (*test)(inode*, void*), void* data)
{
    ino->i_state |= I_CREATING;
    inode* old = inode_insert5(ino, hashval, test, nullptr, data);
    if (old != ino) {
        iput(old);
        return -EBUSY;
    }
    return 0;
}

inode* ilookup5_nowait(superblock* sb, u32 hashval, int (*test)(inode*, void*), void* data)
{
    hlist_head* head = inode_hash_bucket(sb, hashval);
    spin_lock_guard g(&inode_hash_lock);
    inode* ino = find_inode_test(sb, head, test, data);
    return ino == SCAN_STALE ? nullptr : ino;
}

inode* ilookup5(superblock* sb, u32 hashval, int (*test)(inode*, void*), void* data)
{
    for (;;) {
        inode* ino = ilookup5_nowait(sb, hashval, test, data);
        if (!ino)
            return nullptr;
        if (settled(ino))
            return ino;
    }
}

inode* ilookup(superblock* sb, u32 ino)
{
    hlist_head* head = inode_hash_bucket(sb, ino);
    for (;;) {
        inode* found;
        {
            spin_lock_guard g(&inode_hash_lock);
            found = find_inode_by_ino(sb, head, ino);
        }
        if (!found || found == SCAN_STALE)
            return nullptr;
        if (settled(found))
            return found;
    }
}

inode* find_inode_nowait(superblock* sb, u32 hashval, int (*match)(inode*, u32, void*),
                         void* data)
{
    hlist_head* head = inode_hash_bucket(sb, hashval);
    spin_lock_guard g(&inode_hash_lock);
    for (inode* ino : hlist_entries(head, &inode::i_hash)) {
        if (ino->i_sb != sb)
            continue;
        int m = match(ino, hashval, data);
        if (m == 0)
            continue;
        return m > 0 ? ino : nullptr;
    }
    return nullptr;
}

namespace {

// True when no hashed inode of sb has the number (the number's own bucket is enough).
bool inode_number_free(superblock* sb, u32 ino)
{
    hlist_head* b = inode_hash_bucket(sb, ino);
    spin_lock_guard g(&inode_hash_lock);
    for (inode* i : hlist_entries(b, &inode::i_hash))
        if (i->i_ino == ino && i->i_sb == sb)
            return false;
    return true;
}

DEFINE_SPINLOCK(iunique_lock);
u32 iunique_counter;
u32 next_ino_counter;

}  // namespace

u32 iunique(superblock* sb, u32 max_reserved)
{
    spin_lock_guard g(&iunique_lock);
    u32 res;
    do {
        if (iunique_counter <= max_reserved)
            iunique_counter = max_reserved + 1;
        res = iunique_counter++;
    } while (!inode_number_free(sb, res));
    return res;
}

u32 get_next_ino()
{
    irq_save_guard irq;
    u32 res = ++next_ino_counter;
    // 0 means "no number" to many callers: it is skipped when the counter wraps.
    if (!res)
        res = ++next_ino_counter;
    return res;
}

inode* igrab(inode* ino)
{
    inode_spin_guard il(ino);
    if (ino->i_state & (I_FREEING | I_WILL_FREE))
        return nullptr;
    atomic_inc(&ino->i_count);
    return ino;
}

void ihold(inode* ino)
{
    WARN_ON(atomic_inc_return(&ino->i_count) < 2);
}

void inode_get_ref(inode* ino)
{
    atomic_inc(&ino->i_count);
}

// ---- release and eviction ----

int generic_drop_inode(inode* ino)
{
    return !ino->i_nlink || inode_unhashed(ino);
}

int generic_delete_inode(inode* ino)
{
    return 1;
}

void iput(inode* ino)
{
    if (!ino)
        return;
    BUG_ON(ino->i_state & I_CLEAR);
    for (;;) {
        if (!atomic_dec_and_test(&ino->i_count))
            return;
        if (ino->i_nlink && (ino->i_state & I_DIRTY_TIME)) {
            // Timestamps kept lazily must reach the disk before the inode can go.
            atomic_inc(&ino->i_count);
            __mark_inode_dirty(ino, I_DIRTY_SYNC);
            continue;
        }
        break;
    }
    iput_final(ino);
}

void clear_inode(inode* ino)
{
    BUG_ON(ino->i_data.nr_pages || ino->i_data.nr_value_entries);
    BUG_ON(!list_empty(&ino->i_data.private_list));
    BUG_ON(!(ino->i_state & I_FREEING));
    BUG_ON(ino->i_state & I_CLEAR);
    BUG_ON(!list_empty(&ino->i_wb_list));
    ino->i_state = I_FREEING | I_CLEAR;
}

namespace {

// Moves every inode of the superblock that `take` accepts to a private list and evicts them.
// A long list must not keep the processor: what is collected is evicted and the walk starts over.
template <typename Take>
void dispose_super_inodes(superblock* sb, Take take)
{
    list_head dispose = list_head_init(dispose);
again:
    spin_lock(&inode_sb_list_lock);
    for (inode* ino : list_entries_safe(&sb->s_inodes, &inode::i_sb_list)) {
        if (ino->i_state & (I_NEW | I_FREEING | I_WILL_FREE))
            continue;
        if (!take(ino))
            continue;
        ino->i_state |= I_FREEING;
        inode_lru_list_del(ino);
        list_push_back(&ino->i_lru, &dispose);
        if (need_resched()) {
            spin_unlock(&inode_sb_list_lock);
            cond_resched();
            dispose_inode_list(&dispose);
            goto again;
        }
    }
    spin_unlock(&inode_sb_list_lock);
    dispose_inode_list(&dispose);
}

}  // namespace

void evict_inodes(superblock* sb)
{
    dispose_super_inodes(sb, [](inode* ino) { return !atomic_read(&ino->i_count); });
}

int invalidate_super_inodes(superblock* sb, bool kill_dirty)
{
    int busy = 0;
    dispose_super_inodes(sb, [&](inode* ino) {
        if (((ino->i_state & I_DIRTY_ALL) && !kill_dirty) || atomic_read(&ino->i_count)) {
            busy = 1;
            return false;
        }
        return true;
    });
    return busy;
}

namespace {

lru_status inode_lru_isolate(list_head* item, list_lru_one* lru, spinlock* lru_lock, void* arg)
{
    auto* freeable = static_cast<list_head*>(arg);
    inode* ino = container_of(item, &inode::i_lru);

    // Under the list_lru's lock, which keeps preemption off as the inode lock would.
    // Referenced or busy since it was listed: the next release lists it again if need be.
    if (atomic_read(&ino->i_count) || (ino->i_state & ~I_REFERENCED)) {
        list_lru_isolate(lru, &ino->i_lru);
        nr_inodes_add(&nr_unused, -1);
        return LRU_REMOVED;
    }
    if (ino->i_state & I_REFERENCED) {
        ino->i_state &= ~I_REFERENCED;
        return LRU_ROTATE;
    }
    if (inode_has_metadata_buffers(ino) || ino->i_data.nr_pages) {
        atomic_inc(&ino->i_count);
        spin_unlock(lru_lock);
        if (inode_drop_clean_buffers(ino)) {
            unsigned long reaped = invalidate_mapping_pages(&ino->i_data, 0, ~0ul);
            count_vm_events(contig_page_data.kswapd == current ? KSWAPD_INODESTEAL : PGINODESTEAL, long(reaped));
            // The reclaimed-slab count of a reclaiming task joins here once reclaim keeps one.
        }
        iput(ino);
        spin_lock(lru_lock);
        return LRU_RETRY;
    }
    WARN_ON(ino->i_state & I_NEW);
    ino->i_state |= I_FREEING;
    list_lru_isolate_move(lru, &ino->i_lru, freeable);
    nr_inodes_add(&nr_unused, -1);
    return LRU_REMOVED;
}

}  // namespace

long prune_super_inodes(superblock* sb, shrink_control* sc)
{
    list_head freeable = list_head_init(freeable);
    unsigned long freed =
        list_lru_walk_one(&sb->s_inode_lru, sc->nid, sc->memcg, inode_lru_isolate, &freeable, &sc->nr_to_scan);
    dispose_inode_list(&freeable);
    return long(freed);
}

long count_dirty_inodes()
{
    return clamped(clamped(nr_inodes) - clamped(nr_unused));
}

long get_nr_inodes()
{
    return clamped(nr_inodes);
}

long get_nr_inodes_unused()
{
    return clamped(nr_unused);
}

namespace {

// The vector behind "inode-nr" (its first two values) and "inode-state" (all seven). The last
// five are kept for the file's format and are always 0. Ints, as the counts never come near
// their limit on this machine and the integer-vector handler reads ints.
int inodes_stat[7];

}  // namespace

int proc_inode_counts(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    inodes_stat[0] = int(get_nr_inodes());
    inodes_stat[1] = int(get_nr_inodes_unused());
    return proc_dointvec(table, write, buffer, lenp, ppos);
}

sysctl_table inode_sysctl_table[] = {
    {"inode-nr", inodes_stat, 2 * sizeof(int), 0444, nullptr, proc_inode_counts, nullptr, nullptr, nullptr},
    {"inode-state", inodes_stat, 7 * sizeof(int), 0444, nullptr, proc_inode_counts, nullptr, nullptr, nullptr},
    {},
};

// ---- times ----

namespace {

// Cuts the nanoseconds to a multiple of `gran`; a granularity outside 1..1e9 leaves the time
// as it is after the warning `what` (each caller has its own text).
timespec64 truncate_to_granularity(timespec64 t, unsigned gran, const char* what)
{
    if (gran == 1) {
    } else if (gran == NSEC_PER_SEC) {
        t.tv_nsec = 0;
    } else if (gran > 1 && gran < NSEC_PER_SEC) {
        t.tv_nsec -= t.tv_nsec % s32(gran);
    } else {
        WARN(1, "%s file time granularity: %u", what, gran);
    }
    return t;
}

}  // namespace

timespec64 timespec64_trunc(timespec64 t, unsigned gran)
{
    return truncate_to_granularity(t, gran, "illegal");
}

timespec64 timestamp_truncate(timespec64 t, inode* ino)
{
    superblock* sb = ino->i_sb;
    unsigned gran = sb->s_time_gran;
    // A time strictly inside the range, the common case, needs no clamping.
    if (unlikely(t.tv_sec <= sb->s_time_min || t.tv_sec >= sb->s_time_max)) {
        t.tv_sec = clamp(t.tv_sec, sb->s_time_min, sb->s_time_max);
        if (t.tv_sec == sb->s_time_max || t.tv_sec == sb->s_time_min)
            t.tv_nsec = 0;
    }
    return truncate_to_granularity(t, gran, "invalid");
}

// The clock's time as the inode's file system keeps it, in full: truncated to its granularity
// and range.
__noinline timespec64 inode_time_truncated(inode* ino)
{
    timespec64 now;
    ktime_get_coarse_real_ts64(&now);
    if (unlikely(!ino->i_sb)) {
        WARN(1, "current_time() called with uninitialized super_block in the inode");
        return now;
    }
    return timestamp_truncate(now, ino);
}


timespec64 current_time(inode* ino)
{
    return inode_time_now(ino);
}

namespace {

bool timespec64_before(const timespec64& a, const timespec64& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Relative access time: update only when the access time is older than a change, or a day old.
__always_inline bool relatime_need_update(mount_public* mnt, inode* ino, const timespec64& now)
{
    if (!(mnt->mnt_flags & MFLAG_RELATIME))
        return true;
    if (!timespec64_before(ino->i_mtime, ino->i_atime))
        return true;
    if (!timespec64_before(ino->i_ctime, ino->i_atime))
        return true;
    // The low words' signed difference, so that a clock far off does not overflow it.
    if (s32(u32(now.tv_sec) - u32(ino->i_atime.tv_sec)) >= 24 * 60 * 60)
        return true;
    return false;
}

int update_time(inode* ino, timespec64* t, int flags)
{
    if (ino->i_op->update_time)
        return ino->i_op->update_time(ino, t, flags);
    return generic_update_time(ino, t, flags);
}

}  // namespace

bool inode_maybe_inc_iversion(inode* ino, bool force)
{
    s64 cur = atomic64_read(&ino->i_version);
    for (;;) {
        if (!force && !(cur & I_VERSION_QUERIED))
            return false;
        s64 next = (cur & ~s64(I_VERSION_QUERIED)) + I_VERSION_INCREMENT;
        s64 old = atomic64_cmpxchg(&ino->i_version, cur, next);
        if (old == cur)
            return true;
        cur = old;
    }
}

int generic_update_time(inode* ino, timespec64* t, int flags)
{
    int dirty_flags = I_DIRTY_TIME;
    bool iversion_changed = false;
    if (flags & S_ATIME)
        ino->i_atime = *t;
    if (flags & S_VERSION)
        iversion_changed = inode_maybe_inc_iversion(ino, false);
    if (flags & S_CTIME)
        ino->i_ctime = *t;
    if (flags & S_MTIME)
        ino->i_mtime = *t;
    if (((flags & (S_ATIME | S_CTIME | S_MTIME)) && !(ino->i_sb->s_flags & SB_LAZYTIME)) || iversion_changed)
        dirty_flags |= I_DIRTY_SYNC;
    __mark_inode_dirty(ino, dirty_flags);
    return 0;
}

namespace {

// The check itself, expanded into touch_atime (every read of a pipe or a socket makes it).
__always_inline bool atime_needed(const path* p, inode* ino)
{
    mount_public* mnt = p->mnt;
    if (ino->i_flags & S_NOATIME)
        return false;
    // Every rule below can only say "no" as well, and none has a side effect: an access time
    // that is already the clock's (most reads land within the coarse clock's tick of the one
    // before) ends the check before them, the untruncated reading's first.
    timespec64 reading = inode_clock_reading();
    if (inode_time_is(ino->i_atime, reading))
        return false;
    timespec64 now = inode_time_of(ino, reading);
    if (!inode_time_stale(ino->i_atime, now))
        return false;
    // Times written back with an unmapped owner could store wrong ids.
    if (!uid_valid(ino->i_uid) || !gid_valid(ino->i_gid))
        return false;
    superblock* sb = ino->i_sb;
    if (sb->s_flags & (SB_RDONLY | SB_NOATIME))
        return false;
    if ((sb->s_flags & SB_NODIRATIME) && S_ISDIR(ino->i_mode))
        return false;
    if (mnt->mnt_flags & MFLAG_NOATIME)
        return false;
    if ((mnt->mnt_flags & MFLAG_NODIRATIME) && S_ISDIR(ino->i_mode))
        return false;
    return relatime_need_update(mnt, ino, now);
}

}  // namespace

bool atime_update_needed(const path* p, inode* ino)
{
    return atime_needed(p, ino);
}

void touch_atime(const path* p)
{
    inode* ino = d_inode(p->dentry);
    if (!atime_needed(p, ino))
        return;
    // A frozen file system is not waited for: the access time is simply not updated.
    if (!__sb_start_write(ino->i_sb, SB_FREEZE_WRITE, false))
        return;
    if (mount_get_write_count(p->mnt) == 0) {
        timespec64 now = current_time(ino);
        (void)update_time(ino, &now, S_ATIME);
        mount_put_write_count(p->mnt);
    }
    __sb_end_write(ino->i_sb, SB_FREEZE_WRITE);
}

namespace {

// The times file_update_time would change at `now`: none for an inode without them. The
// pipe's write asks the same of each time first (file_times_stale).
int stale_cmtime_flags(inode* ino, const timespec64& now)
{
    if (ino->i_flags & S_NOCMTIME)
        return 0;
    int flags = 0;
    if (inode_time_stale(ino->i_mtime, now))
        flags |= S_MTIME;
    if (inode_time_stale(ino->i_ctime, now))
        flags |= S_CTIME;
    if (version_wanted(ino))
        flags |= S_VERSION;
    return flags;
}

}  // namespace

int file_update_time(filp* file)
{
    inode* ino = file->f_inode;
    if (ino->i_flags & S_NOCMTIME)
        return 0;
    timespec64 now = current_time(ino);
    int flags = stale_cmtime_flags(ino, now);
    if (!flags)
        return 0;
    bool counted = !(file->f_mode & FM_WRITER);
    if (counted && mount_get_write_count(file->f_path.mnt))
        return 0;
    int ret = update_time(ino, &now, flags);
    if (counted)
        mount_put_write_count(file->f_path.mnt);
    return ret;
}

int should_remove_suid(dentry* d)
{
    u16 mode = d_inode(d)->i_mode;
    int kill = 0;
    if (mode & S_ISUID)
        kill = ATTR_KILL_SUID;
    // Set-group-id without group execute marks mandatory locking and stays.
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
        kill |= ATTR_KILL_SGID;
    if (kill && !capable(CAP_FSETID) && S_ISREG(mode))
        return kill;
    return 0;
}

namespace {

int needs_remove_privs(dentry* d)
{
    int mask = should_remove_suid(d);
    int ret = cap_inode_has_caps_xattr(d);
    if (ret < 0)
        return ret;
    if (ret)
        mask |= ATTR_KILL_PRIV;
    return mask;
}

}  // namespace

int dentry_needs_remove_privs(dentry* d)
{
    if (is_nosec(d_inode(d)))
        return 0;
    return needs_remove_privs(d);
}

int file_remove_privs(filp* file)
{
    dentry* d = file_real_dentry(file);
    inode* ino = file->f_inode;
    if (is_nosec(ino) || !S_ISREG(ino->i_mode))
        return 0;
    int kill = needs_remove_privs(d);
    if (kill < 0)
        return kill;
    int error = 0;
    if (kill) {
        iattr newattrs = {};
        newattrs.ia_valid = unsigned(kill) | ATTR_FORCE;
        error = notify_change(d, &newattrs, nullptr);
    }
    if (!error && (ino->i_sb->s_flags & SB_NOSEC)) {
        u16 mode = ino->i_mode;
        // Nothing left to strip: later writes skip the checks until an attribute change.
        if (!(mode & S_ISUID) && (mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP))
            ino->i_flags |= S_NOSEC;
    }
    return error;
}

int file_modified(filp* file)
{
    int err = file_remove_privs(file);
    if (err)
        return err;
    if (file->f_mode & FM_NOCMTIME)
        return 0;
    return file_update_time(file);
}

void inode_init_owner(inode* ino, const inode* dir, u16 mode)
{
    ino->i_uid = current_fsuid();
    if (dir && (dir->i_mode & S_ISGID)) {
        ino->i_gid = dir->i_gid;
        if (S_ISDIR(mode))
            mode |= S_ISGID;
        else if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) && !in_group_p(ino->i_gid) &&
                 !capable_wrt_inode_uidgid(dir, CAP_FSETID))
            mode &= ~S_ISGID;
    } else {
        ino->i_gid = current_fsgid();
    }
    ino->i_mode = mode;
}

bool inode_owner_or_capable(const inode* ino)
{
    if (uid_eq(current_fsuid(), ino->i_uid))
        return true;
    user_namespace* ns = current_user_ns();
    return kuid_has_mapping(ns, ino->i_uid) && ns_capable(ns, CAP_FOWNER);
}

int vfs_ioc_setflags_prepare(inode* ino, unsigned oldflags, unsigned flags)
{
    if (((oldflags ^ flags) & (FLAGS_APPEND | FLAGS_IMMUTABLE)) && !capable(CAP_VARNU_IMMUTABLE))
        return -EPERM;
    return 0;
}

int vfs_ioc_fssetxattr_check(inode* ino, const fsxattr_record* old_fa, fsxattr_record* fa)
{
    if (((old_fa->xflags ^ fa->xflags) & (FSX_IMMUTABLE | FSX_APPEND)) &&
        !capable(CAP_VARNU_IMMUTABLE))
        return -EPERM;
    // Project ids are the initial namespace's to hand out.
    if (current_user_ns() != &init_user_ns) {
        if (old_fa->projid != fa->projid)
            return -EINVAL;
        if ((old_fa->xflags ^ fa->xflags) & FSX_PROJINHERIT)
            return -EINVAL;
    }
    if ((fa->xflags & FSX_EXTSIZE) && !S_ISREG(ino->i_mode))
        return -EINVAL;
    if ((fa->xflags & FSX_EXTSZINHERIT) && !S_ISDIR(ino->i_mode))
        return -EINVAL;
    if ((fa->xflags & FSX_COWEXTSIZE) && !S_ISREG(ino->i_mode) && !S_ISDIR(ino->i_mode))
        return -EINVAL;
    if ((fa->xflags & FSX_DAX) && !(S_ISREG(ino->i_mode) || S_ISDIR(ino->i_mode)))
        return -EINVAL;
    if (fa->extsize == 0)
        fa->xflags &= ~(FSX_EXTSIZE | FSX_EXTSZINHERIT);
    if (fa->cowextsize == 0)
        fa->xflags &= ~FSX_COWEXTSIZE;
    return 0;
}

}  // namespace varnu
