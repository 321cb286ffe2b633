// The interface ioctls: the read-only group (with alias names), the changes and their
// refusals, the permission checks that come before any lookup, hardware time-stamping's
// checks, the driver hand-off and the interface list with its per-family slots.
#include "ethtool_fixture.h"

#include <host_kmod.h>

namespace varnu::ethtooltest {

namespace {

TEST_F(EthtoolTest, ReadRequestsAnswerForTheNameBeforeAnAliasColon)
{
    net_device* dev = tdev();
    // Every field gets a value of its own, so an answer taken from the wrong field shows up.
    dev->tx_queue_len = 321;
    dev->hw_mem_start = 0x1000;
    dev->hw_mem_end = 0x1fff;
    dev->base_addr = 0x300;
    dev->irq = 9;
    dev->dma_channel = 3;
    const u8 mac[6] = {0x02, 1, 2, 3, 4, 5};
    memcpy(dev->dev_addr, mac, 6);

    // No device has this name. The lookup must use the part before the colon and still return the
    // caller's full name.
    netif_request r = req_for("tst0:1");
    bool copied = false;
    ASSERT_EQ(ioctl(NETIOC_GET_FLAGS, &r, &copied), 0);
    EXPECT_TRUE(copied);
    // The request has only 16 bits for the flags, so both sides are cut to that width before they
    // are compared.
    EXPECT_EQ(u16(r.u.flags), u16(dev_get_flags(dev)));
    EXPECT_STREQ(r.name, "tst0:1") << "the alias suffix is put back";

    struct {
        unsigned cmd;
        int want;
    } ints[] = {
        {NETIOC_GET_INDEX, dev->ifindex},
        {NETIOC_GET_MTU, 1500},
        {NETIOC_GET_TXQLEN, 321},
        {NETIOC_GET_METRIC, 0},
    };
    for (auto& c : ints) {
        r = req_for("tst0");
        // The result fields share a union. Starting from -7 proves that the call wrote the answer,
        // above all for the metric, whose right answer of 0 could otherwise be a leftover.
        r.u.index = -7;
        EXPECT_EQ(ioctl(c.cmd, &r), 0) << std::hex << c.cmd;
        EXPECT_EQ(r.u.index, c.want) << std::hex << c.cmd;
    }

    r = req_for("tst0");
    ASSERT_EQ(ioctl(NETIOC_GET_MAP, &r), 0);
    EXPECT_EQ(r.u.map.mem_start, 0x1000u);
    EXPECT_EQ(r.u.map.mem_end, 0x1fffu);
    EXPECT_EQ(r.u.map.base_addr, 0x300);
    EXPECT_EQ(r.u.map.irq, 9);
    EXPECT_EQ(r.u.map.dma, 3);

    r = req_for("tst0:9");
    ASSERT_EQ(ioctl(NETIOC_GET_HWADDR, &r), 0);
    EXPECT_EQ(r.u.hwaddr.family, HWTYPE_ETHER);
    EXPECT_EQ(memcmp(r.u.hwaddr.data, mac, 6), 0);
    EXPECT_EQ(r.u.hwaddr.data[6], 0) << "the rest of the 14 bytes is zero";
    EXPECT_STREQ(r.name, "tst0:9");

    // The name of an index; an index not in use.
    r = req_for("");
    // This request goes the other way, from index to name, so the empty name must not matter.
    r.u.index = dev->ifindex;
    ASSERT_EQ(ioctl(NETIOC_GET_NAME, &r), 0);
    EXPECT_STREQ(r.name, "tst0");
    // The request still holds the name "tst0" from the call above, so -ENODEV shows that the index
    // alone decides.
    r.u.index = 9999;
    EXPECT_EQ(ioctl(NETIOC_GET_NAME, &r), -ENODEV);

    r = req_for("tst0");
    EXPECT_EQ(ioctl(NETIOC_GET_SLAVE, &r), -EINVAL);
    for (unsigned cmd : {NETIOC_GET_FLAGS, NETIOC_GET_MTU, NETIOC_GET_HWADDR}) {
        r = req_for("nosuch0");
        EXPECT_EQ(ioctl(cmd, &r), -ENODEV) << std::hex << cmd;
    }
    // A name without its NUL is cut at 15 bytes, never read past.
    memset(r.name, 'x', sizeof(r.name));
    EXPECT_EQ(ioctl(NETIOC_GET_MTU, &r), -ENODEV);
    EXPECT_EQ(r.name[15], 0);
    drop(dev);
}

TEST_F(EthtoolTest, ChangesApplyAndAreNotCopiedBack)
{
    net_device* dev = tdev();
    // Starts as true, so that the false checked below must come from the call.
    bool copied = true;

    netif_request r = req_for("tst0");
    r.u.mtu = 9000;
    EXPECT_EQ(ioctl(NETIOC_SET_MTU, &r, &copied), 0);
    EXPECT_FALSE(copied);
    EXPECT_EQ(dev->mtu, 9000u);
    // One above the value just accepted. Neither this nor the low value may change the MTU, which
    // is checked after both.
    r.u.mtu = 9001;
    EXPECT_EQ(ioctl(NETIOC_SET_MTU, &r), -EINVAL) << "above the device's maximum";
    r.u.mtu = 67;
    EXPECT_EQ(ioctl(NETIOC_SET_MTU, &r), -EINVAL) << "below its minimum";
    EXPECT_EQ(dev->mtu, 9000u);

    r = req_for("tst0");
    // The request's field is signed while the device's length is not, so a negative value let
    // through would become a huge queue.
    r.u.qlen = -1;
    EXPECT_EQ(ioctl(NETIOC_SET_TXQLEN, &r), -EINVAL);
    r.u.qlen = 50;
    EXPECT_EQ(ioctl(NETIOC_SET_TXQLEN, &r), 0);
    EXPECT_EQ(dev->tx_queue_len, 50u);

    r = req_for("tst0");
    r.u.hwaddr.family = HWTYPE_LOOPBACK;
    // All 14 bytes of the address field are filled, though an Ethernet address has six. Byte 5 of
    // the result must therefore change and byte 6 must not.
    memset(r.u.hwaddr.data, 0xaa, sizeof(r.u.hwaddr.data));
    EXPECT_EQ(ioctl(NETIOC_SET_HW_BROADCAST, &r), -EINVAL) << "the family must be the device type";
    r.u.hwaddr.family = HWTYPE_ETHER;
    EXPECT_EQ(ioctl(NETIOC_SET_HW_BROADCAST, &r), 0);
    EXPECT_EQ(dev->broadcast[5], 0xaa);
    EXPECT_EQ(dev->broadcast[6], 0) << "no more than the address length";

    // No driver address operation; a family other than the device type.
    r = req_for("tst0");
    r.u.hwaddr.family = HWTYPE_ETHER;
    EXPECT_EQ(ioctl(NETIOC_SET_HWADDR, &r), -EOPNOTSUPP);

    // Multicast membership needs an unspecified family and a receive-mode operation.
    r = req_for("tst0");
    const u8 group[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
    memcpy(r.u.hwaddr.data, group, 6);
    r.u.hwaddr.family = HWTYPE_ETHER;
    EXPECT_EQ(ioctl(NETIOC_ADD_MULTICAST, &r), -EINVAL);
    // Only the family differs from the refused request, so the family was the reason for the
    // refusal.
    r.u.hwaddr.family = 0;
    EXPECT_EQ(ioctl(NETIOC_ADD_MULTICAST, &r), 0);
    EXPECT_EQ(dev->mc.count, 1);
    EXPECT_EQ(ioctl(NETIOC_DEL_MULTICAST, &r), 0);
    EXPECT_EQ(dev->mc.count, 0);

    // Two kinds of refusal are told apart: -EOPNOTSUPP for requests that are known but that this
    // device has no operation for, and -ENOTTY for numbers the interface ioctls do not handle.
    struct {
        unsigned cmd;
        int want;
    } refusals[] = {
        {NETIOC_SET_METRIC, -EOPNOTSUPP},
        {NETIOC_SET_MAP, -EOPNOTSUPP},  // no set-config operation
        {NETIOC_GET_MII_PHY, -EOPNOTSUPP},  // no driver ioctl
        {NETIOC_DRIVER_PRIVATE + 15, -EOPNOTSUPP},
        {NETIOC_GET_MEM, -ENOTTY},
        {NETIOC_SET_MEM, -ENOTTY},
        {NETIOC_SET_LINK, -ENOTTY},
        {0x8950, -ENOTTY},
    };
    for (auto& c : refusals) {
        r = req_for("tst0");
        EXPECT_EQ(ioctl(c.cmd, &r), c.want) << std::hex << c.cmd;
    }

    r = req_for("tst0");
    strcpy(r.u.newname, "renamed0");
    EXPECT_EQ(ioctl(NETIOC_SET_NAME, &r), 0);
    EXPECT_STREQ(dev->name, "renamed0");
    drop(dev);
}

TEST_F(EthtoolTest, ChangesNeedTheAdministrationRightBeforeAnyLookup)
{
    net_device* dev = tdev();
    // The right is missing from here to the end of the test, for the final read as well.
    unprivileged u;
    // A device that does not exist shows the order of the checks: had the lookup come first, the
    // answer would be -ENODEV.
    netif_request r = req_for("nosuch0");
    r.u.mtu = 1400;
    EXPECT_EQ(ioctl(NETIOC_SET_MTU, &r), -EPERM) << "refused before the device is looked up";
    // The list includes NETIOC_GET_MII_REG, which needs the right although it is a read.
    for (unsigned cmd : {NETIOC_SET_MTU, NETIOC_SET_FLAGS, NETIOC_SET_TXQLEN, NETIOC_SET_MAP, NETIOC_SET_NAME,
                         NETIOC_SET_HWADDR, NETIOC_ADD_MULTICAST, NETIOC_SET_HW_STAMPING, NETIOC_GET_MII_REG}) {
        r = req_for("tst0");
        r.u.mtu = 1400;
        EXPECT_EQ(ioctl(cmd, &r), -EPERM) << std::hex << cmd;
    }
    // All the refused requests carried 1400, so the old value shows that none took effect.
    EXPECT_EQ(dev->mtu, 1500u);
    r = req_for("tst0");
    EXPECT_EQ(ioctl(NETIOC_GET_MTU, &r), 0) << "reads stay open";
    EXPECT_EQ(r.u.mtu, 1500);
    drop(dev);
}

// A driver ioctl that accepts everything and records what reached it. The operation is a plain
// function, so its counters are static and keep their values between tests; a test has to reset
// calls before relying on it.
struct stamp_driver {
    static inline int calls = 0;
    static inline int last_cmd = 0;
    static int do_ioctl(net_device*, void*, int cmd)
    {
        calls++;
        last_cmd = cmd;
        return 0;
    }
};

TEST_F(EthtoolTest, HardwareStampingIsCheckedBeforeTheDriverSeesIt)
{
    stamp_driver::calls = 0;
    drv.ops.do_ioctl = stamp_driver::do_ioctl;
    net_device* dev = tdev();
    // Nonzero flags give -EINVAL and a type or filter out of range gives -ERANGE. Filter 15 is
    // accepted and 16 is not, and the -1 row covers the lower end of the signed transmit type.
    struct {
        netif_hwstamp_config cfg;
        int want;
    } cases[] = {
        {{0, 1, 15}, 0},
        {{1, 0, 0}, -EINVAL},
        {{0, 3, 0}, -ERANGE},
        {{0, 0, 16}, -ERANGE},
        {{0, -1, 0}, -ERANGE},
    };
    for (auto& c : cases) {
        int before = stamp_driver::calls;
        netif_request r = req_for("tst0");
        r.u.data = &c.cfg;
        EXPECT_EQ(ioctl(NETIOC_SET_HW_STAMPING, &r), c.want) << c.cfg.flags << " " << c.cfg.tx_type << " " << c.cfg.rx_filter;
        // Only an accepted configuration may reach the driver, and then exactly once; the
        // difference is taken because calls adds up over the rows.
        EXPECT_EQ(stamp_driver::calls - before, c.want ? 0 : 1);
    }
    netif_hwstamp_config cfg{};
    netif_request r = req_for("tst0");
    r.u.data = &cfg;
    {
        // The request itself stays readable and only the configuration it points to faults. The
        // inner braces limit the fault to this one call.
        host::fault_window f(&cfg, sizeof(cfg));
        EXPECT_EQ(ioctl(NETIOC_SET_HW_STAMPING, &r), -EFAULT);
    }
    // Driver-private commands reach the driver with their number unchanged.
    EXPECT_EQ(ioctl(NETIOC_DRIVER_PRIVATE + 3, &r), 0);
    EXPECT_EQ(stamp_driver::last_cmd, int(NETIOC_DRIVER_PRIVATE + 3));
    drop(dev);
}

// A list-format slot: one 32-byte entry per device, written only while it fits.
struct list_family {
    static inline int calls = 0;
    static inline bool fault = false;
    static int fn(net_device* dev, char __user* buf, int len, int size)
    {
        calls++;
        if (fault)
            return -EFAULT;
        // Without a buffer the slot reports the room it needs, which is how the caller learns the
        // total size.
        if (!buf)
            return size;
        // Returning 0 means that nothing was written. With 74 bytes, the first two devices leave
        // 42 and then 10, and 10 is less than 32, so the third gets no entry.
        if (len < size)
            return 0;
        netif_request e{};
        strncpy(e.name, dev->name, sizeof(e.name));
        // The copy takes sizeof(e) whatever size says, so the two have to agree, as they do for
        // the 32 passed by the test.
        memcpy(buf, &e, sizeof(e));
        return size;
    }
};

TEST_F(EthtoolTest, InterfaceListSizesEntriesAndStopsWhereTheBufferEnds)
{
    // Family numbers run from zero, so the count itself is the first one out of range.
    EXPECT_EQ(register_gifconf(NETIF_LIST_FAMILIES, list_family::fn), -EINVAL);
    ASSERT_EQ(register_gifconf(44, list_family::fn), 0);
    list_family::calls = 0;
    list_family::fault = false;
    // lo, sim0 and sim1.
    netif_list ifc{0, nullptr};
    rtnl_lock();
    EXPECT_EQ(dev_list_interfaces(&init_net, &ifc, 32), 0);
    EXPECT_EQ(ifc.len, 3 * 32) << "no buffer: the size needed";

    netif_request out[3];
    // The filler makes any write beyond the second entry visible in out[2].
    memset(out, 0x55, sizeof(out));
    ifc = {2 * 32 + 10, out};
    EXPECT_EQ(dev_list_interfaces(&init_net, &ifc, 32), 0);
    EXPECT_EQ(ifc.len, 2 * 32) << "a short buffer takes the entries that fit";
    EXPECT_STREQ(out[0].name, "lo");
    EXPECT_STREQ(out[1].name, sim_a->name);
    EXPECT_EQ(out[2].name[0], 0x55) << "nothing past the buffer's end";

    // An error from a family's function must end the listing and reach the caller, not be added to
    // the length.
    list_family::fault = true;
    EXPECT_EQ(dev_list_interfaces(&init_net, &ifc, 32), -EFAULT);
    rtnl_unlock();
    // The table of families outlives the test, so the slot is emptied again for the others.
    ASSERT_EQ(register_gifconf(44, nullptr), 0);
}

TEST_F(EthtoolTest, AMissingDeviceIsAskedForFromTheModuleLoaderByWhoMay)
{
    net_device* dev = tdev();
    netif_request r = req_for("tst0");
    int before = host::module_requests;
    ASSERT_EQ(ioctl(NETIOC_GET_MTU, &r), 0);
    EXPECT_EQ(host::module_requests, before) << "a device that exists is not asked for";
    {
        unprivileged u;
        // The name is missing this time, so the right to load modules is all that decides whether
        // a request goes out.
        r = req_for("nosuch0");
        EXPECT_EQ(ioctl(NETIOC_GET_MTU, &r), -ENODEV);
        EXPECT_EQ(host::module_requests, before) << "no right, no request";
        // The administration right alone asks for the device's alias, not the bare name.
        cap_raise(u.creds.cap_effective, CAP_NET_ADMIN);
        // The lookup still fails, because the request brought no such device into being; what
        // changes is the count of requests, by exactly one.
        EXPECT_EQ(ioctl(NETIOC_GET_MTU, &r), -ENODEV);
        EXPECT_EQ(host::module_requests, before + 1);
        EXPECT_STREQ(host::last_module_request, "netdev-nosuch0");
    }
    drop(dev);
}

}  // namespace

}  // namespace varnu::ethtooltest
