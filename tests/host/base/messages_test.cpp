// Device messages: the "driver device: " prefix, the level each entry point logs at, the
// dictionary naming the device, and probe-failure reports.
#include "fixture.h"

#include <varnu/errno.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// Returns the last record by value. If nothing was logged the result is an empty record, so the
// comparisons in a test fail instead of reading past an empty vector.
host::log_ring_record newest_record()
{
    std::vector<host::log_ring_record> all = host::log_ring_records();
    return all.empty() ? host::log_ring_record{} : all.back();
}

// Joins the entries with a NUL between them and none after the last. Two entries of three
// characters give a string of seven; an empty list gives an empty string, which stands for a
// message without a dictionary.
std::string dict(std::initializer_list<const char*> entries)
{
    std::string d;
    for (const char* e : entries) {
        if (!d.empty())
            d.push_back('\0');
        d += e;
    }
    return d;
}

struct MessagesTest : DeviceModelTest {
    void TearDown() override
    {
        // The hook is global and one test points it at its own function. Clearing it here also
        // covers a test that stops early at a failed assertion.
        dev_printk_net_ifindex = nullptr;
        DeviceModelTest::TearDown();
    }
};

TEST_F(MessagesTest, PrefixAndDictionaryNameTheDevice)
{
    bus_type bus{};
    bus.name = "platform";
    driver drv{};
    drv.name = "serial8250";
    device_class tty{}, block{}, net{};
    tty.name = "tty";
    block.name = "block";
    net.name = "net";
    // Stands in for the network core: whatever device is passed, the index is 7, which appears as
    // "n7" in the dictionary.
    dev_printk_net_ifindex = [](const device*) { return 7; };

    // None of these devices is registered. Their names come from init_name, so messages have to
    // work for a device that has not been added yet.
    device bound{}, ttydev{}, disk{}, eth{}, lonely{}, busonly{};
    bound.init_name = "serial0";
    bound.bus = &bus;
    // The driver's name takes the first place in the text, while the dictionary still names the
    // bus as the subsystem.
    bound.driver = &drv;
    ttydev.init_name = "ttyS0";
    ttydev.class_ = &tty;
    // A device number makes the dictionary use "c" with major and minor, here c4:64. The disk
    // below has one too, but its class is "block", so it gets "b8:0".
    ttydev.devt = MKDEV(4, 64);
    disk.init_name = "sda";
    disk.class_ = &block;
    disk.devt = MKDEV(8, 0);
    eth.init_name = "eth0";
    eth.class_ = &net;
    lonely.init_name = "lonely";
    busonly.init_name = "ff700000.uart";
    busonly.bus = &bus;
    busonly.class_ = &tty;  // the class names the subsystem before the bus

    // Text and dictionary choose their names differently. "busonly" shows it: the text starts with
    // the bus, the dictionary with the class. A device with no driver, bus or class leaves the
    // first name empty, hence the leading space.
    struct {
        const device* dev;
        const char* want_text;
        std::string want_dict;
    } cases[] = {
        {&bound, "serial8250 serial0: hello 1", dict({"SUBSYSTEM=platform", "DEVICE=+platform:serial0"})},
        {&ttydev, "tty ttyS0: hello 1", dict({"SUBSYSTEM=tty", "DEVICE=c4:64"})},
        {&disk, "block sda: hello 1", dict({"SUBSYSTEM=block", "DEVICE=b8:0"})},
        {&eth, "net eth0: hello 1", dict({"SUBSYSTEM=net", "DEVICE=n7"})},
        {&busonly, "platform ff700000.uart: hello 1", dict({"SUBSYSTEM=tty", "DEVICE=+tty:ff700000.uart"})},
        {&lonely, " lonely: hello 1", ""},
        {nullptr, "(NULL device *): hello 1", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.want_text);
        dev_err(c.dev, "hello %d\n", 1);
        // The record is read right after the message, so it is the one just logged. Its text has
        // lost the trailing newline of the format.
        host::log_ring_record r = newest_record();
        EXPECT_EQ(r.text, c.want_text);
        EXPECT_EQ(r.level, LOGLEVEL_ERR);
        EXPECT_EQ(r.dict, c.want_dict);
    }

    // Without the network core's reader a "net" device is named like any other.
    dev_printk_net_ifindex = nullptr;
    dev_info(&eth, "up\n");
    EXPECT_EQ(newest_record().dict, dict({"SUBSYSTEM=net", "DEVICE=+net:eth0"}));
}

TEST_F(MessagesTest, EachEntryPointLogsAtItsLevel)
{
    bus_type bus{};
    bus.name = "lvl";
    device d{};
    d.init_name = "d0";
    d.bus = &bus;
    struct {
        // The entry points share one signature, so a single loop can call them all through this
        // pointer.
        void (*fn)(const device*, const char*, ...);
        int level;
    } cases[] = {
        {_dev_emerg, 0}, {_dev_alert, 1}, {_dev_crit, 2}, {_dev_err, 3},
        {_dev_warn, 4},  {_dev_notice, 5}, {_dev_info, 6},
    };
    for (auto& c : cases) {
        c.fn(&d, "at %d\n", c.level);
        host::log_ring_record r = newest_record();
        EXPECT_EQ(r.text, "lvl d0: at " + std::to_string(c.level));
        EXPECT_EQ(r.level, c.level);
    }
    // Here the level is taken from the prefix string and not from the function's name.
    // KERN_DEFAULT names no fixed level, so the configured default is expected for it.
    dev_printk(KERN_DEBUG, &d, "debug\n");
    EXPECT_EQ(newest_record().level, LOGLEVEL_DEBUG);
    dev_printk(KERN_DEFAULT, &d, "plain\n");
    EXPECT_EQ(newest_record().level, default_message_loglevel);

    EXPECT_GT(dev_printk_emit(LOGLEVEL_NOTICE, &d, "pre-formatted %s\n", "text"), 0);
    host::log_ring_record r = newest_record();
    EXPECT_EQ(r.text, "pre-formatted text") << "no prefix: the caller formatted it";
    EXPECT_EQ(r.level, LOGLEVEL_NOTICE);
    // Leaving out the prefix does not leave out the dictionary; the device is still named there.
    EXPECT_EQ(r.dict, dict({"SUBSYSTEM=lvl", "DEVICE=+lvl:d0"}));
}

TEST_F(MessagesTest, NamesTooLongForTheDictionaryWarnAndLogWithoutIt)
{
    // The class keeps only the pointer to its name, so this string and the device name below must
    // outlive the messages.
    std::string long_class(120, 'k');
    device_class cls{};
    cls.name = long_class.c_str();
    std::string long_name(120, 'n');
    device d{};
    d.init_name = long_name.c_str();
    // With a two-letter class name the subsystem entry is short, so for the second device it is
    // the entry with the device's name that does not fit.
    device_class short_cls{};
    short_cls.name = "ok";
    device e{};
    e.init_name = long_name.c_str();
    e.class_ = &short_cls;
    d.class_ = &cls;

    for (const device* dev : {&d, &e}) {
        // Cleared in each round, so that the warning found below was caused by this device and not
        // by the one before.
        test_log.clear();
        dev_warn(dev, "still logged\n");
        host::log_ring_record r = newest_record();
        // The newest record is the message itself, because the warning about the long name is
        // logged before it.
        EXPECT_EQ(r.text, std::string(dev_driver_string(dev)) + " " + long_name + ": still logged");
        EXPECT_EQ(r.dict, "");
        EXPECT_TRUE(logged(std::string(dev_driver_string(dev)) + " " + long_name +
                           ": device/subsystem name too long"));
    }
}

TEST_F(MessagesTest, ProbeErrorsReturnTheirCodeAndQuietDeferrals)
{
    bus_type bus{};
    bus.name = "pbus";
    device d{};
    d.init_name = "p0";
    d.bus = &bus;
    // The error code comes back unchanged, so a probe can log and return in one statement. EIO is
    // 5, hence "error -5" in the text.
    EXPECT_EQ(dev_err_probe(&d, -EIO, "no clock %s\n", "ref"), -EIO);
    host::log_ring_record r = newest_record();
    EXPECT_EQ(r.text, "pbus p0: error -5: no clock ref");
    EXPECT_EQ(r.level, LOGLEVEL_ERR);
    EXPECT_EQ(dev_err_probe(&d, -EPROBE_DEFER, "waiting for %s\n", "supply"), -EPROBE_DEFER);
    r = newest_record();
    EXPECT_EQ(r.text, "pbus p0: error -517: waiting for supply");
    // A deferral is expected to be retried, so it goes out at debug level while keeping the same
    // text form as a real error.
    EXPECT_EQ(r.level, LOGLEVEL_DEBUG);
}

}  // namespace
