// The LED class: registration of a driver's LED under a unique name, its device in the class
// "leds" with the "brightness", "max_brightness" and "trigger" files, and the names composed
// from the LED's firmware node.
//
// Lock order: led_access, then triggers_list_lock, then leds_list_lock, then an LED's
// trigger_lock (registration holds led_access while it attaches the default trigger; the
// trigger core walks the LED list and takes each LED's trigger_lock inside it).
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernfs.h>
#include <varnu/kobject.h>
#include <varnu/kstrtox.h>
#include <varnu/leds.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/property.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "leds.h"

namespace varnu {

device_class* leds_device_class;

namespace {

const char* const led_color_names[] = {"white", "red", "green", "blue", "amber", "violet", "yellow", "ir", "multicolor", "rgb"};
constexpr u32 LED_COLOR_COUNT = ARRAY_SIZE(led_color_names);

led_classdev* led_of(device* dev) { return static_cast<led_classdev*>(dev_get_drvdata(dev)); }

ssize_t brightness_show(device* dev, device_attribute*, char* buf)
{
    led_classdev* led = led_of(dev);
    // A failed read-back keeps the last known value.
    (void)led_update_brightness(led);
    return sysfs_emit(buf, "%u\n", led->brightness);
}

ssize_t brightness_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    led_classdev* led = led_of(dev);
    mutex_guard access(&led->led_access);
    if (led_sysfs_locked(led))
        return -EBUSY;
    unsigned value = 0;
    int ret = kstrtouint(buf, 10, &value);
    if (ret)
        return ret;
    if (value == LED_OFF)
        led_trigger_remove(led);
    led_set_brightness(led, value);
    (void)flush_work(&led->set_brightness_work);
    return ssize_t(size);
}

ssize_t max_brightness_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", led_of(dev)->max_brightness);
}

ssize_t brightness_hw_changed_show(device* dev, device_attribute*, char* buf)
{
    led_classdev* led = led_of(dev);
    if (led->brightness_hw_changed == -1)
        return -ENODATA;
    return sysfs_emit(buf, "%u\n", unsigned(led->brightness_hw_changed));
}

device_attribute dev_attr_brightness = {{"brightness", 0644}, brightness_show, brightness_store};
device_attribute dev_attr_max_brightness = {{"max_brightness", 0444}, max_brightness_show, nullptr};
device_attribute dev_attr_brightness_hw_changed = {{"brightness_hw_changed", 0444}, brightness_hw_changed_show,
                                                   nullptr};
attribute* led_class_attributes[] = {&dev_attr_brightness.attr, &dev_attr_max_brightness.attr, nullptr};
const attribute_group led_class_attribute_group = {.attrs = led_class_attributes};
const attribute_group* led_class_attribute_groups[] = {&led_class_attribute_group, &led_trigger_attribute_group, nullptr};

int add_brightness_hw_changed(led_classdev* led)
{
    device* dev = led->dev;
    int ret = device_create_file(dev, &dev_attr_brightness_hw_changed);
    if (ret) {
        dev_err(dev, "Error creating brightness_hw_changed\n");
        return ret;
    }
    led->brightness_hw_changed_kn = kernfs_find_and_get(dev->kobj.sd, "brightness_hw_changed");
    if (!led->brightness_hw_changed_kn) {
        dev_err(dev, "Error getting brightness_hw_changed kn\n");
        device_remove_file(dev, &dev_attr_brightness_hw_changed);
        return -ENXIO;
    }
    return 0;
}

void remove_brightness_hw_changed(led_classdev* led)
{
    kernfs_put(led->brightness_hw_changed_kn);
    led->brightness_hw_changed_kn = nullptr;
    device_remove_file(led->dev, &dev_attr_brightness_hw_changed);
}

// The proposed name, or "name_N" with the smallest N free; -ENOMEM when that does not fit.
int next_free_name(const char* init_name, char* name, size_t len)
{
    (void)strscpy(name, init_name, len);
    unsigned i = 0;
    device* dev;
    while ((dev = class_find_device(leds_device_class, nullptr, name, device_match_name))) {
        put_device(dev);
        int n = snprintf(name, len, "%s_%u", init_name, ++i);
        if (n < 0 || size_t(n) >= len)
            return -ENOMEM;
    }
    return int(i);
}

int leds_class_init()
{
    leds_device_class = class_create(nullptr, "leds");
    if (IS_ERR(leds_device_class))
        return int(PTR_ERR(leds_device_class));
    leds_device_class->dev_groups = led_class_attribute_groups;
    return 0;
}

}  // namespace

subsys_initcall(leds_class_init);

int led_compose_name(device* parent, led_init_data* init_data, char* led_classdev_name)
{
    if (!led_classdev_name)
        return -EINVAL;
    const char* devicename = init_data->devicename;
    fwnode* node = init_data->fwnode;
    const char* label = nullptr;
    const char* function = nullptr;
    bool color_known = false;
    u32 color = 0;
    bool enumerator_known = false;
    u32 enumerator = 0;

    if (node) {
        if (fwnode_property_present(node, "label")) {
            int ret = fwnode_property_read_string(node, "label", &label);
            if (ret) {
                dev_err(parent, "Error parsing 'label' property (%d)\n", ret);
                label = nullptr;
            }
        } else {
            if (fwnode_property_present(node, "color")) {
                int ret = fwnode_property_read_u32(node, "color", &color);
                if (ret)
                    dev_err(parent, "Error parsing 'color' property (%d)\n", ret);
                else if (color >= LED_COLOR_COUNT)
                    dev_err(parent, "LED color identifier out of range\n");
                else
                    color_known = true;
            }
            if (fwnode_property_present(node, "function")) {
                int ret = fwnode_property_read_string(node, "function", &function);
                if (ret) {
                    dev_err(parent, "Error parsing 'function' property (%d)\n", ret);
                    function = nullptr;
                }
                if (fwnode_property_present(node, "function-enumerator")) {
                    ret = fwnode_property_read_u32(node, "function-enumerator", &enumerator);
                    if (ret)
                        dev_err(parent, "Error parsing 'function-enumerator' property (%d)\n", ret);
                    else
                        enumerator_known = true;
                }
            }
        }
    }

    char* out = led_classdev_name;
    constexpr size_t len = LED_MAX_NAME_SIZE;
    if (label) {
        if (devicename)
            snprintf(out, len, "%s:%s", devicename, label);
        else
            (void)strscpy(out, label, len);
    } else if (function || color_known) {
        char tmp[LED_MAX_NAME_SIZE];
        const char* cname = color_known ? led_color_names[color] : "";
        if (enumerator_known)
            snprintf(tmp, sizeof(tmp), "%s:%s-%u", cname, function ? function : "", enumerator);
        else
            snprintf(tmp, sizeof(tmp), "%s:%s", cname, function ? function : "");
        if (init_data->devname_mandatory)
            snprintf(out, len, "%s:%s", devicename, tmp);
        else
            (void)strscpy(out, tmp, len);
    } else if (init_data->default_label) {
        if (!devicename) {
            dev_err(parent, "Legacy LED naming requires devicename segment\n");
            return -EINVAL;
        }
        snprintf(out, len, "%s:%s", devicename, init_data->default_label);
    } else if (is_of_node(node)) {
        (void)strscpy(out, to_of_node(node)->name, len);
    } else {
        return -EINVAL;
    }
    return 0;
}

int led_classdev_register_ext(device* parent, led_classdev* led, led_init_data* init_data)
{
    char composed_name[LED_MAX_NAME_SIZE];
    char final_name[LED_MAX_NAME_SIZE];
    const char* proposed_name = composed_name;

    if (init_data) {
        if (init_data->devname_mandatory && !init_data->devicename) {
            dev_err(parent, "Mandatory device name is missing\n");
            return -EINVAL;
        }
        int ret = led_compose_name(parent, init_data, composed_name);
        if (ret < 0)
            return ret;
    } else {
        proposed_name = led->name;
    }

    int renamed = next_free_name(proposed_name, final_name, sizeof(final_name));
    if (renamed < 0)
        return renamed;

    mutex_init(&led->led_access);
    mutex_guard access(&led->led_access);
    led->dev = device_create_with_groups(leds_device_class, parent, 0, led, led->groups, "%s", final_name);
    if (IS_ERR(led->dev))
        return int(PTR_ERR(led->dev));
    if (init_data && init_data->fwnode) {
        led->dev->fwnode = init_data->fwnode;
        if (is_of_node(init_data->fwnode))
            led->dev->of_node = to_of_node(init_data->fwnode);
    }
    if (renamed && parent)
        dev_warn(parent, "Led %s renamed to %s due to name collision\n", proposed_name, dev_name(led->dev));

    if (led->flags & LED_BRIGHT_HW_CHANGED) {
        int ret = add_brightness_hw_changed(led);
        if (ret) {
            device_unregister(led->dev);
            led->dev = nullptr;
            return ret;
        }
    }

    led->work_flags = 0;
    init_rwsem(&led->trigger_lock);
    list_init(&led->trig_list);
    led->brightness_hw_changed = -1;
    {
        rwsem_write_guard list(&leds_list_lock);
        list_push_back(&led->node, &leds_list);
    }
    if (!led->max_brightness)
        led->max_brightness = LED_FULL;
    (void)led_update_brightness(led);
    led_init_core(led);
    led_trigger_set_default(led);
    return 0;
}

void led_classdev_unregister(led_classdev* led)
{
    if (IS_ERR_OR_NULL(led->dev))
        return;
    {
        rwsem_write_guard trig(&led->trigger_lock);
        if (led->trigger)
            (void)led_trigger_set(led, nullptr);
    }
    led->flags |= LED_UNREGISTERING;
    led_stop_software_blink(led);
    led_set_brightness(led, LED_OFF);
    (void)flush_work(&led->set_brightness_work);
    if (led->flags & LED_BRIGHT_HW_CHANGED)
        remove_brightness_hw_changed(led);
    device_unregister(led->dev);
    rwsem_write_guard list(&leds_list_lock);
    list_unlink(&led->node);
}

namespace {

void managed_led_release(device*, void* res) { led_classdev_unregister(*static_cast<led_classdev**>(res)); }

int managed_led_matches(device*, void* res, void* data) { return *static_cast<led_classdev**>(res) == data; }

}  // namespace

int devm_led_classdev_register_ext(device* parent, led_classdev* led, led_init_data* init_data)
{
    auto** dr = static_cast<led_classdev**>(devres_alloc(managed_led_release, sizeof(led_classdev*), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    int ret = led_classdev_register_ext(parent, led, init_data);
    if (ret) {
        devres_free(dr);
        return ret;
    }
    *dr = led;
    devres_add(parent, dr);
    return 0;
}

void devm_led_classdev_unregister(device* parent, led_classdev* led)
{
    WARN_ON(devres_release(parent, managed_led_release, managed_led_matches, led));
}

void led_classdev_suspend(led_classdev* led)
{
    led->flags |= LED_SUSPENDED;
    led_set_brightness_nopm(led, LED_OFF);
    (void)flush_work(&led->set_brightness_work);
}

void led_classdev_resume(led_classdev* led)
{
    led_set_brightness_nopm(led, led->brightness);
    if (led->flash_resume)
        led->flash_resume(led);
    led->flags &= ~LED_SUSPENDED;
}

void led_classdev_notify_brightness_hw_changed(led_classdev* led, u32 value)
{
    if (WARN_ON(!led->brightness_hw_changed_kn))
        return;
    led->brightness_hw_changed = int(value);
    kernfs_notify(led->brightness_hw_changed_kn);
}

led_classdev* trigger_device_led(device* dev) { return led_of(dev); }

}  // namespace varnu
