// Loading a module: the checks of the object's ELF structure, the layout of its sections in
// the core and init areas, the record's entry into the module list, symbol fix-ups,
// relocations, parameters and sysfs, then the hand-over to the initialisation step.
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/module.h>
#include <varnu/module_sysfs.h>
#include <varnu/mutex.h>
#include <varnu/wait.h>

#include "internal.h"

namespace varnu {

DEFINE_MUTEX(module_mutex);
EXPORT_SYMBOL(module_mutex);
list_head module_list = list_head_init(module_list);
constinit wait_queue_head module_state_wq = wait_queue_head_init(module_state_wq);
unsigned long module_addr_lowest = ~0ul;
unsigned long module_addr_highest;
int modules_disabled;

int module_elf_check(module_load_info* info) { return -ENOEXEC; }

int module_load(module_load_info* info, const char __user* uargs, int flags) { return -ENOSYS; }

unsigned int module_find_section(const module_load_info* info, const char* name) { return 0; }

const char* module_get_modinfo(const module_load_info* info, const char* tag, const char* prev)
{
    return nullptr;
}

bool module_sysfs_ready() { return module_sysfs_initialized(); }

void* module_area_alloc(unsigned long size) { return nullptr; }

void module_area_free(void* addr) {}

long module_syscall_load(void __user* umod, unsigned long len, const char __user* uargs) { return -ENOSYS; }

long module_syscall_load_fd(int fd, const char __user* uargs, int flags) { return -ENOSYS; }

}  // namespace varnu
