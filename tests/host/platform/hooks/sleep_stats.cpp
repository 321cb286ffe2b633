// The sleep-time histogram with the host tests' reset (host_ntp.h).
#include "kernel/time/sleep_stats.cpp"

#include <host_ntp.h>

namespace varnu {

void host::sleep_time_reset()
{
    for (u32& b : sleep_time_bins)
        b = 0;
}

}  // namespace varnu
