// The thermal class: zones (temperature sources with trip points), cooling devices (anything
// whose cooling state runs from 0 to a maximum), the instances that bind a device to one trip
// of one zone, and the governors that choose the instances' targets.
//
// Lock order: thermal_governors_lock, thermal_lists_lock, a zone's lock, a cooling device's
// lock. Temperatures are signed millidegrees Celsius, delays milliseconds.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/device.h>
#include <varnu/idr.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

constexpr int THERMAL_NAME_LENGTH = 20;
constexpr int THERMAL_TRIPS_MAX = 12;
constexpr int THERMAL_TRIP_FORCED = -1;  // forced passive cooling requested through sysfs
constexpr unsigned long THERMAL_LIMIT_NONE = ~0ul;
constexpr unsigned long THERMAL_TARGET_NONE = ~0ul;
constexpr int THERMAL_TEMP_UNREAD = -274000;
constexpr int THERMAL_WINDOW_LOW = -2147483647;
constexpr int THERMAL_WINDOW_HIGH = 2147483647;

enum thermal_trip_type : int {
    THERMAL_TRIP_ACTIVE = 0,
    THERMAL_TRIP_PASSIVE = 1,
    THERMAL_TRIP_HOT = 2,
    THERMAL_TRIP_CRITICAL = 3,
};

enum thermal_trend : int {
    THERMAL_TREND_STABLE = 0,
    THERMAL_TREND_RAISING = 1,
    THERMAL_TREND_DROPPING = 2,
    THERMAL_TREND_RAISE_FULL = 3,
    THERMAL_TREND_DROP_FULL = 4,
};

enum thermal_device_mode : int {
    THERMAL_DEVICE_DISABLED = 0,
    THERMAL_DEVICE_ENABLED = 1,
};

struct thermal_zone;
struct cooling_device;
struct thermal_governor;

struct thermal_zone_ops {
    int (*bind)(thermal_zone* tz, cooling_device* cdev);
    int (*unbind)(thermal_zone* tz, cooling_device* cdev);
    int (*get_temp)(thermal_zone* tz, int* temp);
    int (*set_trips)(thermal_zone* tz, int low, int high);
    int (*get_mode)(thermal_zone* tz, thermal_device_mode* mode);
    int (*set_mode)(thermal_zone* tz, thermal_device_mode mode);
    int (*get_trip_type)(thermal_zone* tz, int trip, thermal_trip_type* type);  // required with trips
    int (*get_trip_temp)(thermal_zone* tz, int trip, int* temp);                // required with trips
    int (*set_trip_temp)(thermal_zone* tz, int trip, int temp);
    int (*get_trip_hyst)(thermal_zone* tz, int trip, int* hyst);
    int (*set_trip_hyst)(thermal_zone* tz, int trip, int hyst);
    int (*get_crit_temp)(thermal_zone* tz, int* temp);
    int (*set_emul_temp)(thermal_zone* tz, int temp);
    int (*get_trend)(thermal_zone* tz, int trip, thermal_trend* trend);
    int (*notify)(thermal_zone* tz, int trip, thermal_trip_type type);
};

// One entry of a zone's bind table: which cooling devices it takes (match gives 0), for which
// trips (bit i: trip i) and within which limits (pairs lower, upper per trip; may be null).
struct thermal_bind_entry {
    cooling_device* cdev;  // filled when bound
    int weight;
    int trip_mask;
    unsigned long* binding_limits;
    int (*match)(thermal_zone* tz, cooling_device* cdev);
};

struct thermal_zone_settings {
    char governor_name[THERMAL_NAME_LENGTH];  // empty: the default governor
    bool no_hwmon;
    int num_tbps;
    thermal_bind_entry* tbp;
    // Stored and shown only.
    u32 sustainable_power;
    s32 k_po;
    s32 k_pu;
    s32 k_i;
    s32 k_d;
    s32 integral_cutoff;
    int slope;
    int offset;
};

// A per-trip sysfs file: its attribute and the name it carries.
struct thermal_attr {
    device_attribute attr;
    char name[THERMAL_NAME_LENGTH];
};

struct thermal_zone {
    int id;
    char type[THERMAL_NAME_LENGTH];
    device dev;
    attribute_group trips_attribute_group;
    thermal_attr* trip_type_attrs;
    thermal_attr* trip_temp_attrs;
    thermal_attr* trip_hyst_attrs;
    void* devdata;
    int trips;
    u32 trips_disabled;  // bit i: trip i is ignored
    int passive_delay;
    int polling_delay;
    int temperature;
    int last_temperature;
    int passive;  // instances cooling for passive trips (kept by the governor)
    int prev_low_trip;
    int prev_high_trip;
    int forced_passive;  // millidegrees; 0 is off
    atomic_t need_update;
    thermal_zone_ops* ops;
    thermal_zone_settings* tzp;
    thermal_governor* governor;
    list_head thermal_instances;  // thermal_instance::tz_node, under lock
    varnu::ida ida;  // instance ids
    varnu::mutex lock;
    list_head node;  // in the zone list
    delayed_work_item poll_queue;
    int notify_event;

    thermal_zone() = default;
    NONCOPYABLE(thermal_zone);
};

struct cooling_device_ops {
    int (*get_max_state)(cooling_device* cdev, unsigned long* state);
    int (*get_cur_state)(cooling_device* cdev, unsigned long* state);
    int (*set_cur_state)(cooling_device* cdev, unsigned long state);
};

struct cooling_device {
    int id;
    char type[THERMAL_NAME_LENGTH];
    device dev;
    of_node* np;
    void* devdata;
    const cooling_device_ops* ops;
    bool updated;  // false: the state must be recomputed (under lock)
    varnu::mutex lock;
    list_head thermal_instances;  // thermal_instance::cdev_node, under lock
    list_head node;               // in the cooling-device list

    cooling_device() = default;
    NONCOPYABLE(cooling_device);
};

struct thermal_instance {
    int id;
    char name[THERMAL_NAME_LENGTH];
    thermal_zone* tz;
    cooling_device* cdev;
    int trip;
    bool initialized;
    unsigned long upper;
    unsigned long lower;
    unsigned long target;  // THERMAL_TARGET_NONE: asks for no cooling
    char attr_name[THERMAL_NAME_LENGTH];
    device_attribute attr;
    char weight_attr_name[THERMAL_NAME_LENGTH];
    device_attribute weight_attr;
    list_head tz_node;
    list_head cdev_node;
    unsigned int weight;
};

struct thermal_governor {
    char name[THERMAL_NAME_LENGTH];
    int (*bind_to_tz)(thermal_zone* tz);
    void (*unbind_from_tz)(thermal_zone* tz);
    int (*throttle)(thermal_zone* tz, int trip);
    list_head governor_list;
};

// ---- zones ----
[[nodiscard]] thermal_zone* thermal_zone_device_register(const char* type, int trips, int mask, void* devdata,
                                                         thermal_zone_ops* ops, thermal_zone_settings* tzp,
                                                         int passive_delay, int polling_delay);
void thermal_zone_device_unregister(thermal_zone* tz);
void thermal_zone_device_update(thermal_zone* tz, int event);
void thermal_notify_framework(thermal_zone* tz, int trip);
[[nodiscard]] int thermal_zone_get_temp(thermal_zone* tz, int* temp);
[[nodiscard]] thermal_zone* thermal_zone_get_zone_by_name(const char* name);
[[nodiscard]] thermal_trend get_tz_trend(thermal_zone* tz, int trip);
int thermal_zone_get_slope(thermal_zone* tz);
int thermal_zone_get_offset(thermal_zone* tz);
void thermal_zone_set_trips(thermal_zone* tz);

// ---- cooling devices and bindings ----
[[nodiscard]] cooling_device* thermal_cooling_device_register(const char* type, void* devdata,
                                                              const cooling_device_ops* ops);
[[nodiscard]] cooling_device* thermal_of_cooling_device_register(of_node* np, const char* type, void* devdata,
                                                                 const cooling_device_ops* ops);
[[nodiscard]] cooling_device* devm_thermal_of_cooling_device_register(device* dev, of_node* np, const char* type,
                                                                      void* devdata, const cooling_device_ops* ops);
void thermal_cooling_device_unregister(cooling_device* cdev);
[[nodiscard]] int thermal_zone_bind_cooling_device(thermal_zone* tz, int trip, cooling_device* cdev,
                                                   unsigned long upper, unsigned long lower, unsigned int weight);
int thermal_zone_unbind_cooling_device(thermal_zone* tz, int trip, cooling_device* cdev);
[[nodiscard]] thermal_instance* get_thermal_instance(thermal_zone* tz, cooling_device* cdev, int trip);
void thermal_cdev_update(cooling_device* cdev);
// Forced passive: every cooling device whose type begins with the first `len` bytes of type,
// bound to (or unbound from) trip -1.
void thermal_zone_bind_by_type(thermal_zone* tz, const char* type, size_t len);
void thermal_zone_unbind_by_type(thermal_zone* tz, const char* type, size_t len);

// ---- governors ----
[[nodiscard]] int thermal_governor_register(thermal_governor* governor);
void thermal_governor_unregister(thermal_governor* governor);
[[nodiscard]] int thermal_zone_set_policy(thermal_zone* tz, char* name);
int thermal_policies_list(char* buf);

// ---- events ----
// Broadcasts (origin = zone id, event) on the "thermal_event" family's group: 0 or an error.
int thermal_generate_netlink_event(thermal_zone* tz, u32 event);

// ---- zones described by the device tree ----
struct of_thermal_sensor_ops {
    int (*get_temp)(void* data, int* temp);
    int (*get_trend)(void* data, int trip, thermal_trend* trend);
    int (*set_trips)(void* data, int low, int high);
    int (*set_emul_temp)(void* data, int temp);
    int (*set_trip_temp)(void* data, int trip, int temp);
};

struct of_thermal_trip {
    of_node* np;
    int temperature;
    int hysteresis;
    thermal_trip_type type;
};

[[nodiscard]] thermal_zone* thermal_zone_of_sensor_register(device* dev, int sensor_id, void* data,
                                                            const of_thermal_sensor_ops* ops);
void thermal_zone_of_sensor_unregister(device* dev, thermal_zone* tz);
[[nodiscard]] thermal_zone* devm_thermal_zone_of_sensor_register(device* dev, int sensor_id, void* data,
                                                                 const of_thermal_sensor_ops* ops);
void devm_thermal_zone_of_sensor_unregister(device* dev, thermal_zone* tz);
int of_thermal_get_ntrips(thermal_zone* tz);
bool of_thermal_is_trip_valid(thermal_zone* tz, int trip);
const of_thermal_trip* of_thermal_get_trip_points(thermal_zone* tz);

}  // namespace varnu
