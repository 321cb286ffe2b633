// The NTP discipline with the host tests' reset (host_ntp.h): an unsynchronised clock with the
// nominal tick and no pending work.
#include "kernel/time/ntp.cpp"

#include <host_ntp.h>

namespace varnu {

void host::ntp_state_reset()
{
    if (sync_work_ready)
        cancel_delayed_work_sync(&sync_work);
    ntp = NTP_INITIAL;
    persistent_clock_unwritable = false;
}

}  // namespace varnu
