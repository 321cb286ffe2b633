// The /proc file system as its clients see it: entries that subsystems add and remove.
//
// Every name under /proc that is neither a process directory nor under /proc/sys is a
// `proc_dir_entry` in one tree rooted at the /proc root (fs/proc/generic.cpp). The tree
// exists independently of any mount; each mounted proc instance builds inodes from it on
// lookup. A null parent means the root; a name may contain "/" to name a place inside an
// existing directory ("tty/driver/serial"). Creation returns the entry, or null on any failure
// (bad name, missing parent, duplicate, memory); it never needs undoing.
//
// Regular files are reached through a use-counted wrapper (fs/proc/inode.cpp), so an entry can
// be removed while files are open on it: removal waits for calls in progress, runs the release
// of every open file, and later calls on those files fail with -EIO.
#pragma once

#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct file_operations;
struct filp;
struct inode;
struct proc_dir_entry;
struct seq_file;
struct seq_operations;
struct pid;
struct task_struct;
struct pid_namespace;

// The pid namespace of the /proc an inode belongs to.
pid_namespace* proc_inode_pid_ns(const inode* ino);

// The show function of a single-show file: one record; the entry's data is seq_file::private_.
using proc_show_fn = int (*)(seq_file* m, void* v);
// The write function of an entry served by proc_entry_simple_write: the written bytes as a
// NUL-terminated kernel buffer; 0 or a negative error.
using proc_write_fn = int (*)(filp* file, char* buffer, size_t size);

// ---- regular files ----
// A file with its own operations (must not be null: a programming error). mode 0 = 0444;
// a mode without a file type is a regular file.
proc_dir_entry* proc_create_data(const char* name, u16 mode, proc_dir_entry* parent,
                                 const file_operations* fops, void* data);
proc_dir_entry* proc_create(const char* name, u16 mode, proc_dir_entry* parent,
                            const file_operations* fops);
// An iterator file: every open gets a record file over `ops` and, with state_size non-zero, a
// zeroed private block of that size (seq_file::private_).
proc_dir_entry* proc_create_seq_private(const char* name, u16 mode, proc_dir_entry* parent,
                                        const seq_operations* ops, u32 state_size, void* data);
inline proc_dir_entry* proc_create_seq_data(const char* name, u16 mode, proc_dir_entry* parent,
                                            const seq_operations* ops, void* data)
{
    return proc_create_seq_private(name, mode, parent, ops, 0, data);
}
inline proc_dir_entry* proc_create_seq(const char* name, u16 mode, proc_dir_entry* parent,
                                       const seq_operations* ops)
{
    return proc_create_seq_private(name, mode, parent, ops, 0, nullptr);
}
// A single-show file: every open runs `show` once with the entry's data.
proc_dir_entry* proc_create_single_data(const char* name, u16 mode, proc_dir_entry* parent,
                                        proc_show_fn show, void* data);
inline proc_dir_entry* proc_create_single(const char* name, u16 mode, proc_dir_entry* parent,
                                          proc_show_fn show)
{
    return proc_create_single_data(name, mode, parent, show, nullptr);
}

// ---- directories and links ----
// mode 0 = 0555. With force_lookup the directory's children are looked up again on every
// walk (contents that depend on the caller).
proc_dir_entry* _proc_mkdir(const char* name, u16 mode, proc_dir_entry* parent, void* data,
                            bool force_lookup);
proc_dir_entry* proc_mkdir_data(const char* name, u16 mode, proc_dir_entry* parent, void* data);
proc_dir_entry* proc_mkdir_mode(const char* name, u16 mode, proc_dir_entry* parent);
proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent);
// A symbolic link to a copy of `dest`.
proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* dest);
// A permanently empty directory (name resolved from the root) that another file system can be
// mounted on; nothing can be added inside it.
proc_dir_entry* proc_create_mount_point(const char* name);

// ---- files of a network namespace (fs/proc/proc_net.cpp) ----
// `parent` is a namespace's "net" directory or its "stat" directory: the file sees that
// namespace. An iterator file's private block starts with the namespace pointer, so its
// state_size must be at least a pointer's size. Without a write function a write-mode open
// is refused with -EACCES.
struct net_namespace;
proc_dir_entry* proc_create_net_data(const char* name, u16 mode, proc_dir_entry* parent,
                                     const seq_operations* ops, u32 state_size, void* data);
proc_dir_entry* proc_create_net_data_write(const char* name, u16 mode, proc_dir_entry* parent,
                                           const seq_operations* ops, proc_write_fn write,
                                           u32 state_size, void* data);
// An iterator file whose private block holds something to let go at the close (a walker linked
// in a shared list, say): `release` runs on the block before it is freed.
using proc_state_release_fn = void (*)(seq_file* m);
proc_dir_entry* proc_create_net_data_release(const char* name, u16 mode, proc_dir_entry* parent,
                                             const seq_operations* ops, proc_state_release_fn release,
                                             u32 state_size, void* data);
proc_dir_entry* proc_create_net_single(const char* name, u16 mode, proc_dir_entry* parent,
                                       proc_show_fn show, void* data);
proc_dir_entry* proc_create_net_single_write(const char* name, u16 mode, proc_dir_entry* parent,
                                             proc_show_fn show, proc_write_fn write, void* data);
// The namespace of an open iterator file, and of an open single-show file (whose private
// data is the namespace itself).
net_namespace* seq_file_net_namespace(seq_file* m);
net_namespace* seq_file_single_net(seq_file* m);
// The per-namespace steps run by the network-namespace core: 0 or -ENOMEM / -EEXIST.
[[nodiscard]] int proc_net_namespace_init(net_namespace* n);
void proc_net_namespace_exit(net_namespace* n);

// ---- removal ----
// One entry. A directory that still has entries gets a warning, and its entries are removed
// with it (deepest first), so none is left allocated and unreachable.
void remove_proc_entry(const char* name, proc_dir_entry* parent);
// An entry and everything below it, deepest first: 0 or -ENOENT.
int remove_proc_subtree(const char* name, proc_dir_entry* parent);
// remove_proc_subtree of the entry itself; nothing for null.
void proc_remove(proc_dir_entry* de);

// ---- process directories (fs/proc/base.cpp) ----
// At a task's release: its cached process or thread directory is invalidated in every pid
// namespace that sees it.
void proc_forget_task_dentries(task_struct* task);
// The pid record of an open /proc/PID directory (not counted), or ERR_PTR(-EBADF).
[[nodiscard]] struct pid* proc_process_dir_file_pid(filp* file);

// ---- start-up ----
// The root of the tree and its fixed entries (fs/proc/root.cpp), then the memory manager's
// files (fs/proc/mm_files.cpp); the start routine calls both.
void proc_root_boot_init();
void mm_internals_boot_init();

// ---- accessors ----
void proc_set_size(proc_dir_entry* de, s64 size);
void proc_set_user(proc_dir_entry* de, kuid_t uid, kgid_t gid);
// The data of the entry an inode was built from, and of that entry's parent.
void* PDE_DATA(const inode* inode);
inline void* pde_data(const inode* inode) { return PDE_DATA(inode); }
void* proc_get_parent_data(const inode* inode);

}  // namespace varnu
