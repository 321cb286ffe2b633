// PLACEHOLDERS for the subsystems the start routine calls that are not built yet.
//
// Every name here is the one the owning subsystem keeps; when that subsystem is built it
// provides the real function (and its own header), and the line here and its definition in
// placeholders.cpp go. Until then each one does the least that keeps start-up honest: pure
// set-up steps of a subsystem that does not exist do nothing; anything that would have to
// produce something (a thread, an executed program, an open file) fails with -ENOSYS so that
// the caller reports what is missing. Only the image's start routine uses them.
#pragma once

#include <varnu/completion.h>
#include <varnu/fork.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/mmzone.h>
#include <varnu/slab.h>

#include <varnu/types.h>

namespace varnu {

struct task_struct;

// ---- processes (fork, exec, PIDs, credentials) ----
void task_stack_set_end_magic(task_struct* tsk);
int exec_path_kernel(const char* path, const char* const* argv, const char* const* envp);

// ---- workqueues, interrupt descriptors, timers, kernel threads ----
void workqueue_setup_early();
void workqueue_boot_init();
void irq_proc_init_all();
void umh_set_disabled_depth(int depth);
void async_synchronize_full();

// ---- control groups ----
void cgroup_boot_early();
void cgroup_boot_init();

// ---- memory management ----
void mm_internals_boot_init();
void pagecache_init();
// The lowest page frame the page allocator may use.
extern unsigned long min_low_pfn;

// ---- file systems, /proc, name spaces, keys, block buffers, device model ----
void vfs_hash_tables_early();
void vfs_caches_boot_init();
void seq_file_init();
void nsfs_boot_init();
void proc_root_boot_init();
void buffer_head_cache_init();
void key_service_init();
int open_name_to_fd(const char* name, int flags, int mode);
int dup_descriptor(int fd);
int access_check_at(const char* name, int mode);
void prepare_root();

// ---- the architecture's memory, interrupt and time set-up ----
// Weak: the architecture's own definition, once it exists, replaces these.
void arch_mem_init_report();
void arch_init_irq();
void free_init_memory();
void protect_kernel_text_rodata();

}  // namespace varnu
