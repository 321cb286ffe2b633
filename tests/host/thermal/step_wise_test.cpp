// The step-wise governor through a zone's updates: the target each trend and crossing gives
// an instance, the state the cooling device is then given, and the passive counter that
// switches the zone to its passive polling.
#include "provider.h"

#include <optional>

namespace varnu::test {
namespace {

using ThermalStepWiseTest = ThermalTest;

constexpr int TRIP = 50000;
constexpr unsigned long NONE = THERMAL_TARGET_NONE;

struct pass {
    int temperature;
    thermal_trend trend;
    unsigned long cur;  // the device's state before the pass
};

struct step_case {
    const char* what;
    thermal_trip_type type;
    unsigned long lower, upper;
    std::optional<pass> prime;  // a first pass that initializes the instance
    pass measured;
    unsigned long target;
    int passive;
    std::vector<unsigned long> states;  // what the device was given in the measured pass
};

TEST_F(ThermalStepWiseTest, TargetsFollowTrendAndCrossing)
{
    const step_case cases[] = {
        {"first pass above the trip", THERMAL_TRIP_PASSIVE, 0, 3, {}, {60000, THERMAL_TREND_RAISING, 0}, 1, 1, {1}},
        {"first pass below the trip", THERMAL_TRIP_PASSIVE, 0, 3, {}, {40000, THERMAL_TREND_STABLE, 0}, NONE, 0, {0}},
        {"first pass climbs to lower", THERMAL_TRIP_PASSIVE, 2, 4, {}, {60000, THERMAL_TREND_RAISING, 0}, 2, 1, {2}},
        {"raising at upper stays at upper", THERMAL_TRIP_PASSIVE, 0, 3, pass{60000, THERMAL_TREND_RAISING, 0},
         {61000, THERMAL_TREND_RAISING, 3}, 3, 1, {3}},
        {"raising below the trip changes nothing", THERMAL_TRIP_PASSIVE, 0, 3, pass{60000, THERMAL_TREND_RAISING, 0},
         {45000, THERMAL_TREND_RAISING, 1}, 1, 1, {}},
        {"raise full jumps to upper", THERMAL_TRIP_PASSIVE, 0, 4, pass{60000, THERMAL_TREND_RAISING, 0},
         {60000, THERMAL_TREND_RAISE_FULL, 1}, 4, 1, {4}},
        {"dropping below the trip steps down", THERMAL_TRIP_PASSIVE, 0, 5, pass{60000, THERMAL_TREND_RAISING, 2},
         {40000, THERMAL_TREND_DROPPING, 2}, 1, 1, {1}},
        {"dropping below the trip caps at upper", THERMAL_TRIP_PASSIVE, 0, 3, pass{60000, THERMAL_TREND_RAISING, 0},
         {40000, THERMAL_TREND_DROPPING, 5}, 3, 1, {3}},
        {"dropping at lower ends the cooling", THERMAL_TRIP_PASSIVE, 0, 5, pass{60000, THERMAL_TREND_RAISING, 0},
         {40000, THERMAL_TREND_DROPPING, 0}, NONE, 0, {0}},
        {"dropping above the trip holds", THERMAL_TRIP_PASSIVE, 0, 5, pass{60000, THERMAL_TREND_RAISING, 2},
         {55000, THERMAL_TREND_DROPPING, 3}, 3, 1, {}},
        {"drop full above the trip goes to lower", THERMAL_TRIP_PASSIVE, 1, 5, pass{60000, THERMAL_TREND_RAISING, 3},
         {60000, THERMAL_TREND_DROP_FULL, 3}, 1, 1, {1}},
        {"drop full at lower below the trip ends it", THERMAL_TRIP_PASSIVE, 1, 5, pass{60000, THERMAL_TREND_RAISING, 0},
         {40000, THERMAL_TREND_DROP_FULL, 1}, NONE, 0, {0}},
        {"stable leaves the instance alone", THERMAL_TRIP_PASSIVE, 0, 5, pass{60000, THERMAL_TREND_RAISING, 0},
         {60000, THERMAL_TREND_STABLE, 1}, 1, 1, {}},
        {"an active trip does not count as passive", THERMAL_TRIP_ACTIVE, 0, 3, {}, {60000, THERMAL_TREND_RAISING, 0},
         1, 0, {1}},
    };
    for (const step_case& c : cases) {
        fake_zone z;
        z.temperature = 20000;
        z.trips = {{c.type, TRIP, 0}};
        thermal_zone_ops ops = basic_zone_ops();
        thermal_zone* tz = add_zone("step", &z, &ops, nullptr, 100, 0);
        fake_cdev dev;
        dev.max = 5;
        cooling_device* cdev = add_cdev("fan", &dev);
        ASSERT_TRUE(tz && cdev) << c.what;
        ASSERT_EQ(thermal_zone_bind_cooling_device(tz, 0, cdev, c.upper, c.lower, 0), 0) << c.what;
        thermal_instance* instance = get_thermal_instance(tz, cdev, 0);
        ASSERT_TRUE(instance);
        for (const pass* p : {c.prime ? &*c.prime : nullptr, &c.measured}) {
            if (!p)
                continue;
            dev.cur = p->cur;
            dev.set.clear();
            z.temperature = p->temperature;
            z.trend = p->trend;
            thermal_zone_device_update(tz, 0);
        }
        EXPECT_EQ(instance->target, c.target) << c.what;
        EXPECT_EQ(tz->passive, c.passive) << c.what;
        EXPECT_EQ(dev.set, c.states) << c.what;
        // Cooling for a passive trip polls the zone with its passive delay; nothing else polls.
        EXPECT_EQ(timer_pending(&tz->poll_queue.timer), c.passive > 0) << c.what;
        release_all();
    }
}

// Two instances on one device: the device takes the deepest target that asks for cooling,
// and goes back to 0 when none does.
TEST_F(ThermalStepWiseTest, DeviceTakesTheDeepestTarget)
{
    fake_zone z;
    z.temperature = 20000;
    z.trips = {{THERMAL_TRIP_ACTIVE, 50000, 0}, {THERMAL_TRIP_ACTIVE, 70000, 0}};
    thermal_zone_ops ops = basic_zone_ops();
    auto end = at_scope_end();
    thermal_zone* tz = add_zone("deep", &z, &ops);
    fake_cdev dev;
    cooling_device* cdev = add_cdev("fan", &dev);
    ASSERT_TRUE(tz && cdev);
    ASSERT_EQ(thermal_zone_bind_cooling_device(tz, 0, cdev, 1, 1, 0), 0);
    ASSERT_EQ(thermal_zone_bind_cooling_device(tz, 1, cdev, 4, 4, 0), 0);
    z.trend = THERMAL_TREND_RAISING;
    z.temperature = 60000;
    thermal_zone_device_update(tz, 0);
    EXPECT_EQ(dev.cur, 1u);
    z.temperature = 75000;
    thermal_zone_device_update(tz, 0);
    EXPECT_EQ(dev.cur, 4u);
    // Below the upper trip its instance lets go; the lower one still asks for 1.
    z.trend = THERMAL_TREND_DROPPING;
    z.temperature = 60000;
    thermal_zone_device_update(tz, 0);
    EXPECT_EQ(get_thermal_instance(tz, cdev, 1)->target, NONE);
    EXPECT_EQ(dev.cur, 1u);
    z.temperature = 30000;
    thermal_zone_device_update(tz, 0);
    EXPECT_EQ(get_thermal_instance(tz, cdev, 0)->target, NONE);
    EXPECT_EQ(dev.cur, 0u);
}

}  // namespace
}  // namespace varnu::test
