// Bus recovery by clocking SCL over a model of the two lines with a device that holds SDA low
// for a number of clocks, the checks of the recovery set-up at registration, and the bus
// timing properties of the tree.
#include "../base/fixture.h"
#include "../of/dt_fixture.h"

#include <string>

#include <asm/delay.h>
#include <varnu/errno.h>
#include <varnu/i2c.h>
#include <varnu/of.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// SCL and SDA as open-drain lines: a line is high unless the master or the device pulls it.
struct lines {
    bool scl_master_low = false;
    bool scl_stuck_low = false;      // a device keeps SCL low
    bool sda_master_low = false;
    int device_holds_sda_for = 0;    // clocks until the device lets SDA go
    int pulses = 0;                  // rising SCL edges the master made
    int bus_free_calls = 0;
    int prepared = 0, unprepared = 0;
    std::string trace;               // "C0 C1 D0 ..." in order
};

// The callbacks receive only the adapter, so they find the simulated lines through this pointer.
// SetUp aims it at the fixture's own lines.
lines* bus;

// A released line still reads low when a device pulls it. That is how the recovery can notice a
// stuck SCL after setting it high.
int get_scl(i2c_adapter*) { return !(bus->scl_master_low || bus->scl_stuck_low); }
void set_scl(i2c_adapter*, int v)
{
    bus->trace += v ? "C1 " : "C0 ";
    // Only a change from low to high counts as a clock. The first "C1" of a recovery finds the
    // line already released, so it neither counts as a pulse nor brings the device closer to
    // letting go of SDA.
    if (v && bus->scl_master_low) {
        bus->pulses++;
        if (bus->device_holds_sda_for > 0)
            bus->device_holds_sda_for--;
    }
    bus->scl_master_low = !v;
}
int get_sda(i2c_adapter*) { return !(bus->sda_master_low || bus->device_holds_sda_for > 0); }
void set_sda(i2c_adapter*, int v)
{
    bus->trace += v ? "D1 " : "D0 ";
    bus->sda_master_low = !v;
}
// Gives the same answer as reading SDA but counts its calls, so a test can tell which of the two
// the recovery used.
int get_bus_free(i2c_adapter* a)
{
    bus->bus_free_calls++;
    return get_sda(a);
}
int bus_free_error(i2c_adapter*)
{
    bus->bus_free_calls++;
    return -EIO;
}
void prepare(i2c_adapter*) { bus->prepared++; }
void unprepare(i2c_adapter*) { bus->unprepared++; }

// The value 42 matches no result of the generic routine, so seeing it proves that this function
// was called and its result passed on.
int own_recovery(i2c_adapter*) { return 42; }

// The recovery information starts complete, with all accessors and the generic routine. Each test
// takes away or replaces the part it is about.
class I2cRecoveryTest : public DeviceModelTest {
protected:
    lines l;
    i2c_adapter adap{};
    i2c_bus_recovery_info bri = {};

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        bus = &l;
        adap.dev.kobj.name = "i2c-3";
        bri.recover_bus = i2c_generic_scl_recovery;
        bri.get_scl = get_scl;
        bri.set_scl = set_scl;
        bri.get_sda = get_sda;
        bri.set_sda = set_sda;
        bri.prepare_recovery = prepare;
        bri.unprepare_recovery = unprepare;
        adap.bus_recovery_info = &bri;
    }
    void TearDown() override
    {
        adap.dev.kobj.name = nullptr;
        // The lines live in the fixture object, so the pointer is cleared before that object goes
        // away.
        bus = nullptr;
        EXPECT_FALSE(logged("WARNING")) << test_log;
        DeviceModelTest::TearDown();
    }
};

// After each clock the recovery looks at the bus and stops once it is free, with nine clocks as
// the limit. A device that holds SDA for 5 clocks gives 5 pulses and 0; one that holds it for 12
// still has 3 to go after the ninth, so the result is -EBUSY.
TEST_F(I2cRecoveryTest, PulsesUntilTheDeviceReleasesSda)
{
    struct {
        const char* what;
        int holds_for;
        bool use_bus_free;
        int result;
        int pulses;
    } cases[] = {
        {"released after one clock (the setup edge does not count)", 1, false, 0, 1},
        {"released after five clocks", 5, false, 0, 5},
        {"released on the ninth clock", 9, false, 0, 9},
        {"still held after nine clocks", 12, false, -EBUSY, 9},
        {"bus-free test preferred over SDA", 3, true, 0, 3},
    };
    for (const auto& c : cases) {
        // Resets line states, counters and trace together, so the counts below belong to this case
        // alone.
        l = {};
        l.device_holds_sda_for = c.holds_for;
        bri.get_bus_free = c.use_bus_free ? get_bus_free : nullptr;
        EXPECT_EQ(i2c_recover_bus(&adap), c.result) << c.what;
        EXPECT_EQ(l.pulses, c.pulses) << c.what;
        EXPECT_EQ(l.prepared, 1) << c.what;
        EXPECT_EQ(l.unprepared, 1) << c.what;
        // One call for each pulse when the test function is given, none when SDA is read instead.
        EXPECT_EQ(l.bus_free_calls, c.use_bus_free ? c.pulses : 0) << c.what;
        // Lines released at the end, SDA following SCL so that no pulse reads as START/STOP.
        EXPECT_FALSE(l.scl_master_low) << c.what;
        EXPECT_FALSE(l.sda_master_low) << c.what;
        // Searching backwards from position 0 tests whether the trace starts with this text: both
        // lines released, then one full clock in which SDA changes right after SCL.
        EXPECT_EQ(l.trace.rfind("C1 D1 C0 D0 C1 D1 ", 0), 0u) << c.what << ": " << l.trace;
    }
}

TEST_F(I2cRecoveryTest, SclStuckLowEndsAtOnce)
{
    l.scl_stuck_low = true;
    EXPECT_EQ(i2c_recover_bus(&adap), -EBUSY);
    // SCL is checked before any clock is made, so the recovery ends without a single pulse.
    EXPECT_EQ(l.pulses, 0);
    EXPECT_TRUE(logged("SCL is stuck low, exit recovery")) << test_log;
    EXPECT_EQ(l.unprepared, 1) << "unprepare runs on the error path too";
}

TEST_F(I2cRecoveryTest, NoWayToSeeTheBusGivesNinePulsesAndSuccess)
{
    bri.get_sda = nullptr;
    bri.get_bus_free = nullptr;
    // The device holds SDA far beyond nine clocks, yet the result is 0: with neither reader
    // present, the recovery has nothing that could show a failure.
    l.device_holds_sda_for = 100;
    unsigned long long before = host::delayed_us;
    EXPECT_EQ(i2c_recover_bus(&adap), 0);
    EXPECT_EQ(l.pulses, 9);
    // Each pulse is a full 10 us cycle: 3 + 3 low, 5 + 3 high; 8 us to start.
    EXPECT_EQ(host::delayed_us - before, 8u + 9u * 14u);
}

TEST_F(I2cRecoveryTest, BusFreeErrorKeepsPulsingAndIsReturned)
{
    // A negative answer does not count as a free bus. The pulses go on to the ninth, the function
    // is asked after each one, and its last error becomes the result in place of -EBUSY.
    bri.get_bus_free = bus_free_error;
    EXPECT_EQ(i2c_recover_bus(&adap), -EIO);
    EXPECT_EQ(l.bus_free_calls, 9);
}

TEST_F(I2cRecoveryTest, NoRecoveryInformationIsNotSupported)
{
    adap.bus_recovery_info = nullptr;
    EXPECT_EQ(i2c_recover_bus(&adap), -EOPNOTSUPP);
}

// The generic routine needs both SCL accessors and at least one for SDA. A controller's own
// routine needs none of them, so it is kept with every accessor null.
TEST_F(I2cRecoveryTest, RegistrationDropsRecoveryThatCannotWork)
{
    struct {
        const char* what;
        bool recover, get_scl, set_scl, get_sda, set_sda;
        bool generic;
        const char* message;  // null: kept; "" dropped without an error message
    } cases[] = {
        {"no routine", false, true, true, true, true, true, ""},
        {"generic without get_scl", true, false, true, true, true, true, "Not using recovery: no {get|set}_scl() found"},
        {"generic without set_scl", true, true, false, true, true, true, "Not using recovery: no {get|set}_scl() found"},
        {"generic without any SDA access", true, true, true, false, false, true,
         "Not using recovery: either get_sda() or set_sda() needed"},
        {"generic with get_sda only", true, true, true, true, false, true, nullptr},
        {"generic with set_sda only", true, true, true, false, true, true, nullptr},
        {"controller's own routine without accessors", true, false, false, false, false, false, nullptr},
    };
    for (const auto& c : cases) {
        test_log.clear();
        i2c_bus_recovery_info info = {};
        info.recover_bus = c.recover ? (c.generic ? i2c_generic_scl_recovery : own_recovery) : nullptr;
        info.get_scl = c.get_scl ? get_scl : nullptr;
        info.set_scl = c.set_scl ? set_scl : nullptr;
        info.get_sda = c.get_sda ? get_sda : nullptr;
        info.set_sda = c.set_sda ? set_sda : nullptr;
        adap.bus_recovery_info = &info;
        // Rejected information is dropped by clearing the adapter's pointer, so a later recovery
        // call finds none. The structure itself stays with the caller.
        i2c_init_recovery(&adap);
        if (!c.message) {
            EXPECT_EQ(adap.bus_recovery_info, &info) << c.what;
            EXPECT_FALSE(logged("Not using recovery")) << c.what;
        } else {
            EXPECT_EQ(adap.bus_recovery_info, nullptr) << c.what;
            // An empty string means that the information is dropped but no particular message is
            // required.
            if (*c.message)
                EXPECT_TRUE(logged(c.message)) << c.what << ": " << test_log;
        }
        if (!c.generic && c.recover)
            EXPECT_EQ(i2c_recover_bus(&adap), 42) << c.what;
    }
    // The last info was local to the loop body, so the adapter must not keep pointing at it.
    adap.bus_recovery_info = nullptr;
}

class I2cTimingsTest : public DeviceModelTest {
protected:
    device dev{};
    void TearDown() override
    {
        dt_test::reset_live_tree();
        DeviceModelTest::TearDown();
    }
    // Builds a tree with one i2c node holding the given properties and parses it into a fresh
    // structure. The caller must reset the tree before the next call.
    i2c_timings parse(const std::string& props, bool defaults)
    {
        dt_test::make_live_tree(dt_test::compile_dts("/ { i2c { " + props + " }; };"));
        dev.of_node = of_find_node_by_name(nullptr, "i2c");
        dev.fwnode = dev.of_node ? &dev.of_node->fwnode : nullptr;
        i2c_timings t;
        // The structure is filled with a pattern first, so a field that the parser leaves
        // unwritten cannot pass for 0. This matters most for the case without properties and
        // defaults, where all six must come back as 0.
        memset(&t, 0xa5, sizeof(t));
        i2c_parse_fw_timings(&dev, &t, defaults);
        of_node_put(dev.of_node);
        return t;
    }
};

// The default rise and fall times depend on the bus frequency: 1000 and 300 ns at 100 kHz, 300 and
// 300 at 400 kHz, 120 and 120 at 1 MHz. The default for the SDA fall is the SCL fall already
// found, so a given 77 appears in both. The last case uses a different number for each property,
// so that swapped fields would show.
TEST_F(I2cTimingsTest, PropertiesAndDefaults)
{
    struct {
        const char* what;
        const char* props;
        bool defaults;
        i2c_timings want;
    } cases[] = {
        {"nothing, defaults", "", true, {100000, 1000, 300, 0, 300, 0}},
        {"nothing, no defaults", "", false, {0, 0, 0, 0, 0, 0}},
        {"fast mode", "clock-frequency = <400000>;", true, {400000, 300, 300, 0, 300, 0}},
        {"fast mode plus", "clock-frequency = <1000000>;", true, {1000000, 120, 120, 0, 120, 0}},
        {"SDA fall follows the given SCL fall", "i2c-scl-falling-time-ns = <77>;", true, {100000, 1000, 77, 0, 77, 0}},
        {"every property given",
         "clock-frequency = <50000>; i2c-scl-rising-time-ns = <11>; i2c-scl-falling-time-ns = <12>; "
         "i2c-scl-internal-delay-ns = <13>; i2c-sda-falling-time-ns = <14>; i2c-sda-hold-time-ns = <15>;",
         false, {50000, 11, 12, 13, 14, 15}},
    };
    for (const auto& c : cases) {
        i2c_timings t = parse(c.props, c.defaults);
        EXPECT_EQ(t.bus_freq_hz, c.want.bus_freq_hz) << c.what;
        EXPECT_EQ(t.scl_rise_ns, c.want.scl_rise_ns) << c.what;
        EXPECT_EQ(t.scl_fall_ns, c.want.scl_fall_ns) << c.what;
        EXPECT_EQ(t.scl_int_delay_ns, c.want.scl_int_delay_ns) << c.what;
        EXPECT_EQ(t.sda_fall_ns, c.want.sda_fall_ns) << c.what;
        EXPECT_EQ(t.sda_hold_ns, c.want.sda_hold_ns) << c.what;
        dt_test::reset_live_tree();
    }
}

}  // namespace
