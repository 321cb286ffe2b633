// The test image's thermal provider: these boards have no thermal sensor or fan, so the
// in-image cases and the event listener's case use a zone whose temperature the test sets
// and a cooling device that keeps the state it is given.
#pragma once

#include <varnu/thermal.h>

namespace varnu::ktest {

struct test_trip {
    thermal_trip_type type;
    int temp;
    int hyst;
};

struct test_zone {
    int temperature;
    int trend;  // forced trend, or -1 for the core's own
    const test_trip* trips;
    int ntrips;
    int notified;           // notify calls
    int last_notified_type;
    bool send_events;       // broadcast each hot or critical notice on "thermal_event"
    int event_result;       // what the last broadcast returned
};

struct test_cooling {
    unsigned long max;
    unsigned long cur;
    int sets;  // set_cur_state calls
};

extern thermal_zone_ops test_zone_ops;
extern const cooling_device_ops test_cooling_ops;

}  // namespace varnu::ktest
