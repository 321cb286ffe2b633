// The "sigqueue" cache is made once per test program, as at boot, whichever fixture runs
// first.
#pragma once

#include <host_signals.h>

namespace varnu::signal_test {

inline void sigqueue_cache_ready() { host::sigqueue_cache_ready(); }

}  // namespace varnu::signal_test
