// The "step_wise" governor: each instance of a crossed (or left) trip moves its cooling
// device one state at a time in the direction of the trend, within the instance's limits,
// and jumps to a limit on the "full" trends. It keeps no state of its own.
#include "thermal_core.h"

#include <varnu/errno.h>
#include <varnu/lock_guard.h>

namespace varnu {

namespace {

// Computes the state one instance should ask for, from the device's current state, the trend and
// whether the trip is crossed. A trend not listed in the switch, such as a stable one, keeps the
// previous target.
unsigned long get_target_state(thermal_instance* instance, thermal_trend trend, bool throttle)
{
    cooling_device* cdev = instance->cdev;
    unsigned long cur = 0;
    (void)cdev->ops->get_cur_state(cdev, &cur);
    unsigned long next = cur + 1;
    // The first evaluation ignores the trend. With state 0 and limits 2 to 5, next is 1 and is
    // lifted to 2.
    if (!instance->initialized) {
        if (!throttle)
            return THERMAL_TARGET_NONE;
        if (next >= instance->upper)
            return instance->upper;
        return next < instance->lower ? instance->lower : next;
    }
    unsigned long target = instance->target;
    switch (trend) {
    case THERMAL_TREND_RAISING:
        if (throttle) {
            target = cur < instance->upper ? next : instance->upper;
            if (target < instance->lower)
                target = instance->lower;
        }
        break;
    case THERMAL_TREND_RAISE_FULL:
        if (throttle)
            target = instance->upper;
        break;
    case THERMAL_TREND_DROPPING:
        // At the lower limit there is no further step down; the instance withdraws its request,
        // but only once the trip is no longer crossed.
        if (cur <= instance->lower) {
            if (!throttle)
                target = THERMAL_TARGET_NONE;
        } else if (!throttle) {
            // cur is above lower here, so the subtraction cannot wrap. With state 5 and upper 3,
            // the result is 3 rather than 4.
            target = cur - 1 < instance->upper ? cur - 1 : instance->upper;
        }
        break;
    case THERMAL_TREND_DROP_FULL:
        if (cur == instance->lower) {
            if (!throttle)
                target = THERMAL_TARGET_NONE;
        } else {
            target = instance->lower;
        }
        break;
    default:
        break;
    }
    return target;
}

void step_wise_trip_update(thermal_zone* tz, int trip)
{
    int trip_temp = 0;
    int trip_type = -1;
    // The forced trip is not in the zone's table, so its threshold comes from tz->forced_passive.
    if (trip == THERMAL_TRIP_FORCED) {
        trip_temp = tz->forced_passive;
    } else {
        thermal_trip_type type = THERMAL_TRIP_ACTIVE;
        (void)tz->ops->get_trip_temp(tz, trip, &trip_temp);
        (void)tz->ops->get_trip_type(tz, trip, &type);
        trip_type = type;
    }
    thermal_trend trend = get_tz_trend(tz, trip);
    bool throttle = tz->temperature >= trip_temp;
    bool counts_passive = trip_type == THERMAL_TRIP_PASSIVE || trip_type == THERMAL_TRIP_FORCED;

    mutex_guard g(&tz->lock);
    for (thermal_instance* instance : list_entries(&tz->thermal_instances, &thermal_instance::tz_node)) {
        if (instance->trip != trip)
            continue;
        unsigned long old_target = instance->target;
        instance->target = get_target_state(instance, trend, throttle);
        // An unchanged target needs no work, except on the first pass, which must still mark the
        // instance initialized.
        if (instance->initialized && old_target == instance->target)
            continue;
        // tz->passive counts the instances now asking for cooling; while it is above zero,
        // monitor_thermal_zone polls at passive_delay.
        if (counts_passive) {
            if (old_target == THERMAL_TARGET_NONE && instance->target != THERMAL_TARGET_NONE)
                tz->passive++;
            else if (old_target != THERMAL_TARGET_NONE && instance->target == THERMAL_TARGET_NONE)
                tz->passive--;
        }
        instance->initialized = true;
        // Taken inside tz->lock, as the lock order demands. Clearing updated makes the next
        // thermal_cdev_update recompute the device's state.
        mutex_guard c(&instance->cdev->lock);
        instance->cdev->updated = false;
    }
}

// Targets are settled for all instances first and only then applied, so a device bound several
// times is set once from the final values.
int step_wise_run(thermal_zone* tz, int trip)
{
    step_wise_trip_update(tz, trip);
    if (tz->forced_passive)
        step_wise_trip_update(tz, THERMAL_TRIP_FORCED);
    mutex_guard g(&tz->lock);
    for (thermal_instance* instance : list_entries(&tz->thermal_instances, &thermal_instance::tz_node))
        thermal_cdev_update(instance->cdev);
    return 0;
}

}  // namespace

thermal_governor thermal_gov_step_wise = {
    .name = "step_wise",
    .bind_to_tz = nullptr,
    .unbind_from_tz = nullptr,
    .throttle = step_wise_run,
    .governor_list = {},
};

}  // namespace varnu
