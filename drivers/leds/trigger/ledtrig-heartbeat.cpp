// The "heartbeat" trigger: a double beat (on, off, on, long off) whose period follows the
// one-minute load average, from 1260 ms when idle towards 300 ms. Its steps run in timer
// context. After a panic the LED goes off and stays off.
#include <varnu/bitops.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/kstrtox.h>
#include <varnu/leds.h>
#include <varnu/notifier.h>
#include <varnu/panic.h>
#include <varnu/reboot.h>
#include <varnu/sched_clock.h>
#include <varnu/slab.h>
#include <varnu/sysfs.h>

#include "ledtrig.h"

namespace varnu {

namespace {

// Steps each LED through its beat with a timer that rearms itself: every expiry sets the LED for
// the current phase and picks the delay to the next. heartbeat_activate allocates the state, hangs
// it on the LED and takes the first step by calling the timer function directly;
// heartbeat_deactivate stops the timer before freeing the state. A write to the invert file shows
// at the next step. A panic sets one flag shared by all the LEDs, while a reboot unregisters the
// whole trigger.
struct heartbeat_state {
    led_classdev* led_cdev;
    u32 phase;
    u32 period;  // jiffies
    wheel_timer timer;
    u32 invert;
};

bool panic_heartbeats;

constexpr unsigned long BEAT_JIFFIES = 18;  // 70 ms at 250 Hz

void heartbeat_timer_expired(wheel_timer* t)
{
    heartbeat_state* data = from_timer(t, &heartbeat_state::timer);
    led_classdev* led = data->led_cdev;
    // Leaving before mod_timer ends the beat for good, since the timer is armed nowhere else.
    if (unlikely(READ_ONCE(panic_heartbeats))) {
        led_set_brightness_nosleep(led, LED_OFF);
        return;
    }
    if (test_and_clear_bit(LED_BLINK_BRIGHTNESS_CHANGE, &led->work_flags))
        led->blink_brightness = led->new_blink_brightness;

    u32 on = led->blink_brightness;
    unsigned long delay = 0;
    bool lit = false;
    switch (data->phase) {
    case 0:
        // Sampled once a beat, so all its delays come from one period. With avenrun[0] at 0 the
        // quotient is 13762560 / 14336 = 960, giving 1260 ms, or 315 jiffies at 250 Hz; under
        // heavy load it nears 0, leaving 300 ms, or 75 jiffies.
        data->period = u32(__msecs_to_jiffies(unsigned(300 + 13762560 / (5 * avenrun[0] + 14336))));
        delay = BEAT_JIFFIES;
        data->phase++;
        lit = true;
        break;
    case 1:
        // Idle, this is 315 / 4 - 18 = 60 jiffies. At the shortest period it is 75 / 4 - 18 = 0,
        // so the subtraction does not wrap.
        delay = data->period / 4 - BEAT_JIFFIES;
        data->phase++;
        break;
    case 2:
        delay = BEAT_JIFFIES;
        data->phase++;
        lit = true;
        break;
    default:
        // The remainder, so that the phases add up to the period: 18 + 60 + 18 + 219 = 315.
        delay = data->period - data->period / 4 - BEAT_JIFFIES;
        data->phase = 0;
        break;
    }
    if (data->invert)
        lit = !lit;
    led_set_brightness_nosleep(led, lit ? on : LED_OFF);
    (void)mod_timer(&data->timer, jiffies + delay);
}

heartbeat_state* data_of(device* dev)
{
    return static_cast<heartbeat_state*>(led_trigger_state_get(trigger_device_led(dev)));
}

ssize_t invert_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", data_of(dev)->invert);
}

ssize_t invert_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    unsigned long value = 0;
    int ret = _kstrtoul(buf, 0, &value);
    if (ret)
        return ret;
    // Any nonzero number is stored as 1.
    data_of(dev)->invert = value != 0;
    return ssize_t(size);
}

device_attribute dev_attr_invert = {{"invert", 0644}, invert_show, invert_store};
attribute* heartbeat_attributes[] = {&dev_attr_invert.attr, nullptr};
const attribute_group heartbeat_attribute_group = {.attrs = heartbeat_attributes};
const attribute_group* heartbeat_attribute_groups[] = {&heartbeat_attribute_group, nullptr};

int heartbeat_activate(led_classdev* led)
{
    auto* data = static_cast<heartbeat_state*>(kzalloc(sizeof(heartbeat_state), GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    led_trigger_state_set(led, data);
    data->led_cdev = led;
    timer_setup(&data->timer, heartbeat_timer_expired, 0);
    data->phase = 0;
    if (!led->blink_brightness)
        led->blink_brightness = led->max_brightness;
    heartbeat_timer_expired(&data->timer);
    // Brightness set meanwhile becomes the beat's brightness, not a stop.
    set_bit(LED_BLINK_SW, &led->work_flags);
    return 0;
}

void heartbeat_deactivate(led_classdev* led)
{
    // The timer function uses this state and rearms itself, so it must be stopped for certain
    // before the kfree.
    auto* data = static_cast<heartbeat_state*>(led_trigger_state_get(led));
    (void)del_timer_sync(&data->timer);
    kfree(data);
    clear_bit(LED_BLINK_SW, &led->work_flags);
}

int heartbeat_on_panic(notifier_block*, unsigned long, void*)
{
    // Only the flag changes here; each LED goes dark at its next timer expiry.
    WRITE_ONCE(panic_heartbeats, true);
    return NOTIFY_DONE;
}

int heartbeat_on_reboot(notifier_block*, unsigned long, void*)
{
    led_trigger_unregister(&heartbeat_trigger);
    return NOTIFY_DONE;
}

notifier_block heartbeat_panic_block = {.notifier_call = heartbeat_on_panic};
notifier_block heartbeat_reboot_block = {.notifier_call = heartbeat_on_reboot};

}  // namespace

led_trigger heartbeat_trigger = {
    .name = "heartbeat",
    .activate = heartbeat_activate,
    .deactivate = heartbeat_deactivate,
    .groups = heartbeat_attribute_groups,
};

int heartbeat_trigger_init()
{
    int ret = led_trigger_register(&heartbeat_trigger);
    if (ret)
        return ret;
    (void)atomic_notifier_chain_register(&panic_notifier_list, &heartbeat_panic_block);
    (void)register_reboot_notifier(&heartbeat_reboot_block);
    return 0;
}

}  // namespace varnu
