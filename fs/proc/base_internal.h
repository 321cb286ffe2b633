// Process and thread directories of /proc: the per-process entry tables, the inodes and
// dentries made from them, and the helpers that the per-process files of fs/proc share.
//
// A per-process inode holds a counted reference to its task's pid record, never to the task:
// the task is looked up afresh on every use (proc_inode_task), so an inode may outlive its task
// and then simply finds nothing. Dentries are revalidated against the task on every walk and
// dropped once it is gone.
#pragma once

#include "internal.h"

#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct dentry;
struct dentry_operations;
struct dir_context;
struct file_operations;
struct filp;
struct iattr;
struct inode;
struct inode_operations;
struct kstat;
struct mm_struct;
struct delayed_release;
struct path;
struct pid;
struct pid_namespace;
struct seq_file;
struct superblock;
struct task_struct;

// The per-entry operation of a per-process inode (proc_inode::op): the path resolver of a
// magic link, or the show function of a file served through proc_pid_show_file_ops.
using proc_pid_link_fn = int (*)(dentry* d, path* out);
using proc_pid_show_fn = int (*)(seq_file* m, pid_namespace* ns, pid* pid, task_struct* task);

// One row of a per-process entry table.
struct pid_table_entry {
    const char* name;
    u32 len;
    u16 mode;
    const inode_operations* iop;  // none: keep proc_pid_default_inode_ops
    const file_operations* fop;
    proc_op op;
};

constexpr unsigned PROC_PROCESS_ENTRIES = 34;
constexpr unsigned PROC_THREAD_ENTRIES = 29;
extern const pid_table_entry process_entry_table[PROC_PROCESS_ENTRIES];
extern const pid_table_entry thread_entry_table[PROC_THREAD_ENTRIES];
// 2 + the directory rows of each table, computed at start-up (8 and 6).
extern u8 proc_process_nlink;
extern u8 proc_thread_nlink;

// Listing positions of the /proc root after its fixed entries.
constexpr s64 PROC_ROOT_SELF_POS = 256;
constexpr s64 PROC_ROOT_THREAD_SELF_POS = 257;
constexpr s64 PROC_ROOT_FIRST_PID_POS = 258;
constexpr s64 PROC_ROOT_END_POS = 258 + 32768;

// Visibility levels of proc_pid_visible_to_caller (the hidepid levels of the mount).
constexpr int HIDEPID_OFF = 0;
constexpr int HIDEPID_NO_ACCESS = 1;
constexpr int HIDEPID_INVISIBLE = 2;

// ---- operations tables ----
extern const inode_operations proc_pid_default_inode_ops;
extern const inode_operations proc_pid_link_inode_ops;
extern const dentry_operations proc_pid_dentry_ops;
extern const file_operations proc_pid_show_file_ops;
extern const inode_operations proc_process_dir_inode_ops;
extern const file_operations proc_process_dir_file_ops;
extern const inode_operations proc_thread_dir_inode_ops;
extern const file_operations proc_thread_dir_file_ops;
extern const inode_operations proc_task_dir_inode_ops;
extern const file_operations proc_task_dir_file_ops;

// ---- inodes and dentries ----
// A new per-process inode of sb for task, or none when the task is already gone.
[[nodiscard]] inode* proc_pid_inode_new(superblock* sb, task_struct* task, u16 mode);
void proc_task_owner_ids(task_struct* task, u16 mode, kuid_t* uid, kgid_t* gid);
void proc_pid_inode_refresh(task_struct* task, inode* ino);
[[nodiscard]] int proc_pid_dentry_revalidate(dentry* d, unsigned walk_flags);
[[nodiscard]] int proc_pid_dentry_delete(const dentry* d);
[[nodiscard]] int proc_pid_setattr(dentry* d, iattr* attr);
[[nodiscard]] int proc_pid_dir_getattr(const path* p, kstat* stat, u32 request_mask,
                                       unsigned query_flags);

// The inode's pid record (not counted) and its task (counted; put_task_struct), or none.
pid* proc_inode_pid(const inode* ino);
[[nodiscard]] task_struct* proc_inode_task(const inode* ino);
// The pid namespace of the proc mount an inode belongs to.
pid_namespace* proc_inode_pid_ns(const inode* ino);

// ---- visibility and permission ----
[[nodiscard]] bool proc_pid_visible_to_caller(pid_namespace* ns, task_struct* task, int level);
[[nodiscard]] int proc_pid_dir_permission(inode* ino, int mask);
// The inode's task exists and the caller passes the read check (file-system ids).
[[nodiscard]] bool proc_task_inspect_allowed(inode* ino);

// ---- lookups and listings ----
// The instantiate step of a listing or lookup: the dentry spliced (or null for d itself), or
// an encoded error.
using proc_instantiate_fn = dentry* (*)(dentry* d, task_struct* task, const void* data);
// Emits one name of a per-process directory, instantiating it in the dentry cache when it is
// not cached yet; false when the reader refused the entry.
[[nodiscard]] bool proc_readdir_emit_entry(filp* file, dir_context* ctx, const char* name,
                                           unsigned len, proc_instantiate_fn instantiate,
                                           task_struct* task, const void* data);
[[nodiscard]] dentry* proc_process_dir_instantiate(dentry* d, task_struct* task, const void* data);
[[nodiscard]] dentry* proc_thread_dir_instantiate(dentry* d, task_struct* task, const void* data);
[[nodiscard]] dentry* proc_entry_row_instantiate(dentry* d, task_struct* task, const void* row);

// Magic links ("cwd", "root", "exe", and the descriptor links of fd/ and map_files/): the
// walk jumps to the resolver's path; readlink gives its text. Both need the read check.
const char* proc_pid_link_follow(dentry* d, inode* ino, delayed_release* done);
int proc_pid_link_read(dentry* d, char __user* buf, int buflen);

// proc_forget_task_dentries and proc_process_dir_file_pid: <varnu/proc_fs.h>.

// ---- the per-process files (fs/proc/base_files.cpp) ----
// The task's address space pinned by its holder count (mmdrop), none, or an error: the
// caller's own always, another's after the ptrace check with mode | PTRACE_MODE_FSCREDS.
[[nodiscard]] mm_struct* proc_open_task_mm(inode* ino, unsigned mode);
extern const file_operations proc_environ_file_ops;
extern const file_operations proc_auxv_file_ops;
extern const file_operations proc_cmdline_file_ops;
extern const file_operations proc_comm_file_ops;
extern const inode_operations proc_thread_comm_inode_ops;
extern const file_operations proc_mem_file_ops;
extern const file_operations proc_mounts_file_ops;
extern const file_operations proc_mountinfo_file_ops;
extern const file_operations proc_mountstats_file_ops;
extern const file_operations proc_oom_adj_file_ops;
extern const file_operations proc_oom_score_adj_file_ops;
extern const file_operations proc_coredump_filter_file_ops;
extern const file_operations proc_timerslack_file_ops;
// The user-namespace files (user_ns_files.cpp).
extern const file_operations proc_uid_map_file_ops;
extern const file_operations proc_gid_map_file_ops;
extern const file_operations proc_projid_map_file_ops;
extern const file_operations proc_setgroups_file_ops;

int proc_personality_show(seq_file* m, pid_namespace* ns, pid* pid, task_struct* task);
int proc_limits_show(seq_file* m, pid_namespace* ns, pid* pid, task_struct* task);
int proc_syscall_show(seq_file* m, pid_namespace* ns, pid* pid, task_struct* task);
int proc_oom_score_show(seq_file* m, pid_namespace* ns, pid* pid, task_struct* task);

// The legacy and current out-of-memory scales.
[[nodiscard]] int proc_oom_adj_from_score_adj(int score_adj);
[[nodiscard]] int proc_oom_score_adj_from_adj(int adj);

}  // namespace varnu
