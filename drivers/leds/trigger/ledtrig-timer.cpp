// The "timer" trigger: blinks the LED with delays set through its "delay_on" and
// "delay_off" files (500/500 ms until set).
#include <varnu/device.h>
#include <varnu/kstrtox.h>
#include <varnu/leds.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sysfs.h>

#include "ledtrig.h"

namespace varnu {

namespace {

// Blinks from the LED's own blink_delay_on and blink_delay_off fields and keeps no state of its
// own. Attaching may first load the two fields from the default pattern, then starts the blink
// with them. Writing either file pairs the new value with the other stored delay and sets the
// blink again. Both files share one show and one store helper, told which delay is meant by a
// member pointer and an enum.
ssize_t delay_show(device* dev, char* buf, unsigned long led_classdev::* delay)
{
    return sysfs_emit(buf, "%lu\n", trigger_device_led(dev)->*delay);
}

enum class which_delay { on, off };

ssize_t delay_store(device* dev, const char* buf, size_t size, which_delay which)
{
    led_classdev* led = trigger_device_led(dev);
    unsigned long value = 0;
    int ret = _kstrtoul(buf, 10, &value);
    if (ret)
        return ret;
    // With 500/500 running, writing 100 to "delay_on" asks for 100/500.
    unsigned long on = which == which_delay::on ? value : led->blink_delay_on;
    unsigned long off = which == which_delay::off ? value : led->blink_delay_off;
    led_blink_set(led, &on, &off);
    // The new delay is what was written, even where software blinking chose another pair.
    (which == which_delay::on ? led->blink_delay_on : led->blink_delay_off) = value;
    return ssize_t(size);
}

ssize_t delay_on_show(device* dev, device_attribute*, char* buf)
{
    return delay_show(dev, buf, &led_classdev::blink_delay_on);
}
ssize_t delay_off_show(device* dev, device_attribute*, char* buf)
{
    return delay_show(dev, buf, &led_classdev::blink_delay_off);
}
ssize_t delay_on_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    return delay_store(dev, buf, size, which_delay::on);
}
ssize_t delay_off_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    return delay_store(dev, buf, size, which_delay::off);
}

device_attribute dev_attr_delay_on = {{"delay_on", 0644}, delay_on_show, delay_on_store};
device_attribute dev_attr_delay_off = {{"delay_off", 0644}, delay_off_show, delay_off_store};
attribute* timer_attributes[] = {&dev_attr_delay_on.attr, &dev_attr_delay_off.attr, nullptr};
const attribute_group timer_attribute_group = {.attrs = timer_attributes};
const attribute_group* timer_attribute_groups[] = {&timer_attribute_group, nullptr};

// An LED that got this trigger as its default may carry its delays in "led-pattern".
void pattern_init(led_classdev* led)
{
    unsigned size = 0;
    u32* pattern = led_get_default_pattern(led, &size);
    if (!pattern)
        return;
    // With any other count the delays stay as they were; the pattern is freed either way.
    if (size != 2) {
        dev_warn(led->dev, "Expected 2 but got %u values for delays pattern\n", size);
    } else {
        led->blink_delay_on = pattern[0];
        led->blink_delay_off = pattern[1];
    }
    kfree(pattern);
}

int timer_activate(led_classdev* led)
{
    if (led->flags & LED_INIT_DEFAULT_TRIGGER) {
        pattern_init(led);
        // Cleared once used, so that attaching this trigger again later keeps the current delays
        // instead of reloading the pattern.
        led->flags &= ~LED_INIT_DEFAULT_TRIGGER;
    }
    (void)flush_work(&led->set_brightness_work);
    // Brightness work still queued, perhaps from switching the LED off as its previous trigger
    // left, was flushed first: run after this call, it could undo the blink.
    led_blink_set(led, &led->blink_delay_on, &led->blink_delay_off);
    return 0;
}

void timer_deactivate(led_classdev* led) { led_set_brightness(led, LED_OFF); }

}  // namespace

led_trigger timer_trigger = {
    .name = "timer",
    .activate = timer_activate,
    .deactivate = timer_deactivate,
    .groups = timer_attribute_groups,
};

}  // namespace varnu
