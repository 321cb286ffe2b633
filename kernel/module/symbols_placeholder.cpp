// PLACEHOLDER until the module symbols and life cycle (kernel/module/symbols.cpp,
// lifecycle.cpp) exist: no module can be loaded, so every owner is null (built in), a
// reference is always granted, the module line of a report names none and no module table
// or module text is searched. Deleted when those files land.
#include <varnu/module.h>
#include <varnu/printk.h>

namespace varnu {

bool try_module_get(module* mod) { return true; }

void module_put(module* mod) {}

module* module_find_by_address(unsigned long addr)
{
    for (list_head* l = module_list.next; l != &module_list; l = l->next) {
        module* mod = list_entry(l, &module::list_link);
        const module_area_layout* const areas[] = {&mod->init_area, &mod->core_area};
        for (const module_area_layout* a : areas) {
            unsigned long base = reinterpret_cast<unsigned long>(a->base);
            if (addr >= base && addr - base < a->size)
                return mod->state == MODULE_STATE_UNFORMED ? nullptr : mod;
        }
    }
    return nullptr;
}

void modules_print_loaded()
{
    printk("Modules linked in:");
    printk(KERN_CONT "\n");
}

bug_entry* module_bug_find(unsigned long addr) { return nullptr; }

const exception_table_entry* module_search_exception_tables(unsigned long addr) { return nullptr; }

bool module_is_text_address(unsigned long addr) { return false; }

}  // namespace varnu
