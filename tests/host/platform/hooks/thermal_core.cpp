// The thermal core with the host tests' hooks (host_hooks.h): the start-up without the event
// family and the device-tree zones, and the once-a-boot power-off flag.
#include "drivers/thermal/thermal_core.cpp"

#include <host_hooks.h>

namespace varnu {

int thermal_host_setup()
{
    static int result = 1;
    if (result == 1) {
        mutex_init(&poweroff_lock);
        result = thermal_governor_register(&thermal_gov_step_wise);
        if (!result)
            result = class_register(&thermal_class);
    }
    return result;
}

bool thermal_host_poweroff_requested()
{
    mutex_guard g(&poweroff_lock);
    return power_off_triggered;
}

void thermal_host_reset_poweroff()
{
    mutex_guard g(&poweroff_lock);
    power_off_triggered = false;
}

}  // namespace varnu
