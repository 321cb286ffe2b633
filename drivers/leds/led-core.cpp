// The LED brightness core: setting brightness from any context, the deferred setter for
// drivers whose setter sleeps, and blinking, in hardware through the driver's blink_set or
// in software with the LED's blink timer.
//
// Nothing here sleeps except led_set_brightness_sync and the work item: the timer path and
// led_set_brightness may run in interrupt context. The blink state lives in work_flags and
// changes only through atomic bit operations, since the timer, the work and the callers of
// led_set_brightness race for it.
#include <varnu/bitops.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/leds.h>
#include <varnu/property.h>
#include <varnu/slab.h>

#include "leds.h"

namespace varnu {

DECLARE_RWSEM(leds_list_lock);
constinit list_head leds_list = list_head_init(leds_list);

namespace {

// The work item's setter: the non-sleeping one when there is one, else the blocking one.
int set_brightness_now(led_classdev* led, u32 value)
{
    if (led->brightness_set) {
        led->brightness_set(led, value);
        return 0;
    }
    if (led->brightness_set_blocking)
        return led->brightness_set_blocking(led, value);
    return -ENOTSUPP;
}

void apply_deferred_brightness(work_item* ws)
{
    led_classdev* led = container_of(ws, &led_classdev::set_brightness_work);
    // The blink's last step may have left it on: the recorded brightness follows the LED
    // off, or "brightness" would show a lit LED that is dark.
    if (test_and_clear_bit(LED_BLINK_DISABLE, &led->work_flags)) {
        led->delayed_set_value = LED_OFF;
        led_stop_software_blink(led);
        led->brightness = LED_OFF;
    }
    int ret = set_brightness_now(led, led->delayed_set_value);
    // A pluggable LED that went away while being unregistered is not worth a message.
    if (ret == -ENODEV && (led->flags & LED_UNREGISTERING) && (led->flags & LED_HW_PLUGGABLE))
        ret = 0;
    if (ret < 0)
        dev_err(led->dev, "Setting an LED's brightness failed (%d)\n", ret);
}

void blink_timer_expired(wheel_timer* t)
{
    led_classdev* led = from_timer(t, &led_classdev::blink_timer);
    if (!led->blink_delay_on || !led->blink_delay_off) {
        led_set_brightness_nosleep(led, LED_OFF);
        clear_bit(LED_BLINK_SW, &led->work_flags);
        return;
    }
    if (test_and_clear_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags)) {
        clear_bit(LED_BLINK_SW, &led->work_flags);
        return;
    }
    u32 brightness;
    unsigned long delay;
    if (!led->brightness) {
        brightness = test_and_clear_bit(LED_BLINK_BRIGHTNESS_CHANGE, &led->work_flags) ? led->new_blink_brightness
                                                                                         : led->blink_brightness;
        delay = led->blink_delay_on;
    } else {
        // The on phase's brightness may have been changed by a driver meanwhile: keep it.
        led->blink_brightness = led->brightness;
        brightness = LED_OFF;
        delay = led->blink_delay_off;
    }
    led_set_brightness_nosleep(led, brightness);

    // A one-shot blink is one cycle: it stops after the phase that ends where it began.
    if (test_bit(LED_BLINK_ONESHOT, &led->work_flags)) {
        bool invert = test_bit(LED_BLINK_INVERT, &led->work_flags);
        if (invert ? brightness != LED_OFF : brightness == LED_OFF)
            set_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags);
    }
    (void)mod_timer(&led->blink_timer, jiffies + __msecs_to_jiffies(unsigned(delay)));
}

void start_software_blink(led_classdev* led, unsigned long delay_on, unsigned long delay_off)
{
    u32 current = led->brightness;
    if (current)
        led->blink_brightness = current;
    if (!led->blink_brightness)
        led->blink_brightness = led->max_brightness;
    led->blink_delay_on = delay_on;
    led->blink_delay_off = delay_off;
    if (!delay_on) {
        led_set_brightness_nosleep(led, LED_OFF);
        return;
    }
    if (!delay_off) {
        led_set_brightness_nosleep(led, led->blink_brightness);
        return;
    }
    set_bit(LED_BLINK_SW, &led->work_flags);
    (void)mod_timer(&led->blink_timer, jiffies + 1);
}

void setup_blink(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off)
{
    if (!test_bit(LED_BLINK_ONESHOT, &led->work_flags) && led->blink_set &&
        !led->blink_set(led, delay_on, delay_off))
        return;
    if (!*delay_on && !*delay_off)
        *delay_on = *delay_off = 500;
    start_software_blink(led, *delay_on, *delay_off);
}

}  // namespace

void led_init_core(led_classdev* led)
{
    INIT_WORK(&led->set_brightness_work, apply_deferred_brightness);
    timer_setup(&led->blink_timer, blink_timer_expired, 0);
}

void led_blink_set(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off)
{
    (void)del_timer_sync(&led->blink_timer);
    clear_bit(LED_BLINK_SW, &led->work_flags);
    clear_bit(LED_BLINK_ONESHOT, &led->work_flags);
    clear_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags);
    setup_blink(led, delay_on, delay_off);
}

void led_blink_set_oneshot(led_classdev* led, unsigned long* delay_on, unsigned long* delay_off, int invert)
{
    if (test_bit(LED_BLINK_ONESHOT, &led->work_flags) && timer_pending(&led->blink_timer))
        return;
    set_bit(LED_BLINK_ONESHOT, &led->work_flags);
    clear_bit(LED_BLINK_ONESHOT_STOP, &led->work_flags);
    if (invert)
        set_bit(LED_BLINK_INVERT, &led->work_flags);
    else
        clear_bit(LED_BLINK_INVERT, &led->work_flags);
    setup_blink(led, delay_on, delay_off);
}

void led_stop_software_blink(led_classdev* led)
{
    (void)del_timer_sync(&led->blink_timer);
    led->blink_delay_on = 0;
    led->blink_delay_off = 0;
    clear_bit(LED_BLINK_SW, &led->work_flags);
}

void led_set_brightness(led_classdev* led, u32 value)
{
    // While blinking in software the timer owns the LED: 0 stops the blinking (the timer
    // cannot be stopped from here, so the work does it), anything else is the next on phase.
    if (test_bit(LED_BLINK_SW, &led->work_flags)) {
        if (!value) {
            set_bit(LED_BLINK_DISABLE, &led->work_flags);
            (void)schedule_work(&led->set_brightness_work);
        } else {
            led->new_blink_brightness = value;
            set_bit(LED_BLINK_BRIGHTNESS_CHANGE, &led->work_flags);
        }
        return;
    }
    led_set_brightness_nosleep(led, value);
}

void led_set_brightness_nopm(led_classdev* led, u32 value)
{
    if (led->brightness_set) {
        led->brightness_set(led, value);
        return;
    }
    led->delayed_set_value = value;
    (void)schedule_work(&led->set_brightness_work);
}

void led_set_brightness_nosleep(led_classdev* led, u32 value)
{
    led->brightness = min(value, led->max_brightness);
    if (led->flags & LED_SUSPENDED)
        return;
    led_set_brightness_nopm(led, led->brightness);
}

int led_set_brightness_sync(led_classdev* led, u32 value)
{
    if (led->blink_delay_on || led->blink_delay_off)
        return -EBUSY;
    led->brightness = min(value, led->max_brightness);
    if (led->flags & LED_SUSPENDED)
        return 0;
    if (!led->brightness_set_blocking)
        return -ENOTSUPP;
    return led->brightness_set_blocking(led, led->brightness);
}

int led_update_brightness(led_classdev* led)
{
    if (!led->brightness_get)
        return 0;
    int ret = led->brightness_get(led);
    if (ret < 0)
        return ret;
    led->brightness = u32(ret);
    return 0;
}

u32* led_get_default_pattern(led_classdev* led, unsigned* size)
{
    fwnode* node = led->dev ? dev_fwnode(led->dev) : nullptr;
    if (!node || !fwnode_property_present(node, "led-pattern"))
        return nullptr;
    int count = fwnode_property_count_u32(node, "led-pattern");
    if (count < 0)
        return nullptr;
    auto* pattern = static_cast<u32*>(kcalloc(size_t(count), sizeof(u32), GFP_KERNEL));
    if (!pattern)
        return nullptr;
    if (fwnode_property_read_u32_array(node, "led-pattern", pattern, size_t(count))) {
        kfree(pattern);
        return nullptr;
    }
    *size = unsigned(count);
    return pattern;
}

void led_sysfs_disable(led_classdev* led) { led->flags |= LED_SYSFS_DISABLE; }
void led_sysfs_enable(led_classdev* led) { led->flags &= ~LED_SYSFS_DISABLE; }

}  // namespace varnu
