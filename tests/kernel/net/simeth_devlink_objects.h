// What simeth's devlink instance carries besides its ports (test builds only): the generic
// parameter "max_macs" (run time and driverinit), the health reporter "wire" (its dump and
// diagnosis are the pair's counters; recovery clears the drops) and the region "wire-config"
// of 64 bytes with one snapshot of the two ends' addresses taken at creation.
#pragma once

#include <net/devlink.h>
#include <net/devlink_objects.h>

#include "simeth.h"

namespace varnu {

struct simeth_devlink_objects {
    devlink* dl;
    simeth_pair* pair;
    u32 max_macs;  // the run-time value
    devlink_health_reporter* reporter;
    devlink_region* region;
};

[[nodiscard]] int simeth_devlink_objects_add(simeth_devlink_objects* o, devlink* dl, simeth_pair* pair);
void simeth_devlink_objects_remove(simeth_devlink_objects* o);

}  // namespace varnu
