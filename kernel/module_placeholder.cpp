// What reports and address lookups ask of the module loader.
//
// PLACEHOLDER until the module loader exists (see include/varnu/module.h): no module can be
// loaded, so the module line of a report names none and no module table or module text is
// searched. The loader's own definitions replace this file.
#include <varnu/module.h>
#include <varnu/module_sysfs.h>
#include <varnu/printk.h>

namespace varnu {

module_sysfs_node* module_own_sysfs_node(module* mod)
{
    return nullptr;
}

void modules_print_loaded()
{
    printk("Modules linked in:");
    printk(KERN_CONT "\n");
}

bug_entry* module_bug_find(unsigned long addr)
{
    return nullptr;
}

const exception_table_entry* module_extable_search(unsigned long addr)
{
    return nullptr;
}

bool module_is_text_address(unsigned long addr)
{
    return false;
}

}  // namespace varnu
