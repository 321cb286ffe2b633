// Finding lines: board lookup tables, consumers' "NAME-gpios" properties in small trees
// (flags, the second suffix, bad cells, controllers not there yet), chips' reserved ranges,
// line names and hog children, arrays with their fast path, managed lines released with
// the device, and the interface on global numbers.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <varnu/devres.h>
#include <varnu/gpio/consumer.h>
#include <varnu/gpio/legacy.h>
#include <varnu/gpio/machine.h>
#include <varnu/gpio/of.h>

#include "gpio_fixture.h"

using namespace varnu;
using varnu::test::GpioTest;
using varnu::test::gpio_model;
using varnu::test::test_log;

namespace {

// Exercises how a consumer device gets its lines, from a static table or from device-tree
// properties, on model chips supplied by the fixture. A case registers chips with add(), installs
// a table with use_table() or points consumer->of_node at a node, then asks for lines through the
// consumer calls. Results are judged by the descriptor returned, its flags, the levels the model
// recorded and the log. Lines are put back before a later step asks for them, since a requested
// line refuses a second plain request.
TEST_F(GpioTest, LookupTableEntriesMatchFunctionAndIndex)
{
    gpio_model& m = model(8, -1, "board");
    ASSERT_EQ(add(m), 0);
    static gpiod_lookup_entry entries[] = {
        {"board", 1, "reset", 0, 0},
        {"board", 2, nullptr, 3, GPIO_LOOKUP_ACTIVE_LOW},
        {"board", 3, "enable", 1, GPIO_LOOKUP_PULL_UP | GPIO_LOOKUP_PULL_DOWN},
        {"board", 9, "far", 0, 0},
        {"absent", 0, "later", 0, 0},
        {},
    };
    static gpiod_lookup_table table = {{}, "consumer0", entries};
    use_table(&table);
    struct {
        const char* con_id;
        unsigned idx;
        long result;  // 0: a line
        int offset;
    } cases[] = {
        {"reset", 0, 0, 1},
        {"enable", 3, 0, 2},  // the entry without function serves any
        {"reset", 3, 0, 2},
        {"enable", 1, -EINVAL, -1},  // both pulls
        {"far", 0, -EINVAL, -1},
        {"later", 0, -EPROBE_DEFER, -1},
        {"reset", 2, -ENOENT, -1},
    };
    for (auto& c : cases) {
        gpio_desc* d = gpiod_get_index(consumer, c.con_id, c.idx, gpio_init::out_high);
        if (c.result) {
            EXPECT_EQ(PTR_ERR(d), c.result) << c.con_id << c.idx;
            continue;
        }
        ASSERT_FALSE(IS_ERR(d)) << c.con_id;
        EXPECT_EQ(d, line(m, unsigned(c.offset)));
        EXPECT_STREQ(d->label, c.con_id);
        EXPECT_EQ(gpiod_get_value(d), 1);
        gpiod_put(d);
    }
    EXPECT_TRUE(logged("both pull-up and pull-down enabled, invalid configuration"));
    EXPECT_FALSE(flag(line(m, 3), GPIOD_REQUESTED));  // released again
    EXPECT_TRUE(logged("requested GPIO 0 (9) is out of range [0..7] for chip board"));
    EXPECT_TRUE(logged("cannot find GPIO chip absent, deferring"));
    EXPECT_EQ(m.level[2], 0);  // active-low: logical high drove it low
    EXPECT_EQ(gpiod_get_optional(consumer, "missing", gpio_init::asis), nullptr);
    // Counting is stricter than lookup: the entry without a function served "reset" at index 3 but
    // is not counted for it.
    EXPECT_EQ(gpiod_count(consumer, "reset"), 1);
    EXPECT_EQ(gpiod_count(consumer, "nothing"), -ENOENT);

    // Shared access: the second consumer gets the same line unconfigured.
    gpio_desc* a = gpiod_get(consumer, "reset", gpio_init::out_low | gpio_init::nonexclusive);
    gpio_desc* b = gpiod_get(consumer, "reset", gpio_init::out_high | gpio_init::nonexclusive);
    EXPECT_EQ(a, b);
    EXPECT_EQ(m.level[1], 0);
    EXPECT_TRUE(logged("nonexclusive access to GPIO for reset"));
    EXPECT_EQ(PTR_ERR(gpiod_get(consumer, "reset", gpio_init::in)), -EBUSY);
    gpiod_put(a);
}

// The fast path needs a member's index to equal its offset on the chip, because the value bitmap
// then goes to the chip without moving bits. The table's four functions cover a full match, a
// match that breaks off, a start away from offset 0, and members on two chips.
TEST_F(GpioTest, ArraysInHardwareOrderUseOneChipCall)
{
    gpio_model& m = model(8, -1, "arr");
    gpio_model& other = model(4, -1, "other");
    m.with_multiple();
    ASSERT_EQ(add(m), 0);
    ASSERT_EQ(add(other), 0);
    static gpiod_lookup_entry entries[] = {
        {"arr", 0, "data", 0, 0},
        {"arr", 1, "data", 1, 0},
        {"arr", 2, "data", 2, GPIO_LOOKUP_ACTIVE_LOW},
        {"arr", 3, "data", 3, GPIO_LOOKUP_OPEN_DRAIN},
        {"arr", 0, "gap", 0, 0},
        {"arr", 1, "gap", 1, 0},
        {"arr", 3, "gap", 2, 0},
        {"arr", 1, "shifted", 0, 0},
        {"arr", 2, "shifted", 1, 0},
        {"arr", 4, "mixed", 0, 0},
        {"other", 0, "mixed", 1, 0},
        {},
    };
    static gpiod_lookup_table table = {{}, "consumer0", entries};
    use_table(&table);

    gpiod_descs* data = gpiod_get_array(consumer, "data", gpio_init::out_low);
    ASSERT_FALSE(IS_ERR(data));
    ASSERT_NE(data->info, nullptr);
    EXPECT_EQ(data->info->get_mask[0], 0xfu);
    EXPECT_EQ(data->info->set_mask[0], 0x7u);  // the open-drain member is driven alone
    EXPECT_EQ(data->info->invert_mask[0], 0x4u);
    m.calls.clear();
    u32 values = 0xf;  // logical ones
    ASSERT_EQ(gpiod_set_array_value(data->desc_count, data->desc, data->info, &values), 0);
    // Members 0 to 2 share the chip call. Member 3 is open-drain, and a logical one there means
    // letting the line float, so it is switched to input instead of being driven.
    EXPECT_EQ(m.calls, (std::vector<std::string>{"set_multiple", "in 3"}));
    EXPECT_EQ(m.level[0] + m.level[1] * 2 + m.level[2] * 4, 3);  // member 2 inverted
    m.calls.clear();
    u32 got = 0;
    ASSERT_EQ(gpiod_get_array_value(data->desc_count, data->desc, data->info, &got), 0);
    EXPECT_EQ(m.calls, (std::vector<std::string>{"get_multiple"}));
    EXPECT_EQ(got & 0x7u, 0x7u);
    // Without the information every member is still right, chip by chip.
    got = 0;
    m.input[3] = 1;
    ASSERT_EQ(gpiod_get_array_value(data->desc_count, data->desc, nullptr, &got), 0);
    EXPECT_EQ(got, 0xfu);
    gpiod_put_array(data);

    gpiod_descs* gap = gpiod_get_array(consumer, "gap", gpio_init::asis);
    ASSERT_FALSE(IS_ERR(gap));
    ASSERT_NE(gap->info, nullptr);
    // Offsets 0 and 1 match their indexes, but index 2 sits on offset 3. The masks therefore stop
    // at 0x3 and the third member is handled by itself.
    EXPECT_EQ(gap->info->get_mask[0], 0x3u);
    EXPECT_EQ(gap->info->set_mask[0], 0x3u);
    gpiod_put_array(gap);

    gpiod_descs* shifted = gpiod_get_array(consumer, "shifted", gpio_init::asis);
    ASSERT_FALSE(IS_ERR(shifted));
    // Index 0 is on offset 1, so the bitmap does not line up from the start and no fast-path
    // information is built.
    EXPECT_EQ(shifted->info, nullptr);
    gpiod_put_array(shifted);

    gpiod_descs* mixed = gpiod_get_array(consumer, "mixed", gpio_init::out_low);
    ASSERT_FALSE(IS_ERR(mixed));
    values = 0x3;
    ASSERT_EQ(gpiod_set_raw_array_value(mixed->desc_count, mixed->desc, mixed->info, &values), 0);
    EXPECT_EQ(m.level[4], 1);
    EXPECT_EQ(other.level[0], 1);
    gpiod_put_array(mixed);
    EXPECT_EQ(gpiod_get_array_value(1, nullptr, nullptr, &values), -EINVAL);
    EXPECT_EQ(gpiod_get_array_optional(consumer, "none", gpio_init::asis), nullptr);
}

TEST_F(GpioTest, ManagedLinesGoWithTheirDevice)
{
    gpio_model& m = model(4, -1, "managed");
    ASSERT_EQ(add(m), 0);
    static gpiod_lookup_entry entries[] = {{"managed", 0, "a", 0, 0}, {"managed", 1, "b", 0, 0}, {}};
    static gpiod_lookup_table table = {{}, "consumer0", entries};
    use_table(&table);
    gpio_desc* a = devm_gpiod_get(consumer, "a", gpio_init::out_high);
    ASSERT_FALSE(IS_ERR(a));
    gpio_desc* b1 = devm_gpiod_get(consumer, "b", gpio_init::in | gpio_init::nonexclusive);
    gpio_desc* b2 = devm_gpiod_get(consumer, "b", gpio_init::in | gpio_init::nonexclusive);
    EXPECT_EQ(b1, b2);  // one record: the line is put once
    ASSERT_EQ(devm_gpio_request(consumer, unsigned(m.chip.base) + 2, "legacy"), 0);
    EXPECT_EQ(devm_gpiod_get_optional(consumer, "c", gpio_init::asis), nullptr);
    // Giving the line back early also has to drop its device record, or the release below would
    // put the line a second time.
    devm_gpiod_put(consumer, a);
    EXPECT_FALSE(flag(line(m, 0), GPIOD_REQUESTED));
    EXPECT_GT(devres_release_device(consumer), 0);
    for (unsigned i = 0; i < 4; i++)
        EXPECT_FALSE(flag(line(m, i), GPIOD_REQUESTED)) << i;
    // A line the device never held is reported.
    expect_warning = true;
    devm_gpiod_put(consumer, line(m, 3));
    EXPECT_TRUE(logged("WARNING"));
}

TEST_F(GpioTest, LegacyNumbers)
{
    gpio_model& m = model(8, 40);
    ASSERT_EQ(add(m), 0);
    // The chip covers 40 to 47, so 33 is a valid number with no chip behind it yet: a reason to
    // retry later, not a bad argument.
    EXPECT_EQ(gpio_request(33, "x"), -EPROBE_DEFER);
    ASSERT_EQ(gpio_request_one(41, GPIO_REQ_INIT_HIGH | GPIO_REQ_ACTIVE_LOW, "one"), 0);
    EXPECT_EQ(m.level[1], 1);  // a raw level, whatever the polarity
    EXPECT_TRUE(flag(line(m, 1), GPIOD_ACTIVE_LOW));
    gpio_free(41);
    EXPECT_FALSE(flag(line(m, 1), GPIOD_REQUESTED));

    // The third entry is taken already: the first two are given back.
    ASSERT_EQ(gpio_request(44, "taken"), 0);
    const gpio_request_entry array[] = {{42, GPIO_REQ_IN, "a"}, {43, 0, "b"}, {44, 0, "c"}};
    EXPECT_EQ(gpio_request_array(array, 3), -EBUSY);
    EXPECT_FALSE(flag(line(m, 2), GPIOD_REQUESTED));
    EXPECT_FALSE(flag(line(m, 3), GPIOD_REQUESTED));
    gpio_free(44);
    ASSERT_EQ(gpio_request_array(array, 3), 0);
    gpio_free_array(array, 3);

    expect_warning = true;
    // 600 lies outside the number space altogether, so it is refused with a warning, where 33
    // above was only deferred.
    EXPECT_EQ(gpio_request(600, "x"), -EINVAL);
    EXPECT_TRUE(logged("invalid GPIO 600"));
}

// ---- device tree ----

const char tree_source[] = R"(
/ {
    gpio0: gpio@0 {
        gpio-controller;
        #gpio-cells = <2>;
        gpio-reserved-ranges = <0 2 30 2>;
        gpio-line-names = "l0", "l1", "l2";
        hog {
            gpio-hog;
            gpios = <3 0 7 1>;
            output-high;
            line-name = "hogged";
        };
        stateless {
            gpio-hog;
            gpios = <9 0>;
        };
    };
    later: gpio@1 {
        gpio-controller;
        #gpio-cells = <2>;
    };
    narrow: gpio@2 {
        gpio-controller;
        #gpio-cells = <1>;
    };
    consumer {
        reset-gpios = <&gpio0 5 1>;
        enable-gpio = <&gpio0 6 0>;
        drain-gpios = <&gpio0 10 6>;
        source-gpios = <&gpio0 11 2>;
        pull-gpios = <&gpio0 12 0x10>;
        far-gpios = <&gpio0 40 0>;
        late-gpios = <&later 1 0>;
        narrow-gpios = <&narrow 1>;
        cd-gpios = <&gpio0 13 0>;
        cd-inverted;
        two-gpios = <&gpio0 14 0 &gpio0 15 1>;
    };
    oldspi {
        compatible = "fsl,spi";
        gpios = <&gpio0 20 0 &gpio0 21 0>;
    };
    newspi {
        compatible = "fsl,mpc8536-espi";
        gpios = <&gpio0 22 0>;
    };
};
)";

// Registers chips for two of the three controller nodes. gpio@1 is left without one so that a
// consumer line on it is deferred, and gpio@2 declares a single specifier cell to provoke a
// mismatch. Tests repoint consumer->of_node to act as another node.
struct GpioTreeTest : GpioTest {
    gpio_model* chip0 = nullptr;
    void SetUp() override
    {
        GpioTest::SetUp();
        load_tree(tree_source);
        chip0 = &model(32, -1, "gpio0");
        // The node must be attached before add(), because registration reads the reserved ranges,
        // line names and hogs from it.
        chip0->chip.of_node = of_find_node_by_path("/gpio@0");
        ASSERT_EQ(add(*chip0), 0);
        gpio_model& narrow = model(4, -1, "narrow");
        narrow.chip.of_node = of_find_node_by_path("/gpio@2");
        ASSERT_EQ(add(narrow), 0);
        consumer->of_node = of_find_node_by_path("/consumer");
    }
    void TearDown() override
    {
        consumer->of_node = nullptr;
        GpioTest::TearDown();
    }
};

TEST_F(GpioTreeTest, ChipNodeGivesReservedRangesNamesAndHogs)
{
    gpiochip* c = &chip0->chip;
    // gpio-reserved-ranges holds pairs of start and count: <0 2 30 2> takes out 0 and 1, then 30
    // and 31, so 2 is the first usable line.
    for (unsigned i : {0u, 1u, 30u, 31u})
        EXPECT_FALSE(gpiochip_line_is_valid(c, i)) << i;
    EXPECT_TRUE(gpiochip_line_is_valid(c, 2));
    EXPECT_STREQ(line(*chip0, 2)->name, "l2");
    EXPECT_EQ(line(*chip0, 3)->name, nullptr);
    // Line 3 high, line 7 high and active-low: its level is low.
    EXPECT_TRUE(flag(line(*chip0, 3), GPIOD_IS_HOGGED));
    EXPECT_TRUE(flag(line(*chip0, 7), GPIOD_IS_HOGGED));
    EXPECT_EQ(chip0->level[3], 1);
    EXPECT_EQ(chip0->level[7], 0);
    EXPECT_STREQ(gpiochip_is_requested(c, 7), "hogged");
    EXPECT_TRUE(logged("no hogging state specified, bailing out"));
    EXPECT_FALSE(flag(line(*chip0, 9), GPIOD_REQUESTED));
    // A reserved line cannot be requested.
    gpio_desc* d = line(*chip0, 0);
    EXPECT_EQ(gpiod_request(d, "x"), -EINVAL);
}

// The old SPI controller names its chip selects "gpios": its "cs" lines are those, while any
// other node's "cs" lines are only "cs-gpios" or "cs-gpio".
TEST_F(GpioTreeTest, TheOldSpiControllersSelectsAreItsGpios)
{
    consumer->of_node = of_find_node_by_path("/oldspi");
    EXPECT_EQ(gpiod_count(consumer, "cs"), 2);
    gpio_desc* d = gpiod_get_index(consumer, "cs", 1, gpio_init::asis);
    ASSERT_FALSE(IS_ERR(d)) << PTR_ERR(d);
    EXPECT_EQ(d, line(*chip0, 21));
    gpiod_put(d);
    consumer->of_node = of_find_node_by_path("/newspi");
    // The fallback depends on the compatible string, so this node's "gpios" property does not
    // count as its "cs" lines.
    EXPECT_EQ(gpiod_count(consumer, "cs"), -ENOENT);
    EXPECT_EQ(PTR_ERR(gpiod_get_index(consumer, "cs", 0, gpio_init::asis)), -ENOENT);
}

// The second cell of a two-cell specifier carries the flags: 1 gives active-low, 2 open-source, 6
// open-drain and 0x10 a pull-up. The rows with an error cover an index past the end, an absent
// property, a line beyond the chip, an unregistered controller and a wrong cell count.
TEST_F(GpioTreeTest, ConsumerPropertiesResolveWithTheirFlags)
{
    struct {
        const char* con_id;
        unsigned idx;
        long result;
        int offset;
        std::vector<unsigned> flags;
    } cases[] = {
        {"reset", 0, 0, 5, {GPIOD_ACTIVE_LOW}},
        {"enable", 0, 0, 6, {}},  // through the "gpio" suffix
        {"drain", 0, 0, 10, {GPIOD_OPEN_DRAIN}},
        {"source", 0, 0, 11, {GPIOD_OPEN_SOURCE}},
        {"pull", 0, 0, 12, {GPIOD_PULL_UP}},
        {"cd", 0, 0, 13, {GPIOD_ACTIVE_LOW}},  // "cd-inverted" flips it
        {"two", 1, 0, 15, {GPIOD_ACTIVE_LOW}},
        {"two", 2, -ENOENT, -1, {}},
        {"missing", 0, -ENOENT, -1, {}},
        {"far", 0, -EPROBE_DEFER, -1, {}},    // no chip of that node takes line 40
        {"late", 0, -EPROBE_DEFER, -1, {}},   // the controller has not registered
        {"narrow", 0, -EINVAL, -1, {}},       // one cell where the chip wants two
    };
    for (auto& c : cases) {
        gpio_desc* d = gpiod_get_index(consumer, c.con_id, c.idx, gpio_init::asis);
        if (c.result) {
            EXPECT_EQ(PTR_ERR(d), c.result) << c.con_id;
            continue;
        }
        ASSERT_FALSE(IS_ERR(d)) << c.con_id << " " << PTR_ERR(d);
        EXPECT_EQ(d, line(*chip0, unsigned(c.offset))) << c.con_id;
        // These four flags are compared both ways, so one that is set without being expected fails
        // the row too.
        for (unsigned bit : {GPIOD_ACTIVE_LOW, GPIOD_OPEN_DRAIN, GPIOD_OPEN_SOURCE, GPIOD_PULL_UP})
            EXPECT_EQ(flag(d, bit), std::find(c.flags.begin(), c.flags.end(), bit) != c.flags.end())
                << c.con_id << " bit " << bit;
        gpiod_put(d);
    }
    EXPECT_EQ(gpiod_count(consumer, "two"), 2);
    EXPECT_EQ(gpiod_count(consumer, "missing"), -ENOENT);
    EXPECT_EQ(of_get_named_gpio_flags(consumer->of_node, "reset-gpios", 0, nullptr), chip0->chip.base + 5);

    // The controller that was missing registers: the deferred lookup now succeeds.
    gpio_model& later = model(4, -1, "later");
    later.chip.of_node = of_find_node_by_path("/gpio@1");
    ASSERT_EQ(add(later), 0);
    gpio_desc* d = gpiod_get(consumer, "late", gpio_init::in);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(d, line(later, 1));
    gpiod_put(d);

    // Straight from a node, managed.
    d = devm_gpiod_get_from_of_node(consumer, consumer->of_node, "reset-gpios", 0, gpio_init::out_high, "rst");
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(chip0->level[5], 0);
    EXPECT_EQ(PTR_ERR(fwnode_get_named_gpiod(nullptr, "reset-gpios", 0, gpio_init::asis, "x")), -EINVAL);
}

}  // namespace

namespace {

// A hog that fails after others took their lines fails the registration, and the lines
// already hogged are given back with everything they hold.
TEST_F(GpioTest, AFailingTreeHogUndoesTheHogsBeforeIt)
{
    load_tree(R"(
/ {
    gpio@0 {
        gpio-controller;
        #gpio-cells = <2>;
        first { gpio-hog; gpios = <4 0>; output-low; };
        again { gpio-hog; gpios = <4 0>; output-high; };
    };
};
)");
    gpio_model& m = model(8);
    m.chip.of_node = of_find_node_by_path("/gpio@0");
    // Taken after the model exists and before add(), so the comparison below covers what the
    // registration itself allocates.
    long live = host::alloc_live;
    EXPECT_EQ(add(m), -EBUSY);
    EXPECT_TRUE(logged("requesting hog GPIO again (chip model, offset 4) failed, -16"));
    EXPECT_EQ(host::alloc_live, live);
    // A chip left on the list after the failure could still be found by later lookups.
    EXPECT_TRUE(list_empty(&gpiochip_device_list));
}

}  // namespace
