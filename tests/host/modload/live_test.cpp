// Loads that go the whole way: the module's directory, its initialisation, the module list,
// a second load of the same name, a failed initialisation, and unloading again.
#include <gtest/gtest.h>

#include <host_vmalloc.h>
#include <varnu/errno.h>
#include <varnu/module.h>
#include <varnu/module_sysfs.h>
#include <varnu/workqueue.h>

#include "../base/fixture.h"
#include "elf_writer.h"
#include "module_world.h"

using namespace varnu;
using namespace varnu::test;
using modtest::module_object;

namespace {

// Shared by the init and exit functions below, which take no arguments. SetUp() clears them, and a
// test sets init_result before loading to make the initialisation fail.
int init_runs;
int init_result;
int exit_runs;
int counting_init()
{
    init_runs++;
    return init_result;
}
void counting_exit() { exit_runs++; }

class ModuleLiveTest : public DeviceModelTest {
protected:
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        modtest::module_world_once();
        init_runs = exit_runs = init_result = 0;
    }
    long load(const std::vector<unsigned char>& img, const char* args = "")
    {
        return module_syscall_load(const_cast<unsigned char*>(img.data()), img.size(), args);
    }
    // The lock is dropped on return, so the pointer is good only while the test keeps the module
    // loaded.
    static module* listed(const char* name)
    {
        mutex_guard g(&module_mutex);
        for (module* m : list_entries(&module_list, &module::list_link))
            if (std::string(m->name) == name)
                return m;
        return nullptr;
    }
};

TEST_F(ModuleLiveTest, LoadRunsInitAndASecondCopyIsRefused)
{
    // The NULs are added as characters because a literal passed as a C string would end at the
    // first one.
    module_object obj("whole", std::string("name=whole") + '\0' + "version=1.2" + '\0', counting_init,
                      counting_exit);
    obj.add(".init.text", SHF_ALLOC | SHF_EXECINSTR, std::vector<unsigned char>(8, 0x60));
    auto img = obj.build();
    ASSERT_EQ(load(img, "async_probe"), 0) << test_log;
    EXPECT_EQ(init_runs, 1);
    module* mod = listed("whole");
    ASSERT_NE(mod, nullptr);
    EXPECT_EQ(mod->state, MODULE_STATE_LIVE);
    EXPECT_TRUE(mod->async_probe);
    EXPECT_STREQ(mod->version, "1.2");
    EXPECT_NE(node("module/whole"), nullptr);
    EXPECT_STREQ(mod->args, "async_probe");

    // The second load must fail before its initialisation, so the run count stays at 1 and the
    // list still holds the very same record.
    EXPECT_EQ(load(img), -EEXIST);
    EXPECT_EQ(init_runs, 1);
    EXPECT_EQ(listed("whole"), mod) << "the first stays";

    // Unloading runs the exit function once and takes away both the list entry and the sysfs
    // directory.
    ASSERT_EQ(module_syscall_delete("whole", 0), 0) << test_log;
    EXPECT_EQ(exit_runs, 1);
    EXPECT_EQ(listed("whole"), nullptr);
    EXPECT_EQ(node("module/whole"), nullptr);
}

TEST_F(ModuleLiveTest, FailedInitLeavesNothing)
{
    module_object obj("initfails", "", counting_init, counting_exit);
    auto img = obj.build();
    // The initialisation runs and its error becomes the result of the load. By then the module was
    // far enough along that the list entry and the directory have to be undone.
    init_result = -EIO;
    EXPECT_EQ(load(img), -EIO);
    EXPECT_EQ(init_runs, 1);
    EXPECT_EQ(listed("initfails"), nullptr);
    EXPECT_EQ(node("module/initfails"), nullptr);
    EXPECT_TRUE(list_empty(&module_list));
}

TEST_F(ModuleLiveTest, ANameTakenInSysfsIsRefused)
{
    // A built-in component's directory of the same name.
    kobject* other = set_member(modules_kset, "taken");
    // The directory exists without any entry in the module list, so the refusal comes from sysfs:
    // the result is -EINVAL, not the -EEXIST of a second load, and the initialisation does not
    // run.
    ASSERT_NE(other, nullptr);
    module_object obj("taken", "", counting_init, counting_exit);
    auto img = obj.build();
    EXPECT_EQ(load(img), -EINVAL);
    EXPECT_TRUE(logged("taken: module is already loaded")) << test_log;
    EXPECT_EQ(init_runs, 0);
    EXPECT_TRUE(list_empty(&module_list));
    // The test made this directory itself, so it removes it and drops its reference.
    kobject_del(other);
    kobject_put(other);
}

}  // namespace
