// What the LED class, its core and the trigger core share.
#pragma once

#include <varnu/device.h>
#include <varnu/leds.h>

namespace varnu {

extern device_class* leds_device_class;

// The "trigger" file's group, carried by every LED device.
extern const attribute_group led_trigger_attribute_group;

ssize_t led_trigger_show(device* dev, device_attribute* attr, char* buf);
ssize_t led_trigger_store(device* dev, device_attribute* attr, const char* buf, size_t count);

}  // namespace varnu
