// tmpfs: files that live only in the page cache (mm/shmem.cpp: the type, its mount
// parameters, superblock, inodes and directory operations; mm/shmem_pages.cpp: pages, their
// accounting, truncation, preallocation, reads, writes and faults; mm/shmem_files.cpp: the
// kernel's internal mount, unnamed shared-memory files and shared anonymous regions).
//
// Under memory pressure writepage moves a page to swap: its slot in the mapping then holds
// the swap value until a lookup, fault or swapoff brings it back. Memory files
// (include/varnu/memfd.h, mm/memfd.cpp) are unnamed files of the internal mount that can
// carry seals; the seals are tested where data or size change: setattr, write_begin,
// fallocate, mmap, and the mapping's writable-mapping count.
#pragma once

#include <uapi/varnu/fcntl.h>
#include <varnu/compiler.h>
#include <varnu/devnum.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>
#include <varnu/inode.h>
#include <varnu/xattr.h>

namespace varnu {

struct address_space;
struct address_space_operations;
struct file_operations;
struct filp;
struct fs_context;
struct fs_param_description;
struct fs_type;
struct mount_param;
struct page;
struct superblock;
struct mount_public;
struct vm_area_struct;
struct vm_operations;
struct wait_queue_head;

constexpr u32 TMPFS_MAGIC = 0x01021994;
// 4096 * (2^32 - 1) bytes.
constexpr s64 SHMEM_MAX_BYTES = 0x00000FFFFFFFF000ll;
// Directory entry size unit: a directory is 40 bytes at creation, 20 more per entry.
constexpr s64 BOGO_DIRENT_SIZE = 20;
// Targets up to this length (with the NUL) stay in the inode; longer ones go to page 0.
constexpr unsigned SHORT_SYMLINK_LEN = 128;
constexpr u16 SHMEM_DEFAULT_MODE = 01777;

// Flags of shmem_inode_info.flags (the memory-region flags of the object).
constexpr u32 SHMEM_NORESERVE = 0x200000;  // memory is committed page by page
constexpr u32 SHMEM_LOCKED = 0x2000;       // pages kept in memory

// File seals (F_SEAL_*) are user ABI: uapi/varnu/fcntl.h.
constexpr u32 SHMEM_SEALS_VALID = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;

// Per superblock (its s_fs_info).
struct shmem_sb_info {
    u32 max_blocks;    // data pages allowed, 0 = unlimited
    s64 used_blocks;   // data pages charged
    u32 max_inodes;    // 0 = unlimited
    u32 free_inodes;
    spinlock stat_lock;
    u16 mode;          // root directory's permission bits
    kuid_t uid;
    kgid_t gid;
};

// The mount context's configuration while a mount or remount is set up.
constexpr u32 SHMEM_SEEN_BLOCKS = 0x1;
constexpr u32 SHMEM_SEEN_INODES = 0x2;
constexpr u32 SHMEM_SEEN_HUGE = 0x4;
struct shmem_options {
    u64 blocks;
    u64 inodes;
    kuid_t uid;
    kgid_t gid;
    u16 mode;
    s32 huge;
    u32 seen;
};

// Per inode, with the inode embedded at its end.
struct shmem_inode_info {
    u32 seals;
    u32 flags;         // SHMEM_NORESERVE, SHMEM_LOCKED
    u32 alloced;       // data pages of the file
    u32 swapped;       // of those, pages in swap (always 0 here: no swap)
    spinlock lock;     // guards alloced and swapped
    list_head swaplist;
    simple_xattrs xattrs;
    atomic_t stop_eviction;
    inode vfs_inode;
};

inline shmem_inode_info* SHMEM_I(inode* in) { return container_of(in, &shmem_inode_info::vfs_inode); }
inline const shmem_inode_info* SHMEM_I(const inode* in)
{
    return container_of(const_cast<inode*>(in), &shmem_inode_info::vfs_inode);
}

// Page-lookup modes of shmem_getpage.
enum sgp_type : u8 {
    SGP_READ = 0,       // never allocate: a hole stays a hole
    SGP_CACHE = 1,      // allocate, but not beyond the end of file
    SGP_NOHUGE = 2,     // as SGP_CACHE
    SGP_HUGE = 3,       // as SGP_CACHE
    SGP_WRITE = 4,      // allocate anywhere; the caller fills the page
    SGP_FALLOC = 5,     // allocate anywhere and leave the new page not up to date
};

extern fs_type shmem_fs_type;
extern const fs_param_description shmem_fs_parameters;
extern const address_space_operations shmem_aops;
extern const file_operations shmem_file_operations;
extern const inode_operations shmem_inode_operations;
extern const vm_operations shmem_vm_ops;
// The internal mount: a mount or, when start-up failed, the error as a pointer.
extern mount_public* shm_mnt;

// ---- mm/shmem.cpp ----
[[nodiscard]] int shmem_init_fs_context(fs_context* fc);
[[nodiscard]] int shmem_parse_one(fs_context* fc, mount_param* param);
[[nodiscard]] int shmem_parse_options(fs_context* fc, void* data);
// A new inode: null when the inode limit is reached or memory runs out.
[[nodiscard]] inode* shmem_get_inode(superblock* sb, const inode* dir, u16 mode, dev_t dev, u32 flags);
[[nodiscard]] ssize_t shmem_listxattr(dentry* d, char* buffer, size_t size);
[[nodiscard]] int shmem_reserve_inode(superblock* sb);
void shmem_free_inode(superblock* sb);
// Registers "tmpfs" and makes the internal mount; the mount start-up calls it before it
// mounts the initial root.
[[nodiscard]] int shmem_init();
// The set-up of the initial root's mount context when that root is a tmpfs: a user mount's,
// so it gets the default limits.
[[nodiscard]] int rootfs_tmpfs_context_init(fs_context* fc);

// ---- mm/shmem_pages.cpp ----
// 0 with the page locked and referenced in *pagep (null for a hole in SGP_READ), or an error.
[[nodiscard]] int shmem_getpage(inode* in, u32 index, page** pagep, sgp_type sgp);
[[nodiscard]] int shmem_getpage_gfp(inode* in, u32 index, page** pagep, sgp_type sgp, gfp_t gfp,
                                    vm_area_struct* vma, unsigned* fault_type);
// The page unlocked and referenced, or an error pointer.
[[nodiscard]] page* shmem_read_mapping_page_gfp(address_space* mapping, u32 index, gfp_t gfp);
// Removes the bytes [start, end] (end inclusive, -1: to the end of file).
void shmem_truncate_range(inode* in, s64 start, s64 end);
void shmem_undo_range(inode* in, s64 start, s64 end, bool unfalloc);
// Eviction: the inode leaves the swap list, after swapoff is done with it.
void shmem_leave_swaplist(shmem_inode_info* info);
// Gives back pages the page cache dropped on its own. Caller holds info->lock.
void shmem_recalc_inode(inode* in);
[[nodiscard]] bool shmem_mapping(const address_space* mapping);
// Locks (lock true) an inode's pages in memory, charging its size to `user`'s locked
// shared-memory allowance (-ENOMEM when refused), or unlocks it, releasing the charge when a
// user is given. 0 otherwise.
struct user_record;
[[nodiscard]] int shmem_lock(filp* file, bool lock, user_record* user);
// Moves the pages of a mapping that is no longer locked back to the evictable lists.
void shmem_unlock_mapping(address_space* mapping);
// A page for the index of the file, not yet in any cache.
[[nodiscard]] page* shmem_alloc_page(gfp_t gfp, shmem_inode_info* info, u32 index);
// Puts a locked page into a tmpfs mapping at index, provided the slot still holds `expected`
// (null for a new page, the swap value for a page read back): 0, -EEXIST when something else
// is there, or the error of growing the tree with gfp. Takes the cache's reference.
[[nodiscard]] int shmem_add_to_page_cache(page* pg, address_space* mapping, u32 index, void* expected, gfp_t gfp);
// The seals of a tmpfs file, or null for any other file (memfd's fcntl commands).
[[nodiscard]] u32* shmem_file_seals(filp* file);
[[nodiscard]] int shmem_setattr(dentry* d, iattr* attr);
[[nodiscard]] int shmem_getattr(const path* p, kstat* stat, u32 request_mask, unsigned query_flags);
// Memory commitment of objects without SHMEM_NORESERVE for a size in bytes.
[[nodiscard]] int shmem_acct_size(u32 flags, s64 size);
void shmem_unacct_size(u32 flags, s64 size);

// ---- mm/shmem_files.cpp ----
// Unnamed, never-linked files on the internal mount (or on `mnt`): an open file or an error
// pointer (-EINVAL for a size outside 0 .. SHMEM_MAX_BYTES).
[[nodiscard]] filp* shmem_file_setup(const char* name, s64 size, unsigned long flags);
[[nodiscard]] filp* shmem_kernel_file_setup(const char* name, s64 size, unsigned long flags);
[[nodiscard]] filp* shmem_file_setup_with_mnt(mount_public* mnt, const char* name, s64 size, unsigned long flags);
// Backs a shared anonymous region with an unnamed tmpfs file.
[[nodiscard]] int shmem_zero_setup(vm_area_struct* vma);

}  // namespace varnu
