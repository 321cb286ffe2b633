// The NTP clock discipline (kernel/time/ntp.cpp): the kernel's adjustment record, the
// adjustment entry behind adjtimex and clock_adjtime, and what the timekeeper asks of the
// discipline each tick and each second.
#pragma once

#include <uapi/varnu/time.h>
#include <uapi/varnu/timex.h>
#include <varnu/compiler.h>
#include <varnu/ktime.h>
#include <varnu/types.h>

#include <stddef.h>

namespace varnu {

using kernel_timex_timeval = timex64_time_record;

// The kernel form of the adjustment record. It has the layout of the 64-bit user record
// (timex64_record), so clock_adjtime64 copies it as it is; adjtimex widens the 32-bit one.
using kernel_timex = timex64_record;
static_assert(sizeof(kernel_timex) == 208);

// A scaled time is nanoseconds shifted left by this many bits.
constexpr u32 NTP_SCALE_SHIFT = 32;

// The adjustment: reads the clock state and, with `modes`, changes it. Returns the clock
// state (TIME_OK ... TIME_ERROR) or a negative error; fills the record either way on success.
[[nodiscard]] int ntp_adjtimex(kernel_timex* txc);
// The name the POSIX clock table's adjustment slot calls for CLOCK_REALTIME.
[[nodiscard]] inline int do_adjtimex(kernel_timex* txc) { return ntp_adjtimex(txc); }

// The timekeeper's side, all with the timekeeper lock held (interrupts masked).
// Length of the current tick in scaled nanoseconds.
u64 ntp_current_tick_length();
// The wall clock reached whole second `sec`: runs the leap-second machine and the per-second
// corrections. Returns the leap to apply: -1 (insert: set back one second), +1 (delete) or 0.
int ntp_second_step(s64 sec);
// Real time of the pending inserted leap second, or KTIME_MAX.
ktime_t ntp_next_leap();
// Back to an unsynchronised clock with no pending correction (start-up, clock set).
void ntp_reset_state();

// Queues the hardware-clock write unless the clock is unsynchronised.
void ntp_schedule_rtc_sync();

// The 32-bit user record of adjtimex and clock_adjtime: read into a zeroed kernel record
// (each field from modes to stbcnt widened with its sign, tai is output only), and written
// back narrowed. 0 or -EFAULT.
[[nodiscard]] int get_old_timex32(kernel_timex* txc, const timex32_record __user* utp);
[[nodiscard]] int put_old_timex32(timex32_record __user* utp, const kernel_timex* txc);

// clock_adjtime (347, the 32-bit record) and clock_adjtime64 (405, the 64-bit record copied
// as it is) through the clock table's adjustment slot.
long sys_clock_adjtime(int which, timex32_record __user* utp);
long sys_clock_adjtime64(int which, timex64_record __user* utp);

// The boot option "ntp_tick_adj=": 1, or the parser's negative error.
int ntp_tick_adj_option(char* text);

}  // namespace varnu
