// A whole module load on the e500 itself: a tiny object written here (its record, a text with
// an initialisation function that calls into kernel text far below the module area, and an
// exit function), handed to system call 128 from user memory of the case's own, run, found
// live, refused a second time, and unloaded.
#include "../ktest.h"
#include "../user_space.h"

#include <asm/mmu_context.h>
#include <uapi/varnu/elf.h>
#include <uapi/varnu/mman.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/mm.h>
#include <varnu/mmap_create.h>
#include <varnu/module.h>
#include <varnu/mutex.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

// The kernel function the tiny module's initialisation calls.
extern "C" [[gnu::noinline]] int ktest_modload_target(int x);

namespace varnu::ktest {
int ktest_modload_seen;
}

extern "C" int ktest_modload_target(int x)
{
    varnu::ktest::ktest_modload_seen = x;
    return 0;
}
EXPORT_SYMBOL(ktest_modload_target);

namespace varnu::ktest {

namespace {

constexpr unsigned long USER = 0x30000000;  // the case's user memory
constexpr unsigned long USER_BYTES = 4 * 4096;

enum : unsigned {
    S_RECORD = 1,
    S_MODINFO,
    S_TEXT,
    S_PLT,
    S_INIT_PLT,
    S_SYMTAB,
    S_STRTAB,
    S_RELA_TEXT,
    S_RELA_RECORD,
    S_SHSTRTAB,
    S_COUNT,
};

// init: stwu r1,-16(r1); mflr r0; stw r0,20(r1); li r3,7; bl target; lwz r0,20(r1);
//       mtlr r0; addi r1,r1,16; blr    exit (offset 36): blr
constexpr u32 TEXT[] = {0x9421FFF0, 0x7C0802A6, 0x90010014, 0x38600007, 0x48000001,
                        0x80010014, 0x7C0803A6, 0x38210010, 0x4E800020, 0x4E800020};
constexpr u32 CALL_OFFSET = 16;
constexpr u32 EXIT_OFFSET = 36;
constexpr char STRTAB[] = "\0ktiny_init\0ktiny_exit\0ktest_modload_target";
constexpr char SHSTRTAB[] = "\0.gnu.linkonce.this_module\0.modinfo\0.text\0.plt\0.init.plt\0.symtab\0"
                            ".strtab\0.rela.text\0.rela.gnu.linkonce.this_module\0.shstrtab";
constexpr char MODINFO[] = "name=ktiny";

struct tiny_object {
    Elf32_Ehdr eh;
    module record;
    char modinfo[sizeof(MODINFO)];
    alignas(4) u32 text[ARRAY_SIZE(TEXT)];
    Elf32_Sym syms[4];
    char strtab[sizeof(STRTAB)];
    alignas(4) Elf32_Rela rela_text[1];
    Elf32_Rela rela_record[2];
    char shstrtab[sizeof(SHSTRTAB)];
    alignas(4) Elf32_Shdr sh[S_COUNT];
};

unsigned name_of(const char* name)
{
    for (unsigned off = 0; off < sizeof(SHSTRTAB);) {
        if (strcmp(SHSTRTAB + off, name) == 0)
            return off;
        off += unsigned(strlen(SHSTRTAB + off)) + 1;
    }
    return 0;
}

template <typename T>
u32 offset_of(const tiny_object& o, const T& field)
{
    return u32(reinterpret_cast<const char*>(&field) - reinterpret_cast<const char*>(&o));
}

void build(tiny_object& o)
{
    memset(&o, 0, sizeof o);
    memcpy(o.eh.e_ident, ELFMAG, SELFMAG);
    o.eh.e_ident[EI_CLASS] = ELFCLASS32;
    o.eh.e_ident[EI_DATA] = ELFDATA2MSB;
    o.eh.e_ident[EI_VERSION] = EV_CURRENT;
    o.eh.e_type = ET_REL;
    o.eh.e_machine = EM_PPC;
    o.eh.e_version = EV_CURRENT;
    o.eh.e_shoff = offset_of(o, o.sh);
    o.eh.e_ehsize = sizeof(Elf32_Ehdr);
    o.eh.e_shentsize = sizeof(Elf32_Shdr);
    o.eh.e_shnum = S_COUNT;
    o.eh.e_shstrndx = S_SHSTRTAB;
    memcpy(o.record.name, "ktiny", 6);
    memcpy(o.modinfo, MODINFO, sizeof MODINFO);
    memcpy(o.text, TEXT, sizeof TEXT);
    memcpy(o.strtab, STRTAB, sizeof STRTAB);
    memcpy(o.shstrtab, SHSTRTAB, sizeof SHSTRTAB);
    o.syms[1] = {1, 0, 36, (STB_LOCAL << 4) | 2, 0, S_TEXT};                      // ktiny_init
    o.syms[2] = {12, EXIT_OFFSET, 4, (STB_LOCAL << 4) | 2, 0, S_TEXT};            // ktiny_exit
    o.syms[3] = {23, 0, 0, (STB_GLOBAL << 4) | 2, 0, SHN_UNDEF};                  // the kernel's
    o.rela_text[0] = {CALL_OFFSET, (3u << 8) | R_PPC_REL24, 0};
    o.rela_record[0] = {u32(offsetof(module, init_fn)), (1u << 8) | R_PPC_ADDR32, 0};
    o.rela_record[1] = {u32(offsetof(module, exit_fn)), (2u << 8) | R_PPC_ADDR32, 0};

    auto sec = [&](unsigned i, const char* name, u32 type, u32 flags, u32 off, u32 size, u32 align) {
        Elf32_Shdr& s = o.sh[i];
        s.sh_name = name_of(name);
        s.sh_type = type;
        s.sh_flags = flags;
        s.sh_offset = off;
        s.sh_size = size;
        s.sh_addralign = align;
    };
    sec(S_RECORD, ".gnu.linkonce.this_module", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, offset_of(o, o.record),
        sizeof(module), 4);
    sec(S_MODINFO, ".modinfo", SHT_PROGBITS, SHF_ALLOC, offset_of(o, o.modinfo), sizeof o.modinfo, 1);
    sec(S_TEXT, ".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, offset_of(o, o.text), sizeof o.text, 4);
    sec(S_PLT, ".plt", SHT_NOBITS, SHF_ALLOC | SHF_EXECINSTR, 0, 0, 16);
    sec(S_INIT_PLT, ".init.plt", SHT_NOBITS, SHF_ALLOC | SHF_EXECINSTR, 0, 0, 16);
    sec(S_SYMTAB, ".symtab", SHT_SYMTAB, 0, offset_of(o, o.syms), sizeof o.syms, 4);
    o.sh[S_SYMTAB].sh_link = S_STRTAB;
    o.sh[S_SYMTAB].sh_info = 3;
    o.sh[S_SYMTAB].sh_entsize = sizeof(Elf32_Sym);
    sec(S_STRTAB, ".strtab", SHT_STRTAB, 0, offset_of(o, o.strtab), sizeof o.strtab, 1);
    sec(S_RELA_TEXT, ".rela.text", SHT_RELA, SHF_INFO_LINK, offset_of(o, o.rela_text), sizeof o.rela_text, 4);
    o.sh[S_RELA_TEXT].sh_link = S_SYMTAB;
    o.sh[S_RELA_TEXT].sh_info = S_TEXT;
    o.sh[S_RELA_TEXT].sh_entsize = sizeof(Elf32_Rela);
    sec(S_RELA_RECORD, ".rela.gnu.linkonce.this_module", SHT_RELA, SHF_INFO_LINK, offset_of(o, o.rela_record),
        sizeof o.rela_record, 4);
    o.sh[S_RELA_RECORD].sh_link = S_SYMTAB;
    o.sh[S_RELA_RECORD].sh_info = S_RECORD;
    o.sh[S_RELA_RECORD].sh_entsize = sizeof(Elf32_Rela);
    sec(S_SHSTRTAB, ".shstrtab", SHT_STRTAB, 0, offset_of(o, o.shstrtab), sizeof o.shstrtab, 1);
}

module* listed(const char* name)
{
    mutex_guard g(&module_mutex);
    for (module* m : list_entries(&module_list, &module::list_link))
        if (strcmp(m->name, name) == 0)
            return m;
    return nullptr;
}

void tiny_module_loads_runs_and_unloads()
{
    static tiny_object obj;
    build(obj);
    static_assert(sizeof(tiny_object) + 64 <= USER_BYTES);
    user_space us;
    if (!KTEST_EXPECT(us.enter(USER, USER_BYTES)))
        return;
    auto uimg = reinterpret_cast<void __user*>(USER);
    auto uargs = reinterpret_cast<char __user*>(USER + sizeof(tiny_object));
    if (!KTEST_EXPECT(user_copy_out(uimg, &obj, sizeof obj) == 0 && user_copy_out(uargs, "", 1) == 0))
        return;

    ktest_modload_seen = 0;
    long r = module_syscall_load(uimg, sizeof obj, uargs);
    KTEST_EXPECT(r == 0);
    KTEST_EXPECT(ktest_modload_seen == 7);  // the init ran and its far call reached kernel text
    module* mod = listed("ktiny");
    if (!KTEST_EXPECT(mod != nullptr))
        return;
    KTEST_EXPECT(mod->state == MODULE_STATE_LIVE);
    unsigned long text = reinterpret_cast<unsigned long>(mod->core_area.base);
    KTEST_EXPECT(reinterpret_cast<unsigned long>(mod->init_fn) == text);
    KTEST_EXPECT(reinterpret_cast<unsigned long>(mod->exit_fn) == text + EXIT_OFFSET);
    KTEST_EXPECT(mod->init_area.base == nullptr);
    KTEST_EXPECT(module_addr_lowest <= text && module_addr_highest >= text + mod->core_area.size);

    KTEST_EXPECT(module_syscall_load(uimg, sizeof obj, uargs) == -EEXIST);
    KTEST_EXPECT(listed("ktiny") == mod);

    auto uname = reinterpret_cast<char __user*>(USER + sizeof(tiny_object) + 8);
    KTEST_EXPECT(user_copy_out(uname, "ktiny", 6) == 0);
    KTEST_EXPECT(module_syscall_delete(uname, 0) == 0);
    KTEST_EXPECT(listed("ktiny") == nullptr);
}

void broken_tiny_object_leaves_nothing()
{
    static tiny_object obj;
    build(obj);
    obj.rela_text[0].r_info = (9u << 8) | R_PPC_REL24;  // a symbol past the table
    user_space us;
    if (!KTEST_EXPECT(us.enter(USER, USER_BYTES)))
        return;
    auto uimg = reinterpret_cast<void __user*>(USER);
    auto uargs = reinterpret_cast<char __user*>(USER + sizeof(tiny_object));
    if (!KTEST_EXPECT(user_copy_out(uimg, &obj, sizeof obj) == 0 && user_copy_out(uargs, "", 1) == 0))
        return;
    ktest_modload_seen = 0;
    KTEST_EXPECT(module_syscall_load(uimg, sizeof obj, uargs) == -ENOEXEC);
    KTEST_EXPECT(ktest_modload_seen == 0);
    KTEST_EXPECT(listed("ktiny") == nullptr);
}

}  // namespace

extern const test_case modload_cases[] = {
    {"modload: a tiny module loads, runs, is refused twice and unloads", tiny_module_loads_runs_and_unloads},
    {"modload: a broken relocation leaves nothing", broken_tiny_object_leaves_nothing},
};
extern const unsigned modload_case_count = ARRAY_SIZE(modload_cases);

}  // namespace varnu::ktest
