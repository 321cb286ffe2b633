// The built-in LED triggers with the host tests' hook (host_hooks.h): registered once per
// process, as start-up does.
#include "drivers/leds/trigger/ledtrig-builtin.cpp"

#include <host_hooks.h>

namespace varnu {

void ledtrig_host_setup()
{
    static bool done;
    if (!done)
        (void)builtin_triggers_init();
    done = true;
}

}  // namespace varnu
