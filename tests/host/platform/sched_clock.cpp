// The host has no time base: the scheduler clock reads host::sched_clock_ns (see host_machine.h),
// 0 unless a test moves it.
#include <host_machine.h>
#include <varnu/sched_clock.h>

namespace varnu {

u64 host::sched_clock_ns;

u64 sched_clock()
{
    return host::sched_clock_ns;
}

}  // namespace varnu
