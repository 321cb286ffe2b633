// The heartbeat trigger with the host tests' hooks (host_hooks.h): forgetting a panic, and
// the beat's timer of an LED, for reading when the next step is due.
#include "drivers/leds/trigger/ledtrig-heartbeat.cpp"

#include <host_hooks.h>

namespace varnu {

void heartbeat_host_reset_panic() { WRITE_ONCE(panic_heartbeats, false); }

wheel_timer* heartbeat_host_timer(led_classdev* led)
{
    return &static_cast<heartbeat_state*>(led_trigger_state_get(led))->timer;
}

}  // namespace varnu
