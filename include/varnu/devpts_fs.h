// devpts: the file system of pseudo-terminal slave nodes (fs/devpts/inode.cpp).
//
// Every mount is its own instance with its own terminal numbers and its own "ptmx" node. The
// pseudo-terminal driver finds an instance from an opened ptmx file, takes a number from it,
// creates the slave node "N" when a master is opened and removes it when the pair goes away.
// devpts_lock serialises those steps against each other and against node lookups.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/idr.h>
#include <varnu/mutex.h>
#include <varnu/super.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct dentry;
struct filp;
struct fs_type;
struct path;
struct superblock;
struct mount_public;

constexpr u32 DEVPTS_SUPER_MAGIC = 0x1cd1;
constexpr int DEVPTS_NUM_MAX = 1048576;      // numbers 0 .. DEVPTS_NUM_MAX - 1 per instance
constexpr u16 DEVPTS_DEFAULT_MODE = 0600;
constexpr u16 DEVPTS_DEFAULT_PTMX_MODE = 0000;
constexpr unsigned DEVPTS_PTMX_INO = 2;
constexpr unsigned DEVPTS_FIRST_PTY_INO = 3;  // terminal n is inode n + 3
constexpr u32 DEVPTS_PTMX_MAJOR = 5;
constexpr u32 DEVPTS_PTMX_MINOR = 2;
constexpr u32 UNIX98_PTY_SLAVE_MAJOR = 136;

// The mount options of one instance.
struct devpts_options {
    bool set_uid;
    bool set_gid;
    kuid_t uid;
    kgid_t gid;
    u16 mode;       // permission bits of new slave nodes
    u16 ptmxmode;   // permission bits of the "ptmx" node
    bool reserve;   // may use the reserved part of the system-wide limit
    s32 max;        // terminals of this instance: numbers 0 .. max - 1
};

// The superblock's private data.
struct devpts_instance {
    struct ida allocated_ptys;  // terminal numbers (internally locked)
    devpts_options mount_opts;
    superblock* sb;
    dentry* ptmx_dentry;        // none until created
};

// Whether the options come from a mount (reserve decided afresh) or a remount (kept).
enum class devpts_parse_form { mount, remount };

// The system-wide limits ("kernel" → "pty" sysctls) and the count of numbers in use.
extern int devpts_pty_max;
extern int devpts_pty_reserve;
extern atomic_t devpts_pty_count;

// Serialises index allocation, node creation and removal, and node lookups.
extern mutex devpts_lock;

extern fs_type devpts_fs_type;

// Registers the file-system type and the "kernel/pty" sysctl table.
int devpts_init();

// Option text of a mount or remount → options; 0 or -EINVAL (bogus options are logged).
[[nodiscard]] int devpts_parse_options(char* data, devpts_parse_form form, devpts_options* opts);

// For the pseudo-terminal driver:

// path is moved onto the devpts mount at the "pts" entry beside it; 0 or -ENODEV (or the
// sibling walk's error).
[[nodiscard]] int devpts_check_pts_root(path* p);
// The devpts mount of instance reachable from the opened ptmx file (counted), or an error.
[[nodiscard]] mount_public* devpts_find_mount(filp* ptmx_file, devpts_instance* fsi);
// The instance of an opened ptmx file, kept alive until devpts_release_instance; or an error.
[[nodiscard]] devpts_instance* devpts_acquire_instance(filp* ptmx_file);
void devpts_release_instance(devpts_instance* fsi);
// A free terminal number of the instance, or -ENOSPC / -ENOMEM.
[[nodiscard]] int devpts_alloc_pty_index(devpts_instance* fsi);
void devpts_free_pty_index(devpts_instance* fsi, int idx);
// Creates the slave node "idx" holding priv; the dentry (its creation reference is the node's)
// or an error pointer.
[[nodiscard]] dentry* devpts_add_pty_node(devpts_instance* fsi, int idx, void* priv);
// The private pointer of a slave node, or none when the dentry is not on devpts.
void* devpts_pty_node_data(dentry* d);
// Removes a slave node created by devpts_add_pty_node and drops its creation reference.
void devpts_remove_pty_node(dentry* d);

// The instance of a devpts superblock.
inline devpts_instance* devpts_sb_instance(superblock* sb)
{
    return static_cast<devpts_instance*>(sb->s_fs_info);
}

}  // namespace varnu
