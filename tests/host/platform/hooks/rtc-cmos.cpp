// The CMOS clock driver with the host tests' hooks (host_hooks.h): its start-up step, and the
// state before it, so that each case binds a clock of its own.
#include "drivers/rtc/rtc-cmos.cpp"

#include <host_hooks.h>

namespace varnu {

int rtc_cmos_host_init() { return rtc_cmos_init(); }

void rtc_cmos_host_reset()
{
    if (cmos_platform_driver.driver.p)
        platform_driver_unregister(&cmos_platform_driver);
    cmos_rtc = {};
    cmos_rtc.irq = -1;
}

s64 rtc_cmos_host_alarm_expires() { return cmos_rtc.alarm_expires; }

}  // namespace varnu
