// Devlink ports: registration and its refusals, attributes and switch ids, the port message
// in replies, dumps and notifications, the type change request, split and unsplit, the
// physical port names and the one-hour warning of a port without a type.
#include "dl_fixture.h"

#include <varnu/timer.h>

namespace varnu::dltest {
namespace {

// Plays the driver's part by registering devlink_port records directly, then observes them through
// requests, dumps and the monitor socket. The records sit in a deque because a registered port is
// linked into its instance by address, and a deque does not move its elements when it grows at the
// end. Ports left registered are removed by the fixture's TearDown, which runs while the deque
// still exists. Some cases swap driver operations, or hand a port to a network device through a
// static pointer, to reach paths the standard test driver does not take.
struct PortTest : DevlinkTest {
    std::deque<devlink_port> ports;
    devlink_port* port(devlink* dl, u32 index, int flavour = DL_PORT_FLAVOUR_PHYSICAL, u32 number = 0)
    {
        ports.emplace_back();
        devlink_port* p = &ports.back();
        // Attributes come before the registration; on a registered port they would be refused with
        // a warning.
        devlink_port_attrs_set(p, flavour, number, false, 0, nullptr, 0);
        EXPECT_EQ(devlink_port_register(dl, p, index), 0);
        return p;
    }
    // Builds the request without sending it. No acknowledgement is asked for, so passing it to
    // data() yields just the port message.
    auto port_get(u32 index)
    {
        auto r = dl_request(DL_CMD_PORT_GET, 0);
        handle(r).word(DL_ATTR_PORT_INDEX, index);
        return r;
    }
};

TEST_F(PortTest, RegisterRefusesAUsedIndex)
{
    devlink* dl = instance();
    port(dl, 4);
    // Can be a local because its registration must fail; a linked record would have to outlive the
    // case for TearDown.
    devlink_port extra{};
    EXPECT_EQ(devlink_port_register(dl, &extra, 4), -EEXIST);
    // Counts the list itself to show that the refused port was not linked before the error was
    // returned.
    size_t n = 0;
    for (devlink_port* p : list_entries(&dl->port_list, &devlink_port::list)) {
        (void)p;
        n++;
    }
    EXPECT_EQ(n, 1u);
}

TEST_F(PortTest, AttributesOfARegisteredPortStayAsTheyWere)
{
    devlink* dl = instance();
    devlink_port* p = port(dl, 1, DL_PORT_FLAVOUR_PHYSICAL, 3);
    log.clear();
    // The call has no return value, so the warning in the log and the unchanged fields are the
    // only signs of the refusal. Neither the flavour nor the number 3 may be overwritten.
    devlink_port_attrs_pci_vf_set(p, nullptr, 0, 1, 2);
    EXPECT_NE(log.find("WARNING"), std::string::npos);
    EXPECT_EQ(p->flavour, DL_PORT_FLAVOUR_PHYSICAL);
    EXPECT_EQ(p->phys.number, 3u);
}

TEST_F(PortTest, LongSwitchIdIsCutTo32Bytes)
{
    devlink_port p{};
    // The bytes run from 1 to 40, all different and none zero, so a shifted or cleared copy would
    // not compare equal.
    u8 id[40];
    for (int i = 0; i < 40; i++)
        id[i] = u8(i + 1);
    // The port is not registered, which is why its attributes may be set twice in this case. Of
    // the 40 bytes the first 32 are kept, and the length is reduced to match.
    devlink_port_attrs_set(&p, DL_PORT_FLAVOUR_PHYSICAL, 0, false, 0, id, 40);
    EXPECT_NE(log.find("WARNING"), std::string::npos);
    EXPECT_EQ(p.switch_id.id_len, 32);
    EXPECT_EQ(memcmp(p.switch_id.id, id, 32), 0);
    EXPECT_TRUE(p.attr_flags & DEVLINK_PORT_ATTRS_SWITCH);
    devlink_port_attrs_set(&p, DL_PORT_FLAVOUR_PHYSICAL, 0, false, 0, nullptr, 0);
    EXPECT_FALSE(p.attr_flags & DEVLINK_PORT_ATTRS_SWITCH) << "no id: not a switch port";
}

TEST_F(PortTest, MessageByFlavour)
{
    devlink* dl = instance();
    // Each describe function sets the attributes before registration. The attributes in words must
    // be present with these values and those in absent must not appear. A split port reports its
    // number twice, as PORT_NUMBER and as SPLIT_GROUP, both 2 in the first case.
    struct {
        const char* name;
        void (*describe)(devlink_port*);
        std::map<int, u32> words;  // expected u16/u32 attributes
        std::vector<int> absent;
    } cases[] = {
        {"split physical port",
         [](devlink_port* p) { devlink_port_attrs_set(p, DL_PORT_FLAVOUR_PHYSICAL, 2, true, 1, nullptr, 0); },
         {{DL_ATTR_PORT_FLAVOUR, 0}, {DL_ATTR_PORT_NUMBER, 2}, {DL_ATTR_PORT_SPLIT_GROUP, 2},
          {DL_ATTR_PORT_SPLIT_SUBPORT, 1}},
         {DL_ATTR_PORT_PF_NUMBER}},
        {"whole physical port",
         [](devlink_port* p) { devlink_port_attrs_set(p, DL_PORT_FLAVOUR_PHYSICAL, 2, false, 0, nullptr, 0); },
         {{DL_ATTR_PORT_NUMBER, 2}},
         {DL_ATTR_PORT_SPLIT_GROUP, DL_ATTR_PORT_SPLIT_SUBPORT}},
        {"virtual function", [](devlink_port* p) { devlink_port_attrs_pci_vf_set(p, nullptr, 0, 0, 3); },
         {{DL_ATTR_PORT_FLAVOUR, 4}, {DL_ATTR_PORT_PF_NUMBER, 0}, {DL_ATTR_PORT_VF_NUMBER, 3}},
         {DL_ATTR_PORT_NUMBER}},
        {"no attributes", [](devlink_port*) {}, {}, {DL_ATTR_PORT_FLAVOUR, DL_ATTR_PORT_NUMBER}},
    };
    // The ports stay registered until TearDown, so each case needs an index of its own.
    u32 index = 10;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ports.emplace_back();
        devlink_port* p = &ports.back();
        c.describe(p);
        ASSERT_EQ(devlink_port_register(dl, p, index), 0);
        // The index moves on here, so the checks below compare with index - 1: the first case asks
        // for 10, leaves 11 behind and expects 10.
        auto r = port_get(index++);
        auto got = data(r);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(cmd_of(got[0]), DL_CMD_PORT_NEW);
        auto a = got[0].attrs();
        EXPECT_EQ(word(a[DL_ATTR_PORT_INDEX]), index - 1);
        EXPECT_EQ(word(a[DL_ATTR_PORT_TYPE]), u32(DL_PORT_TYPE_NOTSET));
        // The desired type appears only after a type change was requested, while the current type
        // is reported even when it is not set.
        EXPECT_EQ(a.count(DL_ATTR_PORT_DESIRED_TYPE), 0u);
        for (auto& [type, v] : c.words)
            EXPECT_EQ(word(a[type]), v) << "attribute " << type;
        // count is used instead of operator[], which would insert the attribute it looks for.
        for (int type : c.absent)
            EXPECT_EQ(a.count(type), 0u) << "attribute " << type;
    }
}

TEST_F(PortTest, EthernetPortCarriesItsDevice)
{
    devlink* dl = instance();
    devlink_port* p = port(dl, 1);
    net_device* dev = registered("tst%d");
    // Throws away the announcements of the instance and the port, leaving only the type change for
    // the next check.
    note_cmds();
    devlink_port_type_eth_set(p, dev);
    EXPECT_EQ(note_cmds(), std::vector<u8>{DL_CMD_PORT_NEW}) << "a type change is announced";
    auto r = port_get(1);
    auto got = data(r);
    ASSERT_EQ(got.size(), 1u);
    auto a = got[0].attrs();
    // The type is a 16-bit attribute, so the upper half of the word is masked off.
    EXPECT_EQ(word(a[DL_ATTR_PORT_TYPE]) & 0xffff, u32(DL_PORT_TYPE_ETH));
    EXPECT_EQ(word(a[DL_ATTR_PORT_NETDEV_IFINDEX]), u32(dev->ifindex));
    EXPECT_EQ(text(a[DL_ATTR_PORT_NETDEV_NAME]), dev->name);
    // The port refers to the device, so the type is cleared before the device is dropped.
    devlink_port_type_clear(p);
    drop(dev);
}

TEST_F(PortTest, DumpUsesCommand3AndResumes)
{
    devlink* a = instance("dl0");
    devlink* b = instance("dl1");
    // Even indexes go to dl0 and odd ones to dl1, registered in turn. An order by registration
    // would give 0, 1, 2, while the dump must finish one instance before it starts the next.
    for (u32 i = 0; i < 40; i++)
        port(i % 2 ? b : a, i);
    auto r = dl_request(DL_CMD_PORT_GET, NLM_F_DUMP);
    std::vector<u32> seen;
    for (reply& m : data(r)) {
        // A single get answers with DL_CMD_PORT_NEW, but the messages of a port dump carry this
        // command. The port index attribute shows that they describe ports.
        EXPECT_EQ(cmd_of(m), DL_CMD_INSTANCE_NEW);
        EXPECT_EQ(m.hdr.msg_flags & NLM_F_MULTI, NLM_F_MULTI);
        seen.push_back(word(m.attrs()[DL_ATTR_PORT_INDEX]));
    }
    // The expected order is 0, 2 up to 38 from dl0, then 1, 3 up to 39 from dl1.
    std::vector<u32> want;
    for (u32 i = 0; i < 40; i += 2)
        want.push_back(i);
    for (u32 i = 1; i < 40; i += 2)
        want.push_back(i);
    EXPECT_EQ(seen, want) << "instance by instance, each port once";
}

TEST_F(PortTest, PortRequestsNeedAKnownPort)
{
    devlink* dl = instance();
    port(dl, 1);
    // Leaving out the index is a malformed request (-EINVAL); an index that no port has gives
    // -ENODEV.
    auto none = dl_request(DL_CMD_PORT_GET);
    handle(none);
    EXPECT_EQ(ack(none), -EINVAL);
    auto other = dl_request(DL_CMD_PORT_GET);
    handle(other).word(DL_ATTR_PORT_INDEX, 2);
    EXPECT_EQ(ack(other), -ENODEV);
}

TEST_F(PortTest, TypeChangeRequest)
{
    devlink* dl = instance();
    devlink_port* p = port(dl, 1);
    note_cmds();
    // Sends a type for port 1 and returns the acknowledged error. The type is a 16-bit attribute,
    // hence the 2 bytes.
    auto set = [&](u16 type) {
        auto r = dl_request(DL_CMD_PORT_SET);
        handle(r).word(DL_ATTR_PORT_INDEX, 1).attr(DL_ATTR_PORT_TYPE, &type, 2);
        return ack(r);
    };
    // A user cannot ask for "no type"; this is refused before the driver is called, as the single
    // recorded call below confirms.
    EXPECT_EQ(set(DL_PORT_TYPE_NOTSET), -EINVAL);
    EXPECT_EQ(set(DL_PORT_TYPE_ETH), 0);
    EXPECT_EQ(dls.calls, std::vector<std::string>{"set_type 2"});
    // Success stores the wish only. The current type changes when the driver reports it, which the
    // test driver does not do.
    EXPECT_EQ(p->desired_type, DL_PORT_TYPE_ETH);
    EXPECT_EQ(note_cmds(), std::vector<u8>{DL_CMD_PORT_NEW});
    auto g = port_get(1);
    auto got = data(g);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(word(got[0].attrs()[DL_ATTR_PORT_DESIRED_TYPE]), u32(DL_PORT_TYPE_ETH));

    // The current type again: no driver call, no notification.
    p->type = DL_PORT_TYPE_ETH;
    // p->type was written directly, since devlink_port_type_eth_set would need a device and would
    // announce the change. The earlier call is cleared so that an empty record means the driver
    // was not asked.
    dls.calls.clear();
    EXPECT_EQ(set(DL_PORT_TYPE_ETH), 0);
    EXPECT_TRUE(dls.calls.empty());
    EXPECT_TRUE(note_cmds().empty());
    // Back to the real state, as no device is attached to this port.
    p->type = DL_PORT_TYPE_NOTSET;

    dls.set_type_err = -EIO;
    // The driver is asked and fails: its error reaches the caller, the desired type keeps its last
    // accepted value and nothing is announced.
    EXPECT_EQ(set(DL_PORT_TYPE_IB), -EIO);
    EXPECT_EQ(p->desired_type, DL_PORT_TYPE_ETH) << "a refused type is not remembered";
    EXPECT_TRUE(note_cmds().empty());
    ops.set_port_type = nullptr;
    EXPECT_EQ(set(DL_PORT_TYPE_IB), -EOPNOTSUPP);
}

TEST_F(PortTest, SplitAndUnsplitRequests)
{
    instance();
    struct {
        const char* name;
        u8 cmd;
        bool index, count;
        bool has_op;
        int err;
    } cases[] = {
        {"split without a count", DL_CMD_PORT_SPLIT, true, false, true, -EINVAL},
        {"split without an index", DL_CMD_PORT_SPLIT, false, true, true, -EINVAL},
        {"split", DL_CMD_PORT_SPLIT, true, true, true, 0},
        {"split the driver cannot do", DL_CMD_PORT_SPLIT, true, true, false, -EOPNOTSUPP},
        {"unsplit without an index", DL_CMD_PORT_UNSPLIT, false, false, true, -EINVAL},
        {"unsplit", DL_CMD_PORT_UNSPLIT, true, false, true, 0},
        {"unsplit the driver cannot do", DL_CMD_PORT_UNSPLIT, true, false, false, -EOPNOTSUPP},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The instance holds a pointer to ops, so exchanging the slots between requests is enough
        // and no new registration is needed.
        ops.split_port = c.has_op ? t_split : nullptr;
        ops.unsplit_port = c.has_op ? t_unsplit : nullptr;
        // Clears what the previous case recorded; otherwise a request that never reached the
        // driver could pass with old numbers.
        dls.split_index = dls.split_count = 0;
        auto r = dl_request(c.cmd);
        handle(r);
        if (c.index)
            r.word(DL_ATTR_PORT_INDEX, 77);  // no such port: devlink passes it on as it is
        if (c.count)
            r.word(DL_ATTR_PORT_SPLIT_COUNT, 4);
        EXPECT_EQ(ack(r), c.err);
        if (!c.err) {
            EXPECT_EQ(dls.split_index, 77u);
            // Unsplit has no count, so the 0 set above must still be there.
            EXPECT_EQ(dls.split_count, c.cmd == DL_CMD_PORT_SPLIT ? 4u : 0u);
        }
    }
}

// Split runs without the instance lock: the driver registers the new ports inside it.
struct split_driver {
    // The callback is a plain function without access to the fixture, so the case lends it the
    // deque. The new records then live as long as the other ports.
    static inline std::deque<devlink_port>* ports;
    static int split(devlink* dl, u32 index, u32 count, nl_ext_ack*)
    {
        // Turns one port into count subports with consecutive indexes from 100. A count of 2 gives
        // port 100 with subport 0 and port 101 with subport 1. If a registration fails, the ports
        // made before it stay registered and are left to TearDown.
        for (u32 i = 0; i < count; i++) {
            ports->emplace_back();
            devlink_port* p = &ports->back();
            devlink_port_attrs_set(p, DL_PORT_FLAVOUR_PHYSICAL, index, true, i, nullptr, 0);
            int err = devlink_port_register(dl, p, 100 + i);
            if (err)
                return err;
        }
        return 0;
    }
};

TEST_F(PortTest, DriverRegistersPortsWhileSplitting)
{
    // Has to be set before the request is sent, because split writes through this pointer.
    split_driver::ports = &ports;
    ops.split_port = split_driver::split;
    devlink* dl = instance();
    auto r = dl_request(DL_CMD_PORT_SPLIT);
    handle(r).word(DL_ATTR_PORT_INDEX, 2).word(DL_ATTR_PORT_SPLIT_COUNT, 2);
    EXPECT_EQ(ack(r), 0);
    // 101 is the last of the two new ports, so finding it shows that the loop inside the driver
    // ran to its end.
    EXPECT_NE(devlink_port_find(dl, 101), nullptr);
}

// One name to be formed: the fields up to vf describe the port, len is the buffer size passed to
// the call, and want is null where an error is expected and the buffer is not examined.
struct name_case {
    const char* name;
    int flavour;
    bool split;
    u32 number, subport;
    u16 pf, vf;
    size_t len;
    int err;
    const char* want;
};

// The device operation receives only the net_device, so the port it should return is passed
// through this static pointer. It must be set before each call.
struct named_dev {
    static inline devlink_port* port;
    static void* get(net_device*) { return port; }
};

TEST_F(PortTest, PhysicalPortNames)
{
    // The terminating NUL counts: "p12" has 3 characters and needs 4 bytes, so a length of 3
    // fails, and "pf10vf30" with 8 characters cannot fit in 6. Both give -EINVAL instead of a
    // shortened name.
    name_case cases[] = {
        {"split physical", DL_PORT_FLAVOUR_PHYSICAL, true, 2, 1, 0, 0, 16, 0, "p2s1"},
        {"whole physical", DL_PORT_FLAVOUR_PHYSICAL, false, 2, 0, 0, 0, 16, 0, "p2"},
        {"physical function", DL_PORT_FLAVOUR_PCI_PF, false, 0, 0, 5, 0, 16, 0, "pf5"},
        {"virtual function", DL_PORT_FLAVOUR_PCI_VF, false, 0, 0, 0, 3, 16, 0, "pf0vf3"},
        {"name longer than the buffer", DL_PORT_FLAVOUR_PCI_VF, false, 0, 0, 10, 30, 6, -EINVAL, nullptr},
        {"name that exactly fills it", DL_PORT_FLAVOUR_PHYSICAL, false, 12, 0, 0, 0, 3, -EINVAL, nullptr},
        {"CPU port", DL_PORT_FLAVOUR_CPU, false, 0, 0, 0, 0, 16, -EINVAL, nullptr},
    };
    net_device* dev = make_dev("tst0");
    // The device gets a local copy of its operations with one slot replaced. dev->ops then points
    // into this function's frame, so the device has to be freed before the function returns.
    netdev_driver_ops nops = *dev->ops;
    nops.get_devlink_port = named_dev::get;
    dev->ops = &nops;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        devlink_port p{};
        // Each flavour has its own setter, as a physical port needs a number and subport while
        // functions need their pf and vf numbers.
        if (c.flavour == DL_PORT_FLAVOUR_PCI_PF)
            devlink_port_attrs_pci_pf_set(&p, nullptr, 0, c.pf);
        else if (c.flavour == DL_PORT_FLAVOUR_PCI_VF)
            devlink_port_attrs_pci_vf_set(&p, nullptr, 0, c.pf, c.vf);
        else
            devlink_port_attrs_set(&p, c.flavour, c.number, c.split, c.subport, nullptr, 0);
        named_dev::port = &p;
        char buf[16] = {};
        // The routing lock is held around the calls that go through the device to its port.
        rtnl_lock();
        int err = devlink_port_phys_name_get(dev, buf, c.len);
        rtnl_unlock();
        EXPECT_EQ(err, c.err);
        if (c.want)
            EXPECT_STREQ(buf, c.want);
    }
    // A port whose attributes were never set gives -EOPNOTSUPP, unlike the CPU port above, which
    // has attributes but no name and gives -EINVAL.
    devlink_port bare{};
    named_dev::port = &bare;
    char buf[16];
    rtnl_lock();
    EXPECT_EQ(devlink_port_phys_name_get(dev, buf, sizeof(buf)), -EOPNOTSUPP) << "attributes not set";
    netdev_phys_item_id id;
    EXPECT_EQ(devlink_port_switch_id_copy(dev, &id), -EOPNOTSUPP) << "not a switch port";
    u8 sw[3] = {1, 2, 3};
    // The same port becomes a switch port once it has an id; the copy must return exactly these 3
    // bytes with their length.
    devlink_port_attrs_set(&bare, DL_PORT_FLAVOUR_PHYSICAL, 0, false, 0, sw, 3);
    EXPECT_EQ(devlink_port_switch_id_copy(dev, &id), 0);
    EXPECT_EQ(id.id_len, 3);
    EXPECT_EQ(memcmp(id.id, sw, 3), 0);
    rtnl_unlock();
    free_netdev(dev);
}

TEST_F(PortTest, TypeWarningIsArmedWhileAPortHasNoType)
{
    devlink* dl = instance();
    devlink_port* p = port(dl, 1);
    devlink_port* cpu = port(dl, 2, DL_PORT_FLAVOUR_CPU);
    EXPECT_TRUE(timer_pending(&p->type_warn_dw.timer));
    // Unsigned 32-bit subtraction stays correct when the tick counter wraps: an expiry of 5 seen
    // at 0xfffffffb is 10 ticks away.
    u32 delay = p->type_warn_dw.timer.expires - u32(jiffies);
    EXPECT_GE(delay, u32(DEVLINK_PORT_TYPE_WARN_TICKS)) << "an hour";
    // The delay may be up to an eighth longer than the hour, that is between 3600 and 4050
    // seconds.
    EXPECT_LE(delay, u32(DEVLINK_PORT_TYPE_WARN_TICKS + DEVLINK_PORT_TYPE_WARN_TICKS / 8));
    EXPECT_FALSE(timer_pending(&cpu->type_warn_dw.timer)) << "CPU ports carry no device";
    net_device* dev = registered("tst%d");
    devlink_port_type_eth_set(p, dev);
    EXPECT_FALSE(timer_pending(&p->type_warn_dw.timer)) << "a type silences it";
    // Also needed before drop, so that the port no longer refers to the device.
    devlink_port_type_clear(p);
    EXPECT_TRUE(timer_pending(&p->type_warn_dw.timer)) << "clearing the type re-arms it";
    drop(dev);
    // Unregistering must cancel the timer, which is embedded in the port record and would
    // otherwise fire after the record is gone. TearDown walks the instance's list and so does not
    // meet this port again.
    devlink_port_unregister(p);
    EXPECT_FALSE(timer_pending(&p->type_warn_dw.timer));
}

}  // namespace
}  // namespace varnu::dltest
