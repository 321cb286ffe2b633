// The architecture's half of module loading for the host build (see <asm/module.h>).
#include <asm/module.h>
#include <varnu/errno.h>
#include <varnu/module.h>

namespace varnu {

int module_arch_prepare_sections(const Elf32_Ehdr* hdr, Elf32_Shdr* sechdrs, const char* secstrings, module* mod)
{
    return 0;
}

int module_apply_relocations(Elf32_Shdr* sechdrs, const char* strtab, unsigned int symindex, unsigned int relsec,
                             module* mod)
{
    return -ENOEXEC;
}

int module_arch_finalize(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, module* mod) { return 0; }

}  // namespace varnu
