// A devlink instance for a simeth pair (test builds only): a platform device "simeth.N" as
// its parent, one physical port per end (port numbers 0 and 1) bound to the end's device,
// which then reports the port through its driver operations. With "simeth.devlink" on the
// command line the test image makes a pair and its instance at boot, for the shell cases.
#pragma once

#include <net/devlink.h>

#include "simeth.h"
#include "simeth_devlink_objects.h"

namespace varnu {

struct platform_device;

struct simeth_devlink {
    devlink* dl;
    platform_device* pdev;
    simeth_pair* pair;
    devlink_port ports[2];
    simeth_devlink_objects objects;  // its parameter, reporter and region
};

[[nodiscard]] int simeth_devlink_create(simeth_devlink* sd, simeth_pair* pair, int id);
void simeth_devlink_destroy(simeth_devlink* sd);

}  // namespace varnu
