// The proc file system's own records and the calls its parts make on each other: the entry
// tree (generic.cpp), inodes and the use-counted wrapper (inode.cpp), the root and the mount
// (root.cpp), and the hooks the process directories (base.cpp), /proc/sys (proc_sysctl.cpp),
// /proc/net and the tty directories provide.
//
// Locks: proc_tree_lock guards every entry's children tree, parent link and link count. The
// system is single-processor and the lock only disables preemption, so nothing under it may
// sleep: lookup and listing take a reference and drop the lock before building inodes or
// emitting names. An entry's unload_lock guards its openers list.
#pragma once

#include <varnu/atomic.h>
#include <varnu/completion.h>
#include <varnu/compiler.h>
#include <varnu/inode.h>
#include <varnu/list.h>
#include <varnu/proc_fs.h>
#include <varnu/rbtree.h>
#include <varnu/refcount.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct dentry;
struct dentry_operations;
struct dir_context;
struct file_operations;
struct filp;
struct fs_type;
struct inode_operations;
struct ns_file_operations;
struct path;
struct pid;
struct pid_namespace;
struct seq_file;
struct seq_operations;
struct superblock;
struct super_operations;
struct delayed_release;
struct iattr;
struct kstat;
struct sysctl_header;
struct sysctl_table;
struct task_struct;

// Added to the use count when removal starts: the count turns negative and stays so.
constexpr int PDE_USE_BIAS = int(0x80000000u);
// Inode numbers of entries (and of "self"/"thread-self") come from this range.
constexpr u32 PROC_DYNAMIC_INO_BASE = 0xF0000000u;
constexpr u32 PROC_ROOT_INO = 1;
constexpr u32 PROC_SUPER_MAGIC = 0x9fa0;
// Names of this length and more (with the NUL) get their own allocation.
constexpr unsigned PROC_INLINE_NAME_LEN = 24;

// One name in the tree ("proc_dir_entry" cache, allocated zeroed).
struct proc_dir_entry {
    atomic_t in_use;                      // calls running through the wrapper; < 0 once removal started
    refcount_t refcnt;                    // the tree's, each inode's, each lookup/listing step's
    list_head pde_openers;                // pde_opener records, under pde_unload_lock
    spinlock pde_unload_lock;
    completion* pde_unload_completion;    // set by removal while it waits for running calls
    const inode_operations* proc_iops;    // null: a permanently empty directory
    const file_operations* proc_fops;     // the owner's (regular files: behind the wrapper)
    const dentry_operations* proc_dops;
    union {
        const seq_operations* seq_ops;    // iterator file
        proc_show_fn single_show;         // single-show file
    };
    proc_write_fn write;                  // for proc_entry_simple_write
    proc_state_release_fn state_release;  // iterator file: run on the private block at the close
    void* data;                           // owner's; a link's target (owned by the entry)
    u32 state_size;                       // private block of each iterator open; 0 none
    u32 low_ino;
    u32 nlink;                            // shown when non-zero
    kuid_t uid;
    kgid_t gid;
    s64 size;                             // shown when non-zero
    proc_dir_entry* parent;               // the root points to itself
    rb_root subdir;                       // children, in proc_entry_compare order
    rb_node subdir_node;                  // this entry in the parent's subdir
    char* name;                           // inline_name or a separate allocation
    u16 mode;
    u8 namelen;                           // 1..255
    char inline_name[PROC_INLINE_NAME_LEN];

    proc_dir_entry() = default;
    NONCOPYABLE(proc_dir_entry);
};

// One open of a regular file whose owner has a release operation ("pde_opener" cache).
struct pde_opener {
    filp* file;
    list_head lh;            // in the entry's pde_openers
    bool closing;            // the owner's release is running (close or removal)
    completion* c;           // signalled when that release ends, for the side that waits
};

// The process-file operation slot of a proc inode: a link resolver or a show function.
union proc_op {
    int (*proc_get_link)(dentry* d, path* out);
    int (*proc_show)(seq_file* m, pid_namespace* ns, pid* pid, task_struct* task);
};

// The inode record of every proc inode ("proc_inode_cache").
struct proc_inode {
    struct pid* pid;                      // counted; process-directory inodes
    u32 fd;                               // /proc/PID/fd entries
    union proc_op op;
    proc_dir_entry* pde;                  // counted; the entry the inode was built from
    sysctl_header* sysctl;                // counted in the header's inode count
    sysctl_table* sysctl_entry;
    hlist_link sibling_inodes;            // in the sysctl header's inode list (sysctl code only)
    const ns_file_operations* ns_ops;     // /proc/PID/ns links
    inode vfs_inode;

    proc_inode() = default;
    NONCOPYABLE(proc_inode);
};

inline proc_inode* PROC_I(const inode* inode)
{
    return container_of(const_cast<varnu::inode*>(inode), &proc_inode::vfs_inode);
}
inline proc_dir_entry* PDE(const inode* inode) { return PROC_I(inode)->pde; }

// The pid namespace a proc superblock shows.
inline pid_namespace* proc_pid_ns(const superblock* sb);

// Mount options: the mount context's private data.
constexpr u32 PROC_OPT_GID = 1u << 0;
constexpr u32 PROC_OPT_HIDEPID = 1u << 1;
struct proc_mount_options {
    pid_namespace* pid_ns;   // counted
    u32 mask;                // PROC_OPT_*
    s32 hidepid;
    u32 gid;
};

// ---- the entry tree (generic.cpp) ----
struct kmem_cache;
extern proc_dir_entry proc_root_entry;
extern kmem_cache* proc_dir_entry_cache;
extern spinlock proc_tree_lock;

extern const file_operations proc_dir_file_ops;
extern const inode_operations proc_dir_inode_ops;
extern const inode_operations proc_file_inode_ops;
extern const inode_operations proc_link_inode_ops;
extern const dentry_operations proc_entry_dentry_ops;
extern const dentry_operations proc_relookup_dentry_ops;
extern const file_operations proc_iter_file_ops;
extern const file_operations proc_show_file_ops;

[[nodiscard]] u32 alloc_proc_inode_number();     // 0 on failure
void free_proc_inode_number(u32 ino);

// Resolves every component before the last "/" from `*parent` (the root when null); the
// directory goes to *parent and the last component to *residual. 0 or -ENOENT.
[[nodiscard]] int proc_resolve_parent(const char* name, proc_dir_entry** parent,
                                      const char** residual);
// Under proc_tree_lock.
proc_dir_entry* proc_child_find(proc_dir_entry* dir, const char* name, unsigned len);
// A detached entry (reference count 1) or null; its parent is resolved from *parent.
proc_dir_entry* alloc_proc_entry(proc_dir_entry** parent, const char* name, u16 mode, u32 nlink);
// Attaches (or frees on failure) and returns the entry, or null.
proc_dir_entry* proc_entry_attach(proc_dir_entry* dir, proc_dir_entry* dp);
proc_dir_entry* proc_create_file_entry(const char* name, u16 mode, proc_dir_entry** parent,
                                       void* data);
inline proc_dir_entry* proc_entry_get(proc_dir_entry* de)
{
    refcount_inc(&de->refcnt);
    return de;
}
void proc_entry_put(proc_dir_entry* de);
// The decimal value of a name of digits only (no leading zero, fits 32 bits), else 0xFFFFFFFF.
[[nodiscard]] u32 proc_name_to_number(const char* name, unsigned len);

dentry* proc_dir_lookup(inode* dir, dentry* d, unsigned flags);
// Lists ".", ".." and the children of `de`: 1 when everything was emitted, 0 when the reader
// stopped it.
int proc_dir_iterate_entry(filp* file, dir_context* ctx, proc_dir_entry* de);
int proc_dir_iterate(filp* file, dir_context* ctx);
int proc_entry_getattr(const path* p, kstat* stat, u32 request_mask, unsigned query_flags);
int proc_entry_setattr(dentry* d, iattr* attr);
ssize_t proc_entry_simple_write(filp* file, const char __user* buf, size_t size, s64* pos);

inline bool pde_is_permanent_empty(const proc_dir_entry* de)
{
    return S_ISDIR(de->mode) && !de->proc_iops;
}

// ---- inodes and the use-counted wrapper (inode.cpp) ----
extern const file_operations proc_wrapped_file_ops;
extern const super_operations proc_super_ops;

// Builds an inode of `de`, whose reference the caller hands over; null on failure (the
// reference is then dropped).
inode* proc_get_inode(superblock* sb, proc_dir_entry* de);
[[nodiscard]] bool proc_entry_enter(proc_dir_entry* de);
void proc_entry_leave(proc_dir_entry* de);
// Waits for running calls and runs the release of every open file; the entry then refuses
// every call.
void proc_entry_run_down(proc_dir_entry* de);
const char* proc_link_get(dentry* d, inode* inode, delayed_release* done);
void proc_caches_init();

// ---- the root and the mount (root.cpp) ----
extern fs_type proc_filesystem_type;
extern u32 proc_self_inum;          // the inode number of every "self" link
extern u32 proc_thread_self_inum;   // and of every "thread-self" link
[[nodiscard]] int proc_mount_for_pid_ns(pid_namespace* ns);
void proc_tree_init();

// ---- provided by the process directories (base.cpp) ----
// The root's lookup of a process number: null (done), another dentry, or an encoded error
// (-ENOENT for names that are not a visible process).
dentry* proc_root_process_lookup(dentry* d, unsigned flags);
// The root's listing from position 256 on ("self", "thread-self", the processes).
int proc_root_process_readdir(filp* file, dir_context* ctx);
// Start-up: the link counts of process and thread directories from their entry tables.
void proc_pid_link_counts_init();

// ---- provided by /proc/sys (proc_sysctl.cpp) ----
// Start-up: the "sys" directory and the base tables.
void proc_sys_init();
// Eviction of an inode built from a sysctl table: unlinks it from the header's inode list and
// drops the header's inode count.
void proc_sys_evict_inode(inode* inode, sysctl_header* head);

// ---- provided by /proc/net and the system-wide files ----
// Start-up: /proc/net for the initial network namespace; 0 or an error.
int proc_net_tree_init();
// Start-up: "tty", "tty/ldisc", "tty/driver", "tty/ldiscs", "tty/drivers".
void proc_tty_init();

}  // namespace varnu

#include <varnu/super.h>

namespace varnu {
inline pid_namespace* proc_pid_ns(const superblock* sb)
{
    return static_cast<pid_namespace*>(sb->s_fs_info);
}
}  // namespace varnu
