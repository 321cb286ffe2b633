// Directory entries: the dentry record, its operations and flags, the (mount, dentry) pair
// that names a place in the tree, and the dentry-cache services (fs/dcache.cpp).
//
// A dentry's parent pointer and name pointer are read without locks by code that prints names
// (a rename may change both under it); the root is its own parent.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/seqlock.h>
#include <varnu/types.h>

namespace varnu {

struct dentry;
struct inode;
struct list_head;
struct superblock;
struct mount_public;
struct wait_queue_head;
struct shrink_control;
struct walk_position;

// A mount and a directory entry on it.
struct path {
    mount_public* mnt;
    varnu::dentry* dentry;  // qualified: the member takes the type's name
};

// A name with its length and hash. The bytes always end with a NUL the length does not count.
struct hashed_name {
    u32 len;
    u32 hash;
    const char* name;
};

// Names of up to this many bytes live inside the dentry.
constexpr u32 DENTRY_INLINE_NAME_LEN = 40;

// Flags of a dentry.
constexpr u32 DENTRY_HAS_HASH_OP = 0x1;
constexpr u32 DENTRY_HAS_COMPARE_OP = 0x2;
constexpr u32 DENTRY_HAS_REVALIDATE_OP = 0x4;
constexpr u32 DENTRY_HAS_DELETE_OP = 0x8;
constexpr u32 DENTRY_HAS_PRUNE_OP = 0x10;
constexpr u32 DENTRY_DISCONNECTED = 0x20;
constexpr u32 DENTRY_REFERENCED = 0x40;
constexpr u32 DENTRY_NO_MOUNT = 0x100;
constexpr u32 DENTRY_GENOCIDE_SEEN = 0x200;
constexpr u32 DENTRY_ON_SHRINK_LIST = 0x400;
constexpr u32 DENTRY_HAS_WEAK_REVALIDATE_OP = 0x800;
constexpr u32 DENTRY_RENAMED_KEEP = 0x1000;
constexpr u32 DENTRY_PARENT_WATCHED = 0x4000;
constexpr u32 DENTRY_KILLED = 0x8000;
constexpr u32 DENTRY_MOUNTED = 0x10000;
constexpr u32 DENTRY_NEEDS_AUTOMOUNT = 0x20000;
constexpr u32 DENTRY_MANAGE_TRANSIT = 0x40000;
constexpr u32 DENTRY_ON_LRU = 0x80000;
constexpr u32 DENTRY_TYPE_MASK = 0x700000;
constexpr u32 DENTRY_MAY_FREE = 0x800000;
constexpr u32 DENTRY_FALLTHRU = 0x1000000;
constexpr u32 DENTRY_HAS_REAL_OP = 0x4000000;
constexpr u32 DENTRY_IN_LOOKUP = 0x10000000;
constexpr u32 DENTRY_CURSOR = 0x20000000;
constexpr u32 DENTRY_NO_RCU_FREE = 0x40000000;

// Values of the type field (flags AND DENTRY_TYPE_MASK).
constexpr u32 DENTRY_TYPE_SHIFT = 20;
constexpr u32 DENTRY_MISS_TYPE = 0u << DENTRY_TYPE_SHIFT;        // negative
constexpr u32 DENTRY_DIRECTORY_TYPE = 2u << DENTRY_TYPE_SHIFT;
constexpr u32 DENTRY_AUTODIR_TYPE = 3u << DENTRY_TYPE_SHIFT;     // directory without lookup
constexpr u32 DENTRY_REGULAR_TYPE = 4u << DENTRY_TYPE_SHIFT;
constexpr u32 DENTRY_SPECIAL_TYPE = 5u << DENTRY_TYPE_SHIFT;
constexpr u32 DENTRY_SYMLINK_TYPE = 6u << DENTRY_TYPE_SHIFT;

// A reference count of a dentry being killed.
constexpr s32 DENTRY_DEAD_COUNT = -128;

// The operations of a file system's dentries; unused slots stay null.
struct dentry_operations {
    int (*check_valid)(dentry* d, unsigned walk_flags);
    int (*check_valid_weak)(dentry* d, unsigned walk_flags);
    int (*hash_name)(const dentry* dir, hashed_name* name);
    int (*compare_name)(const dentry* d, unsigned len, const char* str, const hashed_name* name);
    int (*want_delete)(const dentry* d);
    int (*init_entry)(dentry* d);
    void (*release_entry)(dentry* d);
    void (*prune_entry)(dentry* d);
    void (*put_inode)(dentry* d, inode* inode);
    char* (*make_name)(dentry* d, char* buf, int buflen);
    mount_public* (*auto_mount)(walk_position* pos);
    int (*manage_transit)(const walk_position* pos, bool rcu_walk);
    dentry* (*real_entry)(dentry* d, const inode* inode);
};

// A directory entry ("dentry" cache).
struct dentry {
    u32 d_flags;                 // DENTRY_*
    u32 d_seq;                   // odd while the inode, type, name or hash state changes
    hlist_link d_hash;           // unhashed exactly when its back-link is null
    dentry* d_parent;            // the root (and an anonymous dentry) points to itself
    hashed_name d_name;
    inode* d_inode;              // null for a negative dentry
    char d_short_name[DENTRY_INLINE_NAME_LEN];
    s32 d_count;                 // holders; DENTRY_DEAD_COUNT once being killed
    const dentry_operations* d_op;
    superblock* d_sb;
    u32 d_time;                  // the file system's (revalidation stamps)
    void* d_fs_private;              // the file system's
    union {
        list_head d_lru;         // on the superblock's unused list or a shrink list
        wait_queue_head* d_wait; // while a parallel lookup is in progress
    };
    list_head d_sibling;           // in the parent's children list
    list_head d_children;         // the children, newest first
    union {
        hlist_link d_alias_link;      // in the inode's alias list
        hlist_link d_pending_link;
        rcu_head d_rcu;          // the free after death
    };

    dentry() = default;
    NONCOPYABLE(dentry);
};

inline u32 d_entry_type(const dentry* d) { return d->d_flags & DENTRY_TYPE_MASK; }
inline bool d_is_dir(const dentry* d)
{
    return d_entry_type(d) == DENTRY_DIRECTORY_TYPE || d_entry_type(d) == DENTRY_AUTODIR_TYPE;
}
// A directory that can be looked up in (its inode has a lookup operation).
inline bool d_can_lookup(const dentry* d) { return d_entry_type(d) == DENTRY_DIRECTORY_TYPE; }
inline bool d_is_autodir(const dentry* d) { return d_entry_type(d) == DENTRY_AUTODIR_TYPE; }
inline bool d_is_reg(const dentry* d) { return d_entry_type(d) == DENTRY_REGULAR_TYPE; }
inline bool d_is_special(const dentry* d) { return d_entry_type(d) == DENTRY_SPECIAL_TYPE; }
inline bool d_is_negative(const dentry* d) { return d_entry_type(d) == DENTRY_MISS_TYPE; }
inline bool d_is_positive(const dentry* d) { return !d_is_negative(d); }
inline bool d_is_symlink(const dentry* d) { return d_entry_type(d) == DENTRY_SYMLINK_TYPE; }
inline bool d_unhashed(const dentry* d) { return d->d_hash.prev_link == nullptr; }
inline bool d_is_root(const dentry* d) { return d == d->d_parent; }
// Removed from the tree: unhashed and not a root.
inline bool d_unlinked(const dentry* d) { return d_unhashed(d) && !d_is_root(d); }
inline bool d_mountpoint(const dentry* d) { return (d->d_flags & DENTRY_MOUNTED) != 0; }
inline bool d_in_lookup(const dentry* d) { return (d->d_flags & DENTRY_IN_LOOKUP) != 0; }
inline inode* d_inode(const dentry* d) { return d->d_inode; }

// The hash of a name, salted with the parent's address so that equal names under different
// directories hash differently; hashlen_string gives the length in the upper half.
[[nodiscard]] u32 full_name_hash(const void* salt, const char* name, u32 len);
[[nodiscard]] u64 hashlen_string(const void* salt, const char* name);

// Made odd around every move or exchange of names and around setting the mounted flag.
// Lock-free readers of parent chains sample it and retry; a reader that retried once may take
// its lock and keep the writers out for the second pass.
extern seqlock_t dentry_rename_seq;

// Moves whenever a path may have come to lead to something: a name made positive or hashed
// positive (creation, a look-up's positive result, a rename's new place), a mount attached or
// detached, a task's root set. A look-up that failed with the count the same before and after
// would fail again; a name that a file system makes up without the dentry cache (a pid
// directory of proc) shows up only at the next move.
extern unsigned long name_generation;
inline unsigned long name_generation_read()
{
    unsigned long g = READ_ONCE(name_generation);
    smp_rmb();
    return g;
}
// After the change is visible to look-ups.
inline void name_generation_bump()
{
    smp_wmb();
    WRITE_ONCE(name_generation, name_generation + 1);
}

// The counters of the dentry cache ("dentry-state").
struct dentry_counters {
    long nr_dentry;    // allocated
    long nr_unused;    // DENTRY_ON_LRU
    long nr_negative;  // negative ones on an LRU proper
};
extern dentry_counters dentry_stat;
// "dentry-state" in the fs directory of the sysctl tree (read only).
struct sysctl_table;
extern sysctl_table dcache_sysctl_table[];
int dentry_state_handler(const sysctl_table* table, int write, void* buffer, size_t* lenp,
                         s64* ppos);

// The name hash; the bucket of a hash is its top bits.
extern hlist_head* dentry_hash_table;
extern unsigned dentry_hash_shift;

// Creates the "dentry" cache and a hash table of 2^buckets_log2 buckets, unless they exist:
// 0 or -ENOMEM.
[[nodiscard]] int dcache_init(unsigned buckets_log2);

// Allocation and attachment.
[[nodiscard]] dentry* alloc_dentry_record(superblock* sb, const hashed_name* name);
[[nodiscard]] dentry* d_alloc_anon(superblock* sb);
[[nodiscard]] dentry* d_alloc(dentry* parent, const hashed_name* name);
[[nodiscard]] dentry* d_alloc_name(dentry* parent, const char* name);
[[nodiscard]] dentry* alloc_pseudo_dentry(superblock* sb, const hashed_name* name);
[[nodiscard]] dentry* alloc_dir_cursor_dentry(dentry* dir);
[[nodiscard]] dentry* d_make_root(inode* root_inode);
void d_instantiate(dentry* d, varnu::inode* inode);
void d_instantiate_new(dentry* d, varnu::inode* inode);
void d_add(dentry* d, varnu::inode* inode);
void d_rehash(dentry* d);
void __d_drop(dentry* d);
void d_drop(dentry* d);
void d_delete(dentry* d);
void d_set_fallthru(dentry* d);
void d_tmpfile(dentry* d, inode* inode);
void d_set_d_op(dentry* d, const dentry_operations* op);
// Aliases. d_obtain_alias and d_obtain_root give a dentry for an inode found without a path
// (its existing alias, or a new anonymous one: disconnected, or an extra root of the
// superblock); they take over the inode reference, give -ESTALE for a null inode, -ENOMEM
// without memory, and pass an error pointer through.
[[nodiscard]] dentry* d_obtain_alias(inode* inode);
[[nodiscard]] dentry* d_obtain_root(inode* inode);
[[nodiscard]] dentry* d_instantiate_anon(dentry* d, inode* inode);
// A referenced alias: for a directory its only one, else the first hashed one; or the first
// of any kind.
[[nodiscard]] dentry* d_find_alias(inode* inode);
[[nodiscard]] dentry* d_find_any_alias(inode* inode);
// Whether new_dentry lies at or under ancestor.
[[nodiscard]] bool is_subdir(const dentry* new_dentry, const dentry* ancestor);
// The child of `a` on the way up from `b`, or null when b is not below a.
[[nodiscard]] dentry* dentry_ancestor(dentry* a, dentry* b);
// The result of a directory's lookup operation: null when `d` now carries the inode, the
// directory's existing alias moved into d's place, or an error (-ELOOP for a directory that
// would become its own ancestor, -ESTALE when its alias cannot be moved without waiting).
// Takes over the inode reference; passes an error pointer through.
[[nodiscard]] dentry* d_splice_alias(inode* inode, dentry* d);
// Case-insensitive file systems: enter the inode under its name as stored on disk.
[[nodiscard]] dentry* d_add_ci(dentry* d, inode* inode, hashed_name* name);
// An unhashed alias of the inode with d's parent and name, rehashed and referenced; null when
// there is none or it is still hashed.
[[nodiscard]] dentry* d_exact_alias(dentry* d, inode* inode);
// Renames in the cache: `d` takes target's parent and name (the target stays unhashed), or
// the two swap names and parents.
void d_move(dentry* d, dentry* target);
void dentry_exchange(dentry* a, dentry* b);
// Marks a dentry as carrying a mount: 0, -ENOENT when it or an ancestor was removed, -EBUSY
// when already marked.
[[nodiscard]] int dentry_set_mounted(dentry* d);

// A name that survives renames of its dentry: a copy of an inline name or a share of a long
// one.
struct dentry_name_snapshot {
    hashed_name name;
    char inline_name[DENTRY_INLINE_NAME_LEN];
};
void take_dentry_name_snapshot(dentry_name_snapshot* snap, const dentry* d);
void release_dentry_name_snapshot(dentry_name_snapshot* snap);

// Lookup: a referenced dentry or null; d_hash_and_lookup computes the hash first (and gives
// the parent's hash_name error as an error pointer).
[[nodiscard]] dentry* d_lookup(const dentry* parent, const hashed_name* name);
[[nodiscard]] dentry* d_hash_and_lookup(dentry* dir, hashed_name* name);
// The lock-free walk's lookup: no reference; *seq receives the entry's change sequence
// (low bit cleared) for the caller to recheck.
[[nodiscard]] dentry* dentry_lookup_rcu(const dentry* parent, const hashed_name* name,
                                        unsigned* seq);
// Concurrent lookups of one new name in one directory: the first caller gets a dentry marked
// DENTRY_IN_LOOKUP (and must end the lookup: d_add, d_splice_alias or d_lookup_done); later
// callers wait on its queue and get the finished result. Or the cached entry, or -ENOMEM.
[[nodiscard]] dentry* d_alloc_parallel(dentry* parent, const hashed_name* name,
                                       wait_queue_head* wq);
void __d_lookup_done(dentry* d);
inline void d_lookup_done(dentry* d)
{
    if (d_in_lookup(d))
        __d_lookup_done(d);
}

// References.
dentry* dget(dentry* d);
[[nodiscard]] dentry* dget_parent(dentry* d);
void dput(dentry* d);

// Reclaim and teardown.
void shrink_dcache_sb(superblock* sb);
void shrink_dcache_parent(dentry* parent);
// Unhashes a dentry and frees its unused subtree.
void d_invalidate(dentry* d);
void shrink_dentries_for_umount(superblock* sb);
long prune_super_dentries(superblock* sb, shrink_control* sc);
void d_genocide(dentry* root);
// Whether a dentry under the path's dentry carries a mount of the path's mount.
[[nodiscard]] bool path_has_submounts(const path* parent);
// Kills every unused alias of an inode.
void d_prune_aliases(inode* inode);
// Drops a reference like dput, but a dentry that dput would kill goes onto `list` instead;
// shrink_dentry_list kills such a list later (outside the caller's locks).
void dentry_put_to_list(dentry* d, list_head* list);
void shrink_dentry_list(list_head* list);

// Writes the path name at the end of buf (buflen bytes, terminated); returns a pointer to its
// start inside buf, or an encoded error (-ENAMETOOLONG when it does not fit). Unlinked entries
// get " (deleted)".
[[nodiscard]] char* d_path(const path* p, char* buf, int buflen);
// The same up to `root`: null when the path does not lie under it.
[[nodiscard]] char* path_name_under_root(const path* p, const path* root, char* buf, int buflen);
// The dentry's path within its own file system; the second form appends "//deleted" for a
// removed dentry.
[[nodiscard]] char* dentry_path_raw(dentry* d, char* buf, int buflen);
[[nodiscard]] char* dentry_path_with_deleted(dentry* d, char* buf, int buflen);
// Synthetic names for make_name operations ("pipe:[%lu]"), and the make_name of pseudo files
// whose superblock gives no dentry operations: "/name (deleted)".
[[nodiscard]] char* dynamic_dname(dentry* d, char* buffer, int buflen, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
[[nodiscard]] char* simple_dentry_name(dentry* d, char* buffer, int buflen);
// The working-directory system call: the length written (NUL included), -ENOENT for a
// removed working directory, -ERANGE when it does not fit in `size`, -EFAULT.
[[nodiscard]] long sys_getcwd(char __user* buf, unsigned long size);

// Copies the NUL-terminated text at src (which lies later in the same buffer) forward to dst,
// writing each character found in esc as a backslash and three octal digits; returns the end
// of the copy, or null when the escaped text would overrun the source.
char* mangle_path(char* dst, const char* src, const char* esc);

}  // namespace varnu
