// The thermal class's files: a zone's common, mode, passive and trip-point groups, the two
// files of each binding in its zone's directory, and a cooling device's state files.
#include "thermal_core.h"

#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/lock_guard.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

namespace varnu {

// Turns sysfs reads and writes into reads of zone and cooling-device fields or calls to their
// driver operations. The fixed attributes are static tables shared by all zones, while the
// trip-point files are allocated per zone, since their number depends on the zone. A show or store
// function recovers its object from the device or from the attribute's address, and a trip file
// recovers its trip number from its own name. The zone's group table has to be built before the
// device is registered and freed only after its files are gone.
const char* const thermal_trip_type_names[4] = {"active", "passive", "hot", "critical"};

namespace {

constexpr size_t ZONE_GROUPS = 4;  // common, mode, passive, trips (when there are trips)

thermal_zone* zone_of(device* dev) { return to_thermal_zone(dev); }

ssize_t type_show(device* dev, device_attribute*, char* buf) { return sysfs_emit(buf, "%s\n", zone_of(dev)->type); }

ssize_t temp_show(device* dev, device_attribute*, char* buf)
{
    int temperature;
    int ret = thermal_zone_get_temp(zone_of(dev), &temperature);
    if (ret)
        return ret;
    return sysfs_emit(buf, "%d\n", temperature);
}

ssize_t policy_show(device* dev, device_attribute*, char* buf)
{
    thermal_zone* tz = zone_of(dev);
    // A zone without a governor reads as an empty line rather than an error.
    return sysfs_emit(buf, "%s\n", tz->governor ? tz->governor->name : "");
}

ssize_t policy_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    char name[THERMAL_NAME_LENGTH];
    // Bounds the copy: input longer than the buffer is cut to THERMAL_NAME_LENGTH - 1 characters
    // and still ends in a NUL.
    snprintf(name, sizeof(name), "%s", buf);
    int ret = thermal_zone_set_policy(zone_of(dev), name);
    return ret ? ret : ssize_t(count);
}

ssize_t available_policies_show(device*, device_attribute*, char* buf) { return thermal_policies_list(buf); }

ssize_t sustainable_power_show(device* dev, device_attribute*, char* buf)
{
    thermal_zone* tz = zone_of(dev);
    // The tunables live in the optional tzp block, so their files exist for every zone but answer
    // -EIO where the block is absent.
    if (!tz->tzp)
        return -EIO;
    return sysfs_emit(buf, "%u\n", tz->tzp->sustainable_power);
}

ssize_t sustainable_power_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    thermal_zone* tz = zone_of(dev);
    if (!tz->tzp)
        return -EIO;
    u32 value;
    if (sscanf(buf, "%u\n", &value) != 1)
        return -EINVAL;
    tz->tzp->sustainable_power = value;
    return ssize_t(count);
}

// The signed parameters, one pair of functions for all: the attribute names the field.
struct param_attr {
    device_attribute attr;
    s32 thermal_zone_settings::* field;
};

ssize_t param_show(device* dev, device_attribute* attr, char* buf)
{
    thermal_zone* tz = zone_of(dev);
    if (!tz->tzp)
        return -EIO;
    // The -> before field binds tighter than ->*, so the member pointer is fetched from the
    // param_attr first and then applied to tz->tzp.
    return sysfs_emit(buf, "%d\n", tz->tzp->*container_of(attr, &param_attr::attr)->field);
}

ssize_t param_store(device* dev, device_attribute* attr, const char* buf, size_t count)
{
    thermal_zone* tz = zone_of(dev);
    if (!tz->tzp)
        return -EIO;
    int value;
    if (sscanf(buf, "%d\n", &value) != 1)
        return -EINVAL;
    tz->tzp->*container_of(attr, &param_attr::attr)->field = value;
    return ssize_t(count);
}

ssize_t mode_show(device* dev, device_attribute*, char* buf)
{
    thermal_zone* tz = zone_of(dev);
    // The mode file is hidden when get_mode is absent, so this check is a second guard for the
    // call below.
    if (!tz->ops->get_mode)
        return -EPERM;
    thermal_device_mode mode;
    int ret = tz->ops->get_mode(tz, &mode);
    if (ret)
        return ret;
    return sysfs_emit(buf, "%s\n", mode == THERMAL_DEVICE_ENABLED ? "enabled" : "disabled");
}

ssize_t mode_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    thermal_zone* tz = zone_of(dev);
    if (!tz->ops->set_mode)
        return -EPERM;
    thermal_device_mode mode;
    // Only the prefix is compared, so the newline that echo appends does no harm; "enabled\n" and
    // "enabled" both match.
    if (strstarts(buf, "enabled"))
        mode = THERMAL_DEVICE_ENABLED;
    else if (strstarts(buf, "disabled"))
        mode = THERMAL_DEVICE_DISABLED;
    else
        return -EINVAL;
    int ret = tz->ops->set_mode(tz, mode);
    return ret ? ret : ssize_t(count);
}

ssize_t passive_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", zone_of(dev)->forced_passive);
}

// Forced passive cooling binds the processors' cooling devices (type exactly "Processor",
// the terminating NUL compared too) to trip -1.
ssize_t passive_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    thermal_zone* tz = zone_of(dev);
    int state;
    if (sscanf(buf, "%d\n", &state) != 1)
        return -EINVAL;
    // Rejects negative values as well as 1 to 999.
    if (state && state < 1000)
        return -EINVAL;
    if (state && !tz->forced_passive) {
        // A passive delay the zone already has is kept; only a zero one gets the default.
        if (!tz->passive_delay)
            tz->passive_delay = 1000;
        thermal_zone_bind_by_type(tz, "Processor", sizeof("Processor"));
    } else if (!state && tz->forced_passive) {
        tz->passive_delay = 0;
        thermal_zone_unbind_by_type(tz, "Processor", sizeof("Processor"));
    }
    tz->forced_passive = state;
    // Runs after the new value is stored, so the update already sees it.
    thermal_zone_device_update(tz, 0);
    return ssize_t(count);
}

// A trip file knows its trip only by its name.
int trip_of(device_attribute* attr, const char* format)
{
    int trip;
    if (sscanf(attr->attr.name, format, &trip) != 1)
        return -EINVAL;
    return trip;
}

ssize_t trip_point_type_show(device* dev, device_attribute* attr, char* buf)
{
    thermal_zone* tz = zone_of(dev);
    if (!tz->ops->get_trip_type)
        return -EPERM;
    int trip = trip_of(attr, "trip_point_%d_type");
    if (trip < 0)
        return trip;
    thermal_trip_type type;
    int ret = tz->ops->get_trip_type(tz, trip, &type);
    if (ret)
        return ret;
    // The table is indexed by the enum's value, so its order must follow thermal_trip_type. The
    // cast to unsigned makes a negative value huge, so it falls through to "unknown" too.
    if (unsigned(type) < ARRAY_SIZE(thermal_trip_type_names))
        return sysfs_emit(buf, "%s\n", thermal_trip_type_names[type]);
    return sysfs_emit(buf, "unknown\n");
}

ssize_t trip_point_temp_show(device* dev, device_attribute* attr, char* buf)
{
    thermal_zone* tz = zone_of(dev);
    if (!tz->ops->get_trip_temp)
        return -EPERM;
    int trip = trip_of(attr, "trip_point_%d_temp");
    if (trip < 0)
        return trip;
    int temperature;
    int ret = tz->ops->get_trip_temp(tz, trip, &temperature);
    if (ret)
        return ret;
    return sysfs_emit(buf, "%d\n", temperature);
}

ssize_t trip_point_hyst_show(device* dev, device_attribute* attr, char* buf)
{
    thermal_zone* tz = zone_of(dev);
    if (!tz->ops->get_trip_hyst)
        return -EPERM;
    int trip = trip_of(attr, "trip_point_%d_hyst");
    if (trip < 0)
        return trip;
    int hyst;
    int ret = tz->ops->get_trip_hyst(tz, trip, &hyst);
    if (ret)
        return ret;
    return sysfs_emit(buf, "%d\n", hyst);
}

ssize_t trip_point_hyst_store(device* dev, device_attribute* attr, const char* buf, size_t count)
{
    thermal_zone* tz = zone_of(dev);
    if (!tz->ops->set_trip_hyst)
        return -EPERM;
    int trip = trip_of(attr, "trip_point_%d_hyst");
    if (trip < 0)
        return trip;
    int hyst;
    // Every parse failure, out-of-range numbers included, is reported as -EINVAL.
    if (kstrtoint(buf, 10, &hyst))
        return -EINVAL;
    int ret = tz->ops->set_trip_hyst(tz, trip, hyst);
    if (ret)
        return ret;
    // Reached only once the driver has accepted the new hysteresis; a refused value leaves the
    // trips as they were.
    thermal_zone_set_trips(tz);
    return ssize_t(count);
}

device_attribute dev_attr_type = {{"type", 0444}, type_show, nullptr};
device_attribute dev_attr_temp = {{"temp", 0444}, temp_show, nullptr};
device_attribute dev_attr_policy = {{"policy", 0644}, policy_show, policy_store};
device_attribute dev_attr_available_policies = {{"available_policies", 0444}, available_policies_show, nullptr};
device_attribute dev_attr_sustainable_power = {{"sustainable_power", 0644}, sustainable_power_show,
                                               sustainable_power_store};
param_attr param_attrs[] = {
    {{{"k_po", 0644}, param_show, param_store}, &thermal_zone_settings::k_po},
    {{{"k_pu", 0644}, param_show, param_store}, &thermal_zone_settings::k_pu},
    {{{"k_i", 0644}, param_show, param_store}, &thermal_zone_settings::k_i},
    {{{"k_d", 0644}, param_show, param_store}, &thermal_zone_settings::k_d},
    {{{"integral_cutoff", 0644}, param_show, param_store}, &thermal_zone_settings::integral_cutoff},
    {{{"slope", 0644}, param_show, param_store}, &thermal_zone_settings::slope},
    {{{"offset", 0644}, param_show, param_store}, &thermal_zone_settings::offset},
};
// param_store parses into an int and assigns it to an s32 field, so the two must be the same size
// for no value to be cut.
static_assert(sizeof(int) == sizeof(s32));
device_attribute dev_attr_mode = {{"mode", 0644}, mode_show, mode_store};
device_attribute dev_attr_passive = {{"passive", 0644}, passive_show, passive_store};

// The entries of param_attrs are listed here by index, so a new parameter needs a line in both
// tables. The closing nullptr is what ends the walk when sysfs creates the files.
sysfs_attr* thermal_zone_dev_attrs[] = {
    &dev_attr_type.attr,
    &dev_attr_temp.attr,
    &dev_attr_policy.attr,
    &dev_attr_available_policies.attr,
    &dev_attr_sustainable_power.attr,
    &param_attrs[0].attr.attr,
    &param_attrs[1].attr.attr,
    &param_attrs[2].attr.attr,
    &param_attrs[3].attr.attr,
    &param_attrs[4].attr.attr,
    &param_attrs[5].attr.attr,
    &param_attrs[6].attr.attr,
    nullptr,
};
sysfs_attr* thermal_zone_mode_attrs[] = {&dev_attr_mode.attr, nullptr};
sysfs_attr* thermal_zone_passive_attrs[] = {&dev_attr_passive.attr, nullptr};

// Returning 0 keeps sysfs from creating the file; a zone with no get_mode thus has no mode file at
// all.
umode_t thermal_zone_mode_visible(kobject* kobj, sysfs_attr* attr, int)
{
    thermal_zone* tz = zone_of(kobj_to_dev(kobj));
    return tz->ops->get_mode ? attr->mode : 0;
}

// Offers forced passive cooling only to zones with no passive trip of their own. A trip whose type
// cannot be read counts as not passive, and a zone with no trips skips the loop and gets the file.
umode_t thermal_zone_passive_visible(kobject* kobj, sysfs_attr* attr, int)
{
    thermal_zone* tz = zone_of(kobj_to_dev(kobj));
    for (int i = 0; i < tz->trips; i++) {
        thermal_trip_type type;
        if (!tz->ops->get_trip_type(tz, i, &type) && type == THERMAL_TRIP_PASSIVE)
            return 0;
    }
    return attr->mode;
}

const attribute_group thermal_zone_attribute_group = {nullptr, nullptr, nullptr, thermal_zone_dev_attrs, nullptr};
const attribute_group thermal_zone_mode_attribute_group = {nullptr, thermal_zone_mode_visible, nullptr,
                                                           thermal_zone_mode_attrs, nullptr};
const attribute_group thermal_zone_passive_attribute_group = {nullptr, thermal_zone_passive_visible, nullptr,
                                                              thermal_zone_passive_attrs, nullptr};

// Fills one trip file's attribute. The attribute's name points into the same thermal_attr, so the
// element must stay at its address for as long as the file exists; copying it elsewhere would
// leave the name pointing at the old place.
void init_trip_attr(thermal_attr* a, const char* format, int trip, umode_t mode,
                    ssize_t (*show)(device*, device_attribute*, char*),
                    ssize_t (*store)(device*, device_attribute*, const char*, size_t))
{
    snprintf(a->name, sizeof(a->name), format, trip);
    a->attr.attr.name = a->name;
    a->attr.attr.mode = mode;
    a->attr.show = show;
    a->attr.store = store;
}

// Allocates the zone's trip attributes and the pointer list that sysfs walks. The list is laid out
// by kind: types first, then temperatures, then hysteresis if the driver can report it. On failure
// nothing stays allocated and the zone's group is left untouched.
int create_trip_attrs(thermal_zone* tz)
{
    int n = tz->trips;
    bool hyst = tz->ops->get_trip_hyst != nullptr;
    // The extra slot is the terminator, already null from kcalloc. Three trips with hysteresis
    // take 3 * 3 + 1 = 10 slots: types at 0 to 2, temperatures at 3 to 5, hysteresis at 6 to 8 and
    // the null at 9. Without hysteresis it is 7.
    size_t slots = size_t(n) * (hyst ? 3 : 2) + 1;
    auto** attrs = static_cast<sysfs_attr**>(kcalloc(slots, sizeof(sysfs_attr*), GFP_KERNEL));
    if (!attrs)
        return -ENOMEM;
    tz->trip_type_attrs = static_cast<thermal_attr*>(kcalloc(size_t(n), sizeof(thermal_attr), GFP_KERNEL));
    tz->trip_temp_attrs = static_cast<thermal_attr*>(kcalloc(size_t(n), sizeof(thermal_attr), GFP_KERNEL));
    if (hyst)
        tz->trip_hyst_attrs = static_cast<thermal_attr*>(kcalloc(size_t(n), sizeof(thermal_attr), GFP_KERNEL));
    if (!tz->trip_type_attrs || !tz->trip_temp_attrs || (hyst && !tz->trip_hyst_attrs)) {
        // Any of the allocations may have failed; kfree ignores the null ones.
        kfree(tz->trip_type_attrs);
        kfree(tz->trip_temp_attrs);
        kfree(tz->trip_hyst_attrs);
        // Cleared so that a later thermal_zone_free_attr_groups does not free them again.
        tz->trip_type_attrs = tz->trip_temp_attrs = tz->trip_hyst_attrs = nullptr;
        kfree(attrs);
        return -ENOMEM;
    }
    for (int i = 0; i < n; i++) {
        init_trip_attr(&tz->trip_type_attrs[i], "trip_point_%d_type", i, 0444, trip_point_type_show, nullptr);
        init_trip_attr(&tz->trip_temp_attrs[i], "trip_point_%d_temp", i, 0444, trip_point_temp_show, nullptr);
        attrs[i] = &tz->trip_type_attrs[i].attr.attr;
        attrs[n + i] = &tz->trip_temp_attrs[i].attr.attr;
        if (hyst) {
            // Without a setter the file is created read-only, with no store function behind it.
            bool writable = tz->ops->set_trip_hyst != nullptr;
            init_trip_attr(&tz->trip_hyst_attrs[i], "trip_point_%d_hyst", i, writable ? 0644 : 0444,
                           trip_point_hyst_show, writable ? trip_point_hyst_store : nullptr);
            attrs[2 * n + i] = &tz->trip_hyst_attrs[i].attr.attr;
        }
    }
    tz->trips_attribute_group.attrs = attrs;
    return 0;
}

// ---- bindings ----

ssize_t trip_point_show(device*, device_attribute* attr, char* buf)
{
    thermal_instance* instance = container_of(attr, &thermal_instance::attr);
    // Forced bindings belong to no real trip and are shown as -1.
    if (instance->trip == THERMAL_TRIP_FORCED)
        return sysfs_emit(buf, "-1\n");
    return sysfs_emit(buf, "%d\n", instance->trip);
}

ssize_t weight_show(device*, device_attribute* attr, char* buf)
{
    return sysfs_emit(buf, "%d\n", int(container_of(attr, &thermal_instance::weight_attr)->weight));
}

ssize_t weight_store(device*, device_attribute* attr, const char* buf, size_t count)
{
    int weight;
    // Base 0 takes the base from the prefix, so "16" and "0x10" both store 16.
    int ret = kstrtoint(buf, 0, &weight);
    if (ret)
        return ret;
    container_of(attr, &thermal_instance::weight_attr)->weight = unsigned(weight);
    return ssize_t(count);
}

// ---- cooling devices ----

ssize_t cdev_type_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%s\n", to_cooling_device(dev)->type);
}

ssize_t max_state_show(device* dev, device_attribute*, char* buf)
{
    cooling_device* cdev = to_cooling_device(dev);
    unsigned long state;
    int ret = cdev->ops->get_max_state(cdev, &state);
    if (ret)
        return ret;
    return sysfs_emit(buf, "%ld\n", long(state));
}

ssize_t cur_state_show(device* dev, device_attribute*, char* buf)
{
    cooling_device* cdev = to_cooling_device(dev);
    unsigned long state;
    int ret = cdev->ops->get_cur_state(cdev, &state);
    if (ret)
        return ret;
    return sysfs_emit(buf, "%ld\n", long(state));
}

ssize_t cur_state_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    cooling_device* cdev = to_cooling_device(dev);
    long state;
    // The value is parsed as signed so that a negative one can be refused here instead of turning
    // into a huge state in the cast below.
    if (sscanf(buf, "%ld\n", &state) != 1 || state < 0)
        return -EINVAL;
    // Held across the driver call, so a write from user space cannot overlap other state changes
    // made under the same lock.
    mutex_guard g(&cdev->lock);
    int ret = cdev->ops->set_cur_state(cdev, static_cast<unsigned long>(state));
    return ret ? ret : ssize_t(count);
}

device_attribute dev_attr_cdev_type = {{"type", 0444}, cdev_type_show, nullptr};
device_attribute dev_attr_max_state = {{"max_state", 0444}, max_state_show, nullptr};
device_attribute dev_attr_cur_state = {{"cur_state", 0644}, cur_state_show, cur_state_store};
sysfs_attr* cooling_device_attrs[] = {&dev_attr_cdev_type.attr, &dev_attr_max_state.attr, &dev_attr_cur_state.attr,
                                      nullptr};
const attribute_group cooling_device_attr_group = {nullptr, nullptr, nullptr, cooling_device_attrs, nullptr};
const attribute_group* cooling_device_attr_groups[] = {&cooling_device_attr_group, nullptr};

}  // namespace

// Builds the zone's group table and hangs it on the device, which is why it has to run before the
// device is added. The mask argument is ignored. On failure the table is freed and dev.groups is
// not set.
int thermal_zone_build_attr_groups(thermal_zone* tz, int)
{
    // One slot more than the groups, zeroed, so the table ends in a null. For a zone without trips
    // slot 3 stays null and ends it earlier.
    auto** groups = static_cast<const attribute_group**>(kcalloc(ZONE_GROUPS + 1, sizeof(attribute_group*), GFP_KERNEL));
    if (!groups)
        return -ENOMEM;
    groups[0] = &thermal_zone_attribute_group;
    groups[1] = &thermal_zone_mode_attribute_group;
    groups[2] = &thermal_zone_passive_attribute_group;
    if (tz->trips) {
        int ret = create_trip_attrs(tz);
        if (ret) {
            kfree(groups);
            return ret;
        }
        groups[3] = &tz->trips_attribute_group;
    }
    tz->dev.groups = groups;
    return 0;
}

// Releases what thermal_zone_build_attr_groups allocated; the first three groups are static and
// only the table pointing at them is freed. The trip files' names lie inside these arrays, so the
// files must be removed first. Clearing the pointers makes a second call harmless.
void thermal_zone_free_attr_groups(thermal_zone* tz)
{
    kfree(tz->trip_type_attrs);
    kfree(tz->trip_temp_attrs);
    kfree(tz->trip_hyst_attrs);
    kfree(tz->trips_attribute_group.attrs);
    kfree(tz->dev.groups);
    tz->trip_type_attrs = tz->trip_temp_attrs = tz->trip_hyst_attrs = nullptr;
    tz->trips_attribute_group.attrs = nullptr;
    tz->dev.groups = nullptr;
}

// Fills in both attributes of a binding but creates no files. The names point at buffers inside
// the instance, so the instance must stay in place while its files exist. The show and store
// functions find the instance from the attribute's address.
void thermal_instance_attr_init(thermal_instance* pos)
{
    pos->attr.attr.name = pos->attr_name;
    pos->attr.attr.mode = 0444;
    pos->attr.show = trip_point_show;
    pos->attr.store = nullptr;
    pos->weight_attr.attr.name = pos->weight_attr_name;
    pos->weight_attr.attr.mode = 0644;
    pos->weight_attr.show = weight_show;
    pos->weight_attr.store = weight_store;
}

// The group table is static and shared by all cooling devices, so nothing is allocated and the
// teardown has nothing to free.
void thermal_cdev_attr_setup(cooling_device* cdev) { cdev->dev.groups = cooling_device_attr_groups; }

void thermal_cdev_attr_teardown(cooling_device*) {}

}  // namespace varnu
