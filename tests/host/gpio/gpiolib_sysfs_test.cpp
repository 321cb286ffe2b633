// /sys/class/gpio over model chips: export and unexport by number, the chip directories, the
// line attributes' words and numbers, what a driver's own export keeps from user space, and
// chip removal giving back what user space exported.
#include <gtest/gtest.h>

#include <varnu/gpio/consumer.h>
#include <varnu/gpio/legacy.h>

#include <varnu/kernfs.h>
#include <varnu/sysfs.h>

#include "../../../drivers/gpio/gpiolib.h"
#include "gpio_fixture.h"

using namespace varnu;
using varnu::test::GpioTest;
using varnu::test::gpio_model;

namespace {

// Drives the GPIO class files the way user space does, by writing and reading text, and compares
// the outcome with descriptor flags and model levels. entry() turns a path such as "gpio7/value"
// into a kernfs node, and put(), get() and exists() build on it. A successful put() returns the
// number of bytes consumed, so the cases compare it with the length of the text. SetUp() registers
// 32 lines at base 0, which makes global number and offset the same on that chip; other chips are
// added at their own bases.
class GpioSysfsTest : public GpioTest {
protected:
    gpio_model* m = nullptr;  // 32 lines at base 0
    void SetUp() override
    {
        GpioTest::SetUp();
        m = &model(32, 0, "sysmodel");
        ASSERT_EQ(add(*m), 0);
    }
    // The class directory holds links; the tests reach each entry through its device.
    static kernfs_node* entry(const std::string& path)
    {
        // With no slash, find() returns npos and substr() takes the whole path, so "gpio8" names
        // the directory itself.
        size_t slash = path.find('/');
        std::string dir = path.substr(0, slash);
        if (dir == "export" || dir == "unexport")
            return node(("class/gpio/" + dir).c_str());
        // The device comes back with a reference held, which put_device() below drops. The node
        // returned to the caller carries none, so it is used at once, while the device is still
        // registered.
        device* dev = class_find_device(&gpio_class, nullptr, dir.c_str(), device_match_name);
        if (!dev)
            return nullptr;
        kernfs_node* kn = dev->kobj.sd;
        if (slash != std::string::npos) {
            kn = kernfs_find_and_get(dev->kobj.sd, path.substr(slash + 1).c_str());
            if (kn)
                kernfs_put(kn);  // the device's directory keeps the node while the case looks
        }
        put_device(dev);
        return kn;
    }
    static varnu::ssize_t put(const std::string& file, const char* text)
    {
        kernfs_node* kn = entry(file);
        return kn ? sysfs_write(kn, text, std::string(text).size()) : -ENOENT;
    }
    static std::string get(const std::string& file)
    {
        // A whole, aligned page, which is what a sysfs show function is given to write into.
        alignas(PAGE_SIZE_SYSFS) char buf[PAGE_SIZE_SYSFS];
        kernfs_node* kn = entry(file);
        varnu::ssize_t n = kn ? sysfs_read(kn, buf) : -ENOENT;
        // A failure becomes text such as "error -2", so a mismatch in a comparison shows the code
        // and cannot pass for file content.
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    static bool exists(const std::string& file) { return entry(file) != nullptr; }
};

TEST_F(GpioSysfsTest, ChipDirectoryIsNamedByBase)
{
    gpio_model& top = model(32, -1, "toplabel");
    ASSERT_EQ(add(top), 0);
    // A base of -1 asks for automatic numbering, which hands out the top of the 512 numbers first:
    // 512 - 32 = 480.
    EXPECT_EQ(top.chip.base, 480);
    EXPECT_EQ(get("gpiochip480/ngpio"), "32\n");
    EXPECT_EQ(get("gpiochip480/base"), "480\n");
    EXPECT_EQ(get("gpiochip480/label"), "toplabel\n");
    EXPECT_EQ(get("gpiochip0/label"), "sysmodel\n");
    remove(top);
    EXPECT_FALSE(exists("gpiochip480"));
}

TEST_F(GpioSysfsTest, ExportTakesNumbersInAnyBaseOnce)
{
    EXPECT_EQ(put("export", "0x20"), -EINVAL);  // past this chip: no line 32
    gpio_model& second = model(32, 32, "second");
    ASSERT_EQ(add(second), 0);
    EXPECT_EQ(put("export", "0x20"), 4);
    EXPECT_TRUE(exists("gpio32/value"));
    EXPECT_STREQ(line(second, 0)->label, "sysfs");
    EXPECT_TRUE(flag(line(second, 0), GPIOD_SYSFS));
    EXPECT_TRUE(flag(line(second, 0), GPIOD_EXPORT));
    EXPECT_EQ(put("export", "32\n"), -EPERM);  // already exported
    EXPECT_EQ(put("export", "010"), 3);        // octal: line 8
    EXPECT_TRUE(exists("gpio8"));

    struct {
        const char* text;
        varnu::ssize_t result;
    } bad[] = {{"-1", -EINVAL}, {"512", -EINVAL}, {"x", -EINVAL}, {" 5", -EINVAL}, {"99999999999", -ERANGE}};
    expect_warning = true;  // the number space's own warning for 512
    // The parser accepts one trailing newline, as "32\n" showed, but no leading space. A number
    // too large to represent is told apart with -ERANGE, while -1 and 512 parse and are then
    // refused as line numbers.
    for (auto& c : bad)
        EXPECT_EQ(put("export", c.text), c.result) << c.text;
    EXPECT_TRUE(logged("export_store: invalid GPIO 512"));

    EXPECT_EQ(put("unexport", "32"), 2);
    EXPECT_FALSE(exists("gpio32"));
    EXPECT_FALSE(flag(line(second, 0), GPIOD_REQUESTED));
    EXPECT_EQ(put("unexport", "32"), -EINVAL);  // no longer exported
    EXPECT_EQ(put("unexport", "8"), 1);
}

TEST_F(GpioSysfsTest, DriverExportsStayWithTheDriver)
{
    ASSERT_EQ(gpio_request_one(3, GPIO_REQ_EXPORT, "drv"), 0);
    EXPECT_TRUE(exists("gpio3/value"));
    EXPECT_FALSE(exists("gpio3/direction"));  // not changeable
    // The unexport file undoes only what the export file did, which is marked by GPIOD_SYSFS. This
    // line was exported by its driver, so it stays.
    EXPECT_EQ(put("unexport", "3"), -EINVAL);
    EXPECT_EQ(gpiod_export(gpio_to_desc(3), true), -EPERM);  // already exported
    EXPECT_EQ(gpiod_export(line(*m, 4), true), -EPERM);      // not requested
    device* dev = root_device_register("linker");
    ASSERT_FALSE(IS_ERR(dev));
    EXPECT_EQ(gpiod_export_link(dev, "reset", gpio_to_desc(3)), 0);
    EXPECT_EQ(gpiod_export_link(dev, "other", line(*m, 4)), -ENODEV);
    root_device_unregister(dev);
    gpio_free(3);  // release unexports
    EXPECT_FALSE(exists("gpio3"));
    EXPECT_FALSE(flag(line(*m, 3), GPIOD_EXPORT));

    ASSERT_EQ(gpio_request_one(5, GPIO_REQ_IN | GPIO_REQ_EXPORT | GPIO_REQ_EXPORT_CHANGEABLE, "drv"), 0);
    EXPECT_EQ(get("gpio5/direction"), "in\n");
    gpio_free(5);
}

TEST_F(GpioSysfsTest, EdgeIsOfferedOnlyWhereAnInterruptCanComeIn)
{
    m->chip.to_irq = [](gpiochip*, unsigned offset) { return offset == 9 ? 0 : int(100 + offset); };
    struct {
        unsigned gpio;
        unsigned long flags;
        bool direction, edge;
    } cases[] = {
        {3, GPIO_REQ_EXPORT, false, false},  // a fixed output sees no edges
        {4, GPIO_REQ_IN | GPIO_REQ_EXPORT, false, true},
        {5, GPIO_REQ_EXPORT | GPIO_REQ_EXPORT_CHANGEABLE, true, true},  // may become an input
        {9, GPIO_REQ_IN | GPIO_REQ_EXPORT | GPIO_REQ_EXPORT_CHANGEABLE, true, false},  // no interrupt
    };
    for (auto& c : cases) {
        ASSERT_EQ(gpio_request_one(c.gpio, c.flags, "drv"), 0) << c.gpio;
        std::string dir = "gpio" + std::to_string(c.gpio);
        EXPECT_EQ(exists(dir + "/direction"), c.direction) << c.gpio;
        EXPECT_EQ(exists(dir + "/edge"), c.edge) << c.gpio;
        EXPECT_TRUE(exists(dir + "/value") && exists(dir + "/active_low")) << c.gpio;
        gpio_free(c.gpio);
    }
}

TEST_F(GpioSysfsTest, NamedLinesTakeTheirNames)
{
    static const char* const names[] = {"led-red", nullptr};
    gpio_model& named = model(2, 100, "named");
    // Names are attached before add(). A null entry falls back to the "gpio" plus number form, and
    // exporting still goes by number, whatever the directory is called.
    named.chip.names = names;
    ASSERT_EQ(add(named), 0);
    EXPECT_EQ(put("export", "100"), 3);
    EXPECT_EQ(put("export", "101"), 3);
    EXPECT_TRUE(exists("led-red/value"));
    EXPECT_TRUE(exists("gpio101/value"));
    EXPECT_EQ(put("unexport", "100"), 3);
    EXPECT_EQ(put("unexport", "101"), 3);
}

TEST_F(GpioSysfsTest, DirectionAndValueWords)
{
    ASSERT_EQ(put("export", "7"), 1);
    EXPECT_EQ(get("gpio7/direction"), "in\n");
    EXPECT_EQ(put("gpio7/value", "1"), -EPERM);  // an input
    m->input[7] = 1;
    EXPECT_EQ(get("gpio7/value"), "1\n");
    EXPECT_FALSE(exists("gpio7/edge"));  // the model has no interrupts

    struct {
        const char* direction;
        varnu::ssize_t result;
        const char* reads;
        int level;
    } dirs[] = {
        {"high", 4, "out\n", 1}, {"low\n", 4, "out\n", 0}, {"out", 3, "out\n", 0},
        {"in", 2, "in\n", -1},   {"sideways", -EINVAL, "in\n", -1},
    };
    // The rows run in order on one line. "high" and "low" set direction and level together, "out"
    // starts low, and the refused word leaves the line as the row before it did. A level of -1
    // skips the check.
    for (auto& c : dirs) {
        EXPECT_EQ(put("gpio7/direction", c.direction), c.result) << c.direction;
        EXPECT_EQ(get("gpio7/direction"), c.reads) << c.direction;
        if (c.level >= 0)
            EXPECT_EQ(m->level[7], c.level) << c.direction;
    }

    ASSERT_EQ(put("gpio7/direction", "out"), 3);
    struct {
        const char* text;
        varnu::ssize_t result;
        int level;
    } values[] = {
        {"1", 1, 1}, {"0\n", 2, 0}, {"10", 2, 1}, {"0x0", 3, 0}, {"7\n", 2, 1}, {" 1", -EINVAL, 1}, {"1x", -EINVAL, 1},
    };
    // Any number other than zero drives the line high, so "10" and "7" give 1. The two refused
    // texts must leave the level at the 1 set by "7\n".
    for (auto& c : values) {
        EXPECT_EQ(put("gpio7/value", c.text), c.result) << c.text;
        EXPECT_EQ(m->level[7], c.level) << c.text;
    }

    // Polarity: the value file shows and drives the logical level.
    EXPECT_EQ(put("gpio7/active_low", "1"), 1);
    EXPECT_EQ(get("gpio7/active_low"), "1\n");
    // Changing the polarity does not touch the line: it is still high from the last accepted
    // write, and that now reads as logical 0.
    EXPECT_EQ(get("gpio7/value"), "0\n");
    EXPECT_EQ(put("gpio7/value", "1"), 1);
    EXPECT_EQ(m->level[7], 0);
    // The refused word leaves the line active-low, and it takes the "0" that follows to restore
    // the polarity.
    EXPECT_EQ(put("gpio7/active_low", "zero"), -EINVAL);
    EXPECT_EQ(put("gpio7/active_low", "0"), 1);
    EXPECT_EQ(get("gpio7/value"), "0\n");
    EXPECT_EQ(put("unexport", "7"), 1);
    EXPECT_FALSE(flag(line(*m, 7), GPIOD_ACTIVE_LOW));
}

TEST_F(GpioSysfsTest, ChipRemovalGivesBackUserExports)
{
    gpio_model& gone = model(8, 200, "gone");
    ASSERT_EQ(add(gone), 0);
    ASSERT_EQ(put("export", "203"), 3);
    remove(gone);  // the fixture fails on "STILL REQUESTED"
    EXPECT_FALSE(exists("gpio203"));
    EXPECT_FALSE(exists("gpiochip200"));
}

TEST_F(GpioSysfsTest, MaskedLinesAreRefused)
{
    gpio_model& holes = model(8, 300, "holes");
    // Registration calls this to learn which lines exist, so it is set before add(). Clearing bit
    // 2 removes offset 2, which is number 302 at base 300, and one mask word is enough for eight
    // lines.
    holes.chip.init_valid_mask = [](gpiochip*, u32* mask, unsigned) {
        *mask &= ~(1u << 2);
        return 0;
    };
    ASSERT_EQ(add(holes), 0);
    EXPECT_EQ(put("export", "302"), -EINVAL);
    EXPECT_TRUE(logged("export_store: GPIO 302 masked"));
    EXPECT_FALSE(flag(line(holes, 2), GPIOD_REQUESTED));
}

}  // namespace
