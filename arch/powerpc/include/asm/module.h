// The architecture's half of module loading (arch/powerpc/kernel/module_32.cpp): sizing the
// two call-stub sections before layout, applying relocations with addends, patching the
// module's feature sections after linking.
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
// The bytes a data relocation of `type` writes: 2 for the 16-bit halves, 4 otherwise.
inline unsigned int module_reloc_width(Elf32_Word type)
{
    return type == R_PPC_ADDR16_LO || type == R_PPC_ADDR16_HI || type == R_PPC_ADDR16_HA ? 2 : 4;
}
// Patches the module's feature sections; always 0.
int module_arch_finalize(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, module* mod);

}  // namespace varnu
