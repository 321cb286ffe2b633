// PLACEHOLDERS for the subsystems the start routine calls that are not built yet.
//
// Every name here is the one the owning subsystem keeps. Each stand-in is defined in the
// stand-in file of the subsystem it waits for (named after each group below); when that
// subsystem is built it provides the real function (and its own header), and the line here
// and the stand-in go. Until then each one does the least that keeps start-up honest: pure
// set-up steps of a subsystem that does not exist do nothing; anything that would have to
// produce something (an executed program, an open file) fails with -ENOSYS so that the
// caller reports what is missing. Only the image's start routine uses them.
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

// ---- control groups (kernel/cgroup_placeholder.cpp) ----
void cgroup_boot_early();
void cgroup_boot_init();

// ---- the page cache (mm/filemap_placeholder.cpp) ----
void pagecache_init();

// ---- /proc (fs/proc/root.cpp, kernel/irq/proc.cpp, fs/proc/mm_files.cpp): its root, the interrupt directories and the
// memory manager's files ----
void proc_root_boot_init();
void irq_proc_init_all();
void mm_internals_boot_init();

// ---- the start routine's opens and checks by kernel name (fs/namei_open.cpp) ----
int open_name_to_fd(const char* name, int flags, int mode);
int dup_descriptor(int fd);
int access_check_at(const char* name, int mode);

// ---- the namespace file system (kernel/ns_placeholders.cpp) ----
void nsfs_init();

// ---- block buffers (fs/buffer_placeholder.cpp) ----
void buffer_head_cache_init();

// ---- the key service (kernel/cred_placeholders.cpp) ----
void key_service_init();

}  // namespace varnu
