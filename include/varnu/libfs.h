// Ready-made operations from which memory-backed and pseudo file systems are assembled
// (fs/libfs.cpp, fs/anon_inodes.cpp): directories that live only in the dentry cache, simple
// inode, page-cache and superblock helpers, empty directories, file-handle decoders, buffer
// copies, transaction and attribute files, pinned internal mounts and anonymous inodes.
#pragma once

#include <varnu/compiler.h>
#include <varnu/mutex.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct address_space;
struct address_space_operations;
struct delayed_release;
struct dentry;
struct dentry_operations;
struct file_operations;
struct filp;
struct fs_context;
struct fs_context_ops;
struct fs_type;
struct iattr;
struct inode;
struct inode_operations;
struct kstat;
struct kstatfs;
struct page;
struct path;
struct super_operations;
struct superblock;
struct mount_public;
struct xattr_handler;

// What directory reading hands each entry to. pos is the directory position; the operation
// advances it past every entry it has emitted. The actor returns 0 to go on, an error to stop.
struct dir_context;
using filldir_t = int (*)(dir_context* ctx, const char* name, int namlen, s64 offset, u64 ino,
                          unsigned d_type);
struct dir_context {
    filldir_t actor;
    s64 pos;
};

// Reads entries of an open directory into ctx from the file's position, under the directory's
// lock (shared for iterate_shared): the operation's result, -ENOTDIR without an iterate
// operation, -ENOENT once the directory is removed, or the lock's error on a fatal signal.
// (fs/readdir.cpp)
int iterate_dir(filp* file, dir_context* ctx);

// Emits one entry; false when the actor asked to stop.
inline bool readdir_emit(dir_context* ctx, const char* name, int namelen, u64 ino, unsigned type)
{
    return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}

// One entry of a fixed file list for simple_fill_super. Entry i becomes the file with inode
// number i; a null name skips an index; the list ends at an empty name.
struct tree_descr {
    const char* name;
    const file_operations* ops;
    s32 mode;
};

// The private data of a pseudo file system's mount context (zero-filled).
struct pseudo_fs_context {
    const super_operations* ops;         // null: the generic table
    const xattr_handler* const* xattr;   // null-terminated
    const dentry_operations* dops;       // for every dentry of the file system
    u32 magic;
};

// A transaction file's page: the response size, then its data.
constexpr size_t SIMPLE_TRANSACTION_LIMIT = 4092;
struct simple_transaction_argresp {
    u32 size;
    char data[SIMPLE_TRANSACTION_LIMIT];
};

// The private data of an open attribute file (one number in text).
struct simple_attr {
    int (*get)(void* data, u64* val);
    int (*set)(void* data, u64 val);
    char get_buf[24];      // the formatted value
    char set_buf[24];      // the text written
    void* data;            // the inode's private pointer at open
    const char* fmt;       // formats one u64
    varnu::mutex mutex;    // "&attr->mutex": serialises reads and writes

    simple_attr() = default;
    NONCOPYABLE(simple_attr);
};


// Operation tables.
extern const file_operations simple_dir_operations;
extern const inode_operations simple_dir_inode_operations;
extern const dentry_operations simple_dentry_operations;
extern const inode_operations simple_symlink_inode_operations;
extern const super_operations simple_super_operations;
extern const address_space_operations anon_aops;

// Inode and directory operations.
int simple_statfs(dentry* d, kstatfs* buf);
int simple_getattr(const path* p, kstat* stat, u32 request_mask, unsigned query_flags);
dentry* simple_lookup(inode* dir, dentry* d, unsigned flags);
int always_delete_dentry(const dentry* d);
int simple_open(inode* inode, filp* file);
ssize_t generic_read_dir(filp* file, char __user* buf, size_t size, s64* pos);
const char* simple_get_link(dentry* d, inode* inode, delayed_release* done);
int simple_link(dentry* old_dentry, inode* dir, dentry* new_dentry);
int simple_empty(dentry* d);
int simple_unlink(inode* dir, dentry* d);
int simple_rmdir(inode* dir, dentry* d);
int simple_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry,
                  unsigned flags);
int simple_setattr(dentry* d, iattr* attr);

// Directory reading and seeking.
int dcache_dir_open(inode* inode, filp* file);
int dcache_dir_close(inode* inode, filp* file);
int dcache_readdir(filp* file, dir_context* ctx);
s64 dcache_dir_lseek(filp* file, s64 offset, int whence);

// Page-cache operations of files held only in memory.
int simple_readpage(filp* file, page* page);
int simple_write_begin(filp* file, address_space* mapping, s64 pos, unsigned len,
                       unsigned flags, page** pagep, void** fsdata);
int simple_write_end(filp* file, address_space* mapping, s64 pos, unsigned len,
                     unsigned copied, page* page, void* fsdata);

// Symbolic links whose body is page 0 of the inode's page cache (fs/libfs_pages.cpp). The
// length given to page_symlink includes the terminating NUL; the body is stored without it.
extern const inode_operations page_symlink_inode_operations;
// The body, terminated at the inode size (at most 4095 bytes); without a dentry (a walk
// under RCU) only a body already cached will do (-ECHILD otherwise). `done` drops the page.
const char* page_get_link(dentry* d, inode* inode, delayed_release* done);
void page_put_link(page* page);
int page_readlink(dentry* d, char __user* buffer, int buflen);
[[nodiscard]] int page_symlink(inode* inode, const char* symname, int len);
// nofs: the write must not recurse into the file system for memory.
[[nodiscard]] int __page_symlink(inode* inode, const char* symname, int len, bool nofs);

// Superblock helpers.
[[nodiscard]] int simple_fill_super(superblock* s, u32 magic, const tree_descr* files);
[[nodiscard]] pseudo_fs_context* init_pseudo(fs_context* fc, u32 magic);

// Empty directories.
void init_empty_dir_inode(inode* inode);
[[nodiscard]] bool inode_is_empty_dir(const inode* inode);

// File-handle decoding by 32-bit inode number and generation.
using get_inode_cb = inode* (*)(superblock* sb, u64 ino, u32 gen);
[[nodiscard]] dentry* generic_fh_to_dentry(superblock* sb, const u32* fh, int fh_len,
                                           int fh_type, get_inode_cb get_inode);
[[nodiscard]] dentry* generic_fh_to_parent(superblock* sb, const u32* fh, int fh_len,
                                           int fh_type, get_inode_cb get_inode);

// Fsync and size checks.
int __generic_file_fsync(filp* file, s64 start, s64 end, int datasync);
int generic_file_fsync(filp* file, s64 start, s64 end, int datasync);
[[nodiscard]] int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);

// Buffer copies.
ssize_t simple_read_from_buffer(void __user* to, size_t count, s64* ppos, const void* from,
                                size_t available);
ssize_t simple_write_to_buffer(void* to, size_t available, s64* ppos, const void __user* from,
                               size_t count);
ssize_t memory_read_from_buffer(void* to, size_t count, s64* ppos, const void* from,
                                size_t available);

// Transaction files.
[[nodiscard]] char* simple_transaction_get(filp* file, const char __user* buf, size_t size);
void simple_transaction_set(filp* file, size_t n);
ssize_t simple_transaction_read(filp* file, char __user* buf, size_t size, s64* pos);
int simple_transaction_release(inode* inode, filp* file);

// Attribute files.
[[nodiscard]] int simple_attr_open(inode* inode, filp* file, int (*get)(void*, u64*),
                                   int (*set)(void*, u64), const char* fmt);
int simple_attr_release(inode* inode, filp* file);
ssize_t simple_attr_read(filp* file, char __user* buf, size_t len, s64* ppos);
ssize_t simple_attr_write(filp* file, const char __user* buf, size_t len, s64* ppos);

// Pinned internal mounts.
[[nodiscard]] int simple_pin_fs(fs_type* type, mount_public** mount, int* count);
void simple_release_fs(mount_public** mount, int* count);

// Anonymous inodes.
[[nodiscard]] inode* alloc_anon_inode(superblock* sb);
void kfree_link(void* p);

// Operations that do nothing.
int noop_fsync(filp* file, s64 start, s64 end, int datasync);
int noop_set_page_dirty(page* page);
void noop_invalidatepage(page* page, unsigned offset, unsigned length);
ssize_t noop_direct_IO(struct kiocb* iocb, struct iov_iter* iter);
int simple_nosetlease(filp* file, long arg, struct file_lock** lease, void** priv);

}  // namespace varnu
