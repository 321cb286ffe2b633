// Host module loading: a look at a module once the loader has linked it (its symbols fixed
// and its relocations applied, from the architecture's finishing step), before its
// arguments, parameters and sysfs directory.
#pragma once

#include <uapi/varnu/elf.h>

namespace varnu {
struct module;
}

namespace varnu::host {

using module_linked_fn = void (*)(module* mod, const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, void* arg);
extern module_linked_fn module_linked_hook;
extern void* module_linked_arg;

}  // namespace varnu::host
