// Exported symbols and the links between modules, the lookups of a module by name and by
// address, and the text forms of the module list (/proc/modules, the report line).
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/extable.h>
#include <varnu/module.h>
#include <varnu/printk.h>

#include "internal.h"

namespace varnu {

char last_unloaded_module[MODULE_NAME_LEN];

bool module_find_export(module_symbol_search* search) { return false; }

const kernel_symbol* module_resolve_symbol(module* mod, const module_load_info* info, const char* name,
                                           char* ownername)
{
    return nullptr;
}

void module_unuse_all(module* mod) {}

char* module_flag_text(module* mod, char* buf)
{
    buf[0] = '\0';
    return buf;
}

module* find_module(const char* name) { return nullptr; }
EXPORT_SYMBOL(find_module);

void* __symbol_get(const char* name) { return nullptr; }
EXPORT_SYMBOL(__symbol_get);

void __symbol_put(const char* name) {}
EXPORT_SYMBOL(__symbol_put);

void symbol_put_addr(void* addr) {}
EXPORT_SYMBOL(symbol_put_addr);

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

module* module_of_text_address(unsigned long addr) { return nullptr; }

bool module_is_text_address(unsigned long addr) { return false; }

const exception_table_entry* module_search_exception_tables(unsigned long addr) { return nullptr; }

void modules_print_loaded()
{
    printk("Modules linked in:");
    printk(KERN_CONT "\n");
}

}  // namespace varnu
