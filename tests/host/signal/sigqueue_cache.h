// The "sigqueue" cache is made once per test program, as at boot, whichever fixture runs
// first.
#pragma once

#include <varnu/signal.h>

namespace varnu::signal_test {

inline void sigqueue_cache_ready()
{
    static bool ready = (sigqueue_cache_init(), true);
    (void)ready;
}

}  // namespace varnu::signal_test
