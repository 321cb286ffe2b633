// The thermal class's core: zone and cooling-device registration, bindings, the update cycle
// (read the temperature, handle every trip, re-arm polling), the governor registry and the
// class's start-up.
//
// Lock order: thermal_governors_lock, thermal_lists_lock, tz->lock, cdev->lock. The zone and
// cooling-device lists change only under thermal_lists_lock; an instance joins or leaves its
// two lists only with both its zone's and its device's locks held.
#include "thermal_core.h"

#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/ktl/new.h>
#include <varnu/lock_guard.h>
#include <varnu/printk.h>
#include <varnu/reboot.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>
#include <varnu/timer.h>

namespace varnu {

DEFINE_MUTEX(thermal_lists_lock);
DEFINE_MUTEX(thermal_governors_lock);
constinit list_head thermal_tz_list = list_head_init(thermal_tz_list);
constinit list_head thermal_cdev_list = list_head_init(thermal_cdev_list);
// Serves zones whose own governor is null. Set when "step_wise" registers and cleared when that
// governor leaves, both under thermal_governors_lock.
thermal_governor* thermal_default_governor;

namespace {

constinit list_head thermal_governor_list = list_head_init(thermal_governor_list);
// These hand out the numbers in the names thermal_zone%d and cooling_device%d. A number is
// returned at unregistration, not in the device's release.
ida thermal_tz_ida = IDA_INIT;
ida thermal_cdev_ida = IDA_INIT;
// Initialised first in thermal_core_init, before any zone can reach a critical trip.
mutex poweroff_lock;
bool power_off_triggered;  // under poweroff_lock: the critical power-off is asked for once a boot

void thermal_device_release(device* dev);

}  // namespace

device_class thermal_class = {
    .name = "thermal",
    .dev_release = thermal_device_release,
};

namespace {

// Runs when the last reference to a class device goes. The kind is told by name prefix alone (12
// characters for a zone, 14 for a cooling device), so the names given at registration must keep
// these prefixes.
void thermal_device_release(device* dev)
{
    if (strncmp(dev_name(dev), "thermal_zone", sizeof("thermal_zone") - 1) == 0) {
        thermal_zone* tz = to_thermal_zone(dev);
        thermal_zone_free_attr_groups(tz);
        kfree(tz);
    } else if (strncmp(dev_name(dev), "cooling_device", sizeof("cooling_device") - 1) == 0) {
        kfree(to_cooling_device(dev));
    }
}

// Needs thermal_lists_lock. It compares pointers without following tz, so it can be asked about a
// zone that is no longer listed.
bool zone_registered(thermal_zone* tz)
{
    for (thermal_zone* pos : list_entries(&thermal_tz_list, &thermal_zone::node))
        if (pos == tz)
            return true;
    return false;
}

bool cdev_registered(cooling_device* cdev)
{
    for (cooling_device* pos : list_entries(&thermal_cdev_list, &cooling_device::node))
        if (pos == cdev)
            return true;
    return false;
}

// The bind ops and bind tables run with thermal_lists_lock held; a driver binding on its
// own does not hold it.
bool pair_registered(thermal_zone* tz, cooling_device* cdev)
{
    // The mutex is not recursive, so taking it again in the thread that already owns it would
    // deadlock.
    if (__mutex_owner(&thermal_lists_lock) == current)
        return zone_registered(tz) && cdev_registered(cdev);
    mutex_guard g(&thermal_lists_lock);
    return zone_registered(tz) && cdev_registered(cdev);
}

void print_bind_err_msg(thermal_zone* tz, cooling_device* cdev, int ret)
{
    dev_err(&tz->dev, "binding zone %s with cdev %s failed:%d\n", tz->type, cdev->type, ret);
}

// Binds the device to each trip whose bit is set. A failure is logged and the other trips are
// still tried.
void thermal_bind_by_mask(thermal_zone* tz, int mask, cooling_device* cdev, unsigned long* limits, int weight)
{
    for (int i = 0; i < tz->trips; i++) {
        if (!(mask & (1 << i)))
            continue;
        // The limits come in pairs of lower and upper for each trip: trip 2 uses limits[4] and
        // limits[5]. Without a table the core picks the device's full range.
        unsigned long lower = limits ? limits[2 * i] : THERMAL_LIMIT_NONE;
        unsigned long upper = limits ? limits[2 * i + 1] : THERMAL_LIMIT_NONE;
        int ret = thermal_zone_bind_cooling_device(tz, i, cdev, upper, lower, unsigned(weight));
        if (ret)
            print_bind_err_msg(tz, cdev, ret);
    }
}

void thermal_unbind_by_mask(thermal_zone* tz, int mask, cooling_device* cdev)
{
    for (int i = 0; i < tz->trips; i++)
        if (mask & (1 << i))
            thermal_zone_unbind_cooling_device(tz, i, cdev);
}

// One zone and one device, by the zone's bind op or its bind table. thermal_lists_lock held.
void bind_pair(thermal_zone* tz, cooling_device* cdev)
{
    // The bind op takes precedence; the table in the zone's settings is consulted only without
    // one.
    if (tz->ops->bind) {
        int ret = tz->ops->bind(tz, cdev);
        if (ret)
            print_bind_err_msg(tz, cdev, ret);
        return;
    }
    if (!tz->tzp || !tz->tzp->tbp)
        return;
    for (int i = 0; i < tz->tzp->num_tbps; i++) {
        thermal_bind_entry* tbp = &tz->tzp->tbp[i];
        // An entry serves one device at a time, so a taken one is skipped. match answers 0 for a
        // fit, as strcmp does.
        if (tbp->cdev || !tbp->match || tbp->match(tz, cdev))
            continue;
        // Remembered so that unbind_pair can find the entry, and cleared there so that another
        // device may take it.
        tbp->cdev = cdev;
        thermal_bind_by_mask(tz, tbp->trip_mask, cdev, tbp->binding_limits, tbp->weight);
    }
}

// The reverse of bind_pair, for a zone or a device leaving. thermal_lists_lock held.
void unbind_pair(thermal_zone* tz, cooling_device* cdev)
{
    if (tz->ops->unbind) {
        tz->ops->unbind(tz, cdev);
        return;
    }
    if (!tz->tzp || !tz->tzp->tbp)
        return;
    for (int i = 0; i < tz->tzp->num_tbps; i++) {
        thermal_bind_entry* tbp = &tz->tzp->tbp[i];
        if (tbp->cdev == cdev) {
            thermal_unbind_by_mask(tz, tbp->trip_mask, cdev);
            tbp->cdev = nullptr;
        }
    }
}

// Puts the zone back to its state before any reading. Clearing initialized makes the governor
// treat each instance as new, and the reset window forces thermal_zone_set_trips to compare
// against fresh values.
void thermal_zone_device_reset(thermal_zone* tz)
{
    mutex_guard g(&tz->lock);
    tz->passive = 0;
    tz->temperature = THERMAL_TEMP_UNREAD;
    tz->prev_low_trip = THERMAL_WINDOW_LOW;
    tz->prev_high_trip = THERMAL_WINDOW_HIGH;
    for (thermal_instance* pos : list_entries(&tz->thermal_instances, &thermal_instance::tz_node))
        pos->initialized = false;
}

// tz->lock held.
void thermal_zone_set_polling(thermal_zone* tz, int delay)
{
    // The delay is in milliseconds. Above one second it is rounded to a whole second, so that such
    // polls can share a wakeup; 250 ms is kept exact. Zero stops polling, without waiting for a
    // running poll: that poll needs tz->lock, which is held here.
    if (delay > 1000)
        mod_delayed_work(system_freezable_power_efficient_wq, &tz->poll_queue,
                         round_jiffies_relative(__msecs_to_jiffies(unsigned(delay))));
    else if (delay > 0)
        mod_delayed_work(system_freezable_power_efficient_wq, &tz->poll_queue, __msecs_to_jiffies(unsigned(delay)));
    else
        cancel_delayed_work(&tz->poll_queue);
}

// Queues the next poll, at the passive rate while any instance counted in tz->passive is asking
// for cooling.
void monitor_thermal_zone(thermal_zone* tz)
{
    mutex_guard g(&tz->lock);
    thermal_zone_set_polling(tz, tz->passive ? tz->passive_delay : tz->polling_delay);
}

void handle_critical_trips(thermal_zone* tz, int trip, thermal_trip_type type)
{
    int trip_temp = 0;
    (void)tz->ops->get_trip_temp(tz, trip, &trip_temp);
    // A threshold of zero or below is ignored, which also covers a failed read, since trip_temp
    // starts at 0.
    if (trip_temp <= 0 || tz->temperature < trip_temp)
        return;
    // Both hot and critical trips notify; only a critical one goes on to the power-off.
    if (tz->ops->notify)
        tz->ops->notify(tz, trip, type);
    if (type != THERMAL_TRIP_CRITICAL)
        return;
    // Temperatures are in thousandths of a degree: 105000 is printed as 105.
    dev_emerg(&tz->dev, "critical temperature reached (%d C), shutting down\n", tz->temperature / 1000);
    // Several zones can turn critical together; the lock makes the test and the setting of the
    // flag one step, so a single request is made.
    mutex_guard g(&poweroff_lock);
    if (!power_off_triggered) {
        // Forced: should the user-space shutdown not start, the kernel powers off itself.
        orderly_poweroff(true);
        power_off_triggered = true;
    }
}

// Acts on one trip using the temperature already stored in tz. trip must be an index of the zone,
// as it is also a shift count.
void thermal_handle_trip(thermal_zone* tz, int trip)
{
    if (tz->trips_disabled & (1u << trip))
        return;
    thermal_trip_type type = THERMAL_TRIP_ACTIVE;
    (void)tz->ops->get_trip_type(tz, trip, &type);
    // Critical and hot trips bypass the governor. The others go to the zone's governor, else to
    // the default one, and are left alone if there is neither.
    if (type == THERMAL_TRIP_CRITICAL || type == THERMAL_TRIP_HOT) {
        handle_critical_trips(tz, trip, type);
    } else if (thermal_governor* gov = tz->governor ? tz->governor : thermal_default_governor) {
        gov->throttle(tz, trip);
    }
    // After the governor, because it may just have changed tz->passive and with it the polling
    // rate.
    monitor_thermal_zone(tz);
}

// A failed reading keeps the old temperature, yet the trips are still handled, which also queues
// the next poll. -EAGAIN is not logged.
void thermal_zone_update_body(thermal_zone* tz, int event)
{
    int temp;
    int ret = thermal_zone_get_temp(tz, &temp);
    if (ret) {
        if (ret != -EAGAIN)
            dev_warn(&tz->dev, "failed to read out thermal zone (%d)\n", ret);
    } else {
        // Limited to this block, since thermal_zone_set_trips below takes the same lock. The old
        // value moves to last_temperature because get_tz_trend compares the two.
        mutex_guard g(&tz->lock);
        tz->last_temperature = tz->temperature;
        tz->temperature = temp;
    }
    thermal_zone_set_trips(tz);
    tz->notify_event = event;
    for (int i = 0; i < tz->trips; i++)
        thermal_handle_trip(tz, i);
}

void thermal_zone_poll_work(work_item* work)
{
    thermal_zone* tz = container_of(to_delayed_work(work), &thermal_zone::poll_queue);
    thermal_zone_device_update(tz, 0);
}

// Runs the first update of a zone that gained an instance, once.
void update_if_needed(thermal_zone* tz)
{
    // The exchange from 1 to 0 lets one caller through, so concurrent callers do not repeat the
    // same update.
    if (atomic_cmpxchg(&tz->need_update, 1, 0) == 1)
        thermal_zone_device_update(tz, 0);
}

// Shared by the plain, tree-based and managed registrations. The result is a device or an error
// pointer, never null; a null type is stored as an empty name.
cooling_device* thermal_cdev_register_common(of_node* np, const char* type, void* devdata,
                                             const cooling_device_ops* ops)
{
    if (type && strlen(type) >= size_t(THERMAL_NAME_LENGTH))
        return static_cast<cooling_device*>(ERR_PTR(-EINVAL));
    // These three are later called without a null test, so a device lacking one is refused here.
    if (!ops || !ops->get_max_state || !ops->get_cur_state || !ops->set_cur_state)
        return static_cast<cooling_device*>(ERR_PTR(-EINVAL));
    void* mem = kzalloc(sizeof(cooling_device), GFP_KERNEL);
    if (!mem)
        return static_cast<cooling_device*>(ERR_PTR(-ENOMEM));
    cooling_device* cdev = new (mem) cooling_device;
    int id = ida_alloc(&thermal_cdev_ida, GFP_KERNEL);
    if (id < 0) {
        kfree(cdev);
        return static_cast<cooling_device*>(ERR_PTR(id));
    }
    cdev->id = id;
    (void)strscpy(cdev->type, type ? type : "", sizeof(cdev->type));
    __mutex_init(&cdev->lock, "&cdev->lock", nullptr);
    list_init(&cdev->thermal_instances);
    list_init(&cdev->node);
    cdev->np = np;
    cdev->ops = ops;
    cdev->devdata = devdata;
    cdev->updated = false;
    cdev->dev.class_ = &thermal_class;
    thermal_cdev_attr_setup(cdev);
    int ret = dev_set_name(&cdev->dev, "cooling_device%d", id);
    if (!ret)
        ret = device_register(&cdev->dev);
    // The number is returned here because the release does not do it. After a failed
    // device_register the memory belongs to the reference count, so put_device frees it through
    // thermal_device_release.
    if (ret) {
        ida_free(&thermal_cdev_ida, unsigned(id));
        if (!dev_name(&cdev->dev) || !dev_name(&cdev->dev)[0])
            kfree(cdev);  // no name: the class's release would not know it
        else
            put_device(&cdev->dev);
        return static_cast<cooling_device*>(ERR_PTR(ret));
    }

    {
        // Joining the list and binding happen under one hold of the lock. A zone registered
        // earlier is found here, and a later one finds this device in its own registration, so no
        // pair is missed.
        mutex_guard g(&thermal_lists_lock);
        list_push_front(&cdev->node, &thermal_cdev_list);
        for (thermal_zone* tz : list_entries(&thermal_tz_list, &thermal_zone::node))
            bind_pair(tz, cdev);
    }
    // Updates run without the list lock (a zone update may bind through forced passive).
    for (;;) {
        // Takes one zone that is due, drops the lock to update it, then searches again from the
        // head, since the list may have changed meanwhile. The exchange clears the mark, so a zone
        // is not picked again unless it is marked anew.
        thermal_zone* pending = nullptr;
        {
            mutex_guard g(&thermal_lists_lock);
            for (thermal_zone* tz : list_entries(&thermal_tz_list, &thermal_zone::node)) {
                if (atomic_cmpxchg(&tz->need_update, 1, 0) == 1) {
                    pending = tz;
                    break;
                }
            }
        }
        if (!pending)
            break;
        thermal_zone_device_update(pending, 0);
    }
    return cdev;
}

void thermal_cdev_devres_release(device*, void* res)
{
    thermal_cooling_device_unregister(*static_cast<cooling_device**>(res));
}

}  // namespace

// ---- zones ----

thermal_zone* thermal_zone_device_register(const char* type, int trips, int mask, void* devdata,
                                           thermal_zone_ops* ops, thermal_zone_settings* tzp, int passive_delay,
                                           int polling_delay)
{
    if (!type || !type[0]) {
        pr_err("thermal_sys: Error: No thermal zone type defined\n");
        return static_cast<thermal_zone*>(ERR_PTR(-EINVAL));
    }
    if (strlen(type) >= size_t(THERMAL_NAME_LENGTH)) {
        pr_err("thermal_sys: Error: Thermal zone name (%s) too long, should be under %d chars\n", type,
               THERMAL_NAME_LENGTH);
        return static_cast<thermal_zone*>(ERR_PTR(-EINVAL));
    }
    // The range of trips is tested before it is used as a shift count. A mask bit beyond the last
    // trip is refused: with trips 2 and mask 4, 4 >> 2 is 1.
    if (trips > THERMAL_TRIPS_MAX || trips < 0 || (unsigned(mask) >> trips)) {
        pr_err("thermal_sys: Error: Incorrect number of thermal trips\n");
        return static_cast<thermal_zone*>(ERR_PTR(-EINVAL));
    }
    if (!ops) {
        pr_err("thermal_sys: Error: Thermal zone device ops not defined\n");
        return static_cast<thermal_zone*>(ERR_PTR(-EINVAL));
    }
    // Trip handling calls both without a null test. A zone with no trips may leave them out.
    if (trips > 0 && (!ops->get_trip_type || !ops->get_trip_temp))
        return static_cast<thermal_zone*>(ERR_PTR(-EINVAL));

    void* mem = kzalloc(sizeof(thermal_zone), GFP_KERNEL);
    if (!mem)
        return static_cast<thermal_zone*>(ERR_PTR(-ENOMEM));
    thermal_zone* tz = new (mem) thermal_zone;
    list_init(&tz->thermal_instances);
    list_init(&tz->node);
    ida_init(&tz->ida);
    __mutex_init(&tz->lock, "&tz->lock", nullptr);
    // Set up before the device becomes visible, since an update may queue the poll.
    INIT_DELAYED_WORK(&tz->poll_queue, thermal_zone_poll_work);
    int id = ida_alloc(&thermal_tz_ida, GFP_KERNEL);
    if (id < 0) {
        kfree(tz);
        return static_cast<thermal_zone*>(ERR_PTR(id));
    }
    tz->id = id;
    (void)strscpy(tz->type, type, sizeof(tz->type));
    tz->ops = ops;
    tz->tzp = tzp;
    tz->devdata = devdata;
    tz->trips = trips;
    tz->passive_delay = passive_delay;
    tz->polling_delay = polling_delay;
    int ret = thermal_zone_build_attr_groups(tz, mask);
    // The device is not initialised yet, so the zone is freed directly rather than through
    // put_device.
    if (ret) {
        ida_free(&thermal_tz_ida, unsigned(id));
        kfree(tz);
        return static_cast<thermal_zone*>(ERR_PTR(ret));
    }
    // Makes update_if_needed run the first update even if no cooling device gets bound.
    atomic_set(&tz->need_update, 1);
    tz->dev.class_ = &thermal_class;
    ret = dev_set_name(&tz->dev, "thermal_zone%d", id);
    if (!ret)
        ret = device_register(&tz->dev);
    if (ret) {
        ida_free(&thermal_tz_ida, unsigned(id));
        // Without a name the release would not recognise a zone, so its groups and memory are
        // freed here; otherwise put_device leaves both to the release.
        if (!dev_name(&tz->dev) || !dev_name(&tz->dev)[0]) {
            thermal_zone_free_attr_groups(tz);
            kfree(tz);
        } else {
            put_device(&tz->dev);
        }
        return static_cast<thermal_zone*>(ERR_PTR(ret));
    }

    // A trip whose type or temperature cannot be read, or whose temperature is 0, is left out of
    // handling: trip 2 sets bit value 4 in trips_disabled, which thermal_handle_trip tests.
    for (int i = 0; i < trips; i++) {
        thermal_trip_type trip_type;
        int trip_temp;
        if (ops->get_trip_type(tz, i, &trip_type) || ops->get_trip_temp(tz, i, &trip_temp) || !trip_temp)
            tz->trips_disabled |= 1u << i;
    }

    {
        mutex_guard g(&thermal_governors_lock);
        // A named governor that is not registered gives null here, which is not an error.
        // thermal_governor_register attaches it to the zone once it arrives, and the default
        // serves until then.
        thermal_governor* gov = tzp && tzp->governor_name[0] ? thermal_governor_find(tzp->governor_name)
                                                             : thermal_default_governor;
        ret = thermal_governor_switch(tz, gov);
    }
    // The zone is not on the list yet, so nothing has to be unbound. device_unregister ends in the
    // release, which frees tz.
    if (ret) {
        ida_free(&thermal_tz_ida, unsigned(id));
        device_unregister(&tz->dev);
        return static_cast<thermal_zone*>(ERR_PTR(ret));
    }

    {
        // The counterpart of the cooling device's registration: the zone is listed and bound to
        // all present devices in one hold of the lock.
        mutex_guard g(&thermal_lists_lock);
        list_push_back(&tz->node, &thermal_tz_list);
        for (cooling_device* cdev : list_entries(&thermal_cdev_list, &cooling_device::node))
            bind_pair(tz, cdev);
    }
    // After binding, so that new instances start uninitialised, and before the first update, which
    // would otherwise have its reading wiped.
    thermal_zone_device_reset(tz);
    update_if_needed(tz);
    return tz;
}

// Takes the zone apart in order: off the list and unbound, polling stopped, governor released,
// numbers returned, and the device last. tz may be freed by the final step, but ops, settings and
// devdata remain the registrant's to free.
void thermal_zone_device_unregister(thermal_zone* tz)
{
    if (!tz)
        return;
    {
        mutex_guard g(&thermal_lists_lock);
        // Makes a second call for a zone already taken off the list return without effect.
        if (!zone_registered(tz))
            return;
        list_unlink_init(&tz->node);
        for (cooling_device* cdev : list_entries(&thermal_cdev_list, &cooling_device::node))
            unbind_pair(tz, cdev);
    }
    // Waits for a poll that is running, and is therefore called with no lock held that the poll's
    // update might need.
    cancel_delayed_work_sync(&tz->poll_queue);
    {
        mutex_guard g(&thermal_governors_lock);
        if (tz->governor && tz->governor->unbind_from_tz)
            tz->governor->unbind_from_tz(tz);
        tz->governor = nullptr;
    }
    ida_free(&thermal_tz_ida, unsigned(tz->id));
    ida_destroy(&tz->ida);
    device_unregister(&tz->dev);
}

// The entry point for polls, mode changes and registrations. A zone without get_temp is left
// entirely alone: no trips are handled and no poll is queued.
void thermal_zone_device_update(thermal_zone* tz, int event)
{
    if (!tz->ops->get_temp)
        return;
    thermal_zone_update_body(tz, event);
}

// Handles one trip against the stored temperature, without reading the sensor again.
void thermal_notify_framework(thermal_zone* tz, int trip) { thermal_handle_trip(tz, trip); }

// The op runs under tz->lock, so callers must not hold it and the op must not take it. Null and
// error pointers are refused.
int thermal_zone_get_temp(thermal_zone* tz, int* temp)
{
    if (!tz || IS_ERR(tz) || !tz->ops->get_temp)
        return -EINVAL;
    mutex_guard g(&tz->lock);
    return tz->ops->get_temp(tz, temp);
}

// The comparison ignores case, and the name has to be unique: no match gives -ENODEV and two or
// more give -EEXIST. The zone is returned without a reference of its own.
thermal_zone* thermal_zone_get_zone_by_name(const char* name)
{
    if (!name)
        return static_cast<thermal_zone*>(ERR_PTR(-EINVAL));
    thermal_zone* found = nullptr;
    unsigned count = 0;
    mutex_guard g(&thermal_lists_lock);
    for (thermal_zone* pos : list_entries(&thermal_tz_list, &thermal_zone::node)) {
        if (!strncasecmp(name, pos->type, THERMAL_NAME_LENGTH)) {
            found = pos;
            count++;
        }
    }
    if (!count)
        return static_cast<thermal_zone*>(ERR_PTR(-ENODEV));
    if (count > 1)
        return static_cast<thermal_zone*>(ERR_PTR(-EEXIST));
    return found;
}

// The driver's trend counts only if its op returns 0. Otherwise the last two readings decide:
// 45000 followed by 47000 is raising, and equal values are stable.
thermal_trend get_tz_trend(thermal_zone* tz, int trip)
{
    thermal_trend trend;
    if (tz->ops->get_trend && !tz->ops->get_trend(tz, trip, &trend))
        return trend;
    if (tz->temperature > tz->last_temperature)
        return THERMAL_TREND_RAISING;
    if (tz->temperature < tz->last_temperature)
        return THERMAL_TREND_DROPPING;
    return THERMAL_TREND_STABLE;
}

// Without settings, slope 1 and offset 0 leave a reading as it is.
int thermal_zone_get_slope(thermal_zone* tz) { return tz && tz->tzp ? tz->tzp->slope : 1; }
int thermal_zone_get_offset(thermal_zone* tz) { return tz && tz->tzp ? tz->tzp->offset : 0; }

// Tells the sensor the nearest thresholds around the current temperature. At 50000, trips of 45000
// and 60000 with a hysteresis of 2000 give the window 43000 to 60000.
void thermal_zone_set_trips(thermal_zone* tz)
{
    mutex_guard g(&tz->lock);
    if (!tz->ops->set_trips || !tz->ops->get_trip_hyst)
        return;
    int low = THERMAL_WINDOW_LOW;
    int high = THERMAL_WINDOW_HIGH;
    for (int i = 0; i < tz->trips; i++) {
        int trip_temp = 0, hyst = 0;
        (void)tz->ops->get_trip_temp(tz, i, &trip_temp);
        (void)tz->ops->get_trip_hyst(tz, i, &hyst);
        // Wider than int: a trip near the bottom of the range minus its hysteresis must not wrap.
        long long trip_low = (long long)trip_temp - hyst;
        if (trip_low < tz->temperature && trip_low > low)
            low = int(trip_low);
        if (trip_temp > tz->temperature && trip_temp < high)
            high = trip_temp;
    }
    // The window is remembered, so the sensor is reprogrammed only when one of its edges moves.
    if (tz->prev_low_trip == low && tz->prev_high_trip == high)
        return;
    tz->prev_low_trip = low;
    tz->prev_high_trip = high;
    int ret = tz->ops->set_trips(tz, low, high);
    if (ret)
        dev_err(&tz->dev, "Failed to set trips: %d\n", ret);
}

// ---- cooling devices and bindings ----

cooling_device* thermal_cooling_device_register(const char* type, void* devdata, const cooling_device_ops* ops)
{
    // A null node means that no cooling map in the tree can refer to this device.
    return thermal_cdev_register_common(nullptr, type, devdata, ops);
}

cooling_device* thermal_of_cooling_device_register(of_node* np, const char* type, void* devdata,
                                                   const cooling_device_ops* ops)
{
    return thermal_cdev_register_common(np, type, devdata, ops);
}

cooling_device* devm_thermal_of_cooling_device_register(device* dev, of_node* np, const char* type, void* devdata,
                                                        const cooling_device_ops* ops)
{
    // The managed record comes first, so that no step can fail once the device is registered.
    auto* ptr = static_cast<cooling_device**>(devres_alloc(thermal_cdev_devres_release, sizeof(cooling_device*),
                                                           GFP_KERNEL));
    if (!ptr)
        return static_cast<cooling_device*>(ERR_PTR(-ENOMEM));
    cooling_device* cdev = thermal_cdev_register_common(np, type, devdata, ops);
    if (IS_ERR(cdev)) {
        devres_free(ptr);
        return cdev;
    }
    *ptr = cdev;
    devres_add(dev, ptr);
    return cdev;
}

// The device leaves the list first, so that zones registered from then on do not bind to it, and
// is unbound from all present ones under the same lock. cdev may be gone once the last reference
// is put.
void thermal_cooling_device_unregister(cooling_device* cdev)
{
    if (!cdev)
        return;
    {
        mutex_guard g(&thermal_lists_lock);
        if (!cdev_registered(cdev))
            return;
        list_unlink_init(&cdev->node);
        for (thermal_zone* tz : list_entries(&thermal_tz_list, &thermal_zone::node))
            unbind_pair(tz, cdev);
    }
    thermal_cdev_attr_teardown(cdev);
    ida_free(&thermal_cdev_ida, unsigned(cdev->id));
    device_del(&cdev->dev);
    put_device(&cdev->dev);
}

// Creates the instance that ties one trip of a zone to one cooling device. It may be called with
// or without thermal_lists_lock, which pair_registered sorts out, but not with the zone's or the
// device's lock, as both are taken below.
int thermal_zone_bind_cooling_device(thermal_zone* tz, int trip, cooling_device* cdev, unsigned long upper,
                                     unsigned long lower, unsigned int weight)
{
    if (trip >= tz->trips || (trip < 0 && trip != THERMAL_TRIP_FORCED))
        return -EINVAL;
    if (!pair_registered(tz, cdev))
        return -EINVAL;
    unsigned long max_state;
    int ret = cdev->ops->get_max_state(cdev, &max_state);
    if (ret)
        return ret;
    // An open limit becomes the end of the device's range: for a device with max_state 10, two
    // open limits give 0 to 10. The checks come afterwards and so see real values.
    lower = lower == THERMAL_LIMIT_NONE ? 0 : lower;
    upper = upper == THERMAL_LIMIT_NONE ? max_state : upper;
    if (lower > upper || upper > max_state)
        return -EINVAL;

    auto* dev = static_cast<thermal_instance*>(kzalloc(sizeof(thermal_instance), GFP_KERNEL));
    if (!dev)
        return -ENOMEM;
    dev->tz = tz;
    dev->cdev = cdev;
    dev->trip = trip;
    dev->upper = upper;
    dev->lower = lower;
    dev->target = THERMAL_TARGET_NONE;
    dev->weight = weight;
    list_init(&dev->tz_node);
    list_init(&dev->cdev_node);
    // The number is unique within the zone and names the link and both files, such as cdev0,
    // cdev0_trip_point and cdev0_weight.
    ret = ida_alloc(&tz->ida, GFP_KERNEL);
    if (ret < 0) {
        kfree(dev);
        return ret;
    }
    dev->id = ret;
    snprintf(dev->name, sizeof(dev->name), "cdev%d", dev->id);
    ret = sysfs_create_link(&tz->dev.kobj, &cdev->dev.kobj, dev->name);
    if (ret)
        goto free_id;
    snprintf(dev->attr_name, sizeof(dev->attr_name), "cdev%d_trip_point", dev->id);
    snprintf(dev->weight_attr_name, sizeof(dev->weight_attr_name), "cdev%d_weight", dev->id);
    thermal_instance_attr_init(dev);
    ret = device_create_file(&tz->dev, &dev->attr);
    if (ret)
        goto remove_link;
    ret = device_create_file(&tz->dev, &dev->weight_attr);
    if (ret)
        goto remove_trip_file;

    {
        // The sysfs entries are made before the locks are taken, and the instance joins its lists
        // only when all of them exist. The duplicate test shares the same hold of the locks as the
        // insertion, so two callers cannot both add the pair.
        mutex_guard zl(&tz->lock);
        mutex_guard cl(&cdev->lock);
        for (thermal_instance* pos : list_entries(&tz->thermal_instances, &thermal_instance::tz_node)) {
            if (pos->tz == tz && pos->trip == trip && pos->cdev == cdev) {
                ret = -EEXIST;
                break;
            }
        }
        if (!ret) {
            list_push_back(&dev->tz_node, &tz->thermal_instances);
            list_push_back(&dev->cdev_node, &cdev->thermal_instances);
            // Marks the zone for update_if_needed or for the loop in thermal_cdev_register_common,
            // so that the new instance is evaluated.
            atomic_set(&tz->need_update, 1);
        }
    }
    if (!ret)
        return 0;

    // A duplicate falls through here and is undone like any other failure, each label removing
    // what was made before it, in reverse order.
    device_remove_file(&tz->dev, &dev->weight_attr);
remove_trip_file:
    device_remove_file(&tz->dev, &dev->attr);
remove_link:
    sysfs_remove_link(&tz->dev.kobj, dev->name);
free_id:
    ida_free(&tz->ida, unsigned(dev->id));
    kfree(dev);
    return ret;
}

// Unlinks the instance under both locks, after which no list walk can reach it, and then removes
// its files and frees it. Gives -ENODEV if the pair is not bound at this trip.
int thermal_zone_unbind_cooling_device(thermal_zone* tz, int trip, cooling_device* cdev)
{
    thermal_instance* found = nullptr;
    {
        mutex_guard zl(&tz->lock);
        mutex_guard cl(&cdev->lock);
        for (thermal_instance* pos : list_entries(&tz->thermal_instances, &thermal_instance::tz_node)) {
            if (pos->tz == tz && pos->trip == trip && pos->cdev == cdev) {
                list_unlink_init(&pos->tz_node);
                list_unlink_init(&pos->cdev_node);
                found = pos;
                break;
            }
        }
    }
    if (!found)
        return -ENODEV;
    // Done with the locks released, since removing a sysfs file waits for accesses in progress.
    device_remove_file(&tz->dev, &found->weight_attr);
    device_remove_file(&tz->dev, &found->attr);
    sysfs_remove_link(&tz->dev.kobj, found->name);
    ida_free(&tz->ida, unsigned(found->id));
    kfree(found);
    return 0;
}

// Both locks are dropped on return, so the pointer holds only as long as the caller knows that the
// pair stays bound.
thermal_instance* get_thermal_instance(thermal_zone* tz, cooling_device* cdev, int trip)
{
    mutex_guard zl(&tz->lock);
    mutex_guard cl(&cdev->lock);
    for (thermal_instance* pos : list_entries(&tz->thermal_instances, &thermal_instance::tz_node))
        if (pos->tz == tz && pos->trip == trip && pos->cdev == cdev)
            return pos;
    return nullptr;
}

// Sets the device to the highest state asked for by its instances, across all zones. Targets of 2,
// none and 4 give 4, and no request at all gives 0. It returns early if nothing has cleared
// updated since the last call.
void thermal_cdev_update(cooling_device* cdev)
{
    mutex_guard g(&cdev->lock);
    if (cdev->updated)
        return;
    unsigned long target = 0;
    for (thermal_instance* pos : list_entries(&cdev->thermal_instances, &thermal_instance::cdev_node))
        if (pos->target != THERMAL_TARGET_NONE && pos->target > target)
            target = pos->target;
    (void)cdev->ops->set_cur_state(cdev, target);
    cdev->updated = true;
}

// Binds devices to the forced trip, with their full range and weight 0. Only the first len
// characters of the type are compared, so len decides between a prefix and a whole name.
void thermal_zone_bind_by_type(thermal_zone* tz, const char* type, size_t len)
{
    mutex_guard g(&thermal_lists_lock);
    for (cooling_device* cdev : list_entries(&thermal_cdev_list, &cooling_device::node)) {
        if (strncmp(type, cdev->type, len))
            continue;
        int ret = thermal_zone_bind_cooling_device(tz, THERMAL_TRIP_FORCED, cdev, THERMAL_LIMIT_NONE,
                                                   THERMAL_LIMIT_NONE, 0);
        if (ret)
            print_bind_err_msg(tz, cdev, ret);
    }
}

void thermal_zone_unbind_by_type(thermal_zone* tz, const char* type, size_t len)
{
    mutex_guard g(&thermal_lists_lock);
    for (cooling_device* cdev : list_entries(&thermal_cdev_list, &cooling_device::node))
        if (!strncmp(type, cdev->type, len))
            thermal_zone_unbind_cooling_device(tz, THERMAL_TRIP_FORCED, cdev);
}

// ---- governors ----

thermal_governor* thermal_governor_find(const char* name)
{
    // Callers hold thermal_governors_lock, which guards the list; the comparison ignores case.
    if (!name)
        return nullptr;
    for (thermal_governor* pos : list_entries(&thermal_governor_list, &thermal_governor::governor_list))
        if (!strncasecmp(name, pos->name, THERMAL_NAME_LENGTH))
            return pos;
    return nullptr;
}

// Replaces the zone's governor, with thermal_governors_lock held by the caller. A null new_gov
// just detaches the old one, leaving the zone to the default.
int thermal_governor_switch(thermal_zone* tz, thermal_governor* new_gov)
{
    thermal_governor* old = tz->governor;
    if (old && old->unbind_from_tz)
        old->unbind_from_tz(tz);
    if (new_gov && new_gov->bind_to_tz) {
        int ret = new_gov->bind_to_tz(tz);
        if (ret) {
            // The old governor was already unbound, so it is bound again and stays in place. If
            // that fails too, the zone is left with none. Either way the caller gets the new
            // governor's error.
            if (old && old->bind_to_tz && old->bind_to_tz(tz)) {
                dev_err(&tz->dev,
                        "governor %s failed to bind and the previous one (%s) failed to bind again, thermal "
                        "zone %s has no governor\n",
                        new_gov->name, old->name, tz->type);
                tz->governor = nullptr;
            }
            return ret;
        }
    }
    tz->governor = new_gov;
    return 0;
}

int thermal_governor_register(thermal_governor* governor)
{
    if (!governor)
        return -EINVAL;
    mutex_guard gl(&thermal_governors_lock);
    // The answer for a name that is already registered; it becomes 0 once the governor is listed.
    int err = -EBUSY;
    if (!thermal_governor_find(governor->name)) {
        err = 0;
        list_push_front(&governor->governor_list, &thermal_governor_list);
        // Only this name can become the default, and a default already set is kept.
        if (!thermal_default_governor && !strncmp(governor->name, "step_wise", THERMAL_NAME_LENGTH))
            thermal_default_governor = governor;
    }
    mutex_guard ll(&thermal_lists_lock);
    for (thermal_zone* pos : list_entries(&thermal_tz_list, &thermal_zone::node)) {
        // Serves zones that were registered before the governor they name. A zone that already has
        // a governor is not touched.
        if (pos->governor || !pos->tzp)
            continue;
        if (!strncasecmp(pos->tzp->governor_name, governor->name, THERMAL_NAME_LENGTH)) {
            int ret = thermal_governor_switch(pos, governor);
            if (ret)
                dev_err(&pos->dev, "Failed to set governor %s for thermal zone %s: %d\n", governor->name,
                        pos->type, ret);
        }
    }
    return err;
}

void thermal_governor_unregister(thermal_governor* governor)
{
    if (!governor)
        return;
    mutex_guard gl(&thermal_governors_lock);
    bool known = false;
    for (thermal_governor* pos : list_entries(&thermal_governor_list, &thermal_governor::governor_list))
        if (pos == governor || !strncasecmp(governor->name, pos->name, THERMAL_NAME_LENGTH))
            known = true;
    if (!known)
        return;
    {
        // Zones let go of the governor before it leaves the list; from then on thermal_handle_trip
        // uses the default for them.
        mutex_guard ll(&thermal_lists_lock);
        for (thermal_zone* pos : list_entries(&thermal_tz_list, &thermal_zone::node))
            if (pos->governor && !strncasecmp(pos->governor->name, governor->name, THERMAL_NAME_LENGTH))
                (void)thermal_governor_switch(pos, nullptr);
    }
    list_unlink_init(&governor->governor_list);
    if (thermal_default_governor == governor)
        thermal_default_governor = nullptr;
}

int thermal_zone_set_policy(thermal_zone* tz, char* name)
{
    // The governor lock comes before the zone's lock, as the lock order requires.
    mutex_guard gl(&thermal_governors_lock);
    mutex_guard zl(&tz->lock);
    // strim cuts trailing white space in the buffer itself and skips leading space, so name must
    // be writable. "step_wise\n" becomes "step_wise", and a blank string is refused.
    char* wanted = strim(name);
    if (!wanted[0])
        return -EINVAL;
    thermal_governor* gov = thermal_governor_find(wanted);
    if (!gov)
        return -EINVAL;
    return thermal_governor_switch(tz, gov);
}

int thermal_policies_list(char* buf)
{
    mutex_guard g(&thermal_governors_lock);
    int count = 0;
    constexpr int size = int(PAGE_SIZE_SYSFS);
    for (thermal_governor* pos : list_entries(&thermal_governor_list, &thermal_governor::governor_list)) {
        int n = snprintf(buf + count, size_t(size - count), "%s ", pos->name);
        // snprintf returns the length it wanted, which may exceed the room left. The cap keeps
        // count below size, so the next call still has at least one byte for the terminator.
        count = min(size - 1, count + n);
    }
    int n = snprintf(buf + count, size_t(size - count), "\n");
    return min(size - 1, count + n);
}

// ---- start-up ----

namespace {

thermal_governor* const builtin_governors[] = {&thermal_gov_step_wise};

// Takes the number that registered, so that a start-up which failed midway does not remove
// governors it never added.
void unregister_builtin_governors(size_t upto)
{
    for (size_t i = 0; i < upto; i++)
        thermal_governor_unregister(builtin_governors[i]);
}

// The order matters: governors come first so that the tree's zones find their default, and the
// class comes before the zones, whose devices belong to it. A failure undoes the finished steps in
// reverse.
int thermal_core_init()
{
    mutex_init(&poweroff_lock);
    size_t registered = 0;
    int ret = 0;
    for (thermal_governor* gov : builtin_governors) {
        ret = thermal_governor_register(gov);
        if (ret) {
            pr_err("thermal_sys: Failed to register governor: '%s'", gov->name);
            break;
        }
        pr_info("thermal_sys: Registered thermal governor '%s'", gov->name);
        registered++;
    }
    if (!ret) {
        ret = class_register(&thermal_class);
        if (!ret) {
            ret = thermal_netlink_register();
            if (!ret) {
                // If this fails it has already destroyed the zones it registered, so the class can
                // be taken down right after.
                ret = of_thermal_zones_parse();
                if (!ret)
                    return 0;
                thermal_netlink_unregister();
            }
            class_unregister(&thermal_class);
        }
    }
    unregister_builtin_governors(registered);
    ida_destroy(&thermal_tz_ida);
    ida_destroy(&thermal_cdev_ida);
    return ret;
}

}  // namespace

// Runs ahead of ordinary device initcalls, so zones are normally in place when sensor drivers look
// for them; add_sensor defers the probe otherwise.
fs_initcall(thermal_core_init);

}  // namespace varnu
