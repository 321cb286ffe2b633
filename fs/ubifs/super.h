// The in-memory UBIFS inode, the entry-name record handed to the journal and the index, and
// the calls of the VFS side of UBIFS: mount and superblock operations, inode reading,
// directory, file and page operations, inode flags and directory reading.
#pragma once

#include "ubifs.h"

#include <varnu/inode.h>
#include <varnu/mutex.h>
#include <varnu/rwsem.h>
#include <varnu/spinlock.h>
#include <varnu/super.h>

namespace varnu {

struct dentry;
struct filp;
struct iattr;
struct kstat;
struct kstatfs;
struct page;
struct path;
struct seq_file;
struct writeback_control;
struct dir_context;
struct fs_type;
struct vm_area_struct;
struct vm_fault;
struct address_space;
struct address_space_operations;
struct file_operations;
struct inode_operations;

// One cached UBIFS inode. The VFS inode comes first: a pointer to one is a pointer to the other.
struct ubifs_inode {
    inode vfs_inode;
    u64 creat_sqnum;         // the sequence number current when the inode was made
    u64 deletion_cmt_no;     // the commit number when its last link was removed
    u32 xattr_size;          // bytes accounted for its extended attributes
    u32 xattr_cnt;
    u32 xattr_names;         // summed length of the attribute names
    unsigned dirty : 1;      // holds an inode budget
    unsigned xattr : 1;      // an extended-attribute inode
    unsigned bulk_read : 1;  // sequential reads go through bulk reads
    unsigned compr_type : 2; // compression of new data blocks
    mutex ui_mutex;          // "&ui->ui_mutex"
    rw_semaphore xattr_sem;  // "&ui->xattr_sem"
    s64 synced_i_size;       // the size the last journal write of the inode put on flash
    s64 ui_size;             // the size as UBIFS knows it
    int flags;               // UBIFS_*_FL
    unsigned long last_page_read;
    unsigned long read_in_a_row;
    int data_len;            // bytes of inline data
    void* inline_data;       // link target (terminated), device number or attribute value
};

inline ubifs_inode* ubifs_inode_of(const inode* i)
{
    return reinterpret_cast<ubifs_inode*>(const_cast<varnu::inode*>(i));
}

inline ubifs_fs* ubifs_fs_of(const inode* i) { return static_cast<ubifs_fs*>(i->i_sb->s_fs_info); }

// A directory-entry name as the journal and the index take it; the bytes are not copied.
struct entry_name {
    const char* name;
    int len;
    u32 hash;        // 0: computed from the name
    u32 minor_hash;
};

// The size a directory entry of a name of `len` bytes adds to its directory.
inline int ubifs_entry_size(int len) { return ubifs_align8(UBIFS_DENT_NODE_SZ + len + 1); }

// On-flash inode flags.
constexpr int UBIFS_COMPR_FL = 0x01;
constexpr int UBIFS_SYNC_FL = 0x02;
constexpr int UBIFS_IMMUTABLE_FL = 0x04;
constexpr int UBIFS_APPEND_FL = 0x08;
constexpr int UBIFS_DIRSYNC_FL = 0x10;
constexpr int UBIFS_XATTR_FL = 0x20;
constexpr int UBIFS_CRYPT_FL = 0x40;
constexpr int UBIFS_FL_MASK = 0x1F;  // what the flags command may change

// The VFS inode flag that mirrors UBIFS_CRYPT_FL.
constexpr u32 S_ENCRYPTED_VFS = 0x4000;

constexpr u32 UBIFS_SUPER_MAGIC = 0x24051905;
constexpr u32 UBIFS_FIRST_INUM = 64;
constexpr u32 UBIFS_INUM_WARN = 0xFFF00000u;
constexpr u32 UBIFS_INUM_LIMIT = 0xFFFFFF00u;

// Operation tables.
extern const inode_operations ubifs_dir_iops;
extern const file_operations ubifs_dir_fops;
extern const inode_operations ubifs_symlink_iops;
extern const inode_operations ubifs_file_inode_operations;
extern const file_operations ubifs_file_fops;
extern const address_space_operations ubifs_file_aops;
extern fs_type ubifs_fs_type;

// A UBI volume named by a mount source: "ubiX_Y", "ubiY", "ubi:NAME", "ubiX:NAME" (or '!'
// for ':'); a device path is tried before these by the mount. 0 with the numbers (vol_id -1
// and *name set when the volume goes by name), or -EINVAL.
struct ubifs_volume_source {
    int ubi_num;
    int vol_id;
    const char* name;
};
[[nodiscard]] int ubifs_parse_volume_source(const char* dev_name, ubifs_volume_source* out);

// The mounted file systems (their mounted_link), under ubifs_mounted_lock.
extern list_head ubifs_mounted_list;
extern spinlock ubifs_mounted_lock;

// Mount and the superblock operations.
dentry* ubifs_mount_fs(fs_type* type, int flags, const char* dev_name, void* data);
void ubifs_fs_kill_sb(superblock* sb);
void ubifs_fs_put_super(superblock* sb);
int ubifs_fs_sync(superblock* sb, int wait);
int ubifs_fs_statfs(dentry* d, kstatfs* buf);
int ubifs_fs_remount(superblock* sb, int* flags, char* data);
int ubifs_show_mount_opts(seq_file* s, dentry* root);
void ubifs_release_fs(ubifs_fs* fs);
[[nodiscard]] int ubifs_claim_gc_leb(ubifs_fs* fs);
[[nodiscard]] int ubifs_check_mount_space(ubifs_fs* fs);
void ubifs_bulk_read_setup(ubifs_fs* fs);
int ubifs_head_flush_account(ubifs_fs* fs, int lnum, int free, int pad);
int ubifs_same_volume_test(superblock* sb, void* data);
// Rewrites every LEB with only its used bytes, once, for a file system formatted asking it.
[[nodiscard]] int ubifs_run_space_fixup(ubifs_fs* fs);

// Inodes.
// Whether the inode read must have a link: one reached by a name must, while recovery and the
// orphans' cleanup read unlinked ones on purpose.
enum class inode_links { may_be_none, required };
[[nodiscard]] inode* ubifs_get_inode(superblock* sb, unsigned long inum,
                                     inode_links links = inode_links::may_be_none);
inode* ubifs_inode_alloc(superblock* sb);
void ubifs_inode_free(inode* i);
void ubifs_inode_mark_dirty(inode* i, int flags);
int ubifs_inode_writeback(inode* i, writeback_control* wbc);
void ubifs_inode_evict(inode* i);
int ubifs_inode_should_drop(inode* i);
[[nodiscard]] int ubifs_inode_slab_create();
void ubifs_inode_slab_destroy();
// Decodes and encodes a device number as the inline data keeps it (little-endian word).
dev_t ubifs_decode_dev(const void* data);
u32 ubifs_encode_dev(dev_t dev);

// Directories.
[[nodiscard]] inode* ubifs_make_inode(ubifs_fs* fs, inode* dir, u16 mode);
int ubifs_dir_create(inode* dir, dentry* d, u16 mode, bool excl);
int ubifs_dir_mkdir(inode* dir, dentry* d, u16 mode);
int ubifs_dir_mknod(inode* dir, dentry* d, u16 mode, dev_t rdev);
int ubifs_dir_symlink(inode* dir, dentry* d, const char* target);
int ubifs_dir_link(dentry* old_dentry, inode* dir, dentry* d);
int ubifs_dir_unlink(inode* dir, dentry* d);
int ubifs_dir_rmdir(inode* dir, dentry* d);
int ubifs_dir_tmpfile(inode* dir, dentry* d, u16 mode);
int ubifs_make_unnamed_inode(inode* dir, dentry* d, u16 mode, inode** whiteout);
int ubifs_dir_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned flags);
dentry* ubifs_dir_lookup(inode* dir, dentry* d, unsigned flags);
int ubifs_dir_is_empty(inode* dir);
int ubifs_dir_iterate(filp* file, dir_context* ctx);
int ubifs_dir_open_check(inode* i, filp* file);
int ubifs_dir_close(inode* i, filp* file);
void ubifs_lock_inode_set(inode* i1, inode* i2, inode* i3, inode* i4);
void ubifs_unlock_inode_set(inode* i1, inode* i2, inode* i3, inode* i4);
// The directory-entry type a readdir reports for an entry's on-flash type; DT_UNKNOWN (0) for
// a value the format does not define.
unsigned ubifs_dent_type_to_dt(int type);

// Files and pages.
int ubifs_page_read_fill(page* pg);
int ubifs_page_write_out(page* pg, int len);
int ubifs_inode_setattr(dentry* d, iattr* attr);
int ubifs_inode_getattr(const path* p, kstat* stat, u32 request_mask, unsigned query_flags);
int ubifs_time_update(inode* i, timespec64* time, int flags);
int ubifs_file_sync(filp* file, s64 start, s64 end, int datasync);

// Inode flags.
long ubifs_file_ioctl(filp* file, unsigned cmd, unsigned long arg);
u32 ubifs_flags_to_user(int flags);
int ubifs_flags_from_user(u32 uflags);
void ubifs_apply_inode_flags(inode* i);
constexpr unsigned UBIFS_IOC_GETFLAGS = 0x40046601;
constexpr unsigned UBIFS_IOC_SETFLAGS = 0x80046602;
constexpr u32 UBIFS_USER_SETTABLE = 0x1003C;

}  // namespace varnu
