// The generic clock driver with the host tests' hooks (host_hooks.h): its start-up step and
// forgetting its one-time registration.
#include "drivers/rtc/rtc-generic.cpp"

#include <host_hooks.h>

namespace varnu {

int rtc_generic_host_init() { return rtc_generic_init(); }

void rtc_generic_host_reset()
{
    if (rtc_generic_driver.driver.p)
        platform_driver_unregister(&rtc_generic_driver);
}

}  // namespace varnu
