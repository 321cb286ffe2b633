// CoDel, the controlled-delay queue manager: times in 1024 ns units that wrap safely, the
// per-flow control state and the control law's fixed-point steps.
#pragma once

#include <varnu/timekeeping.h>
#include <varnu/types.h>

namespace varnu {

// Unsigned 32-bit time in units of 1024 ns; compared by the sign of the difference.
using codel_time = u32;
using codel_tdiff_t = s32;
constexpr unsigned CODEL_SHIFT = 10;
constexpr codel_time CODEL_DISABLED_THRESHOLD = 0x7fffffff;

inline codel_time codel_get_time() { return codel_time(u64(ktime_get_ns()) >> CODEL_SHIFT); }
constexpr codel_time us_to_codel_time(u64 us) { return codel_time((us * 1000) >> CODEL_SHIFT); }
constexpr u32 codel_time_to_us(codel_time t) { return u32((u64(t) << CODEL_SHIFT) / 1000); }
constexpr bool codel_time_after(codel_time a, codel_time b) { return codel_tdiff_t(a - b) > 0; }
constexpr bool codel_time_after_eq(codel_time a, codel_time b) { return codel_tdiff_t(a - b) >= 0; }
constexpr bool codel_time_before(codel_time a, codel_time b) { return codel_tdiff_t(a - b) < 0; }

struct codel_config {
    codel_time target;
    codel_time ce_threshold;
    codel_time interval;
    u32 mtu;
    bool ecn;
};

struct codel_counters {
    u32 maxpacket;
    u32 drop_count;
    u32 drop_len;
    u32 ecn_mark;
    u32 ce_mark;
};

struct codel_flow_vars {
    u32 count;
    u32 lastcount;
    bool dropping;
    u16 rec_inv_sqrt;  // 1/sqrt(count) as a 0.16 fraction
    codel_time first_above_time;
    codel_time drop_next;
    codel_time ldelay;
};

// One Newton step of 1/sqrt(count): r' = r * (3 - count * r^2) / 2, in fixed point.
constexpr void codel_inv_sqrt_step(codel_flow_vars* v)
{
    u32 invsqrt = u32(v->rec_inv_sqrt) << 16;
    u32 invsqrt2 = u32((u64(invsqrt) * invsqrt) >> 32);
    u64 val = (3ull << 32) - u64(v->count) * invsqrt2;
    val >>= 2;
    val = (val * invsqrt) >> 31;
    v->rec_inv_sqrt = u16(val >> 16);
}

// t + interval / sqrt(count).
constexpr codel_time codel_next_drop_time(codel_time t, codel_time interval, u32 rec_inv_sqrt)
{
    return t + codel_time((u64(interval) * (u64(rec_inv_sqrt) << 16)) >> 32);
}

}  // namespace varnu
