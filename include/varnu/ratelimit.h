// Rate limits: at most `burst` events per `interval` ticks, with the suppressed ones counted
// and reported when the next interval starts.
#pragma once

#include <varnu/compiler.h>
#include <varnu/jiffies.h>
#include <varnu/types.h>

namespace varnu {

// Report suppressed events only when the owner releases the state, not at interval changes.
constexpr unsigned long RATELIMIT_MSG_ON_RELEASE = 1UL << 0;

constexpr int DEFAULT_RATELIMIT_INTERVAL = int(5 * HZ);
constexpr int DEFAULT_RATELIMIT_BURST = 10;

// Changed only with interrupts disabled: on this single processor that is the whole lock, so
// the state holds no lock word.
struct ratelimit_state {
    int interval;         // ticks; 0 disables limiting
    int burst;            // events per interval; 0 suppresses every event
    int printed;          // events passed in the current interval
    int missed;           // events suppressed since the last report
    unsigned long begin;  // tick at which the current interval started; 0 = not started
    unsigned long flags;
};

IMAGE_LAYOUT_ASSERT(sizeof(ratelimit_state) == 24);

constexpr ratelimit_state ratelimit_state_of(int interval, int burst, unsigned long flags = 0)
{
    return ratelimit_state{interval, burst, 0, 0, 0, flags};
}

inline void ratelimit_state_init(ratelimit_state* rs, int interval, int burst)
{
    *rs = ratelimit_state_of(interval, burst);
}

inline void ratelimit_set_flags(ratelimit_state* rs, unsigned long flags)
{
    rs->flags = flags;
}

// 1 when one more event may pass, 0 when it is suppressed; `func` names the caller in the
// "callbacks suppressed" report.
int ___ratelimit(ratelimit_state* rs, const char* func);

#define __ratelimit(state) ::varnu::___ratelimit(state, __func__)

}  // namespace varnu
