// The clock event devices a case registers live no longer than the case (many are fixture
// members), so the fixture takes them off the device lists and off the tick again: the next
// case, or the next round of a repeated run, starts with no device, as a fresh boot does.
#pragma once

#include <string.h>

#include <vector>

#include <varnu/clockevents.h>
#include <varnu/hrtimer.h>
#include <varnu/list.h>
#include <varnu/tick.h>

namespace timetest {

struct clockevent_registry {
    std::vector<varnu::clock_event_device*> devices;

    void add(varnu::clock_event_device* dev)
    {
        varnu::clockevents_register_device(dev);
        devices.push_back(dev);
    }

    void forget_all()
    {
        // Each device sits on the device list or on the released list; unlinking it
        // leaves both lists empty once every registered device is gone.
        for (varnu::clock_event_device* dev : devices)
            varnu::list_unlink_init(&dev->list);
        devices.clear();
        varnu::tick_sched_state* ts = varnu::tick_sched_state_of_cpu(0);
        if (ts->sched_timer.clock_base)  // set up only once high resolution was on
            varnu::hrtimer_cancel(&ts->sched_timer);
        memset(ts, 0, sizeof(*ts));
        varnu::tick_device* td = varnu::tick_device_of_cpu(0);
        td->evtdev = nullptr;
        td->mode = varnu::TICKDEV_MODE_PERIODIC;
        // The first device of a boot starts the jiffies clock afresh.
        varnu::tick_timekeeping_cpu = varnu::TICK_DO_TIMER_BOOT;
        varnu::tick_next_due = 0;
        varnu::jiffies_last_update = 0;
    }
};

}  // namespace timetest
