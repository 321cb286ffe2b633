// Thermal zones described by the device tree: the children of "thermal-zones" are built at
// start-up as zones without a temperature source; a sensor driver's registration gives its
// zone get_temp (and what else the sensor offers) and switches it on.
#include "thermal_core.h"

#include <varnu/errno.h>
#include <varnu/bug.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/kernel.h>
#include <varnu/lock_guard.h>
#include <varnu/of.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

// One entry of a "cooling-device" list: the device's tree node and the range of states the zone
// may ask of it. The node is used as an identity, compared by pointer with cooling_device::np in
// of_zone_bind.
struct of_thermal_cooling_ref {
    of_node* np;
    unsigned long min;
    unsigned long max;
};

// One child of "cooling-maps": a trip and the cooling devices that serve it. The binding owns
// refs, which of_zone_free releases, and trip_id is an index into the same zone's trips array, so
// the trips have to be built first.
struct of_thermal_bind {
    of_thermal_cooling_ref* refs;
    unsigned count;
    unsigned trip_id;
    unsigned usage;  // the binding's weight
};

// What a zone built from the tree keeps behind thermal_zone::devdata. It owns trips and tbps.
struct of_thermal_zone {
    thermal_device_mode mode;
    // The delays read from the tree are kept here because disabling the zone zeroes the pair in
    // thermal_zone; enabling copies them back.
    int passive_delay;
    int polling_delay;
    int slope;
    int offset;
    int ntrips;
    of_thermal_trip* trips;
    int num_tbps;
    of_thermal_bind* tbps;
    // Both sensor fields are null until add_sensor fills them, and they change under tz->lock. The
    // zone operations test ops before each use.
    void* sensor_data;
    const of_thermal_sensor_ops* ops;
};

// These sizes are checked where pointers are 4 bytes wide; on other targets the first operand
// already makes the condition true. For example, of_thermal_cooling_ref is three 4-byte fields
// there, hence 12.
static_assert(sizeof(void*) != 4 || sizeof(of_thermal_trip) == 16);
static_assert(sizeof(void*) != 4 || sizeof(of_thermal_bind) == 16);
static_assert(sizeof(void*) != 4 || sizeof(of_thermal_cooling_ref) == 12);

namespace {

// Valid just for zones registered by of_thermal_zones_parse, whose devdata is an of_thermal_zone.
of_thermal_zone* data_of(thermal_zone* tz) { return static_cast<of_thermal_zone*>(tz->devdata); }

// The zone's name is its node's name, as "%pOFn" prints it.
void zone_name(const of_node* np, char (&name)[64])
{
    // Registration, sensor lookup and teardown all form the name here, because the zone is later
    // found again by this string alone.
    snprintf(name, sizeof(name), "%pOFn", np);
}

// ---- zone operations ----

int of_zone_get_temp(thermal_zone* tz, int* temp)
{
    of_thermal_zone* data = data_of(tz);
    // thermal_zone_get_temp calls this with tz->lock held, the lock under which the sensor is
    // attached and detached, so ops and sensor_data belong together here.
    if (!data->ops || !data->ops->get_temp)
        return -EINVAL;
    return data->ops->get_temp(data->sensor_data, temp);
}

// Installed for every sensor, even one without get_trend: the error makes get_tz_trend fall back
// to comparing the last two temperatures.
int of_zone_get_trend(thermal_zone* tz, int trip, thermal_trend* trend)
{
    of_thermal_zone* data = data_of(tz);
    if (!data->ops || !data->ops->get_trend)
        return -EINVAL;
    return data->ops->get_trend(data->sensor_data, trip, trend);
}

// Runs with tz->lock held, as thermal_zone_set_trips calls it; the sensor's callback must not take
// that lock.
int of_zone_set_trips(thermal_zone* tz, int low, int high)
{
    of_thermal_zone* data = data_of(tz);
    if (!data->ops || !data->ops->set_trips)
        return -EINVAL;
    return data->ops->set_trips(data->sensor_data, low, high);
}

int of_zone_set_emul_temp(thermal_zone* tz, int temp)
{
    of_thermal_zone* data = data_of(tz);
    if (!data->ops || !data->ops->set_emul_temp)
        return -EINVAL;
    return data->ops->set_emul_temp(data->sensor_data, temp);
}

int of_zone_get_mode(thermal_zone* tz, thermal_device_mode* mode)
{
    *mode = data_of(tz)->mode;
    return 0;
}

// Enabling restores the tree's delays and disabling zeroes them, so that the next
// monitor_thermal_zone cancels the poll whether or not the zone is passive. The update that
// follows reaches that call through its trips.
int of_zone_set_mode(thermal_zone* tz, thermal_device_mode mode)
{
    of_thermal_zone* data = data_of(tz);
    {
        mutex_guard g(&tz->lock);
        if (mode == THERMAL_DEVICE_ENABLED) {
            tz->polling_delay = data->polling_delay;
            tz->passive_delay = data->passive_delay;
        } else {
            tz->polling_delay = 0;
            tz->passive_delay = 0;
        }
        data->mode = mode;
    }
    // Outside the lock: the update reads the temperature under it.
    thermal_zone_device_update(tz, 0);
    return 0;
}

// Valid indexes are 0 to ntrips - 1; with three trips, 3 is already refused. A zone without trips
// refuses every index, so its null trips pointer is not followed.
bool trip_out_of_range(thermal_zone* tz, int trip) { return trip < 0 || trip >= data_of(tz)->ntrips; }

int of_zone_get_trip_type(thermal_zone* tz, int trip, thermal_trip_type* type)
{
    if (trip_out_of_range(tz, trip))
        return -EDOM;
    *type = data_of(tz)->trips[trip].type;
    return 0;
}

int of_zone_get_trip_temp(thermal_zone* tz, int trip, int* temp)
{
    if (trip_out_of_range(tz, trip))
        return -EDOM;
    *temp = data_of(tz)->trips[trip].temperature;
    return 0;
}

int of_zone_set_trip_temp(thermal_zone* tz, int trip, int temp)
{
    if (trip_out_of_range(tz, trip))
        return -EDOM;
    of_thermal_zone* data = data_of(tz);
    // The sensor is asked first and the table written only after it agrees, so a refusal leaves
    // the stored temperature as it was.
    if (data->ops && data->ops->set_trip_temp) {
        int ret = data->ops->set_trip_temp(data->sensor_data, trip, temp);
        if (ret)
            return ret;
    }
    data->trips[trip].temperature = temp;
    return 0;
}

int of_zone_get_trip_hyst(thermal_zone* tz, int trip, int* hyst)
{
    if (trip_out_of_range(tz, trip))
        return -EDOM;
    *hyst = data_of(tz)->trips[trip].hysteresis;
    return 0;
}

int of_zone_set_trip_hyst(thermal_zone* tz, int trip, int hyst)
{
    if (trip_out_of_range(tz, trip))
        return -EDOM;
    data_of(tz)->trips[trip].hysteresis = hyst;
    return 0;
}

// Gives the first critical trip in tree order, or -EINVAL with *temp untouched if the zone has
// none.
int of_zone_get_crit_temp(thermal_zone* tz, int* temp)
{
    of_thermal_zone* data = data_of(tz);
    for (int i = 0; i < data->ntrips; i++) {
        if (data->trips[i].type == THERMAL_TRIP_CRITICAL) {
            *temp = data->trips[i].temperature;
            return 0;
        }
    }
    return -EINVAL;
}

// Called from bind_pair, with thermal_lists_lock held, for each pairing of this zone with a
// cooling device. A device named by no binding is not an error: the loops find nothing and 0 is
// returned.
int of_zone_bind(thermal_zone* tz, cooling_device* cdev)
{
    of_thermal_zone* data = data_of(tz);
    if (!data)
        return -ENODEV;
    for (int i = 0; i < data->num_tbps; i++) {
        of_thermal_bind* tbp = &data->tbps[i];
        for (unsigned j = 0; j < tbp->count; j++) {
            of_thermal_cooling_ref* ref = &tbp->refs[j];
            if (ref->np != cdev->np)
                continue;
            // The core takes the upper limit before the lower one, hence max ahead of min.
            int ret = thermal_zone_bind_cooling_device(tz, int(tbp->trip_id), cdev, ref->max, ref->min, tbp->usage);
            if (ret)
                return ret;
        }
    }
    return 0;
}

// Walks the same table as of_zone_bind, so each instance is looked up by the trip and device it
// was bound with.
int of_zone_unbind(thermal_zone* tz, cooling_device* cdev)
{
    of_thermal_zone* data = data_of(tz);
    if (!data)
        return -ENODEV;
    for (int i = 0; i < data->num_tbps; i++) {
        of_thermal_bind* tbp = &data->tbps[i];
        for (unsigned j = 0; j < tbp->count; j++) {
            if (tbp->refs[j].np != cdev->np)
                continue;
            int ret = thermal_zone_unbind_cooling_device(tz, int(tbp->trip_id), cdev);
            if (ret)
                return ret;
        }
    }
    return 0;
}

// Copied for each zone by of_thermal_zones_parse, because add_sensor writes callbacks into the
// zone's own table. The null get_temp makes thermal_zone_device_update return at once until a
// sensor arrives.
const thermal_zone_ops of_thermal_ops_template = {
    .bind = of_zone_bind,
    .unbind = of_zone_unbind,
    .get_temp = nullptr,
    .set_trips = nullptr,
    .get_mode = of_zone_get_mode,
    .set_mode = of_zone_set_mode,
    .get_trip_type = of_zone_get_trip_type,
    .get_trip_temp = of_zone_get_trip_temp,
    .set_trip_temp = of_zone_set_trip_temp,
    .get_trip_hyst = of_zone_get_trip_hyst,
    .set_trip_hyst = of_zone_set_trip_hyst,
    .get_crit_temp = of_zone_get_crit_temp,
    .set_emul_temp = nullptr,
    .get_trend = nullptr,
    .notify = nullptr,
};

// ---- building zones from the tree ----

void of_zone_free(of_thermal_zone* data)
{
    // Also takes a partly built zone: the memory began zeroed, kfree accepts null, and num_tbps
    // counts only bindings that were completed.
    for (int i = 0; i < data->num_tbps; i++)
        kfree(data->tbps[i].refs);
    kfree(data->tbps);
    kfree(data->trips);
    kfree(data);
}

// The walk takes a reference on each child and drops the previous one. build_zone sizes its arrays
// by this count and fills them by the same walk, so the two must visit the same children.
int of_count_children(const of_node* np)
{
    int count = 0;
    for (of_node* child = of_get_next_child(np, nullptr); child; child = of_get_next_child(np, child))
        count++;
    return count;
}

// The index is stored as the thermal_trip_type value, so the order must follow that enumeration.
// "passive" is at index 1 and becomes thermal_trip_type(1).
constexpr const char* trip_types[] = {"active", "passive", "hot", "critical"};

// All three properties are required, and the first one missing or malformed ends the parse with
// its error. The caller then drops the whole zone.
int populate_trip(of_node* np, of_thermal_trip* trip)
{
    u32 value;
    int ret = of_property_read_u32(np, "temperature", &value);
    if (ret) {
        pr_err("thermal_sys: missing temperature property\n");
        return ret;
    }
    // The cell is read as unsigned and reinterpreted, so a negative temperature survives:
    // 0xFFFFEC78 becomes -5000.
    trip->temperature = int(value);
    ret = of_property_read_u32(np, "hysteresis", &value);
    if (ret) {
        pr_err("thermal_sys: missing hysteresis property\n");
        return ret;
    }
    trip->hysteresis = int(value);
    const char* type;
    ret = of_property_read_string(np, "type", &type);
    if (ret) {
        pr_err("thermal_sys: wrong trip type property\n");
        return ret;
    }
    // Stays -ENODEV unless one of the known names matches, ignoring case.
    ret = -ENODEV;
    for (size_t i = 0; i < ARRAY_SIZE(trip_types); i++) {
        if (!strcasecmp(type, trip_types[i])) {
            trip->type = thermal_trip_type(i);
            ret = 0;
        }
    }
    if (ret) {
        pr_err("thermal_sys: wrong trip type property\n");
        return ret;
    }
    // Kept so that populate_bind can recognise the trip that a cooling map points at.
    trip->np = np;
    return 0;
}

// Fills one binding against trips that are already populated. tbp->refs is set only at the end,
// and on a failure the local array is freed here, so the caller has nothing to release for this
// entry.
int populate_bind(of_node* np, of_thermal_bind* tbp, const of_thermal_trip* trips, int ntrips)
{
    u32 usage = 0;
    // The contribution is optional; without it the weight is 0.
    if (of_property_read_u32(np, "contribution", &usage))
        usage = 0;
    tbp->usage = usage;
    of_node* trip = of_parse_phandle(np, "trip", 0);
    if (!trip) {
        pr_err("thermal_sys: missing trip property\n");
        return -ENODEV;
    }
    // The phandle is turned into an index by comparing nodes. A trip that belongs to another zone
    // matches nothing and is refused with -ENODEV.
    int index = -1;
    for (int i = 0; i < ntrips; i++)
        if (trips[i].np == trip)
            index = i;
    if (index < 0)
        return -ENODEV;
    tbp->trip_id = unsigned(index);
    int count = of_count_phandle_with_args(np, "cooling-device", "#cooling-cells");
    if (count <= 0) {
        pr_err("thermal_sys: Add a cooling_device property with at least one device\n");
        return -ENOENT;
    }
    auto* refs = static_cast<of_thermal_cooling_ref*>(kcalloc(size_t(count), sizeof(of_thermal_cooling_ref), GFP_KERNEL));
    if (!refs)
        return -ENOMEM;
    for (int i = 0; i < count; i++) {
        of_phandle_args args;
        int ret = of_parse_phandle_with_args(np, "cooling-device", "#cooling-cells", i, &args);
        if (ret) {
            pr_err("thermal_sys: Invalid cooling-device entry\n");
            kfree(refs);
            return ret;
        }
        refs[i].np = args.np;
        // Two cells give the limits: with cells 1 and 3 the device is held between states 1 and 3.
        // With fewer, the entry stays with both limits 0 from kcalloc.
        if (args.args_count >= 2) {
            refs[i].min = args.args[0];
            refs[i].max = args.args[1];
        } else {
            pr_err("thermal_sys: wrong reference to cooling device, missing limits\n");
        }
    }
    tbp->refs = refs;
    tbp->count = unsigned(count);
    return 0;
}

// Builds a zone's private data from its node and returns an error pointer, never null, on failure.
// The caller owns the result until of_zone_free.
of_thermal_zone* build_zone(of_node* np)
{
    auto* data = static_cast<of_thermal_zone*>(kzalloc(sizeof(of_thermal_zone), GFP_KERNEL));
    if (!data)
        return static_cast<of_thermal_zone*>(ERR_PTR(-ENOMEM));
    int ret;
    u32 value;
    u32 coefficients[2];
    // Declared ahead of the first goto, since C++ does not allow a jump to fail past an
    // initialised variable.
    of_node* trips;
    of_node* maps;
    ret = of_property_read_u32(np, "polling-delay-passive", &value);
    if (ret) {
        pr_err("thermal_sys: %pOFn: missing polling-delay-passive property\n", np);
        goto fail;
    }
    data->passive_delay = int(value);
    ret = of_property_read_u32(np, "polling-delay", &value);
    if (ret) {
        pr_err("thermal_sys: %pOFn: missing polling-delay property\n", np);
        goto fail;
    }
    data->polling_delay = int(value);
    // The coefficients are optional; slope 1 and offset 0 leave a reading unchanged.
    if (!of_property_read_u32_array(np, "coefficients", coefficients, 2)) {
        data->slope = int(coefficients[0]);
        data->offset = int(coefficients[1]);
    } else {
        data->slope = 1;
        data->offset = 0;
    }

    trips = of_get_child_by_name(np, "trips");
    // The count is stored while it is tested; a missing or empty "trips" node goes to the else
    // branch and gives a zone without trips.
    if (trips && (data->ntrips = of_count_children(trips)) > 0) {
        data->trips = static_cast<of_thermal_trip*>(kcalloc(size_t(data->ntrips), sizeof(of_thermal_trip), GFP_KERNEL));
        if (!data->trips) {
            ret = -ENOMEM;
            goto fail;
        }
        int i = 0;
        for (of_node* child = of_get_next_child(trips, nullptr); child; child = of_get_next_child(trips, child)) {
            ret = populate_trip(child, &data->trips[i++]);
            if (ret)
                goto fail;
        }
    } else {
        data->ntrips = 0;
    }

    // Built after the trips, because each map is resolved against the finished trips array.
    maps = of_get_child_by_name(np, "cooling-maps");
    if (maps && of_count_children(maps) > 0) {
        int count = of_count_children(maps);
        data->tbps = static_cast<of_thermal_bind*>(kcalloc(size_t(count), sizeof(of_thermal_bind), GFP_KERNEL));
        if (!data->tbps) {
            ret = -ENOMEM;
            goto fail;
        }
        for (of_node* child = of_get_next_child(maps, nullptr); child; child = of_get_next_child(maps, child)) {
            // Counted as it is filled, so that a failure frees exactly what was built.
            ret = populate_bind(child, &data->tbps[data->num_tbps], data->trips, data->ntrips);
            if (ret)
                goto fail;
            data->num_tbps++;
        }
    }
    // The zone stays disabled until add_sensor switches it on.
    data->mode = THERMAL_DEVICE_DISABLED;
    return data;

fail:
    of_zone_free(data);
    return static_cast<of_thermal_zone*>(ERR_PTR(ret));
}

// Gives null if the tree has no such node, which parse and destroy take as nothing to do and
// sensor registration as -ENODEV.
of_node* thermal_zones_node() { return of_find_node_by_name(nullptr, "thermal-zones"); }

// The managed record holds just the zone pointer, so undoing the registration needs no more than
// the device and that pointer.
void of_sensor_devres_release(device* dev, void* res)
{
    thermal_zone_of_sensor_unregister(dev, *static_cast<thermal_zone**>(res));
}

// Tells apart the records of a device that registered several sensors, by the zone each one holds.
int of_sensor_devres_match(device*, void* res, void* data)
{
    auto** r = static_cast<thermal_zone**>(res);
    if (WARN_ON(!r || !*r))
        return 0;
    return *r == data;
}

// Ties a sensor to the zone already registered under the node's name.
thermal_zone* add_sensor(of_node* zone_np, void* sensor_data, const of_thermal_sensor_ops* ops)
{
    char name[64];
    zone_name(zone_np, name);
    thermal_zone* tz = thermal_zone_get_zone_by_name(name);
    // Any lookup failure becomes a deferral, so the sensor's driver is probed again later, when
    // the zone may exist.
    if (IS_ERR(tz))
        return static_cast<thermal_zone*>(ERR_PTR(-EPROBE_DEFER));
    if (!ops)
        return static_cast<thermal_zone*>(ERR_PTR(-EINVAL));
    {
        // The lock is released before set_mode, which takes it again itself. Optional callbacks
        // are installed only if the sensor has them, because thermal_zone_set_trips takes a
        // non-null set_trips as support.
        mutex_guard g(&tz->lock);
        of_thermal_zone* data = data_of(tz);
        data->ops = ops;
        data->sensor_data = sensor_data;
        tz->ops->get_temp = of_zone_get_temp;
        tz->ops->get_trend = of_zone_get_trend;
        if (ops->set_trips)
            tz->ops->set_trips = of_zone_set_trips;
        if (ops->set_emul_temp)
            tz->ops->set_emul_temp = of_zone_set_emul_temp;
    }
    tz->ops->set_mode(tz, THERMAL_DEVICE_ENABLED);
    return tz;
}

}  // namespace

// Registers a zone for each available child. A zone that cannot be built or registered is logged
// and skipped, so one bad node does not cost the others; only running out of memory for ops or
// settings undoes everything and fails.
int of_thermal_zones_parse()
{
    of_node* np = thermal_zones_node();
    if (!np)
        return 0;
    for (of_node* child = of_get_next_available_child(np, nullptr); child;
         child = of_get_next_available_child(np, child)) {
        of_thermal_zone* data = build_zone(child);
        if (IS_ERR(data)) {
            pr_err("thermal_sys: failed to build thermal zone %pOFn: %ld\n", child, PTR_ERR(data));
            continue;
        }
        auto* ops = static_cast<thermal_zone_ops*>(kmemdup(&of_thermal_ops_template, sizeof(thermal_zone_ops), GFP_KERNEL));
        auto* tzp = static_cast<thermal_zone_settings*>(ops ? kzalloc(sizeof(thermal_zone_settings), GFP_KERNEL) : nullptr);
        // This zone is not registered yet, so its pieces are freed by hand, while
        // of_thermal_zones_destroy finds the earlier ones by name. tzp is not allocated if ops
        // failed, so there is never a tzp to free here.
        if (!ops || !tzp) {
            kfree(ops);
            of_zone_free(data);
            of_thermal_zones_destroy();
            return -ENOMEM;
        }
        tzp->no_hwmon = true;
        u32 power;
        if (!of_property_read_u32(child, "sustainable-power", &power))
            tzp->sustainable_power = power;
        tzp->slope = data->slope;
        tzp->offset = data->offset;
        char name[64];
        zone_name(child, name);
        // A zone of more trips than the core takes is refused there; its mask is not formed,
        // as the count may be past the mask's width.
        int mask = data->ntrips <= THERMAL_TRIPS_MAX ? int((1u << data->ntrips) - 1) : 0;
        thermal_zone* tz = thermal_zone_device_register(name, data->ntrips, mask, data, ops, tzp,
                                                        data->passive_delay, data->polling_delay);
        // A failed registration leaves ops, tzp and data with the caller; after a successful one
        // they live until of_thermal_zones_destroy.
        if (IS_ERR(tz)) {
            pr_err("thermal_sys: Failed to build %pOFn zone %ld\n", child, PTR_ERR(tz));
            kfree(tzp);
            kfree(ops);
            of_zone_free(data);
        }
    }
    return 0;
}

void of_thermal_zones_destroy()
{
    of_node* np = thermal_zones_node();
    if (!np)
        return;
    for (of_node* child = of_get_next_available_child(np, nullptr); child;
         child = of_get_next_available_child(np, child)) {
        char name[64];
        zone_name(child, name);
        thermal_zone* tz = thermal_zone_get_zone_by_name(name);
        // Passes over nodes whose zone was never registered.
        if (IS_ERR(tz))
            continue;
        // Read before the unregistration, which may free tz. The three are freed after it, because
        // unbinding still goes through tz->ops and the private data.
        thermal_zone_ops* ops = tz->ops;
        thermal_zone_settings* tzp = tz->tzp;
        of_thermal_zone* data = data_of(tz);
        thermal_zone_device_unregister(tz);
        kfree(tzp);
        kfree(ops);
        of_zone_free(data);
    }
}

// Finds the first available zone whose "thermal-sensors" entry 0 names this device's node and this
// id, then attaches the sensor there. With no match the result is -ENODEV, never null.
thermal_zone* thermal_zone_of_sensor_register(device* dev, int sensor_id, void* data,
                                              const of_thermal_sensor_ops* ops)
{
    of_node* np = thermal_zones_node();
    if (!np)
        return static_cast<thermal_zone*>(ERR_PTR(-ENODEV));
    if (!dev || !dev->of_node)
        return static_cast<thermal_zone*>(ERR_PTR(-EINVAL));
    of_node* sensor_np = dev->of_node;
    for (of_node* child = of_get_next_available_child(np, nullptr); child;
         child = of_get_next_available_child(np, child)) {
        of_phandle_args sensor;
        if (of_parse_phandle_with_args(child, "thermal-sensors", "#thermal-sensor-cells", 0, &sensor))
            continue;
        // A specifier without cells means sensor 0, so a device with a single sensor registers
        // with id 0. A specifier with the cell 2 matches sensor_id 2.
        int id = 0;
        if (sensor.args_count >= 1) {
            id = int(sensor.args[0]);
            WARN(sensor.args_count > 1, "%pOFn: too many cells in sensor specifier %d\n", sensor.np, sensor.args_count);
        }
        if (sensor.np == sensor_np && id == sensor_id)
            return add_sensor(child, data, ops);
    }
    return static_cast<thermal_zone*>(ERR_PTR(-ENODEV));
}

// Detaches the sensor but leaves the zone registered. Once get_temp is null, updates of the zone
// return at once.
void thermal_zone_of_sensor_unregister(device* dev, thermal_zone* tz)
{
    if (!dev || !tz || !tz->devdata)
        return;
    of_thermal_zone* data = data_of(tz);
    mutex_guard g(&tz->lock);
    tz->ops->get_temp = nullptr;
    tz->ops->get_trend = nullptr;
    tz->ops->set_emul_temp = nullptr;
    data->ops = nullptr;
    data->sensor_data = nullptr;
}

thermal_zone* devm_thermal_zone_of_sensor_register(device* dev, int sensor_id, void* data,
                                                   const of_thermal_sensor_ops* ops)
{
    // The record is allocated first, so that nothing can fail after the sensor is attached;
    // otherwise a registration might have to be undone.
    auto** ptr = static_cast<thermal_zone**>(devres_alloc(of_sensor_devres_release, sizeof(thermal_zone*), GFP_KERNEL));
    if (!ptr)
        return static_cast<thermal_zone*>(ERR_PTR(-ENOMEM));
    thermal_zone* tz = thermal_zone_of_sensor_register(dev, sensor_id, data, ops);
    if (IS_ERR(tz)) {
        devres_free(ptr);
        return tz;
    }
    *ptr = tz;
    devres_add(dev, ptr);
    return tz;
}

// Ends the registration early: devres_release finds the record by zone and runs
// of_sensor_devres_release on it. The warning fires if this device has no record for tz.
void devm_thermal_zone_of_sensor_unregister(device* dev, thermal_zone* tz)
{
    WARN_ON(devres_release(dev, of_sensor_devres_release, of_sensor_devres_match, tz));
}

int of_thermal_get_ntrips(thermal_zone* tz)
{
    if (!tz->devdata)
        return -ENODEV;
    return data_of(tz)->ntrips;
}

bool of_thermal_is_trip_valid(thermal_zone* tz, int trip)
{
    return tz->devdata && trip >= 0 && trip < data_of(tz)->ntrips;
}

// The array still belongs to the zone and is freed with it, so the pointer must not outlive the
// zone.
const of_thermal_trip* of_thermal_get_trip_points(thermal_zone* tz)
{
    return tz->devdata ? data_of(tz)->trips : nullptr;
}

}  // namespace varnu
