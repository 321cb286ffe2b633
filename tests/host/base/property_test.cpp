// The generic property readers over a tree node and a software node holding the same
// properties, the secondary-node fallback, the match-string, MAC-address and PHY-mode helpers,
// child iteration, and the graph's endpoint search over a small node kind of the test's own.
#include "fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/property.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// A hand-built tree node: properties are stored as the flattened tree stores them (big-endian).
struct tree_node {
    of_node np{};
    std::vector<of_property*> props;
    std::vector<std::vector<char>*> values;
    explicit tree_node(const char* name)
    {
        np.name = name;
        np.full_name = name;
        np.fwnode.ops = &of_fwnode_ops;
    }
    ~tree_node()
    {
        for (auto* p : props)
            delete p;
        for (auto* v : values)
            delete v;
    }
    void add(const char* name, std::vector<char> bytes)
    {
        auto* v = new std::vector<char>(std::move(bytes));
        values.push_back(v);
        auto* p = new of_property{};
        p->name = const_cast<char*>(name);
        p->length = int(v->size());
        p->value = v->empty() ? nullptr : v->data();
        p->next = np.properties;
        np.properties = p;
        props.push_back(p);
    }
    void add_u32s(const char* name, std::vector<u32> cells)
    {
        std::vector<char> b;
        for (u32 c : cells)
            for (int s = 24; s >= 0; s -= 8)
                b.push_back(char(c >> s));
        add(name, b);
    }
    void add_strings(const char* name, std::vector<std::string> strs)
    {
        std::vector<char> b;
        for (auto& s : strs) {
            b.insert(b.end(), s.begin(), s.end());
            b.push_back(0);
        }
        add(name, b);
    }
    void add_child(tree_node* c)
    {
        c->np.parent = &np;
        of_node** link = &np.child;
        while (*link)
            link = &(*link)->sibling;
        *link = &c->np;
    }
};

const u32 cells3[] = {1, 2, 3};
const u8 bytes2[] = {0xab, 0xcd};
const char* const compat[] = {"vendor,a", "vendor,b", "vendor,c"};

// The same description both ways.
const property_entry sw_props[] = {
    property_entry_array("cells", cells3),
    property_entry_u32("one", 7),
    property_entry_array("bytes", bytes2),
    property_entry_string("label", "uart"),
    property_entry_string_array("compatible", compat),
    {},
};

class PropertyTest : public DeviceModelTest {
protected:
    tree_node tree{"dev"};
    fwnode* sw = nullptr;
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        ASSERT_EQ(software_node_init(), 0);
        tree.add_u32s("cells", {1, 2, 3});
        tree.add_u32s("one", {7});
        tree.add("bytes", {char(0xab), char(0xcd)});
        tree.add_strings("label", {"uart"});
        tree.add_strings("compatible", {"vendor,a", "vendor,b", "vendor,c"});
        sw = fwnode_create_software_node(sw_props, nullptr);
        ASSERT_FALSE(IS_ERR(sw));
    }
    void TearDown() override
    {
        fwnode_remove_software_node(sw);
        DeviceModelTest::TearDown();
    }
};

TEST_F(PropertyTest, ReadersAgreeOverTreeAndSoftwareNodes)
{
    for (fwnode* fn : {&tree.np.fwnode, sw}) {
        SCOPED_TRACE(is_software_node(fn) ? "software node" : "tree node");
        u32 v[4] = {};
        EXPECT_EQ(fwnode_property_read_u32_array(fn, "cells", v, 3), 0);
        EXPECT_EQ(v[0], 1u);
        EXPECT_EQ(v[2], 3u);
        struct {
            const char* name;
            size_t n;
            int want;
        } cases[] = {
            {"cells", 4, -EOVERFLOW},  // wrong size: more than the property holds
            {"missing", 1, -EINVAL},
            {"one", 1, 0},
        };
        for (auto& c : cases)
            EXPECT_EQ(fwnode_property_read_u32_array(fn, c.name, v, c.n), c.want) << c.name;
        EXPECT_EQ(v[0], 7u);
        // Count queries.
        EXPECT_EQ(fwnode_property_read_u32_array(fn, "cells", nullptr, 0), 3);
        EXPECT_EQ(fwnode_property_read_u8_array(fn, "cells", nullptr, 0), 12);
        EXPECT_EQ(fwnode_property_read_u32_array(fn, "missing", nullptr, 0), -EINVAL);
        u8 b[2] = {};
        EXPECT_EQ(fwnode_property_read_u8_array(fn, "bytes", b, 2), 0);
        EXPECT_EQ(b[1], 0xcd);
        EXPECT_TRUE(fwnode_property_present(fn, "label"));
        EXPECT_FALSE(fwnode_property_present(fn, "missing"));
        // Strings and string arrays.
        const char* s = nullptr;
        EXPECT_EQ(fwnode_property_read_string(fn, "label", &s), 0);
        EXPECT_STREQ(s, "uart");
        EXPECT_EQ(fwnode_property_read_string(fn, "missing", &s), -EINVAL);
        EXPECT_EQ(fwnode_property_string_array_count(fn, "compatible"), 3);
        const char* strs[2] = {};
        EXPECT_EQ(fwnode_property_read_string_array(fn, "compatible", strs, 2), 2);
        EXPECT_STREQ(strs[1], "vendor,b");
        EXPECT_EQ(fwnode_property_match_string(fn, "compatible", "vendor,c"), 2);
        EXPECT_EQ(fwnode_property_match_string(fn, "compatible", "vendor,z"), -ENODATA);
        EXPECT_EQ(fwnode_property_match_string(fn, "missing", "x"), -EINVAL);
    }
}

TEST_F(PropertyTest, NullNodesAndMissingOperations)
{
    u32 v;
    EXPECT_EQ(fwnode_property_read_u32(nullptr, "one", &v), -EINVAL);
    EXPECT_FALSE(fwnode_property_present(nullptr, "one"));
    EXPECT_EQ(fwnode_handle_get(nullptr), nullptr);
    // A kind without an integer reader reports -ENXIO and does not fall back to its secondary.
    static const fwnode_ops bare_ops{};
    fwnode bare{sw, &bare_ops};
    EXPECT_EQ(fwnode_property_read_u32(&bare, "one", &v), -ENXIO);
    // Presence still asks the secondary when the primary lacks the operation.
    EXPECT_TRUE(fwnode_property_present(&bare, "one"));
    EXPECT_EQ(fwnode_irq_get(sw, 0), -EINVAL);
    EXPECT_FALSE(fwnode_device_is_available(sw));
}

TEST_F(PropertyTest, SecondaryFillsInWhatThePrimaryLacks)
{
    tree_node t{"eth"};
    t.add_u32s("one", {99});
    device dev{};
    dev.of_node = &t.np;
    dev.fwnode = &t.np.fwnode;
    ASSERT_EQ(device_add_properties(&dev, sw_props), 0);
    ASSERT_TRUE(is_software_node(t.np.fwnode.secondary));
    EXPECT_EQ(PTR_ERR(t.np.fwnode.secondary->secondary), -ENODEV);
    u32 v = 0;
    EXPECT_EQ(device_property_read_u32(&dev, "one", &v), 0);
    EXPECT_EQ(v, 99u) << "the tree shadows the secondary";
    EXPECT_EQ(device_property_read_u32_array(&dev, "cells", nullptr, 0), 3);
    EXPECT_TRUE(device_property_present(&dev, "label"));
    EXPECT_EQ(device_property_match_string(&dev, "compatible", "vendor,b"), 1);
    device_remove_properties(&dev);
    EXPECT_EQ(t.np.fwnode.secondary, nullptr);
    EXPECT_EQ(device_property_read_u32_array(&dev, "cells", nullptr, 0), -EINVAL);
    EXPECT_EQ(device_property_read_u32(&dev, "one", &v), 0);
}

TEST_F(PropertyTest, MacAddressesAndPhyModes)
{
    const u8 zero[6] = {};
    const u8 multicast[6] = {0x01, 0, 0x5e, 0, 0, 1};
    const u8 good[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    struct {
        std::vector<property_entry> props;
        const u8* want;  // null: no address
    } cases[] = {
        {{property_entry_array("mac-address", zero), property_entry_array("local-mac-address", good), {}}, good},
        {{property_entry_array("mac-address", multicast), property_entry_array("address", good), {}}, good},
        {{property_entry_array("mac-address", zero), {}}, nullptr},
        {{property_entry_array("address", good), {}}, good},
    };
    for (auto& c : cases) {
        fwnode* fn = fwnode_create_software_node(c.props.data(), nullptr);
        ASSERT_FALSE(IS_ERR(fn));
        char buf[6] = {};
        void* got = fwnode_get_mac_address(fn, buf, 6);
        if (c.want) {
            EXPECT_EQ(got, buf);
            EXPECT_EQ(memcmp(buf, c.want, 6), 0);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        char small[4];
        EXPECT_EQ(fwnode_get_mac_address(fn, small, 4), nullptr);
        fwnode_remove_software_node(fn);
    }

    struct {
        const char* prop;
        const char* mode;
        int want;
    } modes[] = {
        {"phy-mode", "RGMII-ID", 9},
        {"phy-mode", "", 0},
        {"phy-mode", "usxgmii", 23},
        {"phy-mode", "rgmii-foo", -ENODEV},
        {"phy-connection-type", "sgmii", 4},
    };
    for (auto& m : modes) {
        property_entry props[] = {property_entry_string(m.prop, m.mode), {}};
        fwnode* fn = fwnode_create_software_node(props, nullptr);
        ASSERT_FALSE(IS_ERR(fn));
        EXPECT_EQ(fwnode_get_phy_mode(fn), m.want) << m.mode;
        fwnode_remove_software_node(fn);
    }
    EXPECT_EQ(fwnode_get_phy_mode(sw), -EINVAL);
}

TEST_F(PropertyTest, TreeChildrenInOrderAndDeviceCounts)
{
    tree_node a{"a"}, b{"b"}, c{"c"};
    c.add_strings("status", {"disabled"});
    tree.add_child(&a);
    tree.add_child(&b);
    tree.add_child(&c);
    std::vector<std::string> seen;
    for (fwnode* ch = fwnode_get_next_child_node(&tree.np.fwnode, nullptr); ch;
         ch = fwnode_get_next_child_node(&tree.np.fwnode, ch))
        seen.push_back(to_of_node(ch)->full_name);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    device dev{};
    EXPECT_EQ(device_get_child_node_count(&dev), 0u);
    EXPECT_FALSE(device_dma_supported(&dev));
    EXPECT_EQ(device_get_dma_attr(&dev), DEV_DMA_NOT_SUPPORTED);
    dev.of_node = &tree.np;
    EXPECT_EQ(device_get_child_node_count(&dev), 2u);
    EXPECT_EQ(device_get_named_child_node(&dev, "b"), &b.np.fwnode);
    EXPECT_TRUE(device_dma_supported(&dev));
    EXPECT_EQ(device_get_dma_attr(&dev), of_dma_is_coherent(&tree.np) ? DEV_DMA_COHERENT : DEV_DMA_NON_COHERENT);
    EXPECT_EQ(fwnode_get_parent(&a.np.fwnode), &tree.np.fwnode);
}

// A graph kind of the test's own: endpoint nodes under one port, each linked to a remote
// device that may be available or not. Counts references so leaks show.
struct gnode {
    fwnode fw;
    unsigned port, id;
    gnode* parent;
    gnode* remote;
    bool available;
    int refs;
};
std::vector<gnode*> graph;

gnode* G(const fwnode* f) { return const_cast<gnode*>(container_of(f, &gnode::fw)); }

const fwnode_ops graph_ops = {
    .get = [](fwnode* f) { G(f)->refs++; return f; },
    .put = [](fwnode* f) { G(f)->refs--; },
    .device_is_available = [](const fwnode* f) { return G(f)->available; },
    .device_get_match_data = nullptr,
    .property_present = nullptr,
    .property_read_int_array = nullptr,
    .property_read_string_array = nullptr,
    .get_parent = [](const fwnode* f) -> fwnode* {
        gnode* p = G(f)->parent;
        if (!p)
            return nullptr;
        p->refs++;
        return &p->fw;
    },
    .get_next_child_node = nullptr,
    .get_named_child_node = nullptr,
    .get_reference_args = nullptr,
    .graph_get_next_endpoint = [](const fwnode*, fwnode* prev) -> fwnode* {
        size_t i = 0;
        if (prev) {
            G(prev)->refs--;
            while (&graph[i]->fw != prev)
                i++;
            i++;
        }
        if (i >= graph.size())
            return nullptr;
        graph[i]->refs++;
        return &graph[i]->fw;
    },
    .graph_get_remote_endpoint = [](const fwnode* f) -> fwnode* {
        gnode* r = G(f)->remote;
        r->refs++;
        return &r->fw;
    },
    .graph_get_port_parent = [](fwnode* port) -> fwnode* {
        // The remote port's parent is the remote device.
        gnode* p = G(port)->parent;
        p->refs++;
        return &p->fw;
    },
    .graph_parse_endpoint = [](const fwnode* f, fwnode_graph_endpoint* ep) {
        ep->port = G(f)->port;
        ep->id = G(f)->id;
        ep->local_fwnode = f;
        return 0;
    },
};

TEST_F(PropertyTest, EndpointById)
{
    gnode owner{{nullptr, &graph_ops}, 0, 0, nullptr, nullptr, true, 0};
    gnode port{{nullptr, &graph_ops}, 0, 0, &owner, nullptr, true, 0};
    gnode rdev_on{{nullptr, &graph_ops}, 0, 0, nullptr, nullptr, true, 0};
    gnode rdev_off{{nullptr, &graph_ops}, 0, 0, nullptr, nullptr, false, 0};
    gnode rport_on{{nullptr, &graph_ops}, 0, 0, &rdev_on, nullptr, true, 0};
    gnode rport_off{{nullptr, &graph_ops}, 0, 0, &rdev_off, nullptr, true, 0};
    gnode rep_on{{nullptr, &graph_ops}, 0, 0, &rport_on, nullptr, true, 0};
    gnode rep_off{{nullptr, &graph_ops}, 0, 0, &rport_off, nullptr, true, 0};
    gnode e0{{nullptr, &graph_ops}, 1, 0, &port, &rep_on, true, 0};
    gnode e3{{nullptr, &graph_ops}, 1, 3, &port, &rep_off, true, 0};
    gnode e5{{nullptr, &graph_ops}, 1, 5, &port, &rep_on, true, 0};
    gnode e7{{nullptr, &graph_ops}, 2, 7, &port, &rep_on, true, 0};
    graph = {&e0, &e5, &e3, &e7};
    fwnode* dev = &owner.fw;

    struct {
        unsigned port, id, flags;
        gnode* want;
    } cases[] = {
        {1, 2, FWNODE_EP_NEXT_HIGHER | FWNODE_EP_INCLUDE_DISABLED, &e3},
        {1, 2, FWNODE_EP_NEXT_HIGHER, &e5},  // 3's remote is disabled
        {1, 2, FWNODE_EP_INCLUDE_DISABLED, nullptr},
        {1, 5, 0, &e5},
        {1, 3, FWNODE_EP_NEXT_HIGHER | FWNODE_EP_INCLUDE_DISABLED, &e3},  // 5 was the best so far
        {1, 6, FWNODE_EP_NEXT_HIGHER, nullptr},
        {2, 0, FWNODE_EP_NEXT_HIGHER, &e7},
    };
    for (auto& c : cases) {
        fwnode* got = fwnode_graph_get_endpoint_by_id(dev, c.port, c.id, c.flags);
        EXPECT_EQ(got, c.want ? &c.want->fw : nullptr) << c.port << "/" << c.id << " flags " << c.flags;
        fwnode_handle_put(got);
        for (gnode* n : {&e0, &e3, &e5, &e7, &rep_on, &rep_off, &rport_on, &rport_off, &rdev_on, &rdev_off, &port})
            EXPECT_EQ(n->refs, 0) << "reference leaked, case " << c.port << "/" << c.id;
    }

    EXPECT_EQ(fwnode_graph_get_remote_node(dev, 1, 0), &rdev_on.fw);
    fwnode_handle_put(&rdev_on.fw);
    EXPECT_EQ(fwnode_graph_get_remote_node(dev, 1, 3), nullptr);  // remote not available
    EXPECT_EQ(fwnode_graph_get_remote_port(&e0.fw), &rport_on.fw);
    fwnode_handle_put(&rport_on.fw);
    fwnode_graph_endpoint ep;
    EXPECT_EQ(fwnode_graph_parse_endpoint(&e5.fw, &ep), 0);
    EXPECT_EQ(ep.port, 1u);
    EXPECT_EQ(ep.id, 5u);
    EXPECT_EQ(fwnode_graph_parse_endpoint(sw, &ep), -ENXIO);
    EXPECT_EQ(ep.id, 0u) << "the record is zero-filled first";
    graph.clear();
}

}  // namespace
