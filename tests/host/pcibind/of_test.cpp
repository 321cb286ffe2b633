// PCI and the device tree: child nodes by devfn (also grouped under "multifunc-device"), the
// bus range, domain and link-speed properties, the chosen node's probe-only choice, the host
// bridge's windows from "ranges", and INTx routing through "interrupt-map" with the pin
// swizzled over bridges the tree does not describe.
#include "pcibind_fixture.h"

#include <varnu/devres.h>
#include <varnu/irqdomain.h>
#include <varnu/of.h>

#include "../of/dt_fixture.h"
#include "../of/irq_domain_fixture.h"

using namespace varnu;
using namespace varnu::test;

namespace {

// Compiles the device tree source below into the live tree before each case and runs the PCI code
// that reads device nodes against it. The cases find nodes by path, then either pass them straight
// to the function under test or lend them to the root bus or a stack device as `of_node`, from
// where the lookup starts. The live tree, the captured log and the global policy flags are shared
// state, so a case that changes the chosen node, the flags or the root bus's node puts them back
// before it ends.
const char* const tree = R"(
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    chosen { };
    mpic: pic@40000 {
        interrupt-controller;
        #interrupt-cells = <2>;
        #address-cells = <0>;
        reg = <0x40000 0x1000>;
    };
    pci@8000 {
        device_type = "pci";
        #address-cells = <3>;
        #size-cells = <2>;
        #interrupt-cells = <1>;
        reg = <0x8000 0x1000>;
        bus-range = <0x0 0x7f>;
        varnu,pci-domain = <0x18000>;
        max-link-speed = <5>;
        ranges = <0x2000000 0x0 0xc0000000 0xc0000000 0x0 0x20000000
                  0x1000000 0x0 0x00000000 0xe1000000 0x0 0x00010000>;
        interrupt-map-mask = <0xf800 0x0 0x0 0x7>;
        interrupt-map = <0x9000 0x0 0x0 0x1 &mpic 0x3 0x1
                         0x9000 0x0 0x0 0x2 &mpic 0x4 0x1
                         0x9000 0x0 0x0 0x3 &mpic 0x1 0x1
                         0x9000 0x0 0x0 0x4 &mpic 0x2 0x1>;
        nic@11,0 { reg = <0x8800 0 0 0 0>; max-link-speed = <0>; };
        off@12,0 { reg = <0x9000 0 0 0 0>; status = "disabled"; };
        slot@13 {
            multifunc-device;
            reg = <0x9800 0 0 0 0>;
            fn@13,1 { reg = <0x9900 0 0 0 0>; };
        };
        port@14,0 { reg = <0xa000 0 0 0 0>; external-facing; max-link-speed = <4>; };
        short@15,0 { reg = <0xa800 0>; };
    };
    bare-bridge@9000 {
        reg = <0x9000 0x1000>;
        #address-cells = <3>;
        #size-cells = <2>;
        ranges = <0x2000000 0x0 0x80000000 0x80000000 0x0 0x1000000>;
    };
};
)";

class PciOfTest : public PciBindTest {
protected:
    // Points into the live tree, so it is valid only from SetUp until TearDown resets that tree.
    of_node* pci = nullptr;
    void SetUp() override
    {
        PciBindTest::SetUp();
        dt_test::make_live_tree(dt_test::compile_dts(tree));
        pci = of_find_node_by_path("/pci@8000");
        ASSERT_NE(pci, nullptr);
    }
    void TearDown() override
    {
        // The tree goes last: interrupt domains and devices may still point at its nodes until
        // they have been removed.
        dt_test::remove_irq_domains();
        PciBindTest::TearDown();
        dt_test::reset_live_tree();
    }
    // Takes the path below the host bridge, so a nested node needs its parent too, as in
    // "slot@13/fn@13,1". A lookup by path also finds disabled nodes, unlike the lookup by devfn.
    static of_node* child(const char* name) { return of_find_node_by_path((std::string("/pci@8000/") + name).c_str()); }
};

TEST_F(PciOfTest, ChildrenAreFoundByDevfn)
{
    // The first cell of "reg" holds the devfn in bits 15 to 8: 0x8800 gives 0x88, which is slot
    // 0x11, function 0, and 0x9900 gives 0x99, slot 0x13, function 1. The node fn@13,1 is a
    // grandchild of the bridge and is reached through slot@13, which still answers for its own
    // devfn 0x98.
    struct {
        unsigned devfn;
        const char* node;  // full name, or null for none
    } cases[] = {
        {PCI_DEVFN(0x11, 0), "nic@11,0"},
        {PCI_DEVFN(0x12, 0), nullptr},  // disabled
        {PCI_DEVFN(0x13, 1), "fn@13,1"},
        {PCI_DEVFN(0x13, 0), "slot@13"},
        {PCI_DEVFN(0x15, 0), nullptr},  // a "reg" too short to hold a devfn
        {PCI_DEVFN(0x16, 0), nullptr},
    };
    for (auto& c : cases) {
        of_node* np = of_pci_find_child_device(pci, c.devfn);
        if (c.node) {
            ASSERT_NE(np, nullptr) << c.devfn;
            EXPECT_STREQ(np->full_name, c.node);
        } else {
            EXPECT_EQ(np, nullptr) << c.devfn;
        }
    }
    EXPECT_EQ(of_pci_find_child_device(nullptr, 0), nullptr);
    // This "reg" has two cells where the others have five, so reading the devfn fails with a
    // negative code instead of using the first cell.
    EXPECT_LT(of_pci_get_devfn(of_find_node_by_path("/pci@8000/short@15,0")), 0);
}

TEST_F(PciOfTest, HostBridgeProperties)
{
    struct resource range = {};
    ASSERT_EQ(of_pci_parse_bus_range(pci, &range), 0);
    EXPECT_EQ(range.start, 0u);
    EXPECT_EQ(range.end, 0x7fu);
    EXPECT_EQ(range.flags, IORESOURCE_BUS);
    // The nic has no "bus-range", and a missing property is an error, not a default range.
    EXPECT_LT(of_pci_parse_bus_range(child("nic@11,0"), &range), 0);
    // The cell is 0x18000, and keeping its low 16 bits leaves 0x8000.
    EXPECT_EQ(of_get_pci_domain_nr(pci), 0x8000) << "16 bits of the cell";
    EXPECT_LT(of_get_pci_domain_nr(child("nic@11,0")), 0);

    // A speed of 0 is passed on as it stands and 4 is accepted, while the bridge's 5 is out of
    // range. A node without the property, such as slot@13, gives the same -EINVAL.
    struct {
        of_node* np;
        int speed;
    } speeds[] = {{child("nic@11,0"), 0}, {child("port@14,0"), 4}, {pci, -EINVAL}, {child("slot@13"), -EINVAL}};
    for (auto& s : speeds)
        EXPECT_EQ(of_pci_get_max_link_speed(s.np), s.speed) << s.np->full_name;
}

TEST_F(PciOfTest, ProbeOnlyFollowsTheChosenNode)
{
    // The value is one big-endian cell, so {0, 0, 0, 1} reads as 1 and anything shorter than four
    // bytes is ignored with a message. The "absent", "one" and "zero" rows start from the flag
    // state that would expose a wrong result: "absent" starts set, so clearing it by mistake would
    // show.
    struct {
        const char* what;
        std::vector<u8> value;  // empty with `present`: an empty property
        bool present;
        u32 flags_before, flags_after;
        const char* message;
    } cases[] = {
        {"absent", {}, false, PCI_FLAG_PROBE_ONLY, PCI_FLAG_PROBE_ONLY, nullptr},
        {"empty", {}, true, 0, 0, "PCI: OF: varnu,pci-probe-only without valid value, ignoring"},
        {"short", {0, 1}, true, 0, 0, "PCI: OF: varnu,pci-probe-only without valid value, ignoring"},
        {"one", {0, 0, 0, 1}, true, 0, PCI_FLAG_PROBE_ONLY, "PCI: OF: PROBE_ONLY enabled"},
        {"zero", {0, 0, 0, 0}, true, PCI_FLAG_PROBE_ONLY, 0, "PCI: OF: PROBE_ONLY disabled"},
    };
    u32 saved = pci_policy_flags;
    for (auto& c : cases) {
        test_log.clear();
        // The property lives in this loop pass and is linked at the head of the chosen node's
        // list, so it must be unlinked before the pass ends. The checks in between are EXPECTs
        // because an ASSERT would return early and leave the tree pointing at dead stack memory.
        of_property prop = {};
        prop.name = const_cast<char*>("varnu,pci-probe-only");
        prop.length = int(c.value.size());
        prop.value = c.value.data();
        of_property* saved_props = of_chosen->properties;
        if (c.present) {
            prop.next = saved_props;
            of_chosen->properties = &prop;
        }
        pci_policy_flags = c.flags_before;
        of_pci_check_probe_only();
        EXPECT_EQ(pci_policy_flags, c.flags_after) << c.what;
        if (c.message)
            EXPECT_TRUE(logged(c.message)) << c.what << ": " << test_log;
        else
            EXPECT_EQ(test_log, "") << c.what;
        of_chosen->properties = saved_props;
    }
    pci_policy_flags = saved;
}

TEST_F(PciOfTest, HostBridgeWindowsComeFromRanges)
{
    device dev{};
    device_initialize(&dev);
    // The last put_device calls this hook, and it must not free memory that was never allocated.
    dev.release = [](device*) {};  // on the stack
    ASSERT_EQ(dev_set_name(&dev, "hostbridge"), 0);
    dev.of_node = of_find_node_by_path("/bare-bridge@9000");
    list_head windows;
    list_init(&windows);
    resource_size_t io_base = 0;
    ASSERT_EQ(devm_of_pci_get_host_bridge_resources(&dev, 0, 0xff, &windows, &io_base), 0);
    // It was set to 0 before the call, so all ones shows that the function itself writes the
    // "none" value.
    EXPECT_EQ(io_base, resource_size_t(~0ull)) << "no I/O range: none";
    EXPECT_TRUE(logged("host bridge /bare-bridge@9000 ranges:")) << test_log;
    EXPECT_TRUE(logged("No bus range found for /bare-bridge@9000, using [bus 00-ff]")) << test_log;
    // The range is 0x1000000 bytes from 0x80000000, so its last byte is 0x80ffffff. CPU and bus
    // address are equal, which is why the window's offset below is 0.
    EXPECT_TRUE(logged("MEM 0x80000000..0x80ffffff -> 0x80000000")) << test_log;
    std::vector<std::pair<unsigned long, resource_size_t>> got;  // flags, offset
    for (resource_list_entry* e : list_entries(&windows, &resource_list_entry::node))
        got.push_back({e->res->flags & (IORESOURCE_TYPE_BITS), e->offset});
    // The order matters too: the bus range comes first, then the windows.
    std::vector<std::pair<unsigned long, resource_size_t>> want = {{IORESOURCE_BUS, 0}, {IORESOURCE_MEM, 0}};
    EXPECT_EQ(got, want);
    resource_list_free(&windows);

    // The bus range of the tree is cut to the count asked for.
    dev.of_node = pci;
    list_init(&windows);
    ASSERT_EQ(devm_of_pci_get_host_bridge_resources(&dev, 0, 0x10, &windows, &io_base), 0);
    ASSERT_FALSE(list_empty(&windows));
    resource* bus = container_of(windows.next, &resource_list_entry::node)->res;
    EXPECT_EQ(bus->start, 0u);
    // The end is inclusive: the tree's 0 to 0x7f becomes 0 to 0x10.
    EXPECT_EQ(bus->end, 0x10u);
    EXPECT_TRUE(logged(" IO 0xe1000000..0xe100ffff -> 0x00000000")) << test_log;
    resource_list_free(&windows);
    // Gives back what the devm_ calls tied to the device, before its last reference is dropped.
    devres_release_device(&dev);
    put_device(&dev);
}

TEST_F(PciOfTest, PinIsSwizzledOverBridgesWithoutANode)
{
    // The controller's domain has to exist before routing, or the parsed interrupt could not be
    // mapped to a number.
    irq_domain* domain = dt_test::add_irq_domain(of_find_node_by_path("/pic@40000"), DOMAIN_BUS_ANY);
    ASSERT_NE(domain, nullptr);
    root->dev.of_node = pci;
    // A bridge in slot 0x12 that the tree does not describe, a function at device 1 behind it.
    pci_dev* bridge = new_dev(root, PCI_DEVFN(0x12, 0), 0x1b36, 0x0001);
    pci_bus* below = new_bus(root, bridge, 1);
    pci_dev* dev = new_dev(below, PCI_DEVFN(1, 0), 0x1af4, 0x1000);
    // Worked through for pin 2: the bridge sees (2 - 1 + 1) % 4 + 1 = 3, and the map row for slot
    // 0x12 (0x9000 under the mask 0xf800) with pin 3 names input 1 of the controller. Pin 4 wraps
    // round to 1, which names input 3.
    struct {
        u8 pin;
        unsigned hwirq;  // the bridge sees pin (pin - 1 + 1) % 4 + 1
    } cases[] = {{2, 0x1}, {1, 0x4}, {4, 0x3}};
    for (auto& c : cases) {
        cfg(below, PCI_DEVFN(1, 0))[pcicfg::interrupt_pin] = c.pin;
        int irq = of_irq_parse_and_map_pci(dev, 0, 0);
        EXPECT_NE(irq, 0) << int(c.pin);
        // The returned number is not the controller's input, so the domain is asked which number
        // it gave that input.
        EXPECT_EQ(unsigned(irq), irq_find_mapping(domain, c.hwirq)) << int(c.pin);
    }
    cfg(below, PCI_DEVFN(1, 0))[pcicfg::interrupt_pin] = 0;
    test_log.clear();
    EXPECT_EQ(of_irq_parse_and_map_pci(dev, 0, 0), 0);
    EXPECT_EQ(test_log, "") << "no pin is not an error";
    root->dev.of_node = nullptr;
}

TEST_F(PciOfTest, MissingInterruptMapLeavesNoInterruptAndSaysWhy)
{
    root->dev.of_node = of_find_node_by_path("/bare-bridge@9000");
    pci_dev* dev = new_dev(root, PCI_DEVFN(1, 0), 0x1af4, 0x1000);
    // The pin must be nonzero, because a function without a pin returns early and logs nothing.
    cfg(root, PCI_DEVFN(1, 0))[pcicfg::interrupt_pin] = 1;
    EXPECT_EQ(of_irq_parse_and_map_pci(dev, 0, 0), 0);
    EXPECT_TRUE(logged("of_irq_parse_pci: ")) << test_log;
    root->dev.of_node = nullptr;
    // A root bus without a node cannot route at all.
    test_log.clear();
    EXPECT_EQ(of_irq_parse_and_map_pci(dev, 0, 0), 0);
    EXPECT_TRUE(logged("of_irq_parse_pci: failed with rc=-22")) << test_log;
}

TEST_F(PciOfTest, NodesAreTakenAtScanTime)
{
    root->dev.of_node = pci;
    // The functions are made without being added, so their nodes are set before the device model
    // sees them.
    pci_dev* nic = new_dev(root, PCI_DEVFN(0x11, 0), 0x1af4, 0x1000, 0, 0, 0, false);
    pci_set_of_node(nic);
    ASSERT_NE(nic->dev.of_node, nullptr);
    EXPECT_STREQ(nic->dev.of_node->full_name, "nic@11,0");
    pci_dev* port = new_dev(root, PCI_DEVFN(0x14, 0), 0x1b36, 0x000c, 0, 0, 0, false);
    pci_set_of_node(port);
    pci_bus* below = new_bus(root, port, 1);
    pci_set_bus_of_node(below);
    EXPECT_EQ(below->dev.of_node, port->dev.of_node);
    EXPECT_TRUE(port->untrusted) << "an external-facing port leads to untrusted devices";
    pci_dev* inner = new_dev(below, PCI_DEVFN(0, 0), 0x1af4, 0x1000, 0, 0, 0, false);
    pci_set_of_node(inner);
    // The port's node has no children, so a function behind it finds nothing.
    EXPECT_EQ(inner->dev.of_node, nullptr);
    pci_release_bus_of_node(below);
    EXPECT_EQ(below->dev.of_node, nullptr);
    // The fixture frees unregistered functions only from the root bus's list, so this one, on the
    // bus below, has to be unlinked and released here.
    list_unlink(&inner->bus_link);
    put_device(&inner->dev);
    root->dev.of_node = nullptr;
}

}  // namespace
