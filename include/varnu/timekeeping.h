// Timekeeping: the monotonic, real, boot, TAI and raw clocks read from the current
// clocksource, advanced once per tick.
#pragma once

#include <varnu/ktime.h>
#include <varnu/seqlock.h>
#include <varnu/types.h>

namespace varnu {

struct clocksource;
struct notifier_block;

// How one clock is read from the counter.
struct clock_read_base {
    clocksource* clock;
    u64 mask;
    u64 last_cycles;
    u32 mult;
    u32 shift;
    u64 nsec_shifted;
    ktime_t base_ns;
    ktime_t base_real_ns;
    // The clock's own clocksource where a reader may take its counter in line (asm/
    // clock_read.h) with one 32-bit multiplication: a shift of 1 to 31, and the system not
    // suspended (whose warning only the called read gives). Null otherwise. Set by every
    // publication.
    const clocksource* inline_clock;
};

struct timekeeper_state {
    clock_read_base mono;
    clock_read_base raw;
    u64 wall_sec;
    unsigned long mono_sec;
    timespec64 wall_to_mono;
    ktime_t real_offset;
    ktime_t boot_offset;
    ktime_t tai_offset_ns;
    s32 tai_seconds;
    u32 set_seq;
    u8 source_change_seq;
    ktime_t next_leap_mono;
    u64 raw_seconds;
    timespec64 mono_to_boot;
    u64 cycles_per_tick;
    u64 shifted_ns_per_tick;
    s64 tick_remainder;
    u64 raw_shifted_ns_per_tick;
    u64 ntp_tick_cached;
    s64 ntp_error_acc;
    u32 ntp_shift_diff;
    u32 ntp_mult_bias;
    u32 skip_second_step;
    // The real time as of this update, normalised: what the coarse real clock reads until
    // the next one. Written by every publication (timekeeping_publish), which every change of
    // the wall time goes through, so that the file-time path reads three words.
    timespec64 coarse_real;
};

// The published state and its sequence count: kernel/time/timekeeping.cpp writes them (the
// tick, with the count odd); they are here only for the in-line coarse read below, which
// reads under the count.
namespace timekeeping_published_state {
extern seqcount_t tk_seq;
extern timekeeper_state tk_core;
}  // namespace timekeeping_published_state

// Update flags of the publishing step.
constexpr unsigned UPDATE_CLEAR_NTP = 0x1;
constexpr unsigned UPDATE_MIRROR = 0x2;
constexpr unsigned UPDATE_CLOCK_SET = 0x4;

// Offsets from monotonic time.
enum tk_offsets { TK_OFFS_REAL = 0, TK_OFFS_BOOT = 1, TK_OFFS_TAI = 2 };

// One consistent sample of the counter and the clocks at it.
struct system_time_snapshot {
    u64 cycles;
    ktime_t real;
    ktime_t raw;
    u32 clock_was_set_seq;
    u8 cs_was_changed_seq;
};

// A counter value and the clocksource it was read from.
struct system_counterval_t {
    u64 cycles;
    clocksource* cs;
};

// A device time with the real and raw system time of the same instant.
struct system_device_crosststamp {
    ktime_t device;
    ktime_t sys_realtime;
    ktime_t sys_monoraw;
};

// Reads the device clock and the system counter together; non-zero on failure.
using crosststamp_fn = int (*)(ktime_t* device_time, system_counterval_t* system_counter,
                               void* ctx);

// Readers.
ktime_t ktime_get();
// The reading of the counter timekeeping reads in line (asm/clock_read.h) below which the
// monotonic clock reads before t, with a margin for the steering of its rate; 0 when the
// clock is not read from that counter or t lies a second or more past its base.
// Interrupts masked.
u64 ktime_inline_counter_before(ktime_t t);
ktime_t ktime_get_with_offset(tk_offsets offs);
ktime_t ktime_get_coarse_with_offset(tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t t, tk_offsets offs);
ktime_t ktime_get_raw();
void ktime_get_ts64(timespec64* ts);
void ktime_get_real_ts64(timespec64* ts);
void ktime_get_raw_ts64(timespec64* ts);
// The publication's ready value, read in line: the file-time path reads this clock on every
// read and write of a pipe or a socket.
inline void ktime_get_coarse_real_ts64(timespec64* ts)
{
    using namespace timekeeping_published_state;
    // Field by field into locals, so that an in-line caller keeps the time in registers.
    unsigned seq;
    s64 sec;
    s32 nsec;
    do {
        seq = read_seqcount_begin(&tk_seq);
        sec = tk_core.coarse_real.tv_sec;
        nsec = tk_core.coarse_real.tv_nsec;
    } while (read_seqcount_retry(&tk_seq, seq));
    ts->tv_sec = sec;
    ts->tv_nsec = nsec;
}
void ktime_get_coarse_ts64(timespec64* ts);
s64 ktime_get_seconds();
s64 ktime_get_real_seconds();
u32 ktime_get_resolution_ns();
void getboottime64(timespec64* ts);
u64 ktime_get_mono_fast_ns();
u64 ktime_get_raw_fast_ns();
u64 ktime_get_real_fast_ns();
u64 ktime_get_boot_fast_ns();
ktime_t ktime_get_real();
inline ktime_t ktime_get_boottime() { return ktime_get_with_offset(TK_OFFS_BOOT); }
inline u64 ktime_get_ns() { return u64(ktime_get()); }
void ktime_get_snapshot(system_time_snapshot* snap);
[[nodiscard]] int get_device_system_crosststamp(crosststamp_fn fn, void* ctx,
                                                const system_time_snapshot* history,
                                                system_device_crosststamp* out);
bool timekeeping_valid_for_highres();
ktime_t timekeeping_now_and_offsets(u32* seq, ktime_t* real, ktime_t* boot, ktime_t* tai);

// Writers.
void wall_time_update();
void timekeeping_accumulate(int mode);
void jiffies_advance(unsigned long ticks);
[[nodiscard]] int do_settimeofday64(const timespec64* ts);
[[nodiscard]] int timekeeping_add_offset(const timespec64* ts);
int timekeeping_switch_source(clocksource* cs);
// The NTP adjustment's step under the timekeeper lock: runs fn with the wall seconds and the
// TAI offset (which fn may change) inside the write sequence count; a changed TAI offset is
// published and reported. Returns fn's result.
int timekeeping_ntp_adjust(int (*fn)(void* ctx, s64 wall_sec, s32* tai), void* ctx,
                           bool* tai_changed);
int pvclock_gtod_register_notifier(notifier_block* nb);
int pvclock_gtod_unregister_notifier(notifier_block* nb);
void timekeeping_boot_init();
// The system suspend and resume steps (registered as system-core operations).
int timekeeping_suspend();
void timekeeping_resume();

// The published state (for the tests and the timer list).
const timekeeper_state* timekeeping_published();

// The architecture's persistent clock; 0 s when there is none.
void persistent_clock_read(timespec64* ts);
int persistent_clock_write(const timespec64* ts);

}  // namespace varnu
