// The file-system context: what a mount, submount or reconfiguration collects (type, source,
// superblock flags, the file system's own parameters) before the superblock is found, created
// or reconfigured. The parameter parsing and the configuration calls come with the mount code.
#pragma once

#include <varnu/compiler.h>
#include <varnu/mutex.h>
#include <varnu/types.h>

namespace varnu {

struct cred;
struct dentry;
struct fs_context;
struct fs_type;
struct mount_log;
struct mount_param;
struct net;
struct user_namespace;

// Why the context was made.
enum fs_context_purpose : u8 {
    FS_CONTEXT_FOR_MOUNT = 0,
    FS_CONTEXT_FOR_SUBMOUNT = 1,
    FS_CONTEXT_FOR_RECONFIGURE = 2,
};

// The operations of a file system's contexts. release frees the private part; build_tree
// finds or creates the superblock and sets root; apply_reconfigure changes a live one.
struct fs_context_ops {
    void (*release)(fs_context* fc);
    int (*duplicate)(fs_context* fc, fs_context* src_fc);
    int (*parse_one)(fs_context* fc, mount_param* param);  // PARAM_NOT_MINE: not its key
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
    net* net_ns;                 // the caller's (referenced)
    const varnu::cred* cred;     // the caller's (referenced)
    mount_log* log;
    const char* source;          // owned, or null
    void* security;
    void* s_fs_info;             // moved into the new superblock's s_fs_info by sget_fc
    u32 sb_flags;                // requested SB_* flags
    u32 sb_flags_mask;           // which SB_* flags the request changes
    u32 s_iflags;                // added to the new superblock's s_iflags
    u32 security_flags;
    u8 purpose;                  // fs_context_purpose
    u8 phase;
    bool needs_release : 1;      // the private part goes through ops->release
    bool global : 1;             // the superblock is made in the initial user namespace

    fs_context() = default;
    NONCOPYABLE(fs_context);
};

[[nodiscard]] fs_context* fs_context_for_mount(fs_type* type, u32 sb_flags);
[[nodiscard]] fs_context* fs_context_for_reconfigure(dentry* d, u32 sb_flags,
                                                     u32 sb_flags_mask);
[[nodiscard]] fs_context* fs_context_for_submount(fs_type* type, dentry* reference);
void put_fs_context(fs_context* fc);
[[nodiscard]] int parse_mount_data_blob(fs_context* fc, void* data);
[[nodiscard]] int vfs_parse_fs_string(fs_context* fc, const char* key, const char* value,
                                      size_t len);
// Logs a message to the context's log ("e " error, "w " warning, "i " information) or, with
// no log, to the kernel log.
void logfc(fs_context* fc, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace varnu
