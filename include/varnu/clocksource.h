// Clock sources: free-running counters that timekeeping reads, kept in a list ordered by
// rating, with their cycle-to-nanosecond factors and safe limits.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct module;

struct clocksource {
    u64 (*read)(clocksource* cs);
    u64 mask;
    u32 mult;
    u32 shift;
    u64 max_idle_ns;
    u32 maxadj;
    u64 max_cycles;
    const char* name;
    list_head list;
    int rating;
    int (*enable)(clocksource* cs);
    void (*disable)(clocksource* cs);
    u32 flags;
    void (*suspend)(clocksource* cs);
    void (*resume)(clocksource* cs);
    void (*mark_unstable)(clocksource* cs);
    void (*tick_stable)(clocksource* cs);
    module* owner;
};

constexpr u32 CLOCK_SOURCE_IS_CONTINUOUS = 0x01;
constexpr u32 CLOCK_SOURCE_VALID_FOR_HRES = 0x20;
constexpr u32 CLOCK_SOURCE_UNSTABLE = 0x40;
constexpr u32 CLOCK_SOURCE_SUSPEND_NONSTOP = 0x80;

constexpr u64 CLOCKSOURCE_MASK(unsigned bits)
{
    return bits >= 64 ? ~0ull : (1ull << bits) - 1;
}

// The override name's capacity, terminator included.
constexpr unsigned CS_NAME_LEN = 32;

// Nanoseconds for a cycle count (the product is taken modulo 2^64).
inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift)
{
    return s64((cycles * mult) >> shift);
}

// The mult/shift pair converting from `from` to `to` counts per second over maxsec seconds.
void clocks_calc_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec);

// The largest cycle delta that converts without overflow, and, in *max_cyc, the cycles.
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64* max_cyc);

void __clocksource_update_freq_scale(clocksource* cs, u32 scale, u32 freq);
int __clocksource_register_scale(clocksource* cs, u32 scale, u32 freq);
inline int clocksource_register_hz(clocksource* cs, u32 hz)
{
    return __clocksource_register_scale(cs, 1, hz);
}
void clocksource_change_rating(clocksource* cs, int rating);
[[nodiscard]] int clocksource_unregister(clocksource* cs);

void clocksource_suspend_timing_start(clocksource* cs, u64 start_cycles);
u64 clocksource_suspend_timing_stop(clocksource* cs, u64 cycle_now);
void clocksource_suspend_all();
void clocksource_resume_all();

// The fs-level step that ends boot-time registration and makes the first selection.
int clocksource_done_booting();

// The clocksource in use, and the one that counts through suspend (or none).
clocksource* clocksource_current();
clocksource* clocksource_suspend_source();

// The sysfs files of clocksource0; the buffers are a page.
long current_clocksource_show(char* buf);
long current_clocksource_store(const char* buf, size_t count);
long available_clocksource_show(char* buf);
long unbind_clocksource_store(const char* buf, size_t count);

// Boot options "clocksource=" and "clock=".
int clocksource_option(char* text);
int clock_option(char* text);

// The tick counter as a clocksource.
clocksource* default_clocksource();
int init_jiffies_clocksource();
extern clocksource clocksource_jiffies;

}  // namespace varnu
