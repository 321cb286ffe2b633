// The file-system context: what a mount, submount or reconfiguration collects (type, source,
// superblock flags, the file system's own parameters) before the superblock is found, created
// or reconfigured (fs/fs_context.cpp), and the configuration descriptors through which user
// space drives the same steps one call at a time (fs/mount_config.cpp).
//
// A context is used by one caller at a time; a configuration descriptor serialises the calls
// on its context with uapi_mutex. The log is not locked otherwise.
#pragma once

#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/refcount.h>
#include <varnu/types.h>

namespace varnu {

struct cred;
struct dentry;
struct filename;
struct file_operations;
struct filp;
struct fs_context;
struct fs_type;
struct module;
struct mount_log;
struct mount_param;
struct net_namespace;
struct user_namespace;

// Why the context was made.
enum fs_context_purpose : u8 {
    FS_CONTEXT_FOR_MOUNT = 0,
    FS_CONTEXT_FOR_SUBMOUNT = 1,
    FS_CONTEXT_FOR_RECONFIGURE = 2,
};

// Where the configuration calls of a descriptor stand; the phase decides which call may come.
enum fs_context_phase : u8 {
    FS_CONTEXT_CREATE_PARAMS = 0,    // accepting parameters for creation
    FS_CONTEXT_CREATING = 1,
    FS_CONTEXT_AWAITING_MOUNT = 2,   // the superblock exists; a mount may be made of it
    FS_CONTEXT_AWAITING_RECONF = 3,  // mounted or reconfigured; a refresh makes it phase 4
    FS_CONTEXT_RECONF_PARAMS = 4,    // accepting parameters for reconfiguration
    FS_CONTEXT_RECONFIGURING = 5,
    FS_CONTEXT_FAILED = 6,           // only read and release are left
};

// The operations of a file system's contexts. release frees the private part; build_tree
// finds or creates the superblock and sets root; apply_reconfigure changes a live one.
struct fs_context_ops {
    void (*release)(fs_context* fc);
    int (*duplicate)(fs_context* fc, fs_context* src_fc);
    // -PARAM_NOT_MINE: not its key (never leaves vfs_parse_fs_param)
    int (*parse_one)(fs_context* fc, mount_param* param);
    int (*parse_blob)(fs_context* fc, void* data);
    int (*build_tree)(fs_context* fc);
    int (*apply_reconfigure)(fs_context* fc);
};

struct fs_context {
    const fs_context_ops* ops;
    mutex uapi_mutex;            // "&fc->uapi_mutex": serialises the configuration calls
    varnu::fs_type* fs_type;     // with a module reference
    void* fs_private;            // the file system's configuration
    void* search_key;            // for the file system's superblock search
    dentry* root;                // once the tree exists (with an active superblock reference)
    user_namespace* user_ns;     // will own the superblock (referenced)
    net_namespace* net_ns;                 // the caller's (referenced)
    const varnu::cred* cred;     // the caller's (referenced)
    mount_log* log;              // shared by duplicates through its usage count
    const char* source;          // owned, or null
    void* security;
    void* s_fs_info;             // moved into the new superblock's s_fs_info by sget_fc
    u32 sb_flags;                // requested SB_* flags
    u32 sb_flags_mask;           // which SB_* flags the request changes
    u32 s_iflags;                // added to the new superblock's s_iflags
    u32 security_flags;
    u8 purpose;                  // fs_context_purpose
    u8 phase;                    // fs_context_phase
    bool needs_release : 1;      // the private part goes through ops->release
    bool global : 1;             // the superblock is made in the initial user namespace

    fs_context() = default;
    NONCOPYABLE(fs_context);
};

// The kind of value a parameter carries.
enum mount_param_type : u8 {
    MPARAM_UNDEFINED = 0,
    MPARAM_FLAG = 1,            // no value
    MPARAM_STRING = 2,          // string, size = its length
    MPARAM_BLOB = 3,            // bytes, size = their count
    MPARAM_FILENAME = 4,        // name, relative to dirfd
    MPARAM_FILENAME_EMPTY = 5,  // the same, and the name may be empty
    MPARAM_FILE = 6,            // an open file, dirfd = its descriptor
};

// One parameter on its way to the context.
struct mount_param {
    const char* key;
    u8 type;                    // mount_param_type
    union {
        char* string;           // taken over (set to null) when the context keeps it
        void* blob;
        filename* name;
        filp* file;
    };
    u32 size;                   // string length or blob size
    s32 dirfd;                  // for file names (and the descriptor of an open file)
};

// The messages of a context for user space to read: 8 slots, slot = counter & 7; full when
// head - tail (mod 256) is 8, and a full log drops its oldest message. Texts of the owner
// module's image or of the kernel's read-only data are kept in place; need_free marks the
// slots whose copy is freed with the message.
constexpr unsigned MOUNT_LOG_SLOTS = 8;
struct mount_log {
    refcount_t usage;
    u8 head;
    u8 tail;
    u8 need_free;               // bit n: slot n holds a copy to free
    module* owner;
    const char* buffer[MOUNT_LOG_SLOTS];

    mount_log() = default;
    NONCOPYABLE(mount_log);
};

// The private record of the adapter for file systems without contexts of their own: the
// options rebuilt as one comma-separated text for the classic mount operation.
enum legacy_param_style : u8 {
    LEGACY_PARAMS_UNSET = 0,
    LEGACY_PARAMS_BLOB = 1,        // the whole option text as given (not copied)
    LEGACY_PARAMS_INDIVIDUAL = 2,  // built from single parameters in a 4096-byte buffer
};
constexpr u32 LEGACY_OPTIONS_SIZE = 4096;
struct legacy_mount_ctx {
    char* options;
    u32 options_len;
    u8 style;                   // legacy_param_style
};

// Constructors and release.
[[nodiscard]] fs_context* fs_context_for_mount(fs_type* type, u32 sb_flags);
[[nodiscard]] fs_context* fs_context_for_reconfigure(dentry* d, u32 sb_flags,
                                                     u32 sb_flags_mask);
[[nodiscard]] fs_context* fs_context_for_submount(fs_type* type, dentry* reference);
[[nodiscard]] fs_context* alloc_mount_context(fs_type* type, dentry* reference, u32 sb_flags,
                                              u32 sb_flags_mask, fs_context_purpose purpose);
[[nodiscard]] fs_context* vfs_dup_fs_context(fs_context* src);
void put_fs_context(fs_context* fc);
// Drops the root and deactivates its superblock, whose umount lock the caller holds.
void drop_locked_context_root(fs_context* fc);

// Parameters.
[[nodiscard]] int vfs_parse_fs_param(fs_context* fc, mount_param* param);
[[nodiscard]] int vfs_parse_fs_string(fs_context* fc, const char* key, const char* value,
                                      size_t len);
[[nodiscard]] int generic_parse_monolithic(fs_context* fc, void* data);
[[nodiscard]] int parse_mount_data_blob(fs_context* fc, void* data);

// After a mount or reconfiguration: the context drops its private part and waits for a
// reconfiguration (phase 3). refresh_mount_context readies such a context for parameters.
void clean_mount_context(fs_context* fc);
[[nodiscard]] int refresh_mount_context(fs_context* fc);
// Whether the context runs on the adapter for file systems without contexts.
[[nodiscard]] bool fs_context_is_legacy(const fs_context* fc);

// Logs a message to the context's log ("e " error, "w " warning, "i " information) or, with
// no log (or no context), to the kernel log.
void logfc(fs_context* fc, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void put_mount_log(mount_log* log);

// Configuration descriptors and the mount calls built on them (system calls 428 to 433).
// The configuration descriptor file's operations; its private data is the context.
extern const file_operations config_descriptor_fops;
long sys_mount_tree_open(int dfd, const char __user* path, unsigned flags);          // 428
long sys_mount_tree_move(int from_dfd, const char __user* from_path, int to_dfd,
                         const char __user* to_path, unsigned flags);               // 429
long sys_mount_config_open(const char __user* type_name, unsigned flags);           // 430
long sys_mount_config_set(int fd, unsigned cmd, const char __user* key,
                          const void __user* value, int aux);                       // 431
long sys_mount_config_make(int fd, unsigned flags, unsigned attr_flags);            // 432
long sys_mount_config_remount(int dfd, const char __user* path, unsigned flags);    // 433

}  // namespace varnu
