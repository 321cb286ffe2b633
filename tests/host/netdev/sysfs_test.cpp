// /sys/class/net: the directory of every registered device with its attribute files, the
// statistics directory and the transmit-queue objects; reads and writes through the files;
// the directory following renames and namespace moves, and going with the device.
#include "netdev_fixture.h"

#include <host_cred.h>

#include <uapi/varnu/clone.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/ethtool.h>
#include <varnu/signal.h>

namespace varnu::netdevtest {
namespace {

// Looks files up by path and reads or writes them through the sysfs calls, without a mounted file
// system. Each access does a fresh lookup, so a test sees the tree as it is at that moment.
class SysfsTest : public NetdevTest {
protected:
    static kernfs_node* node(const std::string& path) { return sysfs_lookup(nullptr, path.c_str()); }
    // Returns the file's text, "missing" or "error" with the number, so one string comparison
    // covers all three outcomes. An empty file gives an empty string and not an error.
    static std::string read(const std::string& path)
    {
        kernfs_node* kn = node(path);
        if (!kn)
            return "missing";
        // The buffer is shared by all calls; the text is copied into the returned string before
        // the next read can overwrite it.
        alignas(4096) static char buf[PAGE_SIZE_SYSFS];  // sysfs_emit writes page buffers
        ssize_t n = sysfs_read(kn, buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    static ssize_t write(const std::string& path, const char* text)
    {
        kernfs_node* kn = node(path);
        // The terminating zero is not passed on. A successful write returns the number of bytes,
        // newline included, so "9000\n" gives 5.
        return kn ? sysfs_write(kn, text, strlen(text)) : -ENOENT;
    }
};

TEST_F(SysfsTest, RegisteredDeviceHasItsDirectoryUntilItGoes)
{
    net_device* dev = registered("eth%d");
    // The device appears at two paths, the class entry and its own directory, and both have to go
    // when it is dropped.
    EXPECT_NE(node("class/net/eth0"), nullptr);
    EXPECT_NE(node("devices/virtual/net/eth0"), nullptr);
    drop(dev);
    EXPECT_EQ(node("class/net/eth0"), nullptr);
    EXPECT_EQ(node("devices/virtual/net/eth0"), nullptr);
}

// A message about a network device names it by its interface index.
TEST_F(SysfsTest, DeviceMessagesNameTheInterfaceIndex)
{
    net_device* dev = registered("eth%d");
    dev_info(&dev->device, "up\n");
    std::vector<host::log_ring_record> ring = host::log_ring_records();
    ASSERT_FALSE(ring.empty());
    // The record holds two entries separated by a zero byte. That byte is added as a string of
    // length one, since a zero inside a literal would end the conversion there.
    const std::string want = "SUBSYSTEM=net" + std::string(1, '\0') + "DEVICE=n" + std::to_string(dev->ifindex);
    // The last record is compared, so nothing else may be logged between dev_info and the copy of
    // the ring.
    EXPECT_EQ(ring.back().dict, want);
    drop(dev);
}

TEST_F(SysfsTest, AttributeFilesOfADevice)
{
    net_device* dev = registered("eth%d");
    const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // Written straight into the device, so the address file has to show the current bytes.
    memcpy(dev->dev_addr, mac, 6);
    const std::string d = "devices/virtual/net/eth0/";  // what class/net/eth0 links to
    // These values are for a device that is registered but not yet opened; carrier and speed are
    // read again below once it is up.
    const struct {
        const char* file;
        std::string want;
    } reads[] = {
        {"type", "1\n"},
        {"ifindex", std::to_string(dev->ifindex) + "\n"},
        {"iflink", std::to_string(dev->ifindex) + "\n"},
        {"addr_len", "6\n"},
        {"address", "02:11:22:33:44:55\n"},
        {"broadcast", "ff:ff:ff:ff:ff:ff\n"},
        {"mtu", "1500\n"},
        {"flags", "0x1002\n"},
        {"tx_queue_len", "1000\n"},
        {"netdev_group", "0\n"},
        {"dev_id", "0x0\n"},
        {"name_assign_type", "3\n"},
        {"operstate", "down\n"},
        {"carrier", "error -22"},
        {"speed", "error -22"},
        {"dormant", "error -22"},
        {"ifalias", ""},
        {"carrier_changes", "0\n"},
        {"phys_port_id", "error -95"},
        {"threaded", "0\n"},
        {"statistics/rx_packets", "0\n"},
        {"statistics/rx_nohandler", "0\n"},
        {"queues/tx-0/tx_timeout", "0\n"},
        {"queues/tx-0/traffic_class", "error -2"},
        {"queues/tx-0/byte_queue_limits/inflight", "0\n"},
    };
    for (const auto& r : reads)
        EXPECT_EQ(read(d + r.file), r.want) << r.file;

    EXPECT_EQ(write(d + "mtu", "9000\n"), 5);
    EXPECT_EQ(dev->mtu, 9000u);
    EXPECT_EQ(write(d + "mtu", "20"), -EINVAL) << "below the device's minimum";
    // Digits followed by other characters are refused as a whole; the leading 12 is not taken.
    EXPECT_EQ(write(d + "mtu", "12ab"), -EINVAL);
    EXPECT_EQ(write(d + "ifalias", "abc\n"), 4);
    EXPECT_EQ(read(d + "ifalias"), "abc\n");
    EXPECT_EQ(write(d + "carrier", "1"), -EOPNOTSUPP) << "the driver cannot change its carrier";
    EXPECT_EQ(write(d + "threaded", "1"), -EOPNOTSUPP) << "no NAPI contexts";
    EXPECT_EQ(write(d + "queues/tx-0/byte_queue_limits/limit_max", "max\n"), 4);
    EXPECT_EQ(read(d + "queues/tx-0/byte_queue_limits/limit_max"), "1879048192\n");
    // One above the value that "max" stands for, which makes that value the upper limit for
    // numbers too.
    EXPECT_EQ(write(d + "queues/tx-0/byte_queue_limits/limit_max", "1879048193"), -EINVAL);

    // Up through "flags": the device opens, and its state reads as such.
    EXPECT_EQ(write(d + "flags", "0x1003"), 6);
    // 0x1003 differs from the 0x1002 read earlier only in its lowest bit, so this write changes
    // nothing but the up state.
    EXPECT_TRUE(dev->flags & IFACE_UP);
    EXPECT_EQ(drv.opens, 1);
    EXPECT_EQ(read(d + "carrier"), "1\n");
    EXPECT_EQ(read(d + "speed"), "error -22") << "the driver reports no link settings";
    // A driver that reports them: speed and duplex of the running device.
    static const ethtool_device_ops link_ops = [] {
        // Every other operation stays null; only the link query is provided.
        ethtool_device_ops o{};
        o.query_link_settings = [](net_device*, ethtool_link_settings_record* ls) {
            ls->base.speed = 1000;
            ls->base.duplex = 1;
            return 0;
        };
        return o;
    }();
    // The device keeps a pointer to the table, which is static and so outlives it.
    dev->ethtool_ops = &link_ops;
    EXPECT_EQ(read(d + "speed"), "1000\n");
    EXPECT_EQ(read(d + "duplex"), "full\n");
    // The test itself holds RTNL, so a read that waited for the lock would never return. The file
    // has to give up and report a restart instead.
    rtnl_lock();
    EXPECT_EQ(read(d + "speed"), "error " + std::to_string(-ERESTARTNOINTR)) << "RTNL busy: the read starts again";
    rtnl_unlock();
    // The restart leaves a signal pending. It is cleared here so that the signal_pending check
    // after the next write cannot pass on a leftover.
    clear_tsk_sigpending(current);

    // RTNL held elsewhere: the write asks for the system call to start again.
    rtnl_lock();
    EXPECT_EQ(write(d + "mtu", "1400"), -ERESTARTNOINTR);
    EXPECT_TRUE(signal_pending(current));
    rtnl_unlock();
    clear_tsk_sigpending(current);
    // The refused write must not have changed anything: the value is still the 9000 written
    // earlier.
    EXPECT_EQ(dev->mtu, 9000u);

    {
        host::cred_scope as;
        as.unprivileged();
        // 1400 was turned away above only because of the lock. With RTNL free, the credentials are
        // what refuses it here.
        EXPECT_EQ(write(d + "mtu", "1400"), -EPERM);
        EXPECT_EQ(write(d + "ifalias", "x"), -EPERM);
    }
    rtnl_lock();
    dev_close(dev);
    // Released before the reads, because a speed read while RTNL is held would ask for a restart.
    rtnl_unlock();
    EXPECT_EQ(read(d + "operstate"), "down\n");
    // The driver's link operations are still set, so the error comes from the device being down
    // and not from a missing query.
    EXPECT_EQ(read(d + "speed"), "error -22") << "a device that is down";
    drop(dev);
}

TEST_F(SysfsTest, LoopbackFiles)
{
    // The loopback device is there without any registration by the test.
    EXPECT_EQ(read("devices/virtual/net/lo/mtu"), "65536\n");
    EXPECT_EQ(read("devices/virtual/net/lo/type"), "772\n");
    EXPECT_EQ(read("devices/virtual/net/lo/ifindex"), "1\n");
}

TEST_F(SysfsTest, DirectoryFollowsRenamesAndNamespaceMoves)
{
    net_device* dev = registered("eth%d");
    rtnl_lock();
    // Renaming is done with RTNL held. Afterwards the old name must be gone, not merely joined by
    // the new one.
    EXPECT_EQ(dev_rename(dev, "wan0"), 0);
    rtnl_unlock();
    EXPECT_EQ(node("class/net/eth0"), nullptr);
    ASSERT_NE(node("class/net/wan0"), nullptr);
    // The interface index is unchanged, which shows that the new directory belongs to the same
    // device.
    EXPECT_EQ(read("devices/virtual/net/wan0/ifindex"), std::to_string(dev->ifindex) + "\n");

    net_namespace* other = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(other));
    // Checked before the move, so that the comparison after it shows a real change of namespace.
    EXPECT_EQ(node("class/net/wan0")->ns, &init_net);
    rtnl_lock();
    EXPECT_EQ(dev_change_net_namespace(dev, other, nullptr), 0);
    rtnl_unlock();
    // The node is looked up again after the move; a pointer from before it might no longer be the
    // current entry.
    ASSERT_NE(node("class/net/wan0"), nullptr);
    EXPECT_EQ(node("class/net/wan0")->ns, other) << "the class link is the new namespace's";
    EXPECT_EQ(node("devices/virtual/net/wan0")->ns, other);

    // The namespace's end brings the device home under its own name.
    put_net(other);
    // Runs the namespace's teardown here and now. Without it, the checks below could still find
    // the device in the other namespace.
    net_cleanup_batch();
    ASSERT_NE(node("class/net/wan0"), nullptr);
    EXPECT_EQ(node("class/net/wan0")->ns, &init_net);
    drop(dev);
    EXPECT_EQ(node("class/net/wan0"), nullptr);
}

}  // namespace
}  // namespace varnu::netdevtest
