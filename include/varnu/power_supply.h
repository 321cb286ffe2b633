// The power-supply class: batteries, mains adapters and chargers described by their drivers
// as a list of numbered properties, published under /sys/class/power_supply, in uevents and
// to the supplies they feed.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/device.h>
#include <varnu/notifier.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct power_supply;
struct thermal_zone;
struct cooling_device;
struct led_trigger;

// The property numbers; each is also its attribute's position in the class's list.
enum power_supply_property : int {
    POWER_SUPPLY_PROP_STATUS = 0,
    POWER_SUPPLY_PROP_CHARGE_TYPE,
    POWER_SUPPLY_PROP_HEALTH,
    POWER_SUPPLY_PROP_PRESENT,
    POWER_SUPPLY_PROP_ONLINE,
    POWER_SUPPLY_PROP_AUTHENTIC,
    POWER_SUPPLY_PROP_TECHNOLOGY,
    POWER_SUPPLY_PROP_CYCLE_COUNT,
    POWER_SUPPLY_PROP_VOLTAGE_MAX,
    POWER_SUPPLY_PROP_VOLTAGE_MIN,
    POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN,
    POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN,
    POWER_SUPPLY_PROP_VOLTAGE_NOW,
    POWER_SUPPLY_PROP_VOLTAGE_AVG,
    POWER_SUPPLY_PROP_VOLTAGE_OCV,
    POWER_SUPPLY_PROP_VOLTAGE_BOOT,
    POWER_SUPPLY_PROP_CURRENT_MAX,
    POWER_SUPPLY_PROP_CURRENT_NOW,
    POWER_SUPPLY_PROP_CURRENT_AVG,
    POWER_SUPPLY_PROP_CURRENT_BOOT,
    POWER_SUPPLY_PROP_POWER_NOW,
    POWER_SUPPLY_PROP_POWER_AVG,
    POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN,
    POWER_SUPPLY_PROP_CHARGE_EMPTY_DESIGN,
    POWER_SUPPLY_PROP_CHARGE_FULL,
    POWER_SUPPLY_PROP_CHARGE_EMPTY,
    POWER_SUPPLY_PROP_CHARGE_NOW,
    POWER_SUPPLY_PROP_CHARGE_AVG,
    POWER_SUPPLY_PROP_CHARGE_COUNTER,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX,
    POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT,
    POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX,
    POWER_SUPPLY_PROP_CHARGE_CONTROL_START_THRESHOLD,
    POWER_SUPPLY_PROP_CHARGE_CONTROL_END_THRESHOLD,
    POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT,
    POWER_SUPPLY_PROP_INPUT_VOLTAGE_LIMIT,
    POWER_SUPPLY_PROP_INPUT_POWER_LIMIT,
    POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN,
    POWER_SUPPLY_PROP_ENERGY_EMPTY_DESIGN,
    POWER_SUPPLY_PROP_ENERGY_FULL,
    POWER_SUPPLY_PROP_ENERGY_EMPTY,
    POWER_SUPPLY_PROP_ENERGY_NOW,
    POWER_SUPPLY_PROP_ENERGY_AVG,
    POWER_SUPPLY_PROP_CAPACITY,
    POWER_SUPPLY_PROP_CAPACITY_ALERT_MIN,
    POWER_SUPPLY_PROP_CAPACITY_ALERT_MAX,
    POWER_SUPPLY_PROP_CAPACITY_LEVEL,
    POWER_SUPPLY_PROP_TEMP,
    POWER_SUPPLY_PROP_TEMP_MAX,
    POWER_SUPPLY_PROP_TEMP_MIN,
    POWER_SUPPLY_PROP_TEMP_ALERT_MIN,
    POWER_SUPPLY_PROP_TEMP_ALERT_MAX,
    POWER_SUPPLY_PROP_TEMP_AMBIENT,
    POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN,
    POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX,
    POWER_SUPPLY_PROP_TIME_TO_EMPTY_NOW,
    POWER_SUPPLY_PROP_TIME_TO_EMPTY_AVG,
    POWER_SUPPLY_PROP_TIME_TO_FULL_NOW,
    POWER_SUPPLY_PROP_TIME_TO_FULL_AVG,
    POWER_SUPPLY_PROP_TYPE,
    POWER_SUPPLY_PROP_USB_TYPE,
    POWER_SUPPLY_PROP_SCOPE,
    POWER_SUPPLY_PROP_PRECHARGE_CURRENT,
    POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT,
    POWER_SUPPLY_PROP_CALIBRATE,
    POWER_SUPPLY_PROP_MODEL_NAME,
    POWER_SUPPLY_PROP_MANUFACTURER,
    POWER_SUPPLY_PROP_SERIAL_NUMBER,
};
constexpr int POWER_SUPPLY_PROP_COUNT = 71;
static_assert(POWER_SUPPLY_PROP_SERIAL_NUMBER + 1 == POWER_SUPPLY_PROP_COUNT);

// Values with texts (the value indexes the text list).
enum : int {
    POWER_SUPPLY_STATUS_UNKNOWN = 0,
    POWER_SUPPLY_STATUS_CHARGING,
    POWER_SUPPLY_STATUS_DISCHARGING,
    POWER_SUPPLY_STATUS_NOT_CHARGING,
    POWER_SUPPLY_STATUS_FULL,
};

enum power_supply_type : int {
    POWER_SUPPLY_TYPE_UNKNOWN = 0,
    POWER_SUPPLY_TYPE_BATTERY,
    POWER_SUPPLY_TYPE_UPS,
    POWER_SUPPLY_TYPE_MAINS,
    POWER_SUPPLY_TYPE_USB,
    POWER_SUPPLY_TYPE_USB_DCP,
    POWER_SUPPLY_TYPE_USB_CDP,
    POWER_SUPPLY_TYPE_USB_ACA,
    POWER_SUPPLY_TYPE_USB_C,
    POWER_SUPPLY_TYPE_USB_PD,
    POWER_SUPPLY_TYPE_USB_PD_DRP,
    POWER_SUPPLY_TYPE_APPLE_BRICK_ID,
};

enum power_supply_usb_type : int {
    POWER_SUPPLY_USB_TYPE_UNKNOWN = 0,
    POWER_SUPPLY_USB_TYPE_SDP,
    POWER_SUPPLY_USB_TYPE_DCP,
    POWER_SUPPLY_USB_TYPE_CDP,
    POWER_SUPPLY_USB_TYPE_ACA,
    POWER_SUPPLY_USB_TYPE_C,
    POWER_SUPPLY_USB_TYPE_PD,
    POWER_SUPPLY_USB_TYPE_PD_DRP,
    POWER_SUPPLY_USB_TYPE_PD_PPS,
    POWER_SUPPLY_USB_TYPE_APPLE_BRICK_ID,
};

// The notifier chain's one event.
constexpr unsigned long PSY_EVENT_PROP_CHANGED = 0;

union power_supply_value {
    s32 intval;
    const char* strval;  // model_name, manufacturer, serial_number
};

struct power_supply_descriptor {
    const char* name;
    power_supply_type type;
    const power_supply_usb_type* usb_types;
    size_t num_usb_types;
    const power_supply_property* properties;
    size_t num_properties;
    int (*get_property)(power_supply* psy, power_supply_property psp, power_supply_value* val);
    int (*set_property)(power_supply* psy, power_supply_property psp, const power_supply_value* val);
    // > 0: the attribute may be written.
    int (*property_is_writeable)(power_supply* psy, power_supply_property psp);
    void (*external_power_changed)(power_supply* psy);
    void (*set_charged)(power_supply* psy);
    bool no_thermal;
};

struct power_supply_options {
    device_node* of_node;
    // When given it replaces of_node: the supply's node is the tree node behind it, or none.
    struct fwnode* fwnode;
    void* drv_data;
    const attribute_group** attr_grp;
    char** supplied_to;
    size_t num_supplicants;
};

struct power_supply {
    const power_supply_descriptor* desc;
    char** supplied_to;  // what this supply feeds
    size_t num_supplicants;
    char** supplied_from;  // what feeds it, from the tree's "power-supplies"
    size_t num_supplies;
    device_node* of_node;
    void* drv_data;
    device dev;
    work_item changed_work;
    delayed_work_item deferred_register_work;
    bool changed;  // set and cleared with interrupts disabled
    bool initialized;
    bool removing;
    atomic_t use_cnt;  // positive while the supply is usable
    // The supply's own zone (when it reports temp) and cooling device (when its charge limit
    // can be set); either may be null or, during a failed registration, an error pointer.
    thermal_zone* tzd;
    cooling_device* tcd;
    // The triggers that show its state on LEDs, with their allocated names: the four of a
    // battery, or "online" for any other type (null when absent).
    led_trigger* charging_full_trig;
    char* charging_full_trigger_name;
    led_trigger* charging_trig;
    char* charging_trigger_name;
    led_trigger* full_trig;
    char* full_trigger_name;
    led_trigger* online_trig;
    char* online_trigger_name;
    led_trigger* charging_blink_full_solid_trig;
    char* charging_blink_full_solid_trigger_name;

    power_supply() = default;
    NONCOPYABLE(power_supply);
};

constexpr int POWER_SUPPLY_OCV_TEMP_MAX = 20;

struct power_supply_battery_ocv_table {
    s32 ocv;  // µV
    s32 capacity;  // percent
};

struct power_supply_battery_info {
    s32 energy_full_design_uwh;
    s32 charge_full_design_uah;
    s32 voltage_min_design_uv;
    s32 voltage_max_design_uv;
    s32 precharge_current_ua;
    s32 charge_term_current_ua;
    s32 constant_charge_current_max_ua;
    s32 constant_charge_voltage_max_uv;
    s32 factory_internal_resistance_uohm;
    s32 ocv_temp[POWER_SUPPLY_OCV_TEMP_MAX];  // °C
    power_supply_battery_ocv_table* ocv_table[POWER_SUPPLY_OCV_TEMP_MAX];
    s32 ocv_table_size[POWER_SUPPLY_OCV_TEMP_MAX];
};

extern device_class* power_supply_device_class;
extern notifier_head_atomic power_supply_notifier_chain;

inline power_supply* to_power_supply(device* dev) { return container_of(dev, &power_supply::dev); }

// ---- registration ----
[[nodiscard]] power_supply* power_supply_register(device* parent, const power_supply_descriptor* desc,
                                                  const power_supply_options* cfg);
[[nodiscard]] power_supply* power_supply_register_no_ws(device* parent, const power_supply_descriptor* desc,
                                                        const power_supply_options* cfg);
[[nodiscard]] power_supply* devm_power_supply_register(device* parent, const power_supply_descriptor* desc,
                                                       const power_supply_options* cfg);
[[nodiscard]] power_supply* devm_power_supply_register_no_ws(device* parent,
                                                             const power_supply_descriptor* desc,
                                                             const power_supply_options* cfg);
void power_supply_unregister(power_supply* psy);

// ---- properties and relations ----
[[nodiscard]] int power_supply_get_property(power_supply* psy, power_supply_property psp,
                                            power_supply_value* val);
[[nodiscard]] int power_supply_set_property(power_supply* psy, power_supply_property psp,
                                            const power_supply_value* val);
int power_supply_property_is_writeable(power_supply* psy, power_supply_property psp);
void power_supply_external_power_changed(power_supply* psy);
[[nodiscard]] int power_supply_set_battery_charged(power_supply* psy);
bool power_supply_feeds(power_supply* supplier, power_supply* supply);
int power_supply_am_i_supplied(power_supply* psy);
int power_supply_is_system_supplied();
[[nodiscard]] int power_supply_set_input_current_limit_from_supplier(power_supply* psy);
// With a use reference and the device reference, dropped by power_supply_put; null when none.
[[nodiscard]] power_supply* power_supply_get_by_name(const char* name);
[[nodiscard]] power_supply* power_supply_get_by_phandle(device_node* np, const char* property);
[[nodiscard]] power_supply* devm_power_supply_get_by_phandle(device* dev, const char* property);
void power_supply_put(power_supply* psy);
[[nodiscard]] int power_supply_powers(power_supply* psy, device* dev);
void power_supply_changed(power_supply* psy);
int power_supply_reg_notifier(notifier_block* nb);
void power_supply_unreg_notifier(notifier_block* nb);
void* power_supply_get_drvdata(power_supply* psy);

// ---- the thermal side: the zone's and the cooling device's operations ----
// The supply's temp (tenths of a degree) in millidegrees.
[[nodiscard]] int power_supply_zone_get_temp(thermal_zone* tzd, int* temp);
// The cooling state is the charge-control limit: its maximum, its value, and setting it.
[[nodiscard]] int power_supply_cooler_get_max(cooling_device* tcd, unsigned long* state);
[[nodiscard]] int power_supply_cooler_get_cur(cooling_device* tcd, unsigned long* state);
[[nodiscard]] int power_supply_cooler_set_cur(cooling_device* tcd, unsigned long state);

// ---- battery information from the tree ----
[[nodiscard]] int power_supply_get_battery_info(power_supply* psy, power_supply_battery_info* info);
void power_supply_put_battery_info(power_supply* psy, power_supply_battery_info* info);
power_supply_battery_ocv_table* power_supply_find_ocv2cap_table(power_supply_battery_info* info, int temp,
                                                                int* table_len);
int power_supply_ocv2cap_simple(const power_supply_battery_ocv_table* table, int table_len, int ocv);
int power_supply_batinfo_ocv2cap(power_supply_battery_info* info, int ocv, int temp);

// ---- the class's files and uevents (power_supply_sysfs.cpp) ----
[[nodiscard]] int power_supply_class_setup();
void power_supply_build_attrs(device_kind* kind);
int power_supply_add_uevent_vars(device* dev, uevent_env* env);
ssize_t power_supply_show_property(device* dev, device_attribute* attr, char* buf);
ssize_t power_supply_write_property(device* dev, device_attribute* attr, const char* buf, size_t count);
umode_t power_supply_attr_visible(kobject* kobj, attribute* attr, int attrno);

}  // namespace varnu
