// The host has no real-time clock: the battery-backed time is host::persistent_clock_now (see
// host_machine.h), the epoch unless a test sets it, and a write stores into it.
#include <host_machine.h>
#include <varnu/timekeeping.h>

namespace varnu {

timespec64 host::persistent_clock_now;

void persistent_clock_read(timespec64* ts)
{
    *ts = host::persistent_clock_now;
}

int persistent_clock_write(const timespec64* ts)
{
    host::persistent_clock_now = *ts;
    return 0;
}

}  // namespace varnu
