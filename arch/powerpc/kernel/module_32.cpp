// The architecture's half of module loading: sizing the call-stub sections ".plt" and
// ".init.plt" before layout, applying relocations with addends, and patching a module's
// feature sections once it is linked.
//
// A relative branch reaches only 32 MiB either way and module areas sit in the vmalloc
// window, far above kernel text, so a call into the kernel goes through a four-instruction
// stub in the module's own stub section. The stub budget and the stub choice both follow
// the layout's rule for the init area (a section whose name starts with ".init"), so the
// budget covers every stub linking can make; a stub is still refused rather than written
// past the end of its section.
#include <asm/feature-fixups.h>
#include <asm/module.h>
#include <uapi/varnu/elf.h>
#include <varnu/errno.h>
#include <varnu/module.h>
#include <varnu/printk.h>
#include <varnu/sort.h>
#include <varnu/string.h>
#include <varnu/types.h>

namespace varnu {

namespace {

constexpr u32 STUB_BYTES = 16;
constexpr u32 STUB_LIS_R12 = 0x3D800000;    // lis r12, hi
constexpr u32 STUB_ADDI_R12 = 0x398C0000;   // addi r12, r12, lo
constexpr u32 STUB_MTCTR_R12 = 0x7D8903A6;  // mtctr r12
constexpr u32 STUB_BCTR = 0x4E800420;       // bctr
constexpr long BRANCH_MIN = -0x2000000;
constexpr long BRANCH_MAX = 0x1FFFFFF;
constexpr u32 BRANCH_FIELD = 0x03FFFFFC;

// Descending by info (unsigned), then by addend (signed), so that equal branch targets sit
// next to each other when the stubs are counted.
int rela_cmp(const void* a, const void* b)
{
    auto x = static_cast<const Elf32_Rela*>(a);
    auto y = static_cast<const Elf32_Rela*>(b);
    if (x->r_info != y->r_info)
        return x->r_info > y->r_info ? -1 : 1;
    if (x->r_addend != y->r_addend)
        return x->r_addend > y->r_addend ? -1 : 1;
    return 0;
}

// Whether relocation section `rs` patches a section of the init area. The layout puts a
// section into the init area when its name starts with ".init"; the relocation section's
// own name (".rela.init.text") is not what decides.
bool relocates_init_section(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, const char* secstrings,
                            const Elf32_Shdr* rs)
{
    if (rs->sh_info >= hdr->e_shnum)
        return false;
    return strstarts(secstrings + sechdrs[rs->sh_info].sh_name, ".init");
}

// An upper bound on the stub bytes that the relocations of one area's sections can need.
u32 module_plt_size(const Elf32_Ehdr* hdr, Elf32_Shdr* sechdrs, const char* secstrings, bool init)
{
    u32 bytes = 0;
    for (unsigned int i = 1; i < hdr->e_shnum; i++) {
        Elf32_Shdr* rs = &sechdrs[i];
        if (rs->sh_type != SHT_RELA || strstr(secstrings + rs->sh_name, ".debug"))
            continue;
        if (relocates_init_section(hdr, sechdrs, secstrings, rs) != init)
            continue;
        size_t n = rs->sh_size / sizeof(Elf32_Rela);
        if (n == 0)
            continue;
        auto rela = reinterpret_cast<Elf32_Rela*>(reinterpret_cast<char*>(const_cast<Elf32_Ehdr*>(hdr)) +
                                                  rs->sh_offset);
        sort(rela, n, sizeof(Elf32_Rela), rela_cmp, nullptr);
        u32 last_sym = 0;
        s32 last_addend = 0;
        for (size_t k = 0; k < n; k++) {
            if (ELF32_R_TYPE(rela[k].r_info) != R_PPC_REL24)
                continue;
            u32 sym = ELF32_R_SYM(rela[k].r_info);
            if (sym == last_sym && rela[k].r_addend == last_addend)
                continue;
            last_sym = sym;
            last_addend = rela[k].r_addend;
            bytes += STUB_BYTES;
        }
    }
    return bytes;
}

u32 stub_word0(u32 target) { return STUB_LIS_R12 | (((target + 0x8000) >> 16) & 0xFFFF); }
u32 stub_word1(u32 target) { return STUB_ADDI_R12 | (target & 0xFFFF); }

bool in_area(const module_area_layout& area, u32 addr)
{
    u32 base = u32(reinterpret_cast<unsigned long>(area.base));
    return addr >= base && addr - base < area.size;
}

// The stub for `target` in the stub section of the area holding `location`: an existing one
// for the same target, else the first free entry. 0 when the section has no room.
u32 find_or_make_stub(const Elf32_Shdr* sechdrs, module* mod, u32 location, u32 target)
{
    const Elf32_Shdr& plt = sechdrs[in_area(mod->core_area, location) ? mod->core_plt_index
                                                                       : mod->init_plt_index];
    u32 w0 = stub_word0(target);
    u32 w1 = stub_word1(target);
    auto stubs = reinterpret_cast<u32*>(plt.sh_addr);
    u32 count = plt.sh_size / STUB_BYTES;
    for (u32 i = 0; i < count; i++) {
        u32* s = stubs + 4 * i;
        if (s[0] == w0 && s[1] == w1)
            return u32(reinterpret_cast<unsigned long>(s));
        if (s[0] == 0) {
            s[1] = w1;
            s[2] = STUB_MTCTR_R12;
            s[3] = STUB_BCTR;
            s[0] = w0;
            return u32(reinterpret_cast<unsigned long>(s));
        }
    }
    return 0;
}

}  // namespace

int module_arch_prepare_sections(const Elf32_Ehdr* hdr, Elf32_Shdr* sechdrs, const char* secstrings,
                                 module* mod)
{
    if (int err = module_find_stub_sections(hdr, sechdrs, secstrings, mod))
        return err;
    sechdrs[mod->core_plt_index].sh_size = module_plt_size(hdr, sechdrs, secstrings, false);
    sechdrs[mod->init_plt_index].sh_size = module_plt_size(hdr, sechdrs, secstrings, true);
    return 0;
}

int module_apply_relocations(Elf32_Shdr* sechdrs, const char* strtab, unsigned int symindex,
                             unsigned int relsec, module* mod)
{
    (void)strtab;
    const Elf32_Shdr& rs = sechdrs[relsec];
    const Elf32_Shdr& target = sechdrs[rs.sh_info];
    auto rela = reinterpret_cast<const Elf32_Rela*>(rs.sh_addr);
    auto syms = reinterpret_cast<const Elf32_Sym*>(sechdrs[symindex].sh_addr);
    u32 n = rs.sh_size / sizeof(Elf32_Rela);

    for (u32 i = 0; i < n; i++) {
        u32 type = ELF32_R_TYPE(rela[i].r_info);
        u32 symi = ELF32_R_SYM(rela[i].r_info);
        u32 off = rela[i].r_offset;
        int err = module_check_relocation(sechdrs, symindex, relsec, i, rela[i].r_info, off,
                                          module_reloc_width(type), mod);
        if (err)
            return err;
        u32 location = target.sh_addr + off;
        u32 value = syms[symi].st_value + u32(rela[i].r_addend);
        auto word = reinterpret_cast<u32*>(location);
        auto half = reinterpret_cast<u16*>(location);

        switch (type) {
        case R_PPC_ADDR32:
            *word = value;
            break;
        case R_PPC_ADDR16_LO:
            *half = u16(value & 0xFFFF);
            break;
        case R_PPC_ADDR16_HI:
            *half = u16(value >> 16);
            break;
        case R_PPC_ADDR16_HA:
            *half = u16((value + 0x8000) >> 16);
            break;
        case R_PPC_REL24: {
            long delta = long(s32(value - location));
            if (delta < BRANCH_MIN || delta > BRANCH_MAX) {
                value = find_or_make_stub(sechdrs, mod, location, value);
                if (!value) {
                    pr_err("module_32: %s: no room for a call stub\n", mod->name);
                    return -ENOEXEC;
                }
                delta = long(s32(value - location));
                if (delta < BRANCH_MIN || delta > BRANCH_MAX) {
                    pr_err("module_32: %s: branch at 0x%x cannot reach its stub\n", mod->name,
                           location);
                    return -ENOEXEC;
                }
            }
            *word = (*word & ~BRANCH_FIELD) | (u32(delta) & BRANCH_FIELD);
            break;
        }
        case R_PPC_REL32:
            *word = value - location;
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
    (void)mod;
    // The file image stays until the load ends; its section names are read in place.
    const char* secstrings = reinterpret_cast<const char*>(hdr) + sechdrs[hdr->e_shstrndx].sh_offset;
    for (unsigned int i = 1; i < hdr->e_shnum; i++) {
        const Elf32_Shdr& s = sechdrs[i];
        const char* name = secstrings + s.sh_name;
        char* start = reinterpret_cast<char*>(s.sh_addr);
        char* end = start + s.sh_size;
        if (strcmp(name, "__ftr_fixup") == 0)
            apply_cpu_feature_fixups(cpu_features_at_fixup, reinterpret_cast<feature_fixup*>(start),
                                     reinterpret_cast<feature_fixup*>(end));
        else if (strcmp(name, "__mmu_ftr_fixup") == 0)
            apply_cpu_feature_fixups(mmu_features_at_fixup, reinterpret_cast<feature_fixup*>(start),
                                     reinterpret_cast<feature_fixup*>(end));
        else if (strcmp(name, "__spec_barrier_fixup") == 0)
            patch_speculation_barriers(nospec_barrier_active, reinterpret_cast<barrier_site*>(start),
                                       reinterpret_cast<barrier_site*>(end));
        else if (strcmp(name, "__lwsync_fixup") == 0)
            patch_lwsync_sites(cpu_features_at_fixup, reinterpret_cast<lwsync_site*>(start),
                               reinterpret_cast<lwsync_site*>(end));
    }
    return 0;
}

}  // namespace varnu
