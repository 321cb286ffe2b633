// Test module vmod_perm: an initialisation function and no exit function, so the module can
// never be unloaded ("[permanent]" in /proc/modules).
#include <varnu/module.h>
#include <varnu/printk.h>

namespace {

int perm_init()
{
    varnu::printk(KERN_INFO "vmod_perm: here to stay\n");
    return 0;
}

}  // namespace

module_init(perm_init);
