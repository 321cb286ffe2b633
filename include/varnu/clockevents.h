// Clock event devices: timers that raise an interrupt at a chosen moment (one-shot) or at a
// fixed rate (periodic), the layer that keeps them and switches their states, and the entry
// points the tick layer and the drivers use.
#pragma once

#include <varnu/ktime.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct module;

enum clock_event_state {
    CE_STATE_DETACHED = 0,
    CE_STATE_SHUTDOWN = 1,
    CE_STATE_PERIODIC = 2,
    CE_STATE_ONESHOT = 3,
    CE_STATE_ONESHOT_STOPPED = 4,
};

constexpr u32 CE_FEAT_PERIODIC = 0x01;
constexpr u32 CE_FEAT_ONESHOT = 0x02;
constexpr u32 CE_FEAT_KTIME = 0x04;
constexpr u32 CE_FEAT_STOPS_IN_IDLE = 0x08;
constexpr u32 CE_FEAT_DUMMY = 0x10;

struct clock_event_device {
    void (*event_handler)(clock_event_device* dev);
    int (*set_next_event)(u32 delta, clock_event_device* dev);
    int (*set_next_expiry)(ktime_t expires, clock_event_device* dev);
    ktime_t next_event;
    u64 max_delta_ns;
    u64 min_delta_ns;
    u32 mult;
    u32 shift;
    clock_event_state state;
    u32 features;
    unsigned long retries;
    int (*periodic)(clock_event_device* dev);
    int (*oneshot)(clock_event_device* dev);
    int (*oneshot_stopped)(clock_event_device* dev);
    int (*shutdown)(clock_event_device* dev);
    int (*resume)(clock_event_device* dev);
    void (*broadcast)(const unsigned long* mask);
    void (*device_suspend)(clock_event_device* dev);
    void (*device_resume)(clock_event_device* dev);
    unsigned long min_ticks;
    unsigned long max_ticks;
    const char* name;
    int rating;
    int irq;
    int bound_cpu;
    const unsigned long* cpumask;
    list_head list;
    module* owner;
};

// Constant one-word masks: CPU 0 alone, and every CPU. A device without a mask gets CPU 0's;
// one given the all-CPUs mask gets the possible-CPUs mask (__cpu_possible_mask) instead.
extern const unsigned long cpu0_mask[1];
extern const unsigned long cpu_all_mask[1];

void clockevents_config_and_register(clock_event_device* dev, u32 freq, unsigned long min_ticks,
                                     unsigned long max_ticks);
void clockevents_register_device(clock_event_device* dev);
u64 clockevent_delta2ns(unsigned long latch, clock_event_device* dev);
// The conversion factors and limits for a device counting `freq` ticks per second.
void clockevents_configure_freq(clock_event_device* dev, u32 freq);

void clockevents_set_device_state(clock_event_device* dev, clock_event_state state);
void clockevents_stop_device(clock_event_device* dev);
int clockevents_resume_tick_device(clock_event_device* dev);
// Programs an absolute monotonic expiry: 0 or -ETIME.
int clockevents_program_expiry(clock_event_device* dev, ktime_t expires, bool force);
// The tick layer's hand-over from `old` to `dev` (either may be null).
void clockevents_swap_device(clock_event_device* old, clock_event_device* dev);
void clockevents_noop_handler(clock_event_device* dev);
void clockevents_suspend_all();
void clockevents_resume_all();
// 0, -EBUSY or -ENODEV.
int clockevents_unbind_device(clock_event_device* dev, int cpu);

// The files of the "clockevent0" device; the show buffer is a page.
long current_device_show(char* buf);
long unbind_device_store(const char* buf, size_t count);

}  // namespace varnu
