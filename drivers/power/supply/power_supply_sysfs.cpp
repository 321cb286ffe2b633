// The power-supply class's files and uevents: one attribute per property number, shown only
// for the properties a supply's descriptor lists, texts for the enumerated ones, and the same
// texts as "POWER_SUPPLY_<NAME>=" variables of the supply's uevents.
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/kobject.h>
#include <varnu/kstrtox.h>
#include <varnu/power_supply.h>
#include <varnu/ratelimit.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "power_supply.h"

namespace varnu {

namespace {

constexpr const char* status_text[] = {"Unknown", "Charging", "Discharging", "Not charging", "Full"};
constexpr const char* charge_type_text[] = {"Unknown", "N/A", "Trickle", "Fast", "Standard", "Adaptive",
                                            "Custom"};
constexpr const char* health_text[] = {"Unknown",           "Good",
                                       "Overheat",          "Dead",
                                       "Over voltage",      "Unspecified failure",
                                       "Cold",              "Watchdog timer expire",
                                       "Safety timer expire", "Over current"};
constexpr const char* technology_text[] = {"Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn"};
constexpr const char* capacity_level_text[] = {"Unknown", "Critical", "Low", "Normal", "High", "Full"};
constexpr const char* type_text[] = {"Unknown", "Battery", "UPS",    "Mains",      "USB",    "USB_DCP",
                                     "USB_CDP", "USB_ACA", "USB_C", "USB_PD", "USB_PD_DRP", "BrickID"};
constexpr const char* usb_type_text[] = {"Unknown", "SDP", "DCP",    "CDP",    "ACA",
                                         "C",       "PD",  "PD_DRP", "PD_PPS", "BrickID"};
constexpr const char* scope_text[] = {"Unknown", "System", "Device"};

// The attribute names, by property number.
constexpr const char* prop_name[] = {
    "status", "charge_type", "health", "present", "online", "authentic", "technology", "cycle_count",
    "voltage_max", "voltage_min", "voltage_max_design", "voltage_min_design", "voltage_now",
    "voltage_avg", "voltage_ocv", "voltage_boot", "current_max", "current_now", "current_avg",
    "current_boot", "power_now", "power_avg", "charge_full_design", "charge_empty_design",
    "charge_full", "charge_empty", "charge_now", "charge_avg", "charge_counter",
    "constant_charge_current", "constant_charge_current_max", "constant_charge_voltage",
    "constant_charge_voltage_max", "charge_control_limit", "charge_control_limit_max",
    "charge_control_start_threshold", "charge_control_end_threshold", "input_current_limit",
    "input_voltage_limit", "input_power_limit", "energy_full_design", "energy_empty_design",
    "energy_full", "energy_empty", "energy_now", "energy_avg", "capacity", "capacity_alert_min",
    "capacity_alert_max", "capacity_level", "temp", "temp_max", "temp_min", "temp_alert_min",
    "temp_alert_max", "temp_ambient", "temp_ambient_alert_min", "temp_ambient_alert_max",
    "time_to_empty_now", "time_to_empty_avg", "time_to_full_now", "time_to_full_avg", "type",
    "usb_type", "scope", "precharge_current", "charge_term_current", "calibrate", "model_name",
    "manufacturer", "serial_number",
};

static_assert(ARRAY_SIZE(prop_name) == POWER_SUPPLY_PROP_COUNT);

struct text_list {
    const char* const* texts;
    size_t count;
};

template <size_t N>
constexpr text_list texts_of(const char* const (&a)[N])
{
    return {a, N};
}

// The texts of the properties whose values are shown (and may be written) as words.
text_list enum_texts(int psp)
{
    switch (psp) {
    case POWER_SUPPLY_PROP_STATUS: return texts_of(status_text);
    case POWER_SUPPLY_PROP_CHARGE_TYPE: return texts_of(charge_type_text);
    case POWER_SUPPLY_PROP_HEALTH: return texts_of(health_text);
    case POWER_SUPPLY_PROP_TECHNOLOGY: return texts_of(technology_text);
    case POWER_SUPPLY_PROP_CAPACITY_LEVEL: return texts_of(capacity_level_text);
    case POWER_SUPPLY_PROP_TYPE: return texts_of(type_text);
    case POWER_SUPPLY_PROP_SCOPE: return texts_of(scope_text);
    default: return {nullptr, 0};
    }
}

device_attribute power_supply_attrs[POWER_SUPPLY_PROP_COUNT];
attribute* power_supply_attr_list[POWER_SUPPLY_PROP_COUNT + 1];

attribute_group power_supply_attr_group = {
    .name = nullptr,
    .visible_mode = power_supply_attr_visible,
    .bin_visible_mode = nullptr,
    .attrs = power_supply_attr_list,
    .bin_attr_list = nullptr,
};

const attribute_group* power_supply_attr_groups[] = {&power_supply_attr_group, nullptr};

// Driver failures are logged at most 10 times in 5 s, whichever supply reports them.
ratelimit_state show_failure_limit = ratelimit_state_of(5 * HZ, 10);

int property_of(const device_attribute* attr) { return int(attr - power_supply_attrs); }

ssize_t show_usb_type(device* dev, const power_supply_descriptor* desc, const power_supply_value* value,
                      char* buf)
{
    ssize_t count = 0;
    bool match = false;
    for (size_t i = 0; i < desc->num_usb_types; i++) {
        int t = desc->usb_types[i];
        if (t < 0 || size_t(t) >= ARRAY_SIZE(usb_type_text))
            continue;
        if (t == value->intval) {
            count += sysfs_emit_at(buf, int(count), "[%s] ", usb_type_text[t]);
            match = true;
        } else {
            count += sysfs_emit_at(buf, int(count), "%s ", usb_type_text[t]);
        }
    }
    if (!match) {
        dev_warn(dev, "driver reporting unsupported connected type\n");
        return -EINVAL;
    }
    if (count)
        buf[count - 1] = '\n';
    return count;
}

}  // namespace

device_class* power_supply_device_class;
device_kind power_supply_dev_type = {.name = "power_supply"};

umode_t power_supply_attr_visible(kobject* kobj, attribute* attr, int attrno)
{
    (void)attr;
    power_supply* psy = static_cast<power_supply*>(dev_get_drvdata(kobj_to_dev(kobj)));
    if (attrno == POWER_SUPPLY_PROP_TYPE)
        return 0444;
    const power_supply_descriptor* desc = psy->desc;
    for (size_t i = 0; i < desc->num_properties; i++) {
        if (desc->properties[i] != attrno)
            continue;
        // The descriptor's own answer: the files are made while the supply is being
        // registered, before the class's calls accept it.
        if (desc->property_is_writeable && desc->property_is_writeable(psy, power_supply_property(attrno)) > 0)
            return 0644;
        return 0444;
    }
    return 0;
}

ssize_t power_supply_show_property(device* dev, device_attribute* attr, char* buf)
{
    power_supply* psy = static_cast<power_supply*>(dev_get_drvdata(dev));
    int psp = property_of(attr);
    power_supply_value value = {};
    if (psp == POWER_SUPPLY_PROP_TYPE) {
        value.intval = psy->desc->type;
    } else {
        int ret = power_supply_get_property(psy, power_supply_property(psp), &value);
        if (ret < 0) {
            if (ret != -ENODATA && ret != -ENODEV && ret != -EAGAIN && __ratelimit(&show_failure_limit))
                dev_err(dev, "driver failed to report `%s' property: %d\n", attr->attr.name, ret);
            return ret;
        }
    }
    if (psp == POWER_SUPPLY_PROP_USB_TYPE)
        return show_usb_type(dev, psy->desc, &value, buf);
    if (psp >= POWER_SUPPLY_PROP_MODEL_NAME)
        return sysfs_emit(buf, "%s\n", value.strval);
    text_list texts = enum_texts(psp);
    if (texts.texts) {
        // A driver must report values inside the list; one outside it shows as a number
        // rather than reading past the table.
        if (value.intval >= 0 && size_t(value.intval) < texts.count)
            return sysfs_emit(buf, "%s\n", texts.texts[value.intval]);
    }
    return sysfs_emit(buf, "%d\n", value.intval);
}

ssize_t power_supply_write_property(device* dev, device_attribute* attr, const char* buf, size_t count)
{
    power_supply* psy = static_cast<power_supply*>(dev_get_drvdata(dev));
    int psp = property_of(attr);
    int ret = -EINVAL;
    text_list texts = psp == POWER_SUPPLY_PROP_TYPE ? text_list{nullptr, 0} : enum_texts(psp);
    if (texts.texts)
        ret = __sysfs_match_string(texts.texts, texts.count, buf);
    if (ret < 0) {
        int parsed = 0;
        int err = kstrtoint(buf, 10, &parsed);
        if (err < 0)
            return err;
        ret = parsed;
    }
    power_supply_value value = {};
    value.intval = ret;
    ret = power_supply_set_property(psy, power_supply_property(psp), &value);
    if (ret < 0)
        return ret;
    return ssize_t(count);
}

void power_supply_build_attrs(device_kind* kind)
{
    kind->groups = power_supply_attr_groups;
    for (int i = 0; i < POWER_SUPPLY_PROP_COUNT; i++) {
        device_attribute* da = &power_supply_attrs[i];
        da->attr.name = prop_name[i];
        da->attr.mode = 0644;
        da->show = power_supply_show_property;
        da->store = power_supply_write_property;
        power_supply_attr_list[i] = &da->attr;
    }
    power_supply_attr_list[POWER_SUPPLY_PROP_COUNT] = nullptr;
}

int power_supply_add_uevent_vars(device* dev, uevent_env* env)
{
    power_supply* psy = static_cast<power_supply*>(dev_get_drvdata(dev));
    if (!psy || !psy->desc)
        return 0;
    int ret = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->desc->name);
    if (ret)
        return ret;
    char* prop_buf = reinterpret_cast<char*>(get_zeroed_page(GFP_KERNEL));
    if (!prop_buf)
        return -ENOMEM;
    for (size_t j = 0; j < psy->desc->num_properties; j++) {
        int psp = psy->desc->properties[j];
        if (psp < 0 || psp >= POWER_SUPPLY_PROP_COUNT)
            continue;
        device_attribute* attr = &power_supply_attrs[psp];
        ssize_t shown = power_supply_show_property(dev, attr, prop_buf);
        if (shown == -ENODEV || shown == -ENODATA)
            continue;
        if (shown < 0) {
            ret = int(shown);
            break;
        }
        if (char* line_end = strchr(prop_buf, '\n'))
            *line_end = 0;
        char* upper = kstrdup(attr->attr.name, GFP_KERNEL);
        if (!upper) {
            ret = -ENOMEM;
            break;
        }
        for (char* c = upper; *c; c++)
            if (*c >= 'a' && *c <= 'z')
                *c = char(*c - 32);
        ret = add_uevent_var(env, "POWER_SUPPLY_%s=%s", upper, prop_buf);
        kfree(upper);
        if (ret)
            break;
    }
    free_page(reinterpret_cast<unsigned long>(prop_buf));
    return ret;
}

// The class's start-up (subsystem level).
int power_supply_class_setup()
{
    device_class* cls = class_create(nullptr, "power_supply");
    if (IS_ERR(cls))
        return PTR_ERR(cls);
    cls->dev_uevent = power_supply_add_uevent_vars;
    power_supply_build_attrs(&power_supply_dev_type);
    power_supply_device_class = cls;
    return 0;
}

subsys_initcall(power_supply_class_setup);

}  // namespace varnu
