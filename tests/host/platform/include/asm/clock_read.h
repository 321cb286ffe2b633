// Host stand-in for the counter timekeeping reads in line: none, unless a test names one of
// its clocksources and the counter to read for it, to see the in-line path taken.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct clocksource;

inline const clocksource* host_inline_clocksource = nullptr;
inline u64 (*host_inline_counter)() = nullptr;
inline u64 host_inline_counter_mask = ~0ull;

inline const clocksource* arch_inline_clocksource() { return host_inline_clocksource; }
// 0 without a counter, as a reading before anything.
inline u64 arch_inline_counter_read() { return host_inline_counter ? host_inline_counter() : 0; }
inline u64 arch_inline_counter_mask() { return host_inline_counter_mask; }
// The host's counter is read in one piece.
inline u64 arch_inline_counter_read_once() { return arch_inline_counter_read(); }

}  // namespace varnu
