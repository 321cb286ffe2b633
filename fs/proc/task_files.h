// The per-process status texts ("stat", "status", "statm", "maps") and the descriptor and
// mapped-file directories ("fd", "fdinfo", "map_files") of /proc/<pid> and
// /proc/<pid>/task/<tid>.
//
// The process and thread entry tables (fs/proc/base.cpp) reference what is declared here:
// the show functions go into rows shown through the per-process show file type, "maps" is
// a record file with its own file operations, and the three directories carry their own
// inode and file operations.
#pragma once

#include <varnu/capability.h>
#include <varnu/compiler.h>
#include <varnu/signal_types.h>
#include <varnu/types.h>

namespace varnu {

struct delayed_release;
struct dentry;
struct dentry_operations;
struct file_operations;
struct inode;
struct inode_operations;
struct mm_struct;
struct path;
struct pid;
struct pid_namespace;
struct seq_file;
struct task_struct;

// ---- show functions (record file, pid namespace of the mount, pid record, task) ----
int proc_process_stat_show(seq_file* m, pid_namespace* ns, struct pid* pid, task_struct* task);
int proc_thread_stat_show(seq_file* m, pid_namespace* ns, struct pid* pid, task_struct* task);
int proc_task_status_show(seq_file* m, pid_namespace* ns, struct pid* pid, task_struct* task);
int proc_statm_show(seq_file* m, pid_namespace* ns, struct pid* pid, task_struct* task);

// ---- "maps": a record file walking the address space ----
extern const file_operations proc_maps_file_ops;

// ---- "fd", "fdinfo" and "map_files" (all mode 040500) ----
extern const inode_operations proc_fd_dir_inode_ops;
extern const file_operations proc_fd_dir_file_ops;
extern const inode_operations proc_fdinfo_dir_inode_ops;
extern const file_operations proc_fdinfo_dir_file_ops;
extern const inode_operations proc_mapped_files_dir_inode_ops;
extern const file_operations proc_mapped_files_dir_file_ops;

// ---- the descriptor and mapped-file entries ----
extern const file_operations proc_fdinfo_file_ops;
extern const dentry_operations proc_fd_dentry_ops;
extern const dentry_operations proc_mapped_file_dentry_ops;
extern const inode_operations proc_mapped_file_link_inode_ops;
// Whether the task has a file at descriptor fd, and its FM_READ | FM_WRITE bits.
[[nodiscard]] bool proc_fd_mode_get(task_struct* task, u32 fd, u32* mode);
// The owner of a descriptor inode, and for a link its mode from the file's access mode.
void proc_fd_inode_refresh(task_struct* task, inode* ino, u32 mode);
[[nodiscard]] int proc_fd_link_path(dentry* d, path* out);
[[nodiscard]] int proc_fd_dentry_revalidate(dentry* d, unsigned walk_flags);
// Generic permission, or the caller's own process.
[[nodiscard]] int proc_fd_dir_permission(inode* ino, int mask);
// A "%lx-%lx" name: two 32-bit hexadecimal numbers without leading zeros; 0 or -EINVAL.
[[nodiscard]] int proc_parse_range_name(const char* name, unsigned len, unsigned long* start,
                                        unsigned long* end);

// ---- what the process directories (fs/proc/base.cpp) provide for these files ----
int proc_pid_link_read(dentry* d, char __user* buf, int len);
const char* proc_pid_link_follow(dentry* d, inode* ino, delayed_release* done);
// The inode's task's address space with its holder count raised (mmdrop), none, or an error
// (-ESRCH, -EACCES, -EINTR); mode is the ptrace mode without the id choice.
[[nodiscard]] mm_struct* proc_open_task_mm(inode* ino, unsigned mode);

// ---- pieces of the texts ----
// The state index (0..8) and its text ("R (running)" ... "I (idle)"); "stat" shows the
// first character.
unsigned proc_task_state_index(const task_struct* task);
const char* proc_task_state_text(const task_struct* task);
// The task's name (a workqueue worker's extended one) into the record; with escape, a newline
// and a backslash are written as two characters each. Not fitting marks overflow.
void proc_task_name_put(seq_file* m, task_struct* task, bool escape);
// The label and 16 hexadecimal digits, signals 64..61 first; then "\n".
void proc_status_sigset_line(seq_file* m, const char* label, const sigset_t* set);
// The label, the upper then the lower word as 8 hexadecimal digits each; then "\n".
void proc_status_cap_line(seq_file* m, const char* label, const kernel_cap_t* set);
// Adds to the sets the signals whose action is ignore, or a handler. Under the signal lock.
void proc_collect_signal_dispositions(task_struct* task, sigset_t* ignored, sigset_t* caught);

// ---- helpers others may use ----
// Mapped pages × 4096 (the virtual size of "stat").
u64 proc_mm_vsize_bytes(const mm_struct* mm);
// The seven numbers of "statm", in pages.
struct proc_statm_counts {
    unsigned long size, resident, shared, text, lib, data, dirty;
};
void proc_mm_statm_counts(const mm_struct* mm, proc_statm_counts* out);
void proc_mm_status_lines(seq_file* m, mm_struct* mm);

}  // namespace varnu
