// Test module vmod_user: uses vmod_base at its initialisation (a call into that module, then
// vmod_base calling back into this one), takes parameters whose files show the results, and
// runs its initialisation from ".init.text", so that its calls into the kernel go through
// the init area's stubs.
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/module.h>
#include <varnu/moduleparam.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

#include "vmod_base.h"

namespace {

int scale = 2;
int result;
int callback;
bool verbose;
int hidden = 5;

}  // namespace

module_param(scale, int, 0644);
module_param(result, int, 0444);
module_param(callback, int, 0444);
module_param(verbose, bool, 0644);
module_param(hidden, int, 0);  // no file

namespace {

int on_base_call(int calls) { return 100 * calls + hidden; }

[[gnu::noinline]] __init_text int user_init()
{
    result = vmod::base_add(scale, 40);
    callback = vmod::base_set_hook(on_base_call);
    char* text = static_cast<char*>(varnu::kmalloc(32, varnu::GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    varnu::scnprintf(text, 32, "%d/%d", result, callback);
    varnu::printk(KERN_INFO "vmod_user: result/callback %s%s\n", text, verbose ? " (verbose)" : "");
    varnu::kfree(text);
    return 0;
}

void user_exit()
{
    (void)vmod::base_set_hook(nullptr);
    varnu::printk(KERN_INFO "vmod_user: gone\n");
}

}  // namespace

module_init(user_init);
module_exit(user_exit);
