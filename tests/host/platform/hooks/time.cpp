// The time calls with the host tests' reset (host_time.h) of the kernel's time zone.
#include "kernel/time/time.cpp"

#include <host_time.h>

namespace varnu {

void host::time_zone_reset()
{
    sys_tz = {};
    tz_first_set = true;
}

}  // namespace varnu
