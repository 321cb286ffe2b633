// Start-up of the backing-device code for host tests, once per test binary: the sysfs tree
// and the device model its class devices live in, the host's workqueues with their sysfs
// subsystem (the core level's), the class "bdi", the "writeback" workqueue and the no-op
// device, as the postcore and subsys levels make them.
#pragma once

#include <gtest/gtest.h>

#include <host_hooks.h>
#include <host_sysfs.h>

#include <varnu/device.h>
#include <varnu/memblock.h>
#include <varnu/workqueue.h>

#include "../../../kernel/workqueue_internal.h"
#include "../../../mm/backing_dev.h"

namespace varnu::test {

inline bool bdi_host_setup()
{
    static const bool ready = [] {
        host_sysfs_setup();
        device_model_init();
        workqueue_host_setup();
        if (wq_sysfs_init() || bdi_class_init() || default_bdi_init())
            return false;
        // The first device of the class makes the directories every later one shares
        // (devices/virtual/bdi): made here, no case sees them as its own allocations.
        backing_dev_info* first = bdi_alloc(NUMA_NO_NODE);
        if (!first || bdi_register(first, "host-setup"))
            return false;
        bdi_put(first);
        return true;
    }();
    return ready;
}

}  // namespace varnu::test
