// The per-process status texts ("stat", "status", "statm", "maps") and the descriptor and
// mapped-file directories ("fd", "fdinfo", "map_files") of /proc/<pid> and
// /proc/<pid>/task/<tid>.
//
// The process and thread entry tables (fs/proc/base.cpp) reference what is declared here:
// the show functions go into rows shown through the per-process show file type, "maps" is
// a record file with its own file operations, and the three directories carry their own
// inode and file operations.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct dentry;
struct file_operations;
struct inode;
struct inode_operations;
struct mm_struct;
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
