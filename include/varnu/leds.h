// LED class devices and triggers: what LED drivers, triggers and the code that fires them
// share. An LED's brightness interface never sleeps; a driver setter that may sleep runs
// from the LED's work item on the system workqueue.
#pragma once

#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/rwsem.h>
#include <varnu/timer.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct device;
struct fwnode;
struct kernfs_node;
struct led_trigger;
struct sysfs_attr_group;

constexpr u32 LED_OFF = 0;
constexpr u32 LED_FULL = 255;

// led_classdev::flags
constexpr u32 LED_SUSPENDED = 0x1;
constexpr u32 LED_UNREGISTERING = 0x2;
constexpr u32 LED_SYSFS_DISABLE = 0x20000;
constexpr u32 LED_HW_PLUGGABLE = 0x80000;
constexpr u32 LED_BRIGHT_HW_CHANGED = 0x200000;
constexpr u32 LED_INIT_DEFAULT_TRIGGER = 0x800000;

// Bit numbers in led_classdev::work_flags (changed only atomically).
enum : unsigned {
    LED_BLINK_SW = 0,
    LED_BLINK_ONESHOT = 1,
    LED_BLINK_ONESHOT_STOP = 2,
    LED_BLINK_INVERT = 3,
    LED_BLINK_BRIGHTNESS_CHANGE = 4,
    LED_BLINK_DISABLE = 5,
};

constexpr size_t LED_MAX_NAME_SIZE = 64;

struct led_classdev {
    const char* name;
    u32 brightness;
    u32 max_brightness;
    u32 flags;
    u32 work_flags;
    void (*brightness_set)(led_classdev* led, u32 value);
    int (*brightness_set_blocking)(led_classdev* led, u32 value);
    int (*brightness_get)(led_classdev* led);
    int (*blink_set)(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off);
    device* dev;
    const sysfs_attr_group** groups;
    list_head node;  // on leds_list, under leds_list_lock
    const char* default_trigger;
    unsigned long blink_delay_on;
    unsigned long blink_delay_off;
    wheel_timer blink_timer;
    u32 blink_brightness;
    u32 new_blink_brightness;
    void (*flash_resume)(led_classdev* led);
    work_item set_brightness_work;
    u32 delayed_set_value;
    rw_semaphore trigger_lock;  // guards trigger, trig_list and trigger_data
    led_trigger* trigger;
    list_head trig_list;  // on trigger->led_cdevs, changed with interrupts masked
    void* trigger_data;
    int brightness_hw_changed;
    kernfs_node* brightness_hw_changed_kn;
    mutex led_access;  // registration and the sysfs writers
};

struct led_init_data {
    struct fwnode* fwnode;
    const char* default_label;
    const char* devicename;
    bool devname_mandatory;
};

struct led_trigger {
    const char* name;
    int (*activate)(led_classdev* led);
    void (*deactivate)(led_classdev* led);
    list_head led_cdevs;  // walked and changed with interrupts masked
    list_head next_trig;  // on the trigger list, under triggers_list_lock; empty when not registered
    const sysfs_attr_group** groups;
};

extern rw_semaphore leds_list_lock;
extern list_head leds_list;
extern rw_semaphore triggers_list_lock;
extern list_head registered_triggers;

// ---- class devices ----
[[nodiscard]] int led_classdev_register_ext(device* parent, led_classdev* led, led_init_data* init_data);
[[nodiscard]] inline int led_classdev_register(device* parent, led_classdev* led)
{
    return led_classdev_register_ext(parent, led, nullptr);
}
[[nodiscard]] int devm_led_classdev_register_ext(device* parent, led_classdev* led, led_init_data* init_data);
void led_classdev_unregister(led_classdev* led);
void devm_led_classdev_unregister(device* parent, led_classdev* led);
void led_classdev_suspend(led_classdev* led);
void led_classdev_resume(led_classdev* led);
void led_classdev_notify_brightness_hw_changed(led_classdev* led, u32 value);
[[nodiscard]] int led_compose_name(device* parent, led_init_data* init_data, char* led_classdev_name);

// ---- brightness and blinking ----
void led_init_core(led_classdev* led);
void led_set_brightness(led_classdev* led, u32 value);
void led_set_brightness_nosleep(led_classdev* led, u32 value);
void led_set_brightness_nopm(led_classdev* led, u32 value);
[[nodiscard]] int led_set_brightness_sync(led_classdev* led, u32 value);
int led_update_brightness(led_classdev* led);
void led_blink_set(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off);
void led_blink_set_oneshot(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off, int invert);
void led_stop_software_blink(led_classdev* led);
// The "led-pattern" of the LED's node, owned by the caller (kfree), or null.
[[nodiscard]] u32* led_get_default_pattern(led_classdev* led, unsigned* size);
void led_sysfs_disable(led_classdev* led);
void led_sysfs_enable(led_classdev* led);

inline bool led_sysfs_locked(const led_classdev* led) { return led->flags & LED_SYSFS_DISABLE; }
// The per-LED state of the attached trigger (its activate stored it).
inline void* led_trigger_state_get(led_classdev* led) { return led->trigger_data; }
inline void led_trigger_state_set(led_classdev* led, void* data) { led->trigger_data = data; }
led_classdev* trigger_device_led(device* dev);

// ---- triggers ----
[[nodiscard]] int led_trigger_register(led_trigger* trig);
void led_trigger_unregister(led_trigger* trig);
[[nodiscard]] int devm_led_trigger_register(device* dev, led_trigger* trig);
void led_trigger_register_simple(const char* name, led_trigger** tp);
void led_trigger_unregister_simple(led_trigger* trig);
// The caller holds led->trigger_lock for writing.
[[nodiscard]] int led_trigger_set(led_classdev* led, led_trigger* trig);
void led_trigger_remove(led_classdev* led);
void led_trigger_set_default(led_classdev* led);
void led_trigger_rename_static(const char* name, led_trigger* trig);
void led_trigger_event(led_trigger* trig, u32 brightness);
void led_trigger_blink(led_trigger* trig, unsigned long delay_on, unsigned long delay_off);
void led_trigger_blink_oneshot(led_trigger* trig, unsigned long delay_on, unsigned long delay_off, int invert);

}  // namespace varnu
