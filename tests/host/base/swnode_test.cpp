// Software nodes: registration and its errors, ids and directory names, rollback of a failed
// array, release, lookups, the node hierarchy, references with arguments, property-list copies,
// and the links between a device and its node in sysfs.
#include "fixture.h"

#include <string>
#include <vector>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/platform_device.h>
#include <varnu/property.h>

using namespace varnu;
using namespace varnu::test;

namespace {

class SwnodeTest : public DeviceModelTest {
protected:
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        ASSERT_EQ(software_node_init(), 0);
    }
};

TEST_F(SwnodeTest, RegistrationErrorsAndRollback)
{
    static const software_node orphan_parent{"ghost", nullptr, nullptr, nullptr};
    static const software_node board{"board", nullptr, nullptr, nullptr};
    static const software_node orphan{"orphan", &orphan_parent, nullptr, nullptr};
    EXPECT_EQ(software_node_register(&orphan), -EINVAL);
    ASSERT_EQ(software_node_register(&board), 0);
    EXPECT_EQ(software_node_register(&board), -EEXIST);
    EXPECT_NE(node("kernel/software_nodes/board"), nullptr);
    fwnode_remove_software_node(software_node_fwnode(&board));
    EXPECT_EQ(software_node_fwnode(&board), nullptr);
    EXPECT_EQ(node("kernel/software_nodes/board"), nullptr);

    // The third names a parent that is not registered: none of the three stays.
    static const software_node nodes[] = {
        {"first", nullptr, nullptr, nullptr},
        {"second", &nodes[0], nullptr, nullptr},
        {"third", &orphan_parent, nullptr, nullptr},
        {},
    };
    EXPECT_EQ(software_node_register_nodes(nodes), -EINVAL);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(software_node_fwnode(&nodes[i]), nullptr) << i;
    EXPECT_EQ(node("kernel/software_nodes/first"), nullptr);
}

TEST_F(SwnodeTest, IdsNamesAndHierarchy)
{
    static const software_node nodes[] = {
        {nullptr, nullptr, nullptr, nullptr},  // never reached: the array ends here
    };
    EXPECT_EQ(software_node_register_nodes(nodes), 0);

    fwnode* a = fwnode_create_software_node(nullptr, nullptr);
    fwnode* b = fwnode_create_software_node(nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_NE(node("kernel/software_nodes/node0"), nullptr);
    EXPECT_NE(node("kernel/software_nodes/node1"), nullptr);

    static const software_node parent{"bridge", nullptr, nullptr, nullptr};
    ASSERT_EQ(software_node_register(&parent), 0);
    fwnode* pf = software_node_fwnode(&parent);
    fwnode* c0 = fwnode_create_software_node(nullptr, pf);
    fwnode* c1 = fwnode_create_software_node(nullptr, pf);
    ASSERT_FALSE(IS_ERR(c0));
    ASSERT_FALSE(IS_ERR(c1));
    EXPECT_NE(node("kernel/software_nodes/bridge/node0"), nullptr) << "ids come from the parent";
    EXPECT_NE(node("kernel/software_nodes/bridge/node1"), nullptr);
    EXPECT_EQ(to_software_node(c0)->parent, &parent);

    // Children in registration order, the previous one's reference dropped on each step.
    std::vector<fwnode*> seen;
    for (fwnode* ch = fwnode_get_next_child_node(pf, nullptr); ch; ch = fwnode_get_next_child_node(pf, ch))
        seen.push_back(ch);
    EXPECT_EQ(seen, (std::vector<fwnode*>{c0, c1}));
    EXPECT_EQ(fwnode_get_next_child_node(a, nullptr), nullptr);
    fwnode* named = fwnode_get_named_child_node(pf, "node1");
    EXPECT_EQ(named, c1);
    fwnode_handle_put(named);
    EXPECT_EQ(fwnode_get_named_child_node(pf, "node7"), nullptr);
    fwnode* up = fwnode_get_parent(c1);
    EXPECT_EQ(up, pf);
    fwnode_handle_put(up);
    EXPECT_EQ(fwnode_get_parent(pf), nullptr);

    // Only a software node can be the parent.
    fwnode plain{};
    EXPECT_EQ(PTR_ERR(fwnode_create_software_node(nullptr, &plain)), -EINVAL);
    fwnode* err = static_cast<fwnode*>(ERR_PTR(-ENOMEM));
    EXPECT_EQ(fwnode_create_software_node(nullptr, err), err);

    // Lookup by name takes a reference.
    const software_node* found = software_node_find_by_name(nullptr, "bridge");
    EXPECT_EQ(found, &parent);
    EXPECT_EQ(software_node_find_by_name(nullptr, "nope"), nullptr);
    EXPECT_EQ(software_node_find_by_name(nullptr, nullptr), nullptr);
    fwnode_handle_put(pf);

    // A released node gives its id back, and the released child leaves its parent's list.
    fwnode_remove_software_node(c0);
    fwnode* c2 = fwnode_create_software_node(nullptr, pf);
    EXPECT_NE(node("kernel/software_nodes/bridge/node0"), nullptr);
    seen.clear();
    for (fwnode* ch = fwnode_get_next_child_node(pf, nullptr); ch; ch = fwnode_get_next_child_node(pf, ch))
        seen.push_back(ch);
    EXPECT_EQ(seen, (std::vector<fwnode*>{c1, c2}));

    fwnode_remove_software_node(c1);
    fwnode_remove_software_node(c2);
    fwnode_remove_software_node(pf);
    fwnode_remove_software_node(a);
    fwnode_remove_software_node(b);
    EXPECT_EQ(node("kernel/software_nodes/bridge"), nullptr);
    EXPECT_EQ(node("kernel/software_nodes/node0"), nullptr);
}

TEST_F(SwnodeTest, ReferencesWithArguments)
{
    static const software_node target{"phy", nullptr, nullptr, nullptr};
    static const software_node unregistered{"lost", nullptr, nullptr, nullptr};
    static const swnode_ref_args refs[] = {
        {&target, 2, {10, 20, 30}},
        {&unregistered, 0, {}},
    };
    static const swnode_reference references[] = {{"phys", 2, refs}, {}};
    static const property_entry props[] = {
        property_entry_u32("#cells", 3),
        property_entry_u32("#too-many", 9),
        property_entry_string("#text", "3"),
        {},
    };
    static const software_node holder{"mac", nullptr, props, references};
    ASSERT_EQ(software_node_register(&target), 0);
    ASSERT_EQ(software_node_register(&holder), 0);
    fwnode* h = software_node_fwnode(&holder);

    fwnode_ref_args args{};
    ASSERT_EQ(fwnode_property_get_reference_args(h, "phys", nullptr, 2, 0, &args), 0);
    EXPECT_EQ(args.fwnode, software_node_fwnode(&target));
    EXPECT_EQ(args.nargs, 2u);
    EXPECT_EQ(args.args[1], 20u);
    fwnode_handle_put(args.fwnode);
    ASSERT_EQ(fwnode_property_get_reference_args(h, "phys", "#cells", 0, 0, &args), 0);
    EXPECT_EQ(args.nargs, 3u);
    EXPECT_EQ(args.args[2], 30u);
    fwnode_handle_put(args.fwnode);

    struct {
        const char* prop;
        const char* nargs_prop;
        unsigned nargs, index;
        int want;
    } cases[] = {
        {"phys", nullptr, 0, 2, -ENOENT},        // past nrefs
        {"phys", nullptr, 0, 1, -ENOENT},        // target not registered
        {"clocks", nullptr, 0, 0, -ENOENT},      // no such reference
        {"phys", "#too-many", 0, 0, -EINVAL},    // count above 8
        {"phys", "#missing", 0, 0, -EINVAL},
        {"phys", "#text", 0, 0, -EINVAL},        // not a number
        {"phys", nullptr, 9, 0, -EINVAL},
    };
    for (auto& c : cases)
        EXPECT_EQ(fwnode_property_get_reference_args(h, c.prop, c.nargs_prop, c.nargs, c.index, &args), c.want)
            << c.prop << " " << (c.nargs_prop ? c.nargs_prop : "-") << " " << c.index;

    fwnode* found = fwnode_find_reference(h, "phys", 0);
    EXPECT_EQ(found, software_node_fwnode(&target));
    fwnode_handle_put(found);
    EXPECT_EQ(PTR_ERR(fwnode_find_reference(h, "phys", 5)), -ENOENT);

    fwnode_remove_software_node(h);
    fwnode_remove_software_node(software_node_fwnode(&target));
}

TEST_F(SwnodeTest, PropertyListCopies)
{
    static const u16 halves[] = {1, 2};
    static const char* const names[] = {"x", nullptr, "z"};
    static const property_entry props[] = {
        property_entry_array("halves", halves),
        property_entry_string_array("names", names),
        property_entry_u64("big", 0x1122334455667788ull),
        property_entry_string("label", "port"),
        {},
    };
    property_entry* copy = property_entries_dup(props);
    ASSERT_FALSE(IS_ERR_OR_NULL(copy));
    EXPECT_NE(copy[0].pointer, props[0].pointer) << "arrays are deep copies";
    EXPECT_NE(copy[3].value.str, props[3].value.str);
    EXPECT_STREQ(copy[3].value.str, "port");
    const char* const* cn = static_cast<const char* const*>(copy[1].pointer);
    EXPECT_STREQ(cn[0], "x");
    EXPECT_EQ(cn[1], nullptr);
    EXPECT_STREQ(cn[2], "z");
    EXPECT_EQ(*static_cast<const u64*>(property_value_address(&copy[2])), 0x1122334455667788ull);
    property_entries_free(copy);
    EXPECT_EQ(property_entries_dup(nullptr), nullptr);

    // An empty array entry fails the whole copy; what was copied before it is freed (the
    // sanitizer's leak check sees anything left).
    property_entry bad[] = {property_entry_array("halves", halves), property_entry_array("halves", halves), {}};
    bad[1].length = 0;
    EXPECT_EQ(PTR_ERR(property_entries_dup(bad)), -ENODATA);
    EXPECT_EQ(PTR_ERR(fwnode_create_software_node(bad, nullptr)), -ENODATA);

    // Reads through a node: sizes, counts and strings.
    fwnode* fn = fwnode_create_software_node(props, nullptr);
    ASSERT_FALSE(IS_ERR(fn));
    u16 h[3];
    EXPECT_EQ(fwnode_property_read_u16_array(fn, "halves", h, 3), -EOVERFLOW);
    EXPECT_EQ(fwnode_property_read_u16_array(fn, "halves", nullptr, 0), 2);
    EXPECT_EQ(fwnode_property_read_u8_array(fn, "halves", nullptr, 0), 4);
    u64 big;
    EXPECT_EQ(fwnode_property_read_u64_array(fn, "big", &big, 1), 0);
    EXPECT_EQ(big, 0x1122334455667788ull);
    EXPECT_EQ(fwnode_property_string_array_count(fn, "names"), 3);
    EXPECT_EQ(fwnode_property_string_array_count(fn, "label"), 1);
    const char* s;
    EXPECT_EQ(fwnode_property_read_string(fn, "big", &s), -EILSEQ) << "a number is no string pointer";
    fwnode_remove_software_node(fn);
}

struct test_device {
    device dev{};
    test_device() { dev.release = [](device*) {}; }
};

TEST_F(SwnodeTest, DeviceLinksInSysfs)
{
    static const property_entry props[] = {property_entry_u32("speed", 100), {}};
    test_device d;
    device_initialize(&d.dev);
    ASSERT_EQ(dev_set_name(&d.dev, "gadget0"), 0);
    ASSERT_EQ(device_add_properties(&d.dev, props), 0);
    ASSERT_TRUE(is_software_node(d.dev.fwnode));
    ASSERT_EQ(device_add(&d.dev), 0);
    kernfs_node* link = node("devices/gadget0/software_node");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(kernfs_type(link), KERNFS_LINK);
    kobject* swkobj = sysfs_link_target(link);
    std::string back = std::string("kernel/software_nodes/") + kobject_name(swkobj) + "/gadget0";
    kernfs_node* rev = node(back.c_str());
    ASSERT_NE(rev, nullptr);
    EXPECT_EQ(sysfs_link_target(rev), &d.dev.kobj);
    u32 v = 0;
    EXPECT_EQ(device_property_read_u32(&d.dev, "speed", &v), 0);
    EXPECT_EQ(v, 100u);

    device_del(&d.dev);
    EXPECT_EQ(node(back.c_str()), nullptr);
    // The device's own reference is the last one now: removing the properties frees the node.
    std::string swdir = std::string("kernel/software_nodes/") + kobject_name(swkobj);
    EXPECT_NE(node(swdir.c_str()), nullptr);
    device_remove_properties(&d.dev);
    EXPECT_EQ(node(swdir.c_str()), nullptr);
    put_device(&d.dev);
}

TEST_F(SwnodeTest, FailedNodeLinkTakesAndDropsNothing)
{
    // The node's directory already holds an entry named like the device, so its link fails.
    static const software_node holder{"holder", nullptr, nullptr, nullptr};
    static const software_node clash{"gadget1", &holder, nullptr, nullptr};
    ASSERT_EQ(software_node_register(&holder), 0);
    ASSERT_EQ(software_node_register(&clash), 0);
    fwnode* fn = software_node_fwnode(&holder);
    test_device d;
    device_initialize(&d.dev);
    ASSERT_EQ(dev_set_name(&d.dev, "gadget1"), 0);
    device_set_secondary_fwnode(&d.dev, fn);
    ASSERT_EQ(device_add(&d.dev), 0);
    EXPECT_EQ(node("devices/gadget1/software_node"), nullptr) << "the device's link is taken back";
    device_del(&d.dev);
    EXPECT_NE(node("kernel/software_nodes/holder/gadget1"), nullptr);
    d.dev.fwnode = nullptr;
    put_device(&d.dev);
    // The owner's reference is still the only one: dropping it removes both nodes.
    fwnode_remove_software_node(software_node_fwnode(&clash));
    fwnode_remove_software_node(fn);
    EXPECT_EQ(node("kernel/software_nodes/holder"), nullptr);
}

TEST_F(SwnodeTest, PlatformDeviceWithProperties)
{
    static const property_entry props[] = {property_entry_string("label", "led"), {}};
    platform_device_info info{};
    info.name = "leds-test";
    info.id = PLATFORM_DEVID_NONE;
    info.properties = props;
    platform_device* pdev = platform_device_register_full(&info);
    ASSERT_FALSE(IS_ERR(pdev));
    const char* s = nullptr;
    EXPECT_EQ(device_property_read_string(&pdev->dev, "label", &s), 0);
    EXPECT_STREQ(s, "led");
    EXPECT_NE(node("devices/platform/leds-test/software_node"), nullptr);
    platform_device_unregister(pdev);
    EXPECT_EQ(node("kernel/software_nodes/node0"), nullptr) << "the node goes with the device";
}

}  // namespace
