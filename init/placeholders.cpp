// PLACEHOLDERS for the subsystems the start routine calls that are not built yet; see
// placeholders.h. Each group names the subsystem it stands in for. The host build tests the
// start-up parsers and the initcall runner, not the start routine, so it has only what the
// runner needs.
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/panic.h>
#include <varnu/printk.h>

#include "placeholders.h"

#ifndef VARNU_HOST

namespace varnu {

// ---- processes: there is no exec yet ----
void task_stack_set_end_magic(task_struct* tsk) {}
int exec_path_kernel(const char* path, const char* const* argv, const char* const* envp)
{
    return -ENOSYS;
}

// ---- workqueues, interrupt descriptors, timers, kernel threads ----
void workqueue_setup_early() {}
void workqueue_boot_init() {}
void irq_proc_init_all() {}
void umh_set_disabled_depth(int depth) {}
void async_synchronize_full() {}

// ---- control groups ----
void cgroup_boot_early() {}
void cgroup_boot_init() {}

// ---- memory management ----
void mm_internals_boot_init() {}
void pagecache_init() {}
unsigned long min_low_pfn;

// ---- file systems, /proc, name spaces, keys, block buffers, device model ----
void vfs_hash_tables_early() {}
void vfs_caches_boot_init() {}
void seq_file_init() {}
void nsfs_boot_init() {}
void proc_root_boot_init() {}
void buffer_head_cache_init() {}
void key_service_init() {}
int open_name_to_fd(const char* name, int flags, int mode)
{
    return -ENOSYS;
}
int dup_descriptor(int fd)
{
    return -ENOSYS;
}
int access_check_at(const char* name, int mode)
{
    return -ENOSYS;
}
void prepare_root() {}

// ---- the architecture's memory, interrupt and time set-up ----
__attribute__((weak)) void arch_mem_init_report() {}
__attribute__((weak)) void arch_init_irq() {}
__attribute__((weak)) void free_init_memory() {}
__attribute__((weak)) void protect_kernel_text_rodata() {}

}  // namespace varnu

#endif  // VARNU_HOST
