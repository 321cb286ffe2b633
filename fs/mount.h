// The mount record behind the public vfsmount, private to the mount code and the dentry
// cache's path-name builder.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/mount.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

struct mount_namespace;

struct mount {
    hlist_link mnt_hash;        // in the mount hash
    mount* mnt_parent;          // itself when attached nowhere
    dentry* mnt_mountpoint;     // in the parent's file system; the own root when not attached
    vfsmount mnt;               // the public part
    rcu_head mnt_rcu;           // the delayed release
    s32 mnt_count;              // holders; 1 at creation
    s32 mnt_writers;            // holders with write access
    list_head mnt_children;       // the child mounts
    list_head mnt_sibling;        // in the parent's list
    list_head mnt_sb_link;     // in the superblock's list of its mounts
    const char* mnt_source;    // "none" when no name was given
    list_head mnt_list;         // in the namespace's list
    mount_namespace* mnt_ns;    // null when in none; MNT_NS_INTERNAL for internal mounts
    s32 mnt_id;

    mount() = default;
    NONCOPYABLE(mount);
};

// The namespace pointer of kernel-internal mounts.
inline mount_namespace* const MNT_NS_INTERNAL = reinterpret_cast<mount_namespace*>(-22l);

inline mount* real_mount(vfsmount* mnt) { return container_of(mnt, &mount::mnt); }
inline const mount* real_mount(const vfsmount* mnt) { return container_of(mnt, &mount::mnt); }

inline bool mnt_has_parent(const mount* m) { return m != m->mnt_parent; }

// A zeroed record with a new mount ID, the name copied (constant strings shared), count 1.
[[nodiscard]] mount* alloc_mount_record(const char* name);

}  // namespace varnu
