// Kernel time values: signed 64-bit nanoseconds; KTIME_MAX means never.
#pragma once

#include <varnu/time64.h>

namespace varnu {

using ktime_t = s64;

inline ktime_t ktime_add_ns(ktime_t t, u64 ns) { return t + s64(ns); }
inline s64 ktime_to_ns(ktime_t t) { return t; }
inline s64 ktime_us_delta(ktime_t later, ktime_t earlier) { return (later - earlier) / 1000; }

}  // namespace varnu
