// The host has no real-time clock: the time read at start-up is the epoch, and setting it
// fails. A test that drives the clock defines both calls itself.
#include <varnu/errno.h>
#include <varnu/timekeeping.h>

namespace varnu {

void persistent_clock_read(timespec64* ts)
{
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
}

int persistent_clock_write(const timespec64* ts)
{
    return -ENODEV;
}

}  // namespace varnu
