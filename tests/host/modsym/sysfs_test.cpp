// A loaded module's directory: the information files, the parameter files, the links in
// the "holders" of the modules it uses, and the undoing of every step.
#include "modsym_fixture.h"

#include <host_alloc.h>
#include <varnu/moduleparam.h>

namespace modsym {
namespace {

using ModuleDirTest = ModsymTest;

// The tags are read into the record before the directory is made, since the files are chosen from
// what was found: "version" gets a file, while the absent "srcversion" stays null and gets none.
TEST_F(ModuleDirTest, InformationFiles)
{
    module* mod = make("info", 0x3000, 0x800, 0x200, 0x100);
    object_info obj({"version=1.2-test", "license=none"});
    module_info_attrs_setup(mod, &obj.info);
    EXPECT_EQ(mod->srcversion, nullptr) << "no such tag";
    mod->state = MODULE_STATE_COMING;
    mod->taint_bits = (1ul << TAINT_UNSIGNED_MODULE) | (1ul << TAINT_OOT_MODULE) | (1ul << TAINT_DIE);
    // The file shows the counter without the base reference, so 2 reads as 1.
    atomic_set(&mod->refcnt, 2);
    ASSERT_EQ(module_sysfs_setup(mod, &obj.info), 0);

    EXPECT_EQ(read("module/info/version"), "1.2-test\n");
    EXPECT_EQ(node("module/info/srcversion"), nullptr);
    EXPECT_EQ(read("module/info/initstate"), "coming\n");
    EXPECT_EQ(read("module/info/coresize"), "12288\n");
    EXPECT_EQ(read("module/info/initsize"), "512\n");
    EXPECT_EQ(read("module/info/taint"), "OE\n") << "only the per-module taints";
    EXPECT_EQ(read("module/info/refcnt"), "1\n");
    EXPECT_NE(node("module/info/holders"), nullptr);
    EXPECT_EQ(node("module/info/parameters"), nullptr) << "no parameter with a file";
    // The directory is not set up again between these reads: the file follows the record's state
    // at the time of reading.
    mod->state = MODULE_STATE_GOING;
    EXPECT_EQ(read("module/info/initstate"), "going\n");
    mod->state = MODULE_STATE_LIVE;
    EXPECT_EQ(read("module/info/initstate"), "live\n");
    EXPECT_TRUE(events.empty()) << "the add event waits for the module to be live";

    // The write returns the 6 characters of "change" and sends one event. The list was empty just
    // before, so that event is the only one.
    EXPECT_EQ(write("module/info/uevent", "change"), 6);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header, "change@/module/info");

    module_sysfs_teardown(mod);
    EXPECT_EQ(node("module/info"), nullptr);
    EXPECT_EQ(mod->version, nullptr) << "freed with the files";
    EXPECT_EQ(mod->info_attrs, nullptr);
}

// Each file passes reads and writes through the parameter's ops to the variable behind it. The
// fourth field is the file mode, and a mode of 0 means no file at all.
TEST_F(ModuleDirTest, ParameterFilesOfAModule)
{
    module* mod = make("withparams");
    static int count;
    static bool flag;
    count = 7;
    flag = false;
    // Three entries share the variable count, so a write that got through the read-only "fixed"
    // would show as a change from 7.
    kernel_param params[] = {
        {"count", mod, &param_ops_int, 0644, 0, 0, &count},
        {"flag", mod, &param_ops_bool, 0600, 0, 0, &flag},
        {"fixed", mod, &param_ops_int, 0444, 0, 0, &count},
        {"hidden", mod, &param_ops_int, 0, 0, 0, &count},
    };
    mod->params = params;
    mod->num_params = ARRAY_SIZE(params);
    object_info none({});
    ASSERT_EQ(module_sysfs_setup(mod, &none.info), 0);

    EXPECT_EQ(read("module/withparams/parameters/count"), "7\n");
    // The result 2 covers the newline as well: the whole text is consumed, and the trailing
    // newline does not spoil the value.
    EXPECT_EQ(write("module/withparams/parameters/flag", "Y\n"), 2);
    EXPECT_TRUE(flag);
    EXPECT_EQ(read("module/withparams/parameters/flag"), "Y\n");
    EXPECT_EQ(read("module/withparams/parameters/fixed"), "7\n");
    EXPECT_LT(write("module/withparams/parameters/fixed", "9"), 0) << "read-only";
    EXPECT_EQ(count, 7);
    EXPECT_EQ(node("module/withparams/parameters/hidden"), nullptr);

    module_sysfs_teardown(mod);
    EXPECT_EQ(node("module/withparams"), nullptr);
    EXPECT_EQ(mod->sysfs_node.mp, nullptr);
    // The array is local to this body, but the record stays listed until TearDown, so the pointer
    // is cleared before the array goes out of scope.
    mod->params = nullptr;
    mod->num_params = 0;
}

// The order matters: the used modules need their "holders" directories, and the uses must be
// recorded, before the user's setup can place its links.
TEST_F(ModuleDirTest, HolderLinksFollowTheUses)
{
    static const kernel_symbol a_syms[] = {{0x2000, "a_fn", nullptr}};
    static const kernel_symbol b_syms[] = {{0x3000, "b_fn", nullptr}};
    object_info none({});
    module* a = make("used_a");
    a->exports = a_syms;
    a->num_exports = 1;
    module* b = make("used_b");
    b->exports = b_syms;
    b->num_exports = 1;
    ASSERT_EQ(module_sysfs_setup(a, &none.info), 0);
    ASSERT_EQ(module_sysfs_setup(b, &none.info), 0);
    module* user = make("user");
    link_use(user, a, "a_fn");
    link_use(user, b, "b_fn");
    ASSERT_EQ(module_sysfs_setup(user, &none.info), 0);
    EXPECT_NE(node("module/used_a/holders/user"), nullptr);
    EXPECT_NE(node("module/used_b/holders/user"), nullptr);
    EXPECT_EQ(node("module/user/holders/used_a"), nullptr) << "the links point from the used to the user";

    module_sysfs_teardown(user);
    EXPECT_EQ(node("module/used_a/holders/user"), nullptr);
    EXPECT_EQ(node("module/used_b/holders/user"), nullptr);
    EXPECT_EQ(node("module/user"), nullptr);
    // Only the user's own link is taken away; the directory belongs to the used module and stays.
    EXPECT_NE(node("module/used_a/holders"), nullptr);
}

// Setup is repeated on the same record with 0, 1, 2 and so on allocations allowed, so each round
// fails a little later than the one before. A round that left anything behind would also upset the
// next. The first success ends the loop and leaves the directory up for the final checks.
TEST_F(ModuleDirTest, EveryFailedStepIsUndone)
{
    static const kernel_symbol a_syms[] = {{0x2000, "a_fn", nullptr}};
    static int value = 1;
    object_info obj({"version=3", "srcversion=ABC"});
    module* used = make("used");
    used->exports = a_syms;
    used->num_exports = 1;
    ASSERT_EQ(module_sysfs_setup(used, &obj.info), 0);
    module* mod = make("fragile");
    link_use(mod, used, "a_fn");
    // The tags are read once, outside the loop. A failed setup must therefore leave them in the
    // record, or "srcversion" could not read "ABC" after the round that succeeds.
    module_info_attrs_setup(mod, &obj.info);
    kernel_param params[] = {
        {"one", mod, &param_ops_int, 0644, 0, 0, &value},
        {"two", mod, &param_ops_int, 0644, 0, 0, &value},
    };
    mod->params = params;
    mod->num_params = ARRAY_SIZE(params);

    int err = 0;
    long fail_after = 0;
    // The limit of 200 only keeps the loop finite; if no round succeeds, the last error is still
    // in err and the assertion after the loop reports it.
    for (; fail_after < 200; fail_after++) {
        host::alloc_fail_after = fail_after;
        err = module_sysfs_setup(mod, &obj.info);
        // The limit is lifted before the checks so that only the setup itself runs short of
        // memory.
        host::alloc_fail_after = -1;
        if (!err)
            break;
        SCOPED_TRACE(fail_after);
        EXPECT_EQ(err, -ENOMEM);
        EXPECT_EQ(node("module/fragile"), nullptr);
        EXPECT_EQ(node("module/used/holders/fragile"), nullptr);
        EXPECT_EQ(mod->info_attrs, nullptr);
        EXPECT_EQ(mod->holders_dir, nullptr);
        EXPECT_EQ(mod->sysfs_node.mp, nullptr);
    }
    ASSERT_EQ(err, 0);
    // At the end fail_after equals the number of failed rounds, so this asks for at least four
    // different points of failure.
    EXPECT_GT(fail_after, 3) << "the failures reached several steps";
    EXPECT_EQ(read("module/fragile/srcversion"), "ABC\n");
    EXPECT_NE(node("module/fragile/parameters/two"), nullptr);
    EXPECT_NE(node("module/used/holders/fragile"), nullptr);
    module_sysfs_teardown(mod);
    mod->params = nullptr;
    mod->num_params = 0;
}

}  // namespace
}  // namespace modsym
