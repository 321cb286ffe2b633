// Loading a module: the checks of the object's ELF structure, the layout of its sections in
// the core and init areas, the record's entry into the module list, symbol fix-ups,
// relocations, parameters and sysfs, then the hand-over to the initialisation step.
//
// Everything the object says is checked before it is used as an index or a length: section
// ranges against the image and against each other, the symbol and string tables, symbol
// section indices, relocation sections' links, the record's size. A refused object leaves
// nothing mapped or linked.
#include <asm/cacheflush.h>
#include <asm/module.h>
#include <varnu/binfmts.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/extable.h>
#include <varnu/gfp.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/kobject.h>
#include <varnu/module.h>
#include <varnu/module_sysfs.h>
#include <varnu/moduleparam.h>
#include <varnu/mutex.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sort.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/uaccess.h>
#include <varnu/vmalloc.h>
#include <varnu/wait.h>

#include "internal.h"

namespace varnu {

// Builds a module in stages from a file image: module_load checks the image, edits it in place,
// copies the loadable sections into two new areas and then carries on with the record in the core
// copy. Both system calls only obtain the image and pass it to module_load, which frees it on
// success and on failure. A stage value records how far the load got, and the unwinding undoes
// just those steps. module_mutex makes the duplicate-name test and the list entry one step, and
// module_state_wq wakes loaders that wait for another module.
DEFINE_MUTEX(module_mutex);
EXPORT_SYMBOL(module_mutex);
list_head module_list = list_head_init(module_list);
constinit wait_queue_head module_state_wq = wait_queue_head_init(module_state_wq);
// The two bounds start as an empty range, lowest above highest, so the first area sets both
// through widen_address_bounds. The upper bound is one past the last byte.
unsigned long module_addr_lowest = ~0ul;
unsigned long module_addr_highest;
int modules_disabled;
// Comma-separated names of modules that must not load.
char* module_blacklist;

core_param(nomodule, modules_disabled, bint, 0);
core_param(module_blacklist, module_blacklist, charp, 0400);

namespace {

constexpr unsigned long ELF_HEADER_BYTES = 52;
constexpr unsigned long COPY_CHUNK = 64 * 1024;
constexpr s64 MODULE_FILE_MAX = 0x7fffffff;
constexpr unsigned long MODULE_ARGS_MAX = 0x7fffffff;
constexpr Elf32_Word SHF_RO_AFTER_INIT = 0x200000;
constexpr Elf32_Word SHF_RELA_LIVEPATCH = 0x100000;
constexpr Elf32_Half SHN_LIVEPATCH = 0xff20;
constexpr Elf32_Half SHN_LORESERVE = 0xff00;
// Marks an offset kept in sh_entsize as lying in the init area: init offset 0x40 is stored as
// 0x80000040. Layout sizes stay at or below 0x7fffffff, so no offset reaches this bit by itself.
constexpr unsigned long INIT_OFFSET_MASK = 1ul << 31;
constexpr Elf32_Word UNPLACED = ~0u;
constexpr long SYMBOL_WAIT = 30 * HZ;
constexpr u32 MODULE_AREA_PROT = PAGE_KERNEL | 0x010;  // read, write, execute
constexpr int ALL_INIT_FLAGS = MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC;

const char* const MISSING_NAME = "(missing .modinfo section or name field)";

int elf_invalid()
{
    pr_err("Module has invalid ELF structures\n");
    return -ENOEXEC;
}

bool range_in_image(unsigned long len, Elf32_Off off, Elf32_Word size)
{
    // Added in 64 bits: offset 0xfffffff0 with size 0x20 gives 0x100000010, which a 32-bit sum
    // would wrap to 0x10 and accept.
    return u64(off) + size <= len;
}

const char* load_name(const module_load_info* info) { return info->name ? info->name : MISSING_NAME; }

char* image_at(const module_load_info* info, Elf32_Off off)
{
    // Plain arithmetic without a check: the caller needs an offset that was already held against
    // the image length.
    return reinterpret_cast<char*>(info->hdr) + off;
}

bool is_power_of_two(Elf32_Word v) { return v && !(v & (v - 1)); }

// A section whose bytes are in the file image.
bool has_file_bytes(const Elf32_Shdr& s) { return s.sh_type != SHT_NULL && s.sh_type != SHT_NOBITS && s.sh_size; }

struct file_range {
    u32 start, end;
};

int range_cmp(const void* a, const void* b)
{
    auto x = static_cast<const file_range*>(a);
    auto y = static_cast<const file_range*>(b);
    // Compares instead of subtracting, because the difference of two u32 offsets need not fit an
    // int.
    return x->start < y->start ? -1 : x->start > y->start ? 1 : 0;
}

// Sections that share file bytes with each other, with the ELF header or with the section
// headers would see the loader's own in-place edits (symbol values, sorted relocations)
// through a second name, after the checks have passed.
int check_overlaps(module_load_info* info)
{
    const Elf32_Ehdr* hdr = info->hdr;
    unsigned int n = 0;
    for (unsigned int i = 1; i < hdr->e_shnum; i++)
        if (has_file_bytes(info->sechdrs[i]))
            n++;
    // The two extra entries hold the ELF header and the section header table. The counting loop
    // and the filling loop use the same test, so k ends at n + 2.
    auto ranges = static_cast<file_range*>(kmalloc_array(n + 2, sizeof(file_range), GFP_KERNEL));
    if (!ranges)
        return -ENOMEM;
    unsigned int k = 0;
    ranges[k++] = {0, u32(ELF_HEADER_BYTES)};
    // This sum cannot wrap, nor can those in the loop below, because module_elf_check has already
    // confined the header table and each section with file bytes to the image.
    ranges[k++] = {hdr->e_shoff, hdr->e_shoff + u32(hdr->e_shnum) * u32(sizeof(Elf32_Shdr))};
    for (unsigned int i = 1; i < hdr->e_shnum; i++) {
        const Elf32_Shdr& s = info->sechdrs[i];
        if (has_file_bytes(s))
            ranges[k++] = {s.sh_offset, s.sh_offset + s.sh_size};
    }
    sort(ranges, k, sizeof(file_range), range_cmp, nullptr);
    int err = 0;
    for (unsigned int i = 1; i < k; i++) {
        // After sorting by start, any overlap shows up between some pair of neighbours, so one
        // pass is enough. Ranges that only touch are accepted: after 0x100 to 0x140, a start of
        // 0x140 passes and a start of 0x130 is refused.
        if (ranges[i].start < ranges[i - 1].end && ranges[i].end > ranges[i].start &&
            ranges[i - 1].end > ranges[i - 1].start) {
            pr_err("Module sections overlap at offset 0x%x\n", ranges[i].start);
            err = -ENOEXEC;
            break;
        }
    }
    kfree(ranges);
    return err;
}

// The tables that symbol fix-ups and relocations index: the symbol table and its strings,
// every symbol's section, the relocation sections' links, and the module record.
int check_tables(module_load_info* info)
{
    const Elf32_Ehdr* hdr = info->hdr;
    Elf32_Shdr* sechdrs = info->sechdrs;
    unsigned int shnum = hdr->e_shnum;
    unsigned int symi = 0;
    // Only the first symbol table counts. module_find_record picks it by the same rule, and the
    // relocation sections must link to it.
    for (unsigned int i = 1; i < shnum; i++)
        if (sechdrs[i].sh_type == SHT_SYMTAB) {
            symi = i;
            break;
        }
    if (symi) {
        const Elf32_Shdr& st = sechdrs[symi];
        const Elf32_Shdr& str = sechdrs[st.sh_link];
        if (st.sh_entsize != sizeof(Elf32_Sym) || st.sh_size % sizeof(Elf32_Sym) || st.sh_offset % 4) {
            pr_err("Invalid symbol table in module (section %u)\n", symi);
            return -ENOEXEC;
        }
        // The type test comes first for a reason: a string table has had its range checked but a
        // no-bits section has not, so the last byte may be read only after it. The final NUL makes
        // every name offset below sh_size a terminated string.
        if (str.sh_type != SHT_STRTAB || !str.sh_size || image_at(info, str.sh_offset)[str.sh_size - 1] != '\0') {
            pr_err("Invalid symbol string table in module (section %u)\n", st.sh_link);
            return -ENOEXEC;
        }
        auto syms = reinterpret_cast<const Elf32_Sym*>(image_at(info, st.sh_offset));
        unsigned int nsyms = st.sh_size / sizeof(Elf32_Sym);
        for (unsigned int i = 1; i < nsyms; i++) {
            Elf32_Half sh = syms[i].st_shndx;
            // In simplify_symbols these three never index the section headers, so they may lie
            // past the table. SHN_UNDEF is 0 and passes the range test as it is.
            bool reserved_ok = sh == SHN_ABS || sh == SHN_COMMON || sh == SHN_LIVEPATCH;
            if (syms[i].st_name >= str.sh_size || (sh >= shnum && !(sh >= SHN_LORESERVE && reserved_ok))) {
                pr_err("Invalid symbol %u in module (section index %u, name offset %u)\n", i, sh,
                       syms[i].st_name);
                return -ENOEXEC;
            }
        }
    }
    for (unsigned int i = 1; i < shnum; i++) {
        const Elf32_Shdr& s = sechdrs[i];
        if (s.sh_type != SHT_RELA && s.sh_type != SHT_REL)
            continue;
        unsigned int entsize = s.sh_type == SHT_RELA ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel);
        // Section 0 is no valid target, and the entries must fill the section exactly: with
        // 12-byte Elf32_Rela entries a size of 24 is two entries and 30 is refused. The offset
        // test keeps the entries aligned for reading in place.
        if (!symi || s.sh_link != symi || s.sh_info == 0 || s.sh_info >= shnum || s.sh_size % entsize ||
            s.sh_offset % 4) {
            pr_err("Invalid relocation section in module (section %u link %u info %u)\n", i, s.sh_link,
                   s.sh_info);
            return -ENOEXEC;
        }
    }
    for (unsigned int i = 1; i < shnum; i++) {
        const Elf32_Shdr& s = sechdrs[i];
        // layout_sections rounds offsets with align - 1 as a mask, which works only for powers of
        // two; 0 and 1 mean no alignment.
        if ((s.sh_flags & SHF_ALLOC) && s.sh_addralign > 1 && !is_power_of_two(s.sh_addralign)) {
            pr_err("Invalid section alignment in module (section %u alignment %u)\n", i, s.sh_addralign);
            return -ENOEXEC;
        }
        // The name can be compared here because module_elf_check has tested each sh_name against
        // the name table first.
        if (strcmp(info->secstrings + s.sh_name, ".gnu.linkonce.this_module") != 0 || !(s.sh_flags & SHF_ALLOC))
            continue;
        // The record is binary interface: exactly one record, in the file, aligned for its
        // type (it is read in place before it is copied), with a name that ends inside its
        // field.
        if (!has_file_bytes(s) || s.sh_size != sizeof(module) || s.sh_offset % alignof(module) ||
            !memchr(image_at(info, s.sh_offset) + offsetof(module, name), '\0', MODULE_NAME_LEN)) {
            pr_err("Invalid module record in module (section %u size %u)\n", i, s.sh_size);
            return -ENOEXEC;
        }
    }
    return 0;
}

// First unformed-or-formed module of that name: the caller holds module_mutex.
module* find_module_any(const char* name)
{
    for (module* m : list_entries(&module_list, &module::list_link))
        if (strcmp(m->name, name) == 0)
            return m;
    return nullptr;
}

bool blacklisted(const char* name)
{
    if (!module_blacklist || !*module_blacklist || !name)
        return false;
    size_t len = strlen(name);
    for (const char* p = module_blacklist; *p;) {
        const char* comma = strchr(p, ',');
        size_t n = comma ? size_t(comma - p) : strlen(p);
        // Lengths are compared first so that only whole names match: with the list "foo,bar",
        // "bar" matches on the second round and "ba" never does.
        if (n == len && memcmp(p, name, len) == 0)
            return true;
        if (!comma)
            break;
        p = comma + 1;
    }
    return false;
}

// The loader's record of what is done, for the unwinding.
enum class load_stage { checked, areas, linked, args, coming };

void layout_sections(module_load_info* info, module* mod, int* err)
{
    struct layout_class {
        Elf32_Word need, exclude;
        unsigned int module_area_layout::*end;
    };
    // Classes are tried in this order and a placed section is not taken again, so one that is both
    // executable and writable lands with the text. Each end value is the running size after its
    // class, which gives text_end <= ro_end <= ro_after_init_end <= size.
    static constexpr layout_class classes[] = {
        {SHF_ALLOC | SHF_EXECINSTR, 0, &module_area_layout::text_end},
        {SHF_ALLOC, SHF_WRITE, &module_area_layout::ro_end},
        {SHF_ALLOC | SHF_RO_AFTER_INIT, 0, &module_area_layout::ro_after_init_end},
        {SHF_ALLOC | SHF_WRITE, 0, nullptr},
        {SHF_ALLOC, 0, nullptr},
    };
    Elf32_Shdr* sechdrs = info->sechdrs;
    unsigned int shnum = info->hdr->e_shnum;
    // From here on sh_entsize holds the section's place and no longer its entry size, so
    // check_tables must have finished with it.
    for (unsigned int i = 0; i < shnum; i++)
        sechdrs[i].sh_entsize = UNPLACED;
    mod->core_area.size = mod->init_area.size = 0;
    for (int pass = 0; pass < 2; pass++) {
        module_area_layout& area = pass == 0 ? mod->core_area : mod->init_area;
        u64 size = 0;
        for (const layout_class& c : classes) {
            for (unsigned int i = 1; i < shnum; i++) {
                Elf32_Shdr& s = sechdrs[i];
                const char* name = info->secstrings + s.sh_name;
                if ((s.sh_flags & c.need) != c.need || (s.sh_flags & c.exclude) || s.sh_entsize != UNPLACED)
                    continue;
                // The name prefix alone decides the area: the core pass takes names that do not
                // start with ".init" and the init pass takes the others, so the module record
                // lands in the core area.
                if ((strncmp(name, ".init", 5) == 0) != (pass == 1))
                    continue;
                u64 align = s.sh_addralign;
                // The record is read through its own type once it is in the core area.
                if (i == info->mod_index && align < alignof(module))
                    align = alignof(module);
                // Rounds up to the alignment: size 10 with align 8 gives (10 + 7) & ~7 = 16, and a
                // 20-byte section then makes size 36. The sums are 64-bit, so the limit test below
                // sees the true value.
                u64 off = align > 1 ? (size + align - 1) & ~(align - 1) : size;
                size = off + s.sh_size;
                if (size > 0x7fffffff) {
                    *err = elf_invalid();
                    return;
                }
                s.sh_entsize = Elf32_Word(off) | (pass == 1 ? Elf32_Word(INIT_OFFSET_MASK) : 0);
            }
            if (c.end)
                area.*c.end = unsigned(size);
        }
        area.size = unsigned(size);
    }
}

void widen_address_bounds(const module_area_layout& area)
{
    unsigned long base = reinterpret_cast<unsigned long>(area.base);
    if (base < module_addr_lowest)
        module_addr_lowest = base;
    if (base + area.size > module_addr_highest)
        module_addr_highest = base + area.size;
}

// Resolves one undefined symbol, waiting while its owner is still initialising.
const kernel_symbol* resolve_symbol_wait(module* mod, const module_load_info* info, const char* name)
{
    char owner[MODULE_NAME_LEN] = "";
    const kernel_symbol* ksym = nullptr;
    auto done = [&] {
        // Each try resolves again and overwrites ksym. Only -EBUSY, an owner still coming, keeps
        // the wait going; any other result ends it.
        ksym = module_resolve_symbol(mod, info, name, owner);
        return !IS_ERR(ksym) || PTR_ERR(ksym) != -EBUSY;
    };
    if (!done()) {
        long r = wait_event_interruptible_timeout(&module_state_wq, done, SYMBOL_WAIT);
        // A timeout gives 0 and a signal a negative value. ksym still holds the -EBUSY of the last
        // try, which makes simplify_symbols fail the load.
        if (r <= 0)
            pr_warn("%s: gave up waiting for init of module %s.\n", mod->name, owner);
    }
    return ksym;
}

int simplify_symbols(module* mod, const module_load_info* info)
{
    const Elf32_Shdr& symsec = info->sechdrs[info->sym_index];
    // For a symbol table that is not itself loaded, sh_addr still points into the file image, so
    // the values are edited there in place.
    auto syms = reinterpret_cast<Elf32_Sym*>(symsec.sh_addr);
    unsigned int nsyms = symsec.sh_size / sizeof(Elf32_Sym);
    int ret = 0;
    // Starts at 1 because ELF reserves symbol 0. A failure does not stop the loop, so each
    // unresolved symbol gets its message and ret keeps the last error.
    for (unsigned int i = 1; i < nsyms; i++) {
        Elf32_Sym& sym = syms[i];
        const char* name = info->strtab + sym.st_name;
        switch (sym.st_shndx) {
        case SHN_COMMON:
            if (strncmp(name, "__gnu_lto", 9) == 0)
                break;
            pr_warn("%s: please compile with -fno-common\n", mod->name);
            ret = -ENOEXEC;
            break;
        case SHN_ABS:
        case SHN_LIVEPATCH:
            break;
        case SHN_UNDEF: {
            const kernel_symbol* ksym = resolve_symbol_wait(mod, info, name);
            if (ksym && !IS_ERR(ksym)) {
                sym.st_value = Elf32_Addr(ksym->value);
                break;
            }
            // A weak symbol that nothing exports keeps its st_value and is not an error; one whose
            // lookup returned an error still fails the load.
            if (!ksym && ELF32_ST_BIND(sym.st_info) == STB_WEAK)
                break;
            ret = ksym ? int(PTR_ERR(ksym)) : -ENOENT;
            pr_warn("%s: Unknown symbol %s (err %d)\n", mod->name, name, ret);
            break;
        }
        default:
            // Turns a section-relative value into an address: value 0x10 in a section placed at
            // 0xd1000000 becomes 0xd1000010.
            sym.st_value += info->sechdrs[sym.st_shndx].sh_addr;
            break;
        }
    }
    return ret;
}

int apply_relocations(module* mod, const module_load_info* info)
{
    unsigned int shnum = info->hdr->e_shnum;
    for (unsigned int i = 1; i < shnum; i++) {
        const Elf32_Shdr& s = info->sechdrs[i];
        unsigned int target = s.sh_info;
        // sh_info is read for sections of every type, and outside relocation sections it was never
        // checked, so the range test must come before its use as an index. Relocations for
        // sections that are not loaded are skipped.
        if (target >= shnum || !(info->sechdrs[target].sh_flags & SHF_ALLOC) || (s.sh_flags & SHF_RELA_LIVEPATCH))
            continue;
        if (s.sh_type == SHT_RELA) {
            int err = module_apply_relocations(info->sechdrs, info->strtab, info->sym_index, i, mod);
            if (err)
                return err;
        } else if (s.sh_type == SHT_REL) {
            pr_err("module %s: REL relocation unsupported\n", mod->name);
            return -ENOEXEC;
        }
    }
    return 0;
}

const void* section_start(const module_load_info* info, const char* name, unsigned int objsize, unsigned int* num)
{
    unsigned int i = module_find_section(info, name);
    // Index 0 means the section is absent, which gives count 0 and a null pointer. A trailing
    // partial object is dropped: 50 bytes with objsize 12 give 4.
    if (num)
        *num = i ? info->sechdrs[i].sh_size / objsize : 0;
    return i ? reinterpret_cast<const void*>(uintptr_t(info->sechdrs[i].sh_addr)) : nullptr;
}

void find_module_sections(module* mod, const module_load_info* info)
{
    // The pointers stored here lead into the module's areas, so the sections must have been copied
    // and sh_addr moved before this runs.
    mod->params = static_cast<kernel_param*>(
        const_cast<void*>(section_start(info, "__param", sizeof(kernel_param), &mod->num_params)));
    mod->exports = static_cast<const kernel_symbol*>(
        section_start(info, "__ksymtab", sizeof(kernel_symbol), &mod->num_exports));
    mod->export_crcs = static_cast<const s32*>(section_start(info, "__kcrctab", 4, nullptr));
    mod->exports_b = static_cast<const kernel_symbol*>(
        section_start(info, "__ksymtab_gpl", sizeof(kernel_symbol), &mod->num_exports_b));
    mod->export_crcs_b = static_cast<const s32*>(section_start(info, "__kcrctab_gpl", 4, nullptr));
    mod->exports_c = static_cast<const kernel_symbol*>(
        section_start(info, "__ksymtab_gpl_future", sizeof(kernel_symbol), &mod->num_exports_c));
    mod->export_crcs_c = static_cast<const s32*>(section_start(info, "__kcrctab_gpl_future", 4, nullptr));
    mod->exception_table = static_cast<exception_table_entry*>(const_cast<void*>(
        section_start(info, "__ex_table", sizeof(exception_table_entry), &mod->num_exception_entries)));
    if (module_find_section(info, "__obsparm"))
        pr_warn("%s: Ignoring obsolete parameters\n", mod->name);
}

// A duplicate of an export the kernel or a formed module already has: the caller holds
// module_mutex.
int verify_exports(module* mod)
{
    struct table {
        const kernel_symbol* syms;
        unsigned int num;
    } tables[] = {{mod->exports, mod->num_exports}, {mod->exports_b, mod->num_exports_b},
                  {mod->exports_c, mod->num_exports_c}};
    for (const table& t : tables) {
        for (unsigned int i = 0; i < t.num; i++) {
            module_symbol_search s = {t.syms[i].name, nullptr, nullptr};
            if (module_find_export(&s)) {
                pr_err("%s: exports duplicate symbol %s (owned by %s)\n", mod->name, t.syms[i].name,
                       s.owner ? s.owner->name : "kernel");
                return -ENOEXEC;
            }
        }
    }
    return 0;
}

int unknown_module_param(char* param, char* val, const char* doing, void* arg)
{
    auto mod = static_cast<module*>(arg);
    if (strcmp(param, "async_probe") == 0) {
        mod->async_probe = true;
        return 0;
    }
    if (strstr(param, "dyndbg"))
        pr_warn("dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds\n");
    else
        pr_warn("%s: unknown parameter '%s' ignored\n", doing, param);
    // An unknown name is no error: returning 0 lets the parsing go on, and the module still loads.
    return 0;
}

int check_entry()
{
    if (!capable(CAP_SYS_MODULE) || modules_disabled)
        return -EPERM;
    return 0;
}

// Once set, module loading stays off until the next boot: the only value accepted is 1.
int modules_disabled_min_max = 1;

__init_text int module_sysctl_init()
{
    (void)register_sysctl("kernel", module_sysctl_table);
    return 0;
}
device_initcall(module_sysctl_init);

// The object's symbol and string tables, its module record (of which only the name and the
// two functions are the object's to give) and its name, refused when blacklisted. 0 or the
// error.
int module_find_record(module_load_info* info, int flags)
{
    Elf32_Shdr* sechdrs = info->sechdrs;
    // Has to run before module_load clears SHF_ALLOC on this section, because module_find_section
    // sees only allocated sections.
    info->info_index = module_find_section(info, ".modinfo");
    info->name = module_get_modinfo(info, "name");
    info->sym_index = 0;
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++)
        if (sechdrs[i].sh_type == SHT_SYMTAB) {
            info->sym_index = i;
            break;
        }
    if (!info->sym_index) {
        pr_warn("%s: module has no symbols (stripped?)\n", load_name(info));
        return -ENOEXEC;
    }
    info->str_index = sechdrs[info->sym_index].sh_link;
    info->strtab = image_at(info, sechdrs[info->str_index].sh_offset);
    info->mod_index = module_find_section(info, ".gnu.linkonce.this_module");
    if (!info->mod_index) {
        pr_warn("%s: No module found in object\n", load_name(info));
        return -ENOEXEC;
    }
    // The record can be used in place because check_tables demanded the exact size, the alignment
    // and a terminated name of any allocated section with this name.
    info->mod = reinterpret_cast<module*>(image_at(info, sechdrs[info->mod_index].sh_offset));
    {
        // Only the name and the two functions are the object's to give; everything else in
        // the record is the loader's state and starts empty, whatever the object carried.
        module* m = info->mod;
        char name[MODULE_NAME_LEN];
        memcpy(name, m->name, MODULE_NAME_LEN);
        int (*init_fn)() = m->init_fn;
        void (*exit_fn)() = m->exit_fn;
        memset(static_cast<void*>(m), 0, sizeof(module));
        memcpy(m->name, name, MODULE_NAME_LEN);
        m->init_fn = init_fn;
        m->exit_fn = exit_fn;
    }
    // The fallback comes before the blacklist test, so an object without a name tag is still
    // matched by its record's name.
    if (!info->name)
        info->name = info->mod->name;
    info->pcpu_index = 0;
    info->vers_index = (flags & MODULE_INIT_IGNORE_MODVERSIONS) ? 0 : module_find_section(info, "__versions");
    if (blacklisted(info->name)) {
        return -EPERM;
    }
    return 0;
}

}  // namespace

sysctl_table module_sysctl_table[] = {
    {"modules_disabled", &modules_disabled, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &modules_disabled_min_max, &modules_disabled_min_max},
    {},
};

int module_check_relocation(const Elf32_Shdr* sechdrs, unsigned int symindex, unsigned int relsec,
                            unsigned int index, Elf32_Word r_info, Elf32_Addr r_offset, unsigned int width,
                            const module* mod)
{
    unsigned int nsyms = sechdrs[symindex].sh_size / sizeof(Elf32_Sym);
    unsigned int symi = ELF32_R_SYM(r_info);
    const Elf32_Shdr& target = sechdrs[sechdrs[relsec].sh_info];
    if (symi >= nsyms) {
        pr_err("%s: relocation %u of section %u names symbol %u of %u\n", mod->name, index, relsec, symi, nsyms);
        return elf_invalid();
    }
    // The first test keeps the subtraction from wrapping. With a 16-byte target and width 4,
    // offset 12 leaves 4 and passes, while offset 13 leaves 3 and is refused.
    if (r_offset > target.sh_size || target.sh_size - r_offset < width) {
        pr_err("%s: relocation %u of section %u at offset 0x%x lies outside its target\n", mod->name, index,
               relsec, r_offset);
        return elf_invalid();
    }
    return 0;
}

int module_find_stub_sections(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, const char* secstrings, module* mod)
{
    mod->core_plt_index = 0;
    mod->init_plt_index = 0;
    for (unsigned int i = 1; i < hdr->e_shnum; i++) {
        const char* name = secstrings + sechdrs[i].sh_name;
        if (strcmp(name, ".init.plt") == 0)
            mod->init_plt_index = i;
        else if (strcmp(name, ".plt") == 0)
            mod->core_plt_index = i;
    }
    // Index 0 stands for not found, as in module_find_section. Both sections are required, even if
    // the module has no other init sections.
    if (!mod->core_plt_index || !mod->init_plt_index) {
        pr_err("module_32: Module doesn't contain .plt or .init.plt sections.\n");
        return -ENOEXEC;
    }
    return 0;
}

int module_elf_check(module_load_info* info)
{
    Elf32_Ehdr* hdr = info->hdr;
    unsigned long len = info->len;
    // The length comes first so that no header field is read beyond a short image; each later test
    // likewise relies on the ones before it.
    if (len < ELF_HEADER_BYTES || memcmp(hdr->e_ident, ELFMAG, SELFMAG) != 0)
        return elf_invalid();
    if (hdr->e_type != ET_REL || hdr->e_machine != EM_PPC || hdr->e_shentsize != sizeof(Elf32_Shdr))
        return elf_invalid();
    // With e_shoff below len the subtraction cannot wrap, and the 64-bit product stays exact: 10
    // headers of 40 bytes need 400 bytes from e_shoff on.
    if (hdr->e_shoff >= len || hdr->e_shoff % 4 ||
        u64(hdr->e_shnum) * sizeof(Elf32_Shdr) > len - hdr->e_shoff)
        return elf_invalid();
    if (hdr->e_shstrndx == 0 || hdr->e_shstrndx >= hdr->e_shnum)
        return elf_invalid();
    info->sechdrs = reinterpret_cast<Elf32_Shdr*>(image_at(info, hdr->e_shoff));
    Elf32_Shdr* sechdrs = info->sechdrs;
    const Elf32_Shdr& strsec = sechdrs[hdr->e_shstrndx];
    // The range is tested here because the loop below skips no-bits sections and would miss a name
    // table marked as one. The last byte must be NUL, so that any name offset below sh_size ends
    // inside the table.
    if (!range_in_image(len, strsec.sh_offset, strsec.sh_size) || strsec.sh_size == 0 ||
        image_at(info, strsec.sh_offset)[strsec.sh_size - 1] != '\0')
        return elf_invalid();
    info->secstrings = image_at(info, strsec.sh_offset);
    // Index 0 serves as the answer for a missing section throughout the loader, so header 0 must
    // describe nothing.
    if (sechdrs[0].sh_type != SHT_NULL || sechdrs[0].sh_size != 0 || sechdrs[0].sh_addr != 0)
        return elf_invalid();
    for (unsigned int i = 1; i < hdr->e_shnum; i++) {
        const Elf32_Shdr& s = sechdrs[i];
        if (s.sh_type == SHT_NULL || s.sh_type == SHT_NOBITS)
            continue;
        if ((s.sh_type == SHT_SYMTAB && (s.sh_link == 0 || s.sh_link >= hdr->e_shnum)) ||
            !range_in_image(len, s.sh_offset, s.sh_size)) {
            pr_err("Invalid ELF section in module (section %u type %u)\n", i, s.sh_type);
            return elf_invalid();
        }
        if ((s.sh_flags & SHF_ALLOC) && s.sh_name >= strsec.sh_size) {
            pr_err("Invalid ELF section name in module (section %u type %u)\n", i, s.sh_type);
            return elf_invalid();
        }
    }
    // Names of sections that are not loaded are read too (lookups by name walk them all).
    for (unsigned int i = 1; i < hdr->e_shnum; i++)
        if (sechdrs[i].sh_name >= strsec.sh_size) {
            pr_err("Invalid ELF section name in module (section %u type %u)\n", i, sechdrs[i].sh_type);
            return elf_invalid();
        }
    // Both checks use names and file ranges without testing them again, so they run after the
    // loops above.
    int err = check_overlaps(info);
    if (!err)
        err = check_tables(info);
    // An -ENOMEM from the overlap check is passed on without the message, since it says nothing
    // about the object.
    if (err == -ENOEXEC)
        return elf_invalid();
    return err;
}

unsigned int module_find_section(const module_load_info* info, const char* name)
{
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        const Elf32_Shdr& s = info->sechdrs[i];
        // The first allocated match wins and 0 means none. A section whose SHF_ALLOC was cleared
        // can no longer be found by name.
        if ((s.sh_flags & SHF_ALLOC) && strcmp(info->secstrings + s.sh_name, name) == 0)
            return i;
    }
    return 0;
}

const char* module_get_modinfo(const module_load_info* info, const char* tag, const char* prev)
{
    if (!info->info_index)
        return nullptr;
    const Elf32_Shdr& s = info->sechdrs[info->info_index];
    // Reads by file offset and not through sh_addr, so it still works once .modinfo is no longer
    // marked for loading. Results last only as long as the image.
    const char* begin = image_at(info, s.sh_offset);
    const char* end = begin + s.sh_size;
    const char* p = begin;
    size_t taglen = strlen(tag);
    if (prev) {
        // prev is the value of an earlier text: go past that text's terminator.
        p = prev + strnlen(prev, size_t(end - prev));
        if (p < end)
            p++;
    }
    while (p < end) {
        size_t n = strnlen(p, size_t(end - p));
        if (p + n == end)
            break;  // a last text without its terminator is not read
        // For tag "name" the text "name=foo" has n 8, more than 4, and '=' at index 4, so the
        // result is "foo". Testing n first keeps p[taglen] inside the text, and the '=' test stops
        // "name" from matching "namespace=x".
        if (n > taglen && strncmp(p, tag, taglen) == 0 && p[taglen] == '=')
            return p + taglen + 1;
        p += n + 1;
    }
    return nullptr;
}

bool module_sysfs_ready() { return module_sysfs_initialized(); }

void* module_area_alloc(unsigned long size)
{
    if (!size)
        return nullptr;
    return vmalloc_range_core(size, 1, VMALLOC_WINDOW_START, VMALLOC_WINDOW_END, GFP_KERNEL, MODULE_AREA_PROT, 0,
                              -1, __builtin_return_address(0));
}

void module_area_free(void* addr) { vfree(addr); }

int module_load(module_load_info* info, const char __user* uargs, int flags)
{
    // Advances only once a step is complete, so the unwinding never touches something that was not
    // set up.
    load_stage stage = load_stage::checked;
    module* mod = nullptr;
    Elf32_Shdr* sechdrs = nullptr;
    char* rest = nullptr;
    int err = module_elf_check(info);
    if (err)
        goto free_image;
    sechdrs = info->sechdrs;

    err = module_find_record(info, flags);
    if (err)
        goto free_image;

    // Sections without file bytes may name any offset: their address is computed as a
    // number, never as a pointer past the image.
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++)
        sechdrs[i].sh_addr = Elf32_Addr(reinterpret_cast<uintptr_t>(info->hdr) + sechdrs[i].sh_offset);
    // Without SHF_ALLOC neither this section nor .modinfo is copied into the module's areas. Their
    // indices were stored before, so module_get_modinfo still works.
    if (info->vers_index)
        sechdrs[info->vers_index].sh_flags &= ~Elf32_Word(SHF_ALLOC);
    if (info->info_index)
        sechdrs[info->info_index].sh_flags &= ~Elf32_Word(SHF_ALLOC);

    if (module_get_modinfo(info, "staging")) {
        add_taint(TAINT_CRAP, LOCKDEP_STILL_OK);
        // Written to the record in the image, after module_find_record has cleared it, and so
        // carried along when the record is copied to the core area.
        info->mod->taint_bits |= 1ul << TAINT_CRAP;
        pr_warn("%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
                info->mod->name);
    }
    if (module_get_modinfo(info, "livepatch")) {
        pr_err("%s: module is marked as livepatch module, but livepatch support is disabled\n", info->mod->name);
        err = -ENOEXEC;
        goto free_image;
    }

    err = module_arch_prepare_sections(info->hdr, sechdrs, info->secstrings, info->mod);
    if (err)
        goto free_image;
    static constexpr const char* ro_after_init_names[] = {".data..ro_after_init", "__jump_table"};
    // The flag must be set before layout_sections, which chooses the class of a writable section
    // by it.
    for (const char* name : ro_after_init_names) {
        unsigned int i = module_find_section(info, name);
        if (i)
            sechdrs[i].sh_flags |= SHF_RO_AFTER_INIT;
    }

    // Layout and copy.
    layout_sections(info, info->mod, &err);
    if (err)
        goto free_image;
    {
        module* tmp = info->mod;
        // The core area is never empty, since it holds the record. The init area may be, and then
        // its base stays null.
        void* core = module_area_alloc(tmp->core_area.size);
        if (!core) {
            err = -ENOMEM;
            goto free_image;
        }
        memset(core, 0, tmp->core_area.size);
        void* init = nullptr;
        if (tmp->init_area.size) {
            init = module_area_alloc(tmp->init_area.size);
            if (!init) {
                module_area_free(core);
                err = -ENOMEM;
                goto free_image;
            }
            memset(init, 0, tmp->init_area.size);
        }
        // Set on the image's record before the loop copies it, so that the copy in the core area
        // already knows both areas.
        tmp->core_area.base = core;
        tmp->init_area.base = init;
        for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
            Elf32_Shdr& s = sechdrs[i];
            if (!(s.sh_flags & SHF_ALLOC))
                continue;
            // Decodes the place chosen by layout_sections: 0x80000040 is init + 0x40, while 0x40
            // is core + 0x40.
            char* dest = s.sh_entsize & INIT_OFFSET_MASK
                             ? static_cast<char*>(init) + (s.sh_entsize & ~INIT_OFFSET_MASK)
                             : static_cast<char*>(core) + s.sh_entsize;
            // A null-typed section has no checked bytes in the file: like a no-bits one it
            // stays zero.
            if (has_file_bytes(s))
                memcpy(dest, image_at(info, s.sh_offset), s.sh_size);
            s.sh_addr = Elf32_Addr(reinterpret_cast<uintptr_t>(dest));
        }
        // From here on the image's record is stale; changes must go to the copy in the core area.
        mod = info->mod = reinterpret_cast<module*>(uintptr_t(sechdrs[info->mod_index].sh_addr));
        stage = load_stage::areas;
    }

    // Enter the list, unformed: a second load of the same name waits here for the first.
    mod->state = MODULE_STATE_UNFORMED;
    // The loop is left with module_mutex held, so no other load can enter the same name between
    // the lookup and list_push_front_rcu.
    for (;;) {
        mutex_lock(&module_mutex);
        module* old = find_module_any(mod->name);
        if (!old)
            break;
        // A module that is live or going refuses this load at once. One that is coming or unformed
        // may still fail, so it is waited for.
        if (old->state != MODULE_STATE_COMING && old->state != MODULE_STATE_UNFORMED) {
            mutex_unlock(&module_mutex);
            err = -EEXIST;
            goto unwind;
        }
        mutex_unlock(&module_mutex);
        // The predicate drops the mutex when it returns, so its answer may be out of date and the
        // loop looks again. If the other module went live, the next round ends in -EEXIST; if it
        // left the list, the name is free.
        err = wait_event_interruptible(&module_state_wq, [&] {
            mutex_guard g(&module_mutex);
            module* m = find_module_any(mod->name);
            return !m || m->state == MODULE_STATE_LIVE;
        });
        if (err)
            goto unwind;
    }
    widen_address_bounds(mod->core_area);
    if (mod->init_area.size)
        widen_address_bounds(mod->init_area);
    list_push_front_rcu(&mod->list_link, &module_list);
    mutex_unlock(&module_mutex);
    stage = load_stage::linked;

    // One reference is the base and one the loader's, which do_init_module drops. The count was
    // cleared with the rest of the record, so try_module_get fails on the listed module until this
    // line.
    atomic_set(&mod->refcnt, 2);
    list_init(&mod->users_list);
    list_init(&mod->uses_list);
    __mutex_init(&mod->param_lock, "&mod->param_lock", nullptr);

    find_module_sections(mod, info);
    module_info_attrs_setup(mod, info);

    // Symbol values must be final addresses before relocations are computed from them.
    // module_mutex is not held here, because module_resolve_symbol takes it and the wait may be
    // long.
    err = simplify_symbols(mod, info);
    if (err)
        goto unwind;
    err = apply_relocations(mod, info);
    if (err)
        goto unwind;

    // Relocation settles the addresses in the entries, so sorting comes after it;
    // module_init_extable_trim later depends on this order.
    if (mod->num_exception_entries)
        exception_table_sort(mod->exception_table, mod->exception_table + mod->num_exception_entries);
    (void)module_arch_finalize(info->hdr, sechdrs, mod);
    // Comes after the relocations and module_arch_finalize, since PowerPC does not by itself keep
    // instruction fetches in step with code written as data.
    if (mod->init_area.base)
        flush_icache_range(reinterpret_cast<unsigned long>(mod->init_area.base),
                           reinterpret_cast<unsigned long>(mod->init_area.base) + mod->init_area.size);
    flush_icache_range(reinterpret_cast<unsigned long>(mod->core_area.base),
                       reinterpret_cast<unsigned long>(mod->core_area.base) + mod->core_area.size);

    mod->args = strndup_user(uargs, long(MODULE_ARGS_MAX));
    if (IS_ERR(mod->args)) {
        err = int(PTR_ERR(mod->args));
        mod->args = nullptr;
        goto unwind;
    }
    stage = load_stage::args;

    // The duplicate test and the change to coming share one hold of the mutex, so that two loads
    // exporting the same name cannot both pass.
    mutex_lock(&module_mutex);
    err = verify_exports(mod);
    if (err) {
        mutex_unlock(&module_mutex);
        goto unwind;
    }
    module_bug_table_locate(info, mod);
    mod->state = MODULE_STATE_COMING;
    mutex_unlock(&module_mutex);
    stage = load_stage::coming;

    (void)module_notify(MODULE_EVENT_COMING, mod);

    {
        char* after = param_parse_args(mod->name, mod->args, mod->params, mod->num_params, -32768, 32767, mod,
                                       unknown_module_param, &rest);
        if (rest)
            pr_warn("%s: parameters '%s' after `--' ignored\n", mod->name, rest);
        if (IS_ERR(after)) {
            err = int(PTR_ERR(after));
            goto unwind;
        }
    }

    if (!module_sysfs_ready()) {
        pr_err("%s: module sysfs not initialized\n", mod->name);
        err = -EINVAL;
        goto unwind;
    }
    // A hit comes with a reference, which is given back at once because only its existence
    // matters.
    if (kobject* k = kset_find_obj(modules_kset, mod->name)) {
        kobject_put(k);
        pr_err("%s: module is already loaded\n", mod->name);
        err = -EINVAL;
        goto unwind;
    }
    err = module_sysfs_setup(mod, info);
    if (err)
        goto unwind;

    // The name, the string tables and the section headers in info may all point into the image, so
    // nothing after this may use them. A failure in do_init_module is cleaned up there and not by
    // the unwinding below.
    vfree(info->hdr);
    info->hdr = nullptr;
    return do_init_module(mod);

unwind:
    // Stages compare by order, so each block runs for its own stage and all later ones: a failure
    // at args skips this block and runs the three below.
    if (stage >= load_stage::coming) {
        mod->state = MODULE_STATE_GOING;
        param_table_free(mod->params, mod->num_params);
        (void)module_notify(MODULE_EVENT_GOING, mod);
        mutex_lock(&module_mutex);
        module_bug_list_remove(mod);
        mutex_unlock(&module_mutex);
    }
    if (stage >= load_stage::args) {
        synchronize_rcu();
        kfree(mod->args);
    }
    if (stage >= load_stage::linked) {
        module_info_attrs_free(mod);
        module_unuse_all(mod);
        mutex_lock(&module_mutex);
        list_unlink_rcu(&mod->list_link);
        // Loaders waiting for this name test the list under module_mutex, so they see the entry
        // gone once they get the lock.
        wake_up_all(&module_state_wq);
        mutex_unlock(&module_mutex);
        // RCU readers may still be on the record after it leaves the list, and the record lies in
        // the core area freed next.
        synchronize_rcu();
    }
    if (stage >= load_stage::areas) {
        // Both bases are fields of the record, which lies inside the core area, so that area is
        // freed last.
        void* core = mod->core_area.base;
        module_area_free(mod->init_area.base);
        module_area_free(core);
    }
free_image:
    vfree(info->hdr);
    info->hdr = nullptr;
    return err;
}

long module_syscall_load(void __user* umod, unsigned long len, const char __user* uargs)
{
    int err = check_entry();
    if (err)
        return err;
    if (len < ELF_HEADER_BYTES)
        return -ENOEXEC;
    auto buf = static_cast<char*>(__vmalloc(len, GFP_KERNEL | __GFP_NOWARN, PAGE_KERNEL));
    if (!buf)
        return -ENOMEM;
    for (unsigned long done = 0; done < len;) {
        // Copies at most 64 KiB between calls to cond_resched: 150000 bytes go as 65536, 65536 and
        // 18928.
        unsigned long n = len - done < COPY_CHUNK ? len - done : COPY_CHUNK;
        if (user_copy_in(buf + done, static_cast<const char __user*>(umod) + done, n)) {
            vfree(buf);
            return -EFAULT;
        }
        done += n;
        cond_resched();
    }
    // Only the image and its length are set; module_elf_check and module_find_record fill in the
    // rest. module_load takes over buf and frees it whatever the result.
    module_load_info info = {};
    info.hdr = reinterpret_cast<Elf32_Ehdr*>(buf);
    info.len = len;
    return module_load(&info, uargs, 0);
}

long module_syscall_load_fd(int fd, const char __user* uargs, int flags)
{
    int err = check_entry();
    if (err)
        return err;
    if (flags & ~ALL_INIT_FLAGS)
        return -EINVAL;
    void* buf = nullptr;
    s64 size = 0;
    err = kernel_read_file_from_fd(fd, &buf, &size, MODULE_FILE_MAX, READING_MODULE);
    if (err < 0)
        return err;
    module_load_info info = {};
    info.hdr = static_cast<Elf32_Ehdr*>(buf);
    // The read was limited to MODULE_FILE_MAX, so the 64-bit size fits an unsigned long of 32
    // bits.
    info.len = static_cast<unsigned long>(size);
    return module_load(&info, uargs, flags);
}

}  // namespace varnu
