// The live tree in sysfs: node directories and property files below
// /sys/firmware/devicetree/base, renamed duplicates, owner-only security properties, the
// /proc/device-tree link and properties attached at run time.
#include <gtest/gtest.h>

#include <string>

#include <varnu/errno.h>
#include <varnu/of.h>
#include <varnu/proc_fs.h>
#include <varnu/sysfs.h>

#include "../../../fs/proc/internal.h"
#include "../base/fixture.h"
#include "dt_fixture.h"

namespace {

using namespace varnu;
using dt_test::compile_dts;
using dt_test::log_capture;

// The device model is started once per program, by the shared fixture.
struct of_sysfs : varnu::test::DeviceModelTest {
    static void SetUpTestSuite()
    {
        static const bool proc_started = (proc_tree_init(), true);
        (void)proc_started;
    }
    void TearDown() override
    {
        if (proc_link_target("device-tree"))
            remove_proc_entry("device-tree", nullptr);
        dt_test::reset_live_tree();
        DeviceModelTest::TearDown();
    }
    // The target of the link `name` at the top of /proc, or null.
    static const char* proc_link_target(const char* name)
    {
        spin_lock_guard g(&proc_tree_lock);
        proc_dir_entry* de = proc_child_find(&proc_root_entry, name, unsigned(varnu::strlen(name)));
        return de && S_ISLNK(de->mode) ? static_cast<const char*>(de->data) : nullptr;
    }
    // The property file below the tree's base directory, or null.
    static kernfs_node* file(const std::string& path)
    {
        kernfs_node* base = sysfs_lookup(&of_kset->kobj.sd[0], "base");
        return base ? sysfs_lookup(base, path.c_str()) : nullptr;
    }
    static std::string read_all(kernfs_node* kn, long long offset = 0, size_t count = 256)
    {
        char buf[256];
        varnu::ssize_t n = kn->bin->read(nullptr, kn->kobj, kn->bin, buf, offset, count);
        return n < 0 ? "error" : std::string(buf, size_t(n));
    }
};

TEST_F(of_sysfs, nodes_and_properties_appear_with_their_raw_values)
{
    dt_test::make_live_tree(compile_dts(R"(/ {
        compatible = "acme,board", "acme,soc";
        soc { serial@4500 { reg = <0x4500 0x100>; security-key = "s3cret"; }; };
    };)"));
    of_core_init();
    ASSERT_NE(of_kset, nullptr);

    // /proc/device-tree leads to the base directory.
    const char* dest = proc_link_target("device-tree");
    ASSERT_NE(dest, nullptr);
    EXPECT_STREQ(dest, "/sys/firmware/devicetree/base");
    kernfs_node* compat = sysfs_lookup(nullptr, (std::string(dest + 5) + "/compatible").c_str());
    ASSERT_NE(compat, nullptr);
    EXPECT_EQ(compat, file("compatible"));
    EXPECT_EQ(read_all(compat), std::string("acme,board\0acme,soc\0", 20));
    EXPECT_EQ(compat->bin->size, 20u);
    EXPECT_EQ(compat->attr->mode, 0444);

    kernfs_node* reg = file("soc/serial@4500/reg");
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(read_all(reg, 4, 2), std::string("\0\0", 2));
    EXPECT_EQ(read_all(reg, 6, 100), std::string("\x01\x00", 2));
    EXPECT_EQ(read_all(reg, 8), "");  // at the end

    kernfs_node* key = file("soc/serial@4500/security-key");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->attr->mode, 0400);
    EXPECT_EQ(key->bin->size, 0u);
    EXPECT_EQ(read_all(key), std::string("s3cret\0", 7));
}

TEST_F(of_sysfs, duplicate_unit_names_are_renamed_with_a_warning)
{
    dt_test::make_live_tree(compile_dts("/ { bus { dev@1 { }; dev@2 { }; dev@3 { }; }; };"));
    // The compiler merges equal names: make the siblings collide in the live tree instead.
    of_node* bus = of_find_node_by_path("/bus");
    ASSERT_NE(bus, nullptr);
    for (of_node* np = bus->child; np; np = np->sibling)
        np->full_name = "dev@1";
    log_capture log;
    of_core_init();
    EXPECT_NE(file("bus/dev@1"), nullptr);
    EXPECT_NE(file("bus/dev@1#1"), nullptr);
    EXPECT_NE(file("bus/dev@1#2"), nullptr);
    EXPECT_EQ(log.count("Duplicate name in bus, renamed to \"dev@1#1\""), 1) << log.text();
    EXPECT_EQ(log.count("Duplicate name in bus, renamed to \"dev@1#2\""), 1) << log.text();
}

TEST_F(of_sysfs, properties_attached_later_get_their_file_at_once)
{
    dt_test::make_live_tree(compile_dts("/ { n { a = <1>; }; };"));
    of_node* n = of_find_node_by_path("/n");
    ASSERT_NE(n, nullptr);
    static char value[] = "late";
    static char name[] = "added";
    // The node's list points at them until the tree is forgotten: they outlive the test body.
    static of_property prop, early;
    prop = {};
    prop.name = name;
    prop.length = 5;
    prop.value = value;

    // Before the tree is in sysfs the property just joins the node.
    early = prop;
    static char early_name[] = "early";
    early.name = early_name;
    ASSERT_EQ(of_node_attach_property(n, &early), 0);
    of_core_init();
    EXPECT_NE(file("n/early"), nullptr);

    ASSERT_EQ(of_node_attach_property(n, &prop), 0);
    kernfs_node* kn = file("n/added");
    ASSERT_NE(kn, nullptr);
    EXPECT_EQ(read_all(kn), std::string("late\0", 5));
    of_property again = prop;
    EXPECT_EQ(of_node_attach_property(n, &again), -EEXIST);
    EXPECT_EQ(file("n/added#1"), nullptr);
}

}  // namespace
