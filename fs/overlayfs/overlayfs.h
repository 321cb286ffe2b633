// The overlay file system: one optional writable upper directory stacked over read-only lower
// directories, presented as one instance. Private records and the calls the overlay's files
// make of one another.
//
// Every access to a real layer runs with the mounter's credentials (ovl_override_creds).
// Lock order: the overlay inode's `lock` (copy-up, link counts) before any real inode lock;
// work-directory operations take the rename lock of the work directory and the upper parent
// together, never nested inside another real directory lock.
#pragma once

#include <uapi/varnu/stat.h>
#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/compiler.h>
#include <varnu/dcache.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/rbtree.h>
#include <varnu/super.h>
#include <varnu/types.h>

namespace varnu {

struct cred;
struct filp;
struct fs_type;
struct kstat;
struct mount_public;
struct superblock;
struct xattr_handler;
struct export_operations;

constexpr u32 OVL_SUPER_MAGIC = 0x794c7630;
constexpr unsigned OVL_MAX_STACK = 500;
// The in-use mark on the real inode of an upper root or work base directory.
constexpr unsigned long I_OVL_INUSE = 0x4000;

// A macro rather than a constant, because the names below rely on the joining of adjacent string
// literals: the prefix followed by "opaque" becomes "trusted.overlay.opaque" at compile time.
#define OVL_XATTR_PREFIX "trusted.overlay."
constexpr const char* OVL_XATTR_OPAQUE = OVL_XATTR_PREFIX "opaque";
constexpr const char* OVL_XATTR_REDIRECT = OVL_XATTR_PREFIX "redirect";
constexpr const char* OVL_XATTR_ORIGIN = OVL_XATTR_PREFIX "origin";
// Paired in memory with INO_IMPURE. When ovl_impure_cache_get finds no entry left whose number
// differs from the real one, it tries to remove this attribute and clears the bit whether or not
// the removal worked.
constexpr const char* OVL_XATTR_IMPURE = OVL_XATTR_PREFIX "impure";
constexpr const char* OVL_XATTR_NLINK = OVL_XATTR_PREFIX "nlink";
constexpr const char* OVL_XATTR_UPPER = OVL_XATTR_PREFIX "upper";
constexpr const char* OVL_XATTR_METACOPY = OVL_XATTR_PREFIX "metacopy";

// ---- per-mount record ----

struct ovl_lower_fs {
    superblock* superblock_;
    dev_t anon_dev;
    bool uuid_unusable;
};

struct ovl_layer_desc {
    mount_public* mount;
    inode* trap;
    ovl_lower_fs* lower_sb;
    s32 layer_no;
    // Goes into the top xinobits bits of a number read from this layer: with xinobits 2 the shift
    // is 62, so number 5 on file system 1 is shown as 5 + 2^62. A number that already uses those
    // bits is shown unchanged, with a warning.
    s32 fs_no;
};

struct ovl_mount_options {
    char* lowerdir;
    char* upperdir;
    char* workdir;
    bool default_permissions;
    bool redirect_dir;
    bool follow_redirects;
    char* redirect_value;
    bool index;
    // Decides what ovl_clean_index_dir does with an orphaned index entry: with it on, the entry is
    // replaced by a whiteout, so handles already given out stay stale; with it off, the entry is
    // removed.
    bool nfs_export;
    s32 xino;
    bool metacopy;
};

struct ovl_mount_info {
    mount_public* upper_mount;
    u32 lower_count;
    u32 lower_fs_count;
    ovl_layer_desc* layers;
    ovl_lower_fs* lower_sbs;
    dentry* work_base;
    dentry* work_dir;
    dentry* index_dir;
    s32 max_name_len;
    ovl_mount_options options;
    const cred* mounter_cred;
    bool has_tmpfile;
    bool no_xattr;
    bool upper_inuse_held;
    bool work_inuse_held;
    inode* upper_trap;
    inode* work_base_trap;
    inode* work_trap;
    inode* index_trap;
    // Zero turns remapping off. ovl_remap_lower_ino shifts by 64 - xinobits, and shifting a u64 by
    // 64 is undefined, so its callers test for zero first.
    u32 xinobits;
};

inline ovl_mount_info* OVL_FS(const superblock* sb);

// ---- per-dentry record ----

struct ovl_layer_path {
    ovl_layer_desc* layer;
    dentry* dentry_;
};

// Bit numbers, not masks: 0 used as a mask would select nothing.
constexpr unsigned ENT_UPPER_ALIAS = 0;
constexpr unsigned ENT_OPAQUE = 1;
constexpr unsigned ENT_CONNECTED = 2;

struct ovl_dentry_stack {
    // Both members share storage, so queuing the record for an RCU-delayed free overwrites the
    // flags; a lockless reader still holding the record cannot rely on them after that.
    union {
        u32 flags;
        rcu_head rcu;
    };
    u32 lower_count;
    // Holds lower_count elements. sizeof leaves a flexible array out, so an allocation has to add
    // count * sizeof(ovl_layer_path).
    ovl_layer_path stack[];
};

// ---- per-inode record ----

constexpr unsigned INO_IMPURE = 0;
// Chooses how a directory is read: straight from one real directory while clear, through the
// merged cache once set. An open file looks at it again only when at position 0, and warns if a
// directory it reads merged has become a real one.
constexpr unsigned INO_WHITEOUTS = 1;
constexpr unsigned INO_INDEXED = 2;
constexpr unsigned INO_UPPERDATA = 3;
constexpr unsigned INO_CONST_INO = 4;

struct ovl_dir_cache_rec;

struct ovl_inode {
    // Only the inode's type tells which member is live. ovl_merged_cache_free does not check it,
    // so calling that on a regular file would treat lower_data as a cache record.
    union {
        // A reference count above zero marks a merged cache, counted once per open file using it;
        // zero marks an impure cache, which belongs to this slot alone and is freed as soon as it
        // is detached.
        ovl_dir_cache_rec* dir_cache;  // directories
        inode* lower_data;             // regular files
    };
    char* redirect;
    // Each cache keeps the value it was built at and is reused only while the two match. A change
    // to the entries that left this number alone would let readdir serve old names.
    u64 dir_version;
    u32 flags;
    // Embedded by value so that OVL_I can step back from it to the whole record. The member hides
    // the type of the same name, hence the "struct" in lower_inode below.
    struct inode inode;
    dentry* upper_dentry;
    struct inode* lower_inode;
    mutex lock;  // "&oi->lock"

    ovl_inode() = default;
    NONCOPYABLE(ovl_inode);
};

inline bool ovl_special_file(u16 mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// Plain pointer arithmetic with no check: the argument must be an overlay inode. A real layer's
// inode, or null, yields a meaningless pointer.
inline ovl_inode* OVL_I(inode* in) { return container_of(in, &ovl_inode::inode); }

// These three are masks and can be combined, for example 5 for upper with origin.
// ovl_cache_update_ino asks the overlay's getattr for an entry's number if PATH_ORIGIN is set, and
// remaps the real number only if PATH_UPPER is clear.
constexpr u32 PATH_UPPER = 1;
constexpr u32 PATH_MERGE = 2;
constexpr u32 PATH_ORIGIN = 4;

struct ovl_inode_request {
    inode* prealloc_inode;
    dentry* upper;
    ovl_layer_path* lowerpath;
    dentry* index;
    u32 lower_count;
    char* redirect;
    dentry* lowerdata;
};

struct ovl_create_attrs {
    dev_t dev_no;
    u16 full_mode;
    const char* link_target;
    dentry* link_to;
};

// ---- overlay file handle ----

constexpr u8 OVL_FH_VERSION = 0;
constexpr u8 OVL_FH_MAGIC = 0xfb;
constexpr u8 OVL_FH_FLAG_BIG_ENDIAN = 1;
constexpr u8 OVL_FH_FLAG_ANY_ENDIAN = 2;
constexpr u8 OVL_FH_FLAG_PATH_UPPER = 4;
constexpr u8 OVL_FH_FLAG_ALL = 7;
// Five one-byte fields plus the 16-byte uuid.
constexpr unsigned OVL_FH_HEADER = 21;
constexpr unsigned OVL_FH_REAL_MAX = 128;

// Built from bytes alone, so it has no padding and can be read at any address. fid follows the
// header directly and is not part of sizeof.
struct ovl_handle {
    u8 version;
    u8 magic;
    u8 len;
    u8 flags;
    u8 type;
    u8 uuid[16];
    u8 fid[];
};
static_assert(sizeof(ovl_handle) == OVL_FH_HEADER);

// ---- module parameters (super.cpp) ----
extern bool ovl_redirect_dir_def;
extern bool ovl_redirect_always_follow;
extern u16 ovl_redirect_max;
extern bool ovl_index_def;
extern bool ovl_nfs_export_def;
extern bool ovl_xino_auto_def;
extern bool ovl_metacopy_def;

extern fs_type ovl_fs_type;
struct kmem_cache;
kmem_cache* ovl_inode_cache();
[[nodiscard]] int ovl_parse_options(char* opt_text, ovl_mount_options* config);
[[nodiscard]] int ovl_module_init();

inline ovl_mount_info* OVL_FS(const superblock* sb)
{
    // Unchecked cast: the superblock must be the overlay's own, not that of a layer.
    return static_cast<ovl_mount_info*>(sb->s_fs_info);
}

// ---- util.cpp ----
[[nodiscard]] const cred* ovl_override_creds(superblock* sb);
inline ovl_dentry_stack* OVL_E(const dentry* d)
{
    return static_cast<ovl_dentry_stack*>(d->d_fs_private);
}
[[nodiscard]] ovl_dentry_stack* ovl_alloc_entry(u32 count);
void ovl_free_entry(ovl_dentry_stack* oe);
u32 ovl_classify_path(dentry* d);
bool ovl_dentry_test_flag(unsigned flag, const dentry* d);
void ovl_dentry_set_flag(unsigned flag, dentry* d);
void ovl_dentry_clear_flag(unsigned flag, dentry* d);
bool ovl_test_flag(unsigned flag, inode* in);
void ovl_set_flag(unsigned flag, inode* in);
void ovl_clear_flag(unsigned flag, inode* in);
dentry* ovl_upper_dentry_of(dentry* d);
dentry* ovl_lower_dentry_of(dentry* d);
ovl_layer_desc* ovl_lower_layer_of(dentry* d);
dentry* ovl_lowerdata_dentry_of(dentry* d);
dentry* ovl_real_dentry_of(dentry* d);
inode* ovl_upper_inode_of(inode* in);
inode* ovl_lower_inode_of(inode* in);
inode* ovl_real_inode_of(inode* in);
inode* ovl_lowerdata_inode_of(inode* in);
inode* ovl_realdata_inode_of(inode* in);
void ovl_upper_path(dentry* d, path* p);
void ovl_lower_path(dentry* d, path* p);
void ovl_lowerdata_path(dentry* d, path* p);
// Fills the path and returns the PATH_ bits that go with it. ovl_dir_file_open keeps PATH_UPPER
// from them, to know later whether the file it opened was the upper one.
u32 ovl_real_path(dentry* d, path* p);
bool ovl_upperdata_present(inode* in);
superblock* ovl_single_fs(superblock* sb);
bool ovl_is_metacopy_only(dentry* d);
bool ovl_dentry_remote(const dentry* d);
bool ovl_dentry_weird(const dentry* d);
bool ovl_whiteout_test(const dentry* d);
bool ovl_redirect_dir(superblock* sb);
bool ovl_dentry_is_opaque(const dentry* d);
bool ovl_dentry_has_upper_alias(const dentry* d);
bool ovl_dentry_is_merge_or_lower(dentry* d);
void ovl_dir_changed(dentry* d, bool impurity);
// Compared when a cache is fetched and when a reader is at position 0, so a reader midway through
// a directory keeps its older snapshot.
u64 ovl_dir_version(inode* in);
void ovl_copy_attrs(inode* real, inode* in);
void ovl_copyflags(inode* real, inode* in);
// Returns 0 on success, and only then is ovl_drop_write due.
[[nodiscard]] int ovl_want_write(dentry* d);
void ovl_drop_write(dentry* d);
dentry* ovl_workdir(dentry* d);
bool ovl_is_inuse(dentry* d);
[[nodiscard]] bool ovl_inuse_trylock(dentry* d);
void ovl_inuse_unlock(dentry* d);
// Takes both locks, so the caller must hold neither: ovl_clean_index_dir releases the index
// directory first. After 0, release the pair with unlock_rename; after an error there is nothing
// to release.
[[nodiscard]] int ovl_lock_workdir_pair(dentry* work, dentry* upperdir);
[[nodiscard]] dentry* ovl_lookup_upper_locked(const char* name, dentry* base, int len);
[[nodiscard]] int ovl_inode_lock(inode* in);
void ovl_inode_unlock(inode* in);
[[nodiscard]] int ovl_nlink_begin(dentry* d);
void ovl_nlink_finish(dentry* d);
bool ovl_need_index(dentry* d);

// Extended attributes (util.cpp, the format of namei.cpp).
[[nodiscard]] ssize_t ovl_getxattr(dentry* d, const char* name, char** value, size_t extra);
bool ovl_dir_xattr_is_y(dentry* d, const char* name);
bool ovl_has_origin_xattr(dentry* d);
[[nodiscard]] int ovl_check_metacopy(dentry* d);
[[nodiscard]] char* ovl_get_redirect_xattr(dentry* d, size_t extra);
[[nodiscard]] int ovl_set_upper_xattr(dentry* d, dentry* upper, const char* name,
                                      const void* value, size_t size, int xerr);
[[nodiscard]] int ovl_mark_impure(dentry* d, dentry* upper);
[[nodiscard]] int ovl_mark_opaque(dentry* d, dentry* upper, int xerr);

// Handles (namei.cpp).
int ovl_fh_support(superblock* sb);
[[nodiscard]] ovl_handle* ovl_make_real_handle(dentry* real, bool is_upper);
[[nodiscard]] int ovl_check_handle(const ovl_handle* fh, int len);
[[nodiscard]] ovl_handle* ovl_get_fh(dentry* d, const char* name);
[[nodiscard]] int ovl_verify_handle(dentry* d, const char* name, const ovl_handle* fh);
[[nodiscard]] int ovl_verify_set_fh(dentry* d, const char* name, dentry* real, bool is_upper,
                                    bool set);
[[nodiscard]] char* ovl_index_name_of_handle(const ovl_handle* fh);
[[nodiscard]] char* ovl_index_name(dentry* origin);
[[nodiscard]] dentry* ovl_decode_real_handle(const ovl_handle* fh, mount_public* mnt,
                                             bool connected);
[[nodiscard]] int ovl_check_origin_handle(ovl_mount_info* ofs, const ovl_handle* fh,
                                          bool connected, dentry* upper, ovl_layer_path** stackp);
[[nodiscard]] int ovl_store_origin(dentry* d, dentry* lower, dentry* upper);

// Lookup (namei.cpp).
dentry* ovl_lookup(inode* dir, dentry* d, unsigned flags);
bool ovl_lower_has_name(dentry* d);
[[nodiscard]] dentry* ovl_lookup_index(ovl_mount_info* ofs, dentry* upper, dentry* origin,
                                       bool verify);
[[nodiscard]] dentry* ovl_index_upper(ovl_mount_info* ofs, dentry* index);
[[nodiscard]] dentry* ovl_get_index_by_handle(ovl_mount_info* ofs, const ovl_handle* fh);
// ovl_clean_index_dir keeps an entry on 0, removes it on -ESTALE, treats -ENOENT as an orphan, and
// stops at any other error.
[[nodiscard]] int ovl_verify_index(ovl_mount_info* ofs, dentry* index);
// Lists the names first, then locks the directory and checks them one by one, so call it with the
// index directory unlocked. The first failure ends the pass and is returned.
[[nodiscard]] int ovl_clean_index_dir(ovl_mount_info* ofs);
// Returns the index to pass next, or -1 when the path just filled in is the lowest; that path must
// still be read before the loop ends.
int ovl_next_layer(int idx, dentry* d, path* p);

// Inodes (inode.cpp).
extern const dentry_operations ovl_dentry_operations;
extern const dentry_operations ovl_reval_dentry_operations;
extern const xattr_handler* const ovl_xattr_handlers[];
extern const export_operations ovl_export_operations;
inode* ovl_inode_alloc(superblock* sb);
void ovl_inode_destroy(inode* in);
void ovl_inode_free(inode* in);
void ovl_inode_init_once(void* p);
[[nodiscard]] inode* ovl_make_inode(superblock* sb, u16 mode, dev_t rdev);
[[nodiscard]] inode* ovl_get_inode(superblock* sb, ovl_inode_request* req);
[[nodiscard]] inode* ovl_find_cached_inode(superblock* sb, dentry* real, bool is_upper);
void ovl_bind_real_inodes(inode* in, dentry* upper, inode* lower, inode* lowerdata);
void ovl_bind_upper(inode* in, dentry* upper);
void ovl_init_new_inode(inode* in, u16 mode, dev_t rdev, u32 ino, int fsid);
int ovl_set_attributes(dentry* d, iattr* attr);
u32 ovl_get_nlink(dentry* lower, dentry* upper, u32 fallback);
u32 ovl_get_indexed_nlink(dentry* lower, dentry* upper, u32 fallback);
[[nodiscard]] int ovl_store_nlink_upper(dentry* d);
[[nodiscard]] int ovl_store_nlink_lower(dentry* d);
[[nodiscard]] int ovl_real_xattr_get(dentry* d, inode* in, const char* name, void* value,
                                     size_t size);
[[nodiscard]] int ovl_upper_xattr_set(dentry* d, inode* in, const char* name, const void* value,
                                      size_t size, int flags);

// Files (file.cpp), directories (dir.cpp, readdir.cpp).
extern const file_operations ovl_file_operations;
// In a merged directory a position is an ordinal in the cached list, hidden entries included. With
// ".", "..", a hidden "a" and then "b", "b" is at 3 for both iteration and seek.
extern const file_operations ovl_dir_operations;
extern const inode_operations ovl_dir_inode_operations;
[[nodiscard]] dentry* ovl_temp_name(dentry* workdir);
[[nodiscard]] dentry* ovl_make_real(inode* dir, dentry* newd, ovl_create_attrs* attr);
[[nodiscard]] dentry* ovl_make_temp(dentry* workdir, ovl_create_attrs* attr);
// Callers in readdir.cpp hold the lock of the real directory `dir`.
int ovl_remove_real(inode* dir, dentry* d);
[[nodiscard]] int ovl_whiteout_entry(dentry* workdir, inode* dir, dentry* d);
[[nodiscard]] int ovl_make_real_dir(inode* dir, dentry** newd, u16 mode);

struct ovl_merged_entry;
// On 0 the list holds just the upper whiteouts, ready for ovl_remove_whiteouts; dots and lower
// whiteouts are already freed. On an error it may still hold other entries, so the caller frees it
// either way.
[[nodiscard]] int ovl_dir_check_empty(dentry* d, list_head* list);
// Takes the upper directory's lock itself. A failed lookup is logged and skipped, and the list
// stays with the caller.
void ovl_remove_whiteouts(dentry* upper, list_head* list);
// Leaves the head empty and reusable. The tree nodes live inside the entries, so a tree built over
// them must not be used afterwards.
void ovl_merged_list_free(list_head* list);
void ovl_merged_cache_free(inode* in);
// Returns 1, 0 or a negative error. Dots are ignored, so the directory needs some other entry: an
// empty one gives 0.
[[nodiscard]] int ovl_probe_d_type(const path* p);
// Called and left with `dir` locked, but the lock is dropped while a non-empty directory is read,
// so `dir` may change meanwhile. Starting at level 0, children run at level 1 and theirs at level
// 2, where even a directory goes straight to ovl_remove_real.
void ovl_clean_work_entry(inode* dir, mount_public* mnt, dentry* d, int level);

// Copy-up (copy_up.cpp).
[[nodiscard]] int ovl_copy_up_dentry(dentry* d);
[[nodiscard]] int ovl_copy_up_data_too(dentry* d);
[[nodiscard]] int ovl_copy_up_for_flags(dentry* d, int flags);
[[nodiscard]] int ovl_copy_up_on_open(dentry* d, int flags);
bool ovl_is_copied_up(dentry* d, int flags);
[[nodiscard]] int ovl_copy_all_xattrs(dentry* from, dentry* to);
[[nodiscard]] int ovl_set_times(dentry* upper, kstat* stat);
// Failure comes back as an error pointer, not null; a file obtained here is released with fput.
[[nodiscard]] filp* ovl_open_real_path(const path* p, int flags);

// Warnings that user actions can trigger repeatedly are rate-limited.
#define ovl_warn_rl(fmt, ...)                                                               \
    do {                                                                                     \
        if (::varnu::__printk_ratelimit(__func__))                                           \
            pr_warn("overlayfs: " fmt __VA_OPT__(, ) __VA_ARGS__);                          \
    } while (0)

}  // namespace varnu
