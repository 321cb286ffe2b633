// The mount record behind the public vfsmount, the mount-point record, the two locks of the
// mount trees and the tree operations (fs/namespace.cpp, fs/pnode.cpp). Private to the
// file-system core: the dentry cache, the walk, the directory operations, the namespaces and
// the mount system calls.
//
// Locking: mount_tree_sem (written by every change of a tree or a namespace's list) is taken
// before mount_hash_seq (a writer-exclusive sequence count around every change of the hash
// chains, the tree links, the flag words and the mount-point table); a directory inode's lock
// comes before both (lock_mount_point). Lock-free walkers sample mount_hash_seq, look a child
// up with mount_hash_find and validate it with mount_legitimize.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/dcache.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/llist.h>
#include <varnu/mount.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/seqlock.h>
#include <varnu/task_work_item.h>
#include <varnu/types.h>

namespace varnu {

struct mount_namespace;
struct mountpoint;

struct mount {
    hlist_link mnt_hash;        // in the mount hash; also chains the copies of one propagation
    mount* mnt_parent;          // itself when attached nowhere
    dentry* mnt_mountpoint;     // in the parent's file system; the own root when not attached
    vfsmount mnt;               // the public part
    union {
        rcu_head mnt_rcu;                // the delayed release
        task_work_item mnt_task_work;    // the release on the way back to user space
        llist_link mnt_deferred_link;    // on deferred_mount_cleanups
    };
    s32 mnt_count;              // holders; 1 at creation
    s32 mnt_writers;            // holders with write access
    list_head mnt_children;     // the child mounts, through their mnt_sibling
    list_head mnt_sibling;      // in the parent's list
    list_head mnt_sb_link;      // in the superblock's list of its mounts
    const char* mnt_source;     // "none" when no name was given
    list_head mnt_list;         // in the namespace's list; also temporary gathering lists
    list_head mnt_expiry_link;  // on an automount expiry list
    list_head mnt_peers;        // circular list of the peer group
    list_head mnt_slaves;       // the mounts that receive propagation from this one
    list_head mnt_slave_link;   // in the master's slaves list
    mount* mnt_master;          // where propagation comes from; null if nowhere
    mount_namespace* mnt_ns;    // null when in none; MNT_NS_INTERNAL for internal mounts
    mountpoint* mnt_mp;         // the mount-point record this mount hangs on
    union {
        hlist_link mnt_mp_link;      // in the mount-point record's mounts
        hlist_link mnt_umount_link;  // on unmounted_mounts or a stuck-children list
    };
    list_head mnt_umount_visit; // only while an unmount is propagated
    void* mnt_marks;            // the notification marks' connector
    u32 mnt_marks_mask;         // union of the marks' event masks
    s32 mnt_id;                 // from 0; shown in mountinfo
    s32 mnt_group_id;           // peer group, from 1; 0 when not shared
    s32 mnt_expiry_mark;        // set by an expiry pass, cleared by every mntput
    hlist_head mnt_pins;        // killed before the mount is freed
    hlist_head mnt_stuck_children;  // still attached when the last reference went

    mount() = default;
    NONCOPYABLE(mount);
};

// One per dentry that has mounts on it; exists exactly while the dentry is DENTRY_MOUNTED.
struct mountpoint {
    hlist_link mp_hash;     // in mountpoint_hash_table
    dentry* mp_dentry;      // referenced
    hlist_head mp_mounts;   // the mounts on it, through their mnt_mp_link
    s32 mp_count;           // mounts and callers that use the record

    mountpoint() = default;
    NONCOPYABLE(mountpoint);
};

// The namespace pointer of kernel-internal mounts.
inline mount_namespace* const MNT_NS_INTERNAL = reinterpret_cast<mount_namespace*>(-22l);

inline mount* real_mount(vfsmount* mnt) { return container_of(mnt, &mount::mnt); }
inline const mount* real_mount(const vfsmount* mnt) { return container_of(mnt, &mount::mnt); }

inline bool mnt_has_parent(const mount* m) { return m != m->mnt_parent; }
inline bool mount_is_shared(const mount* m) { return m->mnt.mnt_flags & MFLAG_SHARED; }
inline bool mount_is_slave(const mount* m) { return m->mnt_master != nullptr; }
inline bool mount_in_some_ns(const mount* m)
{
    return m->mnt_ns && m->mnt_ns != MNT_NS_INTERNAL;
}

// Tree-copy flags of mount_clone and mount_copy_tree.
constexpr unsigned MCOPY_EXPIRE = 0x1;
constexpr unsigned MCOPY_SLAVE = 0x2;
constexpr unsigned MCOPY_UNBINDABLE = 0x4;
constexpr unsigned MCOPY_MAKE_SHARED = 0x8;
constexpr unsigned MCOPY_PRIVATE = 0x10;
constexpr unsigned MCOPY_SHARED_TO_SLAVE = 0x20;
constexpr unsigned MCOPY_NS_FILE = 0x40;

// Unmount-tree flags of mount_umount_tree.
constexpr unsigned UMOUNT_TREE_SYNC = 0x1;       // disconnect now; mark MFLAG_SYNC_UMOUNT
constexpr unsigned UMOUNT_TREE_PROPAGATE = 0x2;  // the propagated copies go too
constexpr unsigned UMOUNT_TREE_CONNECTED = 0x4;  // unmounted children stay on unmounted parents

// The flags of an unmount request (system call 52).
constexpr int UMOUNT_REQ_FORCE = 0x1;
constexpr int UMOUNT_REQ_DETACH = 0x2;
constexpr int UMOUNT_REQ_EXPIRE = 0x4;

// The propagation types of mount_change_propagation (the mount request's flags).
constexpr int PROPAGATION_SHARED = 0x100000;
constexpr int PROPAGATION_SLAVE = 0x80000;
constexpr int PROPAGATION_PRIVATE = 0x40000;
constexpr int PROPAGATION_UNBINDABLE = 0x20000;

// The flags that never pass from a caller into a new mount.
constexpr u32 MFLAG_NEVER_INHERITED = MFLAG_SHARED | MFLAG_WRITE_HOLD | MFLAG_INTERNAL |
                                      MFLAG_DOOMED | MFLAG_SYNC_UMOUNT | MFLAG_MARKED;

// ---- locks and globals --------------------------------------------------------------------

extern rw_semaphore mount_tree_sem;
extern seqcount_t mount_hash_seq;
extern u64 mount_event_counter;
// "mount-max" under fs of the sysctl tree: mounts one namespace may hold.
extern unsigned sysctl_mount_max;
// Mounts disconnected by an unmount, dropped by mount_tree_unlock after a grace period.
extern hlist_head unmounted_mounts;

// Provided by the dentry cache: sets DENTRY_MOUNTED; -ENOENT for a removed dentry or one
// under a removed directory, -EBUSY when it is set already.
[[nodiscard]] int dentry_set_mounted(dentry* d);
// Provided by the kernel-internal mounts: kills the pins of a mount being released.
void kill_mount_pins(mount* m);

// Takes and releases mount_hash_seq (odd while held, preemption off).
void mount_hash_lock();
void mount_hash_unlock();
// Releases mount_tree_sem (held for writing) and performs the deferred releases: the freed
// mount points' dentries, then after a grace period the unmounted mounts.
void mount_tree_unlock();
// Takes mount_tree_sem for writing.
void mount_tree_lock();

// ---- records, hash and lookups ------------------------------------------------------------

// A zeroed record with a new mount ID, the name copied (constant strings shared), count 1.
[[nodiscard]] mount* alloc_mount_record(const char* name);
// The reference drop after mntput has cleared the expiry mark; unmount calls it directly so
// that an expiry request keeps its mark.
void mount_final_put(mount* m);
// The first mount in the hash on (parent, dentry), or null; no reference.
[[nodiscard]] mount* mount_hash_find(vfsmount* parent, const dentry* d);
// The mount on the path's dentry under the path's mount, referenced, or null.
[[nodiscard]] vfsmount* mount_lookup_child(const path* p);
// Whether a reference taken in a lock-free walk (sampled at seq) is valid; takes it on
// success.
[[nodiscard]] bool mount_legitimize(vfsmount* m, unsigned seq);

[[nodiscard]] mountpoint* mountpoint_get(dentry* d);
// Drops one use (mount_hash_seq held); the last one clears DENTRY_MOUNTED and moves the
// record to `released` (released_mountpoints when null), whose records and dentry references
// are freed outside the locks.
void mountpoint_put(mountpoint* mp, hlist_head* released);
// The mount-point record of a DENTRY_MOUNTED dentry, or null; no use taken.
[[nodiscard]] mountpoint* mountpoint_lookup(const dentry* d);

// The primitive edits; mount_tree_sem written and mount_hash_seq held.
void mount_set_mountpoint(mount* parent, mountpoint* mp, mount* child);
void mount_hash_attach(mount* child);
void mount_attach(mount* child, mount* parent, mountpoint* mp);
[[nodiscard]] mountpoint* mount_unhash(mount* m);
void mount_detach_and_put(mount* m);
void mount_change_mountpoint(mount* parent, mountpoint* mp, mount* m);

// Writer checks before a switch to read-only: 0 or -EBUSY (mount_hash_seq held).
[[nodiscard]] int mount_prepare_readonly(mount* m);
// Whether a mount of the caller's namespace sits on the dentry.
[[nodiscard]] bool mount_is_local_mountpoint(const dentry* d);

// ---- tree operations ----------------------------------------------------------------------

[[nodiscard]] mountpoint* lock_mount_point(path* p);
void unlock_mount_point(mountpoint* mp);
[[nodiscard]] mount* mount_clone(mount* old, dentry* root, unsigned copy_flags);
[[nodiscard]] mount* mount_copy_tree(mount* m, dentry* d, unsigned copy_flags);
void mount_lock_tree_flags(mount* m);
[[nodiscard]] bool mount_has_locked_children(mount* m, dentry* d);
[[nodiscard]] int mount_assign_group_ids(mount* m, bool recursive);
void mount_release_group_ids(mount* m, mount* stop);
// Gives the mount's peer-group ID back and clears it.
void mount_free_group_id(mount* m);
void mount_commit_tree(mount* m);
void namespace_touch(mount_namespace* ns);
[[nodiscard]] int namespace_count_mounts(mount_namespace* ns, mount* m);
[[nodiscard]] int mount_attach_tree(mount* source, mount* dest, mountpoint* dest_mp,
                                    bool moving);
[[nodiscard]] int mount_graft(mount* m, mount* parent, mountpoint* mp);
[[nodiscard]] int mount_add(mount* newm, path* p, u32 flags);
[[nodiscard]] mount* mount_loopback_copy(const path* source, bool recursive);
[[nodiscard]] int mount_move(const path* source, path* target);
void mount_umount_tree(mount* m, unsigned how);
[[nodiscard]] int mount_umount(mount* m, int flags);
void mount_detach_all_on(dentry* d);
[[nodiscard]] int mount_finish_automount(vfsmount* m, path* p);
void mount_drop_collected(mount* m);

// Preorder walk of the tree under root: the mount after p, or null at the end.
[[nodiscard]] mount* mount_next_in_tree(mount* p, mount* root);

// Start-up, after the hashes: mounts "rootfs", makes it the root of the initial namespace and
// installs both in the first task.
void init_mount_tree();

// ---- propagation (fs/pnode.cpp) -----------------------------------------------------------

inline mount* next_peer(mount* p) { return list_entry(p->mnt_peers.next, &mount::mnt_peers); }
inline mount* first_slave(mount* p)
{
    return list_entry(p->mnt_slaves.next, &mount::mnt_slave_link);
}
inline mount* next_slave(mount* p)
{
    return list_entry(p->mnt_slave_link.next, &mount::mnt_slave_link);
}
inline bool mounts_are_peers(const mount* a, const mount* b)
{
    return a->mnt_group_id && a->mnt_group_id == b->mnt_group_id;
}

void mount_change_propagation(mount* m, int type);
[[nodiscard]] mount* propagation_next(mount* m, mount* origin);
[[nodiscard]] mount* propagation_next_group(mount* m, mount* origin);
[[nodiscard]] int propagate_tree(mount* dest, mountpoint* mp, mount* source, hlist_head* list);
[[nodiscard]] bool propagate_mount_busy(mount* m, int refs);
void propagate_mount_unlock(mount* m);
int propagate_umount(list_head* list);
[[nodiscard]] int propagation_dominating_id(mount* m, const path* root);

}  // namespace varnu
