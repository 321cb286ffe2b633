// Loadable modules: the record a module object carries, the reference calls, the exported
// symbol lookups and the address lookups that code printing or fixing up a code address needs.
#pragma once

#include <stddef.h>

#include <uapi/varnu/elf.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/module_sysfs.h>
#include <varnu/mutex.h>
#include <varnu/types.h>

namespace varnu {

constexpr size_t MODULE_NAME_LEN = 60;

struct bug_entry;
struct exception_table_entry;
struct notifier_block;
struct wait_queue_head;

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

// An exported symbol: the kernel's table and each module's three tables are sorted by name.
struct kernel_symbol {
    unsigned long value;
    const char* name;
    const char* namespace_name;  // null: no namespace
};
IMAGE_LAYOUT_ASSERT(sizeof(kernel_symbol) == 12);

// The record a module object carries (section ".gnu.linkonce.this_module"), filled in by the
// module build; the loader works on the copy in the core area. Its layout is binary interface
// with module objects.
struct module {
    module_state state;
    list_head list_link;  // in module_list
    char name[MODULE_NAME_LEN];
    module_sysfs_node sysfs_node;
    module_attr_desc* info_attrs;
    const char* version;
    const char* srcversion;
    kobject* holders_dir;
    const kernel_symbol* exports;
    const s32* export_crcs;
    unsigned int num_exports;
    mutex param_lock;
    kernel_param* params;
    unsigned int num_params;
    unsigned int num_exports_b;
    const kernel_symbol* exports_b;
    const s32* export_crcs_b;
    u8 reserved_b8;
    bool async_probe;
    const kernel_symbol* exports_c;
    const s32* export_crcs_c;
    unsigned int num_exports_c;
    unsigned int num_exception_entries;
    exception_table_entry* exception_table;
    int (*init_fn)();
    module_area_layout core_area;
    module_area_layout init_area;
    unsigned int core_plt_index;
    unsigned int init_plt_index;
    u8 reserved_104[16];
    unsigned long taint_bits;
    unsigned int num_bugs;
    list_head bug_list;
    bug_entry* bug_table;
    char* args;
    list_head users_list;  // module_use_link.users_link of modules that use this one
    list_head uses_list;   // module_use_link.uses_link of modules this one uses
    void (*exit_fn)();
    atomic_t refcnt;
};
IMAGE_LAYOUT_ASSERT(sizeof(module_area_layout) == 20);
IMAGE_LAYOUT_ASSERT(offsetof(module, name) == 0x00c);
IMAGE_LAYOUT_ASSERT(offsetof(module, sysfs_node) == 0x048);
IMAGE_LAYOUT_ASSERT(offsetof(module, info_attrs) == 0x07c);
IMAGE_LAYOUT_ASSERT(offsetof(module, exports) == 0x08c);
IMAGE_LAYOUT_ASSERT(offsetof(module, param_lock) == 0x098);
IMAGE_LAYOUT_ASSERT(offsetof(module, params) == 0x0a4);
IMAGE_LAYOUT_ASSERT(offsetof(module, num_exports_b) == 0x0ac);
IMAGE_LAYOUT_ASSERT(offsetof(module, async_probe) == 0x0b9);
IMAGE_LAYOUT_ASSERT(offsetof(module, exports_c) == 0x0bc);
IMAGE_LAYOUT_ASSERT(offsetof(module, num_exception_entries) == 0x0c8);
IMAGE_LAYOUT_ASSERT(offsetof(module, init_fn) == 0x0d0);
IMAGE_LAYOUT_ASSERT(offsetof(module, core_area) == 0x0d4 && offsetof(module, init_area) == 0x0e8);
IMAGE_LAYOUT_ASSERT(offsetof(module, core_plt_index) == 0x0fc);
IMAGE_LAYOUT_ASSERT(offsetof(module, taint_bits) == 0x114);
IMAGE_LAYOUT_ASSERT(offsetof(module, num_bugs) == 0x118);
IMAGE_LAYOUT_ASSERT(offsetof(module, args) == 0x128);
IMAGE_LAYOUT_ASSERT(offsetof(module, users_list) == 0x12c);
IMAGE_LAYOUT_ASSERT(offsetof(module, uses_list) == 0x134);
IMAGE_LAYOUT_ASSERT(offsetof(module, exit_fn) == 0x13c);
IMAGE_LAYOUT_ASSERT(offsetof(module, refcnt) == 0x140);

// One pair of a module and a module it uses.
struct module_use_link {
    list_head users_link;  // in used_module->users_list
    list_head uses_link;   // in user_module->uses_list
    module* user_module;
    module* used_module;
};

// Module notifier events.
enum : unsigned long {
    MODULE_EVENT_LIVE = 0,
    MODULE_EVENT_COMING = 1,
    MODULE_EVENT_GOING = 2,
};

extern mutex module_mutex;
extern list_head module_list;  // newest first
extern wait_queue_head module_state_wq;
extern unsigned long module_addr_lowest;
extern unsigned long module_addr_highest;
extern int modules_disabled;
extern char last_unloaded_module[MODULE_NAME_LEN];

// --- references -------------------------------------------------------------------------

unsigned int module_refcount(module* mod);
void __module_get(module* mod);
// Takes a reference that keeps `mod` loaded; true for null (built in), false when it is going.
[[nodiscard]] bool try_module_get(module* mod);
void module_put(module* mod);
[[noreturn]] void __module_put_and_exit(module* mod, long code);
int register_module_notifier(notifier_block* nb);
int unregister_module_notifier(notifier_block* nb);

// System call 129: unloads the module of that name (the flags are not looked at).
long module_syscall_delete(const char __user* name, unsigned int flags);

// --- symbols ----------------------------------------------------------------------------

// The formed module called `name`, or null; the caller holds module_mutex.
module* find_module(const char* name);
void* __symbol_get(const char* name);
void __symbol_put(const char* name);
void symbol_put_addr(void* addr);

// --- address lookups --------------------------------------------------------------------

// The module whose core or init area holds `addr`, or null (also for an unformed module).
module* module_find_by_address(unsigned long addr);
// The same, limited to the executable parts of the areas.
module* module_of_text_address(unsigned long addr);
// Whether `addr` lies in the text of a loaded module.
bool module_is_text_address(unsigned long addr);
// The entry for `addr` in the exception tables of the loaded modules, or null.
const exception_table_entry* module_search_exception_tables(unsigned long addr);
// The entry for `addr` in the bug tables of the loaded modules, or null.
bug_entry* module_bug_find(unsigned long addr);
// The module line of an oops or warning report: "Modules linked in:" and the loaded modules.
void modules_print_loaded();

// A loaded module's own sysfs directory.
inline module_sysfs_node* module_own_sysfs_node(module* mod) { return mod ? &mod->sysfs_node : nullptr; }

// --- loading ----------------------------------------------------------------------------

// init_module: loads the object of `len` bytes at `umod` with the argument string `uargs`.
long module_syscall_load(void __user* umod, unsigned long len, const char __user* uargs);
// finit_module: loads the object in open file `fd`. Flags: MODULE_INIT_IGNORE_*.
long module_syscall_load_fd(int fd, const char __user* uargs, int flags);
constexpr int MODULE_INIT_IGNORE_MODVERSIONS = 1;
constexpr int MODULE_INIT_IGNORE_VERMAGIC = 2;
// Objects carry no signature to check.
inline bool is_module_sig_enforced() { return false; }

// Checks one relocation of section `relsec` before the architecture applies it: its symbol
// index below the count of symbol table `symindex`, and `width` bytes at its offset inside
// the section it patches. 0, or -ENOEXEC with the messages.
[[nodiscard]] int module_check_relocation(const Elf32_Shdr* sechdrs, unsigned int symindex, unsigned int relsec,
                                          unsigned int index, Elf32_Word r_info, Elf32_Addr r_offset,
                                          unsigned int width, const module* mod);

// Finds the two stub sections ".plt" and ".init.plt" and records their indices in `mod`, for
// the architecture's section preparation: 0, or -ENOEXEC with the message.
[[nodiscard]] int module_find_stub_sections(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, const char* secstrings,
                                            module* mod);

// --- module memory ----------------------------------------------------------------------

// Executable kernel memory in the module address range, or null; module_area_free takes null.
void* module_area_alloc(unsigned long size);
void module_area_free(void* addr);

}  // namespace varnu

// Module sources: the record of a module names its initialisation and exit functions.
//   module_init(fn)  int fn(): run when the module is loaded
//   module_exit(fn)  void fn(): run when it is unloaded
// The module build fills the record (scripts/modpost.py) from the symbols these define.
#define module_init(fn) \
    extern "C" int varnu_module_init_fn() { return fn(); }
#define module_exit(fn) \
    extern "C" void varnu_module_exit_fn() { fn(); }

// The record of the module being built, which the module build defines (scripts/modpost.py),
// and the module-source information tags of ".modinfo".
//   THIS_MODULE                the record of the module the code is built into; null in
//                              the kernel itself
//   MODULE_INFO(tag, "value")  one "tag=value" text
//   MODULE_VERSION("value")    the "version" tag
#ifdef VARNU_MODULE
extern "C" varnu::module __this_module;
#define THIS_MODULE (&__this_module)
#define __MODULE_INFO_NAME(line) __varnu_modinfo_##line
#define __MODULE_INFO(tag, value, line)                                                        \
    [[gnu::used, gnu::section(".modinfo"), gnu::aligned(1)]] static const char __MODULE_INFO_NAME( \
        line)[] = #tag "=" value
#define __MODULE_INFO_AT(tag, value, line) __MODULE_INFO(tag, value, line)
#define MODULE_INFO(tag, value) __MODULE_INFO_AT(tag, value, __COUNTER__)
#else
#define THIS_MODULE (static_cast<::varnu::module*>(nullptr))
#define MODULE_INFO(tag, value) static_assert(true)
#endif
#define MODULE_VERSION(value) MODULE_INFO(version, value)
