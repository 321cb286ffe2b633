// The architecture's half of module loading for the host build (see <asm/module.h>): the
// two stub sections are found and kept empty (host test objects make no branches to stub),
// and the data relocations are applied in host byte order.
#include <asm/module.h>
#include <host_module.h>
#include <varnu/errno.h>
#include <varnu/module.h>
#include <varnu/printk.h>
#include <varnu/string.h>
#include <varnu/types.h>

namespace varnu {

// Fits a 32-bit PowerPC module image into host memory by patching it in place. The stub sections'
// indexes have to be found before their sizes can be zeroed. Relocation then handles one RELA
// section per call, taking each symbol's st_value as its final address. The last step changes
// nothing itself and only hands the module to a hook, if one is set.
int module_arch_prepare_sections(const Elf32_Ehdr* hdr, Elf32_Shdr* sechdrs, const char* secstrings, module* mod)
{
    if (int err = module_find_stub_sections(hdr, sechdrs, secstrings, mod))
        return err;
    sechdrs[mod->core_plt_index].sh_size = 0;
    sechdrs[mod->init_plt_index].sh_size = 0;
    return 0;
}

int module_apply_relocations(Elf32_Shdr* sechdrs, const char* strtab, unsigned int symindex, unsigned int relsec,
                             module* mod)
{
    const Elf32_Shdr& rs = sechdrs[relsec];
    const Elf32_Shdr& target = sechdrs[rs.sh_info];
    // Section addresses are 32-bit ELF fields widened to host pointers, so the sections must lie
    // in the low 4 GiB of host memory.
    auto rela = reinterpret_cast<const Elf32_Rela*>(uintptr_t(rs.sh_addr));
    auto syms = reinterpret_cast<const Elf32_Sym*>(uintptr_t(sechdrs[symindex].sh_addr));
    for (unsigned int i = 0; i < rs.sh_size / sizeof(Elf32_Rela); i++) {
        u32 type = ELF32_R_TYPE(rela[i].r_info);
        // Runs before anything is written at the location; on an error the entries already applied
        // stay patched.
        int err = module_check_relocation(sechdrs, symindex, relsec, i, rela[i].r_info, rela[i].r_offset,
                                          module_reloc_width(type), mod);
        if (err)
            return err;
        u32 location = target.sh_addr + rela[i].r_offset;
        u32 value = syms[ELF32_R_SYM(rela[i].r_info)].st_value + u32(rela[i].r_addend);
        auto where = reinterpret_cast<char*>(uintptr_t(location));
        u16 half;
        switch (type) {
        case R_PPC_ADDR32:
            memcpy(where, &value, 4);
            break;
        case R_PPC_ADDR16_LO:
            half = u16(value);
            memcpy(where, &half, 2);
            break;
        case R_PPC_ADDR16_HI:
            half = u16(value >> 16);
            memcpy(where, &half, 2);
            break;
        case R_PPC_ADDR16_HA:
            // The low half is added as a signed number, so the high half is rounded up when bit 15
            // is set: 0x12348000 gives 0x1235, and 0x12350000 - 0x8000 is the value again.
            half = u16((value + 0x8000) >> 16);
            memcpy(where, &half, 2);
            break;
        case R_PPC_REL32:
            // Distance from the patched word itself, modulo 2^32: target 0x0ff0 at location 0x1000
            // stores 0xfffffff0, which is -16.
            value -= location;
            memcpy(where, &value, 4);
            break;
        default:
            pr_err("module_32: %s: unknown ADD relocation: %u\n", mod->name, type);
            return -ENOEXEC;
        }
    }
    return 0;
}

int module_arch_finalize(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, module* mod)
{
    if (host::module_linked_hook)
        host::module_linked_hook(mod, hdr, sechdrs, host::module_linked_arg);
    return 0;
}

namespace host {
module_linked_fn module_linked_hook;
void* module_linked_arg;
}  // namespace host

}  // namespace varnu
