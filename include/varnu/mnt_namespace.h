// Mount namespaces and the namespace file system (fs/mnt_namespace.cpp), the text of the
// mount listings (fs/proc_mounts.cpp), the classic mount system calls
// (fs/mount_syscalls.cpp) and the kernel-internal mounts, pins and path checks
// (fs/kern_mount.cpp).
//
// A mount namespace is one whole mount tree with the list of its mounts. Its list and tree
// change only under `mount_tree_sem`; its count is atomic. An ordinary namespace has a
// sequence number (2 for the initial one, then upwards) and an inode number in the
// namespace file system; an anonymous one has neither and only holds a detached tree.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/dcache.h>
#include <varnu/list.h>
#include <varnu/nsproxy.h>
#include <varnu/seq_file.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct filp;
struct fs_context;
struct fs_type;
struct mount;
struct seq_file;
struct superblock;
struct task_fs_info;
struct task_struct;
struct ucounts;
struct user_namespace;
struct vfsmount;

struct mount_namespace {
    atomic_t count;                // tasks' namespace sets, open listings, temporary holders
    ns_header ns;                  // the namespace file's stash, kind and inode number
    mount* root;                   // root mount of the tree
    list_head list;                // every mount through its mnt_list, in order of insertion
    user_namespace* user_ns;       // the owner (referenced)
    varnu::ucounts* ucounts;       // the owner's count of mount namespaces
    u64 seq;                       // creation order; 0 for an anonymous namespace
    wait_queue_head poll;          // woken when `event` changes
    u64 event;                     // mount_event_counter at the last change
    u32 mounts;                    // mounts in the namespace
    u32 pending_mounts;            // reserved by an attach in progress

    mount_namespace() = default;
    NONCOPYABLE(mount_namespace);
};

// The mount-namespace kind: "mnt", kind CLONE_NEWNS, no parent.
extern const ns_kind_ops mount_ns_operations;

inline mount_namespace* to_mount_ns(ns_header* ns) { return container_of(ns, &mount_namespace::ns); }
inline bool is_anon_ns(const mount_namespace* ns) { return ns->seq == 0; }
inline void get_mount_namespace(mount_namespace* ns) { atomic_inc(&ns->count); }

// Whether an anonymous namespace is wanted.
enum class mount_ns_anon : bool { no = false, yes = true };

// A namespace with count 1 and no mounts, counted against the caller's limit in `user_ns`:
// -ENOSPC over the limit, -ENOMEM, or the inode-number allocator's error.
[[nodiscard]] mount_namespace* alloc_mount_namespace(user_namespace* user_ns, mount_ns_anon anon);
void free_mount_namespace(mount_namespace* ns);
// Without CLONE_NEWNS a new reference on ns; with it a copy of ns's whole tree, with the
// task's root and working directory (when fs is given) moved onto the copies.
[[nodiscard]] mount_namespace* copy_mount_namespace(unsigned long flags, mount_namespace* ns,
                                                    user_namespace* user_ns, task_fs_info* fs);
// The last put unmounts the whole tree and frees the namespace.
void put_mount_namespace(mount_namespace* ns);

// The operations of the mount-namespace kind.
[[nodiscard]] ns_header* mount_ns_get(task_struct* task);
void mount_ns_put(ns_header* ns);
[[nodiscard]] int mount_ns_install(nsproxy* set, ns_header* ns);
[[nodiscard]] user_namespace* mount_ns_owner(ns_header* ns);

// The initial namespace, made at start-up (a failure panics with "Can't allocate initial
// namespace"): its root is `root_mnt`. The mount start-up calls it.
[[nodiscard]] mount_namespace* create_initial_mount_namespace(vfsmount* root_mnt);

// Whether the dentry is a namespace file of a mount namespace, and whether binding it could
// make a reference loop (its namespace is not newer than the caller's).
[[nodiscard]] bool is_mount_ns_file(const dentry* d);
[[nodiscard]] bool mount_ns_loop(const dentry* d);

// ---- the namespace file system ("nsfs") ----
constexpr u32 NSFS_MAGIC = 0x6e736673;

// Mounts it internally (a failure panics with "can't set nsfs up\n").
void nsfs_init();
extern vfsmount* nsfs_mnt;

// The namespace behind a callback, as a path in nsfs: 0, -ENOENT when the callback finds
// none, or -ENOMEM. The callback returns a counted namespace or null.
using ns_get_callback = ns_header* (*)(void* data);
[[nodiscard]] int ns_path_from_callback(path* out, ns_get_callback cb, void* data);
[[nodiscard]] int ns_path_of_task(path* out, task_struct* task, const ns_kind_ops* ops);
// A new close-on-exec descriptor of the namespace that `related` finds for ns.
using ns_related_callback = ns_header* (*)(ns_header* ns);
[[nodiscard]] int open_related_ns(ns_header* ns, ns_related_callback related);
// "name:[inum]" of the task's namespace of that kind: characters written, or -ENOENT.
[[nodiscard]] int format_ns_name(char* buf, size_t size, task_struct* task,
                                 const ns_kind_ops* ops);
// The open namespace file under fd (referenced): -EBADF, or -EINVAL for another file. The
// namespace it names lives at least as long as the file.
[[nodiscard]] filp* get_ns_file(int fd);
[[nodiscard]] ns_header* ns_of_file(const filp* f);
[[nodiscard]] bool is_nsfs_dentry(const dentry* d);
// The ioctls of namespace files.
[[nodiscard]] long ns_ioctl(filp* file, unsigned int cmd, unsigned long arg);

// ---- /proc mount listings ----
// The line functions: 0, SEQ_SKIP_RECORD or an error.
struct mount_listing;
using mount_line_fn = int (*)(seq_file* m, mount_listing* l, mount* mnt);

// The private record of an open listing.
struct mount_listing {
    mount_namespace* ns;      // referenced
    path root;                // the reader's root at open time (referenced)
    mount_line_fn show;
    list_head* cached_mount;  // list position of the last record returned, or none
    u64 cached_event;         // ns->event when the cache was filled; all ones at open
    s64 cached_index;
    u32 poll_event;           // the low half of ns->event the reader last saw

    mount_listing() = default;
    NONCOPYABLE(mount_listing);
};

[[nodiscard]] int show_mounts_line(seq_file* m, mount_listing* l, mount* mnt);
[[nodiscard]] int show_mountinfo_line(seq_file* m, mount_listing* l, mount* mnt);
[[nodiscard]] int show_mountstats_line(seq_file* m, mount_listing* l, mount* mnt);

// Open: the task's namespace and root, referenced: -EINVAL without a namespace, -ENOENT
// without root information, -ENOMEM.
[[nodiscard]] mount_listing* mount_listing_open(task_struct* task, mount_line_fn show);
void mount_listing_release(mount_listing* l);
// 0x41, or 0x4b once after each change of the namespace.
[[nodiscard]] unsigned mount_listing_poll(mount_listing* l);
// Record iteration: start takes mount_tree_sem (read), stop releases it.
[[nodiscard]] mount* mount_listing_start(mount_listing* l, s64 pos);
[[nodiscard]] mount* mount_listing_next(mount_listing* l, mount* prev, s64* pos);
void mount_listing_stop(mount_listing* l);
// Writes the records from *pos on into m until it is full: 0 or the first line's error. *pos
// is advanced past the records written whole.
[[nodiscard]] int mount_listing_read(mount_listing* l, seq_file* m, s64* pos);

// ---- the mount system calls ----
[[nodiscard]] long sys_mount(const char __user* dev_name, const char __user* dir_name,
                             const char __user* type, unsigned long flags, void __user* data);
[[nodiscard]] long sys_umount(const char __user* name);
[[nodiscard]] long sys_umount2(const char __user* name, int flags);
[[nodiscard]] long sys_pivot_root(const char __user* new_root, const char __user* put_old);

// The core of mount after the user copies (the data page, when given, is 4096 bytes).
[[nodiscard]] long mount_from_user_strings(const char* dev_name, const path* dir,
                                           const char* type, unsigned long flags, void* data);
// Unmount of a looked-up path; the path's references are consumed.
[[nodiscard]] int mount_umount_path(path* p, int flags);

// The checks the new mount calls share.
[[nodiscard]] bool mount_allowed();
[[nodiscard]] bool mount_too_revealing_check(const superblock* sb, u32* mnt_flags);
[[nodiscard]] bool mount_change_allowed(const mount* mnt, u32 mnt_flags);
void mount_set_attributes(mount* mnt, u32 mnt_flags);
void mount_warn_time_range(const path* mountpoint, vfsmount* mnt);

// ---- kernel-internal mounts, pins, path checks ----
// A pin ties another object's life to a mount or superblock; `kill` ends that object and
// must remove the pin from its lists (pin_remove) and mark it done.
struct mount_pin {
    wait_queue_head wait;   // killers wait here for a kill in progress
    s32 done;               // 0 alive, -1 being killed, positive once removed
    hlist_link s_list;      // in the superblock's s_pins
    hlist_link m_list;      // in the mount's pin list
    void (*kill)(mount_pin* pin);

    mount_pin() = default;
    NONCOPYABLE(mount_pin);
};

void init_mount_pin(mount_pin* pin, void (*kill)(mount_pin* pin));
void pin_insert(mount_pin* pin, vfsmount* m);
void pin_remove(mount_pin* pin);
void kill_pin(mount_pin* pin);
void kill_mount_pins(mount* m);
void kill_pin_group(hlist_head* pins);

[[nodiscard]] vfsmount* fc_mount(fs_context* fc);
[[nodiscard]] vfsmount* vfs_submount(const dentry* mountpoint, fs_type* type, const char* name,
                                     void* data);
[[nodiscard]] vfsmount* clone_private_mount(const path* p);
[[nodiscard]] dentry* mount_subtree(vfsmount* mnt, const char* name);
[[nodiscard]] bool path_is_under(const path* p1, const path* p2);
[[nodiscard]] bool task_is_chrooted();
[[nodiscard]] bool mount_allows_suid(const vfsmount* mnt);

}  // namespace varnu
