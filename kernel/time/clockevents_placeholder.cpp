// PLACEHOLDER for the clock-event layer (kernel/time/clockevents), which owns the device list,
// the state changes and the tick's choice of device. Until it exists a registration only
// computes the device's conversion factors and limits and keeps the device; nothing sets an
// event handler or programs the device, so the decrementer stays at its stop value.
#include <varnu/bug.h>
#include <varnu/clockchips.h>
#include <varnu/clocksource.h>
#include <varnu/math64.h>

namespace varnu {

namespace {

clock_event_device* registered_device;

u64 latch_to_ns(unsigned long latch, clock_event_device* dev, bool ismax)
{
    if (WARN_ON(!dev->mult))
        dev->mult = 1;
    u64 clc = u64(latch) << dev->shift;
    if ((clc >> dev->shift) != u64(latch))
        clc = ~0ull;
    u64 rnd = u64(dev->mult) - 1;
    // Rounding up must not carry a maximum past what the device can count.
    if (clc + rnd >= clc && (!ismax || dev->mult <= (1ull << dev->shift)))
        clc += rnd;
    clc = div64_u64(clc, dev->mult);
    return clc > 1000 ? clc : 1000;
}

}  // namespace

u64 clockevent_delta2ns(unsigned long latch, clock_event_device* dev)
{
    return latch_to_ns(latch, dev, false);
}

void clockevents_config_and_register(clock_event_device* dev, u32 freq, unsigned long min_ticks,
                                     unsigned long max_ticks)
{
    dev->min_ticks = min_ticks;
    dev->max_ticks = max_ticks;
    if (dev->features & CE_FEAT_ONESHOT) {
        u64 sec = freq ? max_ticks / freq : 1;
        if (!sec)
            sec = 1;
        clocks_calc_mult_shift(&dev->mult, &dev->shift, 1000000000, freq, u32(sec));
        dev->min_delta_ns = latch_to_ns(min_ticks, dev, false);
        dev->max_delta_ns = latch_to_ns(max_ticks, dev, true);
    }
    dev->state = CE_STATE_DETACHED;
    registered_device = dev;
}

}  // namespace varnu
