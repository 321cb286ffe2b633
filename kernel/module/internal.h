// What the parts of the module loader share: the loader's working state for one object
// (main.cpp), symbol resolution and dependencies (symbols.cpp), the module's sysfs
// directory (sysfs.cpp) and its life after linking (lifecycle.cpp).
#pragma once

#include <uapi/varnu/elf.h>
#include <varnu/module.h>
#include <varnu/panic.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct seq_operations;
struct sysctl_table;

// The loader's working state for one object; lives on the loading thread's stack.
struct module_load_info {
    const char* name;      // from the "name" tag, else the record's name; may be null early
    module* mod;           // the record: first in the image, then the copy in the core area
    Elf32_Ehdr* hdr;       // the file image
    unsigned long len;
    Elf32_Shdr* sechdrs;
    char* secstrings;
    char* strtab;
    unsigned int sym_index, str_index, mod_index, vers_index, info_index, pcpu_index;
};

// --- main.cpp ---------------------------------------------------------------------------

// The checks of the file image's ELF structure (module_load step 1): 0 or -ENOEXEC with the
// messages. Fills hdr, sechdrs and secstrings.
int module_elf_check(module_load_info* info);
// Loads a checked-or-not file image (which it always frees): the module's initialisation
// result, or a negative error.
int module_load(module_load_info* info, const char __user* uargs, int flags);
unsigned int module_find_section(const module_load_info* info, const char* name);
const char* module_get_modinfo(const module_load_info* info, const char* tag, const char* prev = nullptr);
bool module_sysfs_ready();
// "modules_disabled" under /proc/sys/kernel.
extern sysctl_table module_sysctl_table[];

// --- symbols.cpp ------------------------------------------------------------------------

struct module_symbol_search {
    const char* name;
    const kernel_symbol* sym;  // found
    module* owner;             // found; null for the kernel
};

bool module_find_export(module_symbol_search* search);
// Resolves one undefined symbol of a loading module (takes module_mutex): the export, null
// when none has that name, or an error (-EBUSY: the owner is still coming; -EINVAL: a
// namespace not imported; -ENOENT, -ENOMEM). `ownername` (60 bytes) gets the owner's name
// once the export was found.
const kernel_symbol* module_resolve_symbol(module* mod, const module_load_info* info, const char* name,
                                           char* ownername);
// Drops the references `mod` holds on the modules it uses and frees the links (takes
// module_mutex).
void module_unuse_all(module* mod);
// The flag text of a formed module ("" or "(" taints, '-' going, '+' coming ")") in a buffer
// of MODULE_FLAG_TEXT_LEN bytes.
constexpr size_t MODULE_FLAG_TEXT_LEN = TAINT_FLAGS_COUNT + 4;
char* module_flag_text(module* mod, char* buf);
// The letters of the module's taints, in table order, terminated: their count.
size_t module_taint_letters(const module* mod, char* buf);
// The records of /proc/modules.
extern const seq_operations modules_seq_ops;

// --- sysfs.cpp --------------------------------------------------------------------------

// The module's directory, "holders", parameter and information files and holder links:
// 0 or error, undoing its own steps on failure.
int module_sysfs_setup(module* mod, const module_load_info* info);
void module_sysfs_teardown(module* mod);
// Each information attribute's setup with its tag of the object (the copies of "version"
// and "srcversion"); called once the record is in the core area.
void module_info_attrs_setup(module* mod, const module_load_info* info);
// Each information attribute's free operation (the load's unwinding after step 9).
void module_info_attrs_free(module* mod);

// --- lifecycle.cpp ----------------------------------------------------------------------

int do_init_module(module* mod);
// An unload's removal of the base reference, in its two halves: the drop gives the count
// left (fatal when negative); when that was not 0, the restore adds the base back unless the
// count has meanwhile fallen to 0, and says whether it did (the module stays then).
int module_base_ref_drop(module* mod);
bool module_base_ref_restore(module* mod);
void module_free(module* mod);
int module_notify(unsigned long event, module* mod);

// The module's bug table (lib/bug.cpp): registered when it becomes coming, under
// module_mutex; unregistered before it is freed.
void module_bug_table_locate(const module_load_info* info, module* mod);
void module_bug_list_remove(module* mod);

}  // namespace varnu
