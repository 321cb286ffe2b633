// Devlink device information and flash update: the information message as the driver fills
// it, its dump over instances, the flash command and its progress notices, and the two
// device-settings bridges (running versions into a bounded buffer, flashing through a port).
#include "devlink_fixture.h"

#include <varnu/etherdevice.h>
#include <varnu/ethtool.h>
#include <varnu/netdevice.h>

namespace varnu::nltest {
namespace {

// Tests the device information and flash operations through a simulated driver whose callbacks are
// static functions that find the fixture through the devlink instance. The tests install these
// callbacks in ops themselves, usually after checking the answer without them. get_info puts a
// fixed set of values and update_flash records its arguments and sends progress notices, so the
// expected messages are known in advance. BridgeTest, further down, reuses both callbacks but
// reaches them from a network device through its devlink port.
struct InfoTest : DevlinkTest {
    int info_result = 0;
    int flashes = 0;
    std::string flashed_file, flashed_component;
    bool component_given = false;

    // The downcast holds because the instances in these tests keep a pointer to the running
    // fixture in their private area. An instance that a test allocates itself must store that
    // pointer before its callbacks can run.
    static InfoTest* self(devlink* d) { return static_cast<InfoTest*>(of(d)); }
    static int get_info(devlink* d, devlink_info_req* req, nl_ext_ack*)
    {
        // A set error is returned before anything is put, to show how the driver's failure reaches
        // the user.
        if (self(d)->info_result)
            return self(d)->info_result;
        int err = devlink_info_driver_name_put(req, "simdrv");
        if (!err)
            err = devlink_info_serial_number_put(req, "SN42");
        if (!err)
            err = devlink_info_version_fixed_put(req, "board.rev", "A1");
        if (!err)
            err = devlink_info_version_running_put(req, "fw", "1.0");
        if (!err)
            err = devlink_info_version_stored_put(req, "fw", "1.1");
        if (!err)
            err = devlink_info_version_running_put(req, "fw.psid", "2.0");
        return err;
    }
    static int update_flash(devlink* d, const char* file, const char* component, nl_ext_ack*)
    {
        InfoTest* t = self(d);
        t->flashes++;
        t->flashed_file = file;
        // Whether a component was passed is recorded apart from its text, since a null pointer
        // can't be stored in a string and would otherwise look like an empty name.
        t->component_given = component != nullptr;
        t->flashed_component = component ? component : "";
        devlink_flash_update_begin_notify(d);
        devlink_flash_update_status_notify(d, "Erasing", component, 5, 10);
        devlink_flash_update_status_notify(d, nullptr, nullptr, 10, 10);
        devlink_flash_update_end_notify(d);
        return 0;
    }
};

TEST_F(InfoTest, InformationMessageHoldsWhatTheDriverPut)
{
    EXPECT_EQ(status(DL_CMD_INFO_GET), -EOPNOTSUPP);
    ops.get_info = get_info;
    auto r = replies(ask(DL_CMD_INFO_GET));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd, DL_CMD_INFO_GET);
    // The attributes follow the order of the driver's puts. The running type appears twice, for
    // "fw" and "fw.psid", and "fw" also appears as a stored version: versions are neither merged
    // by name nor grouped by kind.
    EXPECT_EQ(r[0].types(), (std::vector<int>{DL_ATTR_BUS_NAME, DL_ATTR_DEV_NAME, DL_ATTR_INFO_DRIVER_NAME,
                                              DL_ATTR_INFO_SERIAL, DL_ATTR_INFO_VERSION_FIXED,
                                              DL_ATTR_INFO_VERSION_RUNNING, DL_ATTR_INFO_VERSION_STORED,
                                              DL_ATTR_INFO_VERSION_RUNNING}));
    EXPECT_EQ(r[0].find(DL_ATTR_INFO_SERIAL)->str(), "SN42");
    auto fixed = r[0].find(DL_ATTR_INFO_VERSION_FIXED)->kids();
    EXPECT_EQ(find_in(fixed, DL_ATTR_INFO_VERSION_NAME)->str(), "board.rev");
    EXPECT_EQ(find_in(fixed, DL_ATTR_INFO_VERSION_VALUE)->str(), "A1");
    info_result = -EIO;
    EXPECT_EQ(status(DL_CMD_INFO_GET), -EIO);
}

TEST_F(InfoTest, ADumpPassesOverInstancesThatHaveNoInformation)
{
    // The fixture's own instance now has the operation but reports that it is unsupported. That
    // must not end the dump, or the second instance would be missing from it.
    ops.get_info = [](devlink*, devlink_info_req*, nl_ext_ack*) { return -EOPNOTSUPP; };
    devlink_driver_ops other_ops = {};
    other_ops.get_info = get_info;
    device other_dev = {};
    other_dev.bus = &bus;
    other_dev.init_name = "dl1";
    devlink* other = devlink_alloc(&other_ops, sizeof(DevlinkTest*));
    ASSERT_NE(other, nullptr);
    *static_cast<DevlinkTest**>(devlink_priv(other)) = this;
    ASSERT_EQ(devlink_register(other, &other_dev), 0);
    auto r = replies(dump(DL_CMD_INFO_GET));
    // Torn down before the assertions, because a failed one returns at once and would leave a
    // registered instance pointing to the operations and device on this stack frame.
    devlink_unregister(other);
    devlink_free(other);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].find(DL_ATTR_DEV_NAME)->str(), "dl1");
    EXPECT_TRUE(r[0].flags & NLM_F_MULTI);
}

TEST_F(InfoTest, FlashUpdateAndItsProgressNotices)
{
    EXPECT_EQ(status(DL_CMD_FLASH_UPDATE, str_attr(DL_ATTR_FLASH_FILE_NAME, "fw.bin")), -EOPNOTSUPP);
    ops.update_flash = update_flash;
    EXPECT_EQ(status(DL_CMD_FLASH_UPDATE), -EINVAL) << "no file name";
    // The request without a file name was refused before the driver was called.
    EXPECT_EQ(flashes, 0);
    // Throws away notices queued so far, so that the count below covers just the two flashes that
    // follow.
    notes();
    EXPECT_EQ(status(DL_CMD_FLASH_UPDATE, str_attr(DL_ATTR_FLASH_FILE_NAME, "fw.bin")), 0);
    EXPECT_EQ(flashed_file, "fw.bin");
    EXPECT_FALSE(component_given);
    EXPECT_EQ(status(DL_CMD_FLASH_UPDATE, cat({str_attr(DL_ATTR_FLASH_FILE_NAME, "fw.bin"),
                                               str_attr(DL_ATTR_FLASH_COMPONENT, "boot")})),
              0);
    EXPECT_EQ(flashed_component, "boot");
    auto n = notes();
    // Four notices per flash: begin, two of status, end. Indexes 0 to 3 belong to the flash
    // without a component, 4 to 7 to the one with "boot".
    ASSERT_EQ(n.size(), 8u);
    std::vector<int> cmds;
    for (auto& d : n)
        cmds.push_back(d.cmd);
    EXPECT_EQ(cmds, (std::vector<int>{DL_CMD_FLASH_BEGIN, DL_CMD_FLASH_STATUS, DL_CMD_FLASH_STATUS, DL_CMD_FLASH_END,
                                      DL_CMD_FLASH_BEGIN, DL_CMD_FLASH_STATUS, DL_CMD_FLASH_STATUS, DL_CMD_FLASH_END}));
    EXPECT_EQ(n[0].types(), (std::vector<int>{DL_ATTR_BUS_NAME, DL_ATTR_DEV_NAME}));
    EXPECT_EQ(n[3].types(), (std::vector<int>{DL_ATTR_BUS_NAME, DL_ATTR_DEV_NAME}));
    EXPECT_EQ(n[5].find(DL_ATTR_FLASH_STATUS_MSG)->str(), "Erasing");
    EXPECT_EQ(n[5].find(DL_ATTR_FLASH_COMPONENT)->str(), "boot");
    EXPECT_EQ(n[5].find(DL_ATTR_FLASH_DONE)->u64v(), 5u);
    // Without message and component: the handle, done and total only.
    std::vector<int> bare;
    // The done and total values are 8 bytes wide and may have pads before them, depending on
    // alignment, so pads are left out of the comparison.
    for (int t : n[6].types())
        if (t != DL_ATTR_PAD)
            bare.push_back(t);
    EXPECT_EQ(bare, (std::vector<int>{DL_ATTR_BUS_NAME, DL_ATTR_DEV_NAME, DL_ATTR_FLASH_DONE, DL_ATTR_FLASH_TOTAL}));
    EXPECT_EQ(n[6].find(DL_ATTR_FLASH_TOTAL)->u64v(), 10u);
}

// A device whose devlink port belongs to the case's instance (or none).
struct BridgeTest : InfoTest {
    devlink_port port = {};
    // Cleared by a test to make the device look as if it had no devlink port.
    bool has_port = true;
    net_device* nd = nullptr;
    netdev_driver_ops nd_ops = {};
    // The port operation receives just the network device, so it finds the running case through
    // this pointer. It is set before the operation is installed and cleared in TearDown.
    static inline BridgeTest* current_case = nullptr;

    void SetUp() override
    {
        InfoTest::SetUp();
        current_case = this;
        ASSERT_EQ(devlink_port_register(dl, &port, 1), 0);
        nd_ops.get_devlink_port = [](net_device*) -> void* {
            return current_case->has_port ? &current_case->port : nullptr;
        };
        nd = alloc_etherdev(0);
        ASSERT_NE(nd, nullptr);
        nd->ops = &nd_ops;
    }
    void TearDown() override
    {
        // Null if SetUp stopped before the allocation. The device goes first because its operation
        // hands out the port, and the port is unregistered before the base class tears down the
        // instance it belongs to.
        if (nd)
            free_netdev(nd);
        devlink_port_unregister(&port);
        current_case = nullptr;
        InfoTest::TearDown();
    }
    std::string fw_version(size_t len)
    {
        // One byte more than the length passed on, filled with a marker to reveal a write past the
        // end. The first byte is zeroed so that a call that writes nothing reads as an empty
        // string.
        std::vector<char> buf(len + 1, '#');
        buf[0] = 0;
        // The bridge is called with the rtnl lock held, as device-settings code would call it.
        rtnl_lock();
        devlink_ethtool_fw_version(nd, buf.data(), len);
        rtnl_unlock();
        EXPECT_EQ(buf[len], '#') << "nothing written past the buffer";
        return std::string(buf.data(), strnlen(buf.data(), len));
    }
    int flash(const char* file)
    {
        rtnl_lock();
        int err = devlink_ethtool_flash_update(nd, file);
        rtnl_unlock();
        return err;
    }
};

TEST_F(BridgeTest, RunningVersionsFillTheBufferWithinItsLength)
{
    EXPECT_EQ(fw_version(32), "") << "no information operation";
    ops.get_info = get_info;
    // Only the running versions appear, each followed by a space. The fixed "A1" and the stored
    // "1.1" are left out.
    EXPECT_EQ(fw_version(32), "1.0 2.0 ");
    // Six bytes hold five characters and the NUL, so the text is cut in the middle of the second
    // version.
    EXPECT_EQ(fw_version(6), "1.0 2") << "cut, and terminated";
    has_port = false;
    EXPECT_EQ(fw_version(32), "");
}

TEST_F(BridgeTest, FlashGoesToTheDriverWithoutAComponent)
{
    EXPECT_EQ(flash("a.bin"), -EOPNOTSUPP);
    ops.update_flash = update_flash;
    EXPECT_EQ(flash("a.bin"), 0);
    EXPECT_EQ(flashed_file, "a.bin");
    EXPECT_FALSE(component_given);
    // The driver can still flash, but without a port there is no way from the device to it. The
    // count of one below confirms that the driver was not called again.
    has_port = false;
    EXPECT_EQ(flash("a.bin"), -EOPNOTSUPP);
    EXPECT_EQ(flashes, 1);
}

}  // namespace
}  // namespace varnu::nltest
