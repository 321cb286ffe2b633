// Zones from the device tree's "thermal-zones": a good zone with its trips, coefficients and
// cooling map; each bad description refused with its message while the others register; a
// cooling reference without limits; and a sensor's registration, which defers until its
// zone exists and then switches the zone on.
#include "provider.h"

#include "../../../drivers/thermal/thermal_core.h"
#include "../of/dt_fixture.h"

#include <varnu/of.h>

namespace varnu::test {
namespace {

struct OfThermalTest : ThermalTest {
    void TearDown() override
    {
        // Takes things down from the users to the base: cooling devices and their bindings, then
        // the zones parsed from the tree, then the tree itself. The base TearDown() calls
        // release_all() again, which finds both vectors empty and does nothing.
        release_all();
        // The table cases destroy their zones and reset the tree in each round, so no live tree
        // may be left here. When an ASSERT ends a round early, this call does that round's
        // cleanup.
        if (of_root)
            of_thermal_zones_destroy();
        dt_test::reset_live_tree();
        ThermalTest::TearDown();
    }
    // Puts the zone text into a tree with the nodes it may refer to. The cell counts set how many
    // numbers follow each reference: one id after &sensor, a lower and an upper limit after &fan0,
    // and a single number after &fan1, one short of a limit pair. The text in extra lands at the
    // root, beside these nodes.
    void load(const std::string& zones, const std::string& extra = "")
    {
        dt_test::make_live_tree(dt_test::compile_dts("/ {\n"
                                                     "  sensor: sensor { #thermal-sensor-cells = <1>; };\n"
                                                     "  fan0: fan0 { #cooling-cells = <2>; };\n"
                                                     "  fan1: fan1 { #cooling-cells = <1>; };\n" +
                                                     extra + "  thermal-zones {\n" + zones + "  };\n};\n"));
    }
};

// The trips are numbered in the order written, so alert is trip 0 and crit is trip 1. The
// upper-case PASSIVE reads back as "passive", which shows that type names match in any case. The
// map ties trip 0 to fan0 with limits 1 to 3 and weight 40. Inside a cell list, device tree source
// needs the parentheses around -5.
const char* const GOOD_ZONE = R"(
    cpu-thermal {
      polling-delay-passive = <250>;
      polling-delay = <1000>;
      thermal-sensors = <&sensor 0>;
      coefficients = <2 (-5)>;
      sustainable-power = <1500>;
      trips {
        cpu_alert: alert { temperature = <70000>; hysteresis = <2000>; type = "PASSIVE"; };
        cpu_crit: crit { temperature = <105000>; hysteresis = <0>; type = "critical"; };
      };
      cooling-maps {
        map0 { trip = <&cpu_alert>; cooling-device = <&fan0 1 3>; contribution = <40>; };
      };
    };
)";

TEST_F(OfThermalTest, GoodZoneRegistersDisabledWithItsDescription)
{
    load(GOOD_ZONE);
    ASSERT_EQ(of_thermal_zones_parse(), 0);
    thermal_zone* tz = thermal_zone_get_zone_by_name("cpu-thermal");
    ASSERT_FALSE(IS_ERR(tz));
    EXPECT_EQ(tz->trips, 2);
    EXPECT_EQ(tz->trips_disabled, 0u);
    EXPECT_EQ(zone_file(tz, "mode"), "disabled\n");
    EXPECT_EQ(zone_file(tz, "trip_point_0_type"), "passive\n");
    EXPECT_EQ(zone_file(tz, "trip_point_1_type"), "critical\n");
    EXPECT_EQ(zone_file(tz, "trip_point_0_hyst"), "2000\n");
    // The first coefficient is the slope and the second the offset. A cell is unsigned, so -5 is
    // stored as 0xfffffffb and must be read back as a signed int.
    EXPECT_EQ(zone_file(tz, "slope"), "2\n");
    EXPECT_EQ(zone_file(tz, "offset"), "-5\n");
    EXPECT_EQ(zone_file(tz, "sustainable_power"), "1500\n");
    EXPECT_TRUE(tz->tzp->no_hwmon);
    // No sensor yet: no temperature, no polling.
    EXPECT_EQ(zone_file(tz, "temp"), "error -22");
    EXPECT_FALSE(timer_pending(&tz->poll_queue.timer));
    EXPECT_EQ(of_thermal_get_ntrips(tz), 2);
    EXPECT_TRUE(of_thermal_is_trip_valid(tz, 1));
    EXPECT_FALSE(of_thermal_is_trip_valid(tz, 2));
    int crit = 0;
    EXPECT_EQ(tz->ops->get_crit_temp(tz, &crit), 0);
    EXPECT_EQ(crit, 105000);
    thermal_trip_type type;
    EXPECT_EQ(tz->ops->get_trip_type(tz, 2, &type), -EDOM);
    // A valid description is parsed without a message. The table test below relies on this, since
    // it compares the whole log while this same zone is in the tree.
    EXPECT_EQ(test_log, "");
}

// Each bad zone is refused with its messages, and the good zone beside it still registers.
TEST_F(OfThermalTest, BadZonesAreRefusedWithTheirMessages)
{
    const char* const trip_ok = "trips { t: t { temperature = <60000>; hysteresis = <0>; type = \"active\"; }; };";
    // The body becomes the content of a node named bad, and log is the full text that parsing must
    // print. The numbers in it are negative errno values: -22 is EINVAL, -19 is ENODEV and -2 is
    // ENOENT. A missing type and an unknown one print the same first line and differ just in this
    // number, -22 against -19.
    struct {
        const char* what;
        std::string body;
        std::string log;
    } cases[] = {
        {"no passive delay", "polling-delay = <0>;",
         "thermal_sys: bad: missing polling-delay-passive property\n"
         "thermal_sys: failed to build thermal zone bad: -22\n"},
        {"no polling delay", "polling-delay-passive = <0>;",
         "thermal_sys: bad: missing polling-delay property\n"
         "thermal_sys: failed to build thermal zone bad: -22\n"},
        {"no temperature", "polling-delay-passive = <0>; polling-delay = <0>; trips { t { hysteresis = <0>; type = \"hot\"; }; };",
         "thermal_sys: missing temperature property\nthermal_sys: failed to build thermal zone bad: -22\n"},
        {"no hysteresis",
         "polling-delay-passive = <0>; polling-delay = <0>; trips { t { temperature = <1>; type = \"hot\"; }; };",
         "thermal_sys: missing hysteresis property\nthermal_sys: failed to build thermal zone bad: -22\n"},
        {"no type", "polling-delay-passive = <0>; polling-delay = <0>; trips { t { temperature = <1>; hysteresis = <0>; }; };",
         "thermal_sys: wrong trip type property\nthermal_sys: failed to build thermal zone bad: -22\n"},
        {"unknown type",
         "polling-delay-passive = <0>; polling-delay = <0>; trips { t { temperature = <1>; hysteresis = <0>; type = \"warm\"; }; };",
         "thermal_sys: wrong trip type property\nthermal_sys: failed to build thermal zone bad: -19\n"},
        {"map without trip",
         std::string("polling-delay-passive = <0>; polling-delay = <0>; ") + trip_ok +
             " cooling-maps { m { cooling-device = <&fan0 0 1>; }; };",
         "thermal_sys: missing trip property\nthermal_sys: failed to build thermal zone bad: -19\n"},
        {"map to another zone's trip",
         std::string("polling-delay-passive = <0>; polling-delay = <0>; ") + trip_ok +
             " cooling-maps { m { trip = <&cpu_alert>; cooling-device = <&fan0 0 1>; }; };",
         "thermal_sys: failed to build thermal zone bad: -19\n"},
        {"map without devices",
         std::string("polling-delay-passive = <0>; polling-delay = <0>; ") + trip_ok + " cooling-maps { m { trip = <&t>; }; };",
         "thermal_sys: Add a cooling_device property with at least one device\n"
         "thermal_sys: failed to build thermal zone bad: -2\n"},
        // Without "#cooling-cells" the first entry has no arguments and the next one is a
        // phandle of 0.
        {"map to a node that is not a cooling device",
         std::string("polling-delay-passive = <0>; polling-delay = <0>; ") + trip_ok +
             " cooling-maps { m { trip = <&t>; cooling-device = <&t 0 1>; }; };",
         "thermal_sys: wrong reference to cooling device, missing limits\n"
         "thermal_sys: Invalid cooling-device entry\n"
         "thermal_sys: failed to build thermal zone bad: -2\n"},
    };
    for (const auto& c : cases) {
        // Besides being the neighbour that must survive, the good zone supplies the cpu_alert
        // label that one case refers to; without it that source would not compile.
        load(std::string(GOOD_ZONE) + "    bad { " + c.body + " };\n");
        test_log.clear();
        // A refused zone does not fail the parse as a whole: the result is still 0, and the
        // refusal shows in the log and in the failed lookup.
        ASSERT_EQ(of_thermal_zones_parse(), 0) << c.what;
        EXPECT_EQ(test_log, c.log) << c.what;
        EXPECT_EQ(thermal_zone_get_zone_by_name("bad"), ERR_PTR(-ENODEV)) << c.what;
        EXPECT_FALSE(IS_ERR(thermal_zone_get_zone_by_name("cpu-thermal"))) << c.what;
        // The zones go while the tree is still live, the order TearDown() keeps too, and the next
        // round can then register the same names again.
        of_thermal_zones_destroy();
        dt_test::reset_live_tree();
    }
}

// More trips than a zone can have, up to a count past the width of the trips' mask: the zone
// is refused and the good one beside it registers.
TEST_F(OfThermalTest, ZoneWithMoreTripsThanAllowedIsRefused)
{
    for (int count : {THERMAL_TRIPS_MAX + 1, 32, 40}) {
        std::string trips;
        // Each trip is valid by itself and has its own name, since sibling nodes need distinct
        // ones. That leaves the number of trips as the reason for the refusal.
        for (int i = 0; i < count; i++)
            trips += "t" + std::to_string(i) + " { temperature = <1>; hysteresis = <0>; type = \"hot\"; }; ";
        load(std::string(GOOD_ZONE) + "    many { polling-delay-passive = <0>; polling-delay = <0>; trips { " + trips +
             "}; };\n");
        ASSERT_EQ(of_thermal_zones_parse(), 0) << count;
        EXPECT_EQ(thermal_zone_get_zone_by_name("many"), ERR_PTR(-ENODEV)) << count;
        EXPECT_FALSE(IS_ERR(thermal_zone_get_zone_by_name("cpu-thermal"))) << count;
        of_thermal_zones_destroy();
        dt_test::reset_live_tree();
    }
}

// Three zones in one tree with three outcomes: plain registers although it has no trips node, off
// is left out because of its status, and the 20-character name is turned down with -22. The parse
// result is 0 all the same.
TEST_F(OfThermalTest, ZoneWithoutTripsAndDisabledZones)
{
    load("    plain { polling-delay-passive = <0>; polling-delay = <0>; };\n"
         "    off { status = \"disabled\"; polling-delay-passive = <0>; polling-delay = <0>; };\n"
         "    long-name-of-twenty1 { polling-delay-passive = <0>; polling-delay = <0>; };\n");
    ASSERT_EQ(of_thermal_zones_parse(), 0);
    thermal_zone* tz = thermal_zone_get_zone_by_name("plain");
    ASSERT_FALSE(IS_ERR(tz));
    EXPECT_EQ(tz->trips, 0);
    // Without a coefficients property the zone gets slope 1 and offset 0, the pair that leaves a
    // reading unchanged.
    EXPECT_EQ(tz->tzp->slope, 1);
    EXPECT_EQ(tz->tzp->offset, 0);
    EXPECT_EQ(thermal_zone_get_zone_by_name("off"), ERR_PTR(-ENODEV));
    EXPECT_TRUE(logged("thermal_sys: Failed to build long-name-of-twenty1 zone -22\n")) << test_log;
}

// A cooling reference with one argument: the missing-limits message, and a binding with
// limits 0..0 once the device registers.
TEST_F(OfThermalTest, CoolingReferenceWithoutLimitsBindsZeroToZero)
{
    // A reference to &fan1 takes one cell, so this entry carries a single number where a lower and
    // an upper limit are expected. The 2 is used as neither: both limits end up 0.
    load("    one-arg { polling-delay-passive = <0>; polling-delay = <0>;\n"
         "      trips { t: t { temperature = <60000>; hysteresis = <0>; type = \"active\"; }; };\n"
         "      cooling-maps { m { trip = <&t>; cooling-device = <&fan1 2>; contribution = <7>; }; };\n"
         "    };\n");
    ASSERT_EQ(of_thermal_zones_parse(), 0);
    EXPECT_TRUE(logged("thermal_sys: wrong reference to cooling device, missing limits\n")) << test_log;
    thermal_zone* tz = thermal_zone_get_zone_by_name("one-arg");
    ASSERT_FALSE(IS_ERR(tz));
    fake_cdev state;
    // The zone was registered before its cooling device existed, so the binding comes about during
    // this call, with the device identified by its tree node.
    cooling_device* cdev = thermal_of_cooling_device_register(of_find_node_by_path("/fan1"), "fan", &state, &fake_cdev_ops);
    ASSERT_FALSE(IS_ERR(cdev));
    cdevs.push_back(cdev);
    thermal_instance* instance = get_thermal_instance(tz, cdev, 0);
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->lower, 0u);
    EXPECT_EQ(instance->upper, 0u);
    EXPECT_EQ(instance->weight, 7u);
}

struct fake_sensor {
    int temperature = 30000;
    int reads = 0;
};
int sensor_temp(void* data, int* temp)
{
    auto* s = static_cast<fake_sensor*>(data);
    s->reads++;
    *temp = s->temperature;
    return 0;
}
// Filled in by position, so the temperature callback has to stay the first member of the ops type.
// The null entries are callbacks this sensor does not offer.
const of_thermal_sensor_ops sensor_ops = {sensor_temp, nullptr, nullptr, nullptr, nullptr};

TEST_F(OfThermalTest, SensorDefersUntilItsZoneAndThenSwitchesItOn)
{
    load(GOOD_ZONE);
    device dev{};
    dev.of_node = of_find_node_by_path("/sensor");
    device nodeless{};
    fake_sensor sensor;
    // The tree describes zones but none is registered yet, so the caller is told to try again
    // later. Once they exist, an id that no zone refers to gets -ENODEV instead, as 1 does below.
    EXPECT_EQ(thermal_zone_of_sensor_register(&dev, 0, &sensor, &sensor_ops), ERR_PTR(-EPROBE_DEFER));
    ASSERT_EQ(of_thermal_zones_parse(), 0);
    EXPECT_EQ(thermal_zone_of_sensor_register(&nodeless, 0, &sensor, &sensor_ops), ERR_PTR(-EINVAL));
    EXPECT_EQ(thermal_zone_of_sensor_register(&dev, 1, &sensor, &sensor_ops), ERR_PTR(-ENODEV));
    EXPECT_EQ(thermal_zone_of_sensor_register(&dev, 0, &sensor, nullptr), ERR_PTR(-EINVAL));

    fake_cdev fan;
    cooling_device* cdev = thermal_of_cooling_device_register(of_find_node_by_path("/fan0"), "fan", &fan, &fake_cdev_ops);
    ASSERT_FALSE(IS_ERR(cdev));
    cdevs.push_back(cdev);
    thermal_zone* tz = thermal_zone_of_sensor_register(&dev, 0, &sensor, &sensor_ops);
    ASSERT_FALSE(IS_ERR(tz));
    EXPECT_EQ(zone_file(tz, "mode"), "enabled\n");
    EXPECT_EQ(tz->polling_delay, 1000);
    EXPECT_EQ(tz->passive_delay, 250);
    EXPECT_TRUE(timer_pending(&tz->poll_queue.timer));
    EXPECT_GE(sensor.reads, 1);
    EXPECT_EQ(zone_file(tz, "temp"), "30000\n");

    // Past the passive trip the map's fan starts at its lower limit plus one step.
    thermal_instance* instance = get_thermal_instance(tz, cdev, 0);
    ASSERT_TRUE(instance);
    EXPECT_EQ(std::make_pair(instance->lower, instance->upper), std::make_pair(1ul, 3ul));
    EXPECT_EQ(instance->weight, 40u);
    // 75000 lies above the alert trip at 70000 and below the critical one at 105000, so trip 0
    // alone acts: the fan moves from 0 to 1 and the passive counter becomes 1.
    sensor.temperature = 75000;
    thermal_zone_device_update(tz, 0);
    EXPECT_EQ(fan.cur, 1u);
    EXPECT_EQ(tz->passive, 1);

    EXPECT_EQ(write_zone_file(tz, "mode", "disabled"), 8);
    EXPECT_EQ(tz->polling_delay, 0);
    // This detaches the sensor but keeps the zone: its files can still be read, and temp gives -22
    // just as it did before a sensor came.
    thermal_zone_of_sensor_unregister(&dev, tz);
    EXPECT_EQ(tz->ops->get_temp, nullptr);
    EXPECT_EQ(zone_file(tz, "temp"), "error -22");
}

// The counterpart of the deferral above: with no thermal-zones node there is no zone to wait for,
// so the sensor gets -ENODEV and not -EPROBE_DEFER. The tree is built directly because load() puts
// that node into every tree it makes.
TEST_F(OfThermalTest, NoZonesNodeMeansNoSensorZone)
{
    dt_test::make_live_tree(dt_test::compile_dts("/ { sensor { #thermal-sensor-cells = <0>; }; };\n"));
    EXPECT_EQ(of_thermal_zones_parse(), 0);
    EXPECT_EQ(test_log, "");
    device dev{};
    dev.of_node = of_find_node_by_path("/sensor");
    fake_sensor sensor;
    EXPECT_EQ(thermal_zone_of_sensor_register(&dev, 0, &sensor, &sensor_ops), ERR_PTR(-ENODEV));
}

}  // namespace
}  // namespace varnu::test
