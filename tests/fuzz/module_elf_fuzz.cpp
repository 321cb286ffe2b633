// The module loader over untrusted objects: the ELF and table checks, then, for objects that
// pass and carry no tables of pointers (exports, parameters, bug entries: those the module's
// own code vouches for), the whole load with the host's relocation hooks. A load here never
// reaches the module's initialisation (the harness has no module sysfs), so every object
// ends refused, and the harness checks that nothing of it stays: no list entry, no module
// memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <host_vmalloc.h>
#include <varnu/errno.h>
#include <varnu/module.h>
#include <varnu/printk.h>
#include <varnu/vmalloc.h>

#include "../../kernel/module/internal.h"

using namespace varnu;

namespace {

bool inside(const module_load_info& info, u64 off, u64 size) { return off + size <= info.len; }

// What a passed check promises the rest of the loader.
void check_promises(const module_load_info& info)
{
    const Elf32_Ehdr* h = info.hdr;
    if (!inside(info, h->e_shoff, u64(h->e_shnum) * sizeof(Elf32_Shdr)) || !h->e_shstrndx ||
        h->e_shstrndx >= h->e_shnum)
        __builtin_trap();
    const Elf32_Shdr& names = info.sechdrs[h->e_shstrndx];
    unsigned symtab = 0;
    for (unsigned i = 1; i < h->e_shnum; i++) {
        const Elf32_Shdr& s = info.sechdrs[i];
        if (s.sh_name >= names.sh_size)
            __builtin_trap();
        if (s.sh_type != SHT_NOBITS && s.sh_type != SHT_NULL && !inside(info, s.sh_offset, s.sh_size))
            __builtin_trap();
        if (s.sh_type == SHT_SYMTAB && !symtab)
            symtab = i;
    }
    if (!symtab)
        return;
    const Elf32_Shdr& st = info.sechdrs[symtab];
    const Elf32_Shdr& str = info.sechdrs[st.sh_link];
    auto syms = reinterpret_cast<const Elf32_Sym*>(reinterpret_cast<const char*>(h) + st.sh_offset);
    for (unsigned i = 1; i < st.sh_size / sizeof(Elf32_Sym); i++) {
        unsigned sh = syms[i].st_shndx;
        if (syms[i].st_name >= str.sh_size || (sh >= h->e_shnum && sh != SHN_ABS && sh != SHN_COMMON && sh != 0xff20))
            __builtin_trap();
    }
    for (unsigned i = 1; i < h->e_shnum; i++) {
        const Elf32_Shdr& s = info.sechdrs[i];
        if ((s.sh_type == SHT_RELA || s.sh_type == SHT_REL) && (s.sh_link != symtab || s.sh_info >= h->e_shnum))
            __builtin_trap();
    }
}

bool carries_pointer_tables(const module_load_info& info)
{
    static const char* const names[] = {"__ksymtab", "__ksymtab_gpl", "__ksymtab_gpl_future", "__param",
                                        "__bug_table"};
    for (const char* n : names)
        if (module_find_section(&info, n))
            return true;
    return false;
}

bool too_big_to_be_fast(const module_load_info& info)
{
    u64 total = 0;
    for (unsigned i = 1; i < info.hdr->e_shnum; i++)
        if (info.sechdrs[i].sh_flags & SHF_ALLOC)
            total += info.sechdrs[i].sh_size;
    return total > (1u << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool booted = [] {
        host::vmalloc_boot_once();
        console_loglevel = 0;
        return true;
    }();
    (void)booted;
    if (size < 52 || size > (1u << 20))
        return 0;
    // A copy the loader may edit (symbol values, sorted relocations), aligned as an image is.
    auto* copy = static_cast<char*>(std::aligned_alloc(16, (size + 15) & ~size_t(15)));
    memcpy(copy, data, size);
    module_load_info info = {};
    info.hdr = reinterpret_cast<Elf32_Ehdr*>(copy);
    info.len = size;
    int err = module_elf_check(&info);
    if (err != 0 && err != -ENOEXEC && err != -ENOMEM)
        __builtin_trap();
    bool whole = false;
    if (!err) {
        check_promises(info);
        info.info_index = module_find_section(&info, ".modinfo");
        for (const char* v = module_get_modinfo(&info, "name"); v; v = module_get_modinfo(&info, "name", v))
            (void)strlen(v);
        whole = !carries_pointer_tables(info) && !too_big_to_be_fast(info);
    }
    if (whole) {
        unsigned long pages = vmalloc_pages_total();
        long r = module_syscall_load(copy, size, "");
        if (r >= 0 || !list_empty(&module_list) || vmalloc_pages_total() != pages)
            __builtin_trap();
    }
    std::free(copy);
    return 0;
}
