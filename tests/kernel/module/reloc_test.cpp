// Module relocations and call stubs on the e500 itself: a synthetic object (section headers,
// symbols and relocation entries in kernel memory) whose sections sit in real module areas,
// so that a call from the module area to kernel text, much more than 32 MiB away, goes
// through a stub that actually runs.
#include <asm/cacheflush.h>
#include <asm/feature-fixups.h>
#include <asm/module.h>
#include <uapi/varnu/elf.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/module.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "../klog.h"
#include "../ktest.h"

// The kernel function the module code calls: far below the module area.
extern "C" [[gnu::noinline]] int ktest_module_far_target(int x)
{
    asm volatile("" ::: "memory");
    return 3 * x + 1;
}

namespace varnu::ktest {

namespace {

constexpr u32 INSN_B = 0x48000000;   // b .
constexpr u32 INSN_BL = 0x48000001;  // bl .
constexpr u32 AREA = 4096;

// Section indices of the fixture object.
enum : unsigned {
    S_TEXT = 1,       // core, offset 0
    S_TEXT_INIT,      // ".text.init": a core section whose name merely contains ".init"
    S_PLT,            // core, offset 256
    S_INIT_TEXT,      // init, offset 0
    S_INIT_PLT,       // init, offset 256
    S_RELA_TEXT,
    S_RELA_TEXT_INIT,
    S_RELA_INIT_TEXT,
    S_SYMTAB,
    S_SHSTRTAB,
    S_COUNT,
};
constexpr unsigned MAX_RELA = 8;
constexpr unsigned MAX_SYMS = 8;

struct object_image {
    Elf32_Ehdr hdr;
    char names[192];
    Elf32_Rela rela[3][MAX_RELA];  // .rela.text, .rela.text.init, .rela.init.text
    Elf32_Sym syms[MAX_SYMS];
};

struct fixture {
    object_image* img = nullptr;
    Elf32_Shdr sh[S_COUNT] = {};
    module* mod = nullptr;
    char* core = nullptr;
    char* init = nullptr;

    bool ok() const { return img && mod && core && init; }

    fixture()
    {
        img = static_cast<object_image*>(kzalloc(sizeof(object_image), GFP_KERNEL));
        mod = static_cast<module*>(kzalloc(sizeof(module), GFP_KERNEL));
        core = static_cast<char*>(module_area_alloc(AREA));
        init = static_cast<char*>(module_area_alloc(AREA));
        if (!ok())
            return;
        memset(core, 0, AREA);
        memset(init, 0, AREA);
        memcpy(mod->name, "relocfix", sizeof("relocfix"));
        mod->core_area.base = core;
        mod->core_area.size = AREA;
        mod->init_area.base = init;
        mod->init_area.size = AREA;

        img->hdr.e_shnum = S_COUNT;
        img->hdr.e_shstrndx = S_SHSTRTAB;
        unsigned pos = 1;
        auto name = [&](unsigned i, const char* n) {
            sh[i].sh_name = pos;
            memcpy(img->names + pos, n, strlen(n) + 1);
            pos += strlen(n) + 1;
        };
        auto progbits = [&](unsigned i, const char* n, char* addr, u32 size, u32 type) {
            name(i, n);
            sh[i].sh_type = type;
            sh[i].sh_flags = SHF_ALLOC | SHF_EXECINSTR;
            sh[i].sh_addr = u32(reinterpret_cast<unsigned long>(addr));
            sh[i].sh_size = size;
        };
        progbits(S_TEXT, ".text", core, 64, SHT_PROGBITS);
        progbits(S_TEXT_INIT, ".text.init", core + 64, 64, SHT_PROGBITS);
        progbits(S_PLT, ".plt", core + 256, 0, SHT_NOBITS);
        progbits(S_INIT_TEXT, ".init.text", init, 64, SHT_PROGBITS);
        progbits(S_INIT_PLT, ".init.plt", init + 256, 0, SHT_NOBITS);
        const char* rela_names[3] = {".rela.text", ".rela.text.init", ".rela.init.text"};
        const unsigned targets[3] = {S_TEXT, S_TEXT_INIT, S_INIT_TEXT};
        for (unsigned k = 0; k < 3; k++) {
            unsigned i = S_RELA_TEXT + k;
            name(i, rela_names[k]);
            sh[i].sh_type = SHT_RELA;
            sh[i].sh_flags = SHF_INFO_LINK;
            sh[i].sh_offset = u32(offsetof(object_image, rela) + k * sizeof(img->rela[0]));
            sh[i].sh_addr = u32(reinterpret_cast<unsigned long>(img->rela[k]));
            sh[i].sh_info = targets[k];
            sh[i].sh_link = S_SYMTAB;
        }
        name(S_SYMTAB, ".symtab");
        sh[S_SYMTAB].sh_type = SHT_SYMTAB;
        sh[S_SYMTAB].sh_offset = u32(offsetof(object_image, syms));
        sh[S_SYMTAB].sh_addr = u32(reinterpret_cast<unsigned long>(img->syms));
        sh[S_SYMTAB].sh_size = sizeof(img->syms);
        name(S_SHSTRTAB, ".shstrtab");
        sh[S_SHSTRTAB].sh_type = SHT_STRTAB;
        sh[S_SHSTRTAB].sh_offset = u32(offsetof(object_image, names));
        sh[S_SHSTRTAB].sh_addr = u32(reinterpret_cast<unsigned long>(img->names));
        sh[S_SHSTRTAB].sh_size = pos;
    }

    ~fixture()
    {
        module_area_free(init);
        module_area_free(core);
        kfree(mod);
        kfree(img);
    }

    u32* word(unsigned sec, u32 off) { return reinterpret_cast<u32*>(sh[sec].sh_addr + off); }
    u32 addr(unsigned sec, u32 off) const { return sh[sec].sh_addr + off; }

    // Symbol `i` gets value `v`.
    void sym(unsigned i, u32 v) { img->syms[i].st_value = v; }

    // A relocation in the section that patches `target`.
    void rela(unsigned target, u32 off, unsigned symi, u32 type, s32 addend)
    {
        unsigned k = target == S_TEXT ? 0 : target == S_TEXT_INIT ? 1 : 2;
        Elf32_Shdr& rs = sh[S_RELA_TEXT + k];
        unsigned n = rs.sh_size / sizeof(Elf32_Rela);
        img->rela[k][n] = {off, (symi << 8) | type, addend};
        rs.sh_size += sizeof(Elf32_Rela);
    }

    int prepare() { return module_arch_prepare_sections(&img->hdr, sh, img->names, mod); }

    // Applies every relocation section in index order; the first error.
    int apply()
    {
        for (unsigned i = S_RELA_TEXT; i <= S_RELA_INIT_TEXT; i++) {
            int err = module_apply_relocations(sh, nullptr, S_SYMTAB, i, mod);
            if (err)
                return err;
        }
        return 0;
    }
};

// The address a relative branch at `insn` reaches.
u32 branch_target(const u32* insn)
{
    u32 field = *insn & 0x03FFFFFC;
    s32 delta = s32(field << 6) >> 6;
    return u32(reinterpret_cast<unsigned long>(insn)) + u32(delta);
}

u32 far_target() { return u32(reinterpret_cast<unsigned long>(&ktest_module_far_target)); }

bool stub_loads(const u32* stub, u32 target)
{
    return stub[0] == (0x3D800000 | ((target + 0x8000) >> 16)) && stub[1] == (0x398C0000 | (target & 0xFFFF)) &&
           stub[2] == 0x7D8903A6 && stub[3] == 0x4E800420;
}

// Three calls from core text to one kernel function: the two without addend share one stub,
// the one with an addend gets its own; the budget is exactly those two stubs, and the code
// really reaches the kernel through the stub.
void far_calls_go_through_shared_stubs()
{
    fixture f;
    if (!KTEST_EXPECT(f.ok()))
        return;
    u32 t = far_target();
    u32 here = f.addr(S_TEXT, 0);
    KTEST_EXPECT((here > t ? here - t : t - here) > 0x2000000u);
    *f.word(S_TEXT, 0) = INSN_B;  // the module function: a tail call into the kernel
    *f.word(S_TEXT, 4) = INSN_BL;
    *f.word(S_TEXT, 8) = INSN_BL;
    f.sym(1, t);
    f.rela(S_TEXT, 0, 1, R_PPC_REL24, 0);
    f.rela(S_TEXT, 4, 1, R_PPC_REL24, 0);
    f.rela(S_TEXT, 8, 1, R_PPC_REL24, 4);
    KTEST_EXPECT(f.prepare() == 0);
    KTEST_EXPECT(f.mod->core_plt_index == S_PLT && f.mod->init_plt_index == S_INIT_PLT);
    KTEST_EXPECT(f.sh[S_PLT].sh_size == 32 && f.sh[S_INIT_PLT].sh_size == 0);
    if (!KTEST_EXPECT(f.apply() == 0))
        return;
    u32 a = branch_target(f.word(S_TEXT, 0));
    u32 b = branch_target(f.word(S_TEXT, 4));
    u32 c = branch_target(f.word(S_TEXT, 8));
    KTEST_EXPECT(a == b);
    KTEST_EXPECT(a != c);
    KTEST_EXPECT(a >= f.addr(S_PLT, 0) && a + 16 <= f.addr(S_PLT, 32));
    KTEST_EXPECT(c >= f.addr(S_PLT, 0) && c + 16 <= f.addr(S_PLT, 32));
    KTEST_EXPECT(stub_loads(reinterpret_cast<u32*>(a), t));
    KTEST_EXPECT(stub_loads(reinterpret_cast<u32*>(c), t + 4));
    // The opcode and link bits stay.
    KTEST_EXPECT((*f.word(S_TEXT, 0) & 0xFC000003) == INSN_B && (*f.word(S_TEXT, 4) & 0xFC000003) == INSN_BL);
    flush_icache_range(reinterpret_cast<unsigned long>(f.core), reinterpret_cast<unsigned long>(f.core) + AREA);
    auto fn = reinterpret_cast<int (*)(int)>(f.core);
    KTEST_EXPECT(fn(5) == 16);
    KTEST_EXPECT(fn(-2) == -5);
}

// Init code takes its stubs from ".init.plt"; a core section whose name only contains
// ".init" is budgeted and served from ".plt", like the layout places it.
void init_code_uses_the_init_stub_section()
{
    fixture f;
    if (!KTEST_EXPECT(f.ok()))
        return;
    u32 t = far_target();
    *f.word(S_TEXT_INIT, 0) = INSN_BL;
    *f.word(S_INIT_TEXT, 0) = INSN_B;
    f.sym(1, t);
    f.rela(S_TEXT_INIT, 0, 1, R_PPC_REL24, 0);
    f.rela(S_INIT_TEXT, 0, 1, R_PPC_REL24, 0);
    KTEST_EXPECT(f.prepare() == 0);
    KTEST_EXPECT(f.sh[S_PLT].sh_size == 16 && f.sh[S_INIT_PLT].sh_size == 16);
    if (!KTEST_EXPECT(f.apply() == 0))
        return;
    KTEST_EXPECT(branch_target(f.word(S_TEXT_INIT, 0)) == f.addr(S_PLT, 0));
    KTEST_EXPECT(branch_target(f.word(S_INIT_TEXT, 0)) == f.addr(S_INIT_PLT, 0));
    KTEST_EXPECT(stub_loads(f.word(S_PLT, 0), t) && stub_loads(f.word(S_INIT_PLT, 0), t));
    flush_icache_range(reinterpret_cast<unsigned long>(f.init), reinterpret_cast<unsigned long>(f.init) + AREA);
    KTEST_EXPECT(reinterpret_cast<int (*)(int)>(f.init)(7) == 22);
}

// Branches right at the edge of the reach are patched in place; one word further goes
// through a stub.
void branch_reach_boundaries()
{
    struct {
        s32 delta;
        bool direct;
    } const cases[] = {
        {0x1FFFFFC, true},
        {0x2000000, false},
        {-0x2000000, true},
        {-0x2000004, false},
    };
    fixture f;
    if (!KTEST_EXPECT(f.ok()))
        return;
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        *f.word(S_TEXT, 4 * i) = INSN_BL;
        f.sym(1 + i, f.addr(S_TEXT, 4 * i) + u32(cases[i].delta));
        f.rela(S_TEXT, 4 * i, 1 + i, R_PPC_REL24, 0);
    }
    KTEST_EXPECT(f.prepare() == 0);
    if (!KTEST_EXPECT(f.apply() == 0))
        return;
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        u32 target = f.addr(S_TEXT, 4 * i) + u32(cases[i].delta);
        u32 reached = branch_target(f.word(S_TEXT, 4 * i));
        if (cases[i].direct) {
            KTEST_EXPECT(reached == target);
        } else {
            KTEST_EXPECT(reached >= f.addr(S_PLT, 0) && reached < f.addr(S_PLT, f.sh[S_PLT].sh_size));
            KTEST_EXPECT(stub_loads(reinterpret_cast<u32*>(reached), target));
        }
    }
}

// The stub's first word carries the high half adjusted for the sign of the low half, which
// the add-immediate extends.
void stub_splits_the_target_by_the_low_half_sign()
{
    struct {
        u32 target;
        u32 word0, word1;
    } const cases[] = {
        {0xC0012345, 0x3D80C001, 0x398C2345},
        {0xC0018000, 0x3D80C002, 0x398C8000},
    };
    fixture f;
    if (!KTEST_EXPECT(f.ok()))
        return;
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        *f.word(S_TEXT, 4 * i) = INSN_BL;
        f.sym(1 + i, cases[i].target);
        f.rela(S_TEXT, 4 * i, 1 + i, R_PPC_REL24, 0);
    }
    KTEST_EXPECT(f.prepare() == 0);
    if (!KTEST_EXPECT(f.apply() == 0))
        return;
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        auto stub = reinterpret_cast<const u32*>(branch_target(f.word(S_TEXT, 4 * i)));
        KTEST_EXPECT(stub[0] == cases[i].word0 && stub[1] == cases[i].word1);
        // What lis/addi compute is the target again.
        KTEST_EXPECT((stub[0] << 16) + u32(s32(s16(stub[1] & 0xFFFF))) == cases[i].target);
    }
}

// The data relocation types write their fields and nothing next to them.
void data_relocations_write_their_fields()
{
    fixture f;
    if (!KTEST_EXPECT(f.ok()))
        return;
    const u32 value = 0x12347FF0;  // plus the addend 0x10: 0x12348000
    f.sym(1, value);
    memset(f.core, 0xAA, 64);
    f.rela(S_TEXT, 0, 1, R_PPC_ADDR32, 0x10);
    f.rela(S_TEXT, 8, 1, R_PPC_ADDR16_LO, 0x10);
    f.rela(S_TEXT, 16, 1, R_PPC_ADDR16_HI, 0x10);
    f.rela(S_TEXT, 24, 1, R_PPC_ADDR16_HA, 0x10);
    f.rela(S_TEXT, 32, 1, R_PPC_REL32, 0x10);
    KTEST_EXPECT(f.prepare() == 0);
    KTEST_EXPECT(f.sh[S_PLT].sh_size == 0);
    if (!KTEST_EXPECT(f.apply() == 0))
        return;
    auto half = [&](u32 off) { return *reinterpret_cast<u16*>(f.core + off); };
    KTEST_EXPECT(*f.word(S_TEXT, 0) == 0x12348000);
    KTEST_EXPECT(half(8) == 0x8000 && half(10) == 0xAAAA);
    KTEST_EXPECT(half(16) == 0x1234 && half(18) == 0xAAAA);
    KTEST_EXPECT(half(24) == 0x1235 && half(26) == 0xAAAA);
    KTEST_EXPECT(*f.word(S_TEXT, 32) == 0x12348000 - f.addr(S_TEXT, 32));
    KTEST_EXPECT(*f.word(S_TEXT, 4) == 0xAAAAAAAA && *f.word(S_TEXT, 36) == 0xAAAAAAAA);
}

// Entries the loader must not act on: each refuses the module with -ENOEXEC and its message,
// and leaves the location as it was.
void bad_entries_are_refused()
{
    struct {
        const char* what;
        u32 off;
        unsigned symi;
        u32 type;
        int plt;  // 0: as sized; 1: emptied; 2: moved out of the branch's reach
        const char* message;
    } const cases[] = {
        {"type 0", 0, 1, R_PPC_NONE, 0, "module_32: relocfix: unknown ADD relocation: 0"},
        {"REL-style type 9", 0, 1, 9, 0, "module_32: relocfix: unknown ADD relocation: 9"},
        {"symbol past the table", 0, MAX_SYMS, R_PPC_ADDR32, 0, "names symbol 8 of 8"},
        {"word past the section", 62, 1, R_PPC_ADDR32, 0, "lies outside its target"},
        {"half-word past the section", 64, 1, R_PPC_ADDR16_LO, 0, "lies outside its target"},
        {"offset that wraps", 0xFFFFFFFE, 1, R_PPC_ADDR32, 0, "lies outside its target"},
        {"stub section without room", 0, 1, R_PPC_REL24, 1, "no room for a call stub"},
        {"stub out of the branch's reach", 0, 1, R_PPC_REL24, 2, "cannot reach its stub"},
    };
    for (const auto& c : cases) {
        fixture f;
        if (!KTEST_EXPECT(f.ok()))
            return;
        f.sym(1, far_target());
        *f.word(S_TEXT, 0) = INSN_BL;
        *f.word(S_TEXT, 60) = INSN_BL;
        *f.word(S_PLT, 0) = 0x5A5A5A5A;  // the word just past an emptied stub section
        f.rela(S_TEXT, c.off, c.symi, c.type, 0);
        KTEST_EXPECT(f.prepare() == 0);
        // Kernel data far below the module area: a stub there is written but not reached.
        static u32 far_stub_space[4];
        memset(far_stub_space, 0, sizeof(far_stub_space));
        u32* far = c.plt == 2 ? far_stub_space : nullptr;
        if (c.plt == 1)
            f.sh[S_PLT].sh_size = 0;
        if (far)
            f.sh[S_PLT].sh_addr = u32(reinterpret_cast<unsigned long>(far));
        u64 mark = log_mark();
        int err = f.apply();
        if (!KTEST_EXPECT(err == -ENOEXEC))
            printk(KERN_ERR "ktest: case %s gave %d\n", c.what, err);
        if (!KTEST_EXPECT(logged_since(mark, c.message)))
            printk(KERN_ERR "ktest: case %s: no message \"%s\"\n", c.what, c.message);
        KTEST_EXPECT(*f.word(S_TEXT, 0) == INSN_BL && *f.word(S_TEXT, 60) == INSN_BL);
        KTEST_EXPECT(*f.word(S_TEXT, 64) == 0);  // first word of .text.init
        if (c.plt == 1)
            KTEST_EXPECT(*reinterpret_cast<u32*>(f.core + 256) == 0x5A5A5A5A);
    }
}

// An object without a stub section is refused before layout.
void missing_stub_section_is_refused()
{
    fixture f;
    if (!KTEST_EXPECT(f.ok()))
        return;
    f.img->names[f.sh[S_INIT_PLT].sh_name + 8] = 'X';  // ".init.plX"
    u64 mark = log_mark();
    KTEST_EXPECT(f.prepare() == -ENOEXEC);
    KTEST_EXPECT(logged_since(mark, "module_32: Module doesn't contain .plt or .init.plt sections."));
}


// After linking, the module's feature sections are patched against the running CPU's words:
// a section whose test fails gets its replacement (here: none, so no-ops), one whose test
// holds stays; a CPU section is tested against the CPU word, an MMU one against the MMU word.
void feature_sections_are_patched()
{
    struct image {
        Elf32_Ehdr hdr;
        char names[64];
    };
    auto img = static_cast<image*>(kzalloc(sizeof(image), GFP_KERNEL));
    auto mod = static_cast<module*>(kzalloc(sizeof(module), GFP_KERNEL));
    auto core = static_cast<u32*>(module_area_alloc(AREA));
    if (!KTEST_EXPECT(img && mod && core)) {
        module_area_free(core);
        kfree(mod);
        kfree(img);
        return;
    }
    // Code: four sites of two words each; records: two per section.
    for (unsigned i = 0; i < 8; i++)
        core[i] = 0x38600000 + i;  // li r3, i
    auto cpu = reinterpret_cast<feature_fixup*>(core + 64);
    auto mmu = cpu + 2;
    auto site = [&](feature_fixup* f, unsigned first, u32 mask, u32 value) {
        auto base = reinterpret_cast<char*>(f);
        s32 start = s32(reinterpret_cast<char*>(core + first) - base);
        *f = {mask, value, start, start + 8, start + 8, start + 8};
    };
    // Failing tests: the feature word lacks a bit that the section needs set.
    site(&cpu[0], 0, 0xFFFFFFFF, ~cpu_features_at_fixup);
    site(&cpu[1], 2, 0, 0);  // holds: stays
    site(&mmu[0], 4, 0, 0);  // holds: stays
    site(&mmu[1], 6, 0xFFFFFFFF, ~mmu_features_at_fixup);
    Elf32_Shdr sh[4] = {};
    memcpy(img->names + 1, "__ftr_fixup", sizeof("__ftr_fixup"));
    memcpy(img->names + 13, "__mmu_ftr_fixup", sizeof("__mmu_ftr_fixup"));
    memcpy(img->names + 29, ".shstrtab", sizeof(".shstrtab"));
    sh[1] = {1, SHT_PROGBITS, SHF_ALLOC, u32(reinterpret_cast<unsigned long>(cpu)), 0, 2 * sizeof(feature_fixup), 0, 0, 4, 0};
    sh[2] = {13, SHT_PROGBITS, SHF_ALLOC, u32(reinterpret_cast<unsigned long>(mmu)), 0, 2 * sizeof(feature_fixup), 0, 0, 4, 0};
    sh[3] = {29, SHT_STRTAB, 0, u32(reinterpret_cast<unsigned long>(img->names)), u32(offsetof(image, names)), 40, 0, 0, 1, 0};
    img->hdr.e_shnum = 4;
    img->hdr.e_shstrndx = 3;
    KTEST_EXPECT(module_arch_finalize(&img->hdr, sh, mod) == 0);
    const u32 want[8] = {PPC_INST_NOP, PPC_INST_NOP, 0x38600002, 0x38600003,
                         0x38600004, 0x38600005, PPC_INST_NOP, PPC_INST_NOP};
    for (unsigned i = 0; i < 8; i++)
        KTEST_EXPECT(core[i] == want[i]);
    module_area_free(core);
    kfree(mod);
    kfree(img);
}

}  // namespace

extern const test_case module_reloc_cases[] = {
    {"module: far calls go through shared stubs", far_calls_go_through_shared_stubs},
    {"module: init code uses the init stub section", init_code_uses_the_init_stub_section},
    {"module: branch reach boundaries", branch_reach_boundaries},
    {"module: stubs split the target by the low half's sign", stub_splits_the_target_by_the_low_half_sign},
    {"module: data relocations write their fields", data_relocations_write_their_fields},
    {"module: bad entries are refused", bad_entries_are_refused},
    {"module: a missing stub section is refused", missing_stub_section_is_refused},
    {"module: feature sections are patched", feature_sections_are_patched},
};
extern const unsigned module_reloc_case_count = ARRAY_SIZE(module_reloc_cases);

}  // namespace varnu::ktest
