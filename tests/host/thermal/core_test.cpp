// The thermal core: registration checks, disabled trips, bindings and their files, the
// trip window, polling delays, the critical trip's once-a-boot power-off, zone lookup by
// name and the governor registry.
#include "provider.h"

#include <varnu/devres.h>
#include <varnu/jiffies.h>
#include <varnu/reboot.h>
#include <varnu/umh.h>

#include <cstring>

namespace varnu::test {
namespace {

using ThermalCoreTest = ThermalTest;

TEST_F(ThermalCoreTest, RegistrationRefusesBadArguments)
{
    thermal_zone_ops ops = basic_zone_ops();
    auto end = at_scope_end();
    thermal_zone_ops no_trip_ops{};
    no_trip_ops.get_temp = fake_get_temp;
    fake_zone z;
    struct {
        const char* what;
        const char* type;
        int trips;
        int mask;
        thermal_zone_ops* ops;
        const char* message;  // null: none
    } cases[] = {
        {"no type", nullptr, 0, 0, &ops, "thermal_sys: Error: No thermal zone type defined\n"},
        {"empty type", "", 0, 0, &ops, "thermal_sys: Error: No thermal zone type defined\n"},
        {"20 characters", "abcdefghijklmnopqrst", 0, 0, &ops,
         "thermal_sys: Error: Thermal zone name (abcdefghijklmnopqrst) too long, should be under 20 chars\n"},
        {"13 trips", "zone", 13, 0, &ops, "thermal_sys: Error: Incorrect number of thermal trips\n"},
        {"negative trips", "zone", -1, 0, &ops, "thermal_sys: Error: Incorrect number of thermal trips\n"},
        {"mask past the trips", "zone", 2, 0x4, &ops, "thermal_sys: Error: Incorrect number of thermal trips\n"},
        {"no ops", "zone", 0, 0, nullptr, "thermal_sys: Error: Thermal zone device ops not defined\n"},
        {"trips without trip ops", "zone", 1, 0, &no_trip_ops, nullptr},
    };
    for (const auto& c : cases) {
        test_log.clear();
        thermal_zone* tz = thermal_zone_device_register(c.type, c.trips, c.mask, &z, c.ops, nullptr, 0, 0);
        EXPECT_EQ(tz, ERR_PTR(-EINVAL)) << c.what;
        if (c.message)
            EXPECT_EQ(test_log, c.message) << c.what;
        else
            EXPECT_EQ(test_log, "") << c.what;
    }
    z.trips = {{THERMAL_TRIP_ACTIVE, 1000, 0}, {THERMAL_TRIP_ACTIVE, 2000, 0}};
    thermal_zone* tz = thermal_zone_device_register("abcdefghijklmnopqrs", 2, 0x3, &z, &ops, nullptr, 0, 0);
    ASSERT_FALSE(IS_ERR(tz)) << "19 characters";
    zones.push_back(tz);
    EXPECT_EQ(zone_file(tz, "type"), "abcdefghijklmnopqrs\n");
}

// Registration reads the zone once (after which no instance is left to update), and a trip
// whose temperature is 0 is disabled: never handed to the driver's notify.
TEST_F(ThermalCoreTest, TripAtZeroIsNeverHandled)
{
    fake_zone z;
    z.temperature = 50000;
    z.trips = {{THERMAL_TRIP_HOT, 0, 0}, {THERMAL_TRIP_HOT, 40000, 0}};
    thermal_zone_ops ops = basic_zone_ops();
    auto end = at_scope_end();
    thermal_zone* tz = add_zone("hot", &z, &ops);
    ASSERT_TRUE(tz);
    EXPECT_EQ(tz->trips_disabled, 1u);
    EXPECT_EQ(z.reads, 1);
    thermal_zone_device_update(tz, 0);
    EXPECT_EQ(z.notified, (std::vector<std::pair<int, int>>{{1, THERMAL_TRIP_HOT}, {1, THERMAL_TRIP_HOT}}));
    EXPECT_EQ(zone_file(tz, "temp"), "50000\n");
}

TEST_F(ThermalCoreTest, FailedReadKeepsTemperatureAndWarnsExceptAgain)
{
    fake_zone z;
    z.temperature = 42000;
    thermal_zone_ops ops = basic_zone_ops();
    auto end = at_scope_end();
    thermal_zone* tz = add_zone("flaky", &z, &ops);
    ASSERT_TRUE(tz);
    z.read_error = -EIO;
    test_log.clear();
    thermal_zone_device_update(tz, 0);
    EXPECT_EQ(tz->temperature, 42000);
    EXPECT_TRUE(logged("failed to read out thermal zone (-5)\n")) << test_log;
    z.read_error = -EAGAIN;
    test_log.clear();
    thermal_zone_device_update(tz, 0);
    EXPECT_EQ(test_log, "");
    EXPECT_EQ(zone_file(tz, "temp"), "error -11");
}

TEST_F(ThermalCoreTest, BindingChecksLimitsAndDuplicates)
{
    fake_zone z;
    z.trips = {{THERMAL_TRIP_ACTIVE, 60000, 0}};
    thermal_zone_ops ops = basic_zone_ops();
    auto end = at_scope_end();
    thermal_zone* tz = add_zone("bind", &z, &ops);
    fake_cdev c;
    c.max = 4;
    cooling_device* cdev = add_cdev("fan", &c);
    ASSERT_TRUE(tz && cdev);
    struct {
        const char* what;
        int trip;
        unsigned long upper, lower;
        int result;
    } cases[] = {
        {"lower above upper", 0, 2, 3, -EINVAL},
        {"upper above the maximum", 0, 5, 0, -EINVAL},
        {"trip past the zone's", 1, THERMAL_LIMIT_NONE, THERMAL_LIMIT_NONE, -EINVAL},
        {"negative trip other than forced", -2, THERMAL_LIMIT_NONE, THERMAL_LIMIT_NONE, -EINVAL},
    };
    for (const auto& c2 : cases)
        EXPECT_EQ(thermal_zone_bind_cooling_device(tz, c2.trip, cdev, c2.upper, c2.lower, 0), c2.result) << c2.what;
    cooling_device unregistered{};
    EXPECT_EQ(thermal_zone_bind_cooling_device(tz, 0, &unregistered, 1, 0, 0), -EINVAL);

    ASSERT_EQ(thermal_zone_bind_cooling_device(tz, 0, cdev, THERMAL_LIMIT_NONE, THERMAL_LIMIT_NONE, 7), 0);
    thermal_instance* instance = get_thermal_instance(tz, cdev, 0);
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->lower, 0u);
    EXPECT_EQ(instance->upper, 4u);
    EXPECT_EQ(thermal_zone_bind_cooling_device(tz, 0, cdev, 3, 1, 0), -EEXIST);
    // The failed second binding took its files with it; the first one's stay.
    EXPECT_EQ(zone_file(tz, "cdev0_trip_point"), "0\n");
    EXPECT_EQ(zone_file(tz, "cdev0_weight"), "7\n");
    EXPECT_FALSE(zone_has(tz, "cdev1_weight"));
    EXPECT_FALSE(zone_has(tz, "cdev1"));
    EXPECT_EQ(sysfs_link_target(node(zone_path(tz, "cdev0").c_str())), &cdev->dev.kobj);
    EXPECT_EQ(write_zone_file(tz, "cdev0_weight", "0x10"), 4);
    EXPECT_EQ(zone_file(tz, "cdev0_weight"), "16\n");
    EXPECT_EQ(write_zone_file(tz, "cdev0_weight", "heavy"), -EINVAL);

    EXPECT_EQ(thermal_zone_unbind_cooling_device(tz, 0, cdev), 0);
    EXPECT_EQ(thermal_zone_unbind_cooling_device(tz, 0, cdev), -ENODEV);
    EXPECT_FALSE(zone_has(tz, "cdev0_trip_point"));
    EXPECT_FALSE(zone_has(tz, "cdev0_weight"));
    EXPECT_FALSE(zone_has(tz, "cdev0"));
    EXPECT_EQ(get_thermal_instance(tz, cdev, 0), nullptr);
}

// A bind table binds the devices its match accepts, to the trips of its mask, within its
// limits; a device registered later is bound too, and unregistering clears the entry.
int match_fan(thermal_zone*, cooling_device* cdev) { return strcmp(cdev->type, "fan") ? 1 : 0; }

TEST_F(ThermalCoreTest, BindTableBindsMatchingDevicesBothWays)
{
    fake_zone z;
    z.trips = {{THERMAL_TRIP_ACTIVE, 60000, 0}, {THERMAL_TRIP_ACTIVE, 70000, 0}, {THERMAL_TRIP_ACTIVE, 80000, 0}};
    thermal_zone_ops ops = basic_zone_ops();
    unsigned long limits[] = {0, 1, 1, 2, 2, 3};
    thermal_bind_entry entry = {nullptr, 5, 0x5, limits, match_fan};
    thermal_zone_settings tzp{};
    tzp.num_tbps = 1;
    tzp.tbp = &entry;
    auto end = at_scope_end();
    fake_cdev other_state, fan_state;
    cooling_device* other = add_cdev("pump", &other_state);
    thermal_zone* tz = add_zone("table", &z, &ops, &tzp);
    ASSERT_TRUE(tz && other);
    EXPECT_EQ(entry.cdev, nullptr);
    cooling_device* fan = add_cdev("fan", &fan_state);
    ASSERT_TRUE(fan);
    EXPECT_EQ(entry.cdev, fan);
    thermal_instance* first = get_thermal_instance(tz, fan, 0);
    thermal_instance* third = get_thermal_instance(tz, fan, 2);
    ASSERT_TRUE(first && third);
    EXPECT_EQ(get_thermal_instance(tz, fan, 1), nullptr);
    EXPECT_EQ(std::make_pair(first->lower, first->upper), std::make_pair(0ul, 1ul));
    EXPECT_EQ(std::make_pair(third->lower, third->upper), std::make_pair(2ul, 3ul));
    EXPECT_EQ(third->weight, 5u);
    EXPECT_EQ(get_thermal_instance(tz, other, 0), nullptr);
    thermal_cooling_device_unregister(fan);
    EXPECT_EQ(entry.cdev, nullptr);
    EXPECT_FALSE(zone_has(tz, "cdev0_trip_point"));
}

// The window handed to set_trips: the nearest trip above the temperature and the nearest
// trip-minus-hysteresis below it; an unchanged window is not handed again.
TEST_F(ThermalCoreTest, TripWindowFollowsTheTemperature)
{
    fake_zone z;
    z.temperature = 55000;
    z.trips = {{THERMAL_TRIP_ACTIVE, 50000, 2000}, {THERMAL_TRIP_ACTIVE, 60000, 2000}, {THERMAL_TRIP_ACTIVE, 70000, 0}};
    thermal_zone_ops ops = basic_zone_ops();
    auto end = at_scope_end();
    ops.set_trips = fake_set_trips;
    thermal_zone* tz = add_zone("window", &z, &ops);
    ASSERT_TRUE(tz);
    thermal_zone_device_update(tz, 0);
    z.temperature = 65000;
    thermal_zone_device_update(tz, 0);
    z.temperature = 80000;
    thermal_zone_device_update(tz, 0);
    EXPECT_EQ(z.windows, (std::vector<std::pair<int, int>>{
                             {48000, 60000}, {58000, 70000}, {70000, THERMAL_WINDOW_HIGH}}));
}

// Polling (re-armed as each trip is handled): above a second the delay is rounded to a whole
// second of jiffies; up to a second it is taken as it is; no delay, no polling.
TEST_F(ThermalCoreTest, PollingDelayRoundsAboveOneSecond)
{
    struct {
        int delay;
        bool armed;
        bool whole_second;
        unsigned long exact;  // expected offset when not rounded
    } cases[] = {{1500, true, true, 0}, {1000, true, false, HZ}, {20, true, false, 5}, {0, false, false, 0}};
    for (const auto& c : cases) {
        fake_zone z;
        z.trips = {{THERMAL_TRIP_ACTIVE, 90000, 0}};
        thermal_zone_ops ops = basic_zone_ops();
        thermal_zone* tz = add_zone("poll", &z, &ops, nullptr, 0, c.delay);
        ASSERT_TRUE(tz);
        EXPECT_EQ(timer_pending(&tz->poll_queue.timer), c.armed) << c.delay;
        if (c.armed && c.whole_second)
            EXPECT_EQ(tz->poll_queue.timer.expires % HZ, 0u) << c.delay;
        if (c.armed && !c.whole_second)
            EXPECT_EQ(tz->poll_queue.timer.expires - jiffies, c.exact) << c.delay;
        release_all();
    }
}

TEST_F(ThermalCoreTest, ZoneByNameIgnoresCaseAndRefusesTwins)
{
    fake_zone a, b, c;
    thermal_zone_ops ops = basic_zone_ops();
    auto end = at_scope_end();
    thermal_zone* cpu = add_zone("cpu-thermal", &a, &ops);
    add_zone("board", &b, &ops);
    add_zone("board", &c, &ops);
    EXPECT_EQ(thermal_zone_get_zone_by_name("CPU-Thermal"), cpu);
    EXPECT_EQ(thermal_zone_get_zone_by_name("board"), ERR_PTR(-EEXIST));
    EXPECT_EQ(thermal_zone_get_zone_by_name("gpu"), ERR_PTR(-ENODEV));
    EXPECT_EQ(thermal_zone_get_zone_by_name(nullptr), ERR_PTR(-EINVAL));
}

// A critical trip reached: notify, the emergency message with whole degrees and one
// power-off request a boot. In a child of its own: after the first request has run, the
// helper is disabled, so that a second request would fail to start its program and force
// the stop, ending the child with status 0.
TEST_F(ThermalCoreTest, CriticalTripRequestsPowerOffOnce)
{
    auto child = [&] {
        usermodehelper_enable();
        thermal_host_reset_poweroff();
        poweroff_cmd[0] = '\0';  // a helper configured away: the first request ends at once
        fake_zone z;
        z.temperature = 105000;
        z.trips = {{THERMAL_TRIP_CRITICAL, 105000, 0}};
        thermal_zone_ops ops = basic_zone_ops();
        thermal_zone* tz = add_zone("crit", &z, &ops);
        const std::string line = "critical temperature reached (105 C), shutting down\n";
        size_t first = test_log.find(line);
        if (!tz || !thermal_host_poweroff_requested() || first == std::string::npos)
            _exit(4);
        workqueue_host_run_pending();
        (void)usermodehelper_disable();
        thermal_zone_device_update(tz, 0);
        workqueue_host_run_pending();
        if (z.notified != std::vector<std::pair<int, int>>{{0, THERMAL_TRIP_CRITICAL}, {0, THERMAL_TRIP_CRITICAL}} ||
            test_log.find(line, first + 1) == std::string::npos)
            _exit(5);
        fprintf(stderr, "not stopped\n");
        _exit(3);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(3), "not stopped\n$");
}

TEST_F(ThermalCoreTest, CriticalTripBelowItsTemperatureDoesNothing)
{
    thermal_host_reset_poweroff();
    fake_zone z;
    z.temperature = 104999;
    z.trips = {{THERMAL_TRIP_CRITICAL, 105000, 0}};
    thermal_zone_ops ops = basic_zone_ops();
    auto end = at_scope_end();
    ASSERT_TRUE(add_zone("cool", &z, &ops));
    EXPECT_FALSE(thermal_host_poweroff_requested());
    EXPECT_TRUE(z.notified.empty());
}

int refuse_bind(thermal_zone*) { return -EIO; }

TEST_F(ThermalCoreTest, GovernorRegistryByNameAndPolicy)
{
    thermal_governor twin = {"STEP_WISE", nullptr, nullptr, nullptr, {}};
    EXPECT_EQ(thermal_governor_register(&twin), -EBUSY);
    EXPECT_EQ(thermal_governor_register(nullptr), -EINVAL);

    // A zone asking for a governor that is not there yet gets it when it registers.
    fake_zone z;
    thermal_zone_ops ops = basic_zone_ops();
    thermal_zone_settings tzp{};
    strcpy(tzp.governor_name, "quiet");
    auto end = at_scope_end();
    thermal_zone* tz = add_zone("gov", &z, &ops, &tzp);
    ASSERT_TRUE(tz);
    EXPECT_EQ(tz->governor, nullptr);
    EXPECT_EQ(zone_file(tz, "policy"), "\n");
    thermal_governor quiet = {"quiet", nullptr, nullptr, [](thermal_zone*, int) { return 0; }, {}};
    ASSERT_EQ(thermal_governor_register(&quiet), 0);
    EXPECT_EQ(tz->governor, &quiet);
    EXPECT_EQ(zone_file(tz, "available_policies"), "quiet step_wise \n");
    EXPECT_EQ(write_zone_file(tz, "policy", "step_wise\n"), 10);
    EXPECT_EQ(zone_file(tz, "policy"), "step_wise\n");
    EXPECT_EQ(write_zone_file(tz, "policy", "  Quiet "), 8);
    EXPECT_EQ(tz->governor, &quiet);
    EXPECT_EQ(write_zone_file(tz, "policy", "loud"), -EINVAL);

    // A governor that refuses the zone: the old one is bound again and stays.
    thermal_governor picky = {"picky", refuse_bind, nullptr, nullptr, {}};
    ASSERT_EQ(thermal_governor_register(&picky), 0);
    char name[] = "picky";
    EXPECT_EQ(thermal_zone_set_policy(tz, name), -EIO);
    EXPECT_EQ(tz->governor, &quiet);

    thermal_governor_unregister(&quiet);
    thermal_governor_unregister(&picky);
    EXPECT_EQ(tz->governor, nullptr);
    EXPECT_EQ(zone_file(tz, "available_policies"), "step_wise \n");
}

}  // namespace
}  // namespace varnu::test

namespace varnu::test {
namespace {

// A managed cooling device goes when its owner's resources are released.
TEST_F(ThermalCoreTest, ManagedCoolingDeviceGoesWithItsOwner)
{
    device owner{};
    device_initialize(&owner);
    owner.release = [](device*) {};
    fake_cdev state;
    cooling_device* cdev = devm_thermal_of_cooling_device_register(&owner, nullptr, "fan", &state, &fake_cdev_ops);
    ASSERT_FALSE(IS_ERR(cdev));
    std::string dir = "devices/virtual/thermal/cooling_device" + std::to_string(cdev->id);
    EXPECT_NE(node(dir.c_str()), nullptr);
    EXPECT_EQ(devres_release_device(&owner), 1);
    EXPECT_EQ(node(dir.c_str()), nullptr);
    put_device(&owner);
}

}  // namespace
}  // namespace varnu::test
