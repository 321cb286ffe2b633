// The host has no time base: the scheduler clock stays at 0. A test that needs the clock to
// move defines sched_clock itself.
#include <varnu/sched_clock.h>

namespace varnu {

u64 sched_clock()
{
    return 0;
}

}  // namespace varnu
