// The "default-on" trigger: the LED at full brightness while attached.
#include <varnu/leds.h>

#include "ledtrig.h"

namespace varnu {

namespace {

int default_on_activate(led_classdev* led)
{
    led_set_brightness_nosleep(led, led->max_brightness);
    return 0;
}

}  // namespace

led_trigger default_on_trigger = {
    .name = "default-on",
    .activate = default_on_activate,
};

}  // namespace varnu
