// The architecture's half of module loading, as the host build has it: the host platform
// finds the two stub sections and applies the absolute and relative data relocations of
// host-built test objects (tests/host/platform/module_host.cpp); there are no branches to
// stub and no feature sections.
#pragma once

#include <uapi/varnu/elf.h>

namespace varnu {

struct module;

// Finds ".plt" and ".init.plt" and sizes them for the stubs the relocations may need:
// 0 or -ENOEXEC.
int module_arch_prepare_sections(const Elf32_Ehdr* hdr, Elf32_Shdr* sechdrs, const char* secstrings,
                                 module* mod);
// Applies relocation section `relsec` (type 4) against symbol table `symindex`, whose
// values are final: 0 or -ENOEXEC.
int module_apply_relocations(Elf32_Shdr* sechdrs, const char* strtab, unsigned int symindex,
                             unsigned int relsec, module* mod);
// Patches the module's feature sections; always 0.
int module_arch_finalize(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, module* mod);

}  // namespace varnu
