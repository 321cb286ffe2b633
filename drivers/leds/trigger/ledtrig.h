// The built-in triggers, registered together in their order.
#pragma once

#include <varnu/leds.h>

namespace varnu {

extern led_trigger timer_led_trigger;
extern led_trigger heartbeat_led_trigger;
extern led_trigger defon_led_trigger;
extern led_trigger netdev_led_trigger;

// Registers the heartbeat trigger with its panic and reboot notifiers.
[[nodiscard]] int heartbeat_trig_init();

}  // namespace varnu
