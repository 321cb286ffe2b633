// Path names: the name record copied from user or kernel memory, the walk flags, permission
// checks and the name walks that look up files (fs/namei.cpp) and open them (fs/namei_open.cpp).
#pragma once

#include <limits.h>

#include <varnu/compiler.h>
#include <varnu/dcache.h>
#include <varnu/inode.h>
#include <varnu/types.h>

namespace varnu {

struct filename;
struct filp;
struct inode;
struct open_request;
struct vfsmount;

// Walk flags, passed by every caller of the lookup interfaces.
constexpr u32 WALK_FOLLOW = 0x1;
constexpr u32 WALK_DIRECTORY = 0x2;
constexpr u32 WALK_AUTOMOUNT = 0x4;
constexpr u32 WALK_ROOT_HELD = 0x8;
constexpr u32 WALK_PARENT = 0x10;
constexpr u32 WALK_REVAL = 0x20;
constexpr u32 WALK_RCU = 0x40;
constexpr u32 WALK_NO_REVAL = 0x80;
constexpr u32 WALK_OPEN = 0x100;
constexpr u32 WALK_CREATE = 0x200;
constexpr u32 WALK_EXCL = 0x400;
constexpr u32 WALK_RENAME_TARGET = 0x800;
constexpr u32 WALK_JUMPED = 0x1000;
constexpr u32 WALK_ROOT = 0x2000;
constexpr u32 WALK_EMPTY = 0x4000;
constexpr u32 WALK_DOWN = 0x8000;

// Types of the last component a walk leaves to its caller.
constexpr int LAST_NORMAL = 0;
constexpr int LAST_IS_ROOT = 1;    // the name held only slashes
constexpr int LAST_IS_DOT = 2;
constexpr int LAST_IS_DOTDOT = 3;
constexpr int LAST_IS_LINK = 4;    // the position was set by a link body or a magic link

// Links followed by one walk, nested walks of the same task included; the next one is -ELOOP.
constexpr int WALK_MAX_LINKS = 40;
// Link frames inside the walk record; deeper nesting allocates WALK_MAX_LINKS frames once.
constexpr int WALK_INLINE_FRAMES = 2;

// The directory descriptor that stands for the working directory.
constexpr int WALK_AT_CWD = -100;

// The place a walk has reached, as handed to a dentry's automount and transit operations.
struct walk_position {
    varnu::path path;
};

// One symbolic link being expanded.
struct walk_link_frame {
    varnu::path link;        // references held outside RCU mode
    delayed_release done;    // set by get_link when the body needs releasing
    const char* rest;        // the name text after the link; null when the link was last
    u32 seq;                 // the link dentry's change sequence
};

// One path walk, on its caller's stack. The task points to the walk in progress so that a walk
// started inside it (an automount, a file system's lookup) shares its link count.
struct walk_state {
    varnu::path path;        // the position; references only outside RCU mode
    hashed_name last;        // the current component
    varnu::path root;        // empty until needed
    varnu::inode* inode;     // of the position (sampled in RCU mode)
    u32 flags;               // WALK_*
    u32 seq;                 // the position's change sequence
    u32 m_seq;               // mount_hash_seq sampled at the start
    u32 r_seq;               // the root's change sequence
    int last_type;           // LAST_*
    int depth;               // frames on the link stack
    int total_link_count;    // shared with the outer walk
    walk_link_frame* stack;  // internal_frames or an allocated stack
    walk_link_frame internal_frames[WALK_INLINE_FRAMES];
    filename* name;
    walk_state* saved;       // the task's outer walk
    varnu::inode* link_inode;
    int dfd;                 // the start descriptor; WALK_AT_CWD for the working directory
};

// "protected_symlinks" (0 or 1), "protected_fifos" and "protected_regular" (0 to 2) in the fs
// directory of the sysctl tree; all 0 initially.
extern int sysctl_protected_symlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;
struct sysctl_table;
extern sysctl_table namei_sysctl_table[];

// Access mask bits of permission checks. Only the low three take part in the mode comparison.
constexpr u32 PERM_EXEC = 0x1;
constexpr u32 PERM_WRITE = 0x2;
constexpr u32 PERM_READ = 0x4;
constexpr u32 PERM_APPEND = 0x8;
constexpr u32 PERM_OPEN = 0x20;
constexpr u32 PERM_NOT_BLOCK = 0x80;

// The longest path name, its terminating NUL included. (A C library's limits.h has a macro of
// the name; limits.h is taken in first so that it cannot come back after this.)
#include <asm/c_library_names.h>
constexpr size_t PATH_MAX = 4096;

// A path name copied into the kernel ("names_cache" objects of 4096 bytes).
struct filename {
    const char* name;         // the NUL-terminated kernel copy
    const char __user* uptr;  // where it was copied from; null for kernel names
    s32 refcnt;               // starts at 1
    void* aname;              // audit record; always null here
    // Names of up to 4079 bytes follow in the same object; a longer one uses the whole object
    // as its buffer and a separate header carries these fields.
};

// The "names_cache" objects of name records; namei_init creates it unless it exists.
extern struct kmem_cache* names_cachep;
[[nodiscard]] int namei_init();

// Names.
[[nodiscard]] filename* getname_user_flags(const char __user* filename, u32 flags, int* empty);
[[nodiscard]] filename* getname_user(const char __user* filename);
[[nodiscard]] filename* getname_from_kernel(const char* filename);
void put_filename(filename* name);

// References of a (mount, dentry) pair.
void path_get(const path* p);
void path_put(const path* p);

// Permission checks: 0 or a negative error.
[[nodiscard]] int inode_permission(inode* inode, int mask);
[[nodiscard]] int generic_permission(inode* inode, int mask);
// Whether a sticky directory forbids the caller to remove or rename the inode's entry.
[[nodiscard]] bool __check_sticky(inode* dir, varnu::inode* inode);

// Walks: 0 or a negative error; on success the path holds references.
// lookup_filename_at consumes the name (an error pointer is passed through); a fixed root
// (root non-null) confines ".." and absolute links to it.
[[nodiscard]] int lookup_filename_at(int dfd, filename* name, unsigned flags, path* p,
                                     const path* root);
[[nodiscard]] int lookup_filename_checked(int dfd, filename* name, unsigned flags, path* p,
                                          const path* root);
[[nodiscard]] int user_path_at_empty(int dfd, const char __user* name, unsigned flags, path* p,
                                     int* empty);
inline int user_path_at(int dfd, const char __user* name, unsigned flags, path* p)
{
    return user_path_at_empty(dfd, name, flags, p, nullptr);
}
[[nodiscard]] int kern_path(const char* name, unsigned flags, path* p);
[[nodiscard]] int vfs_path_lookup(dentry* d, vfsmount* mnt, const char* name, unsigned flags,
                                  path* p);
// The parent of the last component: returns the same name (which *last points into; the
// caller frees it after use) or an error pointer (the name is then freed). *type is LAST_*.
[[nodiscard]] filename* lookup_parent_at(int dfd, filename* name, unsigned flags, path* parent,
                                         hashed_name* last, int* type);
// The topmost mount on a path, the last component not revalidated (for unmounting).
[[nodiscard]] int kern_path_mountpoint(int dfd, const char* name, path* p, unsigned flags);
[[nodiscard]] int user_path_mountpoint_at(int dfd, const char __user* name, unsigned flags,
                                          path* p);

// Steps through the mount tree without a walk. follow_up: 1 when the path moved to its
// mount's mount point in the parent mount, 0 at the top. follow_down_one: 1 when it moved onto
// the root of a mount on the dentry. follow_down: crosses transit-managed dentries and mounts
// (no automount), 0 or an error. References are exchanged.
[[nodiscard]] int follow_up(path* p);
[[nodiscard]] int follow_down_one(path* p);
[[nodiscard]] int follow_down(path* p);
// For link-reading operations of magic links: the walk in progress continues from p, whose
// references it takes over.
void namei_jump_to_link(const path* p);
// From a device node's path to the "pts" directory beside it, across the mounts on it: 0 or
// -ENOENT.
[[nodiscard]] int path_to_sibling_pts(path* p);

// Opening by name (fs/namei_open.cpp): a new file or an error pointer.
[[nodiscard]] filp* open_by_name_walk(int dfd, filename* pathname, const open_request* op);
[[nodiscard]] filp* open_by_name_from_root(dentry* root, vfsmount* mnt, const char* name,
                                           const open_request* op);
// Whether device nodes may be opened under the path (neither mount nor superblock forbid it).
[[nodiscard]] bool path_allows_devices(const path* p);
// A new unnamed dentry in dir for a temporary file, or an error pointer.
[[nodiscard]] dentry* vfs_tmpfile(dentry* dir, u16 mode, int open_flag);
// One component under a base directory: from the cache, else from the directory's lookup
// operation. lookup_one_len wants the base's inode lock held, try_lookup_one_len only asks
// the cache (null when absent), lookup_one_len_unlocked takes the lock itself when needed.
[[nodiscard]] dentry* lookup_one_len(const char* name, dentry* base, int len);
[[nodiscard]] dentry* try_lookup_one_len(const char* name, dentry* base, int len);
[[nodiscard]] dentry* lookup_one_len_unlocked(const char* name, dentry* base, int len);
// With base's inode lock held: the cache, else a new dentry the directory looks up (a dead
// directory gives -ENOENT). For the directory operations' create and remove lookups.
[[nodiscard]] dentry* lookup_hash_locked(const hashed_name* name, dentry* base, unsigned flags);
[[nodiscard]] int vfs_readlink(dentry* d, char __user* buffer, int buflen);

}  // namespace varnu
