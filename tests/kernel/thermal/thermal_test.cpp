// The thermal class on the running board, through the test provider's zone and cooling
// device: the class files user space reads, the step-wise targets as a passive trip is
// crossed and left, and a critical trip, which asks for the power-off (with the power-off
// command configured away for the case, so the board stays up) and notifies the provider.
#include "thermal_provider.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/reboot.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/workqueue.h>

#include "../klog.h"
#include "../ktest.h"
#include "../sysfs_probe.h"

namespace varnu::ktest {

namespace {

// The path of a zone's or device's file below sysfs.
struct class_path {
    char text[96];
    class_path(const char* kind, int id, const char* file)
    {
        snprintf(text, sizeof(text), "class/thermal/%s%d/%s", kind, id, file);
    }
};

bool zone_reads(thermal_zone* tz, const char* file, const char* text)
{
    return sysfs_reads(class_path("thermal_zone", tz->id, file).text, text);
}

bool cdev_reads(cooling_device* cdev, const char* file, const char* text)
{
    return sysfs_reads(class_path("cooling_device", cdev->id, file).text, text);
}

int sysfs_write_text(const char* path, const char* text)
{
    mount_public* mnt = sysfs_probe_mount();
    if (!mnt)
        return -ENODEV;
    filp* f = file_open_root(mnt->mnt_root, mnt, path, O_WRONLY, 0);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    s64 pos = 0;
    ssize_t n = kernel_write(f, text, strlen(text), &pos);
    fput(f);
    return int(n);
}

// A zone with a critical trip (0) and a passive trip (1), and a fan bound to the passive one.
const test_trip zone_trips[] = {{THERMAL_TRIP_CRITICAL, 120000, 0}, {THERMAL_TRIP_PASSIVE, 60000, 1000}};

struct fixture {
    test_zone zone = {25000, -1, zone_trips, 2, 0, 0, false, 0};
    test_cooling fan = {3, 0, 0};
    thermal_zone* tz = nullptr;
    cooling_device* cdev = nullptr;

    bool setup()
    {
        tz = thermal_zone_device_register("ktest-zone", 2, 0, &zone, &test_zone_ops, nullptr, 0, 0);
        if (!KTEST_EXPECT(!IS_ERR(tz))) {
            tz = nullptr;
            return false;
        }
        cdev = thermal_cooling_device_register("ktest-fan", &fan, &test_cooling_ops);
        if (!KTEST_EXPECT(!IS_ERR(cdev))) {
            cdev = nullptr;
            return false;
        }
        return KTEST_EXPECT(thermal_zone_bind_cooling_device(tz, 1, cdev, THERMAL_LIMIT_NONE, THERMAL_LIMIT_NONE, 0) == 0);
    }
    ~fixture()
    {
        if (tz && cdev)
            (void)thermal_zone_unbind_cooling_device(tz, 1, cdev);
        thermal_cooling_device_unregister(cdev);
        thermal_zone_device_unregister(tz);
    }
    void update_to(int temperature, thermal_trend trend)
    {
        zone.temperature = temperature;
        zone.trend = trend;
        thermal_zone_device_update(tz, 0);
    }
};

void class_files()
{
    fixture f;
    if (!f.setup())
        return;
    KTEST_EXPECT(sysfs_exists("class/thermal"));
    KTEST_EXPECT(zone_reads(f.tz, "type", "ktest-zone\n"));
    KTEST_EXPECT(zone_reads(f.tz, "trip_point_0_type", "critical\n"));
    KTEST_EXPECT(zone_reads(f.tz, "trip_point_1_type", "passive\n"));
    KTEST_EXPECT(zone_reads(f.tz, "trip_point_0_temp", "120000\n"));
    KTEST_EXPECT(zone_reads(f.tz, "trip_point_1_hyst", "1000\n"));
    KTEST_EXPECT(zone_reads(f.tz, "temp", "25000\n"));
    KTEST_EXPECT(zone_reads(f.tz, "mode", "enabled\n"));
    KTEST_EXPECT(zone_reads(f.tz, "policy", "step_wise\n"));
    KTEST_EXPECT(zone_reads(f.tz, "available_policies", "step_wise \n"));
    KTEST_EXPECT(zone_reads(f.tz, "cdev0_trip_point", "1\n"));
    KTEST_EXPECT(zone_reads(f.tz, "cdev0/type", "ktest-fan\n"));
    KTEST_EXPECT(cdev_reads(f.cdev, "type", "ktest-fan\n"));
    KTEST_EXPECT(cdev_reads(f.cdev, "max_state", "3\n"));
    KTEST_EXPECT(cdev_reads(f.cdev, "cur_state", "0\n"));
    // Written by user space: the state, and a refused negative one.
    KTEST_EXPECT(sysfs_write_text(class_path("cooling_device", f.cdev->id, "cur_state").text, "2\n") == 2);
    KTEST_EXPECT(cdev_reads(f.cdev, "cur_state", "2\n"));
    KTEST_EXPECT(sysfs_write_text(class_path("cooling_device", f.cdev->id, "cur_state").text, "-1") == -EINVAL);
    // A zone with a passive trip has no forced-passive file.
    KTEST_EXPECT(sysfs_write_text(class_path("thermal_zone", f.tz->id, "passive").text, "2000") == -ENOENT);
}

// Crossing the passive trip steps the fan up one state a pass; leaving it steps it down and
// ends the cooling (and the zone's passive polling) at its lower limit.
void step_wise_follows_the_trip()
{
    fixture f;
    if (!f.setup())
        return;
    thermal_instance* instance = get_thermal_instance(f.tz, f.cdev, 1);
    if (!KTEST_EXPECT(instance != nullptr))
        return;
    struct {
        int temperature;
        thermal_trend trend;
        unsigned long target;
        const char* cur_state;
        int passive;
    } steps[] = {
        {50000, THERMAL_TREND_STABLE, THERMAL_TARGET_NONE, "0\n", 0},
        {65000, THERMAL_TREND_RAISING, 1, "1\n", 1},
        {70000, THERMAL_TREND_RAISING, 2, "2\n", 1},
        {75000, THERMAL_TREND_RAISING, 3, "3\n", 1},
        {80000, THERMAL_TREND_RAISING, 3, "3\n", 1},  // at the device's maximum
        {55000, THERMAL_TREND_DROPPING, 2, "2\n", 1},
        {54000, THERMAL_TREND_DROPPING, 1, "1\n", 1},
        {53000, THERMAL_TREND_DROPPING, 0, "0\n", 1},
        {52000, THERMAL_TREND_DROPPING, THERMAL_TARGET_NONE, "0\n", 0},
    };
    for (const auto& s : steps) {
        f.update_to(s.temperature, s.trend);
        KTEST_EXPECT(instance->target == s.target);
        KTEST_EXPECT(cdev_reads(f.cdev, "cur_state", s.cur_state));
        KTEST_EXPECT(f.tz->passive == s.passive);
    }
    KTEST_EXPECT(f.zone.notified == 0);
}

void critical_trip_asks_for_power_off()
{
    fixture f;
    if (!f.setup())
        return;
    char saved[sizeof(poweroff_cmd)];
    memcpy(saved, poweroff_cmd, sizeof(saved));
    poweroff_cmd[0] = '\0';  // a helper configured away: the request starts nothing
    u64 mark = log_mark();
    f.update_to(125000, THERMAL_TREND_RAISING);
    KTEST_EXPECT(f.zone.notified == 1);
    KTEST_EXPECT(f.zone.last_notified_type == THERMAL_TRIP_CRITICAL);
    KTEST_EXPECT(logged_since(mark, "critical temperature reached (125 C), shutting down"));
    // The request's work runs on the system workqueue while the command is still empty.
    flush_workqueue(system_wq);
    f.update_to(126000, THERMAL_TREND_RAISING);
    flush_workqueue(system_wq);
    memcpy(poweroff_cmd, saved, sizeof(saved));
    KTEST_EXPECT(f.zone.notified == 2);
    KTEST_EXPECT(logged_since(mark, "critical temperature reached (126 C), shutting down"));
}

}  // namespace

extern const test_case thermal_cases[] = {
    {"thermal: the class files of a provider's zone and fan", class_files},
    {"thermal: step-wise targets as a passive trip is crossed and left", step_wise_follows_the_trip},
    {"thermal: a critical trip asks for the power-off", critical_trip_asks_for_power_off},
};
extern const unsigned thermal_case_count = ARRAY_SIZE(thermal_cases);

}  // namespace varnu::ktest
