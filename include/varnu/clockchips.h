// Clock event devices: timers that raise an interrupt at a chosen moment.
#pragma once

#include <varnu/ktime.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

// Lets a timer driver describe its hardware in one record of callbacks, tick limits and feature
// bits, then hand it over with its counting rate for registration.
struct module;

// Detached is zero, so a zero-initialised device starts in that state; each other state has a
// callback of its own in the record.
enum clock_event_state {
    CE_STATE_DETACHED = 0,
    CE_STATE_SHUTDOWN = 1,
    CE_STATE_PERIODIC = 2,
    CE_STATE_ONESHOT = 3,
    CE_STATE_ONESHOT_STOPPED = 4,
};

// Separate bits that combine: 0x01 | 0x02 gives 0x03, a device with both modes.
constexpr u32 CE_FEAT_PERIODIC = 0x01;
constexpr u32 CE_FEAT_ONESHOT = 0x02;
constexpr u32 CE_FEAT_KTIME = 0x04;
constexpr u32 CE_FEAT_C3STOP = 0x08;

struct clock_event_device {
    void (*event_handler)(clock_event_device* dev);
    // Takes a distance from now, while set_next_expiry takes a point in time.
    int (*set_next_event)(unsigned long delta, clock_event_device* dev);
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
    // Only the pointer is kept, so the mask must outlive the device.
    const unsigned long* cpumask;
    list_head list;
    module* owner;
};

void clockevents_config_and_register(clock_event_device* dev, u32 freq, unsigned long min_ticks,
                                     unsigned long max_ticks);
u64 clockevent_delta2ns(unsigned long latch, clock_event_device* dev);

}  // namespace varnu
