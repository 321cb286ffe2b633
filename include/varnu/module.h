// Loadable modules.
//
// PLACEHOLDER until the module loader exists: only the reference calls that code holding a
// module's operations needs, and the address lookup that code printing a code address needs,
// with the names the loader keeps. There are no loadable modules yet, so every owner is null
// (built in), a reference is always granted and the module list stays empty outside tests.
#pragma once

#include <stddef.h>

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

constexpr size_t MODULE_NAME_LEN = 60;

// One area of a module's memory (core or init); the ends are measured from base.
struct module_area_layout {
    void* base;
    unsigned int size;
    unsigned int text_end;
    unsigned int ro_end;
    unsigned int ro_after_init_end;
};

enum module_state : int {
    MODULE_STATE_LIVE,
    MODULE_STATE_COMING,
    MODULE_STATE_GOING,
    MODULE_STATE_UNFORMED,
};

// The record a module object carries. Its layout is binary interface with module objects;
// only the fields named here exist so far, the loader's own fields in between are reserved
// bytes until the loader defines them.
struct module {
    module_state state;
    list_head list_link;  // in module_list
    char name[MODULE_NAME_LEN];
    unsigned char loader_fields_placeholder[0x8c];  // 0x048 .. 0x0d3 on the image
    module_area_layout core_area;
    module_area_layout init_area;
};
IMAGE_LAYOUT_ASSERT(sizeof(module_area_layout) == 20);
IMAGE_LAYOUT_ASSERT(offsetof(module, name) == 0x0c);
IMAGE_LAYOUT_ASSERT(offsetof(module, core_area) == 0xd4 && offsetof(module, init_area) == 0xe8);

inline constinit list_head module_list = list_head_init(module_list);

// The module whose core or init area holds `addr`, or null (also for an unformed module).
inline module* module_find_by_address(unsigned long addr)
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

struct bug_entry;
struct exception_table_entry;

// The module line of an oops or warning report: "Modules linked in:" and the loaded modules.
void modules_print_loaded();
// The entry for `addr` in the bug tables of the loaded modules, or null.
bug_entry* module_bug_find(unsigned long addr);
// The entry for `addr` in the exception tables of the loaded modules, or null.
const exception_table_entry* module_extable_search(unsigned long addr);
// Whether `addr` lies in the text of a loaded module.
bool module_is_text_address(unsigned long addr);

// Takes a reference that keeps `mod` loaded; false when it is going away.
[[nodiscard]] inline bool try_module_get(module* mod) { return true; }
inline void module_put(module* mod) {}

}  // namespace varnu
