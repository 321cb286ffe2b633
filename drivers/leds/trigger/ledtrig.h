// The built-in triggers, registered together in their order.
#pragma once

#include <varnu/leds.h>

namespace varnu {

extern led_trigger timer_trigger;
extern led_trigger heartbeat_trigger;
extern led_trigger default_on_trigger;
extern led_trigger netdev_trigger;

// Registers the heartbeat trigger with its panic and reboot notifiers.
[[nodiscard]] int heartbeat_trigger_init();

}  // namespace varnu
