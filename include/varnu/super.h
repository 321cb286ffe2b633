// Superblocks: one instance of a mounted (or internally mounted) file system, its operations
// and flags, the write levels that let it be frozen, the file-system type registry, file-system
// statistics, and the services of fs/super.cpp, fs/filesystems.cpp, fs/drop_caches.cpp and
// fs/fs_init.cpp.
//
// s_umount is held for writing while mounting, remounting, freezing and shutting down, and for
// reading by iterators and sync. s_count (passive references, under the superblock-list lock)
// keeps the memory; s_active keeps the file system mounted.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/devnum.h>
#include <varnu/list.h>
#include <varnu/list_lru.h>
#include <varnu/mutex.h>
#include <varnu/percpu-rwsem.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/shrinker.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

struct backing_dev_info;
struct block_device;
struct dentry;
struct dentry_operations;
struct export_operations;
struct fs_context;
struct fs_param_description;
struct fs_type;
struct inode;
struct kstatfs;
struct module;
struct mtd_device;
struct page;
struct path;
struct seq_file;
struct superblock;
struct user_namespace;
struct workqueue;
struct writeback_control;
struct xattr_handler;

// s_flags. The low bits share their values with the mount system call's flags.
constexpr u32 SB_RDONLY = 0x1;
constexpr u32 SB_NOSUID = 0x2;
constexpr u32 SB_NODEV = 0x4;
constexpr u32 SB_NOEXEC = 0x8;
constexpr u32 SB_SYNCHRONOUS = 0x10;
constexpr u32 SB_MANDLOCK = 0x40;
constexpr u32 SB_DIRSYNC = 0x80;
constexpr u32 SB_NOATIME = 0x400;
constexpr u32 SB_NODIRATIME = 0x800;
constexpr u32 SB_SILENT = 0x8000;
constexpr u32 SB_POSIXACL = 0x10000;
constexpr u32 SB_KERNMOUNT = 0x400000;
constexpr u32 SB_I_VERSION = 0x800000;
constexpr u32 SB_LAZYTIME = 0x2000000;
constexpr u32 SB_SUBMOUNT = 0x4000000;
constexpr u32 SB_FORCE = 0x8000000;
constexpr u32 SB_NOSEC = 0x10000000;
constexpr u32 SB_BORN = 0x20000000;
constexpr u32 SB_ACTIVE = 0x40000000;
constexpr u32 SB_NOUSER = 0x80000000;
// The flags a remount may change.
constexpr u32 MS_RMT_MASK = SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK | SB_I_VERSION |
                            SB_LAZYTIME;  // 0x2800051

// s_iflags.
constexpr u32 SB_I_CGROUP_WRITEBACK = 0x1;  // its inodes may be written under memory groups' contexts
constexpr u32 SB_I_NOEXEC = 0x2;  // nothing may be executed from it
constexpr u32 SB_I_NODEV = 0x4;  // device nodes may not be opened
constexpr u32 SB_I_MULTIROOT = 0x8;  // more than one root: ".." checks it stays under the mount

// Write levels and frozen states.
constexpr int SB_UNFROZEN = 0;
constexpr int SB_FREEZE_WRITE = 1;      // ordinary writes ("sb_writers")
constexpr int SB_FREEZE_PAGEFAULT = 2;  // page faults that dirty pages ("sb_pagefaults")
constexpr int SB_FREEZE_FS = 3;         // file-system internal writers ("sb_internal")
constexpr int SB_FREEZE_COMPLETE = 4;
constexpr int SB_FREEZE_LEVELS = SB_FREEZE_COMPLETE - 1;

// The freeze state of a superblock. Level n is a read hold of rw_sem[n - 1].
struct sb_writers_state {
    s32 frozen;                      // SB_UNFROZEN .. SB_FREEZE_COMPLETE
    wait_queue_head wait_unfrozen;   // "&s->s_writers.wait_unfrozen"
    percpu_rwsem rw_sem[SB_FREEZE_LEVELS];
};

// Quota state; the quota code is not part of this core.
struct sb_quota_state {
    rw_semaphore dqio_sem;  // "&s->s_dquot.dqio_sem"
};

// The superblock operations; a null slot selects the generic behaviour or means the
// operation is not supported.
struct super_operations {
    inode* (*alloc_inode)(superblock* sb);
    void (*destroy_inode)(inode* inode);
    void (*free_inode)(inode* inode);       // after an RCU grace period
    void (*dirty_inode)(inode* inode, int flags);
    int (*write_inode)(inode* inode, writeback_control* wbc);
    int (*drop_inode)(inode* inode);        // nonzero: evict at the last iput
    void (*evict_inode)(inode* inode);
    void (*put_super)(superblock* sb);
    int (*sync_fs)(superblock* sb, int wait);
    int (*freeze_super)(superblock* sb);
    int (*freeze_fs)(superblock* sb);
    int (*thaw_super)(superblock* sb);
    int (*unfreeze_fs)(superblock* sb);
    int (*statfs)(dentry* d, kstatfs* buf);
    int (*remount_fs)(superblock* sb, int* flags, char* data);
    void (*umount_begin)(superblock* sb);
    int (*show_options)(seq_file* m, dentry* root);
    int (*show_devname)(seq_file* m, dentry* root);
    int (*show_path)(seq_file* m, dentry* root);
    int (*show_stats)(seq_file* m, dentry* root);
    int (*bdev_try_to_free_page)(superblock* sb, page* page, gfp_t gfp);
    long (*nr_cached_objects)(superblock* sb, shrink_control* sc);
    long (*free_cached_objects)(superblock* sb, shrink_control* sc);
};
IMAGE_LAYOUT_ASSERT(sizeof(super_operations) == 23 * sizeof(void*));

constexpr size_t SB_ID_LEN = 32;
constexpr size_t SB_UUID_LEN = 16;

struct superblock {
    list_head s_list;            // on super_blocks
    dev_t s_dev;                 // the block device's, or an anonymous one
    u8 s_blocksize_bits;
    u32 s_blocksize;
    s64 s_maxbytes;              // largest file size; default 0x7fffffff
    fs_type* s_type;
    const super_operations* s_op;
    const void* dq_op;           // quota operations (not called by this core)
    const void* s_qcop;
    const export_operations* s_export_op;
    u32 s_flags;                 // SB_*
    u32 s_iflags;                // SB_I_*
    u32 s_magic;
    dentry* s_root;              // null until filled, and again after shutdown
    rw_semaphore s_umount;       // "&s->s_umount"
    s32 s_count;                 // passive references, under the superblock-list lock
    atomic_t s_active;           // active references
    const xattr_handler* const* s_xattr;  // null-terminated
    hlist_head s_roots;          // extra roots of file systems that have several
    list_head s_mounts;          // mounts of this superblock
    block_device* s_bdev;
    backing_dev_info* s_bdi;     // default the no-op backing device
    mtd_device* s_mtd;           // set by flash file systems
    hlist_link s_instances;      // on the type's list; unhashed once shut down
    u32 s_quota_types;
    sb_quota_state s_dquot;
    sb_writers_state s_writers;
    void* s_fs_info;             // the file system's
    u32 s_time_gran;             // nanoseconds; default 1000000000
    s64 s_time_min;              // seconds
    s64 s_time_max;
    u32 s_fsnotify_mask;
    void* s_fsnotify_marks;
    char s_id[SB_ID_LEN];        // the type's name, or the block device's
    u8 s_uuid[SB_UUID_LEN];
    u32 s_max_links;
    u32 s_mode;                  // open mode of the block device
    mutex s_vfs_rename_mutex;    // "&s->s_vfs_rename_mutex"
    const char* s_subtype;       // freed with the superblock
    const dentry_operations* s_d_op;  // default dentry operations
    s32 cleancache_poolid;       // -1: no pool
    shrinker s_shrink;
    atomic_t s_remove_count;     // inodes with no links still referenced
    atomic_t s_fsnotify_inode_refs;
    s32 s_readonly_remount;      // 1 while a forced read-only remount is in progress
    workqueue* s_dio_done_wq;    // created on demand
    hlist_head s_pins;           // killed on read-only remount or unmount
    user_namespace* s_user_ns;   // the owner (referenced)
    list_lru s_dentry_lru;       // unused dentries
    list_lru s_inode_lru;        // unused inodes
    rcu_head rcu;
    work_item destroy_work;
    mutex s_sync_lock;           // "&s->s_sync_lock"
    s32 s_stack_depth;
    list_head s_inodes;          // all inodes (its lock takes no storage here)
    list_head s_inodes_wb;       // inodes with pages under writeback
    spinlock s_inodes_wb_lock; // guards s_inodes_wb; interrupts off (writeback ends in them)

    superblock() = default;
    NONCOPYABLE(superblock);
};

inline bool sb_rdonly(const superblock* sb) { return sb->s_flags & SB_RDONLY; }

// fs_flags of a type.
constexpr u32 FS_REQUIRES_DEV = 0x1;
constexpr u32 FS_HAS_SUBTYPE = 0x4;
constexpr u32 FS_USERNS_MOUNT = 0x8;

// Fill callbacks of the mount helpers.
using fill_super_legacy = int (*)(superblock* sb, void* data, int silent);
using fill_super_fc = int (*)(superblock* sb, fs_context* fc);

// One file-system implementation; a static record registered at initialisation. Its next
// field doubles as the registered mark.
struct fs_type {
    const char* name;            // without a "."
    u32 fs_flags;                // FS_*
    int (*init_fs_context)(fs_context* fc);   // null for legacy types
    const fs_param_description* parameters;
    dentry* (*legacy_mount)(fs_type* type, int flags, const char* dev_name, void* data);
    void (*kill_sb)(superblock* sb);          // must call generic_shutdown_super
    module* owner;               // null when built in
    fs_type* next;
    hlist_head fs_supers;        // the type's superblocks
};

// File-system statistics, filled by the statfs operation.
struct kstatfs {
    s32 f_type;
    s32 f_bsize;
    u64 f_blocks;
    u64 f_bfree;
    u64 f_bavail;
    u64 f_files;      // all ones when not counted
    u64 f_ffree;
    s32 f_fsid[2];
    s32 f_namelen;
    s32 f_frsize;     // f_bsize when the file system leaves it 0
    s32 f_flags;      // ST_*, filled by the core
    s32 f_spare[4];
};

// Flags of kstatfs::f_flags.
constexpr s32 ST_RDONLY = 0x1;
constexpr s32 ST_NOSUID = 0x2;
constexpr s32 ST_NODEV = 0x4;
constexpr s32 ST_NOEXEC = 0x8;
constexpr s32 ST_SYNCHRONOUS = 0x10;
constexpr s32 ST_VALID = 0x20;
constexpr s32 ST_MANDLOCK = 0x40;
constexpr s32 ST_NOATIME = 0x400;
constexpr s32 ST_NODIRATIME = 0x800;
constexpr s32 ST_RELATIME = 0x1000;

// Keyings of vfs_get_super.
enum class super_keying : int {
    single = 0,          // one superblock for the type
    single_reconf = 1,   // the same, reconfigured with the new context
    keyed = 2,           // s_fs_info equals the context's private data
    independent = 3,     // a new superblock every time
};

// Global state.
extern list_head super_blocks;
extern const super_operations empty_super_operations;
extern int sysctl_vfs_cache_pressure;
extern int sysctl_drop_caches;

// Superblocks.
[[nodiscard]] superblock* alloc_superblock(fs_type* type, u32 flags, user_namespace* user_ns);
[[nodiscard]] superblock* sget_fc(fs_context* fc, int (*test)(superblock*, fs_context*),
                                  int (*set)(superblock*, fs_context*));
[[nodiscard]] superblock* sget(fs_type* type, int (*test)(superblock*, void*),
                               int (*set)(superblock*, void*), u32 flags, void* data);
void deactivate_locked_super(superblock* sb);
void deactivate_super(superblock* sb);
void generic_shutdown_super(superblock* sb);
void put_super_ref(superblock* sb);
[[nodiscard]] bool mount_capable_check(fs_context* fc);
[[nodiscard]] int super_setup_bdi_name(superblock* sb, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
[[nodiscard]] int super_setup_bdi(superblock* sb);
[[nodiscard]] int vfs_get_tree(fs_context* fc);

// Write levels.
[[nodiscard]] int __sb_start_write(superblock* sb, int level, bool wait);
void __sb_end_write(superblock* sb, int level);
inline void sb_start_write(superblock* sb) { (void)__sb_start_write(sb, SB_FREEZE_WRITE, true); }
[[nodiscard]] inline bool sb_start_write_trylock(superblock* sb)
{
    return __sb_start_write(sb, SB_FREEZE_WRITE, false);
}
inline void sb_end_write(superblock* sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
inline void sb_start_pagefault(superblock* sb)
{
    (void)__sb_start_write(sb, SB_FREEZE_PAGEFAULT, true);
}
inline void sb_end_pagefault(superblock* sb) { __sb_end_write(sb, SB_FREEZE_PAGEFAULT); }
inline void sb_start_intwrite(superblock* sb) { (void)__sb_start_write(sb, SB_FREEZE_FS, true); }
inline void sb_end_intwrite(superblock* sb) { __sb_end_write(sb, SB_FREEZE_FS); }

// Freezing.
[[nodiscard]] int freeze_super(superblock* sb);
[[nodiscard]] int thaw_super(superblock* sb);
[[nodiscard]] int thaw_super_locked(superblock* sb);

// Anonymous devices.
[[nodiscard]] int get_anon_bdev(dev_t* p);
void free_anon_bdev(dev_t dev);
[[nodiscard]] int set_anon_super(superblock* sb, void* data);
[[nodiscard]] int set_anon_super_fc(superblock* sb, fs_context* fc);

// Kill helpers.
void kill_anon_super(superblock* sb);
void kill_litter_super(superblock* sb);
void kill_block_super(superblock* sb);

// get_tree helpers: 0 with the context's root set, or a negative error.
[[nodiscard]] int vfs_get_super(fs_context* fc, super_keying keying, fill_super_fc fill_super);
[[nodiscard]] int get_tree_nodev(fs_context* fc, fill_super_fc fill_super);
[[nodiscard]] int get_tree_single(fs_context* fc, fill_super_fc fill_super);
[[nodiscard]] int get_tree_single_reconf(fs_context* fc, fill_super_fc fill_super);
[[nodiscard]] int get_tree_keyed(fs_context* fc, fill_super_fc fill_super, void* key);
[[nodiscard]] int get_tree_bdev(fs_context* fc, fill_super_fc fill_super);

// Legacy mount helpers: the root dentry with a reference, or an error pointer.
[[nodiscard]] dentry* mount_nodev(fs_type* type, int flags, void* data,
                                  fill_super_legacy fill_super);
[[nodiscard]] dentry* mount_single(fs_type* type, int flags, void* data,
                                   fill_super_legacy fill_super);
[[nodiscard]] dentry* mount_bdev(fs_type* type, int flags, const char* dev_name, void* data,
                                 fill_super_legacy fill_super);

// Emergency work of the system-request keys and of a failed orderly shutdown: queued from
// any context (interrupts disabled included), never sleeping; nothing happens when the work
// item cannot be allocated.
void schedule_emergency_remount();
void schedule_emergency_thaw();
void emergency_sync_queue();

// Shrinker, iterators, lookups and reconfiguration.
[[nodiscard]] bool super_trylock_shared(superblock* sb);
void for_each_super(void (*f)(superblock* sb, void* arg), void* arg);
void iterate_supers_type(fs_type* type, void (*f)(superblock* sb, void* arg), void* arg);
[[nodiscard]] superblock* get_super(block_device* bdev);
void drop_super(superblock* sb);
[[nodiscard]] superblock* get_super_thawed(block_device* bdev);
[[nodiscard]] superblock* get_super_exclusive_thawed(block_device* bdev);
void drop_super_exclusive(superblock* sb);
[[nodiscard]] superblock* get_active_super_bdev(block_device* bdev);
[[nodiscard]] superblock* user_get_super(dev_t dev);
[[nodiscard]] int reconfigure_superblock(fs_context* fc);
unsigned long super_cache_count(shrinker* s, shrink_control* sc);
unsigned long super_cache_scan(shrinker* s, shrink_control* sc);

// The type registry.
[[nodiscard]] int register_filesystem(fs_type* type);
[[nodiscard]] int unregister_filesystem(fs_type* type);
[[nodiscard]] fs_type* get_fs_type(const char* name);
void get_fs_type_ref(fs_type* type);
void put_fs_type_ref(fs_type* type);
int filesystems_proc_show(seq_file* m, void* v);
[[nodiscard]] int get_filesystem_list(char* buf);

// Statistics.
[[nodiscard]] int statfs_by_dentry(dentry* d, kstatfs* buf);
[[nodiscard]] int vfs_statfs(const path* p, kstatfs* buf);
[[nodiscard]] int vfs_get_fsid(dentry* d, s32 fsid[2]);

// Start-up and dropping caches.
void vfs_caches_init_early();
void vfs_caches_init();
// The boot options "dhash_entries=", "ihash_entries=", "mhash_entries=" and "mphash_entries=":
// bucket counts of the dentry, inode, mount and mountpoint hashes (1 when a value was given).
int dhash_entries_option(char* text);
int ihash_entries_option(char* text);
int mhash_entries_option(char* text);
int mphash_entries_option(char* text);
// The "fs" object at the top of sysfs; null when it could not be made.
struct kobject;
extern kobject* fs_kobj;
void drop_pagecache_sb(superblock* sb, void* unused);

}  // namespace varnu
