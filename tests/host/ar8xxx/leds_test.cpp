// The AR8327's board LEDs: each LED's pattern in its LED control register and shift, the
// brightness with either polarity, the one blink period the chip has, the hardware rule and
// "enable_hw_mode", names and default triggers through the LED class, and the clean-up when
// the switch goes. The switch is bound the way a board binds it: its PHY 0 added to the bus
// with board data, so that the PHY driver brings it up and the LEDs hang under that PHY.
#include "ar8xxx_fixture.h"

#include "../../../drivers/net/phy/ar8327.h"

#include <host_sysfs.h>
#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/leds.h>

#include <string>
#include <vector>

using namespace varnu;
using namespace varnu::test;

namespace {

constexpr uint32_t AR8327_PHY_ID = 0x004dd034;
constexpr uint32_t LED_CTRL0 = 0x50;
constexpr uint32_t ALL_ONES = 0xffffffff;

class Ar8327Leds : public Ar8xxxTest {
protected:
    // Every LED control register starts all ones, so that a write outside an LED's two bits shows.
    const ar8327_led_cfg led_cfg = {ALL_ONES, ALL_ONES, ALL_ONES, ALL_ONES, false};
    ar8327_platform_data board = {};
    std::vector<ar8327_led_info> leds;
    phy_device* cpu = nullptr;

    void SetUp() override
    {
        Ar8xxxTest::SetUp();
        // The class and the triggers, made once for the run.
        ASSERT_EQ(leds_host_setup(), 0);
        ledtrig_host_setup();
        drivers_up();
    }
    void TearDown() override
    {
        if (bus->state == mii_bus_state::registered)
            mdiobus_unregister(bus);  // removes the PHY, and the switch with its LEDs
        workqueue_host_run_pending();
        Ar8xxxTest::TearDown();
    }

    // The chip (revision 2) and its PHYs on the bus, PHY 0 added with the board data and
    // bound; the LEDs' first patterns written.
    void up()
    {
        chip = std::make_unique<ar8xxx_chip_model>(0x12, 2);
        model.responder = chip.get();
        for (int i = 0; i < AR8XXX_NUM_PHYS; i++)
            model.add_c22(i, AR8327_PHY_ID).debug_regs = true;
        bus->skip_mask = ~0u;
        ASSERT_EQ(mdiobus_add(bus), 0);
        board.led_cfg = &led_cfg;
        board.num_leds = unsigned(leds.size());
        board.leds = leds.data();
        cpu = phy_device_create(bus, 0, AR8327_PHY_ID, false, nullptr);
        ASSERT_FALSE(IS_ERR(cpu));
        cpu->mdio.dev.platform_data = &board;
        ASSERT_EQ(phy_device_register(cpu), 0);
        ASSERT_NE(state(), nullptr) << test_log;
        workqueue_host_run_pending();
    }
    ar8xxx_switch_state* state() const { return static_cast<ar8xxx_switch_state*>(cpu->priv); }
    ar8327_data* data() const { return static_cast<ar8327_data*>(state()->variant_data); }
    ar8327_led* led(unsigned i) const
    {
        EXPECT_LT(i, data()->num_leds);
        return data()->leds[i];
    }

    std::string file(unsigned i, const char* name)
    {
        alignas(PAGE_SIZE_SYSFS) static char buf[PAGE_SIZE_SYSFS];
        kernfs_node* kn = sysfs_lookup(led(i)->cdev.dev->kobj.sd, name);
        if (!kn)
            return "no file";
        varnu::ssize_t n = sysfs_read(kn, buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    varnu::ssize_t put(unsigned i, const char* name, const std::string& text)
    {
        kernfs_node* kn = sysfs_lookup(led(i)->cdev.dev->kobj.sd, name);
        if (!kn)
            return -ENOENT;
        varnu::ssize_t n = sysfs_write(kn, text.c_str(), text.size());
        workqueue_host_run_pending();
        return n;
    }
    // The two bits at this register and shift, as the chip holds them.
    uint32_t pattern(uint32_t reg, uint32_t shift) const
    {
        return (chip->reg(LED_CTRL0 + 4 * reg) >> shift) & 3;
    }
};

struct place_case {
    unsigned led;
    uint32_t reg;
    uint32_t shift;
};

// Which register and bits drive each of the chip's fifteen LEDs.
const place_case places[] = {
    {0, 0, 14},  {1, 1, 14},  {2, 2, 14},  {3, 3, 8},   {4, 3, 10},  {5, 3, 12},  {6, 3, 14},  {7, 3, 16},
    {8, 3, 18},  {9, 3, 20},  {10, 3, 22}, {11, 3, 24}, {12, 0, 30}, {13, 1, 30}, {14, 2, 30},
};

class Ar8327LedPlace : public Ar8327Leds, public ::testing::WithParamInterface<place_case> {};

TEST_P(Ar8327LedPlace, PatternLandsInItsRegisterAndShiftOnly)
{
    const place_case& c = GetParam();
    leds.push_back({"sw", nullptr, false, u8(c.led), ar8327_led_mode::sw});
    up();
    auto expect_only = [&](uint32_t pattern, const char* when) {
        for (uint32_t r = 0; r < 4; r++) {
            uint32_t want = r == c.reg ? (ALL_ONES & ~(3u << c.shift)) | pattern << c.shift : ALL_ONES;
            EXPECT_EQ(chip->reg(LED_CTRL0 + 4 * r), want) << when << ", LED control " << r;
        }
    };
    expect_only(0, "off at bring-up");
    EXPECT_EQ(put(0, "brightness", "1"), 1);
    expect_only(2, "on");
    unsigned long on = 125, off = 125;
    ASSERT_EQ(led(0)->cdev.blink_set(&led(0)->cdev, &on, &off), 0);
    workqueue_host_run_pending();
    expect_only(1, "blinking");
}

INSTANTIATE_TEST_SUITE_P(Leds, Ar8327LedPlace, ::testing::ValuesIn(places),
                         [](const auto& info) { return "led" + std::to_string(info.param.led); });

TEST_F(Ar8327Leds, BrightnessFollowsThePolarity)
{
    leds.push_back({"high", nullptr, false, 0, ar8327_led_mode::sw});
    leds.push_back({"low", nullptr, true, 1, ar8327_led_mode::sw});
    up();
    struct step {
        const char* value;
        uint32_t high, low;  // the patterns of LED 0 and LED 1
    };
    for (const step& s : {step{"255", 2, 0}, step{"0", 0, 2}, step{"7", 2, 0}}) {
        ASSERT_EQ(put(0, "brightness", s.value), varnu::ssize_t(std::string(s.value).size()));
        ASSERT_EQ(put(1, "brightness", s.value), varnu::ssize_t(std::string(s.value).size()));
        EXPECT_EQ(pattern(0, 14), s.high) << "active high at " << s.value;
        EXPECT_EQ(pattern(1, 14), s.low) << "active low at " << s.value;
    }
}

TEST_F(Ar8327Leds, OnlyTheChipsBlinkPeriodIsTaken)
{
    leds.push_back({"sw", nullptr, false, 3, ar8327_led_mode::sw});
    up();
    struct blink {
        unsigned long on, off;
        int result;
        unsigned long on_after, off_after;
    };
    const blink cases[] = {
        {125, 125, 0, 125, 125},
        {0, 0, 0, 125, 125},  // "any period": the chip's
        {500, 500, -EINVAL, 500, 500},
        {125, 0, -EINVAL, 125, 0},
        {0, 125, -EINVAL, 0, 125},
        {125, 250, -EINVAL, 125, 250},
    };
    led_classdev* cdev = &led(0)->cdev;
    for (const blink& b : cases) {
        EXPECT_EQ(put(0, "brightness", "0"), 1);
        ASSERT_EQ(pattern(3, 8), 0u);
        unsigned long on = b.on, off = b.off;
        EXPECT_EQ(cdev->blink_set(cdev, &on, &off), b.result) << b.on << "/" << b.off;
        EXPECT_EQ(on, b.on_after);
        EXPECT_EQ(off, b.off_after);
        workqueue_host_run_pending();
        EXPECT_EQ(pattern(3, 8), b.result ? 0u : 1u) << b.on << "/" << b.off;
    }
    // Through the class: a refused period blinks in software, over the brightness.
    unsigned long on = 500, off = 500;
    led_blink_set(cdev, &on, &off);
    EXPECT_TRUE(test_bit(LED_BLINK_SW, &cdev->work_flags));
    led_stop_software_blink(cdev);
}

TEST_F(Ar8327Leds, HardwareModeAndItsFile)
{
    leds.push_back({"rule", nullptr, false, 12, ar8327_led_mode::hw});
    leds.push_back({"soft", nullptr, false, 13, ar8327_led_mode::sw});
    up();
    EXPECT_EQ(pattern(0, 30), 3u) << "the hardware rule from bring-up";
    EXPECT_EQ(pattern(1, 30), 0u);
    EXPECT_EQ(file(0, "enable_hw_mode"), "1\n");
    EXPECT_EQ(file(1, "enable_hw_mode"), "no file") << "only an LED in hardware mode has the file";

    EXPECT_EQ(put(0, "enable_hw_mode", "0\n"), 2);
    EXPECT_EQ(file(0, "enable_hw_mode"), "0\n");
    EXPECT_EQ(pattern(0, 30), 0u);
    EXPECT_EQ(put(0, "enable_hw_mode", "200"), 3);
    EXPECT_EQ(file(0, "enable_hw_mode"), "1\n");
    EXPECT_EQ(pattern(0, 30), 3u);

    size_t writes = chip->writes.size();
    for (const char* bad : {"256", "-1", "x", "", "0x1", "1 2"})
        EXPECT_EQ(put(0, "enable_hw_mode", bad), -EINVAL) << '"' << bad << '"';
    EXPECT_EQ(chip->writes.size(), writes) << "a refused write changes nothing";
    EXPECT_EQ(file(0, "enable_hw_mode"), "1\n");

    // Software takes the LED out of hardware mode, by brightness or by blinking.
    EXPECT_EQ(put(0, "brightness", "255"), 3);
    EXPECT_EQ(file(0, "enable_hw_mode"), "0\n");
    EXPECT_EQ(pattern(0, 30), 2u);
    EXPECT_EQ(put(0, "enable_hw_mode", "1"), 1);
    unsigned long on = 0, off = 0;
    ASSERT_EQ(led(0)->cdev.blink_set(&led(0)->cdev, &on, &off), 0);
    workqueue_host_run_pending();
    EXPECT_EQ(file(0, "enable_hw_mode"), "0\n");
    EXPECT_EQ(pattern(0, 30), 1u);
    EXPECT_EQ(pattern(1, 30), 0u) << "the neighbour in the register is untouched";
}

TEST_F(Ar8327Leds, BoardNamesAndTriggersThroughTheClass)
{
    leds.push_back({"ar:green:lan", "default-on", false, 0, ar8327_led_mode::sw});
    leds.push_back({"ar:amber:wan", "default-on", false, 1, ar8327_led_mode::hw});
    leds.push_back({"ar:none", nullptr, false, 2, ar8327_led_mode::sw});
    leds.push_back({"ar:too-far", nullptr, false, 15, ar8327_led_mode::sw});  // the chip has 0-14
    leds.push_back({nullptr, nullptr, false, 4, ar8327_led_mode::sw});
    up();
    EXPECT_NE(node("class/leds/ar:green:lan"), nullptr);
    EXPECT_NE(node("class/leds/ar:amber:wan"), nullptr);
    EXPECT_NE(node("class/leds/ar:none"), nullptr);
    EXPECT_EQ(node("class/leds/ar:too-far"), nullptr);
    EXPECT_EQ(led(3), nullptr);
    EXPECT_EQ(led(4), nullptr) << "an LED without a name is not made";
    EXPECT_EQ(led(0)->cdev.dev->parent, &cpu->mdio.dev) << "the LEDs are the switch PHY's";
    EXPECT_NE(file(0, "trigger").find("[default-on]"), std::string::npos) << file(0, "trigger");
    EXPECT_NE(file(2, "trigger").find("[none]"), std::string::npos) << file(2, "trigger");

    // The default trigger lit both LEDs as they were registered, and the chip shows it: the
    // first patterns of bring-up do not undo what the trigger did.
    EXPECT_EQ(file(0, "brightness"), "255\n");
    EXPECT_EQ(pattern(0, 14), 2u);
    EXPECT_EQ(file(1, "enable_hw_mode"), "0\n") << "the trigger took it out of hardware mode";
    EXPECT_EQ(pattern(1, 14), 2u);
    EXPECT_EQ(pattern(2, 14), 0u);
}

TEST_F(Ar8327Leds, RemovalLeavesNoLedAndNoWork)
{
    leds.push_back({"gone:a", nullptr, false, 5, ar8327_led_mode::hw});
    leds.push_back({"gone:b", "default-on", true, 6, ar8327_led_mode::sw});
    up();
    // Changes queued but not yet written when the switch goes.
    ASSERT_EQ(sysfs_write(sysfs_lookup(led(0)->cdev.dev->kobj.sd, "enable_hw_mode"), "0", 1), 1);
    led_set_brightness(&led(1)->cdev, LED_OFF);
    ASSERT_TRUE(work_pending(&led(0)->led_work));
    mdiobus_unregister(bus);
    size_t writes = chip->writes.size();
    workqueue_host_run_pending();
    EXPECT_EQ(chip->writes.size(), writes) << "no LED work ran after the switch was gone";
    EXPECT_EQ(node("class/leds/gone:a"), nullptr);
    EXPECT_EQ(node("class/leds/gone:b"), nullptr);
    for (led_classdev* l : list_entries(&leds_list, &led_classdev::node))
        ADD_FAILURE() << "still registered: " << l->name;
}

}  // namespace
