// The bug tables of loaded modules: found by trap address after the kernel's own, re-armed
// with the kernel's warn-once sites, and gone with the module.
#include "modsym_fixture.h"

namespace modsym {
namespace {

using ModuleBugTableTest = ModsymTest;

TEST_F(ModuleBugTableTest, TrapsInModuleCodeFindTheModulesEntries)
{
    module* mod = make("buggy");
    // The table lives in the module's data, as the loader leaves it.
    auto* table = reinterpret_cast<bug_entry*>(addr(mod->core_area, 0x900));
    const unsigned long warn_at = addr(mod->core_area, 0x10), bug_at = addr(mod->core_area, 0x20);
    table[0] = {warn_at, "drivers/buggy.cpp", 7, u16(BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN))};
    table[1] = {bug_at, "drivers/buggy.cpp", 9, 0};
    object_info obj({}, table, 2);
    module_bug_list_remove(mod);  // the fixture's table was empty: this one replaces it
    module_bug_table_locate(&obj.info, mod);
    EXPECT_EQ(mod->bug_table, table);
    EXPECT_EQ(mod->num_bugs, 2u);

    EXPECT_EQ(module_bug_find(warn_at), &table[0]);
    EXPECT_EQ(module_bug_find(bug_at), &table[1]);
    EXPECT_EQ(module_bug_find(warn_at + 4), nullptr);

    EXPECT_EQ(bug_report(warn_at, nullptr), BUG_TRAP_TYPE_WARN);
    EXPECT_TRUE(logged("at drivers/buggy.cpp:7")) << test_log;
    test_log.clear();
    EXPECT_EQ(bug_report(warn_at, nullptr), BUG_TRAP_TYPE_WARN);
    EXPECT_FALSE(logged("drivers/buggy.cpp")) << "once";
    bug_entries_clear_once();
    EXPECT_FALSE(table[0].flags & BUGFLAG_DONE) << "module sites are re-armed too";
    EXPECT_EQ(bug_report(warn_at, nullptr), BUG_TRAP_TYPE_WARN);
    EXPECT_TRUE(logged("at drivers/buggy.cpp:7"));

    EXPECT_EQ(bug_report(bug_at, nullptr), BUG_TRAP_TYPE_BUG);
    EXPECT_TRUE(logged("kernel BUG at drivers/buggy.cpp:9!"));

    discard(mod);
    EXPECT_EQ(module_bug_find(warn_at), nullptr) << "the table went with the module";
    EXPECT_EQ(bug_report(bug_at, nullptr), BUG_TRAP_TYPE_NONE);
}

TEST_F(ModuleBugTableTest, AModuleWithoutATableHasNone)
{
    module* mod = make("clean");
    EXPECT_EQ(mod->bug_table, nullptr);
    EXPECT_EQ(mod->num_bugs, 0u);
    EXPECT_EQ(module_bug_find(addr(mod->core_area, 0x10)), nullptr);
}

}  // namespace
}  // namespace modsym
