// Host stand-in for the timer wheel's timed sleeps (waits_standins.cpp). A sleep with a limit
// is noted with its deadline; host_timeouts_expire() wakes the sleepers whose deadline
// `jiffies` has reached, as the wheel's timer would. Sleeps without a limit are a plain
// schedule.
#pragma once

namespace varnu {

struct task_struct;

// Wakes every noted sleeper whose deadline has passed; returns how many it woke.
int host_timeouts_expire();
// Forgets every noted sleeper.
void host_timeouts_reset();
// How many timed sleeps began since the last reset.
extern int host_timed_sleeps;
// When set, a timed sleep is this fixture's instead: it is called in place of the stand-in.
extern long (*host_schedule_timeout)(long timeout);

}  // namespace varnu
