// Inodes: the in-memory record of every file-system object in use, its state and flag bits,
// the inode operations, the attribute records that pass through them (kstat, iattr), and the
// services of set-up (fs/inode.cpp), times and privilege stripping, the inode cache and
// eviction, and bad inodes (fs/bad_inode.cpp).
//
// i_state, i_flags and the link count change under the inode's lock (no storage on this
// single-processor build; i_flags also by compare-and-swap); the counts are atomic. i_rwsem is
// the sleeping lock: two non-directories are always locked in address order.
#pragma once

#include <uapi/varnu/stat.h>
#include <varnu/address_space.h>
#include <varnu/atomic.h>
#include <varnu/atomic64.h>
#include <varnu/compiler.h>
#include <varnu/devnum.h>
#include <varnu/list.h>
#include <varnu/lock_guard.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/time64.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct bdi_writeback;
struct block_device;
struct cdev;
struct dentry;
struct fiemap_extent_info;
struct file_lock_ctx;
struct fsxattr_record;
struct file_operations;
struct filp;
struct iattr;
struct inode;
struct kstat;
struct path;
struct pipe;
struct posix_acl;
struct shrink_control;
struct superblock;

// i_state bits: the cache's state machine.
constexpr unsigned long I_DIRTY_SYNC = 0x1;
constexpr unsigned long I_DIRTY_DATASYNC = 0x2;
constexpr unsigned long I_DIRTY_PAGES = 0x4;
constexpr unsigned I_NEW_BIT = 3;
constexpr unsigned long I_NEW = 1ul << I_NEW_BIT;         // lookups wait on bit 3
constexpr unsigned long I_WILL_FREE = 0x10;
constexpr unsigned long I_FREEING = 0x20;
constexpr unsigned long I_CLEAR = 0x40;
constexpr unsigned I_SYNC_BIT = 7;
constexpr unsigned long I_SYNC = 1ul << I_SYNC_BIT;       // under writeback; waiters sleep on bit 7
constexpr unsigned long I_REFERENCED = 0x100;
constexpr unsigned I_DIO_WAKEUP_BIT = 9;
constexpr unsigned long I_DIO_WAKEUP = 1ul << I_DIO_WAKEUP_BIT;
constexpr unsigned long I_LINKABLE = 0x400;
constexpr unsigned long I_DIRTY_TIME = 0x800;
constexpr unsigned long INODE_WB_SWITCH = 0x2000;  // moving to another writeback context
constexpr unsigned long I_CREATING = 0x8000;
constexpr unsigned long INODE_SYNC_QUEUED = 0x20000;  // taken to its context's I/O list for a pass
constexpr unsigned long I_DIRTY_INODE = I_DIRTY_SYNC | I_DIRTY_DATASYNC;
constexpr unsigned long I_DIRTY = I_DIRTY_INODE | I_DIRTY_PAGES;
constexpr unsigned long I_DIRTY_ALL = I_DIRTY | I_DIRTY_TIME;  // 0x807

// i_flags bits.
constexpr u32 S_SYNC = 0x1;
constexpr u32 S_NOATIME = 0x2;
constexpr u32 S_APPEND = 0x4;
constexpr u32 S_IMMUTABLE = 0x8;
constexpr u32 S_DEAD = 0x10;        // a removed directory
constexpr u32 S_DIRSYNC = 0x40;
constexpr u32 S_NOCMTIME = 0x80;
constexpr u32 S_SWAPFILE = 0x100;
constexpr u32 S_PRIVATE = 0x200;    // an inode of the kernel's own (anonymous inodes)
constexpr u32 S_AUTOMOUNT = 0x800;
constexpr u32 S_NOSEC = 0x1000;     // no privileges to strip (cached per inode)

// i_opflags bits.
constexpr u16 INODE_OP_DEFAULT_PERM = 0x1;  // no permission operation: the default check
constexpr u16 INODE_OP_XATTR = 0x8;         // takes part in extended attributes
constexpr u16 INODE_OP_DEFAULT_READLINK = 0x10;  // readlink reads the link body itself

// Flags of the update_time operation.
constexpr int S_ATIME = 1;
constexpr int S_MTIME = 2;
constexpr int S_CTIME = 4;
constexpr int S_VERSION = 8;

// The change counter's queried flag and step.
constexpr u64 I_VERSION_QUERIED = 1;
constexpr u64 I_VERSION_INCREMENT = 2;

// File-type codes of on-disk directory entries.
constexpr u8 FT_UNKNOWN = 0;
constexpr u8 FT_REG_FILE = 1;
constexpr u8 FT_DIR = 2;
constexpr u8 FT_CHRDEV = 3;
constexpr u8 FT_BLKDEV = 4;
constexpr u8 FT_FIFO = 5;
constexpr u8 FT_SOCK = 6;
constexpr u8 FT_SYMLINK = 7;
constexpr u8 FT_MAX = 8;

// The not-cached value of the ACL pointers.
inline posix_acl* const ACL_NOT_CACHED = reinterpret_cast<posix_acl*>(-1l);

// A release callback for a link body (set by get_link when the body needs releasing).
struct delayed_release {
    void (*fn)(void* arg);
    void* arg;
};

inline void set_delayed_release(delayed_release* call, void (*fn)(void*), void* arg)
{
    call->fn = fn;
    call->arg = arg;
}

inline void do_delayed_release(delayed_release* call)
{
    if (call->fn)
        call->fn(call->arg);
}

// Directory and attribute operations of one kind of inode; a null slot means the operation
// is not supported or the generic behaviour applies.
struct inode_operations {
    dentry* (*lookup)(inode* dir, dentry* d, unsigned flags);
    const char* (*get_link)(dentry* d, inode* inode, delayed_release* done);  // d null in RCU mode
    int (*permission)(inode* inode, int mask);
    posix_acl* (*get_acl)(inode* inode, int type);
    int (*readlink)(dentry* d, char __user* buf, int len);
    int (*create)(inode* dir, dentry* d, u16 mode, bool excl);
    int (*link)(dentry* old_dentry, inode* dir, dentry* new_dentry);
    int (*unlink)(inode* dir, dentry* d);
    int (*symlink)(inode* dir, dentry* d, const char* target);
    int (*mkdir)(inode* dir, dentry* d, u16 mode);
    int (*rmdir)(inode* dir, dentry* d);
    int (*mknod)(inode* dir, dentry* d, u16 mode, dev_t rdev);
    int (*rename)(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry,
                  unsigned flags);
    int (*setattr)(dentry* d, iattr* attr);
    int (*getattr)(const path* p, kstat* stat, u32 request_mask, unsigned query_flags);
    ssize_t (*listxattr)(dentry* d, char* buf, size_t size);
    int (*fiemap)(inode* inode, fiemap_extent_info* info, u64 start, u64 len);
    int (*update_time)(inode* inode, timespec64* time, int flags);
    int (*atomic_open)(inode* dir, dentry* d, filp* file, unsigned open_flag, u16 create_mode);
    int (*tmpfile)(inode* dir, dentry* d, u16 mode);
    int (*set_acl)(inode* inode, posix_acl* acl, int type);
};
IMAGE_LAYOUT_ASSERT(sizeof(inode_operations) == 21 * sizeof(void*));

// One record per file-system object in use ("inode_cache", or embedded in a file system's
// record by its alloc_inode operation).
struct inode {
    u16 i_mode;                  // S_IF* type and permission bits
    u16 i_opflags;               // INODE_OP_*
    kuid_t i_uid;
    kgid_t i_gid;
    u32 i_flags;                 // S_* flags
    posix_acl* i_acl;            // ACL_NOT_CACHED until read
    posix_acl* i_default_acl;
    const inode_operations* i_op;
    superblock* i_sb;
    address_space* i_mapping;    // normally &i_data
    u32 i_ino;
    u32 i_nlink;
    dev_t i_rdev;                // of a device node
    s64 i_size;
    timespec64 i_atime;
    timespec64 i_mtime;
    timespec64 i_ctime;
    u16 i_bytes;                 // bytes used in the last, partial 512-byte block
    u8 i_blkbits;
    u8 i_write_hint;
    u64 i_blocks;                // 512-byte blocks
    unsigned long i_state;       // I_* bits (waited on by bit number)
    rw_semaphore i_rwsem;        // "&inode->i_rwsem"
    unsigned long dirtied_when;       // jiffies when first dirtied
    unsigned long dirtied_time_when;  // jiffies when only its times were first dirtied
    hlist_link i_hash;           // unhashed when the back-link is null
    list_head i_io_list;         // on its writeback context's lists
    bdi_writeback* i_wb;         // the writeback context: null until attached, then never again
    // Foreign writeback-owner detection (fs/cgroup_writeback.cpp): the memory group that wrote
    // most in the last pass, its average I/O time per pass (1/8192 s) and one bit per 1/8 s
    // slot that a foreign group won, newest lowest.
    u32 foreign_winner;
    u16 foreign_avg_time;
    u16 foreign_history;
    list_head i_lru;             // the superblock's unused list, or a disposal list
    list_head i_sb_list;         // the superblock's list of all its inodes
    list_head i_wb_list;         // the superblock's list of inodes under writeback
    union {
        hlist_head i_dentry;     // the dentries that name it
        rcu_head i_rcu;          // reused after eviction to free it
    };
    atomic64_t i_version;        // bit 0 queried; counts in steps of 2
    atomic64_t i_sequence;       // 0 = unassigned
    atomic_t i_count;
    atomic_t i_dio_count;        // direct I/O in flight
    atomic_t i_writecount;       // writers when positive, write denials when negative
    atomic_t i_readcount;        // read-only opens
    union {
        const file_operations* i_fop;      // copied into each open file
        void (*free_inode)(inode* inode);  // after eviction
    };
    file_lock_ctx* i_flctx;
    address_space i_data;
    list_head i_devices;         // on a character device's list of inodes
    union {
        struct pipe* i_pipe;
        block_device* i_bdev;
        cdev* i_cdev;
        char* i_link;            // an in-memory symbolic-link body
        unsigned i_dir_seq;
    };
    u32 i_generation;
    u32 i_fsnotify_mask;
    void* i_fsnotify_marks;
    void* i_private;             // the file system's

    inode() = default;
    NONCOPYABLE(inode);
};

inline bool inode_is_dir(const inode* i) { return S_ISDIR(i->i_mode); }
inline bool inode_is_reg(const inode* i) { return S_ISREG(i->i_mode); }
inline unsigned imajor(const inode* i) { return MAJOR(i->i_rdev); }
inline unsigned iminor(const inode* i) { return MINOR(i->i_rdev); }
inline bool inode_unhashed(const inode* i) { return i->i_hash.prev_link == nullptr; }
inline s64 i_size_read(const inode* i) { return i->i_size; }
inline void i_size_write(inode* i, s64 size) { i->i_size = size; }
inline void inode_lock(inode* i) { down_write(&i->i_rwsem); }
inline void inode_unlock(inode* i) { up_write(&i->i_rwsem); }
inline void inode_lock_shared(inode* i) { down_read(&i->i_rwsem); }
inline void inode_unlock_shared(inode* i) { up_read(&i->i_rwsem); }
// The inode's own spin lock (its state word and its writeback-context pointer): no storage on
// this single-processor build, only preemption kept off while it is held.
inline void inode_spin_lock(inode*) { preempt_disable(); }
inline void inode_spin_unlock(inode*) { preempt_enable(); }
using inode_spin_guard = lock_guard<inode_spin_lock, inode_spin_unlock>;

// Attribute record filled by getattr ("kstat"; zero-filled before each use).
struct kstat {
    u32 result_mask;   // STATX_* bits of the valid fields
    u16 mode;
    u32 nlink;
    u32 blksize;
    u64 attributes;
    u64 attributes_mask;
    u64 ino;
    dev_t dev;
    dev_t rdev;
    kuid_t uid;
    kgid_t gid;
    s64 size;
    timespec64 atime;
    timespec64 mtime;
    timespec64 ctime;
    timespec64 btime;
    u64 blocks;
};

// Bits of iattr::ia_valid.
constexpr u32 ATTR_MODE = 0x1;
constexpr u32 ATTR_UID = 0x2;
constexpr u32 ATTR_GID = 0x4;
constexpr u32 ATTR_SIZE = 0x8;
constexpr u32 ATTR_ATIME = 0x10;
constexpr u32 ATTR_MTIME = 0x20;
constexpr u32 ATTR_CTIME = 0x40;
constexpr u32 ATTR_ATIME_SET = 0x80;
constexpr u32 ATTR_MTIME_SET = 0x100;
constexpr u32 ATTR_FORCE = 0x200;        // kernel-internal: skip permission checks
constexpr u32 ATTR_KILL_SUID = 0x800;
constexpr u32 ATTR_KILL_SGID = 0x1000;
constexpr u32 ATTR_FILE = 0x2000;        // ia_file is valid
constexpr u32 ATTR_KILL_PRIV = 0x4000;   // remove file capabilities
constexpr u32 ATTR_OPEN = 0x8000;        // truncation as part of an open
constexpr u32 ATTR_TIMES_SET = 0x10000;
constexpr u32 ATTR_TOUCH = 0x20000;

// Special nanosecond values of the utime calls. (A C library has macros of the names; ours
// are the kernel's.)
#include <asm/c_library_names.h>
constexpr s32 UTIME_NOW = 0x3fffffff;
constexpr s32 UTIME_OMIT = 0x3ffffffe;

// An attribute change.
struct iattr {
    u32 ia_valid;      // ATTR_*
    u16 ia_mode;
    kuid_t ia_uid;
    kgid_t ia_gid;
    s64 ia_size;
    timespec64 ia_atime;
    timespec64 ia_mtime;
    timespec64 ia_ctime;
    filp* ia_file;     // with ATTR_FILE
};

// The extended-attribute record of the flag-setting ioctl, as the checks read it.
struct fsxattr_record {
    u32 xflags;       // FSX_*
    u32 extsize;
    u32 nextents;
    u32 projid;
    u32 cowextsize;
};
constexpr u32 FSX_IMMUTABLE = 0x8;
constexpr u32 FSX_APPEND = 0x10;
constexpr u32 FSX_PROJINHERIT = 0x200;
constexpr u32 FSX_EXTSIZE = 0x800;
constexpr u32 FSX_EXTSZINHERIT = 0x1000;
constexpr u32 FSX_DAX = 0x8000;
constexpr u32 FSX_COWEXTSIZE = 0x10000;
// The append-only and immutable bits of the file-attribute flag word.
constexpr u32 FLAGS_IMMUTABLE = 0x10;
constexpr u32 FLAGS_APPEND = 0x20;

// Tables of a fresh inode.
extern const inode_operations empty_iops;
extern const file_operations no_open_fops;
extern const address_space_operations empty_aops;

// Allocation and set-up.
[[nodiscard]] inode* new_inode(superblock* sb);
[[nodiscard]] inode* new_pseudo_inode(superblock* sb);
[[nodiscard]] inode* alloc_inode_record(superblock* sb);
int inode_init_always(superblock* sb, inode* inode);
void inode_init_once(inode* inode);
void address_space_init_once(address_space* mapping);
void inode_sb_list_add(inode* inode);
void init_special_inode(inode* inode, u16 mode, dev_t rdev);
void inode_cache_init();

// Link counts; each keeps the superblock's count of inodes with no links in step.
void set_nlink(inode* inode, u32 nlink);
void clear_nlink(inode* inode);
void inc_nlink(inode* inode);
void drop_nlink(inode* inode);

// Other helpers.
[[nodiscard]] int inode_needs_sync(inode* inode);
void inode_nohighmem(inode* inode);
u32 bmap(inode* inode, u32 block);
void inode_set_flags(inode* inode, u32 flags, u32 mask);
void lock_two_nondirectories(inode* a, inode* b);
void unlock_two_nondirectories(inode* a, inode* b);
void inode_dio_wait(inode* inode);
int no_open(inode* inode, filp* file);
u8 fs_umode_to_ftype(u16 mode);
u8 fs_ftype_to_dtype(u8 filetype);
u8 fs_umode_to_dtype(u16 mode);

// Times, access-time rules and privilege stripping.
[[nodiscard]] timespec64 current_time(inode* inode);
[[nodiscard]] timespec64 timestamp_truncate(timespec64 t, inode* inode);
[[nodiscard]] timespec64 timespec64_trunc(timespec64 t, u32 gran);
void touch_atime(const path* p);
[[nodiscard]] bool atime_update_needed(const path* p, inode* inode);
[[nodiscard]] int file_update_time(filp* file);
[[nodiscard]] int file_modified(filp* file);
int generic_update_time(inode* inode, timespec64* time, int flags);
[[nodiscard]] int should_remove_suid(dentry* d);
[[nodiscard]] int dentry_needs_remove_privs(dentry* d);
[[nodiscard]] int file_remove_privs(filp* file);
void inode_init_owner(inode* inode, const varnu::inode* dir, u16 mode);
[[nodiscard]] bool inode_owner_or_capable(const inode* inode);
[[nodiscard]] int vfs_ioc_setflags_prepare(inode* inode, u32 oldflags, u32 flags);
[[nodiscard]] int vfs_ioc_fssetxattr_check(inode* inode, const fsxattr_record* old_fa,
                                           fsxattr_record* fa);
// Advances the change counter by one step when it was read since its last change (or always,
// with `force`); true when it changed.
bool inode_maybe_inc_iversion(inode* inode, bool force);

// Attribute changes (fs/attr.cpp).
[[nodiscard]] int notify_change(dentry* d, iattr* attr, inode** delegated_inode);
[[nodiscard]] int setattr_prepare(dentry* d, iattr* attr);
void setattr_copy(inode* inode, const iattr* attr);
[[nodiscard]] int inode_newsize_ok(const inode* inode, s64 offset);

// Attributes for stat (fs/stat.cpp).
void generic_fillattr(inode* inode, kstat* stat);
[[nodiscard]] int vfs_getattr_nosec(const path* p, kstat* stat, u32 request_mask,
                                    unsigned query_flags);
[[nodiscard]] int vfs_getattr(const path* p, kstat* stat, u32 request_mask,
                              unsigned query_flags);
void __inode_add_bytes(inode* inode, s64 bytes);
void inode_add_bytes(inode* inode, s64 bytes);
void __inode_sub_bytes(inode* inode, s64 bytes);
void inode_sub_bytes(inode* inode, s64 bytes);
s64 inode_get_bytes(inode* inode);
void inode_set_bytes(inode* inode, s64 bytes);

// The inode cache's tables and counters. The hash is allocated at start-up ("Inode-cache",
// fs/fs_init.cpp), its bucket count a power of two; the object cache by inode_cache_init.
struct kmem_cache;
extern hlist_head* inode_hashtable;
extern unsigned inode_hash_shift;
extern unsigned inode_hash_mask;
extern kmem_cache* inode_cachep;

// The counts of allocated inodes and of inodes on unused lists, clamped at 0.
[[nodiscard]] long get_nr_inodes();
[[nodiscard]] long get_nr_inodes_unused();
// The text of the "inode-nr" (two values) and "inode-state" (seven: the same two and five
// zeros) sysctl files: read-only integer vectors refreshed at every read.
struct sysctl_table;
[[nodiscard]] int proc_inode_counts(const sysctl_table* table, int write, void __user* buffer,
                                    size_t* lenp, s64* ppos);
// Their entries, for the file-system directory of /proc/sys.
extern sysctl_table inode_sysctl_table[];

// Hashed state of an inode: unhashed inodes are found by no lookup. A file system may mark
// an inode hashed without a bucket (its link points back at itself).
inline void hlist_add_fake(hlist_link* n) { n->prev_link = &n->next; }
inline bool hlist_is_fake(const hlist_link* n) { return n->prev_link == &const_cast<hlist_link*>(n)->next; }
// Unhashes a hashed inode (not a fake-hashed one).
void remove_inode_hash(inode* inode);

// A drop_inode that evicts unlinked or unhashed inodes: the default.
int generic_drop_inode(inode* inode);

// Direct I/O in flight on the inode ends; the last one wakes inode_dio_wait.
void inode_dio_end(inode* inode);

// The inode cache.
void unlock_new_inode(inode* inode);
void discard_new_inode(inode* inode);
void __insert_inode_hash(inode* inode, u32 hashval);
inline void insert_inode_hash(inode* inode) { __insert_inode_hash(inode, inode->i_ino); }
void __remove_inode_hash(inode* inode);
[[nodiscard]] inode* iget_locked(superblock* sb, u32 ino);
[[nodiscard]] inode* iget5_locked(superblock* sb, u32 hashval, int (*test)(inode*, void*),
                                  int (*set)(inode*, void*), void* data);
[[nodiscard]] inode* inode_insert5(varnu::inode* inode, u32 hashval, int (*test)(varnu::inode*, void*),
                                   int (*set)(varnu::inode*, void*), void* data);
[[nodiscard]] int insert_inode_locked(inode* inode);
[[nodiscard]] int insert_inode_locked4(inode* inode, u32 hashval, int (*test)(varnu::inode*, void*),
                                       void* data);
[[nodiscard]] inode* ilookup(superblock* sb, u32 ino);
[[nodiscard]] inode* ilookup5(superblock* sb, u32 hashval, int (*test)(inode*, void*),
                              void* data);
[[nodiscard]] inode* ilookup5_nowait(superblock* sb, u32 hashval, int (*test)(inode*, void*),
                                     void* data);
[[nodiscard]] inode* find_inode_nowait(superblock* sb, u32 hashval,
                                       int (*match)(inode*, u32, void*), void* data);
[[nodiscard]] u32 iunique(superblock* sb, u32 max_reserved);
[[nodiscard]] u32 get_next_ino();
[[nodiscard]] inode* igrab(inode* inode);
// Write denial (a negative write count) held by an executed or mapped program: -ETXTBSY
// while the inode is open for writing. fs/exec.cpp.
[[nodiscard]] int inode_deny_write_access(inode* in);
[[nodiscard]] int deny_write_access(filp* f);
void allow_write_access(filp* f);
void ihold(inode* inode);
void inode_get_ref(inode* inode);
void iput(inode* inode);
// Puts a clean, unreferenced inode of a live superblock on its unused list (the inode's spin
// lock held).
void inode_lru_add_if_unused(inode* inode);
void evict_inodes(superblock* sb);
[[nodiscard]] int invalidate_super_inodes(superblock* sb, bool kill_dirty);
long prune_super_inodes(superblock* sb, shrink_control* sc);
int generic_delete_inode(inode* inode);
void clear_inode(inode* inode);
void free_inode_nonrcu(inode* inode);
void __destroy_inode(inode* inode);
[[nodiscard]] long count_dirty_inodes();

// Bad inodes.
void make_bad_inode(inode* inode);
[[nodiscard]] bool is_bad_inode(const inode* inode);
void iget_failed(inode* inode);

}  // namespace varnu
