// The family "switch" over real generic-netlink sockets: the enumeration dump and its parts,
// attribute lookup and its refusals, the value formats both ways, the VLAN port write's
// order, the defaults without driver operations, packing of long lists, and the
// administrator rule for writes.
#include "switch_fixture.h"

#include <varnu/slab.h>

#include <functional>

namespace varnu::swtest {
namespace {

// The lookup goes to the controller by family name, so it works before any family number is known.
// It returns the version, the highest attribute number the family accepts (21) and, if the family
// had any, its multicast groups.
TEST_F(SwitchTest, FamilyIsResolvedByTheController)
{
    route_socket s(0, &init_net, NL_PROTO_GENERIC);
    genl_header g{GENL_CTRL_GET_FAMILY, 1, 0};
    rtnltest::request r(GENL_CTRL_ID, 0, &g, sizeof(g));
    r.str(GENL_CTRL_ATTR_NAME, KSW_GENL_NAME);
    ASSERT_GE(s.send(r.done()), 0);
    auto got = s.drain();
    ASSERT_GE(got.size(), 1u);
    // The attributes begin after the generic-netlink header, so its size has to be set before
    // attrs() parses a reply that came from drain().
    got[0].hdrlen = int(GENL_HEADER_SIZE);
    auto a = got[0].attrs();
    EXPECT_EQ(word(a[GENL_CTRL_ATTR_VERSION]), 1u);
    EXPECT_EQ(word(a[GENL_CTRL_ATTR_MAXATTR]), 21u);
    EXPECT_EQ(a.count(GENL_CTRL_ATTR_GROUPS), 0u) << "no multicast groups";
}

// Every registered switch once, in registration order, with its fields and port map, over
// as many parts as the dump needs.
TEST_F(SwitchTest, EnumerationListsEverySwitchAcrossParts)
{
    // Kept in registration order, this list serves both to find a switch by its identifier and to
    // state the order the dump must follow.
    std::vector<model_switch*> up;
    // Twenty switches of 40 ports give 800 port entries, and with the long aliases that is more
    // than one part can hold.
    for (int i = 0; i < 20; i++) {
        model_switch* m = model(40, 16);
        m->dev.cpu_port = 39;
        m->dev.alias = "sw-with-a-rather-long-alias-to-fill-messages";
        // The switch is registered by hand because the CPU port and the alias are set between
        // model() and registration. It must then be added to the registered list by hand as well.
        ASSERT_EQ(register_switch(&m->dev, nullptr), 0);
        registered.push_back(&m->dev);
        up.push_back(m);
    }
    // A segment on one port shows in the port map.
    up[3]->dev.port_map[2].segment = kstrdup("lan", GFP_KERNEL);
    // The virtual port 9 differs from the physical index 2, so a reply that mixed up the two
    // numbers would fail below.
    up[3]->dev.port_map[2].virt = 9;

    auto r = req(KSW_CMD_ENUMERATE, NLM_F_DUMP);
    ASSERT_GE(sock->send(r.done()), 0);
    std::vector<size_t> parts;
    // The sizes of the parts are collected next to the messages, because the joined message list
    // no longer shows where one part ended and the next began.
    auto got = sock->drain(1 << 18, &parts);
    EXPECT_GE(parts.size(), 3u) << "the dump took several parts";
    std::vector<int> ids;
    for (reply& m : got) {
        if (m.hdr.msg_type == NLMSG_DONE)
            break;
        m.hdrlen = int(GENL_HEADER_SIZE);
        ASSERT_EQ(m.hdr.msg_type, u16(family_id));
        EXPECT_EQ(m.hdr.msg_flags & NLM_F_MULTI, NLM_F_MULTI);
        EXPECT_EQ(cmd_of(m), KSW_CMD_REPLY);
        auto a = m.attrs();
        int id = int(word(a[KSW_A_IDENT]));
        ids.push_back(id);
        model_switch* sw = nullptr;
        // Identifiers are handed out at registration and depend on what was registered before, so
        // the reply is matched to its model by search and not by a fixed number.
        for (model_switch* u : up)
            if (u->dev.id == id)
                sw = u;
        ASSERT_NE(sw, nullptr);
        EXPECT_EQ(text(a[KSW_A_DEV_NAME]), sw->dev.device_name);
        EXPECT_EQ(text(a[KSW_A_ALIAS]), sw->dev.alias);
        EXPECT_EQ(text(a[KSW_A_CHIP]), "model chip");
        EXPECT_EQ(word(a[KSW_A_VLAN_COUNT]), 16u);
        EXPECT_EQ(word(a[KSW_A_PORT_COUNT]), 40u);
        EXPECT_EQ(word(a[KSW_A_CPU_PORT]), 39u);
        auto map = nests_in(a[KSW_A_PORT_MAP]);
        // There is one nest for each port, whether or not it has a segment, so the position of a
        // nest is its port number.
        ASSERT_EQ(map.size(), 40u);
        for (size_t p = 0; p < map.size(); p++) {
            if (sw == up[3] && p == 2) {
                EXPECT_EQ(text(map[p][KSW_PM_SEGMENT]), "lan");
                EXPECT_EQ(word(map[p][KSW_PM_VIRT_PORT]), 9u);
            } else {
                // A port without a segment still sends an empty nest. Leaving it out would shift
                // the number of every port after it.
                EXPECT_TRUE(map[p].empty()) << "port " << p << " has no segment";
            }
        }
    }
    // Comparing whole lists catches a switch that is missing, sent twice at a part boundary or out
    // of order, none of which the checks on single messages would notice.
    std::vector<int> want;
    for (model_switch* u : up)
        want.push_back(u->dev.id);
    EXPECT_EQ(ids, want);
    // back() on an empty vector is undefined, so the test stops here if nothing arrived.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().hdr.msg_type, NLMSG_DONE);
}

// Requests that name no offered attribute, or lack what their type needs, are refused
// before the driver is asked.
TEST_F(SwitchTest, LookupAndValueChecks)
{
    model_switch* m = switch_up(5, 4);
    // The second switch lacks both VLAN port operations, so its default VLAN attribute 0x1000
    // exists as a number but is not active.
    switch_dev_ops no_vlan_ops = full_model_ops();
    no_vlan_ops.vlan_ports_get = nullptr;
    no_vlan_ops.vlan_ports_set = nullptr;
    model_switch* plain = switch_up(5, 4, no_vlan_ops);
    u32 id = u32(m->dev.id);
    // Each row is one request: fill adds its attributes and err is the answer expected in the
    // acknowledgement, where 0 means success.
    struct row {
        const char* name;
        u8 cmd;
        std::function<void(rtnltest::request&)> fill;
        int err;
    };
    auto ident = [](u32 i) { return [i](rtnltest::request& r) { r.word(KSW_A_IDENT, i); }; };
    // Names the switch first and then lets the row add the rest, so a row built with it spells out
    // only what matters to its case.
    auto with = [id](std::function<void(rtnltest::request&)> more) {
        return [id, more](rtnltest::request& r) {
            r.word(KSW_A_IDENT, id);
            more(r);
        };
    };
    // The limits follow from the model. Its own global attributes are numbered 0 to 3, so 4 is the
    // first one past the list; the global defaults are 0x1000 and 0x1001, so 0x1002 is past
    // theirs. With 5 ports and 4 VLANs, port 5 and VLAN 4 are the first invalid numbers, while
    // port 4 must still be accepted.
    std::vector<row> rows = {
        {"no switch named", KSW_CMD_GET_GLOBAL, [](rtnltest::request& r) { r.word(KSW_A_ATTR_ID, 0); }, -EINVAL},
        {"unknown switch", KSW_CMD_GET_GLOBAL, with([](auto& r) { r.word(KSW_A_IDENT, 0x7ffffff0); }), -EINVAL},
        {"unknown switch list", KSW_CMD_LIST_GLOBAL, ident(0x7ffffff0), -EINVAL},
        {"no attribute id", KSW_CMD_GET_GLOBAL, ident(id), -EINVAL},
        {"id past the driver's list", KSW_CMD_GET_GLOBAL, with([](auto& r) { r.word(KSW_A_ATTR_ID, 4); }), -EINVAL},
        {"disabled attribute", KSW_CMD_GET_GLOBAL, with([](auto& r) { r.word(KSW_A_ATTR_ID, 1); }), -EINVAL},
        {"default past the list", KSW_CMD_SET_GLOBAL, with([](auto& r) { r.word(KSW_A_ATTR_ID, 0x1002); }), -EINVAL},
        {"default without get", KSW_CMD_GET_GLOBAL, with([](auto& r) { r.word(KSW_A_ATTR_ID, 0x1000); }), -EINVAL},
        {"attribute without get", KSW_CMD_GET_GLOBAL, with([](auto& r) { r.word(KSW_A_ATTR_ID, 3); }), -EINVAL},
        {"attribute without set", KSW_CMD_SET_GLOBAL,
         with([](auto& r) { r.word(KSW_A_ATTR_ID, 3).word(KSW_A_INT, 1); }), -EINVAL},
        {"integer write without value", KSW_CMD_SET_GLOBAL, with([](auto& r) { r.word(KSW_A_ATTR_ID, 0); }), -EINVAL},
        {"string write without value", KSW_CMD_SET_GLOBAL, with([](auto& r) { r.word(KSW_A_ATTR_ID, 2); }), -EINVAL},
        {"port command without port", KSW_CMD_GET_PORT, with([](auto& r) { r.word(KSW_A_ATTR_ID, 0x1000); }), -EINVAL},
        {"pvid of port = port count", KSW_CMD_GET_PORT,
         with([](auto& r) { r.word(KSW_A_ATTR_ID, 0x1000).word(KSW_A_PORT, 5); }), -EINVAL},
        {"pvid of the last port", KSW_CMD_GET_PORT,
         with([](auto& r) { r.word(KSW_A_ATTR_ID, 0x1000).word(KSW_A_PORT, 4); }), 0},
        {"VLAN = VLAN count", KSW_CMD_GET_VLAN,
         with([](auto& r) { r.word(KSW_A_ATTR_ID, 0x1000).word(KSW_A_VLAN, 4); }), -EINVAL},
        {"inactive default", KSW_CMD_GET_VLAN,
         [&](auto& r) { r.word(KSW_A_IDENT, u32(plain->dev.id)).word(KSW_A_ATTR_ID, 0x1000).word(KSW_A_VLAN, 0); },
         -EINVAL},
        {"link value without speed", KSW_CMD_SET_PORT,
         with([](auto& r) {
             // The nest is present and well formed but holds only the duplex flag, so the refusal
             // is due to the missing speed and not to a missing value.
             r.word(KSW_A_ATTR_ID, 0x1001).word(KSW_A_PORT, 1).open(KSW_A_LINK).attr(KSW_LINK_DUPLEX, nullptr, 0).close();
         }),
         -EINVAL},
        {"port entry without port number", KSW_CMD_SET_VLAN,
         with([](auto& r) {
             // The two closes at the end of the next line belong to the entry and to the list
             // around it.
             r.word(KSW_A_ATTR_ID, 0x1000).word(KSW_A_VLAN, 1).open(KSW_A_PORT_LIST).open(KSW_A_PORT_ENTRY);
             r.attr(KSW_PE_TAGGED, nullptr, 0).close().close();
         }),
         -EINVAL},
        {"port number = port count", KSW_CMD_SET_VLAN,
         with([](auto& r) {
             r.word(KSW_A_ATTR_ID, 0x1000).word(KSW_A_VLAN, 1).open(KSW_A_PORT_LIST);
             // A valid entry comes before the bad one. Port 0 is untagged and would get its PVID
             // written, so the whole list has to be checked before the first driver call.
             r.open(KSW_A_PORT_ENTRY).word(KSW_PE_PORT, 0).close();
             r.open(KSW_A_PORT_ENTRY).word(KSW_PE_PORT, 5).close().close();
         }),
         -EINVAL},
        {"more entries than ports", KSW_CMD_SET_VLAN,
         with([](auto& r) {
             r.word(KSW_A_ATTR_ID, 0x1000).word(KSW_A_VLAN, 1).open(KSW_A_PORT_LIST);
             // Six entries on a five-port switch: p % 5 gives ports 0, 1, 2, 3, 4, 0, so each
             // number is in range and the list is refused although no single port is wrong.
             for (u32 p = 0; p < 6; p++)
                 r.open(KSW_A_PORT_ENTRY).word(KSW_PE_PORT, p % 5).close();
             r.close();
         }),
         -EINVAL},
        {"attributes the request does not use are ignored", KSW_CMD_GET_GLOBAL,
         with([](auto& r) { r.word(KSW_A_ATTR_ID, 0).word(KSW_A_RESERVED, 5).word(KSW_A_TYPE, 1).str(KSW_A_CHIP, "x"); }),
         0},
    };
    for (auto& c : rows) {
        SCOPED_TRACE(c.name);
        auto r = req(c.cmd);
        c.fill(r);
        EXPECT_EQ(ack(r), c.err);
    }
    // The rows that expect 0 are reads, which leave no entry in calls, so an empty list is right
    // even though those two requests succeed.
    EXPECT_EQ(m->calls, std::vector<std::string>{}) << "no refused request reached the driver";
    EXPECT_EQ(plain->calls, std::vector<std::string>{});
}

// Reads answer with one message of command 2 carrying the value in its attribute; writes
// hand the driver the decoded value.
TEST_F(SwitchTest, ValuesBothWays)
{
    model_switch* m = switch_up(5, 4);
    u32 id = u32(m->dev.id);
    // Reads one attribute and returns the attributes of its single reply. A where_attr of 0 means
    // a global read; otherwise it names the port or VLAN attribute that carries where. The
    // sequence number 42 is checked to come back in the reply.
    auto get = [&](u8 cmd, u32 attr, int where_attr = 0, u32 where = 0) {
        auto r = req(cmd, NLM_F_ACK, 42);
        r.word(KSW_A_IDENT, id).word(KSW_A_ATTR_ID, attr);
        if (where_attr)
            r.word(u16(where_attr), where);
        std::vector<reply> got;
        EXPECT_EQ(ack(r, &got), 0);
        EXPECT_EQ(got.size(), 1u);
        // The fatal ASSERT macros return void and cannot be used in a lambda that returns a map,
        // so an empty result is handled here before got[0] is touched.
        if (got.empty())
            return std::map<int, std::vector<u8>>{};
        EXPECT_EQ(cmd_of(got[0]), KSW_CMD_REPLY);
        EXPECT_EQ(got[0].hdr.msg_seq, 42u);
        EXPECT_EQ(got[0].hdr.msg_flags & NLM_F_MULTI, 0);
        return got[0].attrs();
    };

    // Integer and string, written then read.
    auto w = req(KSW_CMD_SET_GLOBAL);
    // 1522 differs from the model's initial 1500, so the read that follows cannot pass unless the
    // write took effect.
    w.word(KSW_A_IDENT, id).word(KSW_A_ATTR_ID, 0).word(KSW_A_INT, 1522);
    EXPECT_EQ(ack(w), 0);
    EXPECT_EQ(word(get(KSW_CMD_GET_GLOBAL, 0)[KSW_A_INT]), 1522u);
    auto s = req(KSW_CMD_SET_GLOBAL);
    s.word(KSW_A_IDENT, id).word(KSW_A_ATTR_ID, 2).str(KSW_A_STR, "upstairs");
    EXPECT_EQ(ack(s), 0);
    auto label = get(KSW_CMD_GET_GLOBAL, 2)[KSW_A_STR];
    // Eight letters and the terminating NUL make nine bytes on the wire.
    EXPECT_EQ(label.size(), 9u) << "with its NUL";
    EXPECT_EQ(text(label), "upstairs");
    EXPECT_EQ(word(get(KSW_CMD_GET_PORT, 0, KSW_A_PORT, 3)[KSW_A_INT]), 103u) << "the port reaches the driver";

    // A port list: tagged entries carry the flag.
    m->members[2] = {{1, SWITCH_PORT_TAGGED}, {4, 0}};
    auto list = nests_in(get(KSW_CMD_GET_VLAN, 0x1000, KSW_A_VLAN, 2)[KSW_A_PORT_LIST]);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(word(list[0][KSW_PE_PORT]), 1u);
    EXPECT_EQ(list[0].count(KSW_PE_TAGGED), 1u);
    EXPECT_EQ(word(list[1][KSW_PE_PORT]), 4u);
    EXPECT_EQ(list[1].count(KSW_PE_TAGGED), 0u);

    // A link: flags for what is set, the speed, the two EEE modes.
    m->links[1] = {1, 1, 0, 0, 1, 1000, SWITCH_EEE_1000BASET_FULL};
    // get() returns a temporary map, so the nest is copied into a vector that stays alive while
    // attrs_in() works from its pointer and size.
    std::vector<u8> nest = get(KSW_CMD_GET_PORT, 0x1001, KSW_A_PORT, 1)[KSW_A_LINK];
    auto link = reply::attrs_in(nest.data(), nest.size());
    std::vector<int> flags;
    // A flag says yes by being present and has no payload, so the empty attributes are the flags
    // that are set. The speed has a payload and is checked on its own. Fields left at zero in the
    // model, such as autonegotiation, must send no attribute at all.
    for (auto& [type, payload] : link)
        if (payload.empty())
            flags.push_back(type);
    EXPECT_EQ(flags, (std::vector<int>{KSW_LINK_UP, KSW_LINK_DUPLEX, KSW_LINK_RX_FLOW, KSW_LINK_EEE_1000}));
    EXPECT_EQ(word(link[KSW_LINK_SPEED]), 1000u);

    // A link write takes duplex, autonegotiation and speed.
    auto lw = req(KSW_CMD_SET_PORT);
    lw.word(KSW_A_IDENT, id).word(KSW_A_ATTR_ID, 0x1001).word(KSW_A_PORT, 2).open(KSW_A_LINK);
    // The up flag is sent along although a link write has no use for it: the recorded call shows
    // only the speed and the duplex mode.
    lw.attr(KSW_LINK_DUPLEX, nullptr, 0).attr(KSW_LINK_UP, nullptr, 0).word(KSW_LINK_SPEED, 100).close();
    EXPECT_EQ(ack(lw), 0);
    EXPECT_EQ(m->calls.back(), "link 2 speed 100 full");
}

// An untagged member needs its port's PVID to be the VLAN itself, and those writes come before the
// driver gets the member list.
TEST_F(SwitchTest, UntaggedMembersGetTheirPvidBeforeTheVlanIsWritten)
{
    model_switch* m = switch_up(5, 4);
    auto r = req(KSW_CMD_SET_VLAN);
    r.word(KSW_A_IDENT, u32(m->dev.id)).word(KSW_A_ATTR_ID, 0x1000).word(KSW_A_VLAN, 3).open(KSW_A_PORT_LIST);
    // The tagged port 0 stands between two untagged ones, so the PVID loop has to skip it and
    // carry on to port 2.
    r.open(KSW_A_PORT_ENTRY).word(KSW_PE_PORT, 4).close();
    r.open(KSW_A_PORT_ENTRY).word(KSW_PE_PORT, 0).attr(KSW_PE_TAGGED, nullptr, 0).close();
    r.open(KSW_A_PORT_ENTRY).word(KSW_PE_PORT, 2).close();
    r.close();
    EXPECT_EQ(ack(r), 0);
    // Ports 4 and 2 get PVID 3 in list order and port 0 gets none. The last entry is the write of
    // VLAN 3 with all three members.
    EXPECT_EQ(m->calls, (std::vector<std::string>{"pvid 4=3", "pvid 2=3", "vlan 3 ports 3"}));
    ASSERT_EQ(m->members[3].size(), 3u);
    // The members reach the driver in the order of the request, not sorted by port, so port 0 is
    // still second.
    EXPECT_EQ(m->members[3][1].port, 0u);
    EXPECT_EQ(m->members[3][1].flags, SWITCH_PORT_TAGGED);
    EXPECT_EQ(m->members[3][0].flags, 0u);

    // Without a list the VLAN is emptied.
    auto empty = req(KSW_CMD_SET_VLAN);
    empty.word(KSW_A_IDENT, u32(m->dev.id)).word(KSW_A_ATTR_ID, 0x1000).word(KSW_A_VLAN, 3);
    EXPECT_EQ(ack(empty), 0);
    EXPECT_TRUE(m->members[3].empty());
}

TEST_F(SwitchTest, DefaultsWithoutDriverOperations)
{
    switch_dev_ops ops = {};
    // A read operation is enough for the attribute to be offered. The write below therefore passes
    // the lookup and fails only for want of a set operation, with -EOPNOTSUPP and not -EINVAL.
    ops.port_pvid_get = m_pvid_get;  // "pvid" offered, but it cannot be written
    model_switch* bare = switch_up(4, 2, ops);
    model_switch* full = switch_up(4, 2);
    full->apply_err = -EIO;
    struct {
        const char* name;
        model_switch* sw;
        u8 cmd;
        u32 attr;
        int err;
    } cases[] = {
        {"apply without the operation does nothing", bare, KSW_CMD_SET_GLOBAL, 0x1000, 0},
        {"reset without the operation does nothing", bare, KSW_CMD_SET_GLOBAL, 0x1001, 0},
        {"pvid write without the operation", bare, KSW_CMD_SET_PORT, 0x1000, -EOPNOTSUPP},
        {"apply passes the driver's answer on", full, KSW_CMD_SET_GLOBAL, 0x1000, -EIO},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = req(c.cmd);
        // One request shape serves all the cases. It carries a valid port and an integer so that
        // the PVID write is not refused for a missing value; apply and reset ignore both.
        r.word(KSW_A_IDENT, u32(c.sw->dev.id)).word(KSW_A_ATTR_ID, c.attr).word(KSW_A_PORT, 1).word(KSW_A_INT, 2);
        EXPECT_EQ(ack(r), c.err);
    }
    // The driver's apply was really called once, so -EIO is its own answer and not an early
    // refusal.
    EXPECT_EQ(full->calls, std::vector<std::string>{"apply"});
}

// Lists longer than one buffer go out in several, every entry once and in order.
TEST_F(SwitchTest, LongListsSpanSeveralMessages)
{
    // The driver's table points into these vectors, and the switch stays registered after the test
    // body returns, so they must outlive it.
    static std::vector<std::string> names;
    static std::vector<switch_attr> many;
    // The static vectors keep their contents if the test runs again in the same process; without
    // this check the attributes would be listed twice.
    if (many.empty()) {
        for (int i = 0; i < 150; i++)
            names.push_back("attribute-number-" + std::to_string(i));
        // The pointers are taken in a second loop, once names has stopped growing, because a
        // reallocation could move the strings and leave earlier c_str() pointers dangling.
        for (auto& n : names)
            many.push_back({0, KSW_TYPE_INT, n.c_str(), "a description long enough to fill buffers quickly",
                            m_set_mtu, m_get_mtu, 0, 0, 0});
    }
    switch_dev_ops ops = full_model_ops();
    ops.global_attr_count = u32(many.size());
    ops.global_attrs = many.data();
    model_switch* m = switch_up(600, 2, ops);

    auto l = req(KSW_CMD_LIST_GLOBAL);
    l.word(KSW_A_IDENT, u32(m->dev.id));
    ASSERT_GE(sock->send(l.done()), 0);
    std::vector<size_t> parts;
    auto got = sock->drain(1 << 18, &parts);
    EXPECT_GE(parts.size(), 3u) << "several buffers";
    std::vector<std::string> seen;
    for (reply& g : got) {
        // Control messages in the stream, such as the one that ends the list, have another type
        // and carry no attribute to read.
        if (g.hdr.msg_type != u16(family_id))
            continue;
        g.hdrlen = int(GENL_HEADER_SIZE);
        EXPECT_EQ(g.hdr.msg_flags & NLM_F_MULTI, NLM_F_MULTI);
        seen.push_back(text(g.attrs()[KSW_A_ATTR_NAME]));
    }
    // The two defaults follow the driver's 150 attributes, so 152 names are expected in exactly
    // this order.
    std::vector<std::string> want = names;
    want.push_back("apply");
    want.push_back("reset");
    EXPECT_EQ(seen, want);

    // A VLAN of 600 members: the list continues in further messages.
    for (u32 p = 0; p < 600; p++)
        m->members[1].push_back({p, p % 2 ? SWITCH_PORT_TAGGED : 0u});
    auto g = req(KSW_CMD_GET_VLAN);
    g.word(KSW_A_IDENT, u32(m->dev.id)).word(KSW_A_ATTR_ID, 0x1000).word(KSW_A_VLAN, 1);
    std::vector<reply> msgs;
    EXPECT_EQ(ack(g, &msgs), 0);
    // Each message holds a port list of its own, and the loop below joins them back into one.
    EXPECT_GE(msgs.size(), 2u);
    std::vector<u32> ports;
    u32 tagged = 0;
    for (reply& r : msgs)
        for (auto& e : nests_in(r.attrs()[KSW_A_PORT_LIST])) {
            ports.push_back(word(e[KSW_PE_PORT]));
            tagged += u32(e.count(KSW_PE_TAGGED));
        }
    ASSERT_EQ(ports.size(), 600u);
    for (u32 p = 0; p < 600; p++)
        EXPECT_EQ(ports[p], p);
    // The odd ports were made tagged, which is half of 600. The count shows that the flags survive
    // the split as well as the port numbers.
    EXPECT_EQ(tagged, 300u);
}

TEST_F(SwitchTest, WritesNeedTheAdministrationRight)
{
    model_switch* m = switch_up(4, 2);
    u32 id = u32(m->dev.id);
    // The right is dropped only after the switch is up, and for as long as this object lives.
    unprivileged u;
    for (u8 cmd : {KSW_CMD_SET_GLOBAL, KSW_CMD_SET_PORT, KSW_CMD_SET_VLAN}) {
        SCOPED_TRACE(int(cmd));
        auto r = req(cmd);
        // The numbers sent are 0 for the port and the VLAN, both in range. The model lists no VLAN
        // attribute 0, yet that write is answered with -EPERM and not -EINVAL, so the right is
        // checked before the attribute is looked up.
        r.word(KSW_A_IDENT, id).word(KSW_A_ATTR_ID, 0).word(KSW_A_PORT, 0).word(KSW_A_VLAN, 0).word(KSW_A_INT, 9);
        EXPECT_EQ(ack(r), -EPERM);
    }
    auto get = req(KSW_CMD_GET_GLOBAL);
    get.word(KSW_A_IDENT, id).word(KSW_A_ATTR_ID, 0);
    EXPECT_EQ(ack(get), 0) << "reads are open to everyone";
    // The value 9 was not stored, so the refusal came before the write and not after it.
    EXPECT_EQ(m->mtu, 1500u);
    EXPECT_TRUE(m->calls.empty());
}

}  // namespace
}  // namespace varnu::swtest
