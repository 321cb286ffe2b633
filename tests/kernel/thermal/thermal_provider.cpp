// The test image's thermal provider (thermal_provider.h). With "thermal_test.events" on the
// command line it also registers the zone "ktest-events" (one hot trip at 70000) at the late
// level, whose temperature the debugfs file "thermal_test/temp" sets: each write updates the
// zone, and each hot notice is broadcast on "thermal_event" with the trip's type (2) as the
// event code, for the listener program of the emulator case.
#include "thermal_provider.h"

#include <varnu/debugfs.h>
#include <varnu/debugfs_attr.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/printk.h>
#include <varnu/start.h>
#include <varnu/string.h>

namespace varnu::ktest {

namespace {

test_zone* zone_of(thermal_zone* tz) { return static_cast<test_zone*>(tz->devdata); }

int get_temp(thermal_zone* tz, int* temp)
{
    *temp = zone_of(tz)->temperature;
    return 0;
}

int get_trip_type(thermal_zone* tz, int trip, thermal_trip_type* type)
{
    if (trip < 0 || trip >= zone_of(tz)->ntrips)
        return -EDOM;
    *type = zone_of(tz)->trips[trip].type;
    return 0;
}

int get_trip_temp(thermal_zone* tz, int trip, int* temp)
{
    if (trip < 0 || trip >= zone_of(tz)->ntrips)
        return -EDOM;
    *temp = zone_of(tz)->trips[trip].temp;
    return 0;
}

int get_trip_hyst(thermal_zone* tz, int trip, int* hyst)
{
    if (trip < 0 || trip >= zone_of(tz)->ntrips)
        return -EDOM;
    *hyst = zone_of(tz)->trips[trip].hyst;
    return 0;
}

int get_trend(thermal_zone* tz, int, thermal_trend* trend)
{
    if (zone_of(tz)->trend < 0)
        return -EINVAL;
    *trend = thermal_trend(zone_of(tz)->trend);
    return 0;
}

int get_mode(thermal_zone*, thermal_device_mode* mode)
{
    *mode = THERMAL_DEVICE_ENABLED;
    return 0;
}

// The provider's own critical handling is a notice: the core asks for the power-off.
int notify(thermal_zone* tz, int, thermal_trip_type type)
{
    test_zone* z = zone_of(tz);
    z->notified++;
    z->last_notified_type = type;
    if (z->send_events)
        z->event_result = thermal_generate_netlink_event(tz, u32(type));
    return 0;
}

test_cooling* cooling_of(cooling_device* cdev) { return static_cast<test_cooling*>(cdev->devdata); }

int get_max_state(cooling_device* cdev, unsigned long* state)
{
    *state = cooling_of(cdev)->max;
    return 0;
}

int get_cur_state(cooling_device* cdev, unsigned long* state)
{
    *state = cooling_of(cdev)->cur;
    return 0;
}

int set_cur_state(cooling_device* cdev, unsigned long state)
{
    cooling_of(cdev)->cur = state;
    cooling_of(cdev)->sets++;
    return 0;
}

// ---- the zone of the event listener's case ----

const test_trip event_trips[] = {{THERMAL_TRIP_HOT, 70000, 0}};
test_zone event_zone = {25000, -1, event_trips, 1, 0, 0, true, 0};
thermal_zone* event_tz;

int temp_get(void*, u64* value)
{
    *value = u64(s64(event_zone.temperature));
    return 0;
}

int temp_set(void*, u64 value)
{
    event_zone.temperature = int(value);
    thermal_zone_device_update(event_tz, 0);
    return 0;
}

constexpr char temp_format[] = "%lld\n";

int thermal_test_events_boot()
{
    if (!strstr(boot_command_line, "thermal_test.events"))
        return 0;
    event_tz = thermal_zone_device_register("ktest-events", 1, 0, &event_zone, &test_zone_ops, nullptr, 0, 0);
    if (IS_ERR(event_tz)) {
        printk(KERN_ERR "ktest: the event zone did not register: %ld\n", PTR_ERR(event_tz));
        return 0;
    }
    dentry* dir = debugfs_create_dir("thermal_test", nullptr);
    debugfs_create_file_unsafe("temp", 0644, dir, nullptr,
                               &debugfs_attr_file<temp_get, temp_set, temp_format>::fops);
    printk(KERN_INFO "ktest: thermal event zone thermal_zone%d\n", event_tz->id);
    return 0;
}

}  // namespace

thermal_zone_ops test_zone_ops = {
    .bind = nullptr,
    .unbind = nullptr,
    .get_temp = get_temp,
    .set_trips = nullptr,
    .get_mode = get_mode,
    .set_mode = nullptr,
    .get_trip_type = get_trip_type,
    .get_trip_temp = get_trip_temp,
    .set_trip_temp = nullptr,
    .get_trip_hyst = get_trip_hyst,
    .set_trip_hyst = nullptr,
    .get_crit_temp = nullptr,
    .set_emul_temp = nullptr,
    .get_trend = get_trend,
    .notify = notify,
};

const cooling_device_ops test_cooling_ops = {get_max_state, get_cur_state, set_cur_state};

late_initcall(thermal_test_events_boot);

}  // namespace varnu::ktest
