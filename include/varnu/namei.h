// Path names: the name record copied from user or kernel memory, the walk flags, permission
// checks and the name walks that open and look up files (fs/namei.cpp).
#pragma once

#include <limits.h>

#include <varnu/compiler.h>
#include <varnu/dcache.h>
#include <varnu/types.h>

namespace varnu {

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

// Access mask bits of permission checks. Only the low three take part in the mode comparison.
constexpr u32 PERM_EXEC = 0x1;
constexpr u32 PERM_WRITE = 0x2;
constexpr u32 PERM_READ = 0x4;
constexpr u32 PERM_APPEND = 0x8;
constexpr u32 PERM_OPEN = 0x20;
constexpr u32 PERM_NOT_BLOCK = 0x80;

// The longest path name, its terminating NUL included. (The host's C library defines a macro
// of the same value; limits.h is taken in first so that it cannot come back after this.)
#ifdef PATH_MAX
#undef PATH_MAX
#endif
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

// Walks. Defined with the path walk.
[[nodiscard]] int user_path_at_empty(int dfd, const char __user* name, unsigned flags, path* p,
                                     int* empty);
[[nodiscard]] int kern_path(const char* name, unsigned flags, path* p);
[[nodiscard]] filp* open_by_name_walk(int dfd, filename* pathname, const open_request* op);
[[nodiscard]] filp* open_by_name_from_root(dentry* root, vfsmount* mnt, const char* name,
                                           const open_request* op);
// One component under a base directory: from the cache, else from the directory's lookup
// operation. lookup_one_len wants the base's inode lock held, try_lookup_one_len only asks
// the cache (null when absent), lookup_one_len_unlocked takes the lock itself when needed.
[[nodiscard]] dentry* lookup_one_len(const char* name, dentry* base, int len);
[[nodiscard]] dentry* try_lookup_one_len(const char* name, dentry* base, int len);
[[nodiscard]] dentry* lookup_one_len_unlocked(const char* name, dentry* base, int len);
[[nodiscard]] int vfs_readlink(dentry* d, char __user* buffer, int buflen);

}  // namespace varnu
