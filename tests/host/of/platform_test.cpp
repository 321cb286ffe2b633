// Platform devices from the tree: population with the default and the boards' bus tables,
// names, resources, disabled nodes, lookup tables, removal, driver matching by node, module
// aliases and uevent variables, and DMA limits from "dma-ranges".
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <host_sysfs.h>
#include <varnu/errno.h>
#include <varnu/irqdomain.h>
#include <varnu/of_platform.h>

#include "../base/fixture.h"
#include "dt_fixture.h"
#include "irq_domain_fixture.h"

namespace {

using namespace varnu;
using dt_test::compile_dts;
using dt_test::log_capture;

// The device model is started once per program, by the shared fixture.
struct of_platform : varnu::test::DeviceModelTest {
    // Teardown goes from dependents to what they depend on: the devices first, because
    // destroy_all() walks of_root to find them, then the interrupt domains, then the tree itself.
    // The shared fixture's own teardown comes last. Resetting the tree earlier would leave
    // registered devices pointing at nodes that are no longer part of it.
    void TearDown() override
    {
        destroy_all();
        dt_test::remove_irq_domains();
        dt_test::reset_live_tree();
        DeviceModelTest::TearDown();
    }
    static void load(const std::vector<char>& blob)
    {
        // The tree has to be in place before of_core_init(), and both have to happen before a test
        // populates, since population creates the links to the node directories.
        dt_test::make_live_tree(blob);
        of_core_init();  // the nodes' sysfs directories, for the devices' of_node links
    }
    static void destroy_all()
    {
        // A test that never loaded a tree has no root and so nothing to destroy.
        if (!of_root)
            return;
        // Only the root and its direct children are looked up. Devices further down have to go
        // with their parent's destroy call, and one created on a deeper node with no parent device
        // is not found here, so a test that makes one must destroy it itself.
        std::vector<of_node*> tops = {of_root};
        for (of_node* np = of_root->child; np; np = np->sibling)
            tops.push_back(np);
        for (of_node* np : tops) {
            if (platform_device* pdev = of_find_device_by_node(np)) {
                // This drops the reference taken by the lookup. The device stays alive through its
                // registration until the destroy call on the next line.
                put_device(&pdev->dev);
                of_platform_device_destroy(&pdev->dev, nullptr);
            }
        }
    }
    static of_node* node(const char* path)
    {
        of_node* np = of_find_node_by_path(path);
        EXPECT_NE(np, nullptr) << path;
        return np;
    }
    // The device of that name on the platform bus (the reference is dropped at once).
    static platform_device* named(const char* name)
    {
        device* dev = bus_find_device_by_name(&platform_bus_type, nullptr, name);
        if (!dev)
            return nullptr;
        // The pointer returned is therefore borrowed: it is good only while the device stays
        // registered, and must be fetched again after anything that may remove devices.
        put_device(dev);
        return to_platform_device(dev);
    }
    static int count_tree_devices()
    {
        int n = 0;
        (void)bus_for_each_dev(&platform_bus_type, nullptr, &n, [](device* dev, void* data) {
            // Devices on the bus that did not come from a tree node are not counted, so the totals
            // in the tests depend only on the loaded tree. Returning 0 keeps the iteration going.
            if (dev->of_node)
                ++*static_cast<int*>(data);
            return 0;
        });
        return n;
    }
};

TEST_F(of_platform, board_tree_devices_are_named_by_their_registers)
{
    load(dt_test::compile_dts_file(dt_test::board_dts_path()));
    // The controller's domain is added before population, so that the interrupts of the serial
    // node can be mapped when its resources are built.
    ASSERT_NE(dt_test::add_irq_domain(node("/soc@e0000000/pic@40000"), DOMAIN_BUS_WIRED), nullptr);
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    for (const char* name : {"soc@e0000000", "e0004500.serial", "e0003000.i2c", "e0040000.pic",
                             "e00e0000.global-utilities", "e0041600.msi", "e0008000.pci", "e0041100.timer"})
        EXPECT_NE(named(name), nullptr) << name;
    // Nodes without "compatible" and the children of non-bus nodes get no device.
    EXPECT_EQ(count_tree_devices(), 8);
    EXPECT_EQ(of_find_device_by_node(node("/soc@e0000000/i2c@3000/rtc@68")), nullptr);

    platform_device* serial = named("e0004500.serial");
    ASSERT_NE(serial, nullptr);
    EXPECT_STREQ(serial->name, "e0004500.serial");
    EXPECT_EQ(serial->id, PLATFORM_DEVID_NONE);
    EXPECT_EQ(serial->dev.parent, &named("soc@e0000000")->dev);
    // One memory window and one interrupt.
    ASSERT_EQ(serial->num_resources, 2u);
    EXPECT_EQ(serial->resource[0].start, 0xe0004500u);
    // The end of a resource is inclusive: 0x100 bytes from 0xe0004500 end at 0xe00045ff.
    EXPECT_EQ(serial->resource[0].end, 0xe00045ffu);
    EXPECT_EQ(serial->resource[0].flags, IORESOURCE_MEM);
    EXPECT_EQ(resource_type(&serial->resource[1]), IORESOURCE_IRQ);
    EXPECT_GT(platform_get_irq(serial, 0), 0);
    EXPECT_EQ(serial->dev.coherent_dma_mask, 0xffffffffull);
    EXPECT_TRUE(of_node_check_flag(node("/soc@e0000000/serial@4500"), OF_POPULATED));
    EXPECT_TRUE(of_node_check_flag(node("/soc@e0000000"), OF_POPULATED_BUS));
    // The i2c node has a device but is not itself treated as a bus, which is why the rtc below it
    // got none.
    EXPECT_FALSE(of_node_check_flag(node("/soc@e0000000/i2c@3000"), OF_POPULATED_BUS));

    // The device's directory links to its node's.
    kernfs_node* link = sysfs_lookup(serial->dev.kobj.sd, "of_node");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(kernfs_type(link), KERNFS_LINK);
    // The link is compared by address: it must lead to the kobject embedded in the very node the
    // device was made from.
    EXPECT_EQ(sysfs_link_target(link), &node("/soc@e0000000/serial@4500")->kobj);

    // A second population creates nothing new.
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(count_tree_devices(), 8);
}

// Shared by several tests, whose expected names and counts (7 devices after a default population,
// 4 once the soc is emptied) must change along with it. The soc's "ranges" maps child address 0 to
// 0xe0000000, so dual@100 lands at 0xe0000100. The leds bus has no "ranges" and no size cells, so
// led@1's "reg" is a plain number and not a memory address.
const char* const shapes = R"(
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    interrupt-parent = <&pic>;
    pic: pic@f000 { compatible = "acme,pic"; interrupt-controller; #interrupt-cells = <2>; reg = <0xf000 0x100>; };
    leds {
        compatible = "simple-bus";
        #address-cells = <1>;
        #size-cells = <0>;
        led@1 { compatible = "acme,led"; reg = <1>; };
    };
    soc@e0000000 {
        compatible = "simple-bus";
        reg = <0xe0000000 0x1000>;
        #address-cells = <1>;
        #size-cells = <1>;
        ranges = <0x0 0xe0000000 0x100000>;
        keys { compatible = "acme,keys"; };
        dual@100 { compatible = "acme,dual"; reg = <0x100 0x10 0x200 0x20>; interrupts = <7 4>; };
        off@300 { compatible = "acme,off"; reg = <0x300 0x10>; status = "disabled"; };
        offbus { compatible = "simple-bus"; status = "disabled"; child { compatible = "acme,child"; }; };
        opp { compatible = "operating-points-v2"; };
        nonbus@400 { compatible = "acme,mfd"; reg = <0x400 0x10>; sub { compatible = "acme,sub"; }; };
    };
    localbus { #address-cells = <1>; #size-cells = <1>; node { compatible = "acme,lb"; }; };
};)";

TEST_F(of_platform, names_resources_and_nodes_left_alone)
{
    load(compile_dts(shapes));
    ASSERT_NE(dt_test::add_irq_domain(node("/pic@f000"), DOMAIN_BUS_WIRED), nullptr);
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    // Two forms of name: a node whose "reg" translates is called address.name, as in 0x100 +
    // 0xe0000000 giving e0000100.dual. A node without such an address puts its own name after that
    // of its parent, as in e0000000.soc:keys.
    for (const char* name : {"leds", "leds:led@1", "e0000000.soc", "e0000000.soc:keys", "e0000100.dual",
                             "e0000400.nonbus", "f000.pic"})
        EXPECT_NE(named(name), nullptr) << name;
    // Disabled nodes and buses, skipped kinds, children of non-buses, and nodes without
    // "compatible" get nothing.
    for (const char* path : {"/soc@e0000000/off@300", "/soc@e0000000/offbus", "/soc@e0000000/offbus/child",
                             "/soc@e0000000/opp", "/soc@e0000000/nonbus@400/sub", "/localbus",
                             "/localbus/node"})
        EXPECT_EQ(of_find_device_by_node(node(path)), nullptr) << path;
    // Exactly the seven names listed above, so a device created for some other node would show up
    // here.
    EXPECT_EQ(count_tree_devices(), 7);

    platform_device* dual = named("e0000100.dual");
    ASSERT_NE(dual, nullptr);
    // Two address and size pairs in "reg" make two memory resources, and the one interrupt follows
    // them.
    ASSERT_EQ(dual->num_resources, 3u);
    EXPECT_EQ(dual->resource[0].start, 0xe0000100u);
    EXPECT_EQ(dual->resource[1].start, 0xe0000200u);
    // The second pair is 0x200 with size 0x20: 0xe0000200 + 0x20 - 1 = 0xe000021f.
    EXPECT_EQ(dual->resource[1].end, 0xe000021fu);
    // The second interrupt cell, 4, is the level-high trigger, and it is carried in the resource
    // flags next to the type. Comparing with IORESOURCE_IRQ alone would fail.
    EXPECT_EQ(dual->resource[2].flags, IORESOURCE_IRQ | IRQ_TYPE_LEVEL_HIGH);
}

// The name comes from the first "reg" address as the parent bus reads it: 3 cells under
// PCI, 2 under ISA. A 4-byte "reg" there is no address (it is not read past its end), so
// the node is named by its unit name.
TEST_F(of_platform, names_never_read_past_a_reg_shorter_than_the_bus_address)
{
    load(compile_dts(R"(/ {
        #address-cells = <1>;
        #size-cells = <1>;
        pci@f0000000 {
            device_type = "pci";
            #address-cells = <1>;
            #size-cells = <1>;
            reg = <0xf0000000 0x1000>;
            ranges;
            short { reg = <0x2000>; };
        };
        isa {
            #address-cells = <1>;
            #size-cells = <1>;
            ranges;
            short { reg = <0x60>; };
        };
    };)"));
    // Each "reg" is one cell, 4 bytes, where PCI needs 12 and ISA 8, so the name falls back to the
    // parents. The PCI bridge has a usable address of its own, which gives the f0000000.pci
    // prefix; the isa node has no "reg", so its plain name is used.
    struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/pci@f0000000/short", "f0000000.pci:short"},
        {"/isa/short", "isa:short"},
    };
    for (const auto& c : cases) {
        // Done before the device is created, because creating it is what reads "reg" to build the
        // name.
        dt_test::isolate_property(node(c.path), "reg");
        platform_device* pdev = of_platform_device_create(node(c.path), nullptr, nullptr);
        ASSERT_NE(pdev, nullptr) << c.path;
        EXPECT_STREQ(dev_name(&pdev->dev), c.name);
        // These nodes sit two levels down and their devices have no parent device, so
        // destroy_all() would not reach them.
        of_platform_device_destroy(&pdev->dev, nullptr);
    }
}

TEST_F(of_platform, bus_probe_takes_nodes_without_compatible_by_name)
{
    load(compile_dts(shapes));
    // The first entry matches on the node's name and the second on its compatible string; the
    // empty entry ends the table.
    static const of_device_id bus_ids[] = {
        {"localbus", "", "", nullptr},
        {"", "", "simple-bus", nullptr},
        {},
    };
    ASSERT_EQ(of_platform_bus_probe(nullptr, bus_ids, nullptr), 0);
    EXPECT_NE(named("localbus"), nullptr);
    // Once localbus is accepted as a bus its children are populated too. Neither node has a "reg",
    // so the name is made of the two node names. The default population gives both of them
    // nothing.
    EXPECT_NE(named("localbus:node"), nullptr);
    EXPECT_NE(named("leds:led@1"), nullptr);
    EXPECT_EQ(of_find_device_by_node(node("/pic@f000")), nullptr);  // not a bus: not probed
}

TEST_F(of_platform, lookup_table_names_devices_and_hands_over_data)
{
    load(compile_dts(shapes));
    static int board_data;
    // An entry applies when both the compatible string and the translated address fit. The first
    // one has the right string but 0xe0000999 instead of 0xe0000100, so the search must go on to
    // the second. A null name, as for the keys, keeps the name derived from the tree while still
    // handing over the data. The entry with a null compatible string ends the table.
    static const of_dev_auxdata lookup[] = {
        {"acme,dual", 0xe0000999, "wrong-address", nullptr},
        {"acme,dual", 0xe0000100, "dual-by-address", &board_data},
        {"acme,keys", 0, nullptr, &board_data},  // no "reg": taken whatever its address
        {nullptr, 0, nullptr, nullptr},
    };
    ASSERT_EQ(of_platform_default_populate(nullptr, lookup, nullptr), 0);
    platform_device* dual = named("dual-by-address");
    ASSERT_NE(dual, nullptr);
    EXPECT_EQ(dual->dev.platform_data, &board_data);
    platform_device* keys = named("e0000000.soc:keys");
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(keys->dev.platform_data, &board_data);
    // Destroying the devices must leave the table's data alone (the sanitizer would see it).
}

TEST_F(of_platform, depopulate_removes_children_and_clears_the_flags)
{
    load(compile_dts(shapes));
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    // A driver's own population of its node's children, undone on request.
    platform_device* nonbus = named("e0000400.nonbus");
    ASSERT_NE(nonbus, nullptr);
    // The default population made no device for "sub", because its parent is not a bus; this call
    // creates it on behalf of the parent device.
    ASSERT_EQ(devm_of_platform_populate(&nonbus->dev), 0);
    EXPECT_NE(named("e0000400.nonbus:sub"), nullptr);
    EXPECT_EQ(devm_of_platform_populate(nullptr), -EINVAL);
    devm_of_platform_depopulate(&nonbus->dev);
    EXPECT_EQ(named("e0000400.nonbus:sub"), nullptr);
    // With the flag cleared, a later population can create the device again.
    EXPECT_FALSE(of_node_check_flag(node("/soc@e0000000/nonbus@400/sub"), OF_POPULATED));

    platform_device* soc = named("e0000000.soc");
    ASSERT_NE(soc, nullptr);
    // Removes what is below the soc but not the soc's own device, so OF_POPULATED_BUS is cleared
    // on its node while the device can still be found by name.
    of_platform_depopulate(&soc->dev);
    EXPECT_EQ(named("e0000100.dual"), nullptr);
    EXPECT_EQ(named("e0000000.soc:keys"), nullptr);
    EXPECT_EQ(named("e0000400.nonbus"), nullptr);
    EXPECT_FALSE(of_node_check_flag(node("/soc@e0000000/dual@100"), OF_POPULATED));
    EXPECT_FALSE(of_node_check_flag(node("/soc@e0000000"), OF_POPULATED_BUS));
    EXPECT_NE(named("e0000000.soc"), nullptr);
    EXPECT_EQ(count_tree_devices(), 4);  // the soc, the pic, leds and its led
}

// A probe callback is a plain function with no test object to write to, so its results go into
// static members. They outlive a test, so each user has to reset them before registering its
// driver.
struct probe_record {
    static inline const void* data;
    static inline int probes;
};

int record_probe(platform_device* pdev)
{
    probe_record::data = of_device_get_match_data(&pdev->dev);
    probe_record::probes++;
    // Success here is what binds the driver, which the test then sees in dev.driver.
    return 0;
}

TEST_F(of_platform, drivers_match_by_node_and_read_their_entry_data)
{
    load(compile_dts(shapes));
    static const int dual_data = 2;
    // The wanted entry is deliberately not the first, so the data must come from the entry that
    // matched. It is compared by address.
    static const of_device_id ids[] = {
        {"", "", "acme,other", nullptr},
        {"", "", "acme,dual", &dual_data},
        {},
    };
    platform_driver drv = {};
    drv.probe = record_probe;
    drv.driver.name = "acme-dual";
    drv.driver.of_match_table = ids;
    probe_record::data = nullptr;
    probe_record::probes = 0;
    // The driver is registered while no tree device exists yet, so the probe runs as population
    // adds the device. Only one node in the tree is "acme,dual", hence a single probe.
    ASSERT_EQ(platform_driver_register(&drv), 0);
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(probe_record::probes, 1);
    EXPECT_EQ(probe_record::data, &dual_data);
    platform_device* dual = named("e0000100.dual");
    ASSERT_NE(dual, nullptr);
    EXPECT_EQ(dual->dev.driver, &drv.driver);
    EXPECT_EQ(named("e0000000.soc:keys")->dev.driver, nullptr);
    EXPECT_EQ(of_match_device(ids, &named("e0000000.soc:keys")->dev), nullptr);
    EXPECT_EQ(of_match_device(nullptr, &dual->dev), nullptr);
    // The driver is a local variable, so the device bound to it has to go and the driver has to be
    // unregistered before the function returns. Leaving this to TearDown() would be too late; its
    // own destroy_all() call then finds nothing left.
    destroy_all();
    platform_driver_unregister(&drv);
}

TEST_F(of_platform, module_alias_and_uevent_variables)
{
    load(compile_dts(R"(/ {
        #address-cells = <1>;
        #size-cells = <1>;
        aliases { serial0 = &s; uart1 = &s; };
        s: serial@4500 { compatible = "fsl,ns16550", "ns16550"; reg = <0x4500 0x100>; };
        typed@0 { compatible = "acme,with space"; device_type = "serial"; reg = <0 0x10>; };
    };)"));
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    platform_device* serial = named("4500.serial");
    ASSERT_NE(serial, nullptr);
    char buf[128];
    // The alias is the node name after N, the device type after T and each compatible string after
    // a C. The serial node has no "device_type", which prints as (null). The whole is 37
    // characters.
    const std::string alias = "of:NserialT(null)Cfsl,ns16550Cns16550";
    // With no buffer the call only measures: it returns 37, without counting a terminator.
    EXPECT_EQ(of_device_get_modalias(&serial->dev, nullptr, 0), varnu::ssize_t(alias.size()));
    ASSERT_EQ(of_device_modalias(&serial->dev, buf, sizeof(buf)), varnu::ssize_t(alias.size() + 1));
    EXPECT_EQ(std::string(buf), alias + "\n");
    // The text with its newline takes 38 characters and the terminator one more, so a buffer of 38
    // is one byte short and is refused outright instead of being cut.
    EXPECT_EQ(of_device_modalias(&serial->dev, buf, varnu::ssize_t(alias.size() + 1)), -ENOMEM);
    // A compatible string that does not fit is left out but still counted.
    EXPECT_EQ(of_device_get_modalias(&serial->dev, buf, 20), varnu::ssize_t(alias.size()));
    EXPECT_EQ(std::string(buf), "of:NserialT(null)");

    platform_device* typed = named("0.typed");
    ASSERT_NE(typed, nullptr);
    ASSERT_GT(of_device_get_modalias(&typed->dev, buf, sizeof(buf)), 0);
    // Spaces in a compatible string become underscores, so the alias stays a single word.
    EXPECT_STREQ(buf, "of:NtypedTserialCacme,with_space");

    uevent_env env = {};
    // Fills in the OF_ variables; the bus callback on the next line then appends MODALIAS to the
    // same environment. The order matters, because the list is compared as a whole, entry by
    // entry.
    of_device_uevent(&serial->dev, &env);
    ASSERT_EQ(platform_bus_type.uevent(&serial->dev, &env), 0);
    std::vector<std::string> vars(env.envp, env.envp + env.envp_idx);
    std::vector<std::string> want = {
        "OF_NAME=serial", "OF_FULLNAME=/serial@4500", "OF_COMPATIBLE_0=fsl,ns16550",
        "OF_COMPATIBLE_1=ns16550", "OF_COMPATIBLE_N=2", "OF_ALIAS_0=serial0", "OF_ALIAS_1=uart1",
        "MODALIAS=" + alias,
    };
    EXPECT_EQ(vars, want);

    // The device core's uevent adds the same variables for the device.
    uevent_env core = {};
    kset* devices = serial->dev.kobj.kset;
    ASSERT_NE(devices, nullptr);
    ASSERT_EQ(devices->uevent_ops->uevent(devices, &serial->dev.kobj, &core), 0);
    std::vector<std::string> core_vars(core.envp, core.envp + core.envp_idx);
    // The core also adds variables of its own, so this looks for each wanted one instead of
    // comparing the complete lists.
    for (const std::string& v : want)
        EXPECT_NE(std::find(core_vars.begin(), core_vars.end(), v), core_vars.end()) << v;

    // The "modalias" file reads the tree alias too.
    kernfs_node* file = sysfs_lookup(serial->dev.kobj.sd, "modalias");
    char page[PAGE_SIZE_SYSFS];
    ASSERT_EQ(sysfs_read(file, page), varnu::ssize_t(alias.size() + 1));
    EXPECT_EQ(std::string(page), alias + "\n");
}

TEST_F(of_platform, unterminated_device_type_is_no_type)
{
    // The "device_type" here is three raw bytes with no closing zero, so it is not a valid string.
    load(compile_dts(R"(/ {
        #address-cells = <1>;
        #size-cells = <1>;
        bad@0 { compatible = "acme,bad"; device_type = [73 65 72]; reg = <0 0x10>; };
    };)"));
    of_node* np = of_find_node_by_path("/bad@0");
    ASSERT_NE(np, nullptr);
    dt_test::isolate_property(np, "device_type");
    ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    platform_device* bad = named("0.bad");
    ASSERT_NE(bad, nullptr);
    char buf[128];
    ASSERT_GT(of_device_get_modalias(&bad->dev, buf, sizeof(buf)), 0);
    // The type prints as (null), just as for a node that has no "device_type" at all.
    EXPECT_STREQ(buf, "of:NbadT(null)Cacme,bad");
    uevent_env env = {};
    of_device_uevent(&bad->dev, &env);
    std::vector<std::string> vars(env.envp, env.envp + env.envp_idx);
    // The exact comparison also proves that no variable for the type was added.
    EXPECT_EQ(vars, (std::vector<std::string>{"OF_NAME=bad", "OF_FULLNAME=/bad@0", "OF_COMPATIBLE_0=acme,bad",
                                              "OF_COMPATIBLE_N=1"}));
}

TEST_F(of_platform, dma_ranges_limit_the_masks)
{
    load(compile_dts(R"(/ {
        #address-cells = <1>;
        #size-cells = <1>;
        bus {
            #address-cells = <1>;
            #size-cells = <1>;
            ranges;
            dma-ranges = <0x0 0x10000000 0x7fffffff>;
            dev { };
        };
        zero {
            #address-cells = <1>;
            #size-cells = <1>;
            dma-ranges = <0x0 0x0 0xffffffff>;
            dev { };
        };
        plain { dev { }; };
    };)"));
    device dev{};
    // Both masks start with all bits set, so any limit taken from the tree becomes visible.
    u64 mask = ~0ull;
    dev.dma_mask = &mask;
    dev.coherent_dma_mask = ~0ull;
    log_capture log;
    // The window maps bus address 0 to CPU address 0x10000000. Its size is odd, as if a mask had
    // been written instead of a size, so it is reported and rounded up to 0x80000000.
    ASSERT_EQ(of_dma_configure(&dev, node("/bus/dev"), false), 0);
    EXPECT_EQ(log.count("Invalid size 0x7fffffff for dma-range"), 1) << log.text();
    // The distance between CPU and bus addresses in 4 KiB pages: 0x10000000 >> 12 = 0x10000.
    EXPECT_EQ(dev.dma_pfn_offset, 0x10000ul);
    // The highest bus address in the window is 0 + 0x80000000 - 1 = 0x7fffffff, which takes 31
    // bits. The coherent mask, the streaming mask and the bus limit all come down to it.
    EXPECT_EQ(dev.coherent_dma_mask, 0x7fffffffull);
    EXPECT_EQ(mask, 0x7fffffffull);
    EXPECT_EQ(dev.bus_dma_mask, 0x7fffffffull);

    // Odd sizes that wrap to nothing are refused.
    device z{};
    EXPECT_EQ(of_dma_configure(&z, node("/zero/dev"), false), 0);  // 0xffffffff + 1 fits 64 bits

    // No window: nothing unless forced; forced, the mask stays and DMA_MASK gets set.
    device p{};
    p.coherent_dma_mask = 0xffffffffull;
    // A missing window is not an error: the call returns 0 and leaves the mask pointer null.
    EXPECT_EQ(of_dma_configure(&p, node("/plain/dev"), false), 0);
    EXPECT_EQ(p.dma_mask, nullptr);
    log_capture log2;
    EXPECT_EQ(of_dma_configure(&p, node("/plain/dev"), true), 0);
    EXPECT_EQ(log2.count("DMA mask not set"), 1);
    // The device had no streaming mask of its own, so the pointer is aimed at its coherent mask;
    // from then on both are the same storage.
    EXPECT_EQ(p.dma_mask, &p.coherent_dma_mask);
    EXPECT_EQ(p.coherent_dma_mask, 0xffffffffull);
    // Zero means that the bus sets no limit, since there was no window to take one from.
    EXPECT_EQ(p.bus_dma_mask, 0u);
}

}  // namespace
