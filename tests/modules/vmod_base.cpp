// Test module vmod_base: exports calls that another module uses at its initialisation, and
// calls that module back through the function it registers. Its own initialisation and exit
// use the kernel's exported allocator and log.
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/module.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

#include "vmod_base.h"

namespace vmod {

namespace {
int calls;
int (*hook)(int);
int* scratch;
}  // namespace

int base_add(int a, int b)
{
    calls++;
    return a + b;
}
EXPORT_SYMBOL(base_add);

int base_set_hook(int (*fn)(int))
{
    hook = fn;
    return hook ? hook(calls) : 0;
}
EXPORT_SYMBOL(base_set_hook);

int base_init()
{
    scratch = static_cast<int*>(varnu::kmalloc(16 * sizeof(int), varnu::GFP_KERNEL));
    if (!scratch)
        return -ENOMEM;
    varnu::printk(KERN_INFO "vmod_base: ready\n");
    return 0;
}

void base_exit()
{
    varnu::kfree(scratch);
    varnu::printk(KERN_INFO "vmod_base: gone after %d calls\n", calls);
}

}  // namespace vmod

module_init(vmod::base_init);
module_exit(vmod::base_exit);
MODULE_VERSION("1.0");
