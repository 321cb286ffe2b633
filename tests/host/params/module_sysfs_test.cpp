// /sys/module: directories of built-in components and their parameter files, and the
// /sys/kernel files.
#include <varnu/errno.h>
#include <varnu/ksysfs.h>
#include <varnu/module_sysfs.h>
#include <varnu/panic.h>

#include "../base/fixture.h"

using namespace varnu;
using namespace varnu::test;

namespace {

// Most cases hand a table of kernel parameters to module_builtin_params_add and then read and
// write the resulting files, checking names, contents, error codes and the events sent. The
// parameters are static variables that the tables point to, so a write through a file can be
// checked in the variable itself. The sysfs tree outlives a case: the module directory is set up
// once per process, and teardown removes components by name. The last cases cover files under
// /sys/kernel and put back the globals they change.
class ModuleSysfsTest : public DeviceModelTest {
protected:
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        static bool started;
        // Later cases reuse the set registered by the first. If the call fails, the assertion
        // returns before the flag is set and the next case tries again.
        if (!started) {
            ASSERT_EQ(module_sysfs_init(), 0);  // the host's own table is empty
            started = true;
        }
        // Events sent during set-up would upset the counts that cases check.
        events.clear();
    }
    // Each case names its own components; they go again so that no case sees another's.
    void TearDown() override
    {
        // A case that uses a new component must add its name here, or the directory stays for the
        // cases after it. "kernel" is the component of parameters without a dot in their name.
        const char* names[] = {"pnames", "kernel", "pwrite", "punsafe", "pnoop", "puevent", "pfind"};
        for (const char* name : names) {
            // A successful lookup takes a reference. Null just means that this case did not create
            // the component.
            kobject* kobj = kset_find_obj(modules_kset, name);
            if (!kobj)
                continue;
            module_sysfs_node* n = container_of(kobj, &module_sysfs_node::kobj);
            // The parameter files go while the node is still referenced, before the puts below let
            // go of its directory.
            module_sysfs_node_params_remove(n);
            kobject_put(kobj);      // the lookup's
            kobject_put(&n->kobj);  // the directory's own: its release only signals
            // This comes last because the kobject is embedded in the node, so both puts still use
            // this memory.
            kfree(n);
        }
        DeviceModelTest::TearDown();
    }
};

TEST_F(ModuleSysfsTest, ComponentAndFileNamesFromTheParameterName)
{
    static bool time_on = false;
    static int panic_secs = 5;
    static int ro_value = 3;
    static int hidden = 1;
    // The part before the dot names the directory and the rest the file. "pnames_panic" has no
    // dot, so it appears under "kernel" with its full name. A mode of 0 means no file.
    static const kernel_param table[] = {
        {"pnames.time", nullptr, &param_ops_bool, 0644, PARAM_LEVEL_BOOT, 0, &time_on},
        {"pnames_panic", nullptr, &param_ops_int, 0644, PARAM_LEVEL_BOOT, 0, &panic_secs},
        {"pnames.ro", nullptr, &param_ops_int, 0444, PARAM_LEVEL_BOOT, 0, &ro_value},
        {"pnames.hidden", nullptr, &param_ops_int, 0, PARAM_LEVEL_BOOT, 0, &hidden},
        {"pnoparams.none", nullptr, &param_ops_int, 0, PARAM_LEVEL_BOOT, 0, &hidden},
    };
    module_builtin_params_add(table, ARRAY_SIZE(table));
    EXPECT_EQ(read("module/pnames/parameters/time"), "N\n");
    EXPECT_EQ(read("module/kernel/parameters/pnames_panic"), "5\n");
    EXPECT_EQ(read("module/pnames/parameters/ro"), "3\n");
    EXPECT_EQ(node("module/pnames/parameters/hidden"), nullptr);
    // A component without a parameter that has a file gets no directory at all.
    EXPECT_EQ(node("module/pnoparams"), nullptr);
    EXPECT_NE(node("module/pnames/uevent"), nullptr);
    // Each added file announces its component.
    ASSERT_EQ(events.size(), 3u);
    // Events follow the table's order. Three entries have a file, so there are three events
    // although only two components are involved.
    EXPECT_EQ(events[0].header, "add@/module/pnames");
    EXPECT_TRUE(events[0].has("SUBSYSTEM=module"));
    EXPECT_EQ(events[1].header, "add@/module/kernel");
}

TEST_F(ModuleSysfsTest, WritesGoThroughTheTypesSet)
{
    static bool flag = false;
    static int count = 0;
    // "fixed" shares its variable with "count", so a write that got past the read-only mode would
    // show up there.
    static const kernel_param table[] = {
        {"pwrite.flag", nullptr, &param_ops_bool, 0644, PARAM_LEVEL_BOOT, 0, &flag},
        {"pwrite.count", nullptr, &param_ops_int, 0644, PARAM_LEVEL_BOOT, 0, &count},
        {"pwrite.fixed", nullptr, &param_ops_int, 0444, PARAM_LEVEL_BOOT, 0, &count},
    };
    module_builtin_params_add(table, ARRAY_SIZE(table));
    // The trailing newline is part of the write and accepted by the conversion.
    EXPECT_EQ(write("module/pwrite/parameters/flag", "Y\n"), 2);
    EXPECT_TRUE(flag);
    EXPECT_EQ(read("module/pwrite/parameters/flag"), "Y\n");
    // A write returns the number of bytes taken, here 2; "Y\n" above also counts as 2 because of
    // its newline.
    EXPECT_EQ(write("module/pwrite/parameters/count", "42"), 2);
    EXPECT_EQ(count, 42);
    // A refused value changes nothing and comes back as the set's error.
    EXPECT_EQ(write("module/pwrite/parameters/count", "4x2"), -EINVAL);
    EXPECT_EQ(count, 42);
    // Just the sign is checked: the refusal comes from the file's 0444 mode, not from the
    // conversion.
    EXPECT_LT(write("module/pwrite/parameters/fixed", "1"), 0);
    EXPECT_EQ(count, 42);
}

TEST_F(ModuleSysfsTest, UnsafeParameterTaintsOnWrite)
{
    static int risky = 0;
    static const kernel_param table[] = {
        {"punsafe.risky", nullptr, &param_ops_int, 0644, PARAM_LEVEL_BOOT, KERNEL_PARAM_FL_UNSAFE, &risky},
    };
    module_builtin_params_add(table, ARRAY_SIZE(table));
    // The flag does not block the write: the value is stored and the byte count returned, with the
    // log message and the taint on top.
    EXPECT_EQ(write("module/punsafe/parameters/risky", "1"), 1);
    EXPECT_EQ(risky, 1);
    EXPECT_TRUE(logged("Setting dangerous option punsafe.risky - tainting kernel"));
    EXPECT_TRUE(test_taint(TAINT_USER));
}

TEST_F(ModuleSysfsTest, ParameterWithoutGetOrSetIsRefused)
{
    static const kernel_param_ops write_only = {0, param_set_int, nullptr, nullptr};
    static const kernel_param_ops read_only = {0, nullptr, param_get_int, nullptr};
    static int v = 9;
    // Mode 0644 allows both directions, so a refusal can only come from the missing function.
    static const kernel_param table[] = {
        {"pnoop.wo", nullptr, &write_only, 0644, PARAM_LEVEL_BOOT, 0, &v},
        {"pnoop.ro", nullptr, &read_only, 0644, PARAM_LEVEL_BOOT, 0, &v},
    };
    module_builtin_params_add(table, ARRAY_SIZE(table));
    // The read helper turns a failure into text, "error " followed by the code.
    EXPECT_EQ(read("module/pnoop/parameters/wo"), "error " + std::to_string(-EPERM));
    EXPECT_EQ(write("module/pnoop/parameters/ro", "1"), -EPERM);
    EXPECT_EQ(v, 9);
}

TEST_F(ModuleSysfsTest, UeventFileResendsTheWrittenAction)
{
    static int v = 0;
    static const kernel_param table[] = {
        {"puevent.v", nullptr, &param_ops_int, 0644, PARAM_LEVEL_BOOT, 0, &v},
    };
    module_builtin_params_add(table, ARRAY_SIZE(table));
    // Adding the parameter file has already announced the component; without this the count below
    // would be two.
    events.clear();
    // The newline counts towards the 7 bytes but is not part of the action.
    EXPECT_EQ(write("module/puevent/uevent", "change\n"), 7);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header, "change@/module/puevent");
    // The write gave no identifier of its own, and the event then carries 0 in its place.
    EXPECT_TRUE(events[0].has("SYNTH_UUID=0"));
    // "added" begins with the valid action "add", so a match on the prefix alone would wrongly
    // accept it.
    EXPECT_EQ(write("module/puevent/uevent", "added"), -EINVAL);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(ModuleSysfsTest, FindOrAddReturnsTheSameNodeWithAReference)
{
    // The first call creates the directory and the second finds it. Each returns a reference to
    // its caller, hence the two puts below.
    module_sysfs_node* a = module_sysfs_node_find_or_add("pfind");
    ASSERT_NE(a, nullptr);
    module_sysfs_node* b = module_sysfs_node_find_or_add("pfind");
    EXPECT_EQ(a, b);
    // No loaded module stands behind a node created by name.
    EXPECT_EQ(a->mod, nullptr);
    kobject_put(&b->kobj);
    kobject_put(&a->kobj);
    EXPECT_NE(node("module/pfind"), nullptr);  // the directory keeps its own reference
}

// ---- /sys/kernel ----

TEST_F(ModuleSysfsTest, KernelDirectoryFiles)
{
    EXPECT_EQ(read("kernel/fscaps"), "1\n");
    u64 saved = uevent_seqnum;
    // The value is above 4294967295, the largest that 32 bits hold, so a number cut to 32 bits
    // would read differently.
    uevent_seqnum = 12345678901ULL;
    EXPECT_EQ(read("kernel/uevent_seqnum"), "12345678901\n");
    uevent_seqnum = saved;
}

TEST_F(ModuleSysfsTest, UeventHelperWrites)
{
    // The whole buffer is saved, not just the string, so the copy back at the end restores every
    // byte.
    char saved[sizeof(uevent_helper)];
    memcpy(saved, uevent_helper, sizeof(saved));
    // The newline is counted in the 11 bytes but not stored; reading adds one again.
    EXPECT_EQ(write("kernel/uevent_helper", "/sbin/mdev\n"), 11);
    EXPECT_STREQ(uevent_helper, "/sbin/mdev");
    EXPECT_EQ(read("kernel/uevent_helper"), "/sbin/mdev\n");
    // These lie on either side of the limit: 255 characters are accepted, and one more is refused
    // with -ENOENT.
    std::string longest(255, 'a'), too_long(256, 'b');
    EXPECT_EQ(write("kernel/uevent_helper", longest.c_str()), 255);
    EXPECT_EQ(std::string(uevent_helper), longest);
    EXPECT_EQ(write("kernel/uevent_helper", too_long.c_str()), -ENOENT);
    EXPECT_EQ(std::string(uevent_helper), longest);  // a refused write changes nothing
    // A write of no bytes is accepted and clears the path, after which the file reads as a lone
    // newline.
    EXPECT_EQ(sysfs_write(node("kernel/uevent_helper"), "", 0), 0);
    EXPECT_STREQ(uevent_helper, "");
    EXPECT_EQ(read("kernel/uevent_helper"), "\n");
    memcpy(uevent_helper, saved, sizeof(saved));
}

}  // namespace
