// A module's life after linking: its initialisation, the references that keep it, the
// notifier chain, unloading (system call 129) and the teardown.
#include <varnu/errno.h>
#include <varnu/exit.h>
#include <varnu/export.h>
#include <varnu/module.h>
#include <varnu/notifier.h>

#include "internal.h"

namespace varnu {

unsigned int module_refcount(module* mod) { return 0; }
EXPORT_SYMBOL(module_refcount);

void __module_get(module* mod) {}
EXPORT_SYMBOL(__module_get);

bool try_module_get(module* mod) { return true; }
EXPORT_SYMBOL(try_module_get);

void module_put(module* mod) {}
EXPORT_SYMBOL(module_put);

void __module_put_and_exit(module* mod, long code)
{
    module_put(mod);
    do_exit(code);
}
EXPORT_SYMBOL(__module_put_and_exit);

int register_module_notifier(notifier_block* nb) { return -ENOSYS; }
EXPORT_SYMBOL(register_module_notifier);

int unregister_module_notifier(notifier_block* nb) { return -ENOSYS; }
EXPORT_SYMBOL(unregister_module_notifier);

int module_notify(unsigned long event, module* mod) { return 0; }

int do_init_module(module* mod) { return -ENOSYS; }

void module_free(module* mod) {}

long module_syscall_delete(const char __user* name_user, unsigned int flags) { return -ENOSYS; }

}  // namespace varnu
