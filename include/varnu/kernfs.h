// kernfs: an in-memory tree of named nodes that the kernel publishes as a file system. sysfs is
// built on it. A hierarchy (`kernfs_root`) owns a tree of directories, files and links; each
// node has a plain reference count (memory) and an active count (owner code may run). Removal
// deactivates a subtree, waits until no owner operation runs on any of its nodes, revokes the
// open files and unlinks the nodes.
//
// Locks: `kernfs_mutex` (one for all hierarchies) guards the child trees, hashes, activation,
// removal and the superblock lists. Readers of a node's name and parent outside it take the
// rename lock (interrupts off). Owner operations run between kernfs_enter_active and
// kernfs_leave_active and must never wait for the removal of their own node: they break the
// protection with kernfs_drop_active_ref or remove themselves with kernfs_remove_from_own_op.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/err.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/rbtree.h>
#include <varnu/time64.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>
#include <varnu/wait.h>
#include <varnu/xattr.h>

namespace varnu {

struct dentry;
struct filp;
struct fs_context;
struct iattr;
struct inode;
struct kernfs_iattrs;
struct kernfs_node;
struct kernfs_open_file;
struct kernfs_open_node;
struct kernfs_ops;
struct kernfs_root;
struct poll_table;
struct seq_file;
struct superblock;
struct vm_area_struct;
struct vm_operations;

using umode_t = unsigned short;

// Node flags (`kernfs_node::flags`).
enum kernfs_node_type : u16 { KERNFS_DIR = 0x1, KERNFS_FILE = 0x2, KERNFS_LINK = 0x4 };
constexpr u16 KERNFS_TYPE_MASK = 0x000F;
constexpr u16 KERNFS_ACTIVATED = 0x0010;
constexpr u16 KERNFS_NS = 0x0020;            // namespace-enabled directory
constexpr u16 KERNFS_HAS_SEQ_SHOW = 0x0040;
constexpr u16 KERNFS_HAS_MMAP = 0x0080;
constexpr u16 KERNFS_SUICIDAL = 0x0400;      // self-removal claimed
constexpr u16 KERNFS_SUICIDED = 0x0800;      // self-removal done
constexpr u16 KERNFS_EMPTY_DIR = 0x1000;     // permanently empty: nothing may be added
constexpr u16 KERNFS_HAS_RELEASE = 0x2000;

// Hierarchy flags (`kernfs_root::flags`).
constexpr u32 KERNFS_ROOT_CREATE_DEACTIVATED = 0x1;     // the owner activates new nodes itself
constexpr u32 KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x2;  // open checks mode against operations
constexpr u32 KERNFS_ROOT_SUPPORT_EXPORTOP = 0x4;       // file handles

// Active count of a node that is not active (plus the users still inside its operations).
constexpr int KN_DEACTIVATED_BIAS = -2147483647;

// Positions of a directory listing: "." and "..", and the end. Name hashes avoid all three.
constexpr s64 KERNFS_POS_DOT = 0;
constexpr s64 KERNFS_POS_DOTDOT = 1;
constexpr s64 KERNFS_POS_END = 0x7FFFFFFF;

struct kernfs_elem_dir {
    u32 subdirs;          // child directories (the inode's link count is this + 2)
    rb_root children;     // ordered by (hash, tag, name); under kernfs_mutex
    kernfs_root* root;    // the owning hierarchy
};

struct kernfs_elem_attr {
    const kernfs_ops* ops;
    kernfs_open_node* open;   // under the open-state lock
    // The inode size, on a word boundary: a 64-bit field's own alignment would pad the node by
    // 8 bytes (88 instead of 80), and sysfs holds thousands of nodes. It is read and written
    // whole under the hierarchy's locks, never as one atomic access.
    s64 size [[gnu::packed, gnu::aligned(4)]];
    kernfs_node* notify_next; // change-notification list; none while not queued
};

struct kernfs_elem_symlink {
    kernfs_node* target_kn;   // held with a plain reference
};

struct kernfs_node {
    atomic_t count;           // plain references; freed at 0
    atomic_t active;          // active users, offset by KN_DEACTIVATED_BIAS while not active
    kernfs_node* parent;      // with a plain reference; none for a root node (rename lock)
    const char* name;         // constant-string duplicate (rename lock)
    rb_node rb;               // link in the parent's child tree
    const void* ns;           // namespace tag, only under a namespace-enabled directory
    u32 hash;                 // of name and tag, set when linked
    union {
        kernfs_elem_dir dir;
        kernfs_elem_symlink symlink;
        kernfs_elem_attr attr;
    };
    void* priv;               // the owner's (sysfs: a directory's kobject, a file's attribute)
    u32 ino;                  // unique in the hierarchy; every inode of the node has it
    kernfs_node* ino_next;    // next node of its number bucket (number lock)
    u32 generation;
    u16 flags;
    umode_t mode;
    kernfs_iattrs* iattr;     // allocated on first need

    NONCOPYABLE(kernfs_node);
};
IMAGE_LAYOUT_ASSERT(sizeof(kernfs_node) == 80);

// A node's 64-bit id: its generation above its inode number, unique over the node's life and
// beyond it, as a reused inode number gets a new generation.
inline u64 kernfs_node_id(const kernfs_node* kn) { return u64(kn->generation) << 32 | kn->ino; }

// The owner's answers to user directory changes; each 0 or a negative error.
struct kernfs_hierarchy_ops {
    int (*show_options)(seq_file* sf, kernfs_root* root);
    int (*mkdir)(kernfs_node* parent, const char* name, umode_t mode);
    int (*rmdir)(kernfs_node* kn);
    int (*rename)(kernfs_node* kn, kernfs_node* new_parent, const char* new_name);
    int (*show_path)(seq_file* sf, kernfs_node* kn, kernfs_root* root);
};

// The buckets of a hierarchy's number table: one page of them. sysfs holds some 7,000 nodes.
constexpr u32 KERNFS_INO_BUCKETS = 1024;

struct kernfs_root {
    kernfs_node* kn;                     // the top directory
    u32 flags;                           // KERNFS_ROOT_*
    // Node numbers → nodes (number lock): a hash table chained through the nodes, with the
    // numbers above ino_top never handed out, so that a number is found free without a look-up
    // until the numbers wrap.
    kernfs_node** ino_hash;              // KERNFS_INO_BUCKETS buckets, by number
    u32 ino_top;                         // the highest number handed out
    u32 ino_next;                        // where the next search starts
    u32 last_id_lowbits;                 // the number allocated last (or the failed attempt)
    u32 id_highbits;                     // the next generation; 1 at creation
    const kernfs_hierarchy_ops* syscall_ops;
    list_head supers;                    // kernfs_sb_info of mounted instances (kernfs_mutex)
    wait_queue_head deactivate_waitq;    // removal waits here for active users to leave

    NONCOPYABLE(kernfs_root);
};

// Owner operations of a file; any slot may be empty.
struct kernfs_ops {
    int (*open)(kernfs_open_file* of);
    void (*release)(kernfs_open_file* of);
    int (*seq_show)(seq_file* sf, void* v);
    void* (*seq_start)(seq_file* sf, s64* ppos);
    void* (*seq_next)(seq_file* sf, void* v, s64* ppos);
    void (*seq_stop)(seq_file* sf, void* v);
    ssize_t (*read)(kernfs_open_file* of, char* buf, size_t bytes, s64 off);
    size_t atomic_write_len;             // not 0: a write is at most this long, in one piece
    bool prealloc;                       // the I/O buffer is allocated once at open
    ssize_t (*write)(kernfs_open_file* of, char* buf, size_t bytes, s64 off);  // buf[bytes] == 0
    unsigned (*poll)(kernfs_open_file* of, poll_table* pt);
    int (*mmap)(kernfs_open_file* of, vm_area_struct* vma);
};

// The open state of a node with open files.
struct kernfs_open_node {
    atomic_t refcnt;          // open files attached plus temporary holders
    atomic_t event;           // raised by kernfs_notify; 1 at creation
    wait_queue_head poll;
    list_head files;          // kernfs_open_file::list

    NONCOPYABLE(kernfs_open_node);
};

// One open file of a node; the private data of the file's record file.
struct kernfs_open_file {
    kernfs_node* kn;
    filp* file;
    struct seq_file* seq_file;
    void* priv;               // the owner's
    struct mutex mutex;       // serialises the owner operations of this open file
    struct mutex prealloc_mutex;
    int event;                // the open state's counter at the last read or show
    list_head list;           // in kernfs_open_node::files
    char* prealloc_buf;
    size_t atomic_write_len;
    bool mmapped : 1;
    bool released : 1;        // the owner's release has run
    const vm_operations* vm_ops;  // the owner's, wrapped by kernfs

    NONCOPYABLE(kernfs_open_file);
};

// Owner, group, times and extended attributes of a node.
struct kernfs_iattrs {
    kuid_t ia_uid;
    kgid_t ia_gid;
    timespec64 ia_atime;
    timespec64 ia_mtime;
    timespec64 ia_ctime;
    simple_xattrs xattrs;

    NONCOPYABLE(kernfs_iattrs);
};

// The private area of a mount context of a kernfs-based file system, filled by the owner
// before it calls kernfs_mount_get_tree.
struct kernfs_mount_ctx {
    kernfs_root* root;
    const void* ns_tag;
    u32 magic;
    bool new_sb_created;      // set when the call made a new superblock
};

inline kernfs_node_type kernfs_type(const kernfs_node* kn)
{
    return static_cast<kernfs_node_type>(kn->flags & KERNFS_TYPE_MASK);
}
inline bool kernfs_ns_enabled(const kernfs_node* kn) { return kn->flags & KERNFS_NS; }
// Children of a namespace-enabled directory must carry a tag; set before any child is added.
inline void kernfs_enable_ns(kernfs_node* kn) { kn->flags |= KERNFS_NS; }
inline bool kernfs_active(const kernfs_node* kn) { return atomic_read(&kn->active) >= 0; }

// The owner's data given to create_kernfs_root lives in the root node's priv.

// Start-up: the node and attribute caches. Failure stops the system.
void kernfs_init();

// Hierarchies and nodes.
[[nodiscard]] kernfs_root* create_kernfs_root(const kernfs_hierarchy_ops* ops, u32 flags,
                                              void* priv);
void kernfs_destroy_hierarchy(kernfs_root* root);
kernfs_root* kernfs_root_of(kernfs_node* kn);
[[nodiscard]] kernfs_node* kernfs_add_dir_ns(kernfs_node* parent, const char* name, umode_t mode,
                                             kuid_t uid, kgid_t gid, void* priv, const void* ns);
[[nodiscard]] kernfs_node* kernfs_add_empty_dir(kernfs_node* parent, const char* name);
[[nodiscard]] kernfs_node* kernfs_add_file_ns(kernfs_node* parent, const char* name, umode_t mode,
                                              kuid_t uid, kgid_t gid, s64 size,
                                              const kernfs_ops* ops, void* priv, const void* ns);
[[nodiscard]] kernfs_node* kernfs_add_link(kernfs_node* parent, const char* name,
                                           kernfs_node* target);
void kernfs_activate_subtree(kernfs_node* kn);
void kernfs_remove_subtree(kernfs_node* kn);
int kernfs_remove_child_ns(kernfs_node* parent, const char* name, const void* ns);
bool kernfs_remove_from_own_op(kernfs_node* kn);
void kernfs_drop_active_ref(kernfs_node* kn);
void kernfs_restore_active_ref(kernfs_node* kn);
[[nodiscard]] int kernfs_move_node(kernfs_node* kn, kernfs_node* new_parent, const char* new_name,
                                   const void* new_ns);

// Lookups; each result carries a plain reference.
kernfs_node* kernfs_find_and_get_ns(kernfs_node* parent, const char* name, const void* ns);
kernfs_node* kernfs_walk_path_get(kernfs_node* parent, const char* path, const void* ns);
kernfs_node* kernfs_get_node_by_ino(kernfs_root* root, u32 ino);
kernfs_node* kernfs_get_parent_ref(kernfs_node* kn);

// References.
kernfs_node* kernfs_get(kernfs_node* kn);
void kernfs_put(kernfs_node* kn);
kernfs_node* kernfs_enter_active(kernfs_node* kn);
void kernfs_leave_active(kernfs_node* kn);

// Names and paths.
int kernfs_copy_name(kernfs_node* kn, char* buf, size_t buflen);
int kernfs_path_from_node(kernfs_node* to, kernfs_node* from, char* buf, size_t buflen);
void print_kernfs_path_cont(kernfs_node* kn);

// Change notification of a file node; does not sleep.
void kernfs_notify(kernfs_node* kn);
unsigned kernfs_default_poll(kernfs_open_file* of, poll_table* pt);

// Mounts, inodes and dentries.
[[nodiscard]] int kernfs_mount_get_tree(fs_context* fc);
void kernfs_free_mount_ctx(fs_context* fc);
void kernfs_kill_super(superblock* sb);
const void* kernfs_sb_ns(superblock* sb);
kernfs_root* kernfs_root_of_super(superblock* sb);
kernfs_node* kernfs_node_of_dentry(dentry* d);
[[nodiscard]] dentry* kernfs_dentry_of_node(kernfs_node* kn, superblock* sb);
[[nodiscard]] int kernfs_set_node_attr(kernfs_node* kn, const iattr* attr);
inode* kernfs_inode_of_node(superblock* sb, kernfs_node* kn);

// Tag-less forms.
[[nodiscard]] inline kernfs_node* kernfs_add_dir(kernfs_node* parent, const char* name,
                                                 umode_t mode, void* priv)
{
    return kernfs_add_dir_ns(parent, name, mode, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, priv, nullptr);
}
inline kernfs_node* kernfs_find_and_get(kernfs_node* parent, const char* name)
{
    return kernfs_find_and_get_ns(parent, name, nullptr);
}
inline int kernfs_remove_child(kernfs_node* parent, const char* name)
{
    return kernfs_remove_child_ns(parent, name, nullptr);
}

}  // namespace varnu
