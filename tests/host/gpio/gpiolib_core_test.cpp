// The GPIO library's chips and lines over model chips: the number space (dynamic bases packed
// down from 512, fixed ones sorted in, overlaps and overflows refused), request and free with
// labels and flags, removal under a consumer, machine hogs, the debugfs listing, and the
// line operations: logical and raw values, direction changes, open-drain and open-source
// emulation, persistence, and the array fast path.
#include <gtest/gtest.h>

#include <varnu/gpio/consumer.h>
#include <varnu/gpio/machine.h>
#include <varnu/seq_file.h>

#include <host_hooks.h>

#include "gpio_fixture.h"

using namespace varnu;
using varnu::test::GpioTest;
using varnu::test::gpio_model;
using varnu::test::test_log;

namespace {

TEST_F(GpioTest, BasesArePackedDownFromTheTopAndFixedOnesSortedIn)
{
    struct {
        unsigned ngpio;
        int base;
        int result;
        int got_base;
    } cases[] = {
        {32, -1, 0, 480},       // the first dynamic chip ends at 511
        {16, -1, 0, 464},       // the next sits just below it
        {8, 0, 0, 0},           // fixed at 0: the list's new head
        {8, 4, -EBUSY, 4},      // overlaps 0..7
        {8, 470, -EBUSY, 470},  // overlaps 464..479
        {600, -1, -ENOSPC, -1}, // cannot fit at all
        {0, 100, -EINVAL, 100},
        {8, 8, 0, 8},           // between 0..7 and 464..
    };
    for (auto& c : cases) {
        gpio_model& m = model(c.ngpio, c.base);
        EXPECT_EQ(add(m), c.result) << c.ngpio << "@" << c.base;
        EXPECT_EQ(m.chip.base, c.got_base) << c.ngpio << "@" << c.base;
    }
    EXPECT_TRUE(logged("GPIO integer space overlap, cannot add chip"));
    EXPECT_TRUE(logged("gpiochip_find_base: cannot find free range"));
    EXPECT_TRUE(logged("tried to insert a GPIO chip with zero lines"));
    EXPECT_TRUE(logged("gpiochip_add_data_with_key: GPIOs 4..11 (model) failed to register, -16"));
    EXPECT_TRUE(logged("line cnt 600 is greater than fast path cnt 512"));

    // The list runs by increasing base, and the refused chips gave their ids back: the four
    // registered ones hold 0..3.
    std::vector<int> bases, ids;
    for (gpiochip_device* chipdev : list_entries(&gpiochip_device_list, &gpiochip_device::list)) {
        bases.push_back(chipdev->base);
        ids.push_back(chipdev->id);
    }
    EXPECT_EQ(bases, (std::vector<int>{0, 8, 464, 480}));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_STREQ(dev_name(&models[0].chip.gpiodev->dev), "gpiochip0");

    // Numbers map to lines of the chip that holds them.
    EXPECT_EQ(gpio_to_desc(485), line(models[0], 5));
    EXPECT_EQ(desc_to_gpio(line(models[1], 3)), 467);
    EXPECT_EQ(gpio_to_desc(100), nullptr);  // unassigned: silent
    EXPECT_FALSE(logged("WARNING"));
    expect_warning = true;
    EXPECT_EQ(gpio_to_desc(600), nullptr);
    EXPECT_TRUE(logged("invalid GPIO 600"));
}

TEST_F(GpioTest, RequestKeepsTheFirstLabelAndFreeKeepsOnlyTheBias)
{
    gpio_model& m = model(8);
    ASSERT_EQ(add(m), 0);
    gpio_desc* d = line(m, 2);
    ASSERT_EQ(gpiod_request(d, "first"), 0);
    EXPECT_EQ(gpiod_request(d, "second"), -EBUSY);
    EXPECT_STREQ(gpiochip_is_requested(&m.chip, 2), "first");
    EXPECT_EQ(gpiochip_is_requested(&m.chip, 3), nullptr);
    EXPECT_EQ(gpiochip_is_requested(&m.chip, 8), nullptr);

    set_bit(GPIOD_ACTIVE_LOW, &d->flags);
    set_bit(GPIOD_OPEN_DRAIN, &d->flags);
    set_bit(GPIOD_PULL_UP, &d->flags);
    gpiod_free(d);
    EXPECT_FALSE(flag(d, GPIOD_REQUESTED));
    EXPECT_FALSE(flag(d, GPIOD_ACTIVE_LOW));
    EXPECT_FALSE(flag(d, GPIOD_OPEN_DRAIN));
    EXPECT_TRUE(flag(d, GPIOD_PULL_UP));
    EXPECT_EQ(d->label, nullptr);

    // A chip that refuses the request leaves the line free; without a label the line shows "?".
    m.request_result = -EACCES;
    EXPECT_EQ(gpiod_request(d, "x"), -EACCES);
    EXPECT_FALSE(flag(d, GPIOD_REQUESTED));
    m.request_result = 0;
    ASSERT_EQ(gpiod_request(d, nullptr), 0);
    EXPECT_STREQ(d->label, "?");
    gpiod_free(d);
}

TEST_F(GpioTest, ARemovedChipLeavesItsConsumersHarmlessDescriptors)
{
    gpio_model& m = model(4);
    ASSERT_EQ(add(m), 0);
    m.input[1] = 1;
    gpio_desc* d = line(m, 1);
    ASSERT_EQ(gpiod_request(d, "held"), 0);
    remove(m);
    EXPECT_TRUE(logged("REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED"));
    test_log.clear();
    EXPECT_EQ(gpiod_get_value_cansleep(d), 0);
    EXPECT_TRUE(logged("gpiod_get_value_cansleep: backing chip is gone"));
    EXPECT_EQ(gpiod_to_chip(d), nullptr);
    // The free of a line whose chip is gone does nothing: the device stays with the request.
    gpiod_put(d);
    EXPECT_TRUE(flag(d, GPIOD_REQUESTED));
    put_device(&d->chipdev->dev);  // what the request held, so that the record goes
}

TEST_F(GpioTest, DuplicateLineNamesOnlyWarn)
{
    static const char* const a_names[] = {"reset", "led"};
    static const char* const b_names[] = {nullptr, "reset"};
    gpio_model& a = model(2);
    gpio_model& b = model(2);
    a.chip.names = a_names;
    b.chip.names = b_names;
    ASSERT_EQ(add(a), 0);
    ASSERT_EQ(add(b), 0);
    EXPECT_TRUE(logged("Detected name collision for GPIO name 'reset'"));
    EXPECT_STREQ(line(a, 0)->name, "reset");
    EXPECT_STREQ(line(b, 1)->name, "reset");
    EXPECT_EQ(line(b, 0)->name, nullptr);
}

TEST_F(GpioTest, MachineHogsApplyToChipsRegisteredBeforeAndAfter)
{
    gpio_model& early = model(8, -1, "early");
    ASSERT_EQ(add(early), 0);
    static gpiod_hog_entry hogs[] = {
        {{}, "early", 1, "boot-led", 0, GPIOD_REQ_DIR_SET | GPIOD_REQ_DIR_OUT | GPIOD_REQ_DIR_VAL},
        {{}, "late", 2, "strap", GPIO_LOOKUP_ACTIVE_LOW, GPIOD_REQ_DIR_SET | GPIOD_REQ_DIR_OUT | GPIOD_REQ_DIR_VAL},
        {{}, "late", 9, "beyond", 0, GPIOD_REQ_DIR_SET},
        {},
    };
    gpiod_add_hogs(hogs);
    EXPECT_TRUE(flag(line(early, 1), GPIOD_IS_HOGGED));
    EXPECT_EQ(early.level[1], 1);
    EXPECT_TRUE(logged("GPIO line 505 (boot-led) hogged as output/high"));

    gpio_model& late = model(4, -1, "late");
    ASSERT_EQ(add(late), 0);
    EXPECT_TRUE(flag(line(late, 2), GPIOD_IS_HOGGED));
    EXPECT_EQ(late.level[2], 0);  // logical high on an active-low line
    EXPECT_STREQ(gpiochip_is_requested(&late.chip, 2), "strap");
    EXPECT_TRUE(logged("gpiochip_machine_hog: unable to get GPIO desc: -22"));
    // A hogged line is the chip's: a consumer finds it busy.
    EXPECT_EQ(gpiod_request(line(late, 2), "driver"), -EBUSY);
    // Removal frees the hogs, so nothing is left requested.
    remove(late);
    remove(early);
    EXPECT_FALSE(logged("STILL REQUESTED"));
    gpiolib_forget_hogs_for_test();
}

}  // namespace

namespace {

TEST_F(GpioTest, ValuesFollowPolarityAndRawFormsIgnoreIt)
{
    gpio_model& m = model(8);
    ASSERT_EQ(add(m), 0);
    gpio_desc* d = line(m, 3);
    ASSERT_EQ(gpiod_request(d, "c"), 0);
    set_bit(GPIOD_ACTIVE_LOW, &d->flags);
    ASSERT_EQ(gpiod_direction_output(d, 1), 0);
    EXPECT_EQ(m.level[3], 0);
    EXPECT_EQ(gpiod_get_value(d), 1);
    EXPECT_EQ(gpiod_get_raw_value(d), 0);
    gpiod_set_raw_value(d, 5);  // any non-zero level is 1
    EXPECT_EQ(m.level[3], 1);
    EXPECT_EQ(gpiod_get_value(d), 0);
    gpiod_toggle_active_low(d);
    EXPECT_EQ(gpiod_get_value(d), 1);
    EXPECT_EQ(gpiod_get_direction(d), 0);
    ASSERT_EQ(gpiod_direction_input(d), 0);
    EXPECT_EQ(gpiod_get_direction(d), 1);
    EXPECT_FALSE(flag(d, GPIOD_IS_OUT));
    gpiod_free(d);

    // Absent and error-valued descriptors.
    EXPECT_EQ(gpiod_get_value(nullptr), 0);
    gpiod_set_value(ERR_PTR<gpio_desc>(-ENOENT), 1);
    EXPECT_TRUE(logged("gpiod_set_value: invalid GPIO (errorpointer)"));
    EXPECT_EQ(gpiod_direction_input(ERR_PTR<gpio_desc>(-ENOENT)), -ENOENT);
}

TEST_F(GpioTest, DirectionChangesNeedTheChipsOperations)
{
    gpio_model& m = model(4);
    m.chip.get = nullptr;  // input switch without a way to read
    gpio_model& out_only = model(4);
    out_only.chip.direction_output = nullptr;
    out_only.chip.direction_input = nullptr;
    out_only.is_out.assign(4, true);
    ASSERT_EQ(add(m), 0);
    ASSERT_EQ(add(out_only), 0);
    EXPECT_EQ(gpiod_direction_input(line(m, 0)), -EIO);
    EXPECT_TRUE(logged("missing get() but have direction_input()"));
    EXPECT_EQ(gpiod_get_raw_value(line(m, 0)), -EIO);
    // An output-only chip drives through set and refuses input.
    EXPECT_EQ(gpiod_direction_output_raw(line(out_only, 1), 1), 0);
    EXPECT_EQ(out_only.calls, (std::vector<std::string>{"set 1=1"}));
    EXPECT_EQ(gpiod_direction_input(line(out_only, 1)), -EIO);
    EXPECT_TRUE(logged("missing direction_input() operation and line is output"));
    // Registration takes each line's direction from the chip.
    EXPECT_TRUE(flag(line(out_only, 2), GPIOD_IS_OUT));
    EXPECT_FALSE(flag(line(m, 2), GPIOD_IS_OUT));
}

TEST_F(GpioTest, OpenDrainAndOpenSourceAreEmulatedWhereTheChipRefuses)
{
    gpio_model& m = model(8);
    ASSERT_EQ(add(m), 0);
    struct {
        unsigned bit;
        int value;
        std::vector<std::string> calls;  // what the chip saw
    } cases[] = {
        {GPIOD_OPEN_DRAIN, 1, {"in 0"}},     // released: the pull-up makes it high
        {GPIOD_OPEN_DRAIN, 0, {"out 0=0"}},  // driven low
        {GPIOD_OPEN_SOURCE, 0, {"in 0"}},
        {GPIOD_OPEN_SOURCE, 1, {"out 0=1"}},
    };
    for (auto& c : cases) {
        gpio_desc* d = line(m, 0);
        ASSERT_EQ(gpiod_request(d, "od"), 0);
        set_bit(c.bit, &d->flags);
        m.calls.clear();
        ASSERT_EQ(gpiod_direction_output(d, c.value), 0);
        EXPECT_EQ(m.calls, c.calls) << c.bit << " " << c.value;
        // A released open-drain line still counts as an output.
        EXPECT_EQ(gpiod_get_direction(d), c.bit == GPIOD_OPEN_SOURCE && c.value == 0 ? 1 : 0) << c.bit;
        // Writes after it go the same way.
        m.calls.clear();
        gpiod_set_value(d, c.value);
        EXPECT_EQ(m.calls, c.calls) << c.bit << " " << c.value;
        gpiod_free(d);
    }
    // A chip that does them in hardware is asked once and then drives the line itself.
    m.accept_drive_config = true;
    gpio_desc* d = line(m, 1);
    ASSERT_EQ(gpiod_request(d, "od"), 0);
    set_bit(GPIOD_OPEN_DRAIN, &d->flags);
    m.calls.clear();
    m.configs.clear();
    ASSERT_EQ(gpiod_direction_output(d, 1), 0);
    EXPECT_EQ(m.configs, (std::vector<u32>{gpio_config_word(GPIO_CFG_OPEN_DRAIN, 0)}));
    EXPECT_EQ(m.calls, (std::vector<std::string>{"out 1=1"}));
    gpiod_free(d);
}

TEST_F(GpioTest, AnOutputTiedToAnEnabledInterruptIsRefused)
{
    gpio_model& m = model(2);
    ASSERT_EQ(add(m), 0);
    gpio_desc* d = line(m, 0);
    set_bit(GPIOD_USED_AS_IRQ, &d->flags);
    set_bit(GPIOD_IRQ_IS_ENABLED, &d->flags);
    EXPECT_EQ(gpiod_direction_output(d, 1), -EIO);
    EXPECT_TRUE(logged("tried to set a GPIO tied to an IRQ as output"));
    clear_bit(GPIOD_IRQ_IS_ENABLED, &d->flags);
    EXPECT_EQ(gpiod_direction_output(d, 1), 0);
    EXPECT_TRUE(gpiochip_line_is_irq(&m.chip, 0));
    EXPECT_FALSE(gpiochip_line_is_irq(&m.chip, 2));
}

TEST_F(GpioTest, ConfigurationWordsReachTheChip)
{
    gpio_model& m = model(2);
    ASSERT_EQ(add(m), 0);
    gpio_desc* d = line(m, 1);
    // The model refuses nothing but drive modes; a chip without set_config supports nothing.
    EXPECT_EQ(gpiod_set_debounce(d, 300), 0);
    EXPECT_EQ(m.configs.back(), gpio_config_word(GPIO_CFG_DEBOUNCE, 300));
    EXPECT_EQ(gpiod_set_transitory(d, true), 0);
    EXPECT_EQ(m.configs.back(), gpio_config_word(GPIO_CFG_PERSIST, 0));
    EXPECT_FALSE(gpiochip_line_is_persistent(&m.chip, 1));
    // A chip that does not know persistence: success, and the flag still follows.
    m.chip.set_config = [](gpiochip*, unsigned, u32) { return -ENOTSUPP; };
    EXPECT_EQ(gpiod_set_transitory(d, false), 0);
    EXPECT_TRUE(gpiochip_line_is_persistent(&m.chip, 1));
    m.chip.set_config = nullptr;
    EXPECT_EQ(gpiod_set_debounce(d, 1), -ENOTSUPP);
    // Bias goes out with the input switch.
    set_bit(GPIOD_PULL_DOWN, &d->flags);
    m.chip.set_config = [](gpiochip* c, unsigned, u32 w) {
        varnu::test::gpio_model::of(c)->configs.push_back(w);
        return 0;
    };
    m.configs.clear();
    ASSERT_EQ(gpiod_direction_input(d), 0);
    EXPECT_EQ(m.configs, (std::vector<u32>{gpio_config_word(GPIO_CFG_PULL_DOWN, 1)}));
    // No interrupt mapping: -ENXIO; absent descriptor: -EINVAL.
    EXPECT_EQ(gpiod_to_irq(d), -ENXIO);
    EXPECT_EQ(gpiod_to_irq(nullptr), -EINVAL);
}

TEST_F(GpioTest, ConsumerNameReplacesTheLabel)
{
    gpio_model& m = model(2);
    ASSERT_EQ(add(m), 0);
    gpio_desc* d = line(m, 0);
    ASSERT_EQ(gpiod_request(d, nullptr), 0);
    ASSERT_EQ(gpiod_set_consumer_name(d, "PHY reset"), 0);
    EXPECT_STREQ(gpiochip_is_requested(&m.chip, 0), "PHY reset");
    ASSERT_EQ(gpiod_set_consumer_name(d, "again"), 0);  // the old copy is freed (ASan sees a leak)
    EXPECT_STREQ(d->label, "again");
    gpiod_free(d);
}

TEST_F(GpioTest, DebugfsListingShowsRequestedAndNamedLines)
{
    static const char* const names[] = {"led", nullptr, nullptr};
    gpio_model& m = model(3, 10, "bank");
    m.chip.names = names;
    m.chip.can_sleep = true;
    ASSERT_EQ(add(m), 0);
    m.input[2] = 1;
    gpio_desc* d = line(m, 2);
    ASSERT_EQ(gpiod_request(d, "button"), 0);
    set_bit(GPIOD_ACTIVE_LOW, &d->flags);
    char buf[1024] = {};
    seq_file s{};
    s.buf = buf;
    s.size = sizeof(buf);
    ASSERT_EQ(gpiolib_seq_show(&s, nullptr), 0);
    std::string want = std::string(dev_name(&m.chip.gpiodev->dev)) +
                       ": GPIOs 10-12, bank, can sleep:\n"
                       " gpio-10  (led                 )\n"
                       " gpio-12  (                    |button              ) in  hi ACTIVE LOW\n";
    EXPECT_EQ(std::string(buf, s.count), want);
    gpiod_free(d);
}

}  // namespace
