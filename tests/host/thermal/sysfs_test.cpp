// The thermal class's files as user space reads and writes them: trip files, the mode and
// passive files with their visibility, the parameter files with and without settings, and
// a cooling device's state files.
#include "provider.h"

namespace varnu::test {
namespace {

using ThermalSysfsTest = ThermalTest;

// Five trips cover the four named types plus one value outside them. The loop compares each type,
// temperature and hysteresis file with the fake zone's own table, so an index mix-up between files
// and trips would show.
TEST_F(ThermalSysfsTest, TripFilesShowTypesTemperaturesAndHysteresis)
{
    fake_zone z;
    // Type 7 matches none of the named trip types and has to read back as "unknown" rather than
    // fail.
    z.trips = {{THERMAL_TRIP_CRITICAL, 105000, 0},
               {THERMAL_TRIP_HOT, 95000, 1000},
               {THERMAL_TRIP_PASSIVE, 80000, 2000},
               {THERMAL_TRIP_ACTIVE, 60000, 3000},
               {thermal_trip_type(7), 50000, 0}};
    thermal_zone_ops ops = basic_zone_ops();
    ops.set_trip_hyst = fake_set_trip_hyst;
    // Declared after z and ops, so it is destroyed before them, and its end-of-scope work still
    // finds both alive.
    auto end = at_scope_end();
    thermal_zone* tz = add_zone("trips", &z, &ops);
    ASSERT_TRUE(tz);
    const char* types[] = {"critical\n", "hot\n", "passive\n", "active\n", "unknown\n"};
    for (int i = 0; i < 5; i++) {
        std::string n = std::to_string(i);
        EXPECT_EQ(zone_file(tz, ("trip_point_" + n + "_type").c_str()), types[i]) << i;
        EXPECT_EQ(zone_file(tz, ("trip_point_" + n + "_temp").c_str()), std::to_string(z.trips[size_t(i)].temp) + "\n");
        EXPECT_EQ(zone_file(tz, ("trip_point_" + n + "_hyst").c_str()), std::to_string(z.trips[size_t(i)].hyst) + "\n");
    }
    // Five trips use indexes 0 to 4, which makes 5 the first index that must have no file.
    EXPECT_FALSE(zone_has(tz, "trip_point_5_type"));
    // A successful write returns the bytes taken, newline included: "1500\n" gives 5.
    EXPECT_EQ(write_zone_file(tz, "trip_point_2_hyst", "1500\n"), 5);
    EXPECT_EQ(z.trips[2].hyst, 1500);
    EXPECT_EQ(write_zone_file(tz, "trip_point_2_hyst", "warm"), -EINVAL);
    EXPECT_EQ(write_zone_file(tz, "trip_point_2_temp", "1"), -EACCES);
    // A zone with a passive trip has no forced-passive file, and without get_mode no mode file.
    EXPECT_FALSE(zone_has(tz, "passive"));
    EXPECT_FALSE(zone_has(tz, "mode"));
}

TEST_F(ThermalSysfsTest, HysteresisFilesNeedTheDriversOps)
{
    fake_zone z;
    z.trips = {{THERMAL_TRIP_ACTIVE, 60000, 3000}};
    thermal_zone_ops ops = basic_zone_ops();  // no set_trip_hyst: read-only
    thermal_zone_ops bare = basic_zone_ops();
    bare.get_trip_hyst = nullptr;
    // The copy gives the second zone its own state with the same trip, leaving the ops as the only
    // difference that matters.
    fake_zone z2 = z;
    auto end = at_scope_end();
    thermal_zone* ro = add_zone("ro", &z, &ops);
    thermal_zone* none = add_zone("none", &z2, &bare);
    ASSERT_TRUE(ro && none);
    EXPECT_EQ(write_zone_file(ro, "trip_point_0_hyst", "1"), -EACCES);
    EXPECT_EQ(zone_file(ro, "trip_point_0_hyst"), "3000\n");
    // A missing getter removes the hysteresis file altogether, while a missing setter above only
    // makes it read-only. The temperature file doesn't depend on either.
    EXPECT_FALSE(zone_has(none, "trip_point_0_hyst"));
    EXPECT_TRUE(zone_has(none, "trip_point_0_temp"));
}

TEST_F(ThermalSysfsTest, ModeFileParsesItsWords)
{
    fake_zone z;
    thermal_zone_ops ops = basic_zone_ops();
    ops.get_mode = fake_get_mode;
    ops.set_mode = fake_set_mode;
    auto end = at_scope_end();
    thermal_zone* tz = add_zone("mode", &z, &ops);
    ASSERT_TRUE(tz);
    EXPECT_EQ(zone_file(tz, "mode"), "enabled\n");
    // The rows run in order on one zone. A refused row therefore expects the mode the row before
    // it left: "on" and the empty text must both keep DISABLED from "disabledx". The "enabled" row
    // comes first so that "disabledx" has a change to make.
    struct {
        const char* text;
        ssize_t result;
        thermal_device_mode mode;
    } cases[] = {
        {"disabled\n", 9, THERMAL_DEVICE_DISABLED},
        {"enabled", 7, THERMAL_DEVICE_ENABLED},
        {"disabledx", 9, THERMAL_DEVICE_DISABLED},  // only the beginning counts
        {"on", -EINVAL, THERMAL_DEVICE_DISABLED},
        {"", -EINVAL, THERMAL_DEVICE_DISABLED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_zone_file(tz, "mode", c.text), c.result) << c.text;
        EXPECT_EQ(z.mode, c.mode) << c.text;
    }
    EXPECT_EQ(zone_file(tz, "mode"), "disabled\n");
}

// Forced passive: the processors' cooling devices (type exactly "Processor") are bound to
// trip -1 while it is on, with a passive delay of a second when the zone had none.
TEST_F(ThermalSysfsTest, PassiveFileBindsProcessorsToForcedTrip)
{
    fake_zone z;
    z.temperature = 30000;
    thermal_zone_ops ops = basic_zone_ops();
    auto end = at_scope_end();
    thermal_zone* tz = add_zone("forced", &z, &ops);
    fake_cdev cpu_state, near_state;
    cooling_device* cpu = add_cdev("Processor", &cpu_state);
    cooling_device* near = add_cdev("Processor2", &near_state);
    ASSERT_TRUE(tz && cpu && near);
    EXPECT_EQ(zone_file(tz, "passive"), "0\n");
    // A number can be refused too: 500 is too low for a forced trip, while 0 is accepted as "off"
    // and 25000 as a temperature.
    EXPECT_EQ(write_zone_file(tz, "passive", "500"), -EINVAL);
    EXPECT_EQ(write_zone_file(tz, "passive", "hot"), -EINVAL);
    // Sampled just before the write, so the difference counts only the temperature reads that this
    // write causes.
    int reads = z.reads;
    EXPECT_EQ(write_zone_file(tz, "passive", "0"), 1);
    EXPECT_EQ(z.reads, reads + 1) << "0 on 0 still updates the zone";
    EXPECT_EQ(tz->passive_delay, 0);

    EXPECT_EQ(write_zone_file(tz, "passive", "25000\n"), 6);
    EXPECT_EQ(zone_file(tz, "passive"), "25000\n");
    EXPECT_EQ(tz->passive_delay, 1000);
    ASSERT_TRUE(get_thermal_instance(tz, cpu, THERMAL_TRIP_FORCED));
    // "Processor2" differs only by its last character, so a prefix comparison would bind it and
    // fail here.
    EXPECT_EQ(get_thermal_instance(tz, near, THERMAL_TRIP_FORCED), nullptr);
    EXPECT_EQ(zone_file(tz, "cdev0_trip_point"), "-1\n");

    // Turning it off undoes both effects: the delay returns to the 0 it had before, and the
    // processor's instance is removed.
    EXPECT_EQ(write_zone_file(tz, "passive", "0"), 1);
    EXPECT_EQ(tz->passive_delay, 0);
    EXPECT_EQ(get_thermal_instance(tz, cpu, THERMAL_TRIP_FORCED), nullptr);
}

// The settings' files: shown and set with settings, -EIO without them.
TEST_F(ThermalSysfsTest, ParameterFilesNeedSettings)
{
    fake_zone with, without;
    thermal_zone_ops ops = basic_zone_ops();
    // The zone works on this very structure, not a copy: the offset written through the file
    // appears in tzp. It has to stay alive as long as the zone uses it.
    thermal_zone_settings tzp{};
    tzp.sustainable_power = 2500;
    tzp.k_i = -3;
    tzp.slope = 1;
    auto end = at_scope_end();
    thermal_zone* a = add_zone("params", &with, &ops, &tzp);
    thermal_zone* b = add_zone("bare", &without, &ops);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(zone_file(a, "sustainable_power"), "2500\n");
    EXPECT_EQ(zone_file(a, "k_i"), "-3\n");
    EXPECT_EQ(zone_file(a, "slope"), "1\n");
    // Offsets are signed, and the result 4 counts the minus sign and the newline.
    EXPECT_EQ(write_zone_file(a, "offset", "-40\n"), 4);
    EXPECT_EQ(tzp.offset, -40);
    EXPECT_EQ(thermal_zone_get_offset(a), -40);
    EXPECT_EQ(write_zone_file(a, "k_po", "x"), -EINVAL);
    EXPECT_EQ(write_zone_file(a, "sustainable_power", "many"), -EINVAL);
    EXPECT_EQ(write_zone_file(a, "integral_cutoff", "12"), 2);
    EXPECT_EQ(tzp.integral_cutoff, 12);
    for (const char* name : {"sustainable_power", "k_po", "k_pu", "k_i", "k_d", "integral_cutoff", "slope", "offset"}) {
        // The helper turns a failed read into text, so "error -5" is -EIO, the same error the
        // write returns.
        EXPECT_EQ(zone_file(b, name), "error -5") << name;
        EXPECT_EQ(write_zone_file(b, name, "1"), -EIO) << name;
    }
    // Unlike the files, the in-kernel getters don't fail without settings. They fall back to slope
    // 1 and offset 0, which leave a reading unchanged.
    EXPECT_EQ(thermal_zone_get_slope(b), 1);
    EXPECT_EQ(thermal_zone_get_offset(b), 0);
    EXPECT_EQ(zone_file(a, "type"), "params\n");
}

TEST_F(ThermalSysfsTest, CoolingDeviceStateFiles)
{
    // Both cooling devices share this state, but only the "fan" device is written to, so state.set
    // holds that device's requests alone.
    fake_cdev state;
    state.max = 7;
    state.cur = 2;
    auto end = at_scope_end();
    cooling_device* cdev = add_cdev("fan", &state);
    cooling_device* untyped = add_cdev(nullptr, &state);
    ASSERT_TRUE(cdev && untyped);
    EXPECT_EQ(cdev_file(cdev, "type"), "fan\n");
    // A device registered without a type shows an empty line, not an error.
    EXPECT_EQ(cdev_file(untyped, "type"), "\n");
    EXPECT_EQ(cdev_file(cdev, "max_state"), "7\n");
    EXPECT_EQ(cdev_file(cdev, "cur_state"), "2\n");
    EXPECT_EQ(write_cdev_file(cdev, "cur_state", "5\n"), 2);
    EXPECT_EQ(state.set, std::vector<unsigned long>{5});
    EXPECT_EQ(write_cdev_file(cdev, "cur_state", "-1"), -EINVAL);
    EXPECT_EQ(write_cdev_file(cdev, "cur_state", "max"), -EINVAL);
    // Still just the one 5: the refused texts never reached the driver's set operation, and "-1"
    // did not wrap to a huge unsigned state.
    EXPECT_EQ(state.set, std::vector<unsigned long>{5});
}

// Each call breaks one requirement: a 20-character type with full ops, then a null third
// operation, then no ops at all. Refusals come back as error pointers, so a caller testing only
// for null would miss them.
TEST_F(ThermalSysfsTest, CoolingDeviceRegistrationChecks)
{
    cooling_device_ops partial = {fake_max, fake_cur, nullptr};
    fake_cdev state;
    EXPECT_EQ(thermal_cooling_device_register("abcdefghijklmnopqrst", &state, &fake_cdev_ops), ERR_PTR(-EINVAL));
    EXPECT_EQ(thermal_cooling_device_register("fan", &state, &partial), ERR_PTR(-EINVAL));
    EXPECT_EQ(thermal_cooling_device_register("fan", &state, nullptr), ERR_PTR(-EINVAL));
}

}  // namespace
}  // namespace varnu::test
