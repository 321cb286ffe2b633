// What the thermal class's files share among themselves: the global lists and their locks,
// the class, the sysfs builders, the event family, the device-tree zones and the built-in
// governor. The lock order is thermal.h's.
#pragma once

#include <varnu/thermal.h>

namespace varnu {

extern mutex thermal_lists_lock;      // the zone and cooling-device lists
extern mutex thermal_governors_lock;  // the governor list and the default governor
extern list_head thermal_tz_list;
extern list_head thermal_cdev_list;
extern thermal_governor* thermal_default_governor;
extern device_class thermal_class;

// ---- sysfs (thermal_sysfs.cpp) ----
[[nodiscard]] int thermal_zone_build_attr_groups(thermal_zone* tz, int mask);
void thermal_zone_free_attr_groups(thermal_zone* tz);
void thermal_cdev_attr_setup(cooling_device* cdev);
void thermal_cdev_attr_teardown(cooling_device* cdev);
// The two files of a binding in its zone's directory.
void thermal_instance_attr_init(thermal_instance* pos);
extern const char* const thermal_trip_type_names[4];

// ---- the event family (thermal_netlink.cpp) ----
[[nodiscard]] int thermal_netlink_register();
void thermal_netlink_unregister();

// ---- device-tree zones (of_thermal.cpp) ----
[[nodiscard]] int of_thermal_zones_parse();
void of_thermal_zones_destroy();

// ---- governors ----
extern thermal_governor thermal_gov_step_wise;
[[nodiscard]] int thermal_governor_switch(thermal_zone* tz, thermal_governor* new_gov);
[[nodiscard]] thermal_governor* thermal_governor_find(const char* name);

// The cooling device of a device-model record, and the zone.
inline thermal_zone* to_thermal_zone(device* dev) { return container_of(dev, &thermal_zone::dev); }
inline cooling_device* to_cooling_device(device* dev) { return container_of(dev, &cooling_device::dev); }

}  // namespace varnu
