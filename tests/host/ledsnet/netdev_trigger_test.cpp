// The "netdev" LED trigger against the network device core: a watched name that appears
// later, the link shown from carrier events, blinks for traffic seen at each poll, the
// reference on the watched device given back, and the refusals of its files.
#include "../netdev/netdev_fixture.h"

#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/leds.h>
#include <varnu/sysfs.h>

#include <host_sysfs.h>

using namespace varnu;
using namespace varnu::netdevtest;

namespace {

struct NetdevTriggerTest : NetdevTest {
    device parent{};
    led_classdev led{};

    // The class and the triggers live for the run, outside every case's leak count.
    static void SetUpTestSuite()
    {
        NetdevTest::SetUpTestSuite();
        ASSERT_EQ(leds_host_setup(), 0);
        ledtrig_host_setup();
    }
    void SetUp() override
    {
        NetdevTest::SetUp();
        parent.init_name = "netled-chip";
        parent.release = [](device*) {};
        ASSERT_EQ(device_register(&parent), 0);
        led.name = "lan";
        led.brightness_set = [](led_classdev*, u32) {};
        ASSERT_EQ(led_classdev_register(&parent, &led), 0);
        ASSERT_EQ(put("trigger", "netdev"), 6);
    }
    void TearDown() override
    {
        led_classdev_unregister(&led);
        device_unregister(&parent);
        NetdevTest::TearDown();
    }
    kernfs_node* at(const char* name) { return sysfs_lookup(led.dev->kobj.sd, name); }
    std::string file(const char* name)
    {
        alignas(PAGE_SIZE_SYSFS) static char buf[PAGE_SIZE_SYSFS];
        varnu::ssize_t n = sysfs_read(at(name), buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    varnu::ssize_t put(const char* name, const std::string& text)
    {
        return sysfs_write(at(name), text.c_str(), text.size());
    }
    static void carrier(net_device* dev, bool on)
    {
        if (on)
            clear_bit(DEV_STATE_NOCARRIER, &dev->state);
        else
            set_bit(DEV_STATE_NOCARRIER, &dev->state);
        rtnl_lock();
        (void)call_netdevice_notifiers(NETDEV_CHANGE, dev);
        rtnl_unlock();
    }
    static void advance(unsigned ticks)
    {
        for (unsigned i = 0; i < ticks; i++) {
            jiffies_64++;
            timer_softirq_host_run();
            workqueue_host_run_pending();
        }
    }
};

TEST_F(NetdevTriggerTest, ANamedDeviceIsWatchedFromItsRegistration)
{
    EXPECT_EQ(put("device_name", "tst0\n"), 5);
    EXPECT_EQ(file("device_name"), "tst0\n");
    EXPECT_EQ(put("link", "1"), 1);
    EXPECT_EQ(led.brightness, 0u);  // nothing of that name yet

    net_device* dev = registered("tst0");
    carrier(dev, true);
    EXPECT_EQ(led.brightness, 255u);
    carrier(dev, false);
    EXPECT_EQ(led.brightness, 0u);
    carrier(dev, true);
    EXPECT_EQ(led.brightness, 255u);
    // Another device's events change nothing.
    net_device* other = registered("tst1");
    carrier(other, false);
    EXPECT_EQ(led.brightness, 255u);

    // Unregistering gives the reference back (or the unregistration would wait for it).
    drop(dev);
    EXPECT_EQ(led.brightness, 0u);
    drop(other);

    // Named while it exists, the device is taken at once with its carrier.
    net_device* again = registered("tst0");
    EXPECT_EQ(put("device_name", "tst0"), 4);
    EXPECT_EQ(led.brightness, 255u);
    EXPECT_EQ(put("link", "0"), 1);
    EXPECT_EQ(led.brightness, 0u);
    EXPECT_EQ(file("link"), "0\n");
    EXPECT_EQ(put("device_name", ""), 0);
    drop(again);
}

TEST_F(NetdevTriggerTest, ReceivedPacketsBlinkALinkedLedOffAtThePoll)
{
    net_device* dev = registered("tst0");
    ASSERT_EQ(put("device_name", "tst0"), 4);
    ASSERT_EQ(put("link", "1"), 1);
    ASSERT_EQ(put("rx", "1"), 1);
    EXPECT_EQ(file("interval"), "52\n");  // 50 ms, in whole jiffies
    advance(30);  // the first poll only takes the count
    EXPECT_EQ(led.brightness, 255u);

    dev->stats.rx_packets += 3;
    bool went_off = false;
    for (unsigned i = 0; i < 30; i++) {
        advance(1);
        went_off |= led.brightness == 0;
    }
    EXPECT_TRUE(went_off);
    advance(30);
    EXPECT_EQ(led.brightness, 255u);  // one blink per poll that saw packets
    for (unsigned i = 0; i < 60; i++) {
        advance(1);
        ASSERT_EQ(led.brightness, 255u) << "a blink without new packets";
    }
    // Transmitted packets count only with "tx".
    dev->stats.tx_packets += 3;
    for (unsigned i = 0; i < 60; i++) {
        advance(1);
        ASSERT_EQ(led.brightness, 255u) << "a blink for packets that are not watched";
    }
    EXPECT_EQ(put("device_name", ""), 0);
    drop(dev);
}

TEST_F(NetdevTriggerTest, RefusedAndIgnoredValues)
{
    EXPECT_EQ(put("device_name", std::string(16, 'n')), -EINVAL);
    EXPECT_EQ(put("device_name", std::string(15, 'n')), 15);
    EXPECT_EQ(put("rx", "x"), -EINVAL);
    for (const char* ignored : {"4", "20000"}) {
        EXPECT_EQ(put("interval", ignored), varnu::ssize_t(std::string(ignored).size()));
        EXPECT_EQ(file("interval"), "52\n");
    }
    EXPECT_EQ(put("interval", "100"), 3);
    EXPECT_EQ(file("interval"), "100\n");
    EXPECT_EQ(put("interval", "nope"), -EINVAL);
}

}  // namespace
