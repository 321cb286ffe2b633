// The e500 time base and decrementer: the conversion constants set at boot, the time-base
// clocksource and the decrementer's clock-event device.
#pragma once

#include <asm/delay.h>

#include <varnu/clockchips.h>
#include <varnu/clocksource.h>
#include <varnu/time64.h>
#include <varnu/types.h>

namespace varnu {

struct exception_regs;

extern u32 ppc_tb_freq;
extern u32 ppc_proc_freq;
extern u32 tb_ticks_per_sec;
extern u32 tb_ticks_per_usec;
extern u32 tb_jiffy_ticks;
extern u32 loops_per_jiffy;
extern u64 decr_max_ticks;
extern u64 decr_next_event_tb;
extern u8 decr_irq_work_pending;
extern u64 sched_clock_scale;
extern u32 sched_clock_shift;
extern u64 sched_clock_base_tb;
extern s32 rtc_tz_offset;

extern clocksource timebase_clocksource;
extern clock_event_device decrementer_clockevent;
extern clock_event_device decr_event_device;

// The 64-bit time base, read consistently across a carry into the upper word.
u64 get_tb();
inline u32 get_tbl()
{
    u32 v;
    __asm__ __volatile__("mftb %0" : "=r"(v));
    return v;
}

u64 timebase_clock_read(clocksource* cs);
int decr_program_next_event(u32 delta, clock_event_device* dev);
int decr_stop(clock_event_device* dev);
extern "C" void timer_interrupt(exception_regs* regs);
void irq_work_raise_via_decrementer();
u64 tb_to_ns(u64 tb);
void __delay(unsigned long loops);
void calibrate_delay_from_timebase();
void time_init();
void timebase_calibrate_from_dt();
int rtc_shim_device_init();

}  // namespace varnu
