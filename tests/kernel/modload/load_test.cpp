// A whole module load on the e500 itself: a tiny object written here (its record, a text with
// an initialisation function that calls into kernel text far below the module area, and an
// exit function), handed to system call 128 from user memory of the case's own, run, found
// live, refused a second time, and unloaded.
#include "tiny_object.h"

#include <varnu/errno.h>
#include <varnu/export.h>

namespace varnu::ktest {
int ktest_modload_seen;
}

extern "C" [[gnu::noinline]] int ktest_modload_target(int x)
{
    varnu::ktest::ktest_modload_seen = x;
    return 0;
}
EXPORT_SYMBOL(ktest_modload_target);

namespace varnu::ktest {

namespace {

using tiny::listed;

// init: stwu r1,-16(r1); mflr r0; stw r0,20(r1); li r3,7; bl target; lwz r0,20(r1);
//       mtlr r0; addi r1,r1,16; blr    exit (offset 36): blr
constexpr u32 TEXT[] = {0x9421FFF0, 0x7C0802A6, 0x90010014, 0x38600007, 0x48000001,
                        0x80010014, 0x7C0803A6, 0x38210010, 0x4E800020, 0x4E800020};
constexpr u32 CALL_OFFSET = 16;
constexpr u32 EXIT_OFFSET = 36;

tiny::object_desc ktiny()
{
    return {"ktiny", TEXT, ARRAY_SIZE(TEXT), EXIT_OFFSET, {{CALL_OFFSET, "ktest_modload_target"}}, 1, nullptr, 0};
}

void tiny_module_loads_runs_and_unloads()
{
    static tiny::image img;
    tiny::build(ktiny(), img);
    ktest_modload_seen = 0;
    KTEST_EXPECT(tiny::load(img) == 0);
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

    KTEST_EXPECT(tiny::load(img) == -EEXIST);
    KTEST_EXPECT(listed("ktiny") == mod);

    KTEST_EXPECT(tiny::unload("ktiny") == 0);
    KTEST_EXPECT(listed("ktiny") == nullptr);
}

void broken_tiny_object_leaves_nothing()
{
    static tiny::image img;
    tiny::build(ktiny(), img);
    auto* rela = reinterpret_cast<Elf32_Rela*>(tiny::section_bytes(img, ".rela.text"));
    if (!KTEST_EXPECT(rela != nullptr))
        return;
    rela[0].r_info = (9u << 8) | R_PPC_REL24;  // a symbol past the table
    ktest_modload_seen = 0;
    KTEST_EXPECT(tiny::load(img) == -ENOEXEC);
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
