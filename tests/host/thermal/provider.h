// A test provider for the thermal tests: a zone whose temperature, trips and trend the case
// sets, and cooling devices that record every state they are given.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host_hooks.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/thermal.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

#include "../base/fixture.h"

namespace varnu::test {

struct fake_trip {
    thermal_trip_type type;
    int temp;
    int hyst;
};

// The state behind a zone's devdata. The callbacks below read it at each call, so a case changes a
// field and then updates the zone. Fill trips before add_zone(), which takes the zone's trip count
// from the vector's size, and keep the record alive until the zone is unregistered.
struct fake_zone {
    int temperature = 25000;
    int read_error = 0;       // get_temp's result when non-zero
    int trend = -1;           // forced trend, or -1 for the core's own
    std::vector<fake_trip> trips;
    thermal_device_mode mode = THERMAL_DEVICE_ENABLED;
    int reads = 0;
    std::vector<std::pair<int, int>> notified;  // (trip, type)
    std::vector<std::pair<int, int>> windows;   // set_trips(low, high)
};

// The cast is unchecked, so this fits just those zones that were registered with a fake_zone as
// devdata, as add_zone() does.
inline fake_zone* fz(thermal_zone* tz) { return static_cast<fake_zone*>(tz->devdata); }

inline int fake_get_temp(thermal_zone* tz, int* temp)
{
    fake_zone* z = fz(tz);
    z->reads++;
    // A failing read has been counted already and leaves *temp as it was.
    if (z->read_error)
        return z->read_error;
    *temp = z->temperature;
    return 0;
}
// With at(), a trip number outside the vector throws; a negative one becomes a huge size_t and
// throws too. The temperature and hysteresis callbacks do the same.
inline int fake_trip_type(thermal_zone* tz, int trip, thermal_trip_type* type)
{
    *type = fz(tz)->trips.at(size_t(trip)).type;
    return 0;
}
inline int fake_trip_temp(thermal_zone* tz, int trip, int* temp)
{
    *temp = fz(tz)->trips.at(size_t(trip)).temp;
    return 0;
}
inline int fake_trip_hyst(thermal_zone* tz, int trip, int* hyst)
{
    *hyst = fz(tz)->trips.at(size_t(trip)).hyst;
    return 0;
}
inline int fake_set_trip_hyst(thermal_zone* tz, int trip, int hyst)
{
    fz(tz)->trips.at(size_t(trip)).hyst = hyst;
    return 0;
}
// The trip number is ignored, so a forced trend holds for the whole zone. A negative trend, such
// as the default -1, returns an error, and the core then works out the trend itself.
inline int fake_get_trend(thermal_zone* tz, int, thermal_trend* trend)
{
    if (fz(tz)->trend < 0)
        return -EINVAL;
    *trend = thermal_trend(fz(tz)->trend);
    return 0;
}
inline int fake_notify(thermal_zone* tz, int trip, thermal_trip_type type)
{
    fz(tz)->notified.emplace_back(trip, int(type));
    return 0;
}
inline int fake_get_mode(thermal_zone* tz, thermal_device_mode* mode)
{
    *mode = fz(tz)->mode;
    return 0;
}
inline int fake_set_mode(thermal_zone* tz, thermal_device_mode mode)
{
    fz(tz)->mode = mode;
    return 0;
}
inline int fake_set_trips(thermal_zone* tz, int low, int high)
{
    fz(tz)->windows.emplace_back(low, high);
    return 0;
}

// The basic provider: temperature, trips with hysteresis, trend, notify.
inline thermal_zone_ops basic_zone_ops()
{
    // Value-initialised, so the ops not assigned below are null. A case that needs the mode, trip
    // window or hysteresis setters adds them to its own copy, which must outlive the zone.
    thermal_zone_ops ops{};
    ops.get_temp = fake_get_temp;
    ops.get_trip_type = fake_trip_type;
    ops.get_trip_temp = fake_trip_temp;
    ops.get_trip_hyst = fake_trip_hyst;
    ops.get_trend = fake_get_trend;
    ops.notify = fake_notify;
    return ops;
}

// A case may write cur directly to stage a starting state. That leaves no entry in set, which
// holds the states given through fake_set().
struct fake_cdev {
    unsigned long max = 5;
    unsigned long cur = 0;
    std::vector<unsigned long> set;  // every set_cur_state
};

inline fake_cdev* fc(cooling_device* cdev) { return static_cast<fake_cdev*>(cdev->devdata); }
inline int fake_max(cooling_device* cdev, unsigned long* s)
{
    *s = fc(cdev)->max;
    return 0;
}
inline int fake_cur(cooling_device* cdev, unsigned long* s)
{
    *s = fc(cdev)->cur;
    return 0;
}
// Takes the state without comparing it with max, so a request above the limit would be recorded as
// it was made.
inline int fake_set(cooling_device* cdev, unsigned long s)
{
    fc(cdev)->set.push_back(s);
    fc(cdev)->cur = s;
    return 0;
}
inline const cooling_device_ops fake_cdev_ops = {fake_max, fake_cur, fake_set};

// Every case starts with the class up and leaves no zone or device behind.
class ThermalTest : public DeviceModelTest {
protected:
    std::vector<thermal_zone*> zones;
    std::vector<cooling_device*> cdevs;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        // The work queues and the timer wheel are set up once per process, hence the static flag,
        // while thermal_host_setup() runs for every case.
        static bool started;
        if (!started) {
            workqueue_host_setup();
            timer_wheel_boot_init();
            started = true;
        }
        ASSERT_EQ(thermal_host_setup(), 0);
    }
    void TearDown() override
    {
        release_all();
        DeviceModelTest::TearDown();
    }
    // The provider's own bindings are the provider's to undo (its zones have no unbind op).
    void release_all()
    {
        for (thermal_zone* tz : zones) {
            // Starts again from the list head each time, because unbinding takes the entry at pos
            // off the list and stepping on from it would follow a removed node.
            while (!list_empty(&tz->thermal_instances)) {
                thermal_instance* pos = container_of(tz->thermal_instances.next, &thermal_instance::tz_node);
                thermal_zone_unbind_cooling_device(tz, pos->trip, pos->cdev);
            }
            thermal_zone_device_unregister(tz);
        }
        for (cooling_device* cdev : cdevs)
            thermal_cooling_device_unregister(cdev);
        // Clearing makes a second call do nothing, as when a scope_end has run and TearDown()
        // follows.
        zones.clear();
        cdevs.clear();
    }
    // Unregisters what the case registered when it goes out of scope: declared after the
    // records the zones point to (ops, settings, provider state), it runs before they end.
    struct scope_end {
        ThermalTest* test;
        ~scope_end() { test->release_all(); }
    };
    // Keep the result in a named variable: a discarded one is destroyed at once and releases
    // everything on the spot. Returning it this way makes no copy, so the destructor runs once.
    scope_end at_scope_end() { return scope_end{this}; }
    // Registers a zone with as many trips as z holds and records it for release_all(). On failure
    // the case is marked as failed and gets null, so callers check the result before using it.
    thermal_zone* add_zone(const char* type, fake_zone* z, thermal_zone_ops* ops, thermal_zone_settings* tzp = nullptr,
                           int passive_delay = 0, int polling_delay = 0)
    {
        thermal_zone* tz = thermal_zone_device_register(type, int(z->trips.size()), 0, z, ops, tzp, passive_delay,
                                                        polling_delay);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_FALSE(IS_ERR(tz)) << PTR_ERR(tz);
        if (!IS_ERR(tz))
            zones.push_back(tz);
        return IS_ERR(tz) ? nullptr : tz;
    }
    cooling_device* add_cdev(const char* type, fake_cdev* c)
    {
        cooling_device* cdev = thermal_cooling_device_register(type, c, &fake_cdev_ops);
        EXPECT_FALSE(IS_ERR(cdev)) << PTR_ERR(cdev);
        if (!IS_ERR(cdev))
            cdevs.push_back(cdev);
        return IS_ERR(cdev) ? nullptr : cdev;
    }
    static std::string zone_path(thermal_zone* tz, const char* name)
    {
        return "devices/virtual/thermal/thermal_zone" + std::to_string(tz->id) + "/" + name;
    }
    // Reads through a page, as the sysfs core hands one to every show.
    static std::string read_page(const std::string& path)
    {
        // The page is static and shared by all reads, so its text is copied into a string before
        // the next read overwrites it.
        alignas(PAGE_SIZE_SYSFS) static char page[PAGE_SIZE_SYSFS];
        ssize_t n = sysfs_read(node(path.c_str()), page);
        // A failure becomes text, for example -22 gives "error -22", so cases compare contents and
        // errors in the same way.
        return n < 0 ? "error " + std::to_string(n) : std::string(page, size_t(n));
    }
    static std::string zone_file(thermal_zone* tz, const char* name) { return read_page(zone_path(tz, name)); }
    static bool zone_has(thermal_zone* tz, const char* name) { return node(zone_path(tz, name).c_str()) != nullptr; }
    static ssize_t write_zone_file(thermal_zone* tz, const char* name, const char* text)
    {
        return write(zone_path(tz, name).c_str(), text);
    }
    static std::string cdev_file(cooling_device* cdev, const char* name)
    {
        return read_page("devices/virtual/thermal/cooling_device" + std::to_string(cdev->id) + "/" + name);
    }
    static ssize_t write_cdev_file(cooling_device* cdev, const char* name, const char* text)
    {
        return write(("devices/virtual/thermal/cooling_device" + std::to_string(cdev->id) + "/" + name).c_str(), text);
    }
};

}  // namespace varnu::test
