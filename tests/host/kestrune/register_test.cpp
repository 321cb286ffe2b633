// Registering switches: names from "switch%d" (the lowest free of 32, reused) and
// identifiers that only count up, the failures and what they leave behind, the defaults a
// driver's operations turn on, the device-tree port map, and the generic set-link helper.
#include "switch_fixture.h"

#include "../of/dt_fixture.h"

#include <host_alloc.h>

namespace varnu::swtest {
namespace {

// If the first switch has identifier n, the second gets n + 1. Taking the first down frees the
// name switch0 for the third, which still gets n + 2.
TEST_F(SwitchTest, NamesAreReusedIdentifiersAreNot)
{
    model_switch* a = switch_up();
    model_switch* b = switch_up();
    EXPECT_STREQ(a->dev.device_name, "switch0");
    EXPECT_STREQ(b->dev.device_name, "switch1");
    EXPECT_EQ(b->dev.id, a->dev.id + 1);
    switch_down(a);
    model_switch* c = switch_up();
    EXPECT_STREQ(c->dev.device_name, "switch0") << "the lowest free number";
    // The identifier of the first switch is read after it was taken down, so the model object has
    // to outlive its registration.
    EXPECT_EQ(c->dev.id, a->dev.id + 2) << "identifiers are never reused";
}

// The limit is on names in use at the same time and not on registrations over time: taking one
// switch down makes room for another.
TEST_F(SwitchTest, ThirtyTwoNamesThenENFILEWithNothingKept)
{
    std::vector<model_switch*> up;
    for (int i = 0; i < SWITCH_MAX_NAMES; i++)
        up.push_back(switch_up(4));
    EXPECT_STREQ(up.back()->dev.device_name, "switch31");

    model_switch* extra = model(4);
    // The count is taken after model() has made its own allocations, so the comparison covers only
    // what register_switch() allocates and must give back.
    long live = host::alloc_live;
    EXPECT_EQ(register_switch(&extra->dev, nullptr), -ENFILE);
    EXPECT_EQ(host::alloc_live, live) << "the refused switch's port buffers are freed";
    // The pointers must be cleared as well as the memory freed, or a later cleanup of the same
    // switch could free the buffers a second time.
    EXPECT_EQ(extra->dev.port_buf, nullptr);
    EXPECT_EQ(extra->dev.port_map, nullptr);

    // A freed name in the middle is the one the next switch gets.
    switch_down(up[5]);
    model_switch* again = switch_up(4);
    EXPECT_STREQ(again->dev.device_name, "switch5");
}

TEST_F(SwitchTest, RegistrationFailuresAreENOMEMAndLeakNothing)
{
    struct {
        const char* name;
        long fail_after;  // allocations that succeed before the failing one; -1: none fails
        int counter;      // the identifier counter before, -1: as it is
        int err;
    } cases[] = {
        {"port buffer", 0, -1, -ENOMEM},
        {"port map (the port buffer is freed)", 1, -1, -ENOMEM},
        {"identifier counter exhausted", -1, INT_MAX, -ENOMEM},
        {"one below the end", -1, INT_MAX - 1, 0},
    };
    // The identifier counter is shared by the whole process, so it is saved here and put back
    // after each case.
    int saved = switch_host_counter();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        model_switch* m = model(8);
        if (c.counter >= 0)
            switch_host_set_counter(c.counter);
        // The model is built before this point, so its allocations are neither counted nor made to
        // fail.
        long live = host::alloc_live;
        // With 0 the first allocation in register_switch() fails, which is the port buffer; with 1
        // that one succeeds and the port map fails, so the port buffer has to be released on the
        // way out.
        host::alloc_fail_after = c.fail_after;
        int err = register_switch(&m->dev, nullptr);
        // Injection is switched off at once, so that nothing the test itself allocates can fail.
        host::alloc_fail_after = -1;
        EXPECT_EQ(err, c.err);
        if (!err) {
            // The identifier is one more than the counter, so INT_MAX - 1 still yields INT_MAX.
            // From INT_MAX there is no next value, and registration fails instead of wrapping to a
            // negative number.
            EXPECT_EQ(m->dev.id, INT_MAX);
            // A successful case has to release its buffers before the live count is compared.
            unregister_switch(&m->dev);
        }
        EXPECT_EQ(host::alloc_live, live);
        switch_host_set_counter(saved);
    }
}

// Which defaults a driver gets, seen through the list commands (ids, types, names).
TEST_F(SwitchTest, DefaultsFollowTheDriversOperations)
{
    // Turns each listed attribute into "id:name:type", so one comparison covers the numbers,
    // names, types and order. Defaults are numbered from 0x1000, which is 4096 here.
    auto listed = [&](model_switch* m, u8 cmd) {
        auto r = req(cmd);
        r.word(KSW_A_IDENT, u32(m->dev.id));
        std::vector<reply> got;
        EXPECT_EQ(ack(r, &got), 0);
        std::vector<std::string> out;
        for (reply& g : got) {
            auto a = g.attrs();
            out.push_back(std::to_string(word(a[KSW_A_ATTR_ID])) + ":" + text(a[KSW_A_ATTR_NAME]) + ":" +
                          std::to_string(word(a[KSW_A_ATTR_TYPE])));
        }
        return out;
    };
    switch_dev_ops none = {};
    switch_dev_ops pvid_get_only = {};
    pvid_get_only.port_pvid_get = m_pvid_get;
    switch_dev_ops link_and_set_ports = {};
    link_and_set_ports.port_link_get = m_link_get;
    link_and_set_ports.vlan_ports_set = m_vlan_ports_set;
    // The same operations as the case before, but the driver's own table already has an attribute
    // called "link". The default of that name must then stay away, while "ports" is still offered.
    switch_dev_ops own_link = link_and_set_ports;
    own_link.port_attr_count = 1;
    own_link.port_attrs = model_port_with_link;
    switch_dev_ops link_set_only = {};
    link_set_only.port_link_set = m_link_set;
    // A driver's own attributes are numbered by their place in its table. In the model's row the
    // disabled number 1 is left out of the list, but the ones after it keep 2 and 3.
    struct {
        const char* name;
        switch_dev_ops ops;
        std::vector<std::string> global, port, vlan;
    } cases[] = {
        {"no operations", none, {"4096:apply:5", "4097:reset:5"}, {}, {}},
        {"PVID read only", pvid_get_only, {"4096:apply:5", "4097:reset:5"}, {"4096:pvid:1"}, {}},
        {"link read and VLAN write", link_and_set_ports, {"4096:apply:5", "4097:reset:5"}, {"4097:link:4"},
         {"4096:ports:3"}},
        {"the driver's own link", own_link, {"4096:apply:5", "4097:reset:5"}, {"0:link:4"}, {"4096:ports:3"}},
        {"link write alone is no link", link_set_only, {"4096:apply:5", "4097:reset:5"}, {}, {}},
        {"the model: its own first, disabled left out", full_model_ops(),
         {"0:mtu:1", "2:label:2", "3:blind:1", "4096:apply:5", "4097:reset:5"},
         {"0:counter:1", "4096:pvid:1", "4097:link:4"},
         {"4096:ports:3"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        model_switch* m = switch_up(4, 2, c.ops);
        EXPECT_EQ(listed(m, KSW_CMD_LIST_GLOBAL), c.global);
        EXPECT_EQ(listed(m, KSW_CMD_LIST_PORT), c.port);
        EXPECT_EQ(listed(m, KSW_CMD_LIST_VLAN), c.vlan);
    }
}

// The port map comes from the children of the switch's node; what the tree gets wrong is
// logged and skipped.
class SwitchTreeTest : public SwitchTest {
protected:
    // The tree is shared by the whole process, so one left over from another test is removed
    // before the fixture starts.
    void SetUp() override
    {
        dt_test::reset_live_tree();
        SwitchTest::SetUp();
    }
    void TearDown() override
    {
        // The switches go first because they refer to nodes of the tree that is reset below. The
        // list is then cleared so that the base TearDown() does not unregister them again.
        for (switch_dev* d : registered)
            unregister_switch(d);
        registered.clear();
        dt_test::reset_live_tree();
        SwitchTest::TearDown();
    }
};

TEST_F(SwitchTreeTest, PortMapFromTheDeviceTree)
{
    // The first cell of a port map is the physical port and the second the virtual one, so lan1
    // fills entry 1 with virtual port 7.
    dt_test::make_live_tree(dt_test::compile_dts(
        "/ { sw {\n"
        "  lan1 { compatible = \"kestrune,port\"; kestrune,segment = \"lan\"; kestrune,portmap = <1 7>; };\n"
        "  wan { compatible = \"kestrune,port\"; kestrune,segment = \"wan\"; kestrune,portmap = <4 0>; };\n"
        "  long { compatible = \"kestrune,port\"; kestrune,segment = \"x\"; kestrune,portmap = <2 1 0>; };\n"
        "  far { compatible = \"kestrune,port\"; kestrune,segment = \"x\"; kestrune,portmap = <5 1>; };\n"
        "  neg { compatible = \"kestrune,port\"; kestrune,segment = \"x\"; kestrune,portmap = <0xffffffff 1>; };\n"
        "  other { compatible = \"vendor,port\"; kestrune,segment = \"x\"; kestrune,portmap = <3 3>; };\n"
        "  nameless { compatible = \"kestrune,port\"; kestrune,portmap = <3 3>; };\n"
        "}; };\n"));
    dt_test::log_capture log;
    // With five ports, physical port 5 is the first one out of range, and 0xffffffff must be
    // refused too rather than pass as -1.
    model_switch* m = model(5);
    m->dev.node = of_find_node_by_path("/sw");
    ASSERT_NE(m->dev.node, nullptr);
    ASSERT_EQ(register_switch(&m->dev, nullptr), 0);
    registered.push_back(&m->dev);

    EXPECT_EQ(log.count("long: failed to parse port mapping"), 1) << log.text();
    EXPECT_EQ(log.count("far: physical port index out of range"), 1);
    EXPECT_EQ(log.count("neg: physical port index out of range"), 1);
    EXPECT_EQ(log.count("other"), 0) << "skipped silently";
    EXPECT_EQ(log.count("nameless"), 0) << "skipped silently";

    // Indexed by physical port. Only entries 1 and 4 are filled; entry 3 stays empty because both
    // nodes that name it are skipped.
    std::vector<std::pair<std::string, u32>> want = {{"", 0}, {"lan", 7}, {"", 0}, {"", 0}, {"wan", 0}};
    for (u32 p = 0; p < 5; p++) {
        SCOPED_TRACE(p);
        const switch_port_map_entry& e = m->dev.port_map[p];
        // An unset segment is a null pointer, from which a std::string must not be built, so it is
        // compared as an empty string.
        EXPECT_EQ(e.segment ? std::string(e.segment) : std::string(), want[p].first);
        EXPECT_EQ(e.virt, want[p].second);
    }
}

// switch_generic_set_link's PHY writes (address = port, register 0).
int phy_writes_into(switch_dev* d, int addr, u8 reg, u16 value)
{
    // Written as "address/register=value" in decimal, so the expected strings in the test below
    // are decimal too.
    model_of(d)->calls.push_back(std::to_string(addr) + "/" + std::to_string(reg) + "=" + std::to_string(value));
    return 0;
}

// The values are bits of the standard PHY control register: 4608 is 0x1200, enable plus restart
// autonegotiation; 8448 is 0x2100, 100 Mbit/s plus full duplex; 320 is 0x0140, 1000 Mbit/s plus
// full duplex. 10 Mbit/s at half duplex sets no bit and gives 0.
TEST_F(SwitchTest, GenericSetLinkWritesTheControlRegister)
{
    struct {
        const char* name;
        switch_link link;
        int err;
        std::vector<std::string> writes;
    } cases[] = {
        {"autonegotiation: cleared, then enabled and restarted", {1, 1, 1, 0, 0, 1000, 0}, 0, {"3/0=0", "3/0=4608"}},
        {"100 full", {0, 1, 0, 0, 0, 100, 0}, 0, {"3/0=8448"}},
        {"1000 full", {0, 1, 0, 0, 0, 1000, 0}, 0, {"3/0=320"}},
        {"10 half", {0, 0, 0, 0, 0, 10, 0}, 0, {"3/0=0"}},
        {"another speed writes nothing", {0, 1, 0, 0, 0, 2500, 0}, -ENOTSUPP, {}},
    };
    switch_dev_ops ops = {};
    ops.phy_reg_write = phy_writes_into;
    model_switch* m = switch_up(5, 1, ops);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one switch, so the record is emptied before each of them.
        m->calls.clear();
        EXPECT_EQ(switch_generic_set_link(&m->dev, 3, &c.link), c.err);
        EXPECT_EQ(m->calls, c.writes);
    }
    // With no PHY write operation there is no way to reach the register, so even a plain
    // autonegotiation request is answered with -ENOTSUPP.
    model_switch* without = switch_up(5, 1, switch_dev_ops{});
    switch_link aneg = {0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(switch_generic_set_link(&without->dev, 0, &aneg), -ENOTSUPP);
}

}  // namespace
}  // namespace varnu::swtest
